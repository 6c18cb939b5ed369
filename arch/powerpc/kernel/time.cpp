// The scheduler clock: nanoseconds since the time base started, from the
// 60.75 MHz time base (1000 / 60.75 = 4000 / 243 ns per tick).
#include <orvex/types.h>

static u64 timebase_read_raw() {
    u32 hi, lo, hi2;
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(hi));
        __asm__ __volatile__("mftb %0" : "=r"(lo));
        __asm__ __volatile__("mftbu %0" : "=r"(hi2));
    } while (hi != hi2);
    return ((u64)hi << 32) | lo;
}

extern "C" u64 sched_clock() {
    u64 tb = timebase_read_raw();
    // Split so that the product cannot overflow 64 bits.
    return (tb / 243) * 4000 + (tb % 243) * 4000 / 243;
}
