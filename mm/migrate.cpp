// Page migration.  Each folio's user mappings become migration entries,
// its data is copied to a new folio, its page-cache or swap-cache slot is
// switched over with its reference count frozen, its flags and private
// data move, and the mappings come back pointing at the new folio.
// Faults that meet a migration entry wait for the old folio's lock
// (migration_wait_on_entry).
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/errno.h>
#include <orvex/migrate.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/xarray.h>

#include "swap_state.h"
#include "vmscan.h"

// ---- isolation from the LRU ----

static void isolated_count_mod(folio* f, long pages) {
    mod_node_page_state(NODE_DATA(0), folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, pages);
}

bool folio_isolate_lru(folio* f) {
    if (!folio_test_clear_flag(f, PG_lru)) return false;
    folio_get(f);
    {
        spinlock_irqsave_guard g(&node_lru_lists.lru_lock);
        lru_remove_locked(f);
    }
    isolated_count_mod(f, (long)folio_nr_pages(f));
    return true;
}

void folio_putback_lru(folio* f) {
    isolated_count_mod(f, -(long)folio_nr_pages(f));
    folio_return_to_lru(f);
}

// ---- pages with movable operations ----

static const movable_operations* movable_ops_slots[2];  // page types 0xf1 and 0xf6

static int movable_ops_slot(unsigned type) {
    return type == PGTY_offline ? 0 : type == PGTY_zsmalloc ? 1 : -1;
}

int movable_operations_register(const movable_operations* ops, unsigned page_type) {
    int slot = movable_ops_slot(page_type);
    if (slot < 0) return -EINVAL;
    if (ops && movable_ops_slots[slot]) return -EBUSY;
    movable_ops_slots[slot] = ops;
    return 0;
}

static const movable_operations* page_movable_ops(const page* p) {
    if (!page_has_type(p)) return nullptr;
    int slot = movable_ops_slot((unsigned)p->_mapcount >> 24);
    return slot < 0 ? nullptr : movable_ops_slots[slot];
}

bool page_has_movable_ops(const page* p) {
    const page* head = compound_head(p);
    return test_page_flag(head, PAGE_MOVABLE_OPS_BIT) && page_movable_ops(head);
}

bool isolate_movable_ops_page(page* p, int mode) {
    folio* f = page_folio(p);
    if (!folio_ref_try_get(f)) return false;  // being freed
    if (!page_has_movable_ops(&f->page_) || !folio_lock_try(f)) goto out_put;
    if (test_page_flag(&f->page_, PAGE_ISOLATED_BIT) || !page_movable_ops(&f->page_)->isolate_page(&f->page_, mode)) {
        folio_unlock(f);
        goto out_put;
    }
    set_page_flag(&f->page_, PAGE_ISOLATED_BIT);
    folio_unlock(f);
    return true;
out_put:
    folio_put(f);
    return false;
}

static void putback_movable_ops_page(folio* f) {
    folio_lock(f);
    page_movable_ops(&f->page_)->putback_page(&f->page_);
    clear_page_flag(&f->page_, PAGE_ISOLATED_BIT);
    folio_unlock(f);
    folio_put(f);
}

void putback_movable_pages(list_head* l) {
    while (!list_empty(l)) {
        folio* f = (folio*)list_first_entry(l, page, lru);
        list_del(&f->page_.lru);
        if (test_page_flag(&f->page_, PAGE_ISOLATED_BIT) && page_movable_ops(&f->page_))
            putback_movable_ops_page(f);
        else
            folio_putback_lru(f);
    }
}

// ---- moving one folio ----

// The isolation's reference plus those of the folio's mappings and its
// page-cache or swap-cache slots.
static int migration_expected_refs(page_cache_mapping* mapping, folio* f) { return 1 + folio_expected_refs(mapping, f); }

