// GUID partition tables: the protective boot record, the primary and the
// alternate header with their entry arrays checked by CRC-32, and the
// partitions of the first valid one.
#include <orvex/crc.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "check.h"

// Turns a GPT into slots. efi_partition asks find_valid_gpt for a header and its entry array; that
// requires a protective boot record unless force_gpt is set, and checks both copies with
// gpt_header_check, preferring the primary. Every check works on private buffers filled by
// gpt_read_lba, and the caller that receives a valid pair frees it. GPT addresses count logical
// blocks while slots count 512-byte sectors, so they are converted on the way in and out.
static bool force_gpt;
static int __init force_gpt_fn(char*) {
    force_gpt = true;
    return 1;
}
__setup("gpt", force_gpt_fn);

// Multi-byte fields are byte arrays, which rules out padding and forces access through the get_le
// helpers. The assert pins the 92 bytes that are read straight from disk.
struct gpt_header {
    u8 signature[8];
    u8 revision[4];
    u8 header_size[4];
    u8 header_crc32[4];
    u8 reserved1[4];
    u8 my_lba[8];
    u8 alternate_lba[8];
    u8 first_usable_lba[8];
    u8 last_usable_lba[8];
    u8 disk_guid[16];
    u8 partition_entry_lba[8];
    u8 num_partition_entries[4];
    u8 sizeof_partition_entry[4];
    u8 partition_entry_array_crc32[4];
};
static_assert(sizeof(gpt_header) == 92);

struct gpt_entry {
    u8 type_guid[16];
    u8 unique_guid[16];
    u8 starting_lba[8];
    u8 ending_lba[8];
    u8 attributes[8];
    u8 name[72];
};
static_assert(sizeof(gpt_entry) == 128);

// Kept in on-disk byte order, so that it can be compared with type_guid by memcmp.
static const u8 raid_guid[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                 0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// GPT uses the common CRC-32, which starts from all ones and inverts the result; crc32_le leaves
// both steps to its caller.
static u32 efi_crc32(const void* buf, size_t len) { return ~crc32_le(~0u, buf, len); }

static u64 gpt_last_lba(blk_disk* disk) {
    // 2097152 sectors give last block 2097151 with 512-byte blocks, and 262143 with 4096-byte
    // blocks.
    return (get_capacity(disk) << SECTOR_SHIFT) / bdev_logical_block_size(disk->part0) - 1;
}

// Returns the bytes copied, which is less than count when the block is past the end or a sector
// cannot be read, so callers must compare it with what they asked for. On 4096-byte blocks, LBA 1
// starts at sector 8.
static size_t gpt_read_lba(part_scan_state* state, u64 lba, u8* buffer, size_t count) {
    blk_disk* disk = state->disk;
    if (lba > gpt_last_lba(disk)) return 0;
    sector_t n = lba * (bdev_logical_block_size(disk->part0) / 512);
    size_t total = 0;
    while (count) {
        part_sector_handle h;
        const u8* data = (const u8*)part_read_sector(state, n++, &h);
        if (!data) break;
        size_t copied = min<size_t>(512, count);
        memcpy(buffer, data, copied);
        part_sector_release(&h);
        buffer += copied;
        total += copied;
        count -= copied;
    }
    return total;
}

// Returns 1 with a header and an entry array that the caller must kfree, or 0 with both outputs
// null. An allocation failure also counts as an invalid table.
static int gpt_header_check(part_scan_state* state, u64 lba, gpt_header** gpt, gpt_entry** ptes) {
    blk_disk* disk = state->disk;
    unsigned lbs = bdev_logical_block_size(disk->part0);
    *gpt = nullptr;
    *ptes = nullptr;
    auto* buf = (u8*)kzalloc(lbs, GFP_KERNEL);
    if (!buf) return 0;
    auto* h = (gpt_header*)buf;
    if (gpt_read_lba(state, lba, buf, lbs) < lbs) goto fail;
    if (memcmp(h->signature, "EFI PART", 8)) goto fail;
    {
        u32 hsize = get_le32(h->header_size);
        // The CRC below runs over header_size bytes taken from disk. More than lbs would read past
        // buf, and less than the struct would leave used fields outside the checksum.
        if (hsize > lbs || hsize < sizeof(gpt_header)) goto fail;
        u32 crc = get_le32(h->header_crc32);
        // The stored CRC was computed with its own field as zero, so the field is cleared for the
        // calculation and then put back.
        memset(h->header_crc32, 0, 4);
        u32 calc = efi_crc32(buf, hsize);
        h->header_crc32[0] = (u8)crc, h->header_crc32[1] = (u8)(crc >> 8), h->header_crc32[2] = (u8)(crc >> 16),
        h->header_crc32[3] = (u8)(crc >> 24);
        if (calc != crc) goto fail;
    }
    // The header names the block it belongs in, so a copy found at another address is refused even
    // though its CRC matches.
    if (get_le64(h->my_lba) != lba) goto fail;
    {
        u64 last = gpt_last_lba(disk);
        u64 first_usable = get_le64(h->first_usable_lba), last_usable = get_le64(h->last_usable_lba);
        if (first_usable > last || last_usable > last || last_usable < first_usable) goto fail;
    }
    if (get_le32(h->sizeof_partition_entry) != sizeof(gpt_entry)) goto fail;
    {
        u32 count = get_le32(h->num_partition_entries);
        // Allows 4194304 / 128 = 32768 entries, so a value from disk cannot ask for more than 4
        // MiB. Zero entries are refused as well.
        if (count > 4194304 / sizeof(gpt_entry) || !count) goto fail;
        size_t bytes = (size_t)count * sizeof(gpt_entry);
        auto* e = (gpt_entry*)kzalloc(bytes, GFP_KERNEL);
        if (!e) goto fail;
        // An entry array that starts or runs past the end of the disk gives a short read and fails
        // here, before the CRC is computed.
        if (gpt_read_lba(state, get_le64(h->partition_entry_lba), (u8*)e, bytes) < bytes ||
            efi_crc32(e, bytes) != get_le32(h->partition_entry_array_crc32)) {
            kfree(e);
            goto fail;
        }
        *ptes = e;
    }
    *gpt = h;
    return 1;
fail:
    kfree(buf);
    return 0;
}

static bool pmbr_valid(part_scan_state* state) {
    part_sector_handle h;
    const u8* mbr = (const u8*)part_read_sector(state, 0, &h);
    if (!mbr) return false;
    bool ok = false;
    // The boot record ends in 55 AA, and its four 16-byte entries start at byte 446. One entry of
    // type 0xEE that starts at sector 1 is enough, whichever of the four it is.
    if (mbr[510] == 0x55 && mbr[511] == 0xAA) {
        for (int i = 0; i < 4; i++) {
            const u8* e = mbr + 446 + 16 * i;
            if (e[4] == 0xEE && get_le32(e + 8) == 1) ok = true;
        }
    }
    part_sector_release(&h);
    return ok;
}

// Expects a local errors counter where it is used, and evaluates a and b again when they differ,
// so the arguments must have no side effects.
#define GPT_CMP(a, b, msg)                                                                                \
    do {                                                                                                  \
        if ((a) != (b)) {                                                                                 \
            printk(KERN_WARNING msg);                                                                     \
            printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)(a), (long long)(b));                   \
            errors++;                                                                                     \
        }                                                                                                 \
    } while (0)

