// TCP input: options, sequence and PAWS checks, ACK processing (window
// update, freeing acknowledged data, RTT and congestion window), in-order
// data with delayed and quick ACKs, FIN and reset, and the processing of
// every state other than time-wait and request.
#include <orvex/bug.h>
#include <orvex/busy_poll.h>
#include <orvex/dst.h>
#include <orvex/endian.h>
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/fasync.h>
#include <orvex/string.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/secure_seq.h>
#include <orvex/tcp_fastopen.h>

void tcp_fin(struct sock* sk);

namespace {

u32 get32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return ip4_ntoh(v);
}
u16 get16(const u8* p) {
    u16 v;
    memcpy(&v, p, 2);
    return ntohs(v);
}

void ack_snd_check(struct sock* sk);

void tcp_store_ts_recent(tcp_endpoint* tp) {
    tp->rx_opt.peer_ts_recent = tp->rx_opt.peer_tsval;
    tp->rx_opt.peer_ts_recent_time = tcp_ts_recent_clock();
}

// PAWS: a segment whose time stamp is older than the recent one is stale,
// unless the recent one is too old to compare (it may have wrapped) or
// none.  A retransmitted pure ACK at the expected place is let through
// when it is no more than an RTO older.  0: passes; else the drop reason.
int paws_reason(const struct sock* sk, const skbuff* skb) {
    const tcp_endpoint* tp = tcp_sk(sk);
    const tcp_rx_opts* o = &tp->rx_opt;
    s32 age = (s32)(o->peer_ts_recent - o->peer_tsval);
    if (age <= 1 || !o->peer_ts_recent || !o->peer_ts_recent_time) return 0;
    if (tcp_ts_recent_clock() >= o->peer_ts_recent_time + TCP_PAWS_WRAP_SECS) return 0;
    const tcphdr* th = tcp_hdr(skb);
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    bool pure_ack = (th->flags & TCPHDR_ACK) && !(th->flags & (TCPHDR_SYN | TCPHDR_FIN | TCPHDR_RST)) &&
                    cb->seg_start == cb->seg_end;
    if (pure_ack && cb->seg_start == tp->recv_next && cb->ack_seq == tp->send_unacked &&
        !after(cb->seg_start, tp->send_window_seq)) {
        u32 win = (u32)ntohs(th->window) << tp->rx_opt.peer_wscale;
        u32 rto = conn_sk(sk)->rto_cur;
        u32 limit = (tp->conn_flags & TCP_CONN_USEC_TS) ? rto * 1000 : rto * 1200 / 1000;
        if ((cb->seg_start != tp->send_window_seq || (win && win <= tp->send_wnd)) && age <= (s32)limit) return 0;
    }
    if (pure_ack && before(cb->seg_start, tp->recv_next)) return SKB_DROP_REASON_TCP_RFC7323_PAWS_ACK;
    return SKB_DROP_REASON_TCP_RFC7323_PAWS;
}

} // namespace

// The pacing rate: the congestion window's worth of segments per
// smoothed RTT, scaled by the slow-start or congestion-avoidance ratio.
extern "C" void tcp_pacing_rate_refresh(struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    const netns_tcp* tn = net_tcp(sock_net(sk));
    u64 rate = (u64)tp->mss_cache * 80000;
    rate *= tp->cong_window < tp->slow_start_thresh / 2 ? (u64)tn->tcp_pacing_ss_ratio : (u64)tn->tcp_pacing_ca_ratio;
    rate *= tp->cong_window > tp->unacked_count ? tp->cong_window : tp->unacked_count;
    if (tp->srtt_x8_us) rate /= tp->srtt_x8_us;
    if (rate > sk->sk_max_pacing_rate) rate = sk->sk_max_pacing_rate;
    WRITE_ONCE(sk->sk_pacing_rate, (u32)rate);
}

// Repair mode puts data straight into the receive queue, as if it had
// arrived in order.
extern "C" int tcp_rcvq_inject(struct sock* sk, msghdr* msg, size_t size) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!size) return 0;
    if (size > 4096) {
        size_t pages = size / 4096 < 17 ? size / 4096 : 17;
        size = pages * 4096 + size % 4096;
    }
    skbuff* skb = skb_alloc(size, sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
    if (!skb) return -ENOMEM;
    if (!tcp_rcv_mem_reserve(sk, skb)) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPRCVQDROP);
        kfree_skb(skb);
        return -ENOMEM;
    }
    if (copy_from_iter(skb_put(skb, (unsigned)size), size, &msg->msg_iter) != size) {
        kfree_skb(skb);
        return -EFAULT;
    }
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seg_start = tp->recv_next;
    cb->seg_end = tp->recv_next + (u32)size;
    cb->ack_seq = tp->send_unacked - 1;
    skb_set_owner_r(skb, sk);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    WRITE_ONCE(tp->recv_next, cb->seg_end);
    return (int)size;
}

// The receiver's RTT: from the echoed time stamp of a full segment, or
// without time stamps from the time a window's worth of data took.
static void rcv_rtt_update(tcp_endpoint* tp, u32 sample_us, bool win_dep) {
    if (!sample_us) sample_us = 1;
    u32 cur = tp->recv_rtt_x8_us;
    if (!cur || sample_us * 8 < cur) {
        tp->recv_rtt_x8_us = sample_us * 8;
    } else if (!win_dep) {
        tp->recv_rtt_x8_us = cur - (cur >> 3) + sample_us;
    }
}

extern "C" void tcp_rcv_target_trim(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 cap = 4u * tp->advmss;
    if (tp->recv_wnd_limit > cap) tp->recv_wnd_limit = cap;
    if (sk->sk_reserved_mem) {
        u32 unused = (u32)tcp_win_from_space(sk, tcp_reserve_left(sk));
        if (tp->recv_wnd_limit < unused) tp->recv_wnd_limit = unused;
    }
}

// The advertised window's ceiling rises with buffers whose payload fills
// their memory well; for poorly filled ones only while it is still small
// against the largest buffer allowed.
extern "C" void tcp_rcv_window_grow(struct sock* sk, const skbuff* skb, bool adjust) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 free_win = (u32)tcp_win_from_space(sk, tcp_space_of(sk));
    u32 top = tp->window_limit && tp->window_limit < free_win ? tp->window_limit : free_win;
    s64 room = (s64)top - (s64)tp->recv_wnd_limit;
    if (room <= 0) return;
    if (tcp_mem_pressure_applies(sk)) {
        tcp_rcv_target_trim(sk);
        return;
    }
    u32 truesize = skb->true_size;
    if (adjust && !skb_headlen(skb)) {
        u32 head = (u32)(skb->end - skb->head) + 448;
        if (truesize > head && truesize - head >= skb->len) truesize -= head;
    }
    u32 incr = 0;
    const u32 true_win = (u32)tcp_win_from_space(sk, (int)truesize);
    if (true_win <= skb->len) {
        incr = 2u * tp->advmss;
    } else {
        u32 t = true_win >> 1;
        u32 w = (u32)tcp_win_from_space(sk, net_tcp(sock_net(sk))->tcp_rmem[2]) >> 1;
        while (tp->recv_wnd_limit <= w) {
            if (t <= skb->len) {
                incr = 2u * conn_sk(sk)->ack_state.recv_mss_estimate;
                break;
            }
            t >>= 1;
            w >>= 1;
        }
    }
    if (!incr) return;
    if (incr < 2 * skb->len) incr = 2 * skb->len;
    tp->recv_wnd_limit += (u32)(room < incr ? room : incr);
    conn_sk(sk)->ack_state.quick_acks_left |= 1;
}

extern "C" bool tcp_txhash_redraw(struct sock* sk) {
    if (!sk->sk_txhash || READ_ONCE(sk->sk_txrehash) != 1) return false;
    u32 h = get_random_u32();
    sk->sk_txhash = h ? h : 1;
    return true;
}

namespace {

u32 segment_flowlabel(const skbuff* skb) { return get_unaligned_be32(skb_network_header(skb)) & 0xfffff; }

}  // namespace

extern "C" void tcp_flowlabel_save(struct sock* sk, const skbuff* skb) {
    if (tcp_skb_is_ipv6(skb)) conn_sk(sk)->ack_state.last_flowlabel = segment_flowlabel(skb);
}

extern "C" void tcp_spurious_retrans_seen(struct sock* sk, const skbuff* skb) {
    if (!tcp_skb_is_ipv6(skb)) return;
    conn_sock* icsk = conn_sk(sk);
    if (icsk->ca_state != TCP_CA_LOSS && icsk->ack_state.last_flowlabel != segment_flowlabel(skb) &&
        tcp_txhash_redraw(sk))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPDUPLICATEDATAREHASH);
    tcp_flowlabel_save(sk, skb);
}

