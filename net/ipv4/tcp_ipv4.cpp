// TCP over IPv4: the receive entry, connect, incoming SYNs and child
// sockets, replies sent without a socket, the "TCP" protocol record, the
// per-namespace settings, /proc/net/tcp and TCP's start-up.
#include <orvex/bug.h>
#include <orvex/busy_poll.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/filter.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/module.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/if_packet.h>
#include <orvex/cred.h>
#include <orvex/fs.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/route.h>
#include <orvex/secure_seq.h>
#include <orvex/timekeeping.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sprintf.h>
#include <orvex/sock_reuseport.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_loss.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_ulp.h>
#include <orvex/uidgid.h>
#include <orvex/user_namespace.h>

extern "C" {
int ip_conn_transmit(struct sock* sk, skbuff* skb, ip_flow_key* fl);
int ip_build_send_header(skbuff* skb, const struct sock* sk, u32 saddr, u32 daddr, const ip_opts* opt, u8 tos);
int sock_create_kern(net* ns, int family, int type, int protocol, socket** res);
}

netns_tcp* net_tcp(const net* ns) { return ns ? ns->tcp : nullptr; }
extern "C" int tcp_sysctl_net_add(net* ns);
extern "C" void tcp_sysctl_net_remove(net* ns);

extern "C" void tcp_stats_add(net* ns, int field, s32 n) {
    if (!ns->inet.mib || !ns->inet.mib->tcp) return;
    __atomic_add_fetch(&ns->inet.mib->tcp[field], (u32)n, __ATOMIC_RELAXED);
}
extern "C" void tcp_ext_stats_add(net* ns, int field, u32 n) {
    if (!ns->inet.mib || !ns->inet.mib->ext) return;
    __atomic_add_fetch(&ns->inet.mib->ext[field], n, __ATOMIC_RELAXED);
}

namespace {

const conn_af_ops tcp_ipv4_conn_ops = {
    .queue_xmit = ip_conn_transmit,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .rebuild_header = inet_sk_reroute,
    .sk_rx_dst_set = tcp_ipv4_remember_input_route,
    .handle_syn = tcp_ipv4_listen_syn,
    .syn_recv_sock = tcp_ipv4_make_child,
    .setsockopt = ip_sockopt_set,
    .getsockopt = ip_sockopt_get,
    .mtu_reduced = tcp_ipv4_path_mtu_lowered,
};

// Sends a segment built here (a reply with no socket of its own) from the
// namespace's control socket back to the packet's source, echoing the
// packet's IP options.
void send_reply(net* ns, skbuff* in, skbuff* skb, u32 saddr, u32 daddr, int oif, u8 tos, u32 mark, u64 tx_time) {
    netns_tcp* tn = net_tcp(ns);
    if (tn && tn->ctl_sk) {
        ip_reply_arg arg{};
        arg.iov = {tcp_hdr(skb), skb->len};
        arg.csumoffset = -1;  // the segment carries its checksum
        arg.bound_dev_if = oif;
        arg.flags = 0x01;  // any source
        arg.tos = tos;
        tn->ctl_sk->sk_mark = mark;
        TCP_INC_STATS(ns, TCP_MIB_OUTSEGS);
        ip_reply_unicast(tn->ctl_sk, nullptr, in, &TCP_SKB_CB(in)->rx_ip_opt, daddr, saddr, &arg, skb->len, tx_time,
                         0);
    }
    kfree_skb(skb);
}

} // namespace

