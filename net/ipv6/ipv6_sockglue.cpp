// IPv6 socket options (level 41): hop limits, interfaces, path-MTU
// discovery, the receive-option selectors, sticky extension headers,
// the IPv6-only switch and the error queue switch.
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/tcp_proto.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Router-alert registrations: raw sockets that receive forwarded packets
// carrying a router-alert option with their selector.
namespace {
// Stores and reports per-socket IPv6 settings, keeps the chain of router-alert listeners, and
// turns a connected IPv6 socket into an IPv4 one. Setting runs in stages: sticky headers and
// source filters are copied and checked before any lock, while plain integer options are applied
// under the socket lock. Group and anycast changes need the routing lock first and the socket lock
// second, so their cases drop the socket lock and start again through lock_rtnl_and_sock. Because
// the address-form change can finish while another option waits for its locks, the setters that
// take them test the family again afterwards. The router-alert chain has its own spinlock.
struct ip6_ra_entry {
    ip6_ra_entry* next;
    // A counted reference, taken when the entry is linked and dropped when it is removed, so the
    // socket cannot vanish while it is on the chain.
    struct sock* sk;
    // Compared with the packet's router-alert value. It is never negative here, because a negative
    // selector asks for removal.
    int sel;
};
ip6_ra_entry* ip6_ra_chain;
DEFINE_SPINLOCK(ip6_ra_lock);
}  // namespace

// A selector of zero or more registers the socket, a negative one removes it. A socket holds at
// most one entry, so a second registration gets -EADDRINUSE even with a different selector.
extern "C" int ipv6_router_alert_control(struct sock* sk, int sel) {
    if (sk->sk_type != SOCK_RAW || sk->sk_num != IPPROTO_RAW) return -ENOPROTOOPT;
    // Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep. A removal
    // allocates nothing, and that null pointer later tells the two requests apart.
    ip6_ra_entry* fresh = sel >= 0 ? (ip6_ra_entry*)kzalloc(sizeof(ip6_ra_entry), GFP_KERNEL) : nullptr;
    if (sel >= 0 && !fresh) return -ENOMEM;
    spin_lock_bh(&ip6_ra_lock);
    // Walking the address of each link rather than the entries lets the head be unlinked like any
    // other entry, and leaves rap at the tail's empty link for an append.
    ip6_ra_entry** rap = &ip6_ra_chain;
    for (; *rap; rap = &(*rap)->next) {
        if ((*rap)->sk != sk) continue;
        if (sel >= 0) {
            spin_unlock_bh(&ip6_ra_lock);
            kfree(fresh);
            return -EADDRINUSE;
        }
        ip6_ra_entry* ra = *rap;
        *rap = ra->next;
        spin_unlock_bh(&ip6_ra_lock);  // deliveries walk the chain under the lock
        sock_put(sk);
        kfree(ra);
        return 0;
    }
    // The whole chain was searched without finding the socket, so a removal has nothing to remove.
    if (!fresh) {
        spin_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    fresh->sk = sk;
    fresh->sel = sel;
    // The reference is taken before the lock is released, since a delivery or a removal may use
    // the entry from then on.
    sock_hold(sk);
    *rap = fresh;  // at the tail
    spin_unlock_bh(&ip6_ra_lock);
    return 0;
}

// Hands a forwarded packet with a router-alert option to every matching
// socket (clones to all but the last); false when none matched.
extern "C" bool ipv6_router_alert_deliver(skbuff* skb) {
    int sel = IP6CB(skb)->ra;
    // Delivery lags one match behind: a socket gets its copy when the next match turns up, and the
    // last one gets the packet itself. With matches A, B and C, A and B receive clones and C the
    // original. With no match the packet still belongs to the caller.
    struct sock* last = nullptr;
    spin_lock_bh(&ip6_ra_lock);
    for (ip6_ra_entry* ra = ip6_ra_chain; ra; ra = ra->next) {
        struct sock* sk = ra->sk;
        if (!sk || sk->sk_num != IPPROTO_RAW || ra->sel != sel) continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex) continue;
        // An isolating socket takes packets only from devices in its own network namespace;
        // without the flag, namespaces are not compared.
        if (inet_test_bit(INET_FLAGS_RTALERT_ISOLATE, sk) && sock_net(sk) != dev_net(skb->dev)) continue;
        if (last) {
            // Atomic, as the spinlock is held. If the clone fails, that socket misses this packet
            // and the walk goes on.
            skbuff* c = skb_clone(skb, GFP_ATOMIC);
            if (c) raw6_deliver_one(last, c);
        }
        last = sk;
    }
    // Still under the lock: a removal must take it before dropping its socket reference, so last
    // stays valid through the delivery.
    if (last) raw6_deliver_one(last, skb);
    spin_unlock_bh(&ip6_ra_lock);
    return last != nullptr;
}


extern int sysctl_mld_max_msf;

