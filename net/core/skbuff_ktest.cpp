// Socket buffers: sizes of the small head and the general allocator's
// areas, clones of a fast-clone pair, shared data areas, the data window,
// queues, fragments summed like flat bytes, and protocol registration.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/gfp.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/skbuff.h>
#include <orvex/sprintf.h>
#include <orvex/sock.h>
#include <orvex/string.h>

KTEST(skbuff, sizes_and_true_size) {
    skbuff* skb = skb_alloc(0, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(skb_headroom(skb), 0u);
    KT_CHECK_EQ(skb_tailroom(skb), 320u);
    KT_CHECK_EQ(skb->true_size, 320u + 448u);
    kfree_skb(skb);
    // 321 bytes: 608 in all, the 1024-byte size class.
    skb = skb_alloc(321, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(skb_tailroom(skb), 1024u - 256u);
    KT_CHECK_EQ(skb->true_size, 1024u + 192u);
    kfree_skb(skb);
}

KTEST(skbuff, window) {
    skbuff* skb = skb_alloc(100, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve_head(skb, 16);
    u8* p = (u8*)skb_put(skb, 10);
    for (int i = 0; i < 10; i++) p[i] = (u8)i;
    KT_CHECK_EQ(skb->len, 10u);
    u8* h = (u8*)skb_push(skb, 4);
    KT_CHECK(h == skb->data && skb->len == 14u && skb_headroom(skb) == 12u);
    KT_CHECK(skb_pull(skb, 15) == nullptr && skb->len == 14u);
    KT_CHECK(skb_pull(skb, 4) == p);
    skb_trim(skb, 3);
    KT_CHECK_EQ(skb->len, 3u);
    KT_CHECK(skb->tail == p + 3);
    kfree_skb(skb);
}

KTEST(skbuff, fast_clone_pair) {
    skbuff* skb = __alloc_skb(64, GFP_KERNEL, SKB_ALLOC_FAST_CLONE, -1);
    KT_ASSERT(skb);
    KT_CHECK_EQ((int)skb->pair_state, 1);
    skbuff* c1 = skb_clone(skb, GFP_KERNEL);
    skbuff* c2 = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c1 && c2);
    KT_CHECK_EQ((int)c1->pair_state, 2);
    KT_CHECK_EQ((int)c2->pair_state, 0);
    KT_CHECK_EQ(atomic_read(&skb_shinfo(skb)->data_refs), 3);
    KT_CHECK(skb_cloned(skb) && c1->data == skb->data);
    // The first record goes before its clone: the pair stays until the clone goes.
    kfree_skb(skb);
    KT_CHECK_EQ(atomic_read(&skb_shinfo(c1)->data_refs), 2);
    kfree_skb(c2);
    KT_CHECK_EQ(atomic_read(&skb_shinfo(c1)->data_refs), 1);
    kfree_skb(c1);
}

KTEST(skbuff, users_and_queues) {
    skbuff* skb = skb_alloc(10, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_ref(skb);
    kfree_skb(skb);  // only the count drops
    KT_CHECK_EQ(atomic_read(&skb->users), 1);
    skbuff_queue q;
    skb_queue_head_init(&q);
    KT_CHECK(skb_dequeue(&q) == nullptr);
    skb_queue_purge(&q);
    skbuff* b = skb_alloc(10, GFP_KERNEL);
    KT_ASSERT(b);
    skb_queue_tail(&q, skb);
    skb_queue_head(&q, b);
    KT_CHECK_EQ(skb_queue_len(&q), 2u);
    KT_CHECK(skb_dequeue(&q) == b);
    KT_CHECK(skb_peek(&q) == skb);
    kfree_skb(b);
    skb_queue_purge(&q);
    KT_CHECK(skb_queue_empty(&q));
}

KTEST(skbuff, fragments_sum_like_flat_bytes) {
    skbuff* skb = skb_alloc(16, GFP_KERNEL);
    KT_ASSERT(skb);
    memcpy(skb_put(skb, 3), "abc", 3);
    page* pg = alloc_pages(GFP_KERNEL, 0);
    KT_ASSERT(pg);
    memcpy((u8*)page_address(pg) + 100, "defgh", 5);
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->frags[0] = {(unsigned long)pg, 5, 100};
    sh->nr_frags = 1;
    skb->len += 5;
    skb->data_len = 5;
    char out[8] = {};
    KT_CHECK_EQ(skb_copy_bits(skb, 0, out, 8), 0);
    KT_CHECK(memcmp(out, "abcdefgh", 8) == 0);
    KT_CHECK_EQ(skb_copy_bits(skb, 2, out, 3), 0);
    KT_CHECK(memcmp(out, "cde", 3) == 0);
    KT_CHECK_EQ(skb_copy_bits(skb, 6, out, 3), -EFAULT);
    KT_CHECK_EQ(skb_tailroom(skb), 0u);
    kfree_skb(skb);  // the fragment's page reference goes with it
}

KTEST(skbuff, drop_reason_names) {
    KT_CHECK_STREQ(drop_reason_list[SKB_DROP_REASON_NOT_SPECIFIED], "NOT_SPECIFIED");
    KT_CHECK_STREQ(drop_reason_list[SKB_DROP_REASON_QUEUE_PURGE], "QUEUE_PURGE");
    KT_CHECK_STREQ(drop_reason_list[SKB_DROP_REASON_QDISC_DROP], "QDISC_DROP");
    KT_CHECK_STREQ(drop_reason_list[SKB_DROP_REASON_MAX], "MAX");
    KT_CHECK(!drop_reasons_register_subsys(0, nullptr, 0));
    KT_CHECK(!drop_reasons_register_subsys(4, nullptr, 0));
}

KTEST(sock, protocol_indexes_run_out) {
    static proto_record protos[64];
    int registered = 0, err = 0;
    for (int i = 0; i < 64; i++) {
        memcpy(protos[i].name, "KTPROTO", 8);
        protos[i].obj_size = sizeof(sock);
        err = proto_register(&protos[i], 0);
        if (err) break;
        registered++;
    }
    KT_CHECK_EQ(err, -ENOSPC);
    KT_CHECK(registered < 64);
    for (int i = 0; i < registered; i++) proto_unregister(&protos[i]);
    // A protocol with a memory counter needs its limits.
    static long mem;
    static proto_record bad;
    memcpy(bad.name, "KTBAD", 6);
    bad.memory_allocated = &mem;
    KT_CHECK_EQ(proto_register(&bad, 0), -EINVAL);
}

// The state dump names the buffer's device with its feature set, then its
// socket.
KTEST(skbuff, dump_names_the_device_and_its_features) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_put(skb, 20);
    net_device* lo = init_net.loopback_dev;
    skb->dev = lo;
    char want[64];
    snprintf(want, sizeof(want), "dev name=lo feat=0x%016llx", (unsigned long long)lo->features);
    KT_CHECK(ktest_logs(want, [&] { skb_dump_state(KERN_INFO, skb, false); }));
    skb->dev = nullptr;
    KT_CHECK(!ktest_logs("dev name=", [&] { skb_dump_state(KERN_INFO, skb, false); }));
    kfree_skb(skb);
}
