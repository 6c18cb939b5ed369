// Attribute containers: class devices for matching devices with their
// files, walks that undo on failure, refusal to unregister while in use.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/transport_class.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Checks attribute containers against a mounted sysfs, first through the acont calls and then
// through the transport functions that use containers. The callbacks count into shared globals, so
// a test resets the counters before the walk it measures and compares totals afterwards. This rule
// accepts device names beginning with "ktac", which both test devices have. Clean-up runs from the
// inside out: class devices, containers, classes, then the device, since a container with listed
// class devices refuses to unregister.
int match_kt(attribute_container*, device* dev) { return !strncmp(dev_name(dev), "ktac", 4); }
ssize_t speed_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "fast\n"); }
const device_attribute speed = {{"speed", 0444}, speed_show, nullptr};
const device_attribute* attrs[] = {&speed, nullptr};
int calls, undos;
attribute_container* failing;
// The call is counted before the result is chosen, so a failing call shows up in calls too. With
// failing null, no container matches and the walk succeeds.
int step(attribute_container* cont, device*, device*) { return ++calls, cont == failing ? -EIO : 0; }
int undo(attribute_container*, device*, device*) { return ++undos, 0; }
// The test devices are local variables, so there is no memory to free when the last reference
// goes.
void plain_release(device*) {}

// A device without bus or class, added under /sys/devices.
int add_plain(device* dev, const char* name) {
    device_initialize(dev);
    dev->release = plain_release;
    dev_set_name(dev, "%s", name);
    return device_add(dev);
}

int setups, configures, removes;
int t_setup(transport_class*, attribute_container*, device*, device*) { return ++setups, 0; }
int t_configure(transport_class*, attribute_container*, device*, device*) { return ++configures, 0; }
int t_remove(transport_class*, attribute_container*, device*, device*) { return ++removes, 0; }
// Reuses the attribute embedded in speed, so statistics/speed is answered by speed_show as well
// and reads the same 5 bytes.
sysfs_attribute* stat_attrs[] = {const_cast<sysfs_attribute*>(&speed.attr), nullptr};
const sysfs_attr_group stats = {.name = "statistics", .attrs = stat_attrs};

}  // namespace

KTEST(attribute_container, class_devices_walks_and_undo) {
    KT_ASSERT(ktest_mount_sysfs());
    device dev = {};
    KT_ASSERT(add_plain(&dev, "ktacdev") == 0);
    // Nothing registered: every entry point does nothing.
    KT_CHECK_EQ(transport_publish_device(&dev), 0);
    transport_prepare_device(&dev);
    transport_run_configure(&dev);
    transport_unpublish_device(&dev);
    transport_release_device(&dev);

    static device_class cls_a = {.name = "ktac-a"}, cls_b = {.name = "ktac-b"};
    KT_ASSERT(class_register(&cls_a) == 0 && class_register(&cls_b) == 0);
    attribute_container a = {}, b = {};
    a.cls = &cls_a;
    a.attrs = attrs;
    a.match = match_kt;
    b.cls = &cls_b;
    // This container has neither attrs nor grp, so its class device is published without extra
    // files and is checked through its link under /sys/class.
    b.match = match_kt;
    acont_register(&a);
    acont_register(&b);
    acont_attach_device(&dev, nullptr);
    char buf[256];
    // The path runs from the device through a directory named after the class to the class device,
    // which carries its parent's name. The 5 is the length of "fast\n".
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktacdev/ktac-a/ktacdev/speed", buf, sizeof(buf)), 5l);
    KT_CHECK_STREQ(buf, "fast\n");
    KT_CHECK(ktest_sysfs_readlink("/sys/class/ktac-b/ktacdev", buf, sizeof(buf)) > 0);
    // The class device attached above is still on the container's list.
    KT_CHECK_EQ(acont_unregister(&a), -EBUSY);

    // The second container fails: the first's work is undone.
    calls = undos = 0;
    failing = &b;
    KT_CHECK_EQ(acont_for_each_classdev_undoable(&dev, step, undo), -EIO);
    // Containers are walked in registration order: step succeeds on the first (calls 1) and fails
    // on the second (calls 2). The second's only class device is the one that failed, so it gets
    // no undo, and the single undo belongs to the first.
    KT_CHECK(calls == 2 && undos == 1);
    calls = undos = 0;
    failing = nullptr;
    KT_CHECK_EQ(acont_for_each_classdev_undoable(&dev, step, undo), 0);
    KT_CHECK(calls == 2 && undos == 0);

    acont_detach_device(&dev, nullptr);
    // Detaching removed the class device along with its files, and the emptied lists let both
    // containers unregister below.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktacdev/ktac-a/ktacdev/speed", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK_EQ(acont_unregister(&a), 0);
    KT_CHECK_EQ(acont_unregister(&b), 0);
    class_unregister(&cls_a);
    class_unregister(&cls_b);
    device_unregister(&dev);
}

KTEST(attribute_container, transport_hooks_and_statistics) {
    KT_ASSERT(ktest_mount_sysfs());
    device dev = {};
    KT_ASSERT(add_plain(&dev, "ktactr") == 0);
    static transport_class tc = {.cls = {.name = "ktac-tr"}, .setup = t_setup, .configure = t_configure, .remove = t_remove};
    KT_ASSERT(class_register(&tc.cls) == 0);
    transport_cont cont = {};
    cont.ac.cls = &tc.cls;
    cont.ac.attrs = attrs;
    cont.ac.match = match_kt;
    cont.statistics = &stats;
    acont_register(&cont.ac);
    static anon_transport_class anon = {};
    // Only a match rule is set, with no class or attributes, so the hook counts below come from tc
    // alone.
    anon.container.match = match_kt;
    KT_ASSERT(transport_anon_register(&anon) == 0);

    setups = configures = removes = 0;
    transport_prepare_device(&dev);
    KT_CHECK_EQ(setups, 1);  // the anonymous class makes no class device to set up
    KT_CHECK_EQ(transport_publish_device(&dev), 0);
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktactr/ktac-tr/ktactr/speed", buf, sizeof(buf)), 5l);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktactr/ktac-tr/ktactr/statistics/speed", buf, sizeof(buf)), 5l);
    transport_run_configure(&dev);
    KT_CHECK_EQ(configures, 1);
    transport_unpublish_device(&dev);
    KT_CHECK_EQ(removes, 1);
    // The files are gone after unpublishing, though the class device is given up only by the
    // release that follows.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktactr/ktac-tr/ktactr/speed", buf, sizeof(buf)), (long)-ENOENT);
    transport_release_device(&dev);
    // A result of 0 shows that transport_release_device emptied the container's list; a class
    // device still listed would give -EBUSY.
    KT_CHECK_EQ(acont_unregister(&cont.ac), 0);
    transport_anon_unregister(&anon);
    class_unregister(&tc.cls);
    device_unregister(&dev);
}
