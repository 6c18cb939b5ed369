// Six clients each write six streams of 192 KiB to one server that reads
// the 36 streams one after another, with a share of the segments dropped
// at both ends by a socket filter, over IPv4 and IPv6: every stream must
// be read whole and in order, every client must end, and the whole load
// must end within its budget (kBudgetMs).  lo's outgoing frames are kept
// (headers only)
// and printed LZ4-compressed for the host's judge (tcp_load_capture.py:
// FIN both ways on every stream, no new byte past the advertised window).
// The load runs under memory pressure: 36 receive buffers of their
// default size are about what "tcp_mem" allows before pressure.
#include <lz4.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "tcp_helpers.h"

namespace {

constexpr int AF_INET6 = 10;
constexpr int kClients = 6, kStreams = 6, kAll = kClients * kStreams;
constexpr long kBytes = 192 * 1024;

// How long the load may take.  Every sender waits for the reader from
// the start (its window full, or taken back for memory) and probes the
// closed window at intervals doubling from its RTO; a lost window update
// leaves it to learn of the opened window at its next probe, so lost
// updates make a run slow at any loss rate.  An answered probe keeps the
// connection alive but does not shorten the interval.  Each client has
// closed its streams: a closed connection probes while its doubled RTO
// is below the 120 s maximum (RTO x 2^0 .. RTO x 2^9), so its last probe
// goes out RTO x (2^10 - 1) after it began, and it gives up at the next
// (120 s on).  A stream not read by that last probe is lost, which the
// load reports at any budget.  lo's RTO is the 200 ms floor and a few ms
// of smoothed round trip.  So the budget is that last probe from a start
// a few seconds in, and the reading after it.
constexpr long long kProbeRtoMs = 210;
constexpr long long kLastProbeMs = kProbeRtoMs * ((1 << 10) - 1);
constexpr long long kBudgetMs = 5000 + kLastProbeMs + 10000;
// A client's closed stream waits in FIN-WAIT-2 for the server's FIN,
// which comes only once the reader got to the stream: streams read one
// after another behind one that waited on lost window updates come after
// the default 60 s, and the server's FIN then meets a reset.  The load
// keeps them for the whole budget.
constexpr const char* kFinTimeout = "/proc/sys/net/ipv4/tcp_fin_timeout";
constexpr const char* kFinTimeoutSecs = "240";

using load_capture = capture_buffer<3 * 1024 * 1024, 40000>;
// Made at first use: a capture's constructor writes its header, which for
// a global would be start-up code that nothing runs.
load_capture& capture() {
    static load_capture c;
    return c;
}

// Takes the frames queued on the capture socket and stamps each record
// with the time it was taken (since t0): drains run at least every 200 ms
// while the reader waits, so the capture's times are about that close.
struct timed_capture {
    lo_capture_of<load_capture> lc;
    unsigned stamped = 0, at = 24;  // frames stamped, offset of the next record
    long long t0 = 0;
    bool room = true;

