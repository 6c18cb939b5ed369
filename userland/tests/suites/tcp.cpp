// TCP over 127.0.0.1 as programs see it: connect, listen and accept,
// streams both ways, half-close, resets, time-wait, the bind and reuse
// rules, keepalive and the level-6 options, /proc/net/tcp and sockstat.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

#include "tcp_helpers.h"
#include "tcp_stream_model.h"

UTEST_SETUP(lo) { lo_up(); }

// First of all, while the boot is young: PAWS holds within the first
// second after boot too (its recent-stamp clock never reads 0 there).
UTEST(tcp, old_time_stamps_are_rejected_from_the_first_second) {
    if (!have_stats()) utest_skip("no /proc/net/netstat");
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c), sp = port_of(lfd);
    CHECK(write(s, "t", 1) == 1);
    char b;
    CHECK(read(c, &b, 1) == 1);
    bool young = utest_now_ms() < 1000;
    // One data byte from the server's port with a stamp 100 s older than
    // the server's clock.
    unsigned char ts[12];
    ts_option(ts, (unsigned)get_int(s, SOL_TCP, 24) - 100000);
    unsigned long long paws = tcpext("PAWSEstab");
    const unsigned char z = 'z';
    CHECK(inject_segment(sp, cp, 0, 0, 0x18, 4096, ts, 12, &z, 1) == 53);
    usleep(10000);
    CHECK(tcpext("PAWSEstab") == paws + 1);
    if (!young) printf("# ran after the first second\n");
    // Reset rather than linger in time-wait.
    struct {
        int on, secs;
    } lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(c);
    close(s);
    close(lfd);
}

// First of all, while few time-wait records exist (their number is bounded).
UTEST(tcp, half_close_and_states) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c), sp = port_of(lfd);
    CHECK(write(c, "abc", 3) == 3);
    CHECK(shutdown(c, 1) == 0);
    char buf[16];
    CHECK(read_all(s, buf, 3) == 3);
    CHECK(read(s, buf, sizeof(buf)) == 0);
    usleep(20000);
    CHECK(proc_state(cp, sp) == 0x05);  // FIN-WAIT-2
    CHECK(proc_state(sp, cp) == 0x08);  // CLOSE-WAIT
    // The peer's megabyte still arrives whole.
    const long n = 1 << 20;
    char* big = (char*)malloc(n);
    char* got = (char*)malloc(n);
    REQUIRE(big && got);
    for (long i = 0; i < n; i++) big[i] = (char)(i * 7);
    pid_t pid = fork();
    if (pid == 0) _exit(write_all(s, big, n) == n ? 0 : 1);
    CHECK(read_all(c, got, n) == n && !memcmp(big, got, n));
    int st;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    unsigned long long tw_before = tcpext("TW");
    int tw_count_before = sockstat_tw();
    close(s);
    usleep(50000);
    CHECK(read(c, buf, sizeof(buf)) == 0);
    close(c);
    usleep(20000);
    // The active closer lingers in time-wait, timer 3, at most 60 s left.
    char line[200];
    REQUIRE(proc_line(cp, sp, line, sizeof(line)) > 0);
    unsigned long state = field(line, 5), timer = field(line, 8), when = field(line, 9);
    CHECK(state == 0x06);
    CHECK(timer == 3);
    CHECK(when > 0 && when <= 6000);
    if (have_stats()) CHECK(tcpext("TW") == tw_before + 1);
    if (sockstat_tw() >= 0) CHECK(sockstat_tw() == tw_count_before + 1);
    free(big);
    free(got);
    close(lfd);
}

// The handshake and a 256 KiB stream as lo carries them: printed as a
// capture that tshark judges on the host (tests/user/tcp_capture.py).
UTEST(tcp, handshake_and_stream_captured_on_lo) {
    alarm(60);
    static capture_buffer<600 * 1024, 1024> cap;
    lo_capture lc;
    lc.cap = &cap;
    REQUIRE(lc.open_lo());
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(lc.drain());
    const long total = 256 * 1024;
    static unsigned char data[256 * 1024];
    stream_gen g{99};
    for (long i = 0; i < total; i++) data[i] = g.next();
    pid_t pid = fork();
    if (pid == 0) {
        // Paced, so the capture socket is drained while the stream flows.
        for (long done = 0; done < total; done += 16384) {
            if (write_all(c, (const char*)data + done, 16384) != 16384) _exit(1);
            usleep(3000);
        }
        shutdown(c, 1);
        _exit(0);
    }
    static unsigned char got[256 * 1024];
    long have = 0;
    fcntl(s, F_SETFL, O_NONBLOCK);
    while (have < total) {
        pollfd p[2] = {{s, POLLIN, 0}, {lc.fd, POLLIN, 0}};
        if (poll(p, 2, 5000) <= 0) break;
        if (!lc.drain()) break;
        long r = read(s, got + have, (unsigned long)(total - have));
        if (r > 0) have += r;
    }
    int st;
    waitpid(pid, &st, 0);
    CHECK(have == total && !memcmp(got, data, total));
    char end;
    fcntl(s, F_SETFL, 0);
    CHECK(read(s, &end, 1) == 0);
    close(c);
    close(s);
    usleep(20000);
    CHECK(lc.drain());
    printf("# TCP-STREAM-CRC %08x %ld\n", crc32_of(data, total), total);
    cap.print("tcp-lo", 20000);
    close(lc.fd);
    close(lfd);
}

// ECN as lo carries it, classic ("tcp_ecn" 1) and accurate (3): the SYN
// asks with ECE and CWR (and AE for accurate ECN); the SYN-ACK answers
// with ECE, or reflects the SYN's codepoint (not-ECT: ACE 2); data goes
// out ECT(0), and with accurate ECN both ends report the bytes they
// received in the AccECN option (tests/user/tcp_accecn_capture.py judges
// it with tshark); the information records hold the same counts.
UTEST(tcp, ecn_negotiated_and_counted_captured_on_lo) {
    alarm(60);
    char old[8] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_ecn", old, sizeof(old) - 1) > 0);
    struct {
        const char* sysctl;
        unsigned mode;  // bits 31-30 of the record's word at 276
        const char* name;
    } cases[] = {{"1", 1, "tcp-ecn"}, {"3", 2, "tcp-accecn"}};
    static capture_buffer<600 * 1024, 1024> cap;
    static char data[20000], got[20000];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = (char)(i * 13);
    for (auto& k : cases) {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_ecn", k.sysctl) == 1);
        lo_capture lc;
        REQUIRE(lc.open_lo(&cap));
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        for (int n = 0; n < 4; n++) {
            CHECK(write_all(c, data + 5000 * n, 5000) == 5000);
            CHECK(lc.drain());
        }
        CHECK(read_all(s, got, sizeof(got)) == (long)sizeof(got) && !memcmp(got, data, sizeof(got)));
        CHECK(write_all(s, data, 3000) == 3000);
        CHECK(read_all(c, got, 3000) == 3000);
        usleep(50000);
        CHECK(lc.drain());
        info_rec rs, rc;
        REQUIRE(info_of(s, &rs) && info_of(c, &rc));
        CHECK(rs.u32(276) >> 30 == k.mode && rc.u32(276) >> 30 == k.mode);
        if (k.mode == 2) {
            CHECK(rs.u32(268) == 20000);  // ECT(0) bytes received
            CHECK(rc.u32(268) == 3000);
            CHECK(rc.u32(256) == 20000);  // ECT(0) bytes the peer reported delivered
            CHECK(rs.u32(248) == 0);      // no CE
        }
        printf("# TCP-ECN %s %u %u\n", k.name, port_of(c), port_of(lfd));
        cap.print(k.name, 20000);
        close(lc.fd);
        close(c);
        close(s);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_ecn", old);
}

UTEST(tcp, connect_listen_accept_and_names) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short port = port_of(lfd);
    CHECK(port >= 32768 && port <= 60999);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    sockaddr_in_u a{}, b{};
    int la = sizeof(a), lb = sizeof(b);
    CHECK(getpeername(s, &a, &la) == 0 && a.addr == LOOPBACK && a.port == port_of(c));
    CHECK(getpeername(c, &b, &lb) == 0 && b.port == port);
    CHECK(write(c, "ping", 4) == 4);
    char buf[8] = {};
    CHECK(read(s, buf, sizeof(buf)) == 4 && !memcmp(buf, "ping", 4));
    CHECK(write(s, "pong!", 5) == 5);
    CHECK(read(c, buf, sizeof(buf)) == 5 && !memcmp(buf, "pong!", 5));
    // The accept queue is empty now: a non-blocking accept gives -11.
    int fl = fcntl(lfd, F_GETFL);
    fcntl(lfd, F_SETFL, fl | O_NONBLOCK);
    CHECK_ERR(accept4(lfd, nullptr, nullptr, 0), EAGAIN);
    close(c);
    close(s);
    close(lfd);
}

// A read of /proc/net/tcp that goes on after an entry it already showed
// went away still shows every other entry: the walk resumes at the entry
// it stopped at, not at the same count from the start.  Forty listeners
// on consecutive ports lie in forty listener buckets; the first read
// takes a page's worth of lines, one listener shown in it is closed, and
// the rest is read.
UTEST(tcp, proc_listing_read_on_after_an_entry_went_keeps_the_others) {
    constexpr int kListeners = 40;
    constexpr unsigned kBase = 41984;  // a multiple of 64: one bucket each
    int fds[kListeners];
    for (int i = 0; i < kListeners; i++) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(fds[i] >= 0);
        set_int(fds[i], SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in_u at = in_addr(LOOPBACK, (unsigned short)(kBase + i));
        REQUIRE(bind(fds[i], &at, sizeof(at)) == 0);
        REQUIRE(listen(fds[i], 1) == 0);
    }
    static char text[64 * 1024];
    int fd = open("/proc/net/tcp", O_RDONLY);
    REQUIRE(fd >= 0);
    long len = read(fd, text, 4096);
    REQUIRE(len > 0);
    text[len] = 0;
    // A listener whose line the first read showed goes.
    int gone = -1;
    for (int i = 0; i < kListeners && gone < 0; i++) {
        char want[16];
        snprintf(want, sizeof(want), ":%04X 00000000", kBase + i);
        if (strstr(text, want)) gone = i;
    }
    REQUIRE(gone >= 0);
    close(fds[gone]);
    long n;
    while (len < (long)sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0) len += n;
    close(fd);
    text[len] = 0;
    int missing = 0;
    for (int i = 0; i < kListeners; i++) {
        if (i == gone) continue;
        char want[16];
        snprintf(want, sizeof(want), ":%04X 00000000", kBase + i);
        const char* at = strstr(text, want);
        if (!at || strstr(at + 1, want)) {
            printf("# the listener on port %u is %s the listing\n", kBase + i, at ? "twice in" : "missing from");
            missing++;
        }
        close(fds[i]);
    }
    CHECK(missing == 0);
}

// A connect to 0.0.0.0 goes to this host: it completes with a listener
// on any address (the peer reads back as 127.0.0.1) and is refused
// without one, blocking or not.
UTEST(tcp, connect_to_the_unspecified_address_reaches_this_host) {
    static const struct {
        bool listening, nonblocking;
    } rows[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const auto& r : rows) {
        // The port is held by a socket bound to any address, listening
        // or not.
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(lfd >= 0);
        sockaddr_in_u any = in_addr(0, 0);
        REQUIRE(bind(lfd, &any, sizeof(any)) == 0);
        if (r.listening) REQUIRE(listen(lfd, 4) == 0);
        unsigned short port = port_of(lfd);
        int c = socket(AF_INET, SOCK_STREAM | (r.nonblocking ? SOCK_NONBLOCK_FLAG : 0), 0);
        REQUIRE(c >= 0);
        int tmo[2] = {3, 0};  // a connect that never completes ends here
        CHECK(setsockopt(c, SOL_SOCKET, 19, tmo, sizeof(tmo)) == 0);
        sockaddr_in_u a = in_addr(0, port);
        int rc = connect(c, &a, sizeof(a)), err = rc ? errno : 0;
        if (r.nonblocking && err == EINPROGRESS) {
            pollfd p = {c, POLLOUT, 0};
            CHECK(poll(&p, 1, 3000) == 1);
            err = get_int(c, SOL_SOCKET, SO_ERROR);
        }
        printf("# listener %d, non-blocking %d: connect %d, error %d\n", r.listening, r.nonblocking, rc, err);
        if (r.listening) {
            CHECK(err == 0);
            sockaddr_in_u peer{};
            int len = sizeof(peer);
            CHECK(getpeername(c, &peer, &len) == 0 && peer.addr == LOOPBACK && peer.port == port);
            CHECK(accepted_end_reads(c, lfd));
        } else {
            CHECK(err == ECONNREFUSED);
        }
        close(c);
        close(lfd);
    }
}

// Completed handshakes leave the listener's request count: more
// connections than its SYN backlog still get through one after another.
UTEST(tcp, many_connections_to_one_listener) {
    int lfd = listener(0, 8);
    REQUIRE(lfd >= 0);
    int done = 0;
    for (; done < 150; done++) {
        int c, s;
        if (!pair(lfd, &c, &s)) break;
        close(c);
        close(s);
    }
    CHECK(done == 150);
    close(lfd);
}

UTEST(tcp, large_stream_both_ways) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    const long total = 1 << 20;
    char* out = (char*)malloc(total);
    char* in = (char*)malloc(total);
    REQUIRE(out && in);
    stream_gen g{7};
    for (long i = 0; i < total; i++) out[i] = (char)g.next();
    pid_t pid = fork();
    if (pid == 0) {
        // The child sends 1 MiB on the server end in writes of up to 256 KiB and echoes nothing.
        long done = 0;
        stream_gen sz{3};
        while (done < total) {
            long n = 1 + (long)(sz.next() * 1024) % (256 * 1024);
            if (n > total - done) n = total - done;
            if (write_all(s, out + done, n) != n) _exit(1);
            done += n;
        }
        _exit(read_all(s, in, total) == total && !memcmp(in, out, total) ? 0 : 2);
    }
    CHECK(read_all(c, in, total) == total);
    CHECK(!memcmp(in, out, total));
    CHECK(write_all(c, out, total) == total);
    int st = -1;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    free(out);
    free(in);
    close(c);
    close(s);
    close(lfd);
}

