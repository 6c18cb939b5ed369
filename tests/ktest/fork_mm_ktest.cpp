// fork from a user program with its own address space: the child gets a
// copy-on-write copy, so its store never reaches the parent's page, and it
// runs on its own segments after the switch.
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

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
    KT_ASSERT(copy_to_user((void*)kData, zero, sizeof(zero)) == 0);
    KT_CHECK_EQ(ktest_user::run_in_address_space(ktest_fork_cow_prog, ktest_fork_cow_prog_end), 1ul);
    u32 got[4];
    KT_ASSERT(copy_from_user(got, (void*)kData, sizeof(got)) == 0);
    KT_CHECK_EQ(got[0], 111u);
    KT_CHECK(got[1] > 1);
    KT_CHECK_EQ(got[2], 0x700u);
    KT_CHECK_EQ(got[3], got[1]);
}
