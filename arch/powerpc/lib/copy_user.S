/*
 * Copies that may fault on user memory.  Every load and store of user
 * memory has an exception-table entry; the fix-up returns the number of
 * bytes not processed.
 */
#include "../kernel/ppc_asm.h"

    .text
/* user_copy_raw(dest r3, src r4, n r5): bytes NOT copied in r3. */
    .globl user_copy_raw
user_copy_raw:
    cmpwi   r5, 0
    beq     2f
1:
10: lbz     r0, 0(r4)
11: stb     r0, 0(r3)
    addi    r4, r4, 1
    addi    r3, r3, 1
    addic.  r5, r5, -1
    bne     1b
2:  li      r3, 0
    blr
90: mr      r3, r5
    blr
    EX_TABLE(10b, 90b)
    EX_TABLE(11b, 90b)

/* __arch_clear_user(dest r3, n r4): bytes NOT cleared in r3. */
    .globl __arch_clear_user
__arch_clear_user:
    cmpwi   r4, 0
    beq     2f
    li      r0, 0
1:
20: stb     r0, 0(r3)
    addi    r3, r3, 1
    addic.  r4, r4, -1
    bne     1b
2:  li      r3, 0
    blr
91: mr      r3, r4
    blr
    EX_TABLE(20b, 91b)
