// The scheduler core: the run queue, its locking and clocks, enqueue and
// dequeue, class changes, the main switch routine and its entry points,
// preemption, the tick, wake-up and the scheduler's share of task creation.
#include "sched.h"

#include <generated/autoconf.h>

#include <orvex/uaccess.h>

#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <orvex/atomic.h>
#include <orvex/blkdev.h>
#include <orvex/mm_area.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/extable.h>
#include <orvex/once.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/rseq.h>
#include <orvex/rwlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

void dump_stack();

extern "C" char __sched_text_start[], __sched_text_end[];

run_queue runqueue;
bool sched_initialised;
const cpumask cpu_possible_mask_storage = {{1}};
// One record serves every class change: class_change_begin overwrites it, so a second change must
// not begin before class_change_end has finished the first.
static class_change_record class_change_rec;
static unsigned atomic_schedule_reports;

// The push sentinel: stands for moving everything off an inactive CPU.
static void balance_push(run_queue*) {}
balance_callback_node balance_push_callback = {nullptr, balance_push};

// ---- locking ----

void sched_rq_lock_irqsave(run_queue* rq, rq_lock_state* rf) {
    spin_lock_irqsave(&rq->lock, rf->flags);
    rq_pin_lock(rq, rf);
}
void sched_rq_unlock_irqrestore(run_queue* rq, rq_lock_state* rf) {
    rq_unpin_lock(rq, rf);
    spin_unlock_irqrestore(&rq->lock, rf->flags);
}

// Takes pi_lock, then the run queue lock, and returns with both held and interrupts off;
// sched_task_rq_unlock undoes it. While the task is migrating (on_rq is 2) both locks are dropped
// before spinning, so that the migration can finish.
run_queue* sched_task_rq_lock(task_struct* p, rq_lock_state* rf) {
    for (;;) {
        spin_lock_irqsave(&p->pi_lock, rf->flags);
        run_queue* rq = task_rq(p);
        spin_lock(&rq->lock);
        if (!task_on_rq_migrating(p)) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        spin_unlock(&rq->lock);
        spin_unlock_irqrestore(&p->pi_lock, rf->flags);
        while (task_on_rq_migrating(p)) barrier();
    }
}

// The same retry for callers that deal with pi_lock and interrupts themselves, as task_try_wake
// does. Only the run queue lock is taken, so release it with sched_rq_unlock.
run_queue* sched_task_rq_lock_noirq(task_struct* p, rq_lock_state* rf) {
    for (;;) {
        run_queue* rq = task_rq(p);
        spin_lock(&rq->lock);
        if (!task_on_rq_migrating(p)) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        spin_unlock(&rq->lock);
        while (task_on_rq_migrating(p)) barrier();
    }
}

