// Buses: interfaces told of present and later devices, subsystems with a
// root device under "virtual", rebinding; driver and module links; the
// attribute groups of buses, drivers and bound devices, and the hooks
// around a binding.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/module_sysfs.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Exercises buses through the mounted sysfs tree as well as through direct calls. Small callbacks
// count calls or append a letter to a trail, and the tests compare those counts and letters after
// registering, binding and removing devices and drivers. Counters and trail are shared, so they
// are reset before the part that reads them. The tests unregister what they registered, devices
// and drivers before their bus, and partly check that the files have gone.
int adds, removes, probes;
// The comma expression counts the call and still returns 0.
int count_add(device*, bus_interface*) { return ++adds, 0; }
void count_remove(device*, bus_interface*) { removes++; }
int count_probe(device*) { return ++probes, 0; }
// Every pairing matches, so the probe and the hooks around it alone decide whether a binding
// succeeds.
int match_all(device*, const dev_driver*) { return 1; }
// The devices are local variables of the tests, so there is no memory to free.
void no_release(device*) {}

}  // namespace

KTEST(bus, interfaces_root_device_and_rebind) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type vbus = {.name = "ktvbus", .match = match_all};
    KT_ASSERT(virtual_subsys_add(&vbus, nullptr) == 0);
    char buf[256];
    // The root device has no "subsystem" link of its own, unlike the device ktvb placed under it
    // further down.
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/virtual/ktvbus/subsystem", buf, sizeof(buf)) < 0);
    // A length of 0 shows that the file exists and is empty; a missing one would give a negative
    // result.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/virtual/ktvbus/uevent", buf, sizeof(buf)), 0l);
    device* root = bus_root_device_get(&vbus);
    KT_ASSERT(root);
    KT_CHECK_STREQ(dev_name(root), "ktvbus");
    // bus_root_device_get returned a reference, which has to be given back before the bus goes.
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
    // The second call comes from bus_offer_device during registration, not from bus_interface_add.
    KT_CHECK_EQ(adds, 2);
    // Devices of a bus without a parent hang under its root device.
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/virtual/ktvbus/ktvb/subsystem", buf, sizeof(buf)) > 0);
    device_unregister(&b);
    // Only b has left so far; a is still on the bus and is counted later.
    KT_CHECK_EQ(removes, 1);

    dev_driver drv = {.name = "ktvdrv", .bus = &vbus, .probe = count_probe};
    probes = 0;
    KT_ASSERT(driver_register(&drv) == 0);
    // The device was there first, so it is driver_register that finds and probes it, the bus
    // having automatic probing on by default.
    KT_CHECK(a.driver == &drv && probes == 1);
    KT_CHECK_EQ(device_rebind_driver(&a), 0);
    // The count of 2 shows that rebinding really probed again instead of keeping the old binding.
    KT_CHECK(a.driver == &drv && probes == 2);
    KT_CHECK_EQ(bus_reprobe_one(&a), 0);  // bound already: nothing to do
    driver_unregister(&drv);
    KT_CHECK_EQ(bus_reprobe_one(&a), 0);   // no driver left
    bus_interface_remove(&sif);
    // One call for b earlier and one now for a, which is still present when the interface goes.
    // Unregistering a afterwards finds no interface to tell.
    KT_CHECK_EQ(removes, 2);
    device_unregister(&a);
    bus_unregister(&vbus);
    // The root device goes with its bus, so the file that could be read at the start is no longer
    // there.
    KT_CHECK(ktest_sysfs_read("/sys/devices/virtual/ktvbus/uevent", buf, sizeof(buf)) < 0);
}

