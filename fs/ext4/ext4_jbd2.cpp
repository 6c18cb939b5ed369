// ext4's layer over the journal: handles started with an operation type,
// the caller's line and credits, the stand-in handles of a volume without
// a journal, and the checks that refuse handles on a stopped, read-only or
// aborted volume.
#include <orvex/bug.h>
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "ext4.h"

// Starts and ends handles, extends their credits, and routes metadata buffer changes either into
// the journal or straight to the buffer cache. A handle is a jbd2 handle or a small nesting count
// cast to a pointer, so routines test ext4_handle_valid before touching its fields. Callers begin
// a handle, claim access to a buffer before changing it, mark it dirty afterwards, then end the
// handle. A failed journal call is stored in h_err, which ext4_handle_end returns.
int ext4_inode_data_journaling_mode(const inode* i) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    if (!sbi->s_journal) return EXT4_INODE_WRITEBACK_DATA_MODE;
    // Directories and other non-regular inodes count as journaled data, so __ext4_forget can
    // revoke their blocks even when the caller passes is_metadata as false.
    if (!S_ISREG(i->i_mode)) return EXT4_INODE_JOURNAL_DATA_MODE;
    // The per-file journal flag counts only without delayed allocation, and an encrypted inode
    // that would journal its data gets ordered mode instead.
    if (ext4_test_inode_flag(i, EXT4_EA_INODE_FL) ||
        (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA ||
        (ext4_test_inode_flag(i, EXT4_JOURNAL_DATA_FL) && !test_opt(i->i_sb, EXT4_MOUNT_DELALLOC)))
        return ext4_test_inode_flag(i, EXT4_ENCRYPT_FL) ? EXT4_INODE_ORDERED_DATA_MODE : EXT4_INODE_JOURNAL_DATA_MODE;
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA) return EXT4_INODE_ORDERED_DATA_MODE;
    return EXT4_INODE_WRITEBACK_DATA_MODE;
}

int ext4_journal_check_start(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Shutdown is tested first, so a volume that is also in emergency read-only state answers
    // -EIO, not -EROFS.
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_SHUTDOWN)) return -EIO;
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_EMERGENCY_RO)) return -EROFS;
    // A fast-commit replay writes also on a read-only mount, as the
    // journal's own replay does.
    if ((sb->s_flags & SB_RDONLY) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        WARN_ON_ONCE(1);
        return -EROFS;
    }
    // An aborted journal is reported as a filesystem error here, before any new handle starts on
    // it.
    if (sbi->s_journal && jbd2_is_aborted(sbi->s_journal)) {
        ext4_report_fs_error(sb, __func__, __LINE__, true, -jbd2_journal_error(sbi->s_journal), 0,
                             "Detected aborted journal");
        return -EROFS;
    }
    return 0;
}

// A volume without a journal: the task's journal slot counts how deeply
// stand-in handles nest.
static handle_t* ext4_nojournal_handle_get() {
    // With an empty slot the first handle has the value 1 and a nested one 2; neither may be
    // dereferenced.
    task_struct* t = current;
    unsigned long ref = (unsigned long)t->journal_info;
    // The largest count handed out is EXT4_NOJOURNAL_MAX_REF_COUNT - 1; a slot already at that
    // value or above is refused.
    if (ref >= EXT4_NOJOURNAL_MAX_REF_COUNT - 1) return (handle_t*)ERR_PTR(-EINVAL);
    t->journal_info = (void*)(ref + 1);
    return (handle_t*)t->journal_info;
}

// The new count comes from the handle, not from the slot, so nested handles must end in reverse
// order and on the task that began them: ending 2 leaves 1, ending 1 leaves an empty slot.
static void ext4_nojournal_handle_put(handle_t* h) {
    unsigned long ref = (unsigned long)h;
    BUG_ON(ref == 0);
    current->journal_info = (void*)(ref - 1);
}

handle_t* ext4_handle_begin(inode* i, super_block* sb, unsigned line, int type, int credits, int rsv_credits,
                            int revoke_credits) {
    (void)i;
    int err = ext4_journal_check_start(sb);
    if (err < 0) return (handle_t*)ERR_PTR(err);
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_journal || (sbi->s_mount_state & EXT4_FC_REPLAY)) return ext4_nojournal_handle_get();
    // GFP_NOFS keeps memory reclaim from re-entering the filesystem while the handle is being set
    // up.
    return jbd2_handle_start(sbi->s_journal, credits, rsv_credits, revoke_credits, GFP_NOFS, (unsigned)type, line);
}

