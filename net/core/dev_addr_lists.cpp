// Device address lists: the device's own addresses, the unicast and
// multicast addresses it must receive, reference-counted entries synced to
// the devices below, and the receive-mode update they end in.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "dev_internal.h"

// Tested against private_flags, not flags; a device with this bit set is skipped by
// uc_promisc_decide.
#define IFF_UNICAST_FLT 0x1000

namespace {

void entry_free_rcu(rcu_head* h) { kfree(container_of(h, hw_addr_entry, rcu)); }

// Entries are ordered by their address bytes (unsigned) and then by type;
// type 0 in a lookup matches an entry of any type.
int entry_order(const unsigned char* addr, int len, int type, const hw_addr_entry* e) {
    // The type only breaks ties between equal bytes, so one address with types 1 and 3 makes two
    // entries, type 1 sorting first.
    int c = memcmp(addr, e->addr, (size_t)len);
    return c ? c : type - e->type;
}

hw_addr_entry* hw_addr_lookup(hw_addr_list* l, const unsigned char* addr, int len, int type) {
    rb_tree_node* n = l->tree.rb_node;
    while (n) {
        hw_addr_entry* e = rb_entry(n, hw_addr_entry, node);
        int c = memcmp(addr, e->addr, (size_t)len);
        // With type 0 the match nearest the root is returned, which need not be the lowest type.
        if (!c && (!type || type == e->type)) return e;
        if (!c) c = type - e->type;
        n = c < 0 ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// Takes an entry out of its list: tree, list (readers may still walk past
// it), count; freed after a grace period.
void hw_addr_unlink(hw_addr_list* l, hw_addr_entry* e) {
    rb_erase(&e->node, &l->tree);
    list_del_rcu(&e->list);
    l->count--;
    call_rcu(&e->rcu, entry_free_rcu);
}

// Appends an entry that is in no list (tree and list, count + 1).
int hw_addr_append(hw_addr_list* l, hw_addr_entry* e, int len) {
    int err = hw_addr_insert(l, e, len);
    // The tree goes first because only that step can fail: on -EEXIST the list and count are
    // untouched and the entry is still the caller's.
    if (err) return err;
    list_add_tail_rcu(&e->list, &l->list);
    l->count++;
    return 0;
}

}  // namespace

// Changes only the tree, leaving list and count to the caller, so dev_addr_mod can re-sort an
// entry that stays listed. On -EEXIST nothing has been linked.
int hw_addr_insert(hw_addr_list* l, hw_addr_entry* e, int len) {
    rb_tree_node** link = &l->tree.rb_node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        int c = entry_order(e->addr, len, e->type, rb_entry(parent, hw_addr_entry, node));
        if (!c) return -EEXIST;
        link = c < 0 ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, &l->tree);
    return 0;
}

void hw_addr_list_init(hw_addr_list* l) {
    INIT_LIST_HEAD(&l->list);
    l->count = 0;
    l->tree = RB_ROOT;
}

// Takes one more reference on a matching entry or creates it with refcount 1. A delete must pass
// the same global and sync flags as the add it undoes. For example, a plain add followed by two
// global adds leaves refcount 2, because the second global add changes nothing.
int hw_addr_add_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync,
                   int sync_count, bool exclusive) {
    if (len > MAX_ADDR_LEN) return -EINVAL;
    hw_addr_entry* ha = hw_addr_lookup(l, addr, len, type);
    if (ha) {
        if (exclusive) return -EEXIST;
        if (global) {
            if (ha->global_use) return 0;
            ha->global_use = true;
        }
        if (sync) {
            // sync_count is the source entry's sync_cnt. Nonzero on an already synced entry means
            // the source has pushed before, so no reference is added; a source pushing for the
            // first time passes 0 and gets its own.
            if (ha->synced && sync_count) return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    // Callers such as add_to hold a spin lock, so the allocation must not sleep. Zeroing also
    // starts sync_cnt at 0.
    ha = (hw_addr_entry*)kzalloc(sizeof(*ha), GFP_ATOMIC);
    if (!ha) return -ENOMEM;
    memcpy(ha->addr, addr, (size_t)len);
    ha->type = (unsigned char)type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    hw_addr_append(l, ha, len);
    return 0;
}

// Both checks come before any change, so a failed call leaves the entry as it was. After success
// the caller must not touch the entry unless it knows other references remain.
int hw_addr_del_entry(hw_addr_list* l, hw_addr_entry* ha, bool global, bool sync) {
    if (global && !ha->global_use) return -ENOENT;
    if (sync && !ha->synced) return -ENOENT;
    if (global) ha->global_use = false;
    if (sync) ha->synced--;
    if (--ha->refcount) return 0;
    hw_addr_unlink(l, ha);
    return 0;
}

int hw_addr_del_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync) {
    hw_addr_entry* ha = hw_addr_lookup(l, addr, len, type);
    return ha ? hw_addr_del_entry(l, ha, global, sync) : -ENOENT;
}

// Drops the entries whatever their refcount. Tree nodes need no erasing one by one because the
// root is reset at the end.
void hw_addr_flush(hw_addr_list* l) {
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &l->list, list) {
        list_del_rcu(&ha->list);
        call_rcu(&ha->rcu, entry_free_rcu);
    }
    l->count = 0;
    l->tree = RB_ROOT;
}

