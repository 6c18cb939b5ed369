// IPv6 routes: route records and their nexthops, configuration (check,
// creation, nexthop set-up, adding and deleting), the host and prefix
// routes of addresses, the table search with backtracking, the routing
// netlink requests of family 10 (RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE
// and its dump), announcements on group 11, /proc/net/ipv6_route,
// /proc/net/rt6_stats and the net/ipv6/route settings.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nexthop.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

// Configures, searches and reports IPv6 routes of a namespace's main table. Netlink and ioctl
// requests are both turned into a fib6_route_config; adding then runs check, creation, nexthop
// set-up and insertion, while deleting walks the routes of the matching tree node. ipv6_route_fill
// writes the route messages for lookups, dumps and announcements alike. Routes are reference
// counted and freed after an RCU grace period, and the tree is changed under the table lock. The
// netlink dump and the proc reader each keep a tree walker between steps and start over from the
// root when the table's serial number has changed.
extern int disable_ipv6_mod;

extern "C" {
int fib6_tree_init();
}

namespace {

constexpr int RTNLGRP_IPV6_ROUTE = 11;
constexpr int RTM_GETROUTE_ = 26;
constexpr unsigned RTM_F_CLONED = 0x200, RTM_F_PREFIX = 0x800, RTM_F_FIB_MATCH = 0x2000;
// Largest lifetime in seconds whose product with 1000 still fits a signed 32-bit number: 2147483 *
// 1000 = 2147483000, just below 2147483648.
constexpr u32 MAX_EXPIRES = 2147483;

netns_ipv6_route* rt6_of(net* ns) { return ns->ipv6.rt6; }

// Runs after the grace period. A route uses either a shared nexthop object or its embedded
// nexthop, so exactly one of them is given up.
void fib6_route_free_rcu(rcu_head* h) {
    fib6_route* rt = container_of(h, fib6_route, rcu);
    if (rt->nh_obj) nexthop_release(rt->nh_obj);
    else fib6_nh_free(&rt->nh);
    kfree(rt->metrics);
    kfree(rt);
}

} // namespace

// Returns a zeroed route with one reference, which belongs to the caller. The list heads need
// initialising because a zeroed head is not an empty list.
extern "C" fib6_route* fib6_route_alloc(gfp_t gfp) {
    fib6_route* rt = (fib6_route*)kzalloc(sizeof(fib6_route), gfp);
    if (!rt) return nullptr;
    refcount_set(&rt->refs, 1);
    INIT_LIST_HEAD(&rt->siblings);
    INIT_LIST_HEAD(&rt->purge_link);
    INIT_LIST_HEAD(&rt->nh_list);
    INIT_HLIST_NODE(&rt->gc_link);
    return rt;
}

// Readers may still be walking over the route under RCU when the last reference goes, so the
// memory is freed through call_rcu and not at once.
extern "C" void fib6_route_release(fib6_route* rt) {
    if (refcount_dec_and_test(&rt->refs)) call_rcu(&rt->rcu, fib6_route_free_rcu);
}

// Gives the error a lookup should report for a rejecting route type; 0 means the type does not
// reject.
extern "C" int fib6_reject_error(u8 type) {
    switch (type) {
    case RTN_BLACKHOLE: return -EINVAL;
    case RTN_UNREACHABLE: return -EHOSTUNREACH;
    case RTN_PROHIBIT: return -EACCES;
    case RTN_THROW: return -EAGAIN;
    case RTN_NAT:
    case RTN_XRESOLVE: return -EINVAL;
    default: return 0;
    }
}

// First step of adding a route. Later steps rely on it: masked_prefix indexes by a prefix length
// of at most 128. Deleting does not come through here, which is why RTF_CACHE can still select
// cached results there.
extern "C" int fib6_route_config_check(const fib6_route_config* cfg, netlink_ext_ack* extack) {
    if (cfg->flags & RTF_PCPU) {
        NL_SET_ERR_MSG(extack, "Userspace can not set RTF_PCPU");
        return -EINVAL;
    }
    if (cfg->flags & RTF_CACHE) {
        NL_SET_ERR_MSG(extack, "Userspace can not set RTF_CACHE");
        return -EINVAL;
    }
    if (cfg->type > RTN_MAX) {
        NL_SET_ERR_MSG(extack, "Invalid route type");
        return -EINVAL;
    }
    if (cfg->dst_len > 128) {
        NL_SET_ERR_MSG(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->src_len) {
        NL_SET_ERR_MSG(extack, "Specifying source address requires IPV6_SUBTREES to be enabled");
        return -EINVAL;
    }
    return 0;
}

namespace {

// Copies whole bytes and then masks the partial one. For length 61 that is 7 bytes and 5 bits,
// with mask 0xff << 3, of which 0xf8 remains in the byte; for 128 there is no partial byte and
// index 16 is never touched.
void masked_prefix(in6_addr* out, const in6_addr* in, unsigned plen) {
    memset(out, 0, sizeof(*out));
    unsigned bytes = plen / 8, bits = plen % 8;
    memcpy(out->s6_addr, in->s6_addr, bytes);
    if (bits) out->s6_addr[bytes] = (u8)(in->s6_addr[bytes] & (0xff << (8 - bits)));
}

// Parses a metrics stream into a private array; 0 or -EINVAL.
int parse_metrics(fib6_route* rt, const void* attr, int len) {
    // Without metrics the route keeps a null array, which ipv6_route_fill takes as nothing to
    // report.
    if (!attr || !len) return 0;
    u32* m = (u32*)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
    if (!m) return -ENOMEM;
    const nlattr* a;
    int rem;
    nla_for_each_attr(a, (nlattr*)attr, len, rem) {
        int type = nla_type(a);
        // Type 0 and types beyond the known ones are passed over without an error.
        if (!type || type > RTAX_MAX) continue;
        if (nla_len(a) < 4) {
            kfree(m);
            return -EINVAL;
        }
        // Metric types start at 1 and the array at 0; ipv6_route_fill adds the 1 back when it
        // writes them out.
        m[type - 1] = nla_get_u32(a);
    }
    rt->metrics = m;
    return 0;
}

} // namespace

// Checks the device and gateway of an IPv6 path and takes its device;
// IPv4 nexthop objects of family 10 set their paths up with it too.
extern "C" int fib6_nh_setup(net* ns, fib6_nexthop* nh, fib6_route_config* cfg, gfp_t, netlink_ext_ack* extack) {
    if (disable_ipv6_mod) {
        NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
        return -EAFNOSUPPORT;
    }
    nh->family = 10;
    // Forwarding-database nexthops need only the gateway address; no device is looked up or held
    // for them.
    if (cfg->fdb) {
        nh->gateway = cfg->gateway;
        nh->gw_family = 10;
        return 0;
    }
    net_device* dev = nullptr;
    if (cfg->ifindex) {
        dev = __dev_get_by_index(ns, cfg->ifindex);
        if (!dev || !inet6_dev_peek(dev)) return -ENODEV;
    }
    // An onlink gateway is taken as reachable on the given device, so that device has to be named
    // and up.
    if (cfg->flags & RTNH_F_ONLINK) {
        if (!dev) {
            NL_SET_ERR_MSG(extack, "Nexthop device required for onlink");
            return -ENODEV;
        }
        if (!(dev->flags & IFF_UP)) {
            NL_SET_ERR_MSG(extack, "Nexthop device is not up");
            return -ENETDOWN;
        }
        nh->nh_flags |= RTNH_F_ONLINK;
    }
    nh->weight = 1;
    // A rejecting route is always tied to the loopback device, even if the request named another
    // one.
    if (cfg->flags & RTF_REJECT) {
        dev = ns->loopback_dev;
        if (!dev || !inet6_dev_peek(dev)) return -ENODEV;
    } else if (cfg->flags & RTF_GATEWAY) {
        const in6_addr* gw = &cfg->gateway;
        u32 type = ipv6_addr_type(gw);
        // A link-local address is unique only on its link, so it is compared with the addresses of
        // that device alone; other gateways are compared with those of all devices.
        bool check_dev = type & IPV6_ADDR_LINKLOCAL;
        // The gateway must not be one of our own addresses. This check serves requests that named
        // a device; the same check further down serves those whose device is found only through
        // the lookup.
        if (dev && ipv6_chk_addr(ns, gw, check_dev ? dev : nullptr, 0)) {
            NL_SET_ERR_MSG(extack, "Gateway can not be a local address");
            return -EINVAL;
        }
        if (type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST) && !(type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
            NL_SET_ERR_MSG(extack, "Invalid gateway address");
            return -EINVAL;
        }
        // No device was given, so the main table tells which one leads to the gateway. The route
        // found must reach it directly: a null or rejecting route, or one that has a gateway
        // itself, does not do. A link-local gateway gets no such lookup and fails just below for
        // want of a device.
        if (type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST) && !dev) {
            fib6_lookup_result res;
            fib6_table_search(ns, rt6_of(ns)->main_table, 0, gw, &res, 0);
            if (res.route == rt6_of(ns)->null_route || (res.flags & RTF_REJECT) || res.nh->gw_family)
                return -EHOSTUNREACH;
            dev = res.nh->dev;
        }
        if (!dev) {
            NL_SET_ERR_MSG(extack, "Egress device not specified");
            return -EINVAL;
        }
        if (dev->flags & IFF_LOOPBACK) {
            NL_SET_ERR_MSG(extack, "Egress device can not be loopback device for this route");
            return -EINVAL;
        }
        if (!cfg->ifindex && ipv6_chk_addr(ns, gw, check_dev ? dev : nullptr, 0)) {
            NL_SET_ERR_MSG(extack, "Gateway can not be a local address");
            return -EINVAL;
        }
        nh->gateway = *gw;
        nh->gw_family = 10;
    }
    if (!dev) return -ENODEV;
    inet6_device* idev = inet6_dev_peek(dev);
    // From here on dev is the final device, whether named, found by lookup or the loopback device.
    if (!idev || idev->conf.disable_ipv6) {
        NL_SET_ERR_MSG(extack, "IPv6 is disabled on nexthop device");
        return -EACCES;
    }
    // Address and prefix routes set ignore_dev_down, so they can be created while the device is
    // still down.
    if (!(dev->flags & IFF_UP) && !cfg->ignore_dev_down) {
        NL_SET_ERR_MSG(extack, "Nexthop device is not up");
        return -ENETDOWN;
    }
    // A missing carrier only marks the path and does not refuse the route. Local and anycast
    // routes do not depend on the link and stay unmarked.
    if (!(cfg->flags & (RTF_LOCAL | RTF_ANYCAST)) && !netif_carrier_ok(dev)) nh->nh_flags |= RTNH_F_LINKDOWN;
    // The reference is taken after the last check, so none of the error returns above has one to
    // give back.
    dev_ref_get(dev);
    nh->dev = dev;
    nh->oif = dev->ifindex;
    return 0;
}

