// The buddy allocator on the booted fake console memory.
#include "mm_env.h"

#include <orvex/jiffies.h>

#include "../../../mm/mm_internal.h"

namespace {
// Exercises the page allocator on the fake console memory, mainly by comparing free-page counts
// before and after each step. The tests share one booted zone, the hand-moved tick counter and the
// captured log, so state left by one is seen by the next. Tests that need the allocator first call
// mm_test_boot, which does its work once. Counts are compared with a figure read inside the same
// test, because one test deliberately leaks a page. The watermark test builds a private zone, so
// its sums do not depend on live memory.
zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
}

TEST(boot, memory_comes_up) {
    mm_test_boot();
    CHECK(slab_ready());
    // RAM frames 0-0x17ff and 0x10000-0x13fff: one zone with a 59392-page hole.
    zone* z = normal();
    // The single zone spans from frame 0 to the end of MEM2, 0x14000 = 81920 frames. Taking off
    // the hole, 0x10000 - 0x1800 = 59392 frames, leaves 22528 present: 6144 from MEM1 and 16384
    // from MEM2.
    CHECK_EQ(z->zone_start_pfn, 0ul);
    CHECK_EQ(z->spanned_pages, 0x14000ul);
    CHECK_EQ(z->present_pages, 0x14000ul - 59392);
    CHECK_EQ(max_mapnr, 81920ul);
    CHECK_EQ(contig_page_data.node_zones[ZONE_MOVABLE].spanned_pages, 0ul);
    // Frames in the hole still have page descriptors because the zone spans them, so they must be
    // marked reserved to stay out of the free lists.
    CHECK(PageReserved(pfn_to_page(0x2000)));  // in the hole
    CHECK(PageReserved(pfn_to_page(0x10)));    // the image
    CHECK_EQ(page_zone(pfn_to_page(0x10000)), z);
    CHECK_EQ((unsigned long)page_address(pfn_to_page(0x10000)), PAGE_OFFSET + 0x10000000ul);
    CHECK_EQ(totalram_pages(), z->managed_pages);
    // The image takes 2048 of the 22528 present frames, so at most 20480 can be free; the bound
    // leaves about 1480 for what the boot itself allocates.
    CHECK(nr_free_pages() > 19000);
    CHECK(gfp_allowed_mask == __GFP_BITS_MASK);
    CHECK(z->_watermark[WMARK_MIN] > 0);
    CHECK(z->_watermark[WMARK_MIN] < z->_watermark[WMARK_LOW]);
    CHECK(z->_watermark[WMARK_LOW] < z->_watermark[WMARK_HIGH]);
    CHECK(min_free_kbytes >= 128);
    // These are looked up in the copy of the log saved at the end of the boot, since other tests
    // clear the live one. 90112K is the 22528 present pages times 4K; the free figure before the
    // slash is left out of the match.
    const char* want[] = {"Zone ranges:", "  Normal   [mem 0x0000000000000000-0x0000000013ffffff]",
                          "  node   0: [mem 0x0000000010000000-0x0000000013ffffff]",
                          "On node 0, zone Normal: 59392 pages in unavailable ranges",
                          "Built 1 zonelists, mobility grouping on.", "K/90112K available (",
                          "mem auto-init: stack:off, heap alloc:off, heap free:off",
                          "SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1"};
    for (const char* w : want) {
        if (!boot_log_contains(w)) tap_diag("missing in the boot log: %s", w);
        CHECK(boot_log_contains(w));
    }
    tap_diag("free after boot: %lu pages, min_free_kbytes %d, watermarks %lu/%lu/%lu",
             nr_free_pages(), min_free_kbytes, z->_watermark[0], z->_watermark[1], z->_watermark[2]);
}

TEST(gfp, zone_and_migratetype) {
    CHECK_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), ZONE_MOVABLE);
    CHECK_EQ(gfp_zone(GFP_KERNEL), ZONE_NORMAL);
    CHECK_EQ(gfp_zone(GFP_DMA), ZONE_NORMAL);
    // __GFP_MOVABLE alone selects a migrate type, not a zone; ZONE_MOVABLE is picked when the
    // highmem bit is set too, as in GFP_HIGHUSER_MOVABLE above.
    CHECK_EQ(gfp_zone(__GFP_MOVABLE), ZONE_NORMAL);
    CHECK_EQ(gfp_migratetype(GFP_HIGHUSER_MOVABLE), (int)MIGRATE_MOVABLE);
    CHECK_EQ(gfp_migratetype(GFP_KERNEL), (int)MIGRATE_UNMOVABLE);
    CHECK_EQ(gfp_migratetype(__GFP_RECLAIMABLE), (int)MIGRATE_RECLAIMABLE);
}

