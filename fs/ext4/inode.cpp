// ext4 inodes: their slot in the inode table, the record's checksum and
// decoding, reading an inode into the cache with every validity check, and
// block mapping (through the extent-status cache and the extent tree),
// buffers of file blocks and the mapping answers of the iomap layer.
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/iomap.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/writeback.h>

#include "ext4.h"

// ---- locating an inode ----

// The table block of an inode, and its group and offset in the location.
static int ext4_inode_table_block(super_block* sb, u64 ino, ext4_iloc* iloc, u64* block, u64* table,
                                  ext4_group_desc** gdp) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Cleared before any check, so a caller that gets an error can test iloc->bh and release a
    // buffer only if one was taken. The bad path of __ext4_iget depends on this.
    iloc->bh = nullptr;
    if (ino < EXT4_ROOT_INO || ino > sbi->s_es->s_inodes_count.get()) return -EUCLEAN;
    // Inode numbers start at 1, hence the minus one. With 8192 inodes per group, 16 per block and
    // 256-byte records, inode 8210 gives group 1 and index 17, so the record sits at table block +
    // 1, offset 256.
    iloc->block_group = (u32)((ino - 1) / sbi->s_inodes_per_group);
    ext4_group_desc* gd = ext4_get_group_desc(sb, iloc->block_group, nullptr);
    if (!gd) return -EIO;
    u32 index = (u32)((ino - 1) % sbi->s_inodes_per_group);
    iloc->offset = (index % sbi->s_inodes_per_block) * sbi->s_inode_size;
    *table = ext4_gd_inode_table_loc(sb, gd);
    // The descriptor comes from disk, so the table's start is checked against the volume before a
    // block address is computed from it. The range is open at both ends: the first data block
    // itself is refused too.
    if (*table <= ext4_first_data_block(sb) || *table >= ext4_sb_blocks_count(sbi->s_es)) {
        ext4_error(sb, "Invalid inode table block %llu in block_group %u", (unsigned long long)*table,
                   iloc->block_group);
        return -EUCLEAN;
    }
    *block = *table + index / sbi->s_inodes_per_block;
    *gdp = gd;
    return 0;
}

// On success iloc->bh holds a referenced, up-to-date buffer that the caller must release.
// ret_block is written only when the read itself fails; a missing group descriptor also gives -EIO
// but leaves it alone, so callers preset it to 0.
int __ext4_get_inode_loc(super_block* sb, u64 ino, inode* i, ext4_iloc* iloc, u64* ret_block) {
    (void)i;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 block, table;
    ext4_group_desc* gd;
    int ret = ext4_inode_table_block(sb, ino, iloc, &block, &table, &gd);
    if (ret) return ret;
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) return -ENOMEM;
    if (!(bh->b_state & BS_UPTODATE)) {
        bh_lock(bh);
        // Tested again under the lock, because another task may have finished reading the block
        // between the first test and bh_lock.
        if (bh->b_state & BS_UPTODATE) {
            unlock_buffer(bh);
        } else {
            // Read ahead the neighbouring table blocks that are in use.
            u32 ra = sbi->s_inode_readahead_blks;
            if (ra) {
                // The window is aligned down to a multiple of ra, which works only for a power of
                // two. With ra 32, block 1077 gives a window from 1056; if the table starts at
                // 1070, the window starts there instead.
                u64 b = block & ~(u64)(ra - 1);
                if (b < table) b = table;
                u32 used = sbi->s_inodes_per_group;
                // The count of unused records is believed only when group descriptors carry
                // checksums. Otherwise the whole table counts as in use and may be read ahead.
                if (ext4_gd_checksum_enabled(sb)) used -= ext4_gd_itable_unused(sb, gd);
                u64 end = min<u64>(b + ra, table + used / sbi->s_inodes_per_block);
                for (; b <= end; b++)
                    if (b != block) ext4_meta_readahead_pinned(sb, b);
            }
            // The buffer lock taken above goes with the read, so this branch has no unlock_buffer.
            // The last argument makes the call wait, and the state bit is tested as well as the
            // return value.
            int err = __bh_read(bh, REQ_META, true);
            if (err || !(bh->b_state & BS_UPTODATE)) {
                if (ret_block) *ret_block = block;
                __brelse(bh);
                return -EIO;
            }
        }
    }
    iloc->bh = bh;
    return 0;
}

// Fast-commit replay locates inodes without reports: a failure ends the
// replay.
int ext4_inode_locate_for_replay(super_block* sb, u64 ino, ext4_iloc* iloc) {
    return __ext4_get_inode_loc(sb, ino, nullptr, iloc, nullptr);
}

// Only from the buffer cache: fast commits take their snapshots while
// the journal's updates wait, where no read may run.
int ext4_get_inode_loc_noio(inode* i, ext4_iloc* iloc) {
    super_block* sb = i->i_sb;
    u64 block, table;
    ext4_group_desc* gd;
    int ret = ext4_inode_table_block(sb, i->i_number, iloc, &block, &table, &gd);
    if (ret) return ret;
    // A block that is absent and one that is cached but not yet read both give -EAGAIN, which
    // keeps "not available now" apart from the errors for a bad inode number or a bad table.
    buffer_head* bh = bh_lookup_cached((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh) return -EAGAIN;
    if (!(bh->b_state & BS_UPTODATE)) {
        __brelse(bh);
        return -EAGAIN;
    }
    iloc->bh = bh;
    return 0;
}

// Adds a report to the plain lookup, for -EIO only. The reported block is 0 when the failure came
// before a table block was known.
int ext4_get_inode_loc(inode* i, ext4_iloc* iloc) {
    u64 block = 0;
    int err = __ext4_get_inode_loc(i->i_sb, i->i_number, i, iloc, &block);
    if (err == -EIO) ext4_error_inode(i, block, EIO, "unable to read itable block");
    return err;
}

// ---- the record ----

u32 ext4_inode_csum(inode* i, const ext4_inode* raw, ext4_incore_inode* ei) {
    // The checksum covers the whole slot with its own two halves, at 0x7C and 0x82, taken as zero.
    // The stored value therefore does not affect the result, and the same function serves for
    // verifying and for filling in. A 256-byte record with a large enough extra area feeds 124 + 2
    // + 2 bytes, then 2 + 2 + 124. The seed in ei must be set beforehand.
    u32 size = EXT4_SB(i->i_sb)->s_inode_size;
    const u8* p = (const u8*)raw;
    static const u8 zero[2] = {0, 0};
    u32 c = crc32c(ei->i_csum_seed, p, 0x7C);
    c = crc32c(c, zero, 2);
    c = crc32c(c, p + 0x7E, 2);
    if (size > EXT4_GOOD_OLD_INODE_SIZE) {
        c = crc32c(c, p + 0x80, 2);
        // The high half exists only if the extra area reaches past it, which takes 4 bytes. In a
        // smaller area the bytes at 0x82 are ordinary content and are summed as they stand.
        if (raw->i_extra_isize.get() >= 4) {
            c = crc32c(c, zero, 2);
            c = crc32c(c, p + 0x84, size - 0x84);
        } else {
            c = crc32c(c, p + 0x82, size - 0x82);
        }
    }
    return c;
}

bool ext4_inode_csum_verify(inode* i, const ext4_inode* raw, ext4_incore_inode* ei) {
    super_block* sb = i->i_sb;
    if (!ext4_has_metadata_csum(sb) || EXT4_SB(sb)->s_es->s_creator_os.get() != 0) return true;
    u32 provided = raw->i_checksum_lo.get();
    u32 calc = ext4_inode_csum(i, raw, ei);
    // Without room for the high half only 16 bits were stored, so the computed value is cut to its
    // low 16 bits before the comparison. The condition has to match the one under which
    // ext4_inode_encode stores the high half.
    if (EXT4_SB(sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && raw->i_extra_isize.get() >= 4)
        provided |= (u32)raw->i_checksum_hi.get() << 16;
    else
        calc &= 0xFFFF;
    return provided == calc;
}

// Seconds and nanoseconds from a base word and its extra word.
static timespec64 time_decode(le32 base, const le32* extra) {
    timespec64 t;
    // The base word is signed, and the low two bits of the extra word add multiples of 2^32
    // seconds; the other 30 bits are nanoseconds. Base 0x80000000 with extra 1 gives -2147483648 +
    // 4294967296 = 2147483648, one second past the signed 32-bit range. Without an extra word the
    // base stands alone.
    t.tv_sec = (s64)(s32)base.get();
    t.tv_nsec = 0;
    if (extra) {
        u32 x = extra->get();
        t.tv_sec += (s64)(x & 3) << 32;
        t.tv_nsec = x >> 2;
    }
    return t;
}

static u64 ext4_inode_blocks(const ext4_inode* raw, inode* i) {
    super_block* sb = i->i_sb;
    // The result is in 512-byte sectors. With the huge-file flag on the inode the stored number
    // counts file system blocks: at 4096 bytes the shift is 3, so 10 becomes 80. The flag is read
    // from the in-memory inode, so i_flags must be loaded before this runs.
    u64 blocks = raw->i_blocks_lo.get();
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)) {
        blocks |= (u64)raw->i_blocks_high.get() << 32;
        if (ext4_test_inode_flag(i, EXT4_HUGE_FILE_FL)) return blocks << (sb->s_blocksize_bits - 9);
    }
    return blocks;
}

