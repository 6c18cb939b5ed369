// Decrement-and-lock: the lock is taken only for the final reference.
#include <orvex/atomic.h>
#include <orvex/spinlock.h>

namespace {
// Decrements unless the counter is 1; true when it decremented.
bool dec_unless_one(atomic_t* atomic) {
    int val = atomic_read(atomic);
    do {
        if (val == 1) return false;
    } while (!atomic_try_cmpxchg(atomic, &val, val - 1));
    return true;
}
}  // namespace

int atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock) {
    if (dec_unless_one(atomic)) return 0;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic)) return 1;
    spin_unlock(lock);
    return 0;
}

int atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags) {
    if (dec_unless_one(atomic)) return 0;
    spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic)) return 1;
    spin_unlock_irqrestore(lock, *flags);
    return 0;
}
