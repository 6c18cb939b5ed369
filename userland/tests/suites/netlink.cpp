// Sockets and netlink as a program sees them: creation errors, the
// socketcall multiplexer, protocol-2 datagrams between processes with
// automatic ports, receive-buffer limits, options, credentials and
// /proc/net/netlink.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inet6.h"
#include "rtnl_msg.h"
#include "sockets.h"
#include "utest.h"

extern "C" {
long socketcall(int call, unsigned long* args);
int setuid(unsigned u);
int unshare(unsigned long flags);
long fgetxattr(int fd, const char* name, void* value, unsigned long size);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_STREAM = 1;
constexpr int SOL_SOCKET = 1, SO_RCVBUF = 8, SO_RCVTIMEO_OLD = 18, SO_LINGER = 13, SO_PRIORITY = 12,
              SO_PASSCRED = 20, SO_MEMINFO = 55, SO_TYPE = 3, SO_PROTOCOL = 38, SO_DOMAIN = 39;
constexpr int MSG_DONTWAIT = 0x40, MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_CTRUNC = 8;

struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned nl_pid, nl_groups;
};
struct nlmsghdr {
    unsigned len;
    unsigned short type, flags;
    unsigned seq, pid;
};

int nl_socket(int proto = 2) { return socket(AF_NETLINK, SOCK_RAW, proto); }

sockaddr_nl nl_addr(unsigned pid, unsigned groups = 0) { return sockaddr_nl{AF_NETLINK, 0, pid, groups}; }

unsigned port_of(int fd) {
    sockaddr_nl a{};
    int len = sizeof(a);
    if (getsockname(fd, &a, &len) != 0 || len != 12) return 0;
    return a.nl_pid;
}

int rcvbuf_of(int fd) {
    int v = 0, len = 4;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
}

}  // namespace

UTEST(netlink, bad_input) {
    CHECK_ERR(socket(46, SOCK_DGRAM, 0), EAFNOSUPPORT);
    CHECK_ERR(socket(AF_NETLINK, 11, 0), EINVAL);
    CHECK_ERR(socket(AF_NETLINK, SOCK_STREAM, 2), ESOCKTNOSUPPORT);
    CHECK_ERR(socket(AF_NETLINK, SOCK_RAW, 32), EPROTONOSUPPORT);
    CHECK_ERR(socket(3, SOCK_DGRAM, 0), EAFNOSUPPORT);
    CHECK_ERR(socket(AF_NETLINK, SOCK_RAW | 0x1000, 2), EINVAL);
    unsigned long args[6] = {};
    CHECK_ERR(socketcall(0, args), EINVAL);
    CHECK_ERR(socketcall(21, args), EINVAL);
    int fd = nl_socket();
    REQUIRE(fd >= 0);
    char big[130] = {};
    CHECK_ERR(bind(fd, big, 129), EINVAL);
    static iovec_u iov[1025];
    char b;
    for (auto& v : iov) v = {&b, 1};
    msghdr_u m{nullptr, 0, iov, 1025, nullptr, 0, 0};
    CHECK_ERR(sendmsg(fd, &m, 0), EMSGSIZE);
    int pair[2];
    CHECK_ERR(socketpair(AF_NETLINK, SOCK_RAW, 2, pair), EOPNOTSUPP);
    CHECK_ERR(listen(fd, 1), EOPNOTSUPP);
    CHECK_ERR(accept4(fd, nullptr, nullptr, 0), EOPNOTSUPP);
    CHECK_ERR(shutdown(fd, 0), EOPNOTSUPP);
    int file = open("/proc/self/status", O_RDONLY);
    CHECK_ERR(bind(file, big, 12), ENOTSOCK);
    close(file);
    CHECK_ERR(bind(file, big, 12), EBADF);
    // socketcall reaches the same calls.
    args[0] = AF_NETLINK;
    args[1] = SOCK_DGRAM;
    args[2] = 2;
    long s2 = socketcall(1, args);
    CHECK(s2 >= 0);
    close((int)s2);
    close(fd);
}

UTEST(netlink, ports_and_exchange) {
    int a = nl_socket(), b = nl_socket();
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(a, &zero, 12) == 0);
    REQUIRE(bind(b, &zero, 12) == 0);
    unsigned pa = port_of(a), pb = port_of(b);
    CHECK(pa == (unsigned)getpid());
    CHECK((int)pb <= -4097);
    sockaddr_nl own = nl_addr(pa), other = nl_addr(pa + 1);
    CHECK(bind(a, &own, 12) == 0);
    CHECK_ERR(bind(a, &other, 12), EINVAL);
    // A datagram from b to a, then the sender's address.
    char msg[100];
    for (int i = 0; i < 100; ++i) msg[i] = (char)i;
    sockaddr_nl to = nl_addr(pa);
    CHECK(sendto(b, msg, 100, 0, &to, 12) == 100);
    char buf[200];
    sockaddr_nl from{};
    int flen = sizeof(from);
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, &from, &flen) == 100);
    CHECK(flen == 12 && from.nl_family == AF_NETLINK && from.nl_pid == pb);
    CHECK(memcmp(buf, msg, 100) == 0);
    // Peek and truncation.
    CHECK(sendto(b, msg, 100, 0, &to, 12) == 100);
    CHECK(recvfrom(a, buf, 10, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 10);
    CHECK(recvfrom(a, buf, 10, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr) == 100);
    CHECK_ERR(recvfrom(a, buf, 10, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    // Unicast to a socket connected elsewhere is refused.
    sockaddr_nl third = nl_addr(12345);
    CHECK(connect(a, &third, 12) == 0);
    CHECK_ERR(sendto(b, msg, 10, 0, &to, 12), ECONNREFUSED);
    close(a);
    CHECK_ERR(sendto(b, msg, 10, 0, &to, 12), ECONNREFUSED);
    close(b);
}

UTEST(netlink, two_processes) {
    int a = nl_socket();
    REQUIRE(a >= 0);
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(a, &zero, 12) == 0);
    unsigned pa = port_of(a);
    pid_t child = fork();
    if (child == 0) {
        int c = nl_socket();
        sockaddr_nl to = nl_addr(pa);
        char m[100];
        memset(m, 'x', sizeof(m));
        bool ok = c >= 0 && sendto(c, m, 100, 0, &to, 12) == 100;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buf[128];
    sockaddr_nl from{};
    int flen = sizeof(from);
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, &from, &flen) == 100);
    CHECK(from.nl_pid == (unsigned)child);
    close(a);
}

UTEST(netlink, receive_buffer_limits) {
    int a = nl_socket(), b = nl_socket();
    REQUIRE(a >= 0 && b >= 0);
    int v = 1000;
    CHECK(setsockopt(a, SOL_SOCKET, SO_RCVBUF, &v, 4) == 0);
    CHECK(rcvbuf_of(a) == 2240);
    v = 100000;
    CHECK(setsockopt(b, SOL_SOCKET, SO_RCVBUF, &v, 4) == 0);
    CHECK(rcvbuf_of(b) == 200000);
    sockaddr_nl zero = nl_addr(0);
    bind(a, &zero, 12);
    bind(b, &zero, 12);
    sockaddr_nl to = nl_addr(port_of(a));
    char m[100] = {};
    CHECK(sendto(b, m, 100, MSG_DONTWAIT, &to, 12) == 100);
    CHECK(sendto(b, m, 100, MSG_DONTWAIT, &to, 12) == 100);
    unsigned mem[9] = {};
    int len = sizeof(mem);
    CHECK(getsockopt(a, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && len == 36);
    CHECK(mem[0] == 1536);
    CHECK_ERR(sendto(b, m, 100, MSG_DONTWAIT, &to, 12), EAGAIN);
    char buf[128];
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 100);
    CHECK(sendto(b, m, 100, MSG_DONTWAIT, &to, 12) == 100);
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 100);
    CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 100);
    len = sizeof(mem);
    CHECK(getsockopt(a, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && mem[0] == 0);
    close(a);
    close(b);
}

UTEST(netlink, socket_options) {
    int a = nl_socket();
    REQUIRE(a >= 0);
    int t[2] = {1, 1}, len = 8;
    CHECK(setsockopt(a, SOL_SOCKET, SO_RCVTIMEO_OLD, t, 8) == 0);
    CHECK(getsockopt(a, SOL_SOCKET, SO_RCVTIMEO_OLD, t, &len) == 0 && t[0] == 1 && t[1] == 1000);
    int bad[2] = {0, 1000000};
    CHECK_ERR(setsockopt(a, SOL_SOCKET, SO_RCVTIMEO_OLD, bad, 8), EDOM);
    int wait200[2] = {0, 200000};
    CHECK(setsockopt(a, SOL_SOCKET, SO_RCVTIMEO_OLD, wait200, 8) == 0);
    char buf[16];
    long long start = utest_now_ms();
    CHECK_ERR(recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr), EAGAIN);
    long long took = utest_now_ms() - start;
    CHECK(took >= 200 && took <= 209);
    int linger[1] = {1};
    CHECK_ERR(setsockopt(a, SOL_SOCKET, SO_LINGER, linger, 4), EINVAL);
    int v = 0;
    len = 4;
    CHECK(getsockopt(a, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && v == SOCK_RAW);
    CHECK(getsockopt(a, SOL_SOCKET, SO_PROTOCOL, &v, &len) == 0 && v == 2);
    CHECK(getsockopt(a, SOL_SOCKET, SO_DOMAIN, &v, &len) == 0 && v == AF_NETLINK);
    CHECK_ERR(getsockopt(a, SOL_SOCKET, 1000, &v, &len), ENOPROTOOPT);
    len = -1;
    CHECK_ERR(getsockopt(a, SOL_SOCKET, SO_TYPE, &v, &len), EINVAL);
    char name[16] = {};
    CHECK(fgetxattr(a, "system.sockprotoname", name, sizeof(name)) == 8 && strcmp(name, "NETLINK") == 0);
    char link[64] = {}, path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", a);
    CHECK(readlink(path, link, sizeof(link)) > 0 && strncmp(link, "socket:[", 8) == 0);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int p = 7;
        if (setsockopt(a, SOL_SOCKET, SO_PRIORITY, &p, 4) != -1 || errno != EPERM) _exit(3);
        p = 6;
        if (setsockopt(a, SOL_SOCKET, SO_PRIORITY, &p, 4) != 0) _exit(4);
        sockaddr_nl g = nl_addr(0, 1);
        int u = nl_socket();
        if (bind(u, &g, 12) != -1 || errno != EPERM) _exit(5);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(a);
}

