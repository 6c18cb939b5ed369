// The places IPv6 destination entries are kept outside sockets and
// packets: each nexthop's copy that lookups hand out, its route exceptions
// (per-destination path-MTU and redirect results in 1024 hashed buckets,
// aged by the routing gc), and the uncached list of entries that nothing
// else owns, which device removal walks.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/neighbour.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/random.h>
#include <orvex/siphash.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

struct route_exception {
    hlist_node link;
    ipv6_route_entry* rt6i;
    unsigned long stamp;
    rcu_head rcu;
};

// One lock for every exception table; readers walk the buckets under RCU.
DEFINE_SPINLOCK(route_exception_lock);
siphash_key_t exception_key;
bool exception_key_drawn;

route_exception_bucket* buckets_of(const fib6_nexthop* nh) {
    return (route_exception_bucket*)((unsigned long)READ_ONCE(nh->exceptions) & ~FIB6_EXCEPTION_FLUSHED);
}

bool table_flushed(const fib6_nexthop* nh) { return (unsigned long)READ_ONCE(nh->exceptions) & FIB6_EXCEPTION_FLUSHED; }

// The bucket of a destination: SipHash of destination and (zero) source,
// folded to 10 bits.
unsigned exception_bucket_index(const in6_addr* daddr) {
    u8 key[32] = {};
    memcpy(key, daddr, 16);
    u64 h = siphash_bytes(key, sizeof(key), &exception_key);
    u32 v = (((u32)(h >> 32) * 0x61c88647u) ^ (u32)h) * 0x61c88647u;
    return v >> 22;
}

void exception_free_rcu(rcu_head* h) { kfree(container_of(h, route_exception, rcu)); }

void exception_remove(route_exception_bucket* b, route_exception* e) {
    ipv6_route_entry* rt = e->rt6i;
    net* ns = rt->dst.dev ? dev_net(rt->dst.dev) : nullptr;
    if (ns && ns->ipv6.rt6) ns->ipv6.rt6->stats.cached_routes--;
    // Whoever still holds the entry keeps a dead one on the blackhole
    // device, not the route or its device.
    dst_detach_device(&rt->dst);
    hlist_del_init(&e->link);
    dst_release(&rt->dst);
    call_rcu(&e->rcu, exception_free_rcu);
    WARN_ON(b->depth <= 0);
    b->depth--;
}

route_exception* exception_of_entry(route_exception_bucket* buckets, const ipv6_route_entry* rt,
                                    route_exception_bucket** bucket) {
    if (!buckets) return nullptr;
    route_exception_bucket* b = &buckets[exception_bucket_index(&rt->rt_dst)];
    route_exception* e;
    hlist_for_each_entry(e, &b->chain, link) {
        if (e->rt6i == rt) {
            *bucket = b;
            return e;
        }
    }
    return nullptr;
}

// The exception holding the entry among the paths of the route it came
// from (a redirect's entry need not match its path's gateway).
struct entry_search {
    const ipv6_route_entry* rt;
    route_exception_bucket* bucket;
    route_exception* found;
};

int search_path(fib6_route*, fib6_nexthop* nh, void* arg) {
    entry_search* s = (entry_search*)arg;
    s->found = exception_of_entry(buckets_of(nh), s->rt, &s->bucket);
    return s->found != nullptr;
}

route_exception* exception_of_route_entry(fib6_route* from, const ipv6_route_entry* rt,
                                          route_exception_bucket** bucket) {
    entry_search s = {rt, nullptr, nullptr};
    fib6_route_visit_paths(from, search_path, &s);
    *bucket = s.bucket;
    return s.found;
}

int clean_path_gateway(fib6_route*, fib6_nexthop* nh, void* arg) {
    const in6_addr* gateway = (const in6_addr*)arg;
    route_exception_bucket* buckets = buckets_of(nh);
    if (!buckets) return 0;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        route_exception* e;
        hlist_node* tmp;
        hlist_for_each_entry_safe(e, tmp, &buckets[i].chain, link) {
            const ipv6_route_entry* x = e->rt6i;
            if ((x->flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY) &&
                ipv6_addr_equal(&x->gateway, gateway))
                exception_remove(&buckets[i], e);
        }
    }
    return 0;
}

unsigned route_mtu(const fib6_route* f, const inet6_device* idev) {
    unsigned mtu = f->metrics ? f->metrics[RTAX_MTU - 1] : 0;
    if (!mtu) mtu = (unsigned)idev->conf.mtu;
    return mtu > 65575 ? 65575 : mtu;
}

