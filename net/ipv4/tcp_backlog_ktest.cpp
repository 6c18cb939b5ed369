// The backlog of a socket its owner holds: what it may hold (twice the
// receive buffer, 64 KiB and half the send buffer) and the drop beyond.
#include <orvex/ktest.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_backlog, limit_follows_both_buffers_and_drops_beyond) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5760));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "primer", 6));
    sk->sk_rcvbuf = 131072;
    sk->sk_sndbuf = 16384;
    KT_CHECK_EQ(tcp_backlog_limit(sk), 335872u);
    const u32* ext = t.ns->inet.mib->ext;
    lock_sock_nested(sk, 0);
    // Exactly at the limit a segment still queues; one byte over, it drops.
    const u32 drops = ext[NET_MIB_TCPBACKLOGDROP];
    const unsigned queued = sk->sk_backlog.len + (unsigned)atomic_read(&sk->sk_backlog.rmem_alloc);
    sk->sk_backlog.len += 335872 - queued;
    skbuff* a = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH, "a", 1);
    KT_ASSERT(a);
    tcp_ktest_receive(a);
    KT_CHECK_EQ(ext[NET_MIB_TCPBACKLOGDROP], drops);
    KT_CHECK(sk->sk_backlog.tail == a);
    sk->sk_backlog.len = 335873 - (unsigned)atomic_read(&sk->sk_backlog.rmem_alloc);
    skbuff* b = tcp_ktest_segment(&t, tp->recv_next + 1, TCPHDR_ACK | TCPHDR_PSH, "b", 1);
    KT_ASSERT(b);
    tcp_ktest_receive(b);
    KT_CHECK_EQ(ext[NET_MIB_TCPBACKLOGDROP], drops + 1);
    KT_CHECK(sk->sk_backlog.tail == a);
    sk->sk_backlog.len = a->true_size;
    release_sock(sk);
    char got[4] = {0};
    KT_CHECK_EQ(tcp_ktest_server_read(&t, got, sizeof(got)), 1);
    KT_CHECK_EQ(got[0], 'a');
    // Huge buffers: the limit saturates.
    sk->sk_rcvbuf = 0x7fffffff;
    sk->sk_sndbuf = 0x7fffffff;
    KT_CHECK_EQ(tcp_backlog_limit(sk), 0xFFFFFFFFu);
    sk->sk_rcvbuf = 131072;
    sk->sk_sndbuf = 16384;
    tcp_ktest_conn_close(&t);
}
