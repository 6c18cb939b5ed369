// Start-up of the terminal layer: the SPI and serial base buses, /dev/tty
// and /dev/console, the USB Gecko driver and the EXI controllers that find
// the adapter.
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/spi.h>
#include <orvex/tty.h>

#include "serial/usbgecko.h"

extern "C" int exi_spi_init();
extern "C" int serial_base_init();

namespace {

int terminal_buses_init() {
    int err = spi_core_init();
    if (err) pr_err("spi: bus registration failed (%d)\n", err);
    serial_base_init();
    return err;
}

int terminal_devices_init() { return tty_init(); }

int terminal_drivers_init() {
    int err = usbgecko_init();
    if (err) pr_err("usbgecko: driver registration failed (%d)\n", err);
    err = exi_spi_init();
    if (err) pr_err("exi-spi: driver registration failed (%d)\n", err);
    return err;
}

}  // namespace

subsys_initcall(terminal_buses_init);
fs_initcall(terminal_devices_init);
device_initcall(terminal_drivers_init);
