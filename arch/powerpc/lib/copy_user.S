/*
 * Copies that may fault on user memory.  Every load and store of user
 * memory has an exception-table entry.  The line stage reads a whole
 * source line into registers before it stores any byte of it, so a fault
 * changes nothing past the bytes already copied; only a destination inside
 * the cacheable linear map is allocated with dcbz (after its source line
 * was read), never user, device or uncached memory.  A fault in the word
 * or line stage finishes the copy byte by byte from the last whole unit,
 * so the count of bytes not done that is returned is exact.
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
3:  srwi.   r7, r5, 5
    beq     words
    /* Each line's eight words pass through r24-r31, kept in a frame of
       our own; r12 = the destination's end, for a fault. */
    stwu    r1, -48(r1)
    stmw    r24, 16(r1)
    add     r12, r3, r5
    andi.   r5, r5, 31              /* left after the lines */
    cmpwi   cr6, r11, 0             /* cr6 eq: no touch */
    /* cr1 eq: the destination lines are not all in the cacheable window. */
    subf    r8, r5, r12             /* end of the lines */
    lis     r9, memset_line_zero_start@ha
    lwz     r10, memset_line_zero_start@l(r9)
    lwz     r9, memset_line_zero_start+4@l(r9)
    li      r6, 0
    cmplw   r3, r10
    blt     4f
    cmplw   r8, r9
    bgt     4f
    li      r6, 1
4:  cmpwi   cr1, r6, 0
    andi.   r0, r4, 3
    bne     lines_unaligned
    /* A word-aligned source: one load and one store multiple a line, an
       odd line first, then two lines a round. */
    andi.   r0, r7, 1
    beq     6f
    beq     cr6, 5f
    dcbt    r11, r4
5:
40: lmw     r24, 0(r4)
    beq     cr1, 5f
41: dcbz    0, r3
5:
42: stmw    r24, 0(r3)
    addi    r4, r4, 32
    addi    r3, r3, 32
6:  srwi.   r7, r7, 1
    beq     lines_done
    mtctr   r7
    addi    r10, r11, 32            /* touch distance of a round's second line */
    li      r9, 32
7:  dcbt    r11, r4
    dcbt    r10, r4
43: lmw     r24, 0(r4)
    beq     cr1, 5f
44: dcbz    0, r3
5:
45: stmw    r24, 0(r3)
46: lmw     r24, 32(r4)
    beq     cr1, 5f
47: dcbz    r9, r3
5:
48: stmw    r24, 32(r3)
    addi    r4, r4, 64
    addi    r3, r3, 64
    bdnz    7b
    b       lines_done
    /* Any other source: eight word loads a line. */
lines_unaligned:
    mtctr   r7
8:  beq     cr6, 5f
    dcbt    r11, r4
5:
50: lwz     r24, 0(r4)
51: lwz     r25, 4(r4)
52: lwz     r26, 8(r4)
53: lwz     r27, 12(r4)
54: lwz     r28, 16(r4)
55: lwz     r29, 20(r4)
56: lwz     r30, 24(r4)
57: lwz     r31, 28(r4)
    beq     cr1, 5f
58: dcbz    0, r3
5:
59: stmw    r24, 0(r3)
    addi    r4, r4, 32
    addi    r3, r3, 32
    bdnz    8b
lines_done:
    lmw     r24, 16(r1)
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

    /* A fault in the word stage: go on byte by byte. */
retry_bytes:
    cmplwi  r5, 0
    beq     done_zero
35: lbz     r0, 0(r4)
36: stb     r0, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       retry_bytes
    /* A fault in the line stage: from the start of the line (or round). */
retry_lines:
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
    EX_TABLE(31b, retry_bytes)
    EX_TABLE(32b, retry_bytes)
    EX_TABLE(33b, fault_exact)
    EX_TABLE(34b, fault_exact)
    EX_TABLE(35b, fault_exact)
    EX_TABLE(36b, fault_exact)
    EX_TABLE(40b, retry_lines)
    EX_TABLE(41b, retry_lines)
    EX_TABLE(42b, retry_lines)
    EX_TABLE(43b, retry_lines)
    EX_TABLE(44b, retry_lines)
    EX_TABLE(45b, retry_lines)
    EX_TABLE(46b, retry_lines)
    EX_TABLE(47b, retry_lines)
    EX_TABLE(48b, retry_lines)
    EX_TABLE(50b, retry_lines)
    EX_TABLE(51b, retry_lines)
    EX_TABLE(52b, retry_lines)
    EX_TABLE(53b, retry_lines)
    EX_TABLE(54b, retry_lines)
    EX_TABLE(55b, retry_lines)
    EX_TABLE(56b, retry_lines)
    EX_TABLE(57b, retry_lines)
    EX_TABLE(58b, retry_lines)
    EX_TABLE(59b, retry_lines)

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
 * bytes: byte stores.  Else the first word (bytes up to a word boundary
 * when it is not aligned: a word store across a page end may clear its
 * first part and fault on the rest), then (when the span from the
 * word-aligned start reaches 64 bytes) words to a line boundary, whole
 * lines (dcbz inside the cacheable window, eight word stores elsewhere:
 * user memory may be uncached), then the remaining words and bytes.
 */
    .globl __arch_clear_user
__arch_clear_user:
    add     r9, r3, r4              /* end */
    li      r0, 0
    cmplwi  r4, 4
    blt     5f
    andi.   r6, r3, 3
    bne     9f
40: stw     r0, 0(r3)               /* a fault here: nothing was cleared */
    addi    r3, r3, 4
    b       4f
9:
53: stb     r0, 0(r3)
    addi    r3, r3, 1
    andi.   r6, r3, 3
    bne     9b
4:  subf    r5, r3, r9
    cmplwi  r5, 64
    blt     3f
1:  andi.   r6, r3, 31
    beq     2f
41: stw     r0, 0(r3)
    addi    r3, r3, 4
    b       1b
2:  lis     r10, memset_line_zero_start@ha
    lwz     r11, memset_line_zero_start@l(r10)
    lwz     r10, memset_line_zero_start+4@l(r10)
    cmplw   r3, r11
    blt     7f
    cmplw   r9, r10
    bgt     7f
8:  subf    r5, r3, r9
    cmplwi  r5, 32
    blt     3f
42: dcbz    0, r3
    addi    r3, r3, 32
    b       8b
7:  subf    r5, r3, r9
    cmplwi  r5, 32
    blt     3f
    /* A line never spans pages: a fault here is on its first store. */
45: stw     r0, 0(r3)
46: stw     r0, 4(r3)
47: stw     r0, 8(r3)
48: stw     r0, 12(r3)
49: stw     r0, 16(r3)
50: stw     r0, 20(r3)
51: stw     r0, 24(r3)
52: stw     r0, 28(r3)
    addi    r3, r3, 32
    b       7b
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
    EX_TABLE(45b, 91b)
    EX_TABLE(46b, 91b)
    EX_TABLE(47b, 91b)
    EX_TABLE(48b, 91b)
    EX_TABLE(49b, 91b)
    EX_TABLE(50b, 91b)
    EX_TABLE(51b, 91b)
    EX_TABLE(52b, 91b)
    EX_TABLE(53b, 91b)
