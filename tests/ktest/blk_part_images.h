// Partition tables written straight onto a RAM test disk, and the rescan
// that reads them: MS-DOS tables with an extended chain, and GPTs of 128
// entries with or without their alternate copy.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/crc.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/string.h>

#include "blk_testdisk.h"

namespace blk_part_images {

inline void put_le16(u8* p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
inline void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
inline void put_le64(u8* p, u64 v) {
    put_le32(p, (u32)v);
    put_le32(p + 4, (u32)(v >> 32));
}
inline void put_be16(u8* p, u16 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
inline void put_be32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (24 - 8 * i));
}

// Slot i must be 0 to 3 and is not checked: slot 3 fills bytes 494 to 509, just short of the
// signature that mbr_sign puts at 510. The boot flag and the cylinder/head/sector fields stay
// zero, so a reader has only the 32-bit start and count to go by.
inline void mbr_entry(u8* sector, int i, u8 type, u32 start, u32 count) {
    u8* e = sector + 446 + 16 * i;
    memset(e, 0, 16);
    e[4] = type;
    put_le32(e + 8, start);
    put_le32(e + 12, count);
}
inline void mbr_sign(u8* sector) { sector[510] = 0x55, sector[511] = 0xAA; }

// Takes the disk's open_mutex itself, so call it without that lock held. The result is handed back
// unchanged, which lets a case expect -EBUSY.
inline int rescan(testdisk* td) {
    mutex_guard g(&td->disk->open_mutex);
    return bdev_disk_changed(td->disk, false);
}

// An MS-DOS table: primaries 0x0c and 0x83, an extended 0x05 with two
// logical partitions.
inline void write_msdos(testdisk* td, u32 signature) {
    u8* s0 = td->view;
    memset(s0, 0, 512);
    put_le32(s0 + 440, signature);
    mbr_entry(s0, 0, 0x0c, 2048, 2048);
    mbr_entry(s0, 1, 0x83, 4096, 2048);
    mbr_entry(s0, 2, 0x05, 6144, 4096);
    mbr_sign(s0);
    u8* e1 = td->view + 6144 * 512;
    memset(e1, 0, 512);
    // A logical partition counts from its own table sector, a link from the start of the extended
    // partition: this one begins at 6144 + 64 = 6208, the next table is at 6144 + 2048 = 8192, and
    // its partition begins at 8256.
    mbr_entry(e1, 0, 0x83, 64, 1000);
    mbr_entry(e1, 1, 0x05, 2048, 2048);
    mbr_sign(e1);
    u8* e2 = td->view + (6144 + 2048) * 512;
    memset(e2, 0, 512);
    mbr_entry(e2, 0, 0x83, 64, 1000);
    mbr_sign(e2);
}

inline u32 efi_crc(const void* p, size_t n) { return ~crc32_le(~0u, p, n); }

// A GPT of 128 entries with the given entries; the alternate copy at the
// disk's last block unless skip_alternate.
struct gpt_part {
    u64 first, last;
    u8 guid_byte;
};
inline void write_gpt(testdisk* td, const gpt_part* parts, int n, bool skip_alternate) {
    u64 last_lba = td->sectors - 1;
    memset(td->view, 0, 34 * 512);
    u8* mbr = td->view;
    mbr_entry(mbr, 0, 0xEE, 1, (u32)min<u64>(last_lba, 0xffffffffull));
    mbr_sign(mbr);
    u8* entries = td->view + 2 * 512;
    for (int i = 0; i < n; i++) {
        u8* e = entries + 128 * i;
        // A zero guid_byte leaves the slot all zero, which means unused, and later entries keep
        // their numbers.
        if (!parts[i].guid_byte) continue;
        memset(e, 0xAF, 16);  // type
        for (int k = 0; k < 16; k++) e[16 + k] = (u8)(parts[i].guid_byte + k);
        put_le64(e + 32, parts[i].first);
        put_le64(e + 40, parts[i].last);
        const char* name = "root";
        for (int k = 0; name[k]; k++) put_le16(e + 56 + 2 * k, (u16)name[k]);
    }
    u32 array_crc = efi_crc(entries, 128 * 128);
    auto header = [&](u8* h, u64 my, u64 alt, u64 array_lba) {
        memset(h, 0, 512);
        memcpy(h, "EFI PART", 8);
        put_le32(h + 8, 0x00010000);
        put_le32(h + 12, 92);
        put_le64(h + 24, my);
        put_le64(h + 32, alt);
        put_le64(h + 40, 34);
        // The last usable block leaves room for 32 blocks of entries and the alternate header:
        // with 16384 sectors last_lba is 16383, and this is 16350.
        put_le64(h + 48, last_lba - 33);
        memset(h + 56, 0x11, 16);
        put_le64(h + 72, array_lba);
        put_le32(h + 80, 128);
        put_le32(h + 84, 128);
        put_le32(h + 88, array_crc);
        // Comes last, as it covers the 92 header bytes filled above, with its own field still zero
        // from the memset.
        put_le32(h + 16, efi_crc(h, 92));
    };
    header(td->view + 512, 1, last_lba, 2);
    if (!skip_alternate) {
        memcpy(td->view + (last_lba - 32) * 512, entries, 128 * 128);
        header(td->view + last_lba * 512, last_lba, 1, last_lba - 32);
    } else {
        // An earlier call may have left a valid header here.
        memset(td->view + last_lba * 512, 0, 512);
    }
}

}  // namespace blk_part_images
