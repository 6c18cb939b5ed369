// Apple partition maps: a driver descriptor that gives the map's block
// size, then one map entry per block.
#include <orvex/ctype.h>
#include <orvex/string.h>

#include "check.h"

// Reads the map's block size from sector 0, takes the number of entries from the first one and
// turns each entry into the slot of the same number. Each sector is released before the next is
// read, as one handle serves them all.
#define MAC_DRIVER_MAGIC 0x4552
#define MAC_PARTITION_MAGIC 0x504D

static const u8* mac_entry(part_scan_state* state, unsigned secsize, unsigned n, part_sector_handle* h) {
    unsigned long long off = (unsigned long long)n * secsize;
    const u8* data = (const u8*)part_read_sector(state, off / 512, h);
    if (!data) return nullptr;
    return data + off % 512;
}

int mac_partition(part_scan_state* state) {
    part_sector_handle h;
    const u8* md = (const u8*)part_read_sector(state, 0, &h);
    if (!md) return -1;
    if (get_be16(md) != MAC_DRIVER_MAGIC) {
        part_sector_release(&h);
        return 0;
    }
    unsigned secsize = get_be16(md + 2);
    part_sector_release(&h);
    // A power of two keeps each entry inside one 512-byte sector, which is all that a single read
    // covers.
    if (!secsize || (secsize & (secsize - 1))) return -1;
    unsigned datasize = secsize / 512 * 512;
    const u8* part = (const u8*)part_read_sector(state, datasize / 512, &h);
    if (!part) return -1;
    unsigned partoffset = secsize % 512;
    // Refuses block sizes below 512: 256 gives datasize 0 and offset 256, so 392 > 0. From here on
    // secsize / 512 is at least 1.
    if (partoffset + 136 > datasize) {
        part_sector_release(&h);
        return -1;
    }
    part += partoffset;
    if (get_be16(part) != MAC_PARTITION_MAGIC) {
        part_sector_release(&h);
        return 0;
    }
    u32 blocks_in_map = get_be32(part + 4);
    part_sector_release(&h);
    if (blocks_in_map >= 256) return 0;
    part_report(state, " [mac]");
    for (u32 slot = 1; slot <= blocks_in_map && (int)slot < state->limit; slot++) {
        const u8* e = mac_entry(state, secsize, slot, &h);
        if (!e) return -1;
        if (get_be16(e) != MAC_PARTITION_MAGIC) {
            part_sector_release(&h);
            break;
        }
        // Map blocks become sectors: with 2048-byte blocks, start 100 is sector 400.
        part_slot_set(state, (int)slot, (sector_t)get_be32(e + 8) * (secsize / 512),
                      (sector_t)get_be32(e + 12) * (secsize / 512));
        if (!strncasecmp((const char*)e + 48, "Orvex_RAID", 10)) state->parts[slot].flags = PART_SLOT_RAID;
        part_sector_release(&h);
    }
    part_report(state, "\n");
    return 1;
}
