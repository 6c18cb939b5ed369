// The IPv6 routing tree: a binary radix tree of fib6_node keyed on
// destination prefixes, one main table per namespace; insertion with the
// replace, append and multipath rules, deletion with repair, longest-prefix
// and exact lookups, resumable walkers and the sweeps and garbage
// collection built on them, and the serial numbers that invalidate cached
// routes.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/nexthop.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/time.h>

// A route can share its prefix and metric with siblings only when it owns its nexthop and that
// nexthop has a gateway (gw_family is nonzero). Routes on a nexthop object are left out, since
// their paths belong to the object, and so are RTF_ADDRCONF routes.
extern "C" bool fib6_route_can_multipath(const fib6_route* rt) {
    return !(rt->flags & RTF_ADDRCONF) && !rt->nh_obj && rt->nh.gw_family;
}

namespace {

constexpr unsigned NLM_F_REPLACE_ = 0x100, NLM_F_EXCL_ = 0x200, NLM_F_CREATE_ = 0x400, NLM_F_APPEND_ = 0x800;

netns_ipv6_route* rt6_of(net* ns) { return ns->ipv6.rt6; }

// Bits count from the most significant end, so bit 0 is the top bit of word 0. For n = 35 this
// reads word 1 shifted right by 28. n has to be below 128, as there are only four words.
bool fib6_addr_bit(const in6_addr* a, unsigned n) { return (in6_word(a, (int)(n / 32)) >> (31 - n % 32)) & 1; }

// The index of the first bit where a and b differ (128 when equal).
unsigned first_diff_bit(const in6_addr* a, const in6_addr* b) {
    for (int i = 0; i < 4; i++) {
        u32 x = in6_word(a, i) ^ in6_word(b, i);
        // The test for zero also guards __builtin_clz, which is undefined for 0. If word 0 is
        // equal and word 1 gives x = 0x10000000, there are 3 leading zeros and the result is 32 +
        // 3 = 35.
        if (x) return (unsigned)(32 * i + __builtin_clz(x));
    }
    return 128;
}

// The zeroed node has no routes, children or leaf and doesn't allocate with sleeping, so it can be
// called under a spinlock. The caller sets bit and parent before linking it, and handles null.
fib6_node* node_alloc(net* ns) {
    fib6_node* fn = (fib6_node*)kzalloc(sizeof(fib6_node), GFP_ATOMIC);
    if (fn) rt6_of(ns)->stats.nodes++;
    return fn;
}

void node_free_rcu(rcu_head* h) { kfree(container_of(h, fib6_node, rcu)); }
void node_free(net* ns, fib6_node* fn) {
    rt6_of(ns)->stats.nodes--;
    // The memory is kept for an RCU grace period, because a reader that reached the node before it
    // was unlinked may still follow its pointers.
    call_rcu(&fn->rcu, node_free_rcu);
}

bool same_nexthop(const fib6_route* a, const fib6_route* b) {
    // Routes on nexthop objects match only if they name the very same object; a route with an
    // object never equals one with its own nexthop, whatever their gateways.
    if (a->nh_obj || b->nh_obj) return a->nh_obj == b->nh_obj;
    return a->nh.dev == b->nh.dev && ipv6_addr_equal(&a->nh.gateway, &b->nh.gateway) &&
           a->nh.gw_family == b->nh.gw_family;
}

void notify_netlink(int event, fib6_route* rt, nl_route_info* info, unsigned flags) {
    if (info && info->skip_notify) return;
    ipv6_route_notify(event, rt, info, flags);
}

// Walkers standing on a deleted route move on to what followed it.
void walkers_adjust_for_delete(net* ns, fib6_route* rt, fib6_route* next) {
    netns_ipv6_route* r = rt6_of(ns);
    fib6_tree_walker* w;
    list_for_each_entry(w, &r->walkers, link) {
        // Only a walker in the NODE state is using its leaf pointer. With no follower the node is
        // finished, so the walker goes up. fib6_sweep_node relies on this step: it deletes the
        // route under its own walker and then simply returns.
        if (w->state == FIB6_WALK_NODE && w->leaf == rt) {
            w->leaf = next;
            if (!w->leaf) w->state = FIB6_WALK_UP;
        }
    }
}

// A node without FIB6_NODE_HAS_ROUTES may still have a leaf, but that one is borrowed from below
// to supply a prefix for comparison. Code that wants the node's own routes has to come through
// this check.
fib6_route* first_route_of(fib6_node* fn) { return (fn->flags & FIB6_NODE_HAS_ROUTES) ? fn->leaf : nullptr; }

// A node without routes and not a table root: remove it (and then its
// parents) unless it still joins two subtrees.
fib6_node* fib6_tree_repair(net* ns, fib6_node* fn) {
    netns_ipv6_route* r = rt6_of(ns);
    for (;;) {
        WARN_ON(fn->flags & FIB6_NODE_HAS_ROUTES);
        WARN_ON(fn->flags & FIB6_NODE_TABLE_ROOT);
        // A branching node has to stay, but it needs some route whose prefix the insert and locate
        // code can compare with. Any route below it will do, since all of them agree on the node's
        // first bits; it takes a reference on the left child's leaf.
        if (fn->left && fn->right) {
            if (fn->leaf) fib6_route_release(fn->leaf);
            fn->leaf = (fn->flags & FIB6_NODE_ROOT) ? r->null_route : fn->left->leaf;
            fib6_route_hold(fn->leaf);
            return fn->parent;
        }
        fib6_node* child = fn->left ? fn->left : fn->right;
        fib6_node* parent = fn->parent;
        if (parent->right == fn) parent->right = child;
        else parent->left = child;
        if (child) child->parent = parent;
        fib6_tree_walker* w;
        list_for_each_entry(w, &r->walkers, link) {
            if (w->node != fn) continue;
            // The removed node had nothing beneath it, so the walker resumes at the parent in the
            // RIGHT state. If the node was the left child, the right subtree comes next; if it was
            // the right child, that pointer is now null and the walk falls through to the parent's
            // own routes.
            if (!child) {
                w->node = parent;
                w->state = FIB6_WALK_RIGHT;
            } else {
                w->node = child;
                // The child takes the node's place, so the question is whether the walker had
                // already covered it. A left child is done once the state reached RIGHT, a right
                // child only once it reached NODE. A covered child is left by going up; otherwise
                // its walk starts at LEFT.
                bool passed = child == fn->left ? w->state >= FIB6_WALK_RIGHT : w->state >= FIB6_WALK_NODE;
                w->state = passed ? FIB6_WALK_UP : FIB6_WALK_LEFT;
            }
        }
        if (fn->leaf) fib6_route_release(fn->leaf);
        node_free(ns, fn);
        // A parent with routes, or the table root, stands on its own. Any other parent was there
        // only to join two branches and may now have a single child, so its borrowed leaf is
        // dropped and the loop judges it in turn.
        if ((parent->flags & FIB6_NODE_HAS_ROUTES) || (parent->flags & FIB6_NODE_TABLE_ROOT)) return parent;
        if (parent->leaf) fib6_route_release(parent->leaf);
        parent->leaf = nullptr;
        fn = parent;
    }
}

// Takes a removed route out of every place that still names it.
int purge_shared_path(fib6_route* rt, fib6_nexthop* nh, void*) {
    route_exception_flush(nh, rt);
    fib6_nexthop_pcpu_drop_route(nh, rt);
    return 0;
}

void fib6_purge_route(fib6_route* rt, fib6_node* fn, net* ns) {
    rt->being_destroyed = 1;
    if (rt->nh_obj) {
        // The object's paths outlive the route: only what was made from
        // it goes.
        rcu_read_lock();
        fib6_route_visit_paths(rt, purge_shared_path, nullptr);
        rcu_read_unlock();
        list_del_init(&rt->nh_list);
    } else {
        // The route owns its nexthop: its exceptions go for good, and the
        // nexthop's copy lets go of the route (each held it).
        route_exception_flush(&rt->nh, nullptr);
        fib6_nexthop_pcpu_drop_route(&rt->nh, rt);
    }
    netns_ipv6_route* r = rt6_of(ns);
    // The tree itself holds one reference for the route's place in its node. Anything beyond that
    // may belong to routeless ancestors that borrowed the route as their leaf, and those have to
    // be given another before the route can go.
    if (refcount_read(&rt->refs) > 1) {
        // The climb runs from the bottom up, so a lower node already has its new leaf by the time
        // its parent copies from it. Each swap takes a reference on the new leaf and gives back
        // the one held on rt.
        for (fib6_node* n = fn; n; n = n->parent) {
            if (n->flags & FIB6_NODE_HAS_ROUTES) continue;
            if (n->leaf != rt) continue;
            fib6_route* nl = (n->flags & FIB6_NODE_ROOT) ? r->null_route
                           : n->left ? n->left->leaf : n->right ? n->right->leaf : r->null_route;
            fib6_route_hold(nl);
            n->leaf = nl;
            fib6_route_release(rt);
        }
    }
    rt->flags &= ~RTF_EXPIRES;
    rt->expires = 0;
    // The route has to be off the gc list before its last reference goes, or the next gc run would
    // step onto freed memory.
    fib6_gc_list_remove(rt);
}

void purge_list(list_head* purge, net* ns) {
    while (!list_empty(purge)) {
        fib6_route* rt = list_first_entry(purge, fib6_route, purge_link);
        list_del_init(&rt->purge_link);
        // rt->node is cleared only after the purge, because the purge starts its climb from that
        // node. The release afterwards gives back the reference the tree took when the route was
        // linked.
        fib6_purge_route(rt, rt->node, ns);
        rt->node = nullptr;
        fib6_route_release(rt);
    }
}

// Routes in a node are sorted by rising metric. The scan leaves ins at the link where rt belongs
// and iter at the route to be replaced, if there is one. Replaced routes aren't freed here: they
// go on the purge list, which the caller empties once the new route is in place. A request without
// a netlink header counts as a plain create.
int fib6_node_add_route(fib6_node* fn, fib6_route* rt, nl_route_info* info, netlink_ext_ack* extack, list_head* purge) {
    net* ns = info->ns;
    netns_ipv6_route* r = rt6_of(ns);
    unsigned req = info->nlh ? info->nlh->nlmsg_flags : NLM_F_CREATE_;
    bool replace = req & NLM_F_REPLACE_, add = req & NLM_F_CREATE_, append = req & NLM_F_APPEND_;
    unsigned nlflags = NLM_F_EXCL_ | (append ? NLM_F_APPEND_ : 0);
    bool multipath = fib6_route_can_multipath(rt);
    fib6_route** ins = &fn->leaf;
    fib6_route** fallback = nullptr;
    fib6_route* iter = first_route_of(fn);
    bool found = false;
    for (; iter; iter = iter->next) {
        if (iter->metric == rt->metric) {
            if (req & NLM_F_EXCL_) return -EEXIST;
            nlflags &= ~NLM_F_EXCL_;
            if (replace) {
                if (fib6_route_can_multipath(iter) == multipath) {
                    found = true;
                    break;
                }
                // A replace prefers a route of the same kind, multipath or not. The first one of
                // equal metric but the other kind is remembered and used only if the scan finds no
                // better match.
                if (!fallback) fallback = ins;
                goto next;
            }
            if (same_nexthop(iter, rt)) {
                rt->nsiblings = 0;
                // The same route again is a refresh, not a second entry. A permanent iter stays
                // permanent; one that expires takes over the new expiry, or becomes permanent if
                // rt has none. The result is -EEXIST even when iter was updated, so rt isn't
                // linked.
                if (!fib6_route_expires(iter)) return -EEXIST;
                if (!fib6_route_expires(rt)) {
                    iter->flags &= ~RTF_EXPIRES;
                    iter->expires = 0;
                    fib6_gc_list_remove(iter);
                } else {
                    iter->expires = rt->expires;
                    fib6_gc_list_add(iter);
                }
                if (!(rt->flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) && !iter->nh.gw_family)
                    iter->flags &= ~(RTF_ADDRCONF | RTF_PREFIX_RT);
                if (rt->metrics && rt->metrics[1]) {
                    // Only a nonzero value in this slot is carried over. If the allocation fails,
                    // iter keeps running without the new value and the refresh still counts.
                    if (!iter->metrics) iter->metrics = (u32*)kzalloc(sizeof(u32) * 17, GFP_ATOMIC);
                    if (iter->metrics) iter->metrics[1] = rt->metrics[1];
                }
                return -EEXIST;
            }
            // Each equal-metric multipath route found raises the count, so after the scan
            // nsiblings is the size of the group rt is about to join. With two members present it
            // becomes 2, and the loop below raises theirs from 1 to 2 as well.
            if (multipath && fib6_route_can_multipath(iter)) rt->nsiblings++;
        }
        if (iter->metric > rt->metric) break;
    next:
        ins = &iter->next;
    }
    if (replace && !found && fallback) {
        ins = fallback;
        iter = *ins;
        found = true;
    }
    // The first route of the node is about to change, so the remembered position starts afresh.
    if (ins == &fn->leaf) fn->rr_ptr = nullptr;
    if (rt->nsiblings) {
        fib6_route* first = first_route_of(fn);
        while (first && !(first->metric == rt->metric && fib6_route_can_multipath(first))) first = first->next;
        if (first) {
            // Adding before the first member puts rt at the tail of the ring, which matches its
            // place in the node, as ins lies behind the routes of equal metric. The rebalance
            // relies on this order while rt->node is still unset.
            list_add_tail(&rt->siblings, &first->siblings);
            fib6_route* s;
            list_for_each_entry(s, &rt->siblings, siblings) {
                s->nsiblings++;
                WARN_ON(s->nsiblings != rt->nsiblings);
            }
            fib6_multipath_rebalance(rt);
        } else {
            rt->nsiblings = 0;
        }
    }
    if (!replace || !found) {
        if (replace && !add) {
            printk(KERN_WARNING "IPv6: NLM_F_REPLACE set, but no existing node found!\n");
            return -ENOENT;
        }
        if (!add) printk(KERN_WARNING "IPv6: NLM_F_CREATE should be set when creating new route\n");
        // Listeners are asked before the route is linked, so a refusal only has to undo the
        // sibling ring: the counts go down, rt leaves and the remaining members get their bounds
        // recomputed without it.
        if (!info->skip_notify_kernel) {
            int nerr = 0;
            if (rt->nsiblings) nerr = fib6_notify_entry(ns, FIB6_NOTIFY_APPEND, rt, extack);
            else if (ins == &fn->leaf) nerr = fib6_notify_entry(ns, FIB6_NOTIFY_REPLACE, rt, extack);
            if (nerr) {
                // A listener refused the route: it leaves its group again.
                if (rt->nsiblings) {
                    fib6_route* s;
                    list_for_each_entry(s, &rt->siblings, siblings) s->nsiblings--;
                    fib6_route* other = list_first_entry(&rt->siblings, fib6_route, siblings);
                    rt->nsiblings = 0;
                    list_del_init(&rt->siblings);
                    fib6_multipath_rebalance(other);
                }
                return nerr;
            }
        }
        // rt->next and rt->node are filled in before rcu_assign_pointer publishes the route, so a
        // concurrent reader sees either the old list or one with rt complete in it.
        rt->next = *ins;
        fib6_route_hold(rt);
        rt->node = fn;
        rcu_assign_pointer(*ins, rt);
        notify_netlink(RTM_NEWROUTE, rt, info, nlflags | NLM_F_CREATE_);
        r->stats.routes_in_tree++;
        if (!(fn->flags & FIB6_NODE_HAS_ROUTES)) {
            fn->flags |= FIB6_NODE_HAS_ROUTES;
            r->stats.route_nodes++;
        }
        return 0;
    }
    // Replace iter (and its siblings) by rt.
    if (!info->skip_notify_kernel && ins == &fn->leaf) {
        int nerr = fib6_notify_entry(ns, FIB6_NOTIFY_REPLACE, rt, extack);
        if (nerr) return nerr;
    }
    fib6_route_hold(rt);
    rt->node = fn;
    // rt takes over iter's follower first and then iter's place, so the list is never broken for a
    // reader. routes_in_tree doesn't change, as one route stands in for one.
    rt->next = iter->next;
    rcu_assign_pointer(*ins, rt);
    notify_netlink(RTM_NEWROUTE, rt, info, NLM_F_REPLACE_);
    if (!(fn->flags & FIB6_NODE_HAS_ROUTES)) {
        fn->flags |= FIB6_NODE_HAS_ROUTES;
        r->stats.route_nodes++;
    }
    // A replaced multipath route takes its whole group along. The other members have the same
    // metric and so lie behind rt before any higher metric; routes of equal metric that aren't
    // multipath stay. Only these extra members lower routes_in_tree.
    u32 nsiblings = iter->nsiblings;
    iter->next = nullptr;
    list_add_tail(&iter->purge_link, purge);
    if (fn->rr_ptr == iter) fn->rr_ptr = nullptr;
    if (nsiblings) {
        fib6_route** pp = &rt->next;
        while (*pp && nsiblings) {
            fib6_route* x = *pp;
            if (x->metric > rt->metric) break;
            if (fib6_route_can_multipath(x)) {
                *pp = x->next;
                x->next = nullptr;
                list_add_tail(&x->purge_link, purge);
                if (fn->rr_ptr == x) fn->rr_ptr = nullptr;
                r->stats.routes_in_tree--;
                nsiblings--;
                continue;
            }
            pp = &x->next;
        }
        WARN_ON(nsiblings);
    }
    return 0;
}

} // namespace

