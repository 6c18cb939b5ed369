// Delivery-rate samples: every sent buffer records how much had been
// delivered and when; the ACK that delivers it compares that with now,
// giving the segments delivered over an interval no shorter than its
// flight took to send.  The recent-ACK reordering window grows on the
// same samples.
#include <orvex/tcp_loss.h>

namespace {

// Sent later: by send time, ties broken by the later end sequence.
bool sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2) { return t1 > t2 || (t1 == t2 && after(seq1, seq2)); }

// The full microsecond time of a stored low half, the one nearest before now.
u64 widen_us(u32 lo, u64 now) {
    u64 t = (now & ~0xffffffffull) | lo;
    return t > now ? t - (1ull << 32) : t;
}

} // namespace

extern "C" void tcp_rate_skb_sent(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    // A new flight starts the intervals afresh.
    if (!tp->unacked_count) {
        tp->first_sent_time = cb->tx_us;
        tp->first_sent_delivered_time = tp->delivered_time = cb->tx_us;
    }
    cb->tx_first_sent_us = (u32)tp->first_sent_time;
    cb->tx_delivered_us = (u32)tp->first_sent_delivered_time | 1;  // never 0: the state is there
    cb->tx_delivered = tp->delivered_count;
    cb->tx_delivered_ce = tp->delivered_ce_count & 0xfffff;
    cb->tx_app_limited = tp->app_limited_mark ? 1 : 0;
}

extern "C" void tcp_rate_skb_delivered(struct sock* sk, skbuff* skb, tcp_rate_sample* rs) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    if (!rs || !cb->tx_delivered_us) return;
    if (!rs->prior_delivered || sent_after(cb->tx_us, tp->first_sent_time, cb->seg_end, rs->last_end_seq)) {
        u64 now = tp->clock_us ? tp->clock_us : tcp_clock_us();
        rs->prior_delivered = cb->tx_delivered;
        rs->prior_delivered_ce = cb->tx_delivered_ce;
        rs->prior_time = widen_us(cb->tx_delivered_us, now);
        rs->is_app_limited = cb->tx_app_limited;
        rs->is_retrans = (cb->sack_state & TCPCB_RETRANS) ? 1 : 0;
        rs->last_end_seq = cb->seg_end;
        tp->first_sent_time = cb->tx_us;
        rs->interval_us = (long)(cb->tx_us - widen_us(cb->tx_first_sent_us, cb->tx_us));
    }
    // A SACKed buffer counts once.
    if (cb->sack_state & TCPCB_SACKED) cb->tx_delivered_us = 0;
}

extern "C" void tcp_rate_gen(struct sock* sk, u32 delivered, bool sack_reneg, tcp_rate_sample* rs) {
    tcp_endpoint* tp = tcp_sk(sk);
    u64 now = tp->clock_us ? tp->clock_us : tcp_clock_us();
    if (tp->app_limited_mark && after(tp->delivered_count, tp->app_limited_mark)) tp->app_limited_mark = 0;
    if (delivered) tp->delivered_time = tp->first_sent_delivered_time = now;
    if (!rs->prior_time || sack_reneg) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = (s32)(tp->delivered_count - rs->prior_delivered);
    rs->delivered_ce = (s32)((tp->delivered_ce_count - rs->prior_delivered_ce) & 0xfffff);
    long ack_us = (long)(now - rs->prior_time);
    if (ack_us > rs->interval_us) rs->interval_us = ack_us;
    // Shorter than the path's least RTT: the ACKs came compressed.
    if (rs->interval_us < (long)tcp_min_rtt(tp)) {
        rs->interval_us = -1;
        return;
    }
    // An application-limited sample is kept only when it shows more.
    if (!rs->is_app_limited ||
        (u64)rs->delivered * tp->sample_interval >= (u64)tp->sample_delivered * (u64)rs->interval_us) {
        tp->sample_delivered = (u32)rs->delivered;
        tp->sample_interval = (u32)rs->interval_us;
        tp->sample_app_limited = rs->is_app_limited;
    }
}

// Each D-SACK widens the reordering window by a step once per round trip;
// sixteen recoveries without one bring it back to a single step.
extern "C" void tcp_rack_window_update(struct sock* sk, const tcp_rate_sample* rs) {
    tcp_endpoint* tp = tcp_sk(sk);
    if ((net_tcp(sock_net(sk))->tcp_recovery & 0x2) || !rs->prior_delivered) return;
    if (before(rs->prior_delivered, tp->rack_last_delivered)) tp->rack_dsack_seen = 0;
    if (tp->rack_dsack_seen) {
        if (tp->reorder_wnd_steps < 255) tp->reorder_wnd_steps++;
        tp->rack_dsack_seen = 0;
        tp->rack_last_delivered = tp->delivered_count;
        tp->rack_reo_persist = 16;
    } else if (!tp->rack_reo_persist) {
        tp->reorder_wnd_steps = 1;
    }
}

// Bytes per second of the last sample.
extern "C" u64 tcp_delivery_rate(const tcp_endpoint* tp) {
    if (!tp->sample_interval) return 0;
    return (u64)tp->sample_delivered * tp->mss_cache * 1000000ull / tp->sample_interval;
}
