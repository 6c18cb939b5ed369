// Boot memory: sorted, non-overlapping region lists of RAM ("memory") and
// of memory in use ("reserved"); allocation from their difference before
// the page allocator exists, and the hand-over to it at the end of boot.
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "mm_internal.h"

namespace {

// Kept as a u64 because 2^32 does not fit the 32-bit phys_addr_t; it closes the gap after the last
// reserved region.
constexpr u64 PHYS_END = 1ull << 32;  // one past the highest physical address

// The lists start out in static arrays, since regions have to be recorded before there is memory
// to allocate from. double_array compares against these two names so that it never tries to free
// them.
memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS];
// Tells whether a list's current array came from kmalloc, which decides between kfree and
// memblock_phys_free when double_array replaces it.
bool memory_in_slab, reserved_in_slab;

// A size of 0 marks a free slot, so a filled entry must have a nonzero size. The name is stored
// with its terminating NUL, leaving 15 usable characters.
struct reserve_mem_entry {
    char name[16];
    phys_addr_t start;
    phys_addr_t size;
};
reserve_mem_entry reserve_mem_table[8];

#define memblock_dbg(...)                          \
    do {                                           \
        if (memblock_debug) pr_info(__VA_ARGS__);  \
    } while (0)

// Widened before adding, so a region that reaches the top of the address space gets an end above
// its base instead of wrapping.
inline u64 rgn_end(const memblock_region& r) { return (u64)r.base + r.size; }

// Size clamped so that base + size stays below 2^32.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t size) {
    // For base 0xfffff000 and size 0x1000 the sum is 2^32, so the size becomes 0xfff and the end
    // 0xffffffff, which still fits in 32 bits.
    return (u64)base + size > 0xffffffffull ? 0xffffffffu - base : size;
}

bool& in_slab_flag(memblock_type* type) {
    return type == &memblock.memory ? memory_in_slab : reserved_in_slab;
}

// Opens a slot at idx by shifting the tail up one place. The caller must have made room beforehand
// and must pick idx so that the list stays sorted. Pointers to regions at or above idx refer to
// different entries afterwards.
void insert_region(memblock_type* type, unsigned long idx, phys_addr_t base, phys_addr_t size,
                   u32 flags) {
    BUG_ON(type->cnt >= type->max);
    memblock_region* r = &type->regions[idx];
    memmove(r + 1, r, (type->cnt - idx) * sizeof(*r));
    r->base = base;
    r->size = size;
    r->flags = flags;
    type->cnt++;
    type->total_size += size;
}

// Closes the gap by shifting the tail down, so indexes above r drop by one. When the last region
// goes, entry 0 is zeroed and the running total must have come back to 0.
void remove_region(memblock_type* type, unsigned long r) {
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;
    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->regions[0] = {0, 0, 0};
    }
}

// Joins neighbours that touch and have equal flags. The index stays put after a join, so a run
// such as [0x1000,0x2000), [0x2000,0x3000), [0x3000,0x4000) collapses into its first entry.
// total_size is untouched because the bytes covered do not change. Overlapping neighbours mean the
// list is corrupt and stop the kernel.
void merge_regions(memblock_type* type) {
    unsigned long i = 0;
    while (i + 1 < type->cnt) {
        memblock_region* a = &type->regions[i];
        memblock_region* b = &type->regions[i + 1];
        if (rgn_end(*a) != b->base || a->flags != b->flags) {
            BUG_ON(rgn_end(*a) > b->base);
            i++;
            continue;
        }
        a->size += b->size;
        memmove(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
        type->cnt--;
    }
}

// The flags work in two directions. Asking for MIRROR or KHO_SCRATCH narrows the search to regions
// that have the flag, while NOMAP and DRIVER_MANAGED regions are left out unless the caller asks
// for them.
bool region_suits(const memblock_region& m, u32 flags) {
    if ((flags & MEMBLOCK_MIRROR) && !(m.flags & MEMBLOCK_MIRROR)) return false;
    if (!(flags & MEMBLOCK_NOMAP) && (m.flags & MEMBLOCK_NOMAP)) return false;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (m.flags & MEMBLOCK_DRIVER_MANAGED)) return false;
    if ((flags & MEMBLOCK_KHO_SCRATCH) && !(m.flags & MEMBLOCK_KHO_SCRATCH)) return false;
    return true;
}

