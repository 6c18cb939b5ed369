// Global load average: the count of runnable and uninterruptible tasks
// sampled every 5 seconds into three exponentially decaying averages.
#include "sched.h"

#define FSHIFT 11
#define FIXED_1 (1ul << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

unsigned long avenrun[3];
extern unsigned long calc_load_update;
static long calc_load_tasks;

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load) newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

// Per-tick: fold this run queue's active count when its sample is due.
void load_average_sample_tick(run_queue* rq) {
    if (time_before(jiffies, rq->calc_load_update)) return;
    long nr_active = (long)rq->nr_running - (is_idle_task(rq->curr) ? 0 : 0) + rq->nr_uninterruptible;
    long delta = nr_active - rq->calc_load_active;
    rq->calc_load_active = nr_active;
    calc_load_tasks += delta;
    rq->calc_load_update += LOAD_FREQ;
}

// The global calculation, once per tick from the timekeeping tick.
void sched_load_average_update() {
    if (time_before(jiffies, calc_load_update + 10)) return;
    long active = calc_load_tasks > 0 ? calc_load_tasks * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, active);
    calc_load_update += LOAD_FREQ;
}

extern "C" void load_average_snapshot(unsigned long* loads, unsigned long offset, int shift) {
    for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}
