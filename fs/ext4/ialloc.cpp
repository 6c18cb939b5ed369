// Inode allocation and freeing: the inode bitmaps (built for groups never
// written), the choice of a group, the descriptor counts and the new
// in-memory inode.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/user_namespace.h>

#include "ext4.h"

namespace {

// Bits from start up to the end of the bitmap block describe no inode:
// they are set.
void ext4_bitmap_pad_tail(u32 start, u32 end, u8* map) {
    // Single bits are set up to the next byte boundary, then whole bytes. With start 13 and end
    // 32, bits 13 to 15 go one by one and memset fills two bytes from byte 2. The end has to be a
    // multiple of 8, or its last bits would be missed.
    u32 k = start;
    for (; k < ((start + 7) & ~7u) && k < end; k++) ext4_le_bit_set(map, k);
    if (k < end) memset(map + (k >> 3), 0xff, (end - k) >> 3);
}

// A bitmap read from disk is checked once against its descriptor's
// checksum (not while a fast commit is replayed).
int ext4_validate_inode_bitmap(super_block* sb, ext4_group_desc* gd, u32 group, buffer_head* bh) {
    // The verified mark on the buffer makes later reads of a cached bitmap skip the checksum.
    if (buffer_verified(bh) || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)) return 0;
    if (ext4_group_ibitmap_bad(sb, group)) return -EUCLEAN;
    // Tested again under the group lock, because another reader may have verified the bitmap
    // meanwhile, after which its contents and checksum may be changing.
    ext4_group_lock(sb, group);
    bool ok = buffer_verified(bh) || ext4_ibitmap_csum_ok(sb, gd, bh);
    if (ok) set_buffer_verified(bh);
    ext4_group_unlock(sb, group);
    if (ok) return 0;
    ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group,
               (unsigned long long)bh->b_blocknr);
    // The flag makes later calls fail early at the test above, without repeating the checksum or
    // the error message.
    ext4_group_flag_bitmap_bad(sb, group, EXT4_GROUP_IBITMAP_CORRUPT);
    return -EBADMSG;
}

}  // namespace

namespace {

// An inode bitmap never written: no inode in use, the tail past the
// group's inodes set.
int ext4_init_inode_bitmap(super_block* sb, buffer_head* bh, u32, ext4_group_desc*) {
    u8* map = (u8*)bh->b_bytes;
    u32 ipg = EXT4_SB(sb)->s_inodes_per_group;
    // Clears whole bytes, rounding up; bits past the last inode in a shared byte are set again by
    // the padding that follows.
    memset(map, 0, (ipg + 7) / 8);
    ext4_bitmap_pad_tail(ipg, (u32)sb->s_blocksize * 8, map);
    return 0;
}

// What the shared bitmap reader needs to handle inode bitmaps: where the block lies, which flags
// mean unwritten and corrupt, how to build and check one, and the messages to print.
const ext4_bitmap_kind ext4_inode_bitmap_kind = {
    ext4_gd_inode_bitmap_loc,
    EXT4_BG_INODE_UNINIT,
    EXT4_GROUP_IBITMAP_CORRUPT,
    ext4_init_inode_bitmap,
    ext4_validate_inode_bitmap,
    "Invalid inode bitmap blk %llu in block_group %u",
    "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
    "Inode bitmap for bg 0 marked uninitialized",
    "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
    "ext4_read_inode_bitmap",
    "ext4_read_inode_bitmap",
};

}  // namespace

// Gives a referenced buffer that the caller releases with __brelse, or an error pointer, which
// must be tested with IS_ERR before use.
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group) {
    return ext4_bitmap_read(sb, group, &ext4_inode_bitmap_kind);
}

namespace {

// Free inodes, free clusters and directories of one unit of the Orlov
// search: a flex group when the volume has them, else a group.
struct orlov_stats {
    u32 free_inodes;
    u64 free_clusters;
    u32 used_dirs;
};

// Yields 0 when there is no flex group table, which makes the flex size 1. The searches rely on
// this to avoid indexing a null s_flex_groups.
u32 ext4_flex_bits(ext4_mount_info* sbi) { return sbi->s_flex_groups ? sbi->s_log_groups_per_flex : 0; }

void ext4_orlov_group_stats(super_block* sb, u32 unit, u32 flex_size, orlov_stats* st) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The meaning of unit follows flex_size: above 1 it indexes the flex group table, otherwise it
    // is a plain group number.
    if (flex_size > 1) {
        ext4_flex_group_counts* fg = sbi->s_flex_groups[unit];
        st->free_inodes = (u32)atomic_read(&fg->free_inodes);
        st->free_clusters = (u64)atomic64_read(&fg->free_clusters);
        st->used_dirs = (u32)atomic_read(&fg->used_dirs);
        return;
    }
    ext4_group_desc* gd = ext4_get_group_desc(sb, unit, nullptr);
    // A missing descriptor reads as a full unit, so both Orlov loops pass over it for lack of free
    // inodes.
    if (!gd) {
        *st = {};
        return;
    }
    st->free_inodes = ext4_gd_free_inodes(sb, gd);
    st->free_clusters = ext4_gd_free_blocks(sb, gd) >> sbi->s_cluster_bits;
    st->used_dirs = ext4_gd_used_dirs(sb, gd);
}

