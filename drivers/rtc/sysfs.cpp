// The attributes of every RTC device.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/of.h>
#include <orvex/rtc.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/timekeeping.h>

#include "rtc-core.h"

namespace {
rtc_dev* rtc_of(device* dev) { return to_rtc_dev(dev); }

// A parent that can wake the machine says so in its tree node.
bool rtc_parent_may_wakeup(rtc_dev* rtc) {
    device* parent = rtc->dev.parent;
    return parent && parent->of_node && of_property_read_bool(parent->of_node, "wakeup-source");
}

ssize_t name_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}

ssize_t date_show(device* dev, device_attribute*, char* buf) {
    rtc_time tm;
    int err = rtc_time_get(rtc_of(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRd\n", &tm);
}

ssize_t time_show(device* dev, device_attribute*, char* buf) {
    rtc_time tm;
    int err = rtc_time_get(rtc_of(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRt\n", &tm);
}

ssize_t since_epoch_show(device* dev, device_attribute*, char* buf) {
    rtc_time tm;
    int err = rtc_time_get(rtc_of(dev), &tm);
    return err ? err : sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}

ssize_t max_user_freq_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", rtc_of(dev)->max_user_freq);
}

ssize_t max_user_freq_store(device* dev, device_attribute*, const char* buf, size_t n) {
    unsigned long val;
    // Base 0 also accepts hexadecimal and octal text. Values 1 to 4095 are accepted; on any error
    // the old limit stays.
    int err = _kstrtoul(buf, 0, &val);
    if (err) return err;
    if (val >= 4096 || val == 0) return -EINVAL;
    rtc_of(dev)->max_user_freq = (int)val;
    return (ssize_t)n;
}

ssize_t hctosys_show(device* dev, device_attribute*, char* buf) {
    // Reads 1 only for rtc0, and only once setting the system clock has succeeded; the initial -19
    // gives 0.
    bool set = rtc_hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0");
    return sysfs_emit(buf, set ? "1\n" : "0\n");
}

ssize_t wakealarm_show(device* dev, device_attribute*, char* buf) {
    rtc_wkalrm alarm;
    int err = rtc_alarm_get(rtc_of(dev), &alarm);
    if (err) return err;
    // With no alarm enabled the read succeeds but returns no text.
    if (!alarm.enabled) return 0;
    return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alarm.time));
}

// Accepts three forms. With the clock at 1000, "1600" and "+600" both set the alarm to 1600, and
// "+=60" then moves it to 1660. A resulting time not later than now, such as "0", switches the
// alarm off.
ssize_t wakealarm_store(device* dev, device_attribute*, const char* buf, size_t n) {
    rtc_dev* rtc = rtc_of(dev);
    rtc_time tm;
    int err = rtc_time_get(rtc, &tm);
    if (err) return err;
    time64_t now = rtc_tm_to_time64(&tm);
    bool adjust = false;
    const char* p = buf;
    char text[32];
    // At most 31 characters are taken, which leaves room for the terminator.
    size_t len = n < sizeof(text) - 1 ? n : sizeof(text) - 1;
    if (*p == '+') {
        p++;
        if (*p == '=') {
            p++;
            adjust = true;
        }
    }
    // Takes the prefix off the length without letting it wrap below zero: "+=60" has length 4,
    // less 2, so two digits are copied.
    len -= (size_t)(p - buf) < len ? (size_t)(p - buf) : len;
    memcpy(text, p, len);
    text[len] = 0;
    long long value;
    err = kstrtoll(text, 0, &value);
    if (err) return err;
    // For "+=" this is only a provisional value; the real one is worked out below from the alarm
    // already set.
    time64_t alarm = (buf[0] == '+' && !adjust) ? now + value : value;
    rtc_wkalrm alm;
    // The adjust test is needed because a "+=" amount is normally far smaller than the current
    // time and would otherwise be taken as a request to switch off.
    if (alarm > now || adjust) {
        err = rtc_alarm_get(rtc, &alm);
        if (err < 0) return err;
        if (alm.enabled) {
            // A plain or "+" time never replaces an enabled alarm; the user must switch that one
            // off first. "+=" is the opposite case and fails when no alarm is enabled.
            if (!adjust) return -EBUSY;
            alarm = rtc_tm_to_time64(&alm.time) + value;
        } else if (adjust) {
            return -EINVAL;
        }
        alm.enabled = 1;
    } else {
        // The alarm is switched off through the same call as setting one, so it still gets a full
        // time, here 300 seconds ahead instead of the past time written.
        alm.enabled = 0;
        alarm = now + 300;
    }
    rtc_time64_to_tm(alarm, &alm.time);
    err = rtc_alarm_put(rtc, &alm);
    return err < 0 ? err : (ssize_t)n;
}

ssize_t offset_show(device* dev, device_attribute*, char* buf) {
    long offset;
    int err = rtc_offset_get(rtc_of(dev), &offset);
    return err ? err : sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(device* dev, device_attribute*, const char* buf, size_t n) {
    long offset;
    // Decimal only, unlike the other writable attributes, and a sign is accepted. The driver is
    // called only if the text parsed.
    int err = _kstrtol(buf, 10, &offset);
    if (!err) err = rtc_offset_put(rtc_of(dev), offset);
    return err < 0 ? err : (ssize_t)n;
}

ssize_t range_show(device* dev, device_attribute*, char* buf) {
    rtc_dev* rtc = rtc_of(dev);
    return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
}

device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_date = {{"date", 0444}, date_show, nullptr};
device_attribute dev_attr_time = {{"time", 0444}, time_show, nullptr};
device_attribute dev_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
device_attribute dev_attr_max_user_freq = {{"max_user_freq", 0644}, max_user_freq_show, max_user_freq_store};
device_attribute dev_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
device_attribute dev_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
device_attribute dev_attr_offset = {{"offset", 0644}, offset_show, offset_store};
device_attribute dev_attr_range = {{"range", 0444}, range_show, nullptr};

// The null entry ends the list. The visibility test recognises attributes by the address of these
// objects, not by name.
sysfs_attribute* rtc_attrs[] = {
    &dev_attr_name.attr,      &dev_attr_date.attr,      &dev_attr_time.attr,
    &dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
    &dev_attr_wakealarm.attr, &dev_attr_offset.attr,    &dev_attr_range.attr,
    nullptr,
};

// Returning 0 hides an attribute; otherwise its declared mode is used. The wake alarm needs both
// an alarm feature and a parent able to wake the machine, and the offset needs a driver that can
// set it.
u16 rtc_attr_is_visible(kobject* kobj, sysfs_attribute* attr, int) {
    device* dev = container_of(kobj, device, kobj);
    rtc_dev* rtc = to_rtc_dev(dev);
    if (attr == &dev_attr_wakealarm.attr) {
        if (!rtc_has_feature(rtc, RTC_FEATURE_ALARM) || !rtc_parent_may_wakeup(rtc)) return 0;
    } else if (attr == &dev_attr_offset.attr) {
        if (!rtc->ops || !rtc->ops->set_offset) return 0;
    } else if (attr == &dev_attr_range.attr) {
        // Equal limits, such as both being 0, count as no range given.
        if (rtc->range_min == (s64)rtc->range_max) return 0;
    }
    return attr->mode;
}

const sysfs_attr_group rtc_attr_group = {.is_visible = rtc_attr_is_visible, .attrs = rtc_attrs};
const sysfs_attr_group* rtc_attr_groups[] = {&rtc_attr_group, nullptr};
}  // namespace

const sysfs_attr_group** rtc_get_dev_attribute_groups() { return rtc_attr_groups; }