extern "C" int fib6_nexthop_setup(net* ns, fib6_route* rt, fib6_route_config* cfg, netlink_ext_ack* extack) {
    return fib6_nh_setup(ns, &rt->nh, cfg, GFP_KERNEL, extack);
}

// Builds a route from the configuration without a nexthop and without putting it in the tree. The
// caller owns the one reference; errors come back as ERR_PTR values and never as null.
extern "C" fib6_route* fib6_route_create(fib6_route_config* cfg, gfp_t gfp, netlink_ext_ack* extack) {
    net* ns = cfg->info.ns;
    fib6_route* rt = fib6_route_alloc(gfp);
    if (!rt) return (fib6_route*)ERR_PTR(-ENOMEM);
    rt6_of(ns)->stats.routes_alloc++;
    int err = parse_metrics(rt, cfg->metrics_attr, cfg->metrics_len);
    if (err) {
        fib6_route_release(rt);
        return (fib6_route*)ERR_PTR(err);
    }
    if (cfg->flags & RTF_ADDRCONF) rt->dst_nocount = 1;
    // The configuration holds a lifetime relative to now, the route an absolute time in jiffies.
    if (cfg->flags & RTF_EXPIRES) rt->expires = jiffies + cfg->expires;
    // Protocol 3 is the boot protocol, used when the request does not say who installs the route.
    rt->protocol = (u8)(cfg->protocol ? cfg->protocol : 3);
    rt->table = rt6_of(ns)->main_table;
    rt->metric = cfg->metric;
    rt->type = (u8)(cfg->type ? cfg->type : RTN_UNICAST);
    // Gateway and onlink are properties of the path and are kept in the nexthop, so they are left
    // out of the route's own flags. The proc output puts RTF_GATEWAY back from the nexthop.
    rt->flags = cfg->flags & ~(RTF_GATEWAY | RTNH_F_ONLINK);
    // Clears the bits beyond the prefix length, so that 2001:db8::1/64 is stored as 2001:db8::/64.
    masked_prefix(&rt->dst, &cfg->dst, cfg->dst_len);
    rt->dst_len = cfg->dst_len;
    return rt;
}

// Gives a created route its path, either through a nexthop object or in the embedded nexthop. On
// failure the route is not released; that remains the caller's task.
extern "C" int fib6_route_create_nexthop(fib6_route* rt, fib6_route_config* cfg, netlink_ext_ack* extack) {
    net* ns = cfg->info.ns;
    if (cfg->nh_id) {
        int err = fib6_route_use_nexthop(ns, rt, cfg, extack);
        if (err) return err;
    } else {
        int err = fib6_nexthop_setup(ns, rt, cfg, extack);
        if (err) return err;
        bool loopback_dest = ipv6_addr_type(&cfg->dst) & IPV6_ADDR_LOOPBACK;
        // Besides explicit rejects, a route over a loopback device to a destination that is not
        // loopback becomes a reject too, unless it is a local or anycast route. The assignment
        // replaces all flags and does not add to them.
        if ((cfg->flags & RTF_REJECT) ||
            ((rt->nh.dev->flags & IFF_LOOPBACK) && !loopback_dest && !(cfg->flags & (RTF_LOCAL | RTF_ANYCAST))))
            rt->flags = RTF_REJECT | RTF_NONEXTHOP;
    }
    if (!ipv6_addr_any(&cfg->prefsrc)) {
        // The preferred source must be an address of this host, checked against the route's
        // device. A prefsrc_len of 128 is what later marks it as set.
        if (!ipv6_chk_addr(ns, &cfg->prefsrc, fib6_route_device(rt), 0)) {
            NL_SET_ERR_MSG(extack, "Invalid source address");
            return -EINVAL;
        }
        rt->prefsrc = cfg->prefsrc;
        rt->prefsrc_len = 128;
    }
    return 0;
}


// Changes to the tree need the table lock, with bottom halves off. The caller keeps its own
// reference whatever the result.
extern "C" int fib6_route_insert(fib6_route* rt, nl_route_info* info, netlink_ext_ack* extack) {
    spin_lock_bh(&rt->table->lock);
    int err = fib6_tree_insert(&rt->table->root, rt, info, extack);
    spin_unlock_bh(&rt->table->lock);
    return err;
}

extern "C" int fib6_route_insert_plain(fib6_route* rt, net* ns) {
    nl_route_info info = {nullptr, ns, 0, false, false};
    return fib6_route_insert(rt, &info, nullptr);
}

extern "C" bool fib6_route_expired(const fib6_route* rt) {
    // The signed difference stays right when jiffies wraps: with expires 0x10 ticks before the
    // wrap and jiffies 0x10 after it, the difference is 0x20 and the route has expired.
    return fib6_route_expires(rt) && (long)(jiffies - rt->expires) >= 0;
}

// Uses up the caller's reference on every path, including the one that refuses the null route.
extern "C" int fib6_route_delete(net* ns, fib6_route* rt, bool skip_notify) {
    if (rt == rt6_of(ns)->null_route) {
        fib6_route_release(rt);
        return -ENOENT;
    }
    nl_route_info info = {nullptr, ns, 0, skip_notify, false};
    fib6_route_table* t = rt->table;
    spin_lock_bh(&t->lock);
    int err = fib6_tree_delete(rt, &info);
    spin_unlock_bh(&t->lock);
    fib6_route_release(rt);
    return err;
}

// A route whose nexthop object is removed goes with it (held by the caller).
extern "C" int ip6_route_remove(net* ns, fib6_route* rt, bool skip_notify) {
    return fib6_route_delete(ns, rt, skip_notify);
}

extern "C" void ip6_route_announce_update(net* ns, fib6_route* rt, nl_route_info* info) {
    // Works on a copy, so that setting the namespace does not alter the caller's record.
    nl_route_info i = info ? *info : nl_route_info{nullptr, ns, 0, false, false};
    i.ns = ns;
    ipv6_route_notify(RTM_NEWROUTE, rt, &i, 0);
}

// Runs the steps in order and drops the creation reference at the end in every case; after a
// successful insertion the tree's own reference keeps the route.
extern "C" int ipv6_route_add(fib6_route_config* cfg, gfp_t gfp, netlink_ext_ack* extack) {
    int err = fib6_route_config_check(cfg, extack);
    if (err) return err;
    fib6_route* rt = fib6_route_create(cfg, gfp, extack);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    err = fib6_route_create_nexthop(rt, cfg, extack);
    if (err) {
        fib6_route_release(rt);
        return err;
    }
    err = fib6_route_insert(rt, &cfg->info, extack);
    // Runs after success and failure alike: a route that was not inserted is freed by it.
    fib6_route_release(rt);
    return err;
}

