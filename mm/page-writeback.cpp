// The dirty state of folios and the range write-back of a mapping: dirty
// marks in the index and the dirty counters, cancelling dirt on truncation,
// and writing back and waiting for a byte range.
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>

#include "mm_internal.h"

static void folio_account_dirtied(folio* f, page_cache_mapping* m) {
    if (!mapping_can_writeback(m)) return;
    long nr = (long)folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, nr);
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, nr);
    mod_node_page_state(NODE_DATA(0), NR_DIRTIED, nr);
}

void folio_account_cleaned(folio* f, page_cache_mapping* m) {
    if (!mapping_can_writeback(m)) return;
    long nr = (long)folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), NR_FILE_DIRTY, -nr);
    mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, -nr);
}

// Sets the dirty bit; a folio that became dirty gets the dirty mark in its
// mapping's index.  True when the folio was clean before.
bool filemap_dirty_folio(page_cache_mapping* m, folio* f) {
    if (folio_test_set_flag(f, PG_dirty)) return false;
    unsigned long flags;
    xa_lock_irqsave(&m->pages, flags);
    if (folio_mapping(f) == m) {
        folio_account_dirtied(f, m);
        if (!mapping_flag(m, AS_NO_WRITEBACK_TAGS)) __xa_set_mark(&m->pages, (u32)folio_index(f), CACHE_MARK_DIRTY);
    }
    xa_unlock_irqrestore(&m->pages, flags);
    if (m->host) m->host->i_state_bits |= INODE_DIRTY_PAGES;
    return true;
}

// Files that live only in memory have nothing to write back: the bit alone
// keeps reclaim from dropping the data.
bool noop_dirty_folio(page_cache_mapping*, folio* f) { return !folio_test_set_flag(f, PG_dirty); }

bool folio_mark_dirty(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (!m) return !folio_test_set_flag(f, PG_dirty);
    if (folio_test_readahead(f)) folio_clear_readahead(f);
    if (m->a_ops && m->a_ops->dirty_folio) return m->a_ops->dirty_folio(m, f);
    return filemap_dirty_folio(m, f);
}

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

bool folio_writeback_clear(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    unsigned long old = __atomic_fetch_and(&f->page_.flags, ~(1ul << PG_writeback), __ATOMIC_ACQ_REL);
    if ((old & (1ul << PG_writeback)) && m) {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        __xa_clear_mark(&m->pages, (u32)folio_index(f), CACHE_MARK_WRITEBACK);
        xa_unlock_irqrestore(&m->pages, flags);
        long nr = (long)folio_nr_pages(f);
        mod_node_page_state(NODE_DATA(0), NR_WRITEBACK, -nr);
        mod_zone_page_state(page_zone(&f->page_), NR_ZONE_WRITE_PENDING, -nr);
        mod_node_page_state(NODE_DATA(0), NR_WRITTEN, nr);
    }
    return old & (1ul << PG_waiters);
}

// Writers of mappings that write back are held against the dirty limits;
// in-memory mappings never are.
void balance_dirty_pages_ratelimited(page_cache_mapping* m) {
    if (!mapping_can_writeback(m)) return;
    if (m->a_ops->writepages && global_node_page_state(NR_FILE_DIRTY) > totalram_pages() / 5)
        m->a_ops->writepages(m, nullptr);
}

void filemap_dontcache_kick_writeback(page_cache_mapping* m) {
    if (mapping_can_writeback(m)) m->a_ops->writepages(m, nullptr);
}

// Waits for write-back of every folio in the byte range, then reports the
// mapping's recorded error once.
static int filemap_wait_range(page_cache_mapping* m, s64 start, s64 end) {
    unsigned long index = (unsigned long)(start >> PAGE_SHIFT);
    unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
    folio_batch b;
    folio_batch_init(&b);
    while (index <= last && filemap_get_folios_tag(m, &index, last, CACHE_MARK_WRITEBACK, &b)) {
        for (unsigned k = 0; k < b.nr; k++) folio_wait_writeback(b.folios[k]);
        folio_batch_release(&b);
        if (!index) break;
    }
    if (mapping_flag(m, AS_ENOSPC) && __atomic_fetch_and(&m->flags, ~(1ul << AS_ENOSPC), __ATOMIC_RELAXED) & (1ul << AS_ENOSPC))
        return -ENOSPC;
    if (mapping_flag(m, AS_EIO) && __atomic_fetch_and(&m->flags, ~(1ul << AS_EIO), __ATOMIC_RELAXED) & (1ul << AS_EIO))
        return -EIO;
    return 0;
}

long filemap_write_and_wait_range(page_cache_mapping* m, s64 start, s64 end) {
    if (end < start || !m->nrpages) return 0;
    int err = 0;
    if (mapping_can_writeback(m)) err = m->a_ops->writepages(m, nullptr);
    int err2 = filemap_wait_range(m, start, end);
    return err ? err : err2;
}