TEST(buddy, orders_and_counts) {
    mm_test_boot();
    for (unsigned order = 0; order <= MAX_PAGE_ORDER; order++) {
        unsigned long before = nr_free_pages();
        page* p = alloc_pages(GFP_KERNEL, order);
        CHECK(p != nullptr);
        if (!p) continue;
        CHECK_EQ(page_ref_count(p), 1);
        CHECK(IS_ALIGNED(page_to_pfn(p), 1ul << order));
        // The count must move by exactly the block size, e.g. 8 pages at order 3, so the rest of a
        // larger block that was split must be back on the free lists already.
        CHECK_EQ(nr_free_pages(), before - (1ul << order));
        CHECK(!page_is_buddy_free(p));
        __free_pages(p, order);
        CHECK_EQ(nr_free_pages(), before);
        CHECK(page_is_buddy_free(p));
    }
    // One order past the largest must fail with null; __GFP_NOWARN keeps the expected failure
    // quiet.
    CHECK(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
}

TEST(buddy, buddies_merge_in_either_order) {
    mm_test_boot();
    for (int reverse = 0; reverse < 2; reverse++) {
        page* p = alloc_pages(GFP_KERNEL, 1);
        // Splitting gives each half its own reference, so the two pages can be freed separately as
        // order 0.
        split_page(p, 1);
        __free_pages(p + (reverse ? 1 : 0), 0);
        CHECK(PageBuddy(p + (reverse ? 1 : 0)));
        __free_pages(p + (reverse ? 0 : 1), 0);
        // The merged block heads at the even frame with order >= 1.
        page* head = p;
        // The second free must find its buddy whichever half went first. Both frames then count as
        // free, but the odd one may no longer head an order-0 block of its own.
        CHECK(page_is_buddy_free(p) && page_is_buddy_free(p + 1));
        CHECK(!PageBuddy(p + 1) || p[1].private_ != 0);
        (void)head;
    }
}

TEST(buddy, whole_pageblock_counts_as_block) {
    mm_test_boot();
    long blocks = zone_page_state(normal(), NR_FREE_PAGES_BLOCKS);
    page* p = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
    CHECK(p != nullptr);
    // A block of the largest order is 1024 pages, and this counter is kept in pages, so it falls
    // by 1024 rather than by 1.
    CHECK_EQ((long)zone_page_state(normal(), NR_FREE_PAGES_BLOCKS), blocks - 1024);
    __free_pages(p, MAX_PAGE_ORDER);
    CHECK_EQ((long)zone_page_state(normal(), NR_FREE_PAGES_BLOCKS), blocks);
    CHECK(PageBuddy(p) && p->private_ == MAX_PAGE_ORDER);
}

TEST(buddy, shared_non_folio_block_frees_upper_parts) {
    mm_test_boot();
    page* p = alloc_pages(GFP_KERNEL, 2);
    // Read after the allocation, so the four pages of the block are already missing from this
    // figure.
    unsigned long before = nr_free_pages();
    get_page(p);  // a second holder of page 0
    __free_pages(p, 2);
    // The free drops one of two references, so page 0 stays with its other holder. The three pages
    // above it have no holder of their own and must be freed now, or they would be lost: hence 3
    // here and 4 after the last reference goes.
    CHECK_EQ(nr_free_pages(), before + 3);
    CHECK(!page_is_buddy_free(p));
    CHECK(page_is_buddy_free(p + 1) && page_is_buddy_free(p + 2) && page_is_buddy_free(p + 3));
    __free_pages(p, 0);
    CHECK_EQ(nr_free_pages(), before + 4);
    free_pages(0, 3);  // ignored
}

TEST(buddy, folio_layout) {
    mm_test_boot();
    folio* f = folio_alloc(GFP_KERNEL, 2);
    CHECK(f != nullptr);
    page* p = folio_page(f, 0);
    CHECK(PageHead(p));
    CHECK_EQ(folio_order_of(p), 2u);
    CHECK_EQ(folio_page_count(p), 4ul);
    CHECK_EQ(folio_order_of(p + 1), 0u);  // a tail reports order 0
    for (int i = 1; i < 4; i++) {
        CHECK(compound_head(p + i) == p);
        // The condition holds by itself for i = 1 and 2, so only the last tail, i = 3, is compared
        // with TAIL_MAPPING.
        CHECK(p[i].mapping == TAIL_MAPPING || i < 3);
    }
    CHECK_EQ((long)p[1].tail_word2, -1l);
    __free_pages(p, 2);
    CHECK(PageBuddy(p) || page_is_buddy_free(p));
    // Freeing has to wipe the head flag and the tail links, otherwise the next user of these
    // frames would see a stale compound page.
    CHECK(!PageHead(p) && p[1].compound_info == 0);
}

TEST(buddy, exact_and_bulk) {
    mm_test_boot();
    unsigned long before = nr_free_pages();
    void* a = alloc_pages_exact(5 * 4096, GFP_KERNEL);
    CHECK(a != nullptr);
    // Five pages need an order-3 block of eight; the unused three at p + 5 to p + 7 go straight
    // back, so the net cost is 5.
    CHECK_EQ(nr_free_pages(), before - 5);
    page* p = virt_to_page(a);
    CHECK(page_is_buddy_free(p + 5) && page_is_buddy_free(p + 7));
    free_pages_exact(a, 5 * 4096);
    CHECK_EQ(nr_free_pages(), before);

    page* arr[8] = {};
    // The bulk call may return fewer pages than asked for: 8 are requested, 1 comes back, and the
    // rest of the array stays null. Callers must go by the returned count.
    CHECK_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 8, arr), 1ul);
    CHECK(arr[0] && !arr[1]);
    __free_pages(arr[0], 0);
}

