// Syncing: fsync and fdatasync through the file's slot, the partial-range
// writeback call, syncing one or every file system, and the advice and
// read-ahead calls that have nothing to write back on memory-backed files.
#include <orvex/blkdev.h>
#include <orvex/block_early.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/workqueue.h>
#include <orvex/pagemap.h>
#include <orvex/kernel.h>
#include <orvex/bug.h>
#include <orvex/rwsem.h>
#include <orvex/writeback.h>

int vfs_fsync_range(file* f, s64 start, s64 end, int datasync) {
    if (!f->ops->fsync) return -EINVAL;
    if (!datasync) inode_flush_lazy_times(f->mapping ? f->mapping->host : f->inode);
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
    s64 end;
    if (offset < 0 || file_range_end_overflows(offset, count, &end) || end < offset) return -EINVAL;
    // Beyond 2^32 pages there is nothing a mapping can hold.
    if (offset >= (1ll << 44)) return 0;
    s64 last = (end >= (1ll << 44) || count == 0) ? 0x7fffffffffffffffll : end - 1;
    inode* i = f->inode;
    if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode) && !S_ISDIR(i->i_mode)) return -ESPIPE;
    int err;
    if (flags & 0x1) {
        err = file_wait_writeback_range(f, offset, last);
        if (err < 0) return err;
    }
    if (flags & 0x2) {
        err = flags == 0x7 ? filemap_fdatawrite_range(f->mapping, offset, last)
                           : filemap_start_writeback_range(f->mapping, offset, last);
        if (err < 0) return err;
    }
    if (flags & 0x4) return file_wait_writeback_range(f, offset, last);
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

// What was written is promised only once it is past the device's volatile
// cache; a file system without a journal has no commit that flushes it.
int sync_flush_device(super_block* sb) { return bdev_flush_once(sb->s_bdev, nullptr); }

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
    int err = bdev_start_flush(sb->s_bdev);
    if (err) return err;
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs) {
        err = sb->s_op->sync_fs(sb, 1);
        if (err) return err;
    }
    err = sync_blockdev(sb->s_bdev);
    if (err) return err;
    return sync_flush_device(sb);
}

extern "C" long sys_syncfs(int fd) {
    fd_ref r = fdget((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    super_block* sb = f->path.dentry->d_super;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    // An error written back since this file last looked is its own to see once.
    int err = errseq_check_advance(&sb->s_wb_err, &f->sb_err_seen);
    fd_ref_put(r);
    return ret ? ret : err;
}

// The global syncs skip read-only file systems and those that ask to be
// left out.
static void sync_inodes_one_sb(super_block* sb, void*) {
    if (!(sb->s_flags & SB_RDONLY)) sync_inodes_sb(sb);
}

static void sync_fs_one_sb(super_block* sb, void* wait) {
    if (!(sb->s_flags & SB_RDONLY) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, (int)(long)wait);
}

static void flush_device_one_sb(super_block* sb, void* set) {
    if (!(sb->s_flags & SB_RDONLY) && !(sb->s_iflags & SB_I_SKIP_SYNC))
        (void)bdev_flush_once(sb->s_bdev, (bdev_flush_set*)set);
}

// What a global sync wrote is promised only past the volatile caches: of
// the mounted volumes' devices and of every device whose pages it wrote
// (a raw device node has no file system to flush it), each disk once.
static void flush_all_devices() {
    bdev_flush_set set;
    super_iterate(flush_device_one_sb, &set);
    flush_all_bdevs(&set);
}

// Inodes first, then the file systems' own syncs without and with waiting,
// then the device page caches, then the devices' volatile caches.
void sync_all_filesystems() {
    writeback_wake_flushers(WB_REASON_SYNC);
    super_iterate(sync_inodes_one_sb, nullptr);
    super_iterate(sync_fs_one_sb, (void*)0l);
    super_iterate(sync_fs_one_sb, (void*)1l);
    bdevs_sync_all(0);
    bdevs_sync_all(1);
    flush_all_devices();
}

extern "C" long sys_sync() {
    sync_all_filesystems();
    return 0;
}

// Two passes, the second waiting; it runs from the keyboard or a failing
// reboot, so nothing here may depend on the caller.
static void emergency_sync_work(work_item* w) {
    super_iterate(sync_inodes_one_sb, nullptr);
    super_iterate(sync_fs_one_sb, (void*)0l);
    bdevs_sync_all(0);
    super_iterate(sync_inodes_one_sb, nullptr);
    super_iterate(sync_fs_one_sb, (void*)1l);
    bdevs_sync_all(0);
    // A flush promises only the writes that have reached the device.
    bdevs_sync_all(1);
    flush_all_devices();
    printk("Emergency Sync complete\n");
    kfree(w);
}

void emergency_sync_schedule() {
    work_item* w = (work_item*)kmalloc(sizeof(*w), GFP_ATOMIC);
    if (!w) return;
    INIT_WORK(w, emergency_sync_work);
    queue_work(system_percpu_wq, w);
}

extern "C" long sys_readahead(unsigned fd, s64 offset, size_t count) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = 0;
    inode* i = f->inode;
    if (!(f->mode & FM_READ))
        err = -EBADF;
    else if (!f->mapping || !f->mapping->a_ops || !(S_ISREG(i->i_mode) || S_ISBLK(i->i_mode)) || offset < 0)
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
    s64 end;
    if (file_range_end_overflows(offset, len, &end) || end > i->i_sb->s_maxbytes) return -EFBIG;
    if (!f->ops->fallocate) return -EOPNOTSUPP;
    if (S_ISREG(i->i_mode)) sb_write_begin(i->i_sb);
    int err = (int)f->ops->fallocate(f, mode, offset, len);
    if (!err) file_notify(f, FSN_MODIFY);
    if (S_ISREG(i->i_mode)) sb_write_end(i->i_sb);
    return err;
}

extern "C" long sys_fallocate(int fd, int mode, s64 offset, s64 len) {
    fd_ref r = fdget((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = vfs_fallocate(f, mode, offset, len);
    fd_ref_put(r);
    return err;
}
