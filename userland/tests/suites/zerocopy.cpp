// Zero-copy as a program sees it: SO_ZEROCOPY's rules, MSG_ZEROCOPY
// datagrams and TCP sends whose pages the stack copies for a local
// receiver on delivery, the notices on the sender's error queue (one
// entry for a run of sends that complete together), the locked-memory
// charge, TCP sends on a route that cannot gather (their data is copied)
// and TCP zero-copy receive requests on a mapped socket.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "tcp_zc_request.h"
#include "zc_notice.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
long __sys_setrlimit(...);
long __sys_splice(...);
}

namespace {

constexpr int AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 1, SO_ZEROCOPY = 60;
constexpr int MSG_DONTWAIT_U = 0x40, MSG_ZEROCOPY_U = 0x4000000;
constexpr unsigned LOOPBACK = 0x7f000001;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

sockaddr_in_u in_addr(unsigned short port) {
    sockaddr_in_u a{};
    a.family = AF_INET;
    a.port = port;  // big-endian machine: host order is network order
    a.addr = LOOPBACK;
    return a;
}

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

unsigned short port_of(int fd) {
    sockaddr_in_u a{};
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    return a.port;
}

int zc_socket(int type) {
    int fd = socket(AF_INET, type, 0), one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one))) return -1;
    return fd;
}


bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The notice covering ids lo..hi, waiting up to a second for it.
bool notice_is(int fd, unsigned lo, unsigned hi, int code) {
    ext_err ee{};
    for (int i = 0; i < 100; ++i) {
        int r = take_notice(fd, &ee);
        if (r < 0) return false;
        if (r) return ee.info == lo && ee.data == hi && ee.code == code;
        usleep(10000);
    }
    return false;
}

void fill(char* p, int n, int seed) {
    for (int i = 0; i < n; ++i) p[i] = (char)(i * 7 + seed);
}

// Reads n bytes of a stream, as many calls as it takes.
long read_stream(int fd, char* to, long n) {
    long got = 0;
    while (got < n && readable(fd, 1000)) {
        long r = recvfrom(fd, to + got, (unsigned long)(n - got), 0, nullptr, nullptr);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

constexpr int SOL_TCP = 6, TCP_ZEROCOPY_RECEIVE = 35;

int zc_get(int fd, void* rec, int* len) { return getsockopt(fd, SOL_TCP, TCP_ZEROCOPY_RECEIVE, rec, len); }

// Waits until the socket holds n unread bytes.
bool queued(int fd, int n) {
    for (int i = 0; i < 200; ++i) {
        int q = -1;
        if (ioctl(fd, 0x4004667F, &q) == 0 && q >= n) return true;  // FIONREAD
        usleep(5000);
    }
    return false;
}

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

// A TCP connection over ::1 whose sending end has SO_ZEROCOPY.
bool zc_stream_pair6(int* tx, int* rx) {
    int l = socket(AF_INET6, SOCK_STREAM, 0), one = 1;
    sockaddr_in6_u a{};
    a.family = AF_INET6;
    a.addr[15] = 1;
    int len = sizeof(a);
    if (l < 0 || bind(l, &a, sizeof(a)) || listen(l, 4) || getsockname(l, &a, &len)) return false;
    *tx = socket(AF_INET6, SOCK_STREAM, 0);
    *rx = -1;
    bool ok = *tx >= 0 && setsockopt(*tx, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) == 0 &&
              connect(*tx, &a, sizeof(a)) == 0 && (*rx = accept4(l, nullptr, nullptr, 0)) >= 0;
    close(l);
    return ok;
}

// A TCP connection over lo whose sending end has SO_ZEROCOPY.
bool zc_stream_pair(int* tx, int* rx) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(0);
    if (l < 0 || bind(l, &a, sizeof(a)) || listen(l, 4)) return false;
    a = in_addr(port_of(l));
    *tx = zc_socket(SOCK_STREAM);
    *rx = -1;
    bool ok = *tx >= 0 && connect(*tx, &a, sizeof(a)) == 0 && (*rx = accept4(l, nullptr, nullptr, 0)) >= 0;
    close(l);
    return ok;
}

}  // namespace

