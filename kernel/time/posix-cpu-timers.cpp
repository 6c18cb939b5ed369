// CPU-time timers of the running task, checked once per tick.
#include <orvex/sched.h>
#include <orvex/tick.h>

extern "C" void cpu_timers_run(task_struct*) {}
