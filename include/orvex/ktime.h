// Nanosecond times: signed 64-bit, saturating at KTIME_MAX instead of
// wrapping.
#pragma once

#include <orvex/time64.h>
#include <orvex/types.h>

// Keeps time as signed 64-bit nanosecond counts and as second/nanosecond pairs, and converts
// between the two. The pair sum and difference hand their raw nanoseconds to
// set_normalized_timespec64 instead of storing them directly.
typedef s64 ktime_t;

#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#define TICK_NSEC 1000000L

// a + b, or KTIME_MAX when the sum overflows or is negative.
ktime_t ktime_add_saturating(ktime_t a, ktime_t b);

static inline s64 timespec64_to_ns(const timespec64* ts) {
    // The quotient is 9223372036, so from that many seconds on the result clamps before the
    // multiplication below could overflow; 9223372035 s still converts exactly.
    if (ts->tv_sec >= KTIME_MAX / NSEC_PER_SEC) return KTIME_MAX;
    if (ts->tv_sec <= -(KTIME_MAX / NSEC_PER_SEC)) return -KTIME_MAX;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
timespec64 ns_to_timespec64(s64 ns);
void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec);
static inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
    return r;
}
static inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}
static inline bool timespec64_valid(const timespec64* ts) {
    // A negative tv_nsec becomes a huge unsigned value, so one comparison rejects both ends of the
    // range.
    return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
