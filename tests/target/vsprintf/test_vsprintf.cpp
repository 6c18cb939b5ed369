// The formatted-output engine: integer conversions judged by the host C
// library (printf_cases.inc, see tests/target/data/gen_printf_cases.c),
// the kernel's deliberate differences, strings, bounds and decoding.
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../kernel_shims.h"

namespace {

struct printf_case {
    const char* fmt;
    char kind;  // 'i': 32-bit argument, 'L': 64-bit argument
    unsigned long long value;
    const char* expect;
};
const printf_case host_cases[] = {
#include "printf_cases.inc"
};

char buf[256];

}  // namespace

TEST(vsprintf, integers_match_host_printf) {
    int failures = 0;
    for (const printf_case& c : host_cases) {
        int n = c.kind == 'L' ? snprintf(buf, sizeof(buf), c.fmt, c.value)
                              : snprintf(buf, sizeof(buf), c.fmt, (unsigned)c.value);
        if (!tap_streq(buf, c.expect) || n != (int)strlen(c.expect)) {
            if (++failures < 10) tap_diag("  %s of 0x%llx: \"%s\", host \"%s\"", c.fmt, c.value, buf, c.expect);
        }
    }
    CHECK_EQ(failures, 0);
    CHECK(ARRAY_SIZE(host_cases) > 800);
}

TEST(vsprintf, deliberate_differences) {
    // The alternate hex form always has its prefix; a digit always prints.
    static const struct { const char* fmt; unsigned v; const char* expect; } cases[] = {
        {"%#x", 0, "0x0"}, {"%#X", 0, "0X0"}, {"%#o", 0, "0"}, {"%#o", 8, "010"},
        {"%x", 0xabc, "abc"}, {"%#X", 0xabc, "0XABC"}, {"%.0d", 0, "0"}, {"%#5x", 0, "  0x0"},
        {"%5.3d", 7, "  007"}, {"%-05d|", 7, "7    |"}, {"%hhu", 0x1ff, "255"}, {"%hd", 0x18000, "-32768"},
        {"%08.3x", 0x2a, "0000002a"},
    };
    for (auto& c : cases) {
        snprintf(buf, sizeof(buf), c.fmt, c.v);
        CHECK_STREQ(buf, c.expect);
    }
    snprintf(buf, sizeof(buf), "%llu", ~0ULL);
    CHECK_STREQ(buf, "18446744073709551615");
}

TEST(vsprintf, bounds_and_return_values) {
    char small[4] = {'x', 'x', 'x', 'x'};
    CHECK_EQ(snprintf(small, sizeof(small), "%s", "hello"), 5);
    CHECK_STREQ(small, "hel");
    CHECK_EQ(scnprintf(small, sizeof(small), "%s", "hello"), 3);
    memset(small, 'x', 4);
    CHECK_EQ(scnprintf(small, 0, "%s", "hello"), 0);
    CHECK_EQ(snprintf(small, 0, "%s", "hello"), 5);
    CHECK_EQ(small[0], 'x');
    CHECK_EQ(snprintf(nullptr, 0, "%d-%d", 12, 345), 6);
    // A size that is negative as a signed word is refused, the buffer left
    // alone; the warning is once per boot, so an earlier case may have had it.
    shim::log_reset();
    memset(small, 'x', 4);
    CHECK_EQ(snprintf(small, (size_t)-1, "abc"), 0);
    CHECK_EQ(snprintf(small, (size_t)0x80000000u, "abc"), 0);
    CHECK_EQ(small[0], 'x');
    CHECK(shim::log_count("WARNING") <= 1);
    // Literal runs and conversions are cut at the end, the NUL stays inside.
    char eight[8];
    CHECK_EQ(snprintf(eight, sizeof(eight), "ab%5dcd", 42), 9);
    CHECK_STREQ(eight, "ab   42");
    CHECK_EQ(sprintf(buf, "%s=%u", "n", 7u), 3);
}

