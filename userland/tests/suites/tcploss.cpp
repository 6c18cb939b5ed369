// TCP that survives loss on lo: socket filters drop a share of the segments
// by the pseudo-random ancillary word (or all of them for an outage); the
// streams must arrive whole, the counters and the information record must
// tell what happened, and a capture of a lossy run is judged on the host
// (tests/user/tcploss_capture.py).
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include "tcp_helpers.h"
#include "tcp_stream_model.h"
#include "v3_ring_tap.h"
#include "zc_notice.h"

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int SO_ATTACH = 26, SO_TIMESTAMP_OPT = 29;

// A /proc/net/snmp counter of the Tcp line.
unsigned long long snmp_tcp(const char* name) {
    static char buf[8192];
    if (utest_read_file("/proc/net/snmp", buf, sizeof(buf)) < 0) return ~0ull;
    char* names = strstr(buf, "Tcp:");
    char* vals = names ? strstr(names + 4, "Tcp:") : nullptr;
    if (!vals) return ~0ull;
    char* nl = strchr(names, '\n');
    int idx = 0;
    for (char* p = names + 4; p < nl; idx++) {
        while (*p == ' ') p++;
        char* q = p;
        while (*q != ' ' && *q != '\n') q++;
        if ((size_t)(q - p) == strlen(name) && !strncmp(p, name, q - p)) break;
        p = q;
        if (p >= nl) return ~0ull;
    }
    char* v = vals + 4;
    for (int i = 0; i < idx; i++) {
        while (*v == ' ') v++;
        while (*v != ' ' && *v != '\n') v++;
    }
    return strtoull(v, nullptr, 10);
}

// The same loss sparing resets: a lost reset would leave its peer open.
int attach_loss_sparing_resets(int fd, unsigned per_mille) {
    unsigned threshold = (unsigned)((unsigned long long)per_mille * 0x100000000ull / 1000);
    sock_filter_u prog[] = {
        {0x30, 0, 0, 13},                // A = the TCP flags
        {0x45, 3, 0, 0x04},              // RST: keep
        {0x20, 0, 0, 0xfffff000u + 56},  // A = a pseudo-random word
        {0x35, 1, 0, threshold},         // A >= threshold: keep
        {0x06, 0, 0, 0},
        {0x06, 0, 0, 0xffffffffu},
    };
    sock_fprog_u p = {6, prog};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH, &p, sizeof(p));
}

void nonblock(int fd) { fcntl(fd, 4, fcntl(fd, 3) | SOCK_NONBLOCK_FLAG); }

// A connected pair from the listener, both ends non-blocking.
bool nonblocking_pair(int lfd, int* c, int* s) {
    if (!pair(lfd, c, s)) return false;
    nonblock(*c);
    nonblock(*s);
    return true;
}

// One direction of a transfer: a seeded stream written and compared.
struct flow {
    stream_gen out{1}, in{1};
    unsigned char pend[16384];
    long pend_at = 0, pend_len = 0;
    long sent = 0, got = 0;
    bool bad = false;
};

long pump_write(int fd, flow& f, long total) {
    if (f.sent >= total) return 0;
    if (f.pend_at == f.pend_len) {
        long n = total - f.sent < (long)sizeof(f.pend) ? total - f.sent : (long)sizeof(f.pend);
        for (long i = 0; i < n; i++) f.pend[i] = f.out.next();
        f.pend_at = 0;
        f.pend_len = n;
    }
    long w = send_n(fd, (const char*)f.pend + f.pend_at, f.pend_len - f.pend_at);
    if (w > 0) {
        f.pend_at += w;
        f.sent += w;
    }
    return w;
}

long pump_read(int fd, flow& f) {
    static unsigned char buf[32768];
    long r = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr);
    if (r > 0) {
        for (long i = 0; i < r; i++)
            if (buf[i] != f.in.next()) f.bad = true;
        f.got += r;
    }
    return r < 0 ? -errno : r;
}

// Runs both directions until each carried total bytes; an idle hook runs
// between rounds (captures, filters).  False on a time-out or an error.
template <class Idle>
bool transfer(int c, int s, long total, long back, flow& cs, flow& sc, long long limit_ms, Idle idle) {
    long long end = utest_now_ms() + limit_ms;
    while (cs.got < total || sc.got < back) {
        if (utest_now_ms() > end) return false;
        pollfd p[2] = {{c, (short)(0x1 | (cs.sent < total ? 0x4 : 0)), 0}, {s, (short)(0x1 | (sc.sent < back ? 0x4 : 0)), 0}};
        poll(p, 2, 5);
        long a = pump_write(c, cs, total), b = pump_write(s, sc, back);
        if ((a < 0 && a != -EAGAIN) || (b < 0 && b != -EAGAIN)) return false;
        long x = pump_read(s, cs), y = pump_read(c, sc);
        if ((x < 0 && x != -EAGAIN) || (y < 0 && y != -EAGAIN) || x == 0 || y == 0) return false;
        idle();
    }
    return !cs.bad && !sc.bad;
}

// Waits until neither end has unacknowledged data.
bool settled(int c, int s) {
    for (int i = 0; i < 400; i++) {
        info_rec a, b;
        if (info_of(c, &a) && info_of(s, &b) && a.u32(24) == 0 && b.u32(24) == 0) return true;
        usleep(10000);
    }
    return false;
}

struct lossy_case {
    unsigned per_mille;
    long bytes;
};

} // namespace

// Segments of the MSS on the wire: lo's segmentation is off, so large
// buffers are cut in software.
UTEST_SETUP(lo) {
    lo_up();
    lo_mtu(1500);
    lo_tso(false);
}

// Streams both ways with a share of the segments dropped at each end.
UTEST(tcploss, lossy_streams_arrive_whole) {
    alarm(400);
    const lossy_case cases[] = {{20, 8 << 20}, {100, 8 << 20}};
    CHECK(lo_mtu(0) == 1500);
    for (const lossy_case& k : cases) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(nonblocking_pair(lfd, &c, &s));
        unsigned long long retrans0 = snmp_tcp("RetransSegs"), sackrec0 = tcpext("TCPSackRecovery"),
                           fast0 = tcpext("TCPFastRetrans"), timeouts0 = tcpext("TCPTimeouts");
        CHECK(attach_loss(c, k.per_mille) == 0);
        CHECK(attach_loss(s, k.per_mille) == 0);
        static flow cs, sc;
        cs = flow{};
        sc = flow{};
        long long t0 = utest_now_ms();
        bool ok = transfer(c, s, k.bytes, k.bytes, cs, sc, 200000, [] {});
        long long took = utest_now_ms() - t0;
        CHECK(ok);
        CHECK(cs.got == k.bytes && sc.got == k.bytes);
        detach(c);
        detach(s);
        CHECK(settled(c, s));
        info_rec a, b;
        REQUIRE(info_of(c, &a) && info_of(s, &b));
        unsigned long long grown = snmp_tcp("RetransSegs") - retrans0;
        printf("# %u per mille: %ld bytes each way in %lld ms (%llu time-outs), retransmitted %u + %u, RetransSegs +%llu, "
               "SACK recoveries +%llu, fast retransmits +%llu\n",
               k.per_mille, k.bytes, took, tcpext("TCPTimeouts") - timeouts0, a.u32(100), b.u32(100), grown, tcpext("TCPSackRecovery") - sackrec0,
               tcpext("TCPFastRetrans") - fast0);
        CHECK(a.u32(100) + b.u32(100) == grown);
        CHECK(a.u32(100) > 0 && b.u32(100) > 0);
        CHECK(tcpext("TCPSackRecovery") > sackrec0);
        CHECK(tcpext("TCPFastRetrans") > fast0);
        close(c);
        close(s);
        close(lfd);
    }
}

// A lossy run captured on lo: the host counts the segments that carry only
// bytes sent before against the senders' retransmission counts, and looks
// for SACK and D-SACK blocks.  Halfway the client drops everything for a
// second: its probes and time-outs send again data the server holds, which
// the server answers with D-SACK blocks whatever the random drops did.
UTEST(tcploss, lossy_run_captured_on_lo) {
    alarm(200);
    static capture_buffer<1400 * 1024, 12000> cap;
    lo_capture_of<capture_buffer<1400 * 1024, 12000>> lc;
    lc.cap = &cap;
    lc.snap = 100;
    REQUIRE(lc.open_lo());
    static v3_ring_tap ring;  // a version 3 ring takes the same frames
    REQUIRE(ring.open_lo(20));
    bool room = true;
    auto refill = [&] { room = room && lc.drain(); };
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(nonblocking_pair(lfd, &c, &s));
    CHECK(attach_loss(c, 100) == 0);
    CHECK(attach_loss(s, 100) == 0);
    static flow cs, sc;
    long long outage_end = 0;
    CHECK(transfer(c, s, 1 << 20, 1 << 20, cs, sc, 100000, [&] {
        room = room && lc.drain();
        ring.read_closed(cap, refill);
        if (!outage_end && cs.got >= 1 << 19) {
            CHECK(attach_loss(c, 1000) == 0);
            outage_end = utest_now_ms() + 1000;
        } else if (outage_end > 0 && utest_now_ms() >= outage_end) {
            CHECK(attach_loss(c, 100) == 0);
            outage_end = -1;
        }
    }));
    CHECK(outage_end == -1);
    detach(c);
    detach(s);
    CHECK(settled(c, s));
    usleep(100000);  // the ring's last block retires
    room = room && lc.drain();
    ring.read_closed(cap, refill);
    CHECK(room);
    unsigned st[2] = {0, 0};
    int len = sizeof(st);
    CHECK(getsockopt(lc.fd, 263, 6, st, &len) == 0 && st[1] == 0);  // no frame lost to the capture
    unsigned packets = 0, drops = ~0u;
    CHECK(ring.stats(&packets, &drops) && drops == 0 && packets == ring.seen);
    printf("# version 3 ring: %u frames (%u outgoing), plain capture %u, %u unlike\n", ring.seen, ring.frames,
           cap.frames, ring.unlike);
    CHECK(ring.frames == cap.frames && ring.unlike == 0);
    ring.close_all();
    info_rec a, b;
    REQUIRE(info_of(c, &a) && info_of(s, &b));
    printf("# tcploss-retrans %u %u\n", port_of(c), a.u32(100));
    printf("# tcploss-retrans %u %u\n", port_of(s), b.u32(100));
    cap.print("tcploss-lo", 2000);
    close(lc.fd);
    close(c);
    close(s);
    close(lfd);
}

namespace {

// The CRC-32 of the first n bytes of a seeded stream.
unsigned stream_crc(unsigned seed, long n) {
    stream_gen g{seed};
    unsigned c = 0xffffffffu;
    for (long i = 0; i < n; i++) {
        c ^= g.next();
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & -(c & 1));
    }
    return ~c;
}

} // namespace

// Buffers of several segments leave TCP whole: with lo's segmentation on
// the capture shows frames larger than the MSS (the device would cut
// them), with it off software cuts them to the MSS first. The stream
// arrives whole both ways either way; the host's judge decodes the frames
// and reassembles both directions (tests/user/tcp_tso_capture.py).
UTEST(tcploss, large_buffers_leave_whole_or_cut_in_software) {
    alarm(60);
    static capture_buffer<700 * 1024, 2000> cap;
    lo_capture_of<capture_buffer<700 * 1024, 2000>> lc;
    lc.cap = &cap;
    REQUIRE(lc.open_lo());
    const long bytes = 128 * 1024;
    const bool modes[] = {true, false};
    for (bool tso : modes) {
        REQUIRE(lo_tso(tso) == 0);
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(nonblocking_pair(lfd, &c, &s));
        static flow cs, sc;
        cs = flow{};
        sc = flow{};
        sc.out.s = sc.in.s = 7;
        bool room = true;
        CHECK(transfer(c, s, bytes, bytes, cs, sc, 30000, [&] { room = room && lc.drain(); }));
        CHECK(cs.got == bytes && sc.got == bytes);
        CHECK(settled(c, s));
        room = room && lc.drain();
        CHECK(room);
        printf("# TCP-TSO %s %u %08x %08x %ld\n", tso ? "on" : "off", port_of(c), stream_crc(1, bytes),
               stream_crc(7, bytes), bytes);
        close(c);
        close(s);
        close(lfd);
    }
    lo_tso(false);
    usleep(20000);
    CHECK(lc.drain());
    cap.print("tcploss-tso", 2000);
    close(lc.fd);
}

namespace {

// 5 % lost at both ends; a blocking read that waits past any retransmission
// ends as a departure from the model instead of a hang.
void lossy_ends(int c, int s) {
    struct {
        long sec, usec;
    } limit = {10, 0};
    const int ends[2] = {c, s};
    for (int fd : ends) {
        attach_loss_sparing_resets(fd, 50);
        setsockopt(fd, SOL_SOCKET, 18, &limit, sizeof(limit));  // SO_RCVTIMEO
    }
}

// Sockets /proc/net/tcp lists with this port at one end, time-wait aside:
// the time-wait records (timer 3), in time-wait proper or in FIN-wait-2
// for a peer whose FIN will not come, end by themselves. With `show`, the
// lines of the others are printed (their state, timer and retransmissions).
int sockets_of_port(unsigned short port, int* time_wait, bool show = false) {
    // Thousands of time-wait lines of 150 bytes: room for all of them.
    static char buf[1536 * 1024];
    *time_wait = 0;
    if (utest_read_file("/proc/net/tcp", buf, sizeof(buf)) < 0) return -1;
    int n = 0;
    for (char* line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        if (!strchr(line + 1, '\n')) break;  // a line the buffer cut short
        if (field(line + 1, 2) != port && field(line + 1, 4) != port) continue;
        if (field(line + 1, 8) == 3) {
            ++*time_wait;
            continue;
        }
        n++;
        if (show) {
            const char* end = strchr(line + 1, '\n');
            printf("# left:%.*s\n", end ? (int)(end - line - 1) : 160, line + 1);
        }
    }
    return n;
}

} // namespace

// The TCP suite's seeded operation stream again, 5 % of the segments other
// than resets dropped at both ends: it still matches its model (which lets
// bytes and FINs come late), and once the closed ends are done only
// time-wait is left of it.
UTEST(tcploss, seeded_operations_match_the_model_under_loss) {
    alarm(150);
    int lfd = listener(0, STREAM_MODEL_CONNS);
    REQUIRE(lfd >= 0);
    unsigned short port = port_of(lfd);
    unsigned long long retrans0 = snmp_tcp("RetransSegs");
    long long t0 = utest_now_ms();
    CHECK(run_operation_stream(lfd, stream_path{true, lossy_ends}) == 0);
    close(lfd);
    long long took = utest_now_ms() - t0;
    int left = -1, tw = 0;
    for (int i = 0; i < 100 && left; i++) {
        left = sockets_of_port(port, &tw);
        if (left) usleep(100000);
    }
    printf("# operations under loss: %lld ms, RetransSegs +%llu, %d sockets left, %d in time-wait\n", took,
           snmp_tcp("RetransSegs") - retrans0, left, tw);
    if (left) sockets_of_port(port, &tw, true);
    CHECK(left == 0);
    CHECK(snmp_tcp("RetransSegs") > retrans0);
}

// Path-MTU probing at two MTUs of lo: with "tcp_mtu_probing" 2 a stream
// starts at the segment size of "tcp_base_mss" and probes its way up to the
// MTU (TCPMTUPSuccess); the capture's judge reads the segment sizes.
UTEST(tcploss, mtu_probing_raises_the_segment_size_at_two_mtus) {
    alarm(60);
    static capture_buffer<600 * 1024, 4000> cap;
    lo_capture_of<capture_buffer<600 * 1024, 4000>> lc;
    lc.cap = &cap;
    lc.snap = 80;
    REQUIRE(lc.open_lo());
    char probing[8] = {0};
    const char* probing_path = "/proc/sys/net/ipv4/tcp_mtu_probing";
    REQUIRE(utest_read_file(probing_path, probing, sizeof(probing) - 1) > 0);
    REQUIRE(utest_write_once(probing_path, "2") > 0);
    int was = lo_mtu(0);
    const int mtus[2] = {1500, 3000};
    static unsigned char data[384 * 1024], got[384 * 1024];
    for (int mtu : mtus) {
        REQUIRE(lo_mtu(mtu) == 0);
        unsigned long long ok0 = tcpext("TCPMTUPSuccess");
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        // A small window the slow reader keeps full: the sender queues data.
        CHECK(set_int(lfd, SOL_SOCKET, 8, 32768) == 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        CHECK(set_int(c, SOL_SOCKET, 7, 256 * 1024) == 0);  // room to queue
        stream_gen g{(unsigned)mtu};
        for (auto& x : data) x = g.next();
        pid_t pid = fork();
        if (pid == 0) _exit(write_all(c, (const char*)data, sizeof(data)) == (long)sizeof(data) ? 0 : 1);
        long have = 0;
        nonblock(s);
        while (have < (long)sizeof(data)) {
            pollfd p[2] = {{s, POLLIN, 0}, {lc.fd, POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0) break;
            if (!lc.drain()) break;
            long r = read(s, got + have, sizeof(data) - have);
            if (r > 0) have += r;
            // A reader that comes back late lets the sender queue data:
            // probes go when the window opens again.
            usleep(2000);
        }
        int st;
        waitpid(pid, &st, 0);
        CHECK(have == (long)sizeof(data) && !memcmp(got, data, sizeof(data)));
        CHECK(tcpext("TCPMTUPSuccess") > ok0);
        printf("# TCP-MTUP %d %u\n", mtu, port_of(c));
        close(c);
        close(s);
        close(lfd);
        usleep(20000);
        CHECK(lc.drain());
    }
    lo_mtu(was);
    utest_write_once(probing_path, probing);
    cap.print("tcploss-mtup", 4000);
    close(lc.fd);
}

// SO_MAX_PACING_RATE paces a stream on the sender: past the first ten
// segments each buffer leaves when the rate allows after the one before,
// so 100000 bytes at 200000 bytes a second take the time of all but those
// ten and the last buffer (ten segments: half the window), over a third of
// a second; unpaced they take a moment.
UTEST(tcploss, max_pacing_rate_spaces_the_segments) {
    alarm(30);
    struct {
        unsigned rate;
        long long least_ms, most_ms;
    } cases[] = {{~0u, 0, 150}, {200000, 350, 2000}};
    static unsigned char data[100000], got[100000];
    for (auto& k : cases) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        CHECK(setsockopt(c, SOL_SOCKET, 47, &k.rate, sizeof(k.rate)) == 0);
        stream_gen g{k.rate};
        for (auto& x : data) x = g.next();
        long long t0 = utest_now_ms();
        pid_t pid = fork();
        if (pid == 0) _exit(write_all(c, (const char*)data, sizeof(data)) == (long)sizeof(data) ? 0 : 1);
        long have = read_all(s, (char*)got, sizeof(got));
        long long took = utest_now_ms() - t0;
        int st;
        waitpid(pid, &st, 0);
        CHECK(have == (long)sizeof(data) && !memcmp(got, data, sizeof(data)));
        CHECK(took >= k.least_ms && took <= k.most_ms);
        info_rec r;
        REQUIRE(info_of(c, &r));
        // 64-bit rates, big-endian: the low words.
        if (k.rate != ~0u) CHECK(r.u32(108) <= k.rate && r.u32(116) == k.rate);
        printf("# pacing at %u: %lld ms\n", k.rate, took);
        close(c);
        close(s);
        close(lfd);
    }
}

// The information record: its length, the option bits on lo, the states.
UTEST(tcploss, information_record) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned char big[1000], small[8];
    memset(big, 0xee, sizeof(big));
    int len = sizeof(big);
    CHECK(getsockopt(c, SOL_TCP, TCP_INFO_OPT, big, &len) == 0 && len == 280);
    CHECK(big[280] == 0xee);
    len = sizeof(small);
    CHECK(getsockopt(c, SOL_TCP, TCP_INFO_OPT, small, &len) == 0 && len == 8);
    CHECK(!memcmp(small, big, 4) && small[5] == big[5]);
    CHECK(big[0] == 1);            // established
    CHECK(big[1] == 0);            // open
    CHECK(big[5] == 0x07);         // timestamps, SACK, window scaling
    info_rec r;
    REQUIRE(info_of(c, &r));
    CHECK(r.u32(16) > 0 && r.u32(16) <= 1460);  // sending MSS within lo's MTU of 1500
    CHECK(r.u32(60) == 1500);
    CHECK(r.u32(80) == 10);        // initial window
    CHECK(r.u32(100) == 0);        // nothing retransmitted
    // A bulk transfer measures the delivery rate (bytes per second, 64
    // bits at offset 160): at least a megabyte per second over lo.
    static char bulk[256 * 1024];
    pid_t pid = fork();
    if (pid == 0) _exit(write_all(c, bulk, sizeof(bulk)) == (long)sizeof(bulk) ? 0 : 1);
    CHECK(read_all(s, bulk, sizeof(bulk)) == (long)sizeof(bulk));
    int st;
    waitpid(pid, &st, 0);
    usleep(20000);
    REQUIRE(info_of(c, &r));
    unsigned long long rate = (unsigned long long)r.u32(160) << 32 | r.u32(164);
    CHECK(rate >= 1000000);
    // A listener has the state and its backlog figures.
    REQUIRE(info_of(lfd, &r));
    CHECK(r.u8(0) == 10 && r.u32(28) == 16 && r.u32(24) == 0);
    close(c);
    close(s);
    close(lfd);
}

// The receiver drops everything for 5 s during a bulk transfer: the first
// unacknowledged segment is sent again at doubling intervals; afterwards
// the stream completes.
UTEST(tcploss, outage_backs_off_and_recovers) {
    alarm(90);
    int cap = socket(17, 3, 0x0003);
    REQUIRE(cap >= 0);
    int on = 1;
    CHECK(setsockopt(cap, SOL_SOCKET, SO_TIMESTAMP_OPT, &on, sizeof(on)) == 0);
    int big = 4 << 20;
    setsockopt(cap, SOL_SOCKET, 33, &big, sizeof(big));
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(nonblocking_pair(lfd, &c, &s));
    unsigned short cport = port_of(c);
    unsigned long long timeouts0 = tcpext("TCPTimeouts"), rehash0 = tcpext("TcpTimeoutRehash");
    static flow cs, none;
    cs = flow{};
    none = flow{};
    const long total = 4 << 20;
    // Copies of c's data segments with their send times.
    static unsigned seqs[4096];
    static long long when_us[4096];
    int ncopies = 0;
    auto drain = [&] {
        static unsigned char fr[2048];
        for (;;) {
            unsigned char ctl[64];
            iovec_u iov = {fr, sizeof(fr)};
            link_sockaddr from{};
            msghdr_u m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
            long n = recvmsg(cap, &m, MSG_DONTWAIT_U);
            if (n < 0) return;
            if (from.pkttype != 4 || n < 54 || fr[23] != 6) continue;
            unsigned ihl = (fr[14] & 15) * 4u;
            const unsigned char* th = fr + 14 + ihl;
            unsigned short sport = (unsigned short)(th[0] << 8 | th[1]);
            unsigned tot = (unsigned)(fr[16] << 8 | fr[17]);
            unsigned payload = tot - ihl - (th[12] >> 4) * 4u;
            if (sport != cport || !payload || ncopies == 4096) continue;
            long long t = -1;
            if (m.controllen >= 20) {
                int lv, ty;
                memcpy(&lv, ctl + 4, 4);
                memcpy(&ty, ctl + 8, 4);
                int tv[2];
                memcpy(tv, ctl + 12, 8);
                if (lv == 1 && ty == SO_TIMESTAMP_OPT) t = (long long)tv[0] * 1000000 + tv[1];
            }
            seqs[ncopies] = (unsigned)(th[4] << 24 | th[5] << 16 | th[6] << 8 | th[7]);
            when_us[ncopies++] = t;
        }
    };
    long long start = utest_now_ms(), cut_at = -1, restore_at = -1;
    int ca_seen = -1;
    unsigned backoff_early = 0, backoff_late = 0;
    auto idle = [&] {
        drain();
        long long now = utest_now_ms();
        if (cut_at < 0 && cs.got >= 256 * 1024) {
            cut_at = now;
            attach_loss(s, 1000);
        }
        if (cut_at >= 0 && restore_at < 0) {
            info_rec r;
            if (now - cut_at > 1000 && !backoff_early && info_of(c, &r)) backoff_early = r.u8(4);
            if (now - cut_at > 3500 && !backoff_late && info_of(c, &r)) {
                backoff_late = r.u8(4);
                ca_seen = (int)r.u8(1);
            }
            if (now - cut_at >= 5000) {
                restore_at = now;
                detach(s);
            }
        }
    };
    (void)start;
    CHECK(transfer(c, s, total, 0, cs, none, 60000, idle));
    drain();
    CHECK(cs.got == total);
    CHECK(restore_at > 0);
    CHECK(ca_seen == 4);
    CHECK(backoff_late > backoff_early && backoff_early > 0);
    CHECK(tcpext("TCPTimeouts") > timeouts0);
    // Each time-out that did not end the connection drew a new path hash.
    CHECK(tcpext("TcpTimeoutRehash") > rehash0);
    info_rec ri;
    CHECK(info_of(c, &ri) && ri.u32(236) >= 4);
    // The segment sent most often is the one the time-outs repeated.
    unsigned head = 0;
    int best = 0;
    for (int i = 0; i < ncopies; i++) {
        int k = 0;
        for (int j = i; j < ncopies; j++) k += seqs[j] == seqs[i];
        if (k > best) {
            best = k;
            head = seqs[i];
        }
    }
    long long t[16];
    int nt = 0;
    for (int i = 0; i < ncopies && nt < 16; i++)
        if (seqs[i] == head) t[nt++] = when_us[i];
    printf("# outage: %d copies of the first unacknowledged segment, intervals (ms):", nt);
    for (int i = 1; i < nt; i++) printf(" %lld", (t[i] - t[i - 1]) / 1000);
    printf("\n");
    CHECK(nt >= 5);
    if (nt >= 5) {
        long long d1 = t[1] - t[0];
        CHECK(d1 >= 200000 && d1 <= 400000);
        // Doubling while the outage lasts (the first four intervals).
        for (int i = 2; i < 5; i++) {
            long long prev = t[i - 1] - t[i - 2], cur = t[i] - t[i - 1];
            CHECK(cur * 10 >= prev * 17 && cur * 10 <= prev * 23);
        }
    }
    close(cap);
    close(c);
    close(s);
    close(lfd);
}

namespace {

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000ll + ts.tv_nsec / 1000;
}

// The segments one port sent on lo, with their send times (us), from a
// packet socket opened before the traffic starts.
struct wire_log {
    int fd = -1;
    // The connection's two ports: a closed connection of an earlier case
    // may still send from the same local port to another peer.
    unsigned short port = 0, peer = 0;
    int n = 0;
    long long t[64];
    unsigned seq[64], len[64];
    unsigned char flags[64];
    bool open() {
        fd = socket(17, 3, 0x0003);
        int on = 1;
        return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP_OPT, &on, sizeof(on)) == 0;
    }
    void drain() {
        static unsigned char fr[2048];
        for (;;) {
            unsigned char ctl[64];
            iovec_u iov = {fr, sizeof(fr)};
            link_sockaddr from{};
            msghdr_u m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
            long r = recvmsg(fd, &m, MSG_DONTWAIT_U);
            if (r < 0) return;
            if (from.pkttype != 4 || r < 54 || fr[23] != 6 || n == 64) continue;
            unsigned ihl = (fr[14] & 15) * 4u;
            const unsigned char* th = fr + 14 + ihl;
            if ((unsigned short)(th[0] << 8 | th[1]) != port || m.controllen < 20) continue;
            if ((unsigned short)(th[2] << 8 | th[3]) != peer) continue;
            int tv[2];
            memcpy(tv, ctl + 12, 8);
            t[n] = (long long)tv[0] * 1000000 + tv[1];
            seq[n] = (unsigned)(th[4] << 24 | th[5] << 16 | th[6] << 8 | th[7]);
            flags[n] = th[13];
            len[n++] = (unsigned)(fr[16] << 8 | fr[17]) - ihl - (th[12] >> 4) * 4u;
        }
    }
    ~wire_log() {
        if (fd >= 0) close(fd);
    }
};

// How late the timer wheel may run a timer of this many ticks: a level's
// granularity (1, 8, 64, 512 ticks for delays below 64, 512, 4096, 32768).
long wheel_slack(long ticks) { return ticks < 64 ? 1 : ticks < 512 ? 8 : ticks < 4096 ? 64 : 512; }

// The granule of the wheel level a timer of this many ticks goes to: a
// delay of up to 62 ticks stays on level 0, then each level holds delays
// from 63 * 8^(n-1) up to below 63 * 8^n at 8^n ticks apiece.
long wheel_granule(long ticks) {
    long g = 1;
    for (long top = 63; ticks >= top && g < 4096; top *= 8) g *= 8;
    return g;
}

// A timer of d ticks runs at the first granule boundary after its expiry.
// Armed on a boundary of its own granule (from the callback of a timer of
// the same or a coarser level) it therefore runs exactly this much later.
long wheel_delay(long d) {
    long g = wheel_granule(d);
    return (d / g + 1) * g;
}

// Whether a timer of d ms ran us microseconds after it was armed, within
// two ticks. prev_granule is the granule of the timer whose callback
// armed it (0 when armed elsewhere): a timer armed off its granule's
// boundaries can run anywhere in the granule after its expiry.
bool wheel_ran(long long us, long d, long prev_granule) {
    long g = wheel_granule(d);
    if (prev_granule >= g) return us >= (wheel_delay(d) - 2) * 1000 && us <= (wheel_delay(d) + 2) * 1000;
    return us >= (d - 1) * 1000 && us <= (d + g + 2) * 1000;
}

// Whether each interval between the logged segments is the wanted one
// (ms) as the timer wheel runs it: each time-out is armed by the one
// before it (the first at an arbitrary tick).
bool intervals_are(const wire_log& w, const long* want, int count) {
    bool ok = w.n == count + 1;
    printf("# intervals (ms):");
    for (int i = 1; i < w.n; i++) {
        long long d = w.t[i] - w.t[i - 1];
        printf(" %lld.%03lld", d / 1000, d % 1000);
        if (i <= count && !wheel_ran(d, want[i - 1], i > 1 ? wheel_granule(want[i - 2]) : 0)) ok = false;
    }
    printf("\n");
    return ok;
}

constexpr int TCP_SYNCNT_OPT = 7, TCP_THIN_LINEAR_OPT = 16, TCP_USER_TIMEOUT_OPT = 18;

} // namespace

