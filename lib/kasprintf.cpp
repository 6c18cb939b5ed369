// Formatted strings in newly allocated memory.
#include <orvex/bug.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "lib_alloc.h"

extern "C" {

// Formats in two passes: the first, with no buffer, returns the length, and the second writes into
// first + 1 bytes. The other functions end up here unless kvasprintf_const finds plain text or
// just %s.
char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap) {
    va_list aq;
    // The first pass uses up its list, so it gets a copy and ap stays fresh for the second.
    va_copy(aq, ap);
    unsigned first = (unsigned)vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    char* p = (char*)kmalloc_for_caller(first + 1, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return nullptr;
    unsigned second = (unsigned)vsnprintf(p, first + 1, fmt, ap);
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second, fmt);
    return p;
}

const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list ap) {
    if (!strchr(fmt, '%')) return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s")) return kstrdup_const(va_arg(ap, const char*), gfp);
    return kvasprintf(gfp, fmt, ap);
}

char* kasprintf(gfp_t gfp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

}
