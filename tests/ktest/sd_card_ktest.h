// The console model's SD card (/dev/mmcblk0) for ktests booted with a
// card image (--sd FILE): it appears a moment after the controller's probe.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/irqflags.h>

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