UTEST(netlink, credentials) {
    int a = nl_socket(), b = nl_socket();
    REQUIRE(a >= 0 && b >= 0);
    sockaddr_nl zero = nl_addr(0);
    bind(a, &zero, 12);
    bind(b, &zero, 12);
    int on = 1;
    CHECK(setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    sockaddr_nl to = nl_addr(port_of(a));
    char m[4] = {1, 2, 3, 4};
    iovec_u iov = {m, 4};
    // Credentials of the wrong length, a forged uid, passed descriptors.
    unsigned ctl[8] = {};
    ctl[0] = 20;
    ctl[1] = SOL_SOCKET;
    ctl[2] = 2;
    msghdr_u msg{&to, 12, &iov, 1, ctl, 24, 0};
    CHECK_ERR(sendmsg(b, &msg, 0), EINVAL);
    ctl[0] = 24;
    ctl[3] = (unsigned)getpid();
    ctl[4] = 4242;
    ctl[5] = 0;
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        _exit(sendmsg(b, &msg, 0) == -1 && errno == EPERM ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ctl[0] = 16;
    ctl[2] = 1;
    ctl[3] = 0;
    msg.controllen = 16;
    CHECK_ERR(sendmsg(b, &msg, 0), EINVAL);
    // The receiver gets the sender's pid, uid and gid.
    msg.control = nullptr;
    msg.controllen = 0;
    CHECK(sendmsg(b, &msg, 0) == 4);
    unsigned rctl[8] = {};
    char buf[8];
    iovec_u riov = {buf, sizeof(buf)};
    msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
    CHECK(recvmsg(a, &rm, MSG_DONTWAIT) == 4);
    CHECK(rctl[0] == 24 && rctl[1] == SOL_SOCKET && rctl[2] == 2);
    CHECK(rctl[3] == (unsigned)getpid() && rctl[4] == getuid() && rctl[5] == getgid());
    // With 13 bytes of room: one data byte and the truncation flag.
    CHECK(sendmsg(b, &msg, 0) == 4);
    memset(rctl, 0, sizeof(rctl));
    rm.controllen = 13;
    CHECK(recvmsg(a, &rm, MSG_DONTWAIT) == 4);
    CHECK(rm.flags & MSG_CTRUNC);
    CHECK(rctl[0] == 13);
    close(a);
    close(b);
}

// A sender in a child pid namespace is seen by its own number here; one
// outside the receiver's pid namespace is seen as 0.
UTEST(netlink, credentials_across_pid_namespaces) {
    auto child_status = [](pid_t p) {
        int st = 0;
        waitpid(p, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    };
    int a = nl_socket();
    REQUIRE(a >= 0);
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(a, &zero, 12) == 0);
    int on = 1;
    CHECK(setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    int up[2], down[2], mid[2];
    REQUIRE(pipe(up) == 0 && pipe(down) == 0 && pipe(mid) == 0);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(0x20000000)) _exit(2);
        pid_t inner = fork();
        if (inner == 0) {
            // pid 1 of the new namespace: tell the parent our port, send,
            // then take the parent's message.
            int c = nl_socket();
            if (getpid() != 1 || c < 0 || bind(c, &zero, 12) || setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, 4))
                _exit(3);
            unsigned port = port_of(c);
            if (write(up[1], &port, 4) != 4) _exit(4);
            sockaddr_nl to = nl_addr(port_of(a));
            if (sendto(c, "x", 1, 0, &to, 12) != 1) _exit(5);
            char ok;
            if (read(down[0], &ok, 1) != 1) _exit(6);
            unsigned rctl[8] = {};
            char buf[4];
            iovec_u riov = {buf, sizeof(buf)};
            msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
            if (recvmsg(c, &rm, MSG_DONTWAIT) != 1 || rctl[2] != 2) _exit(7);
            _exit(rctl[3] == 0 && rctl[4] == getuid() ? 0 : 8);
        }
        if (write(mid[1], &inner, 4) != 4) _exit(9);
        _exit(child_status(inner));
    }
    unsigned port = 0;
    pid_t inner = 0;
    REQUIRE(read(up[0], &port, 4) == 4 && read(mid[0], &inner, 4) == 4);
    unsigned rctl[8] = {};
    char buf[4];
    iovec_u riov = {buf, sizeof(buf)};
    msghdr_u rm{nullptr, 0, &riov, 1, rctl, sizeof(rctl), 0};
    CHECK(recvmsg(a, &rm, 0) == 1);
    CHECK(rctl[2] == 2 && rctl[3] == (unsigned)inner && inner > 1);
    sockaddr_nl to = nl_addr(port);
    CHECK(sendto(a, "y", 1, 0, &to, 12) == 1);
    CHECK(write(down[1], "g", 1) == 1);
    CHECK(child_status(child) == 0);
    close(a);
    close(mid[0]);
    close(mid[1]);
    close(up[0]);
    close(up[1]);
    close(down[0]);
    close(down[1]);
}

UTEST(netlink, proc_file) {
    int a = nl_socket();
    REQUIRE(a >= 0);
    sockaddr_nl g = nl_addr(0, 5);
    REQUIRE(bind(a, &g, 12) == 0);
    static char text[8192];
    REQUIRE(utest_read_file("/proc/net/netlink", text, sizeof(text)) > 0);
    CHECK(strncmp(text,
                  "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n",
                  88) == 0);
    char want[64];
    snprintf(want, sizeof(want), " 2   %-10u 00000005 ", port_of(a));
    CHECK(strstr(text, want) != nullptr);
    close(a);
}

// 150 sockets of one protocol in this namespace: every one has its line,
// once.
UTEST(netlink, proc_file_lists_every_socket) {
    constexpr int kSockets = 150;
    int fds[kSockets];
    unsigned ports[kSockets];
    sockaddr_nl zero = nl_addr(0);
    for (int i = 0; i < kSockets; i++) {
        fds[i] = nl_socket();
        REQUIRE(fds[i] >= 0 && bind(fds[i], &zero, 12) == 0);
        ports[i] = port_of(fds[i]);
    }
    static char text[65536];
    long len = utest_read_file("/proc/net/netlink", text, sizeof(text));
    REQUIRE(len > 0 && len < (long)sizeof(text) - 1);
    int listed = 0;
    for (int i = 0; i < kSockets; i++) {
        char want[32];
        snprintf(want, sizeof(want), " 2   %-10u ", ports[i]);
        const char* at = strstr(text, want);
        if (at && !strstr(at + 1, want)) listed++;
    }
    CHECK(listed == kSockets);
    for (int fd : fds) close(fd);
}

namespace {

struct nlattr_u {
    unsigned short len, type;
};

// A generic-netlink request to nlctrl with one name attribute.
int genl_request(int fd, unsigned short flags, unsigned char cmd, const char* name, unsigned seq) {
    alignas(4) char buf[64] = {};
    nlmsghdr* h = (nlmsghdr*)buf;
    int nlen = (int)strlen(name) + 1;
    int alen = 4 + nlen;
    h->len = 16 + 4 + ((alen + 3) & ~3);
    h->type = 16;
    h->flags = flags;
    h->seq = seq;
    buf[16] = (char)cmd;
    buf[17] = 1;
    nlattr_u* a = (nlattr_u*)(buf + 20);
    a->len = (unsigned short)alen;
    a->type = 2;
    memcpy(buf + 24, name, (size_t)nlen);
    sockaddr_nl kernel = nl_addr(0);
    return (int)sendto(fd, buf, h->len, 0, &kernel, 12);
}

const nlattr_u* find_attr(const char* p, int len, int type) {
    while (len >= 4) {
        const nlattr_u* a = (const nlattr_u*)p;
        if (a->len < 4 || a->len > len) return nullptr;
        if ((a->type & 0x3fff) == type) return a;
        int step = (a->len + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}

}  // namespace

UTEST(genl, nlctrl_family) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    REQUIRE(fd >= 0);
    REQUIRE(genl_request(fd, 1, 3, "nlctrl", 7) > 0);
    static char buf[4096];
    long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    REQUIRE(n > 20);
    nlmsghdr* h = (nlmsghdr*)buf;
    CHECK(h->type == 16 && h->seq == 7 && (long)h->len == n);
    CHECK(buf[16] == 1 && buf[17] == 2);
    const char* attrs = buf + 20;
    int alen = (int)h->len - 20;
    const nlattr_u* a = find_attr(attrs, alen, 1);
    CHECK(a && *(unsigned short*)(a + 1) == 16);
    a = find_attr(attrs, alen, 2);
    CHECK(a && strcmp((const char*)(a + 1), "nlctrl") == 0);
    a = find_attr(attrs, alen, 3);
    CHECK(a && *(unsigned*)(a + 1) == 2);
    a = find_attr(attrs, alen, 4);
    CHECK(a && *(unsigned*)(a + 1) == 0);
    a = find_attr(attrs, alen, 5);
    CHECK(a && *(unsigned*)(a + 1) == 10);
    a = find_attr(attrs, alen, 6);
    REQUIRE(a);
    const nlattr_u* op1 = find_attr((const char*)(a + 1), a->len - 4, 1);
    const nlattr_u* op2 = find_attr((const char*)(a + 1), a->len - 4, 2);
    REQUIRE(op1 && op2);
    const nlattr_u* c = find_attr((const char*)(op1 + 1), op1->len - 4, 1);
    const nlattr_u* f = find_attr((const char*)(op1 + 1), op1->len - 4, 2);
    CHECK(c && f && *(unsigned*)(c + 1) == 3 && *(unsigned*)(f + 1) == 0x0e);
    c = find_attr((const char*)(op2 + 1), op2->len - 4, 1);
    f = find_attr((const char*)(op2 + 1), op2->len - 4, 2);
    CHECK(c && f && *(unsigned*)(c + 1) == 10 && *(unsigned*)(f + 1) == 0x0c);
    a = find_attr(attrs, alen, 7);
    REQUIRE(a);
    const nlattr_u* g1 = find_attr((const char*)(a + 1), a->len - 4, 1);
    REQUIRE(g1);
    const nlattr_u* gid = find_attr((const char*)(g1 + 1), g1->len - 4, 2);
    const nlattr_u* gname = find_attr((const char*)(g1 + 1), g1->len - 4, 1);
    CHECK(gid && *(unsigned*)(gid + 1) == 16);
    CHECK(gname && strcmp((const char*)(gname + 1), "notify") == 0);
    // An unknown name: -ENOENT in the acknowledgement.
    REQUIRE(genl_request(fd, 1, 3, "nosuchfamily", 8) > 0);
    n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    REQUIRE(n >= 36);
    CHECK(h->type == 2 && h->seq == 8 && *(int*)(buf + 16) == -ENOENT);
    // Commands below the first validated one take any flags: 0x105 is a do request.
    REQUIRE(genl_request(fd, 0x105, 3, "nlctrl", 9) > 0);
    n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    CHECK(n > 20 && h->type == 16 && h->seq == 9);
    n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    CHECK(n >= 36 && h->type == 2 && *(int*)(buf + 16) == 0);
    // A dump of every family ends with a done message.
    REQUIRE(genl_request(fd, 0x301, 3, "", 10) > 0);
    bool done = false, saw = false;
    for (int i = 0; i < 8 && !done; ++i) {
        n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
        if (n <= 0) break;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* m = (nlmsghdr*)(buf + off);
            if (m->type == 3) done = true;
            if (m->type == 16 && (m->flags & 2)) saw = true;
            off += (m->len + 3) & ~3u;
            if (!m->len) break;
        }
    }
    CHECK(done && saw);
    close(fd);
}

