/*
 * The first bytes of the kernel image: the entry at offset 0, the
 * exception vectors at their architectural offsets, and the real-mode
 * start-up that brings the processor to translated kernel code.
 *
 * The boot wrapper jumps here at physical 0 with the flattened device tree
 * in r3 and r5 = 0.  Translation may be on or off.
 */
#include <asm/asm-offsets.h>
#include "ppc_asm.h"

    .section .head.text, "ax"
    .globl kernel_entry
kernel_entry:
    nop
    nop
    nop
    cmpwi   r5, 0
    beq     1f
    trap                        /* unknown boot protocol: stop at once */
1:  b       early_start

/*
 * Vector prologue, real mode.  r10/r11 go to SPRG0/1, r1 to SPRG2; SRR0/1
 * (and DAR/DSISR for storage faults) to the thread record's scratch words
 * (SPRG3 holds its physical address).  Picks the kernel stack, checks it
 * for overflow and continues at the body with translation on.  On leaving:
 * r1 = new frame (virtual), r10 = CR, r11 = interrupted r1.
 */
.macro EXC_PROLOG body, storage=0
    mtspr   SPRN_SPRG0, r10
    mtspr   SPRN_SPRG1, r11
    mtspr   SPRN_SPRG2, r1
    mfcr    r10
    mfspr   r11, SPRN_SPRG3
    .if \storage
    mfspr   r1, SPRN_DAR
    stw     r1, THR_DAR(r11)
    mfspr   r1, SPRN_DSISR
    stw     r1, THR_DSISR(r11)
    .endif
    mfspr   r1, SPRN_SRR0
    stw     r1, THR_SRR0(r11)
    mfspr   r1, SPRN_SRR1
    stw     r1, THR_SRR1(r11)
    andi.   r1, r1, MSR_PR
    beq     1f
    lwz     r1, (TASK_STACK - TASK_THREAD)(r11)
    addi    r1, r1, THREAD_SIZE - INT_FRAME_SIZE
    b       2f
1:  mfspr   r1, SPRN_SPRG2
    subi    r1, r1, INT_FRAME_SIZE
2:  andi.   r11, r1, THREAD_SIZE
    bne-    stack_overflow_prolog
    lis     r11, \body@h
    ori     r11, r11, \body@l
    mtspr   SPRN_SRR0, r11
    li      r11, MSR_KERNEL & ~MSR_RI
    mtspr   SPRN_SRR1, r11
    mfspr   r11, SPRN_SPRG2
    rfi
.endm

.macro VECTOR offset, body, storage=0
    . = \offset
vector_\offset:
    EXC_PROLOG \body, \storage
.endm

    VECTOR 0x100, body_system_reset
    VECTOR 0x200, body_machine_check
    . = 0x300
    b       dsi_fast
    . = 0x400
    b       isi_fast
    VECTOR 0x500, body_external
    VECTOR 0x600, body_alignment, 1
    VECTOR 0x700, body_program_check

    . = 0x800
fp_unavailable_vector:
    /* Only processors without an FPU keep this branch. */
    BEGIN_FTR_SECTION
    b       vector_0x700
    FTR_SECTION_ELSE_NOP(CPU_FTR_FPU_UNAVAILABLE)
    EXC_PROLOG body_fp_unavailable

    VECTOR 0x900, body_decrementer
    VECTOR 0xa00, body_unk_0xa00
    VECTOR 0xb00, body_unk_0xb00