bool ext4_group_has_free_inodes(super_block* sb, u32 g) {
    ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
    return gd && ext4_gd_free_inodes(sb, gd);
}

// The last resort: from the parent's group on, a group with at least the
// average of free inodes, then one with any.
int ext4_orlov_fallback(super_block* sb, u32 parent_group, u32* group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 ngroups = sbi->s_groups_count;
    // Rounded down: 100 free inodes in 8 groups give a threshold of 12.
    s64 avefreei = sbi->s_freeinodes_counter / ngroups;
    // The second pass drops the threshold to 0, but the separate test for a nonzero count still
    // demands at least one free inode.
    for (int pass = 0; pass < 2; pass++, avefreei = 0) {
        for (u32 k = 0; k < ngroups; k++) {
            u32 g = (parent_group + k) % ngroups;
            ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
            if (gd && ext4_gd_free_inodes(sb, gd) && (s64)ext4_gd_free_inodes(sb, gd) >= avefreei) {
                *group = g;
                return 0;
            }
        }
    }
    return -ENOSPC;
}

// A chosen flex group stands for its first group with free inodes.
int ext4_orlov_resolve(super_block* sb, u32 unit, u32 flex_size, u32 parent_group, u32* group) {
    u32 ngroups = EXT4_SB(sb)->s_groups_count;
    if (flex_size <= 1) {
        *group = unit;
        return 0;
    }
    // Bounded by ngroups as well, because the last flex group may be shorter than the others.
    for (u32 g = unit * flex_size; g < (unit + 1) * flex_size && g < ngroups; g++)
        if (ext4_group_has_free_inodes(sb, g)) {
            *group = g;
            return 0;
        }
    // The flex counters may promise inodes that no descriptor of the unit shows; the search then
    // falls back to single groups.
    return ext4_orlov_fallback(sb, parent_group, group);
}

// Orlov's rule for directories: top-level directories go to the unit with
// the fewest directories among those with at least the average of free
// inodes and clusters, starting where the name's hash points; others stay
// near their parent while its unit is not crowded.
int ext4_orlov_find_group(super_block* sb, inode* parent, u32* group, u16 mode, const hashed_name* qstr) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 ngroups = sbi->s_groups_count;
    u32 ipg = sbi->s_inodes_per_group;
    u32 flex_bits = ext4_flex_bits(sbi);
    u32 flex_size = 1u << flex_bits;
    // Rounded up so that a partial last flex group counts: 20 groups in flex groups of 16 make 2
    // units.
    u32 units = flex_size > 1 ? (ngroups + flex_size - 1) >> flex_bits : ngroups;
    s64 freei = sbi->s_freeinodes_counter;
    u32 avefreei = (u32)(freei / units);
    // A counter below zero is taken as no free clusters; otherwise the unsigned average would
    // become huge and no unit would qualify.
    u64 avefreec = (u64)max<s64>(sbi->s_freeclusters_counter, 0) / units;
    s64 ndirs = sbi->s_dirs_counter;
    orlov_stats st;
    if (S_ISDIR(mode) && (parent == d_inode(sb->s_root) || (EXT4_I(parent)->i_flags & EXT4_TOPDIR_FL))) {
        u32 start;
        if (qstr) {
            ext4_hash_info hinfo = {};
            hinfo.hash_version = DX_HASH_HALF_MD4;
            hinfo.seed = sbi->s_hash_seed;
            // The hash serves just to spread names over the units, so this version is fixed and
            // need not match the one the directory is indexed with. The same name and seed give
            // the same starting unit for a given number of units.
            __ext4fs_dirhash(parent, (const char*)qstr->name, (int)qstr->len, &hinfo);
            start = hinfo.hash % units;
        } else {
            start = get_random_u32() % units;
        }
        // Starting at the inodes of one group means a unit with that many directories or more is
        // not picked here.
        u32 best_ndir = ipg, best = ~0u;
        for (u32 k = 0; k < units; k++) {
            u32 u = (start + k) % units;
            ext4_orlov_group_stats(sb, u, flex_size, &st);
            // Equal directory counts do not replace the best so far, so among ties the unit met
            // first from start wins.
            if (!st.free_inodes || st.used_dirs >= best_ndir || st.free_inodes < avefreei ||
                st.free_clusters < avefreec)
                continue;
            best = u;
            best_ndir = st.used_dirs;
        }
        if (best == ~0u) return ext4_orlov_fallback(sb, parent_group, group);
        return ext4_orlov_resolve(sb, best, flex_size, parent_group, group);
    }
    // A unit counts as crowded at the average number of directories plus a sixteenth of its
    // inodes. With 8192 inodes per group and flex groups of 16, that is the average plus 8192.
    u32 max_dirs = (u32)(ndirs / units) + ipg * flex_size / 16;
    // Free inodes may fall below the average by a quarter of the unit's inodes: 32768 with the
    // same figures. The floor of 1 keeps full units out.
    s64 min_inodes = (s64)avefreei - (s64)(ipg * flex_size / 4);
    if (min_inodes < 1) min_inodes = 1;
    // The same slack of a quarter for clusters, but with a floor of 0: a unit without free
    // clusters can still take a directory when the average is low.
    s64 min_clusters = (s64)avefreec - (s64)((u64)sbi->s_clusters_per_group * flex_size / 4);
    if (min_clusters < 0) min_clusters = 0;
    // Prefers the group chosen for the parent's previous child, which __ext4_new_inode records, so
    // that successive children stay together. It is a group number and has to be shifted into a
    // flex group number below.
    u32 from = EXT4_I(parent)->i_last_alloc_group != ~0u ? EXT4_I(parent)->i_last_alloc_group : parent_group;
    if (flex_size > 1) from >>= flex_bits;
    from %= units;
    for (u32 k = 0; k < units; k++) {
        u32 u = (from + k) % units;
        ext4_orlov_group_stats(sb, u, flex_size, &st);
        if (st.used_dirs >= max_dirs || (s64)st.free_inodes < min_inodes || (s64)st.free_clusters < min_clusters)
            continue;
        return ext4_orlov_resolve(sb, u, flex_size, parent_group, group);
    }
    return ext4_orlov_fallback(sb, parent_group, group);
}