// Upper bounds of a multipath group by the weights of its live members.
extern "C" void fib6_multipath_rebalance(fib6_route* rt) {
    // A route marked should_flush skips the recalculation, so its group keeps the bounds it had.
    if (rt->should_flush) return;
    u64 total = 0;
    auto live = [](fib6_route* x) {
        if (x->nh.nh_flags & RTNH_F_DEAD) return false;
        if (!(x->nh.nh_flags & RTNH_F_LINKDOWN)) return true;
        inet6_device* idev = x->nh.dev ? inet6_dev_peek(x->nh.dev) : nullptr;
        return !(idev && idev->conf.ignore_routes_with_linkdown);
    };
    total += live(rt) ? (u64)rt->nh.weight : 0;
    fib6_route* s;
    list_for_each_entry(s, &rt->siblings, siblings) total += live(s) ? (u64)s->nh.weight : 0;
    u64 cum = 0;
    auto set = [&](fib6_route* x) {
        if (!live(x) || !total) {
            atomic_set(&x->nh.upper_bound, -1);
            return;
        }
        cum += (u64)x->nh.weight;
        // Each live member gets a share of a 31-bit range in proportion to its weight, rounded to
        // nearest and stored as the inclusive upper end. With weights 1 and 3 the total is 4 and
        // the first bound is (2147483648 + 2) / 4 - 1 = 536870911. Members that aren't live get
        // -1, below every value in the range.
        atomic_set(&x->nh.upper_bound, (int)(((cum << 31) + total / 2) / total) - 1);
    };
    // Bounds grow along the node's order of the group.
    fib6_route* first = rt;
    if (!rt->node && !list_empty(&rt->siblings)) {
        // Not linked yet: it joined at the tail of the first member's ring.
        first = list_first_entry(&rt->siblings, fib6_route, siblings);
    } else if (rt->node) {
        // The bounds are cumulative, so they have to start at the member that comes first in the
        // node. The test for x == rt covers a route left alone, whose ring is empty.
        for (fib6_route* x = rt->node->leaf; x; x = x->next) {
            if (x == rt || (x->metric == rt->metric && fib6_route_can_multipath(x) && !list_empty(&x->siblings))) {
                first = x;
                break;
            }
        }
    }
    set(first);
    list_for_each_entry(s, &first->siblings, siblings) set(s);
}

