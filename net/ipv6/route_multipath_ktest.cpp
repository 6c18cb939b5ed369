// IPv6 multipath routes over routing netlink between two Ethernet test
// devices: a request with two weighted nexthop records becomes one
// sibling group (its dump message goes to tshark as a capture on
// "# pcap-rtnl6-mpath" lines), a record is deleted alone, and requests
// with a repeated gateway or a device-only record are refused whole.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

struct request {
    nlmsghdr h;
    rtmsg r;
    u8 attrs[256];
};

u8* tail_of(request& q) { return (u8*)&q + NLMSG_ALIGN(q.h.nlmsg_len); }

void put_attr(request& q, u16 type, const void* data, u16 len) {
    nlattr* a = (nlattr*)tail_of(q);
    a->nla_type = type;
    a->nla_len = (u16)(4 + len);
    memcpy(a + 1, data, len);
    q.h.nlmsg_len = NLMSG_ALIGN(q.h.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

struct hop {
    int ifindex;
    u8 weight;
    const in6_addr* gateway;  // none: a device-only record
};

// A route request for 2003:db8::/64 with one nexthop record per hop (no
// multipath attribute without hops).
request route_request(u16 type, u16 flags, const hop* hops, int n) {
    request q{};
    q.h = {NLMSG_LENGTH(sizeof(rtmsg)), type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
    q.r = {10, 64, 0, 0, RT6_TABLE_MAIN, 4, 0, RTN_UNICAST, 0};
    in6_addr dst = v6(0x2003, 0xdb8, 0);
    put_attr(q, RTA_DST, &dst, 16);
    if (!n) return q;
    nlattr* mp = (nlattr*)tail_of(q);
    mp->nla_type = RTA_MULTIPATH;
    u8* p = (u8*)(mp + 1);
    for (int i = 0; i < n; i++) {
        u16 len = (u16)(8 + (hops[i].gateway ? 20 : 0));
        memcpy(p, &len, 2);
        p[2] = 0;
        p[3] = (u8)(hops[i].weight - 1);
        memcpy(p + 4, &hops[i].ifindex, 4);
        if (hops[i].gateway) {
            nlattr gw = {20, RTA_GATEWAY};
            memcpy(p + 8, &gw, 4);
            memcpy(p + 12, hops[i].gateway, 16);
        }
        p += len;
    }
    mp->nla_len = (u16)(p - (u8*)mp);
    q.h.nlmsg_len = NLMSG_ALIGN(q.h.nlmsg_len) + NLA_ALIGN(mp->nla_len);
    return q;
}

int exchange(socket* s, request& q) { return ktest_rtnl::rt_call(s, &q.h); }

// The dump message of 2003:db8::/64, printed as a capture record.
bool capture_group(socket* s, unsigned* attrs_seen) {
    bool found = false;
    bool ok = dump_routes6(s, 0, [&](nlmsghdr* h, rtmsg* rm) {
        if (rm->rtm_dst_len != 64) return;
        const nlattr* a;
        int rem;
        nla_for_each_attr(a, (nlattr*)(rm + 1), (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(rtmsg)), rem)
            *attrs_seen |= 1u << nla_type(a);
        ktest_diag("pcap-rtnl6-mpath a1b2c3d400020004000000000000000000040000000000fd");
        static char line[2 * 1024 + 128];
        unsigned mlen = h->nlmsg_len < 1024 ? h->nlmsg_len : 1024;
        int n = snprintf(line, sizeof(line), "00000000000000000000%04x0000%04x00000338000000000000000000000000",
                         mlen + 16, mlen + 16);
        for (unsigned i = 0; i < mlen; i++) n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", ((const u8*)h)[i]);
        ktest_diag("pcap-rtnl6-mpath %s", line);
        found = true;
    });
    return ok && found;
}

fib6_route* group_of(const in6_addr& dst) {
    fib6_route_table* t = fib6_table_get(&init_net, RT6_TABLE_MAIN);
    spinlock_bh_guard g(&t->lock);
    fib6_node* fn = fib6_tree_locate(&t->root, &dst, 64, true);
    return fn ? fn->leaf : nullptr;
}

}  // namespace

KTEST(ipv6_route_multipath, records_become_one_group_and_leave_one_by_one) {
    local_irq_enable();
    net_device* a = new_eth("rmn0", 0x51);
    net_device* b = new_eth("rmn1", 0x52);
    KT_ASSERT(a && b);
    const in6_addr gw_a = v6(0xfe80, 0, 0x19), gw_b = v6(0xfe80, 0, 0x29), dst = v6(0x2003, 0xdb8, 0);
    socket* s = ktest_rtnl::rt_sock(0);
    KT_ASSERT(s);
    // The same gateway twice, or a record without one: nothing is added.
    hop twice[2] = {{a->ifindex, 1, &gw_a}, {a->ifindex, 1, &gw_a}};
    request q = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, twice, 2);
    KT_CHECK_EQ(exchange(s, q), -EEXIST);
    hop bare[2] = {{a->ifindex, 1, &gw_a}, {b->ifindex, 1, nullptr}};
    q = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, bare, 2);
    KT_CHECK_EQ(exchange(s, q), -EINVAL);
    KT_CHECK_STREQ(ktest_rtnl::ack_text, "Device only routes can not be added for IPv6 using the multipath API.");
    KT_CHECK(!group_of(dst));
    // Weights 1 and 3: one group, bounds at a quarter and the top.
    hop two[2] = {{a->ifindex, 1, &gw_a}, {b->ifindex, 3, &gw_b}};
    q = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, two, 2);
    KT_CHECK_EQ(exchange(s, q), 0);
    fib6_route* first = group_of(dst);
    KT_ASSERT(first && first->next);
    KT_CHECK_EQ(first->nsiblings, 1u);
    KT_CHECK_EQ(first->nh.weight, 1);
    KT_CHECK_EQ(first->next->nh.weight, 3);
    KT_CHECK_EQ(atomic_read(&first->nh.upper_bound), 0x1fffffff);
    KT_CHECK_EQ(atomic_read(&first->next->nh.upper_bound), 0x7fffffff);
    // The dump writes the group once, as a multipath attribute.
    unsigned seen = 0;
    KT_CHECK(capture_group(s, &seen));
    KT_CHECK(seen & (1u << RTA_MULTIPATH));
    KT_CHECK(!(seen & (1u << RTA_GATEWAY)) && !(seen & (1u << RTA_OIF)));
    // Deleting one record leaves the other as a plain route.
    q = route_request(RTM_DELROUTE, 0, two, 1);
    KT_CHECK_EQ(exchange(s, q), 0);
    fib6_route* left = group_of(dst);
    KT_ASSERT(left);
    KT_CHECK_EQ(left->nsiblings, 0u);
    KT_CHECK(left->nh.dev == b && !left->next);
    q = route_request(RTM_DELROUTE, 0, two + 1, 1);
    KT_CHECK_EQ(exchange(s, q), 0);
    KT_CHECK(!group_of(dst));
    sock_release(s);
    unregister_netdev(a);
    unregister_netdev(b);
}

