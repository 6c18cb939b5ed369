/*
 * The hand-over to a kexec image, copied into the image's control page and
 * called there with r3 = the entry-list head, r4 = the control page's
 * physical address, r5 = the entry point.  It leaves translation, walks the
 * entry list putting every source page at its destination (each word
 * written back and its instruction-cache block dropped, so the new code is
 * coherent), and enters the image with r3 = SPR 1023, r4 = the entry.
 * Position independent: only relative branches.
 */
#include "ppc_asm.h"

    .text
    .balign 4
    .globl kexec_relocate_start
kexec_relocate_start:
    li      r0, 0x1002              /* machine check and recoverable; no translation */
    mtsrr1  r0
    addi    r0, r4, 32              /* the copy's real-mode part */
    mtsrr0  r0
    rfi
    .space  32 - (. - kexec_relocate_start)

    addi    r1, r4, 0xff8
    li      r0, 0
    stw     r0, 0(r1)
    mr      r9, r3                  /* the current entry */
    li      r10, 0                  /* the current destination */
    li      r11, 0                  /* where the current entry was read */
.Lwalk:
    rlwinm  r12, r9, 0, 0, 19       /* its page */
    andi.   r0, r9, 0x1             /* destination */
    beq     1f
    mr      r10, r12
    b       .Ladvance
1:  andi.   r0, r9, 0x2             /* indirection */
    beq     2f
    mr      r11, r12
    b       .Lload
2:  andi.   r0, r9, 0x4             /* done */
    bne     .Ldone
    andi.   r0, r9, 0x8             /* source */
    beq     .Ladvance
    li      r0, 1024
    mtctr   r0
    addi    r12, r12, -4
3:  lwzu    r0, 4(r12)
    stw     r0, 0(r10)
    dcbst   0, r10
    sync
    icbi    0, r10
    addi    r10, r10, 4
    bdnz    3b
.Ladvance:
    addi    r11, r11, 4
.Lload:
    lwz     r9, 0(r11)
    b       .Lwalk
.Ldone:
    isync
    sync
    mfspr   r3, 1023
    mr      r4, r5
    mtctr   r5
    bctrl
4:  b       4b
    .space  200 - (. - kexec_relocate_start)
    .globl kexec_relocate_end
kexec_relocate_end:
