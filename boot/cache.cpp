// Data-cache flush and instruction-cache invalidate over a range.
#include "ops.h"

extern "C" void flush_cache(void* start, unsigned long len) {
    if (len == 0) return;
    char* p = static_cast<char*>(start);
    for (unsigned long n = (len + 31) / 32; n; n--, p += 32)
        __asm__ __volatile__("dcbf 0,%0; icbi 0,%0" : : "r"(p) : "memory");
    __asm__ __volatile__("sync; isync" ::: "memory");
}
