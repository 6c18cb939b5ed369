/* A second thread (a clone sharing address space, files, handlers and the
   thread group) runs /ex/idcheck through execve while the leader waits in
   pause; exits with 98 when the clone fails and 99 when execve returns. */
    .section .text
    .globl _start
_start:
    lis     3, 0x0001           /* CLONE_THREAD */
    ori     3, 3, 0x0f00        /* CLONE_VM, CLONE_FS, CLONE_FILES, CLONE_SIGHAND */
    lis     4, stack_top@ha
    addi    4, 4, stack_top@l
    li      5, 0
    li      6, 0
    li      7, 0
    li      0, 120
    sc
    bso     failed
    cmpwi   3, 0
    beq     thread
leader:
    li      0, 29               /* pause */
    sc
    b       leader
thread:
    lis     3, path@ha
    addi    3, 3, path@l
    lis     4, args@ha
    addi    4, 4, args@l
    stw     3, 0(4)
    lis     5, envs@ha
    addi    5, 5, envs@l
    li      0, 11
    sc
    li      3, 99
    li      0, 234
    sc
failed:
    li      3, 98
    li      0, 234
    sc

    .section .rodata
path:
    .asciz  "/ex/idcheck"

    .section .data
    .balign 4
args:
    .long   0, 0
envs:
    .long   0

    .section .bss
    .balign 16
stack:
    .space  4096
stack_top:
    .space  64
