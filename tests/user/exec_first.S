/* Reads the time base at its first instruction and writes it (two words,
   upper first) to the file named by argv[1]; the exec benchmark takes the
   time from the exec call to here. */
    .section .text
    .globl _start
_start:
    mftbu   20
    mftb    21
    stwu    1, -16(1)
    stw     20, 0(1)
    stw     21, 4(1)
    lwz     3, 24(1)            /* argv[1] */
    li      4, 0101             /* O_WRONLY | O_CREAT */
    li      5, 0644
    li      0, 5
    sc
    mr      22, 3
    mr      4, 1
    li      5, 8
    li      0, 4
    sc
    mr      3, 22
    li      0, 6
    sc
    li      3, 0
    li      0, 1
    sc
