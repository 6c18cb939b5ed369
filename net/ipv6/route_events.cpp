// How IPv6 routes answer the network: path-MTU reports and redirects
// become route exceptions, failed transmissions unreachable ones; device
// events (up, down, carrier, MTU, unregister) mark, rebalance or remove
// routes; router advertisements install and purge default routers.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/icmp.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/neighbour.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

// Turns network events into changes of routes and of the entries made from them. Path-MTU reports
// and redirects take an entry, recover its route and path with result_of_entry, clone a /128 entry
// for the one destination and insert it as an exception, so the shared route itself stays
// unchanged. Device events travel in a device_event through a table sweep to a callback that
// judges one route at a time. Entries already handed out notice a change through the serial of
// their route's node, which ipv6_entry_check compares with the holder's cookie. Default routers
// sit at the root node of the main table, and a flag on that table lets the purge skip its walk.
netns_ipv6_route* rt6_of(net* ns) { return ns->ipv6.rt6; }
ipv6_route_entry* as_rt6(dst_record* d) { return (ipv6_route_entry*)d; }

// The result an entry was made from: its route and the path it uses;
// false when the route no longer has that path.
bool result_of_entry(fib6_lookup_result* res, fib6_route* rt, const ipv6_route_entry* e) {
    res->route = rt;
    res->nh = fib6_route_path_of_entry(rt, e);
    // Flags come from the route and not from the entry, so per-entry state such as RTF_CACHE or
    // RTF_MODIFIED does not leak into a clone.
    res->flags = rt->flags;
    res->type = rt->type;
    // Callers must test this before cloning, because ipv6_entry_cache_clone reads res->nh without
    // a check.
    return res->nh != nullptr;
}

// The entry's MTU drops to mtu for mtu_expires.
void entry_take_mtu(ipv6_route_entry* rt, u32 mtu, net* ns) {
    dst_record* dst = &rt->dst;
    // ipv6_entry_fill points an entry at its route's own metrics and marks them read-only. Writing
    // there would change the MTU for the route and all entries sharing it, so the entry first gets
    // a private copy.
    u32* m = (dst->metrics_word & DST_METRICS_READ_ONLY) ? dst->ops->cow_metrics(dst, dst->metrics_word)
                                                         : dst_metrics_ptr(dst);
    // Without a writable array the entry keeps its old MTU and its old expiry.
    if (!m) return;
    if (!(dst->metrics_word & DST_METRICS_FLAGS)) dst->metrics_word |= DST_METRICS_REFCOUNTED;
    m[RTAX_MTU - 1] = mtu;
    rt->flags |= RTF_MODIFIED;
    fib6_route* from = READ_ONCE(rt->from);
    // An entry that has no expiry of its own starts from its route's, so the reduced MTU cannot
    // outlive the route.
    if (!(rt->flags & RTF_EXPIRES) && from && fib6_route_expires(from)) dst->expires = from->expires;
    unsigned long exp = jiffies + (unsigned long)rt6_of(ns)->mtu_expires;
    // An expires of 0 means unset in the test below, so a sum that wraps to exactly 0 is moved to
    // 1.
    if (!exp) exp = 1;
    // The earlier time wins: with a route expiring in 100 s and an mtu_expires of 600 s the entry
    // still ends after 100 s, while an entry without any expiry gets the full 600 s.
    if (!dst->expires || time_before(exp, dst->expires)) dst->expires = exp;
    rt->flags |= RTF_EXPIRES;
}

}  // namespace

// ---- path MTU ----

