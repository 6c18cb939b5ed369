// Device objects: initialising, naming, adding, deleting and releasing,
// and the walks over a device's children.
#include "base.h"

#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cpu.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/faux.h>
#include <orvex/delay.h>
#include <orvex/irqdomain.h>
#include <orvex/kstrtox.h>
#include <orvex/sched.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

// Carries a device from initialisation to release and keeps its sysfs files, links and events in
// step. device_initialize sets up the reference count and locks, device_add makes the device
// visible and offers it to its bus, device_del takes that back, and device_release frees what is
// left when the last reference goes. A device's core part, dev->p, links it into its parent's list
// of children, which the walking functions follow. The later functions rename, move, chown and
// switch devices on or offline, and driver_core_start builds the directories the rest relies on.
kset* devices_set;
kobject* firmware_dir;

namespace {

DEFINE_MUTEX(devices_set_lock);

device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }

// Runs when the last reference goes. Just one release hook is called, the first found on the
// device, then its type, then its class.
void device_release(kobject* kobj) {
    device* dev = kobj_to_dev(kobj);
    // The hook usually frees the memory that holds dev, so the core part's address is fetched
    // beforehand and dev is not touched after the hook returns.
    device_core_part* p = dev->p;
    devres_drain_device(dev);
    kfree(dev->driver_override);
    dev->driver_override = nullptr;
    if (dev->release) {
        dev->release(dev);
    } else if (dev->type && dev->type->release) {
        dev->type->release(dev);
    } else if (dev->dev_class && dev->dev_class->dev_release) {
        dev->dev_class->dev_release(dev);
    } else {
        pr_warn("Device '%s' does not have a release() function, it is broken and must be fixed. "
                "See Documentation/core-api/kobject.rst.\n",
                dev_name(dev));
        // The record stays allocated; its core part goes.
    }
    kfree(p);
}

ssize_t dev_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    device_attribute* da = container_of(attr, device_attribute, attr);
    if (!da->show) return -EIO;
    ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
    // 4096 is already too many: the text and its closing zero must fit in 4096 bytes, so the
    // longest good count is 4095. The count is only reported here and still goes back to the
    // caller.
    if (ret >= 4096) printk(KERN_WARNING "dev_attr_show: %pS/%pS returned bad count\n", (void*)dev_attr_show,
                            (void*)da->show);
    return ret;
}

ssize_t dev_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    device_attribute* da = container_of(attr, device_attribute, attr);
    if (!da->store) return -EIO;
    return da->store(kobj_to_dev(kobj), da, buf, count);
}

const kobject_sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

}  // namespace

// Devices of a namespace-tagged class carry their class's tag.
static const void* device_namespace(const kobject* kobj) {
    // The tag comes from the class alone; a device without a class, or whose class has no hook,
    // gets null and so is untagged.
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    const device_class* cls = dev->dev_class;
    return cls && cls->namespace_tag ? cls->namespace_tag(dev) : nullptr;
}

// Devices of a class whose files have an owner of their own.
static void device_query_ownership(const kobject* kobj, u32* uid, u32* gid) {
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    const device_class* cls = dev->dev_class;
    // Without a hook uid and gid are left as the caller set them.
    if (cls && cls->get_ownership) cls->get_ownership(dev, uid, gid);
}

// Ties the generic object code to devices: the release, attribute and namespace hooks above are
// reached through this table. Its address also serves as the mark by which device_uevent_filter
// recognises a device.
const kobj_type device_kobj_type = {.release = device_release,
                                    .sysfs_ops = &dev_sysfs_ops,
                                    .ns = device_namespace,
                                    .get_ownership = device_query_ownership};

namespace {

// Only devices on a bus raise uevents; they are named after the bus.
int device_uevent_filter(const kobject* kobj) {
    // container_of gives a real device only for objects of this type, so the check has to come
    // before it.
    if (kobj->ktype != &device_kobj_type) return 0;
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    // A device with a class but no bus passes too; device_uevent_name then falls back to the class
    // name.
    return dev->bus || dev->dev_class;
}

const char* device_uevent_name(const kobject* kobj) {
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    if (dev->bus) return dev->bus->name;
    return dev->dev_class ? dev->dev_class->name : nullptr;
}

const kset_uevent_ops device_uevent_ops = {device_uevent_filter, device_uevent_name, device_uevent_fill};

ssize_t uevent_show(device* dev, device_attribute*, char* buf) {
    kset* set = dev->kobj.kset;
    if (!set || !set->uevent_ops || !set->uevent_ops->uevent) return 0;
    // The same filter that governs sent events applies to reading, so a device with neither bus
    // nor class reads as an empty file.
    if (set->uevent_ops->filter && !set->uevent_ops->filter(&dev->kobj)) return 0;
    uevent_env* env = (uevent_env*)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env) return -ENOMEM;
    ssize_t len = 0;
    // Only a return of 0 from the hook prints the variables, one per line; on an error the file
    // reads as empty.
    if (!set->uevent_ops->uevent(&dev->kobj, env))
        for (int i = 0; i < env->envp_idx; i++) len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

ssize_t uevent_store(device* dev, device_attribute*, const char* buf, size_t count) {
    int err = kobject_uevent_from_text(&dev->kobj, buf, count);
    if (err) {
        pr_err("uevent: failed to send synthetic uevent: %d\n", err);
        return err;
    }
    // Returning the whole count tells the writer that everything was consumed; a short count would
    // make many programs write the rest again.
    return (ssize_t)count;
}

ssize_t dev_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u:%u\n", DEVT_MAJOR(dev->devt), DEVT_MINOR(dev->devt));
}

