// TCP over IPv6: what the TCP core needs of the family. The receive entry
// and per-socket receive, connect (to IPv6 peers, and through the IPv4
// side to IPv4-mapped ones), incoming SYNs with their requests and
// children, resets and acknowledgements sent without a socket of their own
// from a per-namespace control socket, ICMPv6 errors and path-MTU
// reductions, the two address-family operation records, the "TCPv6"
// protocol record and /proc/net/tcp6.
#include <orvex/busy_poll.h>
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/fs.h>
#include <orvex/if_packet.h>
#include <orvex/inet6_hashtables.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/secure_seq.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock_reuseport.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_proto.h>
#include <orvex/uidgid.h>
#include <orvex/user_namespace.h>

#include <orvex/ip.h>
#include <orvex/tcp_loss.h>

extern "C" {
// Joins the shared TCP core to IPv6. Segments enter at tcp6_receive, perhaps with a socket already
// attached by tcp6_early_demux, are matched to a full, request or time-wait socket, and reach
// tcp6_sock_receive directly or through the backlog. Outgoing segments leave through the socket's
// af_ops, which point to the mapped record while the peer is IPv4. Resets and bare
// acknowledgements for requests and time-wait records go out through the namespace's ctl_sk6.
// tcp6_init derives tcpv6_prot from tcp_prot and registers the parts in order, undoing them in
// reverse when one fails.
int ip_conn_transmit(struct sock* sk, skbuff* skb, ip_flow_key* fl);
extern const socket_ops inet6_stream_ops;
}
extern proto_record tcpv6_prot;

namespace {

// The TCPv6 socket: the TCP socket followed by its IPv6 part.
struct tcp6_sock {
    // The TCP part comes first so that a pointer to the socket also addresses the whole record.
    // tcp6_init publishes the total size and the offset of inet6.
    tcp_endpoint tcp;
    ipv6_sock_info inet6;
};

// Written into the IPv4 address fields of native IPv6 connections, requests and children, whose
// real addresses are in the v6 fields.
constexpr u32 LOOPBACK4_IPV6 = 0x7f000006u;
// A path-MTU drop found while the owner held the socket, for its release.
constexpr u32 DEFER_MTU_REDUCED = 0x20;
// TcpExt counters of errors.
constexpr int EXT_OUTOFWINDOWICMPS = 8;
constexpr int EXT_LOCKDROPPEDICMPS = 9;
// 1280 is the smallest MTU an IPv6 link may have; less 40 bytes of IPv6 header and 20 of TCP
// header, that leaves 1220 bytes of data. tcp6_connect starts from it as the peer's limit.
constexpr u16 TCP6_MSS_CLAMP = 1280 - 40 - 20;

ipv6_sock_info* np_of(const struct sock* sk) { return inet6_sock_info_of(sk); }

net* skb_net6(const skbuff* skb) { return dev_net(skb->dev); }

// Builds ::ffff:a.b.c.d in the 16 bytes at out: ten zero bytes, two of 0xff, then v4 as it lies in
// memory. The address must therefore be in network order already.
void mapped(u32 v4, u8* out) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &v4, 4);
}

tcp_seq_and_ts_off secure_tcpv6_hash(const net* ns, const in6_addr* saddr, const in6_addr* daddr, u16 sport,
                                     u16 dport) {
    return secure_tcp_seq_and_ts_off_v6(ns, saddr->s6_addr32, daddr->s6_addr32, sport, dport);
}

// As for IPv4: the device finishes the checksum from the pseudo-header sum.
void tcp6_send_check(struct sock* sk, skbuff* skb) {
    tcp_csum_leave_partial(skb, tcp_hdr(skb),
                           csum_ipv6_magic(np_of(sk)->saddr.s6_addr32, sk_v6_daddr(sk)->s6_addr32, skb->len, IPPROTO_TCP, 0));
}

// The flow of a connected socket's segments.
void conn_flow(const struct sock* sk, ipv6_flow_key* fl6) {
    const ipv6_sock_info* np = np_of(sk);
    memset(fl6, 0, sizeof(*fl6));
    fl6->proto = IPPROTO_TCP;
    fl6->daddr = *sk_v6_daddr(sk);
    fl6->saddr = np->saddr;
    fl6->flowlabel = np->flow_label;
    fl6->oif = sk->sk_bound_dev_if;
    fl6->mark = sk->sk_mark;
    fl6->sport = inet_sk(sk)->inet_sport;
    fl6->dport = sk->sk_dport;
    fl6->uid = (u32)sk->sk_uid;
}

}  // namespace

// ---- routes of connections and requests ----

// The connection's route (the cached one while it is valid), with a
// reference for the caller; an error pointer when there is none.
extern "C" dst_record* ipv6_conn_route_socket(struct sock* sk, ipv6_flow_key* fl6) {
    ipv6_sock_info* np = np_of(sk);
    conn_flow(sk, fl6);
    in6_addr final;
    // With a routing header among the options, the flow is looked up towards its first hop and
    // final keeps the real peer; without one final_p is null. Callers that transmit put the peer's
    // address back into the flow afterwards.
    in6_addr* final_p = ipv6_flow_update_dst(fl6, np->opt, &final);
    return ipv6_sk_dst_lookup_flow(sk, fl6, final_p, true);
}

namespace {

// The route of a connection's own transmissions, null when it has none
// (its soft error says why).
dst_record* conn_route_or_error(struct sock* sk, ipv6_flow_key* fl6) {
    dst_record* dst = ipv6_conn_route_socket(sk, fl6);
    if (!IS_ERR(dst)) return dst;
    // Error pointers carry negative codes while sk_err_soft holds positive ones, hence the minus.
    // The capabilities described a route that can no longer be used, so they are cleared too.
    WRITE_ONCE(sk->sk_err_soft, (int)-PTR_ERR(dst));
    sk->sk_route_caps = 0;
    return nullptr;
}

}  // namespace

// Addresses, ports, interface and mark come from the request; the transmit options and the uid
// come from sk. The caller must release the route it gets. A failure is returned as null without
// its error code, and nothing is recorded on sk.
extern "C" dst_record* ipv6_conn_route_request(const struct sock* sk, ipv6_flow_key* fl6, const conn_request* req) {
    ipv6_sock_info* np = np_of(sk);
    memset(fl6, 0, sizeof(*fl6));
    fl6->proto = IPPROTO_TCP;
    fl6->daddr = *sk_v6_daddr(&req->sk);
    in6_addr final;
    in6_addr* final_p = ipv6_flow_update_dst(fl6, np->opt, &final);
    fl6->saddr = *sk_v6_rcv_saddr(&req->sk);
    fl6->oif = req->sk.sk_bound_dev_if;
    fl6->mark = req->mark;
    fl6->dport = req->sk.sk_dport;
    fl6->sport = htons(req->sk.sk_num);
    fl6->uid = (u32)sk->sk_uid;
    dst_record* dst = ipv6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    return IS_ERR(dst) ? nullptr : dst;
}

// The connection-socket transmit of IPv6.
extern "C" int ipv6_conn_xmit(struct sock* sk, skbuff* skb, ip_flow_key*) {
    ipv6_sock_info* np = np_of(sk);
    ipv6_flow_key fl6;
    dst_record* dst = conn_route_or_error(sk, &fl6);
    if (!dst) {
        // conn_route_or_error has just stored the reason, so a stored ENETUNREACH is returned as
        // -ENETUNREACH. The fallback covers a zero there.
        int err = sk->sk_err_soft ? -sk->sk_err_soft : -EHOSTUNREACH;
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_OUTNOROUTES);
        return err;
    }
    skb_dst_set(skb, dst);
    // The route lookup may have left a routing header's first hop here, while ipv6_xmit is given
    // the options as well and needs the peer itself.
    fl6.daddr = *sk_v6_daddr(sk);
    return ipv6_xmit(sk, skb, &fl6, sk->sk_mark, np->opt, np->tclass, sk->sk_priority);
}

// The connection operations' rebuild-header entry: a route again for a
// socket whose cached one failed its check.
extern "C" int inet6_sk_rebuild_route(struct sock* sk) {
    ipv6_flow_key fl6;
    dst_record* dst = conn_route_or_error(sk, &fl6);
    if (!dst) return -EHOSTUNREACH;
    // Success is all the caller wants to know, so the reference gained by the lookup is given
    // back.
    dst_release(dst);
    return 0;
}

namespace {

int tcp6_ipv6_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen);

}  // namespace

// The input route and interface of a connection's segments, with the
// route's cookie, kept for early demultiplexing.
extern "C" void tcp6_set_rx_route(struct sock* sk, const skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    // The segment may carry a borrowed route without a reference. If the route is already on its
    // way out the hold fails, and the route kept before stays in place with its interface and
    // cookie.
    if (dst && !dst_hold_safe(dst)) return;
    // The exchange hands the old route to one caller alone, so its reference is dropped once even
    // if tcp6_sock_receive clears the field at the same time.
    dst_record* old = __atomic_exchange_n(&inet_sk(sk)->rx_dst, dst, __ATOMIC_ACQ_REL);
    if (old) dst_release(old);
    inet_sk(sk)->rx_dst_ifindex = skb->iif;
    if (dst) np_of(sk)->rx_dst_cookie = ipv6_entry_cookie(dst);
}

