// Memory utility routines and the overcommit policies.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/gfp.h>
#include <orvex/signal.h>

#include "../tests/ktest/user_program.h"

// Checks the duplicators, overcommit and locked-page accounting, the address-space layout, array
// allocation and page comparison against worked-out values. The tests call the kernel functions
// directly and steer them through global settings and fields of the current task, so a test that
// changes such state saves it first and puts it back. Random results are checked by bounds and
// alignment over several draws. The expected figures rest on 4 KiB pages, 32-bit longs and a user
// space ending at 0xafc00000.
extern int sysctl_overcommit_memory;
extern unsigned long sysctl_overcommit_kbytes, sysctl_admin_reserve_kbytes;
extern int legacy_va_layout;

KTEST(mm_util, duplication) {
    char* p = kstrndup("abcdef", 3, GFP_KERNEL);
    KT_CHECK_STREQ(p, "abc");
    kfree(p);
    p = kmemdup_nul("xyz!", 3, GFP_KERNEL);
    KT_CHECK_STREQ(p, "xyz");
    kfree(p);
    KT_CHECK(kstrndup(nullptr, 3, GFP_KERNEL) == nullptr);
    // The product does not fit in 32 bits, so the largest size is requested; __GFP_NOWARN keeps
    // the expected failure from being logged.
    KT_CHECK(kmemdup_array("ab", 0x10000, 0x10001, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "hello");
    const char* u = (const char*)ktest_user::kData;
    KT_CHECK_EQ(PTR_ERR(strndup_user(u, 5)), (long)-EINVAL);
    p = strndup_user(u, 6);
    KT_ASSERT(!IS_ERR(p));
    KT_CHECK_STREQ(p, "hello");
    kfree(p);
}

// Strict policy with a 1 MiB limit: 256 pages less the administrator's
// reserve for an unprivileged request.
KTEST(mm_util, strict_overcommit) {
    int policy = sysctl_overcommit_memory;
    unsigned long kbytes = sysctl_overcommit_kbytes, admin = sysctl_admin_reserve_kbytes;
    long before = vm_memory_committed();
    sysctl_overcommit_memory = 2;
    // Adding what is already committed, at 4 kB a page, leaves 256 pages free whatever the system
    // has in use.
    sysctl_overcommit_kbytes = 1024 + (unsigned long)before * 4;
    sysctl_admin_reserve_kbytes = 64;
    KT_CHECK_EQ(vm_commit_limit(), 256ul + (unsigned long)before);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 300, true), -ENOMEM);
    // The 64 kB reserve is 16 pages, so an unprivileged request has 240 to draw on: 255 is refused
    // and 239 passes. With the last argument true, 255 passes too.
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 255, false), -ENOMEM);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 239, false), 0);
    // A successful check also charges its pages, hence the vm_commit_uncharge after each. The sum
    // shows that the two refused requests charged nothing.
    KT_CHECK_EQ(vm_memory_committed(), before + 239);
    vm_commit_uncharge(239);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 255, true), 0);
    vm_commit_uncharge(255);
    sysctl_overcommit_memory = policy;
    sysctl_overcommit_kbytes = kbytes;
    sysctl_admin_reserve_kbytes = admin;
    KT_CHECK_EQ(vm_memory_committed(), before);
}

namespace {


// Runs with the current task's randomisation bit and personality set as
// given, restoring both.
struct task_layout_state {
    unsigned flags, personality;
    task_layout_state(bool randomized, unsigned pers) : flags(current->process_flags), personality(current->personality) {
        current->process_flags = randomized ? flags | PF_RANDOMIZE : flags & ~PF_RANDOMIZE;
        current->personality = pers;
    }
    // The whole flag word is written back, so a change to any other process flag within the scope
    // is lost.
    ~task_layout_state() {
        current->process_flags = flags;
        current->personality = personality;
    }
};
}  // namespace