// Entries handed out without a place in a nexthop's slot or exception
// chain: device removal finds them here.
list_head uncached_entries = LIST_HEAD_INIT(uncached_entries);
DEFINE_SPINLOCK(uncached_lock);

}  // namespace

// ---- route exceptions ----

extern "C" int route_exception_insert(ipv6_route_entry* nrt, const fib6_lookup_result* res) {
    fib6_nexthop* nh = res->nh;
    fib6_route* f = res->route;
    net* ns = dev_net(nrt->dst.dev);
    int err = 0;
    spin_lock_bh(&route_exception_lock);
    if (!exception_key_drawn) {
        get_random_bytes(&exception_key, sizeof(exception_key));
        exception_key_drawn = true;
    }
    route_exception_bucket* buckets = buckets_of(nh);
    inet6_device* idev = nh->dev ? inet6_dev_peek(nh->dev) : nullptr;
    if (table_flushed(nh)) {
        err = -EINVAL;
    } else if (!buckets) {
        buckets = (route_exception_bucket*)kzalloc(sizeof(route_exception_bucket) * FIB6_EXCEPTION_BUCKETS,
                                                   GFP_ATOMIC);
        if (!buckets) err = -ENOMEM;
        else WRITE_ONCE(nh->exceptions, buckets);
    }
    // A result that does not lower the route's MTU is no exception.
    if (!err && (!idev || dst_metric_raw(&nrt->dst, RTAX_MTU) >= route_mtu(f, idev))) err = -EINVAL;
    route_exception* ne = nullptr;
    if (!err) {
        ne = (route_exception*)kzalloc(sizeof(*ne), GFP_ATOMIC);
        if (!ne) err = -ENOMEM;
    }
    if (!err) {
        route_exception_bucket* b = &buckets[exception_bucket_index(&nrt->rt_dst)];
        route_exception* e;
        hlist_for_each_entry(e, &b->chain, link) {
            if (ipv6_addr_equal(&e->rt6i->rt_dst, &nrt->rt_dst)) {
                exception_remove(b, e);
                break;
            }
        }
        ne->rt6i = nrt;
        ne->stamp = jiffies;
        hlist_add_head(&ne->link, &b->chain);
        b->depth++;
        ns->ipv6.rt6->stats.cached_routes++;
        // The oldest go beyond a random depth of 5 to 9.
        int limit = 5 + (int)(get_random_u32() % 5);
        while (b->depth > limit) {
            route_exception* oldest = nullptr;
            hlist_for_each_entry(e, &b->chain, link)
                if (!oldest || time_before_eq(e->stamp, oldest->stamp)) oldest = e;
            exception_remove(b, oldest);
        }
    }
    spin_unlock_bh(&route_exception_lock);
    if (err) return err;
    // Entries cached from the route fail their next check; the gc ages the
    // new exception.
    spin_lock_bh(&f->table->lock);
    fib6_update_serial(ns, f);
    if (f->node) fib6_gc_list_add(f);
    spin_unlock_bh(&f->table->lock);
    fib6_gc_force_start(ns);
    return 0;
}

extern "C" ipv6_route_entry* route_exception_find(const fib6_lookup_result* res, const in6_addr* daddr,
                                                  const in6_addr*) {
    route_exception_bucket* buckets = buckets_of(res->nh);
    if (!buckets) return nullptr;
    route_exception_bucket* b = &buckets[exception_bucket_index(daddr)];
    route_exception* e;
    hlist_for_each_entry(e, &b->chain, link) {
        if (ipv6_addr_equal(&e->rt6i->rt_dst, daddr)) return ipv6_entry_expired(e->rt6i) ? nullptr : e->rt6i;
    }
    return nullptr;
}

extern "C" int route_exception_remove_entry(ipv6_route_entry* rt) {
    fib6_route* from = READ_ONCE(rt->from);
    if (!(rt->flags & RTF_CACHE) || !from) return -EINVAL;
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* b = nullptr;
    route_exception* e = exception_of_route_entry(from, rt, &b);
    if (!e) return -ENOENT;
    exception_remove(b, e);
    return 0;
}

extern "C" void route_exception_touch(ipv6_route_entry* rt) {
    fib6_route* from = READ_ONCE(rt->from);
    if (!from) return;
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* b = nullptr;
    route_exception* e = exception_of_route_entry(from, rt, &b);
    if (e) e->stamp = jiffies;
}

