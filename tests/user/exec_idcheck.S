/* Exits with 7 when its process id equals its thread id (it is the only
   thread, the leader), else with 9. */
    .section .text
    .globl _start
_start:
    li      0, 20               /* getpid */
    sc
    mr      14, 3
    li      0, 207              /* gettid */
    sc
    cmpw    14, 3
    li      3, 9
    bne     out
    li      3, 7
out:
    li      0, 234
    sc
