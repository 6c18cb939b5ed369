// TCP loss recovery: recent-ACK (RACK) and NewReno loss marking, the
// congestion state machine with its undo operations, the loss state of a
// retransmission time-out with F-RTO, proportional rate reduction, the
// retransmission of lost segments and the tail-loss probe.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>
#include <orvex/timekeeping.h>


namespace {

bool sack_on(const tcp_endpoint* tp) { return tp->rx_opt.sack_mode; }
skbuff* rtx_head(tcp_endpoint* tp) { return tcp_rtx_head(tp); }

// Two buffers can carry the same microsecond stamp, so the sequence number breaks the tie. Both
// RACK users of this test need a strict order: equal times and equal sequences give false.
bool sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2) { return t1 > t2 || (t1 == t2 && after(seq1, seq2)); }

// Takes the larger of the threshold and about three quarters of the window, so a saved value never
// falls far below what the path was just carrying. Shifts round down: with a window of 10 it is 5
// + 2 = 7, and a threshold of 5 gives 7 while one of 20 stays 20.
u32 current_ssthresh(const tcp_endpoint* tp) {
    u32 three_quarters = (tp->cong_window >> 1) + (tp->cong_window >> 2);
    return tp->slow_start_thresh > three_quarters ? tp->slow_start_thresh : three_quarters;
}

void set_ca_state(struct sock* sk, u8 state) { tcp_ca_state_change(sk, state); }

} // namespace

extern "C" u32 tcp_current_ssthresh(const tcp_endpoint* tp) { return current_ssthresh(tp); }

namespace {

// Zero in undo_point means that no undo is possible, so a send_unacked of zero is stored as 1. A
// pending count of zero would tell may_undo that an undo is due, hence -1 when nothing has been
// retransmitted yet; tcp_retransmit_counted turns -1 into 0 before it adds. With none outstanding
// and two segments then resent, the count goes from -1 to 2.
void init_undo(tcp_endpoint* tp) {
    tp->undo_point = tp->send_unacked ? tp->send_unacked : 1;
    s32 pending = (s32)tp->retrans_count;
    if (tp->tlp_high_seq && tp->tlp_was_retransmit) pending++;
    tp->undo_pending_retrans = pending ? pending : -1;
}

// Starts a window reduction: the point that ends it and the rate reduction.
void tcp_reduction_start(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    // The reduction lasts until everything outstanding at this moment is acknowledged. The two
    // counters restart at zero and prior_cwnd keeps the window from before the cut, since
    // tcp_prr_reduce spreads the reduction by the ratio of the new threshold to prior_cwnd.
    tp->recovery_point = tp->send_next;
    tp->reduction_delivered = 0;
    tp->reduction_sent = 0;
    tp->prior_cwnd = tp->cong_window;
    tp->slow_start_thresh = conn_sk(sk)->cong_ops->ssthresh(sk);
    if (tcp_classic_ecn(tp)) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

void tcp_reduction_end(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    // A congestion module whose threshold stays at the infinite mark manages the window itself, so
    // the window is left alone then. Otherwise rate reduction may have left it above or below the
    // target, and it is set to it exactly.
    if (tp->slow_start_thresh < TCP_INFINITE_SSTHRESH) tp->cong_window = tp->slow_start_thresh;
    tp->last_ack_recv_stamp = tp->cong_window_stamp = (u32)jiffies;
    tcp_cc_event(sk, CA_EVENT_COMPLETE_CWR);
}

// Reduces the window for a congestion signal without marking any loss. Clearing saved_ssthresh
// means a later tcp_reduction_undo leaves the window alone. When a reduction or loss recovery is
// already running, that clearing is the only effect, so one episode does not cut the window twice.
void tcp_cwr_enter(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tp->saved_ssthresh = 0;
    if (conn_sk(sk)->ca_state < TCP_CA_CWR) {
        tcp_reduction_start(sk);
        set_ca_state(sk, TCP_CA_CWR);
    }
    (void)tp;
}

void enter_recovery(struct sock* sk, bool ece) {
    tcp_endpoint* tp = tcp_sk(sk);
    NET_INC_STATS(sock_net(sk), sack_on(tp) ? NET_MIB_TCPSACKRECOVERY : NET_MIB_TCPRENORECOVERY);
    tp->saved_ssthresh = 0;
    init_undo(tp);
    u8 state = conn_sk(sk)->ca_state;
    // Coming from CWR the window is already being reduced, so a second cut is not started, and
    // saved_ssthresh stays zero so that an undo does not take back the first one. An ECN echo also
    // leaves it zero, because explicit congestion holds even if the loss proves false. The old
    // threshold has to be saved before tcp_reduction_start overwrites it.
    if (state != TCP_CA_CWR && state != TCP_CA_RECOVERY) {
        if (!ece) tp->saved_ssthresh = current_ssthresh(tp);
        tcp_reduction_start(sk);
    }
    set_ca_state(sk, TCP_CA_RECOVERY);
}

// Reno: duplicate ACKs stand for segments that left the network.
void reno_add_dupacks(struct sock* sk, int n) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (n <= 0) return;
    u32 prior = tp->sacked_count;
    tp->sacked_count += (u32)n;
    u32 lost = tp->lost_count ? tp->lost_count : 1;
    // At least one segment must be missing for duplicates to arise, so sacked plus lost may not
    // exceed what is outstanding. More duplicates than that point to reordering. With 10
    // outstanding, 1 lost, 8 counted and 3 new duplicates, 11 + 1 exceeds 10: the count is cut to
    // 9, the degree becomes 13 or the configured cap if lower, and delivered_count grows by 1.
    if (tp->sacked_count + lost > tp->unacked_count) {
        tp->sacked_count = tp->unacked_count > lost ? tp->unacked_count - lost : 0;
        u32 cap = (u32)net_tcp(sock_net(sk))->tcp_max_reordering;
        u32 degree = tp->unacked_count + (u32)n;
        if (degree > tp->reorder_degree) {
            tp->reorder_degree = degree < cap ? degree : cap;
            tp->reorder_events++;
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPRENOREORDER);
        }
    }
    if (tp->sacked_count > prior) tp->delivered_count += tp->sacked_count - prior;
}

// Tells whether the original transmission was merely late. Once something was resent, the peer's
// echoed time stamp must be older than the first retransmission, which shows that the original
// caused the ACK. With no retransmission stamp, nothing was resent, so progress can only come from
// originals; Reno at or past the recovery point and the SYN_SENT state are excluded.
bool packet_delayed(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    if (tp->first_rtx_stamp)
        return tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr && before(tp->rx_opt.peer_tsecr, tp->first_rtx_stamp);
    if (!sack_on(tp) && !before(tp->send_unacked, tp->recovery_point)) return false;
    return sk->sk_state != TCP_SYN_SENT;
}

// An undo needs a marked starting point and one of two proofs: the count of retransmissions still
// unexplained has come down to zero, or packet_delayed finds that the original arrived.
bool may_undo(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    return tp->undo_point && (tp->undo_pending_retrans == 0 || packet_delayed(sk));
}

bool head_ever_retransmitted(tcp_endpoint* tp) {
    skbuff* head = rtx_head(tp);
    return head && (TCP_SKB_CB(head)->sack_state & TCPCB_EVER_RETRANS);
}

void try_keep_open(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u8 state = TCP_CA_OPEN;
    if (tp->sacked_count + tp->lost_count > 0 || tp->retrans_count) state = TCP_CA_DISORDER;
    // recovery_point moves only when the state really changes; repeated ACKs in the same state
    // leave it in place.
    if (conn_sk(sk)->ca_state != state) {
        set_ca_state(sk, state);
        tp->recovery_point = tp->send_next;
    }
}