namespace {

// A successful push is recorded twice on the source: sync_cnt counts it and refcount keeps the
// entry alive until it is undone. A fresh entry goes from refcount 1, sync_cnt 0 to 2 and 1.
// -EEXIST counts as success but changes neither.
int hw_addr_sync_one(hw_addr_list* to, hw_addr_entry* ha, int len) {
    int err = hw_addr_add_ex(to, ha->addr, len, ha->type, false, true, ha->sync_cnt, false);
    if (err == -EEXIST) return 0;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return err;
}

void hw_addr_unsync_one(hw_addr_list* to, hw_addr_list* from, hw_addr_entry* ha, int len) {
    // If the target holds no synced reference for this address, the source's counts must stay as
    // they are.
    if (hw_addr_del_ex(to, ha->addr, len, ha->type, false, true)) return;
    ha->sync_cnt--;
    // This can unlink the source entry (refcount 1 drops to 0), which is why the callers' loops
    // use the _safe iterator.
    hw_addr_del_entry(from, ha, false, false);
}

int add_to(net_device* dev, hw_addr_list* l, const unsigned char* addr, int type, bool global, bool excl) {
    int err;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        err = hw_addr_add_ex(l, addr, dev->addr_len, type, global, false, 0, excl);
    }
    // Runs after the guard's scope ends, because dev_rx_mode_update takes the same lock.
    if (!err) dev_rx_mode_update(dev);
    return err;
}

int del_from(net_device* dev, hw_addr_list* l, const unsigned char* addr, int type, bool global) {
    int err;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        err = hw_addr_del_ex(l, addr, dev->addr_len, type, global, false);
    }
    if (!err) dev_rx_mode_update(dev);
    return err;
}

// Returns the change to apply with dev_promiscuity_adjust and records it in uc_promisc at once, so
// it is reported once. Going from 0 to 1 unicast addresses gives 1, from 1 to 2 gives 0, and back
// to none gives -1. Called with addr_list_lock held.
int uc_promisc_decide(net_device* dev) {
    if (dev->private_flags & IFF_UNICAST_FLT) return 0;
    if (dev->uc.count && !dev->uc_promisc) {
        dev->uc_promisc = true;
        return 1;
    }
    if (!dev->uc.count && dev->uc_promisc) {
        dev->uc_promisc = false;
        return -1;
    }
    return 0;
}

}  // namespace

// For a source with one target. A user's entry starts at refcount 1, sync_cnt 0 and becomes 2 and
// 1 when pushed; once the user deletes it, 1 and 1 remain, and the next call withdraws it from the
// target and unlinks it here. An error stops the walk, leaving earlier pushes in place.
int __hw_addr_sync(hw_addr_list* to, hw_addr_list* from, int len) {
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (!ha->sync_cnt) {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        } else if (ha->refcount == 1) {
            hw_addr_unsync_one(to, from, ha, len);
        }
    }
    return 0;
}