extern "C" skbuff* tcp_reply_skb_build(const tcphdr* oth, u32 seq, u32 ack, u8 flags, u16 window, const u32* ts,
                                       unsigned* hlen) {
    skbuff* skb = skb_alloc(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, MAX_TCP_HEADER);
    *hlen = sizeof(tcphdr) + (ts ? 12 : 0);
    tcphdr* th = (tcphdr*)skb_push(skb, *hlen);
    skb_reset_transport_header(skb);
    memset(th, 0, *hlen);
    th->source = oth->dest;
    th->dest = oth->source;
    th->seq = ip4_hton(seq);
    th->ack_seq = ip4_hton(ack);
    th->doff_res = (u8)((*hlen / 4) << 4);
    th->flags = flags;
    th->window = htons(window);
    if (ts) {
        u32 w[3] = {ip4_hton((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | 10), ip4_hton(ts[0]),
                    ip4_hton(ts[1])};
        memcpy(th + 1, w, 12);
    }
    return skb;
}

extern "C" const conn_af_ops* tcp_prot_ipv4_ops() { return &tcp_ipv4_conn_ops; }

// The keyed initial sequence and time-stamp offset of an IPv4 four-tuple.
extern "C" tcp_seq_and_ts_off tcp_keyed_isn(const net* ns, u32 saddr, u32 daddr, u16 sport, u16 dport) {
    return secure_tcp_seq_and_ts_off_v4(ns, saddr, daddr, sport, dport);
}

namespace {

void reply_checksum(skbuff* skb, u32 saddr, u32 daddr, unsigned len) {
    tcphdr* th = tcp_hdr(skb);
    th->check = 0;
    th->check = csum_tcpudp_magic(saddr, daddr, len, IPPROTO_TCP, csum_partial(th, (int)len, 0));
}

net* skb_net(const skbuff* skb) { return dev_net(skb->dev); }

} // namespace

// The earliest departure of a reply: now plus the socket's transmit
// delay, once any socket asked for one.
extern "C" u64 tcp_reply_tx_time(const struct sock* sk) {
    if (!sk || !__atomic_load_n(&tcp_tx_delay_enabled, __ATOMIC_RELAXED)) return 0;
    u32 delay = 0;
    if (sk->sk_state == TCP_TIME_WAIT)
        delay = ((const timewait_rec*)sk)->tw_tx_delay;
    else if (sk->sk_state != TCP_NEW_SYN_RECV)
        delay = tcp_sk(sk)->tx_delay_us;
    return (u64)ktime_get() + (u64)delay * 1000;
}

// The input route and interface of a connection's segments, kept for
// early demultiplexing.
extern "C" void tcp_ipv4_remember_input_route(struct sock* sk, const skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    if (dst && !dst_hold_safe(dst)) return;
    dst_record* old = __atomic_exchange_n(&inet_sk(sk)->rx_dst, dst, __ATOMIC_ACQ_REL);
    if (old) dst_release(old);
    inet_sk(sk)->rx_dst_ifindex = skb->iif;
}

extern "C" void tcp_ipv4_reply_reset(const struct sock* sk, skbuff* skb, int) {
    const tcphdr* th = tcp_hdr(skb);
    if (th->flags & TCPHDR_RST) return;
    const iphdr* iph = ip_hdr(skb);
    net* ns = sk ? sock_net(sk) : skb_net(skb);
    u32 seq = 0, ack = 0;
    u8 flags = TCPHDR_RST;
    if (th->flags & TCPHDR_ACK) {
        seq = ip4_ntoh(th->ack_seq);
    } else {
        flags |= TCPHDR_ACK;
        ack = ip4_ntoh(th->seq) + (th->flags & TCPHDR_SYN ? 1 : 0) + (th->flags & TCPHDR_FIN ? 1 : 0) + skb->len -
              tcp_hdrlen_of(th);
    }
    unsigned hlen;
    skbuff* r = tcp_reply_skb_build(th, seq, ack, flags, 0, nullptr, &hlen);
    if (!r) return;
    reply_checksum(r, iph->daddr, iph->saddr, hlen);
    TCP_INC_STATS(ns, TCP_MIB_OUTRSTS);
    send_reply(ns, skb, r, iph->daddr, iph->saddr, sk ? sk->sk_bound_dev_if : 0, sk ? inet_sk(sk)->tos : iph->tos,
               sk ? sk->sk_mark : 0, tcp_reply_tx_time(sk));
}

extern "C" void tcp_ipv4_reply_ack(const struct sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval,
                                      u32 tsecr, int oif, u8 tos) {
    const tcphdr* th = tcp_hdr(skb);
    const iphdr* iph = ip_hdr(skb);
    net* ns = sk ? sock_net(sk) : skb_net(skb);
    u32 ts[2] = {tsval, tsecr};
    unsigned hlen;
    skbuff* r =
        tcp_reply_skb_build(th, seq, ack, TCPHDR_ACK, (u16)(win < 65535 ? win : 65535), tsecr ? ts : nullptr, &hlen);
    if (!r) return;
    reply_checksum(r, iph->daddr, iph->saddr, hlen);
    send_reply(ns, skb, r, iph->daddr, iph->saddr, oif, tos, 0, tcp_reply_tx_time(sk));
}

extern "C" bool tcp_skb_is_ipv6(const skbuff* skb) { return (*(const u8*)skb_network_header(skb) >> 4) == 6; }

extern "C" void tcp_reply_reset_any(const struct sock* sk, skbuff* skb, int reason) {
    if (tcp_skb_is_ipv6(skb))
        tcp6_send_reset(sk, skb, reason);
    else
        tcp_ipv4_reply_reset(sk, skb, reason);
}

// The ACK a request answers an out-of-window segment with: from the
// listener the SYN-ACK's sequence, from a fast-open child its own.
extern "C" void tcp_request_reply_ack(const struct sock* sk, skbuff* skb, conn_request* req) {
    if (tcp_skb_is_ipv6(skb)) {
        tcp6_request_send_ack(sk, skb, req);
        return;
    }
    u32 seq = sk->sk_state == TCP_LISTEN ? req->snt_isn + 1 : tcp_sk(sk)->send_next;
    u32 win = req->rsk_rcv_wnd < 65535 ? req->rsk_rcv_wnd : 65535;
    tcp_ipv4_reply_ack(sk, skb, seq, req->rcv_nxt, win >> req->local_wscale, tcp_clock_ms() + req->ts_off,
                       req->peer_ts_recent, req->sk.sk_bound_dev_if, 0);
}

extern "C" int tcp_synack_xmit_any(const struct sock* sk, conn_request* req) {
    if (req->sk.sk_family == AF_INET6) return tcp6_send_synack(sk, nullptr, req);
    return tcp_ipv4_synack_xmit(sk, req);
}

namespace {

// The answer of a time-wait record; an answer to a segment outside its
// window claims no ECN capability.
void timewait_ack(timewait_rec* tw, skbuff* skb, bool out_of_window) {
    tcp_ipv4_reply_ack(&tw->sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                          tcp_clock_ms() + tw->tw_ts_offset, tw->tw_tstamp_ok ? tw->tw_ts_recent : 0,
                          tw->sk.sk_bound_dev_if, out_of_window ? (u8)(tw->tw_tos & ~3) : tw->tw_tos);
}

} // namespace

extern "C" int tcp_ipv4_synack_xmit(const struct sock* sk, conn_request* req) {
    ip_flow_key fl;
    rtable* rt = conn_request_route(sk, &fl, req);
    if (!rt) return -EHOSTUNREACH;
    skbuff* skb = tcp_synack_build(sk, &rt->dst, req);
    if (!skb) {
        dst_release(&rt->dst);
        return -ENOMEM;
    }
    skb_dst_set(skb, &rt->dst);
    req->snt_synack = tcp_clock_us();
    // With tcp_reflect_tos the answer carries the SYN's TOS (with the
    // listener's own ECN bits).
    u8 tos = inet_sk(sk)->tos;
    if (net_tcp(sock_net(sk))->tcp_reflect_tos) tos = (u8)((req->syn_tos & ~3) | (tos & 3));
    int err = ip_build_send_header(skb, sk, req->sk.sk_rcv_saddr, req->sk.sk_daddr, req->ip_opt, tos);
    return err > 0 ? 0 : err;
}

// The SYN-ACK of a request again: only one that left counts as a
// retransmission (and, for a fast-open child still in SYN-RECEIVED, in
// the child's own total).
extern "C" int tcp_synack_resend(const struct sock* listener, conn_request* req) {
    // A new path for the retransmission when the listener asks for one.
    if (READ_ONCE(listener->sk_txrehash) == 1) {
        u32 h = get_random_u32();
        req->sk.sk_txhash = h ? h : 1;
    }
    int err = tcp_synack_xmit_any(req->rsk_listener, req);
    if (err) return err;
    net* ns = sock_net(listener);
    TCP_INC_STATS(ns, TCP_MIB_RETRANSSEGS);
    NET_INC_STATS(ns, NET_MIB_TCPSYNRETRANS);
    if (listener->sk_state == TCP_SYN_RECV && tcp_sk(listener)->fastopen_child_req)
        tcp_sk((struct sock*)listener)->retrans_total++;
    req->num_retrans++;
    return 0;
}

// A copy of a SYN's network and TCP headers (and its link header in
// mode 2) for the child socket to hand out.
extern "C" void* tcp_syn_save(const skbuff* skb, int mode) {
    const u8* net_hdr = skb_network_header(skb);
    const u8* tcp = skb_transport_header(skb);
    unsigned mac = mode == 2 && skb->mac_offset < skb->net_offset ? skb->net_offset - skb->mac_offset : 0;
    unsigned nlen = (unsigned)(tcp - net_hdr), tlen = tcp_hdrlen_of((const tcphdr*)tcp);
    auto* saved = (tcp_saved_syn*)kmalloc(sizeof(tcp_saved_syn) + mac + nlen + tlen, GFP_ATOMIC);
    if (!saved) return nullptr;
    saved->mac_len = (u16)mac;
    saved->network_len = (u16)nlen;
    saved->tcp_len = (u16)tlen;
    memcpy(saved->data, skb_mac_header(skb), mac);
    memcpy(saved->data + mac, net_hdr, nlen + tlen);
    return saved;
}

extern "C" int tcp_syn_flood_warn(const struct sock* sk, const char* proto) {
    net* ns = sock_net(sk);
    NET_INC_STATS(ns, NET_MIB_TCPREQQFULLDROP);
    listen_queue* q = &conn_sk(sk)->listen_q;
    if (net_tcp(ns)->tcp_syncookies != 2 && !q->syn_flood_warned) {
        q->syn_flood_warned = 1;
        u16 port = sk->sk_num;
        if (sk->sk_family == AF_INET6)
            pr_info_ratelimited("TCP: %s: Possible SYN flooding on port [%pI6c]:%u. %s.\n", proto, sk->sk_v6_rcv_saddr,
                                port, "Dropping request");
        else
            pr_info_ratelimited("TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n", proto, &sk->sk_rcv_saddr,
                                port, "Dropping request");
    }
    return 0;
}

extern "C" int tcp_listener_syn(const reqsk_ops* ops, const tcp_request_family* fam, struct sock* sk, skbuff* skb) {
    net* ns = sock_net(sk);
    netns_tcp* tn = net_tcp(ns);
    const tcphdr* th = tcp_hdr(skb);
    // A SYN that takes over a time-wait connection is not held back.
    if (!TCP_SKB_CB(skb)->when &&
        (tn->tcp_syncookies == 2 || (u32)atomic_read(&conn_sk(sk)->listen_q.qlen) > sk->sk_max_ack_backlog)) {
        tcp_syn_flood_warn(sk, ops->slab_name);
        goto drop;
    }
    if (conn_accept_queue_full(sk)) {
        NET_INC_STATS(ns, NET_MIB_LISTENOVERFLOWS);
        goto drop;
    }
    {
        conn_request* req = conn_request_alloc(ops, sk, true);
        if (!req) goto drop;
        req->saved_syn = nullptr;
        if (tcp_sk(sk)->syn_save_mode) req->saved_syn = tcp_syn_save(skb, tcp_sk(sk)->syn_save_mode);
        tcp_rx_opts opt = {};
        opt.user_mss_limit = tcp_sk(sk)->rx_opt.user_mss_limit;
        tcp_parse_options(ns, skb, &opt, 0);
        req->sk.sk_dport = th->source;
        req->sk.sk_num = ntohs(th->dest);
        req->sk.sk_bound_dev_if = skb->iif;
        // The listener's mark, else (when asked) the mark the SYN came with.
        req->mark = sk->sk_mark ? sk->sk_mark : (tn->tcp_fwmark_accept ? skb->mark : 0);
        {
            u32 h = get_random_u32();
            req->sk.sk_txhash = h ? h : 1;
        }
        req->syn_tos = skb->proto == htons(ETH_P_IP) ? ip_hdr(skb)->tos : 0;
        req->rcv_isn = TCP_SKB_CB(skb)->seg_start;
        req->rcv_nxt = req->rcv_isn + 1;
        req->tstamp_ok = opt.ts_seen;
        req->peer_ts_recent = opt.ts_seen ? opt.peer_tsval : 0;
        req->sack_ok = opt.sack_mode ? 1 : 0;
        req->wscale_enabled = opt.wscale_enabled;
        req->peer_wscale = opt.peer_wscale;
        req->peer_mss = opt.peer_mss_limit ? opt.peer_mss_limit : TCP_MSS_DEFAULT;
        tcp_ecn_request_init(req, sk, skb);
        // A time-wait connection taken over hands its next sequence on.
        u32 tw_isn = TCP_SKB_CB(skb)->when;
        dst_record* dst = fam->route_req(sk, skb, req, tw_isn);
        // Until it is hashed the request holds no counted reference: a
        // refused one is freed whole (with its hold on the listener).
        if (!dst) {
            reqsk_free_now(req);
            goto drop;
        }
        // Without SYN cookies the last quarter of the request slots is kept
        // for peers the metrics cache has seen complete a connection.
        if (!tw_isn && !tn->tcp_syncookies &&
            tn->tcp_max_syn_backlog - atomic_read(&conn_sk(sk)->listen_q.qlen) < (tn->tcp_max_syn_backlog >> 2) &&
            !tcp_metrics_peer_known(ns, &req->sk, dst)) {
            dst_release(dst);
            reqsk_free_now(req);
            goto drop;
        }
        tcp_seq_and_ts_off st = fam->init_seq(sk, skb);
        req->snt_isn = tw_isn ? tw_isn : st.seq;
        req->ts_off = req->tstamp_ok ? st.ts_off : 0;
        tcp_request_init_window(req, sk, dst);
        if (fam->fastopen && tcp_fastopen_conn_request(sk, skb, req, dst)) {
            dst_release(dst);
            return 0;
        }
        if (!conn_request_hash_add(sk, req)) {
            dst_release(dst);
            reqsk_free_now(req);
            goto drop;
        }
        fam->send_synack(sk, dst, req);
        conn_request_put(req);
    }
    return 0;
drop:
    NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
    return 0;
}

namespace {

dst_record* tcp_ipv4_request_route(const struct sock* sk, skbuff* skb, conn_request* req, u32) {
    const iphdr* iph = ip_hdr(skb);
    // An IPv4 request, also on a listener of both families (which sees the
    // addresses IPv4-mapped).
    req->sk.sk_family = AF_INET;
    req->sk.sk_daddr = iph->saddr;
    req->sk.sk_rcv_saddr = iph->daddr;
    u8* v6[2] = {req->sk.sk_v6_daddr, req->sk.sk_v6_rcv_saddr};
    const u32* v4[2] = {&iph->saddr, &iph->daddr};
    for (int i = 0; i < 2; i++) {
        memset(v6[i], 0, 10);
        v6[i][10] = v6[i][11] = 0xff;
        memcpy(&v6[i][12], v4[i], 4);
    }
    // The SYN's IP options, as the SYN-ACK and the child echo them.
    const ip_opts* sopt = &TCP_SKB_CB(skb)->rx_ip_opt;
    if (sopt->optlen && !req->ip_opt) {
        ip_opts* opt = ip_opts_stored_alloc(sopt->optlen, GFP_ATOMIC);
        if (opt && ip_options_echo_build(sock_net(sk), opt, skb, sopt)) {
            ip_opts_stored_free(opt);
            opt = nullptr;
        }
        req->ip_opt = opt;
    }
    ip_flow_key fl;
    rtable* rt = conn_request_route(sk, &fl, req);
    return rt ? &rt->dst : nullptr;
}

tcp_seq_and_ts_off tcp_ipv4_request_isn(const struct sock* sk, const skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    return tcp_keyed_isn(sock_net(sk), iph->daddr, iph->saddr, th->dest, th->source);
}

int ipv4_request_synack(const struct sock* sk, dst_record* dst, conn_request* req) {
    dst_release(dst);
    return tcp_ipv4_synack_xmit(sk, req);
}

const tcp_request_family tcp_ipv4_request_ops = {true, tcp_ipv4_request_route, tcp_ipv4_request_isn, ipv4_request_synack};

} // namespace

extern "C" int tcp_ipv4_listen_syn(struct sock* sk, skbuff* skb) {
    if (skb_rtable(skb) && (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
        NET_INC_STATS(sock_net(sk), NET_MIB_LISTENDROPS);
        return 0;
    }
    return tcp_listener_syn(&tcp_request_ops, &tcp_ipv4_request_ops, sk, skb);
}

namespace {

// A child that never made it to the accept queue: closed and freed at once.
void child_abort(struct sock* newsk) {
    conn_prepare_forced_close(newsk);
    bh_unlock_sock(newsk);
    newsk->sk_num = 0;
    inet_sk_state_set(newsk, TCP_CLOSE);
    conn_destroy(newsk);
    sock_put(newsk);
}

} // namespace

extern "C" struct sock* tcp_child_finish(const struct sock* sk, struct sock* newsk, dst_record* dst,
                                         conn_request* req_unhash, bool* own_req) {
    tcp_endpoint* newtp = tcp_sk(newsk);
    conn_sk(newsk)->path_mtu_cookie = 0;
    tcp_child_cc_init(newsk, dst);
    tcp_sync_mss(newsk, dst->ops->mtu ? dst->ops->mtu(dst) : 1500);
    {
        u32 v = dst_metric_raw(dst, 8);
        if (!v && dst->ops->default_advmss) v = dst->ops->default_advmss(dst);
        newtp->advmss = (u16)v;
    }
    if (tcp_sk(sk)->rx_opt.user_mss_limit && tcp_sk(sk)->rx_opt.user_mss_limit < newtp->advmss)
        newtp->advmss = tcp_sk(sk)->rx_opt.user_mss_limit;
    if (conn_port_inherit(sk, newsk) < 0) {
        child_abort(newsk);
        return nullptr;
    }
    // A request that left the table meanwhile was completed elsewhere:
    // this child is destroyed, the caller's reference its last.
    *own_req = ehash_add_or_destroy(newsk, req_unhash ? &req_unhash->sk : nullptr, nullptr);
    return newsk;
}

extern "C" struct sock* tcp_ipv4_make_child(const struct sock* sk, skbuff* skb, conn_request* req, dst_record*,
                                             conn_request* req_unhash, bool* own_req) {
    net* ns = sock_net(sk);
    if (conn_accept_queue_full(sk)) {
        NET_INC_STATS(ns, NET_MIB_LISTENOVERFLOWS);
        NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
        return nullptr;
    }
    struct sock* newsk = tcp_child_from_request(sk, req, skb);
    if (!newsk) {
        NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
        return nullptr;
    }
    if (newsk->sk_family == AF_INET6) tcp6_mapped_child_init(newsk, sk, skb);
    // The child keeps sending the options its SYN-ACK echoed.
    ip_opts* opt = nullptr;
    if (req->ip_opt && (opt = ip_opts_stored_alloc(req->ip_opt->optlen, GFP_ATOMIC)))
        memcpy(opt, req->ip_opt, sizeof(*opt) + req->ip_opt->optlen);
    inet_sk(newsk)->inet_opt = opt;
    tcp_ipv4_remember_input_route(newsk, skb);
    inet_sk(newsk)->mc_index = 0;
    inet_sk(newsk)->inet_id = (u16)get_random_u32();
    if (net_tcp(ns)->tcp_reflect_tos) inet_sk(newsk)->tos = (u8)(req->syn_tos & ~3);
    conn_sk(newsk)->ext_header_len = opt ? opt->optlen : 0;
    rtable* rt = conn_child_route(sk, newsk, req);
    if (!rt) {
        child_abort(newsk);
        NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
        return nullptr;
    }
    newsk->sk_gso_type = SKB_GSO_TCPV4;
    sk_adopt_route_caps(newsk, &rt->dst);
    return tcp_child_finish(sk, newsk, &rt->dst, req_unhash, own_req);
}

extern "C" int tcp_ipv4_socket_deliver(struct sock* sk, skbuff* skb) {
    if (sk->sk_state == TCP_ESTABLISHED) {
        sk_napi_id_record(sk, skb);
        // A kept input route that no longer fits the connection's segments.
        dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
        if (dst && dst != skb_dst(skb) &&
            ((u32)inet_sk(sk)->rx_dst_ifindex != skb->iif || !dst->ops->check || !dst->ops->check(dst, 0)))
            dst_release(__atomic_exchange_n(&inet_sk(sk)->rx_dst, (dst_record*)nullptr, __ATOMIC_ACQ_REL));
        tcp_input_established(sk, skb);
        return 0;
    }
    if (tcp_state_input(sk, skb)) {
        tcp_ipv4_reply_reset(sk, skb, RST_NOT_SPECIFIED);
        kfree_skb(skb);
    }
    return 0;
}

namespace {

// A segment that found no connection: reset unless it is a reset itself.
int no_socket(net* ns, skbuff* skb) {
    (void)ns;
    tcp_ipv4_reply_reset(nullptr, skb, RST_NO_SOCKET);
    kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
    return 0;
}

} // namespace

extern "C" int tcp_request_socket_receive(conn_request* req, skbuff* skb,
                                          void (*reset)(const struct sock*, skbuff*, int)) {
    struct sock* lsk = req->rsk_listener;
    if (lsk->sk_state == TCP_LISTEN) {
        sock_hold(lsk);
    } else {
        // Another listener of the group takes the request over, or the
        // request goes and the segment looks for a socket again.
        lsk = reuseport_pick_migration_target(lsk, &req->sk, skb);
        if (!lsk) {
            conn_request_drop(req->rsk_listener, req);
            conn_request_put(req);
            return 1;
        }
    }
    // The listener's filter sees the segments of its pending requests too:
    // what it rejects never reaches the request (nor completes it).
    {
        const unsigned before = skb->len;
        if (sk_filter_trim_cap(lsk, skb, tcp_hdrlen_of(tcp_hdr(skb))) || tcp_filter_cut_segment_end(skb, before)) {
            conn_request_put(req);
            sock_put(lsk);
            kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
            return 0;
        }
    }
    bool stolen = false;
    drop_reason why = SKB_DROP_REASON_NOT_SPECIFIED;
    bh_lock_sock(lsk);
    struct sock* nsk = tcp_request_segment(lsk, skb, req, &stolen, &why);
    bh_unlock_sock(lsk);
    if (!nsk && stolen) {
        // Another path completed the request meanwhile: its child is in
        // the table now, and the segment is for that child.
        conn_request_put(req);
        sock_put(lsk);
        return 1;
    }
    if (!nsk || nsk == lsk) {
        conn_request_put(req);
        if (nsk) reset(lsk, skb, RST_NOT_SPECIFIED);
        sock_put(lsk);
        kfree_skb_reason(skb, why);
        return 0;
    }
    // The request now sits on the accept queue with our reference.
    if (tcp_child_deliver(lsk, nsk, skb)) {
        reset(nsk, skb, RST_NOT_SPECIFIED);
        kfree_skb(skb);
    }
    sock_put(lsk);
    return 0;
}

extern "C" int tcp_ipv4_deliver(skbuff* skb) {
    net* ns = skb_net(skb);
    if (skb->pkttype != PACKET_HOST) {
        kfree_skb(skb);
        return 0;
    }
    TCP_INC_STATS(ns, TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(tcphdr))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return 0;
    }
    skb_reset_transport_header(skb);
    tcphdr* th = tcp_hdr(skb);
    unsigned doff = tcp_hdrlen_of(th);
    if (doff < sizeof(tcphdr)) {
        TCP_INC_STATS(ns, TCP_MIB_INERRS);
        kfree_skb(skb);
        return 0;
    }
    if (!pskb_may_pull(skb, doff)) {
        kfree_skb(skb);
        return 0;
    }
    th = tcp_hdr(skb);
    const iphdr* iph = ip_hdr(skb);
    if (tcp_checksum_bad(skb)) {
        TCP_INC_STATS(ns, TCP_MIB_CSUMERRORS);
        TCP_INC_STATS(ns, TCP_MIB_INERRS);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_CSUM);
        return 0;
    }
    int iif = skb->iif;
    tcp_ipv4_fill_segment_info(skb, iph, th);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    u16 hnum = ntohs(th->dest);
    // The early lookup's socket is taken over with its reference.
    struct sock* sk = nullptr;
    if (skb->sk && skb->release_hook == sock_edemux_release) {
        sk = skb->sk;
        skb->sk = nullptr;
        skb->release_hook = nullptr;
    } else {
        sk = ehash_lookup_connected(ns, iph->saddr, th->source, iph->daddr, hnum, iif, 0);
    }
    bool refcounted = true;
lookup:
    if (!sk) {
        sk = lhash_lookup_listener(ns, skb, doff, iph->saddr, th->source, iph->daddr, hnum, iif, 0);
        refcounted = false;
    }
    if (!sk) return no_socket(ns, skb);
    if (sk->sk_state == TCP_TIME_WAIT) {
        timewait_rec* tw = tw_rec(sk);
        u32 isn = 0;
        int verdict = tcp_timewait_segment(tw, skb, th, &isn);
        switch (verdict) {
        case 3: {  // a new connection's SYN
            struct sock* sk2 = lhash_lookup_listener(ns, skb, doff, iph->saddr, th->source, iph->daddr, hnum, iif, 0);
            if (sk2) {
                timewait_deschedule_put(tw);
                sk = sk2;
                refcounted = false;
                cb->when = isn;  // carries the initial sequence to the request
                goto process;
            }
            // No listener: answered as any other segment.
            timewait_ack(tw, skb, false);
            timewait_put(tw);
            break;
        }
        case 2:
        case 4:
            timewait_ack(tw, skb, verdict == 4);
            timewait_put(tw);
            break;
        case 1:
            tcp_ipv4_reply_reset(nullptr, skb, RST_NOT_SPECIFIED);
            timewait_deschedule_put(tw);
            break;
        }
        kfree_skb(skb);
        return 0;
    }
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        if (tcp_request_socket_receive(conn_req(sk), skb, tcp_ipv4_reply_reset)) {
            // The request is gone: the lookup starts over.
            sk = ehash_lookup_connected(ns, iph->saddr, th->source, iph->daddr, hnum, iif, 0);
            refcounted = true;
            goto lookup;
        }
        return 0;
    }
