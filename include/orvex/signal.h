// Signal sending, queues and the pending flag.
#pragma once

#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal_types.h>
#include <orvex/user_ptr.h>
#include <orvex/wait.h>

struct signal_handler_table {
    atomic_t count;
    waitqueue_head signalfd_wqh;
    signal_action action[_NSIG];
};

struct pid;
struct task_struct;
struct core_state;

struct process_signal_state {
    atomic_t sigcnt;
    atomic_t live;
    waitqueue_head wait_chldexit;
    int notify_count;
    int quick_threads;
    int nr_threads;
    list_head thread_head;
    task_struct* curr_target;
    signal_pending_queue shared_pending;
    int group_exit_code;
    task_struct* group_exec_task;
    int group_stop_count;
    unsigned int flags;
    core_state* core_state;
    list_head multiprocess;
    list_head ignored_posix_timers;
    list_head posix_timers;  // the process's POSIX timers, newest first
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    unsigned int autoreap : 1;
    unsigned int timer_create_restore_ids : 1;
    pid* pids[4];  // indexed by link type; slot 0 unused
    int leader;
    void* tty;               // the controlling terminal (a counted tty reference)
    rlimit rlim[RLIM_NLIMITS];
    // Times and counters of dead threads and of reaped children.
    u64 utime, stime, cutime, cstime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    u64 prev_utime, prev_stime;  // the group's last reported scaled times
    cpu_timers cpu_timers;       // timers on the process's CPU-time clocks
    group_cputime group_time;    // the group's time while its timers are active
    u32 next_posix_timer_id;     // where the search for a free timer id starts
    unsigned int stats_seq;
    // Held by exec while it computes and installs credentials, and by
    // tracing attach, so that neither sees the other half done.
    mutex cred_guard_mutex;
    int oom_score_adj;
    short oom_score_adj_min;  // the floor below which only the privileged may go
    bool oom_flag_origin;     // the process asked to be chosen first
    struct mm_struct* oom_mm;  // address space of the out-of-memory victim, with a reference
    pid* old_tty_pgrp;  // foreground group remembered at a hangup
    // Written by exec while it changes credentials and address space; read
    // by those who check rights on the process and then act on it.
    rw_semaphore exec_update_lock;
    void* stats;  // the exited threads' task-statistics sums (kernel/taskstats.cpp)
};

struct pid;

// What the return path needs to build a handler frame.
struct signal_delivery {
    signal_action ka;
    signal_info info;
    int sig;
};

#define TASK_RESTORE_SIGMASK 0x1u
#define SS_ONSTACK 1u
#define SS_DISABLE 2u
#define SS_AUTODISARM 0x80000000u
#define MINSIGSTKSZ 2048u

// Interrupted-call restart codes.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ERESTART_RESTARTBLOCK 516

extern process_signal_state init_signals;
extern signal_handler_table init_sighand;