namespace {

// The delayed-ACK time follows the gaps between data segments: short gaps
// pull it towards its minimum, longer ones up to the RTO (200 ms at most);
// a first segment or one after a gap beyond the RTO is acknowledged at once.
void ack_timeout_estimate(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    conn_ack_state* a = &icsk->ack_state;
    const u32 now = (u32)jiffies;
    if (!a->ack_timeout) {
        tcp_quickacks_add(sk, 16);
        a->ack_timeout = TCP_ATO_MIN;
    } else {
        const u32 m = now - a->last_rcv_time;
        if (m <= TCP_ATO_MIN / 2) {
            a->ack_timeout = (u8)(a->ack_timeout / 2 + TCP_ATO_MIN / 2);
        } else if (m < a->ack_timeout) {
            u32 cap = icsk->rto_cur < TCP_DELACK_MAX ? icsk->rto_cur : TCP_DELACK_MAX;
            u32 est = a->ack_timeout / 2 + m;
            a->ack_timeout = (u8)(est < cap ? est : cap);
        } else if (m > icsk->rto_cur) {
            tcp_quickacks_add(sk, 16);
        }
    }
    a->last_rcv_time = now;
}

// The peer's segment size, learnt from what arrives: a larger segment
// raises the estimate (and tells how much of a buffer is payload), two
// equal smaller ones in a row set it. Pushed data marks the ACK to go out
// once the reader has taken it.
void rcv_mss_measure(struct sock* sk, const skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_ack_state* a = &conn_sk(sk)->ack_state;
    const u16 prev_small = a->small_segment_size;
    a->small_segment_size = 0;
    const tcphdr* th = tcp_hdr(skb);
    u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    if (len >= a->recv_mss_estimate) {
        if (len != a->recv_mss_estimate) {
            u8 old_ratio = tp->payload_ratio;
            u32 ratio = skb->true_size ? (u32)((u64)len * 256 / skb->true_size) : 255;
            tp->payload_ratio = (u8)(ratio < 1 ? 1 : ratio > 255 ? 255 : ratio);
            if (tp->payload_ratio != old_ratio) {
                tcp_window_limit_set(sk, tcp_full_space(sk));
                if (tp->window_limit < tp->recv_space) tp->recv_space = tp->window_limit;
            }
        }
        a->recv_mss_estimate = (u16)(len < tp->advmss ? len : tp->advmss);
        if (len > a->recv_mss_estimate + 40u) {
            static bool gro_checked;
            if (!gro_checked) {
                gro_checked = true;
                rcu_read_lock();
                net_device* dev = dev_lookup_index_rcu(sock_net(sk), (int)skb->iif);
                if (!dev || len >= dev->mtu)
                    pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
                            dev ? dev->name : "Unknown driver");
                rcu_read_unlock();
            }
        }
        if (th->flags & TCPHDR_PSH) a->ack_flags |= ICSK_ACK_PUSHED;
        return;
    }
    // Small segments: the remnant of a write, or a peer with a smaller MSS.
    u32 v = len + (u32)(skb->data - skb_transport_header(skb));
    if (v >= TCP_MSS_DEFAULT + sizeof(tcphdr) || (v >= TCP_MIN_MSS + sizeof(tcphdr) && !(th->flags & (TCPHDR_URG | TCPHDR_PSH | TCPHDR_SYN | TCPHDR_FIN)))) {
        a->small_segment_size = (u16)(v - tp->header_len);
        if (a->small_segment_size == prev_small) {
            a->recv_mss_estimate = prev_small;
            return;
        }
    }
    if (a->ack_flags & ICSK_ACK_PUSHED) a->ack_flags |= ICSK_ACK_PUSHED2;
    a->ack_flags |= ICSK_ACK_PUSHED;
}

}  // namespace

extern "C" void tcp_data_arrival(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u32 len = cb->seg_end - cb->seg_start;
    tcp_ecn_ce_check(sk, skb);
    if (skb->len >= 128) tcp_rcv_window_grow(sk, skb, true);
    icsk->ack_state.ack_flags |= ICSK_ACK_SCHED;
    rcv_mss_measure(sk, skb);
    ack_timeout_estimate(sk);
    tcp_flowlabel_save(sk, skb);
    u64 now = tcp_clock_us();
    if (tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr) {
        if (tp->rx_opt.peer_tsecr != tp->recv_rtt_echo_used) {
            tp->recv_rtt_echo_used = tp->rx_opt.peer_tsecr;
            if (len >= icsk->ack_state.recv_mss_estimate) {
                u32 delta = tcp_time_stamp_ms(tp) - tp->rx_opt.peer_tsecr;
                if (!delta) delta = 1;
                if (delta < 2147483u)
                    rcv_rtt_update(tp, (tp->conn_flags & TCP_CONN_USEC_TS) ? delta : delta * 1000,
                                   tp->recv_next != tp->read_seq);
            }
        }
        return;
    }
    if (!tp->recv_rtt_time) {
        tp->recv_rtt_seq = tp->recv_next + tp->recv_wnd;
        tp->recv_rtt_time = now;
    } else if (!before(tp->recv_next, tp->recv_rtt_seq)) {
        u64 d = now - tp->recv_rtt_time;
        rcv_rtt_update(tp, d ? (u32)(d < 0xfffffff ? d : 0xfffffff) : 1, true);
        tp->recv_rtt_seq = tp->recv_next + tp->recv_wnd;
        tp->recv_rtt_time = now;
    }
}

// What the user read in one RTT, in buffer bytes, becomes the receive
// buffer: a fast reader gets the room to keep the sender going.
extern "C" void tcp_rcvbuf_raise(struct sock* sk, u32 val) {
    tcp_endpoint* tp = tcp_sk(sk);
    const netns_tcp* tn = net_tcp(sock_net(sk));
    u32 old = tp->recv_space;
    tp->recv_space = val;
    if (!tn->tcp_moderate_rcvbuf || (sk->sk_userlocks & SOCK_RCVBUF_LOCK)) return;
    u64 win = 2 * (u64)val;
    u32 rtt_us = tp->recv_rtt_x8_us >> 3;
    if (tn->tcp_rcvbuf_low_rtt > 0 && rtt_us < (u32)tn->tcp_rcvbuf_low_rtt)
        win += win * rtt_us / (u32)tn->tcp_rcvbuf_low_rtt;
    else if (old && val > old)
        win += 2 * win * (val - old) / old;
    skbuff* last = rb_to_skb(rb_last(&tp->ooo_queue));
    if (last) win += TCP_SKB_CB(last)->seg_end - tp->recv_next;
    u32 ratio = tp->payload_ratio ? tp->payload_ratio : 128;
    u64 buf = win * 256 / ratio;
    if (buf > (u64)tn->tcp_rmem[2]) buf = (u64)tn->tcp_rmem[2];
    if (buf > (u64)sk->sk_rcvbuf) {
        WRITE_ONCE(sk->sk_rcvbuf, (int)buf);
        tp->window_limit = (u32)(buf * ratio / 256);
    }
}

extern "C" void tcp_rcvbuf_autotune(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->recv_rtt_x8_us) return;
    u64 now = tcp_clock_us();
    if (now - tp->recv_space_time < (tp->recv_rtt_x8_us >> 3)) return;
    s32 copied = (s32)(tp->read_seq - tp->recv_space_seq) - (s32)(tp->recv_next - tp->read_seq);
    if (copied > 0 && (u32)copied > tp->recv_space) tcp_rcvbuf_raise(sk, (u32)copied);
    tp->recv_space_seq = tp->read_seq;
    tp->recv_space_time = now;
}

// The retransmission timeout from the smoothed RTT and its variation,
// within the socket's bounds.
extern "C" void tcp_rto_compute(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 rto_us = (tp->srtt_x8_us >> 3) + tp->rtt_var_us;
    u32 rto = (rto_us + 999) / 1000;
    if (rto < icsk->rto_floor) rto = icsk->rto_floor;
    if (rto > icsk->rto_ceiling) rto = icsk->rto_ceiling;
    icsk->rto_cur = rto;
}

// Joins in-order data to the receive queue's tail when the buffer
// service can merge the payloads: one buffer per run of small segments.
// The caller frees the emptied buffer.
extern "C" bool tcp_rcv_queue_coalesce(struct sock* sk, skbuff* skb, bool* head_taken) {
    skbuff* tail = skb_peek_tail(&sk->sk_receive_queue);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    if (!tail) return false;
    tcp_skb_cb* tcb = TCP_SKB_CB(tail);
    if (tcb->seg_end != cb->seg_start || (tcb->seg_flags & TCPHDR_FIN)) return false;
    int delta;
    if (!skb_coalesce_into(tail, skb, head_taken, &delta)) return false;
    atomic_fetch_add(delta, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, delta);
    tcb->seg_end = cb->seg_end;
    tcb->ack_seq = cb->ack_seq;
    tcb->seg_flags |= cb->seg_flags;
    u32 segs = (skb_shinfo(tail)->gso_segs ? skb_shinfo(tail)->gso_segs : 1) +
               (skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
    skb_shinfo(tail)->gso_segs = (u16)(segs < 0xFFFF ? segs : 0xFFFF);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPRCVCOALESCE);
    return true;
}

