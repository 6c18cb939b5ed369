// TCP segment output: headers and options, the send window and Nagle
// tests, the choice of the advertised window, MSS from the path MTU, and
// the control segments (SYN, SYN-ACK, ACK, FIN, reset, probes).
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/secure_seq.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_loss.h>
#include <orvex/timekeeping.h>

#include "../core/net_core.h"

extern "C" int ip_conn_transmit(struct sock* sk, skbuff* skb, ip_flow_key* fl);

namespace {

unsigned route_mtu(const dst_record* dst) { return dst->ops->mtu ? dst->ops->mtu(dst) : 1500; }

// What a SYN advertises: the route's MSS, lowered to the user's.
void advertised_mss_set(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!sk->sk_dst_cache) return;
    unsigned mss = tcp_route_advmss(sk->sk_dst_cache);
    if (tp->rx_opt.user_mss_limit && tp->rx_opt.user_mss_limit < mss) mss = tp->rx_opt.user_mss_limit;
    tp->advmss = (u16)mss;
}

void set_ack_sent(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    conn_ack_state* a = &icsk->ack_state;
    if ((a->ack_flags & ICSK_ACK_SCHED) && a->quick_acks_left) {
        // Quick ACKs used up: back to delaying from the shortest estimate.
        if (!--a->quick_acks_left) a->ack_timeout = TCP_ATO_MIN;
    }
    if (a->ack_flags & ICSK_ACK_TIMER) {
        if (timer_delete(&icsk->delack_timer)) sock_put(sk);
    }
    a->ack_flags = 0;
    a->ack_retry = 0;
}

} // namespace

extern "C" u32 tcp_clock_ms() { return (u32)jiffies; }

extern "C" u64 tcp_clock_now(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tp->clock_ns = (u64)ktime_get();
    tp->clock_us = tp->clock_ns / 1000;
    return tp->clock_us;
}

extern "C" void tcp_segs_set(skbuff* skb, unsigned mss) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (skb->len <= mss) {
        TCP_SKB_CB(skb)->pcount = 1;
        sh->gso_size = 0;
    } else {
        TCP_SKB_CB(skb)->pcount = (u16)((skb->len + mss - 1) / mss);
        sh->gso_size = (u16)mss;
    }
}
// The time-stamp clock of a connection: milliseconds, or microseconds
// when the connection was restored with them, plus its offset.
extern "C" u32 tcp_time_stamp_ms(const tcp_endpoint* tp) {
    u32 now = (tp->conn_flags & TCP_CONN_USEC_TS) ? (u32)tcp_clock_us() : tcp_clock_ms();
    return now + tp->tstamp_offset;
}

// The send-limitation clocks: a start only moves to a more limiting
// kind; the time of the kind left behind is added up.
static void chrono_set(tcp_endpoint* tp, int kind) {
    u32 now = (u32)jiffies;
    if (tp->chrono_kind) tp->chrono_time[tp->chrono_kind - 1] += now - tp->chrono_started;
    tp->chrono_started = now;
    tp->chrono_kind = (u8)kind;
}

extern "C" void tcp_chrono_start(struct sock* sk, int kind) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (kind > tp->chrono_kind) chrono_set(tp, kind);
}

extern "C" void tcp_chrono_stop(struct sock* sk, int kind) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (skb_queue_empty(&sk->sk_write_queue) && tcp_rtx_empty(tp))
        chrono_set(tp, 0);
    else if (kind == tp->chrono_kind)
        chrono_set(tp, TCP_CHRONO_BUSY);
}

// A socket's transmit delay postpones the departure of its buffers.
extern "C" void tcp_tx_delay_apply(const struct sock* sk, skbuff* skb) {
    if (!__atomic_load_n(&tcp_tx_delay_enabled, __ATOMIC_RELAXED)) return;
    u32 delay = tcp_sk(sk)->tx_delay_us;
    if (!delay) return;
    if (!skb->timestamp) skb->timestamp = (u64)ktime_get();
    skb->timestamp += (u64)delay * 1000;
}

extern "C" void tcp_init_nondata_skb(skbuff* skb, u32 seq, u8 flags) {
    skb->ip_summed = CHECKSUM_PARTIAL;
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seg_flags = flags;
    cb->seg_start = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN)) seq++;
    cb->seg_end = seq;
}

extern "C" u32 tcp_rto_value(const struct sock* sk) { return conn_sk(sk)->rto_cur; }

// ---- windows ----

namespace {
u32 window_clamp_of(const tcp_endpoint* tp) { return tp->window_limit ? tp->window_limit : 65535u << 14; }

bool shrink_allowed(const struct sock* sk) {
    return net_tcp(sock_net(sk))->tcp_shrink_window && tcp_sk(sk)->rx_opt.local_wscale;
}

u32 select_window_raw(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    int mss = icsk->ack_state.recv_mss_estimate;
    int free_space = tcp_win_from_space(sk, tcp_space_of(sk));
    int allowed = tcp_full_space(sk);
    int full_space = allowed;
    int clamp = (int)(window_clamp_of(tp) < 0x7fffffffu ? window_clamp_of(tp) : 0x7fffffff);
    if (full_space > clamp) full_space = clamp;
    if (mss > full_space) {
        mss = full_space;
        if (mss <= 0) return 0;
    }
    u32 unit = 1u << tp->rx_opt.local_wscale;
    u32 target = tp->recv_wnd_limit;
    if (shrink_allowed(sk)) {
        free_space = (int)((u32)free_space & ~(unit - 1));
        if (free_space < full_space / 2) {
            icsk->ack_state.quick_acks_left = 0;
            if (tcp_mem_pressure_applies(sk)) tcp_rcv_target_trim(sk);
            target = tp->recv_wnd_limit;
            if (free_space < allowed / 16 || free_space < mss || (u32)free_space < unit) return 0;
        }
        if ((u32)free_space > target) free_space = (int)((target + unit - 1) & ~(unit - 1));
        return (u32)free_space;
    }
    if (free_space < full_space / 2) {
        icsk->ack_state.quick_acks_left = 0;
        // Under memory pressure the window stops growing and gives back
        // what it had gained.
        if (tcp_mem_pressure_applies(sk)) tcp_rcv_target_trim(sk);
        target = tp->recv_wnd_limit;
        free_space = (int)((u32)free_space & ~(unit - 1));
        if (free_space < allowed / 16 || free_space < mss) return 0;
    }
    if ((u32)free_space > target) free_space = (int)target;
    if (free_space > clamp) free_space = clamp;
    u32 window;
    if (tp->rx_opt.local_wscale) {
        window = ((u32)free_space + unit - 1) & ~(unit - 1);
    } else {
        window = tp->recv_wnd;
        if (window <= (u32)(free_space - mss) || window > (u32)free_space)
            window = ((u32)free_space / mss) * mss;
        else if (mss == full_space && (u32)free_space > window + (u32)(full_space >> 1))
            window = (u32)free_space;
    }
    return window;
}
} // namespace

