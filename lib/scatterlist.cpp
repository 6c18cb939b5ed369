// Scatterlists: chained entry arrays allocated in page-sized chunks, page
// runs merged into entries, whole-page lists, the page and mapping
// iterators and the copies between a list and a linear buffer.
#include <orvex/errno.h>
#include <orvex/folio_queue.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/xarray.h>

namespace {

// A full chunk is one whole page and anything smaller comes from kmalloc. sg_kfree picks the
// matching release from nents alone, so both must be given the same count.
scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp) {
    if (nents == SG_MAX_SINGLE_ALLOC) return (scatterlist*)get_free_pages_noprof(gfp, 0);
    u64 bytes = (u64)nents * sizeof(scatterlist);
    // A byte count beyond 32 bits becomes the largest value rather than being cut to its low bits,
    // which could yield a buffer far too small.
    return (scatterlist*)__kmalloc_noprof(bytes > 0xffffffffull ? 0xffffffffu : (size_t)bytes, gfp);
}

void sg_kfree(scatterlist* sg, unsigned int nents) {
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_pages((unsigned long)sg, 0);
    else
        kfree(sg);
}

// Counts pages from the start of the entry's first page, not from its offset. With 4 KiB pages,
// offset 5000 and length 100 end at 5100 and give 2.
inline unsigned int entry_pages(const scatterlist* sg, unsigned int length) {
    return (unsigned int)PAGE_ALIGN(sg->offset + length) >> PAGE_SHIFT;
}

// Loads the next page with data; false at the end of the list.
bool sg_miter_get_next_page(sg_miter_state* miter) {
    // A remainder from an earlier step means the current page still has unread data, so the
    // iterator stays on it. Skipping and partial consumption rely on this.
    if (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter)) return false;
        scatterlist* sg = miter->piter.sg;
        miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
        // An entry's offset may exceed a page. With 4 KiB pages, offset 5000 and length 100 move
        // to page 1 at offset 904, and 5100 - 4096 - 904 leaves 100 bytes.
        miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
        miter->__offset &= PAGE_SIZE - 1;
        miter->__remaining = sg->offset + sg->length - (miter->piter.sg_pgoffset << PAGE_SHIFT) - miter->__offset;
        miter->__remaining = min(miter->__remaining, (unsigned int)PAGE_SIZE - miter->__offset);
    }
    return true;
}

// Copies until the buffer or the list runs out and returns the bytes copied, which may be fewer
// than buflen. If the list ends before skip bytes are passed, the result is 0.
size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, long skip, bool to_buffer) {
    unsigned int offset = 0;
    sg_miter_state miter;
    unsigned int sg_flags = SG_MITER_LOCAL | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    sg_miter_start(&miter, sgl, nents, sg_flags);
    if (!sg_miter_skip(&miter, skip)) return 0;
    while ((offset < buflen) && sg_miter_next(&miter)) {
        unsigned int len = (unsigned int)min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy((char*)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (const char*)buf + offset, len);
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

// The next free slot of a growing table; a new chunk when the chunk's last
// slot is reached and more than one entry is still to come.
scatterlist* get_next_sg(scatterlist_append_table* table, scatterlist* cur, unsigned long needed_sges, gfp_t gfp) {
    scatterlist *new_sg, *next_sg;
    unsigned int alloc_size;
    if (cur) {
        next_sg = cur + 1;
        // The end-marked slot is held back as a possible link to another chunk. When just one
        // entry is still needed, no link will follow and the slot can carry data.
        if (!sg_is_last(next_sg) || needed_sges == 1) return next_sg;
    }
    alloc_size = (unsigned int)min(needed_sges, (unsigned long)SG_MAX_SINGLE_ALLOC);
    new_sg = sg_kmalloc(alloc_size, gfp);
    if (!new_sg) return (scatterlist*)ERR_PTR(-ENOMEM);
    sg_init_table(new_sg, alloc_size);
    if (cur) {
        // One is taken off because the old chunk's last slot, counted as an entry until now, turns
        // into a link. total_nents thus counts usable slots.
        table->total_nents += alloc_size - 1;
        sg_chain(next_sg, 1, new_sg);  // the chunk's last slot leads on
    } else {
        table->sgt.sgl = new_sg;
        table->total_nents = alloc_size;
    }
    return new_sg;
}

// The order of arguments matters: a must be the page directly after b.
bool pages_are_mergeable(page* a, page* b) { return page_to_pfn(a) == page_to_pfn(b) + 1; }

void sgl_free_blocks(scatterlist* sgl, int nents, int order) {
    scatterlist* sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        // Callers may pass a count far above the real one, so the end of the list also stops the
        // walk.
        if (!sg) break;
        page* p = sg_page(sg);
        // Slots without a page are skipped. They occur when sgl_alloc_pages fails halfway and in
        // the spare slot of a chainable list.
        if (p) __free_pages(p, (unsigned int)order);
    }
}

}  // namespace

