// A window shut because receive memory ran short, and how it opens again:
// the receiver takes the peer's retransmission of bytes it had offered
// once it has room (a window shut with nothing else to read would never
// open), while a window shut because the buffer is full still drops new
// data; a sender whose retransmissions met the shut window and backed off
// sends again as soon as the window opens, not after the backed-off time;
// the receiver's sequence check goes by the largest edge it ever offered.
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_zero_window, window_taken_back_for_memory_takes_the_retransmission) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5870));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    const u32* ext = t.ns->inet.mib->ext;
    const int rcvbuf = sk->sk_rcvbuf;
    const u8 locks = sk->sk_userlocks;
    const u32 next = tp->recv_next;
    // The handshake offered a window: its edge is the largest yet.
    KT_CHECK_EQ(tp->recv_window_max_edge, tp->recv_window_base + tp->recv_wnd);
    KT_CHECK(after(tp->recv_window_max_edge, next + 8));
    // A window that closed at its edge (nothing offered past it) drops
    // new data; the ACK of the drop offers the window again.
    lock_sock_nested(sk, 0);
    const u32 wnd = tp->recv_wnd, edge = tp->recv_window_max_edge;
    tp->recv_wnd = 0;
    tp->recv_window_max_edge = tp->recv_next;
    tp->fastpath_word = 0;
    release_sock(sk);
    const u32 zero_drops = ext[NET_MIB_TCPZEROWINDOWDROP];
    skbuff* skb = tcp_ktest_segment(&t, next, TCPHDR_ACK | TCPHDR_PSH, "ijkl", 4);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(tp->recv_next, next);
    KT_CHECK_EQ(ext[NET_MIB_TCPZEROWINDOWDROP], zero_drops + 1);
    lock_sock_nested(sk, 0);
    tp->recv_wnd = wnd;
    tp->recv_window_base = next;
    if (after(edge, tp->recv_window_max_edge)) tp->recv_window_max_edge = edge;
    release_sock(sk);
    // Out of memory: the first segment is taken (nothing else is queued)
    // and the ACK takes the offered window back.
    sk->sk_rcvbuf = 1;
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    skb = tcp_ktest_segment(&t, next, TCPHDR_ACK | TCPHDR_PSH, "abcd", 4);
    KT_ASSERT(skb);
    atomic_add(2, &sk->sk_backlog.rmem_alloc);  // held outside the queue
    tcp_ktest_receive(skb);
    atomic_sub(2, &sk->sk_backlog.rmem_alloc);
    KT_CHECK_EQ(tp->recv_next, next + 4);
    KT_CHECK_EQ(tp->recv_wnd, 0u);
    // Room again; the peer's retransmission of what it had been offered
    // comes before any window update: it is taken.
    sk->sk_rcvbuf = rcvbuf;
    sk->sk_userlocks = locks;
    skb = tcp_ktest_segment(&t, next + 4, TCPHDR_ACK | TCPHDR_PSH, "efgh", 4);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(tp->recv_next, next + 8);
    KT_CHECK_EQ(ext[NET_MIB_TCPZEROWINDOWDROP], zero_drops + 1);
    char buf[16] = {};
    KT_CHECK_EQ(tcp_ktest_server_read(&t, buf, sizeof(buf)), 8);
    KT_CHECK(!memcmp(buf, "abcdefgh", 8));
    tcp_ktest_conn_close(&t);
}

