// With "init_on_alloc=1 init_on_free=1" every slab object and page comes
// zeroed, asked for or not, and a freed object is wiped at once.
// Boots with both: ktest.py ... "manual_init_on_alloc init_on_alloc=1 init_on_free=1"
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {
bool all_zero(const void* p, size_t n) {
    const u8* b = (const u8*)p;
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}
}  // namespace

KTEST(manual_init_on_alloc, objects_and_pages_come_zeroed) {
    kmem_cache* c = kmem_cache_create("kt_init_on_alloc", 96, 8, SLAB_NO_MERGE, nullptr);
    KT_ASSERT(c);
    // The freed object is the next one handed out: the junk is gone.
    u8* o = (u8*)kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(o);
    memset(o, 0xa5, 96);
    kmem_cache_free(c, o);
    u8* again = (u8*)kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(again);
    KT_CHECK(all_zero(again, 96));
    kmem_cache_free(c, again);
    kmem_cache_destroy(c);
    u8* k = (u8*)kmalloc(200, GFP_KERNEL);
    KT_ASSERT(k);
    memset(k, 0x5a, 200);
    kfree(k);
    k = (u8*)kmalloc(200, GFP_KERNEL);
    KT_ASSERT(k);
    KT_CHECK(all_zero(k, 200));
    kfree(k);
    page* pg = alloc_pages(GFP_KERNEL, 0);
    KT_ASSERT(pg);
    memset(page_address(pg), 0x3c, PAGE_SIZE);
    __free_pages(pg, 0);
    pg = alloc_pages(GFP_KERNEL, 0);
    KT_ASSERT(pg);
    KT_CHECK(all_zero(page_address(pg), PAGE_SIZE));
    __free_pages(pg, 0);
}
