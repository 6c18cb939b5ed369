// The dirty state of folios and the range write-back of a mapping: dirty
// marks in the index and the dirty counters, cancelling dirt on truncation,
// and writing back and waiting for a byte range.
#include <orvex/backing-dev.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>
#include <orvex/writeback.h>

#include "vmscan.h"
#include "mm_internal.h"

// Tracks a folio's dirty and writeback state in three places that must agree: the folio's flag
// bits, the marks in the mapping's index, and the node and zone counters. Dirtying sets the bit
// first and then the mark. Write-back goes through writeback_iter, which finds marked folios,
// locks them and clears the dirty bit, while the file system's write_pages starts the I/O between
// calls. The index mark changes from dirty to writeback when the I/O starts and is cleared when it
// ends. The range functions start such a run, wait on the writeback marks, and then report errors
// from sticky mapping flags or from a per-file error sequence.
static void folio_account_dirtied(folio* f, page_cache_mapping* m) {
    if (!mapping_can_writeback(m)) return;
    long nr = (long)folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, nr);
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, nr);
    mod_node_page_state(NODE_DATA(0), NR_DIRTIED, nr);
    dirty_account_dirtied(m, nr);
}

// Call this once for each successful clearing of the dirty bit, or the counters drift. NR_DIRTIED
// is left alone because it counts dirtying events, not the pages dirty now.
void folio_account_cleaned(folio* f, page_cache_mapping* m) {
    if (!mapping_can_writeback(m)) return;
    long nr = (long)folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, -nr);
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, -nr);
    dirty_account_cleaned(m, nr);
}

void folio_mark_dirty_in_mapping(page_cache_mapping* m, folio* f, bool warn) {
    unsigned long flags;
    xa_lock_irqsave(&m->pages, flags);
    // The mapping is compared again under the index lock, since the folio may have left the
    // mapping before the lock was taken. Without the test, the mark and the counts would go to an
    // index that no longer holds it.
    if (folio_mapping(f) == m) {
        WARN_ON_ONCE(warn && !folio_test_uptodate(f));
        folio_account_dirtied(f, m);
        __xa_set_mark(&m->pages, (u32)folio_index(f), CACHE_MARK_DIRTY);
    }
    xa_unlock_irqrestore(&m->pages, flags);
}

// Sets the dirty bit; a folio that became dirty gets the dirty mark in its
// mapping's index.  True when the folio was clean before.
bool filemap_dirty_folio(page_cache_mapping* m, folio* f) {
    // The atomic test-and-set picks one winner among concurrent callers, so the counters and the
    // mark are updated once per change from clean to dirty.
    if (folio_test_set_flag(f, PG_dirty)) return false;
    folio_mark_dirty_in_mapping(m, f, !folio_test_private(f));
    if (m->host) __mark_inode_dirty(m->host, INODE_DIRTY_PAGES);
    return true;
}

bool folio_mark_dirty_lock(folio* f) {
    folio_lock(f);
    bool r = folio_mark_dirty(f);
    folio_unlock(f);
    return r;
}

// Files that live only in memory have nothing to write back: the bit alone
// keeps reclaim from dropping the data.
bool noop_dirty_folio(page_cache_mapping*, folio* f) { return !folio_test_set_flag(f, PG_dirty); }

bool folio_mark_dirty(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    // A folio without a mapping has no index and no inode, so the bit alone records its state.
    if (!m) return !folio_test_set_flag(f, PG_dirty);
    if (folio_test_readahead(f)) folio_clear_readahead(f);
    if (m->a_ops && m->a_ops->dirty_folio) return m->a_ops->dirty_folio(m, f);
    return filemap_dirty_folio(m, f);
}

// Drops dirtiness for data that will not be written. Unlike folio_clear_dirty_for_io it clears the
// index mark at once, because no start of writeback follows to do it. A second call finds the bit
// clear and changes nothing.
void __folio_cancel_dirty(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (folio_test_clear_flag(f, PG_dirty) && m) {
        folio_account_cleaned(f, m);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        __xa_clear_mark(&m->pages, (u32)folio_index(f), CACHE_MARK_DIRTY);
        xa_unlock_irqrestore(&m->pages, flags);
    }
}