namespace {

// IPv6 option numbers.
enum {
    IPV6_ADDRFORM = 1, IPV6_2292PKTINFO = 2, IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4, IPV6_2292RTHDR = 5,
    IPV6_2292PKTOPTIONS = 6, IPV6_2292HOPLIMIT = 8, IPV6_FLOWINFO = 11, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17,
    IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19, IPV6_ADD_MEMBERSHIP = 20, IPV6_DROP_MEMBERSHIP = 21,
    IPV6_ROUTER_ALERT = 22, IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24, IPV6_RECVERR = 25, IPV6_V6ONLY = 26,
    IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28, IPV6_MULTICAST_ALL = 29, IPV6_ROUTER_ALERT_ISOLATE = 30,
    IPV6_RECVERR_RFC4884 = 31,
    IPV6_FLOWLABEL_MGR = 32,
    IPV6_FLOWINFO_SEND = 33, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50, IPV6_RECVHOPLIMIT = 51,
    IPV6_HOPLIMIT = 52, IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RECVRTHDR = 56,
    IPV6_RTHDR = 57, IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59, IPV6_RECVPATHMTU = 60, IPV6_PATHMTU = 61,
    IPV6_DONTFRAG = 62, IPV6_RECVTCLASS = 66, IPV6_TCLASS = 67, IPV6_AUTOFLOWLABEL = 70,
    IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73, IPV6_RECVORIGDSTADDR = 74, IPV6_TRANSPARENT = 75,
    IPV6_UNICAST_IF = 76, IPV6_RECVFRAGSIZE = 77, IPV6_FREEBIND = 78,
    MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43, MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45,
    MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48,
};

constexpr unsigned GROUP_FILTER_HEAD = sizeof(mld_group_filter);  // 140
// These sizes serve below as minimum option lengths and as copy sizes, so a change of layout would
// change what user space has to pass.
static_assert(sizeof(mld_group_req) == 132 && sizeof(mld_group_source_req) == 260 && GROUP_FILTER_HEAD == 140);

// A socket turned into an IPv4 one by the address-form option has no
// IPv6 state left: an option that waited for its locks meanwhile must not
// add any. Asked with the locks held that the change takes.
bool lost_ipv6(const struct sock* sk) { return READ_ONCE(sk->sk_family) != AF_INET6; }

// The routing lock, then the socket lock, as the address-form change takes
// them; false (both dropped again) when the socket is no longer IPv6.
bool lock_rtnl_and_sock(struct sock* sk) {
    rtnl_lock();
    lock_sock_nested(sk, 0);
    if (!lost_ipv6(sk)) return true;
    release_sock(sk);
    rtnl_unlock();
    return false;
}

void unlock_sock_and_rtnl(struct sock* sk) {
    release_sock(sk);
    rtnl_unlock();
}

u16 storage_family(const u8* storage) {
    u16 fam;
    // Copied bytewise because the storage is a plain byte array with no promise of alignment for a
    // u16.
    memcpy(&fam, storage, 2);
    return fam;
}

// The source-filter options of RFC 3678 (42-48).
int mcast_filter_set(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    net* ns = sock_net(sk);
    if (optname == MCAST_JOIN_GROUP || optname == MCAST_LEAVE_GROUP) {
        if (optlen < sizeof(mld_group_req)) return -EINVAL;
        mld_group_req req;
        if (copy_from_user(&req, optval, sizeof(req))) return -EFAULT;
        // The family must be 10, the value of AF_INET6. In an IPv6 socket address the family, port
        // and flow information fill the first 8 bytes, which is why the address is taken from
        // offset 8.
        if (storage_family(req.group) != 10) return -EADDRNOTAVAIL;
        in6_addr group;
        memcpy(&group, req.group + 8, 16);
        if (!lock_rtnl_and_sock(sk)) return -ENOPROTOOPT;
        int err = optname == MCAST_JOIN_GROUP ? mld_sock_join(sk, (int)req.ifindex, &group)
                                              : mld_sock_leave(sk, (int)req.ifindex, &group);
        unlock_sock_and_rtnl(sk);
        return err;
    }
    if (optname != MCAST_MSFILTER) {
        if (optlen < sizeof(mld_group_source_req)) return -EINVAL;
        mld_group_source_req req;
        if (copy_from_user(&req, optval, sizeof(req))) return -EFAULT;
        if (storage_family(req.group) != 10 || storage_family(req.source) != 10) return -EADDRNOTAVAIL;
        if (!lock_rtnl_and_sock(sk)) return -ENOPROTOOPT;
        int err = 0;
        // Joining a source also joins its group in include mode. An existing membership answers
        // -EADDRINUSE, which counts as success here so that a second source can be added to the
        // same group.
        if (optname == MCAST_JOIN_SOURCE_GROUP) {
            in6_addr group;
            memcpy(&group, req.group + 8, 16);
            err = mld_sock_join_mode(sk, (int)req.ifindex, &group, MLD_MODE_INCLUDE);
            if (err == -EADDRINUSE) err = 0;
        }
        if (!err) {
            // Four options map onto two choices: block adds to an exclude list and unblock removes
            // from it, while join-source adds to an include list and leave-source removes from it.
            bool add = optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP;
            unsigned mode = optname == MCAST_BLOCK_SOURCE || optname == MCAST_UNBLOCK_SOURCE ? MLD_MODE_EXCLUDE
                                                                                           : MLD_MODE_INCLUDE;
            err = mld_sock_source_change(add, mode, sk, &req);
        }
        unlock_sock_and_rtnl(sk);
        return err;
    }
    if (optlen < GROUP_FILTER_HEAD) return -EINVAL;
    // Bounds the kernel allocation, whose size the caller picks, by the namespace's option memory
    // limit.
    if ((int)optlen > READ_ONCE(ns->core.sysctl_optmem_max)) return -ENOBUFS;
    mld_group_filter* f = (mld_group_filter*)kmalloc(optlen, GFP_KERNEL);
    if (!f) return -ENOMEM;
    if (copy_from_user(f, optval, optlen)) {
        kfree(f);
        return -EFAULT;
    }
    int err = 0;
    in6_addr* srcs = nullptr;
    // The count is bounded before it is multiplied, because the size is computed in 32 bits:
    // 0x1ffffff sources would give 2^32 - 128 + 140, which wraps to 12 and would pass the length
    // test. A count of 2 needs 140 + 256 = 396 bytes.
    if (f->count >= 0x1ffffffu || f->count > (unsigned)sysctl_mld_max_msf) err = -ENOBUFS;
    else if (optlen < GROUP_FILTER_HEAD + 128u * f->count) err = -EINVAL;
    else if (f->count && !(srcs = (in6_addr*)kmalloc(sizeof(in6_addr) * f->count, GFP_KERNEL))) err = -ENOMEM;
    if (!err) {
        // Packs the 16-byte addresses out of the 128-byte storage records, skipping the 8 bytes in
        // front of each.
        for (unsigned i = 0; i < f->count; i++) memcpy(&srcs[i], f->sources[i] + 8, 16);
        if (lock_rtnl_and_sock(sk)) {
            err = mld_sock_set_filter(sk, f, srcs);
            unlock_sock_and_rtnl(sk);
        } else {
            err = -ENOPROTOOPT;
        }
    }
    // Reached on success and on failure alike. srcs is still null when the count was zero or a
    // check failed, and kfree accepts that.
    kfree(srcs);
    kfree(f);
    return err;
}

int mcast_filter_get(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen, int len) {
    if (len < (int)GROUP_FILTER_HEAD) return -EINVAL;
    mld_group_filter f;
    if (copy_from_user(&f, optval, GROUP_FILTER_HEAD)) return -EFAULT;
    if (storage_family(f.group) != 10) return -EADDRNOTAVAIL;
    // On input the count says how many source records the caller has room for; it is saved because
    // f is handed on to be filled.
    unsigned asked = f.count;
    lock_sock_nested(sk, 0);
    // The address-form change writes the family while holding both locks, so the socket lock alone
    // keeps this answer steady.
    int err = lost_ipv6(sk) ? -ENOPROTOOPT
                            : mld_sock_get_filter(sk, &f, user_ptr_cast<u8[128]>(optval + GROUP_FILTER_HEAD));
    release_sock(sk);
    if (err) return err;
    // The reported count and length cover at most what was asked for: room for 4 with 2 in the
    // filter gives a count of 2 and a length of 396.
    if (f.count > asked) f.count = asked;
    len = (int)(GROUP_FILTER_HEAD + 128 * f.count);
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &f, GROUP_FILTER_HEAD)) return -EFAULT;
    return 0;
}

