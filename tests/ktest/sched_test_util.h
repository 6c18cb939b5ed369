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

#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <orvex/clockchips.h>
#include <orvex/jiffies.h>

// A 1000 Hz tick from the decrementer for the cases that need one, unless
// the system's own tick already runs.
struct ktest_tick {
    static inline bool own;
    static void handler(register_frame* regs) {
        mtspr(SPRN_DEC, 60750);
        jiffies = jiffies + 1;
        rcu_tick_check(user_mode(regs));
        scheduler_tick_run();
    }
    static void start() {
        own = timer_interrupt_hook == nullptr && !tick_get_device()->evtdev;
        if (own) {
            timer_interrupt_hook = handler;
            mtspr(SPRN_DEC, 60750);
        }
    }
    static void stop() {
        if (own) {
            timer_interrupt_hook = nullptr;
            mtspr(SPRN_DEC, 0x7fffffff);
        }
    }
};
