// Timer-wheel timers: expiry in jiffies, callbacks in the timer soft
// interrupt.
#pragma once

#include <orvex/types.h>

// Declares timers that sit in a bucketed wheel and run a callback once their jiffies expiry is
// reached. The wheel has 9 levels of 64 buckets, 576 in all. A timer is chained through next and
// pprev, and pprev doubles as the pending mark that timer_pending reads, so timer_setup has to
// come before the other calls.
struct wheel_timer {
    wheel_timer* next;
    wheel_timer** pprev;  // null: not pending
    u32 expires;
    void (*function)(wheel_timer* t);
    u32 flags;
};

// flags is packed: bits 0-17 hold a CPU number, bits 18-21 single flags, and bits 22-31 an index,
// wide enough for buckets 0 to 575.
#define TIMER_CPUMASK 0x0003ffffu
#define TIMER_MIGRATING 0x00040000u
#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xffc00000u

#define WHEEL_LVL_BITS 6
#define WHEEL_LVL_SIZE 64
#define WHEEL_LVL_CLK_SHIFT 3
#define WHEEL_DEPTH 9
#define WHEEL_SIZE (WHEEL_LVL_SIZE * WHEEL_DEPTH)
// This is 63 << 24, where 24 is the ninth level's shift, 8 * 3; the cut below is 1 << 24 less.
#define WHEEL_TIMEOUT_MAX 0x3f000000u
#define WHEEL_TIMEOUT_CUT 0x3e000000u

extern "C" {
void timer_init_key(wheel_timer* timer, void (*function)(wheel_timer*), unsigned int flags, const char* name,
                    void* key);
int mod_timer(wheel_timer* timer, unsigned long expires);
int timer_modify_if_pending(wheel_timer* timer, unsigned long expires);
int timer_reduce(wheel_timer* timer, unsigned long expires);
void timer_start_at_expiry(wheel_timer* timer);
void timer_start_on_cpu(wheel_timer* timer, int cpu);
void timer_start_global(wheel_timer* timer);
int timer_delete(wheel_timer* timer);
int timer_try_delete(wheel_timer* timer);
int timer_delete_sync(wheel_timer* timer);
int timer_shutdown_sync(wheel_timer* timer);
void tick_process_times_update(int user_tick);
void timers_init();
// The timer list report, printed to the kernel log.
void timer_list_dump_all();
void timer_softirq_run();
// The wheel's bucket for an expiry against a clock; for tests.
unsigned int wheel_bucket_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry);
unsigned long timer_wheel_next_expiry();
}

static inline bool timer_pending(const wheel_timer* t) { return t->pprev != nullptr; }
static inline void timer_setup(wheel_timer* t, void (*fn)(wheel_timer*), unsigned int flags) {
    timer_init_key(t, fn, flags, nullptr, nullptr);
}