// With three retries allowed and the peer gone, the connection times out
// at the first time-out that finds 3 s (200 ms doubled three times, added
// up) passed since the first retransmission.
UTEST(tcploss, retries_end_a_connection) {
    alarm(20);
    char old[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_retries2", old, sizeof(old) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_retries2", "3") > 0);
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    wire_log w;
    REQUIRE(w.open());
    w.port = port_of(c);
    w.peer = port_of(lfd);
    CHECK(attach_loss(s, 1000) == 0);
    long long t0 = now_us();
    CHECK(write(c, "lost", 4) == 4);
    // The RTO the last time-out armed (backed off), sampled until the end.
    long rto_ms = 0;
    for (;;) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 5) != 0) break;
        info_rec r;
        if (info_of(c, &r) && r.u8(0) == 1) rto_ms = (long)r.u32(8) / 1000;
    }
    long long took = now_us() - t0;
    CHECK(get_int(c, SOL_SOCKET, SO_ERROR) == ETIMEDOUT);
    w.drain();
    printf("# the connection ended after %lld us (last RTO %ld ms), %d copies at (us):", took, rto_ms, w.n);
    for (int i = 0; i < w.n; i++) printf(" %lld", w.t[i] - w.t[0]);
    printf("\n");
    REQUIRE(w.n >= 4);
    long long first = w.t[1] - w.t[0], last = w.t[w.n - 1] - w.t[0];
    // The last copy went before the limit; the time-out after it, one
    // backed-off RTO later, finds it passed and ends the connection.
    CHECK(last - first < 3000000);
    CHECK(took - first >= 3000000);
    long prev_ms = (long)((w.t[w.n - 1] - w.t[w.n - 2]) / 1000);
    CHECK(wheel_ran(took - last, rto_ms, wheel_granule(prev_ms)));
    utest_write_once("/proc/sys/net/ipv4/tcp_retries2", old);
    detach(s);
    close(c);
    close(s);
    close(lfd);
}

// ACKs held back past the time-out: the first ACK after the outage shows
// the original segments arrived, and F-RTO undoes the reduction.
UTEST(tcploss, spurious_timeout_is_undone) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    unsigned long long spurious0 = tcpext("TCPSpuriousRTOs"), timeouts0 = tcpext("TCPTimeouts");
    info_rec r;
    REQUIRE(info_of(c, &r));
    unsigned cwnd0 = r.u32(80);
    CHECK(attach_loss(c, 1000) == 0);
    static char data[6 * 1448];
    memset(data, 'x', sizeof(data));
    CHECK(write(c, data, sizeof(data)) == (long)sizeof(data));
    static char got[sizeof(data)];
    CHECK(read_all(s, got, sizeof(got)) == (long)sizeof(got));
    // The time-out itself, however long the RTO the metrics of earlier
    // cases left: the connection retransmits and is in the Loss state.
    long long t0 = utest_now_ms();
    while (info_of(c, &r) && r.u8(2) == 0 && r.u8(1) != 4 && utest_now_ms() - t0 < 5000) usleep(5000);
    REQUIRE(info_of(c, &r));
    if (r.u8(1) != 4)
        printf("# after %lld ms: congestion state %u, %u retransmits, RTO %u us\n", utest_now_ms() - t0, r.u8(1),
               r.u8(2), r.u32(8));
    CHECK(r.u8(1) == 4);
    detach(c);
    for (int i = 0; i < 100; i++) {
        REQUIRE(info_of(c, &r));
        if (r.u32(24) == 0) break;
        usleep(20000);
    }
    CHECK(r.u32(24) == 0);
    CHECK(r.u8(1) == 0);
    CHECK(r.u32(80) >= cwnd0);
    CHECK(tcpext("TCPTimeouts") > timeouts0);
    CHECK(tcpext("TCPSpuriousRTOs") == spurious0 + 1);
    close(c);
    close(s);
    close(lfd);
}

