// Binding devices to drivers: matching, probing (now or asynchronously),
// unbinding, and the deferred-probe lists that retry devices whose
// suppliers were missing, with their start-up call and timeout.
#include "base.h"

#include <orvex/async.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>
#include <orvex/timekeeping.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Seconds a missing dependency may keep a device deferred after start-up;
// 0 once that time is over.
int deferred_probe_timeout = 10;

namespace {

// Taken for changes to both lists and to the devices' reason texts. A deferred device sits on
// retry_waiting_list until a trigger moves it to retry_queued_list, where deferred_retry_work
// picks it up. A device has one node for both, so it is on at most one of them.
DEFINE_MUTEX(deferred_lists_lock);
LIST_HEAD(retry_waiting_list);
LIST_HEAD(retry_queued_list);
atomic_t retry_trigger_seq = ATOMIC_INIT(0);
atomic_t probes_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probes_idle_wait);
// retry_enabled holds retries back until the late initcall, startup_calls_done lets the dependency
// timeout take effect, and probing_blocked turns new probes away.
bool retry_enabled, startup_calls_done, probing_blocked;

char async_driver_list[256];
// Set when the list contains "*"; the names listed beside it are then the exceptions.
bool async_all_default;

void deferred_retry_work(work_item*);
work_item retry_work = {WORK_DATA_INIT, LIST_HEAD_INIT(retry_work.entry), deferred_retry_work};
delayed_work_item retry_timeout_work;
// timeout_armed stays set once the delayed work has been prepared, while timeout_pending is
// cleared when the handler runs.
bool timeout_armed, timeout_pending;

// The context of one attach walk over a bus's drivers.
struct attach_walk {
    device* dev;
    bool check_async;
    bool want_async;
    bool have_async;
};

// Retries every queued device, oldest first; a device deferred again goes
// back to the waiting list through its probe.
void deferred_retry_work(work_item*) {
    mutex_lock(&deferred_lists_lock);
    while (!list_empty(&retry_queued_list)) {
        device_core_part* p = list_first_entry(&retry_queued_list, device_core_part, deferred_probe);
        // The reference keeps the device alive while the lock is dropped for the probe. The lock
        // has to be dropped because a probe that defers again takes it in deferred_list_add.
        device* dev = get_device(p->device);
        // The node is reinitialised, not just unlinked, because deferred_list_add takes an empty
        // node to mean "not listed".
        list_del_init(&p->deferred_probe);
        kfree(p->deferred_probe_reason);
        p->deferred_probe_reason = nullptr;
        mutex_unlock(&deferred_lists_lock);
        devices_move_to_tail(dev);
        bus_offer_device(dev);
        put_device(dev);
        mutex_lock(&deferred_lists_lock);
    }
    mutex_unlock(&deferred_lists_lock);
}

bool has_sync_state(const device* dev) {
    return (dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state);
}

ssize_t state_synced_show(device* dev, device_attribute*, char* buf) {
    mutex_guard g(&dev->lock);
    return sysfs_emit(buf, "%u\n", test_bit(DEV_STATE_SYNCED, &dev->flags) ? 1u : 0u);
}

// Lets user space force the sync_state call. Only the value 1 is accepted, and only once: when the
// flag is already set the write fails with -EINVAL, so the callback is not repeated from here.
ssize_t state_synced_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned int val;
    if (kstrtouint(buf, 10, &val) || val != 1) return -EINVAL;
    mutex_guard g(&dev->lock);
    if (test_bit(DEV_STATE_SYNCED, &dev->flags)) return -EINVAL;
    __set_bit(DEV_STATE_SYNCED, &dev->flags);
    // The bus's callback takes precedence over the driver's; one of them runs, not both.
    if (dev->bus && dev->bus->sync_state)
        dev->bus->sync_state(dev);
    else if (dev->driver && dev->driver->sync_state)
        dev->driver->sync_state(dev);
    return (ssize_t)count;
}

const device_attribute dev_attr_state_synced = {{"state_synced", 0644}, state_synced_show, state_synced_store};

