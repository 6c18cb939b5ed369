// Swap space and the swap cache as reclaim and shared memory use them.
// Swap entries name a device type (bits 26-30) and a slot (bits 0-25);
// each slot counts its references (the swap cache's and the files'), and
// the swap cache maps an entry to the folio being written or read.  The
// devices here keep their slots in memory: a device that stands in for
// swap on storage, sized when it is added.
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/writeback.h>
#include <orvex/xarray.h>

#include "swap_state.h"
#include "vmscan.h"

struct swap_device {
    bool used;
    bool dying;
    int refs;                 // get_swap_device holders
    unsigned long slots;
    unsigned long free;
    u8* count;                // references per slot
    char* data;               // the slots' contents
};

static swap_device swap_devices[MAX_SWAP_DEVICES];
static DEFINE_SPINLOCK(swap_lock);
static DEFINE_XARRAY_FLAGS(swap_cache, 0);
unsigned long swap_pages_free;
unsigned long swap_pages_total;

unsigned long swap_space_free() { return READ_ONCE(swap_pages_free); }
unsigned long swap_space_total() { return READ_ONCE(swap_pages_total); }

// Slot 0 is never handed out: on device 0 its entry would be the empty
// word, which a page table cannot tell from no entry at all.
int swap_ram_device_add(unsigned long slots) {
    if (slots < 2 || slots > SWAP_OFFSET_MASK) return -EINVAL;
    u8* count = (u8*)vzalloc(slots);
    char* data = (char*)vmalloc(slots * PAGE_SIZE);
    if (!count || !data) {
        vfree(count);
        vfree(data);
        return -ENOMEM;
    }
    spinlock_guard g(&swap_lock);
    for (int t = 0; t < MAX_SWAP_DEVICES; t++) {
        swap_device* d = &swap_devices[t];
        if (d->used) continue;
        *d = swap_device{true, false, 0, slots, slots - 1, count, data};
        swap_pages_free += slots - 1;
        swap_pages_total += slots - 1;
        return t;
    }
    vfree(count);
    vfree(data);
    return -EBUSY;
}

int swap_ram_device_remove(int type) {
    if (type < 0 || type >= MAX_SWAP_DEVICES || !swap_devices[type].used) return -EINVAL;
    swap_device* d = &swap_devices[type];
    {
        spinlock_guard g(&swap_lock);
        d->dying = true;
        // Its free slots are no longer offered.
        swap_pages_free -= d->free;
        swap_pages_total -= d->slots - 1;
    }
    int err = swap_unuse_anon(type);
    if (!err) err = shmem_swap_reclaim_all(type);
    if (!err) swap_cache_drop_device(type, d->slots);
    spinlock_guard g(&swap_lock);
    unsigned long used = 0;
    for (unsigned long s = 0; s < d->slots; s++) used += d->count[s] != 0;
    if (err || used || d->refs) {
        d->dying = false;
        swap_pages_free += d->free;
        swap_pages_total += d->slots - 1;
        return err ? err : -EBUSY;
    }
    u8* count = d->count;
    char* data = d->data;
    *d = swap_device{};
    vfree(count);
    vfree(data);
    return 0;
}

static swap_device* entry_device(unsigned long e) {
    unsigned type = swp_type(e);
    if (type >= MAX_SWAP_DEVICES || !swap_devices[type].used || swp_offset(e) >= swap_devices[type].slots)
        return nullptr;
    return &swap_devices[type];
}

swap_device* get_swap_device(unsigned long e) {
    spinlock_guard g(&swap_lock);
    swap_device* d = entry_device(e);
    if (d) d->refs++;
    return d;
}

void put_swap_device(swap_device* d) {
    spinlock_guard g(&swap_lock);
    d->refs--;
}

// ---- slots ----