// Free ranges (memory minus reserved), lowest first.  `mi` walks memory
// regions, `ri` the gaps before each reserved region (gap cnt: after the last).
struct free_iter {
    long mi = 0, ri = 0;
};

// Gap ri runs from the end of reserved region ri-1 to the start of region ri. With memory
// [0x1000,0x9000) and [0x3000,0x4000) reserved, the calls give [0x1000,0x3000), then
// [0x4000,0x9000), then false. Two touching reserved regions with different flags have an empty
// gap between them, which can come out as a range with start equal to end, so callers must cope
// with that.
bool next_free(free_iter& it, u32 flags, u64* out_start, u64* out_end) {
    memblock_type* mem = &memblock.memory;
    memblock_type* res = &memblock.reserved;
    for (; it.mi < (long)mem->cnt; it.mi++) {
        const memblock_region& m = mem->regions[it.mi];
        if (!region_suits(m, flags)) continue;
        u64 mbase = m.base, mend = rgn_end(m);
        // ri is not rewound when mi moves on: both lists are sorted, so a gap that ends below this
        // memory region cannot matter to a later one.
        for (; it.ri <= (long)res->cnt; it.ri++) {
            u64 r_start = it.ri ? rgn_end(res->regions[it.ri - 1]) : 0;
            u64 r_end = it.ri < (long)res->cnt ? res->regions[it.ri].base : PHYS_END;
            if (r_start >= mend) break;
            if (mbase < r_end) {
                *out_start = max(mbase, r_start);
                *out_end = min(mend, r_end);
                // Step past whichever side ends first. The other one may still overlap the next
                // entry and has to be looked at again by the next call.
                if (mend <= r_end) it.mi++;
                else it.ri++;
                return true;
            }
        }
    }
    return false;
}

// Starts at the last memory region and the gap after the last reserved one. The positions are
// taken from the counts at construction, so the lists must not change during a walk.
struct free_iter_rev {
    long mi, ri;
    free_iter_rev() : mi((long)memblock.memory.cnt - 1), ri((long)memblock.reserved.cnt) {}
};

// Mirror image of next_free, giving the highest range first. After a hit it steps down whichever
// side begins later, as the other may reach further down.
bool prev_free(free_iter_rev& it, u32 flags, u64* out_start, u64* out_end) {
    memblock_type* mem = &memblock.memory;
    memblock_type* res = &memblock.reserved;
    for (; it.mi >= 0; it.mi--) {
        const memblock_region& m = mem->regions[it.mi];
        if (!region_suits(m, flags)) continue;
        u64 mbase = m.base, mend = rgn_end(m);
        if (!m.size) continue;
        for (; it.ri >= 0; it.ri--) {
            u64 r_start = it.ri ? rgn_end(res->regions[it.ri - 1]) : 0;
            u64 r_end = it.ri < (long)res->cnt ? res->regions[it.ri].base : PHYS_END;
            if (r_end <= mbase) break;
            if (mend > r_start) {
                *out_start = max(mbase, r_start);
                *out_end = min(mend, r_end);
                if (mbase >= r_start) it.mi--;
                else it.ri--;
                return true;
            }
        }
    }
    return false;
}

// Returns the lowest fitting address when bottom_up is set, otherwise the highest, and 0 when
// nothing fits. It only searches; the range is not taken until the caller reserves it. align must
// be a power of two for the masks to work.
phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, u64 start, u64 end, u32 flags) {
    // The order of these two tests matters: current_limit may itself be MEMBLOCK_ALLOC_ANYWHERE,
    // its initial value, and the second test then turns it into the real end.
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == 1) end = memblock.current_limit;
    if (end == MEMBLOCK_ALLOC_ANYWHERE) end = PHYS_END;
    // Page 0 is never offered, because address 0 is the failure value.
    start = max(start, (u64)PAGE_SIZE);
    // Keeps the window from being inverted, so the clamps below turn a free range outside it into
    // an empty one.
    end = max(start, end);
    u64 s, e;
    if (memblock.bottom_up) {
        free_iter it;
        while (next_free(it, flags, &s, &e)) {
            s = clamp(s, start, end);
            e = clamp(e, start, end);
            u64 cand = (s + align - 1) & ~((u64)align - 1);
            if (cand < e && e - cand >= size) return (phys_addr_t)cand;
        }
        return 0;
    }
    free_iter_rev it;
    while (prev_free(it, flags, &s, &e)) {
        s = clamp(s, start, end);
        e = clamp(e, start, end);
        // Without this test e - size would wrap below zero. For free [0x4000,0x9000), size 0x1800
        // and align 0x1000, e - size is 0x7800, which rounds down to 0x7000 and is accepted.
        if (e < size) continue;
        u64 cand = (e - size) & ~((u64)align - 1);
        if (cand >= s) return (phys_addr_t)cand;
    }
    return 0;
}

