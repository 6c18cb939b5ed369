/* A position-independent program for the exec tests: copies its initial
   stack to the file named by argv[1] and exits with 42. */
    .section .text
    .globl _start
_start:
    mr      31, 1
    lwz     3, 8(31)
    li      4, 0101
    li      5, 0644
    li      0, 5
    sc
    mr      30, 3
    mr      4, 31
    lis     5, 0xafc0
    subf    5, 31, 5
    li      0, 4
    sc
    mr      3, 30
    li      0, 6
    sc
    li      3, 42
    li      0, 1
    sc