void ext4_inode_vfs_flags_sync(inode* i) {
    u32 fl = (u32)EXT4_I(i)->i_flags, v = 0;
    if (fl & EXT4_SYNC_FL) v |= INODE_FL_SYNC;
    if (fl & EXT4_IMMUTABLE_FL) v |= INODE_FL_IMMUTABLE;
    if (fl & EXT4_APPEND_FL) v |= INODE_FL_APPEND;
    if (fl & EXT4_NOATIME_FL) v |= INODE_FL_NOATIME;
    if (fl & EXT4_DIRSYNC_FL) v |= INODE_FL_DIRSYNC;
    // The mask names all five flags, not just those found set, so a flag cleared in i_flags is
    // cleared in the VFS inode as well.
    inode_set_flags(i, v, INODE_FL_SYNC | INODE_FL_IMMUTABLE | INODE_FL_APPEND | INODE_FL_NOATIME | INODE_FL_DIRSYNC);
}

bool ext4_symlink_target_inline(inode* i) {
    // With this feature the size alone decides: a target of 1 to 59 bytes fits the 60 bytes of the
    // block array. The block count is not consulted.
    if (ext4_has_incompat(i->i_sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
        return i->i_size > 0 && i->i_size < EXT4_N_BLOCKS * 4;
    if (ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL)) return false;
    // Otherwise the target is inline when the inode owns no blocks beyond its attribute block. At
    // 4096-byte blocks and one block per cluster that block accounts for 8 sectors, so a count of
    // 8 with an attribute block, or 0 without one, means inline.
    u64 ea_blocks = EXT4_I(i)->i_file_acl ? (i->i_sb->s_blocksize >> 9) << EXT4_SB(i->i_sb)->s_cluster_bits : 0;
    return i->i_block_count == ea_blocks;
}


// Journalled data has its own table; delayed allocation serves the other
// files on mounts that have it, and the rest allocate at write_begin.
void ext4_select_aops(inode* i) {
    // Journalled data is tested first, so it wins even on a mount with delayed allocation.
    if (ext4_data_is_journalled(i)) i->i_own_mapping.a_ops = &ext4_journalled_mapping_ops;
    else if (test_opt(i->i_sb, EXT4_MOUNT_DELALLOC)) i->i_own_mapping.a_ops = &ext4_delalloc_mapping_ops;
    else i->i_own_mapping.a_ops = &ext4_ordered_mapping_ops;
}

// ---- reading an inode ----

inode* __ext4_iget(super_block* sb, u64 ino, unsigned flags, const char* function, unsigned line) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // Reserved inodes other than the root, and the quota and orphan-file inodes, are given only to
    // callers that pass EXT4_IGET_SPECIAL. The range test applies to every caller. A number from a
    // file handle may simply be outdated, so it gets -ESTALE with no error report on the file
    // system.
    if ((!(flags & EXT4_IGET_SPECIAL) &&
         ((ino < sbi->s_first_ino && ino != EXT4_ROOT_INO) || ino == es->s_usr_quota_inum.get() ||
          ino == es->s_grp_quota_inum.get() || ino == es->s_prj_quota_inum.get() ||
          ino == es->s_orphan_file_inum.get())) ||
        ino < EXT4_ROOT_INO || ino > es->s_inodes_count.get()) {
        if (flags & EXT4_IGET_HANDLE) return (inode*)ERR_PTR(-ESTALE);
        ext4_report_fs_error(sb, function, line, false, EUCLEAN, 0, "inode #%lu: comm %s: iget: illegal inode #",
                             (unsigned long)ino, current->comm);
        return (inode*)ERR_PTR(-EUCLEAN);
    }
    inode* i = iget_locked(sb, ino);
    if (!i) return (inode*)ERR_PTR(-ENOMEM);
    // An inode that was already in the cache is returned as it is. Past this point the inode is
    // new and locked, other lookups of the same number wait for it, and each way out must end in
    // unlock_new_inode or iget_failed.
    if (!(i->i_state_bits & INODE_NEW)) return i;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_iloc iloc = {};
    u64 failed_block = 0;
    int ret = __ext4_get_inode_loc(sb, ino, nullptr, &iloc, &failed_block);
    if (ret == -EIO) ext4_report_inode_error(i, function, line, failed_block, EIO, "unable to read itable block");
    // These are declared without initialisers ahead of the first jump, because C++ forbids a goto
    // past an initialised variable into its scope. The block further down has braces for the same
    // reason: jumps to bad leave the scope of its locals instead of entering it.
    ext4_inode* raw;
    u32 size;
    u16 mode;
    if (ret < 0) goto bad;
    raw = ext4_raw_inode(&iloc);
    mode = raw->i_mode.get();
    // Tested before the checksum, so that a handle to a cleared slot gives -ESTALE and not a
    // corruption report.
    if ((flags & EXT4_IGET_HANDLE) && raw->i_links_count.get() == 0 && mode == 0) {
        ret = -ESTALE;
        goto bad;
    }
    size = sbi->s_inode_size;
    if (size > EXT4_GOOD_OLD_INODE_SIZE) {
        ei->i_extra_isize = raw->i_extra_isize.get();
        // The extra area must end inside the record and be a multiple of 4 bytes long; a 256-byte
        // record allows at most 128. This comes before the checksum and before the field tests
        // below, which rely on the length.
        if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > size || (ei->i_extra_isize & 3)) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "iget: bad extra_isize %u (inode size %u)",
                                    ei->i_extra_isize, size);
            ret = -EUCLEAN;
            goto bad;
        }
    } else {
        ei->i_extra_isize = 0;
    }
    // The inode number and then the generation are mixed into the volume's seed, both as
    // little-endian words. The same bytes in another slot, or left over from an earlier
    // generation, then fail the check. It has to be in place before ext4_inode_csum_verify.
    if (ext4_has_metadata_csum(sb)) {
        u8 le[4];
        put_unaligned_le32((u32)ino, le);
        u32 c = crc32c(sbi->s_csum_seed, le, 4);
        put_unaligned_le32(raw->i_generation.get(), le);
        ei->i_csum_seed = crc32c(c, le, 4);
    }
    // While a fast commit is being replayed, a wrong checksum does not stop the load.
    if (!ext4_inode_csum_verify(i, raw, ei) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        ext4_report_inode_error(i, function, line, 0, EBADMSG, "iget: checksum invalid");
        ret = -EBADMSG;
        goto bad;
    }
    {
        i->i_mode = mode;
        u32 uid = raw->i_uid.get(), gid = raw->i_gid.get();
        // Owner ids are split in two 16-bit halves: 70000 is stored as low 4464 and high 1. With
        // the 16-bit option the high halves are ignored, in step with ext4_inode_encode, which
        // then writes them as zero.
        if (!test_opt(sb, EXT4_MOUNT_NO_UID32)) {
            uid |= (u32)raw->i_uid_high.get() << 16;
            gid |= (u32)raw->i_gid_high.get() << 16;
        }
        i->i_owner = make_kuid(sb->s_user_ns, uid);
        i->i_group = make_kgid(sb->s_user_ns, gid);
        ei->i_projid = 0;
        if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && EXT4_FITS_IN_INODE(raw, ei->i_extra_isize, i_projid))
            ei->i_projid = raw->i_projid.get();
        set_nlink(i, raw->i_links_count.get());
        ei->i_inline_off = 0;
        ei->i_dir_start_lookup = 0;
        ei->i_dtime = raw->i_dtime.get();
        // An inode without links normally no longer exists. It is accepted only while orphans are
        // being processed, when its mode is still set and the caller did not ask for a special
        // inode. The boot loader inode may have no links at any time.
        if (i->i_nlink == 0 && ino != EXT4_BOOT_LOADER_INO) {
            if (mode == 0 || (flags & EXT4_IGET_SPECIAL) || !(sbi->s_mount_state & EXT4_ORPHAN_FS)) {
                if (flags & EXT4_IGET_SPECIAL) {
                    ext4_report_inode_error(i, function, line, 0, EUCLEAN, "iget: special inode unallocated");
                    ret = -EUCLEAN;
                } else {
                    ret = -ESTALE;
                }
                goto bad;
            }
        }
        // Loaded before the calls below, since both the VFS flags and the unit of the block count
        // are derived from it.
        ei->i_flags = raw->i_flags.get();
        ext4_inode_vfs_flags_sync(i);
        // Inline data and an extent tree would both claim the same block array of the record, so
        // the two flags exclude each other.
        if ((ei->i_flags & EXT4_INLINE_DATA_FL) && (ei->i_flags & EXT4_EXTENTS_FL)) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "inode has both inline data and extents flags");
            ret = -EUCLEAN;
            goto bad;
        }
        i->i_block_count = ext4_inode_blocks(raw, i);
        ei->i_file_acl = raw->i_file_acl_lo.get();
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT))
            ei->i_file_acl |= (u64)raw->i_file_acl_high.get() << 32;
        s64 isize = raw->i_size_lo.get();
        // For other types the high word is not taken as part of the size unless large directories
        // are enabled. A high word with its top bit set makes the size negative, which the test
        // below catches.
        if (S_ISREG(mode) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR))
            isize |= (s64)((u64)raw->i_size_high.get() << 32);
        // The limit depends on how the file is mapped, because a block map reaches less far than
        // an extent tree.
        s64 maxsize = (ei->i_flags & EXT4_EXTENTS_FL) ? sb->s_maxbytes : sbi->s_bitmap_maxbytes;
        if (isize < 0 || isize > maxsize) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "iget: bad i_size value: %lld", (long long)isize);
            ret = -EUCLEAN;
            goto bad;
        }
        if ((ei->i_flags & EXT4_INDEX_FL) && ext4_has_metadata_csum(sb) &&
            !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN,
                                    "iget: Dir with htree data on filesystem without dir_index feature.");
            ret = -EUCLEAN;
            goto bad;
        }
        // i_disksize is the size that ext4_inode_encode stores, while i_size is what users of the
        // file see. They start out equal and part when data in the page cache has no blocks yet.
        ei->i_disksize = isize;
        i->i_size = isize;
        i->i_gen = raw->i_generation.get();
        ei->i_block_group = iloc.block_group;
        ei->i_last_alloc_group = ~0u;
        // Copied as raw little-endian words. Depending on type and flags they are an extent tree
        // root, block pointers, the text of a symlink, a device number or inline data, so nothing
        // is converted here.
        memcpy(ei->i_data, raw->i_block, sizeof(ei->i_data));
        INIT_LIST_HEAD(&ei->i_orphan);
        // The record just read may include changes whose transaction has not committed, for
        // instance if the inode was dropped from memory and loaded again. Starting from the
        // running transaction, else the committing one, makes a later sync wait for them.
        if (jbd2_journal* j = sbi->s_journal) {
            u32 tid = j->j_running_transaction ? j->j_running_transaction->t_tid
                      : j->j_committing_transaction ? j->j_committing_transaction->t_tid
                                                    : j->j_commit_sequence;
            ei->i_sync_tid = ei->i_datasync_tid = tid;
        }
        if (size > EXT4_GOOD_OLD_INODE_SIZE) {
            // A record without an extra area is given one in memory only. The next
            // ext4_inode_encode stores this length along with the fields it makes room for.
            if (ei->i_extra_isize == 0) {
                ei->i_extra_isize = 32;
            } else if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 8 <= size) {
                u32 magic = get_unaligned_le32((u8*)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize);
                if (magic == 0xEA020000u) {
                    ret = ext4_xattr_ibody_check(i, raw);
                    if (ret) goto bad;
                    ext4_set_inode_state(i, EXT4_STATE_XATTR);
                }
            }
        }
        if (ei->i_flags & EXT4_INLINE_DATA_FL) {
            // Runs after the attribute area has been checked. The state bit is set only if a place
            // for the inline data was actually found.
            ret = ext4_find_inline_data_nolock(i, raw);
            if (ret) goto bad;
            if (ei->i_inline_off) ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        }
        // Taken after the length may have been raised above, so that all the time fields are
        // judged by the same value. A field that does not fit is passed as null and its time keeps
        // whole seconds only.
        u16 ex = ei->i_extra_isize;
        timespec64 t = time_decode(raw->i_ctime, EXT4_FITS_IN_INODE(raw, ex, i_ctime_extra) ? &raw->i_ctime_extra : nullptr);
        inode_set_ctime_to_ts(i, t);
        inode_set_atime_to_ts(i, time_decode(raw->i_atime, EXT4_FITS_IN_INODE(raw, ex, i_atime_extra) ? &raw->i_atime_extra : nullptr));
        inode_set_mtime_to_ts(i, time_decode(raw->i_mtime, EXT4_FITS_IN_INODE(raw, ex, i_mtime_extra) ? &raw->i_mtime_extra : nullptr));
        if (EXT4_FITS_IN_INODE(raw, ex, i_crtime))
            ei->i_crtime = time_decode(raw->i_crtime, EXT4_FITS_IN_INODE(raw, ex, i_crtime_extra) ? &raw->i_crtime_extra : nullptr);
        else
            ei->i_crtime = {0, 0};
        if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
            u64 v = raw->i_version_lo.get();
            if (EXT4_FITS_IN_INODE(raw, ex, i_version_hi)) v |= (u64)raw->i_version_hi.get() << 32;
            // In memory the counter is shifted up by one and its low bit is a flag that is not
            // stored: 5 on disk becomes 11, and ext4_inode_encode turns 11 back into 5. Inodes
            // that hold an attribute value keep the number unshifted, and both directions must
            // agree on that.
            i->i_version_counter = (ei->i_flags & EXT4_EA_INODE_FL) ? v : (v << 1) | 1;
        }
        // Zero means there is no attribute block. Any other address is checked here, before
        // anything reads the block.
        if (ei->i_file_acl && !ext4_inode_blocks_valid(i, ei->i_file_acl, 1)) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "iget: bad extended attribute block %llu",
                                    (unsigned long long)ei->i_file_acl);
            ret = -EUCLEAN;
            goto bad;
        }
        // The root of the mapping is checked before any lookup can follow it. Inline files and
        // inline symlinks are left out because their block array holds content, not a map. The
        // symlink test reads i_size, i_block_count and i_file_acl, so these have to be set by now.
        if (!ext4_inline_data_present(i) && !(sbi->s_mount_state & EXT4_FC_REPLAY) &&
            (S_ISREG(mode) || S_ISDIR(mode) || (S_ISLNK(mode) && !ext4_symlink_target_inline(i)))) {
            if (ei->i_flags & EXT4_EXTENTS_FL)
                ret = ext4_extent_check(function, line, i, ext_inode_hdr(i), ext_depth(i), 0, 0);
            else
                ret = ext4_blockref_check(function, line, i, ei->i_data, EXT4_N_BLOCKS);
            if (ret) goto bad;
        }
        if (S_ISREG(mode)) {
            i->i_ops = &ext4_regular_file_inode_ops;
            i->i_fops = &ext4_regular_file_ops;
            ext4_select_aops(i);
        } else if (S_ISDIR(mode)) {
            i->i_ops = &ext4_dir_inode_ops;
            i->i_fops = &ext4_dir_file_ops;
            ext4_select_aops(i);
        } else if (S_ISLNK(mode)) {
            if (ei->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL)) {
                ext4_report_inode_error(i, function, line, 0, EUCLEAN,
                                        "iget: immutable or append flags not allowed on symlinks");
                ret = -EUCLEAN;
                goto bad;
            }
            // Comes before the inline test, because an encrypted target is not plain text and
            // would not pass the length check below.
            if (ei->i_flags & EXT4_ENCRYPT_FL) {
                i->i_ops = &ext4_encrypted_symlink_inode_ops;
            } else if (ext4_symlink_target_inline(i)) {
                i->i_ops = &ext4_fast_symlink_inode_ops;
                char* target = (char*)ei->i_data;
                // The text must end exactly at the recorded size. For size 5 up to 6 bytes are
                // scanned: a zero at position 3 gives 3 and no zero at all gives 6, and both are
                // refused. A size of at most 59 keeps the terminator inside the 60 bytes. During
                // orphan processing the text is not examined, but the inode must then have no
                // links.
                if (!(sbi->s_mount_state & EXT4_ORPHAN_FS)) {
                    if (i->i_size < 1 || i->i_size >= (s64)sizeof(ei->i_data) ||
                        (s64)strnlen(target, (size_t)i->i_size + 1) != i->i_size) {
                        ext4_report_inode_error(i, function, line, 0, EUCLEAN, "invalid fast symlink length %llu",
                                                (unsigned long long)i->i_size);
                        ret = -EUCLEAN;
                        goto bad;
                    }
                } else if (i->i_nlink) {
                    ext4_report_inode_error(i, function, line, 0, EUCLEAN, "invalid orphan symlink nlink %d",
                                            (int)i->i_nlink);
                    ret = -EUCLEAN;
                    goto bad;
                }
                target[i->i_size] = 0;
                // The text lives inside the inode: it is handed out by the
                // link operation, never freed on its own.
                i->i_special = target;
            } else {
                i->i_ops = &ext4_symlink_inode_ops;
                ext4_select_aops(i);
            }
        } else if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
            i->i_ops = &ext4_special_inode_ops;
            // The device number is in the first word, or in the second when the first is zero.
            u32 w0 = ei->i_data[0].get(), w1 = ei->i_data[1].get();
            init_special_inode(i, mode, user_dev_decode(w0 ? w0 : w1));
        } else if (ino == EXT4_BOOT_LOADER_INO) {
            make_bad_inode(i);
        } else {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "iget: bogus i_mode (%o)", mode);
            ret = -EUCLEAN;
            goto bad;
        }
        if ((ei->i_flags & EXT4_CASEFOLD_FL) && !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD)) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "casefold flag without casefold feature");
            ret = -EUCLEAN;
            goto bad;
        }
        // What the caller expects is compared with what the inode is. An attribute-value inode
        // must not carry attributes of its own, and it must not turn up where an ordinary file is
        // wanted, except in orphan processing. Through a file handle the mismatch is treated as a
        // stale handle and not reported.
        const char* what = nullptr;
        if (flags & EXT4_IGET_EA_INODE) {
            if (!(ei->i_flags & EXT4_EA_INODE_FL)) what = "missing EA_INODE flag";
            else if (ext4_test_inode_state(i, EXT4_STATE_XATTR) || ei->i_file_acl) what = "ea_inode with extended attributes";
        } else if ((ei->i_flags & EXT4_EA_INODE_FL) && !(flags & EXT4_IGET_ORPHAN)) {
            if (flags & EXT4_IGET_HANDLE) {
                ret = -ESTALE;
                goto bad;
            }
            what = "unexpected EA_INODE flag";
        }
        if (!what && is_bad_inode(i) && !(flags & EXT4_IGET_BAD)) what = "unexpected bad inode w/o EXT4_IGET_BAD";
        if (what) {
            ext4_report_inode_error(i, function, line, 0, EUCLEAN, "%s", what);
            ret = -EUCLEAN;
            goto bad;
        }
    }
    // Everything needed has been copied out of the buffer by now. unlock_new_inode comes last,
    // because waiting lookups may use the inode from that moment on.
    __brelse(iloc.bh);
    unlock_new_inode(i);
    return i;
