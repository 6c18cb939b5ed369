// IPv6 destination entries: the ipv6_route_entry that packets and sockets
// carry, made from a tree route per nexthop (the copy lookups hand out)
// or for one destination (path-MTU exceptions), the namespace's null
// entry, the destination operations (check, MTU, advertised MSS, path-MTU
// update, destroy), the discard and prohibit routines of reject routes,
// and the input and output route lookups.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/icmp.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

kmem_cache* ip6_dst_cache;

netns_ipv6_route* rt6_of(net* ns) { return ns->ipv6.rt6; }
ipv6_route_entry* as_rt6(const dst_record* d) { return (ipv6_route_entry*)d; }
net* entry_net(const ipv6_route_entry* rt) {
    return rt->dst.dev ? dev_net(rt->dst.dev) : &init_net;
}

// A path-MTU result for one destination, kept on the nexthop it came from.
struct route_exception {
    route_exception* next;
    ipv6_route_entry* rt6i;
    unsigned long stamp;
    rcu_head rcu;
};
DEFINE_SPINLOCK(route_exception_lock);

// The exception chains live beside the nexthop's copy: the nexthop's
// upper-bound word is the multipath one, so they hang off a side table
// keyed by the nexthop.
struct exception_table {
    fib6_nexthop* nh;
    route_exception* head;
    int depth;
    bool flushed;
    exception_table* next;
};
exception_table* exception_tables;

exception_table* exception_table_of(fib6_nexthop* nh, bool create) {
    for (exception_table* t = exception_tables; t; t = t->next)
        if (t->nh == nh) return t;
    if (!create) return nullptr;
    exception_table* t = (exception_table*)kzalloc(sizeof(*t), GFP_ATOMIC);
    if (!t) return nullptr;
    t->nh = nh;
    t->next = exception_tables;
    exception_tables = t;
    return t;
}

void exception_free_rcu(rcu_head* h) { kfree(container_of(h, route_exception, rcu)); }

void exception_remove(exception_table* t, route_exception** pp) {
    route_exception* e = *pp;
    *pp = e->next;
    t->depth--;
    ipv6_route_entry* rt = e->rt6i;
    if (rt->dst.dev && dev_net(rt->dst.dev)->ipv6.rt6) rt6_of(dev_net(rt->dst.dev))->stats.cached_routes--;
    // Whoever still holds the entry keeps a dead one on the blackhole
    // device, not the route or its device.
    dst_detach_device(&rt->dst);
    dst_release(&rt->dst);
    call_rcu(&e->rcu, exception_free_rcu);
}

// Entries handed out without a place in a nexthop's slot or exception
// chain: device removal finds them here.
list_head uncached_entries = LIST_HEAD_INIT(uncached_entries);
DEFINE_SPINLOCK(uncached_lock);

void uncached_add(ipv6_route_entry* rt) {
    spinlock_bh_guard g(&uncached_lock);
    rt->dst.rt_uncached_list = &uncached_entries;
    list_add_tail(&rt->dst.rt_uncached, &uncached_entries);
}

void uncached_del(ipv6_route_entry* rt) {
    if (!rt->dst.rt_uncached_list) return;
    spinlock_bh_guard g(&uncached_lock);
    list_del_init(&rt->dst.rt_uncached);
    rt->dst.rt_uncached_list = nullptr;
}

}  // namespace

extern "C" {
int ipv6_discard_input(skbuff* skb);
int ipv6_discard_output(net* ns, sock* sk, skbuff* skb);
int ipv6_prohibit_input(skbuff* skb);
int ipv6_prohibit_output(net* ns, sock* sk, skbuff* skb);
}

namespace {

// Drops a packet a reject route took, telling its sender.
int ipv6_pkt_drop(skbuff* skb, u8 code, int field) {
    net* ns = dev_net(skb->dev);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    if (field == IP6_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr)) field = IP6_MIB_INADDRERRORS;
    ip6_stats_add(ns, idev, field, 1);
    icmp6_send(skb, 1, code, 0, nullptr);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INNOROUTES);
    return 0;
}

}  // namespace

extern "C" int ipv6_discard_input(skbuff* skb) { return ipv6_pkt_drop(skb, 0, IP6_MIB_INNOROUTES); }
extern "C" int ipv6_discard_output(net*, sock*, skbuff* skb) {
    skb->dev = skb_dst(skb)->dev;
    return ipv6_pkt_drop(skb, 0, IP6_MIB_OUTNOROUTES);
}
extern "C" int ipv6_prohibit_input(skbuff* skb) { return ipv6_pkt_drop(skb, 1, IP6_MIB_INNOROUTES); }
extern "C" int ipv6_prohibit_output(net*, sock*, skbuff* skb) {
    skb->dev = skb_dst(skb)->dev;
    return ipv6_pkt_drop(skb, 1, IP6_MIB_OUTNOROUTES);
}

