// Device address lists: entries found through the tree among many, the
// promiscuity unicast entries force on a device without unicast filtering,
// and a driver that installs list snapshots: its changes folded back into
// the device's lists, and its failures retried with backoff until given up.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ktest_netdev.h"

KTEST(dev_addr_lists, entries_by_address_and_type) {
    hw_addr_list l;
    hw_addr_list_init(&l);
    unsigned char a[6] = {0x02, 0, 0, 0, 0, 0};
    // 64 addresses in a scrambled order, each twice: once as unicast, once as
    // multicast.
    for (int i = 0; i < 64; i++) {
        a[5] = (unsigned char)((i * 37) & 63);
        KT_CHECK_EQ(hw_addr_add_ex(&l, a, 6, NETDEV_HW_ADDR_T_UNICAST, false, false, 0, false), 0);
        KT_CHECK_EQ(hw_addr_add_ex(&l, a, 6, NETDEV_HW_ADDR_T_MULTICAST, false, false, 0, false), 0);
    }
    KT_CHECK_EQ(l.count, 128);
    for (int i = 0; i < 64; i++) {
        a[5] = (unsigned char)i;
        KT_CHECK_EQ(hw_addr_add_ex(&l, a, 6, NETDEV_HW_ADDR_T_UNICAST, false, false, 0, true), -EEXIST);
    }
    // The list keeps insertion order.
    hw_addr_entry* first = list_first_entry(&l.list, hw_addr_entry, list);
    KT_CHECK_EQ(first->addr[5], 0);
    KT_CHECK_EQ(list_next_entry(list_next_entry(first, list), list)->addr[5], 37);
    // A duplicate of address and type is refused by the tree.
    hw_addr_entry dup{};
    memcpy(dup.addr, first->addr, 6);
    dup.type = first->type;
    KT_CHECK_EQ(hw_addr_insert(&l, &dup, 6), -EEXIST);
    // Type 0 deletes an entry of either type; the other one stays.
    a[5] = 5;
    KT_CHECK_EQ(hw_addr_del_ex(&l, a, 6, 0, false, false), 0);
    KT_CHECK_EQ(hw_addr_del_ex(&l, a, 6, 0, false, false), 0);
    KT_CHECK_EQ(hw_addr_del_ex(&l, a, 6, 0, false, false), -ENOENT);
    KT_CHECK_EQ(l.count, 126);
    unsigned char big[40] = {};
    KT_CHECK_EQ(hw_addr_add_ex(&l, big, 33, 3, false, false, 0, false), -EINVAL);
    hw_addr_flush(&l);
    KT_CHECK_EQ(l.count, 0);
    KT_CHECK(l.tree.rb_node == nullptr);
}

KTEST(dev_addr_lists, unicast_entries_make_an_unfiltered_device_promiscuous) {
    net_device* dev = ktest_netdev::make(&ktest_netdev::drop_ops, true);
    KT_ASSERT(dev);
    const unsigned char u1[6] = {0x02, 0, 0, 0, 0, 1}, u2[6] = {0x02, 0, 0, 0, 0, 2};
    KT_CHECK_EQ(dev->promiscuity, 0u);
    KT_CHECK_EQ(dev_uc_add(dev, u1), 0);
    KT_CHECK_EQ(dev->promiscuity, 1u);
    KT_CHECK_EQ(dev_uc_add(dev, u2), 0);
    KT_CHECK_EQ(dev->promiscuity, 1u);
    KT_CHECK_EQ(dev_uc_del(dev, u1), 0);
    KT_CHECK_EQ(dev->promiscuity, 1u);
    KT_CHECK_EQ(dev_uc_del(dev, u2), 0);
    KT_CHECK_EQ(dev->promiscuity, 0u);
    unregister_netdev(dev);
}

