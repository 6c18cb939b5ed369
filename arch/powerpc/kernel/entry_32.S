/*
 * Exception bodies (translation on), the system-call entry continuation,
 * the interrupt return and the register restore.
 *
 * On arrival from a vector prologue: r1 = the new exception frame,
 * r10 = the interrupted CR, r11 = the interrupted r1, SPRG0/SPRG1 = the
 * interrupted r10/r11, the thread record (physical in SPRG3) holds SRR0,
 * SRR1 and, for storage faults, DAR and DSISR.
 */
#include <asm/asm-offsets.h>
#include "ppc_asm.h"

#define F(x) (FRAME_REGS + (x))

/*
 * Builds the register frame and calls `handler` with it; continues at the
 * interrupt return.
 */
.macro EXC_BODY name, trap, handler, storage=0
    .globl \name
\name:
    stw     r11, 0(r1)
    stw     r11, F(RF_GPR(1))(r1)
    stw     r10, F(RF_CCR)(r1)
    stw     r9, F(RF_GPR(9))(r1)
    stw     r12, F(RF_GPR(12))(r1)
    mfspr   r9, SPRN_SPRG0
    stw     r9, F(RF_GPR(10))(r1)
    mfspr   r9, SPRN_SPRG1
    stw     r9, F(RF_GPR(11))(r1)
    mflr    r9
    stw     r9, F(RF_LR)(r1)
    mfspr   r12, SPRN_SPRG3
    addis   r12, r12, KERNELBASE@h      /* thread record, virtual */
    .if \storage
    lwz     r9, THR_DAR(r12)
    stw     r9, F(RF_DAR)(r1)
    lwz     r9, THR_DSISR(r12)
    stw     r9, F(RF_DSISR)(r1)
    .endif
    lwz     r9, THR_SRR0(r12)
    lwz     r11, THR_SRR1(r12)
    li      r10, MSR_KERNEL             /* now recoverable */
    mtmsr   r10
    isync
    li      r10, \trap
    bl      exception_frame_common
    bl      \handler
    b       interrupt_return
.endm

/*
 * Second half of every body: r9 = nip, r11 = msr, r10 = trap, r12 = thread.
 * Saves the rest, sets r2 to the current task and r3 to the frame, runs the
 * idle wake-up check for kernel frames and returns to the body.  The return
 * address of the body is in LR.
 */
exception_frame_common:
    stw     r0, F(RF_GPR(0))(r1)
    lis     r0, STACK_FRAME_REGS_MARKER@h
    ori     r0, r0, STACK_FRAME_REGS_MARKER@l
    stw     r0, FRAME_MARKER(r1)
    stw     r10, F(RF_TRAP)(r1)
    stw     r3, F(RF_GPR(3))(r1)
    stw     r4, F(RF_GPR(4))(r1)
    stw     r5, F(RF_GPR(5))(r1)
    stw     r6, F(RF_GPR(6))(r1)
    stw     r7, F(RF_GPR(7))(r1)
    stw     r8, F(RF_GPR(8))(r1)
    stmw    r13, F(RF_GPR(13))(r1)
    stw     r2, F(RF_GPR(2))(r1)
    stw     r9, F(RF_NIP)(r1)
    stw     r11, F(RF_MSR)(r1)
    mfctr   r10
    stw     r10, F(RF_CTR)(r1)
    mfxer   r10
    stw     r10, F(RF_XER)(r1)
    addi    r2, r12, -TASK_THREAD
    addi    r3, r1, FRAME_REGS
    andi.   r0, r11, MSR_PR
    bnelr
    lwz     r0, THR_IDLE_FLAGS(r12)
    cmpwi   r0, 0
    beqlr
    /* Woken from the idle routine. */
    andi.   r0, r0, 2
    bne     idle_doze_wakeup
    li      r0, 0
    stw     r0, THR_IDLE_FLAGS(r12)
    lwz     r0, F(RF_LR)(r1)            /* the nap routine returns to its caller */
    stw     r0, F(RF_NIP)(r1)
    lis     r9, nap_save_msscr0@ha
    addi    r9, r9, nap_save_msscr0@l
    mfspr   r0, SPRN_HID0
    andis.  r0, r0, HID0_NAP@h
    beq     1f
    lwz     r0, 0(r9)
    mtspr   SPRN_MSSCR0, r0
