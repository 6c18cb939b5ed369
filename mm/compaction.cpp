// Compaction: a migration scanner walks a zone upward isolating movable
// in-use pages, a free scanner walks down from the top isolating free
// pages, and migration moves the first into the second until the scanners
// meet or a free block of the order asked for exists.  It runs in an
// allocating task, in the node's "kcompactd0" thread, and on demand
// through vm.compact_memory.  Orders that keep failing are deferred.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/migrate.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sysctl.h>
#include <orvex/time.h>
#include <orvex/wait.h>

#include "compaction.h"
#include "mm_internal.h"
#include "vmscan.h"

// Each run works on one zone through a compact_control. compact_zone loops: compact_finished
// decides whether to go on, isolate_migratepages fills the migration list, and migrate_pages moves
// that list into pages handed out by compaction_alloc. Free pages are gathered only when that
// method finds its list empty, first by a quick search of the free lists, then by the block scan.
// The zone keeps the scanner positions and deferral counters between runs, and the outcome of a
// run sets how soon the zone is tried again. Requests reach the daemon through kcompactd_state.
int sysctl_compaction_proactiveness = 20;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;
static int sysctl_compact_memory;

static constexpr unsigned COMPACT_CLUSTER_MAX = 32;
static constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;
static constexpr unsigned long HPAGE_FRAG_CHECK_INTERVAL_MSEC = 500;

// State of one run. migrate_pfn is the next page to scan and moves up; free_pfn is the start of a
// pageblock and moves down; the run is over once free_pfn is not above migrate_pfn. The two nr_
// counters count pages, not list entries, so a large folio adds all its pages to nr_migratepages.
struct compact_control {
    list_head freepages;
    list_head migratepages;
    unsigned long nr_freepages;
    unsigned long nr_migratepages;
    unsigned long free_pfn;
    unsigned long migrate_pfn;
    unsigned long total_migrate_scanned;
    unsigned long total_free_scanned;
    zone* zone_;
    int order;  // -1: the whole zone, no target order
    gfp_t gfp_mask;
    unsigned int alloc_flags;
    int highest_zoneidx;
    int migratetype;
    int mode;
    bool ignore_skip_hint;
    bool no_set_skip_hint;
    bool ignore_block_suitable;
    bool direct_compaction;
    bool proactive_compaction;
    bool whole_zone;
    bool contended;
    bool finish_pageblock;
    capture_control* capc;  // direct compaction's capture request, or null
    int search_order;       // where the fast free search starts
    unsigned int fast_search_fail;
    bool fast_searched;
};

// ---- deferral ----

void defer_compaction(zone* z, int order) {
    z->compact_considered = 0;
    // Each failure doubles the attempts that compaction_deferred counts off: shift 1 gives 2,
    // shift 2 gives 4, up to 64 at shift 6.
    if (z->compact_defer_shift < COMPACT_MAX_DEFER_SHIFT) z->compact_defer_shift++;
    // Remembers the smallest order that failed; smaller orders are never deferred.
    if (order < z->compact_order_failed) z->compact_order_failed = order;
}

bool compaction_deferred(zone* z, int order) {
    unsigned long limit = 1ul << z->compact_defer_shift;
    if (order < z->compact_order_failed) return false;
    // With a shift of 2 the limit is 4: after a failure three calls are turned away and the fourth
    // may run. The counter then stays at the limit, so it cannot wrap and later calls pass too,
    // until defer_compaction sets it back to 0.
    if (++z->compact_considered >= limit) {
        z->compact_considered = (unsigned)limit;
        return false;
    }
    return true;
}

// Only a real allocation ends the back-off; a run that merely succeeded passes false and just
// lifts the failed order above its own. Success at order 4 makes 5 the smallest order that can be
// deferred.
void compaction_defer_reset(zone* z, int order, bool alloc_success) {
    if (alloc_success) {
        z->compact_considered = 0;
        z->compact_defer_shift = 0;
    }
    if (order >= z->compact_order_failed) z->compact_order_failed = order + 1;
}

// True when the longest deferral has been sat out in full. compact_zone then clears the skip
// hints, so that blocks given up long ago are looked at again.
static bool compaction_restarting(zone* z, int order) {
    return order >= z->compact_order_failed && z->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
           z->compact_considered >= 1ul << COMPACT_MAX_DEFER_SHIFT;
}

// ---- suitability ----

static bool order0_watermark_ok(zone* z, int order, int highest_zoneidx, unsigned long mark, long free) {
    // Moving pages needs free pages for the copies, so some room above the mark is asked for: 16
    // pages for order 3, and 32 from order 4 upward.
    unsigned long gap = min(2ul << order, (unsigned long)COMPACT_CLUSTER_MAX);
    return __zone_watermark_ok(z, 0, mark + gap, highest_zoneidx, 0, free);
}

