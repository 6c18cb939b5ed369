// The sector stamps of the host-made USB disk images (tests/harness/usb_disk.py):
// the 16-byte record "ORVX", LBA, seed, LBA ^ 0xffffffff (32-bit big-endian)
// repeated through each 512-byte sector.
#pragma once

#include <orvex/string.h>
#include <orvex/types.h>

inline void stamp_sector(u8* p, u32 lba, u32 seed) {
    u8 rec[16] = {'O', 'R', 'V', 'X'};
    u32 words[3] = {lba, seed, lba ^ 0xffffffffu};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) rec[4 + w * 4 + b] = (u8)(words[w] >> (24 - 8 * b));
    for (int i = 0; i < 512; i += 16) memcpy(p + i, rec, 16);
}

inline bool sector_has_stamp(const u8* p, u32 lba, u32 seed) {
    u8 want[512];
    stamp_sector(want, lba, seed);
    return !memcmp(p, want, 512);
}
