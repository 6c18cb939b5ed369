// Reading, writing and seeking: the checks and the count limit, the
// file's read and write slots or its iterator slots through an I/O control
// block, vectors, positional forms, kernel reads and writes, and the seek
// helpers.
#include <orvex/fs_calls.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

// ---- seeking ----
s64 vfs_setpos(file* f, s64 offset, s64 maxsize) {
    // Files with FOPS_UNSIGNED_OFFSET use the whole 64-bit range, so a negative value is a valid
    // high position for them. The signed comparison with maxsize lets such values through as well.
    if (offset < 0 && !(f->ops->flags & FOPS_UNSIGNED_OFFSET)) return -EINVAL;
    if (offset > maxsize) return -EINVAL;
    if (offset != f->pos) f->pos = offset;
    return offset;
}

// The target of a seek; SEEK_CUR with 0 is answered by the caller.
static s64 llseek_target(file* f, s64 offset, int whence, s64 eof) {
    // Data and hole searches treat the file as one run of data with a hole at its end: with eof
    // 100, offset 40 gives 40 for SEEK_DATA and 100 for SEEK_HOLE. The unsigned comparison gives
    // -ENXIO both for 100 and beyond and for negative offsets.
    switch (whence) {
    case SEEK_END: return file_pos_sum(offset, eof);
    case SEEK_CUR: return file_pos_sum(offset, f->pos);
    case SEEK_DATA: return (u64)offset >= (u64)eof ? -ENXIO : offset;
    case SEEK_HOLE: return (u64)offset >= (u64)eof ? -ENXIO : eof;
    default: return offset;
    }
}

s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof) {
    if (whence == SEEK_CUR) {
        // A plain query of the position returns it without any range check or store.
        if (offset == 0) return f->pos;
        // A relative seek reads and writes the position in one step.
        if (file_seek_needs_pos_lock(f)) {
            // The guard lives until the return value is computed, so it covers both the read of
            // f->pos and the store in vfs_setpos.
            preempt_guard g;
            return vfs_setpos(f, file_pos_sum(f->pos, offset), maxsize);
        }
    }
    s64 target = llseek_target(f, offset, whence, eof);
    // -ENXIO is also an ordinary number, so it counts as an error only for the two searches; with
    // another whence the same value is a negative target that vfs_setpos judges.
    if (target == -ENXIO && (whence == SEEK_DATA || whence == SEEK_HOLE)) return -ENXIO;
    return vfs_setpos(f, target, maxsize);
}

s64 generic_file_llseek(file* f, s64 offset, int whence) {
    // The mapping's host can be another inode than the file's own, as with block devices, and it
    // is the one that holds the real size.
    inode* i = f->mapping ? f->mapping->host : f->inode;
    return generic_file_llseek_size(f, offset, whence, i->i_sb->s_maxbytes, i->i_size);
}

// Devices of a fixed size: no data or hole search.
s64 llseek_within_fixed_size(file* f, s64 offset, int whence, s64 size) {
    if (whence > SEEK_END) return -EINVAL;
    // size is both the limit and the end: a seek to size itself succeeds, one byte further gives
    // -EINVAL.
    return generic_file_llseek_size(f, offset, whence, size, size);
}

// Files that can only be positioned absolutely or relatively.
s64 llseek_set_end_only(file* f, s64 offset, int whence) {
    if (whence > SEEK_CUR) return -EINVAL;
    // The end of 0 is never used, because each whence that would read it was refused above.
    return generic_file_llseek_size(f, offset, whence, 0x7fffffffffffffffLL, 0);
}

// Directory seeks of file systems that keep a cursor cookie: a new
// position makes the cookie stale.
s64 generic_llseek_cookie(file* f, s64 offset, int whence, u64* cookie) {
    // The position and the cookie change in two stores, so the file must be one whose position is
    // locked during calls.
    if (!cookie || !(f->mode & FM_ATOMIC_POS)) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    inode* i = f->inode;
    s64 maxsize = i->i_sb->s_maxbytes;
    s64 target;
    if (whence == SEEK_CUR) {
        if (offset == 0) return f->pos;
        target = file_pos_sum(f->pos, offset);
    } else {
        target = llseek_target(f, offset, whence, i->i_size);
        if (target == -ENXIO && (whence == SEEK_DATA || whence == SEEK_HOLE)) return -ENXIO;
    }
    if (target < 0 && !(f->ops->flags & FOPS_UNSIGNED_OFFSET)) return -EINVAL;
    if (target > maxsize) return -EINVAL;
    // An absolute seek to the current position keeps the cookie, so a directory read can go on
    // from where it was.
    if (target != f->pos || whence == SEEK_CUR) {
        f->pos = target;
        *cookie = 0;
    }
    return target;
}

