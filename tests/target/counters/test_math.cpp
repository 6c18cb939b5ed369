// Math helpers, checked against the compiler's own 64-bit division and
// against brute force where that is cheap.
#include <orvex/math64.h>

#include "../kernel_shims.h"

namespace {
// The empty asm claims to change v, so the compiler can't follow a known value through it and the
// reference results come from division done at run time.
template <typename T> __attribute__((noinline)) T opaque(T v) {
    __asm__ volatile("" : "+r"(v));
    return v;
}
u64 random64() { return (u64)test_random() << 32 | test_random(); }
}  // namespace

TEST(math, divisions) {
    s32 rem;
    // Quotients truncate towards zero and the remainder takes the dividend's sign: -7 = -3 * 2 -
    // 1, and 7 = -3 * -2 + 1.
    CHECK_EQ(div_s64_rem(-7, 2, &rem), -3);
    CHECK_EQ(rem, -1);
    CHECK_EQ(div_s64_rem(7, -2, &rem), -3);
    CHECK_EQ(rem, 1);
    CHECK_EQ(div64_signed(-7, -2), 3);
    CHECK_EQ(div64_signed(-7, 2), -3);
    // 2^64-1 factors as (2^32+1) * (2^32-1), so a divisor too wide for 32 bits divides exactly
    // here.
    CHECK_EQ(div64_u64(~0ULL, (1ULL << 32) + 1), 0xffffffffULL);
    u64 r64;
    CHECK_EQ(div64_u64_rem(100, 7, &r64), 14ULL);
    CHECK_EQ(r64, 2ULL);
    test_srandom(42);
    for (int i = 0; i < 2000; ++i) {
        // A shift of 0 to 63 varies the bit length of both operands, so zero quotients and very
        // large ones can both turn up.
        u64 n = random64() >> (test_random() % 64);
        u64 d = random64() >> (test_random() % 64);
        if (!d) d = 1;
        u64 q = div64_u64_rem(n, d, &r64);
        CHECK_EQ(q, opaque(n) / opaque(d));
        CHECK_EQ(r64, opaque(n) % opaque(d));
        // The low half can be zero even when d isn't, as with d = 1 << 32, so it needs its own
        // guard.
        u32 d32 = (u32)d ? (u32)d : 1;
        u32 r32;
        CHECK_EQ(div_u64_with_rem(n, d32, &r32), opaque(n) / d32);
        CHECK_EQ(r32, (u32)(opaque(n) % d32));
        u64 copy = n;
        CHECK_EQ(__div64_32(&copy, d32), (u32)(opaque(n) % d32));
    }
}

TEST(math, mul_add_div) {
    // The product keeps its full 128 bits: 2^63 * 4 / 2 is 2^64, one too big for the result, which
    // saturates to all ones instead of wrapping.
    CHECK_EQ(mul_u64_add_div_u64(1ULL << 63, 4, 0, 2), ~0ULL);
    CHECK_EQ(mul_u64_add_div_u64(1ULL << 40, 1ULL << 40, 5, 1ULL << 40), 1ULL << 40);
    CHECK_EQ(mul_u64_add_div_u64(~0ULL, ~0ULL, ~0ULL, ~0ULL), ~0ULL);  // (2^64-1)^2 + 2^64-1 = (2^64-1) * 2^64
    CHECK_EQ(mul_u64_add_div_u64(3, 5, 1, 4), 4ULL);
    CHECK_EQ(mul_u64_add_div_u64(0x123456789ULL, 0x987654321ULL, 7, 0x1000000000ULL),
             0xad77d742ULL);
    // Round trips: (q * d + r) / d == q for random q, d with r < d.
    test_srandom(7);
    for (int i = 0; i < 500; ++i) {
        // Or-ing in 1 keeps d non-zero, and r < d keeps the addend from pushing the quotient to q
        // + 1.
        u64 q = random64(), d = random64() | 1, r = random64() % d;
        CHECK_EQ(mul_u64_add_div_u64(q, d, r, d), q);
    }
}

