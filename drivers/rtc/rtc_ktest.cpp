// The RTC class: calendar conversions, the range of a chip widened by a
// start year, and the timer queue driving a chip alarm (a software clock
// on a faux device).
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/faux.h>
#include <orvex/ktest.h>
#include <orvex/rtc.h>
#include <orvex/timekeeping.h>

namespace {
struct conversion_case {
    s64 secs;
    int year, mon, mday, hour, min, sec, wday, yday;
};

const conversion_case conversions[] = {
    {0, 70, 0, 1, 0, 0, 0, 4, 1},                  // Thursday 1970-01-01
    {-1, 69, 11, 31, 23, 59, 59, 3, 365},          // Wednesday 1969-12-31
    {951782400, 100, 1, 29, 0, 0, 0, 2, 60},       // Tuesday 2000-02-29
    {4294967295ll, 206, 1, 7, 6, 28, 15, 0, 38},   // the end of a 32-bit counter
    {1700000000, 123, 10, 14, 22, 13, 20, 2, 318},
};

KTEST(rtc_lib, seconds_and_calendar) {
    for (const conversion_case& c : conversions) {
        rtc_time tm;
        rtc_time64_to_tm(c.secs, &tm);
        KT_CHECK_EQ(tm.tm_year, c.year);
        KT_CHECK_EQ(tm.tm_mon, c.mon);
        KT_CHECK_EQ(tm.tm_mday, c.mday);
        KT_CHECK_EQ(tm.tm_hour, c.hour);
        KT_CHECK_EQ(tm.tm_min, c.min);
        KT_CHECK_EQ(tm.tm_sec, c.sec);
        KT_CHECK_EQ(tm.tm_wday, c.wday);
        KT_CHECK_EQ(tm.tm_yday, c.yday);
        KT_CHECK_EQ(tm.tm_isdst, 0);
        if (c.secs >= 0) KT_CHECK_EQ(rtc_tm_to_time64(&tm), c.secs);
    }
    KT_CHECK_EQ(rtc_month_days(1, 2000), 29);
    KT_CHECK_EQ(rtc_month_days(1, 1900), 28);
    KT_CHECK_EQ(rtc_month_days(1, 2024), 29);
    KT_CHECK_EQ(rtc_month_days(10, 2023), 30);
}

KTEST(rtc_lib, validity_and_nanoseconds) {
    rtc_time tm = {0, 0, 0, 29, 1, 123, 0, 0, 0};  // 2023-02-29
    KT_CHECK_EQ(rtc_valid_tm(&tm), -EINVAL);
    tm.tm_year = 124;
    KT_CHECK_EQ(rtc_valid_tm(&tm), 0);
    tm.tm_year = 69;
    KT_CHECK_EQ(rtc_valid_tm(&tm), -EINVAL);
    rtc_time big;
    rtc_time64_to_tm(9223372036ll, &big);
    KT_CHECK_EQ(rtc_tm_to_ns(big), (ktime_t)0x7fffffffffffffffll);
    rtc_time64_to_tm(9223372035ll, &big);
    KT_CHECK_EQ(rtc_tm_to_ns(big), (ktime_t)9223372035ll * 1000000000ll);
    rtc_time up = rtc_ns_to_tm(1000000001ll);  // a fraction rounds up
    KT_CHECK_EQ(up.tm_sec, 2);
    up = rtc_ns_to_tm(1000000000ll);
    KT_CHECK_EQ(up.tm_sec, 1);
}

// A software clock with an alarm: the counter follows the real clock plus
// an adjustment; a set alarm is remembered and counted.
struct soft_clock {
    s64 adjust;
    rtc_wkalrm alarm;
    int alarm_sets;
    int irq_enabled;
};
soft_clock soft;

s64 soft_now() { return ktime_get_real_seconds() + soft.adjust; }

int soft_read_time(device*, rtc_time* tm) {
    rtc_time64_to_tm(soft_now(), tm);
    return 0;
}
int soft_set_time(device*, rtc_time* tm) {
    soft.adjust = rtc_tm_to_time64(tm) - ktime_get_real_seconds();
    return 0;
}
int soft_read_alarm(device*, rtc_wkalrm* a) {
    *a = soft.alarm;
    return 0;
}
int soft_set_alarm(device*, rtc_wkalrm* a) {
    soft.alarm = *a;
    soft.alarm_sets++;
    return 0;
}
int soft_alarm_irq_enable(device*, unsigned int on) {
    soft.irq_enabled = (int)on;
    return 0;
}
const rtc_driver_ops soft_ops = {
    .read_time = soft_read_time,
    .set_time = soft_set_time,
    .read_alarm = soft_read_alarm,
    .set_alarm = soft_set_alarm,
    .alarm_irq_enable = soft_alarm_irq_enable,
};

rtc_dev* soft_register(device** parent, s64 min, u64 max) {
    soft = {};
    soft.alarm.time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    *parent = faux_device_create("rtc-soft", nullptr, nullptr);
    if (IS_ERR_OR_NULL(*parent)) return nullptr;
    rtc_dev* rtc = rtc_dev_allocate(*parent);
    if (IS_ERR(rtc)) return nullptr;
    rtc->ops = &soft_ops;
    rtc->range_min = min;
    rtc->range_max = max;
    if (rtc_dev_register(nullptr, rtc)) return nullptr;
    return rtc;
}

int fired;
void count_fire(rtc_dev*) { fired++; }

KTEST(rtc_class, range_refuses_without_touching_the_chip) {
    device* parent;
    rtc_dev* rtc = soft_register(&parent, 0, 0xffffffffull);
    KT_ASSERT(rtc);
    KT_CHECK(dev_name(&rtc->dev)[0] == 'r');
    rtc_time tm;
    rtc_time64_to_tm(4294967296ll, &tm);  // 2106-02-07 06:28:16
    s64 before = soft.adjust;
    KT_CHECK_EQ(rtc_time_put(rtc, &tm), -ERANGE);
    KT_CHECK_EQ(soft.adjust, before);
    rtc_time64_to_tm(4294967295ll, &tm);
    KT_CHECK_EQ(rtc_time_put(rtc, &tm), 0);
    rtc_time back;
    KT_CHECK_EQ(rtc_time_get(rtc, &back), 0);
    KT_CHECK(rtc_tm_to_time64(&back) >= 4294967295ll);
    // The device can be found by name and closed again.
    rtc_dev* found = rtc_open_by_name(dev_name(&rtc->dev));
    KT_CHECK(found == rtc);
    if (found) rtc_close(found);
    KT_CHECK(rtc_open_by_name("rtc-none") == nullptr);
    faux_device_destroy(parent);
}

KTEST(rtc_class, timers_program_the_earliest_and_fire) {
    device* parent;
    rtc_dev* rtc = soft_register(&parent, 0, 0xffffffffull);
    KT_ASSERT(rtc);
    KT_CHECK(rtc_has_feature(rtc, RTC_FEATURE_ALARM));
    fired = 0;
    rtc_timer late, early;
    rtc_timer_setup(&late, count_fire, rtc);
    rtc_timer_setup(&early, count_fire, rtc);
    s64 now = soft_now();
    KT_CHECK_EQ(rtc_timer_arm(rtc, &late, (now + 100) * 1000000000ll, 0), 0);
    KT_CHECK_EQ(rtc_tm_to_time64(&soft.alarm.time), now + 100);
    KT_CHECK_EQ(rtc_timer_arm(rtc, &early, (now + 50) * 1000000000ll, 0), 0);
    KT_CHECK_EQ(rtc_tm_to_time64(&soft.alarm.time), now + 50);  // the earliest goes to the chip
    rtc_timer_disarm(rtc, &early);
    KT_CHECK_EQ(rtc_tm_to_time64(&soft.alarm.time), now + 100);
    // The chip's alarm goes off: the work runs the due timer and, with
    // nothing left, switches the chip's interrupt off.
    soft.adjust += 101;
    rtc_update_irq(rtc, 1, RTC_IRQF | RTC_AF);
    flush_work(&rtc->irqwork);
    KT_CHECK_EQ(fired, 1);
    KT_CHECK(!late.enabled);
    KT_CHECK_EQ(soft.irq_enabled, 0);
    // A timer already due is run by the work, not refused.
    KT_CHECK_EQ(rtc_timer_arm(rtc, &late, (soft_now() - 5) * 1000000000ll, 0), 0);
    flush_work(&rtc->irqwork);
    KT_CHECK_EQ(fired, 2);
    faux_device_destroy(parent);
}

KTEST(rtc_class, alarm_of_the_character_interface) {
    device* parent;
    rtc_dev* rtc = soft_register(&parent, 0, 0xffffffffull);
    KT_ASSERT(rtc);
    rtc_wkalrm a = {};
    rtc_time64_to_tm(soft_now() + 600, &a.time);
    a.enabled = 1;
    KT_CHECK_EQ(rtc_alarm_put(rtc, &a), 0);
    rtc_wkalrm back;
    KT_CHECK_EQ(rtc_alarm_get(rtc, &back), 0);
    KT_CHECK_EQ(back.enabled, 1);
    KT_CHECK_EQ(rtc_tm_to_time64(&back.time), rtc_tm_to_time64(&a.time));
    KT_CHECK_EQ(rtc_alarm_irq_switch(rtc, 0), 0);
    KT_CHECK_EQ(rtc_alarm_get(rtc, &back), 0);
    KT_CHECK_EQ(back.enabled, 0);
    // An alarm already in the past is not programmed: the work reports it
    // at once as an alarm event.
    rtc->irq_data = 0;
    rtc_time64_to_tm(soft_now() - 10, &a.time);
    KT_CHECK_EQ(rtc_alarm_put(rtc, &a), 0);
    flush_work(&rtc->irqwork);
    KT_CHECK_EQ(rtc->irq_data, (unsigned long)(1 << 8 | RTC_IRQF | RTC_AF));
    KT_CHECK(!rtc->aie_timer.enabled);
    KT_CHECK_EQ(rtc_pie_frequency_put(rtc, 8193), -EINVAL);
    KT_CHECK_EQ(rtc_pie_frequency_put(rtc, 0), -EINVAL);
    KT_CHECK_EQ(rtc_pie_frequency_put(rtc, 8192), 0);
    faux_device_destroy(parent);
}

KTEST(rtc_class, start_year_widens_the_range) {
    // A two-digit-year chip (2000-2099) moved to start in 2070: values
    // before the start year read a century later.
    device* parent;
    rtc_dev* rtc = soft_register(&parent, 946684800ll, 4102444799ull);
    KT_ASSERT(rtc);
    rtc->start_secs = 3155760000ll;  // 2070-01-01
    rtc->set_start_time = true;
    s64 span = 4102444799ll - 946684800ll + 1;
    rtc->offset_secs = span;
    rtc_time tm;
    rtc_time64_to_tm(3786912000ll, &tm);  // 2090-01-01: inside the chip's range
    KT_CHECK_EQ(rtc_time_put(rtc, &tm), 0);
    KT_CHECK_EQ(rtc_time_get(rtc, &tm), 0);
    KT_CHECK_EQ(tm.tm_year, 190);
    rtc_time64_to_tm(4733510400ll, &tm);  // 2120-01-01: stored as 2020
    KT_CHECK_EQ(rtc_time_put(rtc, &tm), 0);
    KT_CHECK(soft_now() < 4102444799ll);
    KT_CHECK_EQ(rtc_time_get(rtc, &tm), 0);
    KT_CHECK_EQ(tm.tm_year, 220);
    rtc_time64_to_tm(3155759999ll, &tm);  // before the start
    KT_CHECK_EQ(rtc_time_put(rtc, &tm), -ERANGE);
    faux_device_destroy(parent);
}
}  // namespace
