// fallocate: preallocation as unwritten extents, hole punching, zero
// range, and collapsing or inserting whole blocks.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "ext4.h"

#define FALLOC_KEEP_SIZE 0x01
#define FALLOC_PUNCH_HOLE 0x02
#define FALLOC_COLLAPSE_RANGE 0x08
#define FALLOC_ZERO_RANGE 0x10
#define FALLOC_INSERT_RANGE 0x20
#define FALLOC_WRITE_ZEROES 0x80
#define FALLOC_SUPPORTED 0xBB

namespace {

int range_credits(inode* i) { return 6 * ext_depth(i) + 16; }

// Raises the size and the on-disk size to end when they are below it.
void ext4_inode_size_raise(inode* i, s64 end) {
    if (end > i->i_size) i_size_write(i, end);
    spin_lock(&i->i_state_lock);
    if (end > EXT4_I(i)->i_disksize) EXT4_I(i)->i_disksize = end;
    spin_unlock(&i->i_state_lock);
}

int ext4_size_update(inode* i, s64 new_size, bool sync = false) {
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 1, 0);
    if (IS_ERR(h)) {
        ext4_report_errno_error(i->i_sb, __func__, __LINE__, (int)PTR_ERR(h));
        return (int)PTR_ERR(h);
    }
    s64 old = i->i_size;
    if (new_size) ext4_inode_size_raise(i, new_size);
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(i, now);
    int err = ext4_mark_inode_dirty(h, i);
    ext4_fsync_trans_note(h, i, false);
    if (sync && ext4_handle_valid(h)) h->h_sync = 1;
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (new_size > old) pagecache_isize_extended(i, old, new_size);
    return err ? err : e2;
}

int ext4_convert_range(inode* i, u32 lblk, u32 count) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    return ext4_convert_unwritten_extents(nullptr, i, (s64)((u64)lblk << bits), (s64)((u64)count << bits));
}

// Maps [offset, offset+len) with the flags (unwritten extents where there
// are holes; with the convert flag written blocks become unwritten too).
// With the zero flag every block of the range is zeroed on disk and ends
// written: allocated unwritten, zeroed, then converted.
int ext4_alloc_file_blocks(inode* i, s64 offset, s64 len, s64 new_size, unsigned flags) {
    super_block* sb = i->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    if (new_size > i->i_size) {
        int zerr = ext4_block_zero_eof(i, i->i_size, INT64_MAX);
        if (zerr) return zerr;
    }
    u32 lblk = (u32)((u64)offset >> bits);
    u32 count = (u32)(((u64)(offset + len) + sb->s_blocksize - 1) >> bits) - lblk;
    const u32 first = lblk;
    // Exactly what was asked for: small preallocations are not widened.
    if (count <= EXT_UNWRITTEN_MAX_LEN) flags |= EXT4_GET_BLOCKS_NO_NORMALIZE;
    bool zero = flags & EXT4_GET_BLOCKS_ZERO;
    unsigned map_flags = zero ? (flags & ~EXT4_GET_BLOCKS_ZERO) | EXT4_GET_BLOCKS_UNWRIT_EXT : flags;
    int err = 0;
    int retries = 0;
    while (count) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks, range_credits(i), 8);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        ext4_map_request map = {};
        map.m_lblk = lblk;
        map.m_len = count;
        int ret = ext4_map_blocks(h, i, &map, map_flags);
        if (ret <= 0) {
            ext4_mark_inode_dirty(h, i);
            ext4_handle_end(__func__, __LINE__, h);
            err = ret ? ret : -ENOSPC;
            if (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) {
                err = 0;
                continue;
            }
            break;
        }
        ext4_fsync_trans_note(h, i, false);
        err = ext4_handle_end(__func__, __LINE__, h);
        if (err) break;
        if (zero && (map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) {
            err = ext4_blocks_write_zeroes(i, map.m_lblk, map.m_pblk, (u32)ret);
            if (!err) err = ext4_convert_range(i, map.m_lblk, (u32)ret);
            if (err) break;
        }
        lblk += (u32)ret;
        count -= (u32)ret;
    }
    // The size covers what was allocated, also when the range ran out of
    // space part-way: blocks past the size would be lost to the file.
    if (new_size && lblk > first) {
        int serr = ext4_size_update(i, min(new_size, (s64)((u64)lblk << bits)));
        if (!err) err = serr;
    }
    return err;
}

