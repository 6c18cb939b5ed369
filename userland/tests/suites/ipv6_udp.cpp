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

#include "capture.h"
#include "inet6.h"
#include "rtnl_msg.h"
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
constexpr int IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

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

// The injected frames of tests/user/ipv6_frames.py.
struct frame_file {
    static constexpr unsigned kMax = 64;
    unsigned char data[32768];
    unsigned count = 0;
    const unsigned char* frame[kMax];
    unsigned len[kMax];
    bool load() {
        long size = utest_read_file("/test/ipv6_frames.bin", (char*)data, sizeof(data));
        if (size <= 4) return false;
        count = (unsigned)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3];
        unsigned at = 4;
        for (unsigned i = 0; i < count && i < kMax; i++) {
            len[i] = (unsigned)data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
            frame[i] = data + at + 4;
            at += 4 + len[i];
        }
        return count <= kMax && at <= (unsigned)size;
    }
};

// A packet socket on lo that sends frames.
int injector(link_sockaddr* ll) {
    int inj = socket(17, 3, 0);
    *ll = link_sockaddr{};
    ll->family = 17;
    ll->ifindex = 1;
    if (inj < 0 || bind(inj, ll, sizeof(*ll))) return -1;
    return inj;
}

// lo up with the frames loaded, and the sockets of a run that injects them:
// the UDP receiver on ::1 port 6000, a raw ICMPv6 socket for the answers
// and the injector. False when one is missing.
bool injection_run(frame_file* ff, int* rx, int* icmp, int* inj, link_sockaddr* ll) {
    lo_up();
    if (!ff->load()) return false;
    *rx = udp6("::1", 6000);
    *icmp = socket(AF_INET6, SOCK_RAW, 58);
    *inj = injector(ll);
    return *rx >= 0 && *icmp >= 0 && *inj >= 0;
}

// The route query of a destination: flags, MTU metric and time to expiry.
struct route_answer {
    int err;
    unsigned flags, mtu;
    int expires;
};

route_answer route_of(const in6& a) {
    using namespace rtnl;
    route_answer out{1000, 0, 0, 0};
    int fd = open_socket();
    if (fd < 0) return out;
    req r(26, NLM_F_ACK, 12);
    unsigned char* m = (unsigned char*)r.fixed();
    m[0] = 10;
    m[1] = 128;
    r.put(1, a.b, 16);
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    const nlmsghdr* h = (const nlmsghdr*)rx;
    if (n >= 28 && h->type == 24) {
        out.err = 0;
        memcpy(&out.flags, rx + 16 + 8, 4);
        msg_view v(h, 12);
        const char* mx = v.data(8);
        for (int off = 0; mx && off + 8 <= v.len(8);) {
            const nlattr_u* x = (const nlattr_u*)(mx + off);
            if (x->type == 2) memcpy(&out.mtu, mx + off + 4, 4);
            off += (x->len + 3) & ~3;
        }
        if (v.len(12) >= 12) memcpy(&out.expires, v.data(12) + 8, 4);
    } else if (n >= 20 && h->type == 2) {
        out.err = *(const int*)(rx + 16);
    }
    close(fd);
    return out;
}

// Binds a datagram socket to a just-added address once it is usable
// (duplicate-address detection ends at once on lo, in the work queue).
int udp6_when_usable(const char* addr, unsigned short port) {
    for (int i = 0; i < 500; i++) {
        int fd = udp6(addr, port);
        if (fd >= 0) return fd;
        usleep(1000);
    }
    return -1;
}

// The bytes of an n-byte datagram of the capture case.
void fill(unsigned char* p, int n) {
    for (int i = 0; i < n; i++) p[i] = (unsigned char)(n + i * 7 + (i >> 8));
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

// IPv6 sockets sharing a port on ::1 split the datagrams by flow: each
// sender keeps to one member, and every member gets some.
UTEST(ipv6_udp, port_sharing_group_splits_flows) {
    lo_up();
    // Enough flows that no member is left out by chance.
    constexpr int SOL_SOCKET_ = 1, SO_REUSEPORT = 15, kMembers = 3, kSenders = 48;
    int member[kMembers], one = 1;
    sockaddr_in6_u a = sa6("::1", 5020);
    for (int& m : member) {
        m = socket(AF_INET6, SOCK_DGRAM, 0);
        REQUIRE(m >= 0 && setsockopt(m, SOL_SOCKET_, SO_REUSEPORT, &one, 4) == 0);
        REQUIRE(bind(m, &a, sizeof(a)) == 0);
    }
    int got[kMembers] = {};
    bool steady = true;
    for (int i = 0; i < kSenders; i++) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        int first = -1;
        for (int k = 0; k < 3; k++) {
            CHECK(sendto(s, "x", 1, 0, &a, sizeof(a)) == 1);
            int where = -1;
            char c;
            for (int j = 0; j < kMembers; j++)
                if (recvfrom(member[j], &c, 1, MSG_DONTWAIT, nullptr, nullptr) == 1) where = j;
            CHECK(where >= 0);
            if (first < 0) first = where;
            steady &= where == first;
            if (where >= 0) got[where]++;
        }
        close(s);
    }
    CHECK(steady);
    for (int n : got) CHECK(n > 0);
    for (int m : member) close(m);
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
    // The rate-limited types: every error but packet too big, as ranges.
    char mask[64] = {};
    CHECK(utest_read_file("/proc/sys/net/ipv6/icmp/ratemask", mask, sizeof(mask)) > 0 &&
          !strcmp(mask, "0-1,3-127\n"));
    CHECK(utest_write_file("/proc/sys/net/ipv6/icmp/ratemask", "1,3-4,128") == 0);
    CHECK(utest_read_file("/proc/sys/net/ipv6/icmp/ratemask", mask, sizeof(mask)) > 0 &&
          !strcmp(mask, "1,3-4,128\n"));
    CHECK(utest_write_file("/proc/sys/net/ipv6/icmp/ratemask", "0-1,3-127") == 0);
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
    int rx = udp6_when_usable("2001:db8::1", 4300);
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
    // Deletion needs the prefix length the address has; lo is no 6-in-4
    // tunnel, which alone takes a destination address.
    req.plen = 48;
    CHECK_ERR(ioctl(ctl, 0x8936, &req), EADDRNOTAVAIL);
    req.plen = 64;
    CHECK_ERR(ioctl(ctl, 0x8918, &req), ENODEV);
    CHECK(ioctl(ctl, 0x8936, &req) == 0);
    CHECK_ERR(ioctl(ctl, 0x8936, &req), EADDRNOTAVAIL);
    close(ctl);
}