/*
 * System call: always from user mode.  r9-r12 are volatile in the
 * system-call convention and are not saved.
 */
    . = 0xc00
    mfspr   r11, SPRN_SRR0
    mfspr   r12, SPRN_SRR1
    mfspr   r10, SPRN_SPRG3
    lwz     r9, (TASK_STACK - TASK_THREAD)(r10)
    addi    r9, r9, THREAD_SIZE - INT_FRAME_SIZE
    lis     r10, syscall_continue@h
    ori     r10, r10, syscall_continue@l
    mtspr   SPRN_SRR0, r10
    li      r10, MSR_KERNEL
    mtspr   SPRN_SRR1, r10
    rfi

    VECTOR 0xd00, body_single_step
    VECTOR 0xe00, body_unk_0xe00
    . = 0xf00
    b       perf_monitor_prolog
    . = 0xf20
    b       altivec_prolog
    VECTOR 0x1000, body_unk_0x1000
    VECTOR 0x1100, body_unk_0x1100
    VECTOR 0x1200, body_unk_0x1200
    VECTOR 0x1300, body_iabr
    VECTOR 0x1400, body_smi
    VECTOR 0x1500, body_unk_0x1500
    VECTOR 0x1600, body_unk_0x1600
    VECTOR 0x1700, body_thermal
    VECTOR 0x1800, body_unk_0x1800
    VECTOR 0x1900, body_unk_0x1900
    VECTOR 0x1a00, body_unk_0x1a00
    VECTOR 0x1b00, body_unk_0x1b00
    VECTOR 0x1c00, body_unk_0x1c00
    VECTOR 0x1d00, body_unk_0x1d00
    VECTOR 0x1e00, body_unk_0x1e00
    VECTOR 0x1f00, body_unk_0x1f00
    VECTOR 0x2000, body_run_mode
    VECTOR 0x2100, body_unk_0x2100
    VECTOR 0x2200, body_unk_0x2200
    VECTOR 0x2300, body_unk_0x2300
    VECTOR 0x2400, body_unk_0x2400
    VECTOR 0x2500, body_unk_0x2500
    VECTOR 0x2600, body_unk_0x2600
    VECTOR 0x2700, body_unk_0x2700
    VECTOR 0x2800, body_unk_0x2800
    VECTOR 0x2900, body_unk_0x2900
    VECTOR 0x2a00, body_unk_0x2a00
    VECTOR 0x2b00, body_unk_0x2b00
    VECTOR 0x2c00, body_unk_0x2c00
    VECTOR 0x2d00, body_unk_0x2d00
    VECTOR 0x2e00, body_unk_0x2e00
    VECTOR 0x2f00, body_unk_0x2f00

    . = 0x3000
perf_monitor_prolog:
    EXC_PROLOG body_perf_monitor
altivec_prolog:
    EXC_PROLOG body_altivec


/*
 * Storage faults try the hash-table refill first, in real mode and without
 * a frame: the page-table entry is copied into the hash table and the
 * access retried.  Only when that fails is the full prologue run.
 */
#define HS(n) (THR_HASH_SAVE + 4 * (n))

/* A patch site: a self-relative word, in __hash_patch, locating the next
 * instruction. */
.macro HASH_PATCH_SITE
    .pushsection __hash_patch, "a"
    .balign 4
    .long 9999f - .
    .popsection
9999:
.endm
.macro FAST_SAVE
    mtspr   SPRN_SPRG0, r10
    mtspr   SPRN_SPRG1, r11
    mfcr    r10
    mfspr   r11, SPRN_SPRG3
    stw     r0, HS(0)(r11)
    stw     r3, HS(1)(r11)
    stw     r4, HS(2)(r11)
    stw     r5, HS(3)(r11)
    stw     r6, HS(4)(r11)
    stw     r7, HS(10)(r11)
    stw     r8, HS(5)(r11)
    stw     r9, HS(6)(r11)
    mflr    r0
    stw     r0, HS(8)(r11)
    mfctr   r0
    stw     r0, HS(9)(r11)
.endm
.macro FAST_RESTORE
    lwz     r0, HS(9)(r11)
    mtctr   r0
    lwz     r0, HS(8)(r11)
    mtlr    r0
    lwz     r0, HS(0)(r11)
    lwz     r3, HS(1)(r11)
    lwz     r4, HS(2)(r11)
    lwz     r5, HS(3)(r11)
    lwz     r6, HS(4)(r11)
    lwz     r7, HS(10)(r11)
    lwz     r8, HS(5)(r11)
    lwz     r9, HS(6)(r11)
    mtcrf   0xff, r10
    mfspr   r10, SPRN_SPRG0
    mfspr   r11, SPRN_SPRG1