bool folio_clear_dirty_for_io(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (m && mapping_can_writeback(m)) {
        // Dirtiness held in page table entries is moved to the folio before the bit is cleared, so
        // a store made through a user mapping is not missed. The index keeps its dirty mark here;
        // __folio_start_writeback removes it.
        if (folio_mkclean(f)) folio_mark_dirty(f);
        if (folio_test_clear_flag(f, PG_dirty)) {
            folio_account_cleaned(f, m);
            return true;
        }
        return false;
    }
    return folio_test_clear_flag(f, PG_dirty);
}

void __folio_start_writeback(folio* f, bool keep_write) {
    page_cache_mapping* m = folio_mapping(f);
    long nr = (long)folio_nr_pages(f);
    if (m && !mapping_flag(m, AS_NO_WRITEBACK_TAGS)) {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        // Sampled before this folio gets its mark, so the inode joins the superblock's list when
        // its first folio goes under writeback and not again for later ones.
        bool on_wb_list = xa_marked(&m->pages, CACHE_MARK_WRITEBACK);
        folio_set_writeback(f);
        XA_STATE(xas, &m->pages, (u32)folio_index(f));
        xas_load(&xas);
        xas_set_mark(&xas, CACHE_MARK_WRITEBACK);
        // A folio dirtied again since its bit was cleared keeps the dirty mark, so a later run
        // still finds it.
        if (!folio_test_dirty(f)) xas_clear_mark(&xas, CACHE_MARK_DIRTY);
        if (!keep_write) xas_clear_mark(&xas, CACHE_MARK_TOWRITE);
        xa_unlock_irqrestore(&m->pages, flags);
        if (!on_wb_list && m->host && mapping_can_writeback(m)) sb_inode_wb_list_add(m->host);
    } else {
        folio_set_writeback(f);
    }
    mod_node_page_state(NODE_DATA(0), NR_WRITEBACK, nr);
    // NR_ZONE_WRITE_PENDING covers dirty pages and pages under writeback. Clearing the dirty bit
    // took these pages out, and they go back in until the I/O ends.
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, nr);
    if (m && mapping_can_writeback(m)) dirty_account_writeback(m, nr, false);
}

bool folio_redirty_for_writepage(wb_control* wbc, folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    wbc->pages_skipped += (long)folio_nr_pages(f);
    bool r = filemap_dirty_folio(m, f);
    // Putting the folio back counted its pages in NR_DIRTIED a second time; this takes them out,
    // as no new data was written to them.
    if (mapping_can_writeback(m)) mod_node_page_state(NODE_DATA(0), NR_DIRTIED, -(long)folio_nr_pages(f));
    return r;
}

// Copies the dirty marks of the range to TOWRITE marks before writing begins. An integrity run
// then follows the TOWRITE marks, so pages dirtied meanwhile cannot keep it running without end.
void tag_pages_for_writeback(page_cache_mapping* m, unsigned long start, unsigned long end) {
    unsigned long flags;
    xa_lock_irqsave(&m->pages, flags);
    XA_STATE(xas, &m->pages, (u32)start);
    unsigned tagged = 0;
    while (xas_find_marked(&xas, (u32)end, CACHE_MARK_DIRTY)) {
        xas_set_mark(&xas, CACHE_MARK_TOWRITE);
        // After each 4096 tagged entries the lock is released, so 10000 entries give two breaks.
        // xas_pause must come before the unlock, because the tree may change and the walk has to
        // start again from its root.
        if (++tagged % 4096) continue;
        xas_pause(&xas);
        xa_unlock_irqrestore(&m->pages, flags);
        cond_resched();
        xa_lock_irqsave(&m->pages, flags);
    }
    xa_unlock_irqrestore(&m->pages, flags);
}

// Needs the folio lock, because the folio may have been truncated or cleaned since the lookup.
// Background runs skip a folio already under writeback, while integrity runs wait, since the I/O
// in flight may predate the newest data.
static bool writeback_claim_folio(page_cache_mapping* m, wb_control* wbc, folio* f) {
    if (folio_mapping(f) != m || !folio_test_dirty(f)) return false;
    if (folio_test_writeback(f)) {
        if (wbc->sync_mode == WB_SYNC_NONE) return false;
        folio_wait_writeback(f);
    }
    BUG_ON(folio_test_writeback(f));
    return folio_clear_dirty_for_io(f);
}