KTEST(bus, driver_module_links) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type mbus = {.name = "ktmbus"};
    KT_ASSERT(bus_register(&mbus) == 0);
    // Two drivers will share one module name and the third has none, so both shared use and the
    // absence of a module are covered.
    dev_driver one = {.name = "ktone", .bus = &mbus}, two = {.name = "kttwo", .bus = &mbus},
               bare = {.name = "ktbare", .bus = &mbus};
    one.mod_name = two.mod_name = "ktlinkmod";
    KT_ASSERT(driver_register(&one) == 0 && driver_register(&two) == 0 && driver_register(&bare) == 0);
    char buf[256];
    KT_CHECK(ktest_sysfs_readlink("/sys/bus/ktmbus/drivers/ktone/module", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "module/ktlinkmod") != nullptr);
    // The link on the module's side joins the bus and driver names with a colon, so drivers of
    // equal name on different buses do not collide.
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:ktone", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "bus/ktmbus/drivers/ktone") != nullptr);
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:kttwo", buf, sizeof(buf)) > 0);
    // A driver without a module name registers normally and simply has no link.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/ktmbus/drivers/ktbare/module", buf, sizeof(buf)), -ENOENT);

    driver_unregister(&one);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:ktone", buf, sizeof(buf)), -ENOENT);
    // Removing one driver must leave the other's link under the same module alone.
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktlinkmod/drivers/ktmbus:kttwo", buf, sizeof(buf)) > 0);
    driver_unregister(&two);
    driver_unregister(&bare);
    module_sysfs_object* mk = module_sysfs_find_or_add("ktlinkmod");
    KT_ASSERT(mk && mk->drivers_dir);  // the directory stays
    kobject_put(mk->drivers_dir);
    // The module's record outlasts its drivers, so the test removes it itself, after letting go of
    // the "drivers" directory.
    kobject_del(&mk->kobj);
    kobject_put(&mk->kobj);
    bus_unregister(&mbus);
}

namespace {

// The text is 2 bytes long, which is the length the reads below expect; the "bound\n" of
// kt_dev_show gives 6.
ssize_t kt_bus_show(const bus_type*, char* buf) { return sysfs_emit(buf, "x\n"); }
ssize_t kt_drv_show(dev_driver*, char* buf) { return sysfs_emit(buf, "x\n"); }
bus_attr_record kt_bus_attr = {{"ktbusattr", 0444}, kt_bus_show, nullptr};
driver_attr_record kt_drv_attr = {{"ktdrvattr", 0444}, kt_drv_show, nullptr};
driver_attr_record kt_own_attr = {{"ktownattr", 0444}, kt_drv_show, nullptr};
ssize_t kt_dev_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "bound\n"); }
device_attribute kt_dev_attr = {{"ktbound", 0444}, kt_dev_show, nullptr};
sysfs_attribute* bus_attrs[] = {&kt_bus_attr.attr, nullptr};
sysfs_attribute* drv_attrs[] = {&kt_drv_attr.attr, nullptr};
sysfs_attribute* own_attrs[] = {&kt_own_attr.attr, nullptr};
sysfs_attribute* dev_attrs[] = {&kt_dev_attr.attr, nullptr};
const sysfs_attr_group bus_grp = {.attrs = bus_attrs}, drv_grp = {.attrs = drv_attrs}, own_grp = {.attrs = own_attrs},
                        dev_grp = {.attrs = dev_attrs};
const sysfs_attr_group *bus_grps[] = {&bus_grp, nullptr}, *drv_grps[] = {&drv_grp, nullptr},
                       *own_grps[] = {&own_grp, nullptr}, *dev_grps[] = {&dev_grp, nullptr};

// The order of the hooks around a binding, one letter each.
char trail[16];
void mark(char c) {
    size_t n = strlen(trail);
    // Letters beyond the fifteenth are dropped, so the trail stays terminated and cannot overrun
    // its 16 bytes.
    if (n + 1 < sizeof(trail)) trail[n] = c, trail[n + 1] = 0;
}
bool dma_fails;
int kt_dma_configure(device*) { return mark('d'), dma_fails ? -EIO : 0; }
void kt_dma_cleanup(device*) { mark('c'); }
void kt_devres_gone(void*) { mark('r'); }
// The managed action makes the release of the device's resources visible as an 'r' in the trail.
int kt_probe(device* dev) { return mark('p'), devm_add_action(dev, kt_devres_gone, nullptr); }
void kt_unbind(device*) { mark('u'); }

}  // namespace

