// Table-driven cyclic redundancy checks.  Each routine updates a running
// checksum: the caller picks the seed and any final inversion, so one
// checksum can be carried across several buffers.
#pragma once

#include <orvex/types.h>

// SD/MMC command CRC: 7 bits kept in bits 7-1 of the byte.
u8 crc7_mmc(u8 crc, const u8* buffer, size_t len);
// CRC-16 (0x8005, reflected), as ext4 group descriptors use it.
u16 crc16(u16 crc, const u8* buffer, size_t len);
// CRC-ITU-T (0x1021, most significant bit first), as SD data blocks use it.
extern const u16 crc_itu_t_table[256];
u16 crc_itu_t(u16 crc, const u8* buffer, size_t len);
static inline u16 crc_itu_t_byte(u16 crc, u8 data) {
    return (u16)((crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff]);
}
// CRC-32 (IEEE 802.3) in both bit orders, and CRC-32C (Castagnoli).
u32 crc32_le(u32 crc, const void* buffer, size_t len);
u32 crc32_be(u32 crc, const void* buffer, size_t len);
u32 crc32c(u32 crc, const void* buffer, size_t len);