namespace {

// Removes the live exception for the configuration's destination of one
// of the route's paths when it matches the given interface and gateway.
struct cached_delete {
    const fib6_route_config* cfg;
    int err;
};

// Returns 1 to end the walk over the paths once an entry was removed, and 0 to try the next path.
// c->err remains -ESRCH as long as nothing matched.
int delete_cached_one(fib6_route* rt, fib6_nexthop* nh, void* arg) {
    cached_delete* c = (cached_delete*)arg;
    fib6_lookup_result res = {nh, rt, rt->flags, rt->type};
    ipv6_route_entry* e = route_exception_find(&res, &c->cfg->dst, nullptr);
    if (!e) return 0;
    // An interface or gateway narrows the match only if the request gave one.
    if (c->cfg->ifindex && (!e->dst.dev || e->dst.dev->ifindex != c->cfg->ifindex)) return 0;
    if ((c->cfg->flags & RTF_GATEWAY) && !ipv6_addr_equal(&c->cfg->gateway, &e->gateway)) return 0;
    c->err = route_exception_remove_entry(e);
    return 1;
}

}  // namespace

// Deletes the first route of the prefix that matches every field the request gave, or with
// RTF_CACHE a cached result. Returns -ESRCH when nothing matches. Each return path has to release
// the table lock itself.
extern "C" int ipv6_route_delete(fib6_route_config* cfg, netlink_ext_ack*) {
    net* ns = cfg->info.ns;
    fib6_route_table* t = rt6_of(ns)->main_table;
    int err = -ESRCH;
    bool cached = cfg->flags & RTF_CACHE;
    spin_lock_bh(&t->lock);
    // A cached result is stored under a route whose prefix may be shorter than the result's own
    // destination, so only ordinary deletes ask for an exact match.
    fib6_node* fn = fib6_tree_locate(&t->root, &cfg->dst, cfg->dst_len, !cached);
    if (fn) {
        for (fib6_route* rt = fn->leaf; rt; rt = rt->next) {
            if (rt == rt6_of(ns)->null_route) break;
            if (cfg->nh_id && (!rt->nh_obj || nexthop_id_of(rt->nh_obj) != cfg->nh_id)) continue;
            if (cached) {
                cached_delete c = {cfg, -ESRCH};
                rcu_read_lock();
                fib6_route_visit_paths(rt, delete_cached_one, &c);
                rcu_read_unlock();
                // Anything but -ESRCH means that an entry was found, and the result of its removal
                // is final.
                if (c.err != -ESRCH) {
                    err = c.err;
                    break;
                }
                continue;
            }
            // Zero for metric or protocol stands for any value.
            if (cfg->metric && cfg->metric != rt->metric) continue;
            if (cfg->protocol && cfg->protocol != rt->protocol) continue;
            if (rt->nh_obj) {
                // A route through an object goes alone.
                fib6_route_hold(rt);
                err = fib6_tree_delete(rt, &cfg->info);
                spin_unlock_bh(&t->lock);
                fib6_route_release(rt);
                return err;
            }
            // Members of a multipath group follow each other in the leaf list, so an interface or
            // gateway picks out a single member here.
            if (cfg->ifindex && (!rt->nh.dev || rt->nh.dev->ifindex != cfg->ifindex)) continue;
            if ((cfg->flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->gateway, &rt->nh.gateway)) continue;
            // The tree gives up its reference when it deletes the route. This one keeps rt valid
            // until the function has finished with it.
            fib6_route_hold(rt);
            // Removes the whole group, but only when netlink asked for all nexthops and named no
            // gateway. The ioctl path leaves delete_all_nh zero and so takes away one member at a
            // time.
            if (rt->nsiblings && cfg->delete_all_nh && !(cfg->flags & RTF_GATEWAY)) {
                nl_route_info quiet = cfg->info;
                quiet.skip_notify = quiet.skip_notify_kernel = true;
                // Sent before anything is deleted, because the message lists the members and needs
                // the group whole. The deletions that follow use the quiet record so that they add
                // no messages of their own.
                ipv6_route_notify(RTM_DELROUTE, rt, &cfg->info, 0);
                // Only the first route of the node matters to the notifiers. If another route
                // follows the group it takes over and is reported as a replacement; otherwise the
                // group is reported as deleted.
                if (fn->leaf == rt && !cfg->info.skip_notify_kernel) {
                    // The routing notifiers hear of the group once.
                    fib6_route* last = list_last_entry(&rt->siblings, fib6_route, siblings);
                    if (last->next) fib6_notify_entry(ns, FIB6_NOTIFY_REPLACE, last->next, nullptr);
                    else fib6_notify_multipath(ns, FIB6_NOTIFY_DELETE, rt, rt->nsiblings, nullptr);
                }
                // Each deletion takes one sibling out of the group and lowers rt->nsiblings, which
                // ends the loop; rt itself goes last.
                while (rt->nsiblings) {
                    fib6_route* s = list_first_entry(&rt->siblings, fib6_route, siblings);
                    fib6_tree_delete(s, &quiet);
                }
                err = fib6_tree_delete(rt, &quiet);
            } else {
                err = fib6_tree_delete(rt, &cfg->info);
            }
            spin_unlock_bh(&t->lock);
            fib6_route_release(rt);
            return err;
        }
    }
    spin_unlock_bh(&t->lock);
    return err;
}

// The route request of SIOCADDRT and SIOCDELRT on IPv6 sockets.
struct in6_rtmsg_record {
    in6_addr dst, src, gateway;
    u32 type;
    u16 dst_len, src_len;
    u32 metric;
    u32 info;  // expiry
    u32 flags;
    int ifindex;
};
static_assert(sizeof(in6_rtmsg_record) == 72);

extern "C" int ipv6_route_ioctl(net* ns, unsigned cmd, const void* req) {
    if (cmd != 0x890b && cmd != 0x890c) return -EINVAL;
    // The caller needs the network administration capability in the user namespace that owns this
    // network namespace, not in the initial one.
    if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    const in6_rtmsg_record* r = (const in6_rtmsg_record*)req;
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.ifindex = r->ifindex;
    cfg.metric = r->metric;
    // Taken over as it is, in jiffies; it takes effect only if the flags include RTF_EXPIRES.
    cfg.expires = r->info;
    cfg.dst_len = r->dst_len;
    cfg.src_len = r->src_len;
    cfg.flags = r->flags;
    cfg.type = (u16)r->type;
    cfg.dst = r->dst;
    cfg.src = r->src;
    cfg.gateway = r->gateway;
    cfg.info.ns = ns;
    // Adding and deleting are done under the rtnl lock, the same as in the netlink handlers.
    rtnl_lock();
    int err = cmd == 0x890b ? ipv6_route_add(&cfg, GFP_KERNEL, nullptr) : ipv6_route_delete(&cfg, nullptr);
    rtnl_unlock();
    return err;
}

// Builds the /128 route for one of the host's own addresses, local or anycast, and returns it
// without inserting it. The caller owns the reference, or gets an ERR_PTR.
extern "C" fib6_route* ipv6_address_route_alloc(net* ns, inet6_device* idev, const in6_addr* addr, bool anycast,
                                                gfp_t gfp, netlink_ext_ack* extack) {
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.ifindex = idev->dev->ifindex;
    cfg.dst = *addr;
    cfg.dst_len = 128;
    cfg.flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
    cfg.type = anycast ? RTN_ANYCAST : RTN_LOCAL;
    cfg.protocol = 2;  // kernel
    cfg.ignore_dev_down = 1;
    cfg.info.ns = ns;
    fib6_route* rt = fib6_route_create(&cfg, gfp, extack);
    if (IS_ERR(rt)) return rt;
    int err = fib6_route_create_nexthop(rt, &cfg, extack);
    if (err) {
        fib6_route_release(rt);
        return (fib6_route*)ERR_PTR(err);
    }
    rt->dst_nocount = 1;
    // Policy checks are turned off for local addresses when either the namespace-wide or the
    // device's setting says so; anycast routes never get this.
    if (!anycast && (ns->ipv6.devconf_all->disable_policy || idev->conf.disable_policy)) rt->dst_nopolicy = 1;
    return rt;
}

// Adds the on-link route for an address's prefix. A metric of 0 becomes 256, and expires counts
// only if the caller passes RTF_EXPIRES in flags.
extern "C" void addrconf_add_prefix_route(const in6_addr* pfx, int plen, u32 metric, net_device* dev,
                                          unsigned long expires, u32 flags, gfp_t gfp) {
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = metric ? metric : 256;
    cfg.ifindex = dev->ifindex;
    cfg.expires = expires;
    cfg.dst_len = (u32)plen;
    cfg.flags = RTF_UP | flags;
    cfg.protocol = 2;
    cfg.type = RTN_UNICAST;
    cfg.dst = *pfx;
    cfg.ignore_dev_down = 1;
    cfg.info.ns = dev_net(dev);
    ipv6_route_add(&cfg, gfp, nullptr);
}

