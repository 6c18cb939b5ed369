// Shared route information: routes that agree in protocol, scope, type,
// priority, preferred source, table, metrics and path are one fib_info,
// found again through a per-namespace hash. This file builds and checks
// them, follows device and address events on their paths, writes route
// messages, and chooses among default routes after a lookup.
#include "fib_lookup.h"

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/inetdevice.h>
#include <orvex/kernel.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

// Builds shared route records and keeps them findable. fib_info_build validates a configuration,
// resolves its path, then either returns an equal record already in the namespace's hash or links
// the new one; fib_info_drop undoes one such use and unlinks the record at the last. Linked
// records sit in up to three indexes: by identity, by preferred source, and by device through
// fib_dev_paths or the nexthop object. Device and address events walk the latter two and change
// flags in place, which lookups and route messages then read. Building and dropping expect the
// RTNL lock, and memory is released after an RCU grace period.
const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},       {0, RT_SCOPE_UNIVERSE},     {0, RT_SCOPE_HOST},
    {0, RT_SCOPE_LINK},          {0, RT_SCOPE_LINK},         {0, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_UNIVERSE}, {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, {-EACCES, RT_SCOPE_UNIVERSE},
    {-EAGAIN, RT_SCOPE_UNIVERSE}, {-EINVAL, RT_SCOPE_NOWHERE}, {-EINVAL, RT_SCOPE_NOWHERE},
};

namespace {

// The static flag belongs to each place the macro is expanded, so a caller without the lock is
// reported once per place. It only logs; execution goes on.
#define ASSERT_RTNL_AT(where)                                                        \
    do {                                                                             \
        static bool __warned;                                                        \
        if (!rtnl_is_locked() && !__warned) {                                        \
            __warned = true;                                                         \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", where, __LINE__); \
        }                                                                            \
    } while (0)

// Multiplicative hashing: the product is best mixed in its high bits, so those become the index.
// With bits = 4 the shift is 28 and the result lies in 0..15. bits must be at least 1, because
// shifting a 32-bit value by 32 is undefined.
u32 hash_top(u32 v, unsigned bits) { return (v * 0x61C88647u) >> (32 - bits); }

// Different inputs may fold to the same value, since they are merely XORed together; fib_find_info
// therefore compares the full fields. The value of nhs keeps records with a nexthop object (0) and
// records with their own path (1) apart in the key.
hlist_head* info_bucket(net* ns, u32 nh_or_oif, u32 prefsrc, u32 prio, u8 protocol, u8 scope, int nhs) {
    u32 v = prefsrc ^ prio ^ (u32)((protocol << 8) | scope) ^ (u32)nhs ^ nh_or_oif ^ ns->hash_seed;
    return &ns->ipv4.fib_info_hash[hash_top(v, ns->ipv4.fib_info_hash_bits)];
}

// The bucket follows from fields of the record itself, so none of them may change while it is
// linked, or fib_find_info and the rehash would look in different places. A record with a nexthop
// object has no fib_nh[0] to read, hence the id in place of the interface.
hlist_head* info_bucket_of(const fib_info* fi) {
    u32 key = fi->nh ? nexthop_id_of(fi->nh) : (u32)fi->fib_nh[0].nh_common.nhc_oif;
    return info_bucket(fi->fib_net, key, fi->fib_prefsrc, fi->fib_priority, fi->fib_protocol, fi->fib_scope,
                       fi->fib_nhs);
}

// Both hashes share one array: the first 2^bits heads serve the identity hash, the next 2^bits
// this one. With bits = 4 these are indexes 16 to 31.
hlist_head* laddr_bucket(net* ns, u32 addr) {
    unsigned bits = ns->ipv4.fib_info_hash_bits;
    return &ns->ipv4.fib_info_hash[(1u << bits) + hash_top(addr ^ ns->hash_seed, bits)];
}

// Doubles both hashes; a failed allocation keeps the old ones.
void fib_info_hash_grow(net* ns) {
    unsigned bits = ns->ipv4.fib_info_hash_bits;
    // Growth stops at 2^20 buckets per hash; beyond that the chains simply get longer.
    if (bits >= 20) return;
    unsigned nb = bits + 1;
    hlist_head* nh = (hlist_head*)kvzalloc(sizeof(hlist_head) * 2 * (1u << nb), GFP_KERNEL);
    if (!nh) return;
    hlist_head* old = ns->ipv4.fib_info_hash;
    // The new array and size must be in place before the loops below, because info_bucket_of and
    // laddr_bucket read them from the namespace to find the new home of each record.
    ns->ipv4.fib_info_hash = nh;
    ns->ipv4.fib_info_hash_bits = nb;
    for (unsigned i = 0; i < (1u << bits); i++) {
        hlist_node* pos = old[i].first;
        while (pos) {
            // hlist_add_head overwrites the node's next pointer, so the rest of the old chain has
            // to be remembered first.
            hlist_node* next = pos->next;
            fib_info* fi = hlist_entry(pos, fib_info, fib_hash);
            hlist_add_head(&fi->fib_hash, info_bucket_of(fi));
            pos = next;
        }
    }
    // The second half of the old array holds just the records with a preferred source. They are
    // chained through fib_lhash, so this pass is independent of the one above.
    for (unsigned i = 0; i < (1u << bits); i++) {
        hlist_node* pos = old[(1u << bits) + i].first;
        while (pos) {
            hlist_node* next = pos->next;
            fib_info* fi = hlist_entry(pos, fib_info, fib_lhash);
            hlist_add_head(&fi->fib_lhash, laddr_bucket(ns, fi->fib_prefsrc));
            pos = next;
        }
    }
    kvfree(old);
}

// Records sharing one metrics block are settled by the pointer test; otherwise the whole metrics
// array is compared by content.
bool metrics_equal(const dst_metrics_record* a, const dst_metrics_record* b) {
    return a == b || !memcmp(a->metrics, b->metrics, sizeof(a->metrics));
}

// Compares the single own path of two records, so both must have one; fib_find_info gets here only
// after their fib_nhs agreed and no nexthop object is set. Flag bits in RTNH_COMPARE_MASK are left
// out of the comparison.
bool nh_comp(const fib_info* a, const fib_info* b) {
    const fib_nh_common* x = &a->fib_nh[0].nh_common;
    const fib_nh_common* y = &b->fib_nh[0].nh_common;
    if (x->nhc_oif != y->nhc_oif || x->nhc_scope != y->nhc_scope || x->nhc_gw_family != y->nhc_gw_family ||
        ((x->nhc_flags ^ y->nhc_flags) & ~RTNH_COMPARE_MASK))
        return false;
    if (x->nhc_gw_family == 2 && x->nhc_gw.ipv4 != y->nhc_gw.ipv4) return false;
    if (x->nhc_gw_family == 10 && memcmp(x->nhc_gw.ipv6, y->nhc_gw.ipv6, 16)) return false;
    return true;
}

// nfi must already have its path resolved, since the interface is part of the bucket key and the
// path scope part of the comparison. Nexthop objects are compared by pointer. The result carries
// no new reference; fib_info_build takes one.
fib_info* fib_find_info(const fib_info* nfi) {
    hlist_head* head = info_bucket_of(nfi);
    fib_info* fi;
    hlist_for_each_entry(fi, head, fib_hash) {
        if (fi->fib_nhs != nfi->fib_nhs) continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
            metrics_equal(nfi->fib_metrics, fi->fib_metrics) &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) == 0 && nfi->nh == fi->nh &&
            (nfi->nh || nh_comp(fi, nfi)))
            return fi;
    }
    return nullptr;
}

// Runs after the grace period, when no RCU reader can still hold the record. It also serves
// half-built records: the zeroed allocation leaves unset devices and cached routes null, and with
// a nexthop object fib_nhs is 0, so the loop is skipped.
void free_fib_info_rcu(rcu_head* h) {
    fib_info* fi = container_of(h, fib_info, rcu);
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common* nhc = &fi->fib_nh[i].nh_common;
        if (nhc->nhc_dev) dev_ref_put(nhc->nhc_dev);
        if (nhc->nhc_pcpu_rth_output && *nhc->nhc_pcpu_rth_output) dst_release((dst_record*)*nhc->nhc_pcpu_rth_output);
        if (nhc->nhc_rth_input) dst_release((dst_record*)nhc->nhc_rth_input);
        nexthop_exceptions_free(nhc);
        kfree(nhc->nhc_pcpu_rth_output);
    }
    if (fi->nh) nexthop_release(fi->nh);
    route_metrics_put(fi->fib_metrics);
    kfree(fi);
}

