// ext4 regular files: seeking (with data and holes answered through the
// block map), reads through the page cache, mapping, and the attribute
// query shared by every kind of inode.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/iomap.h>
#include <orvex/map_desc.h>
#include <orvex/pagemap.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/dcache.h>
#include <orvex/uio.h>

#include "ext4.h"

static s64 ext4_size_limit(inode* i) {
    return ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? i->i_sb->s_maxbytes : EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
}

static s64 ext4_file_seek(file* f, s64 offset, int whence) {
    inode* i = f->inode;
    s64 maxbytes = ext4_size_limit(i);
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        inode_lock_shared(i);
        s64 r = whence == SEEK_HOLE ? iomap_seek_hole(i, offset, &ext4_block_report_map_ops)
                                    : iomap_seek_data(i, offset, &ext4_block_report_map_ops);
        inode_unlock_shared(i);
        if (r < 0) return r;
        return vfs_setpos(f, r, maxbytes);
    }
    return generic_file_llseek_size(f, offset, whence, maxbytes, i_size_read(i));
}

// Direct I/O is used when the inode allows it and the request meets the
// inode's alignment; the device's own limits are checked by the engine.
static bool ext4_dio_usable(io_cb* cb, iov_iter* it) {
    unsigned a = ext4_direct_io_alignment(cb->ki_filp->inode);
    if (a <= 1) return a == 1;
    return !(((u64)cb->ki_pos | iov_iter_alignment(it)) & (a - 1));
}

static bool inode_trylock_shared(inode* i) { return down_read_trylock(&i->i_rwsem); }

static long ext4_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    inode* i = f->inode;
    if (ext4_fs_is_shut_down(i->i_sb)) return -EIO;
    if (!iov_iter_count(to)) return 0;
    if (!(cb->ki_flags & IOF_DIRECT)) return generic_file_read_iter(cb, to);
    if (cb->ki_flags & IOF_NOWAIT) {
        if (!inode_trylock_shared(i)) return -EAGAIN;
    } else {
        inode_lock_shared(i);
    }
    if (!ext4_dio_usable(cb, to)) {
        inode_unlock_shared(i);
        cb->ki_flags &= ~IOF_DIRECT;
        return generic_file_read_iter(cb, to);
    }
    long ret = iomap_dio_rw(cb, to, &ext4_block_io_map_ops, nullptr, 0, nullptr, 0);
    inode_unlock_shared(i);
    if (!(f->open_flags & O_NOATIME)) file_note_access(f);
    return ret;
}

// Grows the size and the on-disk size to cover a direct write that ended
// at pos + size, and takes the inode off the orphan list.
static int ext4_handle_inode_extension(inode* i, s64 pos, long size) {
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    s64 end = pos + size;
    bool grew = false;
    if (end > i_size_read(i)) {
        i_size_write(i, end);
        grew = true;
    }
    if (ext4_disksize_raise(i, end)) grew = true;
    if (grew) {
        int err = ext4_mark_inode_dirty(h, i);
        if (err) {
            ext4_handle_end(__func__, __LINE__, h);
            return err;
        }
    }
    if (i->i_nlink) ext4_orphan_del(h, i);
    ext4_fsync_trans_note(h, i, false);
    return ext4_handle_end(__func__, __LINE__, h);
}

static int ext4_dio_write_done(io_cb* cb, long size, int error, unsigned flags) {
    inode* i = cb->ki_filp->inode;
    s64 pos = cb->ki_pos;
    if (error) return error;
    if (size && (flags & IOMAP_DIO_UNWRITTEN)) {
        // An untorn write becomes written all at once.
        int err = (cb->ki_flags & IOF_ATOMIC) ? ext4_convert_unwritten_extents_atomic(nullptr, i, pos, size)
                                               : ext4_convert_unwritten_extents(nullptr, i, pos, size);
        if (err) return err;
    }
    if (pos + size <= EXT4_I(i)->i_disksize && pos + size <= i_size_read(i)) return 0;
    int err = ext4_handle_inode_extension(i, pos, size);
    return err < 0 ? err : 0;
}

static const iomap_dio_hooks ext4_dio_completion_ops = {.end_io = ext4_dio_write_done};

// After an extending direct write: a failure removes what it allocated past
// the size, a success takes the inode off the orphan list if the completion
// has not.
static void ext4_inode_extension_cleanup(inode* i, bool failed) {
    if (failed) {
        truncate_inode_pages(i->i_mapping, i_size_read(i));
        ext4_truncate(i);
        if (i->i_nlink) ext4_orphan_del(nullptr, i);
        return;
    }
    if (list_empty(&EXT4_I(i)->i_orphan) || !i->i_nlink) return;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
    if (IS_ERR(h)) {
        ext4_orphan_del(nullptr, i);
        return;
    }
    ext4_orphan_del(h, i);
    ext4_handle_end(__func__, __LINE__, h);
}

