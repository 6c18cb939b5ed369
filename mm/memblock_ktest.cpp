// The boot hand-over on the console model: memory reserved in boot memory,
// not-mapped RAM and the device tree's reserved-memory regions never reach
// the page allocator's free lists.
#include <asm/setup.h>
#include <libfdt.h>
#include <orvex/ktest.h>
#include <orvex/memblock.h>
#include <orvex/mmzone.h>

namespace {

// Pages of [base, base + size) that sit on the buddy free lists.
unsigned long free_pages_in(u64 base, u64 size) {
    unsigned long n = 0;
    for (unsigned long pfn = (unsigned long)(base >> PAGE_SHIFT);
         pfn < (unsigned long)((base + size + PAGE_SIZE - 1) >> PAGE_SHIFT) && pfn < max_mapnr; pfn++)
        n += page_is_buddy_free(pfn_to_page(pfn));
    return n;
}

bool nomap_covers(u64 base, u64 size) {
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region& r = memblock.memory.regions[i];
        if ((r.flags & MEMBLOCK_NOMAP) && r.base <= base && base + size <= (u64)r.base + r.size) return true;
    }
    return false;
}

u64 cell(const fdt32_t* p) { return fdt32_to_cpu(*p); }

}  // namespace

extern "C" char __init_begin[], __init_end[], _sinittext[], _einittext[];

// The image's init sections are the one part of a reservation that start-up
// gives back.
KTEST(mm_handover, reserved_stays_out) {
    u64 init_base = __pa(__init_begin), init_size = __pa(__init_end) - init_base;
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region& r = memblock.reserved.regions[i];
        unsigned long in_init = 0;
        if (r.base <= init_base && init_base + init_size <= (u64)r.base + r.size)
            in_init = free_pages_in(init_base, init_size);
        KT_CHECK_EQ(free_pages_in(r.base, r.size) - in_init, 0ul);
    }
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region& r = memblock.memory.regions[i];
        if (r.flags & MEMBLOCK_NOMAP) KT_CHECK_EQ(free_pages_in(r.base, r.size), 0ul);
    }
}

KTEST(mm_handover, init_sections_given_back) {
    KT_CHECK(+_einittext > +_sinittext);  // start-up code really lives there
    unsigned long pages = 0, given_back = 0, cleared = 0;
    for (unsigned long a = (unsigned long)__init_begin; a < (unsigned long)__init_end; a += PAGE_SIZE, pages++) {
        given_back += !PageReserved(virt_to_page((void*)a));
        cleared += *(const u32*)a == 0;
    }
    KT_CHECK(pages >= 2);
    KT_CHECK_EQ(given_back, pages);
    // Cleared, no stale code.  The allocator may have handed a few of the
    // pages out again since (the most recently freed come first), so the
    // check looks at all of them.
    KT_CHECK(cleared * 2 > pages);
}

KTEST(mm_handover, device_tree_reserved_memory) {
    const void* fdt = (const void*)(boot_tree_phys + PAGE_OFFSET);
    KT_ASSERT(fdt_check_header(fdt) == 0);
    int rm = fdt_path_offset(fdt, "/reserved-memory");
    KT_ASSERT(rm >= 0);
    int child, len, nr_static = 0, nr_dynamic = 0;
    fdt_for_each_subnode(child, fdt, rm) {
        bool nomap = fdt_getprop(fdt, child, "no-map", &len) != nullptr;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, child, "reg", &len);
        if (reg && len >= 8) {
            u64 base = cell(reg), size = cell(reg + 1);
            nr_static++;
            KT_CHECK_EQ(free_pages_in(base, size), 0ul);
            KT_CHECK(memblock_is_region_reserved((phys_addr_t)base, (phys_addr_t)size) ||
                     nomap_covers(base, size));
            continue;
        }
        const fdt32_t* sz = (const fdt32_t*)fdt_getprop(fdt, child, "size", &len);
        const fdt32_t* ar = (const fdt32_t*)fdt_getprop(fdt, child, "alloc-ranges", &len);
        if (!sz || !ar || !nomap) continue;
        // A placed no-map region: some not-mapped RAM of its size inside the range.
        nr_dynamic++;
        u64 lo = cell(ar), hi = lo + cell(ar + 1), size = cell(sz);
        bool placed = false;
        for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
            const memblock_region& r = memblock.memory.regions[i];
            if ((r.flags & MEMBLOCK_NOMAP) && r.base >= lo && (u64)r.base + r.size <= hi && r.size >= size)
                placed = true;
        }
        KT_CHECK(placed);
    }
    ktest_diag("%d static and %d dynamic reserved-memory regions", nr_static, nr_dynamic);
    KT_CHECK(nr_static + nr_dynamic > 0);
}
