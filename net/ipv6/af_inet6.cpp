// The IPv6 family: its boot parameters, the per-namespace defaults and
// counters, the socket-type switch, socket creation, the family's socket
// operations (release, bind, getname, ioctl, send, receive) and the
// start-up that brings up every IPv6 component in order.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/inetpeer.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ndisc.h>
#include <orvex/moduleparam.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/udp.h>
#include <orvex/umh.h>
#include <orvex/user_namespace.h>

extern "C" {
int ipv6_mib_net_init(net* ns);
void ipv6_mib_net_exit(net* ns);
int ipv6_route_init();
int addrconf_init();
int addrconf_netlink_init();
int ipv6_sysctls_register();
void mld_sock_leave_all(struct sock* sk);
int ipv6_reasm_setup();
void ipv6_reasm_cleanup();
void raw6_exit();
void ipv6_route_cleanup();
void icmp6_cleanup();
void ndisc_cleanup();
void mld_cleanup();
void ndisc_stop_events();
void ipv6_anycast_cleanup();
void addrconf_cleanup();
void addrconf_netlink_exit();
void udp6_exit();
void ipv6_input_exit();
void tcp6_exit();
}

// When this is set, inet6_family_init stops after preparing the empty switch lists and does not
// register the family. Mode 0444 lets the three parameters be read but not written at run time.
int disable_ipv6_mod = 0;
int ipv6_param_disable_ipv6 = 0;
int ipv6_param_autoconf = 1;
module_param_named_prefix("ipv6", disable, disable_ipv6_mod, int, 0444);
module_param_named_prefix("ipv6", disable_ipv6, ipv6_param_disable_ipv6, int, 0444);
module_param_named_prefix("ipv6", autoconf, ipv6_param_autoconf, int, 0444);

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

namespace {

constexpr u32 LOOPBACK4_IPV6 = 0x7f000006u;

// One list per socket type, 0 to 10. Permanent entries stand first in each list. Writers take
// inet6_switch_lock, while inet6_socket_create searches under RCU.
list_head inet6_switch[11];
DEFINE_SPINLOCK(inet6_switch_lock);

}  // namespace

// Links the entry right after the last permanent one. A permanent newcomer thus extends the
// permanent run, and a replaceable one goes in front of older replaceable ones and is found before
// them. Reusing a permanent entry's protocol is refused. A refusal is only logged, so the caller
// does not learn of it.
extern "C" void inet6_switch_register(inet_switch_entry* p) {
    spin_lock_bh(&inet6_switch_lock);
    if (p->type >= 11) {
        pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
        spin_unlock_bh(&inet6_switch_lock);
        return;
    }
    list_head* last = &inet6_switch[p->type];
    list_head* lh;
    list_for_each(lh, &inet6_switch[p->type]) {
        inet_switch_entry* e = list_entry(lh, inet_switch_entry, list);
        if (!(e->flags & INET_PROTOSW_PERMANENT)) break;
        if (e->protocol == p->protocol) {
            pr_err("IPv6: Attempt to override permanent protocol %d\n", p->protocol);
            spin_unlock_bh(&inet6_switch_lock);
            return;
        }
        last = lh;
    }
    list_add_rcu(&p->list, last);
    spin_unlock_bh(&inet6_switch_lock);
}

// Permanent entries stay for good. For others, synchronize_net waits for list walks already under
// way, so this call may sleep.
extern "C" void inet6_switch_unregister(inet_switch_entry* p) {
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inet6_switch_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inet6_switch_lock);
    synchronize_net();
}

// Each pointer is swapped for null in one atomic step, so whoever receives the old value is its
// only owner and frees it once. A second call finds these pointers already null.
extern "C" void inet6_sock_release_state(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np) return;
    skbuff* skb = __atomic_exchange_n(&np->pktoptions, (skbuff*)nullptr, __ATOMIC_ACQ_REL);
    kfree_skb(skb);
    skb = __atomic_exchange_n(&np->rxpmtu, (skbuff*)nullptr, __ATOMIC_ACQ_REL);
    kfree_skb(skb);
    ipv6_tx_options* opt = __atomic_exchange_n(&np->opt, (ipv6_tx_options*)nullptr, __ATOMIC_ACQ_REL);
    ipv6_txopts_release(opt);
    ipv6_fl_free_socklist(sk);
}

