// IP-level socket options (level 0), the control messages of sends and
// receives, router-alert listeners, and the socket error queue entries
// made from ICMP errors and local errors.
#include <orvex/capability.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/errqueue.h>
#include <orvex/icmp.h>
#include <orvex/igmp.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_conn.h>
#include <orvex/uaccess.h>

namespace {

// Indexed by bits 1 to 4 of a TOS byte, as (tos >> 1) & 15, so the lowest bit and the top three do
// not matter. TOS 0x08 gives entry 4 and priority 2, 0x10 gives entry 8 and priority 6, and 0x18
// gives entry 12 and priority 4.
const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// Serialises changes to the ra_chain lists. Walkers that rely on RCU are covered separately, by
// the release store on insertion and the delayed free on removal.
DEFINE_MUTEX(ip_ra_mutex);

// The packet information kept in the control block on receive.
struct ip_pktinfo {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
// The struct is copied whole into and out of control messages, and the send path demands exactly
// this payload size, so its layout is part of the user interface.
static_assert(sizeof(ip_pktinfo) == 12);

// Overlay on the packet's control block. ip_pktinfo_prepare fills it while the route is still
// attached, and ip_recv_cmsgs_put reads it later, when the route may be gone.
struct in_pktinfo_cb {
    int ifindex;
    u32 spec_dst;
};
in_pktinfo_cb* PKTINFO_SKB_CB(skbuff* skb) { return (in_pktinfo_cb*)skb->control_block; }

bool raw_socket(const struct sock* sk) { return sk->sk_type == SOCK_RAW; }

// Runs after an RCU grace period, when no list walker can still hold a pointer to the unlinked
// entry.
void ip_ra_listener_free(rcu_head* head) {
    ip_ra_listener* ra = container_of(head, ip_ra_listener, rcu);
    kfree(ra);
}

// Adds the socket to its namespace's listener chain or takes it off. A socket can be on the chain
// once: a second add gives -EADDRINUSE, and a removal without an entry gives -ENOBUFS.
int ip_router_alert_control(struct sock* sk, bool on) {
    if (!raw_socket(sk) || sk->sk_num == IPPROTO_RAW) return -EINVAL;
    net* ns = sock_net(sk);
    ip_ra_listener* new_ra = nullptr;
    // Allocated before the mutex is taken, so a failure needs no unwinding. The pointer stays null
    // for a removal, which is how the code after the loop tells the two requests apart.
    if (on) {
        new_ra = (ip_ra_listener*)kzalloc(sizeof(*new_ra), GFP_KERNEL);
        if (!new_ra) return -ENOMEM;
    }
    mutex_lock(&ip_ra_mutex);
    ip_ra_listener** rap = &ns->inet.ra_chain;
    // rap points at the link that leads to the current entry, so unlinking needs no previous
    // pointer. When the loop runs out, rap is the null link at the tail, where a new entry is
    // appended.
    for (ip_ra_listener* ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            if (on) {
                mutex_unlock(&ip_ra_mutex);
                kfree(new_ra);
                return -EADDRINUSE;
            }
            // One store takes the entry out. Its own next pointer is left intact, so a walker
            // already standing on it can still reach the rest of the chain.
            WRITE_ONCE(*rap, ra->next);
            // Walkers may see the entry until the grace period ends, so a null sk has to be
            // expected there.
            ra->sk = nullptr;
            mutex_unlock(&ip_ra_mutex);
            // Drops the reference that the chain took with sock_hold when the entry was added.
            sock_put(sk);
            call_rcu(&ra->rcu, ip_ra_listener_free);
            return 0;
        }
    }
    if (!new_ra) {
        mutex_unlock(&ip_ra_mutex);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->next = nullptr;
    // The chain owns a reference to the socket, taken before the entry becomes visible.
    sock_hold(sk);
    // The release store makes sk and next visible before the pointer to the entry, so a walker
    // cannot meet a half-filled listener.
    __atomic_store_n(rap, new_ra, __ATOMIC_RELEASE);
    mutex_unlock(&ip_ra_mutex);
    return 0;
}

// The caller must hold the socket lock. Only the low eight bits of val are kept in tos.
void ip_sock_tos_set_locked(struct sock* sk, int val) {
    inet_sock* inet = inet_sk(sk);
    // The two lowest bits are the ECN field, which on a stream socket is not the user's to change.
    // With a current tos of 0x02, a request for 0x11 yields 0x12.
    if (sk->sk_type == SOCK_STREAM) val = (inet->tos & 3) | (val & ~3);
    // An unchanged value returns early and so keeps the cached route.
    if (inet->tos == (u8)val) return;
    WRITE_ONCE(inet->tos, (u8)val);
    WRITE_ONCE(sk->sk_priority, ip_tos2prio[(val >> 1) & 15]);
    // Route choice can depend on TOS, so the cached route is dropped and has to be looked up
    // again.
    sk_dst_store(sk, nullptr);
}

// Returns an integer option in the size the user has room for. With len 1 to 3 and a value of 0 to
// 255, one byte is written and the length becomes 1; otherwise up to four bytes are copied. So len
// 2 with value 64 returns a single byte, while len 16 is cut to 4. The caller has already refused
// a negative len.
int put_int_answer(user_ptr<char> optval, user_ptr<int> optlen, int len, int val) {
    if (len < 4 && len > 0 && val >= 0 && val <= 255) {
        u8 c = (u8)val;
        len = 1;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &c, 1)) return -EFAULT;
        return 0;
    }
    if (len > 4) len = 4;
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, (unsigned long)len)) return -EFAULT;
    return 0;
}

// Whether a connection socket's header room follows its IPv4 options: every
// IPv4 one, and an IPv6 one that is connected to an IPv4 peer other than the
// mapped loopback stand-in.
bool conn_opts_follow(struct sock* sk) {
    if (sk->sk_family == AF_INET) return true;
    return sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN && sk->sk_daddr != ip4_hton(0x7f000006);
}

