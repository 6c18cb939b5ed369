// Mutexes.  The owner word holds the owner's task address and three flag
// bits; waiters form a ring in arrival order.  One processor: a contended
// mutex always sleeps (no spinning on a running owner).  A first waiter
// that loses the lock to a newcomer asks for a hand-off, and the next
// unlock gives the lock straight to it.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/held_locks.h>
#include <orvex/irqflags.h>
#include <orvex/mutex.h>
#include <orvex/sched.h>
#include <orvex/waiter_ring.h>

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

extern "C" int mutex_trylock(mutex* lock) {
    if (!mutex_try_acquire(lock)) return 0;
    held_lock_acquired(lock, HELD_MUTEX, HELD_LOCK_IP());
    return 1;
}

// ---- context-ordered mutexes ----

// True when a's stamp is younger (later) than b's, across a wrap.
static bool ctx_younger(const lock_acquire_ctx* a, const lock_acquire_ctx* b) {
    return (long)(a->stamp - b->stamp) > 0;
}

// Wound-wait: an older context that holds locks marks a younger holder
// wounded and wakes it, so that it backs off at its next contended lock.
static void ctx_mutex_wound_holder(ctx_mutex* ww, lock_acquire_ctx* ctx, lock_acquire_ctx* hold_ctx,
                                   wake_queue_head* wq) {
    task_struct* owner = __mutex_owner(&ww->base);
    if (!owner || !hold_ctx || !ctx->acquired || !ctx_younger(hold_ctx, ctx)) return;
    hold_ctx->wounded = true;
    if (owner != current) {
        owner->blocked_on = nullptr;
        wake_queue_add_task(wq, owner);
    }
}

// After ctx took the mutex: under wait-die the first context waiter must
// die if it is younger and holds locks. Under wound-wait ctx is wounded by
// the first waiter entitled to: the first context waiter may hold nothing
// while an older one behind it holds locks that ctx will wait for, and
// stopping at the first would leave those two waiting on each other.
static void ctx_mutex_check_waiters(ctx_mutex* ww, lock_acquire_ctx* ctx, wake_queue_head* wq) {
    mutex_wait_entry* first = ww->base.first_waiter;
    if (!first) return;
    mutex_wait_entry* w = first;
    do {
        if (w->ctx) {
            if (ctx->is_wait_die) {
                if (w->ctx->acquired && ctx_younger(w->ctx, ctx)) wake_queue_add_task(wq, w->task);
                return;
            }
            ctx_mutex_wound_holder(ww, w->ctx, ctx, wq);
            if (ctx->wounded) return;
        }
        w = w->next;
    } while (w != first);
}

// Queues a context waiter in stamp order, behind the first older context
// waiter from the tail; -EDEADLK when wait-die forbids waiting at all.
static int ctx_waiter_add(mutex* lock, mutex_wait_entry* w, lock_acquire_ctx* ctx, wake_queue_head* wq) {
    mutex_wait_entry* pos = nullptr;
    mutex_wait_entry* first = lock->first_waiter;
    if (first) {
        mutex_wait_entry* cur = first->prev;
        for (;;) {
            if (cur->ctx) {
                if (!ctx_younger(cur->ctx, ctx)) {
                    if (ctx->is_wait_die && ctx->acquired) return -EDEADLK;
                    break;
                }
                pos = cur;
                if (ctx->is_wait_die && cur->ctx->acquired) wake_queue_add_task(wq, cur->task);
            }
            if (cur == first) break;
            cur = cur->prev;
        }
    }
    mutex_waiter_insert(lock, w, pos);
    return 0;
}

// Whether a waiting context must back off now.
static int ctx_mutex_check_kill(ctx_mutex* ww, mutex_wait_entry* w, lock_acquire_ctx* ctx) {
    if (!ctx->acquired) return 0;
    if (!ctx->is_wait_die) return ctx->wounded ? -EDEADLK : 0;
    lock_acquire_ctx* hold = READ_ONCE(ww->ctx);
    if (hold && ctx_younger(ctx, hold)) return -EDEADLK;
    for (mutex_wait_entry* cur = w; cur != ww->base.first_waiter;) {
        cur = cur->prev;
        if (cur->ctx) return -EDEADLK;
    }
    return 0;
}

static void ctx_mutex_acquired(ctx_mutex* ww, lock_acquire_ctx* ctx) {
    ww->ctx = ctx;
    ctx->acquired++;
}

// Taken without queueing: waiters that came meanwhile learn of ctx now.
static void ctx_mutex_acquired_unqueued(ctx_mutex* ww, lock_acquire_ctx* ctx) {
    ctx_mutex_acquired(ww, ctx);
    if (!(READ_ONCE(ww->base.owner) & MUTEX_FLAG_WAITERS)) return;
    DEFINE_WAKE_Q(wq);
    unsigned long f = wait_lock_enter();
    ctx_mutex_check_waiters(ww, ctx, &wq);
    wait_lock_release_and_wake(f, &wq);
}

