// Classic socket filters from user mode: programs attached to a protocol-2
// netlink receiver, a local datagram socket and UDP and TCP sockets on lo
// drop or trim what they receive; bad programs are refused; detach, lock, read-back and the
// option-memory limit.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inet6.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr int AF_UNIX = 1, AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 1, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_GET_FILTER = 26,
              SO_LOCK_FILTER = 44, SO_ATTACH_BPF = 50;
constexpr int MSG_DONTWAIT = 0x40;

struct insn {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct prog {
    unsigned short len, pad;
    const insn* filter;
};

struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned nl_pid, nl_groups;
};

// A bound receiver and a sender on protocol 2.
struct nl_pair {
    int rx, tx;
    sockaddr_nl to;
    nl_pair() {
        rx = socket(AF_NETLINK, SOCK_RAW, 2);
        tx = socket(AF_NETLINK, SOCK_RAW, 2);
        sockaddr_nl any = {AF_NETLINK, 0, 0, 0};
        bind(rx, &any, 12);
        bind(tx, &any, 12);
        int len = sizeof(to);
        getsockname(rx, &to, &len);
    }
    ~nl_pair() {
        close(rx);
        close(tx);
    }
    long send(const void* m, unsigned long n) { return sendto(tx, m, n, 0, &to, 12); }
    long receive(void* buf, unsigned long cap) { return recvfrom(rx, buf, cap, MSG_DONTWAIT, nullptr, nullptr); }
};

int attach(int fd, const insn* code, unsigned short n) {
    prog p = {n, 0, code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof p) ? -errno : 0;
}

}  // namespace

UTEST(sockfilter, returned_length_trims) {
    nl_pair p;
    const insn ret40[] = {{0x06, 0, 0, 40}};
    REQUIRE(attach(p.rx, ret40, 1) == 0);
    char m[100], buf[200];
    for (int i = 0; i < 100; i++) m[i] = (char)i;
    CHECK(p.send(m, 100) == 100);
    CHECK(p.receive(buf, sizeof buf) == 40);
    CHECK(memcmp(buf, m, 40) == 0);
    // A result larger than the message leaves it whole.
    const insn big[] = {{0x06, 0, 0, 0x40000}};
    REQUIRE(attach(p.rx, big, 1) == 0);
    CHECK(p.send(m, 100) == 100);
    CHECK(p.receive(buf, sizeof buf) == 100);
}

UTEST(sockfilter, packet_loads_and_drops) {
    nl_pair p;
    char m[64] = {}, buf[128];
    m[20] = 0x5a;
    // ldb [20]; jeq #0x5a, keep, drop
    const insn byte[] = {{0x30, 0, 0, 20}, {0x15, 0, 1, 0x5a}, {0x06, 0, 0, 0xffff}, {0x06, 0, 0, 0}};
    REQUIRE(attach(p.rx, byte, 4) == 0);
    CHECK(p.send(m, 64) == 64);
    CHECK(p.receive(buf, sizeof buf) == 64);
    m[20] = 0x5b;
    CHECK(p.send(m, 64) == 64);  // dropped, and the sender still sees its length
    CHECK(p.receive(buf, sizeof buf) == -1 && errno == EAGAIN);
    // Half word and word loads read big-endian, an indexed load at X + k.
    m[8] = 0x12, m[9] = 0x34, m[10] = 0x56, m[11] = 0x78;
    const insn words[] = {{0x28, 0, 0, 8},          {0x15, 0, 5, 0x1234}, {0x20, 0, 0, 8},
                          {0x15, 0, 3, 0x12345678}, {0x01, 0, 0, 6},      {0x48, 0, 0, 4},
                          {0x15, 1, 0, 0x5678},     {0x06, 0, 0, 0},      {0x06, 0, 0, 0xffff}};
    REQUIRE(attach(p.rx, words, 9) == 0);
    CHECK(p.send(m, 64) == 64);
    CHECK(p.receive(buf, sizeof buf) == 64);
    // A byte past the end, and A / X with X = 0, end with 0: dropped.
    const insn past[] = {{0x30, 0, 0, 1000}, {0x06, 0, 0, 0xffff}};
    REQUIRE(attach(p.rx, past, 2) == 0);
    CHECK(p.send(m, 64) == 64);
    CHECK(p.receive(buf, sizeof buf) == -1 && errno == EAGAIN);
    const insn div0[] = {{0x01, 0, 0, 0}, {0x00, 0, 0, 7}, {0x3c, 0, 0, 0}, {0x06, 0, 0, 0xffff}};
    REQUIRE(attach(p.rx, div0, 4) == 0);
    CHECK(p.send(m, 64) == 64);
    CHECK(p.receive(buf, sizeof buf) == -1 && errno == EAGAIN);
    // The length and 4 * (byte & 0xf).
    const insn msh[] = {{0xb1, 0, 0, 0}, {0x87, 0, 0, 0}, {0x15, 0, 1, 20}, {0x80, 0, 0, 0}, {0x16, 0, 0, 0}};
    m[0] = 0x45;
    REQUIRE(attach(p.rx, msh, 5) == 0);
    CHECK(p.send(m, 64) == 64);
    CHECK(p.receive(buf, sizeof buf) == 64);
}

