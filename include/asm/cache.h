// The 750CL's data cache lines and the line operations generic code uses.
#pragma once

#define L1_CACHE_SHIFT 5
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)

// Zeroes [start, start + len) a whole line at a time with dcbz, which
// allocates the line in the cache without reading memory.  Both line
// aligned; normal (cacheable) memory only.
static inline void zero_cache_lines(void* start, unsigned long len) {
    for (char *a = (char*)start, *end = a + len; a < end; a += L1_CACHE_BYTES)
        __asm__ __volatile__("dcbz 0, %0" ::"r"(a) : "memory");
}
