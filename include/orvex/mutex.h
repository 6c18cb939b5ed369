// Sleeping mutexes: one owner, first-come waiters, hand-off to the first
// waiter so that new arrivals cannot starve it.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

struct task_struct;
struct mutex_wait_entry;
struct lock_acquire_ctx;

// Owner word: the owner's task address ORed with the flag bits below.
#define MUTEX_FLAG_WAITERS 0x01
#define MUTEX_FLAG_HANDOFF 0x02
#define MUTEX_FLAG_PICKUP 0x04
#define MUTEX_FLAGS 0x07

struct mutex {
    unsigned long owner;
    mutex_wait_entry* first_waiter;
};

#define __MUTEX_INITIALIZER(name) mutex{0, nullptr}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

// Waiter of a mutex, on the sleeping task's stack.
struct mutex_wait_entry {
    mutex_wait_entry* next;
    mutex_wait_entry* prev;
    task_struct* task;
    lock_acquire_ctx* ctx;
};

extern "C" {
void mutex_init_generic(mutex* lock);
void mutex_lock(mutex* lock);
int mutex_lock_interruptible(mutex* lock);
int mutex_lock_killable(mutex* lock);
void mutex_lock_for_io(mutex* lock);
void mutex_unlock(mutex* lock);
int mutex_trylock(mutex* lock);
}
static inline void mutex_init(mutex* lock) { mutex_init_generic(lock); }
static inline bool mutex_is_locked(const mutex* lock) {
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) > MUTEX_FLAGS;
}
static inline task_struct* __mutex_owner(const mutex* lock) {
    return (task_struct*)(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~(unsigned long)MUTEX_FLAGS);
}

// Context-ordered mutexes.  A set of mutexes taken in any order by several
// tasks cannot deadlock when each task takes them under an acquire context:
// the context with the older stamp wins and the younger one backs off
// (-EDEADLK), releases what it holds and starts again.  Under wait-die a
// younger context dies when it would wait on an older one; under
// wound-wait an older context wounds the younger holder, which backs off
// at its next contended lock.
struct lock_acquire_ctx {
    task_struct* task;
    unsigned long stamp;
    unsigned int acquired;  // ctx mutexes held
    bool wounded;
    bool is_wait_die;
};

struct ctx_mutex {
    mutex base;
    lock_acquire_ctx* ctx;  // the holder's context, or none
};

void lock_acquire_ctx_init(lock_acquire_ctx* ctx, bool wait_die);
void ctx_mutex_init(ctx_mutex* lock);
// 0 when owned; -EALREADY when ctx holds it already; -EDEADLK when ctx
// must back off; the interruptible form also -EINTR on a signal.  A null
// ctx takes the lock as a plain mutex.
int ctx_mutex_lock(ctx_mutex* lock, lock_acquire_ctx* ctx);
int ctx_mutex_lock_interruptible(ctx_mutex* lock, lock_acquire_ctx* ctx);
void ctx_mutex_unlock(ctx_mutex* lock);

// Scoped mutex hold.
struct mutex_guard {
    explicit mutex_guard(mutex* m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    mutex* m_;
};
