// Taking the pages behind an I/O iterator: with references (get), without
// (extract; user pages are pinned), or straight into a page-segment array.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/folio_queue.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/xarray.h>

namespace {

// Turns the memory at an iterator's cursor into page pointers, the offset of the first byte in the
// first page and a byte count, and moves the cursor past those bytes. The two get functions go
// through get_pages, while iov_iter_extract_pages picks a walker by iterator kind and also serves
// kernel vectors. iov_iter_extract_to_bvecs then folds the extracted pages into page segments. A
// call may cover less than was asked, so callers must go by the returned size.
constexpr size_t kPage = 4096;

// Slab and large-kmalloc pages have no reference count of their own.
void page_ref_for_io(page* p) {
    if (WARN_ON_ONCE(PageSlab(p) || PageLargeKmalloc(p))) return;
    get_page(p);
}

// How many pages `bytes` from `offset` need, capped; the array is
// allocated when the caller gave none.  0 on failure.
unsigned int want_pages_array(page*** res, size_t bytes, size_t offset, unsigned int maxpages) {
    // The offset counts too, as a short range can straddle pages: 200 bytes at offset 4000 make
    // 4200, so two pages.
    unsigned long count = DIV_ROUND_UP(bytes + offset, kPage);
    if (count > maxpages) count = maxpages;
    WARN_ON(!count);
    if (!count) return 0;
    // A caller's array is used as it is and must hold count pointers. A null one is replaced
    // through res, and such an array has to be released with kvfree.
    if (!*res) {
        *res = (page**)__kvmalloc_node_noprof(count * sizeof(page*), 1, GFP_KERNEL, -1);
        if (!*res) return 0;
    }
    return (unsigned int)count;
}

// The first user piece: kind 0 the buffer, kind 1 the first element with
// bytes left; `bytes` is cut to it.
unsigned long first_user_piece(const iov_iter* i, size_t* bytes) {
    if (iter_is_ubuf(i)) return (unsigned long)i->ubuf + i->iov_offset;
    size_t skip = i->iov_offset;
    // skip belongs to the first element alone, so the loop step clears it. An element used up
    // exactly gives len 0 and is passed over: with iov_offset 100 and lengths 100 and 50, the
    // result is the start of the second element and bytes is at most 50.
    for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
        size_t len = i->iov[k].iov_len - skip;
        if (len) {
            *bytes = min(*bytes, len);
            return (unsigned long)i->iov[k].iov_base + skip;
        }
    }
    return 0;
}

// Pages of folio-queue folios from the cursor, with or without references.
ssize_t folioq_pages(iov_iter* i, page** pages, size_t bytes, unsigned int maxpages, bool take_ref) {
    const folio_queue* fq = i->folioq;
    unsigned int slot = i->folioq_slot;
    size_t offset = i->iov_offset, extracted = 0;
    unsigned int n = 0;
    if (slot >= folioq_nr_slots(fq) && fq->next) {
        fq = fq->next;
        slot = 0;
        WARN_ON(offset);
    }
    while (n < maxpages && extracted < bytes && slot < folioq_nr_slots(fq)) {
        folio* f = folioq_folio(fq, slot);
        if (!f) break;
        size_t fsize = folioq_folio_size(fq, slot);
        if (offset < fsize) {
            // One step stays within one page, one folio and the request. From offset 5000 in a
            // 16384-byte folio, 10000 bytes give 3192 from page 1, 4096 from page 2 and 2712 from
            // page 3, leaving offset at 15000.
            size_t part = min(bytes - extracted, min(kPage - offset % kPage, fsize - offset));
            page* p = folio_page(f, offset / kPage);
            if (take_ref) page_ref_for_io(p);
            pages[n++] = p;
            // The cursor is kept by hand here, count in the loop and the other fields after it, so
            // callers must not call iov_iter_advance as well.
            i->count -= part;
            offset += part;
            extracted += part;
        }
        if (offset >= fsize) {
            offset = 0;
            ++slot;
            folioq_slot_settle(&fq, &slot);
        }
    }
    i->folioq = fq;
    i->folioq_slot = (u8)slot;
    i->iov_offset = offset;
    return (ssize_t)extracted;
}

