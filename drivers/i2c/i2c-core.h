// What the parts of the I2C core share among themselves.
#pragma once

#include <orvex/i2c.h>

// The node has a client made for it.
#define OF_POPULATED_I2C 0x20ul

extern mutex core_lock;
// Dynamic bus numbers start here, above every "i2c" alias.
extern int first_dynamic_bus_num;
int __process_new_adapter(dev_driver* d, void* data);
// Class-based detection of a driver's devices on an adapter.
int i2c_detect(i2c_bus_adapter* adapter, i2c_client_driver* driver);
// Whether a transfer must be made without sleeping.
bool i2c_in_atomic_xfer_mode();
