// Mounting an ext4 volume: reading and checking the super block, the
// geometry and the group descriptors, setting up (and recovering) the
// journal, reading the root; the super-block operations of a mounted
// volume (statistics, sync, freeze, unmount); and registration of the
// three type names at start-up.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/mbcache.h>
#include <orvex/errseq.h>
#include <orvex/exportfs.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/timekeeping.h>
#include <orvex/writeback.h>

#include "ext4.h"
#include "ext4_options.h"

// Mounting starts in ext4_tree_get: ext4_mount_fill allocates the ext4_mount_info, and
// __ext4_fill_super fills it step by step, undoing its work through a ladder of labels when a step
// fails. The on-disk super block stays in a held buffer (s_sbh) with s_es pointing into it, so
// code edits s_es in memory and then calls ext4_super_commit. A volume with a journal carries the
// RECOVER flag while it is writable; unmount, freeze and a remount to read-only clear it once the
// log has been flushed. The operation tables and the three file system types at the end connect
// these functions to the VFS, and ext4_startup creates the caches they need before it registers
// the types.
static kmem_cache* ext4_inode_cachep;
extern const super_ops ext4_super_ops_table;
extern const export_ops ext4_export_ops_table;
static ratelimit_state ext4_mount_msg_ratelimit;

// Without a device or its statistics the count is 0, so the baseline that __ext4_fill_super takes
// from here is then 0 too.
u64 ext4_sectors_written(bdev* bd) { return bd && bd->bd_stats ? bd->bd_stats->sectors[1] : 0; }

// ---- metadata reads ----

static void ext4_end_buffer_read_sync(bio* b) { bh_end_read_sync(b); }

// A failed write leaves a buffer marked not up to date although memory holds the newer contents.
// Marking it up to date again keeps a caller from reading the older block from disk over them.
bool ext4_bh_uptodate_check(buffer_head* bh) {
    if ((bh->b_state & BS_WRITE_EIO) && !(bh->b_state & BS_UPTODATE))
        __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    return bh->b_state & BS_UPTODATE;
}

// Starts the read of a locked buffer (its completion marks it up to date
// and unlocks it); a simulated failure leaves it not up to date at once.
void ext4_bh_read_submit(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail) {
    // New contents are about to arrive, so an earlier verification of the buffer no longer counts.
    clear_buffer_verified(bh);
    if (simu_fail) {
        // No request goes out on this path, so no completion will run: the state must be settled
        // and the lock dropped here, or a waiter would sleep for good.
        __atomic_fetch_and(&bh->b_state, ~BS_UPTODATE, __ATOMIC_SEQ_CST);
        unlock_buffer(bh);
        return;
    }
    // The caller's reference keeps the buffer; this one covers the submission.
    bh_get(bh);
    // An end_io passed by the caller has to do what the default does, set the up-to-date state and
    // unlock, because ext4_bh_read_sync waits for the unlock and then judges the read by that bit.
    bh_submit(bh, REQ_OP_READ | op_flags, end_io ? end_io : ext4_end_buffer_read_sync);
    __brelse(bh);
}

// Reads a locked buffer and waits; 0 or -EIO.
int ext4_bh_read_sync(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail) {
    // The check is repeated under the lock: another task may have finished reading the buffer
    // while this one waited for it. The lock is then all there is to give back.
    if (ext4_bh_uptodate_check(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    ext4_bh_read_submit(bh, op_flags, end_io, simu_fail);
    __wait_on_buffer(bh);
    // The completion reports only through the buffer's state, so a missing up-to-date bit after
    // the wait is the read error.
    return (bh->b_state & BS_UPTODATE) ? 0 : -EIO;
}

// Starts the read of a locked buffer without waiting.
void ext4_bh_read_async(buffer_head* bh, u32 op_flags, bio_end_io_t* end_io, bool simu_fail) {
    // As in the synchronous read, a buffer filled meanwhile only needs unlocking; otherwise the
    // completion unlocks it.
    if (ext4_bh_uptodate_check(bh)) {
        unlock_buffer(bh);
        return;
    }
    ext4_bh_read_submit(bh, op_flags, end_io, simu_fail);
}

// Without wait the result is 0 even if the read fails later, so such a caller has to wait on the
// buffer and test its up-to-date bit itself.
int ext4_bh_lock_and_read(buffer_head* bh, u32 op_flags, bool wait) {
    bh_lock(bh);
    if (wait) return ext4_bh_read_sync(bh, op_flags, nullptr, false);
    ext4_bh_read_async(bh, op_flags, nullptr, false);
    return 0;
}

// Hands back a buffer whose reference belongs to the caller, or an error pointer: -ENOMEM when no
// buffer could be had, -EIO when the read failed. The result is not null, so callers test it with
// IS_ERR.
buffer_head* ext4_meta_bread_flags(super_block* sb, u64 block, u32 op_flags, gfp_t gfp) {
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, gfp);
    if (!bh) return (buffer_head*)ERR_PTR(-ENOMEM);
    // The common case of a cached block is answered without taking the buffer lock.
    if (ext4_bh_uptodate_check(bh)) return bh;
    if (ext4_bh_lock_and_read(bh, REQ_META | op_flags, true)) {
        // A failed read still holds the reference from bdev_getblk, which has to go back before
        // the error is returned.
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EIO);
    }
    return bh;
}

// GFP_NOFS keeps the allocation from re-entering a file system to reclaim memory, which could
// deadlock on locks or a transaction the caller already holds.
buffer_head* ext4_meta_bread(super_block* sb, u64 block, u32 op_flags) {
    return ext4_meta_bread_flags(sb, block, op_flags, GFP_NOFS);
}

// Reads like ext4_meta_bread but with no extra request flags. The mount code uses it for the super
// block and the group descriptors, whose buffers it keeps for as long as the volume is mounted.
buffer_head* ext4_meta_bread_pinned(super_block* sb, u64 block) {
    return ext4_meta_bread_flags(sb, block, 0, GFP_NOFS);
}

// For paths that cannot back out, such as freeing a block map's branches.
buffer_head* ext4_meta_bread_must(super_block* sb, u64 block) {
    // __GFP_NOFAIL rules out only the memory failure. The read itself can still end in -EIO, so
    // the result needs its IS_ERR test here as well.
    return ext4_meta_bread_flags(sb, block, 0, GFP_NOFS | __GFP_NOFAIL);
}

// A hint that may quietly do nothing: GFP_NOWAIT does not sleep for memory, and a buffer locked by
// someone else is skipped. The later blocking read picks up whatever was not fetched.
void ext4_meta_readahead_pinned(super_block* sb, u64 block) {
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOWAIT);
    if (!bh) return;
    // Once the trylock succeeds, ext4_bh_read_async takes over the unlocking, directly or through
    // the completion, so only the reference is dropped here.
    if (!(bh->b_state & BS_UPTODATE) && bh_trylock(bh)) ext4_bh_read_async(bh, REQ_META | REQ_RAHEAD, nullptr, false);
    __brelse(bh);
}

// ---- flex-group counters ----

int ext4_flex_groups_alloc(super_block* sb, u32 ngroup) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // A shift of 0 means flex groups are not in use, and the array then stays null.
    if (!sbi->s_log_groups_per_flex) return 0;
    // Rounds up to whole flex groups: 100 groups with a shift of 4 give (99 >> 4) + 1 = 7. ngroup
    // must be at least 1, because 0 would wrap in the subtraction.
    u32 size = ((ngroup - 1) >> sbi->s_log_groups_per_flex) + 1;
    if (size <= sbi->s_flex_groups_allocated) return 0;
    // The pointer array is sized to a power of two, so 7 flex groups get 8 slots.
    // s_flex_groups_allocated records the 7 that are filled, not the 8.
    u32 cap = 1;
    while (cap < size) cap <<= 1;
    auto** arr = (ext4_flex_group_counts**)kzalloc(cap * sizeof(void*), GFP_KERNEL);
    if (!arr) {
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", (int)size);
        return -ENOMEM;
    }
    // Only the added flex groups get new counters. The existing ones move over by pointer below,
    // so their counts survive the growth and updates made meanwhile are not lost.
    for (u32 k = sbi->s_flex_groups_allocated; k < size; k++) {
        arr[k] = (ext4_flex_group_counts*)kzalloc(sizeof(ext4_flex_group_counts), GFP_KERNEL);
        if (!arr[k]) {
            // Frees only what this call allocated; the array in use has not been touched yet and
            // stays valid.
            for (u32 j = sbi->s_flex_groups_allocated; j < k; j++) kfree(arr[j]);
            kfree(arr);
            ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", (int)size);
            return -ENOMEM;
        }
    }
    ext4_flex_group_counts** old = sbi->s_flex_groups;
    for (u32 k = 0; k < sbi->s_flex_groups_allocated; k++) arr[k] = old[k];
    // The array is published only after each slot up to size is filled, so a reader that follows
    // the pointer under RCU finds no gap.
    rcu_assign_pointer(sbi->s_flex_groups, arr);
    sbi->s_flex_groups_allocated = size;
    if (old) {
        // Readers may still be walking the old pointer array, so it is freed after a grace period.
        // The counters it pointed to live on in the new array and must not be freed with it.
        synchronize_rcu();
        kfree(old);
    }
    return 0;
}

// Can be called again or without flex groups, since the null pointer ends it at once. It waits for
// no readers, so they must be gone: it runs at unmount and when a mount fails.
void ext4_flex_counts_release(ext4_mount_info* sbi) {
    if (!sbi->s_flex_groups) return;
    for (u32 k = 0; k < sbi->s_flex_groups_allocated; k++) kfree(sbi->s_flex_groups[k]);
    kfree(sbi->s_flex_groups);
    sbi->s_flex_groups = nullptr;
    sbi->s_flex_groups_allocated = 0;
}

// ---- geometry ----

static s64 ext4_blockmap_max_bytes(int bits, bool huge) {
    // p is how many 4-byte block numbers fit in one block: 1024 for 4 KiB blocks (bits = 12).
    u64 p = 1ull << (bits - 2);
    // The limit, in file system blocks, on what an inode can count: 48 bits with huge files,
    // otherwise a 32-bit count of 512-byte sectors. With 4 KiB blocks the latter is (2^32 - 1) >>
    // 3 = 536870911 blocks.
    u64 upper_limit = huge ? (1ull << 48) - 1 : ((1ull << 32) - 1) >> (bits - 9);
    // What the map can address: 12 direct blocks plus one, two and three levels of indirection.
    // For p = 1024 that is 1074791436 data blocks, and meta below counts the 1050627 mapping
    // blocks needed to reach them.
    u64 res = 12 + p + p * p + p * p * p;
    u64 meta = 1 + (1 + p) + (1 + p + p * p);
    if (res + meta <= upper_limit) goto done;
    // The block count covers mapping blocks as well as data, so the mapping blocks needed for a
    // file of that size are taken off. With 4 KiB blocks and no huge files, meta comes to 524801,
    // which leaves 536346110 blocks, a little under 2 TiB.
    res = upper_limit;
    upper_limit -= 12 + p;
    meta = 1;
    // If what is left after the direct and single-indirect ranges fits below the double-indirect
    // block, no triple level is needed. Otherwise the double level is counted in full and the
    // rest, rounded up, goes to the triple one.
    if (upper_limit < p * p) {
        meta += 1 + (upper_limit + p - 1) / p;
    } else {
        meta += 1 + p;
        upper_limit -= p * p;
        meta += 1 + (upper_limit + p - 1) / p + (upper_limit + p * p - 1) / (p * p);
    }
    res -= meta;
done:
    res <<= bits;
    // Caps the size at (2^32 - 1) pages of 4096 bytes, just under 16 TiB. The cap matters for
    // large blocks: at 8 KiB, p is 2048 and the map alone would reach far beyond it.
    if (res > (((1ull << 32) - 1) << 12)) res = ((1ull << 32) - 1) << 12;
    return (s64)res;
}

// The size limit for files mapped by extents is the smaller of two bounds: what the inode's block
// count can express, and 32-bit logical block numbers. With 1 KiB blocks and huge files the second
// one wins, at just under 4 TiB; with 4 KiB blocks and no huge files the first gives just under 2
// TiB.
static s64 ext4_max_size(int bits, bool huge) {
    u64 limit = huge ? ((1ull << 32) - 1) * 4096 : ((u64)0xFFFFFFFF >> (bits - 9)) << bits;
    u64 lim2 = (u64)0xFFFFFFFF << bits;
    return (s64)min(limit, lim2);
}

// Warns about the volume's condition and marks the super block as mounted for writing. A read-only
// mount changes nothing on disk. -EROFS asks for a read-only mount: the first mount complies with
// it, while a remount to read-write treats it as a failure.
static int ext4_mount_stamp_super(super_block* sb, ext4_super_block* es, bool ro) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    int err = 0;
    if (es->s_rev_level.get() > 1) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        err = -EROFS;
        goto done;
    }
    if (ro) goto done;
    // Only the first warning that applies is printed. The maximal mount count is read as a signed
    // number, so a stored 0xFFFF is -1 and turns that check off.
    if (!(sbi->s_mount_state & EXT4_VALID_FS))
        ext4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (sbi->s_mount_state & EXT4_ERROR_FS)
        ext4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if ((s16)es->s_max_mnt_count.get() > 0 && es->s_mnt_count.get() >= (u16)es->s_max_mnt_count.get())
        ext4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (es->s_checkinterval.get() &&
             (s64)es->s_lastcheck.get() + es->s_checkinterval.get() <= ktime_get_real_seconds())
        ext4_msg(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    // Without a journal, a cleared valid bit is the only trace a crash leaves, so it stays off the
    // disk while the volume is writable, and ext4_put_super writes s_mount_state back. With a
    // journal the RECOVER flag does this job.
    if (!sbi->s_journal) es->s_state = cpu_to_le16(es->s_state.get() & ~EXT4_VALID_FS);
    if (!es->s_max_mnt_count.get()) es->s_max_mnt_count = cpu_to_le16(20);
    es->s_mnt_count = cpu_to_le16(es->s_mnt_count.get() + 1);
    es->s_mtime = cpu_to_le32((u32)ktime_get_real_seconds());
    // Flags the volume as needing a replay. The commit below has to put this on disk before the
    // first transaction, or a crash would leave a log that the next mount wipes instead of
    // replaying.
    if (sbi->s_journal) {
        ext4_update_dynamic_rev(sb);
        es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() | EXT4_FEATURE_INCOMPAT_RECOVER);
        ext4_orphans_present_mark(sb);
    }
    err = ext4_super_commit(sb);
done:
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        ext4_msg(sb, KERN_INFO, "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
                 sbi->s_groups_count, (unsigned long)sbi->s_blocks_per_group,
                 (unsigned long)sbi->s_inodes_per_group, sbi->s_mount_opt, sbi->s_mount_opt2);
    return err;
}

// Adds up the metadata of one group: super block copy, descriptor blocks, reserved descriptor
// blocks, inode table, and two bitmaps. A group with a copy, 1 descriptor block, 256 reserved
// blocks and a 512-block inode table gives 1 + 1 + 256 + 512 + 2 = 772.
static u32 count_overhead(super_block* sb, u32 group) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    return (ext4_group_holds_sb_copy(sb, group) ? 1 : 0) + ext4_group_desc_block_count(sb, group) +
           (ext4_group_holds_sb_copy(sb, group) ? sbi->s_es->s_reserved_gdt_blocks.get() : 0) +
           sbi->s_itb_per_group + 2;
}

int ext4_overhead_compute(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The blocks in front of the first data block belong to no group, so they are counted
    // separately from the loop.
    u64 overhead = ext4_first_data_block(sb) >> sbi->s_cluster_bits;
    for (u32 g = 0; g < sbi->s_groups_count; g++) overhead += count_overhead(sb, g);
    if (sbi->s_journal && !sbi->s_journal->j_fs_dev) {
    } else if (sbi->s_journal && sbi->s_journal_inode) {
        // Rounded up to whole clusters: a log of 32768 blocks with 16 blocks to a cluster adds
        // 2048.
        overhead += (sbi->s_journal->j_total_len + sbi->s_cluster_ratio - 1) / sbi->s_cluster_ratio;
    } else if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) && sbi->s_es->s_journal_inum.get()) {
        // The journal exists but is not loaded, as with noload. Its inode is read just for the
        // size and released again; if that fails, the log is left out of the sum and the mount
        // goes on.
        inode* j = ext4_iget(sb, sbi->s_es->s_journal_inum.get(), EXT4_IGET_SPECIAL);
        if (IS_ERR(j)) {
            ext4_msg(sb, KERN_ERR, "can't get journal size");
        } else {
            u64 blocks = (u64)i_size_read(j) >> sb->s_blocksize_bits;
            overhead += (blocks + sbi->s_cluster_ratio - 1) / sbi->s_cluster_ratio;
            iput(j);
        }
    }
    // The sum is built in a local variable and stored once, so statfs does not see a partial
    // value.
    __atomic_store_n(&sbi->s_overhead, (u32)overhead, __ATOMIC_RELEASE);
    return 0;
}

// ---- the journal ----

static inode* ext4_get_journal_inode(super_block* sb, u32 ino) {
    inode* j = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
    if (IS_ERR(j)) {
        ext4_msg(sb, KERN_ERR, "no journal found");
        return j;
    }
    // A journal inode without links has been deleted. It is marked bad before iput, since dropping
    // the last reference to an unlinked inode would otherwise go on to delete it and free its
    // blocks.
    if (!j->i_nlink) {
        make_bad_inode(j);
        iput(j);
        ext4_msg(sb, KERN_ERR, "journal inode is deleted");
        return (inode*)ERR_PTR(-EUCLEAN);
    }
    // The log is read and written as raw blocks, so it has to be a regular file without
    // encryption.
    if (!S_ISREG(j->i_mode) || ext4_test_inode_flag(j, EXT4_ENCRYPT_FL)) {
        ext4_msg(sb, KERN_ERR, "invalid journal inode");
        iput(j);
        return (inode*)ERR_PTR(-EUCLEAN);
    }
    return j;
}

// Translates a block number within the log into a device block, in place. Without a journal inode
// the number is already a device block and passes through unchanged.
static int ext4_journal_block_map(jbd2_journal* j, u64* block) {
    super_block* sb = (super_block*)j->j_private;
    inode* ji = EXT4_SB(sb)->s_journal_inode;
    if (!ji) return 0;
    ext4_map_request map = {};
    map.m_lblk = (u32)*block;
    map.m_len = 1;
    // A null handle and flags of 0 make this a lookup that allocates nothing. Every log block must
    // already be mapped, so a hole (ret 0) counts as corruption, just as a lookup error ends the
    // journal.
    int ret = ext4_map_blocks(nullptr, ji, &map, 0);
    if (ret <= 0) {
        ext4_msg(sb, KERN_CRIT, "journal bmap failed: block %llu ret %d\n", (unsigned long long)*block, ret);
        jbd2_abort_journal(j, ret ? ret : -EUCLEAN);
        return ret ? ret : -EUCLEAN;
    }
    *block = map.m_pblk;
    return 0;
}

// Copies the mount options into the journal. It runs both when a journal is opened and on remount,
// so each setting must be correct when applied a second time; the barrier flag, for example, is
// cleared as well as set.
static void ext4_journal_params_set(super_block* sb, jbd2_journal* j) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The option is in milliseconds and the journal counts in jiffies: 5000 at a HZ of 250 becomes
    // 1250.
    j->j_commit_interval = sbi->s_commit_interval * HZ / 1000;
    j->j_min_batch_time = sbi->s_min_batch_time;
    j->j_max_batch_time = sbi->s_max_batch_time;
    spin_lock(&j->j_state_lock);
    if (test_opt(sb, EXT4_MOUNT_BARRIER)) j->j_flags |= JBD2_BARRIER;
    else j->j_flags &= ~JBD2_BARRIER;
    j->j_flags |= JBD2_CYCLE_RECORD;
    spin_unlock(&j->j_state_lock);
    ext4_fc_register(sb, j);
}

static jbd2_journal* ext4_journal_open_inode(super_block* sb, u32 ino) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    inode* ji = ext4_get_journal_inode(sb, ino);
    // The error pointer is passed on through a cast, so the caller sees one kind of result from
    // both ways of opening a journal.
    if (IS_ERR(ji)) return (jbd2_journal*)ji;
    // The journal owns the inode reference from here on.
    jbd2_journal* j = jbd2_journal_init_inode(ji);
    if (IS_ERR(j)) {
        ext4_msg(sb, KERN_ERR, "Could not load journal inode");
        // The journal was not created, so it did not take over the inode reference and it is
        // dropped here.
        iput(ji);
        return j;
    }
    // This has to be set before the log is first read, because ext4_journal_block_map treats a
    // missing journal inode as an external journal and would return log block numbers
    // untranslated.
    sbi->s_journal_inode = ji;
    j->j_private = sb;
    j->j_bmap = ext4_journal_block_map;
    ext4_journal_params_set(sb, j);
    return j;
}

// A journal on a device of its own, made by mke2fs -O journal_dev: an ext4
// super block with the journal-device feature in the usual place, the
// journal from the next block on.
static jbd2_journal* ext4_journal_dev_open(super_block* sb, u32 devnum) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Unpacks the stored device number: the major is bits 8 to 19, the minor the low 8 bits plus
    // bits 20 to 31 moved down by 12. For example 0x100811 gives major 8 and minor 0x11 | 0x100 =
    // 273.
    u32 major = (devnum & 0xFFF00) >> 8, minor = (devnum & 0xFF) | ((devnum >> 12) & 0xFFF00);
    // The device is claimed with this super block as the holder and other writers are kept out, as
    // foreign writes would corrupt the log.
    file* f = bdev_open_file_by_devnum((major << 20) | minor, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_RESTRICT_WRITES,
                                       sb, &fs_holder_ops);
    if (IS_ERR(f)) {
        ext4_msg(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %pe", major, minor, f);
        return (jbd2_journal*)f;
    }
    bdev* jdev = file_bdev(f);
    int blocksize = (int)sb->s_blocksize;
    int err = -EINVAL;
    jbd2_journal* j = nullptr;
    buffer_head* bh = nullptr;
    // The super block starts 1024 bytes into the device whatever the block size: with 4096-byte
    // blocks that is block 0 at offset 1024, with 1024-byte blocks it is block 1 at offset 0.
    u64 sb_block = 1024 / blocksize;
    unsigned offset = 1024 % blocksize;
    const ext4_super_block* jes;
    // A device cannot transfer less than one logical block, so a log with smaller blocks could not
    // be written to it.
    if (blocksize < (int)bdev_logical_block_size(jdev)) {
        ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
        goto out;
    }
    if (set_blocksize(f, blocksize) || !(bh = __bread_gfp(jdev, sb_block, blocksize, GFP_KERNEL))) {
        ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
        goto out;
    }
    jes = (const ext4_super_block*)((const char*)bh->b_bytes + offset);
    // From here on a failed check means wrong contents on the journal device, until the open of
    // the journal sets its own error.
    err = -EUCLEAN;
    if (jes->s_magic.get() != EXT4_SUPER_MAGIC || !(jes->s_feature_incompat.get() & EXT4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
        ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
        goto out;
    }
    if ((jes->s_feature_ro_compat.get() & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
        jes->s_checksum.get() != ext4_sb_checksum_compute(jes)) {
        ext4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
        goto out;
    }
    // Ties the log to this volume: the super block names the UUID of its journal, and replaying
    // some other volume's log would overwrite blocks here with foreign data.
    if (memcmp(EXT4_SB(sb)->s_es->s_journal_uuid, jes->s_uuid, 16)) {
        ext4_msg(sb, KERN_ERR, "journal UUID does not match");
        goto out;
    }
    // The log begins in the block after the super block. Its blocks have the volume's block size.
    j = jbd2_journal_create_on_device(jdev, (bdev*)sb->s_bdev, sb_block + 1, (int)jes->s_blocks_count_lo.get(), blocksize);
    if (IS_ERR(j)) {
        ext4_msg(sb, KERN_ERR, "failed to create device journal");
        err = (int)PTR_ERR(j);
        j = nullptr;
        goto out;
    }
    // Exactly one file system may be registered in the log. The journal is torn down before the
    // jump to out, which closes the device under it.
    if (jbd2_get32((const u8*)j->j_sb_buffer->b_bytes + JSB_NR_USERS) != 1) {
        ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
                 (int)jbd2_get32((const u8*)j->j_sb_buffer->b_bytes + JSB_NR_USERS));
        jbd2_journal_teardown(j);
        j = nullptr;
        err = -EINVAL;
        goto out;
    }
    if (bh) __brelse(bh);
    j->j_private = sb;
    // Log blocks are device blocks: the map without a journal inode
    // leaves them as they are.
    j->j_bmap = ext4_journal_block_map;
    // The open file is kept so that ext4_journal_teardown can close it once the journal is gone.
    sbi->s_journal_bdev_file = f;
    ext4_journal_params_set(sb, j);
    return j;
// The failure path: the buffer is released while its device is still open, then the device is
// closed.
out:
    if (bh) __brelse(bh);
    bdev_fput(f);
    return (jbd2_journal*)ERR_PTR(err);
}

static int ext4_journal_commit_now(super_block* sb) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!j) return 0;
    // A task that holds an open handle would wait for a commit that in turn waits for its handle,
    // so this must not be called inside a transaction.
    WARN_ON_ONCE(jbd2_current_handle());
    int ret = jbd2_flush_log(j, 0);
    // A positive result from the flush is no error, and callers only get 0 or a negative code.
    return ret > 0 ? 0 : ret;
}

// Ends a journal, whether it was in full use or only partly loaded. All the steps run even when
// the teardown reports an error, which is handed back afterwards.
static int ext4_journal_teardown(ext4_mount_info* sbi, jbd2_journal* j) {
    // The flag goes up first and then pending super-block work is waited for, so that this work
    // does not run into a journal that is being taken apart.
    __atomic_fetch_or(&sbi->s_mount_flags, 1ul << EXT4_MF_JOURNAL_DESTROY, __ATOMIC_SEQ_CST);
    flush_work(&sbi->s_sb_upd_work);
    int err = jbd2_journal_teardown(j);
    sbi->s_journal = nullptr;
    // There is no iput here, because the journal took over the inode's reference when it was
    // opened.
    sbi->s_journal_inode = nullptr;
    ext4_fc_unregister(sbi);
    // An external log's device is written out and closed last, once nothing of the journal uses
    // it.
    if (sbi->s_journal_bdev_file) {
        sync_blockdev(file_bdev(sbi->s_journal_bdev_file));
        bdev_fput(sbi->s_journal_bdev_file);
        sbi->s_journal_bdev_file = nullptr;
    }
    return err;
}

