// A network namespace in use (lo up with its IPv4 and IPv6 addresses, an
// IPv4 and two IPv6 routes over lo, an ARP entry of a next hop, route-get
// answers of both families, a replaced IPv6 route, UDPv6 datagrams to ::1,
// over a route and to an unroutable host, a path-MTU result for one
// destination) is torn down: every reference its objects took on lo is
// given back, so lo's unregistration is left waiting only for the
// reference the test itself holds.
#include <orvex/arp.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/interrupt.h>
#include <orvex/ip_fib.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

struct route_request {
    nlmsghdr h;
    rtmsg r;
    u8 attrs[64];
};

// Appends attribute (type, data) to the request.
void put_attr(route_request& q, u16 type, const void* data, u16 len) {
    u8* at = (u8*)&q + q.h.nlmsg_len;
    nlattr a = {(u16)(4 + len), type};
    memcpy(at, &a, 4);
    memcpy(at + 4, data, len);
    q.h.nlmsg_len += (4 + len + 3) & ~3u;
}

route_request route_msg(u16 type, u8 family, u8 dst_len, const void* dst, int oif) {
    route_request q{};
    u16 flags = NLM_F_REQUEST | NLM_F_ACK;
    if (type == RTM_NEWROUTE) flags |= NLM_F_CREATE | NLM_F_EXCL;
    q.h = {(u32)(sizeof(nlmsghdr) + sizeof(rtmsg)), type, flags, 1, 0};
    q.r = {family, dst_len, 0, 0, RT_TABLE_MAIN, 4, (u8)(type == RTM_NEWROUTE ? RT_SCOPE_LINK : 0),
           (u8)(type == RTM_NEWROUTE ? RTN_UNICAST : 0), 0};
    put_attr(q, RTA_DST, dst, family == 2 ? 4 : 16);
    if (oif) put_attr(q, RTA_OIF, &oif, 4);
    return q;
}

route_request replace(route_request q) {
    q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE;
    return q;
}

// Sends the request; the answer's error (0 for a route message back).
int exchange(socket* s, route_request& q) {
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {&q, q.h.nlmsg_len};
    if (kernel_sendmsg(s, &m, &v, 1, q.h.nlmsg_len) != (int)q.h.nlmsg_len) return -EIO;
    alignas(8) static u8 reply[1024];
    msghdr r{};
    kvec rv = {reply, sizeof(reply)};
    if (kernel_recvmsg(s, &r, &rv, 1, sizeof(reply), MSG_DONTWAIT) < 16) return -EIO;
    auto* h = (nlmsghdr*)reply;
    if (h->nlmsg_type == NLMSG_ERROR) return ((nlmsgerr*)nlmsg_data(h))->error;
    return h->nlmsg_type == RTM_NEWROUTE ? 0 : -EPROTO;
}

u32 ip(u32 a, u32 b, u32 c, u32 d) { return ip4_hton(a << 24 | b << 16 | c << 8 | d); }

in6_addr v6(u16 a0, u16 a1, u16 a2, u16 last) {
    in6_addr a = {};
    u16 w[3] = {a0, a1, a2};
    for (int i = 0; i < 3; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    a.s6_addr[14] = (u8)(last >> 8);
    a.s6_addr[15] = (u8)last;
    return a;
}

// Sends one UDPv6 datagram to addr port 9 from s; the send's result.
int send6(socket* s, const in6_addr& addr) {
    sockaddr_in6 to = {AF_INET6, 0x0900, 0, addr, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    char payload[] = "teardown";
    kvec v = {payload, sizeof(payload)};
    return kernel_sendmsg(s, &m, &v, 1, sizeof(payload));
}

// A too-big report quoting a packet to daddr: the path's MTU becomes mtu.
void report_too_big(net* ns, const in6_addr& daddr, u32 mtu) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    auto* h = (ipv6hdr*)skb_put(skb, sizeof(ipv6hdr));
    memset(h, 0, sizeof(*h));
    h->word0 = 6u << 28;
    h->nexthdr = 17;
    h->saddr.s6_addr[15] = 1;
    h->daddr = daddr;
    ipv6_update_pmtu(skb, ns, cpu_to_be32(mtu), 0, 0, 0);
    kfree_skb(skb);
}

} // namespace

