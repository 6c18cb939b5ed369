// kmalloc and friends: size-class objects up to 8 KiB, larger requests as
// page runs ("large kmalloc"), and the kmalloc-or-vmalloc pair.
#include <orvex/mmzone.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "mm_internal.h"
#include "slab.h"

// Bits the slab and large-kmalloc paths cannot honour: reported with their
// names, then dropped.
gfp_t slab_fix_flags(gfp_t gfp) {
    // The last term also catches bits outside the defined gfp range.
    constexpr gfp_t invalid = __GFP_HIGHMEM | __GFP_DMA32 | ~__GFP_BITS_MASK;
    if (!(gfp & invalid)) return gfp;
    gfp_t bad = gfp & invalid;
    gfp &= ~invalid;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad, &bad, gfp,
            &gfp);
    dump_stack();
    return gfp;
}

namespace {

// The size must be from 1 to KMALLOC_MAX_CACHE_SIZE; both callers sort out zero and larger sizes
// first.
__always_inline void* kmalloc_small(size_t size, gfp_t gfp, int node) {
    return slab_alloc_fast(kmalloc_cache_lookup(size, gfp), gfp, node);
}

}  // namespace

void* __kmalloc_large_node_noprof(size_t size, gfp_t gfp, int) {
    // The size is rounded up to a power of two of pages: with 4 KiB pages, 9000 bytes take order
    // 2, which is 16 KiB.
    unsigned int order = get_order(size);
    gfp = slab_fix_flags(gfp);
    // A compound page lets the free path get from the address to the head page and read the order
    // there, as kfree is given no size.
    page* p = alloc_pages(gfp | __GFP_COMP, order);
    if (!p) return nullptr;
    mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
    if (!PageLargeKmalloc(p)) page_set_type(p, PGTY_large_kmalloc);
    return page_address(p);
}

void* __kmalloc_large_noprof(size_t size, gfp_t gfp) { return __kmalloc_large_node_noprof(size, gfp, -1); }

static __always_inline void* kmalloc_node_inline(size_t size, gfp_t gfp, int node) {
    // A size of zero wraps to the largest size_t and fails this test, so one comparison covers
    // both ends of the range and zero is told apart only on the slow side.
    if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE)) return kmalloc_small(size, gfp, node);
    if (!size) return ZERO_SIZE_PTR;
    return __kmalloc_large_node_noprof(size, gfp, node);
}

void* __kmalloc_node_noprof(size_t size, gfp_t gfp, int node) { return kmalloc_node_inline(size, gfp, node); }
void* __kmalloc_noprof(size_t size, gfp_t gfp) { return kmalloc_node_inline(size, gfp, -1); }

void* __kmalloc_buckets_node_noprof(kmalloc_bucket_set* b, size_t size, gfp_t gfp, int node) {
    if (!b || size - 1 >= KMALLOC_MAX_CACHE_SIZE) return kmalloc_node_inline(size, gfp, node);
    // Up to 192 the table is indexed in steps of 8 bytes; above that the index is the exponent of
    // the next power of two. For 200, 199 has 24 leading zeros, giving index 8, and 2^8 is 256.
    unsigned int idx = size <= 192 ? kmalloc_size_index[(size - 1) / 8] : 32 - __builtin_clz(size - 1);
    kmem_cache* s = b->caches[idx];
    // A set without a cache for this class falls back to the ordinary kmalloc caches.
    return s ? slab_alloc_fast(s, gfp, node) : kmalloc_node_inline(size, gfp, node);
}

void* kmalloc_for_caller(size_t size, gfp_t gfp, int node, unsigned long) {
    return __kmalloc_node_noprof(size, gfp, node);
}

void* __kmalloc_cache_noprof(kmem_cache* s, gfp_t gfp, size_t) { return slab_alloc_fast(s, gfp, -1); }
void* __kmalloc_cache_node_noprof(kmem_cache* s, gfp_t gfp, int node, size_t size) {
    return slab_alloc_node(s, gfp, node, size);
}