process:
    if (!refcounted) sock_hold(sk);
    if (inet_sk(sk)->min_ttl && iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS(ns, NET_MIB_TCPMINTTLDROP);
        sock_put(sk);
        kfree_skb(skb);
        return 0;
    }
    // The socket's filter sees the segment from its TCP header on.
    {
        const unsigned before = skb->len;
        if (sk_filter_trim_cap(sk, skb, doff) || tcp_filter_cut_segment_end(skb, before)) {
            sock_put(sk);
            kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
            return 0;
        }
    }
    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
    skb->dev = nullptr;
    if (tcp_inbound_auth_check(sk, nullptr, skb)) {
        sock_put(sk);
        kfree_skb(skb);
        return 0;
    }
    bh_lock_sock(sk);
    if (sk->sk_state != TCP_LISTEN) tcp_segs_in_count(sk, skb);
    if (!sock_owned_by_user(sk)) {
        tcp_ipv4_socket_deliver(sk, skb);
    } else if (tcp_backlog_enqueue(sk, skb)) {
        sock_put(sk);
        return 0;
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return 0;
}

// The early lookup of the IPv4 receive path: the connection a segment
// belongs to is attached to it, and its remembered input route, while
// still good and learned on this interface, spares the route lookup.
extern "C" void tcp_ipv4_early_attach(skbuff* skb) {
    if (skb->pkttype != PACKET_HOST) return;
    const unsigned thoff = iph_ihl(ip_hdr(skb)) * 4;
    if (!pskb_may_pull(skb, thoff + sizeof(tcphdr))) return;
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = (const tcphdr*)((const u8*)iph + thoff);
    if (tcp_hdrlen_of(th) < sizeof(tcphdr)) return;
    struct sock* sk = ehash_lookup_connected(dev_net(skb->dev), iph->saddr, th->source, iph->daddr, ntohs(th->dest),
                                             skb->iif, 0);
    if (!sk) return;
    skb->sk = sk;
    skb->release_hook = sock_edemux_release;
    if (sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV) return;
    dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
    if (dst && dst->obsolete) dst = dst->ops->check ? dst->ops->check(dst, 0) : nullptr;
    if (dst && (u32)inet_sk(sk)->rx_dst_ifindex == skb->iif) skb_dst_set_noref(skb, dst);
}

