// Removing folios from a file's page cache: truncation takes everything in
// the range (dirty data too, partial folios zeroed at the edges, process
// mappings unmapped); invalidation drops only what can be dropped.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>

#include "mm_internal.h"

// A mapping with AS_RELEASE_ALWAYS counts as having data even when the folio carries no private
// flag, so its hooks still get called. A folio without a mapping is judged by its flags alone.
static bool folio_has_releasable_data(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    return folio_test_private(f) || folio_test_private_2(f) || (m && mapping_flag(m, AS_RELEASE_ALWAYS));
}

// Zeroes bytes from up to but not including to; an empty segment is allowed. The clean mark is
// dropped because the kernel has just written through its own address.
void folio_zero_segment_clean(folio* f, size_t from, size_t to) {
    BUG_ON(from > to || to > folio_size(f));
    if (to > from) memset((char*)folio_address(f) + from, 0, to - from);
    folio_clear_dcache_clean(f);
}

void folio_invalidate(folio* f, size_t offset, size_t length) {
    page_cache_mapping* m = folio_mapping(f);
    if (m && m->a_ops && m->a_ops->invalidate_folio) m->a_ops->invalidate_folio(f, offset, length);
}

// The caller holds the folio lock. Mappings go first so that no process can write through them
// afterwards, then private data, and last the dirty state, which discards the data instead of
// writing it. The folio stays in the cache: truncate_one_folio() and the batch path remove it
// themselves.
void truncate_folio_prepare(folio* f) {
    if (folio_mapped(f)) mapping_drop_folio_maps(f);
    if (folio_has_releasable_data(f)) folio_invalidate(f, 0, folio_size(f));
    if (folio_test_dirty(f)) __folio_cancel_dirty(f);
}

int truncate_one_folio(page_cache_mapping* m, folio* f) {
    // The folio may have left this mapping before the caller got its lock, in which case it must
    // not be touched.
    if (folio_mapping(f) != m) return -EIO;
    truncate_folio_prepare(f);
    filemap_drop_folio(f);
    return 0;
}

int generic_error_remove_folio(page_cache_mapping* m, folio* f) {
    if (!m) return -EINVAL;
    if (!m->host || !S_ISREG(m->host->i_mode)) return -EIO;
    return truncate_one_folio(m, f);
}

static bool mapping_is_shmem_aops(page_cache_mapping* m) { return mapping_is_shmem(m); }