// Whether the packet carries an extension header, or flow information,
// that the selectors ask to receive.
extern "C" bool ipv6_rx_options_wanted(const struct sock* sk, const skbuff* skb, u32 rxopt) {
    (void)sk;
    if (!rxopt) return false;
    const u8* nh = skb_network_header(skb);
    const ipv6hdr* h = (const ipv6hdr*)nh;
    if ((rxopt & IPV6_RX_FLOWINFO) && (h->word0 & IPV6_FLOWINFO_MASK)) return true;
    // Offsets count from the start of the IPv6 header, whose fixed part is 40 bytes. Each step
    // needs two bytes in front of the transport header, the next-header value and the length. The
    // walk ends at the first header that is not hop-by-hop, routing or destination options.
    unsigned off = sizeof(ipv6hdr), end = (unsigned)(skb_transport_header(skb) - nh);
    for (u8 next = h->nexthdr; off + 2 <= end;) {
        u32 want = next == IPPROTO_HOPOPTS   ? IPV6_RX_HOPOPTS | IPV6_RX_OHOPOPTS
                   : next == IPPROTO_ROUTING ? IPV6_RX_RTHDR | IPV6_RX_OSRCRT
                   : next == IPPROTO_DSTOPTS ? IPV6_RX_DSTOPTS | IPV6_RX_ODSTOPTS | IPV6_RX_RTHDRDSTOPTS
                                             : 0;
        if (!want) break;
        if (rxopt & want) return true;
        next = nh[off];
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, taking off from
        // 40 to 48, and 1 means 16.
        off += ((unsigned)nh[off + 1] + 1) << 3;
    }
    return false;
}

// Installed as sk_destruct by inet6_socket_create. The IPv6 state is released first, while the
// rest of the socket is still whole.
extern "C" void inet6_sock_final_free(struct sock* sk) {
    inet6_sock_release_state(sk);
    inet_sock_teardown(sk);
}

