// Writing files: buffered writes that allocate their blocks inside a
// handle, write-out of dirty folios, the ordered-data hooks of the journal,
// truncation, attribute changes, file sync and the eviction of inodes.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/migrate.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/writeback.h>

#include "ext4.h"

char ext4_inline_token, ext4_inline_delayed_token;

// Reads or writes nblocks of the folio from off at block pblk, waiting.
int ext4_folio_io(inode* i, folio* f, size_t off, u64 pblk, unsigned nblocks, u32 op) {
    super_block* sb = i->i_sb;
    bio* b = bio_alloc((bdev*)sb->s_bdev, 1, op, GFP_NOFS);
    b->bi_iter.bi_sector = (sector_t)(pblk << (sb->s_blocksize_bits - 9));
    bio_add_folio_nofail(b, f, (size_t)nblocks << sb->s_blocksize_bits, off);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

// Fills a locked folio from the volume: mapped blocks are read, holes,
// unwritten extents and what lies past the size are zeroes.
int ext4_folio_fill(inode* i, folio* f) {
    super_block* sb = i->i_sb;
    unsigned bs = (unsigned)sb->s_blocksize, nr = (unsigned)(folio_size(f) / bs);
    s64 pos = folio_pos(f), size = i_size_read(i);
    u32 first = (u32)((u64)pos >> sb->s_blocksize_bits);
    for (unsigned k = 0; k < nr;) {
        if (pos + (s64)k * bs >= size) {
            folio_zero_segment_clean(f, (size_t)k * bs, folio_size(f));
            break;
        }
        ext4_map_request map = {};
        map.m_lblk = first + k;
        map.m_len = nr - k;
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) return ret;
        unsigned n = ret > 0 ? (unsigned)ret : 1;
        if (ret > 0 && (map.m_flags & EXT4_MAP_MAPPED)) {
            int err = ext4_folio_io(i, f, (size_t)k * bs, map.m_pblk, n, REQ_OP_READ);
            if (err) return err;
        } else {
            if (ret == 0 && map.m_len > 1) n = min<unsigned>(map.m_len, nr - k);
            folio_zero_segment_clean(f, (size_t)k * bs, (size_t)(k + n) * bs);
        }
        k += n;
    }
    return 0;
}

namespace {

// Before a write into a locked folio that is not up to date: the folio is
// filled from the volume unless the write covers all of it, whose buffers
// the copy makes up to date (the copy then reads nothing it overwrites).
int ext4_folio_fill_for_write(inode* i, folio* f, s64 pos, unsigned len) {
    if (folio_test_uptodate(f) || (pos == folio_pos(f) && len == folio_size(f))) return 0;
    int err = ext4_folio_fill(i, f);
    if (!err) folio_mark_uptodate(f);
    return err;
}

}  // namespace

// The inode's ordered-data record of the journal, made once.
int ext4_inode_ordered_record_attach(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (ei->jinode || !EXT4_SB(i->i_sb)->s_journal) return 0;
    auto* ji = (jbd2_inode*)kzalloc(sizeof(jbd2_inode), GFP_NOFS);
    if (!ji) return -ENOMEM;
    jbd2_inode_init(ji, i);
    spin_lock(&i->i_state_lock);
    if (!ei->jinode) {
        ei->jinode = ji;
        ji = nullptr;
    }
    spin_unlock(&i->i_state_lock);
    kfree(ji);
    return 0;
}