// Ancillary offset 12: the attribute of type X after offset A.
UTEST(sockfilter, netlink_attribute_search) {
    nl_pair p;
    const insn find5[] = {{0x00, 0, 0, 16}, {0x01, 0, 0, 5}, {0x20, 0, 0, 0xfffff00c},
                          {0x15, 1, 0, 0},  {0x06, 0, 0, 0xffff}, {0x06, 0, 0, 0}};
    REQUIRE(attach(p.rx, find5, 6) == 0);
    unsigned char with[32] = {}, without[32] = {}, buf[64];
    // 16 bytes of header, then attributes {len 8, type 3} and {len 8, type 5 or 6}.
    with[16] = 0, with[17] = 8, with[18] = 0, with[19] = 3;
    with[24] = 0, with[25] = 8, with[26] = 0, with[27] = 5;
    memcpy(without, with, 32);
    without[27] = 6;
    CHECK(p.send(with, 32) == 32);
    CHECK(p.send(without, 32) == 32);
    CHECK(p.receive(buf, sizeof buf) == 32 && buf[27] == 5);
    CHECK(p.receive(buf, sizeof buf) == -1 && errno == EAGAIN);
}

UTEST(sockfilter, bad_programs_are_refused) {
    nl_pair p;
    static insn many[4097];
    for (auto& i : many) i = {0x06, 0, 0, 1};
    CHECK(attach(p.rx, many, 0) == -EINVAL);
    CHECK(attach(p.rx, many, 4097) == -EINVAL);
    CHECK(attach(p.rx, many, 4096) == 0);
    const struct {
        insn code[4];
        unsigned short n;
    } bad[] = {
        {{{0x00, 0, 0, 1}}, 1},                                      // no return at the end
        {{{0x05, 0, 0, 5}, {0x06, 0, 0, 1}}, 2},                     // jumps past the end
        {{{0x60, 0, 0, 16}, {0x06, 0, 0, 1}}, 2},                    // M[16]
        {{{0x64, 0, 0, 32}, {0x06, 0, 0, 1}}, 2},                    // shift by 32
        {{{0x34, 0, 0, 0}, {0x06, 0, 0, 1}}, 2},                     // divide by the constant 0
        {{{0x20, 0, 0, 0xfffff040}, {0x06, 0, 0, 1}}, 2},            // ancillary offset 64
        {{{0x15, 0, 1, 1}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, {0x06, 0, 0, 1}}, 4},  // M[3] on one path only
        {{{0xc0, 0, 0, 0}, {0x06, 0, 0, 1}}, 2},                     // not a classic code
    };
    for (auto& b : bad) CHECK(attach(p.rx, b.code, b.n) == -EINVAL);
    prog short_desc = {1, 0, many};
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_ATTACH_FILTER, &short_desc, 4) == -1 && errno == EINVAL);
    // The 4096-instruction program attached above is still in force.
    char m[8] = {}, buf[8];
    CHECK(p.send(m, 8) == 8);
    CHECK(p.receive(buf, sizeof buf) == 1);
}

UTEST(sockfilter, detach_lock_and_read_back) {
    nl_pair p;
    const insn code[] = {{0x28, 0, 0, 0}, {0x15, 0, 1, 7}, {0x06, 0, 0, 0xffff}, {0x06, 0, 0, 0}};
    int zero = 0;
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) == -1 && errno == ENOENT);
    REQUIRE(attach(p.rx, code, 4) == 0);
    int len = 0;
    CHECK(getsockopt(p.rx, SOL_SOCKET, SO_GET_FILTER, nullptr, &len) == 0 && len == 4);
    insn back[4] = {};
    len = 3;
    CHECK(getsockopt(p.rx, SOL_SOCKET, SO_GET_FILTER, back, &len) == -1 && errno == EINVAL);
    len = 4;
    CHECK(getsockopt(p.rx, SOL_SOCKET, SO_GET_FILTER, back, &len) == 0 && len == 4);
    CHECK(memcmp(back, code, sizeof code) == 0);
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_ATTACH_BPF, &zero, 4) == -1 && errno == EOPNOTSUPP);
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) == 0);
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) == -1 && errno == ENOENT);
    int one = 1;
    REQUIRE(setsockopt(p.rx, SOL_SOCKET, SO_LOCK_FILTER, &one, 4) == 0);
    CHECK(attach(p.rx, code, 4) == -EPERM);
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) == -1 && errno == EPERM);
    CHECK(setsockopt(p.rx, SOL_SOCKET, SO_ATTACH_BPF, &zero, 4) == -1 && errno == EPERM);
    CHECK(setsockopt(p.rx, SOL_SOCKET, 52 /* SO_ATTACH_REUSEPORT_EBPF */, &zero, 4) == -1 && errno == EPERM);
}

