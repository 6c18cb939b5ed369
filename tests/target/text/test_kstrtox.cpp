// Strict number parsing.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>

#include "../kernel_shims.h"

// Feeds text to the number and boolean parsers and checks the return code together with the stored
// value. The first tests use kernel strings, covering syntax, bases and the limits of each integer
// width. The last one calls the raw scanner, which reports how many digits it took, and then the
// forms that read user memory. Those depend on the fault range in shim, which is shared state, so
// the test puts it back after each simulated fault.
TEST(kstrtox, unsigned_table) {
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8, so "09" fails at the 9.
    // A single trailing newline is accepted, but no other trailing text and no leading space. "z"
    // is refused even in base 36.
    static const struct { const char* s; unsigned base; int ret; unsigned long long v; } cases[] = {
        {"0", 10, 0, 0}, {"+5", 10, 0, 5}, {"12\n", 10, 0, 12}, {"12\n\n", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0}, {"\n", 10, -EINVAL, 0}, {"0x10", 0, 0, 16}, {"010", 0, 0, 8},
        {"0x", 0, -EINVAL, 0}, {"0X1f", 16, 0, 31}, {"1f", 16, 0, 31}, {"0x1f", 16, 0, 31},
        {"09", 0, -EINVAL, 0}, {"777", 8, 0, 511}, {"z", 36, -EINVAL, 0}, {"12 ", 10, -EINVAL, 0},
        {" 12", 10, -EINVAL, 0}, {"-1", 10, -EINVAL, 0}, {"++1", 10, -EINVAL, 0},
        {"18446744073709551615", 10, 0, ~0ULL}, {"18446744073709551616", 10, -ERANGE, 0},
        {"99999999999999999999999", 10, -ERANGE, 0}, {"ffffffffffffffff", 16, 0, ~0ULL},
        {"10000000000000000", 16, -ERANGE, 0}, {"1152921504606846976", 10, 0, 1ULL << 60},
    };
    for (auto& c : cases) {
        // A failed parse must leave the output alone, so the marker value has to survive each
        // error row.
        unsigned long long v = 0xdead;
        int ret = kstrtoull(c.s, c.base, &v);
        CHECK_EQ(ret, c.ret);
        CHECK_EQ(v, c.ret ? 0xdeadULL : c.v);
        if (ret != c.ret) tap_diag("  \"%s\"", c.s);
    }
}

TEST(kstrtox, narrow_and_signed) {
    unsigned u = 7;
    // 4294967296 is 2^32, one more than an unsigned can hold; u keeps its 7.
    CHECK_EQ(kstrtouint("4294967296", 10, &u), -ERANGE);
    CHECK_EQ(u, 7u);
    CHECK_EQ(kstrtouint("4294967295", 10, &u), 0);
    CHECK_EQ(u, 4294967295u);
    int i;
    CHECK_EQ(kstrtoint("-2147483648", 10, &i), 0);
    CHECK_EQ(i, (int)0x80000000);
    CHECK_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
    long long ll;
    // Only one sign is accepted.
    CHECK_EQ(kstrtoll("-+5", 10, &ll), -EINVAL);
    CHECK_EQ(kstrtoll("-0", 10, &ll), 0);
    CHECK_EQ(ll, 0);
    CHECK_EQ(kstrtoll("-9223372036854775808", 10, &ll), 0);
    CHECK_EQ(ll, (long long)0x8000000000000000ULL);
    // The signed limits are uneven: a magnitude of 2^63 is accepted with a minus sign and refused
    // without it.
    CHECK_EQ(kstrtoll("-9223372036854775809", 10, &ll), -ERANGE);
    CHECK_EQ(kstrtoll("9223372036854775808", 10, &ll), -ERANGE);
    CHECK_EQ(kstrtoll("+7", 10, &ll), 0);
    u16 w;
    CHECK_EQ(kstrtou16("65536", 10, &w), -ERANGE);
    CHECK_EQ(kstrtou16("0xffff", 0, &w), 0);
    s16 sw;
    CHECK_EQ(kstrto_short("-32769", 10, &sw), -ERANGE);
    CHECK_EQ(kstrto_short("-32768", 10, &sw), 0);
    u8 b;
    CHECK_EQ(kstrtou8("256", 10, &b), -ERANGE);
    CHECK_EQ(kstrtou8("255\n", 10, &b), 0);
    CHECK_EQ(b, 255);
    unsigned long ul;
    // unsigned long is 32 bits wide on this target, so 2^32 is already out of range.
    CHECK_EQ(kstrtoul("4294967296", 10, &ul), -ERANGE);
    long l;
    CHECK_EQ(kstrtol("-2147483649", 10, &l), -ERANGE);
}

