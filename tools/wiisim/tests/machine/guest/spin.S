# A guest that ends in a dead spin with interrupts off, for the debugger
# test: it leaves a marker word in memory first.

    .section .text.start, "ax"
    .globl _start
_start:
    # The loader may enter at the cached mirror with translation on:
    # continue at the physical address in real mode, interrupts off.
    mfmsr   %r3
    li      %r4, 0x30
    andc    %r3, %r3, %r4
    rlwinm  %r3, %r3, 0, 17, 15
    bl      1f
1:  mflr    %r4
    clrlwi  %r4, %r4, 3
    addi    %r4, %r4, (real_mode - 1b)
    mtsrr0  %r4
    mtsrr1  %r3
    rfi
real_mode:
    lis     %r4, 0x1234
    ori     %r4, %r4, 0x5678
    lis     %r5, spin_marker@ha
    stw     %r4, spin_marker@l(%r5)
    .globl spin_here
spin_here:
    b       spin_here

    .data
    .balign 4
    .globl spin_marker
spin_marker:
    .long   0