.endm

dsi_fast:
    FAST_SAVE
    mfspr   r4, SPRN_DSISR
    andis.  r0, r4, 0x8450          /* no refill for these causes */
    bne     1f
    li      r3, 0x5                 /* present, readable */
    andis.  r0, r4, 0x0200          /* a store also needs writable */
    beq     2f
    ori     r3, r3, 0x400
2:  mfspr   r4, SPRN_DAR
    mfspr   r5, SPRN_SRR1
    bl      hash_fill_real
    cmpwi   r3, 0
    bne     1f
    FAST_RESTORE
    rfi
1:  FAST_RESTORE
    b       dsi_slow

isi_fast:
    FAST_SAVE
    mfspr   r5, SPRN_SRR1
    andis.  r0, r5, 0x4000          /* no translation for the fetch */
    beq     1f
    li      r3, 0x201               /* present, executable */
    mfspr   r4, SPRN_SRR0
    bl      hash_fill_real
    cmpwi   r3, 0
    bne     1f
    FAST_RESTORE
    rfi
1:  FAST_RESTORE
    b       isi_slow

dsi_slow:
    EXC_PROLOG body_data_storage, 1
isi_slow:
    EXC_PROLOG body_instruction_storage

/*
 * hash_fill_real(required r3, address r4, msr r5), translation off.
 * Returns r3 = 0 when the entry was loaded into the hash table.  Uses
 * r0, r3-r9 and CTR; r11 = the thread record (physical).
 */
hash_fill_real:
    lis     r6, TASK_SIZE@h
    cmplw   r4, r6
    blt     1f
    andi.   r0, r5, MSR_PR          /* user access of a kernel address */
    bne     9f
    lis     r6, swapper_pg_dir@ha
    addi    r6, r6, swapper_pg_dir@l
    addis   r6, r6, -KERNELBASE@h
    b       2f
1:  lwz     r6, THR_PGDIR(r11)
    cmpwi   r6, 0
    beq     9f
2:  rlwinm  r8, r4, 12, 20, 29      /* directory slot * 4 */
    lwzx    r8, r6, r8
    rlwinm. r8, r8, 0, 0, 19
    beq     9f
    rlwinm  r9, r4, 22, 20, 29      /* table slot * 4 */
    add     r8, r8, r9
3:  lwarx   r6, 0, r8
    andc.   r0, r3, r6
    bne     8f
    ori     r9, r6, 0x102           /* accessed, hashed */
    andi.   r0, r3, 0x400
    beq     4f
    ori     r9, r9, 0x080           /* dirty */
4:  stwcx.  r9, 0, r8
    bne-    3b
    /* r9 = new entry, r6 = old entry, r4 = address. */
    mfsrin  r3, r4
    rlwinm  r3, r3, 0, 8, 31        /* VSID */
    /* Word 1: protection 3 for user pages (1 once writable and dirty), 0 for kernel. */
    rlwinm  r8, r9, 0, 0, 29
    lis     r0, TASK_SIZE@h
    cmplw   r4, r0
    bge     5f
    ori     r8, r8, 3
5:  li      r0, 0xe14
    andc    r8, r8, r0
    andi.   r0, r9, 0x480
    cmpwi   r0, 0x480
    bne     6f
    rlwinm  r8, r8, 0, 31, 29       /* clear 0x2 */