// Group join (42) and leave (45) with a group record.
int ip_mcast_group_sockopt(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    // {interface index, pad, group record of 128 bytes}
    if (optlen < 132) return -EINVAL;
    u8 greq[132];
    // Input longer than the record is accepted, and the rest is not read.
    if (copy_from_user(greq, optval, 132)) return -EFAULT;
    u16 family;
    memcpy(&family, greq + 4, 2);
    if (family != AF_INET) return -EINVAL;
    ip_mreqn mreq = {};
    memcpy(&mreq.imr_multiaddr, greq + 8, 4);
    memcpy(&mreq.imr_ifindex, greq, 4);
    return optname == 42 ? inet_mc_join(sk, &mreq) : inet_mc_leave(sk, &mreq);
}

// Source block/unblock (43, 44) and join/leave of a source group (46, 47).
int ip_mcast_source_sockopt(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    // {interface index, pad, group record, source record}
    if (optlen != 260) return -EINVAL;
    u8 gsr[260];
    if (copy_from_user(gsr, optval, 260)) return -EFAULT;
    u16 gfam, sfam;
    memcpy(&gfam, gsr + 4, 2);
    memcpy(&sfam, gsr + 132, 2);
    if (gfam != AF_INET || sfam != AF_INET) return -EADDRNOTAVAIL;
    int ifindex;
    memcpy(&ifindex, gsr, 4);
    ip_mreq_source mreqs = {};
    memcpy(&mreqs.imr_multiaddr, gsr + 8, 4);
    memcpy(&mreqs.imr_sourceaddr, gsr + 136, 4);
    // Options 43 and 46 add a source to the list, 44 and 47 remove one. The mode says which kind
    // of list is meant: sources to refuse (exclude) for 43 and 44, sources to accept (include) for
    // 46 and 47.
    bool add = optname == 43 || optname == 46;
    int mode = optname == 46 || optname == 47 ? MCAST_INCLUDE : MCAST_EXCLUDE;
    // Joining a source also joins the group, in include mode. -EADDRINUSE is passed over because
    // the socket may already be a member and is just adding another source.
    if (optname == 46) {
        ip_mreqn imr = {mreqs.imr_multiaddr, 0, ifindex};
        int err = inet_mc_join_mode(sk, &imr, MCAST_INCLUDE);
        if (err && err != -EADDRINUSE) return err;
    }
    return inet_mc_source_change(add, sk, mode, &mreqs, ifindex);
}

// The multicast membership options (35 to 48), under the route netlink
// lock and the socket lock.
int ip_mcast_sockopt_set(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    net* ns = sock_net(sk);
    switch (optname) {
    case 35:
    case 36: {
        // Connection sockets are refused plain joins and leaves with their own error, before the
        // length is looked at.
        if (inet_test_bit(INET_FLAGS_IS_ICSK, sk)) return -EPROTO;
        if (optlen < 8) return -EINVAL;
        ip_mreqn mreq = {};
        // The short form has no interface index, which then stays zero from the initialiser. A
        // length of 8 to 11 counts as the short form, and anything past 12 bytes is ignored.
        if (copy_from_user(&mreq, optval, optlen >= 12 ? 12 : 8)) return -EFAULT;
        return optname == 35 ? inet_mc_join(sk, &mreq) : inet_mc_leave(sk, &mreq);
    }
    case 37: case 38: case 39: case 40: {
        if (optlen != 12) return -EINVAL;
        ip_mreq_source mreqs;
        if (copy_from_user(&mreqs, optval, 12)) return -EFAULT;
        // The numbering differs from the group-style options: 38 blocks and 39 joins a source
        // (both add), while 37 unblocks and 40 leaves one (both remove).
        bool add = optname == 38 || optname == 39;
        int mode = optname == 39 || optname == 40 ? MCAST_INCLUDE : MCAST_EXCLUDE;
        if (optname == 39) {
            ip_mreqn imr = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
            int err = inet_mc_join_mode(sk, &imr, MCAST_INCLUDE);
            if (err && err != -EADDRINUSE) return err;
        }
        // Index 0 is passed because this form names the interface by address, in imr_interface.
        return inet_mc_source_change(add, sk, mode, &mreqs, 0);
    }
    case 41: {
        if (optlen < 16) return -EINVAL;
        // Bounds the kernel allocation that a user-supplied length can ask for.
        if (optlen > (unsigned)READ_ONCE(ns->core.sysctl_optmem_max)) return -ENOBUFS;
        auto* msf = (ip_msfilter*)kmalloc(optlen, GFP_KERNEL);
        if (!msf) return -ENOMEM;
        int err = 0;
        // The source count comes from the user, so it is checked against a fixed ceiling, the
        // namespace limit and the bytes really supplied before the list is used. Three sources
        // need 16 + 12 = 28 bytes; the sum is done in 64 bits so that it cannot wrap.
        if (copy_from_user(msf, optval, optlen)) err = -EFAULT;
        else if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > (u32)ns->inet.igmp_max_msf) err = -ENOBUFS;
        else if (16 + 4 * (u64)msf->imsf_numsrc > optlen) err = -EINVAL;
        else err = inet_mc_filter_set(sk, msf, 0);
        kfree(msf);
        return err;
    }
    case 42:
    case 45: return ip_mcast_group_sockopt(sk, optname, optval, optlen);
    case 43: case 44: case 46: case 47: return ip_mcast_source_sockopt(sk, optname, optval, optlen);
    case 48: {
        // {interface index, pad, group record, mode, count, source records of 128 bytes}
        if (optlen < 140) return -EINVAL;
        if (optlen > (unsigned)READ_ONCE(ns->core.sysctl_optmem_max)) return -ENOBUFS;
        u8* gsf = (u8*)kmalloc(optlen, GFP_KERNEL);
        if (!gsf) return -ENOMEM;
        int err = 0;
        // count and msf are declared ahead of the first goto, since C++ forbids jumping past an
        // initialised variable. The null msf also lets the shared exit free both buffers
        // unconditionally.
        u32 count = 0;
        ip_msfilter* msf = nullptr;
        if (copy_from_user(gsf, optval, optlen)) {
            err = -EFAULT;
            goto out;
        }
        memcpy(&count, gsf + 136, 4);
        // This ceiling also keeps 16 + 4 * count, the size allocated below, well inside 32 bits.
        if (count >= 0x1ffffffu || count > (u32)ns->inet.igmp_max_msf) {
            err = -ENOBUFS;
            goto out;
        }
        // The fixed part is 140 bytes and each source record takes 128, so two sources need at
        // least 396 bytes.
        if (140 + 128 * (u64)count > optlen) {
            err = -EINVAL;
            goto out;
        }
        // The request is rewritten into the compact filter form with four bytes per source, so
        // that inet_mc_filter_set serves both options 41 and 48.
        msf = (ip_msfilter*)kmalloc(16 + 4 * count, GFP_KERNEL);
        if (!msf) {
            err = -ENOBUFS;
            goto out;
        }
        {
            u16 gfam;
            memcpy(&gfam, gsf + 4, 2);
            memcpy(&msf->imsf_multiaddr, gsf + 8, 4);
            msf->imsf_interface = 0;
            memcpy(&msf->imsf_fmode, gsf + 132, 4);
            msf->imsf_numsrc = count;
            if (gfam != AF_INET) err = -EADDRNOTAVAIL;
            // Stops at the first source that is not IPv4. The filter is applied only if the group
            // and all sources passed, so a bad record leaves the membership's filter untouched.
            for (u32 i = 0; i < count && !err; i++) {
                u16 sfam;
                memcpy(&sfam, gsf + 140 + 128 * i, 2);
                if (sfam != AF_INET) err = -EADDRNOTAVAIL;
                memcpy(&msf->imsf_slist[i], gsf + 140 + 128 * i + 4, 4);
            }
            int ifindex;
            memcpy(&ifindex, gsf, 4);
            if (!err) err = inet_mc_filter_set(sk, msf, ifindex);
        }
    out:
        kfree(msf);
        kfree(gsf);
        return err;
    }
    }
    return -ENOPROTOOPT;
}

