// Binding devices to drivers: matching, probing, unbinding, and the
// deferred-probe lists that retry devices whose suppliers were missing.
#include "base.h"

#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

namespace {

DEFINE_MUTEX(deferred_lists_lock);
LIST_HEAD(retry_waiting_list);
LIST_HEAD(retry_queued_list);
atomic_t retry_trigger_seq = ATOMIC_INIT(0);
atomic_t probes_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probes_idle_wait);
bool probing_blocked;

void retry_work_fn(work_item*);
work_item retry_work = {WORK_DATA_INIT, LIST_HEAD_INIT(retry_work.entry), retry_work_fn};

// Retries every queued device, oldest first; a device deferred again goes
// back to the waiting list through its probe.
void retry_work_fn(work_item*) {
    mutex_lock(&deferred_lists_lock);
    while (!list_empty(&retry_queued_list)) {
        device_core_part* p = list_first_entry(&retry_queued_list, device_core_part, deferred_probe);
        device* dev = get_device(p->device);
        list_del_init(&p->deferred_probe);
        mutex_unlock(&deferred_lists_lock);
        devices_move_to_tail(dev);
        bus_offer_device(dev);
        put_device(dev);
        mutex_lock(&deferred_lists_lock);
    }
    mutex_unlock(&deferred_lists_lock);
}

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

void unbind_cleanup(device* dev) {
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

void driver_sysfs_unlink(device* dev) {
    dev_driver* drv = dev->driver;
    if (!drv || !drv->p) return;
    sysfs_remove_link(&drv->p->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "driver");
}

int really_probe(device* dev, dev_driver* drv) {
    if (probing_blocked) return -EPROBE_DEFER;
    int ret = links_gate_suppliers(dev);
    if (ret == -EPROBE_DEFER) return ret;
    if (!list_empty(&dev->devres_head)) {
        pr_crit("%s: Resources present before probing\n", dev_name(dev));
        links_on_probe_failed(dev);
        return -EBUSY;
    }
    dev->driver = drv;
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add failed\n", "really_probe");
        bus_event_send(dev, BUS_EVENT_BIND_FAILED);
        links_on_probe_failed(dev);
        unbind_cleanup(dev);
        return -ret;
    }
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (!ret) {
        driver_bound(dev);
        return 0;
    }
    if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
        pr_err("%s %s: probe with driver %s failed with error %d\n", drv->name, dev_name(dev), drv->name, ret);
    driver_sysfs_unlink(dev);
    bus_event_send(dev, BUS_EVENT_BIND_FAILED);
    links_on_probe_failed(dev);
    unbind_cleanup(dev);
    // Probe errors reach the caller as positive numbers: the walk over the
    // bus's drivers goes on with the next one.
    return -ret;
}

int probe_with_accounting(device* dev, dev_driver* drv) {
    if (device_is_dead(dev) || !dev->kobj.state_in_sysfs) return -ENODEV;
    if (dev->driver) return -EBUSY;
    if (!test_bit(DEV_READY_TO_PROBE, &dev->flags)) {
        deferred_reason_set(dev, "Device not ready to probe");
        return -EPROBE_DEFER;
    }
    __set_bit(DEV_CAN_MATCH, &dev->flags);
    int seq = atomic_read(&retry_trigger_seq);
    atomic_inc(&probes_in_flight);
    int ret = really_probe(dev, drv);
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        deferred_list_add(dev);
        if (seq != atomic_read(&retry_trigger_seq) && !probing_blocked) deferred_retry_trigger();
    }
    atomic_dec(&probes_in_flight);
    wake_up_all(&probes_idle_wait);
    return ret;
}

int seek_driver_step(dev_driver* drv, void* data) {
    device* dev = (device*)data;
    int m = bus_match_pair(dev, drv);
    if (m == 0) return 0;
    if (m == -EPROBE_DEFER) {
        __set_bit(DEV_CAN_MATCH, &dev->flags);
        deferred_list_add(dev);
        return 0;
    }
    if (m < 0) return m;
    int ret = probe_with_accounting(dev, drv);
    // A bound device ends the walk (1); a failed probe lets the next driver try.
    return ret == 0 ? 1 : 0;
}

int seek_device_step(device* dev, void* data) {
    dev_driver* drv = (dev_driver*)data;
    int m = bus_match_pair(dev, drv);
    if (m == 0) return 0;
    if (m == -EPROBE_DEFER) {
        __set_bit(DEV_CAN_MATCH, &dev->flags);
        deferred_list_add(dev);
        return 0;
    }
    if (m < 0) return m;
    device* parent = dev->bus->need_parent_lock ? dev->parent : nullptr;
    if (parent) mutex_lock(&parent->lock);
    mutex_lock(&dev->lock);
    if (!dev->driver) probe_with_accounting(dev, drv);
    mutex_unlock(&dev->lock);
    if (parent) mutex_unlock(&parent->lock);
    return 0;
}

}  // namespace

