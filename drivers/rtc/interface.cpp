// The RTC class interface: reading and setting the time with the range
// offset, the alarm, the queue of RTC timers that drives the chip's alarm,
// the update and periodic events, and the correction offset.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/printk.h>
#include <orvex/rtc.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "rtc-core.h"

namespace {
// Stands between callers and the chip driver's ops, shifting times by the range offset on the way
// in and out and holding ops_lock around the calls into ops. The chip's single alarm is shared:
// rtc_timer entries for the alarm, the update event and other users wait in timerqueue by expiry,
// and the chip is set for the nearest one ahead. rtc_update_irq schedules rtc_timer_do_work, which
// runs what is due and programs the next. The alarm and update handlers add to irq_data and wake
// readers; the periodic event does the same from pie_timer, without the chip.
constexpr ktime_t NSEC_PER_SEC_K = 1000000000ll;

void rtc_add_offset(rtc_dev* rtc, rtc_time* tm) {
    if (!rtc->offset_secs) return;
    time64_t secs = rtc_tm_to_time64(tm);
    // A value in the overlap of the chip's range and the widened range is
    // already right.
    if ((rtc->start_secs > rtc->range_min && secs >= rtc->start_secs) ||
        (rtc->start_secs < rtc->range_min && secs <= (time64_t)(rtc->start_secs + rtc->range_max - rtc->range_min)))
        return;
    // With a chip range of 0 to 99 and start 20, the offset is 100: 50 was returned unchanged
    // above, while 5 becomes 105 here.
    rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

void rtc_subtract_offset(rtc_dev* rtc, rtc_time* tm) {
    if (!rtc->offset_secs) return;
    time64_t secs = rtc_tm_to_time64(tm);
    // The reverse step: 50 fits a chip range of 0 to 99 and is written as it is, while 105 does
    // not fit, loses the offset of 100 and is written as 5.
    if (secs >= rtc->range_min && (u64)secs <= rtc->range_max) return;
    rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

int rtc_valid_range(rtc_dev* rtc, rtc_time* tm) {
    if (rtc->range_min != (s64)rtc->range_max) {
        time64_t time = rtc_tm_to_time64(tm);
        // A start time moves the accepted window but keeps its length: a range of 0 to 99 with
        // start 20 accepts 20 to 119.
        time64_t range_min = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
        u64 range_max = rtc->set_start_time ? (u64)(rtc->start_secs + rtc->range_max - rtc->range_min)
                                            : rtc->range_max;
        // The test for time >= 0 keeps a negative time from turning into a huge unsigned number
        // and failing the upper bound.
        if (time < range_min || (time >= 0 && (u64)time > range_max)) return -ERANGE;
    }
    return 0;
}

// The caller must hold ops_lock. The offset is added before the validity check, so what is checked
// is the time the caller will use.
int __rtc_read_time(rtc_dev* rtc, rtc_time* tm) {
    if (!rtc->ops) return -ENODEV;
    if (!rtc->ops->read_time) return -EINVAL;
    memset(tm, 0, sizeof(rtc_time));
    int err = rtc->ops->read_time(rtc->dev.parent, tm);
    if (err < 0) return err;
    rtc_add_offset(rtc, tm);
    return rtc_valid_tm(tm);
}

// Takes ops_lock itself, unlike __rtc_read_time and __rtc_set_alarm, so it must be called without
// the lock.
int __rtc_read_alarm(rtc_dev* rtc, rtc_wkalrm* alarm) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->read_alarm) err = -EINVAL;
    else {
        alarm->enabled = 0;
        alarm->pending = 0;
        // A field the chip does not supply stays -1, which is how rtc_alarm_read_filled finds the
        // gaps.
        alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int __rtc_set_alarm(rtc_dev* rtc, rtc_wkalrm* alarm) {
    int err = rtc_valid_tm(&alarm->time);
    if (err) return err;
    // Kept in seconds from the start, because rtc_subtract_offset below rewrites alarm->time into
    // the chip's own range and the last check needs the real time.
    time64_t scheduled = rtc_tm_to_time64(&alarm->time);
    rtc_time tm;
    err = __rtc_read_time(rtc, &tm);
    if (err) return err;
    time64_t now = rtc_tm_to_time64(&tm);
    // -ETIME means the moment has come or gone; the timer code answers it by running the due
    // timers rather than treating it as a chip failure.
    if (scheduled <= now) return -ETIME;
    rtc_subtract_offset(rtc, &alarm->time);
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM)) err = -EINVAL;
    else err = rtc->ops->set_alarm(rtc->dev.parent, alarm);
    // An alarm at most a second ahead may have passed while it was written.
    if (!err && scheduled <= now + 1) {
        err = __rtc_read_time(rtc, &tm);
        // Say now was 100 and the alarm 101: if the clock ticked to 101 during the write, the chip
        // may never match it, and 101 <= 101 reports -ETIME.
        if (!err && scheduled <= rtc_tm_to_time64(&tm)) err = -ETIME;
    }
    return err;
}

void rtc_alarm_disable(rtc_dev* rtc) {
    if (!rtc->ops || !rtc_has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->alarm_irq_enable) return;
    rtc->ops->alarm_irq_enable(rtc->dev.parent, false);
}

int rtc_timer_enqueue(rtc_dev* rtc, rtc_timer* timer) {
    rtc_time tm;
    int err = __rtc_read_time(rtc, &tm);
    if (err) return err;
    timer->enabled = 1;
    ktime_t now = rtc_tm_to_ns(tm);
    // Timers already in the past are left for the work to run.
    timer_queue_node* next = timerqueue_getnext(&rtc->timerqueue);
    while (next) {
        if (next->expires >= now) break;
        next = timerqueue_next(next);
    }
    timerqueue_insert(&rtc->timerqueue, &timer->node);
    // With 90 and 120 queued at time 100, next is 120: a timer for 110 is programmed into the
    // chip, and one for 130 only joins the queue. Comparing with the overdue 90 instead would
    // leave 110 unprogrammed.
    if (!next || timer->node.expires < next->expires) {
        rtc_wkalrm alarm;
        alarm.time = rtc_ns_to_tm(timer->node.expires);
        alarm.enabled = 1;
        err = __rtc_set_alarm(rtc, &alarm);
        if (err == -ETIME) {
            schedule_work(&rtc->irqwork);
        } else if (err) {
            // Other failures undo the insert, so a failed enqueue leaves the timer off the queue
            // and disabled.
            timerqueue_remove(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            return err;
        }
    }
    return 0;
}

void rtc_timer_remove(rtc_dev* rtc, rtc_timer* timer) {
    timer_queue_node* next = timerqueue_getnext(&rtc->timerqueue);
    timerqueue_remove(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    // The chip waits for the head of the queue, so only removing the head calls for a new alarm,
    // or for none when the queue is now empty.
    if (next == &timer->node) {
        next = timerqueue_getnext(&rtc->timerqueue);
        if (!next) {
            rtc_alarm_disable(rtc);
            return;
        }
        rtc_wkalrm alarm;
        alarm.time = rtc_ns_to_tm(next->expires);
        alarm.enabled = 1;
        if (__rtc_set_alarm(rtc, &alarm) == -ETIME) schedule_work(&rtc->irqwork);
    }
}

bool rtc_tm_same_minute(const rtc_time& a, const rtc_time& b) {
    // Seconds are left out, since rtc_alarm_read_filled would otherwise repeat its reads for an
    // ordinary tick.
    return a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}
}  // namespace

extern "C" int rtc_time_get(rtc_dev* rtc, rtc_time* tm) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    err = __rtc_read_time(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" int rtc_time_put(rtc_dev* rtc, rtc_time* tm) {
    int err = rtc_valid_tm(tm);
    if (err) return err;
    err = rtc_valid_range(rtc, tm);
    if (err) return err;
    // The caller's tm is changed in place and may hold the chip's value afterwards.
    rtc_subtract_offset(rtc, tm);
    bool uie = rtc->uie_rtctimer.enabled;
    // The update timer's expiry belongs to the old time: after setting the clock back an hour it
    // would stay silent for that hour. Switching it off and on again bases it on the new time.
    // Both calls lie outside ops_lock because rtc_update_irq_switch takes it.
    if (uie) {
        err = rtc_update_irq_switch(rtc, 0);
        if (err) return err;
    }
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc->ops->set_time) err = -EINVAL;
    else err = rtc->ops->set_time(rtc->dev.parent, tm);
    mutex_unlock(&rtc->ops_lock);
    // A jump may make queued timers due or leave the chip's alarm set for the wrong one, so the
    // work goes through the queue again.
    schedule_work(&rtc->irqwork);
    if (uie) {
        int e = rtc_update_irq_switch(rtc, 1);
        if (e) err = e;
    }
    return err;
}

int rtc_alarm_read_filled(rtc_dev* rtc, rtc_wkalrm* alarm) {
    rtc_time before, now;
    int err = rtc_time_get(rtc, &before);
    if (err < 0) return err;
    // The clock is read before and after the alarm, and both readings must share a minute.
    // Otherwise a rollover in between could fill the gaps from the wrong hour or day, so the alarm
    // is read again with the later reading as the new start.
    for (bool first = true;; first = false) {
        if (!first) before = now;
        err = __rtc_read_alarm(rtc, alarm);
        if (err) return err;
        if (rtc_valid_tm(&alarm->time) == 0) {
            rtc_add_offset(rtc, &alarm->time);
            return 0;
        }
        err = rtc_time_get(rtc, &now);
        if (err < 0) return err;
        if (rtc_tm_same_minute(before, now)) break;
    }
    enum { none, day, month, year } missing = none;
    rtc_time& t = alarm->time;
    if (t.tm_sec == -1) t.tm_sec = now.tm_sec;
    if (t.tm_min == -1) t.tm_min = now.tm_min;
    if (t.tm_hour == -1) t.tm_hour = now.tm_hour;
    // The first gap found among day, month and year is kept in missing. It is the smallest step by
    // which such an alarm repeats, so it decides how a past alarm is moved forward.
    if (t.tm_mday < 1 || t.tm_mday > 31) {
        t.tm_mday = now.tm_mday;
        missing = day;
    }
    if ((unsigned)t.tm_mon > 11) {
        t.tm_mon = now.tm_mon;
        if (missing == none) missing = month;
    }
    if (t.tm_year == -1) {
        t.tm_year = now.tm_year;
        if (missing == none) missing = year;
    }
    err = rtc_valid_tm(&t);
    if (err) goto done;
    {
        time64_t t_now = rtc_tm_to_time64(&now);
        time64_t t_alm = rtc_tm_to_time64(&t);
        if (t_now < t_alm) goto done;
        switch (missing) {
        case day:
            // With no day stored, an alarm for 06:30 read at 22:00 on the 14th is first filled in
            // as the 14th, then moved to 06:30 on the 15th.
            rtc_time64_to_tm(t_alm + 86400, &t);
            break;
        case month:
            do {
                // Months too short for the day are passed over: an alarm for the 31st that has
                // gone by on 31 January skips February and lands on 31 March.
                if (t.tm_mon < 11) {
                    t.tm_mon++;
                } else {
                    t.tm_mon = 0;
                    t.tm_year++;
                }
            } while (t.tm_mday > rtc_month_days((unsigned)t.tm_mon, (unsigned)t.tm_year + 1900));
            break;
        case year:
            do {
                // 29 February needs a leap year: read in March 2024, such an alarm steps through
                // 2025, 2026 and 2027 and stops at 2028. Other dates stop at the first valid year.
                t.tm_year++;
            } while (!(t.tm_mon == 1 && t.tm_mday == 29 ? rtc_month_days(1, (unsigned)t.tm_year + 1900) == 29
                                                          : rtc_valid_tm(&t) == 0));
            break;
        default:
            dev_warn(&rtc->dev, "alarm rollover not handled\n");
        }
        err = rtc_valid_tm(&t);
    }
done:
    if (err && alarm->enabled) dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &t);
    else if (!err) rtc_add_offset(rtc, &t);
    return err;
}

