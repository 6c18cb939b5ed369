// The IPv4 address family: the family record, the socket-type switch,
// socket creation with the IPv4 defaults, the family's socket operations,
// control sockets, the per-namespace defaults and counter blocks, and the
// start-up that ties the IPv4 protocols together.
#include <orvex/irqflags.h>
#include <orvex/arp.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/igmp.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/icmp.h>
#include <orvex/inetdevice.h>
#include <orvex/ip_fib.h>
#include <orvex/net_namespace.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/udp.h>
#include <orvex/umh.h>

namespace {

// Keeps a table of socket types and protocols and turns calls on an IPv4 socket into calls on the
// protocol picked from it. Start-up fills the table and registers the family record; creation then
// chooses an entry, puts its operations in the socket and allocates the sock for its protocol
// record. From there the shared operations check state and addresses, bind a port where one is
// needed and hand over through sk_prot. Namespace start-up supplies the default settings and the
// counter blocks, and the add functions for those counters do nothing until the blocks exist.
list_head inet_switch_lists[11];
DEFINE_SPINLOCK(inet_switch_lock);

}  // namespace

// Links the caller's own entry into the list for its type without copying it, so the entry must
// stay valid while it is listed. A protocol held by a permanent entry cannot be taken over; among
// the others, the latest registration is found first.
extern "C" void inet_switch_register(inet_switch_entry* p) {
    spin_lock_bh(&inet_switch_lock);
    if (p->type >= 11) {
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        spin_unlock_bh(&inet_switch_lock);
        return;
    }
    // Permanent entries stay first; a new one goes behind the last of them.
    list_head* last = &inet_switch_lists[p->type];
    list_head* lh;
    list_for_each(lh, &inet_switch_lists[p->type]) {
        inet_switch_entry* e = list_entry(lh, inet_switch_entry, list);
        if (!(e->flags & INET_PROTOSW_PERMANENT)) break;
        if (e->protocol == p->protocol) {
            pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
            spin_unlock_bh(&inet_switch_lock);
            return;
        }
        last = lh;
    }
    // With UDP permanent in the datagram list, ICMP lands behind it, and a further non-permanent
    // entry would land between the two. The RCU form lets inet_sock_create walk the list without
    // taking the lock.
    list_add_rcu(&p->list, last);
    spin_unlock_bh(&inet_switch_lock);
}

// The release store makes writes done before the change visible to a reader that loads the new
// state with acquire.
extern "C" void inet_sk_state_set(struct sock* sk, int state) { __atomic_store_n(&sk->sk_state, (u8)state, __ATOMIC_RELEASE); }

// Installed as sk_destruct by inet_sock_create. A stream socket that is not closed, or a socket
// not marked dead, is reported and keeps its options and cached routes.
extern "C" void inet_sock_teardown(struct sock* sk) {
    // The queues go first, because freeing their buffers can return charged memory to
    // sk_forward_alloc, which is handed back in pages below.
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    sk->sk_reserved_mem = 0;
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM) sk_mem_release_pages(sk, sk->sk_forward_alloc);
    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON_ONCE(sk_rmem_alloc_get(sk));
    WARN_ON_ONCE(sk->sk_wmem_queued);
    WARN_ON_ONCE(sk->sk_forward_alloc);
    inet_sock* inet = inet_sk(sk);
    ip_opts_stored_free(inet->inet_opt);
    inet->inet_opt = nullptr;
    sk_dst_store(sk, nullptr);
    // The exchange takes the pointer out in one step, so the reference it carried is dropped once.
    dst_record* rx = __atomic_exchange_n(&inet->rx_dst, (dst_record*)nullptr, __ATOMIC_ACQ_REL);
    if (rx) dst_release(rx);
}

