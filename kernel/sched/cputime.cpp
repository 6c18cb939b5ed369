// Tick-based CPU-time accounting: each 1 ms tick is charged whole to the
// interrupted task as user, system, interrupt, soft-interrupt or guest
// time, or to the idle and I/O-wait counters; the precise run time then
// scales the sampled user/system split for reporting.
#include "sched.h"

#include <orvex/cputime.h>
#include <orvex/math64.h>
#include <orvex/signal.h>

// These values index kernel_cpustat.cpustat, and cputime_counters_read copies the array out in
// this order, so moving an entry changes what readers of /proc/stat see. NR_STATS has to stay last
// because it sizes the array.
enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct cpu_time_stats {
    u64 cpustat[NR_STATS];
};
cpu_time_stats kernel_cpustat;

// One tick in nanoseconds, the unit of the times charged here.
static constexpr u64 kTickNs = 1000000;

// Adds to the system-wide counter and passes the same kind and amount to the task's cgroup. Idle
// and I/O-wait time does not come through here, as cputime_account_idle charges no task.
static void cputime_add_field(task_struct* p, int index, u64 t) {
    kernel_cpustat.cpustat[index] += t;
    cgroup_charge_cpu_kind(p, index, t);
    taskstats_mem_update(p);
}

// The system-wide figures the root cgroup reports.
void cputime_system_totals(u64* user, u64* nice, u64* system, u64* irq, u64* softirq) {
    *user = kernel_cpustat.cpustat[CPUTIME_USER];
    *nice = kernel_cpustat.cpustat[CPUTIME_NICE];
    *system = kernel_cpustat.cpustat[CPUTIME_SYSTEM];
    *irq = kernel_cpustat.cpustat[CPUTIME_IRQ];
    *softirq = kernel_cpustat.cpustat[CPUTIME_SOFTIRQ];
}

// Group totals are kept up only while a CPU timer of the process is active, so they are no
// substitute for thread_group_sum_cputime, which adds up the threads themselves.
void cputime_group_timer_add(task_struct* p, group_cputime_field field, u64 t) {
    process_signal_state* sig = p->signal;
    if (!sig || !READ_ONCE(sig->cpu_timers.timers_active)) return;
    group_cputime* g = &sig->group_time;
    atomic64_add((s64)t, field == GROUP_UTIME ? &g->utime : field == GROUP_STIME ? &g->stime : &g->sum_exec_runtime);
}

void cputime_account_user(task_struct* p, u64 t) {
    p->utime += t;
    cputime_group_timer_add(p, GROUP_UTIME, t);
    cputime_add_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, t);
}

// Guest time is counted twice on purpose: gtime is also part of utime, and the guest counters are
// also part of user or nice. A reader who wants pure user time must subtract the guest figure.
void cputime_account_guest(task_struct* p, u64 t) {
    p->utime += t;
    p->gtime += t;
    cputime_group_timer_add(p, GROUP_UTIME, t);
    if (task_nice(p) > 0) {
        cputime_add_field(p, CPUTIME_NICE, t);
        cputime_add_field(p, CPUTIME_GUEST_NICE, t);
    } else {
        cputime_add_field(p, CPUTIME_USER, t);
        cputime_add_field(p, CPUTIME_GUEST, t);
    }
}

void cputime_account_system_index(task_struct* p, u64 t, int index) {
    p->stime += t;
    cputime_group_timer_add(p, GROUP_STIME, t);
    cputime_add_field(p, index, t);
}

// hardirq_offset is the caller's own interrupt level, taken off so that the tick does not count
// itself. With one level in the count and HARDIRQ_OFFSET passed, the rest is zero and the tick is
// system time; a tick that interrupted another handler leaves a level over and becomes interrupt
// time.
void cputime_account_system(task_struct* p, int hardirq_offset, u64 t) {
    int count = preempt_count();
    if ((p->process_flags & PF_VCPU) && ((count - hardirq_offset) & (HARDIRQ_MASK | SOFTIRQ_OFFSET)) == 0) {
        cputime_account_guest(p, t);
        return;
    }
    int index;
    if ((count - hardirq_offset) & HARDIRQ_MASK)
        index = CPUTIME_IRQ;
    else if (count & SOFTIRQ_OFFSET)
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    cputime_account_system_index(p, t, index);
}

