// Writeback of dirty inodes: the dirty marking and the synchronous write of
// one inode.
#include <orvex/fs.h>
#include <orvex/least_form.h>
#include <orvex/pagemap.h>

// The file system hears of metadata dirt through its dirty_inode slot.
// With no flusher to clean them, only inodes whose file system writes
// inodes back keep their dirt; the others are clean at once.
LEAST_FORM(__mark_inode_dirty);
void __mark_inode_dirty(inode* i, u32 flags) {
    const super_ops* op = i->i_sb->s_op;
    if ((flags & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC | INODE_DIRTY_TIME)) && op && op->dirty_inode)
        op->dirty_inode(i, (int)flags);
    if (!op || !op->write_inode) return;
    if (flags & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) i->i_state_bits &= ~INODE_DIRTY_TIME;
    i->i_state_bits |= flags;
}

// Writes the pages, then the inode through the write_inode slot.
LEAST_FORM(write_inode_now);
int write_inode_now(inode* i, int) {
    int err = 0;
    if (i->i_mapping && i->i_mapping->nrpages) err = (int)filemap_write_and_wait_range(i->i_mapping, 0, (s64)(~0ull >> 1));
    const super_ops* op = i->i_sb->s_op;
    if (i->i_state_bits & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC | INODE_DIRTY_TIME)) {
        i->i_state_bits &= ~(INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC | INODE_DIRTY_TIME);
        if (op && op->write_inode) {
            int e = op->write_inode(i, nullptr);
            if (!err) err = e;
        }
    }
    return err;
}