namespace {

bool ext4_inode_can_truncate(inode* i) {
    return S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || (S_ISLNK(i->i_mode) && !ext4_symlink_target_inline(i));
}

// Whether the write got new written blocks: their data must reach the disk
// before the commit that makes them part of the file.
bool ext4_folio_got_new_blocks(inode* i, folio* f, size_t from, size_t to) {
    return ext4_folio_buffers_walk(i, f, from, to, [](buffer_head* bh, u64) {
        return (bh->b_state & (BS_NEW | BS_MAPPED | BS_UNWRITTEN)) == (BS_NEW | BS_MAPPED) ? 1 : 0;
    });
}

// Preallocated blocks that a write reaches are made written under the
// write's handle (the write-out sends only the unwritten blocks it
// allocated itself); 1 without a handle: the caller takes the path that
// has one, and the buffers of the range lose the new mark of this try.
int ext4_folio_unwritten_convert(inode* i, folio* f, size_t from, size_t to, bool may_convert) {
    int r = ext4_folio_buffers_walk(i, f, from, to, [&](buffer_head* bh, u64 block) {
        if (!(bh->b_state & BS_UNWRITTEN)) return 0;
        if (!may_convert) return 1;
        __atomic_fetch_and(&bh->b_state, ~(BS_MAPPED | BS_UNWRITTEN | BS_NEW), __ATOMIC_SEQ_CST);
        int err = ext4_block_cb(i, block, bh, 1);
        __atomic_fetch_and(&bh->b_state, ~BS_NEW, __ATOMIC_SEQ_CST);
        return err;
    });
    if (r == 1)
        ext4_folio_buffers_walk(i, f, from, to, [](buffer_head* bh, u64) {
            __atomic_fetch_and(&bh->b_state, ~BS_NEW, __ATOMIC_SEQ_CST);
            return 0;
        });
    return r;
}

// Gives the folio's blocks of [pos, pos + len) disk space under the handle;
// the folio is read in first unless the write covers it.
int ext4_write_prepare(handle_t* h, inode* i, folio* f, s64 pos, unsigned len) {
    int err = ext4_folio_fill_for_write(i, f, pos, len);
    if (err) return err;
    size_t from = (size_t)(pos - folio_pos(f)), to = from + len;
    err = ext4_folio_blocks_prepare(h, f, pos, len, ext4_block_cb);
    if (!err) err = ext4_folio_unwritten_convert(i, f, from, to, true);
    if (!err && EXT4_I(i)->jinode && ext4_handle_valid(h) &&
        ext4_inode_data_journaling_mode(i) == EXT4_INODE_ORDERED_DATA_MODE && ext4_folio_got_new_blocks(i, f, from, to))
        err = jbd2_inode_track_write_range(h, EXT4_I(i)->jinode, pos, len);
    // Journalled data: the write changes the buffers inside the handle.
    if (!err && ext4_data_is_journalled(i) && ext4_handle_valid(h))
        err = ext4_folio_buffers_walk(i, f, from, to, [&](buffer_head* bh, u64) {
            if (ext4_bh_is_unmapped(bh)) return 0;
            return __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0);
        });
    if (err) ext4_zero_new_buffers(h, i, f, from, to);
    return err;
}

int ext4_write_begin(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata) {
    inode* i = m->host;
    super_block* sb = i->i_sb;
    int err = ext4_fs_stopped_errno(sb);
    if (err) return err;
    err = ext4_inode_ordered_record_attach(i);
    if (err) return err;
    // Small files keep their bytes inline; larger writes move them to a
    // block first.
    err = ext4_inline_write_begin(i, m, pos, len, out);
    if (err) {
        if (err == 1) *fsdata = &ext4_inline_token;
        return err < 0 ? err : 0;
    }
    int credits = ext4_credits_for_page_write(i, ext4_journal_page_blocks(i)) + 1;
    int retries = 0;
    for (;;) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, credits, 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
        if (IS_ERR(f)) {
            ext4_handle_end(__func__, __LINE__, h);
            return (int)PTR_ERR(f);
        }
        folio_wait_stable(f);
        err = ext4_write_prepare(h, i, f, pos, len);
        if (!err) {
            *fsdata = h;
            *out = f;
            return 0;
        }
        folio_unlock(f);
        bool past_end = pos + len > i_size_read(i);
        if (past_end && ext4_inode_can_truncate(i)) ext4_orphan_add(h, i);
        ext4_handle_end(__func__, __LINE__, h);
        if (past_end) {
            ext4_failed_write_truncate(i);
            if (i->i_nlink) ext4_orphan_del(nullptr, i);
        }
        if (err == -EAGAIN || (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries))) {
            folio_put(f);
            continue;
        }
        folio_put(f);
        return err;
    }
}

int ext4_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f, void* fsdata) {
    inode* i = m->host;
    if (fsdata == &ext4_inline_token) return ext4_write_inline_data_end(i, pos, len, copied, f);
    auto* h = (handle_t*)fsdata;
    s64 old_size = i_size_read(i);
    copied = block_finish_write(pos, len, copied, f);
    bool changed = ext4_write_sizes_raise(i, pos + copied);
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    int err = changed ? ext4_mark_inode_dirty(h, i) : 0;
    return ext4_write_end_finish(h, i, pos, len, copied, err);
}

}  // namespace

