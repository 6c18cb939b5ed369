// I/O iterators: set-up, cursor movement, queries and copies for every kind,
// page copies, and the import of user vectors.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/folio_queue.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/xarray.h>

// Services of the processor and address-space code.
extern "C" unsigned long __arch_clear_user(void* addr, unsigned long n);
// Moves bytes between kernel buffers and memory described by an iov_iter: user buffers, kernel
// vectors, page segments, folio queues or an XArray of folios. Set-up functions record the kind,
// the direction and the byte count; copies then go through one walk, which cuts the range into
// pieces, runs a step routine on each and moves the cursor by what was really copied. A short
// result is therefore not an error code, and the iterator stays exactly behind the last byte
// copied. Advance, revert and state restore move the same cursor without copying. The iterator
// only points at its vectors, queues and arrays, so these must outlive it.
size_t user_range_prefault_readable(const char* uaddr, size_t size);
size_t user_range_prefault_writable(char* uaddr, size_t size);
extern "C" void clean_dcache_range(unsigned long start, unsigned long stop);

namespace {

constexpr size_t kPage = 4096;

void setup(iov_iter* i, u8 type, unsigned int direction) {
    WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
    __builtin_memset(i, 0, sizeof(*i));  // a few stores, no call
    i->iter_type = type;
    // True when the iterator's memory is the source of the data. The copy functions test this flag
    // against their own direction.
    i->data_source = direction != 0;
}

// Step routines: each returns the bytes it could NOT copy.
size_t to_user(void* dst, const void* src, size_t n) {
    // Unlike from_user, a range that crosses the limit is refused whole and nothing is written.
    if (!user_range_ok(dst, n)) return n;
    return user_copy_raw(dst, src, n);
}
// Only the part of the range below the user limit is read, so a range that
// runs on into kernel memory copies short instead of reading the kernel.
size_t from_user(void* dst, const void* src, size_t n) {
    unsigned long start = (unsigned long)src;
    if (start >= USER_ADDR_LIMIT) return n;
    // With 16 bytes left below the limit and n of 64, 16 are tried and the other 48 are reported
    // as not copied.
    size_t allowed = min(n, (size_t)(USER_ADDR_LIMIT - start));
    return user_copy_raw(dst, src, allowed) + (n - allowed);
}
size_t zero_user(void* dst, const void*, size_t n) {
    if (!user_range_ok(dst, n)) return n;
    return __arch_clear_user(dst, n);
}
size_t to_kernel(void* dst, const void* src, size_t n) {
    memcpy(dst, src, n);
    return 0;
}
size_t zero_kernel(void* dst, const void*, size_t n) {
    memset(dst, 0, n);
    return 0;
}
size_t from_user_flushed(void* dst, const void* src, size_t n) {
    size_t left = from_user(dst, src, n);
    // Only the bytes that arrived are cleaned from the data cache, so a short copy cleans a short
    // range.
    if (n - left) clean_dcache_range((unsigned long)dst, (unsigned long)dst + (n - left));
    return left;
}
size_t to_kernel_flushed(void* dst, const void* src, size_t n) {
    memcpy(dst, src, n);
    clean_dcache_range((unsigned long)dst, (unsigned long)dst + n);
    return 0;
}
// All or nothing in the count: a failed copy reports n bytes left, even if some were written
// before the fault.
size_t to_user_nofault(void* dst, const void* src, size_t n) { return copy_to_user_nofault(dst, src, n) < 0 ? n : 0; }

inline size_t folio_bytes(const folio* f) { return kPage * folio_nr_pages(f); }

typedef size_t (*step_fn)(void* iter_addr, const void* other, size_t n);

// The common walk.  `toward_iter` says whether bytes go into the iterator's
// memory (a read) or out of it; `other` is the kernel buffer (or NULL).
size_t walk(iov_iter* i, size_t bytes, char* other, bool toward_iter, step_fn user_step, step_fn kernel_step) {
    // The walks over vectors and page segments have no check on the number of segments: they rely
    // on count being no larger than what the segments hold.
    size_t n = min(bytes, i->count);
    if (!n) return 0;
    size_t progress = 0;
    switch (i->iter_type) {
    case ITER_UBUF: {
        char* base = (char*)i->ubuf + i->iov_offset;
        // The step's destination comes first, so the iterator's address and the kernel buffer swap
        // places with the direction.
        size_t left = toward_iter ? user_step(base, other, n) : user_step(other, base, n);
        progress = n - left;
        i->iov_offset += progress;
        break;
    }
    case ITER_IOVEC:
    case ITER_KVEC: {
        // Kernel vectors were stored through the kvec field but are read through iov, so both must
        // keep sharing storage and layout.
        const iovec* v = i->iov;
        size_t skip = i->iov_offset;
        step_fn step = i->iter_type == ITER_IOVEC ? user_step : kernel_step;
        while (n) {
            size_t part = min(n, v->iov_len - skip);
            if (part) {
                char* base = (char*)v->iov_base + skip;
                char* buf = other ? other + progress : nullptr;
                size_t left = toward_iter ? step(base, buf, part) : step(buf, base, part);
                size_t done = part - left;
                progress += done;
                skip += done;
                n -= done;
                // A partial step leaves skip inside this segment, so a later call goes on at the
                // first byte not copied.
                if (left) break;
            }
            // Also steps over empty segments, for which no step routine ran.
            if (skip == v->iov_len) {
                ++v;
                skip = 0;
            }
        }
        // nr_segs drops by the number of segments passed. iov_iter_state_restore uses that
        // difference to find its way back.
        i->nr_segs -= (unsigned long)(v - i->iov);
        i->iov = v;
        i->iov_offset = skip;
        break;
    }
    case ITER_BVEC: {
        // Page segments are cut at page boundaries; pages come through the
        // direct kernel mapping.
        const bio_vec* v = i->bvec;
        size_t skip = i->iov_offset;
        while (n) {
            size_t in_seg = v->bv_len - skip;
            if (in_seg) {
                size_t at = v->bv_offset + skip;
                // A segment may run over several pages. With bv_offset 4000 and skip 200, at is
                // 4200: page 1 of the segment, offset 104, and at most 3992 bytes in this step.
                page* pg = v->bv_page + at / kPage;
                size_t off = at % kPage;
                size_t part = min(n, min(in_seg, kPage - off));
                char* base = (char*)page_address(pg) + off;
                char* buf = other ? other + progress : nullptr;
                size_t left = toward_iter ? kernel_step(base, buf, part) : kernel_step(buf, base, part);
                size_t done = part - left;
                progress += done;
                skip += done;
                n -= done;
                if (left) break;
            }
            if (skip == v->bv_len) {
                ++v;
                skip = 0;
            }
        }
        i->nr_segs -= (unsigned long)(v - i->bvec);
        i->bvec = v;
        i->iov_offset = skip;
        break;
    }
    case ITER_FOLIOQ: {
        // Folio by folio, each cut at page boundaries; a null folio ends
        // the data.
        const folio_queue* fq = i->folioq;
        unsigned int slot = i->folioq_slot;
        size_t skip = i->iov_offset;
        // The saved position may rest just past a queue's last slot, so it is settled before use
        // and again after each slot. The loop still tests the slot, for the case where no further
        // queue follows.
        folioq_slot_settle(&fq, &slot);
        while (n && slot < folioq_nr_slots(fq)) {
            folio* f = folioq_folio(fq, slot);
            if (!f) break;
            size_t fsize = folioq_folio_size(fq, slot);
            if (skip < fsize) {
                size_t part = min(n, min(fsize - skip, kPage - skip % kPage));
                char* base = (char*)folio_address(f) + skip;
                char* buf = other ? other + progress : nullptr;
                size_t left = toward_iter ? kernel_step(base, buf, part) : kernel_step(buf, base, part);
                size_t done = part - left;
                progress += done;
                skip += done;
                n -= done;
                if (left) break;
            }
            if (skip >= fsize) {
                skip = 0;
                ++slot;
                folioq_slot_settle(&fq, &slot);
            }
        }
        i->folioq = fq;
        i->folioq_slot = (u8)slot;
        i->iov_offset = skip;
        break;
    }
    case ITER_XARRAY: {
        // Byte position p lies in the folio stored at index p >> 12.
        s64 start = i->xarray_start + (s64)i->iov_offset;
        XA_CURSOR(xas, i->xarray, (u32)(start >> 12));
        // The read lock keeps the lookup valid against concurrent changes of the array; it is held
        // across the copies, so the step used here must not sleep.
        rcu_read_lock();
        for (void* e = xas_find(&xas, ~0u); e && n; e = xas_find(&xas, ~0u)) {
            if (xas_retry(&xas, e)) continue;
            if (WARN_ON(xa_is_value(e))) break;
            folio* f = (folio*)e;
            size_t fsize = folio_bytes(f);
            // A folio spans the aligned run of indices it is stored over.
            s64 pos = start + (s64)progress;
            // A folio of four pages stored at indices 4 to 7 and found at index 6 still begins at
            // index 4, so base is 16384. For position 26624 the offset in the folio is 10240.
            s64 base = (s64)(xas.index & ~(u32)(folio_nr_pages(f) - 1)) << 12;
            if (pos < base) break;  // a hole ends the data
            // The position is already past this folio, which the search met again at another of
            // its indices.
            if (pos - base >= (s64)fsize) continue;
            size_t off = (size_t)(pos - base);
            size_t left = 0;
            while (n && off < fsize) {
                size_t part = min(n, min(fsize - off, kPage - off % kPage));
                char* base = (char*)folio_address(f) + off;
                char* buf = other ? other + progress : nullptr;
                left = toward_iter ? kernel_step(base, buf, part) : kernel_step(buf, base, part);
                size_t done = part - left;
                progress += done;
                off += done;
                n -= done;
                if (left) break;
            }
            if (left) break;
        }
        rcu_read_unlock();
        // Only the offset moves; xarray_start stays, and the position is the sum of the two.
        i->iov_offset += progress;
        break;
    }
    case ITER_DISCARD:
        // Nothing is copied, but the bytes count as taken.
        progress = n;
        break;
    default:
        WARN_ON_ONCE(true);
        return 0;
    }
    i->count -= progress;
    return progress;
}

}  // namespace

