// 64-bit divisions built on the 64-by-32 primitive.
#include <orvex/compiler.h>
#include <orvex/math64.h>

extern "C" u32 __div64_32(u64* n, u32 base) {
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = (u32)(rem >> 32);
    // Reduce the high word first so the shift loop below stays short.
    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }
    while ((s64)b > 0 && b < rem) {
        b <<= 1;
        d <<= 1;
    }
    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);
    *n = res;
    return (u32)rem;
}

u64 div_u64_with_rem(u64 dividend, u32 divisor, u32* remainder) {
    *remainder = do_div(dividend, divisor);
    return dividend;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) {
    u64 mag = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
    u32 dmag = divisor < 0 ? 0 - (u32)divisor : (u32)divisor;
    u32 rem;
    u64 quot = div_u64_with_rem(mag, dmag, &rem);
    *remainder = dividend < 0 ? -(s32)rem : (s32)rem;
    return (dividend < 0) != (divisor < 0) ? -(s64)quot : (s64)quot;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder) {
    u32 high = (u32)(divisor >> 32);
    if (high == 0) {
        u32 rem32;
        u64 quot = div_u64_with_rem(dividend, (u32)divisor, &rem32);
        *remainder = rem32;
        return quot;
    }
    // Estimate with both operands shifted so the divisor fits 32 bits; the
    // estimate is at most one too large.
    int n = 32 - __builtin_clz(high);
    u64 quot = div_u64(dividend >> n, (u32)(divisor >> n));
    if (quot != 0) quot--;
    u64 rem = dividend - quot * divisor;
    if (rem >= divisor) {
        quot++;
        rem -= divisor;
    }
    *remainder = rem;
    return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_signed(s64 dividend, s64 divisor) {
    u64 a = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
    u64 b = divisor < 0 ? 0 - (u64)divisor : (u64)divisor;
    u64 quot = div64_u64(a, b);
    return (dividend < 0) != (divisor < 0) ? -(s64)quot : (s64)quot;
}

u64 mul_u64_add_div_u64(u64 a, u64 b, u64 c, u64 d) {
    // 128-bit a * b + c from 32-bit partial products.
    u64 a_lo = (u32)a, a_hi = a >> 32, b_lo = (u32)b, b_hi = b >> 32;
    u64 p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
    u64 mid = (p0 >> 32) + (u32)p1 + (u32)p2;
    u64 lo = (mid << 32) | (u32)p0;
    u64 hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    u64 sum = lo + c;
    hi += sum < lo;
    lo = sum;

    if (hi == 0) return div64_u64(lo, d);
    if (hi >= d) return ~0ULL;
    // Long division; the remainder stays below d, so the quotient fits.
    u64 rem = hi, quot = 0;
    for (int i = 63; i >= 0; --i) {
        bool carry = rem >> 63;
        rem = (rem << 1) | ((lo >> i) & 1);
        quot <<= 1;
        if (carry || rem >= d) {
            rem -= d;
            quot |= 1;
        }
    }
    return quot;
}
