# Entry and exception vectors of the end-to-end test guest.

    .section .text.start, "ax"
    .globl _start
_start:
    # Like the boot wrapper: the loader may enter at the cached mirror
    # 0x80800000 with translation on; continue at the physical address in
    # real mode.
    mfmsr   %r3
    li      %r4, 0x30
    andc    %r3, %r3, %r4
    bl      1f
1:  mflr    %r4
    clrlwi  %r4, %r4, 3
    addi    %r4, %r4, (real_mode - 1b)
    mtsrr0  %r4
    mtsrr1  %r3
    rfi
real_mode:
    lis     %r1, __stack_top@ha
    addi    %r1, %r1, __stack_top@l
    li      %r0, 0
    stwu    %r0, -16(%r1)
    lis     %r3, __bss_start@ha
    addi    %r3, %r3, __bss_start@l
    lis     %r4, __bss_end@ha
    addi    %r4, %r4, __bss_end@l
1:  cmplw   %r3, %r4
    bge     2f
    stw     %r0, 0(%r3)
    addi    %r3, %r3, 4
    b       1b
2:  bl      guest_main
3:  b       3b

# Saves the volatile registers, calls exception(vector), restores, returns.
.macro VECTOR name, number
    .section .vector.\name, "ax"
    stwu    %r1, -80(%r1)
    stw     %r0, 8(%r1)
    mflr    %r0
    stw     %r0, 12(%r1)
    stw     %r3, 16(%r1)
    stw     %r4, 20(%r1)
    stw     %r5, 24(%r1)
    stw     %r6, 28(%r1)
    stw     %r7, 32(%r1)
    stw     %r8, 36(%r1)
    stw     %r9, 40(%r1)
    stw     %r10, 44(%r1)
    stw     %r11, 48(%r1)
    stw     %r12, 52(%r1)
    mfcr    %r0
    stw     %r0, 56(%r1)
    mfctr   %r0
    stw     %r0, 60(%r1)
    mfxer   %r0
    stw     %r0, 64(%r1)
    li      %r3, \number
    bl      exception
    lwz     %r0, 64(%r1)
    mtxer   %r0
    lwz     %r0, 60(%r1)
    mtctr   %r0
    lwz     %r0, 56(%r1)
    mtcr    %r0
    lwz     %r0, 12(%r1)
    mtlr    %r0
    lwz     %r0, 8(%r1)
    lwz     %r3, 16(%r1)
    lwz     %r4, 20(%r1)
    lwz     %r5, 24(%r1)
    lwz     %r6, 28(%r1)
    lwz     %r7, 32(%r1)
    lwz     %r8, 36(%r1)
    lwz     %r9, 40(%r1)
    lwz     %r10, 44(%r1)
    lwz     %r11, 48(%r1)
    lwz     %r12, 52(%r1)
    addi    %r1, %r1, 80
    rfi
.endm

    VECTOR external, 0x500
    VECTOR decrementer, 0x900
