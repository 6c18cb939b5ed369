// Misaligned accesses a user program makes that the processor leaves to
// software: the alignment fix-up completes them and the program goes on.
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" const u32 ktest_align_prog[], ktest_align_prog_end[];

__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_align_prog\n"
        "ktest_align_prog:\n"
        "  mr 4, 31\n"
        "  addi 5, 4, 1\n"
        "  lmw 28, 0(5)\n"                        // r28-r31 from data + 1
        "  stw 28, 64(4)\n  stw 29, 68(4)\n  stw 30, 72(4)\n  stw 31, 76(4)\n"
        "  lwz 6, 3(4)\n  stw 6, 80(4)\n"
        "  lis 29, 0x1122\n  ori 29, 29, 0x3344\n  lis 30, 0x5566\n  ori 30, 30, 0x7788\n"
        "  lis 31, 0x99aa\n  ori 31, 31, 0xbbcc\n"
        "  addi 5, 4, 97\n"
        "  stmw 29, 0(5)\n"                        // to data + 97
        "  addi 5, 4, 130\n  li 7, 0x1234\n"
        "  lhbrx 8, 0, 5\n  stw 8, 84(4)\n"
        "  trap\n"
        ".globl ktest_align_prog_end\n"
        "ktest_align_prog_end:\n"
        ".previous\n");

KTEST(alignment, misaligned_multiple_and_single_accesses_complete) {
    u8* d = (u8*)ktest_user::data();
    for (unsigned i = 0; i < 4096; i++) d[i] = (u8)i;
    KT_CHECK_EQ(ktest_user::run(ktest_align_prog, ktest_align_prog_end), 1ul);
    const u32* w = ktest_user::data();
    KT_CHECK_EQ(w[16], 0x01020304u);
    KT_CHECK_EQ(w[17], 0x05060708u);
    KT_CHECK_EQ(w[18], 0x090a0b0cu);
    KT_CHECK_EQ(w[19], 0x0d0e0f10u);
    KT_CHECK_EQ(w[20], 0x03040506u);
    static const u8 stored[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
    KT_CHECK(!memcmp(d + 97, stored, sizeof(stored)));
    KT_CHECK_EQ(d[96], 96u);
    KT_CHECK_EQ(d[109], 109u);
    KT_CHECK_EQ(w[21], 0x8382u);  // byte-reversed halfword from data + 130
}

extern "C" const u32 ktest_align_fp_prog[], ktest_align_fp_prog_end[];

__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_align_fp_prog\n"
        "ktest_align_fp_prog:\n"
        "  mr 4, 31\n"
        "  lfd 1, 1(4)\n  stfd 1, 64(4)\n"         // bytes 1-8 through f1
        "  lfs 2, 13(4)\n  stfd 2, 72(4)\n"        // a single widened to a double
        "  stfs 2, 101(4)\n"                       // and narrowed back, misaligned
        "  stfd 1, 110(4)\n"                       // a misaligned double store
        "  addi 6, 4, 3\n  lfdu 3, 16(6)\n  stw 6, 80(4)\n  stfd 3, 88(4)\n"
        "  trap\n"
        ".globl ktest_align_fp_prog_end\n"
        "ktest_align_fp_prog_end:\n"
        ".previous\n");

// The processor leaves floating-point accesses that are not word aligned
// to software; the fix-up moves them through the live registers.
KTEST(alignment, misaligned_floating_point_accesses_complete) {
    u8* d = (u8*)ktest_user::data();
    for (unsigned i = 0; i < 4096; i++) d[i] = (u8)i;
    KT_CHECK_EQ(ktest_user::run(ktest_align_fp_prog, ktest_align_fp_prog_end), 1ul);
    const u32* w = ktest_user::data();
    KT_CHECK_EQ(w[16], 0x01020304u);
    KT_CHECK_EQ(w[17], 0x05060708u);
    // 0x0d0e0f10 as a single: exponent 0x1a, fraction 0x0e0f10.
    KT_CHECK_EQ(w[18], ((0x1au - 127 + 1023) << 20) | (0x0e0f10u >> 3));
    KT_CHECK_EQ(w[19], (0x0e0f10u & 7) << 29);
    static const u8 single[] = {0x0d, 0x0e, 0x0f, 0x10};
    KT_CHECK(!memcmp(d + 101, single, 4));
    static const u8 dbl[] = {1, 2, 3, 4, 5, 6, 7, 8};
    KT_CHECK(!memcmp(d + 110, dbl, 8));
    KT_CHECK_EQ(d[109], 109u);
    KT_CHECK_EQ(d[118], 118u);
    KT_CHECK_EQ(w[20] & 0xfff, 19u);  // the update form's new base
    KT_CHECK_EQ(w[22], 0x13141516u);
    KT_CHECK_EQ(w[23], 0x1718191au);
}
