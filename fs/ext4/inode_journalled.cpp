// Files whose data goes through the journal (data=journal, or the file's
// journal-data flag without delayed allocation): a write logs the folio's
// buffers in the writer's handle like metadata, and they reach their own
// blocks through the checkpoint or through a later write-out of the buffers
// the checkpoint left dirty; write-out never writes a buffer that a running
// transaction still owns.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/writeback.h>

#include "ext4.h"

namespace {

unsigned long bh_state(const buffer_head* bh) { return READ_ONCE(bh->b_state); }
void bh_clear_bits(buffer_head* bh, unsigned long bits) { __atomic_fetch_and(&bh->b_state, ~bits, __ATOMIC_SEQ_CST); }

bool bh_journalled(const buffer_head* bh) {
    return (bh_state(bh) & BS_MAPPED) && !test_bit(BH_Freed, &bh->b_state);
}

int ext4_bh_journal_access(handle_t* h, inode* i, buffer_head* bh) {
    if (!bh_journalled(bh)) return 0;
    return __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0);
}

// The buffer's bytes become data of the handle's transaction; its folio
// stays dirty so that write-out sees it once the commit has let go of it.
// That transaction is then the file's data transaction, which an
// integrity write-out commits before it writes the folios home.
int ext4_bh_journal_data(handle_t* h, inode* i, buffer_head* bh) {
    if (!bh_journalled(bh)) return 0;
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    if (S_ISREG(i->i_mode)) folio_mark_dirty(bh->b_host_folio);
    int err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
    bh_clear_bits(bh, BS_META | BS_PRIO | BS_NEW);
    if (!err && ext4_handle_valid(h) && h->h_transaction) EXT4_I(i)->i_datasync_tid = h->h_transaction->t_tid;
    return err;
}

// Writes the dirty buffers of the locked folio that lie inside the file
// (those a committed transaction handed back) to their blocks, and waits.
// *kept: a buffer inside the file is still owed to the disk (its bytes
// only in a transaction, or dirty yet not writable now), so the folio
// must stay dirty.
int ext4_folio_write_dirty_buffers(inode* i, folio* f, s64 size, bool* kept) {
    buffer_head* sent[PAGE_SIZE / 512];
    int n = 0;
    s64 pos = folio_pos(f);
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 first = (u64)pos >> bits;
    *kept = false;
    ext4_folio_buffers_walk(i, f, 0, folio_size(f), [&](buffer_head* bh, u64 block) {
        if (pos + (s64)((block - first) << bits) >= size) return 1;
        constexpr unsigned long mask = BS_DIRTY | BS_MAPPED | BS_DELAYED | BS_UNWRITTEN;
        unsigned long state = bh_state(bh);
        if ((state & mask) != (BS_DIRTY | BS_MAPPED)) {
            if ((state & BS_DIRTY) || (test_bit(BH_JBD, &bh->b_state) && test_bit(BH_JBDDirty, &bh->b_state)))
                *kept = true;
            return 0;
        }
        bh_get(bh);
        write_dirty_buffer(bh, REQ_SYNC);
        sent[n++] = bh;
        return 0;
    });
    int err = 0;
    while (n-- > 0) {
        __wait_on_buffer(sent[n]);
        if ((bh_state(sent[n]) & BS_WRITE_EIO) || !(bh_state(sent[n]) & BS_UPTODATE)) err = -EIO;
        __brelse(sent[n]);
    }
    return err;
}

// Folios changed behind the journal's back that one pass logs at most;
// the rest stay dirty and checked for the next.
constexpr int kCheckedPerPass = 8;