// What the backlog may hold: room for twice the receive buffer (the
// owner may be reading a full one), 64 KiB of slack and half the send
// buffer's worth of ACKs.
extern "C" u32 tcp_backlog_limit(const struct sock* sk) {
    u64 limit = 2ull * (u32)READ_ONCE(sk->sk_rcvbuf) + 65536 + ((u32)READ_ONCE(sk->sk_sndbuf) >> 1);
    return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)limit;
}

namespace {

// Joins a segment to the backlog's last one when the two would be
// processed alike: in sequence, same DS field and options, both plain
// ACKs (no SYN, RST or URG) with the same ECN flags.
bool backlog_coalesce(struct sock* sk, skbuff* skb) {
    skbuff* tail = sk->sk_backlog.tail;
    if (!tail) return false;
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    tcp_skb_cb* tcb = TCP_SKB_CB(tail);
    tcphdr* th = tcp_hdr(skb);
    tcphdr* tth = tcp_hdr(tail);
    const unsigned hdrlen = tcp_hdrlen_of(th);
    const u16 never = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG, ecn = TCPHDR_ECE | TCPHDR_CWR | TCPHDR_AE;
    if (tcb->seg_end != cb->seg_start || tcb->ip_dsfield != cb->ip_dsfield ||
        !(cb->seg_flags & tcb->seg_flags & TCPHDR_ACK) || ((cb->seg_flags | tcb->seg_flags) & never) ||
        (cb->seg_flags & ecn) != (tcb->seg_flags & ecn) || hdrlen != tcp_hdrlen_of(tth) ||
        memcmp(th + 1, tth + 1, hdrlen - sizeof(tcphdr)))
        return false;
    if ((u8*)th != skb->data || (u8*)tth != tail->data) return false;
    skb_pull(skb, hdrlen);
    bool head_taken;
    int delta;
    const unsigned old_size = tail->true_size;
    if (!skb_coalesce_into(tail, skb, &head_taken, &delta)) {
        skb_push(skb, hdrlen);
        return false;
    }
    tcb->seg_end = cb->seg_end;
    if (!before(cb->ack_seq, tcb->ack_seq)) {
        tcb->ack_seq = cb->ack_seq;
        tth->ack_seq = th->ack_seq;
        tth->window = th->window;
    }
    tcb->seg_flags |= cb->seg_flags;
    tth->flags |= th->flags & (TCPHDR_FIN | TCPHDR_PSH);
    if (skb->timestamp) tail->timestamp = skb->timestamp;
    skbuff_shinfo *ts = skb_shinfo(tail), *fs = skb_shinfo(skb);
    const unsigned tsize = ts->gso_size ? ts->gso_size : tail->len - hdrlen - skb->len;
    const unsigned fsize = fs->gso_size ? fs->gso_size : skb->len;
    ts->gso_size = (u16)(tsize > fsize ? tsize : fsize);
    const u32 segs = (ts->gso_segs ? ts->gso_segs : 1u) + (fs->gso_segs ? fs->gso_segs : 1u);
    ts->gso_segs = (u16)(segs < 0xFFFF ? segs : 0xFFFF);
    sk->sk_backlog.len += tail->true_size - old_size;
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPBACKLOGCOALESCE);
    skb_free_maybe_stolen(skb, head_taken);
    return true;
}

} // namespace

