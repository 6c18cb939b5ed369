// Per-destination results of IPv6 routes on an Ethernet test device:
// path-MTU reports below and at the route's MTU, an update in place, the
// depth limit of the exception buckets, the flushed table of a deleted
// route, redirects (through a gateway, on-link, refused) aged by the
// router mark of their first hop, and the advertised MSS.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr in6_addr net_a = v6(0x2001, 0xdb8, 0), any = {};
constexpr in6_addr router = v6(0xfe80, 0, 9), better = v6(0xfe80, 0, 0x77);
constexpr u8 router_mac[6] = {0x02, 0, 0, 0, 0, 0x19};

struct rig {
    net_device* dev;
    inet6_address* addrs[2];
    neighbour* gw;
    bool ok;
};

// 2001:db8::1/64 and fe80::1 on the device, ::/0 through fe80::9.
rig rig_up(const char* name) {
    rig r{};
    r.dev = new_eth(name, 0x31);
    if (!r.dev) return r;
    r.addrs[0] = add_addr(r.dev, v6(0x2001, 0xdb8, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    r.addrs[1] = add_addr(r.dev, v6(0xfe80, 0, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    for (inet6_address* a : r.addrs)
        if (IS_ERR(a)) return r;
    if (device_route(r.dev, net_a, 64, RTN_UNICAST, true) || gateway_route(r.dev, any, 0, router, true)) return r;
    r.gw = permanent_neighbour(r.dev, router, router_mac);
    msleep(50);
    r.ok = r.gw != nullptr;
    return r;
}

void rig_down(rig& r) {
    if (r.gw) neigh_release_ref(r.gw);
    for (inet6_address* a : r.addrs)
        if (!IS_ERR_OR_NULL(a)) inet6_addr_release(a);
    if (r.dev) {
        gateway_route(r.dev, any, 0, router, false);
        device_route(r.dev, net_a, 64, RTN_UNICAST, false);
        unregister_netdev(r.dev);
    }
}

// A too-big report for dst: the header it quotes, as ICMPv6 hands it on.
void report_mtu(const in6_addr& dst, u32 mtu) {
    ipv6_route_entry* e = output_route(dst);
    ipv6hdr h = {};
    h.saddr = v6(0x2001, 0xdb8, 1);
    h.daddr = dst;
    ipv6_pmtu_apply(&e->dst, nullptr, &h, mtu, false);
    dst_release(&e->dst);
}

unsigned cached_routes() { return init_net.ipv6.rt6->stats.cached_routes; }

}  // namespace

KTEST(ipv6_route_exception, path_mtu_reports_make_one_result_per_destination) {
    local_irq_enable();
    rig r = rig_up("rex0");
    KT_ASSERT(r.ok);
    const in6_addr host = v6(0x2001, 0xdb8, 0x50), other = v6(0x2001, 0xdb8, 0x51);
    unsigned before = cached_routes();
    // Not below the route's 1500: nothing; below the minimum: nothing.
    report_mtu(host, 1500);
    report_mtu(other, 1279);
    KT_CHECK_EQ(cached_routes(), before);
    ipv6_route_entry* e = output_route(host);
    KT_CHECK(e->flags & RTF_PCPU);
    dst_release(&e->dst);
    // 1400 makes a /128 result that expires after mtu_expires.
    report_mtu(host, 1400);
    KT_CHECK_EQ(cached_routes(), before + 1);
    e = output_route(host);
    KT_CHECK_EQ(e->flags & (RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES), RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES);
    KT_CHECK_EQ(e->rt_dst_len, 128u);
    KT_CHECK_EQ(ipv6_entry_mtu(&e->dst), 1400u);
    long left = (long)(e->dst.expires - jiffies);
    KT_CHECK(left > 599000 && left <= 600000);
    // Route dumps carry it as a cloned /128 with its MTU; a strict request
    // asks for cached results or routes.
    socket* nl = ktest_rtnl::rt_sock(0);
    KT_ASSERT(nl);
    auto cloned_mtu = [&](unsigned flags, bool strict) {
        int on = strict;
        nl->ops->setsockopt(nl, 270, 12, as_user_ptr<const void>(&on), sizeof(on), true);
        u32 mtu = 0;
        int routes = 0;
        bool ok = dump_routes6(nl, flags, [&](nlmsghdr* h, rtmsg* rm) {
            if (!(rm->rtm_flags & 0x200)) {
                routes++;
                return;
            }
            const nlattr* a;
            int rem;
            bool ours = false;
            nla_for_each_attr(a, (nlattr*)(rm + 1), (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(rtmsg)), rem) {
                if (nla_type(a) == RTA_DST && !memcmp(nla_data(a), &host, 16)) ours = rm->rtm_dst_len == 128;
                if (nla_type(a) == RTA_METRICS && ours) {
                    const nlattr* m;
                    int mrem;
                    nla_for_each_attr(m, (nlattr*)nla_data(a), nla_len(a), mrem) if (nla_type(m) == RTAX_MTU) mtu =
                        nla_get_u32(m);
                }
            }
        });
        return ok ? (routes ? -(int)mtu - 1 : (int)mtu) : -2;
    };
    KT_CHECK_EQ(cloned_mtu(0, false), -1401);  // routes and the result
    KT_CHECK_EQ(cloned_mtu(0x200, true), 1400);  // only the result
    KT_CHECK_EQ(cloned_mtu(0, true), -1);        // only routes
    sock_release(nl);
    // A second report lowers that same entry and refreshes it.
    ipv6hdr h = {};
    h.daddr = host;
    ipv6_pmtu_apply(&e->dst, nullptr, &h, 1300, false);
    ipv6_route_entry* again = output_route(host);
    KT_CHECK(again == e);
    KT_CHECK_EQ(ipv6_entry_mtu(&again->dst), 1300u);
    KT_CHECK_EQ(cached_routes(), before + 1);
    dst_release(&again->dst);
    // Another destination on the same route keeps the route's MTU.
    ipv6_route_entry* o = output_route(other);
    KT_CHECK(!(o->flags & RTF_CACHE));
    KT_CHECK_EQ(ipv6_entry_mtu(&o->dst), 1500u);
    dst_release(&o->dst);
    // The route goes: its results go with it, and none comes back.
    fib6_route* from = READ_ONCE(e->from);
    KT_ASSERT(from);
    fib6_route_hold(from);
    KT_CHECK_EQ(device_route(r.dev, net_a, 64, RTN_UNICAST, false), 0);
    KT_CHECK_EQ(cached_routes(), before);
    KT_CHECK(e->dst.obsolete != -1);
    dst_release(&e->dst);
    fib6_lookup_result res = {&from->nh, from, from->flags, from->type};
    ipv6_route_entry* late = ipv6_entry_cache_clone(&init_net, &res, &host, nullptr);
    KT_ASSERT(late);
    fib6_route_set_metric(from, RTAX_MTU, 1500);
    u32* m = dst_metrics_cow(&late->dst, late->dst.metrics_word);
    if (m) {
        m[RTAX_MTU - 1] = 1400;
        late->dst.metrics_word = (unsigned long)m | DST_METRICS_REFCOUNTED;
    }
    KT_CHECK_EQ(route_exception_insert(late, &res), -EINVAL);
    dst_release(&late->dst);
    fib6_route_release(from);
    device_route(r.dev, net_a, 64, RTN_UNICAST, true);
    rig_down(r);
}

KTEST(ipv6_route_exception, buckets_keep_between_five_and_nine) {
    local_irq_enable();
    rig r = rig_up("rex1");
    KT_ASSERT(r.ok);
    unsigned before = cached_routes();
    constexpr int hosts = 3000;
    for (int i = 0; i < hosts; i++) report_mtu(v6(0x2001, 0xdb8, (u16)(0x1000 + i)), 1400);
    ipv6_route_entry* e = output_route(v6(0x2001, 0xdb8, 0x1000));
    fib6_route* from = READ_ONCE(e->from);
    KT_ASSERT(from);
    route_exception_bucket* b =
        (route_exception_bucket*)((unsigned long)from->nh.exceptions & ~FIB6_EXCEPTION_FLUSHED);
    KT_ASSERT(b);
    int total = 0, deepest = 0;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        total += b[i].depth;
        if (b[i].depth > deepest) deepest = b[i].depth;
    }
    dst_release(&e->dst);
    // 3000 destinations over 1024 buckets overflow some past five.
    KT_CHECK(deepest >= 5 && deepest <= 9);
    KT_CHECK(total < hosts);
    KT_CHECK_EQ(cached_routes(), before + (unsigned)total);
    rig_down(r);
    KT_CHECK_EQ(cached_routes(), before);
}

namespace {

// A redirect from the router: target, destination and the target's
// link-layer address.
void receive_redirect(net_device* dev, const in6_addr& from, const in6_addr& target, const in6_addr& dest) {
    u8 msg[40 + 8] = {NDISC_REDIRECT};
    memcpy(msg + 8, &target, 16);
    memcpy(msg + 24, &dest, 16);
    msg[40] = ND_OPT_TARGET_LL_ADDR;
    msg[41] = 1;
    memcpy(msg + 42, peer_mac, 6);
    receive_icmp6(dev, from, v6(0xfe80, 0, 1), msg, sizeof(msg));
}

}  // namespace

KTEST(ipv6_route_exception, redirects_follow_the_router_mark_of_their_first_hop) {
    local_irq_enable();
    rig r = rig_up("rex2");
    KT_ASSERT(r.ok);
    inet6_device* idev = inet6_dev_peek(r.dev);
    const in6_addr far = v6(0x2001, 0xdb9, 5), near = v6(0x2001, 0xdb9, 6), global_target = v6(0x2001, 0xdb8, 7);
    unsigned before = cached_routes();
    // A global target that is not the destination is refused; so is any
    // redirect while the device forwards, or from a host that is not the
    // current first hop.
    receive_redirect(r.dev, router, global_target, far);
    idev->conf.forwarding = 1;
    receive_redirect(r.dev, router, better, far);
    idev->conf.forwarding = 0;
    receive_redirect(r.dev, v6(0xfe80, 0, 0x66), better, far);
    KT_CHECK_EQ(cached_routes(), before);
    // Through a better router: a dynamic gateway result.
    receive_redirect(r.dev, router, better, far);
    ipv6_route_entry* e = output_route(far);
    KT_CHECK_EQ(e->flags & (RTF_CACHE | RTF_DYNAMIC | RTF_GATEWAY), RTF_CACHE | RTF_DYNAMIC | RTF_GATEWAY);
    KT_CHECK(ipv6_addr_equal(&e->gateway, &better));
    dst_release(&e->dst);
    // On-link: the destination itself is the next hop.
    receive_redirect(r.dev, router, near, near);
    e = output_route(near);
    KT_CHECK_EQ(e->flags & (RTF_CACHE | RTF_GATEWAY), RTF_CACHE);
    dst_release(&e->dst);
    KT_CHECK_EQ(cached_routes(), before + 2);
    // The gc keeps the gateway result while its first hop is a router.
    fib6_gc_run(60000, &init_net, true);
    KT_CHECK_EQ(cached_routes(), before + 2);
    neighbour* n = neigh_find_entry(&nd_tbl, &better, r.dev);
    KT_ASSERT(n);
    KT_CHECK(n->flags & NTF_ROUTER);
    n->flags &= ~NTF_ROUTER;
    neigh_release_ref(n);
    fib6_gc_run(60000, &init_net, true);
    KT_CHECK_EQ(cached_routes(), before + 1);
    e = output_route(far);
    KT_CHECK(!(e->flags & RTF_CACHE));
    KT_CHECK(ipv6_addr_equal(&e->gateway, &router));
    dst_release(&e->dst);
    rig_down(r);
}

KTEST(ipv6_route_exception, advertised_mss_of_the_device_mtu) {
    local_irq_enable();
    rig r = rig_up("rex3");
    KT_ASSERT(r.ok);
    ipv6_route_entry* e = output_route(v6(0x2001, 0xdb8, 0x50));
    KT_CHECK_EQ(e->dst.ops->default_advmss(&e->dst), 1440u);
    int saved = init_net.ipv6.rt6->min_adv_mss;
    init_net.ipv6.rt6->min_adv_mss = 2000;
    KT_CHECK_EQ(e->dst.ops->default_advmss(&e->dst), 2000u);
    init_net.ipv6.rt6->min_adv_mss = saved;
    dst_release(&e->dst);
    rig_down(r);
}