TEST(kstrtox, booleans) {
    // Just the leading characters decide: "1x" is true. After an "o" the second letter is needed,
    // so "oF" is false and "o" alone is an error.
    static const struct { const char* s; int ret; bool v; } cases[] = {
        {"y", 0, true}, {"Yes", 0, true}, {"true", 0, true}, {"enable", 0, true}, {"1x", 0, true},
        {"on", 0, true}, {"ON", 0, true}, {"n", 0, false}, {"false", 0, false}, {"disable", 0, false},
        {"0", 0, false}, {"off", 0, false}, {"oF", 0, false}, {"o", -EINVAL, false},
        {"x", -EINVAL, false}, {"", -EINVAL, false}, {"2", -EINVAL, false},
    };
    for (auto& c : cases) {
        // Starting from the opposite of the expected value exposes a call that reports success
        // without storing.
        bool v = !c.v;
        CHECK_EQ(kstrtobool(c.s, &v), c.ret);
        if (!c.ret) CHECK_EQ(v, c.v);
    }
    bool v;
    CHECK_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(kstrtox, raw_scanner_and_user_forms) {
    unsigned long long v;
    CHECK_EQ(parse_uint_base("123abc", 10, &v), 3u);
    CHECK_EQ(v, 123ULL);
    unsigned rv = parse_uint_base("184467440737095516150", 10, &v);
    // The return value combines the digit count with an overflow flag, so callers must test the
    // flag before using the count. All 21 digits are consumed even though the value no longer
    // fits.
    CHECK_EQ(rv, KSTRTOX_OVERFLOW | 21u);
    CHECK_EQ(v, ~0ULL);
    unsigned long ul;
    const char text[] = "1234\n";
    CHECK_EQ(kstrtoul_from_user(as_user_ptr(text), 5, 10, &ul), 0);
    CHECK_EQ(ul, 1234ul);
    CHECK_EQ(kstrtoul_from_user(as_user_ptr(text), 2, 10, &ul), 0);  // only count bytes
    CHECK_EQ(ul, 12ul);
    // The first two bytes stay readable, yet the call must fail rather than parse "12".
    shim::fault_from = (unsigned long)text + 2;
    CHECK_EQ(kstrtoul_from_user(as_user_ptr(text), 5, 10, &ul), -EFAULT);
    shim::fault_from = ~0ul;
    bool b;
    CHECK_EQ(kstrtobool_from_user(as_user_ptr("yes please"), 10, &b), 0);
    CHECK(b);
    unsigned long long ull;
    CHECK_EQ(kstrtoull_user(as_user_ptr("0x10"), 4, 0, &ull), 0);
    CHECK_EQ(ull, 16ULL);
    unsigned ui;
    // Running past the limit, whose page faults (here nothing from the
    // start of the text up can be read).
    shim::fault_from = 0xafbffffe;
    shim::fault_to = ~0ul;
    CHECK_EQ(kstrtouint_user(user_ptr_from_addr<const char>(0xafbffffe), 4, 10, &ui), -EFAULT);
    shim::fault_from = ~0ul;
}