1:  lwz     r0, 4(r9)
    mtspr   SPRN_HID1, r0
    blr

/* Doze wake-up: back to the idle caller with interrupts still masked. */
idle_doze_wakeup:
    li      r0, 0
    stw     r0, THR_IDLE_FLAGS(r12)
    lwz     r0, F(RF_LR)(r1)
    stw     r0, F(RF_NIP)(r1)
    lwz     r0, F(RF_MSR)(r1)
    rlwinm  r0, r0, 0, 17, 15           /* clear EE */
    stw     r0, F(RF_MSR)(r1)
    b       fast_exception_return

    EXC_BODY body_system_reset, 0x100, system_reset_exception
    EXC_BODY body_machine_check, 0x200, machine_check_exception
    EXC_BODY body_data_storage, 0x300, data_storage_exception, 1
    EXC_BODY body_instruction_storage, 0x400, instruction_storage_exception
    EXC_BODY body_external, 0x500, external_interrupt
    EXC_BODY body_alignment, 0x600, alignment_exception, 1
    EXC_BODY body_program_check, 0x700, program_check_exception
    EXC_BODY body_decrementer, 0x900, timer_interrupt
    EXC_BODY body_single_step, 0xd00, single_step_exception
    EXC_BODY body_perf_monitor, 0xf00, performance_monitor_exception
    EXC_BODY body_altivec, 0xf20, altivec_unavailable_exception
    EXC_BODY body_iabr, 0x1300, iabr_exception
    EXC_BODY body_smi, 0x1400, smi_exception
    EXC_BODY body_thermal, 0x1700, unknown_async_exception
    EXC_BODY body_run_mode, 0x2000, run_mode_exception
    EXC_BODY body_stack_overflow, 0, stack_overflow_exception

/* Reserved and unused vectors: the trap number is the vector offset. */
    EXC_BODY body_unk_0xa00, 0xa00, unknown_exception
    EXC_BODY body_unk_0xb00, 0xb00, unknown_exception
    EXC_BODY body_unk_0xe00, 0xe00, unknown_exception
    EXC_BODY body_unk_0x1000, 0x1000, unknown_exception
    EXC_BODY body_unk_0x1100, 0x1100, unknown_exception
    EXC_BODY body_unk_0x1200, 0x1200, unknown_exception
    EXC_BODY body_unk_0x1500, 0x1500, unknown_exception
    EXC_BODY body_unk_0x1600, 0x1600, unknown_exception
    EXC_BODY body_unk_0x1800, 0x1800, unknown_exception
    EXC_BODY body_unk_0x1900, 0x1900, unknown_exception
    EXC_BODY body_unk_0x1a00, 0x1a00, unknown_exception
    EXC_BODY body_unk_0x1b00, 0x1b00, unknown_exception
    EXC_BODY body_unk_0x1c00, 0x1c00, unknown_exception
    EXC_BODY body_unk_0x1d00, 0x1d00, unknown_exception
    EXC_BODY body_unk_0x1e00, 0x1e00, unknown_exception
    EXC_BODY body_unk_0x1f00, 0x1f00, unknown_exception
    EXC_BODY body_unk_0x2100, 0x2100, unknown_exception
    EXC_BODY body_unk_0x2200, 0x2200, unknown_exception
    EXC_BODY body_unk_0x2300, 0x2300, unknown_exception
    EXC_BODY body_unk_0x2400, 0x2400, unknown_exception
    EXC_BODY body_unk_0x2500, 0x2500, unknown_exception
    EXC_BODY body_unk_0x2600, 0x2600, unknown_exception
    EXC_BODY body_unk_0x2700, 0x2700, unknown_exception
    EXC_BODY body_unk_0x2800, 0x2800, unknown_exception
    EXC_BODY body_unk_0x2900, 0x2900, unknown_exception
    EXC_BODY body_unk_0x2a00, 0x2a00, unknown_exception
    EXC_BODY body_unk_0x2b00, 0x2b00, unknown_exception
    EXC_BODY body_unk_0x2c00, 0x2c00, unknown_exception
    EXC_BODY body_unk_0x2d00, 0x2d00, unknown_exception
    EXC_BODY body_unk_0x2e00, 0x2e00, unknown_exception
    EXC_BODY body_unk_0x2f00, 0x2f00, unknown_exception

