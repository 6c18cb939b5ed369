// Orphans: inodes whose last name went while they were open, or that are
// being truncated, are recorded in a slot of the orphan file (volumes with
// that feature) or chained from the super block through their deletion
// time field, so that a mount after a crash finishes deleting or
// truncating them.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/printk.h>

#include "ext4.h"

// Keeps a record of each orphan in one of two places behind one pair of calls: ext4_orphan_add
// tries a slot of the orphan file first and falls back to the super block's chain, and
// ext4_orphan_del undoes whichever was used. The inode state EXT4_STATE_ORPHAN_FILE tells the two
// apart. Slots are claimed with atomics, while the chain and its in-memory mirror s_orphan are
// guarded by s_orphan_lock. ext4_init_orphan_info has to load the file's blocks before slots can
// be used, and ext4_orphans_process then works off what both places still hold at mount.
#define EXT4_ORPHAN_BLOCK_MAGIC 0x0B10CA04u
// Caps the table allocated at mount: with 4096-byte blocks the file may be at most 2 MiB.
#define EXT4_ORPHAN_FILE_MAX_BLOCKS 512u

// Slots are 4-byte inode numbers filling the block up to its tail, and zero means free. A
// 4096-byte block with an 8-byte tail would hold 1022.
static u32 ext4_orphan_slots(const super_block* sb) {
    return (u32)((sb->s_blocksize - sizeof(ext4_orphan_block_tail)) / 4);
}

static ext4_orphan_block_tail* ext4_orphan_tail(super_block* sb, void* block) {
    return (ext4_orphan_block_tail*)((u8*)block + sb->s_blocksize - sizeof(ext4_orphan_block_tail));
}

// The checksum of an orphan block: seeded with the orphan file's seed, over
// its physical block number (8 bytes, little-endian) and the slots.
static u32 ext4_orphan_block_csum(super_block* sb, u64 blocknr, const void* data) {
    // The bytes are laid out by shifting, so the result does not depend on the CPU's byte order:
    // block 0x0102 gives 02 01 followed by six zeroes.
    u8 nr[8];
    for (int k = 0; k < 8; k++) nr[k] = (u8)(blocknr >> (8 * k));
    u32 c = crc32c(EXT4_SB(sb)->s_orphan_info.of_csum_seed, nr, 8);
    // Stops short of the tail, as the checksum is stored there and cannot cover itself.
    return crc32c(c, data, sb->s_blocksize - sizeof(ext4_orphan_block_tail));
}

// Stores the checksum into the frozen copy of an orphan block at commit.
static void ext4_orphan_block_csum_trigger(jbd2_buffer_trigger_type* t, buffer_head* bh, void* data, size_t size) {
    // The trigger is embedded in the mount info, which is how the callback finds its volume.
    // Adding and deleting change slots without touching ot_checksum; it is computed here, from the
    // copy in data and not from the live buffer.
    ext4_mount_info* sbi = container_of(t, ext4_mount_info, s_orphan_trigger);
    super_block* sb = sbi->s_sb;
    u32 c = ext4_orphan_block_csum(sb, bh->b_blocknr, data);
    (void)size;
    ext4_orphan_tail(sb, data)->ot_checksum = cpu_to_le32(c);
}

// Drops the buffer references and the table. It copes with a half-loaded table, whose remaining
// ob_bh are null, and a second call finds of_binfo null and does nothing.
void ext4_orphan_info_release(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_orphan_info.of_binfo) return;
    for (u32 b = 0; b < sbi->s_orphan_info.of_blocks; b++)
        if (sbi->s_orphan_info.of_binfo[b].ob_bh) __brelse(sbi->s_orphan_info.of_binfo[b].ob_bh);
    kfree(sbi->s_orphan_info.of_binfo);
    sbi->s_orphan_info.of_binfo = nullptr;
    sbi->s_orphan_info.of_blocks = 0;
}

