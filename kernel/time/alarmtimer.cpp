// Alarm timers on the real-time and boot-time clocks.
#include <orvex/alarmtimer.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/posix_timers.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>

extern "C" {
// Null until alarm_rtc_add_device binds a device. The POSIX clock, timer-creation and sleep calls
// refuse service while it is null; the wake_alarm_* functions do not look at it.
void* alarm_rtc;
}

namespace {
// One clock's alarms. Each queued alarm sits in the queue and also has its own hrtimer on
// hrtimer_clock, which is what actually fires; the two are kept in step by wake_alarm_start,
// alarm_dequeue and the expiry handler.
struct alarm_base {
    timer_queue_head queue;
    ktime_t (*now_ns)();
    void (*now_timespec)(timespec64* ts);
    int hrtimer_clock;
};

ktime_t real_now() { return ktime_get_real(); }
ktime_t boot_now() { return ktime_get_boottime(); }
void real_ts(timespec64* ts) { ktime_get_real_ts64(ts); }
void boot_ts(timespec64* ts) { *ts = ns_to_timespec64(ktime_get_boottime()); }

// Indexed by wake_alarm.type, so the row order must match ALARM_REALTIME and ALARM_BOOTTIME.
alarm_base alarm_bases[2] = {
    {{RB_ROOT_CACHED}, real_now, real_ts, CLOCK_REALTIME},
    {{RB_ROOT_CACHED}, boot_now, boot_ts, CLOCK_BOOTTIME},
};

// Bit 0 of state means "on the queue". Testing it first makes a second removal harmless, so
// expiry, cancel and restart can each call this without knowing who came first. Callers hold
// interrupts off.
void alarm_dequeue(alarm_base* b, wake_alarm* a) {
    if (!(a->state & 1)) return;
    timerqueue_remove(&b->queue, &a->node);
    a->state &= ~1u;
}

int alarm_hrtimer_expired(hrtimer* t) {
    auto* a = container_of(t, wake_alarm, timer);
    alarm_base* b = &alarm_bases[a->type];
    {
        irq_save_guard g;
        // Dequeued before the callback runs, so the callback finds an idle alarm and may start it
        // again.
        alarm_dequeue(b, a);
    }
    // The alarm is not touched after its callback returns. Repeating alarms are started anew
    // through wake_alarm_start, hence the fixed HRTIMER_NORESTART.
    if (a->function) a->function(a, b->now_ns());
    return HRTIMER_NORESTART;
}

// An id that is neither alarm clock warns once and is treated as boot time.
int clock_type(int clock_id) {
    if (clock_id == CLOCK_REALTIME_ALARM) return ALARM_REALTIME;
    if (clock_id != CLOCK_BOOTTIME_ALARM) WARN_ON_ONCE(1);
    return ALARM_BOOTTIME;
}
}

namespace {
// Leaves the hrtimer alone, because callers set it up differently for ordinary and on-stack
// alarms. Clearing state forgets any queue membership, so the alarm must not be queued.
void alarm_fields_init(wake_alarm* a, int type, void (*function)(wake_alarm*, ktime_t)) {
    timerqueue_init(&a->node);
    a->function = function;
    a->type = type;
    a->state = 0;
    a->data = nullptr;
}
}  // namespace

extern "C" void wake_alarm_init(wake_alarm* a, int type, void (*function)(wake_alarm*, ktime_t)) {
    hrtimer_setup(&a->timer, alarm_hrtimer_expired, alarm_bases[type].hrtimer_clock, HRTIMER_MODE_ABS);
    alarm_fields_init(a, type, function);
}

// Returns false when the hrtimer was not armed; the alarm is then off the queue again and its
// callback will not come from this start. alarm_sleep_until takes false to mean the time has
// already come.
extern "C" bool wake_alarm_start(wake_alarm* a, ktime_t time, bool relative) {
    alarm_base* b = &alarm_bases[a->type];
    if (relative) time = ktime_add_saturating(b->now_ns(), time);
    irq_save_guard g;
    a->node.expires = time;
    // An alarm that is still queued is taken off first, so it can be restarted with a new time
    // without being inserted twice.
    alarm_dequeue(b, a);
    timerqueue_insert(&b->queue, &a->node);
    a->state |= 1;
    bool armed = hrtimer_start_report(&a->timer, time, 0, HRTIMER_MODE_ABS);
    if (!armed) alarm_dequeue(b, a);
    return armed;
}

