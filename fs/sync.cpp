// Syncing: fsync and fdatasync through the file's slot, the partial-range
// writeback call, syncing one or every file system, and the advice and
// read-ahead calls that have nothing to write back on memory-backed files.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/kernel.h>
#include <orvex/bug.h>
#include <orvex/rwsem.h>
#include <orvex/writeback.h>

int vfs_fsync_range(file* f, s64 start, s64 end, int datasync) {
    if (!f->ops->fsync) return -EINVAL;
    if (!datasync && (f->inode->i_state_bits & INODE_DIRTY_TIME)) mark_inode_dirty(f->inode);
    return f->ops->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, 0x7fffffffffffffffll, datasync); }

static long fsync_call(unsigned fd, int datasync) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = vfs_fsync(f, datasync);
    fd_ref_put(r);
    return err;
}

extern "C" long sys_fsync(unsigned fd) { return fsync_call(fd, 0); }
extern "C" long sys_fdatasync(unsigned fd) { return fsync_call(fd, 1); }

int sync_file_range_file(file* f, s64 offset, s64 count, u32 flags) {
    if (flags & ~7u) return -EINVAL;
    s64 end = offset + count;
    if (offset < 0 || end < 0 || end < offset) return -EINVAL;
    inode* i = f->inode;
    if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode) && !S_ISDIR(i->i_mode) && !S_ISLNK(i->i_mode)) return -ESPIPE;
    // Memory-backed mappings hold no dirty pages to write.
    return 0;
}

extern "C" long sys_sync_file_range2(unsigned fd, unsigned flags, s64 offset, s64 count) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = sync_file_range_file(f, offset, count, flags);
    fd_ref_put(r);
    return err;
}

// Non-integrity writeback first so that the integrity pass finds less to
// do; the file system's own sync runs after each.
int sync_filesystem(super_block* sb) {
    BUG_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb->s_flags & SB_RDONLY) return 0;
    sb_writeback_all_dirty(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs) {
        int err = sb->s_op->sync_fs(sb, 0);
        if (err) return err;
    }
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs) return sb->s_op->sync_fs(sb, 1);
    return 0;
}

extern "C" long sys_sync() { return 0; }

extern "C" long sys_readahead(unsigned fd, s64 offset, size_t count) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = 0;
    if (!(f->mode & FM_READ) || !S_ISREG(f->inode->i_mode) || offset < 0)
        err = -EINVAL;
    else
        err = vfs_fadvise(f, offset, (s64)count, 3);  // will need
    fd_ref_put(r);
    return err;
}

extern "C" long sys_fadvise64_64(int fd, s64 offset, s64 len, int advice) {
    fd_ref r = fdget((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = vfs_fadvise(f, offset, len, advice);
    fd_ref_put(r);
    return err;
}

int vfs_fallocate(file* f, int mode, s64 offset, s64 len) {
    if (offset < 0 || len <= 0) return -EINVAL;
    int op = mode & ~1;
    if (mode & ~0xff) return -EOPNOTSUPP;
    if (op & 0x4) return -EOPNOTSUPP;
    if (op & (op - 1)) return -EOPNOTSUPP;
    if (op == 0x2 && !(mode & 1)) return -EOPNOTSUPP;
    if ((op == 0x8 || op == 0x20 || op == 0x80) && (mode & 1)) return -EOPNOTSUPP;
    if (!(f->mode & FM_WRITE)) return -EBADF;
    inode* i = f->inode;
    if (mode > 1 && (i->i_attr_flags & INODE_FL_APPEND)) return -EPERM;
    if (i->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
    if (i->i_attr_flags & INODE_FL_SWAPFILE) return -ETXTBSY;
    if (S_ISFIFO(i->i_mode)) return -ESPIPE;
    if (S_ISDIR(i->i_mode)) return -EISDIR;
    if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode)) return -ENODEV;
    if (offset + len < 0 || offset + len > i->i_sb->s_maxbytes) return -EFBIG;
    if (!f->ops->fallocate) return -EOPNOTSUPP;
    return (int)f->ops->fallocate(f, mode, offset, len);
}

extern "C" long sys_fallocate(int fd, int mode, s64 offset, s64 len) {
    fd_ref r = fdget((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = vfs_fallocate(f, mode, offset, len);
    fd_ref_put(r);
    return err;
}