// Completes a successful bind: the device joins the driver's list, leaves the deferred lists and
// sets off a retry, since it may be the supplier others are waiting for. dev->driver must be set
// by now.
void driver_bound(device* dev) {
    if (!list_empty(&dev->p->knode_driver)) {
        pr_warn("%s: device already bound\n", "driver_bound");
        return;
    }
    list_add_tail(&dev->p->knode_driver, &dev->driver->p->devices);
    links_on_bound(dev);
    driver_deferred_probe_del(dev);
    deferred_retry_trigger();
    bus_event_send(dev, BUS_EVENT_BOUND);
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// The driver's unbind hook and the release of managed resources both run while dev->driver is
// still set; the pointers are cleared last.
void unbind_cleanup(device* dev) {
    if (dev->driver && dev->driver->unbind) dev->driver->unbind(dev);
    devres_drain_device(dev);
    dev->driver = nullptr;
    dev->driver_data = nullptr;
}

// The bind record: the device's link in the driver's directory and the
// "driver" link in the device's.
int driver_sysfs_add(device* dev) {
    bus_event_send(dev, BUS_EVENT_BINDING);
    int err = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, dev_name(dev));
    if (err) return err;
    err = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (err) sysfs_remove_link(&dev->driver->p->kobj, dev_name(dev));
    return err;
}

// Uses dev->driver to find the driver's directory, so it has to run before unbind_cleanup clears
// the pointer.
void driver_sysfs_unlink(device* dev) {
    dev_driver* drv = dev->driver;
    if (!drv || !drv->p) return;
    sysfs_remove_link(&drv->p->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "driver");
}

// The remove step of a bound device.
void device_remove_bound(device* dev) {
    device_remove_file(dev, &dev_attr_state_synced);
    if (dev->driver) sysfs_remove_group_array(&dev->kobj, dev->driver->dev_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (dev->driver && dev->driver->remove)
        dev->driver->remove(dev);
}

// Devices not ready, gone or already bound never reach a driver.
int probe_gate(device* dev) {
    if (device_is_dead(dev) || !dev->kobj.state_in_sysfs) return -ENODEV;
    if (dev->driver) return -EBUSY;
    if (!test_bit(DEV_READY_TO_PROBE, &dev->flags)) {
        deferred_reason_set(dev, "Device not ready to probe\n");
        return -EPROBE_DEFER;
    }
    __set_bit(DEV_CAN_MATCH, &dev->flags);
    return 0;
}

// Returns 0 when bound, a negative number when the attempt was stopped before the driver's probe,
// and a positive error once the links in sysfs have been attempted. Callers depend on the sign: a
// negative one ends a walk over drivers, a positive one does not.
int really_probe(device* dev, dev_driver* drv) {
    if (probing_blocked) return -EPROBE_DEFER;
    // Two answers matter: -EPROBE_DEFER stops here, before anything has been changed, while
    // -EAGAIN lets the probe run but turns its failure into a deferral further down.
    int suppliers = links_gate_suppliers(dev);
    if (suppliers == -EPROBE_DEFER) return suppliers;
    int ret;
    // Managed resources left from before would be released together with this driver's, so the
    // probe is refused.
    if (!list_empty(&dev->devres_head)) {
        pr_crit("%s: Resources present before probing\n", dev_name(dev));
        links_on_probe_failed(dev);
        return -EBUSY;
    }
    // Set ahead of the probe because the links, the callbacks and the cleanup all go through
    // dev->driver. Each failure from here on resets it in unbind_cleanup.
    dev->driver = drv;
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret) {
            links_on_probe_failed(dev);
            unbind_cleanup(dev);
            return ret;
        }
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add failed\n", "really_probe");
        bus_event_send(dev, BUS_EVENT_BIND_FAILED);
        if (dev->bus->dma_cleanup) dev->bus->dma_cleanup(dev);
        links_on_probe_failed(dev);
        unbind_cleanup(dev);
        return -ret;
    }
    // Without a probe callback on either side, ret is still 0 from the links and the bind
    // succeeds.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (!ret) {
        int err = sysfs_create_group_array(&dev->kobj, drv->dev_groups);
        if (err) {
            pr_err("%s: device_add_groups() failed\n", dev_name(dev));
            device_remove_bound(dev);
            ret = err;
        }
    }
    if (!ret && has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            pr_err("%s: state_synced sysfs add failed\n", dev_name(dev));
            device_remove_bound(dev);
        }
    }
    if (!ret) {
        driver_bound(dev);
        return 0;
    }
    // A deferral and the two "no such device" codes are ordinary answers from a probe, so they are
    // not logged as errors.
    if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
        pr_err("%s %s: probe with driver %s failed with error %d\n", drv->name, dev_name(dev), drv->name, ret);
    // With a best-effort supplier missing, the failure may be its absence:
    // try again once more has been bound.
    if (suppliers == -EAGAIN) ret = -EPROBE_DEFER;
    driver_sysfs_unlink(dev);
    bus_event_send(dev, BUS_EVENT_BIND_FAILED);
    if (dev->bus->dma_cleanup) dev->bus->dma_cleanup(dev);
    links_on_probe_failed(dev);
    unbind_cleanup(dev);
    // Probe errors reach the caller as positive numbers: the walk over the
    // bus's drivers goes on with the next one.
    return -ret;
}

