// Reader-writer semaphores.  The count word holds the writer bit, the
// waiter and hand-off flags and the reader count in units of 0x100; the
// waiters form a ring in arrival order.  One processor: contended takers
// sleep.  A waiter that has waited 4 jiffies (at once when real-time) asks
// for a hand-off, after which only it can take the lock.
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/held_locks.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/waiter_ring.h>

#define RWSEM_WAKE_ANY 0
#define RWSEM_WAKE_READERS 1
#define RWSEM_WAKE_READ_OWNED 2
#define RWSEM_MAX_WAKE 256
#define RWSEM_READ_FAILED_MASK ((long)0x80000007)

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

struct rwsem_wait_entry {
    rwsem_wait_entry* next;
    rwsem_wait_entry* prev;
    task_struct* task;
    int type;
    unsigned long timeout;
    u8 handoff_set;
};

namespace {
long count_read(rw_semaphore* s) { return __atomic_load_n(&s->count, __ATOMIC_RELAXED); }
long count_add_return(rw_semaphore* s, long v) { return __atomic_add_fetch(&s->count, v, __ATOMIC_SEQ_CST); }
long count_fetch_add(rw_semaphore* s, long v) { return __atomic_fetch_add(&s->count, v, __ATOMIC_SEQ_CST); }

void set_reader_owned(rw_semaphore* s, task_struct* t) {
    __atomic_store_n(&s->owner, (unsigned long)t | 0x1, __ATOMIC_RELAXED);
}

// The wait lock: interrupts off (not saved), preemption raised.
void wait_lock(rw_semaphore*) {
    local_irq_disable();
    preempt_disable();
}
void wait_unlock(rw_semaphore*) {
    preempt_enable_no_resched();
    local_irq_enable();
}

void ring_append(rw_semaphore* s, rwsem_wait_entry* w) { waiter_ring_append(s->first_waiter, w); }
bool ring_del(rw_semaphore* s, rwsem_wait_entry* w) { return waiter_ring_del(s->first_waiter, w); }
}  // namespace

void __init_rwsem(rw_semaphore* sem, const char*, lock_class_key*) {
    sem->count = 0;
    sem->owner = 0;
    sem->first_waiter = nullptr;
}

static void rwsem_select_wakers(rw_semaphore* sem, int wake_type, wake_queue_head* wq) {
    rwsem_wait_entry* waiter = sem->first_waiter;
    long adjustment = 0;
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (wake_type == RWSEM_WAKE_ANY) wake_queue_add_task(wq, waiter->task);
        return;
    }
    if (count_read(sem) < 0) return;
    if (wake_type != RWSEM_WAKE_READ_OWNED) {
        adjustment = RWSEM_READER_BIAS;
        long oldcount = count_fetch_add(sem, adjustment);
        if (oldcount & RWSEM_WRITER_LOCKED) {
            if (!(oldcount & RWSEM_FLAG_HANDOFF) && (long)(waiter->timeout - jiffies) < 0) {
                adjustment -= RWSEM_FLAG_HANDOFF;
                waiter->handoff_set = 1;
            }
            count_add_return(sem, -adjustment);
            return;
        }
        set_reader_owned(sem, waiter->task);
    }
    // Move every reader (at most 256) off the ring; writers keep their places.
    rwsem_wait_entry* granted[RWSEM_MAX_WAKE];
    int woken = 0;
    rwsem_wait_entry* w = sem->first_waiter;
    rwsem_wait_entry* stop = w ? w->prev : nullptr;
    while (w && woken < RWSEM_MAX_WAKE) {
        rwsem_wait_entry* next = w->next;
        bool last = w == stop;
        if (w->type == RWSEM_WAITING_FOR_READ) {
            ring_del(sem, w);
            granted[woken++] = w;
        }
        if (last || !sem->first_waiter) break;
        w = next;
    }
    adjustment = woken * RWSEM_READER_BIAS - adjustment;
    if (!sem->first_waiter) {
        adjustment -= RWSEM_FLAG_WAITERS;
        if (count_read(sem) & RWSEM_FLAG_HANDOFF) adjustment -= RWSEM_FLAG_HANDOFF;
    } else if (woken && (count_read(sem) & RWSEM_FLAG_HANDOFF)) {
        adjustment -= RWSEM_FLAG_HANDOFF;
    }
    if (adjustment) count_add_return(sem, adjustment);
    for (int i = 0; i < woken; i++) {
        task_struct* t = granted[i]->task;
        get_task_struct(t);
        __atomic_store_n(&granted[i]->task, (task_struct*)nullptr, __ATOMIC_RELEASE);
        wake_queue_add_task_safe(wq, t);
    }
}

static void rwsem_wake_after_release(rw_semaphore* sem) {
    DEFINE_WAKE_Q(wq);
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    if (sem->first_waiter) rwsem_select_wakers(sem, RWSEM_WAKE_ANY, &wq);
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
    wake_queue_flush(&wq);
}

