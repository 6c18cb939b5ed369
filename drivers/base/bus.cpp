// Buses: the registry of devices and drivers of one kind, attaching and
// detaching both, the bus events and driver registration.
#include "base.h"

#include <asm/mmu.h>

#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

// Keeps a list of registered buses and, behind each, a private record holding its devices,
// drivers, interfaces and sysfs directories. Calls that start from a bus_type find that record
// through bus_core_lookup, which takes bus_list_lock, while the lists inside a record change under
// its own mutex. A device is first entered by bus_add_device, then offered to drivers and
// interfaces by bus_offer_device, and bus_drop_device undoes both. A driver enters through
// driver_register, which has bus_add_driver create its directory, list it and try it on the
// devices present. The records are reference counted through their kobjects, so the release
// functions free them and teardown ends in a put.
DEFINE_MUTEX(bus_list_lock);
LIST_HEAD(bus_list);
kset* bus_set;

// Runs when the last reference to the bus directory goes, which makes the final kset_unregister in
// bus_unregister the point after which the record may be gone.
void subsys_release(kobject* kobj) { kfree(container_of(to_kset(kobj), subsys_core_part, subsys)); }

ssize_t bus_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    bus_attr_record* ba = container_of(attr, bus_attr_record, attr);
    // The files are created on subsys.kobj, so the kobject leads back to the enclosing record by
    // container_of, without a search of the bus list.
    subsys_core_part* sp = container_of(to_kset(kobj), subsys_core_part, subsys);
    return ba->show ? ba->show(sp->bus, buf) : -EIO;
}
ssize_t bus_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    bus_attr_record* ba = container_of(attr, bus_attr_record, attr);
    subsys_core_part* sp = container_of(to_kset(kobj), subsys_core_part, subsys);
    return ba->store ? ba->store(sp->bus, buf, count) : -EIO;
}
const kobject_sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};
const kobj_type bus_kobj_type = {.release = subsys_release, .sysfs_ops = &bus_sysfs_ops};

// Frees only the private part; the dev_driver itself belongs to whoever registered it.
void driver_release(kobject* kobj) { kfree(container_of(kobj, driver_core_part, kobj)); }
ssize_t drv_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    driver_attr_record* da = container_of(attr, driver_attr_record, attr);
    return da->show ? da->show(container_of(kobj, driver_core_part, kobj)->driver, buf) : -EIO;
}
ssize_t drv_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    driver_attr_record* da = container_of(attr, driver_attr_record, attr);
    return da->store ? da->store(container_of(kobj, driver_core_part, kobj)->driver, buf, count) : -EIO;
}
const kobject_sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};
const kobj_type driver_kobj_type = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

// The device of a name written to a bus or driver control file.
device* bus_device_by_text(const bus_type* bus, const char* buf, size_t count) {
    char name[64];
    size_t n = count;
    // One trailing newline is dropped, as a shell's echo adds it: "ktva\n" with a count of 5 gives
    // a name of 4 characters.
    if (n && buf[n - 1] == '\n') n--;
    // The terminator needs a byte of its own, so 63 characters is the longest name that is looked
    // up; a longer one is treated as not found rather than cut short.
    if (n >= sizeof(name)) return nullptr;
    memcpy(name, buf, n);
    name[n] = 0;
    return bus_find_device(const_cast<bus_type*>(bus), nullptr, name, device_match_name);
}

ssize_t bus_uevent_store(const bus_type* bus, const char* buf, size_t count) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    int err = kobject_uevent_from_text(&sp->subsys.kobj, buf, count);
    return err ? err : (ssize_t)count;
}

ssize_t drivers_probe_store(const bus_type* bus, const char* buf, size_t count) {
    device* dev = bus_device_by_text(bus, buf, count);
    if (!dev) return -ENODEV;
    // A device that already has a driver also yields -EINVAL, because bus_reprobe_one returns 0
    // for it.
    int err = bus_reprobe_one(dev) > 0 ? 0 : -EINVAL;  // nothing bound it
    put_device(dev);
    return err ? err : (ssize_t)count;
}

ssize_t drivers_autoprobe_show(const bus_type* bus, char* buf) {
    subsys_core_part* sp = bus_core_lookup(bus);
    return sysfs_emit(buf, "%d\n", sp && sp->drivers_autoprobe);
}