// Other inodes stay near their parent: in its flex group, or in its group,
// else in a group found by quadratic probing, else in any group with room.
int ext4_inode_group_near_parent(super_block* sb, inode* parent, u32* group, u16 mode) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 ngroups = sbi->s_groups_count;
    u32 flex_bits = ext4_flex_bits(sbi);
    u32 flex_size = 1u << flex_bits;
    if (flex_size > 1) {
        u32 last = EXT4_I(parent)->i_last_alloc_group;
        // The flex size is a power of two, so masking gives the first group of the parent's flex
        // group: group 37 with size 16 gives 32.
        u32 base = parent_group & ~(flex_size - 1);
        // The first pass scans the parent's flex group, the second the one used for its last
        // child, if there is one. Setting last to the no-group mark afterwards lets the second
        // pass end the loop.
        for (int pass = 0; pass < 2; pass++) {
            for (u32 g = base; g < base + flex_size && g < ngroups; g++)
                if (ext4_group_has_free_inodes(sb, g)) {
                    *group = g;
                    return 0;
                }
            if (last == ~0u) break;
            base = last & ~(flex_size - 1);
            last = ~0u;
        }
        // Orlov's rules below the top level, without a name.
        return ext4_orlov_find_group(sb, parent, group, 0, nullptr);
    }
    // Asks for free blocks as well as a free inode, so that the file's data has a chance to lie
    // near its inode.
    auto roomy = [&](u32 g) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        return gd && ext4_gd_free_inodes(sb, gd) && ext4_gd_free_blocks(sb, gd);
    };
    if (roomy(parent_group)) {
        *group = parent_group;
        return 0;
    }
    // Adding the parent's inode number makes directories of the same group probe different groups,
    // so their overflow does not pile up in one place.
    u32 g = (u32)((parent_group + parent->i_number) % ngroups);
    // The step doubles: from group g the probes are g+1, g+3, g+7 and so on. As both g and step
    // are below ngroups, one subtraction is enough to wrap.
    for (u32 step = 1; step < ngroups; step <<= 1) {
        g += step;
        if (g >= ngroups) g -= ngroups;
        if (roomy(g)) {
            *group = g;
            return 0;
        }
    }
    // The linear scan gives up the demand for free blocks. It starts after the parent's group and
    // ends with that group itself, which may have inodes but no blocks.
    g = parent_group;
    for (u32 k = 0; k < ngroups; k++) {
        if (++g >= ngroups) g = 0;
        if (ext4_group_has_free_inodes(sb, g)) {
            *group = g;
            return 0;
        }
    }
    return -ENOSPC;
}

