// Page reclaim: the per-node pass (the classic two-list engine, or the
// generational one), folio-list reclaim of isolated folios, kswapd and
// direct reclaim.
#include <orvex/bitops.h>
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/writeback.h>
#include <orvex/kthread.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/signal.h>
#include <orvex/wait.h>

#include "mm_internal.h"
#include "swap_state.h"
#include "vmscan.h"

// Frees memory by isolating folios from the tail of the LRU lists, dropping them or writing them
// to swap, and putting back what survives. kswapd_balance_node and direct_reclaim_pages each fill
// a reclaim_request and call node_reclaim_pass at falling priority, which means growing scan
// shares. The pass runs the generational engine, classic_node_cycle, or both during a switch. The
// classic cycle isolates batches under lru_lock, works on them without it and returns the rest
// through lru_putback_list. The request carries limits down and counts back up. node_reclaim holds
// what threads share: wait queues, the pending wake-up order and zone, the failure count and the
// throttle state.
int vm_swappiness = 60;

// An empty queue head points at itself, so the queues are usable before any setup code has run.
// MAX_NR_ZONES as the wake-up zone means that no request is pending.
node_reclaim_state node_reclaim = {
    {{&node_reclaim.kswapd_wait.head, &node_reclaim.kswapd_wait.head}},
    {{&node_reclaim.pfmemalloc_wait.head, &node_reclaim.pfmemalloc_wait.head}},
    {{{&node_reclaim.reclaim_wait[0].head, &node_reclaim.reclaim_wait[0].head}},
     {{&node_reclaim.reclaim_wait[1].head, &node_reclaim.reclaim_wait[1].head}},
     {{&node_reclaim.reclaim_wait[2].head, &node_reclaim.reclaim_wait[2].head}},
     {{&node_reclaim.reclaim_wait[3].head, &node_reclaim.reclaim_wait[3].head}}},
    0, 0, nullptr, 0, MAX_NR_ZONES, 0, 0, nullptr,
};

static inline node_lru* lruvec() { return &node_lru_lists; }

static bool zone_managed(pglist_data* pgdat, int i) { return pgdat->node_zones[i].managed_pages != 0; }

// ---- folio detach ----

