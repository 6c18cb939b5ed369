// Copying between files: sendfile and copy_file_range.
#include <orvex/fs_calls.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

// Moves bytes between two open files inside the kernel, with do_splice_direct as the common
// engine. The sendfile calls go through send_file_fds, which clips the count and updates either
// the file position or the caller's offset. copy_file_range goes through vfs_copy_file_range,
// which checks both files and prefers the filesystem's own copy or remap operation; it works on
// copies of the positions, so its caller advances them by the returned count.
long do_splice_direct(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags);

static long send_file_fds(int out_fd, int in_fd, s64* ppos, size_t count, s64 max) {
    fd_ref ri = fdget((unsigned)in_fd);
    file* in = ri.get();
    if (!in || !(in->mode & FM_READ)) {
        fd_ref_put(ri);
        return -EBADF;
    }
    long ret;
    s64 pos = in->pos;
    // An explicit offset needs a file that supports positioned reads. It then replaces in->pos,
    // which stays untouched by the transfer.
    if (ppos) {
        pos = *ppos;
        if (!(in->mode & FM_PREAD)) {
            fd_ref_put(ri);
            return -ESPIPE;
        }
    }
    ret = rw_verify_area(0, in, &pos, count);
    if (ret < 0) {
        fd_ref_put(ri);
        return ret;
    }
    fd_ref ro = fdget((unsigned)out_fd);
    file* out = ro.get();
    if (!out || !(out->mode & FM_WRITE)) {
        ret = -EBADF;
        goto out_in;
    }
    {
        s64 out_pos = out->pos;
        // A max of 0 means no limit from the caller, so the smaller file size limit of the two
        // filesystems applies.
        if (!max) max = min(in->inode->i_sb->s_maxbytes, out->inode->i_sb->s_maxbytes);
        if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
        s64 end;
        // A transfer that would cross max is shortened, and only one starting at or past it fails.
        // With max 0x7fffffff and pos 0x7ffffff0, a count of 100 becomes 15.
        if (file_range_end_overflows(pos, (s64)count, &end) || end > max) {
            if (pos >= max) {
                ret = -EOVERFLOW;
                goto out_out;
            }
            count = (size_t)(max - pos);
        }
        ret = rw_verify_area(1, out, &out_pos, count);
        if (ret < 0) goto out_out;
        ret = count ? do_splice_direct(in, &pos, out, &out_pos, count, 0) : 0;
        if (ret > 0) {
            current->ioac.rchar += ret;
            current->ioac.wchar += ret;
            out->pos = out_pos;
            if (ppos)
                *ppos = pos;
            else
                in->pos = pos;
        }
        current->ioac.syscr++;
        current->ioac.syscw++;
        if (pos > max) ret = -EOVERFLOW;
    }
out_out:
    fd_ref_put(ro);
out_in:
    fd_ref_put(ri);
    return ret;
}

// The offset is 32 bits wide, hence the limit of 0x7fffffff: the position written back still fits.
// It is written back on failure too, and a fault there replaces the result even if data was moved.
extern "C" long sys_sendfile(int out_fd, int in_fd, user_ptr<s32> uoffset, size_t count) {
    if (!uoffset) return send_file_fds(out_fd, in_fd, nullptr, count, 0);
    s32 off;
    if (!user_range_ok(uoffset, 4) || copy_from_user(&off, uoffset, 4)) return -EFAULT;
    s64 pos = off;
    long ret = send_file_fds(out_fd, in_fd, &pos, count, 0x7fffffff);
    s32 back = (s32)pos;
    if (copy_to_user(uoffset, &back, 4)) return -EFAULT;
    return ret;
}

extern "C" long sys_sendfile64(int out_fd, int in_fd, user_ptr<s64> uoffset, size_t count) {
    if (!uoffset) return send_file_fds(out_fd, in_fd, nullptr, count, 0);
    s64 pos;
    if (copy_from_user(&pos, uoffset, 8)) return -EFAULT;
    long ret = send_file_fds(out_fd, in_fd, &pos, count, 0);
    if (!user_range_ok(uoffset, 8) || copy_to_user(uoffset, &pos, 8)) return -EFAULT;
    return ret;
}

// The order decides the error: a directory gives -EISDIR before the regular-file test can give
// -EINVAL. Append mode is refused because the copy writes at a chosen position.
int file_rw_pair_check(file* in, file* out) {
    inode* ii = in->inode;
    inode* io = out->inode;
    if (S_ISDIR(ii->i_mode) || S_ISDIR(io->i_mode)) return -EISDIR;
    if (!S_ISREG(ii->i_mode) || !S_ISREG(io->i_mode)) return -EINVAL;
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    if (out->open_flags & O_APPEND) return -EBADF;
    return 0;
}