// Without a journal an inode freed less than a minute ago (six when its
// table block is still dirty) is not handed out again while another one is
// free: a checker could otherwise take the old and the new file for one.
bool ext4_inode_recently_deleted(super_block* sb, u32 group, u32 bit) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) return false;
    // Slots in a table part never used hold no old inode, so there is no deletion time to look at
    // and no need for the block.
    if (ext4_gd_checksum_enabled(sb) &&
        ((gd->bg_flags.get() & EXT4_BG_INODE_UNINIT) ||
         bit >= sbi->s_inodes_per_group - ext4_gd_itable_unused(sb, gd)))
        return false;
    u64 blk = ext4_gd_inode_table_loc(sb, gd) + bit / sbi->s_inodes_per_block;
    // Looks in the buffer cache alone; a table block that is not cached counts as not recently
    // deleted, which spares a disk read for each candidate.
    buffer_head* bh = bh_lookup_cached_sleeping((bdev*)sb->s_bdev, blk, (unsigned)sb->s_blocksize);
    if (!bh) return false;
    bool recent = false;
    if (bh->b_state & BS_UPTODATE) {
        const u8* raw = (const u8*)bh->b_bytes + (bit % sbi->s_inodes_per_block) * sbi->s_inode_size;
        u32 dtime = get_unaligned_le32(raw + offsetof(ext4_inode, i_dtime));
        u32 now = (u32)ktime_get_real_seconds();
        s32 recentcy = (bh->b_state & BS_DIRTY) ? 360 : 60;
        // Signed differences of 32-bit seconds keep the comparison right when the clock value
        // wraps. With a clean block and dtime 1000, the inode is recent at 1059 and free to use at
        // 1060; a dirty block extends that to 1359. A zero dtime means no deletion is recorded.
        recent = dtime && (s32)(dtime - now) < 0 && (s32)(now - (dtime + (u32)recentcy)) < 0;
    }
    __brelse(bh);
    return recent;
}

// The next free bit of a group's bitmap from *ino on (a recently deleted
// inode only when no other is free): true with the bit in *ino.
bool ext4_find_free_inode_bit(super_block* sb, u32 group, buffer_head* bitmap, u32* ino) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    const u8* map = (const u8*)bitmap->b_bytes;
    // With a journal this check is skipped, and the first clear bit is taken.
    bool check_recent = !sbi->s_journal;
    u32 recent = ~0u;
    for (u32 k = *ino; k < sbi->s_inodes_per_group; k++) {
        if (ext4_le_bit_test(map, k)) continue;
        if (check_recent && ext4_inode_recently_deleted(sb, group, k)) {
            recent = k;
            continue;
        }
        *ino = k;
        return true;
    }
    // Reached when each clear bit was recently freed, or none was found. Reusing the last such
    // inode is preferred to reporting the group as full.
    if (recent == ~0u) return false;
    *ino = recent;
    return true;
}

// A group that gets an inode gets its block bitmap written too: the one
// built in memory goes to disk and the descriptor's free count becomes
// the count right after initialisation. Without a handle (fast-commit
// replay) the bitmap is written at once.
int ext4_inode_group_init_blocks(handle_t* h, super_block* sb, u32 group, ext4_group_desc* gd) {
    // Without descriptor checksums the uninitialised flags are not used, so there is nothing to
    // do.
    if (!ext4_gd_checksum_enabled(sb) || !(gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT)) return 0;
    buffer_head* bbh = ext4_block_bitmap_read_sync(sb, group);
    if (IS_ERR(bbh)) return (int)PTR_ERR(bbh);
    int err = 0;
    if (h) {
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bbh, 0);
        if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bbh);
    } else {
        mark_buffer_dirty(bbh);
        err = sync_dirty_buffer(bbh);
    }
    if (!err) {
        ext4_group_lock(sb, group);
        // Tested again under the lock, since the flag may have been cleared since the first look;
        // setting the free count a second time would undo allocations made in between.
        if (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT) {
            gd->bg_flags = cpu_to_le16(gd->bg_flags.get() & ~EXT4_BG_BLOCK_UNINIT);
            ext4_gd_set_free_blocks(sb, gd, ext4_group_free_after_init(sb, group, gd));
            // The bitmap checksum is stored in the descriptor, so it has to precede the
            // descriptor's own checksum. The descriptor's buffer is not marked dirty here; both
            // callers do that after their own changes.
            ext4_bbitmap_csum_store(sb, gd, bbh);
            ext4_gd_checksum_update(sb, group, gd);
        }
        ext4_group_unlock(sb, group);
    }
    __brelse(bbh);
    return err;
}

