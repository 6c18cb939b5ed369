// IPv6 destination entries: the ipv6_route_entry that packets and sockets
// carry, made from a lookup result (the nexthop's copy, a per-destination
// clone, an uncached entry), the namespace's null entry, the destination
// operations (check, MTU, advertised MSS, destroy, device down, negative
// advice, neighbours, gc) and the discard and prohibit routines of reject
// routes.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/icmp.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/neighbour.h>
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

extern "C" bool ipv6_entry_expired(const ipv6_route_entry* rt) {
    if (rt->flags & RTF_EXPIRES) return time_after(jiffies, rt->dst.expires);
    fib6_route* from = READ_ONCE(rt->from);
    return from && (rt->dst.obsolete != -1 || fib6_route_expired(from));
}

namespace {

// The per-namespace copy of the operations, which the gc finds its
// namespace through.
struct ipv6_dst_ops {
    dst_record_ops ops;
    net* ns;
    rcu_head rcu;
};

// The namespace's entry operations go after the grace period in which its
// last entries are freed (their frees, queued earlier, run first); while
// counted entries remain they are kept.
void ipv6_dst_ops_free_rcu(rcu_head* h) {
    ipv6_dst_ops* own = container_of(h, ipv6_dst_ops, rcu);
    if (!READ_ONCE(own->ops.entries)) kfree(own);
}

bool from_valid(const fib6_route* from, u32 cookie) {
    return from && from->node && (u32)READ_ONCE(from->node->serial) == cookie && !fib6_route_expired(from);
}

dst_record* ipv6_entry_check(dst_record* dst, u32 cookie) {
    ipv6_route_entry* rt = as_rt6(dst);
    if (rt->serial) return rt->serial == atomic_read(&rt6_of(entry_net(rt))->serial) ? dst : nullptr;
    rcu_read_lock();
    fib6_route* from = READ_ONCE(rt->from);
    bool ok;
    if ((rt->flags & RTF_PCPU) || (from && rt->dst.rt_uncached_list))
        ok = !((rt->flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expires)) && rt->dst.obsolete == -1 &&
             from_valid(from, cookie);
    else
        ok = from_valid(from, cookie) && !ipv6_entry_expired(rt);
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
    ipv6_uncached_del(rt);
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
    if (rt->flags & RTF_CACHE) {
        if (!ipv6_entry_expired(rt)) return;
        // Hold the entry: the socket's reference may be the last but one.
        dst_hold_ref(dst);
        sk_dst_store(sk, nullptr);
        route_exception_remove_entry(rt);
        dst_release(dst);
        return;
    }
    sk_dst_store(sk, nullptr);
}

int ipv6_entry_local_out(net* ns, sock* sk, skbuff* skb) { return ipv6_local_out_prepare(ns, sk, skb); }

// The neighbour an entry sends to: its gateway, the destination of a
// cached entry, else the packet's destination.
const in6_addr* entry_neighbour_addr(const ipv6_route_entry* rt, const skbuff* skb, const void* daddr) {
    if (rt->flags & RTF_GATEWAY) return &rt->gateway;
    if (rt->flags & RTF_CACHE) return &rt->rt_dst;
    if (skb) return &ipv6_hdr(skb)->daddr;
    return (const in6_addr*)daddr;
}

neighbour* ipv6_entry_neigh_lookup(const dst_record* dst, skbuff* skb, const void* daddr) {
    const in6_addr* a = entry_neighbour_addr(as_rt6(dst), skb, daddr);
    if (!a || !dst->dev) return nullptr;
    neighbour* n = neigh_find_entry(&nd_tbl, a, dst->dev);
    if (!n) n = neigh_create_entry(&nd_tbl, a, dst->dev, true);
    return IS_ERR_OR_NULL(n) ? nullptr : n;
}

void ipv6_entry_confirm_neigh(const dst_record* dst, const void* daddr) {
    net_device* dev = dst->dev;
    const in6_addr* a = entry_neighbour_addr(as_rt6(dst), nullptr, daddr);
    if (!dev || !a || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(a)) return;
    neighbour* n = neigh_find_entry(&nd_tbl, a, dev);
    if (!n) return;
    if (READ_ONCE(n->confirmed) != jiffies) WRITE_ONCE(n->confirmed, jiffies);
    neigh_release_ref(n);
}

// Entry pressure: a forced routing gc at most every gc_min_interval, with
// a timeout that decays and is reset once the count is back in bounds.
void ipv6_entry_gc(dst_record_ops* ops) {
    net* ns = container_of(ops, ipv6_dst_ops, ops)->ns;
    netns_ipv6_route* r = rt6_of(ns);
    unsigned long now = jiffies;
    if (!time_after(r->last_gc + (unsigned long)r->gc_min_interval, now)) {
        r->gc_expire++;
        fib6_gc_run((unsigned long)r->gc_expire, ns, true);
        if ((u32)ops->entries < ops->gc_thresh) r->gc_expire = r->gc_timeout >> 1;
    }
    r->gc_expire -= r->gc_expire >> r->gc_elasticity;
}

constinit dst_record_ops ip6_dst_ops_template = [] {
    dst_record_ops o{};
    o.family = 10;
    o.gc_thresh = 1024;
    o.gc = ipv6_entry_gc;
    o.check = ipv6_entry_check;
    o.default_advmss = ipv6_entry_advmss;
    o.mtu = ipv6_entry_mtu;
    o.cow_metrics = dst_metrics_cow;
    o.destroy = ipv6_entry_destroy;
    o.ifdown = ipv6_entry_device_down;
    o.negative_advice = ipv6_entry_negative_advice;
    o.link_failure = ipv6_entry_link_failure;
    o.update_pmtu = ipv6_entry_update_pmtu;
    o.redirect = ipv6_entry_redirect;
    o.local_out = ipv6_entry_local_out;
    o.neigh_lookup = ipv6_entry_neigh_lookup;
    o.confirm_neigh = ipv6_entry_confirm_neigh;
    return o;
}();

int multicast_output(net* ns, sock* sk, skbuff* skb) { return ipv6_output(ns, sk, skb); }

}  // namespace

