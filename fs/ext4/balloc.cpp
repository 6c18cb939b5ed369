// Block groups: descriptors with their checksums, the groups that hold
// super-block copies and descriptor blocks, and the block bitmaps (built
// for groups that were never initialised, read and validated).
#include <orvex/bitops.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

// The descriptor's high halves exist only in descriptors of 64 bytes or more.
static bool desc_is_64(super_block* sb) { return EXT4_SB(sb)->s_desc_size >= EXT4_MIN_DESC_SIZE_64BIT; }

// The location getters join two 32-bit halves. The high half is read only when descriptors are at
// least 64 bytes long, because in a 32-byte descriptor that offset already belongs to the next
// group's descriptor. The u64 cast has to come before the shift, or the high bits would be lost.
u64 ext4_gd_block_bitmap_loc(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_block_bitmap_lo.get() | (desc_is_64(sb) ? (u64)gd->bg_block_bitmap_hi.get() << 32 : 0);
}
u64 ext4_gd_inode_bitmap_loc(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_inode_bitmap_lo.get() | (desc_is_64(sb) ? (u64)gd->bg_inode_bitmap_hi.get() << 32 : 0);
}
u64 ext4_gd_inode_table_loc(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_inode_table_lo.get() | (desc_is_64(sb) ? (u64)gd->bg_inode_table_hi.get() << 32 : 0);
}
// Counts are split into 16-bit halves: low 0x0005 with high 0x0001 gives 65541 in a 64-byte
// descriptor, but just 5 in a 32-byte one, where the high half is ignored.
u32 ext4_gd_free_blocks(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_free_blocks_count_lo.get() | (desc_is_64(sb) ? (u32)gd->bg_free_blocks_count_hi.get() << 16 : 0);
}
u32 ext4_gd_free_inodes(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_free_inodes_count_lo.get() | (desc_is_64(sb) ? (u32)gd->bg_free_inodes_count_hi.get() << 16 : 0);
}
u32 ext4_gd_used_dirs(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_used_dirs_count_lo.get() | (desc_is_64(sb) ? (u32)gd->bg_used_dirs_count_hi.get() << 16 : 0);
}
u32 ext4_gd_itable_unused(super_block* sb, const ext4_group_desc* gd) {
    return gd->bg_itable_unused_lo.get() | (desc_is_64(sb) ? (u32)gd->bg_itable_unused_hi.get() << 16 : 0);
}

// Finds a group's descriptor inside the loaded descriptor blocks. The result points straight into
// the buffer's data, so writes through it change the cached block, and no reference is taken here
// for the caller. An out-of-range group or an unloaded block is reported and gives nullptr; *bh is
// then left untouched.
ext4_group_desc* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (group >= sbi->s_groups_count) {
        ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", group,
                   sbi->s_groups_count);
        return nullptr;
    }
    // The shift and the mask work only while the number of descriptors per block is a power of
    // two. With 64 per block, group 130 is in descriptor block 2 at index 2, which is byte 128 for
    // 64-byte descriptors.
    u32 gdb = group >> sbi->s_desc_per_block_bits;
    u32 off = group & (sbi->s_desc_per_block - 1);
    // A resize may replace the array (the old one is freed after readers).
    rcu_read_lock();
    // Only the array is protected by the read section. The buffer pointer is copied out of it and
    // used after the unlock, so it relies on the buffer outliving a replaced array.
    buffer_head** arr = rcu_dereference(sbi->s_group_desc);
    buffer_head* b = arr ? arr[gdb] : nullptr;
    rcu_read_unlock();
    if (!b) {
        ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", group, gdb, off);
        return nullptr;
    }
    if (bh) *bh = b;
    return (ext4_group_desc*)(b->b_bytes + off * sbi->s_desc_size);
}

// Either feature turns descriptor checksums on; ext4_gd_checksum_compute picks the algorithm, with
// metadata_csum taking precedence when both are set.
bool ext4_gd_checksum_enabled(super_block* sb) {
    return ext4_has_metadata_csum(sb) || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM);
}

// Computes the checksum without storing it. The group number is mixed in, so a valid descriptor
// copied to another group's slot does not match there. With neither feature set the result is 0.
u16 ext4_gd_checksum_compute(super_block* sb, u32 group, const ext4_group_desc* gd) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 size = sbi->s_desc_size;
    u8 le_group[4];
    // The group number is hashed as little-endian bytes, so the result does not depend on the byte
    // order of the machine.
    put_unaligned_le32(group, le_group);
    const u8* p = (const u8*)gd;
    if (ext4_has_metadata_csum(sb)) {
        static const u8 zero[2] = {0, 0};
        u32 c = crc32c(sbi->s_csum_seed, le_group, 4);
        c = crc32c(c, p, offsetof(ext4_group_desc, bg_checksum));
        // The checksum field can't cover itself, so two zero bytes stand in for it here. The crc16
        // variant below leaves the field out altogether, so the two walks are not interchangeable.
        c = crc32c(c, zero, 2);
        if (size > 32) c = crc32c(c, p + 32, size - 32);
        // Just the low 16 bits of the crc32c are kept, since the field is 16 bits wide.
        return (u16)c;
    }
    if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM)) return 0;
    u16 c = crc16(0xFFFF, sbi->s_es->s_uuid, 16);
    c = crc16(c, le_group, 4);
    c = crc16(c, p, offsetof(ext4_group_desc, bg_checksum));
    // The older format covers the bytes past 32 only when the 64BIT feature is set, whereas the
    // crc32c path looks at the descriptor size alone.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT) && size > 32) c = crc16(c, p + 32, size - 32);
    return c;
}

