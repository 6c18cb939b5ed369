// Readahead: a window of folios read in one go ahead of a sequential
// reader, with a marker folio whose access starts the next window early.
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>

#include "mm_internal.h"

// Allocates and reads every folio of [start, start + nr) that is not cached;
// the folio at start + nr - async gets the readahead marker.
static void readahead_fill_range(file* f, unsigned long start, unsigned long nr, unsigned long async) {
    page_cache_mapping* m = f->mapping;
    if (!m->a_ops || !m->a_ops->read_folio) return;
    s64 isize = i_size_read(m->host);
    if (!isize) return;
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    unsigned long mark = async ? start + nr - async : ~0ul;
    filemap_invalidate_lock_shared(m);
    for (unsigned long i = 0; i < nr; i++) {
        unsigned long index = start + i;
        if (index > end_index) break;
        void* e = xa_load(&m->pages, (u32)index);
        if (e && !xa_is_value(e)) continue;
        folio* fo = filemap_new_folio(mapping_gfp_mask(m) | __GFP_NORETRY | __GFP_NOWARN, 0);
        if (!fo) break;
        if (index == mark) folio_set_readahead(fo);
        if (filemap_add_folio(m, fo, index, mapping_gfp_mask(m) & GFP_KERNEL)) {
            folio_put(fo);
            continue;
        }
        m->a_ops->read_folio(f, fo);
        folio_put(fo);
    }
    filemap_invalidate_unlock_shared(m);
}

void readahead_window_read(file* f, file_ra_state* ra) { readahead_fill_range(f, ra->start, ra->size, ra->async_size); }

// A miss: a sequential reader (the miss follows the last read) gets a
// window that grows; others read just what they asked for.
void page_cache_sync_ra(file* f, unsigned long index, unsigned long req_count) {
    file_ra_state* ra = file_ra(f);
    if (!ra->ra_pages) {
        readahead_fill_range(f, index, min(req_count, 1ul), 0);
        return;
    }
    unsigned long limit = ra->ra_pages;
    unsigned long prev = ra->prev_pos < 0 ? ~0ul : (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
    bool sequential = !index || index == prev || index == prev + 1;
    if (!sequential) {
        readahead_fill_range(f, index, min(req_count, limit), 0);
        return;
    }
    unsigned long size = min(max(req_count * 4, 4ul), limit);
    ra->start = (u32)index;
    ra->size = (u32)size;
    ra->async_size = (u32)(size > req_count ? size - req_count : size / 2);
    readahead_window_read(f, ra);
}

// The marker folio was reached: the next window, twice as large up to the
// maximum, follows the current one.
void page_cache_async_ra(file* f, folio* fo, unsigned long) {
    file_ra_state* ra = file_ra(f);
    if (!ra->ra_pages || folio_test_writeback(fo)) return;
    folio_clear_readahead(fo);
    unsigned long index = folio_index(fo);
    unsigned long next = ra->start + ra->size;
    if (index < ra->start || index >= next) next = index + 1;
    unsigned long size = min((unsigned long)ra->size * 2, (unsigned long)ra->ra_pages);
    if (!size) size = ra->ra_pages;
    ra->start = (u32)next;
    ra->size = (u32)size;
    ra->async_size = (u32)size;
    readahead_window_read(f, ra);
}