// Declared early because the two call each other: add_range grows a full array through
// double_array, which in turn records the new array as reserved through add_range.
int add_range(memblock_type* type, phys_addr_t base, phys_addr_t size, int nid, u32 flags);

int double_array(memblock_type* type, phys_addr_t new_area_start, phys_addr_t new_area_size) {
    // Before memblock_allow_resize has been called, a full array is fatal rather than an error
    // return.
    if (!memblock_can_resize) panic("memblock: cannot resize %s array\n", type->name);
    size_t old_size = type->max * sizeof(memblock_region);
    size_t new_size = old_size << 1;
    size_t old_alloc_size = PAGE_ALIGN(old_size);
    size_t new_alloc_size = PAGE_ALIGN(new_size);
    bool use_slab = slab_ready();
    memblock_region* new_array;
    phys_addr_t addr;
    if (use_slab) {
        new_array = (memblock_region*)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? __pa(new_array) : 0;
    } else {
        if (type == &memblock.memory) {
            addr = find_in_range_node(new_alloc_size, PAGE_SIZE, (u64)new_area_start + new_area_size,
                                      memblock.current_limit, MEMBLOCK_NONE);
            if (!addr && new_area_size)
                addr = find_in_range_node(new_alloc_size, PAGE_SIZE, 0,
                                          min(new_area_start, memblock.current_limit), MEMBLOCK_NONE);
        } else {
            addr = find_in_range_node(new_alloc_size, PAGE_SIZE, 0, memblock.current_limit,
                                      MEMBLOCK_NONE);
        }
        new_array = addr ? (memblock_region*)__va(addr) : nullptr;
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
               (long)type->max, (long)type->max * 2);
        return -1;
    }
    phys_addr_t last = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2,
                 &addr, &last);
    // type->max is still the old count here, so the copy fills the lower half and the memset
    // clears the upper half.
    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->max, 0, old_size);
    memblock_region* old_array = type->regions;
    bool old_in_slab = in_slab_flag(type);
    // The new array goes live before the old one is freed and the new one reserved, since both of
    // those steps may edit this very list and need its extra room.
    type->regions = new_array;
    type->max <<= 1;
    in_slab_flag(type) = use_slab;
    // An array taken from memblock was reserved in whole pages, so old_alloc_size, not old_size,
    // is given back.
    if (old_in_slab)
        kfree(old_array);
    else if (old_array != memory_init_regions && old_array != reserved_init_regions)
        memblock_phys_free(__pa(old_array), old_alloc_size);
    // Memory found by searching belongs to nobody until it is reserved; failing to record it would
    // let a later search hand out the live array.
    if (!use_slab) BUG_ON(add_range(&memblock.reserved, addr, new_alloc_size, -1, MEMBLOCK_RSRV_KERN));
    return 0;
}