// Without a checksum feature each descriptor passes, so true means "no mismatch found" and not
// "verified".
bool ext4_gd_checksum_ok(super_block* sb, u32 group, const ext4_group_desc* gd) {
    if (!ext4_gd_checksum_enabled(sb)) return true;
    return gd->bg_checksum.get() == ext4_gd_checksum_compute(sb, group, gd);
}

// ---- group layout ----

bool ext4_is_power_of_base(u32 n, u32 base) {
    // Divides out the base until 1 is left or a remainder shows up. For base 3, 27 goes 9, 3, 1
    // and passes, while 45 goes 15, 5 and fails. 1 passes for any base as its zeroth power; 0
    // skips the loop and fails.
    while (n > 1) {
        if (n % base) return false;
        n /= base;
    }
    return n == 1;
}

// Tells whether a group starts with a super-block copy. The order of tests matters: sparse_super2
// overrides the other rules, so group 1 then counts only if it is one of the two listed backups.
// Under sparse_super the holders are 0, 1 and the powers of 3, 5 and 7, such as 9, 25 and 49; 15
// is not one.
bool ext4_group_holds_sb_copy(super_block* sb, u32 group) {
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (group == 0) return true;
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2))
        return group == es->s_backup_bgs[0].get() || group == es->s_backup_bgs[1].get();
    if (group == 1) return true;
    if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) return true;
    // Powers of odd bases are odd, so even groups are settled without the divisions.
    if (!(group & 1)) return false;
    return ext4_is_power_of_base(group, 3) || ext4_is_power_of_base(group, 5) || ext4_is_power_of_base(group, 7);
}

// In the classic layout descriptor blocks follow the super-block copy, so a group without a copy
// has none. With META_BG only the first s_first_meta_bg descriptor blocks are still laid out this
// way.
static u32 ext4_classic_desc_blocks(super_block* sb, u32 group) {
    if (!ext4_group_holds_sb_copy(sb, group)) return 0;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG)) return EXT4_SB(sb)->s_es->s_first_meta_bg.get();
    return EXT4_SB(sb)->s_gdb_count;
}

// A metagroup is the run of groups whose descriptors fill one block. That block is kept in the
// run's first, second and last group. With 64 per block, group 130 is in the run 128 to 191, so
// 128, 129 and 191 hold a copy and 130 does not.
static u32 ext4_meta_bg_desc_blocks(super_block* sb, u32 group) {
    u32 per = EXT4_SB(sb)->s_desc_per_block;
    u32 metagroup = group / per, first = metagroup * per, last = first + per - 1;
    return (group == first || group == first + 1 || group == last) ? 1 : 0;
}

// Chooses the layout by metagroup number: those below s_first_meta_bg stay classic even when
// META_BG is set. Reserved descriptor blocks are not included; ext4_group_base_meta_blocks adds
// them.
u32 ext4_group_desc_block_count(super_block* sb, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 first_meta_bg = sbi->s_es->s_first_meta_bg.get();
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) || group / sbi->s_desc_per_block < first_meta_bg)
        return ext4_classic_desc_blocks(sb, group);
    return ext4_meta_bg_desc_blocks(sb, group);
}

// Counts the blocks at the very start of a group that are taken by the super-block copy, the
// descriptor blocks and the blocks reserved for descriptor growth. Bitmaps and the inode table are
// not counted, as their place comes from the descriptor.
u32 ext4_group_base_meta_blocks(super_block* sb, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 n = ext4_group_holds_sb_copy(sb, group) ? 1 : 0;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) ||
        group < sbi->s_es->s_first_meta_bg.get() * sbi->s_desc_per_block) {
        // Descriptor and reserved blocks exist only next to a super-block copy. One copy, 2
        // descriptor blocks and 256 reserved ones make 259; a classic group without a copy gives
        // 0.
        if (n) n += ext4_classic_desc_blocks(sb, group) + sbi->s_es->s_reserved_gdt_blocks.get();
        return n;
    }
    // A metagroup descriptor block does not depend on a super-block copy, so it is added even when
    // n is 0. Reserved blocks play no part in this layout.
    return n + ext4_meta_bg_desc_blocks(sb, group);
}

