// I/O iterators: one cursor over the memory segments of a transfer, with a
// running byte count.  This build carries the user buffer, user vector,
// page-segment vector, kernel vector and discard kinds; the folio-queue and
// xarray kinds are still to come.
#pragma once

#include <orvex/types.h>

struct iovec {
    void* iov_base;
    size_t iov_len;
};
struct kvec {
    void* iov_base;
    size_t iov_len;
};
struct page;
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
        const void* ptr;
    };
    size_t count;
    union {
        unsigned long nr_segs;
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
int import_ubuf(int direction, void* buf, size_t len, iov_iter* i);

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
ssize_t import_iovec(int direction, const iovec* uvec, unsigned long nr_segs, unsigned long fast_segs,
                     iovec** iovp, iov_iter* i);

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i);
size_t copy_from_iter_uncached(void* addr, size_t bytes, iov_iter* i);
size_t iov_iter_zero(size_t bytes, iov_iter* i);
size_t copy_page_to_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
static inline size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i) { return _copy_to_iter(addr, bytes, i); }
static inline size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i) { return _copy_from_iter(addr, bytes, i); }
