// Formatted input: integer conversions judged by the host C library
// (scanf_cases.inc, see tests/target/data/gen_scanf_cases.c) and the
// kernel's own rules for strings, sets, widths and stops.
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "tap.h"

// Some formats here are malformed on purpose.
#pragma clang diagnostic ignored "-Wformat"

namespace {
// A generated case pairs a format and a text with the host's return value, stored number and
// consumed length. The first test below runs the table through sscanf and compares all three. The
// other tests use hand-picked inputs, where the kernel's rules decide the result, and cover the
// number parsers as well.
struct scanf_case {
    const char* fmt;
    const char* text;
    int ret;
    long long value;
    int consumed;
};
const scanf_case host_cases[] = {
#include "scanf_cases.inc"
};
}  // namespace

TEST(sscanf, integers_match_host_scanf) {
    int failures = 0;
    for (const scanf_case& c : host_cases) {
        // Fixed start values: a conversion that stops early leaves them alone, so the table has to
        // expect these same values.
        long long v = 0x5a5a;
        int consumed = -1;
        int ret = sscanf(c.text, c.fmt, &v, &consumed);
        if (ret != c.ret || v != c.value || consumed != c.consumed) {
            // Prints the first nine mismatches while still counting the rest.
            if (++failures < 10)
                tap_diag("  %s on \"%s\": %d %lld %d, host %d %lld %d", c.fmt, c.text, ret, v, consumed,
                         c.ret, c.value, c.consumed);
        }
    }
    CHECK_EQ(failures, 0);
}

TEST(sscanf, sizes_strings_and_stops) {
    int d = 0;
    char s[16] = {};
    CHECK_EQ(sscanf("12 abc", "%d %s", &d, s), 2);
    CHECK(d == 12 && tap_streq(s, "abc"));
    CHECK_EQ(sscanf("12", "%d %s", &d, s), 1);
    // The first number is stored, then the literal c fails to match b and scanning stops.
    CHECK_EQ(sscanf("a=1,b=2", "a=%d,c=%d", &d, &d), 1);
    int n = -1;
    // %n stores the characters read so far but does not count as a conversion, so the result is 0.
    CHECK_EQ(sscanf("abc", "abc%n", &n), 0);
    CHECK_EQ(n, 3);
    d = 99;
    // The sign uses up the width of 1, leaving no digit, and d keeps its old value.
    CHECK_EQ(sscanf("-5", "%1d", &d), 0);
    CHECK_EQ(d, 99);
    unsigned x = 0;
    CHECK_EQ(sscanf("0x1f", "%x", &x), 1);
    CHECK_EQ(x, 31u);
    CHECK_EQ(sscanf("abc", "%[abc]", s), 0);  // a set needs a width
    char a[4] = {}, b[8] = {};
    CHECK_EQ(sscanf("abcdef", "%3s%s", a, b), 2);
    CHECK(tap_streq(a, "abc") && tap_streq(b, "def"));
    CHECK_EQ(sscanf("key:val ue", "%7[^:]:%9[ aeluv]", s, b), 2);
    CHECK(tap_streq(s, "key") && tap_streq(b, "val ue"));
    // The first character is already excluded by the set, and an empty match counts as a failure.
    CHECK_EQ(sscanf("xyz", "%3[^x]", s), 0);
    CHECK_EQ(sscanf("ab", "%5[]", s), 0);
    char c3[3] = {'-', '-', '-'};
    CHECK_EQ(sscanf("hi", "%3c", c3), 1);  // stops early at the end, no NUL
    CHECK(c3[0] == 'h' && c3[1] == 'i' && c3[2] == '-');
    // Skipped fields use up input but are not counted: 10 and 30 are dropped and 20 is stored.
    CHECK_EQ(sscanf("10 20 30", "%*d %d %*s", &d), 1);
    CHECK_EQ(d, 20);
    CHECK_EQ(sscanf("10 20", "%*[0-9] %d", &d), 0);  // sets cannot be skipped
    CHECK_EQ(sscanf("5%", "%d%%", &d), 1);
    CHECK_EQ(sscanf("5", "%0d", &d), 0);
    CHECK_EQ(sscanf("5", "%q", &d), 0);
    unsigned char hh = 0;
    unsigned short h = 0;
    unsigned long long ll = 0;
    size_t z = 0;
    CHECK_EQ(sscanf("300 70000 -1 7", "%hhu %hu %lld %zu", &hh, &h, &ll, &z), 4);
    // Values are cut to the size of the target: 300 - 256 = 44 and 70000 - 65536 = 4464, while -1
    // fills all 64 bits.
    CHECK(hh == 44 && h == 4464 && ll == ~0ULL && z == 7);
    CHECK_EQ(sscanf("  -0x10", "%i", &d), 1);
    CHECK_EQ(d, -16);
}

TEST(simple_strto, parsers) {
    char* end;
    CHECK_EQ(simple_strtol("-12", &end, 10), -12);
    CHECK_EQ(*end, '\0');
    const char* hex = "0x";
    CHECK_EQ(simple_strtoul(hex, &end, 0), 0ul);
    // Without a hex digit after it, 0x is not a prefix. The 0 is parsed alone and end points at
    // the x.
    CHECK(end == hex + 1);
    const char* t = "0x1fg";
    CHECK_EQ(simple_strtoul(t, &end, 16), 31ul);
    CHECK(end == t + 4);
    CHECK_EQ(simple_strtoul("zz", &end, 0), 0ul);
    CHECK_EQ(simple_text_to_u64("18446744073709551615", nullptr, 10), ~0ULL);
    CHECK_EQ(simple_text_to_u64_limited("0x123", &end, 0, 2), 0ULL);  // the prefix used the limit
    CHECK_EQ(simple_text_to_u64_limited("12345", &end, 10, 3), 123ULL);
    // The sign counts towards the limit of three characters, so two digits are left.
    CHECK_EQ(simple_text_to_s64_limited("-12345", &end, 10, 3), -12LL);
    CHECK_EQ(simple_strtoul("4294967296", nullptr, 10), 0ul);  // the low word
}