// ---- destination operations ----

extern "C" unsigned ipv6_entry_mtu(const dst_record* dst) {
    unsigned mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu) return mtu;
    inet6_device* idev = dst->dev ? inet6_dev_peek(dst->dev) : nullptr;
    return idev ? (unsigned)idev->conf.mtu : 1280;
}

namespace {

bool ipv6_entry_expired(const ipv6_route_entry* rt) {
    if (rt->flags & RTF_EXPIRES) return time_after(jiffies, rt->dst.expires);
    fib6_route* from = READ_ONCE(rt->from);
    return from && (rt->dst.obsolete != -1 || fib6_route_expired(from));
}

dst_record* ipv6_entry_check(dst_record* dst, u32 cookie) {
    ipv6_route_entry* rt = as_rt6(dst);
    rcu_read_lock();
    fib6_route* from = READ_ONCE(rt->from);
    bool ok = from && rt->dst.obsolete == -1 && from->node && (u32)READ_ONCE(from->node->serial) == cookie &&
              !fib6_route_expired(from) && !ipv6_entry_expired(rt);
    rcu_read_unlock();
    return ok ? dst : nullptr;
}

unsigned ipv6_entry_advmss(const dst_record* dst) {
    const ipv6_route_entry* rt = as_rt6(dst);
    unsigned mtu = 0;
    fib6_route* from = READ_ONCE(rt->from);
    if (from && from->metrics) mtu = from->metrics[RTAX_MTU - 1];
    if (!mtu) {
        inet6_device* idev = dst->dev ? inet6_dev_peek(dst->dev) : nullptr;
        mtu = idev ? (unsigned)idev->conf.mtu : 1280;
        if (mtu < 1280) mtu = 1280;
    }
    if (mtu > 65575) mtu = 65575;
    unsigned mss = mtu - 60;
    unsigned min_mss = dst->dev ? (unsigned)rt6_of(dev_net(dst->dev))->min_adv_mss : 1220;
    if (mss < min_mss) mss = min_mss;
    if (mss > 65515) mss = 65534;
    return mss;
}

void ipv6_entry_destroy(dst_record* dst) {
    ipv6_route_entry* rt = as_rt6(dst);
    uncached_del(rt);
    inet6_device* idev = __atomic_exchange_n(&rt->idev, (inet6_device*)nullptr, __ATOMIC_ACQ_REL);
    if (idev) inet6_dev_release(idev);
    fib6_route* from = __atomic_exchange_n(&rt->from, (fib6_route*)nullptr, __ATOMIC_ACQ_REL);
    if (from) fib6_route_release(from);
}

// The entry leaves its device: the route it came from and the device's
// IPv6 record (which holds the device) are let go.
void ipv6_entry_device_down(dst_record* dst, net_device*) {
    ipv6_route_entry* rt = as_rt6(dst);
    fib6_route* from = __atomic_exchange_n(&rt->from, (fib6_route*)nullptr, __ATOMIC_ACQ_REL);
    if (from) fib6_route_release(from);
    inet6_device* idev = __atomic_exchange_n(&rt->idev, (inet6_device*)nullptr, __ATOMIC_ACQ_REL);
    if (idev) inet6_dev_release(idev);
}

void ipv6_entry_negative_advice(sock* sk, dst_record* dst) {
    ipv6_route_entry* rt = as_rt6(dst);
    if ((rt->flags & RTF_CACHE) && !ipv6_entry_expired(rt)) return;
    sk_dst_store(sk, nullptr);
}

int ipv6_entry_local_out(net* ns, sock* sk, skbuff* skb) { return ipv6_local_out_prepare(ns, sk, skb); }

constinit dst_record_ops ip6_dst_ops_template = [] {
    dst_record_ops o{};
    o.family = 10;
    o.gc_thresh = 1024;
    o.check = ipv6_entry_check;
    o.default_advmss = ipv6_entry_advmss;
    o.mtu = ipv6_entry_mtu;
    o.cow_metrics = dst_metrics_cow;
    o.destroy = ipv6_entry_destroy;
    o.ifdown = ipv6_entry_device_down;
    o.negative_advice = ipv6_entry_negative_advice;
    o.update_pmtu = ipv6_entry_update_pmtu;
    o.local_out = ipv6_entry_local_out;
    return o;
}();

// The device of an entry made from a result.
net_device* ipv6_result_device(net* ns, const fib6_lookup_result* res) {
    net_device* dev = res->nh->dev;
    if ((res->flags & (RTF_LOCAL | RTF_ANYCAST)) && ns->loopback_dev) return ns->loopback_dev;
    return dev ? dev : ns->loopback_dev;
}

int multicast_output(net* ns, sock* sk, skbuff* skb) { return ipv6_output(ns, sk, skb); }

void ipv6_entry_fill(ipv6_route_entry* rt, const fib6_lookup_result* res) {
    fib6_route* f = res->route;
    if (res->flags & RTF_REJECT) {
        rt->dst.error = (s16)fib6_reject_error(res->type);
        if (res->type == RTN_BLACKHOLE) {
            rt->dst.input = dst_discard_input;
            rt->dst.output = dst_discard_output;
        } else if (res->type == RTN_PROHIBIT) {
            rt->dst.input = ipv6_prohibit_input;
            rt->dst.output = ipv6_prohibit_output;
        } else {
            rt->dst.input = ipv6_discard_input;
            rt->dst.output = ipv6_discard_output;
        }
    } else {
        rt->dst.error = 0;
        rt->dst.output = ipv6_output;
        if (res->type == RTN_LOCAL || res->type == RTN_ANYCAST) {
            rt->dst.input = ipv6_local_deliver;
        } else if (ipv6_addr_type(&f->dst) & IPV6_ADDR_MULTICAST) {
            rt->dst.input = ipv6_mcast_input;
            rt->dst.output = multicast_output;
        } else {
            rt->dst.input = ipv6_forward;
        }
        rt->dst.lastuse = jiffies;
    }
    rt->rt_dst = f->dst;
    rt->rt_dst_len = f->dst_len;
    rt->idev = res->nh->dev ? inet6_dev_hold_get(res->nh->dev) : nullptr;
    rt->flags = res->flags & ~RTF_EXPIRES;
    if (res->nh->gw_family) {
        rt->gateway = res->nh->gateway;
        rt->flags |= RTF_GATEWAY;
    }
    rt->from = f;
    if (f->metrics) rt->dst.metrics_word = (unsigned long)f->metrics | DST_METRICS_READ_ONLY;
}

// The copy of a result's nexthop that lookups hand out (with a reference).
ipv6_route_entry* fib6_nexthop_pcpu_get(net* ns, const fib6_lookup_result* res) {
    rcu_read_lock();
    ipv6_route_entry* e = READ_ONCE(res->nh->pcpu);
    if (e && e->dst.obsolete == -1 && dst_hold_safe(&e->dst)) {
        rcu_read_unlock();
        return e;
    }
    rcu_read_unlock();
    fib6_route* f = res->route;
    if (!fib6_route_hold_safe(f)) return nullptr;
    e = ipv6_entry_alloc(ns, ipv6_result_device(ns, res), f->dst_nocount ? DST_NOCOUNT : 0);
    if (!e) {
        fib6_route_release(f);
        return nullptr;
    }
    ipv6_entry_fill(e, res);
    e->flags |= RTF_PCPU;
    if (f->being_destroyed) {  // never installed: the caller's alone
        uncached_add(e);
        return e;
    }
    dst_hold_ref(&e->dst);
    ipv6_route_entry* expected = nullptr;
    ipv6_route_entry* old = READ_ONCE(res->nh->pcpu);
    if (old && old->dst.obsolete != -1) {
        // A dead copy in the slot is replaced.
        if (__atomic_compare_exchange_n(&res->nh->pcpu, &old, e, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            dst_release(&old->dst);
            return e;
        }
    } else if (__atomic_compare_exchange_n(&res->nh->pcpu, &expected, e, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_RELAXED)) {
        return e;
    }
    dst_release(&e->dst);  // another lookup filled the slot first
    uncached_add(e);
    return e;
}

ipv6_route_entry* null_entry_get(net* ns) {
    ipv6_route_entry* ne = rt6_of(ns)->null_entry;
    if (!ne->dst.dev && ns->loopback_dev) {
        net_device* lo = ns->loopback_dev;
        net_device* expected = nullptr;
        if (__atomic_compare_exchange_n(&ne->dst.dev, &expected, lo, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            dev_ref_get(lo);
    }
    dst_hold_ref(&ne->dst);
    return ne;
}

// The cached exception for daddr on the result's nexthop, held.
ipv6_route_entry* route_exception_find(const fib6_lookup_result* res, const in6_addr* daddr) {
    spin_lock_bh(&route_exception_lock);
    exception_table* t = exception_table_of(res->nh, false);
    ipv6_route_entry* found = nullptr;
    for (route_exception** pp = t ? &t->head : nullptr; pp && *pp;) {
        route_exception* e = *pp;
        if (ipv6_addr_equal(&e->rt6i->rt_dst, daddr)) {
            if (ipv6_entry_expired(e->rt6i)) {
                exception_remove(t, pp);
                continue;
            }
            if (dst_hold_safe(&e->rt6i->dst)) found = e->rt6i;
            break;
        }
        pp = &e->next;
    }
    spin_unlock_bh(&route_exception_lock);
    return found;
}

ipv6_route_entry* entry_for_result(net* ns, const fib6_lookup_result* res, const in6_addr* daddr) {
    if (res->route == rt6_of(ns)->null_route) return null_entry_get(ns);
    ipv6_route_entry* e = route_exception_find(res, daddr);
    if (e) return e;
    e = fib6_nexthop_pcpu_get(ns, res);
    return e ? e : null_entry_get(ns);
}

int lookup_strict(const in6_addr* daddr, int oif, int flags) {
    int strict = (flags & RT6_LOOKUP_F_IFACE) ? 1 : 0;
    if (oif && ipv6_addr_needs_scope(daddr)) strict = 1;
    return strict;
}

}  // namespace

extern "C" ipv6_route_entry* ipv6_entry_alloc(net* ns, net_device* dev, int flags) {
    dst_record* d = dst_entry_alloc(rt6_of(ns)->dst_ops, dev, -1, (unsigned short)flags);
    if (!d) return nullptr;
    ipv6_route_entry* rt = as_rt6(d);
    memset((char*)rt + sizeof(dst_record), 0, sizeof(*rt) - sizeof(dst_record));
    rt6_of(ns)->stats.routes_alloc++;
    return rt;
}

// Messages this host sends for itself (neighbour discovery, MLD) leave on
// a fresh /128 entry of their device that no tree route owns.
extern "C" dst_record* ipv6_icmp_entry_alloc(net_device* dev, ipv6_flow_key* fl6) {
    inet6_device* idev = inet6_dev_hold_get(dev);
    if (!idev) return (dst_record*)ERR_PTR(-ENODEV);
    ipv6_route_entry* rt = ipv6_entry_alloc(dev_net(dev), dev, 0);
    if (!rt) {
        inet6_dev_release(idev);
        return (dst_record*)ERR_PTR(-ENOMEM);
    }
    rt->dst.input = ipv6_local_deliver;
    rt->dst.output = ipv6_output;
    rt->flags = RTF_UP;
    rt->gateway = fl6->daddr;
    rt->rt_dst = fl6->daddr;
    rt->rt_dst_len = 128;
    rt->idev = idev;
    return &rt->dst;
}

extern "C" void fib6_nexthop_pcpu_release(fib6_nexthop* nh) {
    ipv6_route_entry* e = __atomic_exchange_n(&nh->pcpu, (ipv6_route_entry*)nullptr, __ATOMIC_ACQ_REL);
    if (e) {
        dst_detach_device(&e->dst);
        dst_release(&e->dst);
    }
    // The nexthop's exceptions go with it, and no new ones come.
    spin_lock_bh(&route_exception_lock);
    exception_table* t = exception_table_of(nh, false);
    if (t) {
        while (t->head) exception_remove(t, &t->head);
        t->flushed = true;
        exception_table** pp = &exception_tables;
        while (*pp != t) pp = &(*pp)->next;
        *pp = t->next;
        kfree(t);
    }
    spin_unlock_bh(&route_exception_lock);
}

extern "C" dst_record* ip6_route_output_flags(net* ns, const sock* sk, ipv6_flow_key* fl6, int flags) {
    netns_ipv6_route* r = rt6_of(ns);
    fib6_lookup_result res{};
    int strict = lookup_strict(&fl6->daddr, fl6->oif, flags);
    fib6_table_search(ns, r->main_table, fl6->oif, &fl6->daddr, &res, strict);
    ipv6_route_entry* e = entry_for_result(ns, &res, &fl6->daddr);
    return &e->dst;
}

extern "C" void ipv6_route_input(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* h = ipv6_hdr(skb);
    fib6_lookup_result res{};
    int iif = skb->dev->ifindex;
    // Input lookups match the receiving device for scoped destinations; a
    // packet looped back from this host matches any.
    int strict = ipv6_addr_needs_scope(&h->daddr) && !(skb->dev->flags & IFF_LOOPBACK) ? 1 : 0;
    fib6_table_search(ns, rt6_of(ns)->main_table, strict ? iif : 0, &h->daddr, &res, strict);
    ipv6_route_entry* e = entry_for_result(ns, &res, &h->daddr);
    skb_dst_set(skb, &e->dst);
}

extern "C" void ipv6_socket_store_route(sock* sk, dst_record* dst, const in6_addr* daddr, const in6_addr*) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (np) {
        ipv6_route_entry* rt = as_rt6(dst);
        fib6_route* from = rt ? READ_ONCE(rt->from) : nullptr;
        np->dst_cookie = from && from->node ? (u32)from->node->serial : 0;
        np->dst_cached = daddr && ipv6_addr_equal(daddr, sk_v6_daddr(sk));
    }
    sk_dst_store(sk, dst);
}

// ---- path MTU ----

namespace {

void route_exception_insert(ipv6_route_entry* nrt, const fib6_lookup_result* res, net* ns) {
    spin_lock_bh(&route_exception_lock);
    exception_table* t = exception_table_of(res->nh, true);
    if (!t || t->flushed) {
        spin_unlock_bh(&route_exception_lock);
        dst_release(&nrt->dst);
        return;
    }
    for (route_exception** pp = &t->head; *pp; pp = &(*pp)->next)
        if (ipv6_addr_equal(&(*pp)->rt6i->rt_dst, &nrt->rt_dst)) {
            exception_remove(t, pp);
            break;
        }
    route_exception* e = (route_exception*)kzalloc(sizeof(*e), GFP_ATOMIC);
    if (!e) {
        spin_unlock_bh(&route_exception_lock);
        dst_release(&nrt->dst);
        return;
    }
    e->rt6i = nrt;
    e->stamp = jiffies;
    e->next = t->head;
    t->head = e;
    t->depth++;
    rt6_of(ns)->stats.cached_routes++;
    // The oldest exceptions go beyond a small random depth.
    int limit = 5 + (int)(jiffies % 5);
    while (t->depth > limit) {
        route_exception** oldest = &t->head;
        for (route_exception** pp = &t->head; *pp; pp = &(*pp)->next)
            if ((*pp)->stamp <= (*oldest)->stamp) oldest = pp;
        exception_remove(t, oldest);
    }
    spin_unlock_bh(&route_exception_lock);
    fib6_update_serial(ns, res->route);
    fib6_gc_list_add(res->route);
    fib6_gc_force_start(ns);
}

}  // namespace

namespace {

// A per-destination copy of from's route for daddr with its own MTU.
void pmtu_exception_make(net* ns, fib6_route* from, net_device* dev, const in6_addr* daddr, u32 mtu) {
    if (!fib6_route_hold_safe(from)) return;
    fib6_lookup_result res{&from->nh, from, from->flags, from->type};
    ipv6_route_entry* nrt = ipv6_entry_alloc(ns, dev, 0);
    if (!nrt) {
        fib6_route_release(from);
        return;
    }
    ipv6_entry_fill(nrt, &res);
    nrt->flags |= RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES;
    nrt->rt_dst = *daddr;
    nrt->rt_dst_len = 128;
    u32* m = dst_metrics_cow(&nrt->dst, nrt->dst.metrics_word);
    if (!m) {
        dst_release(&nrt->dst);
        return;
    }
    m[RTAX_MTU - 1] = mtu;
    nrt->dst.metrics_word = (unsigned long)m | DST_METRICS_REFCOUNTED;
    unsigned long exp = jiffies + (unsigned long)rt6_of(ns)->mtu_expires;
    nrt->dst.expires = exp ? exp : 1;
    route_exception_insert(nrt, &res, ns);
}

void pmtu_apply(dst_record* dst, const in6_addr* daddr, u32 mtu) {
    ipv6_route_entry* rt = as_rt6(dst);
    if (!dst->dev || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU))) return;
    // Reports below the minimum MTU or not lowering it change nothing.
    if (mtu < 1280 || mtu >= ipv6_entry_mtu(dst)) return;
    net* ns = dev_net(dst->dev);
    fib6_route* from = READ_ONCE(rt->from);
    if ((rt->flags & RTF_CACHE) || !from) {
        u32* m = (dst->metrics_word & DST_METRICS_READ_ONLY) ? dst->ops->cow_metrics(dst, dst->metrics_word)
                                                             : dst_metrics_ptr(dst);
        if (!m) return;
        if (!(dst->metrics_word & DST_METRICS_FLAGS)) dst->metrics_word |= DST_METRICS_REFCOUNTED;
        m[RTAX_MTU - 1] = mtu;
        unsigned long exp = jiffies + (unsigned long)rt6_of(ns)->mtu_expires;
        if (!(rt->flags & RTF_EXPIRES) || time_before(exp, rt->dst.expires)) rt->dst.expires = exp ? exp : 1;
        rt->flags |= RTF_EXPIRES | RTF_MODIFIED;
        return;
    }
    if (daddr) pmtu_exception_make(ns, from, dst->dev, daddr, mtu);
}

}  // namespace

