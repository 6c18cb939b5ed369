/*
 * Exercises the driver core through a small test bus: deferred probing, cleanup after a failed
 * probe, naming and registration errors, child lookup, asynchronous probing and refusal of devices
 * that already hold resources. The probe callbacks report what happened through file-level
 * counters and flags, so a test clears the ones it reads before it registers anything. Tests that
 * need the bus create a bus_fixture first, which makes it the last to go, after the drivers and
 * devices are unregistered by hand. The devices are stack objects, so each must be unregistered or
 * have its reference dropped before its test returns.
 */
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

bus_type kt_bus = {.name = "ktestbus", .dev_name = "kt"};
bool supplier_bound;
int consumer_probes, released_resources;

// Stands in for a resource provider: the flag set here is what consumer_probe looks at to choose
// between binding and deferring.
int supplier_probe(device*) {
    supplier_bound = true;
    return 0;
}
void supplier_remove(device*) { supplier_bound = false; }
// Counts the attempt before deciding, so deferred attempts show up in consumer_probes too.
int consumer_probe(device*) {
    consumer_probes++;
    return supplier_bound ? 0 : -EPROBE_DEFER;
}

// Record releases and the action share one counter, so a test can check a single total for both
// kinds.
void count_release(device*, void*) { released_resources++; }
void count_action(void*) { released_resources++; }
// Takes records, memory, an action and an open group, then fails.
int failing_probe(device* dev) {
    // These records stay outside the group opened below, so the cleanup has to handle both grouped
    // and ungrouped entries.
    for (int i = 0; i < 3; i++) devres_add(dev, __devres_alloc_node(count_release, 16, GFP_KERNEL, -1, "count"));
    if (!devm_kzalloc(dev, 100, GFP_KERNEL) || devm_add_action(dev, count_action, nullptr)) return -ENOMEM;
    // The null id makes the group its own id. It is left open on purpose of the scenario: the
    // failure path must cope with a group that has no closing marker.
    if (!devres_open_group(dev, nullptr, GFP_KERNEL)) return -ENOMEM;
    devres_add(dev, __devres_alloc_node(count_release, 16, GFP_KERNEL, -1, "count"));
    return -EIO;
}

// Compares only as many characters as the driver name has, so driver "supplier" matches device
// "supplier0" and driver "asyncdrv" matches both "asyncdrv0" and "asyncdrv1".
int match_by_name(device* dev, const dev_driver* drv) {
    return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}

// The devices live on the test's stack, so there is no memory to free when the last reference
// goes.
void no_release(device*) {}

struct bus_fixture {
    bus_fixture() {
        // The match callback must be in place before registration, since the bus can be asked to
        // match from then on.
        kt_bus.match = match_by_name;
        bus_register(&kt_bus);
    }
    ~bus_fixture() { bus_unregister(&kt_bus); }
};

}  // namespace

// A consumer whose supplier is missing defers; it binds once the
// supplier's driver arrives.
KTEST(driver_core, deferred_probe_binds_when_supplier_appears) {
    bus_fixture bf;
    dev_driver supplier = {.name = "supplier", .bus = &kt_bus, .probe = supplier_probe, .remove = supplier_remove};
    dev_driver consumer = {.name = "consumer", .bus = &kt_bus, .probe = consumer_probe};
    device sdev{}, cdev{};
    sdev.bus = cdev.bus = &kt_bus;
    sdev.init_name = "supplier0";
    cdev.init_name = "consumer0";
    sdev.release = cdev.release = no_release;
    supplier_bound = false;
    consumer_probes = 0;
    // The consumer's driver comes first, so registering cdev probes it at once, while
    // supplier_bound is still false.
    KT_ASSERT(driver_register(&consumer) == 0);
    KT_CHECK_EQ(device_register(&cdev), 0);
    KT_CHECK_STREQ(dev_name(&cdev), "consumer0");
    // Registration moves the name into the device proper and clears init_name, which is why
    // dev_name is checked separately.
    KT_CHECK(!cdev.init_name);
    KT_CHECK_EQ(consumer_probes, 1);
    KT_CHECK(!cdev.driver);
    KT_CHECK_EQ(driver_deferred_probe_check_state(&cdev), -EPROBE_DEFER);
    KT_CHECK_EQ(device_register(&sdev), 0);
    KT_CHECK(!sdev.driver);  // no driver for it yet
    KT_CHECK_EQ(driver_register(&supplier), 0);
    // The supplier's binding triggers the consumer's retry, which need not have finished when
    // driver_register returns; the checks below depend on this wait.
    probe_wait_idle();
    KT_CHECK(sdev.driver == &supplier && supplier_bound);
    KT_CHECK(cdev.driver == &consumer);
    // One attempt deferred when cdev was registered, and one succeeded after the supplier bound.
    KT_CHECK_EQ(consumer_probes, 2);
    KT_CHECK(!deferred_reason(&cdev));
    device_release_driver_with_parent(&cdev);
    KT_CHECK(!cdev.driver);
    device_unregister(&cdev);
    // Unregistering a driver unbinds its devices, so supplier_remove runs and clears the flag
    // while sdev itself stays registered.
    driver_unregister(&supplier);
    KT_CHECK(!sdev.driver && !supplier_bound);
    device_unregister(&sdev);
    driver_unregister(&consumer);
}

