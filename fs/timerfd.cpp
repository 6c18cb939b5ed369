// timerfd: a timer on one of the high-resolution clocks, or an alarm timer
// of the two alarm clocks, whose expirations are read as a count and that
// can be polled; absolute real-time timers may ask to be cancelled when the
// clock is set.
#include <asm/ptrace.h>
#include <orvex/alarmtimer.h>
#include <orvex/anon_inodes.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/poll.h>
#include <orvex/posix_timers.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/timekeeping.h>
#include <orvex/timerfd.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Gives a timer as a file descriptor: creation allocates a timerfd_state owned by the file,
// settime arms its timer, the expiry callback raises ticks, and read hands the count out and
// clears it. Periodic timers are not restarted by their callback; a later read or gettime works
// out the missed periods and queues the timer again. The state is guarded by its own lock, while a
// global list under timerfd_cancel_lock links the timers that a clock setting should cancel. Where
// both locks are held, the list lock is taken first.
#define TFD_TIMER_ABSTIME 0x1
#define TFD_TIMER_CANCEL_ON_SET 0x2
// Used in two ways: as the saturated value of a time too long for ktime_t, and in offset_sample as
// the mark that the clock was set.
#define KTIME_MAX_VALUE 0x7fffffffffffffffll
#define CAP_WAKE_ALARM_BIT 35

struct timerfd_state {
    hrtimer timer;       // clocks 0, 1 and 7
    wake_alarm alarm;    // clocks 8 and 9
    // Zero means a one-shot timer; callers check for that before they step the expiry by it.
    ktime_t interval;
    // Real time minus monotonic time as last sampled, or KTIME_MAX_VALUE once a clock setting has
    // been noticed.
    ktime_t offset_sample;
    spinlock_t lock;
    waitqueue_head wqh;
    // Expirations not yet read; a clock setting also raises it by one, so that a blocked reader
    // leaves its wait.
    u64 ticks;
    int clockid;
    // Set by an expiry and cleared when the timer is restarted, set anew or read as cancelled.
    // Together with an interval it tells that missed periods are still to be added.
    bool expired;
    u16 settime_flags;
    list_head cancel_link;
    // Non-zero exactly while cancel_link is on timerfd_cancel_list: both change together under
    // timerfd_cancel_lock, so a repeated request neither adds nor deletes the link twice.
    u8 might_cancel;
};

static LIST_HEAD(timerfd_cancel_list);
static spinlock_t timerfd_cancel_lock;

// Alarm clocks run on the base of their plain clock.
static int timerfd_base_clock(int clockid) {
    return clockid == 8 ? CLOCK_REALTIME : clockid == 9 ? CLOCK_BOOTTIME : clockid;
}

// Setting the real-time clock shifts this difference, while the monotonic clock just runs on.
static ktime_t timerfd_real_offset() { return ktime_get_real() - ktime_get(); }

// Takes s->lock itself, so it must be entered without it; settime therefore calls it only after
// its own guarded block has ended.
static void timerfd_fire(timerfd_state* s) {
    spinlock_irqsave_guard g(&s->lock);
    s->expired = true;
    s->ticks++;
    __wake_up_locked_key(&s->wqh, TASK_NORMAL, (void*)(unsigned long)POLLIN);
}

// Timer callbacks never restart the timer: reads and gettime do.
static int timerfd_hrtimer_expired(hrtimer* t) {
    timerfd_fire(container_of(t, timerfd_state, timer));
    return 0;
}

static void timerfd_alarm_expired(wake_alarm* a, ktime_t) { timerfd_fire(container_of(a, timerfd_state, alarm)); }

static bool timerfd_is_alarm(const timerfd_state* s) { return s->clockid == 8 || s->clockid == 9; }

// The operations on whichever timer the clock uses.
static void timerfd_timer_cancel(timerfd_state* s) {
    // Cancelling waits for a running callback, and the callback needs s->lock, so a caller holding
    // that lock could deadlock here.
    if (timerfd_is_alarm(s)) wake_alarm_cancel(&s->alarm);
    else hrtimer_cancel(&s->timer);
}

static bool timerfd_timer_queued(timerfd_state* s) {
    return timerfd_is_alarm(s) ? (s->alarm.state & 1) != 0 : hrtimer_is_queued(&s->timer);
}

