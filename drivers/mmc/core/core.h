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

// UHS-I bus speed modes (SD's function-group 1 bits) and driver types.
enum : u32 {
    SD_MODE_SDR12 = 0x01, SD_MODE_SDR25 = 0x02, SD_MODE_SDR50 = 0x04, SD_MODE_SDR104 = 0x08, SD_MODE_DDR50 = 0x10,
    SD_DRIVER_TYPE_B = 0x01, SD_DRIVER_TYPE_A = 0x02, SD_DRIVER_TYPE_C = 0x04, SD_DRIVER_TYPE_D = 0x08,
};

// SD memory pieces shared with combined (SDIO and memory) cards (sd.cpp).
int sd_card_uhs_init(mmc_card_info* card);
int sd_csd_decode(mmc_card_info* card, bool sduc);
void sd_cid_decode(mmc_card_info* card);
int sd_card_setup(mmc_host* host, mmc_card_info* card, bool reinit);
int sd_card_read_cid(mmc_host* host, u32 ocr, u32* cid, u32* rocr);
int sd_card_read_csd(mmc_card_info* card, bool sduc);
int sd_scr_decode(mmc_card_info* card);
// 1 when the card went to SD high speed, 0 when it stays, or an error.
int sd_card_high_speed(mmc_card_info* card);
// The card's clock limit at the host's current timing.
u32 sd_card_clock_limit(mmc_card_info* card);
// "%s\n" of the n-th I/O info string (nothing when empty, -61 past the last).
ssize_t sdio_info_show_n(char* buf, unsigned n, unsigned count, const char** info);
// The I/O side's attributes, shown on SDIO and combined cards (sdio.cpp).
extern const sysfs_attr_group sdio_io_attr_group;
// 1 read-only, 0 writable, -1 when the host cannot tell.
int sd_card_write_protect(mmc_host* host);
extern const device_kind sd_card_kind;

// One entry of a card fix-up table; a table ends with an entry without a
// routine.  An entry applies when every field matches the card; the
// defaults match any card.  The revision key orders hwrev, fwrev, year and
// month (mmc_fixup_rev_key).
#define MMC_FIXUP_ANY_ID 0xffffffffu
#define MMC_FIXUP_ANY16 0xffffu
#define MMC_FIXUP_ANY8 0xffu
struct mmc_card_fixup_entry {
    const char* name = nullptr;  // product name, up to 8 characters; null: any
    u64 rev_low = 0, rev_high = ~0ull;
    u32 manfid = MMC_FIXUP_ANY_ID;
    u16 oemid = MMC_FIXUP_ANY16, year = MMC_FIXUP_ANY16;
    u8 month = MMC_FIXUP_ANY8;
    u16 vendor = MMC_FIXUP_ANY16, device = MMC_FIXUP_ANY16;  // SDIO
    int ext_csd_rev = -1;
    const char* compatible = nullptr;  // a child of the host's parent node compatible with it
    void (*routine)(mmc_card_info* card, u32 data) = nullptr;
    u32 data = 0;
};
static inline u64 mmc_fixup_rev_key(u8 hwrev, u8 fwrev, u16 year, u8 month) {
    return (u64)hwrev << 40 | (u64)fwrev << 32 | (u64)year << 16 | month;
}
// Runs the routine of every matching entry, in table order.
void mmc_card_fixups_apply(mmc_card_info* card, const mmc_card_fixup_entry* table);
bool mmc_card_fixup_matches(const mmc_card_info* card, const mmc_card_fixup_entry* f);
// Routines: the data ORed into the card's quirks (any card, MMC cards only,
// SD cards only).
void mmc_fixup_quirks_add(mmc_card_info* card, u32 data);
void mmc_fixup_quirks_mmc(mmc_card_info* card, u32 data);
void mmc_fixup_quirks_sd(mmc_card_info* card, u32 data);