// Switches the slots of the page cache or swap cache from src to dst.
static int folio_move_mapping(page_cache_mapping* mapping, folio* dst, folio* src, int extra) {
    int expected = migration_expected_refs(mapping, src) + extra;
    long nr = (long)folio_nr_pages(src);
    bool swapcache = folio_test_flag(src, PG_swapcache);
    if (!mapping && !swapcache) {
        if (folio_ref_count(src) != expected) return -EAGAIN;
        dst->page_.index = src->page_.index;
        dst->page_.mapping = src->page_.mapping;
        if (folio_test_swapbacked(src)) folio_set_swapbacked(dst);
        return 0;
    }
    // The freeze and the switch of the slots in one hold of the cache's
    // lock: a swap-cache lookup that finds the folio frozen retries until
    // its slots change, possibly with preemption off.
    unsigned long flags = 0, slot_flags = 0;
    spinlock_t* slots_lock = swapcache ? swap_cache_folio_lock(src) : nullptr;
    if (swapcache && !slots_lock) return -EAGAIN;
    if (mapping) xa_lock_irqsave(&mapping->pages, flags);
    if (slots_lock) spin_lock_irqsave(slots_lock, slot_flags);
    auto unlock = [&] {
        if (slots_lock) spin_unlock_irqrestore(slots_lock, slot_flags);
        if (mapping) xa_unlock_irqrestore(&mapping->pages, flags);
    };
    if (!folio_ref_freeze(src, expected)) {
        unlock();
        return -EAGAIN;
    }
#ifdef CONFIG_KTEST
    if (swapcache && swap_cache_frozen_hook) swap_cache_frozen_hook(src);
#endif
    dst->page_.index = src->page_.index;
    dst->page_.mapping = src->page_.mapping;
    if (folio_test_swapbacked(src)) folio_set_swapbacked(dst);
    bool dirty = folio_test_dirty(src);
    if (dirty) {
        folio_clear_dirty(src);
        folio_set_dirty(dst);
    }
    folio_ref_add(dst, (int)nr);
    if (swapcache) {
        swap_cache_move_slots_locked(src, dst);
    } else {
        XA_STATE(xas, &mapping->pages, (u32)folio_index(src));
        for (long i = 0; i < nr; i++) {
            xas_set(&xas, (u32)(folio_index(src) + i));
            xas_store(&xas, dst);
        }
    }
    // The slots' references move to dst.
    folio_ref_unfreeze(src, expected - (int)nr);
    zone* from = page_zone(&src->page_);
    zone* to = page_zone(&dst->page_);
    if (from != to && dirty && mapping && mapping_can_writeback(mapping)) {
        mod_zone_page_state(from, NR_ZONE_WRITE_PENDING, -nr);
        mod_zone_page_state(to, NR_ZONE_WRITE_PENDING, nr);
    }
    unlock();
    return 0;
}

static void folio_migrate_flags(folio* dst, folio* src) {
    static const int carried[] = {PG_referenced, PG_uptodate, PG_workingset, PG_owner_2, PG_dirty};
    for (int bit : carried)
        if (folio_test_flag(src, bit)) folio_set_flag(dst, bit);
    if (folio_test_flag(src, PG_owner_priv_1) && !folio_test_swapbacked(src)) folio_set_flag(dst, PG_owner_priv_1);
    if (folio_test_clear_flag(src, PG_active))
        folio_set_active(dst);
    else if (folio_test_clear_flag(src, PG_unevictable))
        folio_set_unevictable(dst);
    dst->page_.flags = (dst->page_.flags & ~LRU_REFS_MASK) | (src->page_.flags & LRU_REFS_MASK);
    if (folio_test_swapbacked(src)) folio_clear_flag(src, PG_swapcache);
    folio_clear_private(src);
    if (!folio_test_flag(dst, PG_swapcache)) src->page_.private_ = 0;
    if (folio_test_writeback(dst)) folio_end_writeback(dst);
    if (folio_test_readahead(src)) folio_set_readahead(dst);
}

