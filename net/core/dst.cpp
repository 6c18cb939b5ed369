// Destination entries: allocation, the RCU-safe reference count whose last
// release destroys the entry after a grace period, the move to the
// blackhole device, copy-on-write metrics, the per-processor destination
// cache and the network-event notifier chain.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern net_device* blackhole_device;

const dst_metrics_record dst_default_metrics = {{}, REFCOUNT_INIT(1)};

namespace {

ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
constexpr int DST_DEAD = -0x40000000;

void entries_add(dst_record_ops* ops, int n) {
    irq_save_guard g;
    ops->entries += n;
}

void dst_destroy_rcu(rcu_head* h) { dst_destroy_entry(container_of(h, dst_record, rcu)); }

// The last release: true once the count went below one reference.
bool dst_put_ref(dst_record* dst) {
    int old = atomic_fetch_sub(1, &dst->refcnt);
    if (old == 0) {
        atomic_set(&dst->refcnt, DST_DEAD);
        return true;
    }
    WARN_ON(old < 0);
    return false;
}

}  // namespace

dst_record_ops blackhole_dst_ops = [] {
    dst_record_ops o{};
    o.check = blackhole_dst_check;
    o.mtu = blackhole_dst_mtu;
    o.cow_metrics = blackhole_dst_cow_metrics;
    o.update_pmtu = blackhole_dst_update_pmtu;
    o.redirect = blackhole_dst_redirect;
    o.neigh_lookup = blackhole_dst_neigh_lookup;
    return o;
}();