// Segments for a socket its owner holds wait on its backlog; 0 when
// queued, else the drop reason (the lock is then released and the segment
// freed).
extern "C" int tcp_backlog_enqueue(struct sock* sk, skbuff* skb) {
    if (backlog_coalesce(sk, skb)) return 0;
    // A route borrowed for the receive path is held while the segment waits.
    skb_dst_force(skb);
    const int err = sk_backlog_add(sk, skb, tcp_backlog_limit(sk));
    if (!err) return 0;
    bh_unlock_sock(sk);
    // Beyond the limit, or a buffer from the emergency reserves that this
    // socket may not hold.
    const bool reserves = err == -ENOMEM;
    NET_INC_STATS(sock_net(sk), reserves ? NET_MIB_PFMEMALLOCDROP : NET_MIB_TCPBACKLOGDROP);
    const int reason = reserves ? SKB_DROP_REASON_PFMEMALLOC : SKB_DROP_REASON_SOCKET_BACKLOG;
    kfree_skb_reason(skb, (drop_reason)reason);
    return reason;
}

// Signature options (MD5, authentication) are not supported: every segment
// passes.
extern "C" int tcp_inbound_auth_check(const struct sock* sk, const conn_request* req, const skbuff* skb) {
    (void)sk;
    (void)req;
    (void)skb;
    return 0;
}

// True when the segment's checksum was not checked by the device and the
// check in software fails.
extern "C" bool tcp_checksum_bad(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL) return false;
    const iphdr* iph = ip_hdr(skb);
    u32 sum = skb_checksum(skb, 0, (int)skb->len, 0);
    return csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, sum) != 0;
}

// The TCP control block of a received segment: its sequence space, ACK,
// flags and input interface.
// The sequence space of a segment the socket's filter cut short ends
// with the bytes kept. A FIN it carried goes with the bytes cut: the
// sender sends them again, and its FIN after them, so the end of the
// data never comes before bytes the filter took off. Nonzero when the
// header could not be made private to clear the flag (the segment is
// dropped, as for a loss).
extern "C" int tcp_filter_cut_segment_end(skbuff* skb, unsigned len_before) {
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    const unsigned cut = len_before - skb->len;
    if (!cut) return 0;
    cb->seg_end -= cut;
    if (!(cb->seg_flags & TCPHDR_FIN)) return 0;
    if (skb_ensure_writable(skb, sizeof(tcphdr))) return -ENOMEM;
    tcp_hdr(skb)->flags &= (u8)~TCPHDR_FIN;
    cb->seg_flags &= (u16)~TCPHDR_FIN;
    cb->seg_end -= 1;
    return 0;
}

extern "C" void tcp_ipv4_fill_segment_info(skbuff* skb, const iphdr* iph, const tcphdr* th) {
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    int iif = skb->iif;
    // The IP options are moved out of the way of the TCP fields.
    ip_opts opt = IPCB(skb)->opt;
    memset(cb, 0, sizeof(*cb));
    cb->rx_ip_opt = opt;
    cb->seg_start = ip4_ntoh(th->seq);
    cb->seg_end = cb->seg_start + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                  tcp_hdrlen_of(th);
    cb->ack_seq = ip4_ntoh(th->ack_seq);
    cb->seg_flags = (u16)(th->flags | ((th->doff_res & 1) ? TCPHDR_AE : 0));
    cb->iif = iif;
    cb->ip_dsfield = iph->tos;
}

