// IPv6 datagram and raw sockets as a program sees them: creation through
// the family's type switch and its refusals, the binding and connect
// rules (scopes, IPv4-mapped addresses, the IPv6-only switch), UDP
// exchanges over ::1 and from an IPv4 peer, echo answers and port
// unreachable errors, the raw checksum option, reject routes, and the
// /proc/net files of the sockets.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

extern "C" {
int setgid(unsigned g);
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_IPV6 = 41;
constexpr int MSG_DONTWAIT = 0x40, MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_ERRQUEUE = 0x2000;
constexpr int IPV6_V6ONLY = 26, IPV6_RECVERR = 25, IPV6_CHECKSUM = 7, IPV6_UNICAST_HOPS = 16;
constexpr int IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50;

struct in6 {
    unsigned char b[16];
};

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    in6 addr;
    unsigned scope;
};

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

in6 v6(const char* text) {
    // "x:x::x" forms with one "::" at most.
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

sockaddr_in6_u sa6(const char* text, unsigned short port, unsigned scope = 0) {
    sockaddr_in6_u s{};
    s.family = AF_INET6;
    s.port = port;  // big-endian machine: host order is network order
    s.addr = v6(text);
    s.scope = scope;
    return s;
}

bool same(const in6& a, const in6& b) { return !memcmp(a.b, b.b, 16); }

void lo_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

// A named counter of /proc/net/snmp6.
long long snmp6(const char* name) {
    static char text[16384];
    long n = utest_read_file("/proc/net/snmp6", text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    size_t len = strlen(name);
    for (char* p = text; (p = strstr(p, name)); p++)
        if ((p == text || p[-1] == '\n') && (p[len] == ' ' || p[len] == '\t')) return strtoll(p + len, nullptr, 10);
    return -1;
}

int udp6(const char* addr, unsigned short port) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in6_u a = sa6(addr, port);
    if (bind(fd, &a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

struct ext_err {
    unsigned err;
    unsigned char origin, type, code, pad;
    unsigned info, data;
};

// Reads one error-queue entry: its extended error.
bool read_error(int fd, ext_err* ee) {
    unsigned char buf[256];
    alignas(8) unsigned char control[256];
    iovec_u iov = {buf, sizeof(buf)};
    sockaddr_in6_u from{};
    msghdr_u m = {&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    for (unsigned off = 0; off + 12 <= m.controllen;) {
        unsigned len, level, type;
        memcpy(&len, control + off, 4);
        memcpy(&level, control + off + 4, 4);
        memcpy(&type, control + off + 8, 4);
        if (level == 41 && type == 25 && len >= 12 + sizeof(ext_err)) {
            memcpy(ee, control + off + 12, sizeof(*ee));
            return true;
        }
        if (len < 12) break;
        off += (len + 3) & ~3u;
    }
    return false;
}

bool wait_readable(int fd) {
    for (int i = 0; i < 200; i++) {
        unsigned char b;
        if (recvfrom(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) >= 0) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace

UTEST(ipv6_udp, creation_refusals) {
    lo_up();
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 6), EPROTONOSUPPORT);
    static char log[256];
    long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
    if (n >= 0) log[n] = 0;
    CHECK(n > 0 && !strcmp(log, "net-pf-10-proto-6-type-2\nnet-pf-10-proto-6\n"));
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 263), EINVAL);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    int v = 0, len = 4;
    CHECK(getsockopt(fd, 1, 38, &v, &len) == 0 && v == 17);
    sockaddr_in6_u a{};
    len = sizeof(a);
    CHECK(getsockname(fd, &a, &len) == 0 && len == 28 && a.family == AF_INET6 && a.port == 0);
    len = sizeof(a);
    CHECK_ERR(getpeername(fd, &a, &len), ENOTCONN);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) || setuid(1000)) _exit(2);
        _exit(socket(AF_INET6, SOCK_RAW, 58) == -1 && errno == EPERM ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(ipv6_udp, binding_and_connect_rules) {
    lo_up();
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    sockaddr_in6_u ll = sa6("fe80::1", 0);
    CHECK_ERR(bind(fd, &ll, sizeof(ll)), EINVAL);
    int one = 1, zero = 0, v, len;
    CHECK(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, 4) == 0);
    sockaddr_in6_u mapped = sa6("::ffff:7f00:1", 4000);
    CHECK_ERR(bind(fd, &mapped, sizeof(mapped)), EINVAL);
    sockaddr_in6_u any = sa6("::", 0);
    CHECK(bind(fd, &any, sizeof(any)) == 0);
    CHECK_ERR(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, 4), EINVAL);
    CHECK_ERR(sendto(fd, "x", 1, 0, &mapped, sizeof(mapped)), ENETUNREACH);
    close(fd);
    // Connecting to :: reaches ::1; a link-local peer needs a scope.
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u to = sa6("::", 5000);
    CHECK(connect(fd, &to, sizeof(to)) == 0);
    sockaddr_in6_u peer{};
    len = sizeof(peer);
    CHECK(getpeername(fd, &peer, &len) == 0 && same(peer.addr, v6("::1")) && peer.port == 5000);
    close(fd);
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u llpeer = sa6("fe80::1", 5000);
    CHECK_ERR(connect(fd, &llpeer, sizeof(llpeer)), EINVAL);
    close(fd);
    // A bind refused for a taken port keeps the IPv6-only setting.
    int a1 = udp6("::1", 4100);
    REQUIRE(a1 >= 0);
    int b = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_V6ONLY, &one, 4) == 0);
    sockaddr_in6_u again = sa6("::", 4100);
    CHECK_ERR(bind(b, &again, sizeof(again)), EADDRINUSE);
    v = -1;
    len = 4;
    CHECK(getsockopt(b, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len) == 0 && v == 1);
    close(b);
    close(a1);
}

