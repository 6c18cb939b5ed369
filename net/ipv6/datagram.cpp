// IPv6 datagram sockets' shared services: connect (IPv4-mapped peers
// through the IPv4 connect), the route refresh after the socket lock,
// the control messages of sends and receives, the error queue with its
// ICMPv6 and local errors, and the lines of the /proc/net datagram files.
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errqueue.h>
#include <orvex/fs.h>
#include <orvex/icmp.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/random.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

// Connect and the route refresh both go through ipv6_datagram_dst_update, which builds a flow from
// the socket's own fields, looks up the route and caches it, so the peer must be stored in the
// socket first. Sends turn control messages into changes to a flow and a send cookie, while
// receives turn header fields back into messages according to the socket's rxopt bits. Errors
// travel as buffers whose record gives the offset of the peer's address from the network header,
// which lets one reader serve ICMP and local errors. The path-MTU report uses a single slot
// instead of a queue.
void dgram6_flow_fill(struct sock* sk, ipv6_flow_key* fl6) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    memset(fl6, 0, sizeof(*fl6));
    fl6->proto = (u8)sk->sk_protocol;
    fl6->daddr = *sk_v6_daddr(sk);
    fl6->saddr = np->saddr;
    fl6->oif = sk->sk_bound_dev_if;
    fl6->mark = sk->sk_mark;
    fl6->dport = sk->sk_dport;
    fl6->sport = inet_sk(sk)->inet_sport;
    fl6->flowlabel = np->flow_label;
    fl6->uid = (u32)sk->sk_uid;
    if (!fl6->oif && ipv6_addr_is_multicast(&fl6->daddr)) fl6->oif = np->mcast_oif;
    if (!fl6->oif) fl6->oif = np->ucast_oif;
}

}  // namespace

// Returns 0 with the new route stored in the socket, or the lookup's error with the socket's
// addresses untouched. Connect passes true to adopt the source address that the lookup chose; the
// refresh passes false, so an existing connection keeps its addresses.
extern "C" int ipv6_datagram_dst_update(struct sock* sk, bool fix_sk_saddr) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    ipv6_flow_key fl6;
    dgram6_flow_fill(sk, &fl6);
    in6_addr final;
    in6_addr* final_p = ipv6_flow_update_dst(&fl6, np->opt, &final);
    dst_record* dst = ipv6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    if (IS_ERR(dst)) return (int)PTR_ERR(dst);
    if (fix_sk_saddr) {
        // Only addresses that are still unspecified are filled in, so a source that was bound
        // earlier survives the connect.
        if (ipv6_addr_any(&np->saddr)) np->saddr = fl6.saddr;
        if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
            memcpy(sk->sk_v6_rcv_saddr, &fl6.saddr, 16);
            inet_sk(sk)->inet_saddr = sk->sk_rcv_saddr = 0x7f000006u;
            // The receive address has just changed, so a protocol that files its sockets by
            // address gets the chance to move this one. The hook is optional.
            if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
        }
    }
    ipv6_socket_store_route(sk, dst, &fl6.daddr, &fl6.saddr);
    return 0;
}

namespace {

// The IPv6 view of an IPv4 connection made by a mapped address.
void mapped_connected(struct sock* sk) {
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    ipv6_addr_set_v4mapped(sk->sk_daddr, sk_v6_daddr(sk));
    // An unset address, or a mapped one left by an earlier connect, follows what the IPv4 connect
    // chose. A native IPv6 address is left alone.
    if (ipv6_addr_any(&np->saddr) || ipv6_addr_v4mapped(&np->saddr)) ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk)))
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, sk_v6_rcv_saddr(sk));
}

}  // namespace

