// The sector stamps of the USB disk suites: the 16-byte record "ORVX",
// LBA, seed, LBA ^ 0xffffffff (32-bit big-endian) through the sector, as
// tests/harness/usb_disk.py writes and judges them.
#pragma once

#include <stdint.h>
#include <string.h>

inline void disk_stamp_sector(uint8_t* p, uint32_t lba, uint32_t seed) {
    uint8_t rec[16] = {'O', 'R', 'V', 'X'};
    uint32_t words[3] = {lba, seed, lba ^ 0xffffffffu};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) rec[4 + w * 4 + b] = (uint8_t)(words[w] >> (24 - 8 * b));
    for (int i = 0; i < 512; i += 16) memcpy(p + i, rec, 16);
}