namespace {

// A TCP segment from 127.0.0.1:sport to 127.0.0.1:dport sent whole from a
// raw socket (window in the header's units).
long inject(unsigned short sport, unsigned short dport, unsigned seq, unsigned ack, unsigned char flags,
            unsigned short window, const unsigned char* data, unsigned len) {
    return inject_segment(sport, dport, seq, ack, flags, window, nullptr, 0, data, len);
}

// TCP segments lo carried, read from a packet socket.
struct seg {
    unsigned short sport, dport, window;
    unsigned seq, ack, len;
    unsigned char flags, tos;
    unsigned char opts[40];
    unsigned optlen;
};

struct lo_tap {
    int fd = -1;
    seg segs[512];
    int n = 0;
    bool open() {
        fd = socket(17, 3, 0x0003);
        return fd >= 0;
    }
    void drain() {
        static unsigned char fr[2048];
        for (;;) {
            link_sockaddr from{};
            int alen = sizeof(from);
            long got = recvfrom(fd, fr, sizeof(fr), MSG_DONTWAIT_U, &from, &alen);
            if (got < 0) return;
            if (from.pkttype != 4 || got < 54 || fr[23] != 6 || n == 512) continue;
            unsigned ihl = (fr[14] & 15) * 4u;
            const unsigned char* th = fr + 14 + ihl;
            seg& s = segs[n++];
            memcpy(&s.sport, th, 2);
            memcpy(&s.dport, th + 2, 2);
            memcpy(&s.seq, th + 4, 4);
            memcpy(&s.ack, th + 8, 4);
            s.flags = th[13];
            s.tos = fr[15];
            memcpy(&s.window, th + 14, 2);
            unsigned doff = (th[12] >> 4) * 4u;
            s.optlen = doff - 20;
            memcpy(s.opts, th + 20, s.optlen);
            s.len = (unsigned)(fr[16] << 8 | fr[17]) - ihl - doff;
        }
    }
    // The last segment from sport (with data when data is set), or null.
    const seg* last_from(unsigned short sport, bool data = false) {
        drain();
        for (int i = n - 1; i >= 0; i--)
            if (segs[i].sport == sport && (!data || segs[i].len)) return &segs[i];
        return nullptr;
    }
    const seg* syn_from(unsigned short sport) {
        drain();
        for (int i = 0; i < n; i++)
            if (segs[i].sport == sport && (segs[i].flags & 0x02)) return &segs[i];
        return nullptr;
    }
};

// The SACK blocks of a segment's options, relative to base.
int sack_blocks(const seg* s, unsigned base, unsigned (*out)[2]) {
    for (unsigned i = 0; i < s->optlen;) {
        unsigned kind = s->opts[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        unsigned len = s->opts[i + 1];
        if (kind == 5) {
            int n = (int)(len - 2) / 8;
            for (int k = 0; k < n; k++) {
                unsigned a, b;
                memcpy(&a, s->opts + i + 2 + 8 * k, 4);
                memcpy(&b, s->opts + i + 6 + 8 * k, 4);
                out[k][0] = a - base;
                out[k][1] = b - base;
            }
            return n;
        }
        i += len < 2 ? 2 : len;
    }
    return 0;
}

// A connection whose ends' first sequence numbers the tap saw.
struct tapped_pair {
    int lfd = -1, c = -1, s = -1;
    unsigned short cp = 0, sp = 0;
    unsigned cbase = 0, sbase = 0;  // first data byte of each direction
    bool open(lo_tap& tap) {
        lfd = listener(0);
        if (lfd < 0 || !pair(lfd, &c, &s)) return false;
        cp = port_of(c);
        sp = port_of(s);
        const seg* a = tap.syn_from(cp);
        const seg* b = tap.syn_from(sp);
        if (!a || !b) return false;
        cbase = a->seq + 1;
        sbase = b->seq + 1;
        return true;
    }
    // Filters go first: a socket closed with a drop-everything filter
    // would linger as an orphan holding its port.
    void close_all() {
        detach(c);
        detach(s);
        close(c);
        close(s);
        close(lfd);
    }
};

// Time stamps off (the setting kept in old) and a tapped pair whose real
// client stays out of the loss filter; untimed_done puts it all back.
bool untimed_pair(char (&old)[8], lo_tap& tap, tapped_pair& p) {
    return utest_read_file("/proc/sys/net/ipv4/tcp_timestamps", old, sizeof(old) - 1) > 0 &&
           utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", "0") > 0 && tap.open() && p.open(tap) &&
           attach_loss(p.c, 1000) == 0;
}

void untimed_done(const char* old, lo_tap& tap, tapped_pair& p) {
    utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", old);
    close(tap.fd);
    p.close_all();
}

} // namespace

// Injected segments beyond a hole: the receiver reports the four most
// recent blocks (timestamps off, so four fit), a duplicate first as a
// D-SACK.
UTEST(tcploss, out_of_order_segments_are_reported) {
    char old[8] = {0};
    lo_tap tap;
    tapped_pair p;
    REQUIRE(untimed_pair(old, tap, p));
    unsigned long long ofo0 = tcpext("TCPOFOQueue");
    unsigned char ten[10];
    memset(ten, 'o', sizeof(ten));
    const unsigned offsets[] = {100, 300, 500, 700, 900};
    for (unsigned off : offsets) CHECK(inject(p.cp, p.sp, p.cbase + off, p.sbase, 0x18, 0x4000, ten, 10) == 50);
    usleep(20000);
    CHECK(tcpext("TCPOFOQueue") == ofo0 + 5);
    const seg* ack = tap.last_from(p.sp);
    REQUIRE(ack);
    CHECK(ack->ack == p.cbase);
    unsigned b[4][2];
    int n = sack_blocks(ack, p.cbase, b);
    CHECK(n == 4);
    const unsigned want[4][2] = {{900, 910}, {700, 710}, {500, 510}, {300, 310}};
    for (int i = 0; i < 4 && i < n; i++) CHECK(b[i][0] == want[i][0] && b[i][1] == want[i][1]);
    // The same segment again: reported first as a duplicate.
    unsigned long long merge0 = tcpext("TCPOFOMerge");
    CHECK(inject(p.cp, p.sp, p.cbase + 700, p.sbase, 0x18, 0x4000, ten, 10) == 50);
    usleep(20000);
    ack = tap.last_from(p.sp);
    REQUIRE(ack);
    n = sack_blocks(ack, p.cbase, b);
    CHECK(n == 4 && b[0][0] == 700 && b[0][1] == 710 && b[1][0] == 700 && b[1][1] == 710);
    CHECK(tcpext("TCPOFOMerge") == merge0 + 1);
    // The hole filled: everything is read in order and no block is left.
    static unsigned char hole[100];
    memset(hole, 'h', sizeof(hole));
    CHECK(inject(p.cp, p.sp, p.cbase, p.sbase, 0x18, 0x4000, hole, 100) == 140);
    usleep(20000);
    ack = tap.last_from(p.sp);
    REQUIRE(ack);
    CHECK(ack->ack == p.cbase + 110);
    CHECK(sack_blocks(ack, p.cbase, b) == 4);
    char got[200];
    CHECK(recvfrom(p.s, got, sizeof(got), MSG_DONTWAIT_U, nullptr, nullptr) == 110);
    untimed_done(old, tap, p);
}

// Out-of-order segments that continue one another join one buffer (its
// memory is the first one's); one that starts where a queued one starts
// and covers it and the next takes their place, both dropped as merged and
// the first reported as a D-SACK.  Filling the holes reads everything in
// order.
UTEST(tcploss, out_of_order_runs_share_one_buffer) {
    char old[8] = {0};
    lo_tap tap;
    tapped_pair p;
    REQUIRE(untimed_pair(old, tap, p));
    // The tap keeps only the receiver's segments: an injected one it also
    // held would be shared, and shared buffers are never joined.
    tap.drain();
    sock_filter_u from_receiver[] = {
        {0xb1, 0, 0, 14},    // X = the IP header's length
        {0x48, 0, 0, 14},    // A = the TCP source port
        {0x15, 0, 1, p.sp},  // the receiver's: keep
        {0x06, 0, 0, 0xffffffffu},
        {0x06, 0, 0, 0},
    };
    sock_fprog_u only = {5, from_receiver};
    REQUIRE(setsockopt(tap.fd, SOL_SOCKET, SO_ATTACH, &only, sizeof(only)) == 0);
    auto rmem = [&] {
        unsigned mi[9] = {0};
        int len = sizeof(mi);
        return getsockopt(p.s, SOL_SOCKET, 55, mi, &len) == 0 ? mi[0] : 0u;
    };
    static unsigned char stream[400];
    for (unsigned i = 0; i < sizeof(stream); i++) stream[i] = (unsigned char)(i * 7 + 3);
    auto put = [&](unsigned off, unsigned len) {
        return inject(p.cp, p.sp, p.cbase + off, p.sbase, 0x18, 0x4000, stream + off, len) == 40 + (long)len;
    };
    unsigned long long ofo0 = tcpext("TCPOFOQueue"), merge0 = tcpext("TCPOFOMerge");
    CHECK(put(100, 10));
    usleep(20000);
    unsigned one = rmem();
    CHECK(one > 0);
    CHECK(put(110, 10));
    CHECK(put(120, 10));
    usleep(20000);
    CHECK(rmem() == one);  // the run is one buffer
    CHECK(tcpext("TCPOFOQueue") == ofo0 + 3);
    const seg* ack = tap.last_from(p.sp);
    REQUIRE(ack);
    unsigned b[4][2];
    CHECK(sack_blocks(ack, p.cbase, b) == 1 && b[0][0] == 100 && b[0][1] == 130);
    // Two apart, then one from the first's start over both.
    CHECK(put(200, 10));
    CHECK(put(220, 10));
    usleep(20000);
    CHECK(put(200, 40));
    usleep(20000);
    CHECK(tcpext("TCPOFOMerge") == merge0 + 2);
    ack = tap.last_from(p.sp);
    REQUIRE(ack);
    int n = sack_blocks(ack, p.cbase, b);
    // The D-SACK names the first duplicate (the second does not touch it).
    CHECK(n == 3 && b[0][0] == 200 && b[0][1] == 210 && b[1][0] == 200 && b[1][1] == 240);
    // The holes filled: all 240 bytes in order.
    CHECK(put(0, 100));
    CHECK(put(130, 70));
    usleep(20000);
    unsigned char got[400];
    CHECK(read_all(p.s, (char*)got, 240) == 240 && !memcmp(got, stream, 240));
    untimed_done(old, tap, p);
}

// A filled hole joins what waited behind it to the receive queue's tail:
// the segment that fills it and the waiting one each coalesce.
UTEST(tcploss, drained_out_of_order_data_coalesces_with_the_tail) {
    REQUIRE(have_stats());
    char old[8] = {0};
    lo_tap tap;
    tapped_pair p;
    REQUIRE(untimed_pair(old, tap, p));
    tap.drain();
    sock_filter_u from_receiver[] = {
        {0xb1, 0, 0, 14},
        {0x48, 0, 0, 14},
        {0x15, 0, 1, p.sp},
        {0x06, 0, 0, 0xffffffffu},
        {0x06, 0, 0, 0},
    };
    sock_fprog_u only = {5, from_receiver};
    REQUIRE(setsockopt(tap.fd, SOL_SOCKET, SO_ATTACH, &only, sizeof(only)) == 0);
    static unsigned char stream[30];
    for (unsigned i = 0; i < sizeof(stream); i++) stream[i] = (unsigned char)(i * 5 + 1);
    auto put = [&](unsigned off, unsigned len) {
        return inject(p.cp, p.sp, p.cbase + off, p.sbase, 0x18, 0x4000, stream + off, len) == 40 + (long)len;
    };
    CHECK(put(0, 10));
    usleep(20000);
    unsigned long long co0 = tcpext("TCPRcvCoalesce");
    CHECK(put(20, 10));
    usleep(20000);
    CHECK(put(10, 10));
    usleep(20000);
    printf("# TCPRcvCoalesce +%llu\n", tcpext("TCPRcvCoalesce") - co0);
    CHECK(tcpext("TCPRcvCoalesce") == co0 + 2);
    unsigned char got[30];
    CHECK(read_all(p.s, (char*)got, 30) == 30 && !memcmp(got, stream, 30));
    untimed_done(old, tap, p);
}

namespace {

// Generic netlink requests to the "tcp_metrics" family.
struct genl_req {
    alignas(4) unsigned char b[128];
    unsigned n;
    genl_req(unsigned short type, unsigned short flags, unsigned char cmd) {
        memset(b, 0, sizeof(b));
        memcpy(b + 4, &type, 2);
        memcpy(b + 6, &flags, 2);
        b[16] = cmd;
        b[17] = 1;
        n = 20;
        memcpy(b, &n, 4);
    }
    void put(unsigned short type, const void* data, unsigned short len) {
        unsigned short alen = (unsigned short)(4 + len);
        memcpy(b + n, &alen, 2);
        memcpy(b + n + 2, &type, 2);
        memcpy(b + n + 4, data, len);
        n += (4 + len + 3) & ~3u;
        memcpy(b, &n, 4);
    }
};

alignas(4) unsigned char nl_reply[16384];

long nl_call(int fd, const genl_req& r) {
    unsigned short k[6] = {16, 0, 0, 0, 0, 0};
    if (sendto(fd, r.b, r.n, 0, k, 12) != (long)r.n) return -1;
    return recvfrom(fd, nl_reply, sizeof(nl_reply), 0, nullptr, nullptr);
}

// The attribute of a type in [p, p + len), or null.
const unsigned char* nl_find(const unsigned char* p, int len, int type, unsigned short* alen) {
    while (len >= 4) {
        unsigned short l, t;
        memcpy(&l, p, 2);
        memcpy(&t, p + 2, 2);
        if (l < 4 || l > len) return nullptr;
        if ((t & 0x3fff) == type) {
            *alen = l;
            return p;
        }
        int step = (l + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}

int nl_error(long n) {
    unsigned short type;
    memcpy(&type, nl_reply + 4, 2);
    int err;
    memcpy(&err, nl_reply + 16, 4);
    return n >= 20 && type == 2 ? err : 1;
}

int metrics_family(int fd) {
    genl_req r(16, 1, 3);
    r.put(2, "tcp_metrics", 12);
    long n = nl_call(fd, r);
    unsigned short alen;
    const unsigned char* id = n > 20 ? nl_find(nl_reply + 20, (int)n - 20, 1, &alen) : nullptr;
    unsigned short v = 0;
    if (id) memcpy(&v, id + 4, 2);
    return v;
}

// Empties the metrics cache, so that a case starts from the figures of its
// own connection: what earlier cases' connections to 127.0.0.1 left there
// (a reordering degree above 3, an RTT) would move its thresholds.
bool forget_path_metrics() {
    int nl = socket(16, 3, 16);
    if (nl < 0) return false;
    int fam = metrics_family(nl);
    genl_req wipe((unsigned short)fam, 5, 2);
    bool ok = fam > 0 && nl_error(nl_call(nl, wipe)) == 0;
    close(nl);
    return ok;
}

} // namespace

// The sender's side, with the peer silenced and its ACKs injected: without
// SACK three duplicate ACKs start recovery and resend the head; a buffer
// half acknowledged goes out again as its second half only.
UTEST(tcploss, injected_acks_drive_the_sender) {
    char old[8] = {0};
    REQUIRE(forget_path_metrics());
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_sack", old, sizeof(old) - 1) > 0);
    lo_tap tap;
    REQUIRE(tap.open());
    {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_sack", "0") > 0);
        tapped_pair p;
        REQUIRE(p.open(tap));
        utest_write_once("/proc/sys/net/ipv4/tcp_sack", old);
        CHECK(attach_loss(p.s, 1000) == 0);
        set_int(p.c, SOL_TCP, 1, 1);  // no delay
        unsigned long long reno0 = tcpext("TCPRenoRecovery");
        static char data[5000];
        memset(data, 'd', sizeof(data));
        for (int i = 0; i < 5; i++) CHECK(write(p.c, data, 1000) == 1000);
        usleep(5000);
        const seg* last = tap.last_from(p.sp);
        REQUIRE(last);
        unsigned short win = last->window;
        // The first ACK with the peer's sequence only updates the window.
        for (int i = 0; i < 4; i++) CHECK(inject(p.sp, p.cp, p.sbase, p.cbase, 0x10, win, nullptr, 0) == 40);
        usleep(20000);
        CHECK(tcpext("TCPRenoRecovery") == reno0 + 1);
        int copies = 0;
        tap.drain();
        for (int i = 0; i < tap.n; i++)
            if (tap.segs[i].sport == p.cp && tap.segs[i].seq == p.cbase && tap.segs[i].len) copies++;
        CHECK(copies == 2);
        info_rec r;
        REQUIRE(info_of(p.c, &r));
        CHECK(r.u8(1) == 3);  // recovery
        p.close_all();
    }
    {
        tapped_pair p;
        REQUIRE(p.open(tap));
        CHECK(attach_loss(p.s, 1000) == 0);
        static char data[1000];
        memset(data, 'h', sizeof(data));
        CHECK(write(p.c, data, sizeof(data)) == (long)sizeof(data));
        usleep(5000);
        const seg* last = tap.last_from(p.sp);
        REQUIRE(last);
        CHECK(inject(p.sp, p.cp, p.sbase, p.cbase + 500, 0x10, last->window, nullptr, 0) == 40);
        usleep(600000);  // a probe or a time-out sends the rest again
        const seg* again = tap.last_from(p.cp, true);
        REQUIRE(again);
        CHECK(again->seq == p.cbase + 500 && again->len == 500);
        p.close_all();
    }
    close(tap.fd);
}

// A window shut at the sequence that last set it: the peer's ACK moves
// neither its sequence nor its ack, only its window to 0 (a receiver out
// of memory does this), and the sender must take it and hold its data
// back.  With only a growing window taken, the data went out at once.
UTEST(tcploss, zero_window_at_the_same_sequence_is_taken) {
    lo_tap tap;
    REQUIRE(tap.open());
    tapped_pair p;
    REQUIRE(p.open(tap));
    CHECK(attach_loss(p.s, 1000) == 0);
    set_int(p.c, SOL_TCP, 1, 1);  // no delay
    // The first ACK at the peer's next sequence sets the window as it was,
    // the second shuts it at that same sequence.
    const seg* last = tap.last_from(p.sp);
    REQUIRE(last);
    CHECK(inject(p.sp, p.cp, p.sbase, p.cbase, 0x10, last->window, nullptr, 0) == 40);
    CHECK(inject(p.sp, p.cp, p.sbase, p.cbase, 0x10, 0, nullptr, 0) == 40);
    usleep(5000);
    static char data[600];
    memset(data, 'z', sizeof(data));
    CHECK(write(p.c, data, sizeof(data)) == (long)sizeof(data));
    usleep(20000);  // well before the first window probe
    const seg* sent = tap.last_from(p.cp, true);
    if (sent) printf("# %u bytes at +%u went out into the shut window\n", sent->len, sent->seq - p.cbase);
    CHECK(!sent);
    // A window that opens again at the same sequence is taken as before.
    CHECK(inject(p.sp, p.cp, p.sbase, p.cbase, 0x10, 1000, nullptr, 0) == 40);
    usleep(20000);
    sent = tap.last_from(p.cp, true);
    CHECK(sent && sent->seq == p.cbase && sent->len == sizeof(data));
    p.close_all();
    close(tap.fd);
}

// Small segments lost together go again as one: the first retransmission
// of the head carries the five 100-byte sends behind it, unless
// tcp_retrans_collapse is off; the stream arrives whole either way.
UTEST(tcploss, small_segments_are_merged_when_sent_again) {
    char old[8] = {0};
    const char* knob = "/proc/sys/net/ipv4/tcp_retrans_collapse";
    REQUIRE(utest_read_file(knob, old, sizeof(old) - 1) > 0);
    lo_tap tap;
    REQUIRE(tap.open());
    const struct {
        const char* collapse;
        unsigned first_again;
    } cases[] = {{"1", 500}, {"0", 100}};
    for (const auto& k : cases) {
        REQUIRE(utest_write_once(knob, k.collapse) > 0);
        tapped_pair p;
        REQUIRE(p.open(tap));
        CHECK(attach_loss(p.s, 1000) == 0);
        set_int(p.c, SOL_TCP, 1, 1);  // no delay: each send leaves alone
        char data[500];
        for (unsigned i = 0; i < sizeof(data); i++) data[i] = (char)('a' + i % 26);
        for (int i = 0; i < 5; i++) CHECK(write(p.c, data + 100 * i, 100) == 100);
        usleep(700000);  // past the first time-out
        CHECK(detach(p.s) == 0);
        char got[500];
        CHECK(read_all(p.s, got, 500) == 500 && !memcmp(got, data, 500));
        tap.drain();
        unsigned lens[4] = {0};
        int copies = 0;
        for (int i = 0; i < tap.n && copies < 4; i++)
            if (tap.segs[i].sport == p.cp && tap.segs[i].seq == p.cbase && tap.segs[i].len)
                lens[copies++] = tap.segs[i].len;
        fprintf(stderr, "# collapse %s: head sent %d times, lengths %u %u %u\n", k.collapse, copies, lens[0], lens[1],
                lens[2]);
        CHECK(copies >= 2 && lens[0] == 100 && lens[1] == k.first_again);
        p.close_all();
        tap.n = 0;
    }
    utest_write_once(knob, old);
    close(tap.fd);
}

// An accepted connection starts with the handshake's round trip as its
// RTT, its SYN-ACK having gone once.
// A path that drops ECN-setup SYNs (here the listener's filter drops every
// segment with ECE): the SYN retransmitted after the first time-out no
// longer asks for classic ECN, so the connection opens, without ECN; with
// accurate ECN the asking bits go on the second retransmission.
UTEST(tcploss, ecn_setup_syns_fall_back_when_dropped) {
    alarm(30);
    char old[8] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_ecn", old, sizeof(old) - 1) > 0);
    struct {
        const char* sysctl;
        long min_ms;  // one RTO (1 s) or two (SYN time-outs start linear: 1 s + 1 s)
    } cases[] = {{"1", 1000}, {"3", 2000}};
    // ldb [13] (the TCP flags); jset #0x40 (ECE): drop, else accept.
    sock_filter_u no_ece[] = {{0x30, 0, 0, 13}, {0x45, 0, 1, 0x40}, {0x06, 0, 0, 0}, {0x06, 0, 0, 0xffffffffu}};
    sock_fprog_u prog = {4, no_ece};
    for (auto& k : cases) {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_ecn", k.sysctl) == 1);
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        REQUIRE(setsockopt(lfd, SOL_SOCKET, 26, &prog, sizeof(prog)) == 0);  // SO_ATTACH_FILTER
        long long t0 = utest_now_ms();
        int c = connect_to(port_of(lfd));
        long long took = utest_now_ms() - t0;
        CHECK(c >= 0);
        // The first 1 s time-out runs at the wheel's first 64-tick boundary
        // after it; a second, armed on that boundary, exactly 1024 ms later.
        long rest = (k.min_ms / 1000 - 1) * wheel_delay(1000);
        printf("# ECN mode %s: connected after %lld ms\n", k.sysctl, took);
        CHECK(wheel_ran((took - rest) * 1000, 1000, 0));
        int s = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s >= 0);
        info_rec r;
        if (c >= 0) {
            REQUIRE(info_of(c, &r));
            CHECK(r.u32(276) >> 30 == 0);  // no ECN
        }
        if (s >= 0) close(s);
        if (c >= 0) close(c);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_ecn", old);
}

UTEST(tcploss, accepted_connection_measures_the_handshake) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    info_rec r;
    REQUIRE(info_of(s, &r));
    CHECK(r.u32(68) > 0 && r.u32(68) < 100000);  // smoothed RTT, us
    CHECK(r.u32(148) > 0 && r.u32(148) < 100000);  // minimum RTT, us
    close(c);
    close(s);
    close(lfd);
}

// The minimum RTT is a windowed one: with "tcp_min_rtt_wlen" 1 a quick
// first sample is forgotten after a second of slow ones, with 300 it stays.
// The peer's ACKs are injected after a chosen delay.
UTEST(tcploss, minimum_rtt_forgets_samples_older_than_its_window) {
    char wlen[16] = {0}, early[8] = {0};
    const char* wlen_path = "/proc/sys/net/ipv4/tcp_min_rtt_wlen";
    const char* early_path = "/proc/sys/net/ipv4/tcp_early_retrans";
    REQUIRE(utest_read_file(wlen_path, wlen, sizeof(wlen) - 1) > 0);
    REQUIRE(utest_read_file(early_path, early, sizeof(early) - 1) > 0);
    REQUIRE(utest_write_once(early_path, "0") > 0);  // no loss probe retransmits what waits for its ACK
    lo_tap tap;
    REQUIRE(tap.open());
    struct {
        const char* wlen;
        bool forgets;
    } cases[] = {{"1", true}, {"300", false}};
    for (auto& k : cases) {
        REQUIRE(utest_write_once(wlen_path, k.wlen) > 0);
        tapped_pair p;
        REQUIRE(p.open(tap));
        CHECK(attach_loss(p.s, 1000) == 0);
        set_int(p.c, SOL_TCP, 1, 1);  // no delay
        const seg* last = tap.last_from(p.sp);
        REQUIRE(last);
        unsigned short win = last->window;
        unsigned acked = p.cbase;
        static char data[100];
        memset(data, 'r', sizeof(data));
        auto round = [&](int delay_ms) {
            CHECK(write(p.c, data, sizeof(data)) == (long)sizeof(data));
            usleep(delay_ms * 1000);
            acked += sizeof(data);
            CHECK(inject(p.sp, p.cp, p.sbase, acked, 0x10, win, nullptr, 0) == 40);
            usleep(2000);
        };
        round(2);
        info_rec r;
        REQUIRE(info_of(p.c, &r));
        CHECK(r.u32(148) < 20000);
        for (int i = 0; i < 10; i++) round(150);
        REQUIRE(info_of(p.c, &r));
        CHECK(r.u32(100) == 0);  // no retransmission spoiled a sample
        if (k.forgets)
            CHECK(r.u32(148) >= 140000);
        else
            CHECK(r.u32(148) < 20000);
        p.close_all();
    }
    close(tap.fd);
    utest_write_once(wlen_path, wlen);
    utest_write_once(early_path, early);
}

namespace {

// Walks a dump; true when an entry for 127.0.0.1 with an RTT came.
bool dump_has_loopback_rtt(int fd, int fam, unsigned* rtt_us) {
    genl_req r((unsigned short)fam, 0x301, 1);
    unsigned short k[6] = {16, 0, 0, 0, 0, 0};
    if (sendto(fd, r.b, r.n, 0, k, 12) != (long)r.n) return false;
    bool found = false;
    for (;;) {
        long n = recvfrom(fd, nl_reply, sizeof(nl_reply), 0, nullptr, nullptr);
        if (n <= 0) return found;
        for (long at = 0; at + 16 <= n;) {
            unsigned len;
            unsigned short type;
            memcpy(&len, nl_reply + at, 4);
            memcpy(&type, nl_reply + at + 4, 2);
            if (type == 3 || type == 2) return found;  // done or error
            const unsigned char* body = nl_reply + at + 20;
            int blen = (int)len - 20;
            unsigned short alen;
            const unsigned char* d = nl_find(body, blen, 1, &alen);
            unsigned addr = 0;
            if (d) memcpy(&addr, d + 4, 4);
            const unsigned char* vals = nl_find(body, blen, 6, &alen);
            if (addr == LOOPBACK && vals) {
                unsigned short l2;
                const unsigned char* us = nl_find(vals + 4, alen - 4, 6, &l2);
                const unsigned char* ms = nl_find(vals + 4, alen - 4, 1, &l2);
                if (us && ms) {
                    memcpy(rtt_us, us + 4, 4);
                    found = true;
                }
            }
            at += (len + 3) & ~3u;
        }
    }
}

} // namespace

// Closed connections leave their path's figures in the metrics cache,
// which the "tcp_metrics" family lists and deletes.
UTEST(tcploss, metrics_of_closed_connections) {
    int nl = socket(16, 3, 16);
    REQUIRE(nl >= 0);
    int fam = metrics_family(nl);
    REQUIRE(fam > 0);
    genl_req wipe((unsigned short)fam, 5, 2);
    int werr = nl_error(nl_call(nl, wipe));
    if (werr) printf("# delete gave %d\n", werr);
    CHECK(werr == 0);
    unsigned rtt = 0;
    CHECK(!dump_has_loopback_rtt(nl, fam, &rtt));
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    char buf[4096] = {0};
    CHECK(write(c, buf, sizeof(buf)) == (long)sizeof(buf));
    CHECK(read_all(s, buf, sizeof(buf)) == (long)sizeof(buf));
    close(c);
    usleep(20000);
    close(s);
    usleep(20000);
    CHECK(dump_has_loopback_rtt(nl, fam, &rtt));
    CHECK(rtt > 0);
    // get needs a remote address; with one it finds the entry.
    genl_req bare((unsigned short)fam, 1, 1);
    CHECK(nl_error(nl_call(nl, bare)) == -97);
    genl_req one((unsigned short)fam, 1, 1);
    unsigned lo = LOOPBACK;
    one.put(1, &lo, 4);
    long n = nl_call(nl, one);
    unsigned short alen;
    CHECK(n > 20 && nl_error(n) == 1 && nl_find(nl_reply + 20, (int)n - 20, 3, &alen));
    // Deleting without an address empties the cache.
    werr = nl_error(nl_call(nl, wipe));
    if (werr) printf("# delete gave %d\n", werr);
    CHECK(werr == 0);
    CHECK(!dump_has_loopback_rtt(nl, fam, &rtt));
    CHECK(nl_error(nl_call(nl, one)) == -3);
    close(lfd);
    close(nl);
}

// Naming an upper-layer protocol nobody registered fails with -ENOENT; the
// option reads back an empty name.
UTEST(tcploss, unknown_upper_layer_protocol) {
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK_ERR(setsockopt(c, SOL_TCP, 31, "no_such_ulp", 11), ENOENT);
    char name[16];
    memset(name, 'x', sizeof(name));
    int len = sizeof(name);
    CHECK(getsockopt(c, SOL_TCP, 31, name, &len) == 0 && len == 0 && name[0] == 'x');
    close(c);
    close(s);
    close(lfd);
}

// ---- fast open ----

namespace {

constexpr int TCP_FASTOPEN_U = 23, TCP_FASTOPEN_CONNECT_U = 30, TCP_FASTOPEN_KEY_U = 33, TCP_FASTOPEN_NO_COOKIE_U = 34;
constexpr int MSG_FASTOPEN_U = 0x20000000;
const char* const FASTOPEN = "/proc/sys/net/ipv4/tcp_fastopen";

void metrics_wipe() {
    int nl = socket(16, 3, 16);
    int fam = nl >= 0 ? metrics_family(nl) : -1;
    if (fam > 0) nl_call(nl, genl_req((unsigned short)fam, 5, 2));
    if (nl >= 0) close(nl);
}

char fo_out[2000], fo_in[2000];

// One connection through sendto with MSG_FASTOPEN: n bytes must reach the
// accepted end whole, and its answer the client.
bool fo_exchange(int lfd, long n, bool deferred = false) {
    for (long i = 0; i < n; i++) fo_out[i] = (char)(i * 7 + n);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) return false;
    bool ok;
    if (deferred)
        ok = set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1) == 0 && connect(c, &a, sizeof(a)) == 0 &&
             write(c, fo_out, (unsigned long)n) == n;
    else
        ok = sendto(c, fo_out, (unsigned long)n, MSG_FASTOPEN_U, &a, sizeof(a)) == n;
    int s = ok ? accept4(lfd, nullptr, nullptr, 0) : -1;
    ok = ok && s >= 0 && read_all(s, fo_in, n) == n && !memcmp(fo_in, fo_out, (size_t)n);
    ok = ok && write(s, "ok", 2) == 2 && read_all(c, fo_in, 2) == 2 && !memcmp(fo_in, "ok", 2);
    close(c);
    if (s >= 0) close(s);
    return ok;
}

struct fo_counts {
    unsigned long long reqd, passive, passive_fail, altkey, active, active_fail;
    fo_counts()
        : reqd(tcpext("TCPFastOpenCookieReqd")), passive(tcpext("TCPFastOpenPassive")),
          passive_fail(tcpext("TCPFastOpenPassiveFail")), altkey(tcpext("TCPFastOpenPassiveAltKey")),
          active(tcpext("TCPFastOpenActive")), active_fail(tcpext("TCPFastOpenActiveFail")) {}
};

int fo_listener() {
    int lfd = listener(0);
    if (lfd >= 0 && set_int(lfd, SOL_TCP, TCP_FASTOPEN_U, 8)) {
        close(lfd);
        return -1;
    }
    return lfd;
}

} // namespace