// The group-style source filter of a membership (48), under both locks.
int ip_mcast_msfilter_get(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen, int len) {
    if (len < 140) return -EINVAL;
    u8 gsf[140];
    // The fixed part is read before the locks are taken, so a slow user copy or a bad pointer does
    // not hold them.
    if (copy_from_user(gsf, optval, 140)) return -EFAULT;
    // The route netlink lock is taken before the socket lock, in the same order as on the set
    // side. Reversing it in one place could deadlock.
    rtnl_lock();
    lock_sock_nested(sk, 0);
    int err = inet_mc_group_filter_get(sk, gsf, user_ptr_cast<void>(optval), optlen);
    release_sock(sk);
    rtnl_unlock();
    return err;
}

}  // namespace

extern "C" void ip_sock_tos_set(struct sock* sk, int val) {
    lock_sock_nested(sk, 0);
    ip_sock_tos_set_locked(sk, val);
    release_sock(sk);
}

// The flag options change one bit of the socket's flag word, each by an
// atomic read-modify-write of the whole word.
namespace {
void ip_sockopt_flag_set(struct sock* sk, int bit) { inet_set_bit(bit, sk); }
void ip_sockopt_flag_clear(struct sock* sk, int bit) { inet_clear_bit(bit, sk); }
void ip_sockopt_flag_assign(struct sock* sk, int bit, bool on) {
    on ? ip_sockopt_flag_set(sk, bit) : ip_sockopt_flag_clear(sk, bit);
}
}  // namespace

extern "C" void ip_sock_set_pktinfo(struct sock* sk) { ip_sockopt_flag_set(sk, INET_FLAGS_PKTINFO); }

namespace {
int ip_sockopt_set_do(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen);
int ip_sockopt_get_do(struct sock* sk, int optname, user_ptr<char> optval, user_ptr<int> optlen);
}  // namespace

extern "C" int ip_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen) {
    if (level != IPPROTO_IP) return -ENOPROTOOPT;
    return ip_sockopt_set_do(sk, optname, optval, optlen);
}

extern "C" int ip_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    // A foreign level gives a different error here than in ip_sockopt_set, and callers can see the
    // difference.
    if (level != IPPROTO_IP) return -EOPNOTSUPP;
    return ip_sockopt_get_do(sk, optname, optval, optlen);
}