TEST(math, gcd_lcm_sqrt_pow) {
    CHECK_EQ(gcd(0, 0), 0ul);
    CHECK_EQ(gcd(0, 9), 9ul);
    CHECK_EQ(gcd(12, 18), 6ul);
    CHECK_EQ(gcd(1u << 20, 3u << 12), 1ul << 12);
    CHECK_EQ(lcm(4, 6), 12ul);
    CHECK_EQ(lcm(0, 6), 0ul);
    test_srandom(3);
    for (int i = 0; i < 500; ++i) {
        unsigned long a = test_random() >> (test_random() % 31), b = test_random() >> (test_random() % 31);
        unsigned long x = a, y = b;
        while (y) {
            unsigned long t = x % y;
            x = y;
            y = t;
        }
        CHECK_EQ(gcd(a, b), x);
    }
    CHECK_EQ(int_sqrt(15), 3ul);
    CHECK_EQ(int_sqrt(16), 4ul);
    CHECK_EQ(int_sqrt(0), 0ul);
    CHECK_EQ(int_sqrt(0xffffffff), 65535ul);
    for (int i = 0; i < 500; ++i) {
        unsigned long x = test_random();
        unsigned long s = int_sqrt(x);
        // The products need 64 bits: for s = 65535, (s + 1)^2 is 2^32, which a 32-bit unsigned
        // long would wrap to 0.
        CHECK((u64)s * s <= x && (u64)(s + 1) * (s + 1) > x);
    }
    CHECK_EQ(int_pow64(3, 0), 1ULL);
    // 3^40 is the largest power of 3 that fits in 64 bits; 2^64 below wraps to 0.
    CHECK_EQ(int_pow64(3, 40), 12157665459056928801ULL);
    CHECK_EQ(int_pow64(2, 64), 0ULL);
}

TEST(math, fixed_logs) {
    CHECK_EQ(fixed_log2(1), 0u);
    CHECK_EQ(fixed_log2(2), 1u << 24);
    CHECK_EQ(fixed_log2(0x80000000u), 31u << 24);
    // Results carry 24 fraction bits. log2(3) is 1.58496, and 38336 / 65536 = 0.58496, shifted up
    // by 8 to fill the fraction.
    CHECK_EQ(fixed_log2(3), (1u << 24) + (38336u << 8));
    unsigned l10 = fixed_log10(1000);
    CHECK(l10 > 3 * (1u << 24) - 64 && l10 < 3 * (1u << 24) + 64);
    shim::log_reset();
    CHECK_EQ(fixed_log2(0), 0u);
    CHECK_EQ(fixed_log10(0), 0u);
    // Zero has no logarithm: both calls return 0 and log a warning of their own.
    CHECK_EQ(shim::log_count("WARNING"), 2);
    // Monotonic across the interpolation.
    unsigned prev = 0;
    for (u32 x = 1; x < 5000; ++x) {
        unsigned v = fixed_log2(x);
        CHECK(v >= prev);
        prev = v;
    }
}

TEST(math, reciprocals) {
    struct reciprocal_value one = reciprocal_value(1);
    CHECK(one.m == 1 && one.sh1 == 0 && one.sh2 == 0);
    CHECK_EQ(reciprocal_divide(12345, one), 12345u);
    struct reciprocal_value seven = reciprocal_value(7);
    test_srandom(11);
    for (int i = 0; i < 3000; ++i) {
        u32 a = test_random();
        CHECK_EQ(reciprocal_divide(a, seven), a / 7);
    }
    CHECK_EQ(reciprocal_divide(0xffffffffu, seven), 0xffffffffu / 7);
    static const u32 divisors[] = {2, 3, 10, 1000, 4096, 65537, 0x7fffffff, 0x80000001u};
    for (u32 d : divisors) {
        struct reciprocal_value r = reciprocal_value(d);
        for (int i = 0; i < 300; ++i) {
            u32 a = test_random();
            CHECK_EQ(reciprocal_divide(a, r), a / opaque(d));
        }
    }
    struct reciprocal_value_adv adv = reciprocal_value_adv(10, 32);
    CHECK_EQ(adv.exp, 4);
    CHECK(!adv.is_wide_m);
    // Check with the multiplier: a / 10 == (a * m) >> (32 + sh).
    for (int i = 0; i < 300; ++i) {
        u32 a = test_random();
        CHECK_EQ((u32)(((u64)a * adv.m) >> (32 + adv.sh)), a / 10);
    }
    shim::log_reset();
    // This divisor is just above 2^31, so its exponent is 32; the result is dropped and just the
    // logged message is checked.
    reciprocal_value_adv(0x80000001u, 32);
    CHECK_EQ(shim::log_count("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"), 1);
}