// Finds the on-link route of a prefix on this device: it must carry all bits of flags and none of
// noflags. The caller has to release the result.
extern "C" fib6_route* addrconf_prefix_route_lookup(net_device* dev, const in6_addr* pfx, int plen, u32 flags,
                                                    u32 noflags) {
    net* ns = dev_net(dev);
    fib6_route_table* t = rt6_of(ns)->main_table;
    fib6_route* found = nullptr;
    spin_lock_bh(&t->lock);
    fib6_node* fn = fib6_tree_locate(&t->root, pfx, (unsigned)plen, true);
    if (fn) {
        for (fib6_route* rt = fn->leaf; rt; rt = rt->next) {
            if (rt->nh.dev != dev || rt->nh.gw_family) continue;
            if ((rt->flags & flags) != flags || (rt->flags & noflags)) continue;
            // A route whose last reference is already gone cannot be held. The search stops there
            // all the same and returns null.
            if (fib6_route_hold_safe(rt)) found = rt;
            break;
        }
    }
    spin_unlock_bh(&t->lock);
    return found;
}

// ---- netlink ----

namespace {

nla_policy_entry rtm6_policy[RTA_MAX + 2];

// Fills the policy at run time, so ipv6_route_init calls it before the handlers are registered.
void policy_init() {
    auto e = [](u8 type, u16 min = 0) {
        nla_policy_entry p{};
        p.type = type;
        if (min) {
            p.validation_type = NLA_VALIDATE_MIN;
            p.min = min;
        }
        return p;
    };
    // Attribute types from this one on are validated strictly even in a liberal parse, which
    // concerns the newer attributes.
    rtm6_policy[RTA_UNSPEC].strict_start_type = RTA_DPORT + 1;
    rtm6_policy[RTA_IIF] = e(NLA_U32);
    rtm6_policy[RTA_OIF] = e(NLA_U32);
    // The minimum of 16 bytes for gateway and preferred source is what allows the later copies of
    // 16 bytes without a length check of their own.
    rtm6_policy[RTA_GATEWAY] = e(NLA_BINARY, 16);
    rtm6_policy[RTA_PRIORITY] = e(NLA_U32);
    rtm6_policy[RTA_PREFSRC] = e(NLA_BINARY, 16);
    rtm6_policy[RTA_METRICS] = e(NLA_NESTED);
    rtm6_policy[RTA_MULTIPATH] = e(NLA_BINARY, 8);
    rtm6_policy[RTA_TABLE] = e(NLA_U32);
    rtm6_policy[RTA_MARK] = e(NLA_U32);
    rtm6_policy[RTA_PREF] = e(NLA_U8);
    rtm6_policy[RTA_ENCAP_TYPE] = e(NLA_U16);
    rtm6_policy[RTA_ENCAP] = e(NLA_NESTED);
    rtm6_policy[RTA_EXPIRES] = e(NLA_U32);
    rtm6_policy[RTA_UID] = e(NLA_U32);
    rtm6_policy[RTA_IP_PROTO] = e(NLA_U8);
    rtm6_policy[RTA_SPORT] = e(NLA_U16);
    rtm6_policy[RTA_DPORT] = e(NLA_U16);
    rtm6_policy[RTA_NH_ID] = e(NLA_U32);
    rtm6_policy[RTA_NH_ID + 1] = e(NLA_U32);  // flow label
}

constexpr int RTA_FLOWLABEL = RTA_NH_ID + 1;

// The records of a multipath stream: at least one, gateways of 16
// bytes, and (when adding) a gateway for every record.
int multipath_check(const fib6_route_config* cfg, bool adding, netlink_ext_ack* extack) {
    struct record {
        u16 len;
        u8 flags, hops;
        int ifindex;
    };
    const u8* p = (const u8*)cfg->multipath;
    int remaining = cfg->multipath_len, n = 0;
    while (remaining >= (int)sizeof(record)) {
        const record* r = (const record*)p;
        // A record with an impossible length ends the walk without an error of its own; the stream
        // is refused only if no valid record came before it.
        if (r->len < sizeof(record) || r->len > remaining) break;
        const nlattr* gw = nullptr;
        const nlattr* a;
        int rem;
        nla_for_each_attr(a, (nlattr*)(r + 1), (int)r->len - (int)sizeof(record), rem) if (nla_type(a) == RTA_GATEWAY)
            gw = a;
        if (gw && nla_len(gw) < 16) {
            NL_SET_ERR_MSG(extack, "Invalid IPv6 address in RTA_GATEWAY");
            return -EINVAL;
        }
        // When adding, each record needs a gateway of its own or one from the outer request, and a
        // nexthop id rules out a multipath list altogether.
        if (adding && ((!gw && !(cfg->flags & RTF_GATEWAY)) || cfg->nh_id)) {
            NL_SET_ERR_MSG(extack, "Device only routes can not be added for IPv6 using the multipath API.");
            return -EINVAL;
        }
        n++;
        // Records start on 4-byte boundaries: a length of 29 advances by 32. remaining may turn
        // negative on the last record, which the signed loop condition takes as the end.
        int step = (r->len + 3) & ~3;
        p += step;
        remaining -= step;
    }
    if (!n) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - no valid nexthops");
        return -EINVAL;
    }
    return 0;
}

// Translates a request into a configuration that adding and deleting share. Metrics and multipath
// stay pointers into the message, so the configuration is usable only while the message exists.
int ipv6_route_config_from_msg(skbuff* skb, nlmsghdr* nlh, fib6_route_config* cfg, netlink_ext_ack* extack) {
    memset(cfg, 0, sizeof(*cfg));
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* tb[RTA_FLOWLABEL + 1] = {};
    int err = __nla_parse(tb, RTA_FLOWLABEL, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm6_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    rtmsg* rtm = (rtmsg*)nlmsg_data(nlh);
    if (rtm->rtm_tos) {
        NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): option not available for IPv6");
        return -EINVAL;
    }
    if (tb[RTA_FLOWLABEL]) {
        NL_SET_ERR_MSG_ATTR(extack, tb[RTA_FLOWLABEL], "Flow label cannot be specified for this operation");
        return -EINVAL;
    }
    cfg->table = rtm->rtm_table;
    cfg->dst_len = rtm->rtm_dst_len;
    cfg->src_len = rtm->rtm_src_len;
    cfg->flags = RTF_UP;
    cfg->protocol = rtm->rtm_protocol;
    cfg->type = rtm->rtm_type;
    cfg->info.nlh = nlh;
    cfg->info.ns = sock_net(skb->sk);
    cfg->info.portid = NETLINK_CB(skb).portid;
    // Blackhole, unreachable, prohibit and throw form one range of types, and each of them rejects
    // packets.
    if (rtm->rtm_type >= RTN_BLACKHOLE && rtm->rtm_type <= RTN_THROW) cfg->flags |= RTF_REJECT;
    if (rtm->rtm_type == RTN_LOCAL) cfg->flags |= RTF_LOCAL;
    // For a new route this flag leads to a refusal in fib6_route_config_check; for a delete it
    // selects the cached results.
    if (rtm->rtm_flags & RTM_F_CLONED) cfg->flags |= RTF_CACHE;
    cfg->flags |= rtm->rtm_flags & RTNH_F_ONLINK;
    if (tb[RTA_NH_ID]) {
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            NL_SET_ERR_MSG(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
        cfg->nh_id = nla_get_u32(tb[RTA_NH_ID]);
    }
    if (tb[RTA_GATEWAY]) {
        memcpy(&cfg->gateway, nla_data(tb[RTA_GATEWAY]), 16);
        cfg->flags |= RTF_GATEWAY;
    }
    if (tb[RTA_VIA]) {
        NL_SET_ERR_MSG(extack, "IPv6 does not support RTA_VIA attribute");
        return -EINVAL;
    }
    if (tb[RTA_DST]) {
        // Rounds the prefix length up to bytes: 61 bits need 8. A shorter attribute than 16 bytes
        // is accepted as long as it covers the prefix, and the rest of the address remains zero.
        int plen = (int)(rtm->rtm_dst_len + 7) >> 3;
        if (nla_len(tb[RTA_DST]) < plen) return -EINVAL;
        memcpy(&cfg->dst, nla_data(tb[RTA_DST]), (size_t)(nla_len(tb[RTA_DST]) < 16 ? nla_len(tb[RTA_DST]) : 16));
    }
    if (tb[RTA_SRC]) {
        int plen = (int)(rtm->rtm_src_len + 7) >> 3;
        if (nla_len(tb[RTA_SRC]) < plen) return -EINVAL;
        memcpy(&cfg->src, nla_data(tb[RTA_SRC]), (size_t)(nla_len(tb[RTA_SRC]) < 16 ? nla_len(tb[RTA_SRC]) : 16));
    }
    if (tb[RTA_PREFSRC]) memcpy(&cfg->prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
    if (tb[RTA_OIF]) cfg->ifindex = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_PRIORITY]) cfg->metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->metrics_attr = nla_data(tb[RTA_METRICS]);
        cfg->metrics_len = nla_len(tb[RTA_METRICS]);
    }
    // The attribute overrides the header's table field, which has only 8 bits.
    if (tb[RTA_TABLE]) cfg->table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_MULTIPATH]) {
        cfg->multipath = nla_data(tb[RTA_MULTIPATH]);
        cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
        // Deleting may name members without a gateway, adding may not.
        err = multipath_check(cfg, nlh->nlmsg_type == RTM_NEWROUTE, extack);
        if (err) return err;
    }
    if (tb[RTA_PREF]) {
        u8 pref = nla_get_u8(tb[RTA_PREF]);
        // Only 1 and 3, high and low, are kept as router preference; everything else counts as
        // medium, 0. The two bits sit at 27 and 28 of the flags, from where ipv6_route_fill reads
        // them back.
        if (pref != 1 && pref != 3) pref = 0;
        cfg->flags |= (u32)pref << 27;
    }
    if (tb[RTA_ENCAP_TYPE]) {
        NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
        return -EOPNOTSUPP;
    }
    if (tb[RTA_EXPIRES]) {
        u32 e = nla_get_u32(tb[RTA_EXPIRES]);
        // All ones means an unlimited lifetime and leaves RTF_EXPIRES clear. Longer values are cut
        // to the maximum before the multiplication, so 3000000 seconds become 2147483.
        if (e != 0xffffffffu) {
            if (e > MAX_EXPIRES) e = MAX_EXPIRES;
            cfg->expires = (unsigned long)e * 1000;
            cfg->flags |= RTF_EXPIRES;
        }
    }
    return 0;
}

