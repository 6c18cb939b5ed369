/* Register names and fix-up section macros for the assembly files. */
#pragma once
#define r0 %r0
#define r1 %r1
#define r2 %r2
#define r3 %r3
#define r4 %r4
#define r5 %r5
#define r6 %r6
#define r7 %r7
#define r8 %r8
#define r9 %r9
#define r10 %r10
#define r11 %r11
#define r12 %r12
#define r13 %r13
#define r14 %r14
#define r15 %r15
#define r16 %r16
#define r17 %r17
#define r18 %r18
#define r19 %r19
#define r20 %r20
#define r21 %r21
#define r22 %r22
#define r23 %r23
#define r24 %r24
#define r25 %r25
#define r26 %r26
#define r27 %r27
#define r28 %r28
#define r29 %r29
#define r30 %r30
#define r31 %r31

/* CPU feature bits tested by fix-up sections. */
#define CPU_FTR_FPU_UNAVAILABLE 0x00000800

/*
 * A feature section: the instructions between BEGIN_FTR_SECTION and
 * FTR_SECTION_ELSE_NOP(mask) stay when the processor has every bit of mask,
 * and become no-operations otherwise.  Entry: mask, value, then the section
 * and the (empty) alternative as offsets from the entry.
 */
#define BEGIN_FTR_SECTION 97:
#define FTR_SECTION_ELSE_NOP(msk)                                               \
98:                                                                             \
    .pushsection __ftr_fixup, "a";                                              \
    .balign 4;                                                                  \
99: .long msk;                                                                  \
    .long msk;                                                                  \
    .long 97b - 99b;                                                            \
    .long 98b - 99b;                                                            \
    .long 0;                                                                    \
    .long 0;                                                                    \
    .popsection

/* An exception-table entry: the instruction at `insn` may fault; resume at `fixup`. */
#define EX_TABLE(insn, fixup)                                                   \
    .pushsection __ex_table, "a";                                               \
    .balign 4;                                                                  \
    .long (insn) - .;                                                           \
    .long (fixup) - .;                                                          \
    .popsection