namespace {

void cong_avoid(struct sock* sk, u32 ack, u32 acked) {
    conn_sock* icsk = conn_sk(sk);
    if (icsk->cong_ops->cong_avoid) icsk->cong_ops->cong_avoid(sk, ack, acked);
    tcp_sk(sk)->last_ack_recv_stamp = tcp_sk(sk)->cong_window_stamp = (u32)jiffies;
}

// Frees acknowledged data from the retransmission tree and settles its
// scoreboard counts.  The sequence RTT comes from the first and the
// control RTT from the last newly acknowledged never-retransmitted buffer
// (none when a retransmission was acknowledged: Karn).
// An acknowledgement time stamp is due when the buffer's key byte lies in
// what this ACK newly covers.  The report may clone the buffer, so the
// sent-list link it carries in the route's place is set aside meanwhile.
void ack_tstamp(struct sock* sk, skbuff* skb, const skbuff* ack_skb, u32 prior_snd_una) {
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    if (!cb->txstamp_ack) return;
    u32 key = skb_shinfo(skb)->stamp_key;
    if (before(key, prior_snd_una) || !before(key, tcp_sk(sk)->send_unacked)) return;
    unsigned long link = skb->dst_ref;
    void (*hook)(skbuff*) = skb->release_hook;
    skb->dst_ref = 0;
    skb->release_hook = nullptr;
    __skb_tstamp_tx(skb, (skbuff*)ack_skb, nullptr, sk, 2);
    skb->dst_ref = link;
    skb->release_hook = hook;
    cb->txstamp_ack = 0;
}

int clean_rtx_queue(struct sock* sk, const skbuff* ack_skb, u32 prior_snd_una, u32 prior_fack, long* seq_rtt_us,
                    long* ca_rtt_us, u32* acked_pkts, ack_work_state* aw) {
    tcp_endpoint* tp = tcp_sk(sk);
    int flag = 0;
    u64 now = tcp_clock_us();
    u64 first_ackt = 0, last_ackt = 0;
    u32 reord = tp->send_next;
    bool fully = true;
    skbuff* skb;
    *seq_rtt_us = *ca_rtt_us = -1;
    while ((skb = tcp_rtx_head(tp))) {
        tcp_skb_cb* scb = TCP_SKB_CB(skb);
        u32 pcount = tcp_skb_pcount(skb);
        u32 acked_pcount = pcount;
        fully = !after(scb->seg_end, tp->send_unacked);
        if (!fully) {
            // Only a buffer of several segments is acknowledged in part.
            if (pcount == 1 || !after(tp->send_unacked, scb->seg_start)) break;
            u32 mss = skb_shinfo(skb)->gso_size;
            if (tcp_head_trim(sk, skb, tp->send_unacked - scb->seg_start)) break;
            tcp_segs_set(skb, mss);
            acked_pcount = pcount - tcp_skb_pcount(skb);
            if (!acked_pcount) break;
        }
        u8 sacked = scb->sack_state;
        if (sacked & TCPCB_RETRANS_MASK) {
            if (sacked & TCPCB_RETRANS) tp->retrans_count -= acked_pcount;
            flag |= ACKF_RETX_ACKED;
        } else if (!(sacked & TCPCB_SACKED)) {
            last_ackt = scb->tx_us;
            if (!first_ackt) first_ackt = last_ackt;
            if (before(scb->seg_start, reord)) reord = scb->seg_start;
            if (!after(scb->seg_end, tp->recovery_point)) flag |= ACKF_ORIG_SACKED;
        }
        if (sacked & TCPCB_SACKED) {
            tp->sacked_count -= acked_pcount;
        } else {
            tcp_rack_advance(tp, sacked, scb->seg_end, scb->tx_us);
            *acked_pkts += acked_pcount;
        }
        if (sacked & TCPCB_LOST) tp->lost_count -= acked_pcount;
        tp->unacked_count -= acked_pcount;
        tcp_rate_skb_delivered(sk, skb, aw->rate);
        if (scb->seg_flags & TCPHDR_SYN) {
            flag |= ACKF_SYN_ACKED;
            tp->first_rtx_stamp = 0;
        } else {
            flag |= ACKF_NEW_ACKED;
        }
        ack_tstamp(sk, skb, ack_skb, prior_snd_una);
        if (!fully) break;
        tcp_rtx_unlink(sk, skb);
        tcp_wqueue_uncharge(sk, skb);
        kfree_skb(skb);
    }
    // The oldest still outstanding was SACKed: the peer reneged.
    skb = tcp_rtx_head(tp);
    if (skb && (TCP_SKB_CB(skb)->sack_state & TCPCB_SACKED)) flag |= ACKF_RENEGE;
    if (first_ackt && !(flag & ACKF_RETX_ACKED)) {
        *seq_rtt_us = (long)(now - first_ackt);
        *ca_rtt_us = (long)(now - last_ackt);
    }
    if (aw->first_sack_us) *ca_rtt_us = (long)(now - aw->last_sack_us);
    // Data never retransmitted below the prior SACK high mark arrived late.
    if (tp->rx_opt.sack_mode && (flag & ACKF_ANY_ACKED) && before(reord, prior_fack))
        tcp_reordering_check(sk, reord, false);
    tp->acked_bytes += tp->send_unacked - prior_snd_una;
    tp->delivered_count += *acked_pkts;
    aw->delivered += *acked_pkts;
    if (!tp->unacked_count) tp->sacked_count = tp->lost_count = tp->retrans_count = 0;
    return flag;
}

// A zero window at the same sequence is taken too: a receiver out of
// memory shuts its window without moving its ack.
bool may_update_window(const tcp_endpoint* tp, u32 ack, u32 ack_seq, u32 nwin) {
    return after(ack, tp->send_unacked) || after(ack_seq, tp->send_window_seq) ||
           (ack_seq == tp->send_window_seq && (nwin > tp->send_wnd || nwin == 0));
}

int ack_update_window(struct sock* sk, const skbuff* skb, u32 ack, u32 ack_seq) {
    tcp_endpoint* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    u32 nwin = ntohs(th->window);
    if (!(th->flags & TCPHDR_SYN)) nwin <<= tp->rx_opt.peer_wscale;
    int flag = 0;
    if (may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= ACKF_WIN_UPD;
        tp->send_window_seq = ack_seq;
        if (tp->send_wnd != nwin) {
            tp->send_wnd = nwin;
            if (nwin > tp->max_window_seen) {
                tp->max_window_seen = nwin;
                tcp_sync_mss(sk, conn_sk(sk)->path_mtu_cookie);
            }
        }
    }
    // Once the urgent byte is acknowledged the mark travels with send_unacked.
    if (between(tp->urgent_ptr_seq, tp->send_unacked, ack)) tp->urgent_ptr_seq = ack;
    tp->send_unacked = ack;
    return flag;
}

// Retransmissions that met a closed window backed off as probes do; the
// peer has opened it again without taking the data: the first segment
// goes now, with the timer from the RTO itself, rather than after the
// backed-off timeout (by then a reader that has emptied its queue would
// have waited for nothing, and an orphan run out of retries).
void retransmit_into_reopened_window(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    skbuff* head = tcp_rtx_head(tp);
    if (!head || !icsk->backoff_exp || icsk->timer_event != ICSK_TIME_RETRANS ||
        ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))))
        return;
    icsk->backoff_exp = 0;
    tcp_rto_compute(sk);
    if (tcp_retransmit_counted(sk, head, 1) > 0) return;  // local congestion: the timer stays
    conn_reset_timer(sk, ICSK_TIME_RETRANS, icsk->rto_cur, icsk->rto_ceiling);
}

