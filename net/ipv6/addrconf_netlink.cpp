// IPv6 addresses and settings over routing netlink: RTM_NEWADDR,
// RTM_DELADDR and RTM_GETADDR (request and dump) of family 10, the address
// announcements (group 9), and the netconf messages (group 25) with
// RTM_GETNETCONF.
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr int RTNLGRP_IPV6_IFADDR = 9, RTNLGRP_IPV6_NETCONF = 25;
constexpr int RTM_NEWNETCONF = 80;
constexpr int NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_PROXY_NEIGH = 5,
              NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_ALL = -1;
// Seconds. Times 1000 ticks this is 2147483000, just below 2^31 (2147483648), so a clamped
// lifetime still fits a signed 32-bit tick count.
constexpr u32 MAX_LIFETIME = 2147483;

// Turns a tick stamp into the hundredths of a second used in the cache info: at 1000 ticks a
// second, two stamps 1000 apart come out 100 apart. The product is formed in 64 bits and only the
// result is cut to 32.
u32 hundredths(unsigned long stamp) { return (u32)(((u64)stamp + 300000) * 100 / 1000); }

// Translates address scope bits to the scope numbers routing uses. The first match wins, from the
// narrowest scope outward, and an address with none of the three bits is reported as 0, the global
// scope.
u8 rt_scope_of(u16 scope) {
    if (scope & IFA_HOST) return 254;
    if (scope & IFA_LINK) return 253;
    if (scope & IFA_SITE) return 200;
    return 0;
}

// netnsid: the id of the namespace a dump or get asked for, echoed (-1: none).
int fill_ifaddr(skbuff* skb, inet6_address* ifp, u32 portid, u32 seq, int event, unsigned flags, int netnsid = -1) {
    // Either a complete message is added to skb or nothing: if an attribute does not fit, the part
    // already written is cancelled. The dumps rely on this to stop at a message boundary and
    // resume with the same address.
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifaddrmsg* ifm = (ifaddrmsg*)nlmsg_data(nlh);
    ifm->ifa_family = 10;
    ifm->ifa_prefixlen = (u8)ifp->plen;
    // The header field holds just the low 8 bits. Flags above them, such as IFA_F_MANAGETEMPADDR,
    // reach the reader only through the 32-bit IFA_FLAGS attribute below.
    ifm->ifa_flags = (u8)ifp->flags;
    ifm->ifa_scope = rt_scope_of(ifp->scope);
    ifm->ifa_index = (u32)ifp->owner_dev->dev->ifindex;
    u32 preferred = INFINITY_LIFE_TIME, valid = INFINITY_LIFE_TIME;
    // Stored lifetimes count from the last update, so the time since then is taken off and the
    // result stops at 0. With 1800 preferred and 3600 valid, 2000 seconds after the update, the
    // message says 0 and 1600. A permanent address with a finite preferred lifetime takes this
    // path too, and its infinite valid lifetime is left alone.
    if (!((ifp->flags & IFA_F_PERMANENT) && ifp->preferred_life == INFINITY_LIFE_TIME)) {
        u32 elapsed = (u32)((jiffies - ifp->updated) / 1000);
        preferred = ifp->preferred_life;
        valid = ifp->valid_life;
        if (preferred != INFINITY_LIFE_TIME) preferred = preferred > elapsed ? preferred - elapsed : 0;
        if (valid != INFINITY_LIFE_TIME) valid = valid > elapsed ? valid - elapsed : 0;
    }
    struct {
        u32 prefered, valid, cstamp, tstamp;
    } ci = {preferred, valid, hundredths(ifp->created), hundredths(ifp->updated)};
    // With a peer, IFA_LOCAL carries the device's own address and IFA_ADDRESS the other end.
    // Without one the own address goes into IFA_ADDRESS, the same convention that parse_request
    // reads.
    bool has_peer = !ipv6_addr_any(&ifp->peer);
    if ((netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) || (has_peer && (nla_put(skb, IFA_LOCAL, 16, &ifp->address) || nla_put(skb, IFA_ADDRESS, 16, &ifp->peer))) ||
        (!has_peer && nla_put(skb, IFA_ADDRESS, 16, &ifp->address)) ||
        (ifp->route_metric && nla_put_u32(skb, IFA_RT_PRIORITY, ifp->route_metric)) ||
        nla_put(skb, IFA_CACHEINFO, 16, &ci) || nla_put_u32(skb, IFA_FLAGS, ifp->flags) ||
        (ifp->origin && nla_put_u8(skb, IFA_PROTO, ifp->origin))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Announces an address to the group. A change made by a request passes that request on, so the
// announcement repeats its sequence number; without a request the number is 0. GFP_ATOMIC keeps
// the allocation from sleeping.
void send_ifaddr(int event, inet6_address* ifp, nlmsghdr* req, u32 portid) {
    net* ns = dev_net(ifp->owner_dev->dev);
    int err = -ENOBUFS;
    // Room for the largest announcement: 16 bytes of netlink header, 8 of ifaddrmsg, three 16-byte
    // attributes at 20 each, and flags, metric and origin at 8 each make 108.
    skbuff* skb = nlmsg_new(108, GFP_ATOMIC);
    if (skb) {
        err = fill_ifaddr(skb, ifp, portid, req ? req->nlmsg_seq : 0, event, 0);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, portid, RTNLGRP_IPV6_IFADDR, req, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    // Reached when no message could be built or allocated. The group is told of the error, so
    // listeners can learn that they missed a change.
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_IFADDR, err);
}

nla_policy_entry ifa6_policy[IFA_MAX + 1];

// Fills the table at start-up, before the handlers are registered. The address and cache info
// attributes must be at least 16 bytes long, because the handlers copy or read 16 bytes from them
// without a further length check.
void ifa6_policy_init() {
    auto min_len = [](u8 type, u16 min) {
        nla_policy_entry e{};
        e.type = type;
        if (min) {
            e.validation_type = NLA_VALIDATE_MIN;
            e.min = min;
        }
        return e;
    };
    ifa6_policy[IFA_ADDRESS] = min_len(NLA_BINARY, 16);
    ifa6_policy[IFA_LOCAL] = min_len(NLA_BINARY, 16);
    ifa6_policy[IFA_CACHEINFO] = min_len(NLA_BINARY, 16);
    ifa6_policy[IFA_FLAGS] = min_len(NLA_U32, 0);
    ifa6_policy[IFA_RT_PRIORITY] = min_len(NLA_U32, 0);
    ifa6_policy[IFA_TARGET_NETNSID] = min_len(NLA_S32, 0);
    ifa6_policy[IFA_PROTO] = min_len(NLA_U8, 0);
}

// A parsed request. tb and ifm point into the netlink message and live no longer than it does,
// whereas addr and peer are copies. An inet6_addr_config built from the request points at these
// copies, so the record must outlive it.
struct addr_request {
    nlattr* tb[IFA_MAX + 1];
    ifaddrmsg* ifm;
    in6_addr addr;
    in6_addr peer;
    bool has_peer;
};

int parse_request(nlmsghdr* nlh, addr_request* r, netlink_ext_ack* extack) {
    memset(r, 0, sizeof(*r));
    // The length is checked before anything is read behind the netlink header.
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrmsg))) return -EINVAL;
    int err = __nla_parse(r->tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)), nlmsg_attrlen(nlh, sizeof(ifaddrmsg)),
                          ifa6_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    r->ifm = (ifaddrmsg*)nlmsg_data(nlh);
    nlattr* local = r->tb[IFA_LOCAL];
    nlattr* address = r->tb[IFA_ADDRESS];
    // At least one address is required, and IFA_LOCAL wins as the device's own. A peer exists only
    // if both are given and differ: local 2001:db8::1 with address 2001:db8::2 gives peer ::2,
    // while two equal ones give none.
    if (!local && !address) return -EINVAL;
    memcpy(&r->addr, nla_data(local ? local : address), 16);
    if (local && address && memcmp(nla_data(local), nla_data(address), 16)) {
        memcpy(&r->peer, nla_data(address), 16);
        r->has_peer = true;
    }
    return 0;
}

