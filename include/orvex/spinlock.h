// Spin locks on this single processor: a lock has no state of its own.
// Taking it raises the current task's preemption count; the irq forms also
// mask external interrupts, the bh forms also hold off softirqs.
// Releasing lowers the count and reschedules when one is pending.
#pragma once

#include <orvex/irqflags.h>
#include <orvex/preempt.h>

// Softirqs held off (0x200) plus one preemption level.
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_OFFSET * 2 + PREEMPT_OFFSET)

struct spinlock_t {};
struct raw_spinlock_t {};

#define DEFINE_SPINLOCK(name) spinlock_t name
#define __SPIN_LOCK_UNLOCKED(name) spinlock_t{}

static __always_inline void spin_lock_init(spinlock_t*) {}
static __always_inline void spin_lock(spinlock_t*) { preempt_disable(); }
static __always_inline void spin_unlock(spinlock_t*) { preempt_enable(); }
static __always_inline bool spin_trylock(spinlock_t*) {
    preempt_disable();
    return true;
}

static __always_inline void spin_lock_irq(spinlock_t*) {
    arch_local_irq_disable();
    preempt_disable();
}
static __always_inline void spin_unlock_irq(spinlock_t*) {
    preempt_enable_no_resched();
    arch_local_irq_enable();
    if (preempt_count() == 0) preempt_count_zero_check();
}

#define spin_lock_irqsave(lock, flags)                                         \
    do {                                                                       \
        (flags) = arch_local_irq_save();                                       \
        preempt_disable();                                                     \
        (void)(lock);                                                          \
    } while (0)

static __always_inline void spin_unlock_irqrestore(spinlock_t*, unsigned long flags) {
    preempt_enable_no_resched();
    arch_local_irq_restore(flags);
    if (preempt_count() == 0) preempt_count_zero_check();
}

static __always_inline void spin_lock_bh(spinlock_t*) {
    barrier();
    *preempt_count_ptr() += SOFTIRQ_LOCK_OFFSET;
    barrier();
}
extern "C" void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
static __always_inline void spin_unlock_bh(spinlock_t*) {
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

struct atomic_t;
// Decrements; only a drop to 0 takes the lock, and then returns 1 with it
// held.  Otherwise 0 without the lock.
int atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);
int atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags);