namespace {

// Works in two passes: the first switch fetches an integer for the options that take one, the
// second acts on it. Options 4, 32 and 35 to 48 have their own layouts and read optval themselves.
// A new integer option must be added to both switches, or it will see val as 0.
int ip_sockopt_set_do(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    int val = 0;
    switch (optname) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 15:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 33: case 34:
    case 49: case 50: case 51:
        // Lengths of 1 to 3 use just the first byte, unsigned: a one-byte 0xff is 255, not -1.
        // With length 0, val stays 0, which flag options without a length check take as off.
        if (optlen >= 4) {
            if (copy_from_user(&val, optval, 4)) return -EFAULT;
        } else if (optlen >= 1) {
            u8 c;
            if (copy_from_user(&c, optval, 1)) return -EFAULT;
            val = c;
        }
        break;
    }
    bool on = val != 0;
    switch (optname) {
    case 1:
        // Takes the socket lock itself, so it must not be called with the lock held.
        ip_sock_tos_set(sk, val);
        return 0;
    case 2:
        if (optlen < 1) return -EINVAL;
        // -1 restores the default: the getter answers any negative uc_ttl with the namespace's
        // ip_default_ttl. Zero is refused.
        if (val != -1 && (val < 1 || val > 255)) return -EINVAL;
        WRITE_ONCE(inet->uc_ttl, (s16)val);
        return 0;
    case 3:
        if (!raw_socket(sk)) return -ENOPROTOOPT;
        ip_sockopt_flag_assign(sk, INET_FLAGS_HDRINCL, on);
        return 0;
    case 4: {
        // An IPv4 header is at most 60 bytes, 20 of them fixed, which leaves 40 for options.
        if (optlen > 40) return -EINVAL;
        // Held from reading the old options until the new ones are stored, so that two setters
        // cannot both account for or free the same old block.
        lock_sock_nested(sk, 0);
        ip_opts* old = inet->inet_opt;
        ip_opts* opt = nullptr;
        int err = ip_options_from_user(ns, &opt, optval, (int)optlen);
        if (!err) {
            if (inet_test_bit(INET_FLAGS_IS_ICSK, sk) && conn_opts_follow(sk)) {
                // The connection's segments make room for the new options.
                conn_sock* icsk = conn_sk(sk);
                // Swaps the old options' length for the new one, a null pointer counting as zero.
                // If 8 bytes of options give way to 12, a length of 8 becomes 12. The segment size
                // is worked out again afterwards, as it depends on this sum.
                icsk->ext_header_len = (u16)(icsk->ext_header_len - (old ? old->optlen : 0) + (opt ? opt->optlen : 0));
                if (icsk->mss_sync_hook) icsk->mss_sync_hook(sk, icsk->path_mtu_cookie);
            }
            // Pairs with rcu_dereference in the getter, which reads the options without the socket
            // lock.
            __atomic_store_n(&inet->inet_opt, opt, __ATOMIC_RELEASE);
            release_sock(sk);
            // The old block is freed after a grace period because a reader may still be copying
            // it.
            ip_opts_stored_free_rcu(old);
            return 0;
        }
        release_sock(sk);
        return err;
    }
    case 5: {
        int err = ip_router_alert_control(sk, on);
        // The flag changes only when the listener chain did, so the two stay in step.
        if (!err) ip_sockopt_flag_assign(sk, INET_FLAGS_ROUTER_ALERT, on);
        return err;
    }
    case 6: ip_sockopt_flag_assign(sk, INET_FLAGS_RECVOPTS, on); return 0;
    case 7: ip_sockopt_flag_assign(sk, INET_FLAGS_RETOPTS, on); return 0;
    case 8: ip_sockopt_flag_assign(sk, INET_FLAGS_PKTINFO, on); return 0;
    case 10:
        if (val < 0 || val > 5) return -EINVAL;
        WRITE_ONCE(inet->pmtudisc, (u8)val);
        return 0;
    case 11:
        ip_sockopt_flag_assign(sk, INET_FLAGS_RECVERR, on);
        // Turning error reporting off also discards the entries already queued.
        if (!on) skb_queue_purge(&sk->sk_error_queue);
        return 0;
    case 12: ip_sockopt_flag_assign(sk, INET_FLAGS_TTL, on); return 0;
    case 13: ip_sockopt_flag_assign(sk, INET_FLAGS_TOS, on); return 0;
    case 15:
        if (optlen < 1) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_FREEBIND, on);
        return 0;
    case 16:
    case 17:
        // Neither option can be set here; the capability only decides which error the caller gets.
        if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
        return -ENOPROTOOPT;
    case 18: ip_sockopt_flag_assign(sk, INET_FLAGS_PASSSEC, on); return 0;
    case 19:
        // Either capability is enough to turn the option on, and turning it off needs none. Both
        // are checked against the user namespace that owns the network namespace.
        if (on && !ns_capable(ns->owner_ns, CAP_NET_RAW) && !ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
        if (optlen < 1) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_TRANSPARENT, on);
        return 0;
    case 20: ip_sockopt_flag_assign(sk, INET_FLAGS_ORIGDSTADDR, on); return 0;
    case 21:
        if (optlen < 1 || val < 0 || val > 255) return -EINVAL;
        WRITE_ONCE(inet->min_ttl, (u8)val);
        return 0;
    case 22:
        if (!raw_socket(sk)) return -ENOPROTOOPT;
        ip_sockopt_flag_assign(sk, INET_FLAGS_NODEFRAG, on);
        return 0;
    case 23: ip_sockopt_flag_assign(sk, INET_FLAGS_CHECKSUM, on); return 0;
    case 24: ip_sockopt_flag_assign(sk, INET_FLAGS_BIND_ADDRESS_NO_PORT, on); return 0;
    case 25:
        if (sk->sk_type != SOCK_DGRAM && sk->sk_type != SOCK_RAW) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_RECVFRAGSIZE, on);
        return 0;
    case 26:
        if (val < 0 || val > 1) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_RECVERR_RFC4884, on);
        return 0;
    case 32: {
        if (sk->sk_type == SOCK_STREAM || optlen < 4) return -EINVAL;
        struct {
            u32 multiaddr, address;
            int ifindex;
        } mreq{};
        // Four bytes hold just an interface address, eight a group and an address, and twelve add
        // an interface index. The short form is therefore copied into the address field, not to
        // the start of the struct. The group is not used.
        unsigned n = optlen >= 12 ? 12 : optlen >= 8 ? 8 : 4;
        if (n == 4) {
            if (copy_from_user(&mreq.address, optval, 4)) return -EFAULT;
        } else if (copy_from_user(&mreq, optval, n)) {
            return -EFAULT;
        }
        // An explicit index wins over the address. Without an index, the address selects the
        // device, and if both are zero the multicast interface setting is cleared.
        if (!mreq.ifindex) {
            if (!mreq.address) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                return 0;
            }
            net_device* dev = __ip_dev_find(ns, mreq.address, false);
            if (!dev) return -EADDRNOTAVAIL;
            mreq.ifindex = dev->ifindex;
        } else if (!__dev_get_by_index(ns, mreq.ifindex)) {
            return -EADDRNOTAVAIL;
        }
        // A socket bound to a device may not choose another one for multicast. Clearing the
        // setting returns earlier and is not subject to this.
        if (sk->sk_bound_dev_if && mreq.ifindex != sk->sk_bound_dev_if) return -EINVAL;
        inet->mc_index = mreq.ifindex;
        inet->mc_addr = mreq.address;
        return 0;
    }
    case 33:
        if (sk->sk_type == SOCK_STREAM || optlen < 1) return -EINVAL;
        // -1 stands for the default multicast TTL of 1. Unlike the unicast TTL, 0 is allowed.
        if (val == -1) val = 1;
        if (val < 0 || val > 255) return -EINVAL;
        inet->mc_ttl = (u8)val;
        return 0;
    case 34:
        if (optlen < 1) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_MC_LOOP, on);
        return 0;
    case 49:
        if (optlen < 1 || val < 0 || val > 1) return -EINVAL;
        ip_sockopt_flag_assign(sk, INET_FLAGS_MC_ALL, on);
        return 0;
    case 50:
        if (optlen != 4) return -EINVAL;
        if (!val) {
            inet->uc_index = 0;
            return 0;
        }
        if (!__dev_get_by_index(ns, val)) return -EADDRNOTAVAIL;
        if (sk->sk_bound_dev_if) return -EINVAL;
        inet->uc_index = val;
        return 0;
    case 51: {
        if (optlen != 4) return -EINVAL;
        // The low port sits in the lower half and the high port in the upper: 0xC3509C40 means
        // 40000 to 50000. A zero half leaves that end unset, so the order is checked only when
        // both are given.
        u16 lo = (u16)((u32)val & 0xffff), hi = (u16)((u32)val >> 16);
        if (lo && hi && hi < lo) return -EINVAL;
        inet->local_port_low = lo;
        inet->local_port_high = hi;
        return 0;
    }
    case 35:
    case 36:
    case 37: case 38: case 39: case 40:
    case 41:
    case 42: case 43: case 44: case 45: case 46: case 47:
    case 48: {
        // The membership calls need both locks, with the route netlink lock outermost.
        rtnl_lock();
        lock_sock_nested(sk, 0);
        int err = ip_mcast_sockopt_set(sk, optname, optval, optlen);
        release_sock(sk);
        rtnl_unlock();
        return err;
    }
    default:
        return -ENOPROTOOPT;
    }
}

