// IPv6 routes that use nexthop objects instead of a nexthop of their own:
// taking the object up at creation, the object's list of IPv6 routes (kept
// under the table lock), and the paths of a route as lookups, exceptions
// and messages see them.
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nexthop.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>

namespace {

// None once the namespace's IPv6 routing is gone (its devices, and with
// them every object an IPv6 route could use, went before).
spinlock_t* table_lock(net* ns) { return ns->ipv6.rt6 ? &ns->ipv6.rt6->main_table->lock : nullptr; }

}  // namespace

// The route points to the object named by the configuration, which must
// suit IPv6 routes; the own nexthop stays unused.
extern "C" int fib6_route_use_nexthop(net* ns, fib6_route* rt, const fib6_route_config* cfg,
                                      netlink_ext_ack* extack) {
    nexthop* nh = nexthop_find(ns, cfg->nh_id);
    if (!nh) {
        NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    int err = nexthop_route6_check(nh, cfg->src_len != 0, extack);
    if (err) return err;
    if (!nexthop_grab(nh)) {
        NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
        return -ENOENT;
    }
    rt->nh_obj = nh;
    return 0;
}

// The first route still on the object's list, taken off it and held; none
// when the list is empty.
extern "C" fib6_route* fib6_nexthop_route_detach(net* ns, nexthop* nh) {
    if (!table_lock(ns)) return nullptr;
    spinlock_bh_guard g(table_lock(ns));
    while (!list_empty(&nh->f6i_list)) {
        fib6_route* rt = list_first_entry(&nh->f6i_list, fib6_route, nh_list);
        list_del_init(&rt->nh_list);
        if (fib6_route_hold_safe(rt)) return rt;
    }
    return nullptr;
}

extern "C" void fib6_nexthop_routes_visit(net* ns, nexthop* nh, void (*fn)(fib6_route* rt, void* arg), void* arg) {
    if (!table_lock(ns)) return;
    spinlock_bh_guard g(table_lock(ns));
    fib6_route* rt;
    list_for_each_entry(rt, &nh->f6i_list, nh_list) fn(rt, arg);
}

namespace {

struct path_visit {
    int (*fn)(fib6_route* rt, fib6_nexthop* nh, void* arg);
    fib6_route* rt;
    void* arg;
};

int visit_one(fib6_nexthop* nh, void* arg) {
    path_visit* v = (path_visit*)arg;
    return v->fn(v->rt, nh, v->arg);
}

}  // namespace

// Calls fn on the route's own nexthop, or on each IPv6 path of its object,
// until one answers nonzero.
extern "C" int fib6_route_visit_paths(fib6_route* rt, int (*fn)(fib6_route* rt, fib6_nexthop* nh, void* arg),
                                      void* arg) {
    if (!rt->nh_obj) return fn(rt, &rt->nh, arg);
    path_visit v = {fn, rt, arg};
    return nexthop_visit_ipv6_paths(rt->nh_obj, visit_one, &v);
}

namespace {

int first_path(fib6_route*, fib6_nexthop* nh, void* arg) {
    *(fib6_nexthop**)arg = nh;
    return 1;
}

struct entry_match {
    const ipv6_route_entry* e;
    fib6_nexthop* found;
};

int path_matches_entry(fib6_route*, fib6_nexthop* nh, void* arg) {
    entry_match* m = (entry_match*)arg;
    const ipv6_route_entry* e = m->e;
    bool gw = e->flags & RTF_GATEWAY;
    if (nh->dev != e->dst.dev || (nh->gw_family != 0) != gw) return 0;
    if (gw && !ipv6_addr_equal(&nh->gateway, &e->gateway)) return 0;
    m->found = nh;
    return 1;
}

}  // namespace

// The route's nexthop, or the first IPv6 path of its object (none when it
// has none).
extern "C" fib6_nexthop* fib6_route_first_path(fib6_route* rt) {
    fib6_nexthop* nh = nullptr;
    fib6_route_visit_paths(rt, first_path, &nh);
    return nh;
}

extern "C" net_device* fib6_route_device(fib6_route* rt) {
    rcu_read_lock();
    fib6_nexthop* nh = fib6_route_first_path(rt);
    net_device* dev = nh ? nh->dev : nullptr;
    rcu_read_unlock();
    return dev;
}

// The path an entry made from the route leaves through: the own nexthop,
// or the object's member with the entry's device and gateway.
extern "C" fib6_nexthop* fib6_route_path_of_entry(fib6_route* rt, const ipv6_route_entry* e) {
    if (!rt->nh_obj) return &rt->nh;
    entry_match m = {e, nullptr};
    fib6_route_visit_paths(rt, path_matches_entry, &m);
    return m.found;
}