// The exchange as it leaves on lo, captured by a packet socket and judged
// by tshark on the host (tests/user/packet_capture.py udp6-lo): datagrams
// at MTU 1500, a corked one, an echo and its answer, and at MTU 1280 a
// datagram in fragments of at most 1280 bytes, then the next one.
UTEST(ipv6_udp, exchange_captured_on_lo) {
    lo_up();
    REQUIRE(set_lo_mtu(1500) == 0);
    int cap_fd = socket(17, 3, 0x0003);
    link_sockaddr ll{};
    ll.family = 17;
    ll.protocol = 0x0003;
    ll.ifindex = 1;
    REQUIRE(cap_fd >= 0 && bind(cap_fd, &ll, sizeof(ll)) == 0);
    int one = 1;
    CHECK(setsockopt(cap_fd, 263, 8, &one, 4) == 0);
    int a = udp6("::1", 5004);
    int b = udp6("::1", 5005);
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_in6_u to = sa6("::1", 5004);
    static unsigned char out[3000], in[4000];
    static const int sizes[] = {1, 100, 1452};
    for (int n : sizes) {
        fill(out, n);
        CHECK(sendto(b, out, (unsigned long)n, 0, &to, sizeof(to)) == n);
        CHECK(recvfrom(a, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) == n && !memcmp(in, out, (size_t)n));
    }
    CHECK(sendto(b, "ab", 2, 0x8000, &to, sizeof(to)) == 2);
    CHECK(sendto(b, "cd", 2, 0, &to, sizeof(to)) == 2);
    CHECK(recvfrom(a, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) == 4 && !memcmp(in, "abcd", 4));
    int r = socket(AF_INET6, SOCK_RAW, 58);
    unsigned char req[8 + 16] = {128, 0, 0, 0, 0xbe, 0xef, 0, 9};
    sockaddr_in6_u lo = sa6("::1", 0);
    CHECK(sendto(r, req, sizeof(req), 0, &lo, sizeof(lo)) == (long)sizeof(req));
    close(r);
    REQUIRE(set_lo_mtu(1280) == 0);
    long long oks = snmp6("Ip6ReasmOKs");
    static const int big_sizes[] = {3000, 1400};
    for (int n : big_sizes) {
        fill(out, n);
        CHECK(sendto(b, out, (unsigned long)n, 0, &to, sizeof(to)) == n);
        long got = recvfrom(a, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
        if (got != n)
            printf("# %d bytes: got %ld; reassembly %lld requests %lld fails %lld\n", n, got, snmp6("Ip6ReasmOKs"),
                   snmp6("Ip6ReasmReqds"), snmp6("Ip6ReasmFails"));
        CHECK(got == n && !memcmp(in, out, (size_t)n));
    }
    CHECK(snmp6("Ip6ReasmOKs") == oks + 2);
    fill(out, 1232);
    // With don't-fragment the datagram must fit: 1232 bytes do, 1233 not.
    CHECK(setsockopt(b, IPPROTO_IPV6, 62, &one, 4) == 0);
    CHECK(sendto(b, out, 1232, 0, &to, sizeof(to)) == 1232);
    CHECK(recvfrom(a, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) == 1232);
    // A socket that asks for path-MTU reports reads one of 1280 (type 61).
    CHECK(setsockopt(b, IPPROTO_IPV6, 60, &one, 4) == 0);
    CHECK_ERR(sendto(b, out, 1233, 0, &to, sizeof(to)), EMSGSIZE);
    {
        alignas(8) unsigned char control[64];
        char buf[8];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
        CHECK(recvmsg(b, &m, MSG_DONTWAIT) == 0);
        unsigned level = 0, type = 0, mtu = 0;
        memcpy(&level, control + 4, 4);
        memcpy(&type, control + 8, 4);
        memcpy(&mtu, control + 12 + 28, 4);
        CHECK(m.controllen >= 12 + 32 && level == 41 && type == 61 && mtu == 1280);
    }
    static capture_file cap;
    CHECK(capture_outgoing(cap, cap_fd));
    CHECK(cap.frames == 12);
    cap.print("udp6-lo");
    CHECK(set_lo_mtu(65536) == 0);
    close(cap_fd);
    close(a);
    close(b);
}

namespace {

// An ICMPv6 message read from a raw socket kept in cap as a frame for the
// judge: link header, IPv6 header ::1 -> ::1, the message.
bool capture_answer(capture_file* cap, const unsigned char* msg, unsigned n) {
    static unsigned char f[14 + 40 + 2048];
    memset(f, 0, 14 + 40);
    f[12] = 0x86;
    f[13] = 0xdd;
    f[14] = 0x60;
    f[18] = (unsigned char)(n >> 8);
    f[19] = (unsigned char)n;
    f[20] = 58;
    f[21] = 64;
    f[14 + 8 + 15] = 1;
    f[14 + 24 + 15] = 1;
    memcpy(f + 54, msg, n);
    return cap->add(f, 54 + n, 0);
}

}  // namespace

// Packets with extension headers built by scapy (tests/user/ipv6_frames.py)
// are injected to ::1 on lo: what is delivered, what is dropped with which
// counter, and the ICMPv6 answers, which tshark reads on the host.
UTEST(ipv6_udp, extension_headers_received) {
    static frame_file ff;
    int rx, icmp, inj;
    link_sockaddr ll;
    REQUIRE(injection_run(&ff, &rx, &icmp, &inj, &ll));
    // What each frame does: delivered, the counter that grows, the answer.
    struct expect {
        bool delivered;
        const char* counter;
        int type, code, pointer;
    };
    static const expect table[] = {
        {true, nullptr, 0, 0, 0},                 // 7 Pad1
        {false, "Ip6InHdrErrors", 0, 0, 0},       // 8 Pad1
        {false, "Ip6InHdrErrors", 0, 0, 0},       // nonzero PadN
        {false, "Ip6InHdrErrors", 0, 0, 0},       // nine router alerts
        {false, "Ip6InHdrErrors", 4, 2, 42},      // option 0x80
        {false, "Ip6InHdrErrors", 0, 0, 0},       // option 0x40
        {true, nullptr, 0, 0, 0},                 // option 0x1e
        {false, "Ip6InHdrErrors", 4, 0, 44},      // jumbo 65535
        {false, "Ip6InHdrErrors", 4, 0, 42},      // type 0, one segment left
        {true, nullptr, 0, 0, 0},                 // type 0, none left
        {true, nullptr, 0, 0, 0},                 // 12 destination headers
        {false, "Ip6InDiscards", 0, 0, 0},        // 13
        {true, nullptr, 0, 0, 0},                 // hop-by-hop and 11
        {false, "Ip6InDiscards", 0, 0, 0},        // hop-by-hop and 12
        {false, "Ip6InUnknownProtos", 4, 1, 6},   // next header 253
        {false, "Ip6InUnknownProtos", 4, 1, 6},   // the same, 2000 bytes
    };
    const unsigned count = sizeof(table) / sizeof(table[0]);
    REQUIRE(ff.count >= count);
    static capture_file cap;
    for (unsigned i = 0; i < count; i++) {
        unsigned len = ff.len[i];
        const unsigned char* frame = ff.frame[i];
        const expect& e = table[i];
        long long before = e.counter ? snmp6(e.counter) : 0;
        CHECK(sendto(inj, frame, len, 0, &ll, sizeof(ll)) == (long)len);
        char buf[16];
        long n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
        char want[8];
        snprintf(want, sizeof(want), "case%02u", i);
        if (e.delivered) {
            if (n != 6 || memcmp(buf, want, 6)) printf("# frame %u not delivered\n", i);
            CHECK(n == 6 && !memcmp(buf, want, 6));
        } else {
            if (n >= 0) printf("# frame %u delivered\n", i);
            CHECK(n < 0);
        }
        if (e.counter) {
            long long after = snmp6(e.counter);
            if (after != before + 1) printf("# frame %u: %s %lld -> %lld\n", i, e.counter, before, after);
            CHECK(after == before + 1);
        }
        // The answers (and our own echoes of nothing else) on the raw socket.
        static unsigned char in[2048];
        bool answered = false;
        for (;;) {
            long got = recvfrom(icmp, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
            if (got < 0) break;
            if (in[0] >= 128) continue;
            answered = true;
            unsigned ptr = (unsigned)in[4] << 24 | in[5] << 16 | in[6] << 8 | in[7];
            if (in[0] != e.type || in[1] != e.code || (int)ptr != e.pointer)
                printf("# frame %u: answer %u/%u pointer %u\n", i, in[0], in[1], ptr);
            CHECK(in[0] == e.type && in[1] == e.code && (int)ptr == e.pointer);
            CHECK(capture_answer(&cap, in, (unsigned)got));
        }
        if (answered != (e.type != 0)) printf("# frame %u: answered %d\n", i, answered);
        CHECK(answered == (e.type != 0));
    }
    cap.print("ipv6-exthdr");
    close(inj);
    close(icmp);
    close(rx);
}

namespace {

// The answers to injected frames on a raw ICMPv6 socket: errors only, each
// kept as a frame of a capture for the judge. The number seen, the last one's
// type, code and pointer.
struct icmp_answers {
    int n, type, code;
    unsigned pointer;
};

icmp_answers read_answers(int icmp, capture_file* cap) {
    icmp_answers a = {0, -1, -1, 0};
    static unsigned char in[2048];
    for (;;) {
        long got = recvfrom(icmp, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
        if (got < 0) break;
        if (in[0] >= 128) continue;
        a.n++;
        a.type = in[0];
        a.code = in[1];
        a.pointer = (unsigned)in[4] << 24 | in[5] << 16 | in[6] << 8 | in[7];
        capture_answer(cap, in, (unsigned)got);
    }
    return a;
}

// The IPv6 control message of a type in a received control area, or -1.
int cmsg_int(const unsigned char* control, unsigned long len, unsigned want) {
    for (unsigned long off = 0; off + 16 <= len;) {
        unsigned clen, level, type;
        int value;
        memcpy(&clen, control + off, 4);
        memcpy(&level, control + off + 4, 4);
        memcpy(&type, control + off + 8, 4);
        memcpy(&value, control + off + 12, 4);
        if (clen < 16) break;
        if (level == 41 && type == want) return value;
        off += (clen + 7) & ~7u;
    }
    return -1;
}

}  // namespace

// Injected fragment sets of UDP datagrams to ::1 (frames 32 on): what is
// delivered whole, what is refused with which answer and counter, the ECN
// of the pieces, the time-out of an incomplete set and the thresholds.
UTEST(ipv6_udp, fragment_sets_reassembled_or_refused) {
    static frame_file ff;
    int rx, icmp, inj;
    link_sockaddr ll;
    REQUIRE(injection_run(&ff, &rx, &icmp, &inj, &ll));
    constexpr int IPV6_RECVTCLASS = 66, IPV6_TCLASS = 67, IPV6_RECVFRAGSIZE = 77, IPV6_FRAGSIZE = 77;
    int one = 1;
    CHECK(setsockopt(rx, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, 4) == 0);
    CHECK(setsockopt(rx, IPPROTO_IPV6, IPV6_RECVFRAGSIZE, &one, 4) == 0);
    CHECK(utest_write_file("/proc/sys/net/ipv6/ip6frag_time", "2") == 0);
    struct set {
        unsigned frames;
        long delivered;  // data bytes, or 0
        const char* counter;
        int type, code, pointer;
    };
    static const set sets[] = {
        {1, 6, "Ip6ReasmOKs", 0, 0, 0},               // 0 atomic
        {3, 1000, "Ip6ReasmOKs", 0, 0, 0},            // 1 in order
        {3, 1000, "Ip6ReasmOKs", 0, 0, 0},            // 2 reversed
        {3, 1000, "Ip6ReasmOKs", 0, 0, 0},            // 3 shuffled
        {4, 1000, "Ip6ReasmOKs", 0, 0, 0},            // 4 first piece twice
        {2, 0, "Ip6ReasmFails", 0, 0, 0},             // 5 half overlap
        {1, 0, "Ip6InHdrErrors", 4, 0, 48},           // 6 second fragment header
        {1, 0, "Ip6ReasmFails", 4, 0, 4},             // 7 1001 bytes, not last
        {1, 0, "Ip6ReasmFails", 4, 0, 42},            // 8 past 65535
        {1, 0, "Ip6InHdrErrors", 4, 3, 0},            // 9 10 bytes of TCP
        {3, 1000, "Ip6ReasmOKs", 0, 0, 0},            // 10 ECT(0), ECT(0), CE
        {2, 0, "Ip6ReasmFails", 0, 0, 0},             // 11 Not-ECT, ECT(0)
    };
    static capture_file cap;
    unsigned at = 32;
    static unsigned char buf[1100];
    for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
        const set& e = sets[i];
        REQUIRE(at + e.frames <= ff.count);
        long long before = snmp6(e.counter);
        for (unsigned k = 0; k < e.frames; k++, at++)
            CHECK(sendto(inj, ff.frame[at], ff.len[at], 0, &ll, sizeof(ll)) == (long)ff.len[at]);
        alignas(8) unsigned char control[128];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
        long n = recvmsg(rx, &m, MSG_DONTWAIT);
        char want[8];
        snprintf(want, sizeof(want), "frag%02u", i);
        if (n != e.delivered && !(n < 0 && !e.delivered)) printf("# set %u: received %ld\n", i, n);
        if (e.delivered) {
            CHECK(n == e.delivered && !memcmp(buf, want, 6));
            // The atomic fragment's size: its payload and the IPv6 header.
            if (i == 0) CHECK(cmsg_int(control, m.controllen, IPV6_FRAGSIZE) == 40 + 8 + 8 + 6);
            if (i == 10) CHECK((cmsg_int(control, m.controllen, IPV6_TCLASS) & 3) == 3);
        } else {
            CHECK(n < 0);
        }
        long long after = snmp6(e.counter);
        if (after != before + 1) printf("# set %u: %s %lld -> %lld\n", i, e.counter, before, after);
        CHECK(after == before + 1);
        icmp_answers a = read_answers(icmp, &cap);
        if (a.n != (e.type ? 1 : 0) || (e.type && (a.type != e.type || a.code != e.code || (int)a.pointer != e.pointer)))
            printf("# set %u: %d answers, last %d/%d pointer %u\n", i, a.n, a.type, a.code, a.pointer);
        CHECK(a.n == (e.type ? 1 : 0));
        if (e.type) CHECK(a.type == e.type && a.code == e.code && (int)a.pointer == e.pointer);
    }
    // A set without its last piece and one without its first: after the
    // time-out both count, the first one alone draws time exceeded code 1.
    long long timeouts = snmp6("Ip6ReasmTimeout");
    for (unsigned k = 0; k < 2; k++, at++)
        CHECK(sendto(inj, ff.frame[at], ff.len[at], 0, &ll, sizeof(ll)) == (long)ff.len[at]);
    CHECK(read_answers(icmp, &cap).n == 0);
    sleep(3);
    icmp_answers a = read_answers(icmp, &cap);
    CHECK(a.n == 1 && a.type == 3 && a.code == 1);
    CHECK(snmp6("Ip6ReasmTimeout") == timeouts + 2);
    cap.print("ipv6-reasm");
    CHECK(utest_write_file("/proc/sys/net/ipv6/ip6frag_time", "60") == 0);
    // The high threshold may not go under the low one.
    CHECK(utest_write_once("/proc/sys/net/ipv6/ip6frag_high_thresh", "1048576") == -EINVAL);
    close(inj);
    close(icmp);
    close(rx);
}

// A seeded stream of sends from ::1, from an added address and from an
// IPv4 peer to one dual-stack socket: plain, MSG_MORE pieces, UDP_CORK,
// UDP_SEGMENT, received with MSG_PEEK first or truncated with MSG_TRUNC;
// each datagram arrives once, exact, from its sender's address.
UTEST(ipv6_udp, seeded_stream_against_a_model) {
    lo_up();
    struct {
        in6 addr;
        unsigned plen;
        int ifindex;
    } req{v6("2001:db8::1"), 64, 1};
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    REQUIRE(ioctl(ctl, 0x8916, &req) == 0);
    int rx = udp6("::", 7000);
    int tx6 = udp6("::1", 7001);
    int txa = udp6_when_usable("2001:db8::1", 7002);
    int tx4 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u b4 = {(unsigned short)AF_INET, 7003, 0x7f000001u, {}};
    REQUIRE(rx >= 0 && tx6 >= 0 && txa >= 0 && tx4 >= 0 && bind(tx4, &b4, sizeof(b4)) == 0);
    int big = 1 << 20;
    setsockopt(rx, 1, 8, &big, 4);
    // Segment sizes are checked first: 129 segments are too many.
    static unsigned char out[65000], in[65536];
    sockaddr_in6_u to = sa6("::1", 7000);
    unsigned short gso = 100;
    alignas(8) unsigned char ctlbuf[16] = {};
    unsigned clen = 14, lvl = 17, typ = 103;
    memcpy(ctlbuf, &clen, 4);
    memcpy(ctlbuf + 4, &lvl, 4);
    memcpy(ctlbuf + 8, &typ, 4);
    memcpy(ctlbuf + 12, &gso, 2);
    iovec_u iov = {out, 12900};
    msghdr_u m = {&to, sizeof(to), &iov, 1, ctlbuf, 16, 0};
    CHECK_ERR(sendmsg(tx6, &m, 0), EINVAL);
    iov.len = 12800;
    CHECK(sendmsg(tx6, &m, 0) == 12800);
    for (int i = 0; i < 128; i++) CHECK(recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) == 100);
    CHECK_ERR(recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    const int senders[3] = {tx6, txa, tx4};
    const char* from_addr[3] = {"::1", "2001:db8::1", "::ffff:7f00:1"};
    const unsigned short from_port[3] = {7001, 7002, 7003};
    sockaddr_in_u to4 = {(unsigned short)AF_INET, 7000, 0x7f000001u, {}};
    unsigned seed = 20261228;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int bad = 0;
    for (int step = 0; step < 3000 && bad < 5; step++) {
        int s = (int)rnd(3);
        unsigned pick = rnd(100);
        unsigned size = pick < 70 ? rnd(1501) : pick < 95 ? rnd(9001) : rnd(65001);
        for (unsigned i = 0; i < size; i++) out[i] = (unsigned char)(i * 13 + step);
        const void* dest = s == 2 ? (const void*)&to4 : (const void*)&to;
        int dlen = s == 2 ? (int)sizeof(to4) : (int)sizeof(to);
        unsigned mode = rnd(4);
        unsigned expect_count = 1, seg = 0;
        if (mode == 0 || size < 2) {
            if (sendto(senders[s], out, size, 0, dest, dlen) != (long)size) bad++;
        } else if (mode == 1) {
            unsigned cut = rnd(size);
            if (sendto(senders[s], out, cut, 0x8000, dest, dlen) != (long)cut ||
                sendto(senders[s], out + cut, size - cut, 0, dest, dlen) != (long)(size - cut))
                bad++;
        } else if (mode == 2) {
            int on = 1, off = 0;
            unsigned cut = rnd(size);
            setsockopt(senders[s], 17, 1, &on, 4);
            if (sendto(senders[s], out, cut, 0, dest, dlen) != (long)cut ||
                sendto(senders[s], out + cut, size - cut, 0, dest, dlen) != (long)(size - cut))
                bad++;
            setsockopt(senders[s], 17, 1, &off, 4);
        } else if (s != 2 && size > 1200 && size <= 3 * 1200) {
            seg = 1200;
            expect_count = (size + seg - 1) / seg;
            gso = 1200;
            memcpy(ctlbuf + 12, &gso, 2);
            iovec_u v = {out, size};
            msghdr_u mm = {(void*)dest, dlen, &v, 1, ctlbuf, 16, 0};
            if (sendmsg(senders[s], &mm, 0) != (long)size) bad++;
        } else {
            if (sendto(senders[s], out, size, 0, dest, dlen) != (long)size) bad++;
        }
        for (unsigned k = 0; k < expect_count; k++) {
            unsigned off = seg * k, want = seg ? (size - off < seg ? size - off : seg) : size;
            sockaddr_in6_u from{};
            int flen = sizeof(from);
            if (rnd(2)) {
                if (recvfrom(rx, in, sizeof(in), MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) != (long)want) bad++;
                long n = recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, &from, &flen);
                if (n != (long)want || memcmp(in, out + off, want)) bad++;
            } else {
                unsigned short_len = want / 2;
                long n = recvfrom(rx, in, short_len, MSG_TRUNC | MSG_DONTWAIT, &from, &flen);
                if (n != (long)want || memcmp(in, out + off, short_len)) bad++;
            }
            if (!same(from.addr, v6(from_addr[s])) || from.port != from_port[s]) bad++;
        }
        if (recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) >= 0) bad++;
        if (bad) printf("# step %d: sender %d size %u mode %u\n", step, s, size, mode);
    }
    CHECK(bad == 0);
    close(tx4);
    close(txa);
    close(tx6);
    close(rx);
    CHECK(ioctl(ctl, 0x8936, &req) == 0);
    close(ctl);
}