// Pages of an xarray range from the cursor; folio references when asked.
ssize_t xarray_pages(iov_iter* i, page** pages, size_t bytes, unsigned int maxpages, size_t* offset0,
                     bool take_ref) {
    s64 pos = i->xarray_start + (s64)i->iov_offset;
    *offset0 = (size_t)(pos % (s64)kPage);
    u32 index = (u32)(pos >> 12);
    unsigned int n = 0;
    XA_CURSOR(xas, i->xarray, index);
    rcu_read_lock();
    for (void* e = xas_load(&xas); n < maxpages; e = xas_load(&xas)) {
        if (xas_retry(&xas, e)) continue;
        // A hole or a value entry ends the run, so the pages returned have consecutive indexes and
        // the byte count below holds.
        if (!e || xa_is_value(e)) break;
        folio* f = (folio*)e;
        if (take_ref) get_page(&f->page_);
        // The page of the folio at this index.
        u32 first = xas.index & ~(u32)(folio_nr_pages(f) - 1);
        // Folios are aligned to their power-of-two size, so the mask finds the first index: index
        // 6 in a four-page folio gives first 4 and page 2.
        pages[n++] = folio_page(f, index - first);
        xas_set(&xas, ++index);
    }
    rcu_read_unlock();
    if (!n) return 0;
    size_t got = min(bytes, (size_t)n * kPage - *offset0);
    i->iov_offset += got;
    i->count -= got;
    return (ssize_t)got;
}

// An array allocated here is not freed on failure; iov_iter_get_pages_alloc2 does that. User
// vectors and bvecs yield at most one element per call, and *start stays unset when no bytes are
// left.
ssize_t get_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned int maxpages, size_t* start) {
    size_t bytes = min(maxsize, i->count);
    if (!bytes) return 0;
    if (bytes > MAX_RW_COUNT) bytes = MAX_RW_COUNT;
    if (user_backed_iter(i)) {
        unsigned long addr = first_user_piece(i, &bytes);
        *start = addr % kPage;
        unsigned int n = want_pages_array(pages, bytes, *start, maxpages);
        if (!n) return -ENOMEM;
        // When the iterator is the data source its pages are only read; otherwise they will be
        // filled, so the look-up must ask for write access.
        unsigned int flags = (i->data_source ? 0 : GUP_WRITE) | (i->nofault ? GUP_NOFAULT : 0);
        long got = user_pages_get_fast(addr & ~(kPage - 1), (int)n, flags, *pages);
        if (got <= 0) return got;
        // Fewer pages than asked for may come back: at *start 512, two of the three pages for
        // 10000 bytes cover 8192 - 512 = 7680, and the iterator advances by just that.
        bytes = min(bytes, (size_t)got * kPage - *start);
        iov_iter_advance(i, bytes);
        return (ssize_t)bytes;
    }
    if (iov_iter_is_bvec(i)) {
        const bio_vec* bv = i->bvec;
        size_t skip = i->iov_offset;
        bytes = min(bytes, (size_t)bv->bv_len - skip);
        size_t at = bv->bv_offset + skip;
        *start = at % kPage;
        // The offset may reach beyond bv_page, so whole pages go into the pointer: at 9000 gives
        // the third page and *start 808.
        page* first = bv->bv_page + at / kPage;
        unsigned int n = want_pages_array(pages, bytes, *start, maxpages);
        if (!n) return -ENOMEM;
        for (unsigned int k = 0; k < n; k++) {
            page_ref_for_io(first + k);
            (*pages)[k] = first + k;
        }
        bytes = min(bytes, (size_t)n * kPage - *start);
        iov_iter_advance(i, bytes);
        return (ssize_t)bytes;
    }
    if (iov_iter_is_folioq(i)) {
        *start = i->iov_offset % kPage;
        unsigned int n = want_pages_array(pages, bytes, *start, maxpages);
        if (!n) return -ENOMEM;
        return folioq_pages(i, *pages, bytes, n, true);
    }
    if (iov_iter_is_xarray(i)) {
        size_t offset = (size_t)((i->xarray_start + (s64)i->iov_offset) % (s64)kPage);
        unsigned int n = want_pages_array(pages, bytes, offset, maxpages);
        if (!n) return -ENOMEM;
        return xarray_pages(i, *pages, bytes, n, start, true);
    }
    return -EFAULT;
}

