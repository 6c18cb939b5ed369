// Reader-writer spin locks on this single processor.
//
// As with spin locks nothing ever spins: taking either side raises the
// preemption count, so no other task runs to contend.  Readers may nest
// and share the lock; a writer holds it alone.  In a build with
// CONFIG_DEBUG_SPINLOCK the lock records its writer and its reader count
// and reports a writer that meets readers or another writer.
//
//   read_lock(&l); ... read_unlock(&l);
//   write_lock(&l); ... write_unlock(&l);
//   { write_lock_guard g(&l); ... }        // or read_lock_guard
#pragma once

#include <orvex/spinlock.h>

struct rwlock_t {
#ifdef CONFIG_DEBUG_SPINLOCK
    raw_spinlock_t writer;  // the writer's record, through the spin-lock checks
    int readers;
#endif
};

#define __RW_LOCK_UNLOCKED(name) rwlock_t{}
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

static __always_inline void rwlock_init(rwlock_t* lock) { *lock = rwlock_t{}; }

static __always_inline void read_lock(rwlock_t* lock) {
    preempt_disable();
#ifdef CONFIG_DEBUG_SPINLOCK
    if (unlikely(spin_debug_held(&lock->writer))) spin_bug(&lock->writer, "reader meets writer");
    lock->readers++;
#else
    (void)lock;
#endif
}
static __always_inline void read_unlock(rwlock_t* lock) {
#ifdef CONFIG_DEBUG_SPINLOCK
    if (unlikely(lock->readers <= 0)) spin_bug(&lock->writer, "already unlocked");
    else lock->readers--;
#else
    (void)lock;
#endif
    preempt_enable();
}

static __always_inline void write_lock(rwlock_t* lock) {
    preempt_disable();
#ifdef CONFIG_DEBUG_SPINLOCK
    if (unlikely(lock->readers)) spin_bug(&lock->writer, "writer meets readers");
    spin_debug_acquire(&lock->writer);
#else
    (void)lock;
#endif
}
static __always_inline void write_unlock(rwlock_t* lock) {
#ifdef CONFIG_DEBUG_SPINLOCK
    spin_debug_release(&lock->writer);
#else
    (void)lock;
#endif
    preempt_enable();
}
static __always_inline bool rwlock_write_held(rwlock_t* lock) {
#ifdef CONFIG_DEBUG_SPINLOCK
    return spin_debug_held(&lock->writer);
#else
    (void)lock;
    return false;
#endif
}

template <void (*take)(rwlock_t*), void (*release)(rwlock_t*)>
class basic_rwlock_guard {
public:
    explicit basic_rwlock_guard(rwlock_t* lock) : lock_(lock) { take(lock_); }
    ~basic_rwlock_guard() { release(lock_); }
    basic_rwlock_guard(const basic_rwlock_guard&) = delete;
    basic_rwlock_guard& operator=(const basic_rwlock_guard&) = delete;

private:
    rwlock_t* lock_;
};

using read_lock_guard = basic_rwlock_guard<read_lock, read_unlock>;
using write_lock_guard = basic_rwlock_guard<write_lock, write_unlock>;
