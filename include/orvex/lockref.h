// A reference count guarded by a spin lock (directory entries use it).
// There is no lock-free path on this single processor: every operation
// takes the lock.
#pragma once

#include <orvex/spinlock.h>

struct lockref {
    spinlock_t lock;
    int count;
};

#define LOCKREF_DEAD (-128)

void lockref_get(lockref* ref);
bool lockref_get_if_positive(lockref* ref);
bool lockref_get_not_dead(lockref* ref);
// False with the lock HELD when the count would drop to 0; else the count
// is decremented and the result is true.
bool lockref_put_or_lock(lockref* ref);
// The lock-free decrement attempt: always fails (-1) on this build.
int lockref_put_return_fast(lockref* ref);
// The caller holds the lock.
void lockref_mark_dead(lockref* ref);
