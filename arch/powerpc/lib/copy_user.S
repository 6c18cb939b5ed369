/*
 * Copies that may fault on user memory.  Every load and store of user
 * memory has an exception-table entry.  The line stage allocates each
 * destination line with dcbz and touches the source ahead; a fault in the
 * word or line stage finishes the copy byte by byte from the last whole
 * unit, so the count of bytes not done that is returned is exact.
 */
#include "../kernel/ppc_asm.h"

    .text
/* user_copy_raw(dest r3, src r4, n r5): bytes NOT copied in r3. */
    .globl user_copy_raw
user_copy_raw:
    cmplwi  r5, 0
    beq     done_zero
    /* Stage 0: bytes until the destination is word aligned. */
0:  andi.   r0, r3, 3
    beq     1f
10: lbz     r0, 0(r4)
11: stb     r0, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addic.  r5, r5, -1
    bne     0b
    b       done_zero
    /* Then words until the destination is line aligned. */
1:  andi.   r0, r3, 31
    beq     2f
    cmplwi  r5, 4
    blt     bytes
12: lwz     r0, 0(r4)
13: stw     r0, 0(r3)
    addi    r4, r4, 4
    addi    r3, r3, 4
    addi    r5, r5, -4
    b       1b
    /* Stage 5: whole lines.  Touch distance: none under 64 bytes left,
       one line under 160, four lines otherwise. */
2:  li      r11, 0
    cmplwi  r5, 64
    blt     3f
    li      r11, 32
    cmplwi  r5, 160
    blt     3f
    li      r11, 128
3:  srwi.   r0, r5, 5
    beq     words
    mtctr   r0
    andi.   r10, r4, 3              /* a word-aligned source and two lines */
    bne     5f                      /* or more: eight words at a time */
    cmplwi  r0, 2
    bge     lines_multiple
5:  cmpwi   r11, 0
    beq     4f                      /* under 64 bytes: one line, no touch */
9:  dcbt    r11, r4
4:
14: dcbz    0, r3
15: lwz     r6, 0(r4)
16: lwz     r7, 4(r4)
17: lwz     r8, 8(r4)
18: lwz     r9, 12(r4)
19: stw     r6, 0(r3)
20: stw     r7, 4(r3)
21: stw     r8, 8(r3)
22: stw     r9, 12(r3)
23: lwz     r6, 16(r4)
24: lwz     r7, 20(r4)
25: lwz     r8, 24(r4)
26: lwz     r9, 28(r4)
27: stw     r6, 16(r3)
28: stw     r7, 20(r3)
29: stw     r8, 24(r3)
30: stw     r9, 28(r3)
    addi    r4, r4, 32
    addi    r3, r3, 32
    addi    r5, r5, -32
    bdnz    9b
    b       words

    /*
     * The line stage with each line's eight words moved by one load and
     * one store multiple through r24-r31 (kept in a frame of our own),
     * two lines a round.  r12 = the destination's end, for a fault.
     */
lines_multiple:
    stwu    r1, -48(r1)
    stmw    r24, 16(r1)
    add     r12, r3, r5
    andi.   r5, r5, 31              /* left after the lines */
    addi    r10, r11, 32            /* touch distance of a round's second line */
    li      r9, 32
    andi.   r8, r0, 1
    beq     6f
    dcbt    r11, r4                 /* an odd line first */
40: dcbz    0, r3
41: lmw     r24, 0(r4)
42: stmw    r24, 0(r3)
    addi    r4, r4, 32
    addi    r3, r3, 32
6:  srwi.   r0, r0, 1
    beq     8f
    mtctr   r0
7:  dcbt    r11, r4
43: dcbz    0, r3
44: lmw     r24, 0(r4)
45: stmw    r24, 0(r3)
    dcbt    r10, r4
46: dcbz    r9, r3
47: lmw     r24, 32(r4)
48: stmw    r24, 32(r3)
    addi    r4, r4, 64
    addi    r3, r3, 64
    bdnz    7b
8:  lmw     r24, 16(r1)
    addi    r1, r1, 48
    /* Stage 2: words, then bytes. */
words:
    cmplwi  r5, 4
    blt     bytes
31: lwz     r0, 0(r4)
32: stw     r0, 0(r3)
    addi    r4, r4, 4
    addi    r3, r3, 4
    addi    r5, r5, -4
    b       words
bytes:
    cmplwi  r5, 0
    beq     done_zero