static __sched int mutex_lock_contended(mutex* lock, unsigned int state, ctx_mutex* ww = nullptr,
                                        lock_acquire_ctx* ctx = nullptr) {
    DEFINE_WAKE_Q(wq);
    task_struct* curr = current;
    preempt_disable();
    if (mutex_try_acquire(lock)) {
        if (ctx) ctx_mutex_acquired_unqueued(ww, ctx);
        preempt_enable();
        return 0;
    }
    unsigned long f = wait_lock_enter();
    int err;
    if (mutex_try_acquire(lock)) {
        if (ctx) {
            ctx_mutex_acquired(ww, ctx);
            ctx_mutex_check_waiters(ww, ctx, &wq);
        }
        wait_lock_release_and_wake(f, &wq);
        preempt_enable();
        return 0;
    }
    mutex_wait_entry w{nullptr, nullptr, curr, ctx};
    if (!ctx) {
        mutex_waiter_insert(lock, &w, nullptr);
    } else {
        err = ctx_waiter_add(lock, &w, ctx, &wq);
        if (err) {
            wait_lock_release_and_wake(f, &wq);
            preempt_enable();
            return err;
        }
        if (!ctx->is_wait_die) ctx_mutex_wound_holder(ww, ctx, READ_ONCE(ww->ctx), &wq);
    }
    for (;;) {
        task_set_blocked_on(curr, lock);
        set_current_state(state);
        for (;;) {
            if (mutex_try_acquire(lock)) goto acquired;
            err = signal_pending_in_state(state, curr) ? -4 : ctx ? ctx_mutex_check_kill(ww, &w, ctx) : 0;
            if (err) {
                task_clear_blocked_on(curr, lock);
                __set_current_state(TASK_RUNNING);
                mutex_waiter_remove(lock, &w);
                WARN_ON_ONCE(curr->blocked_on);
                wait_lock_release_and_wake(f, &wq);
                preempt_enable();
                return err;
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
    if (ctx) {
        ctx_mutex_acquired(ww, ctx);
        ctx_mutex_check_waiters(ww, ctx, &wq);
    }
    wait_lock_release_and_wake(f, &wq);
    preempt_enable();
    return 0;
}

static inline bool mutex_fast_lock(mutex* lock) {
    unsigned long zero = 0;
    return __atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// ip: the caller's place, recorded in the test image's hold record.
static __always_inline int mutex_lock_at(mutex* lock, unsigned int state, unsigned long ip) {
    if (mutex_fast_lock(lock)) {
        held_lock_acquired(lock, HELD_MUTEX, ip);
        return 0;
    }
    held_lock_check(lock, HELD_MUTEX, ip);
    int err = mutex_lock_contended(lock, state);
    if (!err) held_lock_acquired(lock, HELD_MUTEX, ip);
    return err;
}

extern "C" __sched void mutex_lock(mutex* lock) { mutex_lock_at(lock, TASK_UNINTERRUPTIBLE, HELD_LOCK_IP()); }
extern "C" __sched int mutex_lock_interruptible(mutex* lock) {
    return mutex_lock_at(lock, TASK_INTERRUPTIBLE, HELD_LOCK_IP());
}
extern "C" __sched int mutex_lock_killable(mutex* lock) {
    return mutex_lock_at(lock, TASK_KILLABLE, HELD_LOCK_IP());
}
extern "C" __sched void mutex_lock_for_io(mutex* lock) {
    int token = io_wait_begin();
    mutex_lock_at(lock, TASK_UNINTERRUPTIBLE, HELD_LOCK_IP());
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
    held_lock_released(lock);
    unsigned long curr = (unsigned long)current;
    if (!__atomic_compare_exchange_n(&lock->owner, &curr, 0ul, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        mutex_unlock_contended(lock);
}

// Stamps order the contexts: a smaller stamp is older and wins.
static unsigned long ctx_stamp_counter;

void lock_acquire_ctx_init(lock_acquire_ctx* ctx, bool wait_die) {
    ctx->task = current;
    ctx->stamp = __atomic_add_fetch(&ctx_stamp_counter, 1, __ATOMIC_RELAXED);
    ctx->acquired = 0;
    ctx->wounded = false;
    ctx->is_wait_die = wait_die;
}

void ctx_mutex_init(ctx_mutex* lock) {
    mutex_init_generic(&lock->base);
    lock->ctx = nullptr;
}

static __sched int ctx_mutex_lock_state(ctx_mutex* lock, lock_acquire_ctx* ctx, unsigned int state,
                                        unsigned long ip) {
    if (ctx) {
        if (READ_ONCE(lock->ctx) == ctx) return -EALREADY;
        if (!ctx->acquired) ctx->wounded = false;
    }
    if (!mutex_fast_lock(&lock->base)) {
        held_lock_check(&lock->base, HELD_MUTEX, ip);
        int err = mutex_lock_contended(&lock->base, state, lock, ctx);
        if (!err) held_lock_acquired(&lock->base, HELD_MUTEX, ip);
        return err;
    }
    held_lock_acquired(&lock->base, HELD_MUTEX, ip);
    if (ctx) ctx_mutex_acquired_unqueued(lock, ctx);
    return 0;
}

__sched int ctx_mutex_lock(ctx_mutex* lock, lock_acquire_ctx* ctx) {
    return ctx_mutex_lock_state(lock, ctx, TASK_UNINTERRUPTIBLE, HELD_LOCK_IP());
}
__sched int ctx_mutex_lock_interruptible(ctx_mutex* lock, lock_acquire_ctx* ctx) {
    return ctx_mutex_lock_state(lock, ctx, TASK_INTERRUPTIBLE, HELD_LOCK_IP());
}

__sched void ctx_mutex_unlock(ctx_mutex* lock) {
    lock_acquire_ctx* ctx = lock->ctx;
    if (ctx && ctx->acquired) ctx->acquired--;
    lock->ctx = nullptr;
    mutex_unlock(&lock->base);
}
