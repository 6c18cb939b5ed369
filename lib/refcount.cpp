// Out-of-line parts of the saturating and the RCU-protected references.
#include <orvex/bug.h>
#include <orvex/mutex.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>

#define REFCOUNT_WARN(str) WARN_ONCE(1, "refcount_t: " str ".\n")

// The count is pinned at REFCOUNT_SATURATED before anything is printed, whatever the event was.
// From then on refcount_dec_not_one leaves it alone, so the object is leaked rather than freed
// while still in use.
void refcount_warn_saturate(refcount_t* r, enum refcount_saturation_type t) {
    refcount_set(r, REFCOUNT_SATURATED);
    // One once-flag per event, also for the two that print the same text.
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF: REFCOUNT_WARN("saturated; leaking memory"); break;
    case REFCOUNT_ADD_OVF: REFCOUNT_WARN("saturated; leaking memory"); break;
    case REFCOUNT_ADD_UAF: REFCOUNT_WARN("addition on 0; use-after-free"); break;
    case REFCOUNT_SUB_UAF: REFCOUNT_WARN("underflow; use-after-free"); break;
    case REFCOUNT_DEC_LEAK: REFCOUNT_WARN("decrement hit 0; leaking memory"); break;
    default: REFCOUNT_WARN("unknown saturation event!?"); break;
    }
}

// Succeeds only for the exact step from 1 to 0. Any other value, including 0 and the saturated
// one, is left unchanged and gives false.
bool refcount_dec_if_one(refcount_t* r) {
    int val = 1;
    return atomic_try_cmpxchg(&r->refs, &val, 0);
}

// True means the caller has nothing more to do, false means it may hold the last reference. So 3
// becomes 2 with true, while 1 stays 1 with false. A saturated count also gives true, without
// being lowered.
bool refcount_dec_not_one(refcount_t* r) {
    int val = atomic_read(&r->refs);
    do {
        if (unlikely(val == REFCOUNT_SATURATED)) return true;
        if (val == 1) return false;
        if (unlikely(val == 0)) {
            WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
            // A failed exchange reloads val, so the checks above run again on the fresh value.
            return true;
        }
    } while (!atomic_try_cmpxchg(&r->refs, &val, val - 1));
    return true;
}

bool refcount_dec_and_test_slow(refcount_t* r) { return refcount_dec_and_test(r); }

// Takes the lock only when the count may drop to 0. On true the count is 0 and the lock is still
// held, so the caller must release it; on false the lock is not held.
bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock) {
    if (refcount_dec_not_one(r)) return false;
    spin_lock(lock);
    // The count was 1 before the lock was taken, but another holder may have raised it since, so
    // only this second test decides.
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

// On true the caller must restore interrupts from *flags when it unlocks; on false that has
// already been done or the lock was never taken.
bool refcount_dec_and_lock_irqoff(refcount_t* r, spinlock_t* lock, unsigned long* flags) {
    if (refcount_dec_not_one(r)) return false;
    spin_lock_irqsave(lock, *flags);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock) {
    if (refcount_dec_not_one(r)) return false;
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool rcuref_get_slow(rcuref_t* ref) {
    unsigned int cnt = (unsigned)atomic_read(&ref->refcnt);
    // The increment already happened; undo the damage it did.
    if (cnt >= RCUREF_RELEASED) {
        atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
        return false;
    }
    if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
        atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
    return true;
}

// Only true lets the caller free the object. cnt is the value the caller's decrement produced.
bool rcuref_put_slow(rcuref_t* ref, unsigned int cnt) {
    if (likely(cnt == RCUREF_NOREF)) {
        // A concurrent get or put may have moved the word meanwhile.
        int expected = (int)RCUREF_NOREF;
        return atomic_try_cmpxchg(&ref->refcnt, &expected, (int)RCUREF_DEAD);
    }
    if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
        atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
        return false;
    }
    if (cnt > RCUREF_MAXREF) atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
    return false;
}