// Kernel vector: pages by the vmalloc look-up or the direct mapping.
ssize_t kvec_pages(iov_iter* i, page*** pages, size_t bytes, unsigned int maxpages, size_t* offset0) {
    while (i->nr_segs && i->kvec->iov_len <= i->iov_offset) {
        i->kvec++;
        i->nr_segs--;
        i->iov_offset = 0;
    }
    if (!i->nr_segs) return 0;
    unsigned long kaddr = (unsigned long)i->kvec->iov_base + i->iov_offset;
    bytes = min(bytes, i->kvec->iov_len - i->iov_offset);
    *offset0 = kaddr % kPage;
    unsigned int n = want_pages_array(pages, bytes, *offset0, maxpages);
    if (!n) return -ENOMEM;
    // Each page is looked up on its own from the page-aligned address, because a vmalloc range
    // need not be physically contiguous. No reference or pin is taken, so the owner must keep the
    // memory alive while the pages are in use.
    unsigned long a = kaddr - *offset0;
    for (unsigned int k = 0; k < n; k++, a += kPage)
        (*pages)[k] = is_vmalloc_or_module_addr((const void*)a) ? vmalloc_to_page((const void*)a)
                                                                 : virt_to_page((const void*)a);
    bytes = min(bytes, (size_t)n * kPage - *offset0);
    iov_iter_advance(i, bytes);
    return (ssize_t)bytes;
}

// Page segments: a run of single-page pieces, contiguous in the sense that
// every piece but the first starts at its page's start and every piece but
// the last ends at its page's end.
ssize_t bvec_pages(iov_iter* i, page*** pages, size_t bytes, unsigned int maxpages, size_t* offset0) {
    if (!i->nr_segs) return 0;
    if (i->iov_offset == i->bvec->bv_len) {
        i->bvec++;
        i->nr_segs--;
        i->iov_offset = 0;
        if (!i->nr_segs) return 0;
    }
    size_t at0 = i->bvec->bv_offset + i->iov_offset;
    unsigned int n = want_pages_array(pages, bytes, at0 % kPage, maxpages);
    if (!n) return -ENOMEM;
    size_t size = 0;
    unsigned int nr = 0;
    const bio_vec* bv = i->bvec;
    size_t skip = i->iov_offset;
    for (unsigned long seg = 0; seg < i->nr_segs && nr < n && size < bytes;) {
        size_t at = bv->bv_offset + skip;
        size_t off = at % kPage;
        size_t len = min(min(bv->bv_len - skip, kPage - off), bytes - size);
        // The caller gets one offset for the whole array, so a later piece that starts inside its
        // page ends the run. Elements {offset 1024, length 3072} and {0, 8192} with 8192 bytes
        // asked yield pieces of 3072, 4096 and 1024 with *offset0 1024.
        if (!nr) *offset0 = off;
        else if (off) break;
        (*pages)[nr++] = bv->bv_page + at / kPage;
        size += len;
        skip += len;
        if (off + len != kPage) break;
        if (skip == bv->bv_len) {
            bv++;
            seg++;
            skip = 0;
        }
    }
    iov_iter_advance(i, size);
    return (ssize_t)size;
}

}  // namespace