extern "C" void ipv6_pmtu_apply(dst_record* dst, const sock* sk, const ipv6hdr* iph, u32 mtu, bool confirm) {
    ipv6_route_entry* rt = as_rt6(dst);
    const in6_addr* daddr = iph ? &iph->daddr : sk ? sk_v6_daddr(sk) : nullptr;
    const in6_addr* saddr = iph ? &iph->saddr : nullptr;
    // This precedes the MTU tests, so the neighbour is confirmed even when the report itself is
    // then ignored.
    if (confirm && daddr && dst->ops->confirm_neigh) dst->ops->confirm_neigh(dst, daddr);
    if (!dst->dev || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU))) return;
    // Reports below the minimum MTU or not lowering it change nothing.
    if (mtu < 1280 || mtu >= dst->ops->mtu(dst)) return;
    net* ns = dev_net(dst->dev);
    fib6_route* from = READ_ONCE(rt->from);
    // A per-CPU entry, or one with a route behind it, is shared by other destinations and must be
    // cloned. Already cached entries, and those with no route such as the ones from
    // ipv6_icmp_entry_alloc, are changed directly.
    bool may_cache = !(rt->flags & RTF_CACHE) && ((rt->flags & RTF_PCPU) || from);
    if (!may_cache) {
        entry_take_mtu(rt, mtu, ns);
        if (rt->flags & RTF_CACHE) route_exception_touch(rt);
        return;
    }
    if (!daddr || !from) return;
    fib6_lookup_result res;
    rcu_read_lock();
    bool has_path = result_of_entry(&res, from, rt);
    rcu_read_unlock();
    if (!has_path) return;
    ipv6_route_entry* nrt = ipv6_entry_cache_clone(ns, &res, daddr, saddr);
    if (!nrt) return;
    entry_take_mtu(nrt, mtu, ns);
    // A nonzero result means the exception was not taken over, so the clone is freed here.
    if (route_exception_insert(nrt, &res)) dst_release_at_once(&nrt->dst);
}

extern "C" void ipv6_entry_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool confirm) {
    const ipv6hdr* iph = skb && skb_network_header(skb) ? ipv6_hdr(skb) : nullptr;
    ipv6_pmtu_apply(dst, sk, iph, mtu, confirm);
}

// A too-big report quoting a packet this host sent (skb->data at the
// quoted header): the path's MTU for its destination drops.
extern "C" void ipv6_update_pmtu(skbuff* skb, net* ns, be32 mtu, int oif, u32 mark, u32 uid) {
    const ipv6hdr* inner = (const ipv6hdr*)skb->data;
    ipv6_flow_key fl6{};
    fl6.oif = oif;
    // An explicit mark wins; otherwise the report's own mark is used only if fwmark_reflect is on,
    // and 0 if not.
    fl6.mark = mark ? mark : ns->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;
    fl6.daddr = inner->daddr;
    fl6.saddr = inner->saddr;
    fl6.flowlabel = inner->word0 & IPV6_FLOWINFO_MASK;
    fl6.uid = uid;
    dst_record* d = ip6_route_output_flags(ns, nullptr, &fl6, 0);
    // A lookup that ended in an error entry has no path to adjust, but its reference is still
    // dropped below.
    if (!d->error) ipv6_pmtu_apply(d, nullptr, inner, be32_to_cpu(mtu), true);
    dst_release(d);
}

extern "C" void ipv6_socket_update_pmtu(skbuff* skb, sock* sk, be32 mtu) {
    ipv6_update_pmtu(skb, sock_net(sk), mtu, sk->sk_bound_dev_if, sk->sk_mark, (u32)sk->sk_uid);
    // A connected datagram socket whose route just lost its validity gets
    // a fresh one at once.
    dst_record* dst = READ_ONCE(sk->sk_dst_cache);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    // ipv6_entry_alloc creates entries with obsolete at -1, so even a healthy entry passes the
    // obsolete test and it is check that decides. Null from check means the entry is stale for the
    // cookie the socket stored.
    if (!dst || !dst->obsolete || !np || dst->ops->check(dst, np->dst_cookie)) return;
    bh_lock_sock(sk);
    // A socket in use by its owner is left as it is, and IPv4-mapped peers have no IPv6 route to
    // refresh.
    if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(sk_v6_daddr(sk))) ipv6_datagram_dst_update(sk, false);
    bh_unlock_sock(sk);
}

// ---- redirects ----

