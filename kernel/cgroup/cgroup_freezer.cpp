// The cgroup freezer: writing 1 to "cgroup.freeze" asks every task below
// to stop itself (the freeze job bit and a signal wake-up); each reports
// when it has stopped and when it goes on, and a cgroup is frozen once all
// its tasks stopped and all its descendants are frozen.
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/irqflags.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/timekeeping.h>

#include "cgroup-internal.h"

namespace {

// Turns a freeze request into counted, observable state. cgroup_set_freeze walks the subtree, sets
// CGRP_FREEZE and signals the tasks; a task that has stopped or goes on then reports through
// cgroup_task_mark_frozen or cgroup_task_clear_frozen. Those reports lead to cgroup_update_frozen,
// which compares counts, flips CGRP_FROZEN and passes the flip upward. The counts of frozen tasks
// and descendants are guarded by css_set_lock, while cgroup_frozen_usec reads the times without it
// through a sequence number.
u64 now_ns() { return (u64)ktime_get(); }

// Under css_set_lock: frozen flags propagated to the ancestors.
void propagate_frozen(cgroup* c, bool frozen) {
    // The number of cgroups that just flipped below the ancestor being visited. If a leaf freezes
    // and that completes its parent too, the parent's count rises by 1 and the grandparent's by 2.
    int desc = 1;
    for (cgroup* a = c->parent; a; a = a->parent) {
        if (frozen) {
            a->freezer.frozen_descendant_count += desc;
            if ((a->flags & CGRP_FREEZE) && !(a->flags & CGRP_FROZEN) &&
                a->freezer.frozen_descendant_count == a->nr_descendants) {
                a->flags |= CGRP_FROZEN;
                cgroup_notify(&a->events_notify);
                desc++;
            }
        } else {
            a->freezer.frozen_descendant_count -= desc;
            if (a->flags & CGRP_FROZEN) {
                a->flags &= ~CGRP_FROZEN;
                cgroup_notify(&a->events_notify);
                desc++;
            }
        }
    }
}

int tasks_in_sets(cgroup* c) {
    int n = 0;
    cgroup_set_link* link;
    list_for_each_entry(link, &c->cset_links, cset_link) {
        task_cgroup_state* st;
        list_for_each_entry(st, &link->cset->tasks, cg_list) n++;
        list_for_each_entry(st, &link->cset->mg_tasks, cg_list) n++;
    }
    return n;
}

}  // namespace

// Under css_set_lock.
void cgroup_update_frozen(cgroup* c) {
    // An empty cgroup compares 0 with 0 and so is frozen at once; with 3 tasks of which 2 have
    // stopped it is not.
    bool frozen = (c->flags & CGRP_FREEZE) && c->freezer.frozen_task_count == tasks_in_sets(c);
    // Only a real flip goes on, since a repeated call would otherwise count this cgroup twice in
    // its ancestors.
    if (frozen == !!(c->flags & CGRP_FROZEN)) return;
    if (frozen)
        c->flags |= CGRP_FROZEN;
    else
        c->flags &= ~CGRP_FROZEN;
    cgroup_notify(&c->events_notify);
    propagate_frozen(c, frozen);
}

void cgroup_freeze_task(task_struct* t, bool freeze) {
    unsigned long irq;
    if (!task_sighand_lock(t, &irq)) return;
    if (freeze) {
        t->jobctl |= jc_trap_freeze;
        signal_wake_task(t, 0);
    } else {
        t->jobctl &= ~jc_trap_freeze;
        wake_up_process(t);
    }
    task_sighand_unlock(t, &irq);
}

namespace {

bool freeze_one(task_struct* t, void* arg) {
    if (!(t->process_flags & PF_KTHREAD)) cgroup_freeze_task(t, arg != nullptr);
    return true;
}

struct freeze_walk {
    u64 now;
    bool changed;
};

bool freeze_visit(cgroup* c, void* arg) {
    auto* w = static_cast<freeze_walk*>(arg);
    // The walk visits parents first, so the parent's value is already the new one. A child with
    // its own request stays at 1 when the parent thaws.
    int effective = c->freezer.freeze_requested ? 1 : (c->parent ? c->parent->freezer.effective_freeze : 0);
    if (effective == c->freezer.effective_freeze) return false;  // this subtree holds already
    c->freezer.effective_freeze = effective;
    w->changed = true;
    {
        unsigned long f;
        spin_lock_irqsave(&css_set_lock, f);
        // The sequence is odd while the times change, which makes cgroup_frozen_usec retry.
        c->freezer.freeze_time_seq++;
        if (effective) {
            c->flags |= CGRP_FREEZE;
            c->freezer.freeze_start_ns = w->now;
        } else {
            c->flags &= ~CGRP_FREEZE;
            // The whole walk uses one clock reading, so all cgroups it changes agree: frozen from
            // 1000 to 5000 adds 4000 ns.
            c->freezer.frozen_ns += w->now - c->freezer.freeze_start_ns;
        }
        c->freezer.freeze_time_seq++;
        spin_unlock_irqrestore(&css_set_lock, f);
    }
    cgroup_for_each_task(c, false, false, freeze_one, effective ? (void*)1 : nullptr);
    unsigned long f;
    spin_lock_irqsave(&css_set_lock, f);
    // A cgroup without tasks gets no report from a task, so its state is settled here. While
    // descendants are still pending, the flip is left to propagate_frozen.
    if (c->freezer.frozen_descendant_count == c->nr_descendants) cgroup_update_frozen(c);
    spin_unlock_irqrestore(&css_set_lock, f);
    return true;
}

}  // namespace

