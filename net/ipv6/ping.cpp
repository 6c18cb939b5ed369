// Ping sockets of family 10: unprivileged ICMPv6 echo requests through
// datagram sockets of protocol 58. The ping core keeps the sockets by echo
// identifier, binds and receives; this file sends, fills the core's table
// of IPv6 operations and lists the sockets in /proc/net/icmp6.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/ping.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uio.h>

// Builds ICMPv6 echo messages from user data and plugs their socket type into the ping core and
// the IPv6 socket layer. A send runs through ping6_sendmsg, which checks the header, picks an
// interface and route, and queues the payload under the socket lock; icmp6_push_pending then
// completes the header and checksum and hands the queue to IPv6 output. ping6_init fills the
// shared pingv6_ops table before it registers the socket type, so a socket opened through that
// entry finds the table filled. ping6_exit swaps the table back to stubs.
extern "C" const socket_ops inet6_sockraw_ops;
extern "C" const char udp6_proc_header[];

namespace {

// pingv6_prot publishes this size and the offset of inet6, so generic IPv6 code locates the IPv6
// state by offset and not by knowing this type.
struct ping6_sock {
    ping_endpoint core;
    ipv6_sock_info inet6;
};

// Accepts the shorter RFC 2133 address, which has no scope id, whereas ping6_sendmsg insists on a
// full sockaddr_in6.
int ping6_pre_connect(struct sock*, sockaddr*, int addr_len) { return addr_len < SIN6_LEN_RFC2133 ? -EINVAL : 0; }

}  // namespace

// Writes the user's ICMPv6 header into the first buffer of the corked
// datagram with the checksum over the whole message, then sends it.
extern "C" int icmp6_push_pending(struct sock* sk, ipv6_flow_key* fl6, const icmphdr* thdr, int len) {
    skbuff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb) return 0;
    icmphdr* icmp6h = (icmphdr*)skb_transport_header(skb);
    memcpy(icmp6h, thdr, sizeof(*icmp6h));
    // The checksum field is part of the summed bytes, so it must be zero while the sum is taken.
    icmp6h->checksum = 0;
    u32 sum = 0;
    int pos = 0;
    // The queue is circular and ends when the walk meets its own head. Only bytes from the
    // transport header on are counted: a buffer with len 60 and its transport header 40 bytes in
    // adds 20. pos tells csum_block_add where the piece starts in the message, since a piece at an
    // odd offset has its bytes swapped in the 16-bit sum.
    for (skbuff* s = sk->sk_write_queue.next; s != (skbuff*)&sk->sk_write_queue; s = s->next) {
        u8* th = skb_transport_header(s);
        int tlen = (int)s->len - (int)(th - s->data);
        sum = csum_block_add(sum, skb_checksum(s, (int)(th - s->data), tlen, 0), pos);
        pos += tlen;
    }
    put_unaligned_be16(csum_ipv6_magic(fl6->saddr.s6_addr32, fl6->daddr.s6_addr32, (u32)len, IPPROTO_ICMPV6, sum),
                       &icmp6h->checksum);
    // The sum is already complete, so no later stage may be asked to fill it in.
    for (skbuff* s = sk->sk_write_queue.next; s != (skbuff*)&sk->sk_write_queue; s = s->next)
        s->ip_summed = CHECKSUM_NONE;
    return ipv6_push_pending_frames(sk);
}