bool folio_detach_from_mapping(page_cache_mapping* m, folio* f, bool reclaimed) {
    // Called at the end with both locks released, on a folio that is frozen and already out of the
    // cache.
    void (*freed)(folio*) = m->a_ops ? m->a_ops->folio_freed : nullptr;
    {
        // Lock order: the inode's state lock outside, the page array's lock inside with interrupts
        // off.
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        // Freeze: the cache's references plus the caller's one.
        int expected = (int)folio_nr_pages(f) + 1;
        // A four-page folio must have exactly 4 + 1 = 5 references. Any further holder makes the
        // freeze fail and the folio stays cached. On success the count is 0, so folio_ref_try_get
        // elsewhere fails until the folio is unfrozen or freed.
        if (!folio_ref_freeze(f, expected)) {
            xa_unlock_irqrestore(&m->pages, flags);
            return false;
        }
        // Tested after the freeze on purpose: another holder could dirty the folio and then drop
        // its reference, and an earlier test would miss that and lose the data.
        if (folio_test_dirty(f)) {
            folio_ref_unfreeze(f, expected);
            xa_unlock_irqrestore(&m->pages, flags);
            return false;
        }
        // An eviction record is left in the slot just for file folios taken by reclaim.
        // Swap-backed folios, plain releases and mappings being torn down leave the slot empty.
        void* shadow = reclaimed && !folio_test_swapbacked(f) && !mapping_flag(m, AS_EXITING)
                           ? workingset_eviction_value(f)
                           : nullptr;
        filemap_folio_stats_drop(m, f);
        filemap_unlink_folio(m, f, shadow);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
    if (freed) freed(f);
    return true;
}

// Returns the pages released, or 0 if the folio was dirty or had another holder, in which case it
// stays in the cache.
unsigned long mapping_release_unused_folio(page_cache_mapping* m, folio* f) {
    if (!folio_detach_from_mapping(m, f, false)) return 0;
    folio_lru_del(f);
    // The detach left the count frozen at 0. It becomes an ordinary folio again with one
    // reference, which is left to the caller to drop.
    set_page_count(&f->page_, 1);
    return folio_nr_pages(f);
}

// ---- page-table references ----

// Test-and-clears the young bits of the entries mapping a file folio;
// returns the number that were young (-1 when the area list is busy) and
// the union of their areas' flags.
static int folio_pte_references(folio* f, unsigned long* vm_flags) {
    *vm_flags = 0;
    page_cache_mapping* m = folio_mapping(f);
    // A folio without a mapping, or one that no page table maps, counts as unreferenced with empty
    // flags.
    if (!m || !folio_mapped(f)) return 0;
    // Reclaim does not wait for this lock. On -1 folio_check_references keeps the folio, while
    // active_list_refill finds no VM_EXEC in the empty flags and deactivates it.
    if (!down_read_trylock(&m->i_mmap_rwsem)) return -1;
    int young = 0;
    unsigned long index = folio_index(f);
    for (vm_area_struct* a = file_itree_first(&m->i_mmap, index, index); a; a = file_itree_next(a, index, index)) {
        // Example with 4 KiB pages: an area starting at 0x400000 with vm_pgoff 16 maps index 20 at
        // 0x400000 + (4 << 12) = 0x404000.
        unsigned long addr = a->vm_start + ((index - a->vm_pgoff) << PAGE_SHIFT);
        pte_t* ptep = pte_offset_lookup(a->vm_mm, addr);
        if (!ptep) continue;
        spinlock_guard g(&a->vm_mm->page_table_lock);
        pte_t e = *ptep;
        // The entry was looked up without the page-table lock, so it is read and checked again
        // under it. It may be gone by now, or map another page, such as a private copy.
        if (!pte_present(e) || pte_to_normal_page(a, addr, e) != &f->page_) continue;
        if (pte_clear_flush_young(a, addr, ptep)) {
            young++;
            *vm_flags |= a->vm_flags;
            if (folio_lru_gen(f) >= 0) {
                gen_walk_position pos{a, addr, ptep};
                gen_look_around(&pos);
            }
        }
    }
    up_read(&m->i_mmap_rwsem);
    return young;
}

// ---- folio-list reclaim ----

// FREE: the folio is frozen (count 0) and still locked, or unlocked and
// unreferenced; DROPPED: freed as far as this call goes, another holder
// keeps it.
enum folio_outcome { KEEP, KEEP_LOCKED, ACTIVATE, FREE, DROPPED };

// A guess from the reference count: a folio with 1024 ordinary references is treated as pinned
// too, which costs no more than a missed chance to reclaim it.
static bool folio_maybe_dma_pinned(const folio* f) { return folio_ref_count(f) >= 1024; }

// The generational reference state: advances the folio's access count and
// says whether it is to be activated.
void reclaim_folio_gen_refs(folio* f, bool* activate) {
    // First sighting: the folio gets PG_referenced and a cleared access counter, and is not
    // activated. It takes a second sighting to activate it.
    if (!folio_test_referenced(f) && !folio_test_workingset(f)) {
        // The flags word is shared with bits that other CPUs change, so the mask is applied
        // atomically.
        __atomic_fetch_and(&f->page_.flags, ~LRU_REFS_MASK, __ATOMIC_RELAXED);
        folio_set_referenced(f);
        *activate = false;
        return;
    }
    // From here on the folio is activated either way. A low count is advanced by one access; a
    // higher one is folded into the workingset flag, with the counter and PG_referenced starting
    // over.
    if (folio_lru_refs(f) <= 1) {
        folio_mark_accessed(f);
        *activate = true;
        return;
    }
    __atomic_fetch_and(&f->page_.flags, ~(LRU_REFS_MASK | (1ul << PG_referenced)), __ATOMIC_RELAXED);
    folio_set_workingset(f);
    *activate = true;
}

// With REF_RECLAIM_CLEAN the folio may be dropped but not written out for it. REF_KEEP leaves it
// where it is for another round.
enum ref_verdict { REF_RECLAIM, REF_RECLAIM_CLEAN, REF_KEEP, REF_ACTIVATE };

static ref_verdict folio_check_references(folio* f, reclaim_tally* t) {
    unsigned long vm_flags;
    int refs = folio_pte_references(f, &vm_flags);
    // A hit in a locked area settles the matter before any access counting, however rarely the
    // folio is used.
    if (vm_flags & VM_LOCKED) return REF_ACTIVATE;
    // The area list was busy, so nothing is known about use. Keeping the folio is the cautious
    // answer.
    if (refs == -1) {
        t->ref_keep += folio_nr_pages(f);
        return REF_KEEP;
    }
    // While the engines are being switched, the classic rules below apply.
    if (lru_gen_on() && !lru_gen_switching()) {
        if (!refs) return REF_RECLAIM;
        bool act;
        reclaim_folio_gen_refs(f, &act);
        if (act) return REF_ACTIVATE;
        t->ref_keep += folio_nr_pages(f);
        return REF_KEEP;
    }
    // The flag is credit for one round and is used up here. Example for a file folio with one
    // young, non-executable mapping: the first scan sets PG_referenced and keeps it. If the next
    // scan finds the entry young again it is activated; if not, the verdict is REF_RECLAIM_CLEAN.
    bool was_referenced = folio_test_clear_flag(f, PG_referenced);
    if (refs > 0) {
        folio_set_referenced(f);
        // Several young mappings, or one from an executable file area, activate the folio without
        // waiting for a second scan.
        if (was_referenced || refs > 1 || ((vm_flags & VM_EXEC) && !folio_test_swapbacked(f))) return REF_ACTIVATE;
        t->ref_keep += folio_nr_pages(f);
        return REF_KEEP;
    }
    if (was_referenced && !folio_test_swapbacked(f)) return REF_RECLAIM_CLEAN;
    return REF_RECLAIM;
}

// Expects a locked folio that is off every list and carries the isolation reference. The outcome
// also tells about the lock: ACTIVATE and KEEP_LOCKED return with it held, KEEP without it. The
// steps go from cheap checks to unmapping, then writing, then detaching, since each one relies on
// the state the previous one established.
static folio_outcome folio_reclaim_one(folio* f, pglist_data* pgdat, reclaim_request* req, reclaim_tally* t,
                                       bool ignore_refs) {
    unsigned long nr = folio_nr_pages(f);
    page_cache_mapping* m = folio_mapping(f);
    // Counted before any check, so folios that are kept count as scanned. direct_reclaim_pages
    // judges its progress against this number.
    req->scanned += nr;
    if ((m && mapping_flag(m, AS_UNEVICTABLE)) || folio_test_flag(f, PG_mlocked)) return ACTIVATE;

    bool dirty = false, writeback = false;
    // This comes down to "neither swap-backed nor anonymous", so just file folios feed the dirty
    // and congestion tallies.
    if (!folio_test_swapbacked(f) && !(folio_test_anon(f) && !folio_test_swapbacked(f))) {
        dirty = folio_test_dirty(f);
        writeback = folio_test_writeback(f);
        // With private data attached, the filesystem may know of dirty or written parts that the
        // folio flags do not show, so it can correct both values.
        if (folio_test_private(f) && m && m->a_ops && m->a_ops->dirty_writeback_state)
            m->a_ops->dirty_writeback_state(f, &dirty, &writeback);
    }
    // node_reclaim_pass compares these sums. If all dirty pages are congested, the node is marked
    // congested. If all pages of a batch are dirty and unqueued, inactive_list_shrink wakes the
    // flushers.
    if (dirty || writeback) t->dirty += nr;
    if (dirty && !writeback) t->unqueued_dirty += nr;
    if (writeback && folio_test_flag(f, PG_reclaim)) t->congested += nr;

    if (folio_test_writeback(f)) {
        // PG_reclaim means reclaim has met this folio before and its write is still running. Under
        // a write-back stall kswapd counts it as immediate, which later makes the pass sleep; no
        // one waits for the write here.
        if (current_is_kswapd() && folio_test_flag(f, PG_reclaim) &&
            flag_word_test(NODE_WRITEBACK_STALL, &node_reclaim.node_flags)) {
            t->immediate += nr;
        } else {
            folio_set_flag(f, PG_reclaim);
            t->writeback += nr;
        }
        return ACTIVATE;
    }

    ref_verdict verdict = REF_RECLAIM;
    // reclaim_folio_batch passes ignore_refs because its caller has already chosen the folios, so
    // recent use does not save them.
    if (!ignore_refs) {
        verdict = folio_check_references(f, t);
        if (verdict == REF_ACTIVATE) return ACTIVATE;
        if (verdict == REF_KEEP) return KEEP_LOCKED;
    }

    bool anon = folio_test_anon(f);
    if (anon && folio_test_swapbacked(f) && !folio_test_flag(f, PG_swapcache)) {
        // Its data needs a swap slot before the page can go.
        if (!(req->alloc_flags & __GFP_IO) || folio_maybe_dma_pinned(f)) return KEEP_LOCKED;
        // A non-zero result means that no slot was assigned, so the folio moves out of the way of
        // the next scans.
        if (swap_alloc_for_folio(f)) return ACTIVATE;
        // The new slot holds no data yet. Marking the folio dirty forces the write below before it
        // can be dropped.
        folio_mark_dirty(f);
    }

    if (folio_mapped(f)) {
        // Remembered because unmapping may turn a lazily freed folio back into a swap-backed one,
        // which is then counted as lazyfree_fail if it is still mapped.
        bool was_swapbacked = folio_test_swapbacked(f);
        if (anon)
            folio_unmap_all(f, UNMAP_BATCH_FLUSH);
        else
            mapping_drop_folio_maps(f);
        if (folio_mapped(f)) {
            t->unmap_fail += nr;
            if (!was_swapbacked && folio_test_swapbacked(f)) t->lazyfree_fail += nr;
            return ACTIVATE;
        }
    }
    // Asked after unmapping: with the page-table entries gone, no new pin can be taken through
    // them.
    if (folio_maybe_dma_pinned(f)) return ACTIVATE;

    if (folio_test_dirty(f)) {
        if (!folio_test_swapbacked(f)) {
            // The flushers write file pages; reclaim only asks for them.
            mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE_RECLAIM, (long)nr);
            folio_set_flag(f, PG_reclaim);
            return ACTIVATE;
        }
        if (verdict == REF_RECLAIM_CLEAN) return KEEP_LOCKED;
        bool swapcache = folio_test_flag(f, PG_swapcache);
        // Writing to swap needs just __GFP_IO. Other writes need __GFP_FS, so that a caller
        // holding filesystem locks does not enter the filesystem again.
        bool may_write = (req->alloc_flags & __GFP_FS) || (swapcache && (req->alloc_flags & __GFP_IO));
        // The expected count is one reference per page for the cache plus the isolation reference,
        // so 2 for a single page. With any further holder the folio could not be freed after the
        // write, and writing it would gain nothing.
        if (!may_write || !req->write_allowed || folio_ref_count(f) != (int)nr + 1 || (!m && !swapcache))
            return KEEP_LOCKED;
        if (m && !mapping_is_shmem(m)) return ACTIVATE;
        // A false result means the folio is already clean, and it falls through to the release
        // steps below.
        if (folio_clear_dirty_for_io(f)) {
            folio_set_flag(f, PG_reclaim);
            if (!m) {
                swap_folio_write(f, nullptr);
            } else if (shmem_swapout_folio(f, nullptr) == PAGEOUT_ACTIVATE) {
                // The page was not written although its dirty flag was cleared above. Without
                // setting the flag again its contents could be dropped as clean.
                folio_clear_flag(f, PG_reclaim);
                folio_mark_dirty(f);
                return ACTIVATE;
            }
            // Without a running write the mark would be stale, and a later write-back would be
            // taken for one that reclaim had already met.
            if (!folio_test_writeback(f)) folio_clear_flag(f, PG_reclaim);
            mod_node_page_state(pgdat, NR_VMSCAN_WRITE, (long)nr);
            t->pageout += nr;
            // Written: the folio now lives in the swap cache only.
            if (folio_test_writeback(f) || folio_test_dirty(f) || !folio_lock_try(f)) return KEEP;
            // The write gives up the folio lock. The state is asked again under the regained lock,
            // as the folio may have been dirtied or queued in between.
            if (folio_test_dirty(f) || folio_test_writeback(f)) return KEEP_LOCKED;
            if (folio_test_flag(f, PG_swapcache) && swap_cache_detach_folio(f)) return FREE;
            return KEEP_LOCKED;
        }
    }

    if (folio_test_private(f) || (m && mapping_flag(m, AS_RELEASE_ALWAYS))) {
        if (!filemap_release_folio(f, req->alloc_flags)) return ACTIVATE;
        // No mapping and one reference left: the isolation reference is the last one. If someone
        // takes another just before the put, that holder frees the folio later and the outcome is
        // DROPPED.
        if (!m && folio_ref_count(f) == 1) {
            folio_unlock(f);
            return put_page_testzero(&f->page_) ? FREE : DROPPED;
        }
    }
    if (folio_test_anon(f) && !folio_test_swapbacked(f)) {
        // Lazily freed contents may be thrown away without writing. Dirty ones have already left
        // through the branch for folios that are not swap-backed, and the isolation reference must
        // be the sole one here.
        if (!folio_ref_freeze(f, 1)) return KEEP_LOCKED;
        count_vm_events(PGLAZYFREED, nr);
        return FREE;
    }
    // Passing true leaves the eviction record behind. A failed detach ends in KEEP_LOCKED below.
    if (m && folio_detach_from_mapping(m, f, true)) return FREE;
    // A clean folio left in the swap cache alone (written out, not read back).
    if (!m && folio_test_flag(f, PG_swapcache) && swap_cache_detach_folio(f)) return FREE;
    return KEEP_LOCKED;
}

