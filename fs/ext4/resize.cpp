// Growing a mounted volume: the last group is filled, then whole groups are
// appended in batches of up to one flex group. Each batch gets its bitmaps
// and inode tables written, its descriptors a place in a descriptor block
// (taken from the reserved ones the resize inode lists or, in the meta_bg
// layout, a new block at the start of its meta group), and the super block
// totals, the counters and the backup copies follow. A volume whose
// reserved descriptor blocks run out is converted to the meta_bg layout.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

// Passed to ext4_iget with EXT4_IGET_SPECIAL. The inode behind this number owns the reserved
// descriptor blocks and their copies, which add_new_gdb takes from it and reserve_backup_gdb adds
// to it.
constexpr u32 EXT4_RESIZE_INO = 7;
constexpr int kDindBlock = 13;  // the resize inode's double-indirect slot
// Upper bound of a batch's capacity. It is a power of two (2 to the 14th), which the masks of the
// form group | (size - 1) depend on.
constexpr u32 MAX_RESIZE_BG = 16384;
// The credits a long-running handle starts with and gets again on a restart. Loops over many
// groups ask ext4_resize_ensure_credits for more before touching the next buffer.
constexpr int RESIZE_CREDITS = 64;

// One group to be added. blocks_count, mdata_blocks and the table positions are in file system
// blocks, while free_clusters_count is in clusters, so the two kinds must be shifted by
// s_cluster_bits before they are mixed. The positions come either from the caller of
// ext4_group_add or from ext4_resize_place_tables.
struct ext4_resize_group {
    u32 group;
    u64 block_bitmap, inode_bitmap, inode_table;
    u32 blocks_count;
    u16 reserved_blocks, mdata_blocks;
    u32 free_clusters_count;
};

// A run of groups with consecutive numbers; groups[k] and bg_flags[k] describe the same group.
// size is the allocated capacity and count the part in use this round. Code that finds a group's
// slot subtracts groups[0].group, so a gap in the numbers would break it.
struct ext4_resize_batch {
    ext4_resize_group* groups;
    u16* bg_flags;
    u32 count, size;
};

bool debug_on(super_block* sb) { return test_opt(sb, EXT4_MOUNT_DEBUG); }

u32 ext4_group_overhead(super_block* sb, u32 group) { return ext4_group_base_meta_blocks(sb, group); }

// gdb is the number of a descriptor block, not of a group. Blocks below s_first_meta_bg keep the
// classic place after the super block even when the feature is set: with s_first_meta_bg at 3,
// blocks 0 to 2 are classic and 3 onwards lie in their meta groups.
bool uses_meta_bg_layout(super_block* sb, u32 gdb) {
    return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) && gdb >= EXT4_SB(sb)->s_es->s_first_meta_bg.get();
}

// Second half of the journal protocol used throughout: write_access before a buffer is changed,
// dirty after. Because __func__ and __LINE__ are taken here, the journal layer is given this
// helper's position and not the caller's; several callers therefore report the error themselves.
int dirty(handle_t* h, buffer_head* bh) { return __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh); }
int write_access(handle_t* h, super_block* sb, buffer_head* bh) {
    return __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
}

// 0: enough credits; 1: the handle was restarted with 64; or an error.
int ext4_resize_ensure_credits(handle_t* h, int needed) {
    // Zero and negative results go straight back; a positive one means the handle could not be
    // extended, so it is restarted. A restart can put the work before and after it in different
    // transactions, so call this before write_access on the next buffer, never between
    // write_access and dirty. Callers test for a negative result, since 1 is a success.
    int err = ext4_handle_ensure_credits(h, needed, RESIZE_CREDITS, 0);
    if (err <= 0) return err;
    err = jbd2_handle_restart(h, RESIZE_CREDITS, 0, GFP_NOFS);
    return err ? err : 1;
}

// A zeroed, write-accessed buffer for a block the volume does not use yet.
buffer_head* bclean(handle_t* h, super_block* sb, u64 block) {
    // bdev_getblk does not read the block, which is enough here because the whole content is
    // overwritten. Setting BS_UPTODATE then keeps a later read from fetching the old content over
    // the zeroes. The caller owns the returned reference; failures come back as an ERR_PTR, not as
    // null.
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) return (buffer_head*)ERR_PTR(-ENOMEM);
    int err = write_access(h, sb, bh);
    if (err) {
        __brelse(bh);
        return (buffer_head*)ERR_PTR(err);
    }
    bh_lock(bh);
    memset(bh->b_bytes, 0, sb->s_blocksize);
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    unlock_buffer(bh);
    return bh;
}

// Converts blocks to 512-byte sectors: with 4096-byte blocks sec is 3, so block 100 becomes sector
// 800. The zeroes go straight to the device and take no journal credits, which suits areas that no
// visible group uses yet.
int zero_blocks(super_block* sb, u64 block, u64 count) {
    unsigned sec = sb->s_blocksize_bits - 9;
    return blkdev_issue_zeroout((bdev*)sb->s_bdev, (sector_t)(block << sec), (sector_t)(count << sec), GFP_NOFS, 0);
}

// Sets the half-open range from..to, so to itself stays clear and from >= to sets nothing.
void set_bits(u8* map, u32 from, u32 to) {
    for (u32 b = from; b < to; b++) ext4_le_bit_set(map, b);
}

}  // namespace

// The groups after 0 that keep copies of the super block, in ascending
// order; 0xFFFFFFFF when there are no more. The cursors start at 1, 5, 7.
u32 ext4_backup_groups_next(super_block* sb, u32* three, u32* five, u32* seven) {
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
        // The cursor of 3 walks the two listed groups.
        while (*three <= 2) {
            // The cursor starts at 1, hence the index of one less. A zero entry means the slot is
            // unused and the loop goes on to the other one.
            u32 g = es->s_backup_bgs[*three - 1].get();
            (*three)++;
            if (g) return g;
        }
        return 0xFFFFFFFFu;
    }
    // Without sparse copies each group after 0 has one, so the first cursor simply counts 1, 2, 3
    // and the other two stay untouched.
    if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) return (*three)++;
    // The smallest cursor is returned and then multiplied by its own base, which merges the powers
    // of 3, 5 and 7 in order: from 1, 5, 7 the results are 1, 3, 5, 7, 9, 25, 27, 49, 81. Powers
    // of different primes are never equal, so no group comes twice. The three cursors must be kept
    // between calls.
    u32* min = three;
    u32 mult = 3;
    if (*five < *min) {
        min = five;
        mult = 5;
    }
    if (*seven < *min) {
        min = seven;
        mult = 7;
    }
    u32 ret = *min;
    *min *= mult;
    return ret;
}

namespace {

// Copies data (size bytes) to the backup groups: classic layout at
// group * blocks per group + offset, meta_bg layout in the next group of
// the meta group and its last. Failures leave the volume marked for a check.
void update_backups(super_block* sb, u64 blk_off, const void* data, u32 size, bool meta_bg) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 three = 1, five = 5, seven = 7, group = 0;
    u32 last = sbi->s_groups_count;
    int err = 0;
    // The copies get a handle of their own. Callers run this after the handle that changed the
    // primary data has ended, so a failure here does not undo the growth and is reported only
    // through the volume state.
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, RESIZE_CREDITS, 0, 0);
    if (IS_ERR(h)) {
        group = 1;
        err = (int)PTR_ERR(h);
        goto fail;
    }
    if (meta_bg) {
        // In the meta_bg layout blk_off is the address of the primary descriptor block, which lies
        // in the first group of its meta group. With 64 descriptors per block and that block in
        // group 128, the copies go to group 129 and to last = 129 + 64 - 2 = 191.
        group = ext4_block_group_of(sb, blk_off) + 1;
        last = group + sbi->s_desc_per_block - 2;
    } else {
        group = ext4_backup_groups_next(sb, &three, &five, &seven);
    }
    // This bound ends the classic walk, whose end value 0xFFFFFFFF is larger than any count, and
    // also skips the copy in a meta group's last group while the volume does not reach that far.
    while (group < sbi->s_groups_count) {
        err = ext4_resize_ensure_credits(h, 1);
        if (err < 0) break;
        // Classic example: 32768 blocks per group and blk_off 1 give block 98305 in group 3. In
        // the meta_bg layout the copy takes the group's first block, or the second one when a
        // super block copy occupies the first.
        u64 backup;
        if (meta_bg)
            backup = ext4_group_first_block_no(sb, group) + (ext4_group_holds_sb_copy(sb, group) ? 1 : 0);
        else
            backup = (u64)group * sbi->s_blocks_per_group + blk_off;
        buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, backup, (unsigned)sb->s_blocksize, GFP_NOFS);
        if (!bh) {
            err = -ENOMEM;
            break;
        }
        err = write_access(h, sb, bh);
        if (err) {
            __brelse(bh);
            break;
        }
        bh_lock(bh);
        memcpy(bh->b_bytes, data, size);
        // The super block structure can be smaller than a block, so the rest is cleared; the
        // buffer was not read and would otherwise carry stale bytes to the disk.
        if (size < sb->s_blocksize) memset(bh->b_bytes + size, 0, sb->s_blocksize - size);
        // Descriptor blocks pass through here as well, so only a copy landing on the first block
        // of a group with a super block copy is treated as a super block. Its group number differs
        // from the primary's, and the checksum has to be computed after that field is set.
        if (ext4_group_holds_sb_copy(sb, group) && backup == ext4_group_first_block_no(sb, group)) {
            auto* es = (ext4_super_block*)bh->b_bytes;
            es->s_block_group_nr = cpu_to_le16((u16)group);
            if (ext4_has_metadata_csum(sb)) es->s_checksum = cpu_to_le32(ext4_sb_checksum_compute(es));
        }
        __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        unlock_buffer(bh);
        err = dirty(h, bh);
        __brelse(bh);
        if (err) {
            ext4_report_errno_error(sb, __func__, __LINE__, err);
            break;
        }
        // A meta group has two copies at most, in its second and its last group; after the first
        // one the loop jumps to last, and it stops there.
        if (meta_bg) {
            if (group == last) break;
            group = last;
        } else {
            group = ext4_backup_groups_next(sb, &three, &five, &seven);
        }
    }
    {
        // The handle is ended on the failure paths of the loop too, and the first error wins over
        // the one from ending it.
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
    if (!err) return;
fail:
    ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
    // The valid flag is cleared both in memory and in the primary super block. The buffer is
    // dirtied directly, without a handle, since the journal may be what failed.
    sbi->s_mount_state &= ~EXT4_VALID_FS;
    sbi->s_es->s_state = cpu_to_le16(sbi->s_es->s_state.get() & ~EXT4_VALID_FS);
    mark_buffer_dirty(sbi->s_sbh);
}

}  // namespace

