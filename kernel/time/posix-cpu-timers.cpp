// CPU-time clocks of threads and processes, and the per-tick check of the
// process interval timers that count CPU time.
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/tick.h>

#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_PERTHREAD_MASK 4

namespace {
int clock_kind(int id) { return id & 3; }
bool clock_is_thread(int id) { return id & CPUCLOCK_PERTHREAD_MASK; }
int clock_pid(int id) { return ~id >> 3; }

u64 thread_sample(int kind, task_struct* t) {
    switch (kind) {
    case CPUCLOCK_PROF: return t->utime + t->stime;
    case CPUCLOCK_VIRT: return t->utime;
    case CPUCLOCK_SCHED: return task_runtime_now(t);
    default: return 0;
    }
}

// The thread group's times: those of its live threads plus the dead ones'.
u64 process_sample(int kind, task_struct* t) {
    process_signal_state* sig = t->signal;
    u64 sum = kind == CPUCLOCK_SCHED ? sig->sum_sched_runtime : kind == CPUCLOCK_VIRT ? sig->utime : sig->utime + sig->stime;
    task_struct* th;
    list_for_each_entry(th, &sig->thread_head, thread_node) sum += thread_sample(kind, th);
    return sum;
}

task_struct* cpu_clock_target(int id, bool for_read) {
    if (clock_kind(id) == 3) return nullptr;
    int p = clock_pid(id);
    if (!p) return current;
    task_struct* t = pid_find_task_current_ns(p);
    if (!t) return nullptr;
    if (clock_is_thread(id)) return t->signal == current->signal ? t : nullptr;
    if (thread_group_leader(t) || (for_read && t == current)) return t;
    return nullptr;
}
}

extern "C" int cpu_clock_read(int id, timespec64* ts) {
    if (id == CLOCK_PROCESS_CPUTIME_ID) id = -6;
    if (id == CLOCK_THREAD_CPUTIME_ID) id = -2;
    rcu_read_lock();
    task_struct* t = cpu_clock_target(id, true);
    u64 ns = 0;
    if (t) ns = clock_is_thread(id) ? thread_sample(clock_kind(id), t) : process_sample(clock_kind(id), t);
    rcu_read_unlock();
    if (!t) return -EINVAL;
    *ts = ns_to_timespec64((s64)ns);
    return 0;
}

extern "C" int cpu_clock_getres(int id, timespec64* ts) {
    if (id == CLOCK_PROCESS_CPUTIME_ID) id = -6;
    if (id == CLOCK_THREAD_CPUTIME_ID) id = -2;
    rcu_read_lock();
    task_struct* t = cpu_clock_target(id, true);
    rcu_read_unlock();
    if (!t) return -EINVAL;
    *ts = {0, clock_kind(id) == CPUCLOCK_SCHED ? 1 : TICK_NSEC};
    return 0;
}

extern "C" int cpu_clock_set(int id, const timespec64*) {
    rcu_read_lock();
    task_struct* t = cpu_clock_target(id, false);
    rcu_read_unlock();
    return t ? -EPERM : -EINVAL;
}

// The profiling and virtual interval timers of the running process.
extern "C" bool itimers_cpu_check(task_struct* task, u64 prof, u64 virt, int* prof_sig, int* virt_sig);

// The CPU-time limit of a process: signal 24 each second past the soft
// limit (which moves up by a second each time), a kill at the hard one.
// The signal to send, 0 for none.
static int cpu_limit_check(task_struct* task, u64 prof, bool* hard_hit) {
    unsigned long irq;
    if (!task_sighand_lock(task, &irq)) return 0;
    rlimit* lim = &task->signal->rlim[RLIMIT_CPU];
    int sig = 0;
    if (lim->rlim_cur != RLIM_INFINITY) {
        if (lim->rlim_max != RLIM_INFINITY && prof >= (u64)lim->rlim_max * NSEC_PER_SEC) {
            sig = SIGKILL;
            *hard_hit = true;
        } else if (prof >= (u64)lim->rlim_cur * NSEC_PER_SEC) {
            sig = SIGXCPU;
            lim->rlim_cur++;
        }
    }
    task_sighand_unlock(task, &irq);
    return sig;
}

extern "C" void cpu_timers_run(task_struct* task) {
    if (task->process_flags & PF_EXITING) return;
    if (!task->signal) return;
    u64 prof = process_sample(CPUCLOCK_PROF, task);
    if (READ_ONCE(task->signal->rlim[RLIMIT_CPU].rlim_cur) != RLIM_INFINITY) {
        bool hard = false;
        int sig = cpu_limit_check(task, prof, &hard);
        if (sig) {
            if (print_fatal_signals)
                pr_info("%s Watchdog Timeout (%s): %s[%d]\n", "CPU", hard ? "hard" : "soft", task->comm, task->pid);
            signal_deliver_info(sig, SEND_PRIVATE, task, PIDTYPE_TGID);
            if (hard) return;
        }
    }
    int prof_sig = 0, virt_sig = 0;
    if (!itimers_cpu_check(task, prof, process_sample(CPUCLOCK_VIRT, task), &prof_sig, &virt_sig)) return;
    if (prof_sig) signal_deliver_info(SIGPROF, SEND_PRIVATE, task, PIDTYPE_TGID);
    if (virt_sig) signal_deliver_info(SIGVTALRM, SEND_PRIVATE, task, PIDTYPE_TGID);
}