UTEST(zerocopy, option_rules) {
    // {family, type, expected errno (0: accepted)}
    static const struct {
        int family, type, err;
    } cases[] = {{AF_INET, SOCK_DGRAM, 0}, {AF_INET, SOCK_STREAM, 0}, {AF_INET, SOCK_RAW, EOPNOTSUPP},
                 {AF_UNIX, SOCK_DGRAM, EOPNOTSUPP}, {AF_NETLINK, SOCK_RAW, EOPNOTSUPP}};
    for (const auto& c : cases) {
        int fd = socket(c.family, c.type, c.type == SOCK_RAW && c.family == AF_INET ? 17 : 0);
        REQUIRE(fd >= 0);
        int one = 1, v = -1, len = sizeof(v);
        if (c.err) {
            CHECK_ERR(setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)), c.err);
        } else {
            CHECK(setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) == 0);
            CHECK(getsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &v, &len) == 0 && v == 1);
            int two = 2;
            CHECK_ERR(setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &two, sizeof(two)), EINVAL);
        }
        close(fd);
    }
}

UTEST(zerocopy, datagram_pages_are_copied_for_a_local_receiver) {
    lo_up();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u a = in_addr(0);
    REQUIRE(rx >= 0 && bind(rx, &a, sizeof(a)) == 0);
    a = in_addr(port_of(rx));
    int tx = zc_socket(SOCK_DGRAM);
    REQUIRE(tx >= 0);
    static char out[3][3000], in[4000];
    for (int i = 0; i < 3; ++i) {
        fill(out[i], 3000, i);
        CHECK(sendto(tx, out[i], 3000, MSG_ZEROCOPY_U, &a, sizeof(a)) == 3000);
    }
    REQUIRE(readable(rx, 1000));
    // Delivered, the data was copied for the receiver, which has not read
    // yet: three completions in a row make one entry, with code 1.
    CHECK(notice_is(tx, 0, 2, 1));
    ext_err ee{};
    CHECK(take_notice(tx, &ee) == 0);
    for (int i = 0; i < 3; ++i) {
        CHECK(readable(rx, 1000) && recvfrom(rx, in, sizeof(in), 0, nullptr, nullptr) == 3000 &&
              !memcmp(in, out[i], 3000));
    }
    // Without MSG_ZEROCOPY, or without SO_ZEROCOPY, nothing is noticed.
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(sendto(tx, out[0], 100, 0, &a, sizeof(a)) == 100);
    CHECK(sendto(plain, out[0], 100, MSG_ZEROCOPY_U, &a, sizeof(a)) == 100);
    for (int i = 0; i < 2; ++i) CHECK(readable(rx, 1000) && recvfrom(rx, in, sizeof(in), 0, nullptr, nullptr) == 100);
    CHECK(take_notice(tx, &ee) == 0 && take_notice(plain, &ee) == 0);
    // The next zero-copy send carries the next id.
    CHECK(sendto(tx, out[1], 500, MSG_ZEROCOPY_U, &a, sizeof(a)) == 500);
    CHECK(readable(rx, 1000) && recvfrom(rx, in, sizeof(in), 0, nullptr, nullptr) == 500 && !memcmp(in, out[1], 500));
    CHECK(notice_is(tx, 3, 3, 1));
    close(plain);
    close(tx);
    close(rx);
}

