// IPv6 addresses as the user-mode suites write them: the 16 bytes, the
// socket address of family 10 and a parser of "x:x::x" texts; lo brought up.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sockets.h"

extern "C" int ioctl(int fd, unsigned long req, ...);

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

// Brings lo up (SIOCGIFFLAGS, SIOCSIFFLAGS through a datagram socket).
inline void lo_up() {
    int fd = socket(2, 2, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r{};
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
}
