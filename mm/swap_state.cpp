// The swap cache: the folios whose data belongs to swap slots, found
// through the slot words of the clusters (a cached word names the page
// frame), and the readahead that reads neighbouring slots with a fault.
#include <orvex/atomic.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "swap_state.h"
#include "vmscan.h"

bool vma_ra_enabled = true;
// The readahead order ("page-cluster"): 3 with more than 4095 pages of memory.
int swap_ra_order = 3;

namespace {

atomic_t swap_ra_hits;
unsigned long ra_prev_offset;
unsigned ra_prev_win;

constexpr u32 kCachedPfnMask = 0x1ffffffu;

bool tb_cached(u32 w) { return (w & 3) == 2; }
page* tb_page(u32 w) { return pfn_to_page((w >> 2) & kCachedPfnMask); }
unsigned tb_count(swap_cluster* c, unsigned idx) {
    u32 w = c->table[idx];
    if (!w || w == SWP_TB_BAD) return 0;
    unsigned f = w >> SWP_TB_COUNT_SHIFT;
    return f == SWP_TB_COUNT_EXT ? c->ext[idx] : f;
}

// The working-set value a shadow word keeps; 0 for any other word and for
// a shadow word that keeps none (bit 0 alone).
unsigned long tb_shadow(u32 w) {
    const unsigned long v = w & 0x7ffffffu;
    return (w & 1) && v != 1 ? v : 0;
}

swap_device* area_checked(unsigned long e) {
    swap_device* d = swap_area_of(e);
    return d && d->clusters && swp_offset(e) < d->max ? d : nullptr;
}

unsigned long pow2_at_least(unsigned long n) {
    unsigned long p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

folio* swapcache_lookup_folio(unsigned long e) {
    swap_device* d = area_checked(e);
    if (!d) return nullptr;
    for (;;) {
        spinlock_guard g(&d->lock);
        u32 w = swap_slot_word(d, swp_offset(e));
        if (!tb_cached(w)) return nullptr;
        folio* f = page_folio(tb_page(w));
        // A folio being freed is never revived: the slot changes soon.
        if (folio_ref_try_get(f)) return f;
    }
}

unsigned long swap_cache_shadow(unsigned long e) {
    swap_device* d = area_checked(e);
    if (!d) return 0;
    spinlock_guard g(&d->lock);
    return tb_shadow(swap_slot_word(d, swp_offset(e)));
}

void swap_cache_insert_folio(swap_cluster* c, folio* f, unsigned long e) {
    unsigned long n = folio_nr_pages(f);
    unsigned idx = (unsigned)(swp_offset(e) % SWAPFILE_CLUSTER);
    unsigned long pfn = page_to_pfn(&f->page_);
    for (unsigned long i = 0; i < n; i++)
        c->table[idx + i] = (c->table[idx + i] & 0xf8000000u) | (u32)(((pfn + i) & kCachedPfnMask) << 2) | 2;
    folio_set_swapbacked(f);
    folio_set_flag(f, PG_swapcache);
    f->page_.private_ = e;
    folio_ref_add(f, (int)n);
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, (long)n);
    mod_node_page_state(NODE_DATA(0), NR_SWAPCACHED, (long)n);
}

void swap_cache_delete_folio(swap_device* d, folio* f, unsigned long e, unsigned long shadow) {
    unsigned long n = folio_nr_pages(f), off = swp_offset(e);
    swap_cluster* c = swap_cluster_of(d, off);
    unsigned idx = (unsigned)(off % SWAPFILE_CLUSTER);
    bool any_count = false;
    for (unsigned long i = 0; i < n; i++) {
        u32 w = c->table[idx + i];
        WARN_ON_ONCE(!tb_cached(w) || tb_page(w) != &f->page_ + i);
        c->table[idx + i] = (w & 0xf8000000u) | (u32)(shadow & 0x7ffffffu) | 1;
        any_count |= tb_count(c, idx + (unsigned)i) != 0;
    }
    f->page_.private_ = 0;
    folio_clear_flag(f, PG_swapcache);
    if (!any_count) {
        swap_slots_free_locked(d, off, (unsigned)n);
    } else {
        for (unsigned long i = 0; i < n; i++)
            if (!tb_count(c, idx + (unsigned)i)) swap_slots_free_locked(d, off + i, 1);
    }
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -(long)n);
    mod_node_page_state(NODE_DATA(0), NR_SWAPCACHED, -(long)n);
}

