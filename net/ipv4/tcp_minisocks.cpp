// TCP mini sockets: the move of a closed connection into time-wait, the
// segments a time-wait record answers, the reuse of its tuple by a new
// connect, the final ACK of a handshake turning a request into a child.
#include <orvex/bug.h>
#include <orvex/busy_poll.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/module.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_loss.h>

enum tw_verdict { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3, TCP_TW_ACK_OOW = 4 };

extern "C" void tcp_enter_timewait(struct sock* sk, int state, int timeo) {
    tcp_metrics_save(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    timewait_rec* tw = timewait_alloc(sk, &tn->tw, state);
    if (tw) {
        tw->tw_rcv_nxt = tp->recv_next;
        tw->tw_snd_nxt = tp->send_next;
        tw->tw_rcv_wnd = tcp_receive_window(tp);
        tw->tw_ts_recent = tp->rx_opt.peer_ts_recent;
        tw->tw_ts_recent_stamp = tp->rx_opt.peer_ts_recent_time;
        tw->tw_ts_offset = tp->tstamp_offset;
        tw->tw_rcv_wscale = tp->rx_opt.local_wscale;
        tw->tw_tstamp_ok = tp->rx_opt.ts_enabled;
        tw->tw_tx_delay = tp->tx_delay_us;
        tw->tw_entry_ms = tcp_clock_ms();
        tw->sk.sk_uid = sk->sk_uid;
        tw->sk.sk_mark = sk->sk_mark;
        tw->sk.sk_priority = sk->sk_priority;
        tw->sk.sk_txhash = sk->sk_txhash;
        if (sk->sk_family == AF_INET6) tcp6_timewait_init(tw, sk);
        if (timeo < TCP_TIMEWAIT_LEN && state == TCP_TIME_WAIT) timeo = TCP_TIMEWAIT_LEN;
        if (!timeo) timeo = TCP_TIMEWAIT_LEN;
        timewait_hash_replace(tw, sk, tn->tw.hashinfo);
        timewait_arm(tw, timeo, false);
    } else {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_finish_connection(sk);
}

// PAWS for the mini sockets: a time stamp older than the recent one is
// stale unless the recent one is too old to compare (it may have wrapped)
// or none; a reset gets through once the recent one is a minute old.
extern "C" bool tcp_paws_rejects(const tcp_rx_opts* opt, bool rst) {
    if ((s32)(opt->peer_ts_recent - opt->peer_tsval) <= 0) return false;
    u32 now = tcp_ts_recent_clock();
    if (now >= opt->peer_ts_recent_time + TCP_PAWS_WRAP_SECS || !opt->peer_ts_recent) return false;
    return !(rst && now >= opt->peer_ts_recent_time + TCP_PAWS_RST_SECS);
}

namespace {
// A segment the record has dealt with: the caller's reference goes.
int tw_done(timewait_rec* tw) {
    timewait_put(tw);
    return TCP_TW_SUCCESS;
}
} // namespace

// The verdict on a segment for a time-wait record.  With success the
// caller's reference is gone; with the others the caller still holds it.
extern "C" int tcp_timewait_segment(timewait_rec* tw, skbuff* skb, const tcphdr* th, u32* tw_isn) {
    tcp_rx_opts opt = {};
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    opt.ts_enabled = tw->tw_tstamp_ok;
    if (tcp_hdrlen_of(th) > sizeof(tcphdr)) tcp_parse_options(tw->sk.sk_net, skb, &opt, 1);
    bool paws_reject = false;
    if (opt.ts_seen && tw->tw_ts_recent_stamp) {
        opt.peer_ts_recent = tw->tw_ts_recent;
        opt.peer_ts_recent_time = tw->tw_ts_recent_stamp;
        paws_reject = tcp_paws_rejects(&opt, th->flags & TCPHDR_RST);
    }
    if (tw->tw_substate == TCP_FIN_WAIT2) {
        if (paws_reject || !tcp_sequence_ok_tw(tw, cb->seg_start, cb->seg_end)) {
            if (tcp_offwindow_ack_limited(tw->sk.sk_net, skb, NET_MIB_TCPACKSKIPPEDFINWAIT2, &tw->tw_last_oow_ack_time))
                return tw_done(tw);
            return TCP_TW_ACK_OOW;
        }
        if (th->flags & TCPHDR_RST) goto kill;
        if ((th->flags & TCPHDR_SYN) && !before(cb->seg_start, tw->tw_rcv_nxt)) goto kill_with_rst;
        if (!(th->flags & TCPHDR_ACK) || !after(cb->seg_end, tw->tw_rcv_nxt) || cb->seg_end == cb->seg_start) return tw_done(tw);
        if (!(th->flags & TCPHDR_FIN) || cb->seg_end != tw->tw_rcv_nxt + 1) return TCP_TW_RST;
        tw->tw_substate = TCP_TIME_WAIT;
        tw->tw_rcv_nxt = cb->seg_end;
        if (opt.ts_seen) {
            tw->tw_ts_recent_stamp = tcp_ts_recent_clock();
            tw->tw_ts_recent = opt.peer_tsval;
        }
        timewait_arm(tw, TCP_TIMEWAIT_LEN, true);
        return TCP_TW_ACK;
    }
    if (!paws_reject && (cb->seg_start == tw->tw_rcv_nxt && (cb->seg_start == cb->seg_end || (th->flags & TCPHDR_RST)))) {
        if (th->flags & TCPHDR_RST) {
            if (!net_tcp(tw->sk.sk_net)->tcp_rfc1337) goto kill;
        } else {
            timewait_arm(tw, TCP_TIMEWAIT_LEN, true);
        }
        if (opt.ts_seen) {
            tw->tw_ts_recent = opt.peer_tsval;
            tw->tw_ts_recent_stamp = tcp_ts_recent_clock();
        }
        return tw_done(tw);
    }
    // A new SYN after the old connection's sequence space may open a new one.
    if ((th->flags & TCPHDR_SYN) && !(th->flags & (TCPHDR_RST | TCPHDR_ACK)) && !paws_reject &&
        (after(cb->seg_start, tw->tw_rcv_nxt) || (opt.ts_seen && (s32)(tw->tw_ts_recent - opt.peer_tsval) < 0))) {
        u32 isn = tw->tw_snd_nxt + 65535 + 2;
        if (isn == 0) isn++;
        *tw_isn = isn;
        return TCP_TW_SYN;
    }
    if (paws_reject) NET_INC_STATS(tw->sk.sk_net, NET_MIB_PAWSTIMEWAIT);
    if (!(th->flags & TCPHDR_RST)) {
        if (paws_reject || (th->flags & TCPHDR_ACK)) timewait_arm(tw, TCP_TIMEWAIT_LEN, true);
        if (tcp_offwindow_ack_limited(tw->sk.sk_net, skb, NET_MIB_TCPACKSKIPPEDTIMEWAIT, &tw->tw_last_oow_ack_time))
            return tw_done(tw);
        return TCP_TW_ACK_OOW;
    }
    return tw_done(tw);
kill_with_rst:
    return TCP_TW_RST;
kill:
    timewait_deschedule_put(tw);
    return TCP_TW_SUCCESS;
}

namespace {

bool v6_loopback_or_mapped_127(const u8* a) {
    static const u8 loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return !memcmp(a, loopback6, 16) || (!memcmp(a, mapped, 12) && a[12] == 127);
}

// Loopback time-wait sockets only: bound to lo, or with an address of the
// loopback net at either end.
bool timewait_on_loopback(const struct sock* sktw) {
    if (sktw->sk_bound_dev_if == 1) return true;
    if (sktw->sk_family == AF_INET6)
        return v6_loopback_or_mapped_127(sktw->sk_v6_daddr) || v6_loopback_or_mapped_127(sktw->sk_v6_rcv_saddr);
    return (sktw->sk_daddr & 0xff000000u) == 0x7f000000u || (sktw->sk_rcv_saddr & 0xff000000u) == 0x7f000000u;
}

} // namespace

// Whether a connecting socket may take over the four-tuple of a time-wait
// socket.  A port search takes it only with reuse allowed and once the
// record is old enough for the old connection's segments to be gone; a
// socket whose port was fixed before needs just the timestamps.
extern "C" bool tcp_timewait_reusable(const struct sock* sktw, struct sock* sk, bool port_search) {
    const timewait_rec* tw = tw_rec(sktw);
    tcp_endpoint* tp = tcp_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    int reuse = tw->tw_substate == TCP_FIN_WAIT2 ? 0 : tn->tcp_tw_reuse;
    if (reuse == 2) reuse = timewait_on_loopback(sktw);
    if (!tw->tw_ts_recent_stamp) return false;
    if (port_search && (!reuse || (s32)(tcp_clock_ms() - tw->tw_entry_ms) < tn->tcp_tw_reuse_delay)) return false;
    // A repaired connection keeps the sequence it was restored with.
    if (!tp->repair) {
        tp->write_end_seq = tw->tw_snd_nxt + 65535 + 2;
        if (!tp->write_end_seq) tp->write_end_seq = 1;
        tp->rx_opt.peer_ts_recent = tw->tw_ts_recent;
        tp->rx_opt.peer_ts_recent_time = tw->tw_ts_recent_stamp;
    }
    sock_hold((struct sock*)sktw);
    return true;
}

extern "C" struct sock* tcp_child_from_request(const struct sock* sk, conn_request* req, skbuff* skb) {
    struct sock* newsk = conn_child_clone(sk, req, GFP_ATOMIC);
    if (!newsk) return nullptr;
    tcp_endpoint* newtp = tcp_sk(newsk);
    conn_sock* newicsk = conn_sk(newsk);
    const tcp_endpoint* oldtp = tcp_sk(sk);
    tcp_loss_state_init(newsk);
    newtp->recv_window_base = newtp->copied_to_user = newtp->recv_next = req->rcv_isn + 1;
    newtp->read_seq = newtp->recv_next;
    newtp->send_window_seq = req->rcv_isn;
    newtp->send_unacked = newtp->send_next = newtp->small_seg_seq = newtp->write_end_seq = req->snt_isn + 1;
    newtp->urgent_ptr_seq = req->snt_isn + 1;
    newsk->sk_txhash = req->sk.sk_txhash;
    newtp->push_mark_seq = newtp->write_end_seq;
    newtp->unacked_count = newtp->retrans_count = newtp->sacked_count = newtp->lost_count = 0;
    newtp->srtt_x8_us = 0;
    newtp->rtt_dev_us = 1000000;
    minmax_reset(&newtp->min_rtt_window, (u32)jiffies, ~0u);
    newtp->rtt_var_us = 0;
    newicsk->rto_cur = TCP_TIMEOUT_INIT;
    newtp->cong_window = TCP_INIT_CWND;
    newtp->cong_window_counter = 0;
    newtp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    newtp->prior_cwnd = 0;
    newtp->peak_outstanding = 0;
    newtp->in_segments = 1;  // the SYN
    newtp->out_segments = 0;
    newtp->sent_bytes = newtp->acked_bytes = newtp->received_bytes = 0;
    newtp->in_data_segments = newtp->out_data_segments = 0;
    newtp->retrans_total = req->num_retrans;  // the SYN-ACKs sent again count for the connection
    newtp->syn_copy = req->saved_syn;  // the child hands the listener's copy of its SYN out
    req->saved_syn = nullptr;
    newtp->nagle_mode = oldtp->nagle_mode & TCP_NAGLE_OFF;
    newicsk->deferred_flags = 0;
    INIT_LIST_HEAD(&newtp->tsq_link);
    tcp_timers_setup(newsk);
    newtp->recv_wnd = newtp->recv_wnd_limit = req->rsk_rcv_wnd;
    // The SYN-ACK offered that window: its edge is the largest yet.
    newtp->recv_window_max_edge = newtp->recv_window_base + newtp->recv_wnd;
    newtp->window_limit = req->window_clamp;
    newtp->rx_opt.wscale_enabled = req->wscale_enabled;
    if (req->wscale_enabled) {
        newtp->rx_opt.peer_wscale = req->peer_wscale;
        newtp->rx_opt.local_wscale = req->local_wscale;
    } else {
        newtp->rx_opt.peer_wscale = newtp->rx_opt.local_wscale = 0;
    }
    newtp->send_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.peer_wscale;
    newtp->max_window_seen = newtp->send_wnd;
    newtp->rx_opt.ts_enabled = req->tstamp_ok;
    newtp->header_len = (u16)(sizeof(tcphdr) + (req->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0));
    if (req->tstamp_ok) {
        newtp->rx_opt.peer_ts_recent = req->peer_ts_recent;
        newtp->rx_opt.peer_ts_recent_time = tcp_ts_recent_clock();
    } else {
        newtp->rx_opt.peer_ts_recent_time = 0;
    }
    newtp->tstamp_offset = req->ts_off;
    newtp->rx_opt.sack_mode = req->sack_ok;
    tcp_ecn_child_init(newsk, req);
    newtp->rx_opt.peer_mss_limit = req->peer_mss;
    newtp->rx_opt.user_mss_limit = oldtp->rx_opt.user_mss_limit;
    newicsk->ack_state = {};
    newicsk->ack_state.last_rcv_time = (u32)jiffies;
    newicsk->ack_state.recv_mss_estimate = TCP_MIN_MSS;
    newtp->last_ack_recv_stamp = (u32)jiffies;
    newtp->app_limited_mark = ~0u;
    newtp->sample_app_limited = 1;
    newicsk->ca_initialized = 0;
    // The listener's algorithm, held until the child's route decides.
    if (!try_module_get(newicsk->cong_ops->owner)) {
        newicsk->ca_setsockopt = 0;
        tcp_cc_assign_default(newsk);
    }
    TCP_INC_STATS(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    return newsk;
}

// The handshake's round trip, when its SYN-ACK went only once, is the
// child's first RTT sample.
extern "C" void tcp_synack_rtt_sample(struct sock* sk, const conn_request* req) {
    if (req->num_retrans || !req->snt_synack) return;
    u64 now = tcp_clock_us();
    long rtt_us = now > req->snt_synack ? (long)(now - req->snt_synack) : 0;
    tcp_rtt_sample(sk, ACKF_SYN_ACKED, rtt_us, -1, rtt_us, nullptr);
}

extern "C" void tcp_timewait_purge_nets(list_head* nets) {
    bool global_done = false;
    net* ns;
    list_for_each_entry(ns, nets, exit_link) {
        netns_tcp* tn = net_tcp(ns);
        conn_hash_tables* h = tn ? tn->hashinfo : &tcp_hashinfo;
        if (h == &tcp_hashinfo) {
            // The shared tables once for all the dying namespaces.
            if (global_done) continue;
            global_done = true;
        }
        timewait_purge(h);
    }
}

extern "C" void tcp_child_cc_init(struct sock* sk, dst_record* dst) {
    conn_sock* icsk = conn_sk(sk);
    u32 key = dst ? dst_metric_raw(dst, RTAX_CC_ALGO) : 0;
    const tcp_cc_ops* ca = key ? tcp_cc_lookup_key(key) : nullptr;
    if (ca && try_module_get(ca->owner)) {
        // The route names the algorithm, and may lock it.
        module_put(icsk->cong_ops->owner);
        icsk->cong_ops = ca;
        icsk->ca_dst_locked = (dst_metric_raw(dst, RTAX_LOCK) >> RTAX_CC_ALGO) & 1;
        memset(icsk->cong_private, 0, sizeof(icsk->cong_private));
    } else if (!icsk->ca_setsockopt) {
        // Only an algorithm the listener chose by option is inherited.
        module_put(icsk->cong_ops->owner);
        tcp_cc_assign_default(sk);
    }
    if (icsk->cong_ops->set_state) icsk->cong_ops->set_state(sk, TCP_CA_OPEN);
    icsk->ca_state = TCP_CA_OPEN;
}

extern "C" void tcp_request_init_window(conn_request* req, const struct sock* sk, dst_record* dst) {
    const tcp_endpoint* tp = tcp_sk(sk);
    int full = tcp_full_space(sk);
    u32 mss = dst_metric_raw(dst, 8);
    if (!mss && dst->ops->default_advmss) mss = dst->ops->default_advmss(dst);
    if (mss < TCP_MIN_MSS) mss = TCP_MIN_MSS;
    if (tp->rx_opt.user_mss_limit && tp->rx_opt.user_mss_limit < mss) mss = tp->rx_opt.user_mss_limit;
    u32 clamp = tp->window_limit ? tp->window_limit : dst_metric_raw(dst, 3);
    // A receive buffer the user set bounds the window.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (clamp == 0 || (u32)full < clamp)) clamp = (u32)full;
    u32 rcv_wnd;
    u8 wscale;
    tcp_initial_window(sk, full, mss - (req->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &rcv_wnd, &clamp,
                       req->wscale_enabled, &wscale, dst_metric_raw(dst, 14));
    req->rsk_rcv_wnd = rcv_wnd;
    req->window_clamp = clamp;
    req->local_wscale = wscale;
}

// Acceptable to a record in FIN-wait-2: at the next byte, reaching into the
// window (a closed one has nothing to reach into), or empty at its right
// edge. A copy of bytes already received that ends at the next byte is not:
// it is answered with an ACK, else a peer whose ACK was lost resends it
// until its retries run out, its FIN behind it.
extern "C" bool tcp_sequence_ok_tw(const timewait_rec* tw, u32 seq, u32 end_seq) {
    u32 nxt = tw->tw_rcv_nxt, right = nxt + tw->tw_rcv_wnd;
    if (seq == nxt) return true;
    if (tw->tw_rcv_wnd && after(end_seq, nxt) && before(seq, right)) return true;
    return seq == right && seq == end_seq;
}

namespace {
// PAWS on a request: its recent time stamp is the SYN's, taken about as
// long ago as the request has waited (its time-out, doubled per time-out,
// bounded by the listener's largest RTO).
bool req_paws_rejects(const struct sock* sk, const conn_request* req, tcp_rx_opts* opt, bool rst) {
    if (!opt->ts_seen) return false;
    if (opt->peer_tsecr) opt->peer_tsecr -= req->ts_off;
    opt->peer_ts_recent = req->peer_ts_recent;
    u32 waited = req->timeout << req->num_timeout;
    const u32 ceiling = conn_sk(sk)->rto_ceiling;
    if (waited > ceiling) waited = ceiling;
    opt->peer_ts_recent_time = tcp_ts_recent_clock() - waited / HZ;
    return tcp_paws_rejects(opt, rst);
}
} // namespace

extern "C" struct sock* tcp_request_segment(struct sock* sk, skbuff* skb, conn_request* req, bool* req_stolen,
                                            drop_reason* reason) {
    const tcphdr* th = tcp_hdr(skb);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    tcp_rx_opts opt = {};
    opt.ts_enabled = req->tstamp_ok;
    bool paws_reject = false;
    if (tcp_hdrlen_of(th) > sizeof(tcphdr)) {
        tcp_parse_options(sock_net(sk), skb, &opt, 0);
        paws_reject = req_paws_rejects(sk, req, &opt, th->flags & TCPHDR_RST);
    }
    *req_stolen = false;
    *reason = SKB_DROP_REASON_NOT_SPECIFIED;
    // A retransmitted SYN: answer with the SYN-ACK again.
    if (cb->seg_start == req->rcv_isn && (th->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST)) == TCPHDR_SYN &&
        !paws_reject) {
        if (tcp_offwindow_ack_limited(sock_net(sk), skb, NET_MIB_TCPACKSKIPPEDSYNRECV, &req->last_offwindow_ack))
            return nullptr;
        tcp_ecn_request_syn_again(req, skb);
        if (!tcp_synack_resend(sk, req)) {
            tcp_ecn_request_synack_resent(req);
            // The request's time-out counts from this answer.
            u32 tmo = req->timeout << req->num_timeout;
            const u32 ceiling = conn_sk(sk)->rto_ceiling;
            unsigned long expires = jiffies + (tmo < ceiling ? tmo : ceiling);
            if (req->tfo_listener) req->rsk_timer.expires = expires;
            else timer_modify_if_pending(&req->rsk_timer, expires);
        }
        return nullptr;
    }
    if ((th->flags & TCPHDR_ACK) && cb->ack_seq != req->snt_isn + 1) return sk;
    // The window is the one the SYN-ACK advertised (unscaled, so at most
    // 65535): a segment must start at the next sequence or overlap it;
    // only an empty one may sit at its right edge.
    const u32 wnd_end = req->rcv_nxt + (req->rsk_rcv_wnd < 65535 ? req->rsk_rcv_wnd : 65535);
    bool in_window = cb->seg_start == req->rcv_nxt ||
                     (after(cb->seg_end, req->rcv_nxt) && before(cb->seg_start, wnd_end)) ||
                     (cb->seg_start == wnd_end && cb->seg_end == wnd_end);
    if (paws_reject || !in_window) {
        if (!(th->flags & TCPHDR_RST) &&
            !tcp_offwindow_ack_limited(sock_net(sk), skb, NET_MIB_TCPACKSKIPPEDSYNRECV, &req->last_offwindow_ack))
            req->rsk_ops->send_ack(sk, skb, req);
        if (paws_reject) {
            NET_INC_STATS(sock_net(sk), NET_MIB_PAWSESTAB);
            *reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
        } else {
            *reason = SKB_DROP_REASON_TCP_OVERWINDOW;
        }
        return nullptr;
    }
    if (opt.ts_seen && !after(cb->seg_start, req->rcv_nxt)) req->peer_ts_recent = opt.peer_tsval;
    if (cb->seg_start == req->rcv_isn) {
        // Only the SYN itself may carry the initial sequence number.
        cb->seg_flags &= ~TCPHDR_SYN;
    }
    // A reset must hit the next sequence exactly; one elsewhere in the
    // window may be blind and only draws a challenge ACK.
    if ((th->flags & TCPHDR_RST) && cb->seg_start != req->rcv_nxt) {
        tcp_req_challenge_ack(sk, skb, req);
        return nullptr;
    }
    if (th->flags & (TCPHDR_RST | TCPHDR_SYN)) {
        TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
        if (th->flags & TCPHDR_RST) {
            conn_request_drop(sk, req);
            return nullptr;
        }
        NET_INC_STATS(sock_net(sk), NET_MIB_EMBRYONICRSTS);
        tcp_reply_reset_any(sk, skb, RST_NOT_SPECIFIED);
        conn_request_drop(sk, req);
        return nullptr;
    }
    if (!(th->flags & TCPHDR_ACK)) return nullptr;
    if (conn_sk(sk)->listen_q.defer_accept && req->num_timeout < conn_sk(sk)->listen_q.defer_accept &&
        cb->seg_end == req->rcv_isn + 1) {
        req->acked = 1;
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }
    bool own_req = false;
    struct sock* child = conn_sk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
    if (!child) {
        if (!net_tcp(sock_net(sk))->tcp_abort_on_overflow) {
            req->acked = 1;
            return nullptr;
        }
        if (!(th->flags & TCPHDR_RST)) tcp_reply_reset_any(sk, skb, RST_NOT_SPECIFIED);
        conn_request_drop(sk, req);
        NET_INC_STATS(sock_net(sk), NET_MIB_EMBRYONICRSTS);
        return nullptr;
    }
    if (own_req) {
        tcp_sk(child)->rx_opt.peer_ts_recent = req->peer_ts_recent;
    }
    tcp_synack_rtt_sample(child, req);
    *req_stolen = !own_req;
    return conn_handshake_complete(sk, child, req, own_req);
}

extern "C" int tcp_child_deliver(struct sock* parent, struct sock* child, skbuff* skb) {
    int ret = 0;
    int state = child->sk_state;
    sk_napi_id_record(child, skb);
    tcp_segs_in_count(child, skb);
    if (!sock_owned_by_user(child)) {
        ret = tcp_state_input(child, skb);
        if (state == TCP_SYN_RECV && child->sk_state != state) parent->sk_data_ready(parent);
    } else {
        // A refused segment is freed here: nothing else holds it.
        if (sk_backlog_add(child, skb, (unsigned)(child->sk_rcvbuf + child->sk_sndbuf)))
            kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_BACKLOG);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}
