// Portable string routines.  The build passes -fno-builtin, so none of
// them is compiled into a call to itself.
#include <orvex/compiler.h>
#include <orvex/string.h>

// memcpy, memmove, memset, memcmp, memchr, strlen and strncmp are the
// processor's own (arch/powerpc/lib/string_32.S).

extern "C" {

// Provides C string and memory routines along with kernel additions for bounded copying, filling
// and scanning. They keep no state between calls, and several build on each other: strcat on
// strcpy, strsep on strcspn, and the span functions on strchr. The plain copies leave it to the
// caller to provide room, while sized_strscpy and strlcat take the size of the destination. Search
// functions take const text but return a writable pointer into it.
size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // Comparing as u8 keeps the order the same whether char is signed or not: 0xe9 sorts after 'z'
    // (0x7a).
    return (u8)*a < (u8)*b ? -1 : (u8)*a > (u8)*b ? 1 : 0;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 returns the terminator.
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

// The kernel's string routines beyond the C basics, with the kernel's own
// bounded-copy conventions.
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>

namespace {
inline char str_tolower_char(char c) { return isupper(c) ? (char)(c + 32) : c; }
}  // namespace

extern "C" {

char* strcpy(char* dest, const char* src) {
    char* d = dest;
    while ((*d++ = *src++) != '\0') {
    }
    return dest;
}

char* strcat(char* dest, const char* src) {
    strcpy(dest + strlen(dest), src);
    return dest;
}

// Writes up to n characters and then a NUL, so dest needs n + 1 bytes beyond its present text.
char* strncat(char* dest, const char* src, size_t n) {
    char* d = dest + strlen(dest);
    while (n-- && *src) *d++ = *src++;
    *d = '\0';
    return dest;
}

// The test of *p is needed because strchr also finds the NUL in accept, which would carry the scan
// past the end of s.
size_t strspn(const char* s, const char* accept) {
    const char* p = s;
    while (*p && strchr(accept, *p)) ++p;
    return (size_t)(p - s);
}

size_t strcspn(const char* s, const char* reject) {
    const char* p = s;
    while (*p && !strchr(reject, *p)) ++p;
    return (size_t)(p - s);
}

char* strpbrk(const char* s, const char* accept) {
    for (; *s; ++s)
        if (strchr(accept, *s)) return (char*)s;
    return nullptr;
}

char* strstr(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    if (!n) return (char*)haystack;
    // h is the length still left in haystack; stopping below n keeps memcmp inside the string.
    for (size_t h = strlen(haystack); h >= n; --h, ++haystack)
        if (!memcmp(haystack, needle, n)) return (char*)haystack;
    return nullptr;
}

int strcasecmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = str_tolower_char(*a), cb = str_tolower_char(*b);
        if (ca != cb || !ca) return (u8)ca - (u8)cb;
    }
}

int strncasecmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        char ca = str_tolower_char(*a), cb = str_tolower_char(*b);
        if (ca != cb || !ca) return (u8)ca - (u8)cb;
    }
    return 0;
}

char* strchrnul(const char* s, int c) {
    while (*s && *s != (char)c) ++s;
    return (char*)s;
}

char* strnchr(const char* s, size_t n, int c) {
    for (; n--; ++s) {
        if (*s == (char)c) return (char*)s;
        if (!*s) break;
    }
    return nullptr;
}

// Returns where the scan stopped and never null: the match, the NUL, or s + n when neither turns
// up.
char* str_find_char_or_end(const char* s, size_t n, int c) {
    for (const char* end = s + n; s < end; ++s)
        if (*s == (char)c || !*s) return (char*)s;
    return (char*)s;
}

// Cuts the string in place and keeps empty fields: "a,,b" yields "a", "" and "b", after which *s
// is null and the next call returns null.
char* strsep(char** s, const char* delims) {
    char* start = *s;
    if (!start) return nullptr;
    char* end = start + strcspn(start, delims);
    if (*end) {
        *end = '\0';
        *s = end + 1;
    } else {
        *s = nullptr;
    }
    return start;
}

void* memset32(u32* s, u32 v, size_t count) {
    for (size_t i = 0; i < count; ++i) s[i] = v;
    return s;
}