void try_to_open(struct sock* sk, int flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    // The stamp of the first retransmission stays as long as the oldest buffer was ever resent,
    // because packet_delayed compares the peer's echo with it. Dropping it earlier would make
    // later ACKs look as if nothing had been retransmitted.
    if (!tp->retrans_count && !head_ever_retransmitted(tp)) tp->first_rtx_stamp = 0;
    if (flag & ACKF_ECE) tcp_cwr_enter(sk);
    // tcp_cwr_enter may just have moved the state to CWR, and a reduction under way must not be
    // ended by a return to OPEN or DISORDER.
    if (conn_sk(sk)->ca_state != TCP_CA_CWR) try_keep_open(sk);
}

// True when the state is held (Reno at the recovery point).
bool try_undo_recovery(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (may_undo(sk)) {
        tcp_reduction_undo(sk, false);
        NET_INC_STATS(sock_net(sk),
                      conn_sk(sk)->ca_state == TCP_CA_LOSS ? NET_MIB_TCPLOSSUNDO : NET_MIB_TCPFULLUNDO);
    } else if (tp->rack_reo_persist) {
        // A recovery that ends without an undo uses up one of the credits that try_undo_dsack
        // gives.
        tp->rack_reo_persist--;
    }
    // Duplicates for data below the recovery point may still arrive when Reno's cumulative ACK
    // stands exactly on it, and they would look like a fresh loss. The state is therefore held
    // until an ACK goes past the point, and the caller returns before it ends the reduction.
    if (!sack_on(tp) && tp->send_unacked == tp->recovery_point) {
        if (!tp->retrans_count) tp->first_rtx_stamp = 0;
        return true;
    }
    set_ca_state(sk, TCP_CA_OPEN);
    tp->sack_reneged = 0;
    return false;
}

bool try_undo_dsack(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    // Only the retransmission count serves as proof here; time stamps are not consulted. Each such
    // undo adds a credit to rack_reo_persist, up to 16. The loss marks are kept, so the caller has
    // to look at lost_count again afterwards.
    if (tp->undo_point && tp->undo_pending_retrans == 0) {
        tp->rack_reo_persist = tp->rack_reo_persist + 1 < 16 ? tp->rack_reo_persist + 1 : 16;
        tcp_reduction_undo(sk, false);
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPDSACKUNDO);
        return true;
    }
    return false;
}

// Handles an ACK that moves forward during recovery without reaching its end. True tells the
// caller to stop processing: the ACK came from a late original, so marking more segments lost
// would be wrong.
bool try_undo_partial(struct sock* sk, u32 prior_snd_una) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->undo_point || !packet_delayed(sk)) return false;
    tcp_reordering_check(sk, prior_snd_una, tp->rx_opt.ts_seen);
    // While retransmissions are still in the network the undo waits, but true still keeps the
    // caller from resending more.
    if (tp->retrans_count) return true;
    if (!tp->retrans_total) tp->first_rtx_stamp = 0;
    tcp_reduction_undo(sk, true);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPPARTIALUNDO);
    try_keep_open(sk);
    return true;
}

bool try_undo_loss(struct sock* sk, bool frto) {
    tcp_endpoint* tp = tcp_sk(sk);
    // With frto set the caller has already seen an original delivered after the time-out, which is
    // proof enough; otherwise may_undo must agree.
    if (!frto && !may_undo(sk)) return false;
    tcp_reduction_undo(sk, true);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPLOSSUNDO);
    if (frto) NET_INC_STATS(sock_net(sk), NET_MIB_TCPSPURIOUSRTOS);
    conn_sk(sk)->retransmit_count = 0;
    // Reno without that proof stays in the loss state even though its window is restored, so that
    // stray duplicates do not start a new recovery. SACK tells such duplicates apart and may open
    // at once.
    if (frto || sack_on(tp)) {
        set_ca_state(sk, TCP_CA_OPEN);
        tp->sack_reneged = 0;
    }
    return true;
}

void identify_loss(struct sock* sk, int* flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (tcp_rtx_empty(tp)) return;
    if (!sack_on(tp)) {
        tcp_newreno_mark_first_lost(sk, *flag & ACKF_UNA_MOVED);
        return;
    }
    u32 prior_retrans = tp->retrans_count;
    // A reordering timer was just set, and re-arming the retransmission timer on top of it would
    // replace it, so the request to arm is withdrawn.
    if (tcp_rack_mark_losses(sk)) *flag &= ~ACKF_ARM_TIMER;
    // A falling retransmission count means that the scan declared a retransmission itself lost.
    // tcp_recovery_step uses this flag to go from the loss state into recovery.
    if (prior_retrans > tp->retrans_count) *flag |= ACKF_RETX_LOST;
}

// Handles an ACK after a time-out. An undo is tried first; then F-RTO, if active, decides whether
// the time-out was spurious by sending new data and watching the next ACKs; otherwise lost
// segments are resent in the conventional way.
void process_loss(struct sock* sk, int flag, int num_dupack, int* rexmit) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool complete = !before(tp->send_unacked, tp->recovery_point);
    if ((flag & ACKF_UNA_MOVED) && try_undo_loss(sk, false)) return;
    if (tp->frto_active) {
        if ((flag & ACKF_ORIG_SACKED) && try_undo_loss(sk, true)) return;
        // New data has gone out since the F-RTO point was set. A duplicate or a new SACK block now
        // means that something is really missing, so F-RTO ends and the marked segments are
        // resent.
        if (after(tp->send_next, tp->recovery_point)) {
            if ((flag & ACKF_NEW_SACKED) || num_dupack) tp->frto_active = 0;
        } else if ((flag & ACKF_UNA_MOVED) && !complete) {
            // The first advancing ACK leads to new data instead of retransmissions. Setting the
            // point to send_next makes the next ACK take the branch above: with both at 5000 and
            // one new 1000-byte segment sent, send_next is 6000 and lies after the point. With
            // nothing to send or no window for it, F-RTO is given up.
            tp->recovery_point = tp->send_next;
            skbuff* unsent = skb_peek(&sk->sk_write_queue);
            if (unsent && after(tcp_wnd_end(tp), tp->send_next)) {
                *rexmit = REXMIT_NEW;
                return;
            }
            tp->frto_active = 0;
        }
    }
    if (complete) {
        try_undo_recovery(sk);
        return;
    }
    // Duplicates count for Reno only once data beyond the recovery point has been sent, since
    // earlier ones may stem from the go-back-N retransmissions. An advancing ACK voids the count,
    // which never said which segments had arrived.
    if (!sack_on(tp)) {
        if (after(tp->send_next, tp->recovery_point) && num_dupack)
            reno_add_dupacks(sk, num_dupack);
        else if (flag & ACKF_UNA_MOVED)
            tp->sacked_count = 0;
    }
    *rexmit = REXMIT_LOST;
}

// Gives the time in microseconds that a segment may lag behind a later one before it counts as
// lost. A minimum of 40000 us gives 10000 with one step. Eight steps would give 80000, which is
// capped by a smoothed round trip of 50000.
u32 reo_window(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    // As long as the path has never shown reordering, no allowance is made during recovery, or
    // once as many segments are SACKed as the reordering degree. Bit 0x4 of the setting turns off
    // the second shortcut.
    if (!tp->reorder_events) {
        if (conn_sk(sk)->ca_state >= TCP_CA_RECOVERY) return 0;
        if (tp->sacked_count >= tp->reorder_degree && !(net_tcp(sock_net(sk))->tcp_recovery & 0x4)) return 0;
    }
    // All ones means that no round trip was measured; it becomes zero rather than a huge window.
    u32 min_rtt = tcp_min_rtt(tp) == ~0u ? 0 : tcp_min_rtt(tp);
    u32 w = (min_rtt / 4) * (tp->reorder_wnd_steps ? tp->reorder_wnd_steps : 1);
    u32 srtt = tp->srtt_x8_us >> 3;
    return w < srtt ? w : srtt;
}