// A redirect message at the packet's transport header tells this host a
// better first hop for a destination: it becomes an exception of the
// route the entry came from.
extern "C" void ipv6_entry_redirect(dst_record* dst, sock*, skbuff* skb) {
    // Fixed part of the message: 8 bytes of header fields and two 16-byte addresses, 40 bytes in
    // all. A message of 48 bytes thus leaves an optlen of 8.
    struct rd_msg {
        u8 type, code;
        u16 checksum;
        u32 reserved;
        in6_addr target, dest;
    };
    net_device* dev = skb->dev;
    const u8* msgp = skb_transport_header(skb);
    int optlen = (int)(skb_tail_pointer(skb) - msgp) - (int)sizeof(rd_msg);
    if (optlen < 0) return;
    const rd_msg* msg = (const rd_msg*)msgp;
    if (ipv6_addr_is_multicast(&msg->dest)) return;
    // A target equal to the destination says the destination is itself a neighbour; any other
    // target is a router and must be a link-local unicast address.
    bool on_link = ipv6_addr_equal(&msg->dest, &msg->target);
    if (!on_link && ipv6_addr_type(&msg->target) != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) return;
    inet6_device* idev = inet6_dev_peek(dev);
    // A forwarding node takes no redirects, whatever accept_redirects says.
    if (!idev || idev->conf.forwarding || !idev->conf.accept_redirects) return;
    ndisc_options ndopts;
    if (!ndisc_options_parse(dev, (u8*)msgp + sizeof(rd_msg), optlen, &ndopts)) return;
    const u8* lladdr = nullptr;
    // The link-layer option may be absent, leaving lladdr null, but one that is present and
    // malformed discards the whole message.
    if (ndopts.nd_opts_tgt_lladdr) {
        lladdr = ndisc_option_lladdr(ndopts.nd_opts_tgt_lladdr, dev);
        if (!lladdr) return;
    }
    ipv6_route_entry* rt = as_rt6(dst);
    if (rt->flags & RTF_REJECT) return;
    // The redirect came from the present first hop, which proves it reachable. The callback
    // confirms the entry's gateway if it has one, and uses the sender's address only for an entry
    // that is neither gatewayed nor cached.
    if (dst->ops->confirm_neigh) dst->ops->confirm_neigh(dst, &ipv6_hdr(skb)->saddr);
    neighbour* n = neigh_find_entry(&nd_tbl, &msg->target, dev);
    if (!n) n = neigh_create_entry(&nd_tbl, &msg->target, dev, true);
    if (IS_ERR_OR_NULL(n)) return;
    u32 flags = NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_WEAK_OVERRIDE;
    // Only a target other than the destination is known to be a router.
    if (!on_link) flags |= NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER;
    ndisc_entry_update(dev, n, lladdr, NUD_STALE, flags, NDISC_REDIRECT, &ndopts);
    fib6_route* from = READ_ONCE(rt->from);
    net* ns = dev_net(dev);
    fib6_lookup_result res;
    rcu_read_lock();
    bool has_path = from && result_of_entry(&res, from, rt);
    rcu_read_unlock();
    if (has_path) {
        ipv6_route_entry* nrt = ipv6_entry_cache_clone(ns, &res, &msg->dest, nullptr);
        if (nrt) {
            // Assigned, not added, so flags the clone took from the route are dropped. On link,
            // RTF_GATEWAY goes too and entry_neighbour_addr then resolves rt_dst, the destination
            // itself.
            nrt->flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
            if (on_link) nrt->flags &= ~RTF_GATEWAY;
            nrt->gateway = msg->target;
            if (route_exception_insert(nrt, &res)) {
                dst_release_at_once(&nrt->dst);
            } else {
                netevent_redirect6 ev = {dst, &nrt->dst, &msg->dest, n};
                netevent_notify(NETEVENT_REDIRECT, &ev);
            }
        }
    }
    neigh_release_ref(n);
}

namespace {

// Finds the entry the redirect is about, passing the sender's address to the lookup, and holds it
// until the redirect has been applied.
void redirect_with_flow(skbuff* skb, net* ns, ipv6_flow_key* fl6) {
    ipv6_route_entry* e = ipv6_redirect_route(ns, fl6, &ipv6_hdr(skb)->saddr);
    ipv6_entry_redirect(&e->dst, nullptr, skb);
    dst_release(&e->dst);
}

}  // namespace

// skb->data holds the header the redirect quotes.
extern "C" void ipv6_redirect(skbuff* skb, net* ns, int oif, u32 mark, u32 uid) {
    const ipv6hdr* iph = (const ipv6hdr*)skb->data;
    ipv6_flow_key fl6{};
    fl6.iif = 1;
    fl6.oif = oif;
    fl6.mark = mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = iph->word0 & IPV6_FLOWINFO_MASK;
    fl6.uid = uid;
    redirect_with_flow(skb, ns, &fl6);
}

// A redirect without the quoted packet: its own destination says whom.
extern "C" void ipv6_redirect_bare(skbuff* skb, net* ns, int oif) {
    const u8* msg = skb_transport_header(skb);
    ipv6_flow_key fl6{};
    fl6.iif = 1;
    fl6.oif = oif;
    memcpy(&fl6.daddr, msg + 8 + 16, 16);
    // The redirect was addressed to this host, so its destination serves as the flow's source.
    fl6.saddr = ipv6_hdr(skb)->daddr;
    redirect_with_flow(skb, ns, &fl6);
}