s64 default_llseek(file* f, s64 offset, int whence) {
    inode* i = f->inode;
    // The lock keeps i_size and f->pos steady from computing the target to storing it. A fatal
    // signal while waiting ends the call with nothing changed.
    int err = inode_lock_killable(i);
    if (err) return err;
    s64 r;
    if (whence == SEEK_CUR && offset == 0) {
        r = f->pos;
    } else {
        r = llseek_target(f, offset, whence, i->i_size);
        // Keeps -ENXIO as the result; without this branch the next one would turn it into -EINVAL.
        if (r == -ENXIO && (whence == SEEK_DATA || whence == SEEK_HOLE)) {
            // no data or hole past the end
        } else if (r < 0 && !(f->ops->flags & FOPS_UNSIGNED_OFFSET)) {
            r = -EINVAL;
        } else if (r != f->pos) {
            f->pos = r;
        }
    }
    inode_unlock(i);
    return r;
}

s64 noop_llseek(file* f, s64, int) { return f->pos; }

s64 vfs_llseek(file* f, s64 offset, int whence) {
    // Without FM_SEEK, as for pipes and sockets, the seek slot is not touched; with it, the slot
    // must be set.
    if (!(f->mode & FM_SEEK)) return -ESPIPE;
    return f->ops->seek(f, offset, whence);
}

// ---- checks ----
int rw_verify_area(int write, file* f, const s64* ppos, size_t count) {
    (void)write;
    // A count with its top bit set would turn negative as a return value, which callers read as an
    // error.
    if ((ssize_t)count < 0) return -EINVAL;
    if (ppos) {
        s64 pos = *ppos;
        if (pos < 0) {
            if (!(f->ops->flags & FOPS_UNSIGNED_OFFSET)) return -EINVAL;
            // A negative position stands for a high unsigned one, and the range must not wrap past
            // 2^64: at -4096 a count of 4095 passes and 4096 gives -EOVERFLOW.
            if (count >= (size_t)-pos) return -EOVERFLOW;
        } else if (file_range_overflows(pos, (s64)count)) {
            // Running past the largest signed position is an error only for files with signed
            // offsets.
            if (!(f->ops->flags & FOPS_UNSIGNED_OFFSET)) return -EINVAL;
        }
    }
    return 0;
}

// The file-size limit of the task and of the file: SIGXFSZ at the
// task's limit, -EFBIG at either; the count is cut to what fits.
int generic_write_check_limits(file* f, s64 pos, s64* count) {
    inode* i = f->mapping ? f->mapping->host : f->inode;
    s64 maxbytes = i->i_sb->s_maxbytes;
    if (current->signal) {
        u32 limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY) {
            // With a limit of 1000, a write of 300 bytes at 900 is cut to 100; the next one, at
            // 1000, gets the signal and -EFBIG.
            if (pos >= (s64)limit) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            *count = min(*count, (s64)limit - pos);
        }
    }
    // A file opened without O_WIDE_OFFSET ends at 2 GiB less one byte: at 0x7ffffffe a write of 10
    // bytes is cut to 1. Both limits cut the same count, so the smaller one wins.
    if (!(f->open_flags & O_WIDE_OFFSET)) maxbytes = 0x7fffffff;
    if (pos >= maxbytes) return -EFBIG;
    *count = min(*count, maxbytes - pos);
    return 0;
}