// A failed probe releases every managed resource the probe took and
// leaves the device unbound.
KTEST(driver_core, failed_probe_frees_managed_resources) {
    bus_fixture bf;
    dev_driver drv = {.name = "fail", .bus = &kt_bus, .probe = failing_probe};
    device dev{};
    dev.bus = &kt_bus;
    dev.init_name = "fail0";
    dev.release = no_release;
    released_resources = 0;
    KT_ASSERT(driver_register(&drv) == 0);
    // A probe failure does not fail the registration: the device exists, merely without a driver.
    KT_CHECK_EQ(device_register(&dev), 0);
    // Three records, one action and the record inside the open group make 5; the devm_kzalloc
    // memory has no counting release.
    KT_CHECK_EQ(released_resources, 5);
    // The empty list also shows that the group's opening marker is gone, which the counter cannot
    // tell.
    KT_CHECK(!dev.driver && list_empty(&dev.devres_head));
    device_unregister(&dev);
    driver_unregister(&drv);
}

KTEST(driver_core, names_and_registration_errors) {
    bus_fixture bf;
    device a{}, b{};
    a.bus = &kt_bus;
    // With no init_name, the name is built from the bus's dev_name prefix and this id: "kt" and 7
    // give "kt7".
    a.id = 7;
    a.release = b.release = no_release;
    KT_CHECK_EQ(device_register(&a), 0);
    KT_CHECK_STREQ(dev_name(&a), "kt7");
    device* found = bus_find_device(&kt_bus, nullptr, "kt7", device_match_name);
    KT_CHECK(found == &a);
    // The lookup returned the device with a reference taken, which has to be dropped before the
    // device can go.
    put_device(found);
    KT_CHECK_EQ(device_register(&b), -EINVAL);  // no name and no bus prefix
    // A failed registration still leaves the initial reference with the caller, so it is dropped
    // with put_device instead of device_unregister.
    put_device(&b);
    device_unregister(&a);

    dev_driver one = {.name = "dup", .bus = &kt_bus};
    dev_driver two = {.name = "dup", .bus = &kt_bus};
    KT_CHECK_EQ(driver_register(&one), 0);
    // Names must be unique within a bus; the refused driver leaves the first one registered, as
    // the lookup shows, and needs no unregistering.
    KT_CHECK_EQ(driver_register(&two), -EBUSY);
    KT_CHECK(driver_lookup_by_name("dup", &kt_bus) == &one);
    driver_unregister(&one);
    // This bus is not registered, so a driver naming it is turned away.
    bus_type never = {.name = "never"};
    dev_driver lost = {.name = "lost", .bus = &never};
    KT_CHECK_EQ(driver_register(&lost), -EINVAL);
}