UTEST(zerocopy, pinned_pages_are_charged_to_the_locked_memory_limit) {
    lo_up();
    static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        bool stream = type == SOCK_STREAM;
        int rx = socket(AF_INET, type, 0);
        sockaddr_in_u a = in_addr(0);
        REQUIRE(rx >= 0 && bind(rx, &a, sizeof(a)) == 0 && (!stream || listen(rx, 1) == 0));
        a = in_addr(port_of(rx));
        pid_t pid = fork();
        if (pid == 0) {
            unsigned lim[2] = {8 * 4096, 8 * 4096};
            if (__sys_setrlimit(8, lim) || setuid(1000)) _exit(10);
            int tx = zc_socket(type);
            if (tx < 0 || (stream && connect(tx, &a, sizeof(a)))) _exit(11);
            const sockaddr_in_u* to = stream ? nullptr : &a;
            static char buf[32768];
            // 32 KiB is charged as 10 pages, beyond the 8 allowed.
            if (sendto(tx, buf, sizeof(buf), MSG_ZEROCOPY_U, to, sizeof(a)) != -1 || errno != ENOBUFS) _exit(12);
            // 4 KiB (3 pages) fits.
            if (sendto(tx, buf, 4096, MSG_ZEROCOPY_U, to, sizeof(a)) != 4096) _exit(13);
            _exit(0);
        }
        int st = -1;
        CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
        int from = stream ? accept4(rx, nullptr, nullptr, 0) : rx;
        static char in[4096];
        CHECK(from >= 0 && read_stream(from, in, sizeof(in)) == 4096);
        if (stream) close(from);
        close(rx);
    }
}

// Zero-copy TCP sends over lo lend the user's pages to the stack, which
// copies them for the local receiver on delivery: as the segments are
// acknowledged the notices come, with code 1, whether the receiver has
// read or not; the copies are whole pages that zero-copy receive maps.
UTEST(zerocopy, stream_sends_to_a_local_receiver_are_copied_on_delivery) {
    lo_up();
    int tx, rx;
    REQUIRE(zc_stream_pair(&tx, &rx));
    long area = __sys_mmap(nullptr, 65536, 1, 1, rx, 0);
    REQUIRE((unsigned long)area < (unsigned long)-4095);
    constexpr int kPart = 30000, kAll = 3 * kPart;
    alignas(4096) static char out[kAll];
    static char in[kAll];
    fill(out, kAll, 9);
    // The first two wait for more: the three join the same buffers, past
    // one buffer's fragment limit.
    for (int i = 0; i < 3; ++i)
        CHECK(sendto(tx, out + i * kPart, kPart, MSG_ZEROCOPY_U | (i < 2 ? 0x8000 : 0), nullptr, 0) == kPart);
    REQUIRE(queued(rx, kAll));
    CHECK(notices_cover(tx, 0, 2, 1));
    ext_err ee{};
    CHECK(take_notice(tx, &ee) == 0);
    zc_request zc{};
    zc.map_address = (unsigned long)area;
    zc.map_length = 65536;
    int len = sizeof(zc);
    CHECK(zc_get(rx, &zc, &len) == 0 && zc.map_length > 0 && zc.map_length % 4096 == 0);
    unsigned mapped = zc.map_length;
    CHECK(!memcmp((char*)area, out, mapped));
    const long rest = kAll - (long)mapped;
    CHECK(read_stream(rx, in + mapped, rest) == rest && !memcmp(in + mapped, out + mapped, rest));
    // Given back, the buffer is the program's again; the next id follows.
    fill(out, 100, 1);
    CHECK(sendto(tx, out, 100, MSG_ZEROCOPY_U, nullptr, 0) == 100);
    CHECK(read_stream(rx, in, 100) == 100 && !memcmp(in, out, 100));
    CHECK(notices_cover(tx, 3, 3, 1));
    // A device-memory buffer to send from is refused, and the attempt
    // leaves neither an id used nor a notice.
    unsigned ctl[4] = {16, SOL_SOCKET, 79, 1};  // SCM_DEVMEM_DMABUF
    iovec_u iov = {out, 100};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK_ERR(sendmsg(tx, &m, MSG_ZEROCOPY_U), EOPNOTSUPP);
    CHECK(sendto(tx, out, 100, MSG_ZEROCOPY_U, nullptr, 0) == 100);
    CHECK(read_stream(rx, in, 100) == 100);
    CHECK(notices_cover(tx, 4, 4, 1));
    // Everything acknowledged: no queued memory left, and the forward
    // charge is back within one page (SO_MEMINFO).
    unsigned mem[9] = {};
    int mlen = sizeof(mem);
    CHECK(getsockopt(tx, SOL_SOCKET, 55, mem, &mlen) == 0 && mem[5] == 0 && mem[4] < 4096);
    __sys_munmap((void*)area, 65536);
    close(tx);
    close(rx);
}

