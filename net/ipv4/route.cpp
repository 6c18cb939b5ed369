// IPv4 routes: route entries cached per nexthop and invalidated by a
// namespace generation, the route sysctls and /proc files, and resolution
// of received packets and local flows through the forwarding table.
#include "fib_lookup.h"

#include <orvex/arp.h>
#include <orvex/net_sysctl.h>
#include <orvex/checksum.h>
#include <orvex/cred.h>
#include <orvex/ip.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/user_namespace.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/icmp.h>
#include <orvex/igmp.h>
#include <orvex/snmp.h>
#include <orvex/inetpeer.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/least_form.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/nexthop.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/siphash.h>
#include <orvex/sysctl.h>

extern "C" {
void devinet_init();
void ip_fib_init();
void nexthop_init();
void sk_dst_store(sock* sk, dst_record* dst);
// A negative result is a drop reason with its sign flipped, which callers return as -r. A positive
// one is accepted and, on the forwarding path, is one of the conditions for marking a packet for a
// redirect. A nonzero *itag there keeps the route out of the shared cache.
int fib_source_check(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev, u32* itag);
}

// One set of counters for the whole system, not one per namespace: each namespace's stat/rt_cache
// file prints these same numbers.
rt_cache_stat rt_cache_stats;

namespace {

kmem_cache* rtable_cache;

// Routes no nexthop caches, so that device removal finds them.
list_head route_orphan_list = LIST_HEAD_INIT(route_orphan_list);
// Guards route_orphan_list and the rt_uncached link of the routes on it. Bottom halves are off
// while it is held because routes are also built on the receive path, which could otherwise
// interrupt a holder on the same CPU and spin for ever.
spinlock_t route_orphan_lock;

// The list takes no reference of its own, so a listed route has to be unlinked before its memory
// goes. ipv4_dst_destroy does that through rt_del_orphan.
void rt_add_orphan(rtable* rt) {
    spinlock_bh_guard g(&route_orphan_lock);
    rt->dst.rt_uncached_list = &route_orphan_list;
    list_add_tail(&rt->dst.rt_uncached, &route_orphan_list);
}

// A route that sits only in a nexthop slot was never linked, and one moved by
// rt_orphans_move_off_device is already unlinked. Both show an empty link here and skip the lock.
// list_del_init keeps a second call harmless.
void rt_del_orphan(rtable* rt) {
    if (list_empty(&rt->dst.rt_uncached)) return;
    spinlock_bh_guard g(&route_orphan_lock);
    list_del_init(&rt->dst.rt_uncached);
}

// Invalidation works by comparison. A route remembers the namespace generation it was made in, and
// one increment of the counter outdates all of them without touching any. A route made at
// generation 7 is expired as soon as the counter reads 8.
int rt_genid(const net* ns) { return atomic_read(&ns->ipv4.rt_genid); }

bool rt_is_expired(const rtable* rt) { return rt->rt_genid != rt_genid(dev_net(rt->dst.dev)); }

// Tells whether a cached route may be handed out again. rtable_alloc sets obsolete to -1, and
// nexthop_exception_update and rt_redirect_apply set it to -2 to retire a route early. A null slot
// counts as not valid, so callers can pass what they read.
bool rt_cache_valid(const rtable* rt) {
    return rt && rt->dst.obsolete == -1 && !rt_is_expired(rt);
}

// The check made on behalf of a holder that kept a route across packets. Null tells it to drop the
// route and resolve again. The second argument, a cookie in the generic interface, plays no part
// for IPv4.
dst_record* ipv4_dst_check(dst_record* dst, u32) {
    rtable* rt = (rtable*)dst;
    if (dst->obsolete != -1 || rt_is_expired(rt)) return nullptr;
    return dst;
}

// The MSS to advertise is the MTU less 40 bytes for the IPv4 and TCP headers, held between the
// namespace's minimum and 65495. An MTU of 1500 gives 1460; an MTU of 200 gives 160, which the
// default minimum raises to 256. A route MTU metric takes precedence over the device's MTU.
unsigned ipv4_default_advmss(const dst_record* dst) {
    net* ns = dev_net(dst->dev);
    unsigned mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) mtu = dst->dev->mtu;
    unsigned advmss = mtu >= 65536 ? 65495 : mtu - 40;
    if (advmss < (unsigned)ns->ipv4.ip_rt_min_advmss) advmss = (unsigned)ns->ipv4.ip_rt_min_advmss;
    return min(advmss, 65495u);
}

unsigned ipv4_mtu(const dst_record* dst) { return ip_rt_mtu((const rtable*)dst); }

// Metrics are shared read-only with the fib_info, and IPv4 routes offer no private writable copy.
// A call here is a caller's mistake: it warns and returns null, so nothing is written.
u32* ipv4_cow_metrics(dst_record*, unsigned long) {
    WARN_ON(1);
    return nullptr;
}

// Gives back what rt_fill_nexthop took. The REFCOUNTED bit tells metrics that carry a reference
// from the static defaults, which must not be put. The route also leaves the orphan list here,
// before its memory can be reused.
void ipv4_dst_destroy(dst_record* dst) {
    u32* m = dst_metrics_ptr(dst);
    if ((dst->metrics_word & DST_METRICS_REFCOUNTED) && m) route_metrics_put((dst_metrics_record*)m);
    rt_del_orphan((rtable*)dst);
}

// The socket forgets its route if that route is dead, came from a redirect or carries an expiry
// time, even one still in the future. The next send then resolves afresh. A plain valid route is
// kept.
void ipv4_negative_advice(sock* sk, dst_record* dst) {
    rtable* rt = (rtable*)dst;
    if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || dst->expires) sk_dst_store(sk, nullptr);
}

int ipv4_local_out(net* ns, sock* sk, skbuff* skb) { return ip_local_prepare(ns, sk, skb); }

// The neighbour of a route's next hop: its IPv4 gateway, its IPv6 gateway
// through the IPv6 table, else the destination.
neighbour* ipv4_neigh_lookup(const dst_record* dst, skbuff* skb, const void* daddr) {
    const rtable* rt = (const rtable*)dst;
    net_device* dev = dst->dev;
    neighbour* n;
    rcu_read_lock();
    // Family 10 is AF_INET6 and 2 is AF_INET. An IPv4 route through an IPv6 gateway finds its link
    // address in the IPv6 neighbour table. Where that table does not exist, n stays null and so
    // does the result.
    if (rt->rt_gw_family == 10) {
        neighbour_table* nd = neigh_table_for_family(10);
        n = nd ? neigh_find_entry(nd, rt->rt_gw6, dev) : nullptr;
        if (nd && !n) n = neigh_create_entry(nd, rt->rt_gw6, dev, true);
    } else {
        // Without a gateway the next hop is the destination itself, taken from bytes 16 to 19 of
        // the packet's IPv4 header or, with no packet, from daddr. A route with no gateway
        // therefore needs one of the two to be non-null.
        u32 key;
        if (rt->rt_gw_family == 2) key = rt->rt_gw4;
        else if (skb) memcpy(&key, skb_network_header(skb) + 16, 4);
        else memcpy(&key, daddr, 4);
        n = arp_neigh_for_hop(dev, key);
    }
    rcu_read_unlock();
    // Error pointers become null, so callers have a single failure value to test for.
    return IS_ERR(n) ? nullptr : n;
}

// Records that the next hop was just heard from, which spares it a reachability probe. Unlike
// ipv4_neigh_lookup it does not create an entry: if there is none, there is nothing to confirm.
void ipv4_confirm_neigh(const dst_record* dst, const void* daddr) {
    const rtable* rt = (const rtable*)dst;
    net_device* dev = dst->dev;
    neighbour* n = nullptr;
    if (rt->rt_gw_family == 10) {
        neighbour_table* nd = neigh_table_for_family(10);
        if (nd) n = neigh_find_entry(nd, rt->rt_gw6, dev);
    } else {
        u32 key;
        if (rt->rt_gw_family == 2) {
            key = rt->rt_gw4;
        } else {
            // With no gateway, the destination names a neighbour only when it is a single remote
            // host. Group, broadcast and local routes have no one neighbour to confirm.
            if (!daddr || (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL))) return;
            memcpy(&key, daddr, 4);
        }
        // Loopback and point-to-point devices need no address resolution, and their ARP entry is
        // kept under key 0 whatever the next hop. rt_redirect_apply builds its key by the same
        // rule.
        if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) key = 0;
        n = neigh_find_entry(&arp_tbl, &key, dev);
    }
    if (!n) return;
    // The field is written only when the tick has changed. Many packets in one jiffy would
    // otherwise keep dirtying a cache line that other CPUs read.
    if (READ_ONCE(n->confirmed) != jiffies) WRITE_ONCE(n->confirmed, jiffies);
    neigh_release_ref(n);
}

} // namespace

// Links the generic route layer to the IPv4 functions. kmem_cachep is still unset here: ip_rt_init
// fills it in, and that has to happen before the first rtable_alloc. With gc_thresh at the largest
// unsigned value, the entry count cannot exceed it.
dst_record_ops ip_route_dst_ops = [] {
    dst_record_ops o{};
    o.family = 2;
    o.gc_thresh = ~0u;
    o.check = ipv4_dst_check;
    o.default_advmss = ipv4_default_advmss;
    o.mtu = ipv4_mtu;
    o.cow_metrics = ipv4_cow_metrics;
    o.destroy = ipv4_dst_destroy;
    o.negative_advice = ipv4_negative_advice;
    o.update_pmtu = ipv4_dst_update_pmtu;
    o.redirect = ipv4_dst_redirect;
    o.link_failure = ipv4_link_failure;
    o.local_out = ipv4_local_out;
    o.neigh_lookup = ipv4_neigh_lookup;
    o.confirm_neigh = ipv4_confirm_neigh;
    return o;
}();

