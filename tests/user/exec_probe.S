/* A static program for the exec tests: checks its data and zero-filled
   data, copies its initial stack (from the stack pointer up to the stack's
   end) into the file named by argv[1], and exits with 42 when the data
   were right, 1 when not. */
    .section .text
    .globl _start
_start:
    mr      31, 1
    lis     9, word@ha
    lwz     10, word@l(9)
    lis     9, zeroed@ha
    lwz     11, zeroed@l(9)
    li      29, 1
    lis     12, 0x1234
    ori     12, 12, 0x5678
    cmpw    10, 12
    bne     1f
    cmpwi   11, 0
    bne     1f
    li      29, 42
1:  lwz     3, 8(31)            /* argv[1] */
    li      4, 0101             /* O_WRONLY | O_CREAT */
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
    mr      3, 29
    li      0, 1
    sc
    b       .

    .section .data
    .balign 4
word:
    .long   0x12345678

    .section .bss
    .balign 4
zeroed:
    .space  8192