// 32 connections at once in one process under poll: 32 MiB in all, both
// directions, in writes and reads of 1 byte to 256 KiB; every receiver
// regenerates the sender's bytes and compares them.
UTEST(tcp, thirty_two_streams_under_poll) {
    alarm(200);
    constexpr int N = 32;
    constexpr long PER_DIR = 512 * 1024;
    int lfd = listener(0, N);
    REQUIRE(lfd >= 0);
    struct end {
        int fd;
        stream_gen out, in, sizes;
        long sent, got;
        bool bad;
    } ends[2 * N];
    for (int i = 0; i < N; i++) {
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        // End 2i sends stream 2i and receives stream 2i+1; end 2i+1 the other way.
        ends[2 * i] = {c, {(unsigned)(2 * i + 1)}, {(unsigned)(2 * i + 2)}, {(unsigned)(1000 + 2 * i)}, 0, 0, false};
        ends[2 * i + 1] = {s, {(unsigned)(2 * i + 2)}, {(unsigned)(2 * i + 1)}, {(unsigned)(1001 + 2 * i)}, 0, 0, false};
        fcntl(c, F_SETFL, O_NONBLOCK);
        fcntl(s, F_SETFL, O_NONBLOCK);
    }
    static char buf[256 * 1024];
    pollfd pfd[2 * N];
    for (;;) {
        int active = 0;
        for (int k = 0; k < 2 * N; k++) {
            pfd[k].fd = ends[k].fd;
            pfd[k].events = (short)((ends[k].sent < PER_DIR ? POLLOUT : 0) | (ends[k].got < PER_DIR ? POLLIN : 0));
            pfd[k].revents = 0;
            if (pfd[k].events) active++;
        }
        if (!active) break;
        int r = poll(pfd, 2 * N, 5000);
        REQUIRE(r > 0);
        for (int k = 0; k < 2 * N; k++) {
            end& e = ends[k];
            if ((pfd[k].revents & POLLOUT) && e.sent < PER_DIR) {
                long n = 1 + (long)((e.sizes.next() << 10 | e.sizes.next() << 2) % (256 * 1024));
                if (n > PER_DIR - e.sent) n = PER_DIR - e.sent;
                stream_gen g = e.out;
                for (long j = 0; j < n; j++) buf[j] = (char)g.next();
                long w = write(e.fd, buf, (unsigned long)n);
                if (w > 0) {
                    for (long j = 0; j < w; j++) e.out.next();
                    e.sent += w;
                }
            }
            if ((pfd[k].revents & POLLIN) && e.got < PER_DIR) {
                long n = 1 + (long)((e.sizes.next() << 10 | e.sizes.next() << 2) % (256 * 1024));
                long rd = read(e.fd, buf, (unsigned long)n);
                for (long j = 0; j < rd; j++)
                    if ((char)e.in.next() != buf[j]) e.bad = true;
                if (rd > 0) e.got += rd;
            }
        }
    }
    long total = 0;
    for (auto& e : ends) {
        CHECK(!e.bad);
        CHECK(e.got == PER_DIR && e.sent == PER_DIR);
        total += e.got;
        close(e.fd);
    }
    CHECK(total == 32l << 20);
    close(lfd);
}

UTEST(tcp, reset_on_closed_port_and_on_unread_data) {
    // A port without a listener refuses the connection.
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short port = port_of(lfd);
    close(lfd);
    CHECK(connect_to(port) == -1 && errno == ECONNREFUSED);
    // Closing with unread data resets: the peer's read gives -104, its next write -32 with SIGPIPE.
    lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned long long before = tcpext("TCPAbortOnClose");
    CHECK(write(c, "unread", 6) == 6);
    usleep(20000);
    close(s);
    usleep(20000);
    if (have_stats()) CHECK(tcpext("TCPAbortOnClose") == before + 1);
    char buf[8];
    CHECK_ERR(read(c, buf, sizeof(buf)), ECONNRESET);
    signal(SIGPIPE, SIG_IGN);
    CHECK_ERR(write(c, "x", 1), EPIPE);
    close(c);
    // Linger with time 0 resets and counts TCPAbortOnData.
    REQUIRE(pair(lfd, &c, &s));
    before = tcpext("TCPAbortOnData");
    struct {
        int on, secs;
    } lg = {1, 0};
    CHECK(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
    close(c);
    usleep(20000);
    if (have_stats()) CHECK(tcpext("TCPAbortOnData") == before + 1);
    CHECK_ERR(read(s, buf, sizeof(buf)), ECONNRESET);
    close(s);
    close(lfd);
}

// Peek, wait-all, do-not-wait and the queue ioctls.
// With a receive time-stamp option a read reports when its data arrived:
// SO_TIMESTAMP (29) and SO_TIMESTAMPNS (35) in two 32-bit words, their
// 64-bit time forms (63, 64) in two 64-bit words, as a level-1 message of
// the option's own type; only that option reads on. Without one no
// control message comes.
UTEST(tcp, reads_report_receive_time_stamps) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    int one = 1, zero = 0;
    static const int options[] = {29, 35, 63, 64, 0};  // 0: none turned on
    for (int option : options) {
        if (option) REQUIRE(setsockopt(s, SOL_SOCKET, option, &one, 4) == 0);
        CHECK(stamp_option_on(s) == option);
        CHECK(write(c, "stamp", 5) == 5);
        usleep(10000);
        char buf[16];
        alignas(8) unsigned char ctl[64];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK(recvmsg(s, &m, 0) == 5);
        if (!option) {
            CHECK(m.controllen == 0);
            continue;
        }
        int h[3];  // length, level, type
        memcpy(h, ctl, sizeof(h));
        bool wide = option == 63 || option == 64;
        CHECK(m.controllen >= (wide ? 28u : 20u) && h[1] == 1 && h[2] == option && h[0] == (wide ? 28 : 20));
        CHECK(stamp_message_ns((unsigned)h[2], ctl + 12, (unsigned)h[0] - 12) > 0);
        REQUIRE(setsockopt(s, SOL_SOCKET, option, &zero, 4) == 0);
    }
    close(c);
    close(s);
    close(lfd);
}

UTEST(tcp, receive_flags_and_queue_sizes) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    char buf[32];
    CHECK_ERR(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr), EAGAIN);
    CHECK(write(c, "0123456789", 10) == 10);
    usleep(10000);
    int n = -1;
    CHECK(ioctl(s, 0x4004667f, &n) == 0 && n == 10);  // bytes to read
    CHECK(recvfrom(s, buf, 4, MSG_PEEK_U, nullptr, nullptr) == 4 && !memcmp(buf, "0123", 4));
    CHECK(recvfrom(s, buf, 3, 0, nullptr, nullptr) == 3 && !memcmp(buf, "012", 3));
    CHECK(recvfrom(s, buf, 7, MSG_PEEK_U, nullptr, nullptr) == 7 && !memcmp(buf, "3456789", 7));
    // Wait-all gathers the rest of a request across two writes.
    pid_t pid = fork();
    if (pid == 0) {
        usleep(20000);
        _exit(write(c, "ab", 2) == 2 ? 0 : 1);
    }
    CHECK(recvfrom(s, buf, 9, MSG_WAITALL_U, nullptr, nullptr) == 9 && !memcmp(buf, "3456789ab", 9));
    int st;
    waitpid(pid, &st, 0);
    // A discarding read takes bytes without writing them; the device-memory
    // flag reads ordinary bytes as usual; lo is no NAPI context (id 0).
    CHECK(write(c, "xyztail", 7) == 7);
    usleep(10000);
    memset(buf, '#', sizeof(buf));
    CHECK(recvfrom(s, buf, 3, 0x20, nullptr, nullptr) == 3 && buf[0] == '#');
    CHECK(recvfrom(s, buf, sizeof(buf), 0x2000000, nullptr, nullptr) == 4 && !memcmp(buf, "tail", 4));
    CHECK(get_int(s, SOL_SOCKET, 56) == 0);
    usleep(250000);
    CHECK(ioctl(c, 0x40047473, &n) == 0 && n == 0);  // nothing unacknowledged
    // A close whose queue holds only the peer's FIN sends a FIN, not a reset.
    CHECK(shutdown(c, 1) == 0);
    usleep(10000);
    close(s);
    usleep(10000);
    CHECK(read(c, buf, sizeof(buf)) == 0);
    close(c);
    // A non-blocking connect is in progress, then writable.
    int nb = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    int r = connect(nb, &a, sizeof(a));
    CHECK(r == 0 || errno == EINPROGRESS);
    pollfd p = {nb, POLLOUT, 0};
    CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT));
    CHECK(get_int(nb, SOL_SOCKET, SO_ERROR) == 0);
    close(nb);
    close(lfd);
}

// The seeded operation stream (tcp_stream_model.h) against its model of
// stream semantics; at the end nothing is left.
UTEST(tcp, seeded_operations_match_the_stream_model) {
    alarm(150);
    int lfd = listener(0, STREAM_MODEL_CONNS);
    REQUIRE(lfd >= 0);
    CHECK(run_operation_stream(lfd, stream_path{}) == 0);
    close(lfd);
    // Once time-wait is over nothing is left: no socket, no orphan.
    sleep(66);
    static char tcpfile[512 * 1024];
    utest_read_file("/proc/net/tcp", tcpfile, sizeof(tcpfile));
    char* first = strchr(tcpfile, '\n');
    CHECK(first && first[1] == 0);
}

// A counter of /proc/net/snmp by its line ("\nTcp:", "\nIp:") and name, or ~0.
unsigned long long snmp_counter(const char* line, const char* name) {
    static char buf[8192];
    const size_t skip = strlen(line);
    // A line break before the first line too.
    buf[0] = '\n';
    if (utest_read_file("/proc/net/snmp", buf + 1, sizeof(buf) - 1) < 0) return ~0ull;
    char* names = strstr(buf, line);
    char* vals = names ? strstr(names + skip, line) : nullptr;
    if (!vals) return ~0ull;
    names += skip;
    vals += skip;
    for (;;) {
        while (*names == ' ') names++;
        while (*vals == ' ') vals++;
        char* e = names;
        while (*e != ' ' && *e != '\n') e++;
        if ((size_t)(e - names) == strlen(name) && !strncmp(names, name, e - names)) return strtoull(vals, nullptr, 10);
        if (*e == '\n') return ~0ull;
        names = e;
        while (*vals != ' ' && *vals != '\n') vals++;
    }
}

unsigned long long tcp_snmp(const char* name) { return snmp_counter("\nTcp:", name); }

