// Real-time clock devices of the class "rtc", as the time code uses them:
// open one by name, write the time, close it.
#pragma once

#include <orvex/device.h>
#include <orvex/mutex.h>
#include <orvex/time64.h>
#include <orvex/types.h>

struct module;
struct rtc_dev;

struct rtc_driver_ops {
    int (*read_time)(device* dev, rtc_time* tm);
    int (*set_time)(device* dev, rtc_time* tm);  // may be absent
};

#define RTC_FEATURE_ALARM 0

struct rtc_dev {
    device dev;
    module* owner;
    const rtc_driver_ops* ops;
    mutex ops_lock;
    unsigned long features;
    s64 set_offset_nsec;  // written this long before a second boundary
};

extern "C" {
// The device of that name with a device and a module reference, or none.
rtc_dev* rtc_open_by_name(const char* name);
// Seconds since 1970 as calendar fields.
void rtc_seconds_to_tm(time64_t seconds, rtc_time* out);
// Drops both references of rtc_open_by_name.
void rtc_close(rtc_dev* rtc);
// Writes the calendar time: -22 for fields out of range or without a
// setting operation, -19 without operations, else the driver's result.
int rtc_time_put(rtc_dev* rtc, rtc_time* tm);
}
