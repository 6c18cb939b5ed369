// What SDIO function drivers call, with the host claimed: enabling the
// function, its block size, register reads and writes, FIFO and memory
// transfers (split into block-mode and byte-mode CMD53s).
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sdio_func.h>
#include <orvex/time.h>

#include "core.h"

// Splits register and buffer access into the two SDIO I/O commands. Enabling, disabling and
// single-byte access go through sdio_cmd_direct, while wider values and buffers meet in
// sdio_transfer, which cuts them into sdio_cmd_extended calls. The block size stored by
// sdio_set_block_size decides how that cut is made. The 16-bit and 32-bit accessors share
// func->tmpbuf, so the host claim must be held across each call.
void sdio_claim_host(sdio_function* func) {
    BUG_ON(!func);
    mmc_host_claim(func->card->host);
}

void sdio_release_host(sdio_function* func) {
    BUG_ON(!func);
    mmc_host_unclaim(func->card->host);
}

// Sets the function's bit in the enable register by read-modify-write, which keeps the other
// functions enabled, then polls register 0x03 until the same bit appears. Function 1 uses mask
// 0x02. The limit is in milliseconds, and running past it gives -ETIME with the enable bit still
// set.
int sdio_enable_func(sdio_function* func) {
    if (!func) return -EINVAL;
    u8 reg = 0;
    int err = sdio_cmd_direct(func->card, false, 0, 0x02, 0, &reg);
    if (err) return err;
    reg = (u8)(reg | 1u << func->num);
    err = sdio_cmd_direct(func->card, true, 0, 0x02, reg, nullptr);
    if (err) return err;
    unsigned long deadline = jiffies + msecs_to_jiffies(func->enable_time_limit);
    for (;;) {
        err = sdio_cmd_direct(func->card, false, 0, 0x03, 0, &reg);
        if (err) return err;
        if (reg & (1u << func->num)) return 0;
        if (time_after(jiffies, deadline)) return -ETIME;
    }
}

int sdio_disable_func(sdio_function* func) {
    if (!func) return -EINVAL;
    u8 reg = 0;
    int err = sdio_cmd_direct(func->card, false, 0, 0x02, 0, &reg);
    if (err) return err;
    return sdio_cmd_direct(func->card, true, 0, 0x02, (u8)(reg & ~(1u << func->num)), nullptr);
}

// Zero selects the smallest of the function's maximum, 512 and the host limit. The size goes out
// low byte first: 256 for function 1 writes 0x00 to 0x110 and 0x01 to 0x111. block_size_now
// changes only after both writes succeed.
int sdio_set_block_size(sdio_function* func, unsigned blksz) {
    mmc_host* host = func->card->host;
    if (blksz > host->blk_size_limit) return -EINVAL;
    if (!blksz) blksz = min(min(func->block_size_max, 512u), host->blk_size_limit);
    unsigned fbr = func->num * 0x100;
    int err = sdio_cmd_direct(func->card, true, 0, fbr + 0x10, (u8)blksz, nullptr);
    if (!err) err = sdio_cmd_direct(func->card, true, 0, fbr + 0x11, (u8)(blksz >> 8), nullptr);
    if (!err) func->block_size_now = blksz;
    return err;
}

// The largest byte-mode transfer.
static unsigned sdio_byte_limit(sdio_function* func) {
    mmc_card_info* card = func->card;
    unsigned limit = min(card->host->blk_size_limit, (card->quirks & 0x2) ? func->block_size_now : func->block_size_max);
    // A byte count of 512 is encoded as 0 in CMD53, so this quirk stops at 511 to keep that
    // encoding off the bus.
    return min(limit, (card->quirks & 0x100) ? 511u : 512u);
}

