// The RTC class: device ids, allocation and registration of clock devices,
// their managed undoing, and setting the system clock from "rtc0".
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/rtc.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>

#include "rtc-core.h"

namespace {
// Builds clock devices in two steps that a driver calls in order: rtc_dev_allocate makes a zeroed
// rtc_dev with an id, and __rtc_register_device works out its offset and features, picks up the
// chip's alarm and adds it to the system. Each step leaves a managed action on the parent device,
// which later undoes it. The id and the memory belong to the embedded device and go only when its
// last reference is dropped.
DEFINE_IDA(rtc_ida);

device_class rtc_class_record = {
    .name = "rtc",
};

// The id goes back first because it is read from the memory freed next.
void rtc_device_release(device* dev) {
    rtc_dev* rtc = to_rtc_dev(dev);
    ida_free(&rtc_ida, (unsigned)rtc->id);
    kfree(rtc);
}

// Sets the wall clock from the chip, half a second into the second read.
void rtc_hctosys(rtc_dev* rtc) {
    rtc_time tm;
    int err = rtc_time_get(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
        rtc_hctosys_ret = err;
        return;
    }
    time64_t secs = rtc_tm_to_time64(&tm);
    if (secs > 0x7fffffffll) {
        rtc_hctosys_ret = -ERANGE;
        return;
    }
    // The chip reports whole seconds, so the true time lies somewhere within the second read;
    // aiming at its middle keeps the error to about half a second either way.
    timespec64 ts = {secs, 500000000};
    err = do_settimeofday64(&ts);
    if (!err) dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)secs);
    rtc_hctosys_ret = err;
}

int rtc_device_get_id(device* dev) {
    int of_id = -1;
    if (dev->of_node) of_id = of_alias_number(dev->of_node, "rtc");
    else if (dev->parent && dev->parent->of_node) of_id = of_alias_number(dev->parent->of_node, "rtc");
    // An alias asks for one exact id: alias 2 searches from 2 to 2 and yields 2 or fails. A taken
    // alias costs only a warning, and a free id is used instead.
    if (of_id >= 0) {
        int id = ida_alloc_range(&rtc_ida, (unsigned)of_id, (unsigned)of_id, GFP_KERNEL);
        if (id >= 0) return id;
        dev_warn(dev, "/aliases ID %d not available\n", of_id);
    }
    return ida_alloc(&rtc_ida, GFP_KERNEL);
}

// The chip's range widened by a start year: where its values lie in time.
void rtc_device_get_offset(rtc_dev* rtc) {
    // Equal bounds, as in a freshly zeroed rtc_dev, mean no range was given, so the offset stays
    // as it is.
    if (rtc->range_min == (s64)rtc->range_max) return;
    u32 start_year;
    if (rtc->dev.parent && !device_property_read_u32(rtc->dev.parent, "start-year", &start_year)) {
        rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
        rtc->set_start_time = true;
    }
    if (!rtc->set_start_time) return;
    s64 range_secs = (s64)(rtc->range_max - (u64)rtc->range_min) + 1;
    // Take a chip range of 0 to 99. Start 150 lies beyond it, so the offset is 150 and chip value
    // 5 means 155. Start 20 overlaps it, so the offset is a full range, 100: 20 to 99 stay and 0
    // to 19 mean 100 to 119. Start -30 gives -100, and 70 to 99 mean -30 to -1.
    if (rtc->start_secs > (s64)rtc->range_max || rtc->start_secs + range_secs - 1 < rtc->range_min)
        rtc->offset_secs = rtc->start_secs - rtc->range_min;
    else if (rtc->start_secs > rtc->range_min)
        rtc->offset_secs = range_secs;
    else if (rtc->start_secs < rtc->range_min)
        rtc->offset_secs = -range_secs;
    else
        rtc->offset_secs = 0;
}

void devm_rtc_release_device(void* res) { put_device(&((rtc_dev*)res)->dev); }

void devm_rtc_unregister_device(void* data) {
    rtc_dev* rtc = (rtc_dev*)data;
    mutex_lock(&rtc->ops_lock);
    rtc_proc_del_device(rtc);
    if (!(rtc->flags & (1ul << RTC_NO_CDEV))) cdev_device_del(&rtc->char_dev, &rtc->dev);
    else device_del(&rtc->dev);
    // Holders of a reference can still reach the rtc_dev; a null ops, set under the lock, makes
    // their later calls return -ENODEV.
    rtc->ops = nullptr;
    mutex_unlock(&rtc->ops_lock);
}