// Shared by the group membership and anycast options: a 16-byte address and an interface index, 20
// bytes in all.
struct ipv6_mreq_record {
    in6_addr multiaddr;
    int ifindex;
};

}  // namespace

// Installs new transmit options and answers the previous ones: a
// connection's extension-header length and MSS follow them.
extern "C" ipv6_tx_options* ipv6_tx_options_swap(struct sock* sk, ipv6_tx_options* opt) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // Only a connection that sends IPv6 headers carries them; one talking
    // to an IPv4 peer through a mapped address sends none.
    const conn_af_ops* ops = sk->sk_type == SOCK_STREAM ? conn_sk(sk)->af_ops : nullptr;
    if (ops && ops->net_header_len == sizeof(ipv6hdr) && sk->sk_state != 10 && sk->sk_state != 7) {
        // Must precede the MSS update, which works from this length. Parts of 8 and 16 bytes give
        // 24, and removing the options gives 0.
        conn_sk(sk)->ext_header_len = opt ? (u16)(opt->opt_flen + opt->opt_nflen) : 0;
        tcp_sync_mss(sk, conn_sk(sk)->path_mtu_cookie);
    }
    ipv6_tx_options* old = np->opt;
    // The exchange overwrites old with the pointer it really displaced. Its release half publishes
    // the finished options to readers that take no lock. The caller owns the returned set and has
    // to release it.
    __atomic_exchange(&np->opt, &opt, &old, __ATOMIC_ACQ_REL);
    // Drops the cached route, which was looked up under the previous options, so that a later send
    // has to find a new one.
    sk_dst_store(sk, nullptr);
    return old;
}