bad:
    // The buffer is null when locating the record failed. iget_failed marks the inode bad, wakes
    // those waiting for it and drops the reference, so the inode must not be touched afterwards.
    if (iloc.bh) __brelse(iloc.bh);
    iget_failed(i);
    return (inode*)ERR_PTR(ret);
}

// ---- block mapping ----

static int ext4_map_check_validity(inode* i, unsigned line, ext4_map_request* map) {
    // The journal's own inode is exempt from the range check; for others, a mapping outside the
    // permitted blocks is reported and refused before a caller can use the address.
    if (ext4_has_compat(i->i_sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) &&
        i->i_number == EXT4_SB(i->i_sb)->s_es->s_journal_inum.get())
        return 0;
    if (!ext4_inode_blocks_valid(i, map->m_pblk, map->m_len)) {
        ext4_report_inode_error(i, "ext4_map_blocks", line, map->m_pblk, EUCLEAN,
                                "lblock %lu mapped to illegal pblock %llu (length %d)", (unsigned long)map->m_lblk,
                                (unsigned long long)map->m_pblk, (int)map->m_len);
        return -EUCLEAN;
    }
    return 0;
}

// The answer of a cached extent that holds the request's first block,
// clipped to the request.
int ext4_map_from_es(ext4_map_request* map, const ext4_es_entry* es) {
    unsigned t = ext4_es_type(es);
    // The entry must contain m_lblk. For an entry of 50 blocks at 100 mapped to 5000 and a request
    // for 100 blocks at 120, the offset is 20 and the answer is 30 blocks at 5020. Holes and
    // delayed extents return 0, but m_len is still clipped and tells how far they reach.
    u32 off = map->m_lblk - es->es_lblk;
    u32 len = min(es->es_len - off, map->m_len);
    map->m_len = len;
    if (t & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN)) {
        map->m_pblk = ext4_es_pblock(es) + off;
        map->m_flags |= (t & EXTENT_STATUS_WRITTEN) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
        return (int)len;
    }
    BUG_ON(!(t & (EXTENT_STATUS_DELAYED | EXTENT_STATUS_HOLE)));
    map->m_pblk = 0;
    if (t & EXTENT_STATUS_DELAYED) map->m_flags |= EXT4_MAP_DELAYED;
    return 0;
}