/* Floating point unavailable: from user mode load the thread's state. */
    .globl body_fp_unavailable
body_fp_unavailable:
    stw     r11, 0(r1)
    stw     r11, F(RF_GPR(1))(r1)
    stw     r10, F(RF_CCR)(r1)
    stw     r9, F(RF_GPR(9))(r1)
    stw     r12, F(RF_GPR(12))(r1)
    mfspr   r9, SPRN_SPRG0
    stw     r9, F(RF_GPR(10))(r1)
    mfspr   r9, SPRN_SPRG1
    stw     r9, F(RF_GPR(11))(r1)
    mflr    r9
    stw     r9, F(RF_LR)(r1)
    mfspr   r12, SPRN_SPRG3
    addis   r12, r12, KERNELBASE@h
    lwz     r9, THR_SRR0(r12)
    lwz     r11, THR_SRR1(r12)
    li      r10, MSR_KERNEL
    mtmsr   r10
    isync
    li      r10, 0x800
    bl      exception_frame_common
    lwz     r0, F(RF_MSR)(r1)
    andi.   r0, r0, MSR_PR
    beq     1f
    bl      fpu_load_up
    b       fast_exception_return
1:  bl      kernel_fp_unavailable_exception
    b       interrupt_return

/* Paired-single moves, which the assembler has no mnemonics for. */
.macro PS_MERGE00 d, a, b
    .long 0x10000420 | (\d << 21) | (\a << 16) | (\b << 11)
.endm
.macro PS_MERGE10 d, a, b
    .long 0x100004a0 | (\d << 21) | (\a << 16) | (\b << 11)
.endm

/*
 * fpu_load_up(frame r3): FP on, the returning MSR gets FP and the task's
 * exception-mode bits, FP-use counter = 1, the thread's FP state loaded
 * with both halves of every register, and its quantization registers.
 * Only r0, r3-r6 and cr0 may change: the body restores no other.
 */
    .globl fpu_load_up
fpu_load_up:
    mfmsr   r5
    ori     r5, r5, MSR_FP
    mtmsr   r5
    isync
    addi    r4, r2, TASK_THREAD
    lfd     0, THR_FPSCR(r4)
    mtfsf   0xff, 0
    mfspr   r5, SPRN_HID2
    andis.  r5, r5, HID2_PSE@h
    beq     2f
    /* ps1 first through ps0 and a merge; lfd then sets ps0 and keeps ps1. */
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, (THR_PS1 + 8 * \n)(r4)
    PS_MERGE00 \n, \n, \n
    lfd     \n, (THR_FPR + 8 * \n)(r4)
    .endr
    lwz     r5, THR_GQR_AREA(r4)
    cmpwi   r5, 0
    bne     1f
    addi    r5, r4, THR_GQR
1:
    .irp n, 0,1,2,3,4,5,6,7
    lwz     r6, (4 * \n)(r5)
    mtspr   SPRN_GQR0 + \n, r6
    .endr
    b       3f
2:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, (THR_FPR + 8 * \n)(r4)
    .endr
3:  lwz     r5, RF_MSR(r3)
    lwz     r6, THR_FPEXC_MODE(r4)
    or      r5, r5, r6
    ori     r5, r5, MSR_FP
    stw     r5, RF_MSR(r3)
    li      r6, 1
    stb     r6, THR_LOAD_FP(r4)
    blr