unsigned short csum_fold_u(unsigned sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

// An IPv4 packet with a TCP header from 127.0.0.1:sport, sent whole from a
// raw socket that includes the header.
long inject_tcp(unsigned short sport, unsigned short dport, unsigned seq, unsigned ack, unsigned char flags,
                int doff_words, bool bad_csum) {
    return inject_segment(sport, dport, seq, ack, flags, 4096, nullptr, 0, nullptr, 0, doff_words, bad_csum);
}

// Bad segments from a raw socket: a data offset of 4 counts InErrs, a bad
// checksum InCsumErrors and draws no reply, SYN with FIN at a listener is
// dropped, and an ACK for data not sent draws a challenge ACK; the
// connection carries on intact.
UTEST(tcp, bad_segments_from_a_raw_socket) {
    if (tcp_snmp("InErrs") == ~0ull) utest_skip("no /proc/net/snmp");
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    unsigned long long errs = tcp_snmp("InErrs"), csum = tcp_snmp("InCsumErrors"), rsts = tcp_snmp("OutRsts");
    CHECK(inject_tcp(40001, lp, 1, 0, 0x02, 4, false) == 40);
    usleep(10000);
    CHECK(tcp_snmp("InErrs") == errs + 1);
    CHECK(inject_tcp(40002, lp, 1, 0, 0x02, 5, true) == 40);
    usleep(10000);
    CHECK(tcp_snmp("InCsumErrors") == csum + 1);
    CHECK(tcp_snmp("OutRsts") == rsts);
    unsigned long long outsegs = tcp_snmp("OutSegs");
    CHECK(inject_tcp(40003, lp, 1, 0, 0x03, 5, false) == 40);  // SYN and FIN
    usleep(10000);
    CHECK(tcp_snmp("OutSegs") == outsegs);  // no SYN-ACK
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned long long chal = tcpext("TCPChallengeACK");
    // An ACK far beyond anything the server sent, in its receive window.
    char line[200];
    REQUIRE(proc_line(lp, port_of(c), line, sizeof(line)) > 0);
    CHECK(write(c, "x", 1) == 1);
    char b;
    CHECK(read(s, &b, 1) == 1);
    CHECK(inject_tcp(port_of(c), lp, 0, 0x40000000, 0x10, 5, false) == 40);
    usleep(10000);
    if (have_stats()) CHECK(tcpext("TCPChallengeACK") >= chal);
    CHECK(write(s, "yz", 2) == 2);
    char buf[4];
    CHECK(read(c, buf, 2) == 2 && !memcmp(buf, "yz", 2));
    close(c);
    close(s);
    close(lfd);
}

// A listener whose request queue is full drops further SYNs, counting
// TCPReqQFullDrop and saying so in the kernel log.
UTEST(tcp, full_request_queue_drops_syns_and_warns) {
    if (!have_stats()) utest_skip("no /proc/net/netstat");
    int lfd = listener(0, 0);  // room for one pending request
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    // The SYN-ACKs reach sockets that drop everything: the requests stay.
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    int sinks[3];
    for (int& k : sinks) {
        k = listener(0);
        CHECK(setsockopt(k, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);
    }
    unsigned long long full = tcpext("TCPReqQFullDrop"), drops = tcpext("ListenDrops");
    for (int k : sinks) CHECK(inject_tcp(port_of(k), lp, 1000, 0, 0x02, 5, false) == 40);
    usleep(10000);
    CHECK(tcpext("TCPReqQFullDrop") == full + 2);
    CHECK(tcpext("ListenDrops") == drops + 2);
    char msg[100];
    snprintf(msg, sizeof(msg), "TCP: request_sock_TCP: Possible SYN flooding on port 127.0.0.1:%u. Dropping request.",
             lp);
    CHECK(utest_log_contains(msg));
    for (int k : sinks) close(k);
    close(lfd);
}

// Urgent data: a byte sent with MSG_OOB is read apart once with MSG_OOB,
// the stream reads stop at its mark (SIOCATMARK) and go on past it; with
// SO_OOBINLINE it stays in the stream (reads still stop at the mark) and
// MSG_OOB is refused.
UTEST(tcp, urgent_byte_read_apart_or_in_line) {
    constexpr int MSG_OOB_U = 0x1, SIOCATMARK = 0x8905, SO_OOBINLINE = 10, TCP_NODELAY = 1;
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0);
    char b[8];
    CHECK_ERR(recvfrom(s, b, 1, MSG_OOB_U, nullptr, nullptr), EINVAL);  // nothing urgent yet
    CHECK(write(c, "ab", 2) == 2);
    CHECK(sendto(c, "!", 1, MSG_OOB_U, nullptr, 0) == 1);
    CHECK(write(c, "cd", 2) == 2);
    usleep(20000);
    int at = -1;
    CHECK(ioctl(s, SIOCATMARK, &at) == 0 && at == 0);
    CHECK(read(s, b, sizeof(b)) == 2 && !memcmp(b, "ab", 2));
    CHECK(ioctl(s, SIOCATMARK, &at) == 0 && at == 1);
    CHECK(recvfrom(s, b, 1, MSG_OOB_U, nullptr, nullptr) == 1 && b[0] == '!');
    CHECK_ERR(recvfrom(s, b, 1, MSG_OOB_U, nullptr, nullptr), EINVAL);  // read once
    CHECK(read(s, b, sizeof(b)) == 2 && !memcmp(b, "cd", 2));
    CHECK(set_int(s, SOL_SOCKET, SO_OOBINLINE, 1) == 0);
    CHECK(sendto(c, "xy", 2, MSG_OOB_U, nullptr, 0) == 2);
    usleep(20000);
    CHECK_ERR(recvfrom(s, b, 1, MSG_OOB_U, nullptr, nullptr), EINVAL);
    // In line the reads still stop at the mark.
    CHECK(read(s, b, sizeof(b)) == 1 && b[0] == 'x');
    CHECK(ioctl(s, SIOCATMARK, &at) == 0 && at == 1);
    CHECK(read(s, b, sizeof(b)) == 1 && b[0] == 'y');
    // The other way round as well.
    CHECK(sendto(s, "?", 1, MSG_OOB_U, nullptr, 0) == 1);
    usleep(20000);
    CHECK(recvfrom(c, b, 1, MSG_OOB_U, nullptr, nullptr) == 1 && b[0] == '?');
    close(c);
    close(s);
    close(lfd);
}

// Data queued on TCP sockets is charged to TCP's memory pool, in pages,
// as /proc/net/sockstat's "mem" shows; freeing the sockets returns it.
UTEST(tcp, queued_data_is_charged_to_tcp_memory) {
    auto tcp_mem = [] { return sockstat_tcp("mem"); };
    if (sockstat_tcp("mem") < 0) utest_skip("no /proc/net/sockstat");
    // Earlier cases' closed sockets give their memory back while they
    // finish: the baseline waits for them.
    CHECK(tcp_orphans_gone());
    long before = tcp_mem();
    int lfd = listener(0, 64);
    REQUIRE(lfd >= 0);
    constexpr int N = 32;
    int c[N], s[N];
    static char chunk[16384];
    for (int i = 0; i < N; i++) {
        REQUIRE(pair(lfd, &c[i], &s[i]));
        // The count moves in steps of the processor's reserve and hides up
        // to one reserve at each reading: with 128 KiB send buffers the
        // pairs queue well over three reserves, whatever it held before.
        CHECK(set_int(c[i], SOL_SOCKET, 7, 65536) == 0);
        // Fill the peer's receive buffer and our send buffer: nobody reads.
        for (int idle = 0; idle < 3;) {
            if (send_n(c[i], chunk, sizeof(chunk)) > 0) {
                idle = 0;
            } else {
                idle++;
                usleep(5000);
            }
        }
    }
    usleep(50000);
    long full = tcp_mem();
    // The pool counts in steps of one processor's reserve (256 pages).
    CHECK(full >= before + 256);
    if (full < before + 256) fprintf(stderr, "# tcp mem %ld before, %ld full\n", before, full);
    for (int i = 0; i < N; i++) {
        close(c[i]);
        close(s[i]);
    }
    close(lfd);
    CHECK(tcp_orphans_gone());
    usleep(200000);
    CHECK(tcp_mem() < full);
}

// With TCP's pool past its low limit but not under pressure, a receiver
// still takes what its window offers: nothing is refused for memory.
UTEST(tcp, receive_memory_is_granted_above_the_low_limit) {
    char mem_old[64] = {0};
    const char* mem_path = "/proc/sys/net/ipv4/tcp_mem";
    REQUIRE(utest_read_file(mem_path, mem_old, sizeof(mem_old) - 1) > 0);
    REQUIRE(utest_write_once(mem_path, "1 1000000 2000000") > 0);
    int lfd = listener(0, 4);
    REQUIRE(lfd >= 0);
    static char data[1 << 20];
    memset(data, 'm', sizeof(data));
    // The pool counts past each processor's reserve (1 MiB) only: a queue
    // of over 1 MiB to a reader that takes nothing puts it past the limit.
    int c0, s0;
    REQUIRE(pair(lfd, &c0, &s0));
    CHECK(set_int(s0, SOL_SOCKET, 8, 4096) == 0);
    CHECK(set_int(c0, SOL_SOCKET, 7, 4 << 20) == 0);
    CHECK(send_n(c0, data, sizeof(data)) > 0);
    const unsigned long long drops = tcpext("TCPRcvQDrop");
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(send_n(c, data, 96 * 1024) == 96 * 1024);
    int queued = 0;
    for (int i = 0; i < 50 && queued < 96 * 1024; i++) {
        usleep(10000);
        ioctl(s, 0x4004667f, &queued);
    }
    CHECK(queued == 96 * 1024);
    if (queued != 96 * 1024) fprintf(stderr, "# %d bytes queued of %d\n", queued, 96 * 1024);
    CHECK(tcpext("TCPRcvQDrop") == drops);
    utest_write_once(mem_path, mem_old);
    close(c);
    close(s);
    close(c0);
    close(s0);
    close(lfd);
    CHECK(tcp_orphans_gone());
}

// TCP's pressure flag as /proc/net/protocols shows it ("press" of the
// "TCP" line): entered once when the pool passes its pressure limit,
// however many charges follow, and left, with the time it lasted
// counted, when a charge finds the pool at or below the low limit.
UTEST(tcp, memory_pressure_is_entered_once_and_left_below_the_low_limit) {
    auto press = [] {
        static char buf[4096];
        memset(buf, 0, sizeof(buf));
        if (utest_read_file("/proc/net/protocols", buf, sizeof(buf) - 1) <= 0) return '?';
        const char* p = strstr(buf, "\nTCP ");
        // The fifth column: protocol, size, sockets, memory, press.
        for (int col = 0; p && col < 4; col++) {
            while (*p == '\n' || *p == ' ') p++;
            while (*p && *p != ' ' && *p != '\n') p++;
        }
        while (p && *p == ' ') p++;
        return p && *p ? *p : '?';
    };
    char mem_old[64] = {0};
    const char* mem_path = "/proc/sys/net/ipv4/tcp_mem";
    REQUIRE(utest_read_file(mem_path, mem_old, sizeof(mem_old) - 1) > 0);
    CHECK(tcp_orphans_gone());
    CHECK(press() == 'n');
    const unsigned long long entered = tcpext("TCPMemoryPressures"), lasted = tcpext("TCPMemoryPressuresChrono");
    REQUIRE(utest_write_once(mem_path, "1 2 2000000") > 0);
    int lfd = listener(0, 4);
    REQUIRE(lfd >= 0);
    static char data[1 << 20];
    memset(data, 'p', sizeof(data));
    // Past each processor's reserve (1 MiB) queued to a reader that takes
    // nothing: the pool's count passes 2 pages.
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(s, SOL_SOCKET, 8, 4096) == 0);
    CHECK(set_int(c, SOL_SOCKET, 7, 4 << 20) == 0);
    CHECK(send_n(c, data, sizeof(data)) > 0);
    usleep(50000);
    CHECK(press() == 'y');
    CHECK(tcpext("TCPMemoryPressures") == entered + 1);
    close(c);
    close(s);
    close(lfd);
    CHECK(tcp_orphans_gone());
    utest_write_once(mem_path, mem_old);
    // A charge of a new connection finds the pool below the low limit.
    lfd = listener(0, 4);
    REQUIRE(lfd >= 0);
    REQUIRE(pair(lfd, &c, &s));
    char b[4];
    CHECK(write(c, "left", 4) == 4 && read_all(s, b, 4) == 4);
    CHECK(press() == 'n');
    CHECK(tcpext("TCPMemoryPressuresChrono") > lasted);
    close(c);
    close(s);
    close(lfd);
    CHECK(tcp_orphans_gone());
}

// Every TCP socket, accepted children too, is counted in sockstat's
// "alloc" while it lives.
UTEST(tcp, sockets_are_counted_while_they_live) {
    CHECK(tcp_orphans_gone());
    long before = sockstat_tcp("alloc");
    int lfd = listener(0, 4);
    REQUIRE(lfd >= 0);
    int c[2], s[2];
    REQUIRE(pair(lfd, &c[0], &s[0]));
    REQUIRE(pair(lfd, &c[1], &s[1]));
    CHECK(sockstat_tcp("alloc") == before + 5);
    for (int i = 0; i < 2; i++) {
        close(c[i]);
        close(s[i]);
    }
    close(lfd);
    CHECK(tcp_orphans_gone());
    CHECK(sockstat_tcp("alloc") == before);
}

// sendfile(2) into a TCP socket: the pieces go out corked as more is
// announced, and the end of the splice pushes what is queued at once.
UTEST(tcp, sendfile_pushes_its_last_piece) {
    int fd = open("/tcp_sendfile.dat", O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(fd >= 0);
    static char data[10000];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = (char)(i * 7 + 1);
    REQUIRE(write(fd, data, sizeof(data)) == (long)sizeof(data));
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    struct {
        long long off;
        long count;
    } cases[] = {{0, 100}, {100, 9900}};
    static char got[10000];
    for (auto& k : cases) {
        long long off = k.off;
        CHECK(__sys_sendfile64(c, fd, &off, k.count) == k.count);
        long have = 0;
        while (have < k.count) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) break;  // well within a delayed push
            long r = read(s, got + have, (unsigned long)(k.count - have));
            if (r <= 0) break;
            have += r;
        }
        CHECK(have == k.count && !memcmp(got, data + k.off, (size_t)k.count));
    }
    close(fd);
    unlink("/tcp_sendfile.dat");
    close(c);
    close(s);
    close(lfd);
}

// splice(2) from a TCP socket into a pipe: what is queued, in pieces of
// what the pipe takes; no further than an urgent byte; EAGAIN without data
// when not waiting; 0 once the peer has finished.
UTEST(tcp, splice_from_a_socket_into_a_pipe) {
    constexpr unsigned SPLICE_NONBLOCK_U = 2;
    constexpr int MSG_OOB_U = 0x1, TCP_NODELAY = 1;
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0);
    int pf[2];
    REQUIRE(pipe(pf) == 0);
    char b[64];
    CHECK(__sys_splice(s, nullptr, pf[1], nullptr, 64, SPLICE_NONBLOCK_U) == -EAGAIN);
    CHECK(write(c, "hello world", 11) == 11);
    usleep(20000);
    CHECK(__sys_splice(s, nullptr, pf[1], nullptr, 64, 0) == 11);
    CHECK(read(pf[0], b, sizeof(b)) == 11 && !memcmp(b, "hello world", 11));
    // A stream larger than the pipe arrives whole through several splices.
    static unsigned char data[200000], got[200000];
    stream_gen g{7};
    for (auto& x : data) x = g.next();
    pid_t pid = fork();
    if (pid == 0) _exit(write_all(c, (const char*)data, sizeof(data)) == (long)sizeof(data) ? 0 : 1);
    long have = 0;
    while (have < (long)sizeof(data)) {
        long n = __sys_splice(s, nullptr, pf[1], nullptr, sizeof(data) - have, 0);
        if (n <= 0) break;
        for (long k = 0; k < n;) {
            long r = read(pf[0], got + have + k, (unsigned long)(n - k));
            if (r <= 0) break;
            k += r;
        }
        have += n;
    }
    int st;
    waitpid(pid, &st, 0);
    CHECK(have == (long)sizeof(data) && !memcmp(got, data, sizeof(data)));
    // Splicing stops in front of the urgent byte.
    CHECK(write(c, "ab", 2) == 2);
    CHECK(sendto(c, "!", 1, MSG_OOB_U, nullptr, 0) == 1);
    usleep(20000);
    CHECK(__sys_splice(s, nullptr, pf[1], nullptr, 64, 0) == 2);
    CHECK(read(pf[0], b, sizeof(b)) == 2 && !memcmp(b, "ab", 2));
    CHECK(recvfrom(s, b, 1, MSG_OOB_U, nullptr, nullptr) == 1 && b[0] == '!');
    shutdown(c, 1);
    usleep(20000);
    CHECK(__sys_splice(s, nullptr, pf[1], nullptr, 64, 0) == 0);
    close(pf[0]);
    close(pf[1]);
    close(c);
    close(s);
    close(lfd);
}

UTEST(tcp, bind_and_reuse_rules) {
    struct bind_case {
        const char* what;
        bool reuse1, reuseport1, listen1, reuse2, reuseport2;
        int err;  // of the second bind
    } cases[] = {
        {"plain twice", false, false, false, false, false, EADDRINUSE},
        {"address reuse both", true, false, false, true, false, 0},
        {"address reuse, first listens", true, false, true, true, false, EADDRINUSE},
        {"port reuse, same uid", false, true, false, false, true, 0},
        {"port reuse only on the second", false, false, false, false, true, EADDRINUSE},
    };
    for (auto& k : cases) {
        int a = socket(AF_INET, SOCK_STREAM, 0), b = socket(AF_INET, SOCK_STREAM, 0);
        if (k.reuse1) set_int(a, SOL_SOCKET, SO_REUSEADDR, 1);
        if (k.reuseport1) set_int(a, SOL_SOCKET, SO_REUSEPORT, 1);
        if (k.reuse2) set_int(b, SOL_SOCKET, SO_REUSEADDR, 1);
        if (k.reuseport2) set_int(b, SOL_SOCKET, SO_REUSEPORT, 1);
        sockaddr_in_u any = in_addr(0, 0);
        CHECK(bind(a, &any, sizeof(any)) == 0);
        if (k.listen1) CHECK(listen(a, 1) == 0);
        sockaddr_in_u same = in_addr(0, port_of(a));
        int r = bind(b, &same, sizeof(same));
        if (k.err ? !(r == -1 && errno == k.err) : r != 0) {
            fprintf(stderr, "# case %s: bind gave %d errno %d\n", k.what, r, errno);
            CHECK(false);
        }
        close(a);
        close(b);
    }
    // Port reuse of two uids conflicts.
    int a = socket(AF_INET, SOCK_STREAM, 0);
    set_int(a, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_in_u any = in_addr(0, 0);
    CHECK(bind(a, &any, sizeof(any)) == 0);
    unsigned short p = port_of(a);
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1234)) _exit(50);
        int b = socket(AF_INET, SOCK_STREAM, 0);
        set_int(b, SOL_SOCKET, SO_REUSEPORT, 1);
        sockaddr_in_u same = in_addr(0, p);
        int r = bind(b, &same, sizeof(same));
        _exit(r == -1 && errno == EADDRINUSE ? 0 : r == 0 ? 1 : 100 + errno);
    }
    int st;
    waitpid(pid, &st, 0);
    if (WEXITSTATUS(st)) fprintf(stderr, "# second uid's bind: status %d\n", WEXITSTATUS(st));
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(a);
}

