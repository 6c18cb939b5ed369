// A user program's store to a read-only page and to an unmapped address:
// SIGSEGV with the access-error and map-error codes at the fault address.
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/time_namespace.h>
#include <orvex/uaccess.h>

#include "user_program.h"

extern "C" const u32 ktest_segv_prog[], ktest_segv_prog_end[];

// The handler stores si_code, the fault address and si_signo at r31 and
// ends the run; the target address is the word at 300(r31).
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_segv_prog\n"
        "ktest_segv_prog:\n"
        "  bl 1f\n"
        "  lwz 7, 8(4)\n  stw 7, 0(31)\n  lwz 7, 12(4)\n  stw 7, 4(31)\n  lwz 7, 0(4)\n  stw 7, 8(31)\n"
        "  trap\n"
        "1: mflr 9\n"
        "  stw 9, 200(31)\n  li 8, 4\n  stw 8, 204(31)\n  li 8, 0\n  stw 8, 208(31)\n"
        "  stw 8, 212(31)\n  stw 8, 216(31)\n"
        "  li 3, 11\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
        "  lwz 5, 300(31)\n  stw 5, 0(5)\n"
        "  li 7, 0\n  stw 7, 0(31)\n  trap\n"
        ".globl ktest_segv_prog_end\n"
        "ktest_segv_prog_end:\n"
        ".previous\n");

KTEST(user_fault, store_faults_give_segv_with_their_codes) {
    using ktest_user::kCode;
    using ktest_user::kData;
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    unsigned long ro = vm_map_user_range(nullptr, 0, PAGE_SIZE, 1, 0x22, 0);
    static const struct {
        unsigned long addr;
        u32 code;
    } cases[] = {{0, 2}, {0x30000000, 1}};
    for (const auto& c : cases) {
        u32 target = c.addr ? c.addr : ro, none = 0xffffffff;
        KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(kData + 300), &target, 4) == 0);
        KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(kData), &none, 4) == 0);
        KT_CHECK_EQ(ktest_user::run_in_address_space(ktest_segv_prog, ktest_segv_prog_end), 1ul);
        u32 got[3] = {};
        KT_ASSERT(copy_from_user(got, user_ptr_from_addr<const void>(kData), sizeof(got)) == 0);
        KT_CHECK_EQ(got[0], c.code);
        KT_CHECK_EQ(got[1], target);
        KT_CHECK_EQ(got[2], 11u);
    }
}

extern "C" const u32 ktest_vvar_prog[], ktest_vvar_prog_end[];
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_vvar_prog\n"
        "ktest_vvar_prog:\n"
        "  lwz 5, 300(31)\n  lwz 6, 0(5)\n  stw 6, 0(31)\n  trap\n"
        ".globl ktest_vvar_prog_end\n"
        "ktest_vvar_prog_end:\n"
        ".previous\n");

KTEST(user_fault, vdso_data_page_read_by_user_code) {
    using ktest_user::kCode;
    using ktest_user::kData;
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    KT_ASSERT(vdso_setup_pages() == 0);
    // The word read is the resolution field of the time data (offset 2248).
    u32 at = mm->vdso - 0x4000 + 2248;
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(kData + 300), &at, 4) == 0);
    KT_CHECK_EQ(ktest_user::run_in_address_space(ktest_vvar_prog, ktest_vvar_prog_end), 1ul);
    u32 got[2] = {};
    KT_ASSERT(copy_from_user(got, user_ptr_from_addr<const void>(kData), sizeof(got)) == 0);
    KT_CHECK_EQ(got[0], (u32)vdso_time_page.hrtimer_res);
}