// The first connection asks for a cookie; later ones carry their first
// bytes in the SYN (sendto with MSG_FASTOPEN, or a deferred connect's first
// write) and the listener's child has them before the handshake ends.  The
// exchange is captured for tshark.
UTEST(tcploss, fast_open_data_in_syn) {
    char v[16] = {0};
    CHECK(utest_read_file(FASTOPEN, v, sizeof(v) - 1) > 0 && atoi(v) == 1);
    REQUIRE(utest_write_once(FASTOPEN, "3\n") > 0);
    metrics_wipe();
    static capture_buffer<128 * 1024, 256> cap;
    lo_capture_of<capture_buffer<128 * 1024, 256>> lc;
    lc.cap = &cap;
    lc.snap = 160;
    REQUIRE(lc.open_lo());
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    CHECK(get_int(lfd, SOL_TCP, TCP_FASTOPEN_U) == 0);
    CHECK(set_int(lfd, SOL_TCP, TCP_FASTOPEN_U, 8) == 0 && get_int(lfd, SOL_TCP, TCP_FASTOPEN_U) == 8);
    fo_counts before;
    CHECK(fo_exchange(lfd, 100));
    fo_counts asked;
    CHECK(asked.reqd == before.reqd + 1 && asked.passive == before.passive);
    CHECK(fo_exchange(lfd, 1000));
    fo_counts syn_data;
    CHECK(syn_data.passive == before.passive + 1 && syn_data.active == before.active + 1);
    CHECK(fo_exchange(lfd, 300, true));
    fo_counts deferred;
    CHECK(deferred.passive == before.passive + 2 && deferred.active == before.active + 2);
    CHECK(deferred.passive_fail == before.passive_fail && deferred.active_fail == before.active_fail);
    usleep(50000);
    CHECK(lc.drain());
    cap.print("tcploss-fo");
    close(lc.fd);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}

namespace {

struct sockaddr_in6_fo {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

// A fast-open listener of the family on its loopback address and the
// address to reach it.
int fo_listener_of(int family, sockaddr_in6_fo* to6, sockaddr_in_u* to4) {
    int lfd = socket(family, SOCK_STREAM, 0);
    if (lfd < 0) return -1;
    bool ok;
    if (family == 10) {
        *to6 = {};
        to6->family = 10;
        to6->addr[15] = 1;  // ::1
        ok = bind(lfd, to6, sizeof(*to6)) == 0;
    } else {
        *to4 = in_addr(LOOPBACK, 0);
        ok = bind(lfd, to4, sizeof(*to4)) == 0;
    }
    ok = ok && listen(lfd, 8) == 0 && set_int(lfd, SOL_TCP, TCP_FASTOPEN_U, 8) == 0;
    if (!ok) {
        close(lfd);
        return -1;
    }
    to6->port = to4->port = port_of(lfd);
    return lfd;
}

}  // namespace

// Readiness around fast open, over IPv4 and IPv6 (a cookie fetched
// first): a client that defers its connect is writable at once, before
// any SYN, and its first write puts its bytes into the SYN with the
// cookie; a child made by such a SYN is readable and writable while its
// handshake is still open (its client hears no SYN-ACK).
UTEST(tcploss, fast_open_readiness_before_the_handshake_ends) {
    constexpr short POLLRDNORM_U = 0x40, POLLWRNORM_U = 0x100;
    constexpr short all = POLLIN | POLLOUT | POLLRDNORM_U | POLLWRNORM_U;
    REQUIRE(utest_write_once(FASTOPEN, "3\n") > 0);
    metrics_wipe();
    for (int family : (const int[]){AF_INET, 10}) {
        sockaddr_in6_fo to6{};
        sockaddr_in_u to4{};
        int lfd = fo_listener_of(family, &to6, &to4);
        REQUIRE(lfd >= 0);
        const void* to = family == 10 ? (const void*)&to6 : (const void*)&to4;
        const int tolen = family == 10 ? (int)sizeof(to6) : (int)sizeof(to4);
        const char* fam = family == 10 ? "IPv6" : "IPv4";
        for (long i = 0; i < 300; i++) fo_out[i] = (char)(i * 5 + family);
        // The cookie: asked for by a plain SYN of a deferred connect.
        fo_counts before;
        int c = socket(family, SOCK_STREAM, 0);
        CHECK(set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1) == 0 && connect(c, to, tolen) == 0);
        CHECK(write(c, fo_out, 10) == 10);
        int s = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s >= 0 && read_all(s, fo_in, 10) == 10);
        close(c);
        close(s);
        fo_counts asked;
        CHECK_WHY(asked.reqd == before.reqd + 1 && asked.passive == before.passive, "%s: cookie requests +%llu",
                  fam, asked.reqd - before.reqd);
        // The deferred client: writable with no SYN sent.
        c = socket(family, SOCK_STREAM, 0);
        CHECK(set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1) == 0 && connect(c, to, tolen) == 0);
        CHECK_WHY(tcp_state_of(c) == 2, "%s: state %d", fam, tcp_state_of(c));
        pollfd p = {c, all, 0};
        int n = poll(&p, 1, 200);
        CHECK_WHY(n == 1 && p.revents == (POLLOUT | POLLWRNORM_U), "%s: deferred client: poll %d, events 0x%x", fam,
                  n, p.revents);
        CHECK(write(c, fo_out, 300) == 300);
        s = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s >= 0 && read_all(s, fo_in, 300) == 300 && !memcmp(fo_in, fo_out, 300));
        fo_counts deferred;
        CHECK_WHY(deferred.passive == asked.passive + 1 && deferred.active == asked.active + 1,
                  "%s: the deferred write's SYN: passive +%llu, active +%llu", fam, deferred.passive - asked.passive,
                  deferred.active - asked.active);
        close(c);
        close(s);
        // The child of a fast-open SYN whose client takes no SYN-ACK.
        c = socket(family, SOCK_STREAM, 0);
        CHECK(attach_loss(c, 1000) == 0);
        CHECK(sendto(c, fo_out, 300, MSG_FASTOPEN_U | MSG_DONTWAIT_U, to, tolen) == 300);
        s = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s >= 0);
        CHECK_WHY(tcp_state_of(s) == 3, "%s: child state %d", fam, tcp_state_of(s));
        p = {s, all, 0};
        n = poll(&p, 1, 200);
        CHECK_WHY(n == 1 && p.revents == all, "%s: child in SYN-RECV: poll %d, events 0x%x", fam, n, p.revents);
        CHECK(read_all(s, fo_in, 300) == 300 && !memcmp(fo_in, fo_out, 300));
        close(c);
        close(s);
        close(lfd);
    }
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}

// A zero-copy send whose bytes all ride in the SYN still takes its id and
// is noticed, as copied; the connection's next zero-copy send takes the
// next id.
UTEST(tcploss, fast_open_zero_copy_send_is_noticed) {
    constexpr int SO_ZEROCOPY_U = 60, MSG_ZEROCOPY_U = 0x4000000;
    REQUIRE(utest_write_once(FASTOPEN, "3\n") > 0);
    metrics_wipe();
    int lfd = fo_listener();
    REQUIRE(lfd >= 0);
    CHECK(fo_exchange(lfd, 100));  // the cookie
    int c = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    REQUIRE(c >= 0);
    CHECK(setsockopt(c, SOL_SOCKET, SO_ZEROCOPY_U, &one, sizeof(one)) == 0);
    static char out[300], in[300];
    for (int i = 0; i < 300; i++) out[i] = (char)(i * 3 + 1);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    fo_counts before;
    CHECK(sendto(c, out, 200, MSG_FASTOPEN_U | MSG_ZEROCOPY_U, &a, sizeof(a)) == 200);
    fo_counts after;
    CHECK(after.active == before.active + 1);  // the bytes went in the SYN
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    CHECK(read_all(s, in, 200) == 200 && !memcmp(in, out, 200));
    CHECK(sendto(c, out + 200, 100, MSG_ZEROCOPY_U, nullptr, 0) == 100);
    CHECK(read_all(s, in, 100) == 100 && !memcmp(in, out + 200, 100));
    // Ids 0 and 1, in one entry or two, both copied.
    CHECK(notices_cover(c, 0, 1, 1));
    close(c);
    close(s);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}

