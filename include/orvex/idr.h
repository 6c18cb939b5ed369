// ID maps.  An idr maps small non-negative integers to pointers; an ida
// hands out bare integers, packed as bitmaps into an XArray (one slot covers
// 1024 IDs).
#pragma once

#include <orvex/radix-tree.h>

// Both allocators rest on tree structures that mark free slots, so finding an unused ID is a
// search for a mark. An idr keeps a pointer for each ID; an ida keeps only bits. Each must be
// initialised, statically or at run time, before its first allocation.
struct idr {
    radix_tree_root idr_rt;
    u32 idr_base;
    u32 idr_next;
};

// An ID map whose head slot is free.
#define IDR_RT_MARKER (ROOT_IS_IDR | XA_FLAGS_MARK(IDR_FREE))
#define IDR_INIT_BASE(base) {{IDR_RT_MARKER, nullptr, {}}, (base), 0}
#define IDR_INIT IDR_INIT_BASE(0)
#define DEFINE_IDR(name) idr name = IDR_INIT

static inline void idr_init_base(idr* map, int base) {
    map->idr_rt.flags = IDR_RT_MARKER;
    map->idr_rt.head = nullptr;
    map->idr_base = (u32)base;
    map->idr_next = 0;
}
static inline void idr_init(idr* map) { idr_init_base(map, 0); }
// A null head is not enough: an ID allocated with a null pointer can leave the head null and show
// only as a cleared IDR_FREE mark.
static inline bool idr_is_empty(const idr* map) {
    return radix_tree_empty(&map->idr_rt) && radix_tree_tagged(&map->idr_rt, IDR_FREE);
}

int idr_alloc(idr* map, void* ptr, int start, int end, gfp_t gfp);
int idr_alloc_from(idr* map, void* ptr, u32* id, u32 max, gfp_t gfp);
int idr_alloc_cyclic(idr* map, void* ptr, int start, int end, gfp_t gfp);
void* idr_find(const idr* map, u32 id);
void* idr_remove(idr* map, u32 id);
void* idr_replace(idr* map, void* ptr, u32 id);
void* idr_next_entry(const idr* map, u32* id);
void* idr_get_next(const idr* map, int* id);
int idr_for_each(const idr* map, int (*fn)(int id, void* p, void* data), void* data);
void idr_destroy(idr* map);

// idr_get_next moves id up to the next used ID: with 3 and 7 in use, id goes 0 to 3, then 4 to 7,
// then 8 ends the loop with entry null. id must be an int, as its address is passed.
#define idr_for_each_entry(map, entry, id)                                      \
    for (id = 0; ((entry) = idr_get_next(map, &(id))) != nullptr; id += 1U)

// ---- IDA ----
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / 4)
// 128 bytes are 32 words of 32 bits, 1024 in all. ID 2500 falls in slot 2 at bit 452, which is
// word 14, bit 4.
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * 32)
#define BITS_PER_XA_VALUE 31

struct ida_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
    xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT {XARRAY_INIT(IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) ida name = IDA_INIT

static inline void ida_init(ida* a) { xa_init_flags(&a->xa, IDA_INIT_FLAGS); }
static inline bool ida_is_empty(const ida* a) { return xa_empty(&a->xa); }

int ida_alloc_range(ida* a, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(ida* a, unsigned int id);
int ida_find_first_range(ida* a, unsigned int min, unsigned int max);
void ida_destroy(ida* a);
static inline int ida_alloc(ida* a, gfp_t gfp) { return ida_alloc_range(a, 0, ~0u, gfp); }
static inline int ida_alloc_min(ida* a, unsigned int min, gfp_t gfp) { return ida_alloc_range(a, min, ~0u, gfp); }
static inline int ida_alloc_max(ida* a, unsigned int max, gfp_t gfp) { return ida_alloc_range(a, 0, max, gfp); }
