// When a received segment is acknowledged: now, after the delayed-ACK
// timer, or (while out-of-order data arrives) withheld and sent in one
// compressed ACK from a high-resolution timer; and the header-prediction
// word that lets in-order segments skip the slow path.
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/tcp_proto.h>

// Builds the word that lets in-order segments take the fast path, and chooses how each received
// segment is acknowledged. tcp_ack_decision asks ack_due_now first, then falls back to the delayed
// ACK, or counts the ACK in withheld_acks and starts the compression timer. That count ends when
// an ACK goes out, on a flush or when the timer fires. A queued timer owns one socket reference,
// dropped by its callback or by whoever cancels it in time.
extern "C" void tcp_fastpath_set(struct sock* sk, u32 send_wnd) {
    tcp_endpoint* tp = tcp_sk(sk);
    tp->header_len = (u16)(sizeof(tcphdr) + (tp->rx_opt.ts_enabled ? TCPOLEN_TSTAMP_ALIGNED : 0));
    // The header length in 32-bit words fills the top four bits: 20 bytes with a zero window give
    // 0x50100000, 32 bytes with timestamps 0x80100000.
    tp->fastpath_word = ((u32)tp->header_len / 4) << 28 | (u32)TCPHDR_ACK << 16 | (send_wnd >> tp->rx_opt.peer_wscale);
}

// A zero word matches no valid header, whose length field is at least 5, so every segment then
// takes the slow path.
extern "C" void tcp_fastpath_check(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (RB_EMPTY_ROOT(&tp->ooo_queue) && tp->recv_wnd &&
        atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf && !tp->urgent_state)
        tcp_fastpath_set(sk, tp->send_wnd);
    else
        tp->fastpath_word = 0;
}

namespace {

bool ack_due_now(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_ack_state* a = &conn_sk(sk)->ack_state;
    netns_tcp* tn = net_tcp(sock_net(sk));
    // More than one full segment must be unacknowledged: with an estimate of 1000, 1000 bytes do
    // not pass but 1001 do.
    if (tp->recv_next - tp->recv_window_base > a->recv_mss_estimate &&
        ((int)(tp->recv_next - tp->read_seq) < sk->sk_rcvlowat || tcp_window_candidate(sk) >= tp->recv_wnd))
        return true;
    if (a->route_quick_ack) return true;
    if (a->quick_acks_left && a->interactive_count < tn->tcp_pingpong_thresh) return true;
    return a->ack_flags & ICSK_ACK_NOW;
}

void withheld_timer_start(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    u64 rtt_x8 = tp->recv_rtt_x8_us;
    // The smaller round trip wins; a zero srtt means no sample yet. At 5 percent, 8000 (1 ms)
    // gives 50000 ns.
    if (tp->srtt_x8_us && tp->srtt_x8_us < rtt_x8) rtt_x8 = tp->srtt_x8_us;
    // rtt_x8 / 8 microseconds, as nanoseconds, times the percentage.
    u64 delay = rtt_x8 * 125 * (u64)tn->tcp_comp_sack_rtt_percent / 100;
    if (delay > tn->tcp_comp_sack_delay_ns) delay = tn->tcp_comp_sack_delay_ns;
    sock_hold(sk);
    hrtimer_start_range_ns(&tp->compressed_ack_timer, (ktime_t)delay, tn->tcp_comp_sack_slack_ns,
                           HRTIMER_MODE_REL | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
}

} // namespace

extern "C" void tcp_ack_decision(struct sock* sk, int ooo_possible) {
    tcp_endpoint* tp = tcp_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (ack_due_now(sk)) {
        // The owner's release sends it with whatever else it answers.
        if (sock_owned_by_user(sk) && tn->tcp_backlog_ack_defer) {
            // Only the caller that turns the bit on takes a reference, so repeated deferrals hold
            // just one.
            if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, TCP_DEFER_ACK, __ATOMIC_ACQ_REL) & TCP_DEFER_ACK))
                sock_hold(sk);
            return;
        }
        tcp_ack_now(sk);
        return;
    }
    if (!ooo_possible || RB_EMPTY_ROOT(&tp->ooo_queue)) {
        tcp_delayed_ack_arm(sk);
        return;
    }
    if (!tp->rx_opt.sack_mode || tp->withheld_acks >= tn->tcp_comp_sack_nr) {
        tcp_ack_now(sk);
        return;
    }
    // An advance of recv_next means a different hole, which gets its own three immediate ACKs.
    if (tp->withheld_ack_seq != tp->recv_next) {
        tp->withheld_ack_seq = tp->recv_next;
        tp->immediate_dupacks = 0;
    }
    // The first duplicate ACKs at a hole go at once: they start fast
    // retransmission at the sender.
    if (tp->immediate_dupacks < 3) {
        tp->immediate_dupacks++;
        tcp_ack_now(sk);
        return;
    }
    tp->withheld_acks++;
    // A queued timer keeps its first deadline, so further segments cannot postpone the ACK.
    if (hrtimer_is_queued(&tp->compressed_ack_timer)) return;
    withheld_timer_start(sk);
}

extern "C" void tcp_withheld_acks_sent(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->withheld_acks) return;
    tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPACKCOMPRESSED, tp->withheld_acks);
    tp->withheld_acks = 0;
    if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1) sock_put(sk);
}

extern "C" void tcp_withheld_acks_flush(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->withheld_acks) return;
    // Cancel before the decrement: a count of one becomes zero, and tcp_withheld_acks_sent then
    // returns without cancelling.
    if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1) sock_put(sk);
    // The ACK sent stands for one of them.
    tp->withheld_acks--;
    tcp_ack_now(sk);
}

extern "C" int tcp_ack_compress_fire(hrtimer* t) {
    tcp_endpoint* tp = container_of(t, tcp_endpoint, compressed_ack_timer);
    struct sock* sk = (struct sock*)tp;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        // The count may have been cleared while this callback waited for the lock.
        if (tp->withheld_acks) {
            tp->withheld_acks--;
            tcp_ack_now(sk);
        }
    } else if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, TCP_DEFER_DELACK, __ATOMIC_ACQ_REL) &
                 TCP_DEFER_DELACK)) {
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
    // Drops the timer's reference; a deferral above holds its own.
    sock_put(sk);
    return HRTIMER_NORESTART;
}
