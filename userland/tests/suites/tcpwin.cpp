// TCP windows as lo carries them: connections to small receive buffers
// drained by a slow serial reader (zero windows, window updates and
// probes), with loss with and without SACK, time stamps and window scaling
// on and off, over IPv4 and IPv6, with urgent data, a half-close, a reset,
// a simultaneous open and close, a SYN of a set MSS and one sent with a
// recent time stamp.  The frames are printed as one capture that tshark
// judges on the host (tests/user/tcp_window_capture.py), with a line per
// connection saying what it was.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include "tcp_helpers.h"

namespace {

constexpr int AF_INET6_U = 10, SO_RCVBUF = 8, SO_OOBINLINE = 10, TCP_MAXSEG = 2, MSG_OOB_U = 1;

// ::1 and a port, as an IPv6 socket address.
struct loop6_addr {
    unsigned short family = AF_INET6_U, port;
    unsigned flowinfo = 0;
    unsigned char addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    unsigned scope = 0;
};

using win_capture = capture_buffer<1200 * 1024, 9000>;
// Made at first use: a capture's constructor writes its header, which for
// a global would be start-up code that nothing runs.
win_capture& capture() {
    static win_capture c;
    return c;
}
lo_capture_of<win_capture> lc;

// The three settings a case changes, put back when it ends.
struct tcp_knobs {
    static constexpr const char* names[3] = {"/proc/sys/net/ipv4/tcp_timestamps", "/proc/sys/net/ipv4/tcp_window_scaling",
                                             "/proc/sys/net/ipv4/tcp_sack"};
    char old[3][8] = {};
    bool save() {
        for (int i = 0; i < 3; i++)
            if (utest_read_file(names[i], old[i], sizeof(old[i]) - 1) <= 0) return false;
        return true;
    }
    bool set(int ts, int ws, int sack) {
        const int v[3] = {ts, ws, sack};
        for (int i = 0; i < 3; i++)
            if (utest_write_once(names[i], v[i] ? "1" : "0") <= 0) return false;
        return true;
    }
    void restore() {
        for (int i = 0; i < 3; i++) utest_write_once(names[i], old[i]);
    }
};

int listen_on(int family, int rcvbuf) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf) set_int(fd, SOL_SOCKET, SO_RCVBUF, rcvbuf);
    int rc;
    if (family == AF_INET6_U) {
        loop6_addr a;
        a.port = 0;
        rc = bind(fd, &a, sizeof(a));
    } else {
        sockaddr_in_u a = in_addr(LOOPBACK, 0);
        rc = bind(fd, &a, sizeof(a));
    }
    if (rc || listen(fd, 4)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The ports are the same field of both families' addresses.
unsigned short local_port(int fd) {
    loop6_addr a;
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    return a.port;
}

int connect_on(int family, unsigned short port, int mss) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (mss) set_int(fd, SOL_TCP, TCP_MAXSEG, mss);
    int rc;
    if (family == AF_INET6_U) {
        loop6_addr a;
        a.port = port;
        rc = connect(fd, &a, sizeof(a));
    } else {
        sockaddr_in_u a = in_addr(LOOPBACK, port);
        rc = connect(fd, &a, sizeof(a));
    }
    if (rc) {
        close(fd);
        return -1;
    }
    return fd;
}

void note(const char* kind, int c, int s, int family, int ts, int ws, int sack, int mss) {
    printf("# tcpwin-conn %s %u %u %d %d %d %d %d\n", kind, local_port(c), s >= 0 ? local_port(s) : 0,
           family == AF_INET6_U ? 6 : 4, ts, ws, sack, mss);
}

enum ending { fin, half_close, reset };

struct win_case {
    int family, ts, ws, sack;
    unsigned loss;  // per mille, both ends
    int mss;        // the client's own MSS, 0: the route's
    bool urgent;
    ending end;
};