extern "C" {
int signal_queue_locked(int sig, signal_info* info, task_struct* t, int type, bool force);
int signal_send_locked(int sig, signal_info* info, task_struct* t, int type);
int signal_deliver_info(int sig, signal_info* info, task_struct* t, int type);
int signal_send_to_task_info(int sig, signal_info* info, task_struct* t);
int send_sig(int sig, task_struct* t, int priv);
int signal_send_group_checked(int sig, signal_info* info, task_struct* t, int type);
int signal_send_to_pid_type(int sig, signal_info* info, pid* p, int type);
int signal_send_to_pid_info(int sig, signal_info* info, pid* p);
int signal_send_to_pid(pid* p, int sig, int priv);
int signal_send_to_pid_with_cred(int sig, int errnum, u32 value, pid* p, const cred* c);
int signal_send_to_pgrp_locked(int sig, signal_info* info, pid* pgrp);
int signal_send_to_pgrp(pid* pgrp, int sig, int priv);
int signal_send_to_thread_checked(int tgid, int pid, int sig, signal_info* info);
int signal_kill_permission(int sig, signal_info* info, task_struct* t);
void signal_info_for_kill(signal_info* info, int sig, int type);
int signal_kill_all(int sig, signal_info* info);
int siginfo_layout_of(int sig, int code);
void signal_flush_mask(task_struct* t, const signal_set* mask, signal_pending_queue* q);
void signal_queue_flush(signal_pending_queue* q);
void recalc_sigpending();
bool signal_recalc_task(task_struct* t);
signal_handler_table* task_sighand_lock(task_struct* t, unsigned long* flags);
void task_sighand_unlock(task_struct* t, unsigned long* flags);
void signal_wake_task(task_struct* t, unsigned int states);
void signal_wake_task_fatal(task_struct* t, bool fatal);
int siginfo_copy_to_user(user_ptr<void> uinfo, const signal_info* info);
int siginfo_copy_from_user(signal_info* info, user_ptr<const void> uinfo);
int siginfo_check_user_tail(const signal_info* info, user_ptr<const void> uinfo);
void signal_set_stop_flags(process_signal_state* sig, unsigned int flags);
void jobctl_clear_pending(task_struct* t, unsigned long mask);
bool jobctl_set_pending(task_struct* t, unsigned long mask);
void ptrace_trap_notify(task_struct* t);
void signals_init();
bool signal_get_deliverable(signal_delivery* d);
void signal_delivery_done(int failed, signal_delivery* d, int stepping);
int signal_dequeue(const signal_set* mask, signal_info* info, int* type);
bool signal_stop_participate(task_struct* t);
void signal_stop_join_new_thread(task_struct* t);
void signal_notify_parent_stop(task_struct* t, bool for_tracer, int why);
bool signal_notify_parent_exit(task_struct* t, int sig);
void pidfd_notify_exit(task_struct* t);
void parent_wait_wake(task_struct* p, task_struct* parent);
int ptrace_stop_task(int exit_code, int why, unsigned long message, signal_info* info);
int ptrace_notify_tracer(int signr, int exit_code, int why, unsigned long message);
void signal_thread_exiting(task_struct* t);
int signal_kill_other_threads(task_struct* t);
bool signal_is_unhandled(task_struct* t, int sig);
extern int show_unhandled_signals;
extern int print_fatal_signals;
int signal_set_action(int sig, const signal_action* act, signal_action* oact);
int sigprocmask(int how, const signal_set* set, signal_set* oldset);
void signal_set_blocked_mask(const signal_set* set);
void signal_set_blocked_locked(const signal_set* set);
void signal_set_task_blocked(task_struct* t, const signal_set* set);
void signal_retarget_shared(task_struct* t, const signal_set* which);
int signal_install_user_mask(user_ptr<const signal_set> uset, size_t size);
long signal_suspend_with(const signal_set* set);
int signal_restore_alt_stack(user_ptr<const void> uss);
int signal_save_alt_stack(user_ptr<void> uss);
void signal_force_segv(int sig);
int signal_force_info(signal_info* info);
void signal_handlers_flush(task_struct* t);
void signal_flush_all(task_struct* t);
// Every handler set to ignore and every pending signal dropped (kthreadd).
void signal_ignore_all(task_struct* t);
void signal_force_on_current(int sig);
void jobctl_clear_trapping(task_struct* t);
int signal_send_to_pgrp_info(int sig, signal_info* info, pid* pgrp);
void queued_signal_free(queued_signal* q);
// Lets the pollers of a handler table's signalfd queue go before it is freed.
void signalfd_wake_on_free(signal_handler_table* sh);
int ptrace_report_event(int exit_code, unsigned long message);
long sys_kill(int pid, int sig);
long sys_thread_kill(int pid, int sig);
long sys_thread_group_kill(int tgid, int pid, int sig);
}

static inline void set_special_state(unsigned int state) {
    unsigned long f = arch_local_irq_save();
    WRITE_ONCE(current->__state, state);
    arch_local_irq_restore(f);
}
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED __TASK_TRACED

static inline bool same_thread_group(task_struct* a, task_struct* b) { return a->signal == b->signal; }
