// Alarm timers: timers on the real-time and boot-time clocks tied to an
// RTC with alarm support; without suspend they run as hrtimers.
#pragma once

#include <orvex/hrtimer.h>
#include <orvex/timerqueue.h>

enum alarmtimer_type { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1 };

struct wake_alarm {
    timer_queue_node node;
    hrtimer timer;
    void (*function)(wake_alarm* a, ktime_t now);
    int type;
    u32 state;
    void* data;
};

extern "C" {
// The bound RTC device, none until the RTC class binds one.
extern void* alarm_rtc;
void wake_alarm_init(wake_alarm* a, int type, void (*function)(wake_alarm*, ktime_t));
bool wake_alarm_start(wake_alarm* a, ktime_t time, bool relative);
int wake_alarm_try_cancel(wake_alarm* a);
int wake_alarm_cancel(wake_alarm* a);
u64 wake_alarm_forward(wake_alarm* a, ktime_t now, ktime_t interval);
u64 wake_alarm_forward_now(wake_alarm* a, ktime_t interval);
ktime_t wake_alarm_remaining(wake_alarm* a);
int alarm_clock_getres(int clock_id, timespec64* ts);
int alarm_clock_get_timespec(int clock_id, timespec64* ts);
// The RTC class's interface: binds the first RTC with alarms whose parent
// may wake the system; -16 when one is bound, -1 when this one cannot serve.
struct device;
int alarm_rtc_add_device(device* dev);
}