namespace {

void fib6_gc_timer(wheel_timer* t) {
    netns_ipv6_route* r = container_of(t, netns_ipv6_route, gc_timer);
    fib6_gc_run(0, r->ns, true);
}

} // namespace

// Serials run from 1 to 0x7fffffff and then start again at 1. Zero is never handed out, because a
// sweep reads serial 0 as leave the nodes alone. If another CPU changed the counter in between,
// the exchange fails and the loop tries again.
extern "C" int fib6_new_serial(net* ns) {
    atomic_t* s = &rt6_of(ns)->serial;
    for (;;) {
        int old = atomic_read(s);
        int nv = old >= 0x7fffffff ? 1 : old + 1;
        if (atomic_cmpxchg(s, old, nv) == old) return nv;
    }
}

// A new route can take over addresses that a shorter prefix higher up used to serve, so every node
// up to the root gets the new serial, not just the route's own.
extern "C" void fib6_update_serial_to_root(net* ns, fib6_route* rt) {
    int serial = fib6_new_serial(ns);
    for (fib6_node* fn = rt->node; fn; fn = fn->parent) fn->serial = serial;
}

extern "C" void fib6_update_serial(net* ns, fib6_route* rt) {
    if (rt->node) rt->node->serial = fib6_new_serial(ns);
}

