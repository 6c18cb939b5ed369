// A task's namespace set.
#pragma once

#include <orvex/atomic.h>

// Groups pointers to a task's namespaces in one counted set, so that tasks can share it and switch
// by exchanging a single pointer. nsproxy_create_copies and nsproxy_unshare produce sets,
// nsproxy_switch gives one to a task, and nsproxy_get and nsproxy_put manage the count.
struct uts_namespace;
struct ipc_namespace_record;
struct mount_ns;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct cred;
struct task_fs_ctx;
struct task_struct;

struct nsproxy {
    atomic_t count;
    uts_namespace* uts_ns;
    ipc_namespace_record* ipc_ns;
    mount_ns* mnt_ns;
    pid_namespace* pid_ns_for_children;
    net* net_ns;
    time_namespace* time_ns;
    // Kept apart from time_ns so that the children's time namespace can differ from the task's
    // own.
    time_namespace* time_ns_for_children;
    cgroup_namespace* cgroup_ns;
};

// The request setns builds on its stack.
struct setns_request {
    unsigned flags;
    nsproxy* nsproxy;
    task_fs_ctx* fs;
    cred* cred;
};

extern nsproxy init_nsproxy;

extern "C" {
nsproxy* nsproxy_create_copies(unsigned long long flags, task_struct* t, struct user_namespace* user_ns,
                               task_fs_ctx* fs);
int nsproxy_copy_for_clone(unsigned long flags, task_struct* t);
// The new set comes back through out, leaving the return value free for an error.
int nsproxy_unshare(unsigned long flags, nsproxy** out, cred* new_cred, task_fs_ctx* new_fs);
void nsproxy_switch(task_struct* t, nsproxy* fresh);
void nsproxy_release_of_task(task_struct* t);
void nsproxy_get(nsproxy* ns);
void nsproxy_put(nsproxy* ns);
void nsproxy_free(nsproxy* ns);
bool current_is_init_ns_admin();
int nsproxy_exec_time_switch();
long sys_setns(int fd, int flags);
}