/* fp_state_store(area r3): f0-f31, then the FPSCR (f0 reloaded after). */
    .globl fp_state_store
fp_state_store:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    stfd    \n, (8 * \n)(r3)
    .endr
    mffs    0
    stfd    0, 256(r3)
    lfd     0, 0(r3)
    blr

/*
 * ps1_state_store(area r3): the second halves of f0-f31 when paired
 * singles are on, each swapped into ps0 for the store and back.  Call it
 * before fp_state_store, whose FPSCR read replaces f0.
 */
    .globl ps1_state_store
ps1_state_store:
    mfspr   r5, SPRN_HID2
    andis.  r5, r5, HID2_PSE@h
    beqlr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    PS_MERGE10 \n, \n, \n
    stfd    \n, (8 * \n)(r3)
    PS_MERGE10 \n, \n, \n
    .endr
    blr

/* fp_state_load(area r3): the FPSCR first, then f0-f31. */
    .globl fp_state_load
fp_state_load:
    lfd     0, 256(r3)
    mtfsf   0xff, 0
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, (8 * \n)(r3)
    .endr
    blr

/*
 * Fast exception return: no handler work, restore what the body saved.
 * A frame without RI cannot be returned to.
 */
    .globl fast_exception_return
fast_exception_return:
    lwz     r12, F(RF_MSR)(r1)
    andi.   r0, r12, MSR_RI
    beq     3f
    lwz     r11, F(RF_NIP)(r1)
    lwz     r10, F(RF_CCR)(r1)
    mtcr    r10
    lwz     r10, F(RF_LR)(r1)
    mtlr    r10
    lwz     r2, F(RF_GPR(2))(r1)
    lwz     r3, F(RF_GPR(3))(r1)
    lwz     r4, F(RF_GPR(4))(r1)
    lwz     r5, F(RF_GPR(5))(r1)
    lwz     r6, F(RF_GPR(6))(r1)
    lwz     r9, F(RF_GPR(9))(r1)
    lwz     r0, F(RF_GPR(0))(r1)        /* the body used r0 as scratch */
    li      r10, 0
    stw     r10, FRAME_MARKER(r1)
    li      r10, MSR_KERNEL & ~MSR_RI
    mtmsr   r10
    mtspr   SPRN_SRR0, r11
    mtspr   SPRN_SRR1, r12
    lwz     r10, F(RF_GPR(10))(r1)
    lwz     r11, F(RF_GPR(11))(r1)
    lwz     r12, F(RF_GPR(12))(r1)
    lwz     r1, F(RF_GPR(1))(r1)
    rfi
3:  li      r0, -1
    stw     r0, F(RF_TRAP)(r1)
    addi    r3, r1, FRAME_REGS
    bl      unrecoverable_exception
4:  b       4b

/* ---------------------------------------------------------------------
 * System call, continued with translation on.  r9 = new frame,
 * r11 = SRR0, r12 = SRR1, r1 = the user stack pointer.
 */
    .globl syscall_continue
