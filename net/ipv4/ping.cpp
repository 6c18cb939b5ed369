// Ping sockets: unprivileged ICMP echo through datagram sockets of
// protocol 1. The echo identifier is the socket's local port; replies are
// delivered to the socket that holds their identifier.
#include <orvex/checksum.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/errqueue.h>
#include <orvex/icmp.h>
#include <orvex/inet_sock.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ping.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/rculist.h>
#include <orvex/route.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>

// Ties echo identifiers to sockets: claiming an identifier links the socket into one of 64 chains,
// and replies and ICMP errors find it again by walking that chain. Changes to the chains and to
// the rover are made under ping_lock, while lookups, the walker and the /proc listing traverse the
// chains as RCU lists. Sending overwrites the caller's identifier with the socket's own, so an
// answer carries the value the lookup compares. The identifier is stored, sent and compared
// without byte swapping, so a conversion added in one place would break the match. The IPv6
// branches call out through pingv6_ops, and each hook is tested for null before its call.
ping_v6_operations pingv6_ops;

namespace {

// The cast relies on the sock lying at the very start of ping_endpoint, and on obj_size in
// ping_prot making each socket of this protocol a whole endpoint.
ping_endpoint* ping_sk(const struct sock* sk) { return (ping_endpoint*)sk; }

list_head ping_chains[64];
// Held across both the search for an identifier and the linking that follows, so two binds cannot
// find the same identifier free and both take it.
DEFINE_SPINLOCK(ping_lock);

u32 ns_mix(const net* ns) { return (u32)(unsigned long)ns >> 6; }
// The namespace address shifts the chain, so equal identifiers in different namespaces tend to
// spread out. With ns_mix giving 3, identifier 70 lands in chain (70 + 3) & 63 = 9. Namespaces
// still share chains, which is why each walk compares sock_net as well.
list_head* ping_chain(const net* ns, unsigned ident) { return &ping_chains[(ident + ns_mix(ns)) & 63]; }

// Only echo requests with code 0 pass; an echo reply is refused. The same test guards what a user
// may send and which quoted packets echo_sock_deliver_error reacts to, so the two stay in step.
bool echo_type_supported(int family, u8 type, u8 code) {
    if (code) return false;
    if (family == AF_INET) return type == ICMP_ECHO || type == ICMP_EXT_ECHO;
    if (family == AF_INET6) return type == 128 || type == 160;
    return false;
}

// Runs with ping_lock held. A holder of the identifier counts as a conflict unless both it and the
// asking socket allow reuse. Family and address are not compared, so an IPv4 socket holding 7 also
// keeps an IPv6 socket off 7 when either forbids reuse.
bool ping_ident_used(const net* ns, unsigned ident, const struct sock* self, bool reuse) {
    ping_endpoint* pp;
    list_for_each_entry(pp, ping_chain(ns, ident), node) {
        struct sock* o = &pp->inet.sk;
        // Skipping the asking socket lets it claim an identifier it already holds without
        // conflicting with itself.
        if (o == self || sock_net(o) != ns || o->sk_num != ident) continue;
        if (!(reuse && o->sk_reuse)) return true;
    }
    return false;
}

}  // namespace

