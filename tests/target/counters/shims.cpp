#define KLIB_SHIMS_IMPL
#include "../klib_shims.h"

struct mutex {
    int locked;
};
extern "C" void mutex_lock(mutex* m) { m->locked++; }
extern "C" void mutex_unlock(mutex* m) { m->locked--; }
