// zsmalloc: the class of a request, zspage shapes, the huge-class size,
// refused sizes, and objects that straddle two pages read back through
// the local buffer and the two-entry scatter list.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/zsmalloc.h>

// Checks the size-class arithmetic of the allocator and the contents of objects that cross a page
// boundary. Each test builds its own pool, frees every handle it got and expects the page count to
// fall to zero before it destroys the pool. The expected values are literals, so a change in class
// spacing or zspage length has to be carried over into them.
KTEST(zsmalloc, classes_shapes_and_limits) {
    zs_pool_record* pool = zs_create_pool("kt-zs");
    KT_ASSERT(pool);
    // The rows fit four bytes being added to a request below the huge size: 28 + 4 fills class 32,
    // while 29 + 4 = 33 moves up to 48.
    struct {
        size_t request;
        unsigned class_size, pages, objects;
    } cases[] = {
        {28, 32, 1, 128}, {29, 48, 3, 256}, {1020, 1024, 1, 4}, {2044, 2048, 1, 2},
        {3628, 3632, 8, 9}, {3645, 4096, 1, 1}, {4096, 4096, 1, 1},
    };
    for (auto& c : cases) {
        KT_CHECK_EQ(zs_class_size_of(pool, c.request), c.class_size);
        KT_CHECK_EQ(zs_pages_per_zspage_of(pool, c.request), c.pages);
        KT_CHECK_EQ(zs_objs_per_zspage_of(pool, c.request), c.objects);
    }
    KT_CHECK_EQ(zs_huge_class_size(pool), (size_t)3629);
    KT_CHECK_EQ((long)zs_malloc(pool, 0, GFP_KERNEL, 0), (long)-EINVAL);
    KT_CHECK_EQ((long)zs_malloc(pool, 4097, GFP_KERNEL, 0), (long)-ENOSPC);
    unsigned long h = zs_malloc(pool, 4096, GFP_KERNEL, 0);
    KT_ASSERT(!IS_ERR_VALUE(h));
    KT_CHECK_EQ(zs_get_total_pages(pool), 1ul);
    zs_free(pool, h);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}

KTEST(zsmalloc, straddling_objects_read_back) {
    zs_pool_record* pool = zs_create_pool("kt-zs2");
    KT_ASSERT(pool);
    // 1500-byte objects (class 1504, 19 per 7-page zspage): the third one
    // crosses from the first page into the second.
    constexpr unsigned kLen = 1500, kCount = 11;
    unsigned long h[kCount];
    static u8 data[kLen], local[kLen];
    for (unsigned k = 0; k < kCount; k++) {
        h[k] = zs_malloc(pool, kLen, GFP_KERNEL, 0);
        KT_ASSERT(!IS_ERR_VALUE(h[k]));
        for (unsigned i = 0; i < kLen; i++) data[i] = (u8)(k * 31 + i);
        zs_obj_write(pool, h[k], data, kLen);
    }
    // Eleven objects fit in one zspage of 19, so the pool holds exactly 7 pages.
    KT_CHECK_EQ(zs_get_total_pages(pool), (unsigned long)zs_pages_per_zspage_of(pool, kLen));
    unsigned straddling = 0;
    for (unsigned k = 0; k < kCount; k++) {
        for (unsigned i = 0; i < kLen; i++) data[i] = (u8)(k * 31 + i);
        u8* p = (u8*)zs_obj_read_begin(pool, h[k], kLen, local);
        // Getting local back means the object was gathered into the buffer; another pointer means
        // it was read in place.
        straddling += p == local;
        KT_CHECK(!memcmp(p, data, kLen));
        zs_obj_read_end(pool, h[k], p);
        scatterlist sg[2];
        zs_obj_read_sg_begin(pool, h[k], sg, kLen);
        unsigned got = 0;
        bool same = true;
        // sg[1] is looked at only when the first entry is not marked last.
        for (unsigned e = 0; e < 2 && got < kLen; e++) {
            same &= !memcmp((u8*)page_address(sg_page(&sg[e])) + sg[e].offset, data + got, sg[e].length);
            got += sg[e].length;
            if (sg_is_last(&sg[e])) break;
        }
        zs_obj_read_sg_end(pool, h[k]);
        KT_CHECK(same && got == kLen);
    }
    // Slots are 1504 bytes: slot 2 spans 3008 to 4511 across 4096, slot 5 spans 7520 to 9023
    // across 8192.
    KT_CHECK(straddling >= 2);
    // Freed in any order; the emptied zspage goes back.
    for (unsigned k = 0; k < kCount; k += 2) zs_free(pool, h[k]);
    unsigned long again = zs_malloc(pool, kLen, GFP_KERNEL, 0);
    KT_CHECK(!IS_ERR_VALUE(again));
    zs_free(pool, again);
    for (unsigned k = 1; k < kCount; k += 2) zs_free(pool, h[k]);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}
