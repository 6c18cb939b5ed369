// Pid namespaces: one level of process numbering with its own init.
#pragma once

#include <orvex/idr.h>
#include <orvex/ns_common.h>
#include <orvex/rcupdate.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>

// Describes one level of process numbering and declares the calls that reference, copy, test,
// empty and reboot it. Records link upward through parent, so a nested namespace can be traced to
// its ancestors. Generic namespace code handles the embedded ns member, and to_pid_ns leads back
// to the record.
struct task_struct;
struct kmem_cache;
struct user_namespace;
struct user_counts;

struct pid_namespace {
    idr idr;
    rcu_head rcu;
    unsigned int pid_allocated;
    int memfd_noexec_scope;
    task_struct* child_reaper;
    kmem_cache* pid_cache;
    unsigned int level;
    int pid_max;
    pid_namespace* parent;
    user_namespace* user_ns;
    user_counts* ucounts;
    int reboot;
    ns_common ns;
    sysctl_set sysctls;  // "kernel/pid_max" of this namespace
    sysctl_table_head* sysctls_head;
    work_item free_work;
};

// Bit 31 alone, so it can share an unsigned int with a count below 2147483648.
#define PIDNS_ADDING 0x80000000u
#define MAX_PID_NS_LEVEL 32

extern pid_namespace init_pid_ns;
extern const ns_operations pidns_operations;
extern const ns_operations pidns_for_children_operations;

// Subtracts the member's offset, so ns must be embedded in a pid_namespace; null does not come
// back as null.
static inline pid_namespace* to_pid_ns(ns_common* ns) { return container_of(ns, pid_namespace, ns); }

extern "C" {
pid_namespace* get_pid_ns(pid_namespace* ns);
void put_pid_ns(pid_namespace* ns);
pid_namespace* pid_ns_copy(unsigned long flags, user_namespace* user_ns, pid_namespace* old);
bool pid_ns_is_ancestor(pid_namespace* ns, pid_namespace* ancestor);
void pid_ns_kill_all(pid_namespace* ns);
int pidns_sysctls_register(pid_namespace* ns);
void pidns_sysctls_unregister(pid_namespace* ns);
int pid_ns_reboot(pid_namespace* ns, unsigned int cmd);
}