// Empties the list, frees what it can and hands the survivors back on the same list, still
// isolated; the caller has to return them to the LRU. The tally is zeroed here, so callers may
// pass it uninitialised. The result is in pages, not folios.
unsigned long folio_list_reclaim(list_head* list, pglist_data* pgdat, reclaim_request* req, reclaim_tally* t,
                                 bool ignore_refs) {
    LIST_HEAD(ret);
    folio_batch free_batch;
    folio_batch_init(&free_batch);
    unsigned long freed = 0;
    memset(t, 0, sizeof(*t));
    while (!list_empty(list)) {
        folio* f = (folio*)list_last_entry(list, page, lru);
        list_del(&f->page_.lru);
        // A locked folio is in use by someone who may hold the lock for long, so it is kept rather
        // than waited for.
        if (!folio_lock_try(f)) {
            list_add(&f->page_.lru, &ret);
            continue;
        }
        folio_outcome o = folio_reclaim_one(f, pgdat, req, t, ignore_refs);
        unsigned long nr = folio_nr_pages(f);
        switch (o) {
        case DROPPED:
            freed += nr;
            // This continues the outer loop, not the switch, so the folio skips the list_add at
            // the bottom and does not reach the survivors.
            continue;
        case FREE:
            // With the count at 0 there is no holder left who could be waiting for the lock, so
            // clearing the bit is enough.
            folio_clear_flag(f, PG_locked);
            freed += nr;
            {
                free_batch.folios[free_batch.nr++] = f;
                // The batch is emptied the moment it is full; the next store would otherwise run
                // past its array.
                if (free_batch.nr == FOLIO_BATCH_SIZE) {
                    for (unsigned i = 0; i < free_batch.nr; i++)
                        free_frozen_pages(&free_batch.folios[i]->page_, folio_order(free_batch.folios[i]));
                    free_batch.nr = 0;
                }
            }
            continue;
        case ACTIVATE:
            // Its swap copy is kept only while swap space is plentiful.
            if (folio_test_flag(f, PG_swapcache) &&
                (swap_space_free() * 2 < swap_space_total() || folio_test_flag(f, PG_mlocked)))
                folio_release_swap_if_unused(f);
            // Folios locked in memory also leave by ACTIVATE, but they are not marked active and
            // do not count as activations.
            if (!folio_test_flag(f, PG_mlocked)) {
                folio_set_active(f);
                t->activated[folio_lru_type(f)] += nr;
            }
            folio_unlock(f);
            break;
        case KEEP_LOCKED:
            folio_unlock(f);
            break;
        case KEEP:
            break;
        }
        // Folios come off the tail and survivors go in at the head, so the survivors keep their
        // relative order.
        list_add(&f->page_.lru, &ret);
    }
    // Frees the last, partly filled batch.
    for (unsigned i = 0; i < free_batch.nr; i++)
        free_frozen_pages(&free_batch.folios[i]->page_, folio_order(free_batch.folios[i]));
    list_splice_init(&ret, list);
    count_vm_events(PGACTIVATE, t->activated[0] + t->activated[1]);
    return freed;
}

void folio_return_to_lru(folio* f) {
    // The add comes before the put: the isolation reference keeps the folio alive until it has
    // been handed over.
    folio_add_lru(f);
    folio_put(f);
}

// Drops the isolation reference of each folio and returns the pages that really went back to a
// list. Folios whose last reference this was, and unevictable ones, are not in the result.
unsigned long lru_putback_list(list_head* list) {
    unsigned long moved = 0;
    folio_batch free_batch;
    folio_batch_init(&free_batch);
    node_lru* lru = lruvec();
    unsigned long flags;
    spin_lock_irqsave(&lru->lru_lock, flags);
    while (!list_empty(list)) {
        folio* f = (folio*)list_last_entry(list, page, lru);
        list_del(&f->page_.lru);
        if (folio_test_unevictable(f)) {
            // Dropping lru_lock in mid-loop loses nothing, as the list being emptied is private to
            // the caller.
            spin_unlock_irqrestore(&lru->lru_lock, flags);
            folio_return_to_lru(f);
            spin_lock_irqsave(&lru->lru_lock, flags);
            continue;
        }
        // PG_lru must be set before the put. In the other order another holder could drop the last
        // reference in between, see no PG_lru and free the folio, and this code would then link a
        // freed folio into a list.
        folio_set_lru(f);
        // All other holders let go while the folio was isolated, so it is freed here instead of
        // being placed.
        if (put_page_testzero(&f->page_)) {
            folio_clear_lru(f);
            if (!(folio_test_active(f) && folio_test_unevictable(f))) {
                folio_clear_active(f);
                folio_clear_unevictable(f);
            }
            free_batch.folios[free_batch.nr++] = f;
            if (free_batch.nr == FOLIO_BATCH_SIZE) {
                // Pages are handed back to the allocator without lru_lock held, so other users of
                // the lists are not kept waiting.
                spin_unlock_irqrestore(&lru->lru_lock, flags);
                for (unsigned i = 0; i < free_batch.nr; i++)
                    free_frozen_pages(&free_batch.folios[i]->page_, folio_order(free_batch.folios[i]));
                free_batch.nr = 0;
                spin_lock_irqsave(&lru->lru_lock, flags);
            }
            continue;
        }
        bool active = folio_test_active(f);
        lru_place_locked(f, false, false);
        moved += folio_nr_pages(f);
        if (active) lru->nonresident_age += (long)folio_nr_pages(f);
    }
    spin_unlock_irqrestore(&lru->lru_lock, flags);
    for (unsigned i = 0; i < free_batch.nr; i++)
        free_frozen_pages(&free_batch.folios[i]->page_, folio_order(free_batch.folios[i]));
    return moved;
}

bool folio_take_off_lru(folio* f) {
    // Clearing PG_lru is the claim: of several callers one sees it set and the others get false.
    // The caller needs a reference of its own beforehand, since folio_get cannot revive a folio
    // whose count is 0.
    if (!folio_test_clear_flag(f, PG_lru)) return false;
    folio_get(f);
    spinlock_irqsave_guard g(&lruvec()->lru_lock);
    lru_remove_locked(f);
    return true;
}

// Takes folios that are already isolated, each with its reference. Writing and swapping are
// allowed and recent use is ignored. The list is empty on return, because survivors go back to the
// LRU one by one.
unsigned long reclaim_folio_batch(list_head* list, pglist_data* pgdat) {
    reclaim_request req{};
    req.alloc_flags = GFP_KERNEL;
    req.write_allowed = 1;
    req.swap_allowed = 1;
    req.priority = DEF_PRIORITY;
    reclaim_tally t;
    unsigned long freed = folio_list_reclaim(list, pgdat, &req, &t, true);
    while (!list_empty(list)) {
        folio* f = (folio*)list_first_entry(list, page, lru);
        list_del(&f->page_.lru);
        folio_return_to_lru(f);
    }
    return freed;
}

unsigned long reclaim_caller_folios(list_head* folios) {
    // The earlier state of PF_MEMALLOC is kept, so a caller that already ran with the flag still
    // has it afterwards. While set, allocations made during reclaim do not start reclaim
    // themselves.
    unsigned long saved = current->process_flags & PF_MEMALLOC;
    current->process_flags |= PF_MEMALLOC;
    LIST_HEAD(local);
    while (!list_empty(folios)) {
        folio* f = (folio*)list_first_entry(folios, page, lru);
        folio_clear_active(f);
        // Moving from front to front reverses the list, and folio_list_reclaim takes from the
        // tail, so the folios are tried in the order the caller gave.
        list_move(&f->page_.lru, &local);
    }
    unsigned long freed = reclaim_folio_batch(&local, NODE_DATA(0));
    current->process_flags = (current->process_flags & ~PF_MEMALLOC) | saved;
    return freed;
}

void unevictable_recheck_batch(folio_batch* b) {
    unsigned long scanned = 0, rescued = 0;
    for (unsigned i = 0; i < b->nr; i++) {
        folio* f = b->folios[i];
        scanned += folio_nr_pages(f);
        // Someone else has isolated the folio and will put it back, so it is left alone. It still
        // counts as scanned.
        if (!folio_test_clear_flag(f, PG_lru)) continue;
        page_cache_mapping* m = folio_mapping(f);
        // Judged while this function holds the PG_lru claim, so nobody else can isolate the folio
        // meanwhile.
        bool evictable = !(m && mapping_flag(m, AS_UNEVICTABLE)) && !folio_test_flag(f, PG_mlocked);
        {
            spinlock_irqsave_guard g(&lruvec()->lru_lock);
            if (evictable && folio_test_unevictable(f)) {
                lru_remove_locked(f);
                folio_clear_unevictable(f);
                lru_place_locked(f, false, false);
                rescued += folio_nr_pages(f);
            }
        }
        // Needed for rescued and unchanged folios alike: both are on a list, and without the flag
        // no one could isolate them again.
        folio_set_lru(f);
    }
    count_vm_events(UNEVICTABLE_PGS_SCANNED, scanned);
    count_vm_events(UNEVICTABLE_PGS_RESCUED, rescued);
}

