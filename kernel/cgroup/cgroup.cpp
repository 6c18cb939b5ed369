// Control-group hooks of process creation and of the stops: this system
// has no control groups, so every task is in the one root group, which
// never refuses a fork and is never frozen.
#include <orvex/cgroup.h>
#include <orvex/least_form.h>

LEAST_FORM(cgroup_fork_check);
extern "C" int cgroup_fork_check(task_struct*, clone_request*) { return 0; }

LEAST_FORM(cgroup_task_mark_frozen);
extern "C" void cgroup_task_mark_frozen() {}

LEAST_FORM(cgroup_task_clear_frozen);
extern "C" void cgroup_task_clear_frozen(bool) {}
