// The allocation stall report: once a request has waited more than 10 s,
// at most once every 10 s; and the offline-node message prints the flag
// names.
#include <orvex/gfp.h>
#include <orvex/printk.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>

void alloc_stall_report(gfp_t gfp_mask, unsigned int order, nodemask_t* nodemask, unsigned long started);

KTEST(page_alloc_stall, reported_after_ten_seconds_once_a_period) {
    ktest_log_text seen[] = {{": page allocation stall for 11 secs: order:2, mode:0xcc0(GFP_KERNEL) nodemask=", 0},
                             {"Call Trace:", 0}};
    ktest_log_watch(seen, 2);
    alloc_stall_report(GFP_KERNEL, 2, nullptr, jiffies - 5 * HZ);          // too early
    alloc_stall_report(GFP_KERNEL | __GFP_NOWARN, 2, nullptr, jiffies - 11 * HZ);  // not wanted
    alloc_stall_report(GFP_KERNEL, 2, nullptr, jiffies - 11 * HZ);
    alloc_stall_report(GFP_KERNEL, 2, nullptr, jiffies - 11 * HZ);         // within the period
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(seen[1].seen >= 1u);
}

KTEST(page_alloc_stall, offline_node_message_names_the_flags) {
    ktest_log_text seen[] = {ktest_log_record("GFP_KERNEL|__GFP_NOWARN|__GFP_THISNODE allocation from offline node 1")};
    ktest_log_watch(seen, 1);
    page* p = alloc_pages_node_noprof(1, GFP_KERNEL | __GFP_NOWARN | __GFP_THISNODE, 0);
    ktest_log_unwatch();
    if (p) __free_pages(p, 0);
    KT_CHECK_EQ(seen[0].seen, 1u);
}