// A datagram of 65526 bytes to ::1 leaves in fragments of the link's MTU;
// the reader's IPV6_RECVFRAGSIZE gives the largest, IPv6 header included.
// At MTU 65536: 40 + 8 + 65488 bytes (the data rounded down to eights),
// then the 46 bytes left; at 1500: 40 + 8 + 1448 bytes each.
UTEST(ipv6_udp, largest_fragment_size_of_a_reassembled_datagram) {
    lo_up();
    constexpr int IPV6_RECVFRAGSIZE = 77, IPV6_FRAGSIZE = 77;
    const struct {
        int mtu, largest;
    } rows[] = {
        {65536, 40 + 8 + (65536 - 40 - 8) / 8 * 8},
        {1500, 40 + 8 + (1500 - 40 - 8) / 8 * 8},
    };
    static unsigned char out[65526], in[65536];
    fill(out, sizeof(out));
    int a = udp6("::1", 5016), b = udp6("::1", 5017);
    REQUIRE(a >= 0 && b >= 0);
    int one = 1, big = 1 << 20;
    CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_RECVFRAGSIZE, &one, 4) == 0);
    CHECK(setsockopt(a, 1, 8, &big, 4) == 0);  // SO_RCVBUF
    CHECK(setsockopt(b, 1, 7, &big, 4) == 0);  // SO_SNDBUF
    sockaddr_in6_u to = sa6("::1", 5016);
    for (const auto& r : rows) {
        REQUIRE(set_lo_mtu(r.mtu) == 0);
        CHECK(sendto(b, out, sizeof(out), 0, &to, sizeof(to)) == (long)sizeof(out));
        alignas(8) unsigned char control[64];
        iovec_u iov = {in, sizeof(in)};
        msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
        long n = -1;
        for (int i = 0; i < 100 && (n = recvmsg(a, &m, MSG_DONTWAIT)) < 0; i++) usleep(2000);
        CHECK(n == (long)sizeof(out) && !memcmp(in, out, sizeof(out)));
        int got = cmsg_int(control, m.controllen, IPV6_FRAGSIZE);
        if (got != r.largest) printf("# MTU %d: largest fragment %d, not %d\n", r.mtu, got, r.largest);
        CHECK(got == r.largest);
    }
    CHECK(set_lo_mtu(65536) == 0);
    close(a);
    close(b);
}