static ktime_t timerfd_timer_remaining(timerfd_state* s) {
    return timerfd_is_alarm(s) ? wake_alarm_remaining(&s->alarm) : hrtimer_remaining(&s->timer);
}

// Whole intervals past now, without restarting; the number of them.
static u64 timerfd_timer_forward(timerfd_state* s) {
    if (timerfd_is_alarm(s)) return wake_alarm_forward_now(&s->alarm, s->interval);
    return hrtimer_advance_expiry(&s->timer, hrtimer_clock_now(&s->timer), s->interval);
}

// False when the expiry had already passed (the timer is not queued).
static bool timerfd_timer_start(timerfd_state* s, ktime_t value, bool absolute) {
    if (timerfd_is_alarm(s)) return wake_alarm_start(&s->alarm, value, !absolute);
    unsigned mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    // Set up again at each start because the mode may differ from the last one. The timer must be
    // off the queue at this point, which settime ensures by cancelling first.
    hrtimer_setup(&s->timer, timerfd_hrtimer_expired, timerfd_base_clock(s->clockid), mode);
    return hrtimer_start_report(&s->timer, value, 0, mode);
}

static bool timerfd_timer_restart(timerfd_state* s) {
    // The stored expiry is an absolute time already moved on by timerfd_timer_forward, so both
    // kinds restart in absolute mode. Only the alarm branch can report a time that has passed
    // meanwhile.
    if (timerfd_is_alarm(s)) return wake_alarm_start(&s->alarm, s->alarm.node.expires, false);
    hrtimer_start_range_ns(&s->timer, hrtimer_get_expires(&s->timer), 0, HRTIMER_MODE_ABS);
    return true;
}

void timerfd_notify_clock_set() {
    ktime_t now_off = timerfd_real_offset();
    // Held over the whole walk, which also keeps the listed states alive: release needs this lock
    // to unlink a state before it frees it.
    spinlock_irqsave_guard lg(&timerfd_cancel_lock);
    timerfd_state* s;
    list_for_each_entry(s, &timerfd_cancel_list, cancel_link) {
        if (!s->might_cancel) continue;
        spinlock_irqsave_guard g(&s->lock);
        if (s->offset_sample != now_off) {
            // The mark lets a reader tell a clock setting from an expiry. The extra tick only ends
            // the wait: the read then returns -ECANCELED and drops the count.
            s->offset_sample = KTIME_MAX_VALUE;
            s->ticks++;
            __wake_up_locked_key(&s->wqh, TASK_NORMAL, (void*)(unsigned long)POLLIN);
        }
    }
}

// After a resume the real-time clock may have jumped: the cancel-on-set
// timers are checked from a work item.
static void timerfd_resume_work_fn(work_item*) { timerfd_notify_clock_set(); }
static work_item timerfd_resume_work;

void timerfd_on_resume() {
    static bool ready;
    // The work item is initialised on the first resume only, since doing it again could reset an
    // item that is still queued.
    if (!ready) {
        INIT_WORK(&timerfd_resume_work, timerfd_resume_work_fn);
        ready = true;
    }
    schedule_work(&timerfd_resume_work);
}

static bool timerfd_canceled(timerfd_state* s) {
    return s->might_cancel && s->offset_sample == KTIME_MAX_VALUE;
}

// Once per clock setting: true when the clock was set under a
// cancel-on-set timer, with a fresh offset sample taken.
static bool timerfd_check_clock_set(timerfd_state* s) {
    if (!s->might_cancel || s->offset_sample != KTIME_MAX_VALUE) return false;
    s->offset_sample = timerfd_real_offset();
    return true;
}

static void timerfd_cancel_set(timerfd_state* s, bool on) {
    spinlock_irqsave_guard g(&timerfd_cancel_lock);
    if (on && !s->might_cancel) {
        s->might_cancel = 1;
        list_add(&s->cancel_link, &timerfd_cancel_list);
    } else if (!on && s->might_cancel) {
        s->might_cancel = 0;
        list_del(&s->cancel_link);
    }
}

// A timer whose expiry has passed has a negative remainder, which is reported as 0.
static ktime_t timerfd_time_left(timerfd_state* s) {
    ktime_t r = timerfd_timer_remaining(s);
    return r < 0 ? 0 : r;
}

