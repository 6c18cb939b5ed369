// Signals in their least form: a fault signal is reported and left
// pending for the delivery on the way back to user mode.
#include <orvex/least_form.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

extern "C" {
LEAST_FORM(signal_force_fault);
void signal_force_fault(int sig, int code, unsigned long addr) {
    printk(KERN_INFO "signal %d code %d addr %08lx to pid %d\n", sig, code, addr, current->pid);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
}
}
