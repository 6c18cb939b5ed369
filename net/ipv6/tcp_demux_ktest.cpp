// TCPv6 early demultiplexing: a segment over ::1 for an established
// connection carries the connection's socket before routing; one for a
// port without a connection carries nothing.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/if_packet.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "../ipv4/netns_ktest.h"

namespace {

// Calls tcp6_early_demux directly on hand-built segments and looks at the socket it attaches. A
// listener and a client are connected over ::1 in a fresh namespace, and three port pairs are
// tried, of which just the first belongs to the client's connection.
sockaddr_in6 lo6(u16 port) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = in6addr_loopback;
    return s;
}

// A segment from ::1 port sport to ::1 port dport as it leaves input
// validation: data at the network header.
skbuff* segment(net_device* dev, u16 sport, u16 dport) {
    skbuff* skb = skb_alloc(64 + 40 + 20, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* p = (u8*)skb_put(skb, 40 + 20);
    memset(p, 0, 60);
    ipv6hdr* h = (ipv6hdr*)p;
    h->word0 = 0x60000000u;
    h->payload_len = 20;
    h->nexthdr = 6;
    h->hop_limit = 64;
    h->saddr = in6addr_loopback;
    h->daddr = in6addr_loopback;
    put_unaligned_be16(sport, p + 40);
    put_unaligned_be16(dport, p + 42);
    // The upper four bits count 32-bit words: 5 means 20 bytes, the shortest header the
    // demultiplexer accepts. 0x10 is the ACK flag.
    p[40 + 12] = 5 << 4;
    p[40 + 13] = 0x10;
    skb_reset_network_header(skb);
    // The ports are read through the transport header, which has to be set by hand here, 40 bytes
    // past the network header.
    skb->trans_offset = (u16)(skb->net_offset + 40);
    skb->dev = dev;
    skb->pkttype = PACKET_HOST;
    return skb;
}

u16 local_port(socket* s) {
    sockaddr_in6 a{};
    s->ops->getname(s, (sockaddr*)&a, 0);
    return ntohs(a.sin6_port);
}

}  // namespace

KTEST(ipv6_tcp_demux, an_established_connection_is_found_before_routing) {
    local_irq_enable();
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    msleep(50);  // ::1 on lo
    socket *l = nullptr, *c = nullptr;
    KT_ASSERT(sock_create_kern(ns, AF_INET6, SOCK_STREAM, 6, &l) == 0);
    KT_ASSERT(sock_create_kern(ns, AF_INET6, SOCK_STREAM, 6, &c) == 0);
    sockaddr_in6 a = lo6(5555);
    KT_CHECK_EQ(kernel_bind(l, (sockaddr*)&a, sizeof(a)), 0);
    KT_CHECK_EQ(kernel_listen(l, 4), 0);
    KT_CHECK_EQ(kernel_connect(c, (sockaddr*)&a, sizeof(a), 0), 0);
    u16 cport = local_port(c);
    // Segments run from the listener to the client, so 5555 is the source. The other rows change
    // one port each, which shows that both ports take part in the match.
    struct {
        u16 sport, dport;
        bool found;
    } const rows[] = {{5555, cport, true}, {5555, (u16)(cport + 1), false}, {5556, cport, false}};
    for (const auto& r : rows) {
        skbuff* skb = segment(ns->loopback_dev, r.sport, r.dport);
        KT_ASSERT(skb);
        // A route may be attached without a reference of its own, which is valid only inside a
        // read section.
        rcu_read_lock();
        tcp6_early_demux(skb);
        rcu_read_unlock();
        KT_CHECK_EQ(skb->sk == c->sk, r.found);
        KT_CHECK_EQ(skb->sk != nullptr, r.found);
        // Freeing the segment runs its release hook, which returns the socket reference the lookup
        // took.
        kfree_skb(skb);
    }
    sock_release(c);
    sock_release(l);
    put_net(ns);
}
