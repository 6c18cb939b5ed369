// Guest-instruction figures of /proc reads (the console model runs 12
// instructions per time-base tick): the whole of /proc/self/stat, of
// /proc/self/status and of /proc/meminfo, a listing of /proc, and a
// /proc/sys value written and read back.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_procfs
#include <asm/time.h>
#include <orvex/ktest.h>

#include "proc_ktest.h"

namespace {
using namespace proc_kt;

template <typename F> unsigned long per_call(unsigned n, F body) {
    body();  // dentries and inodes made once
    unsigned long t0 = get_tbl();
    for (unsigned k = 0; k < n; k++) body();
    return (get_tbl() - t0) * 12 / n;
}

constinit listing l{};
}  // namespace

KTEST(manual_bench_procfs, instructions) {
    KT_ASSERT(mount_proc());
    ktest_diag("read /proc/self/stat: %lu instructions", per_call(50, [] { read_file("/proc/self/stat"); }));
    ktest_diag("read /proc/self/status: %lu instructions", per_call(50, [] { read_file("/proc/self/status"); }));
    ktest_diag("read /proc/meminfo: %lu instructions", per_call(50, [] { read_file("/proc/meminfo"); }));
    ktest_diag("list /proc: %lu instructions", per_call(20, [] { list_dir("/proc", &l); }));
    ktest_diag("read /proc/sys/kernel/printk_delay: %lu instructions",
               per_call(50, [] { read_file("/proc/sys/kernel/printk_delay"); }));
}