const device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};
const device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

kobject* dev_dir;
kobject* dev_char_dir;
kobject* dev_block_dir;

// The "%u:%u" link of a device number: under /sys/dev/block for the devices
// of the class "block", under /sys/dev/char for the others (a block and a
// character device may have the same numbers).
void devt_link_name(const device* dev, char* buf, size_t size) {
    // The callers' 24 bytes are enough for any pair of 32-bit numbers: ten digits, a colon, ten
    // digits and the closing zero make 22.
    snprintf(buf, size, "%u:%u", DEVT_MAJOR(dev->devt), DEVT_MINOR(dev->devt));
}

static kobject* devt_link_dir(const device* dev) {
    // Null comes back while the directories do not exist; the callers then go without the link.
    bool block = dev->dev_class && !strcmp(dev->dev_class->name, "block");
    return block ? dev_block_dir : dev_char_dir;
}

int device_add_devt_files(device* dev) {
    // Major 0 means the device has no number, so there is nothing to add and that counts as
    // success. A device with 8:1 gets a "dev" file reading "8:1" and a link of that name.
    if (!DEVT_MAJOR(dev->devt)) return 0;
    int err = device_create_file(dev, &dev_attr_dev);
    if (err) return err;
    char name[24];
    devt_link_name(dev, name, sizeof(name));
    kobject* dir = devt_link_dir(dev);
    err = dir ? sysfs_create_link(dir, &dev->kobj, name) : 0;
    if (err) device_remove_file(dev, &dev_attr_dev);
    return err;
}

void device_remove_devt_files(device* dev) {
    // Same test as in device_add_devt_files, so devt must not change while the device is added;
    // the link name is worked out again from it.
    if (!DEVT_MAJOR(dev->devt)) return;
    char name[24];
    devt_link_name(dev, name, sizeof(name));
    if (kobject* dir = devt_link_dir(dev)) sysfs_remove_link(dir, name);
    device_remove_file(dev, &dev_attr_dev);
}

const sysfs_attr_group* const* class_dev_groups(const device* dev) {
    return dev->dev_class ? dev->dev_class->dev_groups : nullptr;
}

// The device's "of_node": its node's directory under
// /sys/firmware/devicetree (nodes outside the live tree have none).
void device_add_of_node_link(device* dev) {
    // A link needs a target that is itself in sysfs, hence the test of the node's own object.
    if (!dev->of_node || !dev->of_node->kobj.state_in_sysfs) return;
    int err = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
    // The link is a convenience: a failure is logged and device_add carries on.
    if (err) dev_warn(dev, "Error %d creating of_node link\n", err);
}

// A class device's links: its name in the class directory, the class as
// its "subsystem", its parent as its "device".
int device_add_class_links(device* dev) {
    device_class* cls = dev->dev_class;
    // A class without a directory gets no links at all, and that is success.
    // device_remove_class_links makes the same test, so the two stay paired.
    if (!cls || !cls->dir) return 0;
    int err = sysfs_create_link(&dev->kobj, &cls->dir->kobj, "subsystem");
    if (err) return err;
    if (dev->parent) {
        err = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (err) goto no_device;
    }
    // The entry in the class directory comes last, so whoever finds the device through its class
    // also finds "subsystem" and "device" in place.
    err = sysfs_create_link(&cls->dir->kobj, &dev->kobj, dev_name(dev));
    if (!err) return 0;
    if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
no_device:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return err;
}

void device_remove_class_links(device* dev) {
    device_class* cls = dev->dev_class;
    if (!cls || !cls->dir) return;
    // Removal starts with the class directory's entry, the reverse of the order of creation. It
    // uses the current name, which is why device_rename has to keep this link in step.
    sysfs_link_delete(&cls->dir->kobj, &dev->kobj, dev_name(dev));
    if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
}

ssize_t waiting_for_supplier_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", fw_links_waiting(dev) ? 1u : 0u);
}
const device_attribute dev_attr_waiting_for_supplier = {{"waiting_for_supplier", 0444}, waiting_for_supplier_show,
                                                        nullptr};

// Files come from the class, then the type, then the device itself. device_remove_attrs takes them
// away in the opposite order.
int device_add_attrs(device* dev) {
    int err = sysfs_create_group_array(&dev->kobj, class_dev_groups(dev));
    if (err) return err;
    err = dev->type ? sysfs_create_group_array(&dev->kobj, dev->type->groups) : 0;
    if (!err) err = sysfs_create_group_array(&dev->kobj, dev->groups);
    // The file exists only when the display of firmware links is on and the node has link lists.
    // If making it fails, the device's own groups go here and the shared cleanup below handles the
    // type's and the class's.
    if (!err && fw_links_shown() && fwnode_has_link_lists(dev->fwnode)) {
        err = device_create_file(dev, &dev_attr_waiting_for_supplier);
        if (err) sysfs_remove_group_array(&dev->kobj, dev->groups);
    }
    if (err) {
        if (dev->type) sysfs_remove_group_array(&dev->kobj, dev->type->groups);
        sysfs_remove_group_array(&dev->kobj, class_dev_groups(dev));
    }
    return err;
}

void device_remove_attrs(device* dev) {
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    sysfs_remove_group_array(&dev->kobj, dev->groups);
    if (dev->type) sysfs_remove_group_array(&dev->kobj, dev->type->groups);
    sysfs_remove_group_array(&dev->kobj, class_dev_groups(dev));
}

// Class devices live in a directory named after their class: under the
// parent device, or under "virtual" for devices without one.  The
// directory goes when the last device in it drops its parent reference.
struct class_glue_dir {
    // Callers see only this object, as the sysfs parent of a device; the release gets back to the
    // whole record through container_of.
    kobject kobj;
    device_class* cls;
    // Together with cls this is the lookup key, compared by address: one class has a separate
    // directory under each parent.
    kobject* parent;
    list_head link;
};
// Guards the glue_dirs list and also the virtual_dir pointer.
DEFINE_MUTEX(glue_dir_lock);
LIST_HEAD(glue_dirs);
kobject* virtual_dir;

void class_glue_release(kobject* kobj) {
    class_glue_dir* g = container_of(kobj, class_glue_dir, kobj);
    {
        mutex_guard lock(&glue_dir_lock);
        // An entry leaves the list only here, after its count has reached zero, so a lookup can
        // still meet a directory that is on its way out.
        list_del(&g->link);
    }
    kfree(g);
}
// A glue directory of a namespace-tagged class holds devices of every namespace.
const kobject_ns_type_ops* class_glue_child_ns_type(const kobject* kobj) {
    return container_of(const_cast<kobject*>(kobj), class_glue_dir, kobj)->cls->ns_type;
}
const kobj_type class_glue_dir_type = {
    .release = class_glue_release, .sysfs_ops = &kobj_sysfs_ops, .child_ns_type = class_glue_child_ns_type};

// /sys/devices/virtual, made on first use; null when it cannot be made.
kobject* virtual_dir_get() {
    mutex_guard lock(&glue_dir_lock);
    // A failed attempt leaves the pointer null, so the next caller tries again.
    if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_set_get()->kobj);
    return virtual_dir;
}

// The sysfs parent of a device, with a reference; an error pointer when a
// glue directory cannot be made.
kobject* device_pick_sysfs_parent(device* dev, device* parent) {
    if (!dev->dev_class) {
        // Devices without a class get no directory in between. The parent wins, then a place
        // preset in kobj.parent, then the root device of the bus; null leaves the choice to
        // kobject_add.
        if (parent) return kobject_get(&parent->kobj);
        if (dev->kobj.parent) return kobject_get(dev->kobj.parent);  // placed by its maker
        subsys_core_part* sp = bus_core_lookup(dev->bus);
        return sp && sp->dev_root ? kobject_get(&sp->dev_root->kobj) : nullptr;
    }
    // A class device below another class device sits directly in it. Below a plain parent it gets
    // a level of its own: "sda" of class "block" under "disk0" becomes disk0/block/sda.
    if (parent && parent->dev_class) return kobject_get(&parent->kobj);
    // virtual_dir_get takes glue_dir_lock itself, so this has to happen before the guard below.
    kobject* under = parent ? &parent->kobj : virtual_dir_get();
    if (!under) return (kobject*)ERR_PTR(-ENOMEM);
    mutex_guard lock(&glue_dir_lock);
    class_glue_dir* g;
    list_for_each_entry(g, &glue_dirs, link) if (g->cls == dev->dev_class && g->parent == under) {
        // The tryget refuses a directory whose count is already zero; a plain get would hand out
        // memory that class_glue_release is about to free.
        if (kobject_tryget(&g->kobj)) return &g->kobj;
    }
    g = (class_glue_dir*)kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g) return (kobject*)ERR_PTR(-ENOMEM);
    g->cls = dev->dev_class;
    g->parent = under;
    INIT_LIST_HEAD(&g->link);
    kobject_init(&g->kobj, &class_glue_dir_type);
    int err = kobject_add(&g->kobj, under, "%s", dev->dev_class->name);
    if (err) {
        kobject_put(&g->kobj);
        return (kobject*)ERR_PTR(err);
    }
    list_add_tail(&g->link, &glue_dirs);
    return &g->kobj;
}


}  // namespace

// A glue directory leaves sysfs with its last reference (its release).
void device_put_glue_dir(device*, kobject* glue) { kobject_put(glue); }

// Finds the path of the device's node. The result may point into *tmp or straight at the device's
// own name, so the caller frees *tmp, never the result, and only when done with the name. Null
// means there is no name or no memory. Owner and group always come back as 0 here.
const char* device_node_name(const device* dev, u16* mode, u32* uid, u32* gid, char** tmp) {
    *tmp = nullptr;
    u16 m = 0;
    if (uid) *uid = 0;
    if (gid) *gid = 0;
    // The class's hook may set the mode whether or not it names the node.
    char* hooked = dev->dev_class && dev->dev_class->devnode ? dev->dev_class->devnode(dev, &m) : nullptr;
    // The type is asked only when the class gave no name, and it gets the same m, so it may
    // replace a mode the class has set.
    if (!hooked && dev->type && dev->type->devnode) hooked = dev->type->devnode(dev, &m);
    if (mode) *mode = m;
    if (hooked) {
        *tmp = hooked;
        return hooked;
    }
    const char* name = dev_name(dev);
    if (!name) return nullptr;
    // An object name cannot hold a slash, so '!' stands in for it: "snd!pcm0" gives the node path
    // "snd/pcm0". Names without one are returned as they are, without a copy.
    if (!strchr(name, '!')) return name;
    char* s = kstrdup(name, GFP_KERNEL);
    if (!s) return nullptr;
    for (char* c = s; *c; c++)
        if (*c == '!') *c = '/';
    *tmp = s;
    return s;
}