int probe_with_accounting(device* dev, dev_driver* drv) {
    int ret = probe_gate(dev);
    if (ret) return ret;
    ktime_t start = initcall_debug ? ktime_get() : 0;
    // Read before the probe starts. If a supplier binds meanwhile, its trigger moves the waiting
    // list before this device is on it: with 4 read here and 5 found afterwards, that trigger
    // missed the device and another one is needed.
    int seq = atomic_read(&retry_trigger_seq);
    atomic_inc(&probes_in_flight);
    ret = really_probe(dev, drv);
    // Both signs occur: negative when the suppliers or a block stopped the attempt, positive when
    // the driver's own probe asked for it.
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        deferred_list_add(dev);
        if (seq != atomic_read(&retry_trigger_seq) && !probing_blocked) deferred_retry_trigger();
    }
    // Counted down only after the device is on the waiting list, so whoever waits for the count to
    // reach 0 finds the deferral already recorded.
    atomic_dec(&probes_in_flight);
    wake_up_all(&probes_idle_wait);
    if (initcall_debug)
        printk(KERN_DEBUG "probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
               (long long)(ktime_get() - start) / 1000);
    return ret;
}

// Whether a driver's name is in a comma-separated list.
bool name_listed(const char* list, const char* name) {
    size_t len = strlen(name);
    for (const char* p = list; *p;) {
        const char* end = strchrnul(p, ',');
        if ((size_t)(end - p) == len && !strncmp(p, name, len)) return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

bool driver_async_ok(const dev_driver* drv) {
    if (drv->probe_type == PROBE_PREFER_ASYNC) return true;
    if (drv->probe_type == PROBE_FORCE_SYNC) return false;
    // The comparison flips the list's meaning when "*" is in it. With "foo", only foo is
    // asynchronous; with "*,foo", foo gives true != true and stays synchronous while the others do
    // not.
    return name_listed(async_driver_list, drv->name) != async_all_default;
}

// One step of a device's walk over the drivers: 0 goes on to the next driver, anything else ends
// the walk.
int seek_driver_step(dev_driver* drv, void* data) {
    attach_walk* w = (attach_walk*)data;
    device* dev = w->dev;
    int m = bus_match_pair(dev, drv);
    if (m == 0) return 0;
    // The bus cannot tell yet whether the two match, so the device is put aside and no further
    // driver is tried now.
    if (m == -EPROBE_DEFER) {
        __set_bit(DEV_CAN_MATCH, &dev->flags);
        deferred_list_add(dev);
        return -EPROBE_DEFER;
    }
    if (m < 0) return m;
    bool async = driver_async_ok(drv);
    // Noted before the driver is skipped, so that device_seek_driver knows an asynchronous pass is
    // worth starting.
    if (async) w->have_async = true;
    if (w->check_async && async != w->want_async) return 0;
    int ret = probe_with_accounting(dev, drv);
    if (ret < 0) return ret;
    // A bound device ends the walk (1); a failed probe lets the next driver try.
    return ret == 0 ? 1 : 0;
}

// The parent is locked before the child, and unlock_pair goes the other way. A null parent means
// its lock is not needed.
void lock_pair(device* dev, device* parent) {
    if (parent) mutex_lock(&parent->lock);
    mutex_lock(&dev->lock);
}

void unlock_pair(device* dev, device* parent) {
    mutex_unlock(&dev->lock);
    if (parent) mutex_unlock(&parent->lock);
}

device* parent_to_lock(const device* dev) { return dev->bus && dev->bus->need_parent_lock ? dev->parent : nullptr; }

void attach_async_from_device(void* data, async_cookie_t) {
    device* dev = (device*)data;
    device* parent = parent_to_lock(dev);
    lock_pair(dev, parent);
    // The device may have been removed or bound between scheduling and this point, so both are
    // looked at again under the lock.
    if (!device_is_dead(dev) && !dev->driver) {
        attach_walk w = {dev, true, true, false};
        bus_walk_drivers(dev->bus, nullptr, &w, seek_driver_step);
    }
    unlock_pair(dev, parent);
    // Gives back the reference taken when the call was scheduled.
    put_device(dev);
}

void attach_async_from_driver(void* data, async_cookie_t) {
    device* dev = (device*)data;
    device* parent = parent_to_lock(dev);
    lock_pair(dev, parent);
    // Picked up and cleared under the device's lock, so that seek_device_step can book the device
    // for another driver afterwards.
    dev_driver* drv = dev->p->async_driver;
    dev->p->async_driver = nullptr;
    if (drv && !dev->driver) probe_with_accounting(dev, drv);
    unlock_pair(dev, parent);
    put_device(dev);
}

// One step of a driver's walk over the devices. It returns 0 in every case, because a device that
// does not match or fails to probe must not keep the driver from the rest.
int seek_device_step(device* dev, void* data) {
    dev_driver* drv = (dev_driver*)data;
    int m = bus_match_pair(dev, drv);
    if (m == 0) return 0;
    if (m == -EPROBE_DEFER) {
        __set_bit(DEV_CAN_MATCH, &dev->flags);
        deferred_list_add(dev);
        return 0;
    }
    if (m < 0) return 0;
    if (driver_async_ok(drv)) {
        bool schedule = false;
        {
            mutex_guard g(&dev->lock);
            // A device has room for one pending asynchronous driver. While that is taken, or the
            // device is bound, nothing more is scheduled for it.
            if (!dev->driver && !dev->p->async_driver) {
                dev->p->async_driver = drv;
                get_device(dev);
                schedule = true;
            }
        }
        // Called with the device's lock released, as attach_async_from_driver takes that lock
        // itself. The reference from above travels with the call.
        if (schedule) async_run_func(attach_async_from_driver, dev, -1);
        return 0;
    }
    device* parent = parent_to_lock(dev);
    lock_pair(dev, parent);
    probe_with_accounting(dev, drv);
    unlock_pair(dev, parent);
    return 0;
}

// The device looks for a driver; with asynchrony allowed, drivers that
// probe asynchronously are tried later from the asynchronous threads.
int device_seek_driver(device* dev, bool allow_async) {
    attach_walk w = {dev, allow_async, false, false};
    int ret;
    {
        mutex_guard g(&dev->lock);
        if (device_is_dead(dev)) return 0;
        if (dev->driver) {
            // A driver set in advance is bound without probing. If the device is already on the
            // driver's list there is nothing to do, and if the bind fails the pointer is cleared
            // again.
            if (!list_empty(&dev->p->knode_driver)) return 1;
            if (!device_bind_driver(dev)) return 1;
            dev->driver = nullptr;
            return 0;
        }
        ret = bus_walk_drivers(dev->bus, nullptr, &w, seek_driver_step);
    }
    // The synchronous drivers had their turn first; the second pass tries just the ones they left
    // out. It is scheduled outside the lock, which it takes for itself.
    if (!ret && allow_async && w.have_async) {
        get_device(dev);
        async_run_func(attach_async_from_device, dev, -1);
    }
    return ret;
}

// Unbinds the device from its driver (when it is the expected one).
void unbind_device_core(device* dev, dev_driver* expected, device* parent) {
    lock_pair(dev, parent);
    dev_driver* drv = dev->driver;
    if (!drv || (expected && drv != expected)) {
        unlock_pair(dev, parent);
        return;
    }
    // Consumers bound through links go first.
    while (links_consumers_busy(dev)) {
        // The locks are released while consumers are unbound, so the driver may change in between.
        // It is compared again afterwards, and if it differs, someone else has done the unbinding.
        unlock_pair(dev, parent);
        links_unbind_consumers_first(dev);
        lock_pair(dev, parent);
        if (dev->driver != drv) {
            unlock_pair(dev, parent);
            return;
        }
    }
    driver_sysfs_unlink(dev);
    bus_event_send(dev, BUS_EVENT_UNBINDING);
    device_remove_bound(dev);
    if (dev->bus && dev->bus->dma_cleanup) dev->bus->dma_cleanup(dev);
    unbind_cleanup(dev);
    links_on_unbound(dev);
    // Leaves an empty node, which driver_bound checks before it lets the device be bound again.
    list_del_init(&dev->p->knode_driver);
    bus_event_send(dev, BUS_EVENT_UNBOUND);
    kobject_uevent(&dev->kobj, KOBJ_UNBIND);
    unlock_pair(dev, parent);
}

void deferred_timeout_handler(work_item*) {
    fw_links_all_drivers_in();
    timeout_pending = false;
    // Has to be 0 before the retry below, as driver_deferred_probe_check_state then answers
    // -ETIMEDOUT and drivers can go on without an optional supplier.
    deferred_probe_timeout = 0;
    deferred_retry_trigger();
    // Waits for that last round, so the list below names only devices that are still stuck.
    flush_work(&retry_work);
    {
        mutex_guard g(&deferred_lists_lock);
        device_core_part* p;
        list_for_each_entry(p, &retry_waiting_list, deferred_probe) {
            if (p->deferred_probe_reason)
                dev_info(p->device, "deferred probe pending: %s", p->deferred_probe_reason);
            else
                dev_info(p->device, "deferred probe pending: %s", "(reason unknown)\n");
        }
    }
    fw_links_sync_timeout();
}

// Retries run twice: once for what was deferred during start-up, and again after
// startup_calls_done is set, when a timeout of 0 already makes missing dependencies final. A timer
// is started only for a positive timeout, so a negative one never runs out.
int deferred_retry_start() {
    retry_enabled = true;
    deferred_retry_trigger();
    flush_work(&retry_work);
    startup_calls_done = true;
    deferred_retry_trigger();
    flush_work(&retry_work);
    if (deferred_probe_timeout > 0) {
        INIT_DELAYED_WORK(&retry_timeout_work, deferred_timeout_handler);
        timeout_armed = timeout_pending = true;
        schedule_delayed_work(&retry_timeout_work, (unsigned long)deferred_probe_timeout * HZ);
    }
    return 0;
}

// A value that is not a number leaves the default in place; 1 tells the option parser that the
// option was handled either way.
int deferred_probe_timeout_setup(char* val) {
    int timeout;
    if (!kstrtoint(val, 10, &timeout)) deferred_probe_timeout = timeout;
    return 1;
}

int driver_async_probe_setup(char* val) {
    // The buffer holds 255 characters and the terminator; a longer list is cut there, after the
    // warning.
    if (strlen(val) >= sizeof(async_driver_list))
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    strscpy(async_driver_list, val, sizeof(async_driver_list));
    async_all_default = name_listed(async_driver_list, "*");
    return 1;
}

}  // namespace

late_initcall(deferred_retry_start);
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);
__setup("driver_async_probe=", driver_async_probe_setup);

