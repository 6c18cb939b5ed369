// A write-back request: what a mapping's write-pages operation is asked to
// write, and the iterator state it carries.
#pragma once

#include <orvex/pagemap.h>

enum wb_sync_mode { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };

struct wb_control {
    long nr_to_write;
    long pages_skipped;
    s64 range_start;
    s64 range_end;
    int sync_mode;
    bool range_cyclic;
    bool tagged_writepages;
    folio_batch fbatch;
    unsigned long index;
    int saved_err;
};

folio* writeback_iter(page_cache_mapping* m, wb_control* wbc, folio* f, int* error);
void tag_pages_for_writeback(page_cache_mapping* m, unsigned long start, unsigned long end);
int mapping_writeback_run(page_cache_mapping* m, wb_control* wbc);
bool folio_clear_dirty_for_io(folio* f);
void __folio_start_writeback(folio* f, bool keep_write);
static inline void folio_start_writeback(folio* f) { __folio_start_writeback(f, false); }
bool folio_redirty_for_writepage(wb_control* wbc, folio* f);
bool folio_mark_dirty_lock(folio* f);
void folio_mark_dirty_in_mapping(page_cache_mapping* m, folio* f, bool warn);

// Page-based forms.
static inline void unlock_page(page* p) { folio_unlock(page_folio(p)); }
static inline void page_writeback_done(page* p) { folio_end_writeback(page_folio(p)); }
static inline bool set_page_dirty(page* p) { return folio_mark_dirty(page_folio(p)); }
static inline bool set_page_dirty_lock(page* p) { return folio_mark_dirty_lock(page_folio(p)); }
static inline bool clear_page_dirty_for_io(page* p) { return folio_clear_dirty_for_io(page_folio(p)); }
