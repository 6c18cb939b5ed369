// The tracing access check runs under the target's task lock, which an
// exec holds while it changes the task's address space and credentials:
// a holder of the lock (faked here, as if preempted inside its update) is
// met by the check, which the debug lock reports, instead of the check
// reading the task's state half changed.
#include <orvex/ktest.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>

KTEST(ptrace_lock, access_check_takes_the_task_lock) {
    static task_struct other_holder;
    task_struct* t = current;
    unsigned long bugs = spin_bug_count;
    t->alloc_lock.rlock.owner = &other_holder;
    bool allowed = ptrace_access_allowed(t, PTRACE_MODE_READ_REALCREDS);
    bool met = spin_bug_count == bugs + 1;
    t->alloc_lock.rlock.owner = nullptr;
    KT_CHECK(allowed);  // the caller itself
    KT_CHECK(met);
    KT_CHECK(t->alloc_lock.rlock.owner == nullptr);
}