int device_uevent_fill(const kobject* kobj, uevent_env* env) {
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    int ret = 0;
    // Only numbered devices have a node, so MAJOR, MINOR and the DEVNAME group appear together or
    // not at all.
    if (DEVT_MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", DEVT_MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", DEVT_MINOR(dev->devt));
        u16 mode = 0;
        u32 uid = 0, gid = 0;
        char* tmp = nullptr;
        const char* name = device_node_name(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            // Mode 0 means that nobody asked for one, so the variable is left out. A mode of 0660
            // is sent as "DEVMODE=0660", the # flag adding the leading zero.
            if (mode & 0777) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid) add_uevent_var(env, "DEVUID=%u", uid);
            if (gid) add_uevent_var(env, "DEVGID=%u", gid);
            // name may be tmp itself, so the free waits until name has had its last use.
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver && bus_registered(dev->bus)) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    of_device_uevent_vars(dev, env);
    // Bus, class and type each add their own variables in this order, and an error from one does
    // not keep the next from being asked.
    if (dev->bus && dev->bus->uevent) {
        ret = dev->bus->uevent(dev, env);
        if (ret) pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), "device_uevent_fill", ret);
    }
    if (dev->dev_class && dev->dev_class->dev_uevent) {
        ret = dev->dev_class->dev_uevent(dev, env);
        if (ret) pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), "device_uevent_fill", ret);
    }
    if (dev->type && dev->type->uevent) {
        ret = dev->type->uevent(dev, env);
        if (ret)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), "device_uevent_fill", ret);
    }
    return ret;
}

kset* devices_set_get() {
    // The lock makes sure that two first callers do not create the set twice. After a failure the
    // pointer stays null and the next call tries again.
    mutex_guard g(&devices_set_lock);
    if (!devices_set) devices_set = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    return devices_set;
}

int device_create_file(device* dev, const device_attribute* attr) {
    if (!dev) return 0;
    // A mismatch only warns; the file is still made. Mode 0644 without a store hook warns, since
    // 0644 & 0222 is 0200, and a write then ends in -EIO from dev_attr_store.
    if (attr->attr.mode & 0222) WARN(!attr->store, "Attribute %s: write permission without 'store'\n", attr->attr.name);
    if (attr->attr.mode & 0444) WARN(!attr->show, "Attribute %s: read permission without 'show'\n", attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attribute* attr) {
    if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_bin_file_create(device* dev, const sysfs_bin_attribute* attr) {
    // Unlike device_create_file, which takes a null device as nothing to do, this reports it as an
    // error.
    if (!dev) return -EINVAL;
    return sysfs_add_binary_file(&dev->kobj, attr);
}

void device_bin_file_remove(device* dev, const sysfs_bin_attribute* attr) {
    if (dev) sysfs_remove_binary_file(&dev->kobj, attr);
}

// Names the driver if one is bound, otherwise the bus, otherwise the device's own driver_name. The
// result is never null for want of a driver or bus: the last resort is an empty string.
const char* dev_driver_string(const device* dev) {
    dev_driver* drv = dev->driver;
    if (drv) return drv->name;
    if (dev->bus) return dev->bus->name;
    return dev->driver_name ? dev->driver_name : "";
}

// From here on the reference count owns the device: it starts with one reference, and the memory
// must be given up through put_device, not by freeing it directly. The set is stored before
// kobject_init and is what later leads uevent_show to the event hooks.
void device_initialize(device* dev) {
    dev->kobj.kset = devices_set_get();
    kobject_init(&dev->kobj, &device_kobj_type);
    mutex_init(&dev->lock);
    INIT_LIST_HEAD(&dev->devres_head);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->dma_pools);
    device_links_init(dev);
}

int dev_set_name(device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    va_end(args);
    return err;
}

// Null passes through both calls, so optional parents need no test at the call site.
device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }
void put_device(device* dev) {
    if (dev) kobject_put(&dev->kobj);
}

// A device without a core part was never added and so does not count as dead.
bool device_is_dead(const device* dev) { return dev->p && dev->p->dead; }