ssize_t drivers_autoprobe_store(const bus_type* bus, const char* buf, size_t count) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    // Only a leading '0' turns probing off. "1", "yes" and an empty write all turn it on.
    sp->drivers_autoprobe = !(count && buf[0] == '0');
    return (ssize_t)count;
}

const bus_attr_record bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
const bus_attr_record bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
const bus_attr_record bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                                    drivers_autoprobe_store};

ssize_t driver_uevent_store(dev_driver* drv, const char* buf, size_t count) {
    int err = kobject_uevent_from_text(&drv->p->kobj, buf, count);
    return err ? err : (ssize_t)count;
}

ssize_t bind_store(dev_driver* drv, const char* buf, size_t count) {
    device* dev = bus_device_by_text(drv->bus, buf, count);
    if (!dev) return -ENODEV;
    int err = -ENODEV;
    // The match is tested here because the name was chosen by the writer; a device the bus does
    // not pair with this driver gives -ENODEV.
    if (bus_match_pair(dev, drv)) {
        err = bind_pair_locked(drv, dev);
        // -EPROBE_DEFER is a code internal to the kernel, so the writer gets -EAGAIN in its place.
        if (err == -EPROBE_DEFER) err = -EAGAIN;
    }
    put_device(dev);
    return err ? err : (ssize_t)count;
}

ssize_t unbind_store(dev_driver* drv, const char* buf, size_t count) {
    device* dev = bus_device_by_text(drv->bus, buf, count);
    if (!dev) return -ENODEV;
    int err = -ENODEV;
    // Naming a device that is unbound or bound to another driver leaves it alone and returns
    // -ENODEV.
    if (dev->driver == drv) {
        device_release_driver_with_parent(dev);
        err = 0;
    }
    put_device(dev);
    return err ? err : (ssize_t)count;
}

const driver_attr_record driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

ssize_t driver_override_show(device* dev, device_attribute*, char* buf) {
    // The string can be replaced and freed by a write; with preemption off, a writer cannot run in
    // its place halfway through the printing.
    preempt_guard g;
    return sysfs_emit(buf, "%s\n", dev->driver_override);
}

// The text up to the first newline names the one driver the device may
// bind; an empty text lifts the restriction.
ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count) {
    // The limit leaves room for the newline and the terminator that reading adds, so a stored
    // value fits in one page when shown.
    if (!buf || count > PAGE_SIZE - 2) return -EINVAL;
    const char* nl = (const char*)memchr(buf, '\n', count);
    size_t len = nl ? (size_t)(nl - buf) : count;
    // Stays null for an empty text, and storing that null is what lifts the restriction.
    char* fresh = nullptr;
    if (len) {
        fresh = kmemdup_nul(buf, len, GFP_KERNEL);
        if (!fresh) return -ENOMEM;
    }
    const char* old;
    {
        // Only the pointer exchange is guarded. Allocation comes before it because GFP_KERNEL may
        // sleep, and the old string is freed after it, once readers can no longer pick it up.
        preempt_guard g;
        old = dev->driver_override;
        dev->driver_override = fresh;
    }
    kfree(old);
    return (ssize_t)count;
}

const device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                   driver_override_store};
sysfs_attribute* driver_override_attrs[] = {const_cast<sysfs_attribute*>(&dev_attr_driver_override.attr), nullptr};
const sysfs_attr_group driver_override_group = {.attrs = driver_override_attrs};
const driver_attr_record driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
const driver_attr_record driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

}  // namespace