// Carries an error recorded in the journal over to the super block. s_journal must be set if the
// volume has the journal feature, since it is used without a test.
static int ext4_clear_journal_err(super_block* sb, ext4_super_block* es) {
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
        ext4_error(sb, "Journal got removed while the fs was mounted!");
        return -EUCLEAN;
    }
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    int je = jbd2_journal_error(j);
    if (!je) return 0;
    char buf[16];
    ext4_warning(sb, "Filesystem error recorded from previous mount: %s", ext4_error_text(sb, je, buf));
    EXT4_SB(sb)->s_mount_state |= EXT4_ERROR_FS;
    es->s_state = cpu_to_le16(es->s_state.get() | EXT4_ERROR_FS);
    // The super block is committed before the error is cleared from the journal, so a crash
    // between the two leaves the error recorded in at least one place.
    int err = ext4_super_commit(sb);
    ext4_warning(sb, "Marked fs in need of filesystem check.");
    jbd2_journal_error_clear(j);
    jbd2_super_record_errno(j);
    return err;
}

// Empties the log and, on a read-only volume, takes off the flags that ask for recovery. On a
// writable volume the flags stay, because new transactions follow.
static int ext4_mark_recovery_complete(super_block* sb, ext4_super_block* es) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
        if (j) {
            ext4_error(sb, "Journal got removed while the fs was mounted!");
            return -EUCLEAN;
        }
        return 0;
    }
    // New updates are held off so that nothing enters the log between the flush and the change of
    // the flags. Every way out below lets them go on again.
    jbd2_updates_block(j);
    int err = jbd2_flush_log(j, 0);
    if (err < 0) {
        jbd2_updates_unblock(j);
        return err;
    }
    err = 0;
    if ((sb->s_flags & SB_RDONLY) && (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) ||
                                      ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT))) {
        // The orphan flag may only go when no entries are left, or the next mount would not know
        // that there are inodes to clean up.
        if (!ext4_orphan_file_is_empty(sb)) {
            ext4_error(sb, "Orphan file not empty on read-only fs.");
            err = -EUCLEAN;
        } else {
            es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() & ~EXT4_FEATURE_INCOMPAT_RECOVER);
            es->s_feature_ro_compat =
                cpu_to_le32(es->s_feature_ro_compat.get() & ~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
            err = ext4_super_commit(sb);
        }
    }
    jbd2_updates_unblock(j);
    return err;
}

// Opens the log named by the super block, replays or wipes it, and leaves it in s_journal.
// journal_devnum is the device from the mount options, 0 if none was given, and takes precedence
// over the stored number.
static int ext4_journal_load(super_block* sb, ext4_super_block* es, u32 journal_devnum) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 ino = es->s_journal_inum.get();
    u32 devnum = es->s_journal_dev.get();
    if (journal_devnum && journal_devnum != devnum) {
        ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
        devnum = journal_devnum;
    }
    if (ino && devnum) {
        ext4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
        return -EINVAL;
    }
    jbd2_journal* j = ino ? ext4_journal_open_inode(sb, ino) : ext4_journal_dev_open(sb, devnum);
    if (IS_ERR(j)) return (int)PTR_ERR(j);
    bool journal_dev_ro = bdev_read_only(j->j_dev);
    // Either device being read-only rules out writing: a replay reads from the log but writes to
    // the volume.
    bool really_ro = journal_dev_ro || bdev_read_only((bdev*)sb->s_bdev);
    int err = 0;
    if (journal_dev_ro && !(sb->s_flags & SB_RDONLY)) {
        ext4_msg(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
        err = -EROFS;
        goto fail;
    }
    // Even a read-only mount has to replay a log that needs recovery, since the metadata is
    // inconsistent without it. That takes write access to both devices.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & SB_RDONLY)) {
        ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
        if (really_ro) {
            ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
            err = -EROFS;
            goto fail;
        }
        ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
    }
    if (!(j->j_flags & JBD2_BARRIER)) ext4_msg(sb, KERN_INFO, "barriers disabled");
    // With no recovery pending, whatever the log holds is out of date and is wiped instead of
    // replayed. The second argument lets the wipe reach the disk only when both devices can be
    // written.
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) err = jbd2_log_wipe(j, !really_ro);
    if (!err) {
        // The error records of the super block survive a replay that
        // writes back an older copy of it.
        char* save = (char*)kmalloc(108, GFP_KERNEL);
        // Saves bytes 404 to 511 of the super block. If there is no memory for the copy, the
        // journal is loaded all the same and the records are simply not restored.
        if (save) memcpy(save, (char*)es + 404, 108);
        err = jbd2_log_open(j);
        bool changed = false;
        if (save && memcmp(save, (char*)es + 404, 108)) {
            memcpy((char*)es + 404, save, 108);
            changed = true;
        }
        kfree(save);
        u16 st = es->s_state.get();
        // s_mount_state was read before the replay, so an error flag that was set then is put back
        // if the replay brought in a copy without it.
        es->s_state = cpu_to_le16(st | (sbi->s_mount_state & EXT4_ERROR_FS));
        if (es->s_state.get() != st) changed = true;
        if (changed && !really_ro) {
            int e2 = ext4_super_commit(sb);
            // An error from opening the log takes precedence over one from writing the super
            // block.
            if (!err) err = e2;
        }
    }
    if (err) {
        ext4_msg(sb, KERN_ERR, "error loading journal");
        goto fail;
    }
    // Set before the next call because ext4_clear_journal_err takes the journal from here.
    sbi->s_journal = j;
    err = ext4_clear_journal_err(sb, es);
    if (err) {
        ext4_journal_teardown(sbi, j);
        return err;
    }
    // The new device number is recorded only after the log was found and loaded there, so a
    // mistyped option does not change the volume.
    if (!really_ro && journal_devnum && journal_devnum != es->s_journal_dev.get()) {
        es->s_journal_dev = cpu_to_le32(journal_devnum);
        err = ext4_super_commit(sb);
    }
    return err;
fail:
    // Teardown clears this pointer again, and also lets go of the journal inode or the external
    // device that the opening step had taken.
    sbi->s_journal = j;
    ext4_journal_teardown(sbi, j);
    return err;
}

// After a commit: what the transaction freed goes back to the allocator,
// then the super block may be due for writing.
static void ext4_commit_done_hook(jbd2_journal* j, jbd2_transaction* t) {
    super_block* sb = (super_block*)j->j_private;
    // The hook has to run while the transaction is still unfinished, because the allocator is
    // handed the transaction itself to find what it freed.
    BUG_ON(t->t_state == T_FINISHED);
    ext4_mb_release_committed(sb, t);
    ext4_maybe_update_super(sb);
}

// The journal's checksums follow the volume's: with metadata checksums
// every log block carries a CRC32C (version 3), else the commit block a
// checksum of its transaction when journal_checksum asks for one. An
// asynchronous commit needs a checksum to tell a torn transaction.
static bool ext4_journal_csum_features_set(super_block* sb) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    // By default only the commit block gets a checksum; metadata checksums replace that with the
    // version 3 format, so the two are not both set.
    u32 compat = JBD2_FEATURE_COMPAT_CHECKSUM, incompat = 0;
    if (ext4_has_metadata_csum(sb)) {
        compat = 0;
        incompat = JBD2_FEATURE_INCOMPAT_CSUM_V3;
    }
    // The earlier choice is cleared first, so a log that used another checksum format on its last
    // mount does not keep both flags.
    jbd2_features_clear(j, JBD2_FEATURE_COMPAT_CHECKSUM, 0,
                        JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
    if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT))
        return jbd2_features_set(j, compat, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | incompat);
    if (test_opt(sb, EXT4_MOUNT_JOURNAL_CHECKSUM)) {
        if (!jbd2_features_set(j, compat, 0, incompat)) return false;
        jbd2_features_clear(j, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
        return true;
    }
    // Neither option was asked for: the checksum features stay cleared from above and asynchronous
    // commit is taken off too.
    jbd2_features_clear(j, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    return true;
}

// Journal features and the data mode, once the journal is loaded.
static int ext4_journal_features_set(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    jbd2_journal* j = sbi->s_journal;
    bool ro = sb->s_flags & SB_RDONLY;
    // Logged block numbers need more than 32 bits on such a volume. A read-only mount logs
    // nothing, so the feature is not set for it.
    if (!ro && ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT) &&
        !jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
        return -EINVAL;
    }
    if (!ext4_journal_csum_features_set(sb)) {
        ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
        return -EINVAL;
    }
    if (!ro && test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) &&
        !jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set fast commit journal feature");
        return -EINVAL;
    }
    u32 dm = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
    // Revoke records stop a replay from writing old metadata over a block that was freed and
    // reused for data. Without them only full data journaling remains possible, as the data is
    // then in the log as well.
    bool revoke = jbd2_features_supported(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE);
    if (!dm) {
        dm = revoke ? EXT4_MOUNT_ORDERED_DATA : EXT4_MOUNT_JOURNAL_DATA;
        // The automatic choice goes into the defaults too, so that it does not look like an option
        // somebody asked for.
        sbi->s_mount_opt |= dm;
        sbi->s_def_mount_opt |= dm;
    } else if ((dm == EXT4_MOUNT_ORDERED_DATA || dm == EXT4_MOUNT_WRITEBACK_DATA) && !revoke) {
        ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
        return -EINVAL;
    }
    // Ordered mode depends on data reaching the disk before the commit block, an order that an
    // asynchronous commit gives up.
    if (dm == EXT4_MOUNT_ORDERED_DATA && test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        return -EINVAL;
    }
    return 0;
}

// ---- filling the super block ----


// Untorn direct writes of one block up to one cluster, when the device
// writes such units whole and the partition keeps them aligned.
static void ext4_atomic_write_init(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    bdev* bd = (bdev*)sb->s_bdev;
    const queue_limits_record& lim = bd->bd_queue->limits;
    // Zeros mean no support, which is how the early returns below leave it.
    sbi->s_awu_min = sbi->s_awu_max = 0;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || !lim.atomic_write_unit_min) return;
    // Units must start on a multiple of the device's smallest unit and must not cross its
    // boundary, so the partition start has to be a multiple of the larger one. A start at sector
    // 2048 is 1 MiB and fits an alignment of 16 KiB; sector 2049 does not.
    u64 align = max<u64>(lim.atomic_write_unit_min, (u64)lim.atomic_write_boundary_sectors << 9);
    if (((u64)bd->bd_start_sect << 9) % align) return;
    // With 4 KiB blocks, 64 KiB clusters and a device that handles 512 bytes to 32 KiB, the range
    // is 4096 to 32768. Without clusters the upper end shrinks to the single block of 4096.
    u32 lo = max<u32>((u32)sb->s_blocksize, lim.atomic_write_unit_min);
    u32 hi = min<u32>((u32)sb->s_blocksize << sbi->s_cluster_bits, lim.atomic_write_unit_max);
    if (!lo || !hi || hi < lo) return;
    sbi->s_awu_min = lo;
    sbi->s_awu_max = hi;
    ext4_msg(sb, KERN_NOTICE, "Supports (experimental) DIO atomic writes awu_min: %u, awu_max: %u", lo, hi);
}