// Looks the range up in the tree and enters what it finds in the extent-status cache.
// ext4_map_blocks calls it with i_data_sem held for reading, so the sequence number noted in m_seq
// belongs to the mapping returned.
int ext4_map_query_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    u32 orig_len = map->m_len;
    int ret = ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? ext4_ext_map_blocks(h, i, map, flags & 0x70001000u)
                                                       : ext4_ind_map_blocks(h, i, map, flags & 0x70001000u);
    if (ret <= 0) {
        map->m_seq = EXT4_I(i)->i_es_seq;
        return ret;
    }
    if ((u32)ret != map->m_len)
        pr_warn("ES len assertion failed for inode %llu: retval %d != map->m_len %d\n",
                (unsigned long long)i->i_number, ret, (int)map->m_len);
    unsigned status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
    // An extent that ends a leaf cannot be merged with a neighbour in the next leaf, even when the
    // two are contiguous on disk. In that case, if the request wants more, the rest is looked up
    // as well. With 100 blocks wanted, 40 at 1000 and then 60 at 1040 in the same state are cached
    // and returned as one run of 100. Otherwise the first part is the answer.
    if (!(map->m_flags & EXT4_MAP_QUERY_LAST_IN_LEAF) || map->m_len == orig_len) {
        ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, status);
    } else {
        ext4_map_request map2 = {};
        map2.m_lblk = map->m_lblk + map->m_len;
        map2.m_len = orig_len - map->m_len;
        int r2 = ext4_ext_map_blocks(h, i, &map2, 0);
        unsigned status2 = (map2.m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
        if (r2 > 0 && map2.m_pblk == map->m_pblk + map->m_len && status2 == status) {
            ext4_es_cache_extent(i, map->m_lblk, map->m_len + map2.m_len, map->m_pblk, status);
            map->m_len += map2.m_len;
        } else {
            ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, status);
        }
    }
    // The flag matters only to the joining above and is removed before the mapping goes back to
    // the caller.
    map->m_flags &= ~EXT4_MAP_QUERY_LAST_IN_LEAF;
    map->m_seq = EXT4_I(i)->i_es_seq;
    return (int)map->m_len;
}

// Returns the number of blocks mapped, 0 for a hole or delayed range, or a negative error. It
// tries the status cache, then the tree under the read lock, and with EXT4_GET_BLOCKS_CREATE
// allocates under the write lock. m_len is shortened to what the answer covers, so callers with a
// longer range have to call again.
int ext4_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    map->m_flags = 0;
    // The count is returned as an int, so a longer request is cut to the largest positive value.
    if (map->m_len > 0x7FFFFFFFu) map->m_len = 0x7FFFFFFFu;
    if (map->m_lblk == EXT4_MAX_LBLK) return -EUCLEAN;
    u32 orig_len = map->m_len;
    ext4_es_entry es;
    int ret;
again:
    if (ext4_es_lookup(i, map->m_lblk, nullptr, &es, &map->m_seq)) {
        ret = ext4_map_from_es(map, &es);
        // This mode must not sleep, so it never takes the semaphore. It also returns 0 when the
        // cache knows nothing, so 0 does not prove a hole here.
        if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) return ret;
        // The cached entry may be just one piece of a run that continues in the next leaf. The
        // request is restored to full length, since the cache answer clipped it, and the tree is
        // asked instead.
        if ((flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && (u32)ret < orig_len) {
            map->m_len = orig_len;
            map->m_flags = 0;
            goto query;
        }
    } else {
        if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) return 0;
    query:
        down_read(&EXT4_I(i)->i_data_sem);
        ret = ext4_map_query_blocks(h, i, map, flags);
        up_read(&EXT4_I(i)->i_data_sem);
    }
    if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int err = ext4_map_check_validity(i, __LINE__, map);
        if (err) return err;
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE)) return ret;
    // Blocks already written need no allocation unless a conversion was asked for. Unwritten
    // blocks, holes and delayed ranges go on.
    if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED) && !(flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)) return ret;
    if (i->i_sb->s_flags & SB_RDONLY) return -EROFS;
    // Allocation: the tree is searched again under the write lock. Delayed
    // blocks are allocated written (their data is in the page cache) from
    // the clusters reserved for them, no further than the delayed run.
    bool delayed = map->m_flags & EXT4_MAP_DELAYED;
    if (delayed) {
        // Their data is in the page cache: unwritten only for the write-out
        // that sends it (and converts the blocks once it is on disk).
        flags |= EXT4_GET_BLOCKS_DELALLOC_RESERVE;
        if (!(flags & EXT4_GET_BLOCKS_IO_SUBMIT)) flags &= ~EXT4_GET_BLOCKS_UNWRIT_EXT;
    } else {
        // The lookup cut the length down to what it found; the allocation starts again from the
        // full request and is limited at delayed blocks further down.
        map->m_len = orig_len;
    }
    map->m_flags = 0;