// Serves as bind's claim step and as the protocol's get_port. An ident of 0 asks for a free one;
// any other value is taken as given or refused with -EADDRINUSE. Since linking happens here, under
// the same lock as the search, the protocol's hash operation has nothing left to do.
extern "C" int echo_sock_claim_id(struct sock* sk, unsigned short ident) {
    net* ns = sock_net(sk);
    ping_endpoint* pp = ping_sk(sk);
    spin_lock(&ping_lock);
    if (!ident) {
        unsigned id = ns->inet.ping_port_rover;
        bool found = false;
        // The loop tries all 65536 values once, starting after the last one handed out. From a
        // rover of 65534 it tries 65535, then 0, which is skipped because 0 means unbound, then 1.
        for (int i = 0; i < 65536; i++) {
            id = (id + 1) & 0xffff;
            if (!id) continue;
            // Reuse is passed as false, so an automatic identifier is never shared, even when the
            // socket itself allows reuse.
            if (!ping_ident_used(ns, id, sk, false)) {
                found = true;
                break;
            }
        }
        if (!found) {
            spin_unlock(&ping_lock);
            return -EADDRINUSE;
        }
        // The rover moves only on success, so the next automatic claim starts beyond this
        // identifier.
        ns->inet.ping_port_rover = (u16)id;
        ident = (u16)id;
    } else if (ping_ident_used(ns, ident, sk, sk->sk_reuse)) {
        spin_unlock(&ping_lock);
        return -EADDRINUSE;
    }
    sk->sk_num = ident;
    if (!pp->hashed) {
        // The chain owns a reference to the socket; echo_sock_unlink drops it.
        sock_hold(sk);
        // Lookups take no reference, so the socket's memory must outlive an RCU grace period after
        // the last one is dropped.
        sock_set_flag(sk, SOCK_RCU_FREE);
        // The lookup returns the first match, so position decides who receives. Insertion at the
        // head puts the newest socket first; a reusable IPv6 socket goes to the tail, behind those
        // already sharing the identifier.
        if (sk->sk_family == AF_INET6 && sk->sk_reuse)
            list_add_tail_rcu(&pp->node, ping_chain(ns, ident));
        else
            list_add_rcu(&pp->node, ping_chain(ns, ident));
        pp->hashed = true;
        sock_prot_inuse_add(ns, sk->sk_prot, 1);
    }
    spin_unlock(&ping_lock);
    return 0;
}

// Installed as both unhash and put_port, so it may run twice for one socket. The hashed flag makes
// the second run do nothing, which keeps the reference and the in-use count from being dropped
// twice.
extern "C" void echo_sock_unlink(struct sock* sk) {
    ping_endpoint* pp = ping_sk(sk);
    spin_lock(&ping_lock);
    if (pp->hashed) {
        list_del_rcu(&pp->node);
        pp->hashed = false;
        sk->sk_num = 0;
        inet_sk(sk)->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_unlock(&ping_lock);
        // The put comes after the unlock because it may drop the last reference, and the lock need
        // not be held while the socket is torn down.
        sock_put(sk);
        return;
    }
    spin_unlock(&ping_lock);
}

// Does nothing because echo_sock_claim_id has already linked the socket.
extern "C" int echo_sock_hash(struct sock*) { return 0; }

