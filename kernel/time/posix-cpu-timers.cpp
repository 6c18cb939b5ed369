// CPU-time clocks of threads and processes, and the per-tick check of the
// process interval timers that count CPU time.
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/spinlock.h>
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

// ---- timers and sleeps on the CPU-time clocks ----
//
// Armed timers wait on one list; the tick looks at those whose clock
// belongs to the running task or its process (only they can have moved).

namespace {
DEFINE_SPINLOCK(cpu_timer_lock);  // taken by the tick too
LIST_HEAD(armed_cpu_timers);
constexpr int kFiredPerTick = 19;  // per clock kind and scope

int cpu_clock_normal(int id) {
    return id == CLOCK_PROCESS_CPUTIME_ID ? -6 : id == CLOCK_THREAD_CPUTIME_ID ? -2 : id;
}

// The clock's value now for its target; false once the target is gone.
bool cpu_timer_now(const cpu_timer& c, u64* now) {
    task_struct* t = pid_first_task(c.target_pid, c.thread ? PIDTYPE_PID : PIDTYPE_TGID);
    if (!t || !t->signal) return false;
    *now = c.thread ? thread_sample(c.kind, t) : process_sample(c.kind, t);
    return true;
}

void cpu_timer_queue(cpu_timer& c) {
    if (c.queued) return;
    list_add_tail(&c.node, &armed_cpu_timers);
    c.queued = true;
}
void cpu_timer_unqueue(cpu_timer& c) {
    if (!c.queued) return;
    list_del_init(&c.node);
    c.queued = false;
}

// Moves a periodic timer's expiry past now by whole intervals, doubling
// the step to reach far ones quickly; the intervals added count as
// overruns.  The new expiry.
u64 cpu_timer_bump(posix_timer* t, u64 now) {
    cpu_timer& c = t->cpu;
    u64 interval = (u64)t->interval;
    if (!interval || now < c.expires) return c.expires;
    u64 delta = now + interval - c.expires, incr = interval;
    int i = 0;
    while (incr < delta - incr) {
        incr <<= 1;
        i++;
    }
    for (; i >= 0; i--) {
        if (delta >= incr) {
            c.expires += incr;
            t->overrun += 1ll << i;
            delta -= incr;
        }
        incr >>= 1;
    }
    return c.expires;
}

// A due timer: a sleeper is woken; a signalling timer queues its signal,
// and a periodic one is re-armed when that signal is delivered.  With the
// lock held.
void cpu_timer_fire(posix_timer* t) {
    cpu_timer& c = t->cpu;
    cpu_timer_unqueue(c);
    if (c.sleeper) {
        c.expires = 0;
        wake_up_process(c.sleeper);
        return;
    }
    if (!t->interval) c.expires = 0;
    posix_timer_queue_signal(t);
}

void cpu_timer_get_locked(posix_timer* t, itimerspec64* cur, u64 now) {
    *cur = itimerspec64{};
    if (t->interval) cur->it_interval = ns_to_timespec64(t->interval);
    cpu_timer& c = t->cpu;
    if (!c.expires) return;
    if (t->interval && !c.queued) cpu_timer_bump(t, now);
    if (c.expires > now) cur->it_value = ns_to_timespec64((s64)(c.expires - now));
    else if (t->notify != SIGEV_NONE) cur->it_value = {0, 1};
}

u64 ns_of(const timespec64* ts) {
    s64 ns = timespec64_to_ns(ts);
    return ns < 0 ? 0 : (u64)ns;
}
u64 add_saturating(u64 a, u64 b) { return a + b < a ? ~0ull : a + b; }

void cpu_timers_detach(pid* target) {
    if (!target) return;
    spinlock_irqsave_guard g(&cpu_timer_lock);
    posix_timer *t, *n;
    list_for_each_entry_safe(t, n, &armed_cpu_timers, cpu.node) if (t->cpu.target_pid == target) cpu_timer_unqueue(t->cpu);
}
}  // namespace

// The tick's part for the running task: its thread timers and its
// process's timers that are due.
static void cpu_timers_expire(task_struct* task) {
    if (list_empty(&armed_cpu_timers)) return;
    pid* thread = task_pid(task);
    pid* process = task->signal->pids[PIDTYPE_TGID];
    int fired[2][3] = {};
    spinlock_irqsave_guard g(&cpu_timer_lock);
    posix_timer *t, *n;
    list_for_each_entry_safe(t, n, &armed_cpu_timers, cpu.node) {
        cpu_timer& c = t->cpu;
        if (c.target_pid != (c.thread ? thread : process)) continue;
        u64 now = c.thread ? thread_sample(c.kind, task) : process_sample(c.kind, task);
        if (now < c.expires || fired[c.thread][c.kind] == kFiredPerTick) continue;
        fired[c.thread][c.kind]++;
        cpu_timer_fire(t);
    }
}