extern "C" int wake_alarm_try_cancel(wake_alarm* a) {
    irq_save_guard g;
    int r = hrtimer_try_to_cancel(&a->timer);
    // On a negative result the queue entry is left as it is, and wake_alarm_cancel tries again
    // until the result is zero or more.
    if (r >= 0) alarm_dequeue(&alarm_bases[a->type], a);
    return r;
}

extern "C" int wake_alarm_cancel(wake_alarm* a) {
    int r;
    do {
        r = wake_alarm_try_cancel(a);
    } while (r < 0);
    return r;
}

// Moves the expiry by whole intervals until it is later than now, and returns how many were added;
// 0 means it had not expired. With expiry 100, interval 30 and now 175, delta is 75, two intervals
// give 160, which is still not past now, so a third gives 190 and the result is 3. Only the expiry
// field changes, so the alarm should be off the queue and needs starting afterwards.
extern "C" u64 wake_alarm_forward(wake_alarm* a, ktime_t now, ktime_t interval) {
    ktime_t delta = now - a->node.expires;
    if (delta < 0) return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        BUG_ON(interval < 0);
        overrun = ktime_divide(delta, interval);
        a->node.expires += interval * (ktime_t)overrun;
        if (a->node.expires > now) return overrun;
        overrun++;
    }
    a->node.expires = ktime_add_saturating(a->node.expires, interval);
    return overrun;
}

extern "C" u64 wake_alarm_forward_now(wake_alarm* a, ktime_t interval) {
    return wake_alarm_forward(a, alarm_bases[a->type].now_ns(), interval);
}

extern "C" ktime_t wake_alarm_remaining(wake_alarm* a) { return a->node.expires - alarm_bases[a->type].now_ns(); }

// ---- the POSIX alarm clocks: they serve only once an RTC is bound ----

namespace {
bool alarm_rtc_bound() {
    irq_save_guard g;
    return alarm_rtc != nullptr;
}
}  // namespace

extern "C" ktime_t alarm_clock_get_ktime(int clock_id) {
    if (!alarm_rtc_bound()) return -EINVAL;
    return alarm_bases[clock_type(clock_id)].now_ns();
}

// The timer's signal at expiry; a periodic timer is re-armed when the
// signal is delivered.
extern "C" void alarm_timer_expired(wake_alarm* a, ktime_t) {
    posix_timer* t = container_of(a, posix_timer, alarm);
    irq_save_guard g;
    posix_timer_queue_signal(t);
}

extern "C" int alarm_timer_create(posix_timer* t) {
    if (!alarm_rtc_bound()) return -EOPNOTSUPP;
    if (!capable(CAP_WAKE_ALARM)) return -EPERM;
    wake_alarm_init(&t->alarm, clock_type(t->clock_id), alarm_timer_expired);
    return 0;
}

// A relative time is made absolute here, not in wake_alarm_start, because the never_signals path
// stores the expiry without arming anything and alarm_timer_left still computes from it.
extern "C" bool alarm_timer_arm(posix_timer* t, ktime_t expires, bool absolute, bool never_signals) {
    wake_alarm* a = &t->alarm;
    if (!absolute) expires = ktime_add_saturating(alarm_bases[a->type].now_ns(), expires);
    if (never_signals) {
        a->node.expires = expires;
        return true;
    }
    return wake_alarm_start(a, expires, false);
}

extern "C" bool alarm_timer_rearm(posix_timer* t) {
    // Forwarding from the old expiry, not from the current time, keeps the period's phase however
    // late the signal was delivered.
    t->overrun += (s64)wake_alarm_forward_now(&t->alarm, t->interval);
    return wake_alarm_start(&t->alarm, t->alarm.node.expires, false);
}

extern "C" s64 alarm_timer_forward(posix_timer* t, ktime_t now) {
    return (s64)wake_alarm_forward(&t->alarm, now, t->interval);
}
extern "C" ktime_t alarm_timer_left(posix_timer* t, ktime_t now) { return t->alarm.node.expires - now; }
extern "C" int alarm_timer_try_cancel(posix_timer* t) { return wake_alarm_try_cancel(&t->alarm); }
// Alarm callbacks run from the tick, never under a waiting caller.
extern "C" void alarm_timer_wait(posix_timer*) {}

// ---- alarm sleeps ----

extern "C" void alarm_sleep_wakeup(wake_alarm* a, ktime_t) {
    auto* task = (task_struct*)a->data;
    // Null data is how alarm_sleep_until learns that the time came, so it must be cleared before
    // the wakeup.
    a->data = nullptr;
    if (task) wake_up_process(task);
}

