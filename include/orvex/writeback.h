// A write-back request: what a mapping's write-pages operation is asked to
// write, and the iterator state it carries.
#pragma once

#include <orvex/atomic.h>
#include <orvex/pagemap.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

enum wb_sync_mode { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };

struct wb_control {
    long nr_to_write;
    long pages_skipped;
    s64 range_start;
    s64 range_end;
    int sync_mode;
    bool range_cyclic;
    bool tagged_writepages;
    bool periodic;      // old-data pass of the flusher
    bool background;    // background pass of the flusher
    bool for_sync;      // part of a whole-file-system sync
    bool unpinned_wb;   // the inode released a pinned writeback resource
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

// Why writeback was asked for.
enum wb_reason {
    WB_REASON_BACKGROUND = 0,
    WB_REASON_VMSCAN = 1,
    WB_REASON_SYNC = 2,
    WB_REASON_PERIODIC = 3,
    WB_REASON_FS_FREE_SPACE = 4,
    WB_REASON_FORKER_THREAD = 5,
    WB_REASON_DONTCACHE = 7,
};

struct super_block;
struct bdi_wb;

// A caller waiting for writeback works: the count starts at 1 for the
// waiter and grows by one per queued work.
struct writeback_done {
    atomic_t cnt;
    waitqueue_head* waitq;
    unsigned long progress_stamp;
    unsigned long wait_start;
};

#define WBW_TAGGED 0x80000000u
#define WBW_PERIODIC 0x40000000u
#define WBW_CYCLIC 0x20000000u
#define WBW_BACKGROUND 0x10000000u
#define WBW_FOR_SYNC 0x08000000u
#define WBW_AUTO_FREE 0x04000000u

// A request queued on a device's writeback record.
struct writeback_work {
    long nr_pages;
    super_block* sb;  // null: every super block on the device
    int sync_mode;
    u32 flags;
    int reason;
    list_head list;
    writeback_done* done;
};

void wb_worker(work_item* w);
void dev_writeback_kick(bdi_wb* wb);
extern int dirty_writeback_interval, dirty_expire_interval, dirtytime_expire_interval;
bool wb_over_background_threshold(bdi_wb* wb);