syscall_continue:
    stw     r1, 0(r9)
    stw     r1, F(RF_GPR(1))(r9)
    mr      r1, r9
    stw     r11, F(RF_NIP)(r1)
    stw     r12, F(RF_MSR)(r1)
    mfcr    r10
    rlwinm  r10, r10, 0, 4, 2           /* CR0[SO] clear: success by default */
    stw     r10, F(RF_CCR)(r1)
    stw     r3, F(RF_SYSCALL_R3)(r1)
    mflr    r10
    stw     r10, F(RF_LR)(r1)
    lis     r10, STACK_FRAME_REGS_MARKER@h
    ori     r10, r10, STACK_FRAME_REGS_MARKER@l
    stw     r10, FRAME_MARKER(r1)
    stw     r2, F(RF_GPR(2))(r1)
    li      r10, 0xc00
    stw     r10, F(RF_TRAP)(r1)
    stw     r0, F(RF_GPR(0))(r1)
    stw     r3, F(RF_GPR(3))(r1)
    stw     r4, F(RF_GPR(4))(r1)
    stw     r5, F(RF_GPR(5))(r1)
    stw     r6, F(RF_GPR(6))(r1)
    stw     r7, F(RF_GPR(7))(r1)
    stw     r8, F(RF_GPR(8))(r1)
    stmw    r13, F(RF_GPR(13))(r1)
    mfctr   r10
    stw     r10, F(RF_CTR)(r1)
    mfxer   r10
    stw     r10, F(RF_XER)(r1)
    mfspr   r10, SPRN_SPRG3
    addis   r10, r10, KERNELBASE@h
    addi    r2, r10, -TASK_THREAD
    addi    r3, r1, FRAME_REGS
    /*
     * The common call: no random stack offset, no entry work and a frame
     * msr with RI, PR and EE (r12).  Everything else goes through
     * syscall_dispatch, which does the checks and the work in order.
     */
    lis     r10, randomize_kstack_offset_on@ha
    lbz     r10, randomize_kstack_offset_on@l(r10)
    lwz     r9, TASK_SYSCALL_WORK(r2)
    andi.   r9, r9, SYSCALL_WORK_ENTRY_MASK
    or.     r10, r10, r9
    bne-    syscall_dispatch_full
    andi.   r10, r12, MSR_RI | MSR_PR | MSR_EE
    cmplwi  r10, MSR_RI | MSR_PR | MSR_EE
    bne-    syscall_dispatch_full
    li      r10, MSR_KERNEL
    ori     r10, r10, MSR_EE
    mtmsr   r10
    cmplwi  r0, SYSCALL_SLOTS
    bge-    syscall_unknown
    lis     r10, sys_call_table@ha
    addi    r10, r10, sys_call_table@l
    slwi    r9, r0, 2
    lwzx    r10, r10, r9
    mtctr   r10
    bctrl
syscall_handled:
    /*
     * The common return: result kept, exit request cleared; nothing in the
     * flags, the exit work or the strict sequence check asks for more.
     */
    stw     r3, F(RF_RESULT)(r1)
    li      r0, 0
    stw     r0, TASK_EXIT_REQUEST(r2)
    lwz     r9, TASK_FLAGS(r2)
    andi.   r9, r9, TIF_SYSCALL_EXIT_CHECK
    lwz     r10, TASK_SYSCALL_WORK(r2)
    andi.   r10, r10, SYSCALL_WORK_EXIT_MASK
    or      r9, r9, r10
    lis     r10, rseq_strict@ha
    lbz     r10, rseq_strict@l(r10)
    or.     r9, r9, r10
    bne-    syscall_exit_full
    li      r9, -4095                   /* -4095..-1: an error */
    cmplw   r3, r9
    blt+    1f
    neg     r3, r3
    lwz     r9, F(RF_CCR)(r1)
    oris    r9, r9, 0x1000              /* CR0[SO] */
    stw     r9, F(RF_CCR)(r1)
1:  stw     r3, F(RF_GPR(3))(r1)
    li      r10, MSR_KERNEL             /* interrupts off, then the work test */
    mtmsr   r10
    lwz     r9, TASK_FLAGS(r2)
    andi.   r9, r9, TIF_EXIT_TO_USER_WORK
    bne-    syscall_exit_user_work
    li      r10, MSR_KERNEL & ~MSR_RI
    mtmsr   r10
syscall_short_restore:
    /*
     * Short restore: r1, r2, LR, CR, SRR0/SRR1 and r3.  The other volatile
     * registers, CTR and XER still hold the kernel's values: cleared, never
     * left.  r2 and r3 are the scratch registers, loaded last.
     */
    lwz     r3, F(RF_NIP)(r1)
    lwz     r2, F(RF_MSR)(r1)
    mtspr   SPRN_SRR0, r3
    mtspr   SPRN_SRR1, r2
    lwarx   r2, 0, r1                   /* the back chain, stored back as it is */
    stwcx.  r2, 0, r1
    lwz     r3, F(RF_LR)(r1)
    mtlr    r3
    lwz     r3, F(RF_CCR)(r1)
    mtcr    r3
    li      r0, 0
    mtctr   r0
    mtxer   r0
    li      r4, 0
    li      r5, 0
    li      r6, 0
    li      r7, 0
    li      r8, 0
    li      r9, 0
    li      r10, 0
    li      r11, 0
    li      r12, 0
    lwz     r3, F(RF_GPR(3))(r1)
    lwz     r2, F(RF_GPR(2))(r1)
    stw     r0, FRAME_MARKER(r1)
    lwz     r1, F(RF_GPR(1))(r1)
    rfi

