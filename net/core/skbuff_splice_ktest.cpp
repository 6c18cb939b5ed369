// Splicing a buffer into a pipe: the linear bytes through the socket's page
// fragment, fragment bytes by page reference (one piece a page, merged when
// contiguous), offsets and lengths across both, and the references going
// back with the pipe's buffers.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/net_namespace.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

proto_record kt_proto;

u8 pattern(u32 i) { return (u8)(i * 7 + 3); }

// The bytes of the pipe's buffers in order, and how many buffers.
unsigned pipe_bytes(pipe_info* p, u8* out, u32* n) {
    *n = 0;
    unsigned count = 0;
    for (u16 i = p->tail; i != p->head; i++, count++) {
        pipe_page_buf* b = pipe_slot(p, i);
        memcpy(out + *n, (u8*)b->page + b->offset, b->len);
        *n += b->len;
    }
    return count;
}

}  // namespace

KTEST(skb_splice, linear_and_fragment_bytes_reach_the_pipe) {
    if (!kt_proto.obj_size) {
        memcpy(kt_proto.name, "KTSPLC", 7);
        kt_proto.obj_size = sizeof(sock);
    }
    sock* sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, &kt_proto, 1);
    KT_ASSERT(sk);
    sock_init_data(nullptr, sk);
    // 100 linear bytes, then 5000 bytes of a two-page folio from offset 1000.
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    page* pg = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    KT_ASSERT(skb && pg);
    u8* lin = (u8*)skb_put(skb, 100);
    for (u32 i = 0; i < 100; i++) lin[i] = pattern(i);
    u8* fb = (u8*)page_address(pg) + 1000;
    for (u32 i = 0; i < 5000; i++) fb[i] = pattern(100 + i);
    skb_add_frag(skb, 0, pg, 1000, 5000, 8192);
    int refs = folio_ref_count(page_folio(pg));

    pipe_info* p = pipe_info_alloc();
    KT_ASSERT(p);
    p->readers = 1;
    static u8 got[6000];
    u32 n;
    pipe_lock(p);
    // From byte 50: the rest of the linear part, then the fragment up to 3000 bytes in all.
    KT_CHECK_EQ(skb_splice_to_pipe(skb, sk, 50, p, 3000, 0), 3000);
    KT_CHECK_EQ(pipe_bytes(p, got, &n), 2u);
    KT_CHECK_EQ(n, 3000u);
    bool same = true;
    for (u32 i = 0; i < n; i++) same &= got[i] == pattern(50 + i);
    KT_CHECK(same);
    KT_CHECK_EQ(folio_ref_count(page_folio(pg)), refs + 1);
    // The rest: the fragment crosses into the folio's second page.
    p->tail = p->head;  // forget the first pieces, keep their references
    KT_CHECK_EQ(skb_splice_to_pipe(skb, sk, 3050, p, 10000, 0), 2050);
    KT_CHECK_EQ(pipe_bytes(p, got, &n), 2u);
    same = n == 2050;
    for (u32 i = 0; i < n; i++) same &= got[i] == pattern(3050 + i);
    KT_CHECK(same);
    KT_CHECK_EQ(folio_ref_count(page_folio(pg)), refs + 3);
    // Past the end nothing is queued.
    KT_CHECK_EQ(skb_splice_to_pipe(skb, sk, 5100, p, 10, 0), 0);
    pipe_unlock(p);
    pipe_info_free(p);  // releases every buffer of its ring
    KT_CHECK_EQ(folio_ref_count(page_folio(pg)), refs);
    kfree_skb(skb);
    // The socket's page fragment, which held the linear bytes, goes with it.
    page* frag = sk->sk_frag.page;
    KT_ASSERT(frag);
    folio_get(page_folio(frag));
    KT_CHECK_EQ(folio_ref_count(page_folio(frag)), 2);
    sock_put(sk);
    KT_CHECK_EQ(folio_ref_count(page_folio(frag)), 1);
    folio_put(page_folio(frag));
}
