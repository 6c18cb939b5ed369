// Portable memory and string routines.  The compiler also emits calls to
// memcpy, memmove and memset for structure copies, so these must never be
// compiled into calls to themselves: the build passes -fno-builtin.
#include <orvex/string.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    u8* d = (u8*)dst;
    const u8* s = (const u8*)src;
    if ((((uintptr)d | (uintptr)s) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4) *(u32*)d = *(const u32*)s;
    }
    while (n--) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    u8* d = (u8*)dst;
    const u8* s = (const u8*)src;
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--) *--d = *--s;
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    u8* d = (u8*)dst;
    if (((uintptr)d & 3) == 0) {
        u32 v = (u8)c * 0x01010101u;
        for (; n >= 4; n -= 4, d += 4) *(u32*)d = v;
    }
    while (n--) *d++ = (u8)c;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const u8* x = (const u8*)a;
    const u8* y = (const u8*)b;
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    const u8* p = (const u8*)s;
    for (; n; --n, ++p)
        if (*p == (u8)c) return (void*)p;
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return (size_t)(p - s);
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return (u8)*a < (u8)*b ? -1 : (u8)*a > (u8)*b ? 1 : 0;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return (u8)*a < (u8)*b ? -1 : 1;
        if (!*a) break;
    }
    return 0;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        if (*s == (char)c) return (char*)s;
        if (!*s) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == (char)c) last = s;
        if (!*s) return (char*)last;
    }
}

}  // extern "C"