extern "C" void ipv6_datagram_release_cb(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    rcu_read_lock();
    dst_record* dst = READ_ONCE(sk->sk_dst_cache);
    // Nothing is done when no route is cached, when it is not marked obsolete, or when its own
    // check still accepts it for the stored cookie. Only a stale route leads to a new lookup.
    if (!dst || !dst->obsolete || dst->ops->check(dst, np->dst_cookie)) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    // The result is dropped: if the lookup fails, the socket simply keeps the route it had.
    ipv6_datagram_dst_update(sk, false);
}

// Expects the socket lock to be held, as ipv6_datagram_connect does. An AF_INET address and an
// IPv4-mapped one both end in the IPv4 connect, followed by mapped_connected; other addresses take
// the IPv6 path to the end.
extern "C" int ipv6_datagram_connect_core(struct sock* sk, sockaddr* uaddr, int addr_len) {
    sockaddr_in6* usin = (sockaddr_in6*)uaddr;
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (usin->sin6_family == AF_INET) {
        if (sk->sk_ipv6only) return -EAFNOSUPPORT;
        int err = dgram4_connect_locked(sk, uaddr, addr_len);
        if (!err) mapped_connected(sk);
        return err;
    }
    // The AF_INET case is handled above because a sockaddr_in is shorter than this minimum.
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    in6_addr daddr = usin->sin6_addr;
    if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) np->flow_label = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK;
    if (ipv6_addr_any(&daddr)) {
        // Connecting to the unspecified address means the loopback.
        if (ipv6_addr_v4mapped(&np->saddr))
            ipv6_addr_set_v4mapped(0x7f000001u, &daddr);
        else
            daddr = in6addr_loopback;
    }
    u32 addr_type = ipv6_addr_type(&daddr);
    if (addr_type == IPV6_ADDR_MAPPED) {
        // An IPv6-only socket refuses both forms of IPv4 peer, but with different errors:
        // -ENETUNREACH for a mapped address here, -EAFNOSUPPORT for AF_INET above.
        if (sk->sk_ipv6only) return -ENETUNREACH;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr = daddr.s6_addr32[3];
        sin.sin_port = usin->sin6_port;
        int err = dgram4_connect_locked(sk, (sockaddr*)&sin, sizeof(sin));
        if (!err) mapped_connected(sk);
        return err;
    }
    if (ipv6_addr_needs_scope(&daddr)) {
        // The shorter address form that the length check lets through ends before the scope id, so
        // the field is read only when the full structure was passed.
        if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
            // The scope id binds an unbound socket to that interface. On a bound socket it must
            // name the same interface, or the connect fails with -EINVAL.
            if (!sk->sk_bound_dev_if) sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
            else if (sk->sk_bound_dev_if != (int)usin->sin6_scope_id) return -EINVAL;
        }
        if (!sk->sk_bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST)) sk->sk_bound_dev_if = np->mcast_oif;
        // An address that needs a scope is ambiguous without an interface, so the connect stops
        // here if none came from the binding, the scope id or, for multicast, mcast_oif.
        if (!sk->sk_bound_dev_if) return -EINVAL;
    }
    // The flow is built from the socket, so the new peer has to be written before the lookup. The
    // old address and port are kept to be put back if the lookup fails.
    in6_addr old_daddr = *sk_v6_daddr(sk);
    u16 old_dport = sk->sk_dport;
    memcpy(sk->sk_v6_daddr, &daddr, 16);
    sk->sk_dport = usin->sin6_port;
    sk->sk_daddr = 0x7f000006u;
    int err = ipv6_datagram_dst_update(sk, true);
    if (err) {
        memcpy(sk->sk_v6_daddr, &old_daddr, 16);
        sk->sk_dport = old_dport;
        return err;
    }
    reuseport_mark_connected(sk);
    sk->sk_state = TCP_ESTABLISHED;
    u32 h = get_random_u32();
    // A random draw of 0 is replaced by 1, so this path never stores a zero hash.
    sk->sk_txhash = h ? h : 1;
    return 0;
}