extern "C" u32 tcp_window_candidate(struct sock* sk) { return select_window_raw(sk); }

extern "C" u32 tcp_window_choose(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (conn_sk(sk)->ack_state.ack_flags & ICSK_ACK_NOMEM) {
        // Out of receive memory: the peer is told to stop at once.
        tp->fastpath_word = 0;
        tp->recv_wnd = 0;
        tp->recv_window_base = tp->recv_next;
        if (after(tp->recv_next, tp->recv_window_max_edge)) tp->recv_window_max_edge = tp->recv_next;
        return 0;
    }
    u32 old_win = tp->recv_wnd;
    u32 cur_win = tcp_receive_window(tp);
    u32 new_win = select_window_raw(sk);
    if (new_win < cur_win && !shrink_allowed(sk)) {
        // The offered window is not taken back.
        if (!new_win) NET_INC_STATS(sock_net(sk), NET_MIB_TCPWANTZEROWINDOWADV);
        new_win = ((cur_win + (1u << tp->rx_opt.local_wscale) - 1) >> tp->rx_opt.local_wscale) << tp->rx_opt.local_wscale;
    }
    tp->recv_wnd = new_win;
    tp->recv_window_base = tp->recv_next;
    if (after(tp->recv_next + new_win, tp->recv_window_max_edge)) tp->recv_window_max_edge = tp->recv_next + new_win;
    if (!tp->rx_opt.local_wscale && net_tcp(sock_net(sk))->tcp_workaround_signed_windows && new_win > MAX_TCP_WINDOW)
        new_win = MAX_TCP_WINDOW;
    else if (new_win > (65535u << tp->rx_opt.local_wscale))
        new_win = 65535u << tp->rx_opt.local_wscale;
    new_win >>= tp->rx_opt.local_wscale;
    if (new_win == 0) {
        // No header prediction while the window is shut.
        tp->fastpath_word = 0;
        if (old_win) NET_INC_STATS(sock_net(sk), NET_MIB_TCPTOZEROWINDOWADV);
    } else if (old_win == 0) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPFROMZEROWINDOWADV);
    }
    return new_win;
}

extern "C" void tcp_initial_window(const struct sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp,
                                          int wscale_enabled, u8* local_wscale, u32 init_rcv_wnd) {
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (*window_clamp == 0) *window_clamp = 65535u << TCP_MAX_WSCALE;
    if (space < 0) space = 0;
    if ((u32)space > *window_clamp) space = (int)*window_clamp;
    if (space > (int)mss) space = (space / (int)mss) * (int)mss;
    // Peers that read the window as signed get at most 32767; otherwise
    // the whole space (the SYN itself carries at most 65535 unscaled).
    *rcv_wnd = tn->tcp_workaround_signed_windows && (u32)space > MAX_TCP_WINDOW ? MAX_TCP_WINDOW : (u32)space;
    if (init_rcv_wnd && *rcv_wnd > init_rcv_wnd * mss) *rcv_wnd = init_rcv_wnd * mss;
    *local_wscale = 0;
    if (wscale_enabled) {
        // The scale must cover the largest buffer the socket may grow to.
        u32 s = (u32)space;
        if ((u32)tn->tcp_rmem[2] > s) s = (u32)tn->tcp_rmem[2];
        if ((u32)READ_ONCE(sysctl_rmem_max) > s) s = (u32)READ_ONCE(sysctl_rmem_max);
        if (s > *window_clamp) s = *window_clamp;
        int ws = s ? 31 - __builtin_clz(s) - 15 : 0;
        if (ws < 0) ws = 0;
        if (ws > TCP_MAX_WSCALE) ws = TCP_MAX_WSCALE;
        *local_wscale = (u8)ws;
    }
    u32 cap = 65535u << *local_wscale;
    if (*window_clamp > cap) *window_clamp = cap;
}

// ---- MSS ----

// The payload of a segment that fills the MTU: the options every segment
// carries are taken off last, so the floor applies to header and data.
extern "C" int tcp_mss_for_mtu(struct sock* sk, int pmtu) {
    const tcp_endpoint* tp = tcp_sk(sk);
    const conn_af_ops* af = conn_sk(sk)->af_ops;
    int mss = pmtu - (af ? af->net_header_len : 20) - (int)sizeof(tcphdr);
    if (tp->rx_opt.peer_mss_limit && mss > tp->rx_opt.peer_mss_limit) mss = tp->rx_opt.peer_mss_limit;
    mss -= conn_sk(sk)->ext_header_len;
    int floor = net_tcp(sock_net(sk))->tcp_min_snd_mss;
    if (mss < floor) mss = floor;
    return mss - (tcp_steady_header_len(tp) - (int)sizeof(tcphdr));
}

extern "C" unsigned tcp_sync_mss(struct sock* sk, u32 pmtu) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_mtu_probe_state* ps = &conn_sk(sk)->mtu_probe_state;
    if (ps->probe_ceiling > pmtu) ps->probe_ceiling = pmtu;
    int mss = tcp_mss_for_mtu(sk, (int)pmtu);
    // No segment larger than half the largest window the peer offered (a
    // small window whole), yet never below 68 bytes of header and data.
    u32 cutoff = tp->max_window_seen > TCP_MSS_DEFAULT ? tp->max_window_seen / 2 : tp->max_window_seen;
    if (cutoff && (u32)mss > cutoff) {
        int least = 68 - tcp_steady_header_len(tp);
        mss = (int)cutoff > least ? (int)cutoff : least;
    }
    conn_sk(sk)->path_mtu_cookie = pmtu;
    // While searching, segments stay within the MTU known to pass.
    if (ps->probe_enabled) {
        int floor_mss = tcp_mss_for_mtu(sk, (int)ps->probe_floor);
        if (floor_mss < mss) mss = floor_mss;
    }
    tp->mss_cache = (u32)mss;
    return (unsigned)mss;
}

extern "C" void tcp_mss_sync_pmtu(struct sock* sk, u32 pmtu) { tcp_sync_mss(sk, pmtu); }