// Reads and checks the volume, then brings up each part in the order they depend on one another.
// sbi must arrive zeroed apart from what ext4_mount_fill set. On failure it releases what it
// built, but sbi itself remains the caller's to free.
static int __ext4_fill_super(fs_context* fc, super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    auto* ctx = (ext4_mount_params*)fc->fs_private;
    bool silent = fc->sb_flags & SB_SILENT;
    // Plain jumps to the labels return this value. Calls that overwrite err with 0 are followed by
    // another assignment wherever later checks rely on it.
    int err = -EINVAL;
    u64 sb_block = sbi->s_sb_block;
    u64 logical_sb_block;
    unsigned long offset = 0;
    int blocksize;
    ext4_super_block* es;
    buffer_head* bh;
    u32 first_not_zeroed = 0;
    bool needs_recovery;
    inode* root = nullptr;
    u64 blocks_count;

    sbi->s_journal_ioprio = (ctx->given & EXT4_GIVEN_JOURNAL_IOPRIO) ? ctx->journal_ioprio : 0x4003;
    sbi->s_inode_readahead_blks = 32;
    sbi->s_li_wait_mult = 10;
    sbi->s_sectors_written_start = ext4_sectors_written((bdev*)sb->s_bdev);

    // The volume's block size is not known until the super block has been read, so the first read
    // uses the smallest size the device allows.
    blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
    if (!blocksize) {
        ext4_msg(sb, KERN_ERR, "unable to set blocksize");
        return -EINVAL;
    }
    // s_sb_block counts in units of 1024 bytes. On a device whose smallest block is 4096, unit 1
    // is byte 1024, so block 0 is read and the super block sits at offset 1024.
    if (blocksize != EXT4_MIN_BLOCK_SIZE) {
        logical_sb_block = sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = (unsigned long)(logical_sb_block % (u64)blocksize);
        logical_sb_block /= (u64)blocksize;
    } else {
        logical_sb_block = sb_block;
    }
    bh = ext4_meta_bread_pinned(sb, logical_sb_block);
    if (IS_ERR(bh)) {
        ext4_msg(sb, KERN_ERR, "unable to read superblock");
        return (int)PTR_ERR(bh);
    }
    es = (ext4_super_block*)(bh->b_bytes + offset);
    // Both are stored before the first check, because failed_mount releases the buffer through
    // s_sbh.
    sbi->s_es = es;
    sbi->s_sbh = bh;
    if (es->s_magic.get() != EXT4_SUPER_MAGIC) {
        if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        goto failed_mount;
    }
    // Limits blocks to 1024 << 6 = 64 KiB, and must come before the value is used as a shift.
    if (es->s_log_block_size.get() > 6) {
        ext4_msg(sb, KERN_ERR, "Invalid log block size: %u", es->s_log_block_size.get());
        goto failed_mount;
    }
    // A cluster can be up to 1024 << 20 = 1 GiB, so the size computed from this further down still
    // fits in 32 bits.
    if (es->s_log_cluster_size.get() > 20) {
        ext4_msg(sb, KERN_ERR, "Invalid log cluster size: %u", es->s_log_cluster_size.get());
        goto failed_mount;
    }
    blocksize = EXT4_MIN_BLOCK_SIZE << es->s_log_block_size.get();
    // The volume uses a different size than the probe. The buffer is tied to the old size, so it
    // is released before the change and the super block is read again. The pointers are cleared
    // because the two returns below skip the cleanup labels.
    if ((int)sb->s_blocksize != blocksize) {
        __brelse(bh);
        sbi->s_sbh = nullptr;
        sbi->s_es = nullptr;
        if (!sb_set_blocksize(sb, blocksize)) {
            ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
            return -EINVAL;
        }
        logical_sb_block = sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = (unsigned long)(logical_sb_block % (u64)blocksize);
        logical_sb_block /= (u64)blocksize;
        bh = ext4_meta_bread_pinned(sb, logical_sb_block);
        if (IS_ERR(bh)) {
            ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
            return (int)PTR_ERR(bh);
        }
        es = (ext4_super_block*)(bh->b_bytes + offset);
        sbi->s_es = es;
        sbi->s_sbh = bh;
        // The second read goes through a different block and offset, so the contents are verified
        // again before anything is taken from them.
        if (es->s_magic.get() != EXT4_SUPER_MAGIC) {
            ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
            goto failed_mount;
        }
    }
    // A folio must hold at least one whole block, so blocks larger than a 4 KiB page need a
    // minimum order: for 16 KiB the logarithm is 4 and the order 2, which is four pages.
    sbi->s_min_folio_order = blocksize > 4096 ? (u16)(es->s_log_block_size.get() - 2) : 0;
    sbi->s_kbytes_written = es->s_kbytes_written.get();

    // Checksums.
    if (ext4_has_metadata_csum(sb) && ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM))
        ext4_report_warning(sb, "ext4_init_metadata_csum", __LINE__,
                            "metadata_csum and uninit_bg are redundant flags; please run fsck.");
    // Type 1, CRC32C, is the only one this code can compute, so the checksum test that follows
    // would mean nothing for another type.
    if (ext4_has_metadata_csum(sb) && es->s_checksum_type != 1) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
        goto failed_mount;
    }
    if (ext4_has_metadata_csum(sb) && es->s_checksum.get() != ext4_sb_checksum_compute(es)) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
        err = -EBADMSG;
        goto failed_mount;
    }
    // A stored seed lets the UUID change without rewriting each metadata checksum. Without one the
    // seed comes from the UUID, which then has to stay as it is.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CSUM_SEED))
        sbi->s_csum_seed = es->s_checksum_seed.get();
    else if (ext4_has_metadata_csum(sb) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
        sbi->s_csum_seed = crc32c(0xFFFFFFFFu, es->s_uuid, 16);

    // Options are layered, and later ones override earlier ones: built-in and super-block defaults
    // here, then the option string kept in the super block, then what the mount call gave.
    ext4_default_opts_load(sb, es);
    sbi->s_resuid = es->s_def_resuid.get() | ((u32)es->s_def_resuid_hi.get() << 16);
    sbi->s_resgid = es->s_def_resgid.get() | ((u32)es->s_def_resgid_hi.get() << 16);
    sbi->s_commit_interval = 5000;
    sbi->s_min_batch_time = 0;
    sbi->s_max_batch_time = 15000;
    sbi->s_sb_update_kb = 16384;
    sbi->s_sb_update_sec = 3600;

    // Revision 0 has no fields for these two, so the fixed historical values are used.
    if (es->s_rev_level.get() == 0) {
        sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = es->s_inode_size.get();
        sbi->s_first_ino = es->s_first_ino.get();
        if (sbi->s_first_ino < EXT4_GOOD_OLD_FIRST_INO) {
            ext4_msg(sb, KERN_ERR, "invalid first ino: %u", sbi->s_first_ino);
            goto failed_mount;
        }
        // The size must be a power of two from 128 bytes up to one block, so that inodes divide a
        // block evenly and none crosses into the next.
        if (sbi->s_inode_size < EXT4_GOOD_OLD_INODE_SIZE || (sbi->s_inode_size & (sbi->s_inode_size - 1)) ||
            sbi->s_inode_size > (u32)blocksize) {
            ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", (int)sbi->s_inode_size);
            ext4_msg(sb, KERN_ERR, "blocksize: %lu", (unsigned long)blocksize);
            goto failed_mount;
        }
        // Inodes of this size have room for the extra timestamp fields: nanoseconds and two more
        // bits of seconds. The range from -2^31 then covers 2^34 seconds and ends at 15032385535,
        // instead of at 2^31 - 1 in 2038.
        if (sbi->s_inode_size >= 144) {
            sb->s_time_gran = 1;
            sb->s_time_max = (1ll << 34) - 1 - (1ll << 31);
        } else {
            sb->s_time_gran = 1000000000;
            sb->s_time_max = (1ll << 31) - 1;
        }
        sb->s_time_min = -(1ll << 31);
    }
    // Works out how much of the space past the first 128 bytes new inodes give to extra fields. It
    // starts at 32 and is raised by the super block's wanted and minimum sizes, each of which must
    // fit the room; a 256-byte inode has 128 bytes of it.
    if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        u32 room = sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_want_extra_isize = 32;
        if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
            u32 want = es->s_want_extra_isize.get(), min_ = es->s_min_extra_isize.get();
            if (want > room) {
                ext4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d", (int)want);
                goto failed_mount;
            }
            if (want > sbi->s_want_extra_isize) sbi->s_want_extra_isize = want;
            if (min_ > room) {
                ext4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d", (int)min_);
                goto failed_mount;
            }
            if (min_ > sbi->s_want_extra_isize) sbi->s_want_extra_isize = min_;
        }
    }
    err = ext4_sb_options_apply(sb, fc);
    if (err) goto failed_mount;
    // The snapshot is taken after the volume's own options and before those of the mount call, so
    // a difference from it shows what the mounter asked for. The check for options that need a
    // journal relies on this.
    sbi->s_def_mount_opt = sbi->s_mount_opt;
    sbi->s_def_mount_opt2 = sbi->s_mount_opt2;
    // The new options are checked against the volume first, so a contradictory set is refused
    // before any of it is applied.
    err = ext4_param_consistency_check(fc, sb);
    if (err) goto failed_mount;
    ext4_mount_params_apply(fc, sb);
    // The calls above left 0 here, and the many plain jumps from this point on need an error to
    // return.
    err = -EINVAL;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT) && blocksize > 4096) {
        ext4_msg(sb, KERN_ERR, "bs(%lu) > ps(%lu) unsupported for %s", (unsigned long)blocksize, 4096ul, "encrypt");
        goto failed_mount;
    }
    // Journalled data is logged folio by folio, so its folios stay at the
    // smallest size; other data may use folios of up to 128 pages.
    sbi->s_max_folio_order = sbi->s_min_folio_order;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT) &&
        (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != EXT4_MOUNT_JOURNAL_DATA)
        sbi->s_max_folio_order = (u16)min<unsigned>(sb->s_blocksize_bits - 1, 7);
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
        static bool warned;
        if (!warned) {
            printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation, "
                                "dioread_nolock, O_DIRECT and fast_commit support!\n");
            warned = true;
        }
        sbi->s_mount_opt &= ~EXT4_MOUNT_DIOREAD_NOLOCK;
        sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
        // Delayed allocation that is on by default is dropped quietly below, but an explicit
        // request for it contradicts data=journal and fails the mount.
        if (sbi->s_mount_opt2 & EXT4_MOUNT2_EXPLICIT_DELALLOC) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
            goto failed_mount;
        }
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT))
            ext4_msg(sb, KERN_WARNING, "encrypted files will use data=ordered instead of data journaling mode");
        sbi->s_mount_opt &= ~EXT4_MOUNT_DELALLOC;
    }
    if (test_opt(sb, EXT4_MOUNT_POSIX_ACL)) sb->s_flags |= SB_POSIXACL;
    else sb->s_flags &= ~SB_POSIXACL;
    if (es->s_rev_level.get() == 0 &&
        (es->s_feature_compat.get() || es->s_feature_ro_compat.get() || es->s_feature_incompat.get()))
        ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");
    if (es->s_creator_os.get() == 1) {
        sbi->s_mount_opt2 |= EXT4_MOUNT2_HURD_COMPAT;
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)) {
            ext4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
            goto failed_mount;
        }
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
            ext4_msg(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
            goto failed_mount;
        }
    }
    {
        const char* type = sb->s_type->name;
        u32 incompat = es->s_feature_incompat.get();
        // Under the older names only volumes those types can describe are accepted. ext3 allows
        // one incompatible feature bit more than ext2 and also insists on a journal.
        if (!strcmp(type, "ext2") || !strcmp(type, "ext3")) {
            bool ext3 = type[3] == '3';
            u32 allowed = ext3 ? 0x0016 : 0x0012;
            bool bad = (incompat & ~allowed) || (ext3 && !(es->s_feature_compat.get() & EXT4_FEATURE_COMPAT_HAS_JOURNAL));
            if (bad) {
                // During a silent probe a volume that would pass as ext4 is turned down without a
                // message, since it is no fault of the volume that it was tried under this name.
                if (silent && ext4_fs_feature_check(sb, true)) goto failed_mount;
                ext4_msg(sb, KERN_ERR, "couldn't mount as %s due to feature incompatibilities", type);
                goto failed_mount;
            }
            ext4_msg(sb, KERN_INFO, "mounting %s file system using the ext4 subsystem", type);
        }
    }
    // A read-only mount is checked as such, because read-only-compatible features that are unknown
    // only stand in the way of writing.
    if (!ext4_fs_feature_check(sb, sb->s_flags & SB_RDONLY)) goto failed_mount;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT) && es->s_encryption_level) {
        ext4_msg(sb, KERN_ERR, "Unsupported encryption level %d", es->s_encryption_level);
        goto failed_mount;
    }
    {
        bool huge = ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE);
        sbi->s_bitmap_maxbytes = ext4_blockmap_max_bytes(sb->s_blocksize_bits, huge);
        sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, huge);
    }
    // Descriptors have a size of their own only with the 64-bit feature. It must be a power of
    // two, as the shift derived from it below counts trailing zero bits.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)) {
        sbi->s_desc_size = es->s_desc_size.get();
        if (sbi->s_desc_size < EXT4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
            (sbi->s_desc_size & (sbi->s_desc_size - 1))) {
            ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", (unsigned long)sbi->s_desc_size);
            goto failed_mount;
        }
    } else {
        sbi->s_desc_size = EXT4_MIN_DESC_SIZE;
    }
    sbi->s_blocks_per_group = es->s_blocks_per_group.get();
    sbi->s_inodes_per_group = es->s_inodes_per_group.get();
    sbi->s_inodes_per_block = (u32)blocksize / sbi->s_inode_size;
    // Both values are used as divisors later on, so zero must be caught here.
    if (sbi->s_inodes_per_block == 0 || sbi->s_blocks_per_group == 0) {
        if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        goto failed_mount;
    }
    // A group's inode bitmap is a single block, which allows at most 4096 * 8 = 32768 inodes with
    // 4 KiB blocks. The lower bound guarantees an inode table of at least one block.
    if (sbi->s_inodes_per_group < sbi->s_inodes_per_block || sbi->s_inodes_per_group > (u32)blocksize * 8) {
        ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu\n", (unsigned long)sbi->s_inodes_per_group);
        goto failed_mount;
    }
    // For example, 8192 inodes at 16 to a block take a table of 512 blocks.
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = (u32)blocksize / sbi->s_desc_size;
    // The fast-commit replay bit describes a running mount, so it is masked out of what the disk
    // says.
    sbi->s_mount_state = es->s_state.get() & ~EXT4_FC_REPLAY;
    sbi->s_addr_per_block_bits = sb->s_blocksize_bits - 2;
    sbi->s_desc_per_block_bits = (u32)__builtin_ctz(sbi->s_desc_per_block);
    if (es->s_def_hash_version > DX_HASH_SIPHASH) {
        ext4_msg(sb, KERN_ERR, "Invalid default hash set in the superblock");
        goto failed_mount;
    }
    // SipHash needs a per-directory key, so it cannot serve as the default for a whole volume.
    if (es->s_def_hash_version == DX_HASH_SIPHASH) {
        ext4_msg(sb, KERN_ERR, "SIPHASH is not a valid default hash value");
        goto failed_mount;
    }
    for (int k = 0; k < 4; k++) sbi->s_hash_seed[k] = es->s_hash_seed[k].get();
    sbi->s_def_hash_version = es->s_def_hash_version;
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
        // Directory hashes depend on whether characters count as signed, and the super block
        // records which one built the indexes. The unsigned variants are numbered 3 above the
        // signed ones; with neither flag set, unsigned is assumed.
        u32 fl = es->s_flags.get();
        if (fl & EXT2_FLAGS_UNSIGNED_HASH) sbi->s_hash_unsigned = 3;
        else if (fl & EXT2_FLAGS_SIGNED_HASH) sbi->s_hash_unsigned = 0;
        else sbi->s_hash_unsigned = 3;
    }
    {
        u32 clustersize = EXT4_MIN_BLOCK_SIZE << es->s_log_cluster_size.get();
        if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
            if (clustersize < (u32)blocksize) {
                ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)", (int)clustersize,
                         (unsigned long)blocksize);
                goto failed_mount;
            }
            // The shift from blocks to clusters: 64 KiB clusters (6) over 4 KiB blocks (2) give 4,
            // so s_cluster_ratio is 16.
            sbi->s_cluster_bits = es->s_log_cluster_size.get() - es->s_log_block_size.get();
        } else {
            if (clustersize != (u32)blocksize) {
                ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)", (int)clustersize,
                         (unsigned long)blocksize);
                goto failed_mount;
            }
            // The block bitmap is one block with a bit for each block, so a group holds at most
            // blocksize * 8 of them.
            if (sbi->s_blocks_per_group > (u32)blocksize * 8) {
                ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", (unsigned long)sbi->s_blocks_per_group);
                goto failed_mount;
            }
            sbi->s_cluster_bits = 0;
        }
        sbi->s_cluster_ratio = 1u << sbi->s_cluster_bits;
        sbi->s_clusters_per_group = es->s_clusters_per_group.get();
        if (sbi->s_clusters_per_group > (u32)blocksize * 8) {
            ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", (unsigned long)sbi->s_clusters_per_group);
            goto failed_mount;
        }
        // The two stored counts must agree: 32768 clusters of 16 blocks require 524288 blocks per
        // group. Conversions elsewhere may use either one.
        if (sbi->s_blocks_per_group != sbi->s_clusters_per_group * sbi->s_cluster_ratio) {
            ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
                     (unsigned long)sbi->s_blocks_per_group, (unsigned long)sbi->s_clusters_per_group);
            goto failed_mount;
        }
        // The standard size is what one bitmap block covers completely, for example 32768 blocks
        // when clusters and blocks are both 4 KiB.
        if (sbi->s_blocks_per_group == clustersize * 8) sbi->s_mount_opt2 |= EXT4_MOUNT2_STD_GROUP_SIZE;
    }
    ext4_atomic_write_init(sb);
    // The bound is the number of 4-byte block numbers that fit in one block, 1024 for 4 KiB
    // blocks.
    if (es->s_reserved_gdt_blocks.get() > blocksize / 4) {
        ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d", es->s_reserved_gdt_blocks.get());
        goto failed_mount;
    }
    blocks_count = ext4_sb_blocks_count(es);
    if (int e = fs_check_addressable(sb->s_blocksize_bits, blocks_count)) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
        err = e;
        goto failed_mount;
    }
    {
        // A device size of 0 means it is not known, and the comparison is then skipped.
        u64 dev_blocks = bdev_nr_sectors((bdev*)sb->s_bdev) >> (sb->s_blocksize_bits - 9);
        if (dev_blocks && dev_blocks < blocks_count) {
            ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
                     (unsigned long long)blocks_count, (unsigned long long)dev_blocks);
            goto failed_mount;
        }
    }
    // Must hold before the subtraction below, which would otherwise wrap around and give a huge
    // number of groups.
    if (es->s_first_data_block.get() >= blocks_count) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
                 es->s_first_data_block.get(), (unsigned long long)blocks_count);
        goto failed_mount;
    }
    // With 1 KiB blocks the super block is in block 1, so the first group has to start there and
    // not at block 0.
    if (es->s_first_data_block.get() == 0 && es->s_log_block_size.get() == 0 && sbi->s_cluster_ratio == 1) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
        goto failed_mount;
    }
    {
        // Rounds up, so a shorter last group counts too: 1000000 blocks at 32768 to a group make
        // 31 groups.
        u64 groups = (blocks_count - es->s_first_data_block.get() + sbi->s_blocks_per_group - 1) /
                     sbi->s_blocks_per_group;
        // Leaves room for the rounding in s_gdb_count, where s_desc_per_block - 1 is added to the
        // group count in 32 bits and must not overflow.
        if (groups > (1ull << 32) - sbi->s_desc_per_block) {
            ext4_msg(sb, KERN_WARNING,
                     "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
                     (unsigned long long)groups, (unsigned long long)blocks_count, es->s_first_data_block.get(),
                     (unsigned long)sbi->s_blocks_per_group);
            goto failed_mount;
        }
        sbi->s_groups_count = (u32)groups;
        // Block-mapped files store 32-bit block numbers, so their blocks must come from the groups
        // below that limit: 131071 groups of 32768 blocks.
        sbi->s_blockfile_groups = min<u32>(sbi->s_groups_count, 0xFFFFFFFFu / sbi->s_blocks_per_group);
        // Compared in 64 bits, so that a product too large for the 32-bit field cannot wrap to a
        // matching value.
        if ((u64)sbi->s_groups_count * sbi->s_inodes_per_group != es->s_inodes_count.get()) {
            ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", es->s_inodes_count.get(),
                     (unsigned long long)sbi->s_groups_count * sbi->s_inodes_per_group);
            goto failed_mount;
        }
    }
    timer_setup(&sbi->s_err_report, ext4_daily_error_report, 0);
    spin_lock_init(&sbi->s_error_lock);
    if (percpu_rwsem_setup(&sbi->s_writepages_rwsem)) {
        ext4_msg(sb, KERN_ERR, "insufficient memory");
        err = -ENOMEM;
        goto failed_mount;
    }
    INIT_WORK(&sbi->s_sb_upd_work, ext4_super_update_work);

    // Descriptor blocks, rounded up: 100 groups at 64 descriptors to a block need 2.
    sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) && es->s_first_meta_bg.get() > sbi->s_gdb_count) {
        ext4_msg(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
                 es->s_first_meta_bg.get(), sbi->s_gdb_count);
        goto failed_mount2;
    }
    // Room for the reserved descriptor blocks an online resize takes up.
    sbi->s_group_desc = (buffer_head**)kzalloc(
        sizeof(buffer_head*) * (sbi->s_gdb_count + (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE)
                                                        ? es->s_reserved_gdt_blocks.get() : 0)),
        GFP_KERNEL);
    if (!sbi->s_group_desc) {
        ext4_msg(sb, KERN_ERR, "not enough memory");
        err = -ENOMEM;
        goto failed_mount2;
    }
    // All the reads are started first, so the loop below mostly waits for requests already under
    // way instead of making one round trip per block.
    for (u32 n = 0; n < sbi->s_gdb_count; n++)
        ext4_meta_readahead_pinned(sb, ext4_desc_block_location(sb, logical_sb_block, n));
    for (u32 n = 0; n < sbi->s_gdb_count; n++) {
        buffer_head* gbh = ext4_meta_bread_pinned(sb, ext4_desc_block_location(sb, logical_sb_block, n));
        if (IS_ERR(gbh)) {
            ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", (int)n);
            err = (int)PTR_ERR(gbh);
            goto failed_mount2;
        }
        // The array was allocated zeroed, so if a later read fails, the slots not reached are
        // still null when the cleanup goes over it.
        sbi->s_group_desc[n] = gbh;
    }
    if (!ext4_check_descriptors(sb, logical_sb_block, &first_not_zeroed)) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        err = -EUCLEAN;
        goto failed_mount2;
    }
    {
        // The mount option comes first, then the stripe width, then the stride; the first that is
        // nonzero and no larger than a group is used. A value of 1 would align nothing and is
        // turned into 0.
        u32 stripe = (ctx->given & EXT4_GIVEN_s_stripe) ? ctx->s_stripe : 0;
        u32 width = es->s_raid_stripe_width.get(), stride = es->s_raid_stride.get();
        if (stripe >= 1 && stripe <= sbi->s_blocks_per_group) sbi->s_stripe = stripe;
        else if (width && width <= sbi->s_blocks_per_group) sbi->s_stripe = width;
        else if (stride && stride <= sbi->s_blocks_per_group) sbi->s_stripe = stride;
        else sbi->s_stripe = 0;
        if (sbi->s_stripe == 1) sbi->s_stripe = 0;
        // Allocation works in whole clusters, so the stripe must be a multiple of one: 24 blocks
        // with 16 to a cluster leave 8 over, and the stripe is dropped.
        if (sbi->s_stripe && sbi->s_cluster_ratio > 1 && sbi->s_stripe % sbi->s_cluster_ratio) {
            ext4_msg(sb, KERN_WARNING, "stripe (%lu) is not aligned with cluster size (%u), stripe is disabled",
                     (unsigned long)sbi->s_stripe, sbi->s_cluster_ratio);
            sbi->s_stripe = 0;
        }
    }
    sbi->s_extent_max_zeroout_kb = 32;
    sb->s_magic = EXT4_SUPER_MAGIC;
    // This comes before the journal is loaded, because the replay writes to the volume and must
    // not do so while another host has it mounted.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) && !(sb->s_flags & SB_RDONLY)) {
        err = ext4_multi_mount_protect(sb, es->s_mmp_block.get());
        if (err) goto failed_mount3a;
    }
    INIT_LIST_HEAD(&sbi->s_orphan);
    mutex_init(&sbi->s_orphan_lock);
    // Noted now, because replaying the log and cleaning up orphans change the very fields it is
    // read from.
    needs_recovery = es->s_last_orphan.get() || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT) ||
                     ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER);

    if (!test_opt(sb, EXT4_MOUNT_NOLOAD) && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
        // The call returns with s_journal set on success. The fast-commit replay is closed in
        // either case, before the result is looked at.
        err = ext4_journal_load(sb, es, (ctx->given & EXT4_GIVEN_JOURNAL_DEV) ? ctx->journal_devnum : 0);
        ext4_fc_replay_end(sb);
        if (err) goto failed_mount3;
        err = ext4_journal_features_set(sb);
        if (err) goto failed_mount_wq;
        // Nothing can be written to this device, so the recovery flags cannot be cleared and the
        // final step is left out.
        if (bdev_read_only((bdev*)sb->s_bdev)) needs_recovery = false;
    } else if (test_opt(sb, EXT4_MOUNT_NOLOAD) && !(sb->s_flags & SB_RDONLY) &&
               ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
        ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
        err = -EINVAL;
        goto failed_mount3;
    } else {
        // Without a journal these options have no effect, so a mount that asks for one is refused
        // instead of ignoring it. The data mode counts as asked for when it differs from the
        // snapshot of the defaults.
        const char* bad = nullptr;
        if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) bad = "journal_async_commit";
        else if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM)) bad = "journal_checksum";
        else if (sbi->s_commit_interval != 5000) bad = "commit=";
        else if ((sbi->s_mount_opt ^ sbi->s_def_mount_opt) & EXT4_MOUNT_DATA_FLAGS) bad = "data=";
        else if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT)) bad = "data_err=abort";
        if (bad) {
            ext4_msg(sb, KERN_ERR, "can't mount with %s, fs mounted w/o journal", bad);
            err = -EINVAL;
            goto failed_mount3;
        }
        // The journal options that only came from defaults are removed, so later tests do not find
        // them set.
        sbi->s_mount_opt &= ~(EXT4_MOUNT_JOURNAL_CHECKSUM | EXT4_MOUNT_DATA_FLAGS);
        sbi->s_def_mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
        sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
        sbi->s_journal = nullptr;
        needs_recovery = false;
    }
    if (!test_opt(sb, EXT4_MOUNT_NO_MBCACHE)) {
        sbi->ea_block_cache = ext4_xattr_cache_create();
        if (!sbi->ea_block_cache) {
            ext4_msg(sb, KERN_ERR, "Failed to create ea_block_cache");
            err = -EINVAL;
            goto failed_mount_wq;
        }
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
            sbi->ea_inode_cache = ext4_xattr_cache_create();
            if (!sbi->ea_inode_cache) {
                ext4_msg(sb, KERN_ERR, "Failed to create ea_inode_cache");
                err = -EINVAL;
                goto failed_mount_wq;
            }
        }
    }
    sbi->s_overhead = es->s_overhead_clusters.get();
    // The stored figure is used only with clusters, and only if it is plausible. In other cases it
    // is set to 0, which makes the next step compute it; that has to happen after the journal is
    // loaded, as its size is part of the sum.
    if (sbi->s_overhead > blocks_count || !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
        sbi->s_overhead = 0;
    if (!sbi->s_overhead) {
        err = ext4_overhead_compute(sb);
        if (err) goto failed_mount_wq;
    }
    // Converts extents after write-out. WQ_MEM_RECLAIM guarantees it a thread when memory is
    // short, which is when write-out has to make progress.
    sbi->rsv_conversion_wq = alloc_workqueue("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
    if (!sbi->rsv_conversion_wq) {
        printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
        err = -ENOMEM;
        goto failed_mount4;
    }
    root = ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL);
    if (IS_ERR(root)) {
        ext4_msg(sb, KERN_ERR, "get root inode failed");
        err = (int)PTR_ERR(root);
        root = nullptr;
        goto failed_mount4;
    }
    // A root that is no directory, or has no blocks or no size, cannot be used. It is refused
    // before a dentry is made for it.
    if (!S_ISDIR(root->i_mode) || !root->i_block_count || !root->i_size) {
        ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
        iput(root);
        err = -EUCLEAN;
        goto failed_mount4;
    }
    // d_make_root takes over the inode reference even when it fails, so there is no iput on the
    // failure path.
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        ext4_msg(sb, KERN_ERR, "get root dentry failed");
        err = -ENOMEM;
        goto failed_mount4;
    }
    {
        // The group descriptors are the authority for the free counts. The totals in the super
        // block may be stale after a crash and are rewritten from them.
        s64 free_inodes = (s64)ext4_sum_free_inodes(sb), dirs = (s64)ext4_sum_used_dirs(sb);
        sbi->s_freeclusters_counter = (s64)ext4_free_clusters_count_all(sb);
        sbi->s_freeinodes_counter = free_inodes;
        sbi->s_dirs_counter = dirs;
        sbi->s_dirtyclusters_counter = 0;
        // The counter is in clusters and the super block wants blocks, split into two 32-bit
        // halves.
        u64 fb = (u64)sbi->s_freeclusters_counter << sbi->s_cluster_bits;
        es->s_free_blocks_count_lo = cpu_to_le32((u32)fb);
        es->s_free_blocks_count_hi = cpu_to_le32((u32)(fb >> 32));
        es->s_free_inodes_count = cpu_to_le32((u32)free_inodes);
    }
    err = ext4_mount_stamp_super(sb, es, sb->s_flags & SB_RDONLY);
    // A revision that is too new is no failure here: the volume is mounted read-only instead.
    if (err == -EROFS) {
        sb->s_flags |= SB_RDONLY;
    } else if (err) {
        goto failed_mount4a;
    }
    // Holds back 2 percent of the clusters, at most 4096: 100000 clusters reserve 2000, a million
    // reserve 4096. Volumes without extents reserve none.
    atomic64_set(&sbi->s_resv_clusters,
                 ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS)
                     ? (s64)min<u64>((blocks_count >> sbi->s_cluster_bits) / 50, 4096)
                     : 0);
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) {
        err = ext4_system_zone_build(sb);
        if (err) {
            ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
            goto failed_mount4a;
        }
    }
    // If the option was not given, volumes of 16 groups or more get the optimized scan and smaller
    // ones do not.
    if (!(ctx->given & EXT4_GIVEN_mb_optimize_scan)) {
        if (sbi->s_groups_count >= 16) sbi->s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
        else sbi->s_mount_opt2 &= ~EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
    }
    err = ext4_mb_setup(sb);
    if (err) {
        ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
        goto failed_mount5;
    }
    // The callbacks are installed only after the allocator is set up, because
    // ext4_commit_done_hook hands it the blocks each transaction freed.
    if (sbi->s_journal) {
        sbi->s_journal->j_commit_callback = ext4_commit_done_hook;
        sbi->s_journal->j_submit_inode_data_buffers = ext4_journal_submit_data;
        sbi->s_journal->j_finish_inode_data_buffers = ext4_journal_finish_data;
    }
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
        sbi->s_log_groups_per_flex = es->s_log_groups_per_flex;
        // The value is used as a shift of a 32-bit number, so anything outside 1 to 31 turns flex
        // groups off; the mount goes on without them.
        if (sbi->s_log_groups_per_flex < 1 || sbi->s_log_groups_per_flex > 31) {
            sbi->s_log_groups_per_flex = 0;
        } else {
            err = ext4_flex_groups_alloc(sb, sbi->s_groups_count);
            if (err) {
                ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
                goto failed_mount6;
            }
            // Each group adds its counts to its flex group: with a shift of 4, group 37 goes to
            // slot 2.
            for (u32 g = 0; g < sbi->s_groups_count; g++) {
                ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
                ext4_flex_group_counts* fg = sbi->s_flex_groups[g >> sbi->s_log_groups_per_flex];
                atomic_add((int)ext4_gd_free_inodes(sb, gd), &fg->free_inodes);
                atomic64_add((s64)ext4_gd_free_blocks(sb, gd), &fg->free_clusters);
                atomic_add((int)ext4_gd_used_dirs(sb, gd), &fg->used_dirs);
            }
        }
    }
    err = ext4_li_register(sb, first_not_zeroed);
    if (err) goto failed_mount6;
    // The orphan file has to be set up before ext4_orphans_process goes through the orphans below.
    err = ext4_init_orphan_info(sb);
    if (err) goto failed_mount7;
    spin_lock_init(&sbi->s_bdev_wb_lock);
    // Takes the present state of the device's write errors as the starting point, so errors from
    // before the mount are not put down to it.
    if (auto* bm = (page_cache_mapping*)((bdev*)sb->s_bdev)->bd_mapping)
        sbi->s_bdev_wb_err = errseq_sample((errseq_t*)&bm->wb_err);
    // The state bit is set just for the duration of the cleanup, so other code can tell it from
    // normal use.
    sbi->s_mount_state |= EXT4_ORPHAN_FS;
    ext4_orphans_process(sb, es);
    sbi->s_mount_state &= ~EXT4_ORPHAN_FS;
    // The free counts and the orphan cleanup changed the super block in memory, so its checksum is
    // brought up to date.
    ext4_sb_update_checksum(sb);
    if (needs_recovery) {
        ext4_msg(sb, KERN_INFO, "recovery complete");
        err = ext4_mark_recovery_complete(sb, es);
        if (err) goto failed_mount8;
    }
    if (test_opt(sb, EXT4_MOUNT_DISCARD) && !bdev_max_discard_sectors((bdev*)sb->s_bdev)) {
        ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
        sbi->s_mount_opt &= ~EXT4_MOUNT_DISCARD;
    }
    // Errors from an earlier mount are reported for the first time five minutes from now. After
    // that the interval is a day, 86400 seconds.
    if (es->s_error_count.get()) {
        sbi->s_err_report_sec = 300;
        mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);
    }
    sbi->s_err_report_sec = 86400;
    // Started afresh, so messages printed during the mount do not use up the allowance of 10 in 5
    // seconds.
    ratelimit_state_init(&sbi->s_err_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_warning_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_msg_ratelimit_state, 5 * HZ, 10);
    atomic_set(&sbi->s_warning_count, 0);
    atomic_set(&sbi->s_msg_count, 0);
    // Comes last among the steps, because it makes the volume visible to user space, which should
    // find everything in place.
    err = ext4_sysfs_add_mount(sb);
    if (err) goto failed_mount8;
    return 0;