33: lbz     r0, 0(r4)
34: stb     r0, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       bytes
done_zero:
    li      r3, 0
    blr

    /* A fault in the word or line stage: go on byte by byte. */
retry_bytes:
    cmplwi  r5, 0
    beq     done_zero
35: lbz     r0, 0(r4)
36: stb     r0, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       retry_bytes
    /* A fault in the multiple-word line stage: from the round's start. */
retry_multiple:
    subf    r5, r3, r12
    lmw     r24, 16(r1)
    addi    r1, r1, 48
    b       retry_bytes
    /* A fault on a single byte: that byte and the rest were not copied. */
fault_exact:
    mr      r3, r5
    blr

    EX_TABLE(10b, fault_exact)
    EX_TABLE(11b, fault_exact)
    EX_TABLE(12b, retry_bytes)
    EX_TABLE(13b, retry_bytes)
    EX_TABLE(14b, retry_bytes)
    EX_TABLE(15b, retry_bytes)
    EX_TABLE(16b, retry_bytes)
    EX_TABLE(17b, retry_bytes)
    EX_TABLE(18b, retry_bytes)
    EX_TABLE(19b, retry_bytes)
    EX_TABLE(20b, retry_bytes)
    EX_TABLE(21b, retry_bytes)
    EX_TABLE(22b, retry_bytes)
    EX_TABLE(23b, retry_bytes)
    EX_TABLE(24b, retry_bytes)
    EX_TABLE(25b, retry_bytes)
    EX_TABLE(26b, retry_bytes)
    EX_TABLE(27b, retry_bytes)
    EX_TABLE(28b, retry_bytes)
    EX_TABLE(29b, retry_bytes)
    EX_TABLE(30b, retry_bytes)
    EX_TABLE(31b, retry_bytes)
    EX_TABLE(32b, retry_bytes)
    EX_TABLE(33b, fault_exact)
    EX_TABLE(34b, fault_exact)
    EX_TABLE(35b, fault_exact)
    EX_TABLE(36b, fault_exact)
    EX_TABLE(40b, retry_multiple)
    EX_TABLE(41b, retry_multiple)
    EX_TABLE(42b, retry_multiple)
    EX_TABLE(43b, retry_multiple)
    EX_TABLE(44b, retry_multiple)
    EX_TABLE(45b, retry_multiple)
    EX_TABLE(46b, retry_multiple)
    EX_TABLE(47b, retry_multiple)
    EX_TABLE(48b, retry_multiple)

/* user_word_load(out r3, src r4): 0, or -14 when the load faults. */
    .globl user_word_load
user_word_load:
50: lwz     r5, 0(r4)
    stw     r5, 0(r3)
    li      r3, 0
    blr
word_fault:
    li      r3, -14
    blr
    EX_TABLE(50b, word_fault)

/*
 * __arch_clear_user(dest r3, n r4): bytes NOT cleared in r3.  Under 4
 * bytes: byte stores.  Else a first word, then (when the span from the
 * word-aligned start reaches 64 bytes) words to a line boundary, dcbz for
 * every whole line, then the remaining words and bytes.
 */
    .globl __arch_clear_user
__arch_clear_user:
    add     r9, r3, r4              /* end */
    li      r0, 0
    cmplwi  r4, 4
    blt     5f
40: stw     r0, 0(r3)               /* a fault here: nothing was cleared */
    addi    r3, r3, 4
    rlwinm  r3, r3, 0, 0, 29
    subf    r5, r3, r9
    cmplwi  r5, 64
    blt     3f
1:  andi.   r6, r3, 31
    beq     2f
41: stw     r0, 0(r3)
    addi    r3, r3, 4
    b       1b
2:  subf    r5, r3, r9
    cmplwi  r5, 32
    blt     3f
42: dcbz    0, r3
    addi    r3, r3, 32
    b       2b
3:  subf    r5, r3, r9
    cmplwi  r5, 4
    blt     5f
43: stw     r0, 0(r3)
    addi    r3, r3, 4
    b       3b
5:  cmplw   r3, r9
    bge     6f
44: stb     r0, 0(r3)
    addi    r3, r3, 1
    b       5b
6:  li      r3, 0
    blr
90: mr      r3, r4                  /* first store faulted */
    blr
91: subf    r3, r3, r9              /* dest + n - position */
    blr
    EX_TABLE(40b, 90b)
    EX_TABLE(41b, 91b)
    EX_TABLE(42b, 91b)
    EX_TABLE(43b, 91b)
    EX_TABLE(44b, 91b)
