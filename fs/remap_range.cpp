// Cloning a byte range of one file into another and deduplicating a range
// against other files, for file systems that share data between files.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/remap_range.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Checks and carries out requests to share a byte range between files, through the file system's
// own remap_range slot. A clone goes from the ioctl through file_clone_ioctl to
// vfs_clone_file_range; a dedupe goes through dedupe_range_all, which calls
// vfs_dedupe_file_range_one for each entry it reaches with a valid descriptor. Both paths reject
// negative or overflowing ranges before the slot is called. generic_remap_file_range_prep does the
// work due before blocks are shared: it checks the range, settles direct I/O and dirty pages,
// compares the bytes for a dedupe and may change the length in place.
int remap_verify_area(file*, s64 pos, s64 len, bool) {
    if (pos < 0 || len < 0) return -EINVAL;
    if ((u64)pos + (u64)len > 0x7fffffffffffffffull) return -EINVAL;
    return 0;
}

// Alignment, size, overlap and write-limit checks of a remap request; the
// length may shrink only when the caller accepts it.
static int remap_checks(file* in, s64 pos_in, file* out, s64 pos_out, s64* len, unsigned flags) {
    inode *ii = in->inode, *io = out->inode;
    s64 bs = (s64)io->i_sb->s_blocksize;
    s64 count = *len;
    // One OR tests both positions, since the block size is a power of two: with 4096-byte blocks
    // 4096 and 8192 pass, while 512 in either place fails.
    if ((pos_in | pos_out) & (bs - 1)) return -EINVAL;
    if ((u64)pos_in + (u64)count > 0x7fffffffffffffffull || (u64)pos_out + (u64)count > 0x7fffffffffffffffull) return -EINVAL;
    s64 size_in = i_size_read(ii), size_out = i_size_read(io);
    // A dedupe must lie wholly inside both files; a clone may reach past the source's end and is
    // cut to it below.
    if ((flags & REMAP_FILE_DEDUP) && (pos_in >= size_in || pos_in + count > size_in || pos_out >= size_out ||
                                       pos_out + count > size_out))
        return -EINVAL;
    if (pos_in >= size_in) return -EINVAL;
    count = min(count, size_in - pos_in);
    // This may lower count further, so it has to come before the block rounding and the final
    // comparison with *len.
    int err = generic_write_check_limits(out, pos_out, &count);
    if (err) return err;
    // A range ending at the source's end of file takes its partial last
    // block whole; any other is cut to whole blocks.
    s64 checked;
    if (pos_in + count == size_in && (!(flags & REMAP_FILE_DEDUP) || pos_out + count == size_out)) {
        // checked covers the whole last block while count stays in bytes. With 4096-byte blocks, a
        // source of 10000 bytes and pos_in 8192, count is 1808 and checked is 12288 - 8192 = 4096.
        checked = ((size_in + bs - 1) & ~(bs - 1)) - pos_in;
    } else {
        count &= ~(bs - 1);
        checked = count;
    }
    // Within one file the overlap test uses the block-rounded length, because whole blocks are
    // shared even when the last one is partly filled.
    if (ii == io && pos_out + checked > pos_in && pos_out < pos_in + checked) return -EINVAL;
    if (count != *len && !(flags & REMAP_FILE_CAN_SHORTEN)) return -EINVAL;
    *len = count;
    return 0;
}

// Two cached pages locked in index order, the same one once.
static void folio_lock_two(folio* a, folio* b) {
    // Comparing a file with itself can yield the same page twice, and locking it a second time
    // would wait forever.
    if (a == b) return folio_lock(a);
    if (folio_index(a) > folio_index(b)) {
        folio* t = a;
        a = b;
        b = t;
    }
    folio_lock(a);
    folio_lock(b);
}

static void folio_unlock_two(folio* a, folio* b) {
    folio_unlock(a);
    if (b != a) folio_unlock(b);
}