// The number of backups the reserved descriptor block lists for the
// backup groups below end, each at group * blocks per group + its number.
int verify_reserved_gdb(super_block* sb, u32 end, buffer_head* primary) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 blk = primary->b_blocknr;
    auto* p = (le32*)primary->b_bytes;
    u32 three = 1, five = 5, seven = 7, grp;
    int gdbackups = 0;
    // With 32768 blocks per group, reserved block 5 and end 8, the walk gives groups 1, 3, 5, 7
    // and expects the entries 32773, 98309, 163845 and 229381, then returns 4. That result doubles
    // as the index of the next free entry, which reserve_backup_gdb relies on.
    while ((grp = ext4_backup_groups_next(sb, &three, &five, &seven)) < end) {
        u64 want = (u64)grp * sbi->s_blocks_per_group + blk;
        // Entries are 32 bits wide, so the expected number is compared by its low half. One
        // mismatch rejects the block, as its list can no longer be trusted for accounting.
        if (p[gdbackups].get() != (u32)want) {
            ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", (unsigned long long)blk, (int)grp,
                         (unsigned long long)want);
            return -EINVAL;
        }
        if (++gdbackups > (int)(sb->s_blocksize / 4)) return -EFBIG;
    }
    return gdbackups;
}

namespace {

// The next reserved descriptor block becomes the descriptor block of group.
int add_new_gdb(handle_t* h, inode* resize, u32 group) {
    super_block* sb = resize->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // Example: with 64 descriptors per block, group 128 needs descriptor block 2, which in the
    // classic layout lies three blocks after the super block's own (1 + 2).
    u32 gdb_num = group / sbi->s_desc_per_block;
    u64 gdblock = sbi->s_sbh->b_blocknr + 1 + gdb_num;
    if (debug_on(sb))
        printk(KERN_DEBUG "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", (unsigned long)gdb_num);
    // Descriptor blocks in use and reserved ones form one run behind the super block; a number
    // past both has no room set aside.
    if (gdb_num >= sbi->s_gdb_count + es->s_reserved_gdt_blocks.get()) return -EINVAL;
    buffer_head* gdb_bh = ext4_meta_bread(sb, gdblock, 0);
    if (IS_ERR(gdb_bh)) return (int)PTR_ERR(gdb_bh);
    // Checked while the block still holds its list of copies, because the block is cleared further
    // down. The count is also needed to reduce the resize inode's block count.
    int gdbackups = verify_reserved_gdb(sb, group, gdb_bh);
    int err = gdbackups < 0 ? gdbackups : 0;
    buffer_head* dind = nullptr;
    ext4_iloc iloc = {};
    if (!err) {
        // The double-indirect block of the resize inode lists the reserved descriptor blocks, each
        // at its descriptor block number modulo the entries per block.
        u64 dblk = EXT4_I(resize)->i_data[kDindBlock].get();
        dind = ext4_meta_bread(sb, dblk, 0);
        if (IS_ERR(dind)) {
            err = (int)PTR_ERR(dind);
            dind = nullptr;
        }
    }
    le32* data = nullptr;
    if (!err) {
        data = (le32*)dind->b_bytes + (gdb_num % (sb->s_blocksize / 4));
        // The entry must name exactly this block. Anything else means the block does not belong to
        // the resize inode and may hold other data, so nothing is taken.
        if (data->get() != (u32)gdblock) {
            ext4_warning(sb, "new group %u GDT block %llu not reserved", group, (unsigned long long)gdblock);
            err = -EINVAL;
        }
    }
    // Write access to the super block, the new descriptor block, the list block and the inode is
    // gathered first. A failure in any of these steps then leaves the metadata contents as they
    // were.
    if (!err) err = write_access(h, sb, sbi->s_sbh);
    if (!err) err = write_access(h, sb, gdb_bh);
    if (!err) {
        err = write_access(h, sb, dind);
        if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
    }
    if (!err) err = ext4_reserve_inode_write(h, resize, &iloc);
    if (!err) {
        // Nothing changed before this point.
        data->set(0);
        err = dirty(h, dind);
        if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
        // Each block counts a whole cluster in the inode's 512-byte units.
        u64 units = (u64)(gdbackups + 1) << (sb->s_blocksize_bits - 9 + sbi->s_cluster_bits);
        // The primary and its copies leave the inode together. With four copies and 4096-byte
        // blocks without clusters, units is 5 << 3 = 40. The floor of 0 prevents the unsigned
        // count from wrapping.
        resize->i_block_count = resize->i_block_count > units ? resize->i_block_count - units : 0;
        int e2 = ext4_do_update_inode(h, resize, &iloc);
        if (!err) err = e2;
        bh_lock(gdb_bh);
        // Until now the block was a list of block numbers; those must not be read as group
        // descriptors.
        memset(gdb_bh->b_bytes, 0, sb->s_blocksize);
        unlock_buffer(gdb_bh);
        e2 = dirty(h, gdb_bh);
        if (e2) ext4_report_errno_error(sb, __func__, __LINE__, e2);
        if (!err) err = e2;
        // The descriptor array was made with room for every reserved block.
        bh_get(gdb_bh);
        set_buffer_verified(gdb_bh);
        // The reference taken just above belongs to the descriptor array. The one from
        // ext4_meta_bread is released at the end of the function.
        sbi->s_group_desc[gdb_num] = gdb_bh;
        // The slot is filled before the count is raised with release order, so a reader that loads
        // the new count with acquire order also finds the buffer.
        __atomic_store_n(&sbi->s_gdb_count, sbi->s_gdb_count + 1, __ATOMIC_RELEASE);
        bh_lock(sbi->s_sbh);
        // One block moves from reserved to used, so the sum of both counts stays the same.
        // reserve_backup_gdb finds the first reserved block from s_gdb_count and depends on the
        // two moving together.
        es->s_reserved_gdt_blocks = cpu_to_le16((u16)(es->s_reserved_gdt_blocks.get() - 1));
        ext4_sb_update_checksum(sb);
        unlock_buffer(sbi->s_sbh);
        e2 = dirty(h, sbi->s_sbh);
        if (e2) ext4_report_errno_error(sb, __func__, __LINE__, e2);
        if (!err) err = e2;
    }
    if (dind) __brelse(dind);
    __brelse(gdb_bh);
    return err;
}

// Carries a pointer through call_rcu. head has to remain the first member, because the callback
// casts the rcu_head back to this structure.
struct ext4_rcu_array {
    rcu_head head;
    void* ptr;
};

// Runs after the grace period and frees both the array and its carrier.
void ext4_rcu_array_free_cb(rcu_head* head) {
    auto* a = (ext4_rcu_array*)head;
    kfree(a->ptr);
    kfree(a);
}

// Frees an array readers may still be looking at once they are done.
void ext4_array_free_after_rcu(void* ptr) {
    // Should the small carrier not be available, the function waits for the grace period itself
    // and frees the array directly. It may therefore sleep, and the caller must not be inside an
    // RCU read section.
    auto* a = (ext4_rcu_array*)kmalloc(sizeof(ext4_rcu_array), GFP_KERNEL);
    if (a) {
        a->ptr = ptr;
        call_rcu(&a->head, ext4_rcu_array_free_cb);
        return;
    }
    synchronize_rcu();
    kfree(ptr);
}

// The group opens a new meta group: its descriptor block is the first
// block of the group (after the super block copy if it has one), and the
// descriptor array grows by one.
int add_new_gdb_meta_bg(super_block* sb, handle_t* h, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The caller comes here only for a group whose number is a multiple of s_desc_per_block, so
    // first equals group. With 64 per block, group 192 gives descriptor block 3.
    u32 gdb_num = group / sbi->s_desc_per_block, first = gdb_num * sbi->s_desc_per_block;
    u64 gdblock = ext4_group_first_block_no(sb, first) + (ext4_group_holds_sb_copy(sb, first) ? 1 : 0);
    buffer_head* gdb_bh = bdev_getblk((bdev*)sb->s_bdev, gdblock, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!gdb_bh) return -ENOMEM;
    // The array is replaced instead of extended in place, since readers may be walking the old
    // one. It has gdb_num + 1 slots: the old pointers plus the new block.
    auto** arr = (buffer_head**)kmalloc(sizeof(buffer_head*) * (gdb_num + 1), GFP_NOFS);
    if (!arr) {
        ext4_warning(sb, "not enough memory for %lu groups", (unsigned long)(gdb_num + 1));
        __brelse(gdb_bh);
        return -ENOMEM;
    }
    int err = write_access(h, sb, gdb_bh);
    if (err) {
        kfree(arr);
        __brelse(gdb_bh);
        return err;
    }
    // The block was free space: no stale descriptors are left in it.
    bh_lock(gdb_bh);
    memset(gdb_bh->b_bytes, 0, sb->s_blocksize);
    __atomic_fetch_or(&gdb_bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    unlock_buffer(gdb_bh);
    set_buffer_verified(gdb_bh);
    buffer_head** old = sbi->s_group_desc;
    // The new array is complete before it is published, and only then is the count raised. In the
    // other order a reader could index the old, shorter array with the new count.
    memcpy(arr, old, sizeof(buffer_head*) * gdb_num);
    arr[gdb_num] = gdb_bh;
    rcu_assign_pointer(sbi->s_group_desc, arr);
    __atomic_store_n(&sbi->s_gdb_count, sbi->s_gdb_count + 1, __ATOMIC_RELEASE);
    // Only the pointer array is freed. The buffers it pointed to live on in the new array, which
    // also keeps the reference to gdb_bh on success.
    ext4_array_free_after_rcu(old);
    return dirty(h, gdb_bh);
}

// The new group's copies of the reserved descriptor blocks are listed in
// those blocks, and the resize inode owns them.
int reserve_backup_gdb(handle_t* h, inode* resize, u32 group) {
    super_block* sb = resize->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 reserved = sbi->s_es->s_reserved_gdt_blocks.get();
    u32 per = (u32)(sb->s_blocksize / 4);
    // reserved is not zero here, because ext4_add_new_descs tests it before calling. Both arrays
    // have one slot for each reserved block: its buffer, and the index of its next free entry.
    buffer_head** primary = (buffer_head**)kcalloc(reserved, sizeof(buffer_head*), GFP_NOFS);
    if (!primary) return -ENOMEM;
    int* backups = (int*)kcalloc(reserved, sizeof(int), GFP_NOFS);
    if (!backups) {
        kfree(primary);
        return -ENOMEM;
    }
    int err = 0;
    u32 got = 0;
    ext4_iloc iloc = {};
    buffer_head* dind = ext4_meta_bread(sb, EXT4_I(resize)->i_data[kDindBlock].get(), 0);
    if (IS_ERR(dind)) {
        err = (int)PTR_ERR(dind);
        dind = nullptr;
        goto out;
    }
    {
        // The first reserved block follows the last descriptor block in use. Its entry in the list
        // block has the index s_gdb_count modulo the entries per block, and the walk wraps around
        // at the end.
        u64 blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
        auto* data = (le32*)dind->b_bytes;
        u32 idx = sbi->s_gdb_count % per;
        for (u32 r = 0; r < reserved; r++, blk++, idx = (idx + 1) % per) {
            if (data[idx].get() != (u32)blk) {
                ext4_warning(sb, "reserved block %llu not at offset %ld", (unsigned long long)blk, (long)idx);
                err = -EINVAL;
                goto out;
            }
            primary[r] = ext4_meta_bread(sb, blk, 0);
            if (IS_ERR(primary[r])) {
                err = (int)PTR_ERR(primary[r]);
                primary[r] = nullptr;
                goto out;
            }
            // got counts the buffers that need releasing; it is raised only after a successful
            // read, so the exit path does not touch an error pointer.
            got = r + 1;
            backups[r] = verify_reserved_gdb(sb, group, primary[r]);
            if (backups[r] < 0) {
                err = backups[r];
                goto out;
            }
            // The number of entries present is the index the new one is written to, so it must
            // still lie inside the block.
            if (backups[r] >= (int)per) {
                err = -EFBIG;
                goto out;
            }
        }
    }
    // All blocks are read, checked and opened for writing before the first entry is changed, so a
    // damaged list is found while nothing has been modified.
    for (u32 r = 0; r < reserved && !err; r++) err = write_access(h, sb, primary[r]);
    if (!err) err = ext4_reserve_inode_write(h, resize, &iloc);
    if (err) goto out;
    for (u32 r = 0; r < reserved && !err; r++) {
        auto* data = (le32*)primary[r]->b_bytes;
        bh_lock(primary[r]);
        // Example: group 9 with 32768 blocks per group and reserved block 5 adds the entry 294917,
        // the same formula verify_reserved_gdb checks later.
        data[backups[r]] = cpu_to_le32((u32)((u64)group * sbi->s_blocks_per_group + primary[r]->b_blocknr));
        unlock_buffer(primary[r]);
        err = dirty(h, primary[r]);
    }
    if (!err) {
        // The inode now owns one more copy of each reserved block. With 256 of them and 4096-byte
        // blocks without clusters that is 256 << 3 = 2048 units of 512 bytes.
        resize->i_block_count += (u64)reserved << (sb->s_blocksize_bits - 9 + sbi->s_cluster_bits);
        err = ext4_do_update_inode(h, resize, &iloc);
    } else {
        // The inode update is skipped on this path, so the buffer obtained by
        // ext4_reserve_inode_write has to be released here.
        __brelse(iloc.bh);
    }
out:
    for (u32 r = 0; r < got; r++) __brelse(primary[r]);
    if (dind) __brelse(dind);
    kfree(primary);
    kfree(backups);
    return err;
}

// Marks [first, last] (blocks) used in the new groups' block bitmaps;
// groups whose bitmap stays uninitialised are skipped.
int set_flexbg_block_bitmap(super_block* sb, handle_t* h, ext4_resize_batch* b, u64 first, u64 last) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 base = b->groups[0].group;
    // The range may cross group borders, as an inode table placed by ext4_resize_place_tables can;
    // each turn handles the part inside one group and goes on at the next. Both ends are
    // inclusive.
    while (first <= last) {
        u32 group = ext4_block_group_of(sb, first);
        u64 start = ext4_group_first_block_no(sb, group);
        u64 end = min(last, start + sbi->s_blocks_per_group - 1);
        u32 idx = group - base;
        // Groups in a batch are consecutive, so the difference is the slot. A block before the
        // batch makes the unsigned difference wrap to a large number, and the same test catches
        // it.
        if (idx >= b->count) return -EINVAL;
        if (b->bg_flags[idx] & EXT4_BG_BLOCK_UNINIT) {
            first = end + 1;
            continue;
        }
        int err = ext4_resize_ensure_credits(h, 1);
        if (err < 0) return err;
        buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, b->groups[idx].block_bitmap, (unsigned)sb->s_blocksize,
                                      GFP_NOFS);
        if (!bh) return -ENOMEM;
        err = write_access(h, sb, bh);
        if (!err) {
            bh_lock(bh);
            // Bits stand for clusters, and a cluster touched at either end counts as used. With 16
            // blocks per cluster, blocks 20 to 40 of the group give set_bits(1, 3), so bits 1 and
            // 2.
            set_bits((u8*)bh->b_bytes, (u32)((first - start) >> sbi->s_cluster_bits),
                     (u32)(((end - start) >> sbi->s_cluster_bits) + 1));
            unlock_buffer(bh);
            err = dirty(h, bh);
        }
        __brelse(bh);
        if (err) return err;
        first = end + 1;
    }
    return 0;
}

