// Destination entries: the cached result of a route decision that packets
// and sockets hold references on, the per-processor destination cache and
// the network-event notifier chain.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/skbuff.h>
#include <orvex/types.h>

struct net;
struct net_device;
struct neighbour;
struct sock;
struct kmem_cache;
struct notifier_entry;

#define DST_NOCOUNT 0x0008
#define DST_METADATA 0x0080
#define DST_OBSOLETE_DEAD 2
#define DST_METRICS_READ_ONLY 0x1ul
#define DST_METRICS_REFCOUNTED 0x2ul
#define DST_METRICS_FLAGS 0x3ul
#define RTAX_MAX 17

struct dst_metrics_record {
    u32 metrics[RTAX_MAX];
    refcount_t refcnt;
};
extern const dst_metrics_record dst_default_metrics;

struct dst_record;

struct dst_record_ops {
    u16 family;
    unsigned int gc_thresh;
    void (*gc)(dst_record_ops* ops);
    dst_record* (*check)(dst_record* dst, u32 cookie);
    unsigned int (*default_advmss)(const dst_record* dst);
    unsigned int (*mtu)(const dst_record* dst);
    u32* (*cow_metrics)(dst_record* dst, unsigned long old);
    void (*destroy)(dst_record* dst);
    void (*ifdown)(dst_record* dst, net_device* dev);
    void (*negative_advice)(sock* sk, dst_record* dst);
    void (*link_failure)(skbuff* skb);
    void (*update_pmtu)(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
    void (*redirect)(dst_record* dst, sock* sk, skbuff* skb);
    int (*local_out)(net* ns, sock* sk, skbuff* skb);
    neighbour* (*neigh_lookup)(const dst_record* dst, skbuff* skb, const void* daddr);
    void (*confirm_neigh)(const dst_record* dst, const void* daddr);
    kmem_cache* kmem_cachep;
    s64 entries;
};

struct dst_record {
    net_device* dev;
    dst_record_ops* ops;
    unsigned long metrics_word;
    unsigned long expires;
    int (*input)(skbuff* skb);
    int (*output)(net* ns, sock* sk, skbuff* skb);
    u16 flags;
    s16 obsolete;
    u16 header_len;
    u16 trailer_len;
    u32 use_count;
    unsigned long lastuse;
    rcu_head rcu;
    s16 error;
    u32 tclassid;
    void* lwtstate;
    atomic_t refcnt;  // references minus one; negative when dead
    list_head rt_uncached;
    void* rt_uncached_list;
};

static inline u32* dst_metrics_ptr(const dst_record* dst) { return (u32*)(dst->metrics_word & ~DST_METRICS_FLAGS); }
static inline u32 dst_metric_raw(const dst_record* dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }

extern dst_record_ops blackhole_dst_ops;

extern "C" {
dst_record* dst_entry_alloc(dst_record_ops* ops, net_device* dev, int initial_obsolete, unsigned short flags);
void dst_entry_init(dst_record* dst, dst_record_ops* ops, net_device* dev, int initial_obsolete,
                    unsigned short flags);
void dst_hold_ref(dst_record* dst);
bool dst_hold_safe(dst_record* dst);
void dst_release(dst_record* dst);
void dst_release_at_once(dst_record* dst);
void dst_destroy_entry(dst_record* dst);
void dst_detach_device(dst_record* dst);
u32* dst_metrics_cow(dst_record* dst, unsigned long old);
int dst_discard_input(skbuff* skb);
int dst_discard_output(net* ns, sock* sk, skbuff* skb);
dst_record* blackhole_dst_check(dst_record* dst, u32 cookie);
unsigned int blackhole_dst_mtu(const dst_record* dst);
u32* blackhole_dst_cow_metrics(dst_record* dst, unsigned long old);
void blackhole_dst_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
void blackhole_dst_redirect(dst_record* dst, sock* sk, skbuff* skb);
neighbour* blackhole_dst_neigh_lookup(const dst_record* dst, skbuff* skb, const void* daddr);
int netevent_notify(unsigned long event, void* ptr);
int register_netevent_notifier(notifier_entry* nb);
int unregister_netevent_notifier(notifier_entry* nb);
}

// A buffer's destination: bit 0 of the word marks a borrowed reference.
#define SKB_DST_NOREF 1ul
static inline dst_record* skb_dst(const skbuff* skb) { return (dst_record*)(skb->dst_ref & ~SKB_DST_NOREF); }
static inline bool skb_dst_is_noref(const skbuff* skb) { return (skb->dst_ref & SKB_DST_NOREF) && skb_dst(skb); }
static inline void skb_dst_set(skbuff* skb, dst_record* dst) { skb->dst_ref = (unsigned long)dst; }
static inline void skb_dst_set_noref(skbuff* skb, dst_record* dst) { skb->dst_ref = (unsigned long)dst | SKB_DST_NOREF; }
extern "C" {
void skb_dst_drop(skbuff* skb);
// A borrowed reference becomes a counted one (or is dropped when the entry is dying).
void skb_dst_force(skbuff* skb);
}

// The per-processor single-entry cache of tunnels.
struct dst_cache_record {
    unsigned long refresh_ts;
    dst_record* dst;
    u32 cookie;
    u8 saddr[16];
};
struct dst_cache {
    dst_cache_record* cache;
    unsigned long reset_ts;
};
extern "C" {
int dst_cache_init(dst_cache* c, gfp_t gfp);
void dst_cache_destroy(dst_cache* c);
dst_record* dst_cache_get_ip4(dst_cache* c, u32* saddr);
void dst_cache_set_ip4(dst_cache* c, dst_record* dst, u32 saddr);
void dst_cache_drop_all(dst_cache* c);
}

// Metadata entries: a destination entry that carries per-packet tunnel
// information instead of a route.
enum { METADATA_IP_TUNNEL = 0, METADATA_HW_PORT_MUX = 1, METADATA_MACSEC = 2, METADATA_XFRM = 3 };

struct ip_tunnel_key {
    u64 tun_id;
    union {
        struct {
            u32 src, dst;
        } ipv4;
        struct {
            u8 src[16], dst[16];
        } ipv6;
    } u;
    u32 tun_flags;
    u8 tos, ttl;
    u16 tp_src, tp_dst;
};

#define IP_TUNNEL_INFO_TX 0x01
#define IP_TUNNEL_INFO_IPV6 0x02

struct ip_tunnel_info {
    ip_tunnel_key key;
    dst_cache cache;
    u8 options_len;
    u8 mode;
};

struct metadata_dst_record {
    dst_record dst;
    u32 type;
    union {
        ip_tunnel_info tun_info;
        struct {
            dst_record* dst_orig;
        } xfrm_info;
    } u;
    // option bytes follow
};
static inline u8* metadata_dst_options(metadata_dst_record* md) { return (u8*)(md + 1); }

extern "C" {
metadata_dst_record* metadata_dst_entry_alloc(u8 optslen, u32 type, gfp_t flags);
void metadata_dst_entry_init(metadata_dst_record* md, u32 type, u8 optslen);
void metadata_dst_entry_free(metadata_dst_record* md);
// The entry of the current processor's slot, with a reference, or none.
dst_record* dst_cache_fetch(dst_cache* c, u32* cookie_out);
}
