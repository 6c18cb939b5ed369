// Renaming, offline and online through the "online" file, root devices.
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

int offline_calls, online_calls;
int bus_offline(device*) { return ++offline_calls, 0; }
int bus_online(device*) { return ++online_calls, 0; }
bus_type hot_bus = {.name = "kthotbus", .online = bus_online, .offline = bus_offline};
void no_release(device*) {}
char buf[256];

}  // namespace

KTEST(device_ops, offline_and_online) {
    KT_ASSERT(ktest_mount_sysfs());
    KT_ASSERT(bus_register(&hot_bus) == 0);
    device parent{}, child{};
    parent.init_name = "kthotparent";
    child.init_name = "kthot0";
    child.bus = &hot_bus;
    child.parent = &parent;
    parent.release = child.release = no_release;
    KT_ASSERT(device_register(&parent) == 0);
    KT_ASSERT(device_register(&child) == 0);
    offline_calls = online_calls = 0;
    // The parent has no "online" of its own, and its child is online.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/kthotparent/online", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK_EQ(device_go_offline(&parent), -EBUSY);
    static const struct {
        const char* text;
        long result;
        int offline, online;
        const char* shown;
    } steps[] = {
        {"0", 1, 1, 0, "0\n"},
        {"0", 1, 1, 0, "0\n"},  // already offline: the bus is not asked again
        {"1", 1, 1, 1, "1\n"},
        {"maybe", -EINVAL, 1, 1, "1\n"},
    };
    for (const auto& s : steps) {
        KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/kthotparent/kthot0/online", s.text, strlen(s.text)), s.result);
        KT_CHECK_EQ(offline_calls, s.offline);
        KT_CHECK_EQ(online_calls, s.online);
        KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/kthotparent/kthot0/online", buf, sizeof(buf)), 2l);
        KT_CHECK_STREQ(buf, s.shown);
    }
    KT_CHECK_EQ(device_go_offline(&child), 0);
    KT_CHECK_EQ(device_go_offline(&parent), 0);  // no bus of its own to ask
    KT_CHECK_EQ(device_go_online(&child), 0);
    device_unregister(&child);
    device_unregister(&parent);
    bus_unregister(&hot_bus);
}

KTEST(device_ops, rename_class_device_and_root_devices) {
    KT_ASSERT(ktest_mount_sysfs());
    static device_class cls = {.name = "ktrencls"};
    KT_ASSERT(class_register(&cls) == 0);
    device* dev = device_create(&cls, nullptr, 0, nullptr, "ktold");
    KT_ASSERT(!IS_ERR(dev));
    KT_CHECK_EQ(device_rename(dev, "ktnew"), 0);
    KT_CHECK_STREQ(dev_name(dev), "ktnew");
    KT_CHECK(ktest_sysfs_readlink("/sys/class/ktrencls/ktnew", buf, sizeof(buf)) > 0);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktrencls/ktold", buf, sizeof(buf)), -ENOENT);
    KT_CHECK(ktest_sysfs_read("/sys/devices/virtual/ktrencls/ktnew/uevent", buf, sizeof(buf)) >= 0);
    device_destroy(&cls, 0);
    class_unregister(&cls);

    device* root = root_dev_register("ktroot", nullptr);
    KT_ASSERT(!IS_ERR(root));
    KT_CHECK(ktest_sysfs_read("/sys/devices/ktroot/uevent", buf, sizeof(buf)) >= 0);
    root_dev_unregister(root);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktroot/uevent", buf, sizeof(buf)), (long)-ENOENT);
}