// A packet too big of 1280 about a datagram to ::1 (lo at MTU 65536)
// gives the destination a path-MTU result of its own: the route query
// shows MTU 1280, the cloned flag and about 600 s to expiry; 1279 is
// ignored.
UTEST(ipv6_udp, packet_too_big_lowers_the_path_mtu) {
    lo_up();
    REQUIRE(set_lo_mtu(65536) == 0);
    static frame_file ff;
    REQUIRE(ff.load() && ff.count >= 18);
    int s = udp6("::1", 7100);
    link_sockaddr ll;
    int inj = injector(&ll);
    REQUIRE(s >= 0 && inj >= 0);
    route_answer before = route_of(v6("::1"));
    CHECK(before.err == 0 && !(before.flags & 0x200));
    CHECK(sendto(inj, ff.frame[16], ff.len[16], 0, &ll, sizeof(ll)) == (long)ff.len[16]);
    route_answer low = route_of(v6("::1"));
    CHECK(low.err == 0 && !(low.flags & 0x200) && low.mtu == 0);
    CHECK(sendto(inj, ff.frame[17], ff.len[17], 0, &ll, sizeof(ll)) == (long)ff.len[17]);
    route_answer after = route_of(v6("::1"));
    printf("# after: flags %#x mtu %u expires %d\n", after.flags, after.mtu, after.expires);
    CHECK(after.err == 0 && (after.flags & 0x200) && after.mtu == 1280);
    CHECK(after.expires > 590000 && after.expires <= 600000);
    // Datagrams to ::1 now leave in fragments of at most 1280 bytes.
    int rx = udp6("::1", 7101);
    static unsigned char out[3000], in[3000];
    fill(out, 3000);
    long long oks = snmp6("Ip6ReasmOKs");
    sockaddr_in6_u to = sa6("::1", 7101);
    CHECK(sendto(s, out, 3000, 0, &to, sizeof(to)) == 3000);
    CHECK(recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) == 3000 && !memcmp(in, out, 3000));
    CHECK(snmp6("Ip6ReasmOKs") == oks + 1);
    close(rx);
    close(inj);
    close(s);
}