// Adds only the parts of the range that the list does not cover yet. The first pass counts those
// pieces, the array is grown if needed, and the second pass inserts them. Adding [0x1000,0x5000)
// over an existing [0x2000,0x3000) makes two pieces, [0x1000,0x2000) and [0x3000,0x5000), which
// merge into one region if the flags agree. Parts already present keep their old flags, and a
// range that is wholly covered changes nothing.
int add_range(memblock_type* type, phys_addr_t base, phys_addr_t size, int, u32 flags) {
    size = cap_size(base, size);
    if (!size) return 0;
    u64 end = (u64)base + size;
    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->regions[0] = {base, size, flags};
        type->cnt = 1;
        type->total_size = size;
        return 0;
    }
    bool insert = false;
    for (;;) {
        u64 cur = base;
        int nr_new = 0;
        unsigned long idx;
        for (idx = 0; idx < type->cnt; idx++) {
            memblock_region* r = &type->regions[idx];
            // Copied out because r refers to the newly inserted piece once insert_region has
            // shifted the array, while cur must still advance by the old region's end.
            u64 rbase = r->base, rend = rgn_end(*r);
            if (rbase >= end) break;
            if (rend <= cur) continue;
            if (rbase > cur) {
                if (flags) WARN_ON(flags != r->flags);
                nr_new++;
                // The insertion pushes the existing region up one slot; idx++ follows it so that
                // the loop does not visit it twice.
                if (insert) insert_region(type, idx++, (phys_addr_t)cur, (phys_addr_t)(rbase - cur), flags);
            }
            cur = min(rend, end);
        }
        // Whatever is left after the last overlapping region is the final piece.
        if (cur < end) {
            nr_new++;
            if (insert) insert_region(type, idx, (phys_addr_t)cur, (phys_addr_t)(end - cur), flags);
        }
        if (!nr_new) return 0;
        if (!insert) {
            // Tested again after each doubling, because growing the reserved list can add an entry
            // for its own new array. The second pass walks the list afresh and does not rely on
            // positions from the first.
            while (type->cnt + nr_new > type->max)
                if (double_array(type, base, size) < 0) return -12;
            insert = true;
        } else {
            merge_regions(type);
            return 0;
        }
    }
}

// Splits regions at the edges of the range so that it is covered by whole entries, and returns
// them as indexes from start_rgn up to but not including end_rgn. Both are 0 when nothing
// overlaps. Isolating [0x3000,0x5000) in [0x1000,0x9000) leaves three regions and yields 1 and 2.
int isolate_range(memblock_type* type, phys_addr_t base, phys_addr_t size, long* start_rgn,
                  long* end_rgn) {
    size = cap_size(base, size);
    u64 end = (u64)base + size;
    *start_rgn = *end_rgn = 0;
    if (!size) return 0;
    // A range has two edges and each can split one region, so two spare slots are enough. They are
    // demanded up front, so the loop below never has to grow the array.
    while (type->cnt + 2 > type->max)
        if (double_array(type, base, size) < 0) return -12;
    for (long idx = 0; idx < (long)type->cnt; idx++) {
        memblock_region* r = &type->regions[idx];
        u64 rbase = r->base, rend = rgn_end(*r);
        if (rbase >= end) break;
        if (rend <= base) continue;
        if (rbase < base) {
            // Split off the part below the range; look at the rest again.
            r->base = base;
            r->size -= base - rbase;
            // insert_region adds the size of the split-off part again, so it is taken out of the
            // total first.
            type->total_size -= base - rbase;
            insert_region(type, idx, (phys_addr_t)rbase, (phys_addr_t)(base - rbase), r->flags);
        } else if (rend > end) {
            r->base = (phys_addr_t)end;
            r->size -= end - rbase;
            type->total_size -= end - rbase;
            // The part inside the range now sits at idx and the rest above it. Stepping back makes
            // the loop visit idx again and record that part.
            insert_region(type, idx--, (phys_addr_t)rbase, (phys_addr_t)(end - rbase), r->flags);
        } else {
            if (!*end_rgn) *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

int remove_range(memblock_type* type, phys_addr_t base, phys_addr_t size) {
    long start, end;
    int ret = isolate_range(type, base, size, &start, &end);
    if (ret) return ret;
    // Goes from the top down, so that each removal leaves the lower indexes valid.
    for (long i = end - 1; i >= start; i--) remove_region(type, i);
    return 0;
}

// Works on the memory list only. Marking the middle of a region splits it in three; the merge
// afterwards makes it one again when the flag is cleared and the neighbours' flags match.
int setclear_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag) {
    memblock_type* type = &memblock.memory;
    long start, end;
    int ret = isolate_range(type, base, size, &start, &end);
    if (ret) return ret;
    for (long i = start; i < end; i++) {
        if (set) type->regions[i].flags |= flag;
        else type->regions[i].flags &= ~flag;
    }
    merge_regions(type);
    return 0;
}

// max_addr is a hard bound, lowered to current_limit, but min_addr is only a preference: if
// nothing fits above it, the search is repeated from the bottom. The result is a linear-map
// pointer, or null.
void* alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                     int nid) {
    if (max_addr > memblock.current_limit) max_addr = memblock.current_limit;
    phys_addr_t a = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, false);
    if (!a && min_addr) a = memblock_alloc_range_nid(size, align, 0, max_addr, nid, false);
    return a ? __va(a) : nullptr;
}