// The bytes a write may go on with (the iterator clipped to the limit of a
// block-mapped file), 0, or an error.
static long ext4_write_limit_checks(io_cb* cb, iov_iter* from) {
    inode* i = cb->ki_filp->inode;
    if (EXT4_I(i)->i_flags & EXT4_IMMUTABLE_FL) return -EPERM;
    long ret = generic_write_checks(cb, from);
    if (ret <= 0) return ret;
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) {
        s64 max = EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
        if (cb->ki_pos >= max) return -EFBIG;
        if ((s64)iov_iter_count(from) > max - cb->ki_pos) from->count = (size_t)(max - cb->ki_pos);
    }
    return (long)iov_iter_count(from);
}

static long ext4_file_buffered_write(io_cb* cb, iov_iter* from) {
    if (cb->ki_flags & IOF_NOWAIT) return -EOPNOTSUPP;
    cb->ki_flags &= ~IOF_DIRECT;
    return generic_cache_write_iter(cb, from);
}

// Whether [pos, pos+len) is all allocated: *unwritten when some of it is
// preallocated.
static bool ext4_overwrite_io(inode* i, s64 pos, s64 len, bool* unwritten) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    if (pos + len > i_size_read(i)) return false;
    ext4_map_request map = {};
    map.m_lblk = (u32)((u64)pos >> bits);
    u32 last = (u32)((u64)(pos + len - 1) >> bits);
    map.m_len = last - map.m_lblk + 1;
    u32 want = map.m_len;
    int ret = ext4_map_blocks(nullptr, i, &map, 0);
    if (ret != (int)want) return false;
    *unwritten = !(map.m_flags & EXT4_MAP_MAPPED);
    return true;
}

// The checks of a direct write and the inode lock it needs: the shared
// lock serves overwrites of written blocks inside the size that need no
// privilege clearing; others take the exclusive lock (a non-blocking request
// gets -EAGAIN instead) and start over. Extending or unaligned writes wait
// for their completion, unaligned ones that are not plain overwrites first
// for direct I/O in flight. A result of 0 or less ends the write.
static long ext4_dio_write_lock_checks(io_cb* cb, iov_iter* from, bool* shared, bool* extend, unsigned* dio_flags) {
    inode* i = cb->ki_filp->inode;
    bool nowait = cb->ki_flags & IOF_NOWAIT;
    for (;;) {
        long ret = ext4_write_limit_checks(cb, from);
        if (ret <= 0) return ret;
        s64 pos = cb->ki_pos;
        size_t count = iov_iter_count(from);
        bool unaligned = ((u64)pos | iov_iter_alignment(from)) & (i->i_sb->s_blocksize - 1);
        *extend = pos + (s64)count > i_size_read(i) || pos + (s64)count > EXT4_I(i)->i_disksize;
        bool unwritten = false;
        bool overwrite = ext4_overwrite_io(i, pos, (s64)count, &unwritten);
        if (*shared && (!(i->i_attr_flags & INODE_FL_NOSEC) || *extend || !overwrite || (unaligned && unwritten))) {
            if (nowait) return -EAGAIN;
            inode_unlock_shared(i);
            *shared = false;
            inode_lock(i);
            continue;
        }
        if (!*shared && (unaligned || *extend)) {
            if (nowait) return -EAGAIN;
            if (unaligned && (!overwrite || unwritten)) inode_dio_wait(i);
            *dio_flags |= IOMAP_DIO_FORCE_WAIT;
        }
        ret = file_modified(cb->ki_filp);
        return ret < 0 ? ret : 1;
    }
}

static long ext4_dio_write_iter(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->inode;
    bool nowait = cb->ki_flags & IOF_NOWAIT;
    s64 pos = cb->ki_pos;
    size_t count = iov_iter_count(from);
    bool shared = pos + (s64)count <= i_size_read(i);
    if (nowait) {
        if (shared ? !inode_trylock_shared(i) : !inode_trylock(i)) return -EAGAIN;
    } else if (shared) {
        inode_lock_shared(i);
    } else {
        inode_lock(i);
    }
    if (!ext4_dio_usable(cb, from)) {
        if (shared) inode_unlock_shared(i);
        else inode_unlock(i);
        return ext4_file_buffered_write(cb, from);
    }
    ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    unsigned dio_flags = 0;
    bool extend = false;
    long ret = ext4_dio_write_lock_checks(cb, from, &shared, &extend, &dio_flags);
    if (ret <= 0) goto out_unlock;
    if (extend) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
        if (IS_ERR(h)) {
            ret = PTR_ERR(h);
            goto out_unlock;
        }
        ret = ext4_orphan_add(h, i);
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!ret) ret = e2;
        if (ret) goto out_unlock;
    }
    ret = iomap_dio_rw(cb, from, &ext4_block_io_map_ops, &ext4_dio_completion_ops, dio_flags, nullptr, 0);
    if (ret == -ENOTBLK) ret = 0;
    if (extend) {
        WARN_ON_ONCE(ret == -EIOCBQUEUED);
        ext4_inode_extension_cleanup(i, ret < 0);
    }
