// The sysfs view of the clock sources and the clock-event devices: the
// system subsystems "clocksource" and "clockevents", each with one device
// (clocksource0, clockevent0) carrying the choice and unbind files.
#include <orvex/device.h>
#include <orvex/init.h>
#include <orvex/sysfs.h>

extern "C" {
// Publishes clock-source and clock-event controls as sysfs files. The show and store wrappers drop
// the device arguments and forward the buffer to the functions declared here, so no state is kept
// per device. Attributes are gathered into null-terminated lists and groups, which
// subsystem_with_device attaches to a device before registering it.
ssize_t clocksource_current_store(const char* buf, size_t count);
ssize_t clocksource_unbind_store(const char* buf, size_t count);
ssize_t clocksource_available_show(char* buf);
ssize_t clocksource_current_show(char* buf);
ssize_t clockevents_current_show(char* buf);
ssize_t clockevents_unbind_store(const char* buf, size_t count);
}

namespace {
// Returning 0 means no driver ever matches, since these devices exist only to carry attributes.
int no_driver_match(device*, const dev_driver*) { return 0; }
// Nothing to free: the devices are static objects, but the driver core still expects a release
// callback.
void static_device_release(device*) {}

ssize_t cs_current_show(device*, device_attribute*, char* buf) { return clocksource_current_show(buf); }
ssize_t cs_current_store(device*, device_attribute*, const char* buf, size_t n) {
    return clocksource_current_store(buf, n);
}
ssize_t cs_unbind_store(device*, device_attribute*, const char* buf, size_t n) {
    return clocksource_unbind_store(buf, n);
}
ssize_t cs_available_show(device*, device_attribute*, char* buf) { return clocksource_available_show(buf); }

// The modes agree with the callbacks: a write-only 0200 file has no show function, and a read-only
// 0444 file has no store function.
device_attribute cs_attrs[] = {
    {{"current_clocksource", 0644}, cs_current_show, cs_current_store},
    {{"unbind_clocksource", 0200}, nullptr, cs_unbind_store},
    {{"available_clocksource", 0444}, cs_available_show, nullptr},
};
sysfs_attribute* cs_attr_list[] = {&cs_attrs[0].attr, &cs_attrs[1].attr, &cs_attrs[2].attr, nullptr};
const sysfs_attr_group cs_group = {.attrs = cs_attr_list};
const sysfs_attr_group* cs_groups[] = {&cs_group, nullptr};
bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource", .match = no_driver_match};
device clocksource_device;

ssize_t ce_current_show(device*, device_attribute*, char* buf) { return clockevents_current_show(buf); }
ssize_t ce_unbind_store(device*, device_attribute*, const char* buf, size_t n) {
    return clockevents_unbind_store(buf, n);
}

device_attribute ce_attrs[] = {
    {{"current_device", 0444}, ce_current_show, nullptr},
    {{"unbind_device", 0200}, nullptr, ce_unbind_store},
};
sysfs_attribute* ce_attr_list[] = {&ce_attrs[0].attr, &ce_attrs[1].attr, nullptr};
const sysfs_attr_group ce_group = {.attrs = ce_attr_list};
const sysfs_attr_group* ce_groups[] = {&ce_group, nullptr};
// The device name is singular, unlike the subsystem name; with id 0 it becomes clockevent0.
bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent", .match = no_driver_match};
device clockevent_device;

// The subsystem must be registered before the device that names it as its bus. If the device
// fails, the subsystem stays registered.
int subsystem_with_device(bus_type* subsys, device* dev, const sysfs_attr_group** groups) {
    int err = system_subsys_add(subsys, nullptr);
    if (err) return err;
    dev->id = 0;
    dev->bus = subsys;
    // Set before device_register so that the files are created along with the device.
    dev->groups = groups;
    dev->release = static_device_release;
    err = device_register(dev);
    // Even a failed device_register leaves a reference held, which must be dropped with
    // put_device.
    if (err) put_device(dev);
    return err;
}

// The two registrations are independent: the second is tried even if the first fails, and the
// first error takes precedence in the result.
int __init clock_sysfs_init() {
    int err = subsystem_with_device(&clocksource_subsys, &clocksource_device, cs_groups);
    int err2 = subsystem_with_device(&clockevents_subsys, &clockevent_device, ce_groups);
    return err ? err : err2;
}
device_initcall(clock_sysfs_init);
}  // namespace