// Picks the address this host writes into a packet's IP options. A packet sent from here already
// carries it as its source. For a received one it is the source this host would use towards the
// destination, or, when the lookup fails, an address of the outgoing device.
extern "C" void ip_route_source_for_options(u8* addr, skbuff* skb, rtable* rt) {
    const iphdr* iph = ip_hdr(skb);
    u32 src;
    if (!rt->rt_is_input) {
        src = iph->saddr;
    } else {
        net* ns = dev_net(rt->dst.dev);
        ip_flow_key fl{};
        fl.oif = rt->dst.dev->ifindex;
        fl.mark = skb->mark;
        fl.tos = iph->tos;
        fl.daddr = iph->daddr;
        fl.saddr = iph->saddr;
        fib_lookup_result res{};
        rcu_read_lock();
        if (!ip_fib_main_lookup(ns, &fl, &res, 0))
            src = fib_lookup_source_addr(ns, &res);
        else
            src = inet_pick_source_addr(rt->dst.dev, rt->rt_gw_family == 2 ? rt->rt_gw4 : iph->daddr,
                                        RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    // addr is a byte pointer with no promised alignment, so the address is copied instead of
    // stored as a u32.
    memcpy(addr, &src, 4);
}

// Sources are tried in order: the learned path MTU while it has not expired, the route's MTU
// metric, then the device. With rt_pmtu 1400, a passed expiry, no metric and a 1500-byte device,
// the result is 1500. An expires of 0 means the learned value does not lapse.
extern "C" unsigned ip_rt_mtu(const rtable* rt) {
    const dst_record* dst = &rt->dst;
    unsigned mtu = rt->rt_pmtu;
    if (!mtu || (dst->expires && time_after_eq(jiffies, dst->expires))) mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = dst->dev ? dst->dev->mtu : 0;
        // A locked MTU means path MTU discovery may not adjust it. Beyond a gateway the path is
        // then unknown, so the device's MTU is cut to 576, the datagram size every IPv4 host must
        // accept. This applies only when neither a learned value nor a metric was found.
        bool locked = rt->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
        if (locked && rt->rt_uses_gateway && mtu > 576) mtu = 576;
    }
    // The IPv4 total length field has 16 bits, so no larger packet could be described.
    return min(mtu, 65535u);
}

// No route is visited or freed here. Each one fails its next rt_cache_valid or ipv4_dst_check and
// is then replaced by its user.
extern "C" void ip_route_cache_invalidate(net* ns) { atomic_inc(&ns->ipv4.rt_genid); }
extern "C" void ip_route_genid_bump(net* ns) { atomic_inc(&ns->ipv4.rt_genid); }
extern "C" void rt_cache_flush(net* ns) { ip_route_cache_invalidate(ns); }
// make_output_route decides by group membership whether a multicast route also delivers locally. A
// route cached before a join would miss that delivery, so a membership change outdates the cached
// routes.
extern "C" void ip_route_mcast_change(in_device* in_dev) { ip_route_genid_bump(dev_net(in_dev->dev)); }

// Device removal: orphan routes on the device move to the blackhole device.
extern "C" void rt_orphans_move_off_device(net_device* dev) {
    extern net_device* blackhole_device;
    if (list_empty(&route_orphan_list)) return;
    spinlock_bh_guard g(&route_orphan_lock);
    rtable *rt, *tmp;
    // The safe form of the walk is needed because matching routes are unlinked inside the loop.
    list_for_each_entry_safe(rt, tmp, &route_orphan_list, dst.rt_uncached) {
        if (rt->dst.dev != dev) continue;
        rt->dst.dev = blackhole_device;
        // The route's device reference moves with the pointer: one is taken on the blackhole
        // device, if it exists, and the one on dev is dropped. Without that put, a route still
        // held by a socket would keep the departing device from being freed.
        if (blackhole_device) dev_ref_get(blackhole_device);
        dev_ref_put(dev);
        // The route may live on after this, but it no longer needs to be found. Its later
        // destruction sees an empty link and does nothing to the list.
        list_del_init(&rt->dst.rt_uncached);
    }
}

// ---- nexthop exceptions ----

namespace {

// Eleven hash bits give 2048 buckets. The table is allocated per nexthop, and only when its first
// exception is learned.
constexpr unsigned FNHE_HASH_SHIFT = 11, FNHE_HASH_SIZE = 1u << FNHE_HASH_SHIFT;
// Serialises changes to the exceptions of all nexthops. Lookups do not take it: they walk the
// chains under RCU, so an unlinked entry must stay readable until a grace period has passed.
spinlock_t fnhe_lock;
siphash_key_t fnhe_hash_key;
bool fnhe_key_made;

struct fnhe_bucket {
    nexthop_exception* chain;
};

// Maps a destination to its bucket. The keyed hash keeps outsiders from choosing addresses that
// share a chain. Both 32-bit halves are mixed and the top 11 bits kept by a shift of 21, so the
// result lies in 0 to 2047 and needs no range check.
u32 fnhe_hashfun(u32 daddr) {
    if (!fnhe_key_made) {
        get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
        fnhe_key_made = true;
    }
    u64 hval = siphash_one_u32(daddr, &fnhe_hash_key);
    u32 folded = ((u32)(hval >> 32) * 0x61C88647u ^ (u32)hval) * 0x61C88647u;
    return folded >> (32 - FNHE_HASH_SHIFT);
}

// Runs after the grace period, because a lookup may still be reading an entry that has just been
// unlinked.
void fnhe_free_rcu(rcu_head* h) { kfree(container_of(h, nexthop_exception, rcu)); }

// Empties both route slots of an exception. A slot is cleared before its reference is dropped, so
// it does not go on pointing at a route that may be gone. The route is also detached from its
// device, since other holders can keep it alive for long.
void fnhe_drop_routes(nexthop_exception* fnhe) {
    rtable** slots[2] = {&fnhe->fnhe_rth_input, &fnhe->fnhe_rth_output};
    for (rtable** slot : slots) {
        rtable* rt = *slot;
        if (!rt) continue;
        *slot = nullptr;
        dst_detach_device(&rt->dst);
        dst_release(&rt->dst);
    }
}

} // namespace

// Finds the exception for one destination, or null if there is none or it has expired, in which
// case the caller goes on with the nexthop's own route. The caller must be inside an RCU read
// section for as long as it uses the result.
extern "C" nexthop_exception* nexthop_exception_find(fib_nh_common* nhc, u32 daddr) {
    fnhe_bucket* hash = (fnhe_bucket*)READ_ONCE(nhc->nhc_exceptions);
    if (!hash) return nullptr;
    fnhe_bucket* b = &hash[fnhe_hashfun(daddr)];
    for (nexthop_exception* fnhe = READ_ONCE(b->chain); fnhe; fnhe = READ_ONCE(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr != daddr) continue;
        // Expired entries are removed when a lookup meets them; no timer does it. An fnhe_expires
        // of 0 means the entry does not lapse.
        if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
            spinlock_bh_guard g(&fnhe_lock);
            // The chain is walked again under the lock because the entry was found without it. If
            // another CPU has already unlinked it, this loop ends without a match and the entry is
            // not freed twice.
            for (nexthop_exception** fp = &b->chain; *fp; fp = &(*fp)->fnhe_next) {
                if (*fp == fnhe) {
                    *fp = fnhe->fnhe_next;
                    // Another CPU may have found this entry just before it was unlinked. With the
                    // address cleared, rt_bind_exception sees a mismatch and does not store a
                    // route in memory about to be freed.
                    fnhe->fnhe_daddr = 0;
                    fnhe_drop_routes(fnhe);
                    call_rcu(&fnhe->rcu, fnhe_free_rcu);
                    break;
                }
            }
            return nullptr;
        }
        return fnhe;
    }
    return nullptr;
}

namespace {
// Copies onto a route what the exception has learned. Without a learned gateway the route keeps
// the one it has. With one it is also marked as redirected, which ipv4_negative_advice looks at.
void fill_route_from_exception(rtable* rt, const nexthop_exception* fnhe) {
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
    rt->dst.expires = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_uses_gateway = 1;
        rt->rt_gw_family = 2;
        rt->rt_gw4 = fnhe->fnhe_gw;
    }
}
} // namespace

// Records a learned gateway or path MTU for one destination behind a nexthop. Callers pass 0 for
// whatever they have not learned. If memory runs out nothing is recorded and no error is returned,
// so the caller has to manage without the exception.
extern "C" void nexthop_exception_update(fib_nh_common* nhc, u32 daddr, u32 gw, u32 pmtu, bool lock,
                                         unsigned long expires) {
    spinlock_bh_guard g(&fnhe_lock);
    fnhe_bucket* hash = (fnhe_bucket*)nhc->nhc_exceptions;
    if (!hash) {
        // The lock is held with bottom halves off, so the allocation must not sleep. Zeroed memory
        // makes every bucket an empty chain, and the table is published only once it is complete.
        hash = (fnhe_bucket*)kzalloc(sizeof(fnhe_bucket) * FNHE_HASH_SIZE, GFP_ATOMIC);
        if (!hash) return;
        rcu_assign_pointer(nhc->nhc_exceptions, (void*)hash);
    }
    fnhe_bucket* b = &hash[fnhe_hashfun(daddr)];
    int depth = 0;
    nexthop_exception* fnhe;
    for (fnhe = b->chain; fnhe; fnhe = fnhe->fnhe_next) {
        if (fnhe->fnhe_daddr == daddr) break;
        depth++;
    }
    net* ns = nhc->nhc_dev ? dev_net(nhc->nhc_dev) : &init_net;
    if (fnhe) {
        fnhe->fnhe_genid = atomic_read(&ns->ipv4.fnhe_genid);
        // Zero means not learned, so the stored value survives. A redirect passes a pmtu of 0 and
        // leaves an earlier path MTU and its lock as they were.
        if (gw) fnhe->fnhe_gw = gw;
        if (pmtu) {
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_mtu_locked = lock;
        }
        // An expiry of 0 would read as never expiring, so it is stored as 1.
        fnhe->fnhe_expires = expires ? expires : 1;
        // Routes already cached in this exception are updated in place, so their current holders
        // see the new gateway or MTU without looking up again.
        if (fnhe->fnhe_rth_input) fill_route_from_exception(fnhe->fnhe_rth_input, fnhe);
        if (fnhe->fnhe_rth_output) fill_route_from_exception(fnhe->fnhe_rth_output, fnhe);
    } else {
        // The chain length allowed is random, from 5 to 9, which makes it hard to tell from
        // outside when an entry will be pushed out.
        int max_depth = 5 + (int)__get_random_u32_below(5);
        while (depth > max_depth) {
            nexthop_exception **oldest_p = &b->chain, **fp;
            for (fp = &b->chain; *fp; fp = &(*fp)->fnhe_next)
                if (time_before((*fp)->fnhe_stamp, (*oldest_p)->fnhe_stamp)) oldest_p = fp;
            nexthop_exception* oldest = *oldest_p;
            *oldest_p = oldest->fnhe_next;
            fnhe_drop_routes(oldest);
            call_rcu(&oldest->rcu, fnhe_free_rcu);
            depth--;
        }
        // The entry is filled in completely before rcu_assign_pointer makes it the head of the
        // chain, because lookups follow that pointer without the lock.
        fnhe = (nexthop_exception*)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
        if (!fnhe) return;
        fnhe->fnhe_next = b->chain;
        fnhe->fnhe_genid = atomic_read(&ns->ipv4.fnhe_genid);
        fnhe->fnhe_daddr = daddr;
        fnhe->fnhe_gw = gw;
        fnhe->fnhe_pmtu = pmtu;
        fnhe->fnhe_mtu_locked = lock;
        fnhe->fnhe_expires = expires ? expires : 1;
        rcu_assign_pointer(b->chain, fnhe);
        // Users of the nexthop's own routes re-resolve and meet the exception.
        if (nhc->nhc_rth_input) nhc->nhc_rth_input->dst.obsolete = -2;
        if (nhc->nhc_pcpu_rth_output && *nhc->nhc_pcpu_rth_output) (*nhc->nhc_pcpu_rth_output)->dst.obsolete = -2;
    }
    // The age that decides which entry is the oldest in a chain. Binding a route to the exception
    // refreshes it too.
    fnhe->fnhe_stamp = jiffies;
}