namespace {

// A routing-netlink request: header, a 4-byte family word, attributes.
struct rt_request {
    alignas(4) char buf[128] = {};
    int len = 20;
    rt_request(unsigned short type, unsigned short flags, unsigned seq) {
        nlmsghdr* h = (nlmsghdr*)buf;
        h->type = type;
        h->flags = flags;
        h->seq = seq;
    }
    void add_u32(unsigned short type, unsigned v) {
        nlattr_u* a = (nlattr_u*)(buf + len);
        a->len = 8;
        a->type = type;
        memcpy(buf + len + 4, &v, 4);
        len += 8;
    }
    long send(int fd) {
        ((nlmsghdr*)buf)->len = (unsigned)len;
        sockaddr_nl kernel = nl_addr(0);
        return sendto(fd, buf, (unsigned long)len, 0, &kernel, 12);
    }
};

bool find_bytes(const char* hay, long n, const char* needle, long m) {
    for (long i = 0; i + m <= n; ++i)
        if (!memcmp(hay + i, needle, (size_t)m)) return true;
    return false;
}

// The error of the next acknowledgement, or 1 for another message.
int read_ack(int fd, char* buf, int cap, long* n_out = nullptr) {
    long n = recvfrom(fd, buf, (unsigned long)cap, 0, nullptr, nullptr);
    if (n_out) *n_out = n;
    if (n < 20) return 1000;
    nlmsghdr* h = (nlmsghdr*)buf;
    if (h->type != 2) return 1;
    return *(int*)(buf + 16);
}

}  // namespace

