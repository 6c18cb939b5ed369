// MS-DOS partition tables: four primary entries in sector 0 and chains of
// logical partitions inside extended partitions.
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "check.h"

#define MSDOS_LABEL_MAGIC1 0x55
#define MSDOS_LABEL_MAGIC2 0xAA
#define DOS_EXTENDED 0x05
#define WIN98_EXTENDED 0x0f
#define EXTENDED_85_PARTITION 0x85
#define EFI_PMBR 0xee
#define RAID_AUTODETECT 0xfd
#define DM6_PARTITION 0x54
#define EZD_PARTITION 0x55
#define SWAP_PARTITION 0x82
#define DATA_PARTITION 0x83
#define LVM_PARTITION 0x8e

struct msdos_entry {
    u8 boot_ind, head, sector, cyl, sys_ind, end_head, end_sector, end_cyl;
    u8 start[4], nr_sects[4];
};
static_assert(sizeof(msdos_entry) == 16);

static bool is_extended(u8 type) { return (type & 0x7f) == DOS_EXTENDED || type == WIN98_EXTENDED; }
static bool msdos_magic_present(const u8* p) { return p[510] == MSDOS_LABEL_MAGIC1 && p[511] == MSDOS_LABEL_MAGIC2; }
static const msdos_entry* entries_of(const u8* p) { return (const msdos_entry*)(p + 446); }

static void set_info(part_scan_state* s, int slot, u32 signature) {
    snprintf(s->parts[slot].info.uuid, sizeof(s->parts[slot].info.uuid), "%08x-%02x", signature, slot);
    s->parts[slot].has_info = true;
}

static bool aix_magic_present(part_scan_state* state, const u8* p) {
    if (p[0] != 0xC9 || p[1] != 0xC2 || p[2] != 0xD4 || p[3] != 0xC1) return false;
    const msdos_entry* pt = entries_of(p);
    for (int i = 0; i < 4; i++) {
        u8 t = pt[i].sys_ind;
        if (t == SWAP_PARTITION || t == DATA_PARTITION || t == LVM_PARTITION || t == RAID_AUTODETECT || is_extended(t))
            return false;
    }
    part_sector_handle h;
    const u8* d = (const u8*)part_read_sector(state, 7, &h);
    bool ret = d && !memcmp(d, "_LVM", 4);
    part_sector_release(&h);
    return ret;
}

static bool fat_valid_media(u8 m) { return m >= 0xf8 || m == 0xf0; }

static bool msdos_looks_fat(const u8* p) {
    return get_le16(p + 14) != 0 && p[16] != 0 && fat_valid_media(p[21]);
}

static void parse_extended(part_scan_state* state, sector_t first_sector, sector_t first_size, u32 signature) {
    unsigned f = bdev_logical_block_size(state->disk->part0) / 512;
    sector_t this_sector = first_sector, this_size = first_size;
    int loopct = 0;
    for (;;) {
        if (++loopct > 100) return;
        if (state->next == state->limit) return;
        part_sector_handle h;
        const u8* data = (const u8*)part_read_sector(state, this_sector, &h);
        if (!data) return;
        if (!msdos_magic_present(data)) {
            part_sector_release(&h);
            return;
        }
        const msdos_entry* p = entries_of(data);
        for (int i = 0; i < 4; i++) {
            sector_t offs = (sector_t)get_le32(p[i].start) * f, size = (sector_t)get_le32(p[i].nr_sects) * f;
            if (!get_le32(p[i].nr_sects) || is_extended(p[i].sys_ind)) continue;
            sector_t start = this_sector + offs;
            if (i >= 2) {
                if (offs + size > this_size) continue;
                if (start < first_sector) continue;
                if (start + size > first_sector + first_size) continue;
            }
            part_slot_set(state, state->next, start, size);
            set_info(state, state->next, signature);
            if (p[i].sys_ind == RAID_AUTODETECT) state->parts[state->next].flags = PART_SLOT_RAID;
            loopct = 0;
            if (++state->next == state->limit) {
                part_sector_release(&h);
                return;
            }
        }
        int i;
        for (i = 0; i < 4; i++)
            if (get_le32(p[i].nr_sects) && is_extended(p[i].sys_ind)) break;
        if (i == 4) {
            part_sector_release(&h);
            return;
        }
        this_sector = first_sector + (sector_t)get_le32(p[i].start) * f;
        this_size = (sector_t)get_le32(p[i].nr_sects) * f;
        part_sector_release(&h);
    }
}

// The nested tables of other systems; none is read on this system.
static void parse_nested_none(part_scan_state*, sector_t, sector_t, int) {}
static const struct {
    u8 id;
    void (*parse)(part_scan_state*, sector_t, sector_t, int);
} subtypes[] = {{0xa5, parse_nested_none}, {0xa9, parse_nested_none}, {0xa6, parse_nested_none},
                {0x81, parse_nested_none}, {0x63, parse_nested_none}, {0x82, parse_nested_none},
                {0xbf, parse_nested_none}};

int msdos_partition(part_scan_state* state) {
    unsigned f = bdev_logical_block_size(state->disk->part0) / 512;
    part_sector_handle h;
    const u8* data = (const u8*)part_read_sector(state, 0, &h);
    if (!data) return -1;
    if (aix_magic_present(state, data)) {
        part_sector_release(&h);
        part_report(state, " [AIX]");
        return 0;
    }
    if (!msdos_magic_present(data)) {
        part_sector_release(&h);
        return 0;
    }
    const msdos_entry* p = entries_of(data);
    for (int slot = 1; slot <= 4; slot++) {
        u8 b = p[slot - 1].boot_ind;
        if (b && b != 0x80) {
            bool fat = slot == 1 && msdos_looks_fat(data);
            part_sector_release(&h);
            if (fat) {
                part_report(state, "\n");
                return 1;
            }
            return 0;
        }
    }
    for (int slot = 0; slot < 4; slot++) {
        if (p[slot].sys_ind == EFI_PMBR) {
            part_sector_release(&h);
            return 0;
        }
    }
    u32 signature = get_le32(data + 440);
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        const msdos_entry* e = &p[slot - 1];
        sector_t start = (sector_t)get_le32(e->start) * f, size = (sector_t)get_le32(e->nr_sects) * f;
        if (!size) continue;
        if (is_extended(e->sys_ind)) {
            sector_t n = min<sector_t>(size, max<sector_t>(f, 2));
            part_slot_set(state, slot, start, n);
            part_report(state, " <");
            parse_extended(state, start, size, signature);
            part_report(state, " >");
            continue;
        }
        part_slot_set(state, slot, start, size);
        set_info(state, slot, signature);
        if (e->sys_ind == RAID_AUTODETECT) state->parts[slot].flags = PART_SLOT_RAID;
        if (e->sys_ind == DM6_PARTITION) part_report(state, "[DM]");
        if (e->sys_ind == EZD_PARTITION) part_report(state, "[EZD]");
    }
    part_report(state, "\n");
    for (int slot = 1; slot <= 4; slot++) {
        const msdos_entry* e = &p[slot - 1];
        if (!get_le32(e->nr_sects)) continue;
        for (auto& st : subtypes)
            if (st.id == e->sys_ind)
                st.parse(state, (sector_t)get_le32(e->start) * f, (sector_t)get_le32(e->nr_sects) * f, slot);
    }
    part_sector_release(&h);
    return 1;
}
