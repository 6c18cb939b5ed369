// Dynamic per-CPU memory (one processor: one copy).
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

#define PCPU_MIN_ALLOC_SIZE 4u
#define PCPU_UNIT_SIZE (32u << 10)

void* pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp_mask);
void free_percpu(void* ptr);
// Boot: carves the first chunk from boot memory.
void setup_per_cpu_areas();
// The first chunk's layout as the set-up chose it.
struct pcpu_first_chunk_geometry {
    int nr_groups;
    void* base;
    size_t unit_size, static_size, reserved_size, dyn_size;
    int cpu0_units;  // units processor 0 is mapped to
};
// The condition the layout fails, or null when it is usable.
const char* pcpu_first_chunk_check(const pcpu_first_chunk_geometry& g);
// The layout's sizes and group/unit map, at log level `lvl`.
void pcpu_alloc_info_dump(const char* lvl, const pcpu_first_chunk_geometry& g);
// The report of a layout that failed its check (the set-up then stops).
void pcpu_first_chunk_report(const char* fault, const pcpu_first_chunk_geometry& g);
bool is_percpu_addr(const void* addr);

static inline void* __alloc_percpu(size_t size, size_t align) {
    return pcpu_alloc_noprof(size, align, false, GFP_KERNEL);
}
static inline void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
    return pcpu_alloc_noprof(size, align, false, gfp);
}
#define alloc_percpu(type) ((type*)__alloc_percpu(sizeof(type), alignof(type)))
#define alloc_percpu_gfp(type, gfp) ((type*)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))
// One processor: the per-CPU address is the object itself.
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define this_cpu_ptr(ptr) (ptr)