KTEST(bus, attribute_groups_and_binding_hooks) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type gbus = {.name = "ktgbus", .match = match_all};
    gbus.bus_groups = bus_grps;
    gbus.drv_groups = drv_grps;
    gbus.dma_configure = kt_dma_configure;
    gbus.dma_cleanup = kt_dma_cleanup;
    KT_ASSERT(bus_register(&gbus) == 0);
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktgbus/ktbusattr", buf, sizeof(buf)), 2l);

    dev_driver drv = {.name = "ktgdrv", .bus = &gbus, .probe = kt_probe};
    // The bus's groups and the driver's own end up in the same driver directory; both are read
    // back below.
    drv.groups = own_grps;
    // These attributes belong to the bound device, so they must appear with the binding and vanish
    // with it.
    drv.dev_groups = dev_grps;
    drv.unbind = kt_unbind;
    KT_ASSERT(driver_register(&drv) == 0);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktgbus/drivers/ktgdrv/ktdrvattr", buf, sizeof(buf)), 2l);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktgbus/drivers/ktgdrv/ktownattr", buf, sizeof(buf)), 2l);

    device dev{};
    dev.bus = &gbus;
    dev.init_name = "ktgdev";
    dev.release = no_release;
    // Emptied just before the registration that binds the device, so the trail holds this one
    // binding only.
    trail[0] = 0;
    KT_ASSERT(device_register(&dev) == 0);
    // This time the driver was there first, and registering the device is what binds it.
    KT_CHECK(dev.driver == &drv);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktgdev/ktbound", buf, sizeof(buf)), 6l);
    device_release_driver(&dev);
    // The device is still registered here, so -ENOENT shows that the file went with the driver and
    // not with the device.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktgdev/ktbound", buf, sizeof(buf)), (long)-ENOENT);
    // DMA set up before the probe, torn down after remove; the driver's
    // unbind hook before its managed resources.
    KT_CHECK_STREQ(trail, "dpcur");

    // A DMA set-up failure leaves the device unbound and never probes.
    trail[0] = 0;
    dma_fails = true;
    // Either 0 or an error is accepted, as only a positive result means that a driver was bound.
    KT_CHECK(device_attach(&dev) <= 0);
    KT_CHECK(!dev.driver);
    // No 'p', since the probe was not reached, and no 'c', since there was no DMA set-up to take
    // back; the driver's unbind hook runs all the same.
    KT_CHECK_STREQ(trail, "du");
    dma_fails = false;

    device_unregister(&dev);
    driver_unregister(&drv);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktgbus/drivers/ktgdrv/ktownattr", buf, sizeof(buf)), (long)-ENOENT);
    bus_unregister(&gbus);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/ktgbus/ktbusattr", buf, sizeof(buf)), (long)-ENOENT);
}

KTEST(bus, driver_override_file) {
    KT_ASSERT(ktest_mount_sysfs());
    static bus_type obus = {.name = "ktobus", .match = match_all};
    // Without this flag bus_add_device does not create the driver_override file.
    obus.driver_override = true;
    KT_ASSERT(bus_register(&obus) == 0);
    device dev{};
    dev.bus = &obus;
    dev.init_name = "ktodev";
    dev.release = no_release;
    KT_ASSERT(device_register(&dev) == 0);
    char buf[256];
    // All 10 bytes count as written, although only the 5 before the newline are stored; the read
    // then returns those 5 and a newline, 6 in all.
    KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/ktodev/driver_override", "ktdrv\nrest", 10), 10l);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktodev/driver_override", buf, sizeof(buf)), 6l);
    KT_CHECK_STREQ(buf, "ktdrv\n");
    KT_CHECK_STREQ(dev.driver_override, "ktdrv");
    char* big = (char*)kmalloc(4095, GFP_KERNEL);
    KT_ASSERT(big);
    memset(big, 'a', 4095);
    // With pages of 4096 bytes the longest accepted write is 4094, so 4095 is refused as a whole.
    KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/ktodev/driver_override", big, 4095), (long)-EINVAL);
    kfree(big);
    // The refused write must leave the earlier name in place.
    KT_CHECK_STREQ(dev.driver_override, "ktdrv");
    KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/ktodev/driver_override", "\n", 1), 1l);
    // A newline alone has no text before it, so the stored pointer becomes null and not an empty
    // string.
    KT_CHECK(!dev.driver_override);
    device_unregister(&dev);
    bus_unregister(&obus);
}