// Returns 0 or an error; the permitted length comes back through count, and the position in cb may
// move.
int generic_write_checks_count(io_cb* cb, s64* count) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    if (i->i_attr_flags & INODE_FL_SWAPFILE) return -ETXTBSY;
    // An empty write succeeds before the append and limit steps, so it neither moves the position
    // nor raises SIGXFSZ.
    if (!*count) return 0;
    // The size is read here and used later, so the caller must keep other writers out until its
    // write is done, or two appends could land at the same place.
    if (cb->ki_flags & IOF_APPEND) cb->ki_pos = i->i_size;
    // Buffered writes may have to wait for pages, so a no-wait request needs direct I/O or a file
    // that declares support for it.
    if ((cb->ki_flags & IOF_NOWAIT) && !(cb->ki_flags & IOF_DIRECT) && !(f->ops->flags & FOPS_BUF_NOWAIT))
        return -EINVAL;
    return generic_write_check_limits(f, cb->ki_pos, count);
}

// Append, limits and size checks of a write; the count that may be written.
long generic_write_checks(io_cb* cb, iov_iter* from) {
    s64 count = (s64)iov_iter_count(from);
    int err = generic_write_checks_count(cb, &count);
    if (err) return err;
    // The iterator itself is shortened, so the write that follows cannot go past the limit even if
    // it ignores the returned count.
    if ((size_t)count < from->count) from->count = (size_t)count;
    return (long)count;
}

// An untorn write is one naturally aligned power-of-two unit of direct I/O.
int generic_atomic_write_valid(io_cb* cb, iov_iter* it) {
    size_t len = iov_iter_count(it);
    // Only a single user buffer qualifies, not a vector.
    if (!iter_is_ubuf(it)) return -EINVAL;
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 12288 & 12287 is
    // 8192 and is refused.
    if (!len || (len & (len - 1))) return -EINVAL;
    // The position must be a multiple of the length: 4096 bytes at 8192 pass, at 6144 the
    // remainder 2048 gives -EINVAL.
    if (cb->ki_pos & (s64)(len - 1)) return -EINVAL;
    if (!(cb->ki_flags & IOF_DIRECT)) return -EOPNOTSUPP;
    return 0;
}

// Per-call flags: 0x1 high priority, 0x2 data sync, 0x4 sync, 0x8 no wait,
// 0x10 append, 0x20 no append, 0x40 atomic, 0x80 uncached, 0x100 no SIGPIPE.
// Their values are those of the control block's flags.
int io_cb_set_rw_flags(io_cb* cb, u32 flags, int write) {
    // All checks come before the first change to cb->ki_flags, so a refused call leaves the
    // control block as it was.
    if (!flags) return 0;
    file* f = cb->ki_filp;
    if (flags & ~0x1ffu) return -EOPNOTSUPP;
    if ((flags & 0x30) == 0x30) return -EINVAL;
    if ((flags & 0x8) && !(f->mode & FM_NOWAIT)) return -EOPNOTSUPP;
    if ((flags & 0x40) && (!write || !(f->mode & FM_CAN_ATOMIC_WRITE))) return -EOPNOTSUPP;
    if ((flags & 0x80) && !(f->ops->flags & FOPS_UNCACHED)) return -EOPNOTSUPP;
    // 0x20 takes a flag away instead of adding one, so it must not be copied into the control
    // block.
    u32 add = flags & ~0x20u;
    // Full sync includes data sync, so both flags are set.
    if (flags & 0x4) add |= IOF_DSYNC;
    if ((flags & 0x20) && (cb->ki_flags & IOF_APPEND)) {
        // An append-only inode must not be written elsewhere, so the caller cannot switch
        // appending off for it.
        if (f->inode->i_attr_flags & INODE_FL_APPEND) return -EPERM;
        cb->ki_flags &= ~IOF_APPEND;
    }
    cb->ki_flags |= add;
    return 0;
}

// One call of the iterator slot with a synchronous control block.
static long iter_rw_call(file* f, iov_iter* it, s64* ppos, int write, u32 flags) {
    io_cb cb;
    io_cb_init_sync(&cb, f);
    int err = io_cb_set_rw_flags(&cb, flags, write);
    if (err) return err;
    cb.ki_pos = ppos ? *ppos : 0;
    long r = write ? f->ops->write_iter(&cb, it) : f->ops->read_iter(&cb, it);
    // The control block lives on this stack frame, so the operation has to be finished when the
    // slot returns.
    BUG_ON(r == -EIOCBQUEUED);
    // Stored even when the slot failed; callers that must not see a position moved by a failed
    // call pass a copy.
    if (ppos) *ppos = cb.ki_pos;
    return r;
}

