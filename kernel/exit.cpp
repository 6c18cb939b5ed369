// The end of a task: a kernel thread whose function returned leaves here.
#include <orvex/least_form.h>
#include <orvex/panic.h>
#include <orvex/sched.h>

extern "C" __noreturn void kernel_thread_exit(long) { task_final_schedule(); }

LEAST_FORM(task_end_after_oops);
extern "C" void task_end_after_oops(long) { panic("Attempted to kill the idle task!"); }