TEST(buddy, zeroed_page) {
    mm_test_boot();
    page* p = alloc_page(GFP_KERNEL);
    // Dirties a page before freeing it, so that a zeroed request which reuses the frame passes
    // only if it really clears it.
    memset(page_address(p), 0xa5, PAGE_SIZE);
    __free_pages(p, 0);
    unsigned long a = get_zeroed_page(GFP_KERNEL);
    const unsigned char* b = (const unsigned char*)a;
    bool zero = true;
    for (unsigned i = 0; i < PAGE_SIZE; i++) zero &= b[i] == 0;
    CHECK(zero);
    free_page(a);
}

TEST(buddy, exhaustion_fails_then_recovers) {
    mm_test_boot();
    unsigned long before = nr_free_pages();
    // 32768 slots exceed the 22528 pages present, so the loop ends on a failed allocation and not
    // on a full array. Static storage keeps the large array off the stack.
    static page* held[32768];
    unsigned n = 0;
    while (n < 32768) {
        page* p = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
        if (!p) break;
        held[n++] = p;
    }
    // Non-atomic requests stop at the min watermark; the reserves stay.
    CHECK(n > 0 && n < before);
    CHECK(nr_free_pages() <= low_wmark_pages(normal()) + 1);
    page* reserve = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0);  // may dip below min
    CHECK(reserve != nullptr);
    log_clear();
    for (unsigned i = 0; i < n; i++) __free_pages(held[i], 0);
    if (reserve) __free_pages(reserve, 0);
    CHECK_EQ(nr_free_pages(), before);
}

