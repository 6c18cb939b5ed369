// CPU-time clocks of threads and processes, and the per-tick check of the
// process interval timers that count CPU time.
#include <orvex/bug.h>
#include <orvex/cputime.h>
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

// A counter raised to at least v: a restart never takes it back.
void raise_to(atomic64_t* c, u64 v) {
    for (s64 cur = atomic64_read(c); (u64)cur < v;) {
        s64 seen = atomic64_cmpxchg(c, cur, (s64)v);
        if (seen == cur) return;
        cur = seen;
    }
}

// The group's time starts being counted, from its present totals.
void group_start(task_struct* t) {
    process_signal_state* sig = t->signal;
    if (sig->cpu_timers.timers_active) return;
    u64 ut, st, rt;
    thread_group_sum_cputime(t, &ut, &st, &rt);
    raise_to(&sig->group_time.utime, ut);
    raise_to(&sig->group_time.stime, st);
    raise_to(&sig->group_time.sum_exec_runtime, rt);
    WRITE_ONCE(sig->cpu_timers.timers_active, true);
}

// The group's time of the kind: its counters while its timers are
// active, else the sum over its threads.
u64 group_sample(int kind, task_struct* t) {
    process_signal_state* sig = t->signal;
    if (!READ_ONCE(sig->cpu_timers.timers_active)) return process_sample(kind, t);
    const group_cputime* g = &sig->group_time;
    switch (kind) {
    case CPUCLOCK_PROF: return (u64)atomic64_read(&g->utime) + (u64)atomic64_read(&g->stime);
    case CPUCLOCK_VIRT: return (u64)atomic64_read(&g->utime);
    case CPUCLOCK_SCHED: return (u64)atomic64_read(&g->sum_exec_runtime);
    default: return 0;
    }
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
    if (t) ns = clock_is_thread(id) ? thread_sample(clock_kind(id), t) : group_sample(clock_kind(id), t);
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

extern "C" u64 itimer_cpu_check(task_struct* task, int kind, u64 sample, bool* fired);

// ---- timers and sleeps on the CPU-time clocks ----
//
// Armed timers wait on the base of their clock's kind in their target
// thread or process, ordered by expiry; each base caches its earliest
// expiry, so the tick compares a few numbers and takes no lock while
// nothing is due.  Bases are guarded by the target's signal lock.

namespace {
constexpr int kFiredPerTick = 19;  // per base per tick

int cpu_clock_normal(int id) {
    return id == CLOCK_PROCESS_CPUTIME_ID ? -6 : id == CLOCK_THREAD_CPUTIME_ID ? -2 : id;
}

cpu_timers* timers_of(task_struct* p, bool thread) { return thread ? &p->cpu_timers : &p->signal->cpu_timers; }

// The timer's target with its signal lock taken (and the read side of
// RCU held until the unlock); none once the target has gone.
task_struct* cpu_timer_lock(posix_timer* t, unsigned long* flags) {
    rcu_read_lock();
    task_struct* p = pid_first_task(t->cpu.target_pid, t->cpu.thread ? PIDTYPE_PID : PIDTYPE_TGID);
    if (p && p->signal && task_sighand_lock(p, flags)) return p;
    rcu_read_unlock();
    return nullptr;
}

void cpu_timer_unlock(task_struct* p, unsigned long* flags) {
    task_sighand_unlock(p, flags);
    rcu_read_unlock();
}

// The clock's value for its target; a process timer that signals starts
// the watch of the group's time.
u64 cpu_timer_sample(posix_timer* t, task_struct* p) {
    cpu_timer& c = t->cpu;
    if (c.thread) return thread_sample(c.kind, p);
    if (t->notify != SIGEV_NONE) group_start(p);
    return group_sample(c.kind, p);
}

void base_lower(cpu_timer_base* b, u64 expiry) {
    if (expiry < b->next_expiry) b->next_expiry = expiry;
}

void cpu_timer_arm(posix_timer* t, task_struct* p) {
    cpu_timer& c = t->cpu;
    cpu_timer_base* b = &timers_of(p, c.thread)->bases[c.kind];
    t->status = 1;
    c.base_queue = &b->queue;
    if (timerqueue_insert(&b->queue, &c.node)) base_lower(b, (u64)c.node.expires);
}

// Off its queue; true when it was the earliest.
bool cpu_timer_dequeue(posix_timer* t) {
    cpu_timer& c = t->cpu;
    if (!c.base_queue) return false;
    bool first = timerqueue_getnext(c.base_queue) == &c.node;
    timerqueue_remove(c.base_queue, &c.node);
    c.base_queue = nullptr;
    return first;
}

// Moves a periodic timer's expiry past now by whole intervals, doubling
// the step to reach far ones quickly; the intervals added count as
// overruns.  The new expiry.
u64 cpu_timer_bump(posix_timer* t, u64 now) {
    cpu_timer& c = t->cpu;
    u64 interval = (u64)t->interval, expires = (u64)c.node.expires;
    if (!interval || now < expires) return expires;
    u64 delta = now + interval - expires, incr = interval;
    int i = 0;
    while (incr < delta - incr) {
        incr <<= 1;
        i++;
    }
    for (; i >= 0; i--) {
        if (delta >= incr) {
            expires += incr;
            t->overrun += 1ll << i;
            delta -= incr;
        }
        incr >>= 1;
    }
    c.node.expires = (s64)expires;
    return expires;
}

// A due timer, outside the lock: a sleeper is woken; a signalling timer
// queues its signal, a periodic one being re-armed at its delivery.
void cpu_timer_fire(posix_timer* t) {
    cpu_timer& c = t->cpu;
    t->status = 0;
    if (c.nanosleep) {
        c.node.expires = 0;
        if (c.sleeper) wake_up_process(c.sleeper);
        return;
    }
    if (!t->interval) c.node.expires = 0;
    posix_timer_queue_signal(t);
}

void cpu_timer_get_locked(posix_timer* t, itimerspec64* cur, u64 now) {
    *cur = itimerspec64{};
    if (t->interval) cur->it_interval = ns_to_timespec64(t->interval);
    cpu_timer& c = t->cpu;
    if (!c.node.expires) return;
    if (t->interval && !c.base_queue) cpu_timer_bump(t, now);
    u64 expires = (u64)c.node.expires;
    if (expires > now) cur->it_value = ns_to_timespec64((s64)(expires - now));
    else if (t->notify != SIGEV_NONE) cur->it_value = {0, 1};
}

u64 ns_of(const timespec64* ts) {
    s64 ns = timespec64_to_ns(ts);
    return ns < 0 ? 0 : (u64)ns;
}
u64 add_saturating(u64 a, u64 b) { return a + b < a ? ~0ull : a + b; }

// The clock's thread or process exits: its timers will never run, and a
// task sleeping on one is woken to find its clock gone.
void cpu_timers_detach(cpu_timers* timers) {
    irq_save_guard g;
    for (auto& b : timers->bases) {
        while (timer_queue_node* n = timerqueue_getnext(&b.queue)) {
            timerqueue_remove(&b.queue, n);
            cpu_timer* c = container_of(n, cpu_timer, node);
            c->base_queue = nullptr;
            if (c->nanosleep && c->sleeper) {
                c->clock_gone = true;
                wake_up_process(c->sleeper);
            }
        }
        b.next_expiry = CPU_TIMER_IDLE;
    }
}

// Takes the due timers of one base onto the firing list, at most
// kFiredPerTick; the base then caches the next expiry left.
void base_collect(cpu_timer_base* b, u64 now, list_head* firing) {
    int n = 0;
    timer_queue_node* q;
    while ((q = timerqueue_getnext(&b->queue)) && (u64)q->expires <= now && n < kFiredPerTick) {
        cpu_timer* c = container_of(q, cpu_timer, node);
        timerqueue_remove(&b->queue, q);
        c->base_queue = nullptr;
        c->firing = true;
        c->handling = current;
        list_add_tail(&c->fire_link, firing);
        n++;
    }
    q = timerqueue_getnext(&b->queue);
    b->next_expiry = q ? (u64)q->expires : CPU_TIMER_IDLE;
}

bool bases_due(const cpu_timers* timers, const u64 samples[3]) {
    for (int k = 0; k < 3; k++)
        if (timers->bases[k].next_expiry != CPU_TIMER_IDLE && timers->bases[k].next_expiry <= samples[k]) return true;
    return false;
}

bool bases_idle(const cpu_timers* timers) {
    for (auto& b : timers->bases)
        if (b.next_expiry != CPU_TIMER_IDLE) return false;
    return true;
}

void samples_of(task_struct* t, bool thread, u64 out[3]) {
    for (int k = 0; k < 3; k++) out[k] = thread ? thread_sample(k, t) : group_sample(k, t);
}

// A limit reached: the message when fatal signals are reported, then the
// signal to the process.
void limit_action(task_struct* task, int sig, bool rt, bool hard) {
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", task->comm, task->pid);
    signal_send_locked(sig, SEND_PRIVATE, task, PIDTYPE_TGID);
}

// A real-time task's run since it last slept (a millisecond a tick, in
// microseconds) against its limits.
void rt_limit_check(task_struct* task) {
    rlimit* lim = &task->signal->rlim[RLIMIT_RTTIME];
    if (lim->rlim_cur == RLIM_INFINITY) return;
    u64 used = (u64)task->rt_se.ticks_run * 1000;
    if (lim->rlim_max != RLIM_INFINITY && used >= lim->rlim_max) {
        limit_action(task, SIGKILL, true, true);
        return;
    }
    if (used >= lim->rlim_cur) {
        limit_action(task, SIGXCPU, true, false);
        lim->rlim_cur += 1000000;
    }
}

// The process part of the tick, with `expiry_active` set: due timers, the
// interval timers and the CPU-time limit (seconds).
void process_expiry(task_struct* task, list_head* firing) {
    process_signal_state* sig = task->signal;
    cpu_timers* pt = &sig->cpu_timers;
    u64 s[3];
    samples_of(task, false, s);
    for (int k = 0; k < 3; k++) base_collect(&pt->bases[k], s[k], firing);
    static const int itimer_sig[2] = {SIGPROF, SIGVTALRM};
    for (int k = 0; k < 2; k++) {
        bool fired;
        u64 next = itimer_cpu_check(task, k, s[k], &fired);
        if (fired) signal_send_locked(itimer_sig[k], SEND_PRIVATE, task, PIDTYPE_TGID);
        if (next) base_lower(&pt->bases[k], next);
    }
    rlimit* lim = &sig->rlim[RLIMIT_CPU];
    if (lim->rlim_cur != RLIM_INFINITY) {
        if (lim->rlim_max != RLIM_INFINITY && s[0] >= (u64)lim->rlim_max * NSEC_PER_SEC) {
            limit_action(task, SIGKILL, false, true);
            return;
        }
        u64 soft = (u64)lim->rlim_cur * NSEC_PER_SEC;
        if (s[0] >= soft) {
            limit_action(task, SIGXCPU, false, false);
            lim->rlim_cur++;
            soft += NSEC_PER_SEC;
        }
        base_lower(&pt->bases[0], soft);
    }
    if (bases_idle(pt)) pt->timers_active = false;
}
}  // namespace

extern "C" void cpu_timers_group_init(cpu_timers* timers, unsigned long cpu_limit) {
    cpu_timers_init(timers);
    if (cpu_limit != RLIM_INFINITY) {
        timers->bases[0].next_expiry = (u64)cpu_limit * NSEC_PER_SEC;
        timers->timers_active = true;
    }
}

extern "C" void cpu_timers_set_process(task_struct* task, int kind, u64* newval, u64* old) {
    if (WARN_ON_ONCE(kind != 0 && kind != 1)) return;
    cpu_timers* pt = &task->signal->cpu_timers;
    group_start(task);
    u64 now = group_sample(kind, task);
    if (old) {
        if (*old) *old = *old > now ? *old - now : NSEC_PER_MSEC;
        if (*newval) *newval = add_saturating(*newval, now);
    }
    if (*newval) base_lower(&pt->bases[kind], *newval);
}

extern "C" int cpu_rlimit_changed(task_struct* task, unsigned long seconds) {
    unsigned long flags;
    if (!task_sighand_lock(task, &flags)) return -ESRCH;
    u64 v = (u64)seconds * NSEC_PER_SEC;
    cpu_timers_set_process(task, 0, &v, nullptr);
    task_sighand_unlock(task, &flags);
    return 0;
}

extern "C" void cpu_timers_run(task_struct* task) {
    if (task->process_flags & PF_EXITING) return;
    process_signal_state* sig = task->signal;
    if (!sig) return;
    bool rt = (task->policy == SCHED_FIFO || task->policy == SCHED_RR) &&
              READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur) != RLIM_INFINITY;
    u64 s[3];
    samples_of(task, true, s);
    bool thread_due = bases_due(&task->cpu_timers, s);
    cpu_timers* pt = &sig->cpu_timers;
    bool process_due = false;
    if (pt->timers_active && !pt->expiry_active) {
        u64 g[3];
        samples_of(task, false, g);
        process_due = bases_due(pt, g);
    }
    bool dl_overrun = task->policy == SCHED_DEADLINE && (READ_ONCE(task->dl.state) & DL_OVERRUN);
    if (!thread_due && !process_due && !rt && !dl_overrun) return;
    unsigned long flags;
    if (!task_sighand_lock(task, &flags)) return;
    if (dl_overrun) {
        // The task ran out of its runtime in a period: it asked to be told.
        task->dl.state &= ~DL_OVERRUN;
        signal_send_locked(SIGXCPU, SEND_PRIVATE, task, PIDTYPE_TGID);
    }
    LIST_HEAD(firing);
    if (thread_due)
        for (int k = 0; k < 3; k++) base_collect(&task->cpu_timers.bases[k], s[k], &firing);
    if (rt) rt_limit_check(task);
    if (process_due && !pt->expiry_active) {
        pt->expiry_active = true;
        process_expiry(task, &firing);
        pt->expiry_active = false;
    }
    task_sighand_unlock(task, &flags);
    cpu_timer *c, *n;
    list_for_each_entry_safe(c, n, &firing, fire_link) {
        list_del_init(&c->fire_link);
        if (c->firing) {
            c->firing = false;
            cpu_timer_fire(container_of(c, posix_timer, cpu));
        }
        c->handling = nullptr;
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
    timerqueue_init(&t->cpu.node);
    INIT_LIST_HEAD(&t->cpu.fire_link);
    return 0;
}

// 1 when the tick has collected the timer and not fired it yet.
extern "C" int cpu_timer_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old) {
    u64 value = ns_of(&nv->it_value);
    unsigned long irq;
    task_struct* p = cpu_timer_lock(t, &irq);
    if (!p) return -ESRCH;
    cpu_timer& c = t->cpu;
    bool retry = false;
    if (c.firing) {
        c.firing = false;
        retry = true;
    } else {
        cpu_timer_dequeue(t);
        t->status = 0;
    }
    u64 now = cpu_timer_sample(t, p);
    if (old) cpu_timer_get_locked(t, old, now);
    if (retry) {
        cpu_timer_unlock(p, &irq);
        return 1;
    }
    if (value && !(flags & TIMER_ABSTIME)) value = add_saturating(value, now);
    c.node.expires = (s64)value;
    if (t->notify != SIGEV_NONE) {
        if (value > now) cpu_timer_arm(t, p);
        else timers_of(p, c.thread)->bases[c.kind].next_expiry = 0;
    }
    cpu_timer_unlock(p, &irq);
    t->interval = value ? (s64)ns_of(&nv->it_interval) : 0;
    t->overrun_last = 0;
    t->overrun = -1;
    if (t->notify != SIGEV_NONE && value && value <= now) cpu_timer_fire(t);  // already due
    return 0;
}

