// Mutexes in their least form: one thread and no scheduler, so nobody
// else can hold a sleeping lock.
#include <orvex/least_form.h>
#include <orvex/mutex.h>

extern "C" {
LEAST_FORM(mutex_lock);
void mutex_lock(mutex*) {}
LEAST_FORM(mutex_unlock);
void mutex_unlock(mutex*) {}
LEAST_FORM(mutex_trylock);
int mutex_trylock(mutex*) { return 1; }
}
