// Guest-instruction figures of IPv6 over lo, from the time base (12
// instructions per tick): UDP round trips of 64 and 1400 bytes on ::1, a
// 64 KiB datagram cut into 1280-byte fragments and reassembled, and adding
// and deleting an address.  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_ipv6" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

extern "C" int ioctl(int fd, unsigned long req, ...);

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2;

unsigned long tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

sockaddr_in6_u loop6(unsigned short port) {
    sockaddr_in6_u a{};
    a.family = AF_INET6;
    a.port = port;
    a.addr[15] = 1;
    return a;
}

// lo up, with this MTU.
void lo_set(int mtu) {
    struct {
        char name[16];
        short flags;
        char pad[14];
    } f{};
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } m{};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strcpy(f.name, "lo");
    ioctl(fd, 0x8913, &f);
    f.flags = (short)(f.flags | 1);
    ioctl(fd, 0x8914, &f);
    strcpy(m.name, "lo");
    m.mtu = mtu;
    ioctl(fd, 0x8922, &m);
    close(fd);
}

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
