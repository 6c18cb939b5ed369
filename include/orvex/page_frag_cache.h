// Page-fragment caches: pieces of one large page handed out in sequence,
// each holding one page reference through a bias instead of an atomic
// operation per piece.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

struct page;

struct page_frag_cache {
    unsigned long encoded_page;  // address (bits 12-31) | reserve mark (bit 8) | order (bits 0-7)
    u16 offset;                  // next free byte
    u16 pagecnt_bias;            // references the cache still holds
};

#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_ORDER_MASK 0xfful
#define PAGE_FRAG_CACHE_PFMEMALLOC_BIT 0x100ul

void* __page_frag_alloc_align(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp_mask, unsigned int align_mask);
static inline void* page_frag_alloc(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp_mask) {
    return __page_frag_alloc_align(nc, fragsz, gfp_mask, ~0u);
}
void page_frag_free(void* addr);
void __page_frag_cache_drain(page* page, unsigned int count);
void page_frag_cache_drain(page_frag_cache* nc);