extern "C" unsigned tcp_mss_now(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    dst_record* dst = sk->sk_dst_cache;
    u32 mss = tp->mss_cache;
    if (dst) {
        u32 mtu = route_mtu(dst);
        if (mtu != conn_sk(sk)->path_mtu_cookie) mss = tcp_sync_mss(sk, mtu);
    }
    // The cached size already leaves room for the options every segment
    // carries; the others of the established set (SACK blocks come and
    // go) shorten it, and before time stamps are decided it may grow.
    tcp_tx_opts o = {};
    mss -= (int)(tcp_established_option_size(sk, nullptr, &o) + sizeof(tcphdr)) - tcp_steady_header_len(tp);
    if (tp->rx_opt.user_mss_limit && mss > tp->rx_opt.user_mss_limit) mss = tp->rx_opt.user_mss_limit;
    return mss;
}

// ---- transmission ----

// The device finishes the checksum from the pseudo-header sum left here
// (the transmit path does it in software for a device that cannot), so
// the payload is summed at most once, and never on lo.
extern "C" void tcp_v4_send_check(struct sock* sk, skbuff* skb) {
    tcphdr* th = tcp_hdr(skb);
    tcp_csum_leave_partial(skb, th, csum_tcpudp_magic(inet_sk(sk)->inet_saddr, sk->sk_daddr, skb->len, IPPROTO_TCP, 0));
}

// Builds the header and options of one segment and hands it to the
// family's transmit routine; a clone goes out when the buffer stays queued.
extern "C" int tcp_transmit_segment(struct sock* sk, skbuff* oskb, bool clone_it, gfp_t gfp, u32 ack) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(oskb);
    if (!tcb->pcount) tcb->pcount = 1;
    tcp_clock_now(sk);
    u64 prior_departure = tp->departure_ns;
    if (tp->departure_ns < tp->clock_ns) tp->departure_ns = tp->clock_ns;
    oskb->timestamp = tp->departure_ns;
    skbuff* skb = oskb;
    if (clone_it) {
        tcb->when = tcp_clock_ms();
        tcb->tx_us = tp->departure_ns / 1000;
        // The queued buffer keeps the data and a clone sharing it leaves;
        // a buffer whose earlier clone is still out gets a private header.
        // A sent buffer's route word links it into the sent list: it is
        // kept out of what the transmission is made from.
        unsigned long sent_link = oskb->dst_ref;
        oskb->dst_ref = 0;
        skb = skb_cloned(oskb) ? __pskb_copy_fclone(oskb, MAX_TCP_HEADER, gfp, false) : skb_clone(oskb, gfp);
        oskb->dst_ref = sent_link;
        if (!skb) return -ENOBUFS;
        if (!skb->shared_data) {
            // A copy has its own trailer: the time stamps asked for go with it.
            skb_shinfo(skb)->txflags = skb_shinfo(oskb)->txflags;
            skb_shinfo(skb)->stamp_key = skb_shinfo(oskb)->stamp_key;
        }
    }
    bool syn = tcb->seg_flags & TCPHDR_SYN;
    if (clone_it) {
        // Charged until it has left the host: the small-queue limit.
        skb->release_hook = tcp_tx_done;
        __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size, __ATOMIC_SEQ_CST);
    }
    tcp_tx_opts o = {};
    unsigned opt_size = syn ? tcp_syn_option_size(sk, &o) : tcp_established_option_size(sk, skb, &o);
    u16 flags = tcb->seg_flags;
    if (tcb->pcount > 1) flags |= TCPHDR_PSH;
    unsigned hlen = sizeof(tcphdr) + opt_size;
    skb->sk = sk;
    tcphdr* th = (tcphdr*)skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    th->source = inet_sk(sk)->inet_sport;
    th->dest = sk->sk_dport;
    th->seq = ip4_hton(tcb->seg_start);
    th->ack_seq = ip4_hton(ack);
    flags = tcp_ecn_segment_flags(sk, skb, flags, skb->len > hlen && after(tcb->seg_end, tp->send_next));
    th->doff_res = (u8)((hlen / 4) << 4 | ((flags & TCPHDR_AE) ? 1 : 0));
    th->flags = (u8)flags;
    th->urg_ptr = 0;
    if (tcp_urgent_mode(tp) && before(tcb->seg_start, tp->urgent_ptr_seq)) {
        u32 off = tp->urgent_ptr_seq - tcb->seg_start;
        if (off <= 0xFFFF) {
            th->urg_ptr = htons((u16)off);
            th->flags |= TCPHDR_URG;
        } else if (after(tcb->seg_start + 0xFFFF, tp->send_next)) {
            th->urg_ptr = htons(0xFFFF);
            th->flags |= TCPHDR_URG;
        }
    }
    if (syn) {
        u32 w = tp->recv_wnd < 65535 ? tp->recv_wnd : 65535;
        th->window = htons((u16)w);
    } else {
        th->window = htons((u16)tcp_window_choose(sk));
    }
    tcp_options_emit(th, sk, &o);
    u32 payload = skb->len - hlen;
    if (tcb->seg_flags & TCPHDR_ACK) {
        tcp_withheld_acks_sent(sk);
        if (ack == tp->recv_next) set_ack_sent(sk);
    }
    if (payload) {
        if (!tcp_in_flight(tp)) tcp_cc_event(sk, CA_EVENT_TX_START);
        tp->last_send_stamp = tcp_clock_ms();
        tp->out_data_segments += tcb->pcount;
        tp->sent_bytes += payload;
    }
    if (after(tcb->seg_end, tp->send_next) || tcb->seg_start == tcb->seg_end)
        tcp_stats_add(sock_net(sk), TCP_MIB_OUTSEGS, tcb->pcount);
    tp->out_segments += tcb->pcount;
    if (icsk->af_ops->send_check)
        icsk->af_ops->send_check(sk, skb);
    else
        tcp_v4_send_check(sk, skb);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The path choice (an IPv6 flow label among them) follows the socket's hash.
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->hash_sw = 1;
    }
    tcp_tx_delay_apply(sk, skb);
    skb_shinfo(skb)->gso_segs = tcb->pcount;
    if (tcb->pcount > 1) skb_shinfo(skb)->gso_type = sk->sk_gso_type;
    // The IP layer reuses the control block.
    memset(skb->control_block, 0, sizeof(skb->control_block));
    int err = icsk->af_ops->queue_xmit(sk, skb, &tp->flow);
    if (err <= 0 && clone_it) {
        tcp_rate_skb_sent(sk, oskb);
        // A retransmission is now the newest sent buffer.
        if (oskb->dst_ref) tcp_tsorted_move_tail(tp, oskb);
    }
    if (err <= 0 && payload && sk->sk_pacing_status) {
        // The next segment leaves when this one would have at the pacing
        // rate, less up to half of that as credit for time spent idle.
        u32 rate = sk->sk_pacing_rate;
        if (rate && rate != ~0u && tp->out_data_segments >= 10) {
            u64 len_ns = (u64)payload * 1000000000ull / rate;
            u64 credit = tp->departure_ns - prior_departure;
            tp->departure_ns += len_ns - (len_ns / 2 < credit ? len_ns / 2 : credit);
        }
    }
    return err > 0 ? 0 : err;
}

