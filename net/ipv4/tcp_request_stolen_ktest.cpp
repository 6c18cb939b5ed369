// A segment whose lookup found a connection request that another path
// completed meanwhile: the request no longer stands in the table, so the
// segment must look again and reach the child that took its place, over
// IPv4 and IPv6. The request is held while its connection completes and
// then handed to the receive path as the early lookup's find, as a second
// processor's lookup would have left it; the child that request makes
// again is not kept.
#include <orvex/fs.h>
#include <orvex/if_packet.h>
#include <orvex/inet6_hashtables.h>
#include <orvex/ktest.h>

#include "tcp_segment_ktest.h"

extern "C" int tcp6_receive(skbuff* skb);

namespace {

// A segment from the client to the listener, with the data at the TCP
// header as the IP layers hand it up.
skbuff* client_segment(net* ns, struct sock* c, u32 seq, u32 ack, const char* data, unsigned n) {
    const unsigned nh = c->sk_family == AF_INET6 ? 40 : 20;
    skbuff* skb = skb_alloc(64 + nh + 20 + n, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    skb_reset_network_header(skb);
    tcp_ktest_fill_segment((u8*)skb_put_zero(skb, nh + 20 + n), c, true, seq, ack, TCPHDR_ACK | TCPHDR_PSH, data, n);
    skb_pull(skb, nh);
    skb_reset_transport_header(skb);
    skb->dev = ns->loopback_dev;
    skb->iif = ns->loopback_dev->ifindex;
    skb->pkttype = PACKET_HOST;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return skb;
}

// The connection request of the client's connection, with a reference.
struct sock* request_of(net* ns, struct sock* c) {
    const int lo = ns->loopback_dev->ifindex;
    if (c->sk_family == AF_INET6) {
        conn_hash_tables* h = net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
        return ipv6_lookup_established(ns, h, (const in6_addr*)c->sk_v6_rcv_saddr, htons(c->sk_num),
                                       (const in6_addr*)c->sk_v6_daddr, ntohs(c->sk_dport), lo, 0);
    }
    return ehash_lookup_connected(ns, c->sk_rcv_saddr, htons(c->sk_num), c->sk_daddr, ntohs(c->sk_dport), lo, 0);
}

} // namespace

KTEST(tcp_request_stolen, the_segment_finds_the_child_that_took_its_place) {
    local_irq_enable();
    static const struct {
        int family;
        u16 port;
    } cases[] = {{AF_INET, 5871}, {AF_INET6, 5872}};
    for (const auto& k : cases) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, k.family, k.port, 5));
        struct sock* c = t.client->sk;
        const u32 seq = tcp_sk(c)->send_next, ack = tcp_sk(c)->recv_next;
        struct sock* req = request_of(t.ns, c);
        KT_ASSERT(req && req->sk_state == TCP_NEW_SYN_RECV);
        // The client's first bytes complete the request into a child.
        msghdr m{};
        kvec v = {(void*)"first", 5};
        KT_CHECK_EQ(kernel_sendmsg(t.client, &m, &v, 1, 5), 5);
        // The same bytes again with more, as found by the earlier lookup.
        skbuff* skb = client_segment(t.ns, c, seq, ack, "firstsecond", 11);
        KT_ASSERT(skb);
        skb->sk = req;
        skb->release_hook = sock_edemux_release;
        // The child the stale request still makes goes at once: the
        // count of TCP sockets is back where it was (read with bottom
        // halves off, so no other socket comes or goes meanwhile).
        rcu_read_lock();
        local_bh_disable();
        const int sockets = atomic_read(tcp_prot.sockets_allocated);
        if (k.family == AF_INET6)
            tcp6_receive(skb);
        else
            tcp_ipv4_deliver(skb);
        const int sockets_after = atomic_read(tcp_prot.sockets_allocated);
        local_bh_enable();
        rcu_read_unlock();
        KT_CHECK_EQ(sockets_after, sockets);
        KT_ASSERT(!kernel_accept(t.listener, &t.server, O_NONBLOCK));
        char buf[16] = {};
        int n = 0;
        for (int i = 0; i < 20 && n < 11; i++) {
            int r = tcp_ktest_server_read(&t, buf + n, sizeof(buf) - 1 - (unsigned)n);
            if (r > 0) n += r;
            if (r <= 0) msleep(2);
        }
        ktest_diag("family %d: the child read %d bytes \"%s\"", k.family, n, buf);
        KT_CHECK_EQ(n, 11);
        KT_CHECK(!memcmp(buf, "firstsecond", 11));
        tcp_ktest_conn_close(&t);
    }
}
