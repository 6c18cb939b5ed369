// IPv6 route lookups: the table search with backtracking, the choice
// among a node's routes (metric order, interface and neighbour scores,
// round-robin), multipath selection by flow hash, and the resolutions that
// turn a flow into a held destination entry: output and input lookups,
// the lookup-only and redirect variants, and the store of a route in a
// connected socket.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/flow_dissector.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/neighbour.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/nexthop.h>
#include <orvex/random.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

constexpr int LOOPBACK_IFINDEX = 1;
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x2, FLOWI_FLAG_ANY_SPORT = 0x8;
// Both are refusals by sign, but match_nexthop treats them differently: -3 drops the path, while
// -1 counts as score 0 and asks for rotation.
constexpr int SCORE_FAIL_HARD = -3, SCORE_DO_RR = -1;

netns_ipv6_route* rt6_of(net* ns) { return ns->ipv6.rt6; }

// Multicast, link-local and loopback destinations are matched on their
// interface.
bool needs_strict(const in6_addr* daddr) {
    return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// An entry that exists but is not in a valid state rules the gateway out (-3). Having no entry at
// all gives only -1, so a gateway not yet resolved keeps a chance. The reference that the lookup
// took is dropped before the score is returned.
int neighbour_score(const fib6_nexthop* nh) {
    neighbour* n = neigh_find_entry(&nd_tbl, &nh->gateway, nh->dev);
    if (!n) return SCORE_DO_RR;
    int score = (READ_ONCE(n->nud_state) & NUD_VALID) ? 0 : SCORE_FAIL_HARD;
    neigh_release_ref(n);
    return score;
}

// The score of a nexthop: 2 on the wanted interface (or any without one),
// else 0; negative when it may not be used (-3) or has no neighbour entry
// (-1); INT_MIN for dead and unusable link-down nexthops.
int nexthop_score(const fib6_route* rt, const fib6_nexthop* nh, int oif, int strict) {
    if (nh->nh_flags & RTNH_F_DEAD) return -1000;
    if ((nh->nh_flags & RTNH_F_LINKDOWN) && !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE)) {
        inet6_device* idev = nh->dev ? inet6_dev_peek(nh->dev) : nullptr;
        if (!idev || idev->conf.ignore_routes_with_linkdown) return -1000;
    }
    // With oif 3, a path on interface 3 scores 2 and one on interface 4 scores 0, which the next
    // line turns into -3 under RT6_LOOKUP_F_IFACE. With oif 0 the path scores 2 even when it has
    // no device.
    int m = (!oif || (nh->dev && nh->dev->ifindex == oif)) ? 2 : 0;
    if (!m && (strict & RT6_LOOKUP_F_IFACE)) return SCORE_FAIL_HARD;
    // Without a gateway there is no router to check. A valid neighbour gives 0 and leaves m as it
    // is, so reachability can veto a path but not raise its score.
    if ((strict & RT6_LOOKUP_F_REACHABLE) && !(rt->flags & RTF_NONEXTHOP) && nh->gw_family && nh->dev) {
        int n = neighbour_score(nh);
        if (n < 0) return n;
    }
    return m;
}

struct node_match {
    fib6_route* route;
    fib6_nexthop* nh;
    int score;
    bool do_rr;
    bool blackhole;  // a blackhole object ended the scan
    int oif, strict;
};

// Takes the nexthop when it scores above the best so far.
int match_nexthop(fib6_route* rt, fib6_nexthop* nh, void* arg) {
    node_match* best = (node_match*)arg;
    int m = nexthop_score(rt, nh, best->oif, best->strict);
    bool rr = false;
    // A path without a neighbour entry competes with score 0: it loses to a 2, but wins where
    // nothing has been found yet, and do_rr then asks for rotation.
    if (m == SCORE_DO_RR) {
        rr = true;
        m = 0;
    } else if (m < 0) {
        return 0;
    }
    // Ties keep the earlier path, so the place where the scan starts decides among equals. Moving
    // rr_ptr works because of this.
    if (m <= best->score) return 0;
    best->route = rt;
    best->nh = nh;
    best->score = m;
    best->do_rr = rr;
    return 1;
}