TEST(watermark, min_reserve_arithmetic) {
    // A zone of our own: one free order-3 block and a min watermark of 100.
    static zone z;
    for (auto& a : z.free_area) {
        for (auto& l : a.free_list) INIT_LIST_HEAD(&l);
        a.nr_free = 0;
    }
    static page head;
    list_add(&head.lru, &z.free_area[3].free_list[MIGRATE_MOVABLE]);
    z.free_area[3].nr_free = 1;
    // In this mode the mark of 100 is halved to 50 and then loses a quarter, 12, giving 38. An
    // order-3 request also discounts 2^3 - 1 = 7 free pages, so 46 leaves 39 and passes while 45
    // leaves 38 and fails.
    unsigned mode = ALLOC_MIN_RESERVE | ALLOC_NON_BLOCK | ALLOC_HIGHATOMIC;
    // 100 -> 50 -> 38: passes when free - 7 > 38.
    CHECK(__zone_watermark_ok(&z, 3, 100, 0, mode, 46));
    CHECK(!__zone_watermark_ok(&z, 3, 100, 0, mode, 45));
    CHECK(!__zone_watermark_ok(&z, 3, 100, 0, 0, 46));
    // Without the reserve flags the full mark applies: 108 - 7 = 101 is just above 100.
    CHECK(__zone_watermark_ok(&z, 3, 100, 0, 0, 108));
    CHECK(!__zone_watermark_ok(&z, 4, 100, 0, 0, 1000));  // no block of order 4+
}

TEST(pcp, batch_sizes) {
    CHECK_EQ(zone_pcp_batch(20000), 3);
    CHECK_EQ(zone_pcp_batch(8191), 1);
    CHECK_EQ(zone_pcp_batch(300000), 63);
    // Fractions from 1 to 7 are out of range, as 7 and 5 show with -22 (EINVAL); 8 is the smallest
    // accepted.
    CHECK_EQ(percpu_pagelist_high_fraction_set(7), -22);
    CHECK_EQ(percpu_pagelist_high_fraction_set(5), -22);
    CHECK_EQ(percpu_pagelist_high_fraction_set(8), 0);
    zone* z = normal();
    CHECK_EQ(z->pageset_high_min, z->pageset_high_max);
    // A set fraction pins both limits to managed pages / 8, but not below four batches.
    CHECK_EQ((unsigned long)z->pageset_high_min, max(z->managed_pages / 8, (unsigned long)z->pageset_batch * 4));
    // Zero turns the fraction off again, so the setting does not carry over into later tests.
    CHECK_EQ(percpu_pagelist_high_fraction_set(0), 0);
}

TEST(walk, nodes_zones_zonelist) {
    mm_test_boot();
    pglist_data* pg = first_online_node_data();
    CHECK(pg == &contig_page_data && next_online_node_data(pg) == nullptr);
    zone* z = &pg->node_zones[0];
    CHECK(next_zone_of(z) == &pg->node_zones[1]);
    CHECK(next_zone_of(&pg->node_zones[1]) == nullptr);
    zoneref* zr = next_zonelist_entry(pg->node_zonelist, 0, nullptr);
    CHECK(zr->zone_ == z);
    // The zonelist ends with an entry whose zone is null; walkers stop on that and not on a count.
    CHECK(next_zonelist_entry(zr + 1, 0, nullptr)->zone_ == nullptr);
}

TEST(buddy, first_reclaimable_request_claims_a_pageblock) {
    mm_test_boot();
    // Every pageblock starts "Movable"; the first reclaimable request with
    // no reclaimable block free takes a whole block and retypes it.
    page* p = alloc_pages(GFP_KERNEL | __GFP_RECLAIMABLE, 0);
    CHECK(p != nullptr);
    CHECK_EQ(get_pageblock_migratetype(p), (int)MIGRATE_RECLAIMABLE);
    page* q = alloc_pages(GFP_KERNEL | __GFP_RECLAIMABLE, 0);
    // Shifting by pageblock_order drops the offset inside the block, so equal results mean both
    // pages came from the block the first request claimed.
    CHECK_EQ(page_to_pfn(q) >> pageblock_order, page_to_pfn(p) >> pageblock_order);
    __free_pages(q, 0);
    __free_pages(p, 0);
}

namespace {
// One bad-page report on p: true when it was printed.
bool bad_page_printed(page* p) {
    // Clearing first makes the answer speak for this one report. The name mm-test comes from the
    // fake current task that mm_test_boot puts in r2.
    log_clear();
    bad_page(p, "test");
    return log_contains("BUG: Bad page state in process mm-test  pfn:");
}
}  // namespace