// The count must not exceed what the segments hold together. It may be smaller, in which case the
// walk stops inside a segment.
void iov_iter_init(iov_iter* i, unsigned int direction, const iovec* iov, unsigned long nr_segs, size_t count) {
    setup(i, ITER_IOVEC, direction);
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->count = count;
}

void iov_iter_kvec(iov_iter* i, unsigned int direction, const kvec* kvec, unsigned long nr_segs, size_t count) {
    setup(i, ITER_KVEC, direction);
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->count = count;
}

void iov_iter_bvec(iov_iter* i, unsigned int direction, const bio_vec* bvec, unsigned long nr_segs, size_t count) {
    setup(i, ITER_BVEC, direction);
    i->bvec = bvec;
    i->nr_segs = nr_segs;
    i->count = count;
}

void iov_iter_discard(iov_iter* i, unsigned int direction, size_t count) {
    // A discarding iterator has no data to give, so it can only be a destination.
    BUG_ON(direction != ITER_DEST);
    setup(i, ITER_DISCARD, direction);
    i->count = count;
}

void iov_iter_folio_queue(iov_iter* i, unsigned int direction, const folio_queue* folioq,
                          unsigned int first_slot, unsigned int offset, size_t count) {
    BUG_ON(direction & ~1u);
    setup(i, ITER_FOLIOQ, direction);
    i->folioq = folioq;
    i->folioq_slot = (u8)first_slot;
    i->iov_offset = offset;
    i->count = count;
}

