/*
 * Expansion of 1-bit image rows into 16-bit pixels for drawing text on
 * framebuffers in memory.
 */
#include "../kernel/ppc_asm.h"

    .text

/* The four words of image byte \b (the register is clobbered). */
.macro byte_words b
    rlwinm  \b, \b, 4, 20, 27      /* byte * 16 */
    lwzx    r29, r9, \b
    lwzx    r30, r10, \b
    lwzx    r31, r25, \b
    lwzx    \b, r26, \b
    stwu    r29, 16(r3)
    stw     r30, 4(r3)
    stw     r31, 8(r3)
    stw     \b, 12(r3)
.endm

/*
 * expand_mono16_rows(dst r3, line r4, src r5, pitch r6, rows r7, bytes r8,
 *                    words r9)
 * Each of the rows has bytes image bytes (most significant bit leftmost)
 * at src, rows pitch apart, and becomes 8 * bytes pixels, two a word, at
 * the word-aligned dst, rows line bytes apart: image byte b is the four
 * words at words + 16 * b.  Bytes go in pairs: two empty bytes, common in
 * glyph rows, are eight stores of the first word without a table lookup.
 */
    .globl expand_mono16_rows
expand_mono16_rows:
    cmplwi  r7, 0
    beqlr
    cmplwi  r8, 0
    beqlr
    stwu    r1, -48(r1)
    stw     r25, 20(r1)
    stw     r26, 24(r1)
    stw     r27, 28(r1)
    stw     r28, 32(r1)
    stw     r29, 36(r1)
    stw     r30, 40(r1)
    stw     r31, 44(r1)
    addi    r10, r9, 4              /* the words' four columns */
    addi    r25, r9, 8
    addi    r26, r9, 12
    lwz     r11, 0(r9)              /* the background pair */
    slwi    r12, r8, 4
    subf    r4, r12, r4             /* from a row's end to the next row */
    subf    r6, r8, r6
    addi    r3, r3, -16             /* both pointers are pre-incremented */
    addi    r5, r5, -1
    srwi.   r28, r8, 1              /* pairs a row */
    beq     6f
    andi.   r27, r8, 1
    cmpwi   cr1, r27, 0             /* cr1: no odd byte at the end */
1:  mtctr   r28
2:  lbz     r0, 1(r5)
    lbzu    r12, 2(r5)
    or.     r29, r0, r12
    beq     3f
    byte_words r0
    byte_words r12
    bdnz    2b
4:  beq     cr1, 5f
    lbzu    r0, 1(r5)
    byte_words r0
5:  add     r3, r3, r4
    add     r5, r5, r6
    addic.  r7, r7, -1
    bne     1b
7:  lwz     r25, 20(r1)
    lwz     r26, 24(r1)
    lwz     r27, 28(r1)
    lwz     r28, 32(r1)
    lwz     r29, 36(r1)
    lwz     r30, 40(r1)
    lwz     r31, 44(r1)
    addi    r1, r1, 48
    blr
3:  stwu    r11, 16(r3)
    stw     r11, 4(r3)
    stw     r11, 8(r3)
    stw     r11, 12(r3)
    stwu    r11, 16(r3)
    stw     r11, 4(r3)
    stw     r11, 8(r3)
    stw     r11, 12(r3)
    bdnz    2b
    b       4b
6:  lbzu    r0, 1(r5)               /* rows of one byte */
    byte_words r0
    add     r3, r3, r4
    add     r5, r5, r6
    addic.  r7, r7, -1
    bne     6b
    b       7b

/* Four glyph rows from r11 + off down the column at r12. */
.macro four_rows off
    lbz     r0, \off(r11)
    lbz     r29, \off+1(r11)
    lbz     r30, \off+2(r11)
    lbz     r31, \off+3(r11)
    stbux   r0, r12, r4
    stbux   r29, r12, r4
    stbux   r30, r12, r4
    stbux   r31, r12, r4
.endm

/*
 * pack_byte_glyphs(dst r3, pitch r4, cells r5, n r6, rows r7, font r8,
 *                  per r9, mask r10)
 * Glyphs one byte wide side by side: the glyph of each of the n cells
 * (cell & mask, every such index being in the font; per bytes a glyph)
 * gives its first rows bytes to one column of dst, rows pitch apart.
 * Sixteen rows, the common glyph height, go without a loop.
 */
    .globl pack_byte_glyphs
pack_byte_glyphs:
    cmplwi  r6, 0
    beqlr
    cmplwi  r7, 0
    beqlr
    stwu    r1, -32(r1)
    stw     r27, 12(r1)
    stw     r28, 16(r1)
    stw     r29, 20(r1)
    stw     r30, 24(r1)
    stw     r31, 28(r1)
    subf    r3, r4, r3              /* stores are pre-incremented by pitch */
    addi    r5, r5, -2
    cmplwi  r7, 16
    bne     1f
8:  lhzu    r0, 2(r5)
    and     r0, r0, r10
    mullw   r0, r0, r9
    add     r11, r8, r0
    mr      r12, r3
    addi    r3, r3, 1
    four_rows 0
    four_rows 4
    four_rows 8
    four_rows 12
    addic.  r6, r6, -1
    bne     8b
    b       7f
1:  srwi    r28, r7, 2              /* rows in fours, and the rest */
    andi.   r27, r7, 3
2:  lhzu    r0, 2(r5)
    and     r0, r0, r10
    mullw   r0, r0, r9
    add     r11, r8, r0
    mr      r12, r3
    addi    r3, r3, 1
    cmplwi  r28, 0
    beq     4f
    mtctr   r28
3:  four_rows 0
    addi    r11, r11, 4
    bdnz    3b
4:  cmplwi  r27, 0
    beq     6f
    mtctr   r27
5:  lbz     r0, 0(r11)
    addi    r11, r11, 1
    stbux   r0, r12, r4
    bdnz    5b
6:  addic.  r6, r6, -1
    bne     2b
7:  lwz     r27, 12(r1)
    lwz     r28, 16(r1)
    lwz     r29, 20(r1)
    lwz     r30, 24(r1)
    lwz     r31, 28(r1)
    addi    r1, r1, 32
    blr