extern "C" int ipv6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    lock_sock_nested(sk, 0);
    int res = ipv6_datagram_connect_core(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

// Turns away AF_INET addresses before the lock is taken. An AF_INET6 address holding a mapped IPv4
// peer still passes and is handled by the core. The length is tested first, so that the family is
// read from a long enough address.
extern "C" int ipv6_datagram_connect_v6_only(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    if (((sockaddr_in6*)uaddr)->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    return ipv6_datagram_connect(sk, uaddr, addr_len);
}

// ---- control messages ----


extern "C" int ipv6_datagram_send_ctl(net* ns, struct sock* sk, msghdr* msg, ipv6_flow_key* fl6,
                                      ipv6_send_cookie* ipc6) {
    u8* p = (u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    // Messages are applied as they are met, so an error in a later one returns with the earlier
    // ones already stored in fl6 and ipc6. Trailing bytes too few for a header are ignored.
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof(h));
        // A length below the header size would make dlen wrap around, and one above left would
        // read past the control buffer.
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left) return -EINVAL;
        const u8* data = p + sizeof(cmsghdr);
        size_t dlen = h.cmsg_len - sizeof(cmsghdr);
        if (h.cmsg_level == SOL_SOCKET) {
            // Mark, priority, transmit time and time stamps of this send.
            sock_cmsg_cookie c = {ipc6->transmit_time, ipc6->mark, ipc6->tsflags, ipc6->ts_key, ipc6->priority, 0};
            if (int err = sock_cmsg_parse_socket_level(sk, (const cmsghdr*)p, &c)) return err;
            ipc6->transmit_time = c.transmit_time;
            ipc6->mark = c.mark;
            ipc6->tsflags = c.tsflags;
            ipc6->ts_key = c.ts_key;
            ipc6->priority = c.priority;
        } else if (h.cmsg_level == IPPROTO_IPV6) {
            switch (h.cmsg_type) {
            case 50:  // IPV6_PKTINFO
            case 2: {
                if (dlen < sizeof(in6_pktinfo)) return -EINVAL;
                in6_pktinfo pi;
                memcpy(&pi, data, sizeof(pi));
                if (pi.ifindex) {
                    // An interface already fixed for this flow can be repeated but not changed. An
                    // index of 0 names no interface and leaves the flow's choice as it is.
                    if (fl6->oif && pi.ifindex != fl6->oif) return -EINVAL;
                    if (!__dev_get_by_index(ns, pi.ifindex)) return -ENODEV;
                    fl6->oif = pi.ifindex;
                }
                if (!ipv6_addr_any(&pi.addr)) {
                    // A source that is not one of the namespace's addresses needs the
                    // nonlocal-bind setting or a socket marked freebind or transparent.
                    if (!ns->ipv6.sysctl.ip_nonlocal_bind && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
                        !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) &&
                        !ipv6_chk_addr(ns, &pi.addr, nullptr, 0))
                        return -EINVAL;
                    fl6->saddr = pi.addr;
                }
                break;
            }
            case 11:  // IPV6_FLOWINFO
                if (dlen < 4) return -EINVAL;
                fl6->flowlabel = get_unaligned_be32(data) & IPV6_FLOWINFO_MASK;
                break;
            case 52:  // IPV6_HOPLIMIT
            case 8: {
                if (dlen != 4) return -EINVAL;
                int v;
                memcpy(&v, data, 4);
                if (v < -1 || v > 0xff) return -EINVAL;
                // The accepted range is -1 to 255, which a signed 8-bit field could not hold,
                // hence the 16-bit one.
                ipc6->hlimit = (s16)v;
                break;
            }
            case 67: {  // IPV6_TCLASS
                if (dlen != 4) return -EINVAL;
                int v;
                memcpy(&v, data, 4);
                if (v < -1 || v > 0xff) return -EINVAL;
                // A value of -1 is stored as 0 here, while the hop limit and the don't-fragment
                // flag keep their -1.
                ipc6->tclass = (s16)(v == -1 ? 0 : v);
                break;
            }
            case 62: {  // IPV6_DONTFRAG
                if (dlen != 4) return -EINVAL;
                int v;
                memcpy(&v, data, 4);
                if (v < -1 || v > 1) return -EINVAL;
                ipc6->dontfrag = (s8)v;
                break;
            }
            case 57:  // IPV6_RTHDR: no routing header is sent
            case 5: return -EINVAL;
            case 54:  // IPV6_HOPOPTS
            case 59:  // IPV6_DSTOPTS
            case 55:  // IPV6_RTHDRDSTOPTS
            case 3:
            case 4: {
                if (dlen < 8) return -EINVAL;
                const ipv6_opt_hdr* oh = (const ipv6_opt_hdr*)data;
                // The header states its own length in 8-byte units beyond the first: a length byte
                // of 1 means 16 bytes. The message must hold all of it, though it may be longer.
                if ((size_t)ipv6_optlen(oh) > dlen) return -EINVAL;
                if (!ns_capable(ns->owner_ns, CAP_NET_RAW)) return -EPERM;
                // The per-send copy of the socket's options with this one.
                ipv6_tx_options* base = ipc6->opt;
                int hlen = ipv6_optlen(oh);
                // The size is an upper bound, because a replaced header is counted but not copied.
                // If the base holds 8 bytes of hop-by-hop and 16 of destination options, a new
                // 24-byte hop-by-hop header reserves 24 + 24 = 48 bytes and fills 40.
                int extra = base ? base->tot_len - (int)sizeof(ipv6_tx_options) : 0;
                ipv6_tx_options* o = (ipv6_tx_options*)kzalloc(sizeof(ipv6_tx_options) + (size_t)(extra + hlen),
                                                               GFP_KERNEL);
                if (!o) return -ENOBUFS;
                refcount_set(&o->refs, 1);
                o->tot_len = (int)sizeof(ipv6_tx_options) + extra + hlen;
                u8* q = (u8*)(o + 1);
                // Copies one header to the write position q, moves q past it and returns the
                // copy's address, so the new options point into their own block and not into the
                // base or the message. A null source gives null and uses no space.
                auto put = [&](const ipv6_opt_hdr* src) -> ipv6_opt_hdr* {
                    if (!src) return nullptr;
                    int l = ipv6_optlen(src);
                    memcpy(q, src, (size_t)l);
                    ipv6_opt_hdr* r = (ipv6_opt_hdr*)q;
                    q += l;
                    return r;
                };
                bool hop = h.cmsg_type == 54 || h.cmsg_type == 3;
                bool dst1 = h.cmsg_type == 59 || h.cmsg_type == 4;
                o->hopopt = hop ? put(oh) : put(base ? base->hopopt : nullptr);
                o->dst0opt = h.cmsg_type == 55 ? put(oh) : put(base ? base->dst0opt : nullptr);
                o->srcrt = base && base->srcrt ? (ipv6_rt_hdr*)put((ipv6_opt_hdr*)base->srcrt) : nullptr;
                o->dst1opt = dst1 ? put(oh) : put(base ? base->dst1opt : nullptr);
                // Destination options that go before a routing header count only when there is
                // such a header. With 8 bytes of hop-by-hop options and no routing header the sum
                // is 8, whatever dst0opt holds.
                o->opt_nflen = (u16)((o->hopopt ? ipv6_optlen(o->hopopt) : 0) +
                                     (o->srcrt ? ipv6_optlen(o->srcrt) + (o->dst0opt ? ipv6_optlen(o->dst0opt) : 0)
                                               : 0));
                o->opt_flen = (u16)(o->dst1opt ? ipv6_optlen(o->dst1opt) : 0);
                // Matches the sum above: without a routing header these options are not sent, so
                // the pointer is cleared. Their bytes stay unused in the block.
                if (!o->srcrt) o->dst0opt = nullptr;
                ipc6->opt = o;
                break;
            }
            default: return -EINVAL;
            }
        } else {
            return -EINVAL;
        }
        // The next message starts at an aligned offset: with 8-byte alignment, a length of 20
        // moves on by 24. The last message may lack its padding, so reaching or passing the end
        // stops the loop before left could wrap.
        size_t step = CMSG_ALIGN(h.cmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

// The packet information every family's packets carry: the destination
// (IPv4 ones as IPv4-mapped) and the incoming interface.
extern "C" void ipv6_datagram_recv_common_ctl(struct sock* sk, msghdr* msg, skbuff* skb) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // Both options report the same structure under different type numbers, and a socket that set
    // both gets two messages.
    if (!(np->rxopt & (IPV6_RX_PKTINFO | IPV6_RX_OPKTINFO))) return;
    in6_pktinfo pi;
    if (skb->proto == 0x86DD) {
        pi.addr = ipv6_hdr(skb)->daddr;
        pi.ifindex = IP6CB(skb)->iif;
    } else {
        pi.addr = in6_addr{};
        pi.addr.s6_addr[10] = pi.addr.s6_addr[11] = 0xff;
        memcpy(pi.addr.s6_addr + 12, skb_network_header(skb) + 16, 4);  // the IPv4 destination
        pi.ifindex = skb->iif;
    }
    if (pi.ifindex < 0) return;
    if (np->rxopt & IPV6_RX_PKTINFO) put_cmsg(msg, IPPROTO_IPV6, 50, sizeof(pi), &pi);
    if (np->rxopt & IPV6_RX_OPKTINFO) put_cmsg(msg, IPPROTO_IPV6, 2, sizeof(pi), &pi);
}

extern "C" void ipv6_datagram_recv_specific_ctl(struct sock* sk, msghdr* msg, skbuff* skb);

extern "C" void ipv6_datagram_recv_ctl(struct sock* sk, msghdr* msg, skbuff* skb) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // A socket that asked for nothing leaves before any header is looked at.
    if (!np->rxopt) return;
    ipv6_datagram_recv_common_ctl(sk, msg, skb);
    ipv6_datagram_recv_specific_ctl(sk, msg, skb);
}

