// Page reclaim: clean, unmapped page-cache folios are taken from the tail
// of the file LRU lists and dropped, leaving shadow entries behind.
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/wait.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/shrinker.h>

#include "mm_internal.h"

void* workingset_eviction(folio* f);

int vm_swappiness = 60;

// Removes a locked folio that nobody else holds from its mapping; reclaim
// leaves a shadow entry for refault detection.
bool folio_remove_mapping(page_cache_mapping* m, folio* f, bool reclaimed) {
    {
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        // Freeze: the cache's references plus the caller's one.
        int expected = (int)folio_nr_pages(f) + 1;
        if (!__atomic_compare_exchange_n(&f->page_._refcount, &expected, 0, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED)) {
            xa_unlock_irqrestore(&m->pages, flags);
            return false;
        }
        if (folio_test_dirty(f)) {
            set_page_count(&f->page_, expected);
            xa_unlock_irqrestore(&m->pages, flags);
            return false;
        }
        void* shadow = reclaimed && !mapping_flag(m, AS_EXITING) ? workingset_eviction(f) : nullptr;
        filemap_folio_stats_drop(m, f);
        filemap_unlink_folio(m, f, shadow);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    if (m->a_ops && m->a_ops->folio_freed) m->a_ops->folio_freed(f);
    folio_lru_del(f);
    // Back to the caller's single reference.
    set_page_count(&f->page_, 1);
    if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
    return true;
}

void reclaim_writeback_throttle_note(folio*) {}

// The file pages on the LRU lists (without swap, anonymous pages stay).
unsigned long zone_reclaimable_pages(zone*) {
    return node_lru_lists.nr[LRU_INACTIVE_FILE] + node_lru_lists.nr[LRU_ACTIVE_FILE];
}

// One pass over the inactive file list from its tail: clean, unmapped,
// unlocked folios are dropped.
static unsigned long shrink_inactive_file(unsigned long nr_to_scan) {
    unsigned long freed = 0;
    list_head* l = &node_lru_lists.lists[LRU_INACTIVE_FILE];
    if (!node_lru_lists.ready) return 0;
    while (nr_to_scan--) {
        folio* f;
        {
            spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
            if (list_empty(l)) break;
            page* p = list_last_entry(l, page, lru);
            f = (folio*)p;
            list_move(&p->lru, l);
            if (!folio_ref_try_get(f)) continue;
        }
        page_cache_mapping* m = folio_mapping(f);
        if (m && !folio_test_dirty(f) && !folio_test_writeback(f) && !folio_mapped(f) && !folio_test_referenced(f) &&
            folio_lock_try(f)) {
            if (folio_mapping(f) == m && filemap_release_folio(f, 0) && folio_remove_mapping(m, f, true)) freed++;
            folio_unlock(f);
        } else {
            folio_clear_referenced(f);
        }
        folio_put(f);
    }
    return freed;
}

// Ages the active file list: folios from its tail go to the inactive
// list, losing their referenced bit, so that they can be reclaimed if
// nobody uses them again.
static void shrink_active_file(unsigned long nr_to_scan) {
    if (!node_lru_lists.ready) return;
    list_head* active = &node_lru_lists.lists[LRU_ACTIVE_FILE];
    while (nr_to_scan--) {
        folio* f;
        {
            spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
            if (list_empty(active)) break;
            f = (folio*)list_last_entry(active, page, lru);
            if (!folio_ref_try_get(f)) {
                list_move(&f->page_.lru, active);
                continue;
            }
        }
        folio_deactivate(f);
        mod_node_page_state(NODE_DATA(0), PGREFILL, 1);
        folio_put(f);
    }
}

// Keeps the inactive list at least as long as the active one.
static void balance_file_lists(unsigned long nr) {
    if (node_lru_lists.nr[LRU_INACTIVE_FILE] < node_lru_lists.nr[LRU_ACTIVE_FILE]) shrink_active_file(nr);
}

#define DEF_PRIORITY 12

// Direct reclaim: passes of rising pressure (priority 12 down to 0), each
// scanning a share of the file lists and running the shrinkers, until
// enough was freed for the request.
unsigned long direct_reclaim_pages(zoneref*, int order, gfp_t gfp_mask, nodemask_t*) {
    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) return 0;
    count_vm_events(ALLOCSTALL_NORMAL, 1);
    unsigned long want = 32ul << order, freed = 0;
    for (int priority = DEF_PRIORITY; priority >= 0 && freed < want; priority--) {
        unsigned long nr = max((node_lru_lists.nr[LRU_INACTIVE_FILE] + node_lru_lists.nr[LRU_ACTIVE_FILE]) >> priority,
                               want);
        balance_file_lists(nr);
        unsigned long scan = min(node_lru_lists.nr[LRU_INACTIVE_FILE], nr);
        unsigned long got = shrink_inactive_file(scan);
        mod_node_page_state(NODE_DATA(0), PGSCAN_DIRECT, (long)scan);
        mod_node_page_state(NODE_DATA(0), PGSTEAL_DIRECT, (long)got);
        freed += got;
        if (gfp_mask & __GFP_FS) freed += shrinker_run_all(gfp_mask, 0, priority);
    }
    return freed;
}

// ---- kswapd ----

static DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
static task_struct* kswapd_task;
static bool kswapd_wanted;
static int kswapd_failures;
#define MAX_RECLAIM_RETRIES 16

// Whether background reclaim gave up on the node.
bool kswapd_node_failed() { return kswapd_failures >= MAX_RECLAIM_RETRIES; }

static bool node_balanced() {
    pglist_data* pgdat = NODE_DATA(0);
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (z->managed_pages && zone_page_state(z, NR_FREE_PAGES) < high_wmark_pages(z)) return false;
    }
    return true;
}

void kswapd_wake(zone* z, gfp_t, int, int) {
    if (!kswapd_task || kswapd_node_failed()) return;
    if (zone_page_state(z, NR_FREE_PAGES) >= low_wmark_pages(z)) return;
    kswapd_wanted = true;
    wake_up_interruptible(&kswapd_wait);
}

// Reclaims in the background until every zone is above its high mark or a
// pass frees nothing.
static int kswapd_thread(void*) {
    for (;;) {
        wait_event_interruptible(kswapd_wait, kswapd_wanted);
        kswapd_wanted = false;
        count_vm_events(PAGEOUTRUN, 1);
        while (!node_balanced()) {
            balance_file_lists(128);
            unsigned long scan = node_lru_lists.nr[LRU_INACTIVE_FILE];
            unsigned long freed = shrink_inactive_file(max(scan / 4, 32ul));
            mod_node_page_state(NODE_DATA(0), PGSCAN_KSWAPD, (long)min(scan, max(scan / 4, 32ul)));
            mod_node_page_state(NODE_DATA(0), PGSTEAL_KSWAPD, (long)freed);
            freed += shrinker_run_all(GFP_KERNEL, 0, DEF_PRIORITY);
            if (!freed) {
                kswapd_failures++;
                break;
            }
            kswapd_failures = 0;
            cond_resched();
        }
    }
    return 0;
}

void oom_reaper_start();

void reclaim_threads_start() {
    kswapd_task = kthread_run_on_node(kswapd_thread, nullptr, -1, "kswapd0");
    if (IS_ERR(kswapd_task)) kswapd_task = nullptr;
    oom_reaper_start();
}