extern "C" void ipv6_socket_redirect(skbuff* skb, sock* sk) {
    ipv6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark, (u32)sk->sk_uid);
}

// ---- link failure ----

extern "C" void ipv6_entry_link_failure(skbuff* skb) {
    // Sent before the entry is looked at, so a packet without one still gets its error.
    icmp6_send(skb, 1, 3, 0, nullptr);
    ipv6_route_entry* rt = (ipv6_route_entry*)skb_dst(skb);
    if (!rt) return;
    rcu_read_lock();
    // A cached entry concerns one destination, so only that exception goes and the route stays.
    if (rt->flags & RTF_CACHE) {
        route_exception_remove_entry(rt);
    } else {
        fib6_route* from = READ_ONCE(rt->from);
        // Every entry cached from a learned default route fails its next check.
        if (from && from->node && (rt->flags & RTF_DEFAULT)) WRITE_ONCE(from->node->serial, -1);
    }
    rcu_read_unlock();
}

// ---- device events ----

namespace {

// Argument shared by the MTU, up and down sweeps. Each caller sets the fields its callback reads
// and leaves the others 0: mtu is the new device MTU, nh_flags the nexthop flags to clear.
struct device_event {
    net_device* dev;
    unsigned long event;
    unsigned mtu;
    u8 nh_flags;
};

int mtu_change_path(fib6_route* rt, fib6_nexthop* nh, void* arg) {
    const device_event* e = (const device_event*)arg;
    if (nh->dev != e->dev) return 0;
    unsigned old = (unsigned)inet6_dev_peek(e->dev)->conf.mtu;
    unsigned cur = rt->metrics ? rt->metrics[RTAX_MTU - 1] : 0;
    // A route metric follows the device if it would exceed the new MTU or if it equalled the old
    // one. Going from 1500 to 1400, a metric of 1450 becomes 1400 and 1300 stays; going from 1500
    // to 9000, 1500 becomes 9000 and 1400 stays. An unset metric remains unset.
    if (cur && (cur >= e->mtu || cur == old)) fib6_route_set_metric(rt, RTAX_MTU, e->mtu);
    route_exception_mtu_change(nh, old, e->mtu);
    return 0;
}

int mtu_change_one(fib6_route* rt, void* arg) {
    const device_event* e = (const device_event*)arg;
    if (!inet6_dev_peek(e->dev)) return 0;
    // A locked MTU exempts the whole route, its exceptions included.
    if (rt->metrics && (rt->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU))) return 0;
    rcu_read_lock();
    fib6_route_visit_paths(rt, mtu_change_path, (void*)e);
    rcu_read_unlock();
    return 0;
}

int device_up_one(fib6_route* rt, void* arg) {
    const device_event* e = (const device_event*)arg;
    if (rt->nh.dev != e->dev || rt == rt6_of(dev_net(e->dev))->null_route) return 0;
    rt->nh.nh_flags &= (u8)~e->nh_flags;
    fib6_update_serial_to_root(dev_net(e->dev), rt);
    fib6_multipath_rebalance(rt);
    return 0;
}

// The members of rt's multipath group that the event leaves unusable.
unsigned group_members_down(fib6_route* rt, const net_device* dev) {
    // The sibling list does not yield rt itself, so rt is counted first and the total can reach
    // nsiblings + 1.
    unsigned n = (rt->nh.dev == dev || (rt->nh.nh_flags & RTNH_F_DEAD)) ? 1 : 0;
    fib6_route* s;
    list_for_each_entry(s, &rt->siblings, siblings) n += (s->nh.dev == dev || (s->nh.nh_flags & RTNH_F_DEAD));
    return n;
}

bool group_uses(fib6_route* rt, const net_device* dev) {
    if (rt->nh.dev == dev) return true;
    fib6_route* s;
    list_for_each_entry(s, &rt->siblings, siblings) if (s->nh.dev == dev) return true;
    return false;
}