void swap_cache_remove_folio(folio* f) {
    unsigned long e = f->page_.private_;
    swap_device* d = area_checked(e);
    if (WARN_ON_ONCE(!d)) return;
    {
        spinlock_guard g(&d->lock);
        swap_cache_delete_folio(d, f, e, 0);
    }
    page_ref_add(&f->page_, -(int)folio_nr_pages(f));
}

spinlock_t* swap_cache_folio_lock(folio* f) {
    swap_device* d = area_checked(f->page_.private_);
    return d ? &d->lock : nullptr;
}

void swap_cache_move_slots_locked(folio* old, folio* nw) {
    unsigned long e = old->page_.private_;
    swap_device* d = area_checked(e);
    if (WARN_ON_ONCE(!d)) return;
    unsigned long pfn = page_to_pfn(&nw->page_);
    for (unsigned long i = 0; i < folio_nr_pages(old); i++) {
        unsigned long off = swp_offset(e) + i;
        u32 w = swap_slot_word(d, off);
        if (WARN_ON_ONCE(!tb_cached(w) || tb_page(w) != &old->page_ + i)) continue;
        swap_slot_word_set(d, off, (w & 0xf8000000u) | (u32)(((pfn + i) & kCachedPfnMask) << 2) | 2);
    }
    nw->page_.private_ = e;
    folio_set_flag(nw, PG_swapcache);
    folio_clear_flag(old, PG_swapcache);
    old->page_.private_ = 0;
}

void swap_cache_move_slots(folio* old, folio* nw) {
    spinlock_t* lock = swap_cache_folio_lock(old);
    if (WARN_ON_ONCE(!lock)) return;
    spinlock_guard g(lock);
    swap_cache_move_slots_locked(old, nw);
}

#ifdef CONFIG_KTEST
void (*swap_cache_frozen_hook)(folio* f);
#endif

// Reclaim's removal of a clean folio only the swap cache still holds: its
// references are frozen, the slots keep their counts as shadow words.
// The freeze is made under the area lock with interrupts off, never
// before it: a lookup retries for as long as it finds the frozen folio in
// a slot, and one that runs with preemption off (under a page-table lock)
// would never let a reclaimer preempted in between reach the slot.
bool swap_cache_detach_folio(folio* f) {
    int expected = (int)folio_nr_pages(f) + 1;
    unsigned long e = f->page_.private_;
    swap_device* d = area_checked(e);
    if (WARN_ON_ONCE(!d)) return false;
    spinlock_irqsave_guard g(&d->lock);
    if (!folio_ref_freeze(f, expected)) return false;
    if (folio_test_dirty(f)) {
        folio_ref_unfreeze(f, expected);
        return false;
    }
#ifdef CONFIG_KTEST
    if (swap_cache_frozen_hook) swap_cache_frozen_hook(f);
#endif
    // The slots remember when the page left, so that a read back soon
    // after is known as a refault of the working set.
    void* shadow = workingset_eviction_value(f);
    swap_cache_delete_folio(d, f, e, (unsigned long)shadow);
    return true;
}

namespace {

// The slot check for a new cache folio, under the area lock.
int new_folio_check(swap_device* d, unsigned long off, unsigned long* shadow) {
    swap_cluster* c = swap_cluster_of(d, off);
    if (!c->table) return -ENOENT;
    u32 w = c->table[off % SWAPFILE_CLUSTER];
    if (tb_cached(w)) return -EEXIST;
    if (!tb_count(c, (unsigned)(off % SWAPFILE_CLUSTER))) return -ENOENT;
    if (shadow) *shadow = tb_shadow(w);
    return 0;
}

}  // namespace

