/*
 * Memory and string primitives for the 750CL: word-sized steps, and for
 * whole pages 32-byte cache lines allocated with dcbz.
 */
#include "../kernel/ppc_asm.h"

    .text

/*
 * The cacheable window [start, end) in which memset may zero whole lines
 * with dcbz (cache-inhibited memory would take an alignment exception per
 * line); empty until the linear map of RAM is up.
 */
    .data
    .align  3                       /* both words under one @ha */
    .globl memset_line_zero_start
memset_line_zero_start:
    .long   0
    .globl memset_line_zero_end
memset_line_zero_end:
    .long   0
    .text

/*
 * memset(dest r3, c r4, n r5): returns dest.  Zeroing of 128 bytes or more
 * inside the line-zero window stores words up to a cache line, then
 * allocates whole lines zeroed with dcbz.
 */
    .globl memset
memset:
    rlwinm  r4, r4, 0, 24, 31
    rlwimi  r4, r4, 8, 16, 23
    rlwimi  r4, r4, 16, 0, 15
    mr      r6, r3
    add     r7, r3, r5
    cmplwi  r5, 4
    blt     3f
    stw     r4, 0(r6)               /* one word at dest, aligned or not */
    addi    r6, r6, 4
    rlwinm  r6, r6, 0, 0, 29
    rlwinm  r8, r7, 0, 0, 29
    cmplwi  r5, 128
    blt     5f
    cmpwi   r4, 0
    bne     5f
    lis     r9, memset_line_zero_start@ha
    lwz     r10, memset_line_zero_start@l(r9)
    lwz     r9, memset_line_zero_start+4@l(r9)
    cmplw   r3, r10
    blt     5f
    cmplw   r7, r9
    bgt     5f
6:  andi.   r0, r6, 31              /* words up to the first line */
    beq     7f
    stw     r4, 0(r6)
    addi    r6, r6, 4
    b       6b
7:  subf    r9, r6, r8              /* whole lines, four a step, then one */
    srwi    r10, r9, 5
    srwi.   r9, r9, 7
    beq     9f
    mtctr   r9
    li      r9, 32
    li      r11, 64
    li      r12, 96
8:  dcbz    0, r6
    dcbz    r9, r6
    dcbz    r11, r6
    dcbz    r12, r6
    addi    r6, r6, 128
    bdnz    8b
9:  andi.   r10, r10, 3
    beq     1f
    mtctr   r10
10: dcbz    0, r6
    addi    r6, r6, 32
    bdnz    10b
    b       1f
    /* Aligned words, eight a step while 32 bytes remain, then one. */
5:  subf    r9, r6, r8
    srwi.   r9, r9, 5
    beq     1f
    mtctr   r9
0:  stw     r4, 0(r6)
    stw     r4, 4(r6)
    stw     r4, 8(r6)
    stw     r4, 12(r6)
    stw     r4, 16(r6)
    stw     r4, 20(r6)
    stw     r4, 24(r6)
    stw     r4, 28(r6)
    addi    r6, r6, 32
    bdnz    0b
1:  cmplw   r6, r8
    bge     3f
    stw     r4, 0(r6)
    addi    r6, r6, 4
    b       1b
3:  cmplw   r6, r7
    bge     4f
    stb     r4, 0(r6)
    addi    r6, r6, 1
    b       3b
4:  blr

/* mem_fill_halfwords(dest r3, value r4, count r5): pairs as one word. */
    .globl mem_fill_halfwords
mem_fill_halfwords:
    rlwinm  r4, r4, 0, 16, 31
    rlwimi  r4, r4, 16, 0, 15
    srwi.   r6, r5, 1
    beq     2f
    mtctr   r6
    mr      r7, r3
1:  stw     r4, 0(r7)
    addi    r7, r7, 4
    bdnz    1b
    andi.   r0, r5, 1
    beqlr
    sth     r4, 0(r7)
    blr
2:  andi.   r0, r5, 1
    beqlr
    sth     r4, 0(r3)
    blr