extern "C" void route_exception_flush(fib6_nexthop* nh, fib6_route* from) {
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* buckets = buckets_of(nh);
    if (!from) WRITE_ONCE(nh->exceptions, (route_exception_bucket*)((unsigned long)buckets | FIB6_EXCEPTION_FLUSHED));
    if (!buckets) return;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        route_exception_bucket* b = &buckets[i];
        route_exception* e;
        hlist_node* tmp;
        hlist_for_each_entry_safe(e, tmp, &b->chain, link)
            if (!from || READ_ONCE(e->rt6i->from) == from) exception_remove(b, e);
        WARN_ON(!from && b->depth);
    }
}

extern "C" void route_exception_age(fib6_nexthop* nh, fib6_gc_args* gc, unsigned long now) {
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* buckets = buckets_of(nh);
    if (!buckets) return;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        route_exception_bucket* b = &buckets[i];
        route_exception* e;
        hlist_node* tmp;
        hlist_for_each_entry_safe(e, tmp, &b->chain, link) {
            ipv6_route_entry* rt = e->rt6i;
            bool old = (rt->flags & RTF_EXPIRES) ? time_after(now, rt->dst.expires)
                                                 : time_after_eq(now, rt->dst.lastuse + (unsigned long)gc->timeout);
            if (!old && (rt->flags & RTF_GATEWAY)) {
                // A redirect stands only while its first hop is a router.
                neighbour* n = rt->dst.dev ? neigh_find_entry(&nd_tbl, &rt->gateway, rt->dst.dev) : nullptr;
                old = !n || !(n->flags & NTF_ROUTER);
                if (n) neigh_release_ref(n);
            }
            if (old) exception_remove(b, e);
            else gc->more++;
        }
    }
}

extern "C" int fib6_route_clean_gateway(fib6_route* rt, const in6_addr* gateway) {
    if ((rt->flags & (RTF_DEFAULT | RTF_ADDRCONF)) == (RTF_DEFAULT | RTF_ADDRCONF) && rt->nh.gw_family &&
        ipv6_addr_equal(&rt->nh.gateway, gateway))
        return -1;
    spinlock_bh_guard g(&route_exception_lock);
    fib6_route_visit_paths(rt, clean_path_gateway, (void*)gateway);
    return 0;
}

// Calls fn for every live exception entry of the nexthop, in bucket order,
// until it answers nonzero (which is returned).
extern "C" int route_exception_walk(fib6_nexthop* nh, int (*fn)(ipv6_route_entry* rt, void* arg), void* arg) {
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* buckets = buckets_of(nh);
    if (!buckets) return 0;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        route_exception* e;
        hlist_for_each_entry(e, &buckets[i].chain, link) {
            if (ipv6_entry_expired(e->rt6i)) continue;
            int r = fn(e->rt6i, arg);
            if (r) return r;
        }
    }
    return 0;
}

// Every exception entry of the nexthop whose MTU is at least mtu or the
// device's old MTU follows the device's new MTU.
extern "C" void route_exception_mtu_change(fib6_nexthop* nh, unsigned old_mtu, unsigned mtu) {
    spinlock_bh_guard g(&route_exception_lock);
    route_exception_bucket* buckets = buckets_of(nh);
    if (!buckets) return;
    for (int i = 0; i < FIB6_EXCEPTION_BUCKETS; i++) {
        route_exception* e;
        hlist_for_each_entry(e, &buckets[i].chain, link) {
            dst_record* d = &e->rt6i->dst;
            unsigned cur = dst_metric_raw(d, RTAX_MTU);
            if (cur && (cur >= mtu || cur == old_mtu) && !(d->metrics_word & DST_METRICS_READ_ONLY))
                dst_metrics_ptr(d)[RTAX_MTU - 1] = mtu;
        }
    }
}

// ---- the uncached list ----

extern "C" void ipv6_uncached_add(ipv6_route_entry* rt) {
    spinlock_bh_guard g(&uncached_lock);
    rt->dst.rt_uncached_list = &uncached_entries;
    list_add_tail(&rt->dst.rt_uncached, &uncached_entries);
}

extern "C" void ipv6_uncached_del(ipv6_route_entry* rt) {
    if (!rt->dst.rt_uncached_list) return;
    spinlock_bh_guard g(&uncached_lock);
    list_del_init(&rt->dst.rt_uncached);
    rt->dst.rt_uncached_list = nullptr;
}

