// The record of one page frame, folios built from runs of them, and the
// conversions between pages, frames and kernel addresses.
#pragma once

#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/types.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#endif
#ifndef PAGE_MASK
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif
#define PAGE_ALIGN(x) ALIGN((unsigned long)(x), PAGE_SIZE)
#define MAX_PAGE_ORDER 10
#define NR_PAGE_ORDERS (MAX_PAGE_ORDER + 1)
#define pageblock_order 10
#define pageblock_nr_pages (1ul << pageblock_order)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)

// Physical memory is mapped linearly at PAGE_OFFSET.  Target unit tests run
// as ordinary programs and put their fake physical memory wherever the host
// gives it to them.
#ifdef ORVEX_TARGET_TEST
extern unsigned long mm_test_page_offset;
#undef PAGE_OFFSET
#define PAGE_OFFSET mm_test_page_offset
#elif !defined(PAGE_OFFSET)
#define PAGE_OFFSET 0xc0000000ul
#endif

// Page-flag bits (word 0, bits 0-20).
enum pageflags {
    PG_locked = 0, PG_writeback = 1, PG_referenced = 2, PG_uptodate = 3, PG_dirty = 4,
    PG_lru = 5, PG_head = 6, PG_waiters = 7, PG_active = 8, PG_workingset = 9,
    PG_owner_priv_1 = 10, PG_owner_2 = 11, PG_arch_1 = 12, PG_reserved = 13, PG_private = 14,
    PG_private_2 = 15, PG_reclaim = 16, PG_swapbacked = 17, PG_unevictable = 18,
    PG_dropbehind = 19, PG_mlocked = 20,
    PG_swapcache = PG_owner_priv_1,
};
#define PG_head_mask (1ul << PG_head)
#define PAGE_FLAGS_CHECK_AT_FREE 0x7014e123ul
#define PAGE_FLAGS_CHECK_AT_PREP 0x7c1ffffful
#define PAGE_FLAGS_KEPT_AT_FREE 0x83e00000ul
#define PAGE_ZONE_BIT 31

// Page types: top byte of _mapcount.
enum pagetype : unsigned {
    PGTY_buddy = 0xf0, PGTY_offline = 0xf1, PGTY_table = 0xf2, PGTY_guard = 0xf3,
    PGTY_hugetlb = 0xf4, PGTY_slab = 0xf5, PGTY_zsmalloc = 0xf6, PGTY_unaccepted = 0xf7,
    PGTY_large_kmalloc = 0xf8,
};
#define PAGE_BUDDY_MAPCOUNT_VALUE 0xf0000000u
#define PAGE_OFFLINE_MAPCOUNT_VALUE 0xf1000000u
#define PAGE_HUGETLB_MAPCOUNT_VALUE 0xf4000000u
#define PAGE_SLAB_MAPCOUNT_VALUE 0xf5000000u
#define TAIL_MAPPING ((void*)0x400)
#define PAGE_RESERVE_MARK 2ul  // first lru word of a page taken from the reserves

// Eight 32-bit words.
struct page {
    unsigned long flags;
    union {
        list_head lru;
        struct {
            unsigned long compound_info;  // tail pages: head | 1
            unsigned long tail_word2;
        };
    };
    void* mapping;
    unsigned long index;
    unsigned long private_;
    int _mapcount;
    int _refcount;
};
static_assert(sizeof(page) == 32, "page record is eight words");

// A folio is named by its head page.
struct folio {
    page page_;
};

extern page* mem_map;
extern unsigned long max_mapnr;  // frames covered by mem_map

static inline unsigned long page_to_pfn(const page* p) { return (unsigned long)(p - mem_map); }
static inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
static inline void* __va(phys_addr_t pa) { return (void*)((unsigned long)pa + PAGE_OFFSET); }
static inline phys_addr_t __pa(const void* va) { return (phys_addr_t)((unsigned long)va - PAGE_OFFSET); }
static inline void* page_address(const page* p) { return __va(PFN_PHYS(page_to_pfn(p))); }
static inline page* virt_to_page(const void* va) { return pfn_to_page(__pa(va) >> PAGE_SHIFT); }
static inline phys_addr_t page_to_phys(const page* p) { return PFN_PHYS(page_to_pfn(p)); }
static inline bool virt_addr_valid(const void* va) {
    unsigned long a = (unsigned long)va;
    return a >= PAGE_OFFSET && pfn_valid((a - PAGE_OFFSET) >> PAGE_SHIFT);
}

