// Internal interfaces of the MMC core.
#pragma once

#include <orvex/mmc.h>

void mmc_tuning_setup(mmc_host* host);

// "mmc_core.use_spi_crc": SPI hosts switch CRC checking on after identification.
extern bool mmc_use_spi_crc;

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

// Bits start..start+size-1 of a 128-bit register kept most significant word first.
static inline u32 mmc_unstuff_bits(const u32* resp, unsigned start, unsigned size) {
    const u32 mask = (size < 32 ? 1u << size : 0) - 1;
    const int off = 3 - (int)(start / 32);
    const unsigned shft = start & 31;
    u32 res = resp[off] >> shft;
    if (size + shft > 32) res |= resp[off - 1] << ((32 - shft) % 32);
    return res & mask;
}

// The CSD's access-time and transfer-rate codes: exponent and mantissa (x 10)
// tables; the transfer rate's mantissa uses the access-time table.
inline constexpr unsigned mmc_taac_exp[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
inline constexpr unsigned mmc_taac_mant[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
inline constexpr unsigned mmc_tran_exp[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

// SD memory pieces shared with combined (SDIO and memory) cards (sd.cpp).
int sd_csd_decode(mmc_card_info* card, bool sduc);
void sd_cid_decode(mmc_card_info* card);
int sd_card_setup(mmc_host* host, mmc_card_info* card, bool reinit);
int sd_card_read_cid(mmc_host* host, u32 ocr, u32* cid, u32* rocr);
int sd_card_read_csd(mmc_card_info* card, bool sduc);
int sd_scr_decode(mmc_card_info* card);
// 1 read-only, 0 writable, -1 when the host cannot tell.
int sd_card_write_protect(mmc_host* host);
extern const device_kind sd_card_kind;