// Takes a free inode of group from bit start on; its number, or 0.
u32 ext4_claim_inode(handle_t* h, super_block* sb, u32 group, u32 start, bool is_dir, int* errp) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    *errp = 0;
    if (!gd) {
        *errp = -EIO;
        return 0;
    }
    // A return of 0 with *errp still 0 means that this group has nothing to give, and the caller
    // goes on to the next. A nonzero *errp ends the whole search.
    if (!ext4_gd_free_inodes(sb, gd)) return 0;
    buffer_head* bh = ext4_read_inode_bitmap(sb, group);
    // An unreadable bitmap costs this group alone; the search continues elsewhere.
    if (IS_ERR(bh)) return 0;
    u8* map = (u8*)bh->b_bytes;
    u32 bit = start;
    if (!ext4_find_free_inode_bit(sb, group, bh, &bit)) {
        __brelse(bh);
        return 0;
    }
    // In group 0 the inode number is bit + 1. The reserved inodes must be marked in use, so a
    // clear bit among them shows a damaged bitmap, and the group is given up.
    if (group == 0 && bit + 1 < sbi->s_first_ino) {
        ext4_error(sb, "reserved inode found cleared - inode=%lu", (unsigned long)(bit + 1));
        ext4_group_flag_bitmap_bad(sb, group, EXT4_GROUP_IBITMAP_CORRUPT);
        __brelse(bh);
        return 0;
    }
    // The journal needs write access to both buffers before they change. These calls and the block
    // bitmap setup come before the bit is set, so a failure up to here leaves the inode bitmap as
    // it was.
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (!err) err = ext4_inode_group_init_blocks(h, sb, group, gd);
    if (err) {
        __brelse(bh);
        *errp = err;
        return 0;
    }
    // The table's unused tail shrinks while no one zeroes it.
    rw_semaphore* alloc_sem = nullptr;
    if (ext4_gd_checksum_enabled(sb) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        alloc_sem = ext4_group_alloc_sem(sb, group);
        if (!alloc_sem) {
            __brelse(bh);
            *errp = -EUCLEAN;
            return 0;
        }
        down_read(alloc_sem);
    }
    ext4_le_bit_set(map, bit);
    u16 fl = gd->bg_flags.get();
    if (ext4_gd_checksum_enabled(sb)) {
        if (fl & EXT4_BG_INODE_UNINIT) fl &= ~EXT4_BG_INODE_UNINIT;
        u32 unused = ext4_gd_itable_unused(sb, gd);
        // The unused count covers the end of the table, so taking a bit inside it shrinks it to
        // what follows that bit. With 8192 inodes and 8000 unused, bit 200 lies past the 192 in
        // use and leaves 7991; bit 100 changes nothing.
        if (bit >= sbi->s_inodes_per_group - unused) ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group - bit - 1);
    }
    gd->bg_flags = cpu_to_le16(fl);
    if (alloc_sem) up_read(alloc_sem);
    ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
    if (is_dir) ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) + 1);
    // Both checksums follow the last change to bitmap and descriptor, and the bitmap's goes first
    // because the descriptor's covers it.
    ext4_ibitmap_csum_store(sb, gd, bh);
    ext4_gd_checksum_update(sb, group, gd);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
    if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
    __brelse(bh);
    if (err) {
        *errp = err;
        return 0;
    }
    // The volume and flex group totals move once both buffers are accepted as dirty; the next
    // Orlov search reads them.
    ext4_counters_add(sb, 0, -1, is_dir ? 1 : 0);
    ext4_flex_counts_add(sb, group, 0, -1, is_dir ? 1 : 0);
    // Inode numbers start at 1: with 8192 inodes per group, bit 7 of group 1 is inode 8200.
    return group * sbi->s_inodes_per_group + bit + 1;
}

// Flags a new inode takes from its directory.
#define EXT4_FL_INHERITED                                                                                          \
    (EXT4_SYNC_FL | EXT4_IMMUTABLE_FL | EXT4_APPEND_FL | EXT4_NOATIME_FL | EXT4_DIRSYNC_FL | EXT4_JOURNAL_DATA_FL | \
     0x00000001u | 0x00000002u | 0x00000004u | 0x00000040u | 0x00008000u | 0x00020000u | 0x20000000u)

}  // namespace

// The ordinary form, without an owner, so that flags and ACLs come from dir.
inode* ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal) {
    return __ext4_new_inode(idmap, h, dir, mode, name, goal, nullptr, 0);
}