// Repeats while the yield is worth it, with a bar that doubles: a second round needs at least 2
// freed objects in the first, a third at least 4 in the second, then 8. Returns the yield of the
// last round, not the sum.
unsigned long slab_drop_all() {
    unsigned long freed;
    int k = 1;
    do {
        freed = shrinker_run_all(GFP_KERNEL, 0, 0);
        if (fatal_signal_pending(current)) break;
    } while ((freed >> (k++ - 1)) > 1);
    return freed;
}

// ---- the classic engine ----

unsigned long lru_list_size_upto(node_lru*, int lru, int top_zone) {
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long n = 0;
    // Zones above top_zone cannot serve the request and are left out. The cast relies on the zone
    // counters having the same order as the list numbers.
    for (int z = 0; z <= top_zone && z < MAX_NR_ZONES; z++)
        if (zone_managed(pgdat, z))
            n += zone_page_state(&pgdat->node_zones[z], (zone_stat_item)(NR_ZONE_INACTIVE_ANON + lru));
    return n;
}

// Counts up one by one, which is enough for the small inputs used here: 1 TiB of pages gives 10 *
// 1024 and ends at 101.
static unsigned long int_sqrt(unsigned long x) {
    unsigned long r = 0;
    while ((r + 1) * (r + 1) <= x) r++;
    return r;
}

// The active list must be numbered right after its inactive one. Below 1 GiB the ratio is 1 and
// inactive must at least match active. At 10 GiB it is sqrt(100) = 10: 1 GiB inactive against 9
// GiB active is enough, since 10 is not below 9, whereas 0.8 against 9.2 is too small.
bool inactive_too_small(node_lru* lru, int inactive_lru) {
    unsigned long inactive = lru->nr[inactive_lru], active = lru->nr[inactive_lru + 1];
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * ratio < active;
}

// Call with lru_lock held. Moves folios from the tail of one list to dst, each with a new
// reference and PG_lru cleared. The budget n is in pages and can be overshot by the last folio.
// The result is the pages taken, while examined also includes skipped ones.
unsigned long lru_isolate_batch(unsigned long n, node_lru* lru, list_head* dst, unsigned long* examined,
                                reclaim_request* req, int list) {
    list_head* src = &lru->lists[list];
    LIST_HEAD(skipped);
    unsigned long taken = 0, scan = 0, total = 0, skipped_pages = 0, nr_skipped = 0;
    unsigned long taken_zone[MAX_NR_ZONES] = {};
    while (scan < n && !list_empty(src)) {
        folio* f = (folio*)list_last_entry(src, page, lru);
        unsigned long nr = folio_nr_pages(f);
        total += nr;
        // Folios from zones too high for the request do not use up the budget. After 32768 of them
        // the test no longer applies and they are treated like the rest, which bounds the time
        // spent under the lock.
        if ((int)page_zonenum(&f->page_) > req->top_zone && nr_skipped < 32768) {
            list_move(&f->page_.lru, &skipped);
            nr_skipped++;
            skipped_pages += nr;
            continue;
        }
        scan += nr;
        // A failed try-get means the count has already reached 0 and the folio is being freed.
        // Moving it to the head keeps the loop from meeting it again at once.
        if (!folio_test_lru(f) || !folio_ref_try_get(f)) {
            list_move(&f->page_.lru, src);
            continue;
        }
        // Someone else won the PG_lru claim, so the reference just taken is given back.
        if (!folio_test_clear_flag(f, PG_lru)) {
            folio_put(f);
            list_move(&f->page_.lru, src);
            continue;
        }
        list_move(&f->page_.lru, dst);
        taken += nr;
        taken_zone[page_zonenum(&f->page_)] += nr;
    }
    if (!list_empty(&skipped)) {
        // Skipped folios go to the head, so the next scan does not start with them again.
        list_splice_init(&skipped, src);
        count_vm_events(PGSKIP_MOVABLE, skipped_pages);
    }
    // The list sizes are corrected once per zone, still under the caller's lock, so they match the
    // lists when it is released.
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (taken_zone[z]) lru_size_mod(list, z, -(long)taken_zone[z]);
    *examined = total;
    return taken;
}

// Callers add the number taken and later subtract the same number, whatever became of the folios.
// node_too_many_isolated reads these counters.
static void isolated_mod(bool file, long pages) {
    mod_node_page_state(NODE_DATA(0), file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, pages);
}

// Moves up to about n pages from the tail of an active list to the inactive list of the same type.
// It frees memory only where the last reference goes away meanwhile.
void active_list_refill(unsigned long n, node_lru* lru, reclaim_request* req, int list) {
    bool file = list == LRU_ACTIVE_FILE;
    LIST_HEAD(hold);
    LIST_HEAD(active);
    LIST_HEAD(inactive);
    unsigned long examined, taken;
    // Folios waiting in this CPU's batches are on no list yet and would be missed. This has to
    // happen before lru_lock is taken.
    lru_flush_local_batches();
    {
        spinlock_irqsave_guard g(&lru->lru_lock);
        taken = lru_isolate_batch(n, lru, &hold, &examined, req, list);
    }
    isolated_mod(file, (long)taken);
    mod_node_page_state(NODE_DATA(0), PGREFILL, (long)examined);
    unsigned long rotated = 0, deactivated = 0;
    while (!list_empty(&hold)) {
        folio* f = (folio*)list_last_entry(&hold, page, lru);
        list_del(&f->page_.lru);
        if (folio_test_unevictable(f)) {
            folio_return_to_lru(f);
            continue;
        }
        unsigned long vm_flags;
        int refs = folio_pte_references(f, &vm_flags);
        // Just executable file pages in use earn another round on the active list. Others are
        // deactivated even if referenced. Their young bits were cleared by the check, so renewed
        // use will show up on the inactive list.
        if (refs && (vm_flags & VM_EXEC) && file) {
            rotated += folio_nr_pages(f);
            list_add(&f->page_.lru, &active);
            continue;
        }
        folio_clear_active(f);
        // Records that the folio was active once; the mark stays with it on the inactive list.
        folio_set_workingset(f);
        list_add(&f->page_.lru, &inactive);
    }
    lru_putback_list(&active);
    deactivated = lru_putback_list(&inactive);
    count_vm_events(PGDEACTIVATE, deactivated);
    isolated_mod(file, -(long)taken);
    lru_cost_note(lru, file, 0, rotated);
}

static bool node_too_many_isolated(bool file, reclaim_request* req) {
    pglist_data* pgdat = NODE_DATA(0);
    // The counters can briefly be negative, and without the clamp the cast would turn that into a
    // huge number.
    unsigned long inactive = (unsigned long)max(pgdat->vm_stat[file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON], 0l);
    unsigned long isolated = (unsigned long)max(pgdat->vm_stat[file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON], 0l);
    // Callers free to do I/O and enter the filesystem stop at an eighth of the inactive pages, so
    // they do not block restricted ones. With 800 inactive pages they wait above 100 isolated, the
    // restricted ones above 800.
    if ((req->alloc_flags & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS)) inactive >>= 3;
    return isolated > inactive;
}

static unsigned long inactive_list_shrink(unsigned long n, node_lru* lru, reclaim_request* req, int list) {
    bool file = list == LRU_INACTIVE_FILE;
    pglist_data* pgdat = NODE_DATA(0);
    // kswapd is exempt from this wait, since the throttled tasks depend on its progress.
    if (!current_is_kswapd()) {
        bool waited = false;
        while (node_too_many_isolated(file, req)) {
            if (waited) return 0;
            reclaim_throttle_wait(pgdat, THROTTLE_ISOLATED);
            waited = true;
            // Reports a full cluster as freed although nothing was, so that a dying task reaches
            // its goal and leaves reclaim quickly.
            if (fatal_signal_pending(current)) return SWAP_CLUSTER_MAX;
        }
        // This task found the count below its limit, so others waiting for the same reason may
        // look again.
        if (waitqueue_active(&node_reclaim.reclaim_wait[THROTTLE_ISOLATED]))
            wake_up(&node_reclaim.reclaim_wait[THROTTLE_ISOLATED]);
    }
    LIST_HEAD(folios);
    unsigned long examined, taken;
    lru_flush_local_batches();
    {
        spinlock_irqsave_guard g(&lru->lru_lock);
        taken = lru_isolate_batch(n, lru, &folios, &examined, req, list);
    }
    isolated_mod(file, (long)taken);
    mod_node_page_state(pgdat, reclaim_caller_kind(req) ? PGSCAN_DIRECT : PGSCAN_KSWAPD, (long)examined);
    mod_node_page_state(pgdat, file ? PGSCAN_FILE : PGSCAN_ANON, (long)examined);
    if (!taken) return 0;
    reclaim_tally t;
    unsigned long freed = folio_list_reclaim(&folios, pgdat, req, &t, false);
    lru_putback_list(&folios);
    isolated_mod(file, -(long)taken);
    mod_node_page_state(pgdat, reclaim_caller_kind(req) ? PGSTEAL_DIRECT : PGSTEAL_KSWAPD, (long)freed);
    mod_node_page_state(pgdat, file ? PGSTEAL_FILE : PGSTEAL_ANON, (long)freed);
    // Pages written and pages examined in vain are charged to this type. classic_node_cycle later
    // scans the more expensive type less.
    lru_cost_note(lru, file, t.pageout, examined - freed);
    // The whole batch was dirty file pages that nobody had queued for writing, so reclaim cannot
    // get on until the flushers run.
    if (t.unqueued_dirty == taken) reclaim_wake_flushers();
    req->tally.dirty += t.dirty;
    req->tally.congested += t.congested;
    req->tally.writeback += t.writeback;
    req->tally.immediate += t.immediate;
    req->tally.taken += (u32)taken;
    return freed;
}

