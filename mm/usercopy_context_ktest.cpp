// The report of a user copy made where no fault can be served: under a
// spinlock, with interrupts off and with preemption off each copy kind is
// reported once for its site, naming the caller; a copy that means not to
// fault (the page-fault-disabled count raised) and a copy in plain task
// context are not.  The addresses lie in no user mapping: the check comes
// before the copy, which then fails.  The harness's log judge passes over
// sites of this suite, whose names begin user_copy_context_ktest_.
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../tests/ktest/log_watch.h"

namespace {
DEFINE_SPINLOCK(ktest_lock);
const user_ptr<char> nowhere = user_ptr_from_addr<char>(0x1000);
}  // namespace

extern "C" {
__attribute__((noinline)) unsigned long user_copy_context_ktest_spinlock() {
    char b[4] = {};
    spinlock_guard g(&ktest_lock);
    return copy_to_user(nowhere, b, 4);
}
__attribute__((noinline)) unsigned long user_copy_context_ktest_irqs_off() {
    char b[4];
    irq_save_guard g;
    return copy_from_user(b, nowhere, 4);
}
__attribute__((noinline)) long user_copy_context_ktest_preempt_off() {
    char b[8];
    preempt_guard g;
    return strncpy_from_user(b, nowhere, 8);
}
__attribute__((noinline)) unsigned long user_copy_context_ktest_clear() {
    spinlock_guard g(&ktest_lock);
    return clear_user(nowhere, 4);
}
__attribute__((noinline)) unsigned long user_copy_context_ktest_nofault() {
    char b[4];
    spinlock_guard g(&ktest_lock);
    pagefault_disable_count();
    unsigned long left = copy_from_user(b, nowhere, 4);
    pagefault_enable_count();
    return left;
}
__attribute__((noinline)) unsigned long user_copy_context_ktest_task() {
    char b[4];
    return copy_from_user(b, nowhere, 4);
}
}

KTEST(user_copy_context, atomic_copies_are_reported_once_by_site) {
    ktest_log::log_watch w;
    KT_CHECK_EQ(user_copy_context_ktest_spinlock(), 4ul);
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: user_copy_context_ktest_spinlock+0x"), 1);
    KT_CHECK(strstr(w.last(), "(preempt count 0x1, interrupts "));
    // Interrupts on as in a system call, masked by the site alone.
    ktest_masking_task = nullptr;
    local_irq_enable();
    KT_CHECK_EQ(user_copy_context_ktest_irqs_off(), 4ul);
    local_irq_disable();
    ktest_masking_task = current;
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: user_copy_context_ktest_irqs_off+0x"), 1);
    KT_CHECK(strstr(w.last(), "(preempt count 0x0, interrupts off)"));
    KT_CHECK_EQ(user_copy_context_ktest_preempt_off(), -14l);
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: user_copy_context_ktest_preempt_off+0x"), 1);
    KT_CHECK(strstr(w.last(), "(preempt count 0x1, interrupts "));
    KT_CHECK_EQ(user_copy_context_ktest_clear(), 4ul);
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: user_copy_context_ktest_clear+0x"), 1);
    // A site is reported once.
    KT_CHECK_EQ(user_copy_context_ktest_spinlock(), 4ul);
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: "), 0);
}

KTEST(user_copy_context, copies_free_to_fault_or_meant_not_to_are_not_reported) {
    ktest_log::log_watch w;
    ktest_masking_task = nullptr;
    local_irq_enable();
    KT_CHECK_EQ(user_copy_context_ktest_nofault(), 4ul);
    KT_CHECK_EQ(user_copy_context_ktest_task(), 4ul);
    local_irq_disable();
    ktest_masking_task = current;
    KT_CHECK_EQ(w.count("BUG: user copy where a fault cannot be taken: "), 0);
}