6:  /* Word 0 into r7. */
    rlwinm  r7, r3, 7, 1, 24        /* VSID << 7 */
    oris    r7, r7, 0x8000
    rlwimi  r7, r4, 10, 26, 31      /* API: address >> 22 & 0x3f */
    /*
     * Primary group offset into r5, table base into r9.  The table's base,
     * mask and the two shifts are immediates, patched by mmu_hash_patch
     * once the real table exists; as assembled they describe the early
     * 64 KiB table (1024 groups: mask 1023, both shifts 16).  Group index
     * bits are formed in place as byte offsets: the mask-begin field
     * (bits 0x7c0) of each rotate keeps log2(groups) bits of the VSID and
     * at most 16 bits of the page number.
     */
    HASH_PATCH_SITE
    lis     r9, (early_hash - KERNELBASE)@h     /* base >> 16 */
    HASH_PATCH_SITE
    rlwinm  r5, r3, 6, 16, 25       /* (VSID & mask) << 6 */
    HASH_PATCH_SITE
    rlwinm  r3, r4, 26, 16, 25      /* (address >> 12 & mask) << 6 */
    xor     r5, r5, r3
    HASH_PATCH_SITE
    lis     r0, 0                   /* mask >> 10 */
    ori     r0, r0, 0xffc0          /* mask << 6: the secondary is prim ^ this */
    /* Hashed before: update an existing slot's word 1. */
    andi.   r3, r6, 0x002
    beq     20f
    tlbie   r4
    sync
    add     r3, r9, r5
    li      r6, 8
    mtctr   r6
10: lwz     r6, 0(r3)
    cmplw   r6, r7
    beq     30f
    addi    r3, r3, 8
    bdnz    10b
    xor     r3, r5, r0
    add     r3, r9, r3
    ori     r7, r7, 0x40
    li      r6, 8
    mtctr   r6
11: lwz     r6, 0(r3)
    cmplw   r6, r7
    beq     30f
    addi    r3, r3, 8
    bdnz    11b
    rlwinm  r7, r7, 0, 26, 24       /* clear H again */
    /* A free slot in the primary, then the secondary group. */
20: add     r3, r9, r5
    li      r6, 8
    mtctr   r6
21: lwz     r6, 0(r3)
    andis.  r6, r6, 0x8000
    beq     31f
    addi    r3, r3, 8
    bdnz    21b
    xor     r3, r5, r0
    add     r3, r9, r3
    li      r6, 8
    mtctr   r6
22: lwz     r6, 0(r3)
    andis.  r6, r6, 0x8000
    beq     32f
    addi    r3, r3, 8
    bdnz    22b
    /* Both full: evict round robin in the primary group. */
    lis     r6, hash_evict_index@ha
    addi    r6, r6, hash_evict_index@l
    addis   r6, r6, -KERNELBASE@h
    lwz     r3, 0(r6)
    addi    r3, r3, 8
    andi.   r3, r3, 63
    stw     r3, 0(r6)
    add     r3, r3, r5
    add     r3, r3, r9
    li      r6, 0
    stw     r6, 0(r3)
    sync
    tlbie   r4
    sync
    b       31f
30: stw     r8, 4(r3)               /* existing slot: word 1 only */
    sync
    li      r3, 0
    blr
32: ori     r7, r7, 0x40            /* secondary group */
31: stw     r8, 4(r3)
    eieio
    stw     r7, 0(r3)
    sync
    li      r3, 0
    blr
8:  stwcx.  r6, 0, r8               /* drop the reservation */
9:  li      r3, 1
    blr

/* Stack overflow: continue on the emergency stack (real mode). */
stack_overflow_prolog:
    lis     r1, emergency_stack_base@ha
    addis   r1, r1, -KERNELBASE@h
    lwz     r1, emergency_stack_base@l(r1)
    addi    r1, r1, THREAD_SIZE - INT_FRAME_SIZE
    lis     r11, body_stack_overflow@h
    ori     r11, r11, body_stack_overflow@l
    mtspr   SPRN_SRR0, r11
    li      r11, MSR_KERNEL & ~MSR_RI
    mtspr   SPRN_SRR1, r11
    mfspr   r11, SPRN_SPRG2
    rfi

/* ---------------------------------------------------------------------
 * Early start (Part of the head; real mode or whatever the loader left).
 */
