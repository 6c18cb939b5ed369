// Quick-ACK mode: the count of quick ACKs rises to the limit asked for,
// bounded by half the receive window in segments (at least two) and never
// lowered; data at the right edge of the window counts BeyondWindow and
// asks for quick ACKs.
#include <orvex/ktest.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_quickack, count_rises_within_half_the_window) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    conn_ack_state* a = &conn_sk(s->sk)->ack_state;
    const struct {
        u8 left;
        unsigned limit;
        u32 wnd;
        u8 want;
    } rows[] = {
        {0, 16, 65535, 16},
        {0, 16, 20000, 10},  // half the window: ten segments of 1000
        {0, 16, 1000, 2},    // less than two segments: two
        {12, 2, 65535, 12},  // a higher count stays
    };
    for (const auto& r : rows) {
        tcp_sk(s->sk)->recv_wnd = r.wnd;
        a->recv_mss_estimate = 1000;
        a->quick_acks_left = r.left;
        a->interactive_count = 3;
        tcp_enter_quickack_mode(s->sk, r.limit);
        KT_CHECK_EQ(a->quick_acks_left, r.want);
        KT_CHECK_EQ(a->interactive_count, 0);
        KT_CHECK_EQ(a->ack_timeout, TCP_ATO_MIN);
    }
    sock_release(s);
}

KTEST(tcp_quickack, data_at_the_window_edge_is_beyond_it) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5760));
    tcp_endpoint* tp = tcp_sk(t.server->sk);
    const u32* beyond = &t.ns->inet.mib->ext[NET_MIB_BEYONDWINDOW];
    const u32 before = READ_ONCE(*beyond), next = tp->recv_next;
    skbuff* skb = tcp_ktest_segment(&t, next + tcp_receive_window(tp), TCPHDR_ACK, "edge", 4);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(READ_ONCE(*beyond) - before, 1u);
    KT_CHECK_EQ(tp->recv_next, next);
    KT_CHECK(RB_EMPTY_ROOT(&tp->ooo_queue));
    tcp_ktest_conn_close(&t);
}