// IPv6 local delivery copies lent pages as IPv4's does: the receiver,
// which has not read yet, holds copies, and the notices say so.
UTEST(zerocopy, stream_sends_over_ipv6_are_copied_on_delivery) {
    lo_up();
    int tx, rx;
    REQUIRE(zc_stream_pair6(&tx, &rx));
    constexpr int kPart = 30000, kAll = 3 * kPart;
    alignas(4096) static char out[kAll];
    static char in[kAll];
    fill(out, kAll, 5);
    for (int i = 0; i < 3; ++i) CHECK(sendto(tx, out + i * kPart, kPart, MSG_ZEROCOPY_U, nullptr, 0) == kPart);
    REQUIRE(queued(rx, kAll));
    CHECK(notices_cover(tx, 0, 2, 1));
    fill(out, kAll, 6);  // the program's buffer again: the receiver's copies stay
    fill(in, kAll, 5);
    static char got[kAll];
    CHECK(read_stream(rx, got, kAll) == kAll && !memcmp(got, in, kAll));
    close(tx);
    close(rx);
}

// A long zero-copy stream from one buffer lent again and again (the
// program never writes it): every byte arrives and every send is noticed
// in order, as copied for the local receiver.
UTEST(zerocopy, long_stream_of_lent_pages_arrives_whole_and_noticed) {
    lo_up();
    int tx, rx;
    REQUIRE(zc_stream_pair(&tx, &rx));
    constexpr long kTotal = 4l << 20, kSource = 256 << 10, kSend = 65536;
    alignas(4096) static char src[kSource];
    static char in[kSend];
    fill(src, kSource, 4);
    long sent = 0, got = 0, sends = 0, next_id = 0;
    bool intact = true, codes = true;
    long long start = utest_now_ms();
    while ((got < kTotal || next_id < sends) && utest_now_ms() - start < 60000) {
        if (sent < kTotal) {
            long at = sent % kSource, want = kSource - at < kSend ? kSource - at : kSend;
            if (want > kTotal - sent) want = kTotal - sent;
            long n = sendto(tx, src + at, (unsigned long)want, MSG_ZEROCOPY_U | MSG_DONTWAIT_U, nullptr, 0);
            if (n > 0) {
                sent += n;
                sends++;
            }
        }
        long r = recvfrom(rx, in, sizeof(in), MSG_DONTWAIT_U, nullptr, nullptr);
        if (r > 0) {
            for (long i = 0; i < r && intact; ++i) intact = in[i] == src[(got + i) % kSource];
            got += r;
        }
        ext_err ee{};
        while (take_notice(tx, &ee) == 1) {
            codes = codes && ee.info == (unsigned)next_id && ee.code == 1;
            next_id = (long)ee.data + 1;
        }
    }
    CHECK(got == kTotal && intact && codes && next_id == sends);
    printf("# zero-copy stream: %ld bytes in %ld sends, %lld ms\n", got, sends, utest_now_ms() - start);
    close(tx);
    close(rx);
}

