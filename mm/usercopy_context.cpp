// Where a copy to or from user memory may run.  A user page may be absent
// (never touched, dropped, or not yet read from its file): the copy then
// takes a page fault whose handler may sleep, which it can only do with
// preemption and interrupts on.  Under a spinlock, with interrupts off or
// preemption off, the fault handler serves no fault and the copy fails on
// the caller's own memory.  Every user copy that may fault passes through
// user_copy_context_check; the forms that mean not to fault raise the
// page-fault-disabled count first and are not reported.  A copy made where
// a fault cannot be taken is reported once per calling site, with the
// caller and a stack dump, so that the test runs find it on any path.
#include <orvex/irqflags.h>
#ifdef CONFIG_KTEST
#include <orvex/ktest.h>
#endif
#include <orvex/once.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {

constexpr int kSites = 32;
const void* reported[kSites];

// True for the first report of a site (the table full: always).
bool first_report(const void* caller) {
    for (const void*& slot : reported) {
        const void* seen = __atomic_load_n(&slot, __ATOMIC_RELAXED);
        if (seen == caller) return false;
        if (!seen) {
            const void* expected = nullptr;
            if (__atomic_compare_exchange_n(&slot, &expected, caller, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                return true;
            if (expected == caller) return false;
        }
    }
    return true;
}

}  // namespace

#ifdef CONFIG_KTEST
// Every copy that reached the check (the tests count their own).
extern "C" unsigned long user_copy_checks;
unsigned long user_copy_checks;
#endif

extern "C" void user_copy_context_check(const void* caller) {
#ifdef CONFIG_KTEST
    user_copy_checks++;
#endif
    if (current->pagefault_disabled) return;  // a copy that means not to fault
    if (oops_in_progress) return;
    int count = preempt_count();
    bool irqs_off = irqs_disabled();
#ifdef CONFIG_KTEST
    // The test runner masks interrupts around each case of its own accord.
    if (!count && current == ktest_masking_task) return;
#endif
    if (!count && !irqs_off) return;
    if (!first_report(caller)) return;
    printk(KERN_ERR "BUG: user copy where a fault cannot be taken: %pS (preempt count %#x, interrupts %s)\n",
           caller, count, irqs_off ? "off" : "on");
    dump_stack();
}