// Adds the periods missed since the expiry and restarts the timer; a
// restart that finds the time already past counts one more expiry.
static void timerfd_forward_restart(timerfd_state* s) {
    // Example: interval 10, expiry at 100, called at 135. The expiry moves to 140 and n is 4; the
    // callback has already counted the one at 100, so n - 1 = 3 are added for 110, 120 and 130.
    u64 n = timerfd_timer_forward(s);
    bool armed = timerfd_timer_restart(s);
    if (n > 1) s->ticks += n - 1;
    s->expired = false;
    if (!armed) {
        s->expired = true;
        s->ticks++;
    }
}

static long timerfd_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    timerfd_state* s = (timerfd_state*)f->private_data;
    // The count is handed out as one 8-byte value, so a smaller buffer is refused before anything
    // is consumed.
    if (iov_iter_count(to) < 8) return -EINVAL;
    spin_lock_irq(&s->lock);
    // Checked again under the lock after each wait, because another reader may have taken the
    // count between the wake-up and the lock.
    while (!s->ticks) {
        spin_unlock_irq(&s->lock);
        if (f->open_flags & O_NONBLOCK) return -EAGAIN;
        if (wait_event_interruptible(s->wqh, READ_ONCE(s->ticks) != 0)) return -ERESTARTSYS;
        spin_lock_irq(&s->lock);
    }
    // Comes before the forwarding step: after a clock setting the count has no meaning, and the
    // timer is not restarted from here.
    if (timerfd_canceled(s)) {
        s->ticks = 0;
        s->expired = false;
        spin_unlock_irq(&s->lock);
        return -ECANCELED;
    }
    u64 v = s->ticks;
    // A periodic timer is off the queue after its expiry, so this read both completes the count
    // and sets the next expiry going. A one-shot timer simply has its count taken.
    if (s->expired && s->interval) {
        s->ticks = v;
        timerfd_forward_restart(s);
        v = s->ticks;
    }
    s->ticks = 0;
    // The copy to user memory may fault and sleep, so the count is kept in v and the spinlock
    // dropped first.
    spin_unlock_irq(&s->lock);
    if (_copy_to_iter(&v, 8, to) != 8) return -EFAULT;
    return 8;
}

static u32 timerfd_file_poll(file* f, poll_table* pt) {
    timerfd_state* s = (timerfd_state*)f->private_data;
    // Registers on the wait queue before looking at ticks, so that an expiry between the two steps
    // is not missed.
    poll_wait(f, &s->wqh, pt);
    return READ_ONCE(s->ticks) ? POLLIN : 0;
}

static int timerfd_file_release(inode*, file* f) {
    timerfd_state* s = (timerfd_state*)f->private_data;
    // The order matters: off the cancel list first, so that no clock setting can reach the state,
    // then the timer stopped with its callback finished, and only then the memory freed.
    timerfd_cancel_set(s, false);
    timerfd_timer_cancel(s);
    kfree(s);
    return 0;
}

static void timerfd_show_fdinfo(void* m, file* f) {
    timerfd_state* s = (timerfd_state*)f->private_data;
    ktime_t left, interval;
    u64 ticks;
    u16 flags;
    {
        spinlock_irqsave_guard g(&s->lock);
        // An idle or expired timer shows 0. The values are copied under the lock and printed after
        // it; a remainder of 1500000000 ns prints as (1, 500000000).
        left = timerfd_timer_queued(s) ? timerfd_time_left(s) : 0;
        interval = s->interval;
        ticks = s->ticks;
        flags = s->settime_flags;
    }
    seq_printf((seq_file*)m,
               "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
               s->clockid, (unsigned long long)ticks, flags, (unsigned long long)(left / 1000000000),
               (unsigned long long)(left % 1000000000), (unsigned long long)(interval / 1000000000),
               (unsigned long long)(interval % 1000000000));
}

static const file_ops timerfd_fops = {
    .seek = noop_llseek,
    .read_iter = timerfd_file_read,
    .poll = timerfd_file_poll,
    .release = timerfd_file_release,
    .show_fdinfo = timerfd_show_fdinfo,
};

