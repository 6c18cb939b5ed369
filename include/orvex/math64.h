// 64-bit division on a processor without 64-bit divide instructions, and
// the integer math helpers.
#pragma once

#include <orvex/types.h>

extern "C" u32 __div64_32(u64* dividend, u32 divisor);

// Divides n in place by a 32-bit base and yields the remainder.
#define do_div(n, base)                                                        \
    ({                                                                         \
        u32 __base = (base);                                                   \
        u32 __rem;                                                             \
        if (likely(((n) >> 32) == 0)) {                                        \
            __rem = (u32)(n) % __base;                                         \
            (n) = (u32)(n) / __base;                                           \
        } else {                                                               \
            __rem = __div64_32(&(n), __base);                                  \
        }                                                                      \
        __rem;                                                                 \
    })

u64 div_u64_with_rem(u64 dividend, u32 divisor, u32* remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_signed(s64 dividend, s64 divisor);
// floor((a * b + c) / d) through a 128-bit intermediate; all ones when the
// quotient does not fit 64 bits.
u64 mul_u64_add_div_u64(u64 a, u64 b, u64 c, u64 d);

static inline u64 div_u64(u64 dividend, u32 divisor) {
    u32 rem;
    return div_u64_with_rem(dividend, divisor, &rem);
}
static inline s64 div_s64(s64 dividend, s32 divisor) {
    s32 rem;
    return div_s64_rem(dividend, divisor, &rem);
}

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long int_sqrt(unsigned long x);
u64 int_pow64(u64 base, unsigned int exp);
// log2(x) and log10(x) in 8.24 fixed point; 0 (with a warning) for x = 0.
unsigned int fixed_log2(u32 x);
unsigned int fixed_log10(u32 x);

// Division by a run-time constant as a multiplication.
struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};
struct reciprocal_value reciprocal_value(u32 d);
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
    u32 t = (u32)(((u64)a * r.m) >> 32);
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

struct reciprocal_value_adv {
    u32 m;
    u8 sh, exp;
    bool is_wide_m;
};
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