// Splits a buffer at len; the tail follows it in its queue (the write
// queue, the retransmission tree, or none) and the segment counts of both
// are set for mss. Page data moves to the tail with its share of the true
// size; a clone still out keeps the descriptors it left with.
int split_buffer(struct sock* sk, int kind, skbuff* skb, u32 len, unsigned mss) {
    tcp_endpoint* tp = tcp_sk(sk);
    // A cut at or past the end would leave an empty tail, so it is refused before anything
    // changes.
    if (len >= skb->len) return -EINVAL;
    if (skb_make_private_keep_size(skb, GFP_ATOMIC)) return -ENOMEM;
    u32 old_segs = tcp_skb_pcount(skb);
    // Room is needed only for linear bytes past the cut, as page data moves by descriptor. With
    // 300 linear bytes and a cut at 100 the tail gets 200; with a cut at 300 or more it gets none.
    u32 linear_rest = len < skb_headlen(skb) ? skb_headlen(skb) - len : 0;
    skbuff* n = __alloc_skb(MAX_TCP_HEADER + linear_rest, GFP_ATOMIC | __GFP_NOWARN, SKB_ALLOC_FAST_CLONE, -1);
    if (!n) return -ENOMEM;
    skb_reserve_head(n, MAX_TCP_HEADER);
    u32 base_true = n->true_size;
    skb_split_at(skb, n, len);
    u32 moved = n->data_len;
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    tcp_skb_cb* nc = TCP_SKB_CB(n);
    *nc = *cb;
    // The control block was copied whole first, so the tail already has the old end and flags, and
    // only the head has to give them up. A buffer covering 1000 to 5000 cut at 1500 becomes 1000
    // to 2500 and 2500 to 5000, with FIN and PSH left on the tail, where the last byte is.
    nc->seg_start = cb->seg_start + len;
    cb->seg_end = nc->seg_start;
    cb->seg_flags &= (u16)~(TCPHDR_FIN | TCPHDR_PSH);
    // A time-stamp request stays with the part holding its key byte.
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (((sh->txflags & 0xcb) || cb->txstamp_ack) && !before(sh->stamp_key, nc->seg_start)) {
        skb_shinfo(n)->txflags |= (u8)(sh->txflags & 0xcb);
        skb_shinfo(n)->stamp_key = sh->stamp_key;
        sh->txflags &= (u8)~0xcb;
        cb->txstamp_ack = 0;
    } else {
        nc->txstamp_ack = 0;
    }
    n->sk = sk;
    n->ip_summed = skb->ip_summed;
    // The socket already paid for the moved page bytes as part of the head, so the tail is charged
    // with its bare size alone. Only after both charges does the true size pass from one to the
    // other. Adding it earlier would charge those bytes twice.
    n->true_size = base_true;
    tcp_mem_force_charge(sk, (int)n->true_size);
    tcp_wqueue_charge(sk, n);
    n->true_size += moved;
    skb->true_size -= moved;
    if (mss) {
        tcp_segs_set(skb, mss);
        tcp_segs_set(n, mss);
    } else {
        // Without an MSS no segmentation is known, and each part counts as one segment.
        cb->pcount = nc->pcount = 1;
    }
    if (kind == TCP_FRAG_IN_WRITE_QUEUE) {
        skbuff* next = skb->next;
        n->next = next;
        n->prev = skb;
        next->prev = n;
        skb->next = n;
        sk->sk_write_queue.qlen++;
    } else if (kind == TCP_FRAG_IN_RTX_QUEUE) {
        tcp_rtx_insert(tp, n);
        // The tail left when the head did.
        if (skb->dst_ref) list_add(tcp_tsorted_link(n), tcp_tsorted_link(skb));
        // Two parts may hold more segments than the whole did: 2500 bytes at an MSS of 1000 are 3
        // segments, but cut at 1500 they are 2 + 1, and cut at 500 they are 1 + 2. Any difference
        // goes to each count the buffer belongs to. A negative one works too, as unsigned addition
        // wraps. Unsent data is in none of these counts, so the write-queue case skips this.
        s32 diff = (s32)(tcp_skb_pcount(skb) + tcp_skb_pcount(n)) - (s32)old_segs;
        tp->unacked_count += (u32)diff;
        if (cb->sack_state & TCPCB_SACKED) tp->sacked_count += (u32)diff;
        if (cb->sack_state & TCPCB_LOST) tp->lost_count += (u32)diff;
        if (cb->sack_state & TCPCB_RETRANS) tp->retrans_count += (u32)diff;
    }
    return 0;
}

// A buffer sent before the MSS changed counts its segments anew; the
// outstanding counts follow.
void recount_segments(struct sock* sk, skbuff* skb, unsigned mss) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 old_segs = tcp_skb_pcount(skb);
    tcp_segs_set(skb, mss);
    s32 diff = (s32)tcp_skb_pcount(skb) - (s32)old_segs;
    if (!diff) return;
    u8 s = TCP_SKB_CB(skb)->sack_state;
    tp->unacked_count += (u32)diff;
    if (s & TCPCB_SACKED) tp->sacked_count += (u32)diff;
    if (s & TCPCB_LOST) tp->lost_count += (u32)diff;
    if (s & TCPCB_RETRANS) tp->retrans_count += (u32)diff;
}

} // namespace

extern "C" u64 tcp_clock_us() { return (u64)ktime_get() / 1000; }

extern "C" int tcp_split_buffer(struct sock* sk, int kind, skbuff* skb, u32 len, unsigned mss) {
    return split_buffer(sk, kind, skb, len, mss);
}

extern "C" void tcp_loss_state_init(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tp->rtx_tree = RB_ROOT;
    INIT_LIST_HEAD(&tp->tsorted_sent);
    tp->sack_high_buffer = tp->rexmit_scan_start = nullptr;
    tp->ooo_queue = RB_ROOT;
    tp->ooo_last = nullptr;
    tp->sack_block_count = 0;
    tp->rx_opt.dsack_pending = 0;
    tp->frto_active = tp->sack_reneged = tp->tlp_was_retransmit = tp->rack_advanced = 0;
    tp->reorder_wnd_steps = 1;
    tp->rack_reo_persist = 0;
    memset(tp->sack_cache, 0, sizeof(tp->sack_cache));
    tp->recovery_point = tp->undo_point = tp->first_rtx_stamp = 0;
    // Minus one means that nothing has been retransmitted yet; zero would read as proof for an
    // undo.
    tp->undo_pending_retrans = -1;
    tp->saved_ssthresh = tp->saved_cwnd = 0;
    tp->reduction_delivered = tp->reduction_sent = 0;
    tp->tlp_high_seq = 0;
    tp->dsack_dup_count = tp->lost_total = tp->rto_time_total = 0;
    tp->rto_stamp = 0;
    // All ones stands for no sample yet, so the first real round trip becomes the minimum.
    minmax_reset(&tp->min_rtt_window, (u32)jiffies, ~0u);
    tp->rack_rtt = tp->rack_end_seq = 0;
    tp->rack_xmit_time = 0;
    tp->rto_count = tp->rto_recoveries = 0;
    tp->lost_count = 0;
}

// ---- recent-ACK loss detection ----

extern "C" void tcp_rack_advance(tcp_endpoint* tp, u8 sacked, u32 end_seq, u64 tx_us) {
    u64 now = tcp_clock_us();
    u32 rtt = now > tx_us ? (u32)(now - tx_us) : 0;
    // The ACK of a retransmitted segment may be the original's.
    if ((sacked & (TCPCB_RETRANS | TCPCB_EVER_RETRANS)) && rtt < tcp_min_rtt(tp)) return;
    tp->rack_advanced = 1;
    tp->rack_rtt = rtt;
    if (sent_after(tx_us, tp->rack_xmit_time, end_seq, tp->rack_end_seq)) {
        tp->rack_xmit_time = tx_us;
        tp->rack_end_seq = end_seq;
    }
}

