// The EXI channels as SPI controllers: the driver's records and the
// channel register helpers.
#pragma once

#include <orvex/atomic.h>
#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct platform_dev;
struct spi_device;
struct spi_master;
struct exi_spi_host;

#define EXI_CHANNELS 3
#define EXI_CHIP_SELECTS 3

struct exi_channel {
    // Guards the channel's registers and device slots: the channel's SPI
    // controller's I/O lock, which every message already holds from its
    // start to its end.
    mutex* lock;
    exi_spi_host* host;
    spi_master* ctlr;
    void* regs;
    spi_device* devices[EXI_CHIP_SELECTS];
    bool selected[EXI_CHIP_SELECTS];
    bool clock_only[EXI_CHIP_SELECTS];
    bool is_mmc[EXI_CHIP_SELECTS];
    unsigned index;
};

struct exi_spi_host {
    platform_dev* pdev;
    void* base;
    exi_channel chan[EXI_CHANNELS];
    work_item rescan;
    unsigned long pending;  // bit n: channel n saw an attach or detach
    int irq;
};

extern "C" {
u32 exi_clock_code(u32 hz);
void exi_chan_release_cs(exi_channel* ch);
void exi_clock_set(exi_channel* ch, u32 clock_field);
void exi_chan_assert_cs(exi_channel* ch, unsigned cs, u32 clock_field);
int exi_xfer_immediate(exi_channel* ch, unsigned len, unsigned mode, const u8* tx, u8* rx);
int exi_xfer_immediate_multi(exi_channel* ch, const u8* tx, u8* rx, unsigned len);
void exi_irq_enable(exi_channel* ch, bool on);
int exi_spi_init();
}
