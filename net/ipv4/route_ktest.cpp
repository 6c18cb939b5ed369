// Route resolution in a namespace of its own with lo up: local output
// routes and their caching and invalidation, refused sources, received
// martians and broadcasts; inet peers' token bucket.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inetpeer.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>

#include "netns_ktest.h"

namespace {

u32 ip(u32 a, u32 b, u32 c, u32 d) { return ip4_hton(a << 24 | b << 16 | c << 8 | d); }


} // namespace

KTEST(ipv4_route, local_output_routes_are_cached_until_a_flush) {
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    ip_flow_key fl = {};
    fl.daddr = ip(127, 0, 0, 1);
    rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
    KT_ASSERT(!IS_ERR(rt));
    KT_CHECK(rt->dst.dev == ns->loopback_dev);
    KT_CHECK_EQ(rt->rt_type, RTN_LOCAL);
    KT_CHECK(rt->rt_flags & RTCF_LOCAL);
    KT_CHECK_EQ(fl.saddr, ip(127, 0, 0, 1));
    // The nexthop keeps it: the same flow gets the same entry.
    ip_flow_key fl2 = {};
    fl2.daddr = ip(127, 0, 0, 1);
    rtable* rt2 = ip_route_output_lookup(ns, &fl2, nullptr);
    KT_CHECK(rt2 == rt);
    ip_rt_put(rt2);
    // After a flush the entry fails its check and a new one is made.
    rt_cache_flush(ns);
    KT_CHECK(rt->dst.ops->check(&rt->dst, 0) == nullptr);
    ip_flow_key fl3 = {};
    fl3.daddr = ip(127, 0, 0, 1);
    rtable* rt3 = ip_route_output_lookup(ns, &fl3, nullptr);
    KT_CHECK(!IS_ERR(rt3) && rt3 != rt);
    if (!IS_ERR(rt3)) ip_rt_put(rt3);
    ip_rt_put(rt);
    put_net(ns);
}

KTEST(ipv4_route, output_flow_cases) {
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    struct {
        u32 saddr, daddr;
        u8 flags;
        int err;
    } cases[] = {
        {0, 0, 0, 0},                                         // both chosen: 127.0.0.1 to itself
        {ip(10, 1, 2, 3), ip(127, 0, 0, 1), 0, -ENETUNREACH},  // a source that is not ours
        {ip(10, 1, 2, 3), ip(127, 0, 0, 1), FLOWI_FLAG_ANYSRC, 0},
        {ip(224, 0, 0, 9), ip(127, 0, 0, 1), 0, -EINVAL},     // a multicast source
        {0, ip(10, 9, 9, 9), 0, -ENETUNREACH},                 // no route at all
    };
    for (auto& c : cases) {
        ip_flow_key fl = {};
        fl.saddr = c.saddr;
        fl.daddr = c.daddr;
        fl.flags = c.flags;
        rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
        int err = IS_ERR(rt) ? (int)PTR_ERR(rt) : 0;
        KT_CHECK_EQ(err, c.err);
        if (!err && !c.saddr) {
            KT_CHECK_EQ(fl.saddr, ip(127, 0, 0, 1));
            KT_CHECK_EQ(fl.daddr, ip(127, 0, 0, 1));
            KT_CHECK_EQ(rt->rt_type, RTN_LOCAL);
        }
        if (!err) ip_rt_put(rt);
    }
    put_net(ns);
}

KTEST(ipv4_route, received_martians_and_broadcasts) {
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    struct {
        u32 saddr, daddr;
        int reason;
    } cases[] = {
        {0, ip(255, 255, 255, 255), 0},                                 // DHCP-style broadcast
        {0, ip(127, 0, 0, 1), SKB_DROP_REASON_IP_INVALID_SOURCE},        // from 0.0.0.0
        {ip(127, 0, 0, 1), 0, SKB_DROP_REASON_IP_INVALID_DEST},          // to 0.0.0.0
        {ip(255, 255, 255, 255), ip(127, 0, 0, 1), SKB_DROP_REASON_IP_INVALID_SOURCE},
    };
    for (auto& c : cases) {
        skbuff* skb = skb_alloc(64, GFP_KERNEL);
        KT_ASSERT(skb);
        skb->proto = 0x0800;
        skb->dev = ns->loopback_dev;
        int r = ip_route_input_packet(skb, c.daddr, c.saddr, 0, ns->loopback_dev);
        KT_CHECK_EQ(r, c.reason);
        if (!r) {
            KT_CHECK(skb_rtable(skb) != nullptr);
            KT_CHECK(skb_rtable(skb)->rt_flags & RTCF_BROADCAST);
        }
        skb_dst_drop(skb);
        kfree_skb(skb);
    }
    put_net(ns);
}