namespace {

// Finds the switch entry for the type and protocol, allocates the socket from the entry's proto
// and fills in the defaults. The protocol's own init runs last, so it sees those defaults and can
// override them.
int inet6_socket_create(net* ns, socket* sock, int protocol, int kern) {
    if (protocol < 0 || protocol >= IPPROTO_MAX) return -EINVAL;
    inet_switch_entry* answer = nullptr;
    int err;
    // Makes up to three searches. After the first, a module for the exact protocol and type is
    // requested; after the second, one for the protocol alone; after the third, err is returned.
    for (int tries = 0;; ++tries) {
        err = -ESOCKTNOSUPPORT;
        rcu_read_lock();
        if (sock->type >= 0 && sock->type < 11) {
            inet_switch_entry* e;
            list_for_each_entry_rcu(e, &inet6_switch[sock->type], list) {
                // An entry fits in three ways: same nonzero protocol; request 0, which adopts the
                // entry's protocol; or entry 0, which accepts whatever protocol was asked for.
                // Request 0 against entry 0 does not fit, so protocol is nonzero once answer is
                // set.
                if (protocol == e->protocol && protocol) {
                    answer = e;
                    break;
                }
                if (!protocol && e->protocol) {
                    protocol = e->protocol;
                    answer = e;
                    break;
                }
                if (protocol && !e->protocol) {
                    answer = e;
                    break;
                }
                // The type has entries but this one did not fit, which is reported differently
                // from a type with no entries at all.
                err = -EPROTONOSUPPORT;
            }
        }
        rcu_read_unlock();
        if (answer) break;
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", AF_INET6, protocol, sock->type);
        else if (tries == 1)
            request_module("net-pf-%d-proto-%d", AF_INET6, protocol);
        else
            return err;
    }
    // The capability is checked in the user namespace that owns the network namespace, and sockets
    // made by the kernel are exempt.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(ns->owner_ns, CAP_NET_RAW)) return -EPERM;
    sock->ops = answer->ops;
    proto_record* prot = answer->prot;
    WARN_ON(!prot->slab);
    struct sock* sk = sk_alloc(ns, AF_INET6, GFP_KERNEL, prot, kern);
    if (!sk) return -ENOBUFS;
    sock_init_data(sock, sk);
    inet_sock* inet = inet_sk(sk);
    if (answer->flags & INET_PROTOSW_REUSE) sk->sk_reuse = 1;
    inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer->flags & INET_PROTOSW_ICSK);
    // The protocol number serves as sk_num, so a raw socket is hashed further down, at creation,
    // without waiting for a bind. With IPPROTO_RAW the sender supplies the IP header itself.
    if (sock->type == SOCK_RAW) {
        sk->sk_num = (u16)protocol;
        if (protocol == IPPROTO_RAW) inet_set_bit(INET_FLAGS_HDRINCL, sk);
    }
    // Set before hash and init get a chance to fail, so that releasing the socket on that path
    // frees the IPv6 state too.
    sk->sk_destruct = inet6_sock_final_free;
    sk->sk_family = AF_INET6;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = prot->backlog_rcv;
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    memset(np, 0, sizeof(*np));
    np->hop_limit = -1;
    np->mcast_hops = 1;
    np->mc_loop = 1;
    np->mc_all = 1;
    inet_set_bit(INET_FLAGS_MC6_LOOP, sk);
    inet_set_bit(INET_FLAGS_MC6_ALL, sk);
    np->pmtudisc = IP_PMTUDISC_WANT;
    if (ns->ipv6.sysctl.flowlabel_reflect & 1) {
        np->repflow = 1;
        inet_set_bit(INET_FLAGS_REPFLOW, sk);
    }
    sk->sk_ipv6only = ns->ipv6.sysctl.bindv6only;
    sk->sk_txrehash = READ_ONCE(ns->core.sysctl_txrehash);
    inet->uc_ttl = -1;
    inet_set_bit(INET_FLAGS_MC_LOOP, sk);
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = ns->inet.ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    if (sk->sk_num) {
        inet->inet_sport = sk->sk_num;
        err = prot->hash ? prot->hash(sk) : 0;
        if (err) goto out_release;
    }
    if (prot->init) {
        err = prot->init(sk);
        if (err) goto out_release;
    }
    return 0;
out_release:
    sk_generic_release(sk);
    // Leaves no pointer to the released socket behind; inet6_socket_release answers -EINVAL when
    // it finds null.
    sock->sk = nullptr;
    return err;
}

}  // namespace