// For kcompactd under defrag_mode only whole free pageblocks count: the
// daemon works until the high watermark is met in blocks that can serve
// the largest requests.
static compact_result compaction_suit(zone* z, int order, int highest_zoneidx, unsigned int alloc_flags,
                                      bool async, bool kcompactd) {
    const long free = (long)zone_page_state(z, kcompactd && READ_ONCE(defrag_mode) ? NR_FREE_PAGES_BLOCKS
                                                                                    : NR_FREE_PAGES);
    unsigned long mark = wmark_pages(z, (zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK));
    // Success means here that a block of the order can already be had, so there is nothing to
    // compact.
    if (__zone_watermark_ok(z, (unsigned)order, mark, highest_zoneidx, alloc_flags, free))
        return compact_result::success;
    unsigned long base = min_wmark_pages(z);
    // For orders above 3 this makes the base equal to the low watermark; smaller orders need only
    // the min watermark.
    if (order > 3) base += low_wmark_pages(z) - min_wmark_pages(z);
    if (order > 3 && async && !order0_watermark_ok(z, order, highest_zoneidx, mark, free))
        return compact_result::skipped;
    if (!order0_watermark_ok(z, order, highest_zoneidx, base, free)) return compact_result::skipped;
    if (order > 3) {
        int fragindex = zone_fragmentation_index(z, (unsigned)order);
        // An index from 0 up to the threshold stops the run; a negative one or one above the
        // threshold lets it proceed. With the default of 500, an index of 400 gives
        // not_suitable_zone and 600 goes on.
        if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold) return compact_result::not_suitable_zone;
    }
    return compact_result::proceed;
}

bool compaction_zonelist_suitable(const alloc_context* ac, int order, unsigned int alloc_flags) {
    for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
         zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone* z = zr->zone_;
        // Counts reclaimable pages as if they were free already: the question is whether some zone
        // would have room for the copies once reclaim had done its work.
        unsigned long available = zone_page_state(z, NR_FREE_PAGES) + zone_reclaimable_pages(z);
        if (__zone_watermark_ok(z, 0, min_wmark_pages(z) + min(2ul << order, 32ul), ac->highest_zoneidx,
                                alloc_flags, (long)available))
            return true;
    }
    return false;
}

// ---- the free scanner ----

// Free pages below the top of the zone, one pageblock at a time, until the
// migration list has targets or the scanners meet.
static void isolate_freepages(compact_control* cc) {
    zone* z = cc->zone_;
    unsigned long block_start = ALIGN_DOWN(cc->free_pfn, pageblock_nr_pages);
    // The migration scanner's own pageblock is left out. With 512-page blocks and migrate_pfn at
    // 1100, the lowest block searched starts at 1536. Adding 1 first keeps a block out even when
    // the scanner stands exactly at its start.
    unsigned long low_pfn = ALIGN(cc->migrate_pfn + 1, pageblock_nr_pages);
    unsigned long highest = 0;
    for (; block_start >= low_pfn; block_start -= pageblock_nr_pages) {
        // The first and last pageblock may reach beyond the zone, so both ends are cut to it.
        unsigned long start = max(block_start, z->zone_start_pfn);
        unsigned long end = min(block_start + pageblock_nr_pages, zone_end_pfn(z));
        page* first = pfn_to_page(start);
        if (!cc->ignore_skip_hint && pageblock_skip_test(first)) continue;
        // Movable pages are kept out of blocks of other types, unless the run is told to ignore
        // the type.
        if (!cc->ignore_block_suitable && get_pageblock_migratetype(first) != MIGRATE_MOVABLE) continue;
        unsigned long isolated = 0;
        for (unsigned long pfn = start; pfn < end;) {
            page* p = pfn_to_page(pfn);
            cc->total_free_scanned++;
            if (!PageBuddy(p)) {
                pfn++;
                continue;
            }
            unsigned long nr;
            {
                irq_save_guard lock;
                // The first PageBuddy test ran with interrupts on, and the block may have been
                // allocated since; it is tested again before it is taken.
                nr = PageBuddy(p) ? isolate_free_block(p) : 0;
            }
            if (!nr) break;  // the zone would fall below its min watermark
            // The block is queued page by page, since compaction_alloc hands out single pages.
            for (unsigned long i = 0; i < nr; i++) list_add_tail(&p[i].lru, &cc->freepages);
            cc->nr_freepages += nr;
            isolated += nr;
            pfn += nr;
            highest = max(highest, pfn);
            // Up to 32 pages more than needed are gathered, so the next batch may find targets
            // without a new scan.
            if (cc->nr_freepages >= cc->nr_migratepages + COMPACT_CLUSTER_MAX) break;
        }
        count_vm_events(COMPACT_ISOLATED, isolated);
        if (!isolated && !cc->no_set_skip_hint) pageblock_skip_set(first, true);
        if (cc->nr_freepages >= cc->nr_migratepages) break;
    }
    // After a break this is the current block, so its remaining pages can still be used. If the
    // loop ran out, it lies one block below low_pfn and so not above migrate_pfn, which
    // compact_finished reads as the scanners having met.
    cc->free_pfn = block_start;
    if (highest && highest > z->compact_cached_free_pfn) z->compact_cached_free_pfn = highest;
}