static int migrate_folio_common(page_cache_mapping* mapping, folio* dst, folio* src, bool move_private, int extra) {
    int expected = migration_expected_refs(mapping, src) + extra;
    if (folio_ref_count(src) != expected) return -EAGAIN;
    folio_copy_pages(dst, src);
    int rc = folio_move_mapping(mapping, dst, src, extra);
    if (rc) return rc;
    if (move_private && folio_test_private(src)) {
        dst->page_.private_ = src->page_.private_;
        folio_set_private(dst);
    }
    folio_migrate_flags(dst, src);
    return 0;
}

int migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int) {
    BUG_ON(folio_test_writeback(src));
    return migrate_folio_common(mapping, dst, src, false, 0);
}

int filemap_migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int) {
    return migrate_folio_common(mapping, dst, src, true, 0);
}

// Locks every buffer of the ring; asynchronous migration does not wait.
static bool buffer_migrate_lock_buffers(buffer_head* head, int mode) {
    buffer_head* bh = head;
    do {
        if (mode == MIGRATE_ASYNC) {
            if (!bh_trylock(bh)) {
                for (buffer_head* t = head; t != bh; t = t->b_ring_next) unlock_buffer(t);
                return false;
            }
        } else {
            bh_lock(bh);
        }
        bh = bh->b_ring_next;
    } while (bh != head);
    return true;
}

// A folio with buffers moves with its ring: the buffers are locked, the
// contents copied, and every buffer then points into the new folio, which
// takes over the ring's folio reference.  The form without references
// refuses while anything holds a buffer (the block device's folios, whose
// buffers are looked up without the folio lock).
static int buffer_migrate_common(page_cache_mapping* mapping, folio* dst, folio* src, int mode, bool check_refs) {
    buffer_head* head = folio_buffers(src);
    if (!head) return migrate_folio(mapping, dst, src, mode);
    if (folio_ref_count(src) != migration_expected_refs(mapping, src)) return -EAGAIN;
    if (!buffer_migrate_lock_buffers(head, mode)) return -EAGAIN;
    int rc = 0;
    if (check_refs) {
        bh_lru_invalidate_all();
        buffer_head* bh = head;
        do {
            if (atomic_read(&bh->b_refs)) rc = -EAGAIN;
            bh = bh->b_ring_next;
        } while (bh != head && !rc);
    }
    if (!rc) rc = migrate_folio_common(mapping, dst, src, true, 0);
    if (!rc) {
        buffer_head* bh = head;
        do {
            size_t off = (size_t)(bh->b_bytes - (char*)folio_address(src));
            bh->b_host_folio = dst;
            bh->b_bytes = (char*)folio_address(dst) + off;
            bh = bh->b_ring_next;
        } while (bh != head);
        folio_get(dst);
        folio_put(src);
    }
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_ring_next;
        unlock_buffer(bh);
        bh = next;
    } while (bh != head);
    return rc;
}

int buffer_migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int mode) {
    return buffer_migrate_common(mapping, dst, src, mode, false);
}
int buffer_migrate_folio_norefs(page_cache_mapping* mapping, folio* dst, folio* src, int mode) {
    return buffer_migrate_common(mapping, dst, src, mode, true);
}

static int fallback_migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int mode) {
    if (mapping->a_ops && mapping->a_ops->write_pages) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%ps does not implement migrate_folio\n", mapping->a_ops);
        }
        // Its write-back would need the folio lock the move holds: a dirty
        // folio of such a mapping stays where it is.
        if (folio_test_dirty(src)) return -EBUSY;
    }
    if (folio_test_private(src) && !(mapping->a_ops && mapping->a_ops->release_folio &&
                                     mapping->a_ops->release_folio(src, GFP_KERNEL)))
        return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
    return migrate_folio(mapping, dst, src, mode);
}