// There is one table: every id names the main table.
extern "C" fib6_route_table* fib6_table_get(net* ns, u32) { return rt6_of(ns)->main_table; }
extern "C" fib6_route_table* fib6_table_create(net* ns, u32) { return rt6_of(ns)->main_table; }

extern "C" void fib6_gc_force_start(net* ns) {
    netns_ipv6_route* r = rt6_of(ns);
    // A timer that is already pending keeps its earlier deadline; repeated calls can't push the
    // collection back.
    if (!timer_pending(&r->gc_timer)) mod_timer(&r->gc_timer, jiffies + (unsigned long)r->gc_interval);
}

extern "C" void fib6_gc_list_add(fib6_route* rt) {
    // Adding twice does nothing, which lets a refresh call this without checking. A route without
    // a table has no list to go on and is passed over.
    if (!rt->table || !hlist_unhashed(&rt->gc_link)) return;
    hlist_add_head(&rt->gc_link, &rt->table->gc_list);
}

extern "C" void fib6_gc_list_remove(fib6_route* rt) {
    if (!hlist_unhashed(&rt->gc_link)) hlist_del_init(&rt->gc_link);
}

// The descent ends in one of four ways: off the tree, at a node that has to be split, at a node
// that belongs below the new one, or at an exact match. All four yield a target node, and
// fib6_node_add_route then places the route in it. The root is at bit 0 and matches everything, so
// a split always has a parent.
extern "C" int fib6_tree_insert(fib6_node* root, fib6_route* rt, nl_route_info* info, netlink_ext_ack* extack) {
    net* ns = info->ns;
    netns_ipv6_route* r = rt6_of(ns);
    unsigned req = info->nlh ? info->nlh->nlmsg_flags : NLM_F_CREATE_;
    bool allow_create = req & NLM_F_CREATE_, replace_required = req & NLM_F_REPLACE_;
    if (info->nlh && !allow_create && !replace_required)
        printk(KERN_WARNING "IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
    if (rt->nh_obj && READ_ONCE(rt->nh_obj->dead)) {
        NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
        return -EINVAL;
    }
    const in6_addr* addr = &rt->dst;
    unsigned plen = rt->dst_len;
    fib6_node* fn = root;
    fib6_node* pn = nullptr;
    bool went_right = false;
    // Asked only where a new node would be needed, that is, where no route for this exact prefix
    // can exist. A pure replace fails here with -ENOENT; a request with neither flag is warned
    // about and let through.
    auto may_create = [&]() -> int {
        if (!allow_create && replace_required) {
            NL_SET_ERR_MSG(extack, "Can not replace route - no match found");
            printk(KERN_WARNING "IPv6: Can't replace route, no match found\n");
            return -ENOENT;
        }
        if (!allow_create) printk(KERN_WARNING "IPv6: NLM_F_CREATE should be set when creating new route\n");
        return 0;
    };
    fib6_node* target = nullptr;
    int err = 0;
    for (;;) {
        if (!fn) {
            // Off the tree: a new leaf node under pn.
            if ((err = may_create())) return err;
            fib6_node* ln = node_alloc(ns);
            if (!ln) return -ENOMEM;
            ln->bit = (u16)plen;
            ln->parent = pn;
            if (went_right) rcu_assign_pointer(pn->right, ln);
            else rcu_assign_pointer(pn->left, ln);
            target = ln;
            break;
        }
        // The node stores no prefix of its own, so the key comes from its leaf, own or borrowed.
        // Only the first fn->bit bits are compared, and every route at or below the node shares
        // them. This is why a linked node needs a leaf.
        const in6_addr* key = &fn->leaf->dst;
        if (plen < fn->bit || !ipv6_prefix_equal(addr, key, fn->bit)) {
            if ((err = may_create())) return err;
            unsigned d = first_diff_bit(addr, key);
            fib6_node* parent = fn->parent;
            // The prefixes part before the new one ends, so a branching node goes in where they
            // differ. With 2001:db8:2::/48 in the tree, 2001:db8:1::/48 first differs at bit 46:
            // the branch gets bit 46, the new address has a 0 there and goes left, and the old
            // node goes right.
            if (plen > d) {
                fib6_node* in = node_alloc(ns);
                fib6_node* ln = node_alloc(ns);
                if (!in || !ln) {
                    if (in) node_free(ns, in);
                    if (ln) node_free(ns, ln);
                    return -ENOMEM;
                }
                in->bit = (u16)d;
                in->parent = parent;
                in->leaf = fn->leaf;
                fib6_route_hold(in->leaf);
                ln->bit = (u16)plen;
                ln->parent = in;
                fn->parent = in;
                if (fib6_addr_bit(addr, d)) {
                    in->right = ln;
                    in->left = fn;
                } else {
                    in->left = ln;
                    in->right = fn;
                }
                if (parent->right == fn) rcu_assign_pointer(parent->right, in);
                else rcu_assign_pointer(parent->left, in);
                target = ln;
            } else {
                // The new prefix covers the existing node, so it goes in above it. For
                // 2001:db8::/32 over 2001:db8:2::/48 the new node gets bit 32, and as the old key
                // has a 0 there, the old node becomes its left child.
                fib6_node* ln = node_alloc(ns);
                if (!ln) return -ENOMEM;
                ln->bit = (u16)plen;
                ln->parent = parent;
                if (fib6_addr_bit(key, plen)) ln->right = fn;
                else ln->left = fn;
                fn->parent = ln;
                if (parent->right == fn) rcu_assign_pointer(parent->right, ln);
                else rcu_assign_pointer(parent->left, ln);
                target = ln;
            }
            break;
        }
        if (plen == fn->bit) {
            if ((fn->flags & FIB6_NODE_TABLE_ROOT) && fn->leaf == r->null_route) {
                fib6_route_release(fn->leaf);
                fn->leaf = nullptr;
                fn->flags &= ~FIB6_NODE_HAS_ROUTES;
            } else if (!(fn->flags & FIB6_NODE_HAS_ROUTES)) {
                if (fn->leaf) fib6_route_release(fn->leaf);
                fn->leaf = nullptr;
            }
            target = fn;
            break;
        }
        pn = fn;
        went_right = fib6_addr_bit(addr, fn->bit);
        fn = went_right ? fn->right : fn->left;
    }
    LIST_HEAD(purge);
    err = fib6_node_add_route(target, rt, info, extack, &purge);
    if (!err) {
        // The route joins its nexthop object's list only now that it is in the tree, so a failed
        // insert leaves nothing to undo there.
        if (rt->nh_obj) list_add(&rt->nh_list, &rt->nh_obj->f6i_list);
        purge_list(&purge, ns);
        fib6_update_serial_to_root(ns, rt);
        if (fib6_route_expires(rt)) {
            fib6_gc_list_add(rt);
            if (!timer_pending(&r->gc_timer)) mod_timer(&r->gc_timer, jiffies + (unsigned long)r->gc_interval);
        }
        return 0;
    }
    // The insert failed and the node has no routes, whether it was created above or only lost its
    // borrowed leaf. The repair takes out a needless node along with any branch made for it, or
    // gives a node that still joins two subtrees a leaf again.
    if (!(target->flags & (FIB6_NODE_HAS_ROUTES | FIB6_NODE_ROOT))) {
        if (!target->leaf) fib6_tree_repair(ns, target);
    } else if ((target->flags & FIB6_NODE_TABLE_ROOT) && !target->leaf) {
        target->leaf = r->null_route;
        fib6_route_hold(target->leaf);
    }
    return err;
}

// Returns -ENOENT for the null route and for a route that isn't in the tree. rt->node is cleared
// on the way out, so deleting the same route twice is caught by that first check. On success the
// tree's reference is given up.
extern "C" int fib6_tree_delete(fib6_route* rt, nl_route_info* info) {
    net* ns = info->ns;
    netns_ipv6_route* r = rt6_of(ns);
    if (rt == r->null_route || !rt->node) return -ENOENT;
    fib6_node* fn = rt->node;
    WARN_ON(!(fn->flags & FIB6_NODE_HAS_ROUTES));
    fib6_route** pp = &fn->leaf;
    while (*pp && *pp != rt) pp = &(*pp)->next;
    if (!*pp) return -ENOENT;
    // What the routing notifiers hear: the node's first route goes, or
    // the one after it takes its place.
    fib6_route* leaf = fn->leaf;
    fib6_route* replace_rt = nullptr;
    bool notify_del = false;
    if (leaf == rt && !rt->nsiblings) {
        if (rt->next) replace_rt = rt->next;
        else notify_del = true;
    }
    // Losing one member of the group at the front of the node is reported as a delete of that
    // member. Members of a group further back cause no notifier call.
    if (rt->nsiblings && rt->metric == leaf->metric && fib6_route_can_multipath(leaf)) notify_del = true;
    fib6_route* next = rt->next;
    *pp = next;
    rt->next = nullptr;
    r->stats.routes_in_tree--;
    r->stats.discarded_routes++;
    if (fn->rr_ptr == rt) fn->rr_ptr = nullptr;
    if (rt->nsiblings) {
        fib6_route* s;
        list_for_each_entry(s, &rt->siblings, siblings) s->nsiblings--;
        // Another member has to be picked before rt leaves the ring, since list_del_init leaves rt
        // pointing at itself. The total weight has shrunk, so the rest of the group needs new
        // bounds.
        fib6_route* other = list_first_entry(&rt->siblings, fib6_route, siblings);
        rt->nsiblings = 0;
        list_del_init(&rt->siblings);
        fib6_multipath_rebalance(other);
    }
    // Walkers have to be moved off the route before the node is repaired, because the repair may
    // then move the same walkers to another node.
    walkers_adjust_for_delete(ns, rt, next);
    if (!fn->leaf) {
        // The table root is never removed. It gets the null route back, so lookups and inserts
        // find a leaf there even in an empty table; the null route isn't counted in route_nodes.
        if (fn->flags & FIB6_NODE_TABLE_ROOT) {
            fn->leaf = r->null_route;
            fib6_route_hold(fn->leaf);
            fn->flags |= FIB6_NODE_HAS_ROUTES;
            r->stats.route_nodes--;
        } else {
            fn->flags &= ~FIB6_NODE_HAS_ROUTES;
            r->stats.route_nodes--;
            fib6_tree_repair(ns, fn);
        }
    }
    fib6_purge_route(rt, fn, ns);
    rt->node = nullptr;
    if (!info->skip_notify_kernel) {
        if (notify_del) fib6_notify_entry(ns, FIB6_NOTIFY_DELETE, rt, nullptr);
        else if (replace_rt) fib6_notify_entry(ns, FIB6_NOTIFY_REPLACE, replace_rt, nullptr);
    }
    notify_netlink(25, rt, info, 0);
    // The release comes last because both notifications above still read the route.
    fib6_route_release(rt);
    return 0;
}

extern "C" fib6_node* fib6_tree_lookup(fib6_node* root, const in6_addr* daddr) {
    fib6_node* fn = root;
    for (;;) {
        fib6_node* next = fib6_addr_bit(daddr, fn->bit) && fn->bit < 128 ? fn->right : fn->bit < 128 ? fn->left : nullptr;
        if (!next) break;
        fn = next;
    }
    // The descent looked only at single branching bits, so the node it reached may not match the
    // address at all. Climbing back, the first node whose own prefix covers the address is the
    // longest match. The root ends the climb and is returned even if its only route is the null
    // route.
    for (;;) {
        if ((fn->flags & FIB6_NODE_HAS_ROUTES) && fn->leaf && ipv6_prefix_equal(&fn->leaf->dst, daddr, fn->leaf->dst_len))
            return fn;
        if (fn->flags & FIB6_NODE_ROOT) return fn;
        fn = fn->parent;
    }
}

// Finds the node for a prefix of exactly plen bits. When exact is false and there is none, it
// gives the deepest node with routes passed on the way down, which is the closest covering prefix.
// An exact node that is only a branch yields null in either mode.
extern "C" fib6_node* fib6_tree_locate(fib6_node* root, const in6_addr* addr, unsigned plen, bool exact) {
    fib6_node* fn = root;
    fib6_node* prev = nullptr;
    while (fn) {
        if (!fn->leaf) {
            if (plen <= fn->bit) break;
        } else {
            if (plen < fn->bit || !ipv6_prefix_equal(&fn->leaf->dst, addr, fn->bit)) break;
            if (plen == fn->bit) return (fn->flags & FIB6_NODE_HAS_ROUTES) ? fn : nullptr;
            if (fn->flags & FIB6_NODE_HAS_ROUTES) prev = fn;
        }
        // A node at bit 128 is a full host address, and there is no further bit to branch on.
        if (fn->bit >= 128) break;
        fn = fib6_addr_bit(addr, fn->bit) ? fn->right : fn->left;
    }
    return exact ? nullptr : prev;
}

extern "C" void fib6_tree_walker_link(net* ns, fib6_tree_walker* w) {
    netns_ipv6_route* r = rt6_of(ns);
    spin_lock_bh(&r->walker_lock);
    list_add(&w->link, &r->walkers);
    spin_unlock_bh(&r->walker_lock);
}

extern "C" void fib6_tree_walker_unlink(net* ns, fib6_tree_walker* w) {
    netns_ipv6_route* r = rt6_of(ns);
    spin_lock_bh(&r->walker_lock);
    list_del_init(&w->link);
    spin_unlock_bh(&r->walker_lock);
}

// Visits the left subtree, then the right, then the node's own routes, and keeps its whole
// position in the walker so it can stop and go on later. A nonzero result from func ends the call
// with the position kept. func has to move or clear w->leaf before it returns 0, or it is called
// again for the same route.
extern "C" int fib6_tree_walker_resume(fib6_tree_walker* w) {
    for (;;) {
        fib6_node* fn = w->node;
        if (!fn) return 0;
        switch (w->state) {
        case FIB6_WALK_LEFT:
            if (fn->left) {
                w->node = fn->left;
                continue;
            }
            w->state = FIB6_WALK_RIGHT;
            [[fallthrough]];
        case FIB6_WALK_RIGHT:
            if (fn->right) {
                w->node = fn->right;
                w->state = FIB6_WALK_LEFT;
                continue;
            }
            w->state = FIB6_WALK_NODE;
            w->leaf = first_route_of(fn);
            [[fallthrough]];
        case FIB6_WALK_NODE:
            if (w->leaf && (fn->flags & FIB6_NODE_HAS_ROUTES)) {
                if (w->skip) {
                    w->skip--;
                    w->leaf = w->leaf->next;
                    if (w->leaf) continue;
                } else {
                    int res = w->func(w);
                    if (res) return res;
                    w->count++;
                    continue;
                }
            }
            w->state = FIB6_WALK_UP;
            [[fallthrough]];
        case FIB6_WALK_UP: {
            // The walk stays inside the subtree of w->root. Coming up from a left child leaves the
            // right one to do; coming up from the right child leaves the node's own routes.
            if (fn == w->root) return 0;
            fib6_node* pn = fn->parent;
            w->node = pn;
            if (pn->left == fn) {
                w->state = FIB6_WALK_RIGHT;
            } else {
                w->state = FIB6_WALK_NODE;
                w->leaf = first_route_of(pn);
            }
            continue;
        }
        }
    }
}

extern "C" int fib6_tree_walker_run(net* ns, fib6_tree_walker* w) {
    w->state = FIB6_WALK_LEFT;
    w->node = w->root;
    fib6_tree_walker_link(ns, w);
    int res = fib6_tree_walker_resume(w);
    // A positive result means the walk is paused. The walker then stays linked, so deletions keep
    // adjusting its position, and the caller has to resume or unlink it.
    if (res <= 0) fib6_tree_walker_unlink(ns, w);
    return res;
}

namespace {

// The walker is embedded so that fib6_sweep_node, which is handed only the walker, can get back to
// the sweep's arguments with container_of. A serial of 0 leaves the nodes' serials as they are.
struct fib6_tree_sweeper {
    fib6_tree_walker w;
    net* ns;
    int (*fn)(fib6_route* rt, void* arg);
    void* arg;
    int serial;
    bool skip_notify;
};

int fib6_sweep_node(fib6_tree_walker* w) {
    fib6_tree_sweeper* c = container_of(w, fib6_tree_sweeper, w);
    if (c->serial && w->node->serial != c->serial) w->node->serial = c->serial;
    if (!c->fn) {
        w->leaf = nullptr;
        return 0;
    }
    for (fib6_route* rt = w->leaf; rt; rt = rt->next) {
        int res = c->fn(rt, c->arg);
        if (res == -1) {
            nl_route_info info = {nullptr, c->ns, 0, c->skip_notify, false};
            // Pointing the walker at rt makes fib6_tree_delete move it on to the next route, or to
            // another node if this one disappears. After a successful delete neither rt nor the
            // node may be touched here, so the function returns and lets the walker call it again
            // for what is left.
            w->leaf = rt;
            if (!fib6_tree_delete(rt, &info)) return 0;
            continue;
        }
        // The callback has dealt with the whole multipath group at once, so as many followers are
        // stepped over as the route has siblings.
        if (res == -2) {
            WARN_ON(!rt->nsiblings);
            for (u32 i = 0; i < rt->nsiblings && rt->next; i++) rt = rt->next;
            continue;
        }
        WARN_ON(res != 0);
    }
    w->leaf = nullptr;
    return 0;
}

void fib6_sweep_tables(net* ns, int (*fn)(fib6_route*, void*), void* arg, int serial, bool skip_notify) {
    fib6_route_table* t = rt6_of(ns)->main_table;
    fib6_tree_sweeper c = {};
    c.w.root = &t->root;
    c.w.func = fib6_sweep_node;
    c.ns = ns;
    c.fn = fn;
    c.arg = arg;
    c.serial = serial;
    c.skip_notify = skip_notify;
    // The table lock is held for the whole sweep, so callbacks run with bottom halves disabled and
    // mustn't sleep.
    spin_lock_bh(&t->lock);
    fib6_tree_walker_run(ns, &c.w);
    spin_unlock_bh(&t->lock);
}

} // namespace

extern "C" void fib6_sweep_all(net* ns, int (*fn)(fib6_route* rt, void* arg), void* arg) {
    fib6_sweep_tables(ns, fn, arg, 0, false);
}

extern "C" void fib6_sweep_all_quiet(net* ns, int (*fn)(fib6_route* rt, void* arg), void* arg) {
    fib6_sweep_tables(ns, fn, arg, 0, true);
}

// Without a callback the sweep only stamps the new serial. The walker calls in for nodes with
// routes, so bare branching nodes keep their old one.
extern "C" void fib6_bump_all_serials(net* ns) { fib6_sweep_tables(ns, nullptr, nullptr, fib6_new_serial(ns), false); }

// Ages a route's exceptions; a route with nothing left to expire leaves
// the gc list.
namespace {

struct age_args {
    fib6_gc_args* gc;
    unsigned long now;
};

int age_path(fib6_route*, fib6_nexthop* nh, void* arg) {
    age_args* a = (age_args*)arg;
    route_exception_age(nh, a->gc, a->now);
    return 0;
}

}  // namespace

extern "C" void fib6_route_age(fib6_route* rt, fib6_gc_args* gc, unsigned long now) {
    int before = gc->more;
    age_args a = {gc, now};
    rcu_read_lock();
    fib6_route_visit_paths(rt, age_path, &a);
    rcu_read_unlock();
    // gc->more still at its old value means that no path has an exception waiting to expire.
    // Together with a route that doesn't expire itself, there is no reason to visit it again.
    if (!fib6_route_expires(rt) && gc->more == before) fib6_gc_list_remove(rt);
}

extern "C" void fib6_gc_run(unsigned long expires, net* ns, bool) {
    netns_ipv6_route* r = rt6_of(ns);
    fib6_route_table* t = r->main_table;
    spinlock_bh_guard gc_guard(&r->gc_lock);
    unsigned long now = jiffies;
    // An expires of 0 selects the namespace's normal interval as the timeout for aging.
    fib6_gc_args gc = {expires ? (int)expires : r->gc_interval, 0};
    spin_lock_bh(&t->lock);
    fib6_route* rt;
    hlist_node* tmp;
    // The safe form of the loop is needed because both branches can take rt off this list: the
    // delete through its purge, the aging once nothing is left to expire.
    hlist_for_each_entry_safe(rt, tmp, &t->gc_list, gc_link) {
        if (fib6_route_expires(rt) && rt->expires && time_after_eq(now, rt->expires)) {
            nl_route_info info = {nullptr, ns, 0, false, false};
            fib6_tree_delete(rt, &info);
            continue;
        }
        if (fib6_route_expires(rt) && rt->expires) gc.more++;
        fib6_route_age(rt, &gc, now);
    }
    spin_unlock_bh(&t->lock);
    r->last_gc = now;
    // The timer runs on only while something is still due to expire. Otherwise it stops, and a
    // later insert of an expiring route starts it again.
    if (gc.more) mod_timer(&r->gc_timer, round_jiffies(now + (unsigned long)r->gc_interval));
    else timer_delete(&r->gc_timer);
}

// A route that still shares the default metrics gets its own first.
extern "C" int fib6_route_set_metric(fib6_route* rt, int metric, u32 value) {
    if (metric < 1 || metric > RTAX_MAX) return -EINVAL;
    if (!rt->metrics) {
        u32* m = (u32*)kzalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);
        if (!m) return -ENOMEM;
        rt->metrics = m;
    }
    // Metric numbers start at 1 and the array at 0, so metric 2 is stored in slot 1.
    rt->metrics[metric - 1] = value;
    return 0;
}