void sched_task_rq_unlock(run_queue* rq, task_struct* p, rq_lock_state* rf) {
    rq_unpin_lock(rq, rf);
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

// yield_toward_task passes the same queue twice, and taking its lock twice would deadlock; only
// the first argument is locked.
void sched_double_rq_lock(run_queue* a, run_queue*) { spin_lock(&a->lock); }
void sched_double_rq_unlock(run_queue* a, run_queue*) { spin_unlock(&a->lock); }

// ---- clock ----

void sched_update_clock(run_queue* rq) {
    if (rq->clock_flags & RQCF_ACT_SKIP) return;
    rq->clock_flags |= RQCF_UPDATED;
    u64 now = sched_initialised ? sched_clock() : 0;
    // The difference is taken as signed, so a clock that reads earlier than the last value leaves
    // every clock field as it was instead of adding a huge step.
    s64 delta = (s64)(now - rq->clock);
    if (delta < 0) return;
    rq->clock = now;
    rq->clock_task += delta;
    if (rq->curr && is_idle_task(rq->curr)) {
        rq->clock_load = rq->clock_task;
        rq->clock_idle = rq->clock_idle_copy = rq->clock;
        rq->clock_load_idle = rq->clock_load_idle_copy = rq->clock_load - rq->lost_idle_time;
    } else {
        rq->clock_load += delta;
    }
}

// ---- enqueue and dequeue ----

void sched_enqueue(run_queue* rq, task_struct* p, int flags) {
    // ENQUEUE_NOCLOCK is the caller's word that it has already updated the clock under this lock
    // hold.
    if (!(flags & ENQUEUE_NOCLOCK)) sched_update_clock(rq);
    p->sched_class->enqueue(rq, p, flags);
}

bool sched_dequeue(run_queue* rq, task_struct* p, int flags) {
    if (!(flags & DEQUEUE_NOCLOCK)) sched_update_clock(rq);
    return p->sched_class->dequeue(rq, p, flags);
}

void sched_activate(run_queue* rq, task_struct* p, int flags) {
    if (task_on_rq_migrating(p)) flags |= ENQUEUE_MIGRATED;
    sched_enqueue(rq, p, flags);
    // Set after the enqueue, just as sched_deactivate stores 2 before its dequeue: lock takers
    // that see 2 wait until the task is fully queued again.
    WRITE_ONCE(p->on_rq, 1);
}

void sched_deactivate(run_queue* rq, task_struct* p, int flags) {
    // Not the way to sleep: a sleeper gets on_rq 0 in sched_pick_and_switch, whereas 2 keeps
    // sched_task_rq_lock spinning until sched_activate runs.
    WARN_ON_ONCE(flags & DEQUEUE_SLEEP);
    WRITE_ONCE(p->on_rq, 2);
    sched_dequeue(rq, p, flags);
}

// Negative priorities are deadline, 0 to MAX_RT_PRIO - 1 real-time, and MAX_RT_PRIO upward fair.
// The stop and idle classes never come from here; sched_make_idle_task assigns the idle class
// directly.
const sched_class_ops* sched_class_for_prio(int prio) {
    if (prio < 0) return dl_sched_class;
    if (prio < MAX_RT_PRIO) return rt_sched_class;
    return fair_sched_class;
}

void sched_set_load_weight(task_struct* p, bool update) {
    load_weight lw;
    if (p->policy == SCHED_IDLE) {
        lw.weight = 3;
        // 2^32 / 3 rounded down, the inverse that goes with weight 3.
        lw.inverse = 0x55555555;
    } else {
        // A static_prio of MAX_RT_PRIO selects entry 0; anything lower would index before the
        // tables.
        int i = p->static_prio - MAX_RT_PRIO;
        lw.weight = nice_weight_table[i];
        lw.inverse = nice_inverse_weight_table[i];
    }
    // With update set, the class's reweight hook applies the weight, so it can adjust what it has
    // already summed for a queued task. Fork and boot pass false, as the task is not queued yet.
    if (update && p->sched_class && p->sched_class->reweight)
        p->sched_class->reweight(task_rq(p), p, &lw);
    else
        p->se.load = lw;
}

bool sched_task_is_current(const task_struct* p) { return task_rq(p)->curr == p; }
bool sched_rq_only_idle_tasks(const run_queue* rq) {
    return rq->nr_running && rq->nr_running == rq->cfs.h_nr_idle;
}
bool sched_cpus_share_cache(int, int) { return true; }
extern "C" unsigned int sched_nr_running() { return runqueue.nr_running; }
extern "C" u64 sched_total_switches() { return runqueue.nr_switches; }
extern "C" unsigned int sched_iowait_total() { return (unsigned)__atomic_load_n(&runqueue.iowait_count, __ATOMIC_RELAXED); }

void sched_update_avg_idle(run_queue* rq) {
    WARN_ON_ONCE(!(rq->clock_flags & RQCF_UPDATED));
    s64 delta = (s64)(rq->clock - rq->idle_start);
    s64 diff = delta - (s64)rq->avg_idle;
    // Moves the average an eighth of the way to the new sample: with an average of 800 and an idle
    // spell of 1600, diff is 800 and the average becomes 900. The next line caps it at twice
    // max_idle_balance_cost, so one long sleep cannot dominate.
    rq->avg_idle += diff / 8;
    if (rq->avg_idle > 2 * rq->max_idle_balance_cost) rq->avg_idle = 2 * rq->max_idle_balance_cost;
    rq->idle_start = 0;
}

// ---- class changes ----

class_change_record* class_change_begin(task_struct* p, unsigned int flags) {
    run_queue* rq = task_rq(p);
    WARN_ON_ONCE(flags > 0xffff);
    if (!(flags & DEQUEUE_NOCLOCK)) {
        sched_update_clock(rq);
        // The clock is fresh now. The flag also travels in the record to class_change_end, which
        // reads the same word under the ENQUEUE_ names, so the flags common to both sets must have
        // equal values.
        flags |= DEQUEUE_NOCLOCK;
    }
    if ((flags & DEQUEUE_CLASS) && p->sched_class->before_leave) p->sched_class->before_leave(rq, p);
    class_change_record* r = &class_change_rec;
    r->p = p;
    r->old_class = p->sched_class;
    r->flags = flags;
    r->queued = task_on_rq_queued(p);
    r->running = task_current(rq, p);
    // Recorded only when the class stays the same, the one case in which class_change_end reads
    // it.
    if (!(flags & DEQUEUE_CLASS))
        r->old_prio_value = p->sched_class->prio_value ? p->sched_class->prio_value(rq, p) : (s64)p->prio;
    // Both the dequeue and put_previous must go through the old class, whose queue holds the task;
    // that is why they come before the caller changes p->sched_class.
    if (r->queued) sched_dequeue(rq, p, flags);
    if (r->running) {
        WARN_ON_ONCE(rq->curr != p);
        p->sched_class->put_previous(rq, p, nullptr);
    }
    if ((flags & DEQUEUE_CLASS) && r->old_class->after_leave) r->old_class->after_leave(rq, p);
    return r;
}

// Second half, in mirror order: before_enter, enqueue, set_next, after_enter. The queued and
// running marks saved by class_change_begin decide which steps apply, so a sleeping task merely
// changes its fields and gets the hooks.
void class_change_end(class_change_record* r) {
    task_struct* p = r->p;
    run_queue* rq = task_rq(p);
    WARN_ON_ONCE(p->sched_class != r->old_class && !(r->flags & ENQUEUE_CLASS));
    if ((r->flags & ENQUEUE_CLASS) && p->sched_class->before_enter) p->sched_class->before_enter(rq, p);
    if (r->queued) sched_enqueue(rq, p, r->flags);
    if (r->running) p->sched_class->set_next(rq, p, false);
    if (r->flags & ENQUEUE_CLASS) {
        if (p->sched_class->after_enter) p->sched_class->after_enter(rq, p);
        // A running task that moved up, say from fair to real-time, raises picked_class too.
        // Otherwise sched_check_wakeup_preempt would measure later wake-ups against the old, lower
        // class.
        if (r->running && sched_class_above(p->sched_class, r->old_class)) {
            rq->picked_class->wakeup_preemption(rq, p, 0);
            rq->picked_class = p->sched_class;
        }
        // After a move down, a waiting task of a class in between may now deserve the CPU, so a
        // fresh pick is requested.
        if (sched_class_above(r->old_class, p->sched_class)) sched_resched_now(rq);
    } else {
        p->sched_class->prio_update(rq, p, r->old_prio_value);
    }
}

// ---- balance callbacks ----

void sched_queue_balance_callback(run_queue* rq, balance_callback_node* node, void (*func)(run_queue*)) {
    if (node->next || node == rq->pending_balance_callbacks) return;
    node->func = func;
    node->next = rq->pending_balance_callbacks;
    rq->pending_balance_callbacks = node;
}

static void run_callback_list(run_queue* rq, balance_callback_node* head) {
    while (head) {
        balance_callback_node* next = head->next;
        // Unlinked before the call, so the callback may queue its own node again.
        head->next = nullptr;
        head->func(rq);
        head = next;
    }
}

// Pass rf while the lock is still pinned, or null if the caller has already unpinned it. The list
// is detached first, so callbacks queued during the run wait for the next one.
void sched_run_balance_callbacks(run_queue* rq, rq_lock_state* rf) {
    if (rf) rq_unpin_lock(rq, rf);
    balance_callback_node* head = rq->pending_balance_callbacks;
    rq->pending_balance_callbacks = nullptr;
    run_callback_list(rq, head);
    if (rf) rq_repin_lock(rq, rf);
}

balance_callback_node* sched_splice_balance_callbacks(run_queue* rq) {
    balance_callback_node* head = rq->pending_balance_callbacks;
    // The push sentinel stays in place; only real callbacks are handed out.
    if (!head || head == &balance_push_callback) return nullptr;
    rq->pending_balance_callbacks = nullptr;
    return head;
}

// For a list obtained from sched_splice_balance_callbacks and run after the caller has let the
// lock go; it takes the lock again itself.
void sched_balance_callbacks_locked(run_queue* rq, balance_callback_node* head) {
    if (!head) return;
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    run_callback_list(rq, head);
    sched_rq_unlock_irqrestore(rq, &rf);
}

void sched_rq_set_online(run_queue* rq) {
    if (rq->online) return;
    cpumask_set_cpu(rq->cpu, &rq->root_dom->online);
    rq->online = 1;
    for_each_class(c) if (c->queue_online) c->queue_online(rq);
}

// Reverses sched_rq_set_online: the class hooks run first, while the CPU still counts as online,
// then the bit and the flag are cleared. Both functions do nothing if the queue is already in the
// wanted state.
void sched_rq_set_offline(run_queue* rq) {
    if (!rq->online) return;
    sched_update_clock(rq);
    for_each_class(c) if (c->queue_offline) c->queue_offline(rq);
    cpumask_clear_cpu(rq->cpu, &rq->root_dom->online);
    rq->online = 0;
}

// ---- reschedule requests ----

void sched_resched_flag_set(run_queue* rq, unsigned long bit) {
    task_struct* curr = rq->curr;
    // A lazy request otherwise waits until the tick turns it into a full one; the idle task gets
    // the full request at once.
    if (is_idle_task(curr) && bit == TIF_NEED_RESCHED_LAZY) bit = TIF_NEED_RESCHED;
    // A pending full request also covers a lazy one, but a pending lazy request does not hold back
    // a full one.
    if (test_tsk_thread_flag(curr, bit | TIF_NEED_RESCHED)) return;
    set_tsk_thread_flag(curr, bit);
}
void sched_resched_now(run_queue* rq) { sched_resched_flag_set(rq, TIF_NEED_RESCHED); }
void sched_resched_lazy(run_queue* rq) { sched_resched_flag_set(rq, TIF_NEED_RESCHED_LAZY); }

extern "C" void sched_resched_cpu(int cpu) {
    run_queue* rq = cpu_rq(cpu);
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    sched_resched_now(rq);
    sched_rq_unlock_irqrestore(rq, &rf);
}

// Within one class the class itself decides. A higher class gets an immediate reschedule request,
// and a lower one has no effect. The hook called is that of the picked class, so it must cope with
// a task of another class.
void sched_check_wakeup_preempt(run_queue* rq, task_struct* p, int flags) {
    if (p->sched_class == rq->picked_class) {
        rq->picked_class->wakeup_preemption(rq, p, flags);
    } else if (sched_class_above(p->sched_class, rq->picked_class)) {
        rq->picked_class->wakeup_preemption(rq, p, flags);
        sched_resched_now(rq);
        // Raised now, before the switch, so that a further wake-up before then is compared with
        // the class that is due to run.
        rq->picked_class = p->sched_class;
    }
    // The current task is about to be switched out, and the switch routine can then reuse the
    // clock value just read.
    if (task_on_rq_queued(rq->curr) && test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED))
        rq->clock_flags |= RQCF_REQ_SKIP;
}