// Sleeps until the alarm's clock reaches exp or a signal comes: 0 when the
// time came; when interrupted, -516 after writing the time left where the
// restart record asks (or -14), 0 when none is left.
extern "C" long alarm_sleep_until(wake_alarm* a, ktime_t exp) {
    a->data = current;
    do {
        // Set before arming: an alarm that fires before schedule() then puts the task back to
        // running, and the wakeup is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!wake_alarm_start(a, exp, false)) a->data = nullptr;
        if (a->data) schedule();
        // Cancelled on every pass, before data is tested and before returning, since the callers
        // keep the alarm on their stack. A wakeup with neither expiry nor signal re-arms for the
        // same absolute time.
        wake_alarm_cancel(a);
    } while (a->data && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    if (!a->data) return 0;
    restart_block* rb = &current->restart;
    if (!rb->data[RB_FORMAT]) return -ERESTART_RESTARTBLOCK;
    ktime_t rem = exp - alarm_bases[a->type].now_ns();
    if (rem <= 0) return 0;
    timespec64 ts = ns_to_timespec64(rem);
    return nanosleep_copy_remaining(rb, &ts);
}

namespace {
// Joins the halves stored by alarm_clock_nanosleep. The low slot may hold all 64 bits where long
// is that wide, so the u32 cast drops the upper part: 0x100000005 is stored with 1 in the high
// slot and rebuilt from 1 and 5.
ktime_t restart_expiry(const restart_block* rb) {
    return (ktime_t)(((u64)rb->data[RB_EXPIRY_HI] << 32) | (u32)rb->data[RB_EXPIRY_LO]);
}
}  // namespace

// Resumes towards the saved absolute expiry, so time already slept is not slept again.
extern "C" long alarm_nanosleep_restart(restart_block* rb) {
    wake_alarm a;
    int type = (int)rb->data[RB_CLOCK];
    hrtimer_setup_stack_timer(&a.timer, alarm_hrtimer_expired, alarm_bases[type].hrtimer_clock, HRTIMER_MODE_ABS);
    alarm_fields_init(&a, type, alarm_sleep_wakeup);
    return alarm_sleep_until(&a, restart_expiry(rb));
}

extern "C" int alarm_clock_nanosleep(int clock_id, int flags, const timespec64* ts) {
    if (!alarm_rtc_bound()) return -EOPNOTSUPP;
    if (flags & ~TIMER_ABSTIME) return -EINVAL;
    if (!capable(CAP_WAKE_ALARM)) return -EPERM;
    int type = clock_type(clock_id);
    wake_alarm a;
    hrtimer_setup_stack_timer(&a.timer, alarm_hrtimer_expired, alarm_bases[type].hrtimer_clock, HRTIMER_MODE_ABS);
    alarm_fields_init(&a, type, alarm_sleep_wakeup);
    bool abs = flags & TIMER_ABSTIME;
    ktime_t exp = timespec64_to_ns(ts);
    // Only an absolute time depends on the caller's time namespace; a relative one is added to the
    // host clock directly.
    if (abs) exp = timens_ktime_to_host(clock_id, exp);
    else exp = ktime_add_saturating(alarm_bases[type].now_ns(), exp);
    long ret = alarm_sleep_until(&a, exp);
    if (ret != -ERESTART_RESTARTBLOCK) return (int)ret;
    if (abs) return -ERESTARTNOHAND;  // restarted with the same arguments
    restart_block* rb = &current->restart;
    rb->fn = alarm_nanosleep_restart;
    rb->data[RB_CLOCK] = (unsigned long)type;
    rb->data[RB_EXPIRY_HI] = (unsigned long)((u64)exp >> 32);
    rb->data[RB_EXPIRY_LO] = (unsigned long)(u64)exp;
    return (int)ret;
}
extern "C" int alarm_clock_getres(int, timespec64* ts) {
    if (!alarm_rtc_bound()) return -EINVAL;
    *ts = {0, TICK_NSEC};
    return 0;
}

extern "C" int alarm_clock_get_timespec(int clock_id, timespec64* ts) {
    if (!alarm_rtc_bound()) return -EINVAL;
    // Reads the host clock and then applies the namespace offset, which alarm_clock_get_ktime does
    // not do.
    alarm_bases[clock_type(clock_id)].now_timespec(ts);
    timens_add_offset(clock_id, ts);
    return 0;
}
