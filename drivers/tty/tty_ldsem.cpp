// The line-discipline semaphore: a reader-writer lock with time-outs.
// Every file operation holds it as a reader; a discipline switch, hangup,
// release or line creation takes it as the writer. The count keeps the
// active holders (and in-flight attempts) in its low 16 bits and -0x10000
// per waiter above; once a writer waits, new readers queue behind it.
#include <orvex/sched.h>
#include <orvex/tty.h>

namespace {

constexpr int kActiveBias = 1;
constexpr int kWaitBias = -0x10000;
constexpr int kWriteBias = kWaitBias + kActiveBias;
constexpr int kActiveMask = 0xffff;
constexpr int kReadBias = kActiveBias;

struct ldsem_waiter {
    list_head list;
    task_struct* task;
};

bool ldsem_cmpxchg(int* old, int next, ldisc_semaphore* sem) {
    int seen = atomic_cmpxchg(&sem->count, *old, next);
    if (seen == *old) {
        *old = next;
        return true;
    }
    *old = seen;
    return false;
}

// Under wait_lock. A waiting writer is woken alone; otherwise every
// queued reader becomes an active one at once.
void ldsem_wake_locked(ldisc_semaphore* sem) {
    if (!list_empty(&sem->write_wait)) {
        auto* w = list_first_entry(&sem->write_wait, ldsem_waiter, list);
        wake_up_process(w->task);
        return;
    }
    int adjust = sem->reader_waits * (kActiveBias - kWaitBias);
    int count = atomic_add_return(adjust, &sem->count);
    do {
        if (count > 0) break;
        // A writer got in first: take the readers' share back.
        if (ldsem_cmpxchg(&count, count - adjust, sem)) return;
    } while (true);
    ldsem_waiter *w, *n;
    list_for_each_entry_safe(w, n, &sem->read_wait, list) {
        task_struct* t = w->task;
        WRITE_ONCE(w->task, nullptr);
        wake_up_process(t);
        put_task_struct(t);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->reader_waits = 0;
}

void ldsem_wake(ldisc_semaphore* sem) {
    spinlock_irqsave_guard g(&sem->wait_lock);
    ldsem_wake_locked(sem);
}

bool ldsem_down_read_slow(ldisc_semaphore* sem, int count, long timeout) {
    ldsem_waiter waiter;
    {
        spinlock_irqsave_guard g(&sem->wait_lock);
        // Undo the attempt and register as waiting, unless the lock was
        // granted meanwhile.
        for (;;) {
            if (ldsem_cmpxchg(&count, count - kReadBias + kWaitBias, sem)) break;
            if (count > 0) return true;
        }
        list_add_tail(&waiter.list, &sem->read_wait);
        sem->reader_waits++;
        waiter.task = get_task_struct(current);
        if ((count & kActiveMask) == 0) ldsem_wake_locked(sem);
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    while (timeout) {
        if (!READ_ONCE(waiter.task)) break;
        timeout = schedule_timeout(timeout);
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    if (!timeout && READ_ONCE(waiter.task)) {
        spinlock_irqsave_guard g(&sem->wait_lock);
        if (waiter.task) {
            atomic_add_return(-kWaitBias, &sem->count);
            sem->reader_waits--;
            list_del(&waiter.list);
            put_task_struct(waiter.task);
            return false;
        }
    }
    return true;
}

bool ldsem_write_trylock_active(ldisc_semaphore* sem) {
    int count = atomic_add_return(kActiveBias, &sem->count);
    do {
        if ((count & kActiveMask) == kActiveBias) return true;
    } while (!ldsem_cmpxchg(&count, count - kActiveBias, sem));
    return false;
}

bool ldsem_down_write_slow(ldisc_semaphore* sem, int count, long timeout) {
    ldsem_waiter waiter;
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    for (;;) {
        if (ldsem_cmpxchg(&count, count - kActiveBias, sem)) break;
        if ((count & kActiveMask) == kActiveBias) {
            spin_unlock_irqrestore(&sem->wait_lock, flags);
            return true;
        }
    }
    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    bool locked = false;
    for (;;) {
        if (!timeout) break;
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        timeout = schedule_timeout(timeout);
        spin_lock_irqsave(&sem->wait_lock, flags);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = ldsem_write_trylock_active(sem);
        if (locked) break;
    }
    if (!locked) atomic_add_return(-kWaitBias, &sem->count);
    list_del(&waiter.list);
    // Readers that yielded to this writer are let in together.
    if (!locked && list_empty(&sem->write_wait)) ldsem_wake_locked(sem);
    __set_current_state(TASK_RUNNING);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return locked;
}

}  // namespace

extern "C" {

void ldsem_init(ldisc_semaphore* sem) {
    atomic_set(&sem->count, 0);
    sem->reader_waits = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

bool ldsem_down_read(ldisc_semaphore* sem, long timeout) {
    int count = atomic_add_return(kReadBias, &sem->count);
    if (count > 0) return true;
    return ldsem_down_read_slow(sem, count, timeout);
}

bool ldsem_down_read_trylock(ldisc_semaphore* sem) {
    int count = atomic_read(&sem->count);
    while (count >= 0)
        if (ldsem_cmpxchg(&count, count + kReadBias, sem)) return true;
    return false;
}

void ldsem_up_read(ldisc_semaphore* sem) {
    int count = atomic_add_return(-kReadBias, &sem->count);
    if (count < 0 && (count & kActiveMask) == 0) ldsem_wake(sem);
}

bool ldsem_down_write(ldisc_semaphore* sem, long timeout) {
    int count = atomic_add_return(kWriteBias, &sem->count);
    if ((count & kActiveMask) == kActiveBias) return true;
    return ldsem_down_write_slow(sem, count, timeout);
}

void ldsem_up_write(ldisc_semaphore* sem) {
    int count = atomic_add_return(-kWriteBias, &sem->count);
    if (count < 0) ldsem_wake(sem);
}

}
