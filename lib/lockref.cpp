// Lock references: every operation serialises through the lock.
#include <orvex/lockref.h>

// Counts references under a spinlock, with a negative count marking a dead object.
// lockref_mark_dead takes no lock itself, so its caller must hold it.
void lockref_get(lockref* ref) {
    spin_lock(&ref->lock);
    ref->count++;
    spin_unlock(&ref->lock);
}

bool lockref_get_if_positive(lockref* ref) {
    spin_lock(&ref->lock);
    bool got = ref->count > 0;
    if (got) ref->count++;
    spin_unlock(&ref->lock);
    return got;
}

bool lockref_get_not_dead(lockref* ref) {
    spin_lock(&ref->lock);
    bool got = ref->count >= 0;
    if (got) ref->count++;
    spin_unlock(&ref->lock);
    return got;
}

bool lockref_put_or_lock(lockref* ref) {
    spin_lock(&ref->lock);
    // Returns with the lock still held and the count unchanged, so the caller can finish the last
    // put and must unlock.
    if (ref->count <= 1) return false;
    ref->count--;
    spin_unlock(&ref->lock);
    return true;
}

int lockref_put_return_fast(lockref*) { return -1; }

void lockref_mark_dead(lockref* ref) { ref->count = LOCKREF_DEAD; }