    void drain() {
        room = lc.drain() && room;
        long long ms = utest_now_ms() - t0;
        unsigned sec = (unsigned)(ms / 1000), usec = (unsigned)(ms % 1000 * 1000);
        for (; stamped < capture().frames; stamped++) {
            unsigned n;
            memcpy(&n, capture().data + at + 8, 4);
            memcpy(capture().data + at, &sec, 4);
            memcpy(capture().data + at + 4, &usec, 4);
            at += 16 + n;
        }
    }
};

int listen_on(int family) {
    int fd = socket(family, SOCK_STREAM, 0);
    loopback_sockaddr a = loopback_of(family, 0);
    if (fd < 0 || bind(fd, &a, loopback_len(family)) || listen(fd, 64)) return -1;
    return fd;
}

int connect_on(int family, unsigned short port) {
    int fd = socket(family, SOCK_STREAM, 0);
    loopback_sockaddr a = loopback_of(family, port);
    if (fd < 0 || connect(fd, &a, loopback_len(family))) return -1;
    return fd;
}

// Stream id's byte at offset i: the first two bytes name the client and
// the stream, the rest a pattern of both.
unsigned char byte_of(int id, long i) {
    if (i == 0) return (unsigned char)(id / kStreams);
    if (i == 1) return (unsigned char)(id % kStreams);
    return (unsigned char)(i * 7 + id * 13 + (i >> 9));
}

void client(int family, unsigned short port, int n, unsigned per_mille) {
    static unsigned char data[kBytes];
    int c[kStreams];
    for (int k = 0; k < kStreams; k++) {
        c[k] = connect_on(family, port);
        if (c[k] < 0 || attach_loss(c[k], per_mille)) _exit(1);
    }
    for (int k = 0; k < kStreams; k++) {
        int id = n * kStreams + k;
        for (long i = 0; i < kBytes; i++) data[i] = byte_of(id, i);
        long w = write_all(c[k], (const char*)data, kBytes);
        if (w != kBytes || close(c[k])) _exit(2);
    }
    _exit(0);
}

// Reads one stream to its end: bytes read, or -1 when a byte was wrong;
// *id is the stream's id. Stops at the deadline.
long read_stream(int fd, int* id, long long deadline, timed_capture& tc) {
    static unsigned char buf[16384];
    long have = 0;
    bool good = true;
    unsigned char head[2] = {0xff, 0xff};
    for (;;) {
        tc.drain();
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 200);
        long r = read(fd, buf, sizeof(buf));
        if (r == 0) break;
        if (r > 0) {
            for (long i = 0; i < r; i++) {
                long at = have + i;
                if (at < 2) head[at] = buf[i];
                else if (head[0] < kClients && head[1] < kStreams)
                    good = good && buf[i] == byte_of(head[0] * kStreams + head[1], at);
                else
                    good = false;
            }
            have += r;
        }
        if (utest_now_ms() > deadline) break;
    }
    *id = head[0] < kClients && head[1] < kStreams ? head[0] * kStreams + head[1] : -1;
    return good ? have : -1;
}

void print_capture(const char* name) {
    static unsigned char packed[8 + LZ4_COMPRESSBOUND(sizeof(capture().data))];
    int n = LZ4_compress_default((const char*)capture().data, (char*)packed + 8, (int)capture().len, (int)sizeof(packed) - 8);
    CHECK(n > 0);
    const unsigned head[2] = {0x184C2102u, (unsigned)n};
    for (int w = 0; w < 2; w++)
        for (int b = 0; b < 4; b++) packed[4 * w + b] = (unsigned char)(head[w] >> (8 * b));  // little-endian
    capture().print_as(name, packed, 8 + (unsigned)n, "lz4");
}

