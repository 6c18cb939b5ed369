// Alarm timers on the real-time and boot-time clocks.
#include <orvex/alarmtimer.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/timekeeping.h>

extern "C" {
void* alarm_rtc;
}

namespace {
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

alarm_base alarm_bases[2] = {
    {{RB_ROOT_CACHED}, real_now, real_ts, CLOCK_REALTIME},
    {{RB_ROOT_CACHED}, boot_now, boot_ts, CLOCK_BOOTTIME},
};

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
        alarm_dequeue(b, a);
    }
    if (a->function) a->function(a, b->now_ns());
    return HRTIMER_NORESTART;
}

int clock_type(int clock_id) {
    if (clock_id == CLOCK_REALTIME_ALARM) return ALARM_REALTIME;
    if (clock_id != CLOCK_BOOTTIME_ALARM) WARN_ON_ONCE(1);
    return ALARM_BOOTTIME;
}
}

extern "C" void wake_alarm_init(wake_alarm* a, int type, void (*function)(wake_alarm*, ktime_t)) {
    hrtimer_setup(&a->timer, alarm_hrtimer_expired, alarm_bases[type].hrtimer_clock, HRTIMER_MODE_ABS);
    timerqueue_init(&a->node);
    a->function = function;
    a->type = type;
    a->state = 0;
    a->data = nullptr;
}

extern "C" bool wake_alarm_start(wake_alarm* a, ktime_t time, bool relative) {
    alarm_base* b = &alarm_bases[a->type];
    if (relative) time = ktime_add_saturating(b->now_ns(), time);
    irq_save_guard g;
    a->node.expires = time;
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

// The POSIX alarm clocks serve only once an RTC is bound.
extern "C" int alarm_clock_getres(int, timespec64* ts) {
    if (!alarm_rtc) return -EINVAL;
    *ts = {0, TICK_NSEC};
    return 0;
}

extern "C" int alarm_clock_get_timespec(int clock_id, timespec64* ts) {
    if (!alarm_rtc) return -EINVAL;
    alarm_bases[clock_type(clock_id)].now_timespec(ts);
    return 0;
}