void iov_iter_over_xarray(iov_iter* i, unsigned int direction, xarray* xa, s64 start, size_t count) {
    BUG_ON(direction & ~1u);
    setup(i, ITER_XARRAY, direction);
    i->xarray = xa;
    i->xarray_start = start;
    i->count = count;
}

int import_ubuf(int direction, user_ptr<void> buf, size_t len, iov_iter* i) {
    // A longer request is shortened, not refused, and only the shortened range is checked. The
    // caller learns the real length from count.
    if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
    if (!user_range_ok(buf, len)) return -EFAULT;
    setup(i, ITER_UBUF, (unsigned int)direction);
    // The iterator's kind marks the field as a user address; the walk's
    // step routines, shared with the vector kind, read it only through the
    // user copies.
    i->ubuf = user_ptr_raw(buf);
    i->count = len;
    i->nr_segs = 1;
    return 0;
}

// Moves the cursor forward without copying, by at most the bytes left.
void iov_iter_advance(iov_iter* i, size_t size) {
    size = min(size, i->count);
    switch (i->iter_type) {
    case ITER_UBUF:
    case ITER_XARRAY:
        i->iov_offset += size;
        i->count -= size;
        return;
    case ITER_IOVEC:
    case ITER_KVEC: {
        if (!i->count) return;
        i->count -= size;
        // Measured from the start of the current segment. With lengths 4 and 8, offset 2 and an
        // advance of 5, size is 7; taking off the first 4 leaves offset 3 in the second segment.
        size += i->iov_offset;
        const iovec* v = i->iov;
        const iovec* end = v + i->nr_segs;
        for (; v < end; ++v) {
            // Landing exactly on a segment's end moves on to the next one with offset 0, as the
            // walk does.
            if (size < v->iov_len) break;
            size -= v->iov_len;
        }
        i->iov_offset = size;
        i->nr_segs -= (unsigned long)(v - i->iov);
        i->iov = v;
        return;
    }
    case ITER_BVEC: {
        if (!i->count) return;
        i->count -= size;
        size += i->iov_offset;
        const bio_vec* v = i->bvec;
        const bio_vec* end = v + i->nr_segs;
        for (; v < end; ++v) {
            if (size < v->bv_len) break;
            size -= v->bv_len;
        }
        i->iov_offset = size;
        i->nr_segs -= (unsigned long)(v - i->bvec);
        i->bvec = v;
        return;
    }
    case ITER_FOLIOQ: {
        if (!i->count) return;
        i->count -= size;
        const folio_queue* fq = i->folioq;
        unsigned int slot = i->folioq_slot;
        size += i->iov_offset;
        folioq_slot_settle(&fq, &slot);
        while (size && slot < folioq_nr_slots(fq)) {
            size_t fsize = folioq_folio_size(fq, slot);
            if (size < fsize) break;
            size -= fsize;
            ++slot;
            folioq_slot_settle(&fq, &slot);
        }
        i->iov_offset = size;
        i->folioq_slot = (u8)slot;
        i->folioq = fq;
        return;
    }
    case ITER_DISCARD:
        i->count -= size;
        return;
    default:
        WARN_ON_ONCE(true);
    }
}

