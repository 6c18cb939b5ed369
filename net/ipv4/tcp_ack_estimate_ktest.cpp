// The delayed-ACK time of a receiver follows the gaps between its data
// segments: a first segment or one after a gap beyond the RTO asks for
// quick ACKs, at most one per two segments of the window; short gaps pull
// the time towards its minimum, longer ones up to 200 ms.
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/tcp_proto.h>

KTEST(tcp_ack_estimate, follows_the_gaps_between_data_segments) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    conn_sock* icsk = conn_sk(sk);
    conn_ack_state* a = &icsk->ack_state;
    tcp_sk(sk)->recv_wnd = 20000;
    a->recv_mss_estimate = 1000;  // half the window is ten segments
    icsk->rto_cur = 300;
    const struct {
        u8 before;
        u32 gap;
        u8 after, quick;
    } rows[] = {
        {0, 0, 40, 10},       // the first data: quick ACKs, within half the window
        {100, 10, 70, 0},     // a short gap halves towards 40
        {100, 30, 80, 0},     // shorter than the estimate: half of it plus the gap
        {180, 170, 200, 0},   // never beyond 200 ms
        {100, 250, 100, 0},   // longer than the estimate, within the RTO
        {100, 400, 100, 10},  // beyond the RTO: quick ACKs again
    };
    for (const auto& r : rows) {
        skbuff* skb = skb_alloc(128, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_put_zero(skb, 100);
        skb_reset_transport_header(skb);  // a header of zeroes: no flags
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof(*cb));
        cb->seg_end = 100;
        {
            irq_save_guard g;  // the clock stands still over the gap
            a->ack_timeout = r.before;
            a->quick_acks_left = 0;
            a->last_rcv_time = (u32)jiffies - r.gap;
            tcp_data_arrival(sk, skb);
        }
        KT_CHECK_EQ(a->ack_timeout, r.after);
        KT_CHECK_EQ(a->quick_acks_left, r.quick);
        KT_CHECK_EQ(a->last_rcv_time, (u32)jiffies);
        kfree_skb(skb);
    }
    sock_release(s);
}

// The receive MSS estimate: a larger segment raises it (up to advmss), two
// equal smaller full-looking segments in a row set it, and pushed data the
// estimate does not explain marks the ACK pushed, then pushed twice.
KTEST(tcp_ack_estimate, receive_mss_follows_the_segments) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    conn_ack_state* a = &conn_sk(sk)->ack_state;
    tcp_endpoint* tp = tcp_sk(sk);
    tp->recv_wnd = 65535;
    tp->advmss = 1448;
    tp->header_len = 20;
    a->recv_mss_estimate = 536;
    const struct {
        u32 len;
        u8 flags;
        u16 estimate;
        u8 pushed;  // ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2 afterwards
    } rows[] = {
        {1448, TCPHDR_ACK, 1448, 0},                // larger: taken
        {2000, TCPHDR_ACK, 1448, 0},                // never beyond advmss
        {1000, TCPHDR_ACK, 1448, ICSK_ACK_PUSHED},  // one smaller segment: remembered only
        {1000, TCPHDR_ACK, 1000, ICSK_ACK_PUSHED},  // the same again: the new estimate
        {300, TCPHDR_ACK | TCPHDR_PSH, 1000, ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2},  // a pushed remnant
        {1200, TCPHDR_ACK | TCPHDR_PSH, 1200, ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2},
    };
    for (const auto& r : rows) {
        skbuff* skb = skb_alloc(64 + r.len, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve_head(skb, 64);
        tcphdr* th = (tcphdr*)skb_put_zero(skb, sizeof(tcphdr));
        th->doff_res = 5 << 4;
        th->flags = r.flags;
        skb_reset_transport_header(skb);
        skb_pull(skb, sizeof(tcphdr));
        skb_put_zero(skb, r.len);
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof(*cb));
        cb->seg_end = r.len;
        tcp_data_arrival(sk, skb);
        KT_CHECK_EQ(a->recv_mss_estimate, r.estimate);
        KT_CHECK_EQ(a->ack_flags & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2), r.pushed);
        kfree_skb(skb);
    }
    sock_release(s);
}