static unsigned long node_free_pages(pglist_data* pgdat) {
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++) n += zone_page_state(&pgdat->node_zones[z], NR_FREE_PAGES);
    return n;
}

static unsigned long node_high_marks(pglist_data* pgdat) {
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (zone_managed(pgdat, z)) n += high_wmark_pages(&pgdat->node_zones[z]);
    return n;
}

// SCAN_EQUAL leaves the targets of both types unweighted, SCAN_FRACT weights them by cost and
// swappiness, and the other two set the opposite type's targets to 0.
enum scan_balance { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE };

static void classic_node_cycle(pglist_data* pgdat, reclaim_request* req) {
    node_lru* lru = lruvec();
    // Read once, so both fractions below are worked out from the same value.
    int swappiness = vm_swappiness;
    // Steps 3-5: which active lists may be aged, cache trim, tiny file lists.
    if (!req->force_deactivate) {
        unsigned long anon_ref = (unsigned long)pgdat->vm_stat[WORKINGSET_ACTIVATE_ANON];
        unsigned long file_ref = (unsigned long)pgdat->vm_stat[WORKINGSET_ACTIVATE_FILE];
        unsigned ok = 0;
        // An active list may be aged if refaults have been activated since the last snapshot, or
        // if its inactive list is too short. Bit 0 stands for anonymous and bit 1 for file,
        // matching the 1u << (l / 2) test in the scan loop.
        if (anon_ref != lru->refaults[0] || inactive_too_small(lru, LRU_INACTIVE_ANON)) ok |= 1;
        if (file_ref != lru->refaults[1] || inactive_too_small(lru, LRU_INACTIVE_FILE)) ok |= 2;
        req->deactivate_ok = ok;
    } else {
        req->deactivate_ok = 3;
    }
    // Enough idle file cache at this priority, so anonymous memory can be left alone. At priority
    // 12 this needs at least 4096 inactive file pages.
    req->cache_trim = (lru->nr[LRU_INACTIVE_FILE] >> req->priority) && !(req->deactivate_ok & 2) && !req->no_cache_trim;
    // Even freeing the whole file cache would not lift free memory above the high watermarks, so
    // reclaim must turn to anonymous pages.
    req->file_tiny = lru->nr[LRU_ACTIVE_FILE] + lru->nr[LRU_INACTIVE_FILE] + node_free_pages(pgdat) <=
                         node_high_marks(pgdat) &&
                     !(req->deactivate_ok & 1) && (lru->nr[LRU_INACTIVE_ANON] >> req->priority);

    scan_balance balance;
    u32 fraction[2] = {0, 0}, denominator = 1;
    if (!req->swap_allowed || !anon_reclaim_possible())
        balance = SCAN_FILE;
    else if (!req->priority && swappiness)
        balance = SCAN_EQUAL;
    else if (req->file_tiny)
        balance = SCAN_ANON;
    else if (req->cache_trim)
        balance = SCAN_FILE;
    else {
        balance = SCAN_FRACT;
        // Adding the total to both sides keeps each share between a third and two thirds. Example:
        // costs 100 and 300 with swappiness 60 give anon 500, file 700 and tot2 1200, so the
        // fractions are 60 * 1201 / 501 = 143 and 140 * 1201 / 701 = 239, and anonymous lists get
        // 143/382 of their scan size. The + 1 avoids a division by zero when no cost has been
        // noted.
        u32 total = req->anon_cost_seen + req->file_cost_seen;
        u32 anon = total + req->anon_cost_seen, file = total + req->file_cost_seen;
        u32 tot2 = anon + file;
        fraction[0] = (u32)swappiness * (tot2 + 1) / (anon + 1);
        fraction[1] = (u32)(200 - swappiness) * (tot2 + 1) / (file + 1);
        denominator = fraction[0] + fraction[1];
        if (!denominator) denominator = 1;
    }
    unsigned long target[4], initial[4];
    for (int l = 0; l < 4; l++) {
        int type = l / 2;  // 0 anonymous, 1 file
        // Priority sets the share of a list that is scanned: of 1,000,000 pages, 244 at priority
        // 12 and all of them at 0.
        unsigned long t = lru_list_size_upto(lru, l, req->top_zone) >> req->priority;
        if (balance == SCAN_FRACT)
            t = (unsigned long)((u64)t * fraction[type] / denominator);
        else if ((balance == SCAN_FILE && type == 0) || (balance == SCAN_ANON && type == 1))
            t = 0;
        target[l] = initial[l] = t;
    }
    // Direct reclaim at its first, gentlest priority works through the full targets instead of
    // stopping at the goal, so the balance between the types is kept.
    bool proportional = !current_is_kswapd() && req->priority == DEF_PRIORITY;
    unsigned long freed = 0;
    bool scaled = false;
    // Pages left over for the active anonymous list alone do not keep the loop going.
    while (target[LRU_INACTIVE_ANON] || target[LRU_ACTIVE_FILE] || target[LRU_INACTIVE_FILE]) {
        for (int l = 0; l < 4; l++) {
            if (!target[l]) continue;
            // Small steps let the lists advance side by side, with the goal checked after each
            // turn.
            unsigned long n = min(target[l], (unsigned long)SWAP_CLUSTER_MAX);
            target[l] -= n;
            if (l & 1) {
                // Even numbers are inactive lists, odd ones active. A refused aging is noted, so
                // that direct_reclaim_pages can retry with force_deactivate if nothing else helps.
                if (req->deactivate_ok & (1u << (l / 2)))
                    active_list_refill(n, lru, req, l);
                else
                    req->deactivate_skipped = 1;
            } else {
                freed += inactive_list_shrink(n, lru, req, l);
            }
        }
        if (freed < req->goal_pages || proportional || scaled) continue;
        // Enough freed: stop scanning the smaller type, scale the other.
        unsigned long file = target[LRU_INACTIVE_FILE] + target[LRU_ACTIVE_FILE];
        unsigned long anon = target[LRU_INACTIVE_ANON] + target[LRU_ACTIVE_ANON];
        if (!file || !anon) break;
        unsigned long pct;
        int other;
        if (anon < file) {
            // pct is the unscanned part of the smaller type, and the other type is cut to the same
            // scanned share. Example: 49 of 99 anonymous pages left give pct 49. A file list that
            // started at 400 with 300 left should reach 400 * 51 / 100 = 204; 100 are done, so 104
            // remain.
            pct = anon * 100 / (initial[LRU_INACTIVE_ANON] + initial[LRU_ACTIVE_ANON] + 1);
            target[LRU_INACTIVE_ANON] = target[LRU_ACTIVE_ANON] = 0;
            other = 1;
        } else {
            pct = file * 100 / (initial[LRU_INACTIVE_FILE] + initial[LRU_ACTIVE_FILE] + 1);
            target[LRU_INACTIVE_FILE] = target[LRU_ACTIVE_FILE] = 0;
            other = 0;
        }
        for (int l = 2 * other; l < 2 * other + 2; l++) {
            unsigned long done = initial[l] - target[l];
            unsigned long want = initial[l] * (100 - pct) / 100;
            target[l] = want > done ? want - done : 0;
        }
        // The cut is made once; after that the loop just runs the remaining targets down to 0.
        scaled = true;
    }
    req->reclaimed += (u32)freed;
    // Ages a little anonymous memory even if this cycle scanned none, so the inactive list has
    // candidates when they are needed.
    if (anon_reclaim_possible() && inactive_too_small(lru, LRU_INACTIVE_ANON))
        active_list_refill(SWAP_CLUSTER_MAX, lru, req, LRU_ACTIVE_ANON);
}

static bool zone_compaction_ready(zone* z, int order, int top_zone) {
    return zone_watermark_ok(z, (unsigned)order, min_wmark_pages(z), top_zone, 0);
}

