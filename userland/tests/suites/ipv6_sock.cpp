// IPv6 socket services beyond plain datagrams, as a program sees them:
// ping sockets of protocol 58 for unprivileged users, anycast addresses
// joined by sockets and flow labels reserved through the flow-label
// manager.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, IPPROTO_IPV6 = 41, MSG_DONTWAIT = 0x40;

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

bool set_sysctl(const char* path, const char* text) { return utest_write_once(path, text) == (long)strlen(text); }

struct echo_hdr {
    unsigned char type, code;
    unsigned short sum, id, seq;
};

// The line of /proc/net/icmp6 whose local port is the identifier.
bool icmp6_lists(unsigned short ident) {
    static char text[4096];
    long n = utest_read_file("/proc/net/icmp6", text, sizeof(text) - 1);
    if (n <= 0) return false;
    text[n] = 0;
    char want[48];
    snprintf(want, sizeof(want), "00000000000000000000000000000000:%04X", ident);
    return !strncmp(text, "  sl  local_address                         remote_address", 58) && strstr(text, want);
}

}  // namespace

UTEST(ipv6_sock, ping_sockets_for_the_group_range) {
    lo_up();
    CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 58), EACCES);  // the default range admits nobody
    REQUIRE(set_sysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) || setuid(1000)) _exit(2);
        int p = socket(AF_INET6, SOCK_DGRAM, 58);
        if (p < 0) _exit(3);
        sockaddr_in6_u to = sa6("::1", 0);
        unsigned char req[8 + 40], in[8 + 40 + 8];
        for (int seq = 1; seq <= 20; seq++) {
            echo_hdr h = {128, 0, 0, 0, (unsigned short)seq};
            memcpy(req, &h, 8);
            for (int i = 0; i < 40; i++) req[8 + i] = (unsigned char)(seq * 3 + i);
            if (sendto(p, req, sizeof(req), 0, &to, sizeof(to)) != (long)sizeof(req)) _exit(4);
            sockaddr_in6_u from{};
            int flen = sizeof(from);
            long n = recvfrom(p, in, sizeof(in), 0, &from, &flen);
            echo_hdr r;
            memcpy(&r, in, 8);
            sockaddr_in6_u me{};
            int mlen = sizeof(me);
            getsockname(p, &me, &mlen);
            if (n != (long)sizeof(req) || r.type != 129 || r.seq != seq || r.id != me.port || me.port == 0 ||
                memcmp(in + 8, req + 8, 40) || from.family != AF_INET6 || !same(from.addr, v6("::1")))
                _exit(5);
            if (seq == 1 && !icmp6_lists(me.port)) _exit(6);
        }
        echo_hdr echo = {128, 0, 0, 0, 1};
        // Sends need the whole address with its scope field.
        if (sendto(p, &echo, 8, 0, &to, 24) != -1 || errno != EINVAL) _exit(7);
        sockaddr_in6_u mapped = sa6("::ffff:7f00:1", 0);
        if (sendto(p, &echo, 8, 0, &mapped, sizeof(mapped)) != -1 || errno != EINVAL) _exit(8);
        sockaddr_in6_u ll = sa6("fe80::1", 0);
        if (sendto(p, &echo, 8, 0, &ll, sizeof(ll)) != -1 || errno != EINVAL) _exit(9);
        echo_hdr reply = {129, 0, 0, 0, 1};
        if (sendto(p, &reply, 8, 0, &to, sizeof(to)) != -1 || errno != EINVAL) _exit(10);
        // Connect takes the short form; a connected socket sends without one.
        if (connect(p, &to, 24)) _exit(11);
        if (sendto(p, &echo, 8, 0, nullptr, 0) != 8) _exit(12);
        if (recvfrom(p, in, sizeof(in), 0, nullptr, nullptr) != 8 || in[0] != 129) _exit(13);
        close(p);
        // A bound socket echoes with the identifier it asked for, once.
        int a = socket(AF_INET6, SOCK_DGRAM, 58), b = socket(AF_INET6, SOCK_DGRAM, 58);
        sockaddr_in6_u at = sa6("::1", 0x4242), me{};
        int mlen = sizeof(me);
        if (bind(a, &at, sizeof(at)) || bind(a, &at, sizeof(at)) != -1 || errno != EINVAL) _exit(14);
        if (getsockname(a, &me, &mlen) || me.port != 0x4242 || !same(me.addr, v6("::1"))) _exit(15);
        if (sendto(a, &echo, 8, 0, &to, sizeof(to)) != 8 || recvfrom(a, in, sizeof(in), 0, nullptr, nullptr) != 8 ||
            in[0] != 129 || in[4] != 0x42 || in[5] != 0x42)
            _exit(16);
        sockaddr_in6_u other = sa6("2001:db8:77::1", 0), lls = sa6("fe80::1", 0);
        if (bind(b, &other, sizeof(other)) != -1 || errno != EADDRNOTAVAIL) _exit(17);
        if (bind(b, &lls, sizeof(lls)) != -1 || errno != EINVAL) _exit(18);
        if (bind(b, &at, 24) != -1 || errno != EINVAL) _exit(19);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# ping child status %d\n", WEXITSTATUS(status));
    CHECK(set_sysctl("/proc/sys/net/ipv4/ping_group_range", "1 0"));
}

