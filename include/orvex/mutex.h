// Sleeping locks (the scheduler's).  Only the operations are declared here.
#pragma once

struct mutex;

extern "C" {
void mutex_lock(mutex* lock);
void mutex_unlock(mutex* lock);
int mutex_trylock(mutex* lock);
}