// A negative plen matches an address of whatever prefix length; otherwise the length must match
// exactly, 0 included. The result is borrowed without a reference, so callers stay under the
// routing-netlink lock while they use it.
inet6_address* find_on_device(inet6_device* idev, const in6_addr* a, int plen) {
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        if (ipv6_addr_equal(&ifp->address, a) && (plen < 0 || (int)ifp->plen == plen)) return ifp;
    }
    return nullptr;
}

}  // namespace

// Adds a new address to a device (RTM_NEWADDR and the address ioctl): its
// checks, the address, its prefix route, the announcement and DAD.
extern "C" int inet6_addr_request_add(inet6_device* idev, inet6_addr_config* cfg, nlmsghdr* nlh, u32 portid,
                                      netlink_ext_ack* extack) {
    // The shown callers hold the routing-netlink lock across the whole sequence. The parameter
    // checks come first, so a refused request leaves no address or route behind.
    net_device* dev = idev->dev;
    if (cfg->plen > 128) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    // Temporary addresses replace the lower 64 bits with an identifier of their own, which leaves
    // exactly a /64 prefix to share.
    if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
        NL_SET_ERR_MSG(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
        return -EINVAL;
    }
    int err = addrconf_prepare_dev(dev);
    if (err) {
        NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
        return err;
    }
    // The scope is derived here from the address itself, so callers need not fill it in.
    cfg->scope = (u16)ipv6_addr_scope(cfg->pfx);
    inet6_address* ifp = inet6_addr_create(idev, cfg, true, extack);
    if (IS_ERR(ifp)) return (int)PTR_ERR(ifp);
    if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE)) {
        // The route takes its lifetime in ticks, 1000 to the second: 3600 seconds become 3600000.
        // An infinite lifetime is passed as 0 without RTF_EXPIRES, so that 0 does not mean an
        // immediate end.
        bool finite = cfg->valid_lft != INFINITY_LIFE_TIME;
        addrconf_add_prefix_route(cfg->pfx, (int)cfg->plen, cfg->rt_priority, dev,
                                  finite ? (unsigned long)cfg->valid_lft * 1000 : 0, finite ? RTF_EXPIRES : 0,
                                  GFP_KERNEL);
    }
    // This announcement goes out before DAD starts, so listeners see the address while it is still
    // tentative. Addresses with the optimistic or no-DAD flag are left out of it.
    if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD))) send_ifaddr(RTM_NEWADDR, ifp, nlh, portid);
    dad_begin_address(ifp);
    // Runs after the public address exists, because the temporary ones are tied to it. The true
    // argument asks for a first temporary address to be made.
    if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR) tempaddr_sync(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
    // Gives back the reference that inet6_addr_create returned; ifp is not touched after this.
    inet6_addr_release(ifp);
    // The new lifetime may end sooner than those the periodic check was waiting for, so the check
    // is asked to look again.
    addrconf_lifetime_check_now(dev_net(dev));
    return 0;
}

