// Alarm timers bind to an RTC of the class that can raise alarms: a test
// RTC with an alarm operation is taken, the console's RTC (no alarm) and
// a second candidate are not.
#include <orvex/alarmtimer.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/rtc.h>
#include <orvex/timekeeping.h>

namespace {
int test_read_time(device*, rtc_time* tm) {
    rtc_time64_to_tm(ktime_get_real_seconds(), tm);
    return 0;
}
int test_set_time(device*, rtc_time*) { return 0; }
int test_read_alarm(device*, rtc_wkalrm* a) {
    *a = {};
    return 0;
}
int test_set_alarm(device*, rtc_wkalrm*) { return 0; }
const rtc_driver_ops test_ops = {
    .read_time = test_read_time,
    .set_time = test_set_time,
    .read_alarm = test_read_alarm,
    .set_alarm = test_set_alarm,
};

rtc_dev* test_rtc(const char* name) {
    platform_dev_info info = {};
    info.name = name;
    info.id = PLATFORM_DEVID_AUTO;
    platform_dev* parent = platform_device_register_full(&info);
    if (IS_ERR_OR_NULL(parent)) return nullptr;
    rtc_dev* rtc = rtc_dev_allocate(&parent->dev);
    if (IS_ERR(rtc)) return nullptr;
    rtc->ops = &test_ops;
    return rtc_dev_register(nullptr, rtc) ? nullptr : rtc;
}
}  // namespace

KTEST(alarm_rtc, binds_the_first_rtc_with_alarms) {
    timespec64 ts;
    if (!alarm_rtc) {
        KT_CHECK_EQ(alarm_clock_getres(8, &ts), -EINVAL);  // no RTC yet: no service
        rtc_dev* console = rtc_open_by_name("rtc0");
        if (console) {
            // The console's clock has no alarm operation.
            KT_CHECK_EQ(alarm_rtc_add_device(&console->dev), -EPERM);
            rtc_close(console);
        }
    }
    rtc_dev* rtc = test_rtc("rtc-alarm-test");
    KT_ASSERT(rtc);
    KT_CHECK(alarm_rtc == rtc);  // bound by the class interface at registration
    KT_CHECK_EQ(alarm_rtc_add_device(&rtc->dev), -EBUSY);
    rtc_dev* second = test_rtc("rtc-alarm-test");
    KT_ASSERT(second);
    KT_CHECK(alarm_rtc == rtc);
    KT_CHECK_EQ(alarm_clock_getres(8, &ts), 0);
    KT_CHECK(ts.tv_sec == 0 && ts.tv_nsec == 1000000);
    KT_CHECK_EQ(alarm_clock_get_timespec(9, &ts), 0);
}