int hw_addr_sync_multiple(hw_addr_list* to, hw_addr_list* from, int len) {
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        // Equal counts mean only sync references are left. With two targets a used entry stands at
        // refcount 3, sync_cnt 2; after the user's delete it is 2 and 2, and each target's next
        // call takes one away.
        if (ha->sync_cnt == ha->refcount) {
            hw_addr_unsync_one(to, from, ha, len);
        } else {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        }
    }
    return 0;
}

void __hw_addr_unsync(hw_addr_list* to, hw_addr_list* from, int len) {
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt) hw_addr_unsync_one(to, from, ha, len);
    }
}

// The device address list starts with one all-zero address of the largest
// length; the device's address points into it.
int dev_addr_init(net_device* dev) {
    spin_lock_init(&dev->addr_list_lock);
    hw_addr_list_init(&dev->dev_addrs);
    static const unsigned char zero[MAX_ADDR_LEN] = {};
    int err = hw_addr_add_ex(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false, false, 0, false);
    if (err) return err;
    hw_addr_entry* ha = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list);
    ha->global_use = true;
    dev->dev_addr = ha->addr;
    // The shadow must start equal to the zero address, or the first dev_addr_check would warn.
    memset(dev->dev_addr_shadow, 0, MAX_ADDR_LEN);
    return 0;
}

void dev_addr_flush(net_device* dev) {
    dev_addr_check(dev);
    hw_addr_flush(&dev->dev_addrs);
    // Cleared so that a later dev_addr_check returns early instead of reading a freed entry.
    dev->dev_addr = nullptr;
}

// Catches writes to dev_addr that bypassed dev_addr_mod, which updates both copies. All
// MAX_ADDR_LEN bytes are compared, including those beyond addr_len. Returns 1 on a mismatch.
int dev_addr_check(net_device* dev) {
    if (!dev->dev_addr || !memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN)) return 0;
    pr_warn("Current addr:  %*ph\n", MAX_ADDR_LEN, dev->dev_addr);
    pr_warn("Expected addr: %*ph\n", MAX_ADDR_LEN, dev->dev_addr_shadow);
    WARN_ONCE(1, "netdevice: %s%s: Incorrect netdev->dev_addr\n", netdev_display_name(dev),
              netdev_reg_state_suffix(dev));
    return 1;
}

// No receive-mode update follows the flush, unlike dev_uc_del.
void dev_uc_flush(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    hw_addr_flush(&dev->uc);
}
void dev_mc_flush(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    hw_addr_flush(&dev->mc);
}

// ---- the receive mode's retries and snapshots ----

namespace {

void rx_mode_retry_fire(wheel_timer* t) {
    net_device* dev = container_of(t, net_device, rx_mode_retry_timer);
    // A timer callback cannot sleep, so it only queues the work that dev_rx_mode_work does under
    // the operations lock.
    netdev_rx_mode_defer(dev, 1);
}

void cache_free(hw_addr_list* cache) {
    hw_addr_entry *ha, *tmp;
    // Plain kfree is enough because cached entries are in no list that RCU readers walk.
    list_for_each_entry_safe(ha, tmp, &cache->list, list) kfree(ha);
    hw_addr_list_init(cache);
}

// Empties a snapshot into the device's entry cache.
void snapshot_to_cache(hw_addr_list* snap, hw_addr_list* cache) {
    list_splice_tail_init(&snap->list, &cache->list);
    cache->count += snap->count;
    // The snapshot's root still points at nodes the cache now owns, so it must be reset. The cache
    // is used only as a list; stale tree links are wiped when an entry is reused.
    hw_addr_list_init(snap);
}

}  // namespace

