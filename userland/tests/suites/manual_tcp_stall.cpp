// Six clients with six streams of 192 KiB each to one server that reads
// the 36 streams one after another, with 3 % of the segments dropped at
// every end: prints when each stream is written and read, the connection
// lines of /proc/net/tcp while nothing moves, and a capture (headers only)
// of the stream that took longest to read; at lo's own MTU and at 1500
// (name the case after the program to run one).  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_tcp_stall" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none --time-limit 400s build/target/bootpack
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>

#include "tcp_helpers.h"

namespace {

constexpr int kClients = 6, kStreams = 6, kAll = kClients * kStreams;
constexpr long kBytes = 192 * 1024;

using stall_capture = capture_buffer<6000 * 1024, 60000>;
// Made at first use: a capture's constructor writes its header, which for
// a global would be start-up code that nothing runs.
stall_capture& capture() {
    static stall_capture c;
    return c;
}
stall_capture& one_stream() {
    static stall_capture c;
    return c;
}
// When each frame was taken off the socket (ms since the start): drains
// run at least every 200 ms, so the capture's times are that close.
unsigned taken_ms[60000];
unsigned taken_upto = 0;

void drain_timed(lo_capture_of<stall_capture>& lc, bool& room, long long t0) {
    room = room && lc.drain();
    unsigned now = (unsigned)(utest_now_ms() - t0);
    while (taken_upto < capture().frames && taken_upto < 60000) taken_ms[taken_upto++] = now;
}

void print_counters() {
    static char text[8192];
    const char* files[] = {"/proc/sys/net/ipv4/tcp_mem", "/proc/sys/net/ipv4/tcp_rmem", "/proc/net/sockstat"};
    for (const char* f : files) {
        long n = utest_read_file(f, text, sizeof(text) - 1);
        if (n <= 0) continue;
        text[n] = 0;
        for (char* line = text; line && *line;) {
            char* nl = strchr(line, '\n');
            if (nl) *nl = 0;
            printf("# %s: %s\n", f, line);
            line = nl ? nl + 1 : nullptr;
        }
    }
    const char* names[] = {"PruneCalled", "RcvPruned", "OfoPruned", "TCPRcvQDrop", "TCPMemoryPressures",
                           "TCPAbortOnTimeout", "TCPAbortOnMemory", "TCPZeroWindowDrop", "TCPWantZeroWindowAdv",
                           "TCPToZeroWindowAdv", "TCPFromZeroWindowAdv", "TCPTimeouts", "TCPRcvCollapsed"};
    for (const char* n : names) printf("# %s %llu\n", n, tcpext(n));
}

void print_proc(unsigned short lport) {
    static char text[65536];
    long n = utest_read_file("/proc/net/tcp", text, sizeof(text) - 1);
    if (n <= 0) return;
    text[n] = 0;
    char key[8];
    snprintf(key, sizeof(key), ":%04X", lport);
    for (char* line = text; line && *line;) {
        char* nl = strchr(line, '\n');
        if (nl) *nl = 0;
        if (strstr(line, key)) printf("# proc %s\n", line);
        line = nl ? nl + 1 : nullptr;
    }
}

// The frames of the capture between ports a and b, into the one-stream capture.
void pick(unsigned short a, unsigned short b) {
    one_stream().reset();
    for (unsigned f = 0, at = 24; f < capture().frames; f++) {
        unsigned n, orig;
        memcpy(&n, capture().data + at + 8, 4);
        memcpy(&orig, capture().data + at + 12, 4);
        const unsigned char* fr = capture().data + at + 16;
        at += 16 + n;
        if (n < 54 || fr[23] != 6) continue;
        const unsigned char* th = fr + 14 + (fr[14] & 15) * 4u;
        unsigned short sp, dp;
        memcpy(&sp, th, 2);
        memcpy(&dp, th + 2, 2);
        if ((sp == a && dp == b) || (sp == b && dp == a)) {
            one_stream().add(fr, n, 0, orig);
            // The record's time: seconds and microseconds of when it was taken.
            unsigned ms = f < taken_upto ? taken_ms[f] : 0;
            unsigned char* rec = one_stream().data + one_stream().len - n - 16;
            unsigned sec = ms / 1000, usec = ms % 1000 * 1000;
            memcpy(rec, &sec, 4);
            memcpy(rec + 4, &usec, 4);
        }
    }
}

void six_by_six(int mtu) {
    alarm(500);
    lo_up();
    int old_mtu = lo_mtu(0);
    REQUIRE(lo_mtu(mtu) == 0);
    lo_capture_of<stall_capture> lc;
    lc.snap = 100;
    REQUIRE(lc.open_lo(&capture()));
    int lfd = listener(0, 64);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    long long t0 = utest_now_ms();
    pid_t pids[kClients];
    for (int i = 0; i < kClients; i++) {
        pids[i] = fork();
        if (pids[i] == 0) {
            static char data[kBytes];
            memset(data, 'a' + i, sizeof(data));
            int c[kStreams];
            for (int k = 0; k < kStreams; k++) {
                c[k] = connect_to(lp);
                if (c[k] < 0) _exit(1);
                attach_loss(c[k], 30);
            }
            for (int k = 0; k < kStreams; k++) {
                long w = write_all(c[k], data, kBytes);
                printf("# client %d stream %d port %u written %ld at %lld ms\n", i, k, port_of(c[k]), w,
                       utest_now_ms() - t0);
                fflush(stdout);
                close(c[k]);
                if (w != kBytes) _exit(2);
            }
            _exit(0);
        }
    }
    int s[kAll];
    unsigned short peer[kAll];
    for (int i = 0; i < kAll; i++) {
        s[i] = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(s[i] >= 0);
        attach_loss(s[i], 30);
        fcntl(s[i], F_SETFL, O_NONBLOCK);
        sockaddr_in_u a{};
        int alen = sizeof(a);
        getpeername(s[i], &a, &alen);
        peer[i] = a.port;
    }
    static char buf[16384];
    long long last_move = utest_now_ms(), longest = -1;
    int slowest = 0;
    bool room = true;
    for (int i = 0; i < kAll; i++) {
        long have = 0;
        long long began = utest_now_ms();
        for (;;) {
            drain_timed(lc, room, t0);
            pollfd p = {s[i], POLLIN, 0};
            poll(&p, 1, 200);
            long r = read(s[i], buf, sizeof(buf));
            if (r > 0) {
                have += r;
                last_move = utest_now_ms();
            } else if (r == 0) {
                break;
            }
            if (utest_now_ms() - last_move > 10000) {
                printf("# nothing moved for 10 s at %lld ms, stream %d (port %u) at %ld\n", utest_now_ms() - t0, i,
                       peer[i], have);
                print_proc(lp);
                static bool counted = false;
                if (!counted) print_counters();
                counted = true;
                last_move = utest_now_ms();
            }
            if (utest_now_ms() - t0 > 300000) break;
        }
        long long took = utest_now_ms() - began;
        printf("# stream %d (port %u) read %ld at %lld ms, in %lld ms\n", i, peer[i], have, utest_now_ms() - t0, took);
        if (took > longest) {
            longest = took;
            slowest = i;
        }
        CHECK(have == kBytes);
        close(s[i]);
    }
    drain_timed(lc, room, t0);
    print_counters();
    printf("# capture %s, %u frames; stream %d (port %u) took longest: %lld ms\n", room ? "whole" : "cut short",
           capture().frames, slowest, peer[slowest], longest);
    pick(lp, peer[slowest]);
    one_stream().print("stall-lo", 2000);
    for (int i = 0; i < kClients; i++) {
        int st = 0;
        kill(pids[i], 9);  // a client still writing has lost its stream
        waitpid(pids[i], &st, 0);
    }
    close(lfd);
    lo_mtu(old_mtu);
}

} // namespace

UTEST(manual_tcp_stall, six_clients_six_streams_at_lo_mtu) { six_by_six(65536); }
UTEST(manual_tcp_stall, six_clients_six_streams_at_mtu_1500) { six_by_six(1500); }