// One pass over the dirty folios: buffers handed back by commits go to
// their blocks, and checked folios are logged afterwards in a handle of
// their own (it starts with no folio locked). *more: something was logged,
// whose folios the caller writes once more.
int ext4_journalled_pass(page_cache_mapping* m, wb_control* wbc, bool* more) {
    inode* i = m->host;
    folio* checked[kCheckedPerPass];
    int nchecked = 0, error = 0;
    folio* f = nullptr;
    while ((f = writeback_iter(m, wbc, f, &error))) {
        if (!folio_buffers(f)) {
            ext4_warning(i->i_sb, "page %lu does not have buffers attached", (unsigned long)folio_index(f));
            folio_unlock(f);
            continue;
        }
        if (ext4_folio_test_checked(f)) {
            folio_redirty_for_writepage(wbc, f);
            if (nchecked < kCheckedPerPass) {
                folio_get(f);
                checked[nchecked++] = f;
            }
            folio_unlock(f);
            continue;
        }
        bool kept = false;
        folio_start_writeback(f);
        int err = ext4_folio_write_dirty_buffers(i, f, i_size_read(i), &kept);
        // Bytes that a transaction still holds reach the disk through a
        // later write-out, which must find the folio dirty.
        if (kept) folio_redirty_for_writepage(wbc, f);
        folio_unlock(f);
        folio_end_writeback(f);
        if (err) {
            __filemap_set_wb_err(m, err);
            error = err;
        }
    }
    if (!nchecked) return error;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, ext4_journal_page_blocks(i), 0);
    for (int k = 0; k < nchecked; k++) {
        f = checked[k];
        int err = IS_ERR(h) ? (int)PTR_ERR(h) : 0;
        if (!err && k) err = ext4_handle_ensure_credits(h, ext4_journal_page_blocks(i), ext4_journal_page_blocks(i), 0);
        if (err > 0) err = 0;
        if (!err) {
            folio_lock(f);
            s64 size = i_size_read(i);
            if (folio_mapping(f) == m && folio_pos(f) < size && folio_test_clear_flag(f, EXT4_PG_CHECKED)) {
                err = ext4_folio_journal_buffers(h, f, (size_t)min<s64>((s64)folio_size(f), size - folio_pos(f)));
                *more = true;
            }
            folio_unlock(f);
        }
        folio_put(f);
        if (err && !error) error = err;
    }
    if (!IS_ERR(h)) {
        int err = ext4_handle_end(__func__, __LINE__, h);
        if (!error) error = err;
    }
    return error;
}

}  // namespace

int ext4_folio_journal_buffers(handle_t* h, folio* f, size_t len) {
    inode* i = folio_mapping(f)->host;
    int err = ext4_folio_buffers_walk(i, f, 0, len, [&](buffer_head* bh, u64) { return ext4_bh_journal_access(h, i, bh); });
    if (err) return err;
    return ext4_folio_buffers_walk(i, f, 0, len, [&](buffer_head* bh, u64) { return ext4_bh_journal_data(h, i, bh); });
}

int ext4_journalled_zero_new(handle_t* h, inode* i, folio* f, size_t from, size_t to) {
    bool uptodate = folio_test_uptodate(f);
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 first = (u64)folio_pos(f) >> bits;
    return ext4_folio_buffers_walk(i, f, from, to, [&](buffer_head* bh, u64 block) {
        if (!(bh_state(bh) & BS_NEW)) return 0;
        if (!uptodate) {
            size_t start = (size_t)((block - first) << bits), end = start + bh->b_size;
            size_t a = max(from, start), b = min(to, end);
            memset(bh->b_bytes + (a - start), 0, b - a);
        }
        bh_clear_bits(bh, BS_NEW);
        return ext4_bh_journal_data(h, i, bh);
    });
}

int ext4_journalled_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                              void* fsdata) {
    inode* i = m->host;
    if (fsdata == &ext4_inline_token) return ext4_write_inline_data_end(i, pos, len, copied, f);
    auto* h = (handle_t*)fsdata;
    BUG_ON(!ext4_handle_valid(h));
    size_t from = (size_t)(pos - folio_pos(f)), to = from + len;
    s64 old_size = i_size_read(i);
    int err = 0;
    if (copied < len) {
        // What the copy left out of new blocks must read as zeroes.
        if (!folio_test_uptodate(f)) copied = 0;
        err = ext4_journalled_zero_new(h, i, f, from + copied, to);
    }
    if (copied) {
        int e = ext4_folio_buffers_walk(i, f, from, from + copied,
                                        [&](buffer_head* bh, u64) { return ext4_bh_journal_data(h, i, bh); });
        if (!err) err = e;
        bool stale = false;
        ext4_folio_buffers_walk(i, f, 0, folio_size(f), [&](buffer_head* bh, u64 block) {
            size_t start = (size_t)((block - ((u64)folio_pos(f) >> i->i_sb->s_blocksize_bits)) << i->i_sb->s_blocksize_bits);
            if ((start + bh->b_size <= from || start >= from + copied) && !(bh_state(bh) & BS_UPTODATE)) stale = true;
            return 0;
        });
        if (!stale) folio_mark_uptodate(f);
    }
    bool changed = ext4_write_sizes_raise(i, pos + copied);
    if (h->h_transaction) EXT4_I(i)->i_datasync_tid = h->h_transaction->t_tid;
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    if (changed) {
        int e = ext4_mark_inode_dirty(h, i);
        if (!err) err = e;
    }
    return ext4_write_end_finish(h, i, pos, len, copied, err);
}

