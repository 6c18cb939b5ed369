// Guest-instruction figures of IPv6 over lo, from the time base (12
// instructions per tick): UDP round trips of 64 and 1400 bytes on ::1, a
// 64 KiB datagram cut into 1280-byte fragments and reassembled, adding
// and deleting an address, and RTM_GETROUTE among 10000 routes.  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_ipv6" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench6_util.h"
#include "rtnl_msg.h"
#include "sockets.h"
#include "utest.h"

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 2;

using namespace bench6;

int udp6_bound(unsigned short port) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u a = loop6(port);
    return fd >= 0 && !bind(fd, &a, sizeof(a)) ? fd : -1;
}

// Round trips of len bytes between two sockets on ::1, the echo in a child.
void round_trips(int len) {
    const int rounds = 500;
    int a = udp6_bound(7401), b = udp6_bound(7402);
    REQUIRE(a >= 0 && b >= 0);
    static char buf[2048];
    pid_t pid = fork();
    if (pid == 0) {
        sockaddr_in6_u to = loop6(7401);
        for (int i = 0; i < rounds; i++) {
            long n = recvfrom(b, buf, sizeof(buf), 0, nullptr, nullptr);
            if (n != len || sendto(b, buf, (unsigned long)n, 0, &to, sizeof(to)) != n) _exit(1);
        }
        _exit(0);
    }
    sockaddr_in6_u to = loop6(7402);
    memset(buf, 0x5a, sizeof(buf));
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) {
        REQUIRE(sendto(a, buf, (unsigned long)len, 0, &to, sizeof(to)) == len);
        REQUIRE(recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr) == len);
    }
    unsigned long t1 = tbl();
    int st;
    waitpid(pid, &st, 0);
    printf("# UDP round trip of %d bytes over ::1: %lu instructions\n", len, (t1 - t0) * 12 / rounds);
    close(a);
    close(b);
}

}  // namespace

UTEST(manual_bench_ipv6, udp_round_trips_of_64_and_1400_bytes) {
    alarm(120);
    lo_set(65536);
    round_trips(64);
    round_trips(1400);
}

// Sent and received in one process: the figure holds the fragmentation on
// output and the reassembly of the 52 pieces on input.
UTEST(manual_bench_ipv6, a_64_kib_datagram_in_1280_byte_fragments) {
    alarm(120);
    lo_set(1280);
    const int rounds = 50;
    const unsigned long len = 65000;
    int rx = udp6_bound(7403), tx = udp6_bound(7404);
    REQUIRE(rx >= 0 && tx >= 0);
    int big = 1 << 20;
    setsockopt(rx, 1, 8, &big, 4);  // SO_RCVBUF
    static char buf[65536];
    memset(buf, 0x33, sizeof(buf));
    sockaddr_in6_u to = loop6(7403);
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) {
        REQUIRE(sendto(tx, buf, len, 0, &to, sizeof(to)) == (long)len);
        REQUIRE(recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr) == (long)len);
    }
    unsigned long t1 = tbl();
    printf("# a %lu-byte datagram at lo MTU 1280, fragmented and reassembled: %lu instructions\n", len,
           (t1 - t0) * 12 / rounds);
    close(rx);
    close(tx);
    lo_set(65536);
}

UTEST(manual_bench_ipv6, adding_and_deleting_an_address) {
    alarm(120);
    lo_set(65536);
    struct {
        unsigned char addr[16];
        unsigned plen;
        int ifindex;
    } req{{0x20, 0x01, 0x0d, 0xb8, 0, 0x99}, 64, 1};
    req.addr[15] = 1;
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    const int rounds = 100;
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) {
        REQUIRE(ioctl(ctl, 0x8916, &req) == 0);
        REQUIRE(ioctl(ctl, 0x8936, &req) == 0);
    }
    unsigned long t1 = tbl();
    printf("# adding and deleting 2001:db8:99::1/64 on lo: %lu instructions\n", (t1 - t0) * 12 / rounds);
    close(ctl);
}

namespace {

// The 72-byte request of SIOCADDRT on IPv6 sockets.
struct in6_rtmsg {
    unsigned char dst[16], src[16], gateway[16];
    unsigned type;
    unsigned short dst_len, src_len;
    unsigned metric, info, flags;
    int ifindex;
};
static_assert(sizeof(in6_rtmsg) == 72);

struct rtmsg_u {
    unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
    unsigned flags;
};

// 2001:db8:i/16:i%16::/64 style prefixes: route i's destination.
void route_prefix(unsigned char* a, unsigned i) {
    memset(a, 0, 16);
    a[0] = 0x20;
    a[1] = 0x01;
    a[2] = 0x0d;
    a[3] = 0xb8;
    a[4] = (unsigned char)(i >> 8);
    a[5] = (unsigned char)i;
}

}  // namespace

UTEST(manual_bench_ipv6, route_lookups_among_10000_routes) {
    alarm(300);
    lo_set(65536);
    REQUIRE(unshare(0x40000000) == 0);  // a namespace of its own
    lo_set(65536);
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    const unsigned routes = 10000;
    for (unsigned i = 0; i < routes; i++) {
        in6_rtmsg r{};
        route_prefix(r.dst, i);
        r.dst_len = 64;
        r.metric = 7;
        r.flags = 1;
        r.ifindex = 1;
        REQUIRE(ioctl(sock, 0x890b, &r) == 0);
    }
    int fd = rtnl::open_socket();
    REQUIRE(fd >= 0);
    const unsigned rounds = 1000;
    unsigned long t0 = tbl();
    for (unsigned i = 0; i < rounds; i++) {
        rtnl::req q(26, rtnl::NLM_F_ACK, sizeof(rtmsg_u));
        ((rtmsg_u*)q.fixed())->family = AF_INET6;
        unsigned char a[16];
        route_prefix(a, (i * 7919) % routes);
        a[15] = 1;
        q.put(1, a, 16);  // RTA_DST
        REQUIRE(q.send(fd) > 0);
        // Routes through lo to global prefixes are reject routes: the
        // answer is their error; a route found would come with an ack.
        REQUIRE(recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), 0, nullptr, nullptr) > 16);
        if (((rtnl::nlmsghdr*)rtnl::rx)->type != 2) REQUIRE(rtnl::ack_of(fd) == 0);
    }
    unsigned long t1 = tbl();
    printf("# RTM_GETROUTE among %u routes: %lu instructions\n", routes, (t1 - t0) * 12 / rounds);
    close(fd);
    close(sock);
}