out_unlock:
    if (shared) inode_unlock_shared(i);
    else inode_unlock(i);
    if (ret >= 0 && iov_iter_count(from)) {
        // The engine stopped early: the rest goes through the page cache,
        // is written out and dropped from the cache again.
        WARN_ON_ONCE(cb->ki_flags & IOF_ATOMIC);
        s64 start = cb->ki_pos;
        long b = ext4_file_buffered_write(cb, from);
        if (b < 0) return b;
        int err = filemap_write_and_wait_range(f->mapping, start, start + b - 1);
        if (!err)
            invalidate_mapping_pages(f->mapping, (unsigned long)(start >> PAGE_SHIFT),
                                     (unsigned long)((start + b - 1) >> PAGE_SHIFT));
        ret += b;
    }
    return ret;
}

static long ext4_file_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->inode;
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    if (!iov_iter_count(from)) return 0;
    if (cb->ki_flags & IOF_ATOMIC) {
        ext4_mount_info* sbi = EXT4_SB(i->i_sb);
        size_t n = iov_iter_count(from);
        if (n < sbi->s_awu_min || n > sbi->s_awu_max) return -EINVAL;
        err = generic_atomic_write_valid(cb, from);
        if (err) return err;
    }
    if (cb->ki_flags & IOF_DIRECT) return ext4_dio_write_iter(cb, from);
    return ext4_file_buffered_write(cb, from);
}

// The first open for writing records where the volume is mounted in the
// super block's last-mounted field. Skipped while the volume is stopped,
// read-only or frozen, and for a path of more than 64 bytes. The super
// block is written in place, not through the journal: a logged copy of it
// followed by fast commits is replayed by the host's e2fsck into a super
// block whose checksum no longer matches (it writes back only the fields
// its own replay changed over the logged copy).
static int ext4_sample_last_mounted(super_block* sb, file* f) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (__atomic_load_n(&sbi->s_mount_flags, __ATOMIC_ACQUIRE) & (1ul << EXT4_MF_MNTDIR_SAMPLED)) return 0;
    if (ext4_fs_stopped_errno(sb) || (sb->s_flags & SB_RDONLY) || sb->s_freeze_state) return 0;
    __atomic_fetch_or(&sbi->s_mount_flags, 1ul << EXT4_MF_MNTDIR_SAMPLED, __ATOMIC_SEQ_CST);
    char buf[64 + 1] = {};
    path root = {f->path.mnt, f->path.mnt->mnt_root};
    char* p = d_path(&root, buf, sizeof buf);
    if (IS_ERR(p)) return 0;
    char name[64] = {};
    memcpy(name, p, min<size_t>(strlen(p), sizeof name));
    bh_lock(sbi->s_sbh);
    memcpy(sbi->s_es->s_last_mounted, name, sizeof name);
    unlock_buffer(sbi->s_sbh);
    return ext4_super_commit(sb);
}

static int ext4_open_file(inode* i, file* f) {
    super_block* sb = i->i_sb;
    if (f->mode & FM_WRITE) {
        int err = ext4_fs_stopped_errno(sb);
        if (err) return err;
    } else if (ext4_fs_is_shut_down(sb)) {
        return -EIO;
    }
    int err = ext4_sample_last_mounted(sb, f);
    if (err) return err;
    if (EXT4_I(i)->i_flags & (EXT4_ENCRYPT_FL | EXT4_VERITY_FL)) return -EOPNOTSUPP;
    if (f->mode & FM_WRITE) {
        err = ext4_inode_ordered_record_attach(i);
        if (err) return err;
    }
    f->mode |= FM_CAN_DIRECT;
    if (S_ISREG(i->i_mode) && ext4_test_inode_flag(i, EXT4_EXTENTS_FL) && EXT4_SB(sb)->s_awu_min)
        f->mode |= FM_CAN_ATOMIC_WRITE;
    return generic_file_open(i, f);
}