// Keys: the namespace's as text, a listener's through the option; a cookie
// of the backup key still opens at once and the answer carries the primary
// key's cookie; a cookie of a retired key gets a normal handshake, the data
// after it, and a fresh cookie.
UTEST(tcploss, fast_open_keys) {
    REQUIRE(utest_write_once(FASTOPEN, "3\n") > 0);
    const char* key_file = "/proc/sys/net/ipv4/tcp_fastopen_key";
    CHECK(utest_write_once(key_file, "00112233-44556677-8899aabb-ccddeeff,0f0e0d0c-0b0a0908-07060504-03020100\n") > 0);
    char text[100] = {0};
    CHECK(utest_read_file(key_file, text, sizeof(text) - 1) > 0 &&
          !strncmp(text, "00112233-44556677-8899aabb-ccddeeff,0f0e0d0c-0b0a0908-07060504-03020100", 71));
    // Groups of any width that fit 32 bits; each group is a word of the key
    // stored little-endian, so the bytes a socket option reads differ from
    // the text's order.  A group reads as a hexadecimal scan does: white
    // space, a sign (minus negates modulo 2^32) and a 0x prefix before the
    // digits; the 0x, space and sign cases were refused with -22 before.
    static const struct {
        const char *in, *shown;
    } texts[] = {
        {"00112233-4455667-8899aabb-ccddeeff\n", "00112233-04455667-8899aabb-ccddeeff\n"},
        {"1-2-3-4\n", "00000001-00000002-00000003-00000004\n"},
        {"000000003-0-0-fFfFfFfF\n", "00000003-00000000-00000000-ffffffff\n"},
        {"0x1-2-3-4\n", "00000001-00000002-00000003-00000004\n"},
        {" 1-2-3-4\n", "00000001-00000002-00000003-00000004\n"},
        {"+1-2-3-4\n", "00000001-00000002-00000003-00000004\n"},
        {"\t0Xa- +0xB- -1-0x00000000d,-0x5-6-7-8\n", "0000000a-0000000b-ffffffff-0000000d,fffffffb-00000006-00000007-00000008\n"},
        {"1-2--3-4\n", "00000001-00000002-fffffffd-00000004\n"},
        {"0x123456789-0-0-0\n", nullptr}, {"-123456789-0-0-0\n", nullptr},
        {"123456789-0-0-0\n", nullptr}, {"1-2-3\n", nullptr}, {"1-2-3-4,5-6-7-8,9-a-b-c\n", nullptr},
        {"1-2---3-4\n", nullptr},     {"1-2-+-3-4\n", nullptr}, {"1-2-3-4x\n", nullptr}, {"0x-2-3-4\n", nullptr},
        {"1 -2-3-4\n", nullptr},      {"0xg-2-3-4\n", nullptr},
    };
    for (const auto& t : texts) {
        long rc = utest_write_once(key_file, t.in);
        memset(text, 0, sizeof(text));
        utest_read_file(key_file, text, sizeof(text) - 1);
        if (t.shown ? rc <= 0 || strcmp(text, t.shown) : rc != -EINVAL)
            printf("# key text %.30s: write %ld, shown %s", t.in, rc, text);
        CHECK(t.shown ? rc > 0 && !strcmp(text, t.shown) : rc == -EINVAL);
    }
    {
        REQUIRE(utest_write_once(key_file, "1-2-3-4\n") > 0);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        unsigned char ns_key[20] = {0};
        const unsigned char want[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
        int len = sizeof(ns_key);
        CHECK(getsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, ns_key, &len) == 0 && len == 16 &&
              !memcmp(ns_key, want, 16));
        close(fd);
    }
    metrics_wipe();
    int lfd = fo_listener();
    REQUIRE(lfd >= 0);
    unsigned char k[3][16], got[40];
    for (int i = 0; i < 48; i++) k[i / 16][i % 16] = (unsigned char)(i * 13 + 5);
    CHECK_ERR(setsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, k[0], 20), EINVAL);
    CHECK(setsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, k[0], 16) == 0);
    int len = sizeof(got);
    CHECK(getsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, got, &len) == 0 && len == 16 && !memcmp(got, k[0], 16));
    fo_counts c0;
    CHECK(fo_exchange(lfd, 50));   // asks for a cookie of key 0
    CHECK(fo_exchange(lfd, 500));  // opens with it
    fo_counts c1;
    CHECK(c1.passive == c0.passive + 1);
    unsigned char two[32];
    memcpy(two, k[1], 16);
    memcpy(two + 16, k[0], 16);
    CHECK(setsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, two, 32) == 0);
    len = sizeof(got);
    CHECK(getsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, got, &len) == 0 && len == 32 && !memcmp(got, two, 32));
    CHECK(fo_exchange(lfd, 500));  // key 0 is now the backup
    fo_counts c2;
    CHECK(c2.passive == c1.passive + 1 && c2.altkey == c1.altkey + 1);
    CHECK(fo_exchange(lfd, 500));  // the cookie of key 1 came back with that answer
    fo_counts c3;
    CHECK(c3.passive == c2.passive + 1 && c3.altkey == c2.altkey);
    CHECK(setsockopt(lfd, SOL_TCP, TCP_FASTOPEN_KEY_U, k[2], 16) == 0);
    CHECK(fo_exchange(lfd, 1200));  // a stale cookie: the data follows the handshake
    fo_counts c4;
    CHECK(c4.passive == c3.passive && c4.passive_fail == c3.passive_fail + 1);
    CHECK(c4.active_fail == c3.active_fail + 1);
    CHECK(fo_exchange(lfd, 500));
    fo_counts c5;
    CHECK(c5.passive == c4.passive + 1);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}

// The namespace's fast-open key signs every cookie of the host: only its
// administrator reads it through the option or the file; anyone reads
// and replaces the keys of a socket of their own. A namespace that never
// made a key shows an all-zero one.
UTEST(tcploss, fast_open_key_stays_with_the_administrator) {
    const char* key_file = "/proc/sys/net/ipv4/tcp_fastopen_key";
    REQUIRE(utest_write_once(key_file, "000000a1-000000b2-000000c3-000000d4\n") > 0);
    unsigned char ns_key[32];
    int ns_len = sizeof(ns_key);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(getsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, ns_key, &ns_len) == 0 && ns_len == 16);
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        unsigned char got[32];
        int len = sizeof(got);
        if (fd < 0 || getsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, got, &len) || len != 0) _exit(101);
        unsigned char own[16];
        for (int i = 0; i < 16; i++) own[i] = (unsigned char)(i + 7);
        if (setsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, own, 16)) _exit(102);
        len = sizeof(got);
        if (getsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, got, &len) || len != 16 || memcmp(got, own, 16)) _exit(103);
        char text[100];
        if (utest_read_file(key_file, text, sizeof(text)) >= 0) _exit(104);
        if (utest_write_once(key_file, "1-2-3-4\n") > 0) _exit(105);
        _exit(0);
    }
    int st = 1;
    waitpid(pid, &st, 0);
    if (st) printf("# uid 65534: status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The namespace's key is as it was.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    unsigned char got[32];
    int len = sizeof(got);
    CHECK(getsockopt(fd, SOL_TCP, TCP_FASTOPEN_KEY_U, got, &len) == 0 && len == 16 && !memcmp(got, ns_key, 16));
    close(fd);
    pid = fork();
    if (pid == 0) {
        if (unshare(0x40000000)) _exit(10);  // a new network namespace
        char text[100] = {0};
        if (utest_read_file(key_file, text, sizeof(text) - 1) <= 0) _exit(11);
        printf("# a new namespace shows %s", text);
        _exit(strcmp(text, "00000000-00000000-00000000-00000000\n") ? 12 : 0);
    }
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The settings: client and server halves of "tcp_fastopen", the options'
// states, a server that does not take SYN data from a client that needs no
// cookie, and the black-hole time-out's range.
UTEST(tcploss, fast_open_settings) {
    REQUIRE(utest_write_once(FASTOPEN, "2\n") > 0);
    int lfd = fo_listener();
    REQUIRE(lfd >= 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1), EOPNOTSUPP);
    sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
    CHECK_ERR(sendto(c, "x", 1, MSG_FASTOPEN_U, &a, sizeof(a)), EOPNOTSUPP);
    close(c);
    // The client needs no cookie, the server is off: the SYN's bytes are
    // sent again after the handshake.
    CHECK(utest_write_once(FASTOPEN, "5\n") > 0);
    fo_counts b;
    CHECK(fo_exchange(lfd, 400));
    fo_counts after;
    CHECK(after.passive == b.passive && after.active_fail == b.active_fail + 1);
    int s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_U, 4), EINVAL);
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_NO_COOKIE_U, 1), EINVAL);
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1), EINVAL);
    close(c);
    close(s);
    c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(set_int(c, SOL_TCP, TCP_FASTOPEN_NO_COOKIE_U, 1) == 0 && get_int(c, SOL_TCP, TCP_FASTOPEN_NO_COOKIE_U) == 1);
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_NO_COOKIE_U, 2), EINVAL);
    CHECK_ERR(set_int(c, SOL_TCP, TCP_FASTOPEN_U, -1), EINVAL);
    close(c);
    const char* bh = "/proc/sys/net/ipv4/tcp_fastopen_blackhole_timeout_sec";
    char v[16] = {0};
    CHECK(utest_read_file(bh, v, sizeof(v) - 1) > 0 && atoi(v) == 0);
    CHECK(utest_write_once(bh, "-1\n") == -EINVAL);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}