// Decides one route's fate for a sweep: -1 has it removed, 0 keeps it. Unregistering judges each
// route by its own device, going down judges a multipath group as a whole, and a carrier change
// only marks.
int device_down_one(fib6_route* rt, void* arg) {
    const device_event* e = (const device_event*)arg;
    net* ns = dev_net(e->dev);
    if (rt == rt6_of(ns)->null_route) return 0;
    switch (e->event) {
    case NETDEV_UNREGISTER: return rt->nh.dev == e->dev ? -1 : 0;
    case NETDEV_DOWN:
        if (rt->should_flush) return -1;
        if (!rt->nsiblings) return rt->nh.dev == e->dev ? -1 : 0;
        if (group_uses(rt, e->dev)) {
            // In a group of three (nsiblings 2) with one member already dead, losing a second
            // gives 2 and the group survives with marks; losing the last gives 3 and the whole
            // group goes.
            if (group_members_down(rt, e->dev) == rt->nsiblings + 1) {
                rt->should_flush = 1;
                fib6_route* s;
                // The flag is tested before anything else on later visits, so members on other,
                // already dead devices are removed as well although their device is not the one in
                // this event.
                list_for_each_entry(s, &rt->siblings, siblings) s->should_flush = 1;
                return -1;
            }
            auto mark = [&](fib6_route* x) {
                if (x->nh.dev == e->dev) x->nh.nh_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            };
            mark(rt);
            fib6_route* s;
            list_for_each_entry(s, &rt->siblings, siblings) mark(s);
            fib6_update_serial(ns, rt);
            fib6_multipath_rebalance(rt);
        }
        // This one visit has covered every member, which sets a kept group apart from the 0 of a
        // lone route.
        return -2;
    case NETDEV_CHANGE:
        if (rt->nh.dev != e->dev || (rt->flags & (RTF_LOCAL | RTF_ANYCAST))) return 0;
        // Losing carrier sets RTNH_F_LINKDOWN without RTNH_F_DEAD, so group_members_down does not
        // count such a member as lost.
        rt->nh.nh_flags |= RTNH_F_LINKDOWN;
        fib6_update_serial(ns, rt);
        fib6_multipath_rebalance(rt);
        return 0;
    default: return 0;
    }
}

// Clears the preferred source from routes that name the given address; the route itself always
// stays, hence the constant 0.
int drop_prefsrc_one(fib6_route* rt, void* arg) {
    inet6_address* ifp = (inet6_address*)arg;
    net* ns = dev_net(ifp->owner_dev->dev);
    if (rt == rt6_of(ns)->null_route || rt->nh_obj || !rt->prefsrc_len || !ipv6_addr_equal(&rt->prefsrc, &ifp->address))
        return 0;
    // Another assignment of the address on the route's device keeps it.
    if (rt->nh.dev && ipv6_chk_addr(ns, &ifp->address, rt->nh.dev, 0)) return 0;
    rt->prefsrc_len = 0;
    memset(&rt->prefsrc, 0, sizeof(rt->prefsrc));
    return 0;
}

int clean_gateway_one(fib6_route* rt, void* arg) { return fib6_route_clean_gateway(rt, (const in6_addr*)arg); }

}  // namespace

// Must run while the device's IPv6 record still holds the previous MTU, since mtu_change_path
// reads the old value from there.
extern "C" void ipv6_device_mtu_change(net_device* dev, unsigned mtu) {
    device_event e = {dev, 0, mtu, 0};
    fib6_sweep_all(dev_net(dev), mtu_change_one, &e);
}

extern "C" void ipv6_routes_device_up(net_device* dev, u8 nh_flags) {
    // Reviving a dead nexthop also clears its link-down mark, but only if the device has carrier;
    // otherwise that mark waits for a later call.
    if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev)) nh_flags |= RTNH_F_LINKDOWN;
    device_event e = {dev, 0, 0, nh_flags};
    fib6_sweep_all(dev_net(dev), device_up_one, &e);
}

// Routes whose nexthop device goes away are deleted (with notifications
// unless skip_notify_on_dev_down); multipath groups lose the member.
extern "C" void ipv6_routes_device_down(net_device* dev, unsigned long event) {
    net* ns = dev_net(dev);
    device_event e = {dev, event, 0, 0};
    if (rt6_of(ns)->skip_notify_on_dev_down) fib6_sweep_all_quiet(ns, device_down_one, &e);
    else fib6_sweep_all(ns, device_down_one, &e);
    // Beyond flushing uncached entries, this moves the null entry off the loopback device when
    // that is the one leaving.
    if (event == NETDEV_UNREGISTER) ipv6_entries_device_gone(dev);
}