void node_reclaim_pass(pglist_data* pgdat, reclaim_request* req) {
    node_lru* lru = lruvec();
    bool useful = false;
    // During a switch folios can be under either engine, so the generational pass runs first and
    // the classic loop follows.
    if (lru_gen_on() || lru_gen_switching()) {
        memset(&req->tally, 0, sizeof(req->tally));
        u32 before = req->reclaimed;
        gen_node_pass(pgdat, req);
        useful = req->reclaimed > before;
        if (!lru_gen_switching()) return;
    }
    for (;;) {
        memset(&req->tally, 0, sizeof(req->tally));
        u32 before = req->reclaimed;
        {
            // Both costs are copied under the lock, so they belong to the same moment.
            spinlock_irqsave_guard g(&lru->lru_lock);
            req->anon_cost_seen = (u32)lru->anon_cost;
            req->file_cost_seen = (u32)lru->file_cost;
        }
        classic_node_cycle(pgdat, req);
        // Zeroed before the shrinkers run and collected after, so exactly what is reported in
        // between is credited to this request.
        req->freed_elsewhere = 0;
        shrinker_run_all(req->alloc_flags, 0, req->priority);
        req->reclaimed += req->freed_elsewhere;
        req->freed_elsewhere = 0;
        bool cycle_useful = req->reclaimed > before;
        useful |= cycle_useful;
        if (current_is_kswapd()) {
            // Every page taken was under write-back. From now on folio_reclaim_one counts such
            // folios met again as immediate, and that puts kswapd to sleep just below.
            // kswapd_sleep_ready clears the flag once the node is balanced.
            if (req->tally.writeback && req->tally.writeback == req->tally.taken)
                flag_word_set(NODE_WRITEBACK_STALL, &node_reclaim.node_flags);
            if (req->tally.immediate) reclaim_throttle_wait(pgdat, THROTTLE_WRITEBACK);
            if (req->tally.dirty && req->tally.dirty == req->tally.congested)
                flag_word_set(LRU_NODE_CONGESTED, &lru->flags);
        } else if (!(current->process_flags & PF_LOCAL_THROTTLE) && flag_word_test(LRU_NODE_CONGESTED, &lru->flags)) {
            reclaim_throttle_wait(pgdat, THROTTLE_CONGESTED);
        }
        // Reclaim for compaction continues while it frees and no zone is
        // ready yet.
        if (!(req->alloc_flags & __GFP_IO) || req->order <= 0 || (req->order < 4 && req->priority > 9) ||
            !cycle_useful)
            break;
        bool ready = false;
        for (int z = 0; z <= req->top_zone && z < MAX_NR_ZONES; z++)
            if (zone_managed(pgdat, z) && zone_compaction_ready(&pgdat->node_zones[z], req->order, req->top_zone))
                ready = true;
        if (ready) break;
        // Stops when too few inactive pages are left to be worth another cycle: 16 for order 3,
        // and 32 for order 4 and above.
        unsigned long gap = min(2ul << req->order, 32ul);
        unsigned long inactive = lru->nr[LRU_INACTIVE_FILE] + (anon_reclaim_possible() ? lru->nr[LRU_INACTIVE_ANON] : 0);
        if (gap >= inactive) break;
    }
    if (useful && node_balanced(pgdat, req->order, req->top_zone)) WRITE_ONCE(node_reclaim.balance_failures, 0);
    // Tells kswapd_balance_node that sparing anonymous memory has failed, so it can start over
    // with trimming switched off.
    if (!useful && req->cache_trim) req->cache_trim_failed = 1;
}

// ---- throttling ----

void reclaim_throttle_wait(pglist_data* pgdat, int reason) {
    // Kernel threads other than kswapd and I/O workers do not sleep here, as the write-back others
    // are waiting for may depend on them.
    if (!current_is_kswapd() && (current->process_flags & (PF_KTHREAD | PF_USER_WORKER | PF_IO_WORKER))) return;
    long timeout;
    switch (reason) {
    case THROTTLE_WRITEBACK:
        timeout = 100;
        // The first sleeper stores the starting point from which reclaim_writeback_throttle_note
        // counts finished pages; later sleepers share it.
        if (__atomic_add_fetch(&node_reclaim.writeback_throttled, 1, __ATOMIC_RELAXED) == 1)
            node_reclaim.throttle_start_written = (unsigned long)pgdat->vm_stat[NR_THROTTLED_WRITTEN];
        break;
    case THROTTLE_NOPROGRESS:
    case THROTTLE_CONGESTED: {
        // On a node given up as hopeless, waiting would not bring progress.
        if (node_hopeless(pgdat)) return;
        unsigned long pending = 0, reclaimable = 0;
        for (int z = 0; z < MAX_NR_ZONES; z++) {
            if (!zone_managed(pgdat, z)) continue;
            pending += zone_page_state(&pgdat->node_zones[z], NR_ZONE_WRITE_PENDING);
            reclaimable += zone_reclaimable_count(&pgdat->node_zones[z]);
        }
        // Sleeps just if more than half of the reclaimable pages await writing: with 1000
        // reclaimable, 500 pending returns at once and 501 waits one tick.
        if (2 * pending <= reclaimable) return;
        timeout = 1;
        break;
    }
    default:
        timeout = 20;
        break;
    }
    DEFINE_WAIT(w);
    // Queued before going to sleep, so a wake-up arriving in between is not lost. The timeout ends
    // the sleep if no one wakes it.
    prepare_to_wait(&node_reclaim.reclaim_wait[reason], &w, TASK_UNINTERRUPTIBLE);
    schedule_timeout(timeout);
    finish_wait(&node_reclaim.reclaim_wait[reason], &w);
    // The early returns above belong to other reasons, so each increment is matched by this
    // decrement.
    if (reason == THROTTLE_WRITEBACK) __atomic_sub_fetch(&node_reclaim.writeback_throttled, 1, __ATOMIC_RELAXED);
}

// Write-back of a folio ended while reclaimers were throttled on it.
void reclaim_writeback_throttle_note(folio*) {
    // Cheap way out for the usual case, in which no one is throttled on write-back.
    if (!READ_ONCE(node_reclaim.writeback_throttled)) return;
    mod_node_page_state(NODE_DATA(0), NR_THROTTLED_WRITTEN, 1);
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long written = (unsigned long)pgdat->vm_stat[NR_THROTTLED_WRITTEN] - node_reclaim.throttle_start_written;
    if (written > SWAP_CLUSTER_MAX) wake_up(&node_reclaim.reclaim_wait[THROTTLE_WRITEBACK]);
}

// ---- zone and node state ----

// Anonymous pages can go while swap has room, and, with the swap full,
// those whose copy is in the swap cache already (they need no new slot).
bool anon_reclaim_possible() { return swap_space_free() || global_node_page_state(NR_SWAPCACHED); }

unsigned long zone_reclaimable_count(zone* z) {
    unsigned long n = zone_page_state(z, NR_ZONE_INACTIVE_FILE) + zone_page_state(z, NR_ZONE_ACTIVE_FILE);
    // Anonymous pages count just while they have somewhere to go; otherwise reclaim would appear
    // possible where it is not.
    if (anon_reclaim_possible()) n += zone_page_state(z, NR_ZONE_INACTIVE_ANON) + zone_page_state(z, NR_ZONE_ACTIVE_ANON);
    return n;
}

unsigned long zone_reclaimable_pages(zone* z) { return zone_reclaimable_count(z); }

// balance_failures grows by one for each kswapd run that frees nothing without a boost, and
// returns to 0 once the node is found balanced after useful reclaim.
bool node_hopeless(pglist_data*) { return READ_ONCE(node_reclaim.balance_failures) >= MAX_RECLAIM_RETRIES; }

bool kswapd_node_failed() { return node_hopeless(NODE_DATA(0)); }

// One zone that meets its high watermark at this order is enough. A range without managed pages
// counts as balanced too, so kswapd does not chase a goal it cannot reach.
bool node_balanced(pglist_data* pgdat, int order, int top_zone) {
    bool any = false;
    for (int i = 0; i <= top_zone && i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (!z->managed_pages) continue;
        any = true;
        if (zone_watermark_ok(z, (unsigned)order, high_wmark_pages(z), top_zone, 0)) return true;
    }
    return !any;
}

void node_clear_hopeless_if_balanced(pglist_data* pgdat, int order, int top_zone) {
    if (node_balanced(pgdat, order, top_zone)) WRITE_ONCE(node_reclaim.balance_failures, 0);
}

// Taken at the end of a reclaim run. classic_node_cycle compares the live counters with it to see
// whether refaults occurred since.
void node_working_set_snapshot(pglist_data* pgdat) {
    node_lru_lists.refaults[0] = (unsigned long)pgdat->vm_stat[WORKINGSET_ACTIVATE_ANON];
    node_lru_lists.refaults[1] = (unsigned long)pgdat->vm_stat[WORKINGSET_ACTIVATE_FILE];
}

void reclaim_wake_flushers() { writeback_wake_flushers(WB_REASON_VMSCAN); }

// ---- direct reclaim ----