u32 ext4_group_cluster_count(super_block* sb, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 blocks = sbi->s_blocks_per_group;
    // The last group may be shorter than the rest, so its size is what remains of the volume. A
    // partial cluster is rounded up: 1000 blocks at 16 per cluster give 63 clusters.
    if (group == sbi->s_groups_count - 1)
        blocks = ext4_sb_blocks_count(sbi->s_es) - ext4_group_first_block_no(sb, group);
    return (u32)((blocks + sbi->s_cluster_ratio - 1) / sbi->s_cluster_ratio);
}

// Splits a block number into its group and its cluster offset there; either output may be null.
// The block must not lie below the first data block, or the unsigned subtraction wraps. With first
// data block 1 and 8192 blocks per group, block 8193 is group 1, offset 0.
void ext4_block_to_group_and_offset(super_block* sb, u64 block, u32* group, u32* offset) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 rel = block - ext4_first_data_block(sb);
    if (offset) *offset = (u32)((rel % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
    if (group) *group = (u32)(rel / sbi->s_blocks_per_group);
}

u32 ext4_block_group_of(super_block* sb, u64 block) {
    u32 g;
    ext4_block_to_group_and_offset(sb, block, &g, nullptr);
    return g;
}

// Gives the place of the n-th descriptor block. In the classic layout they follow the super block
// directly, so with sb_block 0, n = 2 is block 3. Otherwise the block sits in the first group of
// metagroup n, after the super-block copy if that group has one.
u64 ext4_desc_block_location(super_block* sb, u64 sb_block, u32 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 first_meta_bg = sbi->s_es->s_first_meta_bg.get();
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) || n < first_meta_bg) return sb_block + n + 1;
    u32 g = n * sbi->s_desc_per_block;
    u64 b = ext4_group_first_block_no(sb, g);
    if (ext4_group_holds_sb_copy(sb, g)) b++;
    // With 1024-byte blocks and a first data block of 0, block 0 lies before the primary super
    // block in block 1, so the descriptor block moves one further along.
    if (sb->s_blocksize == 1024 && n == 0 && ext4_first_data_block(sb) == 0) b++;
    return b;
}

// Checks each descriptor's metadata locations and checksum. Overlaps and checksum mismatches are
// tolerated on a read-only mount, after a message, but a location outside the allowed range or a
// missing descriptor fails in both modes.
bool ext4_check_descriptors(super_block* sb, u64 sb_block, u32* first_not_zeroed) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 first_block = ext4_first_data_block(sb);
    u64 last_bg_block = sb_block + ext4_group_desc_block_count(sb, 0);
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    bool flex = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG);
    bool ro = sb->s_flags & SB_RDONLY;
    u32 grp = sbi->s_groups_count;
    static const char* const names[3] = {"Block bitmap", "Inode bitmap", "Inode table"};
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, i, nullptr);
        if (!gd) return false;
        // With flex_bg a group's metadata may lie anywhere on the volume, so the limit is the last
        // block and first_block stays put. Without it the window is the group itself, moved on at
        // the end of each round.
        u64 last_block = (i == sbi->s_groups_count - 1 || flex) ? blocks - 1 : first_block + sbi->s_blocks_per_group - 1;
        // Remembers the first group whose inode table is not marked zeroed. s_groups_count doubles
        // as the "none found" value, which is also what the caller receives when all are zeroed.
        if (grp == sbi->s_groups_count && !(gd->bg_flags.get() & EXT4_BG_INODE_ZEROED)) grp = i;
        u64 locs[3] = {ext4_gd_block_bitmap_loc(sb, gd), ext4_gd_inode_bitmap_loc(sb, gd),
                       ext4_gd_inode_table_loc(sb, gd)};
        for (int k = 0; k < 3; k++) {
            u64 b = locs[k];
            // Only the inode table spans several blocks; for the bitmaps the end equals the start.
            u64 end = k == 2 ? b + sbi->s_itb_per_group - 1 : b;
            if (b == sb_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps superblock", names[k], i);
                if (!ro) return false;
            }
            if (b >= sb_block + 1 && b <= last_bg_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps block group descriptors",
                         names[k], i);
                if (!ro) return false;
            }
            if (b < first_block || end > last_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!",
                         names[k], i, (unsigned long long)b);
                return false;
            }
        }
        // Holding off preemption is the same exclusion the group lock gives, so the descriptor is
        // not changed by a lock holder between the check and the value computed for the message.
        preempt_disable();
        bool ok = ext4_gd_checksum_ok(sb, i, gd);
        u16 computed = ext4_gd_checksum_compute(sb, i, gd);
        preempt_enable();
        if (!ok) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", i, computed,
                     gd->bg_checksum.get());
            if (!ro) return false;
        }
        if (!flex) first_block += sbi->s_blocks_per_group;
    }
    if (first_not_zeroed) *first_not_zeroed = grp;
    return true;
}

