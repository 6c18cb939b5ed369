// Processor devices of the "cpu" subsystem (/sys/devices/system/cpu).
#pragma once

#include <orvex/device.h>

struct cpu_record;

// Registers the device of processor num ("cpu%d"); 0 or a negative error.
int cpu_register(cpu_record* cpu, int num);
// The device of a processor, none for one that has no device.
device* cpu_device_of(int num);
// A device with that parent, groups and driver data, named by the format
// and added; an error pointer when it cannot be.
device* cpu_device_build(device* parent, void* drvdata, const sysfs_attr_group** groups, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Registers the subsystem with its root attributes; a failure panics.
void cpu_subsys_start();
