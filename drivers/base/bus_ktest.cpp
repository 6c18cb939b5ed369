// Buses: interfaces told of present and later devices, subsystems with a
// root device under "virtual", rebinding; driver and module links.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/module_sysfs.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

int adds, removes, probes;
int count_add(device*, bus_interface*) { return ++adds, 0; }
void count_remove(device*, bus_interface*) { removes++; }
int count_probe(device*) { return ++probes, 0; }
int match_all(device*, const dev_driver*) { return 1; }
void no_release(device*) {}

}  // namespace

KTEST(bus, interfaces_root_device_and_rebind) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type vbus = {.name = "ktvbus", .match = match_all};
    KT_ASSERT(virtual_subsys_add(&vbus, nullptr) == 0);
    char buf[256];
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/virtual/ktvbus/subsystem", buf, sizeof(buf)) < 0);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktvbus/uevent", buf, sizeof(buf)), 0l);
    device* root = bus_root_device_get(&vbus);
    KT_ASSERT(root);
    KT_CHECK_STREQ(dev_name(root), "ktvbus");
    put_device(root);

    device a{}, b{};
    a.bus = b.bus = &vbus;
    a.init_name = "ktva";
    b.init_name = "ktvb";
    a.release = b.release = no_release;
    KT_ASSERT(device_register(&a) == 0);
    bus_interface sif = {.name = "ktsif", .subsys = &vbus, .add_dev = count_add, .remove_dev = count_remove};
    adds = removes = 0;
    KT_CHECK_EQ(bus_interface_add(&sif), 0);
    KT_CHECK_EQ(adds, 1);  // the present device
    KT_ASSERT(device_register(&b) == 0);
    KT_CHECK_EQ(adds, 2);
    // Devices of a bus without a parent hang under its root device.
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/virtual/ktvbus/ktvb/subsystem", buf, sizeof(buf)) > 0);
    device_unregister(&b);
    KT_CHECK_EQ(removes, 1);

    dev_driver drv = {.name = "ktvdrv", .bus = &vbus, .probe = count_probe};
    probes = 0;
    KT_ASSERT(driver_register(&drv) == 0);
    KT_CHECK(a.driver == &drv && probes == 1);
    KT_CHECK_EQ(device_rebind_driver(&a), 0);
    KT_CHECK(a.driver == &drv && probes == 2);
    KT_CHECK_EQ(bus_reprobe_one(&a), 0);  // bound already: nothing to do
    driver_unregister(&drv);
    KT_CHECK_EQ(bus_reprobe_one(&a), 0);   // no driver left
    bus_interface_remove(&sif);
    KT_CHECK_EQ(removes, 2);
    device_unregister(&a);
    bus_unregister(&vbus);
    KT_CHECK(ktest_sysfs_read("/sys/devices/virtual/ktvbus/uevent", buf, sizeof(buf)) < 0);
}

KTEST(bus, driver_module_links) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type mbus = {.name = "ktmbus"};
    KT_ASSERT(bus_register(&mbus) == 0);
    dev_driver one = {.name = "ktone", .bus = &mbus}, two = {.name = "kttwo", .bus = &mbus},
               bare = {.name = "ktbare", .bus = &mbus};
    one.mod_name = two.mod_name = "ktlinkmod";
    KT_ASSERT(driver_register(&one) == 0 && driver_register(&two) == 0 && driver_register(&bare) == 0);
    char buf[256];
    KT_CHECK(ktest_sysfs_readlink("/sys/bus/ktmbus/drivers/ktone/module", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "module/ktlinkmod") != nullptr);
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:ktone", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "bus/ktmbus/drivers/ktone") != nullptr);
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:kttwo", buf, sizeof(buf)) > 0);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/ktmbus/drivers/ktbare/module", buf, sizeof(buf)), -ENOENT);

    driver_unregister(&one);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:ktone", buf, sizeof(buf)), -ENOENT);
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:kttwo", buf, sizeof(buf)) > 0);
    driver_unregister(&two);
    driver_unregister(&bare);
    module_sysfs_object* mk = module_sysfs_find_or_add("ktlinkmod");
    KT_ASSERT(mk && mk->drivers_dir);  // the directory stays
    kobject_put(mk->drivers_dir);
    kobject_del(&mk->kobj);
    kobject_put(&mk->kobj);
    bus_unregister(&mbus);
}