// Looks in the zone's movable free lists, from the search order down, for
// a block between the free scanner and the half-way point to the migration
// scanner: one in the quarter nearest the free scanner is taken at once,
// else the highest seen.  Only a few entries per order are looked at,
// fewer after each failure.
static void fast_isolate_freepages(compact_control* cc) {
    if (cc->order <= 0 || cc->free_pfn <= cc->migrate_pfn) return;
    zone* z = cc->zone_;
    unsigned long distance = cc->free_pfn - cc->migrate_pfn;
    // With free_pfn at 10000 and migrate_pfn at 2000, pages from 8000 up are taken at once, those
    // from 6000 up are candidates, and lower ones are passed over.
    unsigned long near_pfn = cc->free_pfn - distance / 4, half_pfn = cc->free_pfn - distance / 2;
    // The first search of a run looks at up to 512 entries per order. Later ones look at 16, then
    // 8, 4, 2 and 1 as failures add up.
    unsigned long limit = cc->fast_searched ? max(1u, ((32u >> min(cc->fast_search_fail, 5u)) + 1) / 2) : 512;
    cc->fast_searched = true;
    // Starts below the target order. After a hit, the next search begins at the order that had it;
    // -1 or a value out of range starts afresh.
    if (cc->search_order < 0 || cc->search_order >= cc->order) cc->search_order = cc->order - 1;
    irq_save_guard lock;
    page* found = nullptr;
    for (int order = cc->search_order; order >= 0 && !found; order--) {
        page* highest = nullptr;
        unsigned long seen = 0;
        list_head* l = &z->free_area[order].free_list[MIGRATE_MOVABLE];
        for (list_head* e = l->next; e != l && seen < limit; e = e->next, seen++) {
            page* p = container_of(e, page, lru);
            unsigned long pfn = page_to_pfn(p);
            if (pfn >= cc->free_pfn || pfn < half_pfn) continue;
            if (pfn >= near_pfn) {
                found = p;
                break;
            }
            if (!highest || pfn > page_to_pfn(highest)) highest = p;
        }
        if (!found) found = highest;
        if (found) cc->search_order = order;
    }
    // Still with interrupts off, so the block found is still on its free list when it is taken. A
    // result of 0 counts as a failed search and leaves the work to the block scan.
    unsigned long nr = found ? isolate_free_block(found) : 0;
    if (!nr) {
        cc->fast_search_fail++;
        return;
    }
    for (unsigned long i = 0; i < nr; i++) list_add_tail(&found[i].lru, &cc->freepages);
    cc->nr_freepages += nr;
    count_vm_events(COMPACT_ISOLATED, nr);
}

// Called back by migrate_pages for each target. The cheap search runs first, the block scan only
// if that brought nothing, and null tells migration that there is no target.
static folio* compaction_alloc(folio* src, unsigned long priv) {
    compact_control* cc = (compact_control*)priv;
    if (folio_order(src)) return nullptr;  // targets are single pages
    if (list_empty(&cc->freepages)) fast_isolate_freepages(cc);
    if (list_empty(&cc->freepages)) isolate_freepages(cc);
    if (list_empty(&cc->freepages)) return nullptr;
    page* p = list_first_entry(&cc->freepages, page, lru);
    list_del(&p->lru);
    cc->nr_freepages--;
    p->lru.next = p->lru.prev = nullptr;
    return page_folio(p);
}

// Takes back a target that migration did not use. It goes to the head of the list, so it is the
// next one handed out.
static void compaction_free(folio* dst, unsigned long priv) {
    compact_control* cc = (compact_control*)priv;
    list_add(&dst->page_.lru, &cc->freepages);
    cc->nr_freepages++;
}

static void release_freepages(list_head* l) {
    while (!list_empty(l)) {
        page* p = list_first_entry(l, page, lru);
        list_del(&p->lru);
        __free_page(p);
    }
}

// ---- the migration scanner ----

static bool too_many_isolated(compact_control* cc) {
    unsigned long active = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_ACTIVE_ANON);
    unsigned long inactive = global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_INACTIVE_ANON);
    unsigned long isolated = global_node_page_state(NR_ISOLATED_FILE) + global_node_page_state(NR_ISOLATED_ANON);
    // Callers that may enter the file system are held to an eighth of the limit. With 4000 active
    // and 4000 inactive pages they stop above 500 isolated pages, the others above 4000, so those
    // are not kept waiting behind them.
    if (cc->gfp_mask & __GFP_FS) {
        active >>= 3;
        inactive >>= 3;
    }
    return isolated > (active + inactive) / 2;
}

