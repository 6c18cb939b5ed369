// Accurate ECN on an accepted segment and on an ACK: a CE mark is counted
// (segments and bytes) and asks for the option; the three-bit ACE field
// of an ACK gives the CE segments delivered since the last one, modulo 8,
// beside what it reports of the ACK's delivered segments.
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/tcp_loss.h>

namespace {

skbuff* segment(u8 dsfield, u16 flags) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    if (!skb) return nullptr;
    tcphdr* th = (tcphdr*)skb_put(skb, sizeof(tcphdr));
    memset(th, 0, sizeof(*th));
    th->doff_res = 5 << 4;
    skb_reset_transport_header(skb);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->ip_dsfield = dsfield;
    cb->seg_flags = flags;
    return skb;
}

} // namespace

KTEST(tcp_ecn, ce_marked_data_is_counted) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tcp_endpoint* tp = tcp_sk(s->sk);
    tp->ecn_state = TCP_ECN_MODE_ACCECN;
    tp->last_ecn_codepoint = INET_ECN_ECT_0;
    skbuff* skb = segment(INET_ECN_CE, TCPHDR_ACK);
    KT_ASSERT(skb);
    tcp_accecn_rcv_count(s->sk, skb, 1000);
    KT_CHECK_EQ(tp->ce_received, 1u);
    KT_CHECK_EQ(tp->ce_pending, 1);
    KT_CHECK_EQ(tp->ecn_bytes_received[2], 1000u);  // CE bytes
    KT_CHECK_EQ(tp->accecn_min_fields, 2);           // ECT(1) and CE fields report it
    KT_CHECK_EQ(tp->accecn_option_demand, 2);        // the codepoint changed
    KT_CHECK_EQ(tp->last_ecn_codepoint, INET_ECN_CE);
    kfree_skb(skb);
    sock_release(s);
}

KTEST(tcp_ecn, ace_field_gives_the_ce_segments_delivered) {
    struct {
        u32 ace;           // of the ACK
        u32 delivered_ce;  // counted before it
        u32 delivered;     // segments it acknowledges
        int want;
    } cases[] = {
        {5, 0, 1, 0},  // no CE: the counter's start value
        {6, 0, 1, 1},
        {0, 0, 4, 3},  // wrapped: 5 + 3 = 8
        {5, 6, 2, 2},  // six counted before (the field read 3): two more
    };
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tcp_endpoint* tp = tcp_sk(s->sk);
    for (auto& k : cases) {
        tp->ecn_state = TCP_ECN_MODE_ACCECN;
        tp->delivered_ce_count = k.delivered_ce;
        u16 flags = TCPHDR_ACK | ((k.ace & 4) ? TCPHDR_AE : 0) | ((k.ace & 2) ? TCPHDR_CWR : 0) |
                    ((k.ace & 1) ? TCPHDR_ECE : 0);
        skbuff* skb = segment(INET_ECN_ECT_0, flags);
        KT_ASSERT(skb);
        KT_CHECK_EQ(tcp_accecn_feedback(s->sk, skb, k.delivered, k.delivered * 1000, ACKF_NEW_ACKED | ACKF_SLOW), k.want);
        kfree_skb(skb);
    }
    sock_release(s);
}
