// Whether a device may wake the system from a sleep state, and marking a
// device able to.
#pragma once

struct device;

bool device_may_wakeup(const device* dev);
void device_init_wakeup(device* dev, bool enable);
