// IPv6 addresses as the user-mode suites write them: the 16 bytes, the
// socket address of family 10 and a parser of "x:x::x" texts.
#pragma once

#include <stdlib.h>
#include <string.h>

struct in6 {
    unsigned char b[16];
};

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    in6 addr;
    unsigned scope;
};

// "x:x::x" forms with one "::" at most.
inline in6 v6(const char* text) {
    in6 a{};
    unsigned short words[8] = {};
    int n = 0, gap = -1;
    const char* p = text;
    while (*p && n < 8) {
        if (p[0] == ':' && p[1] == ':') {
            gap = n;
            p += 2;
            continue;
        }
        if (*p == ':') {
            p++;
            continue;
        }
        words[n++] = (unsigned short)strtoul(p, (char**)&p, 16);
    }
    int at = 0;
    for (int i = 0; i < n; i++) {
        if (i == gap) at += 8 - n;
        a.b[2 * at] = (unsigned char)(words[i] >> 8);
        a.b[2 * at + 1] = (unsigned char)words[i];
        at++;
    }
    if (gap == n) at += 8 - n;
    return a;
}

inline sockaddr_in6_u sa6(const char* text, unsigned short port, unsigned scope = 0) {
    sockaddr_in6_u s{};
    s.family = 10;
    s.port = port;  // big-endian machine: host order is network order
    s.addr = v6(text);
    s.scope = scope;
    return s;
}

inline bool same(const in6& a, const in6& b) { return !memcmp(a.b, b.b, 16); }