extern "C" int tcp6_conn_request(struct sock* sk, skbuff* skb);
extern "C" struct sock* tcp6_create_child(const struct sock* sk, skbuff* skb, conn_request* req, dst_record* dst,
                                          conn_request* req_unhash, bool* own_req);
extern "C" void tcp6_mtu_reduced(struct sock* sk);

namespace {

// For native peers: tcp6_init_sock installs it, and tcp6_connect puts it back when an IPv4 attempt
// fails. The 8 bytes added in net_frag_header_len are the IPv6 fragment header.
const conn_af_ops tcp6_conn_ops = {
    .queue_xmit = ipv6_conn_xmit,
    .net_header_len = sizeof(ipv6hdr),
    .net_frag_header_len = sizeof(ipv6hdr) + 8,
    .rebuild_header = inet6_sk_rebuild_route,
    .sk_rx_dst_set = tcp6_set_rx_route,
    .handle_syn = tcp6_conn_request,
    .syn_recv_sock = tcp6_create_child,
    .setsockopt = tcp6_ipv6_setsockopt,
    .getsockopt = ipv6_sockopt_get,
    .mtu_reduced = tcp6_mtu_reduced,
    .send_check = tcp6_send_check,
};

// An IPv6 socket talking to an IPv4 peer.
const conn_af_ops tcp6_mapped_ops = {
    .queue_xmit = ip_conn_transmit,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .rebuild_header = nullptr,
    .sk_rx_dst_set = nullptr,
    .handle_syn = tcp6_conn_request,
    .syn_recv_sock = tcp6_create_child,
    .setsockopt = tcp6_ipv6_setsockopt,
    .getsockopt = ipv6_sockopt_get,
    .mtu_reduced = tcp_ipv4_path_mtu_lowered,
    .send_check = nullptr,
};

// IPV6_ADDRFORM turns a connected IPv6 socket with an IPv4 peer into an
// IPv4 socket (one the IPv4 record took over already stays as it is); the
// other IPv6 options are the family's.
int tcp6_addrform_busy(struct sock* sk) { return sk->sk_prot != &tcpv6_prot ? -EBUSY : 0; }

// The segment size is worked out last, under the new operations, from the path MTU already known.
void tcp6_addrform_finish(struct sock* sk) {
    conn_sk(sk)->af_ops = tcp_prot_ipv4_ops();
    sk->sk_backlog_rcv = tcp_ipv4_socket_deliver;
    tcp_sync_mss(sk, conn_sk(sk)->path_mtu_cookie);
}

int tcp6_ipv6_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    // Name 1 at this level is IPV6_ADDRFORM. It needs TCP's own records and hooks, which the
    // family's general option code does not have.
    if (level != IPPROTO_IPV6 || name != 1) return ipv6_sockopt_set(sk, level, name, optval, optlen);
    static const ipv6_addrform_ops tcp6_addrform = {&tcp_prot, &inet_stream_sockops, tcp6_addrform_busy, nullptr,
                                                    tcp6_addrform_finish};
    return ipv6_addrform_set(sk, optval, optlen, &tcp6_addrform);
}

}  // namespace

// ---- replies without a socket of their own ----