// Microseconds left until the segment counts as lost; zero or less means overdue. With a round
// trip of 40000 and a window of 10000, a segment sent 45000 ago has 5000 left, and one sent 60000
// ago gives -10000. A send time ahead of the clock counts as just sent.
extern "C" s32 tcp_rack_remaining(const tcp_endpoint* tp, const skbuff* skb, u32 window) {
    u64 now = tcp_clock_us();
    u64 tx = TCP_SKB_CB(skb)->tx_us;
    s64 elapsed = now > tx ? (s64)(now - tx) : 0;
    return (s32)((s64)tp->rack_rtt + window - elapsed);
}

// Marks overdue segments lost and reports the longest wait among those not yet due. A single timer
// with that value covers them all; zero means that nothing is left to wait for.
extern "C" void tcp_rack_detect(struct sock* sk, u32* timeout_us) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 window = reo_window(sk);
    *timeout_us = 0;
    list_head* head = &tp->tsorted_sent;
    for (list_head* l = head->next; l != head;) {
        // The successor is read first, because list_del_init makes a removed entry point to itself
        // and the walk would never end.
        list_head* next = l->next;
        // The list link lies in the storage of dst_ref, so the buffer is found from that member's
        // address.
        skbuff* skb = container_of((unsigned long*)l, skbuff, dst_ref);
        tcp_skb_cb* scb = TCP_SKB_CB(skb);
        u8 s = scb->sack_state;
        // Delivered segments need no check, nor do lost ones that wait to be resent. A lost
        // segment with a retransmission under way is checked again, by the time of its latest
        // sending.
        if (!(s & TCPCB_SACKED) && !((s & TCPCB_LOST) && !(s & TCPCB_RETRANS))) {
            // The list is in send order: what follows left after the
            // segment most recently delivered.
            if (!sent_after(tp->rack_xmit_time, scb->tx_us, tp->rack_end_seq, scb->seg_end)) break;
            s32 remaining = tcp_rack_remaining(tp, skb, window);
            if (remaining <= 0) {
                tcp_segment_mark_lost(sk, skb);
                list_del_init(l);  // back on the list when it is sent again
            } else if ((u32)remaining > *timeout_us) {
                *timeout_us = (u32)remaining;
            }
        }
        l = next;
    }
}

extern "C" bool tcp_rack_mark_losses(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    // Without a newly delivered segment since the last scan there is no new evidence, so the walk
    // is skipped.
    if (!tp->rack_advanced) return false;
    tp->rack_advanced = 0;
    u32 timeout;
    tcp_rack_detect(sk, &timeout);
    if (!timeout) return false;
    // Adds two milliseconds of slack and rounds up to ticks: 5000 us becomes 7999 / 1000 = 7. The
    // wait is never longer than the retransmission time-out.
    u32 ticks = (timeout + 2000 + 999) / 1000;
    u32 rto = conn_sk(sk)->rto_cur;
    conn_reset_timer(sk, ICSK_TIME_REO_TIMEOUT, ticks < rto ? ticks : rto, conn_sk(sk)->rto_ceiling);
    return true;
}

// Runs when the reordering wait is over without an ACK to drive recovery. A change in the
// in-flight count shows that the scan marked something lost; then recovery starts if needed and
// the segments are resent under the reduced window.
extern "C" void tcp_rack_reo_expire(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 prior_lost = tp->lost_count;
    u32 prior_in_flight = tcp_in_flight(tp);
    u32 timeout;
    tcp_rack_detect(sk, &timeout);
    if (prior_in_flight != tcp_in_flight(tp)) {
        if (conn_sk(sk)->ca_state != TCP_CA_RECOVERY) {
            enter_recovery(sk, false);
            if (!conn_sk(sk)->cong_ops->cong_control) tcp_prr_reduce(sk, 0, tp->lost_count - prior_lost, 0);
        }
        tcp_retransmit_lost(sk);
    }
    // The expired timer was the only one pending, so unless the retransmission time-out was set on
    // the way, it has to be armed now or outstanding data would have no timer.
    if (conn_sk(sk)->timer_event != ICSK_TIME_RETRANS) tcp_retransmit_timer_rearm(sk);
}

extern "C" void tcp_segment_mark_lost(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* scb = TCP_SKB_CB(skb);
    if (scb->sack_state & TCPCB_SACKED) return;
    // The next scan for lost segments must not start past this one.
    skbuff* hint = tp->rexmit_scan_start;
    // With no hint the scan begins at the head and finds this segment anyway, so a hint is set
    // only if everything lost before has been resent. An existing hint moves back when this
    // segment lies before it.
    if ((!hint && tp->retrans_count >= tp->lost_count) ||
        (hint && before(scb->seg_start, TCP_SKB_CB(hint)->seg_start)))
        tp->rexmit_scan_start = skb;
    if (scb->sack_state & TCPCB_LOST) {
        // The retransmission was lost as well. Only the retransmission count falls, which lowers
        // the data in flight and makes the segment eligible again; lost_count has it already. With
        // 10 outstanding, 2 SACKed, 1 lost and 1 resent, in flight goes from 8 to 7.
        if (scb->sack_state & TCPCB_RETRANS) {
            scb->sack_state &= (u8)~TCPCB_RETRANS;
            tp->retrans_count -= tcp_skb_pcount(skb);
            tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPLOSTRETRANSMIT, tcp_skb_pcount(skb));
        }
    } else {
        scb->sack_state |= TCPCB_LOST;
        tp->lost_count += tcp_skb_pcount(skb);
    }
    tp->lost_total += tcp_skb_pcount(skb);
}

extern "C" void tcp_newreno_mark_first_lost(struct sock* sk, bool first_unacked_advanced) {
    tcp_endpoint* tp = tcp_sk(sk);
    u8 state = conn_sk(sk)->ca_state;
    // Reno knows only that the oldest segment is missing. It is marked lost once the duplicates
    // reach the reordering degree, or during recovery on each advancing ACK, since a partial ACK
    // exposes the next gap.
    if (!((state < TCP_CA_RECOVERY && tp->sacked_count >= tp->reorder_degree) ||
          (state == TCP_CA_RECOVERY && first_unacked_advanced)))
        return;
    skbuff* skb = rtx_head(tp);
    if (!skb || (TCP_SKB_CB(skb)->sack_state & TCPCB_LOST)) return;
    u32 mss = tp->mss_cache;
    // One missing segment does not condemn a whole multi-segment buffer, so just its first MSS is
    // cut off and marked. If the cut fails, the entire buffer is marked.
    if (mss && tcp_skb_pcount(skb) > 1 && skb->len > mss) split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss);
    tcp_segment_mark_lost(sk, skb);
}

// ---- the congestion state machine ----

extern "C" void tcp_reduction_undo(struct sock* sk, bool unmark_loss) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (unmark_loss) {
        tcp_rtx_for_each(skb, tp) TCP_SKB_CB(skb)->sack_state &= (u8)~TCPCB_LOST;
        tp->rexmit_scan_start = nullptr;
        tp->lost_count = 0;
    }
    // Zero means that the cut was justified, for example by an ECN echo, so the window stays as it
    // is. The threshold is only raised, never lowered below what the congestion module chose.
    if (tp->saved_ssthresh) {
        const tcp_cc_ops* ops = conn_sk(sk)->cong_ops;
        tp->cong_window = ops->undo_cwnd ? ops->undo_cwnd(sk) : tcp_reno_undo(sk);
        if (tp->saved_ssthresh > tp->slow_start_thresh) tp->slow_start_thresh = tp->saved_ssthresh;
    }
    tp->last_ack_recv_stamp = (u32)jiffies;
    tp->undo_point = 0;
    // With the loss marks possibly gone, the next tcp_rack_mark_losses must scan again even if no
    // new delivery came in.
    tp->rack_advanced = 1;
}

