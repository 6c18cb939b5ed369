// The tick counter: jiffies is the low word of the 64-bit count.
#include <orvex/jiffies.h>
#include <orvex/tick.h>

volatile unsigned long jiffies;
u64 jiffies_64;

// Consistent with the tick, which publishes the count inside
// jiffies_lock_seq.
u64 get_jiffies_64() {
    u32 seq;
    u64 v;
    do {
        seq = __atomic_load_n(&jiffies_lock_seq, __ATOMIC_ACQUIRE);
        v = ((jiffies_64 >> 32) << 32) | (u32)jiffies;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    } while ((seq & 1) || seq != __atomic_load_n(&jiffies_lock_seq, __ATOMIC_RELAXED));
    return v;
}