// False when the scan stops (a blackhole object).
bool match_route(fib6_route* rt, node_match* best) {
    if (fib6_route_expired(rt)) return true;
    // A blackhole object wins whatever score is held so far, even a 2, and ends the scan. Its path
    // may be null, which result_of handles.
    if (rt->nh_obj && nexthop_is_blackhole(rt->nh_obj)) {
        best->route = rt;
        best->nh = fib6_route_first_path(rt);
        best->blackhole = true;
        best->do_rr = false;
        return false;
    }
    // Of an object's paths the first that scores is taken.
    fib6_route_visit_paths(rt, match_nexthop, best);
    return true;
}

// Fills the result so that res->nh is never null: the given path, else the object's first path,
// else the one embedded in the route. fib6_resolve reads res.nh->dev without a test and depends on
// this.
void result_of(fib6_lookup_result* res, fib6_route* rt, fib6_nexthop* nh = nullptr) {
    res->route = rt;
    res->nh = nh ? nh : rt->nh_obj ? fib6_route_first_path(rt) : &rt->nh;
    if (!res->nh) res->nh = &rt->nh;
    res->flags = rt->flags;
    res->type = rt->type;
    if (rt->nh_obj && nexthop_is_blackhole(rt->nh_obj)) {
        res->flags |= RTF_REJECT;
        res->type = RTN_BLACKHOLE;
    }
}

// The route of a node to use, scanning from the round-robin pointer
// through the routes of its metric, then the rest.
void fib6_node_select(net* ns, fib6_node* fn, int oif, int strict, fib6_lookup_result* res) {
    fib6_route* nr = rt6_of(ns)->null_route;
    result_of(res, nr);
    fib6_route* leaf = rcu_dereference(fn->leaf);
    if (!leaf || leaf == nr) return;
    fib6_route* start = READ_ONCE(fn->rr_ptr);
    if (!start) start = leaf;
    // A starting route whose prefix length differs from the node's bit is not the node's own, so
    // the null result stands and the caller backtracks.
    if (start->dst_len != fn->bit) return;
    node_match best = {nullptr, nullptr, -1, false, false, oif, strict};
    u32 metric = start->metric;
    fib6_route* cont = nullptr;
    bool go = true;
    for (fib6_route* rt = start; rt && go; rt = rcu_dereference(rt->next)) {
        if (rt->metric != metric) {
            cont = rt;
            break;
        }
        go = match_route(rt, &best);
    }
    // Wraps round to the routes before start. With A and B of metric 100, C of 200 and start at B,
    // the first loop tries B and notes C in cont, this one tries A, and C is tried only if neither
    // was taken.
    for (fib6_route* rt = leaf; rt && rt != start && go; rt = rcu_dereference(rt->next)) {
        if (rt->metric != metric) {
            cont = rt;
            break;
        }
        go = match_route(rt, &best);
    }
    if (!best.route && cont)
        for (fib6_route* rt = cont; rt && go; rt = rcu_dereference(rt->next)) go = match_route(rt, &best);
    // The chosen path has no neighbour entry, so the start moves on and the next lookup begins
    // with another route of the same metric. With A, B and C of one metric the pointer goes from A
    // to B to C and back to the leaf A.
    if (best.do_rr) {
        fib6_route* next = start->next && start->next->metric == start->metric ? start->next : leaf;
        if (next != start) {
            fib6_route_table* t = leaf->table;
            spin_lock_bh(&t->lock);
            // The route may have been taken off the node between the scan and the lock. Storing it
            // then would leave rr_ptr at a route the node no longer holds.
            if (next->node == fn) fn->rr_ptr = next;
            spin_unlock_bh(&t->lock);
        }
    }
    if (best.route) result_of(res, best.route, best.nh);
}

// Climbs to the nearest ancestor that carries routes, which means a shorter prefix. The root test
// comes before each step, so the root itself can be returned, but a call on the root gives null
// and ends the caller's climb.
fib6_node* fib6_tree_backtrack(fib6_node* fn) {
    while (!(fn->flags & FIB6_NODE_TABLE_ROOT)) {
        fn = fn->parent;
        if (fn->flags & FIB6_NODE_HAS_ROUTES) return fn;
    }
    return nullptr;
}