UTEST(rtnl, dispatch) {
    int fd = nl_socket(0);
    REQUIRE(fd >= 0);
    static char buf[2048];
    rt_request big(124, 5, 1);
    REQUIRE(big.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf)) == -EOPNOTSUPP);
    // A header-only request is ignored and acknowledged.
    rt_request empty(88, 5, 2);
    empty.len = 16;
    REQUIRE(empty.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf)) == 0);
    // A length of 15 ends the loop unanswered.
    rt_request shortmsg(88, 5, 3);
    shortmsg.len = 20;
    REQUIRE(shortmsg.send(fd) > 0 || true);
    {
        alignas(4) char raw[20] = {};
        nlmsghdr* h = (nlmsghdr*)raw;
        h->len = 15;
        h->type = 88;
        h->flags = 5;
        sockaddr_nl kernel = nl_addr(0);
        CHECK(sendto(fd, raw, 20, 0, &kernel, 12) == 20);
    }
    // The 20-byte NEWNSID without an id is the one answered: -EINVAL.
    CHECK(read_ack(fd, buf, sizeof(buf)) == -EINVAL);
    CHECK_ERR(recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    // Extended acknowledgements carry the text; capped ones leave out the request.
    int on = 1;
    CHECK(setsockopt(fd, 270, 11, &on, 4) == 0);
    rt_request noid(88, 5, 4);
    REQUIRE(noid.send(fd) > 0);
    long n = 0;
    CHECK(read_ack(fd, buf, sizeof(buf), &n) == -EINVAL);
    nlmsghdr* h = (nlmsghdr*)buf;
    CHECK(h->flags & 0x200);
    CHECK(n > 40 && find_bytes(buf, n, "nsid is missing", 15));
    CHECK(setsockopt(fd, 270, 10, &on, 4) == 0);
    REQUIRE(noid.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf), &n) == -EINVAL);
    CHECK(h->flags & 0x100);
    // Anything but a get needs the network-administration capability.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int u = nl_socket(0);
        rt_request r(88, 5, 5);
        r.add_u32(1, 5);
        if (r.send(u) <= 0) _exit(3);
        _exit(read_ack(u, buf, sizeof(buf)) == -EPERM ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

UTEST(netns, unshare_and_ids) {
    static char text[8192];
    int parent_sock = nl_socket();
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(parent_sock, &zero, 12) == 0);
    unsigned parent_port = port_of(parent_sock);
    int listener = nl_socket(0);
    sockaddr_nl g28 = nl_addr(0, 0);
    REQUIRE(bind(listener, &g28, 12) == 0);
    int grp = 28;
    REQUIRE(setsockopt(listener, 270, 1, &grp, 4) == 0);
    int pipefd[2];
    REQUIRE(pipe(pipefd) == 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        if (unshare(0x40000000)) _exit(2);
        int s = nl_socket();
        bind(s, &zero, 12);
        // Only this namespace's sockets are listed, and the parent's port is out of reach.
        if (utest_read_file("/proc/net/netlink", text, sizeof(text)) <= 0) _exit(3);
        char want[32];
        snprintf(want, sizeof(want), " %-10u ", parent_port);
        if (strstr(text, want)) _exit(4);
        sockaddr_nl to = nl_addr(parent_port);
        char m = 1;
        if (sendto(s, &m, 1, 0, &to, 12) != -1 || errno != ECONNREFUSED) _exit(5);
        // A new namespace has its own somaxconn; wmem_max is read-only there.
        if (utest_write_file("/proc/sys/net/core/somaxconn", "77") != 0) _exit(6);
        if (utest_write_file("/proc/sys/net/core/wmem_max", "5000") == 0) _exit(7);
        if (write(pipefd[1], "r", 1) != 1) _exit(8);
        pause();
        _exit(0);
    }
    close(pipefd[1]);
    char c;
    REQUIRE(read(pipefd[0], &c, 1) == 1);
    REQUIRE(utest_read_file("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0);
    CHECK(strcmp(text, "4096\n") == 0);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
    int nsfd = open(path, O_RDONLY);
    CHECK(nsfd >= 0);
    static char buf[1024];
    int fd = nl_socket(0);
    int on = 1;
    setsockopt(fd, 270, 11, &on, 4);
    rt_request r(88, 5, 1);
    r.add_u32(1, 5);
    r.add_u32(3, (unsigned)nsfd);
    REQUIRE(r.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf)) == 0);
    long n = recvfrom(listener, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
    CHECK(n >= 20 && ((nlmsghdr*)buf)->type == 88);
    // Id 5 again for another namespace: taken.
    int self = open("/proc/self/ns/net", O_RDONLY);
    rt_request again(88, 5, 2);
    again.add_u32(1, 5);
    again.add_u32(3, (unsigned)self);
    REQUIRE(again.send(fd) > 0);
    long an = 0;
    CHECK(read_ack(fd, buf, sizeof(buf), &an) == -EEXIST);
    CHECK(an > 0 && find_bytes(buf, an, "The specified nsid is already used", 34));
    rt_request get(90, 1, 3);
    get.add_u32(3, (unsigned)nsfd);
    REQUIRE(get.send(fd) > 0);
    n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    CHECK(n >= 28 && ((nlmsghdr*)buf)->type == 88 && *(int*)(buf + 24) == 5);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    CHECK(WIFSIGNALED(status));
    close(self);
    close(nsfd);
    close(fd);
    close(listener);
    close(parent_sock);
}

// A listener in the initial namespace that asked for all namespaces
// (option 8) hears a child namespace, which this one knows as id 7,
// bring its lo up on the link group, with the id in a control message of
// level 270, type 8; a listener without the option hears nothing.
UTEST(netns, listener_of_all_namespaces_hears_a_child) {
    static char buf[4096];
    int all = nl_socket(0), own = nl_socket(0);
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(all, &zero, 12) == 0 && bind(own, &zero, 12) == 0);
    int grp = 1, on = 1;
    REQUIRE(setsockopt(all, 270, 1, &grp, 4) == 0 && setsockopt(own, 270, 1, &grp, 4) == 0);
    REQUIRE(setsockopt(all, 270, 8, &on, 4) == 0);
    int got = 0, len = 4;
    CHECK(getsockopt(all, 270, 8, &got, &len) == 0 && got == 1);
    int ready[2], go[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        if (unshare(0x40000000)) _exit(2);
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
        lo_up();
        if (write(ready[1], "d", 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    char c = 0;
    REQUIRE(read(ready[0], &c, 1) == 1 && c == 'r');
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
    int nsfd = open(path, O_RDONLY);
    CHECK(nsfd >= 0);
    int fd = nl_socket(0);
    rt_request r(88, 5, 1);
    r.add_u32(1, 7);
    r.add_u32(3, (unsigned)nsfd);
    REQUIRE(r.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf)) == 0);
    REQUIRE(write(go[1], "g", 1) == 1);
    CHECK(read(ready[0], &c, 1) == 1 && c == 'd');
    unsigned char ctl[64] = {};
    iovec_u iov = {buf, sizeof(buf)};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    long n = recvmsg(all, &m, MSG_DONTWAIT);
    CHECK(n >= 32 && ((nlmsghdr*)buf)->type == 16);
    if (n >= 32) CHECK(*(int*)(buf + 20) == 1 && (*(unsigned*)(buf + 24) & 1));  // lo, up
    int nsid = -1;
    each_cmsg(ctl, m.controllen, [&](unsigned level, unsigned type, const unsigned char* d, unsigned dlen) {
        if (level == 270 && type == 8 && dlen == 4) memcpy(&nsid, d, 4);
        return true;
    });
    CHECK(nsid == 7);
    CHECK_ERR(recvfrom(own, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(nsfd);
    close(fd);
    close(own);
    close(all);
}

// An address dump of either family with strict checking and a target
// namespace id (attribute 10) lists the addresses of the namespace this
// one knows under that id, each message carrying the id first; an id
// nobody has gives -EINVAL and "ipv4: Invalid target network namespace
// id" (or "ipv6: ..."). The IPv4 multicast dump walks that namespace too.
UTEST(netns, address_dump_of_a_namespace_by_id) {
    static char buf[8192];
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(0x40000000)) _exit(2);
        lo_up();
        add_lo_address(0x0a090909, 0xff000000);  // 10.9.9.9/8 beside 127.0.0.1
        // 2001:db8::99/64 beside ::1.
        struct {
            unsigned char addr[16];
            unsigned plen;
            int ifindex;
        } r6 = {{0x20, 0x01, 0x0d, 0xb8, [15] = 0x99}, 64, 1};
        int ctl = socket(10, 2, 0);
        if (ioctl(ctl, 0x8916, &r6)) _exit(3);
        close(ctl);
        // 239.9.9.9 joined on lo, kept while the child waits.
        struct {
            unsigned group, address;
            int ifindex;
        } mr = {0xef090909, 0, 1};
        int member = socket(2, 2, 0);
        if (setsockopt(member, 0, 35, &mr, sizeof(mr))) _exit(5);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    char c = 0;
    REQUIRE(read(ready[0], &c, 1) == 1 && c == 'r');
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
    int nsfd = open(path, O_RDONLY);
    int fd = nl_socket(0), on = 1;
    REQUIRE(nsfd >= 0 && fd >= 0);
    setsockopt(fd, 270, 11, &on, 4);
    setsockopt(fd, 270, 12, &on, 4);  // strict checking
    rt_request id(88, 5, 1);
    id.add_u32(1, 9);
    id.add_u32(3, (unsigned)nsfd);
    REQUIRE(id.send(fd) > 0);
    CHECK(read_ack(fd, buf, sizeof(buf)) == 0);
    static const unsigned char child_v6[16] = {0x20, 0x01, 0x0d, 0xb8, [15] = 0x99};
    const unsigned child_v4 = 0x0a090909;
    const struct {
        unsigned char family;
        unsigned nsid;
        bool known;
        const char* text;
    } cases[] = {{2, 9, true, "ipv4: Invalid target network namespace id"},
                 {2, 11, false, "ipv4: Invalid target network namespace id"},
                 {10, 9, true, "ipv6: Invalid target network namespace id"},
                 {10, 11, false, "ipv6: Invalid target network namespace id"}};
    for (const auto& k : cases) {
        // RTM_GETADDR dump: {family, prefix 0, flags 0, scope 0, index 0}, attribute 10.
        alignas(4) char rq[32] = {};
        nlmsghdr* h = (nlmsghdr*)rq;
        h->len = 32;
        h->type = 22;
        h->flags = 0x301;
        h->seq = 40;
        rq[16] = (char)k.family;
        unsigned short a[2] = {8, 10};
        memcpy(rq + 24, a, 4);
        memcpy(rq + 28, &k.nsid, 4);
        sockaddr_nl kernel = nl_addr(0);
        REQUIRE(sendto(fd, rq, 32, 0, &kernel, 12) == 32);
        int found = 0, tagged = 0, messages = 0, end = 1000;
        bool text = false;
        for (bool done = false; !done;) {
            long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
            if (n <= 0) break;
            for (long off = 0; off + 16 <= n;) {
                nlmsghdr* m = (nlmsghdr*)(buf + off);
                if (m->type == 3 || m->type == 2) {
                    end = *(int*)(buf + off + 16);
                    text = find_bytes(buf + off, m->len, k.text, (long)strlen(k.text));
                    done = true;
                    break;
                }
                if (m->type == 20) {
                    messages++;
                    unsigned first[2];
                    memcpy(first, buf + off + 24, 8);
                    if (first[0] == (8u << 16 | 10u) && first[1] == k.nsid) tagged++;
                    for (long i = off + 24; i + 8 <= off + (long)m->len; i += 4) {
                        unsigned v[2];
                        memcpy(v, buf + i, 8);
                        if (k.family == 2 && v[0] == (8u << 16 | 2u) && v[1] == child_v4) found++;
                        if (k.family == 10 && v[0] == (20u << 16 | 1u) && i + 20 <= off + (long)m->len &&
                            !memcmp(buf + i + 4, child_v6, 16))
                            found++;
                    }
                }
                off += (m->len + 3) & ~3u;
            }
        }
        if (k.known) {
            CHECK(end == 0 && found == 1 && messages >= 2 && tagged == messages);
        } else {
            CHECK(end == -EINVAL && text && messages == 0);
        }
    }
    // The IPv4 multicast dump (58) of that namespace, for lo only: the
    // child's groups in the 52-byte group record, which has no namespace
    // id, and only the multi-part flag on each message.
    {
        alignas(4) char rq[32] = {};
        nlmsghdr* h = (nlmsghdr*)rq;
        h->len = 32;
        h->type = 58;
        h->flags = 0x301;
        h->seq = 42;
        rq[16] = 2;
        const int lo = 1;
        memcpy(rq + 20, &lo, 4);
        unsigned short a[2] = {8, 10};
        unsigned nsid = 9;
        memcpy(rq + 24, a, 4);
        memcpy(rq + 28, &nsid, 4);
        sockaddr_nl kernel = nl_addr(0);
        REQUIRE(sendto(fd, rq, 32, 0, &kernel, 12) == 32);
        int child_group = 0, messages = 0, wrong = 0, end = 1000;
        for (bool done = false; !done;) {
            long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
            if (n <= 0) break;
            for (long off = 0; off + 16 <= n;) {
                nlmsghdr* m = (nlmsghdr*)(buf + off);
                if (m->type == 3 || m->type == 2) {
                    end = *(int*)(buf + off + 16);
                    done = true;
                    break;
                }
                messages++;
                unsigned index, attr[2];
                memcpy(&index, buf + off + 20, 4);
                memcpy(attr, buf + off + 24, 8);
                if (m->type != 58 || m->flags != 2 || m->len != 52 || index != 1 || attr[0] != (8u << 16 | 7u))
                    wrong++;
                if (attr[1] == 0xef090909) child_group++;
                off += (m->len + 3) & ~3u;
            }
        }
        printf("# multicast dump end %d, %d messages, %d wrong, child's group %d times\n", end, messages, wrong,
               child_group);
        CHECK(end == 0);
        CHECK(messages == 2 && wrong == 0 && child_group == 1);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(nsfd);
    close(fd);
}

namespace {

// The multicast dump of this namespace's lo after a join of 239.1.2.3:
// 0 when it is as it must be, else the number of the first thing wrong.
int multicast_dump_of_lo() {
    static char buf[8192];
    lo_up();
    int member = socket(2, 2, 0);
    struct {
        unsigned group, address;
        int ifindex;
    } m = {0xef010203, 0, 1};
    if (member < 0 || setsockopt(member, 0, 35, &m, sizeof(m))) return 1;
    int fd = nl_socket(0), on = 1;
    if (fd < 0) return 2;
    setsockopt(fd, 270, 12, &on, 4);  // strict checking
    alignas(4) char rq[24] = {};
    nlmsghdr* h = (nlmsghdr*)rq;
    h->len = 24;
    h->type = 58;
    h->flags = 0x301;
    h->seq = 41;
    rq[16] = 2;
    sockaddr_nl kernel = nl_addr(0);
    if (sendto(fd, rq, 24, 0, &kernel, 12) != 24) return 3;
    unsigned groups[8];
    int ngroups = 0, end = 1000, wrong = 0;
    for (bool done = false; !done;) {
        long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
        if (n <= 0) break;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* msg = (nlmsghdr*)(buf + off);
            if (msg->type == 3 || msg->type == 2) {
                end = *(int*)(buf + off + 16);
                done = true;
                break;
            }
            const unsigned char* body = (const unsigned char*)buf + off + 16;
            unsigned index;
            memcpy(&index, body + 4, 4);
            if (index == 1) {
                // {8, 7, group} then {20, 6, preferred, valid, created, updated}.
                unsigned a[7];
                memcpy(a, body + 8, sizeof(a));
                if (msg->type != 58 || !(msg->flags & 2) || msg->len != 16 + 8 + 28 || body[0] != 2 ||
                    body[1] != 32 || body[2] != 0x80 || body[3] != 0 || a[0] != (8u << 16 | 7u) ||
                    a[2] != (20u << 16 | 6u) || a[3] != 0xffffffffu || a[4] != 0xffffffffu || a[5] != a[6])
                    wrong++;
                if (ngroups < 8) groups[ngroups++] = a[1];
            }
            off += (msg->len + 3) & ~3u;
        }
    }
    printf("# dump end %d, %d groups on lo, %d records wrong\n", end, ngroups, wrong);
    if (end != 0) return 4;
    if (wrong) return 5;
    if (ngroups != 2 || groups[0] != 0xef010203 || groups[1] != 0xe0000001) return 6;
    close(fd);
    close(member);
    return 0;
}

}  // namespace

// RTM_GETMULTICAST (58) of family 2 lists each device's groups, newest
// first: {family 2, prefix 32, flags 0x80, scope 0, index}, the group
// (attribute 7) and cache information (6) with both lifetimes infinite
// and the creation stamp twice; every message is a multi-part one.  In a
// namespace of its own, whose lo has only 224.0.0.1 and the group joined.
UTEST(netns, multicast_dump_lists_the_groups_of_a_device) {
    pid_t child = fork();
    if (child == 0) _exit(unshare(0x40000000) ? 10 : multicast_dump_of_lo());
    int st = -1;
    CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st));
    if (WEXITSTATUS(st)) printf("# the child found thing %d wrong\n", WEXITSTATUS(st));
    CHECK(WEXITSTATUS(st) == 0);
}

