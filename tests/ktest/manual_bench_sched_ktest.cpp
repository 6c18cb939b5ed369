// Guest-instruction figures of the scheduler paths, from the time base
// (the console model runs 12 instructions per time-base tick): a switch
// between two kernel threads through a completion (one way), a wake-up of
// a sleeping thread, an uncontended mutex lock+unlock (plain and with an
// acquire context) and an RCU read-side section.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_sched
#include <asm/time.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

#include "sched_test_util.h"

namespace {
constexpr int kRounds = 1000;
completion ping, pong, finished;
u32 pp_start, pp_end;

int pinger(void*) {
    pp_start = get_tbl();
    for (int i = 0; i < kRounds; i++) {
        complete(&ping);
        wait_for_completion(&pong);
    }
    pp_end = get_tbl();
    complete(&finished);
    return 0;
}
int ponger(void*) {
    for (int i = 0; i < kRounds; i++) {
        wait_for_completion(&ping);
        complete(&pong);
    }
    complete(&finished);
    return 0;
}

task_struct* sleeper;
bool sleeper_stop;
int sleeper_fn(void*) {
    sleeper = current;
    while (!READ_ONCE(sleeper_stop)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(sleeper_stop)) schedule();
        __set_current_state(TASK_RUNNING);
    }
    complete(&finished);
    return 0;
}
bool sleeper_asleep() { return sleeper && READ_ONCE(sleeper->__state) && !sleeper->on_rq; }
}  // namespace

KTEST(manual_bench_sched, instructions) {
    init_completion(&ping);
    init_completion(&pong);
    init_completion(&finished);
    ktest_thread_start(ponger, nullptr, "bench-pong");
    ktest_thread_start(pinger, nullptr, "bench-ping");
    wait_for_completion(&finished);
    wait_for_completion(&finished);
    // Each round is two switches, each through one complete and one wait.
    ktest_diag("switch through a completion (one way): %lu instructions",
               (unsigned long)(pp_end - pp_start) * 12 / (2 * kRounds));

    sleeper = nullptr;
    sleeper_stop = false;
    ktest_thread_start(sleeper_fn, nullptr, "bench-sleep");
    unsigned long wake_ticks = 0;
    int wakes = 0;
    for (int i = 0; i < 200; i++) {
        if (!ktest_yield_until(sleeper_asleep, 50)) continue;
        u32 t0 = get_tbl();
        wake_up_process(sleeper);
        u32 t1 = get_tbl();
        wake_ticks += t1 - t0;
        wakes++;
    }
    sleeper_stop = true;
    wake_up_process(sleeper);
    wait_for_completion(&finished);
    if (wakes) ktest_diag("wake-up of a sleeping thread: %lu instructions (%d samples)", wake_ticks * 12 / wakes, wakes);

    static mutex m;
    mutex_init(&m);
    u32 t0 = get_tbl();
    for (int i = 0; i < 10000; i++) {
        mutex_lock(&m);
        mutex_unlock(&m);
    }
    u32 t1 = get_tbl();
    ktest_diag("uncontended mutex lock+unlock: %lu instructions", (unsigned long)(t1 - t0) * 12 / 10000);

    static ctx_mutex cm;
    ctx_mutex_init(&cm);
    lock_acquire_ctx ctx;
    lock_acquire_ctx_init(&ctx, false);
    t0 = get_tbl();
    for (int i = 0; i < 10000; i++) {
        ctx_mutex_lock(&cm, &ctx);
        ctx_mutex_unlock(&cm);
    }
    t1 = get_tbl();
    ktest_diag("uncontended context-ordered mutex lock+unlock: %lu instructions", (unsigned long)(t1 - t0) * 12 / 10000);

    t0 = get_tbl();
    for (int i = 0; i < 10000; i++) {
        rcu_read_lock();
        barrier();
        rcu_read_unlock();
    }
    t1 = get_tbl();
    ktest_diag("rcu_read_lock+unlock: %lu instructions", (unsigned long)(t1 - t0) * 12 / 10000);
    u32 e0 = get_tbl();
    for (int i = 0; i < 10000; i++) barrier();
    u32 e1 = get_tbl();
    ktest_diag("empty loop: %lu instructions per pass", (unsigned long)(e1 - e0) * 12 / 10000);
}