// The IPv6 header's own selectors: hop limit, traffic class, flow
// information, extension headers, original destination, fragment size.
extern "C" void ipv6_datagram_recv_specific_ctl(struct sock* sk, msghdr* msg, skbuff* skb) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    u32 rx = np->rxopt;
    if (!rx) return;
    bool is_v6 = skb->proto == 0x86DD;
    const u8* nh = skb_network_header(skb);
    if ((rx & IPV6_RX_HOPLIMIT) && is_v6) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, IPPROTO_IPV6, 52, sizeof(hlim), &hlim);
    }
    if ((rx & IPV6_RX_TCLASS) && is_v6) {
        int tc = ipv6_tclass(ipv6_hdr(skb));
        put_cmsg(msg, IPPROTO_IPV6, 67, sizeof(tc), &tc);
    }
    if ((rx & IPV6_RX_FLOWINFO) && is_v6) {
        u32 fi = ipv6_hdr(skb)->word0 & IPV6_FLOWINFO_MASK;
        put_cmsg(msg, IPPROTO_IPV6, 11, sizeof(fi), &fi);
    }
    if ((rx & IPV6_RX_OHOPLIMIT) && is_v6) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, IPPROTO_IPV6, 8, sizeof(hlim), &hlim);
    }
    if (is_v6 && (rx & (IPV6_RX_OHOPOPTS | IPV6_RX_ODSTOPTS | IPV6_RX_OSRCRT))) {
        // The old API: each kind of header once, destination options
        // before and after a routing header alike.
        unsigned off = sizeof(ipv6hdr), end = (unsigned)(skb_transport_header(skb) - nh);
        for (u8 next = ipv6_hdr(skb)->nexthdr; off + 2 <= end;) {
            // The length byte counts 8-byte units beyond the first, so a value of 2 gives (2 + 1)
            // * 8 = 24 bytes.
            unsigned len = ((unsigned)nh[off + 1] + 1) << 3;
            int type = next == IPPROTO_HOPOPTS && (rx & IPV6_RX_OHOPOPTS)   ? 3
                       : next == IPPROTO_DSTOPTS && (rx & IPV6_RX_ODSTOPTS) ? 4
                       : next == IPPROTO_ROUTING && (rx & IPV6_RX_OSRCRT)   ? 5
                                                                            : 0;
            // A header of another kind ends the walk. One that is known but was not asked for
            // gives type 0 and is stepped over, so that later ones are still found.
            if (next != IPPROTO_HOPOPTS && next != IPPROTO_DSTOPTS && next != IPPROTO_ROUTING) break;
            if (type) put_cmsg(msg, IPPROTO_IPV6, type, (int)len, nh + off);
            next = nh[off];
            off += len;
        }
    }
    if (is_v6 && (rx & (IPV6_RX_HOPOPTS | IPV6_RX_DSTOPTS | IPV6_RX_RTHDR))) {
        // Walk the received headers in order and hand each asked-for one:
        // destination options before a routing header, after it or
        // without one alike.
        unsigned off = sizeof(ipv6hdr);
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        unsigned end = (unsigned)(skb_transport_header(skb) - nh);
        while (off + 2 <= end) {
            unsigned len = ((unsigned)nh[off + 1] + 1) << 3;
            switch (nexthdr) {
            case IPPROTO_HOPOPTS:
                if (rx & IPV6_RX_HOPOPTS) put_cmsg(msg, IPPROTO_IPV6, 54, (int)len, nh + off);
                break;
            case IPPROTO_DSTOPTS:
                if (rx & IPV6_RX_DSTOPTS) put_cmsg(msg, IPPROTO_IPV6, 59, (int)len, nh + off);
                break;
            case IPPROTO_ROUTING:
                if (rx & IPV6_RX_RTHDR) put_cmsg(msg, IPPROTO_IPV6, 57, (int)len, nh + off);
                break;
            // A plain break would leave just the switch and carry on reading, so off is moved to
            // the end, which makes the loop condition fail.
            default: off = end; continue;
            }
            nexthdr = nh[off];
            off += len;
        }
    }
    // A frag_max_size of zero means there is no fragment size to report, so no message is added.
    if ((rx & IPV6_RX_RECVFRAGSIZE) && is_v6 && IP6CB(skb)->frag_max_size) {
        int v = IP6CB(skb)->frag_max_size;
        put_cmsg(msg, IPPROTO_IPV6, 77, sizeof(v), &v);
    }
}