// Loads the orphan file's blocks (checked by magic and checksum) and counts
// their free slots.
int ext4_init_orphan_info(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    sbi->s_orphan_trigger.t_frozen = ext4_orphan_block_csum_trigger;
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE)) return 0;
    inode* oi = ext4_iget(sb, sbi->s_es->s_orphan_file_inum.get(), EXT4_IGET_SPECIAL);
    if (IS_ERR(oi)) {
        ext4_msg(sb, KERN_ERR, "get orphan inode failed");
        return (int)PTR_ERR(oi);
    }
    int err = 0;
    u64 nblocks = (u64)i_size_read(oi) >> sb->s_blocksize_bits;
    u32 slots = ext4_orphan_slots(sb);
    // Checked before nblocks is narrowed to 32 bits and used as the size of the table.
    if ((u64)i_size_read(oi) > (u64)EXT4_ORPHAN_FILE_MAX_BLOCKS << sb->s_blocksize_bits) {
        ext4_msg(sb, KERN_ERR, "orphan file too big: %llu", (unsigned long long)i_size_read(oi));
        err = -EUCLEAN;
        goto out;
    }
    sbi->s_orphan_info.of_csum_seed = EXT4_I(oi)->i_csum_seed;
    // At least one entry is allocated, so an empty orphan file still gets a non-null of_binfo;
    // with of_blocks at 0, adding to it gives -ENOSPC and the chain is used. The zeroed entries
    // let a failed load be released.
    sbi->s_orphan_info.of_binfo = (ext4_orphan_block*)kcalloc(
        (size_t)max<u64>(nblocks, 1), sizeof(ext4_orphan_block), GFP_KERNEL);
    if (!sbi->s_orphan_info.of_binfo) {
        err = -ENOMEM;
        goto out;
    }
    // Set before the loop so that ext4_orphan_info_release, after a failure partway, reaches the
    // buffers already read.
    sbi->s_orphan_info.of_blocks = (u32)nblocks;
    for (u32 b = 0; b < nblocks; b++) {
        buffer_head* bh = ext4_inode_block_read(nullptr, oi, b, 0);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            break;
        }
        // A null buffer without an error is refused as well, since each block of the file must be
        // present to hold slots.
        if (!bh) {
            err = -EIO;
            break;
        }
        // Stored before the checks, so a block that fails them is released with the others. On
        // success the reference lasts until ext4_orphan_info_release, beyond the iput of the
        // file's inode below.
        sbi->s_orphan_info.of_binfo[b].ob_bh = bh;
        const u8* d = (const u8*)bh->b_bytes;
        ext4_orphan_block_tail* tail = ext4_orphan_tail(sb, bh->b_bytes);
        if (tail->ot_magic.get() != EXT4_ORPHAN_BLOCK_MAGIC) {
            ext4_error(sb, "orphan file block %d: bad magic", (int)b);
            err = -EIO;
            break;
        }
        if (ext4_has_metadata_csum(sb) &&
            tail->ot_checksum.get() != ext4_orphan_block_csum(sb, bh->b_blocknr, d)) {
            ext4_error(sb, "orphan file block %d: bad checksum", (int)b);
            err = -EIO;
            break;
        }
        // ob_free starts as the number of zero slots; ext4_orphan_file_add and
        // ext4_orphan_file_del keep it in step from here on.
        int free = 0;
        for (u32 k = 0; k < slots; k++) free += get_unaligned_le32(d + 4 * k) == 0;
        atomic_set(&sbi->s_orphan_info.of_binfo[b].ob_free, free);
    }
    if (err) ext4_orphan_info_release(sb);
out:
    iput(oi);
    return err;
}

// A writable volume with an orphan file says that its slots may be taken,
// so that a checker after a crash reads them.
void ext4_orphans_present_mark(super_block* sb) {
    // Changes only the super block in memory; writing it out and updating its checksum are left to
    // the caller.
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE)) return;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    es->s_feature_ro_compat = cpu_to_le32(es->s_feature_ro_compat.get() | EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
}

// Compares free counts and reads no slots. A volume whose orphan file was not loaded counts as
// empty.
bool ext4_orphan_file_is_empty(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_orphan_info.of_binfo) return true;
    u32 slots = ext4_orphan_slots(sb);
    for (u32 b = 0; b < sbi->s_orphan_info.of_blocks; b++)
        if ((u32)atomic_read(&sbi->s_orphan_info.of_binfo[b].ob_free) != slots) return false;
    return true;
}