void kmalloc_large_free(page* head, const void* object) {
    if (!PageLargeKmalloc(head)) {
        WARN(true, "kfree of %p: page type %#x\n", object, (unsigned)head->_mapcount);
        dump_page(head, "Not a kmalloc allocation");
        return;
    }
    unsigned int order = folio_order_of(head);
    // An order of 0 is only reported; the page is still uncharged and freed below.
    if (WARN_ONCE(order == 0, "large kmalloc of order 0\n"))
        pr_warn("object pointer: 0x%p\n", object);
    // Must subtract exactly what the allocation added, hence the order read from the head page and
    // not a requested size.
    mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
    page_clear_type(head);
    __free_pages(head, order);
}

void kfree(const void* objp) {
    if (unlikely(ZERO_OR_NULL_PTR(objp))) return;
    page* head = compound_head(virt_to_page(objp));
    if (likely(PageSlab(head))) {
        slab* sl = (slab*)head;
        slab_free_fast(sl->slab_cache, sl, (void*)objp);
        return;
    }
    kmalloc_large_free(head, objp);
}

// Reports the room really available, not the size asked for: a large allocation yields its whole
// page run. Null and the zero-size pointer yield 0.
size_t slab_object_usable_size(const void* objp) {
    if (ZERO_OR_NULL_PTR(objp)) return 0;
    page* head = compound_head(virt_to_page(objp));
    if (PageLargeKmalloc(head)) return PAGE_SIZE << folio_order_of(head);
    if (PageSlab(head)) {
        kmem_cache* s = ((slab*)head)->slab_cache;
        return (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER)) ? s->inuse : s->size;
    }
    WARN_ON(true);
    return PAGE_SIZE << folio_order_of(head);
}

void kfree_sensitive(const void* objp) {
    size_t ks = slab_object_usable_size(objp);
    if (ks) {
        // The whole usable room is wiped, since the caller may have written past the size it
        // requested. The barrier keeps the compiler from dropping these stores as dead just before
        // the free.
        memset((void*)objp, 0, ks);
        barrier();
    }
    kfree(objp);
}

void kvfree(const void* addr) {
    if (is_vmalloc_addr(addr)) vfree(addr);
    else kfree(addr);
}

// The start of the allocation that holds `p`.
static void* kvfree_object_start(const void* p) {
    if (is_vmalloc_addr(p)) {
        vm_struct* vm = vmalloc_area_lookup(p);
        return vm ? vm->addr : (void*)p;
    }
    page* head = compound_head(virt_to_page(p));
    if (PageSlab(head)) {
        slab* sl = (slab*)head;
        kmem_cache* s = sl->slab_cache;
        // An object's start is its index times the cache's stride: index 3 with a size of 192 lies
        // 576 bytes into the slab.
        return (char*)slab_address(sl) + obj_to_index(s, sl, p) * s->size;
    }
    return page_address(head);
}

// The callback receives only the rcu_head, which may sit anywhere inside the object, so the start
// to free is worked out from that address.
static void kvfree_rcu_cb(rcu_head* head) { kvfree(kvfree_object_start(head)); }

void kvfree_call_rcu(rcu_head* head, void* ptr) {
    if (!head) {
        // Without an embedded head there is nothing to queue, so the caller itself waits out the
        // grace period and must be able to sleep.
        synchronize_rcu();
        kvfree(ptr);
        return;
    }
    call_rcu(head, kvfree_rcu_cb);
}

void kvfree_deferred(const void* addr) {
    if (is_vmalloc_addr(addr)) vfree_deferred(addr);
    else kfree(addr);
}

void kvfree_wiped(const void* addr, size_t len) {
    if (ZERO_OR_NULL_PTR(addr)) return;
    memset((void*)addr, 0, len);
    barrier();
    kvfree(addr);
}