void dev_rx_mode_state_init(net_device* dev) {
    hw_addr_list_init(&dev->rx_mode_cache);
    INIT_LIST_HEAD(&dev->rx_mode_link);
    dev->rx_mode_pending = 0;
    timer_setup(&dev->rx_mode_retry_timer, rx_mode_retry_fire, 0);
    dev->rx_mode_retry_count = 0;
}

void dev_rx_mode_cancel_retry(net_device* dev) {
    timer_delete_sync(&dev->rx_mode_retry_timer);
    dev->rx_mode_retry_count = 0;
}

void dev_rx_mode_state_free(net_device* dev) {
    // Done before taking the spin lock, since it may wait for a running callback.
    dev_rx_mode_cancel_retry(dev);
    spinlock_bh_guard g(&dev->addr_list_lock);
    cache_free(&dev->rx_mode_cache);
}

// Copies a list the caller has locked, using cached entries before allocating: three addresses
// with two cached entries need one kmalloc. On failure the partial copy goes to the cache, so
// nothing leaks and the next attempt can use it.
int hw_addr_list_snapshot(hw_addr_list* snap, const hw_addr_list* from, int len, hw_addr_list* cache) {
    hw_addr_entry* ha;
    list_for_each_entry(ha, &from->list, list) {
        hw_addr_entry* e;
        if (cache->count) {
            e = list_first_entry(&cache->list, hw_addr_entry, list);
            list_del(&e->list);
            cache->count--;
        } else if (!(e = (hw_addr_entry*)kmalloc(sizeof(*e), GFP_ATOMIC))) {
            snapshot_to_cache(snap, cache);
            return -ENOMEM;
        }
        memset(e, 0, sizeof(*e));
        memcpy(e->addr, ha->addr, (size_t)len);
        e->type = ha->type;
        e->sync_cnt = ha->sync_cnt;
        e->refcount = ha->refcount;
        list_add_tail(&e->list, &snap->list);
        snap->count++;
        hw_addr_insert(snap, e, len);
    }
    return 0;
}

// Carries the driver's changes to its copy over to the live list, which may have changed while
// unlocked. The difference in sync_cnt between driver copy and reference is added to both live
// counts: reference 0 and driver 1 turn a live refcount of 1 into 2. Addresses only the driver's
// copy has are not examined.
void hw_addr_list_reconcile(hw_addr_list* l, hw_addr_list* driver, hw_addr_list* ref, int len,
                            hw_addr_list* cache) {
    hw_addr_entry *r, *tmp;
    list_for_each_entry_safe(r, tmp, &ref->list, list) {
        hw_addr_entry* d = hw_addr_lookup(driver, r->addr, len, r->type);
        // An entry missing from the driver's copy lost its last reference there, counted as -1. A
        // live entry at refcount 1, sync_cnt 1 is then unlinked; if a user re-added it meanwhile
        // (2 and 1), it stays at 1 and 0, ready to be pushed again.
        int delta = d ? d->sync_cnt - r->sync_cnt : -1;
        if (!delta) continue;
        if (hw_addr_entry* e = hw_addr_lookup(l, r->addr, len, r->type)) {
            e->sync_cnt += delta;
            e->refcount += delta;
            if (e->refcount <= 0) hw_addr_unlink(l, e);
        } else if (delta > 0) {
            // The driver added references the device no longer has: the
            // reference entry itself moves into the device's list.
            rb_erase(&r->node, &ref->tree);
            list_del(&r->list);
            ref->count--;
            // Equal counts mark an entry that only sync references hold, which the sync functions
            // later withdraw.
            r->sync_cnt = r->refcount = delta;
            r->global_use = false;
            r->synced = 0;
            hw_addr_append(l, r, len);
        }
    }
    snapshot_to_cache(driver, cache);
    snapshot_to_cache(ref, cache);
}