static int move_to_new_folio(folio* dst, folio* src, int mode) {
    if (test_page_flag(&src->page_, PAGE_ISOLATED_BIT) && page_movable_ops(&src->page_)) {
        int rc = page_movable_ops(&src->page_)->migrate_page(&dst->page_, &src->page_, mode);
        if (!rc) {
            clear_page_flag(&src->page_, PAGE_ISOLATED_BIT);
            clear_page_flag(&src->page_, PAGE_MOVABLE_OPS_BIT);
        }
        return rc;
    }
    page_cache_mapping* mapping = folio_mapping(src);
    if (!mapping) return migrate_folio(mapping, dst, src, mode);
    if (mapping->a_ops && mapping->a_ops->migrate_folio) return mapping->a_ops->migrate_folio(mapping, dst, src, mode);
    return fallback_migrate_folio(mapping, dst, src, mode);
}

// ---- one pass over a batch ----

struct migrate_run {
    migrate_target_alloc_t get_new;
    migrate_target_free_t put_new;
    unsigned long priv;
    int mode;
    unsigned long succeeded;  // pages
    unsigned long failed;     // pages
    unsigned long nr_failed;  // folios
};

static void release_target(migrate_run* r, folio* dst) {
    if (r->put_new)
        r->put_new(dst, r->priv);
    else
        folio_put(dst);
}

// Moves one isolated folio; 0 when it moved (or was freed meanwhile).
static int migrate_one(migrate_run* r, folio* src) {
    bool movable_ops = test_page_flag(&src->page_, PAGE_ISOLATED_BIT) && page_movable_ops(&src->page_);
    if (folio_ref_count(src) == 1 && !movable_ops) {
        // Freed while isolated: only the isolation holds it.
        folio_clear_active(src);
        folio_clear_unevictable(src);
        isolated_count_mod(src, -(long)folio_nr_pages(src));
        folio_put(src);
        return 0;
    }
    folio* dst = r->get_new(src, r->priv);
    if (!dst) return -ENOMEM;
    int rc;
    if (!folio_lock_try(src)) {
        if (r->mode == MIGRATE_ASYNC || (current->process_flags & PF_MEMALLOC)) {
            release_target(r, dst);
            return -EAGAIN;
        }
        folio_lock(src);
    }
    if (folio_test_writeback(src)) {
        if (r->mode != MIGRATE_SYNC) {
            rc = -EBUSY;
            goto out_unlock;
        }
        folio_wait_writeback(src);
    }
    {
        anon_vma* av = (folio_test_anon(src) && !movable_ops) ? folio_anon_vma_ref(src) : nullptr;
        void* anon_identity = src->page_.mapping;
        bool swapbacked = folio_test_swapbacked(src);
        bool was_mapped = folio_mapped(src);
        folio_lock_try(dst);
        if (was_mapped) folio_migrate_unmap(src, 0);
        if (av) {
            // The last unmap strips an anonymous folio of its anon_vma;
            // the move and the restore walk need it back, and the
            // reference taken above keeps that anon_vma alive.
            src->page_.mapping = anon_identity;
            if (swapbacked) folio_set_swapbacked(src);
        }
        rc = folio_mapped(src) ? -EAGAIN : move_to_new_folio(dst, src, r->mode);
        if (was_mapped) folio_migration_restore(src, rc ? src : dst);
        folio_unlock(dst);
        if (av) anon_vma_release(av);
    }
    if (!rc) {
        folio_unlock(src);
        if (!movable_ops) {
            isolated_count_mod(src, -(long)folio_nr_pages(src));
            // The old folio is nobody's now: it leaves with no identity.
            src->page_.mapping = nullptr;
            src->page_.index = 0;
            folio_clear_swapbacked(src);
            folio_add_lru(dst);
        }
        // The new folio's own reference goes with its place on the LRU (or
        // with its owner's tables); the isolation's reference on the old
        // one is the last the migration holds.
        folio_put(dst);
        folio_put(src);
        return 0;
    }
out_unlock:
    folio_unlock(src);
    release_target(r, dst);
    return rc;
}