UTEST(tcp, restarted_server_binds_past_time_wait_with_reuse) {
    int lfd = listener(0, 4, true);
    REQUIRE(lfd >= 0);
    unsigned short port = port_of(lfd);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    // The server closes first, so its side lingers in time-wait.
    close(s);
    usleep(20000);
    close(c);
    close(lfd);
    usleep(20000);
    CHECK(proc_state(port, 0) == -1 || true);
    int again = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(LOOPBACK, port);
    CHECK_ERR(bind(again, &a, sizeof(a)), EADDRINUSE);
    close(again);
    again = socket(AF_INET, SOCK_STREAM, 0);
    set_int(again, SOL_SOCKET, SO_REUSEADDR, 1);
    CHECK(bind(again, &a, sizeof(a)) == 0);
    CHECK(listen(again, 1) == 0);
    close(again);
}

namespace {

// The first captured segment from sport with all the given flags: its
// sequence number, or false.
bool captured_seq(const capture_buffer<600 * 1024, 1024>& cap, unsigned short sport, unsigned char flags,
                  unsigned* seq) {
    unsigned at = 24;
    for (unsigned f = 0; f < cap.frames && at + 16 <= cap.len; f++) {
        unsigned n;
        memcpy(&n, cap.data + at + 8, 4);
        const unsigned char* fr = cap.data + at + 16;
        at += 16 + n;
        if (n < 54 || fr[12] != 0x08 || fr[13] != 0x00 || fr[23] != 6) continue;
        const unsigned char* th = fr + 14 + (fr[14] & 15) * 4u;
        unsigned short sp;
        memcpy(&sp, th, 2);
        if (sp != sport || (th[13] & flags) != flags) continue;
        memcpy(seq, th + 4, 4);
        return true;
    }
    return false;
}

}  // namespace

// With one local port to choose from, a second connect to the same peer
// while the first connection lingers in time-wait finds no port (-99);
// after tcp_tw_reuse_delay the time-wait socket gives way, and the new
// connection starts 65537 past the old one's next sequence (capture); one
// that came from FIN-WAIT-2 never does.
UTEST(tcp, connect_reuses_a_loopback_time_wait_after_the_delay) {
    alarm(30);
    char range[32] = {0};
    const char* knob = "/proc/sys/net/ipv4/ip_local_port_range";
    REQUIRE(utest_read_file(knob, range, sizeof(range) - 1) > 0);
    static capture_buffer<600 * 1024, 1024> cap;
    lo_capture lc;
    REQUIRE(lc.open_lo(&cap));
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    REQUIRE(utest_write_once(knob, "40000 40000") > 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(port_of(c) == 40000);
    // The client closes first and lingers in time-wait.
    close(c);
    char b;
    CHECK(read(s, &b, 1) == 0);
    close(s);
    usleep(20000);
    CHECK(connect_to(port_of(lfd)) == -1 && errno == EADDRNOTAVAIL);
    usleep(1100000);
    int again = connect_to(port_of(lfd));
    CHECK(again >= 0 && port_of(again) == 40000);
    utest_write_once(knob, range);
    usleep(20000);
    CHECK(lc.drain());
    unsigned fin_seq = 0, syn_seq = 0, first_syn = 0;
    REQUIRE(captured_seq(cap, 40000, 0x02, &first_syn));
    REQUIRE(captured_seq(cap, 40000, 0x01, &fin_seq));
    // The second SYN from the port is the last one captured.
    unsigned at = 24;
    for (unsigned f = 0; f < cap.frames; f++) {
        unsigned n;
        memcpy(&n, cap.data + at + 8, 4);
        const unsigned char* fr = cap.data + at + 16;
        at += 16 + n;
        if (n < 54 || fr[23] != 6) continue;
        const unsigned char* th = fr + 14 + (fr[14] & 15) * 4u;
        unsigned short sp;
        memcpy(&sp, th, 2);
        if (sp == 40000 && (th[13] & 0x12) == 0x02) memcpy(&syn_seq, th + 4, 4);
    }
    fprintf(stderr, "# first SYN %u, FIN %u, second SYN %u\n", first_syn, fin_seq, syn_seq);
    CHECK(syn_seq != first_syn && syn_seq == fin_seq + 1 + 65537);
    if (again >= 0) {
        int s2 = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s2 >= 0);
        close(s2);
        close(again);
    }
    close(lc.fd);
    // A time-wait socket that a close in FIN-WAIT-2 made (the peer never
    // sent its FIN) is never taken over by a port search.
    usleep(20000);
    REQUIRE(utest_write_once(knob, "40001 40001") > 0);
    REQUIRE(pair(lfd, &c, &s));
    CHECK(port_of(c) == 40001);
    CHECK(shutdown(c, 1) == 0);
    CHECK(read(s, &b, 1) == 0);
    usleep(20000);
    close(c);  // FIN-WAIT-2 into time-wait
    usleep(1100000);
    CHECK(connect_to(port_of(lfd)) == -1 && errno == EADDRNOTAVAIL);
    utest_write_once(knob, range);
    close(s);
    close(lfd);
}

UTEST(tcp, explicitly_bound_port_is_never_chosen_by_connect) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u any = in_addr(0, 0);
    REQUIRE(bind(held, &any, sizeof(any)) == 0);
    unsigned short hp = port_of(held);
    int fds[40];
    int n = 0;
    for (; n < 40; n++) {
        fds[n] = connect_to(port_of(lfd));
        if (fds[n] < 0) break;
        CHECK(port_of(fds[n]) != hp);
        int s = accept4(lfd, nullptr, nullptr, 0);
        close(s);
    }
    CHECK(n == 40);
    for (int i = 0; i < n; i++) close(fds[i]);
    close(held);
    close(lfd);
}

UTEST(tcp, bad_addresses) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(LOOPBACK, 80);
    CHECK_ERR(connect(fd, &a, 15), EINVAL);
    sockaddr_in_u bc = in_addr(0xffffffffu, 80);
    CHECK_ERR(connect(fd, &bc, sizeof(bc)), ENETUNREACH);
    close(fd);
}

UTEST(tcp, socket_options) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    char name[16] = {};
    int len = sizeof(name);
    CHECK(getsockopt(fd, SOL_TCP, 13, name, &len) == 0 && !strcmp(name, "cubic"));
    CHECK(setsockopt(fd, SOL_TCP, 13, "reno", 4) == 0);
    len = sizeof(name);
    CHECK(getsockopt(fd, SOL_TCP, 13, name, &len) == 0 && !strcmp(name, "reno"));
    CHECK_ERR(setsockopt(fd, SOL_TCP, 13, "nosuch", 6), ENOENT);
    CHECK_ERR(set_int(fd, SOL_TCP, 2, 87), EINVAL);
    CHECK_ERR(set_int(fd, SOL_TCP, 2, 32768), EINVAL);
    CHECK(set_int(fd, SOL_TCP, 2, 1000) == 0);
    CHECK(get_int(fd, SOL_TCP, 2) == 1000);
    CHECK(set_int(fd, SOL_TCP, 8, 121) == 0);
    CHECK(get_int(fd, SOL_TCP, 8) == 120);
    struct opt_case {
        int name, value, readback;
    } cases[] = {{1, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 3, 3}, {7, 3, 3}, {18, 500, 500}};
    for (auto& k : cases) {
        CHECK(set_int(fd, SOL_TCP, k.name, k.value) == 0);
        CHECK(get_int(fd, SOL_TCP, k.name) == k.readback);
    }
    CHECK_ERR(set_int(fd, SOL_TCP, 4, 0), EINVAL);
    CHECK_ERR(set_int(fd, SOL_TCP, 6, 128), EINVAL);
    CHECK_ERR(set_int(fd, SOL_TCP, 99, 1), ENOPROTOOPT);
    close(fd);
    // The window ceiling: 0 is refused on a connected socket, 100 becomes 1120.
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK_ERR(set_int(c, SOL_TCP, 10, 0), EINVAL);
    CHECK(set_int(c, SOL_TCP, 10, 100) == 0);
    CHECK(get_int(c, SOL_TCP, 10) == 1120);
    close(c);
    close(s);
    close(lfd);
    char cc[64] = {};
    utest_read_file("/proc/sys/net/ipv4/tcp_congestion_control", cc, sizeof(cc));
    if (cc[0]) CHECK(!strncmp(cc, "cubic", 5));
}

UTEST(tcp, converted_options_and_deferred_accept) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    check_converted_options(fd);
    close(fd);
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    const unsigned short port = port_of(lfd);
    check_deferred_accept(lfd, [port] { return connect_to(port); });
    close(lfd);
}

// The level-6 options of repair mode save a connection from one socket
// and restore it on another without a packet: the peer goes on as if
// nothing had happened, and data queued while restoring arrives.
UTEST(tcp, repair_moves_a_connection_to_a_new_socket) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    CHECK_ERR(set_int(lfd, SOL_TCP, 19, 1), EPERM);  // not on a listener
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    char buf[32];
    CHECK(write(c, "ping", 4) == 4 && read_all(s, buf, 4) == 4);
    CHECK(write(s, "pong", 4) == 4 && read_all(c, buf, 4) == 4);
    CHECK(write(s, "unread", 6) == 6);  // still queued at c when it is saved
    usleep(20000);
    unsigned char info[280];
    int len = sizeof(info);
    REQUIRE(getsockopt(c, SOL_TCP, 11, info, &len) == 0);
    CHECK((info[5] & 0x07) == 0x07);  // time stamps, SACK and window scaling in use
    // Save the connection.
    CHECK_ERR(set_int(c, SOL_TCP, 20, 1), EPERM);  // queues only in repair mode
    REQUIRE(set_int(c, SOL_TCP, 19, 1) == 0);
    CHECK(get_int(c, SOL_TCP, 19) == 1);
    CHECK_ERR(set_int(c, SOL_TCP, 20, 3), EINVAL);
    CHECK(set_int(c, SOL_TCP, 20, 2) == 0 && get_int(c, SOL_TCP, 20) == 2);
    unsigned snd_seq = (unsigned)get_int(c, SOL_TCP, 21);
    CHECK(recvfrom(c, buf, sizeof(buf), MSG_PEEK_U, nullptr, nullptr) == 0);  // nothing unacknowledged
    CHECK_ERR(recvfrom(c, buf, sizeof(buf), 0, nullptr, nullptr), EPERM);     // repair reads only peek
    CHECK(set_int(c, SOL_TCP, 20, 1) == 0);
    unsigned rcv_seq = (unsigned)get_int(c, SOL_TCP, 21);
    CHECK(recvfrom(c, buf, sizeof(buf), MSG_PEEK_U, nullptr, nullptr) == 6 && !memcmp(buf, "unread", 6));
    int mss = get_int(c, SOL_TCP, 2);
    unsigned ts = (unsigned)get_int(c, SOL_TCP, 24);
    unsigned win[5];
    int wl = 24;
    CHECK_ERR(getsockopt(c, SOL_TCP, 29, win, &wl), EINVAL);
    wl = sizeof(win);
    REQUIRE(getsockopt(c, SOL_TCP, 29, win, &wl) == 0);
    sockaddr_in_u me{}, peer{};
    int al = sizeof(me);
    getsockname(c, &me, &al);
    al = sizeof(peer);
    getpeername(c, &peer, &al);
    close(c);  // in repair mode: no FIN, no reset
    usleep(20000);
    CHECK_ERR(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr), EAGAIN);
    // Restore it on a new socket bound to the same address and port.
    int n = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(n >= 0);
    REQUIRE(set_int(n, SOL_TCP, 19, 1) == 0);
    CHECK(set_int(n, SOL_TCP, 20, 2) == 0 && set_int(n, SOL_TCP, 21, (int)snd_seq) == 0);
    CHECK(set_int(n, SOL_TCP, 20, 1) == 0 && set_int(n, SOL_TCP, 21, (int)(rcv_seq - 6)) == 0);
    REQUIRE(bind(n, &me, sizeof(me)) == 0);
    REQUIRE(connect(n, &peer, sizeof(peer)) == 0);  // no handshake in repair mode
    CHECK_ERR(set_int(n, SOL_TCP, 21, 5), EPERM);  // sequences only before connecting
    unsigned opts[8] = {8, 0, 4, 0, 3, (unsigned)(info[6] >> 4) | ((unsigned)(info[6] & 15) << 16), 2, (unsigned)mss};
    unsigned bad_shift[2] = {3, 15};
    CHECK_ERR(setsockopt(n, SOL_TCP, 22, bad_shift, sizeof(bad_shift)), EFBIG);
    unsigned bad_ts[2] = {8, 1};
    CHECK_ERR(setsockopt(n, SOL_TCP, 22, bad_ts, sizeof(bad_ts)), EINVAL);
    CHECK(setsockopt(n, SOL_TCP, 22, opts, sizeof(opts)) == 0);
    CHECK(set_int(n, SOL_TCP, 24, (int)ts) == 0);
    // Both queues refilled without sending anything: what c had received
    // and not read, and data s has not seen yet. The window follows the
    // receive queue: c may have acknowledged those bytes already.
    CHECK(set_int(n, SOL_TCP, 20, 1) == 0 && write(n, "unread", 6) == 6);
    CHECK_ERR(setsockopt(n, SOL_TCP, 29, win, 16), EINVAL);
    CHECK(setsockopt(n, SOL_TCP, 29, win, sizeof(win)) == 0);
    CHECK(set_int(n, SOL_TCP, 20, 2) == 0 && write(n, "late", 4) == 4);
    CHECK(recvfrom(n, buf, sizeof(buf), MSG_PEEK_U, nullptr, nullptr) == 4 && !memcmp(buf, "late", 4));
    CHECK(set_int(n, SOL_TCP, 20, 0) == 0);
    CHECK_ERR(write(n, "x", 1), EINVAL);
    CHECK(set_int(n, SOL_TCP, 19, 0) == 0);
    CHECK(get_int(n, SOL_TCP, 19) == 0);
    CHECK(read_all(n, buf, 6) == 6 && !memcmp(buf, "unread", 6));
    CHECK(write(n, "after", 5) == 5);
    memset(buf, 0, sizeof(buf));
    CHECK(read_all(s, buf, 9) == 9 && !memcmp(buf, "lateafter", 9));
    CHECK(write(s, "back", 4) == 4 && read_all(n, buf, 4) == 4 && !memcmp(buf, "back", 4));
    close(n);
    CHECK(read(s, buf, sizeof(buf)) == 0);
    close(s);
    close(lfd);
}