KTEST(inet_peer, six_in_a_burst_then_one_per_interval) {
    inet_peer_root base;
    inet_peer_root_init(&base);
    inetpeer_addr a;
    inetpeer_set_addr_v4(&a, ip(10, 0, 0, 1), 0);
    inet_peer* p = inet_peer_find_create(&base, &a);
    KT_ASSERT(p);
    KT_CHECK(inet_peer_find_create(&base, &a) == p);
    int allowed = 0;
    for (int i = 0; i < 10; i++) allowed += inet_peer_token_allow(p, 1000);
    KT_CHECK_EQ(allowed, 6);
    // One interval later one more call passes, and only one.
    p->rate_last = jiffies - 1000;
    KT_CHECK(inet_peer_token_allow(p, 1000));
    KT_CHECK(!inet_peer_token_allow(p, 1000));
    KT_CHECK(inet_peer_token_allow(nullptr, 1000));
    inetpeer_addr b;
    inetpeer_set_addr_v4(&b, ip(10, 0, 0, 2), 0);
    KT_CHECK(inet_peer_find_create(&base, &b) != p);
    KT_CHECK_EQ(base.total, 2);
    inet_peer_tree_clear(&base);
    KT_CHECK_EQ(base.total, 0);
}

KTEST(ipv4_protocols, slots_are_taken_and_given_back_by_their_owner) {
    static const inet_upper_proto a = {nullptr, nullptr, 0}, b = {nullptr, nullptr, 0};
    const unsigned char slot = 253;  // reserved for experiments
    KT_ASSERT(inet_protocol_lookup(slot) == nullptr);
    KT_CHECK_EQ(inet_add_protocol(&a, slot), 0);
    KT_CHECK_EQ(inet_add_protocol(&b, slot), -1);
    KT_CHECK_EQ(inet_del_protocol(&b, slot), -1);
    KT_CHECK(inet_protocol_lookup(slot) == &a);
    KT_CHECK_EQ(inet_del_protocol(&a, slot), 0);
    KT_CHECK(inet_protocol_lookup(slot) == nullptr);
}

KTEST(ipv4_route, nexthop_exceptions_expire_and_follow_device_mtu) {
    fib_nh_common nhc = {};
    u32 dst = ip(10, 1, 1, 1);
    KT_CHECK(nexthop_exception_find(&nhc, dst) == nullptr);
    nexthop_exception_update(&nhc, dst, 0, 1400, false, jiffies + 100000);
    nexthop_exception* e = nexthop_exception_find(&nhc, dst);
    KT_ASSERT(e);
    KT_CHECK_EQ(e->fnhe_pmtu, 1400u);
    // A device MTU change lowers an unlocked learned MTU.
    nexthop_exception_mtu_change(e, 1300, 1500);
    KT_CHECK_EQ(e->fnhe_pmtu, 1300u);
    // A locked one is unlocked only by an MTU not above its own.
    nexthop_exception_update(&nhc, dst, 0, 552, true, jiffies + 100000);
    nexthop_exception_mtu_change(e, 1500, 1300);
    KT_CHECK(e->fnhe_mtu_locked && e->fnhe_pmtu == 552u);
    nexthop_exception_mtu_change(e, 500, 1500);
    KT_CHECK(!e->fnhe_mtu_locked && e->fnhe_pmtu == 500u);
    // Past its expiry it is gone on the next lookup.
    e->fnhe_expires = jiffies - 1;
    KT_CHECK(nexthop_exception_find(&nhc, dst) == nullptr);
    nexthop_exceptions_free(&nhc);
}