// ---- the switch ----

extern "C" void sched_report_atomic_schedule(task_struct* prev) {
    // Counted even when the report itself is held back during an oops.
    atomic_schedule_reports++;
    if (oops_in_progress) return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    module_print_loaded_list();
    warn_panic_check("scheduling while atomic");
    dump_stack();
    kernel_taint_set(TAINT_WARN, true);
}
unsigned sched_atomic_schedule_reports() { return atomic_schedule_reports; }

void sched_clear_blocked_on(task_struct* p) { p->blocked_on = nullptr; }

// Expects rq->curr to be still prev. prev's server is cleared before next's is set, so if both are
// the same task it keeps the newly picked server. In that case the put and set hooks are skipped.
void sched_put_prev_set_next(run_queue* rq, task_struct* prev, task_struct* next) {
    WARN_ON_ONCE(rq->curr != prev);
    prev->dl_server = nullptr;
    next->dl_server = rq->picking_server;
    rq->picking_server = nullptr;
    if (next == prev) return;
    prev->sched_class->put_previous(rq, prev, next);
    next->sched_class->set_next(rq, next, true);
}

// The walk over every class, for a previous task above the fair class or
// a runnable task of another class.
static __noinline task_struct* pick_next_task_full(run_queue* rq, task_struct* prev, rq_lock_state* rf) {
    task_struct* p;
    for (;;) {
        // Balancing begins at the previous task's class, as the classes above it need no turn
        // here.
        for_class_range(c, prev->sched_class, idle_sched_class) {
            if (c->prepick_balance && c->prepick_balance(rq, prev, rf)) break;
        }
        for_each_class(c) {
            p = c->pick(rq, rf);
            // Retry restarts the outer loop, so the balance hooks run again before the next round
            // of picks.
            if (p == RETRY_TASK) goto retry;
            if (p) {
                sched_put_prev_set_next(rq, prev, p);
                return p;
            }
        }
        BUG();
    retry:;
    }
}

static inline task_struct* pick_next_task(run_queue* rq, task_struct* prev, rq_lock_state* rf) {
    rq->picking_server = nullptr;
    // If every runnable task is a fair one, the walk over the classes can be skipped. With
    // nr_running 3 and h_nr_queued 3 only the fair class is asked; one extra real-time task makes
    // it 4 against 3 and forces the full walk. A previous task above fair also takes the full
    // walk, so that its class gets its balance hook.
    if (!sched_class_above(prev->sched_class, fair_sched_class) && rq->nr_running == rq->cfs.h_nr_queued) {
        task_struct* p = fair_pick_task(rq, rf);
        if (p != RETRY_TASK) {
            // No fair task means an empty queue here, so the idle task runs. RETRY_TASK instead
            // falls through to the full walk.
            if (!p) p = idle_sched_class->pick(rq, rf);
            sched_put_prev_set_next(rq, prev, p);
            return p;
        }
    }
    return pick_next_task_full(rq, prev, rf);
}

extern "C" void sched_finish_switch(task_struct* last);

