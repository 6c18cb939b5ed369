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

// Sysctl values kept in jiffies, shown and written in seconds or in
// milliseconds.
#include <orvex/errno.h>
#include <orvex/sysctl.h>
#include <orvex/time.h>

namespace {
int jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*) {
    if (write) {
        if (*lvalp > 0x7fffffffUL / HZ) return 1;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
        return 0;
    }
    int val = *valp;
    unsigned long lval = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    *negp = val < 0;
    *lvalp = lval / HZ;
    return 0;
}

int ms_jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*) {
    if (write) {
        unsigned long j = __msecs_to_jiffies((unsigned int)*lvalp);
        if (j > 0x7fffffffUL) return 1;
        *valp = *negp ? -(int)j : (int)j;
        return 0;
    }
    int val = *valp;
    *negp = val < 0;
    *lvalp = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    return 0;
}
}

int proc_dointvec_jiffies(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return sysctl_dointvec_with_conv(table, write, buffer, lenp, ppos, jiffies_conv, nullptr);
}

int proc_dointvec_msecs(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return sysctl_dointvec_with_conv(table, write, buffer, lenp, ppos, ms_jiffies_conv, nullptr);
}