static inline bool test_page_flag(const page* p, int bit) { return p->flags & (1ul << bit); }
static inline void set_page_flag(page* p, int bit) { p->flags |= 1ul << bit; }
static inline void clear_page_flag(page* p, int bit) { p->flags &= ~(1ul << bit); }
static inline bool PageReserved(const page* p) { return test_page_flag(p, PG_reserved); }
static inline void SetPageReserved(page* p) { set_page_flag(p, PG_reserved); }
static inline void ClearPageReserved(page* p) { clear_page_flag(p, PG_reserved); }
static inline bool PageHead(const page* p) { return test_page_flag(p, PG_head); }
static inline bool PageTail(const page* p) { return p->compound_info & 1; }
static inline unsigned page_zonenum(const page* p) { return p->flags >> PAGE_ZONE_BIT; }

// Page types.
static inline bool page_has_type(const page* p) { return (unsigned)p->_mapcount < 0xff000000u && (unsigned)p->_mapcount >= 0x80000000u; }
static inline bool page_is_type(const page* p, pagetype t) { return ((unsigned)p->_mapcount >> 24) == t; }
static inline void page_set_type(page* p, pagetype t) { p->_mapcount = (int)((unsigned)t << 24); }
static inline void page_clear_type(page* p) { p->_mapcount = -1; }
static inline bool PageBuddy(const page* p) { return page_is_type(p, PGTY_buddy); }
static inline bool PageSlab(const page* p) { return page_is_type(p, PGTY_slab); }
static inline bool PageLargeKmalloc(const page* p) { return page_is_type(p, PGTY_large_kmalloc); }

// Reference counts.
static inline int page_ref_count(const page* p) { return READ_ONCE(p->_refcount); }
static inline void set_page_count(page* p, int v) { WRITE_ONCE(p->_refcount, v); }
static inline void get_page(page* p) { __atomic_add_fetch(&p->_refcount, 1, __ATOMIC_RELAXED); }
static inline bool put_page_testzero(page* p) { return __atomic_sub_fetch(&p->_refcount, 1, __ATOMIC_ACQ_REL) == 0; }
static inline void page_ref_add(page* p, int n) { __atomic_add_fetch(&p->_refcount, n, __ATOMIC_RELAXED); }

// Folios.
static inline page* compound_head(const page* p) {
    unsigned long info = READ_ONCE(p->compound_info);
    return (info & 1) ? (page*)(info - 1) : (page*)p;
}
static inline folio* page_folio(const page* p) { return (folio*)compound_head(p); }
static inline page* folio_page(folio* f, unsigned long n) { return &f->page_ + n; }
static inline folio* virt_to_folio(const void* va) { return page_folio(virt_to_page(va)); }
static inline void* folio_address(const folio* f) { return page_address(&f->page_); }
// Read on every LRU and reverse-map update: inline, as the test is one flag.
static inline unsigned int folio_order_of(const page* p) { return PageHead(p) ? (unsigned int)(p[1].flags & 0xff) : 0; }
static inline unsigned long folio_page_count(const page* p) { return 1ul << folio_order_of(p); }
static inline unsigned int folio_order(const folio* f) { return folio_order_of(&f->page_); }
static inline unsigned long folio_nr_pages(const folio* f) { return folio_page_count(&f->page_); }
static inline unsigned int compound_order(const page* p) { return folio_order_of(p); }

static inline unsigned int get_order(unsigned long size) {
    if (size <= PAGE_SIZE) return 0;
    return 32 - __builtin_clzl((size - 1) >> PAGE_SHIFT);
}
