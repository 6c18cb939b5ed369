// Page views of buffers: scatter-gather lists over the linear part,
// fragments and a fragment-list member; appending page pieces; fragments
// taking their own page references.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/scatterlist.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>
#include <orvex/uio.h>

#include "net_core.h"

namespace {

int refs(page* p) { return __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED); }

// 100 linear bytes, fragments of 300 and 200 bytes, a member of 50 bytes.
skbuff* shaped(page* pg) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    skbuff* member = skb_alloc(64, GFP_KERNEL);
    if (!skb || !member) return nullptr;
    skb_put_zero(skb, 100);
    get_page(pg);
    skb_add_frag(skb, 0, pg, 0, 300, 300);
    get_page(pg);
    skb_add_frag(skb, 1, pg, 1000, 200, 200);
    skb_put_zero(member, 50);
    skb_shinfo(skb)->fraglist = member;
    skb->len += 50;
    skb->data_len += 50;
    return skb;
}

}  // namespace

KTEST(skbuff_pages, scatterlist_views) {
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(pg);
    skbuff* skb = shaped(pg);
    KT_ASSERT(skb);
    struct {
        int offset, len;
        int entries;
        unsigned first_len, first_off;
    } cases[] = {
        {0, 650, 4, 100, (unsigned)((unsigned long)skb->data & (PAGE_SIZE - 1))},
        {150, 100, 1, 100, 50},     // inside the first fragment
        {350, 200, 2, 50, 250},     // the first fragment's end, then the second
        {620, 30, 1, 30, 0},        // inside the fragment-list member
    };
    for (auto& c : cases) {
        scatterlist sg[8] = {};
        int n = skb_to_scatterlist(skb, sg, c.offset, c.len);
        KT_CHECK_EQ(n, c.entries);
        if (n <= 0) continue;
        KT_CHECK_EQ(sg[0].length, c.first_len);
        if (c.offset < 600) KT_CHECK_EQ(sg[0].offset, c.first_off);
        KT_CHECK(sg_is_last(&sg[n - 1]));
        unsigned total = 0;
        for (int i = 0; i < n; i++) total += sg[i].length;
        KT_CHECK_EQ(total, (unsigned)c.len);
    }
    // An array whose second entry is its last cannot hold four pieces.
    scatterlist two[2] = {};
    sg_mark_end(&two[1]);
    KT_CHECK_EQ(skb_to_scatterlist(skb, two, 0, 650), -EMSGSIZE);
    kfree_skb(skb);
    __free_page(pg);
}

KTEST(skbuff_pages, appending_page_pieces) {
    page* a = alloc_page(GFP_KERNEL);
    page* b = alloc_page(GFP_KERNEL);
    KT_ASSERT(a && b);
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    int ra = refs(a);
    KT_CHECK_EQ(skb_append_page_piece(skb, a, 0, 100, 2), 0);
    KT_CHECK_EQ(refs(a), ra + 1);
    // Adjacent on the same page: the fragment grows, no new reference.
    KT_CHECK_EQ(skb_append_page_piece(skb, a, 100, 50, 2), 0);
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 1);
    KT_CHECK_EQ(skb_shinfo(skb)->frags[0].len, 150u);
    KT_CHECK_EQ(refs(a), ra + 1);
    // Not adjacent: a second fragment, then the limit.
    KT_CHECK_EQ(skb_append_page_piece(skb, a, 400, 10, 2), 0);
    KT_CHECK_EQ(skb_append_page_piece(skb, b, 0, 10, 2), -EMSGSIZE);
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 2);
    // Managed references become the fragments' own.
    skb_shinfo(skb)->flags |= 0x10;
    skb_frags_take_page_refs(skb);
    KT_CHECK_EQ(skb_shinfo(skb)->flags & 0x10, 0);
    KT_CHECK_EQ(refs(a), ra + 4);
    // The buffer's release drops the two fragments' references.
    skb->len += 160;
    skb->data_len += 160;
    kfree_skb(skb);
    KT_CHECK_EQ(refs(a), ra + 2);
    folio_put(page_folio(a));
    folio_put(page_folio(a));
    __free_page(a);
    __free_page(b);
}

// A page-splicing send: the iterator's page pieces become fragments by
// reference (contiguous ones merged), the lengths and the checksum grow,
// and the fragment limit stops it with the iterator rewound.
KTEST(skbuff_pages, pages_attached_from_an_iterator) {
    page* a = alloc_page(GFP_KERNEL);
    page* b = alloc_page(GFP_KERNEL);
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(a && b && skb);
    u8* pa = (u8*)page_address(a);
    for (int i = 0; i < 4096; i++) pa[i] = (u8)(i * 13);
    memset(page_address(b), 0x5a, 4096);
    int ra = refs(a), rb = refs(b);
    bio_vec bv[3] = {{a, 500, 100}, {a, 400, 600}, {b, 300, 0}};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, bv, 3, 1200);
    u32 true_size = skb->true_size;
    skb->ip_summed = CHECKSUM_NONE;
    KT_CHECK_EQ(skb_attach_pages_from_iter(skb, &it, 1200), 1200);
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 2);
    KT_CHECK(skb_shinfo(skb)->frags[0].offset == 100 && skb_shinfo(skb)->frags[0].len == 900);
    KT_CHECK(skb->len == 1200 && skb->data_len == 1200 && skb->true_size == true_size + 1200);
    KT_CHECK(refs(a) == ra + 1 && refs(b) == rb + 1);
    u8 flat[1200];
    KT_CHECK_EQ(skb_copy_bits(skb, 0, flat, 1200), 0);
    KT_CHECK_EQ(skb->csum, csum_partial(flat, 1200, 0));
    kfree_skb(skb);
    // With room for one fragment only, the second page is refused and
    // stays in the iterator.
    skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    int limit = sysctl_max_skb_frags;
    sysctl_max_skb_frags = 1;
    bio_vec two[2] = {{a, 100, 0}, {b, 100, 0}};
    iov_iter_bvec(&it, ITER_SOURCE, two, 2, 200);
    KT_CHECK_EQ(skb_attach_pages_from_iter(skb, &it, 200), 100);
    KT_CHECK_EQ(iov_iter_count(&it), 100u);
    KT_CHECK_EQ(skb_attach_pages_from_iter(skb, &it, 100), -EMSGSIZE);
    sysctl_max_skb_frags = limit;
    kfree_skb(skb);
    KT_CHECK(refs(a) == ra && refs(b) == rb);
    __free_page(a);
    __free_page(b);
}
