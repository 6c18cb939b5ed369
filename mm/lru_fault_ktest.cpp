// The fault's recency hint: with the multi-generational LRU on, a page a
// fault brings in is marked referenced unless its area is read sequentially
// or at random, and the hint is cleared once the fault is done.
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "../tests/ktest/user_program.h"

int gen_enabled_set(bool on);

namespace {
folio* faulted_folio(mm_struct* mm, unsigned long a, unsigned long extra_flags) {
    if (extra_flags) {
        down_write(&mm->mmap_lock);
        vm_area_struct* area = mm_area_find(mm, a);
        if (area) area->vm_flags |= extra_flags;
        up_write(&mm->mmap_lock);
    }
    u32 v = 0x1234;
    if (copy_to_user(user_ptr_from_addr<void>(a), &v, 4)) return nullptr;
    lru_flush_local_batches();
    pte_t* ptep = pte_offset_lookup(mm, a);
    return ptep && pte_present(*ptep) ? page_folio(pfn_to_page(*ptep >> PAGE_SHIFT)) : nullptr;
}
}  // namespace

KTEST(lru_fault, recency_hint_marks_faulted_pages) {
    bool was_on = lru_gen_on();
    gen_enabled_set(true);
    {
        ktest_user::own_address_space space;
        mm_struct* mm = space.mm();
        KT_ASSERT(mm);
        unsigned long a = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        unsigned long b = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        KT_ASSERT(a < TASK_SIZE && b < TASK_SIZE);
        folio* fa = faulted_folio(mm, a, 0);
        KT_ASSERT(fa);
        KT_CHECK(folio_test_referenced(fa) || folio_test_active(fa));
        KT_CHECK(!current->in_lru_fault);
        folio* fb = faulted_folio(mm, b, VM_SEQ_READ);
        KT_ASSERT(fb);
        KT_CHECK(!folio_test_referenced(fb) && !folio_test_active(fb));
    }
    gen_enabled_set(was_on);
}