extern "C" int cpu_timer_create(posix_timer* t) {
    int id = cpu_clock_normal(t->clock_id);
    rcu_read_lock();
    task_struct* target = cpu_clock_target(id, false);
    bool thread = clock_is_thread(id);
    if (target) t->cpu.target_pid = get_task_pid(target, thread ? PIDTYPE_PID : PIDTYPE_TGID);
    rcu_read_unlock();
    if (!target) return -EINVAL;
    t->cpu.kind = clock_kind(id);
    t->cpu.thread = thread;
    INIT_LIST_HEAD(&t->cpu.node);
    return 0;
}

extern "C" int cpu_timer_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old) {
    u64 value = ns_of(&nv->it_value);
    spinlock_irqsave_guard g(&cpu_timer_lock);
    cpu_timer& c = t->cpu;
    u64 now;
    if (!cpu_timer_now(c, &now)) return -ESRCH;
    if (old) cpu_timer_get_locked(t, old, now);
    cpu_timer_unqueue(c);
    t->signal_seq++;
    t->interval = value ? (s64)ns_of(&nv->it_interval) : 0;
    t->overrun_last = 0;
    t->overrun = -1;
    t->status = 0;
    if (value && !(flags & TIMER_ABSTIME)) value = add_saturating(value, now);
    c.expires = value;
    if (!value) return 0;
    t->status = 1;
    if (t->notify == SIGEV_NONE) return 0;
    if (value > now) cpu_timer_queue(c);
    else cpu_timer_fire(t);  // already due
    return 0;
}

extern "C" void cpu_timer_get(posix_timer* t, itimerspec64* cur) {
    spinlock_irqsave_guard g(&cpu_timer_lock);
    u64 now;
    if (!cpu_timer_now(t->cpu, &now)) *cur = itimerspec64{};
    else cpu_timer_get_locked(t, cur, now);
}

extern "C" int cpu_timer_delete(posix_timer* t) {
    {
        spinlock_irqsave_guard g(&cpu_timer_lock);
        cpu_timer_unqueue(t->cpu);
        t->cpu.expires = 0;
        t->status = 0;
    }
    put_pid(t->cpu.target_pid);
    t->cpu.target_pid = nullptr;
    return 0;
}

// At the delivery of a periodic timer's signal: the next expiry after
// now, armed; a timer whose clock has gone counts as armed and never runs.
extern "C" bool cpu_timer_rearm(posix_timer* t) {
    spinlock_irqsave_guard g(&cpu_timer_lock);
    u64 now;
    if (!cpu_timer_now(t->cpu, &now)) return true;
    cpu_timer_bump(t, now);
    cpu_timer_queue(t->cpu);
    return true;
}

// Expiry runs from the tick with the lock held: nothing to wait for.
extern "C" void cpu_timer_wait(posix_timer*) {}

extern "C" void cpu_timers_detach_task(task_struct* t) { cpu_timers_detach(task_pid(t)); }
extern "C" void cpu_timers_detach_group(task_struct* t) { cpu_timers_detach(t->signal->pids[PIDTYPE_TGID]); }

static long cpu_nanosleep_restart(restart_block* rb);

// Sleeps until the clock reaches `expires` (absolute) or a signal comes.
static long cpu_sleep_until(int id, u64 expires, bool absolute) {
    posix_timer t{};
    t.clock_id = id;
    int err = cpu_timer_create(&t);
    if (err) return err;
    t.cpu.sleeper = current;
    u64 now;
    {
        spinlock_irqsave_guard g(&cpu_timer_lock);
        if (!cpu_timer_now(t.cpu, &now)) {
            err = -ESRCH;
        } else if (expires > now) {
            t.cpu.expires = expires;
            cpu_timer_queue(t.cpu);
        }
    }
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(t.cpu.expires) || signal_pending(current)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    bool left, known;
    {
        spinlock_irqsave_guard g(&cpu_timer_lock);
        left = t.cpu.expires != 0;
        cpu_timer_unqueue(t.cpu);
        known = cpu_timer_now(t.cpu, &now);
    }
    put_pid(t.cpu.target_pid);
    if (err || !left || !known || now >= expires) return err;
    if (absolute) return -ERESTARTNOHAND;
    restart_block* rb = &current->restart;
    rb->fn = cpu_nanosleep_restart;
    rb->data[RB_CLOCK] = (unsigned long)id;
    rb->data[RB_EXPIRY_HI] = (unsigned long)(expires >> 32);
    rb->data[RB_EXPIRY_LO] = (unsigned long)expires;
    if (!rb->data[RB_FORMAT]) return -ERESTART_RESTARTBLOCK;
    timespec64 rem = ns_to_timespec64((s64)(expires - now));
    return nanosleep_copy_remaining(rb, &rem);
}