// Reads a decimal or 0x-prefixed number with an optional K, M or G suffix, and points end at the
// first character not used. An empty string leaves end equal to s, which the caller takes as a
// missing number.
unsigned long long parse_size(const char* s, const char** end) {
    unsigned long long v = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; s += 2; }
    for (;; s++) {
        int d;
        if (*s >= '0' && *s <= '9') d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
        else break;
        v = v * base + d;
    }
    switch (*s) {
    // Each suffix falls through to the smaller ones, adding 10 bits per step: 4M is shifted twice
    // and gives 4194304.
    case 'G': case 'g': v <<= 10; [[fallthrough]];
    case 'M': case 'm': v <<= 10; [[fallthrough]];
    case 'K': case 'k': v <<= 10; s++; break;
    default: break;
    }
    *end = s;
    return v;
}

}  // namespace

struct memblock memblock = {
    false,
    MEMBLOCK_ALLOC_ANYWHERE,
    {0, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"},
    {0, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"},
};
// Turned on by memblock_debug_parse; it gates memblock_dbg and memblock_dump_all.
bool memblock_debug;
bool memblock_can_resize;

void memblock_allow_resize() { memblock_can_resize = true; }

int memblock_add(phys_addr_t base, phys_addr_t size) {
    phys_addr_t last = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &last, __builtin_return_address(0));
    return add_range(&memblock.memory, base, size, -1, 0);
}

int memblock_remove(phys_addr_t base, phys_addr_t size) {
    return remove_range(&memblock.memory, base, size);
}

// The range is not checked against the memory list, so addresses outside RAM can be reserved too.
// nid appears only in the debug line, as regions store no node.
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags) {
    phys_addr_t last = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &last, nid, flags,
                 __builtin_return_address(0));
    return add_range(&memblock.reserved, base, size, nid, flags);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) {
    return __memblock_reserve(base, size, -1, MEMBLOCK_NONE);
}

// Before the slab allocator is up this only edits the reserved list, which makes the range
// available to later searches.
int memblock_phys_free(phys_addr_t base, phys_addr_t size) {
    phys_addr_t last = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &last, __builtin_return_address(0));
    int ret = remove_range(&memblock.reserved, base, size);
    // Partial pages at either end are not released: with 4 KiB pages, base 0x1800 and size 0x2000
    // free just frame 2.
    if (ret || !slab_ready()) return ret;
    // Late frees go straight to the page allocator, whole pages only.
    for (unsigned long pfn = PFN_UP(base); pfn < PFN_DOWN((u64)base + size) && pfn_valid(pfn); pfn++)
        free_reserved_page(pfn_to_page(pfn));
    return 0;
}

// ptr must be a linear-map address, as returned by the memblock_alloc functions; null is ignored.
void memblock_free(void* ptr, size_t size) {
    if (ptr) memblock_phys_free(__pa(ptr), size);
}

// region_suits does not look at the hotplug flag, so marked regions still serve allocations. A
// NOMAP region, by contrast, is passed over, and memblock_free_all marks its frames reserved.
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, false, MEMBLOCK_NOMAP); }
int memblock_set_node(phys_addr_t, phys_addr_t, memblock_type*, int) { return 0; }

// Returns a physical address, or 0 on failure. Once the slab allocator is up, the request goes
// there instead, and align, start and end play no part.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, bool exact_nid) {
    if (slab_ready()) {
        WARN_ONCE(true, "memblock allocation after the slab allocator is up\n");
        void* p = kzalloc_node(size, GFP_NOWAIT, nid);
        return p ? __pa(p) : 0;
    }
    if (!align) {
        dump_stack();
        align = 32;
    }
    u32 flags = MEMBLOCK_NONE;
    phys_addr_t found = find_in_range_node(size, align, start, end, flags);
    // The range belongs to the caller only once it is reserved. MEMBLOCK_RSRV_KERN is what lets
    // memblock_reserved_kern_size count it later.
    if (found && !__memblock_reserve(found, size, nid, MEMBLOCK_RSRV_KERN)) return found;
    (void)exact_nid;  // one node: the any-node retry would search the same memory
    return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end) {
    // Widened copies, because %llu reads a 64-bit argument and phys_addr_t is narrower.
    u64 sz = size, al = align;
    memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, sz, al,
                 &start, &end, __builtin_return_address(0));
    return memblock_alloc_range_nid(size, align, start, end, -1, false);
}