namespace {

// Both ends are included: low 100 and high 100 admit exactly group 100. The group is first
// translated into the numbering of the given user namespace, the one the limits are compared in.
bool group_in_range(kgid_t g, u32 low, u32 high, user_namespace* uns) {
    u32 v = from_kgid_munged(uns, g);
    return v >= low && v <= high;
}

// The IPv6 address check of a bind: the device the socket ends up bound to.
int echo_bind_check6(struct sock* sk, sockaddr* uaddr, int addr_len, int* dif) {
    sockaddr_in6* a = (sockaddr_in6*)uaddr;
    net* ns = sock_net(sk);
    if (addr_len < (int)sizeof(sockaddr_in6)) return -EINVAL;
    if (a->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    u32 t = ipv6_addr_type(&a->sin6_addr);
    bool any = t == IPV6_ADDR_ANY;
    // The unspecified address passes as a wildcard; anything else must be unicast, so multicast is
    // refused.
    if (!any && !(t & IPV6_ADDR_UNICAST)) return -EINVAL;
    bool scoped = ipv6_addr_needs_scope(&a->sin6_addr);
    // A scoped address is ambiguous without its interface, so a zero scope id is an error instead
    // of falling back to the device the socket is bound to.
    if (scoped && !a->sin6_scope_id) return -EINVAL;
    *dif = scoped ? (int)a->sin6_scope_id : sk->sk_bound_dev_if;
    // The device pointer comes without a reference, so the read section must also span the
    // addr_is_local call that uses it.
    rcu_read_lock();
    net_device* dev = *dif ? __dev_get_by_index(ns, *dif) : nullptr;
    if (*dif && !dev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    bool nonlocal = ns->ipv6.sysctl.ip_nonlocal_bind || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
                    inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
    // Without the addr_is_local hook only the wildcard counts as local, and a specific address
    // then needs one of the nonlocal permissions.
    bool local = any || (pingv6_ops.addr_is_local && pingv6_ops.addr_is_local(ns, &a->sin6_addr, dev, scoped));
    rcu_read_unlock();
    if (!nonlocal && !local) return -EADDRNOTAVAIL;
    return 0;
}

}  // namespace

// Runs as the protocol's init operation, so a refusal makes socket creation fail. The caller is
// admitted if its effective group or one of its supplementary groups lies in the namespace's
// range.
extern "C" int echo_sock_admit(struct sock* sk) {
    if (sk->sk_family == AF_INET6) sk->sk_ipv6only = 1;
    net* ns = sock_net(sk);
    u32 low = READ_ONCE(ns->inet.ping_group_low), high = READ_ONCE(ns->inet.ping_group_high);
    const cred* c = current_cred();
    // A range with low above high is empty: with low 1 and high 0 the groups are not even looked
    // at and everyone gets -EACCES.
    if (low <= high) {
        if (group_in_range(c->egid, low, high, ns->owner_ns)) return 0;
        group_list* gi = c->group_info;
        for (int i = 0; gi && i < gi->ngroups; i++)
            if (group_in_range(gi->gid[i], low, high, ns->owner_ns)) return 0;
    }
    return -EACCES;
}

// Both families validate the address before taking the socket lock, then claim the identifier
// given in the port field and record the addresses under the lock. A socket that already has an
// identifier gets -EINVAL, so binding happens once until the socket is unlinked.
extern "C" int echo_sock_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (sk->sk_family == AF_INET6) {
        int dif6 = 0;
        int err = echo_bind_check6(sk, uaddr, addr_len, &dif6);
        if (err) return err;
        sockaddr_in6* a6 = (sockaddr_in6*)uaddr;
        lock_sock_nested(sk, 0);
        int dif = sk->sk_bound_dev_if;
        err = -EINVAL;
        if (!sk->sk_num) {
            // The device is set before the claim makes the socket visible to lookups, so a packet
            // from another interface is not matched in between. A failed claim puts the old device
            // back.
            sk->sk_bound_dev_if = dif6;
            err = echo_sock_claim_id(sk, a6->sin6_port);
            if (err) {
                sk->sk_bound_dev_if = dif;
                err = -EADDRINUSE;
            } else {
                *sk_v6_rcv_saddr(sk) = a6->sin6_addr;
                if (!ipv6_addr_any(&a6->sin6_addr)) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
                // The lock bits record what the user chose explicitly; a wildcard address or an
                // automatic identifier leaves its bit clear.
                if (a6->sin6_port) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
                // sk_num is used, not the requested port, because a request for 0 has been
                // replaced by a real identifier; sends take the echo id from inet_sport.
                inet_sk(sk)->inet_sport = sk->sk_num;
                *sk_v6_daddr(sk) = in6addr_any;
                sk->sk_dport = 0;
                // A route cached before the bind may have been chosen for another source address
                // or device.
                sk_dst_store(sk, nullptr);
            }
        }
        release_sock(sk);
        return err;
    }
    sockaddr_in* addr = (sockaddr_in*)uaddr;
    net* ns = sock_net(sk);
    if (addr_len < (int)sizeof(*addr)) return -EINVAL;
    // AF_UNSPEC is tolerated only together with the wildcard address.
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr == 0)) return -EAFNOSUPPORT;
    if (addr->sin_addr) {
        unsigned t = inet_table_addr_type(ns, addr->sin_addr, 255);
        // Broadcast and multicast addresses are refused whatever the options say; the nonlocal
        // permissions only excuse an address that is not local to this host.
        if (t == RTN_BROADCAST || t == RTN_MULTICAST ||
            (t != RTN_LOCAL && !ns->inet.ip_nonlocal_bind && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
             !inet_test_bit(INET_FLAGS_TRANSPARENT, sk)))
            return -EADDRNOTAVAIL;
    }
    lock_sock_nested(sk, 0);
    int err = -EINVAL;
    int dif = sk->sk_bound_dev_if;
    if (sk->sk_num) goto out;
    err = -EADDRINUSE;
    if (echo_sock_claim_id(sk, addr->sin_port)) {
        sk->sk_bound_dev_if = dif;
        goto out;
    }
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr;
    if (addr->sin_addr) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (addr->sin_port) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet_sk(sk)->inet_sport = sk->sk_num;
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk_dst_store(sk, nullptr);
    err = 0;
