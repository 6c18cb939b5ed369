// The socket calls as the user-mode suites call them (the C library has
// no socket header of its own).
#pragma once

#include <errno.h>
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

// The receive time-stamp options of level 1: SO_TIMESTAMP (29),
// SO_TIMESTAMPNS (35) and their 64-bit time forms (63, 64), each also the
// type of the message it asks for.
constexpr int kStampOptions[] = {29, 35, 63, 64};

// The one receive time-stamp option that reads on, 0 when none does; -1
// when more than one does or a read fails.
inline int stamp_option_on(int fd) {
    int on = 0;
    for (int o : kStampOptions) {
        int v = -1, len = 4;
        if (getsockopt(fd, 1, o, &v, &len) || len != 4 || (v != 0 && v != 1)) return -1;
        if (v) on = on ? -1 : o;
    }
    return on;
}

// The time in nanoseconds of a receive time-stamp message: types 29 and
// 35 carry two 32-bit words, 63 and 64 two 64-bit words, seconds then
// microseconds (29, 63) or nanoseconds (35, 64); -1 for another type, a
// wrong length or a fraction out of range.
inline long long stamp_message_ns(unsigned type, const unsigned char* d, unsigned len) {
    bool wide = type == 63 || type == 64, micro = type == 29 || type == 63;
    if ((type != 29 && type != 35 && !wide) || len != (wide ? 16u : 8u)) return -1;
    long long sec, frac;
    if (wide) {
        memcpy(&sec, d, 8);
        memcpy(&frac, d + 8, 8);
    } else {
        int v[2];
        memcpy(v, d, 8);
        sec = v[0];
        frac = v[1];
    }
    if (frac < 0 || frac >= (micro ? 1000000 : 1000000000)) return -1;
    return sec * 1000000000 + frac * (micro ? 1000 : 1);
}

// The socket's last receive time by the four requests, SIOCGSTAMP and
// SIOCGSTAMPNS with 32-bit time (0x8906, 0x8907: two 32-bit words) and
// with 64-bit time (0x40108906, 0x40108907: two 64-bit words): 0 when all
// four agree (the same second, the microseconds those of the
// nanoseconds) with the time in *ns, the errno when all four gave the
// same one, -1 otherwise.
inline int last_rx_stamp(int fd, long long* ns) {
    int tv[2] = {-1, -1}, ts[2] = {-1, -1};
    long long tv64[2] = {-1, -1}, ts64[2] = {-1, -1};
    int a = ioctl(fd, 0x8906, tv) ? errno : 0;
    int b = ioctl(fd, 0x8907, ts) ? errno : 0;
    int c = ioctl(fd, 0x40108906, tv64) ? errno : 0;
    int d = ioctl(fd, 0x40108907, ts64) ? errno : 0;
    if (a != b || a != c || a != d) return -1;
    if (a) return a;
    if (tv[0] != ts[0] || tv[1] < 0 || tv[1] >= 1000000 || ts[1] < 0 || ts[1] >= 1000000000 ||
        tv[1] != ts[1] / 1000 || tv64[0] != ts[0] || tv64[1] != tv[1] || ts64[0] != ts[0] || ts64[1] != ts[1])
        return -1;
    *ns = ts[0] * 1000000000ll + ts[1];
    return 0;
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