// Undoes an advance or a copy. The caller must not unroll more than was consumed: the steps
// backwards have no lower bound and would run off the front of the vector or queue.
void iov_iter_revert(iov_iter* i, size_t unroll) {
    if (!unroll) return;
    if (WARN_ON(unroll > MAX_RW_COUNT)) return;
    i->count += unroll;
    if (i->iter_type == ITER_DISCARD) return;
    if (unroll <= i->iov_offset) {
        i->iov_offset -= unroll;
        return;
    }
    unroll -= i->iov_offset;
    // These kinds are one range with nothing before it, so a correct unroll fits in iov_offset.
    BUG_ON(i->iter_type == ITER_UBUF || i->iter_type == ITER_XARRAY);
    if (i->iter_type == ITER_FOLIOQ) {
        const folio_queue* fq = i->folioq;
        unsigned int slot = i->folioq_slot;
        i->iov_offset = 0;
        for (;;) {
            // Slot 0 has no slot before it here, so the search goes on from the end of the
            // previous queue.
            if (slot == 0) {
                fq = fq->prev;
                slot = folioq_nr_slots(fq);
            }
            slot--;
            size_t fsize = folioq_folio_size(fq, slot);
            if (unroll <= fsize) {
                i->iov_offset = fsize - unroll;
                break;
            }
            unroll -= fsize;
        }
        i->folioq = fq;
        i->folioq_slot = (u8)slot;
        return;
    }
    if (i->iter_type == ITER_BVEC) {
        const bio_vec* bv = i->bvec;
        for (;;) {
            --bv;
            ++i->nr_segs;
            if (unroll <= bv->bv_len) {
                i->bvec = bv;
                i->iov_offset = bv->bv_len - unroll;
                return;
            }
            unroll -= bv->bv_len;
        }
    }
    const iovec* v = i->iov;
    for (;;) {
        --v;
        ++i->nr_segs;
        // The reverse of the advance: with lengths 4 and 8, offset 3 in the second and an unroll
        // of 5, 2 bytes remain for the first segment, which gives offset 2.
        if (unroll <= v->iov_len) {
            i->iov = v;
            i->iov_offset = v->iov_len - unroll;
            return;
        }
        unroll -= v->iov_len;
    }
}

