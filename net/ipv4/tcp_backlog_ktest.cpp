// The backlog of a socket its owner holds: what it may hold (twice the
// receive buffer, 64 KiB and half the send buffer) and the drop beyond.
#include <orvex/filter.h>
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
    skbuff* b = tcp_ktest_segment(&t, tp->recv_next + 3, TCPHDR_ACK | TCPHDR_PSH, "b", 1);  // beyond a gap: not joined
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

// The IPv4 early lookup: a segment of an established connection gets the
// connection and its remembered input route before routing, so it needs no
// route lookup; with tcp_early_demux off nothing is attached.
KTEST(tcp_backlog, early_lookup_attaches_the_connection_and_its_route) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5770));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "first", 5));
    dst_record* kept = READ_ONCE(inet_sk(sk)->rx_dst);
    KT_ASSERT(kept);
    for (int on = 1; on >= 0; on--) {
        t.ns->inet.tcp_early_demux = (u8)on;
        skbuff* skb = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH, "x", 1);
        KT_ASSERT(skb);
        skb_reset_network_header(skb);
        skb->iif = t.ns->loopback_dev->ifindex;
        rcu_read_lock();
        if (t.ns->inet.tcp_early_demux) tcp_ipv4_early_attach(skb);
        KT_CHECK_EQ(skb->sk == sk, on == 1);
        KT_CHECK_EQ(skb_dst(skb) == kept, on == 1);
        rcu_read_unlock();
        kfree_skb(skb);
    }
    // The whole receive path with the early lookup: the data arrives.
    t.ns->inet.tcp_early_demux = 1;
    KT_ASSERT(tcp_ktest_stream(&t, "second", 6));
    tcp_ktest_conn_close(&t);
}

// Pure ACKs waiting on the backlog of an owned socket join the last one
// when they match it; one with other ECN flags stays apart.
KTEST(tcp_backlog, matching_acks_coalesce_on_the_backlog) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5780));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "primer", 6));
    const u32* ext = t.ns->inet.mib->ext;
    const u32 coalesced = ext[NET_MIB_TCPBACKLOGCOALESCE];
    lock_sock_nested(sk, 0);
    const struct {
        u8 flags;
        u32 coalesced;
        int queued;
    } rows[] = {
        {TCPHDR_ACK, 0, 1},               // the first waits alone
        {TCPHDR_ACK, 1, 1},               // the same again: joined
        {TCPHDR_ACK, 2, 1},               // and again
        {TCPHDR_ACK | TCPHDR_ECE, 2, 2},  // other ECN flags: apart
        {TCPHDR_ACK, 2, 3},               // behind it: apart too
    };
    for (const auto& r : rows) {
        skbuff* skb = tcp_ktest_segment(&t, tp->recv_next, r.flags, "", 0);
        KT_ASSERT(skb);
        tcp_ktest_receive(skb);
        KT_CHECK_EQ(ext[NET_MIB_TCPBACKLOGCOALESCE] - coalesced, r.coalesced);
        int n = 0;
        for (skbuff* b = sk->sk_backlog.head; b; b = b->next) n++;
        KT_CHECK_EQ(n, r.queued);
    }
    release_sock(sk);
    KT_CHECK(tcp_ktest_stream(&t, "after", 5));
    tcp_ktest_conn_close(&t);
}

// Auto-corking: while an earlier segment is still in the host's queues
// (its transmit memory not yet returned) a short write waits at the tail
// and the next joins it; with tcp_autocorking off it leaves at once.
KTEST(tcp_backlog, short_writes_cork_while_a_segment_is_in_the_host) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5790));
    struct sock* c = t.client->sk;
    struct sock* srv = t.server->sk;
    tcp_endpoint* tp = tcp_sk(c);
    tp->nagle_mode |= TCP_NAGLE_OFF;  // no delay: each write would leave at once
    const u32* ext = t.ns->inet.mib->ext;
    for (int on = 1; on >= 0; on--) {
        net_tcp(t.ns)->tcp_autocorking = on;
        lock_sock_nested(srv, 0);  // no ACK: the first write stays unacknowledged
        msghdr m{};
        kvec v = {(void*)"a", 1};
        KT_ASSERT(kernel_sendmsg(t.client, &m, &v, 1, 1) == 1);
        const u32 corked = ext[NET_MIB_TCPAUTOCORKING];
        // As if the first segment still waited in a device queue.
        refcount_add(4096, &c->sk_wmem_alloc);
        kvec w = {(void*)"bc", 2};
        KT_ASSERT(kernel_sendmsg(t.client, &m, &w, 1, 2) == 2);
        KT_CHECK_EQ(ext[NET_MIB_TCPAUTOCORKING] - corked, (u32)on);
        KT_CHECK_EQ(tp->write_end_seq - tp->send_next, on ? 2u : 0u);  // corked: still unsent
        // The host gives the memory back: the queue resumes.
        refcount_sub_and_test(4096, &c->sk_wmem_alloc);
        lock_sock_nested(c, 0);
        tcp_push_pending(c);
        release_sock(c);
        KT_CHECK_EQ(tp->write_end_seq, tp->send_next);
        release_sock(srv);
        char got[8] = {0};
        KT_CHECK_EQ(tcp_ktest_server_read(&t, got, sizeof(got)), 3);
        KT_CHECK(!memcmp(got, "abc", 3));
    }
    net_tcp(t.ns)->tcp_autocorking = 1;
    tcp_ktest_conn_close(&t);
}