void dev_rx_mode_retry_later(net_device* dev) {
    // Counts 0 to 3 arm the timer with delays of 1000, 2000, 4000 and 8000 jiffies. After that the
    // count stays at 4, and no retry is armed until a run succeeds or dev_rx_mode_cancel_retry
    // resets it.
    if (dev->rx_mode_retry_count > 3) {
        pr_err("%s: rx_mode retry limit reached, giving up\n", netdev_display_name(dev));
        return;
    }
    // Read before mod_timer, which makes the timer pending. Moving a timer that is already armed
    // uses up no attempt.
    bool was_pending = timer_pending(&dev->rx_mode_retry_timer);
    mod_timer(&dev->rx_mode_retry_timer, jiffies + (1000ul << dev->rx_mode_retry_count));
    if (!was_pending) {
        if (!dev->rx_mode_retry_count) pr_info("%s: rx_mode install failed, retrying with backoff\n", netdev_display_name(dev));
        dev->rx_mode_retry_count++;
    }
}

void dev_rx_mode_run_pending(net_device* dev) {
    if (netdev_rx_mode_defer_take(dev, 1)) dev_rx_mode_work(dev);
}

extern "C" {

void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len) {
    dev_addr_check(dev);
    hw_addr_entry* ha = container_of(dev->dev_addr, hw_addr_entry, addr[0]);
    // The bytes are the sort key, so the entry must leave the tree before they change. It is
    // already outside if an earlier call ended in a duplicate.
    if (!RB_EMPTY_NODE(&ha->node)) rb_erase(&ha->node, &dev->dev_addrs.tree);
    RB_CLEAR_NODE(&ha->node);
    memcpy(dev->dev_addr + offset, addr, len);
    memcpy(dev->dev_addr_shadow + offset, addr, len);
    // An identical address of the same type is already listed: the device
    // address stays out of the tree (lookups find the other entry).
    if (WARN_ON(hw_addr_insert(&dev->dev_addrs, ha, dev->addr_len))) RB_CLEAR_NODE(&ha->node);
}

int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char type) {
    ASSERT_RTNL();
    // Listeners can refuse the address here, before the list changes.
    int err = netif_pre_changeaddr_notify(dev, addr, nullptr);
    if (err) return err;
    err = hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false, 0, false);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char type) {
    ASSERT_RTNL();
    hw_addr_entry* first = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list);
    // dev->dev_addr points into the first entry, so its last reference is not given up; with
    // refcount 2 the delete goes ahead.
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == type && first->refcount == 1) return -ENOENT;
    int err = hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_uc_add(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false, false); }
// Adding a listed address again fails with -EEXIST, where dev_uc_add would take another reference.
int dev_uc_add_excl(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false, true); }
int dev_uc_del(net_device* dev, const unsigned char* a) { return del_from(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false); }
int dev_mc_add(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false, false); }
int dev_mc_add_excl(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false, true); }
int dev_mc_del(net_device* dev, const unsigned char* a) { return del_from(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false); }

