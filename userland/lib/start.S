/*
 * Program entry: the stack pointer points at argc, then the argument
 * pointers, a null, the environment pointers, a null and the auxiliary
 * vector.  The start-up code in C finds them from there.
 */
    .text
    .globl _start
    .type _start, @function
_start:
    mr      %r3, %r1
    clrrwi  %r1, %r1, 4         /* 16-byte aligned frame */
    li      %r0, 0
    stwu    %r0, -16(%r1)       /* end of the back chain */
    bl      __libc_start
1:  b       1b

/* The error leg of every call wrapper: r3 holds the error number. */
    .globl __syscall_error
    .type __syscall_error, @function
__syscall_error:
    lis     %r4, errno@ha
    stw     %r3, errno@l(%r4)
    li      %r3, -1
    blr
