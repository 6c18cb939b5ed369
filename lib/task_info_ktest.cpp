// The system-information dump: each selection bit prints its own report,
// and selection 0 stands for the "kernel_sys_info" setting.
#include <orvex/cmdline.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

namespace {
// The records of each report that one dump printed: task lines, memory
// reports, timer lists.
struct reports {
    unsigned tasks, mem, timers;
};
reports dump_reports(unsigned long selection) {
    ktest_log_text seen[] = {{"task:", 0}, {"Mem-Info:", 0}, {"Timer List Version: v0.11", 0}};
    ktest_log_watch(seen, 3);
    sys_info_dump(selection);
    ktest_log_unwatch();
    return {seen[0].seen, seen[1].seen, seen[2].seen};
}
}  // namespace

KTEST(sys_info, each_bit_prints_its_report) {
    const struct {
        unsigned long selection;
        bool tasks;
        unsigned mem, timers;
    } rows[] = {
        {0x1, true, 0, 0}, {0x2, false, 1, 0}, {0x4, false, 0, 1}, {0x6, false, 1, 1}, {0x8, false, 0, 0},
        {0x7, true, 1, 1},
    };
    for (const auto& r : rows) {
        reports got = dump_reports(r.selection);
        ktest_diag("selection %#lx: %u task lines, %u memory reports, %u timer lists", r.selection, got.tasks,
                   got.mem, got.timers);
        KT_CHECK_EQ(got.tasks > 0, r.tasks);
        KT_CHECK_EQ(got.mem, r.mem);
        KT_CHECK_EQ(got.timers, r.timers);
    }
    unsigned long saved = kernel_sys_info;
    kernel_sys_info = 0x4;
    reports got = dump_reports(0);
    kernel_sys_info = saved;
    KT_CHECK_EQ(got.timers, 1u);
    KT_CHECK_EQ(got.mem, 0u);
    KT_CHECK_EQ(got.tasks, 0u);
}
