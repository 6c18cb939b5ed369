// Task work: callbacks queued on a task, run when it returns to user
// space or exits.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/sched.h>

static task_work_entry work_exited;  // the sentinel of a task that takes no more work

// Pushes e on the front of the task's list without a lock, then notifies the task as mode asks.
// The entry must stay valid until it has run or been cancelled.
extern "C" int task_work_queue_callback(task_struct* t, task_work_entry* e, int mode) {
    if (mode == 4 && t != current) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    task_work_entry* head = __atomic_load_n(&t->task_works, __ATOMIC_RELAXED);
    do {
        // Tested again on each retry, since a failed exchange reloads head and the task may have
        // closed its list meanwhile.
        if (head == &work_exited) return -ESRCH;
        e->next = head;
    } while (!__atomic_compare_exchange_n(&t->task_works, &head, e, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    switch (mode) {
    case 0: break;
    case 1:
    case 4: set_tsk_thread_flag(t, TIF_NOTIFY_RESUME); break;
    case 2:
        // Only a caller that finds the flag clear wakes the task.
        if (!test_tsk_thread_flag(t, TIF_NOTIFY_SIGNAL)) {
            set_tsk_thread_flag(t, TIF_NOTIFY_SIGNAL);
            task_wake_in_state(t, TASK_INTERRUPTIBLE);
        }
        break;
    case 3: set_tsk_thread_flag(t, TIF_NOTIFY_SIGNAL); break;
    // The entry is already queued by now, so an unknown mode warns and still returns 0.
    default: WARN_ON_ONCE(1);
    }
    return 0;
}

extern "C" task_work_entry* task_work_cancel_if(task_struct* t, bool (*match)(task_work_entry*, void*), void* data) {
    if (!READ_ONCE(t->task_works)) return nullptr;
    unsigned long irq = arch_local_irq_save();
    // pprev addresses the link leading to w, so removing the first entry needs no special case.
    task_work_entry** pprev = &t->task_works;
    task_work_entry* found = nullptr;
    for (task_work_entry* w = *pprev; w && w != &work_exited; pprev = &w->next, w = *pprev) {
        // match runs with local interrupts off. The search starts at the newest entry.
        if (match(w, data)) {
            *pprev = w->next;
            found = w;
            break;
        }
    }
    arch_local_irq_restore(irq);
    return found;
}

extern "C" task_work_entry* task_work_cancel_by_test(task_struct* t, void (*func)(task_work_entry*)) {
    return task_work_cancel_if(
        t, [](task_work_entry* w, void* f) { return (void*)w->func == f; }, (void*)func);
}

extern "C" void task_work_run_all() {
    task_struct* t = current;
    for (;;) {
        task_work_entry* w = __atomic_load_n(&t->task_works, __ATOMIC_RELAXED);
        do {
            if (!w) {
                // An exiting task swaps the sentinel into its empty list, after which queueing
                // returns -ESRCH.
                if (!(t->process_flags & PF_EXITING)) return;
                if (__atomic_compare_exchange_n(&t->task_works, &w, &work_exited, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_RELAXED))
                    return;
                // The failed exchange loaded the new head into w; continue jumps to the loop
                // condition, which tries to detach that list.
                continue;
            }
            if (w == &work_exited) return;
        } while (!__atomic_compare_exchange_n(&t->task_works, &w, nullptr, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_RELAXED));
        unsigned long irq = arch_local_irq_save();
        arch_local_irq_restore(irq);
        while (w) {
            // Read before the call, because the callback may free or requeue its entry.
            task_work_entry* next = w->next;
            w->func(w);
            w = next;
        }
    }
}