// Sets the window for this ACK to the data in flight plus an allowance, so that the window shrinks
// gradually over a round trip instead of at once.
extern "C" void tcp_prr_reduce(struct sock* sk, u32 newly_acked_sacked, u32 newly_lost, int flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!newly_acked_sacked && !newly_lost) return;
    if (!tp->prior_cwnd) return;
    u32 in_flight = tcp_in_flight(tp);
    s32 delta = (s32)tp->slow_start_thresh - (s32)in_flight;
    tp->reduction_delivered += newly_acked_sacked;
    s32 sndcnt;
    // Above the threshold, sending follows deliveries in the ratio of threshold to prior window,
    // rounded up. With 7 and 10, 4 delivered and 3 sent give 37 / 10 - 3 = 0; the next delivery
    // gives 44 / 10 - 3 = 1. The 64-bit product keeps large windows from overflowing.
    if (delta < 0) {
        u64 dividend = (u64)tp->slow_start_thresh * tp->reduction_delivered + tp->prior_cwnd - 1;
        sndcnt = (s32)(dividend / tp->prior_cwnd) - (s32)tp->reduction_sent;
    } else {
        // At or below the threshold, the window may grow back, by what was delivered and one more
        // if a retransmission was acknowledged or a loss found. With 4 in flight, a threshold of
        // 7, 5 delivered, 4 sent and 2 new, the larger of 1 and 2 plus 1 gives 3, just up to the
        // threshold.
        s32 a = (s32)tp->reduction_delivered - (s32)tp->reduction_sent;
        s32 b = (s32)newly_acked_sacked;
        sndcnt = (a > b ? a : b) + ((flag & ACKF_RETX_ACKED) || newly_lost ? 1 : 0);
        if (sndcnt > delta) sndcnt = delta;
    }
    // Before anything was sent in this reduction, at least one segment is allowed, so the first
    // retransmission goes out however much is in flight.
    if (sndcnt < (tp->reduction_sent ? 0 : 1)) sndcnt = tp->reduction_sent ? 0 : 1;
    tp->cong_window = in_flight + (u32)sndcnt;
}

// Drives the state machine for one ACK: first it ends a finished reduction, then it acts on the
// state, marks losses and perhaps enters recovery, and at last tells the caller through rexmit
// whether to resend. Early returns leave rexmit as it was, except where process_loss set it.
extern "C" void tcp_recovery_step(struct sock* sk, u32 prior_snd_una, int num_dupack, int* flag, int* rexmit) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    // This copy keeps the flags as the ACK delivered them, while identify_loss edits the caller's
    // version; code that needs those edits reads the pointer.
    int f = *flag;
    if (!tp->unacked_count && tp->sacked_count) tp->sacked_count = 0;
    if (f & ACKF_ECE) tp->saved_ssthresh = 0;

    // The end of a reduction.
    if (icsk->ca_state == TCP_CA_OPEN) {
        if (!tp->retrans_count) tp->first_rtx_stamp = 0;
    } else if (!before(tp->send_unacked, tp->recovery_point)) {
        switch (icsk->ca_state) {
        case TCP_CA_CWR:
            // CWR ends only when the ACK goes past the recovery point, not when it just reaches
            // it.
            if (tp->send_unacked != tp->recovery_point) {
                tcp_reduction_end(sk);
                set_ca_state(sk, TCP_CA_OPEN);
            }
            break;
        case TCP_CA_RECOVERY:
            if (!sack_on(tp)) tp->sacked_count = 0;
            if (try_undo_recovery(sk)) return;
            tcp_reduction_end(sk);
            break;
        }
    }

    switch (icsk->ca_state) {
    case TCP_CA_RECOVERY:
        if (!(f & ACKF_UNA_MOVED)) {
            if (!sack_on(tp)) reno_add_dupacks(sk, num_dupack);
        } else if (try_undo_partial(sk, prior_snd_una)) {
            return;
        }
        if (try_undo_dsack(sk)) try_keep_open(sk);
        identify_loss(sk, flag);
        // The DSACK undo may have left recovery, yet the scan after it can find real losses. Then
        // recovery is entered anew with a fresh undo point; with no losses there is nothing to
        // resend.
        if (icsk->ca_state != TCP_CA_RECOVERY) {
            if (!tp->lost_count) return;
            enter_recovery(sk, f & ACKF_ECE);
        }
        break;
    case TCP_CA_LOSS:
        process_loss(sk, f, num_dupack, rexmit);
        // Time-out statistics close once for an episode, when the state has left LOSS; clearing
        // the stamp keeps later ACKs from counting it again.
        if (icsk->ca_state != TCP_CA_LOSS && tp->rto_stamp) {
            tp->rto_time_total += tcp_clock_ms() - tp->rto_stamp;
            tp->rto_stamp = 0;
            tp->rto_recoveries++;
        }
        identify_loss(sk, flag);
        // Normally the loss state ends here for this ACK, with rexmit already chosen. It continues
        // below only if the undo reopened the connection or a retransmission was lost, which calls
        // for a regular recovery.
        if (!(icsk->ca_state == TCP_CA_OPEN || (*flag & ACKF_RETX_LOST))) return;
        [[fallthrough]];
    default:
        if (!sack_on(tp)) {
            if (f & ACKF_UNA_MOVED) tp->sacked_count = 0;
            reno_add_dupacks(sk, num_dupack);
        }
        if (icsk->ca_state <= TCP_CA_DISORDER) try_undo_dsack(sk);
        identify_loss(sk, flag);
        if (!tp->lost_count) {
            try_to_open(sk, *flag);
            return;
        }
        // If the first missing byte is where the MTU probe starts, the probe was too big for the
        // path. That is no congestion, so the window is not reduced and the probe's handler takes
        // over.
        if (icsk->ca_state < TCP_CA_CWR && icsk->mtu_probe_state.probe_mtu &&
            tp->send_unacked == tp->mtu_probe_start) {
            tcp_mtu_probe_lost(sk);
            return;
        }
        enter_recovery(sk, f & ACKF_ECE);
        break;
    }
    *rexmit = REXMIT_LOST;
}

// Turns a retransmission time-out into the loss state: it marks what is lost, saves the window for
// an undo, and shrinks the window to one segment more than what is still in flight. The old state
// is tested several times before it is replaced, so the state change must stay after those tests.
extern "C" void tcp_timeout_enter_loss(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    icsk->mtu_probe_state.probe_mtu = 0;  // a probe in flight tells nothing now
    netns_tcp* tn = net_tcp(sock_net(sk));
    bool new_recovery = icsk->ca_state < TCP_CA_RECOVERY;
    skbuff* head = rtx_head(tp);
    // The head is the first byte the cumulative ACK lacks. If it was SACKed, the peer no longer
    // holds it, so the other reports are dropped as well and every buffer is marked lost.
    if (head && (TCP_SKB_CB(head)->sack_state & TCPCB_SACKED)) {
        // The peer dropped data it had reported: nothing it SACKed counts.
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPSACKRENEGING);
        tp->sacked_count = 0;
        tp->sack_reneged = 1;
        tcp_rtx_for_each(skb, tp) {
            TCP_SKB_CB(skb)->sack_state &= (u8)~TCPCB_SACKED;
            tcp_segment_mark_lost(sk, skb);
        }
    } else {
        if (!sack_on(tp)) tp->sacked_count = 0;
        tcp_rtx_for_each(skb, tp) {
            // The head is lost in any case, as the timer ran for it. Others sent less than a round
            // trip ago still have a chance to arrive and are left alone.
            if (skb != head && tcp_rack_remaining(tp, skb, 0) > 0) continue;
            tcp_segment_mark_lost(sk, skb);
        }
    }
    tp->rexmit_scan_start = nullptr;
    // The values for an undo are saved on the first time-out of an episode. A repeated time-out
    // would overwrite them with the already collapsed window, and an undo would then restore next
    // to nothing.
    if (icsk->ca_state <= TCP_CA_DISORDER || !before(tp->send_unacked, tp->recovery_point) ||
        (icsk->ca_state == TCP_CA_LOSS && !icsk->retransmit_count)) {
        tp->saved_ssthresh = current_ssthresh(tp);
        tp->saved_cwnd = tp->cong_window;
        tp->prior_cwnd = tp->cong_window;
        tp->slow_start_thresh = icsk->cong_ops->ssthresh(sk);
        tcp_cc_event(sk, CA_EVENT_LOSS);
        init_undo(tp);
    }
    // If everything was marked lost, nothing is in flight and the window is 1: exactly the one
    // segment that probes the path.
    tp->cong_window = tcp_in_flight(tp) + 1;
    tp->cong_window_counter = 0;
    tp->last_ack_recv_stamp = (u32)jiffies;
    // Many SACKed segments without a recovery suggest that the reordering degree had grown too
    // high to notice the loss, so it returns to the configured value.
    if (icsk->ca_state <= TCP_CA_DISORDER && tp->sacked_count >= (u32)(tn->tcp_reordering & 0xff)) {
        u32 r = (u32)(tn->tcp_reordering & 0xff);
        if (tp->reorder_degree > r) tp->reorder_degree = r;
    }
    set_ca_state(sk, TCP_CA_LOSS);
    tp->recovery_point = tp->send_next;
    tp->tlp_high_seq = 0;
    tp->frto_active = tn->tcp_frto && (new_recovery || icsk->retransmit_count > 0);
    // A zero stamp means that no episode is open, so a clock reading of zero is stored as 1. Later
    // time-outs of the same episode keep the first stamp.
    if (!tp->rto_stamp) tp->rto_stamp = tcp_clock_ms() ? tcp_clock_ms() : 1;
    tp->rto_count++;
}

