// The end of a task, in its least form: the boot thread is the only task
// and cannot end.
#include <orvex/least_form.h>
#include <orvex/panic.h>
#include <orvex/sched.h>

extern "C" {
LEAST_FORM(task_end_after_oops);
void task_end_after_oops(long) { panic("Attempted to kill the idle task!"); }

LEAST_FORM(kernel_thread_exit);
void kernel_thread_exit(long) { panic("kernel thread returned"); }
}