extern "C" void cpu_timer_get(posix_timer* t, itimerspec64* cur) {
    unsigned long irq;
    task_struct* p = cpu_timer_lock(t, &irq);
    if (!p) {
        *cur = itimerspec64{};
        if (t->interval) cur->it_interval = ns_to_timespec64(t->interval);
        return;
    }
    cpu_timer_get_locked(t, cur, cpu_timer_sample(t, p));
    cpu_timer_unlock(p, &irq);
}

extern "C" int cpu_timer_delete(posix_timer* t) {
    cpu_timer& c = t->cpu;
    unsigned long irq;
    task_struct* p = cpu_timer_lock(t, &irq);
    if (p) {
        if (c.firing) {
            c.firing = false;
            cpu_timer_unlock(p, &irq);
            return 1;
        }
        if (cpu_timer_dequeue(t)) timers_of(p, c.thread)->bases[c.kind].next_expiry = 0;
        cpu_timer_unlock(p, &irq);
    } else {
        WARN_ON_ONCE(c.base_queue);
    }
    put_pid(c.target_pid);
    c.target_pid = nullptr;
    t->status = 0;
    c.node.expires = 0;
    return 0;
}

// At the delivery of a periodic timer's signal: the next expiry after
// now, armed; a timer whose clock has gone counts as armed and never runs.
extern "C" bool cpu_timer_rearm(posix_timer* t) {
    unsigned long irq;
    task_struct* p = cpu_timer_lock(t, &irq);
    if (!p) return true;
    cpu_timer_bump(t, cpu_timer_sample(t, p));
    cpu_timer_arm(t, p);
    cpu_timer_unlock(p, &irq);
    return true;
}

