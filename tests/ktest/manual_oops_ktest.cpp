// A deliberate bad kernel access: the oops report, then the configured
// stop ("oops=panic" panics, and halting this console restarts it).
#include <orvex/ktest.h>
#include <asm/mmu.h>
#include <orvex/sched.h>
#include <orvex/vmalloc.h>

KTEST(manual_oops, bad_kernel_access) {
    volatile unsigned long* p = (volatile unsigned long*)0x10;
    (void)*p;
    KT_CHECK(false);  // not reached
}

// An exception taken with the stack pointer just below the stack: the
// prologue sees it and continues on the emergency stack.
KTEST(manual_stack_overflow, exception_below_the_stack) {
    unsigned long below = (unsigned long)current->stack - 1;
    __asm__ __volatile__("mr 1, %0\n\ttwi 31, 0, 0" ::"r"(below) : "memory");
    KT_CHECK(false);  // not reached
}

// Mapping over a present kernel page-table entry is a bug, also when the
// entry maps frame 0.
KTEST(manual_page_map, remap_of_a_present_entry) {
    void* v = vmalloc(PAGE_SIZE);
    KT_ASSERT(v != nullptr);
    kernel_page_unmap((unsigned long)v);
    KT_CHECK_EQ(kernel_page_map((unsigned long)v, 0, _PAGE_KERNEL), 0);
    kernel_page_map((unsigned long)v, 0, _PAGE_KERNEL);
    KT_CHECK(false);  // not reached
}