void deferred_list_add(device* dev) {
    // A device that no driver has matched so far gains nothing from a retry, so it is not listed.
    if (!test_bit(DEV_CAN_MATCH, &dev->flags)) return;
    mutex_guard g(&deferred_lists_lock);
    // The node is non-empty on either list, so a device already waiting or queued keeps its place.
    if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &retry_waiting_list);
}

// A bus without a match callback accepts any pairing. Negative results are errors, with
// -EPROBE_DEFER meaning "ask again later".
int bus_match_pair(device* dev, const dev_driver* drv) { return dev->bus->match ? dev->bus->match(dev, drv) : 1; }

// Binds to the driver already stored in dev->driver without calling any probe. On failure the
// pointer stays set, and clearing it is left to the caller.
int device_bind_driver(device* dev) {
    int ret = driver_sysfs_add(dev);
    if (ret) {
        bus_event_send(dev, BUS_EVENT_BIND_FAILED);
        return ret;
    }
    links_on_forced_bind(dev);
    driver_bound(dev);
    return 0;
}

int device_attach(device* dev) { return device_seek_driver(dev, false); }

// Does nothing when the bus is unknown or its autoprobe switch is off; the device can then still
// be bound explicitly.
void device_first_probe(device* dev) {
    subsys_core_part* sp = bus_core_lookup(dev->bus);
    if (sp && sp->drivers_autoprobe) device_seek_driver(dev, true);
}