bool direct_reclaim_permitted(pglist_data* pgdat) {
    // Waiting for kswapd would be pointless, as it no longer runs for a hopeless node, so
    // reclaimers are let through.
    if (node_hopeless(pgdat)) return true;
    zone* z = &pgdat->node_zones[0];
    if (!z->managed_pages) return true;
    if (!zone_reclaimable_count(z) && zone_page_state(z, NR_FREE_PAGES)) return true;
    unsigned long reserve = min_wmark_pages(z);
    if (!reserve) return true;
    // The bar is half the min watermark: with a mark of 1000 pages, 500 free still blocks and 501
    // passes.
    bool ok = zone_page_state(z, NR_FREE_PAGES) > reserve / 2;
    // The caller is about to wait for kswapd, so kswapd must not stay asleep. The zone is lowered
    // to 0 because that is the zone found short.
    if (!ok && waitqueue_active(&node_reclaim.kswapd_wait)) {
        if (node_reclaim.wake_top_zone > 0) node_reclaim.wake_top_zone = 0;
        wake_up_interruptible(&node_reclaim.kswapd_wait);
    }
    return ok;
}

// Throttles a direct reclaimer until kswapd restored the reserves; true
// when a fatal signal arrived meanwhile.
static bool direct_reclaim_throttle(gfp_t gfp) {
    if ((current->process_flags & PF_KTHREAD) || fatal_signal_pending(current)) return false;
    pglist_data* pgdat = NODE_DATA(0);
    if (!pgdat->node_zones[0].managed_pages || direct_reclaim_permitted(pgdat)) return false;
    count_vm_events(PGSCAN_DIRECT_THROTTLE, 1);
    // Callers that may enter the filesystem wait until the reserves recover or they are killed.
    // Others may hold filesystem locks that kswapd needs, so their wait is limited to 1000 ticks.
    if (gfp & __GFP_FS)
        wait_event_killable(node_reclaim.pfmemalloc_wait, direct_reclaim_permitted(pgdat));
    else
        wait_event_interruptible_timeout(node_reclaim.pfmemalloc_wait, direct_reclaim_permitted(pgdat), 1000);
    return fatal_signal_pending(current);
}

static int gfp_top_zone(gfp_t gfp) { return (gfp & 0xf) == (__GFP_MOVABLE | __GFP_HIGHMEM) ? 1 : 0; }

// Returns the pages freed, or 0 if reclaim got nowhere. A result of 1 can also mean "try again": a
// fatal signal arrived or compaction is ready to run.
unsigned long direct_reclaim_pages(zoneref*, int order, gfp_t gfp_mask, nodemask_t* nodemask) {
    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) return 0;
    reclaim_request req{};
    req.goal_pages = SWAP_CLUSTER_MAX;
    req.node_mask = nodemask;
    gfp_t flags = gfp_mask;
    unsigned long pf = current->process_flags;
    // Limits the task has set for itself narrow the mask. Forbidding I/O also forbids the
    // filesystem, which would start I/O.
    if (pf & PF_MEMALLOC_NOIO)
        flags &= ~(__GFP_IO | __GFP_FS);
    else if (pf & PF_MEMALLOC_NOFS)
        flags &= ~__GFP_FS;
    if (pf & PF_MEMALLOC_PIN) flags &= ~__GFP_MOVABLE;
    req.alloc_flags = flags;
    req.top_zone = (s8)gfp_top_zone(gfp_mask);
    req.order = (s8)order;
    req.priority = DEF_PRIORITY;
    req.write_allowed = 1;
    req.swap_allowed = 1;
    // Non-zero, so the caller does not take the interrupted wait for a lack of reclaimable memory.
    if (direct_reclaim_throttle(flags)) return 1;
    pglist_data* pgdat = NODE_DATA(0);
    // Saved and put back at the end, so an outer request on the same task stays in force.
    reclaim_request* saved = current->reclaim_state;
    current->reclaim_state = &req;
    for (;;) {
        count_vm_events(req.top_zone ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL, 1);
        do {
            req.scanned = 0;
            bool node_done = false;
            for (int z = req.top_zone; z >= 0; z--) {
                zone* zn = &pgdat->node_zones[z];
                if (!zn->managed_pages) continue;
                // For large orders a zone that already passes the check needs no more reclaim;
                // compaction should take over.
                if (req.order > 3 && (req.alloc_flags & __GFP_IO) &&
                    zone_compaction_ready(zn, req.order, req.top_zone)) {
                    req.compaction_ready = 1;
                    continue;
                }
                // One pass covers all zones up to top_zone, so it runs once per priority. The loop
                // goes on just to test the remaining zones for compaction.
                if (node_done) continue;
                node_done = true;
                node_reclaim_pass(pgdat, &req);
            }
            if (req.reclaimed > req.scanned / 8) {
                if (waitqueue_active(&node_reclaim.reclaim_wait[THROTTLE_NOPROGRESS]))
                    wake_up(&node_reclaim.reclaim_wait[THROTTLE_NOPROGRESS]);
            } else if (!current_is_kswapd() && !req.reclaimed && req.priority == 1) {
                // Nothing freed down to priority 1: give other reclaimers and writers a tick
                // before the last round, which scans everything.
                reclaim_throttle_wait(pgdat, THROTTLE_NOPROGRESS);
            }
            if (req.reclaimed >= req.goal_pages || req.compaction_ready) break;
        } while (--req.priority >= 0);
        if (!lru_gen_on() || lru_gen_switching()) node_working_set_snapshot(pgdat);
        if (req.reclaimed) break;
        if (req.compaction_ready) {
            req.reclaimed = 1;
            break;
        }
        // After a fruitless run there are at most two retries from the starting priority: first
        // with full_walk, then, if aging was refused, with force_deactivate. Forcing allows both
        // types, so the refusal is not noted again and the loop ends.
        if (!req.full_walk) {
            req.full_walk = 1;
        } else if (req.deactivate_skipped) {
            req.force_deactivate = 1;
            req.deactivate_skipped = 0;
        } else {
            break;
        }
        req.priority = DEF_PRIORITY;
    }
    current->reclaim_state = saved;
    return req.reclaimed;
}

// ---- kswapd ----

static void watermark_boost_drop(pglist_data* pgdat, int top_zone) {
    for (int i = 0; i <= top_zone && i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (!z->managed_pages || !READ_ONCE(z->watermark_boost)) continue;
        irq_save_guard irqs;
        z->watermark_boost = 0;
    }
}

void kswapd_wake(zone* z, gfp_t gfp, int order, int top_zone) {
    if (!z->managed_pages) return;
    pglist_data* pgdat = z->zone_pgdat;
    // Requests are merged until kswapd picks them up, and the highest zone and largest order win:
    // order 0 arriving after order 2 leaves 2.
    if (node_reclaim.wake_top_zone == MAX_NR_ZONES || node_reclaim.wake_top_zone < top_zone)
        node_reclaim.wake_top_zone = top_zone;
    if (node_reclaim.wake_order < order) node_reclaim.wake_order = order;
    // Only kswapd's balancing run takes a boost back, and it does not run on a
    // hopeless node: left standing, a boost would hide its pages from every
    // allocation and keep the node unbalanced, hence hopeless, for good.
    if (node_hopeless(pgdat)) watermark_boost_drop(pgdat, top_zone);
    // An empty queue means kswapd is awake, and it will read the merged request on its next turn.
    if (!waitqueue_active(&node_reclaim.kswapd_wait)) return;
    bool boosted = false;
    for (int i = 0; i <= top_zone && i < MAX_NR_ZONES; i++)
        if (pgdat->node_zones[i].managed_pages && pgdat->node_zones[i].watermark_boost) boosted = true;
    // A boosted zone still needs kswapd although the node is balanced. Without a reason to
    // reclaim, compaction is started for callers that cannot reclaim directly themselves.
    if (node_hopeless(pgdat) || (node_balanced(pgdat, order, top_zone) && !boosted)) {
        if (!(gfp & __GFP_DIRECT_RECLAIM)) compaction_thread_kick(pgdat, order, top_zone);
        return;
    }
    wake_up_interruptible(&node_reclaim.kswapd_wait);
}

bool kswapd_sleep_ready(int order, int top_zone) {
    pglist_data* pgdat = NODE_DATA(0);
    // Throttled reclaimers are released before kswapd may sleep, or they would wait for a thread
    // that is no longer working.
    if (waitqueue_active(&node_reclaim.pfmemalloc_wait)) wake_up_all(&node_reclaim.pfmemalloc_wait);
    if (node_hopeless(pgdat)) return true;
    if (node_balanced(pgdat, order, top_zone)) {
        // The pressure is over, so the stall and congestion marks must not slow down later
        // reclaimers.
        flag_word_clear(NODE_WRITEBACK_STALL, &node_reclaim.node_flags);
        flag_word_clear(LRU_NODE_CONGESTED, &node_lru_lists.flags);
        return true;
    }
    return false;
}

