// Processor devices: the "cpu" subsystem under /sys/devices/system with
// the masks of the processors that exist and run, one device per
// processor and its modalias naming the platform and user features.
#include "base.h"

#include <asm/cputable.h>
#include <orvex/bug.h>
#include <orvex/cpu.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <stdarg.h>

// Registers the processor subsystem and its devices and formats the text behind their sysfs files.
// The early start-up call adds the subsystem with its root attributes, and a later initcall
// registers the static record of processor 0, which cpu_device_of then hands out. The feature
// string is built in one place and used twice, for the modalias file and for the MODALIAS variable
// of uevents. Only processor 0 runs, so several files have fixed contents. Other code can add bare
// devices through cpu_device_build, which, unlike the processor records, are freed with their last
// reference.
struct cpu_record {
    bool hotpluggable;
    device dev;
};

namespace {

cpu_record* cpu_devices[1];

// Answering 0 means no driver matches, so processor devices are never bound by a walk over the
// bus.
int cpu_subsys_match(device*, const dev_driver*) { return 0; }

int cpu_device_uevent(const device* dev, uevent_env* env);

bus_type cpu_subsys_desc = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .uevent = cpu_device_uevent,
};

// Writes the type, then one ",XXXX" entry per feature bit set, and returns the length. Bit numbers
// run through both words: bit 1 of the second word is number 33 and prints as ",0021". Without a
// cpu spec the type is empty and no feature is listed.
ssize_t cpu_modalias_show(char* buf) {
    int n = sysfs_emit(buf, "cpu:type:%s:feature:", cur_cpu_spec && cur_cpu_spec->platform ? cur_cpu_spec->platform : "");
    u32 words[2] = {cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0, cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0};
    for (unsigned i = 0; i < 64; i++) {
        if (!(words[i / 32] & (1u << (i % 32)))) continue;
        // An entry takes 5 bytes, and the closing newline and terminator 2 more. Once these 7
        // might not fit, the rest of the features is dropped, so that the newline still gets in.
        if (n + 7 > 4095) {
            WARN(true, "CPU features overflow page");
            break;
        }
        n += sysfs_emit_at(buf, n, ",%04X", i);
    }
    n += sysfs_emit_at(buf, n, "\n");
    return n;
}

// If no page can be had the event goes out without MODALIAS, since 0 is returned either way.
int cpu_device_uevent(const device*, uevent_env* env) {
    char* page = (char*)kzalloc(4096, GFP_KERNEL);
    if (page) {
        // The page is aligned: kmalloc hands out 4096-byte objects whole.
        cpu_modalias_show(page);
        add_uevent_var(env, "MODALIAS=%s", page);
        kfree(page);
    }
    return 0;
}

const unsigned long* mask_bits(const cpumask* m) { return m->bits; }
// Prints a one-bit-wide mask as a list of ranges: "0" when processor 0 is set, an empty line when
// none is.
ssize_t cpu_mask_show(char* buf, const cpumask* m) { return sysfs_emit(buf, "%*pbl\n", 1, mask_bits(m)); }

ssize_t online_show(device*, device_attribute*, char* buf) { return cpu_mask_show(buf, cpu_online_mask); }
ssize_t possible_show(device*, device_attribute*, char* buf) { return cpu_mask_show(buf, cpu_possible_mask); }
ssize_t present_show(device*, device_attribute*, char* buf) { return cpu_mask_show(buf, cpu_possible_mask); }
ssize_t enabled_show(device*, device_attribute*, char* buf) { return cpu_mask_show(buf, cpu_possible_mask); }
// The highest processor number possible, not a count, so 0 stands for one processor.
ssize_t kernel_max_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", 0); }
ssize_t offline_show(device*, device_attribute*, char* buf) {
    // Possible but not online: none, with one processor always running.
    cpumask none = {};
    return sysfs_emit(buf, "%*pbl\n", 1, none.bits);
}
ssize_t isolated_show(device*, device_attribute*, char* buf) {
    cpumask none = {};
    return sysfs_emit(buf, "%*pbl\n", 1, none.bits);
}
ssize_t housekeeping_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "\n"); }
ssize_t modalias_show(device*, device_attribute*, char* buf) { return cpu_modalias_show(buf); }