void cgroup_set_freeze(cgroup* c, bool freeze) {
    if (c->freezer.freeze_requested == (int)freeze) return;
    c->freezer.freeze_requested = freeze;
    freeze_walk w{now_ns(), false};
    cgroup_walk_pre(c, freeze_visit, &w);
    // Nothing changed (an ancestor holds the state): a waiting reader
    // learns that nothing more will happen.
    if (!w.changed) cgroup_notify(&c->events_notify);
}

// A new child of a freezing cgroup starts freezing and frozen.
void cgroup_freezer_inherit(cgroup* c, u64 now) {
    cgroup* parent = c->parent;
    if (!parent || !parent->freezer.effective_freeze) return;
    c->freezer.effective_freeze = 1;
    c->flags |= CGRP_FREEZE | CGRP_FROZEN;
    // The clock starts at now, so time the parent spent freezing before is not charged to the
    // child.
    c->freezer.freeze_start_ns = now;
}

extern "C" void cgroup_task_mark_frozen() {
    task_struct* t = current;
    if (t->cgroups.frozen || !t->cgroups.cset) return;
    unsigned long f;
    spin_lock_irqsave(&css_set_lock, f);
    cgroup* c = t->cgroups.cset->default_cgroup;
    t->cgroups.frozen = true;
    c->freezer.frozen_task_count++;
    cgroup_update_frozen(c);
    spin_unlock_irqrestore(&css_set_lock, f);
}

extern "C" void cgroup_task_clear_frozen(bool always_leave) {
    task_struct* t = current;
    if (!t->cgroups.cset) return;
    unsigned long f;
    spin_lock_irqsave(&css_set_lock, f);
    cgroup* c = t->cgroups.cset->default_cgroup;
    if (always_leave || !(c->flags & CGRP_FREEZE)) {
        if (t->cgroups.frozen) {
            WARN_ON_ONCE(c->freezer.frozen_task_count <= 0);
            c->freezer.frozen_task_count--;
            t->cgroups.frozen = false;
            cgroup_update_frozen(c);
        }
    } else if (!(t->jobctl & jc_trap_freeze)) {
        // Woken while its cgroup still freezes: it stops again.
        t->jobctl |= jc_trap_freeze;
        set_tsk_thread_flag(t, TIF_SIGPENDING);
    }
    spin_unlock_irqrestore(&css_set_lock, f);
}

void cgroup_freezer_on_move(task_struct* t, cgroup* src, cgroup* dst) {
    if (t->process_flags & PF_KTHREAD) return;
    unsigned long f;
    spin_lock_irqsave(&css_set_lock, f);
    bool either = (src && (src->flags & CGRP_FREEZE)) || (dst->flags & CGRP_FREEZE);
    if (!either && !t->cgroups.frozen) {
        spin_unlock_irqrestore(&css_set_lock, f);
        return;
    }
    // The task keeps its frozen flag, so its count must follow it. Otherwise a source with 2
    // frozen tasks that loses one would compare 2 with 1 and thaw.
    if (t->cgroups.frozen) {
        dst->freezer.frozen_task_count++;
        if (src) src->freezer.frozen_task_count--;
    }
    if (src) cgroup_update_frozen(src);
    cgroup_update_frozen(dst);
    bool freeze = dst->flags & CGRP_FREEZE;
    spin_unlock_irqrestore(&css_set_lock, f);
    // Called after css_set_lock is released, and also when dst is not freezing: a stopped task is
    // then woken and can take itself out of dst's count.
    cgroup_freeze_task(t, freeze);
}

u64 cgroup_frozen_usec(cgroup* c) {
    u64 total;
    unsigned seq;
    do {
        seq = __atomic_load_n(&c->freezer.freeze_time_seq, __ATOMIC_ACQUIRE);
        total = c->freezer.frozen_ns;
        // A freeze still in force counts up to now, measured from the request and not from the
        // moment the last task stopped.
        if (c->flags & CGRP_FREEZE) total += now_ns() - c->freezer.freeze_start_ns;
    } while ((seq & 1) || seq != __atomic_load_n(&c->freezer.freeze_time_seq, __ATOMIC_ACQUIRE));
    return total / 1000;
}