int swap_slot_assign_folio(folio* f) {
    spinlock_guard g(&swap_lock);
    for (int t = 0; t < MAX_SWAP_DEVICES; t++) {
        swap_device* d = &swap_devices[t];
        if (!d->used || d->dying || !d->free) continue;
        for (unsigned long s = 1; s < d->slots; s++) {
            if (d->count[s]) continue;
            unsigned long e = swp_entry(t, s);
            d->count[s] = 1;  // the swap cache's reference
            d->free--;
            swap_pages_free--;
            if (xa_err(xa_store(&swap_cache, (u32)e, f, GFP_ATOMIC))) {
                d->count[s] = 0;
                d->free++;
                swap_pages_free++;
                return -ENOMEM;
            }
            f->page_.private_ = e;
            folio_set_flag(f, PG_swapcache);
            folio_ref_add(f, (int)folio_nr_pages(f));  // the swap cache's
            mod_node_page_state(NODE_DATA(0), NR_SWAPCACHED, (long)folio_nr_pages(f));
            return 0;
        }
    }
    return -ENOSPC;
}

void swap_entry_dup_for_folio(folio* f) {
    spinlock_guard g(&swap_lock);
    swap_device* d = entry_device(f->page_.private_);
    if (d) d->count[swp_offset(f->page_.private_)]++;
}

// One more reference on a slot some entry already holds: 0, -EINVAL for
// a bad slot, -ENOENT for a free one, -ENOMEM when the count is full.
int swap_entry_dup(unsigned long e) {
    spinlock_guard g(&swap_lock);
    swap_device* d = entry_device(e);
    if (!d) return -EINVAL;
    u8& c = d->count[swp_offset(e)];
    if (!c) return -ENOENT;
    if (c == 0xff) return -ENOMEM;
    c++;
    return 0;
}

static void slot_put_locked(unsigned long e) {
    swap_device* d = entry_device(e);
    if (!d) return;
    unsigned long s = swp_offset(e);
    if (WARN_ON_ONCE(!d->count[s])) return;
    if (--d->count[s]) return;
    d->free++;
    if (!d->dying) swap_pages_free++;
}

static bool slot_put(unsigned long e) {
    spinlock_guard g(&swap_lock);
    slot_put_locked(e);
    swap_device* d = entry_device(e);
    return d && d->count[swp_offset(e)] == 1;
}

void swap_entry_put_for_folio(folio*, unsigned long e) { slot_put(e); }

void swap_entry_free(unsigned long e) {
    if (!slot_put(e)) return;
    // Only the swap cache still holds the slot: its folio's data is
    // nobody's now, so the folio and the slot go.
    folio* f = swapcache_lookup_folio(e);
    if (!f) return;
    if (folio_lock_try(f)) {
        if (folio_test_flag(f, PG_swapcache) && f->page_.private_ == e && !folio_test_writeback(f))
            swap_cache_remove_folio(f);
        folio_unlock(f);
    }
    folio_put(f);
}

// One reference less on each of n consecutive slots of one device; a
// slot only the swap cache still holds loses its cached folio too.
void swap_entries_release_range(unsigned long e, unsigned long n) {
    swap_device* d = entry_device(e);
    if (!d || WARN_ON_ONCE(swp_offset(e) + n > d->slots)) return;
    for (unsigned long i = 0; i < n; i++) swap_entry_free(e + i);
}

// ---- the swap cache ----

folio* swapcache_lookup_folio(unsigned long e) {
    rcu_read_lock();
    folio* f = (folio*)xa_load(&swap_cache, (u32)e);
    if (f && !folio_ref_try_get(f)) f = nullptr;
    rcu_read_unlock();
    return f;
}

void swap_readahead_note_hit(folio*) { count_vm_events(SWAP_RA_HIT, 1); }

// Takes a folio out of the swap cache and gives up the cache's slot
// reference; the cache's folio references are the caller's business.
static void swap_cache_unlink(folio* f) {
    unsigned long e = f->page_.private_;
    xa_erase(&swap_cache, (u32)e);
    folio_clear_flag(f, PG_swapcache);
    f->page_.private_ = 0;
    mod_node_page_state(NODE_DATA(0), NR_SWAPCACHED, -(long)folio_nr_pages(f));
    swap_entry_free(e);
}

void swap_cache_remove_folio(folio* f) {
    swap_cache_unlink(f);
    page_ref_add(&f->page_, -(int)folio_nr_pages(f));
}

void swap_cache_replace_folio(folio* old, folio* nw) {
    unsigned long e = old->page_.private_;
    xa_store(&swap_cache, (u32)e, nw, GFP_ATOMIC);
    nw->page_.private_ = e;
    folio_set_flag(nw, PG_swapcache);
    folio_clear_flag(old, PG_swapcache);
    old->page_.private_ = 0;
}

