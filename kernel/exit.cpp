// The end of a task: a kernel thread whose function returned leaves here.
#include <orvex/sched.h>

extern "C" __noreturn void kernel_thread_exit(long) { task_final_schedule(); }