// Makes an initialised device visible and offers it to drivers. The extra reference taken first
// keeps it alive for the length of the call. On failure every completed step is undone, but the
// caller's own reference remains and still has to be dropped with put_device.
int device_add(device* dev) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    int err;
    device* parent = nullptr;
    kobject* sysfs_parent = nullptr;
    if (!dev->p) {
        dev->p = (device_core_part*)kzalloc(sizeof(device_core_part), GFP_KERNEL);
        if (!dev->p) {
            put_device(dev);
            return -ENOMEM;
        }
        // The child list links core parts, not devices; this pointer leads a walk back to the
        // device.
        dev->p->device = dev;
        INIT_LIST_HEAD(&dev->p->children);
        // Self-linked nodes let list_del_init run harmlessly on a device that never joined the
        // list in question.
        INIT_LIST_HEAD(&dev->p->knode_parent);
        INIT_LIST_HEAD(&dev->p->knode_driver);
        INIT_LIST_HEAD(&dev->p->knode_bus);
        INIT_LIST_HEAD(&dev->p->deferred_probe);
    }
    // init_name is used once: it becomes the object's name and is cleared whether or not that
    // worked.
    if (dev->init_name) {
        err = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
        if (err) goto name_error;
    }
    if (!dev->kobj.name) {
        if (dev->bus && dev->bus->dev_name) {
            // Without a name of its own a device is called after its bus and id: dev_name
            // "container" with id 2 gives "container2". With no such bus either, the add fails
            // with -EINVAL.
            err = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
            if (err) goto name_error;
        } else {
            err = -EINVAL;
            goto name_error;
        }
    }
    // On success this reference is kept for as long as the device is added; device_del drops it.
    parent = get_device(dev->parent);
    sysfs_parent = device_pick_sysfs_parent(dev, parent);
    if (IS_ERR(sysfs_parent)) {
        err = (int)PTR_ERR(sysfs_parent);
        sysfs_parent = nullptr;
        goto kobj_error;
    }
    err = kobject_add(&dev->kobj, sysfs_parent, "%s", dev->kobj.name);
    kobject_put(sysfs_parent);  // the object holds its parent now
    if (err) goto kobj_error;
    swnode_sysfs_link(dev);
    err = device_create_file(dev, &dev_attr_uevent);
    if (err) goto uevent_error;
    device_add_of_node_link(dev);
    err = device_add_class_links(dev);
    if (err) {
        sysfs_remove_link(&dev->kobj, "of_node");
        goto links_error;
    }
    err = device_add_attrs(dev);
    if (err) goto attrs_error;
    err = device_add_online_file(dev);
    if (err) goto online_error;
    err = bus_add_device(dev);
    if (err) goto bus_error;
    err = device_add_devt_files(dev);
    if (err) goto devt_error;
    // A device flagged this way has its node made by its owner, so none is made here.
    if (DEVT_MAJOR(dev->devt) && !test_bit(DEV_NODE_BY_OWNER, &dev->flags)) devtmpfs_node_add(dev);
    if (dev->dev_class) class_device_added(dev);
    bus_event_send(dev, BUS_EVENT_DEVICE_ADDED);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    fw_links_device_added(dev);
    {
        // The flag is set only once files, links and bus membership are complete, and before
        // bus_offer_device, so the offer finds a device that is ready. __set_bit is not atomic,
        // hence the lock.
        mutex_guard g(&dev->lock);
        __set_bit(DEV_READY_TO_PROBE, &dev->flags);
    }
    bus_offer_device(dev);
    fw_links_device_matched_none(dev);
    // The device joins its parent's children last, after the offer to drivers, so a walk over the
    // parent does not meet it earlier. The parent must itself have been added, as its core part is
    // used here.
    if (parent) list_add_tail(&dev->p->knode_parent, &parent->p->children);
    put_device(dev);
    return 0;

// The labels undo the steps in reverse. Each one starts with the step before the one that failed,
// so a new step above needs its own label at the matching place.
devt_error:
    bus_drop_device(dev);
bus_error:
    device_remove_online_file(dev);
online_error:
    device_remove_attrs(dev);
attrs_error:
    device_remove_class_links(dev);
links_error:
    device_remove_file(dev, &dev_attr_uevent);
uevent_error:
    swnode_sysfs_unlink(dev);
    kobject_del(&dev->kobj);
kobj_error:
    put_device(parent);
name_error:
    kfree(dev->p);
    // device_release frees dev->p as well; clearing the pointer keeps the last put from freeing it
    // a second time.
    dev->p = nullptr;
    put_device(dev);
    return err;
}

// When this fails the device is already initialised, so the caller must use put_device to get rid
// of it, as subsys_add_with_root does.
int device_register(device* dev) {
    device_initialize(dev);
    return device_add(dev);
}

// Takes an added device out of view, leaving the memory to its remaining references. It must
// follow a successful device_add, since dev->p is used without a test.
void device_del(device* dev) {
    device* parent = dev->parent;
    {
        mutex_guard g(&dev->lock);
        // Set before anything is torn down, so that code asking device_is_dead learns of the
        // removal from the start.
        dev->p->dead = true;
    }
    // Several devices can refer to one node; the back pointer is cleared only if it names this
    // one.
    if (dev->fwnode && dev->fwnode->dev == dev) dev->fwnode->dev = nullptr;
    bus_event_send(dev, BUS_EVENT_DEVICE_DELETING);
    if (parent) list_del_init(&dev->p->knode_parent);
    class_device_removed(dev);
    if (DEVT_MAJOR(dev->devt)) devtmpfs_node_drop(dev);
    device_remove_devt_files(dev);
    device_remove_class_links(dev);
    sysfs_remove_link(&dev->kobj, "of_node");
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_online_file(dev);
    device_remove_attrs(dev);
    bus_drop_device(dev);
    driver_deferred_probe_del(dev);
    swnode_sysfs_unlink(dev);
    links_purge(dev);
    // Managed resources go now, even if someone still holds a reference to the device.
    // device_release drains once more, which covers devices that were initialised but never added.
    devres_drain_device(dev);
    bus_event_send(dev, BUS_EVENT_DEVICE_GONE);
    // The event goes out while the object still has its place in sysfs, which kobject_del takes
    // away.
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
    // Balances the reference device_add took on the parent; dev->parent must therefore not be
    // changed in between except through device_move.
    put_device(parent);
}

