// ICMP errors about segments TCP sent over IPv4: the socket the quoted
// segment belongs to learns of unreachable peers, expired hops, bad
// parameters and smaller path MTUs, inside its send window only.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/icmp.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/snmp.h>
#include <orvex/tcp_loss.h>

extern "C" void ip_icmp_error_queue(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);

namespace {

// TcpExt positions of the ICMP counters.
constexpr int EXT_OUTOFWINDOWICMPS = 8;
constexpr int EXT_LOCKDROPPEDICMPS = 9;

constexpr u32 DEFER_MTU_REDUCED = 0x20;

u32 route_mtu_of(dst_record* dst) { return dst->ops && dst->ops->mtu ? dst->ops->mtu(dst) : 0; }

bool route_mtu_locked(dst_record* dst) {
    return ((rtable*)dst)->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// The socket's route with a reference, routed again (and adopted) when the
// cached one went stale.
dst_record* conn_route_refresh(struct sock* sk) {
    dst_record* dst = sk_dst_get_checked(sk, 0);
    if (dst) return dst;
    ip_flow_key fl;
    ip_conn_flow_fill(sk, &fl, READ_ONCE(inet_sk(sk)->tos));
    rtable* rt = ip_route_output_flow(sock_net(sk), &fl, sk);
    if (IS_ERR(rt)) return nullptr;
    dst_hold_ref(&rt->dst);
    sk_adopt_route_caps(sk, &rt->dst);
    return &rt->dst;
}

}  // namespace

// A connection's route learns a new path MTU: the socket's valid cached
// route (or one built from its flow) is told, and the route the socket
// then holds is returned with a reference (none when it cannot be had).
extern "C" dst_record* conn_update_pmtu(struct sock* sk, u32 mtu) {
    dst_record* dst = conn_route_refresh(sk);
    if (!dst) return nullptr;
    if (dst->ops && dst->ops->update_pmtu) dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
    dst_release(dst);
    return conn_route_refresh(sk);
}

// A request's SYN-ACK drew an error: with the request's own sequence and a
// fatal kind the request leaves its listener.
extern "C" void tcp_request_icmp_error(conn_request* req, u32 seq, bool abort) {
    struct sock* lsk = req->rsk_listener;
    net* ns = sock_net(&req->sk);
    if (seq != req->snt_isn) {
        NET_INC_STATS(ns, EXT_OUTOFWINDOWICMPS);
    } else if (abort) {
        conn_request_drop(lsk, req);
        atomic_inc(&lsk->sk_drops);
        NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
    }
    conn_request_put(req);
}

// A host or network unreachable for the first unacknowledged segment takes
// one back-off step back: the peer is not slow, the path is broken.
extern "C" void tcp_rto_revert_on_unreach(struct sock* sk, u32 seq) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    if (sock_owned_by_user(sk) || seq != tp->send_unacked || !icsk->retransmit_count || !icsk->backoff_exp) return;
    skbuff* head = tcp_rtx_head(tp);
    if (WARN_ON_ONCE(!head)) return;
    icsk->backoff_exp--;
    u64 rto = tp->srtt_x8_us ? ((tp->srtt_x8_us >> 3) + tp->rtt_var_us + 999) / 1000 : 1000;
    rto <<= icsk->backoff_exp;
    if (rto > icsk->rto_ceiling) rto = icsk->rto_ceiling;
    icsk->rto_cur = (u32)rto;
    s32 remaining = (s32)rto - (s32)((u32)jiffies - TCP_SKB_CB(head)->when);
    if (remaining > 0) {
        conn_reset_timer(sk, ICSK_TIME_RETRANS, (unsigned long)remaining, icsk->rto_ceiling);
    } else {
        icsk->timer_event = ICSK_TIME_RETRANS;
        icsk->timeout = (u32)jiffies;
        tcp_xmit_timer_dispatch(sk);
    }
}