// One connection to a listener whose receive buffer is small: the client
// writes 40 KiB as fast as the window lets it, the server reads 512 bytes
// every 2 ms and stops for 600 ms halfway (its window shuts and the client
// probes it).
bool run_case(const win_case& k) {
    const long total = 40 * 1024;
    static unsigned char data[40 * 1024], got[40 * 1024 + 8];
    stream_gen g{(unsigned)(k.family * 16 + k.ts * 8 + k.ws * 4 + k.sack * 2 + k.loss)};
    for (long i = 0; i < total; i++) data[i] = g.next();
    int lfd = listen_on(k.family, 3000);
    if (lfd < 0) return false;
    int c = connect_on(k.family, local_port(lfd), k.mss);
    int s = c >= 0 ? accept4(lfd, nullptr, nullptr, 0) : -1;
    close(lfd);
    if (s < 0) {
        if (c >= 0) close(c);
        return false;
    }
    static const char* const kinds[2][3] = {{"stream-fin", "stream-half", "stream-reset"},
                                            {"stream-fin-urgent", "stream-half-urgent", "stream-reset-urgent"}};
    note(kinds[k.urgent][k.end], c, s, k.family, k.ts, k.ws, k.sack, k.mss);
    set_int(s, SOL_SOCKET, SO_OOBINLINE, 1);
    fcntl(c, F_SETFL, O_NONBLOCK);
    fcntl(s, F_SETFL, O_NONBLOCK);
    if (k.loss) {
        attach_loss(c, k.loss);
        attach_loss(s, k.loss);
    }
    long sent = 0, have = 0;
    bool urgent_sent = false;
    long long start = utest_now_ms(), pause_until = -1;
    while (have < total && utest_now_ms() - start < 30000) {
        if (!lc.drain()) break;
        if (sent < total) {
            if (k.urgent && !urgent_sent && sent >= total / 4) {
                if (sendto(c, data + sent, 1, MSG_OOB_U, nullptr, 0) == 1) {
                    sent++;
                    urgent_sent = true;
                }
            } else {
                long n = total - sent > 4096 ? 4096 : total - sent;
                if (k.urgent && !urgent_sent && sent + n > total / 4) n = total / 4 - sent;
                long w = write(c, data + sent, (unsigned long)n);
                if (w > 0) sent += w;
            }
        }
        long long now = utest_now_ms();
        if (pause_until < 0 && have >= total / 2) pause_until = now + 600;
        if (pause_until < 0 || now >= pause_until) {
            long r = read(s, got + have, 512);
            if (r > 0) have += r;
        }
        usleep(2000);
    }
    bool whole = have == total && !memcmp(got, data, total);
    if (!whole) printf("# %ld of %ld bytes arrived whole\n", have, total);
    if (k.loss) {
        detach(c);
        detach(s);
    }
    fcntl(c, F_SETFL, 0);
    fcntl(s, F_SETFL, 0);
    char b[8];
    bool ended = true;
    if (k.end == reset) {
        struct {
            int on, secs;
        } lg = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(c);
        ended = read(s, b, 1) < 0 && errno == ECONNRESET;
        close(s);
    } else if (k.end == half_close) {
        // The server answers after the client's FIN, then both close.
        shutdown(c, 1);
        ended = read(s, b, 1) == 0 && write(s, "bye", 3) == 3 && read_all(c, b, 3) == 3 && !memcmp(b, "bye", 3);
        close(s);
        ended = ended && read(c, b, 1) == 0;
        close(c);
    } else {
        close(c);
        ended = read(s, b, 1) == 0;
        close(s);
    }
    if (!ended) printf("# the connection did not end as asked\n");
    usleep(20000);
    return whole && ended && lc.drain();
}