KTEST(tcp_zero_window, opened_window_resends_at_once) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5871));
    struct sock* sk = t.server->sk;
    struct sock* peer = t.client->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    const u32* tcp = t.ns->inet.mib->tcp;
    // The peer is busy: what the server sends waits on its backlog, unacknowledged.
    lock_sock_nested(peer, 0);
    msghdr m{};
    kvec v = {(void*)"wxyz", 4};
    KT_CHECK_EQ(kernel_sendmsg(t.server, &m, &v, 1, 4), 4);
    // As after retransmissions answered with a shut window, backed off
    // three times: the timer is far away.
    lock_sock_nested(sk, 0);
    KT_CHECK_EQ(tp->unacked_count, 1u);
    tp->send_wnd = 0;
    icsk->backoff_exp = 3;
    conn_reset_timer(sk, ICSK_TIME_RETRANS, 20000, 120000);
    release_sock(sk);
    const u32 resent = tcp[TCP_MIB_RETRANSSEGS];
    // The window opens, nothing acknowledged.
    skbuff* skb = tcp_ktest_segment_acking(&t, tp->recv_next, tp->send_unacked, TCPHDR_ACK, "", 0);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK(tp->send_wnd > 0);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], resent + 1);
    KT_CHECK_EQ((u32)icsk->backoff_exp, 0u);
    KT_CHECK_EQ((u32)icsk->timer_event, (u32)ICSK_TIME_RETRANS);
    KT_CHECK((s32)(icsk->timeout - (u32)jiffies) <= (s32)icsk->rto_cur);
    // Another window update changes nothing more.
    skb = tcp_ktest_segment_acking(&t, tp->recv_next, tp->send_unacked, TCPHDR_ACK, "", 0);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], resent + 1);
    release_sock(peer);
    tcp_ktest_conn_close(&t);
}

// The sequence check's limit is the largest window edge ever offered:
// what a window taken back for memory had allowed is still acceptable;
// past that edge only a FIN, or anything while nothing waits to be read.
KTEST(tcp_zero_window, sequence_limit_is_the_largest_edge_offered) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5872));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    const u32* ext = t.ns->inet.mib->ext;
    // Something waits to be read.
    skbuff* skb = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_PSH, "abcd", 4);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    const u32 n = tp->recv_next;
    lock_sock_nested(sk, 0);
    const u32 base = tp->recv_window_base, wnd = tp->recv_wnd, edge = tp->recv_window_max_edge;
    const struct {
        const char* what;
        u32 wnd, edge;  // current window from n, largest edge offered (from n)
        u32 start, end; // from n
        bool fin, queued;
        int want;
    } rows[] = {
        {"window taken back, within the edge", 0, 1000, 100, 200, false, true, 0},
        {"window taken back, at the edge", 0, 1000, 0, 1000, false, true, 0},
        {"before the window", 1000, 1000, (u32)-8, (u32)-4, false, true, SKB_DROP_REASON_TCP_OLD_SEQUENCE},
        {"end past the edge, data waiting", 1000, 1000, 900, 1100, false, true,
         SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE},
        {"end past the edge, nothing waiting", 1000, 1000, 900, 1100, false, false, 0},
        {"past the edge by its FIN only", 1000, 1000, 900, 1001, true, true, 0},
        {"past the edge by more than a FIN", 1000, 1000, 900, 1002, true, true,
         SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE},
        {"start past the edge", 1000, 1000, 1001, 1002, false, false, SKB_DROP_REASON_TCP_INVALID_SEQUENCE},
        {"edge behind the next byte", 0, (u32)-10, 0, 4, false, true, SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE},
    };
    skbuff_queue held;
    skb_queue_head_init(&held);
    auto move = [](skbuff_queue* from, skbuff_queue* to) {
        while (skbuff* b = __skb_dequeue(from)) __skb_queue_tail(to, b);
    };
    for (const auto& r : rows) {
        tp->recv_window_base = n;
        tp->recv_wnd = r.wnd;
        tp->recv_window_max_edge = n + r.edge;
        if (!r.queued) move(&sk->sk_receive_queue, &held);
        int got = tcp_sequence_check(sk, n + r.start, n + r.end, r.fin);
        if (!r.queued) move(&held, &sk->sk_receive_queue);
        ktest_diag("%s: %d", r.what, got);
        KT_CHECK_EQ(got, r.want);
    }
    // A segment overrunning the edge while data waits is refused whole,
    // not queued past what was offered.
    tp->recv_window_base = n;
    tp->recv_wnd = 4;
    tp->recv_window_max_edge = n + 4;
    tp->fastpath_word = 0;
    release_sock(sk);
    const u32 beyond = ext[NET_MIB_BEYONDWINDOW];
    skb = tcp_ktest_segment(&t, n, TCPHDR_ACK | TCPHDR_PSH, "efghijkl", 8);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(tp->recv_next, n);
    KT_CHECK_EQ(ext[NET_MIB_BEYONDWINDOW], beyond + 1);
    lock_sock_nested(sk, 0);
    tp->recv_window_base = base;
    tp->recv_wnd = wnd;
    tp->recv_window_max_edge = edge;
    release_sock(sk);
    char buf[16] = {};
    KT_CHECK_EQ(tcp_ktest_server_read(&t, buf, sizeof(buf)), 4);
    KT_CHECK(!memcmp(buf, "abcd", 4));
    tcp_ktest_conn_close(&t);
}

