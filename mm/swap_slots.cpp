// Slots inside a swap area: clusters of 256 slots, each with a table of
// slot words that hold the slot's reference count and what the slot
// stands for (nothing, a folio in the swap cache, or a shadow value).
// Allocation keeps filling one cluster while it can, so that consecutive
// swap-outs get neighbouring slots.
#include <orvex/atomic.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "swap_state.h"

namespace {

// Slot tables and extended count tables both come from this cache, since each holds one u32 for
// each of a cluster's 256 slots. The first table_alloc creates it.
kmem_cache* swap_table_cache;

// Where the last allocation on an SWP_SOLIDSTATE area left off. The two fields belong together, so
// they are read and written with interrupts off; offset 0 stands for no hint.
struct {
    swap_device* area;
    unsigned long offset;
} swap_cpu_hint;

// A failed exchange reloads old, so the loop retries with the fresh value and a page count changed
// at the same time is not lost. usage_andnot works the same way.
void usage_or(atomic_t* v, int bits) {
    int old = atomic_read(v);
    while (!atomic_try_cmpxchg(v, &old, old | bits)) {
    }
}
void usage_andnot(atomic_t* v, int bits) {
    int old = atomic_read(v);
    while (!atomic_try_cmpxchg(v, &old, old & ~bits)) {
    }
}

// The low two bits tell the kind of word: 2 is a folio in the swap cache, and a set low bit also
// marks a word that carries a count. The whole word being 0 means a free slot.
bool tb_cached(u32 w) { return (w & 3) == 2; }
bool tb_counted_word(u32 w) { return tb_cached(w) || (w & 1); }
// The count sits in the top four bits. 0 to 14 is the count itself; 15 says that the real count is
// in the cluster's ext table.
unsigned tb_field(u32 w) { return w >> SWP_TB_COUNT_SHIFT; }

// Zeroed memory matters for both uses: a zero slot word is a free slot, and a zero ext entry is a
// slot whose count still fits in its word.
u32* table_alloc(gfp_t gfp) {
    if (!swap_table_cache) swap_table_cache = kmem_cache_create("swap_table", SWAPFILE_CLUSTER * 4, 4, 0, nullptr);
    return swap_table_cache ? (u32*)kmem_cache_zalloc(swap_table_cache, gfp) : nullptr;
}
void table_free(u32* t) {
    if (t) kmem_cache_free(swap_table_cache, t);
}

// The cluster's place in the array gives its first slot: the third cluster, index 2, starts at
// slot 512.
unsigned long cluster_base(swap_device* d, swap_cluster* c) { return (unsigned long)(c - d->clusters) * SWAPFILE_CLUSTER; }

// The count of a slot word: -EINVAL for a bad or invalid word.
long word_count(const swap_cluster* c, unsigned idx) {
    // A cluster without a table has no slot in use, so each of its slots counts as 0.
    u32 w = c->table ? c->table[idx] : 0;
    if (!w) return 0;
    if (w == SWP_TB_BAD || !tb_counted_word(w)) return -EINVAL;
    unsigned f = tb_field(w);
    return f == SWP_TB_COUNT_EXT ? (long)c->ext[idx] : f;
}

// The ext table serves the whole cluster, so it can go only when no slot has a count of 15 or more
// left in it.
void ext_free_if_empty(swap_cluster* c) {
    if (!c->ext) return;
    for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
        if (c->ext[i]) return;
    table_free(c->ext);
    c->ext = nullptr;
}

// One more reference on a slot: 0, -EINVAL (bad), -ENOENT (free), or
// -EAGAIN when the extended table is needed and absent.
int slot_inc(swap_cluster* c, unsigned idx) {
    // The caller holds the area's lock and has checked that the table exists.
    u32 w = c->table[idx];
    if (w == SWP_TB_BAD) return -EINVAL;
    if (!tb_counted_word(w)) return w ? -EINVAL : -ENOENT;
    unsigned f = tb_field(w);
    // A count of zero is a valid start only for a cached folio, which holds the slot by itself.
    // Any other word without a count has nobody to take a reference from.
    if (!f && !tb_cached(w)) return -ENOENT;
    if (f < 14) {
        c->table[idx] = w + (1u << SWP_TB_COUNT_SHIFT);
    } else if (f == 14) {
        // Nothing has been changed yet, so the caller can drop the lock, get a table and simply
        // try again.
        if (!c->ext) return -EAGAIN;
        c->ext[idx] = 15;
        // The field holds 14 here, and 14 | 15 is 15, so the OR alone switches the slot to its ext
        // count.
        c->table[idx] = w | (SWP_TB_COUNT_EXT << SWP_TB_COUNT_SHIFT);
    } else {
        c->ext[idx]++;
    }
    return 0;
}

// One reference less; returns the new count.
unsigned slot_dec(swap_cluster* c, unsigned idx) {
    u32 w = c->table[idx];
    unsigned f = tb_field(w);
    if (f == SWP_TB_COUNT_EXT) {
        // The way back from the ext table: 16 becomes 15 there, but 15 becomes 14 in the slot
        // word, with the ext entry cleared so that the table can be found empty.
        if (c->ext[idx] == 15) {
            c->ext[idx] = 0;
            c->table[idx] = (w & ~(0xfu << SWP_TB_COUNT_SHIFT)) | (14u << SWP_TB_COUNT_SHIFT);
            ext_free_if_empty(c);
            return 14;
        }
        return --c->ext[idx];
    }
    c->table[idx] = w - (1u << SWP_TB_COUNT_SHIFT);
    // A table may have been installed for a slot at 14 that never went on to 15. Dropping to 13 is
    // the point where such a table is given up, unless another slot uses it.
    if (f - 1 == 13) ext_free_if_empty(c);
    return f - 1;
}

// The state names the list the cluster is on, so both change together under the area's lock. An
// isolated cluster may be passed too: its link was reinitialised when it was taken off.
void cluster_move(swap_cluster* c, list_head* to, u8 state) {
    list_del_init(&c->link);
    list_add_tail(&c->link, to);
    c->state = state;
}

void cluster_free(swap_device* d, swap_cluster* c) {
    // On a discarding area the cluster keeps its table and waits on its own list. cluster_usable
    // rejects this state, so no slot is handed out before discard_scheduled is through with it.
    // Once SWP_WRITEOK is cleared the discard is skipped.
    if ((d->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
        cluster_move(c, &d->discard_clusters, CLUSTER_DISCARD);
        schedule_work(&d->discard_work);
        return;
    }
    table_free(c->table);
    c->table = nullptr;
    c->order = 0;
    cluster_move(c, &d->free_clusters, CLUSTER_FREE);
}

// A scanned cluster goes to the list its count asks for.
void cluster_relocate(swap_device* d, swap_cluster* c) {
    if (c->state == CLUSTER_DISCARD) return;
    if (!c->count) {
        if (c->state != CLUSTER_FREE) cluster_free(d, c);
    } else if (c->count == SWAPFILE_CLUSTER) {
        // A cluster with, say, 200 slots in use goes to the frag list after a scan, even if it
        // came from the nonfull list. It returns to nonfull only when one of its slots is freed.
        cluster_move(c, &d->full_clusters, CLUSTER_FULL);
    } else {
        cluster_move(c, &d->frag_clusters[0], CLUSTER_FRAG);
    }
}

// Frees a run of slots of one locked cluster whose last reference went.
void slots_free_run(swap_device* d, swap_cluster* c, unsigned long offset, unsigned n) {
    // swap_slots_put flushes without checking whether it has gathered a run, so an empty one is
    // normal here.
    if (!n) return;
    unsigned idx = (unsigned)(offset % SWAPFILE_CLUSTER);
    c->count = (u16)(c->count - n);
    for (unsigned i = 0; i < n; i++) {
        c->table[idx + i] = 0;
        zswap_drop_slot(swp_entry((unsigned)d->type, offset + i));
    }
    atomic_add((int)n, &free_swap_pages);
    // The off-list bit is looked at before the subtraction, but swap_avail_add must run after it:
    // it compares the usage with d->pages and would leave a still full area off the list. It takes
    // swap_lock inside d->lock, an order the other paths have to respect.
    int was = atomic_read(&d->inuse_pages);
    atomic_sub((int)n, &d->inuse_pages);
    if (was & SWAP_USAGE_OFFLIST_BIT) swap_avail_add(d, false);
    if (c->state == CLUSTER_ISOLATED) return;  // its scanner places it
    // An empty cluster is freed, and one from the full or frag list becomes nonfull, where
    // allocation looks earlier. A cluster already on the nonfull list keeps its place.
    if (!c->count)
        cluster_free(d, c);
    else if (c->state != CLUSTER_NONFULL)
        cluster_move(c, &d->nonfull_clusters[0], CLUSTER_NONFULL);
}

// Drops a reference on n slots of one cluster (locked); true when a cached
// slot lost its last reference.
bool swap_slots_put(swap_device* d, unsigned long offset, unsigned n) {
    // Neighbouring slots that lose their last reference are gathered and freed in one go. With
    // counts 1, 1, 2, 1 on uncached slots 10 to 13, slots 10 and 11 are freed together on reaching
    // 12, slot 12 drops to 1, and slot 13 is freed after the loop.
    swap_cluster* c = swap_cluster_of(d, offset);
    bool cached_zero = false;
    unsigned long run_start = 0;
    unsigned run = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned long off = offset + i;
        unsigned idx = (unsigned)(off % SWAPFILE_CLUSTER);
        // Looked up afresh for each slot, because freeing a run can empty the cluster and take its
        // table away.
        u32 w = c->table ? c->table[idx] : 0;
        long cnt = word_count(c, idx);
        if (cnt <= 0) {
            WARN_ON_ONCE(1);
            continue;
        }
        // A cached slot is not freed at its last reference, as the folio still occupies it. It
        // falls to zero through slot_dec instead, and the result tells the caller to try the
        // folio.
        if (cnt == 1 && !tb_cached(w)) {
            // A gap can arise when a slot in between was skipped by the warning above.
            if (run && run_start + run != off) {
                slots_free_run(d, c, run_start, run);
                run = 0;
            }
            if (!run) run_start = off;
            run++;
            continue;
        }
        slots_free_run(d, c, run_start, run);
        run = 0;
        if (!slot_dec(c, idx) && tb_cached(c->table[idx])) cached_zero = true;
    }
    slots_free_run(d, c, run_start, run);
    return cached_zero;
}

// Takes the first cluster of a list, with a table.
swap_cluster* cluster_isolate_first(swap_device* d, list_head* list) {
    if (list_empty(list)) return nullptr;
    swap_cluster* c = list_first_entry(list, swap_cluster, link);
    u8 was = c->state;
    list_del_init(&c->link);
    // From here the cluster is on no list, and this state keeps others off while the lock is
    // dropped: try_hinted refuses it and slots_free_run leaves its placing to the scanner.
    c->state = CLUSTER_ISOLATED;
    if (was == CLUSTER_FREE && !c->table) {
        c->table = table_alloc(__GFP_HIGH | __GFP_NOWARN | __GFP_NOMEMALLOC | GFP_ATOMIC);
        if (!c->table) {
            // The atomic attempt failed, so the lock is released for an allocation that may sleep.
            // The table is checked again afterwards, and a surplus one is given back.
            spin_unlock(&d->lock);
            u32* t = table_alloc(GFP_KERNEL | __GFP_HIGH | __GFP_NOMEMALLOC);
            spin_lock(&d->lock);
            if (c->table) {
                table_free(t);
            } else {
                c->table = t;
            }
        }
        if (!c->table) {
            cluster_move(c, &d->free_clusters, CLUSTER_FREE);
            return nullptr;
        }
    }
    return c;
}

// A hint is only a guess, and its cluster may have moved on since. A free cluster without a table
// is refused as well, because the hinted path allocates none.
bool cluster_usable(swap_cluster* c) {
    return (c->state == CLUSTER_FREE || c->state == CLUSTER_NONFULL || c->state == CLUSTER_FRAG) && c->table;
}

void store_hint(swap_device* d, unsigned long next) {
    // SWP_SOLIDSTATE areas use the hint above; others keep one in the area itself, if they have
    // the field set up. A next of 0 clears the hint.
    if (d->flags & SWP_SOLIDSTATE) {
        irq_save_guard g;
        swap_cpu_hint.area = d;
        swap_cpu_hint.offset = next;
    } else if (d->shared_hint) {
        *d->shared_hint = next;
    }
}

// Scans an isolated, locked cluster from offset start for one slot for f;
// the cluster is relocated before the lock is given back.
bool cluster_scan(swap_device* d, swap_cluster* c, unsigned long start, folio* f) {
    unsigned long base = cluster_base(d, c);
    unsigned long last = base + SWAPFILE_CLUSTER - 1;
    bool taken = false;
    unsigned long next = 0;
    // An empty cluster is filled from its first slot, whatever offset the hint gave.
    if (!c->count) start = base;
    for (unsigned long s = start; s <= last && c->count < SWAPFILE_CLUSTER; s++) {
        u32 w = c->table[s - base];
        // When swap is nearly full, a slot held only by a cached folio is worth taking back. The
        // lock is dropped because releasing the folio's slot takes it again; afterwards table,
        // state and word must all be read anew.
        if (w && tb_cached(w) && !tb_field(w) && swap_nearly_full()) {
            spin_unlock(&d->lock);
            swap_try_reclaim_cached(d, s, 1);
            spin_lock(&d->lock);
            if (!c->table || c->state != CLUSTER_ISOLATED) return false;
            w = c->table[s - base];
        }
        if (w) continue;
        // Checked for each candidate slot, as swapoff may have cleared SWP_WRITEOK while the lock
        // was released.
        if (!(d->flags & SWP_WRITEOK) || WARN_ON_ONCE(!f)) break;
        unsigned long e = swp_entry((unsigned)d->type, s);
        swap_cache_insert_folio(c, f, e);
        if (!c->count) c->order = 0;
        c->count++;
        int inuse = atomic_add_return(1, &d->inuse_pages);
        // This was the area's last slot, so it leaves the list of available areas.
        // swap_avail_remove compares the usage again and does nothing if it has changed since.
        if ((unsigned long)inuse == d->pages) {
            swap_avail_remove(d, false);
            if (swap_nearly_full()) schedule_work(&d->reclaim_work);
        }
        atomic_sub(1, &free_swap_pages);
        taken = true;
        // The hint stays inside the cluster: taking slot 300 of the cluster 256 to 511 gives 301,
        // while taking 511 or filling the cluster gives 0.
        next = c->count == SWAPFILE_CLUSTER || s + 1 > last ? 0 : s + 1;
        break;
    }
    cluster_relocate(d, c);
    if (taken) store_hint(d, next);
    return taken;
}

// The cluster of a hinted offset, isolated, when it can serve.
bool try_hinted(swap_device* d, unsigned long offset, folio* f) {
    if (!offset || offset >= d->max) return false;
    swap_cluster* c = swap_cluster_of(d, offset);
    if (!cluster_usable(c)) return false;
    list_del_init(&c->link);
    c->state = CLUSTER_ISOLATED;
    return cluster_scan(d, c, offset, f);
}

bool cluster_list_alloc(swap_device* d, list_head* list, folio* f, bool every) {
    // Bounded by the clusters the list held: each is relocated elsewhere
    // or back to its tail.
    unsigned long tries = (d->max + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
    // With every set, a cluster that yields nothing is followed by the next; otherwise only the
    // first one is tried. An area of 1000 slots allows four tries.
    while (tries--) {
        swap_cluster* c = cluster_isolate_first(d, list);
        if (!c) return false;
        if (cluster_scan(d, c, cluster_base(d, c), f)) return true;
        if (!every) return false;
    }
    return false;
}

void swap_reclaim_full_list(swap_device* d, bool force) {
    // Forced, as many clusters are visited as the used slots could fill: 1000 in use gives 3. The
    // mask strips the off-list bit from the usage. Unforced, it is one cluster.
    unsigned long n = force ? (atomic_read(&d->inuse_pages) & SWAP_USAGE_COUNT_MASK) / SWAPFILE_CLUSTER : 1;
    while (n--) {
        if (list_empty(&d->full_clusters)) return;
        swap_cluster* c = list_first_entry(&d->full_clusters, swap_cluster, link);
        list_del_init(&c->link);
        c->state = CLUSTER_ISOLATED;
        unsigned long base = cluster_base(d, c);
        for (unsigned long s = base; s < base + SWAPFILE_CLUSTER && s < d->max; s++) {
            // The lock is dropped further down in this loop, so the table is checked again for
            // each slot.
            if (!c->table) break;
            u32 w = c->table[s - base];
            if (!tb_cached(w) || tb_field(w)) continue;
            spin_unlock(&d->lock);
            long r = swap_try_reclaim_cached(d, s, 1);
            spin_lock(&d->lock);
            // A freed folio of r slots is stepped over as a whole; the loop's own increment adds
            // the last one.
            if (r > 0) s += (unsigned long)r - 1;
        }
        // A cluster that is still full goes to the tail of the full list, so the next call starts
        // with another one.
        if (c->state == CLUSTER_ISOLATED) cluster_relocate(d, c);
    }
}

bool area_alloc(swap_device* d, folio* f) {
    spinlock_guard g(&d->lock);
    // The order of the lists decides how slots are spread. Partly used clusters come before free
    // ones, except on a discarding area, where the free list comes first. Frag clusters are the
    // last resort, after a reclaim of one full cluster if swap is nearly full.
    if (!(d->flags & SWP_SOLIDSTATE) && d->shared_hint && try_hinted(d, *d->shared_hint, f)) return true;
    if ((d->flags & SWP_PAGE_DISCARD) && cluster_list_alloc(d, &d->free_clusters, f, false)) return true;
    if (cluster_list_alloc(d, &d->nonfull_clusters[0], f, true)) return true;
    if (!(d->flags & SWP_PAGE_DISCARD) && cluster_list_alloc(d, &d->free_clusters, f, false)) return true;
    if (swap_nearly_full()) swap_reclaim_full_list(d, false);
    return cluster_list_alloc(d, &d->frag_clusters[0], f, false);
}

// Fails once users_live is cleared. Each success has to be matched by release_swap_device.
bool area_get(swap_device* d) {
    spinlock_guard g(&swap_lock);
    if (!d->users_live) return false;
    d->users++;
    return true;
}

// Discards the clusters waiting for it; true when any was handled.
bool discard_scheduled(swap_device* d) {
    bool any = false;
    spin_lock(&d->lock);
    while (!list_empty(&d->discard_clusters)) {
        swap_cluster* c = list_first_entry(&d->discard_clusters, swap_cluster, link);
        list_del_init(&c->link);
        // The discard runs without the lock, so the cluster is isolated to keep it from being
        // allocated meanwhile.
        c->state = CLUSTER_ISOLATED;
        unsigned long base = cluster_base(d, c);
        spin_unlock(&d->lock);
        // Piece by piece through the extent map.
        for (rb_tree_node* n = rb_first(&d->extents); n; n = rb_next(n)) {
            swap_disk_extent* x = rb_entry(n, swap_disk_extent, node);
            // The cluster is clipped to each extent. For slots 256 to 511 and an extent of 100
            // pages from page 300, lo is 300 and hi is 400: 100 pages, or 800 sectors of 512
            // bytes.
            unsigned long lo = max(base, (unsigned long)x->start_page);
            unsigned long hi = min(base + SWAPFILE_CLUSTER, (unsigned long)x->start_page + x->nr_pages);
            if (lo >= hi) continue;
            u64 block = x->start_block + (lo - x->start_page);
            // A failed discard ends the walk for this cluster only; the cluster still becomes free
            // below.
            if (blkdev_issue_discard(d->bdev_, block * 8, (u64)(hi - lo) * 8, GFP_NOIO)) break;
        }
        spin_lock(&d->lock);
        table_free(c->table);
        c->table = nullptr;
        c->order = 0;
        cluster_move(c, &d->free_clusters, CLUSTER_FREE);
        any = true;
    }
    spin_unlock(&d->lock);
    return any;
}

void discard_work_fn(work_item* w) { discard_scheduled(container_of(w, swap_device, discard_work)); }
void reclaim_work_fn(work_item* w) {
    swap_device* d = container_of(w, swap_device, reclaim_work);
    // swap_reclaim_full_list releases and retakes this lock as it goes, but returns with it held,
    // as the guard expects.
    spinlock_guard g(&d->lock);
    swap_reclaim_full_list(d, true);
}
void orphan_work_fn(work_item* w) {
    swap_device* d = container_of(w, swap_device, orphan_work);
    // The work may run after the area has begun to go away, so it needs a reference of its own
    // before touching the cache.
    if (!area_get(d)) return;
    swap_cache_release_orphans(d);
    release_swap_device(d);
}

}  // namespace

// The caller holds d->lock, and all n slots lie in the cluster of offset.
void swap_slots_free_locked(swap_device* d, unsigned long offset, unsigned n) {
    slots_free_run(d, swap_cluster_of(d, offset), offset, n);
}

void swap_area_work_init(swap_device* d) {
    INIT_WORK(&d->discard_work, discard_work_fn);
    INIT_WORK(&d->reclaim_work, reclaim_work_fn);
    INIT_WORK(&d->orphan_work, orphan_work_fn);
}

u32 swap_slot_word(swap_device* d, unsigned long offset) {
    swap_cluster* c = swap_cluster_of(d, offset);
    return c->table ? c->table[offset % SWAPFILE_CLUSTER] : 0;
}

// Without a table the word is silently dropped. No lock is taken here, nor in swap_slot_word.
void swap_slot_word_set(swap_device* d, unsigned long offset, u32 w) {
    swap_cluster* c = swap_cluster_of(d, offset);
    if (c->table) c->table[offset % SWAPFILE_CLUSTER] = w;
}

// The hint is a bare pointer without a reference on the area, so it has to be cleared before the
// area can go.
void swap_cpu_hint_forget(swap_device* d) {
    irq_save_guard g;
    if (swap_cpu_hint.area == d) swap_cpu_hint = {};
}

// Tries the hint, then the available areas by priority, and then runs pending discards and repeats
// once if they freed clusters. Success is read from PG_swapcache on the folio, not from the
// helpers' results. Folios of more than one page get -EAGAIN.
int swap_alloc_for_folio(folio* f) {
    if (folio_nr_pages(f) > 1) return -EAGAIN;
    for (int round = 0; round < 2; round++) {
        swap_device* h;
        unsigned long hoff;
        {
            irq_save_guard g;
            h = swap_cpu_hint.area;
            hoff = swap_cpu_hint.offset;
        }
        if (h && hoff && area_get(h)) {
            {
                spinlock_guard g(&h->lock);
                try_hinted(h, hoff, f);
            }
            release_swap_device(h);
            if (folio_test_flag(f, PG_swapcache)) return 0;
        }
        // A snapshot of the available areas in priority order; equal
        // priorities take turns.
        swap_device* order[MAX_SWAPFILES];
        unsigned n = 0;
        {
            spinlock_guard g(&swap_lock);
            swap_device* d;
            list_for_each_entry(d, &swap_avail_list, avail_node) order[n++] = d;
        }
        for (unsigned k = 0; k < n; k++) {
            swap_device* d = order[k];
            {
                spinlock_guard g(&swap_lock);
                // The snapshot was taken under an earlier hold of swap_lock; an area that has left
                // the list since is passed over.
                if (list_empty(&d->avail_node)) continue;
                list_head* last = &d->avail_node;
                for (list_head* p = last->next; p != &swap_avail_list; p = p->next) {
                    if (list_entry(p, swap_device, avail_node)->prio != d->prio) break;
                    last = p;
                }
                // The area moves behind the last one of equal priority: A(5), B(5), C(3) becomes
                // B, A, C, so the next allocation without a hint starts with B. The snapshot in
                // use keeps its order.
                if (last != &d->avail_node) list_move(&d->avail_node, last);
            }
            if (!area_get(d)) continue;
            area_alloc(d, f);
            release_swap_device(d);
            if (folio_test_flag(f, PG_swapcache)) return 0;
        }
        bool discarded = false;
        for (unsigned t = 0; t < swap_area_count; t++) {
            swap_device* d = swap_areas[t];
            if (!d || (d->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) != (SWP_WRITEOK | SWP_PAGE_DISCARD)) continue;
            if (!area_get(d)) continue;
            discarded |= discard_scheduled(d);
            release_swap_device(d);
        }
        if (!discarded) break;
    }
    return folio_test_flag(f, PG_swapcache) ? 0 : -ENOMEM;
}

namespace {
// Repeats until slot_inc gives a final answer. Only -EAGAIN leads to another round, with an ext
// table allocated outside the lock in between.
int dup_one(unsigned long e) {
    swap_device* d = swap_area_of(e);
    if (!d || swp_offset(e) >= d->max) return -EINVAL;
    unsigned long off = swp_offset(e);
    swap_cluster* c = swap_cluster_of(d, off);
    for (;;) {
        spin_lock(&d->lock);
        int r = c->table ? slot_inc(c, (unsigned)(off % SWAPFILE_CLUSTER)) : -ENOENT;
        if (r != -EAGAIN) {
            spin_unlock(&d->lock);
            if (r == -EINVAL || r == -ENOENT) WARN_ON_ONCE(1);
            return r;
        }
        spin_unlock(&d->lock);
        u32* ext = table_alloc(GFP_ATOMIC | __GFP_NOWARN);
        if (!ext) return -ENOMEM;
        spin_lock(&d->lock);
        // The lock was released, so another caller may have installed a table, or the count may
        // have dropped below 14 and need none. The surplus table is then freed, and the loop looks
        // at the slot again.
        if (!c->ext && c->table && tb_field(c->table[off % SWAPFILE_CLUSTER]) > 13)
            c->ext = ext;
        else
            table_free(ext);
        spin_unlock(&d->lock);
    }
}
}  // namespace

int swap_entry_dup_for_folio(folio* f) { return dup_one(f->page_.private_); }
int swap_entry_dup(unsigned long e) { return dup_one(e); }

// Installs the ext table ahead of time with the caller's gfp flags, where dup_one can only
// allocate atomically. An existing table counts as success too.
int swap_entry_prepare_count_table(unsigned long e, gfp_t gfp) {
    swap_device* d = swap_area_of(e);
    if (!d || swp_offset(e) >= d->max) return -EINVAL;
    u32* ext = table_alloc(gfp);
    if (!ext) return -ENOMEM;
    spinlock_guard g(&d->lock);
    swap_cluster* c = swap_cluster_of(d, swp_offset(e));
    if (!c->ext && c->table)
        c->ext = ext;
    else
        table_free(ext);
    return 0;
}

void swap_entry_put_for_folio(folio*, unsigned long e) {
    swap_device* d = swap_area_of(e);
    if (!d || swp_offset(e) >= d->max) return;
    spinlock_guard g(&d->lock);
    // The result is not needed: a cached slot left without references stays with its folio.
    swap_slots_put(d, swp_offset(e), 1);
}

void swap_entries_release_range(unsigned long e, unsigned long n) {
    swap_device* d = swap_area_of(e);
    if (!d || WARN_ON_ONCE(swp_offset(e) + n > d->max)) return;
    unsigned long off = swp_offset(e), end = off + n;
    while (off < end) {
        // Each pass stays within one cluster, as swap_slots_put requires: 10 slots from 250 are
        // split into 250 to 255 and 256 to 259. The lock is released between passes.
        unsigned long stop = min(end, (off / SWAPFILE_CLUSTER + 1) * SWAPFILE_CLUSTER);
        bool reclaim;
        {
            spinlock_guard g(&d->lock);
            reclaim = swap_slots_put(d, off, (unsigned)(stop - off));
        }
        if (reclaim) {
            // A folio someone else has locked, or under writeback, keeps
            // its slot with no reference left: the slot is handed to the
            // area's worker and goes once the folio is free, not at some
            // later shortage.
            for (unsigned long o = off; o < stop; o++) {
                // Flags 6 let an unmapped folio go, and a mapped one only when swap is nearly
                // full. This runs after the lock above is dropped, because the reclaim takes it
                // itself.
                long r = swap_try_reclaim_cached(d, o, 6);
                if (r > 0) o += (unsigned long)r - 1;
                if (r < 0) swap_orphan_slot_note(d, o);
            }
        }
        off = stop;
    }
}

void swap_orphans_note(unsigned long e) {
    swap_device* d = swap_area_of(e);
    if (!d) return;
    swap_orphan_slot_note(d, swp_offset(e));
}

void swap_orphan_slot_note(swap_device* d, unsigned long offset) {
    {
        spinlock_guard g(&d->lock);
        bool noted = false;
        // A slot is noted once only. When the array is full, the overflow flag records that some
        // slot is not listed, and the work is scheduled in either case.
        for (unsigned i = 0; i < d->orphan_count && !noted; i++) noted = d->orphan_slots[i] == offset;
        if (!noted && d->orphan_count < sizeof(d->orphan_slots) / sizeof(d->orphan_slots[0]))
            d->orphan_slots[d->orphan_count++] = offset;
        else if (!noted)
            d->orphan_overflow = true;
    }
    schedule_work(&d->orphan_work);
}

int swap_entry_count(unsigned long e) {
    swap_device* d = swap_area_of(e);
    if (!d || swp_offset(e) >= d->max || !d->clusters) return 0;
    spinlock_guard g(&d->lock);
    long c = word_count(swap_cluster_of(d, swp_offset(e)), (unsigned)(swp_offset(e) % SWAPFILE_CLUSTER));
    // A bad slot is reported as 0, the same as a free one.
    return c < 0 ? 0 : (int)c;
}

// The folio must be locked by the caller. A single slot that still has a reference keeps the whole
// folio in the cache.
bool folio_release_swap_if_unused(folio* f) {
    if (!folio_test_flag(f, PG_swapcache) || folio_test_writeback(f)) return false;
    unsigned long e = f->page_.private_;
    swap_device* d = swap_area_of(e);
    if (!d) return false;
    {
        spinlock_guard g(&d->lock);
        for (unsigned long i = 0; i < folio_nr_pages(f); i++)
            if (word_count(swap_cluster_of(d, swp_offset(e) + i), (unsigned)((swp_offset(e) + i) % SWAPFILE_CLUSTER)))
                return false;
    }
    swap_cache_remove_folio(f);
    // The copy in the slot is given up, so memory holds the only one; the dirty flag makes a later
    // reclaim write it out again.
    folio_set_flag(f, PG_dirty);
    return true;
}

// Returns the folio's page count if its slots were released, the negated count if a folio was
// found but kept, and 0 if none was found.
long swap_try_reclaim_cached(swap_device* d, unsigned long offset, unsigned flags) {
    unsigned long e = swp_entry((unsigned)d->type, offset);
    for (int tries = 0; tries < 4; tries++) {
        folio* f = swapcache_lookup_folio(e);
        if (!f) return 0;
        long n = (long)folio_nr_pages(f), ret = -n;
        if (!folio_lock_try(f)) {
            folio_put(f);
            return ret;
        }
        // Between lookup and lock the folio may have left the cache or got another entry, so its
        // identity is checked again and the lookup repeated, four times at most. A large folio is
        // compared by its first slot: with 4 pages, the low two bits of the entry are masked off.
        if (!folio_test_swapbacked(f) || !folio_test_flag(f, PG_swapcache) || f->page_.private_ != (e & ~((unsigned long)n - 1))) {
            folio_unlock(f);
            folio_put(f);
            continue;
        }
        bool go;
        // Flag 1 always tries. Flag 2 wants an unmapped folio, and flag 4 relaxes that when swap
        // is nearly full. With none of these, only a shortage makes it try.
        if (flags & 1)
            go = true;
        else if (flags & 2)
            go = !folio_mapped(f) || ((flags & 4) && swap_nearly_full());
        else
            go = swap_nearly_full();
        if (go && folio_release_swap_if_unused(f)) ret = n;
        folio_unlock(f);
        folio_put(f);
        return ret;
    }
    return 0;
}

int swap_mark_bad_slot(swap_device* d, swap_cluster* clusters, unsigned long offset, bool beyond_end) {
    // Slot 0 and slots beyond the end are marked without lowering d->pages; any other bad slot
    // takes one page off the usable number.
    if (!beyond_end) {
        if (offset >= d->max) return 0;
        if (offset) d->pages--;
    }
    if (!d->pages) {
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    swap_cluster* c = &clusters[offset / SWAPFILE_CLUSTER];
    if (!c->table && !(c->table = table_alloc(GFP_KERNEL))) return -ENOMEM;
    u32 old = c->table[offset % SWAPFILE_CLUSTER];
    c->table[offset % SWAPFILE_CLUSTER] = SWP_TB_BAD;
    // A word that is already set means the same slot was named twice, which fails the call.
    if (old) {
        printk(KERN_WARNING "Duplicated bad slot offset %d\n", (int)offset);
        return -EINVAL;
    }
    // Bad slots count as used, so a cluster reaches 256 and is treated as full once its good slots
    // are taken. Marking has to happen before the cluster is put on a list.
    c->count++;
    WARN_ON_ONCE(c->count > SWAPFILE_CLUSTER || !list_empty(&c->link));
    return 0;
}

// Frees every cluster's tables at teardown; a table may hold only bad marks.
void swap_clusters_free(swap_device* d) {
    unsigned long nr = (d->max + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
    for (unsigned long k = 0; k < nr && d->clusters; k++) {
        swap_cluster* c = &d->clusters[k];
        if (c->table) {
            unsigned bad = 0;
            for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++) bad += c->table[i] == SWP_TB_BAD;
            // At teardown each slot must have been freed, so the bad marks alone have to account
            // for the cluster's count.
            WARN_ON_ONCE(bad != c->count);
        }
        table_free(c->table);
        table_free(c->ext);
    }
}

void swap_avail_remove(swap_device* d, bool for_swapoff) {
    spinlock_guard g(&swap_lock);
    if (for_swapoff) {
        d->flags &= ~SWP_WRITEOK;
        usage_or(&d->inuse_pages, (int)SWAP_USAGE_OFFLIST_BIT);
    } else {
        int pages = (int)d->pages;
        // The bit is set only if the usage still equals d->pages exactly. A slot freed in the
        // meantime, or a bit already set, makes the exchange fail and leaves the list alone.
        if (atomic_cmpxchg(&d->inuse_pages, pages, pages | (int)SWAP_USAGE_OFFLIST_BIT) != pages) return;
    }
    list_del_init(&d->avail_node);
}

void swap_avail_add(swap_device* d, bool for_swapon) {
    spinlock_guard g(&swap_lock);
    if (for_swapon)
        d->flags |= SWP_WRITEOK;
    else if (!(d->flags & SWP_WRITEOK))
        return;
    int v = atomic_read(&d->inuse_pages);
    // Without the off-list bit the area is on the list already.
    if (!(v & SWAP_USAGE_OFFLIST_BIT)) return;
    usage_andnot(&d->inuse_pages, (int)SWAP_USAGE_OFFLIST_BIT);
    int pages = (int)d->pages;
    // The area may be full at this point, so the bit is put back and the area stays off the list.
    // If a slot is freed just then, the exchange fails and the area is added after all.
    if (atomic_read(&d->inuse_pages) == pages &&
        atomic_cmpxchg(&d->inuse_pages, pages, pages | (int)SWAP_USAGE_OFFLIST_BIT) == pages)
        return;
    if (!list_empty(&d->avail_node)) return;
    swap_device* x;
    list_for_each_entry(x, &swap_avail_list, avail_node) {
        // The list runs from high to low priority, and a newcomer goes behind its equals: adding a
        // 3 to 5, 3, 1 places it just before the 1.
        if (x->prio < d->prio) {
            list_add_tail(&d->avail_node, &x->avail_node);
            return;
        }
    }
    list_add_tail(&d->avail_node, &swap_avail_list);
}
