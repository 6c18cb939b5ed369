// The socket calls as the user-mode suites call them (the C library has
// no socket header of its own).
#pragma once

#include <string.h>
#include <unistd.h>

extern "C" {
int ioctl(int fd, unsigned long req, ...);
int socket(int family, int type, int protocol);
int bind(int fd, const void* addr, int len);
int connect(int fd, const void* addr, int len);
int listen(int fd, int backlog);
int accept4(int fd, void* addr, int* len, int flags);
int getsockname(int fd, void* addr, int* len);
int getpeername(int fd, void* addr, int* len);
int socketpair(int family, int type, int protocol, int* fds);
int shutdown(int fd, int how);
long sendto(int fd, const void* buf, unsigned long len, int flags, const void* addr, int alen);
long recvfrom(int fd, void* buf, unsigned long len, int flags, void* addr, int* alen);
long sendmsg(int fd, const void* msg, int flags);
long recvmsg(int fd, void* msg, int flags);
int setsockopt(int fd, int level, int name, const void* val, int len);
int getsockopt(int fd, int level, int name, void* val, int* len);
}

struct iovec_u {
    void* base;
    unsigned long len;
};

// An interface request with an IPv4 address (SIOCSIFADDR, SIOCSIFNETMASK).
struct ifreq_in4 {
    char name[16];
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// A link-layer (packet socket) address.
struct link_sockaddr {
    unsigned short family, protocol;
    int ifindex;
    unsigned short hatype;
    unsigned char pkttype, halen;
    unsigned char addr[8];
};

// Either family's loopback address (127.0.0.1 for family 2, ::1 for 10)
// with a port, and the length of that family's address.
struct loopback_sockaddr {
    unsigned short family, port;  // big-endian machine: host order is network order
    unsigned char rest[24];
};
inline loopback_sockaddr loopback_of(int family, unsigned short port) {
    loopback_sockaddr a{};
    a.family = (unsigned short)family;
    a.port = port;
    if (family == 2) {
        a.rest[0] = 127;
        a.rest[3] = 1;
    } else {
        a.rest[4 + 15] = 1;  // flow label, then ::1
    }
    return a;
}
inline int loopback_len(int family) { return family == 2 ? 16 : 28; }

// The user's message header.
struct msghdr_u {
    void* name;
    int namelen;
    iovec_u* iov;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    unsigned flags;
};

// Calls f(level, type, data, data length) for each control message of
// ctl[0, len) in turn, until f answers false or a header is malformed.
template <class F>
void each_cmsg(const unsigned char* ctl, unsigned len, F f) {
    for (unsigned off = 0; off + 12 <= len;) {
        unsigned clen, level, type;
        memcpy(&clen, ctl + off, 4);
        memcpy(&level, ctl + off + 4, 4);
        memcpy(&type, ctl + off + 8, 4);
        if (clen < 12 || !f(level, type, ctl + off + 12, clen - 12)) return;
        off += (clen + 3) & ~3u;
    }
}

// Turns the given device features of lo on or off (ETHTOOL_SFEATURES).
inline int lo_features(unsigned long long mask, bool on) {
    struct {
        char name[16];
        void* data;
        char pad[12];
    } r{};
    unsigned w[6] = {0x3b, 2, (unsigned)mask, on ? (unsigned)mask : 0u, (unsigned)(mask >> 32),
                     on ? (unsigned)(mask >> 32) : 0u};
    int fd = socket(2, 2, 0);
    const char lo[] = "lo";
    for (unsigned i = 0; i < sizeof(lo); i++) r.name[i] = lo[i];
    r.data = w;
    int rc = ioctl(fd, 0x8946, &r);
    close(fd);
    return rc;
}

// Sets lo's MTU (SIOCSIFMTU); 0 or -1.
inline int set_lo_mtu(int mtu) {
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } r{};
    const char lo[] = "lo";
    for (unsigned i = 0; i < sizeof(lo); i++) r.name[i] = lo[i];
    r.mtu = mtu;
    int fd = socket(2, 2, 0);
    int rc = ioctl(fd, 0x8922, &r);
    close(fd);
    return rc;
}

// IPv4 address addr with its mask on lo's alias "lo:1" (SIOCSIFADDR,
// SIOCSIFNETMASK), already there when another suite added it.
inline void add_lo_address(unsigned addr, unsigned mask) {
    ifreq_in4 r{};
    const char alias[] = "lo:1";
    for (unsigned i = 0; i < sizeof(alias); i++) r.name[i] = alias[i];
    r.family = 2;
    r.addr = addr;
    int fd = socket(2, 2, 0);
    ioctl(fd, 0x8916, &r);
    r.addr = mask;
    ioctl(fd, 0x891c, &r);
    close(fd);
}

// A connection c made to the listener lfd: its accepted end reads a word
// written at c.
inline bool accepted_end_reads(int c, int lfd) {
    int s = accept4(lfd, nullptr, nullptr, 0);
    if (s < 0) return false;
    char buf[8] = {};
    bool ok = write(c, "here", 4) == 4 && read(s, buf, sizeof(buf)) == 4 && !memcmp(buf, "here", 4);
    close(s);
    return ok;
}
