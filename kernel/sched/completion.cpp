// Simple wait queues and completions.
#include "sched.h"

#include <orvex/completion.h>

namespace {
// Excludes other code on this CPU by masking interrupts and preemption; there is no lock word.
// Guards nest, since each restores the flags it saved.
struct swait_lock {
    unsigned long flags;
    swait_lock() {
        flags = arch_local_irq_save();
        preempt_disable();
    }
    ~swait_lock() {
        // The count drops without a reschedule while interrupts are still masked. The check comes
        // last, so a wake-up made under the guard can preempt once the flags are back.
        preempt_enable_no_resched();
        arch_local_irq_restore(flags);
        if (!preempt_count() && preempt_resched_due()) preempt_count_zero_check();
    }
};
// An unlinked waiter points to itself, so waiters must start with INIT_LIST_HEAD and leave by
// list_del_init.
bool waiter_linked(const simple_waiter* w) { return w->task_list.next != &w->task_list; }
}  // namespace

void __init_swait_queue_head(simple_waitqueue_head* q, const char*, lock_class_key*) { INIT_LIST_HEAD(&q->task_list); }

void swait_prepare_locked(simple_waitqueue_head* q, simple_waiter* w) {
    w->task = current;
    if (!waiter_linked(w)) list_add_tail(&w->task_list, &q->task_list);
}

// Returns -512 when a signal is pending, with the waiter unlinked so that no later wake-up is
// spent on it. Otherwise queueing and the state change share one guard, and no wake-up falls
// between them.
long swait_prepare_event(simple_waitqueue_head* q, simple_waiter* w, int state) {
    swait_lock l;
    if (signal_pending_state(state, current)) {
        list_del_init(&w->task_list);
        return -512;
    }
    swait_prepare_locked(q, w);
    set_current_state(state);
    return 0;
}

void swait_finish_locked(simple_waitqueue_head*, simple_waiter* w) {
    __set_current_state(TASK_RUNNING);
    if (waiter_linked(w)) list_del_init(&w->task_list);
}

void swait_finish(simple_waitqueue_head*, simple_waiter* w) {
    __set_current_state(TASK_RUNNING);
    // The test is made outside the guard. If a waker unlinks the waiter in between, list_del_init
    // on a self-linked node changes nothing.
    if (waiter_linked(w)) {
        swait_lock l;
        list_del_init(&w->task_list);
    }
}

// Waiters join at the tail and are woken from the head, oldest first. The caller must hold the
// guard.
void swait_wake_locked(simple_waitqueue_head* q, int wake_flags) {
    if (list_empty(&q->task_list)) return;
    simple_waiter* w = list_first_entry(&q->task_list, simple_waiter, task_list);
    task_try_wake(w->task, TASK_NORMAL, wake_flags);
    list_del_init(&w->task_list);
}

void swait_wake_one(simple_waitqueue_head* q) {
    swait_lock l;
    swait_wake_locked(q, 0);
}

void swait_wake_all_locked(simple_waitqueue_head* q) {
    while (!list_empty(&q->task_list)) swait_wake_locked(q, 0);
}

// ---- completions ----

void completion_signal(completion* x, int wake_flags) {
    swait_lock l;
    // COMPLETION_ALL is a sticky value: it is neither counted up here nor down by the waiters, so
    // each later wait passes at once.
    if (x->done_count != COMPLETION_ALL) x->done_count++;
    swait_wake_locked(&x->wait, wake_flags);
}
void complete(completion* x) { completion_signal(x, 0); }
void complete_current_cpu(completion* x) { completion_signal(x, WF_CURRENT_CPU); }

void complete_all(completion* x) {
    swait_lock l;
    x->done_count = COMPLETION_ALL;
    swait_wake_all_locked(&x->wait);
}

bool completion_try_take(completion* x) {
    if (!READ_ONCE(x->done_count)) return false;
    swait_lock l;
    if (!x->done_count) return false;
    if (x->done_count != COMPLETION_ALL) x->done_count--;
    return true;
}

bool completion_is_done(completion* x) {
    if (!READ_ONCE(x->done_count)) return false;
    swait_lock l;
    return true;
}

// Returns -512 on a signal, 0 on timeout, else the time left, at least 1. Call it with interrupts
// enabled, as every exit enables them.
static long completion_wait_common(completion* x, long (*action)(long), long timeout, unsigned state) {
    local_irq_disable();
    preempt_disable();
    if (!x->done_count) {
        simple_waiter w;
        INIT_LIST_HEAD(&w.task_list);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -512;
                break;
            }
            // A wake-up unlinks the waiter, so each round links it again; after a wake-up from
            // elsewhere it is still linked and keeps its place.
            swait_prepare_locked(&x->wait, &w);
            __set_current_state(state);
            // A completion arriving from here on sets the state back to running, so the schedule
            // inside action() does not take the task off the queue.
            preempt_enable_no_resched();
            local_irq_enable();
            timeout = action(timeout);
            local_irq_disable();
            preempt_disable();
        } while (!x->done_count && timeout);
        // The waiter lives on this stack and must be off the list before the block ends.
        swait_finish_locked(&x->wait, &w);
        if (!x->done_count) {
            preempt_enable_no_resched();
            local_irq_enable();
            if (!preempt_count() && preempt_resched_due()) preempt_count_zero_check();
            return timeout;
        }
    }
    if (x->done_count != COMPLETION_ALL) x->done_count--;
    preempt_enable_no_resched();
    local_irq_enable();
    if (!preempt_count() && preempt_resched_due()) preempt_count_zero_check();
    // If the count was raised just as the time ran out, timeout is 0 but the wait succeeded, so 1
    // is returned.
    return timeout ? timeout : 1;
}

static long act_schedule_timeout(long t) { return schedule_timeout(t); }
static long act_io_schedule_timeout(long t) { return io_schedule_timeout(t); }

void wait_for_completion(completion* x) {
    completion_wait_common(x, act_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
void wait_for_completion_io(completion* x) {
    completion_wait_common(x, act_io_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
unsigned long completion_wait_io_timed(completion* x, unsigned long timeout) {
    return completion_wait_common(x, act_io_schedule_timeout, timeout, TASK_UNINTERRUPTIBLE);
}
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout) {
    return completion_wait_common(x, act_schedule_timeout, timeout, TASK_UNINTERRUPTIBLE);
}
int wait_for_completion_interruptible(completion* x) {
    long t = completion_wait_common(x, act_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -512 ? -512 : 0;
}
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout) {
    return completion_wait_common(x, act_schedule_timeout, timeout, TASK_INTERRUPTIBLE);
}
int wait_for_completion_killable(completion* x) {
    long t = completion_wait_common(x, act_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -512 ? -512 : 0;
}
long completion_wait_killable_timed(completion* x, unsigned long timeout) {
    return completion_wait_common(x, act_schedule_timeout, timeout, TASK_KILLABLE);
}
int completion_wait_in_state(completion* x, unsigned int state) {
    long t = completion_wait_common(x, act_schedule_timeout, MAX_SCHEDULE_TIMEOUT, state);
    return t == -512 ? -512 : 0;
}