bool ext4_journalled_dirty_folio(page_cache_mapping* m, folio* f) {
    WARN_ON_ONCE(!folio_buffers(f));
    // Pinned for DMA: the device may change it after the write logged it.
    if (folio_ref_count(f) >= EXT4_FOLIO_PIN_REFS) folio_set_flag(f, EXT4_PG_CHECKED);
    return filemap_dirty_folio(m, f);
}

int ext4_journalled_invalidate(folio* f, size_t offset, size_t length) {
    if (offset == 0 && length == folio_size(f)) folio_clear_flag(f, EXT4_PG_CHECKED);
    return jbd2_folio_invalidate(EXT4_SB(folio_mapping(f)->host->i_sb)->s_journal, f, offset, length);
}

void ext4_journalled_invalidate_folio(folio* f, size_t offset, size_t length) {
    WARN_ON_ONCE(ext4_journalled_invalidate(f, offset, length) < 0);
}

int ext4_journalled_writeout(page_cache_mapping* m, wb_control* wbc) {
    inode* i = m->host;
    bool more = false;
    int err = 0;
    // The second round writes what the first logged of checked folios.
    for (int round = 0; round < 2 && !err && (!round || more); round++) {
        if (!m->nrpages || !xa_marked(&m->pages, CACHE_MARK_DIRTY)) return 0;
        // A sync first commits what the file's writes logged: their buffers
        // come back dirty, and the pass writes them home.
        if (wbc->sync_mode == WB_SYNC_ALL && !jbd2_current_handle()) {
            err = ext4_fc_run_commit(EXT4_SB(i->i_sb)->s_journal, EXT4_I(i)->i_datasync_tid);
            if (err) return err;
        }
        more = false;
        err = ext4_journalled_pass(m, wbc, &more);
    }
    return err;
}

// A truncation that ends inside a block of a journalled file: the tail of
// that block's buffer may still be written by the committing transaction;
// it is invalidated once that commit is done.
void ext4_journalled_wait_tail(inode* i) {
    size_t offset = (size_t)(i_size_read(i) & (PAGE_SIZE - 1));
    if (!offset || offset > PAGE_SIZE - i->i_sb->s_blocksize) return;
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    for (;;) {
        folio* f = __filemap_get_folio(i->i_mapping, (unsigned long)(i_size_read(i) >> PAGE_SHIFT), PCF_LOCK, 0);
        if (IS_ERR(f)) return;
        size_t in = (size_t)(i_size_read(i) - folio_pos(f));
        int ret = ext4_journalled_invalidate(f, in, folio_size(f) - in);
        folio_unlock(f);
        folio_put(f);
        if (ret != -EBUSY) return;
        u32 tid = 0;
        {
            spinlock_guard g(&j->j_state_lock);
            if (!j->j_committing_transaction) continue;
            tid = j->j_committing_transaction->t_tid;
        }
        jbd2_commit_wait(j, tid);
    }
}

// Before a range of a journalled file's cache is dropped: a commit hands
// back every buffer the file's writes logged, so that the write-out that
// follows takes it home and no transaction owns it any more.
int ext4_journalled_commit_logged(inode* i) {
    if (!ext4_data_is_journalled(i)) return 0;
    return jbd2_commit_force(EXT4_SB(i->i_sb)->s_journal);
}

// Zeroes len bytes from `from` inside one block of a journalled file: the
// block's buffer is logged with its zeroes (a hole needs nothing).
int ext4_journalled_zero_range(inode* i, s64 from, size_t len) {
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 1, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    page_cache_mapping* m = i->i_mapping;
    folio* f = __filemap_get_folio(m, (unsigned long)(from >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
    int err = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
    if (!err && !folio_test_uptodate(f)) {
        err = ext4_folio_fill(i, f);
        if (!err) folio_mark_uptodate(f);
    }
    if (!err) {
        folio_get_or_create_buffers(f, i, 0);
        size_t in = (size_t)(from - folio_pos(f));
        err = ext4_folio_buffers_walk(i, f, in, in + len, [&](buffer_head* bh, u64 block) {
            if (ext4_bh_is_unmapped(bh)) {
                int e = ext4_block_cb(i, block, bh, 0);
                if (e) return e;
            }
            if (!bh_journalled(bh)) return 0;
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
            int e = ext4_bh_journal_access(h, i, bh);
            if (e) return e;
            folio_zero_segment_clean(f, in, in + len);
            return ext4_bh_journal_data(h, i, bh);
        });
    }
    if (!IS_ERR(f)) {
        folio_unlock(f);
        folio_put(f);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}