out:
    release_sock(sk);
    return err;
}

namespace {

// Returns the first socket in the chain that agrees on namespace, identifier, family, bound
// address and bound device, where an unset address or device matches anything. No reference is
// taken, so the result may be used only within the caller's RCU read section.
struct sock* echo_sock_find(net* ns, skbuff* skb, unsigned ident) {
    if (skb->proto != 0x0800 && skb->proto != 0x86DD) return nullptr;
    int family = skb->proto == 0x0800 ? AF_INET : AF_INET6;
    rtable* rt = skb_rtable(skb);
    // The input interface recorded in the route is preferred to the device now on the buffer, and
    // 0 stands for neither being known. A socket bound to a device then cannot match.
    int dif = rt && rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
    ping_endpoint* pp;
    list_for_each_entry_rcu(pp, ping_chain(ns, ident), node) {
        struct sock* sk = &pp->inet.sk;
        if (sock_net(sk) != ns || sk->sk_num != ident || sk->sk_family != family) continue;
        if (family == AF_INET && sk->sk_rcv_saddr && sk->sk_rcv_saddr != ip_hdr(skb)->daddr) continue;
        if (family == AF_INET6 && !ipv6_addr_any(sk_v6_rcv_saddr(sk)) &&
            !ipv6_addr_equal(sk_v6_rcv_saddr(sk), &ipv6_hdr(skb)->daddr))
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
        return sk;
    }
    return nullptr;
}

}  // namespace

// Consumes the buffer either way: it ends up on the receive queue or is freed here with the
// reason, which is also returned. Callers must not touch it afterwards.
extern "C" int echo_sock_queue(struct sock* sk, skbuff* skb) {
    int reason = sock_queue_rcv_skb_reason(sk, skb);
    if (reason) {
        kfree_skb_reason(skb, (drop_reason)reason);
        return reason;
    }
    return 0;
}

// Called by ip_datagram_append for each piece of payload. It copies the piece and adds its sum to
// a running total in the context, which echo_sock_sendmsg4 later folds into the ICMP header. The
// offset is ignored because the iterator itself keeps the position, so pieces have to be requested
// in order.
extern "C" int echo_sock_copy_payload(void* from, char* to, int offset, int fraglen, int odd, skbuff* skb) {
    ping_frag_ctx* pfh = (ping_frag_ctx*)from;
    (void)offset;
    if (copy_from_iter(to, (size_t)fraglen, &pfh->msg->msg_iter) != (size_t)fraglen) return -EFAULT;
    u32 c = csum_partial(to, fraglen, 0);
    // A piece starting at an odd position has its bytes in the opposite halves of the 16-bit
    // words, and odd tells csum_block_add to allow for that.
    pfh->wcheck = csum_block_add(pfh->wcheck, c, odd);
    (void)skb;
    return 0;
}

extern "C" int echo_sock_send_checks(int family, msghdr* msg, size_t len, void* hdr, size_t hdrlen) {
    if (len > 0xFFFF) return -EMSGSIZE;
    if (len < hdrlen) return -EINVAL;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    // The header is read through a copy of the iterator, so the message's own position stays at
    // the start and the caller must skip the header itself.
    iov_iter probe = msg->msg_iter;
    if (copy_from_iter(hdr, hdrlen, &probe) != hdrlen) return -EFAULT;
    const u8* h = (const u8*)hdr;
    // The first two bytes of the ICMP header are type and code.
    if (!echo_type_supported(family, h[0], h[1])) return -EINVAL;
    return 0;
}

