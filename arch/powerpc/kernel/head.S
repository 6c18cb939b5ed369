/*
 * The first byte of the kernel image.  The boot wrapper jumps here at
 * physical 0 with the flattened device tree in r3 and r5 = 0.
 */
    .section .head.text, "ax"
    .globl kernel_entry
kernel_entry:
    nop
    nop
    nop
    cmpwi   %r5, 0
    beq     1f
    trap
1:  b       1b
