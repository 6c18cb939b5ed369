// Moving file contents in the logical space without copying data: collapse
// range takes a range out and shifts the rest left, insert range shifts
// everything from an offset right and leaves a hole. Extents move leaf by
// leaf; index keys follow their leaves' first extents.
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>

#include "ext4.h"
#include "ext4_extents.h"

namespace {

enum class ext4_shift_dir { left, right };

// Shifts the extents of the path's leaf from the chosen one to the last by
// count blocks, joining neighbours that come to continue one another, and
// the index keys above while the leaf's first extent moved. -EAGAIN when
// the handle had to be restarted.
int ext4_ext_shift_path_extents(ext4_extent_path* path, u32 count, inode* i, handle_t* h, ext4_shift_dir dir) {
    int depth = path[0].p_height;
    ext4_extent_hdr* eh = path[depth].p_hdr;
    ext4_extent_leaf* first = path[depth].p_ext;
    if (!first) return -EUCLEAN;
    bool update = first == EXT_FIRST_EXTENT(eh);
    int credits = update ? depth + 2 : 3;
    int err = ext4_extent_credits_ensure(h, i, credits, ext4_credits_for_chunk(i, 1), 0);
    if (err) return err > 0 ? -EAGAIN : err;
    err = ext4_ext_get_access(h, i, &path[depth]);
    if (err) return err;
    ext4_extent_leaf* last = EXT_LAST_EXTENT(eh);
    while (first <= last) {
        if (dir == ext4_shift_dir::left) {
            first->ee_block = cpu_to_le32(first->ee_block.get() - count);
            if (first > EXT_FIRST_EXTENT(eh) && ext4_ext_try_to_merge_right(i, path, first - 1)) last--;
            else first++;
        } else {
            last->ee_block = cpu_to_le32(last->ee_block.get() + count);
            ext4_ext_try_to_merge_right(i, path, last);
            last--;
        }
    }
    err = ext4_ext_dirty(h, i, &path[depth]);
    if (err || !update) return err;
    for (int k = depth - 1; k >= 0; k--) {
        err = ext4_ext_get_access(h, i, &path[k]);
        if (err) return err;
        u32 key = path[k].p_idx->ei_block.get();
        path[k].p_idx->ei_block = cpu_to_le32(dir == ext4_shift_dir::left ? key - count : key + count);
        err = ext4_ext_dirty(h, i, &path[k]);
        if (err) return err;
        if (path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr)) break;
    }
    return 0;
}

// Shifts every extent at or after start by count blocks (left: towards
// block 0, into the hole before start, which must hold the shift).
int ext4_extent_shift(inode* i, handle_t* h, u32 start, u32 count, ext4_shift_dir dir) {
    ext4_extent_path* path = ext4_find_extent(i, EXT4_MAX_LBLK - 1, nullptr, EXT4_EX_NOCACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    int err = 0;
    if (!ex) goto out;
    {
        u32 stop = ex->ee_block.get();
        if (dir == ext4_shift_dir::left) {
            path = ext4_find_extent(i, start - 1, path, EXT4_EX_NOCACHE);
            if (IS_ERR(path)) return (int)PTR_ERR(path);
            ex = path[path[0].p_height].p_ext;
            u32 ps = ex ? ex->ee_block.get() : 0, pe = ex ? ps + ext4_extent_true_len(ex) : 0;
            if ((start == ps && count > ps) || count > start - pe) {
                err = -EINVAL;
                goto out;
            }
        } else if (count > EXT4_MAX_LBLK - (stop + ext4_extent_true_len(ex))) {
            err = -EINVAL;
            goto out;
        }
        // Left shifts walk from start up to stop, right shifts from stop
        // down to start; a restart resumes at the iterator's last value.
        u32* iterator = dir == ext4_shift_dir::left ? &start : &stop;
        u32 resume = EXT4_MAX_LBLK;
    again:
        if (resume != EXT4_MAX_LBLK) *iterator = resume;
        bool last_round = false;
        while (!last_round && start <= stop) {
            path = ext4_find_extent(i, *iterator, path, EXT4_EX_NOCACHE);
            if (IS_ERR(path)) return (int)PTR_ERR(path);
            depth = path[0].p_height;
            ext4_extent_hdr* eh = path[depth].p_hdr;
            ex = path[depth].p_ext;
            if (!ex) {
                ext4_error_inode(i, *iterator, EUCLEAN, "unexpected hole at %lu", (unsigned long)*iterator);
                err = -EUCLEAN;
                goto out;
            }
            if (dir == ext4_shift_dir::left && *iterator > ex->ee_block.get()) {
                // In a hole or inside an extent already shifted: on to the
                // next extent.
                if (ex < EXT_LAST_EXTENT(eh)) {
                    path[depth].p_ext++;
                } else {
                    *iterator = ext4_extent_next_allocated(path);
                    if (*iterator == EXT4_MAX_LBLK) break;
                    continue;
                }
            }
            resume = *iterator;
            if (dir == ext4_shift_dir::left) {
                ext4_extent_leaf* l = EXT_LAST_EXTENT(eh);
                *iterator = l->ee_block.get() + ext4_extent_true_len(l);
            } else {
                ext4_extent_leaf* f = EXT_FIRST_EXTENT(eh);
                if (f->ee_block.get() > start) {
                    *iterator = f->ee_block.get() - 1;
                } else if (f->ee_block.get() == start) {
                    last_round = true;
                } else {
                    ext4_extent_leaf* l = EXT_LAST_EXTENT(eh);
                    while (l->ee_block.get() >= start) l--;
                    if (l == EXT_LAST_EXTENT(eh)) break;
                    f = l + 1;
                    last_round = true;
                }
                path[depth].p_ext = f;
            }
            err = ext4_ext_shift_path_extents(path, count, i, h, dir);
            if (err == -EAGAIN) goto again;
            if (err) break;
        }
    }
out:
    ext4_ext_path_free(path);
    return err;
}

}  // namespace

