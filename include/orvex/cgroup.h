// Control-group hooks called by process creation and the stop paths.
#pragma once

struct task_struct;
struct clone_request;

extern "C" {
// 0, or the error that fails the copy of `t`.
int cgroup_fork_check(task_struct* t, clone_request* args);
// Around a sleep the freezer must not wait for (stops, the vfork wait).
void cgroup_task_mark_frozen();
void cgroup_task_clear_frozen(bool always);
}