// Backup super blocks and descriptors, bitmaps and zeroed inode tables of
// the batch's groups, then their metadata marked used.
int setup_new_flex_group_blocks(super_block* sb, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 reserved = sbi->s_es->s_reserved_gdt_blocks.get();
    // This handle is separate from the one that makes the groups visible. What is written here
    // lies beyond the current end of the volume, so an early exit leaves the visible volume
    // unchanged.
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, RESIZE_CREDITS, 0, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    int err = 0;
    for (u32 k = 0; k < b->count && !err; k++) {
        ext4_resize_group* g = &b->groups[k];
        u64 start = ext4_group_first_block_no(sb, g->group);
        u32 gdb = g->group / sbi->s_desc_per_block;
        // Only the classic layout keeps the whole descriptor table behind each super block copy.
        // In the meta_bg layout update_backups places the descriptor copies instead.
        if (!uses_meta_bg_layout(sb, gdb) && ext4_group_holds_sb_copy(sb, g->group)) {
            for (u32 j = 0; j < sbi->s_gdb_count && !err; j++) {
                err = ext4_resize_ensure_credits(h, 1);
                if (err < 0) break;
                // A restarted handle reports 1; it is turned into 0 so that the loop condition
                // does not take it for a failure.
                err = 0;
                buffer_head* gdb_bh = bdev_getblk((bdev*)sb->s_bdev, start + 1 + j, (unsigned)sb->s_blocksize,
                                                  GFP_NOFS);
                if (!gdb_bh) {
                    err = -ENOMEM;
                    break;
                }
                err = write_access(h, sb, gdb_bh);
                if (!err) {
                    bh_lock(gdb_bh);
                    memcpy(gdb_bh->b_bytes, sbi->s_group_desc[j]->b_bytes, sb->s_blocksize);
                    __atomic_fetch_or(&gdb_bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
                    unlock_buffer(gdb_bh);
                    err = dirty(h, gdb_bh);
                }
                __brelse(gdb_bh);
            }
            // The reserved blocks follow the descriptor copies in this group and are cleared, so
            // that no old data is taken for descriptors once they come into use.
            if (!err && reserved) err = zero_blocks(sb, start + 1 + sbi->s_gdb_count, reserved);
            if (err) break;
        }
        // The flag states that the inode table is zero on disk, and this is the step that makes it
        // true.
        if (b->bg_flags[k] & EXT4_BG_INODE_ZEROED) {
            err = zero_blocks(sb, g->inode_table, sbi->s_itb_per_group);
            if (err) break;
        }
        if (!(b->bg_flags[k] & EXT4_BG_BLOCK_UNINIT)) {
            err = ext4_resize_ensure_credits(h, 1);
            if (err < 0) break;
            buffer_head* bh = bclean(h, sb, g->block_bitmap);
            if (IS_ERR(bh)) {
                err = (int)PTR_ERR(bh);
                break;
            }
            u32 overhead = ext4_group_overhead(sb, g->group);
            bh_lock(bh);
            // The group's own super block copy and descriptor blocks sit at its start. Their
            // number is rounded up to whole clusters, as a partly used cluster cannot be given
            // out.
            if (overhead) set_bits((u8*)bh->b_bytes, 0, (overhead + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
            // Bits past the group's end are set so that they are not allocated. A last group of
            // 1000 blocks without clusters, with 4096-byte blocks, has bits 1000 to 32767 set.
            set_bits((u8*)bh->b_bytes, (g->blocks_count + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits,
                     (u32)sb->s_blocksize * 8);
            unlock_buffer(bh);
            err = dirty(h, bh);
            __brelse(bh);
            if (err) break;
        }
        if (!(b->bg_flags[k] & EXT4_BG_INODE_UNINIT)) {
            err = ext4_resize_ensure_credits(h, 1);
            if (err < 0) break;
            buffer_head* bh = bclean(h, sb, g->inode_bitmap);
            if (IS_ERR(bh)) {
                err = (int)PTR_ERR(bh);
                break;
            }
            bh_lock(bh);
            // The bitmap block has more bits than the group has inodes: with 8192 inodes and
            // 4096-byte blocks, bits 8192 to 32767 are marked used.
            set_bits((u8*)bh->b_bytes, sbi->s_inodes_per_group, (u32)sb->s_blocksize * 8);
            unlock_buffer(bh);
            err = dirty(h, bh);
            __brelse(bh);
            if (err) break;
        }
    }
    if (err > 0) err = 0;
    // The bitmaps and tables are in use in the groups that hold them.
    for (u32 k = 0; k < b->count && !err; k++) {
        ext4_resize_group* g = &b->groups[k];
        // This second pass cannot be merged into the first. A group's tables may lie in another
        // group of the batch, and bclean would wipe marks made before that group's bitmap was set
        // up.
        err = set_flexbg_block_bitmap(sb, h, b, g->block_bitmap, g->block_bitmap);
        if (!err) err = set_flexbg_block_bitmap(sb, h, b, g->inode_bitmap, g->inode_bitmap);
        if (!err) err = set_flexbg_block_bitmap(sb, h, b, g->inode_table, g->inode_table + sbi->s_itb_per_group - 1);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// Each group of the batch gets its descriptor block ready.
int ext4_add_new_descs(handle_t* h, super_block* sb, inode* resize, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    int err = 0;
    for (u32 k = 0; k < b->count && !err; k++) {
        u32 group = b->groups[k].group;
        u32 gdb_off = group % sbi->s_desc_per_block, gdb_num = group / sbi->s_desc_per_block;
        // A group that is not first in its descriptor block finds the block already in
        // s_group_desc, either from the mounted volume or from an earlier group of this same
        // batch. Only write access is needed, plus the entries for reserved blocks if the group
        // carries copies.
        if (gdb_off) {
            err = write_access(h, sb, sbi->s_group_desc[gdb_num]);
            if (!err && resize && ext4_group_holds_sb_copy(sb, group) && sbi->s_es->s_reserved_gdt_blocks.get() &&
                !uses_meta_bg_layout(sb, gdb_num))
                err = reserve_backup_gdb(h, resize, group);
        } else if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG)) {
            // Once the feature is set, a new descriptor block comes from the group itself and the
            // resize inode plays no part.
            err = add_new_gdb_meta_bg(sb, h, group);
        } else if (!resize) {
            // The classic layout can take a new descriptor block only from the resize inode's
            // reserve.
            err = -EPERM;
        } else {
            err = add_new_gdb(h, resize, group);
        }
    }
    return err;
}

int ext4_setup_new_descs(handle_t* h, super_block* sb, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    for (u32 k = 0; k < b->count; k++) {
        ext4_resize_group* g = &b->groups[k];
        u32 gdb_off = g->group % sbi->s_desc_per_block, gdb_num = g->group / sbi->s_desc_per_block;
        buffer_head* gdb_bh = sbi->s_group_desc[gdb_num];
        // Example: with 64-byte descriptors, 64 to a block, group 130 is found in descriptor block
        // 2 at byte 128. ext4_add_new_descs must have run first, as it supplies the buffer and the
        // write access.
        auto* gd = (ext4_group_desc*)(gdb_bh->b_bytes + gdb_off * sbi->s_desc_size);
        memset(gd, 0, sbi->s_desc_size);
        // Descriptors of the short size have no upper halves; writing those fields would run into
        // the next group's descriptor.
        bool wide = sbi->s_desc_size >= EXT4_MIN_DESC_SIZE_64BIT;
        gd->bg_block_bitmap_lo = cpu_to_le32((u32)g->block_bitmap);
        gd->bg_inode_bitmap_lo = cpu_to_le32((u32)g->inode_bitmap);
        gd->bg_inode_table_lo = cpu_to_le32((u32)g->inode_table);
        if (wide) {
            gd->bg_block_bitmap_hi = cpu_to_le32((u32)(g->block_bitmap >> 32));
            gd->bg_inode_bitmap_hi = cpu_to_le32((u32)(g->inode_bitmap >> 32));
            gd->bg_inode_table_hi = cpu_to_le32((u32)(g->inode_table >> 32));
        }
        if (ext4_has_metadata_csum(sb)) {
            // The bitmaps as the device (or the cache) holds them; an
            // uninitialised one is summed again when it is first written.
            for (int kind = 0; kind < 2; kind++) {
                u64 blk = kind ? g->inode_bitmap : g->block_bitmap;
                // The bitmaps must have been written by setup_new_flex_group_blocks before this
                // point, or the sums would cover the wrong contents.
                buffer_head* bh = __bread_gfp((bdev*)sb->s_bdev, blk, (unsigned)sb->s_blocksize, GFP_NOFS);
                if (!bh) {
                    ext4_report_errno_error(sb, __func__, __LINE__, -EIO);
                    return -EIO;
                }
                if (kind) ext4_ibitmap_csum_store(sb, gd, bh);
                else ext4_bbitmap_csum_store(sb, gd, bh);
                __brelse(bh);
            }
        }
        ext4_gd_set_free_blocks(sb, gd, g->free_clusters_count);
        ext4_gd_set_free_inodes(sb, gd, sbi->s_inodes_per_group);
        if (ext4_gd_checksum_enabled(sb)) ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group);
        gd->bg_flags = cpu_to_le16(b->bg_flags[k]);
        // The descriptor checksum covers the fields set above, so it comes last. A change to the
        // descriptor after this line needs a new checksum.
        ext4_gd_checksum_update(sb, g->group, gd);
        int err = dirty(h, gdb_bh);
        if (err) {
            ext4_report_errno_error(sb, __func__, __LINE__, err);
            return err;
        }
        // The allocator learns of the group from its finished descriptor. Its per-group array must
        // already be large enough, which is why callers run ext4_mb_grow_group_info beforehand.
        err = ext4_mb_add_new_group(sb, g->group, gd);
        if (err) return err;
    }
    return 0;
}

// Adds the batch to the super block, the in-memory group count and the counters. It cannot fail,
// so it runs after the descriptors are complete; the caller holds write access to the super block
// buffer and dirties it afterwards.
void ext4_resize_update_totals(super_block* sb, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    u64 blocks = 0, free = 0;
    for (u32 k = 0; k < b->count; k++) {
        blocks += b->groups[k].blocks_count;
        free += (u64)b->groups[k].free_clusters_count << sbi->s_cluster_bits;
    }
    u64 old_blocks = ext4_sb_blocks_count(es);
    // Keeps the share of reserved blocks in whole percent, rounded down. With 5000 of 100000
    // blocks reserved, 32768 new blocks add 5 * 32768 / 100 = 1638; a share of 4.9 percent counts
    // as 4.
    u64 reserved = (ext4_r_blocks_count(es) * 100 / old_blocks) * blocks / 100;
    u64 inodes = (u64)sbi->s_inodes_per_group * b->count;
    bool wide = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
    bh_lock(sbi->s_sbh);
    u64 nb = old_blocks + blocks;
    es->s_blocks_count_lo = cpu_to_le32((u32)nb);
    if (wide) es->s_blocks_count_hi = cpu_to_le32((u32)(nb >> 32));
    // The upper half is read only with the 64-bit feature; without it that field is not part of
    // the count.
    u64 fb = ((u64)es->s_free_blocks_count_lo.get() | (wide ? (u64)es->s_free_blocks_count_hi.get() << 32 : 0)) + free;
    es->s_free_blocks_count_lo = cpu_to_le32((u32)fb);
    if (wide) es->s_free_blocks_count_hi = cpu_to_le32((u32)(fb >> 32));
    es->s_inodes_count = cpu_to_le32((u32)(es->s_inodes_count.get() + inodes));
    es->s_free_inodes_count = cpu_to_le32((u32)(es->s_free_inodes_count.get() + inodes));
    u64 rb = ext4_r_blocks_count(es) + reserved;
    es->s_r_blocks_count_lo = cpu_to_le32((u32)rb);
    if (wide) es->s_r_blocks_count_hi = cpu_to_le32((u32)(rb >> 32));
    // The group count is raised after everything it guards.
    u32 ngroups = sbi->s_groups_count + b->count;
    __atomic_store_n(&sbi->s_groups_count, ngroups, __ATOMIC_RELEASE);
    // Files mapped by block pointers hold 32-bit block numbers, so only groups below that limit
    // count for them: with 32768 blocks per group, at most 131071.
    sbi->s_blockfile_groups = min<u32>(ngroups, 0xFFFFFFFFu / sbi->s_blocks_per_group);
    // The counters work in clusters while free was summed in blocks, hence the rounding shift.
    ext4_counters_add(sb, (s64)((free + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits), (s64)inodes, 0);
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && sbi->s_log_groups_per_flex)
        ext4_flex_counts_add(sb, b->groups[0].group, (s64)((free + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits),
                             (int)inodes, 0);
    bool bigalloc = ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC) && sbi->s_overhead;
    // For bigalloc volumes with a known overhead, only the new groups' part is added: whatever is
    // not free in them is overhead, in clusters. Other volumes have it recomputed below, after the
    // group count has been raised and the buffer unlocked.
    if (bigalloc) sbi->s_overhead += (u32)((blocks - free + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
    unlock_buffer(sbi->s_sbh);
    if (!bigalloc) ext4_overhead_compute(sb);
    bh_lock(sbi->s_sbh);
    es->s_overhead_clusters = cpu_to_le32(sbi->s_overhead);
    // Computed last, because the totals above and s_overhead_clusters are part of what it covers.
    ext4_sb_update_checksum(sb);
    unlock_buffer(sbi->s_sbh);
    if (debug_on(sb))
        printk(KERN_DEBUG "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", b->count,
               (unsigned long long)blocks, (unsigned long long)free, (unsigned long long)reserved);
}

// Adds the batch of groups that follows the last one.
int ext4_flex_group_add(super_block* sb, inode* resize, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // The batch must start right at the current end, and the last group must be full; a gap in
    // between would belong to no group.
    if (b->groups[0].group != sbi->s_groups_count) return -EINVAL;
    u64 o = ext4_sb_blocks_count(es);
    u32 last_off;
    ext4_block_to_group_and_offset(sb, o, nullptr, &last_off);
    if (last_off) return -EINVAL;
    int err = setup_new_flex_group_blocks(sb, b);
    if (err) return err;
    // Room for the super block and a few single blocks, the descriptor blocks touched, and each
    // reserved block that may get a new entry. A batch of 16 groups with 64 descriptors per block
    // and 256 reserved blocks asks for 4 + 1 + 256 = 261.
    int credits = 3 + 1 + (int)((b->count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block) +
                  es->s_reserved_gdt_blocks.get();
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, credits, 0, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    // The order matters: descriptor blocks first, then the descriptors in them, then the totals.
    // If one of the first two steps fails, the group count has not been raised and the groups stay
    // invisible.
    err = write_access(h, sb, sbi->s_sbh);
    if (!err) err = ext4_add_new_descs(h, sb, resize, b);
    if (!err) err = ext4_setup_new_descs(h, sb, b);
    if (!err) {
        ext4_resize_update_totals(sb, b);
        err = dirty(h, sbi->s_sbh);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    if (err) return err;
    // Copies are refreshed only after the growth has succeeded, so they do not describe groups the
    // primary does not have.
    update_backups(sb, ext4_first_data_block(sb), es, sizeof(ext4_super_block), false);
    u32 first = b->groups[0].group / sbi->s_desc_per_block;
    u32 last = b->groups[b->count - 1].group / sbi->s_desc_per_block;
    // Usually 0. It is 1 when the super block is in block 1 while data starts at block 0;
    // subtracting it makes the descriptor offset relative to the copy, which sits in the first
    // block of its group.
    u64 rel = sbi->s_sbh->b_blocknr - ext4_first_data_block(sb);
    for (u32 gdb = first; gdb <= last; gdb++) {
        buffer_head* gdb_bh = sbi->s_group_desc[gdb];
        bool meta = uses_meta_bg_layout(sb, gdb);
        update_backups(sb, meta ? gdb_bh->b_blocknr : gdb_bh->b_blocknr - rel, gdb_bh->b_bytes,
                       (u32)gdb_bh->b_size, meta);
    }
    return 0;
}

}  // namespace

// Admission check for a resize. A return of 0 means the resizing flag is held and the caller must
// release it with ext4_resize_finish; after any error the flag is not this caller's to clear.
int ext4_resize_begin(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    if (sbi->s_es->s_reserved_gdt_blocks.get() && !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE)) {
        ext4_error(sb, "resize_inode disabled but reserved GDT blocks non-zero");
        return -EUCLEAN;
    }
    // In clusters: a bigalloc volume of 1 KiB blocks starts its data at
    // block 0 and keeps its super block in block 1.
    if ((sbi->s_sbh->b_blocknr >> sbi->s_cluster_bits) != ext4_first_data_block(sb)) {
        ext4_warning(sb, "won't resize using backup superblock at %llu", (unsigned long long)sbi->s_sbh->b_blocknr);
        return -EPERM;
    }
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
        ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed");
        return -EPERM;
    }
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with sparse_super2");
        return -EOPNOTSUPP;
    }
    // One atomic step both sets the flag and tells whether it was set before, so two callers
    // cannot both get in. It comes after the other checks because their early returns would
    // otherwise leave the flag set.
    if (__atomic_fetch_or(&sbi->s_ext4_flags, 1ul << EXT4_FLAGS_RESIZING, __ATOMIC_SEQ_CST) &
        (1ul << EXT4_FLAGS_RESIZING))
        return -EBUSY;
    return 0;
}

// Clears the flag unconditionally, so calling it without a successful ext4_resize_begin would end
// another caller's claim.
int ext4_resize_finish(super_block* sb) {
    __atomic_fetch_and(&EXT4_SB(sb)->s_ext4_flags, ~(1ul << EXT4_FLAGS_RESIZING), __ATOMIC_SEQ_CST);
    return 0;
}

// Fills the last group by add blocks.
int ext4_group_extend_no_check(super_block* sb, u64 o, u64 add) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // o must be the present block count, and add must stay within the last group. The callers
    // guarantee both; neither is checked here.
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, 3, 0, 0);
    if (IS_ERR(h)) {
        int err = (int)PTR_ERR(h);
        ext4_warning(sb, "error %d on journal start", err);
        return err;
    }
    int err = write_access(h, sb, sbi->s_sbh);
    if (err) {
        ext4_warning(sb, "error %d on journal write access", err);
    } else {
        bool wide = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
        bh_lock(sbi->s_sbh);
        u64 nb = o + add;
        es->s_blocks_count_lo = cpu_to_le32((u32)nb);
        if (wide) es->s_blocks_count_hi = cpu_to_le32((u32)(nb >> 32));
        u64 fb = ((u64)es->s_free_blocks_count_lo.get() | (wide ? (u64)es->s_free_blocks_count_hi.get() << 32 : 0)) +
                 add;
        es->s_free_blocks_count_lo = cpu_to_le32((u32)fb);
        if (wide) es->s_free_blocks_count_hi = cpu_to_le32((u32)(fb >> 32));
        ext4_sb_update_checksum(sb);
        unlock_buffer(sbi->s_sbh);
        // Hands the new blocks to the block bitmap and the allocator as free space, starting at
        // the old end. The super block is dirtied only if this succeeds.
        err = ext4_group_add_blocks(h, sb, o, (u32)add);
        if (!err) err = dirty(h, sbi->s_sbh);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    if (!err) {
        if (debug_on(sb))
            printk(KERN_DEBUG "EXT4-fs: extended group to %llu blocks\n", (unsigned long long)ext4_sb_blocks_count(es));
        update_backups(sb, ext4_first_data_block(sb), es, sizeof(ext4_super_block), false);
    }
    return err;
}

namespace {

// Shows that the device really reaches the new size: a block past its end cannot be read. The
// content is not looked at.
bool read_last_block(super_block* sb, u64 block) {
    buffer_head* bh = __bread_gfp((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) return false;
    __brelse(bh);
    return true;
}

}  // namespace

// Grows the volume within its last group only and adds no group. A larger n is accepted, but
// growth stops at the group's end with a warning.
int ext4_group_extend(super_block* sb, u64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 o = ext4_sb_blocks_count(sbi->s_es);
    if (debug_on(sb))
        printk(KERN_DEBUG "EXT4-fs: extending last group from %llu to %llu blocks\n", (unsigned long long)o,
               (unsigned long long)n);
    if (n == 0 || n == o) return 0;
    // The limit keeps the size in 512-byte sectors within 64 bits; with 4096-byte blocks n may be
    // at most 2^61 - 1.
    if (n > (~0ull >> (sb->s_blocksize_bits - 9))) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely", (unsigned long long)n);
        return -EINVAL;
    }
    if (n < o) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        return -EINVAL;
    }
    u32 last;
    ext4_block_to_group_and_offset(sb, o, nullptr, &last);
    // An offset of 0 for the first block past the end means the last group is already full.
    if (last == 0) {
        ext4_warning(sb, "need to use ext2online to resize further");
        return -EPERM;
    }
    // last is in clusters and is shifted to blocks. With 32768 blocks per group and last at 10000,
    // without clusters, 22768 blocks are missing; the sum is then cut back to n.
    u64 add = sbi->s_blocks_per_group - ((u64)last << sbi->s_cluster_bits);
    if (o + add < o) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (o + add > n) add = n - o;
    if (o + add < n)
        ext4_warning(sb, "will only finish group (%llu blocks, %u new)", (unsigned long long)(o + add), (u32)add);
    if (!read_last_block(sb, o + add - 1)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    return ext4_group_extend_no_check(sb, o, add);
}


namespace {

// The caller's description of the group to add, checked against the
// volume's end and layout; its free clusters are filled in.
int verify_group_input(super_block* sb, ext4_resize_group* in) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    u64 start = ext4_sb_blocks_count(es);
    u64 end = start + in->blocks_count;
    u32 group = in->group;
    u64 itend = in->inode_table + sbi->s_itb_per_group;
    u32 overhead = ext4_group_overhead(sb, group);
    u64 metaend = start + overhead;
    // Signed arithmetic lets a group that is too small show up as a negative number. The 2 stands
    // for the two bitmaps: 32768 blocks without overhead and with a 512-block inode table leave
    // 32254.
    long long free = (long long)in->blocks_count - 2 - overhead - sbi->s_itb_per_group;
    in->free_clusters_count = free > 0 ? (u32)(free >> sbi->s_cluster_bits) : 0;
    if (group != sbi->s_groups_count) {
        ext4_warning(sb, "Cannot add at group %u (only %u groups)", group, sbi->s_groups_count);
        return -EINVAL;
    }
    if (debug_on(sb))
        printk(KERN_DEBUG "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
               ext4_group_holds_sb_copy(sb, group) ? "normal" : "no-super", group, in->blocks_count, (int)free,
               in->reserved_blocks);
    u32 off;
    ext4_block_to_group_and_offset(sb, start, nullptr, &off);
    if (off) {
        ext4_warning(sb, "Last group not full");
        return -EINVAL;
    }
    // At most a fifth of the group may be reserved.
    if (in->reserved_blocks > in->blocks_count / 5) {
        ext4_warning(sb, "Reserved blocks too high (%u)", in->reserved_blocks);
        return -EINVAL;
    }
    if (free < 0) {
        ext4_warning(sb, "Bad blocks count %u", in->blocks_count);
        return -EINVAL;
    }
    if (!read_last_block(sb, end - 1)) {
        ext4_warning(sb, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
        return -EIO;
    }
    // Both tests treat the upper end as exclusive, matching end, itend and metaend, so the last
    // block of a range is one less.
    auto outside = [&](u64 b) { return b < start || b >= end; };
    auto inside = [](u64 b, u64 a, u64 e) { return b >= a && b < e; };
    const char* why = nullptr;
    char msg[128];
    // The first rule that fails supplies the message. Together they require both bitmaps and the
    // whole inode table to lie in the new group, apart from each other and from the super block
    // and descriptor copies at its start.
    if (outside(in->block_bitmap)) {
        snprintf(msg, sizeof msg, "Block bitmap not in group (block %llu)", (unsigned long long)in->block_bitmap);
        why = msg;
    } else if (outside(in->inode_bitmap)) {
        snprintf(msg, sizeof msg, "Inode bitmap not in group (block %llu)", (unsigned long long)in->inode_bitmap);
        why = msg;
    } else if (outside(in->inode_table) || outside(itend - 1)) {
        snprintf(msg, sizeof msg, "Inode table not in group (blocks %llu-%llu)", (unsigned long long)in->inode_table,
                 (unsigned long long)(itend - 1));
        why = msg;
    } else if (in->inode_bitmap == in->block_bitmap) {
        snprintf(msg, sizeof msg, "Block bitmap same as inode bitmap (%llu)", (unsigned long long)in->block_bitmap);
        why = msg;
    } else if (inside(in->block_bitmap, in->inode_table, itend)) {
        snprintf(msg, sizeof msg, "Block bitmap (%llu) in inode table (%llu-%llu)",
                 (unsigned long long)in->block_bitmap, (unsigned long long)in->inode_table,
                 (unsigned long long)(itend - 1));
        why = msg;
    } else if (inside(in->inode_bitmap, in->inode_table, itend)) {
        snprintf(msg, sizeof msg, "Inode bitmap (%llu) in inode table (%llu-%llu)",
                 (unsigned long long)in->inode_bitmap, (unsigned long long)in->inode_table,
                 (unsigned long long)(itend - 1));
        why = msg;
    } else if (inside(in->block_bitmap, start, metaend)) {
        snprintf(msg, sizeof msg, "Block bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)in->block_bitmap,
                 (unsigned long long)start, (unsigned long long)(metaend - 1));
        why = msg;
    } else if (inside(in->inode_bitmap, start, metaend)) {
        snprintf(msg, sizeof msg, "Inode bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)in->inode_bitmap,
                 (unsigned long long)start, (unsigned long long)(metaend - 1));
        why = msg;
    } else if (inside(in->inode_table, start, metaend) || inside(itend - 1, start, metaend)) {
        snprintf(msg, sizeof msg, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
                 (unsigned long long)in->inode_table, (unsigned long long)(itend - 1), (unsigned long long)start,
                 (unsigned long long)(metaend - 1));
        why = msg;
    }
    if (why) {
        ext4_warning(sb, "%s", why);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// Adds the one group the caller describes after the last one.
int ext4_group_add(super_block* sb, u32 group, u64 block_bitmap, u64 inode_bitmap, u64 inode_table, u32 blocks_count,
                   u16 reserved_blocks) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    ext4_resize_group in = {group, block_bitmap, inode_bitmap, inode_table, blocks_count, reserved_blocks, 0, 0};
    u32 gdb_off = group % sbi->s_desc_per_block;
    // A group that opens a new descriptor block is refused when each group carries copies.
    if (gdb_off == 0 && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
        ext4_warning(sb, "Can't resize non-sparse filesystem further");
        return -EPERM;
    }
    if (ext4_sb_blocks_count(es) + blocks_count < ext4_sb_blocks_count(es)) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    // The sum is formed in 64 bits because the on-disk inode count has only 32 and would wrap
    // unnoticed.
    if ((u64)es->s_inodes_count.get() + sbi->s_inodes_per_group > 0xFFFFFFFFull) {
        ext4_warning(sb, "inodes_count overflow");
        return -EINVAL;
    }
    inode* resize = nullptr;
    // The resize inode is needed in two cases: the group carries copies of reserved blocks that
    // must be listed, or it needs a new descriptor block. Otherwise resize stays null.
    if ((ext4_group_holds_sb_copy(sb, group) && es->s_reserved_gdt_blocks.get()) || gdb_off == 0) {
        if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE) || !es->s_reserved_gdt_blocks.get()) {
            ext4_warning(sb, "No reserved GDT blocks, can't resize");
            return -EPERM;
        }
        resize = ext4_iget(sb, EXT4_RESIZE_INO, EXT4_IGET_SPECIAL);
        if (IS_ERR(resize)) {
            ext4_warning(sb, "Error opening resize inode");
            return (int)PTR_ERR(resize);
        }
    }
    int err = verify_group_input(sb, &in);
    // The in-memory per-group arrays grow before the group is added, since ext4_flex_group_add
    // updates entries for the new group in them.
    if (!err) err = ext4_flex_groups_alloc(sb, group + 1);
    if (!err) err = ext4_mb_grow_group_info(sb, group + 1);
    if (!err) {
        // A batch of one on the stack, never passed to batch_free. Flags of 0 make
        // setup_new_flex_group_blocks write both bitmaps.
        u16 flags = 0;
        ext4_resize_batch b = {&in, &flags, 1, 1};
        in.mdata_blocks = (u16)ext4_group_overhead(sb, group);
        err = ext4_flex_group_add(sb, resize, &b);
    }
    if (resize) iput(resize);
    return err;
}

namespace {

// Position of the highest set bit counted from 1: fls32(5) is 3 and fls32(8) is 4. Zero is handled
// apart because __builtin_clz is undefined for it.
int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

u32 flexbg_size(super_block* sb) { return 1u << EXT4_SB(sb)->s_log_groups_per_flex; }

// Sizes a batch for growth from o_group to n_group. The capacity is always a power of two, as
// ext4_resize_batch_next uses size - 1 as a mask.
ext4_resize_batch* ext4_resize_batch_alloc(super_block* sb, u32 o_group, u32 n_group) {
    u32 fsz = flexbg_size(sb);
    u32 cap = min(fsz, MAX_RESIZE_BG);
    // Last group of the aligned run that holds o_group: with o_group 20 and cap 16 it is 31. If
    // n_group is 25, the capacity drops to 1 << fls32(5) = 8; if it is 40, the larger of the two
    // parts, 11 and 9 groups, gives 16.
    u32 last = o_group | (cap - 1);
    if (n_group <= last)
        cap = 1u << fls32(n_group - o_group);
    else if (n_group - last < cap)
        cap = 1u << max(fls32(last - o_group), fls32(n_group - last));
    if (cap > min(fsz, MAX_RESIZE_BG)) {
        WARN_ONCE(1, "resize batch of %u groups clamped\n", cap);
        cap = min(fsz, MAX_RESIZE_BG);
    }
    auto* b = (ext4_resize_batch*)kzalloc(sizeof(ext4_resize_batch), GFP_NOFS);
    if (!b) return nullptr;
    b->size = cap;
    b->groups = (ext4_resize_group*)kcalloc(cap, sizeof(ext4_resize_group), GFP_NOFS);
    b->bg_flags = (u16*)kcalloc(cap, sizeof(u16), GFP_NOFS);
    if (!b->groups || !b->bg_flags) {
        kfree(b->groups);
        kfree(b->bg_flags);
        kfree(b);
        return nullptr;
    }
    return b;
}

void batch_free(ext4_resize_batch* b) {
    if (!b) return;
    kfree(b->groups);
    kfree(b->bg_flags);
    kfree(b);
}

// The groups from the current end up to the end of their flex group (or
// of the new size).
bool ext4_resize_batch_next(super_block* sb, ext4_resize_batch* b, u64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 o = ext4_sb_blocks_count(sbi->s_es);
    // Progress is read from the super block, not kept in the batch: ext4_flex_group_add raises the
    // block count, and the next call continues from there until n is reached.
    if (o == n) return false;
    u32 group, off, n_group, last_off;
    ext4_block_to_group_and_offset(sb, o, &group, &off);
    if (off) return false;
    ext4_block_to_group_and_offset(sb, n - 1, &n_group, &last_off);
    // Ends the batch on a multiple of its size, so later batches start aligned. With size 8 and
    // first group 21 the batch is 21 to 23, and the next one starts at 24.
    u32 last_group = min(group | (b->size - 1), n_group);
    b->count = last_group - group + 1;
    bool csum = ext4_gd_checksum_enabled(sb);
    for (u32 k = 0; k < b->count; k++) {
        ext4_resize_group* g = &b->groups[k];
        memset(g, 0, sizeof *g);
        g->group = group + k;
        g->blocks_count = sbi->s_blocks_per_group;
        g->mdata_blocks = (u16)ext4_group_overhead(sb, group + k);
        // Starts with the whole group free. ext4_resize_place_tables later subtracts mdata_blocks,
        // which begins with the group's own overhead.
        g->free_clusters_count = sbi->s_clusters_per_group;
        if (csum) {
            // With descriptor checksums the bitmaps may be left unwritten and marked as such.
            // Without them that marking is not used, so the bitmaps are written and the inode
            // table zeroed at once.
            b->bg_flags[k] = EXT4_BG_BLOCK_UNINIT | EXT4_BG_INODE_UNINIT;
            if (!test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) b->bg_flags[k] |= EXT4_BG_INODE_ZEROED;
        } else {
            b->bg_flags[k] = EXT4_BG_INODE_ZEROED;
        }
    }
    if (last_group == n_group) {
        ext4_resize_group* g = &b->groups[b->count - 1];
        // The final group of the new size can be shorter than the others, so its block bitmap is
        // written out with the bits past its end set.
        if (csum) b->bg_flags[b->count - 1] &= ~EXT4_BG_BLOCK_UNINIT;
        // last_off is the cluster index of the last block. With 32768 clusters per group, one
        // block each, and last_off 999, the group has 1000 blocks and 32768 - 31768 = 1000 free
        // clusters.
        if (last_off != sbi->s_clusters_per_group - 1) {
            g->blocks_count = (last_off + 1) * sbi->s_cluster_ratio;
            g->free_clusters_count -= sbi->s_clusters_per_group - last_off - 1;
        }
    }
    return true;
}

// Places the batch's bitmaps and inode tables in the free space after the
// groups' own metadata; false when they do not fit.
bool ext4_resize_place_tables(super_block* sb, ext4_resize_batch* b) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 fsz = flexbg_size(sb);
    // A group that receives bitmaps or tables needs a real block bitmap to record them, so in flex
    // groups its BLOCK_UNINIT flag is cleared. With a flex size of 1 the mask changes nothing.
    u16 mask = fsz > 1 ? (u16)~EXT4_BG_BLOCK_UNINIT : (u16)0xFFFF;
    u32 base = b->groups[0].group, src = 0;
    u64 start = 0, end = 0;
    bool have = false;
    auto next_area = [&]() -> bool {
        // An area starts after a group's super block and descriptor blocks and extends over the
        // following groups as long as those have no overhead of their own. src then stands at the
        // group where the next area begins.
        if (src >= b->count) return false;
        u64 first = ext4_group_first_block_no(sb, base + src);
        start = first + ext4_group_overhead(sb, base + src);
        end = first + b->groups[src].blocks_count - 1;
        for (src++; src < b->count && !ext4_group_overhead(sb, base + src); src++) end += b->groups[src].blocks_count;
        return true;
    };
    auto charge = [&](u64 blk, u32 len) {
        // The blocks count as metadata of the groups that hold them.
        while (len) {
            u32 idx = ext4_block_group_of(sb, blk) - base;
            u64 gend = ext4_group_first_block_no(sb, base + idx) + sbi->s_blocks_per_group;
            // Splits at group borders: a 512-block table that starts 100 blocks before a border
            // charges 100 blocks to one group and 412 to the next.
            u32 n = (u32)min<u64>(len, gend - blk);
            b->groups[idx].mdata_blocks = (u16)(b->groups[idx].mdata_blocks + n);
            b->bg_flags[idx] &= mask;
            blk += n;
            len -= n;
        }
    };
    auto take = [&](u32 len) -> u64 {
        // A piece is kept in one run of blocks. If the rest of the area is too short, that rest
        // stays free and the next area is tried. 0 works as the failure value because the new
        // groups lie past the volume's present end.
        while (!have || start + len - 1 > end) {
            if (!next_area()) return 0;
            have = true;
        }
        u64 blk = start;
        start += len;
        charge(blk, len);
        return blk;
    };
    // Block bitmaps for all groups come first, then the inode bitmaps, then the tables, so pieces
    // of one kind lie side by side as far as the areas allow.
    for (u32 k = 0; k < b->count; k++)
        if (!(b->groups[k].block_bitmap = take(1))) return false;
    for (u32 k = 0; k < b->count; k++)
        if (!(b->groups[k].inode_bitmap = take(1))) return false;
    for (u32 k = 0; k < b->count; k++)
        if (!(b->groups[k].inode_table = take(sbi->s_itb_per_group))) return false;
    for (u32 k = 0; k < b->count; k++) {
        ext4_resize_group* g = &b->groups[k];
        // Done after all placement, when mdata_blocks is final. Metadata is rounded up to
        // clusters: 20 blocks with 16 per cluster cost 2 clusters.
        g->free_clusters_count -= (g->mdata_blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
    }
    if (debug_on(sb))
        printk(KERN_DEBUG "EXT4-fs: adding a flex group with %u groups, flexbg size is %u:\n", b->count, fsz);
    return true;
}

}  // namespace

// The volume takes on the meta_bg layout: descriptor blocks after the
// present ones live in their meta groups. The resize inode, whose reserved
// blocks are all in use, gives back its last block.
int ext4_convert_meta_bg(super_block* sb, inode* resize) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
    if (resize) {
        if (es->s_reserved_gdt_blocks.get()) {
            ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
            return -EPERM;
        }
        ext4_incore_inode* ei = EXT4_I(resize);
        // The inode must own exactly one block, its double-indirect one (8 units with 4096-byte
        // blocks and no clusters), and no other slot may be in use. Anything more would be lost
        // when the inode is emptied below.
        bool bad = resize->i_block_count != ((u64)1 << (sb->s_blocksize_bits - 9 + sbi->s_cluster_bits)) ||
                   !ei->i_data[kDindBlock].get();
        for (int k = 0; k < EXT4_N_BLOCKS && !bad; k++)
            if (k != kDindBlock && ei->i_data[k].get()) bad = true;
        if (bad) {
            ext4_error(sb, "corrupted/inconsistent resize inode");
            return -EINVAL;
        }
    }
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, resize ? 4 : 1, 0, resize ? 1 : 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    int err = write_access(h, sb, sbi->s_sbh);
    if (!err) {
        bh_lock(sbi->s_sbh);
        // resize_inode goes and meta_bg comes within one locked update, since ext4_resize_fs
        // rejects a volume with both features.
        es->s_feature_compat = cpu_to_le32(es->s_feature_compat.get() & ~EXT4_FEATURE_COMPAT_RESIZE_INODE);
        ext4_update_dynamic_rev(sb);
        es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() | EXT4_FEATURE_INCOMPAT_META_BG);
        // Rounded up, so that a partly filled descriptor block stays in the classic layout: 130
        // groups with 64 descriptors per block give 3.
        es->s_first_meta_bg =
            cpu_to_le32((sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block);
        ext4_sb_update_checksum(sb);
        unlock_buffer(sbi->s_sbh);
        err = dirty(h, sbi->s_sbh);
        if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
    }
    if (!err && resize) {
        ext4_incore_inode* ei = EXT4_I(resize);
        u64 dind = ei->i_data[kDindBlock].get();
        // The block's number was saved above, because the slot is cleared next. Freeing it,
        // clearing the slot and changing the features share one handle.
        err = ext4_free_blocks(h, resize, dind, 1, EXT4_FREE_BLOCKS_METADATA);
        ei->i_data[kDindBlock] = cpu_to_le32(0);
        resize->i_block_count = 0;
        int e2 = ext4_mark_inode_dirty(h, resize);
        if (e2) ext4_report_errno_error(sb, __func__, __LINE__, e2);
        if (!err) err = e2;
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// Grows the volume to n blocks.
int ext4_resize_fs(super_block* sb, u64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    if (!read_last_block(sb, n - 1)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    // Rounds down to whole clusters: 1003 blocks with 16 per cluster become 992. The mask requires
    // a ratio that is a power of two.
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) n &= ~(u64)(sbi->s_cluster_ratio - 1);
    inode* resize = nullptr;
    ext4_resize_batch* b = nullptr;
    int err = 0;
    bool added = false;
    u64 retry = 0;  // the size to grow to in a next pass, after a conversion
    // Each pass works out its figures anew from the current size. A further pass follows when n
    // was lowered, when the layout was converted, or when the reserved descriptor blocks have been
    // used up.
    for (;;) {
        u64 o = ext4_sb_blocks_count(es);
        ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", (unsigned long long)o,
                 (unsigned long long)n);
        if (n < o) {
            ext4_warning(sb, "can't shrink FS - resize aborted");
            return -EINVAL;
        }
        // On a first pass there is nothing to do. On a later one this is the normal end after some
        // growth, which still goes through the common exit.
        if (n == o) {
            if (!added) return 0;
            break;
        }
        u32 n_group, o_group, offset;
        ext4_block_to_group_and_offset(sb, n - 1, &n_group, nullptr);
        // n_group is the highest group number, and the total of inodes over all groups has to fit
        // in 32 bits.
        if (n_group >= 0xFFFFFFFFu / sbi->s_inodes_per_group) {
            ext4_warning(sb, "resize would cause inodes_count overflow");
            return -EINVAL;
        }
        ext4_block_to_group_and_offset(sb, o - 1, &o_group, &offset);
        // n_group counts from 0, so this rounds n_group + 1 up to whole descriptor blocks: with 64
        // per block, group 127 gives 2 and group 128 gives 3.
        u32 n_desc = (n_group + sbi->s_desc_per_block) / sbi->s_desc_per_block;
        u32 o_desc = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
        bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
        bool has_resize_inode = ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE);
        if (has_resize_inode) {
            if (meta_bg) {
                ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
                err = -EINVAL;
                break;
            }
            if (n_desc > o_desc + es->s_reserved_gdt_blocks.get()) {
                // As far as the reserved descriptor blocks reach first.
                retry = n;
                // Example: 2 descriptor blocks in use and 1 reserved reach 3 * 64 = 192 groups, so
                // n is lowered to the end of group 191 and the wanted size waits in retry.
                u64 groups = (u64)(o_desc + es->s_reserved_gdt_blocks.get()) * sbi->s_desc_per_block;
                n = groups * sbi->s_blocks_per_group + ext4_first_data_block(sb);
                n_group = (u32)groups - 1;
            }
            if (!resize) {
                resize = ext4_iget(sb, EXT4_RESIZE_INO, EXT4_IGET_SPECIAL);
                if (IS_ERR(resize)) {
                    ext4_warning(sb, "Error opening resize inode");
                    err = (int)PTR_ERR(resize);
                    resize = nullptr;
                    break;
                }
            }
        }
        // n equals o at this point only when it was lowered just above, which means the reserve is
        // used up. The other case is a volume with neither feature that needs one more descriptor
        // block.
        if ((!has_resize_inode && !meta_bg && n_desc > o_desc) || n == o) {
            err = ext4_convert_meta_bg(sb, resize);
            if (err) break;
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            if (retry) {
                // The wanted size is restored and examined again, now under the meta_bg layout.
                n = retry;
                retry = 0;
                continue;
            }
        }
        // The last group must hold its bitmaps, its table and a cluster.
        u64 n_first = ext4_group_first_block_no(sb, n_group);
        // Example: without overhead or clusters and with a 512-block table, a last group of 515
        // blocks or fewer is dropped and n moves back to its start. Clearing retry makes this
        // smaller size final.
        if (n_group > o_group && n_first + ext4_group_overhead(sb, n_group) + 2 + sbi->s_itb_per_group +
                                         sbi->s_cluster_ratio >= n) {
            n = n_first;
            retry = 0;
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            continue;
        }
        // offset is the cluster index of the present last block. Growth inside the same group
        // takes just the difference; otherwise the group is filled first, as ext4_flex_group_add
        // insists on a full one.
        u64 add = n_group == o_group ? n - o
                                     : (u64)(sbi->s_clusters_per_group - offset - 1) * sbi->s_cluster_ratio;
        if (add > 0) {
            err = ext4_group_extend_no_check(sb, o, add);
            if (err) break;
            added = true;
        }
        // The target may be reached by filling the last group alone. With retry set the pass goes
        // on, so that the wanted size is taken up again further down.
        if (ext4_sb_blocks_count(es) == n && !retry) break;
        // The per-group arrays are sized once for the final group of this pass, before the batches
        // that fill them.
        err = ext4_flex_groups_alloc(sb, n_group + 1);
        if (!err) err = ext4_mb_grow_group_info(sb, n_group + 1);
        if (err) break;
        b = ext4_resize_batch_alloc(sb, o_group, n_group);
        if (!b) {
            err = -ENOMEM;
            break;
        }
        unsigned long last_note = 0;
        bool first = true;
        while (ext4_resize_batch_next(sb, b, n)) {
            // Progress is logged at intervals of more than ten seconds; the first round only
            // starts the clock.
            if (!first && time_after(jiffies, last_note + 10 * HZ)) {
                ext4_msg(sb, KERN_INFO, "resized to %llu blocks", (unsigned long long)ext4_sb_blocks_count(es));
                last_note = jiffies;
            }
            if (first) last_note = jiffies;
            first = false;
            // No room for the tables ends the loop without an error, and the volume keeps the size
            // reached by the batches before.
            if (!ext4_resize_place_tables(sb, b)) break;
            err = ext4_flex_group_add(sb, resize, b);
            if (err) break;
            added = true;
        }
        // The reserve has been used up without an error. The batch is released since its capacity
        // was chosen for this pass, and the next pass finds n lowered to o and converts the
        // layout.
        if (!err && retry) {
            batch_free(b);
            b = nullptr;
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            n = retry;
            retry = 0;
            continue;
        }
        break;
    }
    // Reached on success and on most errors. Batches already added stay, because each was
    // completed by its own handles, so the size logged below can be larger than at the start even
    // when err is set.
    batch_free(b);
    if (resize) iput(resize);
    if (err) ext4_warning(sb, "error (%d) occurred during file system resize", err);
    ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)ext4_sb_blocks_count(es));
    return err;
}
