// A deliberate bad kernel access: the oops report, then the configured
// stop ("oops=panic" panics, and halting this console restarts it).
#include <orvex/ktest.h>
#include <orvex/sched.h>

KTEST(manual_oops, bad_kernel_access) {
    volatile unsigned long* p = (volatile unsigned long*)0x10;
    (void)*p;
    KT_CHECK(false);  // not reached
}

// An exception taken with the stack pointer just below the stack: the
// prologue sees it and continues on the emergency stack.
KTEST(manual_stack_overflow, exception_below_the_stack) {
    unsigned long below = (unsigned long)current->stack - 1;
    __asm__ __volatile__("mr 1, %0\n\ttw 31, 0, 0" ::"r"(below) : "memory");
    KT_CHECK(false);  // not reached
}