extern "C" void tcp6_send_response(const struct sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval,
                                   u32 tsecr, int oif, bool rst, u8 tclass, u32 label, u32 priority, u32 txhash) {
    const tcphdr* th = tcp_hdr(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    net* ns = sk ? sock_net(sk) : skb_net6(skb);
    netns_tcp* tn = net_tcp(ns);
    // tcp6_net_exit clears ctl_sk6, and from then on replies are silently left out.
    if (!tn || !tn->ctl_sk6) return;
    u8 flags = rst ? TCPHDR_RST : 0;
    // A reset that answers a segment with an ACK takes its sequence number from that ACK and
    // carries none itself. A reset for a bare SYN has to acknowledge the SYN, so it goes out as
    // RST and ACK. A reply that is no reset has ACK set in any case.
    if (!rst || !(th->flags & TCPHDR_ACK)) flags |= TCPHDR_ACK;
    u32 ts[2] = {tsval, tsecr};
    unsigned hlen;
    // The window field has 16 bits, so 100000 is sent as 65535. A tsecr of zero leaves the
    // timestamp option out, which callers use to say that timestamps were not agreed.
    skbuff* r = tcp_reply_skb_build(th, seq, ack, flags, (u16)(win < 65535 ? win : 65535), tsecr ? ts : nullptr,
                                    &hlen);
    if (!r) return;
    tcphdr* rth = tcp_hdr(r);
    // The device finishes the checksum from the pseudo-header sum.
    tcp_csum_leave_partial(r, rth, csum_ipv6_magic(h->daddr.s6_addr32, h->saddr.s6_addr32, hlen, IPPROTO_TCP, 0));
    // The reply stays with the socket (full, time-wait or request) it
    // answers for until it leaves.
    if (sk && refcount_inc_not_zero(&((struct sock*)sk)->sk_refcnt)) {
        // The reference just taken now belongs to the reply, and the hook returns it when the
        // reply is freed. A socket whose count had reached zero is not revived; the reply then
        // travels without one.
        r->sk = (struct sock*)sk;
        r->release_hook = sock_edemux_release;
    }
    ipv6_flow_key fl6 = {};
    fl6.daddr = h->saddr;
    fl6.saddr = h->daddr;
    fl6.flowlabel = label;
    fl6.proto = IPPROTO_TCP;
    fl6.dport = rth->dest;
    fl6.sport = rth->source;
    fl6.oif = oif;
    // A link-local address has a meaning only on its own link. With no interface given and fe80::1
    // as the peer, a segment that came in on interface 3 is answered on interface 3; a global peer
    // is left to the routing table.
    if (!oif && (ipv6_addr_type(&fl6.daddr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
        fl6.oif = skb->iif;
    u32 mark = 0;
    // Time-wait and request records share just the leading part of a socket. Those two are
    // therefore routed in the name of the control socket with uid 0, and only a full socket lends
    // its own uid and identity to the lookup.
    bool full = sk && sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV;
    if (sk) mark = sk->sk_state == TCP_NEW_SYN_RECV ? conn_req(sk)->mark : sk->sk_mark;
    // With fwmark_reflect on, a mark on the incoming segment overrides the socket's; an unmarked
    // segment leaves the socket's mark in force.
    if (ns->ipv6.sysctl.fwmark_reflect && skb->mark) mark = skb->mark;
    r->timestamp = tcp_reply_tx_time(sk);
    fl6.mark = mark;
    fl6.uid = full ? (u32)sk->sk_uid : 0;
    // Using the connection's own hash keeps the reply on the path its data takes. The shifted
    // value is kept nonzero: 10 gives 5, while 1 would give 0 and is raised to 1. Other hash
    // policies work the path out for themselves.
    if (txhash) {
        r->hash = txhash;
        if (!ns->ipv6.sysctl.multipath_hash_policy) fl6.mp_hash = (txhash >> 1) ? (txhash >> 1) : 1;
    }
    dst_record* dst = ipv6_dst_lookup_flow(ns, full ? sk : tn->ctl_sk6, &fl6, nullptr);
    if (IS_ERR(dst)) {
        // The reply is still owned here, and freeing it also gives back the socket reference it
        // may carry.
        kfree_skb(r);
        return;
    }
    skb_dst_set(r, dst);
    r->mark = mark;
    TCP_INC_STATS(ns, TCP_MIB_OUTSEGS);
    if (rst) TCP_INC_STATS(ns, TCP_MIB_OUTRSTS);
    ipv6_xmit(tn->ctl_sk6, r, &fl6, mark, nullptr, tclass, priority);
}

extern "C" void tcp6_send_reset(const struct sock* sk, skbuff* skb, int) {
    const tcphdr* th = tcp_hdr(skb);
    // Answering a reset with a reset could keep two hosts replying to each other without end.
    if (th->flags & TCPHDR_RST) return;
    const ipv6hdr* h = ipv6_hdr(skb);
    u32 seq = 0, ack = 0;
    if (th->flags & TCPHDR_ACK) {
        seq = ip4_ntoh(th->ack_seq);
    } else {
        // Acknowledges all the sequence space the segment used: one each for SYN and FIN, plus the
        // payload, which is the length less the TCP header. A SYN with sequence 1000, a 24-byte
        // header and no data gives 1000 + 1 + 24 - 24 = 1001.
        ack = ip4_ntoh(th->seq) + (th->flags & TCPHDR_SYN ? 1 : 0) + (th->flags & TCPHDR_FIN ? 1 : 0) + skb->len -
              tcp_hdrlen_of(th);
    }
    net* ns = sk ? sock_net(sk) : skb_net6(skb);
    u32 label = 0, priority = 0, txhash = 0;
    int oif = 0;
    if (!sk) {
        // No socket can say which label to use, so the segment's own label is echoed if bit 2 of
        // flowlabel_reflect is set, and otherwise the label is zero.
        if (ns->ipv6.sysctl.flowlabel_reflect & 2) label = ipv6_flowlabel_of(h);
    } else {
        oif = sk->sk_bound_dev_if;
        // A time-wait record answers with the label saved by tcp6_timewait_init. A full socket
        // echoes the segment's label only if REPFLOW is set on it. A request adds nothing beyond
        // its interface, so label, priority and hash stay zero.
        if (sk->sk_state == TCP_TIME_WAIT) {
            label = tw_rec(sk)->tw_flowlabel;
            priority = sk->sk_priority;
            txhash = sk->sk_txhash;
        } else if (sk->sk_state != TCP_NEW_SYN_RECV) {
            if (inet_test_bit(INET_FLAGS_REPFLOW, sk)) label = ipv6_flowlabel_of(h);
            priority = sk->sk_priority;
            txhash = sk->sk_txhash;
        }
    }
    // Clearing the two lowest bits of the traffic class removes the ECN field: 0x2b becomes 0x28.
    tcp6_send_response(sk, skb, seq, ack, 0, 0, 0, oif, true, (u8)(ipv6_tclass(h) & ~3), label, priority, txhash);
}

extern "C" void tcp6_request_send_ack(const struct sock* sk, skbuff* skb, conn_request* req) {
    // While sk is the listener, the sequence state is in the request, and the SYN-ACK has used up
    // one number after snt_isn. Any other sk has sequence state of its own.
    u32 seq = sk->sk_state == TCP_LISTEN ? req->snt_isn + 1 : tcp_sk(sk)->send_next;
    // The limit is applied before scaling: a window of 100000 with scale 7 is sent as 65535 >> 7 =
    // 511.
    u32 win = req->rsk_rcv_wnd < 65535 ? req->rsk_rcv_wnd : 65535;
    tcp6_send_response(sk, skb, seq, req->rcv_nxt, win >> req->local_wscale, tcp_clock_ms() + req->ts_off,
                       req->peer_ts_recent, sk->sk_bound_dev_if, false, (u8)(ipv6_tclass(ipv6_hdr(skb)) & ~3), 0,
                       sk->sk_priority, req->sk.sk_txhash);
}

namespace {

// As for IPv4: an answer to a segment outside the window claims no ECN.
void tcp6_timewait_ack(timewait_rec* tw, skbuff* skb, bool out_of_window = false) {
    // The connection itself is gone, so sequence numbers, window, timestamps and label are read
    // from the record. Passing zero for tw_ts_recent when timestamps were not agreed makes
    // tcp6_send_response omit the option.
    tcp6_send_response(&tw->sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                       tcp_clock_ms() + tw->tw_ts_offset, tw->tw_tstamp_ok ? tw->tw_ts_recent : 0,
                       tw->sk.sk_bound_dev_if, false, out_of_window ? (u8)(tw->tw_tclass & ~3) : tw->tw_tclass,
                       tw->tw_flowlabel, tw->sk.sk_priority, tw->sk.sk_txhash);
}

}  // namespace

// What a closing connection's time-wait record keeps for its replies.
extern "C" void tcp6_timewait_init(timewait_rec* tw, const struct sock* sk) {
    const ipv6_sock_info* np = np_of(sk);
    if (!np) return;
    tw->tw_tclass = np->tclass;
    tw->tw_flowlabel = np->flow_label & IPV6_FLOWLABEL_MASK;
}

// ---- requests ----

namespace {

int send_synack_rcu(const struct sock* sk, dst_record* dst, conn_request* req) {
    ipv6_sock_info* np = np_of(sk);
    ipv6_flow_key fl6;
    // Looked up even when dst is given, because the call also fills fl6, which the transmit below
    // needs. A dst passed in is used up here: it goes out with the packet or is released.
    dst_record* route = ipv6_conn_route_request(sk, &fl6, req);
    if (dst) {
        // The request's route was found already; the flow is the same.
        if (route) dst_release(route);
        route = dst;
    }
    if (!route) return -ENOMEM;
    skbuff* skb = tcp_synack_build(sk, route, req);
    if (!skb) {
        dst_release(route);
        return -ENOMEM;
    }
    skb->ip_summed = CHECKSUM_NONE;
    skb_dst_set(skb, route);
    // Stamped just before sending, so that the arrival of the handshake's last ACK can give a
    // first round-trip time.
    req->snt_synack = tcp_clock_us();
    fl6.daddr = *sk_v6_daddr(&req->sk);
    int err = ipv6_xmit(sk, skb, &fl6, skb->mark ? skb->mark : sk->sk_mark, rcu_dereference(np->opt), np->tclass,
                        sk->sk_priority);
    return err == 2 ? 0 : err;
}

}  // namespace

// A SYN-ACK is sent without the listener's owner, who may exchange the
// transmit options meanwhile: they are read inside a read section.
extern "C" int tcp6_send_synack(const struct sock* sk, dst_record* dst, conn_request* req) {
    rcu_read_lock();
    int err = send_synack_rcu(sk, dst, req);
    rcu_read_unlock();
    return err;
}

namespace {

// Whether a listener keeps a SYN for what its child may be asked about.
bool listener_wants_syn(const struct sock* sk, const skbuff* skb) {
    const ipv6_sock_info* np = np_of(sk);
    constexpr u32 from_state = IPV6_RX_PKTINFO | IPV6_RX_HOPLIMIT | IPV6_RX_OPKTINFO | IPV6_RX_OHOPLIMIT;
    return ipv6_rx_options_wanted(sk, skb, np->rxopt) || (np->rxopt & from_state) ||
           inet_test_bit(INET_FLAGS_REPFLOW, sk);
}

// The addresses and the interface must be stored in the request before the route is looked up,
// because ipv6_conn_route_request reads them from there.
dst_record* tcp6_route_request(const struct sock* sk, skbuff* skb, conn_request* req, u32 tw_isn) {
    const ipv6hdr* h = ipv6_hdr(skb);
    req->sk.sk_family = AF_INET6;
    memcpy(req->sk.sk_v6_daddr, &h->saddr, 16);
    memcpy(req->sk.sk_v6_rcv_saddr, &h->daddr, 16);
    req->sk.sk_daddr = req->sk.sk_rcv_saddr = LOOPBACK4_IPV6;
    req->sk.sk_bound_dev_if = sk->sk_bound_dev_if;
    // An unbound listener may hear from the same link-local address on several links. Tying the
    // request to the arrival interface sends the SYN-ACK, and later the child, back over the right
    // one.
    if (!sk->sk_bound_dev_if && (ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL)) req->sk.sk_bound_dev_if = skb->iif;
    // The kept SYN has a reference of its own, held until tcp6_create_child moves its options to
    // the child or tcp6_request_destroy lets it go. The test of pktopts keeps a second call from
    // overwriting, and so losing, an earlier one.
    if (!tw_isn && !req->pktopts && listener_wants_syn(sk, skb)) req->pktopts = skb_ref(skb);
    ipv6_flow_key fl6;
    return ipv6_conn_route_request(sk, &fl6, req);
}

tcp_seq_and_ts_off tcp6_request_init_seq(const struct sock* sk, const skbuff* skb) {
    const ipv6hdr* h = ipv6_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    // The local end goes first, as in tcp6_connect: for an incoming SYN that is its destination
    // address and port.
    return secure_tcpv6_hash(sock_net(sk), &h->daddr, &h->saddr, th->dest, th->source);
}

const tcp_request_family tcp6_request_family = {true, tcp6_route_request, tcp6_request_init_seq, tcp6_send_synack};

}  // namespace

// A request lets go of the SYN it kept.
extern "C" void tcp6_request_destroy(conn_request* req) {
    kfree_skb(req->pktopts);
    // tcp6_create_child also clears the pointer after giving the options away, so the packet is
    // not freed twice.
    req->pktopts = nullptr;
}

reqsk_ops tcp6_request_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(conn_request),
    .slab = nullptr,
    .slab_name = {},
    .send_ack = tcp6_request_send_ack,
    .send_reset = tcp6_send_reset,
    .destructor = tcp6_request_destroy,
};

// Time-wait records of TCPv6 connections come from a cache of their own.
timewait_ops tcp6_timewait_ops = {.slab = nullptr, .slab_name = {}, .obj_size = sizeof(timewait_rec), .destructor = nullptr};

namespace {

// A copy of a received segment charged to the socket. Its route, which
// may be one borrowed for this receive only, is not kept.
skbuff* tcp6_options_clone(skbuff* skb, struct sock* owner) {
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    // Both users carry on without a copy when memory is short: the segment is still processed and
    // only its options are lost.
    if (!c) return nullptr;
    skb_dst_drop(c);
    skb_set_owner_r(c, owner);
    return c;
}

// A kept packet as the IPv6 receive options read it: TCP's control block
// gives way to the IPv6 one, which needs only the interface.
void ipv6_cb_restore(skbuff* skb) {
    // The two control blocks occupy the same bytes of the packet, so whatever is needed from
    // TCP's, such as seg_end, must be read before this call.
    memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
    IP6CB(skb)->iif = skb->iif;
}

// What the peer's latest in-order segment tells the socket: incoming
// interface, hop limit, flow information, and the packet kept for
// IPV6_PKTOPTIONS when its headers are asked for.
void tcp6_keep_options(struct sock* sk, skbuff* opt_skb) {
    ipv6_sock_info* np = np_of(sk);
    // Runs after the core has processed the segment. If bytes 1000 to 1499 were just taken,
    // recv_next and seg_end are both 1500 and the segment counts as the latest; an old duplicate
    // ending at 1200 must not replace newer information. A closed or listening socket keeps
    // nothing.
    if (TCP_SKB_CB(opt_skb)->seg_end == tcp_sk(sk)->recv_next &&
        !((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
        const ipv6hdr* h = ipv6_hdr(opt_skb);
        if (np->rxopt & (IPV6_RX_PKTINFO | IPV6_RX_OPKTINFO)) np->mcast_oif = opt_skb->iif;
        if (np->rxopt & (IPV6_RX_HOPLIMIT | IPV6_RX_OHOPLIMIT)) np->mcast_hops = h->hop_limit;
        if (np->rxopt & (IPV6_RX_FLOWINFO | IPV6_RX_TCLASS)) np->rcv_flowinfo = h->word0 & IPV6_FLOWINFO_MASK;
        if (inet_test_bit(INET_FLAGS_REPFLOW, sk)) np->flow_label = ipv6_flowlabel_of(h);
        if (ipv6_rx_options_wanted(sk, opt_skb, np->rxopt)) {
            ipv6_cb_restore(opt_skb);
            // After the exchange opt_skb is the packet kept before, or null, and the last line of
            // the function frees that one instead of the new arrival.
            opt_skb = __atomic_exchange_n(&np->pktoptions, opt_skb, __ATOMIC_ACQ_REL);
        } else {
            // Options no longer wanted also drop the packet kept earlier; the new one is freed
            // below.
            kfree_skb(__atomic_exchange_n(&np->pktoptions, (skbuff*)nullptr, __ATOMIC_ACQ_REL));
        }
    }
    kfree_skb(opt_skb);
}

}  // namespace

extern "C" int tcp6_conn_request(struct sock* sk, skbuff* skb) {
    // A listener that is not limited to IPv6 gets IPv4 SYNs too, and the IPv4 code answers them.
    if (!tcp_skb_is_ipv6(skb)) return tcp_ipv4_listen_syn(sk, skb);
    net* ns = sock_net(sk);
    const ipv6hdr* h = ipv6_hdr(skb);
    if (ipv6_addr_is_multicast(&h->daddr)) {
        NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
        return 0;
    }
    // Such a source names an IPv4 peer, which a real IPv6 packet cannot come from, and a SYN-ACK
    // could not be routed back to it over IPv6.
    if (ipv6_addr_v4mapped(&h->saddr)) {
        ip6_stats_add(ns, skb->dev ? inet6_dev_peek(skb->dev) : nullptr, IP6_MIB_INHDRERRORS, 1);
        return 0;
    }
    return tcp_listener_syn(&tcp6_request_ops, &tcp6_request_family, sk, skb);
}

// ---- children ----

extern "C" void tcp6_mapped_child_init(struct sock* newsk, const struct sock* listener, skbuff* skb) {
    ipv6_sock_info* np = np_of(newsk);
    *np = *np_of(listener);
    mapped(newsk->sk_rcv_saddr, (u8*)&np->saddr);
    conn_sk(newsk)->af_ops = &tcp6_mapped_ops;
    newsk->sk_backlog_rcv = tcp_ipv4_socket_deliver;
    // Copying the listener's record also copied its pointers. The lists, the kept packet and the
    // options still belong to the listener, so the child must let go of them or both would free
    // them.
    np->ipv6_mc_list = np->ipv6_ac_list = np->ipv6_fl_list = nullptr;
    np->pktoptions = nullptr;
    np->rxpmtu = nullptr;
    np->opt = nullptr;
    np->mcast_oif = skb->iif;
    np->mcast_hops = ip_hdr(skb)->ttl;
    np->flow_label = 0;
}

// Turns a finished handshake into a connected child. A route passed in is released here when the
// accept queue is full or no child can be made, and is otherwise stored in the child; with a null
// dst the route is looked up from the request. Failures return null and count a listen drop.
extern "C" struct sock* tcp6_create_child(const struct sock* sk, skbuff* skb, conn_request* req, dst_record* dst,
                                          conn_request* req_unhash, bool* own_req) {
    if (!tcp_skb_is_ipv6(skb)) return tcp_ipv4_make_child(sk, skb, req, dst, req_unhash, own_req);
    net* ns = sock_net(sk);
    const ipv6hdr* h = ipv6_hdr(skb);
    ipv6_flow_key fl6;
    // A full queue is counted twice over, as an overflow here and as a drop at the end, so the
    // overflow counter tells what share of the drops it caused.
    if (conn_accept_queue_full(sk)) {
        NET_INC_STATS(ns, NET_MIB_LISTENOVERFLOWS);
        if (dst) dst_release(dst);
        goto drop;
    }
    if (!dst) dst = ipv6_conn_route_request(sk, &fl6, req);
    if (!dst) goto drop;
    {
        struct sock* newsk = tcp_child_from_request(sk, req, skb);
        if (!newsk) {
            dst_release(dst);
            goto drop;
        }
        ipv6_sock_info* newnp = np_of(newsk);
        *newnp = *np_of(sk);
        // Has to follow the copy of the listener's record, because it stores the route's cookie in
        // the child's record and the copy would overwrite it.
        tcp6_set_rx_route(newsk, skb);
        newnp->saddr = *sk_v6_rcv_saddr(newsk);
        // These still point at what the listener owns; the transmit options get a copy of their
        // own further down.
        newnp->ipv6_mc_list = newnp->ipv6_ac_list = newnp->ipv6_fl_list = nullptr;
        newnp->pktoptions = nullptr;
        newnp->rxpmtu = nullptr;
        newnp->opt = nullptr;
        newnp->mcast_oif = skb->iif;
        newnp->mcast_hops = h->hop_limit;
        newnp->flow_label = 0;
        if (inet_test_bit(INET_FLAGS_REPFLOW, sk)) newnp->flow_label = ipv6_flowlabel_of(h);
        inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;
        inet_sk(newsk)->inet_opt = nullptr;
        inet_sk(newsk)->mc_list = nullptr;
        // The listener's transmit options, copied for the child.
        ipv6_tx_options* opt = ipv6_txopts_clone(newsk, np_of(sk)->opt);
        newnp->opt = opt;
        // The room that segments must leave for extension headers: options of 8 and 24 bytes make
        // it 32. If there are none, or copying them failed, it is 0.
        conn_sk(newsk)->ext_header_len = opt ? (u16)(opt->opt_flen + opt->opt_nflen) : 0;
        ipv6_socket_store_route(newsk, dst, sk_v6_daddr(newsk), &newnp->saddr);
        // The capabilities of the route the child now holds.
        dst_hold_ref(dst);
        newsk->sk_gso_type = SKB_GSO_TCPV6;
        sk_adopt_route_caps(newsk, dst);
        // own_req reports whether this call was the one that put the child in place. The kept SYN
        // is moved only in that case, since otherwise the request is not this call's to change.
        struct sock* child = tcp_child_finish(sk, newsk, dst, req_unhash, own_req);
        if (child && *own_req && req->pktopts) {
            // The SYN's options become the child's.
            skbuff* c = tcp6_options_clone(req->pktopts, child);
            if (c) ipv6_cb_restore(c);
            // Null when the clone failed, and the child then starts without stored options. The
            // request's packet is released either way and its pointer cleared for
            // tcp6_request_destroy.
            newnp->pktoptions = c;
            kfree_skb(req->pktopts);
            req->pktopts = nullptr;
        }
        return child;
    }
drop:
    NET_INC_STATS(ns, NET_MIB_LISTENDROPS);
    return nullptr;
}

// ---- receive ----

extern "C" int tcp6_sock_receive(struct sock* sk, skbuff* skb) {
    // An IPv6 listener can be given IPv4 segments as well, so the packet's own family decides and
    // not the socket's.
    if (!tcp_skb_is_ipv6(skb)) return tcp_ipv4_socket_deliver(sk, skb);
    ipv6_sock_info* np = np_of(sk);
    // A copy for the options step, taken before the core consumes it.
    skbuff* opt_skb = np->rxopt && sk->sk_state != TCP_LISTEN ? tcp6_options_clone(skb, sk) : nullptr;
    // The fast path. Before the core runs, a kept input route is dropped if the segment came in on
    // another interface, or if the route fails its check against the cookie or has none to offer.
    // tcp6_set_rx_route can then store a fresh one.
    if (sk->sk_state == TCP_ESTABLISHED) {
        sk_napi_id_record(sk, skb);
        // A kept input route that no longer fits the connection's segments.
        dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
        if (dst && dst != skb_dst(skb) &&
            ((u32)inet_sk(sk)->rx_dst_ifindex != skb->iif || !dst->ops->check || !dst->ops->check(dst, np->rx_dst_cookie)))
            dst_release(__atomic_exchange_n(&inet_sk(sk)->rx_dst, (dst_record*)nullptr, __ATOMIC_ACQ_REL));
        tcp_input_established(sk, skb);
    } else if (tcp_state_input(sk, skb)) {
        // A nonzero result asks for a reset and leaves the segment to be freed here; in the other
        // cases the core has already consumed it.
        tcp6_send_reset(sk, skb, RST_NOT_SPECIFIED);
        kfree_skb(skb);
    }
    // Must wait until the core is done, since the comparison in tcp6_keep_options uses the
    // recv_next it has just advanced.
    if (opt_skb) tcp6_keep_options(sk, opt_skb);
    return 0;
}

namespace {

void csum_error(net* ns, skbuff* skb) {
    TCP_INC_STATS(ns, TCP_MIB_CSUMERRORS);
    TCP_INC_STATS(ns, TCP_MIB_INERRS);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_CSUM);
}

// Delivers to a full or listening socket: hop-limit floor, filter, then
// directly or through the backlog of a socket its owner holds.
int deliver_to_socket(net* ns, struct sock* sk, skbuff* skb, unsigned doff) {
    // Arrives with a reference on sk, which each way out of the function gives back.
    ipv6_sock_info* np = np_of(sk);
    // Routers lower the hop limit, so a floor of 255 admits only segments from the same link; zero
    // switches the test off.
    if (np && np->min_hopcount && ipv6_hdr(skb)->hop_limit < np->min_hopcount) {
        NET_INC_STATS(ns, NET_MIB_TCPMINTTLDROP);
        sock_put(sk);
        kfree_skb(skb);
        return 0;
    }
    // A filter may cut the segment short. The length from before lets the recorded end of the
    // segment be pulled back by the bytes removed, so the core does not count data that is no
    // longer there.
    const unsigned before = skb->len;
    if (sk_filter_trim_cap(sk, skb, doff) || tcp_filter_cut_segment_end(skb, before)) {
        sock_put(sk);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
        return 0;
    }
    // The device may go away while the segment waits in a queue. From here on skb->iif tells where
    // it came in.
    skb->dev = nullptr;
    // Whether an owner holds the socket is tested under this lock, so ownership cannot change
    // between the test and the delivery or queueing.
    bh_lock_sock(sk);
    if (sk->sk_state != TCP_LISTEN) {
        sk_incoming_cpu_note(sk);
        tcp_segs_in_count(sk, skb);
    }
    if (!sock_owned_by_user(sk)) {
        tcp6_sock_receive(sk, skb);
    } else {
        // A route borrowed for this receive only is held to wait.
        skb_dst_force(skb);
        // The backlog is bounded by both buffers together: 131072 and 87040 bytes allow 218112. A
        // refused segment is freed here and counted by cause.
        if (int err = sk_backlog_add(sk, skb, (unsigned)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
            NET_INC_STATS(ns, err == -ENOMEM ? NET_MIB_PFMEMALLOCDROP : NET_MIB_TCPBACKLOGDROP);
            kfree_skb(skb);
        }
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return 0;
}

}  // namespace

// Returns 0 on all paths, with the segment freed or handed on. Validation comes first, then the
// control block is filled, and then the socket is found and treated according to its state.
extern "C" int tcp6_receive(skbuff* skb) {
    net* ns = skb_net6(skb);
    if (skb->pkttype != PACKET_HOST) {
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return 0;
    }
    TCP_INC_STATS(ns, TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(tcphdr))) {
        TCP_INC_STATS(ns, TCP_MIB_INERRS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return 0;
    }
    skb_reset_transport_header(skb);
    tcphdr* th = tcp_hdr(skb);
    unsigned doff = tcp_hdrlen_of(th);
    // The first 20 bytes were needed just to read the header length. Now that length is checked,
    // since 16 would be shorter than the fixed part, and the options are pulled in too.
    if (doff < sizeof(tcphdr) || !pskb_may_pull(skb, doff)) {
        TCP_INC_STATS(ns, TCP_MIB_INERRS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return 0;
    }
    // Pulling can move the packet's headers, so the old pointer is no longer valid and the IPv6
    // header is first read after this point.
    th = tcp_hdr(skb);
    const ipv6hdr* h = ipv6_hdr(skb);
    // A nonzero sum means damage. The sum is skipped when the device has verified it, or when a
    // local sender left it to be finished by a device the segment never passed through.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
        csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, skb->len, IPPROTO_TCP,
                        skb_checksum(skb, 0, (int)skb->len, 0))) {
        csum_error(ns, skb);
        return 0;
    }
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    int iif = skb->iif;
    memset(cb, 0, sizeof(*cb));
    cb->seg_start = ip4_ntoh(th->seq);
    // One past the last sequence number used. A FIN with sequence 1000, length 120 and a 20-byte
    // header ends at 1000 + 1 + 120 - 20 = 1101.
    cb->seg_end = cb->seg_start + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len - doff;
    cb->ack_seq = ip4_ntoh(th->ack_seq);
    cb->seg_flags = th->flags;
    cb->iif = iif;
    u16 hnum = ntohs(th->dest);
    // Connections are in the namespace's own table if it has one, and otherwise in the global one;
    // listeners are looked up in the global table in both cases.
    conn_hash_tables* hinfo = net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
    struct sock* sk;
    if (skb->sk && skb->release_hook == sock_edemux_release) {
        // Found before routing: take the socket over with its reference.
        sk = skb->sk;
        skb->sk = nullptr;
        // Without clearing the hook, freeing the segment would return the reference this function
        // now relies on.
        skb->release_hook = nullptr;
    } else {
        sk = ipv6_lookup_established(ns, hinfo, &h->saddr, th->source, &h->daddr, hnum, iif, 0);
    }
    // The established lookup returns a socket with a reference, the listener lookup one without.
    // The flag remembers which, so that deliver_to_socket is handed exactly one to give back.
    bool refcounted = true;
lookup:
    if (!sk) {
        sk = ipv6_lookup_listener(ns, &tcp_hashinfo, skb, (int)doff, &h->saddr, th->source, &h->daddr, hnum, iif, 0);
        refcounted = false;
    }
    if (!sk) {
        tcp6_send_reset(nullptr, skb, RST_NO_SOCKET);
        kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
        return 0;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        timewait_rec* tw = tw_rec(sk);
        u32 isn = 0;
        int verdict = tcp_timewait_segment(tw, skb, th, &isn);
        switch (verdict) {
        case 3: {  // a new connection's SYN
            struct sock* sk2 =
                ipv6_lookup_listener(ns, &tcp_hashinfo, skb, (int)doff, &h->saddr, th->source, &h->daddr, hnum, iif, 0);
            if (sk2) {
                // The old record gives way so the same address and port pair can be used again.
                // The listener came without a reference, so one is taken for delivery.
                twsk_unschedule_and_release(tw);
                cb->when = isn;  // carries the initial sequence to the request
                sock_hold(sk2);
                return deliver_to_socket(ns, sk2, skb, doff);
            }
            // With nobody listening any more, the SYN is answered from the record like any other
            // segment.
            tcp6_timewait_ack(tw, skb);
            timewait_put(tw);
            break;
        }
        case 2:
        case 4: {
            bool oow = verdict == 4;
            tcp6_timewait_ack(tw, skb, oow);
            timewait_put(tw);
            break;
        }
        case 1:
            // The reset reads the record's interface, label and hash, so it is sent before the
            // record is released.
            tcp6_send_reset(&tw->sk, skb, RST_NOT_SPECIFIED);
            twsk_unschedule_and_release(tw);
            break;
        }
        kfree_skb(skb);
        return 0;
    }
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        // Zero means the segment has been dealt with. Otherwise the request vanished meanwhile,
        // perhaps because another CPU completed it, so the connection is looked for before the
        // listener; the new result has a reference of its own.
        if (tcp_request_socket_receive(conn_req(sk), skb, tcp6_send_reset)) {
            // The request is gone: the lookup starts over.
            sk = ipv6_lookup_established(ns, hinfo, &h->saddr, th->source, &h->daddr, hnum, iif, 0);
            refcounted = true;
            goto lookup;
        }
        return 0;
    }
    if (!refcounted) sock_hold(sk);
    return deliver_to_socket(ns, sk, skb, doff);
}

// ---- errors ----

extern "C" void tcp6_mtu_reduced(struct sock* sk) {
    // May run long after the ICMPv6 message, when the owner releases the socket, so the state is
    // tested again.
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) return;
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 mtu = READ_ONCE(tp->icmp_mtu);
    // A segment of ours refused at the very MTU its size was worked out
    // for: the room left for extension headers is not what they take. The
    // size follows what the segments carry, and the data that could not
    // leave goes at once rather than at the next probe.
    rcu_read_lock();
    const ipv6_tx_options* opt = rcu_dereference(np_of(sk)->opt);
    const u16 opt_len = opt ? (u16)(opt->opt_flen + opt->opt_nflen) : 0;
    rcu_read_unlock();
    if (icsk->ext_header_len != opt_len) {
        // Has to be updated before tcp_sync_mss, which subtracts it. With 24 bytes of options but
        // 0 recorded, segments sized for an MTU of 1400 would be 1424 bytes long and be refused
        // each time.
        icsk->ext_header_len = opt_len;
        tcp_sync_mss(sk, icsk->path_mtu_cookie);
        tcp_mtu_shrink_retransmit(sk);
        tcp_push_pending(sk);
    }
    // Only a smaller size needs work. Without options an MTU of 1280 gives 1280 - 40 - 20 = 1220,
    // so a socket already sending 1220 bytes or less stops here.
    if ((u32)tcp_mss_for_mtu(sk, (int)mtu) >= tp->mss_cache) return;
    ipv6_flow_key fl6;
    dst_record* dst = conn_route_or_error(sk, &fl6);
    if (!dst) return;
    if (dst->ops->update_pmtu) dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
    dst_release(dst);
    // Recording the new MTU may have replaced the route, so it is looked up again and the MTU is
    // read from whatever is valid now.
    dst = conn_route_or_error(sk, &fl6);
    if (!dst) return;
    u32 route_mtu = dst->ops->mtu ? dst->ops->mtu(dst) : 0;
    // The size only goes down here: a cookie of 1500 with a route MTU of 1400 shrinks it, while a
    // larger route MTU changes nothing.
    if (route_mtu && conn_sk(sk)->path_mtu_cookie > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_mtu_shrink_retransmit(sk);
    }
    dst_release(dst);
}

extern "C" int tcp6_err_handler(skbuff* skb, void*, u8 type, u8 code, int offset, u32 info) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* qh = (const ipv6hdr*)skb->data;
    const tcphdr* qth = (const tcphdr*)(skb->data + offset);
    u32 seq = ip4_ntoh(qth->seq);
    int dif = skb->dev->ifindex;
    conn_hash_tables* hinfo = net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
    // The quoted packet was sent by this host, so its destination is the peer and its source is
    // the local end, the reverse of tcp6_receive.
    struct sock* sk = ipv6_lookup_established(ns, hinfo, &qh->daddr, qth->dest, &qh->saddr, ntohs(qth->source), dif, 0);
    if (!sk) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return -ENOENT;
    }
    int err;
    int fatal = icmp6_error_to_errno(type, code, &err);
    if (sk->sk_state == TCP_TIME_WAIT) {
        timewait_put(tw_rec(sk));
        return 0;
    }
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        tcp_request_icmp_error(conn_req(sk), seq, fatal);
        return 0;
    }
    tcp_endpoint* tp = tcp_sk(sk);
    ipv6_sock_info* np = np_of(sk);
    bh_lock_sock(sk);
    bool owned = sock_owned_by_user(sk);
    // Type 2, packet too big, is not counted because its work is put off until the socket is
    // released and not lost.
    if (owned && type != 2) NET_INC_STATS(ns, EXT_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE) goto out;
    if (np->min_hopcount && qh->hop_limit < np->min_hopcount) {
        NET_INC_STATS(ns, NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    // The quoted sequence must belong to data still in flight. With send_unacked at 5000 and
    // send_next at 8000, an error about 4000 is stale and is only counted.
    if (sk->sk_state != TCP_LISTEN && !between(seq, tp->send_unacked, tp->send_next)) {
        NET_INC_STATS(ns, EXT_OUTOFWINDOWICMPS);
        goto out;
    }
    // Type 137 is a redirect. It changes the socket's cached route, so it is passed over while the
    // owner may be using that route.
    if (type == 137) {
        if (!owned) {
            dst_record* dst = sk_dst_revalidate(sk, np->dst_cookie);
            if (dst && dst->ops->redirect) dst->ops->redirect(dst, sk, skb);
        }
        goto out;
    }
    if (type == 2) {
        // IPv6 links carry at least 1280 bytes, so a smaller report is ignored. The two discovery
        // modes named here do not follow reported MTUs at all.
        if (sk->sk_state == TCP_LISTEN || np->pmtudisc == IP_PMTUDISC_INTERFACE || np->pmtudisc == IP_PMTUDISC_OMIT ||
            info < 1280)
            goto out;
        // Stored first because tcp6_mtu_reduced reads it, now or at release. While the owner holds
        // the socket, the message that sets the flag takes a reference for the deferred work;
        // later ones find it set and only replace the value.
        WRITE_ONCE(tp->icmp_mtu, info);
        if (!owned)
            tcp6_mtu_reduced(sk);
        else if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, DEFER_MTU_REDUCED, __ATOMIC_ACQ_REL) &
                   DEFER_MTU_REDUCED))
            sock_hold(sk);
        goto out;
    }
    // Before the connection is up an error ends the attempt at once, unless the owner holds the
    // socket, when it is left as the soft error.
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        ipv6_errq_icmp(sk, skb, -err, qth->dest, info, (u8*)qth);
        if (!owned)
            tcp_close_with_error(sk, -err);
        else
            WRITE_ONCE(sk->sk_err_soft, -err);
        goto out;
    }
    // Type 1 with code 0 means no route to the destination, so the missing ACKs need not be due to
    // congestion and the timer's backoff may be taken back.
    if (sk->sk_state != TCP_LISTEN && type == 1 && code == 0) tcp_rto_revert_on_unreach(sk, seq);
    // An established connection survives ICMPv6 errors by default: the soft error is merely
    // remembered. Only a socket that asked for errors is told at once.
    if (!owned && np->recverr) {
        WRITE_ONCE(sk->sk_err, -err);
        sk->sk_error_report(sk);
    } else {
        WRITE_ONCE(sk->sk_err_soft, -err);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
    return 0;
}

