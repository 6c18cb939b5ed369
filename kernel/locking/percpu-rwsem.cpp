// Per-CPU reader-writer semaphores: while no writer is active readers only
// count; a writer switches readers to the slow path through RCU-sync,
// blocks new ones and waits for the count to drain.
#include <orvex/errno.h>
#include <orvex/percpu-rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

// Readers count themselves before testing the block flag, and a writer raises the flag before
// testing the count, so at least one side notices the other. A queued task does not compete again
// after waking: the waker takes the lock on its behalf and clears its task pointer. Both paths
// dereference the allocated count, so setup has to succeed first.
#define WQ_FLAG_READER WQ_FLAG_CUSTOM

int percpu_rwsem_setup(percpu_rwsem* sem) {
    sem->read_count = (unsigned int*)kzalloc(sizeof(unsigned int), GFP_KERNEL);
    if (!sem->read_count) return -ENOMEM;
    rcu_sync_setup(&sem->rss);
    sem->writer.task = nullptr;
    __init_waitqueue_head(&sem->waiters, "&sem->waiters", nullptr);
    sem->block = 0;
    return 0;
}

void percpu_rwsem_teardown(percpu_rwsem* sem) {
    if (!sem->read_count) return;
    rcu_sync_teardown(&sem->rss);
    kfree(sem->read_count);
    sem->read_count = nullptr;
}

static bool percpu_rwsem_reader_trylock(percpu_rwsem* sem) {
    unsigned long f = arch_local_irq_save();
    ++*sem->read_count;
    arch_local_irq_restore(f);
    if (!READ_ONCE(sem->block)) return true;
    f = arch_local_irq_save();
    --*sem->read_count;
    arch_local_irq_restore(f);
    // The writer may have seen the brief increment and kept sleeping, so undoing it needs a
    // wake-up too.
    single_waiter_wake(&sem->writer);
    return false;
}

static bool percpu_rwsem_trylock(percpu_rwsem* sem, bool reader) {
    if (reader) {
        preempt_disable();
        bool ok = percpu_rwsem_reader_trylock(sem);
        preempt_enable();
        return ok;
    }
    return !READ_ONCE(sem->block) && !__atomic_exchange_n(&sem->block, 1, __ATOMIC_ACQUIRE);
}

// A nonzero result ends the queue walk. With R1, R2, W, R3 queued, a release admits R1 and R2,
// then W sets block and returns 1; R3 stays queued while W waits for both readers to leave.
static int percpu_rwsem_waiter_wake(waitqueue_entry* e, unsigned, int, void* key) {
    bool reader = e->flags & WQ_FLAG_READER;
    percpu_rwsem* sem = (percpu_rwsem*)key;
    if (!percpu_rwsem_trylock(sem, reader)) return 1;
    task_struct* p = (task_struct*)e->task;
    get_task_struct(p);
    // The entry lives on the sleeper's stack and may vanish once its task pointer is cleared, so
    // it is unlinked first and p is saved and pinned.
    list_del_init(&e->entry);
    __atomic_store_n(&e->task, (void*)nullptr, __ATOMIC_RELEASE);
    wake_up_process(p);
    put_task_struct(p);
    return !reader;
}

static void percpu_rwsem_block(percpu_rwsem* sem, bool reader, bool freezable) {
    waitqueue_entry e;
    bool wait;
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    // Trying again with interrupts off keeps a release from slipping in between the failed try and
    // the queueing.
    wait = !percpu_rwsem_trylock(sem, reader);
    if (wait) {
        e.flags = WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_READER : 0);
        e.task = current;
        e.func = percpu_rwsem_waiter_wake;
        list_add_tail(&e.entry, &sem->waiters.head);
    }
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
    while (wait) {
        set_current_state(freezable ? (TASK_UNINTERRUPTIBLE | TASK_FREEZABLE) : TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&e.task, __ATOMIC_ACQUIRE)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(percpu_rwsem* sem, bool try_only, bool freezable) {
    if (percpu_rwsem_reader_trylock(sem)) return true;
    if (try_only) return false;
    // Callers enter and leave with preemption disabled, but sleeping needs it enabled.
    preempt_enable();
    percpu_rwsem_block(sem, true, freezable);
    preempt_disable();
    return true;
}

void __percpu_up_read(percpu_rwsem* sem) {
    unsigned long f = arch_local_irq_save();
    --*sem->read_count;
    arch_local_irq_restore(f);
    single_waiter_wake(&sem->writer);
}

void percpu_rwsem_acquire_write(percpu_rwsem* sem) {
    rcu_sync_begin_update(&sem->rss);
    if (!percpu_rwsem_trylock(sem, false)) percpu_rwsem_block(sem, false, false);
    // Published before the count is tested, so that a departing reader finds the task to wake.
    WRITE_ONCE(sem->writer.task, current);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(*sem->read_count)) break;
        schedule();
    }
    rcu_waiter_done(&sem->writer);
}

void percpu_rwsem_release_write(percpu_rwsem* sem) {
    // Cleared before the wake-up, because the callback's trylock fails while block is set.
    __atomic_store_n(&sem->block, 0, __ATOMIC_RELEASE);
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    rcu_sync_end_update(&sem->rss);
}