// Processes an incoming ACK; < 0 when it must be dropped.
int tcp_ack_input(struct sock* sk, const skbuff* skb, int flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 prior_snd_una = tp->send_unacked;
    u32 ack_seq = TCP_SKB_CB(skb)->seg_start;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    if (before(ack, prior_snd_una)) {
        // An old duplicate: far outside the window draws a challenge ACK.
        u32 distance = tp->max_window_seen < tp->acked_bytes ? tp->max_window_seen : (u32)tp->acked_bytes;
        if (before(ack, prior_snd_una - distance)) {
            if (!(flag & ACKF_NO_CHALLENGE)) tcp_challenge_ack(sk);
            return -SKB_DROP_REASON_TCP_TOO_OLD_ACK;
        }
        // Its SACK blocks still tell what arrived.
        if (TCP_SKB_CB(skb)->sack_off && tp->rx_opt.sack_mode && tp->unacked_count) {
            ack_work_state aw = {};
            aw.flag = tcp_sack_tag(sk, skb, prior_snd_una, &aw);
            if (aw.flag & ACKF_NEW_SACKED) {
                tcp_recovery_step(sk, prior_snd_una, 0, &aw.flag, &aw.rexmit);
                if (aw.rexmit == REXMIT_LOST) tcp_retransmit_lost(sk);
            }
        }
        return 0;
    }
    // An ACK for data not yet sent.
    if (after(ack, tp->send_next)) {
        if (!(flag & ACKF_NO_CHALLENGE)) tcp_challenge_ack(sk);
        return -SKB_DROP_REASON_TCP_ACK_UNSENT_DATA;
    }
    if (after(ack, prior_snd_una)) {
        flag |= ACKF_UNA_MOVED;
        icsk->retransmit_count = 0;
    }
    // Only a segment whose ACK is taken may move the recent time stamp:
    // one that is dropped must not make the peer's next ones look stale.
    if ((flag & ACKF_TS_UPDATE) && tp->rx_opt.ts_seen && !after(ack_seq, tp->recv_window_base) &&
        !tcp_paws_rejects(&tp->rx_opt, false)) {
        if (after(tp->rx_opt.peer_tsval, tp->rx_opt.peer_ts_recent)) flag |= ACKF_TS_PROGRESS;
        tcp_store_ts_recent(tp);
    }
    // The sender heard our ECE.
    if (tcp_classic_ecn(tp) && (TCP_SKB_CB(skb)->seg_flags & TCPHDR_CWR)) {
        tp->ecn_state &= ~TCP_ECN_DEMAND_CWR;
        if (TCP_SKB_CB(skb)->seg_start != TCP_SKB_CB(skb)->seg_end) icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
    }
    u32 prior_in_flight = tcp_in_flight(tp);
    u32 prior_lost = tp->lost_total;
    u32 prior_delivered = tp->delivered_count;
    u32 prior_fack = tp->rx_opt.sack_mode ? tcp_sack_high_mark(tp) : tp->send_unacked;
    const u32 prior_wnd = tp->send_wnd;
    flag |= ack_update_window(sk, skb, ack, ack_seq);
    if ((flag & ACKF_UNA_MOVED) && !(flag & ACKF_SLOW))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPHPACKS);
    else if (TCP_SKB_CB(skb)->seg_start == TCP_SKB_CB(skb)->seg_end)
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPPUREACKS);
    if (icsk->mtu_probe_state.probe_mtu && !before(tp->send_unacked, tp->mtu_probe_end)) tcp_mtu_probe_acked(sk);
    if (TCP_SKB_CB(skb)->seg_start != TCP_SKB_CB(skb)->seg_end) flag |= ACKF_DATA;
    icsk->probe_count = 0;
    tp->last_ack_recv_stamp = (u32)jiffies;
    if (!prior_in_flight && !tp->unacked_count) goto no_queue;
    {
        tcp_rate_sample rs = {};
        ack_work_state aw = {};
        aw.rate = &rs;
        if (TCP_SKB_CB(skb)->sack_off && tp->rx_opt.sack_mode) flag |= tcp_sack_tag(sk, skb, prior_snd_una, &aw);
        long rtt_us, ca_rtt_us;
        u32 acked = 0;
        flag |= clean_rtx_queue(sk, skb, prior_snd_una, prior_fack, &rtt_us, &ca_rtt_us, &acked, &aw);
        if (tcp_classic_ecn(tp) && (TCP_SKB_CB(skb)->seg_flags & TCPHDR_ECE) &&
            !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_SYN))
            flag |= ACKF_ECE;
        long sack_rtt_us = aw.first_sack_us ? (long)(tcp_clock_us() - aw.first_sack_us) : -1;
        bool rtt_taken = tcp_rtt_sample(sk, flag, rtt_us, sack_rtt_us, ca_rtt_us, &rs);
        if (flag & ACKF_DSACK) tp->rack_dsack_seen = 1;
        tcp_rack_window_update(sk, &rs);
        int ce = tcp_accecn_feedback(sk, skb, tp->delivered_count - prior_delivered, tp->send_unacked - prior_snd_una,
                                     flag);
        if (ce > 0) {
            tp->delivered_ce_count += (u32)ce;
            flag |= ACKF_ECE;
        }
        if (flag & ACKF_ANY_ACKED) {
            icsk->backoff_exp = 0;
            tcp_loss_timer_arm(sk);
            flag |= ACKF_ARM_TIMER;
        } else if (rtt_taken && sack_rtt_us >= 0 && tcp_rtx_head(tp) &&
                   sack_rtt_us > (long)(tcp_clock_us() - TCP_SKB_CB(tcp_rtx_head(tp))->tx_us)) {
            // The SACKed data left after the oldest outstanding segment
            // was last sent: its timer runs from the wrong time.
            flag |= ACKF_ARM_TIMER;
        }
        rtt_us = rs.rtt_us;
        if (icsk->cong_ops->pkts_acked && acked) {
            tcp_ack_sample s = {acked, (s32)rtt_us, prior_in_flight};
            icsk->cong_ops->pkts_acked(sk, &s);
        }
        tcp_tlp_ack(sk, ack, flag);
        // Anything but a plain advance in the open state goes to recovery.
        bool dubious = !(flag & ACKF_NOT_DUP) || (flag & ACKF_ALERT) || icsk->ca_state != TCP_CA_OPEN;
        if (dubious) {
            int dupack = !(flag & (ACKF_UNA_MOVED | ACKF_DATA | ACKF_WIN_UPD | ACKF_NEW_ACKED | ACKF_DSACK)) ? 1 : 0;
            aw.flag = flag;
            tcp_recovery_step(sk, prior_snd_una, dupack, &aw.flag, &aw.rexmit);
            flag = aw.flag;
        }
        u32 delivered = tp->delivered_count - prior_delivered;
        if (delivered) {
            tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPDELIVERED, delivered);
            if (flag & ACKF_ECE) tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPDELIVEREDCE, ce > 0 ? (u32)ce : delivered);
        }
        tcp_rate_gen(sk, delivered, tp->sack_reneged, &rs);
        if (icsk->ca_state == TCP_CA_CWR || icsk->ca_state == TCP_CA_RECOVERY) {
            tcp_prr_reduce(sk, delivered, tp->lost_total - prior_lost, flag);
        } else if (acked) {
            cong_avoid(sk, ack, acked);
        }
        tcp_pacing_rate_refresh(sk);
        if (aw.rexmit != REXMIT_NONE && sk->sk_state != TCP_SYN_SENT) {
            bool new_data_enough = false;
            if (aw.rexmit == REXMIT_NEW) {
                // F-RTO: new data first; past the recovery point it was enough.
                tcp_queue_flush(sk, tcp_mss_now(sk), TCP_NAGLE_OFF);
                new_data_enough = after(tp->send_next, tp->recovery_point);
                if (!new_data_enough) tp->frto_active = 0;
            }
            if (!new_data_enough) tcp_retransmit_lost(sk);
        }
        if (!prior_wnd && tp->send_wnd && !(flag & ACKF_ANY_ACKED)) retransmit_into_reopened_window(sk);
    }
    if (flag & ACKF_UNA_MOVED) sk->sk_write_space(sk);
    if (!tp->unacked_count) tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    return flag;
no_queue:
    if (!skb_queue_empty(&sk->sk_write_queue)) {
        if (!after(TCP_SKB_CB(skb_peek(&sk->sk_write_queue))->seg_end, tcp_wnd_end(tp))) {
            icsk->backoff_exp = 0;
            conn_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
        }
    }
    return flag;
}


// Queues received data: in order onto the receive queue (draining the
// out-of-order queue behind it), duplicates answered with a D-SACK, data
// beyond a hole onto the out-of-order queue.
void tcp_queue_segment_data(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    conn_sock* icsk = conn_sk(sk);
    if (cb->seg_start == cb->seg_end) {
        kfree_skb(skb);
        return;
    }
    // Queued data keeps no route (it may be borrowed from the socket).
    skb_dst_drop(skb);
    if (!after(cb->seg_end, tp->recv_next)) {
        // A retransmission of data we have: acknowledge it at once.
        tcp_spurious_retrans_seen(sk, skb);
        NET_INC_STATS(sock_net(sk), NET_MIB_DELAYEDACKLOST);
        tcp_dsack_record(sk, cb->seg_start, cb->seg_end);
        tcp_enter_quickack_mode(sk, 16);
        icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_OLD_DATA);
        return;
    }
    if (cb->seg_start != tp->recv_next && !before(cb->seg_start, tp->recv_next + tcp_receive_window(tp))) {
        NET_INC_STATS(sock_net(sk), NET_MIB_BEYONDWINDOW);
        tcp_enter_quickack_mode(sk, 16);
        icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_OVERWINDOW);
        return;
    }
    if (before(cb->seg_start, tp->recv_next)) {
        // Partly old: the new part is kept.
        u32 dup = tp->recv_next - cb->seg_start;
        tcp_dsack_record(sk, cb->seg_start, tp->recv_next);
        // The old part may reach into the page fragments.
        if (!pskb_pull(skb, dup)) {
            kfree_skb(skb);
            return;
        }
        cb->seg_start = tp->recv_next;
    }
    if (cb->seg_start != tp->recv_next) {
        tcp_ooo_queue_add(sk, skb);
        return;
    }
    // A closed window takes no data, but a bare FIN still ends the stream.
    // Data this socket offered before an ACK short of memory took the
    // window back (the peer's retransmission of it) goes to the memory
    // charge instead: once the reader has made room it is taken, else
    // the window could stay shut with nothing left to read.
    if (tcp_receive_window(tp) == 0 && !(skb->len == 0 && (cb->seg_flags & TCPHDR_FIN)) &&
        !before(cb->seg_start, tp->recv_window_max_edge)) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPZEROWINDOWDROP);
        icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_ZEROWINDOW);
        return;
    }
    if (!tcp_rcv_mem_reserve(sk, skb)) {
        // The ACK advertises a closed window; the reader is woken to make
        // room. Only a first buffer is taken beyond the limit, so the
        // connection cannot stall with nothing to read.
        icsk->ack_state.ack_flags |= ICSK_ACK_NOW | ICSK_ACK_NOMEM;
        sk->sk_data_ready(sk);
        if (!skb_queue_empty(&sk->sk_receive_queue) && skb->len) {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPRCVQDROP);
            tcp_drop_segment(sk, skb, SKB_DROP_REASON_PROTO_MEM);
            return;
        }
        tcp_mem_force_charge(sk, (int)skb->true_size);
    }
    bool coalesced_head_taken = false;
    bool coalesced = tcp_rcv_queue_coalesce(sk, skb, &coalesced_head_taken);
    if (!coalesced) {
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    u32 len = cb->seg_end - cb->seg_start;
    WRITE_ONCE(tp->recv_next, cb->seg_end);
    tp->received_bytes += len - ((cb->seg_flags & TCPHDR_FIN) ? 1 : 0);
    tcp_data_arrival(sk, skb);
    bool fin = cb->seg_flags & TCPHDR_FIN;
    if (!RB_EMPTY_ROOT(&tp->ooo_queue)) {
        // A hole filled: the peer hears of it at once.
        if (!fin) fin = tcp_ooo_drain(sk);
        icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
    }
    if (fin) tcp_fin(sk);
    if (coalesced) skb_free_maybe_stolen(skb, coalesced_head_taken);
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
}

void ack_snd_check(struct sock* sk) {
    if (!(conn_sk(sk)->ack_state.ack_flags & (ICSK_ACK_SCHED | ICSK_ACK_NOW))) return;
    tcp_ack_decision(sk, 1);
}

