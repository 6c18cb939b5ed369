// Control groups: the hooks process creation, exit, the stop paths and the
// scheduler's accounting call, and the per-task membership record.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct task_struct;
struct clone_request;
struct seq_file;
struct task_cgroup_set;
struct cgroup_namespace;
struct user_namespace;

// Per task (task_struct::cgroups): its cgroup set and the link in that
// set's task lists.
struct task_cgroup_state {
    task_cgroup_set* cset;
    list_head cg_list;
    bool frozen;                // counted as stopped by the freezer
    bool no_cgroup_migration;   // never moved between cgroups
    int kill_seen;              // the cgroup's kill generation at fork
};

extern "C" {
// 0, or the error that fails the copy of `t` (prepares the fork's cgroup).
int cgroup_fork_prepare(task_struct* t, clone_request* args);
// Around a sleep the freezer must not wait for (stops, the vfork wait).
void cgroup_task_mark_frozen();
void cgroup_task_clear_frozen(bool always);
}

void cgroup_task_init(task_struct* t);
void cgroup_fork_commit(task_struct* t, clone_request* args);
void cgroup_fork_abort(task_struct* t, clone_request* args);
void cgroup_task_exit(task_struct* t);
void cgroup_task_release(task_struct* t);
int cgroup_task_paths_show(seq_file* m, task_struct* t);
void cgroup_charge_runtime(task_struct* t, u64 delta);
// Set once a cgroup below a root has been made (never cleared): until
// then every task is in a root, whose run time is not charged, and the
// scheduler's charge makes no call.
extern bool cgroup_child_groups_made;
void taskstats_on_exit(task_struct* t, bool group_dead);
void taskstats_mem_update(task_struct* t);
struct process_signal_state;
void taskstats_group_free(process_signal_state* sig);
void cgroup_charge_cpu_kind(task_struct* t, int kind, u64 delta);

cgroup_namespace* cgroup_ns_copy(unsigned long flags, user_namespace* user_ns, cgroup_namespace* old);
void cgroup_ns_put(cgroup_namespace* ns);
cgroup_namespace* cgroup_ns_get(cgroup_namespace* ns);
extern cgroup_namespace init_cgroup_ns;
struct ns_operations;
struct ns_common;
ns_common* cgroup_ns_common(cgroup_namespace* ns);
// The calling task's cgroup namespace (the initial one before its set exists).
cgroup_namespace* current_cgroup_ns();
extern const ns_operations cgroupns_operations;
