// Support routines the compiler calls for operations the 32-bit processor
// has no instruction for: 64-bit division and modulo (and the 64-bit shifts
// and compares it may call in some code shapes).  They must not use the
// operations they implement, so division works by shift and subtract.
#include <orvex/types.h>

namespace {

inline int clz64(u64 v) {
    u32 hi = (u32)(v >> 32);
    return hi ? __builtin_clz(hi) : 32 + __builtin_clz((u32)v);
}

// (u1:u0) / v for u1 < v, so that the quotient fits in 32 bits: long
// division in 16-bit digits with the divisor normalized, each digit
// estimated by the processor's 32-bit division and corrected at most twice.
__attribute__((always_inline)) inline u32 divlu(u32 u1, u32 u0, u32 v, u32* rem) {
    constexpr u32 b = 0x10000;
    int s = __builtin_clz(v);
    v <<= s;
    u32 vn1 = v >> 16, vn0 = v & 0xffff;
    u32 un32 = s ? (u1 << s) | (u0 >> (32 - s)) : u1;
    u32 un10 = u0 << s;
    u32 un1 = un10 >> 16, un0 = un10 & 0xffff;
    u32 q1 = un32 / vn1, rhat = un32 - q1 * vn1;
    while (q1 >= b || q1 * vn0 > b * rhat + un1) {
        q1--;
        rhat += vn1;
        if (rhat >= b) break;
    }
    u32 un21 = un32 * b + un1 - q1 * v;
    u32 q0 = un21 / vn1;
    rhat = un21 - q0 * vn1;
    while (q0 >= b || q0 * vn0 > b * rhat + un0) {
        q0--;
        rhat += vn1;
        if (rhat >= b) break;
    }
    *rem = (un21 * b + un0 - q0 * v) >> s;
    return q1 * b + q0;
}

// Unsigned 64-bit division; the caller guarantees d != 0 (division by zero
// traps in the kernel's own helpers before it gets here).
__attribute__((always_inline)) inline u64 udivmod64(u64 n, u64 d, u64* rem) {
    if (d > n) {
        if (rem) *rem = n;
        return 0;
    }
    if ((u32)(d >> 32) == 0) {
        u32 dl = (u32)d, nh = (u32)(n >> 32);
        if (nh == 0) {
            u32 q = (u32)n / dl;
            if (rem) *rem = (u32)n - q * dl;
            return q;
        }
        // A 32-bit divisor: the high word first, then the low word with
        // the high word's remainder above it.
        u32 qh = nh / dl, r;
        u32 ql = divlu(nh - qh * dl, (u32)n, dl, &r);
        if (rem) *rem = r;
        return ((u64)qh << 32) | ql;
    }
    int shift = clz64(d) - clz64(n);
    d <<= shift;
    u64 q = 0;
    for (int i = 0; i <= shift; ++i) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    if (rem) *rem = n;
    return q;
}

}  // namespace

extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64* rem) { return udivmod64(n, d, rem); }
u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d) {
    u64 r;
    udivmod64(n, d, &r);
    return r;
}

s64 __divdi3(s64 n, s64 d) {
    bool neg = (n < 0) != (d < 0);
    u64 q = udivmod64(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, nullptr);
    return neg ? (s64)(0 - q) : (s64)q;
}

s64 __moddi3(s64 n, s64 d) {
    u64 r;
    udivmod64(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, &r);
    return n < 0 ? (s64)(0 - r) : (s64)r;
}

s64 __divmoddi4(s64 n, s64 d, s64* rem) {
    s64 q = __divdi3(n, d);
    if (rem) *rem = n - q * d;
    return q;
}

u64 __lshrdi3(u64 v, int s) {
    u32 hi = (u32)(v >> 32), lo = (u32)v;
    if (s & 32) return hi >> (s & 31);
    if (s == 0) return v;
    return ((u64)(hi >> s) << 32) | (lo >> s | hi << (32 - s));
}

u64 __ashldi3(u64 v, int s) {
    u32 hi = (u32)(v >> 32), lo = (u32)v;
    if (s & 32) return (u64)(lo << (s & 31)) << 32;
    if (s == 0) return v;
    return ((u64)(hi << s | lo >> (32 - s)) << 32) | (u32)(lo << s);
}

s64 __ashrdi3(s64 v, int s) {
    s32 hi = (s32)((u64)v >> 32);
    u32 lo = (u32)v;
    if (s & 32) return (s64)(hi >> (s & 31));
    if (s == 0) return v;
    return (s64)(((u64)(u32)(hi >> s) << 32) | (lo >> s | (u32)hi << (32 - s)));
}

int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a > b ? 2 : 1; }

}  // extern "C"
