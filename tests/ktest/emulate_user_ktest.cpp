// Instructions a user program may use that this processor lacks or keeps
// to the supervisor: the program check emulates them and the program goes
// on after each.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" int user_instruction_emulate(register_frame* regs, u32 insn);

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
        // The same instructions with destinations among r14-r31, each
        // cleared first: the result must reach the program.
        "  li 20, 0\n  li 25, 0\n  li 30, 0\n  li 17, 0\n"
        "  .long 0x7e9f42a6\n  stw 20, 40(31)\n"          // mfspr r20, PVR
        "  .long 0x7c9900f4\n  stw 25, 44(31)\n"          // popcntb r25, r4
        "  cmpwi 6, 1\n  .long 0x7fc6389e\n  stw 30, 48(31)\n"  // isel r30, r6, r7, eq
        "  .long 0x7e33e2a6\n  stw 17, 52(31)\n"          // mfspr r17, GQR3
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
    KT_CHECK_EQ(d[10], (u32)pvr);
    KT_CHECK_EQ(d[11], 0x04040008u);
    KT_CHECK_EQ(d[12], 1u);
    KT_CHECK_EQ(d[13], 0x00050005u);
}

// The instructions the processor runs itself (the string moves, mcrxr)
// through the emulator on a crafted frame, as a processor without them
// would reach it.
KTEST(emulate_user, string_moves_and_mcrxr_on_a_frame) {
    u8* k = (u8*)ktest_user::map_data_for_kernel();
    unsigned long u = ktest_user::kData;
    register_frame f{};
    memset(k, 0, 64);
    // stswi r30, r9, 9: bytes of r30, r31 and, wrapping, r0.
    f.gpr[9] = u;
    f.gpr[30] = 0x01020304;
    f.gpr[31] = 0x05060708;
    f.gpr[0] = 0xaabbccdd;
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7fc94daa), 0);
    static const u8 stored[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0xaa, 0};
    KT_CHECK(memcmp(k, stored, 10) == 0);
    // lswi r14, r9, 6: two registers, the second's low half cleared.
    for (int i = 0; i < 8; i++) k[i] = (u8)(0x10 + i);
    f.gpr[14] = f.gpr[15] = 0xffffffff;
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7dc934aa), 0);
    KT_CHECK_EQ(f.gpr[14], 0x10111213ul);
    KT_CHECK_EQ(f.gpr[15], 0x14150000ul);
    // lswx/stswx take the count from XER and the address from rA + rB.
    f.xer = 3;
    f.gpr[10] = 4;
    f.gpr[16] = 0xdeadbeef;
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7e09552a), 0);  // stswx r16, r9, r10
    KT_CHECK(k[4] == 0xde && k[5] == 0xad && k[6] == 0xbe && k[7] == 0x17);
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7e29542a), 0);  // lswx r17, r9, r10
    KT_CHECK_EQ(f.gpr[17], 0xdeadbe00ul);
    // An address outside user space is a fault, not a copy.
    f.gpr[9] = 0xc0000000;
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7dc934aa), -EFAULT);
    // mcrxr cr6: CR6 = XER[0:3], which are then cleared.
    f.xer = 0x60000012;
    f.ccr = 0xffffffff;
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7f000400), 0);
    KT_CHECK_EQ(f.ccr, 0xffffff6ful);
    KT_CHECK_EQ(f.xer, 0x00000012ul);
    // An instruction that is not ours is left to the caller.
    KT_CHECK_EQ(user_instruction_emulate(&f, 0x7c0002e4), -EINVAL);  // tlbia
    ktest_user::unmap_data_for_kernel();
}