// Finds the switch entry for type and protocol, then builds the sock from it. A type without
// entries gives -ESOCKTNOSUPPORT; a type whose entries do not fit gives -EPROTONOSUPPORT.
extern "C" int inet_sock_create(net* ns, socket* sock, int protocol, int kern) {
    if (protocol < 0 || protocol >= IPPROTO_MAX) return -EINVAL;
    sock->state = SS_UNCONNECTED;
    inet_switch_entry* answer = nullptr;
    int err = -ESOCKTNOSUPPORT;
    // There are at most three searches: the first miss requests a module for protocol and type,
    // the second one for the protocol alone, and the third returns the error. The read lock is
    // dropped before a request because loading a module can sleep.
    for (int tries = 0;; ++tries) {
        err = -ESOCKTNOSUPPORT;
        rcu_read_lock();
        if (sock->type >= 0 && sock->type < 11) {
            inet_switch_entry* e;
            list_for_each_entry_rcu(e, &inet_switch_lists[sock->type], list) {
                // Zero acts as a wildcard on either side, but not on both. From the built-in
                // entries, a datagram socket with protocol 0 becomes UDP, a raw socket with
                // protocol 89 takes the raw entry and keeps 89, and a raw socket with protocol 0
                // matches nothing.
                if (protocol == e->protocol && protocol) {
                    answer = e;
                    break;
                }
                if (!protocol && e->protocol) {
                    // The caller's 0 is overwritten so that the sock records the protocol really
                    // chosen.
                    protocol = e->protocol;
                    answer = e;
                    break;
                }
                if (protocol && !e->protocol) {
                    answer = e;
                    break;
                }
                err = -EPROTONOSUPPORT;
            }
        }
        rcu_read_unlock();
        if (answer) break;
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
        else if (tries == 1)
            request_module("net-pf-%d-proto-%d", AF_INET, protocol);
        else
            return err;
    }
    // Sockets made by the kernel skip this test; for others the capability is judged against the
    // owner of the network namespace.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(ns->owner_ns, CAP_NET_RAW)) return -EPERM;
    sock->ops = answer->ops;
    proto_record* prot = answer->prot;
    WARN_ON(!prot->slab);
    struct sock* sk = sk_alloc(ns, AF_INET, GFP_KERNEL, prot, kern);
    if (!sk) return -ENOMEM;
    inet_sock* inet = inet_sk(sk);
    if (answer->flags & INET_PROTOSW_REUSE) sk->sk_reuse = 1;
    inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer->flags & INET_PROTOSW_ICSK);
    inet_clear_bit(INET_FLAGS_NODEFRAG, sk);
    if (sock->type == SOCK_RAW) {
        // A raw socket uses its protocol number as its local number. That makes the sk_num test
        // further down succeed, so the socket is hashed at creation, without a bind.
        sk->sk_num = (u16)protocol;
        if (protocol == IPPROTO_RAW) inet_set_bit(INET_FLAGS_HDRINCL, sk);
    }
    inet->pmtudisc = ns->inet.ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->inet_id = 0;
    sock_init_data(sock, sk);
    // This comes after the generic set-up, so that the family's teardown is the destructor in
    // place when the sock is released later.
    sk->sk_destruct = inet_sock_teardown;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = prot->backlog_rcv;
    sk->sk_txrehash = READ_ONCE(ns->core.sysctl_txrehash);
    inet->uc_ttl = -1;
    inet_set_bit(INET_FLAGS_MC_LOOP, sk);
    // A TTL of 1 keeps multicast on the local network unless the socket raises it.
    inet->mc_ttl = 1;
    inet_set_bit(INET_FLAGS_MC_ALL, sk);
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    if (sk->sk_num) {
        inet->inet_sport = sk->sk_num;
        // A protocol without a hash hook counts as a success.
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
    // The sock has just been released, so the socket must not keep pointing at it; inet_sock_close
    // then sees null and returns.
    sock->sk = nullptr;
    return err;
}

extern "C" int inet_sock_close(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    long timeout = 0;
    // An exiting task does not linger, so its close gets a timeout of 0 even if a linger time was
    // set.
    if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING)) timeout = sk->sk_lingertime;
    // Multicast memberships are dropped while the sock is still held, since it may be gone once
    // the protocol's close returns.
    inet_mc_sock_drop_all(sk);
    sk->sk_prot->close(sk, timeout);
    sock->sk = nullptr;
    return 0;
}