// Cases that yield an integer set val and break to put_int_answer. Those with a layout of their
// own copy out and return directly.
int ip_sockopt_get_do(struct sock* sk, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    inet_sock* inet = inet_sk(sk);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (len < 0) return -EINVAL;
    int val;
    switch (optname) {
    case 1: val = inet->tos; break;
    case 2: {
        val = READ_ONCE(inet->uc_ttl);
        // Reports the TTL in effect rather than the stored -1.
        if (val < 0) val = READ_ONCE(sock_net(sk)->inet.ip_default_ttl);
        break;
    }
    case 3: val = inet_test_bit(INET_FLAGS_HDRINCL, sk); break;
    case 5: val = inet_test_bit(INET_FLAGS_ROUTER_ALERT, sk); break;
    case 6: val = inet_test_bit(INET_FLAGS_RECVOPTS, sk); break;
    case 7: val = inet_test_bit(INET_FLAGS_RETOPTS, sk); break;
    case 8: val = inet_test_bit(INET_FLAGS_PKTINFO, sk); break;
    case 4: {
        u8 buf[sizeof(ip_opts) + 40];
        ip_opts* opt = (ip_opts*)buf;
        // Preset so that a socket without options falls into the empty answer below.
        opt->optlen = 0;
        rcu_read_lock();
        ip_opts* o = rcu_dereference(inet->inet_opt);
        // Copied to the stack inside the read section because the block may be freed once it ends.
        // The user copy can sleep, so it has to come after, and ip_options_restore then works on
        // the private copy.
        if (o) memcpy(buf, o, sizeof(ip_opts) + o->optlen);
        rcu_read_unlock();
        if (!opt->optlen) {
            len = 0;
            return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
        }
        ip_options_restore(opt);
        if (len > opt->optlen) len = opt->optlen;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, buf + sizeof(ip_opts), (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case 9: {
        // A stream socket's view of its packets, as control messages.
        if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
        // put_cmsg writes straight into the user's buffer and lowers msg_controllen by what it
        // used. Subtracting the remainder from len then gives the bytes written.
        msghdr m = {};
        m.msg_control = user_ptr_raw(optval);
        m.msg_controllen = (size_t)len;
        m.msg_control_is_user = true;
        if (inet_test_bit(INET_FLAGS_PKTINFO, sk)) {
            // There is no single packet to describe, so the answer comes from socket state: the
            // multicast interface and the socket's own receive address, used for both address
            // fields.
            ip_pktinfo info = {inet->mc_index, sk->sk_rcv_saddr, sk->sk_rcv_saddr};
            if (put_cmsg(&m, IPPROTO_IP, 8, sizeof(info), &info)) return -EFAULT;
        }
        if (inet_test_bit(INET_FLAGS_TTL, sk)) {
            int ttl = inet->mc_ttl;
            if (put_cmsg(&m, IPPROTO_IP, 2, sizeof(ttl), &ttl)) return -EFAULT;
        }
        if (inet_test_bit(INET_FLAGS_TOS, sk)) {
            int tos = inet->rcv_tos;
            if (put_cmsg(&m, IPPROTO_IP, 1, sizeof(tos), &tos)) return -EFAULT;
        }
        len -= (int)m.msg_controllen;
        return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
    }
    case 10: val = inet->pmtudisc; break;
    case 11: val = inet_test_bit(INET_FLAGS_RECVERR, sk); break;
    case 12: val = inet_test_bit(INET_FLAGS_TTL, sk); break;
    case 13: val = inet_test_bit(INET_FLAGS_TOS, sk); break;
    case 14: {
        // The route comes with a reference that must be released after its MTU is read. With no
        // route, or an MTU of 0, the answer is -ENOTCONN.
        dst_record* dst = sk_dst_get_checked(sk, 0);
        val = 0;
        if (dst) {
            val = (int)dst->ops->mtu(dst);
            dst_release(dst);
        }
        if (!val) return -ENOTCONN;
        break;
    }
    case 15: val = inet_test_bit(INET_FLAGS_FREEBIND, sk); break;
    case 18: val = inet_test_bit(INET_FLAGS_PASSSEC, sk); break;
    case 19: val = inet_test_bit(INET_FLAGS_TRANSPARENT, sk); break;
    case 20: val = inet_test_bit(INET_FLAGS_ORIGDSTADDR, sk); break;
    case 21: val = inet->min_ttl; break;
    case 22: val = inet_test_bit(INET_FLAGS_NODEFRAG, sk); break;
    case 23: val = inet_test_bit(INET_FLAGS_CHECKSUM, sk); break;
    case 24: val = inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk); break;
    case 25: val = inet_test_bit(INET_FLAGS_RECVFRAGSIZE, sk); break;
    case 26: val = inet_test_bit(INET_FLAGS_RECVERR_RFC4884, sk); break;
    case 32: {
        // Copied by hand because put_int_answer could shrink an address to a single byte for a
        // short buffer.
        if (len > 4) len = 4;
        u32 a = inet->mc_addr;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &a, (unsigned long)len)) return -EFAULT;
        return 0;
    }
    case 33: val = inet->mc_ttl; break;
    case 34: val = inet_test_bit(INET_FLAGS_MC_LOOP, sk); break;
    case 41: {
        if (len < 16) return -EINVAL;
        ip_msfilter msf;
        if (copy_from_user(&msf, optval, 16)) return -EFAULT;
        rtnl_lock();
        lock_sock_nested(sk, 0);
        int err = inet_mc_filter_get(sk, &msf, user_ptr_cast<void>(optval), optlen);
        release_sock(sk);
        rtnl_unlock();
        return err;
    }
    case 48: return ip_mcast_msfilter_get(sk, optval, optlen, len);
    case 49: val = inet_test_bit(INET_FLAGS_MC_ALL, sk); break;
    case 50: val = inet->uc_index; break;
    // Packs the range as the setter unpacks it, with the high port in the upper half.
    case 51: val = (int)((u32)inet->local_port_high << 16 | inet->local_port_low); break;
    case 52:
        lock_sock_nested(sk, 0);
        val = sk->sk_protocol;
        release_sock(sk);
        break;
    default:
        lock_sock_nested(sk, 0);
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    return put_int_answer(optval, optlen, len, val);
}

}  // namespace

