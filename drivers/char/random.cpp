// The random generator in its first form: it is never seeded, so callers
// waiting for seeding stay queued (and pointers print as "(ptrval)").
// The generator itself takes over these entry points.
#include <orvex/compiler.h>
#include <orvex/random.h>
#include <orvex/string.h>

namespace {
random_ready_callback* waiting;
}

extern "C" {

__weak int random_ready_notify(random_ready_callback* rdy) {
    rdy->next = waiting;
    waiting = rdy;
    return 0;
}

// Not random: there is no entropy source yet.  Nothing that needs secrecy
// may run before the generator exists.
__weak void get_random_bytes(void* buf, size_t len) { memset(buf, 0, len); }
__weak u32 get_random_u32() { return 0; }

}