namespace {

// Takes a message that begins with an ICMP header, of which only type, code and sequence survive;
// identifier and checksum are filled in here. len includes that header, so a send of 64 bytes
// carries 56 bytes of data and returns 64.
int echo_sock_sendmsg4(struct sock* sk, msghdr* msg, size_t len) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    icmphdr user_icmph;
    int err = echo_sock_send_checks(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err) return err;
    u32 daddr;
    if (msg->msg_name) {
        sockaddr_in* usin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
        if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
        daddr = usin->sin_addr;
    } else {
        // Without a destination in the message the socket must be connected, since sk_daddr
        // supplies it.
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
    }
    ip_dgram_send ds;
    ip_send_cookie& ipc = ds.ipc;
    rtable* rt = nullptr;
    ip_dgram_send_init(sk, &ds, IPPROTO_ICMP);
    if (msg->msg_controllen) {
        err = ip_dgram_send_cmsgs(sk, msg, &ds, false);
        if (err) return err;
    }
    err = ip_dgram_send_prepare(sk, msg, daddr, &ds);
    if (err) goto out_free;
    {
        ip_flow_key fl;
        ip_dgram_send_flow(sk, &ds, &fl, IPPROTO_ICMP);
        if (inet_test_bit(INET_FLAGS_FREEBIND, sk) || inet_test_bit(INET_FLAGS_TRANSPARENT, sk))
            fl.flags |= FLOWI_FLAG_ANYSRC;
        // ICMP has no ports, so the flow's port fields carry type and code for the route lookup.
        fl.sport = user_icmph.type;
        fl.dport = user_icmph.code;
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            rt = nullptr;
            if (err == -ENETUNREACH) IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
            goto out_free;
        }
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) goto out;
        // A probe stops once the route is known: nothing is sent, yet the full length is returned
        // as success.
        if (msg->msg_flags & MSG_PROBE) {
            err = 0;
            goto out;
        }
        if (!ipc.addr) ipc.addr = fl.daddr;
        ping_frag_ctx pfh;
        pfh.icmph.type = user_icmph.type;
        pfh.icmph.code = user_icmph.code;
        // The checksum field has to be zero while the header is summed, because the result is
        // stored in that same field.
        pfh.icmph.checksum = 0;
        pfh.icmph.un.echo.id = inet->inet_sport;
        pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
        pfh.wcheck = 0;
        pfh.msg = msg;
        // Skips the user's header, already read by the checks, so that the copy callback starts at
        // the data.
        iov_iter_advance(&msg->msg_iter, sizeof(icmphdr));
        // The lock covers append, checksum and push, since the write queue and cork_fl belong to
        // the socket and another sender would mix its data in.
        lock_sock_nested(sk, 0);
        inet->cork_fl = fl;
        err = ip_datagram_append(sk, &inet->cork_fl, echo_sock_copy_payload, &pfh, (int)len,
                                 (int)sizeof(icmphdr), &ipc, &rt, msg->msg_flags);
        if (err) {
            ip_datagram_flush_pending(sk);
        } else {
            skbuff* skb = skb_peek(&sk->sk_write_queue);
            if (skb) {
                // The checksum can be finished only now: wcheck holds the sum of all data pieces
                // once append has returned, and the header is added on top. The header goes into
                // the first buffer, even when the data spans several.
                u32 csum = csum_partial(&pfh.icmph, sizeof(icmphdr), pfh.wcheck);
                pfh.icmph.checksum = csum_fold(csum);
                memcpy(skb_transport_header(skb), &pfh.icmph, sizeof(icmphdr));
                skb->ip_summed = CHECKSUM_NONE;
            }
            err = ip_datagram_push_pending(sk, &inet->cork_fl);
        }
        release_sock(sk);
    }
out:
    ip_rt_put(rt);
out_free:
    ip_dgram_send_release(&ds);
    if (!err) return (int)len;
    return err;
}

int echo_pre_connect(struct sock*, sockaddr*, int len) { return len < (int)sizeof(sockaddr_in) ? -EINVAL : 0; }

// A family-10 datagram to the user: the echo, the sender's address with
// its scope and the IPv6 control messages asked for.
int echo_sock_recvmsg6(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, (unsigned)flags, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    // A datagram of 100 bytes read into a 60-byte buffer yields 60 and sets MSG_TRUNC; the other
    // 40 are lost when the buffer is freed.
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
        sockaddr_in6* sin6 = (sockaddr_in6*)msg->msg_name;
        memset(sin6, 0, sizeof(*sin6));
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        // A scoped address needs its arrival interface to be usable as a destination for an
        // answer.
        if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
        *addr_len = sizeof(*sin6);
    }
    if (pingv6_ops.recv_common_ctl) pingv6_ops.recv_common_ctl(sk, msg, skb);
    if (pingv6_ops.recv_proto_ctl) pingv6_ops.recv_proto_ctl(sk, msg, skb);
    skb_free_datagram(sk, skb);
    return (int)copied;
}

}  // namespace