// Drops the buffer references and frees the array at once, without a grace period, so no reader
// may still be using it. The pointer is cleared, which makes a second call do nothing.
void ext4_group_desc_release(ext4_mount_info* sbi) {
    if (!sbi->s_group_desc) return;
    for (u32 i = 0; i < sbi->s_gdb_count; i++) __brelse(sbi->s_group_desc[i]);
    kfree(sbi->s_group_desc);
    sbi->s_group_desc = nullptr;
}

// Counts clear bits, which stand for free entries in a bitmap. Bytes 0xF0 and 0xFF hold 12 set
// bits out of 16, giving 4.
u32 ext4_bitmap_zero_count(const u8* bitmap, u32 bytes) {
    u32 set = 0;
    for (u32 i = 0; i < bytes; i++) set += (u32)__builtin_popcount(bitmap[i]);
    return 8 * bytes - set;
}

// Groups whose block bitmap was found damaged count nothing.
u64 ext4_free_clusters_count_all(super_block* sb) {
    // Before the allocator's group records exist there is no damage flag to ask for, so the
    // descriptors' counts are taken as they are.
    bool records = EXT4_SB(sb)->s_mb != nullptr;
    u64 sum = 0;
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (!gd || (records && ext4_group_info_lookup(sb, g) && ext4_group_bbitmap_bad(sb, g))) continue;
        sum += ext4_gd_free_blocks(sb, gd);
    }
    return sum;
}

// ---- block bitmaps ----

bool ext4_bbitmap_csum_ok(super_block* sb, const ext4_group_desc* gd, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return true;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 provided = gd->bg_block_bitmap_csum_lo.get();
    u32 c = crc32c(sbi->s_csum_seed, bh->b_bytes, sbi->s_clusters_per_group / 8);
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END) {
        provided |= (u32)gd->bg_block_bitmap_csum_hi.get() << 16;
    } else {
        // Descriptors too short for the high half store 16 bits, so the computed value is cut to
        // match; otherwise nearly every intact bitmap would be refused.
        c &= 0xFFFF;
    }
    return provided == c;
}

// The bitmap of a group whose descriptor says it was never written.
static int ext4_init_block_bitmap(super_block* sb, buffer_head* bh, u32 group, ext4_group_desc* gd) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Everything below is derived from the descriptor, so a mismatching one must not be used to
    // build a bitmap.
    if (!ext4_gd_checksum_ok(sb, group, gd)) {
        ext4_group_flag_bitmap_bad(sb, group, 4 | 8);
        return -EBADMSG;
    }
    u8* map = (u8*)bh->b_bytes;
    memset(map, 0, sb->s_blocksize);
    // Rounds the leading metadata up to whole clusters: 259 blocks at 16 per cluster take 17
    // clusters, bits 0 to 16.
    u32 k = (ext4_group_base_meta_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
    if (k / 8 >= sb->s_blocksize) return -EUCLEAN;
    for (u32 b = 0; b < k; b++) ext4_le_bit_set(map, b);
    u64 start = ext4_group_first_block_no(sb, group);
    auto mark = [&](u64 blk) {
        // With flex_bg the group's bitmaps and inode table may lie in another group. Such blocks
        // have no bit in this map and are skipped.
        if (ext4_block_group_of(sb, blk) == group) ext4_le_bit_set(map, (u32)((blk - start) >> sbi->s_cluster_bits));
    };
    mark(ext4_gd_block_bitmap_loc(sb, gd));
    mark(ext4_gd_inode_bitmap_loc(sb, gd));
    u64 itable = ext4_gd_inode_table_loc(sb, gd);
    for (u32 i = 0; i < sbi->s_itb_per_group; i++) mark(itable + i);
    // Bits past the group's last cluster are set so that they never look free;
    // ext4_validate_block_bitmap insists on the same padding.
    for (u32 b = ext4_group_cluster_count(sb, group); b < sb->s_blocksize * 8; b++) ext4_le_bit_set(map, b);
    return 0;
}

