// Internal interfaces of the MMC core.
#pragma once

#include <orvex/mmc.h>

void mmc_tuning_setup(mmc_host* host);

// Bit helpers: the number of the highest (fls) or lowest (ffs) set bit,
// counted from 1, 0 for none; log2 of a power of two.
static inline int mmc_fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int mmc_ffs(u32 x) { return x ? __builtin_ctz(x) + 1 : 0; }
static inline bool mmc_is_pow2(u32 x) { return x && !(x & (x - 1)); }
static inline unsigned mmc_ilog2(u32 x) { return (unsigned)(mmc_fls(x) - 1); }
static inline u32 mmc_get_be32(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