// ---- the error queue ----

extern "C" void ipv6_errq_icmp(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np->recverr) return;
    // The queue gets a clone, because the data pointer and the error record are changed below
    // while the caller goes on using skb.
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    if (!c) return;
    c->proto = 0x86DD;
    skb_error_record* serr = skb_error(c);
    // The address offset derived from this pointer counts from the network header. With no
    // extension headers it is 40 + 8 + 24 = 72, and ipv6_errq_read adds it to the network header
    // again.
    const u8* icmp = skb_transport_header(skb);
    memset(serr, 0, sizeof(*serr));
    serr->iif = IP6CB(skb)->iif;
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
    serr->ee.ee_type = icmp[0];
    serr->ee.ee_code = icmp[1];
    serr->ee.ee_info = info;
    // The quoted packet's destination follows the ICMPv6 header.
    serr->addr_offset = (u16)(icmp - skb_network_header(skb) + 8 + 24);
    serr->port = port;
    // The payload must lie in the clone's linear data, otherwise the pull below would get a wrong
    // or negative length. Such an error is dropped without a report.
    if (payload < c->data || payload > c->data + skb_headlen(c)) {
        kfree_skb(c);
        return;
    }
    skb_pull(c, (unsigned)(payload - c->data));
    // Unreachable and time exceeded may carry an extension structure;
    // byte 4 gives the quoted length in 8-byte units.
    if (inet_test_bit(INET_FLAGS_RECVERR6_RFC4884, sk) && (icmp[0] == 1 || icmp[0] == 3))
        icmp_ext_struct_check(c, 8, (unsigned)icmp[4] * 8, &serr->ee);
    skb_reset_transport_header(c);
    // A nonzero result means the queue did not take the clone, so it is still owned here and has
    // to be freed.
    if (sk_error_queue_push(sk, c)) kfree_skb(c);
}

