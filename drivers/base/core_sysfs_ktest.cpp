// The driver model as sysfs shows it: a device's directory with "uevent"
// and "dev", its bus and driver links, the device-number link, binding
// and unbinding through the driver's "bind" and "unbind" files, and class
// devices under "virtual".
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Registers a bus, a driver and devices, then compares the resulting sysfs files and links byte
// for byte with the expected text. The first test follows one device from binding at registration
// through unbind and bind writes to its removal, with the probe and remove callbacks counting how
// often the driver was called. The second does the same for numbered class devices without a
// parent. Both end by checking that the entries have disappeared, and both reuse buf, so a text is
// compared before the next read. The bus has no match callback, so its driver is offered any
// device on it.
bus_type sys_bus = {.name = "ktsysbus"};
int probes, removes;
int sys_probe(device*) {
    probes++;
    return 0;
}
void sys_remove(device*) { removes++; }
// The device is a local of the test, so there is nothing to free.
void no_release(device*) {}
char buf[1024];

}  // namespace

KTEST(driver_core_sysfs, device_bus_and_driver_entries) {
    KT_ASSERT(ktest_mount_sysfs());
    KT_ASSERT(bus_register(&sys_bus) == 0);
    dev_driver drv = {.name = "ktsysdrv", .bus = &sys_bus, .probe = sys_probe, .remove = sys_remove};
    // The driver is registered before the device, so device_register below already finds it and
    // binds.
    KT_ASSERT(driver_register(&drv) == 0);
    device dev{};
    dev.bus = &sys_bus;
    dev.init_name = "ktsys0";
    // The major number sits above bit 20 and the minor below it, so this is 255:1.
    dev.devt = 255u << 20 | 1;
    dev.release = no_release;
    probes = removes = 0;
    KT_ASSERT(device_register(&dev) == 0);
    KT_CHECK(dev.driver == &drv);
    // The four lines take 10, 8, 15 and 16 bytes with their newlines, 49 together.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktsys0/uevent", buf, sizeof(buf)), 49l);
    KT_CHECK_STREQ(buf, "MAJOR=255\nMINOR=1\nDEVNAME=ktsys0\nDRIVER=ktsysdrv\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktsys0/dev", buf, sizeof(buf)), 6l);
    KT_CHECK_STREQ(buf, "255:1\n");
    static const struct {
        const char* link;
        const char* text;
    } links[] = {
        {"/sys/bus/ktsysbus/devices/ktsys0", "../../../devices/ktsys0"},
        {"/sys/devices/ktsys0/subsystem", "../../bus/ktsysbus"},
        {"/sys/devices/ktsys0/driver", "../../bus/ktsysbus/drivers/ktsysdrv"},
        {"/sys/bus/ktsysbus/drivers/ktsysdrv/ktsys0", "../../../../devices/ktsys0"},
        {"/sys/dev/char/255:1", "../../devices/ktsys0"},
    };
    // The targets are relative to the directory that holds the link. From
    // /sys/bus/ktsysbus/devices, three steps up reach /sys, and devices/ktsys0 leads down to the
    // device.
    for (auto& l : links) {
        KT_CHECK(ktest_sysfs_readlink(l.link, buf, sizeof(buf)) > 0);
        KT_CHECK_STREQ(buf, l.text);
    }
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktsysbus/drivers_autoprobe", buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "1\n");
    // Unbinding and binding again through the driver's files.
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/ktsysbus/drivers/ktsysdrv/unbind", "ktsys0\n", 7), 7l);
    KT_CHECK(!dev.driver);
    KT_CHECK_EQ(removes, 1);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/ktsys0/driver", buf, sizeof(buf)), -ENOENT);
    // The device still exists but is no longer bound to this driver, so a second unbind finds
    // nothing to do and gives -ENODEV.
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/ktsysbus/drivers/ktsysdrv/unbind", "ktsys0", 6), (long)-ENODEV);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/ktsysbus/drivers/ktsysdrv/bind", "nosuch", 6), (long)-ENODEV);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/ktsysbus/drivers/ktsysdrv/bind", "ktsys0", 6), 6l);
    KT_CHECK(dev.driver == &drv);
    // One probe came from registration and one from the bind write.
    KT_CHECK_EQ(probes, 2);
    // The bind file can only be written.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktsysbus/drivers/ktsysdrv/bind", buf, sizeof(buf)), (long)-EACCES);
    device_unregister(&dev);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktsys0/uevent", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/ktsysbus/devices/ktsys0", buf, sizeof(buf)), -ENOENT);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/dev/char/255:1", buf, sizeof(buf)), -ENOENT);
    // Both the driver and the device are locals, so they must be unregistered before the test
    // returns; the bus goes after its users.
    driver_unregister(&drv);
    bus_unregister(&sys_bus);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktsysbus/drivers_autoprobe", buf, sizeof(buf)), (long)-ENOENT);
}

KTEST(driver_core_sysfs, class_devices_under_virtual) {
    KT_ASSERT(ktest_mount_sysfs());
    static device_class cls = {.name = "ktcls"};
    KT_ASSERT(class_register(&cls) == 0);
    // With no parent given, the devices appear under virtual, in a directory named after the
    // class.
    device* a = device_create(&cls, nullptr, 254u << 20 | 7, nullptr, "ktc%d", 0);
    device* b = device_create(&cls, nullptr, 254u << 20 | 8, nullptr, "ktc%d", 1);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktcls/ktc0/dev", buf, sizeof(buf)), 6l);
    KT_CHECK_STREQ(buf, "254:7\n");
    // The lines take 10, 8 and 13 bytes, 31 together; there is no DRIVER line because nothing is
    // bound.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktcls/ktc1/uevent", buf, sizeof(buf)), 31l);
    KT_CHECK_STREQ(buf, "MAJOR=254\nMINOR=8\nDEVNAME=ktc1\n");
    KT_CHECK(ktest_sysfs_readlink("/sys/dev/char/254:8", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "../../devices/virtual/ktcls/ktc1");
    KT_CHECK(ktest_sysfs_readlink("/sys/class/ktcls/ktc1", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "../../devices/virtual/ktcls/ktc1");
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/virtual/ktcls/ktc1/subsystem", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "../../../../class/ktcls");
    // Only the device with minor 7 may go; its sibling keeps the class's directory alive.
    device_destroy(&cls, 254u << 20 | 7);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktcls/ktc0/dev", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktcls/ktc1/dev", buf, sizeof(buf)), 6l);
    device_destroy(&cls, 254u << 20 | 8);
    // The class's directory went with its last device.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/virtual/ktcls", buf, sizeof(buf)), -ENOENT);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktcls/ktc1", buf, sizeof(buf)), -ENOENT);
    class_unregister(&cls);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktcls", buf, sizeof(buf)), -ENOENT);
}
