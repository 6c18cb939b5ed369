// The slow path's out-of-memory step: which requests call the killer (not
// costly ones, not those that may fail or must stay on one node, and not
// from a task writing its core dump), and the one warning about a request
// that cannot fail but for which the killer did nothing; requests in a
// may-fail scope.
#include <orvex/alloc_mayfail.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/notifier.h>
#include <orvex/sched.h>

#include "mm_internal.h"

namespace {

unsigned killer_calls;

// First on the killer's path: it reports a freed page, so the killer
// stops there and nobody is killed.
int count_killer_call(notifier_entry*, unsigned long, void* freed) {
    killer_calls++;
    *(unsigned long*)freed += 1;
    return NOTIFY_OK;
}

// No zones: no request finds a page, so each one reaches the killer's
// turn, and the reserves give nothing either.
struct no_zones {
    zoneref none[1] = {};
    alloc_context ac{};
    no_zones() {
        ac.zonelist = none;
        ac.preferred_zoneref = none;
        ac.highest_zoneidx = MAX_NR_ZONES - 1;
        ac.migratetype = MIGRATE_UNMOVABLE;
    }
};

}  // namespace

KTEST(page_alloc_oom, who_calls_the_killer_and_the_one_warning) {
    struct row {
        const char* what;
        bool dumping;
        gfp_t gfp;
        unsigned order;
        unsigned want_calls;
        bool want_progress;
    } rows[] = {
        {"ordinary request", false, GFP_KERNEL, 0, 1, true},
        {"largest order that is not costly", false, GFP_KERNEL, 3, 1, true},
        {"costly order", false, GFP_KERNEL, 4, 0, false},
        {"may fail", false, GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0, 0, false},
        {"this node only", false, GFP_KERNEL | __GFP_THISNODE, 0, 0, false},
        {"task dumping core", true, GFP_KERNEL, 0, 0, false},
        {"cannot fail, the killer acted", false, GFP_KERNEL | __GFP_NOFAIL, 0, 1, true},
        {"cannot fail, quiet", false, GFP_KERNEL | __GFP_NOFAIL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 0, 0, true},
        {"cannot fail, killer not called", false, GFP_KERNEL | __GFP_NOFAIL | __GFP_RETRY_MAYFAIL, 0, 0, true},
        {"cannot fail, dumping core", true, GFP_KERNEL | __GFP_NOFAIL, 0, 0, true},
        {"cannot fail, costly", false, GFP_KERNEL | __GFP_NOFAIL, 4, 0, true},
    };
    no_zones z;
    alloc_context& ac = z.ac;
    notifier_entry counter{count_killer_call, nullptr, 0};
    KT_ASSERT(blocking_notifier_chain_register(&oom_notify_chain, &counter) == 0);
    ktest_log_text seen[] = {{"WARNING: mm/page_alloc_slow.cpp:", 0}};
    ktest_log_watch(seen, 1);
    unsigned long saved = current->process_flags;
    for (const row& r : rows) {
        ktest_diag("%s", r.what);
        killer_calls = 0;
        bool progress = !r.want_progress;
        current->process_flags = r.dumping ? saved | PF_DUMPCORE : saved & ~PF_DUMPCORE;
        mutex_lock(&oom_lock);
        page* p = alloc_pages_may_oom(r.gfp, r.order, &ac, &progress);
        mutex_unlock(&oom_lock);
        current->process_flags = saved;
        KT_CHECK(p == nullptr);
        KT_CHECK_EQ(killer_calls, r.want_calls);
        KT_CHECK_EQ(progress, r.want_progress);
    }
    ktest_log_unwatch();
    blocking_notifier_chain_unregister(&oom_notify_chain, &counter);
    KT_CHECK_EQ(seen[0].seen, 1u);
}

// A request made in a may-fail scope (a namespace's set-up under its locks)
// gives up when reclaim does instead of calling the killer; the scope
// nests and ends with its guard.
KTEST(page_alloc_oom, may_fail_scope_never_calls_the_killer) {
    no_zones z;
    alloc_context& ac = z.ac;
    notifier_entry counter{count_killer_call, nullptr, 0};
    KT_ASSERT(blocking_notifier_chain_register(&oom_notify_chain, &counter) == 0);
    killer_calls = 0;
    unsigned depth = current->alloc_mayfail;
    {
        alloc_mayfail_scope outer;
        {
            alloc_mayfail_scope inner;
            KT_CHECK(__alloc_pages_slowpath(GFP_KERNEL | __GFP_NOWARN, 0, &ac) == nullptr);
        }
        ac.preferred_zoneref = z.none;
        KT_CHECK(__alloc_pages_slowpath(GFP_KERNEL | __GFP_NOWARN, 0, &ac) == nullptr);
    }
    KT_CHECK_EQ(current->alloc_mayfail, depth);
    KT_CHECK_EQ(killer_calls, 0u);
    blocking_notifier_chain_unregister(&oom_notify_chain, &counter);
}
