// Which requests may use the page reserves: reclaim itself (a task in a
// memory-allocation scope) may use all of them unless the request forbids
// it, also from a software interrupt it serves, never from a hardware
// interrupt that merely came while it ran.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

#include "mm_internal.h"

KTEST(page_alloc_reserve, reclaim_itself_may_use_the_reserves) {
    struct row {
        const char* what;
        bool scope;
        gfp_t gfp;
        int context_offset;  // added to the preemption count
        unsigned int want;
    } rows[] = {
        {"ordinary task", false, GFP_KERNEL, 0, 0},
        {"in the scope", true, GFP_KERNEL, 0, ALLOC_NO_WATERMARKS},
        {"scope, reserves forbidden", true, GFP_KERNEL | __GFP_NOMEMALLOC, 0, 0},
        {"reserves asked for", false, GFP_ATOMIC | __GFP_MEMALLOC, 0, ALLOC_NO_WATERMARKS},
        {"scope, serving a software interrupt", true, GFP_ATOMIC, SOFTIRQ_OFFSET, ALLOC_NO_WATERMARKS},
        {"no scope, serving a software interrupt", false, GFP_ATOMIC, SOFTIRQ_OFFSET, 0},
        {"scope, in a hardware interrupt", true, GFP_ATOMIC, HARDIRQ_OFFSET, 0},
    };
    unsigned long saved = current->process_flags;
    for (const row& r : rows) {
        ktest_diag("%s", r.what);
        current->process_flags = r.scope ? saved | PF_MEMALLOC : saved & ~PF_MEMALLOC;
        preempt_count_add(r.context_offset);
        unsigned int got = gfp_pfmemalloc_flags(r.gfp);
        preempt_count_sub(r.context_offset);
        current->process_flags = saved;
        KT_CHECK_EQ(got, r.want);
    }
}

// defrag_mode: kswapd is woken for order 10 whatever the request's order;
// without it, for the request's own.
KTEST(page_alloc_reserve, defrag_mode_wakes_kswapd_for_the_largest_order) {
    const int saved = defrag_mode;
    const unsigned orders[] = {0, 1, 3, 10};
    for (unsigned o : orders) {
        defrag_mode = 0;
        KT_CHECK_EQ(kswapd_wake_order(o), o);
        defrag_mode = 1;
        KT_CHECK_EQ(kswapd_wake_order(o), 10u);
    }
    defrag_mode = saved;
}
