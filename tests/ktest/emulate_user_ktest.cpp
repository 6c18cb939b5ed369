// Instructions a user program may use that this processor lacks or keeps
// to the supervisor: the program check emulates them and the program goes
// on after each.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" const u32 ktest_emulate_prog[], ktest_emulate_prog_end[];

__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_emulate_prog\n"
        "ktest_emulate_prog:\n"
        "  .long 0x7c7f42a6\n  stw 3, 0(31)\n"          // mfspr r3, PVR
        "  lis 4, 0x0f0f\n  ori 4, 4, 0x00ff\n"
        "  .long 0x7c8500f4\n  stw 5, 4(31)\n"          // popcntb r5, r4
        "  li 6, 1\n  li 7, 2\n  cmpwi 6, 1\n"
        "  .long 0x7d06389e\n  stw 8, 8(31)\n"          // isel r8, r6, r7, eq
        "  lis 9, 5\n  ori 9, 9, 5\n"
        "  .long 0x7d33e3a6\n  .long 0x7d53e2a6\n  stw 10, 12(31)\n"  // mtspr/mfspr GQR3
        "  .long 0x7c00fdec\n  .long 0x7c2004ac\n  sync\n"              // dcba, lwsync, sync
        "  lis 11, 0xa000\n  mtxer 11\n  .long 0x7c800400\n"          // mcrxr cr1
        "  mfcr 12\n  stw 12, 16(31)\n  mfxer 13\n  stw 13, 20(31)\n"
        "  lis 14, 0x1122\n  ori 14, 14, 0x3344\n  lis 15, 0x5566\n  ori 15, 15, 0x7788\n"
        "  addi 18, 31, 24\n"
        "  .long 0x7dd245aa\n"                           // stswi r14, r18, 8
        "  .long 0x7e9244aa\n  stw 20, 32(31)\n  stw 21, 36(31)\n"  // lswi r20, r18, 8
        "  trap\n"
        ".globl ktest_emulate_prog_end\n"
        "ktest_emulate_prog_end:\n"
        ".previous\n");

static unsigned emulate_checks;

// Only the closing trap ends the run; everything else is the kernel's to
// emulate (a runaway program ends it too).
static bool until_the_trap(register_frame* regs) {
    u32 insn = 0;
    user_copy_raw(&insn, (const void*)regs->nip, 4);
    if (insn == 0x7fe00008) ktest_user::finish(1);
    if (++emulate_checks > 64) ktest_user::finish(2);
    return false;
}

KTEST(emulate_user, instructions_run_in_user_mode) {
    u32* d = ktest_user::data();
    memset(d, 0, 64);
    emulate_checks = 0;
    KT_CHECK_EQ(ktest_user::run(ktest_emulate_prog, ktest_emulate_prog_end, until_the_trap), 1ul);
    // At least mfspr PVR, popcntb, isel and both GQR moves came through the
    // program check.
    KT_CHECK(emulate_checks >= 5);
    unsigned long pvr;
    __asm__ __volatile__("mfpvr %0" : "=r"(pvr));
    KT_CHECK_EQ(d[0], (u32)pvr);
    KT_CHECK_EQ(d[1], 0x04040008u);  // bits set per byte
    KT_CHECK_EQ(d[2], 1u);           // isel took rA: CR0[eq] was set
    KT_CHECK_EQ(d[3], 0x00050005u);  // GQR3 as written
    KT_CHECK_EQ((d[4] >> 24) & 0xf, 0xau);  // CR1 = XER[0:3]
    KT_CHECK_EQ(d[5] & 0xf0000000u, 0u);
    KT_CHECK_EQ(d[6], 0x11223344u);
    KT_CHECK_EQ(d[7], 0x55667788u);
    KT_CHECK_EQ(d[8], 0x11223344u);
    KT_CHECK_EQ(d[9], 0x55667788u);
}
