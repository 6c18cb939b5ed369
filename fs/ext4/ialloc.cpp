// Inode allocation and freeing: the inode bitmaps (built for groups never
// written), the choice of a group, the descriptor counts and the new
// in-memory inode.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

#include "ext4.h"

namespace {

buffer_head* ext4_inode_bitmap_read(super_block* sb, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) return (buffer_head*)ERR_PTR(-EUCLEAN);
    u64 b = ext4_gd_inode_bitmap_loc(sb, gd);
    if (b <= ext4_first_data_block(sb) || b >= ext4_sb_blocks_count(sbi->s_es)) {
        ext4_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)b, group);
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, b, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) return (buffer_head*)ERR_PTR(-ENOMEM);
    if (bh->b_state & BS_EXT4_BITMAP_UPTODATE) return bh;
    bh_lock(bh);
    if (bh->b_state & BS_EXT4_BITMAP_UPTODATE) {
        unlock_buffer(bh);
        return bh;
    }
    if (ext4_gd_checksum_enabled(sb) && (gd->bg_flags.get() & EXT4_BG_INODE_UNINIT)) {
        u8* map = (u8*)bh->b_bytes;
        memset(map, 0, sb->s_blocksize);
        for (u32 k = sbi->s_inodes_per_group; k < sb->s_blocksize * 8; k++) ext4_le_bit_set(map, k);
        __atomic_fetch_or(&bh->b_state, BS_EXT4_BITMAP_UPTODATE | BS_UPTODATE, __ATOMIC_SEQ_CST);
        unlock_buffer(bh);
        return bh;
    }
    if (!(bh->b_state & BS_UPTODATE)) {
        int err = __bh_read(bh, REQ_META, true);
        if (err || !(bh->b_state & BS_UPTODATE)) {
            ext4_error_err(sb, EIO, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
                           (unsigned long long)b);
            __brelse(bh);
            return (buffer_head*)ERR_PTR(-EIO);
        }
    } else {
        unlock_buffer(bh);
    }
    if (!ext4_ibitmap_csum_ok(sb, gd, bh)) {
        ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group, (unsigned long long)b);
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EBADMSG);
    }
    __atomic_fetch_or(&bh->b_state, BS_EXT4_BITMAP_UPTODATE, __ATOMIC_SEQ_CST);
    return bh;
}

// Directories spread over the groups with more than the average of free
// inodes and blocks; other inodes stay in their parent's group.
u32 ext4_pick_group(super_block* sb, inode* dir, bool is_dir) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 ngroups = sbi->s_groups_count;
    u32 parent = EXT4_I(dir)->i_block_group;
    if (!is_dir) return parent;
    s64 avg_inodes = sbi->s_freeinodes_counter / ngroups;
    s64 avg_blocks = sbi->s_freeclusters_counter / ngroups;
    u32 start = dir->i_number == EXT4_ROOT_INO ? get_random_u32() % ngroups : parent;
    for (u32 k = 0; k < ngroups; k++) {
        u32 g = (start + k) % ngroups;
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (gd && ext4_gd_free_inodes(sb, gd) >= avg_inodes && ext4_gd_free_blocks(sb, gd) >= avg_blocks) return g;
    }
    return parent;
}

// Takes a free inode of group; its number, or 0.
u32 ext4_claim_inode(handle_t* h, super_block* sb, u32 group, bool is_dir, int* errp) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    *errp = 0;
    if (!gd || !ext4_gd_free_inodes(sb, gd)) return 0;
    buffer_head* bh = ext4_inode_bitmap_read(sb, group);
    if (IS_ERR(bh)) {
        *errp = (int)PTR_ERR(bh);
        return 0;
    }
    u8* map = (u8*)bh->b_bytes;
    u32 first = group == 0 ? sbi->s_first_ino - 1 : 0, bit = ~0u;
    for (u32 k = first; k < sbi->s_inodes_per_group; k++)
        if (!ext4_le_bit_test(map, k)) {
            bit = k;
            break;
        }
    if (bit == ~0u) {
        __brelse(bh);
        return 0;
    }
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (err) {
        __brelse(bh);
        *errp = err;
        return 0;
    }
    ext4_le_bit_set(map, bit);
    u16 fl = gd->bg_flags.get();
    if (ext4_gd_checksum_enabled(sb)) {
        if (fl & EXT4_BG_INODE_UNINIT) fl &= ~EXT4_BG_INODE_UNINIT;
        u32 unused = ext4_gd_itable_unused(sb, gd);
        if (bit >= sbi->s_inodes_per_group - unused) ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group - bit - 1);
    }
    gd->bg_flags = cpu_to_le16(fl);
    ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
    if (is_dir) ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) + 1);
    ext4_ibitmap_csum_set(sb, gd, bh);
    ext4_gd_checksum_set(sb, group, gd);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
    if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
    __brelse(bh);
    if (err) {
        *errp = err;
        return 0;
    }
    ext4_counters_add(sb, 0, -1, is_dir ? 1 : 0);
    ext4_flex_counts_add(sb, group, 0, -1, is_dir ? 1 : 0);
    return group * sbi->s_inodes_per_group + bit + 1;
}

// Flags a new inode takes from its directory.
#define EXT4_FL_INHERITED                                                                                          \
    (EXT4_SYNC_FL | EXT4_IMMUTABLE_FL | EXT4_APPEND_FL | EXT4_NOATIME_FL | EXT4_DIRSYNC_FL | EXT4_JOURNAL_DATA_FL | \
     0x00000001u | 0x00000002u | 0x00000004u | 0x00000040u | 0x00008000u | 0x00020000u | 0x20000000u)

}  // namespace