// ---- connect ----

namespace {

int tcp6_pre_connect(struct sock*, sockaddr*, int addr_len) { return addr_len < SIN6_LEN_RFC2133 ? -EINVAL : 0; }

}  // namespace

// Checks and completes the destination, then takes one of two ways: a mapped address goes to the
// IPv4 connect, and others are routed, hashed and started here. Success leaves the SYN sent or
// deferred for fast open. On failure the destination port and the route capabilities are cleared
// so that the socket can try again.
extern "C" int tcp6_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    sockaddr_in6* usin = (sockaddr_in6*)uaddr;
    inet_sock* inet = inet_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    ipv6_sock_info* np = np_of(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    net* ns = sock_net(sk);
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    ipv6_flow_key* fl6 = &np->cork_fl6;
    memset(fl6, 0, sizeof(*fl6));
    // The mask drops the version and the two ECN bits of the traffic class, leaving the other six
    // and the flow label.
    if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) fl6->flowlabel = usin->sin6_flowinfo & 0x0fcfffffu;
    in6_addr daddr = usin->sin6_addr;
    if (ipv6_addr_any(&daddr)) {
        if (ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk)))
            ipv6_addr_set_v4mapped(INADDR_LOOPBACK, &daddr);
        else
            daddr = in6addr_loopback;
    }
    u32 addr_type = ipv6_addr_type(&daddr);
    if (addr_type & IPV6_ADDR_MULTICAST) return -ENETUNREACH;
    if (addr_type & IPV6_ADDR_LINKLOCAL) {
        // The older, shorter address form ends before sin6_scope_id, so the field is read only if
        // the caller passed it. A link-local peer needs an interface from one of the two sources,
        // and they must not disagree.
        if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id) return -EINVAL;
            sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
        }
        if (!sk->sk_bound_dev_if) return -EINVAL;
    }
    // Timestamps remembered from another peer would make this one's segments look old. Clearing
    // write_end_seq makes the code below draw a new initial sequence; connecting to the same peer
    // again keeps all three.
    if (tp->rx_opt.peer_ts_recent_time && !ipv6_addr_equal(sk_v6_daddr(sk), &daddr)) {
        tp->rx_opt.peer_ts_recent = 0;
        tp->rx_opt.peer_ts_recent_time = 0;
        WRITE_ONCE(tp->write_end_seq, 0);
    }
    *sk_v6_daddr(sk) = daddr;
    np->flow_label = fl6->flowlabel;
    int err;
    if (addr_type & IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only) return -ENETUNREACH;
        u16 exthdrlen = icsk->ext_header_len;
        sockaddr_in sin = {AF_INET, usin->sin6_port, daddr.s6_addr32[3], {}};
        // Switched before the call because the IPv4 connect may already send the SYN through these
        // operations. If it fails, the operations, the backlog handler and the header length go
        // back, so the socket is a native one again.
        icsk->af_ops = &tcp6_mapped_ops;
        sk->sk_backlog_rcv = tcp_ipv4_socket_deliver;
        err = tcp_ipv4_connect(sk, (sockaddr*)&sin, sizeof(sin));
        if (err) {
            icsk->ext_header_len = exthdrlen;
            icsk->af_ops = &tcp6_conn_ops;
            sk->sk_backlog_rcv = tcp6_sock_receive;
            goto failure;
        }
        // The IPv4 connect may have chosen the local address, so the v6 fields are filled in
        // afterwards.
        mapped(inet->inet_saddr, (u8*)&np->saddr);
        mapped(sk->sk_rcv_saddr, sk->sk_v6_rcv_saddr);
        return 0;
    }
    {
        in6_addr* saddr = ipv6_addr_any(sk_v6_rcv_saddr(sk)) ? nullptr : sk_v6_rcv_saddr(sk);
        u32 txhash = get_random_u32();
        sk->sk_txhash = txhash ? txhash : 1;
        fl6->proto = IPPROTO_TCP;
        fl6->daddr = daddr;
        fl6->saddr = saddr ? *saddr : np->saddr;
        fl6->flowlabel |= (u32)np->tclass << IPV6_TCLASS_SHIFT;
        fl6->oif = sk->sk_bound_dev_if;
        fl6->mark = sk->sk_mark;
        fl6->dport = usin->sin6_port;
        fl6->sport = inet->inet_sport;
        fl6->uid = (u32)sk->sk_uid;
        in6_addr final;
        in6_addr* final_p = ipv6_flow_update_dst(fl6, np->opt, &final);
        if (!ns->ipv6.sysctl.multipath_hash_policy) fl6->mp_hash = (sk->sk_txhash >> 1) ? (sk->sk_txhash >> 1) : 1;
        dst_record* dst = ipv6_dst_lookup_flow(ns, sk, fl6, final_p);
        if (IS_ERR(dst)) {
            err = (int)PTR_ERR(dst);
            goto failure;
        }
        if (!saddr) {
            // The socket had no address, so it is moved in the table of bound addresses before the
            // source found by the lookup is stored. If the move fails, the route is released and
            // the address stays unset.
            err = inet_bind2_move_saddr(sk, LOOPBACK4_IPV6);
            if (err) {
                dst_release(dst);
                goto failure;
            }
            *sk_v6_rcv_saddr(sk) = fl6->saddr;
            saddr = sk_v6_rcv_saddr(sk);
        }
        np->saddr = *saddr;
        inet->inet_saddr = LOOPBACK4_IPV6;
        ipv6_socket_store_route(sk, dst, &daddr, saddr);
        dst_hold_ref(dst);
        sk->sk_gso_type = SKB_GSO_TCPV6;
        sk_adopt_route_caps(sk, dst);
        icsk->ext_header_len = np->opt ? (u16)(np->opt->opt_flen + np->opt->opt_nflen) : 0;
        tp->rx_opt.peer_mss_limit = TCP6_MSS_CLAMP;
        sk->sk_dport = usin->sin6_port;
        sk->sk_daddr = LOOPBACK4_IPV6;
        // The local port may still be zero; ipv6_hash_connect chooses it and enters the socket in
        // the tables. State, addresses and remote port must be set by then, and the initial
        // sequence, which is hashed from both ports, has to come after.
        tcp_change_state(sk, TCP_SYN_SENT);
        err = ipv6_hash_connect(&net_tcp(ns)->tw, sk);
        if (err) goto late_failure;
        // A socket in repair mode brings its own sequence numbers. Otherwise a write_end_seq kept
        // from an earlier connection to this peer is not replaced.
        if (!tp->repair) {
            tcp_seq_and_ts_off st = secure_tcpv6_hash(ns, &np->saddr, &daddr, inet->inet_sport, sk->sk_dport);
            if (!tp->write_end_seq) WRITE_ONCE(tp->write_end_seq, st.seq);
            tp->tstamp_offset = st.ts_off;
        }
        // With fast open the SYN may wait for the first data. The result is then already in err
        // and nothing is sent yet.
        if (tcp_fastopen_connect_defer(sk, &err)) return err;
        if (err) goto late_failure;
        err = tcp_connect_start(sk);
        if (err) goto late_failure;
        return 0;
    }
