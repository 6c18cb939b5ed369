// What the parts of the RTC class share among themselves.
#pragma once

#include <orvex/rtc.h>

struct hrtimer;
struct work_item;

// The result of setting the system clock from "rtc0" (-19 until then).
extern int rtc_hctosys_ret;

// Timer queue and events (interface.cpp).
void rtc_timer_do_work(work_item* work);
void rtc_aie_update_irq(rtc_dev* rtc);
void rtc_uie_update_irq(rtc_dev* rtc);
int rtc_pie_update_irq(hrtimer* timer);
void rtc_handle_legacy_irq(rtc_dev* rtc, int num, int mode);
// The chip's alarm with missing fields filled from the current time.
int rtc_alarm_read_filled(rtc_dev* rtc, rtc_wkalrm* alarm);

// Character devices (dev.cpp).
void rtc_dev_init();
void rtc_dev_prepare(rtc_dev* rtc);

// /proc/driver/rtc (proc.cpp) and the attributes (sysfs.cpp).
void rtc_proc_add_device(rtc_dev* rtc);
void rtc_proc_del_device(rtc_dev* rtc);
const sysfs_attr_group** rtc_get_dev_attribute_groups();
