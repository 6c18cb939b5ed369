// Allocation-flags word carried by every memory request, and the page
// allocator's entry points.
#pragma once

#include <orvex/types.h>

#define __GFP_DMA 0x1u
#define __GFP_HIGHMEM 0x2u
#define __GFP_DMA32 0x4u
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_ZEROTAGS 0x800000u

#define __GFP_BITS_MASK 0x1ffffffu
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)  // 0xc00
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)               // 0x820
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)             // 0xcc0
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)              // 0x400cc0
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM | __GFP_NOWARN)             // 0x2800
#define GFP_NOIO (__GFP_RECLAIM)                                     // 0xc00
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)                          // 0xc40
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)  // 0x100cc0
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)                      // 0x100cc2
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)          // 0x100cca
#define GFP_TRANSHUGE_LIGHT \
    ((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)  // 0x1c20ca
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)   // 0x1c24ca

static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0x820 && GFP_NOWAIT == 0x2800);
static_assert(GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);

// The allowed-flags mask ANDed into every page-allocator request: narrow
// (no reclaim, I/O or file-system bits) while interrupts are off at boot,
// widened by the start-up sequence.
#define GFP_BOOT_MASK 0x1fff33fu
extern gfp_t gfp_allowed_mask;

enum zone_type { ZONE_NORMAL = 0, ZONE_MOVABLE = 1, MAX_NR_ZONES = 2 };

// Highest usable zone: only __GFP_HIGHMEM|__GFP_MOVABLE selects "Movable".
static inline enum zone_type gfp_zone(gfp_t flags) {
    return (enum zone_type)((0x400u >> (flags & 0xf)) & 1);
}

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

struct page;
struct folio;
#define MAX_NUMNODES 1
typedef struct { unsigned long bits[1]; } nodemask_t;
// The online memory nodes.
extern nodemask_t node_online_map;

#define NUMA_NO_NODE (-1)

// Page allocator (buddy).  Orders 0..10; pages come back with one reference.
struct page* __alloc_pages_noprof(gfp_t gfp_mask, unsigned int order, int preferred_nid,
                                  nodemask_t* nodemask);
struct folio* __folio_alloc_noprof(gfp_t gfp_mask, unsigned int order, int preferred_nid,
                                   nodemask_t* nodemask);
struct page* alloc_pages_node_noprof(int nid, gfp_t gfp_mask, unsigned int order);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);
void* alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask);
unsigned long alloc_pages_bulk_noprof(gfp_t gfp_mask, int preferred_nid, nodemask_t* nodemask,
                                      unsigned long nr_pages, struct page** page_array);
struct page* alloc_frozen_pages_nolock(gfp_t gfp_flags, int nid, unsigned int order);
void split_page(struct page* page, unsigned int order);

void __free_pages(struct page* page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_pages_exact(void* virt, size_t size);
void free_frozen_pages(struct page* page, unsigned int order);
void free_reserved_page(struct page* page);

// Short names used by callers.
static inline struct page* alloc_pages(gfp_t gfp, unsigned int order) {
    return __alloc_pages_noprof(gfp, order, NUMA_NO_NODE, nullptr);
}
static inline struct page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline struct folio* folio_alloc(gfp_t gfp, unsigned int order) {
    return __folio_alloc_noprof(gfp, order, NUMA_NO_NODE, nullptr);
}
static inline unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
    return get_free_pages_noprof(gfp, order);
}
static inline unsigned long __get_free_page(gfp_t gfp) { return get_free_pages_noprof(gfp, 0); }
static inline unsigned long get_zeroed_page(gfp_t gfp) { return get_zeroed_page_noprof(gfp); }
static inline void* alloc_pages_exact(size_t size, gfp_t gfp) {
    return alloc_pages_exact_noprof(size, gfp);
}
static inline void __free_page(struct page* page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Reserve-use test of the slow path: may this request dip into the reserves?
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
// Rate-limited allocation-failure report.
void warn_alloc(gfp_t gfp_mask, nodemask_t* nodemask, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
