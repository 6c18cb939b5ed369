/*
 * Floating-point registers by number, for the instruction emulator: the
 * FP unit is switched on for the access and the caller's MSR restored
 * after.  Each table entry is one access and a branch to the exit, so
 * register n's entry lies at n * 8.
 */
#include <asm/asm-offsets.h>
#include "../kernel/ppc_asm.h"

    .text

/* fpr_read(n r3, buf r4): stores fN into the 8 bytes at buf. */
    .globl fpr_read
fpr_read:
    lis     r5, 1f@ha
    addi    r5, r5, 1f@l
    b       fpr_dispatch
1:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    stfd    \n, 0(r4)
    b       fpr_exit
    .endr

/* fpr_write(n r3, buf r4): loads fN from the 8 bytes at buf. */
    .globl fpr_write
fpr_write:
    lis     r5, 1f@ha
    addi    r5, r5, 1f@l
    b       fpr_dispatch
1:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, 0(r4)
    b       fpr_exit
    .endr

/*
 * fpr_write_pair(n r3, buf r4): loads fN from the 8 bytes at buf, both
 * halves (ps_merge00 fN, fN, fN); four instructions an entry.
 */
    .globl fpr_write_pair
fpr_write_pair:
    lis     r5, 1f@ha
    addi    r5, r5, 1f@l
    rlwinm  r3, r3, 4, 23, 27
    b       fpr_dispatch_at
1:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, 0(r4)
    .long   0x10000420 | (\n << 21) | (\n << 16) | (\n << 11)
    b       fpr_exit
    nop
    .endr

/* r5 = the table; r6 keeps the caller's MSR until the exit. */
fpr_dispatch:
    rlwinm  r3, r3, 3, 24, 28
fpr_dispatch_at:
    mfmsr   r6
    ori     r7, r6, MSR_FP
    mtmsr   r7
    isync
    add     r5, r5, r3
    mtctr   r5
    bctr
fpr_exit:
    mtmsr   r6
    isync
    blr

/*
 * fp_double_to_single(src r3, dst r4): the conversion the FP unit does on
 * a single store, through f0, which is saved on the stack and put back.
 * lfd and stfs use the first half only, so the second stays as it was.
 */
    .globl fp_double_to_single
fp_double_to_single:
    stwu    r1, -16(r1)
    mfmsr   r6
    ori     r7, r6, MSR_FP
    mtmsr   r7
    isync
    stfd    0, 8(r1)
    lfd     0, 0(r3)
    stfs    0, 0(r4)
    lfd     0, 8(r1)
    mtmsr   r6
    isync
    addi    r1, r1, 16
    blr