// Walks the control messages of a send and overrides fields of ipc, a later message winning over
// an earlier one. Unknown types at the IP level are errors, while messages of unhandled levels are
// skipped. On an error, fields set by earlier messages keep their new values.
extern "C" int ip_send_cmsgs_parse(struct sock* sk, msghdr* msg, ip_send_cookie* ipc, bool allow_ipv6) {
    if (msg->msg_controllen < sizeof(cmsghdr)) return 0;
    net* ns = sock_net(sk);
    u8* p = (u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof(h));
        // Guarantees that the payload length is not negative and that the payload lies inside the
        // buffer.
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left) return -EINVAL;
        u8* data = p + sizeof(cmsghdr);
        int dlen = (int)(h.cmsg_len - sizeof(cmsghdr));
        if (h.cmsg_level == SOL_SOCKET) {
            // Seeded with the current values, so that fields this message does not touch survive
            // the copy back.
            sock_cmsg_cookie c = {ipc->transmit_time, ipc->mark, ipc->tsflags, ipc->ts_key, ipc->priority, 0};
            if (int err = sock_cmsg_parse_socket_level(sk, (const cmsghdr*)p, &c)) return err;
            ipc->transmit_time = c.transmit_time;
            ipc->mark = c.mark;
            ipc->tsflags = c.tsflags;
            ipc->ts_key = c.ts_key;
            ipc->priority = c.priority;
        } else if (h.cmsg_level == 41 && allow_ipv6) {
            if (h.cmsg_type == 50) {
                // Only an IPv4-mapped source address is accepted; its last four bytes become the
                // IPv4 source.
                static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                if (h.cmsg_len < 32 || memcmp(data, mapped, 12)) return -EINVAL;
                int ifindex;
                memcpy(&ifindex, data + 16, 4);
                if (ifindex) ipc->oif = ifindex;
                memcpy(&ipc->addr, data + 12, 4);
            }
        } else if (h.cmsg_level == IPPROTO_IP) {
            switch (h.cmsg_type) {
            case 7: {
                // Longer option data is cut to the IPv4 maximum rather than refused.
                int n = dlen > 40 ? 40 : dlen;
                int err = ip_options_from_buffer(ns, &ipc->opt, data, n);
                if (err) return err;
                break;
            }
            case 1: {
                int v;
                // Either a full int or a single byte is accepted. Just the int needs a range
                // check, as a byte cannot leave 0 to 255.
                if (h.cmsg_len == sizeof(cmsghdr) + 4) {
                    memcpy(&v, data, 4);
                    if (v < 0 || v > 255) return -EINVAL;
                } else if (h.cmsg_len == sizeof(cmsghdr) + 1) {
                    v = data[0];
                } else {
                    return -EINVAL;
                }
                ipc->tos = (s16)v;
                // The priority follows the TOS for this send, so it replaces one set by an earlier
                // socket-level message.
                ipc->priority = ip_tos2prio[(v >> 1) & 15];
                break;
            }
            case 2: {
                int v;
                if (h.cmsg_len != sizeof(cmsghdr) + 4) return -EINVAL;
                memcpy(&v, data, 4);
                if (v < 1 || v > 255) return -EINVAL;
                ipc->ttl = v;
                break;
            }
            case 8: {
                if (h.cmsg_len != sizeof(cmsghdr) + sizeof(ip_pktinfo)) return -EINVAL;
                ip_pktinfo info;
                memcpy(&info, data, sizeof(info));
                // Index 0 keeps the output interface already chosen, whereas the source address is
                // overwritten even by zero.
                if (info.ipi_ifindex) ipc->oif = info.ipi_ifindex;
                ipc->addr = info.ipi_spec_dst;
                break;
            }
            case 52: {
                int v;
                if (h.cmsg_len != sizeof(cmsghdr) + 4) return -EINVAL;
                memcpy(&v, data, 4);
                if (v < 1 || v > 255) return -EINVAL;
                ipc->protocol = (u8)v;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        // Messages start at aligned offsets, but the last one may lack its padding, so step can
        // exceed left. That is tested first, as the unsigned subtraction would wrap. With 16-byte
        // headers and 8-byte alignment, a length of 20 steps 24.
        size_t step = CMSG_ALIGN(h.cmsg_len);
        if (step >= left || left - step < sizeof(cmsghdr)) break;
        p += step;
        left -= step;
    }
    return 0;
}

// Saves what the packet information message needs from the route, so the route can be released
// before the packet is read.
extern "C" void ip_pktinfo_prepare(const struct sock* sk, skbuff* skb, bool drop_dst) {
    in_pktinfo_cb* pk = PKTINFO_SKB_CB(skb);
    rtable* rt = skb_rtable(skb);
    if (inet_test_bit(INET_FLAGS_PKTINFO, sk) && rt) {
        // Index 1 is the loopback device. For looped packets the route's input interface is
        // reported instead, falling back on the packet's device.
        if (pk->ifindex == 1) {
            pk->ifindex = rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
        } else if ((IPCB(skb)->flags & IPSKB_L3SLAVE) && rt->rt_iif) {
            pk->ifindex = rt->rt_iif;
        }
        pk->spec_dst = fib_reply_source(skb);
    } else {
        // Clears whatever the control block held, so a later reader does not take stale bytes for
        // an interface or address.
        pk->ifindex = 0;
        pk->spec_dst = 0;
    }
    // Must stay last, since the code above reads the route.
    if (drop_dst) skb_dst_drop(skb);
}

// Emits one control message for each enabled option that has data for this packet. The flags are
// read once, so a concurrent change cannot affect half of the messages.
extern "C" void ip_recv_cmsgs_put(msghdr* msg, struct sock* sk, skbuff* skb, int tlen, int offset) {
    unsigned long flags = inet_sk(sk)->inet_flags;
    if (!(flags & INET_CMSG_MASK)) return;
    const iphdr* iph = ip_hdr(skb);
    if (flags & (1ul << INET_FLAGS_PKTINFO)) {
        ip_pktinfo info;
        info.ipi_ifindex = PKTINFO_SKB_CB(skb)->ifindex;
        info.ipi_spec_dst = PKTINFO_SKB_CB(skb)->spec_dst;
        info.ipi_addr = iph->daddr;
        put_cmsg(msg, IPPROTO_IP, 8, sizeof(info), &info);
    }
    if (flags & (1ul << INET_FLAGS_TTL)) {
        int ttl = iph->ttl;
        put_cmsg(msg, IPPROTO_IP, 2, sizeof(ttl), &ttl);
    }
    if (flags & (1ul << INET_FLAGS_TOS)) put_cmsg(msg, IPPROTO_IP, 1, 1, &iph->tos);
    // The header length counts 32-bit words: a value of 7 is 28 bytes, which leaves 8 bytes of
    // options.
    unsigned optlen = iph_ihl(iph) * 4 - sizeof(iphdr);
    if ((flags & (1ul << INET_FLAGS_RECVOPTS)) && IPCB(skb)->opt.optlen)
        put_cmsg(msg, IPPROTO_IP, 6, (int)optlen, (const u8*)iph + sizeof(iphdr));
    if ((flags & (1ul << INET_FLAGS_RETOPTS)) && IPCB(skb)->opt.optlen) {
        u8 buf[sizeof(ip_opts) + 40];
        ip_opts* opt = (ip_opts*)buf;
        // The options are built as a reply would carry them, unlike option 6, which hands over the
        // received bytes. If that fails, the message is left out and MSG_CTRUNC tells the reader.
        if (ip_options_echo_build(sock_net(sk), opt, skb, &IPCB(skb)->opt)) {
            msg->msg_flags |= MSG_CTRUNC;
        } else {
            ip_options_restore(opt);
            put_cmsg(msg, IPPROTO_IP, 7, opt->optlen, buf + sizeof(ip_opts));
        }
    }
    if (flags & (1ul << INET_FLAGS_ORIGDSTADDR)) {
        u16 ports[2];
        // TCP and UDP headers both begin with the source and destination ports, so ports[1] is the
        // original destination port, still in network order. If four bytes cannot be read, the
        // message is omitted.
        if (skb_copy_bits(skb, (int)(skb_transport_header(skb) - skb->data), ports, 4) == 0) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr = iph->daddr;
            sin.sin_port = ports[1];
            put_cmsg(msg, IPPROTO_IP, 20, sizeof(sin), &sin);
        }
    }
    // Only in this state does skb->csum hold a sum computed over the received data.
    if ((flags & (1ul << INET_FLAGS_CHECKSUM)) && skb->ip_summed == CHECKSUM_COMPLETE) {
        u32 csum = skb->csum;
        int tend_off = (int)(skb_transport_header(skb) - skb->data) + tlen;
        if (offset != 0) csum = csum_sub(csum, csum_partial(skb->data + tend_off, offset, 0));
        put_cmsg(msg, IPPROTO_IP, 23, sizeof(csum), &csum);
    }
    if ((flags & (1ul << INET_FLAGS_RECVFRAGSIZE)) && IPCB(skb)->frag_max_size) {
        int v = IPCB(skb)->frag_max_size;
        put_cmsg(msg, IPPROTO_IP, 25, sizeof(v), &v);
    }
}