namespace {

// Parses and checks everything that needs no device first, then takes the routing-netlink lock and
// either adds the address or updates the one that is there. From the lock on, each exit goes
// through `out`.
int inet6_rtm_newaddr(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    addr_request r;
    int err = parse_request(nlh, &r, extack);
    if (err < 0) return err;
    inet6_addr_config cfg = {};
    cfg.pfx = &r.addr;
    cfg.peer_pfx = r.has_peer ? &r.peer : nullptr;
    cfg.plen = r.ifm->ifa_prefixlen;
    if (r.tb[IFA_RT_PRIORITY]) cfg.rt_priority = nla_get_u32(r.tb[IFA_RT_PRIORITY]);
    if (r.tb[IFA_PROTO]) cfg.ifa_proto = nla_get_u8(r.tb[IFA_PROTO]);
    // The 32-bit attribute takes precedence over the header's 8-bit field, which cannot express
    // the higher flags.
    u32 flags = r.tb[IFA_FLAGS] ? nla_get_u32(r.tb[IFA_FLAGS]) : r.ifm->ifa_flags;
    // Requested flags outside the mask are dropped silently. Permanent is set for now and taken
    // back below if the valid lifetime is finite.
    cfg.ifa_flags = (flags & 0x716) | IFA_F_PERMANENT;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    if (r.tb[IFA_CACHEINFO]) {
        const u32* ci = (const u32*)nla_data(r.tb[IFA_CACHEINFO]);
        cfg.preferred_lft = ci[0];
        cfg.valid_lft = ci[1];
        // A valid lifetime of 0 is refused rather than treated as a deletion. Because preferred
        // may not exceed valid, an infinite preferred lifetime implies an infinite valid one.
        if (!cfg.valid_lft || cfg.preferred_lft > cfg.valid_lft) {
            NL_SET_ERR_MSG(extack, "ipv6: address lifetime invalid");
            return -EINVAL;
        }
    }
    if (cfg.valid_lft != INFINITY_LIFE_TIME) {
        // Both limits are clamped to the same maximum, so preferred stays within valid: 2500000
        // preferred and 3000000 valid both become 2147483.
        if (cfg.valid_lft > MAX_LIFETIME) cfg.valid_lft = MAX_LIFETIME;
        cfg.ifa_flags &= ~IFA_F_PERMANENT;
    }
    // A preferred lifetime of 0 is accepted and makes the address deprecated from the start: still
    // valid, but no longer preferred.
    if (cfg.preferred_lft == 0) cfg.ifa_flags |= IFA_F_DEPRECATED;
    else if (cfg.preferred_lft != INFINITY_LIFE_TIME && cfg.preferred_lft > MAX_LIFETIME)
        cfg.preferred_lft = MAX_LIFETIME;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(ns, (int)r.ifm->ifa_index);
    // Declared ahead of the jumps to `out`, since C++ does not let a goto skip an initialised
    // variable that is still in scope at the label.
    inet6_device* idev = nullptr;
    inet6_address* ifp = nullptr;
    if (!dev) {
        NL_SET_ERR_MSG(extack, "ipv6: Unable to find the interface");
        err = -ENODEV;
        goto out;
    }
    idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev)) {
        err = (int)PTR_ERR(idev);
        goto out;
    }
    // The optimistic bit passes the mask above but is removed here, so a requested address does
    // not become optimistic through this handler.
    cfg.ifa_flags &= ~IFA_F_OPTIMISTIC;
    // The search ignores the prefix length, so the same address with another length counts as
    // already present. A replacement then keeps the length the address has.
    ifp = find_on_device(idev, &r.addr, -1);
    if (!ifp) {
        err = inet6_addr_request_add(idev, &cfg, nlh, NETLINK_CB(skb).portid, extack);
        goto out;
    }
    // An existing address is changed only on an explicit replace request. Without NLM_F_REPLACE,
    // or with NLM_F_EXCL, the answer is -EEXIST.
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
        NL_SET_ERR_MSG(extack, "ipv6: address already assigned");
        err = -EEXIST;
        goto out;
    }
    // Checks the stored address, not the request: the length in use is ifp->plen, and a temporary
    // address cannot manage temporary ones itself.
    if ((cfg.ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->plen != 64)) {
        err = -EINVAL;
        goto out;
    }
    {
        // Only these flags follow the request; others, such as the tentative one, keep their
        // current state. The extra block limits the scope of the variables below, which the jumps
        // to `out` could not cross otherwise.
        const u32 replaced = IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS |
                             IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE;
        spin_lock_bh(&ifp->lock);
        // The old managing flag is read before it is overwritten, because the step for temporary
        // addresses further down depends on the change. The fields are updated together under
        // ifp->lock, and `updated` restarts the clock for the new lifetimes.
        bool was_managed = ifp->flags & IFA_F_MANAGETEMPADDR;
        ifp->flags = (ifp->flags & ~replaced) | (cfg.ifa_flags & replaced);
        ifp->updated = jiffies;
        ifp->valid_life = cfg.valid_lft;
        ifp->preferred_life = cfg.preferred_lft;
        ifp->origin = cfg.ifa_proto;
        // A metric of 0 means that none was given, so the stored one stays. Likewise an existing
        // peer survives a request without one.
        if (cfg.rt_priority) ifp->route_metric = cfg.rt_priority;
        if (cfg.peer_pfx) ifp->peer = *cfg.peer_pfx;
        bool tentative = ifp->flags & IFA_F_TENTATIVE;
        spin_unlock_bh(&ifp->lock);
        // Sent after the lock is released, and only if the address is not tentative.
        if (!tentative) send_ifaddr(RTM_NEWADDR, ifp, nlh, NETLINK_CB(skb).portid);
        if (!(cfg.ifa_flags & IFA_F_NOPREFIXROUTE)) {
            // Builds the prefix for the route lookup by copying whole bytes and masking the next.
            // For /60 these are 7 bytes and the upper four bits of the eighth; for /64 the masking
            // is skipped, as it is for /128, where it would index past the array.
            in6_addr pfx = {};
            for (unsigned i = 0; i < ifp->plen / 8; i++) pfx.s6_addr[i] = ifp->address.s6_addr[i];
            if (ifp->plen % 8)
                pfx.s6_addr[ifp->plen / 8] = (u8)(ifp->address.s6_addr[ifp->plen / 8] & (0xff << (8 - ifp->plen % 8)));
            bool finite = cfg.valid_lft != INFINITY_LIFE_TIME;
            fib6_route* rt = addrconf_prefix_route_lookup(dev, &pfx, (int)ifp->plen, 0, RTF_DEFAULT | RTF_LOCAL);
            // An address without a metric of its own is matched against 256. A route with another
            // metric is deleted instead of edited, and the null rt leads to the branch that adds a
            // fresh one.
            u32 want_metric = ifp->route_metric ? ifp->route_metric : 256;
            if (rt && rt->metric != want_metric) {
                fib6_route_delete(ns, rt, false);
                rt = nullptr;
            }
            if (rt) {
                // The expiry, the RTF_EXPIRES flag and membership in the collection list change
                // together. A route made infinite has to leave the list as well as lose its flag.
                if (finite) {
                    rt->expires = jiffies + (unsigned long)cfg.valid_lft * 1000;
                    rt->flags |= RTF_EXPIRES;
                    fib6_gc_list_add(rt);
                } else {
                    rt->flags &= ~RTF_EXPIRES;
                    rt->expires = 0;
                    fib6_gc_list_remove(rt);
                }
                fib6_route_release(rt);
            } else {
                addrconf_add_prefix_route(&ifp->address, (int)ifp->plen, ifp->route_metric, dev,
                                          finite ? (unsigned long)cfg.valid_lft * 1000 : 0, finite ? RTF_EXPIRES : 0,
                                          GFP_KERNEL);
            }
        }
        // If the address stops managing temporary ones, all of its siblings go. If it manages them
        // now, their lifetimes are brought in line, and a first one is asked for only when it did
        // not manage any before.
        if (was_managed && !(cfg.ifa_flags & IFA_F_MANAGETEMPADDR))
            tempaddr_drop_all(idev, ifp);
        else if (cfg.ifa_flags & IFA_F_MANAGETEMPADDR)
            tempaddr_sync(idev, ifp, cfg.valid_lft, cfg.preferred_lft, !was_managed, jiffies);
        addrconf_lifetime_check_now(ns);
        err = 0;
    }
out:
    rtnl_unlock();
    return err;
}

// The lock is taken here, since the shared deletion step expects it to be held. IFA_LOCAL is
// preferred to IFA_ADDRESS as for adding, and the prefix length from the header must match the
// stored one.
int inet6_rtm_deladdr(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    addr_request r;
    int err = parse_request(nlh, &r, extack);
    if (err < 0) return err;
    rtnl_lock();
    err = inet6_addr_request_del(ns, (int)r.ifm->ifa_index, &r.addr, r.ifm->ifa_prefixlen, extack);
    rtnl_unlock();
    return err;
}