int ext4_handle_end(const char* caller, unsigned line, handle_t* h) {
    if (!ext4_handle_valid(h)) {
        ext4_nojournal_handle_put(h);
        return 0;
    }
    // The stored error and, below, the superblock are read before the stop call, because h may be
    // gone after it. The stored error takes precedence over the stop result.
    int err = h->h_err;
    // Without a transaction there is no path to the superblock here, so the error is returned but
    // not reported.
    if (!h->h_transaction) {
        int rc = jbd2_handle_stop(h);
        return err ? err : rc;
    }
    super_block* sb = (super_block*)h->h_transaction->t_journal->j_private;
    int rc = jbd2_handle_stop(h);
    if (!err) err = rc;
    if (err && sb) ext4_report_errno_error(sb, caller, line, err);
    return err;
}

handle_t* ext4_handle_begin_inode(inode* i, unsigned line, int type, int credits, int revoke_credits) {
    return ext4_handle_begin(i, i->i_sb, line, type, credits, 0, revoke_credits);
}

handle_t* ext4_handle_begin_reserved(handle_t* h, unsigned line, int type) {
    if (!ext4_handle_valid(h)) return ext4_nojournal_handle_get();
    // A reserved handle has not joined a transaction yet, so the superblock is reached through
    // h_journal.
    super_block* sb = (super_block*)h->h_journal->j_private;
    int err = ext4_journal_check_start(sb);
    if (err < 0) {
        // The reservation is given back on refusal, so the caller must not use h again.
        jbd2_reserved_handle_discard(h);
        return (handle_t*)ERR_PTR(err);
    }
    err = jbd2_reserved_handle_start(h, (unsigned)type, line);
    return err < 0 ? (handle_t*)ERR_PTR(err) : h;
}

bool ext4_handle_is_aborted(handle_t* h) { return ext4_handle_valid(h) && jbd2_handle_aborted(h); }
int ext4_handle_buffer_credits(handle_t* h) { return ext4_handle_valid(h) ? jbd2_handle_buffer_credits(h) : 0x7FFFFFFF; }

int ext4_handle_ensure_credits(handle_t* h, int check_cred, int extend_cred, int revoke_cred) {
    if (!ext4_handle_valid(h)) return 0;
    if (jbd2_handle_aborted(h)) return -EROFS;
    int left = jbd2_handle_buffer_credits(h);
    if (left >= check_cred && h->h_revoke_credits >= revoke_cred) return 0;
    // extend_cred and revoke_cred are target totals, not increments: with 5 credits left and
    // extend_cred 20, 15 more are requested. A side that already has enough asks for 0.
    int more = extend_cred - left;
    int more_revoke = revoke_cred - h->h_revoke_credits;
    return jbd2_handle_extend(h, more > 0 ? more : 0, more_revoke > 0 ? more_revoke : 0);
}

void ext4_handle_abort_report(const char* caller, unsigned line, const char* err_fn, buffer_head* bh, handle_t* h,
                              int err) {
    (void)bh;
    if (!ext4_handle_valid(h)) return;
    // The first error sticks, and h_aborted below limits the log to one message per handle.
    if (!h->h_err) h->h_err = err;
    if (h->h_aborted) return;
    char buf[16];
    printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, line,
           ext4_error_text(nullptr, err, buf), err_fn);
    h->h_aborted = 1;
}

// Write-back errors of the device's cache, noticed without a journal.
static void ext4_check_bdev_write_error(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    auto* m = (page_cache_mapping*)((bdev*)sb->s_bdev)->bd_mapping;
    // This unlocked test keeps the usual case, no new error, free of the lock.
    if (!m || !errseq_check((errseq_t*)&m->wb_err, sbi->s_bdev_wb_err)) return;
    int err;
    {
        spinlock_guard g(&sbi->s_bdev_wb_lock);
        // Checking again and advancing under the lock means that of several tasks noticing the
        // same error only one gets it back and reports it.
        err = errseq_check_advance((errseq_t*)&m->wb_err, (errseq_t*)&sbi->s_bdev_wb_err);
    }
    if (err) ext4_report_fs_error(sb, __func__, __LINE__, false, -err, 0, "Error while async write back metadata");
}

int __ext4_journal_get_write_access(const char* caller, unsigned line, handle_t* h, super_block* sb,
                                    buffer_head* bh, int trigger_type) {
    if (ext4_handle_valid(h)) {
        int err = jbd2_buffer_claim_write(h, bh);
        if (err) {
            ext4_handle_abort_report(caller, line, __func__, bh, h, err);
            return err;
        }
    } else {
        ext4_check_bdev_write_error(sb);
    }
    // Triggers run when jbd2 processes a buffer for commit, so they need a real handle.
    if (trigger_type == EXT4_JTR_ORPHAN_FILE && ext4_has_metadata_csum(sb) && ext4_handle_valid(h))
        jbd2_buffer_set_triggers(bh, &EXT4_SB(sb)->s_orphan_trigger);
    return 0;
}

int __ext4_journal_get_create_access(const char* caller, unsigned line, handle_t* h, super_block* sb,
                                     buffer_head* bh, int trigger_type) {
    (void)sb;
    (void)trigger_type;
    // Unlike write access, this does not look for write-back errors when there is no journal.
    if (!ext4_handle_valid(h)) return 0;
    int err = jbd2_buffer_claim_create(h, bh);
    if (err) ext4_handle_abort_report(caller, line, __func__, bh, h, err);
    return err;
}

