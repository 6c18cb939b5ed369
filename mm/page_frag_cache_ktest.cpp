// Page-fragment caches: placement, refusal without losing the page, reuse
// once every piece is back, and the single-page fallback limit.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/page_frag_cache.h>

KTEST(page_frag, placement_refusal_and_reuse) {
    page_frag_cache nc = {};
    char* a = (char*)__page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
    char* b = (char*)__page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
    char* c = (char*)__page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
    KT_CHECK(a != nullptr);
    KT_CHECK_EQ((unsigned long)a & (PAGE_SIZE - 1), 0ul);
    KT_CHECK_EQ(b - a, 128);
    KT_CHECK_EQ(c - a, 256);
    page* head = virt_to_page(a);
    KT_CHECK_EQ(nc.encoded_page & PAGE_FRAG_CACHE_ORDER_MASK, (unsigned long)PAGE_FRAG_CACHE_MAX_ORDER);
    KT_CHECK_EQ(page_ref_count(head), 32769);

    // Fill the block to 50 bytes from its end: a 5000-byte piece is refused
    // and the cached page stays.
    unsigned long block = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;
    char* d = (char*)page_frag_alloc(&nc, (unsigned)(block - 50 - nc.offset), GFP_KERNEL);
    KT_CHECK(d != nullptr);
    KT_CHECK_EQ((unsigned long)nc.offset, block - 50);
    KT_CHECK(page_frag_alloc(&nc, 5000, GFP_KERNEL) == nullptr);
    KT_CHECK_EQ(nc.encoded_page & PAGE_MASK, (unsigned long)a);

    // Every piece back: the next piece that does not fit reuses the page
    // from its start.
    page_frag_free(a);
    page_frag_free(b);
    page_frag_free(c);
    page_frag_free(d);
    char* e = (char*)page_frag_alloc(&nc, 100, GFP_KERNEL);
    KT_CHECK(e == a);
    KT_CHECK_EQ(page_ref_count(head), 32769);

    // A piece still out when the page runs full: a new page is taken and
    // the old one is freed with its last piece.
    char* f = (char*)page_frag_alloc(&nc, (unsigned)(block - nc.offset), GFP_KERNEL);
    KT_CHECK(f != nullptr);
    char* g = (char*)page_frag_alloc(&nc, 64, GFP_KERNEL);
    KT_CHECK(g != nullptr);
    KT_CHECK(virt_to_page(g) != head);
    KT_CHECK_EQ(page_ref_count(head), 2);
    page_frag_free(e);
    page_frag_free(f);
    page_frag_free(g);
    page_frag_cache_drain(&nc);
    KT_CHECK_EQ(nc.encoded_page, 0ul);
}

KTEST(page_frag, single_page_fallback_serves_at_most_a_page) {
    // A cache that holds one page (as after a failed large refill).
    page* p = alloc_page(GFP_KERNEL);
    KT_CHECK(p != nullptr);
    page_ref_add(p, 32768);
    page_frag_cache nc = {(unsigned long)page_address(p), 0, 32769};
    KT_CHECK(page_frag_alloc(&nc, 4097, GFP_KERNEL) == nullptr);
    char* a = (char*)page_frag_alloc(&nc, 4096, GFP_KERNEL);
    KT_CHECK(a == page_address(p));
    KT_CHECK_EQ((unsigned long)nc.offset, PAGE_SIZE);
    page_frag_free(a);
    page_frag_cache_drain(&nc);
}