extern "C" __sched void sched_pick_and_switch(int mode) {
    run_queue* rq = this_rq();
    task_struct* prev = rq->curr;
    rq_lock_state rf;
    // Callers raise the count exactly once. Any other value means a lock or a disabled section is
    // still held; it is reported, and the count is forced to 1 so the switch can go on.
    if (preempt_count() != 1) {
        sched_report_atomic_schedule(prev);
        *preempt_count_ptr() = 1;
    }
    local_irq_disable();
    rcu_note_quiescent_state_irqoff();
    sched_rq_lock(rq, &rf);
    // The shift turns a skip request from sched_check_wakeup_preempt into the active skip, which
    // makes the update below return at once. The flags are then reset, so the skip serves one
    // switch.
    rq->clock_flags <<= 1;
    sched_update_clock(rq);
    rq->clock_flags = RQCF_UPDATED;

    unsigned long* switch_count = &prev->nivcsw;
    // Read once, under the run queue lock, so that all the decisions below rest on the same value.
    unsigned int prev_state = READ_ONCE(prev->__state);
    task_struct* next;
    if (mode == SM_IDLE) {
        // The idle loop found nothing to run: it goes on as the idle task without a pick.
        if (!rq->nr_running) {
            next = prev;
            rq->picked_class = idle_sched_class;
            goto picked;
        }
    } else if (mode == SM_NONE && prev_state) {
        WARN_ON_ONCE(prev->sched_blocked);
        // A pending signal that this state admits cancels the sleep; the task is made running and
        // stays a candidate for the pick.
        if (signal_pending_state(prev_state, prev)) {
            WRITE_ONCE(prev->__state, TASK_RUNNING);
            sched_clear_blocked_on(prev);
        } else {
            prev->sched_blocked = 1;
            // Remembered in the task because sched_activate_woken subtracts by this mark, when the
            // state may have changed. A state with another bit of the mask besides
            // TASK_UNINTERRUPTIBLE does not count.
            prev->sched_contributes_to_load = (prev_state & 0x8402) == TASK_UNINTERRUPTIBLE;
            int flags = DEQUEUE_SLEEP | DEQUEUE_NOCLOCK;
            if (prev_state & 0x82cc) flags |= DEQUEUE_SPECIAL;
            // False means that the class kept the task queued although it wants to sleep. on_rq
            // then stays 1, and task_try_wake finds it through the queued path.
            if (sched_dequeue(rq, prev, flags)) {
                if (prev->sched_contributes_to_load) rq->nr_uninterruptible++;
                if (prev->in_iowait & 0x1000) __atomic_fetch_add(&rq->iowait_count, 1, __ATOMIC_RELAXED);
                WRITE_ONCE(prev->on_rq, 0);
            }
        }
        // A blocking call counts as a voluntary switch; preemption and calls in the running state
        // count in nivcsw.
        switch_count = &prev->nvcsw;
    }
    next = pick_next_task(rq, prev, &rf);
    rq->picked_class = next->sched_class;
picked:
    // The pick has answered any request made so far; clearing both bits under the lock keeps them
    // from causing another round. A later request sets them anew.
    clear_tsk_thread_flag(prev, TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY);
    rq->resched_seen_ns = 0;
    if (next == prev) {
        rq_unpin_lock(rq, &rf);
        sched_run_balance_callbacks(rq, nullptr);
        spin_unlock(&rq->lock);
        local_irq_enable();
        return;
    }
    rq->curr = rq->donor = next;
    rq->nr_switches++;
    ++*switch_count;
    // Set before the switch, while prev keeps its own mark until sched_finish_switch clears it,
    // since its stack is still in use until then.
    WRITE_ONCE(next->on_cpu, 1);
    // A user task loads its own space unless the one loaded is already it.
    // A kernel thread borrows the loaded space, holding a lazy reference
    // from the user task it follows; the reference passes from kernel
    // thread to kernel thread and is dropped once a user task's space
    // replaces it (after the switch, in sched_finish_switch). The run
    // queue mirrors the registrations of the space it runs in, for the
    // expedited barriers.
    mm_struct* loaded = prev->active_mm;
    if (next->mm) {
        if (next->mm != loaded) {
            membarrier_track_current_mm(next->mm);
            mmu_switch_address_space(loaded ? &loaded->context : nullptr, &next->mm->context, next->mm->pgd, next);
        }
        if (!prev->mm) {
            rq->lazy_mm_release = loaded;
            prev->active_mm = nullptr;
        }
    } else {
        next->active_mm = loaded;
        if (prev->mm)
            mmgrab(loaded);
        else
            prev->active_mm = nullptr;
    }
#ifdef CONFIG_RSEQ
    // Most tasks never register a restartable sequence.
    if (next->rseq_state.kind) rseq_switch_in(next);
#endif
    // rf lives on prev's stack, so the pin ends here. The lock itself stays held across the switch
    // and is released by the task that runs next.
    rq_unpin_lock(rq, &rf);
    // Returns when this task is next given the CPU, and last is whoever ran just before that. If A
    // switches to B, B to C and C back to A, then A gets C here, not B.
    task_struct* last = task_switch(prev, next);
    sched_finish_switch(last);
}

extern "C" __sched void sched_finish_switch(task_struct* last) {
    run_queue* rq = this_rq();
    // One count from the caller of the switch routine and one from the run queue lock; a new task
    // starts with the same 2 from sched_fork_setup. A wrong value is reported once but corrected
    // each time.
    if (preempt_count() != 2) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
                   preempt_count());
        }
        *preempt_count_ptr() = 2;
    }
    mm_struct* lazy = rq->lazy_mm_release;
    rq->lazy_mm_release = nullptr;
    // Must be read before on_cpu is cleared: after that the task may be woken and change its
    // state, and a task that died later could be released twice.
    unsigned int prev_state = READ_ONCE(last->__state);
    // The release pairs with the acquire in task_try_wake, so a waker that sees 0 also sees
    // everything the outgoing task saved.
    __atomic_store_n(&last->on_cpu, 0, __ATOMIC_RELEASE);
    sched_run_balance_callbacks(rq, nullptr);
    // The lock was taken by the task switched away from.
#ifdef CONFIG_DEBUG_SPINLOCK
    rq->lock.rlock.owner = current;
#endif
    spin_unlock(&rq->lock);
    local_irq_enable();
    if (current->process_flags & PF_BLOCK_TS) current->process_flags &= ~PF_BLOCK_TS;
    // Dropped after the lock is released and interrupts are back on, as dropping the last
    // reference may have much to tear down.
    if (lazy) mmdrop(lazy);
    // A dead task does not run again, so the reference can be dropped now that the CPU has left
    // its stack.
    if (prev_state == TASK_DEAD) {
        if (last->sched_class->dead) last->sched_class->dead(last);
        put_task_struct(last);
    }
}

static void sched_before_sleep_hook(task_struct* t) {
    WARN_ON_ONCE(t->__state & TASK_RTLOCK_WAIT);
    // A worker blocking inside an item lets its pool start another.
    if (t->process_flags & PF_WQ_WORKER) kworker_note_sleeping(t);
    // Batched block requests must not wait for a sleeper.
    if (t->plug) blk_plug_flush(t->plug, true);
}
static void sched_after_sleep_hook(task_struct* t) {
    if (t->process_flags & PF_WQ_WORKER) kworker_note_running(t);
}

// The sleep hook runs only if the task is about to block, and before preemption goes off. The
// count is lowered without a reschedule because the loop itself tests for a request that arrived
// meanwhile.
extern "C" __sched void schedule() {
    task_struct* t = current;
    if (task_state_read(t)) sched_before_sleep_hook(t);
    do {
        preempt_disable();
        sched_pick_and_switch(SM_NONE);
        preempt_enable_no_resched();
    } while (need_resched());
    sched_after_sleep_hook(t);
}

// The same loop without the worker and plug hooks.
extern "C" __sched void sched_loop_no_resched() {
    do {
        preempt_disable();
        sched_pick_and_switch(SM_NONE);
        preempt_enable_no_resched();
    } while (need_resched());
}

// For callers with the count raised by one: it is lowered for the call, so the switch routine sees
// exactly 1, and raised again on return.
extern "C" __sched void schedule_with_preempt_held() {
    preempt_enable_no_resched();
    schedule();
    preempt_disable();
}