// Only reports: both headers have passed their own checks, and a mismatch changes neither the
// choice of the primary nor the result.
static void compare_gpts(gpt_header* pgpt, gpt_header* agpt, u64 lastlba) {
    int errors = 0;
    GPT_CMP(get_le64(pgpt->my_lba), get_le64(agpt->alternate_lba),
            "GPT:Primary header LBA != Alt. header alternate_lba\n");
    GPT_CMP(get_le64(pgpt->alternate_lba), get_le64(agpt->my_lba),
            "GPT:Primary header alternate_lba != Alt. header my_lba\n");
    GPT_CMP(get_le64(pgpt->first_usable_lba), get_le64(agpt->first_usable_lba), "GPT:first_usable_lbas don't match.\n");
    GPT_CMP(get_le64(pgpt->last_usable_lba), get_le64(agpt->last_usable_lba), "GPT:last_usable_lbas don't match.\n");
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
        printk(KERN_WARNING "GPT:disk_guids don't match.\n");
        errors++;
    }
    if (get_le32(pgpt->num_partition_entries) != get_le32(agpt->num_partition_entries)) {
        printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n",
               get_le32(pgpt->num_partition_entries), get_le32(agpt->num_partition_entries));
        errors++;
    }
    if (get_le32(pgpt->sizeof_partition_entry) != get_le32(agpt->sizeof_partition_entry)) {
        printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
               get_le32(pgpt->sizeof_partition_entry), get_le32(agpt->sizeof_partition_entry));
        errors++;
    }
    if (get_le32(pgpt->partition_entry_array_crc32) != get_le32(agpt->partition_entry_array_crc32)) {
        printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
               get_le32(pgpt->partition_entry_array_crc32), get_le32(agpt->partition_entry_array_crc32));
        errors++;
    }
    GPT_CMP(get_le64(pgpt->alternate_lba), lastlba,
            "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
    GPT_CMP(get_le64(agpt->my_lba), lastlba, "GPT:Alternate GPT header not at the end of the disk.\n");
    if (errors) printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

static int find_valid_gpt(part_scan_state* state, gpt_header** gpt, gpt_entry** ptes) {
    blk_disk* disk = state->disk;
    u64 lastlba = gpt_last_lba(disk);
    // The boot record test keeps a stale GPT from being used on a disk that was since given an
    // ordinary MBR; force_gpt skips it.
    if (!force_gpt && !pmbr_valid(state)) return 0;
    gpt_header *pgpt = nullptr, *agpt = nullptr;
    gpt_entry *pptes = nullptr, *aptes = nullptr;
    int good_pgpt = gpt_header_check(state, 1, &pgpt, &pptes);
    int good_agpt = 0;
    // The alternate is looked up where a valid primary says it is. Without force_gpt this is the
    // only attempt, so a bad primary means that no GPT is found.
    if (good_pgpt) good_agpt = gpt_header_check(state, get_le64(pgpt->alternate_lba), &agpt, &aptes);
    // With force_gpt the last block is tried next, then the sector the driver names. Each failed
    // check leaves agpt and aptes null, so nothing leaks between attempts.
    if (!good_agpt && force_gpt) good_agpt = gpt_header_check(state, lastlba, &agpt, &aptes);
    if (!good_agpt && force_gpt && disk->fops->alternative_gpt_sector) {
        sector_t agpt_sector;
        if (!disk->fops->alternative_gpt_sector(disk, &agpt_sector))
            good_agpt = gpt_header_check(state, agpt_sector, &agpt, &aptes);
    }
    if (!good_pgpt && !good_agpt) goto fail;
    if (good_pgpt && good_agpt) compare_gpts(pgpt, agpt, lastlba);
    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        // An invalid alternate left these null, which kfree accepts. The chosen pair now belongs
        // to the caller.
        kfree(agpt);
        kfree(aptes);
        if (!good_agpt) printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
        return 1;
    }
    *gpt = agpt;
    *ptes = aptes;
    kfree(pgpt);
    kfree(pptes);
    printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
    return 1;
fail:
    kfree(pgpt);
    kfree(agpt);
    kfree(pptes);
    kfree(aptes);
    return 0;
}

