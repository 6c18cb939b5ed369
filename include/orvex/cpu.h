// Processor devices of the "cpu" subsystem (/sys/devices/system/cpu).
#pragma once

#include <orvex/device.h>

struct cpu_record;

// Registers the device of processor num ("cpu%d"); 0 or a negative error.
int cpu_register(cpu_record* cpu, int num);
// The device of a processor, none for one that has no device.
device* cpu_device_of(int num);
// Registers the subsystem with its root attributes; a failure panics.
void cpu_subsys_start();
