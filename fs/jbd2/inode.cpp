// Ordered data: the inodes whose dirty pages a transaction must write (or
// wait for) before its commit block.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jbd2.h>
#include <orvex/pagemap.h>
#include <orvex/wait.h>

#include "jbd2_internal.h"

// Ties an inode's dirty page range to the transaction whose commit depends on that data. Tracking
// puts the inode on the handle's transaction, or notes that transaction as the next one while an
// earlier commit still holds the inode, and widens the range. The submit and wait functions then
// act on the flags and range gathered here. Tracking and release change these fields under
// j_list_lock.
void jbd2_inode_init(jbd2_inode* ji, inode* i) {
    ji->i_transaction = nullptr;
    ji->i_next_transaction = nullptr;
    ji->i_vfs_inode = i;
    ji->i_flags = 0;
    ji->i_dirty_start = ji->i_dirty_end = 0;
    INIT_LIST_HEAD(&ji->i_list);
}

void jbd2_inode_release(jbd2_journal* j, jbd2_inode* ji) {
    if (!j) return;
    for (;;) {
        spin_lock(&j->j_list_lock);
        // Leaves the loop with j_list_lock held. The wait sleeps, so it runs without the lock and
        // the flag is tested again afterwards.
        if (!(ji->i_flags & JI_COMMIT_RUNNING)) break;
        spin_unlock(&j->j_list_lock);
        wait_on_bit(&ji->i_flags, JI_COMMIT_RUNNING_BIT, TASK_UNINTERRUPTIBLE);
    }
    if (ji->i_transaction) {
        list_del_init(&ji->i_list);
        ji->i_transaction = nullptr;
    }
    spin_unlock(&j->j_list_lock);
}

static int jbd2_inode_track(jbd2_handle* h, jbd2_inode* ji, unsigned long flags, s64 start, s64 len) {
    if (jbd2_handle_aborted(h)) return -EROFS;
    jbd2_transaction* t = h->h_transaction;
    jbd2_journal* j = t->t_journal;
    // Page numbers with an exclusive end: start 5000 and len 4000 cover bytes 5000 to 8999, so
    // first is 1 and end is 3.
    s64 first = start >> 12, end = ((start + len - 1) >> 12) + 1;
    int err = 0;
    spin_lock(&j->j_list_lock);
    ji->i_flags |= flags;
    // An empty range is replaced, not widened, or its zero start would pull in pages from the
    // front of the file.
    if (ji->i_dirty_end > ji->i_dirty_start) {
        if (first < ji->i_dirty_start) ji->i_dirty_start = first;
        if (end > ji->i_dirty_end) ji->i_dirty_end = end;
    } else {
        ji->i_dirty_start = first;
        ji->i_dirty_end = end;
    }
    if (ji->i_transaction == t || ji->i_next_transaction == t) goto out;
    t->t_need_data_flush = 1;
    if (ji->i_transaction) {
        // An inode can queue behind the committing transaction only, and for a single successor;
        // other states mean broken bookkeeping and abort the journal.
        if (ji->i_transaction != j->j_committing_transaction || ji->i_next_transaction) {
            WARN_ONCE(1, "JBD2: %s: assertion failure: i_next_transaction=%p i_transaction=%p "
                         "j_committing_transaction=%p\n",
                      j->j_devname, ji->i_next_transaction, ji->i_transaction, j->j_committing_transaction);
            err = -EINVAL;
            goto out;
        }
        ji->i_next_transaction = t;
        goto out;
    }
    if (ji->i_next_transaction) {
        err = -EINVAL;
        goto out;
    }
    ji->i_transaction = t;
    list_add(&ji->i_list, &t->t_inode_list);
out:
    spin_unlock(&j->j_list_lock);
    // Comes after the unlock, because jbd2_abort_journal takes a mutex and writes the super block.
    if (err) jbd2_abort_journal(j, err);
    return err;
}

int jbd2_inode_track_write_range(jbd2_handle* h, jbd2_inode* ji, s64 start, s64 len) {
    return jbd2_inode_track(h, ji, JI_WRITE_DATA | JI_WAIT_DATA, start, len);
}

int jbd2_inode_track_wait_range(jbd2_handle* h, jbd2_inode* ji, s64 start, s64 len) {
    return jbd2_inode_track(h, ji, JI_WAIT_DATA, start, len);
}

int jbd2_inode_truncate_begin(jbd2_journal* j, jbd2_inode* ji, s64 new_size) {
    if (!ji->i_transaction || ji->i_transaction != j->j_committing_transaction) return 0;
    int err = filemap_fdatawrite_range(ji->i_vfs_inode->i_mapping, new_size, 0x7FFFFFFFFFFFFFFFll);
    if (err) jbd2_abort_journal(j, err);
    return err;
}

int jbd2_inode_submit_data(jbd2_journal* j, jbd2_inode* ji) {
    if (!(ji->i_flags & JI_WRITE_DATA) || !j->j_submit_inode_data_buffers) return 0;
    return j->j_submit_inode_data_buffers(ji);
}

int jbd2_inode_wait_data(jbd2_journal*, jbd2_inode* ji) {
    if (!(ji->i_flags & JI_WAIT_DATA) || ji->i_dirty_end <= ji->i_dirty_start) return 0;
    // Back to bytes with an inclusive end: a range from page 1 up to page 3 becomes 4096 to 12287.
    return filemap_wait_range_keep_errors(ji->i_vfs_inode->i_mapping, ji->i_dirty_start << 12,
                                          (ji->i_dirty_end << 12) - 1);
}