namespace {

// The IPv6 listing dump `type` (58 multicast, 62 anycast) of this
// namespace's lo, after a socket joined ff0e::1234 as a group and
// 2001:db8::5 as an anycast address: 0 when the entry of `want` is there
// and every lo entry is {family 10, prefix 128, flags 0x80, scope 0,
// index 1}, the address (attribute `attr`) and cache information with
// both lifetimes infinite, as a multi-part message of the type; else the
// number of the first thing wrong.
int ipv6_listing_dump_of_lo(unsigned short type, unsigned short attr, const unsigned char* want) {
    static char buf[8192];
    lo_up();
    struct {
        unsigned char addr[16];
        unsigned plen;
        int ifindex;
    } r6 = {{0x20, 0x01, 0x0d, 0xb8, [15] = 0x99}, 64, 1};
    int member = socket(10, 2, 0);
    if (member < 0 || ioctl(member, 0x8916, &r6)) return 1;
    struct {
        unsigned char addr[16];
        int ifindex;
    } group = {{0xff, 0x0e, [14] = 0x12, [15] = 0x34}, 1}, anycast = {{0x20, 0x01, 0x0d, 0xb8, [15] = 0x05}, 1};
    if (setsockopt(member, 41, 20, &group, sizeof(group)) || setsockopt(member, 41, 27, &anycast, sizeof(anycast)))
        return 2;
    int fd = nl_socket(0), on = 1;
    if (fd < 0) return 3;
    setsockopt(fd, 270, 12, &on, 4);  // strict checking
    alignas(4) char rq[24] = {};
    nlmsghdr* h = (nlmsghdr*)rq;
    h->len = 24;
    h->type = type;
    h->flags = 0x301;
    h->seq = 42;
    rq[16] = 10;
    sockaddr_nl kernel = nl_addr(0);
    if (sendto(fd, rq, 24, 0, &kernel, 12) != 24) return 4;
    int found = 0, end = 1000, wrong = 0;
    for (bool done = false; !done;) {
        long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
        if (n <= 0) break;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* msg = (nlmsghdr*)(buf + off);
            if (msg->type == 3 || msg->type == 2) {
                end = *(int*)(buf + off + 16);
                done = true;
                break;
            }
            const unsigned char* body = (const unsigned char*)buf + off + 16;
            unsigned index;
            memcpy(&index, body + 4, 4);
            if (index == 1) {
                // {20, attr, address} then {20, 6, preferred, valid, created, updated}.
                unsigned a[11];
                memcpy(a, body + 8, sizeof(a));
                if (msg->type != type || !(msg->flags & 2) || msg->len != 16 + 8 + 40 || body[0] != 10 ||
                    body[1] != 128 || body[2] != 0x80 || body[3] != 0 || a[0] != (unsigned)(20 << 16 | attr) ||
                    a[5] != (20u << 16 | 6u) || a[6] != 0xffffffffu || a[7] != 0xffffffffu)
                    wrong++;
                if (!memcmp(body + 12, want, 16)) found++;
            }
            off += (msg->len + 3) & ~3u;
        }
    }
    printf("# dump %u end %d, wanted entry %d times, %d records wrong\n", type, end, found, wrong);
    if (end != 0) return 5;
    if (wrong) return 6;
    if (found != 1) return 7;
    close(fd);
    close(member);
    return 0;
}

}  // namespace

// RTM_GETMULTICAST (58) and RTM_GETANYCAST (62) of family 10 list each
// device's groups and anycast addresses, in a namespace of its own.
UTEST(netns, ipv6_multicast_and_anycast_dumps_list_lo) {
    static const unsigned char group[16] = {0xff, 0x0e, [14] = 0x12, [15] = 0x34};
    static const unsigned char anycast[16] = {0x20, 0x01, 0x0d, 0xb8, [15] = 0x05};
    const struct {
        unsigned short type, attr;
        const unsigned char* want;
    } cases[] = {{58, 7, group}, {62, 5, anycast}};
    for (const auto& c : cases) {
        pid_t child = fork();
        if (child == 0) _exit(unshare(0x40000000) ? 10 : ipv6_listing_dump_of_lo(c.type, c.attr, c.want));
        int st = -1;
        CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st));
        if (WEXITSTATUS(st)) printf("# dump %u: the child found thing %d wrong\n", c.type, WEXITSTATUS(st));
        CHECK(WEXITSTATUS(st) == 0);
    }
}

UTEST(netns, core_settings) {
    static char text[256];
    struct {
        const char* name;
        const char* value;
    } defaults[] = {{"somaxconn", "4096\n"}, {"optmem_max", "131072\n"}, {"rmem_default", "180224\n"},
                    {"wmem_max", "4194304\n"}, {"max_skb_frags", "17\n"}};
    for (auto& d : defaults) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/sys/net/core/%s", d.name);
        CHECK(utest_read_file(path, text, sizeof(text)) > 0 && strcmp(text, d.value) == 0);
    }
    CHECK(utest_write_file("/proc/sys/net/core/max_skb_frags", "18") != 0);
    CHECK(utest_read_file("/proc/sys/net/core/max_skb_frags", text, sizeof(text)) > 0 && strcmp(text, "17\n") == 0);
}

namespace {

// Netlink messages as a capture (link type 253) printed in hex on "# pcap"
// lines, one line per record, for the host's judge.
void pcap_print_header() {
    printf("# pcap-genl a1b2c3d400020004000000000000000000040000000000fd\n");
}

void pcap_print_message(const char* msg, unsigned len) {
    char line[16384];
    int n = snprintf(line, sizeof(line), "# pcap-genl 00000000000000000000%04x0000%04x", len + 16, len + 16);
    // The cooked header: to us, ARPHRD_NETLINK, no address, protocol 16.
    n += snprintf(line + n, sizeof(line) - (size_t)n, "0000033800000000000000000000" "0010");
    for (unsigned i = 0; i < len && n + 3 < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", (unsigned char)msg[i]);
    printf("%s\n", line);
}

}  // namespace

UTEST(genl, replies_as_capture) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    REQUIRE(fd >= 0);
    static char buf[8192];
    pcap_print_header();
    REQUIRE(genl_request(fd, 1, 3, "nlctrl", 1) > 0);
    long n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    REQUIRE(n > 20);
    pcap_print_message(buf, (unsigned)n);
    // The policy of get-family: attribute 1 a u16 of 0-65535, 2 a string of at most 15.
    REQUIRE(genl_request(fd, 0x301, 10, "nlctrl", 2) > 0);
    bool done = false, saw_u16 = false, saw_string = false;
    int policies = 0;
    for (int i = 0; i < 16 && !done; ++i) {
        n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
        if (n <= 0) break;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* m = (nlmsghdr*)(buf + off);
            if (!m->len) break;
            if (m->type == 3) done = true;
            if (m->type == 16) {
                pcap_print_message(buf + off, m->len);
                ++policies;
                const char* attrs = buf + off + 20;
                int alen = (int)m->len - 20;
                const nlattr_u* pol = find_attr(attrs, alen, 8);
                const nlattr_u* p0 = pol ? find_attr((const char*)(pol + 1), pol->len - 4, 0) : nullptr;
                const nlattr_u* e1 = p0 ? find_attr((const char*)(p0 + 1), p0->len - 4, 1) : nullptr;
                const nlattr_u* e2 = p0 ? find_attr((const char*)(p0 + 1), p0->len - 4, 2) : nullptr;
                if (e1) {
                    const nlattr_u* kind = find_attr((const char*)(e1 + 1), e1->len - 4, 1);
                    const nlattr_u* lo = find_attr((const char*)(e1 + 1), e1->len - 4, 4);
                    const nlattr_u* hi = find_attr((const char*)(e1 + 1), e1->len - 4, 5);
                    CHECK(kind && *(unsigned*)(kind + 1) == 3);
                    unsigned long long l = 1, h = 0;
                    if (lo) memcpy(&l, lo + 1, 8);
                    if (hi) memcpy(&h, hi + 1, 8);
                    CHECK(l == 0 && h == 65535);
                    saw_u16 = true;
                }
                if (e2) {
                    const nlattr_u* kind = find_attr((const char*)(e2 + 1), e2->len - 4, 1);
                    const nlattr_u* max = find_attr((const char*)(e2 + 1), e2->len - 4, 7);
                    CHECK(kind && *(unsigned*)(kind + 1) == 12);
                    CHECK(max && *(unsigned*)(max + 1) == 15);
                    saw_string = true;
                }
            }
            off += (m->len + 3) & ~3u;
        }
    }
    CHECK(done && policies >= 3 && saw_u16 && saw_string);
    // An unknown family asks for its module once, then -ENOENT.
    REQUIRE(genl_request(fd, 5, 3, "nosuch", 3) > 0);
    n = recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    CHECK(n >= 36 && ((nlmsghdr*)buf)->type == 2 && *(int*)(buf + 16) == -ENOENT);
    close(fd);
}