late_failure:
    // From this label on the socket may be in the tables; closing it takes it out before its port
    // and address are cleared.
    tcp_change_state(sk, TCP_CLOSE);
    inet_bind2_clear_saddr(sk);
failure:
    sk->sk_dport = 0;
    sk->sk_route_caps = 0;
    return err;
}

// ---- the protocol record ----

namespace {

int tcp6_init_sock(struct sock* sk) {
    tcp_sock_init_common(sk);
    conn_sk(sk)->af_ops = &tcp6_conn_ops;
    return 0;
}

}  // namespace

proto_record tcpv6_prot;

// ---- per namespace: the control socket and /proc/net/tcp6 ----

namespace {

// The socket never carries a connection: tcp6_send_response uses it to transmit, and as the
// routing identity where no full socket exists.
int tcp6_net_init(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (!tn) return -ENOMEM;
    return inet_ctl_sock_make(&tn->ctl_sk6, AF_INET6, SOCK_RAW, IPPROTO_TCP, ns);
}

void tcp6_net_exit(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (!tn || !tn->ctl_sk6) return;
    if (tn->ctl_sk6->sk_socket) sock_release(tn->ctl_sk6->sk_socket);
    tn->ctl_sk6 = nullptr;
}

const char kHeader6[] = "  sl  local_address                         remote_address                        st "
                        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// An address as four 32-bit words, in the order of the bytes.
void addr_words(const u8* a, u32 w[4]) {
    // The words are printed as host numbers, so on a little-endian machine ::1 ends in 01000000.
    for (int i = 0; i < 4; i++) memcpy(&w[i], a + 4 * i, 4);
}

void show6_full(seq_file* m, struct sock* sk, int i, user_namespace* uns) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    // The codes in the tr column are 1 for the retransmit group, 4 for the zero-window probe, 2
    // for keepalive and 0 for none; show6_tw uses 3. Keepalive is shown only if neither of the
    // others is pending.
    int timer_active = 0;
    unsigned long expires = 0;
    if ((icsk->timer_event == ICSK_TIME_RETRANS || icsk->timer_event == ICSK_TIME_LOSS_PROBE ||
         icsk->timer_event == ICSK_TIME_REO_TIMEOUT) &&
        timer_pending(&icsk->retransmit_timer)) {
        timer_active = 1;
        expires = tcp_proc_ticks_left(icsk->timeout);
    } else if (icsk->timer_event == ICSK_TIME_PROBE0 && timer_pending(&icsk->retransmit_timer)) {
        timer_active = 4;
        expires = tcp_proc_ticks_left(icsk->timeout);
    } else if (timer_pending(&icsk->keepalive_timer)) {
        timer_active = 2;
        expires = tcp_proc_ticks_left(icsk->keepalive_timer.expires);
    }
    int rx_queue;
    if (sk->sk_state == TCP_LISTEN) {
        rx_queue = (int)READ_ONCE(sk->sk_ack_backlog);
    } else {
        rx_queue = (int)(READ_ONCE(tp->recv_next) - READ_ONCE(tp->read_seq));
        // The two counters are read without the socket's lock and may be from different moments,
        // so the difference can briefly be negative.
        if (rx_queue < 0) rx_queue = 0;
    }
    // The last column depends on the state: a listener's fast-open queue limit, otherwise the
    // slow-start threshold, or -1 while that has never been lowered.
    int last = sk->sk_state == TCP_LISTEN ? icsk->listen_q.fastopenq.max_qlen
               : tp->slow_start_thresh >= TCP_INFINITE_SSTHRESH ? -1
                                                               : (int)tp->slow_start_thresh;
    u32 s[4], d[4];
    addr_words(sk->sk_v6_rcv_saddr, s);
    addr_words(sk->sk_v6_daddr, d);
    bool pingpong = icsk->ack_state.interactive_count >= 1;
    seq_printf(m,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK "
               "%lu %lu %u %u %d\n",
               i, s[0], s[1], s[2], s[3], sk->sk_num, d[0], d[1], d[2], d[3], ntohs(sk->sk_dport), sk->sk_state,
               sk->sk_state == TCP_LISTEN ? 0 : tp->write_end_seq - tp->send_unacked, rx_queue, timer_active,
               expires, icsk->retransmit_count, from_kuid_munged(uns, sk->sk_uid), icsk->probe_count,
               (unsigned long long)sk->sk_ino, (int)refcount_read(&sk->sk_refcnt), sk,
               (unsigned long)(icsk->rto_cur / 10), (unsigned long)(icsk->ack_state.ack_timeout / 10),
               (icsk->ack_state.quick_acks_left << 1) | (pingpong ? 1 : 0), tp->cong_window, last);
}