// With fast open for every listener (0x400) and the server side (0x2) on,
// listen gives a socket that set no queue of its own one the size of its
// backlog (at most somaxconn) and takes SYN data at once; a queue set
// before is kept, and without the server side none is made.
UTEST(tcploss, fast_open_for_every_listener) {
    metrics_wipe();
    const struct {
        const char* setting;
        int own_queue, backlog, queue;
    } rows[] = {
        {"1027\n", 0, 5, 5}, {"1027\n", 0, 100000, 4096}, {"1027\n", 8, 5, 8}, {"1025\n", 0, 5, 0},
        {"3\n", 0, 5, 0},
    };
    char somax[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/core/somaxconn", somax, sizeof(somax) - 1) > 0);
    REQUIRE(atoi(somax) == 4096);
    for (const auto& r : rows) {
        REQUIRE(utest_write_once(FASTOPEN, r.setting) > 0);
        for (int family : (const int[]){AF_INET, 10}) {  // and AF_INET6
            int lfd = socket(family, SOCK_STREAM, 0);
            REQUIRE(lfd >= 0);
            if (r.own_queue) CHECK(set_int(lfd, SOL_TCP, TCP_FASTOPEN_U, r.own_queue) == 0);
            CHECK(listen(lfd, r.backlog) == 0);
            int got = get_int(lfd, SOL_TCP, TCP_FASTOPEN_U);
            if (got != r.queue)
                printf("# tcp_fastopen %.*s, family %d, backlog %d: queue %d, not %d\n", (int)strlen(r.setting) - 1,
                       r.setting, family, r.backlog, got, r.queue);
            CHECK(got == r.queue);
            close(lfd);
        }
    }
    // A listener that set nothing takes the SYN's data: the cookie first,
    // then the data with the SYN.
    REQUIRE(utest_write_once(FASTOPEN, "1027\n") > 0);
    int lfd = listener(0, 5);
    REQUIRE(lfd >= 0);
    fo_counts b;
    CHECK(fo_exchange(lfd, 100) && fo_exchange(lfd, 100));
    fo_counts after;
    CHECK(after.passive == b.passive + 1);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}


// SYN retries with the default four linear time-outs: the first five
// time-outs a second apart, then doubling, until the count of retries plus
// the linear ones is spent or the time a backed-off series of the retries
// alone would take (7 s for two, 15 s for three) has passed.
UTEST(tcploss, syn_retries_start_linear_then_back_off) {
    alarm(60);
    char lin[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_syn_linear_timeouts", lin, sizeof(lin) - 1) > 0);
    CHECK(atoi(lin) == 4);
    struct {
        int retries, syns;
        long want[8];
        long ends_ms;
    } cases[] = {
        {2, 6, {1000, 1000, 1000, 1000, 1000}, 7000},                // the time limit ends it at the 6th time-out
        {3, 8, {1000, 1000, 1000, 1000, 1000, 2000, 4000}, 19000},  // 7 retries, the 8th time-out ends it
    };
    for (auto& k : cases) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        CHECK(attach_loss(lfd, 1000) == 0);  // the listener never sees a SYN
        wire_log w;
        REQUIRE(w.open());
        int c = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(c >= 0);
        CHECK(set_int(c, SOL_TCP, TCP_SYNCNT_OPT, k.retries) == 0);
        sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
        sockaddr_in_u me = in_addr(LOOPBACK, 0);
        CHECK(bind(c, &me, sizeof(me)) == 0);
        w.port = port_of(c);
        w.peer = port_of(lfd);
        long long t0 = now_us();
        CHECK_ERR(connect(c, &a, sizeof(a)), ETIMEDOUT);
        long long took = now_us() - t0;
        w.drain();
        printf("# %d retries: %d SYNs, the connect failed after %lld us\n", k.retries, w.n, took);
        CHECK(intervals_are(w, k.want, k.syns - 1));
        for (int i = 0; i < w.n; i++) CHECK(w.flags[i] == 0x02);
        // The ending time-out, armed by the last SYN's: the rest of the
        // time limit, doubled on from the last interval.
        long sum = 0;
        for (int i = 0; i < k.syns - 1; i++) sum += k.want[i];
        long long after_last = took - (w.t[w.n - 1] - w.t[0]);
        printf("# ended %lld us after the last SYN\n", after_last);
        CHECK(wheel_ran(after_last, k.ends_ms - sum, wheel_granule(k.want[k.syns - 2])));
        close(c);
        close(lfd);
    }
}

// The user timeout counts from the first retransmission: with every
// segment lost the connection ends 1500 ms after it, not later.
UTEST(tcploss, user_timeout_ends_data_in_flight_when_due) {
    alarm(20);
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    CHECK(set_int(c, SOL_TCP, TCP_USER_TIMEOUT_OPT, 1500) == 0);
    wire_log w;
    REQUIRE(w.open());
    w.port = port_of(c);
    w.peer = port_of(lfd);
    CHECK(attach_loss(s, 1000) == 0);
    long long t0 = now_us();
    CHECK(write(c, "lost", 4) == 4);
    char b;
    CHECK_ERR(read(c, &b, 1), ETIMEDOUT);
    long long took = now_us() - t0;
    w.drain();
    REQUIRE(w.n >= 2);
    long long first_rtx = w.t[1] - w.t[0];
    printf("# %d copies, the first again after %lld us; ended after %lld us\n", w.n, first_rtx, took);
    CHECK(took >= first_rtx + 1500000 - 1000 && took <= first_rtx + 1500000 + 3000);
    detach(s);
    close(c);
    close(s);
    close(lfd);
}

// A thin stream (fewer than four segments in flight) keeps its RTO for six
// retransmissions, by its own option or by the setting, then backs off.
UTEST(tcploss, thin_streams_retransmit_at_a_linear_pace) {
    alarm(60);
    for (int by_setting = 0; by_setting < 2; by_setting++) {
        if (by_setting) REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_thin_linear_timeouts", "1") > 0);
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        if (!by_setting) CHECK(set_int(c, SOL_TCP, TCP_THIN_LINEAR_OPT, 1) == 0);
        info_rec r;
        REQUIRE(info_of(c, &r));
        long rto = (long)r.u32(8) / 1000;  // ms
        wire_log w;
        REQUIRE(w.open());
        w.port = port_of(c);
        w.peer = port_of(lfd);
        CHECK(attach_loss(s, 1000) == 0);
        CHECK(write(c, "thin", 4) == 4);
        // Copies: the tail-loss probe, then time-outs.
        long long end = utest_now_ms() + 10 * rto + 300;  // past the 8th, before the 9th
        while (utest_now_ms() < end) {
            usleep(20000);
            w.drain();
        }
        printf("# thin stream (%s), RTO %ld ms, %d copies\n", by_setting ? "setting" : "option", rto, w.n);
        // From the first time-out on: six at the same RTO, then doubling.
        int first = w.n - 8;
        CHECK(first >= 1);
        if (first >= 1) {
            wire_log v;
            v.n = 8;
            for (int i = 0; i < 8; i++) v.t[i] = w.t[first + i];
            const long want[] = {rto, rto, rto, rto, rto, rto, 2 * rto};
            CHECK(intervals_are(v, want, 7));
        }
        info_rec q;
        CHECK(info_of(c, &q) && q.u8(4) == 2);  // backed off at the 7th and 8th time-outs
        detach(s);
        if (by_setting) utest_write_once("/proc/sys/net/ipv4/tcp_thin_linear_timeouts", "0");
        close(c);
        close(s);
        close(lfd);
    }
}

namespace {

// A receiver filter that drops every segment whose payload starts with
// marker (every copy of it) and keeps the rest.
int attach_marker_loss(int fd, unsigned char marker) {
    sock_filter_u prog[] = {
        {0x30, 0, 0, 12},      // A = data offset byte
        {0x74, 0, 0, 2},       // A >>= 2
        {0x54, 0, 0, 0x3c},    // A &= 0x3c: the header length
        {0x07, 0, 0, 0},       // X = A
        {0x50, 0, 0, 0},       // A = first payload byte (a bare ACK: dropped)
        {0x15, 0, 1, marker},  // marker: drop
        {0x06, 0, 0, 0},
        {0x06, 0, 0, 0xffffffffu},
    };
    sock_fprog_u p = {8, prog};
    return setsockopt(fd, SOL_SOCKET, 26, &p, sizeof(p));
}

} // namespace

// A time-out during fast recovery ends that recovery: counted once as a
// failed SACK or NewReno recovery, and no other failure class moves.
UTEST(tcploss, timeout_in_recovery_counts_the_failure) {
    alarm(30);
    REQUIRE(have_stats());
    const char* names[] = {"TCPRenoFailures", "TCPSackFailures", "TCPLossFailures", "TCPRenoRecoveryFail",
                           "TCPSackRecoveryFail"};
    char old[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_sack", old, sizeof(old) - 1) > 0);
    for (int sack = 1; sack >= 0; sack--) {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_sack", sack ? "1" : "0") > 0);
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        CHECK(set_int(c, SOL_TCP, 1, 1) == 0);  // no delay: one segment per write
        unsigned long long before[5];
        for (int i = 0; i < 5; i++) before[i] = tcpext(names[i]);
        unsigned long long timeouts0 = tcpext("TCPTimeouts");
        CHECK(attach_marker_loss(s, 'L') == 0);
        CHECK(write(c, "Lost", 4) == 4);
        for (int i = 0; i < 6; i++) CHECK(write(c, "more", 4) == 4);
        // Fast retransmit sends the marked segment again, lost again; the
        // time-out that follows ends the recovery.
        info_rec r;
        for (int i = 0; i < 100; i++) {
            usleep(10000);
            if (info_of(c, &r) && r.u8(1) == 4) break;
        }
        CHECK(r.u8(1) == 4);  // loss state
        detach(s);
        static char got[32];
        CHECK(read_all(s, got, 28) == 28 && !memcmp(got, "Lostmore", 8));
        CHECK(tcpext("TCPTimeouts") > timeouts0);
        for (int i = 0; i < 5; i++) {
            unsigned long long want = before[i] + (i == (sack ? 4 : 3) ? 1 : 0);
            unsigned long long now = tcpext(names[i]);
            if (now != want) printf("# sack %d: %s went from %llu to %llu\n", sack, names[i], before[i], now);
            CHECK(now == want);
        }
        close(c);
        close(s);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_sack", old);
}

namespace {

// The window-scale shift a SYN offers, or -1 without the option.
int wscale_of(const seg* s) {
    for (unsigned i = 0; s && i + 1 < s->optlen;) {
        if (s->opts[i] == 0) break;
        if (s->opts[i] == 1) {
            i++;
            continue;
        }
        if (s->opts[i] == 3) return s->opts[i + 2];
        i += s->opts[i + 1] < 2 ? 2 : s->opts[i + 1];
    }
    return -1;
}

} // namespace

// The SYN's window scale covers the largest buffer the socket may reach:
// the larger of tcp_rmem's maximum and the core receive-buffer maximum.
// Without scaling the window is at most 65535, or 32767 for peers that
// read it as signed.
UTEST(tcploss, syn_window_scale_and_signed_windows) {
    const char* kRmem = "/proc/sys/net/ipv4/tcp_rmem";
    const char* kCoreMax = "/proc/sys/net/core/rmem_max";
    const char* kScaling = "/proc/sys/net/ipv4/tcp_window_scaling";
    const char* kSigned = "/proc/sys/net/ipv4/tcp_workaround_signed_windows";
    char rmem[64] = {0}, core[32] = {0};
    REQUIRE(utest_read_file(kRmem, rmem, sizeof(rmem) - 1) > 0);
    REQUIRE(utest_read_file(kCoreMax, core, sizeof(core) - 1) > 0);
    struct {
        const char *rmem, *core_max, *scaling, *signed_windows;
        int shift;
        unsigned min_window, max_window;
    } cases[] = {
        {"4096 131072 131072", "4194304", "1", "0", 7, 1, 65535},   // the core maximum decides
        {"4096 131072 6291456", "212992", "1", "0", 7, 1, 65535},   // tcp_rmem[2] decides
        {"4096 131072 131072", "212992", "1", "0", 2, 1, 65535},    // 212992: 2^17 and a bit
        {"4096 131072 131072", "212992", "0", "0", -1, 32768, 65535},
        {"4096 131072 131072", "212992", "0", "1", -1, 1, 32767},
    };
    for (auto& k : cases) {
        REQUIRE(utest_write_once(kRmem, k.rmem) > 0);
        REQUIRE(utest_write_once(kCoreMax, k.core_max) > 0);
        REQUIRE(utest_write_once(kScaling, k.scaling) > 0);
        REQUIRE(utest_write_once(kSigned, k.signed_windows) > 0);
        lo_tap tap;
        REQUIRE(tap.open());
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        const seg* syn = tap.syn_from(port_of(c));
        REQUIRE(syn);
        int shift = wscale_of(syn);
        printf("# rmem %s, core max %s, scaling %s, signed %s: shift %d, SYN window %u\n", k.rmem, k.core_max,
               k.scaling, k.signed_windows, shift, syn->window);
        CHECK(shift == k.shift);
        CHECK(syn->window >= k.min_window && syn->window <= k.max_window);
        if (k.shift < 0) {
            // Established and unscaled: every window field obeys the same ceiling.
            CHECK(write(c, "x", 1) == 1);
            char b;
            CHECK(read(s, &b, 1) == 1);
            usleep(50000);
            const seg* ack = tap.last_from(port_of(s));
            CHECK(ack && ack->window >= k.min_window && ack->window <= k.max_window);
        }
        close(tap.fd);
        close(c);
        close(s);
        close(lfd);
    }
    utest_write_once(kRmem, rmem);
    utest_write_once(kCoreMax, core);
    utest_write_once(kScaling, "1");
    utest_write_once(kSigned, "0");
}

namespace {

// Whether the kernel log holds a record with this text.
bool kmsg_has(const char* text) {
    int fd = open("/dev/kmsg", O_RDONLY | SOCK_NONBLOCK_FLAG);
    if (fd < 0) return false;
    static char rec[1024];
    bool found = false;
    for (;;) {
        long n = read(fd, rec, sizeof(rec) - 1);
        if (n < 0 && errno == EPIPE) continue;  // overwritten records
        if (n <= 0) break;
        rec[n] = 0;
        if (strstr(rec, text)) found = true;
    }
    close(fd);
    return found;
}

// The time-stamp value a segment carries, or 0.
unsigned tsval_of(const seg* s) {
    for (unsigned i = 0; s && i + 1 < s->optlen;) {
        if (s->opts[i] == 0) break;
        if (s->opts[i] == 1) {
            i++;
            continue;
        }
        if (s->opts[i] == 8) {
            unsigned v;
            memcpy(&v, s->opts + i + 2, 4);
            return v;
        }
        i += s->opts[i + 1] < 2 ? 2 : s->opts[i + 1];
    }
    return 0;
}

int syns_from(lo_tap& tap, unsigned short port) {
    tap.drain();
    int k = 0;
    for (int i = 0; i < tap.n; i++) k += tap.segs[i].sport == port && tap.segs[i].flags == 0x02;
    return k;
}

} // namespace

// Answers a connecting socket must refuse: a SYN-ACK acknowledging
// something never sent (reset, and the SYN goes again at once), one whose
// echo lies 100 s ahead of any time the SYN was out (PAWS); a good answer
// without window scaling then holds the window ceiling at 65535, and an
// illegal scale is reported.
UTEST(tcploss, syn_sent_refuses_bad_answers) {
    alarm(20);
    REQUIRE(have_stats());
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    CHECK(attach_loss(lfd, 1000) == 0);  // the real listener stays silent
    unsigned short lp = port_of(lfd);
    lo_tap tap;
    REQUIRE(tap.open());
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
    REQUIRE(c >= 0);
    sockaddr_in_u me = in_addr(LOOPBACK, 0), a = in_addr(LOOPBACK, lp);
    CHECK(bind(c, &me, sizeof(me)) == 0);
    CHECK(set_int(c, SOL_SOCKET, 8, 1 << 20) == 0);  // a buffer far above what 16 bits can offer
    unsigned short cp = port_of(c);
    CHECK_ERR(connect(c, &a, sizeof(a)), EINPROGRESS);
    usleep(5000);
    const seg* syn = tap.syn_from(cp);
    REQUIRE(syn);
    unsigned iss = syn->seq, tsval = tsval_of(syn);
    CHECK(tsval != 0);
    // A wrong acknowledgement: the SYN goes again within two ticks.
    CHECK(syns_from(tap, cp) == 1);
    CHECK(inject(lp, cp, 5000, iss + 100, 0x12, 65535, nullptr, 0) > 0);
    usleep(4000);
    CHECK(syns_from(tap, cp) == 2);
    CHECK(tcp_state_of(c) == 2);
    // An echo from the future.
    unsigned long long paws0 = tcpext("PAWSActive");
    unsigned char ts[12] = {1, 1, 8, 10};
    unsigned v = 77, e = tsval + 100000;
    memcpy(ts + 4, &v, 4);
    memcpy(ts + 8, &e, 4);
    CHECK(inject_segment(lp, cp, 5000, iss + 1, 0x12, 65535, ts, sizeof(ts), nullptr, 0) > 0);
    usleep(2000);
    CHECK(tcpext("PAWSActive") == paws0 + 1);
    CHECK(tcp_state_of(c) == 2);
    // It is refused with a reset whose sequence is the answer's ACK.
    const seg* rst = tap.last_from(cp);
    REQUIRE(rst);
    printf("# after the future echo: flags %#x seq %u (ISS %u)\n", rst->flags, rst->seq, iss);
    CHECK(rst->flags == 0x04 && rst->seq == iss + 1 && rst->len == 0);
    // The good answer: an echo of the SYN, no window scaling.
    e = tsval;
    memcpy(ts + 8, &e, 4);
    CHECK(inject_segment(lp, cp, 5000, iss + 1, 0x12, 65535, ts, sizeof(ts), nullptr, 0) > 0);
    usleep(2000);
    CHECK(tcp_state_of(c) == 1);
    int clamp = get_int(c, SOL_TCP, 10);  // TCP_WINDOW_CLAMP
    printf("# window ceiling %d\n", clamp);
    CHECK(clamp == 65535);
    close(c);
    // A scale above 14 is taken as 14 and reported.
    int c2 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
    REQUIRE(c2 >= 0);
    CHECK(bind(c2, &me, sizeof(me)) == 0);
    unsigned short cp2 = port_of(c2);
    CHECK_ERR(connect(c2, &a, sizeof(a)), EINPROGRESS);
    usleep(5000);
    const seg* syn2 = tap.syn_from(cp2);
    REQUIRE(syn2);
    unsigned char opts[16] = {1, 1, 8, 10, 0, 0, 0, 77, 0, 0, 0, 0, 1, 3, 3, 15};
    e = tsval_of(syn2);
    memcpy(opts + 8, &e, 4);
    CHECK(inject_segment(lp, cp2, 9000, syn2->seq + 1, 0x12, 65535, opts, sizeof(opts), nullptr, 0) > 0);
    usleep(2000);
    CHECK(tcp_state_of(c2) == 1);
    CHECK(kmsg_has("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received"));
    close(c2);
    close(tap.fd);
    close(lfd);
}

// Without SYN cookies (this system sends none), a listener keeps the last quarter of
// tcp_max_syn_backlog's request slots for peers the metrics cache knows:
// with 8 slots the 7th pending request from an unknown peer is refused.
UTEST(tcploss, last_quarter_of_request_slots_is_kept_for_known_peers) {
    alarm(20);
    REQUIRE(have_stats());
    char backlog[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_max_syn_backlog", backlog, sizeof(backlog) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_max_syn_backlog", "8") > 0);
    const unsigned addr = 0x7f000061;  // 127.0.0.97: no metrics of earlier tests
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u la = in_addr(addr, 0);
    REQUIRE(lfd >= 0 && bind(lfd, &la, sizeof(la)) == 0 && listen(lfd, 64) == 0);
    sockaddr_in_u to = in_addr(addr, port_of(lfd));
    int cs[8];
    for (int i = 0; i < 8; i++) {
        unsigned long long drops = tcpext("ListenDrops");
        cs[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
        REQUIRE(cs[i] >= 0);
        CHECK(attach_loss(cs[i], 1000) == 0);  // the SYN-ACKs never answered: requests stay pending
        CHECK_ERR(connect(cs[i], &to, sizeof(to)), EINPROGRESS);
        usleep(3000);
        // Slots left before this SYN: 8 - i; fewer than 2 refuses it.
        CHECK(tcpext("ListenDrops") == drops + (8 - i < 2 ? 1 : 0));
    }
    // A refused request was never hashed: it is freed whole, with its
    // hold on the listener, and no reference count goes below zero.
    CHECK(!kmsg_has("refcount_t: underflow"));
    for (int i = 0; i < 8; i++) close(cs[i]);
    close(lfd);
    utest_write_once("/proc/sys/net/ipv4/tcp_max_syn_backlog", backlog);
}

// tcp_fwmark_accept: a listener without a mark gives its children the
// mark their SYN carried; with the setting off they get none.
UTEST(tcploss, accepted_sockets_take_the_syn_mark_when_asked) {
    for (int on = 0; on < 2; on++) {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_fwmark_accept", on ? "1" : "0") > 0);
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(c >= 0);
        CHECK(set_int(c, SOL_SOCKET, 36, 77) == 0);  // SO_MARK
        sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
        CHECK(connect(c, &a, sizeof(a)) == 0);
        int s = accept4(lfd, nullptr, nullptr, 0);
        CHECK(s >= 0);
        CHECK(get_int(s, SOL_SOCKET, 36) == (on ? 77 : 0));
        close(s);
        close(c);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_fwmark_accept", "0");
}

// The ACK counters: each acknowledgement of new data taken by header
// prediction is a TCPHPAcks, an ACK without data that moves nothing a
// TCPPureAcks, and every segment the peer newly got a TCPDelivered.
UTEST(tcploss, ack_counters_follow_each_kind) {
    REQUIRE(have_stats());
    char old[8] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_timestamps", old, sizeof(old) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", "0") > 0);
    lo_tap tap;
    REQUIRE(tap.open());
    tapped_pair p;
    REQUIRE(p.open(tap));
    CHECK(set_int(p.c, SOL_TCP, 1, 1) == 0);
    unsigned long long hp0 = 0, pure0 = 0, del0 = 0;
    // One-segment writes, each acknowledged at once (quick ACKs): the first
    // (its ACK takes the slow path that turns header prediction on) is not
    // counted, then five.
    for (int i = -1; i < 5; i++) {
        if (i == 0) {
            usleep(20000);
            hp0 = tcpext("TCPHPAcks"), pure0 = tcpext("TCPPureAcks"), del0 = tcpext("TCPDelivered");
        }
        CHECK(write(p.c, "d", 1) == 1);
        char b;
        CHECK(read(p.s, &b, 1) == 1);
        info_rec r;
        for (int k = 0; k < 50 && info_of(p.c, &r) && r.u32(24); k++) usleep(2000);
    }
    CHECK(tcpext("TCPDelivered") == del0 + 5);
    CHECK(tcpext("TCPHPAcks") == hp0 + 5);
    CHECK(tcpext("TCPPureAcks") == pure0);
    // Two duplicate ACKs from a raw socket: pure, nothing delivered.
    const seg* last = tap.last_from(p.sp);
    REQUIRE(last);
    for (int i = 0; i < 2; i++) CHECK(inject(p.sp, p.cp, last->seq, last->ack, 0x10, last->window, nullptr, 0) > 0);
    usleep(5000);
    CHECK(tcpext("TCPPureAcks") == pure0 + 2);
    CHECK(tcpext("TCPHPAcks") == hp0 + 5);
    CHECK(tcpext("TCPDelivered") == del0 + 5);
    printf("# HPAcks +%llu, PureAcks +%llu, Delivered +%llu\n", tcpext("TCPHPAcks") - hp0, tcpext("TCPPureAcks") - pure0,
           tcpext("TCPDelivered") - del0);
    utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", old);
    close(tap.fd);
    p.close_all();
}

// In-order segments join the receive queue's tail (one buffer per run of
// small segments), and at a closed window a bare FIN still ends the
// stream after the data taken.
UTEST(tcploss, receive_queue_coalesces_and_takes_a_fin_at_zero_window) {
    alarm(30);
    REQUIRE(have_stats());
    char old[8] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_timestamps", old, sizeof(old) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", "0") > 0);
    lo_tap tap;
    REQUIRE(tap.open());
    tapped_pair p;
    REQUIRE(p.open(tap));
    CHECK(set_int(p.c, SOL_TCP, 1, 1) == 0);
    // The tap holds a clone of each segment, which a receiver never grows:
    // closed while the small segments arrive.
    close(tap.fd);
    unsigned long long co0 = tcpext("TCPRcvCoalesce");
    for (int i = 0; i < 10; i++) {
        CHECK(write(p.c, "0123456789", 10) == 10);
        info_rec r;
        for (int k = 0; k < 50 && info_of(p.c, &r) && r.u32(24); k++) usleep(2000);
    }
    CHECK(tcpext("TCPRcvCoalesce") == co0 + 9);
    static char got[65536];
    CHECK(read_all(p.s, got, 100) == 100 && !memcmp(got + 90, "0123456789", 10));
    close(tap.fd);
    p.close_all();
    // Close a reader's window (a small buffer, nothing read) while the
    // writer fills it.
    REQUIRE(tap.open());
    int lfd = listener(0), c = -1, srv = -1;
    REQUIRE(lfd >= 0);
    CHECK(set_int(lfd, SOL_SOCKET, 8, 2048) == 0);
    REQUIRE(pair(lfd, &c, &srv));
    unsigned short cp = port_of(c), sp = port_of(srv);
    nonblock(c);
    static char chunk[4096];
    memset(chunk, 'z', sizeof(chunk));
    long sent = 0;
    for (int idle = 0; idle < 20;) {
        long w = send_n(c, chunk, sizeof(chunk));
        if (w > 0) {
            sent += w;
            idle = 0;
        } else {
            idle++;
            usleep(10000);
        }
    }
    const seg* ack = tap.last_from(sp);
    REQUIRE(ack);
    printf("# %ld bytes sent, the reader's window %u\n", sent, ack->window);
    CHECK(ack->window == 0);
    // A bare FIN right at the closed window's edge.
    CHECK(inject(cp, sp, ack->ack, ack->seq, 0x11, 65535, nullptr, 0) > 0);
    usleep(5000);
    CHECK(proc_state(sp, cp) == 8);  // close-wait
    utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", old);
    close(tap.fd);
    close(c);
    close(srv);
    close(lfd);
}

