// Connect, disconnect and route refresh shared by the IPv4 datagram
// sockets (UDP, raw and ping): a peer is fixed and a route to it cached.
#include <orvex/dst.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

// Fixes a peer for a datagram socket and caches the route to it, prepares the options, addresses
// and flow of a single send, and receives whole datagrams. Connect and the release callback build
// their flow in the socket's cork_fl with the same helper and put the resulting route in the
// socket's cache, which disconnect empties. A send keeps its working state in an ip_dgram_send:
// init comes first, then control messages, prepare and flow, and release ends it by freeing
// options that came from a control message.
bool addr_is_multicast(u32 a) { return (a & 0xf0000000u) == 0xe0000000u; }

// The hdrincl argument decides whether the socket's header-included flag also permits any source
// address: connect passes false, the route refresh true.
void dgram4_flow_fill(struct sock* sk, ip_flow_key* fl, u32 daddr, u16 dport, int oif, u32 saddr, bool hdrincl) {
    inet_sock* inet = inet_sk(sk);
    memset(fl, 0, sizeof(*fl));
    fl->oif = oif;
    fl->iif = 1;
    fl->mark = READ_ONCE(sk->sk_mark);
    // The low two bits carry congestion marks rather than a class of service, so 0xb9 is routed as
    // 0xb8.
    fl->tos = (u8)(READ_ONCE(inet->tos) & 0xfc);
    fl->scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl->proto = (u8)sk->sk_protocol;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || (hdrincl && inet_test_bit(INET_FLAGS_HDRINCL, sk)))
        fl->flags |= FLOWI_FLAG_ANYSRC;
    fl->uid = (u32)sk->sk_uid;
    fl->daddr = daddr;
    fl->dport = dport;
    fl->saddr = saddr;
    fl->sport = inet->inet_sport;
}

}  // namespace

// An IPv4 header is at most 60 bytes, 20 of them fixed, which leaves 40 for options.
static_assert(sizeof(ip_opts) + 40 <= sizeof(ip_dgram_send::opt_copy), "room for the longest options");

extern "C" void ip_dgram_send_init(struct sock* sk, ip_dgram_send* ds, u8 protocol) {
    inet_sock* inet = inet_sk(sk);
    memset(ds, 0, sizeof(*ds));
    // The value -1 means no control message set a TOS; ip_dgram_send_flow then falls back to the
    // socket's own.
    ds->ipc.tos = -1;
    ds->ipc.oif = sk->sk_bound_dev_if;
    ds->ipc.addr = inet->inet_saddr;
    ds->ipc.mark = READ_ONCE(sk->sk_mark);
    ds->ipc.priority = READ_ONCE(sk->sk_priority);
    ds->ipc.tsflags = READ_ONCE(sk->sk_tsflags);
    ds->ipc.protocol = protocol;
}

// Options given by a control message belong to this send: they are freed
// on failure here and by ip_dgram_send_release otherwise.
extern "C" int ip_dgram_send_cmsgs(struct sock* sk, msghdr* msg, ip_dgram_send* ds, bool allow_ipv6) {
    int err = ip_send_cmsgs_parse(sk, msg, &ds->ipc, allow_ipv6);
    if (err) {
        // The parser may already have stored options before a later control message failed.
        ip_opts_stored_free(ds->ipc.opt);
        ds->ipc.opt = nullptr;
        return err;
    }
    // Noted before prepare can point opt at the embedded copy, so release frees just what a
    // control message allocated.
    ds->free_opt = ds->ipc.opt != nullptr;
    return 0;
}

// Settles options, source, first hop, scope and interface. The plain flag ends up false for source
// routes, link scope and multicast. An error return frees nothing, so ip_dgram_send_release is
// still needed.
extern "C" int ip_dgram_send_prepare(struct sock* sk, msghdr* msg, u32 daddr, ip_dgram_send* ds) {
    inet_sock* inet = inet_sk(sk);
    ip_send_cookie* ipc = &ds->ipc;
    if (!ipc->opt) {
        rcu_read_lock();
        ip_opts* o = rcu_dereference(inet->inet_opt);
        if (o) {
            // The socket's options may be replaced and freed once the read lock is dropped, so the
            // send works on a copy. As opt then points into ds itself, ds must not be moved or
            // copied afterwards.
            memcpy(ds->opt_copy, o, sizeof(ip_opts) + o->optlen);
            ipc->opt = (ip_opts*)ds->opt_copy;
        }
        rcu_read_unlock();
    }
    ds->saddr = ipc->addr;
    // From here ipc->addr holds the destination; the source it carried has just been saved in
    // ds->saddr.
    ipc->addr = ds->faddr = daddr;
    ds->plain = true;
    if (ipc->opt && ipc->opt->srr) {
        if (!daddr) return -EINVAL;
        // With a source route the packet is routed to the first listed hop, while ipc->addr keeps
        // the final destination.
        ds->faddr = ipc->opt->faddr;
        ds->plain = false;
    }
    ds->scope = RT_SCOPE_UNIVERSE;
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) || (ipc->opt && ipc->opt->is_strictroute)) {
        ds->scope = RT_SCOPE_LINK;
        ds->plain = false;
    }
    // Multicast falls back to the socket's multicast interface and source address when the send
    // has none of its own.
    if (addr_is_multicast(daddr)) {
        if (!ipc->oif || ipc->oif == inet->mc_index) ipc->oif = inet->mc_index;
        if (!ds->saddr) ds->saddr = inet->mc_addr;
        ds->plain = false;
    } else if (!ipc->oif) {
        ipc->oif = inet->uc_index;
    }
    return 0;
}

// The flow fields every datagram send sets; flags and ports are the caller's.
extern "C" void ip_dgram_send_flow(struct sock* sk, const ip_dgram_send* ds, ip_flow_key* fl, u8 proto) {
    memset(fl, 0, sizeof(*fl));
    fl->oif = ds->ipc.oif;
    fl->iif = 1;
    fl->mark = ds->ipc.mark;
    fl->tos = (u8)((ds->ipc.tos >= 0 ? ds->ipc.tos : inet_sk(sk)->tos) & 0xfc);
    fl->scope = ds->scope;
    fl->proto = proto;
    fl->uid = (u32)sk->sk_uid;
    fl->daddr = ds->faddr;
    fl->saddr = ds->saddr;
}

// Both fields are reset, so a second call does nothing.
extern "C" void ip_dgram_send_release(ip_dgram_send* ds) {
    if (ds->free_opt) ip_opts_stored_free(ds->ipc.opt);
    ds->ipc.opt = nullptr;
    ds->free_opt = false;
}

extern "C" void sock_cached_route_swap(struct sock* sk, dst_record* dst) { sk_dst_store(sk, dst); }

