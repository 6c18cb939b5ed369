// Boot memory: the physical memory allocator used before the page
// allocator exists, and the record of RAM and reservations kept after.
#pragma once

#include <orvex/types.h>

enum memblock_flags : u32 {
    MEMBLOCK_NONE = 0x0,
    MEMBLOCK_HOTPLUG = 0x1,
    MEMBLOCK_MIRROR = 0x2,
    MEMBLOCK_NOMAP = 0x4,
    MEMBLOCK_DRIVER_MANAGED = 0x8,
    MEMBLOCK_RSRV_NOINIT = 0x10,
    MEMBLOCK_RSRV_KERN = 0x20,
    MEMBLOCK_KHO_SCRATCH = 0x40,
};

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    u32 flags;
};

struct memblock_type {
    unsigned long cnt;
    unsigned long max;
    phys_addr_t total_size;
    memblock_region* regions;
    const char* name;
};

struct memblock {
    bool bottom_up;
    phys_addr_t current_limit;
    memblock_type memory;
    memblock_type reserved;
};

extern memblock memblock;
extern bool memblock_debug;
extern bool memblock_can_resize;  // set by memblock_allow_resize

#define INIT_MEMBLOCK_REGIONS 128
#define MEMBLOCK_ALLOC_ANYWHERE ((phys_addr_t)0xffffffff)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_LOW_LIMIT 0

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void* ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type* type, int nid);

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end);
static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align) {
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
static inline void* memblock_alloc(phys_addr_t size, phys_addr_t align) {
    return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
// Allocates or stops the system with "%s: Failed to allocate %pap bytes".
void* memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char* caller);

phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int nid);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_allow_resize();
void memblock_dump_all();
bool reserve_mem_find_by_name(const char* name, phys_addr_t* start, phys_addr_t* size);
int reserve_mem_parse(char* p);  // "reserve_mem=size:align:name"
int memblock_debug_parse(const char* p);  // "memblock=debug"

// Walks RAM in whole frames: for (i = 0; memblock_next_pfn_range(&i, &s, &e);)
bool memblock_next_pfn_range(unsigned long* idx, unsigned long* start_pfn, unsigned long* end_pfn);
// Visits the memory ranges in address order.
void memblock_for_each_memory(void (*fn)(phys_addr_t base, phys_addr_t size, void* data), void* data);
// Walks free ranges (RAM minus reservations), lowest first, in bytes.
bool memblock_next_free_range(unsigned long* idx, phys_addr_t* start, phys_addr_t* end);

// End of boot: hand the free memory to the page allocator, then print the
// "Memory:" line.
void memblock_free_all();
void mem_init_print_info();
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s);