// Checked once: the checksum, the group's own metadata marked in use
// (its place is not fixed with flex_bg) and the padding bits set.
int ext4_validate_block_bitmap(super_block* sb, ext4_group_desc* gd, u32 group, buffer_head* bh) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // During fast-commit replay the bitmap is accepted unchecked. The verified flag is not set, so
    // a later call outside replay still checks it.
    if (sbi->s_mount_state & EXT4_FC_REPLAY) return 0;
    if (buffer_verified(bh)) return 0;
    ext4_mb_group_state* grp = ext4_group_info_lookup(sb, group);
    if (!grp || ext4_group_bbitmap_bad(sb, group)) return -EUCLEAN;
    ext4_group_lock(sb, group);
    // Another task may have finished the check between the first look and taking the lock, so the
    // flag is tested again.
    if (buffer_verified(bh)) {
        ext4_group_unlock(sb, group);
        return 0;
    }
    if (!ext4_bbitmap_csum_ok(sb, gd, bh)) {
        // The group lock is dropped before the error is reported and the group flagged; both
        // failure paths keep this order.
        ext4_group_unlock(sb, group);
        ext4_error(sb, "bg %u: bad block bitmap checksum", group);
        ext4_group_flag_bitmap_bad(sb, group, EXT4_GROUP_BBITMAP_CORRUPT);
        return -EBADMSG;
    }
    const u8* map = (const u8*)bh->b_bytes;
    u64 start = ext4_group_first_block_no(sb, group);
    u64 bad = 0;
    const char* what = nullptr;
    // Without flex_bg the bitmaps and the inode table must lie inside this group with their bits
    // set. With it they may be elsewhere, so only the padding is tested.
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
        auto cluster_of = [&](u64 blk, u32* c) {
            // The signed offset catches blocks before the group's start, which would otherwise
            // wrap to huge values.
            s64 off = (s64)(blk - start);
            if (off < 0 || (u64)(off >> sbi->s_cluster_bits) >= sbi->s_clusters_per_group) return false;
            *c = (u32)(off >> sbi->s_cluster_bits);
            return true;
        };
        u64 bb = ext4_gd_block_bitmap_loc(sb, gd), ib = ext4_gd_inode_bitmap_loc(sb, gd);
        u64 it = ext4_gd_inode_table_loc(sb, gd);
        u32 c, c_end;
        if (!cluster_of(bb, &c) || !ext4_le_bit_test(map, c)) {
            bad = bb;
        } else if (!cluster_of(ib, &c) || !ext4_le_bit_test(map, c)) {
            bad = ib;
        } else if (!cluster_of(it, &c) || !cluster_of(it + sbi->s_itb_per_group - 1, &c_end)) {
            bad = it;
        } else {
            // Here c is the cluster of the table's first block, left by the successful test above,
            // and c_end that of its last; each cluster between must be in use.
            for (; c <= c_end; c++)
                if (!ext4_le_bit_test(map, c)) {
                    bad = it;
                    break;
                }
        }
        if (bad) what = "bg %u: block %llu: invalid block bitmap";
    }
    if (!what) {
        u32 n = ext4_group_cluster_count(sb, group);
        for (u32 b = n; b < sb->s_blocksize * 8; b++)
            if (!ext4_le_bit_test(map, b)) {
                bad = start + b;
                what = "bg %u: block %llu: padding at end of block bitmap is not set";
                break;
            }
    }
    if (what) {
        ext4_group_unlock(sb, group);
        ext4_error(sb, what, group, (unsigned long long)bad);
        ext4_group_flag_bitmap_bad(sb, group, EXT4_GROUP_BBITMAP_CORRUPT);
        return -EUCLEAN;
    }
    // Set only after all checks passed and still under the group lock, so later callers can skip
    // the work.
    set_buffer_verified(bh);
    ext4_group_unlock(sb, group);
    return 0;
}

// ---- reading bitmaps: block and inode bitmaps take one path ----

// A good read is valid as a bitmap too; the flag goes on before the
// buffer unlocks, so no reader sees it up to date without it.
void ext4_bitmap_read_done(bio* b) {
    auto* bh = (buffer_head*)b->bi_private;
    if (!b->bi_status) __atomic_fetch_or(&bh->b_state, BS_EXT4_BITMAP_UPTODATE, __ATOMIC_SEQ_CST);
    bh_end_read_sync(b);
}

// Both bits are required: BS_UPTODATE alone says the buffer has data, not that the data was
// accepted as a bitmap.
static bool bitmap_uptodate(const buffer_head* bh) {
    return (bh->b_state & (BS_EXT4_BITMAP_UPTODATE | BS_UPTODATE)) == (BS_EXT4_BITMAP_UPTODATE | BS_UPTODATE);
}

// Drops the caller's buffer reference and turns the code into an error pointer, so a failed path
// does not leak the buffer.
static buffer_head* bitmap_fail(buffer_head* bh, int err) {
    __brelse(bh);
    return (buffer_head*)ERR_PTR(err);
}