// Both ends send their FIN before either sees the other's: the server's
// filter drops the client's first FIN, so the client meets the server's
// FIN in FIN-WAIT-1 (CLOSING); its FIN goes again and both reach time-wait.
bool crossed_close() {
    int lfd = listen_on(AF_INET, 3000);
    int c, s;
    if (lfd < 0 || !pair(lfd, &c, &s)) return false;
    close(lfd);
    note("crossed-close", c, s, AF_INET, 1, 1, 1, 0);
    static char buf[6000];
    memset(buf, 'x', sizeof(buf));
    bool ok = write_all(c, buf, sizeof(buf)) == (long)sizeof(buf) && read_all(s, buf, sizeof(buf)) == (long)sizeof(buf);
    unsigned short cp = port_of(c), sp = port_of(s);
    attach_loss(s, 1000);
    shutdown(c, 1);
    usleep(5000);
    shutdown(s, 1);
    usleep(5000);
    int closing = proc_state(cp, sp);
    detach(s);
    for (int i = 0; i < 100 && proc_state(cp, sp) != 6; i++) usleep(20000);
    int c_end = proc_state(cp, sp), s_end = proc_state(sp, cp);
    if (closing != 0x0b || c_end != 6 || s_end != 6)
        printf("# crossed close: client %#x then %#x, server %#x\n", closing, c_end, s_end);
    ok = ok && closing == 0x0b && c_end == 6 && s_end == 6;
    close(c);
    close(s);
    return ok && lc.drain();
}

// A receive buffer of about two segments: the first leaves a window for
// one more, and the second, whose truesize takes the memory past the
// buffer, is still queued (the judge sees each acknowledged as it comes,
// none sent again); the window then shuts to what is left, and the
// client's ACK of the server's FIN must lie in it so that the server
// reaches FIN-WAIT-2 (a client that kept an old window acknowledged from
// past the edge, was refused, and the server stayed in FIN-WAIT-1).
bool tiny_buffer_then_fin() {
    int lfd = listen_on(AF_INET, 1);
    int c, s;
    if (lfd < 0 || !pair(lfd, &c, &s)) return false;
    close(lfd);
    note("tiny", c, s, AF_INET, 1, 1, 1, 0);
    set_int(c, SOL_TCP, 1, 1);  // no delay
    static char buf[1096];
    memset(buf, 't', sizeof(buf));
    bool ok = write(c, buf, 548) == 548;
    usleep(5000);
    ok = ok && write(c, buf + 548, 548) == 548;
    usleep(20000);
    shutdown(s, 1);
    usleep(50000);
    int server = proc_state(port_of(s), port_of(c));
    if (server != 5) printf("# tiny buffer: the server is in state %#x after its FIN\n", server);
    ok = ok && server == 5 && read_all(s, buf, sizeof(buf)) == (long)sizeof(buf);
    close(c);
    char b;
    ok = ok && read(s, &b, 1) == 0;
    close(s);
    usleep(20000);
    return ok && lc.drain();
}

// A FIN in the buffer that fills the peer's window: data one byte short
// of the advertised edge leaves the FIN room in the same segment; data up
// to the edge leaves it none, and the FIN waits until the reader opens the
// window (the judge finds no sequence, a FIN's included, past an edge).
bool fin_at_the_window_edge(int family, bool room) {
    int lfd = listen_on(family, 1);
    int c = lfd >= 0 ? connect_on(family, local_port(lfd), 0) : -1;
    int s = c >= 0 ? accept4(lfd, nullptr, nullptr, 0) : -1;
    if (lfd >= 0) close(lfd);
    if (s < 0) {
        if (c >= 0) close(c);
        return false;
    }
    note(room ? "fin-fits" : "fin-past", c, s, family, 1, 1, 1, 0);
    static char buf[65536];
    memset(buf, 'e', sizeof(buf));
    // A first piece, acknowledged, moves the rest of the window off the
    // segment boundaries; corked, what fills the rest waits for the FIN to
    // join its last buffer.
    set_int(c, SOL_TCP, 1, 1);  // no delay
    bool ok = write(c, buf, 100) == 100;
    usleep(20000);
    info_rec r;
    const long wnd = info_of(c, &r) ? (long)r.u32(228) : 0;  // tcpi_snd_wnd, all acknowledged
    const long n = wnd - (room ? 1 : 0);
    set_int(c, SOL_TCP, 3, 1);  // TCP_CORK
    ok = ok && n > 0 && n <= (long)sizeof(buf) && write(c, buf, n) == n && shutdown(c, 1) == 0;
    usleep(20000);
    char b;
    ok = ok && read_all(s, buf, 100 + n) == 100 + n && read(s, &b, 1) == 0;
    if (!ok) printf("# FIN at the edge (room %d, IPv%d): window %ld\n", room, family == AF_INET6_U ? 6 : 4, wnd);
    close(c);
    close(s);
    usleep(20000);
    return ok && lc.drain();
}