#ifdef CONFIG_KTEST
    // Lets a kernel test stop this task between the lookup and the write lock, where the range can
    // change under it. The pointer is cleared first, so a hold works once.
    if (delayed && (flags & EXT4_GET_BLOCKS_IO_SUBMIT) && EXT4_SB(i->i_sb)->s_hold_delayed_writeout) {
        ext4_mb_pa_hold* hold = EXT4_SB(i->i_sb)->s_hold_delayed_writeout;
        EXT4_SB(i->i_sb)->s_hold_delayed_writeout = nullptr;
        complete(&hold->held);
        wait_for_completion(&hold->go);
    }
#endif
    down_write(&EXT4_I(i)->i_data_sem);
    // The lookup ran without the write lock, so the delayed state has to be confirmed under it.
    // The lock must be released before starting over, because the search takes the same semaphore
    // for reading.
    if (delayed && !ext4_es_lookup_delayed(i, map->m_lblk)) {
        // Allocated meanwhile by another mapping of the range (a
        // preallocation over the delayed blocks, or the write-out), or
        // truncated: what the blocks are now decides.
        up_write(&EXT4_I(i)->i_data_sem);
        map->m_len = orig_len;
        map->m_flags = 0;
        goto again;
    }
    if (!delayed) {
        // An allocation for a hole stops at delayed blocks: their data waits
        // in the page cache and they get their own (written) allocation.
        ext4_es_entry des;
        // For a hole request of blocks 10 to 19 with delayed data from 14 on, the length becomes
        // 4.
        ext4_es_find_range(i, ext4_es_is_delayed, map->m_lblk, map->m_lblk + map->m_len - 1, &des);
        if (des.es_len && des.es_lblk > map->m_lblk) map->m_len = des.es_lblk - map->m_lblk;
    }
    ret = ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? ext4_ext_map_blocks(h, i, map, flags)
                                                   : ext4_ind_map_blocks(h, i, map, flags);
    // New blocks are zeroed while the write lock is still held, and before they enter the status
    // cache, so no other lookup can find them with their old contents.
    if (ret > 0 && (flags & EXT4_GET_BLOCKS_ZERO) && (map->m_flags & EXT4_MAP_MAPPED) && (map->m_flags & EXT4_MAP_NEW)) {
        int err = ext4_blocks_write_zeroes(i, map->m_lblk, map->m_pblk, (u32)ret);
        if (err) {
            up_write(&EXT4_I(i)->i_data_sem);
            return err;
        }
    }
    if (ret > 0) {
        unsigned status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
        // Updated in the same locked section as the tree, so that the cache and the tree tell
        // readers the same thing.
        ext4_es_insert(i, map->m_lblk, map->m_len, map->m_pblk, status, delayed);
        if (delayed) {
            // The cached data of these blocks is the file's: the on-disk size
            // covers it (up to i_size) in this transaction, whose commit
            // writes the data first.
            unsigned bits = i->i_sb->s_blocksize_bits;
            // With 4096-byte blocks, 3 blocks from block 2 end at 20480; if i_size is 18000, the
            // on-disk size becomes 18000. It only grows here, and under i_state_lock, which
            // ext4_do_update_inode also holds while it stores the value.
            s64 disk = min(i_size_read(i), (s64)((u64)(map->m_lblk + map->m_len) << bits));
            spin_lock(&i->i_state_lock);
            if (disk > EXT4_I(i)->i_disksize) EXT4_I(i)->i_disksize = disk;
            spin_unlock(&i->i_state_lock);
        }
    }
    up_write(&EXT4_I(i)->i_data_sem);
    // In ordered mode the commit must write the data before the new mapping becomes permanent, or
    // a crash could expose what the blocks held before. Unwritten blocks read as zeroes and zeroed
    // ones hold nothing old, so neither is tracked.
    if (ret > 0 && delayed && !(map->m_flags & EXT4_MAP_UNWRITTEN) && !(flags & EXT4_GET_BLOCKS_ZERO) &&
        EXT4_I(i)->jinode && ext4_handle_valid(h) &&
        ext4_inode_data_journaling_mode(i) == EXT4_INODE_ORDERED_DATA_MODE) {
        unsigned bits = i->i_sb->s_blocksize_bits;
        int err = jbd2_inode_track_write_range(h, EXT4_I(i)->jinode, (s64)map->m_lblk << bits,
                                               (s64)map->m_len << bits);
        if (err) return err;
    }
    // The blocks may still be cached under the block device from an earlier use, and a late write
    // of such a buffer would overwrite the file's data. This is limited to regular files:
    // ext4_getblk reaches its blocks through those same device buffers.
    if (ret > 0 && (map->m_flags & EXT4_MAP_NEW) && S_ISREG(i->i_mode))
        clean_bdev_aliases((bdev*)i->i_sb->s_bdev, map->m_pblk, map->m_len);
    if (ret > 0) ext4_fc_note_range(h, i, map->m_lblk, map->m_lblk + map->m_len - 1);
    // A new block changes the block count and possibly the root in i_data, so the inode record has
    // to go into the same handle.
    if (ret > 0 && (map->m_flags & EXT4_MAP_NEW)) {
        int err = ext4_mark_inode_dirty(h, i);
        if (err) return err;
    }
    return ret;
}

// Returns a referenced buffer, null for a hole, or an error pointer. With EXT4_GET_BLOCKS_CREATE a
// hole that stays unmapped is reported as -ENOSPC. The contents are valid only if BS_UPTODATE is
// set; ext4_inode_block_read adds the read.
buffer_head* ext4_getblk(handle_t* h, inode* i, u32 block, unsigned flags) {
    ext4_map_request map = {};
    map.m_lblk = block;
    map.m_len = 1;
    int err = ext4_map_blocks(h, i, &map, flags);
    if (err == 0) return (flags & EXT4_GET_BLOCKS_CREATE) ? (buffer_head*)ERR_PTR(-ENOSPC) : nullptr;
    if (err < 0) return (buffer_head*)ERR_PTR(err);
    super_block* sb = i->i_sb;
    // No buffer is created and nothing is read in this mode, so null can also mean that the block
    // is not cached.
    if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
        return bh_lookup_cached((bdev*)sb->s_bdev, map.m_pblk, (unsigned)sb->s_blocksize);
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, map.m_pblk, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) return (buffer_head*)ERR_PTR(-ENOMEM);
    if (map.m_flags & EXT4_MAP_NEW) {
        // A new block: its old contents mean nothing.
        bh_lock(bh);
        // The journal must know of the buffer before its bytes change. Marking it up to date after
        // the clearing keeps a later reader from fetching the old contents from disk, and the
        // buffer lock keeps others out in between.
        int e = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
        if (!e) {
            memset(bh->b_bytes, 0, sb->s_blocksize);
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        }
        unlock_buffer(bh);
        if (e) {
            __brelse(bh);
            return (buffer_head*)ERR_PTR(e);
        }
    }
    return bh;
}

buffer_head* ext4_inode_block_read(handle_t* h, inode* i, u32 block, unsigned flags) {
    buffer_head* bh = ext4_getblk(h, i, block, flags);
    // Null for a hole is passed on unchanged, so callers have to tell it apart from an error.
    if (IS_ERR_OR_NULL(bh)) return bh;
    if (bh->b_state & BS_UPTODATE) return bh;
    int err = ext4_bh_lock_and_read(bh, REQ_META, true);
    if (err) {
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EIO);
    }
    return bh;
}