extern "C" int tcp_ipv4_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    sockaddr_in* usin = (sockaddr_in*)uaddr;
    inet_sock* inet = inet_sk(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    net* ns = sock_net(sk);
    netns_tcp* tn = net_tcp(ns);
    if (addr_len < (int)sizeof(sockaddr_in)) return -EINVAL;
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    u32 daddr = usin->sin_addr;
    ip_flow_key* fl = &tp->flow;
    memset(fl, 0, sizeof(*fl));
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->tos = inet->tos & 0xfc;
    fl->proto = IPPROTO_TCP;
    fl->daddr = daddr;
    fl->saddr = inet->inet_saddr;
    fl->dport = usin->sin_port;
    fl->sport = inet->inet_sport;
    fl->uid = (u32)sk->sk_uid;
    rtable* rt = ip_route_output_flow(ns, fl, sk);
    if (IS_ERR(rt)) {
        int err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH) IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        dst_release(&rt->dst);
        return -ENETUNREACH;
    }
    // The peer is whom the route leads to: a connect to 0.0.0.0 goes to
    // this host's own address.
    daddr = fl->daddr;
    if (!inet->inet_saddr) {
        int err = inet_bind2_move_saddr(sk, fl->saddr);
        if (err) {
            dst_release(&rt->dst);
            return err;
        }
    } else {
        sk->sk_rcv_saddr = inet->inet_saddr;
    }
    sk->sk_dport = usin->sin_port;
    sk->sk_daddr = daddr;
    // Options set before connect take their room from every segment.
    conn_sk(sk)->ext_header_len = inet->inet_opt ? inet->inet_opt->optlen : 0;
    tp->rx_opt.peer_mss_limit = TCP_MSS_DEFAULT;
    tcp_change_state(sk, TCP_SYN_SENT);
    int err = connect_port_select(&tn->tw, sk);
    if (err) goto failure;
    {
        u32 h = get_random_u32();
        sk->sk_txhash = h ? h : 1;
    }
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_adopt_route_caps(sk, &rt->dst);
    fl->sport = inet->inet_sport;
    fl->saddr = inet->inet_saddr;
    rt = nullptr;
    if (tp->repair) {
        // The restored sequences and time-stamp offset stay as set.
    } else {
        tcp_seq_and_ts_off st = tcp_keyed_isn(ns, inet->inet_saddr, daddr, inet->inet_sport, usin->sin_port);
        if (!tp->write_end_seq) tp->write_end_seq = st.seq;
        tp->tstamp_offset = st.ts_off;
    }
    inet->inet_id = (u16)get_random_u32();
    if (tcp_fastopen_connect_defer(sk, &err)) return err;
    if (err) goto failure;
    err = tcp_connect_start(sk);
    if (err) goto failure;
    return 0;
failure:
    tcp_change_state(sk, TCP_CLOSE);
    inet_bind2_clear_saddr(sk);
    if (rt) dst_release(&rt->dst);
    sk->sk_dport = 0;
    sk->sk_route_caps = 0;
    return err;
}

// ---- the protocol record ----

namespace {

int tcp_ipv4_sock_init(struct sock* sk) {
    tcp_sock_init_common(sk);
    conn_sk(sk)->af_ops = &tcp_ipv4_conn_ops;
    return 0;
}

void tcp_ipv4_sock_destroy(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_timers_stop(sk, false);
    ulp_detach(sk);
    tcp_fastopen_sock_destroy(sk);
    tcp_cc_stop(sk);
    tcp_send_queues_free(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    tcp_ooo_purge(sk);
    if (conn_sk(sk)->bind_bucket) conn_port_release(sk);
    kfree(tp->syn_copy);
    tp->syn_copy = nullptr;
    if (sk->sk_prot->sockets_allocated) atomic_dec(sk->sk_prot->sockets_allocated);
}

int tcp_backlog_rcv(struct sock* sk, skbuff* skb) { return tcp_ipv4_socket_deliver(sk, skb); }

bool tcp_stream_memory_free(const struct sock* sk, int wake) { return tcp_unsent_below_lowat(sk, wake); }

atomic_t tcp_sockets_allocated;
int tcp_wmem_boot[3] = {4096, 16384, 65536};
int tcp_rmem_boot[3] = {4096, 131072, 131072};

} // namespace

extern "C" int tcp_ipv4_connect_check(struct sock*, sockaddr*, int addr_len) {
    return addr_len < (int)sizeof(sockaddr_in) ? -EINVAL : 0;
}

// An IPv4 request keeps its SYN's IP options.
extern "C" void tcp_ipv4_request_free(conn_request* req) {
    ip_opts_stored_free(req->ip_opt);
    req->ip_opt = nullptr;
}

reqsk_ops tcp_request_ops = {
    .family = AF_INET,
    .obj_size = sizeof(conn_request),
    .slab = nullptr,
    .slab_name = {},
    .send_ack = tcp_request_reply_ack,
    .send_reset = tcp_ipv4_reply_reset,
    .destructor = tcp_ipv4_request_free,
};

namespace {
// Nothing of a TCP time-wait record needs releasing.
timewait_ops tcp_timewait_ops = {.slab = nullptr, .slab_name = {}, .obj_size = sizeof(timewait_rec), .destructor = nullptr};
} // namespace

// The end of a splice into the socket pushes what it left queued.
extern "C" void tcp_splice_end(socket* sock) {
    struct sock* sk = sock->sk;
    lock_sock_nested(sk, 0);
    tcp_push_pending(sk);
    release_sock(sk);
}

// The zero-copy receive option skips the generic option filter.
extern "C" bool tcp_sockopt_hook_skip(int level, int optname) { return level == IPPROTO_TCP && optname == 35; }

proto_record tcp_prot = {
    .close = tcp_proto_close,
    .pre_connect = tcp_ipv4_connect_check,
    .connect = tcp_ipv4_connect,
    .disconnect = tcp_proto_disconnect,
    .accept = conn_accept,
    .ioctl = tcp_ctl_query,
    .init = tcp_ipv4_sock_init,
    .destroy = tcp_ipv4_sock_destroy,
    .shutdown = tcp_proto_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_keepalive_switch,
    .sendmsg = tcp_user_send,
    .recvmsg = tcp_user_recv,
    .splice_eof = tcp_splice_end,
    .bind = nullptr,
    .bind_add = nullptr,
    .backlog_rcv = tcp_backlog_rcv,
    .bpf_bypass_getsockopt = tcp_sockopt_hook_skip,
    .release_cb = tcp_release_deferred,
    .hash = conn_hash_add,
    .unhash = conn_hash_remove,
    .rehash = nullptr,
    .get_port = conn_get_port,
    .put_port = conn_port_release,
    .inuse_idx = 0,
    .stream_memory_free = tcp_stream_memory_free,
    .sock_is_readable = nullptr,
    .enter_memory_pressure = tcp_pressure_enter,
    .leave_memory_pressure = tcp_pressure_leave,
    .memory_allocated = &tcp_memory_allocated,
    .per_cpu_fw_alloc = &tcp_fw_alloc,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = tcp_wmem_boot,
    .sysctl_rmem = tcp_rmem_boot,
    .sysctl_wmem_offset = 0,
    .sysctl_rmem_offset = 0,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp_endpoint),
    .rsk_prot = &tcp_request_ops,
    .twsk_prot = &tcp_timewait_ops,
    .name = "TCP",
};

// ---- per-namespace set-up ----