// Whether an LRU folio may be taken by this run.
static bool folio_migratable(compact_control* cc, folio* f) {
    page_cache_mapping* mapping = folio_mapping(f);
    // One reference is the scanner's own. An unmapped-to-file folio with 3 references and 1
    // mapping has 3 - 1 = 2, more than its mappings account for: someone else holds it, and it
    // could not be moved.
    if (!mapping && folio_ref_count(f) - 1 > folio_mapcount(f)) return false;  // pinned
    // Moving a file folio may call into its file system, which this caller must not enter.
    if (!(cc->gfp_mask & __GFP_FS) && mapping) return false;
    if (folio_test_unevictable(f) && !sysctl_compact_unevictable_allowed) return false;
    if (cc->mode == MIGRATE_ASYNC && folio_test_writeback(f)) return false;
    if (cc->mode == MIGRATE_ASYNC && folio_test_dirty(f)) {
        // The folio lock keeps the mapping from going away while its operations are read. Only a
        // try-lock is used, since an async run must not sleep here.
        if (!folio_lock_try(f)) return false;
        page_cache_mapping* m = folio_mapping(f);
        bool ok = !m || (m->a_ops && m->a_ops->migrate_folio);
        folio_unlock(f);
        if (!ok) return false;
    }
    if (folio_test_unevictable(f) && mapping && mapping_flag(mapping, AS_INACCESSIBLE)) return false;
    return true;
}

// Isolates up to 32 movable pages from the rest of the migration scanner's
// pageblock; -EAGAIN or -EINTR when it must stop.
static int isolate_migratepages(compact_control* cc) {
    zone* z = cc->zone_;
    unsigned long low = cc->migrate_pfn;
    // The end of the pageblock that holds low: with 512-page blocks, both 1024 and 1100 give 1536.
    // Aligning low itself would give an empty range at a block start.
    unsigned long end = min(ALIGN(low + 1, pageblock_nr_pages), zone_end_pfn(z));
    if (too_many_isolated(cc)) {
        // Async runs give up at once; others sleep a tenth of a second at a time until enough
        // isolated pages are back, or until a fatal signal comes.
        if (cc->nr_migratepages || cc->mode == MIGRATE_ASYNC) return -EAGAIN;
        while (too_many_isolated(cc)) {
            schedule_timeout_uninterruptible(HZ / 10);
            if (fatal_signal_pending(current)) return -EINTR;
        }
    }
    page* block = pfn_to_page(low);
    bool block_start = low == ALIGN_DOWN(low, pageblock_nr_pages) || low == z->zone_start_pfn;
    // The hint is obeyed only at the start of a block, so a block left half done by an earlier
    // batch is still finished.
    if (block_start && !cc->ignore_skip_hint && pageblock_skip_test(block)) {
        cc->total_migrate_scanned += end - low;
        cc->migrate_pfn = end;
        return 0;
    }
    unsigned long pfn = low, scanned = 0, isolated = 0;
    for (; pfn < end; pfn++) {
        scanned++;
        if (!(scanned % COMPACT_CLUSTER_MAX) && fatal_signal_pending(current)) {
            cc->contended = true;
            cc->migrate_pfn = pfn;
            return -EINTR;
        }
        page* p = pfn_to_page(pfn);
        if (PageBuddy(p)) {
            unsigned order = (unsigned)p->private_;
            // The order is read without a lock and may be stale, hence the range test. For order 3
            // this adds 7 and the loop adds the last 1.
            if (order > 0 && order <= MAX_PAGE_ORDER) pfn += (1ul << order) - 1;
            continue;
        }
        folio* f = page_folio(p);
        unsigned forder = folio_order(f);
        // Moving a folio at least as large as the block wanted would use up as much as it frees,
        // so it is stepped over whole.
        if (PageHead(&f->page_) && ((cc->order >= 0 && (int)forder >= cc->order) || forder >= MAX_PAGE_ORDER)) {
            pfn = page_to_pfn(&f->page_) + (1ul << forder) - 1;
            continue;
        }
        if (!folio_test_lru(f)) {
            // Pages off the LRU can be moved only if their owner supplies movable operations; the
            // rest stay where they are.
            if (page_has_movable_ops(p) && !test_page_flag(compound_head(p), PAGE_ISOLATED_BIT) &&
                isolate_movable_ops_page(p, cc->mode)) {
                list_add_tail(&f->page_.lru, &cc->migratepages);
                cc->nr_migratepages += folio_nr_pages(f);
                isolated += folio_nr_pages(f);
            }
            continue;
        }
        // The reference keeps the folio from being freed while it is examined. As it may have
        // changed before the reference was taken, the LRU flag is tested again afterwards.
        if (!folio_ref_try_get(f)) continue;
        bool ok = folio_test_lru(f) && folio_migratable(cc, f);
        folio_put(f);
        if (!ok || !folio_isolate_lru(f)) continue;
        list_add_tail(&f->page_.lru, &cc->migratepages);
        cc->nr_migratepages += folio_nr_pages(f);
        isolated += folio_nr_pages(f);
        // Goes to the folio's last page; the loop's own step then leads to the page after it.
        pfn = page_to_pfn(&f->page_) + folio_nr_pages(f) - 1;
        if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX && !cc->finish_pageblock && !cc->contended) {
            // The break skips the loop's step, so it is made here; otherwise the next batch would
            // start on a page already isolated.
            pfn++;
            break;
        }
    }
    // Only a scan that reached the end of the block with nothing isolated marks it, so later runs
    // can pass over it.
    if (pfn >= end && !isolated && !cc->no_set_skip_hint) pageblock_skip_set(block, true);
    count_vm_events(COMPACT_ISOLATED, isolated);
    cc->total_migrate_scanned += scanned;
    cc->migrate_pfn = pfn;
    // Async runs resume from slot 0, sync runs from slot 1, as async ones leave folios behind that
    // sync ones could move. The place is saved only at the end of a block.
    if (pfn >= end) z->compact_cached_migrate_pfn[cc->mode != MIGRATE_ASYNC] = pfn;
    return 0;
}

