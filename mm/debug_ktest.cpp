// Page-state dumps and pointer descriptions, read back from the kernel log.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../tests/ktest/log_watch.h"
#include "mm_internal.h"

// Each block opens a log_watch, dumps a page and counts the matching log lines, so a count covers
// just that block's dump. The pages go from a fresh single page through a tail of an order-2 folio
// and a free buddy block to a record filled with ones. The snapshot is also checked directly for
// the tail and the free block. Index values are read from the page itself, since allocation does
// not reset them.
KTEST(page_dump, allocated_free_and_large_pages) {
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(p);
    char want[96];
    {
        ktest_log::log_watch w;
        dump_page(p, "checked here");
        // A fresh page keeps whatever index its last user left.
        snprintf(want, sizeof(want), "page: refcount:1 mapcount:0 mapping:00000000 index:%#lx pfn:%#lx",
                 p->index, page_to_pfn(p));
        KT_CHECK_EQ(w.count(want), 1);
    }
    {
        ktest_log::log_watch w;
        dump_page(p, "checked here");
        KT_CHECK_EQ(w.count("raw: "), 1);
        KT_CHECK(strstr(w.last(), "raw: ") != nullptr);
    }
    {
        ktest_log::log_watch w;
        dump_page(p, "checked here");
        KT_CHECK_EQ(w.count("page dumped because: checked here"), 1);
    }
    __free_page(p);

    // A tail page of an order-2 folio: the folio's records and the index.
    page* big = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    KT_ASSERT(big);
    page_snapshot ps;
    page_snapshot_take(&ps, big + 3);
    KT_CHECK(ps.flags & PAGE_SNAPSHOT_FAITHFUL);
    KT_CHECK_EQ(ps.idx, 3ul);
    KT_CHECK_EQ(ps.pfn, page_to_pfn(big) + 3);
    {
        ktest_log::log_watch w;
        dump_page(big + 3, nullptr);
        KT_CHECK_EQ(w.count("head: order:2 mapcount:0 entire_mapcount:0 nr_pages_mapped:0 pincount:0"), 1);
    }
    {
        // The folio's index (whatever its last user left) plus the page's place.
        ktest_log::log_watch w;
        dump_page(big + 3, nullptr);
        // The space after the number keeps a longer index that starts with the same digits from
        // matching.
        snprintf(want, sizeof(want), "index:%#lx ", big->index + 3);
        KT_CHECK_EQ(w.count(want), 1);
    }
    {
        ktest_log::log_watch w;
        dump_page(big + 3, nullptr);
        KT_CHECK_EQ(w.count("page dumped because"), 0);
    }
    __free_pages(big, 2);

    // A free block's head in the buddy lists.
    page* fp = nullptr;
    // The scan takes the first free block's head it meets; the test needs at least one to exist.
    for (unsigned long pfn = 0; pfn < max_mapnr && !fp; pfn++)
        if (PageBuddy(pfn_to_page(pfn))) fp = pfn_to_page(pfn);
    KT_ASSERT(fp);
    page_snapshot_take(&ps, fp);
    KT_CHECK(ps.flags & PAGE_SNAPSHOT_PG_BUDDY);
    {
        ktest_log::log_watch w;
        dump_page(fp, nullptr);
        KT_CHECK_EQ(w.count("page_type: f0(buddy)"), 1);
    }

    page poisoned;
    // Ones in every byte make flags equal to ~0ul, the value dump_page tests before anything else.
    memset(&poisoned, 0xff, sizeof(poisoned));
    {
        ktest_log::log_watch w;
        dump_page(&poisoned, "never printed");
        KT_CHECK_EQ(w.count("is uninitialized and poisoned"), 1);
    }
    {
        ktest_log::log_watch w;
        dump_page(&poisoned, "never printed");
        // The early return for a poisoned page comes before the reason is printed.
        KT_CHECK_EQ(w.count("never printed"), 0);
    }
}

// Covers the address cases in turn, then a slab object, whose description comes from the slab
// reporter instead of the fallback text.
KTEST(page_dump, pointer_descriptions) {
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(p);
    struct {
        const void* ptr;
        const char* text;
    } cases[] = {
        {nullptr, " NULL pointer"},
        {ZERO_SIZE_PTR, " zero-size pointer"},
        {(void*)0x10000000, " non-paged memory"},
        {page_address(p), " non-slab/vmalloc memory"},
    };
    for (auto& c : cases) {
        ktest_log::log_watch w;
        // memory_object_describe only continues a line, so each case starts one first. The leading
        // space in the expected texts comes from that continuation.
        pr_info("described:");
        memory_object_describe(c.ptr);
        KT_CHECK_EQ(w.count(c.text), 1);
    }
    __free_page(p);
    void* obj = kmalloc(48, GFP_KERNEL);
    ktest_log::log_watch w;
    pr_info("described:");
    memory_object_describe(obj);
    // The pattern stops before the cache's size, so the test does not depend on which kmalloc
    // cache serves 48 bytes.
    KT_CHECK_EQ(w.count(" slab kmalloc-"), 1);
    kfree(obj);
}