// Listed entries on the device, or holding its IPv6 state (local routes'
// entries sit on the loopback device), let go of it.
extern "C" void ipv6_uncached_flush_device(net_device* dev) {
    spinlock_bh_guard g(&uncached_lock);
    dst_record *d, *tmp;
    list_for_each_entry_safe(d, tmp, &uncached_entries, rt_uncached) {
        ipv6_route_entry* rt = (ipv6_route_entry*)d;
        bool on_dev = d->dev == dev;
        if (rt->idev && rt->idev->dev == dev) {
            inet6_device* idev = __atomic_exchange_n(&rt->idev, (inet6_device*)nullptr, __ATOMIC_ACQ_REL);
            if (idev) inet6_dev_release(idev);
            on_dev = true;
        }
        if (!on_dev) continue;
        list_del_init(&d->rt_uncached);
        d->rt_uncached_list = nullptr;
        if (d->dev == dev) dst_detach_device(d);
    }
}

// ---- the nexthop's copy ----

extern "C" void fib6_nexthop_pcpu_release(fib6_nexthop* nh) {
    ipv6_route_entry* e = __atomic_exchange_n(&nh->pcpu, (ipv6_route_entry*)nullptr, __ATOMIC_ACQ_REL);
    if (e) {
        dst_detach_device(&e->dst);
        dst_release(&e->dst);
    }
}

extern "C" void fib6_nexthop_pcpu_drop_route(fib6_nexthop* nh, fib6_route* rt) {
    ipv6_route_entry* e = READ_ONCE(nh->pcpu);
    if (!e || READ_ONCE(e->from) != rt) return;
    fib6_route* from = nullptr;
    fib6_route* expected = rt;
    if (__atomic_compare_exchange_n(&e->from, &expected, from, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        fib6_route_release(rt);
}

// A new copy of the result's nexthop in its empty slot (with the caller's
// reference).
extern "C" ipv6_route_entry* fib6_nexthop_pcpu_make(net* ns, const fib6_lookup_result* res) {
    fib6_route* f = res->route;
    if (!fib6_route_hold_safe(f)) return nullptr;
    int flags = f->dst_nocount ? DST_NOCOUNT : 0;
    ipv6_route_entry* e = ipv6_entry_alloc(ns, ipv6_result_device(ns, res), flags);
    if (!e) {
        fib6_route_release(f);
        return nullptr;
    }
    ipv6_entry_fill(e, res);
    e->flags |= RTF_PCPU;
    // A shared path's copy lasts until routing next changes.
    if (f->nh_obj) e->serial = atomic_read(&ns->ipv6.rt6->serial);
    dst_hold_ref(&e->dst);
    ipv6_route_entry* expected = nullptr;
    if (!__atomic_compare_exchange_n(&res->nh->pcpu, &expected, e, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        // Another lookup filled the slot first: this copy is the caller's.
        dst_release(&e->dst);
        ipv6_uncached_add(e);
        return e;
    }
    if (f->being_destroyed) fib6_nexthop_pcpu_drop_route(res->nh, f);
    return e;
}

// The copy lookups hand out, held; a copy that left its device is
// replaced.
extern "C" ipv6_route_entry* fib6_nexthop_pcpu_get(net* ns, const fib6_lookup_result* res) {
    ipv6_route_entry* e = READ_ONCE(res->nh->pcpu);
    // A copy of a shared path may come from another route through it, or
    // predate a change of routing.
    bool usable = e && e->dst.obsolete == -1 && READ_ONCE(e->from) == res->route &&
                   (!e->serial || e->serial == atomic_read(&ns->ipv6.rt6->serial));
    if (usable && dst_hold_safe(&e->dst)) return e;
    if (e && __atomic_compare_exchange_n(&res->nh->pcpu, &e, (ipv6_route_entry*)nullptr, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED)) {
        // Another route's copy stays good for its holders; the device's
        // removal finds it on the uncached list.
        bool other_route = e->dst.obsolete == -1 && READ_ONCE(e->from) != res->route &&
                           (!e->serial || e->serial == atomic_read(&ns->ipv6.rt6->serial));
        if (other_route) ipv6_uncached_add(e);
        else dst_detach_device(&e->dst);
        dst_release(&e->dst);
    }
    return fib6_nexthop_pcpu_make(ns, res);
}

// A route's own nexthop goes with the route: its exceptions (no new ones
// after this), its copy and its device.
extern "C" void fib6_nh_free(fib6_nexthop* nh) {
    route_exception_flush(nh, nullptr);
    kfree(buckets_of(nh));
    nh->exceptions = (route_exception_bucket*)FIB6_EXCEPTION_FLUSHED;
    fib6_nexthop_pcpu_release(nh);
    if (nh->dev) dev_ref_put(nh->dev);
    nh->dev = nullptr;
}

extern "C" void fib6_nh_drop_cached_routes(fib6_nexthop* nh) { fib6_nexthop_pcpu_release(nh); }
