// Compaction deferral: an order that failed twice is skipped three times,
// then tried again; success clears the deferral.
#include <orvex/ktest.h>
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