// Gets the bitmap buffer and starts a read if one is needed. The result is an error pointer, null
// when ignore_locked is set and the buffer is busy, a finished buffer, or one marked BS_NEW whose
// read is still running. In the last case ext4_bitmap_read_wait must be called before the bits are
// used.
buffer_head* ext4_bitmap_read_start(super_block* sb, u32 group, const ext4_bitmap_kind* kind, bool ignore_locked) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) return (buffer_head*)ERR_PTR(-EUCLEAN);
    u64 b = kind->location(sb, gd);
    // The location comes from disk, so it is checked against the volume's limits before any buffer
    // is looked up for it.
    if (b <= ext4_first_data_block(sb) || b >= ext4_sb_blocks_count(sbi->s_es)) {
        ext4_report_fs_error(sb, kind->start_function, __LINE__, false, 0, 0, kind->msg_invalid, (unsigned long long)b,
                             group);
        ext4_group_flag_bitmap_bad(sb, group, kind->corrupt_flag);
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, b, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) {
        ext4_report_warning(sb, kind->start_function, __LINE__, kind->msg_no_buffer, group, (unsigned long long)b);
        return (buffer_head*)ERR_PTR(-ENOMEM);
    }
    // Callers that only read ahead skip a locked buffer instead of sleeping on it.
    if (ignore_locked && (bh->b_state & BS_LOCKED)) {
        __brelse(bh);
        return nullptr;
    }
    if (!bitmap_uptodate(bh)) {
        bh_lock(bh);
        // The holder of the buffer lock may have filled the bitmap while this task waited, so the
        // state is tested again.
        if (!bitmap_uptodate(bh)) {
            ext4_group_lock(sb, group);
            // The uninitialised flag is honoured only when descriptors carry checksums. Otherwise
            // the bitmap is read from disk like any other.
            if (ext4_gd_checksum_enabled(sb) && (gd->bg_flags.get() & kind->uninit_flag)) {
                // Group 0 holds the primary super block and descriptors, so a flag saying its
                // bitmap was never written is treated as corruption.
                if (group == 0) {
                    ext4_group_unlock(sb, group);
                    unlock_buffer(bh);
                    ext4_report_fs_error(sb, kind->start_function, __LINE__, false, 0, 0, "%s",
                                         kind->msg_uninit_group0);
                    return bitmap_fail(bh, -EUCLEAN);
                }
                int err = kind->init(sb, bh, group, gd);
                ext4_group_unlock(sb, group);
                if (err) {
                    unlock_buffer(bh);
                    ext4_report_fs_error(sb, kind->start_function, __LINE__, false, 0, 0,
                                         "Failed to init block bitmap for group %u: %d", group, err);
                    return bitmap_fail(bh, err);
                }
                // A bitmap built in memory needs no read and no validation, so all three state
                // bits go on together, before the buffer is unlocked.
                __atomic_fetch_or(&bh->b_state, BS_EXT4_BITMAP_UPTODATE | BS_UPTODATE | BS_EXT4_VERIFIED,
                                  __ATOMIC_SEQ_CST);
                unlock_buffer(bh);
                return bh;
            }
            ext4_group_unlock(sb, group);
            if (!(bh->b_state & BS_UPTODATE)) {
                // The waiter checks what the read brought.
                __atomic_fetch_or(&bh->b_state, BS_NEW, __ATOMIC_SEQ_CST);
                ext4_bh_read_async(bh, REQ_META | (ignore_locked ? REQ_RAHEAD : 0), ext4_bitmap_read_done,
                                   false);
                // The buffer is returned still locked; the read's completion unlocks it, which is
                // why unlock_buffer is not called on this path.
                return bh;
            }
            // The data is already in memory from some other access, so only the bitmap flag was
            // missing.
            __atomic_fetch_or(&bh->b_state, BS_EXT4_BITMAP_UPTODATE, __ATOMIC_SEQ_CST);
        }
        unlock_buffer(bh);
    }
    int err = kind->validate(sb, gd, group, bh);
    return err ? bitmap_fail(bh, err) : bh;
}

// Finishes a read begun by ext4_bitmap_read_start. Without BS_NEW there is nothing to wait for and
// the result is 0. The buffer reference stays with the caller on failure too.
int ext4_bitmap_read_wait(super_block* sb, u32 group, const ext4_bitmap_kind* kind, buffer_head* bh) {
    if (!(bh->b_state & BS_NEW)) return 0;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) return -EUCLEAN;
    __wait_on_buffer(bh);
    if (!(bh->b_state & BS_UPTODATE)) {
        ext4_report_fs_error(sb, kind->wait_function, __LINE__, false, EIO, 0, kind->msg_cannot_read, group,
                             (unsigned long long)bh->b_blocknr);
        ext4_group_flag_bitmap_bad(sb, group, kind->corrupt_flag);
        return -EIO;
    }
    // Cleared before validation, so a second wait on this buffer returns at once.
    __atomic_fetch_and(&bh->b_state, ~BS_NEW, __ATOMIC_SEQ_CST);
    return kind->validate(sb, gd, group, bh);
}

// The synchronous form: start, then wait. ignore_locked is false, so start never returns null
// here, and the buffer is released if the wait fails.
buffer_head* ext4_bitmap_read(super_block* sb, u32 group, const ext4_bitmap_kind* kind) {
    buffer_head* bh = ext4_bitmap_read_start(sb, group, kind, false);
    if (IS_ERR(bh)) return bh;
    int err = ext4_bitmap_read_wait(sb, group, kind, bh);
    return err ? bitmap_fail(bh, err) : bh;
}