// Neighbour discovery on lo (frames 18-22 of tests/user/ipv6_frames.py):
// a solicitation for ::1 from fe80::2 draws one advertisement (judged by
// tshark on the host as the capture "ndisc-lo"); hop limit 64, code 1 and
// an option of length 0 draw nothing; a router advertisement sets lo's
// retransmit and reachable times and records its MTU option without
// applying it.
UTEST(ipv6_udp, neighbour_discovery_on_lo) {
    lo_up();
    static frame_file ff;
    REQUIRE(ff.load() && ff.count >= 23);
    int cap_fd = socket(17, 3, 0x0003);
    link_sockaddr ll{};
    ll.family = 17;
    ll.protocol = 0x0003;
    ll.ifindex = 1;
    REQUIRE(cap_fd >= 0 && bind(cap_fd, &ll, sizeof(ll)) == 0);
    link_sockaddr inj_ll;
    int inj = injector(&inj_ll);
    REQUIRE(inj >= 0);
    static capture_file cap;
    static unsigned char buf[2048];
    // The advertisements lo sent in answer to each solicitation.
    static const int answers[] = {1, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
        CHECK(sendto(inj, ff.frame[18 + i], ff.len[18 + i], 0, &inj_ll, sizeof(inj_ll)) == (long)ff.len[18 + i]);
        int seen = 0;
        for (;;) {
            link_sockaddr from{};
            iovec_u iov = {buf, sizeof(buf)};
            msghdr_u m = {&from, sizeof(from), &iov, 1, nullptr, 0, 0};
            long got = recvmsg(cap_fd, &m, MSG_DONTWAIT);
            if (got < 0) break;
            if (from.pkttype != 4 || got < 14 + 40 + 24 || buf[14 + 6] != 58 || buf[14 + 40] != 136) continue;
            seen++;
            CHECK(cap.add(buf, (unsigned)got, 0));
        }
        if (seen != answers[i])
            printf("# solicitation %d: %d advertisements (%lld sent)\n", i, seen,
                   snmp6("Icmp6OutNeighborAdvertisements"));
        CHECK(seen == answers[i]);
    }
    cap.print("ndisc-lo");
    // Router advertisement: retransmit 5 ms -> 10, reachable 50 ms -> 100;
    // the MTU option of 1200 is below the minimum and leaves lo's MTU.
    char before_mtu[32] = {}, text[32] = {};
    utest_read_file("/proc/sys/net/ipv6/conf/lo/mtu", before_mtu, sizeof(before_mtu) - 1);
    CHECK(utest_read_file("/proc/sys/net/ipv6/neigh/lo/retrans_time_ms", text, sizeof(text) - 1) > 0 &&
          !strcmp(text, "1000\n"));
    CHECK(sendto(inj, ff.frame[22], ff.len[22], 0, &inj_ll, sizeof(inj_ll)) == (long)ff.len[22]);
    memset(text, 0, sizeof(text));
    utest_read_file("/proc/sys/net/ipv6/neigh/lo/retrans_time_ms", text, sizeof(text) - 1);
    if (strcmp(text, "10\n")) printf("# retrans_time_ms %s", text);
    CHECK(!strcmp(text, "10\n"));
    memset(text, 0, sizeof(text));
    utest_read_file("/proc/sys/net/ipv6/neigh/lo/base_reachable_time_ms", text, sizeof(text) - 1);
    if (strcmp(text, "100\n")) printf("# base_reachable_time_ms %s", text);
    CHECK(!strcmp(text, "100\n"));
    memset(text, 0, sizeof(text));
    utest_read_file("/proc/sys/net/ipv6/conf/lo/mtu", text, sizeof(text) - 1);
    CHECK(!strcmp(text, before_mtu));
    CHECK(utest_write_once("/proc/sys/net/ipv6/neigh/lo/retrans_time_ms", "1000") > 0);
    CHECK(utest_write_once("/proc/sys/net/ipv6/neigh/lo/base_reachable_time_ms", "30000") > 0);
    close(inj);
    close(cap_fd);
}

// Listener discovery on lo: a join of ff02::123 is announced by two
// change-to-exclude reports within the unsolicited interval; a second join
// is refused; a general query (frames 23-24 of tests/user/ipv6_frames.py)
// with hop limit 1 draws the group's current state, one with hop limit 2
// nothing; the leave is announced twice as a change to include.  tshark
// judges the reports on the host as the capture "mld-lo".
UTEST(ipv6_udp, listener_reports_on_lo) {
    lo_up();
    static frame_file ff;
    REQUIRE(ff.load() && ff.count >= 25);
    int cap_fd = socket(17, 3, 0x0003);
    link_sockaddr ll{};
    ll.family = 17;
    ll.protocol = 0x0003;
    ll.ifindex = 1;
    REQUIRE(cap_fd >= 0 && bind(cap_fd, &ll, sizeof(ll)) == 0);
    link_sockaddr inj_ll;
    int inj = injector(&inj_ll);
    REQUIRE(inj >= 0);
    static capture_file cap;
    // The reports lo sent since the last call, kept for the judge.
    auto reports = [&]() {
        static unsigned char buf[2048];
        int seen = 0;
        for (;;) {
            link_sockaddr from{};
            iovec_u iov = {buf, sizeof(buf)};
            msghdr_u m = {&from, sizeof(from), &iov, 1, nullptr, 0, 0};
            long got = recvmsg(cap_fd, &m, MSG_DONTWAIT);
            if (got < 0) break;
            if (from.pkttype != 4 || got < 14 + 48 + 8 || buf[14 + 6] != 0 || buf[14 + 48] != 143) continue;
            static const unsigned char hbh[8] = {0x3a, 0, 5, 2, 0, 0, 1, 0};
            CHECK(!memcmp(buf + 14 + 40, hbh, 8) && buf[14 + 7] == 1);
            CHECK(cap.add(buf, (unsigned)got, 0));
            seen++;
        }
        return seen;
    };
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    struct {
        in6 addr;
        int ifindex;
    } mreq = {v6("ff02::123"), 1};
    CHECK(setsockopt(s, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)) == 0);
    CHECK_ERR(setsockopt(s, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)), EADDRINUSE);
    // Both announcements within the unsolicited report interval (1 s) and
    // its 2-tick start; when the first one came is shown.
    int joined = 0, first_ms = -1;
    for (int ms = 0; ms <= 1100; ms += 10) {
        joined += reports();
        if (joined && first_ms < 0) first_ms = ms;
        usleep(10000);
    }
    printf("# the first report after the join came within %d ms\n", first_ms);
    if (joined != 2) printf("# %d reports after the join\n", joined);
    CHECK(joined == 2);
    // Queries: hop limit 1 is answered within its 10 ms, hop limit 2 not.
    static const int answers[] = {1, 0};
    for (int i = 0; i < 2; i++) {
        CHECK(sendto(inj, ff.frame[23 + i], ff.len[23 + i], 0, &inj_ll, sizeof(inj_ll)) == (long)ff.len[23 + i]);
        usleep(100000);
        int n = reports();
        if (n != answers[i]) printf("# query %d: %d reports\n", i, n);
        CHECK(n == answers[i]);
    }
    close(s);
    usleep(1100000);
    int leave = reports();
    if (leave != 2) printf("# %d reports after the leave\n", leave);
    CHECK(leave == 2);
    cap.print("mld-lo");
    close(inj);
    close(cap_fd);
}

// ---- listener discovery with source filters and MLDv1 ----

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43, MCAST_JOIN_SOURCE_GROUP = 46,
              MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48;

// The socket-address storage of the group requests: family 10 and the
// address at offset 8.
void storage(unsigned char* slot, const char* text, unsigned short family = AF_INET6) {
    memset(slot, 0, 128);
    memcpy(slot, &family, 2);
    in6 a = v6(text);
    memcpy(slot + 8, a.b, 16);
}

struct group_source_req {
    unsigned ifindex;
    unsigned char group[128], source[128];
} __attribute__((packed));

struct group_filter {
    unsigned ifindex;
    unsigned char group[128];
    unsigned mode, count;
    unsigned char sources[66][128];
} __attribute__((packed));

int source_op(int fd, int opt, const char* group, const char* source) {
    group_source_req r{};
    r.ifindex = 1;
    storage(r.group, group);
    storage(r.source, source);
    return setsockopt(fd, IPPROTO_IPV6, opt, &r, sizeof(r));
}

int set_filter(int fd, const char* group, unsigned mode, const char* const* sources, unsigned n) {
    static group_filter f;
    memset(&f, 0, sizeof(f));
    f.ifindex = 1;
    storage(f.group, group);
    f.mode = mode;
    f.count = n;
    for (unsigned i = 0; i < n; i++) storage(f.sources[i], sources[i]);
    return setsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, &f, 140 + 128 * (n ? n : 1));
}

// A fresh network namespace with lo up, a packet socket capturing what lo
// sends and one injecting frames.
struct mld_bench {
    int cap_fd = -1, inj = -1;
    link_sockaddr inj_ll{};
    frame_file ff;
    capture_file cap;
    bool open() {
        if (unshare(0x40000000)) return false;
        lo_up();
        // State changes are repeated within 100 ms rather than 1 s.
        if (utest_write_once("/proc/sys/net/ipv6/conf/lo/mldv2_unsolicited_report_interval", "100") != 3) return false;
        cap_fd = socket(17, 3, 0x0003);
        link_sockaddr ll{};
        ll.family = 17;
        ll.protocol = 0x0003;
        ll.ifindex = 1;
        if (cap_fd < 0 || bind(cap_fd, &ll, sizeof(ll))) return false;
        inj = injector(&inj_ll);
        return inj >= 0 && ff.load() && ff.count >= 28;
    }
    bool inject(unsigned i) {
        return sendto(inj, ff.frame[i], ff.len[i], 0, &inj_ll, sizeof(inj_ll)) == (long)ff.len[i];
    }
    // The listener messages lo sent since the last call (types 131, 132,
    // 143), kept in the capture when keep is set.
    int messages(bool keep) {
        static unsigned char buf[4096];
        int seen = 0;
        for (;;) {
            link_sockaddr from{};
            iovec_u iov = {buf, sizeof(buf)};
            msghdr_u m = {&from, sizeof(from), &iov, 1, nullptr, 0, 0};
            long got = recvmsg(cap_fd, &m, MSG_DONTWAIT);
            if (got < 0) break;
            if (from.pkttype != 4 || got < 14 + 48 + 8 || buf[14 + 6] != 0) continue;
            unsigned char t = buf[14 + 48];
            if (t != 131 && t != 132 && t != 143) continue;
            if (keep) CHECK(cap.add(buf, (unsigned)got, 0));
            seen++;
        }
        return seen;
    }
    int messages_within(int ms, bool keep) {
        int n = 0;
        for (int t = 0; t <= ms; t += 10) {
            n += messages(keep);
            usleep(10000);
        }
        return n;
    }
};