early_start:
    mr      r31, r3                 /* the tree */
    bl      run_offset_get
    mr      r30, r3                 /* relocation offset */
    /* Clear the zero-initialised data before any C++ runs (its stack is there). */
    lis     r3, __bss_start@ha
    addi    r3, r3, __bss_start@l
    add     r3, r3, r30
    lis     r4, __bss_stop@ha
    addi    r4, r4, __bss_stop@l
    add     r4, r4, r30
    li      r0, 0
1:  cmplw   r3, r4
    bge     2f
    stw     r0, 0(r3)
    addi    r3, r3, 4
    b       1b
2:  lis     r1, init_stack@ha
    addi    r1, r1, init_stack@l
    add     r1, r1, r30
    addi    r1, r1, THREAD_SIZE - STACK_FRAME_OVERHEAD
    stw     r0, 0(r1)
    mr      r3, r30
    bl      early_cpu_setup         /* identifies, applies fix-ups */
    /*
     * Physical run address.  Entered with translation on, the run address
     * is one of the loader's mirrors of RAM (0x80000000 cached and
     * 0xc0000000 uncached for MEM1, 0x90000000/0xd0000000 for MEM2), whose
     * physical address is the run address with its top two bits clear.
     */
    clrlwi  r29, r3, 2

    /* Translation off. */
    mfmsr   r3
    andi.   r0, r3, MSR_IR | MSR_DR
    beq     1f
    rlwinm  r3, r3, 0, 28, 25       /* clear IR and DR */
    addi    r4, r29, 1f - kernel_entry
    mtspr   SPRN_SRR0, r4
    mtspr   SPRN_SRR1, r3
    rfi
1:  /* From here on the relocation offset and the stack are physical. */
    addis   r30, r29, -KERNELBASE@h
    clrlwi  r1, r1, 2
    bl      bats_clear
    lis     r3, 0x0040              /* 0x3ff000 down to 0 */
3:  addi    r3, r3, -0x1000
    tlbie   r3
    cmpwi   r3, 0
    bne     3b
    sync

    /* Initial BAT: 256 MiB at 0xc0000000 to physical 0. */
    lis     r11, 0xc000
    ori     r11, r11, 0x1ffe
    li      r8, 2
    mtspr   SPRN_IBAT0U + 1, r8
    mtspr   SPRN_IBAT0U, r11
    mtspr   SPRN_DBAT0U + 1, r8
    mtspr   SPRN_DBAT0U, r11
    isync

    /* Segments: user 0-10 VSID n*0x111; kernel 11-15 the same with Kp. */
    li      r3, 0
    li      r4, 0
4:  cmpwi   r3, 11
    mr      r5, r4
    blt     5f
    oris    r5, r5, 0x2000
5:  rlwinm  r6, r3, 28, 0xf0000000
    mtsrin  r5, r6
    addi    r4, r4, 0x111
    addi    r3, r3, 1
    cmpwi   r3, 16
    blt     4b
    isync

    /* Early hash table: 64 KiB, mask 0. */
    lis     r3, KERNELBASE@h
    li      r4, 1024
    mtctr   r4
6:  tlbie   r3
    addi    r3, r3, 0x1000
    bdnz    6b
    sync
    lis     r3, early_hash@ha
    addi    r3, r3, early_hash@l
    addis   r3, r3, -KERNELBASE@h
    mtspr   SPRN_SDR1, r3

    /* Early I/O BAT: DBAT1 maps the Hollywood block for the debug console. */
    lis     r11, 0xfffe
    ori     r11, r11, 0x0002
    lis     r8, 0x0d00
    ori     r8, r8, 0x002a
    mtspr   SPRN_DBAT0U + 3, r8
    mtspr   SPRN_DBAT0U + 2, r11
    isync

    /* Processor set-up for the boot processor, then the idle set-up. */
    mr      r3, r30
    bl      cpu_setup_call
    mfspr   r3, SPRN_HID0
    rlwinm  r3, r3, 0, 10, 8        /* clear nap */
    mtspr   SPRN_HID0, r3
    lis     r4, nap_save_msscr0@ha
    addi    r4, r4, nap_save_msscr0@l
    add     r4, r4, r30
    mfspr   r5, SPRN_MSSCR0
    stw     r5, 0(r4)
    mfspr   r5, SPRN_HID1
    stw     r5, 4(r4)

    /* Relocation: when not at physical 0, copy the image there. */
    cmpwi   r29, 0
    beq     8f
    li      r3, 0                   /* destination */
    mr      r4, r29                 /* source */
    li      r5, 0x4000
    li      r6, 0
    bl      image_copy_lines
    li      r0, 7f - kernel_entry   /* continue in the copy */
    mtctr   r0
    bctr