int __ext4_handle_dirty_metadata(const char* caller, unsigned line, handle_t* h, inode* i, buffer_head* bh) {
    __atomic_fetch_or(&bh->b_state, BS_META | BS_PRIO | BS_UPTODATE, __ATOMIC_SEQ_CST);
    if (ext4_handle_valid(h)) {
        int err = jbd2_journal_dirty_metadata(h, bh);
        // On an already aborted handle the error is returned without another report.
        if (err && !jbd2_handle_aborted(h)) {
            WARN_ON_ONCE(1);
            ext4_handle_abort_report(caller, line, __func__, bh, h, err);
            if (!i)
                printk(KERN_ERR "EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, "
                                "credits %u/%u, errcode %d\n",
                       h->h_type, h->h_line_no, h->h_requested_credits, jbd2_handle_buffer_credits(h), err);
            else
                ext4_report_inode_error(i, caller, line, bh->b_blocknr, -err,
                                        "journal_dirty_metadata failed: handle type %u started at line %u, "
                                        "credits %u/%u, errcode %d",
                                        h->h_type, h->h_line_no, h->h_requested_credits,
                                        jbd2_handle_buffer_credits(h), err);
        }
        return err;
    }
    mark_buffer_dirty(bh);
    // Without a journal no commit will write the block, so an inode that needs syncing has it
    // written and checked here. A null i skips this.
    if (i && inode_needs_sync(i)) {
        sync_dirty_buffer(bh);
        if ((bh->b_state & BS_WRITE_EIO) || !(bh->b_state & BS_UPTODATE)) {
            ext4_report_inode_error(i, caller, line, bh->b_blocknr, EIO, "IO error syncing itable block");
            return -EIO;
        }
    }
    return 0;
}

int __ext4_forget(const char* caller, unsigned line, handle_t* h, bool is_metadata, inode* i, buffer_head* bh,
                  u64 block) {
    if (!ext4_handle_valid(h)) {
        if (bh) {
            // Dirty is cleared before waiting, so no new write starts while one in flight
            // finishes; a late write could overwrite the block's next owner.
            __atomic_fetch_and(&bh->b_state, ~BS_DIRTY, __ATOMIC_SEQ_CST);
            __wait_on_buffer(bh);
            __bforget(bh);
        }
        return 0;
    }
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    // Revoking stops replay from writing an old logged copy over a reused block. File data that
    // was never journaled has no such copy, so forgetting the buffer is enough.
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA ||
        (!is_metadata && !(ext4_inode_data_journaling_mode(i) & EXT4_INODE_JOURNAL_DATA_MODE))) {
        if (bh) {
            int err = jbd2_journal_forget(h, bh);
            if (err) ext4_handle_abort_report(caller, line, __func__, bh, h, err);
            return err;
        }
        return 0;
    }
    int err = jbd2_journal_revoke(h, block, bh);
    if (err) {
        ext4_handle_abort_report(caller, line, __func__, bh, h, err);
        ext4_report_fs_error(i->i_sb, caller, line, true, -err, block, "error %d when attempting revoke", err);
    }
    return err;
}

void ext4_fsync_trans_note(handle_t* h, inode* i, bool datasync) {
    if (!ext4_handle_valid(h) || jbd2_handle_aborted(h) || !h->h_transaction ||
        jbd2_is_aborted(h->h_transaction->t_journal))
        return;
    // Records the transaction a later fsync must wait for. The datasync id moves only on request,
    // so it can lag behind.
    EXT4_I(i)->i_sync_tid = h->h_transaction->t_tid;
    if (datasync) EXT4_I(i)->i_datasync_tid = h->h_transaction->t_tid;
}

int ext4_ext_index_credits(inode* i, int nrextents) {
    if (ext4_inline_data_present(i)) return 1;
    if (nrextents <= 1) return 10 + nrextents;
    // Entries per block after a 12-byte header: 4096-byte blocks hold 340, so 341 extents need 15
    // + 2 = 17 credits.
    int per = (int)((i->i_sb->s_blocksize - 12) / 12);
    return 15 + (nrextents + per - 1) / per;
}

// Credits of mapping one extent of blocks: a leaf with room takes it as it
// is, otherwise the tree may split on every level.
int ext4_ext_credits_one_extent(inode* i, int blocks, ext4_extent_path* path) {
    if (path) {
        // path[0].p_height is the tree depth and so the index of the leaf; a missing header falls
        // through to the larger estimate.
        ext4_extent_hdr* eh = path[path[0].p_height].p_hdr;
        if (eh && eh->eh_entries.get() < eh->eh_max.get()) return 8;
    }
    return ext4_credits_for_chunk(i, blocks);
}
