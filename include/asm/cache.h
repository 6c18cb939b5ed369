// The 750CL's data cache lines and the line operations generic code uses.
#pragma once

#define L1_CACHE_SHIFT 5
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)

// Zeroes [start, start + len) a whole line at a time with dcbz, which
// allocates the line in the cache without reading memory.  Both line
// aligned; normal (cacheable) memory only.
// Pages and stacks go eight lines a step (one dcbz each, the offsets in
// registers kept across the loop), what is left a line at a time.
static inline void zero_cache_lines(void* start, unsigned long len) {
    char* a = (char*)start;
    char* const end = a + len;
    if (len >= 8 * L1_CACHE_BYTES) {
        char* const whole = a + (len & ~(8ul * L1_CACHE_BYTES - 1));
        unsigned long o1 = 32, o2 = 64, o3 = 96, o4 = 128, o5 = 160, o6 = 192, o7 = 224;
        for (; a < whole; a += 8 * L1_CACHE_BYTES)
            __asm__ __volatile__(
                "dcbz 0, %0\n\tdcbz %0, %1\n\tdcbz %0, %2\n\tdcbz %0, %3\n\t"
                "dcbz %0, %4\n\tdcbz %0, %5\n\tdcbz %0, %6\n\tdcbz %0, %7" ::"b"(a),
                "r"(o1), "r"(o2), "r"(o3), "r"(o4), "r"(o5), "r"(o6), "r"(o7)
                : "memory");
    }
    for (; a < end; a += L1_CACHE_BYTES) __asm__ __volatile__("dcbz 0, %0" ::"r"(a) : "memory");
}