extern "C" int tcp_send_buffer(struct sock* sk, skbuff* skb, bool clone_it, gfp_t gfp) {
    return tcp_transmit_segment(sk, skb, clone_it, gfp, tcp_sk(sk)->recv_next);
}

extern "C" bool tcp_pacing_needed(const struct sock* sk) { return sk->sk_pacing_status == 1; }

extern "C" void tcp_timer_arm_paced(struct sock* sk, int what, unsigned long timeout, bool pacing) {
    if (pacing) {
        s64 wait = (s64)(tcp_sk(sk)->departure_ns - (u64)ktime_get());
        if (wait > 0) timeout += (unsigned long)(wait / 1000000);
    }
    conn_reset_timer(sk, what, timeout, conn_sk(sk)->rto_ceiling);
}

namespace {

// Moves a sent buffer from the write queue to the retransmit queue.
void event_new_data_sent(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool was_empty = tcp_rtx_empty(tp);
    __skb_unlink(skb, &sk->sk_write_queue);
    if (!TCP_SKB_CB(skb)->pcount) TCP_SKB_CB(skb)->pcount = 1;
    tcp_rtx_queue_add(sk, skb);
    WRITE_ONCE(tp->send_next, TCP_SKB_CB(skb)->seg_end);
    tp->unacked_count += tcp_skb_pcount(skb);
    u8 ca = conn_sk(sk)->ca_state;
    if (ca == TCP_CA_CWR || ca == TCP_CA_RECOVERY) tp->reduction_sent += tcp_skb_pcount(skb);
    if (was_empty) tcp_retransmit_timer_rearm(sk);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPORIGDATASENT);
}

bool nagle_holds(const tcp_endpoint* tp, const skbuff* skb, unsigned mss, int nonagle) {
    if ((nonagle & TCP_NAGLE_PUSH) || tcp_urgent_mode(tp)) return false;
    if (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) return false;
    if (skb->len >= mss) return false;
    if (nonagle & TCP_NAGLE_CORK) return true;
    if (nonagle & TCP_NAGLE_OFF) return false;
    // A small segment waits while an earlier small one is unacknowledged.
    return tp->unacked_count && after(tp->small_seg_seq, tp->send_unacked);
}

} // namespace

extern "C" void tcp_event_new_data_sent(struct sock* sk, skbuff* skb) { event_new_data_sent(sk, skb); }

namespace {

// A window left unused since an RTO ago shrinks halfway to what was used.
void cwnd_application_limited(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (conn_sk(sk)->ca_state == TCP_CA_OPEN && sk->sk_socket &&
        !(__atomic_load_n(&sk->sk_socket->flags, __ATOMIC_RELAXED) & (1ul << SOCK_NOSPACE))) {
        u32 init = tcp_cwnd_initial(sk, sk->sk_dst_cache);
        u32 used = tp->cwnd_peak_used > init ? tp->cwnd_peak_used : init;
        if (used < tp->cong_window) {
            tp->slow_start_thresh = tcp_current_ssthresh(tp);
            tp->cong_window = (tp->cong_window + used) >> 1;
        }
        tp->cwnd_peak_used = 0;
    }
    tp->cong_window_stamp = (u32)jiffies;
}

// Congestion-window validation (RFC 7661): whether the window was the
// limit over the last round, the most of it used when it was not.
void cwnd_validate(struct sock* sk, bool is_cwnd_limited) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    bool was_limited = tp->conn_flags & TCP_CONN_CWND_LIMITED;
    if (!before(tp->send_unacked, tp->cwnd_check_seq) || is_cwnd_limited ||
        (!was_limited && tp->unacked_count > tp->peak_outstanding)) {
        if (is_cwnd_limited)
            tp->conn_flags |= TCP_CONN_CWND_LIMITED;
        else
            tp->conn_flags &= ~TCP_CONN_CWND_LIMITED;
        tp->peak_outstanding = tp->unacked_count;
        tp->cwnd_check_seq = tp->send_next;
    }
    if (tcp_is_cwnd_limited(sk)) {
        tp->cwnd_peak_used = 0;
        tp->cong_window_stamp = (u32)jiffies;
        return;
    }
    if (tp->unacked_count > tp->cwnd_peak_used) tp->cwnd_peak_used = tp->unacked_count;
    if (net_tcp(sock_net(sk))->tcp_slow_start_after_idle &&
        (s32)((u32)jiffies - tp->cong_window_stamp) >= (s32)icsk->rto_cur && !icsk->cong_ops->cong_control)
        cwnd_application_limited(sk);
    // Everything sent and the writer waits for room: the send buffer is the limit.
    if (skb_queue_empty(&sk->sk_write_queue) && sk->sk_socket &&
        (__atomic_load_n(&sk->sk_socket->flags, __ATOMIC_RELAXED) & (1ul << SOCK_NOSPACE)) &&
        ((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))))
        tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

} // namespace

// How many segments one buffer may carry now: about 1 ms of the pacing
// rate, more on paths with a short RTT, within what the route segments.
extern "C" u32 tcp_tso_autosize(struct sock* sk, unsigned mss) {
    netns_tcp* tn = net_tcp(sock_net(sk));
    u64 bytes = (u64)sk->sk_pacing_rate >> sk->sk_pacing_shift;
    u32 rtt = tcp_min_rtt(tcp_sk(sk));
    u32 shift = rtt == ~0u ? 32 : rtt >> tn->tcp_tso_rtt_log;
    if (shift < 32) bytes += sk->sk_gso_max_size >> shift;
    if (bytes > sk->sk_gso_max_size) bytes = sk->sk_gso_max_size;
    const tcp_cc_ops* cc = conn_sk(sk)->cong_ops;
    u32 min_segs = cc && cc->min_tso_segs ? cc->min_tso_segs(sk) : (u32)tn->tcp_min_tso_segs;
    u32 segs = mss ? (u32)(bytes / mss) : 1;
    if (segs < min_segs) segs = min_segs;
    u32 dev = sk->sk_gso_type && sk->sk_gso_max_segs ? sk->sk_gso_max_segs : 1;
    if (segs > dev) segs = dev;
    // Never more than the route segments in one buffer (an IP packet's
    // length), even when that leaves fewer than the least count.
    u32 fit = mss ? sk->sk_gso_max_size / mss : 1;
    return segs < fit ? segs : fit ? fit : 1;
}