// fib_dead must be set beforehand, by fib_info_drop after unlinking or by fib_info_build for a
// record that was never linked. A live record is left allocated, because the hashes may still
// point to it.
void free_fib_info(fib_info* fi) {
    if (!fi->fib_dead) {
        printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
        return;
    }
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

// The own paths of every device, hashed by device.
hlist_head fib_dev_paths[256];
// Dropping the low six bits of the pointer leaves out those that alignment tends to make equal.
// Devices of all namespaces share the 256 buckets, so whoever walks one must still compare the
// device.
hlist_head* dev_paths_bucket(const net_device* dev) { return &fib_dev_paths[((uintptr_t)dev >> 6) & 255]; }

// Stores the chosen address together with the namespace's address generation.
// fib_lookup_source_addr reuses the address while that generation is unchanged. nh_parent and its
// fib_net must be set before the call; without a device the address is 0.
u32 fib_path_select_source(fib_nh* nh, u8 scope) {
    net_device* dev = nh->nh_common.nhc_dev;
    net* ns = nh->nh_parent->fib_net;
    u32 gw = nh->nh_common.nhc_gw_family == 2 ? nh->nh_common.nhc_gw.ipv4 : 0;
    nh->nh_saddr = dev ? inet_pick_source_addr(dev, gw, scope) : 0;
    nh->nh_saddr_genid = atomic_read(&ns->ipv4.dev_addr_genid);
    return nh->nh_saddr;
}

} // namespace

