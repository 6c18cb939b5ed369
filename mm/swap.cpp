// The node's LRU lists: folios of the page cache are kept in order of use
// on an inactive and an active list per kind (file, anonymous) and the
// unevictable list; marking a folio accessed moves it up.
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/spinlock.h>

#include "mm_internal.h"

node_lru node_lru_lists;

static int folio_lru_list(folio* f) {
    if (folio_test_unevictable(f)) return LRU_UNEVICTABLE;
    int base = folio_test_swapbacked(f) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
    return base + (folio_test_active(f) ? 1 : 0);
}

static node_stat_item lru_stat(int lru) { return (node_stat_item)(NR_INACTIVE_ANON + lru); }
static zone_stat_item lru_zone_stat(int lru) { return (zone_stat_item)(NR_ZONE_INACTIVE_ANON + lru); }

static void lru_init_once() {
    if (node_lru_lists.ready) return;
    for (auto& l : node_lru_lists.lists) INIT_LIST_HEAD(&l);
    spin_lock_init(&node_lru_lists.lru_lock);
    node_lru_lists.ready = true;
}

static void lru_add_locked(folio* f) {
    int lru = folio_lru_list(f);
    list_add(&f->page_.lru, &node_lru_lists.lists[lru]);
    node_lru_lists.nr[lru] += folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), lru_stat(lru), (long)folio_nr_pages(f));
    mod_zone_page_state(page_zone(&f->page_), lru_zone_stat(lru), (long)folio_nr_pages(f));
    folio_set_lru(f);
}

static void lru_del_locked(folio* f) {
    int lru = folio_lru_list(f);
    list_del(&f->page_.lru);
    f->page_.compound_info = 0;
    node_lru_lists.nr[lru] -= folio_nr_pages(f);
    mod_node_page_state(NODE_DATA(0), lru_stat(lru), -(long)folio_nr_pages(f));
    mod_zone_page_state(page_zone(&f->page_), lru_zone_stat(lru), -(long)folio_nr_pages(f));
    folio_clear_lru(f);
}

void folio_add_lru(folio* f) {
    lru_init_once();
    page_cache_mapping* m = folio_mapping(f);
    if (m && mapping_flag(m, AS_UNEVICTABLE)) folio_set_unevictable(f);
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (!folio_test_lru(f)) lru_add_locked(f);
}

void folio_lru_del(folio* f) {
    if (!folio_test_lru(f)) return;
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (folio_test_lru(f)) lru_del_locked(f);
    folio_clear_active(f);
    folio_clear_unevictable(f);
}

// Second use of an inactive folio activates it; the first only sets the
// referenced bit.
void folio_mark_accessed(folio* f) {
    if (folio_test_unevictable(f)) return;
    if (!folio_test_referenced(f)) {
        folio_set_referenced(f);
        return;
    }
    if (folio_test_active(f)) return;
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (folio_test_lru(f)) {
        lru_del_locked(f);
        folio_set_active(f);
        lru_add_locked(f);
    } else {
        folio_set_active(f);
    }
    folio_clear_referenced(f);
    count_vm_events(PGACTIVATE, folio_nr_pages(f));
}

void folio_deactivate(folio* f) {
    if (!folio_test_lru(f) || folio_test_unevictable(f) || !folio_test_active(f)) return;
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (!folio_test_lru(f)) return;
    lru_del_locked(f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    lru_add_locked(f);
    count_vm_events(PGDEACTIVATE, folio_nr_pages(f));
}

// A folio whose write-back reclaim asked for goes to the tail of its
// inactive list, to be reclaimed first.
void folio_rotate_to_tail(folio* f) {
    if (!folio_test_lru(f) || folio_test_unevictable(f) || folio_test_active(f)) return;
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (folio_test_lru(f)) list_move_tail(&f->page_.lru, &node_lru_lists.lists[folio_lru_list(f)]);
}