ssize_t iov_iter_get_pages2(iov_iter* i, page** pages, size_t maxsize, unsigned int maxpages, size_t* start) {
    if (!maxpages) return 0;
    // With a null array get_pages would allocate one into the local copy of the pointer, and the
    // caller would never see it.
    BUG_ON(!pages);
    return get_pages(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter* i, page*** pages, size_t maxsize, size_t* start) {
    *pages = nullptr;
    ssize_t len = get_pages(i, pages, maxsize, ~0u, start);
    if (len <= 0) {
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}

// User pages need a release afterwards, by unpinning; for the other kinds nothing was taken, so
// the caller must not drop references on them.
ssize_t iov_iter_extract_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned int maxpages,
                               unsigned int extraction_flags, size_t* offset0) {
    size_t bytes = min(maxsize, i->count);
    if (!bytes || !maxpages) return 0;
    if (bytes > MAX_RW_COUNT) bytes = MAX_RW_COUNT;
    if (user_backed_iter(i)) {
        // Recorded before want_pages_array fills *pages, so that a failed pin frees an array made
        // here but not the caller's own.
        bool allocated = !*pages;
        unsigned long addr = first_user_piece(i, &bytes);
        *offset0 = addr % kPage;
        unsigned int n = want_pages_array(pages, bytes, *offset0, maxpages);
        if (!n) return -ENOMEM;
        unsigned int flags = (i->data_source ? 0 : GUP_WRITE) |
                             ((extraction_flags & ITER_ALLOW_P2PDMA) ? GUP_P2P : 0) |
                             (i->nofault ? GUP_NOFAULT : 0);
        long got = user_pages_pin_fast(addr & ~(kPage - 1), (int)n, flags, *pages);
        if (got <= 0) {
            if (allocated) {
                kvfree(*pages);
                *pages = nullptr;
            }
            return got;
        }
        bytes = min(bytes, (size_t)got * kPage - *offset0);
        iov_iter_advance(i, bytes);
        return (ssize_t)bytes;
    }
    switch (i->iter_type) {
    case ITER_KVEC: return kvec_pages(i, pages, bytes, maxpages, offset0);
    case ITER_BVEC: return bvec_pages(i, pages, bytes, maxpages, offset0);
    case ITER_FOLIOQ: {
        *offset0 = i->iov_offset % kPage;
        unsigned int n = want_pages_array(pages, bytes, *offset0, maxpages);
        if (!n) return -ENOMEM;
        return folioq_pages(i, *pages, bytes, n, false);
    }
    case ITER_XARRAY: {
        bool allocated = !*pages;
        size_t offset = (size_t)((i->xarray_start + (s64)i->iov_offset) % (s64)kPage);
        unsigned int n = want_pages_array(pages, bytes, offset, maxpages);
        if (!n) return -ENOMEM;
        ssize_t got = xarray_pages(i, *pages, bytes, n, offset0, false);
        if (!got && allocated) {
            kvfree(*pages);
            *pages = nullptr;
        }
        return got;
    }
    default: return -EFAULT;
    }
}

ssize_t iov_iter_extract_to_bvecs(iov_iter* i, bio_vec* bv, size_t max_size, unsigned short* nr_vecs,
                                  unsigned short max_vecs, unsigned int extraction_flags) {
    unsigned int left = (unsigned int)(max_vecs - *nr_vecs);
    // The pointers sit at the back of the free elements: an element is three
    // words, a pointer one, so filling from the front never overwrites a
    // pointer not yet read.
    page** pages = (page**)(bv + *nr_vecs) + 2 * left;
    size_t offset;
    ssize_t size = iov_iter_extract_pages(i, &pages, max_size, left, extraction_flags, &offset);
    if (size < 0) return size;
    if (!size) return -EFAULT;
    size_t remaining = (size_t)size;
    unsigned int k = 0;
    // offset applies to the first page alone; the step sets it to 0 because later elements begin
    // at the start of a page.
    for (; remaining; offset = 0) {
        page* p = pages[k];
        folio* f = page_folio(p);
        size_t in_folio = kPage * folio_nr_pages(f) - (size_t)(p - &f->page_) * kPage - offset;
        size_t len = min(remaining, min(in_folio, kPage - offset));
        unsigned int run = 1;
        // Following pointers that continue the same folio join the element.
        while (len < remaining && len < in_folio && k + run < left && pages[k + run] == p + run) {
            // len < remaining means that a further pointer was filled in. Pages 0 to 2 of a
            // four-page folio, at offset 512 with 10000 bytes, take len from 3584 to 7680 to
            // 10000: one element.
            len += min(remaining - len, min(kPage, in_folio - len));
            run++;
        }
        bv[*nr_vecs] = {p, (u32)len, (u32)offset};
        (*nr_vecs)++;
        remaining -= len;
        k += run;
    }
    return size;
}