syscall_dispatch_full:
    mr      r4, r0
    bl      syscall_dispatch
    b       syscall_handled
syscall_unknown:
    li      r3, -38
    b       syscall_handled
syscall_exit_full:
    addi    r4, r1, FRAME_REGS
    li      r5, 0
    bl      syscall_exit_finish
    b       syscall_return
syscall_exit_user_work:
    mr      r3, r2
    addi    r4, r1, FRAME_REGS
    li      r5, 0
    bl      syscall_exit_to_user
syscall_return:
    cmpwi   r3, 0
    beq     syscall_short_restore
    b       restore_full_user

restore_full_user:
    lmw     r13, F(RF_GPR(13))(r1)
    b       restore_all

/* ---------------------------------------------------------------------
 * Interrupt return: after every handler.  External interrupts are off.
 */
    .globl interrupt_return
interrupt_return:
    lwz     r4, F(RF_MSR)(r1)
    andi.   r0, r4, MSR_PR
    beq     kernel_return
    addi    r3, r1, FRAME_REGS
    bl      user_return_finish
    cmpwi   r3, 0
    beq     restore_all
    lmw     r13, F(RF_GPR(13))(r1)
    b       restore_all

kernel_return:
    addi    r3, r1, FRAME_REGS
    bl      kernel_return_finish
    cmpwi   r3, 0
    beq     restore_all
    /*
     * An emulated store-with-update of r1 is pending: the back chain at
     * the restored r1 must be the frame's own address + the frame size.
     */
    li      r0, MSR_KERNEL & ~MSR_RI
    mtmsr   r0
    addi    r3, r1, INT_FRAME_SIZE
    mtspr   SPRN_SPRG0, r3
    lwz     r3, F(RF_GPR(1))(r1)
    mfspr   r0, SPRN_SPRG0
    stw     r0, 0(r3)

restore_all:
    li      r0, MSR_KERNEL & ~MSR_RI
    mtmsr   r0
    lwz     r3, F(RF_NIP)(r1)
    lwz     r4, F(RF_MSR)(r1)
    mtspr   SPRN_SRR0, r3
    mtspr   SPRN_SRR1, r4
    addi    r6, r1, 12
    lwarx   r7, 0, r6
    stwcx.  r7, 0, r6
    lwz     r3, F(RF_CCR)(r1)
    mtcr    r3
    lwz     r3, F(RF_LR)(r1)
    mtlr    r3
    lwz     r3, F(RF_CTR)(r1)
    mtctr   r3
    lwz     r3, F(RF_XER)(r1)
    mtxer   r3
    li      r0, 0
    stw     r0, FRAME_MARKER(r1)
    lwz     r0, F(RF_GPR(0))(r1)
    lwz     r2, F(RF_GPR(2))(r1)
    lwz     r3, F(RF_GPR(3))(r1)
    lwz     r4, F(RF_GPR(4))(r1)
    lwz     r5, F(RF_GPR(5))(r1)
    lwz     r6, F(RF_GPR(6))(r1)
    lwz     r7, F(RF_GPR(7))(r1)
    lwz     r8, F(RF_GPR(8))(r1)
    lwz     r9, F(RF_GPR(9))(r1)
    lwz     r10, F(RF_GPR(10))(r1)
    lwz     r11, F(RF_GPR(11))(r1)
    lwz     r12, F(RF_GPR(12))(r1)
    lwz     r1, F(RF_GPR(1))(r1)
    rfi

