// The time base: its rate, the processor clock, the busy wait and the
// scheduler clock (nanoseconds since the time base started; at 60.75 MHz
// a tick is 1000 / 60.75 = 4000 / 243 ns).
#include <asm/time.h>
#include <orvex/delay.h>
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

extern "C" {
// The console's time base runs at 60.75 MHz, its core at 729 MHz.
unsigned long ppc_tb_freq = 60750000;
unsigned long ppc_proc_freq = 729000000;
unsigned long loops_per_jiffy;

void udelay(unsigned long us) {
    unsigned long start = get_tbl();
    unsigned long ticks = us * 243 / 4;
    while (get_tbl() - start < ticks) {
    }
}

u64 sched_clock() {
    u64 tb = timebase_read_raw();
    // Split so that the product cannot overflow 64 bits.
    return (tb / 243) * 4000 + (tb % 243) * 4000 / 243;
}
}
