// What the TCP suites share: addresses and sockets on 127.0.0.1, whole
// reads and writes, the TcpExt counters, socket filters and a capture of
// lo's outgoing frames.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "sockets.h"
#include "utest.h"

extern "C" int ioctl(int fd, unsigned long req, ...);

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 1, SOL_TCP = 6;
constexpr int SO_REUSEADDR = 2, SO_KEEPALIVE = 9, SO_LINGER = 13, SO_REUSEPORT = 15, SO_ERROR = 4;
constexpr int SOCK_NONBLOCK_FLAG = 04000;
constexpr int MSG_DONTWAIT_U = 0x40, MSG_PEEK_U = 0x2, MSG_WAITALL_U = 0x100, MSG_NOSIGNAL_U = 0x4000;
constexpr unsigned LOOPBACK = 0x7f000001;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

inline sockaddr_in_u in_addr(unsigned addr, unsigned short port) {
    sockaddr_in_u a{};
    a.family = AF_INET;
    a.port = port;  // big-endian machine: host order is network order
    a.addr = addr;
    return a;
}

struct ifreq_u {
    char name[16];
    short flags;
    char pad[14];
};

inline void lo_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq_u r{};
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
}

// lo's MTU: set to set, or read with 0 (the MTU, or -1).
[[maybe_unused]] int lo_mtu(int set) {
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } r{};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strcpy(r.name, "lo");
    int ret;
    if (set) {
        r.mtu = set;
        ret = ioctl(fd, 0x8922, &r);  // SIOCSIFMTU
    } else {
        ret = ioctl(fd, 0x8921, &r) ? -1 : r.mtu;  // SIOCGIFMTU
    }
    close(fd);
    return ret;
}

// Turns lo's TCP segmentation offload on or off (ETHTOOL_STSO): off, the
// stack cuts its large buffers in software before the device.
[[maybe_unused]] int lo_tso(bool on) {
    struct {
        unsigned cmd, data;
    } value = {0x1f, on ? 1u : 0u};
    struct {
        char name[16];
        void* data;
        char pad[12];
    } r{};
    strcpy(r.name, "lo");
    r.data = &value;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int ret = ioctl(fd, 0x8946, &r);  // SIOCETHTOOL
    close(fd);
    return ret;
}

// A check that prints what it saw when it fails.
#define CHECK_WHY(cond, ...)             \
    do {                                 \
        if (!(cond)) {                   \
            printf("# " __VA_ARGS__);    \
            printf("\n");                \
        }                                \
        CHECK(cond);                     \
    } while (0)

inline int set_int(int fd, int level, int name, int v) { return setsockopt(fd, level, name, &v, sizeof(v)); }
inline int get_int(int fd, int level, int name) {
    int v = -12345, len = sizeof(v);
    return getsockopt(fd, level, name, &v, &len) ? -errno : v;
}

inline unsigned short port_of(int fd) {
    sockaddr_in_u a{};
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    return a.port;
}

