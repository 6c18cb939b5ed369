// The node's LRU lists and the per-CPU folio batches: folios of the page
// cache and of shared memory sit on an inactive and an active list per
// kind (or in generations while the generational engine is on); list
// changes are queued in batches of 31 and applied under the LRU lock in
// one pass, and the last reference to a folio takes it off its list.
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#include "mm_internal.h"

node_lru node_lru_lists;

// While non-zero every queued folio is applied at once.
int lru_caching_disabled;

enum lru_move_op { LRU_MOVE_ADD, LRU_MOVE_DEACTIVATE_FILE, LRU_MOVE_DEACTIVATE, LRU_MOVE_LAZYFREE, LRU_MOVE_TAIL };

// One CPU: one set of batches, filled with preemption off (the tail batch
// with interrupts off, as write-back completion fills it).
struct lru_batch_set {
    folio_batch add, deactivate_file, deactivate, lazyfree, move_tail;
};
static lru_batch_set lru_batches;

static int folio_lru_list(const folio* f) {
    if (folio_test_unevictable(f)) return LRU_UNEVICTABLE;
    return 2 * folio_lru_type(f) + (folio_test_active(f) ? 1 : 0);
}

void node_lru_init(node_lru* lru) {
    if (lru->ready) return;
    memset(lru, 0, sizeof(*lru));
    for (auto& l : lru->lists) INIT_LIST_HEAD(&l);
    // Unevictable folios are counted but linked nowhere: any use of this
    // head faults.
    lru->lists[LRU_UNEVICTABLE].next = (list_head*)LIST_POISON1;
    lru->lists[LRU_UNEVICTABLE].prev = (list_head*)LIST_POISON2;
    spin_lock_init(&lru->lru_lock);
    gen_init_node_lru(lru);
    lru->ready = true;
}

// The engine switch read in place on the hot paths (lru_gen_on reads it too).
static bool gen_engine_on() { return READ_ONCE(node_lru_lists.gen_enabled); }

static void lru_ready() {
    if (unlikely(!node_lru_lists.ready)) node_lru_init(&node_lru_lists);
}

void lru_place_locked(folio* f, bool to_tail, bool reclaiming) {
    if (gen_list_add_folio(&node_lru_lists, f, reclaiming)) return;
    int lru = folio_lru_list(f);
    lru_size_mod(lru, (int)page_zonenum(&f->page_), (long)folio_nr_pages(f));
    if (lru == LRU_UNEVICTABLE) return;
    if (to_tail)
        list_add_tail(&f->page_.lru, &node_lru_lists.lists[lru]);
    else
        list_add(&f->page_.lru, &node_lru_lists.lists[lru]);
}

void lru_remove_locked(folio* f) {
    if (gen_list_del_folio(&node_lru_lists, f, false)) return;
    int lru = folio_lru_list(f);
    if (lru != LRU_UNEVICTABLE) list_del(&f->page_.lru);
    f->page_.compound_info = 0;
    lru_size_mod(lru, (int)page_zonenum(&f->page_), -(long)folio_nr_pages(f));
}

// Takes a folio whose last reference is gone off its list.
static void folio_unlru_locked(folio* f) {
    lru_remove_locked(f);
    folio_clear_lru(f);
    if (!(folio_test_active(f) && folio_test_unevictable(f))) {
        folio_clear_active(f);
        folio_clear_unevictable(f);
    }
}

void folio_lru_del(folio* f) {
    if (!folio_test_lru(f)) return;
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (folio_test_clear_flag(f, PG_lru)) lru_remove_locked(f);
    folio_clear_active(f);
    folio_clear_unevictable(f);
}

// ---- move operations (LRU lock held) ----

static void lru_move_add(folio* f) {
    // Tested before the atomic clear: a new folio seldom has the flag.
    bool was_unevictable = folio_test_unevictable(f) && folio_test_clear_flag(f, PG_unevictable);
    page_cache_mapping* m = folio_mapping(f);
    bool evictable = !(m && mapping_flag(m, AS_UNEVICTABLE)) && !folio_test_flag(f, PG_mlocked);
    if (evictable) {
        if (was_unevictable) count_vm_events(UNEVICTABLE_PGS_RESCUED, folio_nr_pages(f));
    } else {
        folio_clear_active(f);
        folio_set_unevictable(f);
        f->page_.tail_word2 = 0;  // mlock count
        if (!was_unevictable) count_vm_events(UNEVICTABLE_PGS_CULLED, folio_nr_pages(f));
    }
    lru_place_locked(f, false, false);
}

