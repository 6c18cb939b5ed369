// Signal state the scheduler and the sleeping locks test.
#include <orvex/sched.h>

// No signal is ever queued to a task's private set here.
extern "C" bool task_sigkill_pending(const task_struct*) { return false; }
