// Number parsing with the C library's semantics, for the bundled C libraries
// (libfdt's overlay code parses decimal indices with strtoul).
#include <orvex/string_extra.h>
#include <orvex/types.h>

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" unsigned long strtoul(const char* s, char** end, int base) {
    const char* p = s;
    while (is_blank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" counts as a prefix only when a hex digit follows it; otherwise
    // the number is the "0" alone.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        if (end) *end = (char*)s;
        return 0;
    }
    const unsigned long limit = ~0ul;
    unsigned long value = 0;
    bool any = false, overflow = false;
    for (int d; (d = digit_value(*p)) < base; ++p) {
        any = true;
        if (value > (limit - (unsigned long)d) / (unsigned long)base) overflow = true;
        value = value * (unsigned long)base + (unsigned long)d;
    }
    if (end) *end = (char*)(any ? p : s);
    if (overflow) return limit;
    return negative ? 0ul - value : value;
}