static xa_mark_t wbc_tag(wb_control* wbc) {
    return (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? CACHE_MARK_TOWRITE : CACHE_MARK_DIRTY;
}

// A cyclic run ignores range_end and goes on to the highest index.
static unsigned long wbc_end(wb_control* wbc) {
    return wbc->range_cyclic ? PAGE_INDEX_MAX : pos_to_last_index((u64)wbc->range_end);
}

// Returns the next folio locked and with its dirty bit cleared. The batch holds the reference, so
// the caller must start the I/O and unlock but not drop the reference. The lookup advances
// wbc->index, which lets the next batch continue after this one.
static folio* writeback_next_folio(page_cache_mapping* m, wb_control* wbc) {
    for (;;) {
        if (wbc->fbatch.i >= wbc->fbatch.nr) {
            folio_batch_release(&wbc->fbatch);
            if (wbc->index > wbc_end(wbc)) return nullptr;
            if (!filemap_get_folios_tag(m, &wbc->index, wbc_end(wbc), wbc_tag(wbc), &wbc->fbatch)) return nullptr;
        }
        folio* f = wbc->fbatch.folios[wbc->fbatch.i++];
        folio_lock(f);
        if (writeback_claim_folio(m, wbc, f)) return f;
        folio_unlock(f);
    }
}

// Call it first with a null folio, then with the folio it last returned, until it returns null. On
// each later call *error carries the result for that last folio. Leaving the loop early would skip
// the release of the batch.
folio* writeback_iter(page_cache_mapping* m, wb_control* wbc, folio* f, int* error) {
    if (!f) {
        folio_batch_init(&wbc->fbatch);
        wbc->saved_err = *error = 0;
        wbc->index = wbc->range_cyclic ? m->writeback_index : (unsigned long)(wbc->range_start >> PAGE_SHIFT);
        if (wbc_tag(wbc) == CACHE_MARK_TOWRITE) tag_pages_for_writeback(m, wbc->index, wbc_end(wbc));
    } else {
        // The budget is charged for the folio just written, not for the one about to be returned.
        // With a budget of 16 and single-page folios 0 to 15, it reaches 0 after folio 15, and a
        // cyclic run stores 16 as its next start.
        wbc->nr_to_write -= (long)folio_nr_pages(f);
        WARN_ON_ONCE(*error > 0);
        // An integrity run ignores the budget and continues past failures, remembering the first
        // error to report at the end.
        if (wbc->sync_mode == WB_SYNC_ALL) {
            if (*error && !wbc->saved_err) wbc->saved_err = *error;
        } else if (*error || wbc->nr_to_write <= 0) {
            if (wbc->range_cyclic) m->writeback_index = folio_next_index(f);
            if (wbc->fbatch.nr) folio_batch_release(&wbc->fbatch);
            return nullptr;
        }
    }
    folio* next = writeback_next_folio(m, wbc);
    if (!next) {
        // The run reached the end of the file, so the next cyclic run starts again from page 0.
        if (wbc->range_cyclic) m->writeback_index = 0;
        *error = wbc->saved_err;
    }
    return next;
}

int mapping_writeback_run(page_cache_mapping* m, wb_control* wbc) {
    if (wbc->nr_to_write <= 0) return 0;
    for (;;) {
        int r = m->a_ops && m->a_ops->write_pages ? m->a_ops->write_pages(m, wbc) : 0;
        // Only an integrity run that failed for lack of memory is repeated, after a wait for
        // writeback to make progress. Background callers get -ENOMEM back.
        if (r != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL) return r;
        reclaim_throttle_wait(NODE_DATA(0), THROTTLE_WRITEBACK);
    }
}

bool folio_writeback_clear(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    // One atomic step clears the bit and reads the waiters bit. The result tells the caller
    // whether somebody has to be woken.
    unsigned long old = __atomic_fetch_and(&f->page_.flags, ~(1ul << PG_writeback), __ATOMIC_ACQ_REL);
    if (!(old & (1ul << PG_writeback))) return old & (1ul << PG_waiters);
    if (m && !mapping_flag(m, AS_NO_WRITEBACK_TAGS)) {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        __xa_clear_mark(&m->pages, (u32)folio_index(f), CACHE_MARK_WRITEBACK);
        // Read under the lock that cleared this folio's mark, so the inode leaves the superblock's
        // list when no writeback mark remains.
        bool wb_left = xa_marked(&m->pages, CACHE_MARK_WRITEBACK);
        xa_unlock_irqrestore(&m->pages, flags);
        if (!wb_left && m->host && mapping_can_writeback(m)) sb_inode_wb_list_del(m->host);
    }
    // Every folio that started writeback counted itself, anonymous and
    // swap-cache folios too.
    long nr = (long)folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), NR_WRITEBACK, -nr);
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, -nr);
    mod_node_page_state(NODE_DATA(0), NR_WRITTEN, nr);
    if (m && mapping_can_writeback(m)) dirty_account_writeback(m, nr, true);
    return old & (1ul << PG_waiters);
}