folio* swap_cache_new_folio(unsigned long e, gfp_t gfp) {
    swap_device* d = area_checked(e);
    if (!d) return (folio*)ERR_PTR(-ENOENT);
    {
        spinlock_guard g(&d->lock);
        int err = new_folio_check(d, swp_offset(e), nullptr);
        if (err) return (folio*)ERR_PTR(err);
    }
    folio* f = filemap_new_folio(gfp, 0);
    if (!f) return (folio*)ERR_PTR(-ENOMEM);
    unsigned long shadow = 0;
    {
        spinlock_guard g(&d->lock);
        int err = new_folio_check(d, swp_offset(e), &shadow);
        if (err) {
            folio_put(f);
            return (folio*)ERR_PTR(err);
        }
        folio_set_flag(f, PG_locked);
        swap_cache_insert_folio(swap_cluster_of(d, swp_offset(e)), f, e);
    }
    if (shadow) workingset_refault(f, (void*)shadow);
    folio_add_lru(f);
    return f;
}

namespace {

folio* swap_cache_get_or_read(unsigned long e, gfp_t gfp, void* plug, bool readahead) {
    folio* f;
    for (;;) {
        if ((f = swapcache_lookup_folio(e))) return f;
        f = swap_cache_new_folio(e, gfp);
        if (!IS_ERR(f)) break;
        if (PTR_ERR(f) != -EEXIST) return nullptr;
    }
    swap_folio_read(f, plug);
    if (readahead) {
        folio_set_flag(f, PG_reclaim);
        count_vm_events(SWAP_RA, 1);
    }
    return f;
}

void readahead_offsets(swap_device* d, unsigned long first, unsigned long last, unsigned long skip, gfp_t gfp) {
    blk_plug_record plug;
    blk_start_plug(&plug);
    for (unsigned long o = first; o <= last; o++) {
        if (o == skip) continue;
        if (folio* f = swap_cache_get_or_read(swp_entry((unsigned)d->type, o), gfp, nullptr, true)) folio_put(f);
    }
    blk_finish_plug(&plug);
    lru_flush_local_batches();
}

folio* offset_readahead(unsigned long e, gfp_t gfp) {
    swap_device* d = swap_area_of(e);
    unsigned long o = swp_offset(e);
    unsigned long maxw = 1ul << swap_ra_order, w = 1;
    if (maxw >= 2) {
        unsigned long hits = (unsigned long)atomic_xchg(&swap_ra_hits, 0);
        if (hits)
            w = max(pow2_at_least(hits + 2), 4ul);
        else
            w = (o == ra_prev_offset + 1 || o + 1 == ra_prev_offset) ? 2 : 1;
        w = min(w, maxw);
        w = max(w, (unsigned long)ra_prev_win / 2);
        if (!hits) ra_prev_offset = o;
        ra_prev_win = (unsigned)w;
    }
    if (w > 1) {
        unsigned long start = o & ~(w - 1);
        if (!start) start = 1;
        unsigned long end = min(o | (w - 1), d->max - 1);
        readahead_offsets(d, start, end, o, gfp);
    }
    return swap_cache_get_or_read(e, gfp, nullptr, false);
}

folio* address_readahead(unsigned long e, gfp_t gfp, vm_area_struct* area, unsigned long addr) {
    unsigned long w = 1;
    unsigned long a = addr & PAGE_MASK;
    unsigned long start = a, stop = a + PAGE_SIZE;
    if (swap_ra_order) {
        unsigned long info = area->swap_readahead_info ? area->swap_readahead_info : 4;
        unsigned long hits = info & 0x3f, prev = info & PAGE_MASK, prev_win = (info >> 6) & 0x3f;
        if (hits)
            w = max(pow2_at_least(hits + 2), 4ul);
        else
            w = (a == prev + PAGE_SIZE || a + PAGE_SIZE == prev) ? 2 : 1;
        w = min(w, 1ul << min(swap_ra_order, 5));
        w = max(w, prev_win / 2);
        area->swap_readahead_info = a | (w << 6);
        if (w > 1) {
            unsigned long region = a & ~((4ul << 20) - 1);
            long s;
            if (a == prev + PAGE_SIZE)
                s = (long)a;
            else if (prev == a + PAGE_SIZE)
                s = (long)prev - (long)(w * PAGE_SIZE);
            else
                s = (long)a - (long)(((w - 1) / 2) * PAGE_SIZE);
            unsigned long lo = s < 0 ? 0 : (unsigned long)s;
            lo = max(max(lo, area->vm_start), region);
            start = lo;
            stop = min(min(lo + w * PAGE_SIZE, area->vm_end), region + (4ul << 20));
        }
    }
    if (w > 1) {
        blk_plug_record plug;
        blk_start_plug(&plug);
        for (unsigned long x = start; x < stop; x += PAGE_SIZE) {
            if (x == a) continue;
            pte_t* ptep = pte_offset_lookup(area->vm_mm, x);
            if (!ptep) continue;
            pte_t pe = READ_ONCE(*ptep);
            if (pte_none(pe) || pte_present(pe)) continue;
            unsigned long word = pte_to_swap_word(pe);
            if (swap_word_kind(word) != SWAP_KIND_SWAP) continue;
            swap_device* other = nullptr;
            if (swp_type(word) != swp_type(e) && !(other = get_swap_device(word))) continue;
            if (folio* f = swap_cache_get_or_read(word, gfp, nullptr, true)) folio_put(f);
            if (other) release_swap_device(other);
        }
        blk_finish_plug(&plug);
        lru_flush_local_batches();
    }
    return swap_cache_get_or_read(e, gfp, nullptr, false);
}

bool address_readahead_applies() { return READ_ONCE(vma_ra_enabled) && !READ_ONCE(rotational_swap_count); }

}  // namespace