// Each label undoes one stage and falls through to the earlier ones, in reverse order of setup. A
// new step needs its undo at the matching place, and jumps after it must go to that label or one
// above.
failed_mount8:
    ext4_orphan_info_release(sb);
failed_mount7:
    ext4_li_unregister(sb);
failed_mount6:
    ext4_flex_counts_release(sbi);
    ext4_mb_teardown(sb);
failed_mount5:
    ext4_system_zone_free(sb);
failed_mount4a:
    // Dropping the root dentry releases the root inode while the workqueue, journal and
    // descriptors it may need still exist.
    dput(sb->s_root);
    sb->s_root = nullptr;
failed_mount4:
    ext4_msg(sb, KERN_ERR, "mount failed");
    if (sbi->rsv_conversion_wq) destroy_workqueue(sbi->rsv_conversion_wq);
    sbi->rsv_conversion_wq = nullptr;
failed_mount_wq:
    ext4_xattr_cache_destroy(sbi->ea_block_cache);
    ext4_xattr_cache_destroy(sbi->ea_inode_cache);
    sbi->ea_block_cache = sbi->ea_inode_cache = nullptr;
    // The journal goes after the users above it and before the descriptors and the super block's
    // buffer, which its teardown may still write through.
    if (sbi->s_journal) ext4_journal_teardown(sbi, sbi->s_journal);
