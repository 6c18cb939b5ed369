// Device classes: devices grouped by what they do, each class a directory
// under /sys/class with its devices, iterators over them, watchers called
// for every device of a class, and simple class devices with a number.
#include "base.h"

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>

namespace {

// Keeps a subsys_core_part for each registered class and finds it again by walking the class kset,
// so callers hold a device_class and not the part itself. class_core_lookup returns the part with
// a reference that class_core_put gives back, and cursors and watchers hold such references while
// they last. Devices sit on the part's klist; its mutex ties additions to that list to the calls
// to watchers, so a new watcher and a new device meet once. When the last reference goes,
// class_part_release frees the part and lets the class free itself.
subsys_core_part* part_of(kobject* kobj) { return container_of(kobj, subsys_core_part, subsys.kobj); }

// Runs when the last reference to the part is dropped, which can be after class_unregister if a
// cursor still holds the class. For a class from class_new the hook frees cls, so cls must not be
// used after it.
void class_part_release(kobject* kobj) {
    subsys_core_part* sp = part_of(kobj);
    device_class* cls = sp->cls;
    if (cls->class_release) cls->class_release(cls);
    kfree(sp);
}

ssize_t class_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    class_attribute* ca = container_of(attr, class_attribute, attr);
    return ca->show ? ca->show(part_of(kobj)->cls, ca, buf) : -EIO;
}

ssize_t class_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    class_attribute* ca = container_of(attr, class_attribute, attr);
    return ca->store ? ca->store(part_of(kobj)->cls, ca, buf, count) : -EIO;
}

const kobject_sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

const kobject_ns_type_ops* class_child_ns_type(const kobject* kobj) {
    return part_of(const_cast<kobject*>(kobj))->cls->ns_type;
}

void klist_class_dev_get(klist_node* n) {
    get_device(container_of(n, device_core_part, knode_class)->device);
}
void klist_class_dev_put(klist_node* n) {
    put_device(container_of(n, device_core_part, knode_class)->device);
}

void class_new_release(device_class* cls) { kfree(cls); }

}  // namespace

const kobj_type class_kobj_type = {
    .release = class_part_release, .sysfs_ops = &class_sysfs_ops, .child_ns_type = class_child_ns_type};

subsys_core_part* class_core_lookup(const device_class* cls) {
    kset* top = class_set_get();
    if (!cls || !top) return nullptr;
    preempt_guard g;
    kobject* k;
    list_for_each_entry(k, &top->list, entry) {
        // part_of on a kobject of another type would give a pointer into unrelated memory, so the
        // type is checked before the conversion.
        if (k->ktype != &class_kobj_type) continue;
        subsys_core_part* sp = part_of(k);
        // The reference is taken while the guard still protects the walk; if it can't be had, the
        // class counts as not found.
        if (sp->cls == cls) return kobject_get(k) ? sp : nullptr;
    }
    return nullptr;
}

void class_core_put(subsys_core_part* sp) {
    if (sp) kobject_put(&sp->subsys.kobj);
}

int class_register(device_class* cls) {
    // ns_type and namespace_tag go together: one without the other is refused before anything is
    // allocated.
    if (cls->ns_type && !cls->namespace_tag) {
        pr_err("%s: class '%s' does not have namespace\n", "class_register", cls->name);
        return -EINVAL;
    }
    if (!cls->ns_type && cls->namespace_tag) {
        pr_err("%s: class '%s' does not have ns_type\n", "class_register", cls->name);
        return -EINVAL;
    }
    kset* top = class_set_get();
    if (!top) return -ENOMEM;
    auto* sp = (subsys_core_part*)kzalloc(sizeof(subsys_core_part), GFP_KERNEL);
    if (!sp) return -ENOMEM;
    klist_setup(&sp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&sp->interfaces);
    INIT_LIST_HEAD(&sp->devices);
    INIT_LIST_HEAD(&sp->drivers);
    INIT_LIST_HEAD(&sp->entry);
    mutex_init(&sp->mutex);
    int err = kobject_set_name(&sp->subsys.kobj, "%s", cls->name);
    if (err) {
        kfree(sp);
        return err;
    }
    sp->subsys.kobj.kset = top;
    // class_core_lookup recognises the part by this type and by cls, so both must be set before
    // kset_register makes it findable.
    sp->subsys.kobj.ktype = &class_kobj_type;
    sp->cls = cls;
    err = kset_register(&sp->subsys);
    if (err) {
        kfree(sp);
        return err;
    }
    err = sysfs_create_group_array(&sp->subsys.kobj, cls->class_groups);
    if (err) {
        kset_unregister(&sp->subsys);
        return err;
    }
    cls->dir = &sp->subsys;
    cls->registered = true;
    return 0;
}