// The namespace `netnsid` names in ns, held, when the requester
// administers it; none otherwise.
net* target_namespace(const skbuff* request, net* ns, int netnsid) {
    // The lookup returns a held namespace. If the sender lacks CAP_NET_ADMIN there, the reference
    // is dropped at once and the caller gets null, the same answer as for an unknown id.
    net* tgt = net_ns_lookup_by_nsid(ns, netnsid);
    if (tgt && !netlink_sender_ns_capable(request, tgt->owner_ns, CAP_NET_ADMIN)) {
        put_net(tgt);
        tgt = nullptr;
    }
    return tgt;
}

// Looks up one address and sends it back to the requester. The header must be complete before it
// is read; strict sockets also get their unused header fields and extra attributes refused.
int inet6_rtm_getaddr(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid header for get address request");
        return -EINVAL;
    }
    ifaddrmsg* ifm = (ifaddrmsg*)nlmsg_data(nlh);
    nlattr* tb[IFA_MAX + 1] = {};
    if (netlink_strict_checking_on(in_skb)) {
        if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for get address request");
            return -EINVAL;
        }
        int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrmsg)), ifa6_policy, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
        // Strict mode names the unsupported attribute as an error, where the liberal branch below
        // parses the same attributes and ignores them.
        for (int i = 0; i <= IFA_MAX; i++) {
            if (tb[i] && i != IFA_ADDRESS && i != IFA_LOCAL && i != IFA_TARGET_NETNSID) {
                NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in get address request");
                return -EINVAL;
            }
        }
    } else {
        int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrmsg)), ifa6_policy, NL_VALIDATE_LIBERAL, extack);
        if (err < 0) return err;
    }
    // Here the two attributes are alternatives: the local address is used if present, and a
    // differing IFA_ADDRESS has no effect.
    nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!a) return -EINVAL;
    in6_addr addr;
    memcpy(&addr, nla_data(a), 16);
    // The address is looked up in the namespace asked for; the answer
    // goes to the requester in its own.
    net* where = ns;
    // Stays -1 unless an id was given. The value thus also records whether `where` holds a
    // reference that has to be put at the end, and whether the id is echoed in the answer.
    int netnsid = -1;
    if (tb[IFA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
        where = target_namespace(in_skb, ns, netnsid);
        if (!where) return -EINVAL;
    }
    int err = -EADDRNOTAVAIL;
    net_device* dev = ifm->ifa_index ? __dev_get_by_index(where, (int)ifm->ifa_index) : nullptr;
    // Without an index the search covers the whole namespace. An index that names no device must
    // not fall back to that, so it yields no address and -EADDRNOTAVAIL.
    inet6_address* ifp = ifm->ifa_index && !dev ? nullptr : inet6_addr_lookup(where, &addr, dev, 1);
    if (ifp) {
        err = -ENOBUFS;
        skbuff* skb = nlmsg_new(108, GFP_KERNEL);
        if (skb) {
            err = fill_ifaddr(skb, ifp, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0, netnsid);
            // A message that could not be filled is freed here; a filled one is handed to the send
            // call.
            if (err < 0) kfree_skb(skb);
            else err = rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
        }
        // The lookup returned a reference, which is dropped once the message no longer needs the
        // address.
        inet6_addr_release(ifp);
    }
    if (netnsid >= 0) put_net(where);
    return err;
}

// What an address dump lists: the unicast addresses, the multicast
// groups or the anycast addresses of each device.
enum addr_dump_kind { DUMP_UNICAST, DUMP_MULTICAST, DUMP_ANYCAST };

// Declared early because the dump below calls it and its body comes later.
int fill_listed_addr(skbuff* skb, net_device* dev, int attr, const in6_addr* addr, unsigned long cstamp,
                     unsigned long tstamp, u32 portid, u32 seq, int event, unsigned flags, int netnsid);

// Lists one device's entries of the kind from entry s_ip on; *ip_idx
// ends at the first entry that did not fit (or past the last).
int dump_device_entries(skbuff* skb, netlink_dump_state* cb, inet6_device* idev, addr_dump_kind kind, long s_ip,
                        long* ip_idx, unsigned fl, int netnsid) {
    // Replies carry the port and sequence number of the request being served, which belong to cb;
    // skb is the buffer being filled.
    const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    net_device* dev = idev->dev;
    int err = 0;
    if (kind == DUMP_UNICAST) {
        inet6_address* ifp;
        list_for_each_entry(ifp, &idev->addresses, if_link) {
            // The counter moves before the comparison, so it counts skipped entries as well as
            // those handled.
            if ((*ip_idx)++ < s_ip) continue;
            err = fill_ifaddr(skb, ifp, portid, seq, RTM_NEWADDR, fl, netnsid);
            if (err < 0) break;
        }
    } else if (kind == DUMP_MULTICAST) {
        // Both the multicast state and its group list may be absent; a null state simply gives an
        // empty list. The pointers are read under the RCU lock that dump_addresses holds.
        mld_dev_state* st = rcu_dereference(idev->mld);
        for (ip6_dev_mc_group* g = st ? rcu_dereference(st->groups) : nullptr; g; g = rcu_dereference(g->next)) {
            if ((*ip_idx)++ < s_ip) continue;
            err = fill_listed_addr(skb, dev, IFA_MULTICAST, &g->addr, g->cstamp, g->tstamp, portid, seq,
                                   RTM_GETMULTICAST, fl, netnsid);
            if (err < 0) break;
        }
    } else {
        // The anycast list is walked under idev->lock, which the loop leaves with `break` and
        // never with `return`, so that the unlock below is reached.
        spin_lock_bh(&idev->lock);
        for (ipv6_anycast_record* ac = idev->ac_list; ac; ac = ac->next) {
            if ((*ip_idx)++ < s_ip) continue;
            err = fill_listed_addr(skb, dev, IFA_ANYCAST, &ac->addr, ac->created, ac->updated, portid, seq,
                                   RTM_GETANYCAST, fl, netnsid);
            if (err < 0) break;
        }
        spin_unlock_bh(&idev->lock);
    }
    // Takes back the count of the entry that failed. With s_ip 2, if entry 2 fits and entry 3 does
    // not, the counter stands at 4 and goes back to 3, where the next round resumes.
    if (err < 0) (*ip_idx)--;
    return err;
}