TEST(vsprintf, strings_and_chars) {
    static const struct { const char* fmt; const char* arg; const char* expect; } cases[] = {
        {"%s", "abc", "abc"}, {"%5s|", "abc", "  abc|"}, {"%-5s|", "abc", "abc  |"},
        {"%.2s", "abc", "ab"}, {"%5.1s|", "abc", "    a|"}, {"%s", nullptr, "(null)"},
        {"%.3s", nullptr, "(nu"}, {"%10s|", nullptr, "    (null)|"}, {"%s", (const char*)16, "(efault)"},
        {"%s", (const char*)-22, "(efault)"},
    };
    for (auto& c : cases) {
        snprintf(buf, sizeof(buf), c.fmt, c.arg);
        CHECK_STREQ(buf, c.expect);
    }
    snprintf(buf, sizeof(buf), "[%c][%3c][%-3c]%%", 'a', 'b', 'c');
    CHECK_STREQ(buf, "[a][  b][c  ]%");
    // Right-justifying near the end keeps what fits.
    char six[6];
    CHECK_EQ(snprintf(six, sizeof(six), "%8s", "abc"), 8);
    CHECK_STREQ(six, "     ");
}

TEST(vsprintf, width_and_precision_arguments) {
    snprintf(buf, sizeof(buf), "%*d|", -4, 1);
    CHECK_STREQ(buf, "1   |");
    snprintf(buf, sizeof(buf), "%*d|%.*d|%-*.*u|", 4, 1, 3, 5, 6, 2, 9u);
    CHECK_STREQ(buf, "   1|005|09    |");
    snprintf(buf, sizeof(buf), "%.*d", -3, 42);  // negative precision is 0
    CHECK_STREQ(buf, "42");
    snprintf(buf, sizeof(buf), "%.*s", 2, "xyz");
    CHECK_STREQ(buf, "xy");
}

TEST(vsprintf, unsupported_conversions_stop) {
    static const char* const bad[] = {"ab%n", "ab%q", "ab%5", "ab%", "ab%jd", "ab%Zd", "ab%f"};
    for (const char* fmt : bad) {
        int n = snprintf(buf, sizeof(buf), fmt, 1, 2);
        CHECK_EQ(n, 2);
        CHECK_STREQ(buf, "ab");
    }
    // The decoder's warning fires once for the whole boot.
    CHECK(shim::log_count("Please remove unsupported %") <= 1);
    shim::log_reset();
    snprintf(buf, sizeof(buf), "%n", (int*)nullptr);
    CHECK_EQ(shim::log_count("Please remove unsupported"), 0);
    // Width and precision out of range: clamped, and warned about at most
    // once per boot (an earlier case may have had the warning).
    shim::log_reset();
    snprintf(buf, sizeof(buf), "%*d", 0x1000000, 1);
    snprintf(buf, sizeof(buf), "%*d", 0x1000000, 1);
    CHECK(shim::log_count("field width 16777216 out of range") <= 1);
    snprintf(buf, sizeof(buf), "%.*d", 0x10000, 1);
    snprintf(buf, sizeof(buf), "%.*d", 0x10000, 1);
    CHECK(shim::log_count("precision 65536 too large") <= 1);
}

TEST(vsprintf, clamped_and_decimal_text) {
    CHECK_EQ(decimal_to_text(buf, 2, 123, 0), 0);
    char eight[8];
    memset(eight, 'x', sizeof(eight));
    CHECK_EQ(decimal_to_text(eight, sizeof(eight), 123, 5), 5);
    CHECK(!memcmp(eight, "  123xxx", 8));
    CHECK_EQ(decimal_to_text(eight, sizeof(eight), 0, 0), 1);
    CHECK_EQ(eight[0], '0');
    CHECK_EQ(decimal_to_text(eight, 8, 12345678, 9), 0);
}
