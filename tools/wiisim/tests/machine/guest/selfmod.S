# A guest that first runs a plain loop (the model's usual rate), then a
# loop that writes over a word of its own code on every pass, which throws
# the decoded and translated block away each time: the slowness report's
# test (slow_report.py).

    .section .text.start, "ax"
    .globl _start
_start:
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
    lis     %r3, 0x0800
    mtctr   %r3
plain:
    bdnz    plain
    lis     %r4, hot_word@ha
    addi    %r4, %r4, hot_word@l
    lwz     %r5, 0(%r4)
    .globl rewrite_loop
rewrite_loop:
    stw     %r5, 0(%r4)
hot_word:
    nop
    b       rewrite_loop
    .globl rewrite_end
rewrite_end:
