// The bit-banging algorithm: a bus driver's line callbacks driven through
// the I2C protocol.
#pragma once

#include <orvex/i2c.h>

struct i2c_bit_lines {
    void* data;
    void (*setsda)(void* data, int state);
    void (*setscl)(void* data, int state);
    int (*getsda)(void* data);
    int (*getscl)(void* data);
    int (*pre_xfer)(i2c_bus_adapter* adap);
    void (*post_xfer)(i2c_bus_adapter* adap);
    int udelay;   // half a clock period in microseconds
    int timeout;  // clock stretching limit in jiffies
    bool can_do_atomic;
};

extern "C" int i2c_bit_register_numbered(i2c_bus_adapter* adap);
