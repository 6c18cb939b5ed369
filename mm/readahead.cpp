// Readahead: a window of folios read in one go ahead of a sequential
// reader, with a marker folio whose access starts the next window early.
// Windows grow by four and two up to the file's readahead pages.
#include <orvex/backing-dev.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

#include "mm_internal.h"

static unsigned long device_io_pages(readahead_request* rq) {
    backing_dev_info* bdi = rq->mapping->host ? inode_to_bdi(rq->mapping->host) : nullptr;
    return bdi ? bdi->io_pages : 0;
}

unsigned long readahead_max_pages(readahead_request* rq, unsigned long count) {
    unsigned long max = rq->ra->ra_pages, io = device_io_pages(rq);
    if (count > max && io > max) max = min(count, io);
    return max;
}

unsigned long readahead_initial_size(unsigned long count, unsigned long max) {
    unsigned long p = 1;
    while (p < count) p <<= 1;
    if (p <= max / 32) return 4 * p;
    if (p <= max / 4) return 2 * p;
    return max;
}

unsigned long readahead_next_size(unsigned long size, unsigned long max) {
    if (size < max / 16) return 4 * size;
    if (size <= max / 2) return 2 * size;
    return max;
}

folio* readahead_alloc_folio(readahead_request* rq, gfp_t gfp) {
    folio* f = filemap_new_folio(gfp, 0);
    if (f && rq->dropbehind) folio_set_dropbehind(f);
    return f;
}

folio* readahead_next_folio(readahead_request* rq) {
    BUG_ON(rq->batch_count > rq->nr_pages);
    rq->nr_pages -= rq->batch_count;
    rq->index += rq->batch_count;
    rq->batch_count = 0;
    if (!rq->nr_pages) return nullptr;
    folio* f = (folio*)xa_load(&rq->mapping->pages, (u32)rq->index);
    if (!f || xa_is_value(f)) return nullptr;
    rq->batch_count = folio_nr_pages(f);
    return f;
}