// A reset one below the next byte (the peer's answer after its own FIN)
// ends a connection that has taken that FIN; in an open connection it is
// only challenged.
KTEST(tcp_zero_window, reset_after_the_peers_fin_ends_a_closing_connection) {
    local_irq_enable();
    const struct {
        bool fin_then_close;
        int want_state;
    } rows[] = {{true, TCP_CLOSE}, {false, TCP_ESTABLISHED}};
    u16 port = 5873;
    for (const auto& r : rows) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, port++));
        struct sock* sk = t.server->sk;
        struct sock* peer = t.client->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        // The real peer is busy: only made-up segments reach the server.
        lock_sock_nested(peer, 0);
        if (r.fin_then_close) {
            skbuff* fin = tcp_ktest_segment(&t, tp->recv_next, TCPHDR_ACK | TCPHDR_FIN, "", 0);
            KT_ASSERT(fin);
            tcp_ktest_receive(fin);
            KT_CHECK_EQ((int)sk->sk_state, (int)TCP_CLOSE_WAIT);
            KT_CHECK_EQ(kernel_sock_shutdown(t.server, 1), 0);  // no more to send
            KT_CHECK_EQ((int)sk->sk_state, (int)TCP_LAST_ACK);
        }
        skbuff* rst = tcp_ktest_segment(&t, tp->recv_next - 1, TCPHDR_ACK | TCPHDR_RST, "", 0);
        KT_ASSERT(rst);
        tcp_ktest_receive(rst);
        KT_CHECK_EQ((int)sk->sk_state, r.want_state);
        release_sock(peer);
        tcp_ktest_conn_close(&t);
    }
}

// A window taken back for memory over a queue that then holds nothing: a
// read that finds nothing sends the window update at once, with room, and
// only once.
KTEST(tcp_zero_window, drained_receiver_reopens_its_window) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5875));
    struct sock* sk = t.server->sk;
    struct sock* peer = t.client->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    const u32* tcp = t.ns->inet.mib->tcp;
    // The peer is busy: what the server sends waits on its backlog.
    lock_sock_nested(peer, 0);
    lock_sock_nested(sk, 0);
    KT_CHECK(skb_queue_empty(&sk->sk_receive_queue));
    tp->recv_wnd = 0;
    tp->recv_window_base = tp->recv_next;
    tp->fastpath_word = 0;
    release_sock(sk);
    skbuff* before_tail = peer->sk_backlog.tail;
    const u32 out = tcp[TCP_MIB_OUTSEGS];
    char buf[8];
    msghdr m{};
    kvec v = {buf, sizeof(buf)};
    KT_CHECK_EQ(kernel_recvmsg(t.server, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    KT_CHECK_EQ(tcp[TCP_MIB_OUTSEGS], out + 1);
    KT_CHECK(tp->recv_wnd > 0);
    skbuff* upd = peer->sk_backlog.tail;
    KT_ASSERT(upd && upd != before_tail);
    const tcphdr* th = tcp_hdr(upd);
    KT_CHECK(th->flags & TCPHDR_ACK);
    KT_CHECK_EQ(ip4_ntoh(th->ack_seq), tp->recv_next);
    KT_CHECK(ntohs(th->window) > 0);
    // Open now: another empty read sends nothing.
    KT_CHECK_EQ(kernel_recvmsg(t.server, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    KT_CHECK_EQ(tcp[TCP_MIB_OUTSEGS], out + 1);
    release_sock(peer);
    // The peer takes the update; data still flows.
    KT_CHECK(tcp_ktest_stream(&t, "mnop", 4));
    tcp_ktest_conn_close(&t);
}
