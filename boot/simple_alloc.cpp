// A small heap over a fixed table of blocks: first fit, blocks are reused
// whole and never split, merged or given back.
#include "ops.h"

namespace {

constexpr u32 ENTRY_IN_USE = 2;
constexpr u32 ENTRY_VALID = 1;

struct alloc_info {
    u32 flags;
    u32 base;
    u32 size;
};
static_assert(sizeof(alloc_info) == 12);

unsigned long alloc_min;
unsigned long tbl_entries;
alloc_info* alloc_tbl;
unsigned long space_left;
unsigned long next_base;

alloc_info* find_in_use(void* ptr) {
    for (unsigned long i = 0; i < tbl_entries; i++) {
        alloc_info& e = alloc_tbl[i];
        if (!(e.flags & ENTRY_VALID)) break;
        if ((e.flags & ENTRY_IN_USE) && e.base == u32(uintptr_t(ptr))) return &e;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void* simple_malloc(unsigned long size) {
    if (size == 0 || size > ~0ul - alloc_min) return nullptr;
    size = (size + alloc_min - 1) & ~(alloc_min - 1);
    for (unsigned long i = 0; i < tbl_entries; i++) {
        alloc_info& e = alloc_tbl[i];
        if (!(e.flags & ENTRY_VALID)) {
            if (size > space_left) return nullptr;
            e = alloc_info{ENTRY_VALID | ENTRY_IN_USE, u32(next_base), u32(size)};
            next_base += size;
            space_left -= size;
            return reinterpret_cast<void*>(uintptr_t(e.base));
        }
        if (!(e.flags & ENTRY_IN_USE) && e.size >= size) {
            e.flags |= ENTRY_IN_USE;
            return reinterpret_cast<void*>(uintptr_t(e.base));
        }
    }
    return nullptr;
}

void simple_free(void* ptr) {
    if (alloc_info* e = find_in_use(ptr)) e->flags &= ~ENTRY_IN_USE;
}

void* simple_realloc(void* ptr, unsigned long size) {
    if (size == 0) {
        simple_free(ptr);
        return nullptr;
    }
    if (!ptr) return simple_malloc(size);
    alloc_info* e = find_in_use(ptr);
    if (!e) return nullptr;
    if (size <= e->size) return ptr;
    void* grown = simple_malloc(size);
    if (!grown) return nullptr;
    memcpy(grown, ptr, e->size);
    e->flags &= ~ENTRY_IN_USE;
    return grown;
}

void* simple_alloc_init(char* base, unsigned long heap_size, unsigned long granularity,
                        unsigned long max_allocs) {
    unsigned long start = uintptr_t(base), end = start + heap_size;
    alloc_min = granularity;
    tbl_entries = max_allocs;
    alloc_tbl = reinterpret_cast<alloc_info*>((start + 7) & ~7ul);
    memset(alloc_tbl, 0, max_allocs * sizeof(alloc_info));
    unsigned long tbl_end = uintptr_t(alloc_tbl + max_allocs);
    next_base = (tbl_end + granularity - 1) & ~(granularity - 1);
    space_left = next_base < end ? (end - next_base) & ~(granularity - 1) : 0;

    platform_ops.malloc = simple_malloc;
    platform_ops.free = simple_free;
    platform_ops.realloc = simple_realloc;
    return reinterpret_cast<void*>(next_base);
}

}  // extern "C"