bool ext4_file_wants_sync(file* f, inode* i) {
    return (f->open_flags & __O_SYNC) || (EXT4_I(i)->i_flags & EXT4_SYNC_FL) || (i->i_sb->s_flags & SB_SYNCHRONOUS);
}

namespace {

// The end of the handle of a collapse or insert.
int ext4_shift_handle_end(file* f, inode* i, handle_t* h, int err) {
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(i, now);
    int e3 = ext4_mark_inode_dirty(h, i);
    ext4_fsync_trans_note(h, i, false);
    if (ext4_file_wants_sync(f, i) && ext4_handle_valid(h)) h->h_sync = 1;
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e3 ? e3 : e2;
}

// Writes the file from start to its end (collapse: except [hole, hole_end))
// and waits. Journalled data may still be only in the journal while its
// folios look clean: it reaches its own blocks before the cache goes and
// the blocks move.
long ext4_shift_write_back(inode* i, s64 start, s64 hole, s64 hole_end) {
    long err = ext4_journalled_commit_logged(i);
    if (!err) err = filemap_write_and_wait_range(i->i_mapping, start, hole);
    if (!err && hole_end >= 0) err = filemap_write_and_wait_range(i->i_mapping, hole_end, 0x7FFFFFFFFFFFFFFFll);
    return err;
}

}  // namespace

// Takes [offset, offset + len) out of the file; what follows moves left.
long ext4_collapse_range(file* f, s64 offset, s64 len) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) return -EOPNOTSUPP;
    s64 mask = ((s64)sb->s_blocksize << EXT4_SB(sb)->s_cluster_bits) - 1;
    if ((offset | len) & mask) return -EINVAL;
    if (offset + len >= i->i_size) return -EINVAL;
    s64 start = offset & ~(s64)(PAGE_SIZE - 1);
    long err = ext4_shift_write_back(i, start, offset, offset + len);
    if (err) return err;
    truncate_pagecache(i, start);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, ext4_credits_for_chunk(i, 1),
                                          8 * (int)EXT4_SB(sb)->s_cluster_ratio);
    if (IS_ERR(h)) return PTR_ERR(h);
    ext4_fc_disqualify(sb, EXT4_FC_REASON_FALLOC_RANGE, h);
    unsigned bits = sb->s_blocksize_bits;
    u32 first = (u32)(offset >> bits), n = (u32)(len >> bits);
    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    ext4_es_remove(i, first, EXT4_MAX_LBLK - first);
    int ret = ext4_ext_remove_space(i, first, first + n - 1);
    if (!ret) {
        ext4_discard_preallocations(i);
        ret = ext4_extent_shift(i, h, first + n, n, ext4_shift_dir::left);
    }
    if (!ret) {
        s64 size = i->i_size - len;
        i_size_write(i, size);
        spin_lock(&i->i_state_lock);
        EXT4_I(i)->i_disksize = size;
        spin_unlock(&i->i_state_lock);
    }
    up_write(&EXT4_I(i)->i_data_sem);
    return ext4_shift_handle_end(f, i, h, ret);
}

// Opens a hole of len bytes at offset; what follows moves right.
long ext4_insert_range(file* f, s64 offset, s64 len) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) return -EOPNOTSUPP;
    s64 mask = ((s64)sb->s_blocksize << EXT4_SB(sb)->s_cluster_bits) - 1;
    if ((offset | len) & mask) return -EINVAL;
    if (offset >= i->i_size) return -EINVAL;
    if (len > sb->s_maxbytes - i->i_size) return -EFBIG;
    s64 start = offset & ~(s64)(PAGE_SIZE - 1);
    long err = ext4_shift_write_back(i, start, 0x7FFFFFFFFFFFFFFFll, -1);
    if (err) return err;
    truncate_pagecache(i, start);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, ext4_credits_for_chunk(i, 1),
                                          8 * (int)EXT4_SB(sb)->s_cluster_ratio);
    if (IS_ERR(h)) return PTR_ERR(h);
    ext4_fc_disqualify(sb, EXT4_FC_REASON_FALLOC_RANGE, h);
    // The size grows first, so that the shifted blocks stay inside it.
    i_size_write(i, i->i_size + len);
    spin_lock(&i->i_state_lock);
    EXT4_I(i)->i_disksize += len;
    spin_unlock(&i->i_state_lock);
    int ret = ext4_mark_inode_dirty(h, i);
    if (ret) {
        ext4_handle_end(__func__, __LINE__, h);
        return ret;
    }
    unsigned bits = sb->s_blocksize_bits;
    u32 first = (u32)(offset >> bits), n = (u32)(len >> bits);
    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    u32 from = first;
    ext4_extent_path* path = ext4_find_extent(i, first, nullptr, EXT4_EX_NOCACHE);
    if (IS_ERR(path)) {
        ret = (int)PTR_ERR(path);
    } else {
        ext4_extent_leaf* ex = path[path[0].p_height].p_ext;
        bool inside = false;
        if (ex) {
            u32 s = ex->ee_block.get();
            inside = first > s && first < s + ext4_extent_true_len(ex);
            from = max(s, first);
        }
        ext4_ext_path_free(path);
        if (inside)
            ret = ext4_split_extent_at(h, i, first,
                                       EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL);
    }
    if (!ret) {
        ext4_es_remove(i, first, EXT4_MAX_LBLK - first);
        ret = ext4_extent_shift(i, h, from, n, ext4_shift_dir::right);
    }
    up_write(&EXT4_I(i)->i_data_sem);
    return ext4_shift_handle_end(f, i, h, ret);
}
