// Renaming, offline and online through the "online" file, root devices.
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Puts registered devices through offline and online, rename, move and change of owner, and checks
// each result both by return values and by what sysfs then shows. The bus callbacks only count
// their calls, so a test can tell a request that reached the bus from one that did not. The tests
// share buf, so the text of one read has to be checked before the next read overwrites it. Each
// test takes down what it registered, children before their parents.
int offline_calls, online_calls;
// The comma expression bumps the counter and then yields 0, which reports success.
int bus_offline(device*) { return ++offline_calls, 0; }
int bus_online(device*) { return ++online_calls, 0; }
bus_type hot_bus = {.name = "kthotbus", .online = bus_online, .offline = bus_offline};
// The devices live on the test's stack, so the last reference leaves nothing to free.
void no_release(device*) {}
char buf[256];

}  // namespace

KTEST(device_ops, offline_and_online) {
    KT_ASSERT(ktest_mount_sysfs());
    KT_ASSERT(bus_register(&hot_bus) == 0);
    device parent{}, child{};
    parent.init_name = "kthotparent";
    child.init_name = "kthot0";
    // Only the child sits on a bus with online and offline callbacks; the parent has no bus, which
    // is why it is expected to lack the "online" file.
    child.bus = &hot_bus;
    child.parent = &parent;
    parent.release = child.release = no_release;
    KT_ASSERT(device_register(&parent) == 0);
    KT_ASSERT(device_register(&child) == 0);
    // Cleared after registration, so the totals below count only calls caused by the writes.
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
    // The expected counters are running totals, not counts per step. After "0", "0", "1" they
    // stand at 1 and 1, and "maybe" must leave both the totals and the shown state as they were.
    for (const auto& s : steps) {
        KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/kthotparent/kthot0/online", s.text, strlen(s.text)), s.result);
        KT_CHECK_EQ(offline_calls, s.offline);
        KT_CHECK_EQ(online_calls, s.online);
        // Either state reads as one digit and a newline, hence 2 bytes.
        KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/kthotparent/kthot0/online", buf, sizeof(buf)), 2l);
        KT_CHECK_STREQ(buf, s.shown);
    }
    // The table left the child online, so this is a real change, and it removes what made the
    // parent answer -EBUSY above.
    KT_CHECK_EQ(device_go_offline(&child), 0);
    KT_CHECK_EQ(device_go_offline(&parent), 0);  // no bus of its own to ask
    // The child may come back online while its parent is still offline.
    KT_CHECK_EQ(device_go_online(&child), 0);
    device_unregister(&child);
    device_unregister(&parent);
    bus_unregister(&hot_bus);
}

KTEST(device_ops, rename_class_device_and_root_devices) {
    KT_ASSERT(ktest_mount_sysfs());
    static device_class cls = {.name = "ktrencls"};
    KT_ASSERT(class_register(&cls) == 0);
    // Created with device number 0; device_destroy below finds the device again by that same
    // number.
    device* dev = device_create(&cls, nullptr, 0, nullptr, "ktold");
    KT_ASSERT(!IS_ERR(dev));
    KT_CHECK_EQ(device_rename(dev, "ktnew"), 0);
    KT_CHECK_STREQ(dev_name(dev), "ktnew");
    KT_CHECK(ktest_sysfs_readlink("/sys/class/ktrencls/ktnew", buf, sizeof(buf)) > 0);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktrencls/ktold", buf, sizeof(buf)), -ENOENT);
    // A device with neither number nor driver may have nothing to report, so an empty read passes
    // and only an error fails.
    KT_CHECK(ktest_sysfs_read("/sys/devices/virtual/ktrencls/ktnew/uevent", buf, sizeof(buf)) >= 0);
    device_destroy(&cls, 0);
    class_unregister(&cls);

    device* root = root_dev_register("ktroot", nullptr);
    KT_ASSERT(!IS_ERR(root));
    KT_CHECK(ktest_sysfs_read("/sys/devices/ktroot/uevent", buf, sizeof(buf)) >= 0);
    root_dev_unregister(root);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktroot/uevent", buf, sizeof(buf)), (long)-ENOENT);
}

#include <orvex/fs.h>
#include <orvex/kobject.h>