// Reports an error found on this host, with no received packet to quote. A bare IPv6 header
// holding just the destination is made up, so that ipv6_errq_read finds the address the same way
// as for an ICMPv6 error.
extern "C" void ipv6_errq_local(struct sock* sk, int err, ipv6_flow_key* fl6, u32 info) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np || !np->recverr) return;
    // Callers may pass either sign; the record holds the positive number.
    if (err < 0) err = -err;
    skbuff* skb = skb_alloc(sizeof(ipv6hdr), GFP_ATOMIC);
    if (!skb) return;
    skb->proto = 0x86DD;
    skb_put(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    memset(h, 0, sizeof(*h));
    h->daddr = fl6->daddr;
    skb_error_record* serr = skb_error(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)offsetof(ipv6hdr, daddr);
    serr->port = fl6->dport;
    // Pulling the header leaves a payload of length 0, while the network header still points at
    // it. The reader therefore returns 0 bytes and can still fetch the destination.
    skb_pull(skb, sizeof(ipv6hdr));
    skb_reset_transport_header(skb);
    if (sk_error_queue_push(sk, skb)) kfree_skb(skb);
}

// Returns the number of payload bytes copied, or -EAGAIN on an empty queue. The entry is off the
// queue from the start, so a failed copy loses the report.
extern "C" int ipv6_errq_read(struct sock* sk, msghdr* msg, int len, int* addr_len) {
    skbuff* skb = sk_error_queue_pop(sk);
    if (!skb) return -EAGAIN;
    int copied = (int)skb->len;
    // With 100 bytes quoted and a len of 60, the caller gets 60, MSG_TRUNC is set, and the other
    // 40 are gone with the buffer.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_recv_cmsgs(msg, sk, skb);
    skb_error_record* serr = skb_error(skb);
    // Set by whoever queued the error; it decides whether the address at addr_offset is read as 16
    // bytes or as 4 that are then mapped.
    bool v6 = skb->proto == 0x86DD;
    if (msg->msg_name) {
        sockaddr_in6* sin = (sockaddr_in6*)msg->msg_name;
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_port = serr->port;
        if (v6) {
            memcpy(&sin->sin6_addr, skb_network_header(skb) + serr->addr_offset, 16);
            if (ipv6_addr_needs_scope(&sin->sin6_addr)) sin->sin6_scope_id = (u32)serr->iif;
        } else {
            u32 a;
            memcpy(&a, skb_network_header(skb) + serr->addr_offset, 4);
            ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
        }
        *addr_len = sizeof(*sin);
    }
    struct {
        sock_extended_err ee;
        sockaddr_in6 offender;
    } errhdr;
    // The whole structure is copied to the user, so padding and an unused offender must not carry
    // old stack bytes.
    memset(&errhdr, 0, sizeof(errhdr));
    errhdr.ee = serr->ee;
    // Only an ICMP error has a sender to name. For a local one the offender stays zero, with no
    // address family set.
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6 || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin6_family = AF_INET6;
        if (v6) {
            // The offender is the source of the outer packet, the node that sent the ICMPv6
            // message, whereas msg_name above holds the destination that the failed packet was
            // going to.
            errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
            ipv6_datagram_recv_ctl(sk, msg, skb);
        } else {
            ipv6_addr_set_v4mapped(*(const u32*)(skb_network_header(skb) + 12), &errhdr.offender.sin6_addr);
        }
    }
    put_cmsg(msg, IPPROTO_IPV6, v6 ? 25 : 11, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}

