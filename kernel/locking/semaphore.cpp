// Counting semaphores.  An up() with a waiter passes the unit straight to
// the first waiter instead of raising the count.
#include <orvex/irqflags.h>
#include <orvex/sched.h>
#include <orvex/semaphore.h>
#include <orvex/waiter_ring.h>

struct semaphore_wait_entry {
    semaphore_wait_entry* next;
    semaphore_wait_entry* prev;
    task_struct* task;
    u8 granted;
};

namespace {
unsigned long sem_lock(counting_semaphore*) {
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    return f;
}
void sem_unlock(counting_semaphore*, unsigned long f) {
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
}

void ring_append(counting_semaphore* s, semaphore_wait_entry* w) { waiter_ring_append(s->first_waiter, w); }
void ring_del(counting_semaphore* s, semaphore_wait_entry* w) { waiter_ring_del(s->first_waiter, w); }
}  // namespace

// Called with the lock held (flags in *f); returns with it held.
static __sched int semaphore_wait(counting_semaphore* sem, unsigned int state, long timeout, unsigned long* f) {
    semaphore_wait_entry w{nullptr, nullptr, current, 0};
    ring_append(sem, &w);
    for (;;) {
        if (signal_pending_in_state(state, current)) {
            ring_del(sem, &w);
            return -4;
        }
        if (timeout <= 0) {
            ring_del(sem, &w);
            return -62;
        }
        __set_current_state(state);
        sem_unlock(sem, *f);
        timeout = schedule_timeout(timeout);
        *f = sem_lock(sem);
        if (w.granted) return 0;
    }
}

static int down_common(counting_semaphore* sem, unsigned int state, long timeout) {
    unsigned long f = sem_lock(sem);
    int r = 0;
    if (sem->count > 0)
        sem->count--;
    else
        r = semaphore_wait(sem, state, timeout, &f);
    sem_unlock(sem, f);
    if (!preempt_count()) preempt_count_zero_check();
    return r;
}

__sched void down(counting_semaphore* sem) { down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
__sched int semaphore_down_interruptible(counting_semaphore* sem) {
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
__sched int semaphore_down_killable(counting_semaphore* sem) {
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}
__sched int semaphore_down_timeout(counting_semaphore* sem, long jiffies) {
    return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies);
}

int down_trylock(counting_semaphore* sem) {
    unsigned long f = sem_lock(sem);
    int count = sem->count - 1;
    if (count >= 0) sem->count = count;
    sem_unlock(sem, f);
    return count < 0;
}

// The unit passes straight to the first waiter: the count stays.
static void semaphore_wake_first(counting_semaphore* sem, wake_queue_head* wq) {
    semaphore_wait_entry* w = sem->first_waiter;
    ring_del(sem, w);
    w->granted = 1;
    wake_queue_add_task(wq, w->task);
}

void up(counting_semaphore* sem) {
    DEFINE_WAKE_Q(wq);
    unsigned long f = sem_lock(sem);
    if (sem->first_waiter) semaphore_wake_first(sem, &wq);
    else sem->count++;
    sem_unlock(sem, f);
    wake_queue_flush(&wq);
    if (!preempt_count()) preempt_count_zero_check();
}
