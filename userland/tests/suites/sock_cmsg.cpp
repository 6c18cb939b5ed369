// Socket-level control messages of a send, as a program sees them on an
// IPv4 datagram socket: the parse's refusals (a table), a mark that reaches
// the receiver, and the priority rule for an unprivileged sender; the
// last receive time read by ioctl on every IPv4 and IPv6 socket kind, and
// the receive time-stamp options in their four forms.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 1, SO_RCVMARK = 75;
constexpr unsigned LOOPBACK = 0x7f000001;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

void lo_up() {
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r{};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
}

// A receiver on 127.0.0.1 and its address.
int receiver(sockaddr_in_u* a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *a = sockaddr_in_u{};
    a->family = AF_INET;
    a->addr = LOOPBACK;
    int len = sizeof(*a);
    if (fd < 0 || bind(fd, a, sizeof(*a)) || getsockname(fd, a, &len)) return -1;
    return fd;
}

// Sends "x" with one control message of the given length (header included)
// and data word; control_len is the whole control buffer's length.
long send_with(int fd, const sockaddr_in_u* a, int level, int type, unsigned cmsg_len, unsigned word,
               unsigned control_len) {
    unsigned control[8] = {cmsg_len, (unsigned)level, (unsigned)type, word, 0, 0, 0, 0};
    iovec_u iov = {(void*)"x", 1};
    msghdr_u m = {(void*)a, sizeof(*a), &iov, 1, control, control_len, 0};
    return sendmsg(fd, &m, 0);
}

}  // namespace

UTEST(sock_cmsg, socket_level_messages_of_a_send) {
    lo_up();
    sockaddr_in_u a;
    int rx = receiver(&a);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(rx >= 0 && tx >= 0);
    // {type, message length, word, control length, expected errno (0: sent)}
    static const struct {
        int type;
        unsigned len, word, control;
        int err;
    } cases[] = {
        {37, 16, 0x4, 16, EINVAL},        // receive hardware stamping is not a per-send bit
        {37, 16, 0x2, 16, 0},             // software transmit stamping is
        {65, 16, 0x40000, 16, 0},
        {99, 16, 0, 16, EINVAL},          // unknown type
        {12, 14, 1, 16, EINVAL},          // priority of 2 bytes
        {81, 16, 5, 16, EINVAL},          // a key without option ids switched on
        {61, 20, 0, 20, EINVAL},          // a transmit time without SO_TXTIME
        {12, 11, 1, 16, EINVAL},          // a header cut short
        {12, 24, 1, 16, EINVAL},          // running past the control buffer
        {12, 11, 1, 11, 0},               // a control buffer too short for a header: none
        {2, 24, 0, 24, 0},                // credentials belong to the local family: ignored here
    };
    int sent = 0;
    for (const auto& c : cases) {
        long r = send_with(tx, &a, SOL_SOCKET, c.type, c.len, c.word, c.control);
        if (c.err) {
            CHECK(r == -1 && errno == c.err);
        } else {
            CHECK(r == 1);
            sent++;
        }
    }
    char buf[8];
    for (int i = 0; i < sent; ++i) {
        pollfd p = {rx, POLLIN, 0};
        CHECK(poll(&p, 1, 1000) == 1 && recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr) == 1);
    }
    // A mark given with the send reaches a receiver that asks for marks.
    int one = 1;
    CHECK(setsockopt(rx, SOL_SOCKET, SO_RCVMARK, &one, sizeof(one)) == 0);
    CHECK(send_with(tx, &a, SOL_SOCKET, 36, 16, 77, 16) == 1);
    unsigned control[16];
    iovec_u iov = {buf, sizeof(buf)};
    msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    pollfd p = {rx, POLLIN, 0};
    CHECK(poll(&p, 1, 1000) == 1 && recvmsg(rx, &m, 0) == 1);
    bool marked = false;
    for (unsigned off = 0; off + 16 <= m.controllen; off += (control[off / 4] + 3) & ~3u) {
        if (control[off / 4] < 12) break;
        if (control[off / 4 + 1] == 1 && control[off / 4 + 2] == 36) marked = control[off / 4 + 3] == 77;
    }
    CHECK(marked);
    // Unprivileged: a mark is refused, so is a priority above 6; 6 is allowed.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000)) _exit(10);
        if (send_with(tx, &a, SOL_SOCKET, 36, 16, 1, 16) != -1 || errno != EPERM) _exit(11);
        if (send_with(tx, &a, SOL_SOCKET, 12, 16, 7, 16) != -1 || errno != EPERM) _exit(12);
        if (send_with(tx, &a, SOL_SOCKET, 12, 16, 6, 16) != 1) _exit(13);
        _exit(0);
    }
    int st = -1;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(tx);
    close(rx);
}

