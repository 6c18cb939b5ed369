// The high-resolution sleep loop of the nanosleep and clock sleep calls,
// and the restart of an interrupted relative sleep.  Both sit in the
// scheduler's text, so a sleeper's wait address is its caller.
#include "sched.h"

#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/time.h>

__sched long hrtimer_sleep_loop(hrtimer_sleeper* t, unsigned int mode, ktime_t soft, ktime_t hard) {
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        hrtimer_sleeper_arm(t, soft, (u64)(hard - soft), mode);
        if (t->task) schedule();
        hrtimer_cancel(&t->timer);
        if (!t->task || test_thread_flag(TIF_NOTIFY_SIGNAL | TIF_SIGPENDING)) break;
        mode = HRTIMER_MODE_ABS;
    }
    __set_current_state(TASK_RUNNING);
    if (!t->task) return 0;
    restart_block* rb = &current->restart;
    if (!rb->data[RB_FORMAT]) return -ERESTART_RESTARTBLOCK;
    s64 rem = (s64)(hard - hrtimer_clock_now(&t->timer));
    if (rem <= 0) return 0;
    timespec64 ts = ns_to_timespec64(rem);
    return nanosleep_copy_remaining(rb, &ts);
}

__sched long hrtimer_sleep_restart(restart_block* rb) {
    hrtimer_sleeper t;
    hrtimer_sleeper_setup(&t, (int)rb->data[RB_CLOCK], HRTIMER_MODE_ABS);
    ktime_t expiry = (ktime_t)(((u64)rb->data[RB_EXPIRY_HI] << 32) | rb->data[RB_EXPIRY_LO]);
    return hrtimer_sleep_loop(&t, HRTIMER_MODE_ABS, expiry, expiry);
}

// The front end: a sleep of `time` on the clock, relative or absolute;
// an interrupted relative sleep leaves its restart in the record.
long hrtimer_sleep_request(ktime_t time, unsigned int mode, int clock) {
    hrtimer_sleeper t;
    hrtimer_sleeper_setup(&t, clock, mode);
    u64 slack = current->timer_slack_ns;
    ktime_t soft = time;
    bool relative = mode & HRTIMER_MODE_REL;
    if (relative) {
        // A relative sleep counts on the queue the timer sits on: one on
        // the real-time clock is queued on the monotonic clock, so that
        // setting the clock neither shortens nor stretches it.
        soft = ktime_add_saturating(time, hrtimer_clock_now(&t.timer));
        mode &= ~HRTIMER_MODE_REL;
    }
    ktime_t hard = ktime_add_saturating(soft, (s64)slack);
    long ret = hrtimer_sleep_loop(&t, mode, soft, hard);
    if (ret != -ERESTART_RESTARTBLOCK) return ret;
    if (!relative) return -ERESTARTNOHAND;
    restart_block* rb = &current->restart;
    // The restart sleeps to the saved expiry on the clock it counts on.
    rb->data[RB_CLOCK] = (unsigned long)t.timer.queue->clock_id;
    rb->data[RB_EXPIRY_HI] = (unsigned long)((u64)hard >> 32);
    rb->data[RB_EXPIRY_LO] = (unsigned long)(u64)hard;
    rb->fn = hrtimer_sleep_restart;
    return ret;
}