// A socket connected to itself: its SYN meets it in SYN-SENT (a
// simultaneous open), its FIN in FIN-WAIT-1 (a simultaneous close).
bool self_connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(LOOPBACK, 0);
    if (fd < 0 || bind(fd, &a, sizeof(a))) return false;
    a.port = port_of(fd);
    if (connect(fd, &a, sizeof(a))) {
        close(fd);
        return false;
    }
    note("self", fd, fd, AF_INET, 1, 1, 1, 0);
    char b[8] = {};
    bool ok = write(fd, "echo", 4) == 4 && read_all(fd, b, 4) == 4 && !memcmp(b, "echo", 4);
    ok = ok && shutdown(fd, 1) == 0 && read(fd, b, 1) == 0;
    close(fd);
    usleep(20000);
    return ok && lc.drain();
}

// An even port of 127.0.0.1 that nothing holds (bind's own choice of a
// port is odd first, so listeners of other cases seldom sit there), or 0.
unsigned short free_even_port() {
    for (unsigned short p = 40320; p < 40480; p += 2) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in_u a = in_addr(LOOPBACK, p);
        bool free = fd >= 0 && bind(fd, &a, sizeof(a)) == 0;
        if (fd >= 0) close(fd);
        if (free) return p;
    }
    return 0;
}

// A SYN sent with a recent time stamp: a connect that takes over the
// loopback time-wait record of its port, which hands it the peer's last
// time stamp.  The port range is narrowed to one free port.
bool syn_with_recent_stamp() {
    char range[32] = {0};
    const char* knob = "/proc/sys/net/ipv4/ip_local_port_range";
    if (utest_read_file(knob, range, sizeof(range) - 1) <= 0) return false;
    int lfd = listen_on(AF_INET, 0);
    unsigned short port = free_even_port();
    char one[16];
    snprintf(one, sizeof(one), "%u %u", port, port);
    if (lfd < 0 || !port || utest_write_once(knob, one) <= 0) {
        printf("# recent stamp: no listener or free port (%u)\n", port);
        if (lfd >= 0) close(lfd);
        return false;
    }
    int c, s;
    bool ok = pair(lfd, &c, &s);
    if (!ok) printf("# recent stamp: the first connect, from port %u, failed: errno %d\n", port, errno);
    if (ok) {
        note("first", c, s, AF_INET, 1, 1, 1, 0);
        close(c);  // the client closes first and lingers in time-wait
        char b;
        ok = read(s, &b, 1) == 0;
        close(s);
        usleep(1100000);  // past tcp_tw_reuse_delay
        int again = connect_to(port_of(lfd));
        if (again < 0)
            printf("# recent stamp: the second connect, over the time-wait of %u, failed: errno %d\n", port, errno);
        ok = ok && again >= 0 && port_of(again) == port;
        if (again >= 0) {
            int s2 = accept4(lfd, nullptr, nullptr, 0);
            note("recent", again, s2, AF_INET, 1, 1, 1, 0);
            if (s2 >= 0) close(s2);
            close(again);
        }
    }
    utest_write_once(knob, range);
    close(lfd);
    usleep(20000);
    return ok && lc.drain();
}

} // namespace

