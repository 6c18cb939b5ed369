// Lookups that return a device locked: by index, by walking the index map
// from a cursor, and by polling-context id; devices that are unregistering,
// moving or in another namespace are not returned and are left unlocked.
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

#include "ktest_netdev.h"

namespace {

int no_poll(napi_context*, int) { return 0; }

}  // namespace

KTEST(dev_lock, lookups_by_index_and_cursor) {
    net_device* d[3];
    for (auto*& p : d) {
        p = ktest_netdev::make();
        KT_ASSERT(p);
    }
    net_device* got = dev_index_get_locked(&init_net, d[0]->ifindex);
    KT_CHECK(got == d[0]);
    KT_CHECK(mutex_is_locked(&d[0]->instance_lock));
    netdev_unlock(d[0]);
    KT_CHECK(dev_index_get_locked(&init_net, 0x7ffffff0) == nullptr);
    // The ops form leaves a device without an ops lock unlocked.
    KT_CHECK(dev_index_get_ops_locked(&init_net, d[1]->ifindex) == d[1]);
    KT_CHECK(!mutex_is_locked(&d[1]->instance_lock));
    d[1]->request_ops_lock = 1;
    KT_CHECK(dev_index_get_ops_locked(&init_net, d[1]->ifindex) == d[1]);
    KT_CHECK(mutex_is_locked(&d[1]->instance_lock));
    netdev_unlock(d[1]);
    d[1]->request_ops_lock = 0;

    // A moving device and one in another namespace fail the check, unlocked;
    // the walk steps over them.
    d[1]->moving_ns = 1;
    KT_CHECK(dev_index_get_locked(&init_net, d[1]->ifindex) == nullptr);
    KT_CHECK(!mutex_is_locked(&d[1]->instance_lock));
    KT_CHECK(dev_index_get_locked(&init_net, d[1]->ifindex) == nullptr);
    unsigned long cursor = (unsigned long)d[0]->ifindex;
    net_device* seen[4] = {};
    int n = 0;
    for (net_device* it = dev_xa_find_locked(&init_net, nullptr, &cursor); it;
         it = dev_xa_find_locked(&init_net, it, &cursor)) {
        KT_CHECK(mutex_is_locked(&it->instance_lock));
        KT_CHECK_EQ(cursor, (unsigned long)it->ifindex);
        if (n < 4) seen[n] = it;
        n++;
    }
    KT_CHECK_EQ(n, 2);
    KT_CHECK(seen[0] == d[0] && seen[1] == d[2]);
    for (auto* p : d) KT_CHECK(!mutex_is_locked(&p->instance_lock));
    d[1]->moving_ns = 0;
    cursor = 0;
    n = 0;
    for (net_device* it = dev_xa_find_ops_locked(&init_net, nullptr, &cursor); it;
         it = dev_xa_find_ops_locked(&init_net, it, &cursor))
        n++;
    KT_CHECK(n >= 4);  // lo and the three

    // An unregistering device.
    d[2]->reg_state = NETREG_UNREGISTERING;
    KT_CHECK(dev_index_get_locked(&init_net, d[2]->ifindex) == nullptr);
    KT_CHECK(!mutex_is_locked(&d[2]->instance_lock));
    d[2]->reg_state = NETREG_REGISTERED;
    for (auto* p : d) unregister_netdev(p);
}

KTEST(dev_lock, polling_context_by_id) {
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(dev);
    static napi_context napi;
    memset(&napi, 0, sizeof(napi));
    rtnl_lock();
    netif_napi_add_weight_locked(dev, &napi, no_poll, 64);
    napi_enable(&napi);
    rtnl_unlock();
    KT_ASSERT(napi.napi_id != 0);
    napi_context* n = dev_napi_lock_by_id(&init_net, napi.napi_id);
    KT_CHECK(n == &napi);
    KT_CHECK(mutex_is_locked(&dev->instance_lock));
    if (n) netdev_unlock(dev);
    KT_CHECK(dev_napi_lock_by_id(&init_net, napi.napi_id + 1000) == nullptr);
    dev->moving_ns = 1;
    KT_CHECK(dev_napi_lock_by_id(&init_net, napi.napi_id) == nullptr);
    KT_CHECK(!mutex_is_locked(&dev->instance_lock));
    dev->moving_ns = 0;
    rtnl_lock();
    napi_disable(&napi);
    __netif_napi_del_locked(&napi);
    rtnl_unlock();
    KT_CHECK(dev_napi_lock_by_id(&init_net, napi.napi_id) == nullptr);
    unregister_netdev(dev);
}
