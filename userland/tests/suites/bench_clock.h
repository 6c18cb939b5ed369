// The guest clock of the benchmark programs.  The time base runs at
// 60.75 MHz, one tick every 12 processor cycles; the console model retires
// one instruction a cycle while the processor works and skips the cycles
// it naps, so the busy ticks times 12 are the guest instructions.
#pragma once

#include <stdlib.h>

#include "utest.h"

namespace bench {

constexpr unsigned long kCyclesPerTick = 12;
constexpr unsigned long kTicksPerSecond = 60750000;

// The low word: intervals up to 70 s.
inline unsigned long tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}

// All 64 bits, for longer runs.
inline unsigned long long tb() {
    unsigned long hi, lo, again;
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(hi));
        __asm__ __volatile__("mftb %0" : "=r"(lo));
        __asm__ __volatile__("mftbu %0" : "=r"(again));
    } while (hi != again);
    return (unsigned long long)hi << 32 | lo;
}

// (In two words: the run-time library has no 64-bit conversions.)
inline double seconds(unsigned long long ticks) {
    return ((double)(unsigned long)(ticks >> 32) * 4294967296.0 + (double)(unsigned long)ticks) / kTicksPerSecond;
}

// The processor's idle time so far in ticks, from /proc/uptime (10 ms
// steps): the model skips idle cycles, so they are no instructions.
inline unsigned long long idle_ticks() {
    char b[64];
    if (utest_read_file("/proc/uptime", b, sizeof(b)) <= 0) return 0;
    char* p = b;
    strtoul(p, &p, 10);
    if (*p == '.') strtoul(p + 1, &p, 10);
    char* frac = nullptr;
    unsigned long s = strtoul(p, &frac, 10);
    unsigned long cs = *frac == '.' ? strtoul(frac + 1, nullptr, 10) : 0;
    return ((unsigned long long)s * 100 + cs) * (kTicksPerSecond / 100);
}

// One measured stretch of guest time: its length and the instructions the
// processor ran in it (its time less the idle time).
struct span {
    unsigned long long idle0 = idle_ticks(), t0 = tb(), t1 = 0, idle1 = 0;
    void stop() {
        t1 = tb();
        idle1 = idle_ticks();
    }
    unsigned long long ticks() const { return t1 - t0; }
    unsigned long long idle() const {
        unsigned long long i = idle1 - idle0;
        return i < ticks() ? i : ticks();
    }
    unsigned long long instructions() const { return (ticks() - idle()) * kCyclesPerTick; }
    double secs() const { return seconds(ticks()); }
    unsigned long ms() const { return (unsigned long)(secs() * 1000); }
    unsigned long idle_ms() const { return (unsigned long)(seconds(idle()) * 1000); }
};

}  // namespace bench