int bind_pair_locked(dev_driver* drv, device* dev) {
    device* parent = parent_to_lock(dev);
    lock_pair(dev, parent);
    int ret = probe_with_accounting(dev, drv);
    unlock_pair(dev, parent);
    // The probe walk reports probe errors as positive numbers.
    if (ret == -EPROBE_DEFER) return -EAGAIN;
    return ret > 0 ? -ret : ret;
}

int driver_attach(dev_driver* drv) { return bus_walk_devices(drv->bus, nullptr, drv, seek_device_step); }

// Takes no parent lock; the variant below takes it when the bus asks for it.
void device_release_driver(device* dev) { unbind_device_core(dev, nullptr, nullptr); }

void device_release_driver_with_parent(device* dev) { unbind_device_core(dev, nullptr, parent_to_lock(dev)); }

int device_rebind_driver(device* dev) {
    if (dev->driver) device_release_driver_with_parent(dev);
    device* parent = parent_to_lock(dev);
    if (parent) mutex_lock(&parent->lock);
    int ret = bus_reprobe_one(dev);
    if (parent) mutex_unlock(&parent->lock);
    return ret < 0 ? ret : 0;
}

void driver_unbind_all(dev_driver* drv) {
    // Lets asynchronous probes finish first, as one of them could otherwise add a device after the
    // list was found empty.
    if (driver_async_ok(drv)) async_wait_all();
    for (;;) {
        device* dev;
        {
            preempt_guard g;
            if (list_empty(&drv->p->devices)) return;
            // Takes the last bound device first. The reference keeps it alive after the guard
            // ends, which must happen before the unbinding, since that sleeps on mutexes.
            dev = get_device(list_last_entry(&drv->p->devices, device_core_part, knode_driver)->device);
        }
        unbind_device_core(dev, drv, parent_to_lock(dev));
        put_device(dev);
    }
}