// The entries are positional and must follow the field order of ext4_bitmap_kind. They supply what
// differs between the bitmap types: location, flags, builder, checker and message texts.
static const ext4_bitmap_kind ext4_block_bitmap_kind = {
    ext4_gd_block_bitmap_loc,
    EXT4_BG_BLOCK_UNINIT,
    EXT4_GROUP_BBITMAP_CORRUPT,
    ext4_init_block_bitmap,
    ext4_validate_block_bitmap,
    "Invalid block bitmap block %llu in block_group %u",
    "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu",
    "Block bitmap for bg 0 marked uninitialized",
    "Cannot read block bitmap - block_group = %u, block_bitmap = %llu",
    "ext4_read_block_bitmap_nowait",
    "ext4_wait_block_bitmap",
};

buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, u32 group, bool ignore_locked) {
    return ext4_bitmap_read_start(sb, group, &ext4_block_bitmap_kind, ignore_locked);
}

int ext4_wait_block_bitmap(super_block* sb, u32 group, buffer_head* bh) {
    return ext4_bitmap_read_wait(sb, group, &ext4_block_bitmap_kind, bh);
}

buffer_head* ext4_block_bitmap_read_sync(super_block* sb, u32 group) {
    return ext4_bitmap_read(sb, group, &ext4_block_bitmap_kind);
}

// ---- descriptor updates ----

void ext4_gd_set_free_blocks(super_block* sb, ext4_group_desc* gd, u32 n) {
    gd->bg_free_blocks_count_lo = cpu_to_le16((u16)n);
    if (desc_is_64(sb)) gd->bg_free_blocks_count_hi = cpu_to_le16((u16)(n >> 16));
}
void ext4_gd_set_free_inodes(super_block* sb, ext4_group_desc* gd, u32 n) {
    gd->bg_free_inodes_count_lo = cpu_to_le16((u16)n);
    if (desc_is_64(sb)) gd->bg_free_inodes_count_hi = cpu_to_le16((u16)(n >> 16));
}
void ext4_gd_set_used_dirs(super_block* sb, ext4_group_desc* gd, u32 n) {
    gd->bg_used_dirs_count_lo = cpu_to_le16((u16)n);
    if (desc_is_64(sb)) gd->bg_used_dirs_count_hi = cpu_to_le16((u16)(n >> 16));
}
void ext4_gd_set_itable_unused(super_block* sb, ext4_group_desc* gd, u32 n) {
    gd->bg_itable_unused_lo = cpu_to_le16((u16)n);
    if (desc_is_64(sb)) gd->bg_itable_unused_hi = cpu_to_le16((u16)(n >> 16));
}

// Must run after the other descriptor changes, including a stored bitmap checksum, since those
// bytes are part of what is summed.
void ext4_gd_checksum_update(super_block* sb, u32 group, ext4_group_desc* gd) {
    if (ext4_gd_checksum_enabled(sb)) gd->bg_checksum = cpu_to_le16(ext4_gd_checksum_compute(sb, group, gd));
}

// Stores the checksum that ext4_bbitmap_csum_ok compares. It has to be called after the bitmap
// bits change and before ext4_gd_checksum_update, because the value lives in the descriptor.
void ext4_bbitmap_csum_store(super_block* sb, ext4_group_desc* gd, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 c = crc32c(sbi->s_csum_seed, bh->b_bytes, sbi->s_clusters_per_group / 8);
    gd->bg_block_bitmap_csum_lo = cpu_to_le16((u16)c);
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END) gd->bg_block_bitmap_csum_hi = cpu_to_le16((u16)(c >> 16));
}

void ext4_ibitmap_csum_store(super_block* sb, ext4_group_desc* gd, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The length follows the inodes per group, not the clusters, and ext4_ibitmap_csum_ok must
    // hash the same number of bytes.
    u32 c = crc32c(sbi->s_csum_seed, bh->b_bytes, sbi->s_inodes_per_group / 8);
    gd->bg_inode_bitmap_csum_lo = cpu_to_le16((u16)c);
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END) gd->bg_inode_bitmap_csum_hi = cpu_to_le16((u16)(c >> 16));
}

bool ext4_ibitmap_csum_ok(super_block* sb, const ext4_group_desc* gd, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return true;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 provided = gd->bg_inode_bitmap_csum_lo.get();
    u32 c = crc32c(sbi->s_csum_seed, bh->b_bytes, sbi->s_inodes_per_group / 8);
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END) provided |= (u32)gd->bg_inode_bitmap_csum_hi.get() << 16;
    else c &= 0xFFFF;
    return provided == c;
}

// ---- the group lock ----

// With one processor a group lock only holds off preemption, so a try
// always succeeds; a success eases the contention count that tells the
// allocator whether to keep preallocations.
bool ext4_group_trylock(super_block* sb, u32 group) {
    (void)group;
    // Preemption stays off when this returns, so each success must be paired with one
    // ext4_group_lock_release, and the holder must not sleep.
    preempt_disable();
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (atomic_read(&sbi->s_lock_busy)) atomic_dec(&sbi->s_lock_busy);
    return true;
}

