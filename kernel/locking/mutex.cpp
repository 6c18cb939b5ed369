// Mutexes.  The owner word holds the owner's task address and three flag
// bits; waiters form a ring in arrival order.  One processor: a contended
// mutex always sleeps (no spinning on a running owner).  A first waiter
// that loses the lock to a newcomer asks for a hand-off, and the next
// unlock gives the lock straight to it.
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/mutex.h>
#include <orvex/sched.h>
#include <orvex/waiter_ring.h>

#define __sched __attribute__((section(".sched.text")))

namespace {
inline task_struct* owner_task(unsigned long w) { return (task_struct*)(w & ~(unsigned long)MUTEX_FLAGS); }
inline unsigned long owner_flags(unsigned long w) { return w & MUTEX_FLAGS; }

// The wait lock: interrupts off, preemption raised.
unsigned long wait_lock_enter() {
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    return f;
}
void wait_lock_leave(unsigned long f) {
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
}
void wait_lock_release_and_wake(unsigned long f, wake_queue_head* wq) {
    wait_lock_leave(f);
    wake_queue_flush(wq);
}

void task_set_blocked_on(task_struct* p, mutex* m) {
    WARN_ON_ONCE(!m);
    WARN_ON_ONCE(p != current);
    WARN_ON_ONCE(p->blocked_on && p->blocked_on != m);
    p->blocked_on = m;
}
void task_clear_blocked_on(task_struct* p, mutex* m) {
    WARN_ON_ONCE(m && p->blocked_on && p->blocked_on != m);
    p->blocked_on = nullptr;
}
}  // namespace