// The hash of the fields the namespace's policy names, from the packet
// (the header an ICMPv6 error quotes) or from the flow.
u32 hash_fields(net* ns, const ipv6_flow_key* fl6, const skbuff* skb, u32 fields, bool l4) {
    // Fields left out stay zero and so make no difference between flows. The mask bits are 0x1
    // source, 0x2 destination, 0x4 protocol, 0x8 flow label, 0x10 source port and 0x20 destination
    // port, the ports only with l4 set.
    flow_ipv6 f = {};
    const ipv6hdr* h = nullptr;
    if (skb && skb_network_header(skb)) {
        h = ipv6_hdr(skb);
        const u8* icmp = (const u8*)(h + 1);
        // Types 1 to 4 of ICMPv6 (58) are errors, with the offending packet after their 8-byte
        // header. The quoted header is used only when all of it lies before the tail; otherwise
        // the outer one serves.
        if (h->nexthdr == 58 && skb_tail_pointer(skb) >= icmp + 8 + sizeof(ipv6hdr) && icmp[0] >= 1 && icmp[0] <= 4)
            h = (const ipv6hdr*)(icmp + 8);
    }
    const in6_addr* s = h ? &h->saddr : &fl6->saddr;
    const in6_addr* d = h ? &h->daddr : &fl6->daddr;
    if (fields & 0x1) memcpy(f.saddr, s, 16);
    if (fields & 0x2) memcpy(f.daddr, d, 16);
    if (fields & 0x4) f.proto = h ? h->nexthdr : fl6->proto;
    if (fields & 0x8) f.flowlabel = h ? (h->word0 & IPV6_FLOWLABEL_MASK) : (fl6->flowlabel & IPV6_FLOWLABEL_MASK);
    if (l4) {
        if (fields & 0x10) f.sport = (fl6->flags & FLOWI_FLAG_ANY_SPORT) ? (u16)get_random_u32() : fl6->sport;
        if (fields & 0x20) f.dport = fl6->dport;
    }
    (void)ns;
    flow_keys keys;
    return flow_hash_from_ipv6_flow(&f, &keys);
}

}  // namespace

// Starts at the longest matching prefix and climbs until a node yields a usable route. res is
// filled in either case, with the null route when nothing was found.
extern "C" void fib6_table_search(net* ns, fib6_route_table* table, int oif, const in6_addr* daddr,
                                  fib6_lookup_result* res, int strict) {
    fib6_route* nr = rt6_of(ns)->null_route;
    rcu_read_lock();
    fib6_node* saved = fib6_tree_lookup(&table->root, daddr);
    fib6_node* fn = saved;
    result_of(res, nr);
    while (fn) {
        fib6_node_select(ns, fn, oif, strict, res);
        if (res->route != nr) break;
        fn = fib6_tree_backtrack(fn);
        if (!fn && (strict & RT6_LOOKUP_F_REACHABLE)) {
            // No reachable router anywhere: take any.
            strict &= ~RT6_LOOKUP_F_REACHABLE;
            // The second pass begins again at the longest match. The flag is now clear, so this
            // restart happens at most once. If the routers of a /64 and of the default route have
            // all failed, the /64 is tried first again, this time without asking about neighbours.
            fn = saved;
        }
    }
    rcu_read_unlock();
}

// The final shift keeps the result within 0 to 0x7fffffff, so it stays non-negative as the int
// that is compared with the paths' upper bounds.
extern "C" u32 ipv6_multipath_hash(net* ns, const ipv6_flow_key* fl6, const skbuff* skb, const flow_keys*) {
    u32 h;
    switch (ns->ipv6.sysctl.multipath_hash_policy) {
    case 1:
        if (skb && skb->hash_l4) return skb->hash >> 1;
        h = hash_fields(ns, fl6, nullptr, 0x3f & ~0x8, true);
        break;
    case 3: h = hash_fields(ns, fl6, skb, ns->ipv6.sysctl.multipath_hash_fields & 0x3f, true); break;
    default: h = hash_fields(ns, fl6, skb, 0xf, false); break;
    }
    return h >> 1;
}