namespace {

// Segments the congestion window lets leave in one burst now.
u32 cwnd_quota(const tcp_endpoint* tp) {
    u32 in_flight = tcp_in_flight(tp);
    u32 cwnd = tp->cong_window;
    if (in_flight >= cwnd) return 0;
    u32 half = cwnd / 2 ? cwnd / 2 : 1;
    return half < cwnd - in_flight ? half : cwnd - in_flight;
}

bool is_last_queued(const struct sock* sk, const skbuff* skb) {
    return skb->next == (const skbuff*)&sk->sk_write_queue;
}

// A head buffer short of its quota takes bytes from the next queued one
// (all of it when they fit), so the queue leaves in fewer, larger buffers.
void grow_from_next(struct sock* sk, skbuff* skb, u32 want) {
    if (is_last_queued(sk, skb)) return;
    skbuff* next = skb->next;
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    tcp_skb_cb* ncb = TCP_SKB_CB(next);
    // Time-stamp requests, record ends and zero-copy pages keep their
    // buffers apart.
    if (cb->end_of_record || cb->seg_end != ncb->seg_start || (ncb->seg_flags & TCPHDR_SYN)) return;
    if (skb_shinfo(skb)->txflags || skb_shinfo(next)->txflags || cb->txstamp_ack || ncb->txstamp_ack) return;
    if (skb_shinfo(skb)->zc_record || skb_shinfo(next)->zc_record) return;
    u32 n = want < next->len ? want : next->len;
    if (!n || skb_move_page_data(skb, next, (int)n) != (int)n) return;
    cb->seg_end += n;
    ncb->seg_start += n;
    if (next->len) return;
    // Wholly absorbed: its end (a FIN), flags and record mark come along.
    cb->seg_end = ncb->seg_end;
    cb->seg_flags |= ncb->seg_flags;
    cb->end_of_record = ncb->end_of_record;
    __skb_unlink(next, &sk->sk_write_queue);
    tcp_wqueue_uncharge(sk, next);
    kfree_skb(next);
}

// Whether Nagle would hold a last partial segment.
bool nagle_holds_partial(const tcp_endpoint* tp, u32 partial, int nonagle) {
    if (!partial) return false;
    if (nonagle & TCP_NAGLE_CORK) return true;
    return !nonagle && tp->unacked_count && after(tp->small_seg_seq, tp->send_unacked) &&
           !after(tp->small_seg_seq, tp->send_next);
}

// Where a buffer of several segments is cut: whole quota segments when
// the window takes them, else what the window takes, without a last
// partial segment Nagle would hold.
u32 tso_split_point(const struct sock* sk, const skbuff* skb, unsigned mss, u32 quota, int nonagle) {
    const tcp_endpoint* tp = tcp_sk(sk);
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seg_start;
    u32 max_len = mss * quota;
    if (max_len <= window && !is_last_queued(sk, skb)) return max_len;
    u32 needed = skb->len < window ? skb->len : window;
    if (max_len <= needed) return max_len;
    u32 partial = needed % mss;
    return nagle_holds_partial(tp, partial, nonagle) ? needed - partial : needed;
}

// Whether a buffer of several segments waits for more room, to leave as
// one larger burst; sets the limit that held it.
bool tso_should_defer(struct sock* sk, const skbuff* skb, u32 max_segs, bool* cwnd_limited, bool* rwnd_limited) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (conn_sk(sk)->ca_state >= TCP_CA_RECOVERY) return false;
    // Only right after a departure: an idle sender does not sit on data.
    if ((s64)(tp->departure_ns - tp->clock_ns) < -1000000) return false;
    u32 in_flight = tcp_in_flight(tp);
    u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seg_start;
    u32 cong_win = (tp->cong_window - in_flight) * tp->mss_cache;
    u32 limit = send_win < cong_win ? send_win : cong_win;
    if (limit >= max_segs * tp->mss_cache) return false;
    if (!is_last_queued(sk, skb) && limit >= skb->len) return false;
    int d = net_tcp(sock_net(sk))->tcp_tso_win_divisor;
    if (d) {
        u32 cw = tp->cong_window * tp->mss_cache;
        u32 chunk = (tp->send_wnd < cw ? tp->send_wnd : cw) / (u32)d;
        if (limit >= chunk) return false;
    } else if (limit > 3 * tp->mss_cache) {
        return false;
    }
    skbuff* head = tcp_rtx_head(tp);
    if (!head) return false;
    // The oldest segment's ACK is not due soon: waiting would only idle.
    u64 srtt_ns = (u64)(tp->srtt_x8_us >> 3) * 1000;
    u64 wait_max = srtt_ns / 2 < 1000000 ? srtt_ns / 2 : 1000000;
    u64 expected = (u64)TCP_SKB_CB(head)->tx_us * 1000 + srtt_ns;
    if (expected > tp->clock_ns + wait_max) return false;
    if (cong_win < send_win) {
        if (cong_win <= skb->len) {
            *cwnd_limited = true;
            return true;
        }
    } else if (send_win <= skb->len) {
        *rwnd_limited = true;
        return true;
    }
    // Nothing more will join this buffer: waiting gains nothing.
    return !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) && !TCP_SKB_CB(skb)->end_of_record;
}

} // namespace

