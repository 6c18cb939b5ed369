/*
 * Supplies mutex calls that just count up and down, never waiting.
 */
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

struct mutex {
    int locked;
};
extern "C" void mutex_lock(mutex* m) { m->locked++; }
extern "C" void mutex_unlock(mutex* m) { m->locked--; }