// res must already hold the search's choice. It is replaced by the path the flow's hash falls to,
// or left alone, as when the interface already matched or the picked sibling may not be used.
extern "C" void fib6_multipath_select(net* ns, fib6_lookup_result* res, ipv6_flow_key* fl6, int oif,
                                      bool have_oif_match, skbuff* skb, int strict) {
    fib6_route* rt = res->route;
    if (rt->nh_obj) {
        if (have_oif_match && res->nh) return;
        if (skb) IP6CB(skb)->flags |= IP6SKB_MULTIPATH;
        // A hash already in the flow is kept, so a caller can settle it in advance, as
        // ipv6_route_input does for ICMPv6. Zero means not computed yet.
        if (!fl6->mp_hash && nexthop_is_multipath(rt->nh_obj))
            fl6->mp_hash = ipv6_multipath_hash(ns, fl6, skb, nullptr);
        nexthop* m = nexthop_group_pick(rt->nh_obj, (int)fl6->mp_hash);
        fib6_nexthop* path = m ? nexthop_ipv6_path(m) : nullptr;
        if (!path) return;
        res->nh = path;
        if (m->nh_info_->reject_nh) {
            res->flags |= RTF_REJECT;
            res->type = RTN_BLACKHOLE;
        }
        return;
    }
    if (!rt->nsiblings || have_oif_match) return;
    if (skb) IP6CB(skb)->flags |= IP6SKB_MULTIPATH;
    if (!fl6->mp_hash) fl6->mp_hash = ipv6_multipath_hash(ns, fl6, skb, nullptr);
    int hash = (int)fl6->mp_hash;
    // The walk starts at the group's first member in the node, whichever sibling the search
    // returned, so that one hash leads to the same path for the whole group.
    fib6_route* first = rt->node ? rcu_dereference(rt->node->leaf) : rt;
    while (first && !(first->metric == rt->metric && fib6_route_can_multipath(first))) first = first->next;
    if (!first) return;
    auto take = [&](fib6_route* x) {
        if (nexthop_score(x, &x->nh, oif, strict) >= 0) result_of(res, x);
    };
    if (hash <= atomic_read(&first->nh.upper_bound)) {
        take(first);
        return;
    }
    fib6_route* s;
    // The first bound not below the hash wins: with bounds 999 and 1999, hash 1500 passes the
    // first route and picks the second.
    list_for_each_entry(s, &first->siblings, siblings) {
        if (hash > atomic_read(&s->nh.upper_bound)) continue;
        take(s);
        return;
    }
}

namespace {

// The full resolution: search, multipath, then the destination's
// exception, a known-nexthop clone, or the nexthop's copy.
ipv6_route_entry* fib6_resolve(net* ns, fib6_route_table* table, int oif, ipv6_flow_key* fl6, skbuff* skb,
                               int flags) {
    int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);
    if (!ns->ipv6.devconf_all->forwarding) strict |= RT6_LOOKUP_F_REACHABLE;
    fib6_lookup_result res;
    fib6_table_search(ns, table, oif, &fl6->daddr, &res, strict);
    if (res.route == rt6_of(ns)->null_route) return ipv6_null_entry_get(ns);
    // Output flows carry iif 1 from ip6_route_output_flags. When their route is already on the
    // wanted interface, multipath must not move them to a path elsewhere.
    bool have_oif_match = fl6->iif == LOOPBACK_IFINDEX && res.nh->dev && res.nh->dev->ifindex == oif;
    rcu_read_lock();
    fib6_multipath_select(ns, &res, fl6, oif, have_oif_match, skb, strict);
    ipv6_route_entry* e = route_exception_find(&res, &fl6->daddr, &fl6->saddr);
    // The hold fails for an entry whose last reference is already gone; the lookup then goes on as
    // if there were no exception.
    if (e && dst_hold_safe(&e->dst)) {
        e->dst.lastuse = jiffies;
        rcu_read_unlock();
        return e;
    }
    rcu_read_unlock();
    if ((fl6->flags & FLOWI_FLAG_KNOWN_NH) && !res.nh->gw_family) {
        e = ipv6_entry_cache_clone(ns, &res, &fl6->daddr, nullptr);
        if (e) {
            ipv6_uncached_add(e);
            return e;
        }
        return ipv6_null_entry_get(ns);
    }
    e = fib6_nexthop_pcpu_get(ns, &res);
    // Failure gives the null entry and not a null pointer, because fib6_policy_lookup reads
    // e->dst.error at once.
    return e ? e : ipv6_null_entry_get(ns);
}

}  // namespace