// Follows a change of the device's MTU. An unlocked 1400 drops to 1300 when the device does, and a
// 1500 that equalled the old device MTU grows with it to 9000. A locked value changes only when
// the new MTU is no larger, and then loses its lock, as the device is now the limit.
extern "C" void nexthop_exception_mtu_change(nexthop_exception* fnhe, unsigned new_mtu, unsigned old_mtu) {
    spinlock_bh_guard g(&fnhe_lock);
    if (fnhe->fnhe_mtu_locked) {
        if (new_mtu <= fnhe->fnhe_pmtu) {
            fnhe->fnhe_pmtu = new_mtu;
            fnhe->fnhe_mtu_locked = false;
        }
    } else if (new_mtu < fnhe->fnhe_pmtu || old_mtu == fnhe->fnhe_pmtu) {
        fnhe->fnhe_pmtu = new_mtu;
    }
}

extern "C" void nexthop_exceptions_mtu_change(fib_nh_common* nhc, unsigned new_mtu, unsigned old_mtu) {
    fnhe_bucket* hash = (fnhe_bucket*)nhc->nhc_exceptions;
    if (!hash) return;
    for (unsigned i = 0; i < FNHE_HASH_SIZE; i++)
        for (nexthop_exception* fnhe = hash[i].chain; fnhe; fnhe = fnhe->fnhe_next)
            nexthop_exception_mtu_change(fnhe, new_mtu, old_mtu);
}

// Every exception of a path goes with it.
extern "C" void nexthop_exceptions_free(fib_nh_common* nhc) {
    // Entries are freed at once and without the lock, not after a grace period. The caller must
    // therefore make sure that no lookup can still reach this nexthop.
    fnhe_bucket* hash = (fnhe_bucket*)nhc->nhc_exceptions;
    if (!hash) return;
    for (unsigned i = 0; i < FNHE_HASH_SIZE; i++) {
        nexthop_exception* fnhe = hash[i].chain;
        while (fnhe) {
            nexthop_exception* next = fnhe->fnhe_next;
            fnhe_drop_routes(fnhe);
            kfree(fnhe);
            fnhe = next;
        }
    }
    kfree(hash);
    nhc->nhc_exceptions = nullptr;
}

// Stands in as the output function of routes that only deliver received packets. Sending through
// such a route is a bug in the caller: it warns once and the packet is freed.
extern "C" int rt_input_only_output(net*, sock*, skbuff* skb) {
    WARN_ON_ONCE(1);
    kfree_skb(skb);
    return 0;
}

// Makes a route with neutral fields, stamped with the current generation. It starts as an output
// route; input paths set rt_is_input and the input function themselves. The caller must then place
// it in a nexthop slot or on the orphan list, or device removal will not find it. Returns null
// when memory runs out.
extern "C" rtable* rtable_alloc(net_device* dev, unsigned flags, u16 type, bool noxfrm) {
    rtable* rt = (rtable*)dst_entry_alloc(&ip_route_dst_ops, dev, -1, noxfrm ? 2 : 0);
    if (!rt) return nullptr;
    rt->rt_genid = rt_genid(dev_net(dev));
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_iif = 0;
    rt->rt_pmtu = 0;
    rt->rt_mtu_locked = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_gw_family = 0;
    rt->rt_gw4 = 0;
    rt->dst.output = ip_output;
    if (flags & RTCF_LOCAL) rt->dst.input = ip_deliver_local;
    return rt;
}

// Copies a route onto another device. The copy gets the current generation, not that of rt, and
// counts as just used. Expiry time and metrics are not carried over, and the copy is on no list
// and in no slot yet.
extern "C" rtable* rtable_clone(net_device* dev, rtable* rt) {
    rtable* n = (rtable*)dst_entry_alloc(&ip_route_dst_ops, dev, -1, rt->dst.flags);
    if (!n) return nullptr;
    n->rt_genid = rt_genid(dev_net(dev));
    n->rt_flags = rt->rt_flags;
    n->rt_type = rt->rt_type;
    n->rt_is_input = rt->rt_is_input;
    n->rt_iif = rt->rt_iif;
    n->rt_pmtu = rt->rt_pmtu;
    n->rt_mtu_locked = rt->rt_mtu_locked;
    n->rt_uses_gateway = rt->rt_uses_gateway;
    n->rt_gw_family = rt->rt_gw_family;
    memcpy(n->rt_gw6, rt->rt_gw6, 16);
    n->dst.input = rt->dst.input;
    n->dst.output = rt->dst.output;
    n->dst.error = rt->dst.error;
    n->dst.lastuse = jiffies;
    return n;
}

namespace {

// Stores a route in a nexthop's input or output slot.
bool rt_nexthop_cache_store(fib_nh_common* nhc, rtable* rt) {
    // An output slot may be missing. The caller then treats the route as uncached and puts it on
    // the orphan list.
    rtable** slot = rt->rt_is_input ? &nhc->nhc_rth_input : nhc->nhc_pcpu_rth_output;
    if (!slot) return false;
    rtable* orig = READ_ONCE(*slot);
    // The slot's reference is taken before the route is published. Once it is in the slot, another
    // CPU can replace it and drop that reference at any moment.
    dst_hold_ref(&rt->dst);
    // The swap succeeds only if the slot still holds what was read above. When two CPUs race to
    // fill it, the loser gives its extra reference back and reports false, and its route is used
    // uncached.
    if (__atomic_compare_exchange_n(slot, &orig, rt, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        if (orig) {
            // Others may still hold the replaced route, and no slot leads to it any more. It joins
            // the orphan list so that its device can still be taken from it.
            rt_add_orphan(orig);
            dst_release(&orig->dst);
        }
        return true;
    }
    dst_release(&rt->dst);
    return false;
}

// A new route takes what its exception learned (path MTU, lock, expiry,
// gateway) and, when caching, sits in the exception's slot in place of the
// route there. Reports whether the route was stored.
bool rt_bind_exception(rtable* rt, nexthop_exception* fnhe, u32 daddr, bool do_cache) {
    spinlock_bh_guard g(&fnhe_lock);
    // The exception was found without the lock and may have been removed since.
    // nexthop_exception_find clears the address of an entry it removes, so the mismatch shows
    // here.
    if (fnhe->fnhe_daddr != daddr) return false;
    int genid = atomic_read(&dev_net(rt->dst.dev)->ipv4.fnhe_genid);
    // A write to the flush sysctl moves fnhe_genid on. An entry from before it loses all it had
    // learned and its cached routes, but the entry itself is kept and used again.
    if (fnhe->fnhe_genid != genid) {
        fnhe->fnhe_genid = genid;
        fnhe->fnhe_gw = 0;
        fnhe->fnhe_pmtu = 0;
        fnhe->fnhe_expires = 0;
        fnhe->fnhe_mtu_locked = 0;
        fnhe_drop_routes(fnhe);
    }
    fill_route_from_exception(rt, fnhe);
    // This route serves a single destination, so that destination can be written in as its next
    // hop. A route in a nexthop's own slot is shared by many destinations and must keep family 0.
    if (!rt->rt_gw_family) {
        rt->rt_gw_family = 2;
        rt->rt_gw4 = daddr;
    }
    bool stored = false;
    if (do_cache) {
        rtable** slot = rt->rt_is_input ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
        rtable* orig = *slot;
        dst_hold_ref(&rt->dst);
        rcu_assign_pointer(*slot, rt);
        if (orig) {
            dst_detach_device(&orig->dst);
            dst_release(&orig->dst);
        }
        stored = true;
    }
    fnhe->fnhe_stamp = jiffies;
    return stored;
}

// Completes a new route: gateway, metrics, then a place to be found in. The gateway of the nexthop
// goes in before the exception, so that a redirected gateway can overwrite it. With a null fi
// there is nothing to share, and the route only joins the orphan list.
void rt_fill_nexthop(rtable* rt, u32 daddr, const fib_lookup_result* res, nexthop_exception* fnhe, fib_info* fi,
                     bool do_cache) {
    bool cached = false;
    if (fi) {
        fib_nh_common* nhc = res->nhc;
        // A gateway counts only when the nexthop has link scope, meaning it is reached directly.
        // In other cases the packet's own destination is the next hop.
        if (nhc && nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
            rt->rt_uses_gateway = 1;
            rt->rt_gw_family = nhc->nhc_gw_family;
            if (nhc->nhc_gw_family == 2) rt->rt_gw4 = nhc->nhc_gw.ipv4;
            else memcpy(rt->rt_gw6, nhc->nhc_gw.ipv6, 16);
        }
        // The metrics are shared, not copied. The low bits of the pointer's word mark them as
        // read-only and counted, and ipv4_dst_destroy relies on the second mark to drop the
        // reference taken here.
        if (fi->fib_metrics != &dst_default_metrics) {
            rt->dst.metrics_word = (unsigned long)fi->fib_metrics | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
            refcount_inc(&fi->fib_metrics->refcnt);
        }
        if (fnhe)
            cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
        else if (do_cache && nhc)
            cached = rt_nexthop_cache_store(nhc, rt);
    }
    // An uncached route belongs to one destination, so that destination can be stored as its next
    // hop. It is listed as an orphan because no nexthop leads to it when the device goes away.
    if (!cached) {
        if (!rt->rt_gw_family) {
            rt->rt_gw_family = 2;
            rt->rt_gw4 = daddr;
        }
        rt_add_orphan(rt);
    }
}

bool ipv4_is_multicast(u32 a) { return (ip4_ntoh(a) & 0xf0000000u) == 0xe0000000u; }
bool ipv4_is_lbcast(u32 a) { return a == 0xffffffffu; }
bool ipv4_is_local_multicast(u32 a) { return (ip4_ntoh(a) & 0xffffff00u) == 0xe0000000u; }

bool route_localnet(const net_device* dev) { return inet_devconf_any(dev, IPV4_DEVCONF_ROUTE_LOCALNET) != 0; }

// ---- output ----

rtable* make_output_route(net* ns, const fib_lookup_result* res, const ip_flow_key* fl, int orig_oif,
                          net_device* dev_out, unsigned flags) {
    fib_info* fi = res->fi;
    in_device* in_dev = __in_dev_get_rcu(dev_out);
    u16 type = res->type;
    bool do_cache = true;
    if (!in_dev) return (rtable*)ERR_PTR(-EINVAL);
    // A loopback source must not appear on a real link, where no answer could reach it, unless
    // route_localnet allows it for the device.
    if (!route_localnet(dev_out) && ipv4_is_loopback(fl->saddr) && !(dev_out->flags & IFF_LOOPBACK))
        return (rtable*)ERR_PTR(-EINVAL);
    // For broadcast and group destinations the address decides the type and overrides what the
    // table said. A destination of 0 has to be replaced before this point, as
    // ip_route_output_resolve does.
    if (ipv4_is_lbcast(fl->daddr)) {
        type = RTN_BROADCAST;
    } else if (ipv4_is_multicast(fl->daddr)) {
        type = RTN_MULTICAST;
    } else if (fl->daddr == 0) {
        return (rtable*)ERR_PTR(-EINVAL);
    }
    if (dev_out->flags & IFF_LOOPBACK) flags |= RTCF_LOCAL;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST;
        // A group this device joined is delivered here too; such a route is not cached.
        if (ip_mc_member_test(in_dev, fl->daddr, fl->saddr, fl->proto)) {
            flags |= RTCF_LOCAL;
            do_cache = false;
        }
        // A prefix shorter than 4 bits, such as the default route, covers more than the multicast
        // range. Its gateway says nothing about groups, so the route is built without that
        // nexthop.
        if (res->prefixlen < 4) fi = nullptr;
    } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
        // A flow bound to one device but sent to a local address stores that device in rt_iif.
        // Caching the route would hand this rt_iif to other flows.
        do_cache = false;
    }
    fib_nh_common* nhc = nullptr;
    nexthop_exception* fnhe = nullptr;
    if (fi) {
        nhc = res->nhc;
        // The exception is looked up even when the route will not be cached, because its path MTU
        // and gateway still have to be applied.
        fnhe = nexthop_exception_find(nhc, fl->daddr);
        rtable** slot = nullptr;
        if (!do_cache) {
        } else if (fnhe) {
            slot = &fnhe->fnhe_rth_output;
        } else if ((fl->flags & FLOWI_FLAG_KNOWN_NH) && !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK)) {
            do_cache = false;
        } else {
            slot = nhc->nhc_pcpu_rth_output;
        }
        if (slot) {
            rtable* rth = READ_ONCE(*slot);
            // The slot is read without a lock, so the route may be losing its last reference.
            // dst_hold_safe fails in that case, and a new route is built as if the slot were
            // empty.
            if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst)) return rth;
        }
    } else {
        do_cache = false;
    }
    rtable* rth = rtable_alloc(dev_out, flags, type, in_devconf(in_dev, IPV4_DEVCONF_NOXFRM));
    if (!rth) return (rtable*)ERR_PTR(-ENOBUFS);
    rth->rt_iif = orig_oif;
    rt_cache_stats.out_slow_tot++;
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        // RTCF_LOCAL on a device other than loopback means that a broadcast or group packet is due
        // on this host as well as on the wire, which the plain output function does not cover.
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rth->dst.output = ip_multicast_output;
            rt_cache_stats.out_slow_mc++;
        }
    }
    rt_fill_nexthop(rth, fl->daddr, res, fnhe, fi, do_cache);
    return rth;
}

} // namespace

