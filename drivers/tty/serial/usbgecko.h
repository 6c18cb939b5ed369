// The USB Gecko terminal and console: the per-channel record and the
// adapter's command exchange.
#pragma once

#include <orvex/mutex.h>
#include <orvex/types.h>

struct console;
struct spi_device;
struct task_struct;
struct tty_drv;

struct usbgecko_chan {
    spi_device* spi;
    task_struct* poller;  // -EINVAL as an error pointer: no thread
    mutex lock;
    int users;
};

extern "C" {
int usbgecko_init();
int usbgecko_xfer16(spi_device* spi, u16 cmd, u16* reply);
bool usbgecko_check_adapter(spi_device* spi);
int usbgecko_getc(spi_device* spi, u8* c);
bool usbgecko_putc(spi_device* spi, u8 c);
tty_drv* usbgecko_tty_driver();
console* usbgecko_console(unsigned channel);
usbgecko_chan* usbgecko_channel(unsigned channel);
}