int proc_lines_with(const char* path, const char* text) {
    static char buf[16384];
    long n = utest_read_file(path, buf, sizeof(buf) - 1);
    if (n < 0) return -1;
    buf[n] = 0;
    int lines = 0;
    for (char* p = buf; (p = strstr(p, text)); p++) lines++;
    return lines;
}

}  // namespace

// A source-specific membership on lo: the include filter grows to 64
// sources (the 65th and a repeated one are refused), reads back through
// MCAST_MSFILTER and /proc/net/mcfilter6, answers a group-and-source query
// for a listed source only, and its removal blocks all 64 sources twice.
UTEST(ipv6_udp, source_filters_on_lo) {
    static mld_bench b;
    REQUIRE(b.open());
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    REQUIRE(s >= 0);
    CHECK(source_op(s, MCAST_JOIN_SOURCE_GROUP, "ff02::124", "2001:db8::1") == 0);
    int joined = b.messages_within(250, true);
    if (joined != 2) printf("# %d reports after the source join\n", joined);
    CHECK(joined == 2);
    CHECK_ERR(source_op(s, MCAST_JOIN_SOURCE_GROUP, "ff02::124", "2001:db8::1"), EADDRNOTAVAIL);
    char src[40];
    for (int i = 2; i <= 64; i++) {
        snprintf(src, sizeof(src), "2001:db8::%x", i);
        CHECK(source_op(s, MCAST_JOIN_SOURCE_GROUP, "ff02::124", src) == 0);
    }
    CHECK_ERR(source_op(s, MCAST_JOIN_SOURCE_GROUP, "ff02::124", "2001:db8::41"), ENOBUFS);
    CHECK_ERR(source_op(s, MCAST_BLOCK_SOURCE, "ff02::124", "2001:db8::99"), EINVAL);
    CHECK(b.messages_within(250, false) >= 2);
    static group_filter f;
    memset(&f, 0, sizeof(f));
    f.ifindex = 1;
    storage(f.group, "ff02::124");
    f.count = 2;
    int len = sizeof(f);
    CHECK(getsockopt(s, IPPROTO_IPV6, MCAST_MSFILTER, &f, &len) == 0);
    in6 first = v6("2001:db8::1"), second = v6("2001:db8::2");
    CHECK(len == 140 + 2 * 128 && f.mode == 1 && f.count == 2);
    CHECK(!memcmp(f.sources[0] + 8, first.b, 16) && !memcmp(f.sources[1] + 8, second.b, 16));
    CHECK(proc_lines_with("/proc/net/mcfilter6", "ff020000000000000000000000000124") == 64);
    CHECK(proc_lines_with("/proc/net/mcfilter6", "20010db8000000000000000000000040      1      0") == 1);
    CHECK(proc_lines_with("/proc/net/igmp6", "1    lo              ff020000000000000000000000000124     1 00000004 0") == 1);
    CHECK(proc_lines_with("/proc/net/igmp6", "1    lo              ff020000000000000000000000000001     1 0000000C 0") == 1);
    // Group-and-source queries: a listed source is answered (one source),
    // an unlisted one not.
    static const int answers[] = {1, 0};
    for (int i = 0; i < 2; i++) {
        CHECK(b.inject(26 + i));
        int n = b.messages_within(150, answers[i] != 0);
        if (n != answers[i]) printf("# group-and-source query %d: %d reports\n", i, n);
        CHECK(n == answers[i]);
    }
    // Removing the sources one by one; the last leaves the group.
    for (int i = 64; i >= 2; i--) {
        snprintf(src, sizeof(src), "2001:db8::%x", i);
        CHECK(source_op(s, MCAST_LEAVE_SOURCE_GROUP, "ff02::124", src) == 0);
    }
    CHECK_ERR(source_op(s, MCAST_LEAVE_SOURCE_GROUP, "ff02::124", "2001:db8::2"), EADDRNOTAVAIL);
    b.messages_within(250, false);
    CHECK(source_op(s, MCAST_LEAVE_SOURCE_GROUP, "ff02::124", "2001:db8::1") == 0);
    CHECK(proc_lines_with("/proc/net/igmp6", "ff020000000000000000000000000124") == 0);
    b.messages_within(250, false);
    // The whole filter again, then the socket closes: its 64 sources are
    // blocked twice.
    static const char* srcs[65];
    static char names[65][24];
    for (int i = 0; i < 65; i++) {
        snprintf(names[i], sizeof(names[i]), "2001:db8::%x", i + 1);
        srcs[i] = names[i];
    }
    struct {
        unsigned ifindex;
        unsigned char group[128];
    } __attribute__((packed)) gr = {1, {}};
    storage(gr.group, "ff02::124");
    CHECK(setsockopt(s, IPPROTO_IPV6, MCAST_JOIN_GROUP, &gr, sizeof(gr)) == 0);
    CHECK(set_filter(s, "ff02::124", 1, srcs, 64) == 0);
    CHECK_ERR(set_filter(s, "ff02::124", 1, srcs, 65), ENOBUFS);
    CHECK_ERR(set_filter(s, "ff02::124", 2, srcs, 1), EINVAL);
    b.messages_within(250, false);
    close(s);
    int left = b.messages_within(250, true);
    if (left != 2) printf("# %d reports after the close\n", left);
    CHECK(left == 2);
    // Refusals: an IPv4 group, a short request, a TCP socket.
    storage(gr.group, "ff02::124", 2);
    int u = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK_ERR(setsockopt(u, IPPROTO_IPV6, MCAST_JOIN_GROUP, &gr, sizeof(gr)), EADDRNOTAVAIL);
    CHECK_ERR(setsockopt(u, IPPROTO_IPV6, MCAST_JOIN_GROUP, &gr, 100), EINVAL);
    close(u);
    int t = socket(AF_INET6, 1, 0);
    struct {
        in6 addr;
        int ifindex;
    } mreq = {v6("ff02::124"), 1};
    CHECK_ERR(setsockopt(t, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)), EPROTO);
    close(t);
    b.cap.print("mld-filter-lo");
}

// An MLDv1 query turns lo to MLDv1: it is answered with a version 1
// report to the group, a new group is reported at once, its leave sends a
// done message to ff02::2; with force_mld_version 2 such queries are
// ignored.
UTEST(ipv6_udp, mld_version1_on_lo) {
    static mld_bench b;
    REQUIRE(b.open());
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    struct {
        in6 addr;
        int ifindex;
    } mreq = {v6("ff02::125"), 1};
    CHECK(setsockopt(s, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)) == 0);
    CHECK(b.messages_within(250, false) == 2);
    CHECK(b.inject(25));
    int n = b.messages_within(150, true);
    if (n != 1) printf("# MLDv1 query: %d answers\n", n);
    CHECK(n == 1);
    mreq.addr = v6("ff02::126");
    CHECK(setsockopt(s, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)) == 0);
    // The join's report goes at once; its one repeat comes at a random
    // time below the unsolicited report interval, which may be any instant
    // of these windows, the first 10 ms too.
    usleep(10000);
    int first = b.messages(true);
    int later = b.messages_within(40, true);
    if (first < 1 || first + later > 2) printf("# MLDv1 join: %d reports, then %d\n", first, later);
    CHECK(first >= 1);
    CHECK(first + later <= 2);
    CHECK(setsockopt(s, IPPROTO_IPV6, 21, &mreq, sizeof(mreq)) == 0);
    n = b.messages_within(50, true);
    if (n != 1) printf("# MLDv1 leave: %d messages\n", n);
    CHECK(n == 1);
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/force_mld_version", "2") == 1);
    CHECK(b.inject(25));
    CHECK(b.messages_within(150, false) == 0);
    close(s);
    b.cap.print("mld1-lo");
}

