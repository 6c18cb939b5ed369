// Guest-instruction figures of TCP over 127.0.0.1, from the time base (12
// instructions per tick; 60.75 MHz): throughput with 1 MiB writes and the
// instructions per byte sent, connect/accept/close per guest second, and
// 1-byte request/reply round trips with no-delay.  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_tcp" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

extern "C" int ioctl(int fd, unsigned long req, ...);

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_TCP = 6;
constexpr unsigned LOOPBACK = 0x7f000001;
constexpr double kTicksPerSecond = 60750000.0;

unsigned long tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}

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

int listener(unsigned short* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a{AF_INET, 0, LOOPBACK, {}};
    bind(fd, &a, sizeof(a));
    listen(fd, 64);
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    *port = a.port;
    return fd;
}

int connect_to(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a{AF_INET, port, LOOPBACK, {}};
    return connect(fd, &a, sizeof(a)) ? -1 : fd;
}

} // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(manual_bench_tcp, throughput_with_1mib_writes) {
    alarm(120);
    unsigned short port;
    int lfd = listener(&port);
    int c = connect_to(port);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(c >= 0 && s >= 0);
    const long chunk = 1 << 20, total = 16l << 20;
    char* buf = (char*)malloc(chunk);
    REQUIRE(buf);
    memset(buf, 0x5a, chunk);
    pid_t pid = fork();
    if (pid == 0) {
        for (long done = 0; done < total;) {
            long r = read(s, buf, chunk);
            if (r <= 0) _exit(1);
            done += r;
        }
        _exit(0);
    }
    unsigned long t0 = tbl();
    for (long done = 0; done < total; done += chunk) REQUIRE(write(c, buf, chunk) == chunk);
    int st;
    waitpid(pid, &st, 0);
    unsigned long t1 = tbl();
    double secs = (double)(t1 - t0) / kTicksPerSecond;
    printf("# 16 MiB in 1 MiB writes: %lu instructions, %lu guest ms, %lu KiB/s, %lu instructions per byte\n",
           (t1 - t0) * 12, (unsigned long)(secs * 1000), (unsigned long)(16384 / secs),
           (t1 - t0) * 12 / (unsigned long)total);
    free(buf);
    close(c);
    close(s);
    close(lfd);
}

UTEST(manual_bench_tcp, connect_accept_close_rate) {
    alarm(120);
    unsigned short port;
    int lfd = listener(&port);
    const int rounds = 200;
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) {
        int c = connect_to(port);
        int s = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(c >= 0 && s >= 0);
        close(c);
        close(s);
    }
    unsigned long t1 = tbl();
    double secs = (double)(t1 - t0) / kTicksPerSecond;
    printf("# connect, accept and close: %lu instructions each, %lu per guest second\n", (t1 - t0) * 12 / rounds,
           (unsigned long)(rounds / secs));
    close(lfd);
}

UTEST(manual_bench_tcp, one_byte_round_trips_with_no_delay) {
    alarm(120);
    unsigned short port;
    int lfd = listener(&port);
    int c = connect_to(port);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(c >= 0 && s >= 0);
    int one = 1;
    setsockopt(c, SOL_TCP, 1, &one, sizeof(one));
    setsockopt(s, SOL_TCP, 1, &one, sizeof(one));
    const int rounds = 1000;
    pid_t pid = fork();
    if (pid == 0) {
        char b;
        for (int i = 0; i < rounds; i++)
            if (read(s, &b, 1) != 1 || write(s, &b, 1) != 1) _exit(1);
        _exit(0);
    }
    char b = 'x';
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) REQUIRE(write(c, &b, 1) == 1 && read(c, &b, 1) == 1);
    unsigned long t1 = tbl();
    int st;
    waitpid(pid, &st, 0);
    printf("# 1-byte request and reply: %lu instructions, %lu guest ns per round trip\n", (t1 - t0) * 12 / rounds,
           (unsigned long)((double)(t1 - t0) / kTicksPerSecond * 1e9 / rounds));
    close(c);
    close(s);
    close(lfd);
}
