// Shared-memory swap: reclaim writes a dirty shared-memory folio to a swap
// slot and leaves the slot's entry in the file's index; an access reads
// the page back; swap-off reads back every page of a device.
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/writeback.h>

#include "shmem.h"
#include "swap_state.h"
#include "vmscan.h"

LIST_HEAD(shmem_swap_list);
static DEFINE_SPINLOCK(shmem_swap_lock);

// The fallocate run reclaim must not take preallocated pages from.
static shmem_falloc_state* shmem_falloc_running(inode* i) {
    shmem_falloc_state* run = READ_ONCE(SHMEM_I(i)->falloc_run);
    return run && !run->waitq ? run : nullptr;
}

static void swap_list_link(inode* i) {
    shmem_inode_record* info = SHMEM_I(i);
    spinlock_guard g(&shmem_swap_lock);
    if (list_empty(&info->swap_list_link)) list_add(&info->swap_list_link, &shmem_swap_list);
}

void shmem_swap_list_unlink(inode* i) {
    shmem_inode_record* info = SHMEM_I(i);
    spinlock_guard g(&shmem_swap_lock);
    if (!list_empty(&info->swap_list_link)) list_del_init(&info->swap_list_link);
}

unsigned long shmem_swapout_folio(folio* f, void* plug) {
    page_cache_mapping* m = folio_mapping(f);
    inode* i = m->host;
    shmem_inode_record* info = SHMEM_I(i);
    auto keep = [&] {
        folio_mark_dirty(f);
        return (unsigned long)PAGEOUT_ACTIVATE;
    };
    if ((info->shm_flags & SHMEM_LOCKED) || mapping_flag(m, AS_UNEVICTABLE) || !swap_space_total()) return keep();
    if (!folio_test_uptodate(f)) {
        // Preallocated by a running fallocate: it stays for that run.
        shmem_falloc_state* run = shmem_falloc_running(i);
        if (run && folio_index(f) >= run->start && folio_index(f) < run->next) {
            run->nr_unswapped += folio_nr_pages(f);
            return keep();
        }
        memset(folio_address(f), 0, folio_size(f));
        folio_clear_dcache_clean(f);
        folio_mark_uptodate(f);
    }
    if (swap_alloc_for_folio(f)) return keep();
    if (swap_entry_dup_for_folio(f)) {
        swap_cache_remove_folio(f);
        return keep();
    }
    if (shmem_usage_recalc(i, 0, (long)folio_nr_pages(f))) swap_list_link(i);
    unsigned long e = f->page_.private_;
    unsigned long nr = folio_nr_pages(f);
    {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        XA_STATE(xas, &m->pages, (u32)folio_index(f));
        void* old = xas_load(&xas);
        WARN_ON_ONCE(old != f);
        xas_store(&xas, swp_to_index_entry(e));
        f->page_.mapping = nullptr;
        m->nrpages -= nr;
        mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -(long)nr);
        mod_node_page_state(NODE_DATA(0), NR_SHMEM, -(long)nr);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    // The cache's references go; the swap cache and reclaim hold it now.
    page_ref_add(&f->page_, -(int)nr);
    WARN_ON_ONCE(folio_mapped(f));
    swap_folio_write(f, plug);
    return 0;
}

// The swap cache can hold a folio from a zone the file's allocation flags
// do not allow (read ahead for another user, or the flags changed since
// write-out): its contents move to a folio they allow, which takes over
// the swap-cache slots. Both are locked; the old one is released.
static int shmem_replace_folio(folio** fp, gfp_t gfp) {
    folio* old = *fp;
    folio* nw = folio_alloc(gfp & ~__GFP_MOVABLE & ~__GFP_HIGHMEM, 0);
    if (!nw) return -ENOMEM;
    folio_set_flag(nw, PG_locked);
    memcpy(folio_address(nw), folio_address(old), PAGE_SIZE);
    folio_set_swapbacked(nw);
    folio_mark_uptodate(nw);
    if (folio_test_dirty(old)) folio_set_dirty(nw);
    // The cache's reference moves with its slots.
    folio_ref_add(nw, 1);
    swap_cache_move_slots(old, nw);
    folio_add_lru(nw);
    page_ref_add(&old->page_, -1);
    folio_unlock(old);
    folio_put(old);
    *fp = nw;
    return 0;
}