// Fills in the path's device, scope and link state. Three cases: an on-link IPv4 gateway is taken
// on the named interface without a route lookup, another IPv4 gateway is resolved through the
// tables, and a path without gateway needs just its device. Once nhc_dev is set it owns a device
// reference, even if an error follows; fib_info_build's failure path gives it back.
extern "C" int fib_path_check(net* ns, fib_nh* nh, u32 table, u8 scope, netlink_ext_ack* extack) {
    fib_nh_common* nhc = &nh->nh_common;
    net_device* dev;
    if (nhc->nhc_gw_family == 2) {
        if (nhc->nhc_flags & RTNH_F_ONLINK) {
            // Scope values grow as the reach narrows. A route via a gateway must reach further
            // than the link the gateway is on, so link scope (253) and anything narrower is
            // refused.
            if (scope >= RT_SCOPE_LINK) {
                NL_SET_ERR_MSG(extack, "Nexthop has invalid scope");
                return -EINVAL;
            }
            dev = __dev_get_by_index(ns, nhc->nhc_oif);
            if (!dev) {
                NL_SET_ERR_MSG(extack, "Nexthop device required for onlink");
                return -ENODEV;
            }
            if (!(dev->flags & IFF_UP)) {
                NL_SET_ERR_MSG(extack, "Nexthop device is not up");
                return -ENETDOWN;
            }
            if (inet_table_addr_type(ns, nhc->nhc_gw.ipv4, RT_TABLE_LOCAL) != RTN_UNICAST) {
                NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
                return -EINVAL;
            }
            if (!netif_carrier_ok(dev)) nhc->nhc_flags |= RTNH_F_LINKDOWN;
            nhc->nhc_dev = dev;
            dev_ref_get(dev);
            nhc->nhc_scope = RT_SCOPE_LINK;
            return 0;
        }
        ip_flow_key fl = {};
        fl.daddr = nhc->nhc_gw.ipv4;
        // The gateway has to be reachable by a route of narrower scope than the new one, which
        // keeps gateways from resolving through each other in circles. A universe route (0) gives
        // max(1, 253) = 253; a link route (253) gives 254.
        fl.scope = (u8)max<unsigned>(scope + 1u, RT_SCOPE_LINK);
        fl.oif = nhc->nhc_oif;
        fl.iif = 1;
        fib_lookup_result res = {};
        int err = -ENETUNREACH;
        // The route's own table is tried first. A missing table or failed lookup there falls
        // through to the main table, so a custom table need not repeat the connected routes. Link
        // state is ignored, so a gateway behind a device without carrier still resolves and is
        // marked LINKDOWN below.
        if (table && table != RT_TABLE_MAIN) {
            fib_route_table* tb = fib_table_get(ns, table);
            if (tb) err = fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
        }
        if (err) {
            fib_route_table* tb = fib_table_get(ns, RT_TABLE_MAIN);
            err = tb ? fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF) : -ENETUNREACH;
            // fib_props gives -EAGAIN to RTN_THROW, where it means that another table should be
            // tried. No table is left after main, so the caller gets an ordinary unreachable
            // error.
            if (err == -EAGAIN) err = -ENETUNREACH;
        }
        if (err) {
            NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
            return err;
        }
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
            NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
            return -EINVAL;
        }
        nhc->nhc_scope = res.scope;
        // The interface found by the lookup replaces the configured one, which may have been 0. It
        // later feeds the hash key, so a route given with the interface and one given without it
        // can end up as the same record.
        nhc->nhc_oif = res.nhc->nhc_oif;
        dev = res.nhc->nhc_dev;
        if (!dev) {
            NL_SET_ERR_MSG(extack, "No egress device for nexthop gateway");
            return -EINVAL;
        }
        nhc->nhc_dev = dev;
        dev_ref_get(dev);
        if (!netif_carrier_ok(dev)) nhc->nhc_flags |= RTNH_F_LINKDOWN;
        // The device reference is already stored at this point, so -ENETDOWN needs no release
        // here.
        return (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
    }
    if (nhc->nhc_gw_family == 10) {
        NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
        return -EAFNOSUPPORT;
    }
    if (nhc->nhc_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
        return -EINVAL;
    }
    dev = __dev_get_by_index(ns, nhc->nhc_oif);
    if (!dev || !dev->ip_ptr) return -ENODEV;
    if (!(dev->flags & IFF_UP)) {
        NL_SET_ERR_MSG(extack, "Device for nexthop is not up");
        return -ENETDOWN;
    }
    nhc->nhc_dev = dev;
    dev_ref_get(dev);
    // Host scope marks a directly attached destination. It differs from the RT_SCOPE_NOWHERE that
    // host-scope routes get in fib_info_build, a difference fib_paths_device_down relies on.
    nhc->nhc_scope = RT_SCOPE_HOST;
    if (!netif_carrier_ok(dev)) nhc->nhc_flags |= RTNH_F_LINKDOWN;
    return 0;
}

extern "C" int fib_info_hash_init(net* ns) {
    ns->ipv4.fib_info_hash_bits = 4;
    ns->ipv4.fib_info_cnt = 0;
    // The 2 * 16 heads must match the 4 bits set above: 16 for each of the two hashes.
    ns->ipv4.fib_info_hash = (hlist_head*)kvzalloc(sizeof(hlist_head) * 2 * 16, GFP_KERNEL);
    return ns->ipv4.fib_info_hash ? 0 : -ENOMEM;
}

// All records of the namespace must be unlinked by now, because hlist_del on the first node of a
// chain writes to its bucket head.
extern "C" void fib_info_hash_free(net* ns) {
    kvfree(ns->ipv4.fib_info_hash);
    ns->ipv4.fib_info_hash = nullptr;
}