extern "C" int ping6_sendmsg(struct sock* sk, msghdr* msg, size_t len) {
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    icmphdr user_icmph;
    int err = echo_sock_send_checks(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err) return err;
    ipv6_flow_key fl6{};
    const in6_addr* daddr;
    int oif = 0;
    if (msg->msg_name) {
        sockaddr_in6* u = (sockaddr_in6*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*u)) return -EINVAL;
        if (u->sin6_family != AF_INET6) return -EAFNOSUPPORT;
        daddr = &u->sin6_addr;
        if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) fl6.flowlabel = u->sin6_flowinfo & IPV6_FLOWINFO_MASK;
        if (u->sin6_scope_id && ipv6_addr_needs_scope(daddr)) oif = (int)u->sin6_scope_id;
    } else {
        // Without a destination in the call, only a connected socket knows where to send.
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
    }
    // The first nonzero source wins: scope id, bound device, sticky packet info, then the
    // multicast or unicast default.
    if (!oif) oif = sk->sk_bound_dev_if;
    if (!oif) oif = (int)np->sticky_pktinfo_ifindex;
    if (!oif && ipv6_addr_is_multicast(daddr))
        oif = np->mcast_oif;
    else if (!oif)
        oif = np->ucast_oif;
    u32 addr_type = ipv6_addr_type(daddr);
    // Refuses a scoped address with no interface, an IPv4-mapped address, and an interface that
    // contradicts the binding, such as scope id 3 on a socket bound to device 2.
    if ((ipv6_addr_needs_scope(daddr) && !oif) || (addr_type & IPV6_ADDR_MAPPED) ||
        (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if))
        return -EINVAL;
    ipv6_send_cookie ipc6{};
    // -1 marks a value as unset, so that a control message can supply 0 and still be told apart
    // from the socket's default, which is filled in further down.
    ipc6.hlimit = -1;
    ipc6.tclass = -1;
    ipc6.dontfrag = -1;
    ipc6.mark = READ_ONCE(sk->sk_mark);
    ipc6.priority = READ_ONCE(sk->sk_priority);
    ipc6.tsflags = READ_ONCE(sk->sk_tsflags);
    fl6.oif = oif;
    if (msg->msg_controllen) {
        err = ipv6_datagram_send_ctl(ns, sk, msg, &fl6, &ipc6);
        if (err < 0) {
            if (ipc6.opt) ipv6_txopts_release(ipc6.opt);
            return err;
        }
        if (ipc6.opt) ipv6_txopts_release(ipc6.opt);  // options come from the socket only
        ipc6.opt = nullptr;
    }
    fl6.proto = IPPROTO_ICMPV6;
    fl6.saddr = np->saddr;
    fl6.daddr = *daddr;
    fl6.mark = ipc6.mark;
    fl6.uid = (u32)sk->sk_uid;
    fl6.type = user_icmph.type;
    fl6.code = user_icmph.code;
    if (ipc6.tclass < 0) ipc6.tclass = np->tclass;
    fl6.flowlabel |= (u32)ipc6.tclass << IPV6_TCLASS_SHIFT;
    // From here dst holds a reference, dropped after the send; the earlier returns have none to
    // drop.
    dst_record* dst = ipv6_sk_dst_lookup_flow(sk, &fl6, daddr, false);
    if (IS_ERR(dst)) return (int)PTR_ERR(dst);
    if (!fl6.oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.oif = np->mcast_oif;
    else if (!fl6.oif)
        fl6.oif = np->ucast_oif;
    if (ipc6.hlimit < 0) {
        if (ipv6_addr_is_multicast(&fl6.daddr))
            ipc6.hlimit = np->mcast_hops;
        else
            ipc6.hlimit = np->hop_limit >= 0 ? np->hop_limit : ipv6_dst_hoplimit(dst);
    }
    if (ipc6.dontfrag < 0) ipc6.dontfrag = np->dontfrag;
    // Holds the options across the append, which happens later under the lock; the local pointer
    // is what gets released at the end.
    ipv6_tx_options* opt = ipc6.opt = ipv6_txopts_hold(np);
    ping_frag_ctx pfh{};
    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    // The identifier is the socket's own, whatever the user wrote, because the core finds the
    // socket for a reply by it. Type, code and sequence are kept from the user.
    pfh.icmph.un.echo.id = inet->inet_sport;
    pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.msg = msg;
    // The header was already read into user_icmph, so the iterator must move past it or it would
    // be sent again as payload.
    iov_iter_advance(&msg->msg_iter, sizeof(icmphdr));
    // Append and push, or append and flush, form one step under the lock; otherwise two senders
    // could mix their pieces in the write queue.
    lock_sock_nested(sk, 0);
    err = ipv6_append_data(sk, echo_sock_copy_payload, &pfh, len, (int)sizeof(icmphdr), &ipc6, &fl6,
                           (ipv6_route_entry*)dst, MSG_DONTWAIT);
    if (err) {
        inet6_device* idev = inet6_dev_peek(dst->dev);
        icmp6_stats_add(ns, idev, ICMP6_MIB_OUTERRORS, 1);
        // Drops whatever was queued before the failure, so the next send does not start behind a
        // partial message.
        ipv6_flush_pending_frames(sk);
    } else {
        err = icmp6_push_pending(sk, &fl6, &pfh.icmph, (int)len);
        // Positive results are queueing codes, not errnos. A drop becomes -ENOBUFS only if the
        // socket asked for errors; congestion notice, or a drop without recverr, still reports len
        // bytes sent.
        if (err > 0) err = np->recverr && err != NET_XMIT_CN ? -ENOBUFS : 0;
    }
    release_sock(sk);
    dst_release(dst);
    ipv6_txopts_release(opt);
    return err ? err : (int)len;
}

namespace {

int ping6_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    return ipv6_datagram_connect_v6_only(sk, uaddr, addr_len);
}