extern "C" int ip_fib_main_lookup(net* ns, const ip_flow_key* fl, fib_lookup_result* res, unsigned flags) {
    return fib_lookup_main(ns, fl, res, (int)flags);
}

namespace {

// Settles device, source and destination, then builds the route. fl is changed in place: callers
// read the chosen addresses and oif from it afterwards. Failures come back as error pointers.
// Paths that skip the table leave res->fi null, which keeps their route out of the nexthop caches.
rtable* ip_route_output_resolve(net* ns, ip_flow_key* fl, fib_lookup_result* res, const skbuff* skb) {
    net_device* dev_out = nullptr;
    int orig_oif = fl->oif;
    unsigned flags = 0;
    rtable* rth;
    fl->iif = 1;
    // The low two bits of the TOS byte carry congestion marks (ECN) that vary between packets of
    // one flow and must not influence routing.
    fl->tos &= 0xfc;

    if (fl->saddr) {
        if (ipv4_is_multicast(fl->saddr) || ipv4_is_lbcast(fl->saddr) || ipv4_is_zeronet(fl->saddr))
            return (rtable*)ERR_PTR(-EINVAL);
        // A group or broadcast destination does not say which link is meant. With no device given,
        // the one that owns the source address is used and the table is not asked.
        if (!fl->oif && (ipv4_is_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr))) {
            dev_out = __ip_dev_find(ns, fl->saddr, false);
            if (!dev_out) return (rtable*)ERR_PTR(-ENETUNREACH);
            fl->oif = dev_out->ifindex;
            goto make_route;
        }
        // A given source must be an address of this host. FLOWI_FLAG_ANYSRC lifts that for callers
        // that send with a foreign one.
        if (!(fl->flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(ns, fl->saddr, false)) return (rtable*)ERR_PTR(-ENETUNREACH);
        }
    }
    if (fl->oif) {
        dev_out = __dev_get_by_index(ns, fl->oif);
        if (!dev_out) return (rtable*)ERR_PTR(-ENODEV);
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) return (rtable*)ERR_PTR(-ENETUNREACH);
        if (ipv4_is_local_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr) || fl->proto == 2) {
            if (!fl->saddr) fl->saddr = inet_pick_source_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl->saddr) {
            if (ipv4_is_multicast(fl->daddr)) fl->saddr = inet_pick_source_addr(dev_out, 0, fl->scope);
            else if (!fl->daddr) fl->saddr = inet_pick_source_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl->daddr) {
        fl->daddr = fl->saddr;
        if (!fl->daddr) fl->daddr = fl->saddr = ip4_hton(0x7f000001u);
        dev_out = ns->loopback_dev;
        fl->oif = 1;
        res->type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    {
        int err = fib_lookup_main(ns, fl, res, 0);
        if (err) {
            res->fi = nullptr;
            res->table = nullptr;
            // The table has no route, but the caller named a device. The destination is then taken
            // to be directly on that link, which lets an interface be used before any route
            // exists. Without a device the lookup's error is returned.
            if (fl->oif && (ipv4_is_multicast(fl->daddr) || !fl->l3mdev)) {
                if (!fl->saddr) fl->saddr = inet_pick_source_addr(dev_out, 0, RT_SCOPE_LINK);
                res->type = RTN_UNICAST;
                goto make_route;
            }
            return (rtable*)ERR_PTR(err);
        }
    }
    if (res->type == RTN_LOCAL) {
        if (!fl->saddr) fl->saddr = res->fi->fib_prefsrc ? res->fi->fib_prefsrc : fl->daddr;
        dev_out = ns->loopback_dev;
        // The packet travels over loopback, while rt_iif should still name the interface that owns
        // the address. So the nexthop's index replaces the caller's before dev_out goes into oif.
        orig_oif = res->nhc ? res->nhc->nhc_oif : orig_oif;
        fl->oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    // With several paths this settles which one res->nhc refers to, so it has to come before the
    // device is read from it.
    fib_path_choose(ns, res, fl, skb);
    dev_out = res->nhc->nhc_dev;
    fl->oif = dev_out->ifindex;

make_route:
    rth = make_output_route(ns, res, fl, orig_oif, dev_out, flags);
    return rth;
}

} // namespace

// RCU covers only the resolution. What comes back outlives it because a reused route was held and
// a new one starts with its own reference, which the caller must drop. The result is a route or an
// error pointer, not null.
extern "C" rtable* ip_route_output_lookup(net* ns, ip_flow_key* fl, const skbuff* skb) {
    fib_lookup_result res = {};
    fl->iif = 1;
    rcu_read_lock();
    rtable* rt = ip_route_output_resolve(ns, fl, &res, skb);
    rcu_read_unlock();
    return rt;
}

extern "C" rtable* ip_route_output_flow(net* ns, ip_flow_key* fl, const sock*) {
    rtable* rt = ip_route_output_lookup(ns, fl, nullptr);
    if (IS_ERR(rt)) return rt;
    if (fl->proto) fl->oif = rt->dst.dev->ifindex;
    return rt;
}

// ---- input ----

namespace {

int martian_source(int reason) {
    rt_cache_stats.in_martian_src++;
    return reason;
}
int martian_destination(int reason) {
    rt_cache_stats.in_martian_dst++;
    return reason;
}

constexpr int DROP_IP_INVALID_SOURCE = SKB_DROP_REASON_IP_INVALID_SOURCE;
constexpr int DROP_IP_LOCALNET = SKB_DROP_REASON_IP_LOCALNET;
constexpr int DROP_IP_INVALID_DEST = SKB_DROP_REASON_IP_INVALID_DEST;
constexpr int DROP_INVALID_PROTO = SKB_DROP_REASON_INVALID_PROTO;

}  // namespace

// Returns 0 to accept the source of a group packet, else a positive drop reason.
extern "C" int ip_route_mc_source_check(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev,
                                        in_device* in_dev, u32* itag) {
    if (!in_dev) return SKB_DROP_REASON_NOT_SPECIFIED;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) return DROP_IP_INVALID_SOURCE;
    if (skb->proto != 0x0800) return DROP_INVALID_PROTO;
    if (ipv4_is_loopback(saddr) && !route_localnet(dev)) return DROP_IP_LOCALNET;
    // A host that has no address yet sends from 0.0.0.0. That is accepted for link-local groups
    // and for IGMP, and refused for wider groups.
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr) && ip_hdr(skb)->protocol != 2) return DROP_IP_INVALID_SOURCE;  // IGMP
        return 0;
    }
    int r = fib_source_check(skb, saddr, 0, tos, 0, dev, in_dev, itag);
    return r < 0 ? -r : 0;
}