// ---- one zone ----

static compact_result compact_finished(compact_control* cc) {
    zone* z = cc->zone_;
    // A captured page is checked first: it already serves the request, even if a signal is pending
    // or the scanners have met.
    if (cc->capc && cc->capc->page_) return compact_result::success;
    if (cc->contended || fatal_signal_pending(current)) return compact_result::contended;
    if (cc->free_pfn <= cc->migrate_pfn || cc->migrate_pfn >= zone_end_pfn(z)) {
        // The scanners have met, so the next run starts again from both ends of the zone. The
        // result tells whether this run covered the zone from its start or only from a cached
        // position.
        z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = z->zone_start_pfn;
        z->compact_cached_free_pfn = ALIGN_DOWN(zone_end_pfn(z) - 1, pageblock_nr_pages);
        if (!cc->direct_compaction) z->compact_blockskip_flush = true;
        return cc->whole_zone ? compact_result::complete : compact_result::partial_skipped;
    }
    // Without a target order only the meeting of the scanners or a signal ends the run.
    if (cc->order < 0) return compact_result::proceed;
    for (int o = cc->order; o < NR_PAGE_ORDERS; o++) {
        free_area* area = &z->free_area[o];
        if (!list_empty(&area->free_list[cc->migratetype])) return compact_result::success;
        // A free block of a whole pageblock or more will do whatever its type, since all of it can
        // change type.
        if (o >= (int)pageblock_order && area->nr_free) return compact_result::success;
        if (cc->migratetype == MIGRATE_MOVABLE && o < (int)pageblock_order &&
            !list_empty(&area->free_list[MIGRATE_RECLAIMABLE]))
            return compact_result::success;
    }
    return compact_result::proceed;
}

// Clears the hint of each pageblock, leaving out a first block that begins below the zone.
static void reset_skip_hints(zone* z) {
    for (unsigned long pfn = ALIGN_DOWN(z->zone_start_pfn, pageblock_nr_pages); pfn < zone_end_pfn(z);
         pfn += pageblock_nr_pages)
        if (pfn >= z->zone_start_pfn) pageblock_skip_set(pfn_to_page(pfn), false);
    z->compact_blockskip_flush = false;
}