// tcp_reflect_tos: the SYN-ACK and the accepted socket take the SYN's TOS
// (ECN bits aside); without it they keep the listener's.
UTEST(tcploss, reflect_tos_answers_with_the_syn_tos) {
    for (int on = 0; on < 2; on++) {
        REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_reflect_tos", on ? "1" : "0") > 0);
        lo_tap tap;
        REQUIRE(tap.open());
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(c >= 0);
        CHECK(set_int(c, 0, 1, 0x28) == 0);  // IP_TOS
        sockaddr_in_u a = in_addr(LOOPBACK, port_of(lfd));
        CHECK(connect(c, &a, sizeof(a)) == 0);
        int s = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(s >= 0);
        CHECK(write(s, "t", 1) == 1);
        char b;
        CHECK(read(c, &b, 1) == 1);
        unsigned char want = on ? 0x28 : 0;
        const seg* synack = tap.syn_from(port_of(lfd));
        const seg* data = tap.last_from(port_of(s), true);
        CHECK(synack && (synack->tos & ~3) == want);
        CHECK(data && (data->tos & ~3) == want);
        CHECK(get_int(s, 0, 1) == want);
        close(tap.fd);
        close(s);
        close(c);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_reflect_tos", "0");
}

// tcp_child_ehash_entries: a namespace created while it is 1000 gets an
// established table of its own, rounded up to 1024 buckets, and the
// limits that follow from it; with 0 it shares the first namespace's
// table (shown negated).  Connections work in either.
UTEST(tcploss, child_namespaces_get_their_own_established_table) {
    const char* kChild = "/proc/sys/net/ipv4/tcp_child_ehash_entries";
    for (int own = 1; own >= 0; own--) {
        REQUIRE(utest_write_once(kChild, own ? "1000" : "0") > 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (unshare(0x40000000)) _exit(10);  // a new network namespace
            lo_up();
            char b[32] = {0};
            if (utest_read_file("/proc/sys/net/ipv4/tcp_ehash_entries", b, sizeof(b) - 1) <= 0) _exit(11);
            long entries = strtol(b, nullptr, 10);
            memset(b, 0, sizeof(b));
            utest_read_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", b, sizeof(b) - 1);
            long tw = strtol(b, nullptr, 10);
            memset(b, 0, sizeof(b));
            utest_read_file("/proc/sys/net/ipv4/tcp_max_syn_backlog", b, sizeof(b) - 1);
            long syn = strtol(b, nullptr, 10);
            printf("# own table %d: entries %ld, tw buckets %ld, syn backlog %ld\n", own, entries, tw, syn);
            if (own && (entries != 1024 || tw != 512 || syn != 128)) _exit(12);
            if (!own && entries >= 0) _exit(13);
            int lfd = listener(0), c, s;
            if (lfd < 0 || !pair(lfd, &c, &s)) _exit(14);
            char x;
            if (write(c, "n", 1) != 1 || read(s, &x, 1) != 1 || x != 'n') _exit(15);
            close(c);  // through time-wait in this namespace's table
            close(s);
            close(lfd);
            _exit(0);
        }
        int st = 1;
        waitpid(pid, &st, 0);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# own table %d: child status %d\n", own, st);
    }
    utest_write_once(kChild, "0");
}

// A positive linger time: close waits for the unacknowledged data at most
// that long (1 s here, within the timer wheel's slack), then returns.
UTEST(tcploss, close_lingers_its_time_for_unacknowledged_data) {
    alarm(20);
    int lfd = listener(0);
    REQUIRE(lfd >= 0);
    int c, s;
    REQUIRE(pair(lfd, &c, &s));
    struct {
        int on, secs;
    } lg = {1, 1};
    CHECK(setsockopt(c, SOL_SOCKET, 13, &lg, sizeof(lg)) == 0);  // SO_LINGER
    CHECK(attach_loss(s, 1000) == 0);
    CHECK(write(c, "linger", 6) == 6);
    long long t0 = now_us();
    CHECK(close(c) == 0);
    long long took = now_us() - t0;
    printf("# close returned after %lld us\n", took);
    CHECK(took >= 1000000 - 2000 && took <= (1000 + wheel_slack(1000) + 2) * 1000);
    detach(s);
    close(s);
    close(lfd);
}

namespace {

// The wall clock the packet socket stamps segments with (us).
long long wall_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000ll + ts.tv_nsec / 1000;
}

} // namespace

// A peer that closed its window while data of ours was in flight, and keeps
// answering the retransmissions: a live peer, so the connection outlasts
// tcp_retries2 (3: about 3 s of time-outs); with a user timeout of 2000 ms
// it ends at the first time-out more than 2000 ms after the first
// retransmission.
UTEST(tcploss, zero_window_with_data_in_flight_ends_only_when_due) {
    alarm(60);
    char old[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_retries2", old, sizeof(old) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_retries2", "3") > 0);
    for (int user_timeout = 0; user_timeout <= 2000; user_timeout += 2000) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        CHECK(attach_loss(lfd, 1000) == 0);  // the real listener stays silent: the test answers
        unsigned short lp = port_of(lfd);
        lo_tap tap;
        REQUIRE(tap.open());
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
        REQUIRE(c >= 0);
        sockaddr_in_u me = in_addr(LOOPBACK, 0), a = in_addr(LOOPBACK, lp);
        CHECK(bind(c, &me, sizeof(me)) == 0);
        if (user_timeout) CHECK(set_int(c, SOL_TCP, TCP_USER_TIMEOUT_OPT, user_timeout) == 0);
        unsigned short cp = port_of(c);
        CHECK_ERR(connect(c, &a, sizeof(a)), EINPROGRESS);
        usleep(5000);
        const seg* syn = tap.syn_from(cp);
        REQUIRE(syn);
        const unsigned iss = syn->seq;
        CHECK(inject(lp, cp, 5000, iss + 1, 0x12, 65535, nullptr, 0) > 0);
        usleep(5000);
        info_rec est;
        REQUIRE(info_of(c, &est) && est.u8(0) == 1);
        wire_log w;
        REQUIRE(w.open());
        w.port = cp;
        w.peer = lp;
        static char data[100];
        memset(data, 'z', sizeof(data));
        CHECK(write(c, data, 100) == 100);
        usleep(2000);
        // Half of it taken and the window closed; then the same answer to
        // every copy that comes.
        CHECK(inject(lp, cp, 5001, iss + 51, 0x10, 0, nullptr, 0) > 0);
        long long t0 = wall_us(), ended = -1;
        int answered = 0;
        while (wall_us() - t0 < 10000000) {
            usleep(1000);
            w.drain();
            if (w.n > answered) {
                answered = w.n;
                inject(lp, cp, 5001, iss + 51, 0x10, 0, nullptr, 0);
            }
            info_rec r;
            if (!info_of(c, &r) || r.u8(0) != 1) {  // no longer established
                ended = wall_us();
                break;
            }
        }
        w.drain();
        long long first_rtx = -1;
        for (int i = 0; i < w.n; i++)
            if (w.len[i] && w.seq[i] == iss + 51 && w.t[i] > t0) {
                first_rtx = w.t[i];
                break;
            }
        printf("# user timeout %d: %d copies, the first again %lld us in, ended %lld us after it\n", user_timeout,
               w.n, first_rtx - t0, ended < 0 ? -1 : ended - first_rtx);
        char b;
        if (!user_timeout) {
            CHECK(ended < 0);  // still established after 10 s
            CHECK_ERR(read(c, &b, 1), EAGAIN);
        } else {
            // Due at the first time-out past 2000 ms: the timer armed for
            // the rest runs late by at most the wheel's slack.
            CHECK(first_rtx > 0 && ended > 0);
            CHECK(ended - first_rtx > 2000000 && ended - first_rtx <= (2000 + wheel_slack(2000) + 2) * 1000);
            CHECK_ERR(read(c, &b, 1), ETIMEDOUT);
        }
        close(c);
        close(tap.fd);
        close(lfd);
    }
    utest_write_once("/proc/sys/net/ipv4/tcp_retries2", old);
}

namespace {

unsigned long long le64_of(const unsigned char* p) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// SipHash-2-4 of n bytes under a 16-byte key (two little-endian words).
unsigned long long siphash24(const unsigned char key[16], const unsigned char* m, unsigned n) {
    const unsigned long long k0 = le64_of(key), k1 = le64_of(key + 8);
    unsigned long long v[4] = {0x736f6d6570736575ull ^ k0, 0x646f72616e646f6dull ^ k1, 0x6c7967656e657261ull ^ k0,
                               0x7465646279746573ull ^ k1};
    auto rotl = [](unsigned long long x, int b) { return (x << b) | (x >> (64 - b)); };
    auto rounds = [&](int k) {
        while (k--) {
            v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
            v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
            v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
            v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
        }
    };
    auto absorb = [&](unsigned long long w) {
        v[3] ^= w;
        rounds(2);
        v[0] ^= w;
    };
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) absorb(le64_of(m + i));
    unsigned long long last = (unsigned long long)n << 56;
    for (unsigned j = 0; i + j < n; j++) last |= (unsigned long long)m[i + j] << (8 * j);
    absorb(last);
    v[2] ^= 0xff;
    rounds(4);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The fast-open cookies (option 34, 8 bytes) of the SYN-ACKs of a capture,
// over IPv4 and IPv6.
int synack_cookies(const capture_buffer<128 * 1024, 256>& cap, unsigned long long* out, int max) {
    int found = 0;
    for (unsigned off = 24, n; off + 16 <= cap.len && found < max; off += 16 + n) {
        memcpy(&n, cap.data + off + 8, 4);
        const unsigned char* f = cap.data + off + 16;
        const unsigned char* th;
        if (n >= 14 + 20 + 20 && f[12] == 8 && f[13] == 0 && f[23] == 6)
            th = f + 14 + (f[14] & 15) * 4;
        else if (n >= 14 + 40 + 20 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 6)
            th = f + 14 + 40;
        else
            continue;
        if ((th[13] & 0x12) != 0x12) continue;
        for (unsigned o = 20, doff = (th[12] >> 4) * 4u; o + 1 < doff && th[o];) {
            if (th[o] == 1) {
                o++;
                continue;
            }
            if (th[o] == 34 && th[o + 1] == 10 && found < max) out[found++] = le64_of(th + o + 2);
            if (th[o + 1] < 2) break;
            o += th[o + 1];
        }
    }
    return found;
}

} // namespace

// The cookie a listener gives is SipHash-2-4, under the namespace's key as
// its text spells it (four 32-bit words, each stored little-endian), of
// the SYN's source and destination addresses (8 bytes over IPv4, 32 over
// IPv6).
UTEST(tcploss, fast_open_cookie_follows_the_key_text) {
    unsigned char vk[16], vm[15];  // the algorithm's published test vector
    for (int i = 0; i < 16; i++) vk[i] = (unsigned char)i;
    for (int i = 0; i < 15; i++) vm[i] = (unsigned char)i;
    REQUIRE(siphash24(vk, vm, 15) == 0xa129ca6149be45e5ull);
    REQUIRE(utest_write_once(FASTOPEN, "3\n") > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_fastopen_key", "00000001-00000002-00000003-00000004\n") > 0);
    metrics_wipe();
    static capture_buffer<128 * 1024, 256> cap;
    lo_capture_of<capture_buffer<128 * 1024, 256>> lc;
    lc.cap = &cap;
    REQUIRE(lc.open_lo());
    int lfd = fo_listener();
    REQUIRE(lfd >= 0);
    CHECK(fo_exchange(lfd, 50));  // asks for a cookie
    CHECK(lc.drain());
    const unsigned char key[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    const unsigned char addrs[8] = {127, 0, 0, 1, 127, 0, 0, 1};
    const unsigned long long want = siphash24(key, addrs, 8);
    unsigned long long got[4];
    int n = synack_cookies(cap, got, 4);
    if (n != 1 || got[0] != want) printf("# %d cookies, the first %016llx; %016llx wanted\n", n, n ? got[0] : 0, want);
    CHECK(n == 1 && got[0] == want);
    close(lfd);
    // Over IPv6 the 32 bytes of the two addresses, ::1 both.
    sockaddr_in6_fo to6{};
    sockaddr_in_u to4{};
    lfd = fo_listener_of(10, &to6, &to4);
    REQUIRE(lfd >= 0);
    int c = socket(10, SOCK_STREAM, 0);
    CHECK(set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT_U, 1) == 0 && connect(c, &to6, sizeof(to6)) == 0);
    CHECK(write(c, "cookie", 6) == 6);
    int s = accept4(lfd, nullptr, nullptr, 0);
    CHECK(s >= 0 && read_all(s, fo_in, 6) == 6);
    close(c);
    close(s);
    CHECK(lc.drain());
    unsigned char addrs6[32] = {};
    addrs6[15] = addrs6[31] = 1;
    const unsigned long long want6 = siphash24(key, addrs6, 32);
    n = synack_cookies(cap, got, 4);
    if (n != 2 || got[1] != want6)
        printf("# %d cookies, the second %016llx; %016llx wanted\n", n, n > 1 ? got[1] : 0, want6);
    CHECK(n == 2 && got[1] == want6);
    close(lc.fd);
    close(lfd);
    CHECK(utest_write_once(FASTOPEN, "1\n") > 0);
}