void deferred_list_add(device* dev) {
    if (!test_bit(DEV_CAN_MATCH, &dev->flags)) return;
    mutex_guard g(&deferred_lists_lock);
    if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &retry_waiting_list);
}

int bus_match_pair(device* dev, const dev_driver* drv) { return dev->bus->match ? dev->bus->match(dev, drv) : 1; }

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

int device_attach(device* dev) {
    mutex_guard g(&dev->lock);
    if (device_is_dead(dev)) return 0;
    if (dev->driver) {
        if (!list_empty(&dev->p->knode_driver)) return 1;
        if (!device_bind_driver(dev)) return 1;
        dev->driver = nullptr;
        return 0;
    }
    int ret = bus_walk_drivers(dev->bus, nullptr, dev, seek_driver_step);
    return ret;
}

void device_first_probe(device* dev) { device_attach(dev); }

int device_driver_attach(dev_driver* drv, device* dev) {
    device* parent = dev->bus->need_parent_lock ? dev->parent : nullptr;
    if (parent) mutex_lock(&parent->lock);
    mutex_lock(&dev->lock);
    int ret = probe_with_accounting(dev, drv);
    mutex_unlock(&dev->lock);
    if (parent) mutex_unlock(&parent->lock);
    // The probe walk reports probe errors as positive numbers.
    return ret > 0 ? -ret : ret;
}

int driver_attach(dev_driver* drv) { return bus_walk_devices(drv->bus, nullptr, drv, seek_device_step); }

void device_release_driver(device* dev) {
    mutex_guard g(&dev->lock);
    dev_driver* drv = dev->driver;
    if (!drv) return;
    // Consumers bound through links go first.
    while (links_consumers_busy(dev)) {
        mutex_unlock(&dev->lock);
        links_unbind_consumers_first(dev);
        mutex_lock(&dev->lock);
        if (dev->driver != drv) return;
    }
    bus_event_send(dev, BUS_EVENT_UNBINDING);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    driver_sysfs_unlink(dev);
    unbind_cleanup(dev);
    links_on_unbound(dev);
    list_del_init(&dev->p->knode_driver);
    bus_event_send(dev, BUS_EVENT_UNBOUND);
    kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

void driver_unbind_all(dev_driver* drv) {
    while (!list_empty(&drv->p->devices)) {
        device* dev = get_device(list_last_entry(&drv->p->devices, device_core_part, knode_driver)->device);
        device_release_driver(dev);
        put_device(dev);
    }
}

void deferred_retry_trigger() {
    {
        mutex_guard g(&deferred_lists_lock);
        list_splice_tail_init(&retry_waiting_list, &retry_queued_list);
        atomic_inc(&retry_trigger_seq);
    }
    schedule_work(&retry_work);
}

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
    char* reason = kasprintf(GFP_KERNEL, "%s: %s", dev_driver_string(dev), msg);
    mutex_guard g(&deferred_lists_lock);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = reason;
}

const char* deferred_reason(const device* dev) { return dev->p ? dev->p->deferred_probe_reason : nullptr; }

void device_release_driver_with_parent(device* dev) {
    device* parent = dev->bus && dev->bus->need_parent_lock ? dev->parent : nullptr;
    if (parent) mutex_lock(&parent->lock);
    device_release_driver(dev);
    if (parent) mutex_unlock(&parent->lock);
}

// Seconds a missing dependency may keep a device deferred after start-up;
// 0 once that time is over.
int deferred_probe_timeout = 10;

namespace {
void deferred_timeout_handler(work_item*) {
    deferred_probe_timeout = 0;
    deferred_retry_trigger();
}
delayed_work_item retry_timeout_work;
bool timeout_armed;
}  // namespace

void deferred_timeout_rearm() {
    if (!timeout_armed || deferred_probe_timeout <= 0) return;
    mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &retry_timeout_work, (unsigned long)deferred_probe_timeout * HZ);
}

int driver_deferred_probe_check_state(device* dev) {
    if (deferred_probe_timeout == 0 && system_state >= 2) {
        pr_warn("%s: deferred probe timeout, ignoring dependency\n", dev_name(dev));
        return -ETIMEDOUT;
    }
    return -EPROBE_DEFER;
}

void probing_block_all() {
    probing_blocked = true;
    probe_wait_idle();
}

void probe_wait_idle() {
    flush_work(&retry_work);
    wait_event(probes_idle_wait, atomic_read(&probes_in_flight) == 0);
}