// ---- user reads and writes ----
long vfs_read_user(file* f, user_ptr<char> buf, size_t count, s64* pos) {
    // -EBADF means the file was not opened for reading, -EINVAL that it cannot be read at all.
    // Calls refused by these early checks do not reach the task's counters.
    if (!(f->mode & FM_READ)) return -EBADF;
    if (!(f->mode & FM_CAN_READ)) return -EINVAL;
    if (!user_range_ok(buf, count)) return -EFAULT;
    // Checked with the full count; cutting it first would hide a count that is out of range.
    int err = rw_verify_area(0, f, pos, count);
    if (err) return err;
    // A larger request is not an error, it just ends as a short read.
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    long r;
    // The plain slot wins if a file has both. pos is null for stream files.
    if (f->ops->read) {
        r = f->ops->read(f, buf, count, pos);
    } else if (f->ops->read_iter) {
        iov_iter it;
        import_ubuf(ITER_DEST, buf, count, &it);
        r = iter_rw_call(f, &it, pos, 0, 0);
    } else {
        r = -EINVAL;
    }
    if (r > 0) {
        file_notify(f, FSN_ACCESS);
        current->ioac.rchar += r;
    }
    // Counts the call even if it failed or read nothing, while the event and the byte count need
    // at least one byte.
    current->ioac.syscr++;
    return r;
}

long vfs_write_user(file* f, user_ptr<const char> buf, size_t count, s64* pos) {
    if (!(f->mode & FM_WRITE)) return -EBADF;
    if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
    if (!user_range_ok(buf, count)) return -EFAULT;
    int err = rw_verify_area(1, f, pos, count);
    if (err) return err;
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    // Every path from here on runs to file_write_end, so no return may be added in between.
    file_write_begin(f);
    long r;
    if (f->ops->write) {
        r = f->ops->write(f, buf, count, pos);
    } else if (f->ops->write_iter) {
        iov_iter it;
        import_ubuf(ITER_SOURCE, buf, count, &it);
        // The iterator path works on a copy, because iter_rw_call stores the position even after
        // an error; the caller's value moves only when bytes were written.
        s64 p = pos ? *pos : 0;
        r = iter_rw_call(f, &it, pos ? &p : nullptr, 1, 0);
        if (r > 0 && pos) *pos = p;
    } else {
        r = -EINVAL;
    }
    if (r > 0) {
        file_notify(f, FSN_MODIFY);
        current->ioac.wchar += r;
    }
    current->ioac.syscw++;
    file_write_end(f);
    return r;
}

// ---- kernel reads and writes ----
static long warn_unsupported(file* f, const char* op) {
    pr_warn_ratelimited("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, f, current->pid,
                        current->comm);
    return -EINVAL;
}

// One kernel read or write through the iterator slot, with its event and
// the task's counters.
static long kernel_iter_call(file* f, iov_iter* it, s64* pos, int write) {
    // Like iter_rw_call but without per-call flags, and pos moves only if bytes were transferred.
    io_cb cb;
    io_cb_init_sync(&cb, f);
    cb.ki_pos = pos ? *pos : 0;
    long r = write ? f->ops->write_iter(&cb, it) : f->ops->read_iter(&cb, it);
    if (r > 0) {
        if (pos) *pos = cb.ki_pos;
        file_notify(f, write ? FSN_MODIFY : FSN_ACCESS);
        (write ? current->ioac.wchar : current->ioac.rchar) += r;
    }
    (write ? current->ioac.syscw : current->ioac.syscr)++;
    return r;
}

// A kernel read without the range check (callers that checked it).
long file_read_to_kbuf_nocheck(file* f, void* buf, size_t count, s64* pos) {
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    if (WARN_ON_ONCE(!(f->mode & FM_READ))) return -EINVAL;
    if (!(f->mode & FM_CAN_READ)) return -EINVAL;
    // A file with a plain read slot is refused even if it has an iterator slot too: the plain slot
    // takes user addresses, and buf is a kernel address.
    if (!f->ops->read_iter || f->ops->read) return warn_unsupported(f, "read");
    kvec kv = {buf, count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, count);
    return kernel_iter_call(f, &it, pos, 0);
}

