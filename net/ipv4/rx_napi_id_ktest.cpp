// The NAPI context a socket hears from, which SO_INCOMING_NAPI_ID reports
// and busy polling spins on: an established TCP connection of either
// family and a connected UDP socket follow each packet (the UDP one also
// notes the processor); an unconnected UDP socket keeps the first context
// it heard.
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/ktest.h>
#include <orvex/udp.h>

#include "tcp_segment_ktest.h"

namespace {

sockaddr_in lo4(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = ip4_hton(0x7f000001);
    return a;
}

socket* udp_socket(net* ns, u16 own, u16 peer) {
    socket* s;
    if (sock_create_kern(ns, AF_INET, SOCK_DGRAM, 0, &s)) return nullptr;
    sockaddr_in a = lo4(own), b = lo4(peer);
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a)) || (peer && kernel_connect(s, (sockaddr*)&b, sizeof(b), 0))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A datagram from 127.0.0.1 port sport to dport, handed up by lo as from
// the NAPI context `id`.
void udp_receive(net* ns, u16 sport, u16 dport, u32 id) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return;
    skb_reserve_head(skb, 32);
    u8* p = (u8*)skb_put_zero(skb, 14 + 20 + 8 + 4);
    put_unaligned_be16(0x0800, p + 12);
    auto* iph = (iphdr*)(p + 14);
    iph->ihl_version = 0x45;
    iph->tot_len = 20 + 8 + 4;
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = iph->daddr = ip4_hton(0x7f000001);
    ip_send_check(iph);
    auto* uh = (udphdr*)(iph + 1);
    uh->source = htons(sport);
    uh->dest = htons(dport);
    uh->len = 8 + 4;  // no checksum
    memcpy(uh + 1, "napi", 4);
    skb->dev = ns->loopback_dev;
    skb->proto = eth_type_trans(skb, ns->loopback_dev);
    skb->busy_poll_id = id;
    tcp_ktest_receive(skb);
}

}  // namespace

KTEST(rx_napi_id, established_tcp_follows_its_segments) {
    local_irq_enable();
    for (int family : {AF_INET, AF_INET6}) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, family, 5710));
        struct sock* sk = t.server->sk;
        KT_ASSERT(tcp_ktest_stream(&t, "napi", 4));
        KT_CHECK(READ_ONCE(sk->sk_napi_id) < 2);  // lo's backlog is no context of its own
        for (u32 id : {77u, 78u}) {
            // The bytes again: a duplicate, which the connection takes only as news of its peer.
            skbuff* skb = tcp_ktest_segment(&t, tcp_sk(sk)->recv_next - 4, TCPHDR_ACK | TCPHDR_PSH, "napi", 4);
            KT_ASSERT(skb);
            skb->busy_poll_id = id;
            tcp_ktest_receive(skb);
            KT_CHECK_EQ(READ_ONCE(sk->sk_napi_id), id);
        }
        tcp_ktest_conn_close(&t);
    }
}

KTEST(rx_napi_id, connected_udp_follows_unconnected_keeps_the_first) {
    local_irq_enable();
    net* ns = ktest_netns_with_lo_up(true);
    KT_ASSERT(ns);
    socket* conn = udp_socket(ns, 5720, 5721);
    socket* open = udp_socket(ns, 5722, 0);
    KT_ASSERT(conn && open);
    const struct {
        socket* s;
        u16 dport;
        u32 id, want;
    } rows[] = {
        {conn, 5720, 77, 77}, {conn, 5720, 78, 78},  // connected: each datagram's context
        {open, 5722, 77, 77}, {open, 5722, 78, 77},  // unconnected: the first stays
    };
    for (const auto& r : rows) {
        udp_receive(ns, 5721, r.dport, r.id);
        char buf[8];
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        KT_CHECK_EQ(kernel_recvmsg(r.s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), 4);
        KT_CHECK_EQ(READ_ONCE(r.s->sk->sk_napi_id), r.want);
    }
    KT_CHECK_EQ(conn->sk->sk_incoming_cpu, smp_processor_id());
    KT_CHECK_EQ(open->sk->sk_incoming_cpu, -1);
    sock_release(open);
    sock_release(conn);
    put_net(ns);
}