#define COPY_RANGE_SPLICE 0x1u

long vfs_copy_file_range(file* in, s64 pos_in, file* out, s64 pos_out, size_t len, unsigned flags) {
    if (flags & ~COPY_RANGE_SPLICE) return -EINVAL;
    long ret = file_rw_pair_check(in, out);
    if (ret) return ret;
    inode* ii = in->inode;
    inode* io = out->inode;
    bool fs_copy = !(flags & COPY_RANGE_SPLICE) && out->ops->copy_range;
    if (!(flags & COPY_RANGE_SPLICE)) {
        if (out->ops->copy_range) {
            // A filesystem copy operation is used only when both files share the same one. Without
            // any, the files must at least be on the same superblock.
            if (in->ops->copy_range != out->ops->copy_range) return -EXDEV;
        } else if (ii->i_sb != io->i_sb) {
            return -EXDEV;
        }
    }
    if (io->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
    if ((ii->i_attr_flags | io->i_attr_flags) & INODE_FL_SWAPFILE) return -ETXTBSY;
    if ((u64)pos_in + len < (u64)pos_in || (u64)pos_out + len < (u64)pos_out) return -EOVERFLOW;
    // Clipped before the overlap test, so that test sees the real length. At size 10000, position
    // 8192 and length 4096 leave 1808 bytes.
    if (pos_in >= ii->i_size)
        len = 0;
    else if ((s64)len > ii->i_size - pos_in)
        len = (size_t)(ii->i_size - pos_in);
    if (pos_out >= io->i_sb->s_maxbytes) return -EFBIG;
    // Within one file the ranges must not overlap. Copying from 0 to 4096 works with length 4096
    // but fails with 8192.
    if (ii == io && pos_out + (s64)len > pos_in && pos_out < pos_in + (s64)len) return -EINVAL;
    ret = rw_verify_area(0, in, &pos_in, len);
    if (!ret) ret = rw_verify_area(1, out, &pos_out, len);
    if (ret) return ret;
    if (!len) return 0;
    if (!fs_copy && len > RW_COUNT_LIMIT) len = RW_COUNT_LIMIT;
    if (fs_copy) {
        ret = out->ops->copy_range(in, pos_in, out, pos_out, len, flags);
    } else {
        ret = 0;
        // Sharing the data is tried first; a result of 0 or an error falls through to the byte
        // copy.
        if (!(flags & COPY_RANGE_SPLICE) && in->ops->remap_range && ii->i_sb == io->i_sb)
            ret = (long)in->ops->remap_range(in, pos_in, out, pos_out, (s64)len, 0x2);
        if (ret <= 0) ret = do_splice_direct(in, &pos_in, out, &pos_out, len, 0);
    }
    if (ret > 0) {
        current->ioac.rchar += ret;
        current->ioac.wchar += ret;
    }
    current->ioac.syscr++;
    current->ioac.syscw++;
    return ret;
}

extern "C" long sys_copy_file_range(int fd_in, user_ptr<s64> upos_in, int fd_out, user_ptr<s64> upos_out, size_t len, unsigned flags) {
    fd_ref ri = fdget((unsigned)fd_in);
    fd_ref ro = fdget((unsigned)fd_out);
    file* in = ri.get();
    file* out = ro.get();
    long ret = -EBADF;
    s64 pin = 0, pout = 0;
    if (!in || !out) goto done;
    ret = -EFAULT;
    if (!!upos_in ? copy_from_user(&pin, upos_in, 8) != 0 : false) goto done;
    if (!upos_in) pin = in->pos;
    if (!!upos_out ? copy_from_user(&pout, upos_out, 8) != 0 : false) goto done;
    if (!upos_out) pout = out->pos;
    ret = -EINVAL;
    // User space may pass no flags at all; COPY_RANGE_SPLICE is left to callers inside the kernel.
    if (flags) goto done;
    ret = vfs_copy_file_range(in, pin, out, pout, len, 0);
    if (ret > 0) {
        // Both positions advance before either is stored, so a fault on one does not keep the
        // other from being updated.
        pin += ret;
        pout += ret;
        if (!!upos_in) {
            if (copy_to_user(upos_in, &pin, 8)) ret = -EFAULT;
        } else {
            in->pos = pin;
        }
        if (!!upos_out) {
            if (copy_to_user(upos_out, &pout, 8)) ret = -EFAULT;
        } else {
            out->pos = pout;
        }
    }
done:
    fd_ref_put(ro);
    fd_ref_put(ri);
    return ret;
}