long kernel_read(file* f, void* buf, size_t count, s64* pos) {
    int err = rw_verify_area(0, f, pos, count);
    if (err) return err;
    return file_read_to_kbuf_nocheck(f, buf, count, pos);
}

// A kernel write of an iterator; the caller holds the freeze protection.
long kernel_write_iter(file* f, iov_iter* from, s64* pos) {
    // Unlike the read side, which returns -EINVAL here, a file not opened for writing gives
    // -EBADF.
    if (WARN_ON_ONCE(!(f->mode & FM_WRITE))) return -EBADF;
    if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
    if (!f->ops->write_iter || f->ops->write) return warn_unsupported(f, "write");
    return kernel_iter_call(f, from, pos, 1);
}

// Takes no freeze protection and checks no range, so the caller must have done both; kernel_write
// does.
long __kernel_write(file* f, const void* buf, size_t count, s64* pos) {
    if (count > RW_COUNT_LIMIT) count = RW_COUNT_LIMIT;
    kvec kv = {(void*)buf, count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, count);
    return kernel_write_iter(f, &it, pos);
}

long kernel_write(file* f, const void* buf, size_t count, s64* pos) {
    int err = rw_verify_area(1, f, pos, count);
    if (err) return err;
    // Begun only after the range check passed, so the error return above has nothing to undo.
    file_write_begin(f);
    long r = __kernel_write(f, buf, count, pos);
    file_write_end(f);
    return r;
}

// ---- iterator reads and writes for stacked files ----
static long iter_checks(file* f, iov_iter* it, const s64* ppos, int write) {
    // Three-way result: negative for an error, 0 for an empty iterator, 1 to go ahead. Callers
    // return at once on the first two, so an empty transfer raises no event.
    if (!(f->mode & (write ? FM_WRITE : FM_READ))) return -EBADF;
    if (!(f->mode & (write ? FM_CAN_WRITE : FM_CAN_READ))) return -EINVAL;
    if (!(write ? (void*)f->ops->write_iter : (void*)f->ops->read_iter)) return -EINVAL;
    if (!iov_iter_count(it)) return 0;
    int err = rw_verify_area(write, f, ppos, iov_iter_count(it));
    return err ? err : 1;
}

long vfs_iter_read_pos(file* f, iov_iter* it, s64* pos, u32 flags) {
    long r = iter_checks(f, it, pos, 0);
    if (r <= 0) return r;
    r = iter_rw_call(f, it, pos, 0, flags);
    // Reading 0 bytes at the end of the file still counts as an access here, unlike in
    // vfs_read_user.
    if (r >= 0) file_notify(f, FSN_ACCESS);
    return r;
}

// The caller holds the freeze protection of the file's super block.
long vfs_iter_write_pos(file* f, iov_iter* it, s64* pos, u32 flags) {
    long r = iter_checks(f, it, pos, 1);
    if (r <= 0) return r;
    r = iter_rw_call(f, it, pos, 1, flags);
    if (r > 0) file_notify(f, FSN_MODIFY);
    return r;
}

// The position stays in the caller's control block, which may be asynchronous: -EIOCBQUEUED is
// passed on as a negative result, and no event is raised here for the queued read.
long vfs_iocb_iter_read(file* f, io_cb* cb, iov_iter* it) {
    long r = iter_checks(f, it, &cb->ki_pos, 0);
    if (r <= 0) return r;
    r = f->ops->read_iter(cb, it);
    if (r >= 0) file_notify(f, FSN_ACCESS);
    return r;
}

long vfs_iocb_iter_write(file* f, io_cb* cb, iov_iter* it) {
    long r = iter_checks(f, it, &cb->ki_pos, 1);
    if (r <= 0) return r;
    r = f->ops->write_iter(cb, it);
    if (r > 0) file_notify(f, FSN_MODIFY);
    return r;
}

// ---- system calls ----
// The position a call works at: none for stream files.
static s64* file_ppos(file* f) { return (f->mode & FM_STREAM) ? nullptr : &f->pos; }

