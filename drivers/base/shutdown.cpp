// Quiescing the hardware before a restart, halt or power-off: every device
// in the reverse of the "devices" list (consumers and children before
// their suppliers and parents), then the system-core hooks.
#include "base.h"

#include <orvex/device.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/preempt.h>
#include <orvex/syscore.h>


namespace {

// The last device of the list, taken off it with its parent and itself
// referenced; null when none is left.
device* take_last(kset* set, device** parent) {
    preempt_guard g;
    while (!list_empty(&set->list)) {
        kobject* kobj = list_last_entry(&set->list, kobject, entry);
        list_del_init(&kobj->entry);
        if (kobj->ktype != &device_kobj_type) continue;
        device* dev = container_of(kobj, device, kobj);
        *parent = get_device(dev->parent);
        return get_device(dev);
    }
    return nullptr;
}

DEFINE_MUTEX(syscore_mutex);
LIST_HEAD(syscore_list);

}  // namespace

void device_shutdown_all() {
    probe_wait_idle();
    probing_block_all();
    kset* set = devices_set;
    if (!set) return;
    device *dev, *parent;
    while ((dev = take_last(set, &parent))) {
        if (parent) mutex_lock(&parent->lock);
        mutex_lock(&dev->lock);
        if (dev->dev_class && dev->dev_class->shutdown_pre) {
            if (initcall_debug) dev_info(dev, "shutdown_pre\n");
            dev->dev_class->shutdown_pre(dev);
        }
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug) dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug) dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        mutex_unlock(&dev->lock);
        if (parent) mutex_unlock(&parent->lock);
        put_device(dev);
        put_device(parent);
    }
}

void syscore_entry_add(syscore_entry* entry) {
    mutex_guard g(&syscore_mutex);
    list_add_tail(&entry->node, &syscore_list);
}

void syscore_entry_remove(syscore_entry* entry) {
    mutex_guard g(&syscore_mutex);
    list_del_init(&entry->node);
}

void syscore_run_shutdown() {
    mutex_guard g(&syscore_mutex);
    syscore_entry* e;
    list_for_each_entry_reverse(e, &syscore_list, node) {
        if (!e->ops || !e->ops->shutdown) continue;
        if (initcall_debug) pr_info("PM: Calling %pS\n", (void*)e->ops->shutdown);
        e->ops->shutdown(e->data);
    }
}
