// IPv4 datagram sockets as a program sees them: creation through the
// family's type switch, binding rules (privileged ports, local addresses,
// second binds, shared ports), names, UDP options and ioctls, and
// /proc/net/udp.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "sockets.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 1, SOL_UDP = 17;
constexpr int SO_REUSEADDR = 2, SO_PROTOCOL = 38;
constexpr int MSG_MORE_U = 0x8000;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

sockaddr_in_u in_addr(unsigned addr, unsigned short port) {
    sockaddr_in_u a{};
    a.family = AF_INET;
    a.port = port;  // this machine is big-endian: host order is network order
    a.addr = addr;
    return a;
}

struct ifreq_u {
    char name[16];
    short flags;
    char pad[14];
};

void lo_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq_u r{};
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
}

int udp_bound(unsigned addr, unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u a = in_addr(addr, port);
    if (fd < 0 || bind(fd, &a, sizeof(a))) return -1;
    return fd;
}

}  // namespace

UTEST(udp, creation_through_the_type_switch) {
    CHECK_ERR(socket(AF_INET, SOCK_DGRAM, 300), EINVAL);
    CHECK_ERR(socket(AF_INET, SOCK_DGRAM, 6), EPROTONOSUPPORT);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    int v = 0, len = 4;
    CHECK(getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &len) == 0 && v == 17);
    sockaddr_in_u a{};
    len = sizeof(a);
    a.port = 7;
    CHECK(getsockname(fd, &a, &len) == 0 && len == 16 && a.family == AF_INET && a.port == 0 && a.addr == 0);
    len = sizeof(a);
    CHECK_ERR(getpeername(fd, &a, &len), ENOTCONN);
    CHECK_ERR(listen(fd, 1), EOPNOTSUPP);
    int pair[2];
    CHECK_ERR(socketpair(AF_INET, SOCK_DGRAM, 0, pair), EOPNOTSUPP);
    close(fd);
}