// Reclaims until a zone meets its high watermark and any boost is worked off, or until priority
// runs out. Returns the order it ended with, which is 0 if it gave up on the larger order.
int kswapd_balance_node(pglist_data* pgdat, int order, int top_zone_in) {
    reclaim_request req{};
    req.alloc_flags = GFP_KERNEL;
    req.order = (s8)order;
    reclaim_request* saved = current->reclaim_state;
    current->reclaim_state = &req;
    count_vm_events(PAGEOUTRUN, 1);
    unsigned long zone_boost[MAX_NR_ZONES] = {};
    unsigned long boost = 0;
    for (int i = 0; i <= top_zone_in && i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (!z->managed_pages) continue;
        // The amounts seen now are remembered, so the end removes just these and a boost added
        // meanwhile survives.
        zone_boost[i] = z->watermark_boost;
        boost += zone_boost[i];
    }
    bool boosted = boost > 0;
    u32 total_freed;
    bool stop = false;
restart:
    total_freed = 0;
    req.priority = DEF_PRIORITY;
    for (;;) {
        req.top_zone = (s8)top_zone_in;
        bool balanced = node_balanced(pgdat, req.order, req.top_zone);
        // The node is really short, so the gentle boost mode is dropped and the run restarts with
        // writing and swapping allowed.
        if (!balanced && boost) {
            boost = 0;
            goto restart;
        }
        if (balanced && !boost) goto finish;
        // Reclaim for a boost does not go below priority 10, so it takes just easily freed pages.
        bool raise = !(boost && req.priority == 10);
        req.write_allowed = req.swap_allowed = !boost;
        if (lru_gen_on() || lru_gen_switching()) gen_age_for_kswapd(pgdat, &req);
        if ((!lru_gen_on() || lru_gen_switching()) && anon_reclaim_possible() &&
            inactive_too_small(&node_lru_lists, LRU_INACTIVE_ANON))
            active_list_refill(SWAP_CLUSTER_MAX, &node_lru_lists, &req, LRU_ACTIVE_ANON);
        req.scanned = 0;
        unsigned long goal = 0;
        for (int i = 0; i <= req.top_zone && i < MAX_NR_ZONES; i++) {
            zone* z = &pgdat->node_zones[i];
            if (z->managed_pages) goal += max(high_wmark_pages(z), (unsigned long)SWAP_CLUSTER_MAX);
        }
        req.goal_pages = (u32)goal;
        u32 before = req.reclaimed;
        node_reclaim_pass(pgdat, &req);
        u32 delta = req.reclaimed - before;
        total_freed += delta;
        // Once about two blocks of the order are freed (16 pages for order 3, capped at
        // SWAP_CLUSTER_MAX), the rest is a matter of fragmentation. Going on at order 0 avoids
        // reclaiming far too much for one block.
        if (req.order > 0 && req.reclaimed >= min(2u << req.order, SWAP_CLUSTER_MAX)) req.order = 0;
        // Enough was scanned or freed at this priority, so there is no need to press harder.
        if (max(req.scanned, delta) >= req.goal_pages) raise = false;
        if (waitqueue_active(&node_reclaim.pfmemalloc_wait) && direct_reclaim_permitted(pgdat))
            wake_up_all(&node_reclaim.pfmemalloc_wait);
        bool frozen = false;
        if (kthread_should_stop_freezable(&frozen) || frozen) {
            stop = true;
            break;
        }
        // Freed pages pay the boost off, and the min keeps the unsigned value from wrapping below
        // 0.
        boost -= min(boost, (unsigned long)delta);
        if (boost && !delta) break;
        if (raise || !delta) req.priority--;
        if (req.priority < 1) break;
    }
    if (!total_freed && !stop) {
        // Nothing was freed while anonymous memory was spared. One more run without that
        // restriction follows before this counts as a failure.
        if (req.priority <= 0 && !req.no_cache_trim && req.cache_trim_failed) {
            req.no_cache_trim = 1;
            goto restart;
        }
        // Runs started for a boost are deliberately gentle, so their failure says nothing about
        // the node.
        if (!boosted) __atomic_add_fetch(&node_reclaim.balance_failures, 1, __ATOMIC_RELAXED);
    }
finish:
    if (boosted) {
        for (int i = 0; i <= top_zone_in && i < MAX_NR_ZONES; i++) {
            zone* z = &pgdat->node_zones[i];
            irq_save_guard irqs;
            z->watermark_boost -= min(z->watermark_boost, zone_boost[i]);
        }
        compaction_thread_kick(pgdat, 10, top_zone_in);
    }
    node_working_set_snapshot(pgdat);
    current->reclaim_state = saved;
    return req.order;
}

// Sleeps in two stages: a nap of up to 100 ticks, then a full sleep if the nap was undisturbed and
// the node is still balanced. This avoids a full sleep right before the next demand.
static void kswapd_try_to_sleep(int alloc_order, int reclaim_order, int top_zone) {
    bool frozen = false;
    if (kthread_should_stop()) return;
    DEFINE_WAIT(w);
    prepare_to_wait(&node_reclaim.kswapd_wait, &w, TASK_INTERRUPTIBLE);
    long remaining = 0;
    if (kswapd_sleep_ready(reclaim_order, top_zone)) {
        compaction_thread_kick(NODE_DATA(0), alloc_order, top_zone);
        remaining = schedule_timeout(100);
        // Woken early: order and zone are stored again, because kswapd_main reloads them after
        // this call and would otherwise lose the unfinished request.
        if (remaining) {
            if (node_reclaim.wake_top_zone == MAX_NR_ZONES) node_reclaim.wake_top_zone = top_zone;
            if (node_reclaim.wake_order < reclaim_order) node_reclaim.wake_order = reclaim_order;
        }
        finish_wait(&node_reclaim.kswapd_wait, &w);
        // Queues the task again before the second check, so a wake-up between the check and
        // schedule() is not missed.
        prepare_to_wait(&node_reclaim.kswapd_wait, &w, TASK_INTERRUPTIBLE);
    }
    if (!remaining && kswapd_sleep_ready(reclaim_order, top_zone)) {
        if (!kthread_should_stop()) schedule();
    } else {
        count_vm_events(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY, 1);
    }
    finish_wait(&node_reclaim.kswapd_wait, &w);
    (void)frozen;
}

static int kswapd_main(void*) {
    // With PF_MEMALLOC kswapd's own allocations do not fall into reclaim, which would otherwise
    // call itself.
    current->process_flags |= PF_MEMALLOC | PF_KSWAPD;
    node_reclaim.wake_order = 0;
    node_reclaim.wake_top_zone = MAX_NR_ZONES;
    node_reclaim.writeback_throttled = 0;
    // Stands in when a wake-up named no zone, so all zones are considered.
    int remembered_top = MAX_NR_ZONES - 1;
    int alloc_order, reclaim_order;
    for (;;) {
        alloc_order = reclaim_order = node_reclaim.wake_order;
        int top = node_reclaim.wake_top_zone == MAX_NR_ZONES ? remembered_top : node_reclaim.wake_top_zone;
    sleep:
        kswapd_try_to_sleep(alloc_order, reclaim_order, top);
        alloc_order = node_reclaim.wake_order;
        top = node_reclaim.wake_top_zone == MAX_NR_ZONES ? remembered_top : node_reclaim.wake_top_zone;
        // Cleared before the work starts, so requests arriving during balancing are kept for the
        // next turn.
        node_reclaim.wake_order = 0;
        node_reclaim.wake_top_zone = MAX_NR_ZONES;
        bool frozen = false;
        if (kthread_should_stop_freezable(&frozen)) {
            current->process_flags &= ~(PF_MEMALLOC | PF_KSWAPD);
            return 0;
        }
        if (frozen) continue;
        reclaim_order = kswapd_balance_node(NODE_DATA(0), alloc_order, top);
        // Reclaim gave up on the order. With a request of 9 and a result of 0, the sleep check
        // uses order 0 while compaction is started for order 9.
        if (reclaim_order < alloc_order) goto sleep;
    }
}

void kswapd_start(int nid) {
    // A second call while the thread exists does nothing.
    if (node_reclaim.kswapd_task) return;
    char name[16];
    snprintf(name, sizeof(name), "kswapd%d", nid);
    task_struct* t = kthread_run_on_node(kswapd_main, nullptr, nid, name);
    if (IS_ERR(t)) {
        printk(KERN_ERR "vmscan: Failed to start kswapd on node %d, ret=%pe\n", nid, t);
        // Early in startup a missing kswapd is fatal. Later it is just logged, and kswapd_task
        // stays null so another call can try again.
        if (system_state < 3) BUG();
        return;
    }
    node_reclaim.kswapd_task = t;
}

void oom_reaper_start();
void workingset_init();
void gen_sysfs_init();

// kswapd can run as soon as it is created, so the working-set and generational setup come first.
void reclaim_threads_start() {
    workingset_init();
    gen_sysfs_init();
    kswapd_start(0);
    oom_reaper_start();
}
