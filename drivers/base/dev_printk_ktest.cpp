// Device messages: the prefix, the identification stored with the
// record, and dev_err_probe's handling of deferrals.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/printk_ringbuffer.h>
#include <orvex/string.h>

KTEST(dev_printk, identification) {
    static device_class block = {.name = "block"}, tty = {.name = "tty"};
    static bus_type platform = {.name = "platform"};
    // The minor takes the low 20 bits of devt: 4u << 20 | 64 is major 4, minor 64, and reads
    // "c4:64" because "tty" is not "block". The last row has neither class nor bus and expects
    // both strings empty.
    static const struct {
        device_class* cls;
        bus_type* bus;
        u32 devt;
        const char* name;
        const char* subsystem;
        const char* id;
    } cases[] = {
        {&block, nullptr, 8u << 20 | 1, "sda1", "block", "b8:1"},
        {&tty, nullptr, 4u << 20 | 64, "ttyS0", "tty", "c4:64"},
        {nullptr, &platform, 0, "d006800.exi", "platform", "+platform:d006800.exi"},
        {nullptr, nullptr, 0, "loose", "", ""},
    };
    for (const auto& c : cases) {
        device dev{};
        dev.dev_class = c.cls;
        dev.bus = c.bus;
        dev.devt = c.devt;
        // The devices are not registered, so dev_name has to answer from init_name.
        dev.init_name = c.name;
        dev_printk_info info;
        dev_fill_log_info(&dev, &info);
        KT_CHECK_STREQ(info.subsystem, c.subsystem);
        KT_CHECK_STREQ(info.device, c.id);
    }
}

KTEST(dev_printk, prefixes_and_probe_errors) {
    static bus_type bus = {.name = "ktpbus"};
    device dev{};
    dev.init_name = "ktp0";
    // The second text starts with a space: a device without driver, bus or class has an empty
    // driver string in front of its name. The last text must not appear.
    ktest_log_text seen[] = {
        {"ktpbus ktp0: on a bus", 0},
        {" ktp1: alone", 0},
        {"(NULL device *): nobody", 0},
        {"ktpbus ktp0: error -EIO: broken", 0},
        {"quiet", 0},
    };
    ktest_log_watch(seen, 5);
    // No driver is bound, so the prefix falls back to the bus name.
    dev.bus = &bus;
    dev_info(&dev, "on a bus\n");
    device loose{};
    loose.init_name = "ktp1";
    dev_warn(&loose, "alone\n");
    dev_err(nullptr, "nobody\n");
    KT_CHECK_EQ(dev_err_probe(&dev, -EIO, "broken\n"), -EIO);
    KT_CHECK_EQ(dev_err_probe(&dev, -ENOMEM, "quiet\n"), -ENOMEM);
    ktest_log_unwatch();
    // The first four messages must each appear once; the -ENOMEM one is checked for zero.
    for (int i = 0; i < 4; i++) KT_CHECK_EQ(seen[i].seen, 1u);
    KT_CHECK_EQ(seen[4].seen, 0u);

    // A deferral prints nothing and becomes the device's reason.
    KT_ASSERT(bus_register(&bus) == 0);
    // A reason is kept only for a device that has been added, so this part needs a registered one.
    device reg{};
    reg.bus = &bus;
    reg.init_name = "ktp2";
    reg.release = [](device*) {};
    KT_ASSERT(device_register(&reg) == 0);
    KT_CHECK_EQ(dev_err_probe(&reg, -EPROBE_DEFER, "waiting\n"), -EPROBE_DEFER);
    // The stored reason carries the driver string, here the bus name, and keeps the message's
    // newline.
    KT_CHECK_STREQ(deferred_reason(&reg), "ktpbus: waiting\n");
    device_unregister(&reg);
    bus_unregister(&bus);
}