// 0 when the caller now owns the lock, else the owner (a hand-off request
// may have been placed for a first waiter).
static task_struct* mutex_try_acquire_or_handoff(mutex* lock, bool first) {
    task_struct* curr = current;
    unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    for (;;) {
        unsigned long flags = owner_flags(owner);
        task_struct* task = owner_task(owner);
        unsigned long next;
        if (!task) {
            next = (unsigned long)curr | flags;
        } else if (flags & MUTEX_FLAG_PICKUP) {
            if (task != curr) return task;
            next = (unsigned long)curr | (flags & (MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF));
        } else {
            if (!first || (flags & MUTEX_FLAG_HANDOFF)) return task;
            next = owner | MUTEX_FLAG_HANDOFF;
        }
        if (__atomic_compare_exchange_n(&lock->owner, &owner, next, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return owner_task(next) == curr ? nullptr : task;
    }
}

static bool mutex_try_acquire(mutex* lock) { return !mutex_try_acquire_or_handoff(lock, false); }

static void mutex_waiter_insert(mutex* lock, mutex_wait_entry* w, mutex_wait_entry* pos) {
    mutex_wait_entry* first = lock->first_waiter;
    if (!first) {
        w->next = w->prev = w;
        lock->first_waiter = w;
        __atomic_fetch_or(&lock->owner, (unsigned long)MUTEX_FLAG_WAITERS, __ATOMIC_RELAXED);
        return;
    }
    mutex_wait_entry* before = pos ? pos : first;
    w->next = before;
    w->prev = before->prev;
    before->prev->next = w;
    before->prev = w;
    if (pos && pos == first) lock->first_waiter = w;
}

static void mutex_waiter_remove(mutex* lock, mutex_wait_entry* w) {
    if (waiter_ring_del(lock->first_waiter, w))
        __atomic_fetch_and(&lock->owner, ~(unsigned long)MUTEX_FLAGS, __ATOMIC_RELAXED);
}

extern "C" void mutex_init_generic(mutex* lock) {
    lock->owner = 0;
    lock->first_waiter = nullptr;
}

extern "C" int mutex_trylock(mutex* lock) { return mutex_try_acquire(lock); }

static __sched int mutex_lock_contended(mutex* lock, unsigned int state) {
    DEFINE_WAKE_Q(wq);
    task_struct* curr = current;
    preempt_disable();
    if (mutex_try_acquire(lock)) {
        preempt_enable();
        return 0;
    }
    unsigned long f = wait_lock_enter();
    if (mutex_try_acquire(lock)) {
        wait_lock_release_and_wake(f, &wq);
        preempt_enable();
        return 0;
    }
    mutex_wait_entry w{nullptr, nullptr, curr, nullptr};
    mutex_waiter_insert(lock, &w, nullptr);
    for (;;) {
        task_set_blocked_on(curr, lock);
        set_current_state(state);
        for (;;) {
            if (mutex_try_acquire(lock)) goto acquired;
            if (signal_pending_in_state(state, curr)) {
                task_clear_blocked_on(curr, lock);
                __set_current_state(TASK_RUNNING);
                mutex_waiter_remove(lock, &w);
                WARN_ON_ONCE(curr->blocked_on);
                wait_lock_release_and_wake(f, &wq);
                preempt_enable();
                return -4;
            }
            wait_lock_release_and_wake(f, &wq);
            schedule_with_preempt_held();
            bool first = lock->first_waiter == &w;
            f = wait_lock_enter();
            task_set_blocked_on(curr, lock);
            set_current_state(state);
            if (!mutex_try_acquire_or_handoff(lock, first)) goto acquired;
            if (first) break;
        }
        // The first waiter lost the lock: a short window with interrupts on.
        task_clear_blocked_on(curr, lock);
        wait_lock_leave(f);
        f = wait_lock_enter();
    }
acquired:
    task_clear_blocked_on(curr, lock);
    __set_current_state(TASK_RUNNING);
    mutex_waiter_remove(lock, &w);
    wait_lock_release_and_wake(f, &wq);
    preempt_enable();
    return 0;
}

static inline bool mutex_fast_lock(mutex* lock) {
    unsigned long zero = 0;
    return __atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

extern "C" __sched void mutex_lock(mutex* lock) {
    if (!mutex_fast_lock(lock)) mutex_lock_contended(lock, TASK_UNINTERRUPTIBLE);
}
extern "C" __sched int mutex_lock_interruptible(mutex* lock) {
    return mutex_fast_lock(lock) ? 0 : mutex_lock_contended(lock, TASK_INTERRUPTIBLE);
}
extern "C" __sched int mutex_lock_killable(mutex* lock) {
    return mutex_fast_lock(lock) ? 0 : mutex_lock_contended(lock, TASK_KILLABLE);
}
extern "C" __sched void mutex_lock_for_io(mutex* lock) {
    int token = io_wait_begin();
    mutex_lock(lock);
    io_wait_end(token);
}

static __sched void mutex_unlock_contended(mutex* lock) {
    DEFINE_WAKE_Q(wq);
    preempt_disable();
    unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF) break;
        if (__atomic_compare_exchange_n(&lock->owner, &owner, owner_flags(owner), false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            if (!(owner & MUTEX_FLAG_WAITERS)) {
                preempt_enable();
                return;
            }
            break;
        }
    }
    unsigned long f = wait_lock_enter();
    task_struct* next = nullptr;
    if (lock->first_waiter) {
        next = lock->first_waiter->task;
        get_task_struct(next);
        task_clear_blocked_on(next, lock);
    }
    if (owner & MUTEX_FLAG_HANDOFF) {
        unsigned long cur = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
        for (;;) {
            unsigned long nw = (unsigned long)next | (cur & MUTEX_FLAG_WAITERS);
            if (next) nw |= MUTEX_FLAG_PICKUP;
            if (__atomic_compare_exchange_n(&lock->owner, &cur, nw, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
                break;
        }
    }
    wait_lock_leave(f);
    if (next) {
        wake_up_process(next);
        put_task_struct(next);
    }
    preempt_enable();
}

extern "C" __sched void mutex_unlock(mutex* lock) {
    unsigned long curr = (unsigned long)current;
    if (!__atomic_compare_exchange_n(&lock->owner, &curr, 0ul, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        mutex_unlock_contended(lock);
}