int driver_create_file(dev_driver* drv, const driver_attr_record* attr) {
    // drv->p is set only while the driver is registered, so a file cannot be added before
    // bus_add_driver or after bus_drop_driver.
    if (!drv || !drv->p) return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(dev_driver* drv, const driver_attr_record* attr) {
    if (drv && drv->p) sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int bus_file_create(bus_type* bus, const bus_attr_record* attr) {
    // The lookup goes through the bus list, so this works only while the record is on it;
    // bus_register and bus_unregister order their steps around that.
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    return sysfs_create_file(&sp->subsys.kobj, &attr->attr);
}

void bus_file_remove(bus_type* bus, const bus_attr_record* attr) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (sp) sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
}

// Creates the top "bus" directory on first use. A failed creation leaves bus_set null, so the next
// call tries again.
kset* bus_set_get() {
    mutex_guard g(&bus_list_lock);
    if (!bus_set) bus_set = kset_create_and_add("bus", nullptr, nullptr);
    return bus_set;
}

// Finds the record by the address of the bus_type, not by its name, and returns null for a null or
// unregistered bus. It takes bus_list_lock itself, so it must not be called with that lock held.
subsys_core_part* bus_core_lookup(const bus_type* bus) {
    if (!bus) return nullptr;
    mutex_guard g(&bus_list_lock);
    subsys_core_part* sp;
    list_for_each_entry(sp, &bus_list, entry) if (sp->bus == bus) return sp;
    return nullptr;
}

bool bus_registered(const bus_type* bus) { return bus_core_lookup(bus) != nullptr; }

// Builds the record in stages, and the way to undo a failure changes with the stage: a plain
// kfree, then a reference put, then the two ksets by hand, and finally bus_unregister.
int bus_register(bus_type* bus) {
    kset* parent = bus_set_get();
    if (!parent) return -ENOMEM;
    // The zeroed memory matters: dev_root stays null until a root device is set, and
    // bus_unregister tests it.
    subsys_core_part* sp = (subsys_core_part*)kzalloc(sizeof(*sp), GFP_KERNEL);
    if (!sp) return -ENOMEM;
    sp->bus = bus;
    int err = kobject_set_name(&sp->subsys.kobj, "%s", bus->name);
    if (err) {
        // The kobject has not been registered yet, so its release cannot be relied on and the
        // record is freed directly.
        kfree(sp);
        return err;
    }
    sp->subsys.kobj.kset = parent;
    sp->subsys.kobj.ktype = &bus_kobj_type;
    sp->drivers_autoprobe = true;
    INIT_LIST_HEAD(&sp->devices);
    INIT_LIST_HEAD(&sp->drivers);
    INIT_LIST_HEAD(&sp->interfaces);
    mutex_init(&sp->mutex);
    err = kset_register(&sp->subsys);
    if (err) {
        // From kset_register on, the record belongs to its reference count; the put leads to
        // subsys_release, which frees it.
        kset_put(&sp->subsys);
        return err;
    }
    sp->devices_kset = kset_create_and_add("devices", nullptr, &sp->subsys.kobj);
    // Tried only if "devices" succeeded, so the single test of drivers_kset below covers the
    // failure of either.
    sp->drivers_kset = sp->devices_kset ? kset_create_and_add("drivers", nullptr, &sp->subsys.kobj) : nullptr;
    if (!sp->drivers_kset) {
        if (sp->devices_kset) kset_unregister(sp->devices_kset);
        kset_unregister(&sp->subsys);
        return -ENOMEM;
    }
    {
        mutex_guard g(&bus_list_lock);
        // Listing comes after both ksets exist, since bus_add_device and bus_add_driver use them
        // straight after a lookup, and before the files, since bus_file_create needs the lookup to
        // succeed.
        list_add_tail(&sp->entry, &bus_list);
    }
    err = bus_file_create(bus, &bus_attr_uevent);
    if (!err) err = bus_file_create(bus, &bus_attr_drivers_probe);
    if (!err) err = bus_file_create(bus, &bus_attr_drivers_autoprobe);
    if (!err) err = sysfs_create_group_array(&sp->subsys.kobj, bus->bus_groups);
    if (err) {
        // The full teardown is used whichever step failed, so it also asks for the removal of
        // files that were never created.
        bus_unregister(bus);
        return err;
    }
    return 0;
}

// Undoes bus_register in reverse. An unregistered bus is ignored.
void bus_unregister(bus_type* bus) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return;
    if (sp->dev_root) {
        device_unregister(sp->dev_root);
        sp->dev_root = nullptr;
    }
    sysfs_remove_group_array(&sp->subsys.kobj, bus->bus_groups);
    bus_file_remove(bus, &bus_attr_drivers_autoprobe);
    bus_file_remove(bus, &bus_attr_drivers_probe);
    bus_file_remove(bus, &bus_attr_uevent);
    {
        mutex_guard g(&bus_list_lock);
        // Must follow the file removals above, because bus_file_remove finds the record through
        // this list and would otherwise do nothing.
        list_del(&sp->entry);
    }
    kset_unregister(sp->drivers_kset);
    kset_unregister(sp->devices_kset);
    // Last, because the other two ksets are its children and because this may free the record; sp
    // must not be touched afterwards.
    kset_unregister(&sp->subsys);
}