// Over a local ff00::/8 route on lo a datagram to ff02::123 reaches every
// socket whose filter admits its source ::1, once; when the group is
// joined but no socket of the port admits it, Udp6IgnoredMulti counts it.
UTEST(ipv6_udp, multicast_datagrams_follow_filters) {
    REQUIRE(unshare(0x40000000) == 0);
    lo_up();
    int nl = rtnl::open_socket(0, 0);
    REQUIRE(nl >= 0);
    rtnl::req r(24, rtnl::NLM_F_ACK | rtnl::NLM_F_CREATE, 12);
    unsigned char* rt = (unsigned char*)r.fixed();
    rt[0] = 10;   // family
    rt[1] = 8;    // dst_len
    rt[4] = 254;  // table
    rt[5] = 4;    // protocol
    rt[7] = 2;    // local
    in6 mc = v6("ff00::");
    r.put(1, mc.b, 16);
    r.put_u32(4, 1);
    r.send(nl);
    CHECK(rtnl::ack_of(nl) == 0);
    close(nl);
    static const char* only_lo[] = {"::1"};
    auto shared = [](unsigned short port) {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        int on = 1;
        sockaddr_in6_u any = sa6("::", port);
        if (fd < 0 || setsockopt(fd, 1, 2, &on, 4) || bind(fd, &any, sizeof(any))) return -1;
        return fd;
    };
    int a = shared(7123), in = shared(7123), ex = shared(7123), other = shared(7124);
    REQUIRE(a >= 0 && in >= 0 && ex >= 0 && other >= 0);
    struct {
        in6 addr;
        int ifindex;
    } mreq = {v6("ff02::123"), 1};
    const int members[] = {a, in, ex, other};
    for (int fd : members) CHECK(setsockopt(fd, IPPROTO_IPV6, 20, &mreq, sizeof(mreq)) == 0);
    CHECK(set_filter(in, "ff02::123", 1, only_lo, 1) == 0);
    CHECK(set_filter(ex, "ff02::123", 0, only_lo, 1) == 0);
    int tx = socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    CHECK(setsockopt(tx, IPPROTO_IPV6, 17, &one, 4) == 0);
    sockaddr_in6_u to = sa6("ff02::123", 7123);
    CHECK(sendto(tx, "mc", 2, 0, &to, sizeof(to)) == 2);
    usleep(50000);
    char buf[8];
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 2);
    CHECK(recvfrom(in, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 2);
    CHECK_ERR(recvfrom(ex, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK_ERR(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    close(a);
    close(in);
    long long ignored = snmp6("Udp6IgnoredMulti");
    CHECK(sendto(tx, "mc", 2, 0, &to, sizeof(to)) == 2);
    usleep(50000);
    CHECK_ERR(recvfrom(ex, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(snmp6("Udp6IgnoredMulti") == ignored + 1);
    close(ex);
    close(other);
    close(tx);
}

// ---- stateless autoconfiguration from router advertisements ----

namespace {

// The addresses of lo of one prefix (first 8 bytes): count, and the last
// one's address, flags, origin and valid lifetime.
struct auto_address {
    in6 addr;
    unsigned flags = 0, proto = 0, valid = 0;
};
int addresses_of(const char* prefix, auto_address* out) {
    in6 want = v6(prefix);
    int fd = rtnl::open_socket(0, 0);
    rtnl::req r(22, rtnl::NLM_F_DUMP, 8);
    ((unsigned char*)r.fixed())[0] = AF_INET6;
    int found = 0;
    rtnl::dump(fd, r, [&](const rtnl::nlmsghdr* h) {
        rtnl::msg_view v(h, 8);
        const char* a = v.data(1);
        if (!a || memcmp(a, want.b, 8)) return;
        found++;
        memcpy(out->addr.b, a, 16);
        out->flags = v.at[8] ? v.u32(8) : ((const unsigned char*)h)[16 + 2];
        out->proto = v.at[11] ? v.u8(11) : 0;
        out->valid = v.at[6] ? *(const unsigned*)(v.data(6) + 4) : 0;
    });
    close(fd);
    return found;
}

}  // namespace

// Router advertisements on lo, which has a stable secret: a /64 prefix
// that is on-link and autonomous adds its stable-privacy address (the host
// recomputes the identifier) and RTM_NEWPREFIX; preferred over valid
// lifetime is refused with a warning; a /48 gives a route but no address;
// valid 60 s against 90 minutes left keeps 5400 s.
UTEST(ipv6_udp, prefixes_from_router_advertisements) {
    static mld_bench b;
    REQUIRE(b.open());
    const char* secret = "123:4567:89ab:cdef:fedc:ba98:7654:3210";
    CHECK(utest_write_once("/proc/sys/net/ipv6/conf/lo/stable_secret", secret) > 0);
    int prefixes = rtnl::open_socket(0, 1u << 17);  // the IPv6 prefix group
    REQUIRE(prefixes >= 0);
    CHECK(b.inject(28));
    usleep(50000);
    auto_address a;
    CHECK(addresses_of("2001:db8:5::", &a) == 1);
    CHECK((a.flags & 0x800) && (a.flags & 0x100) && a.proto == 2);
    char text[64];
    int n = 0;
    for (int i = 0; i < 16; i += 2) n += snprintf(text + n, sizeof(text) - (size_t)n, "%s%x", i ? ":" : "", a.addr.b[i] << 8 | a.addr.b[i + 1]);
    printf("# stable-address %s 2001:db8:5:: 000000000000 0 %s\n", secret, text);
    static char rx[1024];
    long got = recvfrom(prefixes, rx, sizeof(rx), MSG_DONTWAIT, nullptr, nullptr);
    CHECK(got >= 16 + 12 + 20 + 12);
    if (got >= 28) {
        rtnl::nlmsghdr* h = (rtnl::nlmsghdr*)rx;
        const unsigned char* body = (const unsigned char*)rx + 16;
        int ifindex;
        memcpy(&ifindex, body + 4, 4);
        CHECK(h->type == 52 && h->len == 16 + 12 + 20 + 12);
        CHECK(body[0] == AF_INET6 && ifindex == 1 && body[8] == 3 && body[9] == 64 && body[10] == 0xc0);
        rtnl::msg_view v(h, 12);
        in6 p = v6("2001:db8:5::");
        CHECK(v.len(1) == 16 && !memcmp(v.data(1), p.b, 16));
        CHECK(v.len(2) == 8 && v.u32(2) == 3600 && *(const unsigned*)(v.data(2) + 4) == 5400);
    }
    close(prefixes);
    // Preferred 3600 s over valid 1800 s.
    CHECK(b.inject(29));
    usleep(50000);
    CHECK(utest_log_contains("IPv6: addrconf: prefix option has invalid lifetime"));
    CHECK(addresses_of("2001:db8:7::", &a) == 0);
    // A /48: the on-link route only.
    CHECK(b.inject(30));
    usleep(50000);
    CHECK(addresses_of("2001:db8:6::", &a) == 0);
    CHECK(proc_lines_with("/proc/net/ipv6_route", "20010db8000600000000000000000000 30 ") == 1);
    // 60 s against 90 minutes left: 5400 s stay.
    CHECK(b.inject(31));
    usleep(50000);
    CHECK(addresses_of("2001:db8:5::", &a) == 1);
    if (a.valid < 5390 || a.valid > 5400) printf("# valid lifetime %u\n", a.valid);
    CHECK(a.valid >= 5390 && a.valid <= 5400);
}

// UDP segmentation over ::1: one send of 64000 bytes with a segment size
// of 1000 reaches a plain receiver as 64 datagrams of 1000 bytes with
// their bytes, whether lo cuts nothing (segmented in software on the way
// out) or passes the aggregate (cut for the receiving socket).
UTEST(ipv6_udp, a_segmented_send_arrives_as_datagrams) {
    lo_up();
    constexpr unsigned long long GSO_UDP_L4 = 1ull << 33;
    for (int on = 0; on < 2; on++) {
        REQUIRE(lo_features(GSO_UDP_L4, on) >= 0);
        int rx = udp6("::1", 7100);
        int tx = udp6("::1", 0);
        REQUIRE(rx >= 0 && tx >= 0);
        int big = 1 << 20;
        CHECK(setsockopt(rx, 1, 8, &big, 4) == 0);
        int seg = 1000;
        CHECK(setsockopt(tx, 17, 103, &seg, 4) == 0);
        static unsigned char data[64000], buf[2000];
        for (unsigned i = 0; i < sizeof(data); i++) data[i] = (unsigned char)(i * 7 + i / 1000 + on);
        sockaddr_in6_u to = sa6("::1", 7100);
        CHECK(sendto(tx, data, sizeof(data), 0, &to, sizeof(to)) == (long)sizeof(data));
        int n = 0, good = 0;
        for (int idle = 0; idle < 50 && n < 65;) {
            long got = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
            if (got < 0) {
                usleep(10000);  // delivery may trail the send
                idle++;
                continue;
            }
            if (got == 1000 && n < 64 && !memcmp(buf, data + 1000 * n, 1000)) good++;
            n++;
        }
        printf("# segmentation %s: %d datagrams, %d of 1000 bytes in order\n", on ? "on" : "off", n, good);
        CHECK(n == 64 && good == 64);
        close(tx);
        close(rx);
    }
    CHECK(lo_features(GSO_UDP_L4, true) >= 0);
}

// Transmit stamps of datagrams over ::1: SO_TIMESTAMPING with software
// transmit stamps and keys puts one entry per send on the error queue, of
// the stamping origin with keys 0 and 1; a socket-level control message
// asks for the stamp of one send alone.
UTEST(ipv6_udp, transmit_stamps_of_sends) {
    lo_up();
    int rx = udp6("::1", 7200);
    int tx = udp6("::1", 0);
    REQUIRE(rx >= 0 && tx >= 0);
    int flags = 0x2 | 0x10 | 0x80;  // software transmit stamps, reported, with keys
    CHECK(setsockopt(tx, 1, 37, &flags, 4) == 0);
    sockaddr_in6_u to = sa6("::1", 7200);
    for (int i = 0; i < 2; i++) CHECK(sendto(tx, "stamp", 5, 0, &to, sizeof(to)) == 5);
    for (unsigned key = 0; key < 2; key++) {
        ext_err ee{};
        bool got = false;
        for (int k = 0; k < 100 && !(got = read_error(tx, &ee)); k++) usleep(1000);
        CHECK(got && ee.origin == 4 && ee.data == key);
    }
    // Without the socket's flags, one send's control message asks alone.
    flags = 0x10 | 0x80;
    CHECK(setsockopt(tx, 1, 37, &flags, 4) == 0);
    CHECK(sendto(tx, "plain", 5, 0, &to, sizeof(to)) == 5);
    alignas(8) unsigned char ctl[16] = {};
    unsigned clen = 16, lvl = 1, typ = 37, want = 0x2;
    memcpy(ctl, &clen, 4);
    memcpy(ctl + 4, &lvl, 4);
    memcpy(ctl + 8, &typ, 4);
    memcpy(ctl + 12, &want, 4);
    char payload[] = "asked";
    iovec_u iov = {payload, 5};
    msghdr_u m = {&to, sizeof(to), &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(sendmsg(tx, &m, 0) == 5);
    ext_err ee{};
    bool got = false;
    for (int k = 0; k < 100 && !(got = read_error(tx, &ee)); k++) usleep(1000);
    CHECK(got && ee.origin == 4);
    CHECK(!read_error(tx, &ee));
    close(tx);
    close(rx);
}

// Destination options meant for the hops of a routing header are dropped
// from a send without one; those for the destination stay.
UTEST(ipv6_udp, pre_routing_destination_options_need_a_routing_header) {
    lo_up();
    const unsigned short port = 47311;
    int r = udp6("::1", port);
    REQUIRE(r >= 0);
    int cap = socket(17, 3, 0x0003);
    REQUIRE(cap >= 0);
    const unsigned char padn[8] = {0, 0, 1, 4, 0, 0, 0, 0};  // one 8-byte header: PadN
    const struct {
        int option, also;
        bool corked;
        unsigned char next;  // the IPv6 header's next header on the wire
    } cases[] = {
        {55, 0, false, 17},   // IPV6_RTHDRDSTOPTS alone: UDP right away
        {59, 0, false, 60},   // IPV6_DSTOPTS: kept
        {55, 59, true, 60},   // both, corked in two sends: the destination's kept whole
    };
    for (auto& k : cases) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        REQUIRE(s >= 0);
        CHECK(setsockopt(s, IPPROTO_IPV6, k.option, padn, sizeof(padn)) == 0);
        if (k.also) CHECK(setsockopt(s, IPPROTO_IPV6, k.also, padn, sizeof(padn)) == 0);
        sockaddr_in6_u to = sa6("::1", port);
        if (k.corked) {
            CHECK(sendto(s, "o", 1, 0x8000, &to, sizeof(to)) == 1);  // MSG_MORE
            CHECK(sendto(s, "pt", 2, 0, &to, sizeof(to)) == 2);
        } else {
            CHECK(sendto(s, "opt", 3, 0, &to, sizeof(to)) == 3);
        }
        char b[8];
        CHECK(recvfrom(r, b, sizeof(b), MSG_DONTWAIT, nullptr, nullptr) == 3 && !memcmp(b, "opt", 3));
        static unsigned char fr[2048];
        int next = -1;
        for (;;) {
            long n = recvfrom(cap, fr, sizeof(fr), MSG_DONTWAIT, nullptr, nullptr);
            if (n < 0) break;
            if (n >= 54 && fr[12] == 0x86 && fr[13] == 0xdd && !memcmp(fr + 22, fr + 38, 16) && fr[37] == 1) {
                // Our datagram: the UDP header after the options names our port.
                unsigned off = fr[20] == 17 ? 54 : 54 + (fr[55] + 1) * 8u;
                if (off + 4 <= (unsigned)n && (fr[off + 2] << 8 | fr[off + 3]) == port) next = fr[20];
            }
        }
        printf("# option %d (and %d): next header %d\n", k.option, k.also, next);
        CHECK(next == k.next);
        close(s);
    }
    close(cap);
    close(r);
}

namespace {

// Raw IPv6 sockets in use ("RAWv6" objects), once no namespace that an
// earlier case left is still going away (the count holds for 300 ms).
long raw6_sockets_settled() {
    auto count = [] {
        char buf[32] = {};
        return utest_read_file("/sys/kernel/slab/RAWv6/objects", buf, sizeof(buf) - 1) > 0 ? strtol(buf, nullptr, 10) : -1;
    };
    long last = count();
    for (int i = 0, same = 0; i < 300 && same < 30; i++) {
        usleep(10000);
        long now = count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

// A namespace brings its own neighbour-discovery socket and two MLD
// sockets (with TCP's control socket, four raw IPv6 sockets) and takes
// them along when it goes: inside, a solicitation for ::1 is answered
// with 255 hops and a join is announced with one; afterwards the cache
// holds no more sockets than before.
UTEST(ipv6_udp, namespaces_bring_and_take_their_control_sockets) {
    alarm(30);
    long before = raw6_sockets_settled();
    REQUIRE(before >= 0);
    pid_t child = fork();
    if (child == 0) {
        static mld_bench b;
        if (!b.open()) _exit(2);
        char buf[32] = {};
        long inside = utest_read_file("/sys/kernel/slab/RAWv6/objects", buf, sizeof(buf) - 1) > 0 ? strtol(buf, nullptr, 10) : -1;
        printf("# RAWv6 objects: %ld before the namespace, %ld inside\n", before, inside);
        if (inside != before + 4) _exit(3);
        int answers = 0, reports = 0;
        static unsigned char f[2048];
        if (!b.inject(18)) _exit(4);
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        struct {
            in6 addr;
            int ifindex;
        } mreq = {v6("ff02::321"), 1};
        if (setsockopt(s, IPPROTO_IPV6, 20, &mreq, sizeof(mreq))) _exit(5);
        for (int t = 0; t < 150 && (!answers || !reports); t++) {
            usleep(10000);
            for (;;) {
                link_sockaddr from{};
                iovec_u iov = {f, sizeof(f)};
                msghdr_u m = {&from, sizeof(from), &iov, 1, nullptr, 0, 0};
                long got = recvmsg(b.cap_fd, &m, MSG_DONTWAIT);
                if (got < 0) break;
                if (from.pkttype != 4 || got < 14 + 48) continue;
                if (f[14 + 6] == 58 && f[14 + 40] == 136) answers += f[14 + 7] == 255 ? 1 : 100;
                if (f[14 + 6] == 0 && f[14 + 48] == 143) reports += f[14 + 7] == 1 ? 1 : 100;
            }
        }
        printf("# %d advertisements, %d reports\n", answers, reports);
        _exit(answers == 1 && reports >= 1 && reports < 100 ? 0 : 6);
    }
    REQUIRE(child > 0);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    long after = raw6_sockets_settled();
    printf("# RAWv6 objects: %ld before, %ld after the namespace went\n", before, after);
    CHECK(after >= 0 && after <= before);
}
