// ECN for TCP: the negotiation in the handshake (classic RFC 3168, or
// accurate ECN with the AE, CWR and ECE bits read as one three-bit ACE
// field), the marks of outgoing segments, what the receiver counts, the
// AccECN option and the sender's reading of the peer's feedback.
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

namespace {

u32 ace_of(u16 flags) {
    return ((flags & TCPHDR_AE) ? 4u : 0u) | ((flags & TCPHDR_CWR) ? 2u : 0u) | ((flags & TCPHDR_ECE) ? 1u : 0u);
}

u16 flags_of_ace(u32 ace) {
    return (u16)(((ace & 4) ? TCPHDR_AE : 0) | ((ace & 2) ? TCPHDR_CWR : 0) | ((ace & 1) ? TCPHDR_ECE : 0));
}

// The ACE value a SYN-ACK reflects for the codepoint its SYN arrived with.
u32 ace_reflecting(u8 ect) {
    static const u8 table[4] = {0x2, 0x3, 0x4, 0x6};  // not-ECT, ECT(1), ECT(0), CE
    return table[ect & 3];
}

// The byte counter of a codepoint: ECT(1), ECT(0), CE.
int counter_of(u8 ect) { return ect == INET_ECN_ECT_1 ? 0 : ect == INET_ECN_ECT_0 ? 1 : 2; }

u32 get24(const u8* p) { return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2]; }

void put24(u8* p, u32 v) {
    p[0] = (u8)(v >> 16);
    p[1] = (u8)(v >> 8);
    p[2] = (u8)v;
}

void set_ect(struct sock* sk, u8 ect) {
    if (sk->sk_family != AF_INET) return;  // IPv6 traffic classes are TCPv6's
    inet_sock* inet = inet_sk(sk);
    WRITE_ONCE(inet->tos, (u8)((inet->tos & ~3u) | ect));
}

} // namespace

// Active open: the SYN asks for accurate ECN with "tcp_ecn" 3, for
// classic ECN with 1 or 4.
extern "C" void tcp_ecn_syn_flags(struct sock* sk, tcp_skb_cb* cb) {
    tcp_endpoint* tp = tcp_sk(sk);
    int mode = net_tcp(sock_net(sk))->tcp_ecn;
    tp->ecn_state = 0;
    if (mode == 3) {
        cb->seg_flags |= TCPHDR_AE | TCPHDR_CWR | TCPHDR_ECE;
        tp->ecn_state = TCP_ECN_OK | TCP_ECN_MODE_ACCECN;  // pending
        tp->handshake_ect_sent = inet_sk(sk)->tos & 3;
    } else if (mode == 1 || mode == 4) {
        cb->seg_flags |= TCPHDR_CWR | TCPHDR_ECE;
        tp->ecn_state = TCP_ECN_OK;
    }
}

