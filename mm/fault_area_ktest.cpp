// The area a fault finds follows every change of the area tree: a split,
// an unmap and a new mapping at the same place are seen by the next
// fault's lookup, however recently the old area was found.
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>

#include "../tests/ktest/user_program.h"

namespace {
// The area the fault handler would work on, as [start, end) and flags.
struct found {
    unsigned long start, end, flags;
};

found fault_lookup(mm_struct* mm, unsigned long addr) {
    vm_area_struct* a = mm_fault_lock_area(mm, addr, nullptr);
    if (!a) return {0, 0, 0};
    found f = {a->vm_start, a->vm_end, a->vm_flags};
    up_read(&mm->mmap_lock);
    return f;
}
}  // namespace

KTEST(fault_area, lookups_follow_area_changes) {
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, 2 * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a < TASK_SIZE);
    found f = fault_lookup(mm, a + PAGE_SIZE);
    KT_CHECK_EQ(f.start, a);
    KT_CHECK_EQ(f.end, a + 2 * PAGE_SIZE);
    // The upper page becomes an area of its own.
    KT_CHECK_EQ(mprotect_range(a + PAGE_SIZE, PAGE_SIZE, 1), 0);
    f = fault_lookup(mm, a + PAGE_SIZE);
    KT_CHECK_EQ(f.start, a + PAGE_SIZE);
    KT_CHECK(!(f.flags & VM_WRITE));
    f = fault_lookup(mm, a);
    KT_CHECK_EQ(f.end, a + PAGE_SIZE);
    KT_CHECK(f.flags & VM_WRITE);
    // Gone, then mapped again read-only at the same address.
    KT_CHECK_EQ(vm_unmap_user_range(a, 2 * PAGE_SIZE), 0);
    f = fault_lookup(mm, a);
    KT_CHECK_EQ(f.end, 0ul);
    KT_CHECK_EQ(vm_map_user_range(nullptr, a, PAGE_SIZE, 1, 0x32, 0), a);
    f = fault_lookup(mm, a);
    KT_CHECK_EQ(f.start, a);
    KT_CHECK_EQ(f.end, a + PAGE_SIZE);
    KT_CHECK(!(f.flags & VM_WRITE));
}