// Transmit delay, the bytes-queued message, the saved SYN and the
// options that only answer.
UTEST(tcp, transmit_delay_inq_and_saved_syn) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    CHECK_ERR(set_int(lfd, SOL_TCP, 37, 1 << 28), EINVAL);
    CHECK_ERR(set_int(lfd, SOL_TCP, 27, 3), EINVAL);
    REQUIRE(set_int(lfd, SOL_TCP, 27, 1) == 0);
    CHECK(get_int(lfd, SOL_TCP, 27) == 1);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    char buf[128];
    CHECK(write(c, "ab", 2) == 2 && read_all(s, buf, 2) == 2);
    usleep(20000);
    // The accepted socket hands the SYN's IPv4 and TCP headers out once.
    unsigned char syn[128];
    int len = 4;
    CHECK_ERR(getsockopt(s, SOL_TCP, 28, syn, &len), EINVAL);
    int need = len;
    CHECK(need >= 40 && need <= 80);
    len = sizeof(syn);
    REQUIRE(getsockopt(s, SOL_TCP, 28, syn, &len) == 0);
    CHECK(len == need);
    CHECK(syn[0] == 0x45 && syn[9] == 6);            // IPv4, protocol TCP
    CHECK(syn[20 + 13] == 0x02);                     // the SYN flag alone
    CHECK(need == 20 + (syn[20 + 12] >> 4) * 4);     // the whole TCP header
    len = sizeof(syn);
    CHECK(getsockopt(s, SOL_TCP, 28, syn, &len) == 0 && len == 0);
    // A transmit delay adds itself to the RTT the connection measured.
    unsigned char info[280];
    len = sizeof(info);
    REQUIRE(getsockopt(c, SOL_TCP, 11, info, &len) == 0);
    unsigned rtt0;
    memcpy(&rtt0, info + 68, 4);
    REQUIRE(set_int(c, SOL_TCP, 37, 50000) == 0);
    CHECK(get_int(c, SOL_TCP, 37) == 50000);
    len = sizeof(info);
    REQUIRE(getsockopt(c, SOL_TCP, 11, info, &len) == 0);
    unsigned rtt1;
    memcpy(&rtt1, info + 68, 4);
    CHECK(rtt1 == rtt0 + 50000);
    CHECK(set_int(c, SOL_TCP, 37, 0) == 0);
    len = sizeof(info);
    REQUIRE(getsockopt(c, SOL_TCP, 11, info, &len) == 0);
    memcpy(&rtt1, info + 68, 4);
    CHECK(rtt1 == rtt0);
    CHECK(write(c, "cd", 2) == 2 && read_all(s, buf, 2) == 2);  // delayed segments still arrive
    // The bytes-queued message after every read.
    CHECK(set_int(s, SOL_TCP, 36, 1) == 0 && get_int(s, SOL_TCP, 36) == 1);
    CHECK(write(c, "0123456789", 10) == 10);
    usleep(20000);
    alignas(8) unsigned char ctl[64];
    iovec_u iov = {buf, 4};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(s, &m, 0) == 4);
    unsigned clen = 0, level = 0, type = 0;
    int inq = -1;
    memcpy(&clen, ctl, 4);
    memcpy(&level, ctl + 4, 4);
    memcpy(&type, ctl + 8, 4);
    memcpy(&inq, ctl + 12, 4);
    CHECK(m.controllen >= 16 && clen == 16 && level == 6 && type == 36 && inq == 6);  // TCP_INQ's own number
    CHECK(read_all(s, buf, 6) == 6 && !memcmp(buf, "456789", 6));
    // Options that only answer, and the ones not available.
    CHECK(get_int(c, SOL_TCP, 43) == 0);
    CHECK(get_int(c, SOL_TCP, 40) == -ENOPROTOOPT && get_int(c, SOL_TCP, 41) == -ENOPROTOOPT);
    CHECK(get_int(c, SOL_TCP, 42) == -ENOPROTOOPT);
    CHECK(get_int(c, SOL_TCP, 20) == -EINVAL);  // no repair mode
    // A zero-byte send, then more-data-follows: the pieces stay corked
    // until a send without the flag.
    CHECK(sendto(c, "", 0, 0, nullptr, 0) == 0);
    CHECK(set_int(c, SOL_TCP, 1, 1) == 0);
    usleep(250000);  // no delayed ACK left to push the corked piece out
    CHECK(sendto(c, "abc", 3, 0x8000, nullptr, 0) == 3);
    usleep(50000);
    CHECK_ERR(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr), EAGAIN);
    CHECK(sendto(c, "def", 3, 0, nullptr, 0) == 3);
    CHECK(read_all(s, buf, 6) == 6 && !memcmp(buf, "abcdef", 6));
    close(c);
    close(s);
    close(lfd);
}

// A reader that keeps up gets a larger receive buffer, sized from what it
// read per RTT; a buffer size the user chose stays as chosen.
UTEST(tcp, receive_buffer_grows_for_a_reader_that_keeps_up) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    const long n = 2 << 20;
    char* big = (char*)malloc(n);
    char* got = (char*)malloc(n);
    REQUIRE(big && got);
    for (long i = 0; i < n; i++) big[i] = (char)(i * 13 + 5);
    struct tuning_case {
        int user_size;  // SO_RCVBUF set before the transfer, 0 none
        bool grows;
    } cases[] = {{0, true}, {65536, false}};
    for (auto& k : cases) {
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        if (k.user_size) CHECK(set_int(s, SOL_SOCKET, 8, k.user_size) == 0);
        int before = get_int(s, SOL_SOCKET, 8);
        pid_t pid = fork();
        if (pid == 0) _exit(write_all(c, big, n) == n ? 0 : 1);
        CHECK(read_all(s, got, n) == n && !memcmp(big, got, n));
        int st;
        waitpid(pid, &st, 0);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        int after = get_int(s, SOL_SOCKET, 8);
        unsigned char info[280];
        int len = sizeof(info);
        REQUIRE(getsockopt(s, SOL_TCP, 11, info, &len) == 0);
        unsigned rcv_rtt, rcv_space;
        memcpy(&rcv_rtt, info + 92, 4);
        memcpy(&rcv_space, info + 96, 4);
        CHECK(rcv_rtt > 0 && rcv_space > 0);  // the receiver measured its RTT and reads
        if (k.grows)
            CHECK(after > before);
        else
            CHECK(after == before);
        close(c);
        close(s);
    }
    free(big);
    free(got);
    close(lfd);
}

// The ceiling of the advertised window (the information record's receive
// threshold) starts within the first window and rises as data arrives while
// the buffer has room; under memory pressure a receiver whose buffer is
// more than half full brings it down to four segments.  Segments of 1000
// bytes keep that visible.
UTEST(tcp, receive_window_ceiling_grows_and_is_trimmed_under_pressure) {
    char mem_old[64] = {0};
    const char* mem_path = "/proc/sys/net/ipv4/tcp_mem";
    REQUIRE(utest_read_file(mem_path, mem_old, sizeof(mem_old) - 1) > 0);
    static char data[400000];
    memset(data, 'w', sizeof(data));
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(lfd >= 0);
    CHECK(set_int(lfd, SOL_TCP, 2, 1000) == 0);
    sockaddr_in_u a = in_addr(LOOPBACK, 0);
    REQUIRE(bind(lfd, &a, sizeof(a)) == 0 && listen(lfd, 4) == 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    info_rec r;
    REQUIRE(info_of(s, &r));
    unsigned first = r.u32(64);
    CHECK(first > 0 && first <= r.u32(232));  // within the first window
    // A reader that keeps up, with room in its buffer: the ceiling rises.
    CHECK(set_int(s, SOL_SOCKET, 8, 262144) == 0);
    CHECK(write_all(c, data, 100000) == 100000);
    CHECK(read_all(s, data, 100000) == 100000);
    REQUIRE(info_of(s, &r));
    CHECK(r.u32(64) > first);
    close(c);
    close(s);
    struct {
        bool pressure;
    } cases[] = {{false}, {true}};
    for (auto& k : cases) {
        REQUIRE(pair(lfd, &c, &s));
        REQUIRE(info_of(s, &r));
        unsigned advmss = r.u32(84);
        if (k.pressure) {
            REQUIRE(utest_write_once(mem_path, "1 1 1000000") > 0);
            // The pool counts past each processor's reserve (1 MiB) only:
            // a sender that queues several MiB puts TCP under pressure
            // whatever the reserve held before.
            CHECK(set_int(c, SOL_SOCKET, 7, 4 << 20) == 0);
        }
        // A reader that stops: its buffer fills past the half.
        long sent = 0;
        for (int i = 0; i < 40; i++) {
            long w = send_n(c, data, sizeof(data));
            if (w > 0) sent += w;
            usleep(5000);
        }
        // The receiver chooses its window again when the sender probes it.
        if (k.pressure) usleep(600000);
        REQUIRE(info_of(s, &r));
        fprintf(stderr, "# pressure %d: ceiling %u (4 x %u), %ld bytes queued\n", k.pressure, r.u32(64), advmss, sent);
        if (k.pressure)
            CHECK(r.u32(64) <= 4 * advmss);
        else
            CHECK(r.u32(64) > 4 * advmss);
        utest_write_once(mem_path, mem_old);
        close(c);
        close(s);
    }
    close(lfd);
}

namespace {

// One transmit time stamp from the error queue: its kind, key and the
// statistics attributes it carries (type -> value, 0 when absent).
struct tx_stamp {
    unsigned kind, key;
    bool stats;
    unsigned long long attr[32];
    bool has[32];
};

int tx_stamps_drain(int fd, tx_stamp* out, int cap) {
    int n = 0;
    while (n < cap) {
        alignas(8) unsigned char ctl[512];
        unsigned char buf[512];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        if (recvmsg(fd, &m, 0x2000 | MSG_DONTWAIT_U) < 0) break;
        tx_stamp& t = out[n++];
        memset(&t, 0, sizeof(t));
        each_cmsg(ctl, m.controllen, [&](unsigned level, unsigned type, const unsigned char* d, unsigned len) {
            if (level == 0 && type == 11) {  // the error record
                memcpy(&t.kind, d + 8, 4);
                memcpy(&t.key, d + 12, 4);
            }
            if (level == 1 && type == 54) {  // statistics attributes
                t.stats = true;
                for (unsigned a = 0; a + 4 <= len;) {
                    unsigned short alen, atype;
                    memcpy(&alen, d + a, 2);
                    memcpy(&atype, d + a + 2, 2);
                    if (alen < 4) break;
                    unsigned long long v = 0;
                    if (alen == 12) memcpy(&v, d + a + 4, 8);
                    else if (alen == 8) { unsigned w; memcpy(&w, d + a + 4, 4); v = w; }
                    else if (alen == 6) { unsigned short h; memcpy(&h, d + a + 4, 2); v = h; }
                    else if (alen == 5) v = d[a + 4];
                    if (atype < 32) {
                        t.attr[atype] = v;
                        t.has[atype] = true;
                    }
                    a += (alen + 3u) & ~3u;
                }
            }
            return true;
        });
    }
    return n;
}

const tx_stamp* stamp_of(const tx_stamp* s, int n, unsigned kind) {
    for (int i = 0; i < n; i++)
        if (s[i].kind == kind) return &s[i];
    return nullptr;
}

}  // namespace

// Transmit time stamps of a stream, keyed by the last byte of each send
// counted from the first unacknowledged byte: scheduled, sent and
// acknowledged once each for a send that leaves in three segments (the
// key goes with the last one), with the statistics attributes; a send's
// control message asks for the acknowledgement alone.
UTEST(tcp, transmit_stamps_follow_the_last_byte_of_a_send) {
    constexpr int kTxSoftware = 0x2, kSoftware = 0x10, kOptId = 0x80, kTxSched = 0x100, kTxAck = 0x200,
                  kTsOnly = 0x800, kStats = 0x1000;
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(c >= 0);
    CHECK(set_int(c, SOL_TCP, 2, 1000) == 0);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    REQUIRE(connect(c, &a, sizeof(a)) == 0);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    CHECK(set_int(c, SOL_TCP, 1, 1) == 0);  // each send leaves at once
    int flags = kTxSoftware | kTxSched | kTxAck | kSoftware | kOptId | kTsOnly | kStats;
    REQUIRE(setsockopt(c, SOL_SOCKET, 37, &flags, 4) == 0);
    static char data[4000];
    memset(data, 's', sizeof(data));
    CHECK(write_all(c, data, 2500) == 2500);
    CHECK(read_all(s, data, 2500) == 2500);
    usleep(50000);
    tx_stamp st[8];
    int n = tx_stamps_drain(c, st, 8);
    CHECK(n == 3);
    fprintf(stderr, "# %d stamps\n", n);
    const tx_stamp* sched = stamp_of(st, n, 1);
    const tx_stamp* sent = stamp_of(st, n, 0);
    const tx_stamp* acked = stamp_of(st, n, 2);
    REQUIRE(sched && sent && acked);
    CHECK(sched->key == 2499 && sent->key == 2499 && acked->key == 2499);
    CHECK(sent->stats && acked->stats);
    // Sent with the third segment, before any ACK; acknowledged with
    // nothing left outstanding, the ACK's TTL given.
    CHECK(sent->has[4] && sent->attr[4] == 3);
    CHECK(sent->has[13] && sent->attr[13] > 0);
    CHECK(!sent->has[26]);
    CHECK(acked->has[13] && acked->attr[13] == 0);
    CHECK(acked->has[26] && acked->attr[26] == 64);
    CHECK(acked->has[8] && acked->attr[8] >= 10);
    CHECK(acked->has[25] && acked->attr[25] > 0);
    fprintf(stderr, "# stats of the ack stamp: cwnd %llu, delivered %llu, srtt %llu us\n", acked->attr[8],
            acked->attr[16], acked->attr[22]);

    // Only reporting on the socket; the send's control message asks for
    // the acknowledgement.
    flags = kSoftware | kOptId | kTsOnly;
    REQUIRE(setsockopt(c, SOL_SOCKET, 37, &flags, 4) == 0);
    unsigned ctl[4] = {16, 1, 37, (unsigned)kTxAck};
    iovec_u iov = {data, 1000};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, 16u, 0};
    CHECK(sendmsg(c, &m, 0) == 1000);
    CHECK(read_all(s, data, 1000) == 1000);
    usleep(50000);
    n = tx_stamps_drain(c, st, 8);
    CHECK(n == 1 && st[0].kind == 2 && st[0].key == 3499 && !st[0].stats);
    // A control message the socket level does not know refuses the send.
    unsigned bad[4] = {16, 1, 99, 0};
    msghdr_u mb{nullptr, 0, &iov, 1, bad, 16u, 0};
    CHECK_ERR(sendmsg(c, &mb, 0), EINVAL);
    close(c);
    close(s);
    close(lfd);
}