void sg_init_table(scatterlist* sgl, unsigned int nents) {
    memset(sgl, 0, sizeof(*sgl) * nents);
    // nents must be at least 1, since the end mark goes into the last slot.
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen) {
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

int sg_nents(scatterlist* sg) {
    int nents;
    for (nents = 0; sg; sg = sg_entry_next(sg)) nents++;
    return nents;
}

// Finds how many entries from the start cover len bytes. Two entries of 4096 and a len of 5000
// give 2; a list that is too short gives -EINVAL.
int sg_nents_for_len(scatterlist* sg, u64 len) {
    if (!len) return 0;
    u64 total = 0;
    for (int nents = 1; sg; sg = sg_entry_next(sg), ++nents) {
        total += sg->length;
        if (total >= len) return nents;
    }
    return -EINVAL;
}

scatterlist* sg_last(scatterlist* sgl, unsigned int nents) {
    scatterlist *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i) ret = sg;
    // The count must reach exactly to the end-marked entry; a smaller one stops here.
    BUG_ON(!sg_is_last(ret));
    return ret;
}

// Repeats the split made at allocation, since free_fn needs each chunk's original size. With
// chunks of 4 and 10 entries, it frees 4 slots holding 3 entries, again 4 holding 3, then 4
// holding 4. num_ents counts entries without the links.
void __sg_table_free(scatterlist_table* table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn* free_fn, unsigned int num_ents) {
    scatterlist *sgl, *next;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    if (!table->sgl) return;
    sgl = table->sgl;
    while (num_ents) {
        unsigned int alloc_size = num_ents;
        unsigned int sg_size;
        if (alloc_size > curr_max_ents) {
            // The link to the next chunk sits in this chunk's last slot, so it must be read before
            // the chunk is freed.
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        // A nonzero first-chunk size means the caller supplied that chunk, so it is passed over,
        // not freed.
        if (nents_first_chunk)
            nents_first_chunk = 0;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->sgl = nullptr;
}

void sg_table_free(scatterlist_table* table) {
    __sg_table_free(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

// Builds the table chunk by chunk, and each chunk but the last gives up its final slot to a link.
// On -ENOMEM the chunks built so far stay attached, and the caller must free them as
// sg_table_alloc does. With nents 0 the table is cleared and -EINVAL returned.
int __sg_table_alloc(scatterlist_table* table, unsigned int nents, unsigned int max_ents,
                     scatterlist* first_chunk, unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn* alloc_fn) {
    scatterlist *sg = nullptr, *prv = nullptr;
    unsigned int left = nents, prv_size = 0;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    memset(table, 0, sizeof(*table));
    if (nents == 0) return -EINVAL;
    do {
        unsigned int sg_size, alloc_size = left;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp);
        }
        if (!sg) {
            // The previous chunk's chain slot now counts, so freeing sizes
            // every chunk correctly.
            if (prv) table->nents = ++table->orig_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->orig_nents += sg_size;
        if (prv)
            sg_chain(prv, prv_size, sg);
        else
            table->sgl = sg;
        if (!left) sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        prv_size = alloc_size;
        // Only the first chunk may have a size of its own; all later ones are limited by max_ents.
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

int sg_table_alloc(scatterlist_table* table, unsigned int nents, gfp_t gfp) {
    int ret = __sg_table_alloc(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp, sg_kmalloc);
    if (ret) sg_table_free(table);
    return ret;
}

void sg_append_table_free(scatterlist_append_table* sgt) {
    // Frees by total_nents, the slots allocated, rather than by orig_nents, the entries filled,
    // because the last chunk may still have unused slots.
    __sg_table_free(&sgt->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, sgt->total_nents);
}

// Adds pages to a table that may grow over several calls. prv remembers the last entry filled, and
// left_pages says how many pages later calls will bring, which decides both chunk sizes and
// whether the list is closed.
int sg_append_table_add_pages(scatterlist_append_table* sgt_append, page** pages, unsigned int n_pages,
                              unsigned int offset, unsigned long size, unsigned int max_segment,
                              unsigned int left_pages, gfp_t gfp) {
    unsigned int chunks, cur_page, seg_len, i, prv_len = 0;
    unsigned int added_nents = 0;
    scatterlist* s = sgt_append->prv;
    unsigned long last_pfn = 0;

    // Segments are built from whole pages, so the limit is rounded down to a page multiple and
    // must then be at least one page.
    max_segment = max_segment & (unsigned int)PAGE_MASK;
    if (WARN_ON(max_segment < PAGE_SIZE)) return -EINVAL;
    if (sgt_append->prv) {
        // Later pages must continue from the data already in the list, so only the first call may
        // start inside a page.
        if (WARN_ON(offset)) return -EINVAL;
        // Pages that continue the last entry's data are merged into it.
        prv_len = sgt_append->prv->length;
        last_pfn = page_to_pfn(sg_page(sgt_append->prv)) +
                   ((sgt_append->prv->offset + sgt_append->prv->length) >> PAGE_SHIFT);
        unsigned long paddr = (page_to_pfn(sg_page(sgt_append->prv)) << PAGE_SHIFT) + sgt_append->prv->offset +
                              prv_len;
        // Merging needs the new page to follow the last entry in physical memory and that entry to
        // end on a page boundary; otherwise the joined entry would cover bytes that are not part
        // of the data.
        if (page_to_pfn(pages[0]) == (paddr >> PAGE_SHIFT) && !(paddr & (PAGE_SIZE - 1))) {
            while (n_pages && page_to_pfn(pages[0]) == last_pfn) {
                if (sgt_append->prv->length + PAGE_SIZE > max_segment) break;
                sgt_append->prv->length += (unsigned int)PAGE_SIZE;
                last_pfn++;
                pages++;
                n_pages--;
            }
            if (!n_pages) goto out;
        }
    }

    // Counts the entries needed before any is taken. With 4 KiB pages and a limit of 8192, three
    // adjacent pages reach the limit at the third, which starts chunk 2.
    chunks = 1;
    seg_len = 0;
    for (i = 1; i < n_pages; i++) {
        seg_len += (unsigned int)PAGE_SIZE;
        if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
            chunks++;
            seg_len = 0;
        }
    }

    cur_page = 0;
    for (i = 0; i < chunks; i++) {
        unsigned int j, chunk_size;
        seg_len = 0;
        for (j = cur_page + 1; j < n_pages; j++) {
            seg_len += (unsigned int)PAGE_SIZE;
            // This must stay the same test as in the counting loop, or the number of chunks would
            // not match the pages consumed here.
            if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1])) break;
        }
        // The count passed includes the current chunk, so get_next_sg sees 1 only for the very
        // last entry expected.
        s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp);
        if (IS_ERR(s)) {
            // Pages merged above have already lengthened the last entry; restoring its length
            // keeps a failed call from leaving them in the list.
            if (sgt_append->prv) sgt_append->prv->length = prv_len;
            return (int)PTR_ERR(s);
        }
        chunk_size = ((j - cur_page) << PAGE_SHIFT) - offset;
        // On a fresh table, three adjacent 4 KiB pages with offset 512 and size 9000 hold 11776
        // bytes, and the entry is cut to 9000.
        sg_set_page(s, pages[cur_page], (unsigned int)min(size, (unsigned long)chunk_size), offset);
        added_nents++;
        // This can wrap below zero on the final chunk, after which size is not read again.
        size -= chunk_size;
        offset = 0;
        cur_page = j;
    }
    sgt_append->sgt.nents += added_nents;
    sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
    sgt_append->prv = s;
out:
    // When every page was merged, s is still the old last entry, so the mark lands correctly on
    // that path too. With pages still to come the list is left open.
    if (!left_pages) sg_mark_end(s);
    return 0;
}