extern "C" __sched void preempt_schedule() {
    // A non-zero count or masked interrupts make this a no-op; the request flag stays set for a
    // later point.
    if (preempt_count() || irqs_disabled()) return;
    do {
        preempt_count_add(1);
        sched_pick_and_switch(SM_PREEMPT);
        preempt_count_sub(1);
    } while (need_resched());
}
extern "C" __sched void preempt_schedule_alt_entry() { preempt_schedule(); }

extern "C" void preempt_count_zero_check() {
    if (need_resched()) preempt_schedule();
}

// Entered and left with interrupts off. The count goes up before they are enabled, so an interrupt
// in that gap cannot start a nested preemption.
extern "C" __sched void preempt_schedule_from_interrupt() {
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_count_add(1);
        local_irq_enable();
        sched_pick_and_switch(SM_PREEMPT);
        local_irq_disable();
        preempt_count_sub(1);
    } while (need_resched());
}

// The closing preempt_enable is a point where a pending reschedule can take effect.
extern "C" void sched_preempt_toggle() {
    preempt_disable();
    preempt_enable();
}

// The idle loop's entry into the switch routine (count already raised).
extern "C" __sched void sched_idle_switch() {
    WARN_ON_ONCE(current->__state);
    do {
        sched_pick_and_switch(SM_IDLE);
    } while (need_resched());
}

extern "C" __noreturn void task_final_schedule() {
    // Preemption stays off from TASK_DEAD to the switch: a dead task that
    // an interrupt preempted would be switched away from as dead (its
    // final reference dropped) and then run again to its own final switch.
    preempt_disable();
    unsigned long flags = arch_local_irq_save();
    WRITE_ONCE(current->__state, TASK_DEAD);
    arch_local_irq_restore(flags);
    current->process_flags |= 0x8000;
    sched_pick_and_switch(SM_NONE);
    BUG();
}

// Returns the previous bit so that sections nest: an inner pair started inside an outer one gets
// token 0x1000, and io_wait_end leaves the bit set. Plugged requests are flushed first, as the
// task may be about to wait for them.
extern "C" int io_wait_begin() {
    task_struct* t = current;
    int old = t->in_iowait & 0x1000;
    t->in_iowait |= 0x1000;
    if (t->plug) blk_plug_flush(t->plug, false);
    return old;
}
extern "C" void io_wait_end(int token) { current->in_iowait = (current->in_iowait & ~0x1000) | token; }

extern "C" __sched void io_schedule() {
    int token = io_wait_begin();
    schedule();
    io_wait_end(token);
}
__sched long io_schedule_timeout(long timeout) {
    int token = io_wait_begin();
    long r = schedule_timeout(timeout);
    io_wait_end(token);
    return r;
}

// The state must be set before schedule_timeout; in the running state the switch routine would
// leave the task queued and the call would not sleep.
__sched long schedule_timeout_interruptible(long t) {
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(t);
}
__sched long schedule_timeout_killable(long t) {
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(t);
}
__sched long schedule_timeout_uninterruptible(long t) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(t);
}
__sched long schedule_timeout_idle(long t) {
    __set_current_state(TASK_IDLE);
    return schedule_timeout(t);
}

void sched_do_yield();
extern "C" void sched_yield_cpu() {
    __set_current_state(TASK_RUNNING);
    sched_do_yield();
}

extern "C" void sched_voluntary_yield_point() {
    if (!preempt_count() && need_resched()) preempt_schedule();
}

// Only this lock held and a reschedule wanted: let the lock go (its
// release reschedules) and take it again.  1 when it was dropped.
extern "C" int __cond_resched_lock(spinlock_t* lock) {
    // A count of 1 is this lock alone. With anything more held, dropping it would not allow a
    // reschedule.
    if (preempt_count() == 1 && need_resched()) {
        spin_unlock(lock);
        spin_lock(lock);
        return 1;
    }
    return 0;
}

extern "C" int __cond_resched_rwlock_write(rwlock_t* lock) {
    if (preempt_count() == 1 && need_resched()) {
        write_unlock(lock);
        write_lock(lock);
        return 1;
    }
    return 0;
}

// Returns -3 if the caller is the only runnable task, 0 if the class has no such hook or p does
// not qualify, and 1 after a switch was made. p must share the caller's class and be runnable but
// not on the CPU.
extern "C" int yield_toward_task(task_struct* p) {
    run_queue* rq = this_rq();
    int yielded = 0;
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    if (rq->nr_running == 1) {
        yielded = -3;
    } else {
        sched_double_rq_lock(rq, rq);
        task_struct* curr = rq->curr;
        if (curr->sched_class->yield_toward && p->sched_class == curr->sched_class && !p->on_cpu &&
            task_is_running(p))
            yielded = curr->sched_class->yield_toward(rq, p);
        sched_double_rq_unlock(rq, rq);
    }
    // The class only arranges the yield under the lock; the switch itself waits until the lock,
    // interrupts and preemption are all released.
    arch_local_irq_restore(flags);
    preempt_enable();
    if (yielded > 0) {
        schedule();
        return 1;
    }
    return yielded;
}

extern "C" const char* preempt_model_text() {
    static char buf[128];
    snprintf(buf, sizeof(buf), "PREEMPT" "LAZY%s", "");
    return buf;
}

extern "C" bool addr_in_scheduler_text(unsigned long addr) {
    return addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end;
}

// ---- the tick ----

// The reschedule-latency check: off unless switched on; the threshold in
// milliseconds ("resched_latency_warn_ms=", 100 by default), reported
// once unless warn-once is cleared.
bool sched_latency_warn_on;
bool sched_latency_warn_once = true;
int sysctl_resched_latency_warn_ms = 100;
static bool resched_latency_warned;

static int __init resched_latency_warn_ms_setup(char* val) {
    int ms;
    if (kstrtoint(val, 0, &ms)) {
        printk(KERN_WARNING "Unable to set resched_latency_warn_ms\n");
        // Returns 1 even for a bad value, which marks the option as handled; the old threshold
        // stays.
        return 1;
    }
    sysctl_resched_latency_warn_ms = ms;
    return 1;
}
__setup("resched_latency_warn_ms=", resched_latency_warn_ms_setup);

// The latency to report, or 0.
static u64 resched_latency_check(run_queue* rq) {
    if (!sched_latency_warn_on || !test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED)) return 0;
    if (sysctl_resched_latency_warn_ms <= 0 || system_state == 0) return 0;
    if (sched_latency_warn_once && resched_latency_warned) return 0;
    // The first tick that sees the request only notes the time, so latency is measured from that
    // tick and not from the request itself. sched_pick_and_switch resets the mark to 0.
    if (!rq->resched_seen_ns) {
        rq->resched_seen_ns = rq->clock;
        rq->ticks_without_resched = 0;
        return 0;
    }
    rq->ticks_without_resched++;
    u64 latency = rq->clock - rq->resched_seen_ns;
    // With the default of 100 ms the limit is 100000000 ns; a latency of exactly that is not yet
    // reported.
    if (latency <= (u64)sysctl_resched_latency_warn_ms * 1000000) return 0;
    resched_latency_warned = true;
    return latency;
}

