// The random generator in its least form: it is never seeded, so callers
// waiting for seeding stay queued (and pointers print as "(ptrval)").
#include <orvex/least_form.h>
#include <orvex/random.h>
#include <orvex/string.h>

namespace {
random_ready_callback* waiting;
}

extern "C" {

LEAST_FORM(random_ready_notify);
int random_ready_notify(random_ready_callback* rdy) {
    rdy->next = waiting;
    waiting = rdy;
    return 0;
}

// Not random: this form has no entropy source, so nothing that needs
// secrecy may rely on it.
LEAST_FORM(get_random_bytes);
void get_random_bytes(void* buf, size_t len) { memset(buf, 0, len); }
LEAST_FORM(get_random_u32);
u32 get_random_u32() { return 0; }

}
