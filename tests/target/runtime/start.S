/*
 * Entry of a target unit-test program under the user-mode reference
 * emulator: the stack pointer is set up by the loader; clear the small-data
 * registers' users nothing, just call the runner and exit with its status.
 */
    .text
    .globl _start
_start:
    li      %r0, 0
    stwu    %r0, -16(%r1)       /* terminate the back chain */
    li      %r2, 0              /* no current task in test programs */
    bl      tap_run_all
    li      %r0, 1              /* exit */
    sc
1:  b       1b