namespace {

unsigned long free_buffer_pages() { return totalram_pages(); }

int tcp_net_setup(net* ns) {
    auto* tn = (netns_tcp*)kzalloc(sizeof(netns_tcp), GFP_KERNEL);
    if (!tn) return -ENOMEM;
    tn->tcp_ecn = 2;
    tn->tcp_ecn_fallback = 1;
    tn->tcp_min_snd_mss = 48;
    tn->tcp_base_mss = TCP_BASE_MSS;
    tn->tcp_keepalive_time = TCP_KEEPALIVE_TIME;
    tn->tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
    tn->tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
    tn->tcp_syn_retries = TCP_SYN_RETRIES;
    tn->tcp_synack_retries = TCP_SYNACK_RETRIES;
    tn->tcp_reordering = 3;
    tn->tcp_no_ssthresh_metrics_save = 1;
    tn->tcp_max_reordering = 300;
    tn->tcp_dsack = 1;
    tn->tcp_recovery = 1;
    tn->tcp_early_retrans = 3;
    tn->tcp_frto = 2;
    tn->tcp_retrans_collapse = 1;
    tn->tcp_notsent_lowat = (int)0xffffffff;
    tn->tcp_retries1 = 3;
    tn->tcp_retries2 = 15;
    tn->tcp_orphan_retries = 0;
    tn->tcp_tw_reuse = 2;
    tn->tcp_tw_reuse_delay = 1000;
    tn->tcp_fin_timeout = TCP_FIN_TIMEOUT;
    tn->tcp_sack = 1;
    tn->tcp_window_scaling = 1;
    tn->tcp_timestamps = 1;
    tn->tcp_slow_start_after_idle = 1;
    tn->tcp_adv_win_scale = 1;
    tn->tcp_moderate_rcvbuf = 1;
    tn->tcp_tso_win_divisor = 3;
    tn->tcp_autocorking = 1;
    tn->tcp_limit_output_bytes = 4194304;
    tn->tcp_invalid_ratelimit = 500;
    tn->tcp_app_win = 31;
    tn->tcp_challenge_ack_limit = 0x7fffffff;
    tn->tcp_comp_sack_nr = 44;
    tn->tcp_fastopen = 1;
    tn->tcp_rto_min_us = 200000;
    tn->tcp_rto_max_ms = 120000;
    tn->tcp_ecn_option = 2;
    tn->tcp_ecn_option_beacon = 3;
    tn->tcp_mtu_probe_floor = 48;
    tn->tcp_probe_threshold = 8;
    tn->tcp_probe_interval = 600;
    tn->tcp_rcvbuf_low_rtt = 1000;
    tn->tcp_min_tso_segs = 2;
    tn->tcp_tso_rtt_log = 9;
    tn->tcp_min_rtt_wlen = 300;
    tn->tcp_pacing_ss_ratio = 200;
    tn->tcp_pacing_ca_ratio = 120;
    tn->tcp_comp_sack_delay_ns = 1000000;
    tn->tcp_comp_sack_slack_ns = 10000;
    tn->tcp_comp_sack_rtt_percent = 33;
    tn->tcp_backlog_ack_defer = 1;
    tn->tcp_plb_idle_rehash_rounds = 3;
    tn->tcp_plb_rehash_rounds = 12;
    tn->tcp_plb_suspend_rto_sec = 60;
    tn->tcp_plb_cong_thresh = 128;
    tn->tcp_syn_linear_timeouts = 4;
    tn->tcp_pingpong_thresh = 1;
    tn->hashinfo = &tcp_hashinfo;
    // A child namespace gets an established table of its own when its
    // creator's namespace asks for one (tcp_child_ehash_entries).
    if (ns != &init_net && current->nsproxy && current->nsproxy->net_ns && net_tcp(current->nsproxy->net_ns)) {
        u32 want = READ_ONCE(net_tcp(current->nsproxy->net_ns)->tcp_child_ehash_entries);
        if (want) {
            u32 entries = want <= 1 ? 1 : 1u << (32 - __builtin_clz(want - 1));
            conn_hash_tables* own = conn_hash_tables_clone(&tcp_hashinfo, entries);
            if (own)
                tn->hashinfo = own;
            else
                pr_warn("TCP: Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
                        entries);
        }
    }
    u32 buckets = tn->hashinfo->ehash_mask + 1;
    tn->tcp_max_tw_buckets = (int)(buckets / 2);
    tn->tcp_max_syn_backlog = (int)(buckets / 128 > 128 ? buckets / 128 : 128);
    refcount_set(&tn->tw.tw_refcount, 1);
    tn->tw.hashinfo = tn->hashinfo;
    tn->tw.sysctl_max_tw_buckets = tn->tcp_max_tw_buckets;
    if (ns == &init_net) {
        unsigned long limit = free_buffer_pages() * 32;
        tn->tcp_wmem[0] = 4096;
        tn->tcp_wmem[1] = 16384;
        tn->tcp_wmem[2] = (int)(limit < 4194304 ? (limit > 65536 ? limit : 65536) : 4194304);
        tn->tcp_rmem[0] = 4096;
        tn->tcp_rmem[1] = 131072;
        tn->tcp_rmem[2] = (int)(limit < 33554432 ? (limit > 131072 ? limit : 131072) : 33554432);
        tn->cong_default = &tcp_reno;
    } else {
        netns_tcp* it = net_tcp(&init_net);
        memcpy(tn->tcp_wmem, it->tcp_wmem, sizeof(tn->tcp_wmem));
        memcpy(tn->tcp_rmem, it->tcp_rmem, sizeof(tn->tcp_rmem));
        const tcp_cc_ops* ca = READ_ONCE(it->cong_default);
        tn->cong_default = ca && try_module_get(ca->owner) ? ca : &tcp_reno;
    }
    ns->tcp = tn;
    if (tcp_sysctl_net_add(ns)) pr_warn("TCP: cannot register the net/ipv4 settings\n");
    // The control socket that sends resets and ACKs for no socket.
    socket* sock;
    if (!sock_create_kern(ns, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock)) {
        tn->ctl_sk = sock->sk;
        tn->ctl_sk->sk_allocation = GFP_ATOMIC;
        inet_sk(tn->ctl_sk)->pmtudisc = IP_PMTUDISC_DO;
    }
    return 0;
}

void tcp_net_release(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (!tn) return;
    // Before the IPv4 settings set goes, which must be empty by then.
    tcp_sysctl_net_remove(ns);
    tcp_metrics_flush_net(ns);
    tcp_fastopen_key_drop_net(ns);
    if (tn->cong_default) module_put(tn->cong_default->owner);
}

void tcp_net_release_batch(list_head* list) {
    tcp_timewait_purge_nets(list);
    net* ns;
    list_for_each_entry(ns, list, exit_link) {
        netns_tcp* tn = net_tcp(ns);
        if (!tn) continue;
        if (tn->ctl_sk && tn->ctl_sk->sk_socket) sock_release(tn->ctl_sk->sk_socket);
        WARN_ON_ONCE(!refcount_dec_and_test(&tn->tw.tw_refcount));
        conn_hash_tables_free(tn->hashinfo);  // the namespace's own table, if it had one
        ns->tcp = nullptr;
        kfree(tn);
    }
}

pernet_operations tcp_sk_ops = {.init = tcp_net_setup, .exit = tcp_net_release, .exit_all = tcp_net_release_batch};

// ---- /proc/net/tcp ----

void line_out(seq_file* m, const char* line) {
    char buf[151];
    int n = snprintf(buf, sizeof(buf), "%-149s\n", line);
    seq_write(m, buf, (size_t)n);
}

long ticks_left(u32 expires) { return tcp_proc_ticks_left(expires); }

void show_full(seq_file* m, struct sock* sk, int i, user_namespace* uns) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    int timer_active = 0;
    unsigned long expires = 0;
    if (icsk->timer_event == ICSK_TIME_RETRANS && timer_pending(&icsk->retransmit_timer)) {
        timer_active = 1;
        expires = ticks_left(icsk->timeout);
    } else if (icsk->timer_event == ICSK_TIME_PROBE0 && timer_pending(&icsk->retransmit_timer)) {
        timer_active = 4;
        expires = ticks_left(icsk->timeout);
    } else if (timer_pending(&icsk->keepalive_timer)) {
        timer_active = 2;
        expires = ticks_left(icsk->keepalive_timer.expires);
    }
    int rx_queue;
    if (sk->sk_state == TCP_LISTEN) {
        rx_queue = (int)READ_ONCE(sk->sk_ack_backlog);
    } else {
        rx_queue = (int)(READ_ONCE(tp->recv_next) - READ_ONCE(tp->read_seq));
        if (rx_queue < 0) rx_queue = 0;
    }
    int ssthresh = sk->sk_state == TCP_LISTEN ? 0
                   : tp->slow_start_thresh >= TCP_INFINITE_SSTHRESH ? -1
                                                                   : (int)tp->slow_start_thresh;
    char line[200];
    snprintf(line, sizeof(line),
             "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %lu %lu %u %u %d", i,
             ip4_ntoh(sk->sk_rcv_saddr), sk->sk_num, ip4_ntoh(sk->sk_daddr), ntohs(sk->sk_dport), sk->sk_state,
             sk->sk_state == TCP_LISTEN ? 0 : tp->write_end_seq - tp->send_unacked, rx_queue, timer_active, expires,
             icsk->retransmit_count, from_kuid_munged(uns, sk->sk_uid), icsk->probe_count,
             (unsigned long long)sk->sk_ino, (int)refcount_read(&sk->sk_refcnt), sk,
             (unsigned long)(icsk->rto_cur / 10), (unsigned long)(icsk->ack_state.ack_timeout / 10),
             (icsk->ack_state.quick_acks_left << 1) | (icsk->ack_state.interactive_count ? 1 : 0), tp->cong_window, ssthresh);
    line_out(m, line);
}

