// The page cache: a file's folios in an xarray by page index, looked up
// without locks (a reference taken unless the count is zero, then the slot
// re-checked), inserted locked and removed only while locked.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/dcache.h>
#include <orvex/errseq.h>
#include <orvex/map_desc.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/wait.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/uio.h>

#include "mm_internal.h"

// Implements the page cache: folios enter and leave a file's xarray, are looked up, locked and
// waited for, and serve reads, writes, splices and page faults. Lookups run under RCU and take a
// reference that is checked against the slot, so code that then locks a folio must test its
// mapping again before trusting it. Reads and faults gather or create folios, start readahead and
// call the file's read_folio; writes pass through write_begin and write_end. The invalidate lock
// is taken before a folio's lock, and insertion and removal change the tree, the page count and
// the statistics under the xarray lock. Sleepers share a hashed table of wait queues, which an
// unlock visits when the waiters bit is set.
void mapping_init(page_cache_mapping* m, inode* host) {
    m->host = host;
    xa_init_flags(&m->pages, XA_FLAGS_LOCK_IRQ);
    init_rwsem(&m->invalidate_lock);
    m->gfp_mask = GFP_KERNEL;
    m->i_mmap_writable = 0;
    m->i_mmap = RB_ROOT_CACHED;
    m->nrpages = 0;
    m->writeback_index = 0;
    m->a_ops = nullptr;
    m->flags = 0;
    m->wb_err = 0;
    init_rwsem(&m->i_mmap_rwsem);
}

// Takes a reference unless the count has reached zero, since a folio at zero is already on its way
// to being freed. A failed exchange reloads c, so zero is tested again on each round.
bool folio_ref_try_get(folio* f) {
    int c = page_ref_count(&f->page_);
    do {
        if (c == 0) return false;
    } while (!__atomic_compare_exchange_n(&f->page_._refcount, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED));
    return true;
}

folio* filemap_new_folio(gfp_t gfp, unsigned int order) { return folio_alloc(gfp, order); }

bool mapping_may_reclaim_inode(page_cache_mapping* m) {
    void* head = READ_ONCE(m->pages.head);
    // An xarray keeps a lone entry at index 0 directly in its head. The cache therefore counts as
    // reclaimable when it is empty or holds just one shadow there; a folio or a tree node in the
    // head says no.
    return !head || (xa_is_value(head));
}

// Called with a positive count on insertion and a negative one on removal. The swap-backed and
// kernel-file flags must read the same both times, or the counters drift.
static void mapping_stat_mod(page_cache_mapping* m, folio* f, long pages) {
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, pages);
    if (folio_test_swapbacked(f)) mod_node_page_state(NODE_DATA(0), NR_SHMEM, pages);
    if (mapping_flag(m, AS_KERNEL_FILE)) mod_node_page_state(NODE_DATA(0), NR_KERNEL_FILE_PAGES, pages);
}

// ---- insertion ----

int filemap_insert_folio(page_cache_mapping* m, folio* f, unsigned long index, gfp_t gfp, void** shadow_out) {
    // The cache holds one reference per page of the folio, taken before the folio becomes visible.
    // The index is rounded down to the folio's size: a four-page folio asked for at index 7 is
    // stored at 7 & ~3 = 4.
    unsigned long nr = folio_nr_pages(f);
    folio_ref_add(f, (int)nr);
    index &= ~(nr - 1);
    // Mapping and index are filled in before the store, because a lockless lookup may find the
    // folio as soon as it is in the tree.
    f->page_.mapping = m;
    f->page_.index = index;
    XA_STATE(xas, &m->pages, (u32)index);
    xas_set_order(&xas, (u32)index, folio_order(f));
    mapping_set_update(&xas, m);
    gfp &= 0xbece0u;  // the reclaim-relevant bits
    void* shadow = nullptr;
    // The store may need a tree node that cannot be allocated under the lock. It then leaves
    // -ENOMEM in the cursor; xas_nomem allocates with the lock released and the round is repeated,
    // including the check for an entry that arrived meanwhile. -EEXIST ends the loop.
    do {
        {
            unsigned long flags;
            xa_lock_irqsave(&m->pages, flags);
            void* entry = xas_load(&xas);
            if (entry && !xa_is_value(entry)) {
                xas_set_err(&xas, -EEXIST);
            } else {
                // A shadow left by an evicted folio may be overwritten, and is kept so that the
                // caller can judge the refault.
                if (entry) shadow = entry;
                xas_store(&xas, f);
                if (!xas_error(&xas)) {
                    m->nrpages += nr;
                    mapping_stat_mod(m, f, (long)nr);
                }
            }
            xa_unlock_irqrestore(&m->pages, flags);
        }
    } while (xas_nomem(&xas, gfp));
    int err = xas_error(&xas);
    if (err) {
        // On failure the folio never became visible, so clearing the mapping and returning the
        // references restores it for the caller, whose own reference is untouched.
        f->page_.mapping = nullptr;
        page_ref_add(&f->page_, -(int)nr);
        return err;
    }
    if (shadow_out) *shadow_out = shadow;
    return 0;
}

int filemap_add_folio(page_cache_mapping* m, folio* f, unsigned long index, gfp_t gfp) {
    WARN_ON_ONCE(folio_test_active(f));
    // The folio enters the tree locked, so whoever finds it has to wait until its contents are in
    // place. On success it comes back locked; on failure the bit is cleared again.
    folio_set_flag(f, PG_locked);
    void* shadow = nullptr;
    int err = filemap_insert_folio(m, f, index, gfp, &shadow);
    if (err) {
        folio_clear_flag(f, PG_locked);
        return err;
    }
    if (shadow && !(gfp & __GFP_WRITE)) workingset_refault(f, shadow);
    folio_add_lru(f);
    return 0;
}

// ---- removal ----

void filemap_unlink_folio(page_cache_mapping* m, folio* f, void* shadow) {
    // The caller holds the xarray lock and has dropped the statistics already. The slot takes the
    // shadow, or null to empty it, and its marks are cleared so that searches by mark no longer
    // stop there. The folio keeps its index, and its references are left for filemap_folio_free.
    unsigned long nr = folio_nr_pages(f);
    XA_STATE(xas, &m->pages, (u32)folio_index(f));
    xas_set_order(&xas, (u32)folio_index(f), folio_order(f));
    mapping_set_update(&xas, m);
    xas_store(&xas, shadow);
    xas_init_marks(&xas);
    f->page_.mapping = nullptr;
    m->nrpages -= nr;
}

void filemap_folio_stats_drop(page_cache_mapping* m, folio* f) {
    // A folio should have lost its page-table mappings before it leaves the cache. One that has
    // not is reported and taints the kernel, and removal carries on.
    if (folio_mapped(f)) {
        printk(KERN_ALERT "BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm,
               page_to_pfn(&f->page_));
        dump_page(&f->page_, "still mapped when deleted");
        dump_stack();
        kernel_taint_set(TAINT_BAD_PAGE, false);
        if (mapping_flag(m, AS_EXITING) && !folio_order(f)) {
            int mapcount = folio_mapcount(f);
            // When the whole mapping is going away and the count covers the mappings plus two more
            // references, the mappings are written off: with mapcount 2 and count 4, two
            // references are dropped. Otherwise the page would never be freed.
            if (folio_ref_count(f) >= mapcount + 2) {
                f->page_._mapcount = -1;
                mod_node_page_state(NODE_DATA(0), NR_FILE_MAPPED, -1);
                page_ref_add(&f->page_, -mapcount);
            }
        }
    }
    mapping_stat_mod(m, f, -(long)folio_nr_pages(f));
    // A dirty folio removed here will not be written any more, so its share of the dirty
    // accounting is taken back.
    if (WARN_ON_ONCE(folio_test_dirty(f) && mapping_can_writeback(m))) folio_account_cleaned(f, m);
}

void filemap_folio_free(page_cache_mapping* m, folio* f) {
    // The callback runs while the cache's references still hold the folio, and after both callers
    // have released the xarray lock.
    if (m->a_ops && m->a_ops->folio_freed) m->a_ops->folio_freed(f);
    folio_lru_del(f);
    // Returns the references that insertion took, all but the last in one step: for a four-page
    // folio, -4 + 1 removes three and folio_put drops the fourth, freeing the folio if nobody else
    // holds it.
    page_ref_add(&f->page_, -(int)folio_nr_pages(f) + 1);
    folio_put(f);
}