namespace {

// Used by both the setter and the getter, so the two agree on the selectors. The 2292 options have
// bits of their own and can be switched independently of the newer ones. Zero means the option is
// not a selector.
u32 rx_bit_of(int optname) {
    switch (optname) {
    case IPV6_RECVPKTINFO: return IPV6_RX_PKTINFO;
    case IPV6_RECVHOPLIMIT: return IPV6_RX_HOPLIMIT;
    case IPV6_RECVHOPOPTS: return IPV6_RX_HOPOPTS;
    case IPV6_RECVDSTOPTS: return IPV6_RX_DSTOPTS;
    case IPV6_RECVRTHDR: return IPV6_RX_RTHDR;
    case IPV6_RECVTCLASS: return IPV6_RX_TCLASS;
    case IPV6_FLOWINFO: return IPV6_RX_FLOWINFO;
    case IPV6_RECVPATHMTU: return IPV6_RX_RECVPATHMTU;
    case IPV6_RECVORIGDSTADDR: return IPV6_RX_ORIGDSTADDR;
    case IPV6_RECVFRAGSIZE: return IPV6_RX_RECVFRAGSIZE;
    case IPV6_2292PKTINFO: return IPV6_RX_OPKTINFO;
    case IPV6_2292HOPOPTS: return IPV6_RX_OHOPOPTS;
    case IPV6_2292DSTOPTS: return IPV6_RX_ODSTOPTS;
    case IPV6_2292RTHDR: return IPV6_RX_OSRCRT;
    case IPV6_2292HOPLIMIT: return IPV6_RX_OHOPLIMIT;
    default: return 0;
    }
}

}  // namespace

