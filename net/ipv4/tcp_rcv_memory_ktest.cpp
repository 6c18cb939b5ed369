// Receive memory against the receive buffer: a segment is taken while
// the memory already in use fits the buffer, even when its own truesize
// goes past it, so the last segment of a window advertised before the
// buffer filled is queued, not dropped for the peer to send again.
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_rcv_memory, last_segment_of_a_full_buffer_is_queued) {
    local_irq_enable();
    constexpr unsigned n = 1000;
    static char data[3 * n];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = (char)('a' + i % 23);
    // In order: the second segment finds the memory at the buffer's size.
    // Out of order: the window's last segment finds it so behind a hole,
    // which the first segment then fills.
    const struct {
        bool in_order;
        u16 port;
    } cases[] = {{true, 5860}, {false, 5861}};
    for (const auto& k : cases) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, k.port));
        struct sock* sk = t.server->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        const u32* ext = t.ns->inet.mib->ext;
        const u32 qdrops = ext[NET_MIB_TCPRCVQDROP], ofodrops = ext[NET_MIB_TCPOFODROP],
                  pruned = ext[NET_MIB_RCVPRUNED];
        const int rcvbuf = sk->sk_rcvbuf;
        const u32 next = tp->recv_next;
        KT_CHECK(tp->recv_wnd >= 3 * n);
        // Segment i of the window, from the server's peer.
        auto arrive = [&](unsigned i) {
            skbuff* skb = tcp_ktest_segment(&t, next + i * n, TCPHDR_ACK | TCPHDR_PSH, data + i * n, n);
            KT_CHECK(skb);
            if (skb) tcp_ktest_receive(skb);
        };
        const unsigned first = k.in_order ? 0 : 1;
        arrive(first);
        const int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
        KT_CHECK(rmem > 0);
        sk->sk_rcvbuf = rmem;
        tp->fastpath_word = 0;
        arrive(first + 1);
        KT_CHECK(atomic_read(&sk->sk_backlog.rmem_alloc) > rmem);
        if (!k.in_order) {
            sk->sk_rcvbuf = rcvbuf;
            arrive(0);
        }
        const unsigned total = (first + 2) * n;
        KT_CHECK_EQ(tp->recv_next, next + total);
        KT_CHECK_EQ(ext[NET_MIB_TCPRCVQDROP], qdrops);
        KT_CHECK_EQ(ext[NET_MIB_TCPOFODROP], ofodrops);
        KT_CHECK_EQ(ext[NET_MIB_RCVPRUNED], pruned);
        sk->sk_rcvbuf = rcvbuf;
        static char got[3 * n];
        unsigned have = 0;
        for (int i = 0; i < 8 && have < total; i++) {
            int r = tcp_ktest_server_read(&t, got + have, total - have);
            if (r <= 0) break;
            have += (unsigned)r;
        }
        KT_CHECK_EQ(have, total);
        KT_CHECK(!memcmp(got, data, total));
        tcp_ktest_conn_close(&t);
    }
}
