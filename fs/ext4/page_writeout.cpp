// Write-out of dirty folios. Runs of blocks that still need disk space
// (delayed or unwritten buffers) are gathered into one extent at a time
// over locked folios, the extent is allocated under a journal handle, and
// every folio whose blocks are all mapped goes to the I/O layer at once.
// Folios whose blocks are mapped already go out in a first pass that
// starts no handle. Each handle pass has one I/O end record, which also
// carries the handle reserved for converting its unwritten blocks.
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/writeback.h>

#include "ext4.h"

namespace {

// The most blocks one extent gathers: the allocator sees large requests,
// and one handle's credits cover them.
constexpr u32 kMaxExtentBlocks = 2048;

struct ext4_writeout_ctx {
    inode* inode;
    wb_control* wbc;
    s64 start_pos;  // first byte not submitted yet
    s64 next_pos;   // byte after the last folio taken into the extent
    s64 end_pos;    // last byte of the range
    ext4_map_request map;  // the extent: m_flags hold its buffers' state
    ext4_write_submit io;
    bool may_allocate, do_map, scanned_until_end;
};

constexpr unsigned long kExtentState = BS_DELAYED | BS_UNWRITTEN;

page_cache_mapping* ctx_mapping(ext4_writeout_ctx* ctx) { return ctx->inode->i_mapping; }

xa_mark_t ctx_tag(const ext4_writeout_ctx* ctx) {
    return (ctx->wbc->sync_mode == WB_SYNC_ALL || ctx->wbc->tagged_writepages) ? CACHE_MARK_TOWRITE : CACHE_MARK_DIRTY;
}

// Whether buffered data of the inode goes into unwritten extents that its
// write completion converts (so that a crash before the data is on disk
// leaves zeroes, not old blocks).
bool ext4_unwritten_buffered_writes(inode* i) {
    return test_opt(i->i_sb, EXT4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(i->i_mode) &&
           ext4_test_inode_flag(i, EXT4_EXTENTS_FL) && !ext4_data_is_journalled(i) &&
           test_opt(i->i_sb, EXT4_MOUNT_DELALLOC);
}

// Dirty buffers inside the file that do not know their block (a folio
// dirtied without its buffers being mapped, as zeroing in the cache does)
// learn it from the extent status, so that their data is written, and a
// folio without buffers gets them. Unknown data is never dropped.
void ext4_folio_buffers_learn(inode* i, folio* f) {
    buffer_head* head = folio_get_or_create_buffers(f, i, 0);
    super_block* sb = i->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    u64 blocks = (u64)(i_size_read(i) + (s64)sb->s_blocksize - 1) >> bits;
    u64 lblk = (u64)folio_pos(f) >> bits;
    buffer_head* bh = head;
    do {
        unsigned long st = READ_ONCE(bh->b_state);
        if (lblk < blocks && (st & BS_DIRTY) && !(st & (BS_MAPPED | BS_DELAYED))) {
            ext4_map_request map = {};
            map.m_lblk = (u32)lblk;
            map.m_len = 1;
            int ret = ext4_map_blocks(nullptr, i, &map, 0);
            if (ret > 0) {
                ext4_bh_set_mapping(bh, sb, map.m_pblk);
                ext4_bh_copy_map_flags(bh, map.m_flags | EXT4_MAP_MAPPED);
            } else if (ret == 0 && (map.m_flags & EXT4_MAP_DELAYED)) {
                u64 fake = ext4_sb_blocks_count(EXT4_SB(sb)->s_es) > ~0ull - 65535 ? ~0ull : ~0ull - 65535;
                ext4_bh_set_mapping(bh, sb, fake);
                __atomic_fetch_or(&bh->b_state, BS_NEW | BS_DELAYED, __ATOMIC_SEQ_CST);
            }
        }
        lblk++;
        bh = bh->b_ring_next;
    } while (bh != head);
}

// The folio goes to the I/O layer; the length to write stops at i_size
// (sampled after the folio was cleaned, so that a racing extension of the
// file redirties it).
void writeout_submit_folio(ext4_writeout_ctx* ctx, folio* f) {
    BUG_ON(folio_pos(f) != ctx->start_pos);
    folio_clear_dirty_for_io(f);
    s64 size = i_size_read(ctx->inode);
    size_t len = folio_size(f);
    if (folio_pos(f) + (s64)len > size) len = size > folio_pos(f) ? (size_t)(size - folio_pos(f)) : 0;
    ext4_folio_submit_write(&ctx->io, f, len);
}

void writeout_folio_done(ext4_writeout_ctx* ctx, folio* f) {
    ctx->start_pos += (s64)folio_size(f);
    ctx->wbc->nr_to_write -= (long)folio_nr_pages(f);
    folio_unlock(f);
}

// Takes a buffer into the extent being built: false when it cannot join
// (the extent must be mapped first, or no handle runs to map it).
bool writeout_add_buffer(ext4_writeout_ctx* ctx, u32 lblk, buffer_head* bh) {
    ext4_map_request* map = &ctx->map;
    unsigned long st = READ_ONCE(bh->b_state);
    if (!(st & BS_DIRTY) || !(st & BS_MAPPED) || !(st & kExtentState)) return map->m_len == 0;
    if (map->m_len == 0) {
        if (!ctx->do_map) return false;
        map->m_lblk = lblk;
        map->m_len = 1;
        map->m_flags = (u32)(st & kExtentState);
        return true;
    }
    if (map->m_len >= kMaxExtentBlocks) return false;
    if (lblk == map->m_lblk + map->m_len && (u32)(st & kExtentState) == map->m_flags) {
        map->m_len++;
        return true;
    }
    return false;
}

// Walks a locked folio's buffers from bh (logical block lblk): the ones
// that need disk space join the extent; a folio none of whose blocks is
// left for the extent is submitted. 1 when the scan may go on, 0 when the
// extent must be mapped first (or the file ends), or an error.
int writeout_folio_buffers(ext4_writeout_ctx* ctx, folio* f, buffer_head* bh, u32 lblk) {
    inode* i = ctx->inode;
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 blocks = (u64)(i_size_read(i) + (s64)i->i_sb->s_blocksize - 1) >> bits;
    buffer_head* head = folio_buffers(f);
    do {
        BUG_ON(READ_ONCE(bh->b_state) & BS_LOCKED);
        if (lblk >= blocks || !writeout_add_buffer(ctx, lblk, bh)) {
            if (ctx->map.m_len) return 0;
            if (!ctx->do_map) return 0;
            break;
        }
        lblk++;
        bh = bh->b_ring_next;
    } while (bh != head);
    if (ctx->map.m_len == 0) {
        writeout_submit_folio(ctx, f);
        writeout_folio_done(ctx, f);
    }
    if (lblk >= blocks) {
        ctx->scanned_until_end = true;
        return 0;
    }
    return 1;
}

// Gathers the next extent to map from the start position, submitting the
// folios before it that need no disk space. The folios of the extent stay
// locked.
int writeout_prepare_extent(ext4_writeout_ctx* ctx) {
    inode* i = ctx->inode;
    page_cache_mapping* m = ctx_mapping(ctx);
    wb_control* wbc = ctx->wbc;
    unsigned bits = i->i_sb->s_blocksize_bits;
    unsigned long index = (unsigned long)(ctx->start_pos >> PAGE_SHIFT);
    unsigned long end = pos_to_last_index((u64)ctx->end_pos);
    xa_mark_t tag = ctx_tag(ctx);
    ctx->map.m_len = 0;
    ctx->next_pos = ctx->start_pos;
    int err = 0;
    folio_batch fb;
    folio_batch_init(&fb);
    while (index <= end) {
        unsigned n = filemap_get_folios_tag(m, &index, end, tag, &fb);
        if (!n) break;
        for (unsigned k = 0; k < n; k++) {
            folio* f = fb.folios[k];
            // Enough gathered for what the caller asked, or the folio does
            // not continue the extent.
            if (wbc->sync_mode != WB_SYNC_ALL && wbc->nr_to_write <= (long)(ctx->map.m_len >> (PAGE_SHIFT - bits)))
                goto out;
            if (ctx->map.m_len > 0 && ctx->next_pos != folio_pos(f)) goto out;
            folio_lock(f);
            if (!folio_test_dirty(f) || folio_mapping(f) != m ||
                (folio_test_writeback(f) && wbc->sync_mode != WB_SYNC_ALL)) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
            BUG_ON(folio_test_writeback(f));
            ext4_folio_buffers_learn(i, f);
            if (ctx->map.m_len == 0) ctx->start_pos = folio_pos(f);
            ctx->next_pos = folio_pos(f) + (s64)folio_size(f);
            if (!ctx->may_allocate) {
                writeout_submit_folio(ctx, f);
                writeout_folio_done(ctx, f);
                continue;
            }
            err = writeout_folio_buffers(ctx, f, folio_buffers(f), (u32)((u64)folio_pos(f) >> bits));
            if (err <= 0) goto out;
            err = 0;
        }
        folio_batch_release(&fb);
        cond_resched();
    }
    ctx->scanned_until_end = true;
out:
    folio_batch_release(&fb);
    return err < 0 ? err : 0;
}

// Unlocks the folios taken but not submitted, [start, next). With
// invalidate (their allocation failed for good) their delayed blocks and
// reservations go, and so does their data.
void writeout_release_unused(ext4_writeout_ctx* ctx, bool invalidate) {
    if (ctx->start_pos >= ctx->next_pos) return;
    inode* i = ctx->inode;
    page_cache_mapping* m = ctx_mapping(ctx);
    unsigned bits = i->i_sb->s_blocksize_bits;
    ctx->scanned_until_end = false;
    if (invalidate) {
        u32 first = (u32)((u64)ctx->start_pos >> bits), last = (u32)((u64)(ctx->next_pos - 1) >> bits);
        down_write(&EXT4_I(i)->i_data_sem);
        ext4_es_remove(i, first, last - first + 1);
        up_write(&EXT4_I(i)->i_data_sem);
    }
    unsigned long index = (unsigned long)(ctx->start_pos >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((ctx->next_pos - 1) >> PAGE_SHIFT);
    folio_batch fb;
    folio_batch_init(&fb);
    while (index <= end) {
        unsigned n = filemap_get_folios(m, &index, end, &fb);
        if (!n) break;
        for (unsigned k = 0; k < n; k++) {
            folio* f = fb.folios[k];
            if (folio_pos(f) < ctx->start_pos || folio_pos(f) + (s64)folio_size(f) > ctx->next_pos) continue;
            BUG_ON(!folio_test_locked(f));
            BUG_ON(folio_test_writeback(f));
            if (invalidate) {
                // Given up, not written: the folio leaves the dirty index
                // too, or write-back and eviction would still count it.
                if (folio_mapped(f)) unmap_mapping_range(m, folio_pos(f), (s64)folio_size(f), false);
                block_invalidate_folio(f, 0, folio_size(f));
                if (folio_test_dirty(f)) __folio_cancel_dirty(f);
                folio_clear_flag(f, PG_uptodate);
            }
            folio_unlock(f);
        }
        folio_batch_release(&fb);
    }
}

// Maps the extent with the handle; unwritten results hand the pass's
// reserved handle to its record for the conversion at I/O end.
int writeout_map_one_extent(ext4_writeout_ctx* ctx, handle_t* h) {
    inode* i = ctx->inode;
    int err = ext4_handle_ensure_credits(h, ext4_credits_for_chunk(i, 1), ext4_credits_for_chunk(i, 1), 0);
    if (err > 0) return -EAGAIN;
    if (err) return err;
    bool unwritten = ext4_unwritten_buffered_writes(i);
    unsigned flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_GET_BLOCKS_IO_SUBMIT |
                     EXT4_EX_NOCACHE | (unwritten ? EXT4_GET_BLOCKS_UNWRIT_EXT : 0);
    u32 want = ctx->map.m_len;
    int ret = ext4_map_blocks(h, i, &ctx->map, flags);
    if (ret < 0) return ret;
    // Blocks of locked delayed folios cannot have gone meanwhile.
    if (WARN_ON_ONCE(ret == 0)) {
        ctx->map.m_len = want;
        return -EIO;
    }
    ext4_fsync_trans_note(h, i, false);
    if (unwritten && (ctx->map.m_flags & EXT4_MAP_UNWRITTEN)) {
        ext4_io_end* io = ctx->io.io_end;
        if (!io->handle && ext4_handle_valid(h)) {
            io->handle = h->h_rsv_handle;
            h->h_rsv_handle = nullptr;
        }
        io->flag |= EXT4_IO_END_UNWRITTEN;
    }
    return 0;
}

// Gives a mapped folio's buffers their blocks (*pblk on for delayed ones)
// from *lblk on. At a buffer past the mapped extent the rest of the folio
// starts the next extent (*more: map again before submitting it).
int writeout_map_folio(ext4_writeout_ctx* ctx, folio* f, u32* lblk, u64* pblk, bool* more) {
    ext4_map_request* map = &ctx->map;
    super_block* sb = ctx->inode->i_sb;
    ext4_io_end* io = ctx->io.io_end;
    ext4_io_end_vec* vec = list_empty(&io->list_vec) ? nullptr : ext4_io_end_last_vec(io);
    u64 covered = 0;
    u32 b = (u32)((u64)folio_pos(f) >> sb->s_blocksize_bits);
    buffer_head* head = folio_buffers(f);
    buffer_head* bh = head;
    int err = 0;
    *more = false;
    do {
        if (b < *lblk) continue;
        if (b >= map->m_lblk + map->m_len) {
            map->m_len = 0;
            map->m_flags = 0;
            if (vec) vec->size += covered;
            err = writeout_folio_buffers(ctx, f, bh, b);
            if (err > 0) err = 0;
            if (!err && vec && map->m_len && map->m_lblk > b) {
                vec = ext4_io_end_add_vec(io);
                if (IS_ERR(vec)) {
                    err = (int)PTR_ERR(vec);
                } else {
                    vec->offset = (s64)((u64)map->m_lblk << sb->s_blocksize_bits);
                }
            }
            *more = true;
            *lblk = b;
            return err;
        }
        unsigned long st = READ_ONCE(bh->b_state);
        if (st & BS_DELAYED) {
            bh->b_blocknr = (*pblk)++;
            __atomic_fetch_and(&bh->b_state, ~BS_DELAYED, __ATOMIC_SEQ_CST);
        }
        __atomic_fetch_and(&bh->b_state, ~BS_UNWRITTEN, __ATOMIC_SEQ_CST);
        covered += sb->s_blocksize;
    } while (b++, (bh = bh->b_ring_next) != head);
    if (vec) vec->size += covered;
    *lblk = b;
    return 0;
}

// Updates the buffers of the folios the mapped extent covers and submits
// every folio that is mapped whole; the extent empties when it ends at a
// folio boundary, else it holds the next run to map.
int writeout_map_and_submit_buffers(ext4_writeout_ctx* ctx) {
    inode* i = ctx->inode;
    unsigned bits = i->i_sb->s_blocksize_bits;
    ext4_map_request* map = &ctx->map;
    unsigned long index = (unsigned long)(((u64)map->m_lblk << bits) >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((((u64)(map->m_lblk + map->m_len) << bits) - 1) >> PAGE_SHIFT);
    u32 lblk = (u32)(((u64)index << PAGE_SHIFT) >> bits);
    u64 pblk = map->m_pblk;
    // Buffers before the extent in its first folio are skipped.
    if (lblk < map->m_lblk) lblk = map->m_lblk;
    folio_batch fb;
    folio_batch_init(&fb);
    int err = 0;
    while (index <= end) {
        unsigned n = filemap_get_folios(ctx_mapping(ctx), &index, end, &fb);
        if (!n) break;
        for (unsigned k = 0; k < n; k++) {
            folio* f = fb.folios[k];
            bool more = false;
            err = writeout_map_folio(ctx, f, &lblk, &pblk, &more);
            if (err < 0 || more) goto out;
            writeout_submit_folio(ctx, f);
            writeout_folio_done(ctx, f);
        }
        folio_batch_release(&fb);
    }
    map->m_len = 0;
    map->m_flags = 0;
out:
    folio_batch_release(&fb);
    return err;
}

void writeout_report_failure(ext4_writeout_ctx* ctx, int err) {
    inode* i = ctx->inode;
    super_block* sb = i->i_sb;
    ext4_msg(sb, KERN_CRIT,
             "Delayed block allocation failed for inode %llu at logical offset %llu with max blocks %u with error %d",
             (unsigned long long)i->i_number, (unsigned long long)ctx->map.m_lblk, ctx->map.m_len, err);
    ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
    if (err == -ENOSPC) {
        ext4_mount_info* sbi = EXT4_SB(sb);
        ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld",
                 (long long)(sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter));
        ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
        ext4_msg(sb, KERN_CRIT, "free_blocks=%lld", (long long)sbi->s_freeclusters_counter);
        ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld", (long long)sbi->s_dirtyclusters_counter);
        ext4_msg(sb, KERN_CRIT, "Block reservation details");
        ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(i)->i_reserved_data_blocks);
    }
    // The loss is recorded for fsync and close, and in the super block.
    __filemap_set_wb_err(i->i_mapping, err);
    ext4_report_inode_error(i, __func__, __LINE__, 0, -err, "delayed allocation of %u blocks at %u failed",
                            ctx->map.m_len, ctx->map.m_lblk);
}

// The part of the current folio mapped so far goes out, and the pass
// resumes at the first block still without disk space.
void writeout_submit_partial_folio(ext4_writeout_ctx* ctx) {
    s64 pos = (s64)((u64)ctx->map.m_lblk << ctx->inode->i_sb->s_blocksize_bits);
    folio* f = filemap_get_folio(ctx_mapping(ctx), (unsigned long)(ctx->start_pos >> PAGE_SHIFT));
    if (IS_ERR(f)) return;
    WARN_ON_ONCE(folio_pos(f) == pos || pos < folio_pos(f) || pos >= folio_pos(f) + (s64)folio_size(f));
    // Its buffers still waiting for space keep the folio dirty.
    writeout_submit_folio(ctx, f);
    folio_unlock(f);
    ctx->start_pos = pos;
    folio_put(f);
}

// Maps the gathered extent (and the runs that follow it in its folios)
// and submits its folios. *give_up when the data cannot get space.
int writeout_map_and_submit_extent(ext4_writeout_ctx* ctx, handle_t* h, bool* give_up) {
    inode* i = ctx->inode;
    super_block* sb = i->i_sb;
    ext4_io_end* io = ctx->io.io_end;
    int err = 0;
    bool progress = false;
    if (ext4_unwritten_buffered_writes(i)) {
        ext4_io_end_vec* vec = ext4_io_end_add_vec(io);
        if (IS_ERR(vec)) return (int)PTR_ERR(vec);
        vec->offset = (s64)((u64)ctx->map.m_lblk << sb->s_blocksize_bits);
    }
    do {
        err = writeout_map_one_extent(ctx, h);
        if (err < 0) {
            if (ext4_fs_stopped_errno(sb)) {
                *give_up = true;
                return err;
            }
            if (err == -ENOMEM || err == -EAGAIN || (err == -ENOSPC && ext4_free_clusters_count_all(sb))) {
                if (!progress) return err;
                // A folio mapped in part goes out with what it has.
                if (ctx->start_pos < (s64)((u64)ctx->map.m_lblk << sb->s_blocksize_bits))
                    writeout_submit_partial_folio(ctx);
                break;
            }
            writeout_report_failure(ctx, err);
            *give_up = true;
            return err;
        }
        progress = true;
        err = writeout_map_and_submit_buffers(ctx);
        if (err < 0) break;
    } while (ctx->map.m_len);
    // The on-disk size covers what went out, never past i_size.
    s64 disksize = ctx->start_pos;
    if (disksize > READ_ONCE(EXT4_I(i)->i_disksize)) {
        down_write(&EXT4_I(i)->i_data_sem);
        disksize = min(disksize, i_size_read(i));
        if (disksize > EXT4_I(i)->i_disksize) {
            spin_lock(&i->i_state_lock);
            EXT4_I(i)->i_disksize = disksize;
            spin_unlock(&i->i_state_lock);
        }
        up_write(&EXT4_I(i)->i_data_sem);
        int e2 = ext4_mark_inode_dirty(h, i);
        if (e2) ext4_report_inode_error(i, __func__, __LINE__, 0, -e2, "Failed to mark inode %llu dirty",
                                        (unsigned long long)i->i_number);
        if (!err) err = e2;
    }
    return err;
}

// The handle passes of a write-out: each maps one extent and submits it.
int writeout_handle_passes(ext4_writeout_ctx* ctx) {
    inode* i = ctx->inode;
    super_block* sb = i->i_sb;
    wb_control* wbc = ctx->wbc;
    // The reserve converts one page's unwritten blocks at I/O completion.
    int page_blocks = (int)(PAGE_SIZE >> sb->s_blocksize_bits);
    int rsv = ext4_unwritten_buffered_writes(i) ? 1 + ext4_ext_index_credits(i, page_blocks) : 0;
    int err = 0;
    while (!ctx->scanned_until_end && (wbc->nr_to_write > 0 || wbc->sync_mode == WB_SYNC_ALL)) {
        ext4_io_end* io = ext4_io_submit_new_end(&ctx->io, i);
        if (!io) return -ENOMEM;
        WARN_ON_ONCE(!ctx->may_allocate);
        BUG_ON(ext4_data_is_journalled(i));
        handle_t* h = ext4_inode_handle_begin(i, __LINE__, ext4_op_write_page,
                                             ext4_credits_for_chunk(i, (int)kMaxExtentBlocks), rsv, 8);
        if (IS_ERR(h)) {
            err = (int)PTR_ERR(h);
            ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %llu; err %d", "ext4_do_writepages",
                     wbc->nr_to_write, (unsigned long long)i->i_number, err);
            ctx->io.io_end = nullptr;
            ext4_io_end_put(io);
            break;
        }
        ctx->do_map = true;
        bool give_up = false;
        err = writeout_prepare_extent(ctx);
        if (!err && ctx->map.m_len) err = writeout_map_and_submit_extent(ctx, h, &give_up);
        bool sync = ext4_handle_valid(h) && h->h_sync;
        if (!sync) {
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            if (!err) err = e2;
            ctx->do_map = false;
        }
        writeout_release_unused(ctx, give_up);
        ext4_io_flush_bio(&ctx->io);
        ctx->io.io_end = nullptr;
        // A synchronous stop may wait for the commit, which may wait for
        // these folios: it comes after they went out.
        ext4_io_end_put(io);
        if (sync) {
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            if (!err) err = e2;
            ctx->do_map = false;
        }
        if (err == -ENOSPC && EXT4_SB(sb)->s_journal) {
            // Frees of the running transaction become usable at its commit.
            jbd2_commit_force_nested(EXT4_SB(sb)->s_journal);
            err = 0;
            continue;
        }
        if (err == -EAGAIN) {
            err = 0;
            continue;
        }
        if (err) break;
    }
    return err;
}

// One run of the engine over [start, end] of the file.
int writeout_range(ext4_writeout_ctx* ctx, s64 start, s64 end) {
    page_cache_mapping* m = ctx_mapping(ctx);
    wb_control* wbc = ctx->wbc;
    ctx->start_pos = start;
    ctx->end_pos = end;
    ctx->scanned_until_end = false;
    if (ctx_tag(ctx) == CACHE_MARK_TOWRITE)
        tag_pages_for_writeback(m, (unsigned long)(start >> PAGE_SHIFT), pos_to_last_index((u64)end));
    // Folios that need no disk space first, without a handle.
    ctx->do_map = false;
    ext4_io_end* io = ext4_io_submit_new_end(&ctx->io, ctx->inode);
    if (!io) return -ENOMEM;
    int err = writeout_prepare_extent(ctx);
    writeout_release_unused(ctx, false);
    ext4_io_flush_bio(&ctx->io);
    ctx->io.io_end = nullptr;
    ext4_io_end_put(io);
    if (!err && ctx->may_allocate) err = writeout_handle_passes(ctx);
    (void)wbc;
    return err;
}

int ext4_do_writepages(ext4_writeout_ctx* ctx) {
    inode* i = ctx->inode;
    page_cache_mapping* m = ctx_mapping(ctx);
    wb_control* wbc = ctx->wbc;
    if (!m->nrpages || !xa_marked(&m->pages, CACHE_MARK_DIRTY)) return 0;
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    if (ext4_inline_data_present(i)) {
        // A delayed write moved the inline contents into folio 0: the
        // inline storage goes before its block is allocated.
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode,
                                              ext4_credits_for_page_write(i, ext4_journal_page_blocks(i)), 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        WARN_ON_ONCE(ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA));
        err = ext4_inline_destroy(h, i);
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (err || e2) return err ? err : e2;
    }
    // Journalled data goes through the journal (ext4_journalled_writeout).
    if (WARN_ON_ONCE(ext4_data_is_journalled(i))) return 0;
    s64 start, end;
    bool cyclic_again = false;
    unsigned long saved = 0;
    if (wbc->range_cyclic) {
        saved = m->writeback_index;
        cyclic_again = saved != 0;
        start = (s64)saved << PAGE_SHIFT;
        end = 0x7FFFFFFFFFFFFFFFll;
    } else {
        start = wbc->range_start;
        end = wbc->range_end;
    }
    ext4_io_submit_setup(&ctx->io, wbc);
    err = writeout_range(ctx, start, end);
    if (!err && cyclic_again && wbc->nr_to_write > 0) err = writeout_range(ctx, 0, ((s64)saved << PAGE_SHIFT) - 1);
    // A data-integrity pass ends when its records have.
    ext4_io_submit_wait(&ctx->io);
    bool whole = !wbc->range_cyclic && wbc->range_start == 0 && wbc->range_end == 0x7FFFFFFFFFFFFFFFll;
    if (wbc->range_cyclic || (whole && wbc->nr_to_write > 0))
        m->writeback_index = (unsigned long)(ctx->start_pos >> PAGE_SHIFT);
    return err;
}

