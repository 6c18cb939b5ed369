// ext4's layer over the journal: handles started with an operation type,
// the caller's line and credits, the stand-in handles of a volume without
// a journal, and the checks that refuse handles on a stopped, read-only or
// aborted volume.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "ext4.h"

int ext4_inode_data_journaling_mode(const inode* i) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    if (!sbi->s_journal) return EXT4_INODE_WRITEBACK_DATA_MODE;
    if (!S_ISREG(i->i_mode)) return EXT4_INODE_JOURNAL_DATA_MODE;
    if (ext4_test_inode_flag(i, EXT4_EA_INODE_FL) ||
        (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA ||
        (ext4_test_inode_flag(i, EXT4_JOURNAL_DATA_FL) && !test_opt(i->i_sb, EXT4_MOUNT_DELALLOC)))
        return ext4_test_inode_flag(i, EXT4_ENCRYPT_FL) ? EXT4_INODE_ORDERED_DATA_MODE : EXT4_INODE_JOURNAL_DATA_MODE;
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA) return EXT4_INODE_ORDERED_DATA_MODE;
    return EXT4_INODE_WRITEBACK_DATA_MODE;
}

int ext4_journal_check_start(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_SHUTDOWN)) return -EIO;
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_EMERGENCY_RO)) return -EROFS;
    if (sb->s_flags & SB_RDONLY) {
        WARN_ON_ONCE(1);
        return -EROFS;
    }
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
    task_struct* t = current;
    unsigned long ref = (unsigned long)t->journal_info;
    if (ref >= EXT4_NOJOURNAL_MAX_REF_COUNT - 1) return (handle_t*)ERR_PTR(-EINVAL);
    t->journal_info = (void*)(ref + 1);
    return (handle_t*)t->journal_info;
}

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
    return jbd2_handle_start(sbi->s_journal, credits, rsv_credits, revoke_credits, GFP_NOFS, (unsigned)type, line);
}

int ext4_handle_end(const char* caller, unsigned line, handle_t* h) {
    if (!ext4_handle_valid(h)) {
        ext4_nojournal_handle_put(h);
        return 0;
    }
    int err = h->h_err;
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