int ext4_write_end_finish(handle_t* h, inode* i, s64 pos, unsigned len, unsigned copied, int err) {
    // Blocks allocated for what was not copied must not stay past the end.
    bool past_end = pos + len > i_size_read(i);
    if (past_end && ext4_inode_can_truncate(i)) ext4_orphan_add(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    if (past_end) {
        ext4_failed_write_truncate(i);
        if (i->i_nlink) ext4_orphan_del(nullptr, i);
    }
    return err ? err : (int)copied;
}

namespace {

// ---- delayed allocation ----

// The token write_begin hands write_end for a delayed-allocation write (an
// ordinary one hands its handle).
char ext4_da_token;

// Whether delayed allocation should not be used now: free space is short
// next to what dirty data has reserved.
bool ext4_nonda_switch(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    s64 free, dirty;
    {
        spinlock_guard g(&sbi->s_counters_lock);
        free = sbi->s_freeclusters_counter;
        dirty = sbi->s_dirtyclusters_counter;
    }
    if (dirty && free < 2 * dirty) try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
    return 2 * free < 3 * dirty || free < dirty;
}

bool ext4_use_delalloc(inode* i) {
    return test_opt(i->i_sb, EXT4_MOUNT_DELALLOC) &&
           ext4_inode_data_journaling_mode(i) != EXT4_INODE_JOURNAL_DATA_MODE && !ext4_nonda_switch(i->i_sb);
}

}  // namespace

int ext4_da_reserve_clusters(inode* i, u32 n) {
    int err = ext4_free_clusters_claim(EXT4_SB(i->i_sb), n, 0);
    if (err) return err;
    spin_lock(&i->i_state_lock);
    EXT4_I(i)->i_reserved_data_blocks += n;
    spin_unlock(&i->i_state_lock);
    return 0;
}

// The hole [lblk, lblk+n) becomes delayed blocks with the clusters they
// need reserved. On bigalloc a cluster that already holds delayed blocks
// needs nothing more, and one allocated already needs nothing but a
// pending note. The caller holds the data lock.
int ext4_da_reserve_hole(inode* i, u32 lblk, u32 n) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u32 last = lblk + n - 1;
    u32 clusters = n;
    bool first_allocated = false, last_allocated = false;
    if (sbi->s_cluster_ratio > 1) {
        int state = ext4_clu_alloc_state(i, lblk);
        if (state < 0) return state;
        clusters = (last >> sbi->s_cluster_bits) - (lblk >> sbi->s_cluster_bits) + (state == 0);
        first_allocated = state == 2;
        if ((last >> sbi->s_cluster_bits) != (lblk >> sbi->s_cluster_bits)) {
            state = ext4_clu_alloc_state(i, last);
            if (state < 0) return state;
            if (state) {
                clusters--;
                last_allocated = state == 2;
            }
        }
    }
    if (clusters) {
        int err = ext4_da_reserve_clusters(i, clusters);
        if (err) return err;
    }
    int err = ext4_es_insert_delayed(i, lblk, n, first_allocated, last_allocated);
    if (err && clusters) ext4_da_release_space(i, clusters);
    return err;
}

// A failed write leaves nothing past the size: no cached folio, no block
// and no delayed reservation.
void ext4_failed_write_truncate(inode* i) {
    page_cache_mapping* m = i->i_mapping;
    filemap_invalidate_lock(m);
    truncate_pagecache(i, i_size_read(i));
    ext4_truncate(i);
    filemap_invalidate_unlock(m);
}

namespace {

int ext4_da_write_begin(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata) {
    inode* i = m->host;
    super_block* sb = i->i_sb;
    if (!ext4_use_delalloc(i)) return ext4_write_begin(cb, m, pos, len, out, fsdata);
    int err = ext4_fs_stopped_errno(sb);
    if (err) return err;
    err = ext4_inode_ordered_record_attach(i);
    if (err) return err;
    // Small files keep their bytes inline; a larger write moves them into
    // delayed blocks of folio 0 first.
    void* token = &ext4_da_token;
    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        err = ext4_generic_write_inline_data(m, i, pos, len, out, &token, true);
        if (err) {
            if (err == 1) *fsdata = &ext4_inline_token;
            return err < 0 ? err : 0;
        }
    }
    int retries = 0;
    for (;;) {
        folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
        if (IS_ERR(f)) return (int)PTR_ERR(f);
        err = ext4_folio_fill_for_write(i, f, pos, len);
        size_t from = (size_t)(pos - folio_pos(f));
        if (!err) err = ext4_folio_blocks_prepare(nullptr, f, pos, len, ext4_delalloc_block_prep_cb);
        int r = err ? err : ext4_folio_unwritten_convert(i, f, from, from + len, false);
        if (r == 0) {
            *fsdata = token;
            *out = f;
            return 0;
        }
        folio_unlock(f);
        folio_put(f);
        // Preallocated blocks are made written under a handle.
        if (r == 1) return ext4_write_begin(cb, m, pos, len, out, fsdata);
        if (pos + len > i_size_read(i)) ext4_failed_write_truncate(i);
        if (r == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
        return r;
    }
}

// Whether the folio's buffer that holds the byte at pos has a written
// disk block: mapped, neither delayed nor unwritten.
bool buffer_written_at(folio* f, s64 pos, unsigned bits) {
    buffer_head* bh = folio_buffers(f);
    for (u64 k = (u64)(pos - folio_pos(f)) >> bits; k; k--) bh = bh->b_ring_next;
    unsigned long st = READ_ONCE(bh->b_state);
    return (st & BS_MAPPED) && !(st & (BS_DELAYED | BS_UNWRITTEN));
}

int ext4_da_write_end(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                      void* fsdata) {
    if (fsdata != &ext4_da_token && fsdata != &ext4_inline_delayed_token)
        return ext4_write_end(cb, m, pos, len, copied, f, fsdata);
    inode* i = m->host;
    if (!folio_buffers(f)) {
        folio_unlock(f);
        folio_put(f);
        return -EIO;
    }
    s64 old_size = i_size_read(i);
    copied = block_finish_write(pos, len, copied, f);
    s64 last = pos + copied;
    bool grew = false;
    if (last > i_size_read(i)) {
        i_size_write(i, last);
        // The on-disk size moves here only over an allocated, written last
        // block; over delayed or unwritten ones the write-out moves it. The
        // buffer tells, not the extent: a block whose write-out is in
        // flight is still unwritten in the tree until its completion, yet
        // the write-out that will carry these bytes maps nothing more.
        if (copied && buffer_written_at(f, last - 1, i->i_sb->s_blocksize_bits)) grew = ext4_disksize_raise(i, last);
    }
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    int err = 0;
    if (grew) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 1, 0);
        if (IS_ERR(h)) {
            err = (int)PTR_ERR(h);
        } else {
            err = ext4_mark_inode_dirty(h, i);
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            if (!err) err = e2;
        }
    }
    // What a short copy reserved past the end goes again.
    if (copied < len && pos + len > i_size_read(i)) ext4_failed_write_truncate(i);
    return err ? err : (int)copied;
}

}  // namespace