// Resizes in place when the object has room, fits the alignment and is on an acceptable node;
// otherwise allocates, copies and frees. On failure it returns null and p stays valid. A new size
// of 0 frees p and returns ZERO_SIZE_PTR, which is not null.
void* krealloc_node_align_noprof(const void* p, size_t new_size, unsigned long align, gfp_t gfp, int node) {
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t ks = 0, orig = 0;
    // For null or the zero-size pointer ks stays 0, so the in-place test below fails and a plain
    // allocation follows.
    if (!ZERO_OR_NULL_PTR(p)) {
        page* head = compound_head(virt_to_page(p));
        if (PageSlab(head)) {
            ks = orig = ((slab*)head)->slab_cache->object_size;
        } else {
            ks = PAGE_SIZE << folio_order_of(head);
            WARN_ON(ks <= KMALLOC_MAX_CACHE_SIZE || p != page_address(head));
        }
    }
    if (!align) align = 1;
    // Reuse is refused on node grounds only when __GFP_THISNODE asks for a node other than 0.
    bool node_ok = !(gfp & __GFP_THISNODE) || node == -1 || node == 0;
    if (node_ok && new_size <= ks && IS_ALIGNED((unsigned long)p, align)) {
        if (gfp & __GFP_ZERO) {
            if (orig && orig < new_size) memset((char*)p + orig, 0, new_size - orig);
            else memset((char*)p + new_size, 0, ks - new_size);
        }
        return (void*)p;
    }
    void* q = kmalloc_for_caller(new_size, gfp, node, 0);
    if (!q) return nullptr;
    if (!ZERO_OR_NULL_PTR(p)) {
        memcpy(q, p, min(orig ? orig : ks, new_size));
        kfree(p);
    }
    return q;
}

// Above one page a fallback exists, so the first attempt is made quiet and allowed to fail, and it
// skips direct reclaim unless __GFP_RETRY_MAYFAIL is set.
static gfp_t kvmalloc_gfp_adjust(gfp_t flags, size_t size) {
    if (size > PAGE_SIZE) {
        flags |= __GFP_NOWARN;
        if (!(flags & __GFP_RETRY_MAYFAIL)) flags &= ~__GFP_DIRECT_RECLAIM;
        flags &= ~__GFP_NOFAIL;
    }
    return flags;
}

void* __kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node) {
    gfp_t adj = kvmalloc_gfp_adjust(gfp, size);
    if (size > KMALLOC_MAX_CACHE_SIZE) {
        void* p = __kmalloc_large_node_noprof(size, adj, node);
        if (p) return p;
        if (size > 0x7fffffffu) {
            WARN_ONCE(!(gfp & __GFP_NOWARN), "kvmalloc of %lu bytes\n", (unsigned long)size);
            return nullptr;
        }
    } else {
        if (!size) return ZERO_SIZE_PTR;
        void* p = kmalloc_small(size, adj, node);
        // Up to one page there is no fallback, and a failure goes straight back to the caller.
        if (p || size <= PAGE_SIZE) return p;
    }
    // Uses the caller's original gfp, so reclaim and no-fail requests dropped for the first
    // attempt apply here.
    return vmalloc_node_range(size, align, vmalloc_area_start, vmalloc_area_end, gfp, PAGE_KERNEL,
                              (gfp & __GFP_DIRECT_RECLAIM) ? area_allow_huge : 0, node,
                              __builtin_return_address(0));
}

void* kvrealloc_node_align_noprof(const void* p, size_t size, unsigned long align, gfp_t gfp, int node) {
    if (is_vmalloc_addr(p)) return vrealloc(p, size, align, gfp, node);
    // A failed attempt leaves p intact, so its contents can still be copied into the new block
    // below.
    void* n = krealloc_node_align_noprof(p, size, align, kvmalloc_gfp_adjust(gfp, size), node);
    if (n) return n;
    void* q = __kvmalloc_node_noprof(size, align, gfp, node);
    if (q && !ZERO_OR_NULL_PTR(p)) {
        memcpy(q, p, min(size, slab_object_usable_size(p)));
        kfree(p);
    }
    return q;
}

#ifdef CONFIG_KTEST
#include <orvex/preempt.h>

unsigned alloc_mayfail_nth;

// Counts the requests of a task in a may-fail scope (never those of an
// interrupt) down to the armed one.
bool alloc_mayfail_nth_fails() {
    if (in_interrupt() || !current->alloc_mayfail) return false;
    // Armed with 3, the third counted request fails. The counter is then 0 and wraps on the next
    // request, so the following ones succeed.
    return --alloc_mayfail_nth == 0;
}
#endif
