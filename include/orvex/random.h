// The kernel's random number generator.
#pragma once

#include <orvex/types.h>

struct random_ready_callback {
    void (*func)(random_ready_callback* rdy);
    random_ready_callback* next;
};

extern "C" {
void get_random_bytes(void* buf, size_t len);
u32 get_random_u32();
// Runs the callback at once when the generator is seeded, else once it is.
int random_ready_notify(random_ready_callback* rdy);
}