void filemap_drop_folio(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    BUG_ON(!folio_test_locked(f));
    {
        // The inode's state lock is the outer one and the xarray lock, with interrupts off, the
        // inner one. The batch removal below nests them the same way.
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        filemap_folio_stats_drop(m, f);
        filemap_unlink_folio(m, f, nullptr);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    // Losing its last folio can make an idle inode reclaimable, so it is offered to the inode LRU
    // once the locks are released.
    if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
    filemap_folio_free(m, f);
}

// Removes many folios under one hold of the locks. Each must be locked by the caller, and the page
// count is lowered once by the sum.
void filemap_remove_folio_batch(page_cache_mapping* m, folio_batch* b) {
    if (!b->nr) return;
    {
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        unsigned long total = 0;
        for (unsigned i = 0; i < b->nr; i++) {
            folio* f = b->folios[i];
            WARN_ON_ONCE(!folio_test_locked(f));
            filemap_folio_stats_drop(m, f);
            XA_STATE(xas, &m->pages, (u32)folio_index(f));
            xas_set_order(&xas, (u32)folio_index(f), folio_order(f));
            mapping_set_update(&xas, m);
            xas_store(&xas, nullptr);
            xas_init_marks(&xas);
            f->page_.mapping = nullptr;
            total += folio_nr_pages(f);
        }
        m->nrpages -= total;
        xa_unlock_irqrestore(&m->pages, flags);
    }
    if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
    // Only the cache's references go; the batch keeps its own.
    for (unsigned i = 0; i < b->nr; i++) filemap_folio_free(m, b->folios[i]);
}

// Puts a new folio in the slot of an old one without the index ever being seen empty. The new
// folio gains the cache's reference and inherits the index; the old one loses its reference at the
// end, after its callback and its removal from the LRU. The statistics move by one page, so both
// are taken as single pages.
void replace_page_cache_folio(folio* old, folio* nw) {
    page_cache_mapping* m = folio_mapping(old);
    folio_get(nw);
    nw->page_.mapping = m;
    nw->page_.index = old->page_.index;
    {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        XA_STATE(xas, &m->pages, (u32)folio_index(old));
        xas_store(&xas, nw);
        old->page_.mapping = nullptr;
        mapping_stat_mod(m, old, -1);
        mapping_stat_mod(m, nw, 1);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    if (m->a_ops && m->a_ops->folio_freed) m->a_ops->folio_freed(old);
    folio_lru_del(old);
    folio_add_lru(nw);
    folio_put(old);
}

// ---- lookups ----

// A folio that the slot still holds after the reference was taken; null
// (and the reference dropped) when it went away meanwhile.
static folio* entry_get_validated(xa_state* xas, void* entry) {
    folio* f = (folio*)entry;
    // Between loading the slot and taking the reference, the folio may be freed and reused
    // elsewhere. Taking the reference first and then reading the slot again proves that it is
    // still the folio of this index.
    if (!folio_ref_try_get(f)) return nullptr;
    if (entry != xas_load(xas)) {
        folio_put(f);
        return nullptr;
    }
    return f;
}

// Returns null, a shadow entry or a folio with a reference, so callers must test for a value
// before using the result as a folio. A lost race starts again from the root of the tree.
void* filemap_lookup_entry(page_cache_mapping* m, unsigned long index) {
    XA_STATE(xas, &m->pages, (u32)index);
    rcu_read_lock();
    void* entry;
    for (;;) {
        xas_reset(&xas);
        entry = xas_load(&xas);
        if (xas_retry(&xas, entry)) continue;
        if (!entry || xa_is_value(entry)) break;
        if (entry_get_validated(&xas, entry)) break;
    }
    rcu_read_unlock();
    return entry;
}

// Finds the folio at an index or, with PCF_CREATE, adds a new one. Errors come back as error
// pointers: -ENOENT when nothing is cached and creation was not asked for, -EAGAIN when PCF_NOWAIT
// would have had to wait. A shadow counts as nothing cached.
folio* __filemap_get_folio_mpol(page_cache_mapping* m, unsigned long index, unsigned flags, gfp_t gfp, void*) {
    folio* f;
repeat:
    f = (folio*)filemap_lookup_entry(m, index);
    if (xa_is_value(f)) f = nullptr;
    if (f) {
        if (flags & PCF_LOCK) {
            if (flags & PCF_NOWAIT) {
                if (!folio_lock_try(f)) {
                    folio_put(f);
                    return (folio*)ERR_PTR(-EAGAIN);
                }
            } else {
                folio_lock(f);
            }
            // The folio may have been truncated while its lock was awaited. Its mapping then no
            // longer matches, and the lookup starts over.
            if (folio_mapping(f) != m) {
                folio_unlock(f);
                folio_put(f);
                goto repeat;
            }
        }
        if (flags & PCF_ACCESSED) folio_mark_accessed(f);
        if (flags & PCF_STABLE) folio_wait_stable(f);
        // An ordinary user of the folio cancels its drop-behind mark, so it stays cached after
        // write-back. A dirty folio was counted as drop-behind dirty and is taken out of that
        // count here.
        if (!(flags & PCF_DONTCACHE) && folio_test_clear_flag(f, PG_dropbehind) && folio_test_dirty(f) &&
            mapping_can_writeback(m))
            bdi_dropbehind_dirty_sub(m, (long)folio_nr_pages(f));
        return f;
    }
    if (!(flags & PCF_CREATE)) return (folio*)ERR_PTR(-ENOENT);
    if ((flags & PCF_WRITE) && mapping_can_writeback(m)) gfp |= __GFP_WRITE;
    if (flags & PCF_NOFS) gfp &= ~__GFP_FS;
    // A caller that must not wait gets no direct reclaim, I/O or file system calls; background
    // reclaim is still woken and failure stays silent.
    if (flags & PCF_NOWAIT) {
        gfp &= ~(__GFP_DIRECT_RECLAIM | __GFP_IO | __GFP_FS);
        gfp |= __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
    }
    WARN_ON_ONCE(!(flags & (PCF_LOCK | PCF_FOR_MMAP)));
    f = filemap_new_folio(gfp, 0);
    if (!f) return (folio*)ERR_PTR(-ENOMEM);
    if (flags & PCF_ACCESSED) folio_set_referenced(f);
    if (flags & PCF_DONTCACHE) folio_set_dropbehind(f);
    int err = filemap_add_folio(m, f, index, gfp);
    if (err) {
        folio_put(f);
        // Another task inserted a folio first. The unused one is dropped and the winner looked up.
        if (err == -EEXIST) goto repeat;
        if (err == -ENOMEM && (flags & PCF_NOWAIT)) err = -EAGAIN;
        return (folio*)ERR_PTR(err);
    }
    // filemap_add_folio left the folio locked. Fault callers want it unlocked, because
    // filemap_fault takes the lock itself and may let go of the address space lock first.
    if (flags & PCF_FOR_MMAP) folio_unlock(f);
    return f;
}

// Folds each error into null, so a caller cannot tell a missing page from a failed allocation.
page* pagecache_get_page(page_cache_mapping* m, unsigned long index, unsigned flags, gfp_t gfp) {
    folio* f = __filemap_get_folio(m, index, flags, gfp);
    if (IS_ERR(f)) return nullptr;
    return folio_file_page(f, index);
}

// The next entry up to max (any, or only those carrying mark); folios come
// with a validated reference, shadow entries as they are.
static void* filemap_next_entry(xa_state* xas, unsigned long max, xa_mark_t mark) {
    void* entry;
    for (;;) {
        if (mark == XA_PRESENT)
            entry = xas_find(xas, (u32)max);
        else
            entry = xas_find_marked(xas, (u32)max, mark);
        if (xas_retry(xas, entry)) continue;
        if (!entry || xa_is_value(entry)) return entry;
        if (entry_get_validated(xas, entry)) return entry;
        // The reference could not be validated; resetting the cursor makes the search walk down
        // again from the index it had reached.
        xas_reset(xas);
    }
}

// Folios from *start to end (those carrying mark, or all), each kept only
// when keep says so; the cursor moves past the last one collected when the
// batch filled, else past end (never wrapping from the maximum index).
static unsigned folios_collect(page_cache_mapping* m, unsigned long* start, unsigned long end, xa_mark_t mark,
                               folio_batch* b, bool (*keep)(folio*) = nullptr) {
    XA_STATE(xas, &m->pages, (u32)*start);
    rcu_read_lock();
    void* entry;
    while ((entry = filemap_next_entry(&xas, end, mark))) {
        if (xa_is_value(entry)) continue;
        folio* f = (folio*)entry;
        // The filter runs inside the RCU section and so must not sleep. A rejected folio gives its
        // reference back at once.
        if (keep && !keep(f)) {
            folio_put(f);
            continue;
        }
        // folio_batch_add has stored the folio even when it returns 0; the 0 says that no slot is
        // left. The reference on each collected folio passes to the caller.
        if (!folio_batch_add(b, f)) {
            *start = folio_next_index(f);
            rcu_read_unlock();
            return b->nr;
        }
    }
    rcu_read_unlock();
    *start = end == 0xfffffffful ? end : end + 1;
    return b->nr;
}

unsigned filemap_get_folios(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b) {
    return folios_collect(m, start, end, XA_PRESENT, b);
}

unsigned filemap_get_folios_tag(page_cache_mapping* m, unsigned long* start, unsigned long end, xa_mark_t mark,
                                folio_batch* b) {
    return folios_collect(m, start, end, mark, b);
}

// Collects folios from the start up to the first hole or shadow entry. The cursor follows each
// folio taken and stays where it was if the first slot holds none.
unsigned filemap_get_folios_contig(page_cache_mapping* m, unsigned long* start, unsigned long end,
                                   folio_batch* b) {
    XA_STATE(xas, &m->pages, (u32)*start);
    rcu_read_lock();
    for (unsigned long idx = *start; idx <= end; idx++) {
        xas_set(&xas, (u32)idx);
        void* entry = xas_load(&xas);
        if (xas_retry(&xas, entry)) {
            // Stepping back cancels the loop's increment, so the same index is loaded again after
            // an internal entry or a lost race.
            idx--;
            continue;
        }
        if (!entry || xa_is_value(entry)) break;
        folio* f = entry_get_validated(&xas, entry);
        if (!f) {
            idx--;
            continue;
        }
        *start = folio_next_index(f);
        if (!folio_batch_add(b, f)) break;
        if (idx == 0xfffffffful) break;
    }
    rcu_read_unlock();
    return b->nr;
}

// The cursor after a batch of entries: the index past the last one,
// rounded to its size.
static void batch_cursor_after(folio_batch* b, const unsigned long* indices, unsigned long* start) {
    // An empty batch leaves the cursor alone. Otherwise a four-page folio found at index 6 moves
    // it to (6 & ~3) + 4 = 8, while a shadow entry counts as one page.
    if (!b->nr) return;
    void* last = b->folios[b->nr - 1];
    unsigned long nr = xa_is_value(last) ? 1 : folio_nr_pages((folio*)last);
    *start = (indices[b->nr - 1] & ~(nr - 1)) + nr;
}

unsigned filemap_collect_entries(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b,
                                 unsigned long* indices) {
    XA_STATE(xas, &m->pages, (u32)*start);
    rcu_read_lock();
    void* entry;
    while ((entry = filemap_next_entry(&xas, end, XA_PRESENT))) {
        // The index is stored first because adding to the batch moves the position it is stored
        // at. Shadow entries are collected along with folios, so a caller has to tell them apart
        // before releasing anything.
        indices[b->nr] = xas.index;
        if (!folio_batch_add(b, (folio*)entry)) break;
    }
    rcu_read_unlock();
    batch_cursor_after(b, indices, start);
    return b->nr;
}

// Like filemap_collect_entries, but the folios come back locked, and those that are busy or would
// need a wait are passed over. Shadow entries are taken without any lock.
unsigned filemap_collect_locked_entries(page_cache_mapping* m, unsigned long* start, unsigned long end,
                                        folio_batch* b, unsigned long* indices) {
    XA_STATE(xas, &m->pages, (u32)*start);
    rcu_read_lock();
    void* entry;
    while ((entry = filemap_next_entry(&xas, end, XA_PRESENT))) {
        if (!xa_is_value(entry)) {
            folio* f = (folio*)entry;
            unsigned long base = xas.index & ~(folio_nr_pages(f) - 1);
            // Folios reaching outside the range are skipped, since a caller dropping the range may
            // not touch the rest of them: with start 5, a four-page folio at index 4 is left out.
            if (base < *start || base + folio_nr_pages(f) - 1 > end || !folio_lock_try(f)) {
                folio_put(f);
                continue;
            }
            // Once the lock is held the folio may prove to be truncated or under write-back, and
            // is then passed over as well.
            if (folio_mapping(f) != m || folio_test_writeback(f)) {
                folio_unlock(f);
                folio_put(f);
                continue;
            }
        }
        indices[b->nr] = xas.index;
        if (!folio_batch_add(b, (folio*)entry)) break;
    }
    rcu_read_unlock();
    batch_cursor_after(b, indices, start);
    return b->nr;
}

// Returns the first index from the given one up that holds no folio; shadows count as gaps. With
// folios at 5, 6 and 7, a scan from 5 returns 8. If max_scan entries pass without a gap, the
// result is index + max_scan, and running off the top gives 0.
unsigned long page_cache_gap_after(page_cache_mapping* m, unsigned long index, unsigned long max_scan) {
    rcu_read_lock();
    for (unsigned long i = 0; i < max_scan; i++) {
        void* e = xa_load(&m->pages, (u32)index);
        if (!e || xa_is_value(e)) break;
        index++;
        if (index == 0) break;
    }
    rcu_read_unlock();
    return index;
}

// The same scan downwards. Stepping below index 0 wraps to the largest index, which ends the scan
// and is returned.
unsigned long page_cache_gap_before(page_cache_mapping* m, unsigned long index, unsigned long max_scan) {
    rcu_read_lock();
    for (unsigned long i = 0; i < max_scan; i++) {
        void* e = xa_load(&m->pages, (u32)index);
        if (!e || xa_is_value(e)) break;
        index--;
        if (index == 0xfffffffful) break;
    }
    rcu_read_unlock();
    return index;
}

bool filemap_range_has_page(page_cache_mapping* m, s64 start, s64 end) {
    // The end is inclusive. A negative, reversed or unindexable range has no pages, and neither do
    // shadow entries count as pages.
    if (end < start || start < 0 || pos_past_page_index((u64)start)) return false;
    u32 idx;
    rcu_read_lock();
    void* e;
    bool found = false;
    xa_for_each_range(&m->pages, idx, e, (u32)(start >> PAGE_SHIFT), (u32)pos_to_last_index((u64)end)) {
        if (!xa_is_value(e)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

bool filemap_range_has_writeback(page_cache_mapping* m, s64 start, s64 end) {
    if (end < start || start < 0 || pos_past_page_index((u64)start)) return false;
    u32 idx;
    void* e;
    bool found = false;
    rcu_read_lock();
    xa_for_each_range(&m->pages, idx, e, (u32)(start >> PAGE_SHIFT), (u32)pos_to_last_index((u64)end)) {
        if (xa_is_value(e)) continue;
        folio* f = (folio*)e;
        // The flags are read without a reference or the folio lock, so the answer can be out of
        // date on return. A locked folio counts as busy because I/O on it may be about to start.
        if (folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Whether the byte at pos of a folio is data, block by block through the
// owner's range test.
static bool folio_block_is_data(page_cache_mapping* m, folio* f, s64 pos) {
    if (folio_test_uptodate(f)) return true;
    if (!m->a_ops || !m->a_ops->range_uptodate) return false;
    // The offset is rounded down to its block: with 512-byte blocks, byte 1300 of the folio is
    // tested through the block at 1024.
    unsigned bs = 1u << m->host->i_block_bits;
    size_t off = (size_t)(pos - folio_pos(f)) & ~(size_t)(bs - 1);
    return m->a_ops->range_uptodate(f, off, bs);
}

// Walks from start until it meets the kind asked for. Missing entries are holes; shadow entries
// are data, because something was cached there before. Each folio is judged as a whole or block by
// block. If nothing matches, a search for data gives -ENXIO and a search for a hole gives end.
s64 mapping_find_hole_or_data(page_cache_mapping* m, s64 start, s64 end, int whence) {
    bool want_data = whence == SEEK_DATA;
    s64 pos = start;
    while (pos < end) {
        unsigned long idx = (unsigned long)(pos >> PAGE_SHIFT);
        void* e = filemap_lookup_entry(m, idx);
        s64 next = ((s64)idx + 1) << PAGE_SHIFT;
        bool data;
        if (!e) {
            data = false;
        } else if (xa_is_value(e)) {
            data = true;
        } else {
            folio* f = (folio*)e;
            next = folio_pos(f) + (s64)folio_size(f);
            // An up-to-date folio is all data. Without a range test, one that is not up to date
            // counts as a hole as a whole.
            if (folio_test_uptodate(f) || !m->a_ops || !m->a_ops->range_uptodate) {
                data = folio_test_uptodate(f);
            } else {
                folio_lock(f);
                // The folio left the cache before it was locked, so the same position is looked up
                // again.
                if (folio_mapping(f) != m) {
                    folio_unlock(f);
                    folio_put(f);
                    continue;
                }
                unsigned bs = 1u << m->host->i_block_bits;
                for (;;) {
                    data = folio_block_is_data(m, f, pos);
                    if (data == want_data) break;
                    // Moves to the start of the next block: with 1024-byte blocks, position 1500
                    // goes to 2048.
                    pos = (pos & ~(s64)(bs - 1)) + bs;
                    if (pos >= next || pos >= end) break;
                }
                folio_unlock(f);
                folio_put(f);
                if (data == want_data && pos < next) return min(pos, end);
                pos = next;
                continue;
            }
            folio_put(f);
        }
        if (data == want_data) return min(pos, end);
        pos = next;
    }
    return want_data ? -ENXIO : end;
}

bool filemap_release_folio(folio* f, gfp_t gfp) {
    BUG_ON(!folio_test_locked(f));
    page_cache_mapping* m = folio_mapping(f);
    // Without private data there is nothing to release, unless the mapping asks to be consulted
    // each time.
    if (!folio_test_private(f) && !folio_test_private_2(f) && !(m && mapping_flag(m, AS_RELEASE_ALWAYS)))
        return true;
    if (folio_test_writeback(f)) return false;
    if (m && m->a_ops && m->a_ops->release_folio) return m->a_ops->release_folio(f, gfp);
    // No buffer heads are attached to folios in this system: private data
    // that no operation releases stays.
    return !folio_test_private(f);
}

void filemap_invalidate_lock_two(page_cache_mapping* a, page_cache_mapping* b) {
    // Ordering the two by address keeps two tasks that lock the same pair from each holding one
    // and waiting for the other. Either may be null, and a mapping given twice is locked once.
    if (a && b && a > b) {
        page_cache_mapping* t = a;
        a = b;
        b = t;
    }
    if (a) down_write(&a->invalidate_lock);
    if (b && b != a) down_write(&b->invalidate_lock);
}

void filemap_invalidate_unlock_two(page_cache_mapping* a, page_cache_mapping* b) {
    if (a) up_write(&a->invalidate_lock);
    if (b && b != a) up_write(&b->invalidate_lock);
}

// The callers in this file hold the folio's lock. A dirty folio, or one under write-back, keeps
// its mark, so that the end of its write-back can try again. Clearing the mark by test and clear
// lets one caller go on to the drop.
void filemap_end_dropbehind(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (folio_test_writeback(f) || folio_test_dirty(f)) return;
    if (!folio_test_clear_flag(f, PG_dropbehind)) return;
    if (m) folio_unmap_and_drop(m, f, 0);
}

// ---- folio locks and waits ----

// Every sleeper waits on one of 256 shared queues chosen by the folio's
// address; the folio's waiters bit lets an unlock skip the table.
#define FOLIO_WAIT_TABLE_BITS 8
static waitqueue_head folio_wait_table[1 << FOLIO_WAIT_TABLE_BITS];
int page_lock_unfairness = 5;

// The queues are set up on first use, with interrupts off so that no
// other task or interrupt can see them half made.
static waitqueue_head* folio_waitqueue(folio* f) {
    static bool ready;
    if (unlikely(!READ_ONCE(ready))) {
        irq_save_guard irqs;
        if (!ready) {
            for (auto& q : folio_wait_table) INIT_LIST_HEAD(&q.head);
            WRITE_ONCE(ready, true);
        }
    }
    // The multiplication mixes the address and the top eight bits pick one of the 256 queues.
    // Different folios can share a queue, which is why each wait record names its folio and bit.
    u32 h = (u32)(unsigned long)f * 0x61C88647u;
    return &folio_wait_table[h >> (32 - FOLIO_WAIT_TABLE_BITS)];
}

// Lives on the sleeper's stack, so it must be off the queue before folio_bit_wait_core returns.
struct folio_wait_entry {
    folio* fo;
    int bit_nr;
    waitqueue_entry wait;
};
// Passed to each wake function on the queue. page_match comes back true when some record was for
// this folio, whichever bit it awaited.
struct folio_wake_key {
    folio* fo;
    int bit_nr;
    bool page_match;
};
// The exclusive kind waits to own the bit and the shared kind just waits for it to clear. The drop
// kind is a shared wait that also gives up the caller's reference once queued.
enum folio_wait_behaviour { FOLIO_WAIT_EXCLUSIVE, FOLIO_WAIT_SHARED, FOLIO_WAIT_DROP };

// Decides for one queued record: 0 means go on to the next, 1 means an exclusive waiter was woken
// and the walk ends, and -1 means the bit was taken again, so waking more waiters is pointless.
static int folio_waiter_wake(waitqueue_entry* w, unsigned, int, void* arg) {
    folio_wake_key* key = (folio_wake_key*)arg;
    folio_wait_entry* e = container_of(w, folio_wait_entry, wait);
    if (e->fo != key->fo) return 0;
    key->page_match = true;
    if (e->bit_nr != key->bit_nr) return 0;
    unsigned flags = w->flags;
    if (flags & WQ_FLAG_EXCLUSIVE) {
        if (folio_test_flag(key->fo, key->bit_nr)) return -1;
        if (flags & WQ_FLAG_CUSTOM) {
            // A waiter that lost too often is handed the bit here, before it even runs. DONE tells
            // it that it already owns the bit.
            if (folio_test_set_flag(key->fo, key->bit_nr)) return -1;
            flags |= WQ_FLAG_DONE;
        }
    }
    // The flags are written before the wake-up, because the sleeper reads them to learn whether it
    // was really woken.
    WRITE_ONCE(w->flags, flags | WQ_FLAG_WOKEN);
    wake_up_process((task_struct*)w->task);
    list_del_init(&w->entry);
    return (flags & WQ_FLAG_EXCLUSIVE) ? 1 : 0;
}

static void folio_bit_wake_all(folio* f, int bit) {
    waitqueue_head* q = folio_waitqueue(f);
    folio_wake_key key{f, bit, false};
    irq_save_guard irqs;
    waitqueue_entry *w, *n;
    list_for_each_entry_safe(w, n, &q->head, entry) {
        int r = w->func(w, TASK_NORMAL, 0, &key);
        if (r < 0 || r > 0) break;
    }
    // With no record left for this folio, the bit is cleared so that later unlocks skip the table.
    // When an exclusive waiter stopped the walk it stays set, since more waiters may follow.
    if (list_empty(&q->head) || !key.page_match) folio_clear_flag(f, PG_waiters);
}

// `queued_unlock`, when given, is released once the wait is queued.
static int folio_bit_wait_core(folio* f, int bit, unsigned state, folio_wait_behaviour behaviour,
                               spinlock_t* queued_unlock = nullptr) {
    waitqueue_head* q = folio_waitqueue(f);
    folio_wait_entry e;
    e.fo = f;
    e.bit_nr = bit;
    e.wait.task = current;
    e.wait.func = folio_waiter_wake;
    INIT_LIST_HEAD(&e.wait.entry);
    int unfairness = page_lock_unfairness;
    bool exclusive = behaviour == FOLIO_WAIT_EXCLUSIVE;
repeat:
    e.wait.flags = 0;
    if (exclusive) {
        e.wait.flags = WQ_FLAG_EXCLUSIVE;
        // page_lock_unfairness is 5, so the first five rounds let a woken waiter compete with
        // newcomers for the bit. On the sixth the counter goes below zero and the waker must hand
        // the bit over.
        if (--unfairness < 0) e.wait.flags |= WQ_FLAG_CUSTOM;
    }
    {
        irq_save_guard irqs;
        // The waiters bit is set before the folio's bit is tested, and the record joins the queue
        // in the same stretch with interrupts off. An unlock therefore either is seen by the test
        // or finds the record.
        folio_set_flag(f, PG_waiters);
        bool got = exclusive ? !folio_test_set_flag(f, bit) : !folio_test_flag(f, bit);
        if (got)
            e.wait.flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
        else
            list_add_tail(&e.wait.entry, &q->head);
    }
    // A wait of the drop kind is not exclusive and does not touch the folio after this point, so
    // the folio may be freed while the task sleeps.
    if (behaviour == FOLIO_WAIT_DROP) folio_put(f);
    if (queued_unlock) spin_unlock(queued_unlock);
    for (;;) {
        set_current_state(state);
        unsigned flags = READ_ONCE(e.wait.flags);
        if (flags & WQ_FLAG_WOKEN) {
            // Woken without being given the bit: the waiter has to win it now, and queues again
            // with a fresh record if another task was faster.
            if (exclusive && !(flags & WQ_FLAG_DONE)) {
                if (folio_test_set_flag(f, bit)) {
                    __set_current_state(TASK_RUNNING);
                    goto repeat;
                }
                e.wait.flags |= WQ_FLAG_DONE;
            }
            break;
        }
        // Tested after the woken flag, so a wake-up seen in this round wins over a signal. An
        // uninterruptible wait does not leave here.
        if (signal_pending_state(state, current)) break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    {
        irq_save_guard irqs;
        // After a signal the record may still be queued, and it must be unlinked before this stack
        // frame goes away.
        if (!list_empty(&e.wait.entry)) list_del_init(&e.wait.entry);
    }
    unsigned flags = e.wait.flags;
    if (exclusive) return (flags & WQ_FLAG_DONE) ? 0 : -EINTR;
    return (flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

void __folio_lock(folio* f) { folio_bit_wait_core(f, PG_locked, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_EXCLUSIVE); }
int __folio_lock_killable(folio* f) {
    return folio_bit_wait_core(f, PG_locked, TASK_KILLABLE, FOLIO_WAIT_EXCLUSIVE);
}
void folio_lock_or_sleep(folio* f) {
    if (!folio_lock_try(f)) __folio_lock(f);
}

// Clearing the lock bit and reading the waiters bit happen in one atomic step, with release order
// so that the next owner sees what was written under the lock.
void folio_unlock(folio* f) {
    unsigned long old = __atomic_fetch_xor(&f->page_.flags, 1ul << PG_locked, __ATOMIC_RELEASE);
    BUG_ON(!(old & (1ul << PG_locked)));
    if (old & (1ul << PG_waiters)) folio_bit_wake_all(f, PG_locked);
}

// Ends a read by clearing the locked bit and, on success, setting the uptodate bit in a single
// exclusive-or. The folio must be locked and not yet up to date, because the operation toggles the
// bits.
void folio_end_read(folio* f, bool success) {
    unsigned long mask = 1ul << PG_locked;
    if (success) mask |= 1ul << PG_uptodate;
    unsigned long old = __atomic_fetch_xor(&f->page_.flags, mask, __ATOMIC_RELEASE);
    if (old & (1ul << PG_waiters)) folio_bit_wake_all(f, PG_locked);
}

void folio_wait_bit(folio* f, int bit) { folio_bit_wait_core(f, bit, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_SHARED); }

// The folio of a migration entry is locked (and may be frozen) while it
// moves: the wait is queued before the page-table lock goes, so the end
// of the move cannot be missed, and it takes no reference.
void migration_entry_wait_unlocked_folio(unsigned long entry, spinlock_t* ptl) {
    folio* f = page_folio(pfn_to_page(swap_word_offset(entry) & 0xfffff));
    // The page-table lock passes down to the wait, which releases it once the record is queued.
    folio_bit_wait_core(f, PG_locked, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_SHARED, ptl);
}
int folio_wait_bit_killable(folio* f, int bit) { return folio_bit_wait_core(f, bit, TASK_KILLABLE, FOLIO_WAIT_SHARED); }

void folio_wait_writeback(folio* f) {
    while (folio_test_writeback(f)) folio_wait_bit(f, PG_writeback);
}
int folio_wait_writeback_killable(folio* f) {
    // A loop, since new write-back may have begun between the wake-up and this task running.
    while (folio_test_writeback(f))
        if (folio_wait_bit_killable(f, PG_writeback)) return -EINTR;
    return 0;
}
// Mappings that need stable pages must not have a folio changed while it is being written out; for
// others this returns at once.
void folio_wait_stable(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (m && mapping_flag(m, AS_STABLE_WRITES)) folio_wait_writeback(f);
}
void folio_wait_private_2(folio* f) {
    while (folio_test_private_2(f)) folio_wait_bit(f, PG_private_2);
}
int folio_wait_private_2_killable(folio* f) {
    while (folio_test_private_2(f)) {
        int r = folio_wait_bit_killable(f, PG_private_2);
        if (r < 0) return r;
    }
    return 0;
}
void folio_end_private_2(folio* f) {
    folio_clear_private_2(f);
    folio_bit_wake_all(f, PG_private_2);
    // Drops the reference that went with the private_2 mark, and comes last because the wake-up
    // still uses the folio.
    folio_put(f);
}

void folio_end_writeback_no_dropbehind(folio* f) {
    // A folio that reclaim was waiting to free goes to the tail of the LRU, where it is looked at
    // soon.
    if (folio_test_clear_flag(f, PG_reclaim)) folio_rotate_to_tail(f);
    if (folio_writeback_clear(f)) folio_bit_wake_all(f, PG_writeback);
    reclaim_writeback_throttle_note(f);
}

void folio_end_dropbehind(folio* f) {
    if (!folio_test_dropbehind(f)) return;
    // Dropping a folio from the cache is not for interrupt context. A folio left here, or one
    // whose lock is taken, keeps its mark and stays cached for now.
    if (in_interrupt()) return;
    if (folio_lock_try(f)) {
        filemap_end_dropbehind(f);
        folio_unlock(f);
    }
}

void folio_end_writeback(folio* f) {
    // Once the write-back bit clears, others may free the folio, so a reference is held until the
    // drop-behind step is finished.
    folio_get(f);
    folio_end_writeback_no_dropbehind(f);
    folio_end_dropbehind(f);
    folio_put(f);
}

// Takes over the caller's reference; the folio must not be used afterwards without a new lookup.
int folio_wait_unlocked_noref(folio* f, unsigned state) {
    return folio_bit_wait_core(f, PG_locked, state, FOLIO_WAIT_DROP);
}

unsigned folio_lock_for_fault(folio* f, fault_record* rec) {
    mm_struct* mm = rec->area->vm_mm;
    // On the first attempt of a fault that may be retried, the address space lock is not held
    // across the wait. It is released, the folio is waited for and the fault starts again, without
    // the folio having been locked. With FAULT_F_NOWAIT both the release and the wait are skipped.
    if ((rec->flags & (FAULT_F_RETRY_OK | FAULT_F_RETRIED)) == FAULT_F_RETRY_OK) {
        if (rec->flags & FAULT_F_NOWAIT) return VM_FAULT_AGAIN;
        up_read(&mm->mmap_lock);
        // This extra reference is the one that the wait drops.
        folio_get(f);
        folio_wait_unlocked_noref(f, (rec->flags & FAULT_F_KILLABLE) ? TASK_KILLABLE : TASK_UNINTERRUPTIBLE);
        return VM_FAULT_AGAIN;
    }
    if (rec->flags & FAULT_F_KILLABLE) {
        if (__folio_lock_killable(f)) {
            // A killed task returns for a retry, and that result means the address space lock has
            // been released.
            up_read(&mm->mmap_lock);
            return VM_FAULT_AGAIN;
        }
        return 0;
    }
    __folio_lock(f);
    return 0;
}

// ---- buffered read ----

void file_note_access(file* f) {
    if (!(f->open_flags & O_NOATIME)) touch_atime(&f->path);
}

void file_ra_state_init(file_ra_state* ra, page_cache_mapping*) {
    ra->ra_pages = VM_READAHEAD_PAGES;
    // The negative position means no read yet, so filemap_read marks its first folio accessed
    // without comparing pages.
    ra->prev_pos = -1;
}

size_t folio_copy_to_iter(folio* f, size_t offset, size_t bytes, iov_iter* i) {
    return copy_page_to_iter(&f->page_, offset, bytes, i);
}

// The folio comes in locked and the filler unlocks it when the read ends. A folio still locked
// after the call is being read in the background and is waited for. Unlocked but not up to date
// means that the read failed: the readahead window shrinks to a quarter and -EIO is returned.
int filemap_fill_folio_sync(file* f, folio_filler_t filler, folio* fo) {
    int err = filler(f, fo);
    if (err) return err;
    if (folio_test_locked(fo)) {
        folio_get(fo);
        err = folio_wait_bit_killable(fo, PG_locked);
        folio_put(fo);
        if (err) return err;
    }
    if (folio_test_uptodate(fo)) return 0;
    if (f) file_ra(f)->ra_pages /= 4;
    return -EIO;
}

// Collects the unbroken run of cached folios from index to max. It also stops after a folio that
// is not up to date or carries the readahead mark, so just the last one of a batch needs attention
// from the caller.
static void filemap_read_batch_lookup(page_cache_mapping* m, unsigned long index, unsigned long max,
                                      folio_batch* b) {
    XA_STATE(xas, &m->pages, (u32)index);
    rcu_read_lock();
    for (;;) {
        void* entry = xas_load(&xas);
        if (xas_retry(&xas, entry)) {
            xas_reset(&xas);
            continue;
        }
        if (!entry || xa_is_value(entry) || xas.index > max) break;
        folio* f = entry_get_validated(&xas, entry);
        if (!f) {
            xas_reset(&xas);
            continue;
        }
        if (!folio_batch_add(b, f)) break;
        if (!folio_test_uptodate(f) || folio_test_readahead(f)) break;
        unsigned long next = folio_next_index(f);
        if (next > max || next == 0) break;
        xas_set(&xas, (u32)next);
    }
    rcu_read_unlock();
}

// Adds one folio at the read position and fills it. The invalidate lock is held across both steps
// so that a truncation or hole punch cannot come between them. A folio that someone else added
// first turns into a retry of the lookup.
static int filemap_read_new_folio(io_cb* cb, folio_batch* b) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    folio* f = filemap_new_folio(mapping_gfp_mask(m), 0);
    if (!f) return -ENOMEM;
    if (cb->ki_flags & IOCB_DONTCACHE) folio_set_dropbehind(f);
    filemap_invalidate_lock_shared(m);
    int err = filemap_add_folio(m, f, (unsigned long)(cb->ki_pos >> PAGE_SHIFT), mapping_gfp_mask(m) & GFP_KERNEL);
    if (err == -EEXIST) err = CACHE_RETRY_LOOKUP;
    if (!err) err = filemap_fill_folio_sync(fl, m->a_ops->read_folio, f);
    if (!err) folio_batch_add(b, f);
    filemap_invalidate_unlock_shared(m);
    if (err) folio_put(f);
    return err;
}

// Tells whether the wanted bytes are valid although the folio as a whole is not. With a folio at
// 4096, a read at 4608 asks about offset 512. Splices pass need_uptodate because they hand out
// whole pages.
static bool folio_range_uptodate(page_cache_mapping* m, s64 pos, size_t count, folio* f, bool need_uptodate) {
    if (folio_test_uptodate(f)) return true;
    if (need_uptodate || !m->a_ops->range_uptodate) return false;
    if ((1u << m->host->i_block_bits) >= folio_size(f)) return false;
    size_t off;
    if (folio_pos(f) > pos) {
        count -= (size_t)(folio_pos(f) - pos);
        off = 0;
    } else {
        off = (size_t)(pos - folio_pos(f));
    }
    // The request covers all of a folio already known not to be up to date, so asking block by
    // block cannot help.
    if (off == 0 && count >= folio_size(f)) return false;
    return m->a_ops->range_uptodate(f, off, count);
}

// Takes the invalidate lock, then the folio's lock, and reads the folio unless the wanted bytes
// turn out to be valid already. Callers that may not wait or start I/O get -EAGAIN.
static int filemap_bring_uptodate(io_cb* cb, page_cache_mapping* m, size_t count, folio* f, bool need_uptodate) {
    if (cb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&m->invalidate_lock)) return -EAGAIN;
    } else {
        filemap_invalidate_lock_shared(m);
    }
    int err;
    if (!folio_lock_try(f)) {
        if (cb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO)) {
            filemap_invalidate_unlock_shared(m);
            return -EAGAIN;
        }
        // The invalidate lock must go before sleeping, since the holder of the folio may need it
        // or run for a long time.
        filemap_invalidate_unlock_shared(m);
        // The caller's reference goes with the wait.
        folio_wait_unlocked_noref(f, TASK_KILLABLE);
        return CACHE_RETRY_LOOKUP;
    }
    // The folio was truncated before it could be locked; a new lookup decides what is there now.
    if (!folio_mapping(f)) {
        err = CACHE_RETRY_LOOKUP;
    } else if (folio_range_uptodate(m, cb->ki_pos, count, f, need_uptodate)) {
        err = 0;
    } else if (cb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO | IOCB_WAITQ)) {
        err = -EAGAIN;
    } else {
        err = filemap_fill_folio_sync(cb->ki_filp, m->a_ops->read_folio, f);
        filemap_invalidate_unlock_shared(m);
        return err;
    }
    folio_unlock(f);
    filemap_invalidate_unlock_shared(m);
    if (err == CACHE_RETRY_LOOKUP) folio_put(f);
    return err;
}

// Fills the batch with referenced folios for the read position, of which the last may be valid
// just for the wanted bytes. With 4096-byte pages, position 5000 and count 5000 give index 1 and
// last 3, so pages 1 and 2 are looked up. The order is cache, then readahead, then a single new
// folio.
int filemap_gather_read_folios(io_cb* cb, size_t count, folio_batch* b, bool need_uptodate) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    unsigned long index = (unsigned long)(cb->ki_pos >> PAGE_SHIFT);
    unsigned long last = (unsigned long)((cb->ki_pos + (s64)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
    int err;
retry:
    // Tested on each round, because the wait for a locked folio ignores its own result and relies
    // on this check to end a killed task.
    if (fatal_signal_pending(current)) return -EINTR;
    filemap_read_batch_lookup(m, index, last - 1, b);
    if (!b->nr) {
        if (cb->ki_flags & IOCB_NOIO) return -EAGAIN;
        readahead_request rq = readahead_request_of(fl, index);
        page_cache_sync_ra(&rq, last - index);
        filemap_read_batch_lookup(m, index, last - 1, b);
    }
    if (!b->nr) {
        if (cb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ)) return -EAGAIN;
        err = filemap_read_new_folio(cb, b);
        if (err == CACHE_RETRY_LOOKUP) goto retry;
        return err;
    }
    {
        folio* f = b->folios[b->nr - 1];
        if (folio_test_readahead(f)) {
            if (cb->ki_flags & IOCB_NOIO) {
                err = -EAGAIN;
                goto err_last;
            }
            readahead_request rq = readahead_request_of(fl, folio_index(f));
            // Meeting the readahead mark starts the next window while the pages before it are
            // still being consumed.
            page_cache_async_ra(&rq, f, last - folio_index(f));
        }
        if (folio_test_uptodate(f)) return 0;
        // Folios ahead of the last one are ready, so the unready one is dropped and the others
        // returned without waiting; the next call begins with it.
        if (b->nr > 1) {
            err = -EAGAIN;
            goto err_last;
        }
        // A retry result comes with the folio's reference already gone.
        err = filemap_bring_uptodate(cb, m, count, f, need_uptodate);
        if (err == CACHE_RETRY_LOOKUP) {
            b->nr--;
            goto retry;
        }
        if (!err) return 0;
    err_last:
        folio_put(f);
        b->nr--;
        // An error on the last folio is hidden while earlier ones can still be delivered. It comes
        // up again if the reader gets that far.
        if (b->nr) return 0;
        return err;
    }
}

static void filemap_release_read_batch(folio_batch* b) {
    for (unsigned i = 0; i < b->nr; i++) {
        folio* f = b->folios[i];
        // Drop-behind folios leave the cache once they have been copied out. The lock is just
        // tried, so a busy folio stays cached.
        if (folio_test_dropbehind(f) && !folio_test_writeback(f) && !folio_test_dirty(f) && folio_lock_try(f)) {
            filemap_end_dropbehind(f);
            folio_unlock(f);
        }
    }
    folio_batch_release(b);
}

// Each round gathers a batch of valid folios, copies from it and releases it, until the request is
// filled, the file ends or an error comes up. Bytes already read count towards the total, and an
// error is returned just when nothing at all was read.
long filemap_read(io_cb* cb, iov_iter* to, long already_read) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    inode* i = m->host;
    file_ra_state* ra = file_ra(fl);
    s64 maxbytes = i->i_sb->s_maxbytes;
    if (cb->ki_pos < 0) return -EINVAL;
    if (cb->ki_pos >= maxbytes || !iov_iter_count(to)) return 0;
    if ((s64)iov_iter_count(to) > maxbytes - cb->ki_pos) to->count = (size_t)(maxbytes - cb->ki_pos);
    folio_batch b;
    folio_batch_init(&b);
    long total = already_read;
    int err = 0;
    s64 last_pos = ra->prev_pos;
    do {
        // With some data in hand, returning a short read is better than queuing for more.
        if ((cb->ki_flags & IOCB_WAITQ) && total) cb->ki_flags |= IOCB_NOWAIT;
        if (cb->ki_pos >= i_size_read(i)) break;
        err = filemap_gather_read_folios(cb, iov_iter_count(to), &b, false);
        if (err < 0) break;
        // The size is read again after the folios became valid, so that a file cut short meanwhile
        // does not yield the zeroes beyond its new end.
        s64 isize = i_size_read(i);
        if (cb->ki_pos >= isize) goto put_folios;
        {
            s64 end_off = min(isize, cb->ki_pos + (s64)iov_iter_count(to));
            bool writably_mapped = mapping_writably_mapped(m);
            // Small reads within one page should mark it accessed once, not each time. With
            // 4096-byte pages, a read at 4196 that follows one ending there compares page 1 with
            // page 1 and skips the mark.
            if ((cb->ki_pos >> PAGE_SHIFT) != ((last_pos - 1) >> PAGE_SHIFT) || last_pos < 0)
                folio_mark_accessed(b.folios[0]);
            for (unsigned k = 1; k < b.nr; k++) folio_mark_accessed(b.folios[k]);
            for (unsigned k = 0; k < b.nr; k++) {
                folio* f = b.folios[k];
                size_t fsize = folio_size(f);
                size_t offset = (size_t)(cb->ki_pos & (s64)(fsize - 1));
                if (end_off <= folio_pos(f)) break;
                size_t bytes = (size_t)min(end_off - cb->ki_pos, (s64)(fsize - offset));
                // User mappings may have written to the folio through other addresses, so its data
                // cache state can no longer be taken as clean.
                if (writably_mapped) folio_clear_dcache_clean(f);
                size_t copied = folio_copy_to_iter(f, offset, bytes, to);
                cb->ki_pos += (s64)copied;
                total += (long)copied;
                last_pos = cb->ki_pos;
                // A short copy means that the user buffer faulted; the bytes copied so far still
                // count.
                if (copied < bytes) {
                    err = -EFAULT;
                    break;
                }
            }
        }
    put_folios:
        filemap_release_read_batch(&b);
    } while (iov_iter_count(to) && cb->ki_pos < i_size_read(i) && !err);
    file_note_access(fl);
    ra->prev_pos = last_pos;
    return total ? total : err;
}

// Page by page, one pipe buffer per page, each holding a reference on the
// folio; the bytes placed.
static size_t pipe_add_folio_pages(pipe_info* pipe, folio* f, s64 fpos, size_t size) {
    // A pipe buffer covers one page at most. From offset 5000 with 4096-byte pages, the first
    // buffer points at the folio's second page with offset 904 and holds up to 3192 bytes.
    size_t offset = (size_t)(fpos & (s64)(folio_size(f) - 1));
    size = min(size, folio_size(f) - offset);
    size_t spliced = 0;
    while (spliced < size && !pipe_full(pipe)) {
        size_t part = min(size - spliced, PAGE_SIZE - (offset & (PAGE_SIZE - 1)));
        char* pg = (char*)folio_address(f) + (offset & ~(PAGE_SIZE - 1));
        *pipe_slot(pipe, pipe->head) = {pg, (u32)(offset & (PAGE_SIZE - 1)), (u32)part, &cached_page_buf_ops, 0, 0};
        // One reference per buffer keeps the page alive until the pipe's reader is done with it,
        // even if the cache drops the folio.
        folio_get(f);
        pipe->head++;
        spliced += part;
        offset += part;
    }
    return spliced;
}

// Page-cache pages go into the pipe by reference: nothing is copied.
long filemap_splice_read(file* in, s64* ppos, void* vpipe, size_t len, unsigned) {
    auto* pipe = (pipe_info*)vpipe;
    page_cache_mapping* m = in->mapping;
    inode* i = m->host;
    if (*ppos >= i->i_sb->s_maxbytes) return 0;
    io_cb cb;
    io_cb_init_sync(&cb, in);
    cb.ki_pos = *ppos;
    long room = (long)pipe->usable_slots - (long)pipe_occupancy(pipe);
    // The length is cut to what the free pipe slots can hold; a pipe over its limit gives a
    // negative room, which counts as none.
    len = min(len, (size_t)max(room, 0l) * PAGE_SIZE);
    file_ra_state* ra = file_ra(in);
    folio_batch b;
    folio_batch_init(&b);
    long total = 0;
    int err = 0;
    bool stop = false;
    while (len && !stop) {
        if (cb.ki_pos >= i_size_read(i)) break;
        // Whole folios must be up to date here, because the pages themselves go into the pipe.
        err = filemap_gather_read_folios(&cb, len, &b, true);
        if (err < 0) break;
        s64 isize = i_size_read(i);
        if (cb.ki_pos >= isize) stop = true;
        s64 end = min(isize, cb.ki_pos + (s64)len);
        bool writably_mapped = mapping_writably_mapped(m);
        for (unsigned k = 0; k < b.nr && !stop; k++) {
            folio* f = b.folios[k];
            if (folio_pos(f) >= end) break;
            folio_mark_accessed(f);
            if (writably_mapped) folio_clear_dcache_clean(f);
            size_t n = pipe_add_folio_pages(pipe, f, cb.ki_pos, min(len, (size_t)(isize - cb.ki_pos)));
            if (!n) {
                stop = true;
                break;
            }
            cb.ki_pos += (s64)n;
            len -= n;
            total += (long)n;
            ra->prev_pos = cb.ki_pos;
            if (pipe_full(pipe)) stop = true;
        }
        filemap_release_read_batch(&b);
    }
    *ppos = cb.ki_pos;
    file_note_access(in);
    return total ? total : err;
}

long generic_file_read_iter(io_cb* cb, iov_iter* to) {
    size_t count = iov_iter_count(to);
    if (!count) return 0;
    long done = 0;
    if (cb->ki_flags & IOCB_DIRECT) {
        file* f = cb->ki_filp;
        page_cache_mapping* m = f->mapping;
        inode* i = m->host;
        // Buffered changes in the range must reach storage first, or the direct read would return
        // older data.
        int r = kiocb_write_and_wait(cb, count);
        if (r < 0) return r;
        file_note_access(f);
        if (!m->a_ops || !m->a_ops->direct_io) return -EINVAL;
        long d = m->a_ops->direct_io(cb, to);
        if (d >= 0) {
            cb->ki_pos += d;
            count -= (size_t)d;
        }
        // The iterator is put back to match the bytes really read. If 8192 were asked for, 4096
        // read and all 8192 consumed, count is now 4096 and the iterator moves back by 4096. A
        // queued request still owns its iterator and is left alone.
        if (d != -EIOCBQUEUED) iov_iter_revert(to, count - iov_iter_count(to));
        if (d < 0 || !count || cb->ki_pos >= i_size_read(i)) return d;
        // A short direct read before the end of the file is completed through the page cache, with
        // the direct bytes counted in.
        done = d;
    }
    return filemap_read(cb, to, done);
}

// Returns an up-to-date folio with a reference and unlocked, reading it in if needed, or an error
// pointer. Without a filler, the mapping's own read_folio is used.
static folio* do_read_cache_folio(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* fl,
                                  gfp_t gfp) {
    if (!filler) filler = m->a_ops->read_folio;
    folio* f;
    int err;
repeat:
    f = filemap_get_folio(m, index);
    if (IS_ERR(f)) {
        f = filemap_new_folio(gfp, 0);
        if (!f) return (folio*)ERR_PTR(-ENOMEM);
        err = filemap_add_folio(m, f, index, gfp);
        if (err) {
            folio_put(f);
            if (err == -EEXIST) goto repeat;
            return (folio*)ERR_PTR(err);
        }
        goto filler;
    }
    if (folio_test_uptodate(f)) goto out;
    if (!folio_lock_try(f)) {
        // The wait uses up the reference, so the folio has to be found again.
        folio_wait_unlocked_noref(f, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    if (!folio_mapping(f)) {
        folio_unlock(f);
        folio_put(f);
        goto repeat;
    }
    // Another task may have finished the read before the lock was won.
    if (folio_test_uptodate(f)) {
        folio_unlock(f);
        goto out;
    }
filler:
    err = filemap_fill_folio_sync(fl, filler, f);
    if (err) {
        folio_put(f);
        if (err == CACHE_RETRY_LOOKUP) goto repeat;
        return (folio*)ERR_PTR(err);
    }
out:
    folio_mark_accessed(f);
    return f;
}

folio* read_cache_folio_gfp(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f, gfp_t gfp) {
    return do_read_cache_folio(m, index, filler, f, gfp);
}
folio* read_cache_folio(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f) {
    return do_read_cache_folio(m, index, filler, f, mapping_gfp_mask(m));
}
page* read_cache_page(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f) {
    folio* fo = read_cache_folio(m, index, filler, f);
    if (IS_ERR(fo)) return (page*)fo;
    return folio_file_page(fo, index);
}
page* read_cache_page_gfp(page_cache_mapping* m, unsigned long index, gfp_t gfp) {
    folio* fo = do_read_cache_folio(m, index, nullptr, nullptr, gfp);
    if (IS_ERR(fo)) return (page*)fo;
    return folio_file_page(fo, index);
}

// ---- buffered write ----

long generic_perform_write(io_cb* cb, iov_iter* from) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    const mapping_operations* a_ops = m->a_ops;
    s64 pos = cb->ki_pos;
    long written = 0;
    long status = 0;
    size_t chunk = 0;  // non-zero: retry with this shorter chunk
    while (iov_iter_count(from)) {
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t bytes = min(PAGE_SIZE - offset, iov_iter_count(from));
        if (chunk) {
            bytes = min(bytes, chunk);
            chunk = 0;
        }
        // A task that dirties pages is slowed down here, before it holds any folio lock.
        balance_dirty_pages_ratelimited(m);
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        folio* f;
        void* fsdata = nullptr;
        status = a_ops->write_begin(cb, m, pos, (unsigned)bytes, &f, &fsdata);
        if (status < 0) break;
        // write_begin may return a folio larger than a page, so the offset is worked out again
        // against its real size.
        offset = (size_t)(pos & (s64)(folio_size(f) - 1));
        bytes = min(bytes, folio_size(f) - offset);
        if (mapping_writably_mapped(m)) folio_clear_dcache_clean(f);
        // This copy does not fault pages in, because the folio is locked and the source might be
        // that same folio. It may therefore come up short.
        size_t copied = copy_folio_from_iter_atomic(f, offset, bytes, from);
        folio_clear_dcache_clean(f);
        status = a_ops->write_end(cb, m, pos, (unsigned)bytes, (unsigned)copied, f, fsdata);
        if (status != (long)copied) {
            // Bytes that write_end did not accept go back to the iterator: with 3000 copied and
            // 1000 accepted, it moves back by 2000. A negative status gives all of them back.
            iov_iter_revert(from, copied - (size_t)max(status, 0l));
            if (status < 0) break;
        }
        if (status == 0) {
            if (copied) {
                // write_end accepted nothing of a short copy. The next round offers just the
                // length that could be copied, so that the copy can be complete.
                chunk = copied;
            } else if (fault_in_iov_iter_readable(from, bytes) == bytes) {
                status = -EFAULT;
                break;
            }
            continue;
        }
        pos += status;
        written += status;
    }
    if (!written) return status;
    cb->ki_pos += written;
    return written;
}

long generic_file_direct_write(io_cb* cb, iov_iter* from) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    inode* i = m->host;
    size_t count = iov_iter_count(from);
    // Cached pages are written back and dropped before the direct write, so later reads do not see
    // old contents. When a page cannot be dropped, 0 is returned and __generic_file_write_iter
    // falls back to a buffered write.
    int r = kiocb_drop_cached_range(cb, count);
    if (r == -EBUSY) return 0;
    if (r) return r;
    if (!m->a_ops->direct_io) return 0;
    long w = m->a_ops->direct_io(cb, from);
    if (w == -EIOCBQUEUED) return w;
    if (w > 0) {
        // Pages may have been cached again during the write. This must precede the update of
        // ki_pos, from which the range is worked out.
        kiocb_invalidate_after_direct_write(cb, (size_t)w);
        s64 pos = cb->ki_pos + w;
        if (pos > i_size_read(i) && !S_ISBLK(i->i_mode)) {
            i_size_write(i, pos);
            mark_inode_dirty(i);
        }
        cb->ki_pos = pos;
    }
    size_t used = count - iov_iter_count(from);
    size_t keep = w > 0 ? (size_t)w : 0;
    // Bytes consumed but not written go back to the iterator, so that a buffered fallback starts
    // at the right place: with 8192 used and 4096 written, it moves back by 4096.
    if (used > keep) iov_iter_revert(from, used - keep);
    return w;
}

long __generic_file_write_iter(io_cb* cb, iov_iter* from) {
    file* fl = cb->ki_filp;
    page_cache_mapping* m = fl->mapping;
    long r = file_remove_privs(fl);
    if (r) return r;
    r = file_update_time(fl);
    if (r) return r;
    if (!(cb->ki_flags & IOCB_DIRECT)) return generic_perform_write(cb, from);
    long d = generic_file_direct_write(cb, from);
    if (d < 0 || !iov_iter_count(from)) return d;
    // What the direct write left over goes through the page cache. It is then written out and
    // dropped again, so that the caller gets the effect of a direct write for that part too.
    long b = generic_perform_write(cb, from);
    if (b < 0) return d ? d : b;
    int err = filemap_write_and_wait_range(m, cb->ki_pos - b, cb->ki_pos - 1);
    if (err) {
        // The buffered part did not reach storage, so the position moves back over it and just the
        // direct bytes are reported.
        cb->ki_pos -= b;
        return d ? d : err;
    }
    invalidate_mapping_pages(m, (unsigned long)((cb->ki_pos - b) >> PAGE_SHIFT),
                             (unsigned long)((cb->ki_pos - 1) >> PAGE_SHIFT));
    return d + b;
}

long generic_cache_write_iter(io_cb* cb, iov_iter* from) {
    file* fl = cb->ki_filp;
    inode* i = fl->mapping->host;
    // The inode lock covers the checks and the write together, so the size and append position
    // cannot change between them. It is released before the sync, which may take long.
    inode_lock(i);
    long ret = generic_write_checks(cb, from);
    if (ret > 0) ret = __generic_file_write_iter(cb, from);
    inode_unlock(i);
    if (ret > 0) {
        bool sync = (cb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) || (i->i_sb->s_flags & SB_SYNCHRONOUS) ||
                    (i->i_attr_flags & INODE_FL_SYNC);
        if (sync) {
            // The position has already moved on, so the bytes written are ki_pos - ret to ki_pos -
            // 1. The last argument asks for a data-only sync unless IOCB_SYNC is set.
            int err = vfs_fsync_range(fl, cb->ki_pos - ret, cb->ki_pos - 1, (cb->ki_flags & IOCB_SYNC) ? 0 : 1);
            if (err) ret = err;
        } else if (cb->ki_flags & IOCB_DONTCACHE) {
            filemap_dontcache_kick_writeback(fl->mapping);
        }
    }
    return ret;
}

int kiocb_drop_cached_range(io_cb* cb, size_t count) {
    page_cache_mapping* m = cb->ki_filp->mapping;
    return filemap_invalidate_pages(m, cb->ki_pos, cb->ki_pos + (s64)count - 1, cb->ki_flags & IOCB_NOWAIT);
}

int filemap_invalidate_pages(page_cache_mapping* m, s64 start, s64 end, bool nowait) {
    if (nowait) {
        // Writing back would mean waiting, so any cached page in the range is enough to refuse.
        if (filemap_range_has_page(m, start, end)) return -EAGAIN;
    } else {
        int r = filemap_write_and_wait_range(m, start, end);
        if (r) return r;
    }
    if (start < 0 || pos_past_page_index((u64)start)) return 0;
    return invalidate_inode_pages2_range(m, (unsigned long)(start >> PAGE_SHIFT), pos_to_last_index((u64)end));
}

void kiocb_invalidate_after_direct_write(io_cb* cb, size_t count) {
    page_cache_mapping* m = cb->ki_filp->mapping;
    // A page that cannot be dropped now differs from storage, and that is reported.
    if (m->nrpages && invalidate_inode_pages2_range(m, (unsigned long)(cb->ki_pos >> PAGE_SHIFT),
                                                    (unsigned long)((cb->ki_pos + (s64)count - 1) >> PAGE_SHIFT)))
        dio_warn_stale_pagecache(cb->ki_filp);
}

void dio_warn_stale_pagecache(file* f) {
    static ratelimit_state rs = RATELIMIT_STATE_INIT(86400000, 10);
    // The error is recorded for the mapping each time; the rate limit applies to the messages
    // alone.
    __filemap_set_wb_err(f->mapping, -EIO);
    if (__ratelimit(&rs)) {
        char buf[128];
        const char* path = d_path(&f->path, buf, sizeof(buf));
        if (IS_ERR(path)) path = "(unknown)";
        printk(KERN_CRIT "Page cache invalidation failure on direct I/O.  Possible data corruption due to collision "
                         "with buffered I/O!\n");
        printk(KERN_CRIT "File: %s PID: %d Comm: %.20s\n", path, task_pid_vnr(current), current->comm);
    }
}

// ---- file page faults ----

#define MMAP_LOTSAMISS 100
#define MMAP_MISS_MAX 1000

// Releases the address space lock before slow I/O, when the fault may still be retried. From then
// on the area may vanish, so a reference on the file is taken first. A non-null result tells the
// caller that the lock is gone and that the fault must end in a retry; an earlier pin is passed
// through.
static file* fault_release_lock_for_io(fault_record* rec, file* pin) {
    unsigned fl = rec->flags;
    if ((fl & (FAULT_F_RETRY_OK | FAULT_F_RETRIED | FAULT_F_NOWAIT)) == FAULT_F_RETRY_OK && !pin) {
        pin = get_file(rec->area->vm_file);
        up_read(&rec->area->vm_mm->mmap_lock);
    }
    return pin;
}

// Readahead for a page that is not cached. Random areas without code and a zero window do nothing,
// and sequential areas use the ordinary window. Code is read from the faulting page forward
// without leaving the area.
static file* fault_readahead_sync(fault_record* rec) {
    vm_area_struct* area = rec->area;
    file* fl = area->vm_file;
    file_ra_state* ra = file_ra(fl);
    file* pin = nullptr;
    if ((area->vm_flags & VM_RAND_READ) && !(area->vm_flags & VM_EXEC)) return nullptr;
    if (!ra->ra_pages) return nullptr;
    if (area->vm_flags & VM_SEQ_READ) {
        pin = fault_release_lock_for_io(rec, pin);
        readahead_request rq = readahead_request_of(fl, rec->pgoff);
        page_cache_sync_ra(&rq, ra->ra_pages);
        return pin;
    }
    unsigned long start, size, async = 0;
    if (area->vm_flags & VM_EXEC) {
        start = max(rec->pgoff, area->vm_pgoff);
        unsigned long end = min(area->vm_pgoff + area_pages(area), start + ra->ra_pages);
        size = end - start;
    } else {
        if (ra->mmap_miss < MMAP_MISS_MAX) ra->mmap_miss++;
        // Too many misses in a row suggest that reading around does not pay, so it stops once the
        // count passes 100. Later hits lower the count and can bring it back.
        if (ra->mmap_miss > MMAP_LOTSAMISS) return nullptr;
        // The window is centred on the fault: with ra_pages 32 and a fault at page 100 it starts
        // at 84, covers 32 pages and has an async part of 8. Near the start of the file it begins
        // at 0.
        start = rec->pgoff > ra->ra_pages / 2 ? rec->pgoff - ra->ra_pages / 2 : 0;
        size = ra->ra_pages;
        async = ra->ra_pages / 4;
    }
    pin = fault_release_lock_for_io(rec, pin);
    ra->start = (u32)start;
    ra->size = (u32)size;
    ra->async_size = (u32)async;
    ra->order = 0;
    readahead_request rq = readahead_request_of(fl, start);
    readahead_window_read(&rq, ra);
    return pin;
}

static file* fault_readahead_async(fault_record* rec, folio* f, file* pin) {
    vm_area_struct* area = rec->area;
    file* fl = area->vm_file;
    file_ra_state* ra = file_ra(fl);
    if ((area->vm_flags & VM_RAND_READ) || !ra->ra_pages) return pin;
    // A hit on an unlocked folio pays back one earlier miss.
    if (!folio_test_locked(f) && !(area->vm_flags & (VM_SEQ_READ | VM_EXEC)) && ra->mmap_miss) ra->mmap_miss--;
    if (folio_test_readahead(f)) {
        pin = fault_release_lock_for_io(rec, pin);
        readahead_request rq = readahead_request_of(fl, folio_index(f));
        page_cache_async_ra(&rq, f, ra->ra_pages);
    }
    return pin;
}

// Returns the page locked and referenced, or an error. When the address space lock was released on
// the way, the work done stays in the cache and the fault is retried, finding the page quickly the
// second time.
unsigned filemap_fault(fault_record* rec) {
    vm_area_struct* area = rec->area;
    file* fl = area->vm_file;
    page_cache_mapping* m = fl->mapping;
    inode* i = m->host;
    unsigned long index = rec->pgoff;
    unsigned ret = 0;
    bool ilock = false;
    file* pin = nullptr;
    // Touching a page wholly past the end of the file is a bus error: with 4096-byte pages, a
    // 5000-byte file has pages 0 and 1. The size is tested again below under the folio's lock.
    if (index >= (unsigned long)((i_size_read(i) + PAGE_SIZE - 1) >> PAGE_SHIFT)) return VM_FAULT_BUS_ERROR;
    folio* f = filemap_get_folio(m, index);
    if (!IS_ERR(f)) {
        if (!(rec->flags & FAULT_F_RETRIED)) pin = fault_readahead_async(rec, f, pin);
        if (!folio_test_uptodate(f)) {
            // A read may be needed, so the invalidate lock is taken now; it has to come before the
            // folio's lock.
            filemap_invalidate_lock_shared(m);
            ilock = true;
        }
        goto lock;
    }
    count_vm_events(PGMAJFAULT, 1);
    ret = VM_FAULT_WAS_MAJOR;
    pin = fault_readahead_sync(rec);
    filemap_invalidate_lock_shared(m);
    ilock = true;
retry_find:
    f = __filemap_get_folio(m, index, PCF_CREATE | PCF_FOR_MMAP, rec->gfp_mask);
    if (IS_ERR(f)) {
        f = nullptr;
        // With the address space lock already gone, no other result than a retry is allowed, even
        // when memory ran out.
        if (pin) goto out_retry;
        filemap_invalidate_unlock_shared(m);
        return VM_FAULT_OOM;
    }
lock:
    if (!folio_lock_try(f)) {
        if (rec->flags & FAULT_F_NOWAIT) goto out_retry;
        pin = fault_release_lock_for_io(rec, pin);
        if (rec->flags & FAULT_F_KILLABLE) {
            if (__folio_lock_killable(f)) {
                // The retry result promises a released address space lock, which is still held if
                // nothing was pinned.
                if (!pin) up_read(&area->vm_mm->mmap_lock);
                goto out_retry;
            }
        } else {
            __folio_lock(f);
        }
    }
    if (folio_mapping(f) != m) {
        folio_unlock(f);
        folio_put(f);
        if (!ilock) {
            filemap_invalidate_lock_shared(m);
            ilock = true;
        }
        goto retry_find;
    }
    if (folio_test_uptodate(f)) {
        // The area may have changed since the lock was released, so the page cannot be handed over
        // even though it is ready.
        if (pin) {
            folio_unlock(f);
            goto out_retry;
        }
        if (ilock) filemap_invalidate_unlock_shared(m);
        // A truncation may have cut the file before the folio was locked. While the lock is held,
        // the page cannot be truncated away under the caller.
        if (index >= (unsigned long)((i_size_read(i) + PAGE_SIZE - 1) >> PAGE_SHIFT)) {
            folio_unlock(f);
            folio_put(f);
            return VM_FAULT_BUS_ERROR;
        }
        rec->page_ = folio_file_page(f, index);
        return ret | VM_FAULT_PAGE_LOCKED;
    }
    // The folio looked valid earlier but is not now. It has to be let go before the invalidate
    // lock is taken, to keep the order of the locks.
    if (!ilock) {
        folio_unlock(f);
        folio_put(f);
        filemap_invalidate_lock_shared(m);
        ilock = true;
        goto retry_find;
    }
    {
        pin = fault_release_lock_for_io(rec, pin);
        int err = filemap_fill_folio_sync(fl, m->a_ops->read_folio, f);
        if (pin) goto out_retry;
        folio_put(f);
        f = nullptr;
        // The read unlocked the folio, so even after success it is looked up and locked again
        // before use.
        if (!err || err == CACHE_RETRY_LOOKUP) goto retry_find;
        filemap_invalidate_unlock_shared(m);
        return VM_FAULT_BUS_ERROR;
    }
out_retry:
    if (f) folio_put(f);
    if (ilock) filemap_invalidate_unlock_shared(m);
    if (pin) fput(pin);
    return ret | VM_FAULT_AGAIN;
}

// The next cached folio that can be mapped without sleeping, locked and
// referenced.
static folio* filemap_next_mappable_folio(xa_state* xas, page_cache_mapping* m, unsigned long last) {
    for (;;) {
        void* entry = xas_find(xas, (u32)last);
        if (!entry) return nullptr;
        if (xas_retry(xas, entry) || xa_is_value(entry)) continue;
        folio* f = (folio*)entry;
        // Runs inside an RCU section and must not sleep, so a folio that is locked, unready or
        // going away is passed over. Such a page takes an ordinary fault when touched.
        if (folio_test_locked(f) || !folio_ref_try_get(f)) continue;
        if (entry != xas_load(xas)) goto skip;
        // A folio with the readahead mark is left out, so that touching it goes through
        // filemap_fault and starts the next window.
        if (!folio_test_uptodate(f) || folio_test_readahead(f) || !folio_lock_try(f)) goto skip;
        if (folio_mapping(f) != m || !folio_test_uptodate(f)) goto unlock;
        if (xas->index >= (unsigned long)((i_size_read(m->host) + PAGE_SIZE - 1) >> PAGE_SHIFT)) goto unlock;
        return f;
    unlock:
        folio_unlock(f);
    skip:
        folio_put(f);
    }
}

// Maps the cached pages around a fault in one go, without I/O. The range is clipped to the last
// page of the file, and the result tells whether the faulting address itself got its entry.
unsigned filemap_map_pages(fault_record* rec, unsigned long start, unsigned long end) {
    vm_area_struct* area = rec->area;
    file* fl = area->vm_file;
    page_cache_mapping* m = fl->mapping;
    s64 size = i_size_read(m->host);
    if (!size) return 0;
    unsigned long last = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT) - 1;
    if (end > last) end = last;
    unsigned ret = 0;
    unsigned long mapped = 0;
    XA_STATE(xas, &m->pages, (u32)start);
    rcu_read_lock();
    folio* f;
    while ((f = filemap_next_mappable_folio(&xas, m, end))) {
        unsigned long addr = area->vm_start + ((folio_index(f) - area->vm_pgoff) << PAGE_SHIFT);
        int r = fault_install_ptes(rec, folio_file_page(f, folio_index(f)), addr);
        // The new page-table entry keeps the reference that the search took. When none was
        // installed the reference is given back, and a negative result ends the loop.
        if (r > 0) {
            mapped++;
            if (addr == rec->address) ret |= VM_FAULT_PTE_INSTALLED;
        } else {
            folio_put(f);
        }
        if ((ret & VM_FAULT_PTE_INSTALLED) && !(rec->flags & FAULT_F_RETRIED) && !folio_test_workingset(f) &&
            !(area->vm_flags & (VM_SEQ_READ | VM_EXEC)) && file_ra(fl)->mmap_miss)
            file_ra(fl)->mmap_miss--;
        folio_unlock(f);
        if (r < 0) break;
    }
    rcu_read_unlock();
    (void)mapped;
    return ret;
}

// Runs before a shared page becomes writable. The folio is dirtied under its lock, and any wait
// for stable contents is over before the write can happen. It returns still locked, so truncation
// cannot slip in before the entry is made.
unsigned filemap_page_mkwrite(fault_record* rec) {
    file* fl = rec->area->vm_file;
    page_cache_mapping* m = fl->mapping;
    folio* f = page_folio(rec->page_);
    file_update_time(fl);
    folio_lock(f);
    if (folio_mapping(f) != m) {
        folio_unlock(f);
        // The page was truncated before it was locked. This result leaves the entry alone, and the
        // access faults again if need be.
        return VM_FAULT_PTE_INSTALLED;
    }
    folio_mark_dirty(f);
    folio_wait_stable(f);
    return VM_FAULT_PAGE_LOCKED;
}

const vm_area_operations generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file* f, vm_area_struct* area) {
    // A mapping fills its pages through read_folio, so a file without that operation cannot be
    // mapped.
    if (!f->mapping->a_ops || !f->mapping->a_ops->read_folio) return -ENOEXEC;
    file_note_access(f);
    area->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* area) {
    // A shared mapping that could be made writable later is refused too, not just one writable
    // now. Private mappings pass, since their writes go to copies.
    if ((area->vm_flags & VM_SHARED) && (area->vm_flags & VM_MAYWRITE)) return -EINVAL;
    return generic_file_mmap(f, area);
}

// The counterpart of generic_file_mmap for a mapping that is still only described: the operations
// go into the descriptor instead of an area.
int generic_file_mmap_prepare(map_desc* desc) {
    file* f = desc->file_;
    if (!f->mapping->a_ops || !f->mapping->a_ops->read_folio) return -ENOEXEC;
    file_note_access(f);
    desc->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap_prepare(map_desc* desc) {
    if ((desc->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) return -EINVAL;
    return generic_file_mmap_prepare(desc);
}

// A folio found clean and not under write-back once locked is left out;
// folios that cannot be locked stay.
static bool folio_maybe_unclean(folio* f) {
    if (!folio_lock_try(f)) return true;
    bool clean = !folio_test_dirty(f) && !folio_test_writeback(f);
    folio_unlock(f);
    return !clean;
}

// The filter's view is a snapshot, since it unlocks the folio again; a collected folio may be
// clean by the time the caller looks.
unsigned filemap_get_folios_unclean(page_cache_mapping* m, unsigned long* start, unsigned long end,
                                    folio_batch* b) {
    return folios_collect(m, start, end, XA_PRESENT, b, folio_maybe_unclean);
}

// Queues an asynchronous request's wait record on a folio's lock: 0 when
// the lock was taken at once, -EIOCBQUEUED when the record stays queued
// for the next unlock to wake.
int folio_lock_queued(folio* f, waitqueue_entry* wait) {
    waitqueue_head* q = folio_waitqueue(f);
    irq_save_guard irqs;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    // Queued before the lock is tried, so that an unlock in between cannot be missed. If the lock
    // was free after all, the record is taken off again.
    list_add_tail(&wait->entry, &q->head);
    folio_set_flag(f, PG_waiters);
    if (!folio_test_set_flag(f, PG_locked)) {
        list_del_init(&wait->entry);
        return 0;
    }
    return -EIOCBQUEUED;
}

// Writes back and waits for the range a direct request covers.
int kiocb_write_and_wait(io_cb* cb, size_t count) {
    page_cache_mapping* m = cb->ki_filp->mapping;
    s64 pos = cb->ki_pos, end = pos + (s64)count - 1;
    if (cb->ki_flags & IOCB_NOWAIT) {
        // The cheap tests come first: without pages, or without dirty or write-back marks anywhere
        // in the file, the range need not be walked.
        bool busy = m->nrpages &&
                    (xa_marked(&m->pages, CACHE_MARK_DIRTY) || xa_marked(&m->pages, CACHE_MARK_WRITEBACK)) &&
                    filemap_range_has_writeback(m, pos, end);
        return busy ? -EAGAIN : 0;
    }
    return (int)filemap_write_and_wait_range(m, pos, end);
}
