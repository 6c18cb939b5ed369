// Orphans: inodes whose last name went while they were open, or that are
// being truncated, are chained from the super block through their deletion
// time field, so that a mount after a crash finishes deleting or
// truncating them.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/printk.h>

#include "ext4.h"

// The orphan file of volumes with that feature is not used: the chain of
// the super block holds every orphan.
LEAST_FORM(ext4_init_orphan_info);
int ext4_init_orphan_info(super_block*) { return 0; }

LEAST_FORM(ext4_release_orphan_info);
void ext4_release_orphan_info(super_block*) {}

LEAST_FORM(ext4_orphan_file_empty);
bool ext4_orphan_file_empty(super_block*) { return true; }

static int ext4_sb_journal_write(handle_t* h, super_block* sb) {
    return __ext4_journal_get_write_access(__func__, __LINE__, h, sb, EXT4_SB(sb)->s_sbh, 0);
}

static int ext4_sb_journal_dirty(handle_t* h, super_block* sb) {
    ext4_sb_update_checksum(sb);
    return __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, EXT4_SB(sb)->s_sbh);
}

int ext4_orphan_add(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    if (!sbi->s_journal || is_bad_inode(i)) return 0;
    mutex_lock(&sbi->s_orphan_lock);
    if (!list_empty(&ei->i_orphan)) {
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    ext4_iloc iloc;
    int err = ext4_sb_journal_write(h, sb);
    if (!err) err = ext4_reserve_inode_write(h, i, &iloc);
    if (!err) {
        ei->i_dtime = sbi->s_es->s_last_orphan.get();
        sbi->s_es->s_last_orphan = cpu_to_le32((u32)i->i_number);
        err = ext4_sb_journal_dirty(h, sb);
        int e2 = ext4_mark_iloc_dirty(h, i, &iloc);
        if (!err) err = e2;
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
    if (!sbi->s_journal) return 0;
    mutex_lock(&sbi->s_orphan_lock);
    if (list_empty(&ei->i_orphan)) {
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    u32 next = ei->i_dtime;
    list_head* prev_link = ei->i_orphan.prev;
    list_del_init(&ei->i_orphan);
    int err = 0;
    if (h && !ext4_fs_stopped_errno(sb)) {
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
                err = ext4_mark_iloc_dirty(h, &pei->vfs_inode, &iloc);
            }
        }
        ei->i_dtime = 0;
        int e2 = ext4_mark_inode_dirty(h, i);
        if (!err) err = e2;
    }
    mutex_unlock(&sbi->s_orphan_lock);
    return err;
}

// At mount: every inode on the chain is deleted when it has no links and
// truncated to its size otherwise.
void ext4_orphans_process(super_block* sb, ext4_super_block* es) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!es->s_last_orphan.get() || (sb->s_flags & SB_RDONLY)) return;
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
        ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
        es->s_last_orphan = cpu_to_le32(0);
        return;
    }
    sbi->s_mount_state |= EXT4_ORPHAN_FS;
    int nr_orphans = 0, nr_truncates = 0;
    for (int guard = 0; es->s_last_orphan.get() && guard < (int)es->s_inodes_count.get(); guard++) {
        u32 ino = es->s_last_orphan.get();
        inode* i = ext4_iget(sb, ino, 0);
        if (IS_ERR(i)) {
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        // The inode joins the in-memory list as the head of the chain.
        list_add(&EXT4_I(i)->i_orphan, &sbi->s_orphan);
        if (i->i_nlink) {
            ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %lu to %lld bytes", __func__, (unsigned long)ino,
                     (long long)i->i_size);
            ext4_truncate(i);
            handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, 4, 0);
            if (!IS_ERR(h)) {
                ext4_orphan_del(h, i);
                ext4_handle_end(__func__, __LINE__, h);
            }
            nr_truncates++;
        } else {
            ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %lu", __func__, (unsigned long)ino);
            nr_orphans++;
        }
        iput(i);
        if (es->s_last_orphan.get() == ino) break;
    }
    if (nr_orphans) ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
    if (nr_truncates) ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
    sbi->s_mount_state &= ~EXT4_ORPHAN_FS;
}