extern "C" void sched_periodic_tick() {
    run_queue* rq = this_rq();
    rq_lock_state rf;
    sched_rq_lock(rq, &rf);
    sched_update_clock(rq);
    task_struct* curr = rq->curr;
    // Upgraded before the class's own tick, so a lazy request made by that tick gets until the
    // next one.
    if (test_tsk_thread_flag(curr, TIF_NEED_RESCHED_LAZY)) sched_resched_now(rq);
    curr->sched_class->tick(rq, curr, 0);
    u64 latency = resched_latency_check(rq);
    load_average_sample_tick(rq);
    sched_rq_unlock(rq, &rf);
    // Printing waits until the run queue lock is released, as it is slow and may need wake-ups of
    // its own.
    if (latency && __printk_ratelimit(__func__)) {
        printk(KERN_WARNING "sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n", rq->cpu,
               (unsigned long long)latency, (int)rq->ticks_without_resched);
        dump_stack();
    }
    rq->idle_balance = is_idle_task(curr) && !rq->nr_running;
    if (curr->process_flags & PF_WQ_WORKER) kworker_tick(curr);
}

void scheduler_tick_run() { sched_periodic_tick(); }

// ---- wake-up ----

void sched_activate_woken(run_queue* rq, task_struct* p, int wake_flags, rq_lock_state* rf) {
    // Undoes the count taken when the task went to sleep, using the mark stored then.
    if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
    int en = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
    if (wake_flags & WF_RQ_SELECTED) en |= ENQUEUE_RQ_SELECTED;
    if (wake_flags & WF_MIGRATED)
        en |= ENQUEUE_MIGRATED;
    else if (p->in_iowait & 0x1000)
        __atomic_fetch_sub(&rq->iowait_count, 1, __ATOMIC_RELAXED);
    sched_activate(rq, p, en);
    sched_check_wakeup_preempt(rq, p, wake_flags);
    p->sched_blocked = 0;
    WRITE_ONCE(p->__state, TASK_RUNNING);
    if (p->sched_class->woken) {
        // The lock stays held but is unpinned, so that the hook is free to drop it for a while.
        rq_unpin_lock(rq, rf);
        p->sched_class->woken(rq, p);
        rq_repin_lock(rq, rf);
    }
}

// Returns true if p was in one of the given states and is now running or queued. There are three
// cases: p is the caller, p is still on the run queue, or p is fully asleep and must be queued
// again. A match in saved_state only changes that field.
extern "C" bool task_try_wake(task_struct* p, unsigned int state, int wake_flags) {
    bool success = false;
    preempt_disable();
    wake_flags |= WF_TTWU;
    // The caller is plainly on the CPU, so nothing needs queueing: resetting the state turns its
    // coming schedule() into one that does not block.
    if (p == current) {
        WARN_ON_ONCE(p->se.dequeue_delayed);
        WARN_ON_ONCE(p->sched_blocked);
        sched_clear_blocked_on(p);
        if (READ_ONCE(p->__state) & state) {
            p->sched_blocked = 0;
            WRITE_ONCE(p->__state, TASK_RUNNING);
            success = true;
        } else if (p->saved_state & state) {
            p->saved_state = TASK_RUNNING;
            success = true;
        }
        preempt_enable();
        return success;
    }
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    if (!(READ_ONCE(p->__state) & state)) {
        if (p->saved_state & state) {
            p->saved_state = TASK_RUNNING;
            success = true;
        }
        goto out;
    }
    if (READ_ONCE(p->on_rq)) {
        rq_lock_state rf;
        // on_rq was read without the run queue lock, so it is tested again under it. If the task
        // has left the queue in the meantime, control falls through to the full wake-up.
        run_queue* rq = sched_task_rq_lock_noirq(p, &rf);
        if (task_on_rq_queued(p)) {
            sched_update_clock(rq);
            if (p->sched_blocked && p->se.dequeue_delayed)
                sched_enqueue(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
            // A task still on the CPU has not been switched out yet and need not preempt anyone.
            if (!p->on_cpu) sched_check_wakeup_preempt(rq, p, wake_flags);
            p->sched_blocked = 0;
            WRITE_ONCE(p->__state, TASK_RUNNING);
            sched_rq_unlock(rq, &rf);
            success = true;
            goto out;
        }
        sched_rq_unlock(rq, &rf);
    }
    {
        // The task is off the queue but may still be switching out on its own stack. The loop
        // below waits for on_cpu to clear before it can be queued to run again.
        WRITE_ONCE(p->__state, TASK_WAKING);
        while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) barrier();
        int cpu = sched_select_cpu(p, p->wake_cpu, wake_flags);
        if (p->wake_cpu != cpu) p->wake_cpu = cpu;
        run_queue* rq = cpu_rq(cpu);
        rq_lock_state rf;
        sched_rq_lock(rq, &rf);
        sched_update_clock(rq);
        sched_activate_woken(rq, p, wake_flags, &rf);
        sched_rq_unlock(rq, &rf);
        success = true;
    }
out:
    spin_unlock_irqrestore(&p->pi_lock, flags);
    preempt_enable();
    return success;
}

int wake_up_process(task_struct* p) { return task_try_wake(p, TASK_NORMAL, 0); }
extern "C" bool task_wake_in_state(task_struct* p, unsigned int state) { return task_try_wake(p, state, 0); }

int default_wake_function(waitqueue_entry* curr, unsigned mode, int wake_flags, void* key) {
    WARN_ON_ONCE(wake_flags & ~(WF_SYNC | WF_CURRENT_CPU));
    return task_try_wake((task_struct*)curr->task, mode, wake_flags);
}

// ---- wake queues ----

static bool wake_q_claim(task_struct* task) {
    // A null next means the task is on no wake queue. WAKE_Q_TAIL is not null, so even the last
    // entry reads as claimed, and the exchange lets one queue at a time win.
    wake_q_node* expected = nullptr;
    return __atomic_compare_exchange_n(&task->wake_q.next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_RELAXED);
}
static void wake_q_append(wake_queue_head* head, task_struct* task) {
    *head->lastp = &task->wake_q;
    head->lastp = &task->wake_q.next;
}

void wake_queue_add_task(wake_queue_head* head, task_struct* task) {
    if (!wake_q_claim(task)) return;
    // Held until wake_queue_flush, so the task cannot be freed while it is on the list.
    get_task_struct(task);
    wake_q_append(head, task);
}

// Takes over a reference that the caller already holds: a failed claim drops it at once, otherwise
// wake_queue_flush does.
void wake_queue_add_task_safe(wake_queue_head* head, task_struct* task) {
    if (!wake_q_claim(task)) {
        put_task_struct(task);
        return;
    }
    wake_q_append(head, task);
}