/*
 * memcpy(dest r3, src r4, n r5): forward; from 8 bytes on the destination
 * is aligned to a word, then 8 bytes per step.  Returns dest.
 */
    .globl memcpy
memcpy:
    mr      r6, r3
    cmplwi  r5, 8
    blt     5f
1:  andi.   r0, r6, 3               /* align the destination */
    beq     2f
    lbz     r0, 0(r4)
    stb     r0, 0(r6)
    addi    r4, r4, 1
    addi    r6, r6, 1
    addi    r5, r5, -1
    b       1b
2:  srwi.   r0, r5, 5               /* four steps a round while 32 remain */
    beq     7f
    mtctr   r0
8:  lwz     r7, 0(r4)
    lwz     r8, 4(r4)
    stw     r7, 0(r6)
    stw     r8, 4(r6)
    lwz     r7, 8(r4)
    lwz     r8, 12(r4)
    stw     r7, 8(r6)
    stw     r8, 12(r6)
    lwz     r7, 16(r4)
    lwz     r8, 20(r4)
    stw     r7, 16(r6)
    stw     r8, 20(r6)
    lwz     r7, 24(r4)
    lwz     r8, 28(r4)
    stw     r7, 24(r6)
    stw     r8, 28(r6)
    addi    r4, r4, 32
    addi    r6, r6, 32
    bdnz    8b
    andi.   r5, r5, 31
7:  srwi.   r0, r5, 3
    beq     4f
    mtctr   r0
3:  lwz     r7, 0(r4)
    lwz     r8, 4(r4)
    stw     r7, 0(r6)
    stw     r8, 4(r6)
    addi    r4, r4, 8
    addi    r6, r6, 8
    bdnz    3b
    andi.   r5, r5, 7
4:  cmplwi  r5, 4
    blt     5f
    lwz     r7, 0(r4)
    stw     r7, 0(r6)
    addi    r4, r4, 4
    addi    r6, r6, 4
    addi    r5, r5, -4
5:  cmplwi  r5, 0
    beqlr
    mtctr   r5
6:  lbz     r0, 0(r4)
    stb     r0, 0(r6)
    addi    r4, r4, 1
    addi    r6, r6, 1
    bdnz    6b
    blr

/* memmove(dest r3, src r4, n r5): backwards when src lies below dest. */
    .globl memmove
memmove:
    cmplw   r4, r3
    bge     memcpy
    /* fall through */

/* memcpy_backward(dest r3, src r4, n r5): copies from the ends. */
    .globl memcpy_backward
memcpy_backward:
    add     r6, r3, r5              /* destination end */
    add     r4, r4, r5              /* source end */
    cmplwi  r5, 8
    blt     5f
1:  andi.   r0, r6, 3               /* align the destination end */
    beq     2f
    lbzu    r0, -1(r4)
    stbu    r0, -1(r6)
    addi    r5, r5, -1
    b       1b
2:  srwi.   r0, r5, 3
    beq     4f
    mtctr   r0
3:  lwz     r7, -4(r4)
    lwzu    r8, -8(r4)
    stw     r7, -4(r6)
    stwu    r8, -8(r6)
    bdnz    3b
    andi.   r5, r5, 7
4:  cmplwi  r5, 4
    blt     5f
    lwzu    r7, -4(r4)
    stwu    r7, -4(r6)
    addi    r5, r5, -4
5:  cmplwi  r5, 0
    beqlr
    mtctr   r5
6:  lbzu    r0, -1(r4)
    stbu    r0, -1(r6)
    bdnz    6b
    blr

/*
 * strlen(s r3): whole aligned words; the bytes before the string in the
 * first word are forced non-zero.  A word with a zero byte is found with
 * (w - 0x01010101) & ~w & 0x80808080, then its bytes are scanned.
 */
    .globl strlen
strlen:
    rlwinm  r4, r3, 0, 0, 29
    rlwinm  r5, r3, 3, 27, 28
    lwz     r6, 0(r4)
    li      r7, -1
    srw     r7, r7, r5
    not     r7, r7
    or      r6, r6, r7
    lis     r8, 0xfefe
    ori     r8, r8, 0xfeff
    lis     r9, 0x8080
    ori     r9, r9, 0x8080