// Changes [first, last] (in blocks) of the tree in handles of their own.
int ext4_change_blocks(inode* i, u32 first, u32 count, int what) {
    if (!count) return 0;
    bool extents = ext4_test_inode_flag(i, EXT4_EXTENTS_FL);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks,
                                          extents ? range_credits(i) : ext4_ind_truncate_credits(i), 8);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    down_write(&EXT4_I(i)->i_data_sem);
    if (what == EXT4_RANGE_REMOVE) ext4_discard_preallocations(i);
    ext4_es_remove(i, first, count);
    int err = extents ? ext4_ext_change_range(h, i, first, count, what) : ext4_ind_punch_range(h, i, first, first + count);
    ext4_es_remove(i, first, count);
    up_write(&EXT4_I(i)->i_data_sem);
    ext4_fc_note_range(h, i, first, first + count - 1);
    int e3 = ext4_mark_inode_dirty(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e3 ? e3 : e2;
}

}  // namespace

namespace {

// The blocks of [offset, offset + len).
void ext4_byte_range_blocks(inode* i, s64 offset, s64 len, u32* first, u32* count) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    *first = (u32)((u64)offset >> bits);
    *count = (u32)(((u64)(offset + len) + i->i_sb->s_blocksize - 1) >> bits) - *first;
}

constexpr unsigned EXT4_CONVERT_WRITTEN_FLAGS = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT |
                                                 EXT4_GET_BLOCKS_CONVERT | EXT4_GET_BLOCKS_IO_SUBMIT | EXT4_EX_NOCACHE;

}  // namespace

// The unwritten extents of [offset, offset+len) become written ones once
// data went into them, step by step in handles of their own unless the
// caller gives one. Blocks already written stay as they are.
int ext4_convert_unwritten_extents(handle_t* handle, inode* i, s64 offset, s64 len) {
    u32 lblk, count;
    ext4_byte_range_blocks(i, offset, len, &lblk, &count);
    int credits = handle ? 0 : ext4_credits_for_chunk(i, (int)count);
    int ret = 0, err = 0;
    for (u32 done = 0; done < count;) {
        ext4_map_request map = {};
        map.m_lblk = lblk + done;
        map.m_len = count - done;
        handle_t* h = handle;
        if (!h) {
            h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks, credits, 0);
            if (IS_ERR(h)) return (int)PTR_ERR(h);
        }
        ret = ext4_map_blocks(h, i, &map, EXT4_CONVERT_WRITTEN_FLAGS);
        if (ret <= 0)
            ext4_warning(i->i_sb, "inode #%llu: block %u: len %u: ext4_ext_map_blocks returned %d",
                         (unsigned long long)i->i_number, map.m_lblk, map.m_len, ret);
        err = ext4_mark_inode_dirty(h, i);
        if (!handle) {
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            if (!err) err = e2;
        }
        if (ret <= 0 || err) break;
        done += (u32)ret;
    }
    return err ? err : (ret < 0 ? ret : 0);
}

