// ext4 regular files: seeking (with data and holes answered through the
// block map), reads through the page cache, mapping, and the attribute
// query shared by every kind of inode.
#include <orvex/errno.h>
#include <orvex/iomap.h>
#include <orvex/map_desc.h>
#include <orvex/pagemap.h>
#include <orvex/splice.h>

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

static long ext4_file_read(io_cb* cb, iov_iter* to) {
    inode* i = cb->ki_filp->inode;
    if (ext4_fs_is_shut_down(i->i_sb)) return -EIO;
    if (!iov_iter_count(to)) return 0;
    // Direct reads go through the page cache like buffered ones.
    cb->ki_flags &= ~IOF_DIRECT;
    return generic_file_read_iter(cb, to);
}

static long ext4_file_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->inode;
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    if (!iov_iter_count(from)) return 0;
    // Direct writes go through the page cache and reach the disk before
    // they return.
    bool direct = cb->ki_flags & IOF_DIRECT;
    cb->ki_flags &= ~IOF_DIRECT;
    s64 start = cb->ki_pos;
    long ret = generic_cache_write_iter(cb, from);
    if (ret > 0 && direct) {
        long r = filemap_write_and_wait_range(f->mapping, start, cb->ki_pos - 1);
        if (r < 0) ret = r;
    }
    return ret;
}

static int ext4_open_file(inode* i, file* f) {
    if (ext4_fs_is_shut_down(i->i_sb)) return -EIO;
    return generic_file_open(i, f);
}

static int ext4_file_map_setup(map_desc* desc) {
    int err = generic_file_mmap_prepare(desc);
    if (!err) desc->vm_ops = &ext4_file_vm_ops;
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
    .open = ext4_open_file,
    .fsync = ext4_file_fsync,
    .splice_read = ext4_file_splice_in,
    .fallocate = ext4_file_fallocate,
    .mmap_setup = ext4_file_map_setup,
};

int ext4_file_attributes_get(const path* p, stat_result* st, u32 mask, unsigned flags) {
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

const inode_ops ext4_regular_file_inode_ops = {
    .setattr = ext4_setattr,
    .getattr = ext4_file_attributes_get,
    .listxattr = ext4_listxattr,
    .fiemap = ext4_extent_fiemap,
};

const inode_ops ext4_special_inode_ops = {
    .setattr = ext4_setattr,
    .getattr = ext4_file_attributes_get,
    .listxattr = ext4_listxattr,
};
