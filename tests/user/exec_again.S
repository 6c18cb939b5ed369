/* Runs /ex/probe through execve with the arguments "/ex/probe" and the
   file named by its own argv[1], and no environment; exits with 99 when
   execve returns. */
    .section .text
    .globl _start
_start:
    lwz     9, 8(1)             /* argv[1] */
    lis     3, path@ha
    addi    3, 3, path@l
    lis     4, args@ha
    addi    4, 4, args@l
    stw     3, 0(4)
    stw     9, 4(4)
    lis     5, envs@ha
    addi    5, 5, envs@l
    li      0, 11
    sc
    li      3, 99
    li      0, 1
    sc

    .section .rodata
path:
    .asciz  "/ex/probe"

    .section .data
    .balign 4
args:
    .long   0, 0, 0
envs:
    .long   0