size_t iov_iter_single_seg_count(const iov_iter* i) {
    // With a single segment left, count alone is the answer, so the vectors are read only when
    // there are more.
    if (i->nr_segs > 1 && (i->iter_type == ITER_IOVEC || i->iter_type == ITER_KVEC))
        return min(i->count, i->iov->iov_len - i->iov_offset);
    if (i->nr_segs > 1 && i->iter_type == ITER_BVEC) return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
    if (i->iter_type == ITER_FOLIOQ && i->count) {
        const folio_queue* fq = i->folioq;
        unsigned int slot = i->folioq_slot;
        if (slot >= folioq_nr_slots(fq)) {
            if (!fq->next) return i->count;
            fq = fq->next;
            slot = 0;
        }
        return min(i->count, folioq_folio_size(fq, slot));
    }
    return i->count;
}

// Ors together the addresses and lengths of all pieces; the lowest set bit is the alignment they
// share. Pieces at 0x1000 with length 0x200 and at 0x2004 with length 0x100 give 0x3304, so
// everything is aligned to 4 bytes.
unsigned long iov_iter_alignment(const iov_iter* i) {
    switch (i->iter_type) {
    case ITER_UBUF:
        return i->count ? ((unsigned long)i->ubuf + i->iov_offset) | i->count : 0;
    case ITER_IOVEC:
    case ITER_KVEC: {
        unsigned long res = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const iovec* v = i->iov; size; ++v, skip = 0) {
            size_t len = min(size, v->iov_len - skip);
            if (len) {
                res |= (unsigned long)v->iov_base + skip;
                res |= len;
                size -= len;
            }
        }
        return res;
    }
    case ITER_BVEC: {
        unsigned long res = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const bio_vec* v = i->bvec; size; ++v, skip = 0) {
            size_t len = min(size, (size_t)v->bv_len - skip);
            // Pages are page-aligned themselves, so the offset within the segment's pages stands
            // for the address.
            res |= (unsigned long)v->bv_offset + skip;
            res |= len;
            size -= len;
        }
        return res;
    }
    case ITER_FOLIOQ:
        return i->iov_offset | i->count;
    case ITER_XARRAY:
        return (unsigned long)(i->xarray_start + (s64)i->iov_offset) | i->count;
    default:
        return 0;
    }
}

// Ors the end of each non-empty segment with the start of the next; the first start and the last
// end do not count. A segment from 0x1000 to 0x2000 followed by one at 0x5000 gives 0x7000, whose
// low 12 bits are clear, so the gap lies on page boundaries.
unsigned long iov_iter_segment_gap_bits(const iov_iter* i) {
    if (iter_is_ubuf(i)) return 0;
    if (WARN_ON(!iter_is_iovec(i))) return ~0ul;
    unsigned long res = 0, prev_end = 0;
    size_t size = i->count;
    bool have_prev = false;
    for (unsigned long k = 0; k < i->nr_segs && size; ++k) {
        const iovec* v = &i->iov[k];
        if (!v->iov_len) continue;
        if (have_prev) res |= (unsigned long)v->iov_base | prev_end;
        prev_end = (unsigned long)v->iov_base + v->iov_len;
        have_prev = true;
        size = size > v->iov_len ? size - v->iov_len : 0;
    }
    return res;
}