// Returns a record with one tree reference taken for the caller, or an ERR_PTR. The reference may
// be on an older, equal record, so callers must use the returned pointer and pair it with
// fib_info_drop.
extern "C" fib_info* fib_info_build(fib_route_config* cfg, netlink_ext_ack* extack) {
    net* ns = cfg->fc_nlinfo.nl_net;
    fib_info *fi = nullptr, *ofi;
    nexthop* nh = nullptr;
    int nhs = 1;
    int err = -EINVAL;
    ASSERT_RTNL_AT("net/ipv4/fib_semantics");

    // The type indexes fib_props, so its range is checked before the first access.
    if (cfg->fc_type > RTN_MAX) return (fib_info*)ERR_PTR(-EINVAL);
    // The table holds the widest scope each type may have. RTN_LOCAL requires host scope (254), so
    // a local route with link scope (253) is refused because 254 > 253.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
        NL_SET_ERR_MSG(extack, "Invalid scope");
        return (fib_info*)ERR_PTR(-EINVAL);
    }
    // These two bits are state kept by the device event handlers below, not configuration.
    if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        NL_SET_ERR_MSG(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
        return (fib_info*)ERR_PTR(-EINVAL);
    }
    if (cfg->fc_nh_id) {
        nh = nexthop_find_by_id(ns, cfg->fc_nh_id);
        if (!nh) {
            NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
            return (fib_info*)ERR_PTR(-EINVAL);
        }
        // With a nexthop object the record gets no path slot of its own. From here on fib_nh[0]
        // may be touched only when fi->nh is null.
        nhs = 0;
    }
    // Grows at an average of one record per bucket: with 16 buckets, the seventeenth record
    // triggers the step to 32. This comes before any bucket is computed for the new record.
    if (ns->ipv4.fib_info_cnt >= (1u << ns->ipv4.fib_info_hash_bits)) fib_info_hash_grow(ns);

    fi = (fib_info*)kzalloc(sizeof(fib_info) + (size_t)nhs * sizeof(fib_nh), GFP_KERNEL);
    if (!fi) return (fib_info*)ERR_PTR(-ENOBUFS);
    fi->fib_metrics = route_metrics_from_attr(cfg->fc_mx, cfg->fc_mx_len, extack);
    // The common failure path can't be used yet, since it would hand the error pointer to
    // route_metrics_put as if it were a metrics block.
    if (IS_ERR(fi->fib_metrics)) {
        err = (int)PTR_ERR(fi->fib_metrics);
        kfree(fi);
        return (fib_info*)ERR_PTR(err);
    }
    fi->fib_net = ns;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_tb_id = cfg->fc_table;
    fi->fib_nhs = nhs;
    INIT_LIST_HEAD(&fi->nh_list);

    if (nh) {
        // Finding the id gave no reference; the grab takes one and can fail for an object on its
        // way out. fi->nh is set only on success, so the failure path won't release a reference it
        // doesn't own.
        if (!nexthop_grab(nh)) {
            NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
            goto failure;
        }
        fi->nh = nh;
    } else {
        fib_nh* p = &fi->fib_nh[0];
        p->nh_parent = fi;
        if (cfg->fc_mp) {
            NL_SET_ERR_MSG(extack, "Multipath support not enabled in kernel");
            goto failure;
        }
        p->nh_common.nhc_family = 2;
        p->nh_common.nhc_pcpu_rth_output = (rtable**)kzalloc(sizeof(rtable*), GFP_KERNEL);
        if (!p->nh_common.nhc_pcpu_rth_output) {
            err = -ENOMEM;
            goto failure;
        }
        p->nh_common.nhc_oif = cfg->fc_oif;
        p->nh_common.nhc_gw_family = cfg->fc_gw_family;
        if (cfg->fc_gw_family == 2) p->nh_common.nhc_gw.ipv4 = cfg->fc_gw4;
        else if (cfg->fc_gw_family == 10) memcpy(p->nh_common.nhc_gw.ipv6, cfg->fc_gw6, 16);
        p->nh_common.nhc_flags = (u8)cfg->fc_flags;
        if (cfg->fc_encap) {
            err = -EOPNOTSUPP;
            goto failure;
        }
    }

    // Types with an error in fib_props, such as blackhole or prohibit, answer with that error
    // instead of forwarding. They can't name a path, and they skip the path, preferred source and
    // source address steps. err still holds -EINVAL for the refusal.
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
            NL_SET_ERR_MSG(extack, "Gateway, device and multipath can not be specified for this route type");
            goto failure;
        }
        goto link_it;
    }
    if (cfg->fc_type == RTN_UNSPEC) {
        NL_SET_ERR_MSG(extack, "Invalid route type");
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST) {
        NL_SET_ERR_MSG(extack, "Invalid scope");
        goto failure;
    }
    if (fi->nh) {
        err = nexthop_route_check(fi->nh, cfg, extack);
        if (err) goto failure;
    } else if (cfg->fc_scope == RT_SCOPE_HOST) {
        fib_nh* p = &fi->fib_nh[0];
        if (p->nh_common.nhc_gw_family) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
            goto failure;
        }
        // This scope exempts the path from an unforced fib_paths_device_down, so host-scope routes
        // survive their device going down.
        p->nh_common.nhc_scope = RT_SCOPE_NOWHERE;
        p->nh_common.nhc_dev = __dev_get_by_index(ns, p->nh_common.nhc_oif);
        if (!p->nh_common.nhc_dev) {
            err = -ENODEV;
            goto failure;
        }
        dev_ref_get(p->nh_common.nhc_dev);
    } else {
        err = fib_path_check(ns, &fi->fib_nh[0], cfg->fc_table, cfg->fc_scope, extack);
        if (err) goto failure;
        // The record has a single path here, so the path's link state is the state of the whole
        // route.
        if (fi->fib_nh[0].nh_common.nhc_flags & RTNH_F_LINKDOWN) fi->fib_flags |= RTNH_F_LINKDOWN;
    }
    if (fi->fib_prefsrc && !(cfg->fc_type == RTN_LOCAL && cfg->fc_dst && cfg->fc_dst == fi->fib_prefsrc)) {
        // For the main table the local table is consulted instead. For another table that table
        // comes first, with the local table as fallback.
        u32 tb_id = cfg->fc_table == RT_TABLE_MAIN ? RT_TABLE_LOCAL : cfg->fc_table;
        unsigned t = inet_table_addr_type(ns, fi->fib_prefsrc, tb_id);
        if (t != RTN_LOCAL && tb_id != RT_TABLE_LOCAL) t = inet_table_addr_type(ns, fi->fib_prefsrc, RT_TABLE_LOCAL);
        if (t != RTN_LOCAL) {
            NL_SET_ERR_MSG(extack, "Invalid prefsrc address");
            err = -EINVAL;
            goto failure;
        }
    }
    if (!fi->nh) {
        fib_path_select_source(&fi->fib_nh[0], fi->fib_scope);
        if (fi->fib_nh[0].nh_common.nhc_gw_family == 10) fi->fib_nh_is_v6 = 1;
    }