static int sdio_transfer(sdio_function* func, bool write, unsigned addr, bool incr, u8* buf, unsigned size) {
    if (!func || func->num > 7) return -EINVAL;
    mmc_card_info* card = func->card;
    unsigned byte_limit = sdio_byte_limit(func);
    int err;
    if ((card->cccr.flags & SDIO_CCCR_MULTI_BLOCK) && size > byte_limit && func->block_size_now) {
        // The count field has nine bits; 512 would spill into the address field above it.
        unsigned max_blocks = min(card->host->blk_count_limit, 511u);
        // With 512-byte blocks and no lower host limit, 300000 bytes at a fixed address go as 511
        // blocks, then 74 blocks, leaving 480 bytes for the loop below.
        while (size >= func->block_size_now) {
            unsigned blocks = min(size / func->block_size_now, max_blocks);
            unsigned bytes = blocks * func->block_size_now;
            err = sdio_cmd_extended(card, write, func->num, addr, incr, buf, blocks, func->block_size_now);
            if (err) return err;
            size -= bytes;
            buf += bytes;
            if (incr) addr += bytes;
        }
    }
    // Sends the tail, or the whole transfer when block mode was not chosen. A size of 0 sends
    // nothing and succeeds.
    while (size) {
        unsigned n = min(size, byte_limit);
        err = sdio_cmd_extended(card, write, func->num, addr, incr, buf, 0, n);
        if (err) return err;
        size -= n;
        buf += n;
        if (incr) addr += n;
    }
    return 0;
}

// Failure returns 0xff, which a register can also hold, so only errp tells the two apart.
u8 sdio_readb(sdio_function* func, unsigned addr, int* errp) {
    u8 v = 0xff;
    int err = func ? sdio_cmd_direct(func->card, false, func->num, addr, 0, &v) : -EINVAL;
    if (errp) *errp = err;
    return err ? 0xff : v;
}

void sdio_writeb(sdio_function* func, u8 b, unsigned addr, int* errp) {
    int err = func ? sdio_cmd_direct(func->card, true, func->num, addr, b, nullptr) : -EINVAL;
    if (errp) *errp = err;
}

u16 sdio_readw(sdio_function* func, unsigned addr, int* errp) {
    int err = sdio_transfer(func, false, addr, true, func ? func->tmpbuf : nullptr, 2);
    if (errp) *errp = err;
    // A null func has already failed with -EINVAL, so tmpbuf is touched only for a valid function.
    return err ? 0xffff : (u16)(func->tmpbuf[0] | func->tmpbuf[1] << 8);
}

void sdio_writew(sdio_function* func, u16 v, unsigned addr, int* errp) {
    int err = -EINVAL;
    if (func) {
        func->tmpbuf[0] = (u8)v;
        func->tmpbuf[1] = (u8)(v >> 8);
        err = sdio_transfer(func, true, addr, true, func->tmpbuf, 2);
    }
    if (errp) *errp = err;
}

u32 sdio_readl(sdio_function* func, unsigned addr, int* errp) {
    int err = sdio_transfer(func, false, addr, true, func ? func->tmpbuf : nullptr, 4);
    if (errp) *errp = err;
    if (err) return 0xffffffffu;
    const u8* b = func->tmpbuf;
    // Bytes are widened before shifting, because a top byte of 0x80 or more would not fit a signed
    // int after the shift by 24.
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

void sdio_writel(sdio_function* func, u32 v, unsigned addr, int* errp) {
    int err = -EINVAL;
    if (func) {
        for (int i = 0; i < 4; ++i) func->tmpbuf[i] = (u8)(v >> (8 * i));
        err = sdio_transfer(func, true, addr, true, func->tmpbuf, 4);
    }
    if (errp) *errp = err;
}

// Keeps the address fixed, so every byte comes from the same register, as a FIFO needs. The count
// must not be negative, since it is cast to unsigned.
int sdio_readsb(sdio_function* func, void* dst, unsigned addr, int count) {
    return sdio_transfer(func, false, addr, false, (u8*)dst, (unsigned)count);
}

int sdio_writesb(sdio_function* func, unsigned addr, const void* src, int count) {
    return sdio_transfer(func, true, addr, false, (u8*)const_cast<void*>(src), (unsigned)count);
}

int sdio_transfer_in(sdio_function* func, void* dst, unsigned addr, int count) {
    return sdio_transfer(func, false, addr, true, (u8*)dst, (unsigned)count);
}

int sdio_transfer_out(sdio_function* func, unsigned addr, const void* src, int count) {
    return sdio_transfer(func, true, addr, true, (u8*)const_cast<void*>(src), (unsigned)count);
}