int bus_register_notifier(bus_type* bus, notifier_entry* nb) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    return blocking_notifier_chain_register(&sp->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type* bus, notifier_entry* nb) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    return blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
}

// A device without a bus, or on a bus that is not registered, sends nothing, so callers need not
// check first.
void bus_event_send(device* dev, unsigned long event) {
    subsys_core_part* sp = bus_core_lookup(dev->bus);
    if (sp) blocking_notifier_call_chain(&sp->bus_notifier, event, dev);
}

// Makes the device visible on its bus but does not look for a driver; that is left to
// bus_offer_device. A device without a bus succeeds with nothing done, and a failure removes what
// was made so far.
int bus_add_device(device* dev) {
    if (!dev->bus) return 0;
    subsys_core_part* sp = bus_core_lookup(dev->bus);
    if (!sp) {
        pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device", dev_name(dev),
               dev->bus->name);
        return -EINVAL;
    }
    int err = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (err) return err;
    err = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (err) {
        sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
        return err;
    }
    err = sysfs_create_group_array(&dev->kobj, dev->bus->dev_groups);
    if (!err && dev->bus->driver_override) {
        err = sysfs_create_group(&dev->kobj, &driver_override_group);
        // The shared clean-up below removes only the two links, as it cannot tell which group
        // failed, so the bus's groups are taken back here.
        if (err) sysfs_remove_group_array(&dev->kobj, dev->bus->dev_groups);
    }
    if (err) {
        sysfs_remove_link(&dev->kobj, "subsystem");
        sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
        return err;
    }
    mutex_guard g(&sp->mutex);
    // Listed last, so a walk over the bus meets only devices whose links and attributes are
    // complete.
    list_add_tail(&dev->p->knode_bus, &sp->devices);
    return 0;
}

void bus_offer_device(device* dev) {
    subsys_core_part* sp = bus_core_lookup(dev->bus);
    if (!sp) return;
    // Probing runs before the mutex is taken: a probe that registers another device on this bus
    // gets to bus_add_device, which takes the same mutex.
    if (sp->drivers_autoprobe) device_first_probe(dev);
    mutex_guard g(&sp->mutex);
    bus_interface* sif;
    // Interfaces hear of the device whether or not a driver bound to it. Their callbacks run under
    // the mutex and so must not call the bus functions that take it.
    list_for_each_entry(sif, &sp->interfaces, node) if (sif->add_dev) sif->add_dev(dev, sif);
}

void bus_drop_device(device* dev) {
    subsys_core_part* sp = bus_core_lookup(dev->bus);
    if (!sp) return;
    {
        mutex_guard g(&sp->mutex);
        bus_interface* sif;
        // The interfaces are told first, while the device still has its links, attributes and
        // driver.
        list_for_each_entry(sif, &sp->interfaces, node) if (sif->remove_dev) sif->remove_dev(dev, sif);
    }
    if (dev->bus->driver_override) sysfs_remove_group(&dev->kobj, &driver_override_group);
    sysfs_remove_group_array(&dev->kobj, dev->bus->dev_groups);
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
    {
        mutex_guard g(&sp->mutex);
        // The node is left pointing at itself rather than at old neighbours; bus_walk_devices
        // relies on that to notice a removal.
        list_del_init(&dev->p->knode_bus);
    }
    // The driver goes after the device has left the list, so a walk begun later, such as
    // bus_reprobe_all, cannot bind it again.
    device_release_driver(dev);
}