// Expiry runs from the tick with interrupts off: nothing to wait for.
extern "C" void cpu_timer_wait(posix_timer*) {}

extern "C" void cpu_timers_detach_task(task_struct* t) { cpu_timers_detach(&t->cpu_timers); }
extern "C" void cpu_timers_detach_group(task_struct* t) { cpu_timers_detach(&t->signal->cpu_timers); }

static long cpu_nanosleep_restart(restart_block* rb);

// A sleep armed on the clock of a thread or process that has already
// begun to exit (a zombie's, or one whose timers were detached just
// before) would never be woken by the detach: its clock is gone now.
static void note_clock_exited(posix_timer* t) {
    unsigned long irq;
    task_struct* p = cpu_timer_lock(t, &irq);
    bool exited = !p;
    if (p) {
        exited = t->cpu.thread ? (p->process_flags & PF_EXITING) != 0 : atomic_read(&p->signal->live) <= 0;
        cpu_timer_unlock(p, &irq);
    }
    if (exited && t->cpu.node.expires) t->cpu.clock_gone = true;
}

// Sleeps until the clock reaches `expires` (absolute) or a signal comes.
static long cpu_sleep_until(int id, u64 expires, bool absolute) {
    posix_timer t{};
    t.clock_id = id;
    int err = cpu_timer_create(&t);
    if (err) return err;
    t.notify = SIGEV_SIGNAL;
    t.cpu.nanosleep = true;
    t.cpu.sleeper = current;
    itimerspec64 v{};
    v.it_value = ns_to_timespec64((s64)expires);
    err = cpu_timer_set(&t, TIMER_ABSTIME, &v, nullptr);
    if (err == -ESRCH) err = -EINVAL;  // reaped since the clock was resolved
    if (!err) note_clock_exited(&t);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (err || !READ_ONCE(t.cpu.node.expires) || READ_ONCE(t.cpu.clock_gone) || signal_pending(current)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // A clock whose thread or process has exited no longer exists: its
    // time will not come.
    if (!err && t.cpu.node.expires && t.cpu.clock_gone) err = -EINVAL;
    bool left = t.cpu.node.expires != 0;
    u64 now = 0;
    bool known = false;
    unsigned long irq;
    if (task_struct* p = cpu_timer_lock(&t, &irq)) {
        now = cpu_timer_sample(&t, p);
        known = true;
        cpu_timer_unlock(p, &irq);
    }
    while (cpu_timer_delete(&t) == 1) {
    }
    if (err || !left || now >= expires) return err;
    if (!known) return -EINTR;  // interrupted as its clock went away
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