void class_unregister(device_class* cls) {
    // The lookup's own reference keeps sp valid past kset_unregister. The final put may release
    // the part and, for a class from class_new, cls too, so the fields of cls are used before it.
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) return;
    cls->registered = false;
    cls->dir = nullptr;
    sysfs_remove_group_array(&sp->subsys.kobj, cls->class_groups);
    kset_unregister(&sp->subsys);
    class_core_put(sp);
}

device_class* class_new(const char* name) {
    auto* cls = (device_class*)kzalloc(sizeof(device_class), GFP_KERNEL);
    if (!cls) return ERR_PTR_T<device_class>(-ENOMEM);
    // The pointer is kept, not a copy, so the string must last as long as the class.
    cls->name = name;
    cls->class_release = class_new_release;
    int err = class_register(cls);
    if (err) {
        kfree(cls);
        return ERR_PTR_T<device_class>(err);
    }
    return cls;
}

// Takes the result of class_new as it is, errors and null included. class_new_release frees the
// memory once the last reference is gone, which may be later than this call.
void class_drop(device_class* cls) {
    if (IS_ERR_OR_NULL(cls)) return;
    class_unregister(cls);
}

int class_file_create(const device_class* cls, const class_attribute* attr, const void* ns) {
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) return -EINVAL;
    int err = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    class_core_put(sp);
    return err;
}

void class_file_remove(const device_class* cls, const class_attribute* attr, const void* ns) {
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) return;
    sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    class_core_put(sp);
}

// Without a registered class the cursor stays zeroed, and its null sp makes class_iter_next_device
// return null and class_iter_finish do nothing. Otherwise the cursor holds the class until
// class_iter_finish, which must follow even when the walk stops early.
void class_dev_iter_init(class_device_cursor* iter, const device_class* cls, const device* start,
                         const device_kind* type) {
    *iter = {};
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) {
        pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", cls);
        return;
    }
    // The walk begins after start, not with it: with devices a, b and c, starting at a gives b and
    // c.
    klist_node* at = start && start->p ? &start->p->knode_class : nullptr;
    klist_iter_begin_at(&sp->klist_devices, &iter->ki, at);
    iter->type = type;
    iter->sp = sp;
}

device* class_iter_next_device(class_device_cursor* iter) {
    if (!iter->sp) return nullptr;
    for (;;) {
        klist_node* n = klist_iter_advance(&iter->ki);
        if (!n) return nullptr;
        device* dev = container_of(n, device_core_part, knode_class)->device;
        if (!iter->type || iter->type == dev->type) return dev;
    }
}

void class_iter_finish(class_device_cursor* iter) {
    if (!iter->sp) return;
    klist_iter_end(&iter->ki);
    class_core_put(iter->sp);
    iter->sp = nullptr;
}

int class_for_each_device(const device_class* cls, const device* start, void* data,
                          int (*fn)(device* dev, void* data)) {
    if (!cls) return -EINVAL;
    // class_dev_iter_init returns no error, so the class is looked up here first to tell an
    // unregistered class from an empty one.
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was registered", "class_for_each_device", cls->name);
        return -EINVAL;
    }
    class_device_cursor iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int err = 0;
    // The error is tested before the cursor moves, so a nonzero result from fn ends the walk at
    // that device and is returned.
    for (device* dev; !err && (dev = class_iter_next_device(&iter));) err = fn(dev, data);
    class_iter_finish(&iter);
    class_core_put(sp);
    return err;
}

device* class_find_device(const device_class* cls, const device* start, const void* data,
                          int (*match)(device* dev, const void* data)) {
    if (!cls) return nullptr;
    subsys_core_part* sp = class_core_lookup(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was registered", "class_find_device", cls->name);
        return nullptr;
    }
    class_device_cursor iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device* found = nullptr;
    for (device* dev; (dev = class_iter_next_device(&iter));)
        if (match(dev, data)) {
            // The caller gets its own reference, taken while the cursor is still at the device,
            // and must drop it with put_device.
            found = get_device(dev);
            break;
        }
    class_iter_finish(&iter);
    class_core_put(sp);
    return found;
}

