// Page-fragment caches.  A cache owns one page (preferably an order-3
// block) and carves pieces from it front to back.  Instead of touching the
// page's reference count per piece, the cache adds a large bias once and
// counts its own share down; a piece is freed by dropping one real
// reference, and the page goes back to the allocator when the pieces and
// the cache have all let go.
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/page_frag_cache.h>

static constexpr unsigned frag_bias = 32768;

static page* encoded_page_ptr(unsigned long enc) { return enc ? virt_to_page((void*)(enc & PAGE_MASK)) : nullptr; }
static unsigned encoded_page_order(unsigned long enc) { return enc & PAGE_FRAG_CACHE_ORDER_MASK; }
static bool encoded_page_reserve(unsigned long enc) { return enc & PAGE_FRAG_CACHE_PFMEMALLOC_BIT; }

static void free_frag_block(page* head) { __free_pages(head, folio_order_of(head)); }

static page* frag_cache_refill(page_frag_cache* nc, gfp_t gfp_mask) {
    unsigned order = PAGE_FRAG_CACHE_MAX_ORDER;
    // The large block is only a preference: never reclaim or dig into the
    // reserves for it, fall back to one page with the caller's own flags.
    gfp_t large = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    page* p = alloc_pages(large, order);
    if (!p) {
        order = 0;
        p = alloc_pages(gfp_mask, 0);
    }
    if (!p) {
        nc->encoded_page = 0;
        return nullptr;
    }
    bool reserve = (unsigned long)p->lru.next & PAGE_RESERVE_MARK;
    nc->encoded_page = (unsigned long)page_address(p) | order | (reserve ? PAGE_FRAG_CACHE_PFMEMALLOC_BIT : 0);
    return p;
}

static void frag_cache_take(page_frag_cache* nc, page* p) {
    // Added, not stored: pieces of a previous round may still be out.
    page_ref_add(p, (int)frag_bias);
    nc->pagecnt_bias = frag_bias + 1;
    nc->offset = 0;
}

void* __page_frag_alloc_align(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp_mask, unsigned int align_mask) {
    unsigned long enc = nc->encoded_page;
    if (!enc) {
        page* p = frag_cache_refill(nc, gfp_mask);
        if (!p) return nullptr;
        frag_cache_take(nc, p);
        enc = nc->encoded_page;
    }
    for (;;) {
        unsigned long size = PAGE_SIZE << encoded_page_order(enc);
        unsigned long offset = ((unsigned long)nc->offset + ~align_mask) & align_mask;
        if (offset + fragsz <= size) {
            nc->pagecnt_bias--;
            nc->offset = (u16)(offset + fragsz);
            return (char*)(enc & PAGE_MASK) + offset;
        }
        // A piece that could never fit a single-page fallback is refused
        // without giving up the cached page.
        if (fragsz > PAGE_SIZE) return nullptr;
        page* p = encoded_page_ptr(enc);
        int left = __atomic_sub_fetch(&p->_refcount, (int)nc->pagecnt_bias, __ATOMIC_ACQ_REL);
        if (left != 0 || encoded_page_reserve(enc)) {
            // Pieces are still out (they free the page later), or the page
            // came from the reserves and must go back to them.
            if (left == 0) free_frag_block(p);
            p = frag_cache_refill(nc, gfp_mask);
            if (!p) return nullptr;
            frag_cache_take(nc, p);
            enc = nc->encoded_page;
            continue;
        }
        // Every piece came back: reuse the page from its start.
        set_page_count(p, (int)frag_bias + 1);
        nc->pagecnt_bias = frag_bias + 1;
        nc->offset = 0;
    }
}

void page_frag_free(void* addr) {
    page* head = compound_head(virt_to_page(addr));
    if (put_page_testzero(head)) free_frag_block(head);
}

void __page_frag_cache_drain(page* p, unsigned int count) {
    if (__atomic_sub_fetch(&p->_refcount, (int)count, __ATOMIC_ACQ_REL) == 0) free_frag_block(p);
}

void page_frag_cache_drain(page_frag_cache* nc) {
    if (!nc->encoded_page) return;
    __page_frag_cache_drain(encoded_page_ptr(nc->encoded_page), nc->pagecnt_bias);
    nc->encoded_page = 0;
}
