// The console model's SD card (/dev/mmcblk0) for ktests booted with a
// card image (--sd FILE): it appears a moment after the controller's probe.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/irqflags.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// The card opened for reading and writing (its file in *fp), or null when
// no card appeared within five seconds.
inline bdev* ktest_open_card(file** fp) {
    // Cases start with interrupts masked; the card's I/O needs them, also
    // when the card is there at once and no sleep below unmasks them.
    local_irq_enable();
    for (int i = 0; i < 500; i++) {
        file* f = bdev_open_file_by_devnum(179u << 20, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
        if (!IS_ERR(f)) {
            *fp = f;
            return file_bdev(f);
        }
        msleep(10);
    }
    return nullptr;
}

// Writes len bytes of a pattern (varied by seed) at sector and reads them
// back: true when both transfers worked and the bytes came back.
inline bool ktest_card_round_trip(bdev* bd, sector_t sector, unsigned len, unsigned seed) {
    u8* out = (u8*)kmalloc(len, GFP_KERNEL);
    u8* back = (u8*)kzalloc(len, GFP_KERNEL);
    bool ok = out && back;
    if (ok) {
        for (unsigned i = 0; i < len; ++i) out[i] = (u8)(i * seed + 3 + i / 512);
        ok = bdev_rw_virt(bd, sector, out, len, REQ_OP_WRITE) == 0 &&
             bdev_rw_virt(bd, sector, back, len, REQ_OP_READ) == 0 && memcmp(out, back, len) == 0;
    }
    kfree(out);
    kfree(back);
    return ok;
}