// The path MTU went down (or an MTU probe was lost): every queued segment
// larger than the segment size now is lost and goes again in pieces.
extern "C" void tcp_mtu_shrink_retransmit(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 mss = tcp_mss_now(sk);
    u32 prior_lost = tp->lost_count;
    tcp_rtx_for_each(skb, tp) {
        // A buffer of several segments is judged by the size of its segments, not its total
        // length, since its pieces may still fit the path.
        u32 seg = tcp_skb_pcount(skb) > 1 ? skb_shinfo(skb)->gso_size : skb->len;
        if (seg > mss) tcp_segment_mark_lost(sk, skb);
    }
    if (tp->lost_count == prior_lost) return;
    // Segments now marked lost can no longer be the ones Reno's duplicates stood for. With 10
    // outstanding, 8 lost and 4 counted as received, the count falls to 2.
    if (!sack_on(tp) && tp->sacked_count + tp->lost_count > tp->unacked_count)
        tp->sacked_count = tp->unacked_count > tp->lost_count ? tp->unacked_count - tp->lost_count : 0;
    // The loss state lets the segments be resent at once, but the threshold keeps the current
    // level, as size and not congestion caused the loss. With the undo point cleared, a later ACK
    // has nothing to undo.
    if (icsk->ca_state != TCP_CA_LOSS) {
        tp->recovery_point = tp->send_next;
        tp->slow_start_thresh = current_ssthresh(tp);
        tp->saved_ssthresh = 0;
        tp->undo_point = 0;
        set_ca_state(sk, TCP_CA_LOSS);
    }
    tcp_retransmit_lost(sk);
}

// ---- retransmission ----

// Drops the acknowledged first len bytes: linear data first, then whole
// or partial page fragments, whose bytes leave the true size and the
// queued memory (returned unless only user pages held them).
extern "C" int tcp_head_trim(struct sock* sk, skbuff* skb, u32 len) {
    if (len > skb->len) return -EINVAL;
    if (skb_make_private_keep_size(skb, GFP_ATOMIC)) return -ENOMEM;
    u32 head = skb_headlen(skb) < len ? skb_headlen(skb) : len;
    skb->data += head;
    skb->len -= head;
    u32 eat = len - head;
    if (eat) {
        skbuff_shinfo* sh = skb_shinfo(skb);
        bool managed = skb_zcopy_managed(skb);
        int k = 0;
        for (int i = 0; i < sh->nr_frags; ++i) {
            skbuff_frag* f = &sh->frags[i];
            // Fully acknowledged fragments are dropped, the one cut in the middle starts later,
            // and the rest move down. For 1500 bytes with 500 linear and fragments of 600 and 800,
            // 1000 remain to eat: the first goes, the second advances by 400 and keeps 400.
            if (eat >= f->len) {
                eat -= f->len;
                // A reference is given back only if the buffer owns one; managed fragments and
                // those with the low bit of page_ref set are left alone.
                if (!managed && !(f->page_ref & 1)) folio_put(page_folio((page*)f->page_ref));
                continue;
            }
            sh->frags[k] = *f;
            sh->frags[k].offset += eat;
            sh->frags[k].len -= eat;
            eat = 0;
            ++k;
        }
        sh->nr_frags = (u8)k;
        u32 paged = len - head;
        skb->len -= paged;
        skb->data_len -= paged;
        skb->true_size -= paged;
        sk->sk_wmem_queued -= (int)paged;
        if (!skb_zcopy_pure(skb)) tcp_mem_uncharge(sk, (int)paged);
    }
    TCP_SKB_CB(skb)->seg_start += len;
    if (tcp_skb_pcount(skb) > 1 && skb_shinfo(skb)->gso_size) tcp_segs_set(skb, skb_shinfo(skb)->gso_size);
    return 0;
}

// Whether the last transmission of the buffer, its clone partner, is
// still queued in this host (not yet handed off or freed): sending it
// again now would only put a second copy behind the first.
extern "C" bool tcp_host_queue_busy(struct sock* sk, const skbuff* skb) {
    if (skb->pair_state != 1) return false;
    const skbuff_fclone_pair* pair = container_of(const_cast<skbuff*>(skb), skbuff_fclone_pair, first);
    auto busy = [&] {
        return atomic_read(&pair->pair_refs) > 1 && __atomic_load_n(&pair->second.sk, __ATOMIC_ACQUIRE) == sk;
    };
    if (!busy()) return false;
    // Its release will run the small-queue handler, which sends again.
    __atomic_or_fetch(&conn_sk(sk)->deferred_flags, TCP_TSQ_THROTTLED, __ATOMIC_SEQ_CST);
    // The check is repeated because the release may have run between the first check and the
    // setting of the flag. In that case no handler would come to resend, and the caller must go on
    // itself.
    if (!busy()) return false;
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
    return true;
}

