// Reading, writing and seeking: the checks and the count limit, the
// file's read and write slots or its iterator slots through an I/O control
// block, vectors, positional forms, and the seek helpers.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

s64 vfs_setpos(file* f, s64 offset, s64 maxsize) {
    if (offset < 0 && !(f->ops->flags & 0x20)) return -EINVAL;
    if (offset > maxsize) return -EINVAL;
    if (offset != f->pos) f->pos = offset;
    return offset;
}

s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof) {
    switch (whence) {
    case SEEK_END: offset += eof; break;
    case SEEK_CUR:
        if (offset == 0) return f->pos;
        offset += f->pos;
        break;
    case SEEK_DATA:
        if ((u64)offset >= (u64)eof) return -ENXIO;
        break;
    case SEEK_HOLE:
        if ((u64)offset >= (u64)eof) return -ENXIO;
        offset = eof;
        break;
    case SEEK_SET: break;
    default: return -EINVAL;
    }
    return vfs_setpos(f, offset, maxsize);
}

s64 generic_file_llseek(file* f, s64 offset, int whence) {
    inode* i = f->mapping ? f->mapping->host : f->inode;
    return generic_file_llseek_size(f, offset, whence, i->i_sb->s_maxbytes, i->i_size);
}

s64 default_llseek(file* f, s64 offset, int whence) {
    inode* i = f->inode;
    inode_lock(i);
    s64 r;
    switch (whence) {
    case SEEK_END: offset += i->i_size; break;
    case SEEK_CUR:
        if (offset == 0) {
            r = f->pos;
            goto out;
        }
        offset += f->pos;
        break;
    case SEEK_DATA:
        if (offset >= i->i_size) {
            r = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= i->i_size) {
            r = -ENXIO;
            goto out;
        }
        offset = i->i_size;
        break;
    case SEEK_SET: break;
    default: r = -EINVAL; goto out;
    }
    r = -EINVAL;
    if (offset >= 0 || (f->ops->flags & 0x20)) {
        f->pos = offset;
        r = offset;
    }
out:
    inode_unlock(i);
    return r;
}

s64 noop_llseek(file* f, s64, int) { return f->pos; }

s64 vfs_llseek(file* f, s64 offset, int whence) {
    if (!(f->mode & FM_SEEK)) return -ESPIPE;
    return f->ops->seek(f, offset, whence);
}

int rw_verify_area(int write, file* f, const s64* ppos, size_t count) {
    (void)write;
    if ((ssize_t)count < 0) return -EINVAL;
    if (ppos) {
        s64 pos = *ppos;
        if (pos < 0) {
            if (!(f->ops->flags & 0x20)) return -EINVAL;
            if (count >= (size_t)-pos) return -EOVERFLOW;
        } else if ((s64)(pos + count) < 0) {
            if (!(f->ops->flags & 0x20)) return -EINVAL;
        }
    }
    return 0;
}

// Append, limits and size checks of a write; the count that may be written.
long generic_write_checks(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    size_t count = iov_iter_count(from);
    if (!count) return 0;
    if (cb->ki_flags & IOF_APPEND) cb->ki_pos = i->i_size;
    s64 limit = i->i_sb->s_maxbytes;
    if (!(f->open_flags & O_WIDE_OFFSET)) limit = min(limit, (s64)0x7fffffff);
    if (current->signal) {
        u64 fsize = current->signal->rlim[1].rlim_cur;  // RLIMIT_FSIZE
        if (fsize != ~0ul && (u64)cb->ki_pos >= fsize) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (fsize != ~0ul) limit = min(limit, (s64)fsize);
    }
    if (cb->ki_pos >= limit) return -EFBIG;
    if ((s64)count > limit - cb->ki_pos) {
        count = limit - cb->ki_pos;
        from->count = count;
    }
    return count;
}

static long new_sync_read(file* f, char* buf, size_t len, s64* ppos, bool user) {
    io_cb cb;
    init_io_cb(&cb, f);
    cb.ki_pos = ppos ? *ppos : 0;
    iov_iter it;
    if (user) {
        import_ubuf(0, buf, len, &it);
    } else {
        kvec kv = {buf, len};
        iov_iter_kvec(&it, 0, &kv, 1, len);
        long r = f->ops->read_iter(&cb, &it);
        if (r > 0 && ppos) *ppos = cb.ki_pos;
        return r;
    }
    long r = f->ops->read_iter(&cb, &it);
    if (r > 0 && ppos) *ppos = cb.ki_pos;
    return r;
}

