// Moving page data between buffers and private areas that keep their size.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/skbuff.h>

namespace {

int refs(page* p) { return __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED); }

void add(skbuff* skb, page* pg, unsigned off, unsigned len) {
    get_page(pg);
    skb_add_frag(skb, skb_shinfo(skb)->nr_frags, pg, off, len, len);
}

}  // namespace

KTEST(skbuff_move, page_data_between_buffers) {
    page* a = alloc_page(GFP_KERNEL);
    page* b = alloc_page(GFP_KERNEL);
    skbuff* tgt = skb_alloc(0, GFP_KERNEL);
    skbuff* skb = skb_alloc(0, GFP_KERNEL);
    KT_ASSERT(a && b && tgt && skb);
    add(tgt, a, 0, 100);
    add(skb, b, 0, 200);
    add(skb, b, 200, 200);
    int rb = refs(b);
    // 300 bytes: one descriptor whole, the next split (a page reference more).
    KT_CHECK_EQ(skb_move_page_data(tgt, skb, 300), 300);
    skbuff_shinfo* st = skb_shinfo(tgt);
    skbuff_shinfo* ss = skb_shinfo(skb);
    KT_CHECK(st->nr_frags == 3 && st->frags[2].offset == 200 && st->frags[2].len == 100 && tgt->len == 400);
    KT_CHECK(ss->nr_frags == 1 && ss->frags[0].offset == 300 && ss->frags[0].len == 100 && skb->len == 100);
    KT_CHECK(refs(b) == rb + 1 && tgt->ip_summed == CHECKSUM_PARTIAL);
    // Adjacent bytes of one page merge into tgt's last descriptor.
    KT_CHECK_EQ(skb_move_page_data(tgt, skb, 40), 40);
    KT_CHECK(st->nr_frags == 3 && st->frags[2].len == 140 && ss->frags[0].offset == 340 && skb->len == 60);
    KT_CHECK_EQ(skb_move_page_data(tgt, skb, 60), 60);  // the rest: its descriptor goes, its reference too
    KT_CHECK(ss->nr_frags == 0 && skb->len == 0 && refs(b) == rb);
    // A buffer with linear bytes, or an 18th descriptor, moves nothing.
    skbuff* lin = skb_alloc(16, GFP_KERNEL);
    KT_ASSERT(lin);
    skb_put_zero(lin, 4);
    add(lin, b, 1000, 10);
    KT_CHECK_EQ(skb_move_page_data(tgt, lin, 10), 0);
    while (st->nr_frags < MAX_SKB_FRAGS) add(tgt, a, 2000, 8);
    add(skb, b, 3000, 8);
    KT_CHECK(skb_move_page_data(tgt, skb, 8) == 0 && skb->len == 8 && st->nr_frags == MAX_SKB_FRAGS);
    skb_drop(lin);
    skb_drop(skb);
    // A shared area made private keeps its true size and end offset.
    skbuff* c = skb_clone(tgt, GFP_KERNEL);
    KT_ASSERT(c);
    unsigned true_size = c->true_size, end = (unsigned)(c->end - c->head);
    KT_CHECK(skb_make_private_keep_size(c, GFP_KERNEL) == 0 && !skb_cloned(c) && !skb_cloned(tgt));
    KT_CHECK(c->true_size == true_size && (unsigned)(c->end - c->head) == end && skb_shinfo(c)->nr_frags == 17);
    skb_drop(c);
    skb_drop(tgt);
    folio_put(page_folio(a));
    folio_put(page_folio(b));
}