namespace {

int async_calls, async_fail;
int seen_uc, seen_mc;
// Group addresses no protocol joins by itself (all-hosts is already on the
// list of an Ethernet device that is up).
const unsigned char keep[6] = {0x01, 0x00, 0x5e, 0x7f, 0, 1}, drop[6] = {0x01, 0x00, 0x5e, 0x7f, 0, 2},
                    more[6] = {0x01, 0x00, 0x5e, 0x7f, 0, 3};

hw_addr_entry* find(hw_addr_list* l, const unsigned char* a) {
    hw_addr_entry* e;
    list_for_each_entry(e, &l->list, list) if (!memcmp(e->addr, a, 6)) return e;
    return nullptr;
}

// The driver drops its copy of "drop" and takes one more sync reference on
// "more"; it fails while async_fail is positive.
int install(net_device*, hw_addr_list* uc, hw_addr_list* mc) {
    async_calls++;
    seen_uc = uc->count;
    seen_mc = mc->count;
    if (hw_addr_entry* e = find(mc, drop)) hw_addr_del_entry(mc, e, false, false);
    if (hw_addr_entry* e = find(mc, more)) e->sync_cnt++;
    if (async_fail > 0) {
        async_fail--;
        return -EIO;
    }
    return 0;
}

const netdev_ops_table async_ops = [] {
    netdev_ops_table t = ktest_netdev::drop_ops;
    t.ndo_set_rx_mode_async = install;
    return t;
}();

}  // namespace

KTEST(dev_addr_lists, snapshot_installation_folds_back_driver_changes) {
    net_device* dev = ktest_netdev::make(&async_ops, true);
    KT_ASSERT(dev);
    async_calls = async_fail = 0;
    // Additions are deferred to the work item.
    KT_CHECK_EQ(dev_mc_add(dev, keep), 0);
    KT_CHECK_EQ(dev_mc_add(dev, drop), 0);
    KT_CHECK_EQ(dev_mc_add(dev, more), 0);
    msleep(50);
    KT_CHECK(async_calls >= 1);
    int base = seen_mc - 3;  // the groups the device joined when it came up
    KT_CHECK(base >= 0);
    KT_CHECK_EQ(seen_uc, 0);
    // "drop" lost its only reference; "more" gained one and a sync count.
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        KT_CHECK(find(&dev->mc, keep) && find(&dev->mc, keep)->refcount == 1);
        KT_CHECK(find(&dev->mc, drop) == nullptr);
        hw_addr_entry* m = find(&dev->mc, more);
        KT_CHECK(m && m->refcount == 2 && m->sync_cnt == 1);
        KT_CHECK_EQ(dev->mc.count, base + 2);
        // The snapshots' entries wait in the cache for the next round.
        KT_CHECK(dev->rx_mode_cache.count >= 4);
    }
    KT_CHECK_EQ(dev->rx_mode_retry_count, 0);
    unregister_netdev(dev);
}

