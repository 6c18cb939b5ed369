// The compatibility headers the C libraries compile against: they declare
// the kernel library's routines (both headers must agree to compile here),
// and the routines added for them behave like the C library's.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/string_extra.h>

#include "tap.h"

TEST(compat, strtoul_parses_like_the_c_library) {
    static const struct { const char* in; int base; unsigned long value; int used; } cases[] = {
        {"0", 10, 0, 1},
        {"42", 10, 42, 2},
        {"  \t+7x", 10, 7, 5},
        {"-1", 10, ULONG_MAX, 2},
        {"0x1F", 0, 31, 4},
        {"0x1f", 16, 31, 4},
        {"1f", 16, 31, 2},
        {"0x", 0, 0, 1},
        {"0xg", 16, 0, 1},
        {"017", 0, 15, 3},
        {"089", 0, 0, 1},
        {"089", 10, 89, 3},
        {"zZ", 36, 35 * 36 + 35, 2},
        {"4294967295", 10, 4294967295ul, 10},
        {"4294967296", 10, ULONG_MAX, 10},
        {"99999999999999999999", 0, ULONG_MAX, 20},
        {"", 10, 0, 0},
        {"-", 10, 0, 0},
        {"  x", 10, 0, 0},
        {"12", 1, 0, 0},
        {"12", 37, 0, 0},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        unsigned long v = strtoul(c.in, &end, c.base);
        if (v != c.value || end != c.in + c.used) tap_diag("\"%s\" base %d: %lu, used %d", c.in, c.base, v, (int)(end - c.in));
        CHECK_EQ(v, c.value);
        CHECK(end == c.in + c.used);
    }
    CHECK_EQ(strtoul("123", nullptr, 10), 123ul);
}
