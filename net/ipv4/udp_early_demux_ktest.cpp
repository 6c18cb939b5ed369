// Early demultiplexing of UDP: datagrams received without a route (as
// from a network device) find their connected socket before routing; the
// socket remembers the input route, and later datagrams come in on it
// without a lookup. With the switch off nothing is remembered.
#include <orvex/delay.h>
#include <orvex/dst.h>
#include <orvex/interrupt.h>
#include <orvex/err.h>
#include <orvex/inet_sock.h>
#include <orvex/igmp.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/udp.h>

#include "netns_ktest.h"

namespace {


sockaddr_in loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;  // big-endian: host order is network order
    a.sin_addr = ip4_hton(0x7f000001);
    return a;
}

// A bound socket connected to the other port.
socket* connected(net* ns, u16 own, u16 peer) {
    socket* s;
    if (sock_create_kern(ns, AF_INET, SOCK_DGRAM, 0, &s)) return nullptr;
    sockaddr_in a = loopback(own), b = loopback(peer);
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a)) || kernel_connect(s, (sockaddr*)&b, sizeof(b), 0)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A datagram from 127.0.0.1 port sport to daddr port dport as lo hands
// it up from the wire: an Ethernet frame (to the group's link address for
// a multicast daddr) with no route.
skbuff* frame(net* ns, u32 daddr, u16 sport, u16 dport, const char* text) {
    const unsigned n = (unsigned)strlen(text);
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 32);
    u8* p = (u8*)skb_put_zero(skb, 14 + 20 + 8 + n);
    const u32 g = ip4_ntoh(daddr);
    if ((g >> 28) == 0xe) {
        const u8 mac[6] = {0x01, 0x00, 0x5e, (u8)((g >> 16) & 0x7f), (u8)(g >> 8), (u8)g};
        memcpy(p, mac, 6);
    }
    p[12] = 0x08;  // lo's own address is zero
    iphdr* iph = (iphdr*)(p + 14);
    iph->ihl_version = 0x45;
    iph->tot_len = (u16)(20 + 8 + n);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = ip4_hton(0x7f000001);
    iph->daddr = daddr;
    ip_send_check(iph);
    udphdr* uh = (udphdr*)(iph + 1);
    uh->source = sport;
    uh->dest = dport;
    uh->len = (u16)(8 + n);  // no checksum
    memcpy(uh + 1, text, n);
    skb->dev = ns->loopback_dev;
    skb->proto = eth_type_trans(skb, ns->loopback_dev);
    return skb;
}

void receive(net* ns, u16 sport, u16 dport, const char* text) {
    skbuff* skb = frame(ns, ip4_hton(0x7f000001), sport, dport, text);
    if (!skb) return;
    rcu_read_lock();
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
}

socket* bound(net* ns, u16 port, bool shared) {
    socket* s;
    if (sock_create_kern(ns, AF_INET, SOCK_DGRAM, 0, &s)) return nullptr;
    s->sk->sk_reuse = shared;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// The socket early demultiplexing attaches to the frame, or null.
struct sock* attached(net* ns, u32 daddr, u16 dport) {
    skbuff* skb = frame(ns, daddr, 5399, dport, "group");
    if (!skb) return nullptr;
    skb_reset_network_header(skb);  // as the device layer does before IPv4 input
    rcu_read_lock();
    int reason = udp4_early_attach(skb);
    struct sock* sk = reason ? nullptr : skb->sk;
    rcu_read_unlock();
    kfree_skb(skb);
    return sk;
}

bool received(socket* s, const char* text) { return ktest_dgram_got(s, text, 40); }

}  // namespace

KTEST(udp_early_demux, connected_socket_keeps_its_input_route) {
    net* ns = ktest_netns_with_lo_up(true);
    KT_ASSERT(ns);
    const struct {
        u8 on;
        bool remembered;
    } cases[] = {{1, true}, {0, false}};
    u16 port = 5300;
    for (const auto& c : cases) {
        ns->inet.udp_early_demux = c.on;
        const u16 peer = (u16)(port + 1);
        socket* a = connected(ns, port, peer);
        KT_ASSERT(a);
        receive(ns, peer, port, "first");
        KT_CHECK(received(a, "first"));
        dst_record* kept = READ_ONCE(inet_sk(a->sk)->rx_dst);
        KT_CHECK_EQ(kept != nullptr, c.remembered);
        receive(ns, peer, port, "second");  // on the remembered route when there is one
        KT_CHECK(received(a, "second"));
        KT_CHECK(READ_ONCE(inet_sk(a->sk)->rx_dst) == kept);
        receive(ns, (u16)(port + 7), port, "stranger");  // not the connected peer: not for a
        KT_CHECK(!received(a, "stranger"));
        sock_release(a);
        port = (u16)(port + 2);
    }
    put_net(ns);
}

// A group datagram is attached early only to the one socket that takes it,
// and only for a group the device joined.
KTEST(udp_early_demux, group_datagram_to_its_only_socket) {
    net* ns = ktest_netns_with_lo_up(true);
    KT_ASSERT(ns);
    const u32 joined = ip4_hton(0xef010101), other = ip4_hton(0xef010102);  // 239.1.1.1, 239.1.1.2
    rtnl_lock();
    inet_mc_group_inc(__in_dev_get_rtnl(ns->loopback_dev), joined);
    rtnl_unlock();
    socket* a = bound(ns, 5320, true);
    KT_ASSERT(a);
    KT_CHECK(attached(ns, joined, 5320) == a->sk);
    KT_CHECK(attached(ns, other, 5320) == nullptr);  // a group lo did not join
    socket* b = bound(ns, 5320, true);
    KT_ASSERT(b);
    KT_CHECK(attached(ns, joined, 5320) == nullptr);  // two sockets take it
    sock_release(b);
    sock_release(a);
    rtnl_lock();
    inet_mc_group_dec(__in_dev_get_rtnl(ns->loopback_dev), joined);
    rtnl_unlock();
    put_net(ns);
}
