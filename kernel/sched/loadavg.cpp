// Global load average: runnable and uninterruptible tasks sampled every
// 5 seconds into three exponentially decaying averages (11 fraction bits).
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

unsigned long load_average_step(unsigned long load, unsigned long exp, unsigned long active) {
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load) newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

void load_average_fold(run_queue* rq) {
    if (time_before(jiffies, rq->calc_load_update)) return;
    long nr_active = (long)rq->nr_running + rq->nr_uninterruptible;
    long delta = nr_active - rq->calc_load_active;
    if (delta) {
        rq->calc_load_active = nr_active;
        __atomic_fetch_add(&calc_load_tasks, delta, __ATOMIC_RELAXED);
    }
    rq->calc_load_update += LOAD_FREQ;
}
void load_average_sample_tick(run_queue* rq) { load_average_fold(rq); }

void load_average_sample() {
    if (time_before(jiffies, calc_load_update + 10)) return;
    long n = __atomic_load_n(&calc_load_tasks, __ATOMIC_RELAXED);
    unsigned long active = n > 0 ? (unsigned long)n * FIXED_1 : 0;
    avenrun[0] = load_average_step(avenrun[0], EXP_1, active);
    avenrun[1] = load_average_step(avenrun[1], EXP_5, active);
    avenrun[2] = load_average_step(avenrun[2], EXP_15, active);
    calc_load_update += LOAD_FREQ;
}
void sched_load_average_update() { load_average_sample(); }

extern "C" void load_average_snapshot(unsigned long* loads, unsigned long offset, int shift) {
    for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}
