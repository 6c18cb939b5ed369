/* vfork; the child runs /ex/pause through execve, which lets the parent
   go on: it kills and reaps the child and exits with 5 (97 when the
   child's execve returned, 98 when vfork failed). */
    .section .text
    .globl _start
_start:
    li      0, 189              /* vfork */
    sc
    bso     failed
    cmpwi   3, 0
    beq     child
    mr      14, 3
    li      4, 9                /* kill(child, SIGKILL) */
    li      0, 37
    sc
    mr      3, 14               /* wait4(child, 0, 0, 0) */
    li      4, 0
    li      5, 0
    li      6, 0
    li      0, 114
    sc
    li      3, 5
    li      0, 234
    sc
child:
    lis     3, path@ha
    addi    3, 3, path@l
    lis     4, args@ha
    addi    4, 4, args@l
    stw     3, 0(4)
    li      5, 0
    li      0, 11
    sc
    li      3, 97
    li      0, 1                /* exit: the parent is still suspended */
    sc
failed:
    li      3, 98
    li      0, 234
    sc

    .section .rodata
path:
    .asciz  "/ex/pause"

    .section .data
    .balign 4
args:
    .long   0, 0