void show_req(seq_file* m, conn_request* req, int i, user_namespace* uns) {
    char line[200];
    snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             ip4_ntoh(req->sk.sk_rcv_saddr), req->sk.sk_num, ip4_ntoh(req->sk.sk_daddr), ntohs(req->sk.sk_dport),
             TCP_SYN_RECV, 0, 0, 1, ticks_left(req->rsk_timer.expires), req->num_timeout,
             from_kuid_munged(uns, req->rsk_listener->sk_uid), 0, 0u, 0, req);
    line_out(m, line);
}

void show_tw(seq_file* m, timewait_rec* tw, int i) {
    char line[200];
    snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
             ip4_ntoh(tw->sk.sk_rcv_saddr), tw->sk.sk_num, ip4_ntoh(tw->sk.sk_daddr), ntohs(tw->sk.sk_dport),
             tw->tw_substate, 0, 0, 3, ticks_left(tw->tw_timer.expires), 0, 0, 0, 0,
             (int)refcount_read(&tw->sk.sk_refcnt), tw);
    line_out(m, line);
}

const char kHeader[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

bool entry_wanted(const struct sock* sk, const net* ns, int family) {
    return sock_net(sk) == ns && sk->sk_family == family;
}

// The entry after sk (or the first from the state's bucket when sk is
// null), moving through the listening then the established buckets.
struct sock* walk_next(tcp_seq_state* st, struct sock* sk, int family) {
    conn_hash_tables* h = &tcp_hashinfo;
    for (;;) {
        if (st->phase == 2) return nullptr;  // walked to the end: a resume there finds nothing more
        list_head* head = st->phase == 0 ? &h->lhash2[st->bucket] : &h->ehash[st->bucket];
        list_head* pos = sk ? sk->sk_node.next : head->next;
        for (; pos != head; pos = pos->next) {
            struct sock* e = list_entry(pos, struct sock, sk_node);
            if (entry_wanted(e, st->ns, family)) {
                st->offset = sk ? st->offset + 1 : 0;
                return e;
            }
        }
        sk = nullptr;
        u32 last = st->phase == 0 ? h->lhash2_mask : h->ehash_mask;
        if (st->bucket < last) {
            st->bucket++;
        } else if (st->phase == 0) {
            st->phase = 1;
            st->bucket = 0;
        } else {
            st->phase = 2;
            return nullptr;
        }
    }
}

// The last entry served again, found by its bucket and offset rather than
// by counting from the start: entries that went from earlier buckets
// meanwhile must not make the walk skip one.  When its bucket has fewer
// entries now, the walk goes on from where the skip ended.
struct sock* walk_resume(tcp_seq_state* st, int family) {
    u32 skip = st->offset, bucket = st->bucket;
    int phase = st->phase;
    struct sock* sk = walk_next(st, nullptr, family);
    while (sk && skip && st->bucket == bucket && st->phase == phase) {
        sk = walk_next(st, sk, family);
        skip--;
    }
    return sk;
}

} // namespace

extern "C" long tcp_proc_ticks_left(u32 expires) {
    long d = (long)(s32)(expires - (u32)jiffies);
    return d < 0 ? 0 : d / 10;
}

// The walk runs with bottom halves off, so no entry goes away under it.
extern "C" void* tcp_seq_start_family(seq_file* m, s64* pos, int family, void* header) {
    auto* st = (tcp_seq_state*)m->sf_private;
    local_bh_disable();
    if (!*pos) return header;
    struct sock* sk;
    if (*pos == st->last_pos) {
        sk = walk_resume(st, family);
    } else {
        st->phase = 0;
        st->bucket = 0;
        sk = walk_next(st, nullptr, family);
        for (s64 i = 1; sk && i < *pos; i++) sk = walk_next(st, sk, family);
    }
    st->num = (int)(*pos - 1);
    st->last_pos = *pos;
    return sk;
}

extern "C" void* tcp_seq_next_family(seq_file* m, void* v, s64* pos, int family, void* header) {
    auto* st = (tcp_seq_state*)m->sf_private;
    ++*pos;
    st->last_pos = *pos;
    if (v == header) {
        st->phase = 0;
        st->bucket = 0;
        st->num = 0;
        return walk_next(st, nullptr, family);
    }
    st->num++;
    return walk_next(st, (struct sock*)v, family);
}

extern "C" void tcp_seq_stop_bh(seq_file*, void*) { local_bh_enable(); }

namespace {

void* tcp_proc_start(seq_file* m, s64* pos) { return tcp_seq_start_family(m, pos, AF_INET, (void*)kHeader); }
void* tcp_proc_next(seq_file* m, void* v, s64* pos) {
    return tcp_seq_next_family(m, v, pos, AF_INET, (void*)kHeader);
}
void tcp_proc_stop(seq_file* m, void* v) { tcp_seq_stop_bh(m, v); }

int tcp_proc_show(seq_file* m, void* v) {
    auto* st = (tcp_seq_state*)m->sf_private;
    if (v == (void*)kHeader) {
        line_out(m, kHeader);
        return 0;
    }
    struct sock* sk = (struct sock*)v;
    user_namespace* uns = m->sf_file->cred->user_ns;
    if (sk->sk_state == TCP_TIME_WAIT)
        show_tw(m, tw_rec(sk), st->num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        show_req(m, conn_req(sk), st->num, uns);
    else
        show_full(m, sk, st->num, uns);
    return 0;
}

const seq_ops tcp_seq_ops = {tcp_proc_start, tcp_proc_stop, tcp_proc_next, tcp_proc_show};

int tcp_proc_net_add(net* ns) {
    if (!proc_create_net_data("tcp", 0444, ns->proc_net, &tcp_seq_ops, sizeof(tcp_seq_state), nullptr)) return -ENOMEM;
    return 0;
}
void tcp_proc_net_remove(net* ns) { remove_proc_entry("tcp", ns->proc_net); }
pernet_operations tcp4_net_ops = {.init = tcp_proc_net_add, .exit = tcp_proc_net_remove};

} // namespace

extern "C" void tcp_proc_module_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

namespace {

const inet_upper_proto tcp_upper_proto = {.handler = tcp_ipv4_deliver, .err_handler = tcp_ipv4_icmp_error, .flags = 0};

inet_switch_entry tcp_switch = {{}, SOCK_STREAM, IPPROTO_TCP, &tcp_prot, &inet_stream_sockops,
                                INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK};

wheel_timer orphan_timer;

int tcp_init() {
    unsigned long mem = totalram_pages() << PAGE_SHIFT;
    conn_hash_tables_boot(&tcp_hashinfo, mem);
    sysctl_tcp_max_orphans = (int)((tcp_hashinfo.ehash_mask + 1) / 2);
    unsigned long limit = free_buffer_pages() / 16;
    if (limit < 128) limit = 128;
    sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
    sysctl_tcp_mem[1] = (long)limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    if (proto_register(&tcp_prot, 1) || conn_proto_ops_register(&tcp_prot))
        panic("TCP: failed to register the protocol\n");
    tcp_cc_register(&tcp_reno);
    cubic_register();
    tcp_small_queue_init();
    inet_switch_register(&tcp_switch);
    if (register_pernet_subsys(&tcp_sk_ops)) panic("Failed to create the TCP control socket.\n");
    if (inet_add_protocol(&tcp_upper_proto, IPPROTO_TCP) < 0) pr_crit("IPv4: %s: Cannot add TCP protocol\n", __func__);
    if (register_pernet_subsys(&tcp4_net_ops)) pr_err("TCP: cannot create /proc/net/tcp\n");
    timer_setup(&orphan_timer, tcp_orphan_sample, TIMER_DEFERRABLE);
    mod_timer(&orphan_timer, jiffies + 100);
    return 0;
}

// The configured default algorithm takes over at the end of start-up.
int tcp_congestion_default() { return tcp_cc_set_net_default(&init_net, "cubic"); }

} // namespace

device_initcall(tcp_init);
late_initcall(tcp_congestion_default);