link_it:
    // The search has to wait until the path is resolved, as the key and comparison use its final
    // interface and scope. On a match the new copy is marked dead and freed, which also returns
    // its device, nexthop and metrics references.
    ofi = fib_find_info(fi);
    if (ofi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
        ofi->fib_treeref++;
        return ofi;
    }
    // fib_treeref counts the routes using the record. All of them together hold the one
    // fib_clntref set here, which fib_info_drop gives up with the last route.
    fi->fib_treeref++;
    refcount_set(&fi->fib_clntref, 1);
    ns->ipv4.fib_info_cnt++;
    hlist_add_head(&fi->fib_hash, info_bucket_of(fi));
    if (fi->fib_prefsrc) hlist_add_head(&fi->fib_lhash, laddr_bucket(ns, fi->fib_prefsrc));
    if (fi->nh) {
        nexthop_link_info(fi->nh, fi);
    } else if (fi->fib_nh[0].nh_common.nhc_dev) {
        hlist_add_head(&fi->fib_nh[0].nh_hash, dev_paths_bucket(fi->fib_nh[0].nh_common.nhc_dev));
    }
    return fi;

// The record is not in any hash on this path, so marking it dead is enough for free_fib_info to
// release whatever was acquired so far.
failure:
    fi->fib_dead = 1;
    free_fib_info(fi);
    return (fib_info*)ERR_PTR(err);
}

extern "C" void fib_info_unref(fib_info* fi) {
    if (refcount_dec_and_test(&fi->fib_clntref)) free_fib_info(fi);
}

extern "C" void fib_info_drop(fib_info* fi) {
    ASSERT_RTNL_AT("net/ipv4/fib_semantics");
    // Null is accepted. Until the last route lets go, just the count changes.
    if (fi && --fi->fib_treeref == 0) {
        hlist_del(&fi->fib_hash);
        fi->fib_net->ipv4.fib_info_cnt--;
        if (fi->fib_prefsrc) hlist_del(&fi->fib_lhash);
        // A record is on its nexthop object's list or in the device hash, not both. Error-type
        // routes have no device and were never hashed there, hence the hlist_unhashed test.
        if (fi->nh) list_del(&fi->nh_list);
        else if (!hlist_unhashed(&fi->fib_nh[0].nh_hash)) hlist_del(&fi->fib_nh[0].nh_hash);
        // Must precede the unref: if that was the last reference, free_fib_info refuses to free a
        // record not marked dead.
        WRITE_ONCE(fi->fib_dead, 1);
        fib_info_unref(fi);
    }
}

// Returns false when the record fits the request and true when it differs. Fields left at zero
// match anything: a request with just interface 3 fits a path on interface 3 whatever its gateway.
// A record with a nexthop object fits by id, or when the request names no interface, gateway or
// multipath.
extern "C" bool fib_path_matches_config(const fib_route_config* cfg, const fib_info* fi, netlink_ext_ack*) {
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority) return true;
    if (cfg->fc_nh_id) {
        if (fi->nh && cfg->fc_nh_id == nexthop_id_of(fi->nh)) return false;
        return true;
    }
    if (fi->nh) {
        if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp) return true;
        return false;
    }
    const fib_nh_common* nhc = &fi->fib_nh[0].nh_common;
    if (cfg->fc_oif && cfg->fc_oif != nhc->nhc_oif) return true;
    if (cfg->fc_gw_family) {
        if (cfg->fc_gw_family != nhc->nhc_gw_family) return true;
        if (cfg->fc_gw_family == 2 && cfg->fc_gw4 != nhc->nhc_gw.ipv4) return true;
        if (cfg->fc_gw_family == 10 && memcmp(cfg->fc_gw6, nhc->nhc_gw.ipv6, 16)) return true;
    }
    return false;
}

// Checks the metrics named in the request; others set on the record don't matter. A request for
// MTU 1400 thus fits a record with MTU 1400 and a window as well, and a request without metrics
// fits every record.
extern "C" bool fib_config_metrics_equal(const fib_route_config* cfg, const fib_info* fi) {
    if (!cfg->fc_mx) return true;
    const nlattr* nla = (const nlattr*)cfg->fc_mx;
    int rem = cfg->fc_mx_len;
    for (; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
        int type = nla_type(nla);
        if (!type) continue;
        // The type is used as index type - 1 below, so 0 is skipped above and values past the
        // array end the comparison here.
        if (type > RTAX_MAX) return false;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char tmp[16] = {};
            nla_strscpy(tmp, nla, sizeof(tmp));
            bool ecn;
            // The record stores the congestion control algorithm as a numeric key, so the name is
            // translated before comparing.
            val = tcp_ca_key_by_name(tmp, &ecn);
        } else {
            if (nla_len(nla) != 4) return false;
            val = nla_get_u32(nla);
        }
        u32 fi_val = fi->fib_metrics->metrics[type - 1];
        // fib_route_fill clears the same bit before reporting the features, so a value read from a
        // route message and sent back compares equal.
        if (type == RTAX_FEATURES) fi_val &= ~0x80000000u;
        if (fi_val != val) return false;
    }
    return true;
}