extern "C" ipv6_route_entry* fib6_resolve_output(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb,
                                                 int flags) {
    return fib6_resolve(ns, table, fl6->oif, fl6, skb, flags);
}

extern "C" ipv6_route_entry* fib6_resolve_input(net* ns, fib6_route_table* table, ipv6_flow_key* fl6, skbuff* skb,
                                                int flags) {
    return fib6_resolve(ns, table, fl6->iif, fl6, skb, flags);
}

// Throw routes leave the table: with one table that is no route at all.
extern "C" ipv6_route_entry* fib6_policy_lookup(net* ns, ipv6_flow_key* fl6, skbuff* skb, int flags,
                                                fib6_resolver resolver) {
    ipv6_route_entry* e = resolver(ns, rt6_of(ns)->main_table, fl6, skb, flags);
    if (e->dst.error == -EAGAIN) {
        dst_release(&e->dst);
        e = ipv6_null_entry_get(ns);
    }
    return e;
}

extern "C" dst_record* ip6_route_output_flags(net* ns, const sock* sk, ipv6_flow_key* fl6, int flags) {
    fl6->iif = LOOPBACK_IFINDEX;
    bool any_src = ipv6_addr_any(&fl6->saddr);
    if ((sk && sk->sk_bound_dev_if) || needs_strict(&fl6->daddr) || (fl6->oif && any_src))
        flags |= RT6_LOOKUP_F_IFACE;
    if (!any_src) {
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    } else if (sk) {
        const ipv6_sock_info* np = inet6_sock_info_of(sk);
        // The three preference bits move to bits 3 to 5 of the lookup flags: 0x2 becomes 0x10.
        // They are passed only while the source address is still open.
        if (np) flags |= (np->srcprefs & 0x7) << 3;
    }
    return &fib6_policy_lookup(ns, fl6, nullptr, flags, fib6_resolve_output)->dst;
}

extern "C" ipv6_route_entry* ipv6_input_route_lookup(net* ns, net_device* dev, ipv6_flow_key* fl6, skbuff* skb,
                                                    int flags) {
    // A packet this host looped back matches any interface.
    if (needs_strict(&fl6->daddr) && dev->type != 779 && !(dev->flags & IFF_LOOPBACK)) flags |= RT6_LOOKUP_F_IFACE;
    return fib6_policy_lookup(ns, fl6, skb, flags, fib6_resolve_input);
}

extern "C" void ipv6_route_input(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* h = ipv6_hdr(skb);
    ipv6_flow_key fl6{};
    fl6.iif = skb->dev->ifindex;
    fl6.daddr = h->daddr;
    fl6.saddr = h->saddr;
    fl6.flowlabel = h->word0 & IPV6_FLOWINFO_MASK;
    fl6.mark = skb->mark;
    fl6.proto = h->nexthdr;
    if (h->nexthdr == 58) fl6.mp_hash = ipv6_multipath_hash(ns, &fl6, skb, nullptr);
    skb_dst_drop(skb);
    ipv6_route_entry* e = ipv6_input_route_lookup(ns, skb->dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR);
    skb_dst_set(skb, &e->dst);
}

// ---- lookups that cache nothing ----