7:  li      r3, 0
    mr      r4, r29
    lis     r5, _end@ha
    addi    r5, r5, _end@l
    addis   r5, r5, -KERNELBASE@h
    li      r6, 0x4000
    bl      image_copy_lines
8:
    /* Translation on, into the boot thread. */
    lis     r3, start_here@h
    ori     r3, r3, start_here@l
    mtspr   SPRN_SRR0, r3
    mfmsr   r4
    ori     r4, r4, MSR_IR | MSR_DR | MSR_RI
    mtspr   SPRN_SRR1, r4
    rfi

/* run_offset_get: r3 = run address - link address of this code. */
    .globl run_offset_get
run_offset_get:
    mflr    r0
    bl      1f
1:  mflr    r3
    lis     r4, 1b@ha
    addi    r4, r4, 1b@l
    subf    r3, r4, r3
    mtlr    r0
    blr

/* bats_clear: zero all eight instruction and eight data BAT pairs. */
    .globl bats_clear
bats_clear:
    li      r0, 0
    .irp n, 0, 2, 4, 6
    mtspr   SPRN_IBAT0U + \n, r0
    mtspr   SPRN_IBAT0U + \n + 1, r0
    mtspr   SPRN_DBAT0U + \n, r0
    mtspr   SPRN_DBAT0U + \n + 1, r0
    mtspr   SPRN_IBAT4U + \n, r0
    mtspr   SPRN_IBAT4U + \n + 1, r0
    mtspr   SPRN_DBAT4U + \n, r0
    mtspr   SPRN_DBAT4U + \n + 1, r0
    .endr
    isync
    blr

/* bats_load: the 16 BAT pairs from the shadow table (translation off). */
    .globl bats_load
bats_load:
    lis     r3, bat_shadow@ha
    addi    r3, r3, bat_shadow@l
    addis   r3, r3, -KERNELBASE@h
    li      r0, 0
.macro LOAD_BAT n, ispr, dspr
    lwz     r4, (\n * 16 + 0)(r3)
    lwz     r5, (\n * 16 + 4)(r3)
    lwz     r6, (\n * 16 + 8)(r3)
    lwz     r7, (\n * 16 + 12)(r3)
    mtspr   \ispr, r0
    mtspr   \ispr + 1, r5
    mtspr   \ispr, r4
    mtspr   \dspr, r0
    mtspr   \dspr + 1, r7
    mtspr   \dspr, r6
.endm
    LOAD_BAT 0, SPRN_IBAT0U, SPRN_DBAT0U
    LOAD_BAT 1, SPRN_IBAT0U + 2, SPRN_DBAT0U + 2
    LOAD_BAT 2, SPRN_IBAT0U + 4, SPRN_DBAT0U + 4
    LOAD_BAT 3, SPRN_IBAT0U + 6, SPRN_DBAT0U + 6
    LOAD_BAT 4, SPRN_IBAT4U, SPRN_DBAT4U
    LOAD_BAT 5, SPRN_IBAT4U + 2, SPRN_DBAT4U + 2
    LOAD_BAT 6, SPRN_IBAT4U + 4, SPRN_DBAT4U + 4
    LOAD_BAT 7, SPRN_IBAT4U + 6, SPRN_DBAT4U + 6
    isync
    blr

/*
 * image_copy_lines(dest r3, src r4, end r5, offset r6): copies 32-byte
 * lines from src+offset to dest+offset until offset reaches end, cleaning
 * each data line and invalidating the instruction line.  Returns r3 = the
 * next offset.
 */
    .globl image_copy_lines
