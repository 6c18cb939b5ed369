// Signal state the scheduler and the sleeping locks test.
#include <orvex/least_form.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

// No signal is ever queued to a task's private set here.
extern "C" bool task_sigkill_pending(const task_struct*) { return false; }

// A fault signal is reported and left pending for the delivery on the way
// back to user mode.
LEAST_FORM(signal_force_fault);
extern "C" void signal_force_fault(int sig, int code, unsigned long addr) {
    printk(KERN_INFO "signal %d code %d addr %08lx to pid %d\n", sig, code, addr, current->pid);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
}