// Counts the pages touched, but at most maxpages. 0x200 bytes from page offset 0xf00 reach 0x1100
// and so touch two pages.
int iov_iter_npages(const iov_iter* i, int maxpages) {
    if (!i->count) return 0;
    switch (i->iter_type) {
    case ITER_UBUF: {
        unsigned long offs = ((unsigned long)i->ubuf + i->iov_offset) % kPage;
        unsigned long npages = DIV_ROUND_UP(offs + i->count, kPage);
        return (int)min<unsigned long>(npages, (unsigned long)maxpages);
    }
    case ITER_IOVEC:
    case ITER_KVEC: {
        unsigned long npages = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const iovec* v = i->iov; size; ++v, skip = 0) {
            size_t len = min(size, v->iov_len - skip);
            if (len) {
                unsigned long start = (unsigned long)v->iov_base + skip;
                // Each segment is counted by itself, so a page shared by two segments counts
                // twice.
                npages += DIV_ROUND_UP(start + len, kPage) - start / kPage;
                if (npages >= (unsigned long)maxpages) return maxpages;
                size -= len;
            }
        }
        return (int)npages;
    }
    case ITER_BVEC: {
        unsigned long npages = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const bio_vec* v = i->bvec; size; ++v, skip = 0) {
            size_t len = min(size, (size_t)v->bv_len - skip);
            unsigned long start = v->bv_offset + skip;
            npages += DIV_ROUND_UP(start + len, kPage) - start / kPage;
            if (npages >= (unsigned long)maxpages) return maxpages;
            size -= len;
        }
        return (int)npages;
    }
    case ITER_FOLIOQ:
    case ITER_XARRAY: {
        unsigned long pos = i->iter_type == ITER_FOLIOQ ? i->iov_offset
                                                        : (unsigned long)(i->xarray_start + (s64)i->iov_offset);
        unsigned long npages = DIV_ROUND_UP(pos % kPage + i->count, kPage);
        return (int)min<unsigned long>(npages, (unsigned long)maxpages);
    }
    default:
        return 0;
    }
}

namespace {

// Returns how many of size bytes were NOT made accessible, including those beyond the iterator's
// end. With size 100, count 60 and 10 bytes failing, the result is 50. The cursor does not move.
size_t fault_in(const iov_iter* i, size_t size, bool write) {
    auto fault = [write](char* p, size_t n) {
        return write ? user_range_prefault_writable(p, n) : user_range_prefault_readable(p, n);
    };
    if (iter_is_ubuf(i)) {
        size_t n = min(size, i->count);
        n -= fault((char*)i->ubuf + i->iov_offset, n);
        return size - n;
    }
    if (iter_is_iovec(i)) {
        size_t count = min(size, i->count);
        // What is left in size lies beyond the iterator and is added back to the result.
        size -= count;
        size_t skip = i->iov_offset;
        for (const iovec* p = i->iov; count; ++p, skip = 0) {
            size_t len = min(count, p->iov_len - skip);
            if (!len) continue;
            size_t ret = fault((char*)p->iov_base + skip, len);
            count -= len - ret;
            if (ret) break;
        }
        return count + size;
    }
    // Other kinds are not user memory, so there is nothing to fault in.
    return 0;
}

}  // namespace

size_t fault_in_iov_iter_readable(const iov_iter* i, size_t size) { return fault_in(i, size, false); }
size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t size) { return fault_in(i, size, true); }

void iov_iter_state_restore(iov_iter* i, const iov_iter_state* state) {
    // Relies on the order of the kinds: those up to ITER_KVEC are accepted, as their position can
    // be rebuilt from the offset, the count and nr_segs. The state must come from the same
    // iterator at an earlier point.
    if (WARN_ON_ONCE(i->iter_type > ITER_KVEC)) return;
    i->iov_offset = state->iov_offset;
    i->count = state->count;
    if (iter_is_ubuf(i)) return;
    // Vector kinds: step back over the elements consumed since the save.
    if (i->iter_type == ITER_BVEC)
        i->bvec -= state->nr_segs - i->nr_segs;
    else
        i->iov -= state->nr_segs - i->nr_segs;
    i->nr_segs = state->nr_segs;
}

// A system call's own single user buffer is the common iterator of a copy
// (every read and write of a pipe): its step is made here, as the walk
// would make it, without the walk's choice of kinds and step routines.
static inline size_t ubuf_copy(iov_iter* i, size_t bytes, char* other, bool toward_iter) {
    size_t n = min(bytes, i->count);
    if (!n) return 0;
    char* base = (char*)i->ubuf + i->iov_offset;
    // The steps return the bytes left over, so done is what was really copied, and the cursor
    // moves by no more than that.
    size_t done = n - (toward_iter ? to_user(base, other, n) : from_user(other, base, n));
    i->iov_offset += done;
    i->count -= done;
    return done;
}

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i) {
    // The check applies to user memory only, and is given this function's caller as the place to
    // report.
    if (user_backed_iter(i)) user_copy_context_check(__builtin_return_address(0));
    if (WARN_ON_ONCE(i->data_source)) return 0;
    if (iter_is_ubuf(i)) return ubuf_copy(i, bytes, (char*)addr, true);
    return walk(i, bytes, (char*)addr, true, to_user, to_kernel);
}

