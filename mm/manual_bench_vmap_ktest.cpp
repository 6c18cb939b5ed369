// Guest-instruction figures of the vmap area allocator with many free
// areas, booted on their own:
//   python3 tests/harness/ktest.py boot build/host/tools/wiisim/wiisim \
//       build/target/bootpack-ktest /tmp/bench.log manual_bench_vmap
// The time base ticks once every 12 instructions of the console model.
#include <asm/time.h>
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>

namespace {

constexpr unsigned ROUNDS = 64;

vmap_area* take(unsigned long size, unsigned long lo, unsigned long hi) {
    return alloc_vmap_area(size, PAGE_SIZE, lo, hi, -1, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
}

void give_back(vmap_area* va) { vmap_area_free_lazy(vmap_area_unlink(va->va_start)); }

// holes one-page free areas at the bottom of a window of the vmalloc area,
// then the cost of two-page requests that none of them can hold.
void bench_holes(unsigned holes) {
    unsigned long lo = vmalloc_area_start, hi = vmalloc_area_end;
    unsigned n = 2 * holes;
    vmap_area** areas = (vmap_area**)kvmalloc_array(n, sizeof(*areas), GFP_KERNEL);
    if (!areas) return;
    unsigned got = 0;
    while (got < n) {
        vmap_area* va = take(PAGE_SIZE, lo, hi);
        if (IS_ERR(va)) break;
        areas[got++] = va;
    }
    for (unsigned i = 0; i < got; i += 2) give_back(areas[i]);
    unsigned long t0 = get_tbl();
    vmap_purge_lazy(~0ul, 0, false);
    unsigned long t1 = get_tbl();
    unsigned long purge = (t1 - t0) * 12;
    vmap_area* big[ROUNDS];
    unsigned nbig = 0;
    t0 = get_tbl();
    for (; nbig < ROUNDS; nbig++) {
        big[nbig] = take(2 * PAGE_SIZE, lo, hi);
        if (IS_ERR(big[nbig])) break;
    }
    t1 = get_tbl();
    ktest_diag("bench: %u free areas: two-page alloc_vmap_area %lu instructions, purge of %u areas %lu",
               got / 2, nbig ? (t1 - t0) * 12 / nbig : 0ul, got / 2, purge);
    for (unsigned i = 0; i < nbig; i++) give_back(big[i]);
    for (unsigned i = 1; i < got; i += 2) give_back(areas[i]);
    vmap_purge_lazy(~0ul, 0, false);
    kvfree(areas);
}

}  // namespace

KTEST(manual_bench_vmap, allocation_among_many_free_areas) {
    static const unsigned counts[] = {16, 256, 1024, 4096};
    for (unsigned holes : counts) bench_holes(holes);
}