// A listener on 127.0.0.1 (port 0: any).
inline int listener(unsigned short port, int backlog = 16, bool reuse = false) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (reuse) set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in_u a = in_addr(LOOPBACK, port);
    if (bind(fd, &a, sizeof(a)) || listen(fd, backlog)) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connect_to(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(LOOPBACK, port);
    if (fd < 0 || connect(fd, &a, sizeof(a))) {
        int e = errno;
        if (fd >= 0) close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A connected pair: client and accepted server end.
inline bool pair(int lfd, int* c, int* s) {
    *c = connect_to(port_of(lfd));
    if (*c < 0) return false;
    *s = accept4(lfd, nullptr, nullptr, 0);
    return *s >= 0;
}

inline long write_all(int fd, const char* p, long n) {
    long done = 0;
    while (done < n) {
        long w = write(fd, p + done, (unsigned long)(n - done));
        if (w <= 0) return done ? done : w;
        done += w;
    }
    return done;
}

// One non-blocking send: the count or -errno.
inline long send_n(int fd, const char* p, long n) {
    long w = sendto(fd, p, (unsigned long)n, MSG_DONTWAIT_U | MSG_NOSIGNAL_U, nullptr, 0);
    return w < 0 ? -errno : w;
}

inline long read_all(int fd, char* p, long n) {
    long done = 0;
    while (done < n) {
        long r = read(fd, p + done, (unsigned long)(n - done));
        if (r <= 0) return done ? done : r;
        done += r;
    }
    return done;
}

// A child writes all of out into c while s reads it into in: the count
// read.  A stalled stream ends the read after 2 s of silence and the writer
// is killed; *status is the writer's wait status (0: all written).
inline long stream_through(int c, int s, const char* out, char* in, long n, int* status) {
    pid_t pid = fork();
    if (pid == 0) _exit(write_all(c, out, n) == n ? 0 : 1);
    struct {
        long sec, usec;
    } silence = {2, 0};
    setsockopt(s, SOL_SOCKET, 18, &silence, sizeof(silence));  // SO_RCVTIMEO
    memset(in, 0, (unsigned long)n);
    const long got = read_all(s, in, n);
    if (got != n) kill(pid, SIGKILL);
    *status = -1;
    waitpid(pid, status, 0);
    return got;
}

// The /proc/net/tcp line of a local port (in hex) with this state, or -1.
inline int proc_line(unsigned short lport, unsigned short rport, char* out, int cap) {
    static char buf[512 * 1024];
    long n = utest_read_file("/proc/net/tcp", buf, sizeof(buf));
    if (n < 0) return -1;
    char want[40];
    snprintf(want, sizeof(want), "7F000001:%04X 7F000001:%04X", lport, rport);
    char* p = strstr(buf, want);
    if (!p) return -1;
    while (p > buf && p[-1] != '\n') p--;
    char* e = strchr(p, '\n');
    int len = (int)(e - p);
    if (len >= cap) len = cap - 1;
    memcpy(out, p, len);
    out[len] = 0;
    return len;
}

// Field n (from 0) of a /proc/net/tcp line, split at spaces and colons.
inline unsigned long field(const char* line, int n) {
    const char* p = line;
    for (int i = 0; *p; i++) {
        while (*p == ' ' || *p == ':') p++;
        if (i == n) return strtoul(p, nullptr, 16);
        while (*p && *p != ' ' && *p != ':') p++;
    }
    return ~0ul;
}

// Fields: 0 sl, 1-2 local, 3-4 remote, 5 st, 6-7 queues, 8-9 timer and when.
inline int proc_state(unsigned short lport, unsigned short rport) {
    char line[200];
    if (proc_line(lport, rport, line, sizeof(line)) < 0) return -1;
    return (int)field(line, 5);
}

// The "tw" figure of /proc/net/sockstat's TCP line, or -1.
// The TCP information record (option 11 of level 6) of a socket.
constexpr int TCP_INFO_OPT = 11;
struct info_rec {
    unsigned char b[280];
    unsigned u8(int off) const { return b[off]; }
    unsigned u32(int off) const {
        unsigned v;
        memcpy(&v, b + off, 4);
        return v;
    }
};

inline bool info_of(int fd, info_rec* r) {
    int len = sizeof(r->b);
    return getsockopt(fd, SOL_TCP, TCP_INFO_OPT, r->b, &len) == 0 && len == 280;
}

// A socket's state from its own information record (1 established,
// 2 SYN sent, ...), or -1: no search of /proc/net/tcp, which other
// sockets of the boot can make long.
[[maybe_unused]] int tcp_state_of(int fd) {
    info_rec r;
    return info_of(fd, &r) ? (int)r.u8(0) : -1;
}

// A figure of /proc/net/sockstat's TCP line ("tw", "mem", ...), or -1.
inline long sockstat_tcp(const char* key) {
    char buf[512], want[16];
    if (utest_read_file("/proc/net/sockstat", buf, sizeof(buf)) <= 0) return -1;
    snprintf(want, sizeof(want), " %s ", key);
    char* p = strstr(buf, "TCP:");
    p = p ? strstr(p, want) : nullptr;
    return p ? atoi(p + strlen(want)) : -1;
}

inline int sockstat_tw() { return (int)sockstat_tcp("tw"); }

// Waits (up to 5 s) until no orphaned TCP socket is left: a closed socket
// still sending or answering keeps its queues, and their memory, until then.
inline bool tcp_orphans_gone() {
    for (int i = 0; i < 100; i++) {
        if (sockstat_tcp("orphan") == 0) return true;
        usleep(50000);
    }
    return false;
}

inline bool have_stats() { return access("/proc/net/netstat", 0) == 0; }

inline unsigned long long tcpext(const char* name) {
    static char buf[16384];
    if (utest_read_file("/proc/net/netstat", buf, sizeof(buf)) < 0) return ~0ull;
    char* names = strstr(buf, "TcpExt:");
    char* vals = names ? strstr(names + 7, "TcpExt:") : nullptr;
    if (!vals) return ~0ull;
    char* nl = strchr(names, '\n');
    int idx = 0;
    for (char* p = names + 7; p < nl;) {
        while (*p == ' ') p++;
        char* q = p;
        while (*q != ' ' && *q != '\n') q++;
        if ((size_t)(q - p) == strlen(name) && !strncmp(p, name, q - p)) break;
        idx++;
        p = q;
        if (p >= nl) return ~0ull;
    }
    char* v = vals + 7;
    for (int i = 0; i < idx; i++) {
        while (*v == ' ') v++;
        while (*v != ' ' && *v != '\n') v++;
    }
    return strtoull(v, nullptr, 10);
}

// A listener that defers accepting for one second: the client's bare ACK
// is held back and counted, so 100 ms later there is nothing to accept;
// the client's first byte completes the connection. connect_client gives
// the client's descriptor.
template <class Connect>
inline void check_deferred_accept(int lfd, Connect connect_client) {
    CHECK(set_int(lfd, SOL_TCP, 9, 1) == 0 && get_int(lfd, SOL_TCP, 9) == 1);
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    const unsigned long long held = tcpext("TCPDeferAcceptDrop");
    int c = connect_client();
    REQUIRE(c >= 0);
    usleep(100000);
    CHECK_ERR(accept4(lfd, nullptr, nullptr, 0), EAGAIN);
    CHECK(tcpext("TCPDeferAcceptDrop") == held + 1);
    CHECK(write(c, "x", 1) == 1);
    int s = -1;
    for (int i = 0; i < 50 && s < 0; i++) {
        s = accept4(lfd, nullptr, nullptr, 0);
        if (s < 0) usleep(2000);
    }
    char b = 0;
    CHECK(s >= 0 && read(s, &b, 1) == 1 && b == 'x');
    if (s >= 0) close(s);
    close(c);
}

// The level-6 options whose units convert: deferred accept in seconds to
// SYN-ACK time-outs and back, microseconds rounded up to 1 ms ticks.
inline void check_converted_options(int fd) {
    static const struct {
        int name, value, readback;  // readback -22: refused
    } cases[] = {
        {9, 1, 1},         {9, 2, 3},         {9, 4, 7},          {9, 0x7fffffff, 29887}, {9, 0, 0},
        {9, -5, 0},        {45, 1001, 2000},  {45, 1999, 2000},   {45, 2500, 3000},      {45, 200000, 200000},
        {45, 200001, -22}, {45, 1000, -22},   {45, -1000, -22},   {46, 1001, 2000},      {46, 2500, 3000},
        {46, 200001, -22}, {46, 0x7fffffff, -22},
    };
    for (const auto& k : cases) {
        int rc = set_int(fd, SOL_TCP, k.name, k.value) ? -errno : 0;
        int got = rc ? rc : get_int(fd, SOL_TCP, k.name);
        if (got != k.readback) printf("# option %d set to %d reads %d, %d expected\n", k.name, k.value, got, k.readback);
        CHECK(got == k.readback);
    }
}

inline unsigned crc32_of(const unsigned char* p, long n) {
    unsigned c = 0xffffffffu;
    for (long i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & -(c & 1));
    }
    return ~c;
}

// A seeded byte stream: the same seed regenerates the same bytes.
struct stream_gen {
    unsigned s;
    unsigned char next() {
        s = s * 1103515245u + 12345u;
        return (unsigned char)(s >> 16);
    }
};

// Outgoing copies of lo's frames, read from a packet socket; with snap
// set only the first snap bytes of each frame are kept.
template <class Buf>
struct lo_capture_of {
    int fd = -1;
    Buf* cap = nullptr;
    unsigned snap = 0;
    int rcvbuf = 4 << 20;  // a queued frame counts its whole buffer, however little is kept
    bool open_lo() {
        static char idx[16];
        if (utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof(idx) - 1) <= 0) return false;
        fd = socket(17, 3, 0x0003);  // all protocols, raw frames
        link_sockaddr a{};
        a.family = 17;
        a.protocol = 0x0003;
        a.ifindex = atoi(idx);
        setsockopt(fd, SOL_SOCKET, 33, &rcvbuf, sizeof(rcvbuf));  // receive buffer, forced
        return fd >= 0 && bind(fd, &a, sizeof(a)) == 0;
    }
    // Opened into c, emptied to its file header.
    bool open_lo(Buf* c) {
        c->reset();
        cap = c;
        return open_lo();
    }
    // Takes every frame queued now; false when the capture is full.
    bool drain() {
        static unsigned char buf[70000];
        for (;;) {
            link_sockaddr from{};
            int alen = sizeof(from);
            long got = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT_U, &from, &alen);
            if (got < 0) return true;
            unsigned keep = snap && (unsigned)got > snap ? snap : (unsigned)got;
            if (from.pkttype == 4 && !cap->add(buf, keep, 0, (unsigned)got)) return false;
        }
    }
};
using lo_capture = lo_capture_of<capture_buffer<600 * 1024, 1024>>;

