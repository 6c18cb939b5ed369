/*
 * The idle routine of the 6xx family: doze, or nap where the processor
 * can and napping is allowed, until the next interrupt.  The interrupt's
 * wake-up check (entry_32.S) returns to this routine's caller.
 */
#include <asm/asm-offsets.h>
#include "ppc_asm.h"

    .text
    .globl power_save_nap
power_save_nap:
    lis     r3, HID0_DOZE@h
    lis     r4, cur_cpu_features@ha
    lwz     r4, cur_cpu_features@l(r4)
    andi.   r0, r4, 0x8             /* CPU_FTR_CAN_NAP */
    beq     1f
    lis     r5, powersave_nap@ha
    lwz     r5, powersave_nap@l(r5)
    cmpwi   r5, 0
    beq     1f
    lis     r3, HID0_NAP@h
1:  mfspr   r4, SPRN_HID0
    lis     r5, 0x00e0
    andc    r4, r4, r5
    or      r4, r4, r3
    oris    r4, r4, 0x0010          /* dynamic power management */
    mtspr   SPRN_HID0, r4
    isync
    li      r0, 1
    stw     r0, (TASK_THREAD + THR_IDLE_FLAGS)(r2)
    mfmsr   r7
    ori     r7, r7, MSR_EE
    oris    r7, r7, MSR_POW@h
2:  sync
    mtmsr   r7
    isync
    b       2b