extern "C" bool tcp_xmit_queue(struct sock* sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 sent = 0;
    bool cwnd_limited = false;
    bool rwnd_limited = false;
    skbuff* skb;
    tcp_clock_now(sk);
    // An accurate-ECN option falling due takes its room from the segments.
    const netns_tcp* tn = net_tcp(sock_net(sk));
    if (tcp_accecn_mode(tp) && tn->tcp_ecn_option_beacon &&
        (u64)tn->tcp_ecn_option_beacon * (tp->clock_us - tp->accecn_last_option_us) >= (tp->srtt_x8_us >> 3))
        mss_now = tcp_mss_now(sk);
    if (!push_one) {
        int probe = tcp_mtu_probe(sk);
        if (probe < 0) return false;
        if (probe > 0) sent++;
    }
    u32 max_segs = tcp_tso_autosize(sk, mss_now);
    while ((skb = skb_peek(&sk->sk_write_queue))) {
        if (tp->repair && tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) {
            // A restored send queue counts as sent without leaving the host.
            TCP_SKB_CB(skb)->when = tcp_clock_ms();
            TCP_SKB_CB(skb)->tx_us = tcp_clock_us();
            tcp_segs_set(skb, mss_now);
            event_new_data_sent(sk, skb);
            continue;
        }
        if (tcp_pacing_needed(sk) && tp->departure_ns > (u64)ktime_get()) {
            if (!hrtimer_is_queued(&tp->pacing_timer)) {
                sock_hold(sk);
                hrtimer_start(&tp->pacing_timer, (ktime_t)tp->departure_ns,
                              HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
            }
            break;
        }
        u32 quota = cwnd_quota(tp);
        if (!quota) {
            if (push_one != 2) break;
            quota = 1;  // a loss probe goes past the window
        }
        if (quota > max_segs) quota = max_segs;
        if (skb->len < quota * mss_now) grow_from_next(sk, skb, quota * mss_now - skb->len);
        tcp_segs_set(skb, mss_now);
        // Its first segment must fit the peer's window: a buffer of one
        // segment ends at its end sequence, its FIN included.
        u32 end = skb->len > mss_now ? TCP_SKB_CB(skb)->seg_start + mss_now : TCP_SKB_CB(skb)->seg_end;
        if (after(end, tcp_wnd_end(tp))) {
            rwnd_limited = true;
            break;
        }
        bool multi = tcp_skb_pcount(skb) > 1;
        if (!multi) {
            if (nagle_holds(tp, skb, mss_now, is_last_queued(sk, skb) ? nonagle : (nonagle | TCP_NAGLE_PUSH))) break;
        } else if (!push_one && tso_should_defer(sk, skb, max_segs, &cwnd_limited, &rwnd_limited)) {
            break;
        }
        u32 limit = mss_now;
        if (multi && !tcp_urgent_mode(tp)) limit = tso_split_point(sk, skb, mss_now, quota, nonagle);
        if (skb->len > limit && tcp_split_buffer(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, limit, mss_now)) break;
        if (tcp_small_queue_full(sk, skb, 0)) break;
        // A buffer a writer is still filling holds nothing yet.
        if (!skb->len && !(TCP_SKB_CB(skb)->seg_flags & (TCPHDR_SYN | TCPHDR_FIN))) break;
        if (tcp_send_buffer(sk, skb, true, gfp)) break;
        u32 segs = tcp_skb_pcount(skb);
        if (skb->len < segs * mss_now) tp->small_seg_seq = TCP_SKB_CB(skb)->seg_end;
        event_new_data_sent(sk, skb);
        sent += segs;
        if (push_one) break;
    }
    if (rwnd_limited)
        tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
    else
        tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);
    if (tcp_in_flight(tp) >= tp->cong_window) cwnd_limited = true;
    if (sent || cwnd_limited) cwnd_validate(sk, cwnd_limited);
    tp->nagle_mode &= ~TCP_NAGLE_PUSH;
    // New data in flight: a loss probe may come before the retransmission timer.
    if (sent && push_one != 2 &&
        (!timer_pending(&conn_sk(sk)->retransmit_timer) || conn_sk(sk)->timer_event == ICSK_TIME_RETRANS ||
         conn_sk(sk)->timer_event == ICSK_TIME_LOSS_PROBE))
        tcp_tlp_schedule(sk, false);
    return !sent && !skb_queue_empty(&sk->sk_write_queue) && !tp->unacked_count;
}

extern "C" void tcp_queue_flush(struct sock* sk, unsigned cur_mss, int nonagle) {
    if (sk->sk_state == TCP_CLOSE) return;
    if (tcp_xmit_queue(sk, cur_mss, nonagle, 0, GFP_ATOMIC)) {
        // Nothing in flight and the peer's window is shut: probe it.
        if (!timer_pending(&conn_sk(sk)->retransmit_timer))
            conn_reset_timer(sk, ICSK_TIME_PROBE0, tcp_rto_value(sk), TCP_RTO_MAX);
    }
}

extern "C" void tcp_send_head_only(struct sock* sk, unsigned mss_now) {
    skbuff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb || WARN_ON_ONCE(skb->len < mss_now)) return;
    tcp_xmit_queue(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
}

extern "C" void tcp_push_pending(struct sock* sk) {
    if (skb_queue_empty(&sk->sk_write_queue)) return;
    tcp_queue_flush(sk, tcp_mss_now(sk), tcp_sk(sk)->nagle_mode);
}

// ---- control segments ----

extern "C" void tcp_fin_queue(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    if (tail) {
        TCP_SKB_CB(tail)->seg_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tail)->seg_end++;
        tp->write_end_seq++;
    } else {
        skbuff* skb = skb_alloc(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOFAIL);
        if (!skb) return;
        skb_reserve_head(skb, MAX_TCP_HEADER);
        tcp_init_nondata_skb(skb, tp->write_end_seq, TCPHDR_ACK | TCPHDR_FIN);
        skb->sk = sk;
        __skb_queue_tail(&sk->sk_write_queue, skb);
        tcp_mem_force_charge(sk, (int)skb->true_size);
        tcp_wqueue_charge(sk, skb);
        tp->write_end_seq++;
    }
    tcp_queue_flush(sk, tcp_mss_now(sk), TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
}

// An ACK or a reset never claims a sequence the peer's window has no room
// for (a window that shrank may leave send_next beyond its end).
extern "C" u32 tcp_control_seq(const tcp_endpoint* tp) {
    u32 end = tcp_wnd_end(tp);
    if (!before(end, tp->send_next) ||
        (tp->rx_opt.wscale_enabled && tp->send_next - end < (1u << tp->rx_opt.local_wscale)))
        return tp->send_next;
    return end;
}

// A control buffer of room for the headers only.
static skbuff* control_skb_alloc(gfp_t gfp) {
    skbuff* skb = skb_alloc(MAX_TCP_HEADER, gfp);
    if (skb) skb_reserve_head(skb, MAX_TCP_HEADER);
    return skb;
}