// A capture on lo keeps its frames as long as it likes: the lent pages are
// copied for it, and the notice says the data was copied (code 1).
UTEST(zerocopy, stream_sends_report_their_data_copied) {
    lo_up();
    int tap = socket(17, SOCK_RAW, 0x0003);  // every frame of every device
    int tx, rx;
    REQUIRE(tap >= 0 && zc_stream_pair(&tx, &rx));
    static char out[30000], in[30000];
    fill(out, sizeof(out), 3);
    for (int i = 0; i < 3; ++i) CHECK(sendto(tx, out + i * 10000, 10000, MSG_ZEROCOPY_U, nullptr, 0) == 10000);
    long got = 0;
    while (got < (long)sizeof(in) && readable(rx, 1000)) {
        long n = recvfrom(rx, in + got, sizeof(in) - (unsigned long)got, 0, nullptr, nullptr);
        if (n <= 0) break;
        got += n;
    }
    CHECK(got == (long)sizeof(in) && !memcmp(in, out, sizeof(in)));
    // The segments went out as copies: code 1, one entry for the run.
    CHECK(notice_is(tx, 0, 2, 1));
    ext_err ee{};
    CHECK(take_notice(tx, &ee) == 0);
    CHECK(sendto(tx, out, 100, 0, nullptr, 0) == 100);
    CHECK(sendto(tx, out, 100, MSG_ZEROCOPY_U, nullptr, 0) == 100);
    CHECK(notice_is(tx, 3, 3, 1));
    close(tap);
    close(tx);
    close(rx);
}