int sg_table_from_pages_segment(scatterlist_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                                unsigned long size, unsigned int max_segment, gfp_t gfp) {
    scatterlist_append_table append = {};
    int err = sg_append_table_add_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp);
    if (err) {
        sg_append_table_free(&append);
        return err;
    }
    memcpy(sgt, &append.sgt, sizeof(*sgt));
    // The plain table keeps only orig_nents, and sg_table_free works out chunk sizes from it. It
    // must therefore equal the slots allocated.
    WARN_ON(append.total_nents != sgt->orig_nents);
    return 0;
}

// Builds a list with its own pages, each entry holding one block of PAGE_SIZE << order bytes. With
// 4 KiB pages, order 0 and length 10000, three entries hold 4096, 4096 and 1808. The result is
// null on any failure.
scatterlist* sgl_alloc_pages(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int* nent_p) {
    u32 block = (u32)PAGE_SIZE << order;
    u64 nent64 = (length + block - 1) / block;
    if (nent64 > 0xffffffffull) return nullptr;
    unsigned int nent = (unsigned int)nent64;
    // Lengths of 4 GiB or more do not fit the 32-bit count of bytes.
    if (length > (u64)(u32)(nent * block)) return nullptr;
    unsigned int nalloc = nent;
    if (chainable) {
        // The extra slot for chaining must not make the count wrap to 0.
        if (nalloc + 1 < nalloc) return nullptr;
        nalloc++;
    }
    // Only the data pages are requested with the DMA flag; the entry array goes without it.
    scatterlist* sgl = (scatterlist*)__kmalloc_noprof((size_t)nalloc * sizeof(scatterlist), gfp & ~(gfp_t)__GFP_DMA);
    if (!sgl) return nullptr;
    sg_init_table(sgl, nalloc);
    scatterlist* sg = sgl;
    while (length) {
        u32 elem_len = (u32)min(length, (u64)block);
        page* p = __alloc_pages_noprof(gfp, order, NUMA_NO_NODE, nullptr);
        if (!p) {
            // The array was zeroed by sg_init_table, so the walk frees the pages already set and
            // passes over the rest.
            sgl_free_pages(sgl, (int)order);
            return nullptr;
        }
        sg_set_page(sg, p, elem_len, 0);
        length -= elem_len;
        sg = sg_entry_next(sg);
    }
    WARN_ONCE(length, "length = %lld\n", (long long)length);
    if (nent_p) *nent_p = nent;
    return sgl;
}

scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned int* nent_p) {
    return sgl_alloc_pages(length, 0, false, gfp, nent_p);
}

// The array is released with a single kfree, which fits the one block from sgl_alloc_pages. Entry
// arrays chained on later are not freed here.
void sgl_free_pages_n(scatterlist* sgl, int nents, int order) {
    sgl_free_blocks(sgl, nents, order);
    kfree(sgl);
}

// The huge count makes the end mark, not the count, finish the walk.
void sgl_free_pages(scatterlist* sgl, int order) { sgl_free_pages_n(sgl, 0x7fffffff, order); }

void sgl_free(scatterlist* sgl) { sgl_free_pages(sgl, 0); }

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset) {
    // The first step must land on the starting page itself; page_iter_step sets the advance to 1
    // from then on.
    piter->__pg_advance = 0;
    piter->__nents = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = (unsigned int)pgoffset;
}

namespace {

// Steps to the next page of the data, counting pages of the data length or
// of the mapped DMA length.
bool page_iter_step(sg_page_iter* piter, unsigned int scatterlist::*length) {
    if (!piter->__nents || !piter->sg) return false;
    piter->sg_pgoffset += (unsigned int)piter->__pg_advance;
    piter->__pg_advance = 1;
    // The loop carries an offset across entries and passes over entries with no pages. Page offset
    // 5 on an entry of 3 pages becomes page 2 of the next one. __nents falls with each entry left,
    // so the walk never goes past the caller's count.
    while (piter->sg_pgoffset >= entry_pages(piter->sg, piter->sg->*length)) {
        piter->sg_pgoffset -= entry_pages(piter->sg, piter->sg->*length);
        piter->sg = sg_entry_next(piter->sg);
        if (!--piter->__nents || !piter->sg) return false;
    }
    return true;
}

}  // namespace