// With an owner, the inode takes its user and group and exactly the given
// flags: nothing is inherited from dir (attribute inodes).
inode* __ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal,
                        inode* owner, u32 i_flags) {
    super_block* sb = dir->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    int err = ext4_fs_stopped_errno(sb);
    if (err) return (inode*)ERR_PTR(err);
    inode* i = new_inode(sb);
    if (!i) return (inode*)ERR_PTR(-ENOMEM);
    ext4_incore_inode* ei = EXT4_I(i);
    inode_init_owner(idmap, i, dir, mode);
    if (owner) {
        i->i_owner = owner->i_owner;
        i->i_group = owner->i_group;
    }
    bool is_dir = S_ISDIR(mode);
    u32 ino = 0;
    // Held from the choice of a group until the bit is set, so two creations cannot find the same
    // clear bit. ext4_free_inode takes the same lock.
    mutex_lock(&sbi->s_ialloc_lock);
    u32 group = 0, start = 0;
    if (!goal) goal = sbi->s_inode_goal;
    // A goal names an exact inode to start from: 8200 with 8192 inodes per group gives group 1,
    // bit 7. A goal beyond the last inode is ignored and the normal search runs.
    if (goal && goal <= sbi->s_es->s_inodes_count.get()) {
        group = (goal - 1) / sbi->s_inodes_per_group;
        start = (goal - 1) % sbi->s_inodes_per_group;
    } else if (is_dir) {
        err = ext4_orlov_find_group(sb, dir, &group, mode, name);
    } else {
        err = ext4_inode_group_near_parent(sb, dir, &group, mode);
    }
    // Remembered for the next child of dir, since both group searches consult it. It is the group
    // chosen, although the loop below may end up taking the inode from a later one.
    if (!err) EXT4_I(dir)->i_last_alloc_group = group;
    // Visits each group at most once, wrapping at the end, until an inode is claimed or an error
    // is set. The start bit applies to the first group; the others are searched from bit 0.
    for (u32 k = 0; k < sbi->s_groups_count && !ino && !err; k++) {
        ino = ext4_claim_inode(h, sb, group, start, is_dir, &err);
        start = 0;
        if (++group == sbi->s_groups_count) group = 0;
    }
    mutex_unlock(&sbi->s_ialloc_lock);
    if (!ino) {
        iput(i);
        // Without an error code the walk simply found no free inode, which is reported as a full
        // volume.
        return (inode*)ERR_PTR(err ? err : -ENOSPC);
    }
    i->i_number = ino;
    ei->i_block_group = (ino - 1) / sbi->s_inodes_per_group;
    // Marks that no child has been placed yet, so the searches use the directory's own group.
    ei->i_last_alloc_group = ~0u;
    i->i_block_count = 0;
    timespec64 now = current_time(i);
    inode_set_atime_to_ts(i, now);
    inode_set_mtime_to_ts(i, now);
    inode_set_ctime_to_ts(i, now);
    ei->i_crtime = now;
    // Must come before the extent tree is set up in this same area further down.
    memset(ei->i_data, 0, sizeof(ei->i_data));
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;
    ei->i_dtime = 0;
    ei->i_file_acl = 0;
    ei->i_projid = EXT4_I(dir)->i_projid;
    u32 fl = (u32)EXT4_I(dir)->i_flags & EXT4_FL_INHERITED;
    // Synchronous directory updates make sense for directories alone. Types other than regular
    // files and directories keep at most the noatime and sync flags.
    if (!is_dir) fl &= ~EXT4_DIRSYNC_FL;
    if (!S_ISREG(mode) && !is_dir) fl &= EXT4_NOATIME_FL | EXT4_SYNC_FL;
    ei->i_flags = owner ? i_flags : fl;
    ext4_inode_vfs_flags_sync(i);
    // Inodes of the original size have no room for extra fields and record 0; larger ones use the
    // mount's wanted size, or 32 bytes if none is set.
    ei->i_extra_isize = sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE
                            ? (u16)(sbi->s_want_extra_isize ? sbi->s_want_extra_isize : 32)
                            : 0;
    INIT_LIST_HEAD(&ei->i_orphan);
    // Needs i_number to be set already, because the checksum seed mixes the number with the new
    // generation.
    ext4_inode_generation_reset(i);
    if ((S_ISREG(mode) || is_dir || S_ISLNK(mode)) && ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
        ei->i_flags |= EXT4_EXTENTS_FL;
        ext4_ext_tree_init(i);
    }
    // A new file's first bytes, or a new directory's names, may stay in the
    // inode (see the inline writes); attribute inodes never do.
    if ((S_ISREG(mode) || is_dir) && !owner && ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA) &&
        sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE)
        ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    if (jbd2_journal* j = sbi->s_journal) {
        // ext4_sync_file later commits the transaction named by these ids, so a sync right after
        // creation has to find the one that carries the new inode. With no running transaction the
        // journal's last committed sequence stands in.
        u32 tid = j->j_running_transaction ? j->j_running_transaction->t_tid : j->j_commit_sequence;
        ei->i_sync_tid = ei->i_datasync_tid = tid;
    }
    set_nlink(i, 1);
    if (insert_inode_locked(i) < 0) {
        ext4_error(sb, "failed to insert inode %u: doubly allocated?", ino);
        err = -EUCLEAN;
        goto fail_drop;
    }
    ext4_set_inode_state(i, EXT4_STATE_NEW);
    err = ext4_mark_inode_dirty(h, i);
    if (!err && !owner) err = ext4_acl_inherit(h, i, dir);
    if (err) goto fail_unlock;
    return i;
// The inode is already hashed and locked as new, so it is unlocked before the last put. The
// cleared link count makes that put treat it as deleted.
fail_unlock:
    clear_nlink(i);
    unlock_new_inode(i);
    iput(i);
    return (inode*)ERR_PTR(err);
fail_drop:
    clear_nlink(i);
    iput(i);
    return (inode*)ERR_PTR(err);
}

