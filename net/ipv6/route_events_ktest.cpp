// IPv6 routes following their devices and routers, on Ethernet test
// devices: a two-way multipath route losing and regaining a member and
// dying with both, route MTUs following the device MTU, default routers
// from router advertisements with their lifetime and purge, and
// round-robin between routers whose neighbours are unknown.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr in6_addr any = {};

fib6_route* routes_of(const in6_addr& dst, unsigned plen) {
    fib6_route_table* t = fib6_table_get(&init_net, RT6_TABLE_MAIN);
    spinlock_bh_guard g(&t->lock);
    fib6_node* fn = fib6_tree_locate(&t->root, &dst, plen, true);
    return fn ? fn->leaf : nullptr;
}

void set_up(net_device* dev, bool up) {
    rtnl_lock();
    if (up) dev_open(dev, nullptr);
    else dev_close(dev);
    rtnl_unlock();
}

// How many of 64 destinations in the prefix leave through each device.
void spread(const in6_addr& pfx, net_device* a, net_device* b, int* on_a, int* on_b) {
    *on_a = *on_b = 0;
    for (int i = 1; i <= 64; i++) {
        in6_addr d = pfx;
        d.s6_addr[15] = (u8)i;
        ipv6_route_entry* e = output_route(d);
        if (e->dst.dev == a) ++*on_a;
        if (e->dst.dev == b) ++*on_b;
        dst_release(&e->dst);
    }
}

}  // namespace

