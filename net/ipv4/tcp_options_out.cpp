// The options of outgoing segments: which ones a SYN, a SYN-ACK or an
// established segment carries, and the writer that lays them out in
// their fixed order, every one 32-bit aligned.
#include <orvex/dst.h>
#include <orvex/string.h>
#include <orvex/tcp_fastopen.h>

namespace {

void put32(u8*& p, u32 v) {
    v = ip4_hton(v);
    memcpy(p, &v, 4);
    p += 4;
}

void put_sack_block(u8*& p, const tcp_sack_block& b) {
    put32(p, b.start);
    put32(p, b.end);
}

} // namespace

extern "C" unsigned tcp_tx_opts_size(const tcp_tx_opts* o) {
    unsigned n = 0;
    if (o->mss) n += 4;
    if (o->options & TCP_TXOPT_TS) n += TCPOLEN_TSTAMP_ALIGNED;  // SACK-permitted rides in its lead
    else if (o->options & TCP_TXOPT_SACK_PERM) n += 4;
    if (o->options & TCP_TXOPT_ACCECN) n += (2 + 3 * o->num_accecn_fields + 3) & ~3u;
    if (o->options & TCP_TXOPT_WSCALE) n += 4;
    if (o->num_sack_blocks) n += 4 + 8 * o->num_sack_blocks;
    if ((o->options & TCP_TXOPT_FASTOPEN) && o->cookie) n += tcp_fastopen_option_size(o->cookie);
    return n;
}

extern "C" void tcp_options_emit(tcphdr* th, struct sock* sk, const tcp_tx_opts* o) {
    u8* p = (u8*)(th + 1);
    if (o->mss) put32(p, (TCPOPT_MSS << 24) | (4 << 16) | o->mss);
    if (o->options & TCP_TXOPT_TS) {
        if (o->options & TCP_TXOPT_SACK_PERM)
            put32(p, (TCPOPT_SACK_PERM << 24) | (2 << 16) | (TCPOPT_TIMESTAMP << 8) | 10);
        else
            put32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | 10);
        put32(p, o->tsval);
        put32(p, o->tsecr);
    }
    if (o->options & TCP_TXOPT_ACCECN) p = tcp_accecn_option_write(p, sk, o);
    if (!(o->options & TCP_TXOPT_TS) && (o->options & TCP_TXOPT_SACK_PERM))
        put32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | 2);
    if (o->options & TCP_TXOPT_WSCALE) put32(p, (TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (3 << 8) | o->ws);
    if (o->num_sack_blocks && sk) {
        tcp_endpoint* tp = tcp_sk(sk);
        put32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) | (2 + 8 * o->num_sack_blocks));
        unsigned left = o->num_sack_blocks;
        // The duplicate block goes first and is reported once.
        if (tp->rx_opt.dsack_pending) {
            put_sack_block(p, tp->dsack_block);
            tp->rx_opt.dsack_pending = 0;
            left--;
        }
        for (unsigned i = 0; i < left && i < tp->sack_block_count; ++i) put_sack_block(p, tp->sack_blocks[i]);
    }
    if ((o->options & TCP_TXOPT_FASTOPEN) && o->cookie) tcp_fastopen_option_write(p, o->cookie);
}

// The route's advertised MSS, or its type's default, never below 88.
extern "C" unsigned tcp_route_advmss(const dst_record* dst) {
    u32 v = dst_metric_raw(dst, 8);
    if (!v && dst->ops->default_advmss) v = dst->ops->default_advmss(dst);
    if (!v) v = TCP_MSS_DEFAULT;
    return v < TCP_MIN_MSS ? TCP_MIN_MSS : v;
}

extern "C" unsigned tcp_syn_option_size(struct sock* sk, tcp_tx_opts* o) {
    tcp_endpoint* tp = tcp_sk(sk);
    const netns_tcp* tn = net_tcp(sock_net(sk));
    unsigned mss = tp->advmss;
    if (sk->sk_dst_cache) {
        unsigned m = tcp_route_advmss(sk->sk_dst_cache);
        if (m < mss || !mss) mss = m;
        tp->advmss = (u16)mss;
    }
    o->mss = (u16)mss;
    if (tn->tcp_timestamps) {
        o->options |= TCP_TXOPT_TS;
        o->tsval = tcp_time_stamp_ms(tp);
        o->tsecr = tp->rx_opt.peer_ts_recent;
    }
    if (tn->tcp_window_scaling) {
        o->options |= TCP_TXOPT_WSCALE;
        o->ws = tp->rx_opt.local_wscale;
    }
    if (tn->tcp_sack) o->options |= TCP_TXOPT_SACK_PERM;
    if (tp->fastopen_request && tp->fastopen_request->cookie.len >= 0) {
        tcp_tx_opts with = *o;
        with.options |= TCP_TXOPT_FASTOPEN;
        with.cookie = &tp->fastopen_request->cookie;
        if (tcp_tx_opts_size(&with) <= TCP_MAX_OPTION_SPACE) {
            *o = with;
            tp->syn_had_fastopen = 1;
            tp->syn_fastopen_exp = o->cookie->exp ? 1 : 0;
        }
    }
    return tcp_tx_opts_size(o);
}

