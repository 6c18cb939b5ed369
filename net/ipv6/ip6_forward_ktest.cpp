// Forwarding between two Ethernet test devices (transit traffic cannot
// cross lo): the forwarding switch, hop limits, the forwarding MTU, the
// source checks, redirects with their rate limit and a proxied
// solicitation.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

// fwd0 (2001:db8:a::1, fe80::1) with the peer 2001:db8:a::9 and another
// host 2001:db8:a::77; fwd1 (2001:db8:b::1, MTU 1280) with 2001:db8:b::9.
struct rig {
    net_device *in, *out;
    inet6_address* addrs[3];
    neighbour* neigh[3];
    int saved_forwarding;
    bool ok;
};

constexpr in6_addr net_a = v6(0x2001, 0xdb8, 0), net_b = v6(0x2002, 0xdb8, 0);
constexpr in6_addr peer_a = v6(0x2001, 0xdb8, 9), other_a = v6(0x2001, 0xdb8, 0x77), peer_b = v6(0x2002, 0xdb8, 9);
constexpr u8 other_mac[6] = {0x02, 0, 0, 0, 0, 0x77};

rig rig_up(const char* in_name, const char* out_name) {
    rig r{};
    r.in = new_eth(in_name, 0x11);
    r.out = new_eth(out_name, 0x12, 1280);
    if (!r.in || !r.out) return r;
    r.addrs[0] = add_addr(r.in, v6(0x2001, 0xdb8, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    r.addrs[1] = add_addr(r.in, v6(0xfe80, 0, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    r.addrs[2] = add_addr(r.out, v6(0x2002, 0xdb8, 1), IFA_F_PERMANENT | IFA_F_NODAD);
    for (inet6_address* a : r.addrs)
        if (IS_ERR(a)) return r;
    if (device_route(r.in, net_a, 64, RTN_UNICAST, true) || device_route(r.out, net_b, 64, RTN_UNICAST, true))
        return r;
    r.neigh[0] = permanent_neighbour(r.in, peer_a, peer_mac);
    r.neigh[1] = permanent_neighbour(r.in, other_a, other_mac);
    r.neigh[2] = permanent_neighbour(r.out, peer_b, peer_mac);
    msleep(50);  // the addresses leave their DAD work
    r.saved_forwarding = init_net.ipv6.devconf_all->forwarding;
    init_net.ipv6.devconf_all->forwarding = 1;
    inet6_dev_peek(r.in)->conf.forwarding = 1;
    inet6_dev_peek(r.out)->conf.forwarding = 1;
    r.ok = r.neigh[0] && r.neigh[1] && r.neigh[2];
    forget_sent();
    return r;
}

void rig_down(rig& r) {
    init_net.ipv6.devconf_all->forwarding = r.saved_forwarding;
    for (neighbour* n : r.neigh)
        if (n) neigh_release_ref(n);
    for (inet6_address* a : r.addrs)
        if (!IS_ERR_OR_NULL(a)) inet6_addr_release(a);
    if (r.in) device_route(r.in, net_a, 64, RTN_UNICAST, false);
    if (r.out) device_route(r.out, net_b, 64, RTN_UNICAST, false);
    if (r.in) unregister_netdev(r.in);
    if (r.out) unregister_netdev(r.out);
}

u64 ns_stat(int field) { return init_net.ipv6.ip_stats[field]; }

}  // namespace

KTEST(ipv6_forward, switch_hop_limits_sources_and_the_mtu) {
    local_irq_enable();
    rig r = rig_up("fwd0", "fwd1");
    KT_ASSERT(r.ok);
    inet6_device* in_idev = inet6_dev_peek(r.in);
    inet6_device* out_idev = inet6_dev_peek(r.out);
    // Forwarding off: an address error, nothing leaves.
    init_net.ipv6.devconf_all->forwarding = 0;
    u64 addr_errors = ns_stat(IP6_MIB_INADDRERRORS);
    receive_packet(r.in, peer_a, peer_b, 59, nullptr, 16, 64);
    KT_CHECK_EQ(ns_stat(IP6_MIB_INADDRERRORS), addr_errors + 1);
    KT_CHECK(!find_sent(r.out, 59));
    init_net.ipv6.devconf_all->forwarding = 1;
    // Hop limit 2 leaves with 1 to the peer's address.
    u64 forwarded = out_idev->ip_stats[IP6_MIB_OUTFORWDATAGRAMS];
    receive_packet(r.in, peer_a, peer_b, 59, nullptr, 16, 2);
    const sent_frame* f = find_sent(r.out, 59);
    KT_ASSERT(f);
    KT_CHECK_EQ(f->data[14 + 7], 1);
    KT_CHECK(!memcmp(f->data, peer_mac, 6));
    KT_CHECK_EQ(out_idev->ip_stats[IP6_MIB_OUTFORWDATAGRAMS], forwarded + 1);
    // Hop limit 1: time exceeded back to the sender.
    forget_sent();
    u64 hdr_errors = in_idev->ip_stats[IP6_MIB_INHDRERRORS];
    receive_packet(r.in, peer_a, peer_b, 59, nullptr, 16, 1);
    const sent_frame* te = find_sent(r.in, 58, 3);
    KT_ASSERT(te);
    KT_CHECK_EQ(te->data[55], 0);
    KT_CHECK(!find_sent(r.out, 59));
    KT_CHECK_EQ(in_idev->ip_stats[IP6_MIB_INHDRERRORS], hdr_errors + 1);
    // 1500 bytes towards the 1280-byte link: packet too big of 1280.
    forget_sent();
    u64 too_big = in_idev->ip_stats[IP6_MIB_INTOOBIGERRORS];
    u64 frag_fails = out_idev->ip_stats[IP6_MIB_FRAGFAILS];
    receive_packet(r.in, peer_a, peer_b, 59, nullptr, 1500 - 40, 64);
    const sent_frame* ptb = find_sent(r.in, 58, 2);
    KT_ASSERT(ptb);
    KT_CHECK_EQ(get_unaligned_be32(ptb->data + 58), 1280u);
    KT_CHECK(!find_sent(r.out, 59));
    KT_CHECK_EQ(in_idev->ip_stats[IP6_MIB_INTOOBIGERRORS], too_big + 1);
    KT_CHECK_EQ(out_idev->ip_stats[IP6_MIB_FRAGFAILS], frag_fails + 1);
    // A link-local source is not a neighbour of the far link.
    forget_sent();
    in6_addr ll_peer = v6(0xfe80, 0, 9), ll_net = v6(0xfe80, 0, 0);
    KT_CHECK_EQ(device_route(r.in, ll_net, 64, RTN_UNICAST, true), 0);
    neighbour* lln = permanent_neighbour(r.in, ll_peer, peer_mac);
    addr_errors = ns_stat(IP6_MIB_INADDRERRORS);
    receive_packet(r.in, ll_peer, peer_b, 59, nullptr, 16, 64);
    const sent_frame* du = find_sent(r.in, 58, 1);
    KT_ASSERT(du);
    KT_CHECK_EQ(du->data[55], 2);
    KT_CHECK_EQ(ns_stat(IP6_MIB_INADDRERRORS), addr_errors + 1);
    if (lln) neigh_release_ref(lln);
    device_route(r.in, ll_net, 64, RTN_UNICAST, false);
    rig_down(r);
}

KTEST(ipv6_forward, redirects_six_at_once_then_one_a_second) {
    local_irq_enable();
    rig r = rig_up("fwd2", "fwd3");
    KT_ASSERT(r.ok);
    // Packets for a host on the link they came from: each leaves again,
    // and the sender is told of the better first hop. The sender is new:
    // the errors of the other cases took tokens of peer_a's peer record.
    const in6_addr sender = v6(0x2001, 0xdb8, 0x78);
    neighbour* sn = permanent_neighbour(r.in, sender, peer_mac);
    KT_ASSERT(sn);
    for (int i = 0; i < 8; i++) receive_packet(r.in, sender, other_a, 59, nullptr, 16, 64);
    KT_CHECK_EQ(count_sent(r.in, 59), 8);
    KT_CHECK_EQ(count_sent(r.in, 58, NDISC_REDIRECT), 6);
    const sent_frame* rd = find_sent(r.in, 58, NDISC_REDIRECT);
    KT_ASSERT(rd);
    const ipv6hdr* h = (const ipv6hdr*)(rd->data + 14);
    KT_CHECK(ipv6_addr_equal(&h->daddr, &sender));
    KT_CHECK_EQ(h->saddr.s6_addr[0], 0xfe);  // from the link-local address
    KT_CHECK_EQ(h->hop_limit, 255);
    const u8* m = rd->data + 54;
    KT_CHECK(!memcmp(m + 8, &other_a, 16) && !memcmp(m + 24, &other_a, 16));
    // The target's link-layer address, then the redirected packet.
    KT_CHECK(m[40] == ND_OPT_TARGET_LL_ADDR && m[41] == 1 && !memcmp(m + 42, other_mac, 6));
    KT_CHECK_EQ(m[48], ND_OPT_REDIRECT_HDR);
    KT_CHECK_EQ(m[49], (40 + 16 + 8) / 8);
    KT_CHECK_EQ(h->payload_len, 40 + 8 + 64);
    msleep(1000);
    forget_sent();
    for (int i = 0; i < 2; i++) receive_packet(r.in, sender, other_a, 59, nullptr, 16, 64);
    KT_CHECK_EQ(count_sent(r.in, 58, NDISC_REDIRECT), 1);
    neigh_release_ref(sn);
    rig_down(r);
}

KTEST(ipv6_forward, a_proxied_solicitation_keeps_its_hop_limit) {
    local_irq_enable();
    rig r = rig_up("fwd4", "fwd5");
    KT_ASSERT(r.ok);
    int saved_proxy = init_net.ipv6.devconf_all->proxy_ndp;
    init_net.ipv6.devconf_all->proxy_ndp = 1;
    in6_addr proxied = v6(0x2002, 0xdb8, 0x50);
    KT_ASSERT(pneigh_add(&nd_tbl, &init_net, &proxied, r.in, 0, 0, false) == 0);
    u8 ns[24 + 8] = {NDISC_NEIGHBOUR_SOLICITATION};
    memcpy(ns + 8, &proxied, 16);
    ns[24] = ND_OPT_SOURCE_LL_ADDR;
    ns[25] = 1;
    memcpy(ns + 26, peer_mac, 6);
    receive_icmp6(r.in, peer_a, proxied, ns, sizeof(ns));
    const sent_frame* na = find_sent(r.in, 58, NDISC_NEIGHBOUR_ADVERTISEMENT);
    KT_ASSERT(na);
    const nd_msg* m = (const nd_msg*)(na->data + 54);
    KT_CHECK(ipv6_addr_equal(&m->target, &proxied));
    KT_CHECK_EQ(m->word, ND_NA_SOLICITED);
    KT_CHECK(!find_sent(r.out, 58));
    pneigh_remove(&nd_tbl, &init_net, &proxied, r.in);
    init_net.ipv6.devconf_all->proxy_ndp = saved_proxy;
    rig_down(r);
}

KTEST(ipv6_forward, router_alerts_go_to_the_registered_raw_sockets) {
    local_irq_enable();
    rig r = rig_up("fwd6", "fwd7");
    KT_ASSERT(r.ok);
    socket* raw = nullptr;
    socket* udp = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_RAW, &raw) == 0);
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
    KT_CHECK_EQ(ipv6_router_alert_control(udp->sk, 0), -ENOPROTOOPT);
    KT_CHECK_EQ(ipv6_router_alert_control(raw->sk, 0), 0);
    KT_CHECK_EQ(ipv6_router_alert_control(raw->sk, 1), -EADDRINUSE);
    // Hop-by-hop: router alert of the given value, then PadN; nothing
    // follows (59), which tells the forwarded copies from the device's own
    // MLD reports (hop-by-hop, then ICMPv6) in what the rig sent.
    u8 hbh[8 + 16] = {59, 0, 5, 2, 0, 0, 1, 0};
    receive_packet(r.in, peer_a, peer_b, 0, hbh, sizeof(hbh), 64);
    KT_CHECK_EQ(skb_queue_len(&raw->sk->sk_receive_queue), 1u);
    KT_CHECK(!find_sent(r.out, 0, 59));
    // Another value is forwarded; so is every alert once the socket left.
    hbh[5] = 1;
    receive_packet(r.in, peer_a, peer_b, 0, hbh, sizeof(hbh), 64);
    KT_CHECK_EQ(count_sent(r.out, 0, 59), 1);
    KT_CHECK_EQ(ipv6_router_alert_control(raw->sk, -1), 0);
    hbh[5] = 0;
    receive_packet(r.in, peer_a, peer_b, 0, hbh, sizeof(hbh), 64);
    KT_CHECK_EQ(count_sent(r.out, 0, 59), 2);
    KT_CHECK_EQ(skb_queue_len(&raw->sk->sk_receive_queue), 1u);
    // Closing a registered socket leaves the chain.
    KT_CHECK_EQ(ipv6_router_alert_control(raw->sk, 0), 0);
    sock_release(raw);
    receive_packet(r.in, peer_a, peer_b, 0, hbh, sizeof(hbh), 64);
    KT_CHECK_EQ(count_sent(r.out, 0, 59), 3);
    sock_release(udp);
    rig_down(r);
}