extern "C" {

void dst_entry_init(dst_record* dst, dst_record_ops* ops, net_device* dev, int initial_obsolete,
                    unsigned short flags) {
    dst->dev = dev;
    if (dev) dev_ref_get(dev);
    dst->ops = ops;
    dst->metrics_word = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
    dst->expires = 0;
    dst->input = dst_discard_input;
    dst->output = dst_discard_output;
    dst->error = 0;
    dst->obsolete = (s16)initial_obsolete;
    dst->header_len = dst->trailer_len = 0;
    dst->lwtstate = nullptr;
    atomic_set(&dst->refcnt, 0);
    INIT_LIST_HEAD(&dst->rt_uncached);
    dst->rt_uncached_list = nullptr;
    dst->use_count = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    if (!(flags & DST_NOCOUNT)) entries_add(ops, 1);
}

dst_record* dst_entry_alloc(dst_record_ops* ops, net_device* dev, int initial_obsolete, unsigned short flags) {
    if (ops->gc && !(flags & DST_NOCOUNT) && (u32)ops->entries > ops->gc_thresh) ops->gc(ops);
    if (!ops->kmem_cachep) return nullptr;
    dst_record* dst = (dst_record*)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
    if (!dst) return nullptr;
    dst_entry_init(dst, ops, dev, initial_obsolete, flags);
    return dst;
}

void dst_hold_ref(dst_record* dst) {
    int old = atomic_fetch_add(1, &dst->refcnt);
    if (old < 0) {
        WARN_ON(1);
        atomic_set(&dst->refcnt, DST_DEAD);
    }
}

bool dst_hold_safe(dst_record* dst) {
    int v = atomic_read(&dst->refcnt);
    while (v >= 0) {
        if (__atomic_compare_exchange_n(&dst->refcnt.counter, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

void dst_destroy_entry(dst_record* dst) {
    if (dst->ops->destroy) dst->ops->destroy(dst);
    if (dst->dev) dev_ref_put(dst->dev);
    if ((dst->metrics_word & DST_METRICS_REFCOUNTED)) {
        dst_metrics_record* m = (dst_metrics_record*)dst_metrics_ptr(dst);
        if (refcount_dec_and_test(&m->refcnt)) kfree(m);
    }
    if (dst->flags & DST_METADATA) metadata_dst_entry_free((metadata_dst_record*)dst);
    else kmem_cache_free(dst->ops->kmem_cachep, dst);
}

void dst_release(dst_record* dst) {
    if (!dst || !dst_put_ref(dst)) return;
    if (!(dst->flags & DST_NOCOUNT)) entries_add(dst->ops, -1);
    call_rcu(&dst->rcu, dst_destroy_rcu);
}

void dst_release_at_once(dst_record* dst) {
    if (!dst || !dst_put_ref(dst)) return;
    if (!(dst->flags & DST_NOCOUNT)) entries_add(dst->ops, -1);
    dst_destroy_entry(dst);
}

void dst_detach_device(dst_record* dst) {
    net_device* old = dst->dev;
    dst->obsolete = DST_OBSOLETE_DEAD;
    if (dst->ops->ifdown) dst->ops->ifdown(dst, old);
    dst->input = dst_discard_input;
    dst->output = dst_discard_output;
    dst->dev = blackhole_device;
    if (blackhole_device) dev_ref_get(blackhole_device);
    if (old) dev_ref_put(old);
}

u32* dst_metrics_cow(dst_record* dst, unsigned long old) {
    dst_metrics_record* p = (dst_metrics_record*)kmalloc(sizeof(*p), GFP_ATOMIC);
    if (!p) return nullptr;
    memcpy(p->metrics, (const u32*)(old & ~DST_METRICS_FLAGS), sizeof(p->metrics));
    refcount_set(&p->refcnt, 1);
    unsigned long expected = old;
    unsigned long fresh = (unsigned long)p;
    if (!__atomic_compare_exchange_n(&dst->metrics_word, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        kfree(p);
        return (expected & DST_METRICS_READ_ONLY) ? nullptr : (u32*)(expected & ~DST_METRICS_FLAGS);
    }
    if (old & DST_METRICS_REFCOUNTED) {
        dst_metrics_record* o = (dst_metrics_record*)(old & ~DST_METRICS_FLAGS);
        if (refcount_dec_and_test(&o->refcnt)) kfree(o);
    }
    return p->metrics;
}

int dst_discard_input(skbuff* skb) {
    kfree_skb(skb);
    return 0;
}

int dst_discard_output(net*, sock*, skbuff* skb) {
    kfree_skb(skb);
    return 0;
}

dst_record* blackhole_dst_check(dst_record*, u32) { return nullptr; }

unsigned int blackhole_dst_mtu(const dst_record* dst) {
    u32 mtu = dst_metric_raw(dst, 2);
    return mtu ? mtu : dst->dev->mtu;
}

u32* blackhole_dst_cow_metrics(dst_record*, unsigned long) { return nullptr; }
void blackhole_dst_update_pmtu(dst_record*, sock*, skbuff*, u32, bool) {}
void blackhole_dst_redirect(dst_record*, sock*, skbuff*) {}
neighbour* blackhole_dst_neigh_lookup(const dst_record*, skbuff*, const void*) { return nullptr; }

int netevent_notify(unsigned long event, void* ptr) {
    return atomic_notifier_invoke(&netevent_notif_chain, event, ptr);
}
int register_netevent_notifier(notifier_entry* nb) { return atomic_notifier_add(&netevent_notif_chain, nb); }
int unregister_netevent_notifier(notifier_entry* nb) { return atomic_notifier_remove(&netevent_notif_chain, nb); }

void skb_dst_drop(skbuff* skb) {
    if (skb->dst_ref && !(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

void skb_dst_force(skbuff* skb) {
    if (!skb_dst_is_noref(skb)) return;
    dst_record* dst = skb_dst(skb);
    skb->dst_ref = dst_hold_safe(dst) ? (unsigned long)dst : 0;
}

// ---- the destination cache ----

int dst_cache_init(dst_cache* c, gfp_t gfp) {
    c->cache = (dst_cache_record*)kzalloc(sizeof(dst_cache_record), gfp);
    if (!c->cache) return -ENOMEM;
    c->reset_ts = jiffies;
    return 0;
}

void dst_cache_destroy(dst_cache* c) {
    if (!c->cache) return;
    dst_release(c->cache->dst);
    kfree(c->cache);
    c->cache = nullptr;
}

dst_record* dst_cache_fetch(dst_cache* c, u32* cookie_out) {
    if (!c->cache) return nullptr;
    dst_cache_record* r = c->cache;
    dst_record* dst = r->dst;
    if (!dst) {
        r->refresh_ts = jiffies;
        return nullptr;
    }
    dst_hold_ref(dst);
    if (!time_after(r->refresh_ts, c->reset_ts) || (dst->obsolete && !dst->ops->check(dst, r->cookie))) {
        dst_release(r->dst);
        r->dst = nullptr;
        r->cookie = 0;
        dst_release(dst);
        r->refresh_ts = jiffies;
        return nullptr;
    }
    if (cookie_out) *cookie_out = r->cookie;
    return dst;
}

dst_record* dst_cache_get_ip4(dst_cache* c, u32* saddr) {
    dst_record* dst = dst_cache_fetch(c, nullptr);
    if (dst) memcpy(saddr, c->cache->saddr, 4);
    return dst;
}

void metadata_dst_entry_init(metadata_dst_record* md, u32 type, u8 optslen) {
    dst_entry_init(&md->dst, &blackhole_dst_ops, nullptr, 0, DST_METADATA | DST_NOCOUNT);
    memset((u8*)md + sizeof(dst_record), 0, sizeof(*md) - sizeof(dst_record) + optslen);
    md->type = type;
}

metadata_dst_record* metadata_dst_entry_alloc(u8 optslen, u32 type, gfp_t flags) {
    auto* md = (metadata_dst_record*)kmalloc(sizeof(metadata_dst_record) + optslen, flags);
    if (!md) return nullptr;
    metadata_dst_entry_init(md, type, optslen);
    return md;
}

void metadata_dst_entry_free(metadata_dst_record* md) {
    if (md->type == METADATA_IP_TUNNEL) dst_cache_destroy(&md->u.tun_info.cache);
    else if (md->type == METADATA_XFRM) dst_release(md->u.xfrm_info.dst_orig);
    kfree(md);
}

void dst_cache_set_ip4(dst_cache* c, dst_record* dst, u32 saddr) {
    if (!c->cache) return;
    dst_cache_record* r = c->cache;
    dst_release(r->dst);
    if (dst) dst_hold_ref(dst);
    r->dst = dst;
    r->cookie = 0;
    memcpy(r->saddr, &saddr, 4);
}

void dst_cache_drop_all(dst_cache* c) {
    if (!c->cache) return;
    c->reset_ts = jiffies;
    dst_cache_record* r = c->cache;
    r->cookie = 0;
    dst_release(r->dst);
    r->dst = nullptr;
}

}  // extern "C"
