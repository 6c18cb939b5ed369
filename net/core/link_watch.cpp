// Link watch: carrier reports collected per device, the operational state
// computed from them in process context under the configuration lock, at
// most once a second unless a report is urgent.
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

#include "../sched/sch_internal.h"
#include "dev_internal.h"

namespace {

// Collects devices whose carrier or link state may have changed and works out their operational
// state later, from a work item. linkwatch_fire_event puts a device on the shared list with a
// reference and schedules the work; linkwatch_run_queue takes devices off again and hands them to
// linkwatch_do_dev, which recomputes the state, starts or stops the queues and drops that
// reference. The sync functions pull one device off the list and handle it at once. The list is
// guarded by lweventlist_lock, which is released while a device is being handled.
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);
unsigned long linkwatch_nextevent;
unsigned long linkwatch_flags;  // bit 0: an urgent run is pending

void linkwatch_run_work(work_item*);
delayed_work_item linkwatch_work;
bool linkwatch_ready;

void linkwatch_setup() {
    if (linkwatch_ready) return;
    INIT_DELAYED_WORK(&linkwatch_work, linkwatch_run_work);
    linkwatch_ready = true;
}

void rfc2863_policy(net_device* dev) {
    u8 op;
    if (netif_testing(dev)) {
        op = IF_OPER_TESTING;
    } else if (!netif_carrier_ok(dev)) {
        op = IF_OPER_DOWN;
        int iflink = dev_link_ifindex(dev);
        if (dev->reg_state <= NETREG_REGISTERED && iflink != dev->ifindex) {
            net_device* peer = __dev_get_by_index(dev_net(dev), iflink);
            if (peer && !netif_carrier_ok(peer)) op = IF_OPER_LOWERLAYERDOWN;
        }
    } else if (netif_dormant(dev)) {
        op = IF_OPER_DORMANT;
    } else {
        op = IF_OPER_UP;
    }
    // The comparison comes before the link mode is applied. A device with link_mode 1 that is
    // already IF_OPER_UP therefore stays up, while one coming from IF_OPER_DOWN is stored as
    // IF_OPER_DORMANT.
    if (op == dev->operstate) return;
    if (op == IF_OPER_UP && dev->link_mode == 1) op = IF_OPER_DORMANT;
    else if (op == IF_OPER_UP && dev->link_mode == 2) op = IF_OPER_TESTING;
    WRITE_ONCE(dev->operstate, op);
}

bool linkwatch_urgent(net_device* dev) {
    if (!netif_running(dev)) return false;
    if (dev_link_ifindex(dev) != dev->ifindex) return true;
    if ((dev->flags & (IFF_SLAVE | IFF_MASTER)) && (dev->private_flags & 0x4)) return true;
    if (dev->private_flags & (0x2000 | 0x400000)) return true;
    if (!netif_carrier_ok(dev)) return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        // With carrier present, a queue whose qdisc differs from its qdisc_sleeping still has a
        // switch outstanding, so traffic waits on this run.
        if (q->qdisc != q->qdisc_sleeping) return true;
    }
    return false;
}

void linkwatch_schedule(bool urgent) {
    linkwatch_setup();
    if (test_bit(0, &linkwatch_flags)) return;
    long delay = (long)(linkwatch_nextevent - jiffies);
    if (urgent) {
        if (test_and_set_bit(0, &linkwatch_flags)) return;
        delay = 0;
    }
    // The signed difference turns negative once the next slot has passed, and then the work runs
    // at once. With 300 ticks left the delay is 300.
    if (delay > 1000 || delay < 0) delay = 0;
    // An urgent run has to pull forward work that may already be queued with a delay, which
    // queue_delayed_work would leave as it is.
    if (test_bit(0, &linkwatch_flags)) mod_delayed_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &linkwatch_work, 0);
    else queue_delayed_work(system_unbound_wq, &linkwatch_work, (unsigned long)delay);
}

void linkwatch_do_dev(net_device* dev) {
    // Cleared before the state is read, so that a change arriving during the computation queues
    // the device again instead of being lost.
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->dev_state_bits);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev)) dev_sched_activate(dev);
        else dev_sched_deactivate(dev);
        dev_announce_state_change(dev);
    }
    dev_ref_put(dev);
}

void linkwatch_run_queue(bool urgent_only) {
    int budget = urgent_only ? 200 : 100;
    if (!urgent_only) linkwatch_nextevent = jiffies + 1000;
    else if (time_after(linkwatch_nextevent, jiffies + 1000)) linkwatch_nextevent = jiffies;
    // Cleared before the list is taken: an urgent report that comes in from here on can set the
    // bit again and schedule another run.
    clear_bit(0, &linkwatch_flags);
    LIST_HEAD(wrk);
    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && budget > 0) {
        net_device* dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent(dev))) {
            // Skipped devices go back to the shared list, not to wrk, so the loop ends. They keep
            // their reference and pending bit and use up no budget.
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        bool lock = needs_ops_lock(dev);
        if (lock) netdev_lock(dev);
        linkwatch_do_dev(dev);
        if (lock) netdev_unlock(dev);
        budget--;
        spin_lock_irq(&lweventlist_lock);
    }
    list_splice_init(&wrk, &lweventlist);
    bool more = !list_empty(&lweventlist);
    spin_unlock_irq(&lweventlist_lock);
    if (more) linkwatch_schedule(false);
}

void linkwatch_run_work(work_item*) {
    rtnl_lock();
    linkwatch_run_queue(time_before(jiffies, linkwatch_nextevent));
    rtnl_unlock();
}

// A true result passes the list's reference to the caller, who must let linkwatch_do_dev drop it.
bool linkwatch_take(net_device* dev) {
    spin_lock_irq(&lweventlist_lock);
    bool was = !list_empty(&dev->link_watch_list);
    if (was) list_del_init(&dev->link_watch_list);
    spin_unlock_irq(&lweventlist_lock);
    return was;
}

}  // namespace

extern "C" {

void linkwatch_fire_event(net_device* dev) {
    bool urgent = linkwatch_urgent(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->dev_state_bits)) {
        unsigned long flags;
        spin_lock_irqsave(&lweventlist_lock, flags);
        // A device is listed once and holds one reference for it, however many reports arrive.
        if (list_empty(&dev->link_watch_list)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            dev_ref_get(dev);
        }
        spin_unlock_irqrestore(&lweventlist_lock, flags);
    } else if (!urgent) {
        return;
    }
    linkwatch_schedule(urgent);
}

void linkwatch_init_dev(net_device* dev) {
    if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev)) rfc2863_policy(dev);
}

// Leaves netdev_lock alone, unlike linkwatch_sync_device, which takes it where needs_ops_lock asks
// for it.
void linkwatch_sync_device_locked(net_device* dev) {
    ASSERT_RTNL();
    if (linkwatch_take(dev)) linkwatch_do_dev(dev);
}

void linkwatch_sync_device(net_device* dev) {
    if (!linkwatch_take(dev)) return;
    bool lock = needs_ops_lock(dev);
    if (lock) netdev_lock(dev);
    linkwatch_do_dev(dev);
    if (lock) netdev_unlock(dev);
}

// Handles up to 100 devices without waiting for the next slot; what remains is scheduled. It does
// not take the rtnl lock itself, as linkwatch_run_work does.
void linkwatch_run_all() { linkwatch_run_queue(false); }

}  // extern "C"