UTEST(udp, binding_rules) {
    lo_up();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    sockaddr_in_u a = in_addr(0x0a010203, 5001);  // 10.1.2.3 is no address of this host
    CHECK_ERR(bind(fd, &a, sizeof(a)), EADDRNOTAVAIL);
    CHECK_ERR(bind(fd, &a, 15), EINVAL);
    a = in_addr(0x7f000001, 5000);
    a.family = 1;
    CHECK_ERR(bind(fd, &a, sizeof(a)), EAFNOSUPPORT);
    a.family = AF_INET;
    CHECK(bind(fd, &a, sizeof(a)) == 0);
    CHECK_ERR(bind(fd, &a, sizeof(a)), EINVAL);  // a second bind
    sockaddr_in_u got{};
    int len = sizeof(got);
    CHECK(getsockname(fd, &got, &len) == 0 && got.addr == 0x7f000001 && got.port == 5000);
    // The same port again: in use, unless both share it.
    CHECK(udp_bound(0x7f000001, 5000) == -1 && errno == EADDRINUSE);
    CHECK(udp_bound(0, 5000) == -1 && errno == EADDRINUSE);
    int one = 1, r1 = socket(AF_INET, SOCK_DGRAM, 0), r2 = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(setsockopt(r1, SOL_SOCKET, SO_REUSEADDR, &one, 4) == 0 && setsockopt(r2, SOL_SOCKET, SO_REUSEADDR, &one, 4) == 0);
    a = in_addr(0x7f000001, 5002);
    CHECK(bind(r1, &a, sizeof(a)) == 0 && bind(r2, &a, sizeof(a)) == 0);
    close(r1);
    close(r2);
    // Privileged ports need the bind-service capability.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u p = in_addr(0, 80);
        if (bind(s, &p, sizeof(p)) != -1 || errno != EACCES) _exit(3);
        p.port = 1024;
        _exit(bind(s, &p, sizeof(p)) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

// Sockets sharing a port as one group split the datagrams by flow: each
// sender's datagrams keep to one member, and the members all get some.
// A member leaving hands its share to the others; a different owner
// cannot join.
UTEST(udp, port_sharing_group_splits_flows) {
    lo_up();
    // Enough flows that no member is left out by chance.
    constexpr int SO_REUSEPORT = 15, kMembers = 3, kSenders = 48;
    int member[kMembers], one = 1;
    sockaddr_in_u a = in_addr(0x7f000001, 5010);
    for (int& m : member) {
        m = socket(AF_INET, SOCK_DGRAM, 0);
        REQUIRE(m >= 0 && setsockopt(m, SOL_SOCKET, SO_REUSEPORT, &one, 4) == 0);
        REQUIRE(bind(m, &a, sizeof(a)) == 0);
    }
    int got[kMembers] = {};
    bool steady = true;
    for (int i = 0; i < kSenders; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        int first = -1;
        for (int k = 0; k < 3; k++) {
            CHECK(sendto(s, "x", 1, 0, &a, sizeof(a)) == 1);
            int where = -1;
            char c;
            for (int j = 0; j < kMembers; j++)
                if (recvfrom(member[j], &c, 1, 0x40 /* MSG_DONTWAIT */, nullptr, nullptr) == 1) where = j;
            CHECK(where >= 0);
            if (first < 0) first = where;
            steady &= where == first;
            if (where >= 0) got[where]++;
        }
        close(s);
    }
    CHECK(steady);
    printf("# flows per member: %d %d %d\n", got[0], got[1], got[2]);
    for (int n : got) CHECK(n > 0);
    // With one member gone every datagram still arrives.
    close(member[0]);
    int lost = 0;
    for (int i = 0; i < kSenders; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(s, "y", 1, 0, &a, sizeof(a));
        char c;
        lost += recvfrom(member[1], &c, 1, 0x40, nullptr, nullptr) != 1 && recvfrom(member[2], &c, 1, 0x40, nullptr, nullptr) != 1;
        close(s);
    }
    CHECK(lost == 0);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, 4);
        _exit(bind(s, &a, sizeof(a)) == -1 && errno == EADDRINUSE ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(member[1]);
    close(member[2]);
}

UTEST(udp, proc_net_udp_lines) {
    lo_up();
    int fd = udp_bound(0x7f000001, 5000);
    REQUIRE(fd >= 0);
    static char text[8192];
    long n = utest_read_file("/proc/net/udp", text, sizeof(text) - 1);
    REQUIRE(n > 0);
    text[n] = 0;
    const char* head = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops";
    CHECK(!strncmp(text, head, strlen(head)) && text[127] == '\n');
    for (long i = (long)strlen(head); i < 127; i++) CHECK(text[i] == ' ');
    const char* line = strstr(text, "7F000001:1388 00000000:0000 07 00000000:00000000 00:00000000 00000000");
    CHECK(line != nullptr);
    if (line) {
        const char* eol = strchr(line, '\n');
        const char* sol = line;
        while (sol > text && sol[-1] != '\n') sol--;
        CHECK(eol && eol - sol == 127);
    }
    close(fd);
}

UTEST(udp, options_and_ioctls) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    int v = 1, len = 4;
    CHECK(setsockopt(fd, SOL_UDP, 1, &v, 4) == 0);
    v = 0;
    CHECK(getsockopt(fd, SOL_UDP, 1, &v, &len) == 0 && v == 1 && len == 4);
    v = 0;
    CHECK(setsockopt(fd, SOL_UDP, 1, &v, 4) == 0);
    static const int bad_types[] = {1, 2};
    for (int bad : bad_types) CHECK_ERR(setsockopt(fd, SOL_UDP, 100, &bad, 4), ENOPROTOOPT);
    v = 3;
    CHECK(setsockopt(fd, SOL_UDP, 100, &v, 4) == 0);
    len = 4;
    CHECK(getsockopt(fd, SOL_UDP, 100, &v, &len) == 0 && v == 3);
    // Receive aggregation on and off.
    static const int gro[] = {1, 0};
    for (int g : gro) {
        CHECK(setsockopt(fd, SOL_UDP, 104, &g, 4) == 0);
        len = 4;
        CHECK(getsockopt(fd, SOL_UDP, 104, &v, &len) == 0 && v == g);
    }
    v = 65536;
    CHECK_ERR(setsockopt(fd, SOL_UDP, 103, &v, 4), EINVAL);
    v = 1400;
    CHECK(setsockopt(fd, SOL_UDP, 103, &v, 4) == 0);
    len = 4;
    CHECK(getsockopt(fd, SOL_UDP, 103, &v, &len) == 0 && v == 1400);
    CHECK_ERR(setsockopt(fd, SOL_UDP, 103, &v, 3), EINVAL);
    CHECK_ERR(setsockopt(fd, SOL_UDP, 99, &v, 4), ENOPROTOOPT);
    int avail = -1;
    CHECK(ioctl(fd, 0x4004667F, &avail) == 0 && avail == 0);
    CHECK(ioctl(fd, 0x40047473, &avail) == 0 && avail == 0);
    close(fd);
}

namespace {

// A datagram of n bytes whose bytes follow from seed.
void fill(unsigned char* p, int n, unsigned seed) {
    for (int i = 0; i < n; i++) p[i] = (unsigned char)(seed + i * 7 + (i >> 8));
}

struct ifreq_addr {
    char name[16];
    sockaddr_in_u addr;
};

int set_addr(const char* dev, unsigned cmd, unsigned addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq_addr r{};
    strcpy(r.name, dev);
    r.addr = in_addr(addr, 0);
    int rc = ioctl(fd, cmd, &r);
    close(fd);
    return rc;
}

}  // namespace

UTEST(udp, datagrams_between_two_sockets) {
    lo_up();
    int a = udp_bound(0x7f000001, 5001);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_in_u to = in_addr(0x7f000001, 5001);
    static unsigned char out[1472], in[1600];
    static const int sizes[] = {0, 1, 5, 100, 1472};
    for (int n : sizes) {
        fill(out, n, (unsigned)n);
        CHECK(sendto(b, out, (unsigned long)n, 0, &to, sizeof(to)) == n);
        sockaddr_in_u from{};
        int flen = sizeof(from);
        CHECK(recvfrom(a, in, sizeof(in), 0, &from, &flen) == n && !memcmp(in, out, (size_t)n));
        sockaddr_in_u bname{};
        int blen = sizeof(bname);
        CHECK(getsockname(b, &bname, &blen) == 0 && bname.port >= 32768 && bname.port <= 60999);
        CHECK(flen == 16 && from.family == AF_INET && from.addr == 0x7f000001 && from.port == bname.port);
    }
    // A reply over a connected socket; write and read work on it.
    sockaddr_in_u bname{};
    int blen = sizeof(bname);
    getsockname(b, &bname, &blen);
    sockaddr_in_u back = in_addr(0x7f000001, bname.port);
    CHECK(connect(a, &back, sizeof(back)) == 0);
    CHECK(write(a, "pong", 4) == 4);
    CHECK(read(b, in, sizeof(in)) == 4 && !memcmp(in, "pong", 4));
    sockaddr_in_u peer{};
    int plen = sizeof(peer);
    CHECK(getpeername(a, &peer, &plen) == 0 && peer.addr == 0x7f000001 && peer.port == bname.port);
    close(a);
    close(b);
}

UTEST(udp, datagrams_to_an_added_address_on_lo) {
    lo_up();
    const unsigned addr = 0x0a000001;  // 10.0.0.1
    REQUIRE(set_addr("lo:1", 0x8916, addr) == 0);
    CHECK(set_addr("lo:1", 0x891c, 0xffffff00) == 0);
    int a = udp_bound(addr, 5002);
    int b = udp_bound(0x7f000001, 0);
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_in_u to = in_addr(addr, 5002);
    CHECK(sendto(b, "ten", 3, 0, &to, sizeof(to)) == 3);
    char buf[8];
    sockaddr_in_u from{};
    int flen = sizeof(from);
    CHECK(recvfrom(a, buf, sizeof(buf), 0, &from, &flen) == 3 && !memcmp(buf, "ten", 3) && from.addr == 0x7f000001);
    // The address reads back through the address ioctl of the family.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq_addr r{};
    strcpy(r.name, "lo:1");
    CHECK(ioctl(fd, 0x8915, &r) == 0 && r.addr.addr == addr);
    // The request comes back with its alias name whole, so it can be used again.
    CHECK(ioctl(fd, 0x891b, &r) == 0 && r.addr.addr == 0xffffff00 && !strcmp(r.name, "lo:1"));
    close(fd);
    close(a);
    close(b);
}

UTEST(udp, truncation_and_send_errors) {
    lo_up();
    int a = udp_bound(0x7f000001, 5003);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_in_u to = in_addr(0x7f000001, 5003);
    static unsigned char big[65536];
    CHECK_ERR(sendto(b, big, 65536, 0, &to, sizeof(to)), EMSGSIZE);
    CHECK_ERR(sendto(b, big, 10, 1 /* out of band */, &to, sizeof(to)), EOPNOTSUPP);
    sockaddr_in_u zero_port = in_addr(0x7f000001, 0);
    CHECK_ERR(sendto(b, big, 10, 0, &zero_port, sizeof(zero_port)), EINVAL);
    CHECK_ERR(sendto(b, big, 10, 0, &to, 15), EINVAL);
    CHECK_ERR(sendto(b, big, 10, 0, nullptr, 0), EDESTADDRREQ);
    fill(big, 100, 3);
    CHECK(sendto(b, big, 100, 0, &to, sizeof(to)) == 100);
    CHECK(sendto(b, big, 100, 0, &to, sizeof(to)) == 100);
    unsigned char in[16];
    iovec_u iov = {in, 10};
    msghdr_u m{};
    m.iov = &iov;
    m.iovlen = 1;
    CHECK(recvmsg(a, &m, 0) == 10 && (m.flags & 0x20) && !memcmp(in, big, 10));
    m.flags = 0;
    CHECK(recvmsg(a, &m, 0x20) == 100 && (m.flags & 0x20));
    close(a);
    close(b);
}

namespace {

int lo_index() {
    static char buf[16];
    if (utest_read_file("/sys/class/net/lo/ifindex", buf, sizeof(buf) - 1) <= 0) return -1;
    return atoi(buf);
}

}  // namespace

// The exchange as it leaves on lo (MTU 1500), captured by a packet socket
// and judged by tshark on the host (tests/user/packet_capture.py udp-lo):
// plain datagrams, one that fills the MTU, one in three fragments and a
// corked one whose checksum is computed in software.
UTEST(udp, exchange_captured_on_lo) {
    lo_up();
    REQUIRE(set_lo_mtu(1500) == 0);
    int cap_fd = socket(17, 3, 0x0003);
    link_sockaddr ll{};
    ll.family = 17;
    ll.protocol = 0x0003;
    ll.ifindex = lo_index();
    REQUIRE(cap_fd >= 0 && bind(cap_fd, &ll, sizeof(ll)) == 0);
    int one = 1;
    CHECK(setsockopt(cap_fd, 263, 8, &one, 4) == 0);
    int a = udp_bound(0x7f000001, 5004);
    int b = udp_bound(0x7f000001, 5005);
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_in_u to = in_addr(0x7f000001, 5004);
    static unsigned char out[2992], in[4000];
    static const int sizes[] = {1, 100, 1472, 2992};
    for (int n : sizes) {
        fill(out, n, (unsigned)n);
        CHECK(sendto(b, out, (unsigned long)n, 0, &to, sizeof(to)) == n);
        CHECK(recvfrom(a, in, sizeof(in), 0, nullptr, nullptr) == n && !memcmp(in, out, (size_t)n));
    }
    CHECK(sendto(b, "ab", 2, MSG_MORE_U, &to, sizeof(to)) == 2);
    CHECK(sendto(b, "cd", 2, 0, &to, sizeof(to)) == 2);
    CHECK(recvfrom(a, in, sizeof(in), 0, nullptr, nullptr) == 4 && !memcmp(in, "abcd", 4));
    static capture_file cap;
    CHECK(capture_outgoing(cap, cap_fd));
    CHECK(cap.frames == 7);
    cap.print("udp-lo");
    CHECK(set_lo_mtu(65536) == 0);
    close(cap_fd);
    close(a);
    close(b);
}

namespace {

struct ts_opt {
    int flags, phc;
};

// One datagram from b to a on port; its socket-level control messages of
// type want (data copied to out, at most cap bytes): the data length, or -1.
int stamped_datagram(int a, int b, unsigned short port, int want, void* out, int cap) {
    sockaddr_in_u to = in_addr(0x7f000001, port);
    if (sendto(b, "tick", 4, 0, &to, sizeof(to)) != 4) return -1;
    alignas(8) static unsigned char ctl[256];
    unsigned char buf[16];
    iovec_u iov = {buf, sizeof(buf)};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    if (recvmsg(a, &m, 0) != 4) return -1;
    int found = -1;
    bool unasked = false;
    each_cmsg(ctl, m.controllen, [&](unsigned level, unsigned type, const unsigned char* data, unsigned n) {
        if (level == 1 && (int)type == want && found < 0) {
            found = (int)n;
            memcpy(out, data, (size_t)(found < cap ? found : cap));
        } else if (level == 1) {
            unasked = true;
        }
        return !unasked;
    });
    return unasked ? -2 : found;  // -2: a message not asked for
}

}  // namespace

// SO_TIMESTAMPING (37 old, 65 new) on a datagram socket: the flags checks,
// the {flags, clock index} read back, and received datagrams that carry
// the software stamp first in the triple (24 or 48 bytes).
UTEST(udp, timestamping_flags_and_the_received_triple) {
    lo_up();
    int a = udp_bound(0x7f000001, 5007);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(a >= 0 && b >= 0);
    struct flag_case {
        int flags, err;
    } cases[] = {
        {0x80000, EINVAL},  // beyond the last flag
        {0x10000, EINVAL},  // option id from the write sequence without option id
        {0x1000, EINVAL},   // statistics without only-stamps
        {0x1800, 0},
        {0x8000 | 0x8, EOPNOTSUPP},  // bound clock on a socket bound to no device
    };
    for (auto& c : cases) {
        int r = setsockopt(a, 1, 37, &c.flags, 4);
        if (c.err) CHECK_ERR(r, c.err);
        else CHECK(r == 0);
    }
    ts_opt got{-1, -1};
    int len = sizeof(got);
    CHECK(getsockopt(a, 1, 37, &got, &len) == 0 && len == 8 && got.flags == 0x1800 && got.phc == 0);

    // Old form: receive software stamps reported in the software slot.
    ts_opt on{0x8 | 0x10, 0};
    CHECK(setsockopt(a, 1, 37, &on, 8) == 0);
    unsigned old3[6];
    CHECK(stamped_datagram(a, b, 5007, 37, old3, sizeof(old3)) == 24);
    CHECK(old3[0] > 0 && old3[1] < 1000000000u && old3[2] == 0 && old3[3] == 0 && old3[4] == 0 && old3[5] == 0);
    // The new option's read gives zeros while the old form is in use.
    len = sizeof(got);
    CHECK(getsockopt(a, 1, 65, &got, &len) == 0 && len == 8 && got.flags == 0 && got.phc == 0);

    // New form: 64-bit pairs.
    CHECK(setsockopt(a, 1, 65, &on.flags, 4) == 0);
    long long new3[6];
    CHECK(stamped_datagram(a, b, 5007, 65, new3, sizeof(new3)) == 48);
    CHECK(new3[0] >= (long long)old3[0] && new3[1] < 1000000000ll && new3[2] == 0 && new3[4] == 0);
    len = sizeof(got);
    CHECK(getsockopt(a, 1, 65, &got, &len) == 0 && got.flags == (0x8 | 0x10));

    // With the flags cleared no stamp is reported.
    int none = 0;
    CHECK(setsockopt(a, 1, 65, &none, 4) == 0);
    unsigned char dummy[48];
    CHECK(stamped_datagram(a, b, 5007, 65, dummy, sizeof(dummy)) == -1);
    close(a);
    close(b);
}

// Transmit stamps, asked for by the socket option or by a send's control
// message of level 1 (on a socket that reports software stamps), come
// back on the error queue with a timestamping error record and the stamp;
// without a request nothing comes back.
UTEST(udp, transmit_stamps_on_the_error_queue) {
    lo_up();
    constexpr int kTxSoftware = 0x2, kSoftware = 0x10, kOptId = 0x80, kErrQueue = 0x2000, kDontWait = 0x40;
    int a = udp_bound(0x7f000001, 5011);
    REQUIRE(a >= 0);
    sockaddr_in_u to = in_addr(0x7f000001, 5011);
    const struct {
        int sock_flags, cmsg_flags;
        bool stamped;
    } cases[] = {
        {kTxSoftware | kSoftware | kOptId, 0, true},
        {kSoftware, kTxSoftware, true},
        {kSoftware, 0, false},
    };
    for (const auto& c : cases) {
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        REQUIRE(b >= 0 && setsockopt(b, 1, 37, &c.sock_flags, 4) == 0);
        unsigned ctl[4] = {16, 1, 37, (unsigned)c.cmsg_flags};
        char m = 'x';
        iovec_u iov = {&m, 1};
        msghdr_u msg{&to, sizeof(to), &iov, 1, c.cmsg_flags ? ctl : nullptr, c.cmsg_flags ? 16u : 0u, 0};
        CHECK(sendmsg(b, &msg, 0) == 1);
        char got;
        CHECK(recvfrom(a, &got, 1, 0, nullptr, nullptr) == 1);
        alignas(8) unsigned char rctl[256];
        unsigned char buf[64];
        iovec_u riov = {buf, sizeof(buf)};
        msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
        long n = recvmsg(b, &rm, kErrQueue | kDontWait);
        CHECK((n >= 0) == c.stamped);
        bool stamp = false, record = false;
        auto look = [&](unsigned level, unsigned type, const unsigned char* data, unsigned) {
            stamp |= level == 1 && type == 37;
            unsigned ee_errno;
            memcpy(&ee_errno, data, 4);
            record |= level == 0 && type == 11 && ee_errno == 42 && data[4] == 4;  // ENOMSG, timestamping
            return true;
        };
        if (n >= 0) each_cmsg(rctl, rm.controllen, look);
        CHECK(stamp == c.stamped && record == c.stamped);
        close(b);
    }
    close(a);
}

// The interface list (SIOCGIFCONF): its size without a buffer, lo's
// 127.0.0.1 among the records, nothing in a buffer below one record, and a
// bad buffer.
UTEST(udp, interface_list_names_ipv4_addresses) {
    lo_up();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    struct {
        int len;
        void* buf;
    } ifc = {0, nullptr};
    CHECK(ioctl(fd, 0x8912, &ifc) == 0);
    int need = ifc.len;
    CHECK(need >= 32 && need % 32 == 0);
    static unsigned char recs[32 * 16];
    ifc.len = (int)sizeof(recs);
    ifc.buf = recs;
    CHECK(ioctl(fd, 0x8912, &ifc) == 0 && ifc.len == need);
    bool lo = false;
    for (int i = 0; i < need / 32 && i < 16; i++) {
        const unsigned char* r = recs + 32 * i;
        if (!strcmp((const char*)r, "lo") && r[16] == 0 && r[17] == 2 && r[20] == 127 && r[21] == 0 && r[22] == 0 &&
            r[23] == 1)
            lo = true;
    }
    CHECK(lo);
    ifc.len = 16;
    CHECK(ioctl(fd, 0x8912, &ifc) == 0 && ifc.len == 0);
    ifc.len = 64;
    ifc.buf = (void*)16;
    CHECK_ERR(ioctl(fd, 0x8912, &ifc), EFAULT);
    close(fd);
}

extern "C" long __sys_splice(...);

// splice(2) from a pipe into a connected UDP socket sends the pipe's bytes
// as one datagram per call, also when the pipe is written again before
// the first is read; with SPLICE_F_MORE the spliced bytes wait in the cork
// for the next send.
UTEST(udp, splice_from_a_pipe_sends_datagrams) {
    lo_up();
    constexpr unsigned kMore = 4;
    int a = udp_bound(0x7f000001, 5020);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    int p[2];
    REQUIRE(a >= 0 && b >= 0 && pipe(p) == 0);
    sockaddr_in_u to = in_addr(0x7f000001, 5020);
    REQUIRE(connect(b, &to, sizeof(to)) == 0);
    static unsigned char out[2][20000], in[30000];
    for (int k = 0; k < 2; k++) {
        fill(out[k], (int)sizeof(out[k]), (unsigned)(k + 11));
        REQUIRE(write(p[1], out[k], sizeof(out[k])) == (long)sizeof(out[k]));
        CHECK(__sys_splice(p[0], nullptr, b, nullptr, sizeof(out[k]), 0) == (long)sizeof(out[k]));
    }
    for (int k = 0; k < 2; k++) {
        long n = recvfrom(a, in, sizeof(in), 0x40, nullptr, nullptr);
        CHECK(n == (long)sizeof(out[k]) && !memcmp(in, out[k], sizeof(out[k])));
    }
    REQUIRE(write(p[1], out[0], 1000) == 1000);
    CHECK(__sys_splice(p[0], nullptr, b, nullptr, 1000, kMore) == 1000);
    CHECK(recvfrom(a, in, sizeof(in), 0x40, nullptr, nullptr) == -1 && errno == EAGAIN);
    CHECK(write(b, "tail", 4) == 4);
    CHECK(recvfrom(a, in, sizeof(in), 0x40, nullptr, nullptr) == 1004);
    CHECK(!memcmp(in, out[0], 1000) && !memcmp(in + 1000, "tail", 4));
    close(p[0]);
    close(p[1]);
    close(a);
    close(b);
}


namespace {

// Sets IP-level option `opt` from `len` bytes of `value`; 0 or -errno.
int ip_set(int fd, int opt, int value, int len = 4) {
    unsigned char b = (unsigned char)value;
    return setsockopt(fd, 0, opt, len >= 4 ? (const void*)&value : &b, len) ? -errno : 0;
}

// Sends "x" to port 5090 on 127.0.0.1 with the control area given; 0 or -errno.
int send_with_cmsg(int fd, const void* ctl, unsigned ctl_len) {
    sockaddr_in_u to = in_addr(0x7f000001, 5090);
    char c = 'x';
    iovec_u iov = {&c, 1};
    msghdr_u m = {&to, sizeof(to), &iov, 1, (void*)ctl, ctl_len, 0};
    return sendmsg(fd, &m, 0) == 1 ? 0 : -errno;
}

}  // namespace

// IP-level options: their value checks, the multicast TTL's -1, router
// alerts on raw sockets only, the local port range, short reads of an
// integer, and the checks of the control messages of a send.
UTEST(udp, ip_level_options_and_send_messages) {
    lo_up();
    int u = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_STREAM, 0);
    int r = socket(AF_INET, 3, 1), r255 = socket(AF_INET, 3, 255);
    REQUIRE(u >= 0 && t >= 0 && r >= 0 && r255 >= 0);
    const struct {
        int* fd;
        int opt, value, len, result;
    } sets[] = {
        {&u, 33, -1, 4, 0},               // multicast TTL -1 means 1
        {&u, 33, 256, 4, -EINVAL},
        {&t, 33, 1, 4, -EINVAL},          // not on stream sockets
        {&u, 10, 6, 4, -EINVAL},          // no MTU-discovery mode 6
        {&u, 26, 2, 4, -EINVAL},
        {&t, 25, 1, 4, -EINVAL},          // fragment sizes only for datagram and raw sockets
        {&u, 3, 1, 4, -ENOPROTOOPT},      // header included only on raw sockets
        {&u, 9, 1, 4, -ENOPROTOOPT},
        {&u, 27, 1, 4, -ENOPROTOOPT},
        {&u, 5, 1, 4, -EINVAL},           // router alerts only on raw sockets
        {&r255, 5, 1, 4, -EINVAL},        // and not on protocol 255
        {&r, 5, 0, 4, -ENOBUFS},          // not registered
        {&r, 5, 1, 4, 0},
        {&r, 5, 1, 4, -EADDRINUSE},
        {&r, 5, 0, 4, 0},
        {&u, 51, 2000 | 1000 << 16, 4, -EINVAL},  // high below low
        {&u, 51, 1000 << 16, 4, 0},               // low 0: any high
        {&u, 51, 0, 4, 0},                        // back to the namespace's range
        {&u, 51, 0, 2, -EINVAL},
    };
    int k = 0;
    for (const auto& s : sets) {
        int got = ip_set(*s.fd, s.opt, s.value, s.len);
        if (got != s.result) printf("# set case %d: option %d gave %d, not %d\n", k, s.opt, got, s.result);
        CHECK(got == s.result);
        k++;
    }
    int v = 0, len = 4;
    CHECK(getsockopt(u, 0, 33, &v, &len) == 0 && v == 1);
    CHECK(getsockopt(r, 0, 5, &v, &len) == 0 && v == 0);
    len = 4;
    CHECK(getsockopt(u, 0, 52, &v, &len) == 0 && v == 17);
    // A short read of an integer below 256 is one byte; length 0 reads nothing.
    CHECK(ip_set(u, 1, 0x10) == 0);
    unsigned char b[4] = {0xee, 0xee, 0xee, 0xee};
    len = 2;
    CHECK(getsockopt(u, 0, 1, b, &len) == 0 && len == 1 && b[0] == 0x10 && b[1] == 0xee);
    len = 0;
    CHECK(getsockopt(u, 0, 1, b, &len) == 0 && len == 0);
    // Empty options read back empty; the path MTU needs a cached route.
    CHECK(setsockopt(u, 0, 4, b, 0) == 0);
    len = 4;
    CHECK(getsockopt(u, 0, 4, b, &len) == 0 && len == 0);
    len = 4;
    CHECK_ERR(getsockopt(u, 0, 14, &v, &len), ENOTCONN);
    // Control messages of a send: {total length, level, type} and the data.
    int sink = udp_bound(0x7f000001, 5090);
    REQUIRE(sink >= 0);
    const struct {
        unsigned len, level, type, data, area;
        int result;
    } msgs[] = {
        {16, 0, 1, 0x20, 11, 0},         // an area below one header is ignored
        {16, 0, 99, 0, 16, -EINVAL},     // an unknown IP-level type
        {16, 99, 1, 0, 16, 0},           // an unknown level is skipped
        {13, 0, 1, 0x20000000, 16, 0},   // TOS as one byte
        {14, 0, 1, 0x20000000, 16, -EINVAL},
        {16, 0, 1, 256, 16, -EINVAL},
        {16, 0, 2, 0, 16, -EINVAL},      // TTL 0
        {16, 0, 2, 7, 16, 0},
        {11, 0, 2, 7, 16, -EINVAL},      // a message shorter than its header
    };
    k = 0;
    for (const auto& m : msgs) {
        alignas(4) unsigned ctl[4] = {m.len, m.level, m.type, m.data};
        int got = send_with_cmsg(u, ctl, m.area);
        if (got != m.result) printf("# message case %d gave %d, not %d\n", k, got, m.result);
        CHECK(got == m.result);
        k++;
    }
    // Asked for received options: a datagram without any brings no message.
    int one = 1;
    CHECK(setsockopt(sink, 0, 6, &one, 4) == 0);
    char buf[16];
    for (int i = 0; i < 4; i++) {  // the sends that passed above
        alignas(8) unsigned char ctl[64];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK(recvmsg(sink, &m, 0x40) == 1 && m.controllen == 0);
    }
    CHECK_ERR(recvfrom(sink, buf, sizeof(buf), 0x40, nullptr, nullptr), EAGAIN);
    const int fds[] = {u, t, r, r255, sink};
    for (int fd : fds) close(fd);
}