// Checks the address, records it in the socket and only then reserves the port, because get_port
// judges conflicts by the recorded addresses. addr_len is consulted only for the scope id, so the
// caller must have made sure that the address itself is covered.
extern "C" int inet6_bind_address(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags) {
    sockaddr_in6* addr = (sockaddr_in6*)uaddr;
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    if (addr->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    u32 addr_type = ipv6_addr_type(&addr->sin6_addr);
    if ((addr_type & IPV6_ADDR_MULTICAST) && sk->sk_type == SOCK_STREAM) return -EINVAL;
    u16 snum = addr->sin6_port;
    // Port 0 asks for no particular port, so it needs no privilege.
    if (!(flags & INET_BIND_NO_PRIV_CHECK) && snum && snum < (u16)READ_ONCE(ns->inet.ip_unprivileged_port_start) &&
        !ns_capable(ns->owner_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;
    if (flags & INET_BIND_WITH_LOCK) lock_sock_nested(sk, 0);
    int err = -EINVAL;
    u8 saved_ipv6only = sk->sk_ipv6only;
    u32 v4addr = 0;
    bool nonlocal = ns->ipv6.sysctl.ip_nonlocal_bind || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
                    inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
    // A socket is bound only once: a nonzero sk_num means that it already has a port or, for a raw
    // socket, its protocol number.
    if (sk->sk_state != TCP_CLOSE || sk->sk_num) goto out;
    if (addr_type == IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only) goto out;
        if (sk->sk_bound_dev_if && !__dev_get_by_index(ns, sk->sk_bound_dev_if)) {
            err = -ENODEV;
            goto out;
        }
        v4addr = addr->sin6_addr.s6_addr32[3];
        unsigned chk = inet_table_addr_type(ns, v4addr, 255);
        if (!(ns->inet.ip_nonlocal_bind || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
              inet_test_bit(INET_FLAGS_TRANSPARENT, sk)) &&
            v4addr != INADDR_ANY && chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
    } else {
        if (addr_type != IPV6_ADDR_ANY) {
            rcu_read_lock();
            if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
                // Such an address is ambiguous without an interface. The scope id is read only
                // when addr_len covers it, as the shorter form accepted by inet6_sock_bind ends
                // before that field. Otherwise the socket must already be bound to a device.
                if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id)
                    sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
                if (!sk->sk_bound_dev_if) {
                    rcu_read_unlock();
                    err = -EINVAL;
                    goto out;
                }
            }
            net_device* dev = nullptr;
            if (sk->sk_bound_dev_if) {
                dev = __dev_get_by_index(ns, sk->sk_bound_dev_if);
                if (!dev) {
                    rcu_read_unlock();
                    err = -ENODEV;
                    goto out;
                }
            }
            // A multicast address is not assigned to an interface as unicast ones are, so it is
            // exempt from this check.
            if (!(addr_type & IPV6_ADDR_MULTICAST) && !nonlocal &&
                !ipv6_chk_addr(ns, &addr->sin6_addr, dev, 0)) {
                rcu_read_unlock();
                err = -EADDRNOTAVAIL;
                goto out;
            }
            rcu_read_unlock();
        }
        if (addr_type != IPV6_ADDR_ANY) v4addr = LOOPBACK4_IPV6;
    }
    inet->inet_saddr = sk->sk_rcv_saddr = v4addr;
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    // A multicast address can be received on but is not valid as a source, so np->saddr keeps its
    // earlier value.
    if (!(addr_type & IPV6_ADDR_MULTICAST)) np->saddr = addr->sin6_addr;
    // A socket on a native address cannot take IPv4 traffic, whereas the wildcard and mapped
    // addresses keep the current setting. This comes before get_port so that conflicts are judged
    // with the final value, and saved_ipv6only undoes it on failure.
    if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED) sk->sk_ipv6only = 1;
    // With port 0 and either of these flags, the choice of a port is put off and sk_num stays 0.
    // Without them, get_port is called with 0 and picks a port.
    if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & INET_BIND_FORCE_NO_PORT))) {
        err = sk->sk_prot->get_port(sk, snum);
        if (err) {
            // A failed reservation leaves the socket as it was.
            sk->sk_ipv6only = saved_ipv6only;
            inet->inet_saddr = sk->sk_rcv_saddr = 0;
            memset(sk->sk_v6_rcv_saddr, 0, 16);
            memset(&np->saddr, 0, 16);
            err = -EADDRINUSE;
            goto out;
        }
    }
    // The lock bits record what the caller chose: a port that get_port picked for snum 0 does not
    // set SOCK_BINDPORT_LOCK.
    if (addr_type != IPV6_ADDR_ANY) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = sk->sk_num;
    sk->sk_dport = 0;
    sk->sk_daddr = 0;
    err = 0;
out:
    if (flags & INET_BIND_WITH_LOCK) release_sock(sk);
    return err;
}