// A slot of the orphan file for i; -ENOSPC when the file is full.
static int ext4_orphan_file_add(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 slots = ext4_orphan_slots(sb);
    u32 b = 0;
    // Reserves a slot by count before looking for one, taking the first block that has room. A
    // failed exchange reloads v: if v was 1 and another task took that slot, v becomes 0 and the
    // search moves to the next block.
    for (; b < sbi->s_orphan_info.of_blocks; b++) {
        atomic_t* free = &sbi->s_orphan_info.of_binfo[b].ob_free;
        int v = atomic_read(free);
        bool got = false;
        while (v > 0 && !(got = __atomic_compare_exchange_n(&free->counter, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                                            __ATOMIC_RELAXED))) {
        }
        if (got) break;
    }
    if (b == sbi->s_orphan_info.of_blocks) return -ENOSPC;
    ext4_orphan_block* ob = &sbi->s_orphan_info.of_binfo[b];
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, ob->ob_bh, EXT4_JTR_ORPHAN_FILE);
    if (err) {
        // Gives the reservation back; otherwise the block would count one slot too few for as long
        // as it is loaded.
        atomic_inc(&ob->ob_free);
        return err;
    }
    le32* slot = (le32*)ob->ob_bh->b_bytes;
    u32 k = 0, looked = 0;
    // The reservation says that a zero slot exists, but not where, and other tasks may claim slots
    // during the scan. The exchange from 0 to the inode number makes each claim exclusive. The
    // scan wraps at the end and is bounded: with 1022 slots it gives up after 3067 failed tries.
    for (;;) {
        u32 zero = 0;
        if (__atomic_compare_exchange_n((u32*)&slot[k], &zero, cpu_to_le32((u32)i->i_number).raw(), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            break;
        if (++k == slots) k = 0;
        if (++looked > 3 * slots) {
            atomic_inc(&ob->ob_free);
            return -ENOSPC;
        }
    }
    // Block and slot packed into one number: with 1022 slots, block 2 and slot 5 give 2049, which
    // ext4_orphan_file_del splits again by division and remainder.
    EXT4_I(i)->i_orphan_idx = b * slots + k;
    ext4_set_inode_state(i, EXT4_STATE_ORPHAN_FILE);
    return __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, ob->ob_bh);
}

// Without a handle only the in-memory state goes, and the slot on disk keeps the inode number.
static int ext4_orphan_file_del(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 slots = ext4_orphan_slots(sb);
    u32 idx = EXT4_I(i)->i_orphan_idx;
    int err = 0;
    if (h) {
        u32 b = idx / slots, k = idx % slots;
        if (WARN_ON_ONCE(b >= sbi->s_orphan_info.of_blocks)) goto out;
        ext4_orphan_block* ob = &sbi->s_orphan_info.of_binfo[b];
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, ob->ob_bh, EXT4_JTR_ORPHAN_FILE);
        if (err) goto out;
        ((le32*)ob->ob_bh->b_bytes)[k] = cpu_to_le32(0);
        // Raised only after the slot is zeroed, so that a task which reserves this unit has a zero
        // slot to find.
        atomic_inc(&ob->ob_free);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, ob->ob_bh);
    }
out:
    ext4_clear_inode_state(i, EXT4_STATE_ORPHAN_FILE);
    INIT_LIST_HEAD(&EXT4_I(i)->i_orphan);
    return err;
}

// Has to precede any change to the super block's fields under the handle; ext4_sb_journal_dirty
// follows the change.
static int ext4_sb_journal_write(handle_t* h, super_block* sb) {
    return __ext4_journal_get_write_access(__func__, __LINE__, h, sb, EXT4_SB(sb)->s_sbh, 0);
}

static int ext4_sb_journal_dirty(handle_t* h, super_block* sb) {
    // The checksum covers the fields just changed, so it is computed after them and before the
    // buffer is handed on as dirty.
    ext4_sb_update_checksum(sb);
    return __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, EXT4_SB(sb)->s_sbh);
}