void wake_queue_flush(wake_queue_head* head) {
    wake_q_node* node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct* task = container_of(node, task_struct, wake_q);
        // The next pointer is read before it is cleared, and cleared before the wake-up, so the
        // task can be queued again at once. The reference goes last, as the woken task may exit.
        node = node->next;
        WRITE_ONCE(task->wake_q.next, nullptr);
        wake_up_process(task);
        put_task_struct(task);
    }
    wake_q_init(head);
}

extern "C" void sched_wake_list_run(task_struct*) {}

// ---- new tasks ----

extern "C" void sched_fork_reset(task_struct* p) {
    p->on_rq = 0;
    p->se.queued = 0;
    p->se.dequeue_delayed = 0;
    INIT_LIST_HEAD(&p->se.task_list_link);
    RB_CLEAR_NODE(&p->se.tree_node);
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.sum_exec_at_pick = 0;
    p->se.virt_lag = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    p->se.deadline_relative = 0;
    WARN_ON_ONCE(p->se.dequeue_delayed);
    WARN_ON_ONCE(p->sched_blocked);
    dl_init_entity(&p->dl);
    INIT_LIST_HEAD(&p->rt_se.prio_link);
    p->rt_se.rr_ticks_left = rr_timeslice_jiffies;
    p->rt_se.ticks_run = 0;
    p->rt_se.queued = 0;
    p->rt_se.listed = 0;
    p->migration_pending = nullptr;
}

extern "C" int sched_fork_setup(unsigned long, task_struct* p) {
    sched_fork_reset(p);
    // TASK_NEW keeps ordinary wake-ups from starting the task before sched_wake_new_task.
    p->__state = TASK_NEW;
    // normal_prio, not prio, so a priority the parent has merely inherited from a waiter is not
    // passed to the child.
    p->prio = current->normal_prio;
    // Real-time and deadline children fall back to normal policy at nice 0, and a negative nice
    // value is raised to 0. The flag is cleared in the child, so its own children are not reset
    // again.
    if (p->sched_reset_on_fork) {
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
            p->timer_slack_ns = p->default_timer_slack_ns;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->normal_prio = p->prio = p->static_prio;
        sched_set_load_weight(p, false);
        p->se.slice_from_user = 0;
        p->se.slice = sysctl_sched_base_slice;
        p->sched_reset_on_fork = 0;
    }
    // Tested after the reset, so a deadline parent can fork only if it asked for the reset.
    if (dl_prio(p->prio)) return -11;
    p->sched_class = rt_prio(p->prio) ? rt_sched_class : fair_sched_class;
    fair_init_entity_load(&p->se);
    p->on_cpu = 0;
    // The value sched_finish_switch expects when the task first runs.
    p->preempt_count = 2;
    p->pushable_tasks.prio = MAX_PRIO;
    INIT_LIST_HEAD(&p->pushable_tasks.prio_list);
    INIT_LIST_HEAD(&p->pushable_tasks.node_list);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    return 0;
}

extern "C" int sched_fork_class_hook(task_struct* p, const void*) {
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    if (p->sched_class->forked) p->sched_class->forked(p);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 0;
}

extern "C" void sched_wake_new_task(task_struct* p) {
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    WRITE_ONCE(p->__state, TASK_RUNNING);
    p->recent_used_cpu = task_cpu(p);
    sched_select_cpu(p, 0, WF_FORK);
    run_queue* rq = task_rq(p);
    rq_lock_state rf;
    sched_rq_lock(rq, &rf);
    sched_update_clock(rq);
    fair_post_init_util(p);
    // Done under pi_lock and the run queue lock; the task has never been queued, so the search for
    // it in task_try_wake is not needed.
    sched_activate(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
    sched_check_wakeup_preempt(rq, p, WF_FORK);
    if (p->sched_class->woken) {
        rq_unpin_lock(rq, &rf);
        p->sched_class->woken(rq, p);
        rq_repin_lock(rq, &rf);
    }
    sched_rq_unlock(rq, &rf);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

extern "C" void signal_recalc_after_fork();

extern "C" void sched_first_return_of_new_task(task_struct* prev) {
    // A new task has no earlier call of the switch routine to return into, so it does the second
    // half itself. The count starts at 2, the run queue unlock takes it to 1 and preempt_enable to
    // 0.
    sched_finish_switch(prev);
    preempt_enable();
    task_struct* t = current;
    if (!!t->set_child_tid && user_ptr_addr(t->set_child_tid) < TASK_SIZE) {
        u32 tid = (u32)t->pid;
        (void)copy_to_user(t->set_child_tid, &tid, sizeof(tid));  // a bad address is the program's loss
    }
    // A signal sent to the group while the fork ran may have missed the
    // new task's pending flag.
    signal_recalc_after_fork();
}

extern "C" void sched_exec_hook() {
    unsigned long flags;
    spin_lock_irqsave(&current->pi_lock, flags);
    current->sched_class->select_cpu(current, 0, WF_EXEC);
    spin_unlock_irqrestore(&current->pi_lock, flags);
}

// Waits until p is off the CPU and off the queue in a state matching mask, or returns 0 once it no
// longer matches. The result is the voluntary switch count with a high bit set, so it is non-zero
// even for a count of 0; 5 gives 0x80000005. Equal results from two calls suggest that p did not
// run in between.
extern "C" unsigned long task_wait_until_off_cpu(task_struct* p, unsigned int mask) {
    for (;;) {
        while (READ_ONCE(p->on_cpu)) {
            unsigned long f = arch_local_irq_save();
            bool match = (READ_ONCE(p->__state) & mask) || (p->saved_state & mask);
            arch_local_irq_restore(f);
            if (!match) return 0;
            barrier();
        }
        rq_lock_state rf;
        run_queue* rq = sched_task_rq_lock(p, &rf);
        // A sleeper that the class has kept queued is taken off now, else it would look runnable
        // below.
        if (p->se.dequeue_delayed) sched_dequeue(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
        bool running = p->on_cpu;
        bool queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (READ_ONCE(p->__state) & mask) {
            ncsw = p->nvcsw | 0x80000000ul;
        } else if (p->saved_state & mask) {
            ncsw = p->nvcsw | 0x80000000ul;
            // A match in saved_state alone is treated as still queued, so the loop sleeps a tick
            // and looks again.
            queued = true;
        }
        sched_task_rq_unlock(rq, p, &rf);
        if (!ncsw) return 0;
        if (running) continue;
        if (queued) {
            __set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
            continue;
        }
        return ncsw;
    }
}

// Where a sleeping task waits: its stack stays still while interrupts are
// off, as it cannot run meanwhile.
extern "C" unsigned long task_wait_address(task_struct* p) {
    if (!p || p == current) return 0;
    unsigned long r = 0;
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    if ((READ_ONCE(p->__state) & ~TASK_WAKING) && !p->on_rq) r = task_wait_unwind(p);
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
    return r;
}

extern "C" u64 task_runtime_now(task_struct* p) {
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    // sum_exec_runtime lags for a running task, so the stretch up to now is billed first.
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        sched_update_clock(rq);
        if (p->sched_class->account_running) p->sched_class->account_running(rq);
    }
    u64 ns = p->se.sum_exec_runtime;
    sched_task_rq_unlock(rq, p, &rf);
    return ns;
}

// ---- priority inheritance ----

extern "C" void task_set_pi_prio(task_struct* p, task_struct* pi_task) {
    int prio = p->normal_prio;
    // Lower numbers are more urgent: a normal priority of 120 with a waiter at 90 gives 90, and
    // without a waiter it returns to 120.
    if (pi_task && pi_task->prio < prio) prio = pi_task->prio;
    // Deadline tasks do not take this shortcut, as the waiter's deadline may have changed at the
    // same priority.
    if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio)) return;
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock_noirq(p, &rf);
    sched_update_clock(rq);
    p->pi_top_task = pi_task;
    if (prio == p->prio && !dl_prio(prio)) goto out;
    if (p == rq->idle_task) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_on);
        goto out;
    }
    {
        int oldprio = p->prio;
        unsigned flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (oldprio == prio && !dl_prio(oldprio)) flags &= ~DEQUEUE_MOVE;
        const sched_class_ops* next_class = sched_class_for_prio(prio);
        if (next_class != p->sched_class) flags |= DEQUEUE_CLASS;
        class_change_record* rec = class_change_begin(p, flags);
        if (dl_prio(prio)) {
            // The waiter's parameters are borrowed if p is not a deadline task itself or if the
            // waiter's deadline is earlier. The signed difference keeps that comparison right when
            // the clock value wraps.
            if (!dl_prio(p->normal_prio) ||
                (pi_task && dl_prio(pi_task->prio) && (s64)(pi_task->dl.deadline - p->dl.deadline) < 0)) {
                p->dl.boost_source = &pi_task->dl;
                rec->flags |= ENQUEUE_REPLENISH;
            } else {
                p->dl.boost_source = &p->dl;
            }
        } else if (rt_prio(prio)) {
            if (dl_prio(oldprio)) p->dl.boost_source = &p->dl;
            // A drop within the real-time range, say from 10 to 50, queues the task at the head of
            // its new level, so losing a boost does not also cost it its turn.
            if (oldprio < prio) rec->flags |= ENQUEUE_HEAD;
        } else {
            if (dl_prio(oldprio)) p->dl.boost_source = &p->dl;
            if (rt_prio(oldprio)) p->rt_se.ticks_run = 0;
        }
        p->sched_class = next_class;
        p->prio = prio;
        class_change_end(rec);
    }