extern "C" bool fib_nhc_lookup_usable(const fib_nh_common* nhc, int oif, int flags) {
    if (nhc->nhc_flags & RTNH_F_DEAD) return false;
    // A path without carrier stays usable unless its device is configured to ignore such routes,
    // and a lookup can override even that with FIB_LOOKUP_IGNORE_LINKSTATE.
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && !(flags & FIB_LOOKUP_IGNORE_LINKSTATE) && nhc->nhc_dev &&
        inet_ignore_routes_with_linkdown(nhc->nhc_dev))
        return false;
    if (oif && oif != nhc->nhc_oif) return false;
    return true;
}

// Calls fn for each own path of the device (the device's path list).
template <class F> static void for_each_dev_path(net_device* dev, F fn) {
    hlist_node* pos = dev_paths_bucket(dev)->first;
    while (pos) {
        // Read before the call so that fn may unlink the path it is given.
        hlist_node* next = pos->next;
        fib_nh* nh = hlist_entry(pos, fib_nh, nh_hash);
        if (nh->nh_common.nhc_dev == dev) fn(nh);
        pos = next;
    }
}

// Returns how many records have no working path left, counting those whose path was dead already.
// NETDEV_CHANGE marks paths LINKDOWN; other events mark them DEAD as well. Paths inside nexthop
// objects are not in this list and are not touched.
extern "C" int fib_paths_device_down(net_device* dev, unsigned long event, bool force) {
    int ret = 0;
    // Paths with this scope are spared. Normally those are the host-scope routes; with force the
    // value is -1, which no path scope equals, so none is spared.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    for_each_dev_path(dev, [&](fib_nh* nh) {
        fib_info* fi = nh->nh_parent;
        fib_nh_common* nhc = &nh->nh_common;
        int dead = 0;
        if (nhc->nhc_flags & RTNH_F_DEAD) dead++;
        else if (nhc->nhc_dev == dev && nhc->nhc_scope != scope) {
            if (event == NETDEV_CHANGE) nhc->nhc_flags |= RTNH_F_LINKDOWN;
            else nhc->nhc_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            // Listeners are told of a removal only if lookups really stop using the path. Loss of
            // carrier alone doesn't do that unless the device ignores such routes.
            if ((nhc->nhc_flags & RTNH_F_DEAD) || inet_ignore_routes_with_linkdown(dev)) {
                fib_entry_notifier_info info = {};
                info.fi = fi;
                fib4_notify(fi->fib_net, FIB_EVENT_NH_DEL, &info.info);
            }
            dead++;
        }
        // Own paths exist only in records with fib_nhs = 1, so one dead path takes down the whole
        // record.
        if (dead == fi->fib_nhs) {
            if (event == NETDEV_CHANGE) fi->fib_flags |= RTNH_F_LINKDOWN;
            else fi->fib_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            ret++;
        }
    });
    return ret;
}

// flags names the bits to clear. The result counts the records with a working path, including
// those that had none of the bits set to begin with.
extern "C" int fib_paths_device_up(net_device* dev, u32 flags) {
    int ret = 0;
    if (!(dev->flags & IFF_UP)) return 0;
    if (flags & RTNH_F_DEAD) {
        // A device that comes up with carrier clears LINKDOWN along with DEAD. Without carrier
        // only DEAD goes, and LINKDOWN stays until a later call clears it.
        if (netif_running(dev) && netif_carrier_ok(dev)) flags |= RTNH_F_LINKDOWN;
    }
    for_each_dev_path(dev, [&](fib_nh* nh) {
        fib_info* fi = nh->nh_parent;
        fib_nh_common* nhc = &nh->nh_common;
        int alive = 0;
        if (!(nhc->nhc_flags & flags)) alive++;
        else if (nhc->nhc_dev == dev && dev->ip_ptr) {
            alive++;
            nhc->nhc_flags &= (u8)~flags;
            fib_entry_notifier_info info = {};
            info.fi = fi;
            fib4_notify(fi->fib_net, FIB_EVENT_NH_ADD, &info.info);
        }
        if (alive > 0) {
            fi->fib_flags &= ~flags;
            ret++;
        }
    });
    return ret;
}

// Marks main-table records that prefer the address and returns their number; nothing is unlinked
// here. DEAD is set on the record alone, since its path may still work. The bucket can hold other
// addresses that hash alike, so fib_prefsrc is compared again.
extern "C" int fib_prefsrc_address_gone(net_device* dev, u32 addr) {
    net* ns = dev_net(dev);
    int found = 0;
    hlist_head* head = laddr_bucket(ns, addr);
    fib_info* fi;
    hlist_for_each_entry(fi, head, fib_lhash) {
        if (fi->fib_net != ns || fi->fib_tb_id != RT_TABLE_MAIN || fi->fib_prefsrc != addr) continue;
        fi->pfsrc_removed = 1;
        fi->fib_flags |= RTNH_F_DEAD;
        found++;
    }
    return found;
}