// The caller holds the socket lock. The old cached route is dropped before the lookups, so a
// failed connect leaves the cache empty, while the peer and state are written only after routing
// has succeeded.
extern "C" int dgram4_connect_locked(struct sock* sk, sockaddr* uaddr, int addr_len) {
    inet_sock* inet = inet_sk(sk);
    sockaddr_in* usin = (sockaddr_in*)uaddr;
    if (addr_len < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    sk_dst_store(sk, nullptr);
    int oif = sk->sk_bound_dev_if;
    u32 saddr = inet->inet_saddr;
    if (addr_is_multicast(usin->sin_addr)) {
        if (!oif || oif == inet->mc_index) oif = inet->mc_index;
        if (!saddr) saddr = inet->mc_addr;
    } else if (!oif) {
        oif = inet->uc_index;
    }
    ip_flow_key* fl = &inet->cork_fl;
    dgram4_flow_fill(sk, fl, usin->sin_addr, usin->sin_port, oif, saddr, false);
    net* ns = sock_net(sk);
    // With an address missing, a first lookup fills it into the flow. Its route is dropped, the
    // interface is put back, and the second lookup runs on the completed flow.
    if (!fl->daddr || !fl->saddr) {
        rtable* probe = ip_route_output_lookup(ns, fl, nullptr);
        if (IS_ERR(probe)) {
            if (PTR_ERR(probe) == -ENETUNREACH) IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
            return (int)PTR_ERR(probe);
        }
        ip_rt_put(probe);
        fl->oif = oif;
    }
    rtable* rt = ip_route_output_flow(ns, fl, sk);
    if (IS_ERR(rt)) {
        int err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH) IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    // Sending to a broadcast address has to be enabled on the socket first; the route is given
    // back because it will not be cached.
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    // Taken from the flow, not from the caller's address, since a destination of 0 is filled in by
    // the lookup.
    sk->sk_daddr = fl->daddr;
    sk->sk_dport = usin->sin_port;
    if (!inet->inet_saddr) inet->inet_saddr = fl->saddr;
    if (!sk->sk_rcv_saddr) {
        sk->sk_rcv_saddr = fl->saddr;
        // The receive address has just changed from the wildcard, so the socket must move to its
        // new place in the lookup tables.
        if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    reuseport_mark_connected(sk);
    sk->sk_state = TCP_ESTABLISHED;
    u32 h = get_random_u32();
    // Zero is replaced by 1, so a connected socket does not end up with a hash of 0.
    sk->sk_txhash = h ? h : 1;
    inet->inet_id = get_random_u16();
    // The reference from the lookup passes to the cache, so there is no ip_rt_put on this path.
    sock_cached_route_swap(sk, &rt->dst);
    return 0;
}

extern "C" int dgram4_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    lock_sock_nested(sk, 0);
    int res = dgram4_connect_locked(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

// Undoes connect but keeps what the user bound explicitly, as recorded in sk_userlocks.
extern "C" int dgram_disconnect(struct sock* sk, int) {
    inet_sock* inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        sk->sk_rcv_saddr = inet->inet_saddr = 0;
        if (sk->sk_family == AF_INET6) {
            memset(sk->sk_v6_rcv_saddr, 0, 16);
        }
        // Rehashing is needed just when the port stays; without a bound port the socket is
        // unhashed below.
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    sock_cached_route_swap(sk, nullptr);
    return 0;
}

// Refreshes the cached route. If the new lookup fails, the cache is emptied rather than left
// holding the stale route.
extern "C" void dgram4_release_callback(struct sock* sk) {
    inet_sock* inet = inet_sk(sk);
    rcu_read_lock();
    dst_record* dst = READ_ONCE(sk->sk_dst_cache);
    // Only a cached route that went stale is resolved again.
    if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
        rcu_read_unlock();
        return;
    }
    ip_opts* opt = inet->inet_opt;
    u32 daddr = (opt && opt->srr) ? opt->faddr : sk->sk_daddr;
    ip_flow_key* fl = &inet->cork_fl;
    dgram4_flow_fill(sk, fl, daddr, sk->sk_dport, sk->sk_bound_dev_if, inet->inet_saddr, true);
    rtable* rt = ip_route_output_flow(sock_net(sk), fl, sk);
    sock_cached_route_swap(sk, IS_ERR(rt) ? nullptr : &rt->dst);
    rcu_read_unlock();
}

// Takes one datagram off the queue and copies as much as fits; what does not fit is discarded with
// the buffer.
extern "C" int inet_dgram_recv_whole(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len,
                                     bool full_length) {
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, (unsigned)flags, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (msg->msg_name) {
        sockaddr_in* sin = (sockaddr_in*)msg->msg_name;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        sin->sin_addr = ip_hdr(skb)->saddr;
        *addr_len = sizeof(*sin);
    }
    if (inet_sk(sk)->inet_flags & INET_CMSG_MASK) ip_recv_cmsgs_put(msg, sk, skb, 0, 0);
    // For 100 bytes read into a 40-byte buffer the result is 40 with MSG_TRUNC set in msg_flags.
    // It is 100 if the caller passed MSG_TRUNC and full_length is true.
    if (full_length && (flags & MSG_TRUNC)) copied = skb->len;
    skb_free_datagram(sk, skb);
    return (int)copied;
}
