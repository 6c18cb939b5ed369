// Device classes and the devices made for them: a class keeps its devices
// on a list, and device_create/device_destroy add and remove them by
// device number.
#include "base.h"

#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>

namespace {

DEFINE_MUTEX(class_devices_lock);

struct class_device {
    device dev;
    list_head class_link;
};

void class_device_release(device* dev) { kfree(container_of(dev, class_device, dev)); }

device* device_create_va(device_class* cls, device* parent, u32 devt, void* drvdata,
                         const sysfs_attr_group** groups, const char* fmt, va_list args) {
    if (IS_ERR_OR_NULL(cls)) return (device*)ERR_PTR(-ENODEV);
    class_device* cd = (class_device*)kzalloc(sizeof(*cd), GFP_KERNEL);
    if (!cd) return (device*)ERR_PTR(-ENOMEM);
    device* dev = &cd->dev;
    device_initialize(dev);
    INIT_LIST_HEAD(&cd->class_link);
    dev->devt = devt;
    dev->dev_class = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = class_device_release;
    dev_set_drvdata(dev, drvdata);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    if (!err) err = device_add(dev);
    if (err) {
        put_device(dev);
        return (device*)ERR_PTR(err);
    }
    mutex_guard g(&class_devices_lock);
    list_add_tail(&cd->class_link, &cls->class_devices);
    return dev;
}

}  // namespace

LEAST_FORM(class_register);
int class_register(device_class* cls) {
    INIT_LIST_HEAD(&cls->class_devices);
    kset* top = class_set_get();
    cls->dir = top ? kset_create_and_add(cls->name, nullptr, &top->kobj) : nullptr;
    if (top && !cls->dir) return -ENOMEM;
    int err = cls->dir ? sysfs_create_group_array(&cls->dir->kobj, cls->class_groups) : 0;
    if (err) {
        kset_unregister(cls->dir);
        cls->dir = nullptr;
        return err;
    }
    cls->registered = true;
    return 0;
}

LEAST_FORM(class_unregister);
void class_unregister(device_class* cls) {
    cls->registered = false;
    if (cls->dir) {
        sysfs_remove_group_array(&cls->dir->kobj, cls->class_groups);
        kset_unregister(cls->dir);
        cls->dir = nullptr;
    }
}

LEAST_FORM(device_create);
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_va(cls, parent, devt, drvdata, nullptr, fmt, args);
    va_end(args);
    return dev;
}

LEAST_FORM(device_create_with_groups);
device* device_create_with_groups(device_class* cls, device* parent, u32 devt, void* drvdata,
                                  const sysfs_attr_group** groups, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_va(cls, parent, devt, drvdata, groups, fmt, args);
    va_end(args);
    return dev;
}

LEAST_FORM(device_destroy);
void device_destroy(device_class* cls, u32 devt) {
    class_device* found = nullptr;
    {
        mutex_guard g(&class_devices_lock);
        class_device* cd;
        list_for_each_entry(cd, &cls->class_devices, class_link) {
            if (cd->dev.devt == devt) {
                found = cd;
                list_del_init(&cd->class_link);
                break;
            }
        }
    }
    if (found) device_unregister(&found->dev);
}