struct sock_filter_u {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct sock_fprog_u {
    unsigned short len;
    sock_filter_u* filter;
};

// A filter that drops the given share (per thousand) of what it sees: TCP
// runs it on every segment of a full socket, so on a receiver it drops
// data and on a sender ACKs.  1000 drops everything (an outage).
[[maybe_unused]] int attach_loss(int fd, unsigned per_mille) {
    unsigned threshold = (unsigned)((unsigned long long)per_mille * 0x100000000ull / 1000);
    sock_filter_u prog[] = {
        {0x20, 0, 0, 0xfffff000u + 56},  // A = a pseudo-random word
        {0x35, 0, 1, threshold},         // A >= threshold: keep
        {0x06, 0, 0, 0xffffffffu},
        {0x06, 0, 0, 0},
    };
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u p = per_mille >= 1000 ? sock_fprog_u{1, drop_all} : sock_fprog_u{4, prog};
    return setsockopt(fd, SOL_SOCKET, 26, &p, sizeof(p));  // SO_ATTACH_FILTER
}
[[maybe_unused]] int detach(int fd) {
    int z = 0;
    return setsockopt(fd, SOL_SOCKET, 27, &z, sizeof(z));  // SO_DETACH_FILTER
}

// A TCP segment from 127.0.0.1:sport to 127.0.0.1:dport sent whole from a
// raw socket: header options (a multiple of 4 bytes) and data follow the
// 20-byte header; the data offset is the header's own unless doff_words is
// given, and bad_csum spoils the checksum.
inline long inject_segment(unsigned short sport, unsigned short dport, unsigned seq, unsigned ack, unsigned char flags,
                    unsigned short window, const unsigned char* opts, unsigned optlen, const unsigned char* data,
                    unsigned len, int doff_words = -1, bool bad_csum = false) {
    static unsigned char pkt[2048];
    unsigned thlen = 20 + optlen, total = 20 + thlen + len;
    memset(pkt, 0, 40);
    pkt[0] = 0x45;
    pkt[2] = (unsigned char)(total >> 8);
    pkt[3] = (unsigned char)total;
    pkt[8] = 64;
    pkt[9] = 6;
    unsigned lo = LOOPBACK;
    memcpy(pkt + 12, &lo, 4);
    memcpy(pkt + 16, &lo, 4);
    unsigned char* th = pkt + 20;
    memcpy(th, &sport, 2);  // big-endian machine: host order is network order
    memcpy(th + 2, &dport, 2);
    memcpy(th + 4, &seq, 4);
    memcpy(th + 8, &ack, 4);
    th[12] = (unsigned char)((doff_words >= 0 ? (unsigned)doff_words : thlen / 4) << 4);
    th[13] = flags;
    memcpy(th + 14, &window, 2);
    if (optlen) memcpy(th + 20, opts, optlen);
    if (len) memcpy(th + thlen, data, len);
    unsigned n = thlen + len;
    unsigned sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + n;
    for (unsigned i = 0; i < n; i += 2) sum += (unsigned)th[i] << 8 | (i + 1 < n ? th[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    unsigned short c = (unsigned short)~sum;
    if (bad_csum) c ^= 0x5a5a;
    th[16] = (unsigned char)(c >> 8);
    th[17] = (unsigned char)c;
    int fd = socket(AF_INET, 3, 255);
    sockaddr_in_u to = in_addr(LOOPBACK, 0);
    long r = sendto(fd, pkt, total, 0, &to, sizeof(to));
    close(fd);
    return r;
}

// The aligned time-stamp option (NOP NOP TS) with this value and no echo.
inline void ts_option(unsigned char out[12], unsigned tsval) {
    const unsigned char head[4] = {1, 1, 8, 10};
    memcpy(out, head, 4);
    memcpy(out + 4, &tsval, 4);
    memset(out + 8, 0, 4);
}

} // namespace