// Unlike memblock_alloc_try_nid this does not clear the memory, so the caller must initialise it.
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid) {
    u64 sz = size, al = align;
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, sz, al,
                 nid, &min_addr, &max_addr, __builtin_return_address(0));
    return alloc_internal(size, align, min_addr, max_addr, nid);
}

void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid) {
    u64 sz = size, al = align;
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, sz, al,
                 nid, &min_addr, &max_addr, __builtin_return_address(0));
    void* p = alloc_internal(size, align, min_addr, max_addr, nid);
    if (p) memset(p, 0, size);
    return p;
}

// For boot allocations that the kernel cannot go on without; callers need no null check.
void* memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char* caller) {
    void* p = memblock_alloc(size, align);
    if (!p) panic("%s: Failed to allocate %pap bytes\n", caller, &size);
    return p;
}

// Counts NOMAP regions too, so it can exceed what the page allocator will receive.
phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.cnt ? memblock.memory.regions[0].base : 0; }
phys_addr_t memblock_end_of_DRAM() {
    if (!memblock.memory.cnt) return 0;
    u64 e = rgn_end(memblock.memory.regions[memblock.memory.cnt - 1]);
    // An end of 2^32 would become 0 if it were simply narrowed.
    return e >= PHYS_END ? 0xffffffffu : (phys_addr_t)e;
}

// Binary search over the half-open index range [lo, hi), which relies on the list being sorted and
// free of overlaps. Returns -1 for an address in a hole.
static long search_region(memblock_type* type, phys_addr_t addr) {
    long lo = 0, hi = (long)type->cnt;
    while (lo < hi) {
        long mid = (lo + hi) / 2;
        const memblock_region& r = type->regions[mid];
        if (addr < r.base) hi = mid;
        else if ((u64)addr >= rgn_end(r)) lo = mid + 1;
        else return mid;
    }
    return -1;
}

bool memblock_is_memory(phys_addr_t addr) { return search_region(&memblock.memory, addr) >= 0; }

// The whole range must lie in a single region. One that runs from a plain region into a touching
// NOMAP region is therefore refused, though both are memory.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
    long idx = search_region(&memblock.memory, base);
    if (idx < 0) return false;
    u64 end = (u64)base + cap_size(base, size);
    return end <= rgn_end(memblock.memory.regions[idx]);
}

// Any overlap is enough here, whereas memblock_is_region_memory wants the range fully covered.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
    u64 end = (u64)base + size;
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region& r = memblock.reserved.regions[i];
        if (r.base < end && rgn_end(r) > base) return true;
    }
    return false;
}

phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int) {
    phys_addr_t total = 0;
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region& r = memblock.reserved.regions[i];
        if (!(r.flags & MEMBLOCK_RSRV_KERN)) continue;
        if (r.base >= limit) break;
        // A region across the limit counts only up to it: [0x2000,0x5000) with limit 0x3000 adds
        // 0x1000.
        total += (phys_addr_t)min(rgn_end(r), (u64)limit) - r.base;
    }
    return total;
}

// Bounds requests that go through alloc_internal or pass MEMBLOCK_ALLOC_ACCESSIBLE. An explicit
// end given to memblock_phys_alloc_range is not lowered to it.
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }

// The limit is an amount of RAM, not an address. With memory [0,0x4000) and [0x10000,0x20000) and
// limit 0x6000, the first region uses 0x4000 and the other 0x2000 ends at 0x12000; both lists are
// cut from there up.
void memblock_enforce_memory_limit(phys_addr_t limit) {
    if (!limit) return;
    phys_addr_t max_addr = 0;
    u64 left = limit;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region& r = memblock.memory.regions[i];
        if (left <= r.size) {
            max_addr = r.base + (phys_addr_t)left;
            break;
        }
        left -= r.size;
    }
    // Still 0 when there is less RAM than the limit, so nothing needs cutting.
    if (!max_addr) return;
    remove_range(&memblock.memory, max_addr, 0xffffffffu - max_addr);
    remove_range(&memblock.reserved, max_addr, 0xffffffffu - max_addr);
}