// The clusters of delayed blocks that got disk space leave the reservation.
void ext4_da_update_reserve_space(inode* i, u32 used, bool claim) {
    (void)claim;  // the allocator has counted the blocks in the inode already
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&i->i_state_lock);
    if (used > ei->i_reserved_data_blocks) {
        spin_unlock(&i->i_state_lock);
        ext4_warning(i->i_sb, "%s: ino %llu, used %d with only %d reserved data blocks", "ext4_da_update_reserve_space",
                     (unsigned long long)i->i_number, (int)used, (int)ei->i_reserved_data_blocks);
        spin_lock(&i->i_state_lock);
        used = min(used, ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= used;
    bool none_left = !ei->i_reserved_data_blocks;
    spin_unlock(&i->i_state_lock);
    ext4_dirty_clusters_sub(i->i_sb, used);
    // The allocation that used the last reserved blocks of a file nobody
    // writes any more gives its preallocations back (the caller holds
    // i_data_sem exclusive), as the last writer's close would have.
    if (none_left && !atomic_read(&i->i_writers)) ext4_discard_preallocations(i);
}

// Delayed blocks that went without allocation give their clusters back.
void ext4_da_release_space(inode* i, u32 to_free) {
    if (!to_free) return;
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&i->i_state_lock);
    if (to_free > ei->i_reserved_data_blocks) {
        spin_unlock(&i->i_state_lock);
        ext4_warning(i->i_sb, "ext4_da_release_space: ino %llu, to_free %d with only %d reserved data blocks",
                     (unsigned long long)i->i_number, (int)to_free, (int)ei->i_reserved_data_blocks);
        spin_lock(&i->i_state_lock);
        to_free = min(to_free, ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= to_free;
    spin_unlock(&i->i_state_lock);
    ext4_dirty_clusters_sub(i->i_sb, to_free);
}

int ext4_journal_finish_data(jbd2_inode* ji) {
    if (ji->i_dirty_end <= ji->i_dirty_start) return 0;
    return filemap_wait_range_keep_errors(ji->i_vfs_inode->i_mapping, ji->i_dirty_start << 12,
                                          (ji->i_dirty_end << 12) - 1);
}

// A swap file's extents, from the report mappings of its blocks.
static int ext4_swapfile_activate_cb(swap_device* sis, file* f, unsigned long* span) {
    return iomap_swapfile_activate(sis, f, span, &ext4_block_report_map_ops);
}

// The folio and the buffers a write prepared become dirty together.
static bool ext4_dirty_folio(page_cache_mapping* m, folio* f) { return block_dirty_folio(m, f); }

static void ext4_invalidate_folio(folio* f, size_t offset, size_t length) {
    buffer_head* head = folio_buffers(f);
    WARN_ON_ONCE(head && head->b_fs_private);
    block_invalidate_folio(f, offset, length);
}

// A folio whose buffers the journal still needs (in a transaction, or
// logged and not yet written home) stays, and so does a checked one.
static bool ext4_release_folio(folio* f, gfp_t) {
    BUG_ON(!folio_test_locked(f));
    if (ext4_folio_test_checked(f)) return false;
    if (!folio_buffers(f)) return true;
    page_cache_mapping* m = folio_mapping(f);
    jbd2_journal* j = m ? EXT4_SB(m->host->i_sb)->s_journal : nullptr;
    return j ? jbd2_folio_try_release_buffers(j, f) : folio_release_buffers(f);
}

// Files written with delayed allocation, files that allocate at
// write_begin, and files whose data goes through the journal.
const mapping_operations ext4_delalloc_mapping_ops = {
    .read_folio = ext4_read_one_folio,
    .write_pages = ext4_write_pages,
    .dirty_folio = ext4_dirty_folio,
    .readahead = ext4_readahead_folios,
    .write_begin = ext4_da_write_begin,
    .write_end = ext4_da_write_end,
    .invalidate_folio = ext4_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .range_uptodate = block_range_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .map_block = ext4_block_number_query,
    .swap_activate = ext4_swapfile_activate_cb,
};

const mapping_operations ext4_ordered_mapping_ops = {
    .read_folio = ext4_read_one_folio,
    .write_pages = ext4_write_pages,
    .dirty_folio = ext4_dirty_folio,
    .readahead = ext4_readahead_folios,
    .write_begin = ext4_write_begin,
    .write_end = ext4_write_end,
    .invalidate_folio = ext4_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .range_uptodate = block_range_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .map_block = ext4_block_number_query,
    .swap_activate = ext4_swapfile_activate_cb,
};

const mapping_operations ext4_journalled_mapping_ops = {
    .read_folio = ext4_read_one_folio,
    .write_pages = ext4_write_pages,
    .dirty_folio = ext4_journalled_dirty_folio,
    .readahead = ext4_readahead_folios,
    .write_begin = ext4_write_begin,
    .write_end = ext4_journalled_write_end,
    .invalidate_folio = ext4_journalled_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio_norefs,
    .range_uptodate = block_range_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .map_block = ext4_block_number_query,
    .swap_activate = ext4_swapfile_activate_cb,
};

// ---- truncation ----

// Zeroes from `from` to the end of its block (not past `end`), so that a
// later extension reads zeroes there. A written block that was zeroed is
// ordered data of the running transaction: the commit that records the new
// size waits for it.
int ext4_block_zero_eof(inode* i, s64 from, s64 end) {
    unsigned bs = (unsigned)i->i_sb->s_blocksize;
    size_t off = (size_t)(from & (bs - 1));
    if (!off || from >= end || (EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL)) return 0;
    size_t len = (size_t)min<s64>(bs - off, end - from);
    if (ext4_data_is_journalled(i)) return ext4_journalled_zero_range(i, from, len);
    folio* f = __filemap_get_folio(i->i_mapping, (unsigned long)(from >> PAGE_SHIFT), PCF_WRITEBEGIN,
                                   mapping_gfp_mask(i->i_mapping));
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    int err = 0;
    if (!folio_test_uptodate(f)) {
        err = ext4_folio_fill(i, f);
        if (!err) folio_mark_uptodate(f);
    }
    if (!err) {
        size_t in = (size_t)(from - folio_pos(f));
        folio_zero_segment_clean(f, in, in + len);
        folio_mark_dirty(f);
    }
    folio_unlock(f);
    folio_put(f);
    if (err || ext4_inode_data_journaling_mode(i) != EXT4_INODE_ORDERED_DATA_MODE || !EXT4_I(i)->jinode) return err;
    ext4_map_request map = {};
    map.m_lblk = (u32)((u64)from >> i->i_sb->s_blocksize_bits);
    map.m_len = 1;
    if (ext4_map_blocks(nullptr, i, &map, 0) <= 0 || !(map.m_flags & EXT4_MAP_MAPPED)) return 0;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 1, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (ext4_handle_valid(h)) err = jbd2_inode_track_write_range(h, EXT4_I(i)->jinode, from, (s64)len);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// Raises the on-disk size to new_size when it is below; the caller holds the
// inode lock of a regular file. True when it grew.
bool ext4_disksize_raise(inode* i, s64 new_size) {
    WARN_ON_ONCE(S_ISREG(i->i_mode) && !rwsem_is_locked(&i->i_rwsem));
    bool grew = false;
    down_write(&EXT4_I(i)->i_data_sem);
    if (new_size > EXT4_I(i)->i_disksize) {
        spin_lock(&i->i_state_lock);
        EXT4_I(i)->i_disksize = new_size;
        spin_unlock(&i->i_state_lock);
        grew = true;
    }
    up_write(&EXT4_I(i)->i_data_sem);
    return grew;
}

// After a write that ended at last: the size and the on-disk size raised to
// it; true when either changed (the inode then wants marking dirty).
bool ext4_write_sizes_raise(inode* i, s64 last) {
    bool changed = false;
    if (last > i_size_read(i)) {
        i_size_write(i, last);
        changed = true;
    }
    if (ext4_disksize_raise(i, last)) changed = true;
    return changed;
}

// Starts the write-out of a file with delayed blocks, which gives them
// disk space; nothing waits for it.
void ext4_delalloc_flush_start(inode* i) {
    if (READ_ONCE(EXT4_I(i)->i_reserved_data_blocks)) filemap_flush(i->i_mapping);
}

// Frees the blocks past i_size.
int ext4_truncate(inode* i) {
    if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) return 0;
    bool extents = ext4_test_inode_flag(i, EXT4_EXTENTS_FL);
    // Inline files shrink in place; a fast symbolic link keeps its text
    // in the block array.
    if (ext4_inline_data_present(i) && !ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA) &&
        xa_marked(&i->i_mapping->pages, CACHE_MARK_DIRTY)) {
        // The contents wait in delayed blocks of folio 0: the write-out
        // that gives them their block comes first, the cut follows.
        int err = filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX);
        if (err) return err;
    }
    if (ext4_inline_data_present(i)) {
        int has_inline = 0;
        int err = ext4_inline_data_truncate(i, &has_inline);
        if (err || has_inline) return err;
        extents = ext4_test_inode_flag(i, EXT4_EXTENTS_FL);
    }
    if (!extents && (ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL) || (S_ISLNK(i->i_mode) && ext4_symlink_target_inline(i))))
        return 0;
    super_block* sb = i->i_sb;
    int credits = extents ? ext4_credits_for_page_write(i, 1) : ext4_ind_truncate_credits(i);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, credits, 8);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    // Without its orphan entry a crash in the middle could not be finished
    // at the next mount: the blocks and the on-disk size then stay.
    int err = ext4_orphan_add(h, i);
    if (!err) {
        u32 start = (u32)(((u64)i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
        ext4_fc_note_inode(h, i);
        ext4_fc_note_range(h, i, start, EXT4_MAX_LBLK - 1);
        spin_lock(&i->i_state_lock);
        EXT4_I(i)->i_disksize = i->i_size;
        spin_unlock(&i->i_state_lock);
        // An allocation holds its preallocation in use under the data lock:
        // taken first, no record is found busy.
        down_write(&EXT4_I(i)->i_data_sem);
        ext4_discard_preallocations(i);
        ext4_es_remove(i, start, EXT4_MAX_LBLK - start);
        if (extents) err = ext4_ext_truncate(h, i);
        else ext4_ind_cut_tail(h, i);
        up_write(&EXT4_I(i)->i_data_sem);
        if (!err && ext4_inode_is_sync(i) && ext4_handle_valid(h)) h->h_sync = 1;
    }
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(i, now);
    if (i->i_nlink) ext4_orphan_del(h, i);
    int e3 = ext4_mark_inode_dirty(h, i);
    if (!err) err = e3;
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// Switches the journalling of a file's data on or off: its data is written
// and dropped from the cache first, and no write-out or journal update runs
// while the flag changes; switching off empties the journal first, so that
// no journalled copy of the data can be replayed over later writes. Data is
// journalled only without delayed allocation (the flag is kept otherwise).
int ext4_change_inode_journal_flag(inode* i, bool on) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    jbd2_journal* j = sbi->s_journal;
    if (!j) return 0;
    if (jbd2_is_aborted(j)) return -EROFS;
    inode_dio_wait(i);
    page_cache_mapping* m = i->i_mapping;
    filemap_invalidate_lock(m);
    int err = (int)filemap_write_and_wait_range(m, 0, INT64_MAX);
    if (err) {
        filemap_invalidate_unlock(m);
        return err;
    }
    truncate_inode_pages(m, 0);
    unsigned nofs = ext4_writepages_lock(sb);
    jbd2_updates_block(j);
    if (on) {
        __atomic_fetch_or(&EXT4_I(i)->i_flags, (unsigned long)EXT4_JOURNAL_DATA_FL, __ATOMIC_SEQ_CST);
    } else {
        err = jbd2_flush_log(j, 0);
        if (!err) __atomic_fetch_and(&EXT4_I(i)->i_flags, ~(unsigned long)EXT4_JOURNAL_DATA_FL, __ATOMIC_SEQ_CST);
    }
    if (!err) ext4_select_aops(i);
    jbd2_updates_unblock(j);
    ext4_writepages_unlock(sb, nofs);
    filemap_invalidate_unlock(m);
    if (err) return err;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 1, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    ext4_fc_disqualify(sb, EXT4_FC_REASON_JOURNAL_FLAG_CHANGE, h);
    err = ext4_mark_inode_dirty(h, i);
    if (ext4_handle_valid(h)) h->h_sync = 1;
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
    return err;
}

int ext4_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    inode* i = d_inode(d);
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    if ((EXT4_I(i)->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL)) && (a->valid & ~(AV_ATIME | AV_ATIME_SET)))
        return -EPERM;
    err = setattr_prepare(idmap, d, a);
    if (err) return err;
    if ((a->valid & AV_SIZE) && S_ISREG(i->i_mode) && a->size != i->i_size) {
        // Inline contents stay in the inode while the size fits there.
        if (ext4_inline_data_present(i) && a->size > EXT4_I(i)->i_inline_size) err = ext4_convert_inline_data(i);
        if (err) return err;
        if (a->size > i->i_sb->s_maxbytes) return -EFBIG;
        inode_dio_wait(i);
        s64 old = i->i_size;
        unsigned bmask = (unsigned)i->i_sb->s_blocksize - 1;
        if ((a->size | old) & bmask) {
            err = ext4_inode_ordered_record_attach(i);
            if (err) return err;
        }
        if (!ext4_inline_data_present(i)) {
            // The block that holds the new end, or the old one when the file
            // grows, is zeroed past it.
            err = a->size < old ? ext4_block_zero_eof(i, a->size, INT64_MAX) : ext4_block_zero_eof(i, old, a->size);
            if (err) return err;
        }
        // A file replaced by truncation is written out when it is closed.
        if (a->size == 0 && !test_opt(i->i_sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
            ext4_set_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE);
        if (a->size < old && ext4_data_is_journalled(i)) {
            // The committing transaction may still log the new last block.
            i_size_write(i, a->size);
            ext4_journalled_wait_tail(i);
        }
        truncate_setsize(i, a->size);
        if (a->size < old) {
            err = ext4_truncate(i);
            if (err) return err;
        } else {
            handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 3, 0);
            if (IS_ERR(h)) return (int)PTR_ERR(h);
            spin_lock(&i->i_state_lock);
            EXT4_I(i)->i_disksize = a->size;
            spin_unlock(&i->i_state_lock);
            timespec64 now = inode_set_ctime_current(i);
            inode_set_mtime_to_ts(i, now);
            ext4_mark_inode_dirty(h, i);
            ext4_handle_end(__func__, __LINE__, h);
        }
    } else if ((a->valid & AV_SIZE) && S_ISREG(i->i_mode)) {
        // The same size: the blocks preallocated past it go.
        err = ext4_truncate(i);
        if (err) return err;
    }
    setattr_copy(idmap, i, a);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 3, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    err = ext4_mark_inode_dirty(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    // A new mode reaches the access ACL's entries.
    if (!err && !e2 && (a->valid & AV_MODE)) err = posix_acl_chmod(idmap, d, i->i_mode);
    return err ? err : e2;
}