// The SYN-ACK's answer to what the SYN asked.
extern "C" void tcp_ecn_synack_received(struct sock* sk, const skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u32 ace = ace_of(cb->seg_flags);
    u8 ect = cb->ip_dsfield & 3;
    if ((tp->ecn_state & (TCP_ECN_OK | TCP_ECN_MODE_ACCECN)) == (TCP_ECN_OK | TCP_ECN_MODE_ACCECN)) {
        if (ace == 0 || ace == 7) {
            tp->ecn_state = 0;
        } else if (ace == 1) {
            tp->ecn_state = TCP_ECN_OK;
        } else {
            tp->ecn_state = TCP_ECN_MODE_ACCECN;
            tp->handshake_ect_received = ect;
            tp->last_ecn_codepoint = ect;
            if (ect == INET_ECN_CE) tp->ce_received = 1;
            if (tp->rx_opt.accecn_offset) tp->accecn_opt_state = TCP_ACCECN_OPT_SEEN;
        }
    } else if (tp->ecn_state & TCP_ECN_OK) {
        // Classic: ECE without CWR.
        if ((cb->seg_flags & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE) tp->ecn_state = 0;
    }
}

// A listener's reading of a SYN.
extern "C" void tcp_ecn_request_init(conn_request* req, const struct sock* sk, const skbuff* skb) {
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u32 ace = ace_of(cb->seg_flags);
    int mode = net_tcp(sock_net(sk))->tcp_ecn;
    req->ecn_ok = req->accecn_ok = 0;
    req->syn_ace_clear = 0;
    req->accecn_fail_mode = 0;
    if (ace != 0 && ace != 3 && mode >= 3) {
        req->accecn_ok = 1;
        req->syn_ect_rcv = cb->ip_dsfield & 3;
    } else if ((cb->seg_flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR) && mode) {
        req->ecn_ok = 1;
    }
}

// The peer's SYN again while its request is pending: under accurate ECN
// the codepoint it came with now stands, and a SYN that no longer sets
// AE, CWR or ECE is noted.
extern "C" void tcp_ecn_request_syn_again(conn_request* req, const skbuff* skb) {
    if (!req->accecn_ok) return;
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    req->syn_ect_rcv = cb->ip_dsfield & 3;
    if (!(cb->seg_flags & TCPHDR_ACE)) req->syn_ace_clear = 1;
}

// A SYN-ACK that left again: from the second retransmission on, the
// peer may be behind a path that drops accurate-ECN handshakes, so the
// connection will not send ACE feedback it cannot trust.
extern "C" void tcp_ecn_request_synack_resent(conn_request* req) {
    if (req->accecn_ok && req->num_retrans > 1) req->accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_SEND;
}

extern "C" u16 tcp_ecn_synack_flags(const conn_request* req) {
    if (req->accecn_ok) return flags_of_ace(ace_reflecting(req->syn_ect_rcv));
    return req->ecn_ok ? TCPHDR_ECE : 0;
}

extern "C" void tcp_ecn_child_init(struct sock* child, const conn_request* req) {
    tcp_endpoint* tp = tcp_sk(child);
    tp->ecn_state = req->accecn_ok ? TCP_ECN_MODE_ACCECN : req->ecn_ok ? TCP_ECN_OK : 0;
    tp->handshake_ect_received = req->syn_ect_rcv;
    tp->last_ecn_codepoint = req->syn_ect_rcv;
    tp->ce_received = req->accecn_ok && req->syn_ect_rcv == INET_ECN_CE ? 1 : 0;
    tp->accecn_fail = req->accecn_ok ? req->accecn_fail_mode : 0;
}

// The marks of one outgoing segment: its ECN codepoint (the IPv4 socket's
// TOS carries it) and the ACE or ECE and CWR bits of its header.
extern "C" u16 tcp_ecn_segment_flags(struct sock* sk, const skbuff* skb, u16 flags, bool new_data) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (flags & TCPHDR_SYN) return flags;
    if (tcp_accecn_mode(tp)) {
        bool failed = tp->accecn_fail & (TCP_ACCECN_ACE_FAIL_SEND | TCP_ACCECN_OPT_FAIL_SEND);
        set_ect(sk, failed ? INET_ECN_NOT_ECT : INET_ECN_ECT_0);
        if (!(flags & TCPHDR_ACE)) {
            flags |= flags_of_ace((tp->ce_received + 5) & 7);
            tp->ce_pending = 0;
        }
        return flags;
    }
    if (!tcp_classic_ecn(tp)) return flags;
    if (new_data) {
        set_ect(sk, INET_ECN_ECT_0);
        if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
            tp->ecn_state &= ~TCP_ECN_QUEUE_CWR;
            flags |= TCPHDR_CWR;
        }
    } else {
        set_ect(sk, INET_ECN_NOT_ECT);
    }
    if (tp->ecn_state & TCP_ECN_DEMAND_CWR) flags |= TCPHDR_ECE;
    (void)skb;
    return flags;
}

// The receiver's counts of one accepted segment.
extern "C" void tcp_accecn_rcv_count(struct sock* sk, const skbuff* skb, u32 payload) {
    tcp_endpoint* tp = tcp_sk(sk);
    u8 ect = TCP_SKB_CB(skb)->ip_dsfield & 3;
    if (tp->rx_opt.accecn_offset) tp->accecn_opt_state = TCP_ACCECN_OPT_SEEN;
    if (ect != INET_ECN_NOT_ECT) {
        if (!tcp_classic_ecn(tp)) tp->ecn_state |= TCP_ECN_SEEN;
        if (ect == INET_ECN_CE) {
            u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
            tp->ce_received += segs;
            tp->ce_pending = (u8)(tp->ce_pending + segs < 15 ? tp->ce_pending + segs : 15);
        }
        if (payload) {
            int k = counter_of(ect);
            u32 old = tp->ecn_bytes_received[k];
            tp->ecn_bytes_received[k] = old + payload;
            u8 need = k == 0 ? 1 : k == 2 ? 2 : 3;  // the option lists ECT(1), CE, ECT(0)
            if (tp->accecn_min_fields < need) tp->accecn_min_fields = need;
            if (((old + payload) ^ old) & ~0x3fffffu && !tp->accecn_option_demand) tp->accecn_option_demand = 1;
        }
    }
    if (ect != tp->last_ecn_codepoint || ect == INET_ECN_CE) {
        bool changed = ect != tp->last_ecn_codepoint;
        tp->last_ecn_codepoint = ect;
        if (changed && tcp_accecn_mode(tp)) {
            conn_sk(sk)->ack_state.ack_flags |= ICSK_ACK_NOW;
            tp->accecn_option_demand = 2;
        }
    }
}

// The classic receiver: a CE mark asks for ECE until the sender's CWR.
extern "C" void tcp_ecn_ce_check(struct sock* sk, const skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!(tp->ecn_state & (TCP_ECN_OK | TCP_ECN_MODE_ACCECN))) return;
    u8 ect = TCP_SKB_CB(skb)->ip_dsfield & 3;
    if (ect == INET_ECN_CE) {
        tcp_cc_event(sk, CA_EVENT_ECN_IS_CE);
        if (tcp_classic_ecn(tp) && !(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk, 2);
            tp->ecn_state |= TCP_ECN_DEMAND_CWR;
        }
        if (tcp_classic_ecn(tp)) tp->ecn_state |= TCP_ECN_SEEN;
    } else if (ect != INET_ECN_NOT_ECT) {
        tcp_cc_event(sk, CA_EVENT_ECN_NO_CE);
        if (tcp_classic_ecn(tp)) tp->ecn_state |= TCP_ECN_SEEN;
    } else if (tp->ecn_state & TCP_ECN_DEMAND_CWR) {
        tcp_enter_quickack_mode(sk, 2);
    }
}

