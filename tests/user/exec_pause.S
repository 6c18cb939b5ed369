/* Waits in pause until a signal ends it. */
    .section .text
    .globl _start
_start:
    li      0, 29
    sc
    b       _start