extern "C" void ipv6_dgram_proc_line(seq_file* seq, struct sock* sp, u16 srcp, u16 destp, int rqueue, int bucket) {
    const u8* dest = sp->sk_v6_daddr;
    const u8* src = sp->sk_v6_rcv_saddr;
    // Reads word i of an address in big-endian order: i = 3 covers bytes 12 to 15. The digits thus
    // appear in the order of the bytes in the address.
    auto w = [](const u8* a, int i) { return (unsigned)get_unaligned_be32(a + 4 * i); };
    // Local address and port come before the remote ones. The zeros are fixed fill for columns
    // with no value here, and the user id is translated for the namespace of whoever opened the
    // file.
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %p %u\n",
               bucket, w(src, 0), w(src, 1), w(src, 2), w(src, 3), srcp, w(dest, 0), w(dest, 1), w(dest, 2),
               w(dest, 3), destp, sp->sk_state, sk_wmem_alloc_get(sp), rqueue, 0, 0ul, 0,
               (unsigned)from_kuid_munged(seq->sf_file->cred->user_ns, sp->sk_uid), 0, (unsigned long)sp->sk_ino,
               (int)refcount_read(&sp->sk_refcnt), (void*)sp, (unsigned)atomic_read(&sp->sk_drops));
}

// The path-MTU report of a send refused for its size, kept for a socket
// that asked for them until its next receive.
namespace {
struct ip6_mtuinfo_record {
    sockaddr_in6 addr;
    u32 mtu;
};
}  // namespace

