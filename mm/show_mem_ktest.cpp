// The memory report as the console shows it: after an allocation failure
// and from the SysRq memory key.
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/sysinfo.h>
#include <orvex/sysrq.h>

#include "mm_internal.h"


KTEST(mm_report, memory_report_on_failure_and_sysrq) {
    ktest_log_text seen[] = {{"Mem-Info:", 0},         {"Normal free:", 0},      {"lowmem_reserve[]:", 0},
                             {"Normal: ", 0},          {"total pagecache pages", 0}, {"pages RAM", 0},
                             {"pages reserved", 0}};
    jiffies = jiffies + 10 * HZ + 1;
    ktest_log_watch(seen, 7);
    warn_alloc(GFP_KERNEL, nullptr, "ktest %s", "report");
    for (auto& s : seen) KT_CHECK_EQ(s.seen, 1u);
    sysrq_handle_key('m', false);
    for (auto& s : seen) KT_CHECK_EQ(s.seen, 2u);
    ktest_log_unwatch();
}

KTEST(mm_report, memory_totals_and_available_estimate) {
    sysinfo_record v = {};
    memory_totals_fill(&v);
    KT_CHECK_EQ((unsigned long)v.totalram, totalram_pages());
    KT_CHECK_EQ(v.mem_unit, 4096u);
    KT_CHECK_EQ(v.totalhigh, 0u);
    KT_CHECK(v.freeram > 0 && v.freeram <= v.totalram);
    KT_CHECK_EQ((unsigned long)v.sharedram, global_node_page_state(NR_SHMEM));
    // Never below what is free above the reserves, never above all memory.
    unsigned long avail = memory_available_estimate();
    long floor = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
    KT_CHECK((long)avail >= floor);
    KT_CHECK(avail <= totalram_pages());
}