static long timerfd_create_call(int clockid, int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK)) return -EINVAL;
    if (clockid != 0 && clockid != 1 && clockid != 7 && clockid != 8 && clockid != 9) return -EINVAL;
    if ((clockid == 8 || clockid == 9) && !capable(CAP_WAKE_ALARM_BIT)) return -EPERM;
    // Zeroed memory gives the starting state: no ticks, no interval, not expired and not on the
    // cancel list.
    timerfd_state* s = (timerfd_state*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return -ENOMEM;
    spin_lock_init(&s->lock);
    init_waitqueue_head(&s->wqh);
    INIT_LIST_HEAD(&s->cancel_link);
    s->clockid = clockid;
    // The timer is prepared already here because settime and gettime query it, and release cancels
    // it, even if it was never armed.
    if (timerfd_is_alarm(s))
        wake_alarm_init(&s->alarm, clockid == 8 ? ALARM_REALTIME : ALARM_BOOTTIME, timerfd_alarm_expired);
    else
        hrtimer_setup(&s->timer, timerfd_hrtimer_expired, timerfd_base_clock(clockid), HRTIMER_MODE_ABS);
    s->offset_sample = timerfd_real_offset();
    int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, s, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // Once a descriptor exists the file owns the state and release frees it; only on failure is it
    // still ours to free.
    if (fd < 0) kfree(s);
    return fd;
}

struct itimerspec_k {
    s64 interval_sec, interval_nsec, value_sec, value_nsec;
};

// Saturates where nanoseconds could overflow: 9223372035 s plus 999999999 ns still fits in 63
// bits, while 9223372036 s fits only with fewer than 854775808 ns, so that whole second is already
// rounded up to the maximum.
static ktime_t timespec_to_ktime_sat(s64 sec, s64 nsec) {
    return sec >= 9223372036ll ? KTIME_MAX_VALUE : sec * 1000000000ll + nsec;
}

// On success the caller holds a reference on *fp and must fput it; on error nothing is held and
// *fp is not written. Comparing the operations table keeps private_data of other kinds of file
// from being taken for a timerfd_state.
static timerfd_state* timerfd_from_fd(int fd, file** fp) {
    file* f = fget((unsigned)fd);
    if (!f) return (timerfd_state*)ERR_PTR(-EBADF);
    if (f->ops != &timerfd_fops) {
        fput(f);
        return (timerfd_state*)ERR_PTR(-EINVAL);
    }
    *fp = f;
    return (timerfd_state*)f->private_data;
}

static long timerfd_settime_core(int fd, int flags, const itimerspec_k* nv, itimerspec_k* old) {
    // The unsigned comparison refuses negative flags as well as unknown bits.
    if ((unsigned)flags > 3 || nv->value_sec < 0 || nv->value_nsec < 0 || nv->value_nsec > 999999999 ||
        nv->interval_sec < 0 || nv->interval_nsec < 0 || nv->interval_nsec > 999999999)
        return -EINVAL;
    file* f;
    timerfd_state* s = timerfd_from_fd(fd, &f);
    if (IS_ERR(s)) return PTR_ERR(s);
    if (timerfd_is_alarm(s) && !capable(CAP_WAKE_ALARM_BIT)) {
        fput(f);
        return -EPERM;
    }
    // Cancelling on a clock setting needs a real-time clock and both flags, 1 + 2 = 3; any other
    // setting takes the timer off the list.
    timerfd_cancel_set(s, (s->clockid == 0 || s->clockid == 8) && flags == 3);
    // Whether the old setting was running, known before the cancel.
    bool was_armed = timerfd_timer_queued(s);
    // Done before s->lock is taken, as the callback may be waiting for that lock.
    timerfd_timer_cancel(s);
    long ret = 0;
    bool fire_now = false;
    {
        spinlock_irq_guard g(&s->lock);
        // An expired periodic timer is moved to its next expiry without restarting, so that the
        // old setting reports the time to that expiry rather than 0.
        if (s->expired && s->interval) timerfd_timer_forward(s);
        ktime_t left = s->expired && !s->interval ? 0 : timerfd_time_left(s);
        // A timer that was neither queued nor expired with an interval had nothing left to run,
        // whatever its stored expiry says.
        if (!was_armed && !(s->expired && s->interval)) left = 0;
        old->interval_sec = s->interval / 1000000000;
        old->interval_nsec = s->interval % 1000000000;
        old->value_sec = left / 1000000000;
        old->value_nsec = left % 1000000000;
        s->expired = false;
        s->ticks = 0;
        s->interval = timespec_to_ktime_sat(nv->interval_sec, nv->interval_nsec);
        ktime_t value = timespec_to_ktime_sat(nv->value_sec, nv->value_nsec);
        // A zero value disarms: the timer stays cancelled, though the new interval is kept.
        if (value) {
            // An absolute time is on the caller's namespace clock.
            if (flags & TFD_TIMER_ABSTIME) value = timens_ktime_to_host(s->clockid, value);
            fire_now = !timerfd_timer_start(s, value, flags & TFD_TIMER_ABSTIME);
            // A clock setting noticed earlier is reported even though the new time is already
            // armed; the old setting is then not copied out.
            if (timerfd_check_clock_set(s)) ret = -ECANCELED;
        }
        if (!ret) s->settime_flags = (u16)flags;
    }
    if (fire_now) timerfd_fire(s);
    fput(f);
    return ret;
}

