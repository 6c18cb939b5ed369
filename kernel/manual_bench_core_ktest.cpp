// Guest-instruction figures of the core services, booted on their own:
//   python3 tests/harness/ktest.py boot build/host/tools/wiisim/wiisim \
//       build/target/bootpack-ktest /tmp/bench.log manual_bench_core
// The console model runs one core cycle per instruction and its time base
// ticks once every 12 cycles, so a time-base delta times 12 over many
// operations is the instruction count per operation.
#include <asm/time.h>
#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/workqueue.h>

namespace {
constexpr unsigned N = 1000;
void empty_fn(work_item*) {}
}  // namespace

KTEST(manual_bench_core, printk_and_work_items) {
    // printk of a 40-character line into the ring with no console enabled.
    u16 saved[4];
    unsigned n = 0;
    for (console* c = console_first(); c && n < 4; c = console_next(c)) {
        saved[n++] = c->flags;
        c->flags &= ~CON_ENABLED;
    }
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) printk(KERN_INFO "0123456789012345678901234567890123456789\n");
    unsigned long t1 = get_tbl();
    n = 0;
    for (console* c = console_first(); c && n < 4; c = console_next(c)) c->flags = saved[n++];
    ktest_diag("bench: printk of a 40-character line, no console: %lu instructions", (t1 - t0) * 12 / N);

    work_item w;
    INIT_WORK(&w, empty_fn);
    t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        queue_work(system_wq, &w);
        flush_work(&w);
    }
    t1 = get_tbl();
    ktest_diag("bench: queue and run one work item (queue_work + flush_work): %lu instructions",
               (t1 - t0) * 12 / N);
    t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) queue_work(system_wq, &w), cancel_work(&w);
    t1 = get_tbl();
    ktest_diag("bench: queue_work alone (then cancel_work): %lu instructions", (t1 - t0) * 12 / N);
}