static void rwsem_remove_waiter_and_wake(rw_semaphore* sem, rwsem_wait_entry* w, wake_queue_head* wq) {
    bool was_first = sem->first_waiter == w;
    if (ring_del(sem, w)) {
        __atomic_fetch_and(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_SEQ_CST);
    } else if (was_first) {
        rwsem_select_wakers(sem, RWSEM_WAKE_ANY, wq);
    }
    wait_unlock(sem);
    wake_queue_flush(wq);
}

// One attempt of a queued writer; called in the wait lock.
static bool rwsem_try_write_lock(rw_semaphore* sem, rwsem_wait_entry* w) {
    rwsem_wait_entry* first = sem->first_waiter;
    long count = count_read(sem);
    long next;
    bool held;
    do {
        bool has_handoff = count & RWSEM_FLAG_HANDOFF;
        if (has_handoff && first->handoff_set && w != first) return false;
        held = count & RWSEM_LOCK_MASK;
        if (held) {
            if (has_handoff || (current->prio > 99 && (long)(w->timeout - jiffies) >= 0)) return false;
            next = count | RWSEM_FLAG_HANDOFF;
        } else {
            next = (count | RWSEM_WRITER_LOCKED) & ~RWSEM_FLAG_HANDOFF;
            if (w->next == w) next &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!__atomic_compare_exchange_n(&sem->count, &count, next, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    if (held) {
        first->handoff_set = 1;
        return false;
    }
    ring_del(sem, w);
    __atomic_store_n(&sem->owner, (unsigned long)current, __ATOMIC_RELAXED);
    return true;
}

static __sched int rwsem_write_contended(rw_semaphore* sem, unsigned int state) {
    DEFINE_WAKE_Q(wq);
    rwsem_wait_entry w{nullptr, nullptr, current, RWSEM_WAITING_FOR_WRITE, jiffies + 4, 0};
    preempt_disable();
    wait_lock(sem);
    if (sem->first_waiter) {
        ring_append(sem, &w);
        long count = count_read(sem);
        if (!(count & RWSEM_WRITER_LOCKED)) {
            rwsem_select_wakers(sem, count > 0xff ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY, &wq);
            if (!wake_q_empty(&wq)) {
                wait_unlock(sem);
                wake_queue_flush(&wq);
                wait_lock(sem);
            }
        }
    } else {
        ring_append(sem, &w);
        __atomic_fetch_or(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
    }
    set_current_state(state);
    for (;;) {
        if (rwsem_try_write_lock(sem, &w)) {
            __set_current_state(TASK_RUNNING);
            wait_unlock(sem);
            preempt_enable();
            return 0;
        }
        wait_unlock(sem);
        if (signal_pending_in_state(state, current)) {
            __set_current_state(TASK_RUNNING);
            wait_lock(sem);
            rwsem_remove_waiter_and_wake(sem, &w, &wq);
            preempt_enable();
            return -4;
        }
        schedule_with_preempt_held();
        set_current_state(state);
        wait_lock(sem);
    }
}

static __sched int rwsem_read_contended(rw_semaphore* sem, long count, unsigned int state) {
    DEFINE_WAKE_Q(wq);
    unsigned long owner = __atomic_load_n(&sem->owner, __ATOMIC_RELAXED);
    long adjustment = -RWSEM_READER_BIAS;
    rwsem_wait_entry w{nullptr, nullptr, current, RWSEM_WAITING_FOR_READ, jiffies + 4, 0};
    bool many_readers = (owner & 0x1) && (count >> 8) > 1 && !(count & RWSEM_WRITER_LOCKED);
    if (!many_readers && !(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
        set_reader_owned(sem, current);
        if ((count >> 8) == 1 && (count & RWSEM_FLAG_WAITERS)) {
            wait_lock(sem);
            if (sem->first_waiter) rwsem_select_wakers(sem, RWSEM_WAKE_READ_OWNED, &wq);
            wait_unlock(sem);
            wake_queue_flush(&wq);
        }
        return 0;
    }
    wait_lock(sem);
    if (!sem->first_waiter) {
        if (!(count_read(sem) & RWSEM_WRITER_LOCKED)) {
            wait_unlock(sem);
            set_reader_owned(sem, current);
            return 0;
        }
        adjustment += RWSEM_FLAG_WAITERS;
    }
    ring_append(sem, &w);
    count = count_add_return(sem, adjustment);
    if (!(count & RWSEM_WRITER_LOCKED))
        rwsem_select_wakers(sem, count > 0xff ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY, &wq);
    wait_unlock(sem);
    wake_queue_flush(&wq);
    for (;;) {
        set_current_state(state);
        if (!__atomic_load_n(&w.task, __ATOMIC_ACQUIRE)) break;
        if (signal_pending_in_state(state, current)) {
            wait_lock(sem);
            if (w.task) {
                rwsem_remove_waiter_and_wake(sem, &w, &wq);
                __set_current_state(TASK_RUNNING);
                return -4;
            }
            wait_unlock(sem);
            break;
        }
        schedule_with_preempt_held();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

static inline bool rwsem_read_try_fast(rw_semaphore* sem, long* cntp) {
    *cntp = count_add_return(sem, RWSEM_READER_BIAS);
    WARN_ON_ONCE(*cntp < 0);
    if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
        set_reader_owned(sem, current);
        return true;
    }
    return false;
}

static inline bool rwsem_write_try_acquire(rw_semaphore* sem) {
    long zero = 0;
    if (__atomic_compare_exchange_n(&sem->count, &zero, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
        __atomic_store_n(&sem->owner, (unsigned long)current, __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

// ip: the caller's place, recorded in the test image's hold record. A
// second read hold is reported too: a writer queued between the two would
// leave the task waiting on itself.
static __always_inline int down_read_common(rw_semaphore* sem, unsigned int state, unsigned long ip) {
    long count;
    held_lock_check(sem, HELD_RWSEM_READ, ip);
    preempt_disable();
    int r = rwsem_read_try_fast(sem, &count) ? 0 : rwsem_read_contended(sem, count, state);
    preempt_enable();
    if (!r) held_lock_acquired(sem, HELD_RWSEM_READ, ip);
    return r;
}

__sched void down_read(rw_semaphore* sem) { down_read_common(sem, TASK_UNINTERRUPTIBLE, HELD_LOCK_IP()); }
__sched int down_read_interruptible(rw_semaphore* sem) {
    return down_read_common(sem, TASK_INTERRUPTIBLE, HELD_LOCK_IP());
}
__sched int down_read_killable(rw_semaphore* sem) { return down_read_common(sem, TASK_KILLABLE, HELD_LOCK_IP()); }

int down_read_trylock(rw_semaphore* sem) {
    long count = count_read(sem);
    while (!(count & RWSEM_READ_FAILED_MASK)) {
        if (__atomic_compare_exchange_n(&sem->count, &count, count + RWSEM_READER_BIAS, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            set_reader_owned(sem, current);
            held_lock_acquired(sem, HELD_RWSEM_READ, HELD_LOCK_IP());
            return 1;
        }
    }
    return 0;
}

static __always_inline int down_write_common(rw_semaphore* sem, unsigned int state, unsigned long ip) {
    if (rwsem_write_try_acquire(sem)) {
        held_lock_acquired(sem, HELD_RWSEM_WRITE, ip);
        return 0;
    }
    held_lock_check(sem, HELD_RWSEM_WRITE, ip);
    int r = rwsem_write_contended(sem, state);
    if (!r) held_lock_acquired(sem, HELD_RWSEM_WRITE, ip);
    return r;
}

__sched void down_write(rw_semaphore* sem) { down_write_common(sem, TASK_UNINTERRUPTIBLE, HELD_LOCK_IP()); }
__sched int down_write_killable(rw_semaphore* sem) { return down_write_common(sem, TASK_KILLABLE, HELD_LOCK_IP()); }
int down_write_trylock(rw_semaphore* sem) {
    preempt_disable();
    bool ok = rwsem_write_try_acquire(sem);
    preempt_enable();
    if (ok) held_lock_acquired(sem, HELD_RWSEM_WRITE, HELD_LOCK_IP());
    return ok;
}

void up_read(rw_semaphore* sem) {
    held_lock_released(sem);
    preempt_disable();
    long count = count_add_return(sem, -RWSEM_READER_BIAS);
    if ((count & ~(long)0xfc) == RWSEM_FLAG_WAITERS) rwsem_wake_after_release(sem);
    preempt_enable();
}

void up_write(rw_semaphore* sem) {
    held_lock_released(sem);
    preempt_disable();
    __atomic_store_n(&sem->owner, 0ul, __ATOMIC_RELAXED);
    long old = count_fetch_add(sem, -RWSEM_WRITER_LOCKED);
    if (old & RWSEM_FLAG_WAITERS) rwsem_wake_after_release(sem);
    preempt_enable();
}

void downgrade_write(rw_semaphore* sem) {
    held_lock_downgraded(sem);
    DEFINE_WAKE_Q(wq);
    preempt_disable();
    long old = count_fetch_add(sem, -RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS);
    set_reader_owned(sem, current);
    if (old & RWSEM_FLAG_WAITERS) {
        wait_lock(sem);
        if (sem->first_waiter) rwsem_select_wakers(sem, RWSEM_WAKE_READ_OWNED, &wq);
        wait_unlock(sem);
        wake_queue_flush(&wq);
    }
    preempt_enable();
}
