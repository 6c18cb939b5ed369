// A throttled deadline task waits for its replenishment on a high-
// resolution timer of its own, not on a poll of the tick.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/hrtimer.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include "../../kernel/sched/sched.h"
#include "sched_test_util.h"

// A kernel thread puts itself in the deadline class and spins through its budget while the test
// samples its throttled flag and timer. Completions order the two: hog_ready follows the write of
// dl_hog_task, and hog_done comes before the tick stops.
int sched_set_attributes(task_struct* p, const sched_attributes* attr, bool user, bool pi);

namespace {
task_struct* dl_hog_task;
completion hog_ready, hog_done;
volatile bool hog_stop;

int dl_hog(void*) {
    sched_attributes a{};
    a.sched_policy = SCHED_DEADLINE;
    // Times are in nanoseconds: 2 ms of budget in each 20 ms period, which a spinning thread soon
    // exceeds.
    a.sched_runtime = 2000000;
    a.sched_deadline = 10000000;
    a.sched_period = 20000000;
    int err = sched_set_attributes(current, &a, false, true);
    dl_hog_task = err ? nullptr : current;
    complete(&hog_ready);
    while (!hog_stop) barrier();
    complete(&hog_done);
    return 0;
}
}  // namespace

KTEST(dl_timers, throttled_entity_waits_on_its_replenish_timer) {
    init_completion(&hog_ready);
    init_completion(&hog_done);
    hog_stop = false;
    ktest_tick::start();
    ktest_thread_start(dl_hog, nullptr, "dl-hog");
    wait_for_completion(&hog_ready);
    KT_ASSERT(dl_hog_task);
    bool throttled = false, queued = false;
    for (int i = 0; i < 40 && !throttled; i++) {
        msleep(1);
        throttled = dl_hog_task->dl.state & DL_THROTTLED;
        // Read in the same pass as the flag, so both describe one throttling.
        queued = hrtimer_is_queued(&dl_hog_task->dl.replenish_timer);
    }
    KT_CHECK(throttled);
    KT_CHECK(queued);
    hog_stop = true;
    wait_for_completion(&hog_done);
    ktest_tick::stop();
}