// Calls fn for the devices after start, or from the first if start is null. A nonzero result from
// fn ends the walk and is returned; reaching the end gives 0 and an unregistered bus -EINVAL.
int bus_walk_devices(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data)) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    // Each step runs without the list mutex (it may bind); the next entry
    // is taken with a reference held on the current device.
    device* dev = nullptr;
    bool started = !start;
    for (;;) {
        device* next = nullptr;
        {
            mutex_guard g(&sp->mutex);
            list_head* pos = dev ? dev->p->knode_bus.next : sp->devices.next;
            // A removed node is its own next entry, so without this test the walk would pick the
            // same device again and again.
            if (dev && list_empty(&dev->p->knode_bus)) pos = nullptr;  // removed meanwhile
            if (pos && pos != &sp->devices) next = get_device(list_entry(pos, device_core_part, knode_bus)->device);
        }
        // The old device is let go only after the next one is pinned, since its node was needed to
        // find that one.
        put_device(dev);
        dev = next;
        if (!dev) return 0;
        if (!started) {
            // The start device itself is passed over: with devices A, B, C and start B, A is
            // skipped, B sets the flag, and only C reaches fn. If start is not on the list, fn is
            // not called at all.
            started = dev == start;
            continue;
        }
        int err = fn(dev, data);
        if (err) {
            put_device(dev);
            return err;
        }
    }
}

namespace {
// Carries the match function, its argument and the result through the single data pointer that a
// walk passes on.
struct find_ctx {
    const void* data;
    int (*match)(device*, const void*);
    device* found;
};
int find_step(device* dev, void* d) {
    find_ctx* c = (find_ctx*)d;
    if (!c->match(dev, c->data)) return 0;
    // The walk drops its own reference when the step returns nonzero, so the result needs one of
    // its own.
    c->found = get_device(dev);
    return 1;
}
}  // namespace

// Returns the first match after start with a reference the caller must put. An unregistered bus
// looks the same as no match, because the walk's error is not passed on.
device* bus_find_device(bus_type* bus, device* start, const void* data, int (*match)(device*, const void*)) {
    find_ctx c = {data, match, nullptr};
    bus_walk_devices(bus, start, &c, find_step);
    return c.found;
}

// Follows the same rules for start and for the return value as bus_walk_devices, but holds neither
// the mutex nor a reference during a step.
int bus_walk_drivers(bus_type* bus, dev_driver* start, void* data, int (*fn)(dev_driver* drv, void* data)) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return -EINVAL;
    // Drivers leave the list only through unregistration, which callers
    // do not run from inside a walk step.
    driver_core_part *p, *n;
    bool started = !start;
    list_for_each_entry_safe(p, n, &sp->drivers, knode_bus) {
        if (!started) {
            started = p->driver == start;
            continue;
        }
        int err = fn(p->driver, data);
        if (err) return err;
    }
    return 0;
}

// Positive means a driver was bound just now; 0 covers both a device that already had one and a
// device no driver took.
int bus_reprobe_one(device* dev) { return dev->driver ? 0 : device_attach(dev); }

namespace {
int reprobe_step(device* dev, void*) {
    bus_reprobe_one(dev);
    // The outcome is dropped on purpose in the walk: a nonzero return would end it at the first
    // device that bound or failed.
    return 0;
}
}  // namespace

device* bus_root_device_get(bus_type* bus) {
    subsys_core_part* sp = bus_core_lookup(bus);
    return sp ? get_device(sp->dev_root) : nullptr;
}

int bus_interface_add(bus_interface* sif) {
    subsys_core_part* sp = sif ? bus_core_lookup(sif->subsys) : nullptr;
    if (!sp) return -EINVAL;
    mutex_guard g(&sp->mutex);
    // Listing and announcing happen under one hold of the mutex, so the device list cannot change
    // between them. The node is part of the caller's structure, which must stay alive until
    // bus_interface_remove.
    list_add_tail(&sif->node, &sp->interfaces);
    if (sif->add_dev) {
        device_core_part* p;
        list_for_each_entry(p, &sp->devices, knode_bus) sif->add_dev(p->device, sif);
    }
    return 0;
}

void bus_interface_remove(bus_interface* sif) {
    subsys_core_part* sp = sif ? bus_core_lookup(sif->subsys) : nullptr;
    if (!sp) return;
    mutex_guard g(&sp->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        device_core_part* p;
        // Devices still present are reported as removed, which balances the add_dev calls made for
        // them.
        list_for_each_entry(p, &sp->devices, knode_bus) sif->remove_dev(p->device, sif);
    }
}

void bus_reprobe_all(bus_type* bus) { bus_walk_devices(bus, nullptr, nullptr, reprobe_step); }

// Compares whole names exactly. The returned driver carries no reference.
dev_driver* driver_lookup_by_name(const char* name, bus_type* bus) {
    subsys_core_part* sp = bus_core_lookup(bus);
    if (!sp) return nullptr;
    driver_core_part* p;
    list_for_each_entry(p, &sp->drivers, knode_bus) if (!strcmp(p->driver->name, name)) return p->driver;
    return nullptr;
}