namespace {
// Owner of a sysfs entry, or ~0u when the lookup or the attribute query fails. That value differs
// from the 0 and 1000 the checks expect, so a missing entry fails them.
u32 sysfs_uid(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return ~0u;
    stat_result st = {};
    int err = vfs_getattr(&p, &st, 0x7ff, 0);
    // Dropped before err is looked at, so the path reference is given back on failure too.
    path_put(&p);
    if (err) return ~0u;
    u32 uid = st.uid;
    return uid;
}
void no_release_move(device*) {}
}  // namespace

// Moving a plain and a class device to a new parent, the devices-list
// order, and handing a device's entries to another owner.
KTEST(device_ops, move_and_chown) {
    KT_ASSERT(ktest_mount_sysfs());
    device a = {}, b = {}, c = {};
    device* all[] = {&a, &b, &c};
    const char* names[] = {"ktmova", "ktmovb", "ktmovc"};
    // The steps of registration are taken one by one, so that names, release functions and c's
    // parent are in place before device_add makes the devices visible.
    for (int i = 0; i < 3; i++) {
        device_initialize(all[i]);
        all[i]->release = no_release_move;
        dev_set_name(all[i], "%s", names[i]);
    }
    c.parent = &a;
    // The && chain runs left to right, so a exists before its child c is added.
    KT_ASSERT(device_add(&a) == 0 && device_add(&b) == 0 && device_add(&c) == 0);
    KT_CHECK(ktest_sysfs_read("/sys/devices/ktmova/ktmovc/uevent", buf, sizeof(buf)) >= 0);
    // Order 3 is expected to leave the device last in the devices list.
    KT_CHECK_EQ(device_move(&c, &b, 3), 0);
    KT_CHECK(c.parent == &b);
    KT_CHECK(ktest_sysfs_read("/sys/devices/ktmovb/ktmovc/uevent", buf, sizeof(buf)) >= 0);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktmova/ktmovc/uevent", buf, sizeof(buf)), (long)-ENOENT);
    kset* set = devices_set;
    // The list is circular, so the head's prev is its last entry.
    KT_CHECK(set->list.prev == &c.kobj.entry);
    // Order 2 puts the new parent right before the device.
    KT_CHECK_EQ(device_move(&c, &a, 2), 0);
    KT_CHECK(c.kobj.entry.prev == &a.kobj.entry);
    KT_CHECK_EQ(device_move(nullptr, &a, 0), -EINVAL);

    static device_class cls = {.name = "ktmovcls"};
    KT_ASSERT(class_register(&cls) == 0);
    device* cd = device_create(&cls, &a, 0, nullptr, "ktmovcd");
    KT_ASSERT(!IS_ERR(cd));
    KT_CHECK_EQ(device_move(cd, &b, 0), 0);
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/ktmovb/ktmovcls/ktmovcd/device", buf, sizeof(buf)) > 0);
    // The link lies in ktmovcd: three steps up pass ktmovcls and ktmovb and end in devices, from
    // where ktmovb is named.
    KT_CHECK_STREQ(buf, "../../../ktmovb");
    // The class's directory under the old parent has to go once its only device has left.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/ktmova/ktmovcls", buf, sizeof(buf)), -ENOENT);

    // The new owner must reach the directory, its files and the class's link, while the parent's
    // own files stay with owner 0.
    KT_CHECK_EQ(device_chown_entries(cd, 1000, 1001), 0);
    KT_CHECK_EQ(sysfs_uid("/sys/devices/ktmovb/ktmovcls/ktmovcd"), 1000u);
    KT_CHECK_EQ(sysfs_uid("/sys/devices/ktmovb/ktmovcls/ktmovcd/uevent"), 1000u);
    KT_CHECK_EQ(sysfs_uid("/sys/class/ktmovcls/ktmovcd"), 1000u);
    KT_CHECK_EQ(sysfs_uid("/sys/devices/ktmovb/uevent"), 0u);
    KT_CHECK_EQ(device_chown_entries(nullptr, 1, 1), -EINVAL);
    // The class device sits below b, so it goes before b does.
    device_destroy(&cls, 0);
    class_unregister(&cls);
    device_unregister(&c);
    device_unregister(&b);
    device_unregister(&a);
}
