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
// pages in unless FOLL_NOFAULT; the number of pages taken or an error.
struct page;
#define FOLL_WRITE 0x1u
#define FOLL_NOFAULT 0x20u
#define FOLL_PCI_P2PDMA 0x400u
long user_pages_get_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages);
long user_pages_pin_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages);
void unpin_user_page(page* p);

// Another address space's memory (its mmap lock not held): the bytes moved.
struct mm_struct;
#define REMOTE_WRITE 0x1u
#define REMOTE_FORCE 0x8u
#define REMOTE_ANON 0x80u
long remote_mm_access(mm_struct* mm, unsigned long addr, void* buf, size_t len, unsigned flags);


// The caches of page-table pages (architecture) and of address-space
// records (task creation), set up with the other allocator caches.
void pgtable_cache_init();
void mm_struct_cache_init();