// The address and port checks need no socket lock. The state test and the writes after it do:
// either INET_BIND_WITH_LOCK is passed or the caller already holds the lock.
extern "C" int inet_bind_core(struct sock* sk, sockaddr* uaddr, int len, u32 flags) {
    (void)len;
    sockaddr_in* addr = (sockaddr_in*)uaddr;
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    // AF_UNSPEC is accepted only together with the wildcard address.
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr == INADDR_ANY))
        return -EAFNOSUPPORT;
    unsigned type = inet_table_addr_type(ns, addr->sin_addr, 255);
    // An address that is neither local, multicast nor broadcast needs the namespace setting or one
    // of the two socket flags; the wildcard passes without them.
    if (!ns->inet.ip_nonlocal_bind && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
        !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) && addr->sin_addr != INADDR_ANY && type != RTN_LOCAL &&
        type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    u16 snum = addr->sin_port;
    // With the default start of 1024, port 80 needs the capability and port 1024 does not. Port 0
    // skips the test because no particular port is asked for.
    if (!(flags & INET_BIND_NO_PRIV_CHECK) && snum && snum < (u16)READ_ONCE(ns->inet.ip_unprivileged_port_start) &&
        !ns_capable(ns->owner_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;
    if (flags & INET_BIND_WITH_LOCK) lock_sock_nested(sk, 0);
    int err = -EINVAL;
    // A non-zero sk_num means the socket already has a port, so a second bind fails here with
    // -EINVAL.
    if (sk->sk_state != TCP_CLOSE || sk->sk_num) goto out;
    sk->sk_rcv_saddr = inet->inet_saddr = addr->sin_addr;
    // A group or broadcast address can select what is received but cannot be a source, so the
    // source stays 0 for routing to fill in.
    if (type == RTN_MULTICAST || type == RTN_BROADCAST) inet->inet_saddr = 0;
    // With port 0 and either no-port flag the choice is put off: the address is kept, sk_num stays
    // 0, and inet_port_autobind can pick a port later.
    if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & INET_BIND_FORCE_NO_PORT))) {
        err = sk->sk_prot->get_port(sk, snum);
        if (err) {
            // Both addresses are cleared again so that a failed bind does not leave the socket
            // tied to an address without a port.
            inet->inet_saddr = sk->sk_rcv_saddr = 0;
            err = -EADDRINUSE;
            goto out;
        }
    }
    if (sk->sk_rcv_saddr) sk->sk_userlocks |= 4;
    // Set for a port the caller named, not for one that get_port picked; dgram_disconnect reads
    // this bit to decide whether the port survives.
    if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = sk->sk_num;
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk->sk_tx_queue_mapping = 0xffff;
    // A route cached before the bind may have been chosen for another source address.
    sk_dst_store(sk, nullptr);
    err = 0;
out:
    if (flags & INET_BIND_WITH_LOCK) release_sock(sk);
    return err;
}

// A protocol with its own bind hook receives the length unchecked and has to test it; the check
// here covers the shared path.
extern "C" int inet_bind_dispatch(struct sock* sk, sockaddr* addr, int len) {
    if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, addr, len);
    if (len < (int)sizeof(sockaddr_in)) return -EINVAL;
    return inet_bind_core(sk, addr, len, INET_BIND_WITH_LOCK);
}

extern "C" int inet_sock_bind(socket* sock, sockaddr* addr, int len) { return inet_bind_dispatch(sock->sk, addr, len); }