void ext4_group_lock_take(super_block* sb, u32 group) {
    if (ext4_group_trylock(sb, group)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (atomic_read(&sbi->s_lock_busy) < 8) atomic_inc(&sbi->s_lock_busy);
    preempt_disable();
}

void ext4_group_lock_release(super_block* sb, u32 group) {
    (void)sb;
    (void)group;
    preempt_enable();
}

// ---- free clusters ----

// Free right after initialisation: the group less its base metadata, its
// inode table and its bitmaps, each counted once where clusters are shared.
u32 ext4_group_free_after_init(super_block* sb, u32 group, const ext4_group_desc* gd) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 bits = sbi->s_cluster_bits;
    u32 base = (ext4_group_base_meta_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> bits;
    u32 overhead = base;
    u64 start = ext4_group_first_block_no(sb, group), end = start + sbi->s_blocks_per_group - 1;
    u64 it = ext4_gd_inode_table_loc(sb, gd), it_end = it + sbi->s_itb_per_group - 1;
    s64 it_first = -1, it_last = -1;
    // With flex_bg the table may lie partly or wholly outside this group, so only the part inside
    // is counted. If there is none, it_first stays -1.
    if (it <= end && it_end >= start) {
        it_first = (s64)((max(it, start) - start) >> bits);
        it_last = (s64)((min(it_end, end) - start) >> bits);
        overhead += (u32)(it_last - it_first + 1);
        // The table may begin in the last cluster of the base metadata. At 16 blocks per cluster,
        // 259 base blocks fill clusters 0 to 16, and a 512-block table right behind them covers 16
        // to 48: 17 + 33 - 1 = 49 clusters.
        if (base && it_first == (s64)base - 1) overhead--;
    }
    auto lone_cluster = [&](u64 blk, s64* c) {
        *c = -1;
        if (blk < start || blk > end) return false;
        *c = (s64)((blk - start) >> bits);
        // True only for a block in this group whose cluster is covered neither by the base
        // metadata nor by the inode table, so it costs a cluster of its own.
        return *c >= (s64)base && !(*c >= it_first && *c <= it_last && it_first >= 0);
    };
    s64 bbc, ibc;
    if (lone_cluster(ext4_gd_block_bitmap_loc(sb, gd), &bbc)) overhead++;
    // Both bitmaps may share one cluster, which is then counted only for the block bitmap.
    if (lone_cluster(ext4_gd_inode_bitmap_loc(sb, gd), &ibc) && ibc != bbc) overhead++;
    return ext4_group_cluster_count(sb, group) - overhead;
}

// The root reserve goes to the reserved owner, the reserved group, callers
// allowed to use it and CAP_SYS_RESOURCE; the reserved pool only to
// callers that ask for it.
bool ext4_free_clusters_available(ext4_mount_info* sbi, s64 n, unsigned flags) {
    s64 f, d;
    {
        // Both counters are read under one lock so that they belong to the same moment.
        spinlock_guard g(&sbi->s_counters_lock);
        f = sbi->s_freeclusters_counter;
        d = sbi->s_dirtyclusters_counter;
    }
    s64 v = atomic64_read(&sbi->s_resv_clusters);
    s64 r = (s64)(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + v;
    // With 1000 free, 100 dirty, a root reserve of 300 and a pool of 50, ordinary callers can get
    // up to 550 clusters, root-reserve users 850, and callers using the reserved pool 900.
    if (f >= n + r + d) return true;
    if (current_fsuid() == sbi->s_resuid || (sbi->s_resgid != 0 && in_group_p(sbi->s_resgid)) ||
        (flags & mb_use_root_blocks) || capable(CAP_SYS_RESOURCE)) {
        if (f >= n + d + v) return true;
    }
    if ((flags & mb_use_reserved) && f >= n + d) return true;
    return false;
}

// Claims clusters by raising the dirty count; the free count is not touched here. Later checks
// subtract the claim through that counter. -ENOSPC means nothing was added.
int ext4_free_clusters_claim(ext4_mount_info* sbi, s64 n, unsigned flags) {
    if (!ext4_free_clusters_available(sbi, n, flags)) return -ENOSPC;
    spinlock_guard g(&sbi->s_counters_lock);
    sbi->s_dirtyclusters_counter += n;
    return 0;
}

// Metadata blocks near goal; *count (1 when none is given) becomes what
// the allocator granted. Blocks of a delayed-allocation reservation were
// claimed already: the inode that is charged for them changes on disk.
u64 ext4_meta_blocks_alloc(handle_t* h, inode* i, u64 goal, unsigned flags, u32* count, int* errp) {
    ext4_alloc_request ar = {};
    ar.inode = i;
    ar.goal = goal;
    // Both a null count and a count of zero ask for one block.
    ar.len = count && *count ? *count : 1;
    ar.flags = flags;
    u64 block = ext4_mb_allocate_blocks(h, &ar, errp);
    // Written back even when the allocation fails, so callers should test the returned block and
    // not the count.
    if (count) *count = ar.len;
    if (block && (flags & mb_delalloc_reserved)) ext4_mark_inode_dirty(h, i);
    return block;
}
