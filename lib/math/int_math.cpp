// Greatest common divisor, least common multiple, square root, power.
#include <orvex/math64.h>

// Integer helpers without floating point: gcd strips factors of two and subtracts, lcm builds on
// gcd, and int_sqrt and int_pow64 work through their operand bit by bit.
unsigned long gcd(unsigned long a, unsigned long b) {
    unsigned long r = a | b;
    if (!a || !b) return r;
    b >>= __builtin_ctzl(b);
    if (b == 1) return r & -r;
    for (;;) {
        a >>= __builtin_ctzl(a);
        if (a == 1) return r & -r;
        if (a == b) return a << __builtin_ctzl(r);
        if (a < b) {
            unsigned long t = a;
            a = b;
            b = t;
        }
        a -= b;
    }
}

unsigned long lcm(unsigned long a, unsigned long b) {
    // Dividing first keeps the intermediate no larger than the result: for 4 and 6, 4 / 2 * 6 =
    // 12.
    if (a && b) return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long int_sqrt(unsigned long x) {
    if (x <= 1) return x;
    unsigned long m = 1ul << ((31 - __builtin_clzl(x)) & ~1);
    unsigned long y = 0;
    while (m != 0) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

u64 int_pow64(u64 base, unsigned int exp) {
    u64 result = 1;
    while (exp) {
        if (exp & 1) result *= base;
        exp >>= 1;
        // The squares and the result wrap modulo 2^64.
        base *= base;
    }
    return result;
}
