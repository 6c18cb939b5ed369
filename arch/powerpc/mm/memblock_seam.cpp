// Weak stand-ins for the boot-memory allocator (see memblock_seam.h): a
// sorted list of memory ranges and reservations, allocation top-down below
// the current limit.
#include "memblock_seam.h"
#ifndef ORVEX_HAVE_MEMBLOCK
#include <asm/mmu.h>
#include <asm/setup.h>
#include <orvex/string.h>

namespace {
struct range {
    phys_addr_t base, size;
};
constexpr int kMax = 32;
range mem[kMax], rsv[kMax];
int nmem, nrsv;
phys_addr_t limit = 0xffffffff;

void insert(range* r, int& n, phys_addr_t base, phys_addr_t size) {
    if (!size || n == kMax) return;
    int i = n;
    while (i > 0 && r[i - 1].base > base) {
        r[i] = r[i - 1];
        --i;
    }
    r[i] = {base, size};
    n++;
}

bool overlaps_reserved(phys_addr_t base, phys_addr_t size) {
    for (int i = 0; i < nrsv; i++)
        if (base < rsv[i].base + rsv[i].size && rsv[i].base < base + size) return true;
    return false;
}
}  // namespace

__weak int memblock_add(phys_addr_t base, phys_addr_t size) {
    insert(mem, nmem, base, size);
    return 0;
}
__weak int memblock_reserve(phys_addr_t base, phys_addr_t size) {
    insert(rsv, nrsv, base, size);
    return 0;
}

__weak phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end) {
    if (!end || end > limit) end = limit;
    for (int i = nmem - 1; i >= 0; i--) {
        phys_addr_t lo = mem[i].base, hi = mem[i].base + mem[i].size;
        if (hi > end) hi = end;
        if (lo < start) lo = start;
        if (hi < lo + size) continue;
        for (phys_addr_t a = (hi - size) & ~(align - 1); a >= lo && a + size <= hi; a -= align) {
            if (!overlaps_reserved(a, size)) {
                insert(rsv, nrsv, a, size);
                return a;
            }
            if (a < align) break;
        }
    }
    return 0;
}

__weak void* memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char* caller) {
    phys_addr_t p = memblock_phys_alloc_range(size, align, 0, 0);
    if (!p) panic("%s: Failed to allocate %lu bytes", caller, (unsigned long)size);
    void* v = __va(p);
    memset(v, 0, size);
    return v;
}

__weak phys_addr_t memblock_phys_mem_size() {
    phys_addr_t s = 0;
    for (int i = 0; i < nmem; i++) s += mem[i].size;
    return s;
}

__weak phys_addr_t memblock_end_of_DRAM() { return nmem ? mem[nmem - 1].base + mem[nmem - 1].size : 0; }
__weak void memblock_set_current_limit(phys_addr_t l) { limit = l; }

__weak void memblock_enforce_memory_limit(phys_addr_t max) {
    phys_addr_t seen = 0;
    for (int i = 0; i < nmem; i++) {
        if (seen >= max) mem[i].size = 0;
        else if (seen + mem[i].size > max) mem[i].size = max - seen;
        seen += mem[i].size;
    }
}

__weak void memblock_for_each_memory(void (*fn)(phys_addr_t, phys_addr_t, void*), void* data) {
    for (int i = 0; i < nmem; i++)
        if (mem[i].size) fn(mem[i].base, mem[i].size, data);
}
#endif