// Transmit-time settings (SO_TXTIME, 61): {clock, flags} set and read
// back; bad lengths, flags and clocks refused, and clocks but the
// monotonic one only for the network administrator. SO_CNX_ADVICE (53) is
// taken; SO_RESERVE_MEM (73) cannot grow, refuses a negative size and
// keeps 0.
UTEST(sock_cmsg, transmit_time_advice_and_reserved_memory) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    int t[2] = {-1, -1}, tl = 8;
    CHECK(getsockopt(fd, SOL_SOCKET, 61, t, &tl) == 0 && tl == 8 && t[0] == 0 && t[1] == 0);
    const struct {
        int clock, flags, len, err;
    } cases[] = {{1, 3, 8, 0}, {11, 1, 8, 0}, {0, 0, 8, 0}, {1, 4, 8, EINVAL}, {1, 0, 12, EINVAL}, {5, 0, 8, EINVAL}};
    for (const auto& c : cases) {
        int v[3] = {c.clock, c.flags, 0};
        if (c.err) {
            CHECK_ERR(setsockopt(fd, SOL_SOCKET, 61, v, c.len), c.err);
        } else {
            CHECK(setsockopt(fd, SOL_SOCKET, 61, v, c.len) == 0);
            tl = 8;
            CHECK(getsockopt(fd, SOL_SOCKET, 61, t, &tl) == 0 && tl == 8 && t[0] == c.clock && t[1] == c.flags);
        }
    }
    int one = 1, zero = 0, grow = 4096, neg = -1;
    CHECK(setsockopt(fd, SOL_SOCKET, 53, &one, 4) == 0);
    CHECK(setsockopt(fd, SOL_SOCKET, 53, &zero, 4) == 0);
    CHECK_ERR(setsockopt(fd, SOL_SOCKET, 73, &grow, 4), EOPNOTSUPP);
    CHECK_ERR(setsockopt(fd, SOL_SOCKET, 73, &neg, 4), EINVAL);
    CHECK(setsockopt(fd, SOL_SOCKET, 73, &zero, 4) == 0);
    int r = -1, rl = 4;
    CHECK(getsockopt(fd, SOL_SOCKET, 73, &r, &rl) == 0 && r == 0);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        int real[2] = {0, 0}, mono[2] = {1, 0};
        if (setsockopt(u, SOL_SOCKET, 61, real, 8) != -1 || errno != EPERM) _exit(3);
        _exit(setsockopt(u, SOL_SOCKET, 61, mono, 8) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

UTEST(sock_cmsg, local_receiver_gets_the_senders_pidfd) {
    constexpr int AF_UNIX = 1, SO_PASSPIDFD = 76, MSG_CTRUNC = 8;
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    int one = 1;
    CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSPIDFD, &one, sizeof(one)) == 0);
    // {control room, a pidfd expected}: under 16 bytes only the truncation flag.
    static const struct {
        unsigned room;
        bool pidfd;
    } cases[] = {{64, true}, {14, false}};
    for (const auto& c : cases) {
        CHECK(write(sv[0], "p", 1) == 1);
        unsigned control[16] = {};
        char b;
        iovec_u iov = {&b, 1};
        msghdr_u m = {nullptr, 0, &iov, 1, control, c.room, 0};
        CHECK(recvmsg(sv[1], &m, 0) == 1);
        int fd = -1;
        for (unsigned off = 0; off + 16 <= m.controllen; off += (control[off / 4] + 3) & ~3u) {
            if (control[off / 4] < 12) break;
            if (control[off / 4 + 1] == 1 && control[off / 4 + 2] == 4) fd = (int)control[off / 4 + 3];
        }
        if (c.pidfd) {
            // The descriptor names this process.
            char path[48], text[512];
            snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
            long n = fd >= 0 ? utest_read_file(path, text, sizeof(text) - 1) : -1;
            if (n > 0) text[n] = 0;
            char want[32];
            snprintf(want, sizeof(want), "Pid:\t%d\n", (int)getpid());
            CHECK(fd >= 0 && n > 0 && strstr(text, want));
            if (fd >= 0) close(fd);
        } else {
            CHECK(fd < 0 && (m.flags & MSG_CTRUNC));
        }
    }
    close(sv[0]);
    close(sv[1]);
}