// ---- routing notifiers ----

extern "C" int fib6_notify_multipath(net* ns, unsigned long event, fib6_route* rt, unsigned nsiblings,
                                     netlink_ext_ack* extack) {
    // The sequence number moves before the listeners are called, so it counts refused events too.
    rt->table->notify_seq++;
    fib6_entry_notifier_info i = {{ns, 10, extack}, rt, nsiblings};
    return ipv6_route_notify_all(ns, event, &i.info);
}

extern "C" int fib6_notify_entry(net* ns, unsigned long event, fib6_route* rt, netlink_ext_ack* extack) {
    return fib6_notify_multipath(ns, event, rt, 0, extack);
}

extern "C" int fib6_notify_replace(net* ns, fib6_route* rt) {
    return fib6_notify_multipath(ns, FIB6_NOTIFY_REPLACE, rt, rt->nsiblings, nullptr);
}

namespace {

struct replay_walk {
    fib6_tree_walker w;
    net* ns;
    notifier_entry* nb;
    netlink_ext_ack* extack;
};

// Each node's first route (with its group) to the one listener.
int replay_node(fib6_tree_walker* w) {
    replay_walk* r = container_of(w, replay_walk, w);
    fib6_route* rt = w->leaf;
    // Clearing the leaf tells the walker that this node is done, so only the first route is
    // reported and the walk goes on to the next node.
    w->leaf = nullptr;
    if (!rt || rt == rt6_of(r->ns)->null_route) return 0;
    rt->table->notify_seq++;
    fib6_entry_notifier_info i = {{r->ns, 10, r->extack}, rt, rt->nsiblings};
    return ipv6_route_notify_one(r->nb, FIB6_NOTIFY_REPLACE, &i.info);
}

}  // namespace

