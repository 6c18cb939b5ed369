// fork from a user program with its own address space: the child gets a
// copy-on-write copy, so its store never reaches the parent's page, and it
// runs on its own segments after the switch.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/uaccess.h>

#include "log_watch.h"
#include "user_program.h"

extern "C" const u32 ktest_fork_cow_prog[], ktest_fork_cow_prog_end[];

// data[0] = 111, fork; the child stores 222 there and exits with 7; the
// parent waits and records the child's pid, status and wait4's result.
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_fork_cow_prog\n"
        "ktest_fork_cow_prog:\n"
        "  li 8, 111\n  stw 8, 0(31)\n"
        "  li 0, 2\n  sc\n"
        "  cmpwi 3, 0\n  bne 1f\n"
        "  li 8, 222\n  stw 8, 0(31)\n  li 3, 7\n  li 0, 1\n  sc\n"
        "1: stw 3, 4(31)\n"
        "  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
        "  stw 3, 12(31)\n"
        "  trap\n"
        ".globl ktest_fork_cow_prog_end\n"
        "ktest_fork_cow_prog_end:\n"
        ".previous\n");

KTEST(fork_mm, child_writes_its_own_copy) {
    using ktest_user::kCode;
    using ktest_user::kData;
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    u32 zero[4] = {};
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(kData), zero, sizeof(zero)) == 0);
    KT_CHECK_EQ(ktest_user::run_in_address_space(ktest_fork_cow_prog, ktest_fork_cow_prog_end), 1ul);
    u32 got[4];
    KT_ASSERT(copy_from_user(got, user_ptr_from_addr<const void>(kData), sizeof(got)) == 0);
    KT_CHECK_EQ(got[0], 111u);
    KT_CHECK(got[1] > 1);
    KT_CHECK_EQ(got[2], 0x700u);
    KT_CHECK_EQ(got[3], got[1]);
}

// A parent directory slot with low bits set holds no table: the copy at
// fork reports it, clears it and copies nothing from it, as a teardown
// does; the slots around it are copied as usual.
KTEST(fork_mm, bad_parent_directory_entry_reported_and_cleared) {
    unsigned long zeroed = get_zeroed_page(GFP_KERNEL);
    KT_ASSERT(zeroed);
    // A small bad value, and a page address with a low bit: the second
    // would otherwise be taken for a table.
    const pgd_t bad[] = {0x00000ff1, (pgd_t)(__pa((void*)zeroed) | 1)};
    for (pgd_t b : bad) {
        ktest_log::log_watch log;
        mm_struct* saved = current->mm;
        mm_struct* parent = mm_allocate();
        KT_ASSERT(parent);
        mm_use(parent);
        unsigned long a = vm_map_user_range(nullptr, 0, 2ul << PGDIR_SHIFT, 3, 0x22, 0);
        u32 v = 0x600dcafe;
        bool wrote = a < TASK_SIZE && copy_to_user(user_ptr_from_addr<void>(a), &v, sizeof(v)) == 0;
        mm_use(saved);
        KT_ASSERT(wrote);
        unsigned first = (unsigned)(a >> PGDIR_SHIFT), second = first + 1;
        KT_ASSERT(parent->pgd[first] && !parent->pgd[second]);
        parent->pgd[second] = b;
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        KT_CHECK_EQ(mm_copy_areas(child, parent), 0);
        char want[48];
        snprintf(want, sizeof(want), "mm/pgtable-generic:56: bad pgd %08lx.", (unsigned long)b);
        KT_CHECK_EQ(log.count(want), 1);
        KT_CHECK_EQ(parent->pgd[second], 0ul);
        KT_CHECK_EQ(child->pgd[second], 0ul);
        KT_CHECK(child->pgd[first] != 0);
        mm_use(child);
        u32 seen = 0;
        KT_CHECK_EQ(copy_from_user(&seen, user_ptr_from_addr<const void>(a), sizeof(seen)), 0ul);
        mm_use(saved);
        KT_CHECK_EQ(seen, 0x600dcafeu);
        mm_drop_user(child);
        mm_drop_user(parent);
    }
    free_page(zeroed);
}