int bus_add_driver(dev_driver* drv) {
    subsys_core_part* sp = bus_core_lookup(drv->bus);
    if (!sp) return -EINVAL;
    driver_core_part* p = (driver_core_part*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    INIT_LIST_HEAD(&p->devices);
    p->driver = drv;
    // Set before the kobject is added, since the attribute files and the functions called below
    // reach the private part through the driver.
    drv->p = p;
    // With a null parent, the kset is what places the directory under the bus's "drivers".
    p->kobj.kset = sp->drivers_kset;
    int err = kobject_init_and_add(&p->kobj, &driver_kobj_type, nullptr, "%s", drv->name);
    if (err) {
        // Once kobject_init_and_add has been called, even a failure must be ended by a put, which
        // frees p through driver_release; a kfree would bypass the reference count.
        kobject_put(&p->kobj);
        drv->p = nullptr;
        return err;
    }
    {
        mutex_guard g(&sp->mutex);
        // Listed before driver_attach, so a device arriving in the meantime can already find the
        // driver.
        list_add_tail(&p->knode_bus, &sp->drivers);
    }
    // The result is not checked: a driver with no device to serve is still registered.
    if (sp->drivers_autoprobe) driver_attach(drv);
    err = driver_module_link_add(drv->owner, drv);
    if (err) {
        pr_err("%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
        // Devices may have been bound by driver_attach above, so they are released before the
        // private part goes.
        driver_unbind_all(drv);
        {
            mutex_guard g(&sp->mutex);
            list_del_init(&p->knode_bus);
        }
        kobject_del(&p->kobj);
        drv->p = nullptr;
        kobject_put(&p->kobj);
        return err;
    }
    // From here on a failure is only logged, and the driver stays registered without the files
    // concerned.
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (sysfs_create_group_array(&p->kobj, drv->bus->drv_groups))
        pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
    // The two files appear together or not at all: if "bind" fails, "unbind" is removed again, and
    // the comma expression yields true so that the message is still printed.
    if (!drv->suppress_bind_attrs &&
        (driver_create_file(drv, &driver_attr_unbind) ||
         (driver_create_file(drv, &driver_attr_bind) && (driver_remove_file(drv, &driver_attr_unbind), true))))
        pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;
}

// Hides the driver first and unbinds afterwards: off the list no new device finds it, and without
// the "bind" file nobody can bind one by hand while driver_unbind_all runs.
void bus_drop_driver(dev_driver* drv) {
    subsys_core_part* sp = bus_core_lookup(drv->bus);
    driver_core_part* p = drv->p;
    if (sp) {
        mutex_guard g(&sp->mutex);
        list_del_init(&p->knode_bus);
    }
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
    sysfs_remove_group_array(&p->kobj, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    driver_unbind_all(drv);
    driver_module_link_remove(drv);
    kobject_del(&p->kobj);
    // Cleared only now, because driver_remove_file does nothing once it is null, and before the
    // put, which may free p.
    drv->p = nullptr;
    kobject_put(&p->kobj);
}

int driver_register(dev_driver* drv) {
    if (!bus_core_lookup(drv->bus)) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "");
        return -EINVAL;
    }
    // Having a method on both sides only earns a warning; registration goes on.
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    // Names must be unique within a bus, since each driver gets a directory of that name.
    if (driver_lookup_by_name(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int err = bus_add_driver(drv);
    if (err) return err;
    err = sysfs_create_group_array(&drv->p->kobj, drv->groups);
    if (err) {
        // Devices may be bound by this time, so the whole of bus_add_driver is undone.
        bus_drop_driver(drv);
        return err;
    }
    // Announced after the groups exist, so a listener acting on the event finds the driver's
    // attributes in place.
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    deferred_timeout_rearm();
    return 0;
}

void driver_unregister(dev_driver* drv) {
    // bus_drop_driver clears drv->p, so a second unregistration, or one after a failed
    // registration, warns and stops here.
    if (WARN(!drv || !drv->p, "Unexpected driver unregister!\n")) return;
    sysfs_remove_group_array(&drv->p->kobj, drv->groups);
    bus_drop_driver(drv);
}
