// The high-resolution sleep loop: a sleep ends at its time, an interrupted
// relative sleep writes the time left and leaves its restart, and the
// restart sleeps until the same expiry.
#include <orvex/completion.h>
#include <orvex/hrtimer.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "sched_test_util.h"
#include "user_program.h"

long hrtimer_sleep_request(ktime_t time, unsigned int mode, int clock);
long hrtimer_sleep_restart(restart_block* rb);

namespace {
unsigned long pgdir;
long first, second;
ktime_t woke_at, expiry;
task_struct* sleeper;
completion done;
int sleeper_fn(void*) {
    current->thread.pgdir_phys = pgdir;
    sleeper = current;
    restart_block* rb = &current->restart;
    rb->data[1] = 2;  // the 32-bit layout
    rb->data[2] = ktest_user::kData;
    first = hrtimer_sleep_request(100000000, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    expiry = (ktime_t)(((u64)rb->data[3] << 32) | rb->data[4]);
    second = rb->fn == hrtimer_sleep_restart ? rb->fn(rb) : -1;
    woke_at = ktime_get();
    complete(&done);
    return 0;
}
}  // namespace

KTEST(hrsleep, interrupted_sleep_restarts_to_the_same_expiry) {
    ktest_user::map_data_for_kernel();
    memset(ktest_user::data(), 0xff, 16);
    pgdir = current->thread.pgdir_phys;
    init_completion(&done);
    sleeper = nullptr;
    ktime_t start = ktime_get();
    ktest_thread_start(sleeper_fn, nullptr, "hr-sleeper");
    ktest_yield_until([] { return sleeper && READ_ONCE(sleeper->__state) != 0; }, 30);
    // A signal after about 10 ms.
    while (ktime_get() - start < 10000000) sched_yield_cpu();
    set_tsk_thread_flag(sleeper, TIF_SIGPENDING);
    wake_up_process(sleeper);
    wait_for_completion(&done);
    u32* d = ktest_user::data();
    KT_CHECK_EQ(first, -516l);
    KT_CHECK_EQ(d[0], 0u);                        // seconds left
    KT_CHECK(d[1] > 50000000 && d[1] < 100000000);  // nanoseconds left
    KT_CHECK_EQ(second, 0l);
    KT_CHECK(woke_at >= expiry - 1000000);
    KT_CHECK(woke_at - start >= 100000000);
    ktest_user::unmap_data_for_kernel();
}
