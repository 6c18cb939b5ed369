// Booted with tests/ktest/gpio_keys_wake.dts (the power button a wake-up
// source, woken on press): the buttons' device may wake the system, and
// its shutdown makes the button's interrupt a wake-up source, which the
// console's GPIO interrupt chip cannot be (-6): the failure is undone and
// reported.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/pm_wakeup.h>
#include <orvex/string.h>

#include "../../../tests/ktest/log_watch.h"

namespace {
int match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }
}  // namespace

KTEST(manual_gpio_keys_wake, shutdown_arms_the_wake_up_button) {
    device* dev = bus_find_device(&platform_bus_desc, nullptr, "gpio-keys", match_name);
    KT_ASSERT(dev);
    KT_CHECK(device_may_wakeup(dev));
    KT_ASSERT(dev->driver);
    platform_drv* drv = to_platform_drv(dev->driver);
    KT_ASSERT(drv->shutdown);
    ktest_log::log_watch log, end;
    drv->shutdown(to_platform_dev(dev));
    KT_CHECK_EQ(log.count("failed to configure IRQ "), 1);
    KT_CHECK(strstr(log.last(), "as wakeup source: -6"));
    KT_CHECK_EQ(end.count("gpio-keys gpio-keys: failed to shutdown"), 1);
    put_device(dev);
}