// Serves all three dump kinds. A dump spans several calls, and cb->args carries the position
// between them: the device index, and the entry number within that device. Sequence numbers let
// the reader notice a change between calls.
int dump_addresses(skbuff* skb, netlink_dump_state* cb, addr_dump_kind kind) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    netlink_ext_ack* extack = cb->extack;
    int ifindex = 0, netnsid = -1;
    // Only strict requests have their header and attributes examined. For others ifindex stays 0
    // and all devices of the socket's namespace are listed.
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid header for address dump request");
            return -EINVAL;
        }
        const ifaddrmsg* ifm = (const ifaddrmsg*)nlmsg_data(nlh);
        if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for address dump request");
            return -EINVAL;
        }
        nlattr* tb[IFA_MAX + 1] = {};
        int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)),
                              nlmsg_attrlen(nlh, sizeof(ifaddrmsg)), ifa6_policy, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
        // The target namespace id is the only attribute a dump takes; a device is chosen through
        // the header's index instead.
        for (int i = 0; i <= IFA_MAX; i++) {
            if (!tb[i] || i == IFA_TARGET_NETNSID) continue;
            NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in dump request");
            return -EINVAL;
        }
        if (tb[IFA_TARGET_NETNSID]) {
            netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
            ns = target_namespace(cb->skb, ns, netnsid);
            if (!ns) {
                NL_SET_ERR_MSG(extack, "ipv6: Invalid target network namespace id");
                return -EINVAL;
            }
        }
        ifindex = (int)ifm->ifa_index;
        if (ifindex && !__dev_get_by_index(ns, ifindex)) {
            // A target namespace is already held at this point, so this early return has to put
            // it.
            if (netnsid >= 0) put_net(ns);
            return -ENODEV;
        }
    }
    // Combines a count for addresses with one for the device list, so a change in either makes the
    // value differ from the previous call's.
    unsigned seq = (unsigned)atomic_read(&ns->ipv6.addr_generation) + ns->dev_list_seq;
    // Zero is replaced, because a prev_seq of 0 marks the first call, for which no comparison is
    // made below.
    cb->seq = seq ? seq : 0x80000000u;
    long s_idx = cb->args[0], s_ip = cb->args[1];
    int err = 0;
    rcu_read_lock();
    for (;;) {
        // Picks the lowest index not yet handled, whatever the list order. With devices listed as
        // 1, 4, 2 the dump visits 1, 2, 4, and a later call can resume from an index alone, even
        // if that device has gone.
        net_device* best = nullptr;
        net_device* d;
        for_each_netdev(ns, d) {
            if (d->ifindex >= s_idx && (!best || d->ifindex < best->ifindex)) best = d;
        }
        if (!best) break;
        // Devices other than the requested one are stepped over by index, and the entry offset is
        // cleared since it belongs to the device just left.
        if (ifindex && best->ifindex != ifindex) {
            s_idx = best->ifindex + 1;
            s_ip = 0;
            continue;
        }
        inet6_device* idev = inet6_dev_peek(best);
        long ip_idx = 0;
        if (idev) {
            unsigned fl = NLM_F_MULTI | (ifindex ? NLM_F_DUMP_FILTERED : 0);
            // The addresses or devices changed between two calls, so the list may be inconsistent.
            // The flag tells the reader to repeat the dump.
            if (cb->prev_seq && cb->seq != cb->prev_seq) fl |= NLM_F_DUMP_INTR;
            err = dump_device_entries(skb, cb, idev, kind, s_ip, &ip_idx, fl, netnsid);
        }
        if (err < 0) {
            // The buffer is full: the same device is kept and its first unsent entry stored, so
            // the next call neither repeats nor skips one.
            s_ip = ip_idx;
            s_idx = best->ifindex;
            break;
        }
        s_idx = best->ifindex + 1;
        s_ip = 0;
    }
    rcu_read_unlock();
    if (netnsid >= 0) put_net(ns);
    cb->args[0] = s_idx;
    cb->args[1] = s_ip;
    cb->prev_seq = cb->seq;
    // A full buffer is no failure as long as it holds something: its length is returned and the
    // dump is called again. The error gets out only if not even one message fitted. When all is
    // listed, the next call adds nothing and returns 0, which ends the dump.
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

int inet6_dump_addr(skbuff* skb, netlink_dump_state* cb) { return dump_addresses(skb, cb, DUMP_UNICAST); }
int inet6_dump_mcaddr(skbuff* skb, netlink_dump_state* cb) { return dump_addresses(skb, cb, DUMP_MULTICAST); }
int inet6_dump_acaddr(skbuff* skb, netlink_dump_state* cb) { return dump_addresses(skb, cb, DUMP_ANYCAST); }

// ---- netconf ----

int netconf_fill(skbuff* skb, int ifindex, const inet6_conf* c, u32 portid, u32 seq, int event, unsigned flags,
                 int type) {
    // The 4-byte header holds the family in its first byte and zeros after it. Either the whole
    // message is written or the part begun is cancelled.
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, 4, (int)flags);
    if (!nlh) return -EMSGSIZE;
    memset(nlmsg_data(nlh), 0, 4);
    *(u8*)nlmsg_data(nlh) = 10;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto fail;
    // Without a settings record the message names just the interface. Otherwise `type` selects a
    // single setting, or NETCONFA_ALL includes all three.
    if (c) {
        if ((type == NETCONFA_ALL || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, c->forwarding))
            goto fail;
        if ((type == NETCONFA_ALL || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, c->proxy_ndp))
            goto fail;
        if ((type == NETCONFA_ALL || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
            nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, c->ignore_routes_with_linkdown))
            goto fail;
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Index -1 stands for the settings of all devices and -2 for the defaults; other values name a
// device. Null means that there is no such device or that it has no IPv6 state.
const inet6_conf* netconf_record(net* ns, int ifindex) {
    if (ifindex == -1) return ns->ipv6.devconf_all;
    if (ifindex == -2) return ns->ipv6.devconf_dflt;
    net_device* dev = __dev_get_by_index(ns, ifindex);
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    return idev ? &idev->conf : nullptr;
}

int inet6_netconf_get(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(4)) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid header for netconf get request");
        return -EINVAL;
    }
    // Seven slots for attributes 0 to 6, matching the maximum of 6 given to the parser.
    nlattr* tb[7] = {};
    int err = __nla_parse(tb, 6, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), nullptr, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    if (netlink_strict_checking_on(in_skb)) {
        for (int i = 0; i <= 6; i++) {
            if (tb[i] && i != NETCONFA_IFINDEX) {
                NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in netconf get request");
                return -EINVAL;
            }
        }
    }
    // The parser ran without a policy and so checked no lengths; the 4 bytes read next are
    // verified here.
    if (!tb[NETCONFA_IFINDEX] || nla_len(tb[NETCONFA_IFINDEX]) < 4) return -EINVAL;
    int ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
    const inet6_conf* c = netconf_record(ns, ifindex);
    if (!c) return -EINVAL;
    skbuff* skb = nlmsg_new(64, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    // The index is echoed as requested, so an answer for -1 or -2 carries that same value.
    err = netconf_fill(skb, ifindex, c, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0, NETCONFA_ALL);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// Lists the settings of each device with IPv6 state, then those for all devices, then the
// defaults, as one numbered sequence. With three such devices these are positions 0 to 2, 3 and 4.
int inet6_netconf_dump(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(4)) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid header for netconf dump request");
            return -EINVAL;
        }
        // A strict request may carry nothing after its 4-byte header, as this dump offers no
        // filter.
        if (nlmsg_attrlen(nlh, 4)) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid data after header in netconf dump request");
            return -EINVAL;
        }
    }
    long idx = cb->args[0];
    long n = 0;
    int err = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    net_device* d;
    // Unlocked: the device list is read as the other unlocked dumps read it.
    rcu_read_lock();
    for_each_netdev(ns, d) {
        inet6_device* idev = inet6_dev_peek(d);
        if (!idev) continue;
        // Devices without IPv6 state were skipped before this count, so they take up no position.
        if (n++ < idx) continue;
        err = netconf_fill(skb, d->ifindex, &idev->conf, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                           NETCONFA_ALL);
        if (err < 0) goto done;
    }
    // The count advances even if the record was sent in an earlier call, which keeps the position
    // of the defaults right.
    if (n++ >= idx) {
        err = netconf_fill(skb, -1, ns->ipv6.devconf_all, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                           NETCONFA_ALL);
        if (err < 0) goto done;
    }
    if (n++ >= idx) {
        err = netconf_fill(skb, -2, ns->ipv6.devconf_dflt, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                           NETCONFA_ALL);
        if (err < 0) goto done;
    }