namespace {

// What a routing-notifier listener heard of 2003:db8::/64.
struct heard_event {
    unsigned long event;
    unsigned nsiblings;
};
heard_event heard[16];
int heard_count;

int listen_routes(notifier_entry*, unsigned long event, void* ptr) {
    fib_notifier_info* info = (fib_notifier_info*)ptr;
    if (info->family != 10) return 0;
    fib6_entry_notifier_info* e = (fib6_entry_notifier_info*)ptr;
    const in6_addr dst = v6(0x2003, 0xdb8, 0);
    if (e->rt->dst_len != 64 || !ipv6_addr_equal(&e->rt->dst, &dst) || heard_count == 16) return 0;
    heard[heard_count++] = {event, e->nsiblings};
    return 0;
}

bool heard_just(unsigned long event, unsigned nsiblings) {
    bool ok = heard_count == 1 && heard[0].event == event && heard[0].nsiblings == nsiblings;
    if (!ok)
        for (int i = 0; i < heard_count; i++) ktest_diag("heard %lu with %u siblings", heard[i].event, heard[i].nsiblings);
    heard_count = 0;
    return ok;
}

}  // namespace

KTEST(ipv6_route_multipath, routing_notifiers_hear_a_group_once) {
    local_irq_enable();
    net_device* a = new_eth("rmn2", 0x53);
    net_device* b = new_eth("rmn3", 0x54);
    KT_ASSERT(a && b);
    const in6_addr gw_a = v6(0xfe80, 0, 0x19), gw_b = v6(0xfe80, 0, 0x29), dst = v6(0x2003, 0xdb8, 0);
    socket* s = ktest_rtnl::rt_sock(0);
    KT_ASSERT(s);
    notifier_entry nb = {listen_routes, nullptr, 0};
    KT_ASSERT(fib_notifier_register_listener(&init_net, &nb) == 0);
    heard_count = 0;
    unsigned seq = fib6_notifier_sequence(&init_net);
    // A group added over netlink: one replace carrying its sibling.
    hop two[2] = {{a->ifindex, 1, &gw_a}, {b->ifindex, 1, &gw_b}};
    request q = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, two, 2);
    KT_CHECK_EQ(exchange(s, q), 0);
    KT_CHECK(heard_just(FIB6_NOTIFY_REPLACE, 1));
    KT_CHECK(fib6_notifier_sequence(&init_net) != seq);
    // A replay tells a new listener of the node's first route, once.
    KT_CHECK_EQ(fib6_notifier_replay(&init_net, &nb, nullptr), 0);
    KT_CHECK(heard_just(FIB6_NOTIFY_REPLACE, 1));
    // Deleted without a gateway: one deletion for the whole group.
    q = route_request(RTM_DELROUTE, 0, two, 0);
    KT_CHECK_EQ(exchange(s, q), 0);
    KT_CHECK(heard_just(FIB6_NOTIFY_DELETE, 1));
    KT_CHECK(!group_of(dst));
    // Routes added one at a time: the first replaces, the second appends.
    KT_CHECK_EQ(gateway_route(a, dst, 64, gw_a, true), 0);
    KT_CHECK(heard_just(FIB6_NOTIFY_REPLACE, 0));
    KT_CHECK_EQ(gateway_route(b, dst, 64, gw_b, true), 0);
    KT_CHECK(heard_just(FIB6_NOTIFY_APPEND, 0));
    KT_CHECK_EQ(gateway_route(a, dst, 64, gw_a, false), 0);
    KT_CHECK_EQ(gateway_route(b, dst, 64, gw_b, false), 0);
    heard_count = 0;
    fib_notifier_unregister_listener(&init_net, &nb);
    sock_release(s);
    unregister_netdev(a);
    unregister_netdev(b);
}