static long new_sync_write(file* f, const char* buf, size_t len, s64* ppos, bool user) {
    io_cb cb;
    init_io_cb(&cb, f);
    cb.ki_pos = ppos ? *ppos : 0;
    iov_iter it;
    kvec kv = {(void*)buf, len};
    if (user)
        import_ubuf(1, (void*)buf, len, &it);
    else
        iov_iter_kvec(&it, 1, &kv, 1, len);
    long r = f->ops->write_iter(&cb, &it);
    if (r > 0 && ppos) *ppos = cb.ki_pos;
    return r;
}

long vfs_read_user(file* f, char* buf, size_t count, s64* pos) {
    if (!(f->mode & FM_READ)) return -EBADF;
    if (!(f->mode & FM_CAN_READ)) return -EINVAL;
    if (!user_range_ok(buf, count)) return -EFAULT;
    int err = rw_verify_area(0, f, pos, count);
    if (err) return err;
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    long r;
    if (f->ops->read)
        r = f->ops->read(f, buf, count, pos);
    else if (f->ops->read_iter)
        r = new_sync_read(f, buf, count, pos, true);
    else
        r = -EINVAL;
    if (r > 0) {
        fsnotify_access(f);
        current->ioac.rchar += r;
    }
    current->ioac.syscr++;
    return r;
}

long vfs_write_user(file* f, const char* buf, size_t count, s64* pos) {
    if (!(f->mode & FM_WRITE)) return -EBADF;
    if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
    if (!user_range_ok(buf, count)) return -EFAULT;
    int err = rw_verify_area(1, f, pos, count);
    if (err) return err;
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    long r;
    if (f->ops->write)
        r = f->ops->write(f, buf, count, pos);
    else if (f->ops->write_iter)
        r = new_sync_write(f, buf, count, pos, true);
    else
        r = -EINVAL;
    if (r > 0) {
        fsnotify_modify(f);
        current->ioac.wchar += r;
    }
    current->ioac.syscw++;
    return r;
}

long kernel_read(file* f, void* buf, size_t count, s64* pos) {
    if (!(f->mode & FM_READ)) return -EBADF;
    if (!(f->mode & FM_CAN_READ)) return -EINVAL;
    int err = rw_verify_area(0, f, pos, count);
    if (err) return err;
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    if (f->ops->read_iter) return new_sync_read(f, (char*)buf, count, pos, false);
    return -EINVAL;
}

long kernel_write(file* f, const void* buf, size_t count, s64* pos) {
    if (!(f->mode & FM_WRITE)) return -EBADF;
    if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
    int err = rw_verify_area(1, f, pos, count);
    if (err) return err;
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    if (f->ops->write_iter) return new_sync_write(f, (const char*)buf, count, pos, false);
    return -EINVAL;
}

// The position a call works at: none for stream files.
static s64* file_ppos(file* f) { return (f->mode & FM_STREAM) ? nullptr : &f->pos; }