namespace {

// A packet for a group the device joined is delivered here, on a route of
// its own; one for any other group is dropped.
int multicast_input(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, in_device* in_dev) {
    if (!in_dev) return SKB_DROP_REASON_NOT_SPECIFIED;
    u8 proto = ip_hdr(skb)->protocol;
    if (!ip_mc_member_test(in_dev, daddr, saddr, proto)) return SKB_DROP_REASON_NOT_SPECIFIED;
    u32 itag = 0;
    int r = ip_route_mc_source_check(skb, daddr, saddr, tos, dev, in_dev, &itag);
    if (r) return r;
    rtable* rth = rtable_alloc(dev_net(dev)->loopback_dev, RTCF_LOCAL | RTCF_MULTICAST, RTN_MULTICAST, false);
    if (!rth) return SKB_DROP_REASON_NOMEM;
    rth->dst.output = rt_input_only_output;
    rth->dst.input = ip_deliver_local;
    rth->rt_is_input = 1;
    rt_cache_stats.in_slow_mc++;
    // The route is on the loopback device and serves this one packet. It goes on the orphan list
    // because it is in no nexthop slot.
    rt_add_orphan(rth);
    // ip_route_input_slow branches here before its own skb_dst_drop, so an earlier route has to be
    // released before the new one is set.
    skb_dst_drop(skb);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Gives the packet a route that ends on this host. Unreachable results come through here too: the
// packet still gets a route and the result is 0, but that route's input function is the one that
// answers with an error. err matters only for those.
int local_input(skbuff* skb, net_device* dev, in_device*, fib_lookup_result* res, unsigned flags, int err) {
    net* ns = dev_net(dev);
    bool do_cache = res->fi && !res->tclassid;
    fib_nh_common* nhc = do_cache ? res->nhc : nullptr;
    if (nhc) {
        rtable* rth = READ_ONCE(nhc->nhc_rth_input);
        if (rt_cache_valid(rth)) {
            // The cached route is attached without a reference, which spares an atomic operation
            // per packet. The packet may rely on it only within the RCU read section.
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    rtable* rth = rtable_alloc(ns->loopback_dev, flags | RTCF_LOCAL, res->fi ? res->type : RTN_UNREACHABLE, false);
    if (!rth) return SKB_DROP_REASON_NOMEM;
    rth->dst.output = rt_input_only_output;
    rth->rt_is_input = 1;
    rt_cache_stats.in_slow_tot++;
    if (res->type == RTN_UNREACHABLE) {
        rth->dst.input = ip_route_error_input;
        // dst.error holds a positive code: an err of -EHOSTUNREACH is stored as EHOSTUNREACH, the
        // form ip_route_error_input compares with.
        rth->dst.error = (s16)-err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    if (do_cache && nhc) {
        if (!rt_nexthop_cache_store(nhc, rth)) rt_add_orphan(rth);
    } else {
        rt_add_orphan(rth);
    }
    // The packet takes over the reference the route was created with. A nexthop slot that stored
    // the route holds a separate one.
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Returns 0 once the packet has a route, else a drop reason. Address checks come first, because
// the table would give an answer even for addresses that must not appear on a link. The lookup's
// result then sorts the packet into broadcast, local, forwarded or unreachable.
int ip_route_input_slow(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, fib_lookup_result* res) {
    in_device* in_dev = __in_dev_get_rcu(dev);
    net* ns = dev_net(dev);
    unsigned flags = 0;
    int err = -EINVAL;
    u32 itag = 0;
    if (ipv4_is_multicast(daddr)) return multicast_input(skb, daddr, saddr, tos, dev, in_dev);
    if (!in_dev) return SKB_DROP_REASON_NOT_SPECIFIED;
    skb_dst_drop(skb);
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) return martian_source(DROP_IP_INVALID_SOURCE);
    res->fi = nullptr;
    res->table = nullptr;
    // Source and destination both 0 is how a host asks for its address at start-up by an old
    // convention, so it is treated as a broadcast. This test must come before the next one, which
    // refuses a zero source.
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0)) goto brd_input;
    if (ipv4_is_zeronet(saddr)) return martian_source(DROP_IP_INVALID_SOURCE);
    if (ipv4_is_zeronet(daddr)) return martian_destination(DROP_IP_INVALID_DEST);
    if (ipv4_is_loopback(daddr)) {
        if (!route_localnet(dev)) return martian_destination(DROP_IP_LOCALNET);
    } else if (ipv4_is_loopback(saddr)) {
        if (!route_localnet(dev)) return martian_source(DROP_IP_LOCALNET);
    }
    {
        ip_flow_key fl = {};
        fl.iif = dev->ifindex;
        fl.mark = skb->mark;
        fl.tos = tos;
        fl.daddr = daddr;
        fl.saddr = saddr;
        err = fib_lookup_main(ns, &fl, res, 0);
        if (err) {
            // On a device that does not forward, any failed lookup is reported as host
            // unreachable. ip_route_error_input then only counts the packet and sends nothing.
            if (!inet_devconf_any(dev, IPV4_DEVCONF_FORWARDING)) err = -EHOSTUNREACH;
            goto no_route;
        }
    }
    if (res->type == RTN_BROADCAST) {
        err = 0;
        goto brd_input;
    }
    if (res->type == RTN_LOCAL) {
        int r = fib_source_check(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
        if (r < 0) return martian_source(-r);
        return local_input(skb, dev, in_dev, res, flags, -EINVAL);
    }
    if (!inet_devconf_any(dev, IPV4_DEVCONF_FORWARDING)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    // Only unicast routes are forwarded. Prohibit-like results have already come back as lookup
    // errors, so other types here count as a bad destination.
    if (res->type != RTN_UNICAST) return martian_destination(DROP_IP_INVALID_DEST);
    {
        // A forwarding route.
        fib_nh_common* nhc = res->nhc;
        net_device* out_dev = nhc->nhc_dev;
        in_device* out = out_dev ? __in_dev_get_rcu(out_dev) : nullptr;
        if (!out) {
            printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
            return SKB_DROP_REASON_NOT_SPECIFIED;
        }
        int r = fib_source_check(skb, saddr, daddr, tos, nhc->nhc_oif, dev, in_dev, &itag);
        if (r < 0) return martian_source(-r);
        // A packet that leaves by the link it came in on, from a sender that
        // could have reached the next hop itself, earns that sender a redirect.
        if (out == in_dev && r && inet_devconf_any(out_dev, IPV4_DEVCONF_SEND_REDIRECTS) && skb->proto == 0x0800 &&
            (inet_devconf_any(out_dev, IPV4_DEVCONF_SHARED_MEDIA) ||
             inet_on_link(out, saddr, nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : 0)))
            IPCB(skb)->flags |= IPSKB_DOREDIRECT;
        // A nonzero itag belongs to the sender of this packet. A shared route would carry it over
        // to packets from other sources.
        bool do_cache = res->fi && !itag;
        nexthop_exception* fnhe = nexthop_exception_find(nhc, daddr);
        if (do_cache) {
            // When the destination has an exception, only the exception's own slot will do. The
            // nexthop's shared route lacks the learned gateway and MTU.
            rtable* rth = fnhe ? READ_ONCE(fnhe->fnhe_rth_input) : READ_ONCE(nhc->nhc_rth_input);
            if (rt_cache_valid(rth)) {
                skb_dst_set_noref(skb, &rth->dst);
                return 0;
            }
        }
        rtable* rth = rtable_alloc(out_dev, 0, res->type, in_devconf(out, IPV4_DEVCONF_NOXFRM));
        if (!rth) return SKB_DROP_REASON_NOMEM;
        rth->rt_is_input = 1;
        rt_cache_stats.in_slow_tot++;
        rth->dst.input = ip_forward_packet;
        rt_fill_nexthop(rth, daddr, res, fnhe, res->fi, do_cache);
        skb_dst_set(skb, &rth->dst);
        return 0;
    }

brd_input:
    if (skb->proto != 0x0800) return DROP_INVALID_PROTO;
    // A zero source has no route back that could be checked, yet it is normal for a host that is
    // still asking for its address.
    if (!ipv4_is_zeronet(saddr)) {
        int r = fib_source_check(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (r < 0) return martian_source(-r);
    }
    flags |= RTCF_BROADCAST;
    res->type = RTN_BROADCAST;
    rt_cache_stats.in_brd++;
    return local_input(skb, dev, in_dev, res, flags, err);

// With fi cleared, local_input has no nexthop to cache in and builds a separate unreachable route
// that carries err.
no_route:
    rt_cache_stats.in_no_route++;
    res->type = RTN_UNREACHABLE;
    res->fi = nullptr;
    res->table = nullptr;
    return local_input(skb, dev, in_dev, res, flags, err);
}

} // namespace

// The low two bits of the TOS are ECN marks and are masked off before the lookup. The route found
// in a cache may be attached without a reference, so a caller has to be in an RCU read section of
// its own as long as it uses the packet's route.
extern "C" int ip_route_input_packet(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev) {
    fib_lookup_result res = {};
    rcu_read_lock();
    int r = ip_route_input_slow(skb, daddr, saddr, tos & 0xfc, dev, &res);
    rcu_read_unlock();
    return r;
}

// The route of an earlier packet of the same receive batch (same destination
// and TOS) serves this one once its source passes the checks a full lookup
// would make of it.
extern "C" int ip_route_input_hinted(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, const skbuff* hint) {
    rcu_read_lock();
    int reason = 0;
    in_device* in_dev = __in_dev_get_rcu(dev);
    rtable* rt = skb_rtable(hint);
    if (!in_dev || !rt) {
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
    } else if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_zeronet(saddr)) {
        reason = martian_source(DROP_IP_INVALID_SOURCE);
    } else if (ipv4_is_loopback(saddr) && !route_localnet(dev)) {
        reason = martian_source(DROP_IP_LOCALNET);
    } else {
        if (rt->rt_type == RTN_LOCAL) {
            u32 itag = 0;
            int r = fib_source_check(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
            if (r < 0) reason = martian_source(-r);
        }
        if (!reason) {
            // The packet takes its own reference, since the hint may be freed while this packet is
            // still on its way.
            if (dst_hold_safe(&rt->dst)) {
                skb_dst_set(skb, &rt->dst);
            } else {
                // The hint's route is going away: a full lookup.
                fib_lookup_result res = {};
                reason = ip_route_input_slow(skb, daddr, saddr, tos & 0xfc, dev, &res);
            }
        }
    }
    rcu_read_unlock();
    return reason;
}


// ---- the route-get request ----

#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000
#define RTM_GETROUTE_ 26

namespace {

// The layout is part of the netlink interface: eight 32-bit fields, 32 bytes without padding,
// which the assertion below holds fixed.
struct rta_cacheinfo {
    u32 rta_clntref, rta_lastuse;
    s32 rta_expires;
    u32 rta_error, rta_used, rta_id, rta_ts, rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);

// Attribute types start at 1 while the array starts at 0, so metrics[1] goes out as type 2. Zero
// metrics are left out. On failure a half-written nest stays behind, which route_message_fill
// removes by trimming the message.
int put_route_metrics(skbuff* skb, const u32* metrics) {
    nlattr* mx = nla_nest_start_noflag(skb, RTA_METRICS);
    if (!mx) return -EMSGSIZE;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!metrics[i]) continue;
        if (nla_put_u32(skb, i + 1, metrics[i])) return -EMSGSIZE;
    }
    nla_nest_end(skb, mx);
    return 0;
}

// The alias of the lookup's leaf that describes the matched route.
fib_alias* matched_alias(const fib_lookup_result* res) {
    if (!res->fa_head) return nullptr;
    fib_alias* fa;
    hlist_for_each_entry(fa, res->fa_head, fa_list) {
        // fa_slen counts the host bits: a /24 match gives 32 - 24 = 8. Several aliases can share
        // one prefix, so TOS, fib_info and type must agree as well.
        if (fa->fa_slen == 32 - res->prefixlen && fa->fa_dscp == res->dscp && fa->fa_info == res->fi &&
            fa->fa_type == res->type)
            return fa;
    }
    return nullptr;
}

// Zeroed room appended to the synthetic packet of a route-get request.
void* ip_route_dummy_header_put(skbuff* skb, unsigned len) { return skb_put_zero(skb, len); }

// The synthetic IPv4 packet of a route-get request.
skbuff* route_get_packet(u8 proto, u32 src, u32 dst, u16 sport, u16 dport) {
    skbuff* skb = skb_alloc(3840, GFP_KERNEL);
    if (!skb) return nullptr;
    skb->proto = htons(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8* iph = (u8*)ip_route_dummy_header_put(skb, 20);
    // Version 4 with a header of five 32-bit words, 20 bytes. Fields that stay 0, such as the
    // total length, are not filled in because the packet is not transmitted.
    iph[0] = 0x45;
    iph[9] = proto;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    skb_reset_transport_header(skb);
    switch (proto) {
    case 6: {
        u8* th = (u8*)ip_route_dummy_header_put(skb, 20);
        memcpy(th, &sport, 2);
        memcpy(th + 2, &dport, 2);
        // The TCP data offset sits in the upper four bits: five words, a header without options.
        th[12] = 5 << 4;
        th[13] = 0x04;  // reset
        u16 check = (u16)~csum_tcpudp_magic(src, dst, 20, 6, 0);
        memcpy(th + 16, &check, 2);
        break;
    }
    case 17: {
        u8* uh = (u8*)ip_route_dummy_header_put(skb, 8);
        memcpy(uh, &sport, 2);
        memcpy(uh + 2, &dport, 2);
        // The UDP length is big-endian, so 8, the bare header, goes into its second byte.
        uh[5] = 8;
        break;
    }
    case 1: {
        u8* ih = (u8*)ip_route_dummy_header_put(skb, 8);
        // ICMP type 8 is an echo request.
        ih[0] = 8;
        break;
    }
    default: break;
    }
    return skb;
}

// Checks the request and fills tb with its attributes. Callers that did not ask for strict
// checking get the liberal parse alone, so programs that leave stray values in the header go on
// working.
int route_get_validate(skbuff* skb, nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack) {
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for route get request");
        return -EINVAL;
    }
    const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
    const nlattr* head = nlmsg_attrdata(nlh, sizeof(rtmsg));
    int len = nlmsg_attrlen(nlh, sizeof(rtmsg));
    if (!netlink_strict_checking_on(skb))
        return __nla_parse(tb, RTA_MAX, head, len, rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for route get request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(u32)(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
        NL_SET_ERR_MSG(extack, "ipv4: Unsupported rtm_flags for route get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_MAX, head, len, rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
    if (err) return err;
    // Only 0 and 32 get this far as lengths, so an address attribute with a length of 0
    // contradicts the header.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        NL_SET_ERR_MSG(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    // In strict mode an attribute the request cannot honour is refused, so the caller does not
    // take it as applied.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i]) continue;
        switch (i) {
        case RTA_IIF:
        case RTA_OIF:
        case RTA_SRC:
        case RTA_DST:
        case RTA_IP_PROTO:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_MARK:
        case RTA_UID: break;
        default: NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in route get request"); return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

namespace {

// Writes one route message. It returns 0, or -EMSGSIZE with the buffer trimmed back to where it
// began, so a dump can send what is already there and repeat this route in the next buffer.
int route_message_fill(rtable* rt, u32 dst, u32 src, u32 table_id, u8 tos, const ip_flow_key* fl, skbuff* skb,
                       u32 portid, u32 seq, unsigned flags, bool do_redirect) {
    // 28 bytes is the netlink header of 16 plus an rtmsg of 12.
    if (skb_tailroom(skb) < 28) return -EMSGSIZE;
    u8* start = skb->tail;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    rtmsg* r = (rtmsg*)nlmsg_data(nlh);
    r->rtm_family = 2;
    r->rtm_dst_len = 32;
    r->rtm_src_len = src ? 32 : 0;
    r->rtm_tos = tos;
    // The header field has 8 bits. Larger table ids show a placeholder there, and the full number
    // follows in RTA_TABLE.
    r->rtm_table = table_id < 256 ? (u8)table_id : RT_TABLE_COMPAT;
    r->rtm_protocol = 0;
    r->rtm_scope = 0;
    r->rtm_type = (u8)rt->rt_type;
    r->rtm_flags = (rt->rt_flags & ~0xffffu) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY) r->rtm_flags |= RTM_F_NOTIFY;
    if (do_redirect) r->rtm_flags |= RTCF_DOREDIRECT;
    u32 metrics[RTAX_MAX];
    unsigned long expires = rt->dst.expires;
    long remaining = 0;
    if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put_u32(skb, RTA_DST, dst)) goto fail;
    if (src && nla_put_u32(skb, RTA_SRC, src)) goto fail;
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex)) goto fail;
    // The source the kernel chose is worth reporting only for an output route, and only when it
    // differs from the one already given as RTA_SRC.
    if (fl && !rt->rt_is_input && fl->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl->saddr)) goto fail;
    if (rt->rt_uses_gateway) {
        if (rt->rt_gw_family == 2) {
            if (nla_put_u32(skb, RTA_GATEWAY, rt->rt_gw4)) goto fail;
        } else if (rt->rt_gw_family == 10) {
            // An IPv6 gateway does not fit RTA_GATEWAY of an IPv4 route. RTA_VIA carries a 2-byte
            // family and the 16-byte address, 18 in all.
            nlattr* via = nla_reserve(skb, RTA_VIA, 18);
            if (!via) goto fail;
            u16 family = 10;
            memcpy(nla_data(via), &family, 2);
            memcpy((u8*)nla_data(via) + 2, rt->rt_gw6, 16);
        }
    }
    // The metrics are copied first because the route shares them with others, and the learned path
    // MTU is merged only into the copy.
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    // A learned MTU is shown while it is in force. Metric numbers start at 1, hence the - 1 in the
    // index, while the lock word uses the number itself as its bit position.
    if (expires && time_before(jiffies, expires)) {
        remaining = (long)(expires - jiffies);
        if (rt->rt_pmtu) {
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
            metrics[RTAX_LOCK - 1] |= (rt->rt_mtu_locked ? 1u : 0u) << RTAX_MTU;
        }
    }
    if (put_route_metrics(skb, metrics)) goto fail;
    if (fl) {
        if (fl->mark && nla_put_u32(skb, RTA_MARK, fl->mark)) goto fail;
        if (uid_valid((kuid_t)fl->uid) && nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), (kuid_t)fl->uid)))
            goto fail;
        if (rt->rt_is_input && nla_put_u32(skb, RTA_IIF, (u32)fl->iif)) goto fail;
    }
    {
        rta_cacheinfo ci = {};
        ci.rta_lastuse = (u32)(jiffies - rt->dst.lastuse);
        ci.rta_used = rt->dst.use_count;
        ci.rta_clntref = (u32)(atomic_read(&rt->dst.refcnt) + 1);
        ci.rta_expires = (s32)remaining;
        ci.rta_error = (u32)rt->dst.error;
        if (nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci)) goto fail;
    }
    // The length is known only now that all attributes are written.
    nlh->nlmsg_len = (u32)(skb->tail - start);
    return 0;
fail:
    skb_trim(skb, (unsigned)(start - skb->data));
    return -EMSGSIZE;
}

}  // namespace

