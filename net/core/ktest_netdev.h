// Test Ethernet devices of the in-kernel tests: registered, optionally up,
// sending through the given operations (by default dropping every frame).
#pragma once

#include <orvex/ipv6.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace ktest_netdev {

inline int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline const netdev_ops_table drop_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

inline net_device* make(const netdev_ops_table* ops = &drop_ops, bool up = false, unsigned rxqs = 1,
                        u8 stats_kind = NETDEV_PCPU_STAT_NONE) {
    net_device* d = alloc_etherdev_mqs(0, 1, rxqs);
    if (!d) return nullptr;
    d->ops = ops;
    d->needs_free = 1;
    d->pcpu_stats_kind = stats_kind;
    if (register_netdev(d)) {
        free_netdev(d);
        return nullptr;
    }
    if (up) {
        rtnl_lock();
        // No IPv6 link-local address: its reports and group joins would
        // reach the cases' counts.
        if (inet6_device* idev = inet6_dev_peek(d)) idev->conf.addr_gen_mode = 1;
        dev_open(d, nullptr);
        rtnl_unlock();
    }
    return d;
}

}  // namespace ktest_netdev