static long timerfd_gettime_core(int fd, itimerspec_k* cur) {
    file* f;
    timerfd_state* s = timerfd_from_fd(fd, &f);
    if (IS_ERR(s)) return PTR_ERR(s);
    {
        spinlock_irq_guard g(&s->lock);
        // The missed periods go into ticks and expired is cleared, so a later read returns them
        // without adding them again.
        if (s->expired && s->interval) timerfd_forward_restart(s);
        ktime_t left = timerfd_timer_queued(s) ? timerfd_time_left(s) : 0;
        cur->interval_sec = s->interval / 1000000000;
        cur->interval_nsec = s->interval % 1000000000;
        cur->value_sec = left / 1000000000;
        cur->value_nsec = left % 1000000000;
    }
    fput(f);
    return 0;
}

// The 32-bit record: four s32 words; the 64-bit record: four s64 pairs
// of which the nanosecond words count by their low half.
static int itimerspec_read(user_ptr<const void> u, itimerspec_k* k, bool wide) {
    if (wide) {
        s64 w[4];
        if (copy_from_user(w, u, 32)) return -EFAULT;
        *k = {w[0], (s64)(s32)(u32)w[1], w[2], (s64)(s32)(u32)w[3]};
    } else {
        s32 w[4];
        if (copy_from_user(w, u, 16)) return -EFAULT;
        *k = {w[0], w[1], w[2], w[3]};
    }
    return 0;
}

static int itimerspec_write(user_ptr<void> u, const itimerspec_k* k, bool wide) {
    if (wide) {
        s64 w[4] = {k->interval_sec, k->interval_nsec, k->value_sec, k->value_nsec};
        return copy_to_user(u, w, 32) ? -EFAULT : 0;
    }
    s32 w[4] = {(s32)k->interval_sec, (s32)k->interval_nsec, (s32)k->value_sec, (s32)k->value_nsec};
    return copy_to_user(u, w, 16) ? -EFAULT : 0;
}

static long timerfd_settime_call(register_frame* regs, bool wide) {
    unsigned long* g = regs->gpr;
    itimerspec_k nv, old;
    if (itimerspec_read(user_ptr_from_addr<const void>(g[5]), &nv, wide)) return -EFAULT;
    long r = timerfd_settime_core((int)g[3], (int)g[4], &nv, &old);
    // The old setting is optional. By the time it is copied the new one is in force, so -EFAULT
    // here does not undo it.
    if (!r && g[6] && itimerspec_write(user_ptr_from_addr<void>(g[6]), &old, wide)) return -EFAULT;
    return r;
}

static long timerfd_gettime_call(register_frame* regs, bool wide) {
    itimerspec_k cur;
    long r = timerfd_gettime_core((int)regs->gpr[3], &cur);
    if (!r && itimerspec_write(user_ptr_from_addr<void>(regs->gpr[4]), &cur, wide)) return -EFAULT;
    return r;
}

extern "C" long sys_timerfd_create_entry(register_frame* regs) {
    return timerfd_create_call((int)regs->gpr[3], (int)regs->gpr[4]);
}
extern "C" long sys_timerfd_settime_entry(register_frame* regs) { return timerfd_settime_call(regs, false); }
extern "C" long sys_timerfd_settime64_entry(register_frame* regs) { return timerfd_settime_call(regs, true); }
extern "C" long sys_timerfd_gettime_entry(register_frame* regs) { return timerfd_gettime_call(regs, false); }
extern "C" long sys_timerfd_gettime64_entry(register_frame* regs) { return timerfd_gettime_call(regs, true); }