extern "C" int echo_sock_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (sk->sk_family == AF_INET6) {
        if (flags & MSG_ERRQUEUE)
            return pingv6_ops.recv_error ? pingv6_ops.recv_error(sk, msg, (int)len, addr_len) : -EAFNOSUPPORT;
        return echo_sock_recvmsg6(sk, msg, len, flags, addr_len);
    }
    if (flags & MSG_ERRQUEUE) return ip_error_queue_recv(sk, msg, (int)len, addr_len);
    return inet_dgram_recv_whole(sk, msg, len, flags, addr_len, false);
}

extern "C" int echo_disconnect(struct sock* sk, int flags) {
    lock_sock_nested(sk, 0);
    dgram_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}

extern "C" void echo_close(struct sock* sk, long) { sk_generic_release(sk); }

// Calls fn for each linked socket of the namespace and family, passing the chain number. It runs
// inside an RCU read section, so fn must not sleep, and must take its own reference if it keeps
// the socket.
extern "C" void echo_sock_walk(net* ns, int family, void (*fn)(void* arg, struct sock* sk, int bucket), void* arg) {
    rcu_read_lock();
    for (int b = 0; b < 64; b++) {
        ping_endpoint* pp;
        list_for_each_entry_rcu(pp, &ping_chains[b], node) {
            struct sock* sk = &pp->inet.sk;
            if (sock_net(sk) == ns && sk->sk_family == family) fn(arg, sk, b);
        }
    }
    rcu_read_unlock();
}

namespace {

// ---- /proc/net/icmp ----

void ping_line(seq_file* m, const char* line) {
    char buf[129];
    int n = snprintf(buf, sizeof(buf), "%-127s\n", line);
    seq_write(m, buf, (size_t)n);
}

// Prints the header and all sockets in one call, with the namespace read from the file's private
// data. User ids are shown as the opener's user namespace numbers them.
int ping_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    ping_line(m, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
                 "pointer drops");
    user_namespace* uns = m->sf_file->cred->user_ns;
    rcu_read_lock();
    for (int b = 0; b < 64; b++) {
        ping_endpoint* pp;
        list_for_each_entry_rcu(pp, &ping_chains[b], node) {
            struct sock* sk = &pp->inet.sk;
            if (sock_net(sk) != ns || sk->sk_family != AF_INET) continue;
            char line[160];
            snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u",
                     b, sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport, sk->sk_state,
                     sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, from_kuid_munged(uns, sk->sk_uid), 0,
                     (unsigned long long)sk->sk_ino, (int)refcount_read(&sk->sk_refcnt), sk,
                     (u32)atomic_read(&sk->sk_drops));
            ping_line(m, line);
        }
    }
    rcu_read_unlock();
    return 0;
}

// The whole listing is a single record: position 0 yields a token and any later position ends the
// sequence.
void* ping_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* ping_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void ping_seq_stop(seq_file*, void*) {}
const seq_ops ping_seq_ops = {ping_seq_start, ping_seq_stop, ping_seq_next, ping_seq_show};

int ping_init_net(net* ns) {
    if (!proc_create_net_data("icmp", 0444, ns->proc_net, &ping_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    // A random start makes the first automatic identifier differ from one namespace to the next.
    ns->inet.ping_port_rover = get_random_u16();
    return 0;
}
void ping_exit_net(net* ns) { remove_proc_entry("icmp", ns->proc_net); }
pernet_operations ping_net_ops = {.init = ping_init_net, .exit = ping_exit_net};

}  // namespace

// Consumes the buffer on each path and returns 0 or the drop reason.
extern "C" int echo_sock_deliver_reply(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    // Moves the data pointer back to the ICMP header, so the user reads the echo header as well as
    // the data.
    skb_push(skb, (unsigned)(skb->data - skb_transport_header(skb)));
    const icmphdr* icmph = (const icmphdr*)skb->data;
    struct sock* sk = echo_sock_find(ns, skb, icmph->un.echo.id);
    if (!sk) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
        return SKB_DROP_REASON_NO_SOCKET;
    }
    skbuff* c = skb;
    ip_pktinfo_prepare(sk, c, true);
    return echo_sock_queue(sk, c);
}

