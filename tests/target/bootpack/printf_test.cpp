// Formatted output, bounded by its buffer.
#include "shims.h"

#include <orvex/string.h>

// The wrapper's own conversions (Z, unknown ones) are tested on purpose.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"

namespace {

struct format_case {
    const char* want;
    const char* got;
};

// sprintf is given no size, so a row must hold the whole result: the longest expected text is 52
// characters plus the NUL.
char out[8][64];

}  // namespace

TEST(printf, conversions) {
    int n = 0;
    sprintf(out[0], "%p|%8p|%#x|%X|%o|%#o", reinterpret_cast<void*>(0x1000),
            reinterpret_cast<void*>(0x1000), 255, 0xabcdu, 8, 8);
    // Zero padding goes after the sign and the sign counts in the width, so -12 in five columns is
    // -0012.
    sprintf(out[1], "%d|%i|%+d|% d|%-5d|%05d|%u", -42, 7, 3, 3, 12, -12, 4000000000u);
    sprintf(out[2], "%s|%.2s|%5s|%-5s|%c|%3c", static_cast<const char*>(nullptr), "abc", "ab",
            "ab", 'x', 'y');
    // %hd keeps 16 bits: 70000 - 65536 = 4464. Each * takes its number from the arguments, 4 as a
    // width and 3 as a precision.
    sprintf(out[3], "%lx|%lld|%llx|%hd|%Zu|%*d|%.*d", 0xdeadbeeful, -1234567890123ll,
            0x123456789abcull, 70000, size_t(9), 4, 5, 3, 7);
    // An unknown conversion is printed as it stands, and %n stores the count so far, 8 for
    // "100%|%y|".
    sprintf(out[4], "100%%|%y|%n", &n);
    const format_case cases[] = {
        {"00001000|    1000|0xff|ABCD|10|010", out[0]},
        {"-42|7|+3| 3|12   |-0012|4000000000", out[1]},
        {"<NULL>|ab|   ab|ab   |x|  y", out[2]},
        {"deadbeef|-1234567890123|123456789abc|4464|9|   5|007", out[3]},
        {"100%|%y|", out[4]},
    };
    for (const auto& c : cases) {
        if (strcmp(c.want, c.got) != 0) tap_diag("want \"%s\" got \"%s\"", c.want, c.got);
        CHECK_STREQ(c.want, c.got);
    }
    CHECK_EQ(n, 8);
}

TEST(printf, bounded_and_terminated) {
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    CHECK_EQ(snprintf(buf, 5, "%s", "abcdefgh"), 8);  // the full length is reported
    CHECK_STREQ(buf, "abcd");
    CHECK_EQ(buf[5], 'z');
    // Size 1 has room for the NUL alone, yet the full length is still returned.
    CHECK_EQ(snprintf(buf, 1, "%d", 12345), 5);
    CHECK_EQ(buf[0], '\0');
}

TEST(printf, long_command_line_is_cut_to_the_buffer) {
    static char line[2048];
    memset(line, 'a', 2047);
    line[2047] = '\0';
    console_reset();
    int n = printf("\n\rOrvex/PowerPC load: %s", line);
    // Unlike snprintf, printf returns the length after the cut: 22 characters of prefix plus 2047
    // would be 2069.
    CHECK_EQ(n, 1023);
    CHECK_EQ(strlen(console_text()), 1023u);
    CHECK(strncmp(console_text(), "\n\rOrvex/PowerPC load: aaaa", 26) == 0);
    // A later console_reset() installs the recorder again.
    console_ops.write = nullptr;
    CHECK_EQ(printf("%s", "silent"), 6);  // no console: discarded
}