static compact_result compact_zone(compact_control* cc) {
    zone* z = cc->zone_;
    if (!z->present_pages) return compact_result::skipped;
    cc->migratetype = gfp_migratetype(cc->gfp_mask);
    // Runs over a whole node have order -1 and skip these checks: they compact however much memory
    // is free.
    if (cc->order >= 0) {
        compact_result r = compaction_suit(z, cc->order, cc->highest_zoneidx, cc->alloc_flags,
                                           cc->mode == MIGRATE_ASYNC, !cc->direct_compaction);
        if (r != compact_result::proceed) return r;
        if (compaction_restarting(z, cc->order)) reset_skip_hints(z);
    }
    if (z->compact_blockskip_flush && !cc->direct_compaction) reset_skip_hints(z);
    unsigned long start = z->zone_start_pfn, end = zone_end_pfn(z);
    unsigned long last_block = ALIGN_DOWN(end - 1, pageblock_nr_pages);
    if (cc->whole_zone) {
        cc->migrate_pfn = start;
        cc->free_pfn = last_block;
    } else {
        cc->migrate_pfn = z->compact_cached_migrate_pfn[cc->mode != MIGRATE_ASYNC];
        cc->free_pfn = z->compact_cached_free_pfn;
        // Cached positions outside the zone, such as zeros that were never set, are replaced by
        // the zone's ends.
        if (cc->free_pfn < start || cc->free_pfn >= end) cc->free_pfn = z->compact_cached_free_pfn = last_block;
        if (cc->migrate_pfn < start || cc->migrate_pfn >= end)
            cc->migrate_pfn = z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = start;
        // Starting at the bottom counts as a whole-zone run, so that the scanners' meeting is
        // reported as complete.
        if (cc->migrate_pfn == start) cc->whole_zone = true;
    }
    // Folios still waiting in this CPU's batches are not on the LRU yet, and the scanner would
    // pass them by.
    lru_flush_local_batches();
    compact_result ret;
    while ((ret = compact_finished(cc)) == compact_result::proceed) {
        int err = isolate_migratepages(cc);
        if (err == -EINTR) {
            ret = compact_result::contended;
            break;
        }
        if (err == -EAGAIN) {
            if (cc->mode == MIGRATE_ASYNC) {
                ret = compact_result::contended;
                break;
            }
            continue;
        }
        // This block had nothing to move; compact_finished looks again before the next one.
        if (!cc->nr_migratepages) continue;
        unsigned moved = 0;
        int rc = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free, (unsigned long)cc, cc->mode,
                               MR_COMPACTION, &moved);
        cc->nr_migratepages = 0;
        if (rc) {
            // Folios that could not be moved go back where they came from, so the next batch
            // starts with an empty list.
            putback_movable_pages(&cc->migratepages);
            // No targets left: the scanners have met.
            if (rc == -ENOMEM) {
                ret = compact_result::contended;
                // Both scanners having met is a finished run, which may defer the zone; running
                // out of targets earlier is reported as contended, which does not.
                if (cc->free_pfn <= cc->migrate_pfn) ret = compact_result::complete;
                break;
            }
        }
        if (cc->direct_compaction && need_resched() && cc->mode == MIGRATE_ASYNC) {
            ret = compact_result::contended;
            break;
        }
    }
    // Targets gathered but never used are given back to the allocator.
    if (cc->nr_freepages) {
        release_freepages(&cc->freepages);
        cc->nr_freepages = 0;
    }
    count_vm_events(COMPACT_MIGRATE_SCANNED, cc->total_migrate_scanned);
    count_vm_events(COMPACT_FREE_SCANNED, cc->total_free_scanned);
    return ret;
}

static compact_control compact_control_for(zone* z, int order, gfp_t gfp, int mode) {
    compact_control cc{};
    INIT_LIST_HEAD(&cc.freepages);
    INIT_LIST_HEAD(&cc.migratepages);
    cc.zone_ = z;
    cc.order = order;
    cc.gfp_mask = gfp;
    cc.mode = mode;
    cc.highest_zoneidx = MAX_NR_ZONES - 1;
    // Out of range on purpose: the first fast search then starts one order below the target.
    cc.search_order = -1;
    return cc;
}

// ---- direct compaction ----

compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                    const alloc_context* ac, int prio, page** capture) {
    *capture = nullptr;
    // Migration may have to do I/O, so a caller that forbids it gets no compaction.
    if (!(gfp_mask & __GFP_IO)) return compact_result::skipped;
    compact_result rc = compact_result::skipped;
    for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
         zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone* z = zr->zone_;
        // The full-sync priority is the last resort and takes no notice of earlier failures.
        if (prio > COMPACT_PRIO_SYNC_FULL && compaction_deferred(z, (int)order)) {
            if (rc < compact_result::deferred) rc = compact_result::deferred;
            continue;
        }
        compact_control cc = compact_control_for(z, (int)order, gfp_mask,
                                                 prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT);
        cc.alloc_flags = alloc_flags;
        cc.highest_zoneidx = ac->highest_zoneidx;
        cc.direct_compaction = true;
        // At full-sync priority the run starts from the zone's ends and looks at blocks that the
        // hints or the block type would rule out.
        cc.whole_zone = cc.ignore_skip_hint = cc.ignore_block_suitable = prio == COMPACT_PRIO_SYNC_FULL;
        // Blocks freed by the moves themselves may be handed over at once.
        capture_control capc = {z, (int)order, gfp_migratetype(gfp_mask), nullptr};
        cc.capc = &capc;
        // The request lives on this stack, so the task's pointer to it must be cleared again
        // before the loop goes on or returns.
        WRITE_ONCE(current->capture_control, &capc);
        compact_result status = compact_zone(&cc);
        WRITE_ONCE(current->capture_control, nullptr);
        if (capc.page_) {
            *capture = capc.page_;
            status = compact_result::success;
        }
        if (rc < status) rc = status;
        if (status == compact_result::success) {
            // The page is not allocated yet, so the back-off counters stay; only the failed order
            // is lifted.
            compaction_defer_reset(z, (int)order, false);
            break;
        }
        // An async run leaves much untried, so its failure does not defer the zone.
        if (prio != COMPACT_PRIO_ASYNC && (status == compact_result::complete || status == compact_result::partial_skipped))
            defer_compaction(z, (int)order);
        if (*capture || (prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current)) break;
    }
    return rc;
}

// ---- whole nodes ----