extern "C" int inet6_sock_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    // A protocol with its own bind takes over completely, including the length check. For the
    // others the shortest accepted form is the one without a scope id.
    if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    return inet6_bind_address(sk, uaddr, addr_len, INET_BIND_WITH_LOCK);
}

namespace {

int inet6_socket_bind(socket* sock, sockaddr* uaddr, int addr_len) { return inet6_sock_bind(sock->sk, uaddr, addr_len); }

int inet6_socket_getname(socket* sock, sockaddr* uaddr, int peer) {
    struct sock* sk = sock->sk;
    sockaddr_in6* sin = (sockaddr_in6*)uaddr;
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    // Held while address and port are read, so the two belong to the same state of the socket.
    lock_sock_nested(sk, 0);
    if (peer) {
        // With peer equal to 1, a socket in TCP_CLOSE or state 2 counts as unconnected even if it
        // has a remote port. Other nonzero values of peer ask only for the port.
        if (!sk->sk_dport || (peer == 1 && ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << 2))))) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin6_port = sk->sk_dport;
        memcpy(&sin->sin6_addr, sk->sk_v6_daddr, 16);
        if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) sin->sin6_flowinfo = np->flow_label;
    } else {
        // A socket that receives on the wildcard reports np->saddr instead, which is itself the
        // wildcard if no source has been set.
        if (ipv6_addr_any(sk_v6_rcv_saddr(sk)))
            sin->sin6_addr = np->saddr;
        else
            memcpy(&sin->sin6_addr, sk->sk_v6_rcv_saddr, 16);
        sin->sin6_port = inet_sk(sk)->inet_sport;
    }
    if (ipv6_addr_needs_scope(&sin->sin6_addr)) sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
    release_sock(sk);
    return (int)sizeof(*sin);
}

int inet6_socket_release(socket* sock) {
    if (!sock->sk) return -EINVAL;
    // These steps need the socket, so they come before inet_sock_close, which may drop the last
    // reference. The flow label list is also freed from the destructor, which covers sockets that
    // are destroyed without passing through this call.
    mld_sock_leave_all(sock->sk);
    ipv6_anycast_sock_close(sock->sk);
    ipv6_fl_free_socklist(sock->sk);
    return inet_sock_close(sock);
}

int inet6_socket_ioctl(socket* sock, unsigned cmd, user_ptr<void> arg) {
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    switch (cmd) {
    case 0x8916: return addrconf_ioctl_add(ns, arg);
    case 0x8936: return addrconf_ioctl_del(ns, arg);
    case 0x8918: return addrconf_ioctl_tunnel_dst(ns, arg);
    case 0x890b:
    case 0x890c: {
        // The 72-byte route request is copied in at this point, so ipv6_route_ioctl works on
        // kernel memory. Commands not listed in the switch go to the protocol's own ioctl.
        u8 req[72];
        if (copy_from_user(req, arg, sizeof(req))) return -EFAULT;
        return ipv6_route_ioctl(ns, cmd, req);
    }
    }
    return sk_ioctl_via_proto(sk, cmd, arg);
}

// The stream and datagram entries: an unbound socket gets its port first
// (as IPv4's entries do), then the transport sends or receives.
int inet6_socket_sendmsg(socket* sock, msghdr* msg, size_t size) { return inet_sock_sendmsg(sock, msg, size); }
int inet6_socket_recvmsg(socket* sock, msghdr* msg, size_t size, int flags) {
    return inet_sock_recvmsg(sock, msg, size, flags);
}

int inet6_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool) {
    struct sock* sk = sock->sk;
    if (!sk->sk_prot->setsockopt) return -ENOPROTOOPT;
    return sk->sk_prot->setsockopt(sk, level, name, optval, optlen);
}

int inet6_getsockopt(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    struct sock* sk = sock->sk;
    if (!sk->sk_prot->getsockopt) return -ENOPROTOOPT;
    return sk->sk_prot->getsockopt(sk, level, name, optval, optlen);
}

