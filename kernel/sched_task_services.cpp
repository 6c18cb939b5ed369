// The task facts the scheduler's permission checks read: everything runs
// as the administrator (user id 0) with the default resource limits, and
// tasks are found by pid among the running one only.
#include <orvex/sched.h>

extern "C" {
bool capable(int) { return true; }
bool sched_same_owner(const task_struct*) { return true; }
unsigned long task_rlimit_nice(const task_struct*) { return 0; }
unsigned long task_rlimit_rtprio(const task_struct*) { return 0; }
task_struct* find_task_by_vpid(int pid) { return current->pid == pid ? current : nullptr; }
}