// The device leaves IPv6: its routes as when it goes down, and the
// entries and neighbours still on it.
extern "C" void ipv6_routes_disable_device(net_device* dev, unsigned long event) {
    ipv6_routes_device_down(dev, event);
    // On NETDEV_UNREGISTER the call above has already done this flush; for other events it happens
    // only here.
    ipv6_uncached_flush_device(dev);
    neigh_flush_device_entries(&nd_tbl, dev);
}

extern "C" void ipv6_routes_drop_prefsrc(inet6_address* ifp) {
    fib6_sweep_all(dev_net(ifp->owner_dev->dev), drop_prefsrc_one, ifp);
}

extern "C" void ipv6_routes_clean_gateway(net* ns, const in6_addr* gateway) {
    fib6_sweep_all(ns, clean_gateway_one, (void*)gateway);
}

// ---- default routers ----

extern "C" fib6_route* ipv6_default_router_find(net* ns, const in6_addr* gateway, net_device* dev) {
    fib6_route_table* t = rt6_of(ns)->main_table;
    fib6_route* found = nullptr;
    rcu_read_lock();
    for (fib6_route* rt = rcu_dereference(t->root.leaf); rt; rt = rcu_dereference(rt->next)) {
        if (rt == rt6_of(ns)->null_route || !(t->root.flags & FIB6_NODE_HAS_ROUTES)) break;
        // Both flags are required, so a manually configured default route through the same gateway
        // is not mistaken for a learned one.
        if (rt->nh.dev == dev && (rt->flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
            ipv6_addr_equal(&rt->nh.gateway, gateway)) {
            found = fib6_route_hold_safe(rt) ? rt : nullptr;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

extern "C" fib6_route* ipv6_default_router_add(net* ns, const in6_addr* gateway, net_device* dev, unsigned pref,
                                               u32 metric, u32 lifetime) {
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = metric;
    cfg.ifindex = dev->ifindex;
    // The preference occupies the bits from 27 up: a pref of 1 sets bit 27, a pref of 3 sets bits
    // 27 and 28. RTF_ADDRCONF with RTF_DEFAULT is what ipv6_default_router_find looks for
    // afterwards.
    cfg.flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | (pref << 27);
    cfg.protocol = 9;  // router advertisement
    cfg.gateway = *gateway;
    cfg.expires = (unsigned long)lifetime * 1000;
    cfg.info.ns = ns;
    if (!ipv6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
        fib6_route_table* t = rt6_of(ns)->main_table;
        spinlock_bh_guard g(&t->lock);
        t->flags |= FIB6_TABLE_HAS_DEFAULT_ROUTER;
    }
    // The search also runs after a failed add, so the result is whatever matching router the table
    // holds, or null.
    return ipv6_default_router_find(ns, gateway, dev);
}

extern "C" void ipv6_default_routers_purge(net* ns) {
    fib6_route_table* t = rt6_of(ns)->main_table;
    if (!(READ_ONCE(t->flags) & FIB6_TABLE_HAS_DEFAULT_ROUTER)) return;
    // Each round picks one victim under RCU and deletes it after leaving the read section. The
    // list may have changed by then, so the walk starts again at the leaf.
    for (;;) {
        fib6_route* victim = nullptr;
        rcu_read_lock();
        for (fib6_route* rt = rcu_dereference(t->root.leaf); rt && rt != rt6_of(ns)->null_route;
             rt = rcu_dereference(rt->next)) {
            // Either flag is enough here, unlike in ipv6_default_router_find, which wants both.
            if (!(rt->flags & (RTF_DEFAULT | RTF_ADDRCONF))) continue;
            inet6_device* idev = rt->nh.dev ? inet6_dev_peek(rt->nh.dev) : nullptr;
            // An accept_ra of 2 keeps the device's routes. A route with no device or no IPv6
            // record is purged, and one already being freed is passed over.
            if ((!idev || idev->conf.accept_ra != 2) && fib6_route_hold_safe(rt)) {
                victim = rt;
                break;
            }
        }
        rcu_read_unlock();
        if (!victim) break;
        fib6_route_delete(ns, victim, false);
    }
    spinlock_bh_guard g(&t->lock);
    t->flags &= ~FIB6_TABLE_HAS_DEFAULT_ROUTER;
}
