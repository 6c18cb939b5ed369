// Test Ethernet devices of the in-kernel tests: registered, optionally up,
// sending through the given operations (by default dropping every frame).
#pragma once

#include <orvex/ipv6.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>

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

// d registered, or freed and null (register_netdev's answer in *err).
inline net_device* registered(net_device* d, int* err = nullptr) {
    d->needs_free = 1;
    int rc = register_netdev(d);
    if (err) *err = rc;
    if (rc) {
        free_netdev(d);
        return nullptr;
    }
    return d;
}

// A registered device, down, answering ethtool through `tool`; with
// ops_lock it asks for its own instance lock.
inline net_device* make_ethtool(const ethtool_ops_table* tool, bool ops_lock = false, int* err = nullptr) {
    net_device* d = alloc_etherdev_mqs(0, 1, 1);
    if (!d) return nullptr;
    d->ops = &drop_ops;
    d->tool_ops = tool;
    d->request_ops_lock = ops_lock;
    return registered(d, err);
}

inline net_device* make(const netdev_ops_table* ops = &drop_ops, bool up = false, unsigned rxqs = 1,
                        u8 stats_kind = NETDEV_PCPU_STAT_NONE) {
    net_device* d = alloc_etherdev_mqs(0, 1, rxqs);
    if (!d) return nullptr;
    d->ops = ops;
    d->pcpu_stats_kind = stats_kind;
    if (!registered(d)) return nullptr;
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

// A received buffer of the n-byte Ethernet frame b: data at the network
// header, the protocol from its EtherType.
inline skbuff* received_frame(const u8* b, int n) {
    skbuff* skb = skb_alloc((unsigned)n + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 32);
    skb_put_data(skb, b, (unsigned)n);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->proto = htons((u16)((b[12] << 8) | b[13]));
    return skb;
}

}  // namespace ktest_netdev