// 0 when both ranges hold the same bytes, -EBADE when they differ.
static int remap_compare_ranges(file* src, s64 srcoff, file* dst, s64 dstoff, s64 len) {
    while (len) {
        // Each step stops at the nearer page end, as the two offsets may sit differently in their
        // pages. With 4096-byte pages, offsets 1024 and 2048 leave 3072 and 2048 bytes, so the
        // step is 2048.
        s64 step = min((s64)PAGE_SIZE - (srcoff & (PAGE_SIZE - 1)), (s64)PAGE_SIZE - (dstoff & (PAGE_SIZE - 1)));
        step = min(step, len);
        if (step <= 0) return -EINVAL;
        folio* sf = read_cache_folio(src->mapping, (unsigned long)(srcoff >> PAGE_SHIFT), nullptr, src);
        if (IS_ERR(sf)) return (int)PTR_ERR(sf);
        folio* df = read_cache_folio(dst->mapping, (unsigned long)(dstoff >> PAGE_SHIFT), nullptr, dst);
        if (IS_ERR(df)) {
            folio_put(sf);
            return (int)PTR_ERR(df);
        }
        folio_lock_two(sf, df);
        // A page truncated or not read meanwhile cannot be shown equal.
        bool same = folio_test_uptodate(sf) && folio_test_uptodate(df) && folio_mapping(sf) == src->mapping &&
                    folio_mapping(df) == dst->mapping;
        if (same) {
            folio_clear_dcache_clean(sf);
            folio_clear_dcache_clean(df);
            same = !memcmp((char*)folio_address(sf) + (srcoff - folio_pos(sf)),
                           (char*)folio_address(df) + (dstoff - folio_pos(df)), (size_t)step);
        }
        folio_unlock_two(sf, df);
        folio_put(df);
        folio_put(sf);
        if (!same) return -EBADE;
        srcoff += step;
        dstoff += step;
        len -= step;
    }
    return 0;
}