failed_mount3:
    flush_work(&sbi->s_sb_upd_work);
    ext4_mmp_stop(sb);
failed_mount3a:
    timer_delete_sync(&sbi->s_err_report);
failed_mount2:
    ext4_group_desc_release(sbi);
failed_mount:
    percpu_rwsem_teardown(&sbi->s_writepages_rwsem);
    if (sbi->s_sbh) __brelse(sbi->s_sbh);
    sbi->s_sbh = nullptr;
    sbi->s_es = nullptr;
    // Drops the device's cached blocks, so the next attempt, perhaps under another type name,
    // reads them afresh.
    invalidate_bdev((bdev*)sb->s_bdev);
    return err;
}

// Owns the ext4_mount_info: it is reachable through s_fs_info while the mount runs, and on failure
// the pointer is cleared before the memory is freed.
static int ext4_mount_fill(super_block* sb, fs_context* fc) {
    auto* ctx = (ext4_mount_params*)fc->fs_private;
    auto* sbi = (ext4_mount_info*)kzalloc(sizeof(ext4_mount_info), GFP_KERNEL);
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    sbi->s_sb = sb;
    // The name is used as a single path component, where a slash is not allowed, so "a/b" becomes
    // "a!b".
    for (char* p = sb->s_id; *p; p++)
        if (*p == '/') *p = '!';
    // Counted in units of 1024 bytes whatever the block size; the default of 1 is the primary
    // super block.
    sbi->s_sb_block = (ctx->given & EXT4_GIVEN_s_sb_block) ? ctx->s_sb_block : 1;
    // The limits have to exist before the first ext4_msg, which can come from any of the steps
    // below.
    ratelimit_state_init(&sbi->s_err_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_warning_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_msg_ratelimit_state, 5 * HZ, 10);
    sb->s_op = &ext4_super_ops_table;
    sb->s_export_op = &ext4_export_ops_table;
    sb->s_xattr = ext4_xattr_handlers;
    int err = ext4_es_shrinker_register(sbi);
    if (!err) err = __ext4_fill_super(fc, sb);
    if (err) {
        ext4_es_shrinker_unregister(sbi);
        sb->s_fs_info = nullptr;
        kfree(sbi);
        return err;
    }
    // These strings continue the word "with" in the message below, which is why the case of no
    // journal begins with "out" and reads "without journal".
    const char* mode = " writeback data mode";
    if (!sbi->s_journal) mode = "out journal";
    else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) mode = " journalled data mode";
    else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA) mode = " ordered data mode";
    if (___ratelimit(&ext4_mount_msg_ratelimit, "EXT4-fs mount"))
        ext4_msg(sb, KERN_INFO, "mounted filesystem %pU %s with%s. Quota mode: %s.", sbi->s_es->s_uuid,
                 (sb->s_flags & SB_RDONLY) ? "ro" : "r/w", mode, "disabled");
    return 0;
}

static int ext4_tree_get(fs_context* fc) { return get_tree_bdev(fc, ext4_mount_fill); }

// ---- the operations of a mounted volume ----

static inode* ext4_inode_alloc_op(super_block* sb) {
    (void)sb;
    // The slab constructor runs only when the memory is first set up, so a recycled object keeps
    // what its last user left. Each field that has to start out fresh is therefore set here by
    // hand, and one added to the structure needs the same.
    auto* ei = (ext4_incore_inode*)kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS);
    if (!ei) return nullptr;
    ei->vfs_inode.i_version_counter = 1;
    ei->i_flags = 0;
    ei->i_state_flags = 0;
    ext4_es_tree_init(ei);
    ext4_pending_tree_init(ei);
    INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
    INIT_WORK(&ei->i_rsv_conversion_work, ext4_rsv_conversion_run);
    ei->i_prealloc_tree = rb_tree_root{};
    rwlock_init(&ei->i_prealloc_lock);
    atomic_set(&ei->i_prealloc_active, 0);
    ei->i_es_seq = 0;
    ei->i_reserved_data_blocks = 0;
    ei->jinode = nullptr;
    ei->i_sync_tid = ei->i_datasync_tid = 0;
    ei->i_file_acl = 0;
    ei->i_inline_off = 0;
    ei->i_csum_seed = 0;
    ext4_fc_inode_setup(&ei->vfs_inode);
    return &ei->vfs_inode;
}