static long cpu_nanosleep_restart(restart_block* rb) {
    u64 expires = ((u64)rb->data[RB_EXPIRY_HI] << 32) | (u32)rb->data[RB_EXPIRY_LO];
    return cpu_sleep_until((int)rb->data[RB_CLOCK], expires, true);
}

extern "C" int cpu_clock_nanosleep(int id, int flags, const timespec64* ts) {
    id = cpu_clock_normal(id);
    if (clock_is_thread(id) && (clock_pid(id) == 0 || clock_pid(id) == task_pid_vnr(current))) return -EINVAL;
    u64 value = ns_of(ts);
    bool absolute = flags & TIMER_ABSTIME;
    if (!absolute) {
        timespec64 now;
        int err = cpu_clock_read(id, &now);
        if (err) return err;
        value = add_saturating(value, ns_of(&now));
    }
    return (int)cpu_sleep_until(id, value, absolute);
}

// A time limit: signal 24 when the time used reaches the soft limit, which
// then moves up by `step`, a kill at the hard one; `unit` is the limit's
// unit in the time's.  The signal to send, 0 for none.
static int time_limit_check(task_struct* task, int resource, u64 used, u64 unit, u32 step, bool* hard_hit) {
    unsigned long irq;
    if (!task_sighand_lock(task, &irq)) return 0;
    rlimit* lim = &task->signal->rlim[resource];
    int sig = 0;
    if (lim->rlim_cur != RLIM_INFINITY) {
        if (lim->rlim_max != RLIM_INFINITY && used >= (u64)lim->rlim_max * unit) {
            sig = SIGKILL;
            *hard_hit = true;
        } else if (used >= (u64)lim->rlim_cur * unit) {
            sig = SIGXCPU;
            lim->rlim_cur += step;
        }
    }
    task_sighand_unlock(task, &irq);
    return sig;
}

// Enforces one limit; true when the process was killed.
static bool time_limit_enforce(task_struct* task, int resource, u64 used, u64 unit, u32 step, const char* what) {
    if (READ_ONCE(task->signal->rlim[resource].rlim_cur) == RLIM_INFINITY) return false;
    bool hard = false;
    int sig = time_limit_check(task, resource, used, unit, step, &hard);
    if (!sig) return false;
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", what, hard ? "hard" : "soft", task->comm, task->pid);
    signal_deliver_info(sig, SEND_PRIVATE, task, PIDTYPE_TGID);
    return hard;
}

extern "C" void cpu_timers_run(task_struct* task) {
    if (task->process_flags & PF_EXITING) return;
    if (!task->signal) return;
    // A real-time task's run since it last slept (a millisecond a tick, in
    // microseconds), then the process's CPU time (in seconds).
    if ((task->policy == SCHED_FIFO || task->policy == SCHED_RR) &&
        time_limit_enforce(task, RLIMIT_RTTIME, (u64)task->rt_se.ticks_run * 1000, 1, 1000000, "RT"))
        return;
    u64 prof = process_sample(CPUCLOCK_PROF, task);
    if (time_limit_enforce(task, RLIMIT_CPU, prof, NSEC_PER_SEC, 1, "CPU")) return;
    cpu_timers_expire(task);
    int prof_sig = 0, virt_sig = 0;
    if (!itimers_cpu_check(task, prof, process_sample(CPUCLOCK_VIRT, task), &prof_sig, &virt_sig)) return;
    if (prof_sig) signal_deliver_info(SIGPROF, SEND_PRIVATE, task, PIDTYPE_TGID);
    if (virt_sig) signal_deliver_info(SIGVTALRM, SEND_PRIVATE, task, PIDTYPE_TGID);
}
