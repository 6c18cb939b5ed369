// The RTC class as the time code reaches it.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/module.h>
#include <orvex/rtc.h>

// No RTC driver registers a device of the class on this machine: no name
// finds one.
LEAST_FORM(rtc_open_by_name);
extern "C" rtc_dev* rtc_open_by_name(const char*) { return nullptr; }

extern "C" void rtc_seconds_to_tm(time64_t seconds, rtc_time* out) {
    tm t;
    time64_to_tm(seconds, 0, &t);
    *out = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, (int)t.tm_year, t.tm_wday, t.tm_yday, 0};
}

extern "C" void rtc_close(rtc_dev* rtc) {
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

namespace {
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool rtc_time_valid(const rtc_time* tm) {
    static const u8 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm->tm_year < 70 || (unsigned)tm->tm_mon >= 12 || tm->tm_mday < 1) return false;
    int year = tm->tm_year + 1900;
    int mdays = days[tm->tm_mon] + (tm->tm_mon == 1 && leap(year));
    return tm->tm_mday <= mdays && (unsigned)tm->tm_hour < 24 && (unsigned)tm->tm_min < 60 &&
           (unsigned)tm->tm_sec < 60;
}
}  // namespace

extern "C" int rtc_time_put(rtc_dev* rtc, rtc_time* tm) {
    if (!rtc_time_valid(tm)) return -EINVAL;
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc->ops->set_time) err = -EINVAL;
    else err = rtc->ops->set_time(rtc->dev.parent, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