namespace {

// Whether next's bytes join to by copying them into the room after to's
// linear data (both buffers wholly linear).
bool merge_by_copy(const skbuff* to, const skbuff* next) {
    return !to->data_len && !next->data_len && skb_tailroom(to) >= next->len;
}

// Whether next may join to for a retransmission: a single segment whose
// linear bytes fit the room after to's, or whose page data can move over.
bool merge_candidate(const skbuff* to, const skbuff* next) {
    const tcp_skb_cb* ncb = TCP_SKB_CB(next);
    // A clone still out (in a capture, say) keeps its own view of the
    // data: the move below gives next a private trailer first.
    if (tcp_skb_pcount(next) != 1 || skb_shared(next) || (ncb->sack_state & TCPCB_SACKED)) return false;
    if (TCP_SKB_CB(to)->end_of_record || (ncb->seg_flags & TCPHDR_SYN)) return false;
    if (skb_shinfo(to)->zc_record || skb_shinfo(next)->zc_record) return false;
    // Linear bytes are copied into room after to's; page data moves by
    // descriptor, as long as to has descriptors left for it.
    bool copy = merge_by_copy(to, next);
    bool shift = next->len == next->data_len &&
                 skb_shinfo(to)->nr_frags + skb_shinfo(next)->nr_frags <= MAX_SKB_FRAGS;
    if (!copy && !shift) return false;
    // Sequence ranges must join without a gap, as the merged buffer describes one unbroken range.
    return TCP_SKB_CB(to)->seg_end == ncb->seg_start;
}

// Moves next's payload to the end of to and frees it: to takes its end,
// flags, ever-retransmitted bit, end-of-record mark, time-stamp request
// and the hints that named it; the outstanding counts lose next's segment.
bool merge_next(struct sock* sk, skbuff* to, skbuff* next) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(to);
    tcp_skb_cb* ncb = TCP_SKB_CB(next);
    int len = (int)next->len;
    if (merge_by_copy(to, next)) {
        skb_copy_bits(next, 0, skb_put(to, next->len), len);
    } else if (len && skb_move_page_data(to, next, len) != len) {
        // A failed move returns before any field or count has changed, so both buffers remain
        // valid in the queue.
        return false;
    }
    cb->seg_end = ncb->seg_end;
    cb->seg_flags |= ncb->seg_flags;
    cb->sack_state |= (u8)(ncb->sack_state & TCPCB_EVER_RETRANS);
    cb->end_of_record = ncb->end_of_record;
    skbuff_shinfo* nsh = skb_shinfo(next);
    if ((nsh->txflags & 0xcb) || ncb->txstamp_ack) {
        skb_shinfo(to)->txflags |= (u8)(nsh->txflags & 0xcb);
        skb_shinfo(to)->stamp_key = nsh->stamp_key;
        cb->txstamp_ack |= ncb->txstamp_ack;
    }
    // Hints naming the buffer about to be freed have to move to its new home first, or they would
    // point to freed memory.
    if (tp->sack_high_buffer == next) tp->sack_high_buffer = to;
    if (tp->rexmit_scan_start == next) tp->rexmit_scan_start = to;
    u32 pcount = tcp_skb_pcount(next);
    // Only next's segment leaves the counts; the merged buffer keeps the count that to had. Its
    // sack_state and pcount must be read before the buffer is freed.
    tp->unacked_count -= pcount;
    if (ncb->sack_state & TCPCB_LOST) tp->lost_count -= pcount;
    if (ncb->sack_state & TCPCB_RETRANS) tp->retrans_count -= pcount;
    tcp_rtx_unlink(sk, next);
    tcp_wqueue_uncharge(sk, next);
    kfree_skb(next);
    return true;
}

// Small buffers following one about to go again ride along with it, up
// to space bytes in all and never past the peer's window.
void retrans_collapse(struct sock* sk, skbuff* to, s32 space) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!net_tcp(sock_net(sk))->tcp_retrans_collapse || (TCP_SKB_CB(to)->seg_flags & TCPHDR_SYN)) return;
    space -= (s32)to->len;
    for (skbuff* next = tcp_rtx_next(to); next && space > 0; next = tcp_rtx_next(to)) {
        if (!merge_candidate(to, next)) break;
        space -= (s32)next->len;
        // The room is checked again after subtracting this buffer: with 1000 allowed, 300 in the
        // first and 400 in the second, 300 remain, and a third of 500 stops the loop.
        if (space < 0 || after(TCP_SKB_CB(next)->seg_end, tcp_wnd_end(tp))) break;
        if (!merge_next(sk, to, next)) break;
    }
}

} // namespace

// Resends one buffer, up to segs segments: it trims what was acknowledged meanwhile, fits the rest
// to the MSS and the peer's window by a split or a merge, and sends it. It leaves retrans_count to
// tcp_retransmit_counted.
extern "C" int tcp_retransmit_one(struct sock* sk, skbuff* skb, int segs) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    net* ns = sock_net(sk);
    if (tcp_host_queue_busy(sk, skb)) return -EBUSY;
    while (before(cb->seg_start, tp->send_unacked)) {
        // A SYN takes one sequence number but no data byte, so it is removed by advancing the
        // start, and only then can the trim count real bytes.
        if (cb->seg_flags & TCPHDR_SYN) {
            cb->seg_flags &= (u16)~TCPHDR_SYN;
            cb->seg_start++;
            continue;
        }
        if (!after(cb->seg_end, tp->send_unacked)) return -EINVAL;
        if (tcp_head_trim(sk, skb, tp->send_unacked - cb->seg_start)) return -ENOMEM;
    }
    u32 mss = tcp_mss_now(sk);
    s32 avail = (s32)(tcp_wnd_end(tp) - cb->seg_start);
    if (avail <= 0) {
        // With the window shut, only the oldest segment may go, as a probe that makes the peer
        // report its window; anything further waits.
        if (cb->seg_start != tp->send_unacked) return -EAGAIN;
        avail = (s32)mss;  // a probe of the shut window
    }
    u32 len = mss * (u32)segs;
    if (len > (u32)avail) {
        // Cuts to whole segments where possible: with an MSS of 1000 and 3500 bytes of window, a
        // request for 5 gives 3000. A window of 700 gives all 700 rather than nothing.
        len = ((u32)avail / mss) * mss;
        if (!len) len = (u32)avail;
    }
    if (skb->len > len) {
        if (split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, mss)) return -ENOMEM;
    } else {
        if (skb_make_private_keep_size(skb, GFP_ATOMIC)) return -ENOMEM;
        recount_segments(sk, skb, mss);
        if (skb->len < ((u32)avail < mss ? (u32)avail : mss))
            retrans_collapse(sk, skb, (s32)((u32)avail < mss ? (u32)avail : mss));
    }
    // What leaves now: the buffer's segments after any split or merge.
    segs = (int)tcp_skb_pcount(skb);
    tcp_stats_add(ns, TCP_MIB_RETRANSSEGS, (u32)segs);
    if (cb->seg_flags & TCPHDR_SYN) NET_INC_STATS(ns, NET_MIB_TCPSYNRETRANS);
    // A path that drops ECN-setup SYNs still connects: the asking bits go,
    // for accurate ECN after its second try.
    if ((cb->seg_flags & TCPHDR_SYN) && (cb->seg_flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR) &&
        net_tcp(ns)->tcp_ecn_fallback) {
        bool accecn_pending = (tp->ecn_state & (TCP_ECN_OK | TCP_ECN_MODE_ACCECN)) == (TCP_ECN_OK | TCP_ECN_MODE_ACCECN);
        // An accurate ECN request still under way gets one more try with its bits before it is
        // dropped; classic ECN loses them on the first retransmission.
        if (!accecn_pending || conn_sk(sk)->retransmit_count > 1) {
            cb->seg_flags &= (u16)~(TCPHDR_ECE | TCPHDR_CWR | TCPHDR_AE);
            tp->ecn_state = 0;
        }
    }
    tp->retrans_total += (u32)segs;
    tp->retrans_bytes += skb->len;
    int err = tcp_send_buffer(sk, skb, true, GFP_ATOMIC);
    // Set even when sending fails, so round-trip samples and the undo logic treat a later ACK as
    // ambiguous.
    cb->sack_state |= TCPCB_EVER_RETRANS;
    if (err && err != -EBUSY) tcp_ext_stats_add(ns, NET_MIB_TCPRETRANSFAIL, (u32)segs);
    return err;
}

extern "C" int tcp_retransmit_counted(struct sock* sk, skbuff* skb, int segs) {
    tcp_endpoint* tp = tcp_sk(sk);
    int err = tcp_retransmit_one(sk, skb, segs);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    if (!err) {
        // A buffer already counted as resent, such as one used for a probe, is not counted twice.
        if (!(cb->sack_state & TCPCB_RETRANS)) tp->retrans_count += tcp_skb_pcount(skb);
        cb->sack_state |= TCPCB_RETRANS | TCPCB_EVER_RETRANS;
    }
    if (!tp->first_rtx_stamp) {
        // Taken in the time base of the option sent to the peer, so packet_delayed can compare it
        // with the echo. Zero means no stamp and is stored as 1.
        u32 stamp = cb->when + tp->tstamp_offset;
        tp->first_rtx_stamp = stamp ? stamp : 1;
    }
    if (tp->undo_pending_retrans < 0) tp->undo_pending_retrans = 0;
    tp->undo_pending_retrans += (int)tcp_skb_pcount(skb);
    return err;
}

