// SDIO functions: the "sdio" bus on which each I/O function of a card is a
// device, function drivers, and the routines through which they reach
// their registers and FIFOs (with the host claimed), and their interrupts.
#pragma once

#include <orvex/device.h>
#include <orvex/mmc.h>

// Ties a card's I/O functions to the driver model by embedding generic objects in SDIO ones: a
// device inside each function, a dev_driver inside each driver. Drivers supply an id table and
// callbacks, and every callback is handed the sdio_function, which is also the handle for
// register, FIFO and interrupt calls.
struct sdio_function;
// The handler receives no private cookie, so a driver must reach its own state starting from func.
typedef void(sdio_irq_handler)(sdio_function* func);

struct sdio_cis_tuple {
    sdio_cis_tuple* next;
    u8 code;
    u8 size;
    // A flexible array adds nothing to sizeof, so an allocation must add the payload's bytes to
    // the header's.
    u8 data[];
};

struct sdio_function {
    mmc_card_info* card;
    device dev;
    sdio_irq_handler* irq_hook_fn;
    u32 num;
    u8 class_code;
    u16 vendor, device_id;
    u32 block_size_max;
    u32 block_size_now;
    u32 enable_time_limit;
    u32 state;
    u8* tmpbuf;
    u8 rev_major, rev_minor;
    u32 info_count;
    const char** info;
    sdio_cis_tuple* tuples;
};
#define SDIO_FUNC_ADDED 0x1u

// Pointer arithmetic only, with no type check: d must be the dev member embedded in an
// sdio_function, or the result points at unrelated memory. A null d does not come back as null
// unless the offset of dev is zero.
static inline sdio_function* dev_to_sdio_func(device* d) { return container_of(d, sdio_function, dev); }

struct sdio_id_entry {
    u8 class_code;  // 0xff: any
    u16 vendor;     // 0xffff: any
    u16 device_id;  // 0xffff: any
    unsigned long drv_private;
};
#define SDIO_ANY_CLASS 0xffu
// Fills the whole u16, so an id of 0xffff cannot be told from the wildcard.
#define SDIO_ANY_ID 0xffffu

struct sdio_func_driver {
    const char* name;
    const sdio_id_entry* id_table;
    int (*probe)(sdio_function* func, const sdio_id_entry* id);
    void (*remove)(sdio_function* func);
    void (*shutdown)(sdio_function* func);
    dev_driver drv;
};

extern bus_type sdio_bus;
int __sdio_register_driver(sdio_func_driver* drv, void* owner);
static inline int sdio_register_driver(sdio_func_driver* drv) { return __sdio_register_driver(drv, nullptr); }
void sdio_unregister_driver(sdio_func_driver* drv);

void sdio_claim_host(sdio_function* func);
void sdio_release_host(sdio_function* func);
int sdio_enable_func(sdio_function* func);
int sdio_disable_func(sdio_function* func);
int sdio_set_block_size(sdio_function* func, unsigned blksz);
// The return value carries the data, leaving err as the separate path for a failure; a byte of
// 0xff is by itself a possible reading.
u8 sdio_readb(sdio_function* func, unsigned addr, int* err);
void sdio_writeb(sdio_function* func, u8 b, unsigned addr, int* err);
u16 sdio_readw(sdio_function* func, unsigned addr, int* err);
void sdio_writew(sdio_function* func, u16 v, unsigned addr, int* err);
u32 sdio_readl(sdio_function* func, unsigned addr, int* err);
void sdio_writel(sdio_function* func, u32 v, unsigned addr, int* err);
int sdio_readsb(sdio_function* func, void* dst, unsigned addr, int count);
int sdio_writesb(sdio_function* func, unsigned addr, const void* src, int count);
int sdio_transfer_in(sdio_function* func, void* dst, unsigned addr, int count);
int sdio_transfer_out(sdio_function* func, unsigned addr, const void* src, int count);
int sdio_claim_irq(sdio_function* func, sdio_irq_handler* handler);
int sdio_release_irq(sdio_function* func);

// The card's functions (sdio_bus.cpp).
sdio_function* sdio_function_alloc(mmc_card_info* card);
int sdio_function_add(sdio_function* func);
void sdio_function_remove(sdio_function* func);
int sdio_bus_init();
