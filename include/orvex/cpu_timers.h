// The CPU-time timer bases of a thread and of a process: one per clock
// kind (0 profiling = user + system time, 1 virtual = user time, 2
// scheduler run time), each a queue of armed timers ordered by expiry.
#pragma once

#include <orvex/atomic64.h>
#include <orvex/timerqueue.h>
#include <orvex/types.h>

#define CPU_TIMER_IDLE (~0ull)

struct cpu_timer_base {
    u64 next_expiry;  // CPU_TIMER_IDLE: nothing armed; 0: look at the next tick
    timer_queue_head queue;
};

// A process's CPU time while its timers are active: the tick and the
// scheduler add each charge, so a check reads three counters in place of
// summing the threads. Each only ever moves forward.
struct group_cputime {
    atomic64_t utime, stime, sum_exec_runtime;
};

struct cpu_timers {
    cpu_timer_base bases[3];
    bool timers_active;  // process: its group's CPU time is being watched
    bool expiry_active;  // process: an expiry check is running
};

static inline void cpu_timers_init(cpu_timers* t) {
    for (auto& b : t->bases) {
        b.next_expiry = CPU_TIMER_IDLE;
        timerqueue_init_head(&b.queue);
    }
    t->timers_active = t->expiry_active = false;
}

extern "C" {
// At process creation: every base idle, and the CPU-time limit (seconds,
// 0xffffffff for none) armed on the profiling base.
void cpu_timers_group_init(cpu_timers* timers, unsigned long cpu_limit);
}