// Finds the socket that sent the quoted echo and reports the error to it. The buffer stays with
// the caller. offset leads from the data pointer to the quoted ICMP header, while the transport
// header is that of the error itself.
extern "C" void echo_sock_deliver_error(skbuff* skb, int offset, u32 info) {
    net* ns = dev_net(skb->dev);
    int family = skb->proto == 0x86DD ? AF_INET6 : AF_INET;
    const icmphdr* icmph = (const icmphdr*)skb_transport_header(skb);
    const icmphdr* qicmp = (const icmphdr*)(skb->data + offset);
    if (!echo_type_supported(family, qicmp->type, qicmp->code)) return;
    struct sock* sk = echo_sock_find(ns, skb, qicmp->un.echo.id);
    if (!sk) return;
    int err = 0;
    bool harderr = false;
    int type = icmph->type, code = icmph->code;
    if (family == AF_INET6) {
        if (!pingv6_ops.icmp_err_convert) return;
        harderr = pingv6_ops.icmp_err_convert((u8)type, (u8)code, &err);
        err = -err;
        ipv6_sock_info* np = inet6_sock_info_of(sk);
        // With recverr set the error is queued and reported in any state; without it only a fatal
        // error on a connected socket gets through.
        if (np && np->recverr) {
            if (pingv6_ops.queue_icmp_error) pingv6_ops.queue_icmp_error(sk, skb, err, 0, info, (u8*)qicmp);
        } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
            return;
        }
        sk->sk_err = err;
        sk_report_error(sk, err);
        return;
    }
    switch (type) {
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ip_sock_update_pmtu(skb, sk, info);
            // With path MTU discovery off, the new size is noted but the sender is not told.
            if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT) return;
            err = EMSGSIZE;
            harderr = true;
        } else if (code <= NR_ICMP_UNREACH) {
            err = icmp_unreach_table[code].err;
            harderr = icmp_unreach_table[code].fatal;
        } else {
            err = EHOSTUNREACH;
        }
        break;
    case ICMP_SOURCE_QUENCH: err = EREMOTEIO; break;
    case ICMP_REDIRECT:
        ip_sock_apply_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    default: err = EHOSTUNREACH; break;
    }
    if (inet_test_bit(INET_FLAGS_RECVERR, sk)) {
        // For example, a parameter problem is fatal and reaches a connected socket as EPROTO even
        // without RECVERR. A type handled by the default case is not fatal, so its EHOSTUNREACH is
        // dropped unless RECVERR is set.
        ip_icmp_error_queue(sk, skb, err, 0, info, (u8*)qicmp);
    } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
        return;
    }
    sk->sk_err = err;
    sk_report_error(sk, err);
}

proto_record ping_prot = {
    .close = echo_close,
    .pre_connect = echo_pre_connect,
    .connect = dgram4_connect,
    .disconnect = echo_disconnect,
    .init = echo_sock_admit,
    .setsockopt = ip_sockopt_set,
    .getsockopt = ip_sockopt_get,
    .sendmsg = echo_sock_sendmsg4,
    .recvmsg = echo_sock_recvmsg,
    .bind = echo_sock_bind,
    .backlog_rcv = echo_sock_queue,
    .release_cb = dgram4_release_callback,
    .hash = echo_sock_hash,
    .unhash = echo_sock_unlink,
    .get_port = echo_sock_claim_id,
    .put_port = echo_sock_unlink,
    .obj_size = sizeof(ping_endpoint),
    .name = "PING",
};

extern "C" void ping_init() {
    // The list heads come first, because registering the namespace operations creates the /proc
    // file whose reader walks these chains.
    for (auto& c : ping_chains) INIT_LIST_HEAD(&c);
    register_pernet_subsys(&ping_net_ops);
}