// ---- eviction ----

void ext4_evict_inode(inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_ea_inode_list* ea_list = nullptr;
    if (ei->i_flags & EXT4_EA_INODE_FL) ext4_xattr_inode_forget(i);
    if (ei->jinode && EXT4_SB(sb)->s_journal && i->i_nlink == 0 && !is_bad_inode(i))
        jbd2_inode_truncate_begin(EXT4_SB(sb)->s_journal, ei->jinode, 0);
    // A linked inode going with data never written out loses it.
    if (i->i_nlink && !ext4_fs_stopped_errno(sb) && xa_marked(&i->i_own_mapping.pages, CACHE_MARK_DIRTY))
        ext4_warning(sb, "data will be lost");
    truncate_inode_pages_final(&i->i_own_mapping);
    if (i->i_nlink == 0 && !is_bad_inode(i) && !(sb->s_flags & SB_RDONLY) && !ext4_fs_stopped_errno(sb)) {
        int credits = ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? 3 * ext_depth(i) + 16 : 16;
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, credits, 8);
        if (!IS_ERR(h)) {
            if (ext4_inode_is_sync(i) && ext4_handle_valid(h)) h->h_sync = 1;
            i->i_size = 0;
            // A step that fails keeps the inode number and whatever it
            // still holds: the on-disk orphan entry brings it back at the
            // next mount instead of a freed inode owning blocks.
            int err = ext4_mark_inode_dirty(h, i);
            if (err) {
                ext4_warning(sb, "couldn't mark inode dirty (err %d)", err);
            } else if ((err = ext4_truncate(i))) {
                ext4_error(sb, "couldn't truncate inode %llu (err %d)", (unsigned long long)i->i_number, err);
            } else if ((err = ext4_xattr_delete_inode(h, i, &ea_list, 32))) {
                ext4_warning(sb, "xattr delete (err %d)", err);
            }
            if (!err) {
                ext4_orphan_del(h, i);
                ei->i_dtime = (u32)ktime_get_real_seconds();
                if (ext4_mark_inode_dirty(h, i) == 0) ext4_free_inode(h, i);
            }
            ext4_handle_end(__func__, __LINE__, h);
            // The attribute inodes that lost their last reference go now.
            ext4_ea_inode_list_free(ea_list);
        } else {
            ext4_report_errno_error(sb, __func__, __LINE__, (int)PTR_ERR(h));
            ext4_orphan_del(nullptr, i);
        }
    }
    // An inode that was not deleted here leaves the in-memory orphan list
    // all the same; the on-disk chain keeps it for the next mount.
    if (!list_empty(&ei->i_orphan)) ext4_orphan_del(nullptr, i);
    ext4_inode_release_state(i);
}