void show6_req(seq_file* m, conn_request* req, int i, user_namespace* uns) {
    u32 s[4], d[4];
    addr_words(req->sk.sk_v6_rcv_saddr, s);
    addr_words(req->sk.sk_v6_daddr, d);
    seq_printf(m,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n",
               i, s[0], s[1], s[2], s[3], req->sk.sk_num, d[0], d[1], d[2], d[3], ntohs(req->sk.sk_dport),
               TCP_SYN_RECV, 0, 0, 1, tcp_proc_ticks_left(req->rsk_timer.expires), req->num_timeout & 0x7f,
               from_kuid_munged(uns, req->rsk_listener->sk_uid), 0, 0, 0, req);
}

void show6_tw(seq_file* m, timewait_rec* tw, int i) {
    u32 s[4], d[4];
    addr_words(tw->sk.sk_v6_rcv_saddr, s);
    addr_words(tw->sk.sk_v6_daddr, d);
    // Prints tw_substate, since sk_state is TCP_TIME_WAIT for all these records. Queues and uid
    // have no source any more and are zero.
    seq_printf(m,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n",
               i, s[0], s[1], s[2], s[3], tw->sk.sk_num, d[0], d[1], d[2], d[3], ntohs(tw->sk.sk_dport),
               tw->tw_substate, 0, 0, 3, tcp_proc_ticks_left(tw->tw_timer.expires), 0, 0, 0, 0,
               (int)refcount_read(&tw->sk.sk_refcnt), tw);
}

