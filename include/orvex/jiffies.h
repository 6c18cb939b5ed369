// The tick counter (1000 ticks per second) and wrap-safe comparisons.
#pragma once

#include <orvex/types.h>

#define HZ 1000

// The low 32 bits of the 64-bit tick counter.
extern volatile unsigned long jiffies;
extern u64 jiffies_64;
u64 get_jiffies_64();

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
// a in [b, c] and a in [b, c).
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))