int ext4_writeout(page_cache_mapping* m, wb_control* wbc, bool may_allocate) {
    ext4_writeout_ctx ctx = {};
    ctx.inode = m->host;
    ctx.wbc = wbc;
    ctx.may_allocate = may_allocate;
    return ext4_do_writepages(&ctx);
}

}  // namespace

int ext4_write_pages(page_cache_mapping* m, void* arg) {
    super_block* sb = m->host->i_sb;
    int err = ext4_fs_stopped_errno(sb);
    if (err) return err;
    ext4_mount_info* sbi = EXT4_SB(sb);
    percpu_down_read(&sbi->s_writepages_rwsem);
    unsigned nofs = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    // Journalled data is written through the journal, never allocated here.
    if (ext4_data_is_journalled(m->host)) err = ext4_journalled_writeout(m, (wb_control*)arg);
    else err = ext4_writeout(m, (wb_control*)arg, true);
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | nofs;
    percpu_up_read(&sbi->s_writepages_rwsem);
    return err;
}

// The journal writes an inode's ordered data before the commit that makes
// its new blocks part of the file; that write-out starts no handle.
int ext4_journal_submit_data(jbd2_inode* ji) {
    inode* i = ji->i_vfs_inode;
    if (ji->i_dirty_end <= ji->i_dirty_start) return 0;
    // A file that journals its data now wrote its ordered data before the
    // switch; its folios belong to the journal.
    if (ext4_data_is_journalled(i)) return 0;
    page_cache_mapping* m = i->i_mapping;
    if (!mapping_can_writeback(m) || !xa_marked(&m->pages, CACHE_MARK_DIRTY)) return 0;
    wb_control wbc{};
    wbc.nr_to_write = 0x7fffffff;
    wbc.range_start = ji->i_dirty_start << 12;
    wbc.range_end = (ji->i_dirty_end << 12) - 1;
    wbc.sync_mode = WB_SYNC_ALL;
    return ext4_writeout(m, &wbc, false);
}
