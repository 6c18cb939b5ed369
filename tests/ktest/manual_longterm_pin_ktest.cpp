// A long-term pin moves the pages it pins out of the movable zone first,
// so that compaction never meets a page it cannot move.
// Boots with a movable zone: ktest.py ... "manual_longterm_pin movablecore=16M"
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "user_program.h"

KTEST(manual_longterm_pin, pages_leave_the_movable_zone) {
    constexpr int kPages = 4;
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, kPages * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a < TASK_SIZE);
    int movable = 0;
    for (int i = 0; i < kPages; i++) {
        u32 v = 0x100 + i;
        KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(a + i * PAGE_SIZE), &v, 4) == 0);
        pte_t* ptep = pte_offset_lookup(mm, a + i * PAGE_SIZE);
        movable += page_zonenum(pfn_to_page(*ptep >> PAGE_SHIFT)) == ZONE_MOVABLE;
    }
    KT_ASSERT(movable == kPages);  // user pages prefer the movable zone
    page* pages[kPages];
    KT_CHECK_EQ(user_pages_pin_fast(a, kPages, GUP_WRITE | GUP_LONGTERM, pages), (long)kPages);
    for (int i = 0; i < kPages; i++) {
        KT_CHECK(page_zonenum(pages[i]) != ZONE_MOVABLE);
        KT_CHECK_EQ(*(u32*)page_address(pages[i]), (u32)(0x100 + i));
        pte_t* ptep = pte_offset_lookup(mm, a + i * PAGE_SIZE);
        KT_CHECK(pfn_to_page(*ptep >> PAGE_SHIFT) == pages[i]);
        KT_CHECK(page_ref_count(pages[i]) >= 1024);  // pinned
        unpin_user_page(pages[i]);
    }
    // A short-term pin leaves the pages where they are.
    page* one;
    KT_CHECK_EQ(user_pages_pin_fast(a, 1, GUP_WRITE, &one), 1l);
    KT_CHECK(one == pages[0]);
    unpin_user_page(one);
}
