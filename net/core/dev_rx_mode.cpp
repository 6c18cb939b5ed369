// Deferred receive-mode updates: devices whose address lists changed where
// the configuration lock could not be taken wait on a list that a work item
// serves under the lock.
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

#include "dev_internal.h"

namespace {

// Gathers bits per device under a spinlock and applies them later from a work item, which can take
// the sleeping locks. Membership of the list holds one device reference, dropped by whoever
// unlinks the device: the work, a take or a cancel. The list, the pending bits and that reference
// change here only under rx_mode_lock.
DEFINE_SPINLOCK(rx_mode_lock);
LIST_HEAD(rx_mode_list);
void rx_mode_work_fn(work_item*);
work_item rx_mode_work = {WORK_DATA_INIT, LIST_HEAD_INIT(rx_mode_work.entry), rx_mode_work_fn};

void rx_mode_work_fn(work_item*) {
    rtnl_lock();
    for (;;) {
        net_device* dev;
        {
            spinlock_bh_guard g(&rx_mode_lock);
            if (list_empty(&rx_mode_list)) break;
            dev = list_first_entry(&rx_mode_list, net_device, rx_mode_link);
            // The list's reference can go as soon as the spinlock is released, so the work holds
            // its own until the round ends.
            dev_ref_get(dev);
        }
        bool lock = needs_ops_lock(dev);
        if (lock) netdev_lock(dev);
        unsigned long pending = 0;
        {
            spinlock_bh_guard g(&rx_mode_lock);
            // A take or cancel may have unlinked dev since the spinlock was dropped; pending then
            // stays 0 and no update runs.
            if (!list_empty(&dev->rx_mode_link)) {
                list_del_init(&dev->rx_mode_link);
                pending = dev->rx_mode_pending;
                dev->rx_mode_pending = 0;
                dev_ref_put(dev);
            }
        }
        if (dev->reg_state > NETREG_REGISTERED) pending = 0;
        if (netif_device_present(dev) && (pending & 1)) dev_rx_mode_work(dev);
        if (lock) netdev_unlock(dev);
        dev_ref_put(dev);
    }
    rtnl_unlock();
}

}  // namespace

void netdev_rx_mode_defer(net_device* dev, unsigned long bits) {
    if (!bits) return;
    {
        spinlock_bh_guard g(&rx_mode_lock);
        if (dev->reg_state > NETREG_REGISTERED) return;
        // A device already queued only gains bits, with no second entry or reference.
        if (list_empty(&dev->rx_mode_link)) {
            list_add_tail(&dev->rx_mode_link, &rx_mode_list);
            dev_ref_get(dev);
        }
        dev->rx_mode_pending |= bits;
    }
    queue_work(system_wq, &rx_mode_work);
}

bool netdev_rx_mode_defer_take(net_device* dev, unsigned long bits) {
    spinlock_bh_guard g(&rx_mode_lock);
    bool was = dev->rx_mode_pending & bits;
    dev->rx_mode_pending &= ~bits;
    // With 3 pending, taking 1 returns true and leaves the device queued for 2; taking 2 then
    // unlinks it.
    if (!dev->rx_mode_pending && !list_empty(&dev->rx_mode_link)) {
        list_del_init(&dev->rx_mode_link);
        dev_ref_put(dev);
    }
    return was;
}

void netdev_rx_mode_defer_cancel(net_device* dev) {
    spinlock_bh_guard g(&rx_mode_lock);
    dev->rx_mode_pending = 0;
    if (!list_empty(&dev->rx_mode_link)) {
        list_del_init(&dev->rx_mode_link);
        dev_ref_put(dev);
    }
}