extern "C" int inet_port_autobind(struct sock* sk) {
    lock_sock_nested(sk, 0);
    // Callers look at sk_num without the lock, so it is tested again here. Of two racing senders,
    // the second finds the port set and leaves it alone.
    if (!sk->sk_num) {
        if (sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet_sk(sk)->inet_sport = sk->sk_num;
    }
    release_sock(sk);
    return 0;
}

extern "C" int inet_connect_datagram(socket* sock, sockaddr* uaddr, int len, int flags) {
    struct sock* sk = sock->sk;
    // Just enough is checked to read the family. The protocol's connect must check the full length
    // itself, as dgram4_connect_locked does.
    if (len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
    // Connecting to AF_UNSPEC dissolves the association, and it is handled before autobind so that
    // undoing a connection does not claim a port.
    if (uaddr->sa_family == AF_UNSPEC) return sk->sk_prot->disconnect(sk, flags);
    if (!sk->sk_num && inet_port_autobind(sk)) return -EAGAIN;
    if (!sk->sk_prot->connect) return -EOPNOTSUPP;
    return sk->sk_prot->connect(sk, uaddr, len);
}

// Fills in the peer's address when peer is non-zero, otherwise the local one, and returns the
// length written.
extern "C" int inet_sock_getname(socket* sock, sockaddr* uaddr, int peer) {
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    sockaddr_in* sin = (sockaddr_in*)uaddr;
    sin->sin_family = AF_INET;
    lock_sock_nested(sk, 0);
    if (peer) {
        // A peer value of 1 also demands a state other than closed or SYN-SENT; other non-zero
        // values need just a peer port.
        if (!sk->sk_dport || (peer == 1 && ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << 2))))) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin_port = sk->sk_dport;
        sin->sin_addr = sk->sk_daddr;
    } else {
        // When the receive address is the wildcard, the source address is reported instead; it can
        // still be 0 on an unbound socket.
        sin->sin_addr = sk->sk_rcv_saddr ? sk->sk_rcv_saddr : inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
    }
    release_sock(sk);
    // The padding is cleared so that no stale memory goes back to the caller along with the
    // address.
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    return (int)sizeof(*sin);
}

extern "C" int inet_sock_ioctl(socket* sock, unsigned cmd, user_ptr<void> arg) {
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    // Route, address and ARP commands go to their namespace-wide handlers whatever the protocol;
    // commands not listed fall through to the socket's own protocol.
    switch (cmd) {
    case 0x890B:
    case 0x890C: return ip_route_ioctl(ns, cmd, arg);
    case 0x890D: return -EINVAL;
    case 0x8914: case 0x8915: case 0x8916: case 0x8917: case 0x8918: case 0x8919: case 0x891A: case 0x891B:
    case 0x891C: return inet_addr_ioctl(ns, cmd, arg);
    case 0x8934:
    case 0x8935: return -EINVAL;
    case 0x8953:
    case 0x8954:
    case 0x8955: return arp_entry_ioctl(ns, cmd, arg);
    }
    return sk_ioctl_via_proto(sk, cmd, arg);
}