extern "C" int rtc_alarm_get(rtc_dev* rtc, rtc_wkalrm* alarm) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM)) err = -EINVAL;
    else {
        memset(alarm, 0, sizeof(rtc_wkalrm));
        // The answer comes from aie_timer, the alarm as last set, and not from the chip, whose
        // alarm may be serving another timer.
        alarm->enabled = (u8)rtc->aie_timer.enabled;
        alarm->time = rtc_ns_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" int rtc_alarm_put(rtc_dev* rtc, rtc_wkalrm* alarm) {
    if (!rtc->ops) return -ENODEV;
    if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM)) return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (err) return err;
    err = rtc_valid_range(rtc, &alarm->time);
    if (err) return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    // The queue is ordered by expires, so a queued node has to leave it before its expiry changes.
    if (rtc->aie_timer.enabled) rtc_timer_remove(rtc, &rtc->aie_timer);
    rtc->aie_timer.node.expires = rtc_tm_to_ns(alarm->time);
    // For a clock that keeps alarms by the minute, 06:30:45 becomes 06:30:00, so it goes off early
    // rather than late.
    if (rtc_has_feature(rtc, RTC_FEATURE_ALARM_RES_MINUTE))
        rtc->aie_timer.node.expires -= (ktime_t)alarm->time.tm_sec * NSEC_PER_SEC_K;
    rtc->aie_timer.period = 0;
    // A disabled alarm is only stored; rtc_alarm_irq_switch can queue it later with the same
    // expiry.
    if (alarm->enabled) err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// The chip's alarm as found at registration: queued when enabled and ahead.
