// Memory start-up entry points and boot options of the memory code.
#pragma once

#include <orvex/types.h>

// Start-up sequence, in this order:
//   1. flat-tree scan: memblock_add() for MEM1 and MEM2, memblock_reserve()
//      for the image, the tree, its reserve map and the ramdisk; then
//      memblock_allow_resize();
//   2. MMU set-up: end of low memory in lowmem_end_addr (or linear_map_end
//      directly) and memblock_set_current_limit() to it;
//   3. setup_per_cpu_areas();
//   4. memory_model_init();
//   5. memory_core_init(): zone lists, hand-over to the buddy allocator with
//      the "Memory:" line, kmem_cache_init(), vmalloc_init(), execmem;
//   6. gfp_allowed_mask = __GFP_BITS_MASK once interrupts are on;
//   7. init call: init_per_zone_wmark_min();
//   8. init thread, after the work queues: memory_statistics_init().
void memory_model_init();
void memory_core_init();
void memory_statistics_init();
// Prints the "Mem-Info:" report of physical memory (filter bit 0: only
// the nodes in the mask; zones above max_zone_idx are left out).
void memory_state_report(unsigned int filter, const void* nodemask, int max_zone_idx);
void* boot_hash_table_alloc(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                            int scale, int flags, unsigned int* hash_shift, unsigned int* hash_mask,
                            unsigned long low_limit, unsigned long high_limit);
#define HASH_EARLY 0x1
#define HASH_ZERO 0x2

// Boot options ("kernelcore=", "movablecore=", "init_on_alloc=",
// "init_on_free=", "check_pages=", slab options); 0 or -22.
int cmdline_parse_kernelcore(char* p);
int cmdline_parse_movablecore(char* p);
int early_init_on_alloc(char* p);
int early_init_on_free(char* p);
int early_check_pages(char* p);
int slab_option_parse(const char* name, const char* value);

extern const u8 empty_zero_page[4096];
extern unsigned long zero_page_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

// "vm" settings; 0 or -22.
int min_free_kbytes_set(int value);
int watermark_scale_factor_set(int value);
int percpu_pagelist_high_fraction_set(int value);

// User pages behind an address range: references (get) or pins, faulting
// pages in unless GUP_NOFAULT; the number of pages taken or an error.
// Pages taken with a get go back with a put, pinned ones with an unpin.
struct page;
struct folio;
struct mm_struct;
struct vm_area_struct;
#define GUP_WRITE 0x1u
#define GUP_GET 0x2u
#define GUP_DUMP 0x4u
#define GUP_FORCE 0x8u
#define GUP_NOWAIT 0x10u
#define GUP_NOFAULT 0x20u
#define GUP_POISON_ERR 0x40u
#define GUP_ANON_ONLY 0x80u
#define GUP_LONGTERM 0x100u
#define GUP_P2P 0x400u
#define GUP_INTR 0x800u
#define GUP_NUMA_HINT 0x1000u
// Internal: set by the entry points only.
#define GUP_TOUCH 0x10000u
#define GUP_RETRIED 0x20000u
#define GUP_REMOTE 0x40000u
#define GUP_PIN 0x80000u
#define GUP_FAST_ONLY 0x100000u
#define GUP_MAY_UNLOCK 0x200000u
#define GUP_POPULATE 0x400000u
long user_pages_get_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages);
long user_pages_pin_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages);
long user_pages_get_remote(mm_struct* mm, unsigned long start, unsigned long nr, unsigned gup_flags, page** pages,
                           int* locked);
long user_pages_pin_remote(mm_struct* mm, unsigned long start, unsigned long nr, unsigned gup_flags, page** pages,
                           int* locked);
long user_pages_get_unlocked(unsigned long start, unsigned long nr, page** pages, unsigned gup_flags);
void unpin_user_page(page* p);
void unpin_folio(folio* f);
void user_folio_unpin_refs(folio* f, int refs);
void unpin_page_array(page** pages, unsigned long n);
void unpin_folio_array(folio** folios, unsigned long n);
void unpin_pages_mark_dirty(page** pages, unsigned long n, bool make_dirty);
void folio_pin_more(folio* f);
// An array of pages or of folios, as the long-term pin check takes them.
struct page_or_folio_array {
    union {
        page** pages;
        folio** folios;
    };
    bool has_folios;
    unsigned long nr;
};
long pin_migrate_out_of_movable(page_or_folio_array* pofs);
int folio_expected_refs(struct page_cache_mapping* m, folio* f);
// Making user memory present: the bytes that could not be faulted in.
size_t user_range_prefault_readable(const char* uaddr, size_t size);
size_t user_range_prefault_writable(char* uaddr, size_t size);
size_t fault_in_subpage_writeable(char* uaddr, size_t size);
size_t user_range_prefault_safe_writable(const char* uaddr, size_t size);
int user_address_fault_in(mm_struct* mm, unsigned long addr, unsigned fault_flags, bool* unlocked);
long area_populate_range(vm_area_struct* a, unsigned long start, unsigned long end, int* locked);
long user_range_populate_advice(mm_struct* mm, unsigned long start, unsigned long end, bool write, int* locked);
page* core_dump_page_get(unsigned long addr, int* locked);

// Another address space's memory (its mmap lock not held): the bytes moved.
#define REMOTE_WRITE GUP_WRITE
#define REMOTE_FORCE GUP_FORCE
#define REMOTE_ANON GUP_ANON_ONLY
long remote_mm_access(mm_struct* mm, unsigned long addr, void* buf, size_t len, unsigned flags);


// The caches of page-table pages (architecture) and of address-space
// records (task creation), set up with the other allocator caches.
void pgtable_cache_init();
void mm_struct_cache_init();
