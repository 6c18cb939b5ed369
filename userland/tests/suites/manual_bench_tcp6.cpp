// Guest-instruction figures of TCP over ::1, from the time base (12
// instructions per tick; 60.75 MHz): bulk transfer per MiB at lo MTU 65536
// and 1280, and a connect, accept and close.  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_tcp6" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench6_util.h"
#include "sockets.h"
#include "utest.h"

namespace {

// Both cases run client and server ends in one process: listener6 binds and reports its port,
// connect6 dials it, and accept4 takes the queued connection. Time base readings bracket the work,
// and the bulk case forks a reader so that writes and reads overlap. The MTU of lo outlives a
// case, so each case sets the one it needs first.
constexpr int AF_INET6 = 10, SOCK_STREAM = 1;
constexpr double kTicksPerSecond = 60750000.0;

using namespace bench6;

int listener6(unsigned short* port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6_u a = loop6(0);
    bind(fd, &a, sizeof(a));
    listen(fd, 64);
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    *port = a.port;
    return fd;
}

int connect6(unsigned short port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6_u a = loop6(port);
    return connect(fd, &a, sizeof(a)) ? -1 : fd;
}

void bulk(int mtu) {
    lo_set(mtu);
    unsigned short port;
    int lfd = listener6(&port);
    // The kernel finishes the handshake against the listen queue, so connect returns before
    // accept4 is called and one thread can do both in turn.
    int c = connect6(port);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(c >= 0 && s >= 0);
    const long chunk = 1 << 20, total = 8l << 20;
    char* buf = (char*)malloc(chunk);
    REQUIRE(buf);
    memset(buf, 0x5a, chunk);
    pid_t pid = fork();
    if (pid == 0) {
        for (long done = 0; done < total;) {
            long r = read(s, buf, chunk);
            if (r <= 0) _exit(1);
            // This check runs inside the measured span, so its cost is part of the figure.
            for (long k = 0; k < r; k++)
                if (buf[k] != 0x5a) _exit(3);
            done += r;
        }
        _exit(0);
    }
    unsigned long t0 = tbl();
    for (long done = 0; done < total; done += chunk) REQUIRE(write(c, buf, chunk) == chunk);
    int st;
    // Ends the span once the child has read everything; the last write returns while data may
    // still be queued.
    waitpid(pid, &st, 0);
    unsigned long t1 = tbl();
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    double secs = (double)(t1 - t0) / kTicksPerSecond;
    // The 8 and the 8192 are total in MiB and KiB: 30375000 ticks are 0.5 s, giving 45562500
    // instructions per MiB and 16384 KiB/s.
    printf("# MTU %d: %lu instructions per MiB, %lu KiB/s of guest time\n", mtu, (t1 - t0) * 12 / 8,
           (unsigned long)(8192 / secs));
    free(buf);
    close(c);
    close(s);
    close(lfd);
}

} // namespace

UTEST(manual_bench_tcp6, bulk_transfer_per_mib_at_two_mtus) {
    alarm(120);
    bulk(65536);
    bulk(1280);
    lo_set(65536);
}

UTEST(manual_bench_tcp6, connect_accept_close) {
    alarm(120);
    lo_set(65536);
    unsigned short port;
    int lfd = listener6(&port);
    const int rounds = 200;
    unsigned long t0 = tbl();
    for (int i = 0; i < rounds; i++) {
        int c = connect6(port);
        int s = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(c >= 0 && s >= 0);
        // The client closes first, so TIME_WAIT falls on its ephemeral port.
        close(c);
        close(s);
    }
    unsigned long t1 = tbl();
    printf("# connect, accept and close over ::1: %lu instructions each\n", (t1 - t0) * 12 / rounds);
    close(lfd);
}