// The reference holds the position lock until fd_ref_put, so threads sharing the file cannot read
// the same bytes through an interleaved update of f->pos. The read works on a copy, stored back
// only if it did not fail.
extern "C" long sys_read(unsigned fd, user_ptr<char> buf, size_t count) {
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

extern "C" long sys_write(unsigned fd, user_ptr<const char> buf, size_t count) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    s64* ppos = file_ppos(f);
    s64 pos = ppos ? *ppos : 0;
    long ret = vfs_write_user(f, buf, count, ppos ? &pos : nullptr);
    // After an error the file position stays where it was, whatever the write did to the copy.
    if (ret >= 0 && ppos) f->pos = pos;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_pread64(unsigned fd, user_ptr<char> buf, size_t count, s64 pos) {
    // Refused for all files, even those that accept negative positions elsewhere.
    if (pos < 0) return -EINVAL;
    // No position lock is needed, because the call moves only its own pos argument and never
    // f->pos.
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = (f->mode & FM_PREAD) ? vfs_read_user(f, buf, count, &pos) : -ESPIPE;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_pwrite64(unsigned fd, user_ptr<const char> buf, size_t count, s64 pos) {
    if (pos < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    // Files without positional writes, such as pipes, give -ESPIPE.
    long ret = (f->mode & FM_PWRITE) ? vfs_write_user(f, buf, count, &pos) : -ESPIPE;
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_lseek(unsigned fd, long offset, unsigned whence) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    // whence is unsigned, so a negative value from the caller becomes a large one and also gives
    // -EINVAL.
    if (whence <= SEEK_HOLE) {
        s64 res = vfs_llseek(f, offset, (int)whence);
        ret = (long)res;
        // Matters where long is narrower than 64 bits: a position that does not fit is reported
        // instead of being returned cut off.
        if (res != (s64)(long)res) ret = -EOVERFLOW;
    }
    fd_ref_put(r);
    return ret;
}

extern "C" long sys_llseek(unsigned fd, unsigned long high, unsigned long low, user_ptr<s64> result, unsigned whence) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    if (whence <= SEEK_HOLE) {
        // The two halves form one offset: high 1 and low 0x10 give 0x100000010.
        s64 off = vfs_llseek(f, (s64)(((u64)high << 32) | low), (int)whence);
        ret = (long)off;
        // The position goes out through result and the call returns 0; a negative seek result is
        // returned as it is and result stays unwritten.
        if (off >= 0) ret = copy_to_user(result, &off, sizeof(off)) ? -EFAULT : 0;
    }
    fd_ref_put(r);
    return ret;
}

// Vectors: the whole vector through the iterator slots, or each segment
// through the plain slots.
static long vec_rw(file* f, user_ptr<const iovec> uvec, unsigned long vlen, s64* pos, u32 flags, int write) {
    if (!(f->mode & (write ? FM_WRITE : FM_READ))) return -EBADF;
    if (!(f->mode & (write ? FM_CAN_WRITE : FM_CAN_READ))) return -EINVAL;
    iovec inline_vec[8];
    // Up to 8 segments fit on the stack. After the import vec may point to a larger allocated
    // array, which the end of the function tells apart by address.
    iovec* vec = inline_vec;
    iov_iter it;
    ssize_t tot = import_iovec(write, uvec, vlen, 8, &vec, &it);
    if (tot < 0) return tot;
    long ret = 0;
    // The iterator slot wins here if a file has both, the reverse of vfs_read_user, because it can
    // take the whole vector in one call.
    bool has_iter = write ? f->ops->write_iter != nullptr : f->ops->read_iter != nullptr;
    if (!tot) {
        // An empty read still raises the access event; an empty write does nothing.
        if (!write) file_notify(f, FSN_ACCESS);
        goto out;
    }
    ret = rw_verify_area(write, f, pos, tot);
    // Leaves before file_write_begin, so the shared exit only has to free the vector.
    if (ret) goto out;
    if (write) file_write_begin(f);
    if (has_iter) {
        ret = iter_rw_call(f, &it, pos, write, flags);
    } else if (flags & ~0x1u) {
        // The plain slots take no flags. High priority (0x1) can be dropped without changing the
        // result, but the others would be promises not kept.
        ret = -EOPNOTSUPP;
    } else {
        for (unsigned long s = 0; s < it.nr_segs; s++) {
            const iovec* v = &it.iov[s];
            if (!v->iov_len) continue;
            // The segments of a user vector hold the caller's addresses.
            long n = write ? f->ops->write(f, as_user_ptr((const char*)v->iov_base), v->iov_len, pos)
                           : f->ops->read(f, as_user_ptr((char*)v->iov_base), v->iov_len, pos);
            if (n < 0) {
                // An error counts only if nothing was transferred before it; otherwise the bytes
                // so far are returned and the error is lost to this call.
                if (!ret) ret = n;
                break;
            }
            ret += n;
            // A short segment ends the loop, as going on would leave a gap: for segments of 10, 20
            // and 30 bytes where the second moves 5, the result is 15.
            if ((size_t)n != v->iov_len) break;
        }
    }
    if (write) {
        if (ret > 0) file_notify(f, FSN_MODIFY);
        // Pairs with file_write_begin above, also for a failed write.
        file_write_end(f);
    } else if (ret >= 0) {
        file_notify(f, FSN_ACCESS);
    }
out:
    if (vec != inline_vec) kfree(vec);
    return ret;
}

// pos is handed on directly, so through the iterator slot it can move even if the call fails.
long vfs_readv_iov(file* f, user_ptr<const iovec> v, unsigned long n, s64* pos, u32 flags) {
    return vec_rw(f, v, n, pos, flags, 0);
}
long vfs_writev_iov(file* f, user_ptr<const iovec> v, unsigned long n, s64* pos, u32 flags) {
    return vec_rw(f, v, n, pos, flags, 1);
}

// vec_rw leaves the task's counters alone, so the system calls do it here, failed calls included.
static void count_call(long ret, int write) {
    if (ret > 0) {
        if (write)
            current->ioac.wchar += ret;
        else
            current->ioac.rchar += ret;
    }
    if (write)
        current->ioac.syscw++;
    else
        current->ioac.syscr++;
}

static long vec_call(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, u32 flags, int write) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    long ret = -EBADF;
    if (f) {
        s64* ppos = file_ppos(f);
        s64 pos = ppos ? *ppos : 0;
        ret = vec_rw(f, vec, vlen, ppos ? &pos : nullptr, flags, write);
        // Stored while the position lock is still held, and only on success.
        if (ret >= 0 && ppos) f->pos = pos;
        fd_ref_put(r);
    }
    // A bad descriptor counts as a call too, since this runs for every outcome.
    count_call(ret, write);
    return ret;
}

extern "C" long sys_readv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen) { return vec_call(fd, vec, vlen, 0, 0); }
extern "C" long sys_writev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen) { return vec_call(fd, vec, vlen, 0, 1); }

