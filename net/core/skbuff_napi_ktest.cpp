// Receive allocations from the fragment caches, the NAPI head cache and
// its frees, buffer trees and the error-queue prune.
#include <orvex/errqueue.h>
#include <orvex/gfp.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/page_frag_cache.h>
#include <orvex/rbtree.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>

#include "net_core.h"

KTEST(skbuff_napi, receive_allocation_paths) {
    // {length asked, page fragment expected}: 32 bytes of head room are added.
    static const struct {
        unsigned len;
        bool frag;
    } cases[] = {{0, false}, {288, false}, {289, true}, {1500, true}, {3808, true}, {3809, false}};
    for (const auto& c : cases) {
        skbuff* skb = __netdev_alloc_skb(nullptr, c.len, GFP_ATOMIC);
        KT_ASSERT(skb);
        KT_CHECK_EQ((bool)skb->head_is_frag, c.frag);
        KT_CHECK_EQ(skb_headroom(skb), 32u);
        KT_CHECK(skb_tailroom(skb) >= c.len);
        if (c.frag) KT_CHECK_EQ(skb->true_size, SKB_ALIGN(c.len + 32) + 448u);
        skb_drop(skb);
    }
    // Sleeping allocations never use the fragment caches.
    skbuff* skb = __netdev_alloc_skb(nullptr, 1500, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK(!skb->head_is_frag);
    skb_drop(skb);
    napi_context napi{};
    napi.dev = (net_device*)&napi;  // only compared
    static const unsigned lens[] = {100u, 1500u};
    for (unsigned len : lens) {
        bh_guard g;
        skbuff* n = napi_alloc_skb(&napi, len);
        KT_ASSERT(n);
        KT_CHECK_EQ(skb_headroom(n), 34u);
        KT_CHECK(n->dev == napi.dev && skb_tailroom(n) >= len);
        KT_CHECK_EQ((bool)n->head_is_frag, len == 1500u);
        skb_consume_in_napi(n, 64);
    }
    u8* a = (u8*)__netdev_alloc_frag_align(100, 64);
    KT_ASSERT(a);
    KT_CHECK_EQ((unsigned long)a & 63, 0ul);
    page_frag_free(a);
}

KTEST(skbuff_napi, head_cache_bound_and_frees) {
    skbuff* bufs[200];
    for (auto& b : bufs) {
        b = skb_alloc(10, GFP_KERNEL);
        KT_ASSERT(b);
    }
    for (auto* b : bufs) {
        skb_free_to_napi_cache(b, SKB_CONSUMED);
        KT_CHECK(napi_head_cache_count() <= 127);
    }
    // Records from the cache serve ordinary allocations again, except with
    // interrupts off (cases run so); NAPI allocations always.
    unsigned before = napi_head_cache_count();
    skbuff* skb = skb_alloc(10, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(napi_head_cache_count(), before);
    skb_drop(skb);
    local_irq_enable();
    skb = skb_alloc(10, GFP_KERNEL);
    local_irq_disable();
    KT_ASSERT(skb);
    KT_CHECK_EQ(napi_head_cache_count(), before - 1);
    skb_free_consumed_local(skb);
    skb = __alloc_skb(10, GFP_ATOMIC, SKB_ALLOC_NAPI_CACHE, -1);
    KT_ASSERT(skb);
    KT_CHECK_EQ(napi_head_cache_count(), before - 1);
    // Two users: a consume inside a poll only drops the count.
    skb_ref(skb);
    skb_consume_in_napi(skb, 64);
    KT_CHECK_EQ(atomic_read(&skb->users), 1);
    skb_free_consumed_local(skb);
    KT_CHECK_EQ(napi_head_cache_count(), before);
    // A fast-clone record never enters the cache.
    skb = __alloc_skb(10, GFP_KERNEL, SKB_ALLOC_FAST_CLONE, -1);
    KT_ASSERT(skb);
    skb_free_consumed_local(skb);
    KT_CHECK_EQ(napi_head_cache_count(), before);
    skb = skb_alloc(10, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_ref(skb);
    skb_release_and_free(skb);  // users not looked at
}

KTEST(skbuff_napi, tree_free_and_error_queue_prune) {
    rb_tree_root root = RB_ROOT;
    unsigned expect = 0;
    for (int i = 0; i < 5; ++i) {
        skbuff* skb = skb_alloc(100u * (unsigned)i, GFP_KERNEL);
        KT_ASSERT(skb);
        expect += skb->true_size;
        rb_tree_node* parent = nullptr;
        rb_tree_node** link = &root.rb_node;
        while (*link) link = &(parent = *link)->rb_right;  // each one the largest so far
        rb_link_node(skb_rbnode(skb), parent, link);
        rb_insert_color(skb_rbnode(skb), &root);
    }
    KT_CHECK_EQ(skb_rbtree_free_all(&root), expect);
    KT_CHECK(RB_EMPTY_ROOT(&root));

    skbuff_queue q;
    skb_queue_head_init(&q);
    const u8 origins[] = {SO_EE_ORIGIN_ICMP, SO_EE_ORIGIN_TIMESTAMPING, SO_EE_ORIGIN_LOCAL, SO_EE_ORIGIN_ZEROCOPY,
                          SO_EE_ORIGIN_NONE};
    for (u8 o : origins) {
        skbuff* skb = skb_alloc(0, GFP_KERNEL);
        KT_ASSERT(skb);
        memset(skb_error(skb), 0, sizeof(skb_error_record));
        skb_error(skb)->ee.ee_origin = o;
        skb_queue_tail(&q, skb);
    }
    skb_error_queue_prune(&q);
    KT_CHECK_EQ(skb_queue_len(&q), 2u);
    KT_CHECK_EQ((int)skb_error(skb_peek(&q))->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KT_CHECK_EQ((int)skb_error(skb_peek_tail(&q))->ee.ee_origin, SO_EE_ORIGIN_ZEROCOPY);
    skb_queue_purge(&q);
}