void device_unregister(device* dev) {
    device_del(dev);
    // This is the reference device_initialize started with. Other holders may keep the memory
    // alive, otherwise the device is gone on return.
    put_device(dev);
}

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data)) {
    if (!parent || !parent->p) return 0;
    device_core_part *p, *n;
    // The next entry is fetched before fn runs, so fn may remove the child it was given, but not
    // the one after it. A nonzero result ends the walk and is returned.
    list_for_each_entry_safe(p, n, &parent->p->children, knode_parent) {
        int err = fn(p->device, data);
        if (err) return err;
    }
    return 0;
}

int device_walk_children_backwards(device* parent, void* data, int (*fn)(device* dev, void* data)) {
    if (!parent || !parent->p) return 0;
    list_head* head = &parent->p->children;
    // Children added as a, b, c are visited as c, b, a. prev is saved ahead of the call, so fn may
    // remove the current child.
    for (list_head *pos = head->prev, *prev = pos->prev; pos != head; pos = prev, prev = pos->prev) {
        int err = fn(list_entry(pos, device_core_part, knode_parent)->device, data);
        if (err) return err;
    }
    return 0;
}

device* device_find_child(device* parent, const void* data, int (*match)(device* dev, const void* data)) {
    if (!parent || !parent->p) return nullptr;
    device_core_part* p;
    // The match comes back with a reference that the caller has to drop with put_device.
    list_for_each_entry(p, &parent->p->children, knode_parent) if (match(p->device, data)) return get_device(p->device);
    return nullptr;
}

int device_match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }
// A null node never matches, otherwise every device without a node would be found.
int device_match_of_node(device* dev, const void* np) { return np && dev->of_node == np; }
int device_match_fwnode(device* dev, const void* fwnode) { return fwnode && dev->fwnode == fwnode; }
// The key is passed by address and must point to a 32-bit number.
int device_match_number(device* dev, const void* devt) { return dev->devt == *(const u32*)devt; }
int device_match_any(device*, const void*) { return 1; }

void device_set_node(device* dev, fwnode_handle* fwnode) {
    dev->fwnode = fwnode;
    dev->of_node = to_of_node(fwnode);
}

void device_attach_secondary_fwnode(device* dev, fwnode_handle* fw) {
    // A node stored as a secondary has none of its own.
    if (fw) fw->secondary = ERR_PTR_T<fwnode_handle>(-ENODEV);
    // An error pointer in secondary marks a node that was itself stored as a secondary. So a
    // device with a real primary gets fw hung behind it, while one with no node, or with only a
    // secondary, has fw put in its place. A null fw removes the secondary in either case.
    if (dev->fwnode && !IS_ERR(dev->fwnode->secondary))
        dev->fwnode->secondary = fw;
    else
        dev->fwnode = fw;
}

void device_share_of_node(device* dev, const device* other) {
    dev->of_node = other->of_node;
    // The flag records that the node was borrowed from another device; fwnode is left as it was.
    __set_bit(DEV_OF_NODE_REUSED, &dev->flags);
}

namespace {
kset* system_set;
kset* class_set;
}  // namespace

int devices_start() {
    if (!devices_set_get()) return -ENOMEM;
    dev_dir = kobject_create_and_add("dev", nullptr);
    // Each step needs the one before, so a non-null chr proves that all three directories exist.
    kobject* block = dev_dir ? kobject_create_and_add("block", dev_dir) : nullptr;
    kobject* chr = block ? kobject_create_and_add("char", dev_dir) : nullptr;
    dev_block_dir = block;
    dev_char_dir = chr;
    if (chr) return 0;
    // With both pointers null, devt_link_dir yields null and device_add_devt_files goes on without
    // the number links.
    dev_block_dir = nullptr;
    kobject_put(block);
    kobject_put(dev_dir);
    dev_dir = nullptr;
    return -ENOMEM;
}

int buses_init() {
    if (!bus_set_get()) return -ENOMEM;
    // devices_set is used directly here, so devices_start has to have run first.
    system_set = kset_create_and_add("system", nullptr, &devices_set->kobj);
    if (!system_set) {
        pr_err("%s: failed to create and add kset 'bus'\n", "buses_init");
        return -ENOMEM;
    }
    return 0;
}

namespace {
void subsys_root_release(device* dev) { kfree(dev); }

// Registers a bus together with a root device named after it, below which the bus's devices are
// placed. If any step after the registration fails, the bus is unregistered again.
int subsys_add_with_root(bus_type* bus, const sysfs_attr_group** groups, kobject* parent_of_root) {
    int err = bus_register(bus);
    if (err) return err;
    subsys_core_part* sp = bus_core_lookup(bus);
    err = -EINVAL;
    if (!sp) goto fail;
    {
        device* dev = (device*)kzalloc(sizeof(*dev), GFP_KERNEL);
        err = -ENOMEM;
        if (!dev) goto fail;
        err = dev_set_name(dev, "%s", bus->name);
        if (err) {
            // The device is not initialised yet and has no reference count, so it is freed
            // directly; after device_register only put_device is right.
            kfree(dev);
            goto fail;
        }
        // The root has neither class nor parent device, so device_pick_sysfs_parent takes this
        // preset place.
        dev->kobj.parent = parent_of_root;
        dev->groups = groups;
        dev->release = subsys_root_release;
        err = device_register(dev);
        if (err) {
            put_device(dev);
            goto fail;
        }
        // From now on devices of this bus that have no class, parent or preset place land under
        // the root.
        sp->dev_root = dev;
    }
    return 0;
fail:
    bus_unregister(bus);
    return err;
}
}  // namespace

int system_subsys_add(bus_type* bus, const sysfs_attr_group** groups) {
    return subsys_add_with_root(bus, groups, system_set ? &system_set->kobj : nullptr);
}

