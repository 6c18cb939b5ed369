/* A core-dump pipe helper: writes its argv[1] and argv[2] and a newline
   to /cdp.out, then copies its standard input there until the end. */
    .section .text
    .globl _start
_start:
    mr      31, 1
    lis     3, path@ha
    addi    3, 3, path@l
    li      4, 0x241            /* O_WRONLY | O_CREAT | O_TRUNC */
    li      5, 0644
    li      0, 5                /* open */
    sc
    bso     failed
    mr      30, 3
    lwz     3, 8(31)
    bl      put_string
    li      3, 32
    bl      put_char
    lwz     3, 12(31)
    bl      put_string
    li      3, 10
    bl      put_char
copy:
    li      3, 0
    lis     4, buf@ha
    addi    4, 4, buf@l
    li      5, 4096
    li      0, 3                /* read */
    sc
    bso     done
    cmpwi   3, 0
    ble     done
    mr      5, 3
    mr      3, 30
    lis     4, buf@ha
    addi    4, 4, buf@l
    li      0, 4                /* write */
    sc
    b       copy
done:
    li      3, 0
    li      0, 1
    sc
failed:
    li      3, 1
    li      0, 1
    sc

/* r3: a string, written without its terminator. */
put_string:
    mr      4, 3
    li      5, 0
1:  lbzx    6, 4, 5
    cmpwi   6, 0
    beq     2f
    addi    5, 5, 1
    b       1b
2:  mr      3, 30
    li      0, 4
    sc
    blr

/* r3: one byte. */
put_char:
    lis     4, one@ha
    addi    4, 4, one@l
    stb     3, 0(4)
    mr      3, 30
    li      5, 1
    li      0, 4
    sc
    blr

    .section .rodata
path:
    .asciz  "/cdp.out"

    .section .bss
    .balign 4
one:
    .space  4
buf:
    .space  4096