void cputime_account_idle(u64 t) {
    if (__atomic_load_n(&runqueue.iowait_count, __ATOMIC_RELAXED) > 0)
        kernel_cpustat.cpustat[CPUTIME_IOWAIT] += t;
    else
        kernel_cpustat.cpustat[CPUTIME_IDLE] += t;
}

void cputime_account_tick(task_struct* p, int user_tick) {
    // The idle task counts as idle only if the tick is the sole hard interrupt level and no soft
    // interrupt was running; otherwise the interrupted handler is charged through the system path.
    if (user_tick)
        cputime_account_user(p, kTickNs);
    else if (p == runqueue.idle_task && (preempt_count() & HARDIRQ_MASK) == HARDIRQ_OFFSET &&
             !(preempt_count() & SOFTIRQ_OFFSET))
        cputime_account_idle(kTickNs);
    else
        cputime_account_system(p, HARDIRQ_OFFSET, kTickNs);
}

void tick_account_task_time(task_struct* p, int user_tick) { cputime_account_tick(p, user_tick); }

// Scales the sampled split to the precise run time; reported times never
// decrease.
void cputime_adjust_scaled(u64 utime, u64 stime, u64 rtime, prev_cputime_pair* prev, u64* ut, u64* st) {
    // The pair in prev is read and rewritten as one step, so an interrupt on this processor must
    // not come between.
    unsigned long f = arch_local_irq_save();
    if (prev->stime + prev->utime >= rtime) goto out;
    if (!stime) {
        stime = 0;
    } else if (!utime) {
        stime = rtime;
    } else {
        // With 3 ms user, 1 ms system and 8 ms of precise run time, stime becomes 1 * 8 / 4 = 2 ms
        // and utime the remaining 6 ms.
        stime = mul_u64_add_div_u64(stime, rtime, 0, stime + utime);
    }
    // The clamps keep both figures from falling while their sum stays rtime. Raising utime to its
    // old value cannot push stime below its own, because the old sum was less than rtime.
    if (stime < prev->stime) stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
        utime = prev->utime;
        stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
out:
    *ut = prev->utime;
    *st = prev->stime;
    arch_local_irq_restore(f);
}

void task_cputime_scaled(task_struct* p, u64* ut, u64* st) {
    // The cast needs prev_utime to begin fields laid out like prev_cputime_pair; the same holds
    // for the signal state in thread_group_cputime_scaled.
    cputime_adjust_scaled(p->utime, p->stime, task_runtime_now(p), (prev_cputime_pair*)&p->prev_utime, ut, st);
}

void thread_group_sum_cputime(task_struct* tsk, u64* ut, u64* st, u64* rt) {
    process_signal_state* sig = tsk->signal;
    u64 u = sig ? sig->utime : 0, s = sig ? sig->stime : 0, r = sig ? sig->sum_sched_runtime : 0;
    if (sig) {
        rcu_read_lock();
        task_struct* t;
        // RCU keeps the thread list walkable. Only the current thread's run time is brought up to
        // the moment; the others add the sum last stored.
        list_for_each_entry(t, &sig->thread_head, thread_node) {
            u += t->utime;
            s += t->stime;
            r += t == current ? task_runtime_now(t) : t->se.sum_exec_runtime;
        }
        rcu_read_unlock();
    } else {
        u += tsk->utime;
        s += tsk->stime;
        r += task_runtime_now(tsk);
    }
    *ut = u;
    *st = s;
    *rt = r;
}

void thread_group_cputime_scaled(task_struct* p, u64* ut, u64* st) {
    u64 u, s, r;
    thread_group_sum_cputime(p, &u, &s, &r);
    if (!p->signal) {
        task_cputime_scaled(p, ut, st);
        return;
    }
    cputime_adjust_scaled(u, s, r, (prev_cputime_pair*)&p->signal->prev_utime, ut, st);
}

// The ten time counters in their kept order, for /proc/stat.
extern "C" void cputime_counters_read(u64 out[NR_STATS]) {
    for (int k = 0; k < NR_STATS; k++) out[k] = kernel_cpustat.cpustat[k];
}

// The processor's accumulated idle time (the second figure of /proc/uptime).
extern "C" u64 cputime_idle_ns() { return kernel_cpustat.cpustat[CPUTIME_IDLE]; }