extern "C" void fib_paths_mtu_changed(net_device* dev, unsigned old_mtu) {
    for_each_dev_path(dev, [&](fib_nh* nh) { nexthop_exceptions_mtu_change(&nh->nh_common, dev->mtu, old_mtu); });
}

// Returns 0 if some path on the device uses this gateway and is not DEAD, otherwise -1. A path
// that is merely LINKDOWN still counts as live.
extern "C" int fib_gateway_live_on_device(u32 gw, net_device* dev) {
    int ret = -1;
    for_each_dev_path(dev, [&](fib_nh* nh) {
        const fib_nh_common* nhc = &nh->nh_common;
        if (nhc->nhc_dev == dev && nhc->nhc_gw_family == 2 && nhc->nhc_gw.ipv4 == gw &&
            !(nhc->nhc_flags & RTNH_F_DEAD))
            ret = 0;
    });
    return ret;
}

// ---- route messages ----

extern "C" int fib_path_put_attrs(skbuff* skb, const fib_nh_common* nhc, u8 rt_family, unsigned char* flags,
                                  bool skip_oif) {
    // State bits are added to *flags, so the caller must initialise it. On -EMSGSIZE, attributes
    // already written remain in the message, and the caller has to discard them.
    if (nhc->nhc_flags & RTNH_F_DEAD) *flags |= RTNH_F_DEAD;
    if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        // Lookups skip such a path, so it is reported as dead although just its link bit is set.
        if (nhc->nhc_dev && inet_ignore_routes_with_linkdown(nhc->nhc_dev)) *flags |= RTNH_F_DEAD;
    }
    if (nhc->nhc_gw_family == 2) {
        if (nla_put_u32(skb, RTA_GATEWAY, nhc->nhc_gw.ipv4)) return -EMSGSIZE;
    } else if (nhc->nhc_gw_family == 10) {
        if (rt_family == 10) {
            if (nla_put(skb, RTA_GATEWAY, 16, nhc->nhc_gw.ipv6)) return -EMSGSIZE;
        } else {
            // RTA_GATEWAY in an IPv4 route holds a 4-byte address, so an IPv6 gateway goes into
            // RTA_VIA with its family in front: 2 + 16 = 18 bytes.
            u8 via[18];
            u16 fam = 10;
            memcpy(via, &fam, 2);
            memcpy(via + 2, nhc->nhc_gw.ipv6, 16);
            if (nla_put(skb, RTA_VIA, 18, via)) return -EMSGSIZE;
        }
    }
    *flags |= (u8)(nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD | RTNH_F_TRAP));
    if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, (u32)nhc->nhc_dev->ifindex)) return -EMSGSIZE;
    return 0;
}

extern "C" int fib_path_put_nested(skbuff* skb, const fib_nh_common* nhc, int nh_weight, u8 rt_family, u32 nh_tclassid) {
    struct rtnexthop_u {
        u16 rtnh_len;
        u8 rtnh_flags;
        u8 rtnh_hops;
        int rtnh_ifindex;
    };
    // Remembered before the header is reserved, so that rtnh_len covers the header and its
    // attributes. An IPv4 gateway without flow class gives 8 + 8 = 16 bytes.
    unsigned start = skb->len;
    rtnexthop_u* rtnh = (rtnexthop_u*)nla_reserve_payload(skb, sizeof(rtnexthop_u));
    if (!rtnh) return -EMSGSIZE;
    // The message format carries the weight minus one, so weight 1 becomes 0. The weight must be
    // at least 1, as 0 would wrap to 255.
    rtnh->rtnh_hops = (u8)(nh_weight - 1);
    rtnh->rtnh_ifindex = nhc->nhc_dev ? nhc->nhc_dev->ifindex : 0;
    u8 flags = 0;
    // The interface attribute is skipped because rtnh_ifindex already carries it.
    if (fib_path_put_attrs(skb, nhc, rt_family, &flags, true) < 0) return -EMSGSIZE;
    rtnh->rtnh_flags = flags;
    if (nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh_tclassid)) return -EMSGSIZE;
    rtnh->rtnh_len = (u16)(skb->len - start);
    return 0;
}