// The stored ICMP MTU reaches the socket's route, and the segment size
// follows a route MTU that went down.
extern "C" void tcp_ipv4_path_mtu_lowered(struct sock* sk) {
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) return;
    tcp_endpoint* tp = tcp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 mtu = READ_ONCE(tp->icmp_mtu);
    dst_record* dst = conn_update_pmtu(sk, mtu);
    if (!dst) return;
    u32 route_mtu = route_mtu_of(dst);
    bool df = inet->pmtudisc == IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !route_mtu_locked(dst));
    if (mtu < route_mtu && df) WRITE_ONCE(sk->sk_err_soft, EMSGSIZE);
    // A segment of ours refused at the very MTU its size was worked out
    // for: the room left for IP options is not what the options take. The
    // size follows what the segments carry, and the data that could not
    // leave goes at once rather than at the next probe.
    const ip_opts* opt = __atomic_load_n(&inet->inet_opt, __ATOMIC_ACQUIRE);
    const u16 opt_len = opt ? (u16)opt->optlen : 0;
    const bool options_room_stale = icsk->ext_header_len != opt_len;
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
        inet->pmtudisc != IP_PMTUDISC_OMIT && route_mtu && (icsk->path_mtu_cookie > route_mtu || options_room_stale)) {
        icsk->ext_header_len = opt_len;
        tcp_sync_mss(sk, route_mtu);
        tcp_mtu_shrink_retransmit(sk);
        if (options_room_stale) tcp_push_pending(sk);
    }
    dst_release(dst);
}

extern "C" int tcp_ipv4_icmp_error(skbuff* skb, u32 info) {
    net* ns = dev_net(skb->dev);
    const iphdr* qiph = (const iphdr*)skb->data;
    const tcphdr* qth = (const tcphdr*)(skb->data + iph_ihl(qiph) * 4);
    const u8* icmp = skb_transport_header(skb);
    int type = icmp[0], code = icmp[1];
    u32 seq = ip4_ntoh(qth->seq);
    int dif = skb->dev->ifindex;
    struct sock* sk = ehash_lookup_connected(ns, qiph->daddr, qth->dest, qiph->saddr, ntohs(qth->source), dif, 0);
    bool refcounted = true;
    if (!sk) {
        sk = lhash_lookup_listener(ns, skb, 0, qiph->daddr, qth->dest, qiph->saddr, ntohs(qth->source), dif, 0);
        refcounted = false;
    }
    if (!sk) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return -ENOENT;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        timewait_put(tw_rec(sk));
        return 0;
    }
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        bool fatal = type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB ||
                     (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
        tcp_request_icmp_error(conn_req(sk), seq, fatal);
        return 0;
    }
    tcp_endpoint* tp = tcp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    bh_lock_sock(sk);
    bool owned = sock_owned_by_user(sk);
    if (owned && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)) NET_INC_STATS(ns, EXT_LOCKDROPPEDICMPS);
    int err = 0;
    if (sk->sk_state == TCP_CLOSE) goto out;
    if (inet->min_ttl && qiph->ttl < inet->min_ttl) {
        NET_INC_STATS(ns, NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    if (sk->sk_state != TCP_LISTEN && !between(seq, tp->send_unacked, tp->send_next)) {
        NET_INC_STATS(ns, EXT_OUTOFWINDOWICMPS);
        goto out;
    }
    switch (type) {
    case ICMP_REDIRECT:
        if (!owned) {
            dst_record* dst = sk_dst_get_checked(sk, 0);
            if (dst) {
                if (dst->ops->redirect) dst->ops->redirect(dst, sk, skb);
                dst_release(dst);
            }
        }
        goto out;
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH) goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->sk_state == TCP_LISTEN) goto out;
            WRITE_ONCE(tp->icmp_mtu, info);
            if (!owned) {
                tcp_ipv4_path_mtu_lowered(sk);
            } else if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, DEFER_MTU_REDUCED, __ATOMIC_ACQ_REL) &
                         DEFER_MTU_REDUCED)) {
                sock_hold(sk);
            }
            goto out;
        }
        err = icmp_unreach_table[code].err;
        if (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) tcp_rto_revert_on_unreach(sk, seq);
        break;
    case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
    case ICMP_PARAMETERPROB: err = EPROTO; break;
    default: goto out;
    }
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        if (inet_test_bit(INET_FLAGS_RECVERR, sk)) ip_icmp_error_queue(sk, skb, err, qth->dest, info, (u8*)qth);
        if (!owned) {
            tcp_close_with_error(sk, err);
        } else {
            WRITE_ONCE(sk->sk_err_soft, err);
        }
    } else if (!owned && inet_test_bit(INET_FLAGS_RECVERR, sk)) {
        WRITE_ONCE(sk->sk_err, err);
        sk->sk_error_report(sk);
    } else {
        WRITE_ONCE(sk->sk_err_soft, err);
    }
out:
    bh_unlock_sock(sk);
    if (refcounted) sock_put(sk);
    return 0;
}