// A file truncated to nothing and written again is written out at close,
// so that replacing a file's contents by truncation does not leave it empty
// on disk for long. The last writer gives the inode's preallocations back.
static int ext4_file_close(inode* i, file* f) {
    if (ext4_test_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE)) {
        ext4_delalloc_flush_start(i);
        ext4_clear_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE);
    }
    if ((f->mode & FM_WRITE) && atomic_read(&i->i_writers) == 1 && !READ_ONCE(EXT4_I(i)->i_reserved_data_blocks)) {
        down_write(&EXT4_I(i)->i_data_sem);
        ext4_discard_preallocations(i);
        up_write(&EXT4_I(i)->i_data_sem);
    }
    // An indexed inode opened through this table may hold a directory's
    // readdir state.
    if (ext4_has_compat(i->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_test_inode_flag(i, EXT4_INDEX_FL) &&
        f->private_data) {
        ext4_readdir_state_free(f->private_data);
        f->private_data = nullptr;
    }
    return 0;
}

// A write-out failure recorded since the file was opened (or last synced)
// is reported at close, so data lost at write-out is never a silent loss.
static int ext4_file_flush(file* f, void*) { return errseq_check(&f->mapping->wb_err, f->wb_err_seen); }

static int ext4_file_map_setup(map_desc* desc) {
    int err = generic_file_mmap_prepare(desc);
    if (!err) desc->vm_ops = &ext4_file_mapped_area_ops;
    return err;
}

static long ext4_file_splice_in(file* in, s64* pos, void* pipe, size_t len, unsigned flags) {
    if (ext4_fs_is_shut_down(in->inode->i_sb)) return -EIO;
    return filemap_splice_read(in, pos, pipe, len, flags);
}

const file_ops ext4_regular_file_ops = {
    .flags = 0x8D,
    .seek = ext4_file_seek,
    .read_iter = ext4_file_read,
    .write_iter = ext4_file_write,
    .ioctl = ext4_ioctl_entry,
    .open = ext4_open_file,
    .flush = ext4_file_flush,
    .release = ext4_file_close,
    .fsync = ext4_sync_file,
    .splice_read = ext4_file_splice_in,
    .fallocate = ext4_file_fallocate,
    .mmap_setup = ext4_file_map_setup,
};

// The attributes of any inode: creation time, the flags statx reports, and
// the generic fields.
int ext4_attributes_get(const path* p, stat_result* st, u32 mask, unsigned flags) {
    (void)flags;
    inode* i = d_inode(p->dentry);
    ext4_incore_inode* ei = EXT4_I(i);
    if ((mask & STATX_BTIME) && EXT4_FITS_IN_INODE(nullptr, ei->i_extra_isize, i_crtime)) {
        st->result_mask |= STATX_BTIME;
        st->btime = ei->i_crtime;
    }
    if (ei->i_flags & EXT4_APPEND_FL) st->attributes |= 0x20;
    if (ei->i_flags & EXT4_IMMUTABLE_FL) st->attributes |= 0x10;
    if (ei->i_flags & EXT4_ENCRYPT_FL) st->attributes |= 0x800;
    st->attributes_mask |= 0x20 | 0x10 | 0x800;
    generic_fillattr(mask, i, st);
    return 0;
}

// A regular file's attributes: blocks reserved for its delayed data count
// as the file's already.
int ext4_file_attributes_get(const path* p, stat_result* st, u32 mask, unsigned flags) {
    int err = ext4_attributes_get(p, st, mask, flags);
    if (err) return err;
    inode* i = d_inode(p->dentry);
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    st->blocks += (u64)READ_ONCE(EXT4_I(i)->i_reserved_data_blocks) << sbi->s_cluster_bits << (i->i_sb->s_blocksize_bits - 9);
    if (mask & STATX_WRITE_ATOMIC) {
        bool extents = ext4_test_inode_flag(i, EXT4_EXTENTS_FL);
        u32 lo = extents ? sbi->s_awu_min : 0, hi = extents && lo ? sbi->s_awu_max : 0;
        generic_fill_statx_atomic_writes(st, lo, hi, 0);
    }
    return 0;
}

const inode_ops ext4_regular_file_inode_ops = {
    .get_inode_acl = ext4_acl_get,
    .setattr = ext4_setattr,
    .getattr = ext4_file_attributes_get,
    .listxattr = ext4_xattr_list,
    .fiemap = ext4_extent_fiemap,
    .set_acl = ext4_set_acl,
    .fileattr_set = ext4_file_attr_flags_set,
    .fileattr_get = ext4_file_attr_flags_get,
};

const inode_ops ext4_special_inode_ops = {
    .get_inode_acl = ext4_acl_get,
    .setattr = ext4_setattr,
    .getattr = ext4_attributes_get,
    .listxattr = ext4_xattr_list,
    .set_acl = ext4_set_acl,
};
