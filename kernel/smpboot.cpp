// Per-CPU threads: created parked, unparked at registration, and run
// their function whenever should-run says so.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/mutex.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/smpboot.h>

namespace {

// Registering a descriptor creates a thread for CPU 0, parks it, stores it through the descriptor
// and then resumes it unless selfparking is set, all under one mutex. The thread loops: it looks
// at stop first, park second and its own status third, and only then asks whether there is work.
// The status records which callback is due, so setup runs before any work and unpark runs after a
// park.
enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct percpu_thread_data {
    unsigned int cpu;
    unsigned int status;
    percpu_thread_desc* ht;
};

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

int percpu_thread_fn(void* data) {
    percpu_thread_data* td = (percpu_thread_data*)data;
    percpu_thread_desc* ht = td->ht;
    for (;;) {
        // The state is set before the checks, so a wake-up that arrives between a check and
        // schedule() makes the task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            // The status is still HP_THREAD_NONE if the thread is stopped before its setup step,
            // and then there is nothing to clean up.
            if (ht->cleanup && td->status != HP_THREAD_NONE) ht->cleanup(td->cpu, true);
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            // Without a park callback the status stays ACTIVE, so unpark is not called afterwards
            // either.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->setup) ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->unpark) ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }
        if (!ht->thread_should_run(td->cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            ht->thread_fn(td->cpu);
        }
    }
}

int percpu_thread_create(percpu_thread_desc* ht, unsigned int cpu) {
    if (*ht->store) return 0;
    percpu_thread_data* td = (percpu_thread_data*)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td) return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    task_struct* t = kthread_create_for_cpu(percpu_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(t)) {
        // No thread exists to free td here; once creation succeeds the thread owns it and frees it
        // when stopped.
        kfree(td);
        return (int)PTR_ERR(t);
    }
    kthread_mark_per_cpu(t, (int)cpu);
    kthread_park(t);
    // This reference belongs to the pointer kept in *ht->store.
    get_task_struct(t);
    *ht->store = t;
    if (ht->create) {
        WARN_ON(!wait_task_off_cpu(t, TASK_PARKED));
        ht->create(cpu);
    }
    return 0;
}

}  // namespace

int percpu_thread_register(percpu_thread_desc* ht) {
    mutex_lock(&smpboot_threads_lock);
    int ret = percpu_thread_create(ht, 0);
    if (ret) {
        if (*ht->store) {
            kthread_stop_put(*ht->store);
            *ht->store = nullptr;
        }
        mutex_unlock(&smpboot_threads_lock);
        return ret;
    }
    if (!ht->selfparking) kthread_resume_parked(*ht->store);
    list_add(&ht->list, &hotplug_threads);
    mutex_unlock(&smpboot_threads_lock);
    return 0;
}