extern "C" int ip_route_fill_message(net*, u32 dst, u32 src, rtable* rt, u32 table_id, u8 tos, const ip_flow_key* fl,
                                     skbuff* skb, u32 portid, u32 seq, unsigned flags) {
    return route_message_fill(rt, dst, src, table_id, tos, fl, skb, portid, seq, flags, false);
}

// Answers a route-get request by sending a made-up packet through the real input or output path,
// depending on whether an input device was named, and describing the result. It runs without the
// RTNL lock, so RCU is held from the device lookup until the reply is written.
extern "C" int ip_route_get_request(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(in_skb->sk);
    nlattr* tb[RTA_MAX + 1] = {};
    int err = route_get_validate(in_skb, nlh, tb, extack);
    if (err < 0) return err;
    const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    kuid_t uid;
    if (tb[RTA_UID]) uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else uid = iif ? INVALID_UID : current_uid();
    // UDP is assumed when the request names no protocol.
    u8 ip_proto = 17;
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_ip_proto(tb[RTA_IP_PROTO], &ip_proto, 2, extack);
        if (err) return err;
    }
    u16 sport = tb[RTA_SPORT] ? nla_get_u16(tb[RTA_SPORT]) : 0;
    u16 dport = tb[RTA_DPORT] ? nla_get_u16(tb[RTA_DPORT]) : 0;
    skbuff* skb = route_get_packet(ip_proto, src, dst, sport, dport);
    if (!skb) return -ENOBUFS;

    ip_flow_key fl = {};
    fl.daddr = dst;
    fl.saddr = src;
    fl.tos = rtm->rtm_tos & 0xfc;
    fl.oif = oif;
    fl.mark = mark;
    fl.uid = (u32)uid;
    fl.proto = ip_proto;
    fl.sport = sport;
    fl.dport = dport;
    fib_lookup_result res = {};
    rtable* rt = nullptr;
    skbuff* reply = nullptr;
    u32 table_id;
    rcu_read_lock();
    if (iif) {
        net_device* dev = __dev_get_by_index(ns, iif);
        if (!dev) {
            err = -ENODEV;
            goto out;
        }
        fl.iif = iif;
        skb->dev = dev;
        skb->mark = mark;
        if (ip_route_input_slow(skb, dst, src, rtm->rtm_tos & 0xfc, dev, &res)) {
            err = -EINVAL;
            goto out;
        }
        rt = skb_rtable(skb);
        // The input path returns 0 for unreachable destinations too, with an error route attached.
        // Its positive code is turned back into a negative result here.
        if (rt && rt->dst.error) {
            err = -rt->dst.error;
            goto out;
        }
    } else {
        fl.iif = 1;
        skb->dev = ns->loopback_dev;
        rt = ip_route_output_resolve(ns, &fl, &res, skb);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            rt = nullptr;
            goto out;
        }
        // The synthetic packet now owns the route's reference, and freeing the packet drops it.
        // After kfree_skb, rt must not be used.
        skb_dst_set(skb, &rt->dst);
    }
    if (rtm->rtm_flags & RTM_F_NOTIFY) rt->rt_flags |= RTCF_NOTIFY;
    table_id = RT_TABLE_MAIN;
    if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE) {
        // One fib_info can serve several tables, so the matched alias is the better source for the
        // table id. The fib_info's own id is the fallback, and 0 stands for no match.
        fib_alias* fa = res.fi ? matched_alias(&res) : nullptr;
        table_id = fa ? fa->tb_id : (res.fi ? res.fi->fib_tb_id : 0);
    }
    // The RCU read section is still open, so this allocation must not sleep.
    reply = nlmsg_new(1024, GFP_ATOMIC);
    if (!reply) {
        err = -ENOBUFS;
        goto out;
    }
    // The caller wants the table's entry with its real prefix, not the resolved route for one
    // address. Without a fib_info there is no such entry, and the error tied to the result type is
    // returned, or host unreachable if that type has none.
    if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
        if (!res.fi) {
            err = fib_props[res.type].error;
            if (!err) err = -EHOSTUNREACH;
            goto out;
        }
        fib_rt_info ri = {};
        ri.fi = res.fi;
        ri.tb_id = table_id;
        ri.dst = res.prefix;
        ri.dst_len = res.prefixlen;
        ri.dscp = res.dscp;
        ri.type = (u8)rt->rt_type;
        if (fib_alias* fa = matched_alias(&res)) {
            ri.offload = fa->offload;
            ri.trap = fa->trap;
            ri.offload_failed = fa->offload_failed;
        }
        err = fib_route_fill(reply, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, &ri, 0);
    } else {
        err = route_message_fill(rt, dst, src, table_id, res.dscp, &fl, reply, NETLINK_CB(in_skb).portid,
                                 nlh->nlmsg_seq, 0, IPCB(skb)->flags & IPSKB_DOREDIRECT);
    }
    if (err < 0) goto out;
    rcu_read_unlock();
    kfree_skb(skb);
    // Past this point the reply is handed to the sender and is not freed here. Each earlier exit
    // goes through the label below, which frees both buffers.
    return rtnl_send_to_portid(reply, ns, NETLINK_CB(in_skb).portid);
out:
    rcu_read_unlock();
    if (reply) kfree_skb(reply);
    kfree_skb(skb);
    return err;
}

// ---- /proc/net/rt_cache, stat/rt_cache and the route sysctls ----