extern "C" void ip_icmp_error_queue(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload) {
    // The clone has its own control block, so the error record can be written without disturbing
    // the caller's packet. The data is shared, which is why payload can be compared with c->data
    // below.
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    if (!c) return;
    skb_error_record* serr = skb_error(c);
    u8* icmp = skb_transport_header(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = icmp[0];
    serr->ee.ee_code = icmp[1];
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // Offset from the outer IP header to the destination address in the quoted one: 8 bytes of
    // ICMP header plus 16 into the IPv4 header. With a 20-byte outer header that is 44.
    serr->addr_offset = (u16)(icmp - skb_network_header(skb) + 8 + 16);
    serr->port = port;
    // The payload must lie in the linear part, or the pull below would move past it.
    if (payload < c->data || payload > c->data + skb_headlen(c)) {
        kfree_skb(c);
        return;
    }
    skb_pull(c, (unsigned)(payload - c->data));
    // Unreachable, time exceeded and parameter problem may carry an
    // extension structure; byte 5 gives the quoted length in words.
    u8 type = icmp[0];
    // A length byte of 32, for instance, means 128 quoted bytes.
    if (inet_test_bit(INET_FLAGS_RECVERR_RFC4884, sk) && (type == 3 || type == 11 || type == 12))
        icmp_ext_struct_check(c, 8, (unsigned)icmp[5] * 4, &serr->ee);
    skb_reset_transport_header(c);
    // A nonzero result means the queue did not take the clone, so it is still ours to free.
    if (sk_error_queue_push(sk, c)) kfree_skb(c);
}

// Queues an error raised on this host. As there is no ICMP packet to quote, a blank IP header is
// made just to carry the destination address, where the reader finds it through addr_offset.
extern "C" void ip_local_error_queue(struct sock* sk, int err, u32 daddr, u16 port, u32 info) {
    if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) return;
    skbuff* skb = skb_alloc(sizeof(iphdr), GFP_ATOMIC);
    if (!skb) return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;
    skb_error_record* serr = skb_error(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)offsetof(iphdr, daddr);
    serr->port = port;
    // Leaves the entry with no payload, so the reader gets 0 bytes of data. The header stays
    // reachable through the network header pointer.
    skb_pull(skb, sizeof(iphdr));
    skb_reset_transport_header(skb);
    if (sk_error_queue_push(sk, skb)) kfree_skb(skb);
}