// Without a match the result is area + n, not null.
void* memscan(void* area, int c, size_t n) {
    u8* p = (u8*)area;
    while (n && *p != (u8)c) ++p, --n;
    return p;
}

void memzero_explicit(void* s, size_t n) {
    memset(s, 0, n);
    // The empty asm claims to read the memory, so the compiler cannot drop the memset as a dead
    // store.
    __asm__ volatile("" : : "r"(s) : "memory");
}

void* memchr_inv(const void* area, int c, size_t n) {
    const u8* p = (const u8*)area;
    u8 value = (u8)c;
    if (n <= 16) {
        for (; n; --n, ++p)
            if (*p != value) return (void*)p;
        return nullptr;
    }
    // Bytes up to 8-byte alignment, then 8 bytes at a time against the
    // replicated pattern, then the tail.
    size_t prefix = (8 - ((unsigned long)p & 7)) & 7;
    for (; prefix; --prefix, --n, ++p)
        if (*p != value) return (void*)p;
    // The multiplication copies the byte into all eight positions: 0x5a becomes
    // 0x5a5a5a5a5a5a5a5a.
    u64 pattern = value * 0x0101010101010101ULL;
    for (; n >= 8; n -= 8, p += 8) {
        if (*(const u64*)p != pattern)
            for (int i = 0; i < 8; ++i)
                if (p[i] != value) return (void*)(p + i);
    }
    for (; n; --n, ++p)
        if (*p != value) return (void*)p;
    return nullptr;
}

ssize_t sized_strscpy(char* dest, const char* src, size_t size) {
    if (size == 0) return -E2BIG;
    if (WARN_ONCE(size > 0x7fffffff, "strscpy size %zu too large", size)) return -E2BIG;
    // max limits the word loop, while size keeps counting the room left in dest for the byte loop
    // that takes over.
    size_t max = size;
    // Word reads only within the source's page when it is not aligned.
    if ((unsigned long)src & 3) {
        size_t limit = 4096 - ((unsigned long)src & 4095);
        if (limit < max) max = limit;
    }
    size_t res = 0;
    while (max >= 4) {
        u32 c;
        memcpy(&c, src + res, 4);
        // Exact per-byte zero test (no borrow between bytes): 0x80 marks a NUL.
        u32 zero = ~(((c & 0x7f7f7f7fu) + 0x7f7f7f7fu) | c | 0x7f7f7f7fu);
        // For "ab" the word is 0x616200xx. The flag at bit 15 gives clz 16, so idx 2 and mask
        // 0xffff0000, which clears the bytes from the NUL on before all four are stored.
        if (zero) {
            // Big-endian: the first NUL is the highest flagged byte.
            int idx = __builtin_clz(zero) / 8;
            // An index of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
            u32 mask = idx ? ~0u << (32 - 8 * idx) : 0u;
            c &= mask;
            memcpy(dest + res, &c, 4);
            return (ssize_t)(res + (size_t)idx);
        }
        memcpy(dest + res, &c, 4);
        res += 4;
        max -= 4;
        size -= 4;
    }
    // With size 4, "abcd" uses up the room in the word loop and ends as "abc" with -E2BIG; with
    // size 5 this loop copies the NUL and returns 4.
    while (size) {
        char c = src[res];
        dest[res] = c;
        if (!c) return (ssize_t)res;
        ++res;
        --size;
    }
    // The string did not fit: terminate what was copied.
    if (res) dest[res - 1] = '\0';
    return -E2BIG;
}

size_t strlcat(char* dest, const char* src, size_t size) {
    size_t dsize = strlen(dest);
    size_t len = strlen(src);
    size_t res = dsize + len;
    BUG_ON(dsize >= size);
    dest += dsize;
    size -= dsize;
    // Cuts the copy but not the result: "abcde" plus "wxyz" in 8 bytes gives "abcdewx" and returns
    // 9, so a result of at least the original size means truncation.
    if (len >= size) len = size - 1;
    memcpy(dest, src, len);
    dest[len] = '\0';
    return res;
}

}  // extern "C"