// Runs `passes` passes over the folios of `batch`; what could not be moved
// ends on `failed`.  A negative result aborts the whole migration.
static int migrate_batch(migrate_run* r, list_head* batch, list_head* failed, int passes) {
    for (int pass = 0; pass < passes && !list_empty(batch); pass++) {
        folio* f;
        folio* tmp;
        list_for_each_entry_safe(f, tmp, batch, page_.lru) {
            list_del(&f->page_.lru);
            unsigned long nr = folio_nr_pages(f);
            int rc = migrate_one(r, f);
            if (rc == 0) {
                r->succeeded += nr;
                continue;
            }
            if (rc == -EAGAIN && pass + 1 < passes) {
                list_add_tail(&f->page_.lru, batch);  // seen again next pass
                continue;
            }
            list_add_tail(&f->page_.lru, failed);
            r->failed += nr;
            r->nr_failed++;
            if (rc == -ENOMEM) {
                list_splice_tail_init(batch, failed);
                return -ENOMEM;
            }
        }
    }
    return 0;
}

int migrate_pages(list_head* from, migrate_target_alloc_t get_new, migrate_target_free_t put_new,
                  unsigned long priv, int mode, int reason, unsigned* succeeded) {
    (void)reason;
    migrate_run r{get_new, put_new, priv, mode, 0, 0, 0};
    LIST_HEAD(failed);
    int err = 0;
    while (!list_empty(from) && !err) {
        LIST_HEAD(batch);
        unsigned long pages = 0;
        while (!list_empty(from)) {
            folio* f = (folio*)list_first_entry(from, page, lru);
            unsigned long nr = folio_nr_pages(f);
            if (pages && pages + nr > MIGRATE_BATCH_PAGES) break;
            list_move_tail(&f->page_.lru, &batch);
            pages += nr;
        }
        if (mode == MIGRATE_ASYNC) {
            err = migrate_batch(&r, &batch, &failed, 10);
            continue;
        }
        LIST_HEAD(stubborn);
        err = migrate_batch(&r, &batch, &stubborn, 3);
        // The rest go one at a time in the mode asked for.
        r.failed = 0;
        r.nr_failed = 0;
        r.mode = mode;
        while (!err && !list_empty(&stubborn)) {
            LIST_HEAD(one);
            list_move(stubborn.next, &one);
            err = migrate_batch(&r, &one, &failed, 7);
        }
        list_splice_tail_init(&stubborn, &failed);
        r.mode = MIGRATE_ASYNC;
    }
    unsigned long nr_failed = 0, failed_pages = 0;
    folio* f;
    list_for_each_entry(f, &failed, page_.lru) {
        nr_failed++;
        failed_pages += folio_nr_pages(f);
    }
    list_splice_tail_init(&failed, from);
    count_vm_events(PGMIGRATE_SUCCESS, r.succeeded);
    count_vm_events(PGMIGRATE_FAIL, failed_pages);
    if (succeeded) *succeeded = (unsigned)r.succeeded;
    return err ? err : (int)nr_failed;
}

// ---- targets ----

folio* alloc_migration_target(folio* src, unsigned long priv) {
    migration_target_control* mtc = (migration_target_control*)priv;
    gfp_t gfp = mtc->gfp_mask;
    unsigned order = folio_order(src);
    if (order) gfp = (gfp & ~__GFP_RECLAIM) | GFP_TRANSHUGE;
    if (page_zonenum(&src->page_) == ZONE_MOVABLE) gfp |= __GFP_HIGHMEM;
    page* p = alloc_pages(gfp | (order ? __GFP_COMP : 0), order);
    return p ? page_folio(p) : nullptr;
}

// The entry is read again under the table lock; while it still names a
// page being migrated, the page's lock (held for the migration) is waited on.
void migration_wait_on_entry(mm_struct* mm, pgd_t* dir_entry, unsigned long addr) {
    spinlock_t* ptl;
    pte_t* ptep = pte_map_and_lock(mm, dir_entry, addr, &ptl);
    if (!ptep) return;
    unsigned long word = pte_to_swap_word(*ptep);
    if (!swap_kind_is_migration(swap_word_kind(word))) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    // The table mapping ends before the sleep; the lock is released by
    // the wait once this task is queued on the folio.
    pte_unmap(ptep);
    migration_entry_wait_unlocked_folio(word, ptl);
}