int compact_node(pglist_data* pgdat, bool proactive) {
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        if (!z->present_pages) continue;
        if (fatal_signal_pending(current)) return -EINTR;
        // Order -1 makes each zone run until its scanners meet. A write to compact_memory uses
        // full sync migration, the daemon's proactive pass the light kind.
        compact_control cc = compact_control_for(z, -1, GFP_KERNEL, proactive ? MIGRATE_SYNC_LIGHT : MIGRATE_SYNC);
        cc.whole_zone = cc.ignore_skip_hint = true;
        cc.proactive_compaction = proactive;
        compact_zone(&cc);
        if (proactive) {
            count_vm_events(COMPACT_DAEMON_MIGRATE_SCANNED, cc.total_migrate_scanned);
            count_vm_events(COMPACT_DAEMON_FREE_SCANNED, cc.total_free_scanned);
        }
    }
    return 0;
}

static int compact_memory_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc || !write) return rc;
    // The handler has already stored the number; any value but 1 is refused before work begins.
    // All CPUs' LRU batches are flushed first, so their folios can be found.
    if (sysctl_compact_memory != 1) return -EINVAL;
    lru_flush_all_batches();
    return compact_node(NODE_DATA(0), false);
}

// ---- kcompactd ----

static struct {
    waitqueue_head wait;
    task_struct* task;
    // Zero means that no request is waiting. Requests merge: the largest order and the lowest zone
    // limit win.
    int max_order;
    int highest_zoneidx;
    bool proactive_trigger;
} kcompactd_state;

// Under defrag_mode the daemon compacts up to the high watermark.
static unsigned int kcompactd_wmark() { return READ_ONCE(defrag_mode) ? ALLOC_WMARK_HIGH : ALLOC_WMARK_MIN; }

compact_result kcompactd_zone_check(zone* z, int order, int highest_zoneidx) {
    return compaction_suit(z, order, highest_zoneidx, kcompactd_wmark(), false, true);
}

static bool kcompactd_zone_suitable(zone* z, int order, int highest_zoneidx) {
    return kcompactd_zone_check(z, order, highest_zoneidx) == compact_result::proceed;
}

static bool kcompactd_node_suitable(int order, int highest_zoneidx) {
    pglist_data* pgdat = NODE_DATA(0);
    for (int zi = 0; zi <= highest_zoneidx && zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        if (z->present_pages && kcompactd_zone_suitable(z, order, highest_zoneidx)) return true;
    }
    return false;
}

// The request is recorded before the checks, so a daemon that is busy, or not woken now, still
// finds it when it next looks.
void compaction_thread_kick(pglist_data*, int order, int top_zone) {
    if (!order) return;
    if (kcompactd_state.max_order < order) kcompactd_state.max_order = order;
    if (kcompactd_state.highest_zoneidx > top_zone) kcompactd_state.highest_zoneidx = top_zone;
    if (!kcompactd_state.task || !waitqueue_active(&kcompactd_state.wait)) return;
    if (!kcompactd_node_suitable(order, top_zone)) return;
    wake_up_interruptible(&kcompactd_state.wait);
}

// Fragmentation of the node: each zone's unusable-free index for the
// largest order, weighted by its size.
static unsigned fragmentation_score() {
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long score = 0;
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        // Larger zones weigh more. The division below adds 1 to the node's page count so that it
        // can never divide by zero.
        if (z->present_pages) score += z->present_pages * (unsigned long)zone_unusable_index(z, MAX_PAGE_ORDER);
    }
    return (unsigned)(score / (pgdat->node_present_pages + 1));
}
static unsigned fragmentation_wmark(bool low) {
    // With the default proactiveness of 20 the low mark is 80 and the high one 80 + min(10, 40) =
    // 90. At 100 both are 0, so any fragmentation at all starts a pass.
    unsigned wmark_low = 100u - (unsigned)sysctl_compaction_proactiveness;
    return low ? wmark_low : min(wmark_low + min(10u, wmark_low / 2), 100u);
}