void readahead_submit(readahead_request* rq) {
    if (!rq->nr_pages) return;
    page_cache_mapping* m = rq->mapping;
    const mapping_operations* ops = m->a_ops;
    if (ops->readahead) {
        ops->readahead(rq);
        // What the file system left unread leaves the cache again.
        while (folio* f = readahead_next_folio(rq)) {
            folio_get(f);
            filemap_drop_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
    } else {
        while (folio* f = readahead_next_folio(rq)) ops->read_folio(rq->f, f);
    }
    rq->workingset = false;
    BUG_ON(rq->nr_pages);
}

// Moves the request past one index that could not be filled.
static void readahead_skip(readahead_request* rq) {
    readahead_submit(rq);
    rq->index++;
}

void readahead_fill_range(readahead_request* rq, unsigned long count, unsigned long lookahead) {
    page_cache_mapping* m = rq->mapping;
    gfp_t gfp = (mapping_gfp_mask(m) | __GFP_NORETRY | __GFP_NOWARN) & ~__GFP_FS;
    unsigned long saved = current->process_flags & PF_MEMALLOC_NOFS;
    current->process_flags |= PF_MEMALLOC_NOFS;
    unsigned long start = rq->index;
    long mark = count >= lookahead ? (long)(count - lookahead) : -1;
    for (unsigned long i = 0; i < count;) {
        unsigned long index = start + i;
        void* e = xa_load(&m->pages, (u32)index);
        if (e && !xa_is_value(e)) {
            readahead_skip(rq);
            i = rq->index + rq->nr_pages - start;
            continue;
        }
        folio* f = readahead_alloc_folio(rq, gfp);
        if (!f) break;
        int err = filemap_add_folio(m, f, index, gfp & GFP_KERNEL);
        if (err) {
            folio_put(f);
            if (err == -ENOMEM) break;
            readahead_skip(rq);
            i = rq->index + rq->nr_pages - start;
            continue;
        }
        if ((long)i == mark) folio_set_readahead(f);
        if (folio_test_workingset(f)) rq->workingset = true;
        // The cache keeps its reference; the request needs none.
        folio_put(f);
        rq->nr_pages++;
        i++;
    }
    readahead_submit(rq);
    current->process_flags = (current->process_flags & ~PF_MEMALLOC_NOFS) | saved;
}

void readahead_clamped(readahead_request* rq, unsigned long count, unsigned long lookahead) {
    page_cache_mapping* m = rq->mapping;
    if (!m->a_ops || (!m->a_ops->read_folio && !m->a_ops->readahead)) return;
    s64 isize = i_size_read(m->host);
    if (!isize) return;
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (rq->index > end_index) return;
    if (count > end_index - rq->index + 1) {
        count = end_index - rq->index + 1;
        lookahead = 0;
    }
    filemap_invalidate_lock_shared(m);
    readahead_fill_range(rq, count, lookahead);
    filemap_invalidate_unlock_shared(m);
}

void readahead_forced(readahead_request* rq, unsigned long count) {
    page_cache_mapping* m = rq->mapping;
    if (!m->a_ops || (!m->a_ops->read_folio && !m->a_ops->readahead)) return;
    count = min(count, max(device_io_pages(rq), (unsigned long)rq->ra->ra_pages));
    while (count) {
        unsigned long chunk = min(count, 512ul);
        readahead_clamped(rq, chunk, 0);
        count -= chunk;
    }
}

void readahead_window_read(readahead_request* rq, file_ra_state* ra) {
    ra->order = 0;
    if (ra->size) readahead_clamped(rq, ra->size, ra->async_size);
}

void page_cache_sync_ra(readahead_request* rq, unsigned long count) {
    file_ra_state* ra = rq->ra;
    if (!ra->ra_pages) {
        if (rq->f) readahead_forced(rq, 1);
        return;
    }
    if (rq->f && (rq->f->mode & FMODE_RANDOM_ACCESS)) {
        readahead_forced(rq, count);
        return;
    }
    unsigned long max = readahead_max_pages(rq, count);
    unsigned long index = rq->index;
    unsigned long prev = (unsigned long)((u64)ra->prev_pos >> PAGE_SHIFT);
    if (!index || count > max || index - prev <= 1) {
        ra->start = (u32)index;
        ra->size = (u32)readahead_initial_size(count, max);
        ra->async_size = ra->size > count ? (u32)(ra->size - count) : ra->size / 2;
    } else {
        unsigned long miss;
        rcu_read_lock();
        miss = page_cache_gap_before(rq->mapping, index - 1, max);
        rcu_read_unlock();
        unsigned long contiguous = index - 1 - miss;
        if (contiguous <= count) {
            readahead_clamped(rq, count, 0);
            return;
        }
        if (miss == ~0ul) contiguous *= 2;
        ra->start = (u32)index;
        ra->size = (u32)min(contiguous + count, max);
        ra->async_size = 1;
    }
    ra->order = 0;
    rq->index = ra->start;
    readahead_window_read(rq, ra);
}

void page_cache_async_ra(readahead_request* rq, folio* f, unsigned long count) {
    file_ra_state* ra = rq->ra;
    if (!ra->ra_pages || folio_test_writeback(f)) return;
    folio_clear_readahead(f);
    unsigned long max = readahead_max_pages(rq, count);
    unsigned long index = rq->index, nr = folio_nr_pages(f);
    unsigned long expected = ((unsigned long)ra->start + ra->size - ra->async_size) & ~(nr - 1);
    unsigned long start, size;
    if (index == expected) {
        start = ra->start + ra->size;
        size = ::max((unsigned long)ra->size, readahead_next_size(ra->size, max));
    } else {
        rcu_read_lock();
        start = page_cache_gap_after(rq->mapping, index + 1, max);
        rcu_read_unlock();
        if (!start || start - index > max) return;
        size = readahead_next_size(start - index + count, max);
    }
    ra->order += 2;
    unsigned o = min((unsigned)ra->order, (unsigned)__builtin_ctzl(max ? max : 1));
    unsigned long end = (start + size) & ~((1ul << o) - 1);
    if (end > start) size = end - start;
    ra->start = (u32)start;
    ra->size = (u32)size;
    ra->async_size = (u32)size;
    rq->index = start;
    readahead_window_read(rq, ra);
}

void readahead_expand(readahead_request* rq, s64 new_start, size_t new_len) {
    page_cache_mapping* m = rq->mapping;
    file_ra_state* ra = rq->ra;
    unsigned long new_index = (unsigned long)(new_start >> PAGE_SHIFT);
    gfp_t gfp = mapping_gfp_mask(m);
    while (rq->index > new_index) {
        unsigned long index = rq->index - 1;
        void* e = xa_load(&m->pages, (u32)index);
        if (e && !xa_is_value(e)) return;
        folio* f = readahead_alloc_folio(rq, gfp);
        if (!f) return;
        if (filemap_add_folio(m, f, index, gfp) < 0) {
            folio_put(f);
            return;
        }
        if (folio_test_workingset(f)) rq->workingset = true;
        folio_put(f);
        rq->nr_pages++;
        rq->index = index;
    }
    unsigned long new_nr = (unsigned long)((new_start + (s64)new_len + PAGE_SIZE - 1) >> PAGE_SHIFT) - new_index;
    while (rq->index + rq->nr_pages < new_index + new_nr) {
        unsigned long index = rq->index + rq->nr_pages;
        void* e = xa_load(&m->pages, (u32)index);
        if (e && !xa_is_value(e)) return;
        folio* f = readahead_alloc_folio(rq, gfp);
        if (!f) return;
        if (filemap_add_folio(m, f, index, gfp) < 0) {
            folio_put(f);
            return;
        }
        if (folio_test_workingset(f)) rq->workingset = true;
        folio_put(f);
        rq->nr_pages++;
        if (ra) {
            ra->size++;
            ra->async_size++;
        }
    }
}