// The in-memory ext4 state of an inode that goes: its journal record, its
// preallocations, its fast-commit tracking (last: the changes of the
// eviction itself were noted too), its hash and its extent-status entries.
void ext4_inode_release_state(inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    if (ei->jinode) {
        if (EXT4_SB(sb)->s_journal) jbd2_inode_release(EXT4_SB(sb)->s_journal, ei->jinode);
        kfree(ei->jinode);
        ei->jinode = nullptr;
    }
    ext4_discard_preallocations(i);
    // Conversions of its finished write-outs are done before it goes.
    flush_work(&ei->i_rsv_conversion_work);
    ext4_fc_forget_inode(i);
    clear_inode(i);
    if (!hlist_unhashed(&i->i_hash_link)) __remove_inode_hash(i);
    ext4_es_remove(i, 0, EXT4_MAX_LBLK);
}

// ---- stores through shared mappings ----

namespace {

// Delayed allocation of a mapped folio's blocks: 0 with the folio locked,
// 1 when preallocated blocks need the path with a handle, or an error.
int ext4_mapped_write_delalloc(inode* i, folio* f) {
    folio_lock(f);
    s64 size = i_size_read(i);
    if (folio_mapping(f) != i->i_mapping || folio_pos(f) >= size) {
        folio_unlock(f);
        return -EFAULT;
    }
    unsigned len = (unsigned)min<s64>((s64)folio_size(f), size - folio_pos(f));
    int err = ext4_folio_blocks_prepare(nullptr, f, folio_pos(f), len, ext4_delalloc_block_prep_cb);
    if (!err) err = ext4_folio_unwritten_convert(i, f, 0, len, false);
    if (err) {
        folio_unlock(f);
        return err;
    }
    block_commit_write(f, 0, len);
    folio_mark_dirty(f);
    folio_wait_stable(f);
    return 0;
}

// The same under a handle, or without one when every block inside the
// file has written disk space already.
int ext4_mapped_write_blocks(inode* i, folio* f) {
    super_block* sb = i->i_sb;
    int retries = 0;
    for (;;) {
        folio_lock(f);
        s64 size = i_size_read(i);
        if (folio_mapping(f) != i->i_mapping || folio_pos(f) >= size) {
            folio_unlock(f);
            return -EFAULT;
        }
        unsigned len = (unsigned)min<s64>((s64)folio_size(f), size - folio_pos(f));
        // Preallocated blocks count as unmapped: they are made written here.
        // Journalled data always takes the handle: the stores must be
        // logged, or no write-out would ever write them.
        bool journalled = ext4_data_is_journalled(i);
        if (!journalled && folio_buffers(f) && !ext4_folio_buffers_walk(i, f, 0, len, [](buffer_head* bh, u64) {
                return ext4_bh_is_unmapped(bh) || (bh->b_state & BS_UNWRITTEN) ? 1 : 0;
            })) {
            folio_wait_stable(f);
            return 0;
        }
        folio_unlock(f);
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page,
                                              ext4_credits_for_page_write(i, ext4_journal_page_blocks(i)), 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        folio_lock(f);
        int err = 0;
        if (folio_mapping(f) != i->i_mapping || folio_pos(f) >= i_size_read(i)) err = -EFAULT;
        if (!err) err = ext4_write_prepare(h, i, f, folio_pos(f), len);
        if (!err && journalled && ext4_handle_valid(h)) {
            err = ext4_folio_journal_buffers(h, f, len);
        } else if (!err) {
            block_commit_write(f, 0, len);
            folio_mark_dirty(f);
        }
        ext4_handle_end(__func__, __LINE__, h);
        if (!err) {
            folio_wait_stable(f);
            return 0;
        }
        folio_unlock(f);
        if (err == -EAGAIN || (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries))) continue;
        return err;
    }
}

}  // namespace