namespace {

struct device_match {
    net* ns;
    int oif;
    const in6_addr* saddr;
    int flags;
    fib6_nexthop* found;
};

int path_on_device(fib6_route*, fib6_nexthop* nh, void* arg) {
    device_match* d = (device_match*)arg;
    if ((nh->nh_flags & RTNH_F_DEAD) || !nh->dev) return 0;
    // With oif 3 only a path on interface 3 matches. With oif 0 the path's device must own the
    // source address instead.
    if (d->oif ? nh->dev->ifindex != d->oif : !ipv6_chk_addr(d->ns, d->saddr, nh->dev, d->flags & RT6_LOOKUP_F_IFACE))
        return 0;
    d->found = nh;
    return 1;
}

// The node's first route unless its path is dead.
bool take_leaf_if_live(fib6_route* leaf, fib6_lookup_result* res) {
    fib6_nexthop* nh = leaf->nh_obj ? fib6_route_first_path(leaf) : &leaf->nh;
    if (!nh || (nh->nh_flags & RTNH_F_DEAD)) return false;
    result_of(res, leaf, nh);
    return true;
}

// The first route of a node with a path on the flow's interface, or
// owning its source; false when none may be used.
bool route_by_device(net* ns, fib6_route* leaf, int oif, const in6_addr* saddr, int flags, fib6_lookup_result* res) {
    if (!oif && ipv6_addr_any(saddr)) return take_leaf_if_live(leaf, res);
    for (fib6_route* rt = leaf; rt; rt = rcu_dereference(rt->next)) {
        device_match d = {ns, oif, saddr, flags, nullptr};
        if (fib6_route_visit_paths(rt, path_on_device, &d)) {
            result_of(res, rt, d.found);
            return true;
        }
    }
    // Under the strict flag a route elsewhere is no answer and the caller climbs. Otherwise the
    // first route stands in, though it matched neither interface nor source.
    if (flags & RT6_LOOKUP_F_IFACE) return false;
    return take_leaf_if_live(leaf, res);
}

}  // namespace

// Unlike fib6_resolve, this takes the first matching route instead of running the scored scan of a
// node, leaves the round-robin pointer alone, and builds an entry from the result rather than
// taking the nexthop's copy.
extern "C" ipv6_route_entry* fib6_resolve_lookup_only(net* ns, fib6_route_table* table, ipv6_flow_key* fl6,
                                                      skbuff* skb, int flags) {
    fib6_route* nr = rt6_of(ns)->null_route;
    rcu_read_lock();
    fib6_node* fn = fib6_tree_lookup(&table->root, &fl6->daddr);
    fib6_lookup_result res;
    bool found = false;
    while (fn && !found) {
        fib6_route* leaf = rcu_dereference(fn->leaf);
        found = leaf && leaf != nr && (fn->flags & FIB6_NODE_HAS_ROUTES) &&
                route_by_device(ns, leaf, fl6->oif, &fl6->saddr, flags, &res);
        if (!found) fn = fib6_tree_backtrack(fn);
    }
    if (!found) {
        rcu_read_unlock();
        return ipv6_null_entry_get(ns);
    }
    ipv6_route_entry* e = nullptr;
    if (!(res.flags & RTF_REJECT)) {
        fib6_multipath_select(ns, &res, fl6, fl6->oif, fl6->oif != 0, skb, flags);
        e = route_exception_find(&res, &fl6->daddr, &fl6->saddr);
        if (e && dst_hold_safe(&e->dst)) e->dst.lastuse = jiffies;
        else e = nullptr;
    }
    rcu_read_unlock();
    return e ? e : ipv6_entry_from_result(ns, &res);
}

// The caller gets an entry it must release, or null, since an entry with an error is released
// here. A null saddr leaves the source zero, so with oif 0 as well there is nothing to match and a
// node's first route serves if live.
extern "C" ipv6_route_entry* ipv6_route_lookup_simple(net* ns, const in6_addr* daddr, const in6_addr* saddr, int oif,
                                                     skbuff* skb, int strict) {
    ipv6_flow_key fl6{};
    fl6.oif = oif;
    fl6.daddr = *daddr;
    int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
    if (saddr) {
        fl6.saddr = *saddr;
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    }
    ipv6_route_entry* e = fib6_policy_lookup(ns, &fl6, skb, flags, fib6_resolve_lookup_only);
    if (e->dst.error) {
        dst_release(&e->dst);
        return nullptr;
    }
    return e;
}