done:
    rcu_read_unlock();
    // On failure n already includes the record that did not fit, so one is taken off and that
    // record comes first next time. After a full pass n lies past the defaults and the next call
    // sends nothing.
    cb->args[0] = err < 0 ? n - 1 : n;
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

// ---- IPv6 link data ----

constexpr int RTM_NEWLINK_ = 16, RTM_GETLINK_ = 18, RTNLGRP_IPV6_IFINFO = 12;
constexpr int IFLA_ADDRESS_ = 1, IFLA_IFNAME_ = 3, IFLA_MTU_ = 4, IFLA_PROTINFO_ = 12, IFLA_OPERSTATE_ = 16;
constexpr int IFLA_INET6_FLAGS = 1, IFLA_INET6_CONF = 2, IFLA_INET6_STATS = 3, IFLA_INET6_CACHEINFO = 5,
              IFLA_INET6_ICMP6STATS = 6, IFLA_INET6_TOKEN = 7, IFLA_INET6_ADDR_GEN_MODE = 8, IFLA_INET6_RA_MTU = 9;
// One more than the highest index used in conf_to_array, which is 59. A setting with a higher
// index needs a larger value here, or it would be written past the end of the array.
constexpr int DEVCONF_MAX = 60;

// The exported settings array, by the index each setting has.
void conf_to_array(const inet6_conf* c, s32* a) {
    // Readers find a setting by its position, so an index must not be changed or reused. Clearing
    // the array first makes positions without a setting here, such as 19 to 21 or 23, read as 0.
    memset(a, 0, sizeof(s32) * DEVCONF_MAX);
    a[0] = c->forwarding;
    a[1] = c->hop_limit;
    a[2] = c->mtu;
    a[3] = c->accept_ra;
    a[4] = c->accept_redirects;
    a[5] = c->autoconf;
    a[6] = c->dad_transmits;
    a[7] = c->router_solicitations;
    a[8] = c->router_solicitation_interval;
    a[9] = c->router_solicitation_delay;
    a[10] = c->use_tempaddr;
    a[11] = c->temp_valid_lft;
    a[12] = c->temp_prefered_lft;
    a[13] = c->regen_max_retry;
    a[14] = c->max_desync_factor;
    a[15] = c->max_addresses;
    a[16] = c->force_mld_version;
    a[17] = c->accept_ra_defrtr;
    a[18] = c->accept_ra_pinfo;
    a[22] = c->proxy_ndp;
    a[24] = c->accept_source_route;
    a[26] = c->disable_ipv6;
    a[27] = c->accept_dad;
    a[28] = c->force_tllao;
    a[29] = c->ndisc_notify;
    a[30] = c->mldv1_unsolicited_report_interval;
    a[31] = c->mldv2_unsolicited_report_interval;
    a[32] = c->suppress_frag_ndisc;
    a[33] = c->accept_ra_from_local;
    a[35] = c->accept_ra_mtu;
    a[37] = c->use_oif_addrs_only;
    a[38] = c->accept_ra_min_hop_limit;
    a[39] = c->ignore_routes_with_linkdown;
    a[40] = c->drop_unicast_in_l2_multicast;
    a[41] = c->drop_unsolicited_na;
    a[42] = c->keep_addr_on_down;
    a[43] = c->router_solicitation_max_interval;
    a[44] = c->seg6_enabled;
    a[46] = c->enhanced_dad;
    a[47] = c->addr_gen_mode;
    a[48] = c->disable_policy;
    a[50] = c->ndisc_tclass;
    a[51] = c->rpl_seg_enabled;
    // Unsigned settings are exported through a signed slot; the cast keeps their 32 bits, and the
    // reader has to treat them as unsigned again.
    a[52] = (s32)c->ra_defrtr_metric;
    a[53] = c->ioam6_enabled;
    a[54] = (s32)c->ioam6_id;
    a[55] = (s32)c->ioam6_id_wide;
    a[56] = c->ndisc_evict_nocarrier;
    a[57] = c->accept_untracked_na;
    a[58] = c->accept_ra_min_lft;
    a[59] = c->force_forwarding;
}

// Writes the IPv6 part of a link message. On failure the attributes already written stay in skb,
// so the caller has to cancel the surrounding message.
int fill_inet6_link_attrs(skbuff* skb, inet6_device* idev, u32 ext_filter) {
    if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->link_flags)) return -EMSGSIZE;
    struct {
        u32 max_reasm_len, tstamp, reachable_time, retrans_time;
    } ci = {65535, hundredths(idev->updated), 30000, 1000};
    if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci)) return -EMSGSIZE;
    s32 conf[DEVCONF_MAX];
    conf_to_array(&idev->conf, conf);
    if (nla_put(skb, IFLA_INET6_CONF, sizeof(conf), conf)) return -EMSGSIZE;
    // Bit 0x8 of the filter leaves out both counter arrays, which makes the message smaller.
    if (!(ext_filter & 0x8)) {
        u64 st[IP6_MIB_MAX];
        // Slot 0 carries the number of entries instead of a counter, so the copying starts at 1.
        // The ICMPv6 array below is laid out the same way.
        st[0] = IP6_MIB_MAX;
        for (int i = 1; i < IP6_MIB_MAX; i++) st[i] = idev->ip_stats[i];
        if (nla_put(skb, IFLA_INET6_STATS, sizeof(st), st)) return -EMSGSIZE;
        u64 ic[ICMP6_MIB_MAX];
        ic[0] = ICMP6_MIB_MAX;
        for (int i = 1; i < ICMP6_MIB_MAX; i++) ic[i] = idev->icmp_stats[i];
        if (nla_put(skb, IFLA_INET6_ICMP6STATS, sizeof(ic), ic)) return -EMSGSIZE;
    }
    if (nla_put(skb, IFLA_INET6_TOKEN, 16, &idev->iid_token) ||
        nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, (u8)idev->conf.addr_gen_mode))
        return -EMSGSIZE;
    // Present only after a non-zero MTU was recorded, so a reader must take a missing attribute as
    // no value.
    if (idev->last_ra_mtu && nla_put_u32(skb, IFLA_INET6_RA_MTU, idev->last_ra_mtu)) return -EMSGSIZE;
    return 0;
}