int class_watcher_add(class_watcher* iface) {
    if (!iface || !iface->cls) return -ENODEV;
    subsys_core_part* sp = class_core_lookup(iface->cls);
    if (!sp) return -EINVAL;
    // The watcher keeps the class reference until it is unregistered.
    mutex_guard g(&sp->mutex);
    list_add_tail(&iface->node, &sp->interfaces);
    if (iface->add_dev) {
        class_device_cursor iter;
        class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
        // The mutex is held through the walk, so a device is either on the list already and
        // reported here, or added later and reported by class_device_added, not both. The result
        // of add_dev is ignored. A callback must not add a device to this class, since that would
        // wait for the same mutex.
        for (device* dev; (dev = class_iter_next_device(&iter));) iface->add_dev(dev);
        class_iter_finish(&iter);
    }
    return 0;
}

// Reports the devices still in the class as removed, so the watcher can undo its add_dev work.
// Call it just for a watcher that class_watcher_add accepted, because one of the two puts gives
// back the reference taken there.
void class_interface_unregister(class_watcher* iface) {
    if (!iface || !iface->cls) return;
    subsys_core_part* sp = class_core_lookup(iface->cls);
    if (!sp) return;
    {
        mutex_guard g(&sp->mutex);
        list_del_init(&iface->node);
        if (iface->remove_dev) {
            class_device_cursor iter;
            class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
            for (device* dev; (dev = class_iter_next_device(&iter));) iface->remove_dev(dev);
            class_iter_finish(&iter);
        }
    }
    class_core_put(sp);  // the watcher's
    class_core_put(sp);  // this lookup's
}

void class_device_added(device* dev) {
    subsys_core_part* sp = class_core_lookup(dev->dev_class);
    if (!sp) return;
    {
        mutex_guard g(&sp->mutex);
        klist_append(&dev->p->knode_class, &sp->klist_devices);
        class_watcher* iface;
        list_for_each_entry(iface, &sp->interfaces, node) if (iface->add_dev) iface->add_dev(dev);
    }
    class_core_put(sp);
}

void class_device_removed(device* dev) {
    if (!dev->p || !klist_node_in_list(&dev->p->knode_class)) return;
    subsys_core_part* sp = class_core_lookup(dev->dev_class);
    if (sp) {
        mutex_guard g(&sp->mutex);
        class_watcher* iface;
        // Watchers hear of the removal while the device is still on the class list.
        list_for_each_entry(iface, &sp->interfaces, node) if (iface->remove_dev) iface->remove_dev(dev);
    }
    klist_remove_node(&dev->p->knode_class);
    class_core_put(sp);
}

namespace {

void class_dev_free(device* dev) { kfree(dev); }

device* device_create_core(device_class* cls, device* parent, u32 devt, void* drvdata,
                           const sysfs_attr_group** groups, const char* fmt, va_list args) {
    if (IS_ERR_OR_NULL(cls)) return ERR_PTR_T<device>(-ENODEV);
    auto* dev = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev) return ERR_PTR_T<device>(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->dev_class = cls;
    dev->parent = parent;
    dev->groups = groups;
    // Set before the first step that can fail, because put_device below frees the device through
    // this hook.
    dev->release = class_dev_free;
    // Set before device_add, since watchers can see the device from then on.
    dev_set_drvdata(dev, drvdata);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    if (!err) err = device_add(dev);
    if (err) {
        put_device(dev);
        return ERR_PTR_T<device>(err);
    }
    return dev;
}

}  // namespace

device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_core(cls, parent, devt, drvdata, nullptr, fmt, args);
    va_end(args);
    return dev;
}

device* device_create_with_groups(device_class* cls, device* parent, u32 devt, void* drvdata,
                                  const sysfs_attr_group** groups, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_core(cls, parent, devt, drvdata, groups, fmt, args);
    va_end(args);
    return dev;
}

// If several devices share the number, the first on the list goes. The lookup's reference is
// returned before device_unregister, which gives up the one from device_create_core.
void device_destroy(device_class* cls, u32 devt) {
    device* dev = class_find_device(cls, nullptr, &devt, device_match_number);
    if (!dev) return;
    put_device(dev);
    device_unregister(dev);
}