out:
    sched_run_balance_callbacks(rq, &rf);
    sched_rq_unlock(rq, &rf);
}

// ---- start-up ----

extern "C" void sched_make_idle_task(task_struct* idle, int cpu) {
    run_queue* rq = cpu_rq(cpu);
    unsigned long flags;
    spin_lock_irqsave(&idle->pi_lock, flags);
    rq_lock_state rf;
    sched_rq_lock(rq, &rf);
    idle->__state = TASK_RUNNING;
    idle->se.exec_start = sched_initialised ? sched_clock() : 0;
    idle->process_flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
    affinity_request req{cpumask_of(cpu), nullptr, 0};
    sched_set_allowed_cpus_common(idle, &req);
    rq->idle_task = rq->curr = rq->donor = idle;
    idle->on_cpu = 1;
    // Marked as queued without an enqueue: the idle class has no enqueue hook, and the task is
    // found through rq->idle_task.
    idle->on_rq = 1;
    sched_rq_unlock(rq, &rf);
    spin_unlock_irqrestore(&idle->pi_lock, flags);
    // The idle loop runs with the count raised, as sched_idle_switch needs when it enters the
    // switch routine directly.
    idle->preempt_count = 1;
    idle->sched_class = idle_sched_class;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

extern "C" void wait_bit_heads_init();
unsigned long calc_load_update;

extern "C" void sched_core_startup() {
    // Classes are compared by address, so a wrong table order would silently turn priorities
    // round; better to stop here.
    BUG_ON(!(stop_sched_class < dl_sched_class && dl_sched_class < rt_sched_class &&
             rt_sched_class < fair_sched_class && fair_sched_class < idle_sched_class));
    wait_bit_heads_init();
    sched_root_domain_init(&def_root_domain);
    run_queue* rq = &runqueue;
    rq->nr_running = 0;
    rq->calc_load_update = jiffies + 5001;
    rq->calc_load_active = 0;
    fair_init_cfs_rq(&rq->cfs);
    rt_init_rq(&rq->rt);
    dl_init_rq(&rq->dl);
    INIT_LIST_HEAD(&rq->fair_tasks);
    rq->picked_class = idle_sched_class;
    rq->cpu_capacity = 1024;
    rq->idle_start = 0;
    // The sentinel holds the slot while the queue is being set up and goes once the CPU becomes
    // active.
    rq->pending_balance_callbacks = &balance_push_callback;
    rq->domain_top = nullptr;
    rq->next_balance = jiffies;
    rq->root_dom = nullptr;
    rq->max_idle_balance_cost = migration_cost_setting;
    rq->avg_idle = 2 * rq->max_idle_balance_cost;
    rq->cpu = 0;
    rq->online = 0;
    run_queue_attach_root(rq, &def_root_domain);
    rq->iowait_count = 0;
    fair_deadline_server_init(rq);

    task_struct* boot = &init_task;
    boot->policy = SCHED_NORMAL;
    boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
    sched_set_load_weight(boot, false);
    boot->se.slice = sysctl_sched_base_slice;
    boot->timer_slack_ns = boot->default_timer_slack_ns = 50000;
    refcount_set(&boot->usage, 2);
    INIT_LIST_HEAD(&boot->pi_state_list);
    // The boot task was not made by a fork, so its scheduling fields are reset here before it
    // becomes the idle task.
    sched_fork_reset(boot);
    sched_make_idle_task(boot, 0);
    calc_load_update = jiffies + 5001;
    // Up to this point sched_update_clock works with time 0; real clock readings start now that
    // the queue and its current task are in place.
    sched_initialised = true;
    // The CPU becomes active: the push sentinel goes, the queue comes online.
    rq->pending_balance_callbacks = nullptr;
    unsigned long flags = arch_local_irq_save();
    sched_rq_set_online(rq);
    arch_local_irq_restore(flags);
}

// "sched_proxy_exec": proxy execution is not built into this kernel.
static int sched_proxy_exec_setup(char*) {
    printk(KERN_WARNING "CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at boot time\n");
    return 1;
}
__setup("sched_proxy_exec", sched_proxy_exec_setup);