static bool is_zero_guid(const u8* g) {
    for (int i = 0; i < 16; i++)
        if (g[i]) return false;
    return true;
}

int efi_partition(part_scan_state* state) {
    gpt_header* gpt = nullptr;
    gpt_entry* ptes = nullptr;
    unsigned ssz = bdev_logical_block_size(state->disk->part0) / 512;
    if (!find_valid_gpt(state, &gpt, &ptes) || !gpt || !ptes) {
        kfree(gpt);
        kfree(ptes);
        return 0;
    }
    u64 lastlba = gpt_last_lba(state->disk);
    u32 count = get_le32(gpt->num_partition_entries);
    // Entry i becomes partition i + 1, so the loop stops one short of limit. Skipped entries leave
    // their slot empty and the later numbers unchanged.
    for (u32 i = 0; i < count && (int)i < state->limit - 1; i++) {
        gpt_entry* e = &ptes[i];
        u64 first = get_le64(e->starting_lba), last = get_le64(e->ending_lba);
        if (is_zero_guid(e->type_guid) || first > lastlba || last > lastlba) continue;
        if (last < first) continue;  // a wrapped size would be a partition near 2^64 sectors
        int slot = (int)i + 1;
        // ending_lba is inclusive, hence the + 1: first 256 and last 511 on 4096-byte blocks (ssz
        // 8) give start 2048 and size 2048.
        part_slot_set(state, slot, first * ssz, (last - first + 1) * ssz);
        if (!memcmp(e->type_guid, raid_guid, 16)) state->parts[slot].flags = PART_SLOT_RAID;
        part_meta_info* info = &state->parts[slot].info;
        snprintf(info->uuid, sizeof(info->uuid), "%pUl", e->unique_guid);
        unsigned n = 0;
        for (; n < 36 && n < sizeof(info->volname) - 1; n++) {
            // Names hold 16-bit units, of which the low 7 bits are kept: 0x0041 stays "A", 0x00E9
            // turns into "i" and a tab into "!". The result is printable ASCII that can go into a
            // uevent variable.
            u8 c = (u8)(get_le16(e->name + 2 * n) & 0x7f);
            if (c && (c < 0x20 || c > 0x7e)) c = '!';
            info->volname[n] = (char)c;
            if (!c) break;
        }
        // The loop can end without meeting a zero unit, when all 36 are used or volname is full,
        // so the terminator is written here.
        info->volname[min<unsigned>(n, sizeof(info->volname) - 1)] = 0;
        state->parts[slot].has_info = true;
    }
    kfree(ptes);
    kfree(gpt);
    part_report(state, "\n");
    return 1;
}