folio* swap_read_into_cache(unsigned long e, gfp_t gfp) { return swap_cache_get_or_read(e, gfp, nullptr, false); }

folio* swap_read_async(unsigned long e, gfp_t gfp) {
    swap_device* d = get_swap_device(e);
    if (!d) return nullptr;
    folio* f = swap_cache_get_or_read(e, gfp, nullptr, false);
    release_swap_device(d);
    return f;
}

folio* swap_readahead_for_fault(unsigned long e, gfp_t gfp, fault_record* rec) {
    if (rec && rec->area && address_readahead_applies()) return address_readahead(e, gfp, rec->area, rec->address);
    return offset_readahead(e, gfp);
}

void swap_readahead_note_hit(folio* f, vm_area_struct* area, unsigned long addr) {
    if (folio_nr_pages(f) > 1) return;
    bool marked = folio_test_clear_flag(f, PG_reclaim);
    bool by_address = address_readahead_applies();
    if (by_address && area) {
        unsigned long info = area->swap_readahead_info;
        unsigned long hits = info ? info & 0x3f : 4;
        if (marked && hits < 63) hits++;
        area->swap_readahead_info = (info & (0x3ful << 6)) | (addr & PAGE_MASK) | hits;
    }
    if (marked) {
        count_vm_events(SWAP_RA_HIT, 1);
        if (!by_address) atomic_inc(&swap_ra_hits);
    }
}

// Folios the swap cache alone holds for an area being switched off (read
// ahead, or advised, and not mapped since) give their slots up.
void swap_cache_drop_device(int type, unsigned long slots) {
    for (unsigned long off = 1; off < slots; off++) {
        folio* f = swapcache_lookup_folio(swp_entry((unsigned)type, off));
        if (!f) continue;
        folio_lock(f);
        folio_wait_writeback(f);
        if (folio_test_flag(f, PG_swapcache) && f->page_.private_ == swp_entry((unsigned)type, off))
            folio_release_swap_if_unused(f);
        folio_unlock(f);
        folio_put(f);
    }
}

namespace {
// The slot at off gives its cached folio up when the folio is all that is
// left of it (no reference, not mapped); the folio is waited for.  The
// next slot to look at: past the cluster when it has no table.
unsigned long release_orphan_slot(swap_device* d, unsigned long off) {
    {
        spinlock_guard g(&d->lock);
        swap_cluster* c = swap_cluster_of(d, off);
        unsigned idx = (unsigned)(off % SWAPFILE_CLUSTER);
        if (!c->table) return off + SWAPFILE_CLUSTER - idx;
        if (!tb_cached(c->table[idx]) || tb_count(c, idx)) return off + 1;
    }
    unsigned long e = swp_entry((unsigned)d->type, off);
    folio* f = swapcache_lookup_folio(e);
    if (!f) return off + 1;
    folio_lock(f);
    folio_wait_writeback(f);
    if (folio_test_flag(f, PG_swapcache) && f->page_.private_ == e && !folio_mapped(f))
        folio_release_swap_if_unused(f);
    folio_unlock(f);
    folio_put(f);
    cond_resched();
    return off + 1;
}
}  // namespace