int fill_inet6_link(skbuff* skb, inet6_device* idev, u32 portid, u32 seq, int event, unsigned flags) {
    net_device* dev = idev->dev;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, 16, (int)flags);
    if (!nlh) return -EMSGSIZE;
    // The 16-byte link header is written by offset: family at 0, device type at 2, index at 4 and
    // flags at 8. The clearing leaves the last four bytes and the padding at zero.
    u8* m = (u8*)nlmsg_data(nlh);
    memset(m, 0, 16);
    m[0] = 10;
    memcpy(m + 2, &dev->type, 2);
    memcpy(m + 4, &dev->ifindex, 4);
    memcpy(m + 8, &dev->flags, 4);
    // A device that is not running reports 2 here, whatever operstate it still holds.
    u8 operstate = netif_running(dev) ? dev->operstate : 2;
    if (nla_put_string(skb, IFLA_IFNAME_, dev->name) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS_, dev->addr_len, dev->dev_addr)) ||
        nla_put_u32(skb, IFLA_MTU_, dev->mtu) || nla_put_u8(skb, IFLA_OPERSTATE_, operstate))
        goto fail;
    {
        // The block ends the scope of `pi` before the label, which the earlier jumps to `fail`
        // need. Cancelling the message there also removes a nest that was begun but not closed.
        nlattr* pi = nla_nest_start_noflag(skb, IFLA_PROTINFO_);
        if (!pi || fill_inet6_link_attrs(skb, idev, 0) < 0) goto fail;
        nla_nest_end(skb, pi);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int inet6_dump_ifinfo(skbuff* skb, netlink_dump_state* cb) {
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(16)) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid header for link dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, 16)) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid data after header");
            return -EINVAL;
        }
        // Byte 0 is the family; the remaining 15 header bytes must be zero under strict checking.
        // A request that names a device index is therefore refused rather than answered with all
        // links.
        const u8* m = (const u8*)nlmsg_data(nlh);
        for (int i = 1; i < 16; i++) {
            if (m[i]) {
                NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid values in header for dump request");
                return -EINVAL;
            }
        }
    }
    // The saved position counts devices that have IPv6 state, not device indexes, which is why the
    // others are skipped before counting.
    long s_idx = cb->args[0], idx = 0;
    int err = 0;
    net_device* d;
    for_each_netdev(ns, d) {
        inet6_device* idev = inet6_dev_peek(d);
        if (!idev) continue;
        if (idx++ < s_idx) continue;
        err = fill_inet6_link(skb, idev, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWLINK_, NLM_F_MULTI);
        if (err < 0) {
            // The device whose message did not fit is counted back, so the next call begins with
            // it.
            idx--;
            break;
        }
    }
    cb->args[0] = idx;
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