// A message for the route; for a lookup's answer (dst given) path is the
// nexthop the lookup chose.
int ipv6_route_fill(net* ns, skbuff* skb, fib6_route* rt, const in6_addr* dst, int iif, int type, u32 portid, u32 seq,
                    unsigned flags, const ipv6_route_entry* cached = nullptr, const fib6_nexthop* path = nullptr) {
    // Without a chosen path, a route through an object is described by the object's first path and
    // any other by its embedded nexthop.
    const fib6_nexthop* nh = path ? path : rt->nh_obj ? fib6_route_first_path(rt) : &rt->nh;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    rtmsg* rtm = (rtmsg*)nlmsg_data(nlh);
    u32 table = rt->table ? rt->table->id : RT6_TABLE_MAIN;
    rtm->rtm_family = 10;
    rtm->rtm_dst_len = (u8)(dst ? 128 : rt->dst_len);
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = 0;
    // Table numbers from 256 on do not fit the 8-bit field; 252 tells the reader to look at
    // RTA_TABLE, which always has the full number.
    rtm->rtm_table = (u8)(table < 256 ? table : 252);
    rtm->rtm_scope = 0;
    rtm->rtm_type = rt->type;
    rtm->rtm_protocol = rt->protocol;
    rtm->rtm_flags = (rt->flags & RTF_CACHE) || cached ? RTM_F_CLONED : 0;
    if (!rt->nh_obj) rtm->rtm_flags |= rt->nh.nh_flags & (RTNH_F_DEAD | RTNH_F_ONLINK | RTNH_F_LINKDOWN);
    if (nla_put_u32(skb, RTA_TABLE, table)) goto fail;
    if (dst) {
        if (nla_put(skb, RTA_DST, 16, dst)) goto fail;
    } else if (rt->dst_len && nla_put(skb, RTA_DST, 16, &rt->dst)) {
        goto fail;
    }
    // A lookup's answer names the input interface if one was asked for, and otherwise the source
    // address that would be used. If no source can be chosen, the attribute is left out and the
    // answer still succeeds.
    if (iif) {
        if (nla_put_u32(skb, RTA_IIF, (u32)iif)) goto fail;
    } else if (dst) {
        in6_addr saddr;
        if (rt->prefsrc_len) saddr = rt->prefsrc;
        if ((rt->prefsrc_len || !ipv6_dev_get_saddr(ns, nh ? nh->dev : nullptr, dst, 0, &saddr)) &&
            nla_put(skb, RTA_PREFSRC, 16, &saddr))
            goto fail;
    }
    if (!dst && rt->prefsrc_len && nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc)) goto fail;
    {
        // A path-MTU result for the destination shows its own metrics.
        const u32* metrics = cached ? dst_metrics_ptr(&cached->dst) : rt->metrics;
        if (metrics) {
            nlattr* mx = nla_nest_start_noflag(skb, RTA_METRICS);
            if (!mx) goto fail;
            // Metrics that are zero are unset and not reported.
            for (int i = 0; i < RTAX_MAX; i++)
                if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i])) goto fail;
            nla_nest_end(skb, mx);
        }
    }
    if (nla_put_u32(skb, RTA_PRIORITY, rt->metric)) goto fail;
    // A route through a nexthop object is reported by the object's id. Its paths are spelled out
    // as well only when the compatibility setting is on.
    if (rt->nh_obj && !path) {
        if (nla_put_u32(skb, RTA_NH_ID, nexthop_id_of(rt->nh_obj))) goto fail;
        if (nexthop_is_blackhole(rt->nh_obj)) rtm->rtm_type = RTN_BLACKHOLE;
        if (ns->ipv4.nexthop_compat_mode) {
            u8 nh_flags = 0;
            if (ipv6_route_put_object_paths(skb, rt->nh_obj, &nh_flags)) goto fail;
            rtm->rtm_flags |= nh_flags;
        }
    } else if (!dst && !cached && rt->nsiblings) {
        if (ipv6_route_put_multipath(skb, rt)) goto fail;
    } else if (nh) {
        if (nh->gw_family && nla_put(skb, RTA_GATEWAY, 16, &nh->gateway)) goto fail;
        if (nh->dev && nla_put_u32(skb, RTA_OIF, (u32)nh->dev->ifindex)) goto fail;
    }
    {
        // Ticks still left: from the cached result if that one expires, else from the route, and 0
        // when neither has a limit.
        long expires = cached && (cached->flags & RTF_EXPIRES) ? (long)(cached->dst.expires - jiffies)
                       : fib6_route_expires(rt)                ? (long)(rt->expires - jiffies)
                                                                : 0;
        struct {
            u32 clntref, lastuse;
            s32 expires;
            u32 error, used, id, ts, tsage;
        } ci = {0, 0, (s32)expires, 0, 0, 0, 0, 0};
        if (nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci)) goto fail;
    }
    // Offload state belongs to the route itself, so an answer about a cached result does not show
    // it.
    if (!cached) {
        if (rt->offload) rtm->rtm_flags |= 0x4000;
        if (rt->trap) rtm->rtm_flags |= 0x8000;
        if (rt->offload_failed) rtm->rtm_flags |= 0x20000000;
    }
    if (nla_put_u8(skb, RTA_PREF, (u8)((rt->flags >> 27) & 3))) goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Takes the half-written message off again, so a dump can send what came before and repeat
    // this route in the next message.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ipv6_route_newroute(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    fib6_route_config cfg;
    int err = ipv6_route_config_from_msg(skb, nlh, &cfg, extack);
    if (err) return err;
    // The default metric applies only to new routes. In a delete, 0 has to stay 0 because it
    // matches any metric.
    if (cfg.metric == 0) cfg.metric = 1024;
    // The handlers are registered to run without the rtnl lock, so they take it themselves, and
    // only after parsing is done.
    rtnl_lock();
    err = cfg.multipath ? ipv6_route_add_multipath(&cfg, extack) : ipv6_route_add(&cfg, GFP_KERNEL, extack);
    rtnl_unlock();
    return err;
}

int ipv6_route_delroute(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    fib6_route_config cfg;
    int err = ipv6_route_config_from_msg(skb, nlh, &cfg, extack);
    if (err) return err;
    // Tells ipv6_route_delete to remove a multipath group as a whole when no gateway is named.
    cfg.delete_all_nh = 1;
    rtnl_lock();
    // A nexthop id that does not exist is reported as invalid, instead of ending as a route that
    // was not found.
    if (cfg.nh_id && !nexthop_find(cfg.info.ns, cfg.nh_id)) {
        NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
        err = -EINVAL;
    } else {
        err = cfg.multipath ? ipv6_route_delete_multipath(&cfg, extack) : ipv6_route_delete(&cfg, extack);
    }
    rtnl_unlock();
    return err;
}