KTEST(driver_core, children_walk) {
    device parent{}, c1{}, c2{};
    parent.init_name = "ktparent";
    c1.init_name = "ktc1";
    c2.init_name = "ktc2";
    parent.release = c1.release = c2.release = no_release;
    c1.parent = c2.parent = &parent;
    KT_ASSERT(device_register(&parent) == 0);
    KT_CHECK_EQ(device_register(&c1), 0);
    KT_CHECK_EQ(device_register(&c2), 0);
    device* f = device_find_child(&parent, "ktc2", device_match_name);
    KT_CHECK(f == &c2);
    put_device(f);
    int n = 0;
    // The callback returns 0 to keep the walk going; a nonzero result would end it early and leave
    // n short.
    device_for_each_child(&parent, &n, [](device*, void* d) { return ++*(int*)d, 0; });
    KT_CHECK_EQ(n, 2);
    // Children go before their parent.
    device_unregister(&c2);
    device_unregister(&c1);
    device_unregister(&parent);
}

namespace {
int async_probes, async_syncs;
int async_probe(device*) { return ++async_probes, 0; }
void async_sync(device*) { async_syncs++; }
}  // namespace

// A driver that probes asynchronously binds from both sides once the
// asynchronous work is done; its devices, synced at bind, refuse another
// sync through "state_synced".
KTEST(driver_core, asynchronous_probe_and_state_synced) {
    KT_ASSERT(ktest_mount_sysfs());
    bus_fixture bf;
    dev_driver drv = {.name = "asyncdrv", .bus = &kt_bus, .probe_type = PROBE_PREFER_ASYNC,
                      .probe = async_probe, .sync_state = async_sync};
    device before{}, after{};
    before.bus = after.bus = &kt_bus;
    before.init_name = "asyncdrv0";
    after.init_name = "asyncdrv1";
    before.release = after.release = no_release;
    async_probes = async_syncs = 0;
    // One device precedes the driver and one follows it, so binding is tested both from driver
    // registration and from device registration.
    KT_ASSERT(device_register(&before) == 0);
    KT_ASSERT(driver_register(&drv) == 0);
    KT_ASSERT(device_register(&after) == 0);
    probe_wait_idle();
    KT_CHECK(before.driver == &drv && after.driver == &drv);
    KT_CHECK_EQ(async_probes, 2);
    KT_CHECK_EQ(async_syncs, 2);
    char buf[256];
    // Two bytes are expected: the digit and the newline.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/asyncdrv0/state_synced", buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "1\n");
    // Both values are refused, and the sync count below confirms that neither write called
    // async_sync again.
    KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/asyncdrv0/state_synced", "1", 1), (long)-EINVAL);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/devices/asyncdrv0/state_synced", "0", 1), (long)-EINVAL);
    KT_CHECK_EQ(async_syncs, 2);
    device_unregister(&after);
    device_unregister(&before);
    driver_unregister(&drv);
}

// Resources taken before the probe make it refuse the device, which is
// left without a driver and with its link status back at "no driver".
KTEST(driver_core, resources_before_probe_refused) {
    bus_fixture bf;
    int probes = 0;
    // A lambda used as a plain function pointer cannot capture the local probes, so it reaches it
    // through this static pointer.
    static int* counter;
    counter = &probes;
    dev_driver drv = {.name = "early", .bus = &kt_bus, .probe = [](device*) { return ++*counter, 0; }};
    KT_ASSERT(driver_register(&drv) == 0);
    device dev{};
    dev.bus = &kt_bus;
    dev.init_name = "early0";
    dev.release = no_release;
    // Splitting registration into device_initialize and device_add leaves room to attach a record
    // before the driver core tries to probe.
    device_initialize(&dev);
    released_resources = 0;
    devres_add(&dev, __devres_alloc_node(count_release, 16, GFP_KERNEL, -1, "count"));
    ktest_log_text seen[] = {ktest_log_record("early0: Resources present before probing")};
    // Watching has to start before device_add, which is where the message is logged.
    ktest_log_watch(seen, 1);
    KT_CHECK_EQ(device_add(&dev), 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(!dev.driver);
    KT_CHECK_EQ(probes, 0);
    KT_CHECK_EQ(dev.links.status, 0);
    // A deferral reported for a device never added is only returned.
    device loose{};
    KT_CHECK_EQ(dev_err_probe(&loose, -EPROBE_DEFER, "later\n"), -EPROBE_DEFER);
    device_unregister(&dev);
    // The refused probe does not lose the early record: by the time the device is unregistered it
    // has been released exactly once.
    KT_CHECK_EQ(released_resources, 1);
    driver_unregister(&drv);
}