TEST(buddy, bad_page_reports_come_in_bursts_per_window) {
    mm_test_boot();
    page* p = alloc_page(GFP_KERNEL);
    // Jumps far past a window that earlier reports may have opened. Time then stands still until
    // the test moves it, so a burst cannot refill by itself.
    jiffies = jiffies + 1000 * HZ;
    // Whatever earlier reports left: run until one is refused, which
    // leaves a full burst whose window opened at this moment.
    int calls = 0;
    while (bad_page_printed(p) && calls < 200) calls++;
    CHECK(calls >= 59);
    CHECK(calls <= 120);
    unsigned long opened = jiffies;
    int printed = 0;
    for (int i = 0; i < 5; i++) printed += bad_page_printed(p);
    // The last tick of the window must still refuse; the next one, at exactly 60 * HZ, opens a new
    // window. Refusals so far: 1 from the loop, 5 at the same tick and 1 here, which makes 7.
    jiffies = opened + 60 * HZ - 1;
    printed += bad_page_printed(p);
    CHECK_EQ(printed, 0);
    // The next window opens with the count of the refused ones (7).
    jiffies = opened + 60 * HZ;
    CHECK(bad_page_printed(p));
    CHECK(log_contains("BUG: Bad page state: 7 messages suppressed\n"));
    // Starts at 1 because the report above was the first of this window's 60. printed was still 0,
    // so 59 more bring it to 59, and the following call is the 61st and refused.
    for (int i = 1; i < 60; i++) printed += bad_page_printed(p);
    CHECK_EQ(printed, 59);
    CHECK(!log_contains("suppressed"));
    CHECK(!bad_page_printed(p));
    // Past this window, so that later reports print again.
    jiffies = opened + 200 * HZ;
    __free_pages(p, 0);
}

TEST(buddy, bad_page_is_reported_and_kept) {
    mm_test_boot();
    page* p = alloc_page(GFP_KERNEL);
    unsigned long before = nr_free_pages();
    // The check on free is switched on just around this one free, since it is a global that would
    // affect the other tests.
    check_pages_enabled = true;
    // A page being freed must not carry PG_lru, so this flag makes the free find a bad state.
    set_page_flag(p, PG_lru);
    log_clear();
    __free_pages(p, 0);
    check_pages_enabled = false;
    CHECK(log_contains("BUG: Bad page state in process"));
    CHECK(log_contains("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"));
    CHECK_EQ(nr_free_pages(), before);  // leaked, never on a free list
    CHECK(!page_is_buddy_free(p));
}

TEST(buddy, drain_gives_the_per_cpu_lists_back) {
    mm_test_boot();
    zone* z = normal();
    per_cpu_pages* pcp = z->per_cpu_pageset;
    CHECK(pcp != nullptr);
    unsigned long before = nr_free_pages();
    drain_all_pages(nullptr);  // empty sets: nothing happens
    CHECK_EQ(nr_free_pages(), before);
    // Blocks of orders 0 and 2 put on the lists by hand, in both
    // migrate-type lists of their order.
    struct { unsigned order; int mt; } blocks[] = {{0, MIGRATE_MOVABLE}, {0, MIGRATE_UNMOVABLE},
                                                   {2, MIGRATE_MOVABLE}, {2, MIGRATE_MOVABLE}};
    page* taken[4];
    for (int i = 0; i < 4; i++) {
        taken[i] = alloc_pages(GFP_KERNEL, blocks[i].order);
        CHECK(taken[i] != nullptr);
        // A page on a per-CPU list has no holder, so its count must be 0 before it is put there by
        // hand.
        set_page_count(taken[i], 0);
        // Lists are grouped by order, three migrate types each: order 2 starts at index 6. The
        // count is in pages, not blocks, so the four blocks add 1 + 1 + 4 + 4 = 10.
        list_add(&taken[i]->lru, &pcp->lists[blocks[i].order * 3 + blocks[i].mt]);
        pcp->count += 1 << blocks[i].order;
    }
    CHECK_EQ(pcp->count, 10);
    // The hand-placed pages are not in the free count yet, so the drain must raise it by all 10.
    unsigned long held = nr_free_pages();
    drain_all_pages(z);
    CHECK_EQ(pcp->count, 0);
    CHECK_EQ(nr_free_pages(), held + 10);
    for (auto& l : pcp->lists) CHECK(list_empty(&l));
    for (page* p : taken) CHECK(page_is_buddy_free(p));
}