extern "C" int rtc_initialize_alarm(rtc_dev* rtc, rtc_wkalrm* alarm) {
    int err = rtc_valid_tm(&alarm->time);
    if (err) return err;
    rtc_time now;
    err = rtc_time_get(rtc, &now);
    if (err) return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    rtc->aie_timer.node.expires = rtc_tm_to_ns(alarm->time);
    rtc->aie_timer.period = 0;
    if (alarm->enabled && rtc_tm_to_ns(now) < rtc->aie_timer.node.expires) {
        rtc->aie_timer.enabled = 1;
        // This alarm was read from the chip, so it only has to join the queue and is not written
        // back through rtc_timer_enqueue.
        timerqueue_insert(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" int rtc_alarm_irq_switch(rtc_dev* rtc, unsigned int enabled) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    // A clock that cannot switch its alarm refuses before the queue is
    // touched: a refused enable must leave no alarm to fire.
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->alarm_irq_enable) err = -EINVAL;
    else if (rtc->aie_timer.enabled != (int)(enabled != 0)) {
        if (enabled) err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
        else rtc_timer_remove(rtc, &rtc->aie_timer);
    }
    if (!err) err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" int rtc_update_irq_switch(rtc_dev* rtc, unsigned int enabled) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    // Asking for the state already in force succeeds before the feature test, so switching off
    // does not fail on a clock without alarms, as happens when its file is closed.
    if (rtc->uie_rtctimer.enabled == (int)(enabled != 0)) goto out;
    if (!rtc_has_feature(rtc, RTC_FEATURE_UPDATE_INTERRUPT) || !rtc_has_feature(rtc, RTC_FEATURE_ALARM)) {
        err = -EINVAL;
        goto out;
    }
    if (enabled) {
        rtc_time tm;
        err = __rtc_read_time(rtc, &tm);
        if (err) goto out;
        // The update event is made from a timer that is first due one second from now and then
        // each second, using the chip's ordinary alarm.
        rtc->uie_rtctimer.node.expires = rtc_tm_to_ns(tm) + NSEC_PER_SEC_K;
        rtc->uie_rtctimer.period = NSEC_PER_SEC_K;
        err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
        if (!err && rtc->ops && rtc->ops->alarm_irq_enable) rtc->ops->alarm_irq_enable(rtc->dev.parent, 1);
    } else {
        rtc_timer_remove(rtc, &rtc->uie_rtctimer);
    }
out:
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_handle_legacy_irq(rtc_dev* rtc, int num, int mode) {
    {
        spinlock_irqsave_guard g(&rtc->irq_lock);
        // The count is kept from bit 8 upward and the event flags below it: one event followed by
        // three more gives a count of 4 with both sets of flags, until a reader clears the word.
        rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | RTC_IRQF | (unsigned long)mode;
    }
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGPOLL, POLL_IN);
}

void rtc_aie_update_irq(rtc_dev* rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_AF); }
void rtc_uie_update_irq(rtc_dev* rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_UF); }