// Rows without a request function serve dumps only. The handlers for adding and deleting are
// registered as unlocked and take the routing-netlink lock themselves, after parsing.
const rtnl_handler_spec addrconf_handlers[] = {
    {nullptr, 10, RTM_GETLINK_, nullptr, inet6_dump_ifinfo, RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 10, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELADDR, inet6_rtm_deladdr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_addr, RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 10, RTM_GETNETCONF, inet6_netconf_get, inet6_netconf_dump,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 10, RTM_GETMULTICAST, nullptr, inet6_dump_mcaddr, RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 10, RTM_GETANYCAST, nullptr, inet6_dump_acaddr, RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

// The form for changes without a request behind them: no port is named and the sequence number is
// 0.
extern "C" void inet6_addr_message_send(int event, inet6_address* ifp) { send_ifaddr(event, ifp, nullptr, 0); }

// An anycast record as the address messages show it.
namespace {
constexpr int RTNLGRP_IPV6_ACADDR = 39;
int fill_ifacaddr(skbuff* skb, net_device* dev, const ipv6_anycast_record* ac, u32 portid, u32 seq, int event,
                  unsigned flags) {
    // The -1 means that no namespace id was asked for, so none is echoed.
    return fill_listed_addr(skb, dev, IFA_ANYCAST, &ac->addr, ac->created, ac->updated, portid, seq, event, flags, -1);
}
}  // namespace

// A multicast group as the address messages show it.
extern "C" int inet6_mcaddr_fill(skbuff* skb, net_device* dev, const in6_addr* group, unsigned long cstamp,
                                 unsigned long tstamp, u32 portid, u32 seq, int event, unsigned flags) {
    return fill_listed_addr(skb, dev, IFA_MULTICAST, group, cstamp, tstamp, portid, seq, event, flags, -1);
}

namespace {
// A multicast group or anycast address as the address messages show it:
// a whole address (prefix 128), permanent, with infinite lifetimes.
int fill_listed_addr(skbuff* skb, net_device* dev, int attr, const in6_addr* addr, unsigned long cstamp,
                     unsigned long tstamp, u32 portid, u32 seq, int event, unsigned flags, int netnsid) {
    // `attr` decides whether the address is labelled as multicast or anycast; the rest of the
    // message is the same for both. As in fill_ifaddr, a message that does not fit is cancelled as
    // a whole.
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    ifaddrmsg* ifm = (ifaddrmsg*)nlmsg_data(nlh);
    ifm->ifa_family = 10;
    ifm->ifa_prefixlen = 128;
    ifm->ifa_flags = IFA_F_PERMANENT;
    // Only site-local addresses get a scope of their own, 200; others are reported as 0. This is
    // coarser than rt_scope_of, which also tells host and link scope apart.
    ifm->ifa_scope = (ipv6_addr_type(addr) & IPV6_ADDR_SITELOCAL) ? 200 : 0;
    ifm->ifa_index = (u32)dev->ifindex;
    struct {
        u32 prefered, valid, cstamp, tstamp;
    } ci = {INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, hundredths(cstamp), hundredths(tstamp)};
    if ((netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) || nla_put(skb, attr, 16, addr) ||
        nla_put(skb, IFA_CACHEINFO, 16, &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}
}  // namespace

// GFP_KERNEL may sleep, so this must not be called with a spinlock held, unlike the address and
// link announcements, which allocate with GFP_ATOMIC.
extern "C" void inet6_anycast_message_send(int event, net_device* dev, const ipv6_anycast_record* ac) {
    net* ns = dev_net(dev);
    int err = -ENOBUFS;
    skbuff* skb = nlmsg_new(80, GFP_KERNEL);
    if (skb) {
        err = fill_ifacaddr(skb, dev, ac, 0, 0, event, 0);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV6_ACADDR, nullptr, GFP_KERNEL);
            return;
        }
        printk(KERN_ERR "Failed to fill in anycast addresses (err %d)\n", err);
        // A message that was not sent still belongs to this function and is freed before the error
        // is reported to the group.
        kfree_skb(skb);
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_ACADDR, err);
}

// Announces a device's IPv6 settings and counters to the group, in the same format the link dump
// uses.
extern "C" void inet6_link_message_send(int event, inet6_device* idev) {
    net* ns = dev_net(idev->dev);
    skbuff* skb = nlmsg_new(792, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = fill_inet6_link(skb, idev, 0, 0, event, 0);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_IFINFO, err);
}

// A null c announces the interface index alone. Port and sequence number are 0, as no request is
// being answered. The allocation may sleep.
extern "C" void inet6_netconf_send(net* ns, int event, int type, int ifindex, const inet6_conf* c) {
    skbuff* skb = nlmsg_new(64, GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = netconf_fill(skb, ifindex, c, 0, 0, event, 0, type);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_NETCONF, err);
}

extern "C" int addrconf_netlink_init() {
    // The policy table is filled first: once the handlers are registered, a request may arrive and
    // be parsed against it.
    ifa6_policy_init();
    return rtnl_register_handlers(addrconf_handlers, sizeof(addrconf_handlers) / sizeof(addrconf_handlers[0]));
}

extern "C" void addrconf_netlink_exit() { rtnl_unregister_handlers(addrconf_handlers, 5); }

// The deletion step of RTM_DELADDR, which the address ioctl shares; under
// the routing-netlink lock.
extern "C" int inet6_addr_request_del(net* ns, int ifindex, const in6_addr* addr, unsigned plen,
                                      netlink_ext_ack* extack) {
    if (plen > 128) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(ns, ifindex);
    if (!dev) {
        NL_SET_ERR_MSG(extack, "ipv6: Unable to find the interface");
        return -ENODEV;
    }
    // Deletion only looks for existing IPv6 state and does not create it, unlike the path that
    // adds an address.
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) {
        NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
        return -ENXIO;
    }
    // The prefix length takes part in the match: deleting an address as /128 that was added as /64
    // gives -EADDRNOTAVAIL.
    inet6_address* ifp = find_on_device(idev, addr, plen);
    if (!ifp) {
        NL_SET_ERR_MSG(extack, "ipv6: address not found");
        return -EADDRNOTAVAIL;
    }
    // The temporary siblings point to their public address, so they are dropped while it still
    // exists.
    if (!(ifp->flags & IFA_F_TEMPORARY) && (ifp->flags & IFA_F_MANAGETEMPADDR)) tempaddr_drop_all(idev, ifp);
    // The search returned a borrowed pointer, so a reference is taken before the removal starts to
    // unlink the address.
    inet6_addr_hold(ifp);
    inet6_addr_remove(ifp);
    addrconf_lifetime_check_now(ns);
    return 0;
}

namespace {

// The 24-byte request of the address ioctls.
struct in6_ifreq_record {
    // The layout is shared with user space: 16 bytes of address and two 4-byte numbers, 24 in all.
    // Fields must not be moved or resized.
    in6_addr addr;
    u32 prefixlen;
    int ifindex;
};

int ioctl_request(net* ns, user_ptr<void> arg, in6_ifreq_record* r, bool admin) {
    // The capability is checked in the user namespace that owns ns, and before user memory is
    // read, so a caller without it gets -EPERM even for a bad pointer.
    if (admin && !ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    return copy_from_user(r, arg, sizeof(*r)) ? -EFAULT : 0;
}

}  // namespace

extern "C" int addrconf_ioctl_add(net* ns, user_ptr<void> arg) {
    in6_ifreq_record r;
    int err = ioctl_request(ns, arg, &r, true);
    if (err) return err;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(ns, r.ifindex);
    // The lookup can fail in three ways, told apart below: no device gives -ENODEV, an error
    // pointer its own code and a null state -ENOBUFS.
    inet6_device* idev = dev ? inet6_dev_find_or_create(dev) : nullptr;
    if (!dev) {
        err = -ENODEV;
    } else if (IS_ERR_OR_NULL(idev)) {
        err = idev ? (int)PTR_ERR(idev) : -ENOBUFS;
    } else {
        inet6_addr_config cfg{};
        cfg.pfx = &r.addr;
        cfg.plen = r.prefixlen;
        // The request has no room for flags or lifetimes, so the address is permanent with
        // infinite ones. All further checks, the route and DAD come from the path shared with
        // netlink.
        cfg.ifa_flags = IFA_F_PERMANENT;
        cfg.preferred_lft = cfg.valid_lft = 0xffffffffu;
        err = inet6_addr_request_add(idev, &cfg, nullptr, 0, nullptr);
    }
    rtnl_unlock();
    return err;
}

extern "C" int addrconf_ioctl_del(net* ns, user_ptr<void> arg) {
    in6_ifreq_record r;
    int err = ioctl_request(ns, arg, &r, true);
    if (err) return err;
    rtnl_lock();
    // Device, prefix length and address have to match as for RTM_DELADDR; there is just no message
    // text to return.
    err = inet6_addr_request_del(ns, r.ifindex, &r.addr, r.prefixlen, nullptr);
    rtnl_unlock();
    return err;
}

// A 6-in-4 tunnel destination: only such a tunnel device (link type
// 0x308) takes one, and the image has no such driver, so every device
// answers -19 as one of another type does.
extern "C" int addrconf_ioctl_tunnel_dst(net* ns, user_ptr<void> arg) {
    in6_ifreq_record r;
    // No administrator capability is asked for, as the call changes nothing and only picks an
    // error code.
    int err = ioctl_request(ns, arg, &r, false);
    if (err) return err;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(ns, r.ifindex);
    err = -ENODEV;
    if (dev && dev->type == 0x308 && !(ipv6_addr_type(&r.addr) & IPV6_ADDR_COMPATv4)) err = -EADDRNOTAVAIL;
    rtnl_unlock();
    return err;
}
