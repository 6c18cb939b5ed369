// Timed sleeps: on the timer wheel in jiffies, on a high-resolution timer
// in nanoseconds.
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/timer.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>

namespace {
// Puts the current task to sleep for a bounded time and reports the time left or an early wake-up.
// schedule_timeout arms a wheel timer in its own stack frame, and sleep_until_hrtime_range_clock
// does the same with an hrtimer_sleeper. Both rely on the caller having set a sleeping state
// first, because schedule() does not put a running task to sleep. The nanosleep call fills the
// task's restart record before sleeping, and nanosleep_copy_remaining takes its destination from
// there.
struct sleep_timeout_record {
    wheel_timer timer;
    task_struct* task;
};

void sleep_timeout_wake(wheel_timer* t) {
    wake_up_process(container_of(t, sleep_timeout_record, timer)->task);
}
}

long schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "%s: wrong timeout value %lx\n", "schedule_timeout", (unsigned long)timeout);
        print_call_trace(current, nullptr, KERN_ERR);
        // The caller has already marked the task as sleeping; without this reset a later
        // schedule() could put it to sleep with no timer to wake it.
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    unsigned long expire = jiffies + timeout;
    sleep_timeout_record rec;
    rec.task = current;
    timer_setup(&rec.timer, sleep_timeout_wake, 0);
    rec.timer.expires = (u32)expire;
    timer_start_at_expiry(&rec.timer);
    schedule();
    // The timer lives in this stack frame, so it must be off the wheel and its callback finished
    // before returning, even after an early wake-up.
    timer_delete_sync(&rec.timer);
    // The signed difference survives a jiffies wrap: waking 3 ticks early returns 3, while waking
    // 2 late gives -2 and returns 0.
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_noload(long timeout) {
    set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

// An early wake-up hands back the ticks left, which feed the next sleep until none remain.
void msleep(unsigned int ms) {
    unsigned long t = __msecs_to_jiffies(ms);
    while (t) t = (unsigned long)schedule_timeout_uninterruptible((long)t);
}

unsigned long msleep_interruptible(unsigned int ms) {
    unsigned long t = __msecs_to_jiffies(ms);
    while (t && !test_thread_flag(TIF_SIGPENDING | TIF_NOTIFY_SIGNAL))
        t = (unsigned long)schedule_timeout_interruptible((long)t);
    return t;
}

int sleep_until_hrtime_range_clock(const ktime_t* expires, u64 slack, unsigned int mode, int clock) {
    if (!expires) {
        schedule();
        return -EINTR;
    }
    if (*expires == 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    hrtimer_sleeper sl;
    hrtimer_sleeper_setup(&sl, clock, mode);
    hrtimer_sleeper_arm(&sl, *expires, slack, mode);
    // A null sl.task means the timer has already fired, so sleeping now would wait for a wake-up
    // that has passed.
    if (sl.task) schedule();
    hrtimer_cancel(&sl.timer);
    __set_current_state(TASK_RUNNING);
    return sl.task ? -EINTR : 0;
}

int sleep_until_hrtime_range(const ktime_t* expires, u64 slack, unsigned int mode) {
    return sleep_until_hrtime_range_clock(expires, slack, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(const ktime_t* expires, unsigned int mode) { return sleep_until_hrtime_range(expires, 0, mode); }

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state) {
    // The absolute expiry is computed once, so repeated early wake-ups do not lengthen the sleep.
    ktime_t exp = ktime_add_saturating(ktime_get(), (ktime_t)min * NSEC_PER_USEC);
    u64 slack;
    if (max < min) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "usleep_range: max below min\n");
        }
        slack = 0;
    } else {
        slack = (u64)(max - min) * NSEC_PER_USEC;
    }
    do {
        // The sleep returns in TASK_RUNNING, so the state is set again on every pass.
        set_current_state(state);
    } while (sleep_until_hrtime_range(&exp, slack, HRTIMER_MODE_ABS));
}

long hrtimer_sleep_request(ktime_t time, unsigned int mode, int clock);

extern "C" long nanosleep_copy_remaining(restart_block* rb, const timespec64* ts) {
    // The restart record keeps the caller's address as a number.
    user_ptr<void> dest = user_ptr_from_addr<void>(rb->data[RB_DEST]);
    int r = rb->data[RB_FORMAT] == 1 ? timespec64_copy_to_user(ts, dest) : timespec32_copy_to_user(ts, dest);
    return r ? -EFAULT : -ERESTART_RESTARTBLOCK;
}
extern "C" long restart_not_possible(restart_block*);

// Sleeps until the time on the clock, or until a signal arrives; the
// remaining time goes where the restart record says.
extern "C" long nanosleep_on_clock(ktime_t time, unsigned int mode, int clock) {
    return hrtimer_sleep_request(time, mode, clock);
}

extern "C" long nanosleep_syscall32(register_frame* regs) {
    timespec64 ts;
    if (timespec32_copy_from_user(&ts, user_ptr_from_addr<const void>(regs->gpr[3]))) return -EFAULT;
    if (!timespec64_valid(&ts)) return -EINVAL;
    restart_block* rb = &current->restart;
    rb->fn = restart_not_possible;
    // Format 2 marks a 32-bit destination: nanosleep_copy_remaining uses the 64-bit layout only
    // for 1.
    rb->data[RB_FORMAT] = regs->gpr[4] ? 2 : 0;
    rb->data[RB_DEST] = regs->gpr[4];
    return nanosleep_on_clock(timespec64_to_ns(&ts), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