int generic_remap_file_range_prep(file* in, s64 pos_in, file* out, s64 pos_out, s64* len, unsigned flags) {
    inode *ii = in->inode, *io = out->inode;
    bool dedup = flags & REMAP_FILE_DEDUP;
    if (io->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
    if ((ii->i_attr_flags | io->i_attr_flags) & INODE_FL_SWAPFILE) return -ETXTBSY;
    if (S_ISDIR(ii->i_mode) || S_ISDIR(io->i_mode)) return -EISDIR;
    if (!S_ISREG(ii->i_mode) || !S_ISREG(io->i_mode)) return -EINVAL;
    if (!*len) {
        // Nothing asked: a clone runs to the source's end of file.
        s64 isize = i_size_read(ii);
        // A dedupe of length 0 succeeds without doing anything; only a clone reads 0 as "to the
        // end".
        if (dedup || pos_in == isize) return 0;
        if (pos_in > isize) return -EINVAL;
        *len = isize - pos_in;
    }
    int err = remap_checks(in, pos_in, out, pos_out, len, flags);
    if (err || !*len) return err;
    // Direct I/O under way has to finish and dirty pages have to reach the disk first, so that the
    // blocks about to be shared hold the current data. The write-back range includes its last
    // byte, hence the - 1.
    inode_dio_wait(ii);
    if (io != ii) inode_dio_wait(io);
    long werr = filemap_write_and_wait_range(ii->i_mapping, pos_in, pos_in + *len - 1);
    if (!werr) werr = filemap_write_and_wait_range(io->i_mapping, pos_out, pos_out + *len - 1);
    if (werr) return (int)werr;
    if (dedup) {
        err = remap_compare_ranges(in, pos_in, out, pos_out, *len);
        if (err) return err;
    }
    s64 bs = (s64)ii->i_sb->s_blocksize;
    // A partial last block may be shared only if the target ends there too, or the target's bytes
    // behind it would be replaced. With 4096-byte blocks, 10000 bytes cloned to position 0 of a
    // 20000-byte file shrink to 8192, or fail if shortening is not allowed.
    if ((*len & (bs - 1)) && pos_out + *len < i_size_read(io)) {
        if (!(flags & REMAP_FILE_CAN_SHORTEN)) return dedup ? -EBADE : -EINVAL;
        *len &= ~(bs - 1);
    }
    // A dedupe leaves the target's contents as they were, so only a clone with something left to
    // do counts as a modification.
    if (!dedup && *len) err = file_modified(out);
    return err;
}

s64 vfs_clone_file_range(file* in, s64 pos_in, file* out, s64 pos_out, s64 len, unsigned flags) {
    WARN_ON_ONCE(flags & REMAP_FILE_DEDUP);
    if (in->inode->i_sb != out->inode->i_sb) return -EXDEV;
    inode *ii = in->inode, *io = out->inode;
    if (S_ISDIR(ii->i_mode) || S_ISDIR(io->i_mode)) return -EISDIR;
    if (!S_ISREG(ii->i_mode) || !S_ISREG(io->i_mode)) return -EINVAL;
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    // A clone writes at a position the caller picks, which an append-only descriptor does not
    // permit.
    if (out->open_flags & O_APPEND) return -EBADF;
    if (!in->ops->remap_range) return -EOPNOTSUPP;
    int err = remap_verify_area(in, pos_in, len, false);
    if (!err) err = remap_verify_area(out, pos_out, len, true);
    if (err) return err;
    file_write_begin(out);
    s64 ret = in->ops->remap_range(in, pos_in, out, pos_out, len, flags);
    file_write_end(out);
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
    // Any one of these is enough: the capability, a descriptor open for writing, ownership of the
    // target, or write permission on its inode. From here on every outcome goes through ret, so
    // that the write access taken on the mount is dropped.
    if (!capable(CAP_SYS_ADMIN) && !(dst->mode & FM_WRITE) && current_fsuid() != inode_owner_mapped(file_mnt_idmap(dst), di) &&
        inode_permission(file_mnt_idmap(dst), di, ACC_WRITE))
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

// Numbers in the ioctl records are big-endian: bytes 0 0 0 0 0 0 1 2 read as 258.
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
    // The sum cannot overflow here, because remap_verify_area has already bounded it.
    if ((s64)(off + len) > i->i_size) return -EINVAL;
    // A request over 1 GiB is cut rather than refused; the caller learns from each entry's byte
    // count how far it got.
    if (len > 0x40000000ull) len = 0x40000000ull;
    // All results are cleared before any work, so entries left out by the early break read as zero
    // bytes done instead of whatever the caller had there.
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
        // Differing contents are reported as a positive 1, apart from the negative error codes.
        // Success leaves the status at the 0 set above and stores the byte count.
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

long file_clone_ioctl(file* dst, unsigned long src_fd, s64 off, s64 olen, s64 destoff) {
    fd_ref r = fdget((unsigned)src_fd);
    file* src = r.get();
    if (!src) return -EBADF;
    s64 ret = -EXDEV;
    if (src->path.mnt == dst->path.mnt) {
        // No flags are passed, so remap_checks refuses a range it would have to shorten.
        ret = vfs_clone_file_range(src, off, dst, destoff, olen, 0);
        // A whole-file clone (length 0) clones whatever the source holds.
        if (ret >= 0) ret = (olen && ret != olen) ? -EINVAL : 0;
    }
    fd_ref_put(r);
    return (long)ret;
}

// The record is four 8-byte numbers: source descriptor, source offset, length and target offset.
long ioctl_file_clone_range(file* dst, user_ptr<void> u) {
    u8 rec[32];
    if (copy_from_user(rec, u, sizeof(rec))) return -EFAULT;
    return file_clone_ioctl(dst, (unsigned long)(s64)rd64(rec), (s64)rd64(rec + 8), (s64)rd64(rec + 16),
                            (s64)rd64(rec + 24));
}

long ioctl_file_dedupe_range(file* f, user_ptr<void> u) {
    u8 head[24];
    if (copy_from_user(head, u, sizeof(head))) return -EFAULT;
    unsigned count = (unsigned)head[16] << 8 | head[17];
    size_t size = 24 + (size_t)count * 32;
    if (size > 4096) return -ENOMEM;
    u8* rec = (u8*)kmalloc(size, GFP_KERNEL);
    if (!rec) return -ENOMEM;
    long ret = copy_from_user(rec, u, size) ? -EFAULT : dedupe_range_all(f, rec);
    // Failures of single entries do not show in the return value; they reach the caller only
    // through this copy, which is skipped when the request as a whole was refused.
    if (!ret && copy_to_user(u, rec, size)) ret = -EFAULT;
    kfree(rec);
    return ret;
}