// A segment from the emergency reserves reaches only a socket that may use
// them: the receive filter drops it and counts PFMemallocDrop, and so does
// the backlog of a socket its owner holds.
KTEST(tcp_backlog, segments_from_the_reserves_are_counted_and_dropped) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5780));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "primer", 6));
    const u32* ext = t.ns->inet.mib->ext;
    const u32 drops = ext[NET_MIB_PFMEMALLOCDROP];
    skbuff* a = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH, "a", 1);
    KT_ASSERT(a);
    a->from_reserves = 1;
    tcp_ktest_receive(a);
    KT_CHECK_EQ(ext[NET_MIB_PFMEMALLOCDROP], drops + 1);
    skbuff* b = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK, "b", 1);
    KT_ASSERT(b);
    b->from_reserves = 1;
    KT_CHECK_EQ(sk_filter_trim_cap(sk, b, 1), (int)SKB_DROP_REASON_PFMEMALLOC);
    // A socket that may use the reserves takes it.
    sock_set_flag(sk, SOCK_MEMALLOC);
    KT_CHECK_EQ(sk_filter_trim_cap(sk, b, 1), 0);
    sock_reset_flag(sk, SOCK_MEMALLOC);
    kfree_skb(b);
    lock_sock_nested(sk, 0);
    skbuff* c = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH, "c", 1);
    KT_ASSERT(c);
    c->from_reserves = 1;
    bh_lock_sock(sk);
    KT_CHECK_EQ(tcp_backlog_enqueue(sk, c), (int)SKB_DROP_REASON_PFMEMALLOC);
    KT_CHECK_EQ(ext[NET_MIB_PFMEMALLOCDROP], drops + 3);
    KT_CHECK(!sk->sk_backlog.tail);
    release_sock(sk);
    tcp_ktest_conn_close(&t);
}

// Reading the FIN ends the stream once: the packet carrying it leaves the
// queue and the read position stops at the peer's last sequence, however
// often the reader asks again.
KTEST(tcp_read, the_fin_is_read_once) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5790));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "primer", 6));
    skbuff* f = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN, "end", 3);
    KT_ASSERT(f);
    tcp_ktest_receive(f);
    char buf[8];
    KT_CHECK_EQ(tcp_ktest_server_read(&t, buf, sizeof(buf)), 3);
    for (int i = 0; i < 3; i++) KT_CHECK_EQ(tcp_ktest_server_read(&t, buf, sizeof(buf)), 0);
    KT_CHECK_EQ(tp->read_seq, tp->recv_next);
    KT_CHECK(skb_queue_empty(&sk->sk_receive_queue));
    tcp_ktest_conn_close(&t);
}

// A receive queue that does not start at the read position is broken: the
// read says so and takes nothing from it.
KTEST(tcp_read, a_queue_beyond_the_read_position_is_reported) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5791));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "primer", 6));
    skbuff* g = skb_alloc(16, GFP_KERNEL);
    KT_ASSERT(g);
    memcpy(skb_put(g, 4), "gap!", 4);
    TCP_SKB_CB(g)->seg_start = tp->read_seq + 10;
    TCP_SKB_CB(g)->seg_end = tp->read_seq + 14;
    TCP_SKB_CB(g)->seg_flags = TCPHDR_ACK;
    lock_sock_nested(sk, 0);
    skb_queue_head(&sk->sk_receive_queue, g);
    release_sock(sk);
    const u32 before_read = tp->read_seq;
    char buf[8];
    KT_CHECK(ktest_logs("TCP recvmsg seq # bug: copied", [&] { tcp_ktest_server_read(&t, buf, sizeof(buf)); }));
    KT_CHECK_EQ(tp->read_seq, before_read);
    lock_sock_nested(sk, 0);
    __skb_unlink(g, &sk->sk_receive_queue);
    release_sock(sk);
    kfree_skb(g);
    tcp_ktest_conn_close(&t);
}
