// The wrapper's memory and string routines (libfdt and zlib call them too).
#include "ops.h"

extern "C" {

// The copies and fills work a word at a time, 32 bytes a round, when both
// ends share an alignment: the wrapper's own copies and zlib's window
// updates are that way, and a byte loop costs four times as many
// instructions.
void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (n >= 8 && ((reinterpret_cast<unsigned long>(d) ^ reinterpret_cast<unsigned long>(s)) & 3) == 0) {
        while (reinterpret_cast<unsigned long>(d) & 3) *d++ = *s++, n--;
        auto* dw = reinterpret_cast<u32*>(d);
        auto* sw = reinterpret_cast<const u32*>(s);
        for (; n >= 32; n -= 32, dw += 8, sw += 8) {
            u32 a = sw[0], b = sw[1], c = sw[2], e = sw[3];
            dw[0] = a, dw[1] = b, dw[2] = c, dw[3] = e;
            a = sw[4], b = sw[5], c = sw[6], e = sw[7];
            dw[4] = a, dw[5] = b, dw[6] = c, dw[7] = e;
        }
        for (; n >= 4; n -= 4) *dw++ = *sw++;
        d = reinterpret_cast<unsigned char*>(dw);
        s = reinterpret_cast<const unsigned char*>(sw);
    }
    while (n--) *d++ = *s++;
    return dst;
}

void* backwards_memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<char*>(dst) + n;
    auto* s = static_cast<const char*>(src) + n;
    while (n--) *--d = *--s;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    if (static_cast<char*>(dst) > static_cast<const char*>(src) &&
        static_cast<char*>(dst) < static_cast<const char*>(src) + n)
        return backwards_memcpy(dst, src, n);
    return memcpy(dst, src, n);
}

void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    if (n >= 8) {
        while (reinterpret_cast<unsigned long>(d) & 3) *d++ = static_cast<unsigned char>(c), n--;
        u32 v = static_cast<unsigned char>(c) * 0x01010101u;
        auto* dw = reinterpret_cast<u32*>(d);
        for (; n >= 32; n -= 32, dw += 8) dw[0] = dw[1] = dw[2] = dw[3] = dw[4] = dw[5] = dw[6] = dw[7] = v;
        for (; n >= 4; n -= 4) *dw++ = v;
        d = reinterpret_cast<unsigned char*>(dw);
    }
    while (n--) *d++ = static_cast<unsigned char>(c);
    return dst;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; n--, p++)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}

int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; n; n--, p++, q++)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) p++;
    return p - s;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        if (*s == char(c)) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; s++) {
        if (*s == char(c)) last = s;
        if (!*s) return const_cast<char*>(last);
    }
}

int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (!*a) return 0;
    }
    return 0;
}

}  // extern "C"
