// Sleeping mutexes: one owner, first-come waiters, hand-off to the first
// waiter so that new arrivals cannot starve it.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

struct task_struct;
struct mutex_wait_entry;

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
    void* ctx;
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

// Scoped mutex hold.
struct mutex_guard {
    explicit mutex_guard(mutex* m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    mutex* m_;
};
