// Cloning a byte range of one file into another and deduplicating a range
// against other files, for file systems that share data between files.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/remap_range.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

int remap_verify_area(file*, s64 pos, s64 len, bool) {
    if (pos < 0 || len < 0) return -EINVAL;
    if ((u64)pos + (u64)len > 0x7fffffffffffffffull) return -EINVAL;
    return 0;
}

s64 vfs_clone_file_range(file* in, s64 pos_in, file* out, s64 pos_out, s64 len, unsigned flags) {
    WARN_ON_ONCE(flags & REMAP_FILE_DEDUP);
    if (in->inode->i_sb != out->inode->i_sb) return -EXDEV;
    inode *ii = in->inode, *io = out->inode;
    if (S_ISDIR(ii->i_mode) || S_ISDIR(io->i_mode)) return -EISDIR;
    if (!S_ISREG(ii->i_mode) || !S_ISREG(io->i_mode)) return -EINVAL;
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    if (out->open_flags & O_APPEND) return -EBADF;
    if (!in->ops->remap_range) return -EOPNOTSUPP;
    int err = remap_verify_area(in, pos_in, len, false);
    if (!err) err = remap_verify_area(out, pos_out, len, true);
    if (err) return err;
    s64 ret = in->ops->remap_range(in, pos_in, out, pos_out, len, flags);
    if (ret >= 0) {
        fsnotify_access(in);
        fsnotify_modify(out);
    }
    return ret;
}

s64 vfs_dedupe_file_range_one(file* src, s64 src_pos, file* dst, s64 dst_pos, s64 len, unsigned flags) {
    WARN_ON_ONCE(flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
    int err = remap_verify_area(src, src_pos, len, false);
    if (!err) err = remap_verify_area(dst, dst_pos, len, true);
    if (err) return err;
    err = mnt_want_write_file(dst);
    if (err) return err;
    inode* di = dst->inode;
    s64 ret;
    if (!capable(CAP_SYS_ADMIN) && !(dst->mode & FM_WRITE) && current_fsuid() != di->i_owner &&
        inode_permission(di, ACC_WRITE))
        ret = -EPERM;
    else if (src->inode->i_sb != di->i_sb)
        ret = -EXDEV;
    else if (S_ISDIR(di->i_mode))
        ret = -EISDIR;
    else if (!dst->ops->remap_range)
        ret = -EINVAL;
    else if (!len)
        ret = 0;
    else
        ret = dst->ops->remap_range(src, src_pos, dst, dst_pos, len, flags | REMAP_FILE_DEDUP);
    mnt_drop_write_file(dst);
    return ret;
}

static u64 rd64(const u8* p) {
    u64 v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}
static void wr64(u8* p, u64 v) {
    for (int i = 7; i >= 0; i--) p[i] = (u8)v, v >>= 8;
}
static void wr32(u8* p, u32 v) {
    for (int i = 3; i >= 0; i--) p[i] = (u8)v, v >>= 8;
}

// The record is the header and its entries, in kernel memory.
int dedupe_range_all(file* f, u8* rec) {
    u64 off = rd64(rec), len = rd64(rec + 8);
    unsigned count = (unsigned)rec[16] << 8 | rec[17];
    if (!(f->mode & FM_READ) || rec[18] || rec[19] || rec[20] || rec[21] || rec[22] || rec[23]) return -EINVAL;
    inode* i = f->inode;
    if (S_ISDIR(i->i_mode)) return -EISDIR;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    if (!f->ops->remap_range) return -EOPNOTSUPP;
    if (remap_verify_area(f, (s64)off, (s64)len, false)) return -EINVAL;
    if ((s64)(off + len) > i->i_size) return -EINVAL;
    if (len > 0x40000000ull) len = 0x40000000ull;
    for (unsigned k = 0; k < count; k++) {
        wr64(rec + 40 + 32 * k, 0);
        wr32(rec + 48 + 32 * k, 0);
    }
    for (unsigned k = 0; k < count; k++) {
        u8* e = rec + 24 + 32 * k;
        int fd = (int)(u32)rd64(e);
        s64 status;
        if (e[28] || e[29] || e[30] || e[31]) {
            status = -EINVAL;
        } else {
            fd_ref r = fdget((unsigned)fd);
            if (!r.get()) {
                status = -EBADF;
            } else {
                status = vfs_dedupe_file_range_one(f, (s64)off, r.get(), (s64)rd64(e + 8), (s64)len,
                                                   REMAP_FILE_CAN_SHORTEN);
                fd_ref_put(r);
            }
        }
        if (status == -EBADE) {
            wr32(e + 24, 1);
        } else if (status < 0) {
            wr32(e + 24, (u32)status);
        } else {
            wr64(e + 16, (u64)status);
        }
        if (fatal_signal_pending(current)) break;
    }
    return 0;
}

// ---- the ioctls ----

long ioctl_file_clone(file* dst, unsigned long src_fd, s64 off, s64 olen, s64 destoff) {
    fd_ref r = fdget((unsigned)src_fd);
    file* src = r.get();
    if (!src) return -EBADF;
    s64 ret = -EXDEV;
    if (src->path.mnt == dst->path.mnt) {
        ret = vfs_clone_file_range(src, off, dst, destoff, olen, 0);
        if (ret >= 0) ret = (ret == olen) ? 0 : -EINVAL;
    }
    fd_ref_put(r);
    return (long)ret;
}

long ioctl_file_clone_range(file* dst, const void* u) {
    u8 rec[32];
    if (copy_from_user(rec, u, sizeof(rec))) return -EFAULT;
    return ioctl_file_clone(dst, (unsigned long)(s64)rd64(rec), (s64)rd64(rec + 8), (s64)rd64(rec + 16),
                            (s64)rd64(rec + 24));
}

long ioctl_file_dedupe_range(file* f, void* u) {
    u8 head[24];
    if (copy_from_user(head, u, sizeof(head))) return -EFAULT;
    unsigned count = (unsigned)head[16] << 8 | head[17];
    size_t size = 24 + (size_t)count * 32;
    if (size > 4096) return -ENOMEM;
    u8* rec = (u8*)kmalloc(size, GFP_KERNEL);
    if (!rec) return -ENOMEM;
    long ret = copy_from_user(rec, u, size) ? -EFAULT : dedupe_range_all(f, rec);
    if (!ret && copy_to_user(u, rec, size)) ret = -EFAULT;
    kfree(rec);
    return ret;
}
