// Helpers of the IPv6 benchmark programs: the time base, the loopback
// address and bringing lo up with a chosen MTU.
#pragma once

#include <string.h>
#include <unistd.h>

#include "bench_clock.h"
#include "sockets.h"

extern "C" int ioctl(int fd, unsigned long req, ...);

namespace bench6 {

using bench::tbl;

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

inline sockaddr_in6_u loop6(unsigned short port) {
    sockaddr_in6_u a{};
    a.family = 10;
    a.port = port;
    a.addr[15] = 1;
    return a;
}

// lo up, with this MTU.
inline void lo_set(int mtu) {
    struct {
        char name[16];
        short flags;
        char pad[14];
    } f{};
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } m{};
    int fd = socket(2, 2, 0);
    strcpy(f.name, "lo");
    ioctl(fd, 0x8913, &f);
    f.flags = (short)(f.flags | 1);
    ioctl(fd, 0x8914, &f);
    strcpy(m.name, "lo");
    m.mtu = mtu;
    ioctl(fd, 0x8922, &m);
    close(fd);
}

}  // namespace bench6