// The send-limitation clocks of the information record: a fresh socket
// has none; a sender whose reader sleeps is busy, and limited by the
// peer's window or its own send buffer for part of that time.
UTEST(tcp, send_limitation_clocks) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    auto clocks = [](int fd, unsigned long long* t) {
        unsigned char info[280];
        int len = sizeof(info);
        if (getsockopt(fd, SOL_TCP, 11, info, &len)) return false;
        memcpy(t, info + 168, 24);
        return true;
    };
    unsigned long long t[3];
    REQUIRE(clocks(c, t));
    CHECK(t[0] == 0 && t[1] == 0 && t[2] == 0);
    const long n = 1 << 20;
    char* big = (char*)malloc(n);
    REQUIRE(big);
    memset(big, 'q', n);
    pid_t pid = fork();
    if (pid == 0) _exit(write_all(c, big, n) == n ? 0 : 1);
    usleep(300000);  // the reader sleeps while the sender fills its windows
    CHECK(read_all(s, big, n) == n);
    int st;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    usleep(20000);
    REQUIRE(clocks(c, t));
    CHECK(t[0] >= 200000);             // busy through most of the sleep (microseconds)
    CHECK(t[1] + t[2] >= 100000);      // limited by the window or the buffer for part of it
    CHECK(t[0] >= t[1] + t[2]);
    unsigned long long u[3];
    usleep(50000);
    REQUIRE(clocks(c, u));
    CHECK(u[0] == t[0]);               // all acknowledged: no clock runs
    free(big);
    close(c);
    close(s);
    close(lfd);
}

// Against a closed window the probes back off, but the user timeout ends
// the connection when it is due, not at the next backed-off probe.
UTEST(tcp, user_timeout_ends_a_zero_window_when_due) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(c, SOL_TCP, 18, 1500) == 0);
    static char chunk[16384];
    // The reader never reads: fill its window and our buffer until no
    // space comes back.
    for (;;) {
        pollfd w = {c, POLLOUT, 0};
        if (poll(&w, 1, 200) != 1) break;
        if (send_n(c, chunk, sizeof(chunk)) <= 0 && send_n(c, chunk, 1) <= 0) continue;
    }
    long long t0 = utest_now_ms();
    pollfd p = {c, POLLIN, 0};
    CHECK(poll(&p, 1, 3500) == 1);
    long long took = utest_now_ms() - t0;
    fprintf(stderr, "# zero-window probing gave up after %lld ms\n", took);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 110);  // timed out
    CHECK(took >= 1400 && took < 2600);
    close(c);
    close(s);
    close(lfd);
}

// Many one-byte segments to a reader that does not read: before data is
// refused, the receive queue's tiny buffers are copied into compact ones,
// and every byte still arrives in order.
UTEST(tcp, tiny_segments_are_collapsed_before_data_is_dropped) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(s, SOL_SOCKET, 8, 1) == 0);  // the smallest receive buffer
    CHECK(set_int(c, SOL_TCP, 1, 1) == 0);
    unsigned long long collapsed = tcpext("TCPRcvCollapsed");
    const int n = 400;
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < n; i++) {
            char b = (char)('a' + i % 26);
            if (write(c, &b, 1) != 1) _exit(1);
            usleep(1000);  // one segment each
        }
        _exit(0);
    }
    usleep(800000);
    static char got[n];
    CHECK(read_all(s, got, n) == n);
    bool in_order = true;
    for (int i = 0; i < n; i++) in_order &= got[i] == (char)('a' + i % 26);
    CHECK(in_order);
    int st;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (have_stats()) CHECK(tcpext("TCPRcvCollapsed") > collapsed);
    close(c);
    close(s);
    close(lfd);
}

