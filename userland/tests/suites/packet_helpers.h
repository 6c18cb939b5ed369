// What the packet-socket suites share: lo up, its addresses, test frames
// of EtherType 0x88b5 and sockets bound to lo.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

// Gives the suites one path onto lo: lo_up raises the interface and yields its index, which
// lo_addr turns into the link-layer address that bound_socket binds to and inject sends to. A test
// opens its receivers with bound_socket before it injects a make_frame frame, since a packet
// socket gets only what passes after it is bound.
extern "C" int ioctl(int fd, unsigned long req, ...);

namespace {

constexpr int AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_STREAM = 1, SOL_PACKET = 263;
constexpr unsigned short ETH_P_ALL = 0x0003, ETH_P_TEST = 0x88B5;
constexpr int MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;

struct aux_record {
    unsigned status, len, snaplen;
    unsigned short mac, net, vlan_tci, vlan_tpid;
};

struct cmsghdr_u {
    unsigned len;
    int level, type;
};

struct ifreq_u {
    char name[16];
    short flags;
    char pad[14];
};

// lo's index, with lo up.
int lo_up() {
    int fd = socket(AF_PACKET, SOCK_DGRAM, 0);
    ifreq_u r{};
    strcpy(r.name, "lo");
    // The current flags are read first so that setting bit 0, up, keeps the others.
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
    static char buf[16];
    if (utest_read_file("/sys/class/net/lo/ifindex", buf, sizeof(buf) - 1) <= 0) return -1;
    return atoi(buf);
}

link_sockaddr lo_addr(int ifindex, unsigned short proto) {
    link_sockaddr a{};
    a.family = AF_PACKET;
    a.protocol = proto;
    a.ifindex = ifindex;
    a.halen = 6;
    return a;
}

// A frame to lo's all-zero address from itself, EtherType ETH_P_TEST.
[[maybe_unused]] unsigned make_frame(unsigned char* f, unsigned payload, unsigned char seed) {
    memset(f, 0, 12);
    f[12] = ETH_P_TEST >> 8;
    f[13] = ETH_P_TEST & 0xff;
    for (unsigned i = 0; i < payload; i++) f[14 + i] = (unsigned char)(seed + i * 7);
    return 14 + payload;
}

int bound_socket(int type, unsigned short proto, int ifindex) {
    int fd = socket(AF_PACKET, type, proto);
    if (fd < 0) return -1;
    link_sockaddr a = lo_addr(ifindex, proto);
    if (bind(fd, &a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

[[maybe_unused]] long inject(int ifindex, const unsigned char* f, unsigned n) {
    // Protocol 0 keeps this socket from receiving; the address given to sendto picks the
    // interface.
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    link_sockaddr a = lo_addr(ifindex, ETH_P_TEST);
    long r = sendto(s, f, n, 0, &a, sizeof(a));
    close(s);
    return r;
}

// Option values of level 263.
[[maybe_unused]] int pset(int fd, int name, int v) { return setsockopt(fd, SOL_PACKET, name, &v, sizeof(v)); }
[[maybe_unused]] int pget(int fd, int name) {
    int v = -1, len = sizeof(v);
    // A failure comes back as a negative errno, so one int carries both value and error.
    return getsockopt(fd, SOL_PACKET, name, &v, &len) ? -errno : v;
}

}  // namespace
