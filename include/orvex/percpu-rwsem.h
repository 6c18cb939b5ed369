// Per-CPU reader-writer semaphores: readers touch only a counter while no
// writer is active; a writer waits for a grace period and for the readers
// to drain.
#pragma once

#include <orvex/srcu.h>
#include <orvex/wait.h>

// Readers count themselves in read_count while rss is idle and otherwise take the out-of-line
// calls, as writers do from the start. Setup comes before any use, since the fast paths
// dereference read_count unchecked. Each successful read acquire needs one percpu_up_read.
struct percpu_rwsem {
    rcu_sync_state rss;
    unsigned int* read_count;
    rcu_waiter writer;
    waitqueue_head waiters;
    int block;
};
typedef percpu_rwsem percpu_rw_semaphore;

int percpu_rwsem_setup(percpu_rwsem* sem);
void percpu_rwsem_teardown(percpu_rwsem* sem);
bool __percpu_down_read(percpu_rwsem* sem, bool try_only, bool freezable);
void __percpu_up_read(percpu_rwsem* sem);
void percpu_rwsem_acquire_write(percpu_rwsem* sem);
void percpu_rwsem_release_write(percpu_rwsem* sem);

static inline void percpu_down_read(percpu_rwsem* sem) {
    preempt_disable();
    // Preemption stays off from this test through the increment, so no other task runs here
    // between seeing idle and being counted.
    if (likely(rcu_sync_is_idle(&sem->rss)))
        ++*sem->read_count;
    else
        __percpu_down_read(sem, false, false);
    preempt_enable();
}
static inline bool percpu_down_read_trylock(percpu_rwsem* sem) {
    // Stays true on the fast path, which cannot fail; after false, the caller must not call
    // percpu_up_read.
    bool ret = true;
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss)))
        ++*sem->read_count;
    else
        ret = __percpu_down_read(sem, true, false);
    preempt_enable();
    return ret;
}
static inline void percpu_up_read(percpu_rwsem* sem) {
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        unsigned long f = arch_local_irq_save();
        --*sem->read_count;
        arch_local_irq_restore(f);
    } else {
        __percpu_up_read(sem);
    }
    preempt_enable();
}
static inline void percpu_down_write(percpu_rwsem* sem) { percpu_rwsem_acquire_write(sem); }
static inline void percpu_up_write(percpu_rwsem* sem) { percpu_rwsem_release_write(sem); }