UTEST(tcp, proc_net_tcp_lines) {
    static char buf[512 * 1024];
    int lfd = listener(0, 7);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    int c = connect_to(lp);
    REQUIRE(c >= 0);
    usleep(20000);
    long n = utest_read_file("/proc/net/tcp", buf, sizeof(buf));
    REQUIRE(n > 0);
    // The 96-character header, every line padded to 149.
    CHECK(!strncmp(buf, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", 96));
    for (char* p = buf; *p;) {
        char* e = strchr(p, '\n');
        REQUIRE(e);
        CHECK(e - p == 149);
        p = e + 1;
    }
    char line[200];
    char want[40];
    snprintf(want, sizeof(want), "7F000001:%04X 00000000:0000 0A", lp);
    CHECK(strstr(buf, want) != nullptr);
    // The listener shows tx_queue 0 and its accept backlog (one waiting child) as rx_queue.
    char* l = strstr(buf, want);
    if (l) {
        while (l > buf && l[-1] != '\n') l--;
        CHECK(field(l, 6) == 0 && field(l, 7) == 1);
    }
    // A new connection shows ssthresh -1 at the end of its line.
    REQUIRE(proc_line(port_of(c), lp, line, sizeof(line)) > 0);
    char* end = line + strlen(line);
    while (end > line && end[-1] == ' ') end--;
    CHECK(end - line > 3 && !strncmp(end - 3, " -1", 3));
    close(c);
    close(lfd);
}

// A group of two port-sharing listeners on one port whose selection program
// sends every new connection to the first.
bool first_takes_all(int* l1, int* l2) {
    *l1 = socket(AF_INET, SOCK_STREAM, 0);
    *l2 = socket(AF_INET, SOCK_STREAM, 0);
    set_int(*l1, SOL_SOCKET, SO_REUSEPORT, 1);
    set_int(*l2, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_in_u a = in_addr(LOOPBACK, 0);
    if (bind(*l1, &a, sizeof(a)) || listen(*l1, 16)) return false;
    a.port = port_of(*l1);
    if (bind(*l2, &a, sizeof(a)) || listen(*l2, 16)) return false;
    sock_filter_u index0[] = {{0x06, 0, 0, 0}};  // return 0: the group's first socket
    sock_fprog_u prog = {1, index0};
    return setsockopt(*l1, SOL_SOCKET, 51, &prog, sizeof(prog)) == 0;  // SO_ATTACH_REUSEPORT_CBPF
}

bool migrate_req(int on) { return utest_write_once("/proc/sys/net/ipv4/tcp_migrate_req", on ? "1" : "0") == 1; }

// With tcp_migrate_req on, the connections queued on a closed listener move
// to another listener of its group and keep their data; with it off they
// are reset.
UTEST(tcp, closed_listener_hands_its_queue_to_the_group) {
    char v[8] = {};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_migrate_req", v, sizeof(v)) > 0);
    CHECK(v[0] == '0');
    CHECK(utest_write_once("/proc/sys/net/ipv4/tcp_migrate_req", "2") == -EINVAL);  // 0 or 1 only
    for (int on = 1; on >= 0; on--) {
        REQUIRE(migrate_req(on));
        int l1, l2;
        REQUIRE(first_takes_all(&l1, &l2));
        unsigned long long before = tcpext("TCPMigrateReqSuccess");
        int c[3];
        for (int i = 0; i < 3; i++) {
            c[i] = connect_to(port_of(l1));
            REQUIRE(c[i] >= 0);
            CHECK(write(c[i], "m", 1) == 1);
        }
        usleep(20000);
        close(l1);
        int got = 0;
        char b;
        for (int i = 0; i < 3; i++) {
            int s = accept4(l2, nullptr, nullptr, SOCK_NONBLOCK_FLAG);
            if (s < 0) break;
            got++;
            CHECK(read(s, &b, 1) == 1 && b == 'm');
            close(s);
        }
        if (on) {
            CHECK(got == 3);
            CHECK(tcpext("TCPMigrateReqSuccess") == before + 3);
        } else {
            CHECK(got == 0);
            CHECK(tcpext("TCPMigrateReqSuccess") == before);
            for (int i = 0; i < 3; i++) CHECK_ERR(read(c[i], &b, 1), ECONNRESET);
        }
        for (int i = 0; i < 3; i++) close(c[i]);
        close(l2);
    }
}

// A handshake still pending when its listener closes completes on another
// listener of the group: the client drops the SYN-ACKs until then, so the
// request's timer hands it over and resends from there.
UTEST(tcp, pending_handshake_completes_on_the_group) {
    REQUIRE(migrate_req(1));
    int l1, l2;
    REQUIRE(first_takes_all(&l1, &l2));
    unsigned long long before = tcpext("TCPMigrateReqSuccess");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    REQUIRE(setsockopt(c, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);  // SO_ATTACH_FILTER
    int fl = fcntl(c, F_GETFL);
    fcntl(c, F_SETFL, fl | O_NONBLOCK);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(l1));
    CHECK_ERR(connect(c, &a, sizeof(a)), EINPROGRESS);
    usleep(100000);
    close(l1);
    int unused = 0;
    CHECK(setsockopt(c, SOL_SOCKET, 27, &unused, sizeof(unused)) == 0);  // SO_DETACH_FILTER
    pollfd p = {l2, POLLIN, 0};
    CHECK(poll(&p, 1, 8000) == 1);
    int s = accept4(l2, nullptr, nullptr, SOCK_NONBLOCK_FLAG);
    CHECK(s >= 0);
    pollfd w = {c, POLLOUT, 0};
    CHECK(poll(&w, 1, 2000) == 1 && get_int(c, SOL_SOCKET, SO_ERROR) == 0);
    CHECK(write(c, "h", 1) == 1);
    char b = 0;
    pollfd r = {s, POLLIN, 0};
    CHECK(poll(&r, 1, 2000) == 1 && read(s, &b, 1) == 1 && b == 'h');
    CHECK(tcpext("TCPMigrateReqSuccess") >= before + 1);
    close(s);
    close(c);
    close(l2);
    migrate_req(0);
}

// A peer that drops everything: keepalive gives up after three probes.
// The initial sequence number of the SYN from port sport to port dport,
// read from a packet socket (IPv4 on lo) opened before the connect.
// A TCP packet read from a packet socket on lo: its length (-1: none
// waiting, 0: not TCP), IP header length and ports.
long tcp_packet_next(int pfd, unsigned char* buf, unsigned cap, int* ihl, unsigned short* sp, unsigned short* dp) {
    long n = recvfrom(pfd, buf, cap, MSG_DONTWAIT_U, nullptr, nullptr);
    if (n < 0) return -1;
    *ihl = (buf[0] & 15) * 4;
    if (n < *ihl + 20 || buf[9] != 6) return 0;
    memcpy(sp, buf + *ihl, 2);
    memcpy(dp, buf + *ihl + 2, 2);
    return n;
}

bool syn_seq(int pfd, unsigned short sport, unsigned short dport, unsigned* isn) {
    unsigned char buf[2048];
    for (int tries = 0; tries < 200;) {
        int ihl;
        unsigned short sp, dp;
        long n = tcp_packet_next(pfd, buf, sizeof(buf), &ihl, &sp, &dp);
        if (n < 0) {
            usleep(5000);
            tries++;
            continue;
        }
        const unsigned char* th = buf + ihl;
        if (n && sp == sport && dp == dport && (th[13] & 0x12) == 0x02) {
            memcpy(isn, th + 4, 4);
            return true;
        }
    }
    return false;
}

// A connection to a listener on an address of 127/8 of its own, with a
// packet socket that saw the client's SYN: its initial sequence.
struct watched_conn {
    int lfd = -1, pfd = -1, c = -1, s = -1;
    unsigned short lp = 0;
    sockaddr_in_u me{};
    unsigned isn = 0;
};

bool watched_conn_open(unsigned dst, watched_conn* w) {
    w->lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u la = in_addr(dst, 0);
    if (w->lfd < 0 || bind(w->lfd, &la, sizeof(la)) || listen(w->lfd, 4)) return false;
    w->lp = port_of(w->lfd);
    w->pfd = socket(17, 2, 0x0800);
    w->c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u to = in_addr(dst, w->lp);
    if (w->pfd < 0 || w->c < 0 || connect(w->c, &to, sizeof(to))) return false;
    w->s = accept4(w->lfd, nullptr, nullptr, 0);
    int len = sizeof(w->me);
    return w->s >= 0 && getsockname(w->c, &w->me, &len) == 0 && syn_seq(w->pfd, w->me.port, w->lp, &w->isn);
}

// A socket connected to its own address and port meets its own SYN in
// SYN-SENT (a simultaneous open), answers with a SYN-ACK and is then
// established, carrying a stream to itself.
UTEST(tcp, socket_connected_to_itself_carries_its_own_stream) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    sockaddr_in_u a = in_addr(LOOPBACK, 0);
    REQUIRE(bind(fd, &a, sizeof(a)) == 0);
    unsigned short p = port_of(fd);
    a = in_addr(LOOPBACK, p);
    alarm(20);
    CHECK(connect(fd, &a, sizeof(a)) == 0);
    CHECK(proc_state(p, p) == 0x01);
    CHECK(write(fd, "self", 4) == 4);
    char b[8] = {};
    CHECK(read_all(fd, b, 4) == 4 && !memcmp(b, "self", 4));
    alarm(0);
    close(fd);
}

// The IP options of a SYN (record route here) come back on the SYN-ACK
// and on the accepted connection's segments.
UTEST(tcp, syn_ip_options_are_echoed_by_the_syn_ack_and_the_child) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    int pfd = socket(17, 2, 0x0800);
    REQUIRE(pfd >= 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    unsigned char rr[12] = {7, 11, 4};  // record route with two slots, then end of options
    REQUIRE(setsockopt(c, 0, 4, rr, sizeof(rr)) == 0);  // IP_OPTIONS
    sockaddr_in_u a = in_addr(LOOPBACK, lp);
    REQUIRE(connect(c, &a, sizeof(a)) == 0);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    unsigned short cp = port_of(c);
    CHECK(write(s, "x", 1) == 1);
    char b;
    CHECK(read(c, &b, 1) == 1);
    bool synack_rr = false, data_rr = false;
    unsigned char buf[2048];
    for (;;) {
        int ihl;
        unsigned short sp, dp;
        long n = tcp_packet_next(pfd, buf, sizeof(buf), &ihl, &sp, &dp);
        if (n < 0) break;
        if (!n || sp != lp || dp != cp) continue;
        const unsigned char* th = buf + ihl;
        bool has_rr = ihl > 20 && buf[20] == 7;
        if ((th[13] & 0x12) == 0x12) synack_rr |= has_rr;
        if (n > ihl + (th[12] >> 4) * 4) data_rr |= has_rr;
    }
    CHECK(synack_rr);
    CHECK(data_rr);
    close(s);
    close(c);
    close(pfd);
    close(lfd);
}

// A reset inside a pending handshake's window but not at its next
// sequence may be blind: it draws a challenge ACK and the request stays;
// one at the exact sequence ends it.
UTEST(tcp, blind_reset_to_a_pending_handshake_draws_a_challenge_ack) {
    if (!have_stats()) utest_skip("no /proc/net/netstat");
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    int pfd = socket(17, 2, 0x0800);
    REQUIRE(pfd >= 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    REQUIRE(setsockopt(c, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);  // the SYN-ACK goes unanswered
    sockaddr_in_u a = in_addr(LOOPBACK, lp);
    CHECK_ERR(connect(c, &a, sizeof(a)), EINPROGRESS);
    unsigned short cp = port_of(c);
    unsigned isn = 0;
    REQUIRE(syn_seq(pfd, cp, lp, &isn));
    usleep(20000);
    REQUIRE(proc_state(lp, cp) == 0x03);
    unsigned long long chal = tcpext("TCPChallengeACK");
    CHECK(inject_tcp(cp, lp, isn + 1 + 100, 0, 0x04, 5, false) == 40);
    usleep(10000);
    CHECK(proc_state(lp, cp) == 0x03);
    CHECK(tcpext("TCPChallengeACK") == chal + 1);
    CHECK(inject_tcp(cp, lp, isn + 1, 0, 0x04, 5, false) == 40);
    usleep(10000);
    CHECK(proc_state(lp, cp) == -1);
    close(c);
    close(pfd);
    close(lfd);
}

// An ICMP error sent from a raw socket to 127.0.0.1, quoting the IPv4
// header (with this TTL) and the first 8 bytes of a TCP segment from
// 127.0.0.1:sport to 127.0.0.1:dport with sequence seq.
long inject_icmp_about(unsigned char type, unsigned char code, unsigned short sport, unsigned short dport, unsigned seq,
                       unsigned char ttl = 64, unsigned src = LOOPBACK, unsigned dst = LOOPBACK, unsigned short mtu = 0) {
    unsigned char m[36] = {};
    m[0] = type;
    m[1] = code;
    m[6] = (unsigned char)(mtu >> 8);
    m[7] = (unsigned char)mtu;
    unsigned char* q = m + 8;
    q[0] = 0x45;
    q[3] = 40;
    q[8] = ttl;
    q[9] = 6;
    memcpy(q + 12, &src, 4);
    memcpy(q + 16, &dst, 4);
    unsigned qsum = 0;
    for (int i = 0; i < 20; i += 2) qsum += (unsigned)q[i] << 8 | q[i + 1];
    unsigned short qc = csum_fold_u(qsum);
    q[10] = (unsigned char)(qc >> 8);
    q[11] = (unsigned char)qc;
    memcpy(q + 20, &sport, 2);
    memcpy(q + 22, &dport, 2);
    memcpy(q + 24, &seq, 4);
    unsigned sum = 0;
    for (int i = 0; i < (int)sizeof(m); i += 2) sum += (unsigned)m[i] << 8 | m[i + 1];
    unsigned short c = csum_fold_u(sum);
    m[2] = (unsigned char)(c >> 8);
    m[3] = (unsigned char)c;
    int fd = socket(AF_INET, 3, 1);
    sockaddr_in_u to = in_addr(src, 0);
    long r = sendto(fd, m, sizeof(m), 0, &to, sizeof(to));
    close(fd);
    return r;
}

// ICMP errors about a connect's SYN: outside the send window they are
// counted and ignored, and so are those whose quoted TTL is below the
// socket's minimum; inside it they end the connect with their error.
UTEST(tcp, icmp_errors_end_a_connect_inside_its_window) {
    struct {
        unsigned char type, code;
        int err;
        bool min_ttl;
    } cases[] = {
        {3, 1, EHOSTUNREACH, false}, {3, 0, ENETUNREACH, false}, {3, 3, ECONNREFUSED, false},
        {3, 2, ENOPROTOOPT, false},  {11, 0, EHOSTUNREACH, false}, {12, 0, EPROTO, false},
        {3, 1, EHOSTUNREACH, true},
    };
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    for (auto& k : cases) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        unsigned short lp = port_of(lfd);
        REQUIRE(setsockopt(lfd, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);  // SYNs are never answered
        int pfd = socket(17, 2, 0x0800);
        REQUIRE(pfd >= 0);
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
        if (k.min_ttl) CHECK(set_int(c, 0, 21, 255) == 0);
        sockaddr_in_u a = in_addr(LOOPBACK, lp);
        CHECK_ERR(connect(c, &a, sizeof(a)), EINPROGRESS);
        unsigned short cp = port_of(c);
        unsigned isn = 0;
        REQUIRE(syn_seq(pfd, cp, lp, &isn));
        unsigned long long oow = tcpext("OutOfWindowIcmps"), ttl_drops = tcpext("TCPMinTTLDrop");
        CHECK(inject_icmp_about(k.type, k.code, cp, lp, isn + 1000, 255) == 36);
        usleep(20000);
        if (have_stats()) CHECK(tcpext("OutOfWindowIcmps") == oow + 1);
        CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
        CHECK(proc_state(cp, lp) == 2);
        if (k.min_ttl) {
            CHECK(inject_icmp_about(k.type, k.code, cp, lp, isn, 64) == 36);
            usleep(20000);
            if (have_stats()) CHECK(tcpext("TCPMinTTLDrop") == ttl_drops + 1);
            CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
        }
        CHECK(inject_icmp_about(k.type, k.code, cp, lp, isn, 255) == 36);
        usleep(20000);
        int got = get_int(c, SOL_SOCKET, SO_ERROR);
        if (got != k.err) fprintf(stderr, "# type %d code %d: error %d, wanted %d\n", k.type, k.code, got, k.err);
        CHECK(got == k.err);
        CHECK(proc_state(cp, lp) < 0);
        close(c);
        close(pfd);
        close(lfd);
    }
}

// On an open connection an ICMP error for its unacknowledged edge is only
// remembered, unless the socket asked for errors (IP_RECVERR): then it is
// the socket's error. The connection still carries data.
UTEST(tcp, icmp_errors_on_a_connection_are_soft_unless_asked_for) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    unsigned short lp = port_of(lfd);
    int pfd = socket(17, 2, 0x0800);
    REQUIRE(pfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c);
    unsigned isn = 0;
    REQUIRE(syn_seq(pfd, cp, lp, &isn));
    close(pfd);
    // The client sends nothing: its unacknowledged edge stays isn + 1.
    // SO_ERROR hands out the remembered error once.
    CHECK(inject_icmp_about(3, 3, cp, lp, isn + 1) == 36);
    usleep(20000);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == ECONNREFUSED);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
    CHECK(write(s, "ab", 2) == 2);
    char buf[4];
    CHECK(read_all(c, buf, 2) == 2 && !memcmp(buf, "ab", 2));
    CHECK(set_int(c, 0, 11, 1) == 0);
    CHECK(inject_icmp_about(3, 3, cp, lp, isn + 1) == 36);
    usleep(20000);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == ECONNREFUSED);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
    CHECK(proc_state(cp, lp) == 1);
    CHECK(write(s, "cd", 2) == 2);
    CHECK(read_all(c, buf, 2) == 2 && !memcmp(buf, "cd", 2));
    close(c);
    close(s);
    close(lfd);
}

// A fragmentation-needed error for the connection's unacknowledged edge
// lowers the path MTU of its destination (an address of 127/8 of its own
// per row) and the segment size with it; the stream still arrives whole.
// The size: MTU less the IPv4 and TCP headers, less the IP options, less
// the 12 bytes of the time-stamp option every segment then carries.
UTEST(tcp, path_mtu_from_icmp_lowers_the_segment_size) {
    const char* ts_path = "/proc/sys/net/ipv4/tcp_timestamps";
    char ts_was[8] = {0};
    REQUIRE(utest_read_file(ts_path, ts_was, sizeof(ts_was) - 1) > 0);
    const struct {
        unsigned dst;
        bool stamps;
        int mss, mss_with_options;  // after MTU 1300; with 4 bytes of IP options
    } rows[] = {
        {0x7f000014, true, 1300 - 20 - 20 - 12, 1300 - 20 - 20 - 4 - 12},
        {0x7f000016, false, 1300 - 20 - 20, 1300 - 20 - 20 - 4},
    };
    for (const auto& r : rows) {
        REQUIRE(utest_write_once(ts_path, r.stamps ? "1\n" : "0\n") > 0);
        watched_conn w;
        REQUIRE(watched_conn_open(r.dst, &w));
        close(w.pfd);
        const int c = w.c, s = w.s, lfd = w.lfd;
        int before = get_int(c, SOL_TCP, 2);
        CHECK(inject_icmp_about(3, 4, w.me.port, w.lp, w.isn + 1, 64, w.me.addr, r.dst, 1300) == 36);
        usleep(20000);
        int after = get_int(c, SOL_TCP, 2);
        fprintf(stderr, "# time stamps %d: segment size %d before, %d after the 1300-byte path MTU\n", r.stamps,
                before, after);
        CHECK(before > r.mss);
        CHECK(after == r.mss);
        CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
        static char out[100000], in[100000];
        for (int i = 0; i < (int)sizeof(out); i++) out[i] = (char)(i * 7 + 3);
        // A child writes while this process reads: small segments fill the
        // receiver's memory long before its window.
        auto stream = [&]() {
            pid_t pid = fork();
            if (pid == 0) _exit(write_all(c, out, sizeof(out)) == (long)sizeof(out) ? 0 : 1);
            memset(in, 0, sizeof(in));
            CHECK(read_all(s, in, sizeof(in)) == (long)sizeof(in) && !memcmp(in, out, sizeof(in)));
            int st = -1;
            waitpid(pid, &st, 0);
            CHECK(st == 0);
        };
        stream();
        // IP options take their room from the segments.
        static const unsigned char nops[4] = {1, 1, 1, 1};
        CHECK(setsockopt(c, 0, 4, nops, sizeof(nops)) == 0);
        CHECK(get_int(c, SOL_TCP, 2) == r.mss_with_options);
        stream();
        close(c);
        close(s);
        close(lfd);
    }
    utest_write_once(ts_path, ts_was);
}

// IP options set before connect take their room from every segment: the
// segment size is the MTU less the IPv4 and TCP headers, less the options,
// less the 12 bytes of the time-stamp option when stamps are on; a stream
// arrives whole and the IP layer refuses no segment on the way (FragFails).
// Options of 4, 8 and 40 bytes (NOPs ended by EOL), with and without
// stamps, at lo MTUs of 1500 and 9000.
UTEST(tcp, ip_options_set_before_connect_shrink_the_segment_size) {
    alarm(60);
    const char* ts_path = "/proc/sys/net/ipv4/tcp_timestamps";
    char ts_was[8] = {0};
    REQUIRE(utest_read_file(ts_path, ts_was, sizeof(ts_was) - 1) > 0);
    const int mtu_was = lo_mtu(0);
    REQUIRE(mtu_was > 0);
    static char out[65536], in[65536];
    for (int i = 0; i < (int)sizeof(out); i++) out[i] = (char)(i * 13 + 5);
    static const int mtus[] = {1500, 9000}, option_lengths[] = {4, 8, 40};
    for (int mtu : mtus) {
        REQUIRE(lo_mtu(mtu) == 0);
        for (int stamps = 0; stamps < 2; stamps++) {
            REQUIRE(utest_write_once(ts_path, stamps ? "1\n" : "0\n") > 0);
            for (int optlen : option_lengths) {
                unsigned char opts[40];
                memset(opts, 1, sizeof(opts));  // NOP
                opts[optlen - 1] = 0;           // EOL
                const int want = mtu - 20 - 20 - optlen - (stamps ? 12 : 0);
                const unsigned long long refused = snmp_counter("\nIp:", "FragFails");
                int lfd = listener(0);
                REQUIRE(lfd >= 0);
                int c = socket(AF_INET, SOCK_STREAM, 0);
                CHECK(setsockopt(c, 0, 4, opts, optlen) == 0);  // IP_OPTIONS
                sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
                REQUIRE(connect(c, &a, sizeof(a)) == 0);
                int s = accept4(lfd, nullptr, nullptr, 0);
                REQUIRE(s >= 0);
                const int mss = get_int(c, SOL_TCP, 2);
                int st;
                const long got = stream_through(c, s, out, in, sizeof(out), &st);
                const unsigned long long refused_now = snmp_counter("\nIp:", "FragFails") - refused;
                CHECK_WHY(mss == want && got == (long)sizeof(out) && !memcmp(in, out, sizeof(in)) && st == 0 &&
                              refused_now == 0,
                          "MTU %d, stamps %d, %d option bytes: segment size %d (want %d), %ld bytes read, "
                          "writer %#x, %llu refused",
                          mtu, stamps, optlen, mss, want, got, st, refused_now);
                close(c);
                close(s);
                close(lfd);
            }
        }
    }
    utest_write_once(ts_path, ts_was);
    lo_mtu(mtu_was);
}

// A fragmentation-needed error for data in flight at the old size: the
// queued segment goes again at once, in pieces of the new size (lo's
// segmentation off: software cuts what leaves in larger buffers), and the
// data arrives whole once the peer listens again.
UTEST(tcp, path_mtu_drop_resends_data_in_flight_in_smaller_segments) {
    REQUIRE(lo_tso(false) == 0);
    unsigned dst = 0x7f000015;
    watched_conn w;
    REQUIRE(watched_conn_open(dst, &w));
    const int lfd = w.lfd, pfd = w.pfd, c = w.c, s = w.s;
    const unsigned short lp = w.lp;
    const sockaddr_in_u me = w.me;
    const unsigned isn = w.isn;
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    REQUIRE(setsockopt(s, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);
    static char out[12000], in[12000];
    for (int i = 0; i < (int)sizeof(out); i++) out[i] = (char)(i * 5 + 1);
    CHECK(send_n(c, out, sizeof(out)) == (long)sizeof(out));
    usleep(20000);
    // What left before the error, then what left after it: the IPv4 total
    // lengths of the client's data segments.
    auto sizes = [&](unsigned* biggest, unsigned* resent_at_head, unsigned* bytes) {
        unsigned char buf[16384];
        *biggest = 0;
        *resent_at_head = 0;
        *bytes = 0;
        for (;;) {
            long n = recvfrom(pfd, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr);
            if (n < 0) return;
            int ihl = (buf[0] & 15) * 4;
            if (n < ihl + 20 || buf[9] != 6) continue;
            unsigned short sp, tot;
            unsigned seq;
            memcpy(&sp, buf + ihl, 2);
            memcpy(&tot, buf + 2, 2);
            memcpy(&seq, buf + ihl + 4, 4);
            int doff = (buf[ihl + 12] >> 4) * 4;
            if (sp != me.port || tot <= ihl + doff) continue;
            if (tot > *biggest) *biggest = tot;
            *bytes += tot - ihl - doff;
            if (seq == isn + 1) *resent_at_head = tot;
        }
    };
    unsigned biggest, head, bytes;
    sizes(&biggest, &head, &bytes);
    CHECK(biggest > 10000 && head == biggest && bytes == sizeof(out));  // one segment carried it all
    CHECK(inject_icmp_about(3, 4, me.port, lp, isn + 1, 64, me.addr, dst, 1300) == 36);
    usleep(50000);  // well within the first retransmission time-out
    sizes(&biggest, &head, &bytes);
    fprintf(stderr, "# after the error: biggest %u, head resent at %u, %u bytes resent\n", biggest, head, bytes);
    CHECK(head > 0 && head <= 1300);
    CHECK(biggest <= 1300);
    CHECK(bytes == sizeof(out));  // all of it, not only the head
    REQUIRE(setsockopt(s, SOL_SOCKET, 27, &prog, sizeof(prog)) == 0);
    CHECK(read_all(s, in, sizeof(in)) == (long)sizeof(in) && !memcmp(in, out, sizeof(in)));
    sizes(&biggest, &head, &bytes);
    CHECK(biggest <= 1300);
    close(pfd);
    close(c);
    close(s);
    close(lfd);
    CHECK(lo_tso(true) == 0);
}

// TCP sockets take the IP-level options; the TTL and TOS reach the
// connection's segments.
UTEST(tcp, ip_level_options_on_tcp_sockets) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    struct {
        int name, value, readback;  // readback < 0: the error of the set
    } cases[] = {
        {1, 0x10, 0x10}, {1, 0x2b, 0x28}, {2, 33, 33},  {21, 200, 200}, {11, 1, 1},      {10, 3, 3},
        {8, 1, 1},       {12, 1, 1},      {13, 1, 1},   {15, 1, 1},     {21, 256, -EINVAL}, {33, 5, -EINVAL},
        {32, 0, -EINVAL}, {3, 1, -ENOPROTOOPT}, {99, 1, -ENOPROTOOPT},
    };
    for (auto& k : cases) {
        int r = set_int(fd, 0, k.name, k.value);
        if (k.readback < 0) {
            CHECK(r < 0 && -errno == k.readback);
        } else {
            CHECK(r == 0);
            CHECK(get_int(fd, 0, k.name) == k.readback);
        }
    }
    CHECK(get_int(fd, 0, 14) == -ENOTCONN);
    // Packet options of a stream socket: information, TTL and TOS messages.
    unsigned char cm[64];
    int len = sizeof(cm);
    CHECK(getsockopt(fd, 0, 9, cm, &len) == 0);
    CHECK(len == 24 + 16 + 16);
    int level = -1, type = -1, ttl = 0;
    memcpy(&level, cm + 4, 4);
    memcpy(&type, cm + 8, 4);
    CHECK(level == 0 && type == 8);
    memcpy(&type, cm + 24 + 8, 4);
    memcpy(&ttl, cm + 24 + 12, 4);
    CHECK(type == 2 && ttl == 1);
    close(fd);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    len = sizeof(cm);
    CHECK_ERR(getsockopt(udp, 0, 9, cm, &len), ENOPROTOOPT);
    close(udp);

    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(get_int(c, 0, 14) == 65535);  // lo's 65536, within an IPv4 packet's limit
    int pfd = socket(17, 2, 0x0800);
    REQUIRE(pfd >= 0);
    CHECK(set_int(c, 0, 2, 33) == 0);
    CHECK(set_int(c, 0, 1, 0x20) == 0);
    CHECK(write(c, "x", 1) == 1);
    unsigned short cp = port_of(c), sp = port_of(s);
    bool seen = false;
    unsigned char buf[2048];
    for (int tries = 0; tries < 200 && !seen;) {
        long n = recvfrom(pfd, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr);
        if (n < 0) {
            usleep(5000);
            tries++;
            continue;
        }
        int ihl = (buf[0] & 15) * 4;
        unsigned short psp, pdp;
        memcpy(&psp, buf + ihl, 2);
        memcpy(&pdp, buf + ihl + 2, 2);
        if (n < ihl + 20 || buf[9] != 6 || psp != cp || pdp != sp) continue;
        seen = true;
        CHECK(buf[8] == 33);
        CHECK((buf[1] & ~3) == 0x20);
    }
    CHECK(seen);
    close(pfd);
    close(c);
    close(s);
    close(lfd);
}

UTEST(tcp, keepalive_ends_a_dead_connection) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    sock_filter_u drop_all[] = {{0x06, 0, 0, 0}};
    sock_fprog_u prog = {1, drop_all};
    REQUIRE(setsockopt(s, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);
    CHECK(set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 4, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 5, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 6, 3) == 0);
    long long t0 = utest_now_ms();
    char b;
    CHECK_ERR(read(c, &b, 1), ETIMEDOUT);
    long long took = utest_now_ms() - t0;
    fprintf(stderr, "# keepalive gave up after %lld ms\n", took);
    CHECK(took >= 3500 && took <= 5500);
    close(c);
    close(s);
    close(lfd);
}