extern "C" int inet_sock_shutdown(socket* sock, int how) {
    struct sock* sk = sock->sk;
    if ((unsigned)how > 2) return -EINVAL;
    // The values 0, 1 and 2 become the masks 1, 2 and 3, so receive and send are separate bits and
    // 2 sets both. The unsigned test above has already refused negative values.
    int mask = how + 1;
    int err = 0;
    lock_sock_nested(sk, 0);
    if (sock->state == SS_CONNECTING) {
        // The state is turned into a bit, so one mask tests three states at once.
        if ((1 << sk->sk_state) & ((1 << 2) | (1 << 3) | (1 << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE:
        // A closed socket reports -ENOTCONN, yet still records the shutdown bits and calls the
        // protocol's hook.
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        WRITE_ONCE(sk->sk_shutdown, (u8)(sk->sk_shutdown | mask));
        if (sk->sk_prot->shutdown) sk->sk_prot->shutdown(sk, mask);
        break;
    case TCP_LISTEN:
        // Shutting down just the sending side of a listener changes nothing; including the
        // receiving side stops it through disconnect.
        if (!(mask & RCV_SHUTDOWN)) break;
        [[fallthrough]];
    case 2:  // SYN-SENT
        err = sk->sk_prot->disconnect(sk, 0x800);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    // This runs after every case, including those that failed, so that sleepers look at the new
    // state.
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

namespace {

int inet_send_autobind(struct sock* sk) {
    // This look without the lock spares sockets that already have a port; inet_port_autobind
    // settles the race under the lock.
    if (READ_ONCE(sk->sk_num) || sk->sk_prot->no_autobind) return 0;
    return inet_port_autobind(sk);
}

}  // namespace

extern "C" int inet_sock_sendmsg(socket* sock, msghdr* msg, size_t size) {
    struct sock* sk = sock->sk;
    if (inet_send_autobind(sk)) return -EAGAIN;
    if (!sk->sk_prot->sendmsg) return -EOPNOTSUPP;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

extern "C" void inet_sock_splice_eof(socket* sock) {
    struct sock* sk = sock->sk;
    // There is no way to return an error here, so a failed autobind just ends the call.
    if (inet_send_autobind(sk)) return;
    if (sk->sk_prot->splice_eof) sk->sk_prot->splice_eof(sock);
}

extern "C" int inet_sock_recvmsg(socket* sock, msghdr* msg, size_t size, int flags) {
    struct sock* sk = sock->sk;
    // Starts at 0, so the caller sees an empty name unless the protocol reports an address length.
    // On an error msg_namelen keeps its old value.
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    if (err >= 0) msg->msg_namelen = addr_len;
    return err;
}

// Makes a kernel-owned socket for sending protocol messages. Its allocations are set to GFP_ATOMIC
// so that sending does not sleep for memory.
extern "C" int inet_ctl_sock_make(struct sock** sk_out, unsigned short family, unsigned short type,
                                  unsigned char protocol, net* ns) {
    socket* sock;
    int rc = sock_create_kern(ns, family, type, protocol, &sock);
    if (rc) return rc;
    *sk_out = sock->sk;
    (*sk_out)->sk_allocation = GFP_ATOMIC;
    (*sk_out)->sk_use_task_frag = 0;
    // Taken out of the lookup tables, the socket is not found for incoming packets.
    if ((*sk_out)->sk_prot->unhash) (*sk_out)->sk_prot->unhash(*sk_out);
    return 0;
}

extern "C" u32 inet_ms_since_midnight() {
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    // One hour and 250 ms past midnight UTC gives 3600 * 1000 + 250 = 3600250. The largest result,
    // 86399999, fits easily in 32 bits.
    return (u32)((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
}

extern "C" int udp_peek_offset_set(struct sock* sk, int offset) {
    WRITE_ONCE(sk->sk_peek_off, offset);
    // A negative offset turns peeking at an offset off; 0 already counts as on.
    udp_sk(sk)->peeking_with_offset = offset >= 0;
    return 0;
}

extern "C" void sock_local_port_bounds(const struct sock* sk, int* low, int* high) {
    const net* ns = sock_net(sk);
    *low = READ_ONCE(ns->inet.ip_local_port_low);
    *high = READ_ONCE(ns->inet.ip_local_port_high);
    const inet_sock* inet = inet_sk(sk);
    // A zero bound is open on that side: 40000 and 0 mean 40000 to 65535, which the default
    // namespace range narrows to 40000 to 60999.
    if (inet->local_port_low || inet->local_port_high) {
        int l = inet->local_port_low ? inet->local_port_low : 1;
        int h = inet->local_port_high ? inet->local_port_high : 65535;
        // An inverted range, or one that does not meet the namespace's, is ignored: 1000 to 2000
        // leaves 32768 to 60999 as it was.
        if (l <= h && !(h < *low || l > *high)) {
            if (l > *low) *low = l;
            if (h < *high) *high = h;
        }
    }
}

namespace {

int inet_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool) {
    struct sock* sk = sock->sk;
    if (!sk->sk_prot->setsockopt) return -ENOPROTOOPT;
    return sk->sk_prot->setsockopt(sk, level, name, optval, optlen);
}

int inet_getsockopt(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    struct sock* sk = sock->sk;
    if (!sk->sk_prot->getsockopt) return -ENOPROTOOPT;
    return sk->sk_prot->getsockopt(sk, level, name, optval, optlen);
}

}  // namespace

const socket_ops inet_dgram_sockops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_sock_close,
    .bind = inet_sock_bind,
    .connect = inet_connect_datagram,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_sock_getname,
    .poll = udp_endpoint_poll,
    .ioctl = inet_sock_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sock_sendmsg,
    .recvmsg = inet_sock_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = inet_sock_splice_eof,
    .set_peek_off = udp_peek_offset_set,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = udp_read_buffer,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// Used by raw and by ping sockets. It differs from the datagram table in its poll function and in
// offering neither a peek offset nor read_skb.
const socket_ops inet_raw_sockops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_sock_close,
    .bind = inet_sock_bind,
    .connect = inet_connect_datagram,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_sock_getname,
    .poll = datagram_poll,
    .ioctl = inet_sock_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_sock_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sock_sendmsg,
    .recvmsg = inet_sock_recvmsg,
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

// ---- per-namespace defaults and counters ----

namespace {

int inet_net_defaults_init(net* ns) {
    netns_inet_sock* d = &ns->inet;
    d->ip_local_port_low = 32768;
    d->ip_local_port_high = 60999;
    // Low 1 and high 0 make an empty range, so by default no group falls within it.
    d->ping_group_low = 1;
    d->ping_group_high = 0;
    d->ip_early_demux = d->tcp_early_demux = d->udp_early_demux = 1;
    d->ip_default_ttl = 64;
    d->sysctl_tcp_timestamps = 1;
    d->ip_unprivileged_port_start = 1024;
    d->ip_forward_update_priority = 1;
    d->ip_dynaddr = 0;
    ns->ipv4.nexthop_compat_mode = 1;
    d->igmp_max_memberships = 20;
    d->igmp_link_local_mcast_reports = 1;
    d->igmp_max_msf = 10;
    d->igmp_qrv = 2;
    return 0;
}

pernet_operations inet_defaults_ops = {.init = inet_net_defaults_init};

// Also used on a half-built set: the outer block is zeroed when allocated, so members that were
// not obtained are null, which kfree accepts.
void ipv4_mib_free_blocks(ipv4_mib_blocks* m) {
    kfree(m->icmp_msg);
    kfree(m->icmp);
    kfree(m->udp);
    kfree(m->ext);
    kfree(m->ip);
    kfree(m->tcp);
    kfree(m);
}

int ipv4_mib_alloc(net* ns) {
    ipv4_mib_blocks* m = (ipv4_mib_blocks*)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m) return -ENOMEM;
    m->tcp = (u32*)kzalloc(16 * sizeof(u32), GFP_KERNEL);
    // The extra slot at index IPSTATS_MIB_MAX is the sequence word used by ip_stats_add and
    // mib_read_counter64.
    m->ip = (u64*)kzalloc((IPSTATS_MIB_MAX + 1) * sizeof(u64), GFP_KERNEL);
    m->ext = (u32*)kzalloc(136 * sizeof(u32), GFP_KERNEL);
    m->udp = (u32*)kzalloc(UDP_MIB_MAX * sizeof(u32), GFP_KERNEL);
    m->icmp = (u32*)kzalloc(ICMP_MIB_MAX * sizeof(u32), GFP_KERNEL);
    m->icmp_msg = (u32*)kzalloc(512 * sizeof(u32), GFP_KERNEL);
    if (!m->tcp || !m->ip || !m->ext || !m->udp || !m->icmp || !m->icmp_msg) {
        ipv4_mib_free_blocks(m);
        return -ENOMEM;
    }
    // RtoAlgorithm, RtoMin, RtoMax, MaxConn.
    m->tcp[1] = 1;
    m->tcp[2] = 200;
    m->tcp[3] = 120000;
    m->tcp[4] = (u32)-1;
    // Published last, so the counter functions, which test this pointer, do not meet a partly
    // filled set.
    ns->inet.mib = m;
    return 0;
}

void ipv4_mib_free(net* ns) {
    ipv4_mib_free_blocks(ns->inet.mib);
    ns->inet.mib = nullptr;
}

pernet_operations inet_stats_ops = {.init = ipv4_mib_alloc, .exit = ipv4_mib_free};

const family_record inet_family_record = {AF_INET, inet_sock_create, nullptr};

const inet_upper_proto icmp_upper_proto = {icmp_receive, icmp_own_error, INET_PROTO_NOPOLICY};
const inet_upper_proto udp_upper_proto = {udp4_receive, udp4_icmp_error, INET_PROTO_NOPOLICY};
const inet_upper_proto igmp_upper_proto = {igmp_receive, nullptr, 0};

// Entries are registered in this order. UDP comes first and is permanent, which makes it the
// default for datagram sockets; the raw entry's protocol 0 is the wildcard.
inet_switch_entry inet_switch_builtin[] = {
    {{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_sockops, INET_PROTOSW_PERMANENT},
    {{}, SOCK_DGRAM, IPPROTO_ICMP, &ping_prot, &inet_raw_sockops, INET_PROTOSW_REUSE},
    {{}, SOCK_RAW, IPPROTO_IP, &raw_prot, &inet_raw_sockops, INET_PROTOSW_REUSE},
};

// Failures to register the protocol records are unwound in reverse order. Later failures are
// logged, or stop the system where the counters or the ICMP control socket are missing.
int inet_init() {
    arp_init();
    int rc = proto_register(&udp_prot, 1);
    if (rc) return rc;
    rc = proto_register(&raw_prot, 1);
    if (rc) goto out_unregister_udp;
    rc = proto_register(&ping_prot, 1);
    if (rc) goto out_unregister_raw;
    sock_register(&inet_family_record);
    if (inet_add_protocol(&icmp_upper_proto, IPPROTO_ICMP) < 0)
        pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_upper_proto, IPPROTO_UDP) < 0) pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&igmp_upper_proto, IPPROTO_IGMP) < 0)
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);
    // The heads must be initialised before the first registration, because inet_switch_register
    // walks the list it adds to.
    for (auto& l : inet_switch_lists) INIT_LIST_HEAD(&l);
    for (auto& e : inet_switch_builtin) inet_switch_register(&e);
    if (register_pernet_subsys(&inet_stats_ops)) panic("%s: Cannot init ipv4 mibs\n", __func__);
    if (register_pernet_subsys(&inet_defaults_ops)) pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
    udp_init();
    raw_init();
    ping_init();
    if (icmp_start() < 0) panic("Failed to create the ICMP control socket.\n");
    udp_proc_init();
    ip_input_init();
    return 0;
out_unregister_raw:
    proto_unregister(&raw_prot);
out_unregister_udp:
    proto_unregister(&udp_prot);
    return rc;
}

}  // namespace

fs_initcall(inet_init);

// ---- counters ----

// The 64-bit IP counters change under the block's sequence word (odd
// while a change is under way), so that readers never see half of one.
extern "C" void ip_stats_add(net* ns, int field, u64 n) {
    if (!ns->inet.mib) return;
    // The field must be below IPSTATS_MIB_MAX, since that slot holds the sequence word.
    u64* b = ns->inet.mib->ip;
    // Interrupts stay off during the change: a handler reading these counters on the same CPU
    // would spin for ever on an odd word.
    irq_save_guard g;
    // From 6 the word goes to 7, the counter changes, and the word ends at 8. The two fences keep
    // the counter write between those steps.
    WRITE_ONCE(b[IPSTATS_MIB_MAX], b[IPSTATS_MIB_MAX] + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    b[field] += n;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(b[IPSTATS_MIB_MAX], b[IPSTATS_MIB_MAX] + 1);
}
extern "C" void udp_stats_add(net* ns, int field, u32 n) {
    if (ns->inet.mib) ns->inet.mib->udp[field] += n;
}
extern "C" void icmp_stats_add(net* ns, int field, u32 n) {
    if (ns->inet.mib) ns->inet.mib->icmp[field] += n;
}
extern "C" void icmp_msg_stats_add(net* ns, int index, u32 n) {
    if (ns->inet.mib) ns->inet.mib->icmp_msg[index] += n;
}
extern "C" void ip_ext_stats_add(net* ns, int field, u32 n) {
    if (ns->inet.mib) ns->inet.mib->ext[field] += n;
}
extern "C" u32 mib_read_counter(const u32* block, int index) { return READ_ONCE(block[index]); }
// Reads the word, the counter and the word again, and retries if the word was odd or has moved on.
// The fences stop the counter read from slipping outside the two word reads.
extern "C" u64 mib_read_counter64_at(const u64* block, int index, int seq_index) {
    for (;;) {
        u64 seq = READ_ONCE(block[seq_index]);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        u64 v = READ_ONCE(block[index]);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (!(seq & 1) && READ_ONCE(block[seq_index]) == seq) return v;
    }
}
// Fits the IP block alone, whose sequence word sits at that index.
extern "C" u64 mib_read_counter64(const u64* block, int index) {
    return mib_read_counter64_at(block, index, IPSTATS_MIB_MAX);
}
