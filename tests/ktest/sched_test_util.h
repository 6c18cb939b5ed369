// Helpers of the scheduler's test cases: starting kernel threads and
// letting them run until a condition holds.
#pragma once

#include <orvex/sched.h>

extern "C" int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);

static inline int ktest_thread_start(int (*fn)(void*), void* arg, const char* name) {
    return spawn_kernel_thread(fn, arg, name, 0);
}

// Yields the processor until pred() holds or `rounds` yields have passed.
static inline bool ktest_yield_until(bool (*pred)(), int rounds) {
    for (int i = 0; i < rounds; i++) {
        if (pred()) return true;
        sched_yield_cpu();
    }
    return pred();
}