// Sets up what survives from one use of the object to the next. An inode must be returned to the
// cache in this state, off the orphan list and with both semaphores free, because
// ext4_inode_alloc_op does not initialize them again.
static void ext4_inode_init_once(void* obj) {
    auto* ei = (ext4_incore_inode*)obj;
    INIT_LIST_HEAD(&ei->i_orphan);
    init_rwsem(&ei->xattr_sem);
    init_rwsem(&ei->i_data_sem);
}

static void ext4_free_in_core_inode(inode* i) {
    if (!list_empty(&EXT4_I(i)->i_fc_list))
        pr_warn("%s: inode %llu still in fc list\n", "ext4_free_in_core_inode", (unsigned long long)i->i_number);
    kmem_cache_free(ext4_inode_cachep, EXT4_I(i));
}

// Only checks that the inode is fit to go; ext4_free_in_core_inode gives the memory back. An inode
// still tracked as an orphan would leave a list entry pointing into freed memory, so it is dumped
// in full.
static void ext4_inode_destroy_op(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!list_empty(&ei->i_orphan) || ext4_test_inode_state(i, EXT4_STATE_ORPHAN_FILE)) {
        ext4_msg(i->i_sb, KERN_ERR, "Inode %llu (%p): inode tracked as orphan!", (unsigned long long)i->i_number,
                 (void*)ei);
        print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), true);
        dump_stack();
    }
    // After a file system error, reservations may be left over because write-out was given up, so
    // only a volume without errors is expected to have none.
    if (!(EXT4_SB(i->i_sb)->s_mount_state & EXT4_ERROR_FS) && ei->i_reserved_data_blocks) {
        WARN_ON_ONCE(1);
        ext4_msg(i->i_sb, KERN_ERR, "Inode %llu (%p): i_reserved_data_blocks (%u) not cleared!",
                 (unsigned long long)i->i_number, (void*)ei, ei->i_reserved_data_blocks);
    }
}

// Nonzero means the inode is evicted with its last reference instead of staying cached: it has
// been deleted, or no lookup could find it any more.
static int ext4_inode_drop_op(inode* i) { return !i->i_nlink || hlist_unhashed(&i->i_hash_link); }



static void ext4_put_super(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    bool aborted = false;
    // User space loses its access first, so nothing can reach the structures that are taken down
    // below.
    ext4_sysfs_remove_mount(sb);
    if (___ratelimit(&ext4_mount_msg_ratelimit, "EXT4-fs unmount"))
        ext4_msg(sb, KERN_INFO, "unmounting filesystem %pU.", es->s_uuid);
    ext4_li_unregister(sb);
    // Pending extent conversions are completed here while the journal still exists, because they
    // need it for their transactions.
    if (sbi->rsv_conversion_wq) destroy_workqueue(sbi->rsv_conversion_wq);
    sbi->rsv_conversion_wq = nullptr;
    ext4_orphan_info_release(sb);
    if (sbi->s_journal) {
        // Has to be read before the teardown frees the journal. It decides whether a failed
        // teardown is reported as something new and whether the volume may be marked clean.
        aborted = jbd2_is_aborted(sbi->s_journal);
        ext4_journal_commit_now(sb);
        int err = ext4_journal_teardown(sbi, sbi->s_journal);
        if (err < 0 && !aborted) ext4_report_fs_error(sb, __func__, __LINE__, true, -err, 0, "Couldn't clean up the journal");
    } else {
        // With a journal its teardown has already waited for this work; without one it is waited
        // for here, before the state it uses goes away.
        flush_work(&sbi->s_sb_upd_work);
    }
    timer_delete_sync(&sbi->s_err_report);
    ext4_system_zone_free(sb);
    ext4_xattr_cache_destroy(sbi->ea_block_cache);
    ext4_xattr_cache_destroy(sbi->ea_inode_cache);
    sbi->ea_block_cache = sbi->ea_inode_cache = nullptr;
    ext4_mb_teardown(sb);
    ext4_mmp_stop(sb);
    if (!ext4_fs_stopped_errno(sb) && !(sb->s_flags & SB_RDONLY)) {
        // After an aborted journal the recovery flags stay on, so the next mount replays the log.
        // The valid bit taken off at mount time returns through s_mount_state only on an orderly
        // end.
        if (!aborted) {
            es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() & ~EXT4_FEATURE_INCOMPAT_RECOVER);
            es->s_feature_ro_compat =
                cpu_to_le32(es->s_feature_ro_compat.get() & ~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
            es->s_state = cpu_to_le16(sbi->s_mount_state);
        }
        ext4_super_commit(sb);
    }
    ext4_group_desc_release(sbi);
    ext4_flex_counts_release(sbi);
    percpu_rwsem_teardown(&sbi->s_writepages_rwsem);
    // A forced shutdown throws away delayed writes with their reservations, so only then may this
    // counter be left above zero.
    if (!ext4_fs_is_shut_down(sb)) WARN_ON_ONCE(sbi->s_dirtyclusters_counter);
    // An inode still on the list would point into the memory about to be freed. The entries are
    // printed first, because the kernel stops right after.
    if (!list_empty(&sbi->s_orphan)) {
        ext4_msg(sb, KERN_ERR, "sb orphan head is %d", (int)es->s_last_orphan.get());
        printk(KERN_ERR "sb_info orphan list:\n");
        list_head* pos;
        list_for_each(pos, &sbi->s_orphan) {
            ext4_incore_inode* ei = list_entry(pos, ext4_incore_inode, i_orphan);
            inode* oi = &ei->vfs_inode;
            printk(KERN_ERR "  inode %s:%llu at %p: mode %o, nlink %d, next %d\n", oi->i_sb->s_id,
                   (unsigned long long)oi->i_number, (void*)oi, oi->i_mode, (int)oi->i_nlink, (int)ei->i_dtime);
        }
        printk(KERN_ERR "Assertion failure in %s() at %s:%d: '%s'\n", "ext4_put_super", "fs/ext4/super", __LINE__,
               "list_empty(&sbi->s_orphan)");
        BUG();
    }
    // Dirty blocks, the super block among them, are written before the cached copies are dropped.
    sync_blockdev(sb->s_bdev);
    invalidate_bdev((bdev*)sb->s_bdev);
    __brelse(sbi->s_sbh);
    sbi->s_sbh = nullptr;
    ext4_es_shrinker_unregister(sbi);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

static int ext4_fs_sync(super_block* sb, int wait) {
    int err = ext4_fs_stopped_errno(sb);
    if (err) return err;
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Conversions that are still queued are finished first, so that their changes are part of what
    // the log flush below makes durable.
    if (sbi->rsv_conversion_wq) __flush_workqueue(sbi->rsv_conversion_wq);
    bool flush = false;
    if (sbi->s_journal) {
        // A pass without waiting starts nothing in the log; the pass that waits does the work.
        if (wait) err = jbd2_flush_log(sbi->s_journal, 0);
    } else if (wait && test_opt(sb, EXT4_MOUNT_BARRIER)) {
        // A log flush makes the device write out its cache. Without a journal nothing else does,
        // so the request is sent here if barriers are on.
        flush = true;
    }
    if (flush) {
        int e2 = blkdev_issue_flush((bdev*)sb->s_bdev);
        if (!err) err = e2;
    }
    return err < 0 ? err : 0;
}

static int ext4_fs_freeze(super_block* sb) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (j) {
        // No transaction may start between the flush and the commit of the super block, or the
        // flag would be cleared while the log is in use.
        jbd2_updates_block(j);
        int err = jbd2_flush_log(j, 0);
        if (err < 0) {
            jbd2_updates_unblock(j);
            return err;
        }
        // The log is empty now, so a snapshot taken of the frozen volume can be mounted without a
        // replay.
        es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() & ~EXT4_FEATURE_INCOMPAT_RECOVER);
        if (ext4_orphan_file_is_empty(sb))
            es->s_feature_ro_compat =
                cpu_to_le32(es->s_feature_ro_compat.get() & ~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
    }
    int err = ext4_super_commit(sb);
    // Updates are let go on even though the volume is frozen: from here the VFS's freeze
    // protection keeps writers out.
    if (j) jbd2_updates_unblock(j);
    return err;
}

static int ext4_fs_thaw(super_block* sb) {
    if (ext4_fs_stopped_errno(sb)) return 0;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    if (EXT4_SB(sb)->s_journal) {
        ext4_update_dynamic_rev(sb);
        // Freezing took the flag off. It must be back on disk before new transactions start, or a
        // crash would go without recovery.
        es->s_feature_incompat = cpu_to_le32(es->s_feature_incompat.get() | EXT4_FEATURE_INCOMPAT_RECOVER);
        ext4_orphans_present_mark(sb);
    }
    ext4_super_commit(sb);
    return 0;
}

static int ext4_fs_statfs(dentry* d, statfs_result* buf) {
    super_block* sb = d->d_super;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // The overhead is left out of the total size, unless minixdf asks for the whole volume to be
    // counted.
    u64 overhead = test_opt(sb, EXT4_MOUNT_MINIX_DF) ? 0 : sbi->s_overhead;
    buf->f_type = EXT4_SUPER_MAGIC;
    buf->f_bsize = (s32)sb->s_blocksize;
    buf->f_blocks = ext4_sb_blocks_count(es) - (overhead << sbi->s_cluster_bits);
    // Clusters promised to delayed writes count as used already. The counters are read one after
    // the other, so the difference can dip below zero for a moment and is clamped.
    s64 bfree = sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter;
    if (bfree < 0) bfree = 0;
    buf->f_bfree = (u64)bfree << sbi->s_cluster_bits;
    // Blocks reserved for privileged users and those held back by the file system are free but not
    // available. If they exceed the free space, the answer is 0: 1000 free with 5000 reserved
    // gives 0, not a wrapped number.
    u64 resv = ext4_r_blocks_count(es) + ((u64)atomic64_read(&sbi->s_resv_clusters) << sbi->s_cluster_bits);
    buf->f_bavail = buf->f_bfree > resv ? buf->f_bfree - resv : 0;
    buf->f_files = es->s_inodes_count.get();
    buf->f_ffree = (u64)sbi->s_freeinodes_counter;
    buf->f_namelen = EXT4_NAME_LEN;
    const u8* u = es->s_uuid;
    // Folds the 16 bytes of the UUID into 8, so the identifier stays the same across mounts and
    // device names.
    buf->f_fsid[0] = get_unaligned_le32(u) ^ get_unaligned_le32(u + 8);
    buf->f_fsid[1] = get_unaligned_le32(u + 4) ^ get_unaligned_le32(u + 12);
    buf->f_frsize = (s32)sb->s_blocksize;
    return 0;
}

static int ext4_show_options(seq_file* m, dentry* root) {
    ext4_options_print(m, root->d_super, false);
    return 0;
}

// A forced shutdown without flushing the log (the VFS's shutdown call).
static void ext4_fs_shutdown_op(super_block* sb) { ext4_force_shutdown(sb, 2); }

// ---- file handles ----

static inode* ext4_nfs_get_inode(super_block* sb, u64 ino, u32 gen) {
    inode* i = ext4_iget(sb, (u32)ino, EXT4_IGET_HANDLE);
    if (IS_ERR(i)) return i;
    // The handle was issued some time ago and its inode number may since have been reused. A
    // differing generation shows that and makes the handle stale; a generation of 0 in the handle
    // matches any inode.
    if (gen && i->i_gen != gen) {
        iput(i);
        return (inode*)ERR_PTR(-ESTALE);
    }
    return i;
}

static dentry* ext4_handle_to_dentry(super_block* sb, const u32* fh, int len, int type) {
    return generic_fh_to_dentry(sb, fh, len, type, ext4_nfs_get_inode);
}

static dentry* ext4_handle_to_parent(super_block* sb, const u32* fh, int len, int type) {
    return generic_fh_to_parent(sb, fh, len, type, ext4_nfs_get_inode);
}

// The inode's changes committed before a file server answers.
static int ext4_handle_commit_inode(inode* i) {
    wb_control wbc = {};
    // Asks for a write that waits, so the inode has been committed when the call returns.
    wbc.sync_mode = WB_SYNC_ALL;
    return ext4_write_inode(i, &wbc);
}

const export_ops ext4_export_ops_table = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = ext4_handle_to_dentry,
    .fh_to_parent = ext4_handle_to_parent,
    .parent_of = ext4_get_parent,
    .commit_metadata = ext4_handle_commit_inode,
};

const super_ops ext4_super_ops_table = {
    .alloc_inode = ext4_inode_alloc_op,
    .destroy_inode = ext4_inode_destroy_op,
    .free_inode = ext4_free_in_core_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_inode_drop_op,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_fs_sync,
    .freeze_fs = ext4_fs_freeze,
    .unfreeze_fs = ext4_fs_thaw,
    .statfs = ext4_fs_statfs,
    .show_options = ext4_show_options,
    .shutdown = ext4_fs_shutdown_op,
};

// ---- remount ----

// What a failed remount puts back.
struct ext4_remount_saved {
    unsigned long sb_flags;
    u32 mount_opt, mount_opt2, resuid, resgid, commit_interval, min_batch_time, max_batch_time;
};

