// The message rate limiter behind every rate-limited print.
#pragma once

#include <orvex/atomic.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>

// Lets a message source print up to a burst of messages per interval and counts what it holds
// back. Each use of the print macros has a static state of its own, so a noisy call site does not
// spend the allowance of another. With the defaults that is 10 messages in 5 seconds.
#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

#define RATELIMIT_MSG_ON_RELEASE 0x1  // report the missed count on release
#define RATELIMIT_INITIALIZED 0x2

struct ratelimit_state {
    spinlock_t lock;
    int interval;  // jiffies; 0 = never limit
    int burst;     // messages per interval
    atomic_t rs_n_left;
    atomic_t missed;
    unsigned int flags;
    unsigned long begin;
};

// Both counters and the flags start at zero, so RATELIMIT_INITIALIZED is clear in a fresh state.
#define RATELIMIT_STATE_INIT(interval_init, burst_init)                        \
    ratelimit_state { {}, (interval_init), (burst_init), ATOMIC_INIT(0), ATOMIC_INIT(0), 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                \
    ratelimit_state name = RATELIMIT_STATE_INIT(interval_init, burst_init)

// Replaces the whole state, lock included, so it must run before anyone else can use the limiter.
static inline void ratelimit_state_init(ratelimit_state* rs, int interval, int burst) {
    *rs = RATELIMIT_STATE_INIT(interval, burst);
}

// 1 when the caller may print, 0 when not.
int ___ratelimit(ratelimit_state* rs, const char* func);
#define __ratelimit(state) ___ratelimit(state, __func__)

// One limiter per call site.
#define printk_ratelimited(fmt, ...)                                           \
    ({                                                                         \
        static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,         \
                                      DEFAULT_RATELIMIT_BURST);                \
        if (__ratelimit(&_rs)) _printk(fmt, ##__VA_ARGS__);                    \
    })
// The level is joined to the format as adjacent string literals, so fmt must be a literal. The
// arguments are evaluated just when the message is let through and must have no needed side
// effects.
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