extern "C" void ipv6_pmtu_report_store(struct sock* sk, ipv6_flow_key* fl6, u32 mtu) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np || !(np->rxopt & IPV6_RX_RECVPATHMTU)) return;
    skbuff* skb = skb_alloc(sizeof(ip6_mtuinfo_record), GFP_ATOMIC);
    if (!skb) return;
    ip6_mtuinfo_record* r = (ip6_mtuinfo_record*)skb_put(skb, sizeof(*r));
    // Clears the padding and the fields not set below, such as the port, because the record is
    // later copied whole to the user.
    memset(r, 0, sizeof(*r));
    r->addr.sin6_family = AF_INET6;
    r->addr.sin6_addr = fl6->daddr;
    r->addr.sin6_scope_id = (u32)fl6->oif;
    r->mtu = mtu;
    // The slot holds one report, so a newer one replaces an unread one. The exchange hands back
    // the old buffer, or null if the slot was empty, and gives each buffer exactly one owner even
    // when a read runs at the same time.
    skb = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
    kfree_skb(skb);
}

// Delivers the report as a control message, and as the address if one was asked for, and returns 0
// because there is no payload. That is also why len is not used.
extern "C" int ipv6_pmtu_report_read(struct sock* sk, msghdr* msg, int len, int* addr_len) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // Taking the buffer empties the slot, so a report is read once and the next call gets -EAGAIN
    // until another is stored.
    skbuff* skb = __atomic_exchange_n(&np->rxpmtu, (skbuff*)nullptr, __ATOMIC_ACQ_REL);
    if (!skb) return -EAGAIN;
    (void)len;
    ip6_mtuinfo_record* r = (ip6_mtuinfo_record*)skb->data;
    if (msg->msg_name) {
        memcpy(msg->msg_name, &r->addr, sizeof(r->addr));
        *addr_len = sizeof(r->addr);
    }
    put_cmsg(msg, IPPROTO_IPV6, 61, sizeof(*r), r);
    kfree_skb(skb);
    return 0;
}