// Walks the retransmission queue and resends lost segments until the window, pacing, the local
// queue limit or a send error stops it. A stopped walk resumes later from rexmit_scan_start.
extern "C" void tcp_retransmit_lost(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    if (!tp->unacked_count) return;
    bool head_sent = false;
    skbuff* head = rtx_head(tp);
    skbuff* hole = nullptr;
    u32 max_segs = tcp_tso_autosize(sk, tcp_mss_now(sk));
    // The scan starts where the last one found nothing lost before it.
    for (skbuff* skb = tp->rexmit_scan_start ? tp->rexmit_scan_start : head; skb; skb = tcp_rtx_next(skb)) {
        if (tcp_pacing_needed(sk) && tp->departure_ns > (u64)ktime_get()) break;
        // The hint advances only until the first hole, an untouched segment neither delivered,
        // lost nor resent. Such a segment may be declared lost later, so the next scan must not
        // begin beyond it.
        if (!hole) tp->rexmit_scan_start = skb;
        s32 quota = (s32)tp->cong_window - (s32)tcp_in_flight(tp);
        if (quota <= 0) break;
        // Every lost segment already has its retransmission under way, so the rest of the queue
        // holds nothing to send.
        if (tp->retrans_count >= tp->lost_count) break;
        u8 s = TCP_SKB_CB(skb)->sack_state;
        if (!(s & TCPCB_LOST)) {
            if (!hole && !(s & (TCPCB_SACKED | TCPCB_RETRANS))) hole = skb;
            continue;
        }
        if (s & (TCPCB_SACKED | TCPCB_RETRANS)) continue;
        if (tcp_small_queue_full(sk, skb, 1)) break;
        if (quota > (s32)max_segs) quota = (s32)max_segs;
        if (tcp_retransmit_counted(sk, skb, quota)) break;
        u32 segs = tcp_skb_pcount(skb);
        tcp_ext_stats_add(sock_net(sk),
                          icsk->ca_state == TCP_CA_LOSS ? NET_MIB_TCPSLOWSTARTRETRANS : NET_MIB_TCPFASTRETRANS,
                          segs);
        // tcp_prr_reduce subtracts this from its allowance; leaving it out would let each ACK
        // release the same segments again.
        if (icsk->ca_state == TCP_CA_CWR || icsk->ca_state == TCP_CA_RECOVERY) tp->reduction_sent += segs;
        if (skb == head) head_sent = true;
    }
    // Resending the head restarts the time-out from now, but a pending reordering timer is not
    // replaced.
    if (head_sent && icsk->timer_event != ICSK_TIME_REO_TIMEOUT) tcp_retransmit_timer_rearm(sk);
}

// ---- tail-loss probe ----

extern "C" bool tcp_tlp_schedule(struct sock* sk, bool advancing_rto) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    int early = net_tcp(sock_net(sk))->tcp_early_retrans;
    if (early != 3 && early != 4) return false;
    if (!sack_on(tp) || !tp->unacked_count) return false;
    // Once losses are suspected or being repaired, the regular recovery takes care of the tail.
    if (icsk->ca_state != TCP_CA_OPEN && icsk->ca_state != TCP_CA_CWR) return false;
    u32 timeout;
    if (tp->srtt_x8_us) {
        // Shifting the eightfold value by two gives twice the round trip. At 50000 us that is
        // 100000, plus 2000 makes 102 ticks. A single outstanding segment gets the larger time-out
        // floor added instead, as its ACK may be delayed by the peer.
        u32 us = tp->srtt_x8_us >> 2;
        us += tp->unacked_count == 1 ? icsk->rto_floor * 1000 : 2000;
        timeout = (us + 999) / 1000;
    } else {
        timeout = 1000;
    }
    u32 rto_delta;
    if (advancing_rto) {
        rto_delta = icsk->rto_cur;
    } else {
        skbuff* head = rtx_head(tp);
        // The probe may not come later than the retransmission time-out, which counts from the
        // sending of the oldest segment. If that moment has already passed, the difference is
        // negative as a signed number and the wait becomes one tick.
        u64 due = head ? TCP_SKB_CB(head)->tx_us + (u64)icsk->rto_cur * 1000 : 0;
        u64 now = tcp_clock_us();
        u32 us = head ? (u32)(due - now) : icsk->rto_cur * 1000;
        if (!head) pr_warn_once("rtx queue empty: \n");
        rto_delta = (us + 999) / 1000;
        if ((s32)us <= 0) rto_delta = 1;
    }
    if (rto_delta && rto_delta < timeout) timeout = rto_delta;
    if (!timeout) timeout = 1;
    conn_reset_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, icsk->rto_ceiling);
    return true;
}

extern "C" void tcp_tlp_send(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    // Only one probe may be outstanding; until its ACK settles it, just the retransmission timer
    // is armed again.
    if (tp->tlp_high_seq) goto rearm;
    tp->tlp_was_retransmit = 0;
    {
        u32 pcount = tp->unacked_count;
        unsigned mss = tcp_mss_now(sk);
        skbuff* unsent = skb_peek(&sk->sk_write_queue);
        // New data makes the better probe, provided its first segment fits in the peer's window. A
        // larger outstanding count afterwards proves that something really left.
        if (unsent && !after(TCP_SKB_CB(unsent)->seg_start + (unsent->len < mss ? unsent->len : mss), tcp_wnd_end(tp))) {
            tcp_xmit_queue(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
            if (tp->unacked_count > pcount) goto probe_sent;
            goto rearm;
        }
        skbuff* skb = tcp_rtx_tail(tp);
        if (!skb) {
            pr_warn_once("invalid inflight: cwn:%u out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
                         "ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
                         tp->cong_window, tp->unacked_count, tp->sacked_count, tp->lost_count, tp->retrans_count,
                         tp->tlp_high_seq, sk->sk_state, icsk->ca_state, tp->advmss, tp->mss_cache,
                         icsk->path_mtu_cookie);
            icsk->timer_event = 0;
            return;
        }
        if (tcp_host_queue_busy(sk, skb)) goto rearm;
        // Only the last segment needs to go again to draw an ACK or SACK for the tail. A buffer of
        // 3500 bytes at an MSS of 1000 is cut at 2500, and the 1000-byte tail becomes the probe.
        if (skb->len > mss && split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, skb, skb->len - mss, mss) == 0)
            skb = tcp_rtx_next(skb);
        if (tcp_retransmit_counted(sk, skb, 1)) goto rearm;
        tp->tlp_was_retransmit = 1;
    }
probe_sent:
    // An ACK that reaches this point covers the probe and everything before it; tcp_tlp_ack judges
    // the outcome there.
    tp->tlp_high_seq = tp->send_next;
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPLOSSPROBES);
    icsk->timer_event = 0;
rearm:
    tcp_retransmit_timer_rearm(sk);
}

// Decides what the probe revealed. A probe with new data, or a DSACK for a resent one, shows no
// hidden loss and ends the episode quietly.
extern "C" void tcp_tlp_ack(struct sock* sk, u32 ack, int flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->tlp_high_seq || before(ack, tp->tlp_high_seq)) return;
    if (!tp->tlp_was_retransmit || (flag & ACKF_DSACK_TLP)) {
        tp->tlp_high_seq = 0;
    } else if (after(ack, tp->tlp_high_seq)) {
        // Only the probe repaired a loss: reduce the window once.
        tp->tlp_high_seq = 0;
        tcp_cwr_enter(sk);
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPLOSSPROBERECOVERY);
    } else if (!(flag & (ACKF_UNA_MOVED | ACKF_NEW_SACKED | ACKF_DATA | ACKF_WIN_UPD))) {
        tp->tlp_high_seq = 0;
    }
}