extern "C" int ipv6_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    if (level != IPPROTO_IPV6) return -ENOPROTOOPT;
    int val = 0;
    // A short value is not yet an error: an empty one removes a sticky header, and the
    // source-filter options check their own lengths. The integer options reject it further down.
    bool have_int = optlen >= sizeof(int);
    if (have_int && copy_from_user(&val, optval, sizeof(int))) return -EFAULT;
    int err = 0;
    switch (optname) {
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS: {
        // Setting a routing header needs no privilege, while the other three need CAP_NET_RAW in
        // the namespace's owner. An empty value, which removes a header, is open to all.
        if (optname != IPV6_RTHDR && optlen && !ns_capable(ns->owner_ns, CAP_NET_RAW)) return -EPERM;
        u8* buf = nullptr;
        if (optlen) {
            // An extension header counts its length in units of 8 bytes with an 8-bit field that
            // leaves out the first unit, so it spans 8 to 256 * 8 = 2048 bytes.
            if (optlen < 8 || optlen & 7 || optlen > 2048) return -EINVAL;
            buf = (u8*)kmalloc(optlen, GFP_KERNEL);
            if (!buf) return -ENOBUFS;
            if (copy_from_user(buf, optval, optlen)) {
                kfree(buf);
                return -EFAULT;
            }
            // The length inside the header must fit the bytes supplied: a 16-byte value whose
            // length field is 2 claims 24 bytes and is refused. A routing header must also pass
            // its own validation.
            if ((unsigned)ipv6_optlen((ipv6_opt_hdr*)buf) > optlen ||
                (optname == IPV6_RTHDR && !srh_validate((const ipv6_rt_hdr*)buf, (int)optlen, false))) {
                kfree(buf);
                return -EINVAL;
            }
        }
        lock_sock_nested(sk, 0);
        // Builds a new set from the current one with this header replaced, or removed when buf is
        // null. buf is freed below whatever the outcome, so the new set must not keep pointers
        // into it.
        ipv6_tx_options* opt = lost_ipv6(sk) ? (ipv6_tx_options*)ERR_PTR(-ENOPROTOOPT)
                                             : ipv6_txopts_replace(sk, np->opt, optname, (const ipv6_opt_hdr*)buf,
                                                                   optlen ? ipv6_optlen((ipv6_opt_hdr*)buf) : 0);
        if (IS_ERR(opt)) {
            err = (int)PTR_ERR(opt);
        } else {
            // Only the displaced set is released, and only once the new one is in place; on an
            // error the old options stay in force.
            ipv6_txopts_release(ipv6_tx_options_swap(sk, opt));
        }
        release_sock(sk);
        kfree(buf);
        return err;
    }
    }
    // Sent on before the socket lock is taken, because these options need the routing lock first.
    if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER) return mcast_filter_set(sk, optname, optval, optlen);
    if (!have_int) return -EINVAL;
    lock_sock_nested(sk, 0);
    if (lost_ipv6(sk)) {
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    switch (optname) {
    case IPV6_V6ONLY:
        // Can change only while the socket has no local port.
        if (sk->sk_num) {
            err = -EINVAL;
            break;
        }
        sk->sk_ipv6only = val != 0;
        break;
    case IPV6_UNICAST_HOPS:
        // -1 is stored as it is and means no fixed limit; the getter then works out the effective
        // value.
        if (val > 255 || val < -1) err = -EINVAL;
        else np->hop_limit = (s16)val;
        break;
    case IPV6_MULTICAST_HOPS:
        // Unlike the unicast limit, -1 is turned into the default of 1 at once, so the getter
        // never sees it.
        if (sk->sk_type == SOCK_STREAM) err = -ENOPROTOOPT;
        else if (val > 255 || val < -1) err = -EINVAL;
        else np->mcast_hops = (u8)(val == -1 ? 1 : val);
        break;
    case IPV6_MULTICAST_LOOP:
        // Accepts exactly 0 and 1: for 2 the right-hand side is 1, the two differ, and the call
        // fails.
        if (val != (val != 0)) err = -EINVAL;
        else {
            // The setting lives both in a field and in a flag bit; the two must change together,
            // as the getter reads the field.
            np->mc_loop = val != 0;
            inet_assign_bit(INET_FLAGS_MC6_LOOP, sk, val != 0);
        }
        break;
    case IPV6_MULTICAST_ALL:
        np->mc_all = val != 0;
        inet_assign_bit(INET_FLAGS_MC6_ALL, sk, val != 0);
        break;
    case IPV6_MULTICAST_IF:
        if (sk->sk_type == SOCK_STREAM) {
            err = -ENOPROTOOPT;
        } else if (val && !__dev_get_by_index(ns, val)) {
            err = -ENODEV;
        } else if (sk->sk_bound_dev_if && val && sk->sk_bound_dev_if != val) {
            err = -EINVAL;
        } else {
            np->mcast_oif = val;
        }
        break;
    case IPV6_UNICAST_IF:
        if (val && !__dev_get_by_index(ns, val)) err = -ENODEV;
        else {
            np->ucast_oif = val;
            // The cached route may leave through the interface chosen before.
            sk_dst_store(sk, nullptr);
        }
        break;
    case IPV6_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT) err = -EINVAL;
        else np->pmtudisc = (u8)val;
        break;
    case IPV6_MTU:
        // 1280 is the smallest MTU an IPv6 link may have; zero removes the limit.
        if (val && val < 1280) err = -EINVAL;
        else np->frag_size = (u32)val;
        break;
    case IPV6_RECVERR:
        np->recverr = val != 0;
        // Switching the option off also discards errors already queued, so none are left to be
        // read later.
        if (!val) skb_queue_purge(&sk->sk_error_queue);
        break;
    case IPV6_DONTFRAG: np->dontfrag = val != 0; break;
    case IPV6_TCLASS:
        if (val < -1 || val > 0xff) err = -EINVAL;
        else np->tclass = (u8)(val == -1 ? 0 : val);
        break;
    case IPV6_FLOWINFO_SEND:
        np->sndflow = val != 0;
        inet_assign_bit(INET_FLAGS_SNDFLOW, sk, val != 0);
        break;
    case IPV6_AUTOFLOWLABEL:
        // Records that the socket made its own choice, even when that choice is off, which keeps
        // it distinct from a socket that never set the option.
        inet_set_bit(INET_FLAGS_AUTOFLOWLABEL_SET, sk);
        inet_assign_bit(INET_FLAGS_AUTOFLOWLABEL, sk, val != 0);
        break;
    case IPV6_MINHOPCOUNT:
        if (val < 0 || val > 255) err = -EINVAL;
        else np->min_hopcount = (u8)val;
        break;
    case IPV6_FREEBIND: inet_assign_bit(INET_FLAGS_FREEBIND, sk, val != 0); break;
    case IPV6_TRANSPARENT:
        // Privilege is needed only to switch this on; either capability will do.
        if (val && !ns_capable(ns->owner_ns, CAP_NET_RAW) && !ns_capable(ns->owner_ns, CAP_NET_ADMIN)) err = -EPERM;
        else inet_assign_bit(INET_FLAGS_TRANSPARENT, sk, val != 0);
        break;
    case IPV6_ADDR_PREFERENCES: np->srcprefs = (u8)(val & 0xff); break;
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP: {
        // The routing lock must come before the socket lock, so this one is given up and both are
        // taken below. From here the case returns directly, since a break would release the socket
        // lock a second time.
        release_sock(sk);
        if (optlen < sizeof(ipv6_mreq_record)) return -EINVAL;
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        ipv6_mreq_record mreq;
        if (copy_from_user(&mreq, optval, sizeof(mreq))) return -EFAULT;
        if (ipv6_addr_v4mapped(&mreq.multiaddr)) return -EINVAL;
        if (!lock_rtnl_and_sock(sk)) return -ENOPROTOOPT;
        err = optname == IPV6_ADD_MEMBERSHIP ? mld_sock_join(sk, mreq.ifindex, &mreq.multiaddr)
                                             : mld_sock_leave(sk, mreq.ifindex, &mreq.multiaddr);
        unlock_sock_and_rtnl(sk);
        return err;
    }
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST: {
        release_sock(sk);
        if (optlen < sizeof(ipv6_mreq_record)) return -EINVAL;
        ipv6_mreq_record mreq;
        if (copy_from_user(&mreq, optval, sizeof(mreq))) return -EFAULT;
        if (!lock_rtnl_and_sock(sk)) return -ENOPROTOOPT;
        err = optname == IPV6_JOIN_ANYCAST ? ipv6_anycast_sock_join(sk, mreq.ifindex, &mreq.multiaddr)
                                           : ipv6_anycast_sock_leave(sk, mreq.ifindex, &mreq.multiaddr);
        unlock_sock_and_rtnl(sk);
        return err;
    }
    case IPV6_FLOWLABEL_MGR:
        release_sock(sk);
        return ipv6_flowlabel_opt(sk, user_ptr_cast<void>(optval), (int)optlen);
    case IPV6_ROUTER_ALERT:
        release_sock(sk);
        err = ipv6_router_alert_control(sk, val);
        // The flag follows the chain: set after a registration, cleared after a removal, and
        // untouched when the request failed.
        if (!err) inet_assign_bit(INET_FLAGS_ROUTER_ALERT, sk, val >= 0);
        return err;
    case IPV6_ROUTER_ALERT_ISOLATE: inet_assign_bit(INET_FLAGS_RTALERT_ISOLATE, sk, val != 0); break;
    case IPV6_RECVERR_RFC4884:
        if (val != 0 && val != 1) err = -EINVAL;
        else inet_assign_bit(INET_FLAGS_RECVERR6_RFC4884, sk, val != 0);
        break;
    case IPV6_ADDRFORM: err = val != AF_INET ? -EINVAL : -ENOPROTOOPT; break;  // UDP and TCP have their own
    default: {
        u32 bit = rx_bit_of(optname);
        // Any nonzero value sets the selector's bit and zero clears it, leaving the other bits
        // alone.
        if (bit)
            np->rxopt = val ? (np->rxopt | bit) : (np->rxopt & ~bit);
        else
            err = -ENOPROTOOPT;
        break;
    }
    }
    release_sock(sk);
    return err;
}