UTEST(netlink, full_multicast_member) {
    int r = nl_socket(), s = nl_socket();
    REQUIRE(r >= 0 && s >= 0);
    int v = 1000;
    REQUIRE(setsockopt(r, SOL_SOCKET, SO_RCVBUF, &v, 4) == 0);
    sockaddr_nl g = nl_addr(0, 1 << 2);
    REQUIRE(bind(r, &g, 12) == 0);
    sockaddr_nl zero = nl_addr(0);
    REQUIRE(bind(s, &zero, 12) == 0);
    char m[100];
    memset(m, 'g', sizeof(m));
    sockaddr_nl group3 = nl_addr(0, 1 << 2);
    // The multicast goes out; the unicast part finds no kernel socket of
    // protocol 2 at port 0. The sender is never told about the full member.
    int sent = 0;
    for (int i = 0; i < 5; i++)
        if (sendto(s, m, 100, 0, &group3, 12) == -1 && errno == ECONNREFUSED) sent++;
    CHECK(sent == 5);
    char buf[128];
    CHECK_ERR(recvfrom(r, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), ENOBUFS);
    // Then the messages that fitted arrive intact, and the drops are counted.
    int got = 0;
    while (recvfrom(r, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 100 && buf[99] == 'g') got++;
    CHECK(got == 2);
    CHECK(errno == EAGAIN);
    static char text[8192];
    REQUIRE(utest_read_file("/proc/net/netlink", text, sizeof(text)) > 0);
    char want[48];
    snprintf(want, sizeof(want), " %-10u 00000004 ", port_of(r));
    const char* line = strstr(text, want);
    CHECK(line != nullptr);
    if (line) {
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode: the ninth column.
        const char* start = line;
        while (start > text && start[-1] != '\n') start--;
        char* p = (char*)start;
        unsigned long drops = 0;
        for (int col = 0; col < 9; col++) {
            while (*p == ' ') p++;
            if (col == 8) drops = strtoul(p, nullptr, 10);
            while (*p && *p != ' ') p++;
        }
        CHECK(drops == 3);
    }
    close(r);
    close(s);
}

UTEST(netlink, uevents) {
    int pfd[2];
    REQUIRE(pipe(pfd) == 0);
    pid_t child = fork();
    if (child == 0) {
        close(pfd[0]);
        if (setuid(1000)) _exit(2);
        int u = socket(AF_NETLINK, SOCK_DGRAM, 15);
        sockaddr_nl g = nl_addr(0, 1);
        if (u < 0 || bind(u, &g, 12) != 0) _exit(3);
        // An unprivileged sender is refused with the reason.
        int on = 1;
        setsockopt(u, 270, 11, &on, 4);
        alignas(4) char req[32] = {};
        nlmsghdr* h = (nlmsghdr*)req;
        h->len = 32;
        h->type = 16;
        h->flags = 5;
        sockaddr_nl kernel = nl_addr(0);
        if (sendto(u, req, 32, 0, &kernel, 12) != 32) _exit(4);
        static char buf[2048];
        if (write(pfd[1], "r", 1) != 1) _exit(5);
        bool ack = false, event = false;
        for (int i = 0; i < 4 && !(ack && event); i++) {
            long n = recvfrom(u, buf, sizeof(buf), 0, nullptr, nullptr);
            if (n <= 0) _exit(6);
            if (n >= 20 && ((nlmsghdr*)buf)->type == 2) {
                if (*(int*)(buf + 16) != -EPERM || !find_bytes(buf, n, "missing CAP_SYS_ADMIN capability", 32)) _exit(7);
                ack = true;
            } else if (!strncmp(buf, "add@/devices/virtual/mem/null", 29)) {
                if (!find_bytes(buf, n, "ACTION=add", 10) || !find_bytes(buf, n, "DEVPATH=/devices/virtual/mem/null", 33))
                    _exit(8);
                event = true;
            }
        }
        _exit(ack && event ? 0 : 9);
    }
    close(pfd[1]);
    char c;
    REQUIRE(read(pfd[0], &c, 1) == 1);
    CHECK(utest_write_file("/sys/devices/virtual/mem/null/uevent", "add") == 0);
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(pfd[0]);
}

namespace {

unsigned long long next_uevent_seqnum() {
    char t[32] = {};
    if (utest_read_file("/sys/kernel/uevent_seqnum", t, sizeof t) <= 0) return 0;
    return strtoull(t, nullptr, 10) + 1;
}

// Injects one event on the uevent socket of the caller's namespace: a
// netlink header, then the datagram text filled up to total bytes.  The
// answer is the acknowledgement's error.
int inject_uevent(int fd, const char* text, unsigned total, char* ack, long* ack_len) {
    static char req[2100];
    memset(req, 'x', sizeof req);
    nlmsghdr* h = (nlmsghdr*)req;
    *h = {total, 0x20, 5, 9, 0};
    memcpy(req + 16, text, strlen(text) + 1);
    req[total - 1] = 0;
    sockaddr_nl kernel = nl_addr(0);
    if (sendto(fd, req, total, 0, &kernel, 12) != (long)total) return -1000;
    *ack_len = recvfrom(fd, ack, 2200, 0, nullptr, nullptr);
    if (*ack_len < 20 || ((nlmsghdr*)ack)->type != 2) return -1001;
    return *(int*)(ack + 16);
}

}  // namespace

// Every namespace of the initial user namespace has its uevent socket: an
// event written to a device reaches listeners here and in a new
// namespace.  Root re-broadcasts an event it sends there to that namespace
// only, without the netlink header and with the next SEQNUM; one that
// would pass 2048 bytes with that suffix is refused.
UTEST(netlink, uevents_of_each_namespace) {
    int here = socket(AF_NETLINK, SOCK_DGRAM, 15);
    sockaddr_nl g = nl_addr(0, 1);
    REQUIRE(here >= 0 && bind(here, &g, 12) == 0);
    int ready[2], go[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
    pid_t child = fork();
    if (child == 0) {
        static char buf[2200], ack[2200];
        if (unshare(0x40000000)) _exit(2);
        int l = socket(AF_NETLINK, SOCK_DGRAM, 15), s = socket(AF_NETLINK, SOCK_DGRAM, 15);
        if (l < 0 || s < 0 || bind(l, &g, 12)) _exit(3);
        int on = 1;
        setsockopt(s, 270, 11, &on, 4);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(5);
        long n = recvfrom(l, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
        if (n <= 0 || strncmp(buf, "add@/devices/virtual/mem/null", 29)) _exit(6);
        // A datagram of exactly 2048 bytes with the suffix goes out.
        const char* text = "change@/devices/virtual/mem/null";
        static char suffix[40];
        snprintf(suffix, sizeof suffix, "SEQNUM=%llu", next_uevent_seqnum());
        unsigned fits = 2048 - (unsigned)strlen(suffix) - 1;
        long alen;
        if (inject_uevent(s, text, fits, ack, &alen) != 0) _exit(7);
        n = recvfrom(l, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
        if (n != 2048 - 16 || strcmp(buf, text) || strcmp(buf + n - strlen(suffix) - 1, suffix)) _exit(8);
        // One byte more is refused with the reason, and nothing is sent.
        snprintf(suffix, sizeof suffix, "SEQNUM=%llu", next_uevent_seqnum());
        unsigned over = 2048 - (unsigned)strlen(suffix);
        if (inject_uevent(s, text, over, ack, &alen) != -EINVAL) _exit(9);
        if (!find_bytes(ack, alen, "uevent message too big", 22)) _exit(10);
        if (recvfrom(l, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) != -1 || errno != EAGAIN) _exit(11);
        _exit(0);
    }
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    CHECK(utest_write_file("/sys/devices/virtual/mem/null/uevent", "add") == 0);
    static char buf[2200];
    long n = recvfrom(here, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
    // The new namespace's lo and its queue objects announced themselves
    // there only.
    bool foreign_lo = false;
    for (; n > 0 && strncmp(buf, "add@/devices/virtual/mem/null", 29);
         n = recvfrom(here, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr))
        foreign_lo |= !strncmp(buf, "add@/devices/virtual/net/lo", 27);
    CHECK(!foreign_lo);
    CHECK(n > 0 && !strncmp(buf, "add@/devices/virtual/mem/null", 29));
    CHECK(write(go[1], "g", 1) == 1);
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's injected event stayed in its namespace.
    CHECK(recvfrom(here, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    close(here);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
}

namespace {

// A small generator of its own so the run repeats from its seed.
struct rng32 {
    unsigned s;
    unsigned next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

}  // namespace

// Unicast and multicast datagrams of 1-16000 bytes among four sockets with
// peeks, truncation, short buffers and receive-buffer changes: every message
// arrives once and whole, in order; a unicast the sender was not told about
// never goes missing; a multicast goes missing only where the receiver was
// told ENOBUFS. At the end no receive memory is left.
UTEST(netlink, seeded_stream_against_a_model) {
    constexpr int N = 4, STEPS = 2000;
    rng32 r{0x5eed5eedu};
    printf("# seed %u\n", r.s);
    int fd[N];
    unsigned port[N];
    sockaddr_nl zero = nl_addr(0, 1 << 4);  // every socket is a member of group 5
    for (int i = 0; i < N; i++) {
        fd[i] = nl_socket();
        REQUIRE(fd[i] >= 0 && bind(fd[i], &zero, 12) == 0);
        port[i] = port_of(fd[i]);
    }
    // Per receiver: the sequence numbers of messages on their way, in order.
    static unsigned expect[N][4096];
    static bool multi[N][4096];
    int head[N] = {}, tail[N] = {};
    bool lossy[N] = {};  // ENOBUFS was reported since the queue last ran empty
    static char buf[16384], in[16384];
    unsigned seq = 1;
    int losses = 0, enobufs = 0;
    for (int step = 0; step < STEPS; step++) {
        int from = (int)(r.next() % N);
        unsigned op = r.next() % 10;
        if (op < 4) {  // unicast
            int to = (int)(r.next() % N);
            unsigned len = 4 + r.next() % 15997;
            memcpy(buf, &seq, 4);
            for (unsigned i = 4; i < len; i++) buf[i] = (char)(seq + i);
            sockaddr_nl a = nl_addr(port[to]);
            long n = sendto(fd[from], buf, len, MSG_DONTWAIT, &a, 12);
            if (n == (long)len) {
                expect[to][tail[to] % 4096] = seq;
                multi[to][tail[to] % 4096] = false;
                tail[to]++;
            } else {
                CHECK(n == -1 && errno == EAGAIN);
                losses++;
            }
            seq++;
        } else if (op < 6) {  // multicast to group 5
            unsigned len = 4 + r.next() % 15997;
            memcpy(buf, &seq, 4);
            for (unsigned i = 4; i < len; i++) buf[i] = (char)(seq + i);
            sockaddr_nl g = nl_addr(0, 1 << 4);
            sendto(fd[from], buf, len, 0, &g, 12);  // the unicast part finds no kernel socket
            for (int i = 0; i < N; i++) {
                if (i == from) continue;
                expect[i][tail[i] % 4096] = seq;
                multi[i][tail[i] % 4096] = true;
                tail[i]++;
            }
            seq++;
        } else if (op < 9) {  // receive, sometimes peeking first or short
            int at = from;
            unsigned room = (r.next() & 1) ? sizeof(in) : 4 + r.next() % 64;
            int flags = MSG_DONTWAIT | ((r.next() & 3) == 0 ? MSG_TRUNC : 0);
            if ((r.next() & 3) == 0) {
                long p = recvfrom(fd[at], in, sizeof(in), MSG_DONTWAIT | MSG_PEEK, nullptr, nullptr);
                if (p == -1 && errno == ENOBUFS) {
                    enobufs++;
                    lossy[at] = true;
                }
                if (p >= 4) {
                    unsigned s2;
                    memcpy(&s2, in, 4);
                    long again = recvfrom(fd[at], in, sizeof(in), MSG_DONTWAIT | MSG_PEEK, nullptr, nullptr);
                    CHECK(again == p);
                }
            }
            long n = recvfrom(fd[at], in, room, flags, nullptr, nullptr);
            if (n == -1 && errno == ENOBUFS) {
                enobufs++;
                lossy[at] = true;
                continue;
            }
            if (n == -1) {
                CHECK(errno == EAGAIN);
                // Multicasts still expected were dropped, which was reported.
                while (head[at] < tail[at] && lossy[at] && multi[at][head[at] % 4096]) head[at]++;
                CHECK(head[at] == tail[at]);
                lossy[at] = false;
                continue;
            }
            REQUIRE(n >= 4 || (flags & MSG_TRUNC));
            unsigned got;
            memcpy(&got, in, 4);
            while (lossy[at] && head[at] < tail[at] && expect[at][head[at] % 4096] != got && multi[at][head[at] % 4096])
                head[at]++;
            REQUIRE(head[at] < tail[at]);
            CHECK(got == expect[at][head[at] % 4096]);
            unsigned show = (unsigned)n < room ? (unsigned)n : room;
            bool same = true;
            for (unsigned i = 4; i < show; i++)
                if (in[i] != (char)(got + i)) same = false;
            CHECK(same);
            head[at]++;
        } else {  // a new receive buffer
            int v = 1000 + (int)(r.next() % 200000);
            CHECK(setsockopt(fd[from], SOL_SOCKET, SO_RCVBUF, &v, 4) == 0);
        }
    }
    // Drain: what is left arrives in order; a gap only after ENOBUFS.
    for (int i = 0; i < N; i++) {
        for (;;) {
            long n = recvfrom(fd[i], in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr);
            if (n == -1 && errno == ENOBUFS) {
                enobufs++;
                lossy[i] = true;
                continue;
            }
            if (n < 0) {
                while (head[i] < tail[i] && lossy[i] && multi[i][head[i] % 4096]) head[i]++;
                CHECK(head[i] == tail[i]);
                break;
            }
            unsigned got;
            memcpy(&got, in, 4);
            while (lossy[i] && head[i] < tail[i] && expect[i][head[i] % 4096] != got && multi[i][head[i] % 4096]) head[i]++;
            CHECK(got == expect[i][head[i] % 4096]);
            CHECK(head[i] < tail[i]);
            head[i]++;
        }
        unsigned mem[9] = {};
        int len = sizeof(mem);
        CHECK(getsockopt(fd[i], SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && mem[0] == 0);
        close(fd[i]);
    }
    printf("# %u messages, %d unicasts refused, %d ENOBUFS reports\n", seq - 1, losses, enobufs);
}

// Proxy neighbour entries as "ip neigh add proxy" makes them: a new-entry
// request with the proxy flag, found again by a proxy dump and removed by a
// delete with the same flag; the proxy flag refuses the managed one.
UTEST(neigh, proxy_entries_over_routing_netlink) {
    constexpr int RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, NDA_DST = 1, NDA_PROTOCOL = 12,
                  NDA_FLAGS_EXT = 15, NTF_PROXY = 0x08, NTF_ROUTER = 0x80, NUD_PERMANENT = 0x80;
    const unsigned char addr[4] = {10, 9, 8, 7};
    int fd = rtnl::open_socket();
    REQUIRE(fd >= 0);
    // The 12-byte fixed part: IPv4, lo, permanent, the given flags.
    auto fill = [&](rtnl::req& r, unsigned char ntf) {
        unsigned char* nd = (unsigned char*)r.fixed();
        nd[0] = 2;
        *(int*)(nd + 4) = 1;
        *(unsigned short*)(nd + 8) = NUD_PERMANENT;
        nd[10] = ntf;
        r.put(NDA_DST, addr, 4);
    };
    rtnl::req add(RTM_NEWNEIGH, rtnl::NLM_F_ACK | rtnl::NLM_F_CREATE, 12);
    fill(add, NTF_PROXY | NTF_ROUTER);
    unsigned char proto = 4;
    add.put(NDA_PROTOCOL, &proto, 1);
    REQUIRE(add.send(fd) > 0);
    CHECK(rtnl::ack_of(fd) == 0);
    rtnl::req bad(RTM_NEWNEIGH, rtnl::NLM_F_ACK | rtnl::NLM_F_CREATE, 12);
    fill(bad, NTF_PROXY);
    bad.put_u32(NDA_FLAGS_EXT, 1);  // managed
    REQUIRE(bad.send(fd) > 0);
    CHECK(rtnl::ack_of(fd, "Invalid NTF_* flag combination") == -EINVAL);
    // The dump of proxy entries holds ours with its flags and protocol.
    rtnl::req dump(RTM_GETNEIGH, rtnl::NLM_F_DUMP, 12);
    ((unsigned char*)dump.fixed())[0] = 2;
    ((unsigned char*)dump.fixed())[10] = NTF_PROXY;
    int ours = 0;
    int n = rtnl::dump(fd, dump, [&](const rtnl::nlmsghdr* h) {
        const unsigned char* nd = (const unsigned char*)h + 16;
        rtnl::msg_view v(h, 12);
        if (h->type == RTM_NEWNEIGH && v.len(NDA_DST) == 4 && !memcmp(v.data(NDA_DST), addr, 4))
            ours += (nd[10] & NTF_PROXY) && (nd[10] & NTF_ROUTER) && *(const int*)(nd + 4) == 1 &&
                    v.u8(NDA_PROTOCOL) == 4;
    });
    CHECK(n >= 1 && ours == 1);
    rtnl::req del(RTM_DELNEIGH, rtnl::NLM_F_ACK, 12);
    fill(del, NTF_PROXY);
    REQUIRE(del.send(fd) > 0);
    CHECK(rtnl::ack_of(fd) == 0);
    REQUIRE(del.send(fd) > 0);
    CHECK(rtnl::ack_of(fd) == -ENOENT);
    ours = 0;
    rtnl::dump(fd, dump, [&](const rtnl::nlmsghdr* h) {
        rtnl::msg_view v(h, 12);
        ours += v.len(NDA_DST) == 4 && !memcmp(v.data(NDA_DST), addr, 4);
    });
    CHECK(ours == 0);
    close(fd);
}

namespace {

constexpr int RTM_SETLINK = 19, RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, IFLA_ADDRESS = 1,
              NDA_DST = 1, NDA_LLADDR = 2, NDA_FLAGS_EXT = 15, NUD_PERMANENT = 0x80;

// Whether an echo to the loopback address of the family (2 or 10) is
// answered: up to the given tries, each waiting 300 ms.
bool loopback_answers(int family, unsigned short tries = 3) {
    int r = socket(family, SOCK_RAW, family == 2 ? 1 : 58);
    if (r < 0) return false;
    unsigned wait[2] = {0, 300000};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO_OLD, wait, 8);
    unsigned char to[28] = {};
    to[1] = (unsigned char)family;
    int tolen = 16;
    if (family == 2) {
        to[4] = 127, to[7] = 1;
    } else {
        to[8 + 15] = 1;
        tolen = 28;
    }
    const unsigned char request = family == 2 ? 8 : 128, reply = family == 2 ? 0 : 129;
    bool answered = false;
    for (unsigned short try_no = 1; try_no <= tries && !answered; try_no++) {
        unsigned char pkt[16] = {request, 0, 0, 0, 0x4e, 0x37, 0, (unsigned char)try_no};
        if (family == 2) {
            unsigned short c = 0;
            unsigned sum = 0;
            for (int i = 0; i < 16; i += 2) sum += (unsigned)(pkt[i] << 8 | pkt[i + 1]);
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            c = (unsigned short)~sum;
            pkt[2] = (unsigned char)(c >> 8), pkt[3] = (unsigned char)c;
        }
        if (sendto(r, pkt, sizeof pkt, 0, to, tolen) != (long)sizeof pkt) break;
        unsigned char in[128];
        long n;
        while (!answered && (n = recvfrom(r, in, sizeof in, 0, nullptr, nullptr)) > 0) {
            const unsigned char* icmp = family == 2 ? in + 20 : in;  // IPv4 raw sockets see the header
            answered = n >= (family == 2 ? 28 : 8) && icmp[0] == reply && icmp[4] == 0x4e && icmp[5] == 0x37 &&
                       icmp[7] == try_no;
        }
    }
    close(r);
    return answered;
}

bool both_loopbacks_answer() { return loopback_answers(2) && loopback_answers(10); }

// A routing socket in a network namespace of its own, whose lo is up.
int fresh_lo_socket() {
    if (unshare(0x40000000)) return -1;
    lo_up();
    return rtnl::open_socket();
}

int set_lo_address(int fd, const unsigned char (&mac)[6]) {
    rtnl::req r(RTM_SETLINK, rtnl::NLM_F_ACK, 16);
    *(int*)((char*)r.fixed() + 4) = 1;
    r.put(IFLA_ADDRESS, mac, 6);
    if (r.send(fd) <= 0) return 999;
    return rtnl::ack_of(fd);
}

// A neighbour request on lo for the IPv4 or IPv6 key (by its length), with
// the flags (low byte in the header, the rest as extended flags) and a link
// address when given.
template <unsigned N>
int lo_neigh(int fd, int type, int nl_flags, const unsigned char (&key)[N], unsigned flags = 0,
             const unsigned char* lladdr = nullptr, unsigned short state = NUD_PERMANENT) {
    static_assert(N == 4 || N == 16);
    rtnl::req r(type, rtnl::NLM_F_ACK | nl_flags, 12);
    unsigned char* nd = (unsigned char*)r.fixed();
    nd[0] = N == 4 ? 2 : 10;
    *(int*)(nd + 4) = 1;
    *(unsigned short*)(nd + 8) = state;
    nd[10] = (unsigned char)flags;
    r.put(NDA_DST, key, N);
    if (flags >> 8) r.put_u32(NDA_FLAGS_EXT, flags >> 8);
    if (lladdr) r.put(NDA_LLADDR, lladdr, 6);
    if (r.send(fd) <= 0) return 999;
    return rtnl::ack_of(fd);
}

// The IPv4 keys of lo's entries in a dump, as 32-bit words; the count.
int lo_neigh_keys(int fd, unsigned* keys, int cap) {
    rtnl::req dump(RTM_GETNEIGH, rtnl::NLM_F_DUMP, 12);
    ((unsigned char*)dump.fixed())[0] = 2;
    int count = 0;
    rtnl::dump(fd, dump, [&](const rtnl::nlmsghdr* h) {
        rtnl::msg_view v(h, 12);
        if (h->type == RTM_NEWNEIGH && *(const int*)((const char*)h + 20) == 1 && v.len(NDA_DST) == 4 &&
            count < cap)
            keys[count++] = v.u32(NDA_DST);
    });
    return count;
}

}  // namespace

// Routing requests that change lo's link address or its one IPv4 entry
// (lo's entries all take key 0) leave both loopback addresses answering.
// Each runs in a namespace of its own, so lo starts fresh.
UTEST(neigh, lo_keeps_answering_after_link_address_changes) {
    int fd = fresh_lo_socket();
    REQUIRE(fd >= 0);
    CHECK(both_loopbacks_answer());
    const unsigned char mac[6] = {0xf6, 0x19, 0x2f, 0xb5, 0x56, 0xa0}, zeros[6] = {};
    CHECK(set_lo_address(fd, mac) == 0);
    CHECK(both_loopbacks_answer());
    // An all-zero address is not a usable one.
    CHECK(set_lo_address(fd, zeros) == -EADDRNOTAVAIL);
    CHECK(both_loopbacks_answer());
    close(fd);
}

UTEST(neigh, lo_answers_again_once_its_redirecting_entry_is_deleted) {
    int fd = fresh_lo_socket();
    REQUIRE(fd >= 0);
    // Request flags 0x505 (request, acknowledge, replace, create) and each
    // state: a resolving one queues lo's packets, whose failure reports
    // come back through the entry being deleted.
    const unsigned char key[4] = {10, 1, 5, 9}, any[4] = {}, lladdr[6] = {2, 0, 0, 0, 0, 0x92};
    static const unsigned short states[] = {NUD_PERMANENT, 0x01 /* incomplete */, 0x04 /* stale */, 0x10 /* probe */};
    for (unsigned short state : states) {
        CHECK(both_loopbacks_answer());
        CHECK(lo_neigh(fd, RTM_NEWNEIGH, rtnl::NLM_F_CREATE | rtnl::NLM_F_REPLACE, key, 0, lladdr, state) == 0);
        CHECK(!loopback_answers(2, 1));
        CHECK(lo_neigh(fd, RTM_DELNEIGH, 0, any) == 0);
        unsigned keys[8];
        CHECK(lo_neigh_keys(fd, keys, 8) == 0);
        CHECK(both_loopbacks_answer());
    }
    close(fd);
}

// The same for lo's IPv6 entry of ::1, which its traffic goes through.
UTEST(neigh, lo_answers_again_once_its_redirecting_ipv6_entry_is_deleted) {
    int fd = fresh_lo_socket();
    REQUIRE(fd >= 0);
    const unsigned char key[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                        lladdr[6] = {2, 0, 0, 0, 0, 0x92};
    static const unsigned short states[] = {NUD_PERMANENT, 0x01 /* incomplete */, 0x20 /* failed */};
    for (unsigned short state : states) {
        CHECK(both_loopbacks_answer());
        CHECK(lo_neigh(fd, RTM_NEWNEIGH, rtnl::NLM_F_CREATE | rtnl::NLM_F_REPLACE, key, 0, lladdr, state) == 0);
        CHECK(!loopback_answers(10, 1));
        CHECK(lo_neigh(fd, RTM_DELNEIGH, 0, key) == 0);
        CHECK(both_loopbacks_answer());
    }
    close(fd);
}

// An entry added on lo under another key is the key-0 entry: listed as
// 0.0.0.0 and deleted only under that key.
UTEST(neigh, lo_entries_are_listed_and_deleted_under_key_zero) {
    int fd = fresh_lo_socket();
    REQUIRE(fd >= 0);
    const unsigned char key[4] = {10, 1, 46, 9}, any[4] = {};
    CHECK(lo_neigh(fd, RTM_NEWNEIGH, rtnl::NLM_F_CREATE, key) == 0);
    unsigned keys[8];
    CHECK(lo_neigh_keys(fd, keys, 8) == 1 && keys[0] == 0);
    CHECK(lo_neigh(fd, RTM_DELNEIGH, 0, key) == -ENOENT);
    CHECK(lo_neigh(fd, RTM_DELNEIGH, 0, any) == 0);
    CHECK(lo_neigh_keys(fd, keys, 8) == 0);
    CHECK(both_loopbacks_answer());
    close(fd);
}

// SIOCGSKNS opens the namespace of the socket, not of the caller: a socket
// made before unshare still names the old one. The descriptor is
// close-on-exec, and the call needs network administration.
UTEST(netns, socket_namespace_descriptor) {
    static char mine[64], got[64], path[32];
    REQUIRE(readlink("/proc/self/ns/net", mine, sizeof mine - 1) > 0);
    int old_sock = nl_socket();
    REQUIRE(old_sock >= 0);
    int fd = ioctl(old_sock, 0x894C, 0);
    REQUIRE(fd >= 0);
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    CHECK(readlink(path, got, sizeof got - 1) > 0 && !strcmp(got, mine));
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        static char fresh[64], seen[64];
        if (unshare(0x40000000)) _exit(2);
        if (readlink("/proc/self/ns/net", fresh, sizeof fresh - 1) <= 0 || !strcmp(fresh, mine)) _exit(3);
        int f = ioctl(old_sock, 0x894C, 0);
        snprintf(path, sizeof path, "/proc/self/fd/%d", f);
        if (f < 0 || readlink(path, seen, sizeof seen - 1) <= 0 || strcmp(seen, mine)) _exit(4);
        int s = nl_socket();
        int g = ioctl(s, 0x894C, 0);
        memset(seen, 0, sizeof seen);
        snprintf(path, sizeof path, "/proc/self/fd/%d", g);
        if (g < 0 || readlink(path, seen, sizeof seen - 1) <= 0 || strcmp(seen, fresh)) _exit(5);
        if (setuid(1000)) _exit(6);
        if (ioctl(s, 0x894C, 0) != -1 || errno != EPERM) _exit(7);
        _exit(0);
    }
    int status;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(old_sock);
}

extern "C" long __sys_splice(...);

// splice(2) from sockets into a pipe: a UDP datagram and UNIX stream bytes
// come out of the pipe as they were sent; an empty non-blocking socket
// does not wait.
UTEST(sockets, splice_into_a_pipe) {
    constexpr int AF_INET = 2, AF_UNIX = 1;
    int p[2];
    REQUIRE(pipe(p) == 0);
    char buf[64];
    // The datagram goes over the lo of a namespace of its own, so that the
    // suites after this one find the initial lo as the boot left it.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(0x40000000)) _exit(2);
        lo_up();
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        struct {
            unsigned short family, port;
            unsigned addr;
            unsigned char zero[8];
        } lo = {2, 0, 0x7f000001, {}};
        int len = sizeof lo;
        if (u < 0 || bind(u, &lo, sizeof lo) || getsockname(u, &lo, &len)) _exit(3);
        if (sendto(u, "datagram", 8, 0, &lo, sizeof lo) != 8) _exit(4);
        if (__sys_splice(u, nullptr, p[1], nullptr, 64, 0) != 8) _exit(5);
        if (read(p[0], buf, sizeof buf) != 8 || memcmp(buf, "datagram", 8)) _exit(6);
        // A non-blocking socket does not wait for the next datagram.
        if (fcntl(u, F_SETFL, O_NONBLOCK) || __sys_splice(u, nullptr, p[1], nullptr, 64, 0) != -EAGAIN) _exit(7);
        _exit(0);
    }
    int status;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(write(sv[0], "stream bytes", 12) == 12);
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 6, 0) == 6);
    CHECK(__sys_splice(sv[1], nullptr, p[1], nullptr, 64, 0) == 6);
    CHECK(read(p[0], buf, sizeof buf) == 12 && !memcmp(buf, "stream bytes", 12));
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
}

// Many bound ports at once (the bound-socket table grows and shrinks):
// every automatic port is distinct, each still receives what is sent to
// it, and a taken port is refused.
UTEST(netlink, many_ports) {
    constexpr int N = 160;
    static int fds[N];
    static unsigned ports[N];
    sockaddr_nl zero = nl_addr(0);
    int opened = 0;
    for (; opened < N; opened++) {
        fds[opened] = nl_socket();
        if (fds[opened] < 0 || bind(fds[opened], &zero, 12)) break;
        ports[opened] = port_of(fds[opened]);
    }
    REQUIRE(opened == N);
    bool distinct = true;
    for (int i = 0; i < N; i++)
        for (int j = i + 1; j < N; j++) distinct &= ports[i] != ports[j];
    CHECK(distinct);
    int sender = nl_socket();
    int delivered = 0;
    for (int i = 0; i < N; i += 7) {
        sockaddr_nl to = nl_addr(ports[i]);
        char m = (char)i, got = 0;
        if (sendto(sender, &m, 1, 0, &to, 12) == 1 &&
            recvfrom(fds[i], &got, 1, MSG_DONTWAIT, nullptr, nullptr) == 1 && got == m)
            delivered++;
    }
    CHECK(delivered == (N + 6) / 7);
    int dup = nl_socket();
    sockaddr_nl taken = nl_addr(ports[N / 2]);
    CHECK(bind(dup, &taken, 12) == -1 && errno == EADDRINUSE);
    close(dup);
    close(sender);
    for (int i = 0; i < N; i++) close(fds[i]);
    // Closed ports are free again.
    int again = nl_socket();
    sockaddr_nl first = nl_addr(ports[0]);
    CHECK(bind(again, &first, 12) == 0);
    close(again);
}

namespace {

// Waits up to ms for a child; its wait status, or -1 when it is still
// there (wedged in the kernel: an alarm cannot end a task that waits
// uninterruptibly).
int wait_child_for(pid_t pid, long ms) {
    int status = 0;
    for (long waited = 0; waited < ms * 1000; waited += 2000) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return status;
        if (w < 0) return -2;
        usleep(2000);
    }
    return -1;
}

// Sends one request of the type and family (a get also as a dump) and
// reads to its acknowledgement or the end of the dump: 0, or where it
// stopped.
int request_ends(int fd, int type, int family, bool dump) {
    rtnl::req r(type, rtnl::NLM_F_ACK | (dump ? rtnl::NLM_F_DUMP : 0), 32);
    *(unsigned char*)r.fixed() = (unsigned char)family;
    // Messages of an earlier request (an acknowledgement after the end of
    // a dump) carry its own number.
    unsigned seq = (unsigned)(type * 1000 + family * 2 + dump);
    ((rtnl::nlmsghdr*)r.buf)->seq = seq;
    if (r.send(fd) <= 0) return 1;
    for (;;) {
        long n = recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), 0, nullptr, nullptr);
        if (n <= 0) return 2;
        for (long off = 0; off + 16 <= n;) {
            const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)(rtnl::rx + off);
            if (h->seq == seq && (h->type == 2 || h->type == 3)) return 0;
            if (h->len < 16) return 3;
            off += (h->len + 3) & ~3u;
        }
    }
}

}  // namespace

// Every routing-netlink type (16-123) as uid 65534, as a request and, for
// the gets, as a dump, for families without a handler of their own (0, 64,
// 130 and above fall back to family 0's all-families dump) and with one;
// each type in a child with an alarm, so a request that never ends is
// named. Then root's SIOCSIFFLAGS on lo, which needs the configuration
// lock, must still return.
UTEST(rtnl, every_type_ends_as_nobody_and_leaves_the_lock_free) {
    static const int kFamilies[] = {0, 2, 7, 10, 64, 129, 200};
    bool wedged = false;
    for (int type = 16; type <= 123 && !wedged; type++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(5);
            if (setuid(65534)) _exit(100);
            int fd = rtnl::open_socket();
            if (fd < 0) _exit(101);
            bool get = (type - 16) % 4 == 2;
            for (int family : kFamilies) {
                if (request_ends(fd, type, family, false)) _exit(family + 1);
                if (get && request_ends(fd, type, family, true)) _exit(family + 1);
            }
            _exit(0);
        }
        REQUIRE(pid > 0);
        int status = wait_child_for(pid, 3000);
        if (status == -1) {
            printf("# type %d: the request never ended\n", type);
            wedged = true;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status)) {
            printf("# type %d: status %#x\n", type, status);
        }
        CHECK(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        int fd = socket(2, 2, 0);
        struct {
            char name[16];
            short flags;
            char pad[14];
        } r{};
        strcpy(r.name, "lo");
        if (ioctl(fd, 0x8913, &r)) _exit(1);
        _exit(ioctl(fd, 0x8914, &r) ? 2 : 0);
    }
    REQUIRE(pid > 0);
    int status = wait_child_for(pid, 3000);
    CHECK(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
