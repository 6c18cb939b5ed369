// Attribute containers: a class tied to a matching rule, with one class
// device per accepted device carrying the container's attributes; and the
// transport classes built on them.
#pragma once

#include <orvex/device.h>
#include <orvex/list.h>

#define ACONT_NO_CLASSDEVS 0x1u

struct attribute_container {
    list_head node;          // in the registry
    list_head containers;    // its class devices
    device_class* cls;
    const sysfs_attr_group* grp;
    const device_attribute** attrs;  // null-terminated; a container has this or the group
    int (*match)(attribute_container* cont, device* dev);
    unsigned long flags;
};

struct container_classdev {
    list_head node;
    attribute_container* cont;
    device classdev;
};

typedef int (*acont_fn)(attribute_container* cont, device* dev, device* classdev);

int acont_register(attribute_container* cont);
int acont_unregister(attribute_container* cont);
void acont_attach_device(device* dev, acont_fn fn);
int acont_publish_classdev(device* classdev);
void acont_for_each_classdev(device* dev, acont_fn fn);
int acont_for_each_classdev_undoable(device* dev, acont_fn fn, acont_fn undo);
void acont_detach_device(device* dev, acont_fn fn);
void acont_unpublish_classdev(device* classdev);
attribute_container* acont_of_classdev(device* classdev);

struct transport_class {
    device_class cls;
    int (*setup)(transport_class* tclass, attribute_container* cont, device* dev, device* classdev);
    int (*configure)(transport_class* tclass, attribute_container* cont, device* dev, device* classdev);
    int (*remove)(transport_class* tclass, attribute_container* cont, device* dev, device* classdev);
};

struct transport_cont {
    attribute_container ac;
    const sysfs_attr_group* statistics;
    const sysfs_attr_group* encryption;
};

struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

void transport_prepare_device(device* dev);
int transport_publish_device(device* dev);
void transport_run_configure(device* dev);
void transport_unpublish_device(device* dev);
void transport_release_device(device* dev);
int transport_anon_register(anon_transport_class* atc);
void transport_anon_unregister(anon_transport_class* atc);