namespace {

struct redirect_match {
    const ipv6_flow_key* fl6;
    const in6_addr* gateway;
    ipv6_route_entry* ex;  // the exception through the sender, if that matched
    fib6_nexthop* nh;
};

int path_redirects(fib6_route* rt, fib6_nexthop* nh, void* arg) {
    redirect_match* m = (redirect_match*)arg;
    if ((nh->nh_flags & RTNH_F_DEAD) || !nh->gw_family || !nh->dev || nh->dev->ifindex != m->fl6->oif) return 0;
    fib6_lookup_result r;
    result_of(&r, rt, nh);
    ipv6_route_entry* ex = route_exception_find(&r, &m->fl6->daddr, &m->fl6->saddr);
    // An earlier redirect may already have sent this destination through another router. The
    // path's gateway is then A and the exception's B, and a redirect from B still matches.
    bool via_ex = ex && ipv6_addr_equal(m->gateway, &ex->gateway);
    if (!via_ex && !ipv6_addr_equal(m->gateway, &nh->gateway)) return 0;
    m->nh = nh;
    m->ex = via_ex ? ex : nullptr;
    return 1;
}

}  // namespace

// The route a redirect may change: one whose gateway is the redirect's
// sender on the interface it came in on, or that has an exception through
// that sender.
extern "C" ipv6_route_entry* fib6_redirect_resolve(net* ns, fib6_route_table* table, ipv6_flow_key* fl6,
                                                   const in6_addr* gateway) {
    fib6_route* nr = rt6_of(ns)->null_route;
    rcu_read_lock();
    fib6_node* fn = fib6_tree_lookup(&table->root, &fl6->daddr);
    fib6_lookup_result res;
    result_of(&res, nr);
    ipv6_route_entry* e = nullptr;
    while (fn) {
        fib6_route* rt = (fn->flags & FIB6_NODE_HAS_ROUTES) ? rcu_dereference(fn->leaf) : nullptr;
        for (; rt && rt != nr; rt = rcu_dereference(rt->next)) {
            if (fib6_route_expired(rt)) continue;
            // A reject route ends the whole search: the loop breaks with rt still set, the test
            // after it leaves the climb, and the null entry is returned. A shorter prefix is not
            // tried.
            if (rt->flags & RTF_REJECT) break;
            if (rt->nh_obj && nexthop_is_blackhole(rt->nh_obj)) continue;
            redirect_match m = {fl6, gateway, nullptr, nullptr};
            if (!fib6_route_visit_paths(rt, path_redirects, &m)) continue;
            result_of(&res, rt, m.nh);
            // If the exception can no longer be held, e stays null and the entry is built from the
            // matched route.
            if (m.ex && dst_hold_safe(&m.ex->dst)) e = m.ex;
            goto found;
        }
        if (rt && rt != nr && (rt->flags & RTF_REJECT)) break;
        fn = fib6_tree_backtrack(fn);
    }
found:
    rcu_read_unlock();
    if (e) return e;
    if (res.route == nr) return ipv6_null_entry_get(ns);
    return ipv6_entry_from_result(ns, &res);
}

extern "C" ipv6_route_entry* ipv6_redirect_route(net* ns, ipv6_flow_key* fl6, const in6_addr* gateway) {
    return fib6_redirect_resolve(ns, rt6_of(ns)->main_table, fl6, gateway);
}

extern "C" u32 ipv6_entry_cookie(const dst_record* dst) {
    const ipv6_route_entry* rt = (const ipv6_route_entry*)dst;
    fib6_route* from = rt ? READ_ONCE(rt->from) : nullptr;
    // The entry's own serial comes first, then that of the node its route hangs on, and 0 when
    // neither is there.
    return rt && rt->serial ? (u32)rt->serial : from && from->node ? (u32)from->node->serial : 0;
}

extern "C" void ipv6_socket_store_route(sock* sk, dst_record* dst, const in6_addr* daddr, const in6_addr*) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (np) {
        np->dst_cookie = ipv6_entry_cookie(dst);
        // Records whether the entry was looked up for the address the socket is connected to; with
        // no daddr it is false.
        np->dst_cached = daddr && ipv6_addr_equal(daddr, sk_v6_daddr(sk));
    }
    sk_dst_store(sk, dst);
}