inode* ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal) {
    return __ext4_new_inode(idmap, h, dir, mode, name, goal, nullptr, 0);
}

// With an owner, the inode takes its user and group and exactly the given
// flags: nothing is inherited from dir (attribute inodes).
inode* __ext4_new_inode(mount_id_map* idmap, handle_t* h, inode* dir, u16 mode, const hashed_name* name, u32 goal,
                        inode* owner, u32 i_flags) {
    (void)name;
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
    mutex_lock(&sbi->s_ialloc_lock);
    u32 group = goal ? (goal - 1) / sbi->s_inodes_per_group : ext4_pick_group(sb, dir, is_dir);
    for (u32 k = 0; k < sbi->s_groups_count && !ino; k++) {
        ino = ext4_claim_inode(h, sb, (group + k) % sbi->s_groups_count, is_dir, &err);
        if (err) break;
    }
    mutex_unlock(&sbi->s_ialloc_lock);
    if (!ino) {
        iput(i);
        return (inode*)ERR_PTR(err ? err : -ENOSPC);
    }
    i->i_number = ino;
    ei->i_block_group = (ino - 1) / sbi->s_inodes_per_group;
    ei->i_last_alloc_group = ~0u;
    i->i_block_count = 0;
    timespec64 now = current_time(i);
    inode_set_atime_to_ts(i, now);
    inode_set_mtime_to_ts(i, now);
    inode_set_ctime_to_ts(i, now);
    ei->i_crtime = now;
    memset(ei->i_data, 0, sizeof(ei->i_data));
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;
    ei->i_dtime = 0;
    ei->i_file_acl = 0;
    ei->i_projid = EXT4_I(dir)->i_projid;
    u32 fl = (u32)EXT4_I(dir)->i_flags & EXT4_FL_INHERITED;
    if (!is_dir) fl &= ~EXT4_DIRSYNC_FL;
    if (!S_ISREG(mode) && !is_dir) fl &= EXT4_NOATIME_FL | EXT4_SYNC_FL;
    ei->i_flags = owner ? i_flags : fl;
    ext4_inode_vfs_flags_sync(i);
    ei->i_extra_isize = sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE
                            ? (u16)(sbi->s_want_extra_isize ? sbi->s_want_extra_isize : 32)
                            : 0;
    INIT_LIST_HEAD(&ei->i_orphan);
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
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 ino = i->i_number;
    if (ino < sbi->s_first_ino || ino > sbi->s_es->s_inodes_count.get()) {
        ext4_error(sb, "reserved or nonexistent inode %llu", (unsigned long long)ino);
        return -EUCLEAN;
    }
    u32 group = (u32)((ino - 1) / sbi->s_inodes_per_group), bit = (u32)((ino - 1) % sbi->s_inodes_per_group);
    bool is_dir = S_ISDIR(i->i_mode);
    mutex_lock(&sbi->s_ialloc_lock);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    buffer_head* bh = gd ? ext4_inode_bitmap_read(sb, group) : (buffer_head*)ERR_PTR(-EIO);
    int err = IS_ERR(bh) ? (int)PTR_ERR(bh) : 0;
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (!err) {
        u8* map = (u8*)bh->b_bytes;
        if (!ext4_le_bit_test(map, bit)) {
            ext4_report_group_error(__func__, __LINE__, sb, group, ino, 0, "bit already cleared for inode %llu",
                                    (unsigned long long)ino);
        } else {
            map[bit >> 3] &= (u8)~(1u << (bit & 7));
            ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) + 1);
            if (is_dir) ext4_gd_set_used_dirs(sb, gd, ext4_gd_used_dirs(sb, gd) - 1);
            ext4_ibitmap_csum_set(sb, gd, bh);
            ext4_gd_checksum_set(sb, group, gd);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
            if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
            if (!err) {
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
    if (!ino || ino > sbi->s_es->s_inodes_count.get()) return -EFSCORRUPTED;
    u32 group = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    if (!gd) return -EIO;
    buffer_head* bh = ext4_inode_bitmap_read(sb, group);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    u8* map = (u8*)bh->b_bytes;
    if (!ext4_le_bit_test(map, bit)) {
        ext4_le_bit_set(map, bit);
        u16 fl = gd->bg_flags.get();
        if (ext4_gd_checksum_enabled(sb)) {
            fl &= ~EXT4_BG_INODE_UNINIT;
            u32 unused = ext4_gd_itable_unused(sb, gd);
            if (bit >= sbi->s_inodes_per_group - unused)
                ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group - bit - 1);
        }
        gd->bg_flags = cpu_to_le16(fl);
        ext4_gd_set_free_inodes(sb, gd, ext4_gd_free_inodes(sb, gd) - 1);
        ext4_ibitmap_csum_set(sb, gd, bh);
        ext4_gd_checksum_set(sb, group, gd);
        mark_buffer_dirty(bh);
        mark_buffer_dirty(gdbh);
        sync_dirty_buffer(bh);
        sync_dirty_buffer(gdbh);
    }
    __brelse(bh);
    return 0;
}

// A new random generation, and the checksum seed that goes with it.
void ext4_inode_generation_reset(inode* i) {
    i->i_gen = get_random_u32();
    if (ext4_has_metadata_csum(i->i_sb)) {
        u8 le[4];
        put_unaligned_le32((u32)i->i_number, le);
        u32 c = crc32c(EXT4_SB(i->i_sb)->s_csum_seed, le, 4);
        put_unaligned_le32(i->i_gen, le);
        EXT4_I(i)->i_csum_seed = crc32c(c, le, 4);
    }
}