// The first store into a mapped folio: its blocks inside the file get
// disk space (or a delayed reservation), so that write-out has somewhere
// to put them.
unsigned ext4_mapped_write_fault(fault_record* rec) {
    file* fl = rec->area->vm_file;
    page_cache_mapping* m = fl->mapping;
    inode* i = m->host;
    super_block* sb = i->i_sb;
    folio* f = page_folio(rec->page_);
    if (EXT4_I(i)->i_flags & EXT4_IMMUTABLE_FL) return VM_FAULT_BUS_ERROR;
    sb_start_pagefault(sb);
    file_update_time(fl);
    filemap_invalidate_lock_shared(m);
    int err = ext4_fs_stopped_errno(sb);
    if (!err) err = ext4_inode_ordered_record_attach(i);
    if (!err) err = ext4_convert_inline_data(i);
    if (!err && ext4_use_delalloc(i)) {
        int retries = 0;
        do {
            err = ext4_mapped_write_delalloc(i, f);
        } while (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries));
    } else if (!err) {
        err = 2;
    }
    if (err == 1 || err == 2) err = ext4_mapped_write_blocks(i, f);
    filemap_invalidate_unlock_shared(m);
    sb_end_pagefault(sb);
    if (!err) return VM_FAULT_PAGE_LOCKED;
    if (err == -EFAULT || err == -EAGAIN) return VM_FAULT_PTE_INSTALLED;
    return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_BUS_ERROR;
}

const vm_area_operations ext4_file_mapped_area_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ext4_mapped_write_fault,
};
