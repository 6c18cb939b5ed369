// Scatterlists: buffers described as lists of page pieces, chained across
// entry arrays, with page and mapping iterators over them.
#pragma once

#include <orvex/bug.h>
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/types.h>

struct scatterlist {
    unsigned long page_link;  // page pointer with SG_CHAIN / SG_END in the low bits
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 20);

#define SG_CHAIN 0x01ul
#define SG_END 0x02ul
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)
// Entries in one page-sized chunk.
#define SG_MAX_SINGLE_ALLOC (4096 / sizeof(scatterlist))

struct scatterlist_table {
    scatterlist* sgl;
    unsigned int nents;       // entries after DMA mapping
    unsigned int orig_nents;  // entries built
};

struct scatterlist_append_table {
    scatterlist_table sgt;
    scatterlist* prv;          // the last entry used
    unsigned int total_nents;  // slots of every chunk
};

static inline bool sg_is_chain(const scatterlist* sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const scatterlist* sg) { return sg->page_link & SG_END; }
static inline scatterlist* sg_chain_ptr(const scatterlist* sg) {
    return (scatterlist*)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline page* sg_page(const scatterlist* sg) { return (page*)(sg->page_link & ~SG_PAGE_LINK_MASK); }

// Keeps the two flag bits already in the link.
static inline void sg_assign_page(scatterlist* sg, page* p) {
    unsigned long flags = sg->page_link & SG_PAGE_LINK_MASK;
    BUG_ON((unsigned long)p & SG_PAGE_LINK_MASK);
    sg->page_link = flags | (unsigned long)p;
}
static inline void sg_set_page(scatterlist* sg, page* p, unsigned int len, unsigned int offset) {
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}
static inline void sg_set_buf(scatterlist* sg, const void* buf, unsigned int buflen) {
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}
static inline void* sg_virt(const scatterlist* sg) { return (char*)page_address(sg_page(sg)) + sg->offset; }
static inline phys_addr_t sg_phys(const scatterlist* sg) { return page_to_phys(sg_page(sg)) + sg->offset; }

static inline void sg_mark_end(scatterlist* sg) {
    sg->page_link |= SG_END;
    sg->page_link &= ~SG_CHAIN;
}
static inline void sg_unmark_end(scatterlist* sg) { sg->page_link &= ~SG_END; }
// Makes the last slot of prv (prv_nents entries) a chain entry to sgl.
static inline void sg_chain(scatterlist* prv, unsigned int prv_nents, scatterlist* sgl) {
    scatterlist* c = &prv[prv_nents - 1];
    c->offset = 0;
    c->length = 0;
    c->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

// The entry after sg: none after an end entry; a chain slot leads on.
static inline scatterlist* sg_entry_next(scatterlist* sg) {
    if (sg_is_last(sg)) return nullptr;
    sg++;
    if (sg_is_chain(sg)) sg = sg_chain_ptr(sg);
    return sg;
}
#define sg_next sg_entry_next
#define for_each_sg(sglist, sg, nr, i) for (i = 0, sg = (sglist); i < (nr); i++, sg = sg_entry_next(sg))

void sg_init_table(scatterlist* sgl, unsigned int nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen);
int sg_nents(scatterlist* sg);
int sg_nents_for_len(scatterlist* sg, u64 len);
scatterlist* sg_last(scatterlist* sgl, unsigned int nents);

typedef scatterlist* (sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void (sg_free_fn)(scatterlist* sgl, unsigned int nents);
int __sg_table_alloc(scatterlist_table* table, unsigned int nents, unsigned int max_ents,
                     scatterlist* first_chunk, unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn* alloc_fn);
void __sg_table_free(scatterlist_table* table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn* free_fn, unsigned int num_ents);
int sg_table_alloc(scatterlist_table* table, unsigned int nents, gfp_t gfp);
void sg_table_free(scatterlist_table* table);
// Chained tables from the scatterlist pools (atomic allocations), with an
// optional first chunk of the caller's.
#define SG_CHUNK_SIZE 128u
// The pool for a chunk of nents entries (at most 128).
unsigned int sg_pool_pick(unsigned int nents);
int sg_pool_init();
int sg_table_alloc_chained(scatterlist_table* table, int nents, scatterlist* first_chunk,
                           unsigned int nents_first_chunk);
void sg_table_free_chained(scatterlist_table* table, unsigned int nents_first_chunk);
int sg_table_from_pages_segment(scatterlist_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                                unsigned long size, unsigned int max_segment, gfp_t gfp);
int sg_append_table_add_pages(scatterlist_append_table* sgt_append, page** pages, unsigned int n_pages,
                              unsigned int offset, unsigned long size, unsigned int max_segment,
                              unsigned int left_pages, gfp_t gfp);
void sg_append_table_free(scatterlist_append_table* sgt);

scatterlist* sgl_alloc_pages(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int* nent_p);
scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned int* nent_p);
void sgl_free_pages_n(scatterlist* sgl, int nents, int order);
void sgl_free_pages(scatterlist* sgl, int order);
void sgl_free(scatterlist* sgl);

struct sg_page_iter {
    scatterlist* sg;
    unsigned int sg_pgoffset;  // page index inside the entry
    unsigned int __nents;      // entries left
    int __pg_advance;
};
void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter* piter);
bool __sg_page_iter_dma_next(sg_page_iter* piter);
static inline page* sg_page_iter_page(sg_page_iter* piter) { return sg_page(piter->sg) + piter->sg_pgoffset; }

#define SG_MITER_ATOMIC (1 << 0)   // map with page faults and preemption off
#define SG_MITER_TO_SG (1 << 1)    // data goes into the list
#define SG_MITER_FROM_SG (1 << 2)  // data comes from the list
#define SG_MITER_LOCAL (1 << 3)

struct sg_miter_state {
    page* page_;
    void* addr;
    size_t length;
    size_t consumed;
    sg_page_iter piter;
    unsigned int __offset;
    unsigned int __remaining;
    unsigned int __flags;
};
void sg_miter_start(sg_miter_state* miter, scatterlist* sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_miter_state* miter, long offset);
bool sg_miter_next(sg_miter_state* miter);
void sg_miter_stop(sg_miter_state* miter);

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, long skip);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, long skip);

struct iov_iter;
ssize_t extract_iter_to_sg(iov_iter* iter, size_t maxsize, scatterlist_table* sgtable, unsigned int sg_max,
                           unsigned int extraction_flags);