size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i) {
    if (user_backed_iter(i)) user_copy_context_check(__builtin_return_address(0));
    if (WARN_ON_ONCE(!i->data_source)) return 0;
    if (iter_is_ubuf(i)) return ubuf_copy(i, bytes, (char*)addr, false);
    return walk(i, bytes, (char*)addr, false, from_user, to_kernel);
}

// Takes the ordinary copy path, with no cache treatment of its own.
size_t copy_from_iter_uncached(void* addr, size_t bytes, iov_iter* i) { return _copy_from_iter(addr, bytes, i); }

size_t copy_from_iter_cache_flushed(void* addr, size_t bytes, iov_iter* i) {
    if (user_backed_iter(i)) user_copy_context_check(__builtin_return_address(0));
    if (WARN_ON_ONCE(!i->data_source)) return 0;
    // The single user buffer goes through the walk here too, since ubuf_copy has the plain steps
    // built in and would leave the cache uncleaned.
    return walk(i, bytes, (char*)addr, false, from_user_flushed, to_kernel_flushed);
}

namespace {

// The range must lie inside the page, or inside the folio it belongs to.
bool page_copy_sane(page* p, size_t offset, size_t n) {
    size_t v = n + offset;
    // n <= v fails when the sum wrapped round. Ranges within one page pass here without a look at
    // the folio's head.
    if (n <= v && v <= kPage) return true;
    page* head = compound_head(p);
    // The offset is now counted from the folio's head. For page 1 of a four-page folio, offset
    // 0x800 and n 0x2000, v becomes 0x3800, which is within 0x4000.
    v += (size_t)(p - head) * kPage;
    if (n <= v && v <= (kPage << compound_order(head))) return true;
    WARN_ON(true);
    return false;
}

size_t copy_page_pieces(page* pg, size_t offset, size_t bytes, iov_iter* i, bool to_iter) {
    size_t res = 0;
    // The offset may be larger than a page, so it is first turned into a page and an offset inside
    // it.
    pg += offset / kPage;
    offset %= kPage;
    for (;;) {
        size_t n = min(bytes, kPage - offset);
        char* kaddr = (char*)page_address(pg) + offset;
        n = to_iter ? _copy_to_iter(kaddr, n, i) : _copy_from_iter(kaddr, n, i);
        res += n;
        bytes -= n;
        // A short piece is tried again from where it stopped; only a piece that copies nothing
        // ends the loop early.
        if (!bytes || !n) break;
        offset += n;
        if (offset == kPage) {
            ++pg;
            offset = 0;
        }
    }
    return res;
}

}  // namespace

size_t copy_page_to_iter(page* pg, size_t offset, size_t bytes, iov_iter* i) {
    if (!page_copy_sane(pg, offset, bytes)) return 0;
    if (WARN_ON_ONCE(i->data_source)) return 0;
    return copy_page_pieces(pg, offset, bytes, i, true);
}

size_t copy_page_from_iter(page* pg, size_t offset, size_t bytes, iov_iter* i) {
    // The direction needs no test here, since _copy_from_iter makes it for each piece.
    if (!page_copy_sane(pg, offset, bytes)) return 0;
    return copy_page_pieces(pg, offset, bytes, i, false);
}

size_t copy_page_to_iter_without_faults(page* pg, size_t offset, size_t bytes, iov_iter* i) {
    if (!page_copy_sane(pg, offset, bytes)) return 0;
    if (WARN_ON_ONCE(i->data_source)) return 0;
    size_t res = 0;
    pg += offset / kPage;
    offset %= kPage;
    for (;;) {
        size_t n = min(bytes, kPage - offset);
        // Goes straight to the walk, because _copy_to_iter would use a step that may take page
        // faults. A user page that is not present ends the copy short instead.
        n = walk(i, n, (char*)page_address(pg) + offset, true, to_user_nofault, to_kernel);
        res += n;
        bytes -= n;
        if (!bytes || !n) break;
        offset += n;
        if (offset == kPage) {
            ++pg;
            offset = 0;
        }
    }
    return res;
}