device_attribute root_attrs[] = {
    {{"online", 0444}, online_show, nullptr},         {{"possible", 0444}, possible_show, nullptr},
    {{"present", 0444}, present_show, nullptr},       {{"kernel_max", 0444}, kernel_max_show, nullptr},
    {{"offline", 0444}, offline_show, nullptr},       {{"enabled", 0444}, enabled_show, nullptr},
    {{"isolated", 0444}, isolated_show, nullptr},     {{"housekeeping", 0444}, housekeeping_show, nullptr},
    {{"modalias", 0444}, modalias_show, nullptr},
};
// A file appears only when it is in this list, so a new entry in root_attrs needs one here too,
// ahead of the closing nullptr that ends the walk.
sysfs_attribute* root_attr_list[] = {&root_attrs[0].attr, &root_attrs[1].attr, &root_attrs[2].attr,
                                     &root_attrs[3].attr, &root_attrs[4].attr, &root_attrs[5].attr,
                                     &root_attrs[6].attr, &root_attrs[7].attr, &root_attrs[8].attr, nullptr};
const sysfs_attr_group root_group = {.attrs = root_attr_list};
const sysfs_attr_group* root_groups[] = {&root_group, nullptr};

// Processor devices are embedded in a cpu_record that this code never frees, so the last reference
// has nothing to do.
void cpu_device_noop_release(device*) {}

}  // namespace

int cpu_register(cpu_record* cpu, int num) {
    // Wipes just the device; hotpluggable lies outside it, must be set by the caller beforehand
    // and is read below.
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys_desc;
    cpu->dev.release = cpu_device_noop_release;
    cpu->dev.of_node = of_cpu_node_for(num, nullptr);
    if (!cpu->hotpluggable) __set_bit(DEV_OFFLINE_DISABLED, &cpu->dev.flags);
    if (num != 0) __set_bit(DEV_OFFLINE, &cpu->dev.flags);  // only processor 0 runs
    int err = device_register(&cpu->dev);
    if (err) {
        // After device_register has been called the device is reference counted, so even a failure
        // is undone by dropping the reference.
        put_device(&cpu->dev);
        return err;
    }
    if (num == 0) cpu_devices[0] = cpu;
    return 0;
}

// Gives nullptr for any number but 0, and also for 0 until its registration has succeeded.
device* cpu_device_of(int num) { return num == 0 && cpu_devices[0] ? &cpu_devices[0]->dev : nullptr; }

namespace {
void cpu_device_free(device* dev) { kfree(dev); }
}  // namespace

// A bare device beside the processors (under a processor's directory, for
// instance), freed with its last reference.
device* cpu_device_build(device* parent, void* drvdata, const sysfs_attr_group** groups, const char* fmt, ...) {
    device* dev = (device*)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev) return (device*)ERR_PTR(-ENOMEM);
    // From here on the object belongs to its reference count: each failure below goes through
    // put_device, whose release frees it, and never through a direct kfree.
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    dev->release = cpu_device_free;
    __set_bit(DEV_OFFLINE_DISABLED, &dev->flags);
    dev_set_drvdata(dev, drvdata);
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    va_end(args);
    if (!err) err = device_add(dev);
    if (err) {
        put_device(dev);
        return (device*)ERR_PTR(err);
    }
    return dev;
}

void cpu_subsys_start() {
    // The initcall below registers a device on this bus, so there is no going on without it.
    if (system_subsys_add(&cpu_subsys_desc, root_groups)) panic("Failed to register CPU subsystem");
}

// The boot processor's device, made once the subsystem is up.
static cpu_record boot_cpu;
// boot_cpu is static and so starts zeroed: hotpluggable is false, and the device is marked as one
// that cannot go offline.
static int cpu_devices_start() { return cpu_register(&boot_cpu, 0); }
subsys_initcall(cpu_devices_start);