void deferred_retry_trigger() {
    if (!retry_enabled) return;
    {
        mutex_guard g(&deferred_lists_lock);
        // The count and the move belong under one lock: a device listed after the move can then be
        // recognised by the changed count in probe_with_accounting.
        atomic_inc(&retry_trigger_seq);
        list_splice_tail_init(&retry_waiting_list, &retry_queued_list);
    }
    schedule_work(&retry_work);
}

// Works for a device on either list or on none, since removing a reinitialised node changes
// nothing.
void driver_deferred_probe_del(device* dev) {
    if (!dev->p) return;
    mutex_guard g(&deferred_lists_lock);
    list_del_init(&dev->p->deferred_probe);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = nullptr;
}

void deferred_list_del(device* dev) { driver_deferred_probe_del(dev); }

void deferred_reason_set(device* dev, const char* msg) {
    if (!dev || !dev->p) return;
    // Formatted before the lock is taken, so the allocation does not hold up the lists. If it
    // fails, the reason is simply null, which the timeout report prints as unknown.
    char* reason = kasprintf(GFP_KERNEL, "%s: %s", dev_driver_string(dev), msg);
    mutex_guard g(&deferred_lists_lock);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = reason;
}

const char* deferred_reason(const device* dev) { return dev->p ? dev->p->deferred_probe_reason : nullptr; }

void deferred_timeout_rearm() {
    if (!timeout_armed || deferred_probe_timeout <= 0) return;
    // Starts the full period over, but only while the timer is still running; otherwise the call
    // would queue the expired work again.
    if (timeout_pending)
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &retry_timeout_work,
                            (unsigned long)deferred_probe_timeout * HZ);
}

// For drivers whose optional supplier is missing: keep deferring until start-up is over and the
// timeout has reached 0, then give up on it.
int driver_deferred_probe_check_state(device* dev) {
    if (startup_calls_done && deferred_probe_timeout == 0) {
        dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
        return -ETIMEDOUT;
    }
    return -EPROBE_DEFER;
}

void probing_block_all() {
    // Set before the wait, so that probes starting from now on are turned away and the wait covers
    // only those already past the check.
    probing_blocked = true;
    probe_wait_idle();
}

// The retry work goes first because it starts probes itself; then the running ones are waited for,
// and last the asynchronous calls.
void probe_wait_idle() {
    flush_work(&retry_work);
    wait_event(probes_idle_wait, atomic_read(&probes_in_flight) == 0);
    async_wait_all();
}

bool driver_probe_idle() { return atomic_read(&probes_in_flight) == 0; }