extern "C" int fib_route_fill(skbuff* skb, u32 portid, u32 seq, int event, const fib_rt_info* ri, unsigned flags) {
    fib_info* fi = ri->fi;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    rtmsg* rtm = (rtmsg*)nlmsg_data(nlh);
    rtm->rtm_family = 2;
    rtm->rtm_dst_len = (u8)ri->dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = ri->dscp;
    // The header field has 8 bits. Table 300 doesn't fit and shows as RT_TABLE_COMPAT, with the
    // full id in RTA_TABLE below.
    rtm->rtm_table = ri->tb_id < 256 ? (u8)ri->tb_id : RT_TABLE_COMPAT;
    rtm->rtm_type = ri->type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (nla_put_u32(skb, RTA_TABLE, ri->tb_id)) goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, ri->dst)) goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) goto nla_put_failure;
    {
        nlattr* mx = nla_nest_start_noflag(skb, RTA_METRICS);
        if (!mx) goto nla_put_failure;
        int written = 0;
        for (int i = 0; i < RTAX_MAX; i++) {
            u32 v = fi->fib_metrics->metrics[i];
            if (!v) continue;
            written++;
            if (i + 1 == RTAX_CC_ALGO) {
                char buf[16];
                const char* name = tcp_ca_name_by_key(v, buf);
                if (name && nla_put_string(skb, RTAX_CC_ALGO, name)) goto nla_put_failure;
                continue;
            }
            if (i + 1 == RTAX_FEATURES) v &= ~0x80000000u;
            if (nla_put_u32(skb, i + 1, v)) goto nla_put_failure;
        }
        // Zero metrics are left out; if all were zero, the empty nest is removed again.
        if (!written) nla_nest_cancel(skb, mx);
        else nla_nest_end(skb, mx);
    }
    if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)) goto nla_put_failure;
    if (fi->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, nexthop_id_of(fi->nh))) goto nla_put_failure;
        if (nexthop_is_blackhole(fi->nh)) rtm->rtm_type = RTN_BLACKHOLE;
        // Outside compat mode the nexthop id alone describes the path. In compat mode the object's
        // first path is spelled out too, for readers that don't know nexthop ids.
        if (!fi->fib_net->ipv4.nexthop_compat_mode) goto offload;
        fib_nh_common* nhc = nexthop_first_path(fi->nh);
        if (nhc) {
            u8 f = 0;
            if (fib_path_put_attrs(skb, nhc, 2, &f, false) < 0) goto nla_put_failure;
            rtm->rtm_flags |= f;
        }
    } else if (fi->fib_nhs == 1) {
        u8 f = 0;
        if (fib_path_put_attrs(skb, &fi->fib_nh[0].nh_common, 2, &f, false) < 0) goto nla_put_failure;
        rtm->rtm_flags = f;
    }
offload:
    // These bits come last because the branch for a single own path assigns rtm_flags afresh and
    // would erase them.
    if (ri->offload) rtm->rtm_flags |= RTM_F_OFFLOAD;
    if (ri->trap) rtm->rtm_flags |= RTM_F_TRAP;
    if (ri->offload_failed) rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {
size_t fib_route_msg_size(const fib_info* fi) {
    // The 8 extra bytes are the nexthop id attribute, a 4-byte header plus a 4-byte value. An IPv6
    // gateway in RTA_VIA takes 4 + 18 = 22 bytes, padded to 24. Any attribute added to
    // fib_route_fill needs room here, or notifications fail with -EMSGSIZE.
    size_t sz = fi->nh ? 212 : 204;
    if (fi->fib_nhs == 1) {
        const fib_nh_common* nhc = &fi->fib_nh[0].nh_common;
        sz += nhc->nhc_gw_family == 10 ? 24 : (nhc->nhc_gw_family == 2 ? 8 : 0);
        sz += 8 + 8;
    }
    return sz;
}
} // namespace

extern "C" void fib_route_notify(int event, u32 key, fib_alias* fa, int dst_len, u32 tb_id, const fib_route_config* cfg,
                                 unsigned nlm_flags) {
    net* ns = cfg->fc_nlinfo.nl_net;
    // Changes not caused by a netlink request carry sequence number 0.
    u32 seq = cfg->fc_nlinfo.nlh ? cfg->fc_nlinfo.nlh->nlmsg_seq : 0;
    skbuff* skb = nlmsg_new(fib_route_msg_size(fa->fa_info), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        fib_rt_info ri = {};
        ri.fi = fa->fa_info;
        ri.tb_id = tb_id;
        ri.dst = key;
        ri.dst_len = dst_len;
        ri.dscp = fa->fa_dscp;
        ri.type = fa->fa_type;
        ri.offload = fa->offload;
        ri.trap = fa->trap;
        ri.offload_failed = fa->offload_failed;
        err = fib_route_fill(skb, cfg->fc_nlinfo.portid, seq, event, &ri, nlm_flags);
        if (err < 0) {
            // The buffer was sized for this very record, so running out of room means that
            // fib_route_msg_size and fib_route_fill disagree.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_send_notification(skb, ns, cfg->fc_nlinfo.portid, RTNLGRP_IPV4_ROUTE, cfg->fc_nlinfo.nlh, GFP_KERNEL);
            return;
        }
    }
    // Reached when the message couldn't be allocated or filled. The error is recorded for the
    // group so that listeners can learn they missed a change.
    rtnl_mark_group_error(ns, RTNLGRP_IPV4_ROUTE, err);
}

// ---- after a lookup ----

extern "C" u32 fib_lookup_source_addr(net* ns, const fib_lookup_result* res) {
    fib_info* fi = res->fi;
    if (fi->fib_prefsrc) return fi->fib_prefsrc;
    fib_nh_common* nhc = res->nhc;
    if (!nhc || nhc->nhc_family != 2) return 0;
    if (!fi->nh && nhc == &fi->fib_nh[res->nh_sel].nh_common) {
        fib_nh* nh = &fi->fib_nh[res->nh_sel];
        if (nh->nh_saddr_genid == atomic_read(&ns->ipv4.dev_addr_genid)) return nh->nh_saddr;
        return fib_path_select_source(nh, fi->fib_scope);
    }
    u32 gw = nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : 0;
    return nhc->nhc_dev ? inet_pick_source_addr(nhc->nhc_dev, gw, fi->fib_scope) : 0;
}

extern "C" void fib_path_choose(net* ns, fib_lookup_result* res, ip_flow_key* fl, const skbuff*) {
    // Among several default routes the first whose gateway is alive is
    // used; with no neighbour entries every gateway counts as alive, so the
    // lookup's own choice stands.
    if (!fl->saddr) fl->saddr = fib_lookup_source_addr(ns, res);
}