UTEST(ipv6_udp, datagrams_over_loopback) {
    lo_up();
    int rx = udp6("::", 4200);
    int tx = udp6("::1", 0);
    REQUIRE(rx >= 0 && tx >= 0);
    sockaddr_in6_u to = sa6("::1", 4200);
    static unsigned char out[65000], in[65536];
    const unsigned sizes[] = {0, 1, 1232, 1400, 9000, 65000};
    for (unsigned size : sizes) {
        for (unsigned i = 0; i < size; i++) out[i] = (unsigned char)(i * 7 + size);
        CHECK(sendto(tx, out, size, 0, &to, sizeof(to)) == (long)size);
        sockaddr_in6_u from{};
        int flen = sizeof(from);
        long n = recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, &from, &flen);
        CHECK(n == (long)size && !memcmp(in, out, size));
        CHECK(flen == 28 && from.family == AF_INET6 && same(from.addr, v6("::1")));
    }
    // Peeking leaves the datagram; a short buffer truncates it.
    CHECK(sendto(tx, "abcdef", 6, 0, &to, sizeof(to)) == 6);
    char buf[8];
    CHECK(recvfrom(rx, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 6);
    CHECK(recvfrom(rx, buf, 3, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr) == 6 && !memcmp(buf, "abc", 3));
    CHECK_ERR(recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    // An IPv4 peer reaches the dual-stack socket from ::ffff:127.0.0.1.
    int v4 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u to4 = {(unsigned short)AF_INET, 4200, 0x7f000001u, {}};
    CHECK(sendto(v4, "four", 4, 0, &to4, sizeof(to4)) == 4);
    sockaddr_in6_u from{};
    int flen = sizeof(from);
    CHECK(recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from, &flen) == 4 && !memcmp(buf, "four", 4));
    CHECK(same(from.addr, v6("::ffff:7f00:1")));
    // And the dual-stack socket answers it over IPv4.
    sockaddr_in_u me4{};
    int mlen = sizeof(me4);
    getsockname(v4, &me4, &mlen);
    sockaddr_in6_u back = from;
    CHECK(sendto(rx, "back", 4, 0, &back, sizeof(back)) == 4);
    CHECK(recvfrom(v4, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 4 && !memcmp(buf, "back", 4));
    close(v4);
    // The hop limit of a send comes back as a control message.
    int one = 1, hops = 7;
    CHECK(setsockopt(rx, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, 4) == 0);
    CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, 4) == 0);
    CHECK(sendto(tx, "h", 1, 0, &to, sizeof(to)) == 1);
    alignas(8) unsigned char control[64];
    iovec_u iov = {buf, sizeof(buf)};
    msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    CHECK(recvmsg(rx, &m, MSG_DONTWAIT) == 1);
    unsigned clen, level, type;
    int value = 0;
    memcpy(&clen, control, 4);
    memcpy(&level, control + 4, 4);
    memcpy(&type, control + 8, 4);
    memcpy(&value, control + 12, 4);
    CHECK(m.controllen >= 16 && level == 41 && type == IPV6_HOPLIMIT && value == 7);
    close(rx);
    close(tx);
}