// Answers a lookup for one destination, or with the fib-match flag reports the route that matched.
// It takes no rtnl lock.
int ipv6_route_getroute(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid header for get route request");
        return -EINVAL;
    }
    rtmsg* rtm = (rtmsg*)nlmsg_data(nlh);
    nlattr* tb[RTA_FLOWLABEL + 1] = {};
    int err;
    // Strict sockets may set only what a lookup can use; other header fields and attributes are
    // refused. Other sockets get the liberal parse and have such values ignored.
    if (netlink_strict_checking_on(in_skb)) {
        if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
            rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for get route request");
            return -EINVAL;
        }
        if (rtm->rtm_flags & ~RTM_F_FIB_MATCH) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid flags for get route request");
            return -EINVAL;
        }
        err = __nla_parse(tb, RTA_FLOWLABEL, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm6_policy, NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE, extack);
        if (err < 0) return err;
        if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
            NL_SET_ERR_MSG(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
            return -EINVAL;
        }
        // A flow label has 20 bits, so 0xfffff is the largest one.
        if (tb[RTA_FLOWLABEL] && nla_get_u32(tb[RTA_FLOWLABEL]) > 0xfffff) {
            NL_SET_ERR_MSG(extack, "Invalid flow label");
            return -EINVAL;
        }
        for (int i = 0; i <= RTA_FLOWLABEL; i++) {
            if (!tb[i]) continue;
            switch (i) {
            case RTA_SRC: case RTA_DST: case RTA_IIF: case RTA_OIF: case RTA_MARK: case RTA_UID:
            case RTA_IP_PROTO: case RTA_SPORT: case RTA_DPORT: case RTA_FLOWLABEL: break;
            default:
                NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in get route request");
                return -EINVAL;
            }
        }
    } else {
        err = __nla_parse(tb, RTA_FLOWLABEL, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm6_policy, NL_VALIDATE_LIBERAL, extack);
        if (err < 0) return err;
    }
    in6_addr dst = {};
    if (tb[RTA_DST]) {
        if (nla_len(tb[RTA_DST]) < 16) return -EINVAL;
        memcpy(&dst, nla_data(tb[RTA_DST]), 16);
    }
    if (tb[RTA_SRC] && nla_len(tb[RTA_SRC]) < 16) return -EINVAL;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    if (iif && !__dev_get_by_index(ns, iif)) return -ENODEV;
    fib6_lookup_result res;
    int strict = oif ? 0x1 : 0;
    u32 type = ipv6_addr_type(&dst);
    // Scoped destinations make sense only together with an interface. If the request gave neither
    // an input nor an output interface, the next line drops the demand again, as there is no index
    // to compare with.
    if (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) strict |= 0x1;
    if (!oif && (strict & 0x1) && !iif) strict &= ~0x1;
    fib6_table_search(ns, rt6_of(ns)->main_table, iif ? iif : oif, &dst, &res, strict);
    fib6_route* rt = res.route;
    if (rt == rt6_of(ns)->null_route || res.type == RTN_THROW) return -ENETUNREACH;
    // Rejecting types answer with their own error and not with a message; throw was turned into
    // unreachable just above.
    if ((res.flags & RTF_REJECT) && fib6_reject_error(res.type)) return fib6_reject_error(res.type);
    skbuff* skb = nlmsg_new(3840, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
    dst_record* entry = nullptr;
    if (!fibmatch && !iif) {
        // An output lookup finds a path-MTU result kept for the destination.
        ipv6_flow_key fl6{};
        fl6.daddr = dst;
        fl6.oif = oif;
        entry = ip6_route_output_flags(ns, nullptr, &fl6, oif ? RT6_LOOKUP_F_IFACE : 0);
        // Only a cached result is wanted here. Any other entry is released at once, and the answer
        // is then built from the route alone.
        if (!(((ipv6_route_entry*)entry)->flags & RTF_CACHE)) {
            dst_release(entry);
            entry = nullptr;
        }
    }
    err = ipv6_route_fill(ns, skb, rt, fibmatch ? nullptr : &dst, fibmatch ? 0 : iif, RTM_NEWROUTE,
                          NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, (ipv6_route_entry*)entry, fibmatch ? nullptr : res.nh);
    // The message copies its metrics and expiry from the entry, so the entry is released only
    // after the fill.
    if (entry) dst_release(entry);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// The dump walks the tree with a walker kept between calls.
struct dump_state {
    fib6_tree_walker w;
    skbuff* skb;
    netlink_dump_state* cb;
    net* ns;
    int serial;
    bool started;
    bool done;
    bool prefix_only;
    bool filtered;
    bool dump_routes, dump_exceptions;
    u8 protocol, type;
    int ifindex;
    unsigned dumped;
    // The end routine the dump had before this one (the routing-netlink
    // wrapper's, which frees its own data): called after this one's.
    int (*prev_done)(netlink_dump_state*);
};

int path_on_ifindex(fib6_route*, fib6_nexthop* nh, void* arg) { return nh->dev && nh->dev->ifindex == *(int*)arg; }

// Tells whether the dump's filter leaves this route out. A multipath group is asked once, through
// its first member, so it passes the interface filter if any of its members uses that interface.
bool dump_skips(const dump_state* d, fib6_route* rt) {
    if (rt == rt6_of(d->ns)->null_route) return true;
    if (d->prefix_only && !(rt->flags & RTF_PREFIX_RT)) return true;
    if (d->protocol && rt->protocol != d->protocol) return true;
    if (d->type && rt->type != d->type) return true;
    if (d->ifindex) {
        int ifindex = d->ifindex;
        bool on = fib6_route_visit_paths(rt, path_on_ifindex, &ifindex);
        fib6_route* s;
        list_for_each_entry(s, &rt->siblings, siblings) on = on || path_on_ifindex(s, &s->nh, &ifindex);
        if (!on) return true;
    }
    return false;
}

struct exception_walk {
    int (*fn)(ipv6_route_entry* e, void* arg);
    void* arg;
};

int walk_path_exceptions(fib6_route*, fib6_nexthop* nh, void* arg) {
    exception_walk* w = (exception_walk*)arg;
    return route_exception_walk(nh, w->fn, w->arg);
}

// Writes a route and then the live exceptions of its nexthops, skipping
// the first skip of these messages: -1 when all are written, else how many
// are (the message is full).
struct dump_one_state {
    dump_state* d;
    fib6_route* rt;
    int skip, count;
    unsigned flags;
};

// Writes one cached result if it lies past the part already sent. A return of 1 means the message
// is full, and the entry is then not counted, so the next call starts with it.
int dump_exception(ipv6_route_entry* e, void* arg) {
    dump_one_state* o = (dump_one_state*)arg;
    if (o->count >= o->skip) {
        dump_state* d = o->d;
        if (ipv6_route_fill(d->ns, d->skb, o->rt, &e->rt_dst, 0, RTM_NEWROUTE, NETLINK_CB(d->cb->skb).portid,
                            d->cb->nlh->nlmsg_seq, o->flags, e) < 0)
            return 1;
    }
    o->count++;
    return 0;
}

// Numbers a route's messages from 0, the route first. If the route and one exception fit and the
// second exception does not, it returns 2; the next call with skip 2 passes those two and writes
// the second exception.
int fib6_route_dump_one(dump_state* d, fib6_route* rt, int skip) {
    if (dump_skips(d, rt)) return -1;
    dump_one_state o = {d, rt, skip, 0, NLM_F_MULTI | (d->filtered ? NLM_F_DUMP_FILTERED : 0u)};
    if (d->dump_routes) {
        if (o.count >= skip && ipv6_route_fill(d->ns, d->skb, rt, nullptr, 0, RTM_NEWROUTE,
                                               NETLINK_CB(d->cb->skb).portid, d->cb->nlh->nlmsg_seq, o.flags) < 0)
            return o.count;
        o.count++;
    }
    if (d->dump_exceptions) {
        exception_walk w = {dump_exception, &o};
        // Covers the paths of the route itself; the siblings are separate routes and are walked
        // after it.
        if (fib6_route_visit_paths(rt, walk_path_exceptions, &w)) return o.count;
        fib6_route* s;
        list_for_each_entry(s, &rt->siblings, siblings) if (route_exception_walk(&s->nh, dump_exception, &o)) return o.count;
    }
    return -1;
}

// Called by the tree walker for each node with routes. A return of 1 pauses the walk with the
// position kept in the walker, and 0 lets it go on to the next node.
int fib6_dump_walk_node(fib6_tree_walker* w) {
    dump_state* d = container_of(w, dump_state, w);
    for (fib6_route* rt = w->leaf; rt; rt = rt->next) {
        int written = fib6_route_dump_one(d, rt, (int)w->skip_in_node);
        if (written >= 0) {
            // Full: this route again next time, past what it already wrote.
            w->leaf = rt;
            w->skip_in_node = (unsigned)written;
            return 1;
        }
        d->dumped++;
        w->skip_in_node = 0;
        // A multipath group is one message.
        if (rt->nsiblings) rt = list_last_entry(&rt->siblings, fib6_route, siblings);
    }
    w->leaf = nullptr;
    return 0;
}

// Ends a dump, finished or broken off. A walker still linked must be unlinked before its memory
// goes, and the previous end routine is read out before the state is freed.
int dump_done(netlink_dump_state* cb) {
    dump_state* d = (dump_state*)cb->args[0];
    int (*prev_done)(netlink_dump_state*) = nullptr;
    if (d) {
        if (d->started) fib6_tree_walker_unlink(d->ns, &d->w);
        prev_done = d->prev_done;
        kfree(d);
        cb->args[0] = 0;
    }
    return prev_done ? prev_done(cb) : 0;
}

// Walks one table for a dump: from the root the first time, then on from
// where the last message filled, or from the root again past the routes
// already dumped when the table changed in between. Positive: the message
// is full.
int fib6_dump_one_table(fib6_route_table* t, dump_state* d) {
    net* ns = d->ns;
    int res;
    spin_lock_bh(&t->lock);
    if (!d->started) {
        d->started = true;
        d->serial = t->root.serial;
        d->w.count = 0;
        d->w.skip = 0;
        d->w.state = FIB6_WALK_LEFT;
        d->w.node = &t->root;
        fib6_tree_walker_link(ns, &d->w);
        res = fib6_tree_walker_resume(&d->w);
    } else {
        // The saved position may no longer exist in a changed tree. The walk restarts and passes
        // as many nodes as it had counted, so routes added or removed meanwhile can shift what is
        // repeated or left out.
        if (t->root.serial != d->serial) {
            d->serial = t->root.serial;
            d->w.state = FIB6_WALK_LEFT;
            d->w.node = &t->root;
            d->w.skip = d->w.count;
            d->w.count = 0;
            d->w.skip_in_node = 0;
        }
        res = fib6_tree_walker_resume(&d->w);
    }
    // The walk is over or has failed, so nothing is left to resume. Clearing started also keeps
    // dump_done from unlinking the walker a second time.
    if (res <= 0) {
        fib6_tree_walker_unlink(ns, &d->w);
        d->started = false;
        d->w.node = nullptr;
    }
    spin_unlock_bh(&t->lock);
    return res;
}

// Called again for each message of the dump. The first call sets up the state and its filters, and
// later calls resume the walk from it.
int fib6_dump_routes(skbuff* skb, netlink_dump_state* cb) {
    net* ns = sock_net(skb->sk);
    const nlmsghdr* nlh = cb->nlh;
    dump_state* d = (dump_state*)cb->args[0];
    if (!d) {
        d = (dump_state*)kzalloc(sizeof(dump_state), GFP_ATOMIC);
        if (!d) return -ENOMEM;
        d->ns = ns;
        d->dump_routes = d->dump_exceptions = true;
        if (nlh->nlmsg_len >= (u32)NLMSG_LENGTH(sizeof(rtmsg))) {
            const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
            if (cb->strict_check) {
                // A strict request asks for the cached results or the routes.
                if (rtm->rtm_flags & RTM_F_CLONED) d->dump_routes = false;
                else d->dump_exceptions = false;
                d->protocol = rtm->rtm_protocol;
                d->type = rtm->rtm_type;
                d->filtered = d->protocol || d->type;
                nlattr* tb[RTA_MAX + 1] = {};
                if (__nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                                rtm6_policy, NL_VALIDATE_LIBERAL, cb->extack) == 0 &&
                    tb[RTA_OIF]) {
                    d->ifindex = (int)nla_get_u32(tb[RTA_OIF]);
                    d->filtered = true;
                }
                if (tb[RTA_TABLE] && nla_get_u32(tb[RTA_TABLE]) != RT6_TABLE_MAIN) {
                    NL_SET_ERR_MSG(cb->extack, "ipv6: FIB table does not exist");
                    kfree(d);
                    return -ENOENT;
                }
                if (rtm->rtm_table && rtm->rtm_table != RT6_TABLE_MAIN) {
                    NL_SET_ERR_MSG(cb->extack, "ipv6: FIB table does not exist");
                    kfree(d);
                    return -ENOENT;
                }
            }
            d->prefix_only = rtm->rtm_flags & RTM_F_PREFIX;
        }
        // From here on the state belongs to the callback record and dump_done frees it. The error
        // returns above come before this and free it themselves.
        cb->args[0] = (long)d;
        d->prev_done = cb->done;
        cb->done = dump_done;
    }
    if (d->done) return 0;
    fib6_route_table* t = rt6_of(ns)->main_table;
    // Message buffer and callback record are set afresh in each call, since the next call may come
    // with different ones.
    d->skb = skb;
    d->cb = cb;
    d->w.func = fib6_dump_walk_node;
    d->w.root = &t->root;
    int res = fib6_dump_one_table(t, d);
    if (res < 0) return res;
    if (res > 0) return (int)skb->len;
    // A dump ends when a call returns 0, so the last part still returns its length and the call
    // after it sees done.
    d->done = true;
    return (int)skb->len;
}

