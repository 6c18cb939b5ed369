// What partition-table parsers share: the scan state they fill and the
// sector reader.
#pragma once

#include <orvex/blkdev.h>

// Defines the contract between scanner and parsers: a parser gets a part_scan_state, reads the
// disk with part_read_sector, gives each sector back with part_sector_release and records what it
// finds with part_slot_set. The get_* helpers build integers byte by byte, so on-disk fields may
// be unaligned and the host's byte order does not matter.
struct folio;

#define PART_SLOT_RAID 0x1u
#define PART_SLOT_WHOLEDISK 0x2u
#define PART_SLOT_READONLY 0x4u

struct part_slot {
    sector_t from;
    sector_t size;
    u32 flags;
    // The scan passes info on to part_add only when this is set; otherwise part_add gets null.
    bool has_info;
    part_meta_info info;
};

struct part_scan_state {
    blk_disk* disk;
    char name[32];
    part_slot* parts;
    int next;
    // Number of entries in parts. Slot n describes partition n, so usable numbers run from 1 to
    // limit - 1.
    int limit;
    bool access_beyond_eod;
    char* pp_buf;
    size_t pp_size;
    size_t pp_len;
};

// A reference on the folio that holds a sector.
struct part_sector_handle {
    folio* f;
};

void* part_read_sector(part_scan_state* state, sector_t n, part_sector_handle* h);
void part_sector_release(part_sector_handle* h);
void part_slot_set(part_scan_state* state, int n, sector_t from, sector_t size);
// Appends to the scan's report line.
void part_report(part_scan_state* state, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int efi_partition(part_scan_state* state);
int msdos_partition(part_scan_state* state);
int mac_partition(part_scan_state* state);

static inline u16 get_le16(const void* p) {
    const u8* b = (const u8*)p;
    return (u16)(b[0] | b[1] << 8);
}
static inline u32 get_le32(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
static inline u64 get_le64(const void* p) { return get_le32(p) | (u64)get_le32((const u8*)p + 4) << 32; }
static inline u16 get_be16(const void* p) {
    const u8* b = (const u8*)p;
    return (u16)(b[0] << 8 | b[1]);
}
static inline u32 get_be32(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | (u32)b[3];
}