/* call_on_stack(fn r3, arg r4, stack top r5): runs fn(arg) on another stack. */
    .globl call_on_stack
call_on_stack:
    mflr    r0
    stw     r0, 4(r1)
    addi    r5, r5, -STACK_FRAME_OVERHEAD
    stw     r1, 0(r5)
    mr      r1, r5
    mtctr   r3
    mr      r3, r4
    bctrl
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr

/*
 * Non-local jump pair.  kernel_jump_save(area r3) stores LR, r1, r2, CR and
 * r13-r31 and returns 0; kernel_jump_to(area r3, value r4) restores them
 * and returns value (1 when it is 0) from the save point.
 */
    .globl kernel_jump_save
kernel_jump_save:
    mflr    r0
    stw     r0, 0(r3)
    stw     r1, 4(r3)
    stw     r2, 8(r3)
    mfcr    r0
    stw     r0, 12(r3)
    stmw    r13, 16(r3)
    li      r3, 0
    blr

    .globl kernel_jump_to
kernel_jump_to:
    lwz     r0, 0(r3)
    mtlr    r0
    lwz     r1, 4(r3)
    lwz     r2, 8(r3)
    lwz     r0, 12(r3)
    mtcrf   0x38, r0                    /* CR2-CR4 are non-volatile */
    lmw     r13, 16(r3)
    mr.     r3, r4
    bnelr
    li      r3, 1
    blr

/* ---------------------------------------------------------------------
 * stack_switch(prev thread r3, next thread r4): pushes a switch frame on
 * the current stack (r13-r31, return address, CR), keeps the stack
 * pointer in prev->ksp, makes next the running thread (SPRG3, r2) and
 * returns into it with r3 = the task that ran before.
 */
    .globl stack_switch
stack_switch:
    stwu    r1, -INT_FRAME_SIZE(r1)
    mflr    r0
    stw     r0, INT_FRAME_SIZE + 4(r1)
    stw     r0, F(RF_NIP)(r1)
    stmw    r13, F(RF_GPR(13))(r1)
    mfcr    r0
    stw     r0, F(RF_CCR)(r1)
    stw     r1, THR_KSP(r3)
    addi    r3, r3, -TASK_THREAD        /* the previous task */
    addis   r0, r4, -KERNELBASE@h
    mtspr   SPRN_SPRG3, r0
    lwz     r1, THR_KSP(r4)
    addi    r2, r4, -TASK_THREAD
    lwz     r0, F(RF_CCR)(r1)
    mtcrf   0xff, r0
    lmw     r13, F(RF_GPR(13))(r1)
    lwz     r0, F(RF_NIP)(r1)
    mtlr    r0
    addi    r1, r1, INT_FRAME_SIZE
    blr

/*
 * First code of a new kernel thread, entered from stack_switch with the
 * function in r14 and its argument in r15.  A function that returns ends
 * the thread through kernel_thread_exit.
 */
    .globl kernel_thread_start
kernel_thread_start:
    bl      sched_first_return_of_new_task
    mtctr   r14
    mr      r3, r15
    bctrl
    bl      kernel_thread_exit
1:  b       1b

/* A forked user task: result 0 in r3, then the user return. */
    .globl fork_return
fork_return:
    bl      sched_first_return_of_new_task
    li      r3, 0
    addi    r4, r1, FRAME_REGS
    li      r5, 0
    bl      syscall_exit_finish
    b       restore_full_user

/* A user task created with a start function (init, user-mode helpers). */
    .globl kernel_to_user_start
kernel_to_user_start:
    bl      sched_first_return_of_new_task
    mtctr   r14
    mr      r3, r15
    bctrl
    li      r0, MSR_KERNEL
    mtmsr   r0
    addi    r3, r1, FRAME_REGS          /* the exit work of any return to user */
    li      r4, 0
    bl      interrupt_exit_work
    addi    r3, r1, FRAME_REGS
    bl      kernel_to_user_finish
    b       restore_full_user