// Works on a connected socket whose peer is an IPv4-mapped address such as ::ffff:192.0.2.1. All
// tests run under both locks before anything is changed, so a refusal leaves the socket as it was.
extern "C" int ipv6_addrform_set(struct sock* sk, user_ptr<const void> optval, unsigned optlen,
                                 const ipv6_addrform_ops* af) {
    int val;
    if (optlen < sizeof(val)) return -EINVAL;
    if (copy_from_user(&val, optval, sizeof(val))) return -EFAULT;
    if (val != AF_INET) return -EINVAL;
    rtnl_lock();  // the group and anycast lists are kept under it
    lock_sock_nested(sk, 0);
    // The protocol's own veto comes first, so its error wins over the state and address tests.
    int err = af->busy(sk);
    if (!err && sk->sk_state != TCP_ESTABLISHED) err = -ENOTCONN;
    if (!err && (sk->sk_ipv6only || !ipv6_addr_v4mapped(sk_v6_daddr(sk)))) err = -EADDRNOTAVAIL;
    if (!err) {
        // Groups and anycast addresses are left while the socket still is an IPv6 one, before its
        // remaining IPv6 state is released.
        __mld_sock_leave_all(sk);
        __ipv6_anycast_sock_close(sk);
        inet6_sock_info_of(sk)->rxopt = 0;
        inet6_sock_release_state(sk);
        if (af->drop_queued) af->drop_queued(sk);
        // The in-use count moves from the old protocol to the new one; this must happen before
        // sk_prot is overwritten, as the old value is read here.
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        sock_prot_inuse_add(sock_net(sk), af->prot, 1);
        WRITE_ONCE(sk->sk_prot, af->prot);
        if (sk->sk_socket) sk->sk_socket->ops = af->ops;
        // This is the value lost_ipv6 tests: an option that was waiting for the locks now finds
        // AF_INET and gives up. The finish hook runs after it and so sees an IPv4 socket.
        sk->sk_family = AF_INET;
        if (af->finish) af->finish(sk);
    }
    release_sock(sk);
    rtnl_unlock();
    return err;
}