// The port-sharing selector options on a socket without the port-sharing
// option: attach and detach refuse with -EINVAL, a locked filter with
// -EPERM; the preferred receiving processor is stored.
UTEST(sockfilter, port_sharing_options) {
    nl_pair p;
    const insn code[] = {{0x06, 0, 0, 0}};
    prog desc = {1, 0, code};
    int zero = 0, cpu = 0;
    CHECK(setsockopt(p.rx, SOL_SOCKET, 51 /* SO_ATTACH_REUSEPORT_CBPF */, &desc, sizeof desc) == -1 && errno == EINVAL);
    CHECK(setsockopt(p.rx, SOL_SOCKET, 51, &desc, 4) == -1 && errno == EINVAL);
    CHECK(setsockopt(p.rx, SOL_SOCKET, 68 /* SO_DETACH_REUSEPORT_BPF */, &zero, 4) == -1 && errno == EINVAL);
    REQUIRE(setsockopt(p.rx, SOL_SOCKET, 49 /* SO_INCOMING_CPU */, &cpu, 4) == 0);
    int got = -1, len = 4;
    CHECK(getsockopt(p.rx, SOL_SOCKET, 49, &got, &len) == 0 && got == 0);
    int one = 1;
    REQUIRE(setsockopt(p.rx, SOL_SOCKET, SO_LOCK_FILTER, &one, 4) == 0);
    CHECK(setsockopt(p.rx, SOL_SOCKET, 51, &desc, sizeof desc) == -1 && errno == EPERM);
}

// A program too large for the option-memory limit is refused and the one
// attached before stays in force.
UTEST(sockfilter, option_memory_limit) {
    char old[32] = {};
    REQUIRE(utest_read_file("/proc/sys/net/core/optmem_max", old, sizeof old) > 0);
    nl_pair p;
    const insn small[] = {{0x06, 0, 0, 3}};
    REQUIRE(attach(p.rx, small, 1) == 0);
    static insn large[2000];
    for (auto& i : large) i = {0x06, 0, 0, 1};
    REQUIRE(utest_write_file("/proc/sys/net/core/optmem_max", "4096\n") == 0);
    nl_pair q;  // a new socket sees the new limit
    REQUIRE(attach(q.rx, small, 1) == 0);
    CHECK(attach(q.rx, large, 2000) == -ENOMEM);
    utest_write_file("/proc/sys/net/core/optmem_max", old);
    char m[8] = {}, buf[8];
    CHECK(q.send(m, 8) == 8);
    CHECK(q.receive(buf, sizeof buf) == 3);
}

