// Spin locks on this single processor.
//
// Taking a lock raises the current task's preemption count; the irq forms
// also mask external interrupts, the bh forms also hold off softirqs.
// Releasing lowers the count and reschedules when one is pending.  Nothing
// ever spins: while the holder runs with preemption off no other task can
// run to contend.
//
// A lock has no storage, except in a build with CONFIG_DEBUG_SPINLOCK (the
// test image), where it records its holder and reports taking a lock the
// task already holds and releasing a lock the task does not hold.
//
//   spin_lock(&l); ... spin_unlock(&l);
//   spin_lock_irqsave(&l, flags); ... spin_unlock_irqrestore(&l, flags);
//   { spinlock_guard g(&l); ... }          // or spinlock_irqsave_guard,
//                                          // spinlock_irq_guard, spinlock_bh_guard
//
// raw_spinlock_t is the same lock for code that must never sleep even in a
// build where spinlock_t could; both take the same guards.
#pragma once

#include <orvex/irqflags.h>
#include <orvex/preempt.h>

// Softirqs held off (0x200) plus one preemption level.
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_OFFSET * 2 + PREEMPT_OFFSET)

struct raw_spinlock_t {
#ifdef CONFIG_DEBUG_SPINLOCK
    task_struct* owner;  // the holder, null when free
#endif
};

struct spinlock_t {
    raw_spinlock_t rlock;
};

#define __RAW_SPIN_LOCK_UNLOCKED(name) raw_spinlock_t{}
#define __SPIN_LOCK_UNLOCKED(name) spinlock_t{}
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" {
// Reports a misuse ("recursion", "wrong owner", "already unlocked",
// "lockup suspected") with the lock and the current task; counts it.
void spin_bug(raw_spinlock_t* lock, const char* what);
extern unsigned long spin_bug_count;
}
static __always_inline void spin_debug_acquire(raw_spinlock_t* lock) {
    if (unlikely(lock->owner)) spin_bug(lock, lock->owner == current ? "recursion" : "lockup suspected");
    lock->owner = current;
}
static __always_inline void spin_debug_release(raw_spinlock_t* lock) {
    if (unlikely(lock->owner != current)) spin_bug(lock, lock->owner ? "wrong owner" : "already unlocked");
    lock->owner = nullptr;
}
static __always_inline bool spin_debug_held(raw_spinlock_t* lock) { return lock->owner != nullptr; }
#else
static __always_inline void spin_debug_acquire(raw_spinlock_t*) {}
static __always_inline void spin_debug_release(raw_spinlock_t*) {}
static __always_inline bool spin_debug_held(raw_spinlock_t*) { return false; }
#endif

static __always_inline void raw_spin_lock_init(raw_spinlock_t* lock) { *lock = raw_spinlock_t{}; }

static __always_inline void raw_spin_lock(raw_spinlock_t* lock) {
    preempt_disable();
    spin_debug_acquire(lock);
}
static __always_inline void raw_spin_unlock(raw_spinlock_t* lock) {
    spin_debug_release(lock);
    preempt_enable();
}
// Fails only on a lock the task itself holds (which only a debug build knows).
static __always_inline bool raw_spin_trylock(raw_spinlock_t* lock) {
    preempt_disable();
    if (spin_debug_held(lock)) {
        preempt_enable();
        return false;
    }
    spin_debug_acquire(lock);
    return true;
}

static __always_inline void raw_spin_lock_irq(raw_spinlock_t* lock) {
    arch_local_irq_disable();
    raw_spin_lock(lock);
}
static __always_inline void raw_spin_unlock_irq(raw_spinlock_t* lock) {
    spin_debug_release(lock);
    preempt_enable_no_resched();
    arch_local_irq_enable();
    if (preempt_count() == 0 && preempt_resched_due()) preempt_count_zero_check();
}

static __always_inline unsigned long raw_spin_lock_irqsave_flags(raw_spinlock_t* lock) {
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(lock);
    return flags;
}
#define raw_spin_lock_irqsave(lock, flags) ((flags) = raw_spin_lock_irqsave_flags(lock))
static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags) {
    spin_debug_release(lock);
    preempt_enable_no_resched();
    arch_local_irq_restore(flags);
    if (preempt_count() == 0 && preempt_resched_due()) preempt_count_zero_check();
}

static __always_inline void raw_spin_lock_bh(raw_spinlock_t* lock) {
    barrier();
    *preempt_count_ptr() += SOFTIRQ_LOCK_OFFSET;
    barrier();
    spin_debug_acquire(lock);
}
extern "C" void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
static __always_inline void raw_spin_unlock_bh(raw_spinlock_t* lock) {
    spin_debug_release(lock);
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

// spinlock_t: the same operations.
static __always_inline void spin_lock_init(spinlock_t* lock) { raw_spin_lock_init(&lock->rlock); }
static __always_inline void spin_lock(spinlock_t* lock) { raw_spin_lock(&lock->rlock); }
static __always_inline void spin_unlock(spinlock_t* lock) { raw_spin_unlock(&lock->rlock); }
static __always_inline bool spin_trylock(spinlock_t* lock) { return raw_spin_trylock(&lock->rlock); }
static __always_inline void spin_lock_irq(spinlock_t* lock) { raw_spin_lock_irq(&lock->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t* lock) { raw_spin_unlock_irq(&lock->rlock); }
#define spin_lock_irqsave(lock, flags) ((flags) = raw_spin_lock_irqsave_flags(&(lock)->rlock))
static __always_inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
static __always_inline void spin_lock_bh(spinlock_t* lock) { raw_spin_lock_bh(&lock->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t* lock) { raw_spin_unlock_bh(&lock->rlock); }

// Scoped forms: each takes a spinlock_t* or a raw_spinlock_t*.
template <void (*take)(raw_spinlock_t*), void (*release)(raw_spinlock_t*)>
class basic_spinlock_guard {
public:
    explicit basic_spinlock_guard(raw_spinlock_t* lock) : lock_(lock) { take(lock_); }
    explicit basic_spinlock_guard(spinlock_t* lock) : basic_spinlock_guard(&lock->rlock) {}
    ~basic_spinlock_guard() { release(lock_); }
    basic_spinlock_guard(const basic_spinlock_guard&) = delete;
    basic_spinlock_guard& operator=(const basic_spinlock_guard&) = delete;

private:
    raw_spinlock_t* lock_;
};

using spinlock_guard = basic_spinlock_guard<raw_spin_lock, raw_spin_unlock>;
// Interrupts are known to be enabled on entry and are enabled on exit.
using spinlock_irq_guard = basic_spinlock_guard<raw_spin_lock_irq, raw_spin_unlock_irq>;
using spinlock_bh_guard = basic_spinlock_guard<raw_spin_lock_bh, raw_spin_unlock_bh>;

class spinlock_irqsave_guard {
public:
    explicit spinlock_irqsave_guard(raw_spinlock_t* lock)
        : lock_(lock), flags_(raw_spin_lock_irqsave_flags(lock)) {}
    explicit spinlock_irqsave_guard(spinlock_t* lock) : spinlock_irqsave_guard(&lock->rlock) {}
    ~spinlock_irqsave_guard() { raw_spin_unlock_irqrestore(lock_, flags_); }
    spinlock_irqsave_guard(const spinlock_irqsave_guard&) = delete;
    spinlock_irqsave_guard& operator=(const spinlock_irqsave_guard&) = delete;

private:
    raw_spinlock_t* lock_;
    unsigned long flags_;
};

struct atomic_t;
// Decrements; only a drop to 0 takes the lock, and then returns 1 with it
// held.  Otherwise 0 without the lock.
int atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);
int atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags);
