// I/O iterators: one cursor over the memory segments of a transfer, with a
// running byte count, over a user buffer, a user vector, a page-segment
// vector, a kernel vector, a folio queue, a range of an xarray, or nothing
// (a discard).
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct iovec {
    void* iov_base;
    size_t iov_len;
};
struct kvec {
    void* iov_base;
    size_t iov_len;
};
struct page;
struct folio;
struct folio_queue;
struct xarray;
struct bio_vec {
    page* bv_page;
    u32 bv_len;
    u32 bv_offset;
};

enum iter_type : u8 {
    ITER_UBUF = 0,
    ITER_IOVEC = 1,
    ITER_BVEC = 2,
    ITER_KVEC = 3,
    ITER_FOLIOQ = 4,
    ITER_XARRAY = 5,
    ITER_DISCARD = 6,
};

#define ITER_DEST 0
#define ITER_SOURCE 1
#define MAX_RW_COUNT 0x7ffff000u

struct iov_iter {
    u8 iter_type;
    bool nofault;
    bool data_source;
    size_t iov_offset;
    union {
        void* ubuf;
        const iovec* iov;
        const kvec* kvec;
        const bio_vec* bvec;
        const folio_queue* folioq;
        xarray* xarray;
        const void* ptr;
    };
    size_t count;
    union {
        unsigned long nr_segs;
        u8 folioq_slot;
        s64 xarray_start;
    };
};

struct iov_iter_state {
    size_t iov_offset;
    size_t count;
    unsigned long nr_segs;
};

static inline bool iter_is_ubuf(const iov_iter* i) { return i->iter_type == ITER_UBUF; }
static inline bool iter_is_iovec(const iov_iter* i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const iov_iter* i) { return i->iter_type == ITER_KVEC; }
static inline bool iov_iter_is_discard(const iov_iter* i) { return i->iter_type == ITER_DISCARD; }
static inline bool iov_iter_is_bvec(const iov_iter* i) { return i->iter_type == ITER_BVEC; }
static inline bool iov_iter_is_folioq(const iov_iter* i) { return i->iter_type == ITER_FOLIOQ; }
static inline bool iov_iter_is_xarray(const iov_iter* i) { return i->iter_type == ITER_XARRAY; }
static inline bool user_backed_iter(const iov_iter* i) { return i->iter_type <= ITER_IOVEC; }
static inline size_t iov_iter_count(const iov_iter* i) { return i->count; }
static inline void iov_iter_save_state(const iov_iter* i, iov_iter_state* s) {
    s->iov_offset = i->iov_offset;
    s->count = i->count;
    s->nr_segs = i->nr_segs;
}

void iov_iter_init(iov_iter* i, unsigned int direction, const iovec* iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter* i, unsigned int direction, const kvec* kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter* i, unsigned int direction, const bio_vec* bvec, unsigned long nr_segs, size_t count);
void iov_iter_discard(iov_iter* i, unsigned int direction, size_t count);
void iov_iter_folio_queue(iov_iter* i, unsigned int direction, const folio_queue* folioq,
                          unsigned int first_slot, unsigned int offset, size_t count);
void iov_iter_over_xarray(iov_iter* i, unsigned int direction, xarray* xa, s64 start, size_t count);
// A user buffer as the iterator's one segment (the iterator's user field
// keeps the address; only the user copies read it).
int import_ubuf(int direction, user_ptr<void> buf, size_t len, iov_iter* i);
static inline int import_ubuf(int direction, user_ptr<char> buf, size_t len, iov_iter* i) {
    return import_ubuf(direction, user_ptr_cast<void>(buf), len, i);
}
static inline int import_ubuf(int direction, user_ptr<const char> buf, size_t len, iov_iter* i) {
    return import_ubuf(direction, user_ptr_cast<void>(buf), len, i);
}

void iov_iter_advance(iov_iter* i, size_t bytes);
void iov_iter_revert(iov_iter* i, size_t bytes);
size_t iov_iter_single_seg_count(const iov_iter* i);
unsigned long iov_iter_alignment(const iov_iter* i);
unsigned long iov_iter_segment_gap_bits(const iov_iter* i);
int iov_iter_npages(const iov_iter* i, int maxpages);
size_t fault_in_iov_iter_readable(const iov_iter* i, size_t bytes);
size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t bytes);
void iov_iter_state_restore(iov_iter* i, const iov_iter_state* state);

// Copies a user vector in and sets up the iterator; the total or an error.
// *iovp is left holding what the caller frees (NULL for the inline array).
ssize_t import_iovec(int direction, user_ptr<const iovec> uvec, unsigned long nr_segs, unsigned long fast_segs,
                     iovec** iovp, iov_iter* i);

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i);
size_t copy_from_iter_uncached(void* addr, size_t bytes, iov_iter* i);
// Like _copy_from_iter, with the written cache lines pushed to memory.
size_t copy_from_iter_cache_flushed(void* addr, size_t bytes, iov_iter* i);
// Never waits for a fault on user memory: a faulting piece counts as not
// copied.
size_t copy_page_to_iter_without_faults(page* pg, size_t offset, size_t bytes, iov_iter* i);
// Copies into a folio with page faults disabled for the task.
size_t copy_folio_from_iter_atomic(folio* f, size_t offset, size_t bytes, iov_iter* i);
size_t iov_iter_zero(size_t bytes, iov_iter* i);
size_t copy_page_to_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
// Page extraction: bytes covered (the data starts *start bytes into the
// first page), 0, or a negative error.  get takes page references; extract
// takes none (user pages are pinned instead).
#define ITER_ALLOW_P2PDMA 0x1u
ssize_t iov_iter_get_pages2(iov_iter* i, page** pages, size_t maxsize, unsigned int maxpages, size_t* start);
ssize_t iov_iter_get_pages_alloc2(iov_iter* i, page*** pages, size_t maxsize, size_t* start);
ssize_t iov_iter_extract_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned int maxpages,
                               unsigned int extraction_flags, size_t* offset0);
// Appends page segments after the *nr_vecs used ones; bytes added or an error.
ssize_t iov_iter_extract_to_bvecs(iov_iter* i, bio_vec* bv, size_t max_size, unsigned short* nr_vecs,
                                  unsigned short max_vecs, unsigned int extraction_flags);
static inline size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i) { return _copy_to_iter(addr, bytes, i); }
static inline size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i) { return _copy_from_iter(addr, bytes, i); }