namespace {

// Prints only the column titles, padded to 127 characters. Routes are cached in nexthops, so there
// is no single table to list, but programs that read this file still find it.
int rt_cache_show(seq_file* m, void*) {
    seq_printf(m, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
               "HHUptod\tSpecDst");
    return 0;
}

// Columns without a counter behind them print 0, so that readers which parse by position still
// find the others in place.
int rt_cache_stat_show(seq_file* m, void*) {
    seq_puts(m, "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst in_martian_src out_hit  "
                "out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                "out_hlist_search\n");
    const rt_cache_stat& s = rt_cache_stats;
    seq_printf(m,
               "%08x %08x %08x    %08x   %08x    %08x %08x       %08x       %08x %08x     %08x    %08x %08x   %08x     "
               "%08x        %08x        %08x\n",
               (unsigned)ip_route_dst_ops.entries, 0u, s.in_slow_tot, s.in_slow_mc, s.in_no_route, s.in_brd,
               s.in_martian_dst, s.in_martian_src, 0u, s.out_slow_tot, s.out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}

// Any write flushes; its text is not looked at. Two counters move: one outdates the routes, the
// other makes rt_bind_exception discard learned MTUs and gateways. The namespace comes through
// extra1, which ip_rt_net_init sets.
int ip_route_flush_sysctl(const ctl_table* t, int write, void*, size_t*, s64*) {
    if (!write) return -EINVAL;
    net* ns = (net*)t->extra1;
    ip_route_cache_invalidate(ns);
    atomic_inc(&ns->ipv4.fnhe_genid);
    return 0;
}

// The lower bound of min_pmtu: 68 bytes is the smallest MTU IPv4 allows on a link.
int ip_min_valid_pmtu = 68;

// A template that ip_rt_net_init copies for each namespace and then patches by index. A change in
// the order or number of entries has to be matched there.
const ctl_table ipv4_route_netns_table[] = {
    {"flush", nullptr, sizeof(int), 0200, ip_route_flush_sysctl, nullptr, nullptr, nullptr},
    {"min_pmtu", (void*)&init_net.ipv4.ip_rt_min_pmtu, sizeof(int), 0644, proc_dointvec_minmax,
     (void*)&ip_min_valid_pmtu, nullptr, nullptr},
    {"mtu_expires", (void*)&init_net.ipv4.ip_rt_mtu_expires, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {"min_adv_mss", (void*)&init_net.ipv4.ip_rt_min_advmss, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
};

// These apply to all namespaces at once. The error and redirect values steer the per-source rate
// limits further down, in jiffies where they are times, and ip_rt_gc_timeout is also how long a
// redirect is remembered.
int ip_rt_gc_thresh = -1, ip_rt_max_size = 2147483647, ip_rt_gc_min_interval = 500, ip_rt_gc_timeout = 300000,
    ip_rt_gc_interval = 60000, ip_rt_redirect_load = 20, ip_rt_redirect_number = 9, ip_rt_redirect_silence = 20480,
    ip_rt_error_cost = 1000, ip_rt_error_burst = 5000, ip_rt_gc_elasticity = 8;

#define G(name, var, handler) {name, (void*)&var, sizeof(int), 0644, handler, nullptr, nullptr, nullptr}
// gc_min_interval appears twice: both names write the same variable, once in seconds and once in
// milliseconds.
const ctl_table ipv4_route_table[] = {
    G("gc_thresh", ip_rt_gc_thresh, proc_dointvec),
    G("max_size", ip_rt_max_size, proc_dointvec),
    G("gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies),
    G("gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_msecs),
    G("gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies),
    G("gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies),
    G("redirect_load", ip_rt_redirect_load, proc_dointvec),
    G("redirect_number", ip_rt_redirect_number, proc_dointvec),
    G("redirect_silence", ip_rt_redirect_silence, proc_dointvec),
    G("error_cost", ip_rt_error_cost, proc_dointvec),
    G("error_burst", ip_rt_error_burst, proc_dointvec),
    G("gc_elasticity", ip_rt_gc_elasticity, proc_dointvec),
};
#undef G

} // namespace

namespace {

// Sets the defaults of a namespace and creates its sysctls and /proc files. A failed sysctl
// registration fails the namespace.
int ip_rt_net_init(net* ns) {
    ns->ipv4.ip_rt_min_pmtu = 552;
    ns->ipv4.ip_rt_mtu_expires = 600000;
    ns->ipv4.ip_rt_min_advmss = 256;
    atomic_set(&ns->ipv4.rt_genid, 0);
    atomic_set(&ns->ipv4.fnhe_genid, 0);
    ctl_table* t = (ctl_table*)kmemdup(ipv4_route_netns_table, sizeof(ipv4_route_netns_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    // The indexes follow ipv4_route_netns_table: flush gets its namespace, and the other three get
    // this namespace's variables in place of those of init_net. Without the patch, each namespace
    // would change the values of the first.
    t[0].extra1 = ns;
    t[1].data = &ns->ipv4.ip_rt_min_pmtu;
    t[2].data = &ns->ipv4.ip_rt_mtu_expires;
    t[3].data = &ns->ipv4.ip_rt_min_advmss;
    ns->ipv4.route_hdr = net_sysctl_register(ns, "net/ipv4/route", t, 4);
    if (!ns->ipv4.route_hdr) {
        kfree(t);
        return -ENOMEM;
    }
    ns->ipv4.route_tbl = t;
    // Missing /proc files are only logged, because routing works without them. If just the second
    // file fails, the first is removed, so rt_proc_files stands for both or neither.
    if (!proc_net_create_single_show("rt_cache", 0444, ns->proc_net, rt_cache_show, nullptr)) goto fail;
    if (!proc_net_create_single_show("rt_cache", 0444, ns->proc_net_stat, rt_cache_stat_show, nullptr)) {
        remove_proc_entry("rt_cache", ns->proc_net);
        goto fail;
    }
    ns->ipv4.rt_proc_files = true;
    return 0;
fail:
    printk(KERN_ERR "IPv4: Unable to create route proc files\n");
    return 0;
}

void ip_rt_net_exit(net* ns) {
    // Only files that were made are removed.
    if (ns->ipv4.rt_proc_files) {
        remove_proc_entry("rt_cache", ns->proc_net);
        remove_proc_entry("rt_cache", ns->proc_net_stat);
        ns->ipv4.rt_proc_files = false;
    }
    if (ns->ipv4.route_hdr) {
        // Unregistering comes before the free, since until then a reader or writer can still be
        // using the table's entries.
        unregister_sysctl_table(ns->ipv4.route_hdr);
        kfree(ns->ipv4.route_tbl);
        ns->ipv4.route_hdr = nullptr;
    }
}

pernet_operations ip_rt_ops = {{}, ip_rt_net_init, ip_rt_net_exit, nullptr};

// The order matters: the route cache is set up before the address, table and nexthop code that may
// need routes, and the per-namespace part is registered after them.
int ip_rt_init() {
    rtable_cache = kmem_cache_create("rtable", sizeof(rtable), 0, 0, nullptr);
    ip_route_dst_ops.kmem_cachep = rtable_cache;
    devinet_init();
    ip_fib_init();
    nexthop_init();
    register_sysctl_sz("net/ipv4/route", ipv4_route_table, sizeof(ipv4_route_table) / sizeof(ipv4_route_table[0]));
    register_pernet_subsys(&ip_rt_ops);
    // Family 2 is IPv4. The flag lets requests run without the RTNL lock, which
    // ip_route_get_request is written for.
    static const rtnl_handler_spec route_get_handler[] = {
        {nullptr, 2, RTM_GETROUTE_, ip_route_get_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED}};
    rtnl_register_handlers(route_get_handler, 1);
    return 0;
}

} // namespace

fs_initcall(ip_rt_init);

// A packet that hit a reject route: a forwarding device answers with a
// destination unreachable, at most error_burst / error_cost of them at once
// per source and one every error_cost jiffies after; the packet is dropped.
extern "C" int ip_route_error_input(skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net_device* dev = skb->dev;
    in_device* in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (!in_dev || !rt) {
        kfree_skb_reason(skb, reason);
        return 0;
    }
    net* ns = dev_net(dev);
    int code = -1;
    // A host that does not forward owes the sender no error. The packet is only counted, under a
    // reason matching the route's error.
    if (!inet_devconf_any(dev, IPV4_DEVCONF_FORWARDING)) {
        if (rt->dst.error == EHOSTUNREACH) {
            IP_INC_STATS(ns, IPSTATS_MIB_INADDRERRORS);
            reason = SKB_DROP_REASON_IP_INADDRERRORS;
        } else if (rt->dst.error == ENETUNREACH) {
            IP_INC_STATS(ns, IPSTATS_MIB_INNOROUTES);
            reason = SKB_DROP_REASON_IP_INNOROUTES;
        }
    } else if (rt->dst.error == EHOSTUNREACH) {
        code = ICMP_HOST_UNREACH;
    } else if (rt->dst.error == ENETUNREACH) {
        code = ICMP_NET_UNREACH;
        IP_INC_STATS(ns, IPSTATS_MIB_INNOROUTES);
    } else if (rt->dst.error == EACCES) {
        code = ICMP_PKT_FILTERED;
    }
    if (code >= 0) {
        bool send = true;
        // Without a peer entry there is nowhere to keep a balance, and the error is sent without
        // this limit.
        if (ns->ipv4.peers) {
            inetpeer_addr a;
            inetpeer_set_addr_v4(&a, ip_hdr(skb)->saddr, 0);
            rcu_read_lock();
            inet_peer* peer = inet_peer_find_create(ns->ipv4.peers, &a);
            if (peer) {
                unsigned long now = jiffies;
                // A token bucket: one token per jiffy since the last error, up to the burst, and
                // each error costs ip_rt_error_cost. With the defaults 5000 and 1000, a full
                // bucket allows five errors in a row. After 400 idle jiffies an empty one holds
                // 400, which is too few, and the tokens are kept.
                unsigned long tokens = peer->rate_tokens + (now - peer->rate_last);
                if (tokens > (unsigned long)ip_rt_error_burst) tokens = (unsigned long)ip_rt_error_burst;
                peer->rate_last = now;
                send = tokens >= (unsigned long)ip_rt_error_cost;
                if (send) tokens -= (unsigned long)ip_rt_error_cost;
                peer->rate_tokens = (u32)tokens;
            }
            rcu_read_unlock();
        }
        if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- redirects and link failures ----

// A redirect from the gateway of a route names a better next hop for the
// flow's destination: checked against the receiving device's settings, it
// becomes a nexthop exception once the new gateway's neighbour is usable.
extern "C" void rt_redirect_apply(rtable* rt, skbuff* skb, ip_flow_key* fl, bool kill_route) {
    const icmphdr* icmph = (const icmphdr*)skb_transport_header(skb);
    u32 new_gw = icmph->un.gateway;
    u32 old_gw = ip_hdr(skb)->saddr;
    net_device* dev = skb->dev;
    // Codes 0 to 3 are the redirects the protocol defines; anything higher is ignored.
    if (icmph->code > ICMP_REDIR_HOSTTOS) return;
    // Only the gateway this route now uses may redirect it. A message from another host, or for a
    // route that has changed since, is dropped.
    if (rt->rt_gw_family != 2 || rt->rt_gw4 != old_gw) return;
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return;
    net* ns = dev_net(dev);
    if (new_gw == old_gw || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw)) return;
    int all_accept = ns->ipv4.devconf_all ? ns->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] : 0;
    int dev_accept = in_devconf(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
    // A router needs both the global and the device setting to accept redirects, while for a plain
    // host either one is enough. With the global setting on and the device's off, a host accepts
    // and a router does not.
    bool accepted = inet_devconf_any(dev, IPV4_DEVCONF_FORWARDING) ? all_accept && dev_accept : all_accept || dev_accept;
    if (!accepted) return;
    if (!inet_devconf_any(dev, IPV4_DEVCONF_SHARED_MEDIA)) {
        if (!inet_on_link(in_dev, new_gw, old_gw)) return;
        if (inet_devconf_any(dev, IPV4_DEVCONF_SECURE_REDIRECTS) && fib_gateway_live_on_device(new_gw, dev)) return;
    } else if (inet_table_addr_type(ns, new_gw, 0) != RTN_UNICAST) {
        return;
    }
    net_device* rdev = rt->dst.dev;
    // The same key rule as in ipv4_confirm_neigh: these devices keep their neighbour under 0.
    u32 key = rdev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT) ? 0 : new_gw;
    neighbour* n = neigh_find_entry(&arp_tbl, &key, rdev);
    if (!n) n = neigh_create_entry(&arp_tbl, &key, rdev, true);
    if (IS_ERR_OR_NULL(n)) return;
    if (!(READ_ONCE(n->nud_state) & NUD_VALID)) {
        // Resolution starts now; a later redirect finds the gateway usable.
        neigh_touch_resolve(n, nullptr);
    } else {
        fib_lookup_result res{};
        rcu_read_lock();
        // The exception belongs to the nexthop the table gives now, which need not be the one rt
        // was built from, so the flow is looked up again.
        if (!ip_fib_main_lookup(ns, fl, &res, 0)) {
            if (res.type != RTN_LOCAL) fib_path_choose(ns, &res, fl, nullptr);
            if (res.nhc)
                nexthop_exception_update(res.nhc, fl->daddr, new_gw, 0, false,
                                         jiffies + (unsigned long)ip_rt_gc_timeout);
        }
        rcu_read_unlock();
        // Any value but -1 makes ipv4_dst_check fail, so a holder of this route resolves again and
        // meets the new exception.
        if (kill_route) rt->dst.obsolete = -2;
        netevent_redirect ev{&rt->dst, n, fl->daddr, new_gw};
        netevent_notify(NETEVENT_REDIRECT, &ev);
    }
    neigh_release_ref(n);
}

// The redirect slot of IPv4 routes: the flow of the quoted packet; the
// route itself is killed so that its users resolve again.
extern "C" void ipv4_dst_redirect(dst_record* dst, sock* sk, skbuff* skb) {
    const iphdr* iph = (const iphdr*)skb->data;
    ip_flow_key fl;
    ip_flow_key_from_packet(dev_net(skb->dev), &fl, sk, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark, 0);
    rt_redirect_apply((rtable*)dst, skb, &fl, true);
}

// Handles a redirect when only the quoted packet is at hand. The route it would take is looked up,
// used for the checks and released. It is not killed here, since users of cached routes learn of
// the change through nexthop_exception_update.
extern "C" void ipv4_redirect(skbuff* skb, net* ns, int oif, u8 protocol) {
    const iphdr* iph = (const iphdr*)skb->data;
    ip_flow_key fl;
    ip_flow_key_from_packet(ns, &fl, nullptr, iph, oif, iph->tos, protocol, 0, 0);
    rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
    if (IS_ERR(rt)) return;
    rt_redirect_apply(rt, skb, &fl, false);
    ip_rt_put(rt);
}

// The same for a socket, whose own settings enter the flow key. ip_route_output_flow returns a
// held route, so it is put back after use.
extern "C" void ip_sock_apply_redirect(skbuff* skb, sock* sk) {
    const iphdr* iph = (const iphdr*)skb->data;
    net* ns = sock_net(sk);
    ip_flow_key fl;
    ip_flow_key_from_packet(ns, &fl, sk, iph, 0, 0, 0, 0, 0);
    rtable* rt = ip_route_output_flow(ns, &fl, sk);
    if (IS_ERR(rt)) return;
    rt_redirect_apply(rt, skb, &fl, false);
    ip_rt_put(rt);
}

// A packet the link layer could not deliver: its sender hears host
// unreachable (with the packet's options echoed) and its route expires.
extern "C" void ipv4_link_failure(skbuff* skb) {
    // At this level the packet may not be linear and its control block may have been reused by
    // lower layers. So the header is pulled and checked again, and the options are parsed anew
    // instead of trusting stored results.
    unsigned noff = (unsigned)(skb_network_header(skb) - skb->data);
    if (pskb_may_pull(skb, noff + sizeof(iphdr))) {
        const iphdr* iph = ip_hdr(skb);
        // The header length is read before the second pull, which may move the header and leave
        // iph pointing at old memory.
        unsigned ihl = iph_ihl(iph);
        if (iph->ihl_version >> 4 == 4 && ihl >= 5) {
            ip_opts opt{};
            bool ok = true;
            if (ihl > 5) {
                ok = pskb_may_pull(skb, noff + ihl * 4);
                if (ok) {
                    // A header of 6 words leaves 24 - 20 = 4 bytes of options. If they do not
                    // parse, no error is sent, but the route below still expires.
                    opt.optlen = (u8)(ihl * 4 - sizeof(iphdr));
                    rcu_read_lock();
                    net* ns = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);
                    ok = ip_options_parse(ns, &opt, skb, nullptr) == 0;
                    rcu_read_unlock();
                }
            }
            if (ok) __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, &opt);
        }
    }
    rtable* rt = skb_rtable(skb);
    if (rt) {
        unsigned long now = jiffies ? jiffies : 1;
        // 0 would mean no expiry, so 1 is used if jiffies happens to be 0. An expiry that has
        // already passed is left alone. The change makes ip_rt_mtu ignore the learned MTU and lets
        // ipv4_negative_advice drop the route.
        if (!rt->dst.expires || time_after(rt->dst.expires, now)) rt->dst.expires = now;
    }
}

// Forwarding a packet back out of the link it came in on: its sender is
// told the better gateway, at most redirect_number times, the n-th after
// redirect_load << n jiffies; redirect_silence jiffies of quiet start the
// count again.
extern "C" void ip_route_redirect_send(skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !inet_devconf_any(rt->dst.dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
        rcu_read_unlock();
        return;
    }
    net* ns = dev_net(rt->dst.dev);
    inet_peer* peer = nullptr;
    if (ns->ipv4.peers) {
        inetpeer_addr a;
        inetpeer_set_addr_v4(&a, ip_hdr(skb)->saddr, 0);
        peer = inet_peer_find_create(ns->ipv4.peers, &a);
    }
    if (!peer) {
        rcu_read_unlock();
        return;
    }
    unsigned long now = jiffies;
    // The peer entry is the one ip_route_error_input uses, so both limits share rate_last and
    // rate_tokens for a source.
    if (time_after(now, peer->rate_last + (unsigned long)ip_rt_redirect_silence)) {
        peer->rate_tokens = 0;
        peer->n_redirects = 0;
    }
    // The sender has ignored enough redirects. Moving rate_last on with each further packet means
    // that only a real pause, not mere time, starts the count again.
    if (peer->n_redirects >= (u32)ip_rt_redirect_number) {
        peer->rate_last = now;
    } else if (peer->n_redirects == 0 ||
               time_after(now, peer->rate_last + ((unsigned long)ip_rt_redirect_load << peer->n_redirects))) {
        // With the default load of 20 the first redirect goes out at once, the second after more
        // than 40 jiffies, the third after 80 and the ninth after 5120. Without an IPv4 gateway
        // the destination itself is named as the better hop.
        u32 gw = rt->rt_gw_family == 2 && rt->rt_gw4 ? rt->rt_gw4 : ip_hdr(skb)->daddr;
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        peer->rate_last = now;
        peer->n_redirects++;
    }
    rcu_read_unlock();
}

// ---- exceptions in route dumps ----

namespace {

// Calls fn for each live path of a route: the members of its nexthop
// group, its nexthop object's path, or its own nexthops.
template <class F> void for_each_live_path(fib_info* fi, F fn) {
    auto visit = [&](fib_nh_common* nhc) {
        if (!(nhc->nhc_flags & RTNH_F_DEAD)) fn(nhc);
    };
    if (fi->nh) {
        nexthop* nh = fi->nh;
        if (nh->is_group) {
            nh_group* g = rcu_dereference(nh->nh_grp);
            for (int i = 0; g && i < g->num_nh; i++) {
                nexthop* m = g->nh_entries[i].nh;
                if (!m->is_group && m->nh_info_->family == 2) visit(&m->nh_info_->fib_nh.nh_common);
            }
        } else if (nh->nh_info_->family == 2) {
            visit(&nh->nh_info_->fib_nh.nh_common);
        }
        return;
    }
    for (int i = 0; i < fi->fib_nhs; i++) visit(&fi->fib_nh[i].nh_common);
}

} // namespace

// The cached exception routes of a route, as the route dump shows them:
// every exception visited moves *index on; those from start on that are
// current, unexpired and hold a cached route are described.
extern "C" int ip_route_dump_exceptions(skbuff* skb, netlink_dump_state* cb, u32 table_id, fib_info* fi, int* index,
                                        int start, unsigned flags) {
    net* ns = sock_net(cb->skb->sk);
    int genid = atomic_read(&ns->ipv4.fnhe_genid);
    int err = 0;
    rcu_read_lock();
    for_each_live_path(fi, [&](fib_nh_common* nhc) {
        fnhe_bucket* hash = (fnhe_bucket*)rcu_dereference(nhc->nhc_exceptions);
        for (unsigned b = 0; hash && !err && b < FNHE_HASH_SIZE; b++) {
            for (nexthop_exception* fnhe = rcu_dereference(hash[b].chain); fnhe && !err;
                 fnhe = rcu_dereference(fnhe->fnhe_next)) {
                // Skipped entries are counted as well. The position has to depend only on the
                // order of the walk, or a resumed dump would repeat or miss exceptions.
                int at = (*index)++;
                if (at < start || fnhe->fnhe_genid != genid) continue;
                if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) continue;
                // An exception can hold one route for each direction. One message is written per
                // exception, from the input route if there is one.
                rtable* rt = rcu_dereference(fnhe->fnhe_rth_input);
                if (!rt) rt = rcu_dereference(fnhe->fnhe_rth_output);
                if (!rt) continue;
                err = ip_route_fill_message(ns, fnhe->fnhe_daddr, 0, rt, table_id, 0, nullptr, skb,
                                            NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
                if (err) (*index)--;  // this one again in the next part of the dump
            }
        }
    });
    rcu_read_unlock();
    return err;
}