void load(int family, unsigned per_mille) {
    alarm(kBudgetMs / 1000 + 40);
    lo_up();
    char name[32];
    snprintf(name, sizeof(name), "tcpload-v%d-%u", family == AF_INET ? 4 : 6, per_mille);
    timed_capture tc;
    tc.lc.snap = 128;
    // A burst of all 36 senders' 32 KiB segments at once, each queued copy
    // counting its whole buffer, overflows the default.
    tc.lc.rcvbuf = 16 << 20;
    REQUIRE(tc.lc.open_lo(&capture()));
    // The counters the run moves, printed at its end.
    static const char* const counters[] = {"TCPMemoryPressures", "TCPAbortOnTimeout", "TCPRcvQDrop",
                                           "TCPZeroWindowDrop", "PruneCalled", "OfoPruned", "TCPWinProbe",
                                           "TCPACKSkippedSeq", "TCPACKSkippedPAWS", "PAWSEstab", "PAWSOldAck"};
    constexpr int kCounters = sizeof(counters) / sizeof(counters[0]);
    unsigned long long before[kCounters];
    for (int i = 0; i < kCounters; i++) before[i] = tcpext(counters[i]);
    char fin_timeout[16] = {};
    REQUIRE(utest_read_file(kFinTimeout, fin_timeout, sizeof(fin_timeout) - 1) > 0);
    REQUIRE(utest_write_once(kFinTimeout, kFinTimeoutSecs) > 0);
    int lfd = listen_on(family);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    long long t0 = utest_now_ms(), deadline = t0 + kBudgetMs;
    tc.t0 = t0;
    pid_t pids[kClients];
    for (int i = 0; i < kClients; i++) {
        pids[i] = fork();
        if (pids[i] == 0) client(family, lp, i, per_mille);
    }
    int s[kAll];
    for (int i = 0; i < kAll; i++) {
        s[i] = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(s[i] >= 0);
        CHECK(attach_loss(s[i], per_mille) == 0);
        fcntl(s[i], F_SETFL, O_NONBLOCK);
    }
    bool seen[kAll] = {};
    int whole = 0;
    for (int i = 0; i < kAll; i++) {
        int id = -1;
        long long began = utest_now_ms();
        long have = read_stream(s[i], &id, deadline, tc);
        long long now = utest_now_ms();
        if (have != kBytes || id < 0 || seen[id])
            printf("# stream %d (peer id %d): %ld bytes at %lld ms\n", i, id, have, now - t0);
        else
            whole++;
        if (now - began > 2000) printf("# stream %d took %lld ms, read by %lld ms\n", i, now - began, now - t0);
        if (id >= 0) seen[id] = true;
        close(s[i]);
    }
    long long took = utest_now_ms() - t0;
    // Every client ends by itself once its streams are read.
    int ended = 0;
    for (int i = 0; i < kClients; i++) {
        int st = -1;
        pid_t r = 0;
        while ((r = waitpid(pids[i], &st, 1)) == 0 && utest_now_ms() < deadline + 5000) usleep(50000);  // WNOHANG
        if (r != pids[i]) {
            kill(pids[i], 9);
            waitpid(pids[i], &st, 0);
        } else if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
            ended++;
        }
    }
    // The last FINs and their ACKs.
    for (int i = 0; i < 10; i++) {
        usleep(100000);
        tc.drain();
    }
    printf("# %s: %d of %d streams whole, %d of %d clients ended, %lld ms, %u frames\n", name, whole, kAll, ended,
           kClients, took, capture().frames);
    // Frames the capture socket had no room for: a capture missing some
    // cannot be judged (a lost window update reads as a window overrun).
    unsigned st[3] = {};
    int stlen = sizeof(st);
    CHECK(getsockopt(tc.lc.fd, 263, 6, st, &stlen) == 0);  // SOL_PACKET, PACKET_STATISTICS
    printf("# %s: the capture lost %u frames\n", name, st[1]);
    CHECK(st[1] == 0);
    printf("# %s:", name);
    for (int i = 0; i < kCounters; i++) printf(" %s %llu", counters[i], tcpext(counters[i]) - before[i]);
    printf("\n");
    CHECK(whole == kAll);
    CHECK(ended == kClients);
    CHECK(took <= kBudgetMs);
    CHECK(tc.room);
    print_capture(name);
    close(tc.lc.fd);
    close(lfd);
    utest_write_once(kFinTimeout, fin_timeout);
}

}  // namespace

UTEST(tcpload, ipv4_three_percent_loss) { load(AF_INET, 30); }
UTEST(tcpload, ipv4_five_percent_loss) { load(AF_INET, 50); }
UTEST(tcpload, ipv4_eight_percent_loss) { load(AF_INET, 80); }
UTEST(tcpload, ipv6_three_percent_loss) { load(AF_INET6, 30); }
UTEST(tcpload, ipv6_five_percent_loss) { load(AF_INET6, 50); }
UTEST(tcpload, ipv6_eight_percent_loss) { load(AF_INET6, 80); }
