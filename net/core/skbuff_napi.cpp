// Receive-side allocation and freeing of socket buffers: the device and
// NAPI page-fragment caches, the NAPI head cache beside the latter, the
// frees that feed that cache, red-black trees of buffers and the
// error-queue prune.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errqueue.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/mm_types.h>
#include <orvex/netdevice.h>
#include <orvex/page_frag_cache.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rbtree.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "net_core.h"

// Builds receive buffers and recycles their head records. wants_frag sends middle-sized atomic
// requests to frag_backed_skb, which carves the data area from a page-fragment cache and then
// finds a head record; other requests go to __alloc_skb. On the way back, the free functions
// release a buffer's contents and push its record on napi_head_cache, from which
// napi_head_cache_get pops it. The get and put functions take no guard themselves, so their caller
// must have bottom halves disabled. Records with pair_state set bypass that cache.
static_assert(__builtin_offsetof(skbuff, dev) + sizeof(void*) == 3 * sizeof(void*) &&
                  sizeof(rb_tree_node) <= 3 * sizeof(void*),
              "a buffer's tree node overlays its links and device");

namespace {

constexpr unsigned kNapiHeadCacheSize = 128, kNapiHeadBulk = 32;

// Used in hard-interrupt context or with interrupts off.
page_frag_cache netdev_frag_cache;
// Used with bottom halves disabled; the head cache lies beside it.
page_frag_cache napi_frag_cache;
// A stack: heads[0] to heads[count - 1] hold free records, and the last one in is the first one
// out. Between calls count stays at 127 or less, so a put has a slot to write to.
struct {
    unsigned count;
    void* heads[kNapiHeadCacheSize];
} napi_head_cache;

bool frag_cache_from_reserves(const page_frag_cache* nc) {
    return nc->encoded_page & PAGE_FRAG_CACHE_PFMEMALLOC_BIT;
}

bool irq_side() { return in_hardirq() || irqs_disabled(); }

// Carves an area from the cache the context calls for; *reserves tells
// whether the cache's page came from the reserves.
void* frag_alloc(unsigned int size, gfp_t gfp, unsigned int align_mask, bool napi, bool* reserves) {
    // A hard interrupt can break into a section that merely has bottom halves disabled, so this
    // side needs a cache of its own; carving from napi_frag_cache here could upset a carve in
    // progress.
    if (!napi && irq_side()) {
        void* p = __page_frag_alloc_align(&netdev_frag_cache, size, gfp, align_mask);
        *reserves = frag_cache_from_reserves(&netdev_frag_cache);
        return p;
    }
    bh_guard g;
    void* p = __page_frag_alloc_align(&napi_frag_cache, size, gfp, align_mask);
    *reserves = frag_cache_from_reserves(&napi_frag_cache);
    return p;
}

// Wraps a page-fragment area in a fresh head record.
void frag_head_setup(skbuff* skb, void* data, unsigned int area, bool reserves) {
    memset(skb, 0, offsetof(skbuff, tail));
    skb_area_setup(skb, (u8*)data, area);
    skb->head_is_frag = 1;
    skb->from_reserves = reserves;
}

// The fragment path of the receive allocations for len linear bytes.
skbuff* frag_backed_skb(unsigned int len, gfp_t gfp, bool napi) {
    unsigned int area = SKB_ALIGN(len) + SKB_TRAILER_ALIGNED;
    bool reserves = false;
    void* data = frag_alloc(area, gfp | __GFP_NOWARN, ~0u, napi, &reserves);
    if (!data) return nullptr;
    skbuff* skb;
    if (napi) {
        bh_guard g;
        skb = napi_head_cache_get(true);
    } else {
        skb = (skbuff*)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC | __GFP_NOWARN);
    }
    if (!skb) {
        // Nothing else owns the area yet, so it has to be given back here.
        page_frag_free(data);
        return nullptr;
    }
    frag_head_setup(skb, data, area, reserves);
    return skb;
}

// Receive data of 321 to 3840 bytes (head room included) comes from page
// fragments; other sizes and sleeping or DMA allocations from __alloc_skb.
bool wants_frag(unsigned int len, gfp_t gfp) {
    return len > SKB_SMALL_HEAD_SIZE - SKB_TRAILER_ALIGNED && len <= 3840 &&
           !(gfp & (__GFP_DIRECT_RECLAIM | __GFP_DMA));
}

}  // namespace

skbuff* napi_head_cache_get(bool refill) {
    if (!napi_head_cache.count) {
        if (!refill) return nullptr;
        int n = cache_alloc_bulk(skbuff_head_cache, GFP_ATOMIC | __GFP_NOWARN, kNapiHeadBulk, napi_head_cache.heads);
        if (n <= 0) return nullptr;
        napi_head_cache.count = (unsigned)n;
    }
    return (skbuff*)napi_head_cache.heads[--napi_head_cache.count];
}