UTEST(ipv6_udp, errors_and_answers) {
    lo_up();
    // A closed port answers with port unreachable.
    long long noports = snmp6("Udp6NoPorts");
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &one, 4) == 0);
    sockaddr_in6_u closed = sa6("::1", 4999);
    CHECK(connect(s, &closed, sizeof(closed)) == 0);
    CHECK(sendto(s, "x", 1, 0, nullptr, 0) == 1);
    ext_err ee{};
    bool got = false;
    for (int i = 0; i < 100 && !got; i++) {
        got = read_error(s, &ee);
        if (!got) usleep(1000);
    }
    CHECK(got && ee.err == ECONNREFUSED && ee.origin == 3 && ee.type == 1 && ee.code == 4);
    CHECK(snmp6("Udp6NoPorts") == noports + 1);
    close(s);
    // Echo requests to ::1 come back with their payload.
    int r = socket(AF_INET6, SOCK_RAW, 58);
    REQUIRE(r >= 0);
    unsigned char req[8 + 32] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
    for (int i = 0; i < 32; i++) req[8 + i] = (unsigned char)i;
    sockaddr_in6_u lo = sa6("::1", 0);
    CHECK(sendto(r, req, sizeof(req), 0, &lo, sizeof(lo)) == (long)sizeof(req));
    unsigned char in[128];
    bool replied = false;
    for (int i = 0; i < 4; i++) {
        long n = recvfrom(r, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
        if (n == (long)sizeof(req) && in[0] == 129 && !memcmp(in + 4, req + 4, 36)) replied = true;
    }
    CHECK(replied);
    // Not with echo_ignore_all.
    CHECK(utest_write_file("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1") == 0);
    CHECK(sendto(r, req, sizeof(req), 0, &lo, sizeof(lo)) == (long)sizeof(req));
    replied = false;
    for (int i = 0; i < 4; i++) {
        long n = recvfrom(r, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
        if (n > 0 && in[0] == 129) replied = true;
    }
    CHECK(!replied);
    CHECK(utest_write_file("/proc/sys/net/ipv6/icmp/echo_ignore_all", "0") == 0);
    // The checksum offset of a raw socket must be even.
    int raw = socket(AF_INET6, SOCK_RAW, 253);
    int three = 3, two = 2;
    CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &three, 4), EINVAL);
    CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &two, 4) == 0);
    close(raw);
    close(r);
}

UTEST(ipv6_udp, reject_route_and_files) {
    lo_up();
    // 2001:db8::1/64 on lo: its prefix route on lo is a reject route.
    struct {
        in6 addr;
        unsigned plen;
        int ifindex;
    } req{v6("2001:db8::1"), 64, 1};
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(ioctl(ctl, 0x8916, &req) == 0);
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &one, 4) == 0);
    sockaddr_in6_u far = sa6("2001:db8::5", 7000);
    CHECK(sendto(s, "x", 1, 0, &far, sizeof(far)) == 1);
    ext_err ee{};
    bool got = false;
    for (int i = 0; i < 100 && !got; i++) {
        got = read_error(s, &ee);
        if (!got) usleep(1000);
    }
    CHECK(got && ee.origin == 3 && ee.type == 1 && ee.code == 0 && ee.err == ENETUNREACH);
    // The added address answers as a local one.
    int rx = udp6("2001:db8::1", 4300);
    CHECK(rx >= 0);
    sockaddr_in6_u to = sa6("2001:db8::1", 4300);
    CHECK(sendto(s, "y", 1, 0, &to, sizeof(to)) == 1);
    sockaddr_in6_u from{};
    int flen = sizeof(from);
    char buf[4];
    CHECK(recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from, &flen) == 1 && same(from.addr, v6("2001:db8::1")));
    static char text[4096];
    CHECK(utest_read_file("/proc/net/udp6", text, sizeof(text)) > 0 &&
          !strncmp(text, "  sl  local_address                         remote_address                        st ", 85));
    CHECK(strstr(text, "20010DB8000000000000000000000001:10CC") != nullptr);
    int raw = socket(AF_INET6, SOCK_RAW, 58);
    CHECK(utest_read_file("/proc/net/raw6", text, sizeof(text)) > 0 && !strncmp(text, "  sl  local_address", 19));
    CHECK(strstr(text, ":003A 00000000000000000000000000000000:0000 07") != nullptr);
    CHECK(utest_read_file("/proc/net/sockstat6", text, sizeof(text)) > 0 && strstr(text, "UDP6: inuse ") &&
          strstr(text, "RAW6: inuse 1"));
    close(raw);
    close(rx);
    close(s);
    CHECK(ioctl(ctl, 0x8936, &req) == 0);
    close(ctl);
}