1:  add     r10, r6, r8
    andc    r10, r10, r6
    and.    r10, r10, r9
    bne     2f
    lwzu    r6, 4(r4)
    b       1b
2:  cmplw   r4, r3                  /* scan from the later of word and string start */
    bge     3f
    mr      r4, r3
3:  lbz     r0, 0(r4)
    cmpwi   r0, 0
    beq     4f
    addi    r4, r4, 1
    b       3b
4:  subf    r3, r3, r4
    blr

/* strncmp(a r3, b r4, n r5). */
    .globl strncmp
strncmp:
    cmplwi  r5, 0
    beq     3f
    mtctr   r5
    addi    r3, r3, -1
    addi    r4, r4, -1
1:  lbzu    r6, 1(r3)
    lbzu    r7, 1(r4)
    cmplw   r6, r7
    bne     2f
    cmpwi   r6, 0
    beq     2f
    bdnz    1b
2:  subf    r3, r7, r6
    blr
3:  li      r3, 0
    blr

/* memchr(s r3, c r4, n r5): the first match or null. */
    .globl memchr
memchr:
    rlwinm  r4, r4, 0, 24, 31
    cmplwi  r5, 0
    beq     2f
    mtctr   r5
    addi    r3, r3, -1
1:  lbzu    r0, 1(r3)
    cmplw   r0, r4
    beqlr
    bdnz    1b
2:  li      r3, 0
    blr

/*
 * memcmp(a r3, b r4, n r5): words while equal (unsigned, so big-endian
 * order is byte order; a difference gives 1 or -1), then a halfword and a
 * byte (their difference).
 */
    .globl memcmp
memcmp:
    srwi.   r6, r5, 2
    beq     2f
    mtctr   r6
1:  lwz     r7, 0(r3)
    lwz     r8, 0(r4)
    addi    r3, r3, 4
    addi    r4, r4, 4
    cmplw   r7, r8
    bne     5f
    bdnz    1b
2:  andi.   r0, r5, 2
    beq     3f
    lhz     r7, 0(r3)
    lhz     r8, 0(r4)
    addi    r3, r3, 2
    addi    r4, r4, 2
    subf.   r0, r8, r7
    bne     6f
3:  andi.   r0, r5, 1
    beq     4f
    lbz     r7, 0(r3)
    lbz     r8, 0(r4)
    subf    r3, r8, r7
    blr
4:  li      r3, 0
    blr
5:  li      r3, 1
    bgtlr
    li      r3, -1
    blr
6:  mr      r3, r0
    blr

/*
 * copy_page(dest r3, src r4): 128 lines of 32 bytes; each destination line
 * is allocated with dcbz; source lines are touched four lines ahead.
 */
    .globl copy_page
copy_page:
    andi.   r0, r3, 31
    beq     1f
    trap                            /* destination must be line aligned */
1:  dcbt    0, r4
    li      r11, 32
    dcbt    r11, r4
    li      r11, 64
    dcbt    r11, r4
    li      r11, 96
    dcbt    r11, r4
    li      r0, 128
    mtctr   r0
    li      r9, 128                 /* touch offset: four lines ahead */
    li      r10, 124
2:  cmpwi   r10, 0
    ble     3f
    dcbt    r9, r4
    addi    r10, r10, -1
3:  dcbz    0, r3
    lwz     r5, 0(r4)
    lwz     r6, 4(r4)
    lwz     r7, 8(r4)
    lwz     r8, 12(r4)
    stw     r5, 0(r3)
    stw     r6, 4(r3)
    stw     r7, 8(r3)
    stw     r8, 12(r3)
    lwz     r5, 16(r4)
    lwz     r6, 20(r4)
    lwz     r7, 24(r4)
    lwz     r8, 28(r4)
    stw     r5, 16(r3)
    stw     r6, 20(r3)
    stw     r7, 24(r3)
    stw     r8, 28(r3)
    addi    r3, r3, 32
    addi    r4, r4, 32
    bdnz    2b
    blr