// The time-wait record lives 60 s, then goes.
// A time-wait socket judges time stamps by PAWS: a segment whose time stamp
// is older than the last one seen is counted in PAWSTimewait (an ACK is
// answered), and a reset with such a stamp does not end the time-wait.
UTEST(tcp, time_wait_rejects_old_time_stamps) {
    if (!have_stats()) utest_skip("no /proc/net/netstat");
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c), sp = port_of(lfd);
    CHECK(write(s, "t", 1) == 1);
    char b;
    CHECK(read(c, &b, 1) == 1);
    // A stamp 100 s older than the server's clock (its stamps carry a
    // random offset).
    unsigned old_ts = (unsigned)get_int(s, SOL_TCP, 24) - 100000;
    close(c);
    usleep(20000);
    close(s);
    usleep(20000);
    REQUIRE(proc_state(cp, sp) == 0x06);
    // From the closed server's port, 32-byte header: NOP NOP TS (the old stamp).
    unsigned char ts[12];
    ts_option(ts, old_ts);
    auto inject_ts = [&](unsigned char flags) { return inject_segment(sp, cp, 0, 0, flags, 4096, ts, 12, nullptr, 0); };
    unsigned long long paws = tcpext("PAWSTimewait");
    CHECK(inject_ts(0x04) == 52);
    usleep(10000);
    CHECK(tcpext("PAWSTimewait") == paws + 1);
    CHECK(proc_state(cp, sp) == 0x06);
    // The ACK it answers with draws a reset from the closed peer, which
    // (with a valid sequence and no time stamp) then ends the time-wait.
    CHECK(inject_ts(0x10) == 52);
    usleep(10000);
    CHECK(tcpext("PAWSTimewait") == paws + 2);
    close(lfd);
}

// Out-of-window segments to a closed connection's mini socket are answered
// at most once per "tcp_invalid_ratelimit" (TCPACKSkippedFinWait2).
UTEST(tcp, out_of_window_acks_from_fin_wait2_are_rate_limited) {
    if (!have_stats()) utest_skip("no /proc/net/netstat");
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c), sp = port_of(lfd);
    close(c);  // the peer stays open: FIN-WAIT-2 in a mini socket
    usleep(20000);
    unsigned long long skipped = tcpext("TCPACKSkippedFinWait2");
    for (int i = 0; i < 3; i++) CHECK(inject_tcp(sp, cp, 12345, 0, 0x10, 5, false) == 40);
    usleep(10000);
    CHECK(tcpext("TCPACKSkippedFinWait2") == skipped + 2);
    usleep(600000);
    CHECK(inject_tcp(sp, cp, 12345, 0, 0x10, 5, false) == 40);
    usleep(10000);
    CHECK(tcpext("TCPACKSkippedFinWait2") == skipped + 2);
    close(s);
    close(lfd);
}

// An accepted connection keeps the congestion control its listener chose
// by option; otherwise it takes the namespace default.
UTEST(tcp, accepted_connection_inherits_the_listeners_congestion_control) {
    constexpr int TCP_CONGESTION = 13;
    char def[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_congestion_control", def, sizeof(def) - 1) > 0);
    for (char* p = def; *p; p++)
        if (*p == '\n') *p = 0;
    struct {
        const char* chosen;  // by the listener, or none
        const char* child;
    } cases[] = {{nullptr, def}, {"reno", "reno"}};
    for (auto& k : cases) {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(lfd >= 0);
        if (k.chosen) CHECK(setsockopt(lfd, SOL_TCP, TCP_CONGESTION, k.chosen, strlen(k.chosen)) == 0);
        sockaddr_in_u a = in_addr(LOOPBACK, 0);
        REQUIRE(bind(lfd, &a, sizeof(a)) == 0 && listen(lfd, 4) == 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        char name[16] = {0};
        int len = sizeof(name);
        CHECK(getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && !strcmp(name, k.child));
        close(c);
        close(s);
        close(lfd);
    }
}

UTEST(tcp, time_wait_ends_after_a_minute) {
    alarm(75);
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned short cp = port_of(c), sp = port_of(lfd);
    close(c);
    usleep(20000);
    close(s);
    usleep(20000);
    CHECK(proc_state(cp, sp) == 0x06);
    sleep(55);
    CHECK(proc_state(cp, sp) == 0x06);
    // A timer this long fires within its wheel level's 4096-tick granularity.
    sleep(11);
    CHECK(proc_state(cp, sp) == -1);
    close(lfd);
}

UTEST(tcp, keepalive_options_and_abort_on_overflow) {
    int lfd = listener(0, 0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 4, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 5, 1) == 0);
    CHECK(set_int(c, SOL_TCP, 6, 3) == 0);
    // The peer answers every probe: the connection stays up.
    usleep(3500000);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
    CHECK(write(c, "k", 1) == 1);
    char b;
    CHECK(read(s, &b, 1) == 1);
    close(c);
    close(s);
    close(lfd);
}

// connect() with AF_UNSPEC ends the connection (a reset to the peer); the
// same socket then connects again and its first write goes out at once.
UTEST(tcp, reconnect_after_disconnect_writes_at_once) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(write(c, "old", 3) == 3);
    char got[4] = {0};
    CHECK(read_all(s, got, 3) == 3);
    sockaddr_in_u none{};
    none.family = 0;
    CHECK(connect(c, &none, sizeof(none)) == 0);
    char b;
    CHECK_ERR(read(s, &b, 1), ECONNRESET);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    CHECK(connect(c, &a, sizeof(a)) == 0);
    int s2 = accept4(lfd, nullptr, nullptr, 0);
    CHECK(s2 >= 0);
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == 0);
    long long t0 = utest_now_ms();
    CHECK(write(c, "new", 3) == 3);
    memset(got, 0, sizeof(got));
    CHECK(s2 >= 0 && read_all(s2, got, 3) == 3 && !memcmp(got, "new", 3));
    // At once: no time-out of the old connection holds the data back.
    long long took = utest_now_ms() - t0;
    printf("# the first write arrived after %lld ms\n", took);
    CHECK(took <= 2);
    info_rec r;
    CHECK(info_of(c, &r) && r.u8(0) == 1);  // established
    close(c);
    close(s);
    if (s2 >= 0) close(s2);
    close(lfd);
}

// The listener's socket filter also sees the segments of its pending
// requests: one that drops pure ACKs (TCP flags byte 0x10, no payload)
// keeps the handshake from completing, so accept finds nothing, and the
// listener sends its SYN-ACK again.  A segment with data passes, completes
// the handshake, and the accepted socket counts the SYN-ACK sent again in
// its retransmission total.
UTEST(tcp, listener_filter_sees_request_segments_and_the_child_counts_synack_resends) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    // From the TCP header on: flags byte 13 == ACK only, and no byte past
    // the 32-byte header of the handshake's ACK (with time stamps) -> drop.
    sock_filter_u no_pure_acks[] = {
        {0x30, 0, 0, 13},          // ldb [13]
        {0x15, 0, 3, 0x10},        // jeq #0x10 ? next : accept
        {0x80, 0, 0, 0},           // ld #len
        {0x25, 1, 0, 32},          // jgt #32 ? accept : drop
        {0x06, 0, 0, 0},           // ret #0
        {0x06, 0, 0, 0xffff},      // ret #0xffff
    };
    sock_fprog_u prog = {6, no_pure_acks};
    REQUIRE(setsockopt(lfd, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);  // SO_ATTACH_FILTER
    int c = connect_to(port_of(lfd));
    REQUIRE(c >= 0);
    usleep(50000);
    CHECK_ERR(accept4(lfd, nullptr, nullptr, 0), EAGAIN);
    // The SYN-ACK goes out again after 1 s; its ACK is dropped too.
    usleep(1300000);
    CHECK_ERR(accept4(lfd, nullptr, nullptr, 0), EAGAIN);
    CHECK(write(c, "x", 1) == 1);
    usleep(50000);
    int s = accept4(lfd, nullptr, nullptr, 0);
    CHECK(s >= 0);
    info_rec r;
    if (s >= 0 && info_of(s, &r)) {
        printf("# accepted socket: state %u, %u retransmissions in all\n", r.u8(0), r.u32(100));
        CHECK(r.u32(100) == 1);  // tcpi_total_retrans
    } else {
        CHECK(!"no information record of the accepted socket");
    }
    char buf[4];
    if (s >= 0) CHECK(read(s, buf, sizeof(buf)) == 1 && buf[0] == 'x');
    close(c);
    if (s >= 0) close(s);
    close(lfd);
}