// Restores the saved flags and options first, because the two tests at the end read them to decide
// what a half-finished remount must give up: a system zone that is no longer wanted and the
// multi-mount protection of a volume that is read-only again.
static void ext4_remount_restore(super_block* sb, const ext4_remount_saved& o) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    sb->s_flags = o.sb_flags;
    sbi->s_mount_opt = o.mount_opt;
    sbi->s_mount_opt2 = o.mount_opt2;
    sbi->s_resuid = o.resuid;
    sbi->s_resgid = o.resgid;
    sbi->s_commit_interval = o.commit_interval;
    sbi->s_min_batch_time = o.min_batch_time;
    sbi->s_max_batch_time = o.max_batch_time;
    if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && sbi->s_system_blks) ext4_system_zone_free(sb);
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SB_RDONLY)) ext4_mmp_stop(sb);
}

// The options of a remount applied, and the change between read-only and
// Keeps write-out away (the write-pages lock taken for writing) and
// allocations from recursing into file systems; the token restores the
// allocation scope.
unsigned ext4_writepages_lock(super_block* sb) {
    percpu_down_write(&EXT4_SB(sb)->s_writepages_rwsem);
    // Remembers whether the flag was set already, so that unlocking an inner scope does not end an
    // outer one.
    unsigned token = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    return token;
}

// Must run in the task that took the lock, as the flag belongs to that task. The allocation scope
// ends before the lock is released, the reverse of the order in which they were taken.
void ext4_writepages_unlock(super_block* sb, unsigned token) {
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | token;
    percpu_up_write(&EXT4_SB(sb)->s_writepages_rwsem);
}

// read-write made; on failure everything is as it was.
static int __ext4_remount(fs_context* fc, super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    // Saved before anything is changed, so every jump to restore has the full earlier state.
    ext4_remount_saved old = {sb->s_flags,       sbi->s_mount_opt,       sbi->s_mount_opt2,     sbi->s_resuid,
                              sbi->s_resgid,     sbi->s_commit_interval, sbi->s_min_batch_time,
                              sbi->s_max_batch_time};
    int err = 0;
    // Only a real reconfiguration brings new options; for other purposes the present ones stay and
    // just the read-only state is dealt with.
    if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
        // No write-out runs while the options change under it.
        unsigned token = ext4_writepages_lock(sb);
        ext4_mount_params_apply(fc, sb);
        ext4_writepages_unlock(sb, token);
    }
    // A difference between old and new shows up in the exclusive or, and flipping the bit once
    // more restores the old setting. The remount itself goes on.
    if ((old.mount_opt ^ sbi->s_mount_opt) & EXT4_MOUNT_JOURNAL_CHECKSUM) {
        ext4_msg(sb, KERN_ERR, "changing journal_checksum during remount not supported; ignoring");
        sbi->s_mount_opt ^= EXT4_MOUNT_JOURNAL_CHECKSUM;
    }
    if (test_opt(sb, EXT4_MOUNT_JOURNAL_DATA)) {
        if (sbi->s_mount_opt2 & EXT4_MOUNT2_EXPLICIT_DELALLOC) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
            err = -EINVAL;
        } else if (test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK)) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
            err = -EINVAL;
        }
    } else if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        err = -EINVAL;
    }
    // The attribute caches are created at mount time only, so switching them on or off later is
    // refused.
    if (!err && ((old.mount_opt ^ sbi->s_mount_opt) & EXT4_MOUNT_NO_MBCACHE)) {
        ext4_msg(sb, KERN_ERR, "can't enable nombcache during remount");
        err = -EINVAL;
    }
    if (!err && (old.mount_opt & EXT4_MOUNT_DELALLOC) && !test_opt(sb, EXT4_MOUNT_DELALLOC)) {
        ext4_msg(sb, KERN_ERR, "can't disable delalloc during remount");
        err = -EINVAL;
    }
    // The checks above only change options in memory, so up to here restoring the saved values
    // undoes everything.
    if (err) goto restore;
    if (test_opt(sb, EXT4_MOUNT_POSIX_ACL)) sb->s_flags |= SB_POSIXACL;
    else sb->s_flags &= ~SB_POSIXACL;
    if (sbi->s_journal) ext4_journal_params_set(sb, sbi->s_journal);
    // Super-block work queued under the old state finishes before the read-only state may change.
    flush_work(&sbi->s_sb_upd_work);
    if ((bool)(fc->sb_flags & SB_RDONLY) != (bool)(old.sb_flags & SB_RDONLY)) {
        // A volume that was shut down or hit a fatal error stays as it is until it is mounted
        // again.
        if (ext4_fs_stopped_errno(sb)) {
            err = -EROFS;
            goto restore;
        }
        if (fc->sb_flags & SB_RDONLY) {
            // Everything reaches its home place; the volume is left clean.
            err = sync_filesystem(sb);
            if (err) goto restore;
            // Set after the sync, which still has to write, and before
            // ext4_mark_recovery_complete, which clears the recovery flags only if it finds this
            // flag.
            sb->s_flags |= SB_RDONLY;
            // Without a journal the valid bit was taken off the disk copy while the volume was
            // writable; it comes back only if the volume was clean when it was mounted.
            if (!(es->s_state.get() & EXT4_VALID_FS) && (sbi->s_mount_state & EXT4_VALID_FS))
                es->s_state = cpu_to_le16(sbi->s_mount_state);
            if (sbi->s_journal) ext4_mark_recovery_complete(sb, es);
        } else {
            if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_READONLY) || !ext4_fs_feature_check(sb, false)) {
                err = -EROFS;
                goto restore;
            }
            if (bdev_read_only((bdev*)sb->s_bdev)) {
                err = -EACCES;
                goto restore;
            }
            // The descriptors steer every allocation, so their checksums are verified once more
            // before the first write.
            for (u32 g = 0; g < sbi->s_groups_count; g++) {
                ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
                if (gd && !ext4_gd_checksum_ok(sb, g, gd)) {
                    ext4_msg(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
                             ext4_gd_checksum_compute(sb, g, gd), gd->bg_checksum.get());
                    err = -EBADMSG;
                    goto restore;
                }
            }
            // Orphans are only cleaned up while mounting, so ones that are still there cannot be
            // dealt with here.
            if (es->s_last_orphan.get() || !ext4_orphan_file_is_empty(sb)) {
                ext4_msg(sb, KERN_WARNING,
                         "Couldn't remount RDWR because of unprocessed orphan inode list.  Please "
                         "umount/remount instead");
                err = -EINVAL;
                goto restore;
            }
            if (sbi->s_journal) {
                err = ext4_clear_journal_err(sb, es);
                if (err) goto restore;
            }
            // Taken anew from the super block, whose state may have changed since the mount, for
            // instance through the journal error carried over just above.
            sbi->s_mount_state = es->s_state.get() & ~EXT4_FC_REPLAY;
            // The super block has to carry the marks of a writable mount on disk before the
            // read-only flag goes and writes can begin. -EROFS is a failure here, unlike on the
            // first mount.
            err = ext4_mount_stamp_super(sb, es, false);
            if (err) goto restore;
            sb->s_flags &= ~SB_RDONLY;
            if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
                err = ext4_multi_mount_protect(sb, es->s_mmp_block.get());
                if (err) goto restore;
            }
        }
    }
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && !sbi->s_system_blks) {
        err = ext4_system_zone_build(sb);
        if (err) goto restore;
    }
    // Without a journal there is no commit that would carry the changed super block to disk, so it
    // is written directly.
    if (!sbi->s_journal && !(old.sb_flags & SB_RDONLY)) {
        err = ext4_super_commit(sb);
        if (err) goto restore;
    }
    if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && sbi->s_system_blks) ext4_system_zone_free(sb);
    if ((sb->s_flags & SB_RDONLY) || !test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) {
        ext4_li_unregister(sb);
    } else {
        // The group count stands for no uninitialized inode table. Only with descriptor checksums
        // are the flags searched for the first group whose table has not been zeroed, where the
        // background work then starts.
        u32 first_not_zeroed = sbi->s_groups_count;
        if (ext4_gd_checksum_enabled(sb))
            for (u32 g = 0; g < sbi->s_groups_count; g++) {
                ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
                if (gd && !(gd->bg_flags.get() & EXT4_BG_INODE_ZEROED)) {
                    first_not_zeroed = g;
                    break;
                }
            }
        ext4_li_register(sb, first_not_zeroed);
    }
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SB_RDONLY)) ext4_mmp_stop(sb);
    // Done last, on a remount that has otherwise succeeded, since it shuts the volume down on
    // purpose.
    if (test_opt2(sb, EXT4_MOUNT2_ABORT))
        ext4_report_fs_error(sb, __func__, __LINE__, true, ESHUTDOWN, 0, "Abort forced by user");
    return 0;
restore:
    ext4_remount_restore(sb, old);
    return err;
}

static int ext4_reconfigure_op(fs_context* fc) {
    super_block* sb = fc->root->d_super;
    bool was_ro = sb->s_flags & SB_RDONLY;
    // A contradictory set of options is turned away before the running volume is touched, so
    // nothing has to be restored.
    int err = ext4_param_consistency_check(fc, sb);
    if (err) return err;
    err = __ext4_remount(fc, sb);
    if (err) return err;
    bool is_ro = sb->s_flags & SB_RDONLY;
    ext4_msg(sb, KERN_INFO, "re-mounted %pU%s.", EXT4_SB(sb)->s_es->s_uuid, was_ro == is_ro ? "" : is_ro ? " ro" : " r/w");
    return 0;
}

// ---- the configuration record and the types ----

static void ext4_fs_context_free(fs_context* fc) { kfree(fc->fs_private); }

static const fs_context_ops ext4_fs_context_ops_table = {
    .free = ext4_fs_context_free,
    .parse_param = ext4_param_parse,
    .get_tree = ext4_tree_get,
    .reconfigure = ext4_reconfigure_op,
};

static int ext4_fs_context_setup(fs_context* fc) {
    // Zeroed memory leaves the given mask empty, which is how the mount code tells an option
    // nobody set from one set to 0.
    auto* ctx = (ext4_mount_params*)kzalloc(sizeof(ext4_mount_params), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    fc->fs_private = ctx;
    fc->ops = &ext4_fs_context_ops_table;
    fc->sb_flags |= SB_I_VERSION;
    return 0;
}

static void ext4_sb_kill(super_block* sb) { kill_block_super(sb); }

// The three types share their callbacks and parameters. __ext4_fill_super looks at the type's name
// to decide which features it accepts.
static fs_type ext4_fstype_ext3 = {.name = "ext3", .fs_flags = 0x1, .init_fs_context = ext4_fs_context_setup,
                                   .parameters = ext4_param_table, .kill_sb = ext4_sb_kill};
static fs_type ext4_fstype_ext2 = {.name = "ext2", .fs_flags = 0x1, .init_fs_context = ext4_fs_context_setup,
                                   .parameters = ext4_param_table, .kill_sb = ext4_sb_kill};
static fs_type ext4_fstype_ext4 = {.name = "ext4", .fs_flags = 0xE1, .init_fs_context = ext4_fs_context_setup,
                                   .parameters = ext4_param_table, .kill_sb = ext4_sb_kill};

// The caches come before the registrations, because a mount can arrive as soon as a type is known,
// and it allocates inodes at once.
static int __init ext4_startup() {
    ratelimit_state_init(&ext4_mount_msg_ratelimit, 30 * HZ, 64);
    int err = ext4_es_startup();
    if (err) return err;
    err = ext4_system_zone_init();
    if (err) return err;
    err = ext4_sysfs_setup();
    if (err) {
        ext4_system_zone_exit();
        return err;
    }
    err = ext4_mb_caches_create();
    if (err) {
        ext4_system_zone_exit();
        return err;
    }
    err = ext4_fc_caches_create();
    if (err) return err;
    err = ext4_pageio_caches_create();
    if (err) return err;
    err = ext4_read_ctx_pool_create();
    if (err) return err;
    ext4_inode_cachep = kmem_cache_create("ext4_inode_cache", sizeof(ext4_incore_inode), 0, 0, ext4_inode_init_once);
    if (!ext4_inode_cachep) return -ENOMEM;
    err = register_filesystem(&ext4_fstype_ext3);
    // The older names are optional: if one cannot be registered, for instance because it is taken,
    // a warning is enough. Only ext4 itself has to succeed.
    if (err) printk(KERN_WARNING "EXT4-fs: Unable to register as ext3 (%d)\n", err);
    err = register_filesystem(&ext4_fstype_ext2);
    if (err) printk(KERN_WARNING "EXT4-fs: Unable to register as ext2 (%d)\n", err);
    err = register_filesystem(&ext4_fstype_ext4);
    if (err) {
        unregister_filesystem(&ext4_fstype_ext2);
        unregister_filesystem(&ext4_fstype_ext3);
        // Inodes may be freed through RCU callbacks that are still pending, and these must have
        // run before their cache is destroyed.
        rcu_barrier();
        kmem_cache_destroy(ext4_inode_cachep);
        ext4_read_ctx_pool_destroy();
        ext4_pageio_caches_destroy();
        ext4_mb_exit_caches();
        ext4_system_zone_exit();
        return err;
    }
    return 0;
}
fs_initcall(ext4_startup);
