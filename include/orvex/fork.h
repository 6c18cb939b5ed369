// Process creation: clone flags and the kernel-side clone request.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Process creation is described by one clone_request, which task_clone_start and task_clone_copy
// take by pointer. Its flags word holds the sharing and set-up bits, while kind says what sort of
// task is wanted and the user pointers name words the call fills. CSIGNAL masks the low byte of a
// flags word, and the clone bits start above it at 0x100.
#define CSIGNAL 0x000000ffull
#define clone_share_vm 0x00000100ull
#define clone_share_fs 0x00000200ull
#define clone_share_files 0x00000400ull
#define clone_share_sighand 0x00000800ull
#define clone_want_pidfd 0x00001000ull
#define clone_ptrace_child 0x00002000ull
#define clone_vfork 0x00004000ull
#define clone_same_parent 0x00008000ull
#define clone_same_group 0x00010000ull
#define clone_share_sysvsem 0x00040000ull
#define clone_set_tls 0x00080000ull
#define clone_parent_settid 0x00100000ull
#define clone_child_cleartid 0x00200000ull
#define clone_detached 0x00400000ull
#define clone_untraced 0x00800000ull
#define clone_child_settid 0x01000000ull
#define clone_own_io 0x80000000ull
// From here on the bits lie above the low 32, so they are lost in any 32-bit integer; the request
// keeps its flags in a u64 for them.
#define clone_clear_sighand (1ull << 32)
#define clone_into_cgroup (1ull << 33)
#define clone_auto_reap (1ull << 34)
#define clone_no_new_privs (1ull << 35)
#define clone_pidfd_autokill (1ull << 36)
#define clone_empty_mount_ns (1ull << 37)

// Kind bits of a request.
#define CLONE_KIND_KTHREAD 0x80u
// Kind bits have a field of their own and must not be mixed into flags, where 0x10 to 0x80 fall
// inside the CSIGNAL byte. They can be combined: a kernel thread without files is 0x90.
#define CLONE_KIND_IO_WORKER 0x40u
#define CLONE_KIND_USER_WORKER 0x20u
#define CLONE_KIND_NO_FILES 0x10u

// Tracing events.
#define PTRACE_EVENT_FORK 1
// Tracers see these numbers through the ptrace interface, so they cannot be renumbered.
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6

struct pid;
struct task_struct;
struct signal_handler_table;

struct clone_request {
    u64 flags;
    user_ptr<int> pidfd;  // user addresses of the words the call fills
    user_ptr<int> child_tid;
    user_ptr<int> parent_tid;
    const char* name;
    // Kept apart from flags. In the classic clone call the signal is the low byte: 0x4111 is
    // clone_vfork, clone_share_vm and signal 17.
    int exit_signal;
    u32 kind;
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
    // A plain kernel pointer, unlike the user_ptr fields above, so a list from user space has to
    // be copied in first; set_tid_size goes with it.
    int* set_tid;
    unsigned set_tid_size;
    int cgroup;
    // The cgroup the child starts in, as the fork prepared it.
    struct cgroup* cgrp;
    struct task_cgroup_set* cset;
    int kill_seen;
    bool cgroup_prepared;
    int (*fn)(void*);
    void* fn_arg;
};

extern int nr_threads;
extern int thread_count_limit;

extern "C" {
task_struct* task_clone_copy(pid* given_pid, int trace, int node, clone_request* args);
long task_clone_start(clone_request* args);
int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
int thread_count_total();
int nr_processes_count();
void sighand_drop(signal_handler_table* sh);
int sighand_unshare_for_exec(task_struct* t);
void process_signal_state_free(struct process_signal_state* sig);
void signal_handlers_reset(task_struct* t, signal_handler_table* sh, bool force_default);
void ptrace_link_child(task_struct* child, task_struct* parent, int trace);
void ptrace_event_report_pid(int event, pid* p);
long sys_fork();
long sys_vfork();
long sys_clone(unsigned long flags, unsigned long stack, user_ptr<int> parent_tid, unsigned long tls, user_ptr<int> child_tid);
long sys_clone3(user_ptr<const void> uargs, size_t size);
struct fd_table;
int unshare_file_table_copy(unsigned long flags, fd_table** out);
int task_unshare_file_table();
// A task gives up its address space (exit or exec): futex clean-up, the
// clear-child-tid word, and a waiting vfork parent let go.
struct mm_struct;
void mm_release_on_exit(task_struct* t, mm_struct* mm);
void mm_release_on_exec(task_struct* t, mm_struct* mm);
void mm_release_child_tid(task_struct* t, mm_struct* mm);
}

// The returned value belongs to the caller and must go back unchanged to tasklist_unlock_irq, so
// keep it in a local variable.
unsigned long tasklist_lock_irq();
void tasklist_unlock_irq(unsigned long flags);