// The same for an atomic write: the whole range converts in one handle,
// so that a crash leaves either all of it written or none.
int ext4_convert_unwritten_extents_atomic(handle_t* handle, inode* i, s64 offset, s64 len) {
    u32 lblk, count;
    ext4_byte_range_blocks(i, offset, len, &lblk, &count);
    handle_t* h = handle;
    if (!h) {
        h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks, ext4_credits_for_metadata(i, (int)count, 2), 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
    }
    int ret = 0;
    for (u32 done = 0; done < count;) {
        ext4_map_request map = {};
        map.m_lblk = lblk + done;
        map.m_len = count - done;
        ret = ext4_map_blocks(h, i, &map, EXT4_CONVERT_WRITTEN_FLAGS);
        if (ret > 0 && (u32)ret != count - done)
            pr_info("EXT4-fs (%s): inode #%llu: block %u: len %u: split block mapping found for atomic write, ret = %d\n",
                    i->i_sb->s_id, (unsigned long long)i->i_number, map.m_lblk, count - done, ret);
        if (ret <= 0) break;
        done += (u32)ret;
    }
    int err = ext4_mark_inode_dirty(h, i);
    if (!handle) {
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
    if (ret < 0 || err) {
        ext4_warning(i->i_sb, "inode #%llu: block %u: len %u: returned %d or %d", (unsigned long long)i->i_number,
                     lblk, count, ret, err);
        return ret < 0 ? ret : err;
    }
    return 0;
}

// The unwritten ranges a write-out filled, after its bios completed: in
// the handle reserved for them when the write-out had one.
int ext4_convert_unwritten_io_end_vec(handle_t* handle, ext4_io_end* io) {
    inode* i = io->inode;
    if (handle) {
        handle = ext4_handle_begin_reserved(handle, __LINE__, ext4_op_ext_convert);
        if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    }
    int ret = 0;
    ext4_io_end_vec* v;
    list_for_each_entry(v, &io->list_vec, list) {
        ret = ext4_convert_unwritten_extents(handle, i, v->offset, (s64)v->size);
        if (ret) break;
    }
    if (handle) {
        int e2 = ext4_handle_end(__func__, __LINE__, handle);
        if (!ret) ret = e2;
    }
    return ret;
}

namespace {

long ext4_punch_hole(inode* i, s64 offset, s64 len) {
    super_block* sb = i->i_sb;
    s64 size = i->i_size;
    if (offset >= size) return 0;
    s64 end = min(offset + len, size);
    // A block cut in part keeps its buffer: no transaction may still own it.
    long err = ext4_journalled_commit_logged(i);
    if (!err) err = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    if (err) return err;
    unsigned bits = sb->s_blocksize_bits;
    s64 first_full = (offset + (s64)sb->s_blocksize - 1) & ~((s64)sb->s_blocksize - 1);
    s64 last_full = end & ~((s64)sb->s_blocksize - 1);
    // Partial blocks at the edges are zeroed in the cache.
    if (first_full > last_full) {
        err = ext4_folio_zero_range(i, offset, end);
    } else {
        err = ext4_folio_zero_range(i, offset, first_full);
        if (!err) err = ext4_folio_zero_range(i, last_full, end);
    }
    if (err) return err;
    if (last_full > first_full) {
        truncate_pagecache_range(i, first_full, last_full - 1);
        err = ext4_change_blocks(i, (u32)(first_full >> bits), (u32)((last_full - first_full) >> bits),
                                 EXT4_RANGE_REMOVE);
        if (err) return err;
    }
    return ext4_size_update(i, 0);
}

long ext4_zero_range(file* f, s64 offset, s64 len, int mode) {
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    s64 end = offset + len;
    s64 new_size = 0;
    if (!(mode & FALLOC_KEEP_SIZE) && end > i->i_size) {
        int e = inode_newsize_ok(i, end);
        if (e) return e;
        new_size = end;
    }
    long err = ext4_journalled_commit_logged(i);
    if (!err) err = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    if (err) return err;
    s64 first_full = (offset + (s64)sb->s_blocksize - 1) & ~((s64)sb->s_blocksize - 1);
    s64 last_full = end & ~((s64)sb->s_blocksize - 1);
    // Edges in pages wholly past the end that stays are left alone: their
    // blocks read as zeroes (holes, or unwritten from the preallocation
    // below), and the write-out stops at the end of the file, so a folio
    // dirtied there would stay dirty until eviction.
    s64 size = max(i->i_size, new_size);
    s64 cached_end = (size + (s64)PAGE_SIZE - 1) & ~((s64)PAGE_SIZE - 1);
    if (first_full != offset || last_full != end) {
        err = ext4_alloc_file_blocks(i, offset, len, 0, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
        if (err) return err;
    }
    if (last_full > first_full) {
        truncate_pagecache_range(i, first_full, last_full - 1);
        // Zeroes written to the disk, or unwritten extents reading as zero.
        unsigned how = (mode & FALLOC_WRITE_ZEROES)
                           ? EXT4_GET_BLOCKS_ZERO
                           : EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN;
        err = ext4_alloc_file_blocks(i, first_full, last_full - first_full, 0,
                                     EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_CREATE | how);
        if (err) return err;
        err = ext4_folio_zero_range(i, offset, min(first_full, cached_end));
        if (!err) err = ext4_folio_zero_range(i, last_full, min(end, cached_end));
    } else {
        err = ext4_folio_zero_range(i, offset, min(end, cached_end));
    }
    // The zeroed edges of a synchronous file are on the disk when the call
    // returns.
    if (!err && (first_full != offset || last_full != end) && ext4_file_wants_sync(f, i))
        err = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    if (err) return err;
    return ext4_size_update(i, new_size, ext4_file_wants_sync(f, i));
}

}  // namespace

// Zeroes [from, to) of the cached file, reading what is on disk first.
// Journalled data is zeroed block by block through the journal.
int ext4_folio_zero_range(inode* i, s64 from, s64 to) {
    if (ext4_data_is_journalled(i)) {
        unsigned bs = (unsigned)i->i_sb->s_blocksize;
        while (from < to) {
            s64 stop = min<s64>(to, (from | (bs - 1)) + 1);
            int err = ext4_journalled_zero_range(i, from, (size_t)(stop - from));
            if (err) return err;
            from = stop;
        }
        return 0;
    }
    while (from < to) {
        folio* f = __filemap_get_folio(i->i_mapping, (unsigned long)(from >> PAGE_SHIFT), PCF_WRITEBEGIN,
                                       mapping_gfp_mask(i->i_mapping));
        if (IS_ERR(f)) return (int)PTR_ERR(f);
        int err = 0;
        if (!folio_test_uptodate(f)) {
            err = ext4_folio_fill(i, f);
            if (!err) folio_mark_uptodate(f);
        }
        s64 fend = folio_pos(f) + (s64)folio_size(f), end = min(fend, to);
        if (!err) {
            folio_zero_segment_clean(f, (size_t)(from - folio_pos(f)), (size_t)(end - folio_pos(f)));
            folio_mark_dirty(f);
        }
        folio_unlock(f);
        folio_put(f);
        if (err) return err;
        from = end;
    }
    return 0;
}

// Preallocation: unwritten extents for the holes of the range; the size
// moves to its end unless kept. A synchronous file commits the change.
static long ext4_fallocate_plain(file* f, int mode, s64 offset, s64 len) {
    inode* i = f->inode;
    s64 new_size = 0;
    if (!(mode & FALLOC_KEEP_SIZE) && (offset + len > i->i_size || offset + len > EXT4_I(i)->i_disksize)) {
        long ret = inode_newsize_ok(i, offset + len);
        if (ret) return ret;
        new_size = offset + len;
    }
    long ret = ext4_alloc_file_blocks(i, offset, len, new_size, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    if (!ret && j && ext4_file_wants_sync(f, i))
        ret = ext4_fc_run_commit(j, EXT4_I(i)->i_sync_tid);
    return ret;
}

long ext4_file_fallocate(file* f, int mode, s64 offset, s64 len) {
    inode* i = f->inode;
    if (mode & ~FALLOC_SUPPORTED) return -EOPNOTSUPP;
    // Write zeroes promises blocks that read as zero without being
    // written over: only a device that unmaps while it zeroes keeps it.
    if ((mode & FALLOC_WRITE_ZEROES) && !((bdev*)i->i_sb->s_bdev)->bd_queue->limits.max_wzeroes_unmap_sectors)
        return -EOPNOTSUPP;
    if ((mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)) && ext4_test_inode_flag(i, EXT4_ENCRYPT_FL))
        return -EOPNOTSUPP;
    if (!S_ISREG(i->i_mode)) return -ENODEV;
    int cerr = ext4_convert_inline_data(i);
    if (cerr) return cerr;
    // Block-mapped files can only have holes punched.
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL) && (mode & 0xFA) != FALLOC_PUNCH_HOLE) return -EOPNOTSUPP;
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    inode_lock(i);
    inode_dio_wait(i);
    long ret = file_modified(f);
    if (mode & (FALLOC_ZERO_RANGE | FALLOC_WRITE_ZEROES | FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE))
        ext4_fc_disqualify(i->i_sb, EXT4_FC_REASON_FALLOC_RANGE, nullptr);
    if (!ret && !(mode & 0xFA)) {
        ret = ext4_fallocate_plain(f, mode, offset, len);
    } else if (!ret) {
        // No read or fault brings pages of the range back meanwhile.
        filemap_invalidate_lock(i->i_mapping);
        switch (mode & 0xFA) {
        case FALLOC_PUNCH_HOLE: ret = ext4_punch_hole(i, offset, len); break;
        case FALLOC_ZERO_RANGE:
        case FALLOC_WRITE_ZEROES: ret = ext4_zero_range(f, offset, len, mode); break;
        case FALLOC_COLLAPSE_RANGE: ret = ext4_collapse_range(f, offset, len); break;
        case FALLOC_INSERT_RANGE: ret = ext4_insert_range(f, offset, len); break;
        default: ret = -EOPNOTSUPP;
        }
        filemap_invalidate_unlock(i->i_mapping);
    }
    inode_unlock(i);
    return ret;
}
