// Credentials of tasks, as far as printing and permission tests use them.
#pragma once

struct task_struct;

#define CAP_SYSLOG 34

extern "C" {
// True when the task holds the capability; writes no audit record.
bool has_capability_noaudit(task_struct* task, int cap);
// True when the current task's effective user and group ids equal its
// real ones.
bool current_cred_effective_is_real();
// The effective user id of the current task.
unsigned int current_euid_get();
}