int shmem_swapin_entry(inode* i, unsigned long index, folio** out, int mode, gfp_t gfp, fault_record* rec,
                       unsigned* fault_ret) {
    page_cache_mapping* m = i->i_mapping;
    void* entry = filemap_lookup_entry(m, index);
    if (!xa_is_value(entry)) return -EEXIST;
    unsigned long e = index_entry_to_swp(entry);
    *out = nullptr;
    if (swp_is_error(e)) return -EIO;
    swap_device* dev = get_swap_device(e);
    if (!dev) return filemap_lookup_entry(m, index) != entry ? -EEXIST : -EINVAL;
    int err = 0;
    folio* f = swapcache_lookup_folio(e);
    // A folio read now joins the LRU lists as it enters the swap cache.
    if (f) {
        swap_readahead_note_hit(f, nullptr, 0);
    } else {
        // The devices here read synchronously: straight into a folio.
        f = swap_read_into_cache(e, gfp);
        if (!f) {
            release_swap_device(dev);
            return -ENOMEM;
        }
        if (rec && fault_ret) {
            *fault_ret |= 0x4;  // major fault
            count_vm_events(PGMAJFAULT, 1);
        }
    }
    folio_lock(f);
    if (!folio_test_flag(f, PG_swapcache) || f->page_.private_ != e || filemap_lookup_entry(m, index) != entry) {
        err = -EEXIST;
        goto failed;
    }
    if (!folio_test_uptodate(f)) {
        err = -EIO;
        goto failed;
    }
    folio_wait_writeback(f);
    if ((int)page_zonenum(&f->page_) > (int)gfp_zone(gfp)) {
        err = shmem_replace_folio(&f, gfp);
        if (err) goto failed;
    }
    err = shmem_cache_insert(f, m, index, entry, gfp);
    if (err) goto failed;
    shmem_usage_recalc(i, 0, -(long)folio_nr_pages(f));
    if (mode == SHMEM_GET_WRITE) folio_mark_accessed(f);
    swap_entry_put_for_folio(f, e);  // the file's reference
    swap_cache_remove_folio(f);
    folio_mark_dirty(f);
    release_swap_device(dev);
    *out = f;
    return 0;
failed:
    if (filemap_lookup_entry(m, index) != entry) err = -EEXIST;
    if (err == -EIO) {
        void* old = xa_cmpxchg(&m->pages, (u32)index, entry, swp_to_index_entry(swp_error_entry()), gfp);
        if (old == entry) {
            // The error entry keeps the page counted (alloced and
            // swapped) until truncation frees it with its charge.
            folio_wait_writeback(f);
            swap_entry_put_for_folio(f, e);
            if (folio_test_flag(f, PG_swapcache)) swap_cache_remove_folio(f);
        }
    }
    folio_unlock(f);
    folio_put(f);
    release_swap_device(dev);
    return err;
}

unsigned long shmem_swap_free_entry(page_cache_mapping* m, unsigned long index, void* entry) {
    void* old = xa_cmpxchg(&m->pages, (u32)index, entry, nullptr, 0);
    if (old != entry) return 0;
    unsigned long e = index_entry_to_swp(entry);
    // A lost page's entry holds no slot; its page stays counted as
    // swapped until it is freed here.
    if (!swp_is_error(e)) swap_entries_release_range(e, 1);
    return 1;
}

// Reads back the pages of one file on device type.
static int shmem_unuse_inode(inode* i, int type) {
    page_cache_mapping* m = i->i_mapping;
    for (;;) {
        unsigned long indices[FOLIO_BATCH_SIZE];
        unsigned n = 0;
        rcu_read_lock();
        XA_STATE(xas, &m->pages, 0);
        void* e;
        while (n < FOLIO_BATCH_SIZE && (e = xas_find(&xas, 0xffffffffu))) {
            if (xas_retry(&xas, e) || !xa_is_value(e)) continue;
            unsigned long sw = index_entry_to_swp(e);
            if ((int)swp_type(sw) != type) continue;
            indices[n++] = xas.index;
        }
        rcu_read_unlock();
        if (!n) return 0;
        for (unsigned k = 0; k < n; k++) {
            folio* f = nullptr;
            int err = shmem_swapin_entry(i, indices[k], &f, SHMEM_GET_CACHE, mapping_gfp_mask(m), nullptr, nullptr);
            if (err == -ENOMEM) return err;
            if (f) {
                folio_unlock(f);
                folio_put(f);
            }
        }
        cond_resched();
    }
}

int shmem_swap_reclaim_all(int type) {
    int err = 0;
    spin_lock(&shmem_swap_lock);
    shmem_inode_record *info, *next;
    list_for_each_entry_safe(info, next, &shmem_swap_list, swap_list_link) {
        if (!READ_ONCE(info->swapped)) {
            list_del_init(&info->swap_list_link);
            continue;
        }
        info->stop_eviction++;
        spin_unlock(&shmem_swap_lock);
        err = shmem_unuse_inode(&info->vfs_inode, type);
        spin_lock(&shmem_swap_lock);
        next = list_next_entry(info, swap_list_link);
        if (!--info->stop_eviction) wake_up_var(&info->stop_eviction);
        if (err) break;
        if (!READ_ONCE(info->swapped)) list_del_init(&info->swap_list_link);
    }
    spin_unlock(&shmem_swap_lock);
    return err;
}

unsigned long shmem_swap_usage_range(page_cache_mapping* m, unsigned long start, unsigned long end) {
    unsigned long swapped = 0;
    if (end <= start) return 0;
    rcu_read_lock();
    XA_STATE(xas, &m->pages, (u32)start);
    void* e;
    while ((e = xas_find(&xas, (u32)(end - 1)))) {
        if (xas_retry(&xas, e)) continue;
        if (xa_is_value(e)) swapped++;
    }
    rcu_read_unlock();
    return swapped << PAGE_SHIFT;
}

unsigned long shmem_area_swap_usage(vm_area_struct* a) {
    inode* i = a->vm_file->inode;
    shmem_inode_record* info = SHMEM_I(i);
    page_cache_mapping* m = i->i_mapping;
    unsigned long swapped = (unsigned long)READ_ONCE(info->swapped);
    if (!swapped) return 0;
    unsigned long pages = (a->vm_end - a->vm_start) >> PAGE_SHIFT;
    unsigned long file_pages = (unsigned long)((i_size_read(i) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (!a->vm_pgoff && pages >= file_pages) return swapped << PAGE_SHIFT;
    return shmem_swap_usage_range(m, a->vm_pgoff, a->vm_pgoff + pages);
}
