// Device objects: initialising, naming, adding, deleting and releasing,
// and the walks over a device's children.
#include "base.h"

#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

kset* devices_set;

namespace {

DEFINE_MUTEX(devices_set_lock);

device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }

void device_release(kobject* kobj) {
    device* dev = kobj_to_dev(kobj);
    device_core_part* p = dev->p;
    devres_release_all(dev);
    if (dev->release) {
        dev->release(dev);
    } else if (dev->type && dev->type->release) {
        dev->type->release(dev);
    } else {
        pr_warn("Device '%s' does not have a release() function, it is broken and must be fixed. "
                "See Documentation/core-api/kobject.rst.\n",
                dev_name(dev));
        // The record stays allocated; its core part goes.
    }
    kfree(p);
}

const kobj_type device_kobj_type = {.release = device_release};

}  // namespace

kset* devices_set_get() {
    mutex_guard g(&devices_set_lock);
    if (!devices_set) devices_set = kset_create_and_add("devices", nullptr, nullptr);
    return devices_set;
}

const char* dev_driver_string(const device* dev) {
    dev_driver* drv = dev->driver;
    if (drv) return drv->name;
    if (dev->bus) return dev->bus->name;
    return dev->driver_name ? dev->driver_name : "";
}

void device_initialize(device* dev) {
    dev->kobj.kset = devices_set_get();
    kobject_init(&dev->kobj, &device_kobj_type);
    mutex_init(&dev->lock);
    INIT_LIST_HEAD(&dev->devres_head);
}

int dev_set_name(device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    va_end(args);
    return err;
}

device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }
void put_device(device* dev) {
    if (dev) kobject_put(&dev->kobj);
}

bool device_is_dead(const device* dev) { return dev->p && dev->p->dead; }

int device_add(device* dev) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    int err;
    device* parent = nullptr;
    if (!dev->p) {
        dev->p = (device_core_part*)kzalloc(sizeof(device_core_part), GFP_KERNEL);
        if (!dev->p) {
            put_device(dev);
            return -ENOMEM;
        }
        dev->p->device = dev;
        INIT_LIST_HEAD(&dev->p->children);
        INIT_LIST_HEAD(&dev->p->knode_parent);
        INIT_LIST_HEAD(&dev->p->knode_driver);
        INIT_LIST_HEAD(&dev->p->knode_bus);
        INIT_LIST_HEAD(&dev->p->deferred_probe);
    }
    if (dev->init_name) {
        err = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
        if (err) goto name_error;
    }
    if (!dev->kobj.name) {
        if (dev->bus && dev->bus->dev_name) {
            err = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
            if (err) goto name_error;
        } else {
            err = -EINVAL;
            goto name_error;
        }
    }
    parent = get_device(dev->parent);
    err = kobject_add(&dev->kobj, parent ? &parent->kobj : nullptr, "%s", dev->kobj.name);
    if (err) goto kobj_error;
    err = bus_add_device(dev);
    if (err) goto bus_error;
    bus_event_send(dev, BUS_EVENT_DEVICE_ADDED);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    if (dev->fwnode && !dev->fwnode->dev) dev->fwnode->dev = dev;
    {
        mutex_guard g(&dev->lock);
        __set_bit(DEV_READY_TO_PROBE, &dev->flags);
    }
    bus_offer_device(dev);
    if (parent) list_add_tail(&dev->p->knode_parent, &parent->p->children);
    put_device(dev);
    return 0;

bus_error:
    kobject_del(&dev->kobj);
kobj_error:
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    put_device(dev);
    return err;
}

int device_register(device* dev) {
    device_initialize(dev);
    return device_add(dev);
}

void device_del(device* dev) {
    device* parent = dev->parent;
    {
        mutex_guard g(&dev->lock);
        dev->p->dead = true;
    }
    if (dev->fwnode && dev->fwnode->dev == dev) dev->fwnode->dev = nullptr;
    bus_event_send(dev, BUS_EVENT_DEVICE_DELETING);
    if (parent) list_del_init(&dev->p->knode_parent);
    bus_drop_device(dev);
    driver_deferred_probe_del(dev);
    devres_release_all(dev);
    bus_event_send(dev, BUS_EVENT_DEVICE_GONE);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
    put_device(parent);
}

void device_unregister(device* dev) {
    device_del(dev);
    put_device(dev);
}

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data)) {
    if (!parent || !parent->p) return 0;
    device_core_part *p, *n;
    list_for_each_entry_safe(p, n, &parent->p->children, knode_parent) {
        int err = fn(p->device, data);
        if (err) return err;
    }
    return 0;
}

int device_walk_children_backwards(device* parent, void* data, int (*fn)(device* dev, void* data)) {
    if (!parent || !parent->p) return 0;
    list_head* head = &parent->p->children;
    for (list_head *pos = head->prev, *prev = pos->prev; pos != head; pos = prev, prev = pos->prev) {
        int err = fn(list_entry(pos, device_core_part, knode_parent)->device, data);
        if (err) return err;
    }
    return 0;
}

device* device_find_child(device* parent, const void* data, int (*match)(device* dev, const void* data)) {
    if (!parent || !parent->p) return nullptr;
    device_core_part* p;
    list_for_each_entry(p, &parent->p->children, knode_parent) if (match(p->device, data)) return get_device(p->device);
    return nullptr;
}

int device_match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }
int device_match_of_node(device* dev, const void* np) { return np && dev->of_node == np; }
int device_match_fwnode(device* dev, const void* fwnode) { return fwnode && dev->fwnode == fwnode; }
int device_match_number(device* dev, const void* devt) { return dev->devt == *(const u32*)devt; }
int device_match_any(device*, const void*) { return 1; }

void device_set_node(device* dev, fwnode_handle* fwnode) {
    dev->fwnode = fwnode;
    dev->of_node = fwnode && fwnode->ops == of_fwnode_ops ? to_of_node(fwnode) : nullptr;
}

void device_share_of_node(device* dev, const device* other) {
    dev->of_node = other->of_node;
    __set_bit(DEV_OF_NODE_REUSED, &dev->flags);
}

namespace {
kobject* dev_dir;
kset* system_set;
kset* class_set;
kobject* firmware_dir;
}  // namespace

int devices_start() {
    if (!devices_set_get()) return -ENOMEM;
    dev_dir = kobject_create_and_add("dev", nullptr);
    kobject* block = dev_dir ? kobject_create_and_add("block", dev_dir) : nullptr;
    kobject* chr = block ? kobject_create_and_add("char", dev_dir) : nullptr;
    if (chr) return 0;
    kobject_put(block);
    kobject_put(dev_dir);
    dev_dir = nullptr;
    return -ENOMEM;
}

int buses_init() {
    if (!bus_set_get()) return -ENOMEM;
    system_set = kset_create_and_add("system", nullptr, &devices_set->kobj);
    if (!system_set) {
        pr_err("%s: failed to create and add kset 'bus'\n", "buses_init");
        return -ENOMEM;
    }
    return 0;
}

// The driver core's registries, each under the one made before it.
void driver_core_start() {
    devices_start();
    buses_init();
    class_set = kset_create_and_add("class", nullptr, nullptr);
    firmware_dir = kobject_create_and_add("firmware", nullptr);
    platform_bus_start();
}