extern "C" void ipv6_entry_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool) {
    const in6_addr* daddr = skb && skb_network_header(skb) ? &ipv6_hdr(skb)->daddr
                            : sk                           ? sk_v6_daddr(sk)
                                                           : nullptr;
    pmtu_apply(dst, daddr, mtu);
}

// A too-big report quoting a packet this host sent: the path's MTU for
// its destination drops to mtu.
extern "C" void ipv6_route_pmtu_update(skbuff* skb, net* ns, u32 mtu, int oif, u32 mark, u32 uid) {
    const ipv6hdr* inner = (const ipv6hdr*)skb->data;
    if (mtu < 1280) return;
    ipv6_flow_key fl6{};
    fl6.oif = oif;
    fl6.mark = mark;
    fl6.uid = uid;
    fl6.daddr = inner->daddr;
    fl6.saddr = inner->saddr;
    dst_record* d = ip6_route_output_flags(ns, nullptr, &fl6, 0);
    if (!d->error) pmtu_apply(d, &inner->daddr, mtu);
    dst_release(d);
}

// ---- per-namespace set-up ----

extern "C" int ipv6_route_entries_init(net* ns) {
    netns_ipv6_route* r = rt6_of(ns);
    if (!ip6_dst_cache) {
        ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(ipv6_route_entry), 0, 0, nullptr);
        if (!ip6_dst_cache) return -ENOMEM;
    }
    dst_record_ops* ops = (dst_record_ops*)kmalloc(sizeof(dst_record_ops), GFP_KERNEL);
    if (!ops) return -ENOMEM;
    *ops = ip6_dst_ops_template;
    ops->kmem_cachep = ip6_dst_cache;
    r->dst_ops = ops;
    r->gc_expire = 30000;
    ipv6_route_entry* ne = ipv6_entry_alloc(ns, nullptr, DST_NOCOUNT);
    if (!ne) {
        kfree(ops);
        r->dst_ops = nullptr;
        return -ENOMEM;
    }
    ne->dst.error = -ENETUNREACH;
    ne->dst.input = ipv6_discard_input;
    ne->dst.output = ipv6_discard_output;
    ne->flags = RTF_REJECT | RTF_NONEXTHOP;
    ne->rt_dst_len = 0;
    r->null_entry = ne;
    return 0;
}

// Device removal: entries outside every slot and chain leave the device;
// the null entry leaves the namespace's loopback device.
extern "C" void ipv6_entries_device_gone(net_device* dev) {
    {
        spinlock_bh_guard g(&uncached_lock);
        dst_record *d, *tmp;
        list_for_each_entry_safe(d, tmp, &uncached_entries, rt_uncached) {
            if (d->dev != dev) continue;
            list_del_init(&d->rt_uncached);
            d->rt_uncached_list = nullptr;
            dst_detach_device(d);
        }
    }
    net* ns = dev_net(dev);
    ipv6_route_entry* ne = rt6_of(ns) ? rt6_of(ns)->null_entry : nullptr;
    if (!ne || dev != ns->loopback_dev) return;
    extern net_device* blackhole_device;
    net_device* expected = dev;
    if (blackhole_device &&
        __atomic_compare_exchange_n(&ne->dst.dev, &expected, blackhole_device, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
        dev_ref_get(blackhole_device);
        dev_ref_put(dev);
    }
}

extern "C" void ipv6_route_entries_exit(net* ns) {
    netns_ipv6_route* r = rt6_of(ns);
    if (r->null_entry) dst_release(&r->null_entry->dst);
    r->null_entry = nullptr;
}
