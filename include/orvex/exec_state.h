// The exec-state record: the dump mode of a task, shared by threads that
// share an address space and replaced at exec.
#pragma once

#include <orvex/atomic.h>
#include <orvex/rcupdate.h>

struct user_namespace;
struct task_struct;

#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2

struct task_exec_state {
    atomic_t usage;
    int dumpable;
    user_namespace* user_ns;
    rcu_head rcu;
};

extern task_exec_state init_exec_state;
// The "suid_dumpable" setting.
extern int suid_dumpable;

extern "C" {
task_exec_state* exec_state_alloc(user_namespace* ns);
int exec_state_copy_for_fork(task_struct* task);
task_exec_state* exec_state_swap(task_struct* task, task_exec_state* fresh);
void exec_state_put(task_exec_state* s);
task_exec_state* task_exec_state_of(task_struct* task);
void exec_state_set_dumpable(int mode);
int exec_state_get_dumpable(task_struct* task);
}