// Returns an evicted inode's number to its group.
int ext4_free_inode(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", __func__, __LINE__);
        return 0;
    }
    // A number still named or still held is not given away.
    u64 ino = i->i_number;
    int refs = atomic_read(&i->i_refs);
    // The caller's own reference is the one allowed; more means someone still uses the inode. This
    // case and a remaining link are logged but return 0, and the number stays taken.
    if (refs > 1) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: count=%d", __func__, __LINE__, (unsigned long long)ino, refs);
        return 0;
    }
    if (i->i_nlink) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: nlink=%d\n", __func__, __LINE__, (unsigned long long)ino,
                 (int)i->i_nlink);
        return 0;
    }
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Also keeps the group and bit computed below within the volume.
    if (ino < sbi->s_first_ino || ino > sbi->s_es->s_inodes_count.get()) {
        ext4_error(sb, "reserved or nonexistent inode %llu", (unsigned long long)ino);
        return -EUCLEAN;
    }
    u32 group = (u32)((ino - 1) / sbi->s_inodes_per_group), bit = (u32)((ino - 1) % sbi->s_inodes_per_group);
    bool is_dir = S_ISDIR(i->i_mode);
    // Shared with inode creation, so the bit, the counts and the checksums change together with
    // respect to a claim.
    mutex_lock(&sbi->s_ialloc_lock);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    // A missing descriptor becomes an error pointer too, so both failures take the same path and
    // the release at the end needs a single test.
    buffer_head* bh = gd ? ext4_read_inode_bitmap(sb, group) : (buffer_head*)ERR_PTR(-EIO);
    int err = IS_ERR(bh) ? (int)PTR_ERR(bh) : 0;
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (!err) {
        u8* map = (u8*)bh->b_bytes;
        // Counting the inode as free a second time would spoil the totals, so nothing is changed
        // but the corrupt mark on the group. The return value stays 0.
        if (!ext4_le_bit_test(map, bit)) {
            ext4_report_group_error(__func__, __LINE__, sb, group, ino, 0, "bit already cleared for inode %llu",
                                    (unsigned long long)ino);
            ext4_group_flag_bitmap_bad(sb, group, EXT4_GROUP_IBITMAP_CORRUPT);
        } else {
            // Bits are numbered from the low end of each byte: bit 10 is mask 4 of byte 1.
            map[bit >> 3] &= (u8)~(1u << (bit & 7));
            ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) + 1);
            if (is_dir) ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) - 1);
            ext4_ibitmap_csum_store(sb, gd, bh);
            ext4_gd_checksum_update(sb, group, gd);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
            if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
            if (!err) {
                // Mirrors the claim: the totals change after both buffers are accepted as dirty,
                // with the directory count lowered for a directory.
                ext4_counters_add(sb, 0, 1, is_dir ? -1 : 0);
                ext4_flex_counts_add(sb, group, 0, 1, is_dir ? -1 : 0);
            }
        }
    }
    if (!IS_ERR(bh)) __brelse(bh);
    mutex_unlock(&sbi->s_ialloc_lock);
    return err;
}

// The inode's number taken in its group's bitmap (an inode a fast commit
// created).
int ext4_mark_inode_used(super_block* sb, u32 ino) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (ino < sbi->s_first_ino || ino > sbi->s_es->s_inodes_count.get()) return -EFSCORRUPTED;
    u32 group = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
    buffer_head* bh = ext4_read_inode_bitmap(sb, group);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    u8* map = (u8*)bh->b_bytes;
    buffer_head* gdbh = nullptr;
    // A null gd with the bit set means the number is already taken, and the function returns 0
    // without a change, so replaying the same creation twice does no harm. A null gd with the bit
    // clear is an error.
    ext4_group_desc* gd = ext4_le_bit_test(map, bit) ? nullptr : ext4_get_group_desc(sb, group, &gdbh);
    if (!ext4_le_bit_test(map, bit) && !gd) {
        __brelse(bh);
        return -EINVAL;
    }
    if (gd) {
        // The null handle makes the block bitmap go to disk at once instead of through the
        // journal.
        int err = ext4_inode_group_init_blocks(nullptr, sb, group, gd);
        if (err) {
            __brelse(bh);
            return err;
        }
        ext4_le_bit_set(map, bit);
        u16 fl = gd->bg_flags.get();
        if (ext4_gd_checksum_enabled(sb)) {
            fl &= ~EXT4_BG_INODE_UNINIT;
            u32 unused = ext4_gd_itable_unused(sb, gd);
            // The unused tail shrinks by the same rule as in ext4_claim_inode, so that this
            // inode's slot is no longer taken for one never written.
            if (bit >= sbi->s_inodes_per_group - unused)
                ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group - bit - 1);
        }
        gd->bg_flags = cpu_to_le16(fl);
        ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
        ext4_ibitmap_csum_store(sb, gd, bh);
        ext4_gd_checksum_update(sb, group, gd);
        mark_buffer_dirty(bh);
        mark_buffer_dirty(gdbh);
        // Replay runs without a transaction here, so bitmap and descriptor are written and waited
        // for directly.
        sync_dirty_buffer(bh);
        sync_dirty_buffer(gdbh);
    }
    __brelse(bh);
    return 0;
}