extern "C" void tcp_reset_send(struct sock* sk, gfp_t gfp, int) {
    tcp_endpoint* tp = tcp_sk(sk);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
    skbuff* skb = control_skb_alloc(gfp);
    if (!skb) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_control_seq(tp), TCPHDR_ACK | TCPHDR_RST);
    if (tcp_send_buffer(sk, skb, false, gfp)) NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
}

// A pure ACK; one that finds no memory is retried by the delayed-ACK
// timer, backing off up to the largest RTO.
extern "C" void tcp_ack_emit(struct sock* sk, u32 ack, u8 ecn_flags) {
    if (sk->sk_state == TCP_CLOSE) return;
    conn_ack_state* a = &conn_sk(sk)->ack_state;
    skbuff* skb = control_skb_alloc(GFP_ATOMIC | __GFP_NOWARN);
    if (!skb) {
        if ((u32)(TCP_DELACK_MAX << a->ack_retry) < TCP_RTO_MAX) a->ack_retry++;
        a->ack_flags |= ICSK_ACK_SCHED;
        a->ack_timeout = TCP_ATO_MIN;
        u32 delay = TCP_DELACK_MAX << a->ack_retry;
        conn_reset_timer(sk, ICSK_TIME_DACK, delay < TCP_RTO_MAX ? delay : TCP_RTO_MAX, TCP_RTO_MAX);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_control_seq(tcp_sk(sk)), TCPHDR_ACK | ecn_flags);
    tcp_transmit_segment(sk, skb, false, GFP_ATOMIC, ack);
}

extern "C" void tcp_ack_now(struct sock* sk) { tcp_ack_emit(sk, tcp_sk(sk)->recv_next, 0); }

extern "C" void tcp_delayed_ack_arm(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    conn_ack_state* a = &icsk->ack_state;
    tcp_endpoint* tp = tcp_sk(sk);
    u32 ato = a->ack_timeout ? a->ack_timeout : TCP_ATO_MIN;
    if (ato > TCP_ATO_MIN) {
        // Interactive or pushed data is answered sooner, and never later
        // than one RTT.
        u32 max_ato = a->interactive_count >= (u32)net_tcp(sock_net(sk))->tcp_pingpong_thresh ||
                              (a->ack_flags & ICSK_ACK_PUSHED)
                          ? TCP_DELACK_MAX
                          : HZ / 2;
        if (tp->srtt_x8_us) {
            u32 rtt = (tp->srtt_x8_us >> 3) / 1000;  // ticks of 1 ms
            if (rtt < TCP_DELACK_MIN) rtt = TCP_DELACK_MIN;
            if (rtt < max_ato) max_ato = rtt;
        }
        if (ato > max_ato) ato = max_ato;
    }
    u32 floor = icsk->rto_floor > 2 ? icsk->rto_floor : 2;
    u32 ceiling = icsk->delack_ceiling ? icsk->delack_ceiling : TCP_DELACK_MAX;
    if (ceiling > floor - 1) ceiling = floor - 1;
    if (ato > ceiling) ato = ceiling;
    u32 timeout = (u32)jiffies + ato;
    if (a->ack_flags & ICSK_ACK_TIMER) {
        if ((s32)(a->timeout - (u32)jiffies) <= (s32)(ato >> 2)) {
            tcp_ack_now(sk);
            return;
        }
        if ((s32)(a->timeout - timeout) < 0) timeout = a->timeout;
    }
    a->ack_flags |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    conn_reset_timer(sk, ICSK_TIME_DACK, timeout - (u32)jiffies, TCP_RTO_MAX);
}

namespace {
// A segment the peer has seen already: it answers with an ACK.
int xmit_probe_skb(struct sock* sk, int urgent, int mib) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb = control_skb_alloc(GFP_ATOMIC | __GFP_NOWARN);
    if (!skb) return -1;
    tcp_init_nondata_skb(skb, tp->send_unacked - !urgent, TCPHDR_ACK);
    NET_INC_STATS(sock_net(sk), mib);
    return tcp_send_buffer(sk, skb, false, GFP_ATOMIC);
}
} // namespace

// A probe the peer answers with its current window (after repair mode).
extern "C" void tcp_window_probe(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (sk->sk_state != TCP_ESTABLISHED) return;
    tp->send_window_seq = tp->recv_next - 1;
    tcp_clock_now(sk);
    xmit_probe_skb(sk, 0, NET_MIB_TCPWINPROBE);
}

// Keepalive and zero-window probes: new data when the window has room
// for some, else a segment below the window (after an urgent one when
// urgent data waits).
extern "C" int tcp_probe_with_data(struct sock* sk, int mib) {
    if (sk->sk_state == TCP_CLOSE) return -1;
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb = skb_peek(&sk->sk_write_queue);
    if (skb && before(TCP_SKB_CB(skb)->seg_start, tcp_wnd_end(tp))) {
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        unsigned mss = tcp_mss_now(sk);
        u32 space = tcp_wnd_end(tp) - cb->seg_start;
        if (before(tp->push_mark_seq, cb->seg_end)) tp->push_mark_seq = cb->seg_end;
        if (space < cb->seg_end - cb->seg_start || skb->len > mss) {
            u32 len = space < mss ? space : mss;
            if (len < skb->len && tcp_split_buffer(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, len, mss)) return -1;
        }
        tcp_segs_set(skb, mss);
        cb->seg_flags |= TCPHDR_PSH;
        int err = tcp_send_buffer(sk, skb, true, GFP_ATOMIC);
        if (!err) tcp_event_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->urgent_ptr_seq, tp->send_unacked + 1, tp->send_unacked + 0xFFFF))
        xmit_probe_skb(sk, 1, mib);
    return xmit_probe_skb(sk, 0, mib);
}

extern "C" void tcp_zero_window_probe(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    int err = tcp_probe_with_data(sk, NET_MIB_TCPWINPROBE);
    if (tp->unacked_count || skb_queue_empty(&sk->sk_write_queue)) {
        icsk->probe_count = 0;
        icsk->backoff_exp = 0;
        icsk->probe_stamp = 0;
        return;
    }
    icsk->probe_count++;
    u32 timeout;
    if (err <= 0) {
        if (icsk->backoff_exp < 15) icsk->backoff_exp++;
        timeout = tcp_rto_value(sk) << icsk->backoff_exp;
    } else {
        timeout = 500;
    }
    conn_reset_timer(sk, ICSK_TIME_PROBE0, tcp_probe_when_user_bound(sk, timeout), TCP_RTO_MAX);
}