image_copy_lines:
1:  li      r0, 8
    mtctr   r0
2:  lwzx    r0, r4, r6
    stwx    r0, r3, r6
    addi    r6, r6, 4
    bdnz    2b
    add     r7, r3, r6
    addi    r7, r7, -4
    dcbst   0, r7
    sync
    icbi    0, r7
    cmplw   r6, r5
    blt     1b
    sync
    isync
    mr      r3, r6
    blr

/* bats_update: reload the BATs from the shadow with translation off. */
    .globl bats_update
bats_update:
    mflr    r9
    mfmsr   r8
    bl      1f
1:  mflr    r10
    addi    r10, r10, 2f - 1b
    addis   r10, r10, -KERNELBASE@h
    li      r11, 0
    ori     r11, r11, MSR_IR | MSR_DR | MSR_EE
    andc    r11, r8, r11
    mtspr   SPRN_SRR0, r10
    mtspr   SPRN_SRR1, r11
    rfi
2:  bl      bats_clear
    bl      bats_load
    mtspr   SPRN_SRR0, r9
    mtspr   SPRN_SRR1, r8
    rfi

/* mmu_load_state: TLB flush, SDR1 from the hash table, BATs (real mode). */
    .globl mmu_load_state
mmu_load_state:
    mflr    r12
    lis     r3, 0x0040
1:  addi    r3, r3, -0x1000
    tlbie   r3
    cmpwi   r3, 0
    bne     1b
    sync
    lis     r3, htab@ha
    addi    r3, r3, htab@l
    addis   r3, r3, -KERNELBASE@h
    lwz     r3, HTAB_SDR1(r3)
    mtspr   SPRN_SDR1, r3
    bl      bats_clear
    bl      bats_load
    mtlr    r12
    blr

/* ---------------------------------------------------------------------
 * The boot thread, translation on.
 */
start_here:
    lis     r2, init_task@ha
    addi    r2, r2, init_task@l
    addi    r4, r2, TASK_THREAD
    addis   r4, r4, -KERNELBASE@h
    mtspr   SPRN_SPRG3, r4

    /* SDR1 in the software-TLB form until the hash table value replaces it. */
    lis     r4, swapper_pg_dir@ha
    addi    r4, r4, swapper_pg_dir@l
    addis   r4, r4, -KERNELBASE@h
    rotlwi  r4, r4, 4
    lis     r5, 0xffff
    ori     r5, r5, 0x01ff
    and     r4, r4, r5
    mtspr   SPRN_SDR1, r4

    lis     r1, init_stack@ha
    addi    r1, r1, init_stack@l
    addi    r1, r1, THREAD_SIZE - STACK_FRAME_OVERHEAD
    li      r0, 0
    stw     r0, 0(r1)

    li      r3, 0
    mr      r4, r31
    bl      boot_machine_setup
    bl      cpu_setup_save
    bl      mmu_boot_setup
    bl      mmu_hash_patch

    /* Translation off, load the final MMU state, enter kernel_generic_start. */
    bl      1f
1:  mflr    r3
    addi    r3, r3, 2f - 1b
    addis   r3, r3, -KERNELBASE@h
    li      r4, MSR_ME | MSR_RI
    mtspr   SPRN_SRR0, r3
    mtspr   SPRN_SRR1, r4
    rfi
2:  bl      mmu_load_state
    lis     r3, kernel_generic_start@h
    ori     r3, r3, kernel_generic_start@l
    li      r4, MSR_KERNEL
    mtspr   SPRN_SRR0, r3
    mtspr   SPRN_SRR1, r4
    rfi

/* The early hash table lives in init data; 64 KiB aligned. */
    .section .init.data.early_hash, "aw"
    .balign 65536
    .globl early_hash
early_hash:
    .space 65536

    .data
    .globl nap_save_msscr0, nap_save_hid1
nap_save_msscr0: .long 0
nap_save_hid1:   .long 0