// The caller must have released the record's owner and data already. The 128th record triggers a
// batch free of heads[96] to heads[127], which leaves 96, so puts and gets near the limit do not
// go to the slab every time.
void napi_head_cache_put(skbuff* skb) {
    napi_head_cache.heads[napi_head_cache.count++] = skb;
    if (napi_head_cache.count == kNapiHeadCacheSize) {
        unsigned keep = kNapiHeadCacheSize - kNapiHeadBulk;
        slab_free_batch(skbuff_head_cache, kNapiHeadBulk, &napi_head_cache.heads[keep]);
        napi_head_cache.count = keep;
    }
}

unsigned napi_head_cache_count() { return napi_head_cache.count; }

void* __netdev_alloc_frag_align(unsigned int frag_bytes, unsigned int align) {
    bool reserves;
    // align must be zero or a power of two: 64 gives a mask that clears the low six bits, zero
    // leaves the offset alone.
    unsigned int mask = align ? ~(align - 1) : ~0u;
    return frag_alloc(SKB_ALIGN(frag_bytes), GFP_ATOMIC | __GFP_NOWARN, mask, false, &reserves);
}

skbuff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp) {
    // The head room counts toward the choice of path: 288 bytes asked make 320 and go to
    // __alloc_skb, 289 make 321 and come from a page fragment.
    unsigned int len = length + 32;
    skbuff* skb = wants_frag(len, gfp) ? frag_backed_skb(len, gfp, false)
                                       : __alloc_skb(len, gfp, SKB_ALLOC_RECEIVE, -1);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 32);
    skb->dev = dev;
    return skb;
}

skbuff* napi_alloc_skb(napi_context* napi, unsigned int length) {
    unsigned int len = length + 34;
    gfp_t gfp = GFP_ATOMIC | __GFP_NOWARN;
    skbuff* skb = wants_frag(len, gfp) ? frag_backed_skb(len, gfp, true)
                                       : __alloc_skb(len, gfp, SKB_ALLOC_RECEIVE | SKB_ALLOC_NAPI_CACHE, -1);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 34);
    skb->dev = napi->dev;
    return skb;
}

void skb_free_to_napi_cache(skbuff* skb, drop_reason reason) {
    skb_release_owner(skb);
    skb_release_data(skb, reason);
    // The cache hands its records back to skbuff_head_cache, so one with pair_state set must not
    // enter it.
    if (skb->pair_state) {
        skb_free_head_record(skb);
        return;
    }
    bh_guard g;
    napi_head_cache_put(skb);
}

void skb_free_consumed_local(skbuff* skb) {
    if (skb->pair_state) {
        skb_release_all(skb, SKB_CONSUMED);
        return;
    }
    bh_guard g;
    skb_free_to_napi_cache(skb, SKB_CONSUMED);
}

void skb_consume_in_napi(skbuff* skb, int budget) {
    if (!skb) return;
    if (!budget) {
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        return;
    }
    // With two users this just lowers the count to one; the last user goes on to free.
    if (!skb_unref(skb)) return;
    if (skb->pair_state) skb_release_all(skb, SKB_CONSUMED);
    else skb_free_to_napi_cache(skb, SKB_CONSUMED);
}

// For a buffer whose data area another one has taken over: the area is not released, just the
// record. On the slow path the route, the hook and the socket are dealt with first, because the
// record may be reused at once.
void skb_napi_free_stolen_head(skbuff* skb) {
    if (skb->gro_slow_path) {
        skb_dst_drop(skb);
        if (skb->release_hook) {
            skb->release_hook(skb);
            skb->release_hook = nullptr;
        }
        skb->sk = nullptr;
        skb->gro_slow_path = 0;
    }
    if (skb->pair_state) {
        skb_free_head_record(skb);
        return;
    }
    bh_guard g;
    napi_head_cache_put(skb);
}

void skb_warn_lro_forward(const skbuff* skb) {
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
                skb->dev ? skb->dev->name : "");
}

unsigned int skb_rbtree_free_all(rb_tree_root* root) {
    unsigned int sum = 0;
    rb_tree_node* p = rb_first(root);
    while (p) {
        skbuff* skb = rb_to_skb(p);
        // The successor is read before the erase, and true_size before the drop that may free the
        // buffer.
        p = rb_next(p);
        rb_erase(skb_rbnode(skb), root);
        sum += skb->true_size;
        skb_drop(skb);
    }
    return sum;
}

void skb_error_queue_prune(skbuff_queue* q) {
    skbuff* list = nullptr;
    skbuff** tail = &list;
    {
        spinlock_irqsave_guard g(&q->lock);
        skbuff* skb = q->next;
        while (skb != (skbuff*)q) {
            skbuff* next = skb->next;
            u8 origin = skb_error(skb)->ee.ee_origin;
            if (origin != SO_EE_ORIGIN_ZEROCOPY && origin != SO_EE_ORIGIN_TIMESTAMPING) {
                __skb_unlink(skb, q);
                *tail = skb;
                tail = &skb->next;
            }
            skb = next;
        }
        *tail = nullptr;
    }
    // Freed after the lock is released, so release hooks do not run under it with interrupts off.
    kfree_skb_list_reason(list, SKB_DROP_REASON_QUEUE_PURGE);
}
