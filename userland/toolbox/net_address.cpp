// Numeric network addresses of both families, read and written.
#include <stdio.h>
#include <string.h>

#include "net.h"

// Converts between text and binary addresses without resolving names. parse_address tries the IPv4
// form first and then the IPv6 one, whose parser calls parse_ipv4 again for a dotted tail; the
// formatters go the other way. The two family parsers must consume the whole text and write their
// result only once it is accepted, so a failed attempt leaves nothing behind for the next.
bool parse_ipv4(const char* text, uint32_t* out) {
    uint32_t addr = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) v = v * 10 + unsigned(*p++ - '0'), digits++;
        // The loop takes up to four digits, so an overlong number is caught here. p[-digits] is
        // the number's first digit: "0" passes while "010" is refused.
        if (v > 255 || (digits > 1 && p[-digits] == '0')) return false;
        addr = addr << 8 | v;
        if (part < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    *out = addr;
    return true;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_ipv6(const char* text, uint8_t out[16]) {
    uint16_t groups[8];
    int count = 0, gap = -1;
    const char* p = text;
    if (p[0] == ':' && p[1] == ':') gap = 0, p += 2;
    else if (*p == ':') return false;
    while (*p) {
        if (count == 8) return false;
        // A dotted IPv4 tail fills the last two groups.
        if (strchr(p, '.') && !strchr(p, ':')) {
            uint32_t v4;
            if (count > 6 || !parse_ipv4(p, &v4)) return false;
            groups[count++] = uint16_t(v4 >> 16);
            groups[count++] = uint16_t(v4);
            break;
        }
        unsigned v = 0;
        int digits = 0, h;
        while ((h = hex_value(*p)) >= 0 && digits < 5) v = v << 4 | unsigned(h), p++, digits++;
        if (digits == 0 || digits > 4) return false;
        groups[count++] = uint16_t(v);
        if (!*p) break;
        if (*p++ != ':') return false;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = count, p++;
        } else if (!*p) {
            return false;  // a trailing single colon
        }
    }
    // With a gap at most seven groups may be written, so "::" stands for at least one zero group;
    // without one all eight are needed.
    if (gap < 0 ? count != 8 : count > 7) return false;
    int fill = 8 - count;
    uint16_t full[8] = {};
    for (int i = 0, j = 0; i < 8; i++) {
        // gap is where the omitted groups go: "fe80::1" has count 2, gap 1 and fill 6, so slots 1
        // to 6 stay zero and the 1 lands in slot 7.
        if (gap >= 0 && i >= gap && i < gap + fill) continue;
        full[i] = groups[j++];
    }
    for (int i = 0; i < 8; i++) out[2 * i] = uint8_t(full[i] >> 8), out[2 * i + 1] = uint8_t(full[i]);
    return true;
}

bool parse_address(const char* text, inet_address* out) {
    memset(out, 0, sizeof *out);
    if (parse_ipv4(text, &out->v4.addr)) {
        out->family = AF_INET;
        return true;
    }
    if (parse_ipv6(text, out->v6.addr)) {
        out->family = AF_INET6;
        return true;
    }
    return false;
}

void format_ipv4(uint32_t a, char* out, size_t n) {
    snprintf(out, n, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

void format_ipv6(const uint8_t addr[16], char* out, size_t n) {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = uint16_t(addr[2 * i] << 8 | addr[2 * i + 1]);
    int best = -1, best_len = 1;  // a single zero group stays "0"
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    size_t len = 0;
    out[0] = 0;
    // snprintf reports the length it wanted, so len can pass n when the text is cut; the test
    // stops before n - len would wrap.
    for (int i = 0; i < 8 && len < n; i++) {
        if (i == best) {
            len += size_t(snprintf(out + len, n - len, "::"));
            i += best_len - 1;
            continue;
        }
        // The "::" already supplies the colon for the group after it. For 2001:db8::1, best is 2
        // and best_len 5, so group 7 follows without another one.
        bool colon = i > 0 && i != best + best_len;
        len += size_t(snprintf(out + len, n - len, "%s%x", colon ? ":" : "", g[i]));
    }
}

void format_address(const inet_address& a, char* out, size_t n) {
    if (a.family == AF_INET6) format_ipv6(a.v6.addr, out, n);
    else format_ipv4(a.v4.addr, out, n);
}
