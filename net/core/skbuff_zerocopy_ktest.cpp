// Zero-copy records: runs of sends sharing one record, a clone's private
// copy of the user's pages reporting the data copied, linearising, aborted
// sends and notices that continue each other merging into one entry.
#include <orvex/errqueue.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/net_namespace.h>
#include <orvex/pagemap.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

// A buffer of 10 linear bytes and 500 bytes of a page (0xab), carrying rec.
skbuff* user_paged(zc_record_base* rec, page** pg) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    *pg = alloc_page(GFP_KERNEL);
    if (!skb || !*pg) return nullptr;
    memset(page_address(*pg), 0xab, PAGE_SIZE);
    skb_put_zero(skb, 10);
    skb_add_frag(skb, 0, *pg, 100, 500, PAGE_SIZE);
    skb_zcopy_attach(skb, rec, false);  // the record's own reference passes to the buffer
    return skb;
}

bool paged_bytes_intact(const skbuff* skb) {
    static u8 buf[510];
    if (skb_copy_bits(skb, 0, buf, 510)) return false;
    for (int i = 10; i < 510; ++i)
        if (buf[i] != 0xab) return false;
    return true;
}

}  // namespace

KTEST(skbuff_zerocopy, records_notices_and_private_copies) {
    socket* sock = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock* sk = sock->sk;
    lock_sock_nested(sk, 0);
    // Sends that follow each other extend one record.
    zc_record_base* r = msg_zcopy_extend_or_alloc(sk, 1000, nullptr, false);
    KT_ASSERT(r);
    KT_CHECK(msg_zcopy_extend_or_alloc(sk, 1000, r, false) == r);
    KT_CHECK(msg_zcopy_extend_or_alloc(sk, 1000, r, false) == r);
    msg_zc_record* m = (msg_zc_record*)r;
    KT_CHECK(m->id == 0 && m->len == 3 && m->byte_count == 3000 && atomic_read(&r->refs) == 1);
    // Beyond 2^19 bytes a datagram socket gets no record at all.
    KT_CHECK(msg_zcopy_extend_or_alloc(sk, 524288, r, false) == nullptr && sk->sk_zckey == 3);

    // A clone shares the user page; its private copy is no longer zero-copy.
    page* pg;
    skbuff* skb = user_paged(r, &pg);
    KT_ASSERT(skb);
    skbuff* c = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c);
    KT_CHECK(skb_shinfo(c)->frags[0].page_ref == (unsigned long)pg && skb_zcopy(c) == r);
    KT_CHECK_EQ(skb_copy_ubufs(c, GFP_KERNEL), 0);
    KT_CHECK(skb_shinfo(c)->frags[0].page_ref != (unsigned long)pg && !skb_zcopy(c) && paged_bytes_intact(c));
    skb_drop(c);
    KT_CHECK(skb_queue_empty(&sk->sk_error_queue));  // the first buffer still holds the page
    skb_drop(skb);
    skbuff* n = skb_peek(&sk->sk_error_queue);
    KT_ASSERT(n);
    sock_extended_err* ee = &skb_error(n)->ee;
    KT_CHECK(ee->ee_errno == 0 && ee->ee_origin == SO_EE_ORIGIN_ZEROCOPY && ee->ee_info == 0 && ee->ee_data == 2 &&
             ee->ee_code == 1);
    folio_put(page_folio(pg));

    // A second run of five (3-7) continues the entry.
    r = msg_zcopy_extend_or_alloc(sk, 100, nullptr, false);
    KT_ASSERT(r);
    for (int i = 0; i < 4; ++i) KT_CHECK(msg_zcopy_extend_or_alloc(sk, 100, r, false) == r);
    msg_zcopy_put(r);
    KT_CHECK(skb_queue_len(&sk->sk_error_queue) == 1 && ee->ee_info == 0 && ee->ee_data == 7);

    // An aborted send gives its id back and no notice.
    r = msg_zcopy_extend_or_alloc(sk, 100, nullptr, false);
    KT_ASSERT(r && ((msg_zc_record*)r)->id == 8);
    msg_zcopy_abort_put(r, true);
    KT_CHECK(sk->sk_zckey == 8 && skb_queue_len(&sk->sk_error_queue) == 1);

    // Linearising copies the user bytes: the record completes, copied.
    r = msg_zcopy_extend_or_alloc(sk, 100, nullptr, false);
    KT_ASSERT(r);
    skb = user_paged(r, &pg);
    KT_ASSERT(skb);
    KT_CHECK_EQ(skb_linearize(skb), 0);
    KT_CHECK(!skb_zcopy(skb) && ee->ee_data == 8 && paged_bytes_intact(skb));
    skb_drop(skb);
    folio_put(page_folio(pg));
    release_sock(sk);
    sock_release(sock);
}
