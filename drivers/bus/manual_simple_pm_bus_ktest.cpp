// The simple power-managed bus on a tree with bus nodes of its own
// (tests/ktest/simple_pm_bus.dts, handed by the loader): a "simple-pm-bus"
// node gets its children, a node whose first compatible is "simple-bus" is
// taken and left alone, and one that names a more specific bus first is
// refused.
// Run: ktest/manual_simple_pm_bus (tests/harness/tree_ktest.py).
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/string.h>

namespace {
// The platform device made for the node at path (nullptr when none);
// the reference it holds is dropped, the tree keeps the device.
platform_dev* device_at(const char* path) {
    of_node* np = of_node_by_path(path);
    if (!np) return nullptr;
    platform_dev* pdev = of_platform_device_for_node(np);
    if (pdev) put_device(&pdev->dev);
    return pdev;
}

const char* driver_of(platform_dev* pdev) { return pdev->dev.driver ? pdev->dev.driver->name : "(none)"; }
}  // namespace

KTEST(manual_simple_pm_bus, handled_bus_gets_its_children) {
    platform_dev* bus = device_at("/pm-bus");
    KT_ASSERT(bus);
    KT_CHECK_STREQ(driver_of(bus), "simple-pm-bus");
    KT_CHECK(dev_get_drvdata(&bus->dev));
    static const char* const children[] = {"/pm-bus/leaf-a", "/pm-bus/leaf-b", "/pm-bus/inner-bus"};
    for (const char* path : children) {
        platform_dev* c = device_at(path);
        KT_ASSERT(c);
        KT_CHECK(c->dev.parent == &bus->dev);
    }
    KT_CHECK(of_node_by_path("/pm-bus/no-compatible") && !device_at("/pm-bus/no-compatible"));
    // A bus below a bus is bound in turn and gets its own children.
    platform_dev* inner = device_at("/pm-bus/inner-bus");
    KT_CHECK_STREQ(driver_of(inner), "simple-pm-bus");
    platform_dev* leaf = device_at("/pm-bus/inner-bus/leaf-c");
    KT_ASSERT(leaf);
    KT_CHECK(leaf->dev.parent == &inner->dev);
}

KTEST(manual_simple_pm_bus, transparent_bus_is_taken_and_left_alone) {
    platform_dev* bus = device_at("/plain-bus");
    KT_ASSERT(bus);
    KT_CHECK_STREQ(driver_of(bus), "simple-pm-bus");
    KT_CHECK(!dev_get_drvdata(&bus->dev));
    KT_CHECK(of_node_by_path("/plain-bus/leaf-d") && !device_at("/plain-bus/leaf-d"));
}

KTEST(manual_simple_pm_bus, more_specific_bus_is_refused) {
    platform_dev* bus = device_at("/vendor-bus");
    KT_ASSERT(bus);
    KT_CHECK_STREQ(driver_of(bus), "(none)");
    KT_CHECK(of_node_by_path("/vendor-bus/leaf-e") && !device_at("/vendor-bus/leaf-e"));
    dev_driver* drv = driver_lookup_by_name("simple-pm-bus", &platform_bus_desc);
    KT_ASSERT(drv);
    KT_CHECK_EQ(to_platform_drv(drv)->probe(bus), -ENODEV);
    KT_CHECK(!bus->dev.driver && !device_at("/vendor-bus/leaf-e"));
}
