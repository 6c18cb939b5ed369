/*
 * Atomic operations on user futex words, with exception-table entries on
 * each user access: a fault returns -14 (the caller has page faults
 * disabled, so the fault handler only applies the fix-up).
 */
#include "../kernel/ppc_asm.h"

    .text
/* futex_user_cmpxchg(u32* found r3, user_ptr<u32> uaddr r4, old r5, new r6): 0 or -14.
   *found gets the value seen (equal to old when the store happened). */
    .globl futex_user_cmpxchg
futex_user_cmpxchg:
1:  lwarx   r7, 0, r4
    cmpw    r7, r5
    bne     3f
2:  stwcx.  r6, 0, r4
    bne-    1b
3:  stw     r7, 0(r3)
    li      r3, 0
    blr
4:  li      r3, -14
    blr
    EX_TABLE(1b, 4b)
    EX_TABLE(2b, 4b)

/* futex_user_read(u32* val r3, user_ptr<const u32> uaddr r4): 0 or -14. */
    .globl futex_user_read
futex_user_read:
5:  lwz     r7, 0(r4)
    stw     r7, 0(r3)
    li      r3, 0
    blr
6:  li      r3, -14
    blr
    EX_TABLE(5b, 6b)

/* futex_user_write(user_ptr<u32> uaddr r3, val r4): 0 or -14. */
    .globl futex_user_write
futex_user_write:
7:  stw     r4, 0(r3)
    li      r3, 0
    blr
8:  li      r3, -14
    blr
    EX_TABLE(7b, 8b)
