// The "serial-base" bus: a "ctrl" device for each serial controller and a
// "port" device for each of its UART ports, bound by two built-in drivers.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#include "serial_base.h"

namespace {

// Set as the last step of serial_base_init, so true means that the bus and both built-in drivers
// are registered.
bool serial_base_initialized;

const device_kind serial_ctrl_kind = {.name = "ctrl"};
const device_kind serial_port_kind = {.name = "port"};

// The kind is compared by address, so a device belongs here only if its type came from the two
// kind getters below. Just the first four characters of the driver name count: "ctrl" and "ctrl-x"
// would both match a controller.
int serial_base_match(device* dev, const dev_driver* drv) {
    if (dev->type == &serial_ctrl_kind) return !strncmp(drv->name, "ctrl", 4);
    if (dev->type == &serial_port_kind) return !strncmp(drv->name, "port", 4);
    return 0;
}

// Returning 0 lets the built-in drivers bind with no work of their own.
int serial_base_probe_nothing(device*) { return 0; }
void serial_base_remove_nothing(device*) {}

dev_driver serial_ctrl_driver = {.name = "ctrl", .probe = serial_base_probe_nothing, .remove = serial_base_remove_nothing};
dev_driver serial_port_driver = {.name = "port", .probe = serial_base_probe_nothing, .remove = serial_base_remove_nothing};

}  // namespace

bus_type serial_base_bus_type = {.name = "serial-base", .match = serial_base_match};

extern "C" {

const device_kind* serial_base_ctrl_kind() { return &serial_ctrl_kind; }
const device_kind* serial_base_port_kind() { return &serial_port_kind; }

int serial_base_driver_register(dev_driver* drv) {
    drv->bus = &serial_base_bus_type;
    return driver_register(drv);
}

void serial_base_driver_unregister(dev_driver* drv) { driver_unregister(drv); }

void serial_base_ctrl_device_remove(serial_ctrl_device* ctrl) {
    if (!ctrl) return;
    device_del(&ctrl->dev);
    put_device(&ctrl->dev);
}

// device_del comes first so that the device has left the bus before its number can be reused.
// put_device comes last because it may free the port, and port_id is still read before it.
void serial_base_port_device_remove(serial_port_device* port) {
    if (!port) return;
    device_del(&port->dev);
    if (port->ctrl) ida_free(&port->ctrl->port_ida, port->port_id);
    put_device(&port->dev);
}

void serial_base_port_startup(serial_port_device* port) {
    spinlock_irqsave_guard g(&port->lock);
    port->tx_enabled = true;
}

void serial_base_port_shutdown(serial_port_device* port) {
    spinlock_irqsave_guard g(&port->lock);
    port->tx_enabled = false;
}

bool serial_base_ready() { return serial_base_initialized; }

// Registers the bus before its drivers. On failure the labels undo the finished steps in reverse:
// if the port driver fails, the ctrl driver and then the bus are unregistered.
int serial_base_init() {
    int err = bus_register(&serial_base_bus_type);
    if (err) return err;
    err = serial_base_driver_register(&serial_ctrl_driver);
    if (err) goto bus;
    err = serial_base_driver_register(&serial_port_driver);
    if (err) goto ctrl;
    serial_base_initialized = true;
    return 0;
ctrl:
    serial_base_driver_unregister(&serial_ctrl_driver);
bus:
    bus_unregister(&serial_base_bus_type);
    return err;
}

}  // extern "C"
