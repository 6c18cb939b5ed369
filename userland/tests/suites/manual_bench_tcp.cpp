// Guest figures of TCP over 127.0.0.1 (bench_clock.h: instructions are the
// busy time base ticks times 12): throughput with 1 MiB writes, and at lo
// MTU 1500 with none, 2 % and 10 % of the segments dropped at each end;
// connect/accept/close per guest second; 1-byte request/reply round trips
// with no-delay; time to first byte with fast open against a plain
// connect; instructions per MiB read by zero-copy receive against reads.
// Run by hand (arguments after the program, if any, name the cases as
// "manual_bench_tcp.CASE", e.g. manual_bench_tcp.bulk_over_ipv4_at_the_default_mtu):
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_tcp manual_bench_tcp.CASE" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
// The model's own count at power-off, of a boot running one case less one
// running none ("... manual_bench_tcp none"), is that case's exact count.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "bench_clock.h"
#include "syscalls.h"
#include "tcp_helpers.h"
#include "tcp_zc_request.h"

extern "C" long __sys_splice(...);

namespace {

constexpr int TCP_NODELAY_OPT = 1, TCP_FASTOPEN_OPT = 23, TCP_FASTOPEN_CONNECT_OPT = 30,
              TCP_ZEROCOPY_RECEIVE_OPT = 35;
constexpr int MSG_FASTOPEN_FLAG = 0x20000000;
const char* const kFastOpen = "/proc/sys/net/ipv4/tcp_fastopen";

// total bytes in chunk-sized writes from c to a child reading s; stops
// the span once the child has them all.
bool bulk(int c, int s, long total, long chunk, bench::span* sp) {
    char* buf = (char*)malloc((size_t)chunk);
    if (!buf) return false;
    memset(buf, 0x5a, (size_t)chunk);
    pid_t pid = fork();
    if (pid == 0) {
        for (long done = 0; done < total;) {
            long r = read(s, buf, (unsigned long)chunk);
            if (r <= 0) _exit(1);
            for (long k = 0; k < r; k++)
                if (buf[k] != 0x5a) _exit(3);
            done += r;
        }
        _exit(0);
    }
    *sp = bench::span{};
    bool ok = true;
    for (long done = 0; ok && done < total; done += chunk) ok = write_all(c, buf, chunk) == chunk;
    int st = 1;
    waitpid(pid, &st, 0);
    sp->stop();
    free(buf);
    return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void print_bulk(const char* what, long total, const bench::span& sp) {
    unsigned long long ins = sp.instructions();
    printf("# %s: %llu instructions (%llu per MiB, %llu per byte), %lu guest ms (%lu idle), %lu KiB/s\n", what, ins,
           ins / (unsigned long long)(total >> 20), ins / (unsigned long long)total, sp.ms(), sp.idle_ms(),
           (unsigned long)((double)(total >> 10) / sp.secs()));
}

// Fast open: the ways a client opens a connection and sends its request.
enum class opening { plain, msg_fastopen, fastopen_connect };

// One request byte and its answer through the listener: the ticks until
// the accepted end has the request and until the client has the answer.
bool first_bytes(int lfd, opening how, unsigned long long* to_server, unsigned long long* to_answer) {
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    char b = 'q';
    unsigned long long t0 = bench::tb();
    int c = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = c >= 0;
    if (how == opening::msg_fastopen)
        ok = ok && sendto(c, &b, 1, MSG_FASTOPEN_FLAG, &a, sizeof(a)) == 1;
    else
        ok = ok && (how == opening::plain || set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_OPT, 1) == 0) &&
             connect(c, &a, sizeof(a)) == 0 && write(c, &b, 1) == 1;
    int s = ok ? accept4(lfd, nullptr, nullptr, 0) : -1;
    ok = ok && s >= 0 && read(s, &b, 1) == 1;
    unsigned long long t1 = bench::tb();
    ok = ok && write(s, "a", 1) == 1 && read(c, &b, 1) == 1 && b == 'a';
    unsigned long long t2 = bench::tb();
    *to_server += t1 - t0;
    *to_answer += t2 - t0;
    if (c >= 0) close(c);
    if (s >= 0) close(s);
    return ok;
}

struct zc_tally {
    long mapped = 0, copied = 0, read = 0;
};

// Takes total bytes from s by zero-copy requests into the mapped area (a
// copy buffer takes what cannot be mapped, a read what the request names
// in skip_hint), or by plain reads when area is 0.
bool receive(int s, long total, unsigned long area, char* buf, long len, zc_tally* t) {
    for (long got = 0; got < total;) {
        if (!area) {
            long r = read(s, buf, (unsigned long)len);
            if (r <= 0) return false;
            got += r;
            t->read += r;
            continue;
        }
        zc_request zc{};
        zc.map_address = area;
        zc.map_length = (unsigned)len;
        zc.copy_address = (unsigned long)buf;
        zc.copy_length = 4096;  // stragglers only: more queued is mapped
        int zlen = sizeof(zc);
        if (getsockopt(s, SOL_TCP, TCP_ZEROCOPY_RECEIVE_OPT, &zc, &zlen)) return false;
        long copied = zc.copy_length > 0 ? zc.copy_length : 0;
        t->mapped += zc.map_length;
        t->copied += copied;
        got += zc.map_length + copied;
        if (zc.skip_hint) {
            long r = read(s, buf, zc.skip_hint);
            if (r <= 0) return false;
            got += r;
            t->read += r;
        } else if (!zc.map_length && !copied) {
            pollfd p = {s, 0x1, 0};
            poll(&p, 1, 1000);
        }
    }
    return true;
}

// 8 MiB of MSS-sized segments (lo MTU 1500, its segmentation off, so the
// stack cuts its large buffers itself) with this share (per mille)
// of the segments dropped at each end by filters attached once connected:
// the receiver's drops data, the sender's ACKs.  Much of a lossy run is
// idle waiting for time-outs, and the idle time of /proc/uptime is sampled
// by the tick, which misses the work the timers do; the case's exact
// count is the model's count of a boot running only it, less that of a
// boot running no case.
void lossy_throughput(unsigned share) {
    alarm(200);
    const long total = 8l << 20;
    REQUIRE(lo_mtu(1500) == 0 && lo_tso(false) == 0);
    int lfd = listener(0), c, s;
    REQUIRE(lfd >= 0 && pair(lfd, &c, &s));
    unsigned long long timeouts = tcpext("TCPTimeouts"), probes = tcpext("TCPLossProbes");
    if (share) CHECK(attach_loss(c, share) == 0 && attach_loss(s, share) == 0);
    bench::span sp;
    CHECK(bulk(c, s, total, 1 << 20, &sp));
    info_rec a{};
    CHECK(info_of(c, &a));
    char what[128];
    snprintf(what, sizeof(what),
             "8 MiB at MTU 1500, %u.%u %% loss each end (%u retransmitted, %llu time-outs, %llu loss probes)",
             share / 10, share % 10, a.u32(100), tcpext("TCPTimeouts") - timeouts, tcpext("TCPLossProbes") - probes);
    print_bulk(what, total, sp);
    close(c);
    close(s);
    close(lfd);
    lo_tso(true);
    lo_mtu(65536);
}

} // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(manual_bench_tcp, throughput_with_1mib_writes) {
    alarm(120);
    int lfd = listener(0), c, s;
    REQUIRE(lfd >= 0 && pair(lfd, &c, &s));
    const long total = 16l << 20;
    bench::span sp;
    REQUIRE(bulk(c, s, total, 1 << 20, &sp));
    print_bulk("16 MiB in 1 MiB writes", total, sp);
    close(c);
    close(s);
    close(lfd);
}

