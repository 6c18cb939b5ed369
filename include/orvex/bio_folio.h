// The folios of a bio: a segment may span several folios that lie next to
// each other in memory, since bios merge physically adjacent pages.
#pragma once

#include <orvex/bio.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>

// Calls fn for every folio of the bio once; a segment may span several
// folios that lie next to each other in memory.
template <typename Fn>
inline void for_each_folio_of_bio(bio* b, Fn fn) {
    bvec* bv;
    folio* last = nullptr;
    bio_for_each_bvec_all(bv, b, k) {
        unsigned first = bv->bv_offset / PAGE_SIZE, end = (bv->bv_offset + bv->bv_len + PAGE_SIZE - 1) / PAGE_SIZE;
        for (unsigned p = first; p < end; p++) {
            folio* f = page_folio(bv->bv_page + p);
            if (f == last) continue;
            last = f;
            fn(f);
        }
    }
}