// Works in three passes: get all buffers, start the missing reads, then wait, so that the reads
// run in parallel. Holes leave null entries in bhs. Without wait it returns while reads may still
// be running, and the caller has to wait for each buffer and check it.
int ext4_block_read_batch(inode* i, u32 block, u32 count, bool wait, buffer_head** bhs) {
    for (u32 k = 0; k < count; k++) {
        bhs[k] = ext4_getblk(nullptr, i, block + k, 0);
        if (IS_ERR(bhs[k])) {
            int err = (int)PTR_ERR(bhs[k]);
            // Nothing is handed out on failure: references already taken are dropped and the
            // entries up to the failing one are cleared.
            for (u32 j = 0; j < k; j++)
                if (bhs[j]) __brelse(bhs[j]);
            for (u32 j = 0; j <= k; j++) bhs[j] = nullptr;
            return err;
        }
    }
    for (u32 k = 0; k < count; k++) {
        // A buffer that someone else has locked is skipped instead of waited for, as it may
        // already be under read. The waiting pass below covers it as well.
        if (bhs[k] && !(bhs[k]->b_state & BS_UPTODATE) && bh_trylock(bhs[k])) {
            if (bhs[k]->b_state & BS_UPTODATE) unlock_buffer(bhs[k]);
            else __bh_read(bhs[k], REQ_META, false);
        }
    }
    if (!wait) return 0;
    for (u32 k = 0; k < count; k++) {
        if (!bhs[k]) continue;
        __wait_on_buffer(bhs[k]);
        if (!(bhs[k]->b_state & BS_UPTODATE)) {
            // All references are gone after this, including those of buffers read successfully, so
            // the caller must not use any entry of bhs.
            for (u32 j = 0; j < count; j++)
                if (bhs[j]) __brelse(bhs[j]);
            return -EIO;
        }
    }
    return 0;
}

// ---- iomap answers ----

static void ext4_set_iomap(inode* i, iomap_extent* m, ext4_map_request* map, s64 offset, s64 length) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    m->flags = 0;
    // A range that reaches past the current size is marked dirty, because completing a write there
    // also has to change the inode.
    if (offset + length > i_size_read(i)) m->flags |= MAP_F_DIRTY;
    if (map->m_flags & EXT4_MAP_NEW) m->flags |= MAP_F_NEW;
    m->device = (bdev*)i->i_sb->s_bdev;
    // The answer is in whole blocks and may start before the requested offset: at 4096-byte
    // blocks, offset 5000 is answered from 4096.
    m->offset = (s64)map->m_lblk << bits;
    m->length = (u64)map->m_len << bits;
    if (map->m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)) {
        m->type = (map->m_flags & EXT4_MAP_UNWRITTEN) ? MAP_UNWRITTEN : MAP_MAPPED;
        m->addr = map->m_pblk << bits;
    } else {
        m->type = (map->m_flags & EXT4_MAP_DELAYED) ? MAP_DELALLOC : MAP_HOLE;
        m->addr = MAP_NULL_ADDR;
    }
}

static int ext4_map_range(inode* i, s64 offset, s64 length, iomap_extent* m, bool report) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    if ((offset >> bits) > EXT4_MAX_LBLK - 1) return -EINVAL;
    if (ext4_inline_data_present(i)) {
        // Inline data has no disk address. Plain I/O gets -ERANGE, and only the reporting caller
        // receives a description of where the data sits.
        if (!report) return -ERANGE;
        int err = ext4_inline_mapping_report(i, m);
        // -EAGAIN means there is no inline data after all, so the normal block lookup goes ahead.
        // On success an offset at or past the end of the inline data gives -ENOENT.
        if (err != -EAGAIN) return err ? err : offset >= (s64)m->length ? -ENOENT : 0;
    }
    ext4_map_request map = {};
    map.m_lblk = (u32)(offset >> bits);
    // The end is rounded to the block holding the last byte. At 4096-byte blocks, offset 5000 and
    // length 10000 cover bytes up to 14999, so blocks 1 to 3 and a length of 3.
    u64 last = min<u64>((u64)(offset + length - 1) >> bits, EXT4_MAX_LBLK - 1);
    map.m_len = (u32)(last - map.m_lblk + 1);
    // A block map cannot address offsets this far out. For a report the range is answered as a
    // hole, without a lookup.
    if (report && !ext4_test_inode_flag(i, EXT4_EXTENTS_FL) && offset >= EXT4_SB(i->i_sb)->s_bitmap_maxbytes) {
        map.m_flags = 0;
    } else {
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) return ret;
    }
    ext4_set_iomap(i, m, &map, offset, length);
    return 0;
}

static int ext4_block_report_map_begin(inode* i, s64 offset, s64 length, unsigned flags, iomap_extent* m,
                                       iomap_extent* srcmap) {
    (void)flags;
    (void)srcmap;
    return ext4_map_range(i, offset, length, m, true);
}


// Credits of mapping lblocks logical blocks in up to pextents extents: the
// tree's (or block map's) blocks, and each touched group's bitmap and
// descriptor block.
int ext4_credits_for_metadata(inode* i, int lblocks, int pextents) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    int index = ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? ext4_ext_index_credits(i, pextents)
                                                         : ext4_ind_credits_for_blocks(i, lblocks);
    // Every tree block and every extent could fall in a group of its own, limited by the groups
    // and descriptor blocks that exist. With an index of 4, one extent, many groups and a single
    // descriptor block the sum is 4 + 5 + 1 + 6 = 16.
    int groups = (int)min<u32>(sbi->s_groups_count, (u32)(index + pextents));
    int gdp = sbi->s_gdb_count < (u32)groups ? (int)sbi->s_gdb_count : index + pextents;
    return index + groups + gdp + 6;
}

// Credits of mapping a chunk of blocks into one physical extent.
int ext4_credits_for_chunk(inode* i, int blocks) { return ext4_credits_for_metadata(i, blocks, 1); }

// Blocks of a page that a journal logs: none without a journal.
int ext4_journal_page_blocks(inode* i) {
    // At 1024-byte blocks a page has 4, at 4096 it has 1.
    return EXT4_SB(i->i_sb)->s_journal ? (int)(4096 >> i->i_sb->s_blocksize_bits) : 0;
}

// A handle on the inode's file system, with credits held back for a
// later reserved handle (write-out's extent conversion).
handle_t* ext4_inode_handle_begin(inode* i, unsigned line, int type, int credits, int rsv_credits,
                                  int revoke_credits) {
    return ext4_handle_begin(i, i->i_sb, line, type, credits, rsv_credits, revoke_credits);
}

// Credits of writing blocks of a page: their mapping, and the blocks
// themselves when the inode journals its data.
int ext4_credits_for_page_write(inode* i, int blocks) {
    int credits = ext4_credits_for_metadata(i, blocks, 1);
    if (ext4_data_is_journalled(i)) credits += blocks;
    return credits;
}

// Disk space for a direct write of map's range: blocks at or past the size
// are allocated written (the size moves only when the data is there),
// holes inside the size unwritten (they read as zeroes until the write's
// completion converts them).  A hole of a block-mapped file inside the size
// gives -ENOTBLK, so the caller writes it through the page cache.
// An untorn write whose mapping came back in pieces: each piece is
// allocated written and zeroed, one after the other on disk, so that the
// whole range is one extent the device writes at once. 1 when it had to.
static int ext4_block_io_atomic_pieces(handle_t* h, inode* i, ext4_map_request* map, u32 lblk, u32 len) {
    // Holds the disk address at which the following piece must begin. It means nothing for the
    // first piece, so the comparison is skipped there.
    u64 next = 0;
    for (u32 b = lblk; b < lblk + len;) {
        ext4_map_request piece = {};
        piece.m_lblk = b;
        piece.m_len = lblk + len - b;
        int ret = ext4_map_blocks(h, i, &piece, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_ZERO);
        if (ret < 0 && ret != -ENOSPC) return ret;
        if (ret == 0) {
            ext4_warning(i->i_sb, "ext4_map_blocks() couldn't allocate blocks m_flags: 0x%x, ret:%d", piece.m_flags,
                         ret);
            return -EUCLEAN;
        }
        if (ret < 0 || (b > lblk && piece.m_pblk != next)) {
            ext4_warning(i->i_sb,
                         "Non-contiguous allocation detected: expected %llu, got %llu, or ext4_map_blocks() returned "
                         "out of space ret: %d",
                         (unsigned long long)next, (unsigned long long)piece.m_pblk, ret);
            return -EUCLEAN;
        }
        next = piece.m_pblk + (u32)ret;
        b += (u32)ret;
    }
    map->m_lblk = lblk;
    map->m_len = len;
    // The pieces may lie in two leaves of the tree, so the lookup asks for them to be joined. Only
    // an answer covering the full length in one run is accepted; otherwise the caller's request is
    // restored and refused.
    int ret = ext4_map_blocks(h, i, map, EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF);
    if (ret != (int)len) {
        ext4_warning(i->i_sb, "allocation failed for atomic write request m_lblk:%u, m_len:%u, ret:%d\n", lblk, len,
                     ret);
        map->m_lblk = lblk;
        map->m_len = len;
        return -EINVAL;
    }
    return 1;
}