int rtc_pie_update_irq(hrtimer* timer) {
    rtc_dev* rtc = container_of(timer, rtc_dev, pie_timer);
    // At 64 events a second the period is 15625000 ns. The division is sound because irq_freq
    // starts at 1 and rtc_pie_frequency_put refuses zero and below.
    ktime_t period = NSEC_PER_SEC_K / rtc->irq_freq;
    int count = (int)hrtimer_advance_expiry(timer, hrtimer_clock_now(timer), period);
    rtc_handle_legacy_irq(rtc, count, RTC_PF);
    return HRTIMER_RESTART;
}

extern "C" void rtc_update_irq(rtc_dev* rtc, unsigned long, unsigned long) {
    if (!rtc) return;
    // The timer work takes a mutex, which may sleep, so it is only scheduled here. The two numeric
    // arguments are ignored, and the work finds out from the clock what is due.
    schedule_work(&rtc->irqwork);
}

// Runs every due timer, re-queues the periodic ones and programs the chip
// for the next.
void rtc_timer_do_work(work_item* work) {
    rtc_dev* rtc = container_of(work, rtc_dev, irqwork);
    // The lock is held while timer functions run, so a function must not take ops_lock itself, for
    // example by calling rtc_timer_arm, or it would deadlock.
    mutex_lock(&rtc->ops_lock);
    int retry = 3;
again:;
    rtc_time tm;
    if (__rtc_read_time(rtc, &tm)) {
        mutex_unlock(&rtc->ops_lock);
        return;
    }
    ktime_t now = rtc_tm_to_ns(tm);
    timer_queue_node* next;
    while ((next = timerqueue_getnext(&rtc->timerqueue))) {
        if (next->expires > now) break;
        rtc_timer* timer = container_of(next, rtc_timer, node);
        timerqueue_remove(&rtc->timerqueue, &timer->node);
        timer->enabled = 0;
        if (timer->func) timer->func(timer->rtc);
        if (timer->period) {
            // The step is from the old expiry, not from now, so periods do not drift. With expiry
            // 100, a period of 1 and the clock at 103, the function runs four times and the timer
            // is queued for 104.
            timer->node.expires += timer->period;
            timer->enabled = 1;
            timerqueue_insert(&rtc->timerqueue, &timer->node);
        }
    }
    if (next) {
        rtc_wkalrm alarm;
        alarm.time = rtc_ns_to_tm(next->expires);
        alarm.enabled = 1;
    reprogram:
        int err = __rtc_set_alarm(rtc, &alarm);
        // The next timer came due while the chip was being set, so the time is read afresh and the
        // timer is run.
        if (err == -ETIME) goto again;
        if (err) {
            // Three further tries are shared by the whole run. After them the timer that cannot be
            // programmed is dropped, so that it does not block those queued behind it.
            if (retry-- > 0) goto reprogram;
            rtc_timer* timer = container_of(next, rtc_timer, node);
            timerqueue_remove(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
            goto again;
        }
    } else {
        rtc_alarm_disable(rtc);
    }
    mutex_unlock(&rtc->ops_lock);
}

// The expiry and period are not set here; they must be in place before the timer is queued, as
// rtc_timer_arm does.
extern "C" void rtc_timer_setup(rtc_timer* timer, void (*func)(rtc_dev* rtc), rtc_dev* rtc) {
    timerqueue_init(&timer->node);
    timer->enabled = 0;
    timer->func = func;
    timer->rtc = rtc;
}

extern "C" int rtc_timer_arm(rtc_dev* rtc, rtc_timer* timer, ktime_t expires, ktime_t period) {
    mutex_lock(&rtc->ops_lock);
    // The timer is taken off before its expiry is rewritten, so arming one that is already queued
    // moves it instead of inserting it twice.
    if (timer->enabled) rtc_timer_remove(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    int err = rtc_timer_enqueue(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" void rtc_timer_disarm(rtc_dev* rtc, rtc_timer* timer) {
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled) rtc_timer_remove(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
}

extern "C" int rtc_pie_switch(rtc_dev* rtc, int enabled) {
    for (;;) {
        // A negative result means the callback is running at this moment, so the cancel is tried
        // again until it has finished; only then can the timer be started with a new period.
        if (hrtimer_try_to_cancel(&rtc->pie_timer) >= 0) break;
    }
    if (enabled) {
        ktime_t period = NSEC_PER_SEC_K / rtc->irq_freq;
        hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
    }
    rtc->pie_enabled = enabled;
    return 0;
}

extern "C" int rtc_pie_frequency_put(rtc_dev* rtc, int freq) {
    if (freq <= 0 || freq > 8192) return -EINVAL;
    rtc->irq_freq = freq;
    // A running timer is cancelled and started again to take up the new period; otherwise the
    // frequency is kept until rtc_pie_switch turns the event on.
    if (rtc->pie_enabled) rtc_pie_switch(rtc, 1);
    return 0;
}

extern "C" int rtc_offset_get(rtc_dev* rtc, long* offset) {
    if (!rtc->ops) return -ENODEV;
    if (!rtc->ops->read_offset) return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops->read_offset(rtc->dev.parent, offset);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

extern "C" int rtc_offset_put(rtc_dev* rtc, long offset) {
    if (!rtc->ops) return -ENODEV;
    if (!rtc->ops->set_offset) return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops->set_offset(rtc->dev.parent, offset);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
