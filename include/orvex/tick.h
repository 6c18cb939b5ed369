// What the periodic tick calls in the scheduler and RCU, and the tick's own
// state.
#pragma once

#include <orvex/ktime.h>
#include <orvex/sched.h>
#include <orvex/types.h>

struct task_struct;
struct clockevent_device;

extern "C" {
// Expired CPU-time timers of the running task.
void cpu_timers_run(task_struct* task);

// The tick.
extern u32 jiffies_lock_seq;
extern ktime_t tick_next_deadline;
extern int tick_timekeeper_cpu;
void tick_periodic_handler(clockevent_device* dev);
}