extern "C" long sys_read(unsigned fd, char* buf, size_t count) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    s64* ppos = file_ppos(f);
    s64 pos = ppos ? *ppos : 0;
    long ret = vfs_read_user(f, buf, count, ppos ? &pos : nullptr);
    if (ret >= 0 && ppos) f->pos = pos;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_write(unsigned fd, const char* buf, size_t count) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    s64* ppos = file_ppos(f);
    s64 pos = ppos ? *ppos : 0;
    long ret = vfs_write_user(f, buf, count, ppos ? &pos : nullptr);
    if (ret >= 0 && ppos) f->pos = pos;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_pread64(unsigned fd, char* buf, size_t count, s64 pos) {
    if (pos < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = (f->mode & FM_PREAD) ? vfs_read_user(f, buf, count, &pos) : -ESPIPE;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_pwrite64(unsigned fd, const char* buf, size_t count, s64 pos) {
    if (pos < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = (f->mode & FM_PWRITE) ? vfs_write_user(f, buf, count, &pos) : -ESPIPE;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_lseek(unsigned fd, long offset, unsigned whence) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    if (whence <= SEEK_HOLE) {
        s64 res = vfs_llseek(f, offset, (int)whence);
        ret = (long)res;
        if (res != (s64)(long)res) ret = -EOVERFLOW;
    }
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_llseek(unsigned fd, unsigned long high, unsigned long low, s64* result, unsigned whence) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    if (whence <= SEEK_HOLE) {
        s64 off = vfs_llseek(f, (s64)(((u64)high << 32) | low), (int)whence);
        ret = (long)off;
        if (off >= 0) ret = copy_to_user(result, &off, sizeof(off)) ? -EFAULT : 0;
    }
    fd_ref_put(r);
    return ret;
}

// Vectors: each segment through the plain slots, or the whole vector
// through the iterator slots.
static long do_iter_rw(file* f, const iovec* uvec, unsigned long vlen, s64* pos, int write) {
    if (!(f->mode & (write ? FM_WRITE : FM_READ))) return -EBADF;
    if (!(f->mode & (write ? FM_CAN_WRITE : FM_CAN_READ))) return -EINVAL;
    iovec inline_vec[8];
    iovec* vec = inline_vec;
    iov_iter it;
    ssize_t tot = import_iovec(write, uvec, vlen, 8, &vec, &it);
    if (tot < 0) return tot;
    long ret = rw_verify_area(write, f, pos, tot);
    if (ret) goto out;
    if ((write ? (void*)f->ops->write_iter : (void*)f->ops->read_iter) != nullptr) {
        io_cb cb;
        init_io_cb(&cb, f);
        cb.ki_pos = pos ? *pos : 0;
        ret = write ? f->ops->write_iter(&cb, &it) : f->ops->read_iter(&cb, &it);
        if (ret > 0 && pos) *pos = cb.ki_pos;
    } else {
        ret = 0;
        for (unsigned long s = 0; s < it.nr_segs; s++) {
            const iovec* v = &it.iov[s];
            if (!v->iov_len) continue;
            long n = write ? f->ops->write(f, (const char*)v->iov_base, v->iov_len, pos)
                           : f->ops->read(f, (char*)v->iov_base, v->iov_len, pos);
            if (n < 0) {
                if (!ret) ret = n;
                break;
            }
            ret += n;
            if ((size_t)n != v->iov_len) break;
        }
    }
    if (ret > 0) {
        if (write)
            current->ioac.wchar += ret;
        else
            current->ioac.rchar += ret;
    }
out:
    if (vec != inline_vec) kfree(vec);
    return ret;
}

long vfs_readv_iov(file* f, const iovec* v, unsigned long n, s64* pos) { return do_iter_rw(f, v, n, pos, 0); }
long vfs_writev_iov(file* f, const iovec* v, unsigned long n, s64* pos) { return do_iter_rw(f, v, n, pos, 1); }

static long vec_call(unsigned fd, const iovec* vec, unsigned long vlen, int write) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    s64* ppos = file_ppos(f);
    s64 pos = ppos ? *ppos : 0;
    long ret = do_iter_rw(f, vec, vlen, ppos ? &pos : nullptr, write);
    if (ret >= 0 && ppos) f->pos = pos;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_readv(unsigned fd, const iovec* vec, unsigned long vlen) { return vec_call(fd, vec, vlen, 0); }
extern "C" long sys_writev(unsigned fd, const iovec* vec, unsigned long vlen) { return vec_call(fd, vec, vlen, 1); }

static long pvec_call(unsigned fd, const iovec* vec, unsigned long vlen, s64 pos, int write) {
    if (pos < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = (f->mode & (write ? FM_PWRITE : FM_PREAD)) ? do_iter_rw(f, vec, vlen, &pos, write) : -ESPIPE;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_preadv(unsigned fd, const iovec* vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return pvec_call(fd, vec, vlen, (s64)(((u64)hi << 32) | lo), 0);
}
extern "C" long sys_pwritev(unsigned fd, const iovec* vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return pvec_call(fd, vec, vlen, (s64)(((u64)hi << 32) | lo), 1);
}

// Per-call flags: 0x1 high priority, 0x2 data sync, 0x4 sync, 0x8 no wait,
// 0x10 append, 0x20 no append, 0x40 atomic, 0x80 uncached, 0x100 no SIGPIPE.
int io_cb_set_rw_flags(io_cb* cb, u32 flags, int write) {
    if (!flags) return 0;
    file* f = cb->ki_filp;
    if (flags & ~0x1ffu) return -EOPNOTSUPP;
    if ((flags & 0x30) == 0x30) return -EINVAL;
    if ((flags & 0x8) && !(f->mode & FM_NOWAIT)) return -EOPNOTSUPP;
    if ((flags & 0x40) && (!write || !(f->mode & FM_CAN_ATOMIC_WRITE))) return -EOPNOTSUPP;
    if ((flags & 0x80) && !(f->ops->flags & 0x80)) return -EOPNOTSUPP;
    u32 add = 0;
    if (flags & 0x1) add |= IOF_POLLED;
    if (flags & 0x2) add |= IOF_DSYNC;
    if (flags & 0x4) add |= IOF_SYNC | IOF_DSYNC;
    if (flags & 0x8) add |= IOF_NOWAIT;
    if (flags & 0x10) add |= IOF_APPEND;
    if (flags & 0x40) add |= IOF_ATOMIC;
    if (flags & 0x80) add |= IOF_UNCACHED;
    if (flags & 0x100) add |= IOF_NOSIGPIPE;
    if ((flags & 0x20) && (cb->ki_flags & IOF_APPEND)) {
        if (f->inode->i_attr_flags & INODE_FL_APPEND) return -EPERM;
        cb->ki_flags &= ~IOF_APPEND;
    }
    cb->ki_flags |= add;
    return 0;
}