namespace {

// The old API's options packet of a stream socket: the control messages
// of the packet it kept, else those its receive state answers.
int pktoptions_get(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen, int len) {
    if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    msghdr msg = {};
    msg.msg_control = user_ptr_raw(optval);
    msg.msg_controllen = (size_t)len;
    msg.msg_control_is_user = true;
    lock_sock_nested(sk, 0);
    skbuff* skb = np->pktoptions;
    // The extra reference keeps the packet alive after the unlock, even if the socket lets go of
    // it before its control messages are written.
    if (skb) skb_ref(skb);
    release_sock(sk);
    if (skb) {
        ipv6_datagram_recv_ctl(sk, &msg, skb);
        kfree_skb(skb);
    } else {
        // With a multicast interface set, the answer is the peer address and that interface;
        // otherwise it is the sticky source address and interface.
        in6_pktinfo pi = {np->mcast_oif ? *sk_v6_daddr(sk) : np->sticky_pktinfo_addr,
                          np->mcast_oif ? np->mcast_oif : (int)np->sticky_pktinfo_ifindex};
        int hlim = np->mcast_hops;
        // The traffic class sits above the 20-bit flow label: 0x0ab12345 gives 0xab.
        int tclass = (int)((np->rcv_flowinfo >> 20) & 0xff);
        u32 flowinfo = np->rcv_flowinfo;
        // The message types are the option numbers from the enum above. The RECV option selects a
        // message, but the message carries the plain option's number: 50 is IPV6_PKTINFO and 52 is
        // IPV6_HOPLIMIT.
        if (np->rxopt & IPV6_RX_PKTINFO) put_cmsg(&msg, IPPROTO_IPV6, 50, sizeof(pi), &pi);
        if (np->rxopt & IPV6_RX_HOPLIMIT) put_cmsg(&msg, IPPROTO_IPV6, 52, sizeof(hlim), &hlim);
        if (np->rxopt & IPV6_RX_TCLASS) put_cmsg(&msg, IPPROTO_IPV6, 67, sizeof(tclass), &tclass);
        if (np->rxopt & IPV6_RX_OPKTINFO) put_cmsg(&msg, IPPROTO_IPV6, 2, sizeof(pi), &pi);
        if (np->rxopt & IPV6_RX_OHOPLIMIT) put_cmsg(&msg, IPPROTO_IPV6, 8, sizeof(hlim), &hlim);
        if (np->rxopt & IPV6_RX_FLOWINFO) put_cmsg(&msg, IPPROTO_IPV6, 11, sizeof(flowinfo), &flowinfo);
    }
    // put_cmsg lowers msg_controllen by the space it uses, so the difference is what was written:
    // a 100-byte buffer with 60 left reports 40.
    int written = len - (int)msg.msg_controllen;
    return copy_to_user(optlen, &written, sizeof(written)) ? -EFAULT : 0;
}

// The MTU of the socket's cached route, 0 without one.
unsigned route_mtu(struct sock* sk) {
    // Keeps the route from being freed between reading the pointer and asking for its MTU.
    rcu_read_lock();
    dst_record* dst = READ_ONCE(sk->sk_dst_cache);
    unsigned mtu = dst ? dst->ops->mtu(dst) : 0;
    rcu_read_unlock();
    return mtu;
}

// The path-MTU record: a socket address left zero, then the MTU.
struct ipv6_mtuinfo_record {
    u8 addr[28];
    u32 mtu;
};
static_assert(sizeof(ipv6_mtuinfo_record) == 32);

}  // namespace

