// Real-time clock devices of the class "rtc": battery-backed clock chips
// offered as character devices with the RTC ioctls, sysfs attributes and,
// for "rtc0", /proc/driver/rtc; a queue of RTC timers drives the chip's
// alarm.
#pragma once

#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/hrtimer.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/time64.h>
#include <orvex/timerqueue.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

struct module;
struct rtc_dev;
struct seq_file;
struct fasync_entry;

// Wake alarm record of the ioctls (40 bytes).
struct rtc_wkalrm {
    u8 enabled;
    u8 pending;
    u8 pad[2];
    rtc_time time;
};
static_assert(sizeof(rtc_time) == 36);
static_assert(sizeof(rtc_wkalrm) == 40);

// Parameter record of the parameter ioctls (24 bytes).
struct rtc_param {
    u64 param;
    union {
        u64 uvalue;
        s64 svalue;
        u64 ptr;
    };
    u32 index;
    u32 pad;
};
static_assert(sizeof(rtc_param) == 24);

#define RTC_PARAM_FEATURES 0
#define RTC_PARAM_CORRECTION 1

struct rtc_driver_ops {
    int (*ioctl)(device* dev, unsigned int cmd, user_ptr<void> arg);
    int (*read_time)(device* dev, rtc_time* tm);
    int (*set_time)(device* dev, rtc_time* tm);
    int (*read_alarm)(device* dev, rtc_wkalrm* alrm);
    int (*set_alarm)(device* dev, rtc_wkalrm* alrm);
    int (*proc)(device* dev, seq_file* seq);
    int (*alarm_irq_enable)(device* dev, unsigned int enabled);
    int (*read_offset)(device* dev, long* offset);
    int (*set_offset)(device* dev, long offset);
    int (*param_get)(device* dev, rtc_param* param);
    int (*param_set)(device* dev, rtc_param* param);
};

// Feature bits.
#define RTC_FEATURE_ALARM 0
#define RTC_FEATURE_ALARM_RES_MINUTE 1
#define RTC_FEATURE_UPDATE_INTERRUPT 4
#define RTC_FEATURE_CORRECTION 5

// Event kinds of the event word (count << 8 | kinds).
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

// Flag bits.
#define RTC_DEV_BUSY 0
#define RTC_NO_CDEV 1

struct rtc_timer {
    timer_queue_node node;  // expiry in nanoseconds since 1970
    ktime_t period;         // 0: one-shot
    void (*func)(rtc_dev* rtc);
    rtc_dev* rtc;
    int enabled;
};

struct rtc_dev {
    device dev;
    module* owner;
    int id;
    const rtc_driver_ops* ops;
    mutex ops_lock;
    cdev char_dev;
    unsigned long flags;
    unsigned long irq_data;
    spinlock_t irq_lock;
    waitqueue_head irq_queue;
    fasync_entry* async_queue;
    int irq_freq;
    int max_user_freq;
    timer_queue_head timerqueue;
    rtc_timer aie_timer;
    rtc_timer uie_rtctimer;
    hrtimer pie_timer;
    int pie_enabled;
    work_item irqwork;
    s64 set_offset_nsec;  // written this long before a second boundary
    unsigned long features;
    s64 range_min;
    u64 range_max;
    s64 start_secs;
    s64 offset_secs;
    bool set_start_time;
};

static inline rtc_dev* to_rtc_dev(device* d) { return container_of(d, rtc_dev, dev); }

// The class "rtc" (for class watchers such as the alarm timers).
extern device_class* rtc_class;

extern "C" {
// Calendar conversions.
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(const rtc_time* tm);
void rtc_time64_to_tm(time64_t seconds, rtc_time* tm);
time64_t rtc_tm_to_time64(const rtc_time* tm);
ktime_t rtc_tm_to_ns(rtc_time tm);
rtc_time rtc_ns_to_tm(ktime_t kt);
// The same, under the names the time code uses.
void rtc_seconds_to_tm(time64_t seconds, rtc_time* out);
static inline int rtc_month_length(unsigned month, unsigned year) { return rtc_month_days(month, year); }
static inline int rtc_tm_check(const rtc_time* tm) { return rtc_valid_tm(tm); }
static inline time64_t rtc_tm_to_seconds(const rtc_time* tm) { return rtc_tm_to_time64(tm); }

// Devices: allocated on a parent (undone with it), then registered.
rtc_dev* rtc_dev_allocate(device* parent);
int __rtc_register_device(module* owner, rtc_dev* rtc);
static inline int rtc_dev_register(module* owner, rtc_dev* rtc) { return __rtc_register_device(owner, rtc); }

// Time, alarm and events.  0 or a negative error.
int rtc_time_get(rtc_dev* rtc, rtc_time* tm);
int rtc_time_put(rtc_dev* rtc, rtc_time* tm);
int rtc_alarm_get(rtc_dev* rtc, rtc_wkalrm* alarm);
int rtc_alarm_put(rtc_dev* rtc, rtc_wkalrm* alarm);
int rtc_initialize_alarm(rtc_dev* rtc, rtc_wkalrm* alarm);
int rtc_alarm_irq_switch(rtc_dev* rtc, unsigned int enabled);
int rtc_update_irq_switch(rtc_dev* rtc, unsigned int enabled);
int rtc_pie_switch(rtc_dev* rtc, int enabled);
int rtc_pie_frequency_put(rtc_dev* rtc, int freq);
int rtc_offset_get(rtc_dev* rtc, long* offset);
int rtc_offset_put(rtc_dev* rtc, long offset);
// Reports events from a chip driver's interrupt (count, kinds).
void rtc_update_irq(rtc_dev* rtc, unsigned long num, unsigned long events);

// RTC timers of kernel users (the alarm timers).
void rtc_timer_setup(rtc_timer* timer, void (*func)(rtc_dev* rtc), rtc_dev* rtc);
int rtc_timer_arm(rtc_dev* rtc, rtc_timer* timer, ktime_t expires, ktime_t period);
void rtc_timer_disarm(rtc_dev* rtc, rtc_timer* timer);

// The device of that name with a device and a module reference, or none.
rtc_dev* rtc_open_by_name(const char* name);
// Drops both references of rtc_open_by_name.
void rtc_close(rtc_dev* rtc);
}

static inline bool rtc_has_feature(const rtc_dev* rtc, int bit) { return rtc->features & (1ul << bit); }