// The IPv6 entries of the ping core.
void ping6_recv_ctl(struct sock* sk, msghdr* msg, skbuff* skb) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (np && np->rxopt) ipv6_datagram_recv_ctl(sk, msg, skb);
}
void ping6_recv_nothing(struct sock*, msghdr*, skbuff*) {}
int ping6_no_errq(struct sock*, msghdr*, int, int*) { return -EAFNOSUPPORT; }
// Returns 0, for a non-fatal error, yet still sets *err.
int ping6_no_convert(u8, u8, int* err) {
    *err = -EAFNOSUPPORT;
    return 0;
}
void ping6_no_queue(struct sock*, skbuff*, int, u16, u32, u8*) {}
bool ping6_no_local(net*, const in6_addr*, const net_device*, int) { return false; }

// ---- /proc/net/icmp6 ----

void ping6_proc_line(void* arg, struct sock* sk, int bucket) {
    ipv6_dgram_proc_line((seq_file*)arg, sk, sk->sk_num, sk->sk_dport, sk_rmem_alloc_get(sk), bucket);
}

// Prints the header and all lines in one call, so the sequence has a single element. The private
// area holds just the namespace pointer.
int ping6_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, udp6_proc_header);
    echo_sock_walk(ns, AF_INET6, ping6_proc_line, m);
    return 0;
}
// Position 0 yields the private area as a non-null token; ping6_seq_next moves to 1 and ends, and
// a later start at 1 returns null, which is end of file.
void* ping6_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* ping6_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void ping6_seq_stop(seq_file*, void*) {}
const seq_ops ping6_seq_ops = {ping6_seq_start, ping6_seq_stop, ping6_seq_next, ping6_seq_show};

}  // namespace

extern "C" int ping6_proc_net_init(net* ns) {
    if (!proc_create_net_data("icmp6", 0444, ns->proc_net, &ping6_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    return 0;
}
extern "C" void ping6_proc_net_exit(net* ns) { remove_proc_entry("icmp6", ns->proc_net); }

namespace {

pernet_operations ping6_net_ops = {{}, ping6_proc_net_init, ping6_proc_net_exit, nullptr};

}  // namespace

proto_record pingv6_prot = {
    .close = echo_close,
    .pre_connect = ping6_pre_connect,
    .connect = ping6_connect,
    .disconnect = echo_disconnect,
    .init = echo_sock_admit,
    .setsockopt = ipv6_sockopt_set,
    .getsockopt = ipv6_sockopt_get,
    .sendmsg = ping6_sendmsg,
    .recvmsg = echo_sock_recvmsg,
    .bind = echo_sock_bind,
    .backlog_rcv = echo_sock_queue,
    .unhash = echo_sock_unlink,
    .get_port = echo_sock_claim_id,
    .put_port = echo_sock_unlink,
    .obj_size = sizeof(ping6_sock),
    .ipv6_pinfo_offset = offsetof(ping6_sock, inet6),
    .name = "PINGv6",
};

namespace {

// This entry is what makes a SOCK_DGRAM socket with protocol ICMPv6 resolve to pingv6_prot.
inet_switch_entry pingv6_switch = {{}, SOCK_DGRAM, IPPROTO_ICMPV6, &pingv6_prot, &inet6_sockraw_ops,
                                   INET_PROTOSW_REUSE};

}  // namespace

extern "C" int ping6_init() {
    int err = proto_register(&pingv6_prot, 1);
    if (err) return err;
    pingv6_ops.recv_error = ipv6_errq_read;
    pingv6_ops.recv_common_ctl = ping6_recv_ctl;
    pingv6_ops.recv_proto_ctl = ping6_recv_nothing;
    pingv6_ops.icmp_err_convert = icmp6_error_to_errno;
    pingv6_ops.queue_icmp_error = ipv6_errq_icmp;
    pingv6_ops.addr_is_local = ipv6_chk_addr;
    err = register_pernet_subsys(&ping6_net_ops);
    if (err) return err;
    // Comes last, once the operations table and the per-namespace proc entries are in place.
    inet6_switch_register(&pingv6_switch);
    return 0;
}

// Unwinding: the core's IPv6 entries answer as if IPv6 were absent.
extern "C" void ping6_exit() {
    // Entries are replaced with stubs instead of being cleared, so a call through the table still
    // reaches a function.
    pingv6_ops.recv_error = ping6_no_errq;
    pingv6_ops.recv_common_ctl = ping6_recv_nothing;
    pingv6_ops.recv_proto_ctl = ping6_recv_nothing;
    pingv6_ops.icmp_err_convert = ping6_no_convert;
    pingv6_ops.queue_icmp_error = ping6_no_queue;
    pingv6_ops.addr_is_local = ping6_no_local;
    unregister_pernet_subsys(&ping6_net_ops);
    inet6_switch_unregister(&pingv6_switch);
}