UTEST(zerocopy, stream_receive_requests) {
    lo_up();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in_u a = in_addr(0);
    REQUIRE(l >= 0 && bind(l, &a, sizeof(a)) == 0 && listen(l, 4) == 0);
    a = in_addr(port_of(l));
    int tx = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(tx >= 0 && connect(tx, &a, sizeof(a)) == 0);
    int rx = accept4(l, nullptr, nullptr, 0), one = 1;
    REQUIRE(rx >= 0 && setsockopt(rx, SOL_SOCKET, 29, &one, 4) == 0);  // SO_TIMESTAMP
    // The receive mapping is read-only.
    CHECK(__sys_mmap(nullptr, 65536, 3, 1, rx, 0) == -EPERM);
    long area = __sys_mmap(nullptr, 65536, 1, 1, rx, 0);
    REQUIRE((unsigned long)area < (unsigned long)-4095);

    static char out[65536 + 100], in[65536 + 100];
    fill(out, sizeof(out), 5);
    REQUIRE(sendto(tx, out, 100, 0, nullptr, 0) == 100 && queued(rx, 100));
    // Record sizes: below 12 refused; longer ones need a zero tail and read 64.
    static unsigned char rec[80];
    int len = 11;
    CHECK_ERR(zc_get(rx, rec, &len), EINVAL);
    memset(rec, 0, sizeof(rec));
    rec[70] = 1;
    len = 80;
    CHECK_ERR(zc_get(rx, rec, &len), EINVAL);
    zc_request zc{};
    zc.map_address = (unsigned long)area;
    zc.map_length = 65536;
    zc.control_flags = 1;
    len = sizeof(zc);
    CHECK_ERR(zc_get(rx, &zc, &len), EINVAL);
    zc.control_flags = 0;
    zc.map_address = (unsigned long)area + 100;
    CHECK_ERR(zc_get(rx, &zc, &len), EINVAL);
    // Under a page queued: nothing mapped, skip_hint names the bytes.
    memset(rec, 0, sizeof(rec));
    zc.map_address = (unsigned long)area;
    memcpy(rec, &zc, sizeof(zc));
    len = 80;
    CHECK(zc_get(rx, rec, &len) == 0 && len == 64);
    memcpy(&zc, rec, sizeof(zc));
    CHECK(zc.map_length == 0 && zc.skip_hint == 100 && zc.bytes_queued == 100 && zc.error == 0);
    // A copy buffer that holds everything queued takes it; the receive
    // time comes in the control buffer as a read would give it.
    static int ctl[16];
    zc.map_length = 65536;
    zc.copy_address = (unsigned long)in;
    zc.copy_length = 4096;
    zc.control_address = (unsigned long)ctl;
    zc.control_length = sizeof(ctl);
    len = sizeof(zc);
    CHECK(zc_get(rx, &zc, &len) == 0 && zc.copy_length == 100 && zc.map_length == 0 && !memcmp(in, out, 100));
    CHECK(ctl[0] == 20 && ctl[1] == SOL_SOCKET && ctl[2] == 29 && (ctl[3] || ctl[4]));  // SCM_TIMESTAMP
    CHECK(zc.control_address == (unsigned long)ctl + 20 && zc.control_length == sizeof(ctl) - 20 &&
          zc.control_flags == 0);
    // 64 KiB of plain writes queued: they were copied into 32 KiB page
    // blocks, none of them a single page, so nothing is mapped and
    // skip_hint tells what to read.
    REQUIRE(write(tx, out + 100, 65536) == 65536 && queued(rx, 65536));
    zc = zc_request{};
    zc.map_address = (unsigned long)area;
    zc.map_length = 65536;
    len = sizeof(zc);
    CHECK(zc_get(rx, &zc, &len) == 0 && zc.map_length == 0 && zc.skip_hint > 0 && zc.skip_hint <= 65536 &&
          zc.bytes_queued == 65536);
    // The mapping must be the socket's own.
    zc.map_address = (unsigned long)in & ~4095ul;
    zc.map_length = 65536;
    CHECK_ERR(zc_get(rx, &zc, &len), EINVAL);
    CHECK(read_stream(rx, in + 100, 65536) == 65536 && !memcmp(in + 100, out + 100, 65536));
    // 64 KiB spliced from a pipe: its whole pages travel as they are and
    // are mapped; the bytes after the last whole page go to the copy
    // buffer, the rest is read as usual. The first request asks for half
    // of it, so that the second part finds bytes left however the
    // segments cut the stream.
    int pf[2];
    REQUIRE(pipe(pf) == 0 && write(pf[1], out + 7, 65536) == 65536);
    REQUIRE(__sys_splice(pf[0], nullptr, tx, nullptr, 65536, 0) == 65536 && queued(rx, 65536));
    zc = zc_request{};
    zc.map_address = (unsigned long)area;
    zc.map_length = 32768;
    zc.copy_address = (unsigned long)in;
    zc.copy_length = 8192;
    len = sizeof(zc);
    CHECK(zc_get(rx, &zc, &len) == 0 && zc.map_length > 0 && zc.map_length % 4096 == 0 && zc.copy_length >= 0);
    unsigned mapped = zc.map_length, copied = (unsigned)zc.copy_length;
    CHECK(mapped + copied <= 65536 && zc.bytes_queued == 65536 - mapped - copied);
    CHECK(!memcmp((char*)area, out + 7, mapped) && !memcmp(in, out + 7 + mapped, copied));
    // Without a copy buffer: skip_hint names the bytes before the next
    // whole page, which are read; then mapping goes on.
    unsigned pos = mapped + copied, more = 0;
    for (int round = 0; pos < 65536 && round < 8; ++round) {
        zc = zc_request{};
        zc.map_address = (unsigned long)area;
        zc.map_length = 65536;
        len = sizeof(zc);
        REQUIRE(zc_get(rx, &zc, &len) == 0 && zc.map_length + zc.skip_hint <= 65536 - pos);
        CHECK(!memcmp((char*)area, out + 7 + pos, zc.map_length));
        pos += zc.map_length;
        more += zc.map_length;
        unsigned skip = zc.skip_hint;
        REQUIRE(read_stream(rx, in, skip) == (long)skip && !memcmp(in, out + 7 + pos, skip));
        pos += skip;
    }
    CHECK(pos == 65536 && more > 0);
    close(pf[0]);
    close(pf[1]);
    // Nothing left after the peer's FIN: -EIO.
    close(tx);
    CHECK(readable(rx, 1000) && recvfrom(rx, in, 10, 0, nullptr, nullptr) == 0);
    zc = zc_request{};
    zc.map_address = (unsigned long)area;
    zc.map_length = 4096;
    len = sizeof(zc);
    CHECK_ERR(zc_get(rx, &zc, &len), EIO);
    __sys_munmap((void*)area, 65536);
    close(rx);
    close(l);
}