bool __sg_page_iter_next(sg_page_iter* piter) { return page_iter_step(piter, &scatterlist::length); }

bool __sg_page_iter_dma_next(sg_page_iter* piter) { return page_iter_step(piter, &scatterlist::dma_length); }

void sg_miter_start(sg_miter_state* miter, scatterlist* sgl, unsigned int nents, unsigned int flags) {
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}

// Moves on by offset bytes without mapping anything, so a later sg_miter_next starts inside a page
// if needed. False means the list ended first.
bool sg_miter_skip(sg_miter_state* miter, long offset) {
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter)) return false;
        unsigned int consumed = (unsigned int)min((unsigned long)offset, (unsigned long)miter->__remaining);
        miter->__offset += consumed;
        miter->__remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

// Gives up the previous mapping before taking the next. Its address comes from page_address, so
// pages need a permanent kernel mapping.
bool sg_miter_next(sg_miter_state* miter) {
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter)) return false;
    miter->page_ = sg_page_iter_page(&miter->piter);
    // consumed starts as the full length. A caller that used less lowers it before the next step,
    // and the rest of the page is offered again.
    miter->consumed = miter->length = miter->__remaining;
    if (miter->__flags & SG_MITER_ATOMIC) {
        // In atomic mode the caller must not sleep between this and sg_miter_stop, which undoes
        // both steps.
        preempt_disable();
        pagefault_disable_count();
    }
    miter->addr = (char*)page_address(miter->page_) + miter->__offset;
    return true;
}