// A classic filter on a TCP socket needs CAP_NET_ADMIN in the user
// namespace that owns the socket's network namespace; other sockets take
// one from anybody.  Each row: who attaches (root, 65534, root of a new
// user namespace in the first network namespace, root of new user and
// network namespaces), on which socket, and the answer.
UTEST(sockfilter, tcp_filter_needs_the_namespace_admin) {
    struct row {
        const char* who;
        unsigned long unshare_flags;
        bool nobody;
        int domain, type;
        int expect;
    } rows[] = {
        {"root", 0, false, 2, 1, 0},
        {"root", 0, false, 10, 1, 0},
        {"65534", 0, true, 2, 1, -EPERM},
        {"65534", 0, true, 10, 1, -EPERM},
        {"65534", 0, true, 2, 2, 0},
        {"65534", 0, true, 10, 2, 0},
        {"65534", 0, true, 1, 1, 0},
        {"a new user namespace", 0x10000000, true, 2, 1, -EPERM},
        {"a new user namespace", 0x10000000, true, 10, 1, -EPERM},
        {"new user and network namespaces", 0x10000000 | 0x40000000, true, 2, 1, 0},
        {"new user and network namespaces", 0x10000000 | 0x40000000, true, 10, 1, 0},
    };
    const insn all[] = {{0x06, 0, 0, 0xffff}};
    for (const row& r : rows) {
        pid_t pid = fork();
        if (pid == 0) {
            if (r.nobody && (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534))) _exit(100);
            if (r.unshare_flags && __sys_unshare(r.unshare_flags)) _exit(101);
            int fd = socket(r.domain, r.type, 0);
            if (fd < 0) _exit(102);
            int got = attach(fd, all, 1);
            if (got != r.expect) {
                printf("# %s, socket %d/%d: attach answered %d, not %d\n", r.who, r.domain, r.type, got, r.expect);
                _exit(1);
            }
            _exit(0);
        }
        int status = -1;
        REQUIRE(waitpid(pid, &status, 0) == pid);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            printf("# %s, socket %d/%d: status %#x\n", r.who, r.domain, r.type, status);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Local datagram sockets run the receiver's filter too; the sender is not
// told of a drop.
UTEST(sockfilter, local_datagrams) {
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    const insn keep_a[] = {{0x30, 0, 0, 0}, {0x15, 0, 1, 'a'}, {0x06, 0, 0, 2}, {0x06, 0, 0, 0}};
    REQUIRE(attach(sv[1], keep_a, 4) == 0);
    char buf[16];
    CHECK(write(sv[0], "abcdef", 6) == 6);
    CHECK(write(sv[0], "xyz", 3) == 3);
    CHECK(recvfrom(sv[1], buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) == 2 && !memcmp(buf, "ab", 2));
    CHECK(recvfrom(sv[1], buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

// Raw and ping sockets queue through the generic receive path, which runs
// the socket's filter first: a dropping program keeps ICMP away, a short
// result trims each packet.
UTEST(sockfilter, raw_icmp_socket) {
    lo_up();
    int r = socket(2, SOCK_RAW, 1);
    REQUIRE(r >= 0);
    // An echo request with id 0x1234; the kernel answers it on lo.
    unsigned char pkt[8 + 16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    for (int i = 0; i < 16; i++) pkt[8 + i] = (unsigned char)i;
    unsigned sum = 0;
    for (unsigned i = 0; i < sizeof pkt; i += 2) sum += (unsigned)(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    pkt[2] = (unsigned char)(~sum >> 8);
    pkt[3] = (unsigned char)~sum;
    struct {
        unsigned short family, port;
        unsigned addr;
        unsigned char zero[8];
    } to = {2, 0, 0x7f000001, {}};
    unsigned char in[128];
    const insn drop[] = {{0x06, 0, 0, 0}};
    REQUIRE(attach(r, drop, 1) == 0);
    CHECK(sendto(r, pkt, sizeof pkt, 0, &to, sizeof to) == (long)sizeof pkt);
    CHECK(recvfrom(r, in, sizeof in, MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    const insn keep24[] = {{0x06, 0, 0, 24}};
    REQUIRE(attach(r, keep24, 1) == 0);
    CHECK(sendto(r, pkt, sizeof pkt, 0, &to, sizeof to) == (long)sizeof pkt);
    // Request and reply, each cut to the IPv4 header and the ICMP type word.
    CHECK(recvfrom(r, in, sizeof in, 0, nullptr, nullptr) == 24 && in[0] == 0x45 && in[20] == 8);
    CHECK(recvfrom(r, in, sizeof in, 0, nullptr, nullptr) == 24 && in[20] == 0);
    CHECK(recvfrom(r, in, sizeof in, MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    close(r);
}

namespace {

// A socket address on the loopback of either family.
struct lo_addr {
    union {
        struct {
            unsigned short family, port;
            unsigned addr;
            unsigned char zero[8];
        } v4;
        sockaddr_in6_u v6;
    } a;
    int len;
    lo_addr(int family, unsigned short port) : a{}, len(family == 2 ? 16 : (int)sizeof(sockaddr_in6_u)) {
        if (family == 2) a.v4 = {2, port, 0x7f000001, {}};
        else a.v6 = sa6("::1", port);
    }
};

// What fd receives within ms milliseconds, or -1 (errno EAGAIN when
// nothing came).
long receive_within(int fd, void* buf, unsigned long cap, int ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
        errno = EAGAIN;
        return -1;
    }
    return recvfrom(fd, buf, cap, MSG_DONTWAIT, nullptr, nullptr);
}

unsigned char pattern_byte(unsigned i) { return (unsigned char)(i * 7 + (i >> 8)); }

}  // namespace

// UDP over lo in both families: "ret #100" keeps the 8-byte header and 92
// bytes of payload of every datagram, whether the buffer is one linear
// part or carries pages (the large ones).
UTEST(sockfilter, udp_datagrams_of_every_size_are_trimmed) {
    lo_up();
    static unsigned char out[40000], in[40000];
    for (unsigned i = 0; i < sizeof out; i++) out[i] = pattern_byte(i);
    const insn ret100[] = {{0x06, 0, 0, 100}};
    const int families[] = {2, 10};
    const unsigned sizes[] = {1000, 4000, 16000, 30000, 40000};
    for (int family : families) {
        int rx = socket(family, SOCK_DGRAM, 0), tx = socket(family, SOCK_DGRAM, 0);
        lo_addr at(family, 0);
        REQUIRE(rx >= 0 && bind(rx, &at.a, at.len) == 0 && getsockname(rx, &at.a, &at.len) == 0);
        REQUIRE(attach(rx, ret100, 1) == 0);
        for (unsigned size : sizes) {
            CHECK(sendto(tx, out, size, 0, &at.a, at.len) == (long)size);
            memset(in, 0, sizeof in);
            long got = receive_within(rx, in, sizeof in, 200);
            if (got != 92) printf("# family %d, %u bytes: received %ld (errno %d)\n", family, size, got, errno);
            CHECK(got == 92 && memcmp(in, out, 92) == 0);
        }
        close(rx);
        close(tx);
    }
}

namespace {

// A listener, a connected client and the accepted socket of a family
// over lo; the accepted socket's filter keeps each segment's TCP header
// and its first 1000 bytes (the data offset, the high nibble of byte 12,
// times 4, plus 1000).
bool tcp_pair_keeping_1000(int family, int* l, int* c, int* r) {
    static const insn keep1000[] = {{0x30, 0, 0, 12}, {0x54, 0, 0, 0xf0}, {0x74, 0, 0, 2},
                                    {0x04, 0, 0, 1000}, {0x16, 0, 0, 0}};
    *l = socket(family, 1, 0);
    *c = socket(family, 1, 0);
    lo_addr at(family, 0);
    if (*l < 0 || *c < 0 || bind(*l, &at.a, at.len) != 0 || getsockname(*l, &at.a, &at.len) != 0 ||
        listen(*l, 1) != 0 || connect(*c, &at.a, at.len) != 0)
        return false;
    *r = accept4(*l, nullptr, nullptr, 0);
    return *r >= 0 && attach(*r, keep1000, 5) == 0;
}

}  // namespace

// A TCP receiver whose filter keeps the header and the first 1000 bytes
// of each segment still gets the whole stream in order: the sender sends
// what was cut off again, as for a loss.
UTEST(sockfilter, tcp_segments_trimmed_arrive_whole) {
    lo_up();
    static unsigned char out[3000], in[3000];
    for (unsigned i = 0; i < sizeof out; i++) out[i] = pattern_byte(i);
    const int families[] = {2, 10};
    for (int family : families) {
        int l, c, r;
        REQUIRE(tcp_pair_keeping_1000(family, &l, &c, &r));
        CHECK(write(c, out, sizeof out) == (long)sizeof out);
        unsigned got = 0;
        while (got < sizeof in) {
            long n = receive_within(r, in + got, sizeof in - got, 3000);
            if (n <= 0) break;
            got += (unsigned)n;
        }
        if (got != sizeof in) printf("# family %d: %u of %u bytes (errno %d)\n", family, got, (unsigned)sizeof in, errno);
        CHECK(got == sizeof in && memcmp(in, out, sizeof in) == 0);
        close(c);
        close(r);
        close(l);
    }
}

// A corked write and shutdown put the FIN on the segment the filter cuts:
// the FIN goes with the bytes cut off, so the reader gets every byte
// before the end of the data.
UTEST(sockfilter, tcp_segment_cut_with_its_fin_ends_after_the_data) {
    lo_up();
    static unsigned char out[3000], in[4000];
    for (unsigned i = 0; i < sizeof out; i++) out[i] = pattern_byte(i);
    const int families[] = {2, 10};
    for (int family : families) {
        int l, c, r;
        REQUIRE(tcp_pair_keeping_1000(family, &l, &c, &r));
        const int on = 1;
        REQUIRE(setsockopt(c, 6, 3, &on, 4) == 0);  // TCP_CORK
        CHECK(write(c, out, sizeof out) == (long)sizeof out);
        CHECK(shutdown(c, 1) == 0);
        unsigned got = 0;
        long n = 0;
        while (got < sizeof in && (n = receive_within(r, in + got, sizeof in - got, 3000)) > 0) got += (unsigned)n;
        if (got != sizeof out || n != 0)
            printf("# family %d: %u of %u bytes, then %ld (errno %d)\n", family, got, (unsigned)sizeof out, n, errno);
        CHECK(got == sizeof out && n == 0 && memcmp(in, out, sizeof out) == 0);
        close(c);
        close(r);
        close(l);
    }
}

namespace {

// Drops every TCP segment whose first payload byte is 'X' (the data
// offset is the high nibble of byte 12, times 4); segments without
// payload, the handshake's among them, pass.
const insn drop_x_segments[] = {
    {0x30, 0, 0, 12}, {0x74, 0, 0, 2}, {0x54, 0, 0, 0x3c}, {0x07, 0, 0, 0},  // X = data offset
    {0x80, 0, 0, 0},  {0x2d, 1, 0, 0},                                      // payload?
    {0x06, 0, 0, 0xffff}, {0x50, 0, 0, 0}, {0x15, 0, 1, 'X'}, {0x06, 0, 0, 0}, {0x06, 0, 0, 0xffff}};
constexpr int kDropXLen = sizeof drop_x_segments / sizeof drop_x_segments[0];
constexpr int SO_MEMINFO = 55;

// A word of the socket's SO_MEMINFO record (0 receive memory, 6 option
// memory), or -1.
long meminfo_word(int fd, int i) {
    unsigned mem[9] = {};
    int len = sizeof mem;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 ? (long)mem[i] : -1;
}
long option_memory(int fd) { return meminfo_word(fd, 6); }

// Whether "ok" sent on c arrives on r, and "Xx" then does not: the "ok"
// sent after it waits behind the gap, charged to r but not readable.
bool filters_as_drop_x(int c, int r) {
    char b[8];
    const int on = 1;
    if (setsockopt(c, 6, 1 /* TCP_NODELAY */, &on, 4) || write(c, "ok", 2) != 2 || receive_within(r, b, sizeof b, 2000) != 2)
        return false;
    if (write(c, "Xx", 2) != 2 || write(c, "ok", 2) != 2) return false;
    int queued = 0;
    for (int i = 0; i < 2000 && meminfo_word(r, 0) <= 0 && queued == 0; i++) {
        usleep(1000);
        ioctl(r, 0x4004667f /* FIONREAD */, &queued);
    }
    ioctl(r, 0x4004667f /* FIONREAD */, &queued);
    return meminfo_word(r, 0) > 0 && queued == 0;
}

// A TcpExt counter of /proc/net/netstat, or -1.
long tcpext(const char* name) {
    static char text[8192];
    if (utest_read_file("/proc/net/netstat", text, sizeof text) <= 0) return -1;
    char* names = strstr(text, "TcpExt:");
    char* values = names ? strstr(names + 7, "TcpExt:") : nullptr;
    if (!values) return -1;
    char *p = names + 7, *v = values + 7;
    for (char* eol = strchr(p, '\n'); p && p < eol;) {
        while (*p == ' ') p++;
        char* e = p;
        while (*e != ' ' && *e != '\n') e++;
        long value = strtol(v, &v, 10);
        if ((size_t)(e - p) == strlen(name) && !strncmp(p, name, (size_t)(e - p))) return value;
        p = e;
    }
    return -1;
}

}  // namespace

namespace {

// A listener's filter, attached and locked, goes to every socket it
// accepts: the accepted socket drops what the listener's program drops,
// reports the program, keeps the lock, and carries a charge of its own
// equal to the listener's; it keeps filtering after the listener closed.
// Failed without the sharing in the clone: no filter, no charge, and the
// 'X' segment arrived.
void accepted_sockets_carry(int family) {
    lo_up();
    {
        int l = socket(family, 1, 0);
        lo_addr at(family, 0);
        REQUIRE(l >= 0 && bind(l, &at.a, at.len) == 0 && getsockname(l, &at.a, &at.len) == 0);
        REQUIRE(attach(l, drop_x_segments, kDropXLen) == 0);
        const int one = 1, zero = 0;
        REQUIRE(setsockopt(l, SOL_SOCKET, SO_LOCK_FILTER, &one, 4) == 0);
        REQUIRE(listen(l, 8) == 0);
        const long charge = option_memory(l);
        CHECK(charge > 0);
        int c[3], r[3];
        for (int i = 0; i < 3; i++) {
            c[i] = socket(family, 1, 0);
            REQUIRE(c[i] >= 0 && connect(c[i], &at.a, at.len) == 0);
            r[i] = accept4(l, nullptr, nullptr, 0);
            REQUIRE(r[i] >= 0);
            int len = 0;
            CHECK(getsockopt(r[i], SOL_SOCKET, SO_GET_FILTER, nullptr, &len) == 0 && len == kDropXLen);
            insn back[kDropXLen] = {};
            len = kDropXLen;
            CHECK(getsockopt(r[i], SOL_SOCKET, SO_GET_FILTER, back, &len) == 0 &&
                  memcmp(back, drop_x_segments, sizeof back) == 0);
            int locked = 0;
            len = 4;
            CHECK(getsockopt(r[i], SOL_SOCKET, SO_LOCK_FILTER, &locked, &len) == 0 && locked == 1);
            CHECK(setsockopt(r[i], SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) == -1 && errno == EPERM);
            long own = option_memory(r[i]);
            if (own != charge) printf("# family %d: accepted socket charged %ld, the listener %ld\n", family, own, charge);
            CHECK(own == charge);
            CHECK(option_memory(l) == charge);
        }
        CHECK(filters_as_drop_x(c[0], r[0]));
        // The shared program outlives the listener and each other child.
        close(l);
        close(r[0]);
        close(c[0]);
        CHECK(filters_as_drop_x(c[1], r[1]));
        close(r[1]);
        close(c[1]);
        CHECK(filters_as_drop_x(c[2], r[2]));
        CHECK(option_memory(r[2]) == charge);
        close(r[2]);
        close(c[2]);
    }
}

// Runs fn as 65534, in user and network namespaces of its own when asked
// (where it may attach filters to TCP sockets).
template <class F>
void as_nobody(bool own_namespaces, F fn) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        if (own_namespaces && __sys_unshare(0x10000000 | 0x40000000)) _exit(101);
        fn();
        _exit(utest_case_failed() ? 1 : 0);
    }
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) printf("# as 65534: status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace

UTEST(sockfilter, accepted_sockets_carry_the_listeners_filter) {
    accepted_sockets_carry(2);
    accepted_sockets_carry(10);
}
UTEST(sockfilter, accepted_sockets_carry_the_listeners_filter_as_nobody) {
    as_nobody(true, [] {
        accepted_sockets_carry(2);
        accepted_sockets_carry(10);
    });
}

// A child that cannot be charged for the listener's program is not made:
// with the option-memory limit lowered below the program's size after the
// listener attached it, the handshake's last segment makes no child; with
// the limit back, the next connection is accepted with its filter.
UTEST(sockfilter, accepted_socket_needs_its_filter_charge) {
    lo_up();
    char old[32] = {};
    REQUIRE(utest_read_file("/proc/sys/net/core/optmem_max", old, sizeof old) > 0);
    int l = socket(2, 1, 0);
    lo_addr at(2, 0);
    REQUIRE(l >= 0 && bind(l, &at.a, at.len) == 0 && getsockname(l, &at.a, &at.len) == 0);
    REQUIRE(attach(l, drop_x_segments, kDropXLen) == 0);
    REQUIRE(listen(l, 8) == 0);
    REQUIRE(utest_write_file("/proc/sys/net/core/optmem_max", "64\n") == 0);
    const long listen_drops = tcpext("ListenDrops");
    int c = socket(2, 1, 0);
    CHECK(connect(c, &at.a, at.len) == 0);
    for (int i = 0; i < 2000 && tcpext("ListenDrops") == listen_drops; i++) usleep(1000);
    CHECK(tcpext("ListenDrops") > listen_drops);
    pollfd p = {l, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 0);
    close(c);
    utest_write_file("/proc/sys/net/core/optmem_max", old);
    c = socket(2, 1, 0);
    CHECK(connect(c, &at.a, at.len) == 0);
    int r = accept4(l, nullptr, nullptr, 0);
    REQUIRE(r >= 0);
    CHECK(option_memory(r) == option_memory(l));
    CHECK(filters_as_drop_x(c, r));
    close(r);
    close(c);
    close(l);
}

namespace {

constexpr unsigned kNet = 0xfff00000u, kMac = 0xffe00000u;  // -0x100000, -0x200000

// The receivers of one family's UDP datagram on lo: the UDP socket, a raw
// socket of protocol 17 and both kinds of packet socket.
enum receiver_kind { kUdp, kRaw, kPacketRaw, kPacketDgram };
const char* const receiver_names[] = {"UDP", "raw", "packet (raw)", "packet (datagram)"};

constexpr unsigned kPayload = 16;
constexpr unsigned short kSenderPort = 0x4b11;  // its high byte follows the network header

int receiver(int family, receiver_kind k, unsigned short udp_port) {
    if (k == kUdp) {
        int fd = socket(family, SOCK_DGRAM, 0);
        lo_addr at(family, udp_port);
        return fd >= 0 && bind(fd, &at.a, at.len) == 0 ? fd : -1;
    }
    if (k == kRaw) return socket(family, SOCK_RAW, 17);
    const unsigned short proto = family == 2 ? 0x0800 : 0x86dd;
    int fd = socket(17, k == kPacketRaw ? SOCK_RAW : SOCK_DGRAM, proto);
    char idx[16] = {};
    if (fd < 0 || utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof idx - 1) <= 0) return -1;
    link_sockaddr a{};
    a.family = 17;
    a.protocol = proto;
    a.ifindex = atoi(idx);
    return bind(fd, &a, sizeof a) == 0 ? fd : -1;
}

// "A = the load; accept when A == v, else drop." size: 0x00 word,
// 0x08 half word, 0x10 byte.
struct load_row {
    const char* what;
    unsigned short size;
    unsigned base;
    int off;        // from the header; -1 counts from the end of the packet
    int from_end;   // added to the packet's length from the network header when off is -1
    long expect;    // the value, or -1 when the load fails and drops
};

}  // namespace

namespace {

// Loads relative to the network header (-0x100000) and the link-layer
// header (-0x200000), which lie before the data a UDP or raw socket sees
// and a packet socket of the datagram kind; a packet socket of the raw
// kind sees both. The first and last byte of each header and the byte
// after it load on every receiver of both families; the packet's last
// byte loads, a load past it drops. Failed without the negative offsets:
// every load before the data dropped the datagram.
void header_relative_loads(int family, bool udp_only) {
    lo_up();
    {
        const bool v4 = family == 2;
        const unsigned net_len = v4 ? 20 : 40;
        const load_row rows[] = {
            {"network header, first byte", 0x10, kNet, 0, 0, v4 ? 0x45 : 0x60},
            {"network header, last byte", 0x10, kNet, (int)net_len - 1, 0, 1},  // the destination's
            {"after the network header", 0x10, kNet, (int)net_len, 0, kSenderPort >> 8},
            {"source address word", 0x00, kNet, v4 ? 12 : 36, 0, v4 ? 0x7f000001 : 1},
            {"link-layer header, first byte", 0x10, kMac, 0, 0, 0},
            {"link-layer type", 0x08, kMac, 12, 0, v4 ? 0x0800 : 0x86dd},
            {"link-layer header, last byte", 0x10, kMac, 13, 0, v4 ? 0x00 : 0xdd},
            {"after the link-layer header", 0x10, kMac, 14, 0, v4 ? 0x45 : 0x60},
            {"last byte of the packet", 0x10, kNet, -1, -1, 'Z'},
            {"last word of the packet", 0x00, kNet, -1, -4, 'c' << 24 | 'd' << 16 | 'e' << 8 | 'Z'},
            {"one past the packet", 0x10, kNet, -1, 0, -1},
            {"word across the end", 0x00, kNet, -1, -3, -1},
            {"before the link-layer header", 0x10, kMac - 1, 0, 0, -1},
        };
        const unsigned packet_len = net_len + 8 + kPayload;
        for (int k = kUdp; k <= (udp_only ? kUdp : kPacketDgram); k++) {
            for (const load_row& r : rows) {
                const unsigned short port = (unsigned short)(0x4c00 + family);
                int rx = receiver(family, (receiver_kind)k, port);
                // A UDP socket takes the datagram, so that no port-unreachable
                // error (a longer packet) reaches the other receivers.
                int sink = k == kUdp ? -1 : receiver(family, kUdp, port);
                int tx = socket(family, SOCK_DGRAM, 0);
                lo_addr from(family, kSenderPort), to(family, port);
                REQUIRE(rx >= 0 && tx >= 0 && bind(tx, &from.a, from.len) == 0);
                const unsigned k_off = r.base + (unsigned)(r.off >= 0 ? r.off : (int)packet_len + r.from_end);
                const long v = r.expect < 0 ? 0 : r.expect;
                const insn code[] = {{(unsigned short)(0x20 | r.size), 0, 0, k_off}, {0x15, 0, 1, (unsigned)v},
                                     {0x06, 0, 0, 0xffff}, {0x06, 0, 0, 0}};
                REQUIRE(attach(rx, code, 4) == 0);
                const char payload[kPayload + 1] = "0123456789abcdeZ";
                CHECK(sendto(tx, payload, kPayload, 0, &to.a, to.len) == (long)kPayload);
                // A marker behind it, which a program keeping everything lets
                // through: what comes first tells whether the datagram passed.
                const insn all[] = {{0x06, 0, 0, 0xffff}};
                REQUIRE(attach(rx, all, 1) == 0);
                CHECK(sendto(tx, "MMMMM", 5, 0, &to.a, to.len) == 5);
                unsigned char in[256];
                long got = receive_within(rx, in, sizeof in, 2000);
                bool passed = got >= (long)kPayload && !memcmp(in + got - kPayload, payload, kPayload);
                bool marker = got >= 5 && !memcmp(in + got - 5, "MMMMM", 5);
                const bool ok = r.expect < 0 ? marker : passed;
                if (!ok)
                    printf("# family %d, %s socket, %s (k %#x): received %ld bytes, %s\n", family, receiver_names[k],
                           r.what, k_off, got, passed ? "the datagram" : marker ? "the marker" : "neither");
                CHECK(ok);
                close(rx);
                close(tx);
                if (sink >= 0) close(sink);
            }
        }
    }
}

}  // namespace

UTEST(sockfilter, header_relative_loads_ipv4) { header_relative_loads(2, false); }
UTEST(sockfilter, header_relative_loads_ipv6) { header_relative_loads(10, false); }
// Without CAP_NET_RAW only the UDP socket is there to filter.
UTEST(sockfilter, header_relative_loads_as_nobody) {
    as_nobody(false, [] {
        header_relative_loads(2, true);
        header_relative_loads(10, true);
    });
}

// Programs tcpdump compiled from about twenty expressions, each run over
// 3000 seeded frames (tests/user/filter_frames.py): the frames each lets
// through are printed as a bitmap, which the host compares with what
// tcpdump itself selects from the same frames.
UTEST(sockfilter, tcpdump_programs_over_seeded_frames) {
    static unsigned char frames[2600 << 10], progs[8 << 10];
    long nf = utest_read_file("/test/filter_frames.bin", (char*)frames, sizeof frames);
    long np = utest_read_file("/test/filter_programs.bin", (char*)progs, sizeof progs);
    if (nf <= 4 || np <= 4) utest_skip("no frames or programs on the ramdisk");
    auto be32 = [](const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    auto be16 = [](const unsigned char* p) { return (unsigned)(p[0] << 8 | p[1]); };
    const unsigned count = be32(frames), nprogs = be32(progs);
    REQUIRE(count <= 3000);
    static const unsigned char* frame_at[3000];
    const unsigned char* f = frames + 4;
    for (unsigned i = 0; i < count; i++) {
        frame_at[i] = f;
        f += 2 + be16(f);
    }
    const unsigned char* p = progs + 4;
    static insn code[4096];
    static unsigned char buf[2048];
    for (unsigned n = 0; n < nprogs; n++) {
        const unsigned len = be16(p);
        p += 2;
        for (unsigned i = 0; i < len; i++, p += 8) code[i] = {(unsigned short)be16(p), p[2], p[3], be32(p + 4)};
        nl_pair pair;
        REQUIRE(attach(pair.rx, code, (unsigned short)len) == 0);
        unsigned char bits[3000 / 8 + 1] = {};
        for (unsigned i = 0; i < count; i++) {
            const unsigned flen = be16(frame_at[i]);
            CHECK(pair.send(frame_at[i] + 2, flen) == (long)flen);
            long got = pair.receive(buf, sizeof buf);
            if (got < 0) continue;
            CHECK(got == (long)flen);  // tcpdump's programs keep whole frames
            bits[i / 8] |= (unsigned char)(1u << (i % 8));
        }
        printf("# tcpdump-filter %u ", n);
        for (unsigned i = 0; i < (count + 7) / 8; i++) printf("%02x", bits[i]);
        printf("\n");
    }
}