// Options with a structured answer write it and return from their own case. The integer ones leave
// their value in val and share the copy at the end.
extern "C" int ipv6_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (level != IPPROTO_IPV6) return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (len < 0) return -EINVAL;
    int val;
    switch (optname) {
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS: {
        // Held through the copy to user space, because a concurrent set would replace and release
        // the options that h points into.
        lock_sock_nested(sk, 0);
        ipv6_tx_options* o = np->opt;
        const ipv6_opt_hdr* h = !o                            ? nullptr
                                : optname == IPV6_HOPOPTS      ? o->hopopt
                                : optname == IPV6_RTHDRDSTOPTS ? o->dst0opt
                                : optname == IPV6_RTHDR        ? (const ipv6_opt_hdr*)o->srcrt
                                                               : o->dst1opt;
        int l = h ? ipv6_optlen(h) : 0;
        // A short buffer gets a truncated header and no error. When no such header is set, the
        // call succeeds with length 0.
        if (l > len) l = len;
        int err = 0;
        if (l && copy_to_user(optval, h, (unsigned long)l)) err = -EFAULT;
        release_sock(sk);
        if (err) return err;
        return copy_to_user(optlen, &l, sizeof(l)) ? -EFAULT : 0;
    }
    case MCAST_MSFILTER: return mcast_filter_get(sk, optval, optlen, len);
    case IPV6_2292PKTOPTIONS: return pktoptions_get(sk, optval, optlen, len);
    case IPV6_FLOWLABEL_MGR: {
        u8 freq[32];
        if (len < (int)sizeof(freq)) return -EINVAL;
        if (copy_from_user(freq, optval, sizeof(freq))) return -EFAULT;
        u16 flags;
        // The flags are bytes 22 and 23 of the request, copied out because the byte buffer has no
        // promised alignment.
        memcpy(&flags, freq + 22, sizeof(flags));
        lock_sock_nested(sk, 0);
        int err = ipv6_flowlabel_opt_get(sk, (ipv6_flowlabel_req*)freq, flags);
        release_sock(sk);
        if (err) return err;
        len = sizeof(freq);
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, freq, sizeof(freq))) return -EFAULT;
        return 0;
    }
    case IPV6_MTU:
        val = (int)route_mtu(sk);
        if (!val) return -ENOTCONN;
        break;
    case IPV6_PATHMTU: {
        if (len < (int)sizeof(ipv6_mtuinfo_record)) return -EINVAL;
        // Zeroed in full, so the address part reaches user space as zeros and not as leftover
        // stack bytes.
        ipv6_mtuinfo_record info = {};
        lock_sock_nested(sk, 0);
        info.mtu = route_mtu(sk);
        release_sock(sk);
        if (!info.mtu) return -ENOTCONN;
        len = sizeof(info);
        if (copy_to_user(optval, &info, sizeof(info)) || copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
        return 0;
    }
    case IPV6_ADDRFORM:
        if (sk->sk_type == SOCK_RAW || (sk->sk_protocol != IPPROTO_TCP && sk->sk_protocol != IPPROTO_UDP))
            return -ENOPROTOOPT;
        lock_sock_nested(sk, 0);
        // val carries either the family or a negative error, which is sorted out once the lock is
        // released.
        val = sk->sk_state == TCP_ESTABLISHED ? sk->sk_family : -ENOTCONN;
        release_sock(sk);
        if (val < 0) return val;
        break;
    case IPV6_V6ONLY: val = sk->sk_ipv6only; break;
    case IPV6_UNICAST_HOPS:
    case IPV6_MULTICAST_HOPS:
        if (optname == IPV6_UNICAST_HOPS) {
            val = np->hop_limit;
            if (val < 0) {
                // With no fixed limit, the answer comes from the cached route, else from the
                // namespace's default, else it is 64.
                dst_record* dst = sk->sk_dst_cache;
                val = dst ? ipv6_dst_hoplimit(dst) : (sock_net(sk)->ipv6.devconf_all ?
                                                          sock_net(sk)->ipv6.devconf_all->hop_limit : 64);
            }
        } else {
            val = np->mcast_hops;
        }
        break;
    case IPV6_MULTICAST_LOOP: val = np->mc_loop; break;
    case IPV6_MULTICAST_ALL: val = np->mc_all; break;
    case IPV6_MULTICAST_IF: val = np->mcast_oif; break;
    case IPV6_UNICAST_IF: val = np->ucast_oif; break;
    case IPV6_MTU_DISCOVER: val = np->pmtudisc; break;
    case IPV6_RECVERR: val = np->recverr; break;
    case IPV6_DONTFRAG: val = np->dontfrag; break;
    case IPV6_TCLASS: val = np->tclass; break;
    case IPV6_FLOWINFO_SEND: val = np->sndflow; break;
    case IPV6_AUTOFLOWLABEL: val = ipv6_autoflowlabel(sock_net(sk), sk); break;
    case IPV6_MINHOPCOUNT: val = np->min_hopcount; break;
    case IPV6_FREEBIND: val = inet_test_bit(INET_FLAGS_FREEBIND, sk); break;
    case IPV6_TRANSPARENT: val = inet_test_bit(INET_FLAGS_TRANSPARENT, sk); break;
    case IPV6_ADDR_PREFERENCES: val = np->srcprefs; break;
    case IPV6_ROUTER_ALERT: val = inet_test_bit(INET_FLAGS_ROUTER_ALERT, sk); break;
    case IPV6_ROUTER_ALERT_ISOLATE: val = inet_test_bit(INET_FLAGS_RTALERT_ISOLATE, sk); break;
    case IPV6_RECVERR_RFC4884: val = inet_test_bit(INET_FLAGS_RECVERR6_RFC4884, sk); break;
    default: {
        u32 bit = rx_bit_of(optname);
        if (!bit) return -ENOPROTOOPT;
        val = (np->rxopt & bit) != 0;
        break;
    }
    }
    // At most an int is returned. A shorter buffer gets the first len bytes of val as they lie in
    // memory, and the length written back says how many were copied.
    if (len > 4) len = 4;
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, (unsigned long)len)) return -EFAULT;
    return 0;
}