static int ext4_block_io_alloc(inode* i, ext4_map_request* map, bool atomic) {
    super_block* sb = i->i_sb;
    // Bounds the work and the credits of one transaction. At 4096-byte blocks this is 16 MiB; the
    // mapping answer carries the shorter length, which leaves the rest to further calls.
    if (map->m_len > 4096) map->m_len = 4096;
    u32 lblk = map->m_lblk, len = map->m_len;
    bool bigalloc = EXT4_SB(sb)->s_cluster_ratio > 1;
    int credits = ext4_credits_for_chunk(i, (int)len);
    if (atomic) {
        // A range the tree holds in pieces may need as many extents.
        ext4_map_request q = *map;
        int r = ext4_map_blocks(nullptr, i, &q, 0);
        if (r < 0) return r;
        if ((u32)r < len) credits = ext4_credits_for_metadata(i, (int)len, (int)len);
        WARN_ON_ONCE(len > 1 && !bigalloc);
    }
    unsigned flags = 0;
    // The first block's start decides. With a size of 10000 and 4096-byte blocks, block 2 starts
    // at 8192, inside the size, and becomes unwritten; block 3 starts at 12288 and is allocated
    // written. If flags stays 0, the call below is only a lookup.
    if ((s64)((u64)lblk << sb->s_blocksize_bits) >= i_size_read(i)) flags = EXT4_GET_BLOCKS_CREATE;
    else if (ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT;
    int retries = 0;
    int ret;
    for (;;) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks, credits, 8);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        // Set again on each round, since the previous attempt may have shortened the request.
        map->m_lblk = lblk;
        map->m_len = len;
        ret = ext4_map_blocks(h, i, map, flags);
        bool forced = false;
        if (atomic && ret > 0 && (u32)ret < len) {
            WARN_ON_ONCE(!bigalloc);
            ret = ext4_block_io_atomic_pieces(h, i, map, lblk, len);
            forced = ret > 0;
            if (forced) ret = (int)len;
        }
        if (!flags && !(map->m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) ret = -ENOTBLK;
        // Recorded while the handle is open, so that a later fsync knows which transaction to wait
        // for.
        if (ret > 0) ext4_fsync_trans_note(h, i, false);
        // Blocks zeroed and written in pieces are on the disk only once the
        // tree that joins them is: commit it now.
        if (forced && ext4_handle_valid(h)) h->h_sync = 1;
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        // A failure to close the handle replaces success but does not hide an earlier error. The
        // retry for lack of space comes after the handle is closed, so that the transaction is
        // free to commit and give back blocks; the counter limits the rounds.
        if (ret >= 0 && e2) ret = e2;
        if (ret == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
        break;
    }
    if (ret == 0) ret = -ENOSPC;
    return ret < 0 ? ret : 0;
}

static int ext4_block_io_map_begin(inode* i, s64 offset, s64 length, unsigned flags, iomap_extent* m,
                                   iomap_extent* srcmap) {
    (void)srcmap;
    // Reads never allocate; holes and delayed ranges are answered as they are.
    if (!(flags & MAP_REQ_WRITE)) return ext4_map_range(i, offset, length, m, false);
    unsigned bits = i->i_sb->s_blocksize_bits;
    if ((offset >> bits) > EXT4_MAX_LBLK - 1) return -EINVAL;
    // ext4_direct_io_alignment answers 0 for inline files, so a direct write is not expected to
    // get this far.
    if (ext4_inline_data_present(i)) {
        WARN_ON_ONCE(1);
        return -ERANGE;
    }
    ext4_map_request map = {};
    map.m_lblk = (u32)(offset >> bits);
    u64 last = min<u64>((u64)(offset + length - 1) >> bits, EXT4_MAX_LBLK - 1);
    map.m_len = (u32)(last - map.m_lblk + 1);
    u32 want = map.m_len;
    bool atomic = flags & MAP_REQ_ATOMIC;
    bool found = false;
    // A write inside the size over blocks that already exist needs no transaction. Unwritten
    // blocks qualify too, as they are converted when the write completes. An atomic write also
    // needs the whole range in a single answer.
    if (offset + length <= i_size_read(i)) {
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) return ret;
        found = ret > 0 && (map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)) && (!atomic || (u32)ret == want);
        if (!found) {
            // The lookup may have clipped the request to the length of a hole, so it is rebuilt
            // before the allocation.
            map.m_lblk = (u32)(offset >> bits);
            map.m_len = want;
        }
    }
    if (!found) {
        int err = ext4_block_io_alloc(i, &map, atomic);
        if (err) return err;
    }
    // An atomic write cannot be split, so an answer shorter than the range, for example after the
    // 4096-block limit, is an error and not a partial mapping.
    if (atomic && map.m_len < want) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    ext4_set_iomap(i, m, &map, offset, length);
    if (atomic) m->flags |= MAP_F_ATOMIC_BIO;
    return 0;
}

// 0: direct I/O is not possible (data journalled or inline); 1: the
// device's own limits apply.
unsigned ext4_direct_io_alignment(inode* i) {
    if (ext4_inode_data_journaling_mode(i) == EXT4_INODE_JOURNAL_DATA_MODE) return 0;
    if (ext4_inline_data_present(i)) return 0;
    return 1;
}

// Neither table has an end operation.
const iomap_map_ops ext4_block_report_map_ops = {ext4_block_report_map_begin, nullptr};
const iomap_map_ops ext4_block_io_map_ops = {ext4_block_io_map_begin, nullptr};

u64 ext4_block_number_query(page_cache_mapping* m, u64 block) {
    inode* i = m->host;
    // The shared inode lock is held across both the inline test and the mapping. An inline file
    // has no block number and gives 0. The direct I/O table is used without its write flag, so the
    // query does not allocate.
    inode_lock_shared(i);
    u64 r = 0;
    if (!ext4_inline_data_present(i)) r = iomap_bmap(m, block, &ext4_block_io_map_ops);
    inode_unlock_shared(i);
    return r;
}

// ---- writing an inode ----

static void time_encode(le32* base, le32* extra, timespec64 t) {
    *base = cpu_to_le32((u32)t.tv_sec);
    if (extra) *extra = cpu_to_le32((u32)(((t.tv_sec - (s64)(s32)t.tv_sec) >> 32) & 3) | ((u32)t.tv_nsec << 2));
}