// The device of an entry made from a result.
extern "C" net_device* ipv6_result_device(net* ns, const fib6_lookup_result* res) {
    net_device* dev = res->nh->dev;
    if ((res->flags & (RTF_LOCAL | RTF_ANYCAST)) && ns->loopback_dev) return ns->loopback_dev;
    return dev ? dev : ns->loopback_dev;
}

extern "C" void ipv6_entry_fill(ipv6_route_entry* rt, const fib6_lookup_result* res) {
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

// A /128 copy of the result for one destination (an exception to be, or
// a known-nexthop answer), with a reference; none when the route dies.
extern "C" ipv6_route_entry* ipv6_entry_cache_clone(net* ns, const fib6_lookup_result* res, const in6_addr* daddr,
                                                    const in6_addr*) {
    fib6_route* f = res->route;
    if (!fib6_route_hold_safe(f)) return nullptr;
    ipv6_route_entry* rt = ipv6_entry_alloc(ns, ipv6_result_device(ns, res), 0);
    if (!rt) {
        fib6_route_release(f);
        return nullptr;
    }
    ipv6_entry_fill(rt, res);
    rt->flags |= RTF_CACHE;
    rt->rt_dst = *daddr;
    rt->rt_dst_len = 128;
    if (!(f->flags & RTF_NONEXTHOP) && !res->nh->gw_family && f->dst_len < 128 && ipv6_addr_equal(&f->dst, daddr))
        rt->flags |= RTF_ANYCAST;
    return rt;
}

// An entry for a result that must not be cached; the null entry (held)
// when none can be made.
extern "C" ipv6_route_entry* ipv6_entry_from_result(net* ns, const fib6_lookup_result* res) {
    fib6_route* f = res->route;
    ipv6_route_entry* rt = nullptr;
    if (fib6_route_hold_safe(f)) {
        rt = ipv6_entry_alloc(ns, ipv6_result_device(ns, res), f->dst_nocount ? DST_NOCOUNT : 0);
        if (rt) ipv6_entry_fill(rt, res);
        else fib6_route_release(f);
    }
    if (!rt) return ipv6_null_entry_get(ns);
    ipv6_uncached_add(rt);
    return rt;
}

extern "C" ipv6_route_entry* ipv6_null_entry_get(net* ns) {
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
    ipv6_uncached_add(rt);
    return &rt->dst;
}

// ---- per-namespace set-up ----

extern "C" int ipv6_route_entries_init(net* ns) {
    netns_ipv6_route* r = rt6_of(ns);
    if (!ip6_dst_cache) {
        ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(ipv6_route_entry), 0, 0, nullptr);
        if (!ip6_dst_cache) return -ENOMEM;
    }
    ipv6_dst_ops* own = (ipv6_dst_ops*)kzalloc(sizeof(ipv6_dst_ops), GFP_KERNEL);
    if (!own) return -ENOMEM;
    own->ops = ip6_dst_ops_template;
    own->ops.kmem_cachep = ip6_dst_cache;
    own->ns = ns;
    dst_record_ops* ops = &own->ops;
    r->dst_ops = ops;
    r->gc_expire = 30000;
    ipv6_route_entry* ne = ipv6_entry_alloc(ns, nullptr, DST_NOCOUNT);
    if (!ne) {
        kfree(own);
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
    ipv6_uncached_flush_device(dev);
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
    ipv6_route_entry* ne = r->null_entry;
    // Held elsewhere still, the null entry keeps the operations it uses.
    bool last = ne && !atomic_read(&ne->dst.refcnt);
    if (ne) dst_release(&ne->dst);
    r->null_entry = nullptr;
    if (last && r->dst_ops) call_rcu(&container_of(r->dst_ops, ipv6_dst_ops, ops)->rcu, ipv6_dst_ops_free_rcu);
}
