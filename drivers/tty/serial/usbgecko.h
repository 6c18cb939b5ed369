// The USB Gecko terminal and console: the per-channel record and the
// adapter's command exchange.
#pragma once

#include <orvex/mutex.h>
#include <orvex/spi.h>
#include <orvex/types.h>

struct console;
struct task_struct;
struct tty_drv;

// The bound adapter's one-transfer exchange, validated once when the
// adapter is bound and run with the channel's lock held: each command only
// changes the bytes of its buffers.
struct usbgecko_exchange {
    spi_xfer xfer;
    spi_msg msg;
    // The command and reply words as they go over the wire, most
    // significant byte first (as they lie in memory on this processor).
    u16 out, in;
    bool ready;
};

struct usbgecko_chan {
    spi_device* spi;
    task_struct* poller;  // -EINVAL as an error pointer: no thread
    mutex lock;
    int users;
    usbgecko_exchange xchg;
};

extern "C" {
int usbgecko_init();
int usbgecko_xfer16(spi_device* spi, u16 cmd, u16* reply);
// Binds the channel's exchange to the adapter's device and releases it
// (channel lock held).
void usbgecko_exchange_prepare(usbgecko_chan* ch, spi_device* spi);
void usbgecko_exchange_release(usbgecko_chan* ch);
bool usbgecko_check_adapter(spi_device* spi);
int usbgecko_getc(spi_device* spi, u8* c);
bool usbgecko_putc(spi_device* spi, u8 c);
tty_drv* usbgecko_tty_driver();
console* usbgecko_console(unsigned channel);
usbgecko_chan* usbgecko_channel(unsigned channel);
}
