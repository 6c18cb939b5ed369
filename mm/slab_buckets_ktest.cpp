// Bucket sets: kmalloc's size classes as caches of one user's own, which
// share no page with other objects; sizes they do not hold go to kmalloc.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "slab.h"

KTEST(slab_buckets, size_classes_of_their_own) {
    kmalloc_bucket_set* b = kmalloc_buckets_create("ktbk", 0, 8, 100, nullptr);
    KT_ASSERT(b);
    KT_CHECK_EQ(b->useroffset, 8u);
    KT_CHECK_EQ(b->usersize, 100u);
    // The request size, and the cache it must come from.
    struct {
        size_t size;
        const char* cache;
        unsigned object_size;
    } cases[] = {
        {1, "ktbk-32", 32},     {32, "ktbk-32", 32},     {33, "ktbk-64", 64},     {65, "ktbk-96", 96},
        {100, "ktbk-128", 128}, {192, "ktbk-192", 192},  {193, "ktbk-256", 256},  {1000, "ktbk-1k", 1024},
        {4096, "ktbk-4k", 4096}, {4097, "ktbk-8k", 8192}, {8192, "ktbk-8k", 8192},
    };
    for (auto& c : cases) {
        void* p = __kmalloc_buckets_node_noprof(b, c.size, GFP_KERNEL, -1);
        KT_ASSERT(p && p != ZERO_SIZE_PTR);
        slab* sl = virt_to_slab(p);
        KT_ASSERT(sl && sl->slab_cache);
        KT_CHECK_STREQ(sl->slab_cache->name, c.cache);
        KT_CHECK_EQ(sl->slab_cache->object_size, c.object_size);
        KT_CHECK(sl->slab_cache != kmalloc_cache_for_size(c.size, GFP_KERNEL));
        kfree(p);
    }
    // Zeroing is honoured.
    u8* p = (u8*)__kmalloc_buckets_node_noprof(b, 64, GFP_KERNEL, -1);
    KT_ASSERT(p);
    memset(p, 0xa5, 64);
    kfree(p);
    p = (u8*)__kmalloc_buckets_node_noprof(b, 64, GFP_KERNEL | __GFP_ZERO, -1);
    KT_ASSERT(p);
    bool zero = true;
    for (int i = 0; i < 64; i++) zero &= p[i] == 0;
    KT_CHECK(zero);
    kfree(p);
    // Above 8 KiB, 0 bytes, or no set: kmalloc's own answers.
    p = (u8*)__kmalloc_buckets_node_noprof(b, 8193, GFP_KERNEL, -1);
    KT_ASSERT(p);
    KT_CHECK(!virt_to_slab(p));
    kfree(p);
    KT_CHECK(__kmalloc_buckets_node_noprof(b, 0, GFP_KERNEL, -1) == ZERO_SIZE_PTR);
    p = (u8*)__kmalloc_buckets_node_noprof(nullptr, 100, GFP_KERNEL, -1);
    KT_ASSERT(p);
    KT_CHECK(virt_to_slab(p)->slab_cache == kmalloc_cache_for_size(100, GFP_KERNEL));
    kfree(p);
    for (kmem_cache* c : b->caches) kmem_cache_destroy(c);
    kfree(b);
}
