/*
 * Kernel-to-kernel copies that may meet an unmapped address.  Unlike the
 * user copy there is no line stage: zeroing a destination line ahead of a
 * source that then faults would destroy live data.  Aligned copies move two
 * words at a time, then a word, a half-word and a byte; anything else goes
 * by half-words or bytes.  Every access has an exception-table entry and a
 * fault ends the copy.
 */
#include "../kernel/ppc_asm.h"

    .text
/* kernel_copy_units(dest r3, src r4, n r5): bytes NOT copied in r3. */
    .globl kernel_copy_units
kernel_copy_units:
    or      r0, r3, r4
    andi.   r0, r0, 3
    bne     unaligned
pairs:
    cmplwi  r5, 8
    blt     word
40: lwz     r6, 0(r4)
41: lwz     r7, 4(r4)
42: stw     r6, 0(r3)
43: stw     r7, 4(r3)
    addi    r4, r4, 8
    addi    r3, r3, 8
    addi    r5, r5, -8
    b       pairs
word:
    cmplwi  r5, 4
    blt     half
44: lwz     r6, 0(r4)
45: stw     r6, 0(r3)
    addi    r4, r4, 4
    addi    r3, r3, 4
    addi    r5, r5, -4
half:
    cmplwi  r5, 2
    blt     bytes
46: lhz     r6, 0(r4)
47: sth     r6, 0(r3)
    addi    r4, r4, 2
    addi    r3, r3, 2
    addi    r5, r5, -2
    b       half
unaligned:
    andi.   r0, r0, 1
    beq     half
bytes:
    cmplwi  r5, 0
    beq     copied
48: lbz     r6, 0(r4)
49: stb     r6, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       bytes
copied:
    li      r3, 0
    blr
faulted:
    mr      r3, r5
    blr

    EX_TABLE(40b, faulted)
    EX_TABLE(41b, faulted)
    EX_TABLE(42b, faulted)
    EX_TABLE(43b, faulted)
    EX_TABLE(44b, faulted)
    EX_TABLE(45b, faulted)
    EX_TABLE(46b, faulted)
    EX_TABLE(47b, faulted)
    EX_TABLE(48b, faulted)
    EX_TABLE(49b, faulted)

/* kernel_byte_nofault(dest r3, src r4): 0, or 1 when the read faulted. */
    .globl kernel_byte_nofault
kernel_byte_nofault:
50: lbz     r6, 0(r4)
    stb     r6, 0(r3)
    li      r3, 0
    blr
byte_faulted:
    li      r3, 1
    blr
    EX_TABLE(50b, byte_faulted)