size_t copy_folio_from_iter_atomic(folio* f, size_t offset, size_t bytes, iov_iter* i) {
    if (!page_copy_sane(&f->page_, offset, bytes)) return 0;
    if (WARN_ON_ONCE(!i->data_source)) return 0;
    char* to = (char*)folio_address(f) + offset;
    size_t res = 0;
    // With faults disabled, a missing user page makes the copy fall short instead of sleeping. No
    // path may return before the matching enable below.
    pagefault_disable_count();
    while (bytes) {
        size_t n = walk(i, bytes, to + res, false, from_user, to_kernel);
        res += n;
        bytes -= n;
        // No progress means the iterator is used up or its next byte cannot be read. The caller
        // gets the short count and can fault the memory in before trying again.
        if (!n) break;
    }
    pagefault_enable_count();
    return res;
}

size_t iov_iter_zero(size_t bytes, iov_iter* i) {
    if (user_backed_iter(i)) user_copy_context_check(__builtin_return_address(0));
    // There is no kernel buffer: the walk passes null on, and the zeroing steps ignore it.
    return walk(i, bytes, nullptr, true, zero_user, zero_kernel);
}

// ---- Import of user vectors ----

namespace {
constexpr unsigned long kUioMaxIov = 1024;
}

// On entry *iovp is the caller's array with room for fast_segs elements. On success it becomes
// null if that array was enough, or the allocated array, which the caller must free once the
// iterator is done. The iterator points into whichever array was used, so that array must stay in
// place meanwhile. Returns the total byte count or a negative error.
ssize_t import_iovec(int direction, user_ptr<const iovec> uvec, unsigned long nr_segs, unsigned long fast_segs,
                     iovec** iovp, iov_iter* i) {
    // One segment becomes a plain user buffer, which needs no array and takes the short path in
    // the copies.
    if (nr_segs == 1) {
        *iovp = nullptr;
        iovec one;
        if (copy_from_user(&one, uvec, sizeof(one))) return -EFAULT;
        if ((ssize_t)one.iov_len < 0) return -EINVAL;
        int err = import_ubuf(direction, as_user_ptr(one.iov_base), one.iov_len, i);
        return err ? err : (ssize_t)i->count;
    }
    // On every failure *iovp is left null, so the caller's kfree of it is
    // harmless whatever array it handed in.
    iovec* iov = *iovp;
    // Tested before the allocation, which also keeps the size multiplication small.
    if (nr_segs > kUioMaxIov) {
        *iovp = nullptr;
        return -EINVAL;
    }
    if (nr_segs > fast_segs) {
        iov = (iovec*)kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL);
        if (!iov) {
            *iovp = nullptr;
            return -ENOMEM;
        }
    }
    auto fail = [&](ssize_t err) {
        // Only an array allocated here is freed; the caller's own is left alone.
        if (iov != *iovp) kfree(iov);
        *iovp = nullptr;
        return err;
    };
    if (nr_segs && copy_from_user(iov, uvec, nr_segs * sizeof(iovec))) return fail(-EFAULT);
    // All lengths are tested before any address, so a negative length anywhere gives -EINVAL even
    // if an earlier segment has a bad address.
    for (unsigned long k = 0; k < nr_segs; ++k)
        if ((ssize_t)iov[k].iov_len < 0) return fail(-EINVAL);
    size_t total = 0;
    for (unsigned long k = 0; k < nr_segs; ++k) {
        size_t len = iov[k].iov_len;
        if (!user_range_ok(iov[k].iov_base, len)) return fail(-EFAULT);
        // The total is held to MAX_RW_COUNT by cutting the segment that would cross it; later ones
        // are cut to length 0. Comparing with the room left avoids an overflow of the sum.
        if (len > MAX_RW_COUNT - total) {
            len = MAX_RW_COUNT - total;
            iov[k].iov_len = len;
        }
        total += len;
    }
    // The total matches the lengths as cut above, which is the agreement between count and
    // segments that the walk needs.
    iov_iter_init(i, (unsigned int)direction, iov, nr_segs, total);
    *iovp = iov == *iovp ? nullptr : iov;
    return (ssize_t)total;
}