int inet6_dgram_set_peek_off(struct sock* sk, int val) { return udp_peek_offset_set(sk, val); }

}  // namespace

// A const object at namespace scope has internal linkage in C++ unless it was declared extern
// before; these declarations give the three tables external linkage.
extern "C" const socket_ops inet6_dgram_ops;
extern "C" const socket_ops inet6_sockraw_ops;
extern "C" const socket_ops inet6_stream_ops;
extern "C" {
int inet_connstream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_sock_accept(socket* sock, socket* newsock, proto_accept_arg* arg);
u32 tcp_sock_poll(file* f, socket* sock, poll_table* pt);
int tcp6_init();
}

const socket_ops inet6_stream_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_socket_release,
    .bind = inet6_socket_bind,
    .connect = inet_connstream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_sock_accept,
    .getname = inet6_socket_getname,
    .poll = tcp_sock_poll,
    .ioctl = inet6_socket_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_sock_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = inet6_setsockopt,
    .getsockopt = inet6_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_socket_sendmsg,
    .recvmsg = inet6_socket_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = inet_sock_splice_eof,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// Unlike stream sockets, datagram sockets refuse accept and listen, and they support a peek
// offset.
const socket_ops inet6_dgram_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_socket_release,
    .bind = inet6_socket_bind,
    .connect = inet_connect_datagram,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_socket_getname,
    .poll = udp_endpoint_poll,
    .ioctl = inet6_socket_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = inet6_setsockopt,
    .getsockopt = inet6_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_socket_sendmsg,
    .recvmsg = inet6_socket_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = inet_sock_splice_eof,
    .set_peek_off = inet6_dgram_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// Raw sockets poll through the generic datagram_poll instead of the UDP one and have no peek
// offset or splice_eof handler.
const socket_ops inet6_sockraw_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_socket_release,
    .bind = inet6_socket_bind,
    .connect = inet_connect_datagram,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_socket_getname,
    .poll = datagram_poll,
    .ioctl = inet6_socket_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = inet6_setsockopt,
    .getsockopt = inet6_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sock_sendmsg,
    .recvmsg = inet_sock_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