// The flusher's intervals in centiseconds: how often it looks for old
// data, and how old dirty data must be to count as old.
int dirty_writeback_interval = 500;
int dirty_expire_interval = 3000;

// A new non-zero interval takes effect at once: every flusher looks again.
int dirty_writeback_centisecs_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int old = dirty_writeback_interval;
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!err && write && dirty_writeback_interval && dirty_writeback_interval != old)
        writeback_wake_flushers(WB_REASON_PERIODIC);
    return err;
}

bool wb_over_background_threshold(bdi_wb* wb) {
    return device_over_background(wb);
}

// ---- range write-back, waiting and error reporting ----

int filemap_writeback_range(page_cache_mapping* m, s64 start, s64 end, int sync_mode, long* pages_io) {
    if (!mapping_can_writeback(m) || !xa_marked(&m->pages, CACHE_MARK_DIRTY)) return 0;
    if (start < 0 || pos_past_page_index((u64)start) || end < start) return 0;
    wb_control wbc{};
    // Without a caller's budget the count is so large that it does not limit an ordinary run. With
    // one, the unused remainder is handed back, and it can go below zero when the last folio is
    // larger than what was left.
    wbc.nr_to_write = pages_io ? *pages_io : 0x7fffffff;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = sync_mode;
    int r = mapping_writeback_run(m, &wbc);
    if (pages_io) *pages_io = wbc.nr_to_write;
    return r;
}

int filemap_fdatawrite_range(page_cache_mapping* m, s64 start, s64 end) {
    return filemap_writeback_range(m, start, end, WB_SYNC_ALL, nullptr);
}
int filemap_fdatawrite(page_cache_mapping* m) { return filemap_fdatawrite_range(m, 0, 0x7fffffffffffffffll); }
int filemap_start_writeback_range(page_cache_mapping* m, s64 start, s64 end) {
    return filemap_writeback_range(m, start, end, WB_SYNC_NONE, nullptr);
}
int filemap_flush(page_cache_mapping* m) { return filemap_start_writeback_range(m, 0, 0x7fffffffffffffffll); }
int filemap_flush_nr(page_cache_mapping* m, long* pages_io) {
    return filemap_writeback_range(m, 0, 0x7fffffffffffffffll, WB_SYNC_NONE, pages_io);
}

void filemap_wait_range_writeback(page_cache_mapping* m, s64 start, s64 end) {
    if (start < 0 || pos_past_page_index((u64)start) || end < start) return;
    unsigned long index = (unsigned long)(start >> PAGE_SHIFT);
    unsigned long last = pos_to_last_index((u64)end);
    folio_batch b;
    folio_batch_init(&b);
    while (index <= last && filemap_get_folios_tag(m, &index, last, CACHE_MARK_WRITEBACK, &b)) {
        for (unsigned k = 0; k < b.nr; k++) folio_wait_writeback(b.folios[k]);
        folio_batch_release(&b);
        // When last is the highest page index, moving past it wraps index to 0. The loop condition
        // would then hold again and the wait would start over from the beginning.
        if (!index) break;
    }
}

// Reads and clears both sticky flags, so an error is reported to one caller. When both are set,
// -EIO overwrites -ENOSPC.
int filemap_check_errors(page_cache_mapping* m) {
    int r = 0;
    if (__atomic_fetch_and(&m->flags, ~(1ul << AS_ENOSPC), __ATOMIC_RELAXED) & (1ul << AS_ENOSPC)) r = -ENOSPC;
    if (__atomic_fetch_and(&m->flags, ~(1ul << AS_EIO), __ATOMIC_RELAXED) & (1ul << AS_EIO)) r = -EIO;
    return r;
}

