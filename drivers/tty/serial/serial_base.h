// The serial base bus: controller and port devices of UART hardware.
#pragma once

#include <orvex/device.h>
#include <orvex/idr.h>
#include <orvex/spinlock.h>

struct uart_hw_port;

// port_ida gives out the numbers that ports carry as port_id. Port removal returns the number
// through ctrl, so a controller has to outlive its ports.
struct serial_ctrl_device {
    device dev;
    ida port_ida;
};

struct serial_port_device {
    device dev;
    // May be null; removal then skips returning port_id.
    serial_ctrl_device* ctrl;
    unsigned port_id;
    uart_hw_port* port;
    // Held by startup and shutdown while they change tx_enabled.
    spinlock_t lock;
    bool tx_enabled;
};

extern bus_type serial_base_bus_type;

extern "C" {
int serial_base_init();
bool serial_base_ready();
const device_kind* serial_base_ctrl_kind();
const device_kind* serial_base_port_kind();
int serial_base_driver_register(dev_driver* drv);
void serial_base_driver_unregister(dev_driver* drv);
void serial_base_ctrl_device_remove(serial_ctrl_device* ctrl);
void serial_base_port_device_remove(serial_port_device* port);
void serial_base_port_startup(serial_port_device* port);
void serial_base_port_shutdown(serial_port_device* port);
}