namespace {

constexpr int IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28;

struct ipv6_mreq_u {
    in6 addr;
    int ifindex;
};

struct in6_ifreq_u {
    in6 addr;
    unsigned plen;
    int ifindex;
};

// Adds (0x8916) or deletes (0x8936) an address of lo.
int lo_address(unsigned long req, const char* addr, unsigned plen) {
    in6_ifreq_u r{v6(addr), plen, 1};
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    int rc = ioctl(ctl, req, &r);
    close(ctl);
    return rc;
}

// The text of a /proc file, or "" when it cannot be read.
const char* proc_text(const char* path) {
    static char text[16384];
    long n = utest_read_file(path, text, sizeof(text) - 1);
    text[n > 0 ? n : 0] = 0;
    return text;
}

// The ipv6_route line of a /128 destination given in 32 hex digits ("" if none).
const char* host_route_line(const char* hex) {
    static char line[256];
    line[0] = 0;
    char want[40];
    snprintf(want, sizeof(want), "%s 80 ", hex);
    const char* t = proc_text("/proc/net/ipv6_route");
    const char* p = strstr(t, want);
    if (!p) return line;
    const char* e = strchr(p, '\n');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    if (n >= sizeof(line)) n = sizeof(line) - 1;
    memcpy(line, p, n);
    line[n] = 0;
    return line;
}

// The next anycast announcement on the socket: its type and address.
int anycast_message(int nl, in6* addr) {
    for (int i = 0; i < 200; i++) {
        long n = recvfrom(nl, rtnl::rx, sizeof(rtnl::rx), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 16) {
            usleep(1000);
            continue;
        }
        const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
        rtnl::msg_view v(h, 8);
        if (v.len(5) == 16) memcpy(addr->b, v.data(5), 16);
        return h->type;
    }
    return 0;
}

}  // namespace

UTEST(ipv6_sock, anycast_addresses_joined_by_sockets) {
    lo_up();
    REQUIRE(lo_address(0x8916, "2001:db8:1::1", 64) == 0);
    int nl = rtnl::open_socket();
    int group = 39;
    CHECK(setsockopt(nl, 270, 1, &group, 4) == 0);
    int a = socket(AF_INET6, SOCK_DGRAM, 0), b = socket(AF_INET6, SOCK_DGRAM, 0);
    ipv6_mreq_u m{v6("2001:db8:1::5"), 0};
    CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    CHECK_ERR(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, 19), EINVAL);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), "1    lo              20010db8000100000000000000000005     2\n"));
    const char* route = host_route_line("20010db8000100000000000000000005");
    CHECK(strstr(route, " 00300001       lo") != nullptr);
    in6 got{};
    CHECK(anycast_message(nl, &got) == 60 && same(got, m.addr));
    CHECK(anycast_message(nl, &got) == 0);  // one announcement for both users
    // Refusals: a unicast address of the host, a multicast group, an
    // unroutable address on a host, another user.
    ipv6_mreq_u unicast{v6("2001:db8:1::1"), 0}, group_addr{v6("ff02::1"), 1}, far{v6("2001:db8:99::5"), 0};
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &unicast, sizeof(unicast)), EINVAL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &group_addr, sizeof(group_addr)), EINVAL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &far, sizeof(far)), EADDRNOTAVAIL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_LEAVE_ANYCAST, &far, sizeof(far)), ENOENT);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int c = socket(AF_INET6, SOCK_DGRAM, 0);
        _exit(setsockopt(c, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == -1 && errno == EPERM ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The record, its route and its group stay until the last user leaves.
    close(a);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), "1    lo              20010db8000100000000000000000005     1\n"));
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_LEAVE_ANYCAST, &m, sizeof(m)) == 0);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), ""));
    CHECK(!strcmp(host_route_line("20010db8000100000000000000000005"), ""));
    CHECK(anycast_message(nl, &got) == 61 && same(got, m.addr));
    // Closing a socket leaves what it joined.
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    close(b);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), ""));
    close(nl);
    CHECK(lo_address(0x8936, "2001:db8:1::1", 64) == 0);
}