int rtc_match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }
}  // namespace

device_class* rtc_class = &rtc_class_record;
int rtc_hctosys_ret = -ENODEV;

extern "C" rtc_dev* rtc_dev_allocate(device* dev) {
    rtc_dev* rtc = (rtc_dev*)kzalloc(sizeof(rtc_dev), GFP_KERNEL);
    if (!rtc) return (rtc_dev*)ERR_PTR(-ENOMEM);
    int id = rtc_device_get_id(dev);
    if (id < 0) {
        // Plain kfree serves only before device_initialize; after it, put_device must be used,
        // which also returns the id.
        kfree(rtc);
        return (rtc_dev*)ERR_PTR(id);
    }
    rtc->id = id;
    device_initialize(&rtc->dev);
    rtc->set_offset_nsec = 1005000000ll;  // a second and a few milliseconds of bus time
    rtc->irq_freq = 1;
    rtc->max_user_freq = 64;
    rtc->dev.parent = dev;
    rtc->dev.dev_class = rtc_class;
    rtc->dev.groups = rtc_get_dev_attribute_groups();
    rtc->dev.release = rtc_device_release;
    mutex_init(&rtc->ops_lock);
    spin_lock_init(&rtc->irq_lock);
    init_waitqueue_head(&rtc->irq_queue);
    timerqueue_init_head(&rtc->timerqueue);
    INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
    rtc_timer_setup(&rtc->aie_timer, rtc_aie_update_irq, rtc);
    rtc_timer_setup(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
    hrtimer_setup(&rtc->pie_timer, rtc_pie_update_irq, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rtc->pie_enabled = 0;
    rtc->features |= 1ul << RTC_FEATURE_ALARM;
    rtc->features |= 1ul << RTC_FEATURE_UPDATE_INTERRUPT;
    int err = __devm_add_action(dev, devm_rtc_release_device, rtc, "devm_rtc_release_device");
    if (err) {
        put_device(&rtc->dev);
        return (rtc_dev*)ERR_PTR(err);
    }
    dev_set_name(&rtc->dev, "rtc%d", id);
    return rtc;
}

extern "C" int __rtc_register_device(module* owner, rtc_dev* rtc) {
    if (!rtc->ops) {
        return -EINVAL;
    }
    if (!rtc->ops->set_alarm) rtc->features &= ~(1ul << RTC_FEATURE_ALARM);
    if (rtc->ops->set_offset) rtc->features |= 1ul << RTC_FEATURE_CORRECTION;
    // The owner must be set before rtc_dev_prepare copies it, and the offset before the alarm read
    // applies it.
    rtc->owner = owner;
    rtc_device_get_offset(rtc);

    rtc_wkalrm alrm;
    if (!rtc_alarm_read_filled(rtc, &alrm) && !rtc_valid_tm(&alrm.time)) rtc_initialize_alarm(rtc, &alrm);

    rtc_dev_prepare(rtc);
    int err = rtc->flags & (1ul << RTC_NO_CDEV) ? device_add(&rtc->dev) : cdev_device_add(&rtc->char_dev, &rtc->dev);
    if (err) {
        if (rtc->flags & (1ul << RTC_NO_CDEV)) return err;
        // The clock is added again without its character device, and the flag makes
        // devm_rtc_unregister_device choose the matching removal.
        rtc->flags |= 1ul << RTC_NO_CDEV;
        dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", DEVT_MAJOR(rtc->dev.devt), rtc->id);
        err = device_add(&rtc->dev);
        if (err) return err;
    }
    rtc_proc_add_device(rtc);
    dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
    if (!strcmp(dev_name(&rtc->dev), "rtc0")) rtc_hctosys(rtc);
    return __devm_add_action(rtc->dev.parent, devm_rtc_unregister_device, rtc, "devm_rtc_unregister_device");
}

extern "C" rtc_dev* rtc_open_by_name(const char* name) {
    device* dev = class_find_device(rtc_class, nullptr, name, rtc_match_name);
    if (!dev) return nullptr;
    rtc_dev* rtc = to_rtc_dev(dev);
    // The lookup's device reference keeps the memory and the module reference keeps the driver's
    // code; rtc_close gives both back.
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}

extern "C" void rtc_close(rtc_dev* rtc) {
    // The owner is read from rtc, which the put below may free, so the module goes first.
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

namespace {
int rtc_init() {
    int err = class_register(rtc_class);
    if (err) return err;
    rtc_dev_init();
    return 0;
}
}  // namespace

subsys_initcall(rtc_init);