void data_snd_check(struct sock* sk) {
    tcp_push_pending(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    if (!sk->sk_socket || !(__atomic_load_n(&sk->sk_socket->flags, __ATOMIC_RELAXED) & (1ul << SOCK_NOSPACE))) {
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
        return;
    }
    // A writer waits for room: a connection whose window has outgrown its
    // send buffer gets a larger one.
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_mem_pressure_applies(sk) &&
        READ_ONCE(tcp_memory_allocated) < sysctl_tcp_mem[0] && tcp_in_flight(tp) < tp->cong_window) {
        tcp_send_buffer_expand(sk);
        tp->cong_window_stamp = (u32)jiffies;
        sk->sk_write_space(sk);
    }
}

// The highest end among the SACK blocks held.
u32 tcp_sack_highest_end(const tcp_endpoint* tp) {
    u32 end = tp->sack_blocks[0].end;
    for (unsigned i = 1; i < tp->sack_block_count; ++i)
        if (after(tp->sack_blocks[i].end, end)) end = tp->sack_blocks[i].end;
    return end;
}

// A SYN on a synchronised connection may be blind: it draws a challenge
// ACK and is dropped, counted as an input error where the caller asks.
void tcp_syn_challenge(struct sock* sk, skbuff* skb, bool count_syn_error) {
    if (count_syn_error) TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPSYNCHALLENGE);
    tcp_challenge_ack(sk);
    tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_INVALID_SYN);
}

// Header checks shared by every synchronised state; false drops.
bool tcp_segment_validate(struct sock* sk, skbuff* skb, const tcphdr* th, bool count_syn_error) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    int paws = tp->rx_opt.ts_seen ? paws_reason(sk, skb) : 0;
    if (paws && (th->flags & (TCPHDR_RST | TCPHDR_SYN)) == TCPHDR_SYN) {
        tcp_syn_challenge(sk, skb, count_syn_error);
        return false;
    }
    // Resets go on to the sequence check; SYNs to the challenge.
    if (paws && !(th->flags & (TCPHDR_RST | TCPHDR_SYN))) {
        if (paws == SKB_DROP_REASON_TCP_RFC7323_PAWS_ACK) {
            NET_INC_STATS(sock_net(sk), NET_MIB_PAWSOLDACK);
        } else {
            NET_INC_STATS(sock_net(sk), NET_MIB_PAWSESTAB);
            if (!tcp_offwindow_ack_limited(sock_net(sk), skb, NET_MIB_TCPACKSKIPPEDPAWS, &tp->last_offwindow_ack))
                tcp_ack_now(sk);
        }
        tcp_drop_segment(sk, skb, paws);
        return false;
    }
    const bool closing_side = (1u << sk->sk_state) & (TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_LAST_ACK) | TCPF(TCP_CLOSING));
    if (int why = tcp_sequence_check(sk, cb->seg_start, cb->seg_end, cb->seg_flags & TCPHDR_FIN)) {
        if (th->flags & TCPHDR_RST) {
            // The peer's reset answering our FIN after its own.
            if (closing_side && cb->seg_start == tp->recv_next - 1) {
                tcp_reset_received(sk, skb);
                kfree_skb(skb);
                return false;
            }
        } else {
            if (th->flags & TCPHDR_SYN) {
                tcp_syn_challenge(sk, skb, count_syn_error);
                return false;
            } else {
                // An old duplicate: the ACK reports it with a D-SACK.
                if (cb->seg_start != cb->seg_end && before(cb->seg_start, tp->recv_next)) {
                    NET_INC_STATS(sock_net(sk), NET_MIB_DELAYEDACKLOST);
                    tcp_enter_quickack_mode(sk, 16);
                    if (tp->rx_opt.sack_mode && net_tcp(sock_net(sk))->tcp_dsack) tcp_spurious_retrans_seen(sk, skb);
                    tcp_dsack_record(sk, cb->seg_start, before(cb->seg_end, tp->recv_next) ? cb->seg_end : tp->recv_next);
                }
                if (why != SKB_DROP_REASON_TCP_OLD_SEQUENCE) NET_INC_STATS(sock_net(sk), NET_MIB_BEYONDWINDOW);
                if (!tcp_offwindow_ack_limited(sock_net(sk), skb, NET_MIB_TCPACKSKIPPEDSEQ, &tp->last_offwindow_ack))
                    tcp_ack_now(sk);
            }
        }
        tcp_drop_segment(sk, skb, why);
        return false;
    }
    if (th->flags & TCPHDR_RST) {
        if (cb->seg_start == tp->recv_next || (closing_side && cb->seg_start == tp->recv_next - 1) ||
            (tp->rx_opt.sack_mode && tp->sack_block_count && cb->seg_start == tcp_sack_highest_end(tp))) {
            tcp_reset_received(sk, skb);
            kfree_skb(skb);
            return false;
        }
        // A blind reset. One on an actively fast-opened connection that
        // has had no data back may come from a middle-box that drops
        // such connections: active fast open is switched off for a while.
        if (tp->syn_had_fastopen && sk->sk_state == TCP_ESTABLISHED && !tp->in_data_segments)
            tcp_fastopen_blackhole_mark(sk);
        tcp_challenge_ack(sk);
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_RESET);
        return false;
    }
    // The SYN-ACK answering our own in a simultaneous open.
    if ((th->flags & TCPHDR_SYN) && (th->flags & TCPHDR_ACK) && sk->sk_state == TCP_SYN_RECV && sk->sk_socket &&
        cb->seg_start + 1 == cb->seg_end && cb->seg_end == tp->recv_next && cb->ack_seq == tp->send_next)
        return true;
    if (th->flags & TCPHDR_SYN) {
        tcp_syn_challenge(sk, skb, count_syn_error);
        return false;
    }
    return true;
}

} // namespace

// Whether [seq, end_seq) is acceptable: 0, or why not.  The limit is the
// largest window edge ever offered, not the current window: a window
// taken back for memory must not turn what the peer was allowed to send
// into an error.  A FIN just past the edge is taken, and so is a segment
// that overruns the edge while nothing waits to be read.
extern "C" int tcp_sequence_check(const struct sock* sk, u32 seq, u32 end_seq, bool fin) {
    const tcp_endpoint* tp = tcp_sk(sk);
    if (before(end_seq, tp->recv_window_base)) return SKB_DROP_REASON_TCP_OLD_SEQUENCE;
    const s32 room = (s32)(tp->recv_window_max_edge - tp->recv_next);
    const u32 limit = tp->recv_next + (room > 0 ? (u32)room : 0);
    if (!after(end_seq, limit) || !after(end_seq - (fin ? 1 : 0), limit)) return 0;
    if (after(seq, limit)) return SKB_DROP_REASON_TCP_INVALID_SEQUENCE;
    if (!skb_queue_empty(&sk->sk_receive_queue)) return SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE;
    return 0;
}

// One RTT sample (microseconds; negative: none) from the sequence, the
// SACK blocks or the echoed time stamp feeds the windowed minimum and the
// smoothed estimate (RFC 6298 with a mean deviation that only the largest
// value of a window may raise), and from them the RTO.
extern "C" bool tcp_rtt_sample(struct sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                               tcp_rate_sample* rs) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    if (seq_rtt_us < 0) seq_rtt_us = sack_rtt_us;
    if (seq_rtt_us < 0 && tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr && (flag & ACKF_ANY_ACKED)) {
        u32 delta = tcp_time_stamp_ms(tp) - tp->rx_opt.peer_tsecr;
        if ((s32)delta >= 0)
            seq_rtt_us = ca_rtt_us = (tp->conn_flags & TCP_CONN_USEC_TS) ? (long)delta : (long)delta * 1000;
    }
    if (rs) rs->rtt_us = ca_rtt_us;
    if (seq_rtt_us < 0) return false;
    u32 sample = seq_rtt_us ? (u32)seq_rtt_us : 1000;
    // A delayed ACK of one segment says little about the path's least RTT.
    if (!(flag & ACKF_MAYBE_DELAYED) || sample <= tcp_min_rtt(tp) || !tcp_min_rtt(tp))
        window_min_update(&tp->min_rtt_window, (u32)net_tcp(sock_net(sk))->tcp_min_rtt_wlen * HZ, (u32)jiffies,
                          sample);
    long m = seq_rtt_us;
    u32 floor_us = icsk->rto_floor * 1000;
    if (tp->srtt_x8_us) {
        long srtt = tp->srtt_x8_us;
        m -= srtt >> 3;
        srtt += m;
        if (m < 0) {
            m = -m - (long)(tp->rtt_dev_us >> 2);
            if (m > 0) m >>= 3;
        } else {
            m -= (long)(tp->rtt_dev_us >> 2);
        }
        tp->rtt_dev_us = (u32)((long)tp->rtt_dev_us + m);
        if (tp->rtt_dev_us > tp->rtt_dev_max_us) {
            tp->rtt_dev_max_us = tp->rtt_dev_us;
            if (tp->rtt_dev_max_us > tp->rtt_var_us) tp->rtt_var_us = tp->rtt_dev_max_us;
        }
        if (after(tp->send_unacked, tp->rtt_seq_mark)) {
            if (tp->rtt_dev_max_us < tp->rtt_var_us) tp->rtt_var_us -= (tp->rtt_var_us - tp->rtt_dev_max_us) >> 2;
            tp->rtt_seq_mark = tp->send_next;
            tp->rtt_dev_max_us = floor_us;
        }
        tp->srtt_x8_us = srtt > 0 ? (u32)srtt : 1;
    } else {
        tp->srtt_x8_us = (u32)m << 3;
        if (!tp->srtt_x8_us) tp->srtt_x8_us = 1;
        tp->rtt_dev_us = (u32)m << 1;
        tp->rtt_var_us = tp->rtt_dev_us > floor_us ? tp->rtt_dev_us : floor_us;
        tp->rtt_dev_max_us = tp->rtt_var_us;
        tp->rtt_seq_mark = tp->send_next;
    }
    tcp_rto_compute(sk);
    icsk->backoff_exp = 0;
    return true;
}

