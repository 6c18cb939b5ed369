// Compaction deferral: an order that failed twice is skipped three times,
// then tried again; success clears the deferral.
#include <orvex/ktest.h>
#include <orvex/list.h>
#include <orvex/mmzone.h>

#include "compaction.h"

KTEST(compaction, deferral_after_failures) {
    zone z{};
    z.compact_order_failed = 0;
    defer_compaction(&z, 5);
    defer_compaction(&z, 5);
    KT_CHECK_EQ(z.compact_defer_shift, 2u);
    static const bool deferred[] = {true, true, true, false, false};
    for (bool want : deferred) KT_CHECK_EQ(compaction_deferred(&z, 5), want);
    KT_CHECK_EQ(z.compact_considered, 4u);  // capped at 1 << shift
    // Orders below the lowest failed one are never deferred.
    z.compact_order_failed = 5;
    z.compact_considered = 0;
    KT_CHECK(!compaction_deferred(&z, 4));
    // Six failures are the most that count.
    for (int i = 0; i < 9; i++) defer_compaction(&z, 5);
    KT_CHECK_EQ(z.compact_defer_shift, 6u);
    compaction_defer_reset(&z, 5, true);
    KT_CHECK_EQ(z.compact_defer_shift, 0u);
    KT_CHECK_EQ(z.compact_considered, 0u);
    KT_CHECK_EQ(z.compact_order_failed, 6);
    KT_CHECK(!compaction_deferred(&z, 5));
}

// kcompactd under defrag_mode counts only pages in whole free pageblocks
// and works up to the high watermark; without it, every free page counts
// against the min watermark.  A zone of watermarks 100/125/150 with one
// free order-2 block, asked for order 2.
KTEST(compaction, kcompactd_under_defrag_mode_counts_whole_blocks_to_the_high_watermark) {
    static zone z;
    z._watermark[WMARK_MIN] = 100;
    z._watermark[WMARK_LOW] = 125;
    z._watermark[WMARK_HIGH] = 150;
    for (auto& area : z.free_area)
        for (auto& l : area.free_list) INIT_LIST_HEAD(&l);
    static list_head block;
    list_add(&block, &z.free_area[2].free_list[MIGRATE_MOVABLE]);
    z.free_area[2].nr_free = 1;
    struct {
        int defrag;
        long free, block_pages;
        compact_result want;
    } cases[] = {
        {0, 140, 0, compact_result::success},      // 137 usable over min 100
        {1, 140, 140, compact_result::proceed},    // 137 under high 150, over min + gap
        {1, 140, 1024, compact_result::success},   // whole blocks over high
        {0, 100, 0, compact_result::skipped},      // under min + gap (108)
        {1, 10000, 0, compact_result::skipped},    // no whole block free
        {1, 10000, 108, compact_result::skipped},  // blocks at min + gap exactly
        {1, 10000, 109, compact_result::proceed},
    };
    const int saved = defrag_mode;
    for (const auto& c : cases) {
        defrag_mode = c.defrag;
        z.vm_stat[NR_FREE_PAGES] = c.free;
        z.vm_stat[NR_FREE_PAGES_BLOCKS] = c.block_pages;
        compact_result got = kcompactd_zone_check(&z, 2, 0);
        KT_CHECK(got == c.want);
        if (got != c.want)
            ktest_diag("defrag_mode %d, free %ld, in blocks %ld: got %d, wanted %d", c.defrag, c.free,
                       c.block_pages, (int)got, (int)c.want);
    }
    defrag_mode = saved;
}