// A new random generation, and the checksum seed that goes with it.
u32 ext4_inode_csum_seed(inode* i, u32 gen) {
    // The values are hashed in little-endian bytes, so the seed is the same on every machine. It
    // chains the volume's seed, the inode number and the generation, which ties an inode's
    // checksum to its place and its current life.
    u8 le[4];
    put_unaligned_le32((u32)i->i_number, le);
    u32 c = crc32c(EXT4_SB(i->i_sb)->s_csum_seed, le, 4);
    put_unaligned_le32(gen, le);
    return crc32c(c, le, 4);
}

// Generation and seed have to change together: with a stale seed, the checksums computed for this
// inode would no longer match its generation.
void ext4_inode_generation_set(inode* i, u32 gen) {
    i->i_gen = gen;
    if (ext4_has_metadata_csum(i->i_sb)) EXT4_I(i)->i_csum_seed = ext4_inode_csum_seed(i, gen);
}

// A fresh random generation lets a reused inode number be told apart from its former file, for
// instance in a stale file handle.
void ext4_inode_generation_reset(inode* i) { ext4_inode_generation_set(i, get_random_u32()); }

// A descriptor count summed over the groups (a missing descriptor counts 0).
static u64 ext4_sum_descriptors(super_block* sb, u32 (*count)(super_block*, const ext4_group_desc*)) {
    u64 n = 0;
    // Reads each group's descriptor in turn, so the cost grows with the size of the volume; no
    // lock is taken, and the sum is a snapshot.
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (gd) n += count(sb, gd);
    }
    return n;
}

u64 ext4_sum_free_inodes(super_block* sb) { return ext4_sum_descriptors(sb, ext4_gd_free_inodes); }

u64 ext4_sum_used_dirs(super_block* sb) { return ext4_sum_descriptors(sb, ext4_gd_used_dirs); }

// An inode of the orphan list, loaded at mount: its number must be in use,
// and a damaged one is refused rather than deleted.
inode* ext4_orphan_get(super_block* sb, u32 ino) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 max_ino = sbi->s_es->s_inodes_count.get();
    // The range test comes first, since ino 0 would wrap in the subtraction below and give a
    // meaningless group.
    if (ino < sbi->s_first_ino || ino > max_ino) goto bad_orphan;
    {
        u32 group = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
        buffer_head* bh = ext4_read_inode_bitmap(sb, group);
        if (IS_ERR(bh)) return (inode*)bh;
        int set = ext4_le_bit_test((const u8*)bh->b_bytes, bit);
        // A number marked free must not be loaded: its table slot may hold an old inode, and
        // cleaning that up could release blocks that now belong to another file.
        if (!set) {
            ext4_warning(sb, "bad orphan inode %lu", (unsigned long)ino);
            printk(KERN_ERR "ext4_test_bit(bit=%d, block=%llu) = %d\n", (int)bit,
                   (unsigned long long)bh->b_blocknr, set);
            __brelse(bh);
            return (inode*)ERR_PTR(-EUCLEAN);
        }
        __brelse(bh);
    }
    {
        inode* i = ext4_iget(sb, ino, EXT4_IGET_ORPHAN);
        if (IS_ERR(i)) {
            int err = (int)PTR_ERR(i);
            ext4_error_err(sb, -err, "couldn't read orphan inode %lu (err %d)", (unsigned long)ino, err);
            return i;
        }
        // While an inode is on the orphan list, its deletion time field holds the number of the
        // next orphan, with 0 at the end.
        u32 next = EXT4_I(i)->i_dtime;
        bool can_truncate = S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode);
        // An orphan that still has links is waiting for a truncate, so it must be of a type that
        // can be truncated; one without links is to be deleted and may be of any type. A next
        // number beyond the last inode shows a damaged list.
        if ((i->i_nlink && !can_truncate) || is_bad_inode(i) || next > max_ino) {
            ext4_warning(sb, "bad orphan inode %lu", (unsigned long)ino);
            printk(KERN_ERR "is_bad_inode(inode)=%d\n", (int)is_bad_inode(i));
            printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", next);
            printk(KERN_ERR "max_ino=%lu\n", (unsigned long)max_ino);
            printk(KERN_ERR "i_nlink=%u\n", (unsigned)i->i_nlink);
            // Nothing of a refused orphan is freed.
            if (!i->i_nlink) i->i_block_count = 0;
            iput(i);
            return (inode*)ERR_PTR(-EUCLEAN);
        }
        return i;
    }
bad_orphan:
    ext4_warning(sb, "bad orphan inode %lu", (unsigned long)ino);
    return (inode*)ERR_PTR(-EUCLEAN);
}