// A locked swap-cache folio whose slot only the swap cache still holds
// gives the slot up; the data now lives only in the folio, which becomes dirty.
bool folio_release_swap_if_unused(folio* f) {
    if (!folio_test_flag(f, PG_swapcache) || folio_test_writeback(f)) return false;
    unsigned long e = f->page_.private_;
    {
        spinlock_guard g(&swap_lock);
        swap_device* d = entry_device(e);
        if (d && d->count[swp_offset(e)] > 1) return false;
    }
    swap_cache_remove_folio(f);
    folio_set_flag(f, PG_dirty);
    return true;
}

bool swap_cache_detach_folio(folio* f) {
    int expected = (int)folio_nr_pages(f) + 1;
    if (!folio_ref_freeze(f, expected)) return false;
    if (folio_test_dirty(f)) {
        folio_ref_unfreeze(f, expected);
        return false;
    }
    swap_cache_unlink(f);
    return true;
}

// ---- I/O ----

int swap_writeout_folio(folio* f, void*) {
    unsigned long e = f->page_.private_;
    swap_device* d = get_swap_device(e);
    if (!d) {
        folio_unlock(f);
        return -EIO;
    }
    folio_start_writeback(f);
    memcpy(d->data + swp_offset(e) * PAGE_SIZE, folio_address(f), PAGE_SIZE);
    count_vm_events(PSWPOUT, 1);
    folio_unlock(f);
    folio_end_writeback(f);
    put_swap_device(d);
    return 0;
}

folio* swap_read_into_cache(unsigned long e, gfp_t gfp) {
    swap_device* d = get_swap_device(e);
    if (!d) return nullptr;
    folio* f = filemap_new_folio(gfp, 0);
    if (!f) {
        put_swap_device(d);
        return nullptr;
    }
    folio_set_flag(f, PG_locked);
    folio_set_swapbacked(f);
    void* old = xa_cmpxchg(&swap_cache, (u32)e, nullptr, f, gfp);
    if (old) {
        folio_clear_flag(f, PG_locked);
        folio_put(f);
        put_swap_device(d);
        return xa_is_err(old) ? nullptr : swapcache_lookup_folio(e);
    }
    {
        spinlock_guard g(&swap_lock);
        d->count[swp_offset(e)]++;  // the swap cache's reference
    }
    f->page_.private_ = e;
    folio_set_flag(f, PG_swapcache);
    folio_get(f);  // the swap cache's
    mod_node_page_state(NODE_DATA(0), NR_SWAPCACHED, 1);
    memcpy(folio_address(f), d->data + swp_offset(e) * PAGE_SIZE, PAGE_SIZE);
    folio_mark_uptodate(f);
    count_vm_events(PSWPIN, 1);
    folio_unlock(f);
    folio_add_lru(f);
    put_swap_device(d);
    return f;
}

folio* swap_cluster_readahead_folio(unsigned long e, gfp_t gfp) {
    count_vm_events(SWAP_RA, 1);
    return swap_read_into_cache(e, gfp);
}

// The devices here read synchronously and gain nothing from reading
// neighbours: the fault's own slot is read.
folio* swap_readahead_fault(unsigned long e, gfp_t gfp, fault_record*) { return swap_cluster_readahead_folio(e, gfp); }

// Folios the swap cache alone holds for a device being switched off (read
// ahead, or advised, and not mapped since) give their slots up.
void swap_cache_drop_device(int type, unsigned long slots) {
    u32 index;
    void* entry;
    xa_for_each_range(&swap_cache, index, entry, (u32)swp_entry(type, 0), (u32)swp_entry(type, slots - 1)) {
        folio* f = swapcache_lookup_folio(index);
        if (!f) continue;
        folio_lock(f);
        if (folio_test_flag(f, PG_swapcache) && f->page_.private_ == index && !folio_mapped(f))
            folio_release_swap_if_unused(f);
        folio_unlock(f);
        folio_put(f);
    }
}

// A swap-cache folio no entry maps any more gives its slot up.
void swap_cache_free_if_unmapped(folio* f) {
    if (!folio_test_flag(f, PG_swapcache) || folio_mapped(f) || !folio_lock_try(f)) return;
    folio_release_swap_if_unused(f);
    folio_unlock(f);
}
