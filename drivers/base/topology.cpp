// Processor topology in sysfs: each processor device's "topology" group
// (which processors share its core, package and so on: on this machine
// only itself) and its "cpu_capacity", added and removed as processors
// come and go.
#include <orvex/cpu.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

// Registers two processor hotplug states at init, one for the "topology" group and one for the
// "cpu_capacity" file. Each state has an add and a remove callback that look up the processor's
// device by number and create or delete its files. The files keep no state: the plain ones print
// constants, and the mask files build a mask from the device's id on every read. The two states
// are independent, so one can fail to register without affecting the other.
constexpr int TOPOLOGY_PREPARE_STATE = 51;
constexpr unsigned long CPU_CAPACITY = 1024;

ssize_t physical_package_id_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", -1); }
ssize_t core_id_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", 0); }
// topology_visible hides this file, so the zero is not shown to users.
ssize_t ppin_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "0x%llx\n", 0ull); }
device_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444}, physical_package_id_show, nullptr};
device_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
device_attribute dev_attr_ppin = {{"ppin", 0444}, ppin_show, nullptr};

// The processor's own mask, as a bitmap or a list.  The text's closing NUL
// is readable but never counted: a read at its offset is the end of the
// file, and a read that stops before it keeps every byte it copied.
long mask_read(const sysfs_bin_attribute* attr, kobject* kobj, char* buf, s64 off, size_t count) {
    device* dev = container_of(kobj, device, kobj);
    cpumask own = {};
    // The device's id is the processor number, so the mask has just that one bit set.
    cpumask_set_cpu((int)dev->id, &own);
    char text[64];
    // priv picks the format: for processor 0 the bitmap form gives "1" and the list form "0", each
    // with a newline.
    int n = snprintf(text, sizeof(text), attr->priv ? "%*pbl\n" : "%*pb\n", NR_CPUS, own.bits);
    // Counts the NUL as well. For "1\n" n is 2 and total is 3: a read of 100 bytes at offset 0
    // copies 3 and returns 2, and the next one at offset 2 copies just the NUL and returns 0, the
    // end of the file.
    s64 total = n + 1;
    if (off < 0 || off >= total) return 0;
    size_t c = count < (size_t)(total - off) ? count : (size_t)(total - off);
    memcpy(buf, text + off, c);
    return off + (s64)c == total ? (long)c - 1 : (long)c;
}
long topology_bin_read(file*, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count) {
    return mask_read(attr, kobj, buf, off, count);
}

// list is 0 for the bitmap form or 1 for the list form and reaches mask_read through priv. The
// files differ in nothing but name and format.
#define MASK_FILE(name, list) {.attr = {name, 0444}, .size = 4096, .priv = (void*)(list), .read = topology_bin_read}
sysfs_bin_attribute mask_files[] = {
    MASK_FILE("core_cpus", 0),       MASK_FILE("core_cpus_list", 1),   MASK_FILE("thread_siblings", 0),
    MASK_FILE("thread_siblings_list", 1), MASK_FILE("core_siblings", 0), MASK_FILE("core_siblings_list", 1),
    MASK_FILE("package_cpus", 0),    MASK_FILE("package_cpus_list", 1),
};
// Each entry of mask_files is listed by hand and the list ends with a null pointer; a file added
// above appears in sysfs only once it is added here too.
const sysfs_bin_attribute* const topology_bin_attrs[] = {&mask_files[0], &mask_files[1], &mask_files[2],
                                                         &mask_files[3], &mask_files[4], &mask_files[5],
                                                         &mask_files[6], &mask_files[7], nullptr};
sysfs_attribute* topology_attrs[] = {&dev_attr_physical_package_id.attr, &dev_attr_core_id.attr, &dev_attr_ppin.attr,
                                     nullptr};

// Mode 0 keeps a file out of the group, so opening "ppin" gives -ENOENT; the other attributes keep
// their own mode.
u16 topology_visible(kobject*, sysfs_attribute* attr, int) {
    return attr == &dev_attr_ppin.attr ? 0 : attr->mode;
}

const sysfs_attr_group topology_group = {
    .name = "topology",
    .is_visible = topology_visible,
    .attrs = topology_attrs,
    .bin_attrs = topology_bin_attrs,
};

int topology_add_dev(unsigned int cpu) {
    device* dev = cpu_device_of((int)cpu);
    return dev ? sysfs_create_group(&dev->kobj, &topology_group) : -ENOENT;
}
// Needs the processor's device to be still registered; without it there is nothing to take the
// group from and the result is -ENOENT.
int topology_remove_dev(unsigned int cpu) {
    device* dev = cpu_device_of((int)cpu);
    if (!dev) return -ENOENT;
    sysfs_remove_group(&dev->kobj, &topology_group);
    return 0;
}

ssize_t cpu_capacity_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%lu\n", CPU_CAPACITY); }
const device_attribute dev_attr_cpu_capacity = {{"cpu_capacity", 0444}, cpu_capacity_show, nullptr};

int capacity_add_dev(unsigned int cpu) {
    device* dev = cpu_device_of((int)cpu);
    return dev ? device_create_file(dev, &dev_attr_cpu_capacity) : -ENOENT;
}
int capacity_remove_dev(unsigned int cpu) {
    device* dev = cpu_device_of((int)cpu);
    if (!dev) return -ENOENT;
    device_remove_file(dev, &dev_attr_cpu_capacity);
    return 0;
}

int topology_sysfs_start() {
    return __cpuhp_setup_state(TOPOLOGY_PREPARE_STATE, "base/topology:prepare", true, topology_add_dev,
                               topology_remove_dev, false);
}
int cpu_capacity_start() {
    int st = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "topology/cpu-capacity", true, capacity_add_dev,
                                 capacity_remove_dev, false);
    // A dynamic state may come back as a positive number, which an initcall must not return as its
    // result, so only errors are passed on.
    return st < 0 ? st : 0;
}

}  // namespace

device_initcall(topology_sysfs_start);
device_initcall(cpu_capacity_start);