// Takes one entry off the error queue and returns the number of payload bytes copied, or -EAGAIN
// if the queue is empty. The entry is consumed even if the copy fails.
extern "C" int ip_error_queue_recv(struct sock* sk, msghdr* msg, int len, int* addr_len) {
    skbuff* skb = sk_error_queue_pop(sk);
    if (!skb) return -EAGAIN;
    int copied = (int)skb->len;
    // The part that does not fit is lost with the entry. MSG_TRUNC reports this, and the return
    // value is the shortened count.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    // Stamps are reported as for an ordinary receive: transmit stamps
    // reach a socket that reports software stamps.
    const u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & 0x8) || (skb->timestamp && (tsflags & 0x10)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk_stamp_write(sk, (s64)skb->timestamp);
    skb_error_record* serr = skb_error(skb);
    // The name is the destination of the packet that failed, not the host that reported the error;
    // that one goes into offender below.
    if (msg->msg_name && (serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
                          serr->port)) {
        sockaddr_in* sin = (sockaddr_in*)msg->msg_name;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin->sin_port = serr->port;
        *addr_len = sizeof(*sin);
    }
    struct {
        sock_extended_err ee;
        sockaddr_in offender;
    } errhdr;
    // Clears padding and the offender field too, since the whole struct goes to user space and
    // must not carry old stack bytes.
    memset(&errhdr, 0, sizeof(errhdr));
    memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        // The outer header belongs to the ICMP message itself, so its source is the host that sent
        // the error.
        errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->inet_flags & INET_CMSG_MASK) ip_recv_cmsgs_put(msg, sk, skb, 0, 0);
    } else if (serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL && (READ_ONCE(sk->sk_tsflags) & 0x400) &&
               PKTINFO_SKB_CB(skb)->ifindex) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
        // Set before the call below, because the packet information message takes its spec_dst
        // from here.
        PKTINFO_SKB_CB(skb)->spec_dst = ip_hdr(skb)->saddr;
        ip_recv_cmsgs_put(msg, sk, skb, 0, 0);
    }
    // Sent for every entry that reaches this point. A local error has a zeroed offender.
    put_cmsg(msg, IPPROTO_IP, 11, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}

extern "C" int inet_error_queue_read(struct sock* sk, msghdr* msg, int len, int* addr_len) {
    return ip_error_queue_recv(sk, msg, len, addr_len);
}