// The slots handed to the area's worker give their folios up; when more
// were handed than it could note, every slot of the area is looked at.
// The folios are waited for, so this runs from a worker.
void swap_cache_release_orphans(swap_device* d) {
    unsigned long slots[sizeof(d->orphan_slots) / sizeof(d->orphan_slots[0])];
    unsigned n;
    bool all;
    {
        spinlock_guard g(&d->lock);
        n = d->orphan_count;
        all = d->orphan_overflow;
        memcpy(slots, d->orphan_slots, n * sizeof(slots[0]));
        d->orphan_count = 0;
        d->orphan_overflow = false;
    }
    if (all) {
        for (unsigned long off = 1; off < d->max;) off = release_orphan_slot(d, off);
        return;
    }
    for (unsigned i = 0; i < n; i++)
        if (slots[i] && slots[i] < d->max) release_orphan_slot(d, slots[i]);
}

// A swap-cache folio no page table maps any more gives its slot up; one
// that is busy now is left to the area's worker.
void swap_cache_drop_if_unmapped(folio* f) {
    if (!folio_test_flag(f, PG_swapcache) || folio_mapped(f)) return;
    if (!folio_lock_try(f)) {
        swap_orphans_note(f->page_.private_);
        return;
    }
    if (folio_test_writeback(f)) swap_orphans_note(f->page_.private_);
    folio_release_swap_if_unused(f);
    folio_unlock(f);
}

// Pages a process lets go of: those still in the swap cache without a
// mapping give their slots up first, then the references drop in batches.
// An entry flagged 2 is followed by a word holding its reference count.
void release_pages_and_swap_cache(void* const* encoded, int n) {
    // Unmapping a locked area queued its folios to be unlocked: they are
    // unlocked (and leave the locked count) now, not at some later drain.
    mlock_batch_flush_local();
    for (int i = 0; i < n; i++) {
        unsigned long e = (unsigned long)encoded[i];
        swap_cache_drop_if_unmapped(page_folio((page*)(e & ~3ul)));
        if (e & 2) i++;
    }
    release_pages(encoded, n);
}

void swap_cache_report() {
    printk("%lu pages in swap cache\n", global_node_page_state(NR_SWAPCACHED));
    // As /proc/meminfo gives them: an area being switched off is counted.
    sysinfo_record swap{};
    swap_totals_fill(&swap);
    printk("Free swap  = %ldkB\n", (long)swap.freeswap * 4);
    printk("Total swap = %lukB\n", (unsigned long)swap.totalswap * 4);
}

// /sys/kernel/mm/swap: whether a fault reads ahead around its address
// (solid-state areas) rather than around its slot.
namespace {

ssize_t vma_ra_enabled_show(kobject*, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", READ_ONCE(vma_ra_enabled) ? "true" : "false");
}

ssize_t vma_ra_enabled_store(kobject*, kobj_attribute*, const char* buf, size_t count) {
    bool on;
    if (kstrtobool(buf, &on)) return -EINVAL;
    WRITE_ONCE(vma_ra_enabled, on);
    return (ssize_t)count;
}

kobj_attribute vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show, vma_ra_enabled_store};
sysfs_attribute* swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
const sysfs_attr_group swap_attr_group = {nullptr, nullptr, nullptr, nullptr, swap_attrs, nullptr};

int swap_sysfs_init() {
    kobject* mm = mm_kobject();
    kobject* swap = mm ? kobject_create_and_add("swap", mm) : nullptr;
    if (!swap) {
        pr_err("failed to create swap kobject\n");
        return -ENOMEM;
    }
    int err = sysfs_create_group(swap, &swap_attr_group);
    if (err) {
        pr_err("failed to register swap group\n");
        kobject_put(swap);
    }
    return err;
}

}  // namespace

subsys_initcall(swap_sysfs_init);