// The first congestion window: the route's initial-window metric, else
// ten segments, within the cap.
extern "C" u32 tcp_cwnd_initial(const struct sock* sk, const dst_record* dst) {
    u32 cwnd = dst ? dst_metric_raw(dst, 11) : 0;
    if (!cwnd) cwnd = TCP_INIT_CWND;
    u32 cap = tcp_sk(sk)->cong_window_cap;
    return cwnd < cap ? cwnd : cap;
}

// Arms the loss probe, or else the retransmission timer.
extern "C" void tcp_loss_timer_arm(struct sock* sk) {
    if (!tcp_tlp_schedule(sk, true)) tcp_retransmit_timer_rearm(sk);
}

extern "C" void tcp_retransmit_timer_rearm(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->unacked_count) {
        conn_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    tcp_timer_arm_paced(sk, ICSK_TIME_RETRANS, conn_sk(sk)->rto_cur, true);
}

// Quick ACKs for up to half the window's segments, at least two; a count
// already higher stays.
extern "C" void tcp_quickacks_add(struct sock* sk, unsigned limit) {
    conn_ack_state* a = &conn_sk(sk)->ack_state;
    unsigned q = a->recv_mss_estimate ? tcp_sk(sk)->recv_wnd / (2u * a->recv_mss_estimate) : 0;
    if (!q) q = 2;
    if (limit > q) limit = q;
    if (limit > a->quick_acks_left) a->quick_acks_left = (u8)(limit < 255 ? limit : 255);
}

extern "C" void tcp_enter_quickack_mode(struct sock* sk, unsigned max_quickacks) {
    conn_sock* icsk = conn_sk(sk);
    tcp_quickacks_add(sk, max_quickacks);
    icsk->ack_state.interactive_count = 0;
    icsk->ack_state.ack_timeout = TCP_ATO_MIN;
}

extern "C" bool tcp_offwindow_ack_limited(const net* ns, const skbuff* skb, int mib, u32* last) {
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    // Data (other than on a SYN) is always answered.
    if (cb->seg_start != cb->seg_end && !(cb->seg_flags & TCPHDR_SYN)) return false;
    u32 now = (u32)jiffies;
    if (*last) {
        s32 elapsed = (s32)(now - *last);
        if (elapsed >= 0 && elapsed < net_tcp(ns)->tcp_invalid_ratelimit) {
            NET_INC_STATS((net*)ns, mib);
            return true;
        }
    }
    *last = now;
    return false;
}

namespace {
// The namespace's budget of challenge ACKs, refilled every second to half
// the limit plus a random part, so their rate tells an attacker little.
bool challenge_budget_take(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    u32 limit = (u32)tn->tcp_challenge_ack_limit;
    if (limit < 0x7fffffffu) {
        u32 now = (u32)(jiffies / HZ);
        if (tn->challenge_stamp != now) {
            tn->challenge_stamp = now;
            tn->challenge_count = (limit + 1) / 2 + (limit ? get_random_u32() % limit : 0);
        }
        if (!tn->challenge_count) return false;
        tn->challenge_count--;
    }
    NET_INC_STATS(ns, NET_MIB_TCPCHALLENGEACK);
    return true;
}

// The per-connection limit of ACKs sent to out-of-window segments.
bool offwindow_limited(net* ns, u32* last) {
    u32 now = (u32)jiffies;
    if (*last && (s32)(now - *last) >= 0 && (s32)(now - *last) < net_tcp(ns)->tcp_invalid_ratelimit) {
        NET_INC_STATS(ns, NET_MIB_TCPACKSKIPPEDCHALLENGE);
        return true;
    }
    *last = now;
    return false;
}
} // namespace

extern "C" void tcp_challenge_ack(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (offwindow_limited(sock_net(sk), &tp->last_offwindow_ack)) return;
    if (challenge_budget_take(sock_net(sk))) tcp_ack_now(sk);
}

// The same for a connection request: its listener answers for it.
extern "C" void tcp_req_challenge_ack(const struct sock* sk, skbuff* skb, conn_request* req) {
    net* ns = sock_net(sk);
    if (offwindow_limited(ns, &req->last_offwindow_ack)) return;
    if (challenge_budget_take(ns)) req->rsk_ops->send_ack(sk, skb, req);
}

extern "C" void tcp_parse_options(const net* ns, const skbuff* skb, tcp_rx_opts* opt, int estab) {
    const tcphdr* th = tcp_hdr(skb);
    int length = (int)tcp_hdrlen_of(th) - (int)sizeof(tcphdr);
    const u8* ptr = (const u8*)(th + 1);
    netns_tcp* tn = net_tcp(ns);
    opt->ts_seen = 0;
    opt->accecn_offset = 0;
    opt->unknown_option_seen = 0;
    TCP_SKB_CB(skb)->sack_off = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL) return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2) return;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length) return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == 4 && (th->flags & TCPHDR_SYN) && !estab) {
                u16 in_mss = get16(ptr);
                if (in_mss) {
                    if (opt->user_mss_limit && opt->user_mss_limit < in_mss) in_mss = opt->user_mss_limit;
                    opt->peer_mss_limit = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == 3 && (th->flags & TCPHDR_SYN) && !estab && tn->tcp_window_scaling) {
                u8 ws = *ptr;
                opt->wscale_enabled = 1;
                if (ws > TCP_MAX_WSCALE)
                    pr_info_ratelimited("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options",
                                        ws, TCP_MAX_WSCALE);
                opt->peer_wscale = ws > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : ws;
            }
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == 10 && ((estab && opt->ts_enabled) || (!estab && tn->tcp_timestamps))) {
                opt->ts_seen = 1;
                opt->peer_tsval = get32(ptr);
                opt->peer_tsecr = get32(ptr + 4);
            }
            break;
        case TCPOPT_SACK:
            if (opsize >= 10 && !((opsize - 2) & 7) && estab && opt->sack_mode)
                TCP_SKB_CB(skb)->sack_off = (u16)(ptr - 2 - (const u8*)th);
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == 2 && (th->flags & TCPHDR_SYN) && !estab && tn->tcp_sack) opt->sack_mode = 1;
            break;
        case 172:
        case 174:  // accurate ECN
            opt->accecn_offset = (u8)(ptr - 2 - (const u8*)th);
            break;
        case 34:
        case 254:  // fast open, read by its own parser
            break;
        default:
            opt->unknown_option_seen = 1;
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}

extern "C" void tcp_close_with_error(struct sock* sk, int err) {
    WRITE_ONCE(sk->sk_err, err);
    sk->sk_error_report(sk);
    tcp_send_queues_free(sk);
    tcp_finish_connection(sk);
}

extern "C" void tcp_reset_received(struct sock* sk, skbuff*) {
    int err;
    switch (sk->sk_state) {
    case TCP_SYN_SENT: err = ECONNREFUSED; break;
    case TCP_CLOSE_WAIT: err = EPIPE; break;
    case TCP_CLOSE: return;
    default: err = ECONNRESET;
    }
    tcp_close_with_error(sk, err);
}

// The peer's FIN was taken in order.
void tcp_fin(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_ooo_purge(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_change_state(sk, TCP_CLOSE_WAIT);
        conn_sk(sk)->ack_state.interactive_count = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
        break;
    case TCP_LAST_ACK:
        break;
    case TCP_FIN_WAIT1:
        tcp_ack_now(sk);
        tcp_change_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_ack_now(sk);
        tcp_enter_timewait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        break;
    }
    conn_sk(sk)->ack_state.ack_flags |= ICSK_ACK_NOW;
    (void)tp;
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_state_change(sk);
}

extern "C" void tcp_rcv_mss_init(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 est = tp->mss_cache < tp->advmss ? tp->mss_cache : tp->advmss;
    if (est > tp->recv_wnd / 2) est = tp->recv_wnd / 2;
    if (est > TCP_MSS_DEFAULT) est = TCP_MSS_DEFAULT;
    if (est < TCP_MIN_MSS) est = TCP_MIN_MSS;
    conn_sk(sk)->ack_state.recv_mss_estimate = (u16)est;
}

// Room for the congestion window's worth of segments (at least ten),
// each charged as its power-of-two allocation plus the buffer record,
// times the algorithm's factor (2 by default), within tcp_wmem[2].
extern "C" void tcp_send_buffer_expand(struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    const tcp_cc_ops* ca = conn_sk(sk)->cong_ops;
    u32 mss = tp->rx_opt.peer_mss_limit > tp->mss_cache ? tp->rx_opt.peer_mss_limit : tp->mss_cache;
    u32 per_seg = 1;
    while (per_seg < mss + 544) per_seg <<= 1;
    per_seg += 192;
    u32 segs = tp->cong_window > 10 ? tp->cong_window : 10;
    if (segs < tp->reorder_degree + 1) segs = tp->reorder_degree + 1;
    u32 factor = ca && ca->sndbuf_expand ? ca->sndbuf_expand(sk) : 2;
    u64 want = (u64)per_seg * segs * factor;
    const u64 cap = (u64)net_tcp(sock_net(sk))->tcp_wmem[2];
    if (want > cap) want = cap;
    if (want > (u64)sk->sk_sndbuf) WRITE_ONCE(sk->sk_sndbuf, (int)want);
}