namespace {

struct sockaddr_in6_b {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

// A connected pair over ::1 (IPv6) or 127.0.0.1.
bool family_pair(bool v6, int* lfd, int* c, int* s) {
    if (!v6) return (*lfd = listener(0)) >= 0 && pair(*lfd, c, s);
    sockaddr_in6_b a{};
    a.family = 10;
    a.addr[15] = 1;
    *lfd = socket(10, SOCK_STREAM, 0);
    int len = sizeof(a);
    if (*lfd < 0 || bind(*lfd, &a, sizeof(a)) || listen(*lfd, 4) || getsockname(*lfd, &a, &len)) return false;
    *c = socket(10, SOCK_STREAM, 0);
    if (*c < 0 || connect(*c, &a, sizeof(a))) return false;
    *s = accept4(*lfd, nullptr, nullptr, 0);
    return *s >= 0;
}

// Whether the n bytes at p (4-aligned) are the low bytes of their
// offsets: a word at offset o holds b, b+1, b+2, b+3 with b = o & 0xfc, so
// one compare per word against a running pattern that steps by 4 in each
// byte and starts over every 256 bytes.
bool offsets_pattern_holds(const unsigned char* p, long n) {
    const unsigned* w = (const unsigned*)p;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const unsigned first = 0x00010203u;
#else
    const unsigned first = 0x03020100u;
#endif
    unsigned diff = 0;
    for (long i = 0; i < n / 4; i += 64) {
        unsigned want = first;
        long end = i + 64 < n / 4 ? i + 64 : n / 4;
        for (long k = i; k < end; k++, want += 0x04040404u) diff |= w[k] ^ want;
    }
    for (long k = n & ~3l; k < n; k++) diff |= p[k] ^ (unsigned char)k;
    return diff == 0;
}

// 16 MiB in 1 MiB writes at lo's default MTU, each byte the low byte of
// its offset.  The reader takes everything into one buffer (its pages
// touched before the span) and tells the
// writer when the last byte and the end are in; the figure is the busy
// guest time up to then, in instructions per byte.  Then the reader
// checks every byte against the pattern, word by word, outside the
// measured span, and its exit status says whether all held.  The model's
// count at power-off (see the top of this file) gives the same boot's
// exact count instead.
void default_mtu_bulk(bool v6) {
    alarm(120);
    REQUIRE(lo_mtu(65536) == 0);
    int lfd = -1, c = -1, s = -1, done_pipe[2];
    REQUIRE(family_pair(v6, &lfd, &c, &s) && pipe(done_pipe) == 0);
    const long total = 16l << 20, chunk = 1l << 20;
    char* buf = (char*)malloc((size_t)chunk);
    REQUIRE(buf);
    for (long i = 0; i < chunk; i++) buf[i] = (char)i;
    pid_t pid = fork();
    if (pid == 0) {
        // Its pages are in place before the span starts: the figure is the transfer's.
        unsigned char* all = (unsigned char*)malloc((size_t)total);
        if (!all) _exit(4);
        memset(all, 0xa5, (size_t)total);
        if (write(done_pipe[1], "r", 1) != 1) _exit(5);
        long done = 0;
        while (done < total) {
            long r = read(s, all + done, (unsigned long)(total - done < chunk ? total - done : chunk));
            if (r <= 0) _exit(1);
            done += r;
        }
        char extra;
        bool ended = read(s, &extra, 1) == 0;
        if (write(done_pipe[1], "d", 1) != 1) _exit(5);
        _exit(!ended ? 2 : offsets_pattern_holds(all, total) ? 0 : 3);
    }
    char d = 0;
    REQUIRE(read(done_pipe[0], &d, 1) == 1 && d == 'r');
    bench::span sp;
    bool ok = true;
    for (long done = 0; ok && done < total; done += chunk) ok = write_all(c, buf, chunk) == chunk;
    shutdown(c, 1);
    CHECK(read(done_pipe[0], &d, 1) == 1 && d == 'd');
    sp.stop();
    int st = 1;
    waitpid(pid, &st, 0);
    CHECK(ok);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    unsigned long long ins = sp.instructions(), per100 = ins * 100 / (unsigned long long)total;
    printf("# 16 MiB over %s at MTU 65536: %llu instructions, %llu.%02llu per byte, %lu guest ms (%lu idle)\n",
           v6 ? "::1" : "127.0.0.1", ins, per100 / 100, per100 % 100, sp.ms(), sp.idle_ms());
    free(buf);
    close(done_pipe[0]);
    close(done_pipe[1]);
    close(c);
    close(s);
    close(lfd);
}

} // namespace

UTEST(manual_bench_tcp, bulk_over_ipv4_at_the_default_mtu) { default_mtu_bulk(false); }
UTEST(manual_bench_tcp, bulk_over_ipv6_at_the_default_mtu) { default_mtu_bulk(true); }

UTEST(manual_bench_tcp, throughput_at_mtu_1500_without_loss) { lossy_throughput(0); }
UTEST(manual_bench_tcp, throughput_with_2_percent_loss) { lossy_throughput(20); }
UTEST(manual_bench_tcp, throughput_with_10_percent_loss) { lossy_throughput(100); }

UTEST(manual_bench_tcp, connect_accept_close_rate) {
    alarm(120);
    int lfd = listener(0, 64);
    REQUIRE(lfd >= 0);
    const int rounds = 200;
    bench::span sp;
    for (int i = 0; i < rounds; i++) {
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        close(c);
        close(s);
    }
    sp.stop();
    printf("# connect, accept and close: %llu instructions each, %lu per guest second (%lu ms idle)\n",
           sp.instructions() / rounds, (unsigned long)(rounds / sp.secs()), sp.idle_ms());
    close(lfd);
}

UTEST(manual_bench_tcp, one_byte_round_trips_with_no_delay) {
    alarm(120);
    int lfd = listener(0), c, s;
    REQUIRE(lfd >= 0 && pair(lfd, &c, &s));
    set_int(c, SOL_TCP, TCP_NODELAY_OPT, 1);
    set_int(s, SOL_TCP, TCP_NODELAY_OPT, 1);
    const int rounds = 1000;
    pid_t pid = fork();
    if (pid == 0) {
        char b;
        for (int i = 0; i < rounds; i++)
            if (read(s, &b, 1) != 1 || write(s, &b, 1) != 1) _exit(1);
        _exit(0);
    }
    char b = 'x';
    bench::span sp;
    for (int i = 0; i < rounds; i++) REQUIRE(write(c, &b, 1) == 1 && read(c, &b, 1) == 1);
    sp.stop();
    int st;
    waitpid(pid, &st, 0);
    printf("# 1-byte request and reply: %llu instructions, %lu guest ns per round trip (%lu ms idle)\n",
           sp.instructions() / rounds, (unsigned long)(sp.secs() * 1e9 / rounds), sp.idle_ms());
    close(c);
    close(s);
    close(lfd);
}

// With tcp_fastopen 3 and a cookie from a first connection, a client's
// request rides in its SYN; a plain connect sends it after the handshake.
UTEST(manual_bench_tcp, time_to_first_byte_with_fast_open) {
    alarm(120);
    REQUIRE(utest_write_once(kFastOpen, "3\n") > 0);
    int lfd = listener(0, 64);
    REQUIRE(lfd >= 0 && set_int(lfd, SOL_TCP, TCP_FASTOPEN_OPT, 16) == 0);
    unsigned long long warm = 0;
    CHECK(first_bytes(lfd, opening::msg_fastopen, &warm, &warm));  // asks for the cookie
    const struct {
        opening how;
        const char* name;
    } ways[] = {{opening::plain, "plain connect and write"},
                {opening::msg_fastopen, "fast open by sendto with MSG_FASTOPEN"},
                {opening::fastopen_connect, "fast open by TCP_FASTOPEN_CONNECT"}};
    const int rounds = 200;
    for (const auto& w : ways) {
        unsigned long long passive = tcpext("TCPFastOpenPassive"), to_server = 0, to_answer = 0;
        bool ok = true;
        for (int i = 0; i < rounds && ok; i++) ok = first_bytes(lfd, w.how, &to_server, &to_answer);
        CHECK(ok);
        unsigned long long in_syn = tcpext("TCPFastOpenPassive") - passive;
        CHECK(in_syn == (w.how == opening::plain ? 0 : (unsigned long long)rounds));
        printf("# %s: request at the server after %llu instructions (%lu guest ns), answer at the client after "
               "%llu (%lu ns); %llu of %d requests in the SYN\n",
               w.name, to_server * bench::kCyclesPerTick / rounds,
               (unsigned long)(bench::seconds(to_server) * 1e9 / rounds), to_answer * bench::kCyclesPerTick / rounds,
               (unsigned long)(bench::seconds(to_answer) * 1e9 / rounds), in_syn, rounds);
    }
    close(lfd);
    CHECK(utest_write_once(kFastOpen, "1\n") > 0);
}

// 16 MiB from a child that writes (its data copied into the socket's
// page blocks) or splices from a pipe (the pipe's pages sent as they are),
// taken by plain 64 KiB reads and by zero-copy requests on a 64 KiB
// mapping of the socket.
UTEST(manual_bench_tcp, zero_copy_receive_against_reads) {
    alarm(240);
    const long total = 16l << 20, len = 65536;
    static char buf[65536];
    for (int spliced = 0; spliced < 2; spliced++)
    for (int zero_copy = 0; zero_copy < 2; zero_copy++) {
        int lfd = listener(0), c, s;
        REQUIRE(lfd >= 0 && pair(lfd, &c, &s));
        unsigned long area = 0;
        if (zero_copy) {
            long m = __sys_mmap(nullptr, len, 1, 1, s, 0);  // read-only, shared
            REQUIRE((unsigned long)m < (unsigned long)-4095);
            area = (unsigned long)m;
        }
        pid_t pid = fork();
        if (pid == 0) {
            memset(buf, 0x5a, sizeof(buf));
            int pf[2];
            if (spliced && pipe(pf)) _exit(2);
            for (long done = 0; done < total; done += len) {
                if (!spliced) {
                    if (write_all(c, buf, len) != len) _exit(1);
                    continue;
                }
                if (write(pf[1], buf, len) != len) _exit(3);
                for (long moved = 0; moved < len;) {
                    long n = __sys_splice(pf[0], nullptr, c, nullptr, len - moved, 0);
                    if (n <= 0) _exit(4);
                    moved += n;
                }
            }
            _exit(0);
        }
        close(c);
        bench::span sp;
        zc_tally t;
        CHECK(receive(s, total, area, buf, len, &t));
        sp.stop();
        int st = 1;
        waitpid(pid, &st, 0);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        printf("# 16 MiB %s, by %s: %llu instructions per MiB, %lu guest ms (%lu idle); %ld bytes mapped, %ld copied by "
               "the request, %ld read\n",
               spliced ? "spliced from a pipe" : "written", zero_copy ? "zero-copy receive" : "64 KiB reads",
               sp.instructions() / 16, sp.ms(), sp.idle_ms(),
               t.mapped, t.copied, t.read);
        if (area) __sys_munmap((void*)area, len);
        close(s);
        close(lfd);
    }
}