extern "C" int tcp_retransmit_skb(struct sock* sk, skbuff* skb, int segs) {
    return tcp_retransmit_counted(sk, skb, segs);
}

extern "C" int tcp_connect_start(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    dst_record* dst = sk->sk_dst_cache;
    // A reconnect after a disconnect starts from a clean slate: no error of
    // the old connection and no window the old peer offered.
    tp->max_window_seen = 0;
    tp->header_len = (u16)(sizeof(tcphdr) + (net_tcp(sock_net(sk))->tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
    tcp_mtup_setup(sk);
    tcp_sync_mss(sk, dst ? route_mtu(dst) : 576);
    advertised_mss_set(sk);
    tcp_cc_assign_default(sk);
    if (!tp->window_limit) tp->window_limit = 0;
    u32 rcv_wnd, clamp = tp->window_limit;
    u8 wscale;
    // A fresh open has no recent timestamp yet, so the SYN's window is
    // sized for segments without the timestamp option.
    tcp_initial_window(sk, tcp_full_space(sk), tp->advmss - (tp->rx_opt.peer_ts_recent_time ? 12 : 0),
                              &rcv_wnd, &clamp, net_tcp(sock_net(sk))->tcp_window_scaling, &wscale, 0);
    tp->recv_wnd = rcv_wnd;
    tp->recv_wnd_limit = rcv_wnd;
    tp->rx_opt.local_wscale = wscale;
    tp->recv_window_base = 0;
    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->send_wnd = 0;
    tp->send_unacked = tp->write_end_seq;
    tp->urgent_ptr_seq = tp->write_end_seq;
    tp->send_next = tp->write_end_seq;
    tp->push_mark_seq = tp->write_end_seq;
    icsk->rto_cur = TCP_TIMEOUT_INIT;
    icsk->retransmit_count = 0;
    if (tp->repair) {
        // A restored connection keeps its receive sequence and is open at once.
        tp->last_ack_recv_stamp = (u32)jiffies;
        tp->recv_window_base = tp->read_seq = tp->recv_next;
        tp->recv_window_max_edge = tp->recv_next + tp->recv_wnd;
        tcp_active_open_done(sk, nullptr);
        return 0;
    }
    tp->recv_next = 0;
    tp->read_seq = 0;
    tp->recv_window_max_edge = 0;
    skbuff* skb = skb_alloc(MAX_TCP_HEADER, sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    skb_reserve_head(skb, MAX_TCP_HEADER);
    tcp_init_nondata_skb(skb, tp->write_end_seq, TCPHDR_SYN);
    tp->first_rtx_stamp = tcp_time_stamp_ms(tp);
    tcp_ecn_syn_flags(sk, TCP_SKB_CB(skb));
    skb->sk = sk;
    tp->write_end_seq++;
    TCP_SKB_CB(skb)->pcount = 1;
    tcp_rtx_queue_add(sk, skb);
    tcp_mem_force_charge(sk, (int)skb->true_size);
    tcp_wqueue_charge(sk, skb);
    tp->unacked_count = 1;
    tp->send_next = tp->write_end_seq;
    tp->push_mark_seq = tp->write_end_seq;
    int err = tp->fastopen_request ? tcp_send_syn_data(sk, skb)
                               : tcp_send_buffer(sk, skb, true, sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
    if (err == -ECONNREFUSED) return err;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    conn_reset_timer(sk, ICSK_TIME_RETRANS, icsk->rto_cur, TCP_RTO_MAX);
    return 0;
}

// The SYN-ACK of a simultaneous open: the queued SYN becomes it.
extern "C" int tcp_send_synack(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb = tcp_rtx_head(tp);
    if (!skb || !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_SYN)) {
        pr_err("TCP: %s: wrong queue state\n", "tcp_send_synack");
        return -EFAULT;
    }
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    if (!(cb->seg_flags & TCPHDR_ACK)) {
        cb->seg_flags |= TCPHDR_ACK;
        cb->seg_flags &= ~TCPHDR_CWR;
        if (!(tp->ecn_state & TCP_ECN_OK)) cb->seg_flags &= ~TCPHDR_ECE;
    }
    return tcp_transmit_segment(sk, skb, true, GFP_ATOMIC, tp->recv_next);
}

// The SYN-ACK of a request, built against the route chosen for it.
extern "C" skbuff* tcp_synack_build(const struct sock* sk, dst_record* dst, conn_request* req) {
    skbuff* skb = skb_alloc(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, MAX_TCP_HEADER);
    tcp_fastopen_cookie foc;
    const tcp_fastopen_cookie* fop = nullptr;
    if (req->fo_cookie_len > 0) {
        foc.len = req->fo_cookie_len;
        foc.exp = req->fo_cookie_exp;
        memcpy(foc.val, req->fo_cookie, sizeof(req->fo_cookie));
        fop = &foc;
    }
    tcp_tx_opts o = {};
    unsigned hlen = sizeof(tcphdr) + tcp_synack_option_size(sk, dst, req, fop, &o);
    tcphdr* th = (tcphdr*)skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th));
    th->source = htons(req->sk.sk_num);
    th->dest = req->sk.sk_dport;
    th->seq = ip4_hton(req->snt_isn);
    th->ack_seq = ip4_hton(req->rcv_nxt);
    // Only SYN-ACKs of requests never answered again, and their first
    // retransmission, ask for ECN: a path that drops such segments
    // still lets the connection form.
    u16 ecn = req->num_retrans ? 0 : tcp_ecn_synack_flags(req);
    th->doff_res = (u8)((hlen / 4) << 4 | ((ecn & TCPHDR_AE) ? 1 : 0));
    th->flags = (u8)(TCPHDR_SYN | TCPHDR_ACK | ecn);
    u32 w = req->rsk_rcv_wnd < 65535 ? req->rsk_rcv_wnd : 65535;
    th->window = htons((u16)w);
    tcp_options_emit(th, nullptr, &o);
    u32 sum = csum_partial(th, (int)hlen, 0);
    if (req->sk.sk_family == AF_INET6)
        th->check = csum_ipv6_magic((const u32*)req->sk.sk_v6_rcv_saddr, (const u32*)req->sk.sk_v6_daddr, hlen,
                                    IPPROTO_TCP, sum);
    else
        th->check = csum_tcpudp_magic(req->sk.sk_rcv_saddr, req->sk.sk_daddr, hlen, IPPROTO_TCP, sum);
    skb->mark = req->mark;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
    tcp_tx_delay_apply(sk, skb);
    return skb;
}