extern "C" void tcp_transfer_init(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_mtup_setup(sk);
    tcp_mss_sync_pmtu(sk, conn_sk(sk)->path_mtu_cookie);
    tcp_rcv_mss_init(sk);
    tcp_metrics_load(sk);
    // A handshake that needed its SYN sent more than once starts slowly.
    if (tp->retrans_total > 1 && tp->undo_point)
        tp->cong_window = 1;
    else
        tp->cong_window = tcp_cwnd_initial(sk, sk->sk_dst_cache);
    tp->last_send_stamp = tcp_clock_ms();
    tcp_cc_start(sk);
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) tcp_send_buffer_expand(sk);
    // The first receive-space measurement.
    tp->recv_space_seq = tp->read_seq;
    tp->recv_space_time = tcp_clock_us();
    // The window never offers more than the receive buffer holds; with
    // tcp_app_win a share of it stays for the application.
    const u32 full = (u32)tcp_full_space(sk);
    const int app_win = net_tcp(sock_net(sk))->tcp_app_win;
    if (!tp->window_limit || tp->window_limit >= full) {
        tp->window_limit = full;
        if (app_win && full > 4u * tp->advmss) {
            u32 keep = full - (full >> app_win);
            tp->window_limit = keep > 4u * tp->advmss ? keep : 4u * tp->advmss;
        }
    }
    if (app_win && tp->window_limit > 2u * tp->advmss && tp->window_limit + tp->advmss > full)
        tp->window_limit = full > 3u * tp->advmss ? full - tp->advmss : 2u * tp->advmss;
    if (tp->recv_wnd_limit > tp->window_limit) tp->recv_wnd_limit = tp->window_limit;
    u32 space = tp->recv_wnd_limit < tp->recv_wnd ? tp->recv_wnd_limit : tp->recv_wnd;
    tp->recv_space = space < 10u * tp->advmss ? space : 10u * tp->advmss;
}

extern "C" void tcp_active_open_done(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_change_state(sk, TCP_ESTABLISHED);
    if (skb) {
        if (icsk->af_ops->sk_rx_dst_set) icsk->af_ops->sk_rx_dst_set(sk, skb);
        sk_napi_id_record(sk, skb);
    }
    icsk->ack_state.last_rcv_time = (u32)jiffies;
    tcp_transfer_init(sk);
    tp->last_ack_recv_stamp = (u32)jiffies;
    if (sock_flag(sk, SOCK_KEEPOPEN)) tcp_keepalive_rearm(sk, (u32)tcp_keepalive_time_when(tp));
}

namespace {

int rcv_synsent_state_process(struct sock* sk, skbuff* skb, const tcphdr* th) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0);
    if (th->flags & TCPHDR_ACK) {
        if (!after(cb->ack_seq, tp->send_unacked) || after(cb->ack_seq, tp->send_next)) {
            // Not an answer to our SYN: reset it, and send the SYN again
            // at once in case the real answer was lost behind it.
            if (!icsk->retransmit_count)
                conn_reset_timer(sk, ICSK_TIME_RETRANS, icsk->rto_ceiling < 2 ? icsk->rto_ceiling : 2, TCP_RTO_MAX);
            return 1;
        }
        if (tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr &&
            !between(tp->rx_opt.peer_tsecr, tp->first_rtx_stamp, tcp_time_stamp_ms(tp))) {
            // The echo is of no time our SYN was on its way: refuse it
            // with a reset, as any other answer that is not ours.
            NET_INC_STATS(sock_net(sk), NET_MIB_PAWSACTIVE);
            return 1;
        }
        if (th->flags & TCPHDR_RST) {
            tcp_reset_received(sk, skb);
            kfree_skb(skb);
            return 0;
        }
        if (!(th->flags & TCPHDR_SYN)) {
            kfree_skb(skb);
            return 0;
        }
        tcp_ecn_synack_received(sk, skb);
        tp->send_window_seq = cb->seg_start;
        tcp_ack_input(sk, skb, ACKF_SLOW);
        tp->recv_next = cb->seg_start + 1;
        tp->recv_window_base = tp->recv_next;
        tp->read_seq = tp->recv_next;
        tp->send_wnd = ntohs(th->window);
        if (!tp->rx_opt.wscale_enabled) {
            tp->rx_opt.peer_wscale = tp->rx_opt.local_wscale = 0;
            if (tp->window_limit == 0 || tp->window_limit > 65535) tp->window_limit = 65535;
        }
        if (tp->rx_opt.ts_seen) {
            tp->rx_opt.ts_enabled = 1;
            tcp_store_ts_recent(tp);
            tp->header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->rx_opt.ts_enabled = 0;
            tp->header_len = sizeof(tcphdr);
        }
        tp->max_window_seen = tp->send_wnd;
        tcp_sync_mss(sk, icsk->path_mtu_cookie);
        tp->copied_to_user = tp->recv_next;
        tcp_active_open_done(sk, skb);
        tcp_fastpath_set(sk, tp->send_wnd);
        tcp_fastopen_synack_seen(sk, skb);
        if (!sock_flag(sk, SOCK_DEAD)) sk->sk_state_change(sk);
        tcp_ack_now(sk);
        kfree_skb(skb);
        tcp_push_pending(sk);
        return -1;
    }
    if (th->flags & TCPHDR_RST) {
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_RESET);
        return 0;
    }
    if (tp->rx_opt.peer_ts_recent_time && tp->rx_opt.ts_seen && tcp_paws_rejects(&tp->rx_opt, false)) {
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_RFC7323_PAWS);
        return 0;
    }
    if (th->flags & TCPHDR_SYN) {
        // Crossed SYNs (or a socket connected to itself): answer with a
        // SYN-ACK and wait for its ACK in SYN-RECEIVED.
        tcp_change_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.ts_seen) {
            tp->rx_opt.ts_enabled = 1;
            tcp_store_ts_recent(tp);
            tp->header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->rx_opt.ts_enabled = 0;
            tp->header_len = sizeof(tcphdr);
        }
        if (!tp->rx_opt.wscale_enabled) tp->rx_opt.peer_wscale = tp->rx_opt.local_wscale = 0;
        tp->recv_next = cb->seg_start + 1;
        tp->read_seq = tp->recv_window_base = tp->copied_to_user = tp->recv_next;
        tp->recv_window_max_edge = tp->recv_next + tp->recv_wnd;
        tp->send_wnd = ntohs(th->window);
        tp->send_window_seq = cb->seg_start;
        tp->max_window_seen = tp->send_wnd;
        tcp_mtup_setup(sk);
        tcp_sync_mss(sk, icsk->path_mtu_cookie);
        tcp_rcv_mss_init(sk);
        tcp_send_synack(sk);
        consume_skb(skb);
        return 0;
    }
    tcp_drop_segment(sk, skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

} // namespace

namespace {

// Header prediction: an in-order segment carrying the expected header word
// (and at most the aligned time stamp) is taken here without the slow
// path's checks.  False sends the segment down the slow path.
bool fastpath_input(struct sock* sk, skbuff* skb, const tcphdr* th) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u32 word = get32((const u8*)th + 12);
    if ((word & 0xF1F7FFFFu) != tp->fastpath_word || cb->seg_start != tp->recv_next || after(cb->ack_seq, tp->send_next))
        return false;
    unsigned hlen = tp->header_len;
    if (hlen == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
        const u8* o = (const u8*)(th + 1);
        if (get32(o) != 0x0101080Au) return false;
        tp->rx_opt.ts_seen = 1;
        tp->rx_opt.peer_tsval = get32(o + 4);
        tp->rx_opt.peer_tsecr = get32(o + 8);  // as the option parser leaves it: with our offset
        // An older time stamp is judged by PAWS on the slow path.
        if ((s32)(tp->rx_opt.peer_tsval - tp->rx_opt.peer_ts_recent) < 0) return false;
    }
    int flag = 0;
    auto store_ts = [&] {
        if (tp->rx_opt.ts_seen && tp->recv_next == tp->recv_window_base) {
            if (after(tp->rx_opt.peer_tsval, tp->rx_opt.peer_ts_recent)) flag |= ACKF_TS_PROGRESS;
            tcp_store_ts_recent(tp);
        }
    };
    if (skb->len <= hlen) {
        if (skb->len < hlen) {
            TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
            tcp_drop_segment(sk, skb, SKB_DROP_REASON_PKT_TOO_SMALL);
            return true;
        }
        store_ts();
        if (tcp_accecn_mode(tp)) tcp_accecn_rcv_count(sk, skb, 0);
        tcp_ack_input(sk, skb, flag);
        consume_skb(skb);
        data_snd_check(sk);
        tp->recv_rtt_echo_used = tp->rx_opt.peer_tsecr;
        return true;
    }
    if (after(cb->seg_end, tp->recv_next + tcp_receive_window(tp))) return false;
    // Data that needs more receive memory than is reserved is charged on
    // the slow path.
    if ((int)skb->true_size > sk->sk_forward_alloc) return false;
    store_ts();
    if (tcp_accecn_mode(tp)) tcp_accecn_rcv_count(sk, skb, skb->len - hlen);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPHPHITS);
    skb_dst_drop(skb);
    u32 ack = cb->ack_seq;
    skb_pull(skb, hlen);
    tcp_queue_segment_data(sk, skb);
    if (ack != tp->send_unacked) {
        tcp_ack_input(sk, skb, flag | ACKF_DATA);
        data_snd_check(sk);
        if (!(conn_sk(sk)->ack_state.ack_flags & ICSK_ACK_SCHED)) return true;
    } else {
        tp->send_window_seq = cb->seg_start;
    }
    tcp_ack_decision(sk, 0);
    return true;
}

} // namespace