namespace {

int inet6_net_defaults_init(net* ns) {
    netns_ipv6_sysctl& s = ns->ipv6.sysctl;
    // Clears the whole structure, so a setting not assigned below starts at 0.
    s = {};
    s.flowlabel_consistency = 1;
    s.auto_flowlabels = 1;
    s.idgen_retries = 3;
    s.idgen_delay = 1000;
    s.max_dst_opts_cnt = 8;
    s.max_hbh_opts_cnt = 8;
    s.max_dst_opts_len = 0x7fffffff;
    s.max_hbh_opts_len = 0x7fffffff;
    s.multipath_hash_fields = 0x7;
    s.ioam6_id = 16777215;
    s.ioam6_id_wide = 0x00ffffffffffffffull;
    s.icmpv6_time = 100;
    // Every type up to 127 is limited but packet too big.
    s.icmpv6_ratemask[0] = ~0u & ~(1u << 2);
    for (int i = 1; i < 4; i++) s.icmpv6_ratemask[i] = ~0u;
    // The u32 mask is also read through an unsigned long pointer, which gives the same bit
    // numbering only while both types have the same size.
    static_assert(sizeof(unsigned long) == sizeof(u32));
    s.icmpv6_ratemask_ptr = (unsigned long*)s.icmpv6_ratemask;
    ns->ipv6.peers = (inet_peer_root*)kzalloc(sizeof(inet_peer_root), GFP_KERNEL);
    if (!ns->ipv6.peers) return -ENOMEM;
    inet_peer_root_init(ns->ipv6.peers);
    int err = ipv6_mib_net_init(ns);
    if (err) {
        // The peer tree was allocated just above, so it is given back here and a failed set-up
        // leaves no memory behind.
        kfree(ns->ipv6.peers);
        ns->ipv6.peers = nullptr;
    }
    return err;
}

void inet6_net_defaults_exit(net* ns) {
    ipv6_mib_net_exit(ns);
    if (ns->ipv6.peers) {
        inet_peer_tree_clear(ns->ipv6.peers);
        kfree(ns->ipv6.peers);
        ns->ipv6.peers = nullptr;
    }
}

pernet_operations inet6_net_ops = {{}, inet6_net_defaults_init, inet6_net_defaults_exit, nullptr};

int route_entries_net_init(net* ns) { return ipv6_route_entries_init(ns); }
void route_entries_net_exit(net* ns) { ipv6_route_entries_exit(ns); }
pernet_operations route_entries_ops = {{}, route_entries_net_init, route_entries_net_exit, nullptr};

const family_record inet6_family_record = {AF_INET6, inet6_socket_create, nullptr};

// One step of the family's set-up and what undoes it.
struct family_step {
    // Returns 0 or an error. A failing step must clean up after itself, because its own undo is
    // not called.
    int (*init)();
    void (*undo)();
};

// The order expresses dependencies: a step may use only what the steps above it have set up, and
// undoing runs from the bottom up. The per-namespace defaults therefore stand first, and a new
// entry belongs below everything it relies on.
const family_step inet6_family_steps[] = {
    {[] { return register_pernet_subsys(&inet6_net_ops); }, [] { unregister_pernet_subsys(&inet6_net_ops); }},
    {raw6_init, raw6_exit},
    // The family before the components: ICMPv6 sends from a socket of it.
    {[] { return sock_register(&inet6_family_record); }, [] { sock_unregister(AF_INET6); }},
    {ipv6_route_init, ipv6_route_cleanup},
    {[] { return register_pernet_subsys(&route_entries_ops); }, [] { unregister_pernet_subsys(&route_entries_ops); }},
    {ipv6_flowlabel_init, ipv6_flowlabel_cleanup},
    {icmp6_init, icmp6_cleanup},
    {ndisc_start, ndisc_cleanup},
    {mld_start, mld_cleanup},
    {ndisc_start_events, ndisc_stop_events},
    {ipv6_anycast_init, ipv6_anycast_cleanup},
    {addrconf_init, addrconf_cleanup},
    {addrconf_netlink_init, addrconf_netlink_exit},
    {ipv6_exthdrs_init, ipv6_ext_handlers_remove},
    {ipv6_reasm_setup, ipv6_reasm_cleanup},
    {udp6_init, udp6_exit},
    {udpv6_offload_init, udpv6_offload_exit},
    {ping6_init, ping6_exit},
    {seg6_family_init, seg6_family_exit},
    {ioam6_start, ioam6_exit},
    {[] { return ipv6_input_init(), 0; }, ipv6_input_exit},
    // After the family: TCP's control sockets are sockets of it.
    {tcp6_init, tcp6_exit},
    {ipv6_sysctls_register, nullptr},
};

int inet6_family_init() {
    // Done even when IPv6 is disabled, so that inet6_switch_register still walks valid empty lists
    // rather than null pointers.
    for (auto& l : inet6_switch) INIT_LIST_HEAD(&l);
    if (disable_ipv6_mod) {
        printk(KERN_INFO "IPv6: Loaded, but administratively disabled, reboot required\n");
        return 0;
    }
    // A failed step undoes every earlier one, the latest first.
    const int n = (int)(sizeof(inet6_family_steps) / sizeof(inet6_family_steps[0]));
    for (int i = 0; i < n; i++) {
        int err = inet6_family_steps[i].init();
        if (!err) continue;
        pr_err("IPv6: set-up step %d failed: %d\n", i + 1, err);
        // If the step at index 3 fails, the log names step 4 and indexes 2, 1 and 0 are undone in
        // that order.
        while (i--)
            if (inet6_family_steps[i].undo) inet6_family_steps[i].undo();
        return err;
    }
    return 0;
}

}  // namespace

device_initcall(inet6_family_init);