KTEST(netns_teardown, lo_is_released_by_every_holder) {
    local_irq_enable();
    net* ns = net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net);
    KT_ASSERT(!IS_ERR(ns));
    net_device* lo = ns->loopback_dev;
    rtnl_lock();
    int err = dev_open(lo, nullptr);
    rtnl_unlock();
    KT_ASSERT((err) == (0));

    socket* s = nullptr;
    KT_ASSERT((sock_create_kern(ns, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) == (0));
    u32 net4 = ip(10, 1, 0, 0), host4 = ip(10, 1, 2, 3), local4 = ip(127, 0, 0, 1);
    in6_addr net6a = v6(0x2001, 0xdb8, 0, 0), net6b = v6(0x2001, 0xdb8, 1, 0), host6 = v6(0x2001, 0xdb8, 0, 5);
    struct step {
        route_request q;
        int want;
    } steps[] = {
        {route_msg(RTM_NEWROUTE, 2, 16, &net4, lo->ifindex), 0},
        {route_msg(RTM_NEWROUTE, 10, 64, &net6a, lo->ifindex), 0},
        {route_msg(RTM_NEWROUTE, 10, 48, &net6b, lo->ifindex), 0},
        {route_msg(RTM_GETROUTE, 2, 32, &host4, 0), 0},
        {route_msg(RTM_GETROUTE, 2, 32, &local4, 0), 0},
        {route_msg(RTM_GETROUTE, 10, 128, &host6, 0), 0},
        // The route that answered is replaced while its copy is cached.
        {replace(route_msg(RTM_NEWROUTE, 10, 64, &net6a, lo->ifindex)), 0},
        {route_msg(RTM_GETROUTE, 10, 128, &host6, 0), 0},
    };
    for (auto& st : steps) KT_CHECK_EQ(exchange(s, st.q), st.want);
    sock_release(s);

    // UDPv6 through the local route, a route over lo (with a path-MTU
    // result of its own) and the namespace's null route.
    in6_addr loop6 = {}, far6 = v6(0x2001, 0xdb9, 0, 1);
    loop6.s6_addr[15] = 1;
    report_too_big(ns, host6, 1400);
    KT_ASSERT((sock_create_kern(ns, AF_INET6, SOCK_DGRAM, 17, &s)) == (0));
    struct send_case {
        in6_addr to;
        int want;
    } sends[] = {{loop6, 9}, {host6, 9}, {far6, -ENETUNREACH}};
    for (auto& c : sends) KT_CHECK_EQ(send6(s, c.to), c.want);
    sockaddr_in6 peer = {AF_INET6, 0x0900, 0, host6, 0};
    KT_CHECK_EQ(kernel_connect(s, (sockaddr*)&peer, sizeof(peer), 0), 0);
    msleep(20);
    sock_release(s);

    neighbour* n = arp_neigh_for_hop(lo, host4);
    KT_ASSERT(!IS_ERR_OR_NULL(n));
    neigh_release_ref(n);

    // Our own reference keeps lo unregistered but waiting; everything else
    // must let go of lo meanwhile.
    dev_ref_get(lo);
    put_net(ns);
    int count = 0;
    for (int i = 0; i < 300; i++) {
        msleep(10);
        count = refcount_read(&lo->dev_refs);
        if (lo->reg_state == NETREG_UNREGISTERED && count == 2) break;
    }
    KT_CHECK_EQ((int)lo->reg_state, (int)NETREG_UNREGISTERED);
    KT_CHECK_EQ(count, 2);
    dev_ref_put(lo);
}
