// The RTC that alarm timers belong to: the first device of the RTC class
// that can raise alarms and whose parent may wake the system.  Until one
// is bound the alarm clocks refuse service.
#include <orvex/alarmtimer.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/module.h>
#include <orvex/platform_device.h>
#include <orvex/pm_wakeup.h>
#include <orvex/rtc.h>


extern "C" int alarm_rtc_add_device(device* dev) {
    rtc_dev* rtc = to_rtc_dev(dev);
    {
        irq_save_guard g;
        if (alarm_rtc) return -EBUSY;
    }
    if (!(rtc->features & (1ul << RTC_FEATURE_ALARM))) return -EPERM;
    if (!dev->parent || !device_may_wakeup(dev->parent)) return -EPERM;
    platform_dev_info info = {};
    info.parent = dev;
    info.name = "alarmtimer";
    info.id = PLATFORM_DEVID_AUTO;
    platform_dev* pdev = platform_device_register_full(&info);
    bool made = !IS_ERR_OR_NULL(pdev);
    if (made) device_init_wakeup(&pdev->dev, true);
    bool bound = false;
    {
        irq_save_guard g;
        if (made && !alarm_rtc && try_module_get(rtc->owner)) {
            alarm_rtc = rtc;
            get_device(dev);
            bound = true;
        }
    }
    if (bound) return 0;
    if (made) platform_device_unregister(pdev);
    return -EPERM;
}

namespace {
class_watcher alarm_rtc_interface = {};
platform_drv alarmtimer_driver = {};

int __init alarmtimer_rtc_init() {
    alarm_rtc_interface.cls = rtc_class;
    alarm_rtc_interface.add_dev = alarm_rtc_add_device;
    alarmtimer_driver.driver.name = "alarmtimer";
    int err = class_watcher_add(&alarm_rtc_interface);
    if (err) return err;
    err = platform_driver_register(&alarmtimer_driver);
    if (err) class_interface_unregister(&alarm_rtc_interface);
    return err;
}
}  // namespace

device_initcall(alarmtimer_rtc_init);