// 0, or -EFSCORRUPTED for a value the volume cannot hold (a block count
// past 32 bits without huge files, a project id without project quotas);
// the record is complete either way.
static int ext4_inode_encode(inode* i, ext4_inode* raw) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    u16 ex = ei->i_extra_isize;
    u32 size = EXT4_SB(sb)->s_inode_size;
    // The slot of a new inode may still hold the record of a deleted one, including its
    // attributes, so it is wiped once. Later calls must not wipe it, because this function does
    // not write the attributes behind the extra area.
    if (ext4_test_inode_state(i, EXT4_STATE_NEW)) {
        memset(raw, 0, size);
        ext4_clear_inode_state(i, EXT4_STATE_NEW);
    }
    raw->i_mode = cpu_to_le16(i->i_mode);
    u32 uid = from_kuid(sb->s_user_ns, i->i_owner), gid = from_kgid(sb->s_user_ns, i->i_group);
    if (test_opt(sb, EXT4_MOUNT_NO_UID32)) {
        // Sixteen-bit owners: an id that does not fit is the overflow id,
        // never its low half (another user's id).
        raw->i_uid = cpu_to_le16((u16)(uid > 0xFFFF ? (u32)overflowuid : uid));
        raw->i_gid = cpu_to_le16((u16)(gid > 0xFFFF ? (u32)overflowgid : gid));
        raw->i_uid_high = cpu_to_le16(0);
        raw->i_gid_high = cpu_to_le16(0);
    } else {
        raw->i_uid = cpu_to_le16((u16)uid);
        raw->i_gid = cpu_to_le16((u16)gid);
        // A deleted inode on no orphan list keeps no high halves, so
        // readers that take only the low ones find the slot clean.
        bool gone = ei->i_dtime && list_empty(&ei->i_orphan) && !ext4_test_inode_state(i, EXT4_STATE_ORPHAN_FILE);
        raw->i_uid_high = cpu_to_le16(gone ? 0 : (u16)(uid >> 16));
        raw->i_gid_high = cpu_to_le16(gone ? 0 : (u16)(gid >> 16));
    }
    raw->i_links_count = cpu_to_le16((u16)i->i_nlink);
    // The on-disk size is stored, not i_size, which may already cover data that has no blocks yet.
    raw->i_size_lo = cpu_to_le32((u32)ei->i_disksize);
    raw->i_size_high = cpu_to_le32((u32)((u64)ei->i_disksize >> 32));
    u64 blocks = i->i_block_count;
    u32 flags = (u32)ei->i_flags;
    int err = 0;
    // The count is in 512-byte sectors and has three forms: up to 32 bits in the low word, up to
    // 48 bits with the high word, and beyond that in file system blocks with the huge-file flag.
    // 2^48 sectors at 4096-byte blocks are stored as 2^45. The flag is cleared for the first two
    // forms, or ext4_inode_blocks would scale the number.
    if (blocks <= 0xFFFFFFFFull) {
        raw->i_blocks_lo = cpu_to_le32((u32)blocks);
        raw->i_blocks_high = cpu_to_le16(0);
        flags &= ~EXT4_HUGE_FILE_FL;
    } else if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)) {
        err = -EFSCORRUPTED;
    } else if (blocks <= 0xFFFFFFFFFFFFull) {
        raw->i_blocks_lo = cpu_to_le32((u32)blocks);
        raw->i_blocks_high = cpu_to_le16((u16)(blocks >> 32));
        flags &= ~EXT4_HUGE_FILE_FL;
    } else {
        flags |= EXT4_HUGE_FILE_FL;
        blocks >>= sb->s_blocksize_bits - 9;
        raw->i_blocks_lo = cpu_to_le32((u32)blocks);
        raw->i_blocks_high = cpu_to_le16((u16)(blocks >> 32));
    }
    // Kept in memory too, so that the flag matches the unit just written.
    ei->i_flags = flags;
    raw->i_flags = cpu_to_le32(flags);
    raw->i_dtime = cpu_to_le32(ei->i_dtime);
    bool fits = size > EXT4_GOOD_OLD_INODE_SIZE;
    timespec64 ct = inode_get_ctime(i);
    timespec64 mt = {i->i_modify_sec, (long)i->i_modify_nsec}, at = {i->i_access_sec, (long)i->i_access_nsec};
    time_encode(&raw->i_ctime, fits && EXT4_FITS_IN_INODE(raw, ex, i_ctime_extra) ? &raw->i_ctime_extra : nullptr, ct);
    time_encode(&raw->i_mtime, fits && EXT4_FITS_IN_INODE(raw, ex, i_mtime_extra) ? &raw->i_mtime_extra : nullptr, mt);
    time_encode(&raw->i_atime, fits && EXT4_FITS_IN_INODE(raw, ex, i_atime_extra) ? &raw->i_atime_extra : nullptr, at);
    if (fits && EXT4_FITS_IN_INODE(raw, ex, i_crtime))
        time_encode(&raw->i_crtime, EXT4_FITS_IN_INODE(raw, ex, i_crtime_extra) ? &raw->i_crtime_extra : nullptr,
                    ei->i_crtime);
    memcpy(raw->i_block, ei->i_data, sizeof(raw->i_block));
    raw->i_generation = cpu_to_le32(i->i_gen);
    raw->i_file_acl_lo = cpu_to_le32((u32)ei->i_file_acl);
    raw->i_file_acl_high = cpu_to_le16((u16)(ei->i_file_acl >> 32));
    if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
        u64 v = (ei->i_flags & EXT4_EA_INODE_FL) ? i->i_version_counter : i->i_version_counter >> 1;
        raw->i_version_lo = cpu_to_le32((u32)v);
        if (fits && EXT4_FITS_IN_INODE(raw, ex, i_version_hi)) raw->i_version_hi = cpu_to_le32((u32)(v >> 32));
    }
    // Must be stored before the checksum is computed, because ext4_inode_csum reads the length
    // from the record to decide where the high half lies.
    if (fits) raw->i_extra_isize = cpu_to_le16(ex);
    if (fits && ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && EXT4_FITS_IN_INODE(raw, ex, i_projid))
        raw->i_projid = cpu_to_le32(ei->i_projid);
    else if (ei->i_projid && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && !err)
        err = -EFSCORRUPTED;
    // Comes last, as it covers the whole slot. A change to the record after this point needs a new
    // checksum.
    if (ext4_has_metadata_csum(sb)) {
        u32 c = ext4_inode_csum(i, raw, ei);
        raw->i_checksum_lo = cpu_to_le16((u16)c);
        if (fits && ex >= 4) raw->i_checksum_hi = cpu_to_le16((u16)(c >> 16));
    }
    return err;
}

// Locates the record and obtains the journal's write access, which must come before the first
// change to the buffer. On success the reference in iloc passes to the caller, and
// ext4_do_update_inode releases it; on failure nothing is left to release.
int ext4_reserve_inode_write(handle_t* h, inode* i, ext4_iloc* iloc) {
    int err = ext4_get_inode_loc(i, iloc);
    if (err) return err;
    err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, iloc->bh, 0);
    if (err) {
        __brelse(iloc->bh);
        iloc->bh = nullptr;
    }
    return err;
}

// Expects a buffer with write access from ext4_reserve_inode_write and consumes its reference on
// every path. The encoding runs under a spinlock, so it must not sleep. If a value cannot be
// represented, the error is reported and the buffer is not marked dirty here.
int ext4_do_update_inode(handle_t* h, inode* i, ext4_iloc* iloc) {
    spin_lock(&i->i_state_lock);
    int bad = ext4_inode_encode(i, ext4_raw_inode(iloc));
    spin_unlock(&i->i_state_lock);
    if (bad) {
        ext4_error_inode(i, 0, 0, "corrupted inode contents");
        __brelse(iloc->bh);
        iloc->bh = nullptr;
        return bad;
    }
    ext4_fsync_trans_note(h, i, false);
    ext4_fc_note_inode(h, i);
    int err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, iloc->bh);
    __brelse(iloc->bh);
    iloc->bh = nullptr;
    return err;
}

int ext4_inode_mark_dirty_journaled(handle_t* h, inode* i, const char* func, unsigned line) {
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(h, i, &iloc);
    // Growing the extra area is only an attempt and its result is not examined. It runs before the
    // encoding, so that a larger area is already used for this write.
    if (!err) ext4_extra_isize_try_grow(h, i, &iloc);
    if (!err) err = ext4_do_update_inode(h, i, &iloc);
    if (err) ext4_report_inode_error(i, func, line, 0, -err, "mark_inode_dirty error");
    return err;
}

// Changes the VFS marks dirty outside a handle reach the inode record in
// a handle of their own.
void ext4_dirty_inode(inode* i, int flags) {
    (void)flags;
    if (i->i_sb->s_flags & SB_RDONLY) return;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
    // The function returns nothing, so a failure to start the handle simply ends it here.
    if (IS_ERR(h)) return;
    ext4_mark_inode_dirty(h, i);
    ext4_handle_end(__func__, __LINE__, h);
}

// Inode records go to disk through the journal; a synchronous request
// waits for the commit that holds the latest change.
int ext4_write_inode(inode* i, void* arg) {
    auto* wbc = (wb_control*)arg;
    super_block* sb = i->i_sb;
    // A task that is reclaiming memory must not wait for a commit or start I/O here, so it returns
    // success without writing.
    if (current->flags & PF_MEMALLOC) return 0;
    if (ext4_fs_stopped_errno(sb)) return ext4_fs_stopped_errno(sb);
    if (jbd2_journal* j = EXT4_SB(sb)->s_journal) {
        // With a journal the record is already part of a transaction, so nothing is written from
        // here. Only a WB_SYNC_ALL request waits, for the transaction named in i_sync_tid.
        if (!wbc || wbc->sync_mode != WB_SYNC_ALL || (sb->s_flags & SB_RDONLY)) return 0;
        return jbd2_commit_complete(j, EXT4_I(i)->i_sync_tid);
    }
    // Without a journal the record is encoded straight into its table block, and ordinary
    // write-back takes it to disk later.
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(i, &iloc);
    if (err) return err;
    spin_lock(&i->i_state_lock);
    int bad = ext4_inode_encode(i, ext4_raw_inode(&iloc));
    spin_unlock(&i->i_state_lock);
    if (bad) {
        ext4_error_inode(i, 0, 0, "corrupted inode contents");
        __brelse(iloc.bh);
        return bad;
    }
    mark_buffer_dirty(iloc.bh);
    if (wbc && wbc->sync_mode == WB_SYNC_ALL) {
        sync_dirty_buffer(iloc.bh);
        // The outcome of the write shows in the buffer's state, so the error bit is what turns a
        // failed write into -EIO for the caller.
        if (iloc.bh->b_state & BS_WRITE_EIO) {
            ext4_error_inode(i, iloc.bh->b_blocknr, EIO, "IO error syncing inode");
            err = -EIO;
        }
    }
    __brelse(iloc.bh);
    return err;
}