KTEST(dev_addr_lists, failing_installation_is_retried_with_backoff) {
    net_device* dev = ktest_netdev::make(&async_ops, true);
    KT_ASSERT(dev);
    async_calls = 0;
    async_fail = 100;
    ktest_log_text seen[] = {{"rx_mode install failed, retrying with backoff", 0},
                             {"rx_mode retry limit reached, giving up", 0}};
    ktest_log_watch(seen, 2);
    KT_CHECK_EQ(dev_mc_add(dev, keep), 0);
    msleep(50);
    KT_CHECK_EQ(async_calls, 1);
    KT_CHECK_EQ(dev->rx_mode_retry_count, 1);
    KT_CHECK(timer_pending(&dev->rx_mode_retry_timer));
    // The first retry comes from the timer after a second.
    msleep(1100);
    KT_CHECK_EQ(async_calls, 2);
    KT_CHECK_EQ(dev->rx_mode_retry_count, 2);
    // The third and fourth are taken at once (the timer stopped first):
    // 4 and 8 seconds ahead; the fifth failure gives up.
    for (unsigned n = 2; n <= 3; n++) {
        timer_delete_sync(&dev->rx_mode_retry_timer);
        rtnl_lock();
        dev_rx_mode_work(dev);
        rtnl_unlock();
        long ahead = (long)((u32)dev->rx_mode_retry_timer.expires - (u32)jiffies);
        KT_CHECK(ahead > (long)(1000ul << n) - 50 && ahead <= (long)(1000ul << n));
        KT_CHECK_EQ(dev->rx_mode_retry_count, n + 1);
    }
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK_EQ(seen[1].seen, 0u);
    timer_delete_sync(&dev->rx_mode_retry_timer);
    rtnl_lock();
    dev_rx_mode_work(dev);
    rtnl_unlock();
    KT_CHECK_EQ(seen[1].seen, 1u);
    KT_CHECK_EQ(async_calls, 5);
    KT_CHECK(!timer_pending(&dev->rx_mode_retry_timer));
    ktest_log_unwatch();
    // A success clears the count; closing the device stops the timer.
    async_fail = 0;
    rtnl_lock();
    dev_rx_mode_work(dev);
    rtnl_unlock();
    KT_CHECK_EQ(dev->rx_mode_retry_count, 0);
    unregister_netdev(dev);
}

// Folding a driver's snapshot back: unchanged, dropped, more references,
// and an entry the device lost meanwhile that the driver still holds.
KTEST(dev_addr_lists, reconcile_cases) {
    hw_addr_list dev_list, driver, ref, cache;
    hw_addr_list* all[] = {&dev_list, &driver, &ref, &cache};
    for (hw_addr_list* l : all) hw_addr_list_init(l);
    unsigned char a[6] = {0x01, 0x00, 0x5e, 0x7f, 1, 0};
    for (int i = 1; i <= 4; i++) {
        a[5] = (unsigned char)i;
        KT_ASSERT(hw_addr_add_ex(&dev_list, a, 6, 4, false, false, 0, false) == 0);
    }
    KT_ASSERT(hw_addr_list_snapshot(&driver, &dev_list, 6, &cache) == 0);
    KT_ASSERT(hw_addr_list_snapshot(&ref, &dev_list, 6, &cache) == 0);
    KT_CHECK_EQ(driver.count, 4);
    // The device loses 4 while the driver works; the driver drops 2, adds a
    // sync reference to 3 and two to 4.
    a[5] = 4;
    KT_CHECK_EQ(hw_addr_del_ex(&dev_list, a, 6, 4, false, false), 0);
    hw_addr_entry* e;
    hw_addr_entry* two = nullptr;
    list_for_each_entry(e, &driver.list, list) {
        if (e->addr[5] == 2) two = e;
        if (e->addr[5] == 3) e->sync_cnt += 1;
        if (e->addr[5] == 4) e->sync_cnt += 2;
    }
    KT_ASSERT(two);
    hw_addr_del_entry(&driver, two, false, false);
    hw_addr_list_reconcile(&dev_list, &driver, &ref, 6, &cache);
    static const struct {
        u8 last;
        int refcount, sync_cnt;
    } want[] = {{1, 1, 0}, {3, 2, 1}, {4, 2, 2}};
    KT_CHECK_EQ(dev_list.count, 3);
    int i = 0;
    list_for_each_entry(e, &dev_list.list, list) {
        if (i < 3) {
            KT_CHECK_EQ(e->addr[5], want[i].last);
            KT_CHECK_EQ(e->refcount, want[i].refcount);
            KT_CHECK_EQ(e->sync_cnt, want[i].sync_cnt);
        }
        i++;
    }
    // Both snapshots emptied into the cache (the moved entry and the one the
    // driver freed are not there).
    KT_CHECK_EQ(driver.count + ref.count, 0);
    KT_CHECK_EQ(cache.count, 6);
    hw_addr_flush(&dev_list);
    list_for_each_entry_safe(e, two, &cache.list, list) kfree(e);
}
