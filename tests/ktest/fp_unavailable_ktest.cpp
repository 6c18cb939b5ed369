// The first floating-point instruction of a user program: the 0x800 vector
// loads the thread's FP state and returns through the fast exception
// return, which must hand every register back unchanged.
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" const u32 ktest_fp_prog[], ktest_fp_prog_end[];

// r0 and r3-r12 get known values, then one FP instruction (MSR FP is off,
// so it traps to 0x800), then the registers are stored at r31.
__asm__(".section .rodata.ktest_fp, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_fp_prog\n"
        "ktest_fp_prog:\n"
        "  li 0, 100\n  li 3, 103\n  li 4, 104\n  li 5, 105\n  li 6, 106\n"
        "  li 7, 107\n  li 8, 108\n  li 9, 109\n  li 10, 110\n  li 11, 111\n  li 12, 112\n"
        "  fmr 1, 2\n"
        "  stw 0, 0(31)\n  stw 3, 12(31)\n  stw 4, 16(31)\n  stw 5, 20(31)\n  stw 6, 24(31)\n"
        "  stw 7, 28(31)\n  stw 8, 32(31)\n  stw 9, 36(31)\n  stw 10, 40(31)\n"
        "  stw 11, 44(31)\n  stw 12, 48(31)\n"
        "  trap\n"
        ".globl ktest_fp_prog_end\n"
        "ktest_fp_prog_end:\n"
        ".previous\n");

KTEST(fp_unavailable, user_registers_survive_the_fpu_load) {
    u32* fp_data = ktest_user::data();
    memset(fp_data, 0xee, 4096);
    ktest_user::run(ktest_fp_prog, ktest_fp_prog_end);

    KT_CHECK_EQ((unsigned long)fp_data[0], 100ul);
    for (unsigned r = 3; r <= 12; r++) KT_CHECK_EQ((unsigned long)fp_data[r], 100ul + r);
}

// An enabled FP exception in user mode: the signal code comes from the
// FPSCR that the failing instruction left, so the live state is saved
// before it is read.
extern "C" const u32 ktest_fpx_prog[], ktest_fpx_prog_end[];
__asm__(".section .rodata.ktest_fpx, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_fpx_prog\n"
        "ktest_fpx_prog:\n"
        "  lfd 2, 0(31)\n"   // 1.0, the first FP use loads the thread's state
        "  lfd 3, 8(31)\n"   // 0.0
        "  mtfsb1 27\n"      // zero-divide exceptions enabled
        "  fdiv 1, 2, 3\n"
        "  trap\n"
        ".globl ktest_fpx_prog_end\n"
        "ktest_fpx_prog_end:\n"
        ".previous\n");

static int fpx_calls;
static unsigned long fpx_code;
static bool fpx_hook(register_frame* regs) {
    if (!(regs->msr & 0x100000)) ktest_user::finish(2);  // not the FP exception
    if (fpx_calls++ == 0) return false;                            // the handler's turn
    fpx_code = current->thread.trap_nr;  // the instruction ran again: done
    ktest_user::finish(1);
}

KTEST(fp_unavailable, enabled_exception_code_from_the_live_fpscr) {
    u32* fp_data = ktest_user::data();
    memset(fp_data, 0, 4096);
    fp_data[0] = 0x3ff00000;  // 1.0

    task_struct* t = current;
    t->thread.fpexc_mode = MSR_FE0 | MSR_FE1;  // precise FP exceptions
    t->thread.fpscr = 0;
    fpx_calls = 0;
    fpx_code = 0;
    unsigned long how = ktest_user::run(ktest_fpx_prog, ktest_fpx_prog_end, fpx_hook);
    t->thread.fpexc_mode = 0;
    t->thread.fpscr = 0;
    t->thread.trap_nr = 0;

    KT_CHECK_EQ(how, 1ul);
    KT_CHECK_EQ(fpx_code, 3ul);  // divide by zero
}