namespace {

constexpr int AF_INET6 = 10, SOCK_STREAM = 1, SOCK_RAW = 3;

long long wall_ns() {
    long long t[2] = {-1, -1};
    return __sys_clock_gettime64(0, t) ? -1 : t[0] * 1000000000ll + t[1];
}

// The socket that receives (one a peer sent to, for datagram and raw
// kinds; the accepted end for a stream) and makes one packet reach it.
struct stamp_kind {
    const char* name;
    int family, type, protocol;
};

// Sends one packet to rx of the given kind and reads it; false when any
// step failed. tx and the listener are the caller's to close.
bool one_packet(const stamp_kind& k, int* rx, int* tx) {
    char buf[64];
    if (k.type == SOCK_STREAM) {
        int l = socket(k.family, SOCK_STREAM, 0);
        loopback_sockaddr a = loopback_of(k.family, 0);
        int len = sizeof(a);
        if (l < 0 || bind(l, &a, loopback_len(k.family)) || listen(l, 1) || getsockname(l, &a, &len)) return false;
        *tx = socket(k.family, SOCK_STREAM, 0);
        if (*tx < 0 || connect(*tx, &a, loopback_len(k.family))) return false;
        *rx = accept4(l, nullptr, nullptr, 0);
        close(l);
        long long ns;
        if (*rx < 0 || last_rx_stamp(*rx, &ns) != ENOENT) return false;
        if (write(*tx, "x", 1) != 1) return false;
    } else if (k.protocol == 1 || k.protocol == 58) {
        // A ping socket sends an echo request and receives the reply.
        unsigned char echo[8] = {(unsigned char)(k.family == AF_INET ? 8 : 128), 0, 0, 0, 0, 0, 0, 1};
        loopback_sockaddr a = loopback_of(k.family, 0);
        if (sendto(*rx, echo, sizeof(echo), 0, &a, loopback_len(k.family)) != 8) return false;
    } else {
        *tx = socket(k.family, k.type, k.protocol);
        loopback_sockaddr a = loopback_of(k.family, 0);
        int len = sizeof(a);
        if (k.type == SOCK_DGRAM && (bind(*rx, &a, loopback_len(k.family)) || getsockname(*rx, &a, &len))) return false;
        if (*tx < 0 || sendto(*tx, "x", 1, 0, &a, loopback_len(k.family)) != 1) return false;
    }
    pollfd p = {*rx, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && recvfrom(*rx, buf, sizeof(buf), 0, nullptr, nullptr) > 0;
}

}  // namespace

// SIOCGSTAMP and SIOCGSTAMPNS, with 32- and 64-bit time, on every kind of
// IPv4 and IPv6 socket: before a packet all give ENOENT; after one, a
// datagram, ping or raw socket gives its receive time by all four, within
// the send and the read; a stream socket, whose reads carry no datagram
// time, still has none.
UTEST(sock_cmsg, receive_time_by_ioctl_on_every_inet_kind) {
    lo_up();
    static const stamp_kind kinds[] = {
        {"udp", AF_INET, SOCK_DGRAM, 0},    {"ping", AF_INET, SOCK_DGRAM, 1},    {"raw", AF_INET, SOCK_RAW, 253},
        {"tcp", AF_INET, SOCK_STREAM, 0},   {"udp6", AF_INET6, SOCK_DGRAM, 0},   {"ping6", AF_INET6, SOCK_DGRAM, 58},
        {"raw6", AF_INET6, SOCK_RAW, 253},  {"tcp6", AF_INET6, SOCK_STREAM, 0},
    };
    static char old_range[64];
    long n = utest_read_file("/proc/sys/net/ipv4/ping_group_range", old_range, sizeof(old_range) - 1);
    REQUIRE(n > 0);
    old_range[n] = 0;
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/ping_group_range", "0 0") == 3);
    for (const stamp_kind& k : kinds) {
        int rx = -1, tx = -1;
        long long ns = 0;
        if (k.type != SOCK_STREAM) {
            rx = socket(k.family, k.type, k.protocol);
            if (rx < 0) printf("# %s: socket: errno %d\n", k.name, errno);
            CHECK(rx >= 0 && last_rx_stamp(rx, &ns) == ENOENT);
        }
        long long before = wall_ns();
        bool sent = one_packet(k, &rx, &tx);
        long long after = wall_ns();
        if (!sent) printf("# %s: no packet (errno %d)\n", k.name, errno);
        CHECK(sent);
        int r = last_rx_stamp(rx, &ns);
        if (k.type == SOCK_STREAM) {
            if (r != ENOENT) printf("# %s: stamp answer %d\n", k.name, r);
            CHECK(r == ENOENT);
        } else {
            if (r || ns < before || ns > after) printf("# %s: stamp answer %d, %lld not in [%lld, %lld]\n", k.name, r, ns, before, after);
            CHECK(r == 0 && ns >= before && ns <= after);
        }
        close(rx);
        if (tx >= 0) close(tx);
    }
    CHECK(utest_write_once("/proc/sys/net/ipv4/ping_group_range", old_range) == (long)strlen(old_range));
}

// The receive time-stamp options of an IPv4 datagram socket, each form in
// turn: only the option turned on reads on (the 64-bit microsecond form
// too reads off while nanoseconds are on), and each datagram carries one
// message of that option's type with its time of arrival, the time the
// four SIOCGSTAMP requests give; turned off, none reads on and no message
// comes.
UTEST(sock_cmsg, receive_time_stamp_forms_of_a_datagram) {
    lo_up();
    sockaddr_in_u a;
    int rx = receiver(&a);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(rx >= 0 && tx >= 0);
    int one = 1, zero = 0;
    static const int options[] = {29, 35, 63, 64, 0};  // 0: none turned on
    for (int option : options) {
        if (option) CHECK(setsockopt(rx, SOL_SOCKET, option, &one, 4) == 0);
        int on = stamp_option_on(rx);
        if (on != option) printf("# option %d: %d reads on\n", option, on);
        CHECK(on == option);
        long long before = wall_ns();
        CHECK(sendto(tx, "s", 1, 0, &a, sizeof(a)) == 1);
        char b;
        alignas(8) unsigned char ctl[64] = {};
        iovec_u iov = {&b, 1};
        msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        pollfd p = {rx, POLLIN, 0};
        CHECK(poll(&p, 1, 1000) == 1 && recvmsg(rx, &m, 0) == 1);
        long long after = wall_ns();
        int messages = 0;
        unsigned type = 0;
        long long at = -1;
        each_cmsg(ctl, m.controllen, [&](unsigned level, unsigned t, const unsigned char* d, unsigned len) {
            messages++;
            if (level == SOL_SOCKET) type = t, at = stamp_message_ns(t, d, len);
            return true;
        });
        if (!option) {
            CHECK(messages == 0);
            continue;
        }
        long long unit = option == 29 || option == 63 ? 1000 : 1, by_ioctl = -1;
        CHECK(messages == 1 && type == (unsigned)option);
        CHECK(at >= before - before % unit && at <= after);
        CHECK(last_rx_stamp(rx, &by_ioctl) == 0 && at == by_ioctl - by_ioctl % unit);
        CHECK(setsockopt(rx, SOL_SOCKET, option, &zero, 4) == 0 && stamp_option_on(rx) == 0);
    }
    close(tx);
    close(rx);
}