int virtual_subsys_add(bus_type* bus, const sysfs_attr_group** groups) {
    kobject* dir = virtual_dir_get();
    return dir ? subsys_add_with_root(bus, groups, dir) : -ENOMEM;
}

kset* class_set_get() { return class_set; }

int classes_start() {
    class_set = kset_create_and_add("class", nullptr, nullptr);
    return class_set ? 0 : -ENOMEM;
}

// The firmware directory, /sys/firmware.
int firmware_start() {
    firmware_dir = kobject_create_and_add("firmware", nullptr);
    return firmware_dir ? 0 : -ENOMEM;
}

// The driver core's registries, each under the one made before it.
void driver_core_start() {
    devtmpfs_start();
    // The order matters: buses_init needs devices_set from here, and container_dev_init at the end
    // needs the "system" set that buses_init makes.
    devices_start();
    buses_init();
    classes_start();
    firmware_start();
    device_links_start();
    faux_bus_start();
    of_sysfs_start();
    software_nodes_start();
    platform_bus_start();
    cpu_subsys_start();
    container_dev_init();
}

// Renaming, offline and online.

namespace {
DEFINE_MUTEX(dev_hotplug_mutex);
}  // namespace

// Returns 0 with the lock held, to be released by dev_hotplug_unlock, or an error without it.
// Sleeping on the lock inside a sysfs write could deadlock with a holder that removes the file and
// waits for its writers to leave.
int dev_hotplug_trylock_sysfs() {
    if (mutex_trylock(&dev_hotplug_mutex)) return 0;
    // A writer never sleeps on the lock: it comes back through a restart.
    msleep(5);
    // The restart code takes effect only on the signal path out of the system call, so a pending
    // signal is faked; the write is then repeated without the program noticing.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

void dev_hotplug_unlock() { mutex_unlock(&dev_hotplug_mutex); }

// Gives the device a new name and keeps the class directory's link in step with it. The old name
// is copied first, because kobject_rename replaces it and the way back needs it.
int device_rename(device* dev, const char* new_name) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    int err = 0;
    char* old = kstrdup(dev_name(dev), GFP_KERNEL);
    device_class* cls = dev->dev_class;
    if (!old) {
        err = -ENOMEM;
        goto out;
    }
    if (cls) {
        if (!cls->registered || !cls->dir) {
            err = -EINVAL;
            goto out;
        }
        // The link moves ahead of the object; if the new name is already taken in the class
        // directory, the old link is put back and the device itself has not been touched.
        sysfs_link_delete(&cls->dir->kobj, &dev->kobj, old);
        err = sysfs_create_link(&cls->dir->kobj, &dev->kobj, new_name);
        if (err) {
            sysfs_create_link(&cls->dir->kobj, &dev->kobj, old);
            goto out;
        }
    }
    err = kobject_rename(&dev->kobj, new_name);
    // The link already carries the new name while the object kept the old one, so the link is
    // turned back.
    if (err && cls) {
        sysfs_link_delete(&cls->dir->kobj, &dev->kobj, new_name);
        sysfs_create_link(&cls->dir->kobj, &dev->kobj, old);
    }
out:
    kfree(old);
    put_device(dev);
    return err;
}

namespace {

// Both hooks are required, so that a device is not taken offline on a bus that could not bring it
// back.
bool offline_capable(const device* dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

// An online descendant on a bus that can take it offline keeps the device
// online.
int descendant_online(device* dev, void*) {
    // Deeper levels are checked first. With A above B above C, an online C blocks A even if B's
    // bus has no offline support at all.
    int ret = device_for_each_child(dev, nullptr, descendant_online);
    if (ret) return ret;
    return offline_capable(dev) && !test_bit(DEV_OFFLINE, &dev->flags) ? -EBUSY : 0;
}

}  // namespace

// Returns 0 when the device went offline or its bus does not support it, 1 when it already was
// offline, and a negative error otherwise. Descendants are checked before the device's own lock is
// taken.
int device_go_offline(device* dev) {
    if (test_bit(DEV_OFFLINE_DISABLED, &dev->flags)) return -EPERM;
    int ret = device_for_each_child(dev, nullptr, descendant_online);
    if (ret) return ret;
    mutex_guard g(&dev->lock);
    if (!offline_capable(dev)) return 0;
    if (test_bit(DEV_OFFLINE, &dev->flags)) return 1;
    ret = dev->bus->offline(dev);
    if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        // The flag changes only after the bus agreed; if its hook returns an error, the device
        // still counts as online.
        __set_bit(DEV_OFFLINE, &dev->flags);
    }
    return ret;
}

// The counterpart of device_go_offline with the same results: 1 here means the device was online
// already. Children are not looked at, and DEV_OFFLINE_DISABLED is not consulted.
int device_go_online(device* dev) {
    mutex_guard g(&dev->lock);
    if (!offline_capable(dev)) return 0;
    if (!test_bit(DEV_OFFLINE, &dev->flags)) return 1;
    int ret = dev->bus->online(dev);
    if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        __clear_bit(DEV_OFFLINE, &dev->flags);
    }
    return ret;
}