const rtnl_handler_spec route_handlers[] = {
    {nullptr, 10, RTM_NEWROUTE, ipv6_route_newroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELROUTE, ipv6_route_delroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETROUTE_, ipv6_route_getroute, fib6_dump_routes,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

} // namespace

// Announces a route to the listeners of the group. Without a namespace there is nobody to tell and
// it returns quietly.
extern "C" void ipv6_route_notify(int event, fib6_route* rt, nl_route_info* info, unsigned flags) {
    net* ns = info ? info->ns : nullptr;
    if (!ns) return;
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    // Allocated atomically because callers may hold the table lock, as ipv6_route_delete does for
    // a multipath group.
    skbuff* skb = nlmsg_new(324 + 32, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = ipv6_route_fill(ns, skb, rt, nullptr, 0, event, info->portid, seq, flags);
        if (err >= 0) {
            rtnl_send_notification(skb, ns, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Reached when no message could be sent; the listeners get an error and so learn that they
    // missed a change.
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_ROUTE, err);
}

// One announcement for a multipath group: the message of its first member
// carries every member (last is the member that joined last).
extern "C" void ipv6_route_notify_multipath(fib6_route* first, fib6_route* last, nl_route_info* info, unsigned flags) {
    (void)last;
    ipv6_route_notify(RTM_NEWROUTE, first, info, flags);
}

extern "C" void ipv6_route_notify_replace(net* ns, fib6_route* rt, nl_route_info* info) {
    nl_route_info i = info ? *info : nl_route_info{nullptr, ns, 0, false, false};
    i.ns = ns;
    // 0x100 is the netlink replace flag, which tells listeners that an existing route was
    // exchanged.
    ipv6_route_notify(RTM_NEWROUTE, rt, &i, 0x100);
}

// Hardware-offload state reported by a routing-notifier listener; a
// change is announced when the namespace asks for it.
extern "C" void fib6_route_offload_flags_set(net* ns, fib6_route* rt, bool offload, bool trap, bool offload_failed) {
    if (rt->offload == offload && rt->trap == trap && rt->offload_failed == offload_failed) return;
    u8 mode = ns->ipv6.sysctl.fib_notify_on_flag_change;
    bool failed_changed = rt->offload_failed != offload_failed;
    rt->offload = offload;
    rt->trap = trap;
    // In mode 2 only a change of the failed state is announced. In mode 0 nothing is, and any
    // other mode announces each change.
    if (mode != 2 || failed_changed) rt->offload_failed = offload_failed;
    // The new state is stored before this point, so it is kept even when no message goes out. A
    // route without a node is not in the tree and is never announced.
    if (!rt->node || !mode || (mode == 2 && !failed_changed)) return;
    nl_route_info info = {nullptr, ns, 0, false, false};
    ipv6_route_notify(RTM_NEWROUTE, rt, &info, 0);
}

// ---- /proc/net/ipv6_route and rt6_stats ----

namespace {

// The routes of the table in walk order, copied under the table lock.
// A reader of /proc/net/ipv6_route: its walker stops at each route to
// show; a read starts again from the root past the routes shown before,
// as does a walk whose table changed under it.
struct route_proc_iter {
    net* ns;
    fib6_tree_walker w;
    fib6_route_table* table;
    s32 serial;
    unsigned skip;   // routes still to pass in walk order
    unsigned shown;  // routes passed or shown in this read
    bool linked;
};

}  // namespace

// Passes the node's routes a reader already saw (and the null route);
// 1 with the leaf at the next route to show, 0 when the node is used up.
extern "C" int ipv6_route_proc_skip(fib6_tree_walker* w) {
    route_proc_iter* it = (route_proc_iter*)w->arg;
    fib6_route* null_route = rt6_of(it->ns)->null_route;
    fib6_route* rt = w->leaf;
    for (; rt; rt = rt->next) {
        // The null route is neither shown nor counted, so skip and shown refer to visible routes
        // only.
        if (rt == null_route) continue;
        if (!it->skip) break;
        it->skip--;
        it->shown++;
    }
    w->leaf = rt;
    return rt ? 1 : 0;
}

namespace {

// Links a fresh walker at the root. The serial number recorded with it later shows whether the
// saved position still holds.
void route_proc_walk_from_root(route_proc_iter* it) {
    it->w = {};
    it->w.root = it->w.node = &it->table->root;
    it->w.state = FIB6_WALK_LEFT;
    it->w.func = ipv6_route_proc_skip;
    it->w.arg = it;
    it->serial = it->table->root.serial;
    fib6_tree_walker_link(it->ns, &it->w);
    it->linked = true;
}

// The next route of the walk: on in the node, else on in the tree.
fib6_route* route_proc_next(route_proc_iter* it, fib6_route* cur) {
    fib6_route* null_route = rt6_of(it->ns)->null_route;
    // Stays in the node as long as it has routes, which needs no table lock since the reader is
    // inside an RCU read section.
    if (cur) {
        it->shown++;
        for (fib6_route* rt = cur->next; rt; rt = rt->next)
            if (rt != null_route) return rt;
    }
    if (!it->linked) return nullptr;
    spin_lock_bh(&it->table->lock);
    // The table changed, so the walk begins again and passes what was shown. After 5 routes skip
    // becomes 5 and shown 0; ipv6_route_proc_skip counts shown back up to 5 and stops at the
    // sixth.
    if (it->table->root.serial != it->serial) {
        it->serial = it->table->root.serial;
        it->w.state = FIB6_WALK_LEFT;
        it->w.node = &it->table->root;
        it->skip = it->shown;
        it->shown = 0;
    }
    // An empty leaf tells the walker that this node is used up.
    it->w.leaf = nullptr;
    int r = fib6_tree_walker_resume(&it->w);
    spin_unlock_bh(&it->table->lock);
    if (r > 0) return it->w.leaf;
    // The walk is finished. Clearing linked keeps route_proc_stop from unlinking the walker again.
    fib6_tree_walker_unlink(it->ns, &it->w);
    it->linked = false;
    return nullptr;
}

// Each read begins here with a new walk and passes the *pos routes shown by earlier reads. The RCU
// read lock taken here is held until route_proc_stop, which seq_file calls even when this returns
// null.
void* route_proc_start(seq_file* m, s64* pos) {
    route_proc_iter* it = (route_proc_iter*)m->sf_private;
    rcu_read_lock();
    it->table = rt6_of(it->ns)->main_table;
    it->skip = (unsigned)*pos;
    it->shown = 0;
    route_proc_walk_from_root(it);
    return route_proc_next(it, nullptr);
}

void* route_proc_seq_next(seq_file* m, void* v, s64* pos) {
    ++*pos;
    return route_proc_next((route_proc_iter*)m->sf_private, (fib6_route*)v);
}

void route_proc_stop(seq_file* m, void*) {
    route_proc_iter* it = (route_proc_iter*)m->sf_private;
    if (it->linked) {
        fib6_tree_walker_unlink(it->ns, &it->w);
        it->linked = false;
    }
    rcu_read_unlock();
}

int route_proc_show(seq_file* m, void* v) {
    fib6_route* rt = (fib6_route*)v;
    const fib6_nexthop* nh = fib6_route_first_path(rt);
    bool gw = nh && nh->gw_family;
    seq_printf(m, "%pi6 %02x ", &rt->dst, rt->dst_len);
    // The source prefix column is constant, as routes with a source prefix are refused when they
    // are configured.
    seq_puts(m, "00000000000000000000000000000000 00 ");
    if (gw) seq_printf(m, "%pi6", &nh->gateway);
    else seq_puts(m, "00000000000000000000000000000000");
    // Route creation removed the gateway flag, so it is derived again from the nexthop for this
    // output.
    u32 flags = rt->flags | (gw ? RTF_GATEWAY : 0);
    seq_printf(m, " %08x %08x %08x %08x %8s\n", rt->metric, refcount_read(&rt->refs) - 1, 0u, flags,
               nh && nh->dev ? nh->dev->name : "");
    return 0;
}

const seq_ops route_proc_ops = {route_proc_start, route_proc_stop, route_proc_seq_next, route_proc_show};

int rt6_stats_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    const fib6_route_stats& s = rt6_of(ns)->stats;
    seq_printf(m, "%04x %04x %04x %04x %04x %04x %04x\n", s.nodes, s.route_nodes, s.routes_alloc, s.routes_in_tree,
               s.cached_routes, 0u, s.discarded_routes);
    return 0;
}

// Write-only setting that starts a garbage collection. The value is stored first and then used: a
// positive one is passed on as the delay, while zero or less runs with delay 0 and the last
// argument false.
int flush_handler(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos) {
    if (!write) return -EINVAL;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (ret) return ret;
    netns_ipv6_route* r = (netns_ipv6_route*)t->extra1;
    fib6_gc_run(r->flush_delay > 0 ? (unsigned long)r->flush_delay : 0, r->ns, r->flush_delay > 0);
    return 0;
}

const unsigned u8_zero = 0, u8_one = 1;

// The data member holds the field's offset in the namespace's record and not an address;
// route_net_init turns it into a pointer in each namespace's copy.
#define R(name, field, handler, mode) {name, (void*)offsetof(netns_ipv6_route, field), sizeof(int), mode, handler, nullptr, nullptr, nullptr}
// The order matters, because some namespaces get only the first entry. The two gc_min_interval
// settings show one field in different units.
const ctl_table route_table_template[] = {
    R("max_size", max_size, proc_dointvec, 0644),
    R("gc_thresh", gc_thresh, proc_dointvec, 0644),
    R("flush", flush_delay, flush_handler, 0200),
    R("gc_min_interval", gc_min_interval, proc_dointvec_jiffies, 0644),
    R("gc_timeout", gc_timeout, proc_dointvec_jiffies, 0644),
    R("gc_interval", gc_interval, proc_dointvec_jiffies, 0644),
    R("gc_elasticity", gc_elasticity, proc_dointvec, 0644),
    R("mtu_expires", mtu_expires, proc_dointvec_jiffies, 0644),
    R("min_adv_mss", min_adv_mss, proc_dointvec, 0644),
    R("gc_min_interval_ms", gc_min_interval, proc_dointvec_msecs, 0644),
    {"skip_notify_on_dev_down", (void*)offsetof(netns_ipv6_route, skip_notify_on_dev_down), 1, 0644,
     sysctl_handle_u8_minmax, (void*)&u8_zero, (void*)&u8_one, nullptr},
};
#undef R
constexpr unsigned route_table_size = sizeof(route_table_template) / sizeof(route_table_template[0]);

// Keeps a namespace's table copy and its registration together, so that they can be unregistered
// and freed as one.
struct route_sysctl {
    ctl_table entries[route_table_size];
    sysctl_table_head* head;
};

int route_net_init(net* ns) {
    netns_ipv6_route* r = rt6_of(ns);
    route_sysctl* rs = (route_sysctl*)kzalloc(sizeof(route_sysctl), GFP_KERNEL);
    if (!rs) return -ENOMEM;
    memcpy(rs->entries, route_table_template, sizeof(route_table_template));
    for (unsigned i = 0; i < route_table_size; i++) {
        rs->entries[i].data = (char*)r + (size_t)route_table_template[i].data;
        if (rs->entries[i].handler == flush_handler) rs->entries[i].extra1 = r;
    }
    // A namespace owned by another user namespace than the initial one gets just the first
    // setting, max_size.
    unsigned count = ns->owner_ns == init_net.owner_ns ? route_table_size : 1;
    rs->head = net_sysctl_register(ns, "net/ipv6/route", rs->entries, count);
    if (!rs->head) {
        kfree(rs);
        return -ENOMEM;
    }
    bool routes = proc_create_net_data("ipv6_route", 0444, ns->proc_net, &route_proc_ops, sizeof(route_proc_iter), nullptr);
    if (!routes || !proc_net_create_single_show("rt6_stats", 0444, ns->proc_net, rt6_stats_show, nullptr)) {
        // Only what was made is taken away.
        if (routes) remove_proc_entry("ipv6_route", ns->proc_net);
        unregister_sysctl_table(rs->head);
        kfree(rs);
        return -ENOMEM;
    }
    // Stored only after every step succeeded, and route_net_exit frees it from here.
    ns->ipv6.rt6_sysctl = rs;
    return 0;
}

void route_net_exit(net* ns) {
    remove_proc_entry("rt6_stats", ns->proc_net);
    remove_proc_entry("ipv6_route", ns->proc_net);
    route_sysctl* rs = (route_sysctl*)ns->ipv6.rt6_sysctl;
    if (rs) {
        // Unregistering comes before the free, since the registered entries lie inside this
        // allocation.
        unregister_sysctl_table(rs->head);
        kfree(rs);
        ns->ipv6.rt6_sysctl = nullptr;
    }
}

pernet_operations route_net_ops = {{}, route_net_init, route_net_exit, nullptr};

} // namespace

// Sets up policy, tree, namespace parts and handlers in that order, so requests can arrive only
// when everything they use exists. A failure jumps to the label that undoes just the steps already
// done.
extern "C" int ipv6_route_init() {
    policy_init();
    int err = fib6_tree_init();
    if (err) return err;
    err = register_pernet_subsys(&route_net_ops);
    if (err) goto out_tree;
    err = rtnl_register_handlers(route_handlers, 3);
    if (err) goto out_net;
    return 0;
out_net:
    unregister_pernet_subsys(&route_net_ops);
out_tree:
    fib6_exit();
    return err;
}

// Undoes the set-up in reverse, handlers first, so that no new request reaches a tree being taken
// down.
extern "C" void ipv6_route_cleanup() {
    rtnl_unregister_handlers(route_handlers, 3);
    unregister_pernet_subsys(&route_net_ops);
    fib6_exit();
}