UTEST(tcpwin, windows_captured_on_lo) {
    alarm(240);
    lo_up();
    // lo's own MTU, whatever an earlier suite left: the SYNs' MSS is 65495
    // (65476 over IPv6).
    int old_mtu = lo_mtu(0);
    REQUIRE(old_mtu > 0 && lo_mtu(65536) == 0);
    lo_up();
    lc.snap = 128;
    REQUIRE(lc.open_lo(&capture()));
    tcp_knobs knobs;
    REQUIRE(knobs.save());
    static const win_case cases[] = {
        {AF_INET, 1, 1, 1, 0, 0, true, half_close},   {AF_INET, 1, 1, 1, 30, 0, false, fin},
        {AF_INET, 1, 1, 0, 30, 0, false, fin},        {AF_INET, 0, 0, 1, 30, 0, false, reset},
        {AF_INET, 0, 1, 0, 0, 1400, true, fin},       {AF_INET, 1, 0, 1, 0, 1400, false, half_close},
        {AF_INET6_U, 1, 1, 1, 30, 0, true, fin},      {AF_INET6_U, 0, 0, 0, 30, 0, false, half_close},
        {AF_INET6_U, 1, 0, 1, 0, 1400, false, reset},
    };
    for (const auto& k : cases) {
        CHECK(knobs.set(k.ts, k.ws, k.sack));
        bool ok = run_case(k);
        if (!ok) printf("# case: family %d ts %d ws %d sack %d loss %u mss %d\n", k.family, k.ts, k.ws, k.sack, k.loss,
                        k.mss);
        CHECK(ok);
    }
    CHECK(knobs.set(1, 1, 1));
    CHECK(crossed_close());
    CHECK(tiny_buffer_then_fin());
    static const int families[] = {AF_INET, AF_INET6_U};
    for (int family : families)
        for (int room = 0; room < 2; room++) CHECK(fin_at_the_window_edge(family, room));
    CHECK(self_connect());
    CHECK(syn_with_recent_stamp());
    knobs.restore();
    lo_mtu(old_mtu);
    usleep(50000);
    CHECK(lc.drain());
    unsigned st[2] = {0, 0};
    int len = sizeof(st);
    CHECK(getsockopt(lc.fd, 263, 6, st, &len) == 0 && st[1] == 0);  // no frame lost to the capture
    printf("# tcpwin: %u frames\n", capture().frames);
    capture().print("tcpwin-lo", 2000);
    close(lc.fd);
}

namespace {

// Whether /proc/net/tcp or tcp6 has a line whose local port is port.
bool port_listed(unsigned short port) {
    static char buf[512 * 1024];
    char want[8];
    snprintf(want, sizeof(want), ":%04X ", port);
    static const char* const files[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char* f : files) {
        long n = utest_read_file(f, buf, sizeof(buf) - 1);
        if (n < 0) continue;
        buf[n] = 0;
        // The local address is the second field of a line.
        for (char* line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
            char* local = strchr(line, ':');
            if (!local) break;
            local = strchr(local + 1, ':');
            if (local && !strncmp(local, want, 6)) return true;
        }
    }
    return false;
}

} // namespace

// After the suites' connections (their processes gone), every local port
// that connect cannot take is held by a socket that /proc lists: a port
// bucket must not outlive its last owner.
UTEST(tcpwin, no_port_is_held_by_nothing) {
    long long t0 = utest_now_ms();
    int held = 0, unlisted = 0;
    sockaddr_in_u closed = in_addr(LOOPBACK, 1);
    for (unsigned port = 32768; port <= 60999; port++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(fd >= 0);
        unsigned range = port << 16 | port;
        CHECK(setsockopt(fd, 0, 51, &range, sizeof(range)) == 0);  // IP_LOCAL_PORT_RANGE
        int rc = connect(fd, &closed, sizeof(closed));
        int err = rc ? errno : 0;
        close(fd);
        if (err != EADDRNOTAVAIL) continue;
        held++;
        if (!port_listed((unsigned short)port)) {
            // Whether bind takes it (a bucket with no owner left) and connect
            // can then.
            int b = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in_u at = in_addr(LOOPBACK, (unsigned short)port);
            int bound = bind(b, &at, sizeof(at)) ? -errno : 0;
            close(b);
            int again = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(again, 0, 51, &range, sizeof(range));
            int rc2 = connect(again, &closed, sizeof(closed)) ? errno : 0;
            close(again);
            printf("# port %u: connect cannot take it, yet no socket holds it (bind then: %d, connect then: %d)\n",
                   port, bound, rc2);
            unlisted++;
        }
    }
    printf("# %d ports held, %d of them by nothing listed (%lld ms)\n", held, unlisted, utest_now_ms() - t0);
    CHECK(unlisted == 0);
}
