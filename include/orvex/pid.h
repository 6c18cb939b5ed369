// Process identifiers: reference-counted records with one number per pid
// namespace level and the lists of tasks that use them.
#pragma once

#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

struct pid_namespace;
struct file;

struct upid {
    int nr;
    pid_namespace* ns;
};

struct pid {
    refcount_t count;
    unsigned int level;
    void* stashed;
    hlist_head tasks[PIDTYPE_MAX];
    unsigned int attr;
    list_head wait_pidfd;  // waiters polling a pidfd
    list_head inodes;      // the /proc directories made for it
    u64 pidfs_ino;         // never reused; 0 until entered in the pidfd file system
    void* pidfs_attr;      // its exit record, or the -ESRCH mark of an early exit
    hlist_node pidfs_link;
    rcu_head rcu;
    upid numbers[1];
};

extern pid init_struct_pid;
extern int pid_max;
extern pid* cad_pid;

#define PIDFD_THREAD 0x80
#define PIDFD_NONBLOCK 0x800
#define PIDFD_STALE 0x1000
#define PIDFD_AUTOKILL 0x200  // kill the process when the last reference closes
#define PIDFD_SELF_THREAD -10000
#define PIDFD_SELF_THREAD_GROUP -10001

extern "C" {
pid* pid_alloc(pid_namespace* ns, const int* set_tid, unsigned set_tid_size);
void pid_free(pid* p);
void pid_free_list(pid* pids[PIDTYPE_MAX]);
void put_pid(pid* p);
pid* pid_get(pid* p);
void pid_attach(task_struct* t, int type);
void pid_detach(pid* pids[PIDTYPE_MAX], task_struct* t, int type);
void pid_change(pid* pids[PIDTYPE_MAX], task_struct* t, int type, pid* fresh);
void pid_transfer(task_struct* old, task_struct* fresh, int type);
void pid_exchange_thread(task_struct* left, task_struct* right);
pid* find_pid_ns(int nr, pid_namespace* ns);
pid* pid_lookup_in_current_ns(int nr);
pid* pid_lookup_next_from(int nr, pid_namespace* ns);
task_struct* pid_first_task(pid* p, int type);
task_struct* pid_ns_find_task(int nr, pid_namespace* ns);
task_struct* pid_find_task_current_ns(int nr);
task_struct* pid_find_task_get_ref(int nr);
pid* find_get_pid(int nr);
pid* get_task_pid(task_struct* t, int type);
task_struct* pid_get_task_ref(pid* p, int type);
int pid_nr_ns(pid* p, pid_namespace* ns);
int pid_vnr(pid* p);
int __task_pid_nr_ns(task_struct* t, int type, pid_namespace* ns);
pid_namespace* task_active_pid_ns(task_struct* t);
struct file;
int pidfd_create_for_pid(pid* p, unsigned flags, file** out);
pid* pidfd_file_pid(int fd, unsigned* flags);
task_struct* pidfd_resolve_task(int fd, unsigned* flags);
}

static inline int pid_nr(pid* p) { return p ? p->numbers[0].nr : 0; }
static inline pid* task_pid(task_struct* t) { return t->thread_pid; }
// The pid of a task by link type (types above 0 live in the process).
static inline pid* task_pid_ptr(task_struct* t, int type) {
    return type == PIDTYPE_PID ? t->thread_pid : t->signal->pids[type];
}
static inline int task_pid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
static inline int task_tgid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
static inline int task_pgrp_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, nullptr); }
static inline int task_session_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_SID, nullptr); }
static inline int task_tgid_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_TGID, ns); }
static inline int task_pid_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_PID, ns); }
static inline bool thread_group_leader(task_struct* t) { return t->exit_signal >= 0; }

#define do_each_pid_task(p, type, task)                                          \
    for (hlist_node* _n = (p) ? (p)->tasks[type].first : nullptr;                \
         _n && ((task) = container_of(_n, task_struct, pid_links[type]), 1); _n = _n->next)
