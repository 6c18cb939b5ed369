// CPU statistics of cgroups: the accounting paths add to the counters of
// the task's own cgroup and queue it as updated; a reader folds the queued
// deltas into each cgroup and its ancestors. The root reports the
// system-wide figures.
#include <orvex/cputime.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/math64.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>

#include "cgroup-internal.h"


namespace {

// The queue of updated cgroups (one processor): a list through the
// records' updated_next, ended by a null; a record points to itself while
// not queued.
cgroup_stat_percpu* updated_head;
DEFINE_SPINLOCK(rstat_lock);

void add_times(cgroup_cpu_times* to, const cgroup_cpu_times& a) {
    to->utime += a.utime;
    to->stime += a.stime;
    to->sum_exec_runtime += a.sum_exec_runtime;
    to->ntime += a.ntime;
}

cgroup_cpu_times minus(const cgroup_cpu_times& a, const cgroup_cpu_times& b) {
    return {a.utime - b.utime, a.stime - b.stime, a.sum_exec_runtime - b.sum_exec_runtime, a.ntime - b.ntime};
}

cgroup* charge_target(task_struct* t) {
    task_cgroup_set* cset = t->cgroups.cset;
    if (!cset) return nullptr;
    cgroup* c = cset->default_cgroup;
    return c && c->parent && c->rstat ? c : nullptr;
}

void mark_updated(cgroup_stat_percpu* s) {
    if (s->updated_next != s) return;  // queued already
    s->updated_next = updated_head;
    updated_head = s;
}

}  // namespace

bool cgroup_child_groups_made;

int cgroup_stat_alloc(cgroup* c) {
    c->rstat = static_cast<cgroup_stat_percpu*>(kzalloc(sizeof(cgroup_stat_percpu), GFP_KERNEL));
    if (!c->rstat) return -ENOMEM;
    if (c->parent) WRITE_ONCE(cgroup_child_groups_made, true);
    c->rstat->updated_next = c->rstat;
    c->rstat->owner = c;
    return 0;
}

void cgroup_stat_free(cgroup* c) {
    if (!c->rstat) return;
    cgroup_stat_flush(c);
    kfree(c->rstat);
    c->rstat = nullptr;
}

void cgroup_charge_runtime(task_struct* t, u64 delta) {
    unsigned long f = arch_local_irq_save();
    if (cgroup* c = charge_target(t)) {
        c->rstat->seq++;
        c->rstat->bstat.sum_exec_runtime += delta;
        c->rstat->seq++;
        mark_updated(c->rstat);
    }
    arch_local_irq_restore(f);
}

void cgroup_charge_cpu_kind(task_struct* t, int kind, u64 delta) {
    if (kind < 0 || kind > 4) return;
    unsigned long f = arch_local_irq_save();
    if (cgroup* c = charge_target(t)) {
        cgroup_cpu_times* b = &c->rstat->bstat;
        c->rstat->seq++;
        if (kind == 0) {
            b->utime += delta;
        } else if (kind == 1) {
            b->utime += delta;
            b->ntime += delta;
        } else {
            b->stime += delta;
        }
        c->rstat->seq++;
        mark_updated(c->rstat);
    }
    arch_local_irq_restore(f);
}

// Folds every queued delta into its cgroup and the cgroup's ancestors
// below the root (queues of other subtrees are folded too: it costs
// nothing extra and keeps every total current).
void cgroup_stat_flush(cgroup*) {
    unsigned long f;
    spin_lock_irqsave(&rstat_lock, f);
    cgroup_stat_percpu* s = updated_head;
    updated_head = nullptr;
    while (s) {
        cgroup_stat_percpu* next = s->updated_next;
        s->updated_next = s;
        cgroup* c = s->owner;
        cgroup_cpu_times delta = minus(s->bstat, s->last_bstat);
        s->last_bstat = s->bstat;
        add_times(&s->subtree_bstat, delta);
        for (cgroup* a = c; a && a->parent; a = a->parent) add_times(&a->bstat, delta);
        s = next;
    }
    spin_unlock_irqrestore(&rstat_lock, f);
}

int cgroup_cpu_stat_show(seq_file* sf, cgroup* c) {
    u64 usage, user, sys, nice;
    if (c->parent) {
        cgroup_stat_flush(c);
        unsigned long f;
        spin_lock_irqsave(&rstat_lock, f);
        cgroup_cpu_times t = c->bstat;
        cputime_adjust_scaled(t.utime, t.stime, t.sum_exec_runtime,
                              reinterpret_cast<prev_cputime_pair*>(&c->prev_cputime), &user, &sys);
        spin_unlock_irqrestore(&rstat_lock, f);
        usage = t.sum_exec_runtime;
        nice = t.ntime;
    } else {
        u64 u, n, s, irq, soft;
        cputime_system_totals(&u, &n, &s, &irq, &soft);
        user = u + n;
        sys = s + irq + soft;
        usage = user + sys;
        nice = n;
    }
    seq_printf(sf, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\nnice_usec %llu\n",
               (unsigned long long)usage / 1000, (unsigned long long)user / 1000,
               (unsigned long long)sys / 1000, (unsigned long long)nice / 1000);
    return 0;
}