// Clears the shadow entries among a batch's entries and takes them out of
// the batch.
static void truncate_shadow_entries(page_cache_mapping* m, folio_batch* b, unsigned long* indices) {
    unsigned j = 0;
    bool any = false;
    for (unsigned k = 0; k < b->nr; k++)
        if (xa_is_value(b->folios[k])) any = true;
    if (!any) return;
    // Values in a shmem mapping stay in the tree; they are still taken out of the batch below.
    if (!mapping_is_shmem_aops(m)) {
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        for (unsigned k = 0; k < b->nr; k++) {
            if (!xa_is_value(b->folios[k])) continue;
            XA_STATE(xas, &m->pages, (u32)indices[k]);
            mapping_set_update(&xas, m);
            // The tree may have changed since the batch was collected, so the slot is cleared only
            // if it still holds the same shadow. A folio added there meanwhile survives.
            if (xas_load(&xas) == b->folios[k]) xas_store(&xas, nullptr);
        }
        xa_unlock_irqrestore(&m->pages, flags);
    }
    // Closes the gaps in place: folios at indices 4 and 6 with a shadow at 5 become two entries
    // with indices 4 and 6. The truncation loop relies on this, as it treats what remains as
    // folios.
    for (unsigned k = 0; k < b->nr; k++) {
        if (xa_is_value(b->folios[k])) continue;
        indices[j] = indices[k];
        b->folios[j++] = b->folios[k];
    }
    b->nr = (unsigned char)j;
    if (!mapping_is_shmem_aops(m) && mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
}

// Clears shadows over the whole inclusive range, not just those in a caller's batch, and leaves
// folios in place.
void invalidate_shadow_entries(page_cache_mapping* m, unsigned long first, unsigned long last) {
    if (mapping_is_shmem_aops(m)) return;
    unsigned long flags;
    xa_lock_irqsave(&m->pages, flags);
    XA_STATE(xas, &m->pages, (u32)first);
    mapping_set_update(&xas, m);
    void* e;
    while ((e = xas_find(&xas, (u32)last)))
        if (xa_is_value(e)) xas_store(&xas, nullptr);
    xa_unlock_irqrestore(&m->pages, flags);
}

int folio_split_or_unmap(folio* f);

// Handles a locked folio that the byte range may cover only in part. True means it was zeroed or
// removed; false means a large dirty folio stays in the cache, and the caller must keep it out of
// the range it goes on to drop.
bool truncate_partial_folio(folio* f, s64 start, s64 end) {
    s64 pos = folio_pos(f);
    size_t size = folio_size(f);
    // For a 4096-byte folio at 8192 and start 9000, offset is 808. With end -1 the length is 3288;
    // with end 10000 it is 10001 - 8192 - 808 = 1001, as end is inclusive.
    size_t offset = pos < start ? (size_t)(start - pos) : 0;
    // An end of -1 reaches to the end of the file.
    size_t length = end == -1 || pos + (s64)size <= end + 1 ? size - offset : (size_t)(end + 1 - pos) - offset;
    // Zeroing during writeback would change data on its way to the disk.
    folio_wait_writeback(f);
    if (length == size) {
        truncate_one_folio(folio_mapping(f), f);
        return true;
    }
    page_cache_mapping* m = folio_mapping(f);
    // Contents of an inaccessible mapping are not written by the kernel, so zeroing is skipped
    // there, but the invalidate hook below still runs.
    if (!m || !mapping_flag(m, AS_INACCESSIBLE)) folio_zero_segment_clean(f, offset, offset + length);
    if (folio_has_releasable_data(f)) folio_invalidate(f, offset, length);
    if (!folio_order(f)) return true;
    // A large folio cannot be split here: a dirty one stays whole, a
    // clean one goes whole.
    folio_split_or_unmap(f);
    if (folio_test_dirty(f)) return false;
    truncate_one_folio(m, f);
    return true;
}

// Always returns -EINVAL, as nothing is split. Outside shmem it still removes the mappings, so
// processes must fault again to reach the folio instead of using the truncated part through old
// entries.
int folio_split_or_unmap(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (!m || !mapping_is_shmem(m)) {
        folio_unmap_all(f, 0);
        WARN_ON_ONCE(folio_mapped(f));
    }
    return -EINVAL;
}

// Takes an inclusive byte range, with end -1 for the end of the file. It first drops whole pages
// that can be had locked in batches, then zeroes the edges, then rescans and waits for what was
// left. With 4096-byte pages, start 5000 and end 20000 give first 2 and stop 4: pages 2 and 3 go,
// pages 1 and 4 are zeroed in part.
void truncate_inode_pages_range(page_cache_mapping* m, s64 start, s64 end) {
    if (mapping_empty(m)) return;
    unsigned long first = (unsigned long)((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long stop = end == -1 ? 0xfffffffful : (unsigned long)((end + 1) >> PAGE_SHIFT);
    folio_batch b;
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch_init(&b);
    unsigned long index = first;
    while (index < stop && filemap_collect_locked_entries(m, &index, stop - 1, &b, indices)) {
        // Must come before the loops below, which use every batch entry as a folio.
        truncate_shadow_entries(m, &b, indices);
        for (unsigned k = 0; k < b.nr; k++) truncate_folio_prepare(b.folios[k]);
        filemap_remove_folio_batch(m, &b);
        for (unsigned k = 0; k < b.nr; k++) folio_unlock(b.folios[k]);
        folio_batch_release(&b);
    }
    // When both ends fall in one page, a single call zeroes the segment. For 5000 to 6000, first
    // is 2 and stop is 1, so neither loop runs.
    bool same = (start >> PAGE_SHIFT) == (end >> PAGE_SHIFT) && end != -1;
    folio* f = __filemap_get_folio(m, (unsigned long)(start >> PAGE_SHIFT), PCF_LOCK, 0);
    if (!IS_ERR(f)) {
        // Decided again from the real folio size: a large folio can hold both ends even if they
        // lie in different pages.
        same = end != -1 && end < folio_pos(f) + (s64)folio_size(f);
        if (!truncate_partial_folio(f, start, end)) {
            // The folio was kept, so the last pass starts behind it. If it also holds the end,
            // stop moves to its index and that pass has nothing to do.
            first = folio_next_index(f);
            if (same) stop = folio_index(f);
        }
        folio_unlock(f);
        folio_put(f);
    }
    if (!same && end != -1) {
        f = __filemap_get_folio(m, (unsigned long)(end >> PAGE_SHIFT), PCF_LOCK, 0);
        if (!IS_ERR(f)) {
            if (!truncate_partial_folio(f, start, end)) stop = folio_index(f);
            folio_unlock(f);
            folio_put(f);
        }
    }
    index = first;
    while (index < stop) {
        if (!filemap_collect_entries(m, &index, stop - 1, &b, indices)) {
            // The pass ends when a scan that began at first finds nothing. If the scan had moved
            // on before running dry, it starts over, to catch folios added behind it.
            if (index == first) break;
            index = first;
            continue;
        }
        for (unsigned k = 0; k < b.nr; k++) {
            if (xa_is_value(b.folios[k])) continue;
            folio* fo = b.folios[k];
            folio_lock(fo);
            // Unlike the batch pass, this one sleeps for the lock and for writeback, so busy
            // folios are not left behind.
            folio_wait_writeback(fo);
            truncate_one_folio(m, fo);
            folio_unlock(fo);
        }
        truncate_shadow_entries(m, &b, indices);
        folio_batch_release(&b);
        // An index of 0 means it wrapped past the last page.
        if (!index) break;
    }
}

void truncate_inode_pages(page_cache_mapping* m, s64 start) { truncate_inode_pages_range(m, start, -1); }

void truncate_inode_pages_final(page_cache_mapping* m) {
    // The flag goes up before the tree lock is taken and dropped. That empty critical section
    // waits out a lock holder that may have looked before the flag was set; later holders see it.
    mapping_set_flag(m, AS_EXITING);
    if (!mapping_empty(m)) {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    truncate_inode_pages(m, 0);
}

void truncate_pagecache(inode* i, s64 new_size) {
    page_cache_mapping* m = i->i_mapping;
    s64 holebegin = (new_size + PAGE_SIZE - 1) & ~(s64)(PAGE_SIZE - 1);
    // Unmapping first handles most mappings in one sweep. A fault can still slip in before the
    // pages are gone, hence the second call after truncation. For a new size of 5000 the hole
    // begins at 8192; the partial page stays mapped and gets zeroed.
    unmap_mapping_range(m, holebegin, 0, true);
    truncate_inode_pages(m, new_size);
    unmap_mapping_range(m, holebegin, 0, true);
}

void truncate_setsize(inode* i, s64 new_size) {
    s64 old = i_size_read(i);
    // The size changes before the cache is cut, so that faults from here on are checked against
    // the new end. pagecache_isize_extended() also expects it to be stored already.
    i_size_write(i, new_size);
    if (new_size > old) pagecache_isize_extended(i, old, new_size);
    truncate_pagecache(i, new_size);
}

void truncate_pagecache_range(inode* i, s64 start, s64 end) {
    page_cache_mapping* m = i->i_mapping;
    s64 unmap_start = (start + PAGE_SIZE - 1) & ~(s64)(PAGE_SIZE - 1);
    // Rounds inward to whole pages: 5000 to 20000 unmaps 8192 to 16383. A range inside one page,
    // such as 5000 to 6000, gives an end below the start and unmaps nothing; its bytes are zeroed
    // below.
    s64 unmap_end = ((end + 1) & ~(s64)(PAGE_SIZE - 1)) - 1;
    if (unmap_end > unmap_start) unmap_mapping_range(m, unmap_start, unmap_end + 1 - unmap_start, false);
    truncate_inode_pages_range(m, start, end);
}

void pagecache_isize_extended(inode* i, s64 old_size, s64 new_size) {
    WARN_ON(new_size > i_size_read(i));
    if (old_size >= new_size) return;
    unsigned bsize = 1u << i->i_block_bits;
    if (bsize >= PAGE_SIZE) return;
    s64 rounded = (old_size + bsize - 1) & ~(s64)(bsize - 1);
    // With 1024-byte blocks, growing from 5000 to 9000 rounds to 5120, inside page 1, so that page
    // gains new blocks. Nothing is needed if the growth stays in the old last block or that block
    // ends at a page boundary.
    if (rounded >= new_size || !(rounded & (PAGE_SIZE - 1))) return;
    folio* f = filemap_lock_folio(i->i_mapping, (unsigned long)(old_size >> PAGE_SHIFT));
    if (IS_ERR(f)) return;
    // Write-protects the mappings so the next write faults and the filesystem learns of the new
    // blocks. The dirty state taken from the page tables must move to the folio or it would be
    // lost.
    if (folio_mkclean(f)) folio_mark_dirty(f);
    if (folio_test_dirty(f)) {
        // In the example above this zeroes bytes 904 to 4095 of the page, where a mapping may have
        // left data past the old end.
        size_t off = (size_t)(old_size - folio_pos(f));
        size_t to = (size_t)min(new_size - folio_pos(f), (s64)folio_size(f));
        folio_zero_segment_clean(f, off, to);
    }
    folio_unlock(f);
    folio_put(f);
}

long mapping_try_evict_folio(page_cache_mapping* m, folio* f) {
    if (!m) return 0;
    if (folio_test_dirty(f) || folio_test_writeback(f)) return 0;
    // Expected references are one per page for the cache, one for the caller and one for private
    // data: 5 for a four-page folio without any. More means somebody else is using it. Zero tells
    // the caller the folio was kept.
    int limit = (int)folio_nr_pages(f) + 1 + (folio_has_releasable_data(f) ? 1 : 0);
    if (folio_ref_count(f) > limit) return 0;
    if (!filemap_release_folio(f, 0)) return 0;
    return (long)mapping_release_unused_folio(m, f);
}

unsigned long mapping_invalidate_clean(page_cache_mapping* m, unsigned long start, unsigned long end,
                                              unsigned long* failed) {
    folio_batch b;
    unsigned long indices[FOLIO_BATCH_SIZE];
    unsigned long count = 0;
    folio_batch_init(&b);
    unsigned long index = start;
    while (index <= end && filemap_collect_locked_entries(m, &index, end, &b, indices)) {
        bool shadows = false;
        for (unsigned k = 0; k < b.nr; k++) {
            void* e = b.folios[k];
            if (xa_is_value(e)) {
                count++;
                shadows = true;
                continue;
            }
            folio* f = (folio*)e;
            long n = mapping_try_evict_folio(m, f);
            folio_unlock(f);
            if (!n) {
                // A folio that could not be dropped is made an early candidate for reclaim
                // instead.
                folio_queue_deactivate_file(f);
                if (failed) (*failed)++;
            }
            count += (unsigned long)n;
        }
        // Uses the batch's first and last index, so it must run before truncate_shadow_entries()
        // compacts the batch and changes both.
        if (shadows) invalidate_shadow_entries(m, indices[0], indices[b.nr - 1]);
        truncate_shadow_entries(m, &b, indices);
        folio_batch_release(&b);
        if (!index) break;
    }
    return count;
}

unsigned long invalidate_mapping_pages(page_cache_mapping* m, unsigned long start, unsigned long end) {
    return mapping_invalidate_clean(m, start, end, nullptr);
}

// Returns 1 once the locked folio is gone, or a negative error. In contrast to truncation, dirty
// data is not thrown away: it is laundered, or the folio stays.
int folio_unmap_and_drop(page_cache_mapping* m, folio* f, gfp_t gfp) {
    if (folio_mapped(f)) mapping_drop_folio_maps(f);
    BUG_ON(folio_mapped(f));
    if (folio_test_dirty(f) && m->a_ops && m->a_ops->launder) {
        int r = m->a_ops->launder(f);
        if (r) return r;
    }
    // Laundering can take a while, so the folio's mapping is checked again before its private data
    // is released.
    if (folio_mapping(f) != m || !filemap_release_folio(f, gfp)) return -EBUSY;
    {
        spinlock_guard ig(&m->host->i_state_lock);
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        // Checked under the tree lock because the folio may have been dirtied again since
        // laundering; removing it now would lose that data.
        if (folio_test_dirty(f)) {
            xa_unlock_irqrestore(&m->pages, flags);
            return -EBUSY;
        }
        BUG_ON(folio_test_private(f));
        filemap_folio_stats_drop(m, f);
        filemap_unlink_folio(m, f, nullptr);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(m->host);
    filemap_folio_free(m, f);
    return 1;
}

int invalidate_inode_pages2_range(page_cache_mapping* m, unsigned long start, unsigned long end) {
    if (mapping_empty(m)) return 0;
    folio_batch b;
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch_init(&b);
    int ret = 0;
    bool did_unmap = false;
    unsigned long index = start;
    while (index <= end && filemap_collect_entries(m, &index, end, &b, indices)) {
        bool shadows = false;
        for (unsigned k = 0; k < b.nr; k++) {
            if (xa_is_value(b.folios[k])) {
                shadows = true;
                continue;
            }
            folio* f = b.folios[k];
            if (!did_unmap && folio_mapped(f)) {
                // The first mapped folio triggers one unmap for the rest of the range. Folios
                // mapped again later are handled one at a time in folio_unmap_and_drop().
                unmap_mapping_range(m, (s64)indices[k] << PAGE_SHIFT, (s64)(end - indices[k] + 1) << PAGE_SHIFT,
                                    false);
                did_unmap = true;
            }
            folio_lock(f);
            if (folio_mapping(f) != m) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
            int r = folio_unmap_and_drop(m, f, GFP_KERNEL);
            // A failure does not stop the walk: the remaining folios are still tried, and the last
            // error is returned.
            if (r < 0) ret = r;
            folio_unlock(f);
        }
        if (shadows) invalidate_shadow_entries(m, indices[0], indices[b.nr - 1]);
        folio_batch_release(&b);
        if (!index) break;
    }
    return ret;
}

int invalidate_inode_pages2(page_cache_mapping* m) { return invalidate_inode_pages2_range(m, 0, 0xfffffffful); }