// Does nothing when no page is held, so calling it twice or right after sg_miter_start is
// harmless. Otherwise it books the consumed bytes, so the position survives into the next step.
void sg_miter_stop(sg_miter_state* miter) {
    WARN_ON(miter->consumed > miter->length);
    if (miter->addr) {
        miter->__offset += (unsigned int)miter->consumed;
        miter->__remaining -= (unsigned int)miter->consumed;
        if (miter->__flags & SG_MITER_TO_SG) {
            // Written pages need their data-cache lines flushed before use.
            page* head = compound_head(miter->page_);
            if (head->flags & (1ul << PG_arch_1)) __atomic_fetch_and(&head->flags, ~(1ul << PG_arch_1), __ATOMIC_RELAXED);
        }
        if (miter->__flags & SG_MITER_ATOMIC) {
            WARN_ON_ONCE(!get_current()->pagefault_disabled);
            // Undone in the reverse order of sg_miter_next.
            pagefault_enable_count();
            preempt_enable();
        }
        miter->page_ = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen) {
    return sg_copy_buffer(sgl, nents, (void*)buf, buflen, 0, false);
}
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen) {
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, long skip) {
    return sg_copy_buffer(sgl, nents, (void*)buf, buflen, skip, false);
}
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, long skip) {
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

namespace {

// User memory: pinned pages, one entry each.  The page-pointer array lives
// in the unused tail of the entry array.
ssize_t extract_user_to_sg(iov_iter* iter, ssize_t maxsize, scatterlist_table* sgtable, unsigned int sg_max,
                           unsigned int extraction_flags) {
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    unsigned int cur_npages;
    unsigned int prev_nents = sgtable->nents;
    ssize_t ret, res = 0;
    static_assert(sizeof(page*) <= sizeof(scatterlist));
    // The pointers sit at the very end of the sg_max free slots. An entry is at least as large as
    // a pointer, so entry i ends no later than pointer i, and filling entries in order never
    // overwrites a pointer still to be read.
    page** pages = (page**)(sgtable->sgl + sgtable->nents + sg_max) - sg_max;
    do {
        size_t off;
        ret = iov_iter_extract_pages(iter, &pages, (size_t)maxsize, sg_max, extraction_flags, &off);
        if (ret <= 0) goto failed;
        res += ret;
        maxsize -= ret;
        ssize_t len = ret;
        // The offset into the first page counts too. With 4 KiB pages, 5000 bytes from offset 4000
        // need 3 pages: 96, 4096 and 808 bytes.
        cur_npages = (unsigned int)DIV_ROUND_UP(len + (ssize_t)off, (ssize_t)PAGE_SIZE);
        for (unsigned int i = 0; i < cur_npages; i++) {
            size_t seg = min((size_t)len, PAGE_SIZE - off);
            sg_set_page(sg, *pages++, (unsigned int)seg, (unsigned int)off);
            sgtable->nents++;
            sg++;
            sg_max--;
            len -= (ssize_t)seg;
            off = 0;
        }
    } while (maxsize > 0 && sg_max > 0);
    return res;

// prev_nents marks where this call began, so entries from earlier calls stay in the table and keep
// their pins.
failed:
    while (sgtable->nents > prev_nents) unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
    return ret;
}

// Makes one entry per segment, which may be longer than a page. No page is pinned here, so the
// caller must keep the memory alive while the list is in use.
ssize_t extract_bvec_to_sg(iov_iter* iter, ssize_t maxsize, scatterlist_table* sgtable, unsigned int sg_max) {
    const bio_vec* bv = iter->bvec;
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    unsigned long start = iter->iov_offset;
    ssize_t ret = 0;
    for (unsigned int i = 0; i < iter->nr_segs; i++) {
        size_t off, len = bv[i].bv_len;
        // iov_offset may reach past whole segments. With two segments of 4096 and an offset of
        // 5000, the first is skipped and the second starts at 904.
        if (start >= len) {
            start -= len;
            continue;
        }
        len = min((size_t)maxsize, len - start);
        off = bv[i].bv_offset + start;
        sg_set_page(sg, bv[i].bv_page, (unsigned int)len, (unsigned int)off);
        sgtable->nents++;
        sg++;
        sg_max--;
        ret += (ssize_t)len;
        maxsize -= (ssize_t)len;
        if (maxsize <= 0 || sg_max == 0) break;
        start = 0;
    }
    if (ret > 0) iov_iter_advance(iter, (size_t)ret);
    return ret;
}

// Kernel buffers are cut into one entry per page, because pages next to each other in vmalloc
// space need not be adjacent in physical memory.
ssize_t extract_kvec_to_sg(iov_iter* iter, ssize_t maxsize, scatterlist_table* sgtable, unsigned int sg_max) {
    const kvec* kv = iter->kvec;
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    unsigned long start = iter->iov_offset;
    ssize_t ret = 0;
    for (unsigned int i = 0; i < iter->nr_segs; i++) {
        size_t len = kv[i].iov_len;
        if (start >= len) {
            start -= len;
            continue;
        }
        unsigned long kaddr = (unsigned long)kv[i].iov_base + start;
        size_t off = kaddr & ~PAGE_MASK;
        len = min((size_t)maxsize, len - start);
        kaddr &= PAGE_MASK;
        maxsize -= (ssize_t)len;
        ret += (ssize_t)len;
        do {
            size_t seg = min(len, PAGE_SIZE - off);
            // vmalloc and module addresses must be looked up in the page tables; virt_to_page
            // holds only for the direct mapping.
            page* p = is_vmalloc_or_module_addr((void*)kaddr) ? vmalloc_to_page((void*)kaddr)
                                                                 : virt_to_page((void*)kaddr);
            sg_set_page(sg, p, (unsigned int)seg, (unsigned int)off);
            sgtable->nents++;
            sg++;
            sg_max--;
            len -= seg;
            kaddr += PAGE_SIZE;
            off = 0;
        } while (len > 0 && sg_max > 0);
        if (maxsize <= 0 || sg_max == 0) break;
        start = 0;
    }
    if (ret > 0) iov_iter_advance(iter, (size_t)ret);
    return ret;
}

// Makes one entry per folio and writes the position back into the iterator itself instead of
// calling iov_iter_advance.
ssize_t extract_folioq_to_sg(iov_iter* iter, ssize_t maxsize, scatterlist_table* sgtable, unsigned int sg_max) {
    const folio_queue* folioq = iter->folioq;
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    unsigned int slot = iter->folioq_slot;
    size_t extracted = 0, offset = iter->iov_offset;
    BUG_ON(!folioq);
    // An earlier call that ended at the last slot of the last segment leaves the slot one past the
    // end. If another segment has been linked since, work resumes there.
    if (slot >= folioq_nr_slots(folioq)) {
        folioq = folioq->next;
        if (WARN_ON_ONCE(!folioq)) return 0;
        slot = 0;
    }
    do {
        folio* f = folioq_folio(folioq, slot);
        size_t fsize = folioq_folio_size(folioq, slot);
        if (offset < fsize) {
            size_t part = min((size_t)maxsize - extracted, fsize - offset);
            sg_set_page(sg, folio_page(f, 0), (unsigned int)part, (unsigned int)offset);
            sgtable->nents++;
            sg++;
            sg_max--;
            offset += part;
            extracted += part;
        }
        // A folio used up moves on to the next slot, and a full segment to the next one in the
        // queue. A folio used in part keeps its offset for the next call.
        if (offset >= fsize) {
            offset = 0;
            slot++;
            if (slot >= folioq_nr_slots(folioq)) {
                if (!folioq->next) {
                    WARN_ON_ONCE(extracted < iter->count);
                    break;
                }
                folioq = folioq->next;
                slot = 0;
            }
        }
    } while (sg_max > 0 && extracted < (size_t)maxsize);
    iter->folioq = folioq;
    iter->folioq_slot = (u8)slot;
    iter->iov_offset = offset;
    iter->count -= extracted;
    return (ssize_t)extracted;
}

// Walks the folios that cover the range and stops at the first gap. It takes no references: the
// RCU lock protects only the walk, so the caller must keep the folios in place afterwards.
ssize_t extract_xarray_to_sg(iov_iter* iter, ssize_t maxsize, scatterlist_table* sgtable, unsigned int sg_max) {
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    s64 start = iter->xarray_start + (s64)iter->iov_offset;
    ssize_t ret = 0;
    XA_CURSOR(xas, iter->xarray, (u32)(start >> PAGE_SHIFT));
    rcu_read_lock();
    for (void* e = xas_find(&xas, ~0u); e; e = xas_find(&xas, ~0u)) {
        if (xas_retry(&xas, e)) continue;
        if (WARN_ON(xa_is_value(e))) break;
        folio* f = (folio*)e;
        size_t fsize = PAGE_SIZE * folio_nr_pages(f);
        // The cursor may stand on any page of a large folio, so the index is rounded down to its
        // first page. With 4 KiB pages, index 6 in a folio of 4 pages gives index 4, byte 16384,
        // and a position of 26624 lies at offset 10240.
        s64 base = (s64)(xas.index & ~(u32)(folio_nr_pages(f) - 1)) << PAGE_SHIFT;
        s64 pos = start + ret;
        // A folio that begins after the wanted position means a hole; the list must not skip
        // bytes, so it ends here.
        if (pos < base) break;
        // The walk can meet a folio already covered, which adds nothing.
        if (pos - base >= (s64)fsize) continue;
        size_t offset = (size_t)(pos - base);
        size_t len = min((size_t)maxsize, fsize - offset);
        sg_set_page(sg, folio_page(f, 0), (unsigned int)len, (unsigned int)offset);
        sgtable->nents++;
        sg++;
        sg_max--;
        maxsize -= (ssize_t)len;
        ret += (ssize_t)len;
        if (maxsize <= 0 || sg_max == 0) break;
    }
    rcu_read_unlock();
    if (ret > 0) iov_iter_advance(iter, (size_t)ret);
    return ret;
}

}  // namespace

// Adds at most sg_max entries behind those already counted in sgtable->nents, so the array needs
// that many free slots. The iterator moves on by the returned byte count. No extractor marks the
// end of the list, so that is left to the caller. extraction_flags matter only for user memory.
ssize_t extract_iter_to_sg(iov_iter* iter, size_t maxsize, scatterlist_table* sgtable, unsigned int sg_max,
                           unsigned int extraction_flags) {
    if (maxsize == 0 || sg_max == 0) return 0;
    switch (iter->iter_type) {
    case ITER_UBUF:
    case ITER_IOVEC:
        return extract_user_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max, extraction_flags);
    case ITER_BVEC:
        return extract_bvec_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
    case ITER_KVEC:
        return extract_kvec_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
    case ITER_FOLIOQ:
        return extract_folioq_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
    case ITER_XARRAY:
        return extract_xarray_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
    default:
        pr_err("%s(%u) unsupported\n", "extract_iter_to_sg", (unsigned int)iter->iter_type);
        WARN_ON_ONCE(1);
        return -EIO;
    }
}
