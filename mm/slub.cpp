// The slab allocator core: slabs cut into slots chained through free
// pointers, one partial list per cache, and in front of them per-CPU
// sheaves (arrays of free objects) with a depot of spare sheaves.
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/rcupdate.h>
#include <orvex/gfp.h>
#include <orvex/mmzone.h>
#include <orvex/string.h>
#include <orvex/utility.h>
#include <orvex/workqueue.h>

#include "mm_internal.h"
#include "slab.h"

#include <orvex/percpu.h>

namespace {

// Hands out and takes back objects through two layers. An allocation pops from the processor's
// main sheaf; when that is empty it tries the spare, a full sheaf of the depot and a freshly
// filled one, and falls back to a slot of a partial or new slab. A free takes the mirrored path.
// The busy flag guards the processor's sheaves, and disabled interrupts guard the depot and the
// slab lists. An object in a sheaf still counts as in use in its slab, so sheaves must be flushed
// before empty slabs can be found.
constexpr unsigned int DEPOT_MAX_FULL = 10;
// A batch of this many pointers is kept on the stack, 128 bytes in all.
constexpr unsigned int FLUSH_BATCH = 32;

// The shared, permanently empty sheaf of caches without sheaves.
sheaf_record bootstrap_sheaf;

inline bool slab_is_pfmemalloc(const slab* sl) { return sl->flags & SLAB_PFMEMALLOC; }

// Flag, link and count must change together, so callers keep interrupts off, except at start-up.
// Allocation walks from the head, so a slab added at the tail is reached last.
inline void add_partial(kmem_cache_node* n, slab* sl, bool tail) {
    sl->flags |= SLAB_ON_PARTIAL;
    if (tail) list_add_tail(&sl->partial_link, &n->partial);
    else list_add(&sl->partial_link, &n->partial);
    n->nr_partial++;
}

inline void remove_partial(kmem_cache_node* n, slab* sl) {
    list_del(&sl->partial_link);
    sl->flags &= ~SLAB_ON_PARTIAL;
    n->nr_partial--;
}

// The pages of a destroy-by-RCU cache go back after a grace period: a
// lock-free reader may still look at an object of the slab.  The record's
// list link carries the callback, its counter word the order.
void slab_free_after_rcu(rcu_head* head) {
    // The callback head was laid over partial_link, so the slab is found from that member.
    slab* sl = container_of((list_head*)head, slab, partial_link);
    unsigned int order = (unsigned int)sl->counters;
    sl->partial_link.next = sl->partial_link.prev = nullptr;
    sl->counters = 0;
    __free_pages(slab_page(sl), order);
}

// The caller has already taken the slab, with no object in use, off the partial list. The slab
// fields are cleared here because they share their memory with the page record.
void slab_discard(kmem_cache* s, slab* sl) {
    page* p = slab_page(sl);
    unsigned int order = folio_order_of(p);
    sl->flags &= ~(SLAB_PFMEMALLOC | SLAB_ON_PARTIAL);
    sl->slab_cache = nullptr;
    sl->partial_link.next = sl->partial_link.prev = nullptr;
    sl->freelist = nullptr;
    sl->counters = 0;
    // Once the type is gone virt_to_slab gives null for these addresses, so a late free is
    // reported instead of being put on a freed slab.
    page_clear_type(p);
    mod_node_page_state(&contig_page_data,
                        (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        -(long)(PAGE_SIZE << order));
    if (s->flags & SLAB_TYPESAFE_BY_RCU) {
        // The callback receives nothing but the head, so the order travels in the counter word,
        // which was cleared above.
        sl->counters = order;
        call_rcu((rcu_head*)&sl->partial_link, slab_free_after_rcu);
        return;
    }
    __free_pages(p, order);
}

inline bool gfp_may_use_reserves(gfp_t gfp) { return gfp_pfmemalloc_allowed(gfp); }

}  // namespace

// --- New slabs -------------------------------------------------------------

static slab* slab_new(kmem_cache* s, gfp_t gfp, int, bool may_spin) {
    gfp = slab_fix_flags(gfp);
    WARN_ONCE(s->ctor && (gfp & __GFP_ZERO), "__GFP_ZERO on a cache with a constructor\n");
    gfp_t flags = (gfp & gfp_allowed_mask & 0x3bece0u) | s->allocflags;
    u32 oo = s->oo;
    // The first attempt may fail quietly, since a smaller order is tried next. When the preferred
    // order is above the minimum, the flags are cut further so that this attempt neither reclaims
    // nor uses reserves.
    gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if ((flags & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
        first = (flags & ~(__GFP_RECLAIM | __GFP_NOFAIL | __GFP_NORETRY | __GFP_NOWARN | __GFP_NOMEMALLOC)) |
                __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    page* p = may_spin ? alloc_pages(first, oo_order(oo)) : alloc_frozen_pages_nolock(first, 0, oo_order(oo));
    if (!p) {
        // The fallback is the smallest order that holds one object, with the caller's own flags.
        // With 4 KiB pages and 1024-byte slots, an order-1 slab of 8 objects becomes an order-0
        // slab of 4.
        oo = s->min;
        p = may_spin ? alloc_pages(flags, oo_order(oo)) : alloc_frozen_pages_nolock(flags, 0, oo_order(oo));
        if (!p) return nullptr;
    }
    // Frozen pages come with a reference count of zero, unlike those of alloc_pages.
    if (!may_spin) set_page_count(p, 1);
    // Read before the slab fields are written, because they overwrite the page's list words.
    bool reserve = (unsigned long)p->lru.next & PAGE_RESERVE_MARK;
    slab* sl = (slab*)p;
    page_set_type(p, PGTY_slab);
    if (reserve) sl->flags |= SLAB_PFMEMALLOC;
    sl->slab_cache = s;
    sl->partial_link.next = sl->partial_link.prev = nullptr;
    sl->freelist = nullptr;
    slab_set_counters(sl, 0, oo_objects(oo));
    mod_node_page_state(&contig_page_data,
                        (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        (long)(PAGE_SIZE << oo_order(oo)));
    return sl;
}

// Hands out the first `count` slots of a fresh slab, chains the rest.
static unsigned int slab_take_from_new(kmem_cache* s, slab* sl, void** array, unsigned int count) {
    // The slab is still private here, so constructors and chaining run with interrupts as the
    // caller had them; only the publishing at the end turns them off.
    unsigned int objects = slab_objects(sl);
    unsigned int n = min(count, objects);
    char* start = (char*)slab_address(sl);
    for (unsigned int i = 0; i < n; i++) {
        void* p = start + i * s->size;
        if (s->ctor) s->ctor(p);
        array[i] = p;
    }
    void* prev = nullptr;
    // Built from the last slot down, so the free list ends up in address order: with 8 slots and
    // one handed out, it runs from slot 1 to slot 7.
    for (unsigned int i = objects; i-- > n;) {
        void* p = start + i * s->size;
        if (s->ctor) s->ctor(p);
        // The pointer is written after the constructor has run, which could otherwise overwrite it
        // where the free pointer lies inside the object.
        set_freepointer(s, p, prev);
        prev = p;
    }
    irq_save_guard irqs;
    sl->freelist = prev;
    slab_set_counters(sl, n, objects);
    // A slab handed out completely stays off the list; slab_free_slow puts it there when the first
    // object returns.
    if (n < objects) add_partial(s->node, sl, false);
    return n;
}

static void* slab_alloc_one(gfp_t gfp, kmem_cache* s, int node) {
    kmem_cache_node* n = s->node;
    // Read without a guard, so it is a hint. If the list has emptied meanwhile, the walk finds
    // nothing and a new slab is made.
    if (n->nr_partial) {
        irq_save_guard irqs;
        list_head* pos;
        list_for_each(pos, &n->partial) {
            slab* sl = container_of(pos, slab, partial_link);
            // Slabs from the emergency reserves serve only callers entitled to those reserves.
            if (slab_is_pfmemalloc(sl) && !gfp_may_use_reserves(gfp)) continue;
            void* obj = sl->freelist;
            sl->freelist = get_freepointer(s, obj);
            slab_set_counters(sl, slab_inuse(sl) + 1, slab_objects(sl));
            // A slab is on the partial list only while it has a free slot, which is why the
            // free-list head above is used without a null test.
            if (!sl->freelist) remove_partial(n, sl);
            return obj;
        }
    }
    slab* sl = slab_new(s, gfp, node, true);
    if (!sl) return nullptr;
    void* obj;
    slab_take_from_new(s, sl, &obj, 1);
    return obj;
}

// Collects between min_n and max_n objects into array and returns the count. A result below min_n
// means memory ran out; the objects collected so far are then the caller's to give back.
static unsigned int slab_refill_objects(kmem_cache* s, void** array, gfp_t gfp, unsigned int min_n,
                                        unsigned int max_n) {
    kmem_cache_node* n = s->node;
    unsigned int collected = 0;
    if (n->nr_partial) {
        irq_save_guard irqs;
        list_head *pos, *tmp;
        list_for_each_safe(pos, tmp, &n->partial) {
            if (collected >= max_n) break;
            slab* sl = container_of(pos, slab, partial_link);
            if (slab_is_pfmemalloc(sl) && !gfp_may_use_reserves(gfp)) continue;
            unsigned int f = slab_objects(sl) - slab_inuse(sl);
            // Past the minimum a slab is taken only if its free objects fit completely. With min_n
            // 4, max_n 10 and 6 collected, a slab with 4 free is used and one with 5 ends the
            // walk.
            if (collected >= min_n && collected + f > max_n) break;
            unsigned int taken = 0;
            while (sl->freelist && collected < max_n) {
                void* obj = sl->freelist;
                sl->freelist = get_freepointer(s, obj);
                array[collected++] = obj;
                taken++;
            }
            slab_set_counters(sl, slab_inuse(sl) + taken, slab_objects(sl));
            if (!sl->freelist) remove_partial(n, sl);
        }
    }
    while (collected < min_n) {
        slab* sl = slab_new(s, gfp, -1, true);
        if (!sl) break;
        // Slots of the new slab beyond max_n are not lost: they stay on its free list and the slab
        // joins the partial list.
        collected += slab_take_from_new(s, sl, array + collected, max_n - collected);
    }
    return collected;
}

// Returns a chain head..tail of `cnt` objects of one slab.
static void slab_free_slow(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt) {
    kmem_cache_node* n = s->node;
    bool discard = false;
    {
        irq_save_guard irqs;
        void* prior = sl->freelist;
        // The whole chain goes in front of the old free list with one store, whatever its length.
        set_freepointer(s, tail, prior);
        sl->freelist = head;
        unsigned int inuse = slab_inuse(sl) - cnt;
        slab_set_counters(sl, inuse, slab_objects(sl));
        // Empty slabs are kept until the list holds min_partial slabs, which saves page traffic
        // when use goes up and down. A slab with a single slot can become empty without ever
        // having been listed, hence the flag test below.
        if (!inuse && n->nr_partial >= s->min_partial) {
            if (sl->flags & SLAB_ON_PARTIAL) remove_partial(n, sl);
            discard = true;
        } else if (!prior) {
            add_partial(n, sl, true);
        }
    }
    // The slab is off the list and has no objects, so nothing else reaches it and it can be
    // returned with interrupts restored.
    if (discard) slab_discard(s, sl);
}

static void free_to_slab(kmem_cache* s, void* obj) {
    // A sheaf mixes objects of many slabs, so the slab is looked up anew for each object.
    slab_free_slow(s, virt_to_slab(obj), obj, obj, 1);
}

// --- Sheaves -----------------------------------------------------------------

static sheaf_record* alloc_empty_sheaf(kmem_cache* s, gfp_t gfp) {
    // __GFP_ZERO is meant for the caller's object. A sheaf needs just its header cleared, as slots
    // at or above size are not read.
    gfp_t g = (gfp & ~__GFP_ZERO) | __GFP_NOWARN;
    sheaf_record* sh = (sheaf_record*)kmalloc(sizeof(sheaf_record) + s->sheaf_capacity * sizeof(void*), g);
    if (!sh) return nullptr;
    memset(sh, 0, sizeof(*sh));
    sh->cache = s;
    return sh;
}

static void free_empty_sheaf(sheaf_record* sh) { kfree(sh); }

// Gives every object of a sheaf back to the slabs.
static void sheaf_flush_unused(kmem_cache* s, sheaf_record* sh) {
    while (sh->size) free_to_slab(s, sh->objects[--sh->size]);
}

// On a shortfall the objects obtained stay in the sheaf and are counted in its size; the caller
// must flush them before dropping the sheaf.
static int refill_sheaf(kmem_cache* s, sheaf_record* sh, gfp_t gfp) {
    unsigned int to_fill = s->sheaf_capacity - sh->size;
    if (!to_fill) return 0;
    unsigned int got = slab_refill_objects(s, &sh->objects[sh->size], gfp, to_fill, to_fill);
    sh->size += got;
    return got < to_fill ? -12 : 0;
}

// Links and counts of the depot change together, so callers of these three helpers hold interrupts
// off.
static inline void depot_put_empty(sheaf_depot* d, sheaf_record* sh) {
    list_add(&sh->barn_list, &d->sheaves_empty);
    d->nr_empty++;
}
static inline void depot_put_full(sheaf_depot* d, sheaf_record* sh) {
    list_add(&sh->barn_list, &d->sheaves_full);
    d->nr_full++;
}
static inline sheaf_record* depot_get(list_head* l, unsigned int* count) {
    if (list_empty(l)) return nullptr;
    sheaf_record* sh = container_of(l->next, sheaf_record, barn_list);
    list_del(&sh->barn_list);
    (*count)--;
    return sh;
}

// Entered with the busy flag set. A non-null result is a main sheaf with at least one object and
// the flag still set; null means the flag has already been cleared, so the caller must not touch
// the sheaves again.
static sheaf_record* sheaf_replace_empty_main(kmem_cache* s, cpu_sheaf_set* pcs, gfp_t gfp, bool may_spin) {
    if (!s->sheaf_capacity || !s->depot) {
        pcs->busy = 0;
        return nullptr;
    }
    if (pcs->spare && pcs->spare->size) {
        orvex::swap(pcs->main, pcs->spare);
        return pcs->main;
    }
    sheaf_depot* d = s->depot;
    sheaf_record* full;
    {
        irq_save_guard irqs;
        full = depot_get(&d->sheaves_full, &d->nr_full);
        // The empty main is traded for a full sheaf, so the depot keeps the same number of sheaves
        // and nothing is allocated.
        if (full) depot_put_empty(d, pcs->main);
    }
    if (full) {
        pcs->main = full;
        return full;
    }
    if (!may_spin) {
        pcs->busy = 0;
        return nullptr;
    }
    // The busy flag stays set while a sheaf is allocated and filled: a
    // nested allocation from this cache (the sheaf itself may come from a
    // kmalloc class whose own sheaf is being replaced) takes the slab path.
    sheaf_record* empty = nullptr;
    if (pcs->spare) {
        empty = pcs->spare;
        pcs->spare = nullptr;
    } else {
        irq_save_guard irqs;
        empty = depot_get(&d->sheaves_empty, &d->nr_empty);
    }
    if (!empty) empty = alloc_empty_sheaf(s, gfp);
    if (!empty) {
        pcs->busy = 0;
        return nullptr;
    }
    // Filling a sheaf is optional work, so it stays out of the reserves and fails quietly; after a
    // null result slab_alloc_node still tries for a single object with the caller's flags.
    if (refill_sheaf(s, empty, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
        sheaf_flush_unused(s, empty);
        free_empty_sheaf(empty);
        pcs->busy = 0;
        return nullptr;
    }
    if (!pcs->main->size) {
        // The drained main is kept as the spare, so the next refill needs no new sheaf.
        if (!pcs->spare) pcs->spare = pcs->main;
        else { irq_save_guard irqs; depot_put_empty(d, pcs->main); }
        pcs->main = empty;
    } else if (!pcs->spare || !pcs->spare->size) {
        if (pcs->spare) { irq_save_guard irqs; depot_put_empty(d, pcs->spare); }
        pcs->spare = empty;
    } else {
        irq_save_guard irqs;
        depot_put_full(d, empty);
    }
    return pcs->main;
}

// The counterpart for frees, with the same rule: non-null is a main sheaf with room and the busy
// flag still set, null means the flag has been cleared.
static sheaf_record* sheaf_replace_full_main(kmem_cache* s, cpu_sheaf_set* pcs, bool may_spin) {
    sheaf_depot* d = s->depot;
    if (!s->sheaf_capacity || !d) {
        pcs->busy = 0;
        return nullptr;
    }
    sheaf_record* empty = nullptr;
    if (!pcs->spare) {
        irq_save_guard irqs;
        empty = depot_get(&d->sheaves_empty, &d->nr_empty);
        if (empty) {
            // Without a spare, the full main becomes the spare and an empty sheaf takes its place.
            pcs->spare = pcs->main;
            pcs->main = empty;
            return empty;
        }
    } else if (pcs->spare->size < s->sheaf_capacity) {
        orvex::swap(pcs->main, pcs->spare);
        return pcs->main;
    } else {
        irq_save_guard irqs;
        // Main and spare are both full here. The full main is traded for an empty sheaf while the
        // depot holds fewer than 10 full ones.
        if (d->nr_full < DEPOT_MAX_FULL && d->nr_empty) {
            empty = depot_get(&d->sheaves_empty, &d->nr_empty);
            depot_put_full(d, pcs->main);
            pcs->main = empty;
            return empty;
        }
    }
    if (pcs->spare && d->nr_full >= DEPOT_MAX_FULL && may_spin) {
        // The depot is big enough: empty the spare into the slabs instead.
        empty = pcs->spare;
        pcs->spare = nullptr;
        // Draining the spare gives an empty sheaf without allocating. It then becomes main below
        // and the full main becomes the spare, so the following frees find room again.
        sheaf_flush_unused(s, empty);
    } else {
        if (!may_spin) {
            pcs->busy = 0;
            return nullptr;
        }
        // Freeing must not wait for memory, so the request gives up at once if none is at hand.
        empty = alloc_empty_sheaf(s, GFP_NOWAIT);
        if (!empty) {
            // No memory for a sheaf: make room in main by flushing a batch.
            while (pcs->main->size >= s->sheaf_capacity) {
                void* batch[FLUSH_BATCH];
                unsigned int k = 0;
                while (k < FLUSH_BATCH && pcs->main->size) batch[k++] = pcs->main->objects[--pcs->main->size];
                for (unsigned int i = 0; i < k; i++) free_to_slab(s, batch[i]);
            }
            return pcs->main;
        }
    }
    irq_save_guard irqs;
    // Places the empty sheaf by what main and spare hold now. It becomes main where main is full
    // and the spare is absent or full too; otherwise it goes to the depot.
    bool main_full = pcs->main->size >= s->sheaf_capacity;
    if (!pcs->spare) {
        pcs->spare = pcs->main;
        pcs->main = empty;
    } else if (main_full && pcs->spare->size >= s->sheaf_capacity) {
        depot_put_full(d, pcs->main);
        pcs->main = empty;
    } else if (main_full) {
        orvex::swap(pcs->main, pcs->spare);
        depot_put_empty(d, empty);
    } else {
        depot_put_empty(d, empty);
    }
    return pcs->main;
}

// --- Allocation and free entry points ---------------------------------------

static inline void slab_post_alloc(kmem_cache* s, void* obj, gfp_t gfp) {
    // Objects with a constructor or in RCU-typesafe slabs keep their contents across a free, so
    // the automatic wiping leaves them alone.
    bool plain = !s->ctor && !(s->flags & SLAB_TYPESAFE_BY_RCU);
    // A free object was zeroed when freed, except that its free pointer may have been written
    // afterwards; clearing that word makes it all zero again.
    if (init_on_free && plain && s->offset < s->inuse) set_freepointer(s, obj, nullptr);
    if ((gfp & __GFP_ZERO) || (init_on_alloc && plain)) memset(obj, 0, s->object_size);
}

void* slab_alloc_node(kmem_cache* s, gfp_t gfp, int node, size_t) {
    if (unlikely(!s)) return nullptr;
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    void* obj = nullptr;
    // A cache without sheaves (the boot caches and those merged into them)
    // always takes the slab path.
    if (likely(s->sheaf_capacity && sheaf_trylock(pcs))) {
        sheaf_record* m = pcs->main;
        // On null the busy flag is already clear; obj then stays null and the slab path below is
        // taken.
        if (unlikely(!m->size)) m = sheaf_replace_empty_main(s, pcs, gfp, true);
        if (likely(m)) {
            obj = m->objects[--m->size];
            pcs->busy = 0;
        }
    }
    if (!obj) obj = slab_alloc_one(gfp, s, node);
    if (unlikely(!obj)) return nullptr;
    slab_post_alloc(s, obj, gfp);
    return obj;
}

static inline void slab_free_wipe(kmem_cache* s, void* obj) {
    if (!init_on_free || s->ctor || (s->flags & SLAB_TYPESAFE_BY_RCU)) return;
    memset(obj, 0, s->object_size);
    // Clears the padding behind the object but steps over a free pointer stored there. An object
    // of 100 bytes in a 128-byte slot has bytes 100 to 127 cleared as well.
    unsigned int rest = s->inuse + (s->offset >= s->inuse ? sizeof(void*) : 0);
    if (rest < s->size) memset((char*)obj + rest, 0, s->size - rest);
}

void slab_free(kmem_cache* s, slab* sl, void* obj) {
    // The wipe comes first: once the object is in a sheaf or on a free list, it may be handed out
    // again.
    slab_free_wipe(s, obj);
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    // Objects of reserve slabs bypass the sheaves, which would give them to callers not entitled
    // to the reserves.
    if (likely(s->sheaf_capacity && !slab_is_pfmemalloc(sl) && sheaf_trylock(pcs))) {
        sheaf_record* m = pcs->main;
        if (unlikely(m->size >= s->sheaf_capacity)) m = sheaf_replace_full_main(s, pcs, true);
        if (likely(m)) {
            m->objects[m->size++] = obj;
            pcs->busy = 0;
            return;
        }
    }
    slab_free_slow(s, sl, obj, obj, 1);
}

u8 slab_post_hooks;

void* kmem_cache_alloc_noprof(kmem_cache* s, gfp_t gfp) {
    return likely(s) ? slab_alloc_fast(s, gfp, -1) : nullptr;
}
void* kmem_cache_alloc_lru_noprof(kmem_cache* s, void*, gfp_t gfp) { return slab_alloc_node(s, gfp, -1, 0); }
void* kmem_cache_alloc_node_noprof(kmem_cache* s, gfp_t gfp, int node) { return slab_alloc_node(s, gfp, node, 0); }

// Out of line so that the common free saves no registers for the report.
static __attribute__((noinline, cold)) void report_foreign_free(kmem_cache* s, void* x) {
    WARN_ONCE(true, "kmem_cache_free: %p is not an object of %s\n", x, s ? s->name : "(null)");
}

void kmem_cache_free(kmem_cache* s, void* x) {
    slab* sl = virt_to_slab(x);
    // An object of another cache is reported and left allocated, so it cannot damage this cache's
    // lists. Creators sharing a merged cache hold the same pointer and pass.
    if (unlikely(!sl || sl->slab_cache != s)) return report_foreign_free(s, x);
    slab_free_fast(s, sl, x);
}

// All or nothing: returns size with p filled, or 0 after giving back what was collected. The
// sheaves are used as they stand and are not refilled here; the remainder comes from the slabs.
int cache_alloc_bulk(kmem_cache* s, gfp_t gfp, size_t size, void** p) {
    size_t i = 0;
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (s->sheaf_capacity && sheaf_trylock(pcs)) {
        while (i < size) {
            sheaf_record* m = pcs->main;
            if (!m->size) {
                if (pcs->spare && pcs->spare->size) {
                    orvex::swap(pcs->main, pcs->spare);
                    continue;
                }
                break;
            }
            p[i++] = m->objects[--m->size];
        }
        pcs->busy = 0;
    }
    if (i < size) {
        unsigned int rest = (unsigned int)(size - i);
        unsigned int got = slab_refill_objects(s, p + i, gfp, rest, rest);
        if (got < rest) {
            slab_free_batch(s, i + got, p);
            return 0;
        }
    }
    // Initialised only when the full count is there, so a failed request does no needless
    // clearing.
    for (size_t k = 0; k < size; k++) slab_post_alloc(s, p[k], gfp);
    return (int)size;
}

// Null entries are skipped. With a null cache each object goes through kfree, so the array may mix
// objects of different caches.
void slab_free_batch(kmem_cache* s, size_t size, void** p) {
    for (size_t i = 0; i < size; i++) {
        if (!p[i]) continue;
        if (s) {
            kmem_cache_free(s, p[i]);
        } else {
            kfree(p[i]);
        }
    }
}

// Frees from any context; never spins.  Objects that cannot go to a sheaf
// are chained on a deferred list and freed to their slabs later.
static void* deferred_frees;
static void flush_deferred_frees() {
    // Takes the whole list in one exchange, so two drainers cannot free the same object. The
    // acquire side pairs with the release of the push, which makes the links readable.
    void* list = __atomic_exchange_n(&deferred_frees, nullptr, __ATOMIC_ACQ_REL);
    while (list) {
        // Read before the free, which may overwrite the word that holds the link.
        void* next = *(void**)list;
        slab* sl = virt_to_slab(list);
        slab_free_slow(sl->slab_cache, sl, list, list, 1);
        list = next;
    }
}

void kfree_nolock(const void* object) {
    if (ZERO_OR_NULL_PTR(object)) return;
    slab* sl = virt_to_slab(object);
    if (!sl) {
        WARN_ONCE(true, "large_kmalloc is not supported by kfree_nolock()");
        return;
    }
    kmem_cache* s = sl->slab_cache;
    void* obj = (void*)object;
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (!slab_is_pfmemalloc(sl) && sheaf_trylock(pcs)) {
        sheaf_record* m = pcs->main;
        // A cache without sheaves has capacity 0 and the shared empty sheaf, so 0 >= 0 leads to
        // the replacement, which refuses and clears the flag.
        if (m->size >= s->sheaf_capacity) m = sheaf_replace_full_main(s, pcs, false);
        if (m) {
            m->objects[m->size++] = obj;
            pcs->busy = 0;
            return;
        }
    }
    // A push without a lock: the object's first word becomes the link, and a failed exchange
    // reloads old and tries again.
    void* old = __atomic_load_n(&deferred_frees, __ATOMIC_RELAXED);
    do {
        *(void**)obj = old;
    } while (!__atomic_compare_exchange_n(&deferred_frees, &old, obj, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    // Without an interrupt-work service the list is drained by the next
    // ordinary free path that runs outside the allocator.
    if (!pcs->busy) flush_deferred_frees();
}

// --- Prefilled sheaves -----------------------------------------------------

sheaf_record* prefill_sheaf_get(kmem_cache* s, gfp_t gfp, unsigned int count) {
    unsigned int cap = max(count, s->sheaf_capacity);
    sheaf_record* sh = (sheaf_record*)kmalloc(sizeof(sheaf_record) + cap * sizeof(void*), gfp & ~__GFP_ZERO);
    if (!sh) return nullptr;
    memset(sh, 0, sizeof(*sh));
    // The capacity shares its memory with the depot link and the RCU head, so a prefilled sheaf
    // must not be put in the depot or handed to call_rcu while its capacity is needed.
    sh->capacity = cap;
    sh->cache = s;
    // At least count objects are required, and the sheaf is topped up towards its capacity where
    // that comes cheaply.
    unsigned int got = slab_refill_objects(s, sh->objects, gfp, count, cap);
    sh->size = got;
    if (got < count) {
        sheaf_flush_unused(s, sh);
        kfree(sh);
        return nullptr;
    }
    return sh;
}

int prefill_sheaf_refill(kmem_cache* s, gfp_t gfp, sheaf_record** shp, unsigned int count) {
    sheaf_record* sh = *shp;
    if (!sh) return -22;
    if (sh->size >= count) return 0;
    if (count > sh->capacity) {
        // The larger sheaf is obtained before the old one is released, so on failure the caller
        // still has its old sheaf with the objects in it.
        sheaf_record* bigger = prefill_sheaf_get(s, gfp, count);
        if (!bigger) return -12;
        sheaf_flush_unused(s, sh);
        kfree(sh);
        *shp = bigger;
        return 0;
    }
    // Objects gained stay in the sheaf even when the result is -12.
    sh->size += slab_refill_objects(s, &sh->objects[sh->size], gfp, count - sh->size,
                                    sh->capacity - sh->size);
    return sh->size >= count ? 0 : -12;
}

// Never goes to the slabs: once the sheaf is empty it returns null, so the caller must have asked
// for enough objects beforehand.
void* slab_take_from_prefill(kmem_cache* s, gfp_t gfp, sheaf_record* sh) {
    if (!sh->size) return nullptr;
    void* obj = sh->objects[--sh->size];
    slab_post_alloc(s, obj, gfp);
    return obj;
}

void prefill_sheaf_return(kmem_cache* s, gfp_t, sheaf_record* sh) {
    // The objects go straight to their slabs and not through the processor's sheaves.
    sheaf_flush_unused(s, sh);
    kfree(sh);
}

// --- Cache set-up and teardown -----------------------------------------------

static void compute_reciprocal(kmem_cache* s) {
    u32 d = s->size;
    int l = 32 - __builtin_clz(d - 1);
    if (d == 1) l = 0;
    // Prepares the division in obj_to_index as a multiplication. For 96-byte slots l is 7, m is
    // 1431655766 and the shifts are 1 and 6. Offset 192 then gives t = 64, and (64 + (128 >> 1))
    // >> 6 = 2.
    u64 m = ((1ull << 32) * ((1ull << l) - d)) / d + 1;
    s->reciprocal_m = (u32)m;
    s->reciprocal_sh1 = (u8)min(l, 1);
    s->reciprocal_sh2 = (u8)max(l - 1, 0);
}

static unsigned int order_for(unsigned long bytes) {
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < bytes) order++;
    return order;
}

static int calculate_order(kmem_cache* s, unsigned int* out) {
    unsigned int size = s->size;
    unsigned int min_objects = slab_min_objects ? slab_min_objects : 8;
    unsigned int max_objects = max((unsigned int)((PAGE_SIZE << slab_max_order) / size), 1u);
    min_objects = min(min_objects, max_objects);
    unsigned int min_order = max(slab_min_order, order_for((unsigned long)min_objects * size));
    // The counter word has 15 bits for the number of objects, so the order is limited until the
    // count fits.
    if ((PAGE_SIZE << min_order) / size > 32767) {
        *out = order_for(32767ul * size) - 1;
        return 0;
    }
    // Accepts the lowest order that wastes at most a sixteenth of the slab, then an eighth, a
    // quarter and a half. With 4 KiB pages and 3000-byte slots, order 3 leaves 2768 of 32768
    // bytes: too much for a sixteenth, accepted at an eighth.
    for (unsigned int fraction = 16; fraction >= 2; fraction /= 2) {
        for (unsigned int order = min_order; order <= slab_max_order; order++) {
            unsigned long slab_bytes = PAGE_SIZE << order;
            if (slab_bytes % size <= slab_bytes / fraction) {
                *out = order;
                return 0;
            }
        }
    }
    // No order within the configured limit suits, so the slab is just large enough for one object,
    // as long as the page allocator has such a block.
    unsigned int order = order_for(size);
    if (order > MAX_PAGE_ORDER) return -22;
    *out = order;
    return 0;
}

unsigned int sheaf_capacity_for(kmem_cache* s, cache_args* args) {
    if (s->flags & 0x20c87u) return 0;
    unsigned int n = s->size >= 4096 ? 4 : s->size >= 1024 ? 12 : s->size >= 256 ? 26 : 60;
    constexpr unsigned int h = sizeof(sheaf_record);
    // Uses up the kmalloc object the sheaf will occupy. For 64-byte slots 20 + 4 * 60 = 260 bytes
    // round up to 512, giving (512 - 20) / 4 = 123 pointers; for 4096-byte slots 36 round up to
    // 64, giving 11.
    unsigned int cap = (unsigned int)(kmalloc_size_roundup(h + 4 * n) - h) / 4;
    if (args && args->sheaf_capacity > cap) cap = args->sheaf_capacity;
    return cap;
}

static bool depot_create(kmem_cache* s) {
    sheaf_depot* d = (sheaf_depot*)kmalloc(sizeof(sheaf_depot), GFP_KERNEL);
    if (!d) return false;
    INIT_LIST_HEAD(&d->sheaves_full);
    INIT_LIST_HEAD(&d->sheaves_empty);
    d->nr_full = d->nr_empty = 0;
    s->depot = d;
    return true;
}

int cache_init_sheaves(kmem_cache* s, unsigned int capacity) {
    // Set first because alloc_empty_sheaf sizes the sheaf by it. If a later step fails, the depot
    // stays attached for the caller to release.
    s->sheaf_capacity = capacity;
    if (!capacity) return 0;
    if (!s->depot && !depot_create(s)) return -22;
    sheaf_record* main = alloc_empty_sheaf(s, GFP_KERNEL);
    if (!main) return -12;
    s->cpu_sheaves->main = main;
    return 0;
}

int cache_setup(kmem_cache* s, const char* name, unsigned int size, cache_args* args,
                slab_flags_t flags) {
    s->name = name;
    s->object_size = s->size = size;
    s->flags = flags;
    s->align = args->align;
    s->ctor = args->ctor;
    s->inuse = ALIGN(size, 4u);
    bool explicit_offset = args->use_freeptr_offset;
    unsigned int slot = s->inuse;
    if (((flags & SLAB_TYPESAFE_BY_RCU) && !explicit_offset) || (flags & SLAB_POISON) ||
        (s->ctor && !explicit_offset) || ((flags & SLAB_RED_ZONE) && size < sizeof(void*))) {
        // A free object's contents must survive here, for a late RCU reader or the constructor's
        // state, so the pointer goes behind the object and the slot grows by 4 bytes.
        s->offset = s->inuse;
        slot += sizeof(void*);
    } else if ((flags & SLAB_TYPESAFE_BY_RCU || s->ctor) && explicit_offset) {
        s->offset = args->freeptr_offset;
    } else {
        // Otherwise the pointer borrows the object's own bytes near the middle: for 100 bytes 50
        // is rounded down to 48.
        s->offset = ALIGN_DOWN(size / 2, 4u);
    }
    s->size = ALIGN(slot, s->align);
    compute_reciprocal(s);
    unsigned int order;
    if (calculate_order(s, &order)) return -22;
    s->allocflags = __GFP_COMP;
    if (flags & SLAB_CACHE_DMA) s->allocflags |= __GFP_DMA;
    if (flags & SLAB_CACHE_DMA32) s->allocflags |= __GFP_DMA32;
    if (flags & SLAB_RECLAIM_ACCOUNT) s->allocflags |= __GFP_RECLAIMABLE;
    unsigned int capacity = (flags & SLAB_KMALLOC) ? 0 : sheaf_capacity_for(s, args);
    unsigned int objects = (unsigned int)((PAGE_SIZE << order) / s->size);
    s->oo = order << 16 | objects;
    unsigned int min_order = order_for(s->size);
    // The fallback layout for slab_new: the smallest order that holds one slot, in the same
    // packing of order above object count.
    s->min = min_order << 16 | (unsigned int)((PAGE_SIZE << min_order) / s->size);
    if (!objects) return -22;
    unsigned int lg = 31 - __builtin_clz(s->size);
    // Half the base-2 logarithm of the slot size, held between 5 and 10: a 96-byte slot gives 3
    // and gets 5, an 8192-byte slot gets 6.
    s->min_partial = clamp(lg / 2, 5u, 10u);

    cpu_sheaf_set* pcs = (cpu_sheaf_set*)pcpu_alloc_noprof(sizeof(cpu_sheaf_set), 4, false, GFP_KERNEL);
    if (!pcs) return -12;
    pcs->busy = 0;
    // main is never null, so the inline fast paths need no test for it. This shared sheaf has size
    // 0, which fails the allocation test, and capacity 0 fails the free test.
    pcs->main = &bootstrap_sheaf;
    pcs->spare = pcs->rcu_free = nullptr;
    s->cpu_sheaves = pcs;
    // Set before the first step that can fail below, because cache_free_resources reads these
    // fields.
    s->depot = nullptr;
    s->sheaf_capacity = 0;
    if (allocator_state == DOWN) {
        cache_bootstrap_node(s);
    } else {
        s->node = (kmem_cache_node*)kmem_cache_alloc_noprof(kmem_cache_node_cache, GFP_KERNEL);
        if (!s->node) {
            cache_free_resources(s);
            return -22;
        }
        s->node->nr_partial = 0;
        INIT_LIST_HEAD(&s->node->partial);
    }
    // Attached last, because building a sheaf calls kmalloc, which the very first cache cannot
    // rely on yet.
    if (capacity && allocator_state > DOWN) {
        int err = cache_init_sheaves(s, capacity);
        if (err) {
            cache_free_resources(s);
            return err;
        }
    }
    return 0;
}

// The node record of "kmem_cache_node" is the first object of its own
// first slab, taken straight from the page allocator.
void cache_bootstrap_node(kmem_cache* s) {
    if (s->size < sizeof(kmem_cache_node)) panic("SLUB: kmem_cache_node slot too small\n");
    slab* sl = slab_new(s, GFP_NOWAIT, 0, true);
    if (!sl) panic("SLUB: Unable to allocate memory from node 0\n");
    char* start = (char*)slab_address(sl);
    unsigned int objects = slab_objects(sl);
    void* prev = nullptr;
    // Stops above slot 0, which holds the node record and must not appear on the free list.
    for (unsigned int i = objects; i-- > 1;) {
        void* p = start + i * s->size;
        set_freepointer(s, p, prev);
        prev = p;
    }
    kmem_cache_node* n = (kmem_cache_node*)start;
    n->nr_partial = 0;
    INIT_LIST_HEAD(&n->partial);
    s->node = n;
    sl->freelist = prev;
    // The node record counts as one object in use, so this slab does not become empty and is not
    // discarded.
    slab_set_counters(sl, 1, objects);
    add_partial(n, sl, false);
}

// Objects freed through RCU go back to the slabs only after a grace
// period: their sheaf is handed to a callback.
static void rcu_free_sheaf_done(rcu_head* h) {
    // The sheaf names its cache because the callback gets nothing but the head. The cache must
    // still exist then, which cache_shutdown ensures by waiting for callbacks.
    sheaf_record* sh = container_of(h, sheaf_record, rcu);
    sheaf_flush_unused(sh->cache, sh);
    free_empty_sheaf(sh);
}

// Empties the processor's sheaves into the slabs: `spare` at once, the
// RCU-free sheaf after a grace period, `main` in batches. True when a
// sheaf was left to RCU.  A task that holds the busy flag owns the sheaves
// (it may be switched out in the middle of a fast path, or asleep filling a
// sheaf in the reclaim that asked for this flush): they are left to it, as
// waiting for it could wait for ourselves.
static bool flush_cpu_sheaves_now(kmem_cache* s) {
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (!sheaf_trylock(pcs)) return false;
    sheaf_record *spare, *rcu;
    {
        irq_save_guard irqs;
        spare = pcs->spare;
        rcu = pcs->rcu_free;
        pcs->spare = pcs->rcu_free = nullptr;
    }
    if (spare) {
        sheaf_flush_unused(s, spare);
        free_empty_sheaf(spare);
    }
    // Readers may still be looking at these objects, so sheaf and objects pass to the callback and
    // must not be touched here any more.
    if (rcu) call_rcu(&rcu->rcu, rcu_free_sheaf_done);
    sheaf_record* held = pcs->main;
    // main is emptied but stays in place, since the processor must have one. Interrupts come back
    // on between batches of 32.
    while (held->size) {
        irq_save_guard irqs;
        for (int i = 0; i < 32 && held->size; i++) free_to_slab(s, held->objects[--held->size]);
    }
    pcs->busy = 0;
    return rcu;
}

namespace {

// Null until the initcall has run, and also if the queue cannot be created; flushes then run
// directly in the caller.
workqueue_struct* slub_flushwq;
// One flush at a time: each waits for its work item on the queue.
DEFINE_MUTEX(flush_lock);

// Lives on the stack of cache_flush_cpu_sheaves, which is valid because flush_work waits until the
// work has finished with it.
struct sheaf_flush_work {
    work_item work;
    kmem_cache* cache;
    bool left_to_rcu;
};

void sheaf_flush_work_run(work_item* w) {
    sheaf_flush_work* f = container_of(w, sheaf_flush_work, work);
    f->left_to_rcu = flush_cpu_sheaves_now(f->cache);
}

int slub_flushwq_init() {
    slub_flushwq = alloc_workqueue("slub_flushwq", 0x108, 0);
    WARN_ON(!slub_flushwq);
    return 0;
}

}  // namespace

device_initcall(slub_flushwq_init);

bool cache_flush_cpu_sheaves(kmem_cache* s) {
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (!s->sheaf_capacity || !pcs) return false;
    mutex_guard g(&flush_lock);
    // With nothing to flush, the trip through the work queue is spared.
    if (!pcs->main->size && !pcs->spare && !pcs->rcu_free) return false;
    if (!slub_flushwq) return flush_cpu_sheaves_now(s);
    sheaf_flush_work f;
    INIT_WORK(&f.work, sheaf_flush_work_run);
    f.cache = s;
    f.left_to_rcu = false;
    queue_work(slub_flushwq, &f.work);
    flush_work(&f.work);
    return f.left_to_rcu;
}

// A processor that goes away gives its sheaves' objects back to the
// slabs; one that comes back finds a depot in every cache with sheaves.
int slab_cpu_dead(unsigned int) {
    mutex_guard g(&cache_list_mutex);
    kmem_cache* s;
    list_for_each_entry(s, &cache_list, list)
        if (s->sheaf_capacity && s->cpu_sheaves) flush_cpu_sheaves_now(s);
    return 0;
}

int slab_cpu_online(unsigned int) {
    mutex_guard g(&cache_list_mutex);
    kmem_cache* s;
    list_for_each_entry(s, &cache_list, list) {
        // A failure ends the walk with an error; depots made up to that point stay with their
        // caches.
        if (s->sheaf_capacity && !s->depot && !depot_create(s)) return -ENOMEM;
    }
    return 0;
}

static void depot_shrink(kmem_cache* s) {
    sheaf_depot* d = s->depot;
    if (!d) return;
    list_head full, empty;
    {
        irq_save_guard irqs;
        INIT_LIST_HEAD(&full);
        INIT_LIST_HEAD(&empty);
        // Whole lists move to local heads with interrupts off, and the slow freeing then runs with
        // them on. The counts are reset in the same step, so they match the emptied lists.
        list_splice_init(&d->sheaves_full, &full);
        list_splice_init(&d->sheaves_empty, &empty);
        d->nr_full = d->nr_empty = 0;
    }
    list_head *pos, *tmp;
    // The link is part of the sheaf being freed, so the next position must be saved before the
    // body runs.
    list_for_each_safe(pos, tmp, &full) {
        sheaf_record* sh = container_of(pos, sheaf_record, barn_list);
        sheaf_flush_unused(s, sh);
        free_empty_sheaf(sh);
    }
    list_for_each_safe(pos, tmp, &empty) free_empty_sheaf(container_of(pos, sheaf_record, barn_list));
}

static void discard_empty_partials(kmem_cache* s) {
    kmem_cache_node* n = s->node;
    list_head discard;
    INIT_LIST_HEAD(&discard);
    {
        irq_save_guard irqs;
        list_head *pos, *tmp;
        list_for_each_safe(pos, tmp, &n->partial) {
            slab* sl = container_of(pos, slab, partial_link);
            if (slab_inuse(sl)) continue;
            remove_partial(n, sl);
            // Off the partial list the link is free for this local list, which lets the pages go
            // back after interrupts are restored.
            list_add(&sl->partial_link, &discard);
        }
    }
    list_head *pos, *tmp;
    list_for_each_safe(pos, tmp, &discard) {
        slab* sl = container_of(pos, slab, partial_link);
        list_del(&sl->partial_link);
        slab_discard(s, sl);
    }
}

bool cache_shrink(kmem_cache* s) {
    // The order matters: objects in the sheaves and the depot count as in use, so slabs can be
    // seen as empty only after both have been flushed.
    cache_flush_cpu_sheaves(s);
    depot_shrink(s);
    discard_empty_partials(s);
    return false;
}

bool cache_shutdown(kmem_cache* s) {
    // Objects left to RCU must be back before the slabs are counted: by
    // this flush or by any earlier one (a shrink, a processor going away).
    cache_flush_cpu_sheaves(s);
    if (s->sheaf_capacity) rcu_barrier();
    depot_shrink(s);
    discard_empty_partials(s);
    return s->node && s->node->nr_partial;
}

void cache_free_resources(kmem_cache* s) {
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (pcs) {
        // The shared empty sheaf belongs to no cache and must not be freed. Spare and RCU-free
        // sheaves are not handled here; a cache being destroyed has given them up in its flush.
        if (pcs->main && pcs->main != &bootstrap_sheaf) free_empty_sheaf(pcs->main);
        free_percpu(pcs);
        s->cpu_sheaves = nullptr;
    }
    kfree(s->depot);
    s->depot = nullptr;
    // The node cache's own record lies in its own slab and cannot be returned through the cache it
    // describes.
    if (s->node && kmem_cache_node_cache && s != kmem_cache_node_cache)
        kmem_cache_free(kmem_cache_node_cache, s->node);
    s->node = nullptr;
}