// Start with *idx at 0 and call until it returns false. Only whole pages are reported, end
// exclusive: with 4 KiB pages [0x1800,0x4800) gives frames 2 to 4. Regions without a whole page
// are skipped.
bool memblock_next_pfn_range(unsigned long* idx, unsigned long* start_pfn, unsigned long* end_pfn) {
    while (*idx < memblock.memory.cnt) {
        const memblock_region& r = memblock.memory.regions[(*idx)++];
        unsigned long s = PFN_UP((u64)r.base), e = (unsigned long)(rgn_end(r) >> PAGE_SHIFT);
        if (s >= e) continue;
        *start_pfn = s;
        *end_pfn = e;
        return true;
    }
    return false;
}

// Walks free ranges with an index packing both list positions.
bool memblock_next_free_range(unsigned long* idx, phys_addr_t* start, phys_addr_t* end) {
    // The memory position sits in the low 16 bits and the gap position above them, so 0x20001
    // means region 1, gap 2. The memory position must stay below 65536 or it would spill into the
    // other. Start with 0, and do not change the lists between calls.
    free_iter it;
    it.mi = (long)(*idx & 0xffff);
    it.ri = (long)(*idx >> 16);
    u64 s, e;
    if (!next_free(it, MEMBLOCK_NONE, &s, &e)) return false;
    *idx = (unsigned long)it.mi | ((unsigned long)it.ri << 16);
    *start = (phys_addr_t)s;
    *end = e >= PHYS_END ? 0xffffffffu : (phys_addr_t)e;
    return true;
}

// The list is read live on each step, so fn must not add or remove memory regions.
void memblock_for_each_memory(void (*fn)(phys_addr_t base, phys_addr_t size, void* data), void* data) {
    for (unsigned long i = 0; i < memblock.memory.cnt; i++)
        fn(memblock.memory.regions[i].base, memblock.memory.regions[i].size, data);
}

static void dump_type(memblock_type* type) {
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        memblock_region* r = &type->regions[i];
        phys_addr_t last = r->base + r->size - 1;
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)i, &r->base,
                &last, &r->size, "", r->flags);
    }
}

void memblock_dump_all() {
    if (!memblock_debug) return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
            &memblock.reserved.total_size);
    dump_type(&memblock.memory);
    dump_type(&memblock.reserved);
}

// Looks for the word at every position, so it is found anywhere in a longer option string. A null
// p is accepted.
int memblock_debug_parse(const char* p) {
    for (; p && *p; p++)
        if (!strncmp(p, "debug", 5)) memblock_debug = true;
    return 0;
}

// Leaves start and size untouched when the name is not found.
bool reserve_mem_find_by_name(const char* name, phys_addr_t* start, phys_addr_t* size) {
    for (auto& e : reserve_mem_table) {
        if (e.size && !strncmp(e.name, name, sizeof(e.name))) {
            *start = e.start;
            *size = e.size;
            return true;
        }
    }
    return false;
}

// Parses size:align:name and reserves that much memory under the name. For example, 4M:4096:log
// reserves 4194304 bytes aligned to 4096 as "log". The slot is filled only after the allocation
// succeeds, so a refused request leaves the table as it was.
int reserve_mem_parse(char* p) {
    reserve_mem_entry* slot = nullptr;
    for (auto& e : reserve_mem_table)
        if (!e.size) { slot = &e; break; }
    if (!slot) {
        pr_err("reserve_mem: no more room for reserved memory\n");
        return -16;
    }
    const char* s = p;
    // The block below ends the scope of its variables before the label, since C++ forbids a goto
    // from jumping past their initialisation into their scope.
    if (!s || !*s) goto malformed;
    {
        const char* end;
        unsigned long long size = parse_size(s, &end);
        // A size above 32 bits must be refused here, as the cast to phys_addr_t further down would
        // silently cut it.
        if (end == s || *end != ':' || !size || size > 0xffffffffull) goto malformed;
        s = end + 1;
        unsigned long long align = parse_size(s, &end);
        if (end == s || *end != ':') goto malformed;
        // An alignment of 0 picks the default here, which avoids the stack dump that
        // memblock_alloc_range_nid makes for it.
        if (!align) align = 32;
        s = end + 1;
        size_t len = strlen(s);
        if (!len || len >= sizeof(slot->name)) goto malformed;
        phys_addr_t ds, dz;
        if (reserve_mem_find_by_name(s, &ds, &dz)) {
            pr_err("reserve_mem: name \"%s\" was already used\n", s);
            return -22;
        }
        phys_addr_t start = memblock_phys_alloc_range((phys_addr_t)size, (phys_addr_t)align, 0,
                                                      MEMBLOCK_ALLOC_ACCESSIBLE);
        if (!start) {
            pr_err("reserve_mem: memblock allocation failed\n");
            return -12;
        }
        memcpy(slot->name, s, len + 1);
        slot->start = start;
        slot->size = (phys_addr_t)size;
        return 0;
    }
malformed:
    pr_err("reserve_mem: empty or malformed parameter\n");
    return -22;
}