KTEST(ipv6_route_events, multipath_members_follow_their_devices) {
    local_irq_enable();
    net_device* a = new_eth("rmp0", 0x41);
    net_device* b = new_eth("rmp1", 0x42);
    KT_ASSERT(a && b);
    const in6_addr gw_a = v6(0x2001, 0xdb8, 9), gw_b = v6(0x2002, 0xdb8, 9), dst = v6(0x2003, 0xdb8, 0);
    inet6_address* ia = add_addr(a, v6(0x2001, 0xdb8, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    inet6_address* ib = add_addr(b, v6(0x2002, 0xdb8, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ia) && !IS_ERR(ib));
    neighbour* na = permanent_neighbour(a, gw_a, peer_mac);
    neighbour* nb = permanent_neighbour(b, gw_b, peer_mac);
    KT_ASSERT(na && nb);
    KT_ASSERT(gateway_route(a, dst, 64, gw_a, true) == 0);
    KT_ASSERT(gateway_route(b, dst, 64, gw_b, true) == 0);
    fib6_route* first = routes_of(dst, 64);
    KT_ASSERT(first && first->next);
    fib6_route* second = first->next;
    KT_CHECK_EQ(first->nsiblings, 1u);
    KT_CHECK_EQ(second->nsiblings, 1u);
    KT_CHECK_EQ(atomic_read(&first->nh.upper_bound), 0x3fffffff);
    KT_CHECK_EQ(atomic_read(&second->nh.upper_bound), 0x7fffffff);
    int on_a, on_b;
    spread(dst, a, b, &on_a, &on_b);
    KT_CHECK(on_a > 0 && on_b > 0 && on_a + on_b == 64);
    // One member's device goes down: the route stays with the other.
    set_up(a, false);
    KT_ASSERT(routes_of(dst, 64) == first);
    KT_CHECK_EQ(first->nh.nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_DEAD | RTNH_F_LINKDOWN);
    KT_CHECK_EQ(atomic_read(&first->nh.upper_bound), -1);
    KT_CHECK_EQ(atomic_read(&second->nh.upper_bound), 0x7fffffff);
    spread(dst, a, b, &on_a, &on_b);
    KT_CHECK_EQ(on_b, 64);
    // Back up: both members again.
    set_up(a, true);
    KT_CHECK_EQ(first->nh.nh_flags & RTNH_F_DEAD, 0);
    KT_CHECK_EQ(atomic_read(&first->nh.upper_bound), 0x3fffffff);
    // Both down: the group goes.
    set_up(a, false);
    set_up(b, false);
    KT_CHECK(!routes_of(dst, 64));
    set_up(a, true);
    set_up(b, true);
    neigh_release_ref(na);
    neigh_release_ref(nb);
    inet6_addr_release(ia);
    inet6_addr_release(ib);
    unregister_netdev(a);
    unregister_netdev(b);
}

KTEST(ipv6_route_events, route_mtus_follow_the_device_mtu) {
    local_irq_enable();
    net_device* dev = new_eth("rmtu0", 0x43, 1280);
    KT_ASSERT(dev);
    const in6_addr at_device = v6(0x2001, 0xdb8, 0), own = v6(0x2002, 0xdb8, 0);
    KT_ASSERT(device_route(dev, at_device, 64, RTN_UNICAST, true) == 0);
    KT_ASSERT(device_route(dev, own, 64, RTN_UNICAST, true) == 0);
    fib6_route* r1 = routes_of(at_device, 64);
    fib6_route* r2 = routes_of(own, 64);
    KT_ASSERT(r1 && r2);
    fib6_route_set_metric(r1, RTAX_MTU, 1280);
    fib6_route_set_metric(r2, RTAX_MTU, 1300);
    // Raised: the route at the old device MTU follows; the other stays.
    rtnl_lock();
    dev_set_mtu(dev, 1500);
    rtnl_unlock();
    KT_CHECK_EQ(r1->metrics[RTAX_MTU - 1], 1500u);
    KT_CHECK_EQ(r2->metrics[RTAX_MTU - 1], 1300u);
    // Lowered: every route above the new MTU comes down to it.
    rtnl_lock();
    dev_set_mtu(dev, 1290);
    rtnl_unlock();
    KT_CHECK_EQ(r1->metrics[RTAX_MTU - 1], 1290u);
    KT_CHECK_EQ(r2->metrics[RTAX_MTU - 1], 1290u);
    device_route(dev, at_device, 64, RTN_UNICAST, false);
    device_route(dev, own, 64, RTN_UNICAST, false);
    unregister_netdev(dev);
}

namespace {

void receive_ra(net_device* dev, const in6_addr& router, u16 lifetime) {
    u8 msg[16 + 8] = {NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64, 0, (u8)(lifetime >> 8), (u8)lifetime};
    msg[16] = ND_OPT_SOURCE_LL_ADDR;
    msg[17] = 1;
    memcpy(msg + 18, peer_mac, 6);
    in6_addr all_nodes = v6(0xff02, 0, 1);
    receive_icmp6(dev, router, all_nodes, msg, sizeof(msg));
}

}  // namespace

KTEST(ipv6_route_events, default_routers_from_advertisements) {
    local_irq_enable();
    net_device* dev = new_eth("rra0", 0x44);
    KT_ASSERT(dev);
    KT_ASSERT(multicast_route(dev, true) == 0);
    inet6_device* idev = inet6_dev_peek(dev);
    const in6_addr router = v6(0xfe80, 0, 9);
    receive_ra(dev, router, 1800);
    fib6_route* rt = ipv6_default_router_find(&init_net, &router, dev);
    KT_ASSERT(rt);
    KT_CHECK_EQ(rt->flags & (RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES | RTF_UP),
                RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES | RTF_UP);
    KT_CHECK_EQ(rt->metric, idev->conf.ra_defrtr_metric);
    KT_CHECK_EQ(rt->dst_len, 0u);
    long left = (long)(rt->expires - jiffies);
    KT_CHECK(left > 1799000 && left <= 1800000);
    fib6_route_release(rt);
    neighbour* n = neigh_find_entry(&nd_tbl, &router, dev);
    KT_ASSERT(n);
    KT_CHECK(n->flags & NTF_ROUTER);
    neigh_release_ref(n);
    // Lifetime 0: the router is no default router any more.
    receive_ra(dev, router, 0);
    KT_CHECK(!ipv6_default_router_find(&init_net, &router, dev));
    // A learnt router goes when advertisements are no longer taken.
    receive_ra(dev, router, 600);
    rt = ipv6_default_router_find(&init_net, &router, dev);
    KT_ASSERT(rt);
    fib6_route_release(rt);
    idev->conf.accept_ra = 0;
    ipv6_default_routers_purge(&init_net);
    KT_CHECK(!ipv6_default_router_find(&init_net, &router, dev));
    multicast_route(dev, false);
    unregister_netdev(dev);
}

KTEST(ipv6_route_events, round_robin_between_unresolved_routers) {
    local_irq_enable();
    net_device* dev = new_eth("rrr0", 0x45);
    KT_ASSERT(dev);
    const in6_addr r1 = v6(0xfe80, 0, 0x21), r2 = v6(0xfe80, 0, 0x22), far = v6(0x2001, 0xdb9, 1);
    KT_ASSERT(gateway_route(dev, any, 0, r1, true) == 0);
    KT_ASSERT(gateway_route(dev, any, 0, r2, true) == 0);
    // Neither router has a neighbour entry: lookups alternate.
    in6_addr seen[4];
    for (in6_addr& s : seen) {
        ipv6_route_entry* e = output_route(far);
        s = e->gateway;
        dst_release(&e->dst);
    }
    KT_CHECK(!ipv6_addr_equal(&seen[0], &seen[1]));
    KT_CHECK(ipv6_addr_equal(&seen[0], &seen[2]) && ipv6_addr_equal(&seen[1], &seen[3]));
    // A forwarding host consults no neighbour: one router stands.
    int saved = init_net.ipv6.devconf_all->forwarding;
    init_net.ipv6.devconf_all->forwarding = 1;
    for (in6_addr& s : seen) {
        ipv6_route_entry* e = output_route(far);
        s = e->gateway;
        dst_release(&e->dst);
    }
    init_net.ipv6.devconf_all->forwarding = saved;
    KT_CHECK(ipv6_addr_equal(&seen[0], &seen[1]) && ipv6_addr_equal(&seen[0], &seen[3]));
    gateway_route(dev, any, 0, r1, false);
    gateway_route(dev, any, 0, r2, false);
    unregister_netdev(dev);
}