// Locks only the target, yet also changes counts in the source's list and may unlink entries
// there. The caller must therefore hold the source's addr_list_lock with bottom halves disabled.
int dev_uc_sync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = __hw_addr_sync(&to->uc, &from->uc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_mc_sync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = __hw_addr_sync(&to->mc, &from->mc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_uc_sync_multiple(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = hw_addr_sync_multiple(&to->uc, &from->uc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_mc_sync_multiple(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = hw_addr_sync_multiple(&to->mc, &from->mc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

void dev_uc_unsync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return;
    {
        // Unlike the sync functions, this takes the source's lock itself, before the target's, so
        // the caller must not hold either. The first guard disables bottom halves, so the second
        // can be plain.
        spinlock_bh_guard g(&from->addr_list_lock);
        spinlock_guard g2(&to->addr_list_lock);
        __hw_addr_unsync(&to->uc, &from->uc, to->addr_len);
    }
    dev_rx_mode_update(to);
}

void dev_mc_unsync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return;
    {
        spinlock_bh_guard g(&from->addr_list_lock);
        spinlock_guard g2(&to->addr_list_lock);
        __hw_addr_unsync(&to->mc, &from->mc, to->addr_len);
    }
    dev_rx_mode_update(to);
}

// The device's operations lock, or the configuration lock for devices
// without one, must be held.
void netdev_ops_lock_check(net_device* dev) {
    if (needs_ops_lock(dev)) WARN_ON_ONCE(!mutex_is_locked(&dev->instance_lock));
    else ASSERT_RTNL();
}

void dev_rx_mode_work(net_device* dev) {
    netdev_ops_lock_check(dev);
    // The lists keep their addresses while the device is down or absent; only programming them is
    // skipped.
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    const netdev_ops_table* ops = dev->ops;
    int inc;
    if (!ops->ndo_set_rx_mode_async) {
        {
            spinlock_bh_guard g(&dev->addr_list_lock);
            inc = uc_promisc_decide(dev);
        }
        if (inc) dev_promiscuity_adjust(dev, inc, false);
        if (ops->ndo_set_rx_mode) {
            spinlock_bh_guard g(&dev->addr_list_lock);
            ops->ndo_set_rx_mode(dev);
        }
        return;
    }
    // The driver may change uc and mc; the _ref copies keep the starting counts that reconciling
    // compares against.
    hw_addr_list uc, uc_ref, mc, mc_ref;
    hw_addr_list* snaps[] = {&uc, &uc_ref, &mc, &mc_ref};
    for (hw_addr_list* l : snaps) hw_addr_list_init(l);
    int len = dev->addr_len;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        hw_addr_list* cache = &dev->rx_mode_cache;
        // All four copies are made under one hold of the lock, so each pair starts out identical.
        if (hw_addr_list_snapshot(&uc, &dev->uc, len, cache) || hw_addr_list_snapshot(&uc_ref, &dev->uc, len, cache) ||
            hw_addr_list_snapshot(&mc, &dev->mc, len, cache) || hw_addr_list_snapshot(&mc_ref, &dev->mc, len, cache)) {
            for (hw_addr_list* l : snaps) snapshot_to_cache(l, cache);
            inc = 0;
            goto retry;
        }
        inc = uc_promisc_decide(dev);
    }
    if (inc) dev_promiscuity_adjust(dev, inc, false);
    {
        // Called without the spin lock, so the live lists can change meanwhile. Reconciling
        // happens even on error, because the driver may have synced some addresses before failing.
        int err = ops->ndo_set_rx_mode_async(dev, &uc, &mc);
        spinlock_bh_guard g(&dev->addr_list_lock);
        hw_addr_list_reconcile(&dev->uc, &uc, &uc_ref, len, &dev->rx_mode_cache);
        hw_addr_list_reconcile(&dev->mc, &mc, &mc_ref, len, &dev->rx_mode_cache);
        if (!err) {
            dev->rx_mode_retry_count = 0;
            return;
        }
    }
retry:
    dev_rx_mode_retry_later(dev);
}

// The caller holds addr_list_lock. A mutex cannot be taken under it, so devices needing the
// operations lock, like those with the async or flags callback, are queued for dev_rx_mode_work.
void dev_rx_mode_update_locked(net_device* dev) {
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    if (dev->ops->ndo_change_rx_flags || dev->ops->ndo_set_rx_mode_async || needs_ops_lock(dev)) {
        netdev_rx_mode_defer(dev, 1);
        return;
    }
    int inc = uc_promisc_decide(dev);
    if (inc) dev_promiscuity_adjust(dev, inc, false);
    if (dev->ops->ndo_set_rx_mode) dev->ops->ndo_set_rx_mode(dev);
}

void dev_rx_mode_update(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    dev_rx_mode_update_locked(dev);
}

// A multicast address the device itself holds (not on behalf of a socket).
int dev_mc_add_global(net_device* dev, const unsigned char* addr) {
    // Repeated global adds hold one reference together, so a single dev_mc_del_global undoes them.
    return add_to(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, false);
}

int dev_mc_del_global(net_device* dev, const unsigned char* addr) {
    // Fails with -ENOENT when global_use is unset, even if others still hold the address.
    return del_from(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}

}  // extern "C"
