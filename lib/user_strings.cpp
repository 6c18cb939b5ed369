// Copying and measuring strings in user memory.  Reads stop at the user
// limit: a string that would run on past it is a fault, so no read can
// reach kernel memory.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/uaccess.h>
#include <asm/uaccess.h>

namespace {

// Bytes that may be read from src before the user limit.
unsigned long readable(const char* src) {
    unsigned long s = (unsigned long)src;
    return s < USER_ADDR_LIMIT ? USER_ADDR_LIMIT - s : 0;
}

// The top bit of every NUL byte of a word, and no other bit.
inline u32 nul_bytes(u32 w) { return ~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w | 0x7f7f7f7fu); }

// The index of the first NUL in a big-endian word, or 4.
inline unsigned nul_index(u32 w) {
    u32 zero = nul_bytes(w);
    return zero ? (unsigned)__builtin_clz(zero) / 8 : 4;
}

}  // namespace

extern "C" {

long copy_user_string_bounded(char* dst, const char* src, long count) {
    user_copy_context_check(__builtin_return_address(0));
    if (count <= 0) return 0;
    unsigned long max = min((unsigned long)count, readable(src));
    unsigned long res = 0;
    // Whole words while they read cleanly; a fault falls back to bytes so
    // a string that ends just before an unreadable page still copies.
    for (; max - res >= 4; res += 4) {
        u32 w;
        if (user_word_load(&w, src + res)) break;
        u32 zero = nul_bytes(w);
        if (zero) {
            // The bytes from the first NUL on are stored as zeros.
            unsigned idx = (unsigned)__builtin_clz(zero) / 8;
            w &= ~(0xffffffffu >> (8 * idx));
            __builtin_memcpy(dst + res, &w, 4);
            return (long)(res + idx);
        }
        __builtin_memcpy(dst + res, &w, 4);
    }
    while (res < max) {
        char c;
        if (user_copy_raw(&c, src + res, 1)) return -EFAULT;
        dst[res] = c;
        if (!c) return (long)res;
        ++res;
    }
    // No NUL within count: the caller's bound was reached, or the limit.
    if (res >= (unsigned long)count) return count;
    return -EFAULT;
}

long measure_user_string_bounded(const char* src, long count) {
    user_copy_context_check(__builtin_return_address(0));
    if (count <= 0) return 0;
    unsigned long max = min((unsigned long)count, readable(src));
    unsigned long res = 0;
    while (max - res >= 4) {
        u32 w;
        if (user_word_load(&w, src + res)) break;
        unsigned idx = nul_index(w);
        if (idx < 4) return (long)(res + idx + 1);
        res += 4;
    }
    while (res < max) {
        char c;
        if (user_copy_raw(&c, src + res, 1)) return 0;
        if (!c) return (long)(res + 1);
        ++res;
    }
    if (res >= (unsigned long)count) return count + 1;
    return 0;
}

}