extern "C" void tcp_drop_segment(struct sock* sk, skbuff* skb, int reason) {
    u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    atomic_add((int)segs, &sk->sk_drops);
    kfree_skb_reason(skb, (drop_reason)reason);
}

extern "C" void tcp_urgent_input(struct sock* sk, skbuff* skb, const tcphdr* th) {
    if (!(th->flags & TCPHDR_URG)) return;
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u32 ptr = ntohs(th->urg_ptr);
    if (ptr && !net_tcp(sock_net(sk))->tcp_stdurg) ptr--;
    ptr += cb->seg_start;
    bool fresh = !before(ptr, tp->read_seq) && !before(ptr, tp->recv_next) &&
                 !(tp->urgent_state && !after(ptr, tp->urgent_seq));
    if (fresh) {
        if (sk->sk_socket && sk->sk_socket->file) sigurg_send(sk->sk_socket->file);
        // A new mark replaces an urgent byte the reader is standing at.
        if (tp->urgent_state && !sock_flag(sk, SOCK_URGINLINE) && tp->read_seq == tp->urgent_seq &&
            tp->read_seq != tp->recv_next) {
            tp->read_seq++;
            skbuff* head = skb_peek(&sk->sk_receive_queue);
            if (head && !before(tp->read_seq, TCP_SKB_CB(head)->seg_end)) {
                __skb_unlink(head, &sk->sk_receive_queue);
                kfree_skb(head);
            }
        }
        tp->urgent_state = TCP_URG_NOTYET;
        WRITE_ONCE(tp->urgent_seq, ptr);
        tp->fastpath_word = 0;
    }
    if (tp->urgent_state == TCP_URG_NOTYET) {
        u32 off = tp->urgent_seq - cb->seg_start + tcp_hdrlen_of(th) - ((th->flags & TCPHDR_SYN) ? 1 : 0);
        u8 byte;
        if (off < skb->len && !skb_copy_bits(skb, (int)off, &byte, 1)) {
            tp->urgent_state = TCP_URG_VALID | byte;
            if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
        }
    }
}

extern "C" void tcp_segs_in_count(struct sock* sk, const skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    const u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    tp->in_segments += segs;
    if (skb->len > tcp_hdrlen_of(tcp_hdr(skb))) tp->in_data_segments += segs;
}

extern "C" void tcp_input_established(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    tp->rx_opt.ts_seen = 0;
    if (fastpath_input(sk, skb, th)) return;
    tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 1);
    if (!tcp_segment_validate(sk, skb, th, true)) return;
    if (tcp_accecn_mode(tp)) tcp_accecn_rcv_count(sk, skb, skb->len - tcp_hdrlen_of(th));
    if (th->flags & TCPHDR_ACK) {
        const int acked = tcp_ack_input(sk, skb, ACKF_SLOW | ACKF_TS_UPDATE);
        if (acked < 0) {
            tcp_drop_segment(sk, skb, -acked);
            return;
        }
    }
    tcp_urgent_input(sk, skb, th);
    unsigned hl = tcp_hdrlen_of(th);
    skb_pull(skb, hl);
    tcp_queue_segment_data(sk, skb);
    data_snd_check(sk);
    ack_snd_check(sk);
    tcp_fastpath_check(sk);
}

extern "C" int tcp_state_input(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    switch (sk->sk_state) {
    case TCP_CLOSE:
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_CLOSE);
        return 0;
    case TCP_LISTEN:
        if (th->flags & TCPHDR_ACK) return 1;
        if (th->flags & TCPHDR_RST) {
            tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_RESET);
            return 0;
        }
        if (th->flags & TCPHDR_SYN) {
            if (th->flags & TCPHDR_FIN) {
                tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_FLAGS);
                return 0;
            }
            icsk->af_ops->handle_syn(sk, skb);
            consume_skb(skb);
            return 0;
        }
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_FLAGS);
        return 0;
    case TCP_SYN_SENT: {
        int q = rcv_synsent_state_process(sk, skb, th);
        if (q >= 0) return q;
        return 0;
    }
    }
    tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 1);
    if (tp->fastopen_child_req && sk->sk_state == TCP_SYN_RECV &&
        (th->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST)) == TCPHDR_SYN &&
        TCP_SKB_CB(skb)->seg_start == tp->fastopen_child_req->rcv_isn) {
        // The client did not hear the SYN-ACK of its fast-open SYN.
        tcp_synack_xmit_any(tp->fastopen_child_req->rsk_listener, tp->fastopen_child_req);
        kfree_skb(skb);
        return 0;
    }
    if (!(th->flags & TCPHDR_ACK) && !(th->flags & TCPHDR_RST) && !(th->flags & TCPHDR_SYN)) {
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_FLAGS);
        return 0;
    }
    if (!tcp_segment_validate(sk, skb, th, false)) return 0;
    // An unacceptable ACK resets a half-open connection (the reset is the
    // answer, no challenge ACK besides); elsewhere it draws a challenge
    // ACK and is dropped.
    const int acked = tcp_ack_input(sk, skb, ACKF_SLOW | ACKF_TS_UPDATE | ACKF_NO_CHALLENGE);
    if (acked <= 0 && sk->sk_state == TCP_SYN_RECV) return 1;
    if (acked < 0) {
        tcp_challenge_ack(sk);
        tcp_drop_segment(sk, skb, -acked);
        return 0;
    }
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
        tcp_change_state(sk, TCP_ESTABLISHED);
        if (tp->fastopen_child_req)
            tcp_fastopen_child_established(sk);
        else
            tcp_transfer_init(sk);
        sk->sk_state_change(sk);
        if (between(tp->urgent_ptr_seq, tp->send_unacked, TCP_SKB_CB(skb)->ack_seq))
            tp->urgent_ptr_seq = TCP_SKB_CB(skb)->ack_seq;
        tp->send_unacked = TCP_SKB_CB(skb)->ack_seq;
        tp->send_wnd = (u32)ntohs(th->window) << tp->rx_opt.peer_wscale;
        tcp_fastpath_set(sk, tp->send_wnd);
        break;
    case TCP_FIN_WAIT1:
        if (tp->send_unacked != tp->write_end_seq) break;
        tcp_change_state(sk, TCP_FIN_WAIT2);
        WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SEND_SHUTDOWN);
        sk_dst_store(sk, nullptr);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            break;
        }
        {
            if (tp->fin_wait2_time < 0) {
                tcp_finish_connection(sk);
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONDATA);
                kfree_skb(skb);
                return 0;
            }
            u32 rto = icsk->rto_cur;
            u32 tmo = tp->fin_wait2_time ? (u32)tp->fin_wait2_time : (u32)net_tcp(sock_net(sk))->tcp_fin_timeout;
            u32 m = (rto << 2) - (rto >> 1);
            if (tmo < m) tmo = m;
            unsigned hl = tcp_hdrlen_of(th);
            if (TCP_SKB_CB(skb)->seg_end != TCP_SKB_CB(skb)->seg_start && after(TCP_SKB_CB(skb)->seg_end - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->recv_next)) {
                tcp_finish_connection(sk);
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONDATA);
                (void)hl;
                return 1;
            }
            if (tmo > TCP_TIMEWAIT_LEN) {
                tcp_keepalive_rearm(sk, tmo - TCP_TIMEWAIT_LEN);
            } else if ((th->flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
                tcp_keepalive_rearm(sk, tmo);
            } else {
                tcp_enter_timewait(sk, TCP_FIN_WAIT2, (int)tmo);
                kfree_skb(skb);
                return 0;
            }
        }
        break;
    case TCP_CLOSING:
        if (tp->send_unacked == tp->write_end_seq) {
            tcp_enter_timewait(sk, TCP_TIME_WAIT, 0);
            kfree_skb(skb);
            return 0;
        }
        break;
    case TCP_LAST_ACK:
        if (tp->send_unacked == tp->write_end_seq) {
            tcp_metrics_save(sk);
            tcp_finish_connection(sk);
            kfree_skb(skb);
            return 0;
        }
        break;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer's FIN is in: nothing new is taken.
        if (!before(TCP_SKB_CB(skb)->seg_start, tp->recv_next)) {
            tcp_drop_segment(sk, skb, SKB_DROP_REASON_NOT_SPECIFIED);
            goto out;
        }
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if (sk->sk_shutdown & RCV_SHUTDOWN) {
            if (TCP_SKB_CB(skb)->seg_end != TCP_SKB_CB(skb)->seg_start &&
                after(TCP_SKB_CB(skb)->seg_end - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->recv_next)) {
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONDATA);
                tcp_reset_received(sk, skb);
                return 1;
            }
        }
        [[fallthrough]];
    case TCP_ESTABLISHED: {
        tcp_urgent_input(sk, skb, th);
        unsigned hl = tcp_hdrlen_of(th);
        skb_pull(skb, hl);
        tcp_queue_segment_data(sk, skb);
        break;
    }
    default:
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
out:
    if (sk->sk_state != TCP_CLOSE) {
        data_snd_check(sk);
        ack_snd_check(sk);
    }
    return 0;
}
