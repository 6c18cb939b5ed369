// Helpers shared by the buffered read, write and write-back paths of iomap.
#pragma once

#include <orvex/bio.h>
#include <orvex/bitops.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/pagemap.h>

static inline inode* iomap_folio_inode(const folio* f) { return folio_mapping(f)->host; }
static inline size_t iomap_offset_in_folio(const folio* f, s64 pos) { return (size_t)(pos & (s64)(folio_size(f) - 1)); }
static inline unsigned iomap_blocks_per_folio(const inode* i, const folio* f) {
    return (unsigned)(folio_size(f) >> i->i_block_bits);
}
static inline bool iomap_state_bit(const iomap_folio_blocks* ifs, unsigned bit) {
    return ifs->state[bit / BITS_PER_LONG] & (1ul << (bit % BITS_PER_LONG));
}

// Calls fn(folio, offset in the folio, length) for every folio range of
// the bio; one segment may cover folios that lie next to each other in
// memory.
template <typename Fn>
void iomap_for_each_folio_range(bio* b, Fn fn) {
    bvec* bv;
    bio_for_each_bvec_all(bv, b, k) {
        size_t off = bv->bv_offset, len = bv->bv_len;
        while (len) {
            page* p = bv->bv_page + off / PAGE_SIZE;
            folio* f = page_folio(p);
            size_t foff = (size_t)(p - folio_page(f, 0)) * PAGE_SIZE + off % PAGE_SIZE;
            size_t n = min(len, folio_size(f) - foff);
            fn(f, foff, n);
            off += n;
            len -= n;
        }
    }
}