int ext4_orphan_add(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    if (!sbi->s_journal || is_bad_inode(i)) return 0;
    if (ext4_test_inode_state(i, EXT4_STATE_ORPHAN_FILE)) return 0;
#ifdef CONFIG_KTEST
    if (sbi->s_fail_orphan_add) {
        sbi->s_fail_orphan_add = false;
        return -EIO;
    }
#endif
    // An inode already on the chain gets no slot as well. The slot path runs without s_orphan_lock
    // and relies on the atomics.
    if (sbi->s_orphan_info.of_binfo && list_empty(&ei->i_orphan)) {
        int err = ext4_orphan_file_add(h, i);
        if (err != -ENOSPC) return err;
        // A full orphan file: the super block's chain takes the inode.
    }
    mutex_lock(&sbi->s_orphan_lock);
    // Looked at again under the lock, which makes a repeated add a successful no-op.
    if (!list_empty(&ei->i_orphan)) {
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    ext4_iloc iloc;
    int err = ext4_sb_journal_write(h, sb);
    if (!err) err = ext4_reserve_inode_write(h, i, &iloc);
    if (!err) {
        // The inode becomes the new head, so the old head must be saved before it is overwritten.
        // With 12 at the head, adding 15 sets the i_dtime of 15 to 12 and s_last_orphan to 15.
        ei->i_dtime = sbi->s_es->s_last_orphan.get();
        sbi->s_es->s_last_orphan = cpu_to_le32((u32)i->i_number);
        err = ext4_sb_journal_dirty(h, sb);
        int e2 = ext4_do_update_inode(h, i, &iloc);
        if (!err) err = e2;
        // list_add puts the inode at the front, which keeps s_orphan in the order of the chain on
        // disk; ext4_orphan_del relies on this to find the predecessor.
        if (!err) list_add(&ei->i_orphan, &sbi->s_orphan);
    }
    mutex_unlock(&sbi->s_orphan_lock);
    if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
    return err;
}

// Takes i off the chain; without a handle only the in-memory list changes.
int ext4_orphan_del(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    // Without a journal there is nothing to remove, except while ext4_orphans_process works
    // through the orphans at mount.
    if (!sbi->s_journal && !(sbi->s_mount_state & EXT4_ORPHAN_FS)) return 0;
    if (ext4_test_inode_state(i, EXT4_STATE_ORPHAN_FILE)) return ext4_orphan_file_del(h, i);
    mutex_lock(&sbi->s_orphan_lock);
    if (list_empty(&ei->i_orphan)) {
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    // The successor and the predecessor are both read before the unlinking, as list_del_init
    // resets the links.
    u32 next = ei->i_dtime;
    list_head* prev_link = ei->i_orphan.prev;
    list_del_init(&ei->i_orphan);
    int err = 0;
    if (h && !ext4_fs_stopped_errno(sb)) {
        // No inode stands before this one, so the super block points at it. In the chain 15, 12,
        // removing 15 sets s_last_orphan to 12; removing 12 takes the other branch and sets the
        // i_dtime of 15 to 0.
        if (prev_link == &sbi->s_orphan) {
            err = ext4_sb_journal_write(h, sb);
            if (!err) {
                sbi->s_es->s_last_orphan = cpu_to_le32(next);
                err = ext4_sb_journal_dirty(h, sb);
            }
        } else {
            ext4_incore_inode* pei = list_entry(prev_link, ext4_incore_inode, i_orphan);
            ext4_iloc iloc;
            err = ext4_reserve_inode_write(h, &pei->vfs_inode, &iloc);
            if (!err) {
                pei->i_dtime = next;
                err = ext4_do_update_inode(h, &pei->vfs_inode, &iloc);
            }
        }
        // The field held a chain link, which must not be left behind as a deletion time.
        ei->i_dtime = 0;
        int e2 = ext4_mark_inode_dirty(h, i);
        if (!err) err = e2;
    }
    mutex_unlock(&sbi->s_orphan_lock);
    return err;
}

// At mount: every inode on the chain is deleted when it has no links and
// truncated to its size otherwise.
// Finishes one orphan: truncated to its size while it has links, deleted by
// the last reference otherwise.
static void ext4_process_orphan(super_block* sb, inode* i, int* nr_orphans, int* nr_truncates) {
    bool debug = test_opt(sb, EXT4_MOUNT_DEBUG);
    if (i->i_nlink) {
        if (debug)
            ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %llu to %lld bytes", "ext4_process_orphan",
                     (unsigned long long)i->i_number, (long long)i->i_size);
        inode_lock(i);
        truncate_inode_pages(i->i_mapping, i->i_size);
        int err = ext4_truncate(i);
        if (err) {
            // Without a handle the record on disk stays. For an inode from the chain,
            // s_last_orphan then still names it, which ends the caller's loop.
            ext4_orphan_del(nullptr, i);
            ext4_report_errno_error(sb, __func__, __LINE__, err);
        } else if (ext4_test_inode_state(i, EXT4_STATE_ORPHAN_FILE) || !list_empty(&EXT4_I(i)->i_orphan)) {
            handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, 4, 0);
            if (!IS_ERR(h)) {
                ext4_orphan_del(h, i);
                ext4_handle_end(__func__, __LINE__, h);
            }
        }
        inode_unlock(i);
        (*nr_truncates)++;
    } else {
        if (debug)
            ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %llu", "ext4_process_orphan",
                     (unsigned long long)i->i_number);
        (*nr_orphans)++;
    }
    // Drops the reference gained from ext4_orphan_get; for an inode without links the deletion
    // starts from here, hence after the counting and messages.
    iput(i);
}

