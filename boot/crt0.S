/* Entry of the boot wrapper, started by the console's loader. */
    .section .text.head, "ax"
    .globl _start
_start:
    b       _start
