/* What a program finds in its registers, written raw (big-endian words)
   to descriptor 1 for the processor suite to judge:
     1. at its first instruction: r0-r31, CTR, XER, LR, CR (36 words);
     2. around each call of the table below, 32 words: before the `sc`,
        then right after it, each as r0, r3-r12, CTR, XER, CR, 0, 0;
        r6-r12, CTR and XER are given marker values before each call;
     3. /proc/self/syscall read by a `read` that sets only r0 and r3-r5,
        so that its r6-r8 are what the call before it (the table's last,
        the open of that file) left there.
   Nothing runs before the first record: this is the entry point. */
    .section .text
    .globl _start
_start:
    stw     0, -160(1)
    stw     1, -156(1)
    stmw    2, -152(1)
    mfctr   3
    stw     3, -32(1)
    mfxer   3
    stw     3, -28(1)
    mflr    3
    stw     3, -24(1)
    mfcr    3
    stw     3, -20(1)
    li      0, 4                /* write(1, record, 144) */
    li      3, 1
    addi    4, 1, -160
    li      5, 144
    sc

    lis     31, calls@ha
    addi    31, 31, calls@l
    lis     30, records@ha
    addi    30, 30, records@l
    li      29, (calls_end - calls) / 28
1:  lis     28, 0x5a5a
    ori     28, 28, 0x00cc
    mtctr   28
    mfctr   28
    stw     28, 44(30)
    lis     28, 0x2000          /* CA, and a byte count of 7 */
    ori     28, 28, 7
    mtxer   28
    mfxer   28
    stw     28, 48(30)
    mfcr    28
    stw     28, 52(30)
    lwz     0, 0(31)
    lwz     3, 4(31)
    lwz     4, 8(31)
    lwz     5, 12(31)
    lwz     6, 16(31)
    lwz     7, 20(31)
    lwz     8, 24(31)
    lis     9, 0x5a5a
    ori     9, 9, 9
    lis     10, 0x5a5a
    ori     10, 10, 10
    lis     11, 0x5a5a
    ori     11, 11, 11
    lis     12, 0x5a5a
    ori     12, 12, 12
    stw     0, 0(30)
    stw     3, 4(30)
    stw     4, 8(30)
    stw     5, 12(30)
    stw     6, 16(30)
    stw     7, 20(30)
    stw     8, 24(30)
    stw     9, 28(30)
    stw     10, 32(30)
    stw     11, 36(30)
    stw     12, 40(30)
    sc
    stw     0, 64(30)
    stw     3, 68(30)
    stw     4, 72(30)
    stw     5, 76(30)
    stw     6, 80(30)
    stw     7, 84(30)
    stw     8, 88(30)
    stw     9, 92(30)
    stw     10, 96(30)
    stw     11, 100(30)
    stw     12, 104(30)
    mfctr   28
    stw     28, 108(30)
    mfxer   28
    stw     28, 112(30)
    mfcr    28
    stw     28, 116(30)
    addi    30, 30, 128
    addi    31, 31, 28
    addi    29, 29, -1
    cmpwi   29, 0
    bne     1b

    /* r3 is the descriptor of /proc/self/syscall; r6-r12 as the open left them. */
    mr      27, 3
    li      0, 3
    lis     4, text@ha
    addi    4, 4, text@l
    li      5, 255
    sc
    mr      26, 3
    li      0, 4                /* write(1, records, all of them) */
    li      3, 1
    lis     4, records@ha
    addi    4, 4, records@l
    subf    5, 4, 30
    sc
    cmpwi   26, 0
    ble     2f
    li      0, 4                /* write(1, text, what was read) */
    li      3, 1
    lis     4, text@ha
    addi    4, 4, text@l
    mr      5, 26
    sc
2:  li      0, 1
    li      3, 0
    sc
    b       .

    .section .data
    .balign 4
    /* number, r3-r8 */
calls:
    .long   20, 0, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008              /* getpid */
    .long   64, 0, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008              /* getppid */
    .long   24, 0, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008              /* getuid */
    .long   158, 0, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008             /* sched_yield */
    .long   6, -1, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008              /* close(-1): fails */
    .long   3, -1, buf, 16, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008           /* read(-1): fails */
    .long   4, 1, buf, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008             /* write of nothing */
    .long   45, 0, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008              /* brk(0) */
    .long   60, 022, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008            /* umask */
    .long   122, buf, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008           /* uname */
    .long   246, 1, buf, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008           /* clock_gettime */
    .long   43, buf, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008            /* times */
    .long   182, buf, 256, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008         /* getcwd */
    .long   5, path, 0, 0, 0x5a5a0006, 0x5a5a0007, 0x5a5a0008            /* open, last */
calls_end:
path:
    .asciz  "/proc/self/syscall"

    .section .bss
    .balign 4
records:
    .space  128 * 14
buf:
    .space  512
text:
    .space  256