static void lru_move_deactivate_file(folio* f) {
    if (folio_test_unevictable(f) || folio_mapped(f)) return;
    bool active = folio_test_active(f);
    lru_remove_locked(f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    if (folio_test_writeback(f) || folio_test_dirty(f)) {
        lru_place_locked(f, false, false);
        folio_set_flag(f, PG_reclaim);
    } else {
        lru_place_locked(f, true, false);
        count_vm_events(PGROTATED, folio_nr_pages(f));
    }
    if (active || lru_gen_on()) count_vm_events(PGDEACTIVATE, folio_nr_pages(f));
}

static void lru_move_deactivate(folio* f) {
    if (folio_test_unevictable(f)) return;
    if (!lru_gen_on() && !folio_test_active(f)) return;
    lru_remove_locked(f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    lru_place_locked(f, false, false);
    count_vm_events(PGDEACTIVATE, folio_nr_pages(f));
}

static void lru_move_lazyfree(folio* f) {
    if (!folio_test_anon(f) || !folio_test_swapbacked(f) || folio_test_flag(f, PG_swapcache) ||
        folio_test_unevictable(f))
        return;
    lru_remove_locked(f);
    folio_clear_active(f);
    if (lru_gen_on())
        lru_gen_forget_refs(f);
    else
        folio_clear_referenced(f);
    // A lazily freed anonymous folio becomes a clean file-type folio.
    folio_clear_swapbacked(f);
    lru_place_locked(f, false, false);
    count_vm_events(PGLAZYFREE, folio_nr_pages(f));
}

static void lru_move_tail(folio* f) {
    if (folio_test_unevictable(f)) return;
    lru_remove_locked(f);
    folio_clear_active(f);
    lru_place_locked(f, true, false);
    count_vm_events(PGROTATED, folio_nr_pages(f));
}

static void lru_move(folio* f, lru_move_op op) {
    switch (op) {
    case LRU_MOVE_ADD: lru_move_add(f); break;
    case LRU_MOVE_DEACTIVATE_FILE: lru_move_deactivate_file(f); break;
    case LRU_MOVE_DEACTIVATE: lru_move_deactivate(f); break;
    case LRU_MOVE_LAZYFREE: lru_move_lazyfree(f); break;
    case LRU_MOVE_TAIL: lru_move_tail(f); break;
    }
}

// Applies a batch under one hold of the LRU lock; folios that only the
// batch held are freed without touching the lists.
void folio_batch_apply(folio_batch* b, lru_move_op op) {
    folio_batch to_free;
    folio_batch_init(&to_free);
    unsigned keep = 0;
    lru_ready();
    {
        spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
        for (unsigned i = 0; i < b->nr; i++) {
            folio* f = b->folios[i];
            if (op == LRU_MOVE_ADD) {
                if (folio_ref_freeze(f, 1)) {
                    folio_clear_active(f);
                    folio_clear_unevictable(f);
                    to_free.folios[to_free.nr++] = f;
                    continue;
                }
                lru_move(f, op);
                folio_set_lru(f);
            } else if (folio_test_clear_flag(f, PG_lru)) {
                lru_move(f, op);
                folio_set_lru(f);
            }
            b->folios[keep++] = f;
        }
    }
    for (unsigned i = 0; i < to_free.nr; i++) free_frozen_pages(&to_free.folios[i]->page_, folio_order(to_free.folios[i]));
    b->nr = (unsigned char)keep;
    folio_batch_drop_refs(b, nullptr);
    folio_batch_init(b);
}

// Queues a folio (holding a reference on it) and applies the batch when
// it is full, the folio is large, or caching is off.
void folio_batch_queue(folio_batch* b, folio* f, lru_move_op op) {
    folio_get(f);
    auto add = [&] {
        b->folios[b->nr++] = f;
        if (b->nr == FOLIO_BATCH_SIZE || folio_test_flag(f, PG_head) || READ_ONCE(lru_caching_disabled))
            folio_batch_apply(b, op);
    };
    if (op == LRU_MOVE_TAIL) {
        irq_save_guard irqs;
        add();
    } else {
        preempt_guard pg;
        add();
    }
}

void folio_add_lru(folio* f) {
    lru_ready();
    if (gen_engine_on() && !folio_test_unevictable(f) && current && current->in_lru_fault &&
        !(current->process_flags & PF_MEMALLOC)) {
        if (folio_test_workingset(f))
            folio_set_active(f);
        else if (!folio_test_referenced(f))
            folio_mark_accessed(f);
    }
    folio_batch_queue(&lru_batches.add, f, LRU_MOVE_ADD);
}

void folio_add_lru_for_vma(folio* f, vm_area_struct* area) {
    if ((area->vm_flags & (VM_LOCKED | VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)) == VM_LOCKED) {
        // Locked areas keep their folios off the evictable lists.
        if (!folio_test_set_flag(f, PG_mlocked)) {
            mod_zone_page_state(page_zone(&f->page_), NR_MLOCK, (long)folio_nr_pages(f));
            count_vm_events(UNEVICTABLE_PGS_MLOCKED, folio_nr_pages(f));
        }
    }
    folio_add_lru(f);
}

void folio_activate_now(folio* f) {
    if (!folio_test_clear_flag(f, PG_lru)) return;
    {
        spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
        if (!folio_test_active(f) && !folio_test_unevictable(f)) {
            lru_remove_locked(f);
            folio_set_active(f);
            lru_place_locked(f, false, false);
            count_vm_events(PGACTIVATE, folio_nr_pages(f));
        }
    }
    folio_set_lru(f);
}

// Whether the folio, still in this CPU's add batch, was found there and
// marked active.
static bool folio_activate_in_add_batch(folio* f) {
    preempt_guard pg;
    folio_batch* b = &lru_batches.add;
    for (int i = (int)b->nr - 1; i >= 0; i--) {
        if (b->folios[i] == f) {
            folio_set_active(f);
            return true;
        }
    }
    return false;
}

// Records one access: the generational engine counts it in the folio's
// access count; the classic engine activates a folio on its second use.
void folio_mark_accessed(folio* f) {
    if (folio_test_dropbehind(f)) return;
    if (gen_engine_on()) {
        if (folio_test_unevictable(f)) return;
        if (!folio_test_referenced(f)) {
            __atomic_fetch_and(&f->page_.flags, ~LRU_REFS_MASK, __ATOMIC_RELAXED);
            folio_set_referenced(f);
            return;
        }
        unsigned long old = READ_ONCE(f->page_.flags), nw;
        do {
            if ((old & LRU_REFS_MASK) == LRU_REFS_MASK) {
                folio_set_workingset(f);
                return;
            }
            nw = old + (1ul << LRU_REFS_SHIFT);
        } while (!__atomic_compare_exchange_n(&f->page_.flags, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
        return;
    }
    if (!folio_test_referenced(f)) {
        folio_set_referenced(f);
        return;
    }
    if (folio_test_unevictable(f) || folio_test_active(f)) return;
    if (folio_test_lru(f))
        folio_activate_now(f);
    else if (!folio_activate_in_add_batch(f))
        return;
    folio_clear_referenced(f);
    workingset_activation(f);
}

// Clears the generational references; answers whether the folio is in
// the oldest generation of its type.
bool lru_gen_forget_refs(folio* f) {
    __atomic_fetch_and(&f->page_.flags, ~(LRU_REFS_MASK | (1ul << PG_referenced) | (1ul << PG_workingset)),
                       __ATOMIC_RELAXED);
    int gen = folio_lru_gen(f);
    return gen >= 0 && (u32)gen == node_lru_lists.min_seq[folio_lru_type(f)] % MAX_NR_GENS;
}

void folio_queue_deactivate_file(folio* f) {
    if (folio_test_unevictable(f) || !folio_test_lru(f)) return;
    if (lru_gen_on() && !lru_gen_forget_refs(f)) return;
    folio_batch_queue(&lru_batches.deactivate_file, f, LRU_MOVE_DEACTIVATE_FILE);
}

void folio_queue_deactivate(folio* f) {
    if (folio_test_unevictable(f) || !folio_test_lru(f)) return;
    if (lru_gen_on() ? lru_gen_forget_refs(f) : !folio_test_active(f)) return;
    folio_batch_queue(&lru_batches.deactivate, f, LRU_MOVE_DEACTIVATE);
}

void folio_queue_lazyfree(folio* f) {
    if (!folio_test_anon(f) || !folio_test_swapbacked(f) || !folio_test_lru(f) || folio_test_flag(f, PG_swapcache) ||
        folio_test_unevictable(f))
        return;
    folio_batch_queue(&lru_batches.lazyfree, f, LRU_MOVE_LAZYFREE);
}

// Write-back of a folio reclaim asked for has ended: move it to the tail
// so that it is reclaimed first.
void folio_rotate_to_tail(folio* f) {
    if (folio_test_locked(f) || folio_test_dirty(f) || folio_test_unevictable(f) || !folio_test_lru(f)) return;
    folio_batch_queue(&lru_batches.move_tail, f, LRU_MOVE_TAIL);
}

// ---- draining ----

void lru_batches_drain_cpu(int) {
    lru_batch_set* s = &lru_batches;
    if (s->add.nr) folio_batch_apply(&s->add, LRU_MOVE_ADD);
    if (s->move_tail.nr) {
        irq_save_guard irqs;
        folio_batch_apply(&s->move_tail, LRU_MOVE_TAIL);
    }
    if (s->deactivate_file.nr) folio_batch_apply(&s->deactivate_file, LRU_MOVE_DEACTIVATE_FILE);
    if (s->deactivate.nr) folio_batch_apply(&s->deactivate, LRU_MOVE_DEACTIVATE);
    if (s->lazyfree.nr) folio_batch_apply(&s->lazyfree, LRU_MOVE_LAZYFREE);
}

void lru_flush_local_batches() {
    {
        preempt_guard pg;
        lru_batches_drain_cpu(0);
    }
    mlock_batch_flush_local();
}

void lru_flush_all_batches() { lru_flush_local_batches(); }

void lru_flush_local_batches_zone(zone* z) {
    {
        preempt_guard pg;
        lru_batches_drain_cpu(0);
    }
    drain_local_pages(z);
    mlock_batch_flush_local();
}

// ---- release ----

void __folio_put(folio* f) {
    if (folio_test_lru(f)) {
        spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
        if (folio_test_clear_flag(f, PG_lru)) {
            lru_remove_locked(f);
            if (!(folio_test_active(f) && folio_test_unevictable(f))) {
                folio_clear_active(f);
                folio_clear_unevictable(f);
            }
        }
    }
    free_frozen_pages(&f->page_, folio_order(f));
}

void folio_batch_drop_refs(folio_batch* b, const int* refs) {
    unsigned keep = 0;
    {
        spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
        for (unsigned i = 0; i < b->nr; i++) {
            folio* f = b->folios[i];
            int n = refs ? refs[i] : 1;
            if (__atomic_sub_fetch(&f->page_._refcount, n, __ATOMIC_ACQ_REL) != 0) continue;
            if (folio_test_clear_flag(f, PG_lru)) folio_unlru_locked(f);
            b->folios[keep++] = f;
        }
    }
    for (unsigned i = 0; i < keep; i++) free_frozen_pages(&b->folios[i]->page_, folio_order(b->folios[i]));
    b->nr = 0;
    b->i = 0;
}

void release_pages(void* const* encoded, int n) {
    folio_batch b;
    int refs[FOLIO_BATCH_SIZE];
    folio_batch_init(&b);
    for (int i = 0; i < n; i++) {
        unsigned long e = (unsigned long)encoded[i];
        int nr = 1;
        if (e & 2) nr = (int)((unsigned long)encoded[++i] >> 2);
        folio* f = page_folio((page*)(e & ~3ul));
        refs[b.nr] = nr;
        b.folios[b.nr++] = f;
        if (b.nr == FOLIO_BATCH_SIZE) folio_batch_drop_refs(&b, refs);
    }
    if (b.nr) folio_batch_drop_refs(&b, refs);
}

void __folio_batch_release(folio_batch* b) {
    if (b->nr && !b->percpu_pvec_drained) {
        lru_flush_local_batches();
        b->percpu_pvec_drained = true;
    }
    // Value entries (shadows) ride along in lookups' batches.
    unsigned keep = 0;
    for (unsigned i = 0; i < b->nr; i++)
        if (!xa_is_value(b->folios[i])) b->folios[keep++] = b->folios[i];
    b->nr = (unsigned char)keep;
    folio_batch_drop_refs(b, nullptr);
    folio_batch_init(b);
}

// ---- reclaim cost ----

void lru_cost_note(node_lru* lru, bool file, unsigned long io, unsigned long rotated) {
    unsigned long cost = io * 32 + rotated;
    if (cost) {
        spinlock_irqsave_guard g(&lru->lru_lock);
        if (file)
            lru->file_cost += cost;
        else
            lru->anon_cost += cost;
        unsigned long total = lru->nr[LRU_INACTIVE_ANON] + lru->nr[LRU_ACTIVE_ANON] + lru->nr[LRU_INACTIVE_FILE] +
                              lru->nr[LRU_ACTIVE_FILE];
        if (lru->file_cost + lru->anon_cost > total / 4) {
            lru->file_cost /= 2;
            lru->anon_cost /= 2;
        }
    }
}

void lru_cost_note_refault(folio* f) {
    spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
    if (folio_lru_type(f))
        node_lru_lists.file_cost += folio_nr_pages(f) * 32;
    else
        node_lru_lists.anon_cost += folio_nr_pages(f) * 32;
}
