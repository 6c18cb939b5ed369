// The memory report as the console shows it: after an allocation failure
// and from the SysRq memory key.
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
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
