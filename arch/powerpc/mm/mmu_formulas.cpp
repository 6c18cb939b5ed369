// Pure sizing rules of the MMU: hash-table size, BAT block size and the
// page protection of memory areas.
#include <asm/mmu.h>

// Groups for a memory size: 1024 below 32 MiB, else one per 32 KiB rounded
// down to a power of two.
extern "C" unsigned long hash_groups_for_memory(unsigned long long total) {
    if (total < 0x2000000ull) return 1024;
    unsigned long n = (unsigned long)(total >> 15);
    return 1ul << (31 - __builtin_clz(n));
}

extern "C" unsigned long bat_size_for_range(unsigned long base, unsigned long top) {
    unsigned long span = top - base;
    if (!span) return 0;
    unsigned long size = 1ul << (31 - __builtin_clz(span));
    if (base) {
        unsigned long align = base & -base;
        if (align < size) size = align;
    }
    return size > 0x10000000 ? 0x10000000 : size;
}

static constexpr unsigned long kProtTable[16] = {0x111, 0x115, 0x115, 0x115, 0x311, 0x315,
                                                 0x315, 0x315, 0x111, 0x115, 0x515, 0x515,
                                                 0x311, 0x315, 0x715, 0x715};

extern "C" unsigned long vm_get_page_prot(unsigned long vm_flags) { return kProtTable[vm_flags & 0xf]; }