static void kcompactd_do_work() {
    pglist_data* pgdat = NODE_DATA(0);
    // The request is copied first, as a new one may come in while the zones are compacted.
    int order = kcompactd_state.max_order;
    int top = kcompactd_state.highest_zoneidx;
    count_vm_events(COMPACT_DAEMON_WAKE, 1);
    for (int zi = 0; zi <= top && zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        // The deferral test counts as an attempt, so each wake-up moves a deferred zone nearer to
        // its next try.
        if (!z->present_pages || compaction_deferred(z, order) || !kcompactd_zone_suitable(z, order, top)) continue;
        if (kthread_should_stop()) return;
        compact_control cc = compact_control_for(z, order, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
        cc.highest_zoneidx = top;
        cc.alloc_flags = kcompactd_wmark();
        compact_result status = compact_zone(&cc);
        if (status == compact_result::success) {
            compaction_defer_reset(z, order, false);
        } else if (status == compact_result::partial_skipped || status == compact_result::complete) {
            // Pages held in per-CPU lists cannot merge with their neighbours; draining them may
            // still form larger blocks.
            drain_all_pages(z);
            defer_compaction(z, order);
        }
        count_vm_events(COMPACT_DAEMON_MIGRATE_SCANNED, cc.total_migrate_scanned);
        count_vm_events(COMPACT_DAEMON_FREE_SCANNED, cc.total_free_scanned);
    }
    // Cleared only if no larger order was asked for in the meantime; a larger one stays and is
    // served in the next round.
    if (kcompactd_state.max_order <= order) kcompactd_state.max_order = 0;
    if (kcompactd_state.highest_zoneidx >= top) kcompactd_state.highest_zoneidx = MAX_NR_ZONES - 1;
}

static bool kcompactd_work_requested() {
    return kcompactd_state.max_order > 0 || kthread_should_stop() || kcompactd_state.proactive_trigger;
}

static int kcompactd_main(void*) {
    current->process_flags |= PF_KCOMPACTD;
    unsigned long timeout = msecs_to_jiffies(HPAGE_FRAG_CHECK_INTERVAL_MSEC);
    while (!kthread_should_stop()) {
        long left;
        if (sysctl_compaction_proactiveness) {
            // Returns 0 when the time ran out, which is what leads on to the fragmentation check
            // below.
            left = wait_event_interruptible_timeout(kcompactd_state.wait, kcompactd_work_requested(), (long)timeout);
        } else {
            // Nothing proactive to do: sleep until asked.
            wait_event_interruptible(kcompactd_state.wait, kcompactd_work_requested());
            left = 1;
        }
        if (kthread_should_stop()) break;
        // Woken by a request: serve it and wait again. A proactive trigger goes on to the check
        // instead, and any waiting order is served in the next round.
        if (left > 0 && !kcompactd_state.proactive_trigger) {
            if (kcompactd_state.max_order > 0) kcompactd_do_work();
            continue;
        }
        kcompactd_state.proactive_trigger = false;
        timeout = msecs_to_jiffies(HPAGE_FRAG_CHECK_INTERVAL_MSEC);
        // An empty kswapd wait queue means that reclaim is at work; the free lists are changing
        // anyway, so the proactive pass is put off.
        bool kswapd_running = !waitqueue_active(&node_reclaim.kswapd_wait);
        if (!sysctl_compaction_proactiveness || kswapd_running) continue;
        unsigned before = fragmentation_score();
        // The pass starts only above the high mark, so small changes in the score do not set it
        // off.
        if (before <= fragmentation_wmark(false)) continue;
        compact_node(NODE_DATA(0), true);
        // No progress: look again much later.
        if (fragmentation_score() >= before) timeout = msecs_to_jiffies(32000);
    }
    return 0;
}

void kcompactd_start(int nid) {
    if (kcompactd_state.task) return;
    init_waitqueue_head(&kcompactd_state.wait);
    // Wait queue and zone limit must be ready before the thread starts, as it uses them at once.
    // The task pointer is set last, and only on success; until then a kick just records its
    // request.
    kcompactd_state.highest_zoneidx = MAX_NR_ZONES - 1;
    task_struct* t = kthread_run_on_node(kcompactd_main, nullptr, nid, "kcompactd0");
    if (IS_ERR(t)) {
        printk(KERN_ERR "Failed to start kcompactd on node %d\n", nid);
        return;
    }
    kcompactd_state.task = t;
}

static int proactiveness_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int old = sysctl_compaction_proactiveness;
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc || !write) return rc;
    // Only a change to a new, non-zero value asks for an immediate check; writing the same number
    // again does nothing.
    if (sysctl_compaction_proactiveness && !kcompactd_state.proactive_trigger && old != sysctl_compaction_proactiveness) {
        kcompactd_state.proactive_trigger = true;
        if (kcompactd_state.task) wake_up_interruptible(&kcompactd_state.wait);
    }
    return 0;
}

static const int one_thousand = 1000;
static const ctl_table vm_compaction[] = {
    {"compact_memory", &sysctl_compact_memory, sizeof(int), 0200, compact_memory_handler, nullptr, nullptr, nullptr},
    {"compaction_proactiveness", &sysctl_compaction_proactiveness, sizeof(int), 0644, proactiveness_handler,
     SYSCTL_ZERO, SYSCTL_ONE_HUNDRED, nullptr},
    {"extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     (void*)&one_thousand, nullptr},
    {"compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644, proc_dointvec_minmax,
     SYSCTL_ZERO, SYSCTL_ONE, nullptr},
};

static int compaction_sysctls_init() {
    // The last argument equals the number of rows in the table and must change with it.
    sysctl_register_or_warn("vm", vm_compaction, "vm_compaction", 4);
    return 0;
}
subsys_initcall(compaction_sysctls_init);
