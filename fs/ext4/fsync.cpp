// File sync: the data of a byte range and the metadata that reaches it are
// made durable. With a journal the data is written and the transaction that
// last changed the inode commits (by a fast commit where it can); without
// one the inode and the directories that newly name it are written here.
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jbd2.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/writeback.h>

#include "ext4.h"

namespace {

// The directories that newly name the inode, up to the first one whose own
// entry is already durable: each loses its mark before it is written, so
// that a creation meanwhile marks it again.
int ext4_sync_new_parents(inode* i) {
    if (!ext4_test_inode_state(i, EXT4_STATE_NEWENTRY)) return 0;
    dentry* d = d_find_any_alias(i);
    if (!d) return 0;
    int err = 0;
    inode* cur = i;
    while (ext4_test_inode_state(cur, EXT4_STATE_NEWENTRY)) {
        ext4_clear_inode_state(cur, EXT4_STATE_NEWENTRY);
        dentry* parent = dget_parent(d);
        dput(d);
        d = parent;
        cur = d_inode(d);
        // The directory's blocks are the volume's metadata buffers, which
        // the caller writes with the device; its inode is written here.
        err = sync_inode_metadata(cur, 1);
        if (err || IS_ROOT(d)) break;
    }
    dput(d);
    return err;
}

// With a journal: the commit of the transaction that changed what the sync
// needs. Other inodes than regular files commit what is running.
int ext4_sync_with_journal(inode* i, int datasync, bool* needs_flush) {
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    if (!S_ISREG(i->i_mode)) return jbd2_commit_force(j);
    u32 tid = datasync ? EXT4_I(i)->i_datasync_tid : EXT4_I(i)->i_sync_tid;
    if ((j->j_flags & JBD2_BARRIER) && !jbd2_commit_sends_flush(j, tid)) *needs_flush = true;
    return ext4_fc_run_commit(j, tid);
}

}  // namespace

int ext4_sync_without_journal(file* f, s64 start, s64 end, int datasync, bool* needs_flush) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    int err = mmb_fsync_without_flush(f, nullptr, start, end, datasync);
    if (err) return err;
    wb_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 0;
    err = ext4_write_inode(i, &wbc);
    if (err) return err;
    err = ext4_sync_new_parents(i);
    // Without a journal the metadata blocks (block map, bitmaps, directory
    // blocks, the inode table) are dirty buffers of the device.
    int e2 = sync_blockdev((bdev*)sb->s_bdev);
    if (!err) err = e2;
    if (test_opt(sb, EXT4_MOUNT_BARRIER)) *needs_flush = true;
    return err;
}

int ext4_sync_file(file* f, s64 start, s64 end, int datasync) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    int err = ext4_fs_stopped_errno(sb);
    if (err) return err;
    if (jbd2_current_handle()) {
        pr_emerg("Assertion failure in %s() at %s:%d: '%s'\n", __func__, "fs/ext4/fsync", __LINE__,
                 "ext4_journal_current_handle() == NULL");
        BUG();
    }
    bool needs_flush = false;
    if (sb->s_flags & SB_RDONLY) {
        err = 0;
    } else if (!EXT4_SB(sb)->s_journal) {
        err = ext4_sync_without_journal(f, start, end, datasync, &needs_flush);
    } else {
        err = file_write_and_wait_range(f, start, end);
        if (!err) err = ext4_sync_with_journal(i, datasync, &needs_flush);
    }
    if (!err && needs_flush) err = blkdev_issue_flush((bdev*)sb->s_bdev);
    int e2 = file_check_and_advance_wb_err(f);
    if (!err) err = e2;
    return err;
}