int filemap_peek_errors(page_cache_mapping* m) {
    if (mapping_flag(m, AS_EIO)) return -EIO;
    if (mapping_flag(m, AS_ENOSPC)) return -ENOSPC;
    return 0;
}

int filemap_fdatawait_range(page_cache_mapping* m, s64 start, s64 end) {
    filemap_wait_range_writeback(m, start, end);
    return filemap_check_errors(m);
}
int filemap_wait_range_keep_errors(page_cache_mapping* m, s64 start, s64 end) {
    filemap_wait_range_writeback(m, start, end);
    return filemap_peek_errors(m);
}
int filemap_fdatawait_keep_errors(page_cache_mapping* m) {
    return filemap_wait_range_keep_errors(m, 0, 0x7fffffffffffffffll);
}

// The file system's own sequence lets syncfs report the error too.
void __filemap_set_wb_err(page_cache_mapping* m, int err) {
    errseq_set(&m->wb_err, err);
    if (m->host && m->host->i_sb) errseq_set(&m->host->i_sb->s_wb_err, err);
}

int file_check_and_advance_wb_err(file* f) {
    page_cache_mapping* m = f->mapping;
    int err = 0;
    // The check without a lock keeps the usual case with no error cheap. The advance runs under
    // pos_lock, so threads sharing this open file do not both consume the same error.
    if (errseq_check(&m->wb_err, READ_ONCE(f->wb_err_seen))) {
        mutex_lock(&f->pos_lock);
        err = errseq_check_advance(&m->wb_err, &f->wb_err_seen);
        mutex_unlock(&f->pos_lock);
    }
    mapping_clear_flag(m, AS_EIO);
    mapping_clear_flag(m, AS_ENOSPC);
    return err;
}

int file_wait_writeback_range(file* f, s64 start, s64 end) {
    filemap_wait_range_writeback(f->mapping, start, end);
    return file_check_and_advance_wb_err(f);
}

// Integrity write-back of a range and the wait for it; an I/O error at
// the start skips the wait.
static int write_and_wait(page_cache_mapping* m, s64 start, s64 end) {
    if (!m->nrpages) return 0;
    int err = filemap_fdatawrite_range(m, start, end);
    // Errors other than -EIO still wait, because part of the range may already be under I/O.
    if (err != -EIO) filemap_wait_range_writeback(m, start, end);
    return err;
}

long filemap_write_and_wait_range(page_cache_mapping* m, s64 start, s64 end) {
    if (end < start) return 0;
    int err = write_and_wait(m, start, end);
    // Runs even when writing failed, so the sticky flags are consumed either way; the direct error
    // takes precedence.
    int err2 = filemap_check_errors(m);
    return err ? err : err2;
}

int file_write_and_wait_range(file* f, s64 start, s64 end) {
    if (end < start) return 0;
    int err = write_and_wait(f->mapping, start, end);
    // Reports through this file's own place in the error sequence, so other open files of the
    // inode can still see the error.
    int err2 = file_check_and_advance_wb_err(f);
    return err ? err : err2;
}

int filemap_invalidate_inode(inode* i, bool flush, s64 start, s64 end) {
    page_cache_mapping* m = i->i_mapping;
    if (m && m->nrpages && end >= start && start >= 0 && !pos_past_page_index((u64)start)) {
        filemap_invalidate_lock(m);
        // Looked at again because the cache may have emptied while waiting for the lock.
        if (m->nrpages) {
            unsigned long first = (unsigned long)(start >> PAGE_SHIFT), last = pos_to_last_index((u64)end);
            // User mappings go first, so that later stores fault instead of changing pages being
            // dropped. Bytes 0x1800 to 0x47ff cover pages 1 to 4, a length of four pages. A length
            // of 0 means up to the end of the file.
            unmap_mapping_range(m, (s64)first << PAGE_SHIFT,
                                pos_past_page_index((u64)end) ? 0 : (s64)(last - first + 1) << PAGE_SHIFT, false);
            // Dirty data is written before the invalidation below removes the pages that hold it.
            if (flush) filemap_fdatawrite_range(m, start, end);
            invalidate_inode_pages2_range(m, first, last);
        }
        filemap_invalidate_unlock(m);
    }
    return m ? filemap_check_errors(m) : 0;
}