// The sender: CWR ends the receiver's ECE; in AccECN mode the ACE field
// and the option's counters give the CE-marked segments delivered.
extern "C" int tcp_accecn_feedback(struct sock* sk, const skbuff* skb, u32 delivered, u32 delivered_bytes,
                                   int flag) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tcp_accecn_mode(tp)) return 0;
    if (!(flag & (ACKF_PROGRESS | ACKF_TS_PROGRESS))) return 0;
    const tcp_skb_cb* cb = TCP_SKB_CB(skb);
    bool ce_bytes_grew = false;
    u32 ce_bytes = 0;
    u8 off = tp->rx_opt.accecn_offset;
    if ((flag & ACKF_SLOW) && off) {
        const u8* opt = (const u8*)tcp_hdr(skb) + off;
        unsigned fields = opt[1] >= 2 ? (opt[1] - 2) / 3 : 0;
        // Kind 174 lists ECT(1), CE, ECT(0); kind 172 the other way round.
        static const int order174[3] = {0, 2, 1}, order172[3] = {1, 2, 0};
        const int* order = opt[0] == 174 ? order174 : order172;
        for (unsigned i = 0; i < fields && i < 3; i++) {
            int k = order[i];
            u32 v = get24(opt + 2 + 3 * i);
            u32 d = (v - tp->ecn_bytes_delivered[k]) & 0xffffff;
            if (k == 2 && d) {
                ce_bytes_grew = true;
                ce_bytes = d;
            }
            tp->ecn_bytes_delivered[k] += d;
        }
        tp->accecn_opt_state = TCP_ACCECN_OPT_SEEN;
    }
    if (delivered) {
        u32 avg = tp->accecn_ace_avg ? (delivered * 64 + tp->accecn_ace_avg * 63) / 64 : delivered * 64;
        tp->accecn_ace_avg = avg < 65535 ? avg : 65535;
    }
    if (!(flag & ACKF_SLOW) && delivered <= 7) return 0;
    if (flag & ACKF_SYN_ACKED) return 0;
    if (tp->ce_pending >= 6) conn_sk(sk)->ack_state.ack_flags |= ICSK_ACK_NOW;
    u32 delta = (ace_of(cb->seg_flags) - 5 - tp->delivered_ce_count) & 7;
    if (delivered <= 7) return (int)delta;
    u32 safe = delivered - ((delivered - delta) & 7);
    if (tp->accecn_opt_state == TCP_ACCECN_OPT_SEEN && !(tp->accecn_fail & TCP_ACCECN_OPT_FAIL_RECV)) {
        if (!ce_bytes_grew) return (int)delta;
        if (delivered_bytes <= ce_bytes) return (int)safe;
        u32 est = (u32)(((u64)ce_bytes * delivered + delivered_bytes - 1) / delivered_bytes) & ~7u;
        return (int)(safe < delta + est ? safe : delta + est);
    }
    return (int)(tp->accecn_ace_avg > 256 ? delta : safe);
}

// The AccECN option that fits the space left: three counters, or fewer
// down to the number the receiver needs; aligned to 32 bits.
extern "C" unsigned tcp_accecn_option_size(tcp_tx_opts* o, unsigned min_fields, unsigned space) {
    for (int fields = 3; fields >= (int)min_fields && fields > 0; fields--) {
        unsigned size = (2 + 3 * (unsigned)fields + 3) & ~3u;
        if (size <= space) {
            o->options |= TCP_TXOPT_ACCECN;
            o->num_accecn_fields = (u8)fields;
            return size;
        }
    }
    return 0;
}

// Writes it (NOP-padded in front); handshake counters are zero.
extern "C" u8* tcp_accecn_option_write(u8* p, struct sock* sk, const tcp_tx_opts* o) {
    unsigned fields = o->num_accecn_fields;
    unsigned len = 2 + 3 * fields, size = (len + 3) & ~3u;
    for (unsigned i = len; i < size; i++) *p++ = TCPOPT_NOP;
    *p++ = 174;
    *p++ = (u8)len;
    tcp_endpoint* tp = sk ? tcp_sk(sk) : nullptr;
    static const int order[3] = {0, 2, 1};  // ECT(1), CE, ECT(0)
    for (unsigned i = 0; i < fields; i++) {
        put24(p, tp && !o->use_synack_ecn_bytes ? tp->ecn_bytes_received[order[i]] : 0);
        p += 3;
    }
    if (tp) {
        tp->accecn_last_option_us = tp->clock_us;
        tp->accecn_min_fields = 0;
        if (tp->accecn_option_demand) tp->accecn_option_demand--;
    }
    return p;
}