void ext4_orphans_process(super_block* sb, ext4_super_block* es) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!es->s_last_orphan.get() && ext4_orphan_file_is_empty(sb)) return;
    if (bdev_read_only((bdev*)sb->s_bdev)) {
        ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
        return;
    }
    if (es->s_feature_ro_compat.get() & ~EXT4_FEATURE_RO_COMPAT_SUPP) {
        ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
        return;
    }
    bool readonly = sb->s_flags & SB_RDONLY;
    // On a volume marked with errors no orphan is processed. A writable mount also forgets the
    // chain, while a read-only one leaves it alone.
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
        if (es->s_last_orphan.get() && !readonly) {
            ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
            es->s_last_orphan = cpu_to_le32(0);
        }
        return;
    }
    // A read-only mount of a writable disk finishes what the orphans left,
    // as the journal's replay does.
    if (readonly) {
        ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
        // Lifted only for the cleanup and restored at the end; a return added in between would
        // leave the mount writable and EXT4_ORPHAN_FS set.
        sb->s_flags &= ~SB_RDONLY;
    }
    sbi->s_mount_state |= EXT4_ORPHAN_FS;
    int nr_orphans = 0, nr_truncates = 0;
    u32 slots = ext4_orphan_slots(sb);
    for (u32 b = 0; b < sbi->s_orphan_info.of_blocks; b++) {
        for (u32 k = 0; k < slots; k++) {
            u32 ino = get_unaligned_le32(sbi->s_orphan_info.of_binfo[b].ob_bh->b_bytes + 4 * k);
            if (!ino) continue;
            inode* i = ext4_orphan_get(sb, ino);
            // An inode that cannot be loaded is skipped and its slot kept, as slots do not depend
            // on each other, unlike the links of the chain below.
            if (IS_ERR(i)) continue;
            // Restores what ext4_orphan_file_add would have set, so that ext4_orphan_del finds the
            // slot to clear.
            ext4_set_inode_state(i, EXT4_STATE_ORPHAN_FILE);
            EXT4_I(i)->i_orphan_idx = b * slots + k;
            ext4_process_orphan(sb, i, &nr_orphans, &nr_truncates);
        }
    }
    // Each pass takes the current head and expects its processing to move s_last_orphan on. The
    // guard bounds the walk by the inode count, so a chain that loops back on itself still ends.
    for (int guard = 0; es->s_last_orphan.get() && guard < (int)es->s_inodes_count.get(); guard++) {
        if (sbi->s_mount_state & EXT4_ERROR_FS) {
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        u32 ino = es->s_last_orphan.get();
        inode* i = ext4_orphan_get(sb, ino);
        if (IS_ERR(i)) {
            // The link to the next orphan is in the inode that failed to load, so the rest of the
            // chain cannot be reached and is dropped.
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        // The inode joins the in-memory list as the head of the chain.
        list_add(&EXT4_I(i)->i_orphan, &sbi->s_orphan);
        ext4_process_orphan(sb, i, &nr_orphans, &nr_truncates);
        // The head did not move, so another pass would only meet the same inode again.
        if (es->s_last_orphan.get() == ino) break;
    }
    if (nr_orphans) ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
    if (nr_truncates) ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
    sbi->s_mount_state &= ~EXT4_ORPHAN_FS;
    if (readonly) sb->s_flags |= SB_RDONLY;
}
