/*
 * Entry of the probe, the stand-in kernel of the boot tests.  Linked at
 * 0xc0000000 and entered at physical 0 with the wrapper's identity map:
 * map 0xc0000000 onto physical 0 first (BAT pair 4), then run at the link
 * address.  r3-r5 are the registers the wrapper passes.
 */
    .section .text.head, "ax"
    .globl _start
_start:
    bcl     20, 31, 1f
1:  mflr    %r17                /* 4 when entered at physical 0 */
    mfmsr   %r18
    lis     %r8, 0xc000
    ori     %r8, %r8, 0x01ff    /* 0xc0000000, 16 MiB, supervisor and user */
    li      %r9, 0x0002         /* physical 0, cached, read/write */
    mtspr   561, %r9            /* IBAT4L */
    mtspr   560, %r8            /* IBAT4U */
    mtspr   569, %r9            /* DBAT4L */
    mtspr   568, %r8            /* DBAT4U */
    lis     %r8, 0x8000
    ori     %r8, %r8, 0x01ff    /* and 0x80000000, the loader's cached mirror */
    mtspr   563, %r9            /* IBAT5L */
    mtspr   562, %r8            /* IBAT5U */
    mtspr   571, %r9            /* DBAT5L */
    mtspr   570, %r8            /* DBAT5U */
    isync
    lis     %r1, probe_stack_top@ha
    addi    %r1, %r1, probe_stack_top@l
    li      %r0, 0
    stwu    %r0, -16(%r1)
    mr      %r6, %r17
    mr      %r7, %r18
    lis     %r12, probe_main@ha
    addi    %r12, %r12, probe_main@l
    mtctr   %r12
    bctrl
2:  b       2b

/* probe_reenter(entry, r3, r5, ee): back into the wrapper, as the loader
 * would enter it, with MSR[EE] or'ed with ee (the decrementer pushed far
 * out first). */
    .text
    .globl probe_reenter
probe_reenter:
    mtctr   %r3
    mr      %r3, %r4
    li      %r4, 0
    lis     %r7, 0x7fff
    mtdec   %r7
    mfmsr   %r7
    or      %r7, %r7, %r6
    mtmsr   %r7
    bctr

    .section .bss.stack, "aw", @nobits
    .balign 16
    .space  16384
    .globl probe_stack_top
probe_stack_top:
