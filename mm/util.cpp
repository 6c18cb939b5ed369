// String copies in the general allocator.
#include <orvex/slab.h>
#include <orvex/string.h>

// Linker symbols of the image; programs without them (the unit tests)
// have no read-only kernel data.
extern "C" char __start_rodata[] __attribute__((weak)), __end_rodata[] __attribute__((weak));

static bool in_rodata(const void* p) {
    unsigned long start = (unsigned long)__start_rodata, end = (unsigned long)__end_rodata;
    __asm__("" : "+r"(start), "+r"(end));  // weak symbols may be 0: keep the test
    return start && (unsigned long)p >= start && (unsigned long)p < end;
}

char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)kmalloc(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}

const char* kstrdup_const(const char* s, gfp_t gfp) { return in_rodata(s) ? s : kstrdup(s, gfp); }

void kfree_const(const void* x) {
    if (!in_rodata(x)) kfree(x);
}