extern "C" unsigned tcp_synack_option_size(const struct sock* sk, const dst_record* dst, const conn_request* req,
                                           const tcp_fastopen_cookie* foc, tcp_tx_opts* o) {
    unsigned mss = tcp_route_advmss(dst);
    const tcp_endpoint* lp = tcp_sk(sk);
    if (lp->rx_opt.user_mss_limit && mss > lp->rx_opt.user_mss_limit) mss = lp->rx_opt.user_mss_limit;
    o->mss = (u16)mss;
    if (req->wscale_enabled) {
        o->options |= TCP_TXOPT_WSCALE;
        o->ws = req->local_wscale;
    }
    if (req->tstamp_ok) {
        o->options |= TCP_TXOPT_TS;
        o->tsval = tcp_clock_ms() + req->ts_off;
        o->tsecr = req->peer_ts_recent;
    }
    if (req->sack_ok) o->options |= TCP_TXOPT_SACK_PERM;
    if (foc && foc->len > 0) {
        o->options |= TCP_TXOPT_FASTOPEN;
        o->cookie = foc;
    }
    // An accurate-ECN request's first SYN-ACK shows the option (zero counters).
    if (req->accecn_ok && net_tcp(sock_net(sk))->tcp_ecn_option && !req->num_retrans) {
        unsigned used = tcp_tx_opts_size(o);
        if (used + 2 <= TCP_MAX_OPTION_SPACE && tcp_accecn_option_size(o, 0, TCP_MAX_OPTION_SPACE - used))
            o->use_synack_ecn_bytes = 1;
    }
    return tcp_tx_opts_size(o);
}

// The options of a segment after the handshake: time stamps when agreed,
// then as many SACK blocks as the option space leaves (three beside time
// stamps, four without), and never so many that a data segment would
// outgrow the path.
extern "C" unsigned tcp_established_option_size(struct sock* sk, const skbuff* skb, tcp_tx_opts* o) {
    tcp_endpoint* tp = tcp_sk(sk);
    unsigned size = 0;
    if (tp->rx_opt.ts_enabled) {
        o->options |= TCP_TXOPT_TS;
        o->tsval = tcp_time_stamp_ms(tp);
        o->tsecr = tp->rx_opt.peer_ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned eff = tp->rx_opt.sack_mode ? tp->sack_block_count + (tp->rx_opt.dsack_pending ? 1 : 0) : 0;
    if (eff) {
        unsigned room = (TCP_MAX_OPTION_SPACE - 4 - size) / 8;
        unsigned n = eff < room ? eff : room;
        if (skb && skb->len) {
            s32 left = (s32)tp->mss_cache - (s32)size - (s32)skb->len - 4;
            s32 fit = left < 8 ? 0 : left / 8;
            if ((s32)n > fit) n = (unsigned)fit;
        }
        o->num_sack_blocks = (u8)n;
        if (n) size += 4 + 8 * n;
    }
    // The AccECN option: every segment with "tcp_ecn_option" 2 and more,
    // else when the receiver's counts ask for it or its beacon is due.
    const netns_tcp* tn = net_tcp(sock_net(sk));
    if (tcp_accecn_mode(tp) && tn->tcp_ecn_option && tp->accecn_opt_state == TCP_ACCECN_OPT_SEEN &&
        !(tp->accecn_fail & TCP_ACCECN_OPT_FAIL_SEND)) {
        u64 since = tp->clock_us - tp->accecn_last_option_us;
        bool beacon = tn->tcp_ecn_option_beacon && (u64)tn->tcp_ecn_option_beacon * since >= (tp->srtt_x8_us >> 3);
        if (tn->tcp_ecn_option >= 2 || tp->accecn_option_demand || beacon)
            size += tcp_accecn_option_size(o, tp->accecn_min_fields, TCP_MAX_OPTION_SPACE - size);
    }
    return size;
}