// --- Hand-over to the page allocator ---------------------------------------

static void reserve_bootmem_region(u64 base, u64 end) {
    // Rounds outwards, so a page that is only partly reserved is still withheld. The free side in
    // memblock_free_all rounds inwards to match.
    unsigned long last = min((unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT), max_mapnr);
    page* p = pfn_to_page((unsigned long)(base >> PAGE_SHIFT));
    for (page* e = pfn_to_page(last); p < e; p++) SetPageReserved(p);
}

// Hands over the largest blocks that are aligned to their own size and fit. Frames 5 up to 16 go
// as one page at 5, two at 6 and eight at 8.
static void free_pages_memory(unsigned long start, unsigned long end) {
    while (start < end) {
        // __builtin_ctzl is undefined for 0, and frame 0 is aligned to any order anyway.
        unsigned int order = start ? min((unsigned)__builtin_ctzl(start), (unsigned)MAX_PAGE_ORDER)
                                   : MAX_PAGE_ORDER;
        while (start + (1ul << order) > end) order--;
        memblock_free_pages_to_buddy(pfn_to_page(start), start, order);
        start += 1ul << order;
    }
}

__init void memblock_free_all() {
    static bool managed_reset;
    // The counters are cleared on the first call only, so a later call would not discard what has
    // been counted since.
    if (!managed_reset) {
        managed_reset = true;
        for (auto& z : contig_page_data.node_zones) z.managed_pages = 0;
    }
    // Reserved marks are set before any page is handed over. NOMAP regions need their own loop
    // because next_free passes over them.
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region& r = memblock.memory.regions[i];
        if (r.flags & MEMBLOCK_NOMAP) reserve_bootmem_region(r.base, rgn_end(r));
    }
    // Frames outside memory are reserved since their records were made
    // (memory_model_init): only the memory part of a reservation is marked.
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region& r = memblock.reserved.regions[i];
        if (r.flags & MEMBLOCK_RSRV_NOINIT) continue;
        for (unsigned long j = 0; j < memblock.memory.cnt; j++) {
            const memblock_region& m = memblock.memory.regions[j];
            u64 base = max((u64)r.base, (u64)m.base), end = min((u64)rgn_end(r), (u64)rgn_end(m));
            if (base < end) reserve_bootmem_region(base, end);
        }
    }
    // Frames beyond the linear map or the last page record are not handed over.
    unsigned long limit_pfn = min(max_mapnr, (unsigned long)((linear_map_end - PAGE_OFFSET) >> PAGE_SHIFT));
    free_iter it;
    u64 s, e;
    while (next_free(it, MEMBLOCK_NONE, &s, &e)) {
        unsigned long spfn = (unsigned long)((s + PAGE_SIZE - 1) >> PAGE_SHIFT);
        unsigned long epfn = min((unsigned long)(e >> PAGE_SHIFT), limit_pfn);
        // Also drops free ranges that are empty or hold no whole page.
        if (spfn < epfn) free_pages_memory(spfn, epfn);
    }
}

// Frees the whole pages between two linear-map addresses and returns how many. The range leaves
// the reserved list first, so that the list agrees with the page allocator.
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s) {
    unsigned long a = PAGE_ALIGN((unsigned long)start);
    unsigned long b = (unsigned long)end & PAGE_MASK;
    unsigned long pages = 0;
    if (b > a) remove_range(&memblock.reserved, __pa((void*)a), (phys_addr_t)(b - a));
    for (; a < b; a += PAGE_SIZE) {
        unsigned long pfn = __pa((void*)a) >> PAGE_SHIFT;
        if (!pfn_valid(pfn)) break;
        // Only a poison value from 0 to 255 is written; a negative one becomes a large unsigned
        // number and skips the fill. The fill has to come before the page is released.
        if ((unsigned)poison <= 0xff) memset((void*)a, poison, PAGE_SIZE);
        free_reserved_page(pfn_to_page(pfn));
        pages++;
    }
    if (s) pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}