KTEST(mm_util, layout_choice) {
    struct {
        unsigned long stack_limit, guard_gap;
        unsigned personality;
        int legacy;
        unsigned long base;
        bool topdown;
    } cases[] = {
        {0xffffffff, 0x100000, 0, 0, 0x41e80000, false},    // unlimited stack
        {0x800000, 0x100000, 0, 0, 0xa7c00000, true},       // clamped up to 128 MiB
        {0x800000, 0x100000, 0x200000, 0, 0x41e80000, false},
        {0x800000, 0x100000, 0, 1, 0x41e80000, false},
        {0x20000000, 0x100000, 0, 0, 0x8fb00000, true},     // limit plus guard gap
        {0xc0000000, 0x100000, 0, 0, 0x1d4ab000, true},     // clamped down to five sixths
        {0xfffff000, 0x2000, 0, 0, 0x1d4ab000, true},       // the sum wraps: the limit alone
    };
    mm_struct* mm = (mm_struct*)kzalloc(sizeof(mm_struct), GFP_KERNEL);
    KT_ASSERT(mm);
    unsigned long gap0 = stack_guard_gap;
    int legacy0 = legacy_va_layout;
    for (auto& c : cases) {
        task_layout_state st(false, c.personality);
        stack_guard_gap = c.guard_gap;
        legacy_va_layout = c.legacy;
        // The flag starts opposite to the expected result, so a case cannot pass by leaving it
        // untouched.
        mm->flags = c.topdown ? 0 : 1ul << MMF_TOPDOWN;
        mmap_layout_choose(mm, c.stack_limit);
        KT_CHECK_EQ(mm->mmap_base, c.base);
        KT_CHECK_EQ((bool)(mm->flags & (1ul << MMF_TOPDOWN)), c.topdown);
    }
    stack_guard_gap = gap0;
    legacy_va_layout = legacy0;
    // Randomised: up to 2^11 - 1 pages lower, page aligned.
    task_layout_state st(true, 0);
    bool moved = false;
    for (int i = 0; i < 8; i++) {
        mmap_layout_choose(mm, 0x800000);
        // The lower bound holds for mmap_rnd_bits up to 11. The 8 MiB limit with its larger pad
        // still falls under the 128 MiB minimum gap, so 0xa7c00000 stays the highest base.
        KT_CHECK(mm->mmap_base <= 0xa7c00000 && mm->mmap_base >= 0xa7c00000 - 0x7ff000);
        KT_CHECK_EQ(mm->mmap_base & ~PAGE_MASK, 0ul);
        moved |= mm->mmap_base != 0xa7c00000;
        unsigned long top = stack_top_randomize(0xafbfff00);
        KT_CHECK(top <= 0xafc00000 && top >= 0xafc00000 - 0x7ff000 && !(top & ~PAGE_MASK));
    }
    // One draw may be zero, so the base has to differ only once in eight.
    KT_CHECK(moved);
    kfree(mm);
}

KTEST(mm_util, page_randomize_ranges) {
    KT_CHECK_EQ(page_randomize(0x10000000, 0xfff), 0x10000000ul);
    // An unaligned start moves up to its page and the range shrinks.
    KT_CHECK_EQ(page_randomize(0x10000800, 0x1800), 0x10001000ul);
    // All 0x800 bytes go on reaching the next page. The case above keeps exactly one page, for
    // which the only choice is its start.
    KT_CHECK_EQ(page_randomize(0x10000800, 0x800), 0x10001000ul);
    for (int i = 0; i < 16; i++) {
        // Clipped at the top of the user space.
        unsigned long r = page_randomize(0xafc00000 - 2 * PAGE_SIZE, 0x2000000);
        // Only two pages remain below the top, though 32 MiB were asked for.
        KT_CHECK(r == 0xafc00000 - 2 * PAGE_SIZE || r == 0xafc00000 - PAGE_SIZE);
        r = page_randomize(0x10000000, 0x2000000);
        KT_CHECK(r >= 0x10000000 && r < 0x12000000 && !(r & ~PAGE_MASK));
    }
    task_layout_state st(false, 0);
    KT_CHECK_EQ(stack_top_randomize(0xafbff001), 0xafc00000ul);
}

KTEST(mm_util, locked_pages_arrays_and_page_contents) {
    mm_struct* mm = (mm_struct*)kzalloc(sizeof(mm_struct), GFP_KERNEL);
    KT_ASSERT(mm);
    rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 4 * PAGE_SIZE;
    KT_CHECK_EQ(locked_vm_account(mm, 3, true, current, false), 0);
    // Three pages plus two exceed the limit of four, and the refused request must leave the count
    // at 3.
    KT_CHECK_EQ(locked_vm_account(mm, 2, true, current, false), -ENOMEM);
    KT_CHECK_EQ(mm->locked_vm, 3ul);
    KT_CHECK_EQ(locked_vm_account(mm, 2, true, current, true), 0);  // bypass
    KT_CHECK_EQ(locked_vm_account(mm, 5, false, current, false), 0);
    KT_CHECK_EQ(mm->locked_vm, 0ul);
    current->signal->rlim[RLIMIT_MEMLOCK] = saved;
    kfree(mm);

    KT_CHECK(vmalloc_array_noprof(0x10000, 0x10001) == nullptr);
    void* v = vmalloc_array_noprof(3, 100);
    KT_CHECK(v != nullptr);
    vfree(v);
    KT_CHECK_EQ((long)vm_map_user_range_bytes(nullptr, 0, PAGE_SIZE, 3, 0x22, 100), (long)-EINVAL);
    // This value is page aligned, but adding one page wraps to 0; the 100 above fails on
    // alignment.
    KT_CHECK_EQ((long)vm_map_user_range_bytes(nullptr, 0, PAGE_SIZE, 3, 0x22, 0xfffff000), (long)-EINVAL);

    page* a = alloc_page(GFP_KERNEL);
    page* b = alloc_page(GFP_KERNEL);
    KT_ASSERT(a && b);
    memset(page_address(a), 0x5a, PAGE_SIZE);
    folio_copy_pages((folio*)b, (folio*)a);
    KT_CHECK_EQ(page_compare_contents(a, b), 0);
    ((u32*)page_address(b))[1000] = 0x5a5a5a5b;
    // Only word 1000, at byte 4000, differs, so the comparison has to read almost to the end of
    // the page. The larger value is in b, and swapping the arguments turns the sign.
    KT_CHECK_EQ(page_compare_contents(a, b), -1);
    KT_CHECK_EQ(page_compare_contents(b, a), 1);
    KT_CHECK(folio_anon_root((folio*)a) == nullptr);
    __free_page(a);
    __free_page(b);
}
