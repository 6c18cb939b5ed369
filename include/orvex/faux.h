// Faux devices: devices in the model with no hardware behind them, bound
// at once to the one driver of the "faux" bus.
#pragma once

#include <orvex/device.h>

struct faux_hooks {
    int (*probe)(device* dev);
    void (*remove)(device* dev);
};

device* faux_device_create(const char* name, device* parent, const faux_hooks* hooks);
device* faux_device_create_with_groups(const char* name, device* parent, const faux_hooks* hooks,
                                       const sysfs_attr_group** groups);
void faux_device_destroy(device* dev);
int faux_bus_start();