extern "C" int fib6_notifier_replay(net* ns, notifier_entry* nb, netlink_ext_ack* extack) {
    fib6_route_table* t = rt6_of(ns)->main_table;
    replay_walk r = {};
    r.w.root = &t->root;
    r.w.func = replay_node;
    r.ns = ns;
    r.nb = nb;
    r.extack = extack;
    spin_lock_bh(&t->lock);
    int err = fib6_tree_walker_run(ns, &r.w);
    // The walker lives on this stack frame, and a positive result leaves it linked. It has to be
    // taken off the list before the function returns.
    if (err > 0) fib6_tree_walker_unlink(ns, &r.w);
    spin_unlock_bh(&t->lock);
    return err < 0 ? err : 0;
}

extern "C" unsigned fib6_notifier_sequence(net* ns) { return READ_ONCE(rt6_of(ns)->main_table->notify_seq); }

namespace {

int fib6_tree_net_init(net* ns) {
    netns_ipv6_route* r = (netns_ipv6_route*)kzalloc(sizeof(netns_ipv6_route), GFP_KERNEL);
    fib6_route_table* t = (fib6_route_table*)kzalloc(sizeof(fib6_route_table), GFP_KERNEL);
    fib6_route* null_rt = (fib6_route*)kzalloc(sizeof(fib6_route), GFP_KERNEL);
    // Any of the three may be missing, and kfree ignores null, so a single exit frees whatever was
    // allocated.
    if (!r || !t || !null_rt) {
        kfree(r);
        kfree(t);
        kfree(null_rt);
        return -ENOMEM;
    }
    r->ns = ns;
    INIT_LIST_HEAD(&r->walkers);
    spin_lock_init(&r->walker_lock);
    spin_lock_init(&r->gc_lock);
    timer_setup(&r->gc_timer, fib6_gc_timer, 0);
    r->gc_interval = 30000;
    r->gc_timeout = 60000;
    r->gc_min_interval = 500;
    r->gc_elasticity = 9;
    r->mtu_expires = 600000;
    r->min_adv_mss = 1220;
    r->max_size = 0x7fffffff;
    r->gc_thresh = 1024;
    // This is the largest metric there is, so the null route can't rank ahead of a real one.
    null_rt->metric = 0xffffffffu;
    null_rt->protocol = 2;
    null_rt->type = RTN_UNREACHABLE;
    null_rt->flags = RTF_REJECT | RTF_NONEXTHOP;
    refcount_set(&null_rt->refs, 1);
    INIT_LIST_HEAD(&null_rt->siblings);
    INIT_LIST_HEAD(&null_rt->purge_link);
    INIT_HLIST_NODE(&null_rt->gc_link);
    null_rt->nh.family = 10;
    r->null_route = null_rt;
    t->id = RT6_TABLE_MAIN;
    spin_lock_init(&t->lock);
    t->root.leaf = null_rt;
    // The root's leaf counts as a second reference, besides the one the namespace keeps through
    // null_route, so inserting a default route can release the leaf without freeing the null
    // route.
    fib6_route_hold(null_rt);
    t->root.flags = FIB6_NODE_TABLE_ROOT | FIB6_NODE_ROOT | FIB6_NODE_HAS_ROUTES;
    null_rt->table = t;
    r->main_table = t;
    // The state is complete before it is published in the namespace, and it is withdrawn again if
    // the notifier setup that follows fails.
    ns->ipv6.rt6 = r;
    int err = ipv6_route_notifier_init(ns);
    if (err) {
        ns->ipv6.rt6 = nullptr;
        kfree(r);
        kfree(t);
        kfree(null_rt);
        return err;
    }
    return 0;
}

void fib6_tree_net_exit(net* ns) {
    netns_ipv6_route* r = ns->ipv6.rt6;
    ipv6_route_notifier_exit(ns);
    // Waits for a gc handler that may be running, as it uses the table and the state freed just
    // below.
    timer_delete_sync(&r->gc_timer);
    kfree(r->main_table);
    kfree(r->null_route);
    kfree(r);
    ns->ipv6.rt6 = nullptr;
}

pernet_operations fib6_tree_ops = {{}, fib6_tree_net_init, fib6_tree_net_exit, nullptr};

} // namespace

// Registering runs the init function for each namespace that exists and later for each new one.
extern "C" int fib6_tree_init() { return register_pernet_subsys(&fib6_tree_ops); }

// Undoes fib6_tree_init.
extern "C" void fib6_exit() { unregister_pernet_subsys(&fib6_tree_ops); }
