// A window shut because receive memory ran short, and how it opens again:
// the receiver takes the peer's retransmission of bytes it had offered
// once it has room (a window shut with nothing else to read would never
// open), while a window shut because the buffer is full still drops new
// data; a sender whose retransmissions met the shut window and backed off
// sends again as soon as the window opens, not after the backed-off time.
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
    // The handshake offered a window.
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