static long pvec_call(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, s64 pos, u32 flags, int write) {
    // Returns before count_call, so a negative position is not counted as a call.
    if (pos < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    long ret = -EBADF;
    if (f) {
        ret = (f->mode & (write ? FM_PWRITE : FM_PREAD)) ? vec_rw(f, vec, vlen, &pos, flags, write) : -ESPIPE;
        fd_ref_put(r);
    }
    count_call(ret, write);
    return ret;
}

static s64 pos_from_halves(unsigned long lo, unsigned long hi) { return (s64)(((u64)hi << 32) | (u32)lo); }

extern "C" long sys_preadv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return pvec_call(fd, vec, vlen, pos_from_halves(lo, hi), 0, 0);
}
extern "C" long sys_pwritev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return pvec_call(fd, vec, vlen, pos_from_halves(lo, hi), 0, 1);
}

// Position -1 works at the file position, like readv and writev.
extern "C" long sys_preadv2(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi,
                            u32 flags) {
    s64 pos = pos_from_halves(lo, hi);
    // Has to be tested first, since pvec_call refuses negative positions; other negative values,
    // such as -2, do end there with -EINVAL.
    if (pos == -1) return vec_call(fd, vec, vlen, flags, 0);
    return pvec_call(fd, vec, vlen, pos, flags, 0);
}
extern "C" long sys_pwritev2(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi,
                             u32 flags) {
    s64 pos = pos_from_halves(lo, hi);
    // Takes the path with the position lock, so f->pos moves on by the bytes written.
    if (pos == -1) return vec_call(fd, vec, vlen, flags, 1);
    return pvec_call(fd, vec, vlen, pos, flags, 1);
}