namespace {

ssize_t online_show(device* dev, device_attribute*, char* buf) {
    mutex_guard g(&dev->lock);
    return sysfs_emit(buf, "%u\n", !test_bit(DEV_OFFLINE, &dev->flags));
}

ssize_t online_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0) return ret;
    ret = dev_hotplug_trylock_sysfs();
    // Nothing has been changed at this point, so repeating the whole write after a restart does no
    // harm.
    if (ret) return ret;
    ret = val ? device_go_online(dev) : device_go_offline(dev);
    dev_hotplug_unlock();
    // The 1 for "already in that state" is success for the writer and must not leak out as a count
    // of one byte.
    return ret < 0 ? ret : (ssize_t)count;
}

const device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

}  // namespace

int device_add_online_file(device* dev) {
    if (!offline_capable(dev) || test_bit(DEV_OFFLINE_DISABLED, &dev->flags)) return 0;
    return device_create_file(dev, &dev_attr_online);
}

void device_remove_online_file(device* dev) { device_remove_file(dev, &dev_attr_online); }

// Moving and changing ownership.

namespace {

enum { DPM_ORDER_NONE = 0, DPM_ORDER_DEV_AFTER_PARENT = 1, DPM_ORDER_PARENT_BEFORE_DEV = 2, DPM_ORDER_DEV_LAST = 3 };

// Changes the device's place in the set's list to suit its new parent. From the list P, X, D with
// parent P and device D, DEV_AFTER_PARENT gives P, D, X, PARENT_BEFORE_DEV gives X, P, D, and
// DEV_LAST puts D at the end.
void devices_list_reorder(device* dev, device* parent, int order) {
    kset* set = devices_set_get();
    // An entry linked only to itself is on no list, so there is nothing to reorder.
    if (!set || list_empty(&dev->kobj.entry)) return;
    preempt_guard g;
    switch (order) {
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (parent) list_move(&dev->kobj.entry, &parent->kobj.entry);
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (parent) list_move_tail(&parent->kobj.entry, &dev->kobj.entry);
        break;
    case DPM_ORDER_DEV_LAST:
        list_move_tail(&dev->kobj.entry, &set->list);
        break;
    default:
        break;
    }
}

void children_move(device* dev, device* from, device* to) {
    // A null parent on either side is allowed: the device then simply leaves its old list, or
    // joins no new one.
    if (from) list_del_init(&dev->p->knode_parent);
    if (to && to->p) list_add_tail(&dev->p->knode_parent, &to->p->children);
}

}  // namespace

// Puts an added device under another parent, or under none when new_parent is null. The sysfs
// directory moves first, then the parent pointer and child lists, then the "device" link; order
// chooses the new place in the device list.
int device_move(device* dev, device* new_parent, int order) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    // On success this reference stays behind dev->parent and replaces the one on the old parent,
    // which is dropped at the end.
    new_parent = get_device(new_parent);
    kobject* new_parent_kobj = device_pick_sysfs_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        put_device(new_parent);
        put_device(dev);
        return (int)PTR_ERR(new_parent_kobj);
    }
    // Keeps the old directory alive through the move. A glue directory could otherwise vanish with
    // its last device, leaving nowhere to go back to.
    kobject* old_kobj_parent = kobject_get(dev->kobj.parent);
    int err = kobject_reparent(&dev->kobj, new_parent_kobj);
    if (err) {
        kobject_put(old_kobj_parent);
        device_put_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        put_device(dev);
        return err;
    }
    device* old_parent = dev->parent;
    dev->parent = new_parent;
    children_move(dev, old_parent, new_parent);
    // Same condition as in device_add_class_links: only such devices have a "device" link to
    // redirect.
    if (dev->dev_class && dev->dev_class->dir) {
        if (old_parent) sysfs_remove_link(&dev->kobj, "device");
        if (new_parent) {
            err = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
            if (err) {
                // Everything goes back where it was.
                if (old_parent) sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
                kobject_reparent(&dev->kobj, old_kobj_parent);
                children_move(dev, new_parent, old_parent);
                dev->parent = old_parent;
                kobject_put(old_kobj_parent);
                device_put_glue_dir(dev, new_parent_kobj);
                put_device(new_parent);
                put_device(dev);
                return err;
            }
        }
    }
    devices_list_reorder(dev, new_parent, order);
    // The object holds its new parent itself; the old directory goes with
    // its last reference.
    kobject_put(new_parent_kobj);
    device_put_glue_dir(dev, old_kobj_parent);
    put_device(old_parent);
    put_device(dev);
    return 0;
}

// Hands the device's directory, its files and its class link to a new owner. The first error ends
// the work, and what was changed before it stays changed.
int device_chown_entries(device* dev, u32 uid, u32 gid) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    kobject* kobj = &dev->kobj;
    int err = sysfs_set_kobject_owner(kobj, uid, gid);
    if (!err) err = sysfs_file_set_owner(kobj, "uevent", uid, gid);
    if (!err) err = sysfs_groups_set_owner(kobj, class_dev_groups(dev), uid, gid);
    if (!err && dev->type) err = sysfs_groups_set_owner(kobj, dev->type->groups, uid, gid);
    if (!err) err = sysfs_groups_set_owner(kobj, dev->groups, uid, gid);
    // Same condition as in device_add_online_file, so the file is touched only where it was made.
    if (!err && offline_capable(dev) && !test_bit(DEV_OFFLINE_DISABLED, &dev->flags))
        err = sysfs_file_set_owner(kobj, "online", uid, gid);
    if (!err && dev->dev_class && dev->dev_class->dir)
        err = sysfs_link_set_owner(&dev->dev_class->dir->kobj, kobj, dev_name(dev), uid, gid);
    put_device(dev);
    return err;
}