// The header text's address also serves as the token for the first record, and tcp6_seq_show
// recognises it by comparing pointers.
void* tcp6_seq_start(seq_file* m, s64* pos) { return tcp_seq_start_family(m, pos, AF_INET6, (void*)kHeader6); }
void* tcp6_seq_next(seq_file* m, void* v, s64* pos) {
    return tcp_seq_next_family(m, v, pos, AF_INET6, (void*)kHeader6);
}

int tcp6_seq_show(seq_file* m, void* v) {
    if (v == (void*)kHeader6) {
        seq_puts(m, kHeader6);
        return 0;
    }
    auto* st = (tcp_seq_state*)m->sf_private;
    struct sock* sk = (struct sock*)v;
    // Uids are shown as the user namespace of whoever opened the file sees them.
    user_namespace* uns = m->sf_file->cred->user_ns;
    if (sk->sk_state == TCP_TIME_WAIT)
        show6_tw(m, tw_rec(sk), st->num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        show6_req(m, conn_req(sk), st->num, uns);
    else
        show6_full(m, sk, st->num, uns);
    return 0;
}

const seq_ops tcp6_seq_ops = {tcp6_seq_start, tcp_seq_stop_bh, tcp6_seq_next, tcp6_seq_show};

}  // namespace

extern "C" int tcp6_proc_net_init(net* ns) {
    if (!proc_create_net_data("tcp6", 0444, ns->proc_net, &tcp6_seq_ops, sizeof(tcp_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}

extern "C" void tcp6_proc_net_exit(net* ns) { remove_proc_entry("tcp6", ns->proc_net); }

namespace {

pernet_operations tcp6_net_ops = {{}, tcp6_net_init, tcp6_net_exit, nullptr};
pernet_operations tcp6_proc_ops = {{}, tcp6_proc_net_init, tcp6_proc_net_exit, nullptr};

const inet6_upper_proto tcpv6_upper_proto = {tcp6_receive, tcp6_err_handler, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

inet_switch_entry tcpv6_switch = {{}, SOCK_STREAM, IPPROTO_TCP, &tcpv6_prot, &inet6_stream_ops,
                                  INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK};

}  // namespace

extern "C" int tcp6_init() {
    // The core's operations but for what the family supplies.
    tcpv6_prot = tcp_prot;
    tcpv6_prot.pre_connect = tcp6_pre_connect;
    tcpv6_prot.connect = tcp6_connect;
    tcpv6_prot.init = tcp6_init_sock;
    tcpv6_prot.backlog_rcv = tcp6_sock_receive;
    tcpv6_prot.rsk_prot = &tcp6_request_ops;
    tcpv6_prot.twsk_prot = &tcp6_timewait_ops;
    // The copied cache belongs to tcp_prot, whose objects lack the IPv6 part. Cleared here, so
    // that registration makes one of the larger size.
    tcpv6_prot.slab = nullptr;
    tcpv6_prot.obj_size = sizeof(tcp6_sock);
    tcpv6_prot.ipv6_pinfo_offset = offsetof(tcp6_sock, inet6);
    // The copied links would lead into the list that tcp_prot is on.
    INIT_LIST_HEAD(&tcpv6_prot.node);
    // Just five letters are copied, so the zeroes written here end the name and remove the rest of
    // the old one.
    memset(tcpv6_prot.name, 0, sizeof(tcpv6_prot.name));
    memcpy(tcpv6_prot.name, "TCPv6", 5);
    int err = proto_register(&tcpv6_prot, 1);
    if (err) return err;
    // The caches of its requests and time-wait records ("request_sock_TCPv6",
    // "tw_sock_TCPv6").
    if ((err = conn_proto_ops_register(&tcpv6_prot))) goto out_proto;
    if (inet6_upper_proto_add(&tcpv6_upper_proto, IPPROTO_TCP) < 0) {
        pr_err("IPv6: %s: Cannot add TCP protocol\n", __func__);
        err = -EAGAIN;
        goto out_proto;
    }
    inet6_switch_register(&tcpv6_switch);
    if ((err = register_pernet_subsys(&tcp6_net_ops))) goto out_upper;
    if ((err = register_pernet_subsys(&tcp6_proc_ops))) goto out_net;
    return 0;
// Each label undoes one step and falls through to the steps before it, so a jump must name the
// last step that succeeded.
out_net:
    unregister_pernet_subsys(&tcp6_net_ops);
out_upper:
    inet6_upper_proto_del(&tcpv6_upper_proto, IPPROTO_TCP);
out_proto:
    proto_unregister(&tcpv6_prot);
    return err;
}

// As for UDPv6, the permanent switch entry goes with the family.
extern "C" void tcp6_exit() {
    // Runs in the reverse order of tcp6_init: the /proc file and the control sockets go before the
    // receive entry and the protocol record.
    unregister_pernet_subsys(&tcp6_proc_ops);
    unregister_pernet_subsys(&tcp6_net_ops);
    inet6_upper_proto_del(&tcpv6_upper_proto, IPPROTO_TCP);
    proto_unregister(&tcpv6_prot);
}

// Before routing: the established (or time-wait) socket of a segment for
// this host is attached to it, which spares the lookup after routing.
extern "C" void tcp6_early_demux(skbuff* skb) {
    if (skb->pkttype != PACKET_HOST) return;
    // The data still starts at the IPv6 header here, so the offset is 40 for a segment without
    // extension headers. Ports are read only after the pull has made them available.
    unsigned thoff = (unsigned)(skb_transport_header(skb) - skb->data);
    if (!pskb_may_pull(skb, thoff + sizeof(tcphdr))) return;
    const tcphdr* th = (const tcphdr*)skb_transport_header(skb);
    if (tcp_hdrlen_of(th) < sizeof(tcphdr)) return;
    const ipv6hdr* h = ipv6_hdr(skb);
    net* ns = dev_net(skb->dev);
    conn_hash_tables* hinfo = net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
    struct sock* sk =
        ipv6_lookup_established(ns, hinfo, &h->saddr, th->source, &h->daddr, ntohs(th->dest), skb->dev->ifindex, 0);
    if (!sk) return;
    // The lookup's reference passes to the segment. tcp6_receive recognises the hook and takes the
    // socket over; if the segment is dropped earlier, the hook returns the reference.
    skb->sk = sk;
    skb->release_hook = sock_edemux_release;
    // These two are not full sockets and have no kept route to read.
    if (sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV) return;
    // The connection's input route, while still good, spares the lookup.
    dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
    if (dst && dst->obsolete) dst = dst->ops->check ? dst->ops->check(dst, np_of(sk)->rx_dst_cookie) : nullptr;
    // Attached without a reference, so it is valid only within the current read section;
    // deliver_to_socket secures it before a segment goes to the backlog.
    if (dst && (u32)inet_sk(sk)->rx_dst_ifindex == skb->iif) skb_dst_set_noref(skb, dst);
}
