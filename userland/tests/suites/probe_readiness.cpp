// Readiness of every kind of file in its states, asked three ways: poll,
// select's three sets and a level-triggered epoll item must each give the
// state's mask. TCP urgent data is there too (both families, out of line
// and inline), with the waits it must end: a blocked poll, select and an
// edge-triggered epoll item asking for priority data only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inet6.h"
#include "signals.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned IN = POLLIN, PRI = POLLPRI, OUT = POLLOUT, ERR = POLLERR, HUP = POLLHUP, RDHUP = 0x2000;
// ERR and HUP are left out because poll and epoll report them whether asked for or not, so a row
// may expect them all the same. The poll and epoll bits have equal values, which lets one mask
// serve both calls.
constexpr unsigned kAsked = IN | PRI | OUT | RDHUP;
constexpr unsigned EPOLLET = 1u << 31;
constexpr int SOL_SOCKET_ = 1, SO_OOBINLINE = 10, MSG_OOB = 1;

struct epoll_ev {
    // The padding spells out the four bytes that bring data to offset 8, where a 64-bit member has
    // to lie in the record the kernel reads and fills.
    unsigned events, pad;
    unsigned long long data;
};

// The descriptors a state needs; fd is the one judged.
struct held {
    // The destructor closes what is in keep and does not look at fd, so a maker that opens fd
    // itself must also add it. When fd is one end of a pair, it is already there.
    int fd = -1;
    // A slot below zero is free. The fullest user is the epoll wait on a TCP connection further
    // down: listener, client, accepted socket and epoll descriptor take all four. A state that
    // needs a fifth must enlarge the array, since add has nowhere to put it.
    int keep[4] = {-1, -1, -1, -1};
    // Passing the -1 of a failed open does no harm: it leaves the slot free, so makers can add
    // first and test afterwards.
    void add(int f) {
        for (int& k : keep)
            if (k < 0) {
                k = f;
                return;
            }
    }
    // A maker that closes a held descriptor by hand must first set its slot back to -1. Otherwise
    // the number is closed a second time here, when it may already belong to another file.
    ~held() {
        for (int k : keep)
            if (k >= 0) close(k);
    }
};

unsigned by_poll(int fd) {
    struct pollfd p = {fd, (short)kAsked, 0};
    // The time-out of 0 makes this a question and not a wait. revents is a signed short, so it
    // goes through unsigned short to keep a high bit from spreading into the upper half of the
    // mask.
    return __sys_poll(&p, 1, 0) == 1 ? (unsigned short)p.revents : 0;
}

// select's sets as a mask: IN for the read set, OUT for the write set,
// PRI for the exceptional set.
unsigned by_select(int fd) {
    unsigned long r[32] = {}, w[32] = {}, e[32] = {};
    // Each set is 32 words of 32 bits, room for descriptors 0 to 1023. Descriptor 37, for example,
    // is bit 5 of word 1. The call overwrites the sets with its answer, so the same bit is looked
    // up again afterwards.
    r[fd / 32] = w[fd / 32] = e[fd / 32] = 1ul << (fd % 32);
    struct {
        int sec, usec;
    } t = {0, 0};
    // All bits set is a value select_view cannot produce, so a failed call shows up as a mismatch
    // and not as a file with nothing ready.
    if (__sys__newselect(fd + 1, r, w, e, &t) < 0) return ~0u;
    const unsigned long bit = 1ul << (fd % 32);
    return (r[fd / 32] & bit ? IN : 0) | (w[fd / 32] & bit ? OUT : 0) | (e[fd / 32] & bit ? PRI : 0);
}
// Turns a poll mask into what select should say. Select has no bits for hang-up or error: a
// hang-up counts as readable, an error as readable and writable. A pipe whose reader is gone has
// OUT | ERR, which becomes IN | OUT; a pipe whose writer is gone has HUP alone, which becomes IN.
unsigned select_view(unsigned m) {
    return (m & (IN | HUP | ERR) ? IN : 0) | (m & (OUT | ERR) ? OUT : 0) | (m & PRI ? PRI : 0);
}

// Files that cannot be polled are refused by epoll.
constexpr unsigned kRefused = 0x80000000u;

unsigned by_epoll(int fd) {
    int ep = __sys_epoll_create1(0);
    epoll_ev ev = {kAsked, 0, 0};
    // Stays at all bits set unless a later step gives a real answer, so a failure to create the
    // epoll file, to add the item or to wait matches no row.
    unsigned got = ~0u;
    long added = __sys_epoll_ctl(ep, 1, fd, &ev);
    if (added == -EPERM) got = kRefused;
    if (ep >= 0 && added == 0) {
        epoll_ev out[1] = {};
        // Adding an item checks the file's state at once, so a wait of 0 ms already sees what was
        // ready before the add. No event means an empty mask, which is a valid answer here.
        long n = __sys_epoll_wait(ep, out, 1, 0);
        got = n == 1 ? out[0].events : n == 0 ? 0 : ~0u;
    }
    close(ep);
    return got;
}

// ---- the states ----

int blocking(int fd, bool on) {
    // Reads the flags first so that only O_NONBLOCK changes and the others survive.
    int fl = fcntl(fd, F_GETFL);
    return fcntl(fd, F_SETFL, on ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// Both ends go into h, so a maker that uses this must not close either one. The makers that need
// an end gone call pipe themselves and add just the end that stays.
bool pipe_pair(held& h, int* p) {
    if (pipe(p)) return false;
    h.add(p[0]);
    h.add(p[1]);
    return true;
}
bool fill(int fd) {
    static char junk[4096];
    blocking(fd, false);
    while (write(fd, junk, sizeof junk) > 0) {
    }
    // The loop ends at the first write that moves nothing. EAGAIN tells a full pipe from a write
    // that failed for another reason. The descriptor is left non-blocking.
    return errno == EAGAIN;
}

bool pipe_read_empty(held& h) {
    int p[2];
    if (!pipe_pair(h, p)) return false;
    h.fd = p[0];
    return true;
}
bool pipe_read_data(held& h) {
    int p[2];
    if (!pipe_pair(h, p)) return false;
    h.fd = p[0];
    return write(p[1], "d", 1) == 1;
}
bool pipe_read_writer_gone(held& h) {
    int p[2];
    if (pipe(p)) return false;
    h.add(p[0]);
    close(p[1]);
    h.fd = p[0];
    return true;
}
bool pipe_read_data_writer_gone(held& h) {
    int p[2];
    if (pipe(p)) return false;
    h.add(p[0]);
    // The byte has to go in before the writer closes. It stays readable afterwards, which is why
    // the row expects IN and HUP together.
    bool ok = write(p[1], "d", 1) == 1;
    close(p[1]);
    h.fd = p[0];
    return ok;
}
bool pipe_write_room(held& h) {
    int p[2];
    if (!pipe_pair(h, p)) return false;
    h.fd = p[1];
    return true;
}
bool pipe_write_full(held& h) {
    int p[2];
    if (!pipe_pair(h, p)) return false;
    h.fd = p[1];
    return fill(p[1]);
}
bool pipe_write_reader_gone(held& h) {
    int p[2];
    if (pipe(p)) return false;
    h.add(p[1]);
    close(p[0]);
    h.fd = p[1];
    return true;
}
bool regular_file(held& h) {
    // This file has no readiness of its own to report: poll and select take it as readable and
    // writable at any time, while epoll refuses to add it.
    h.fd = open("/proc/self/stat", O_RDONLY);
    h.add(h.fd);
    return h.fd >= 0;
}
bool dev_null(held& h) {
    h.fd = open("/dev/null", O_RDWR);
    h.add(h.fd);
    return h.fd >= 0;
}
// count picks a case and is not always the number written: 0 writes nothing, 1 writes one, and 2
// stands for the highest value the counter can hold. At that value even adding one more would
// block, so OUT disappears and IN remains.
bool eventfd_of(held& h, unsigned count) {
    h.fd = (int)__sys_eventfd2(0, O_NONBLOCK);
    h.add(h.fd);
    unsigned long long v = count == 2 ? 0xfffffffffffffffeull : count;
    return h.fd >= 0 && (!count || write(h.fd, &v, 8) == 8);
}
bool eventfd_zero(held& h) { return eventfd_of(h, 0); }
bool eventfd_counted(held& h) { return eventfd_of(h, 1); }
bool eventfd_at_its_limit(held& h) { return eventfd_of(h, 2); }
bool timerfd_of(held& h, bool expired) {
    h.fd = (int)__sys_timerfd_create(1, 0);
    h.add(h.fd);
    // Four 64-bit numbers: interval seconds and nanoseconds, then first expiry in seconds and
    // nanoseconds. The running timer has 100 s to go, far longer than a row takes; the other
    // expires after 1000 ns. The interval of 0 makes both fire once. An expiry of 0 and 0 would
    // disarm the timer.
    long long setting[4] = {0, 0, expired ? 0 : 100, expired ? 1000 : 0};  // interval, value
    if (h.fd < 0 || __sys_timerfd_settime64(h.fd, 0, setting, nullptr)) return false;
    if (expired) usleep(2000);
    return true;
}
bool timerfd_running(held& h) { return timerfd_of(h, false); }
bool timerfd_expired(held& h) {
    if (!timerfd_of(h, true)) return false;
    // Waits (bounded) for the expiry itself.
    for (int i = 0; i < 1000; i++) {
        long long v[4];
        // A timer that fires once reads back as 0 and 0 when it has expired. Asking for the time
        // left does not use up the expiry, as a read would, so the descriptor stays readable for
        // the three checks.
        if (__sys_timerfd_gettime64(h.fd, v) == 0 && v[2] == 0 && v[3] == 0) return true;
        usleep(1000);
    }
    return false;
}
bool signalfd_of(held& h, bool pending) {
    // The signal must be blocked before it is sent: it then stays pending for the signalfd to
    // show, where otherwise its default action would end the process.
    utest_block_signal(SIGUSR2);
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    h.fd = (int)__sys_signalfd4(-1, &m, 8, 0);
    h.add(h.fd);
    // Nothing reads the signal back, so it remains pending in this process after the row. The row
    // with nothing pending therefore has to run before this one.
    return h.fd >= 0 && (!pending || kill(getpid(), SIGUSR2) == 0);
}
bool signalfd_quiet(held& h) { return signalfd_of(h, false); }
bool signalfd_pending(held& h) { return signalfd_of(h, true); }

// Family 1 is the local one; type 1 is a stream and 2 a datagram socket. sv[0] is the end judged,
// and the callers act on sv[1] as its peer.
bool local_pair(held& h, int type, int* sv) {
    if (socketpair(1, type, 0, sv)) return false;
    h.add(sv[0]);
    h.add(sv[1]);
    h.fd = sv[0];
    return true;
}
bool local_stream_quiet(held& h) {
    int sv[2];
    return local_pair(h, 1, sv);
}
bool local_stream_data(held& h) {
    int sv[2];
    return local_pair(h, 1, sv) && write(sv[1], "d", 1) == 1;
}
bool local_stream_peer_shut_writing(held& h) {
    int sv[2];
    // Shutting the peer's sending side ends the stream for sv[0]: a read would return 0 at once,
    // which counts as readable, and RDHUP says why. sv[0] can still send, so there is no HUP.
    return local_pair(h, 1, sv) && shutdown(sv[1], 1) == 0;
}
bool local_stream_peer_closed(held& h) {
    int sv[2];
    // The pair is made here and not by local_pair because sv[1] is closed by hand and must not be
    // in h as well.
    if (socketpair(1, 1, 0, sv)) return false;
    h.add(sv[0]);
    close(sv[1]);
    h.fd = sv[0];
    return true;
}
bool local_stream_both_shut(held& h) {
    int sv[2];
    return local_pair(h, 1, sv) && shutdown(sv[0], 2) == 0;
}
bool local_dgram_quiet(held& h) {
    int sv[2];
    return local_pair(h, 2, sv);
}
bool local_dgram_data(held& h) {
    int sv[2];
    return local_pair(h, 2, sv) && write(sv[1], "d", 1) == 1;
}

// A TCP listener on lo of a family, a client connected to it and the
// accepted socket.
struct tcp_three {
    int l = -1, c = -1, r = -1;
};
bool tcp_connect(held& h, int family, tcp_three* t) {
    t->l = socket(family, 1, 0);
    h.add(t->l);
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen one into a,
    // which the client connects to.
    loopback_sockaddr a = loopback_of(family, 0);
    int len = loopback_len(family);
    if (bind(t->l, &a, len) || listen(t->l, 4) || getsockname(t->l, &a, &len)) return false;
    t->c = socket(family, 1, 0);
    h.add(t->c);
    if (connect(t->c, &a, loopback_len(family))) return false;
    t->r = accept4(t->l, nullptr, nullptr, 0);
    h.add(t->r);
    return t->r >= 0;
}
// Waits (bounded) until fd has n bytes to read.
bool bytes_arrive(int fd, int n) {
    // At most 2000 tries with 1 ms of sleep between them, so about two seconds before the state is
    // given up as not made.
    for (int i = 0; i < 2000; i++) {
        int q = -1;
        if (ioctl(fd, 0x4004667f /* FIONREAD */, &q) == 0 && q >= n) return true;
        usleep(1000);
    }
    return false;
}
bool tcp_listener_quiet(held& h) {
    h.fd = socket(2, 1, 0);
    h.add(h.fd);
    loopback_sockaddr a = loopback_of(2, 0);
    return bind(h.fd, &a, 16) == 0 && listen(h.fd, 4) == 0;
}
bool tcp_listener_pending(held& h) {
    h.fd = socket(2, 1, 0);
    h.add(h.fd);
    loopback_sockaddr a = loopback_of(2, 0);
    int len = 16;
    if (bind(h.fd, &a, 16) || listen(h.fd, 4) || getsockname(h.fd, &a, &len)) return false;
    int c = socket(2, 1, 0);
    h.add(c);
    // The kernel completes the handshake without an accept, so connect returns while the
    // connection still waits in the listener's queue. That waiting connection is what makes the
    // listener readable.
    return connect(c, &a, 16) == 0;
}
bool tcp_fresh_socket(held& h) {
    h.fd = socket(2, 1, 0);
    h.add(h.fd);
    return h.fd >= 0;
}
bool tcp_quiet(held& h) {
    tcp_three t;
    if (!tcp_connect(h, 2, &t)) return false;
    h.fd = t.r;
    return true;
}
bool tcp_data(held& h) {
    tcp_three t;
    if (!tcp_connect(h, 2, &t) || write(t.c, "dd", 2) != 2) return false;
    h.fd = t.r;
    return bytes_arrive(t.r, 2);
}
bool tcp_peer_shut_writing(held& h) {
    tcp_three t;
    if (!tcp_connect(h, 2, &t) || shutdown(t.c, 1)) return false;
    h.fd = t.r;
    pollfd p = {t.r, (short)RDHUP, 0};
    // The end of the stream travels through the network stack, so the maker waits for it to be
    // seen. Without this, the three checks could run before it arrived and disagree with each
    // other.
    return poll(&p, 1, 2000) == 1;
}
bool tcp_reset_by_peer(held& h) {
    tcp_three t;
    if (!tcp_connect(h, 2, &t)) return false;
    // Lingering switched on with a time of 0 makes close abort the connection with a reset instead
    // of ending it in the normal way.
    struct {
        int on, secs;
    } linger = {1, 0};
    if (setsockopt(t.c, SOL_SOCKET_, 13 /* SO_LINGER */, &linger, 8)) return false;
    // The client is closed by hand below, so its slot is freed first to keep the destructor from
    // closing that number again.
    for (int& k : h.keep)
        if (k == t.c) k = -1;
    close(t.c);  // a reset
    h.fd = t.r;
    pollfd p = {t.r, (short)IN, 0};
    return poll(&p, 1, 2000) == 1;
}
bool tcp_send_full(held& h) {
    tcp_three t;
    if (!tcp_connect(h, 2, &t)) return false;
    // Small buffers on both sides keep down the amount of data needed before the sender stalls.
    // Nothing reads from t.r, so what arrives there stays.
    int small = 4096;
    setsockopt(t.c, SOL_SOCKET_, 7 /* SO_SNDBUF */, &small, 4);
    setsockopt(t.r, SOL_SOCKET_, 8 /* SO_RCVBUF */, &small, 4);
    h.fd = t.c;
    // Full once a write of the non-blocking client moves nothing.
    blocking(t.c, false);
    static char junk[4096];
    for (int i = 0; i < 4000; i++) {
        if (write(t.c, junk, sizeof junk) < 0 && errno == EAGAIN) {
            // A first refusal may be temporary, as data still on its way to the receiver can free
            // room in the send buffer. The state counts as full when a second write, 20 ms later,
            // is refused too. If that write moves something, the filling goes on.
            usleep(20000);
            if (write(t.c, junk, sizeof junk) < 0 && errno == EAGAIN) return true;
        }
    }
    return false;
}

// Urgent data from the client on the accepted socket of a family: one
// urgent byte alone or after two plain ones, out of line or inline; out of
// line, perhaps already read apart (its place in the stream is still
// queued, and a plain read skips it).
bool tcp_urgent(held& h, int family, bool inline_, bool after_data, bool read_apart = false) {
    // The arrival is awaited in two ways. Inline, the urgent byte is part of the ordinary stream
    // and FIONREAD counts it. Out of line it is kept apart, so a peek with MSG_OOB is repeated
    // until it succeeds; the peek leaves the byte in place, and with it the PRI bit that the row
    // expects.
    tcp_three t;
    if (!tcp_connect(h, family, &t)) return false;
    const int on = 1;
    if (inline_ && setsockopt(t.r, SOL_SOCKET_, SO_OOBINLINE, &on, 4)) return false;
    if (after_data && write(t.c, "dd", 2) != 2) return false;
    if (sendto(t.c, "!", 1, MSG_OOB, nullptr, 0) != 1) return false;
    h.fd = t.r;
    if (inline_) return bytes_arrive(t.r, 1);
    // Out of line, a peek at the urgent byte answers it once it is there.
    for (int i = 0; i < 2000; i++) {
        char b;
        if (recvfrom(t.r, &b, 1, MSG_OOB | 2 /* MSG_PEEK */, nullptr, nullptr) == 1)
            return !read_apart || recvfrom(t.r, &b, 1, MSG_OOB, nullptr, nullptr) == 1;
        usleep(1000);
    }
    return false;
}
// Families 2 and 10 are IPv4 and IPv6. With the byte alone and out of line, the row expects PRI
// without IN, because there is no ordinary data to read.
bool urgent_alone_v4(held& h) { return tcp_urgent(h, 2, false, false); }
bool urgent_alone_v6(held& h) { return tcp_urgent(h, 10, false, false); }
bool urgent_after_data_v4(held& h) { return tcp_urgent(h, 2, false, true); }
bool urgent_after_data_v6(held& h) { return tcp_urgent(h, 10, false, true); }
// Once the urgent byte has been taken with MSG_OOB, neither PRI nor IN is left, though its place
// in the stream is still queued. The row therefore expects OUT alone.
bool urgent_read_apart_v4(held& h) { return tcp_urgent(h, 2, false, false, true); }
bool urgent_read_apart_v6(held& h) { return tcp_urgent(h, 10, false, false, true); }
bool urgent_inline_v4(held& h) { return tcp_urgent(h, 2, true, false); }
bool urgent_inline_v6(held& h) { return tcp_urgent(h, 10, true, false); }

bool udp_socket(held& h, bool with_data) {
    h.fd = socket(2, 2, 0);
    h.add(h.fd);
    loopback_sockaddr a = loopback_of(2, 0);
    int len = 16;
    if (bind(h.fd, &a, 16) || getsockname(h.fd, &a, &len)) return false;
    if (!with_data) return true;
    // The socket sends to its own address, which getsockname has just filled in, so one socket is
    // enough for this state.
    if (sendto(h.fd, "u", 1, 0, &a, 16) != 1) return false;
    pollfd p = {h.fd, (short)IN, 0};
    return poll(&p, 1, 2000) == 1;
}
bool udp_quiet(held& h) { return udp_socket(h, false); }
bool udp_data(held& h) { return udp_socket(h, true); }

bool pty_pair(held& h, int* m, int* s) {
    *m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (*m < 0) return false;
    h.add(*m);
    int unlock = 0, n = -1;
    // The slave cannot be opened until its lock is cleared, which writing 0 does. The number n
    // then gives its name: 3 leads to /dev/pts/3.
    if (ioctl(*m, 0x80045431 /* TIOCSPTLCK */, &unlock) || ioctl(*m, 0x40045430 /* TIOCGPTN */, &n)) return false;
    char path[32];
    snprintf(path, sizeof path, "/dev/pts/%d", n);
    *s = open(path, O_RDWR | O_NOCTTY);
    h.add(*s);
    return *s >= 0;
}
bool pty_slave_quiet(held& h) {
    int m, s;
    if (!pty_pair(h, &m, &s)) return false;
    h.fd = s;
    return true;
}
bool pty_slave_line(held& h) {
    int m, s;
    // A new terminal hands over input by whole lines, so the newline is needed: an "l" without it
    // would not make the slave readable.
    if (!pty_pair(h, &m, &s) || write(m, "l\n", 2) != 2) return false;
    h.fd = s;
    return bytes_arrive(s, 2);
}
bool pty_master_output(held& h) {
    int m, s;
    if (!pty_pair(h, &m, &s) || write(s, "o", 1) != 1) return false;
    h.fd = m;
    return bytes_arrive(m, 1);
}
bool pty_master_slave_closed(held& h) {
    int m, s;
    if (!pty_pair(h, &m, &s)) return false;
    // The slave's slot is freed before it is closed by hand, for the same reason as the reset TCP
    // client.
    for (int& k : h.keep)
        if (k == s) k = -1;
    close(s);
    h.fd = m;
    return true;
}

bool inotify_of(held& h, bool event) {
    h.fd = (int)__sys_inotify_init1(0);
    h.add(h.fd);
    char dir[96];
    snprintf(dir, sizeof dir, "%s/readiness-%d", utest_scratch_dir(), getpid());
    // The result is not checked because both inotify rows use the same directory, named after the
    // process, and the second finds it already there. If the directory is truly missing, adding
    // the watch fails.
    mkdir(dir, 0700);
    if (h.fd < 0 || __sys_inotify_add_watch(h.fd, dir, 0x100 /* IN_CREATE */) < 0) return false;
    if (!event) return true;
    char f[128];
    snprintf(f, sizeof f, "%s/f", dir);
    // The file is created after the watch is set, so its creation is reported. The watch asks for
    // creations alone, so the unlink adds no event.
    int fd = open(f, O_CREAT | O_WRONLY, 0600);
    close(fd);
    unlink(f);
    return fd >= 0;
}
bool inotify_quiet(held& h) { return inotify_of(h, false); }
bool inotify_event(held& h) { return inotify_of(h, true); }

bool epoll_of(held& h, bool ready) {
    int p[2];
    if (!pipe_pair(h, p)) return false;
    h.fd = (int)__sys_epoll_create1(0);
    h.add(h.fd);
    epoll_ev ev = {IN, 0, 0};
    if (h.fd < 0 || __sys_epoll_ctl(h.fd, 1, p[0], &ev)) return false;
    // An epoll descriptor can itself be polled and is readable while one of its items is ready.
    // The byte in the pipe makes p[0] ready, and with it the outer descriptor.
    return !ready || write(p[1], "e", 1) == 1;
}
bool epoll_quiet(held& h) { return epoll_of(h, false); }
bool epoll_ready(held& h) { return epoll_of(h, true); }

bool pidfd_of(held& h, bool exited) {
    fflush(stdout);
    int p[2];
    if (!pipe_pair(h, p)) return false;
    pid_t pid = fork();
    if (pid == 0) {
        char b;
        // The child stays here until a byte comes, so it is still running when the pidfd is
        // opened, in the exited case too.
        read(p[0], &b, 1);
        _exit(0);
    }
    h.fd = (int)__sys_pidfd_open(pid, 0);
    h.add(h.fd);
    if (exited) {
        (void)!write(p[1], "x", 1);
        // Waits (bounded) for the exit itself; the zombie is reaped later.
        for (int i = 0; i < 2000; i++) {
            char path[32], st[64];
            snprintf(path, sizeof path, "/proc/%d/stat", pid);
            // The state letter follows the closing parenthesis of the name, and Z means that the
            // child has exited but is not yet reaped. From then on the pidfd is readable.
            if (utest_read_file(path, st, sizeof st) > 0 && strstr(st, ") Z")) break;
            usleep(1000);
        }
    }
    return h.fd >= 0;
}
bool pidfd_running(held& h) { return pidfd_of(h, false); }
bool pidfd_exited(held& h) { return pidfd_of(h, true); }

struct state_row {
    const char* name;
    bool (*make)(held&);
    unsigned expect;  // of kAsked, with ERR and HUP; kRefused: not for epoll
};

// The masks are what poll must answer exactly; select's view is derived from them. Rows run from
// top to bottom in one process, so a row that leaves something behind, such as the pending signal,
// has to come after those that need it absent.
const state_row rows[] = {
    {"pipe, read end, empty", pipe_read_empty, 0},
    {"pipe, read end, data", pipe_read_data, IN},
    {"pipe, read end, writer gone", pipe_read_writer_gone, HUP},
    {"pipe, read end, data and writer gone", pipe_read_data_writer_gone, IN | HUP},
    {"pipe, write end, room", pipe_write_room, OUT},
    {"pipe, write end, full", pipe_write_full, 0},
    {"pipe, write end, reader gone", pipe_write_reader_gone, OUT | ERR},
    {"regular file", regular_file, IN | OUT | kRefused},
    {"/dev/null", dev_null, IN | OUT | kRefused},
    {"eventfd, 0", eventfd_zero, OUT},
    {"eventfd, counted", eventfd_counted, IN | OUT},
    {"eventfd, at its limit", eventfd_at_its_limit, IN},
    {"timerfd, running", timerfd_running, 0},
    {"timerfd, expired", timerfd_expired, IN},
    {"signalfd, nothing pending", signalfd_quiet, 0},
    {"signalfd, signal pending", signalfd_pending, IN},
    {"local stream, quiet", local_stream_quiet, OUT},
    {"local stream, data", local_stream_data, IN | OUT},
    {"local stream, peer shut writing", local_stream_peer_shut_writing, IN | OUT | RDHUP},
    {"local stream, peer closed", local_stream_peer_closed, IN | OUT | HUP | RDHUP},
    {"local stream, both ways shut", local_stream_both_shut, IN | OUT | HUP | RDHUP},
    {"local datagram, quiet", local_dgram_quiet, OUT},
    {"local datagram, data", local_dgram_data, IN | OUT},
    {"TCP, not connected", tcp_fresh_socket, OUT | HUP},
    {"TCP listener, quiet", tcp_listener_quiet, 0},
    {"TCP listener, connection waiting", tcp_listener_pending, IN},
    {"TCP, quiet", tcp_quiet, OUT},
    {"TCP, data", tcp_data, IN | OUT},
    {"TCP, peer shut writing", tcp_peer_shut_writing, IN | OUT | RDHUP},
    {"TCP, reset by the peer", tcp_reset_by_peer, IN | OUT | ERR | HUP | RDHUP},
    {"TCP, send buffer full", tcp_send_full, 0},
    {"TCP, urgent byte alone (IPv4)", urgent_alone_v4, OUT | PRI},
    {"TCP, urgent byte alone (IPv6)", urgent_alone_v6, OUT | PRI},
    {"TCP, urgent byte after data (IPv4)", urgent_after_data_v4, IN | OUT | PRI},
    {"TCP, urgent byte after data (IPv6)", urgent_after_data_v6, IN | OUT | PRI},
    {"TCP, urgent byte alone, read apart (IPv4)", urgent_read_apart_v4, OUT},
    {"TCP, urgent byte alone, read apart (IPv6)", urgent_read_apart_v6, OUT},
    {"TCP, urgent byte inline (IPv4)", urgent_inline_v4, IN | OUT | PRI},
    {"TCP, urgent byte inline (IPv6)", urgent_inline_v6, IN | OUT | PRI},
    {"UDP, quiet", udp_quiet, OUT},
    {"UDP, datagram", udp_data, IN | OUT},
    {"pty slave, quiet", pty_slave_quiet, OUT},
    {"pty slave, a line", pty_slave_line, IN | OUT},
    {"pty master, output", pty_master_output, IN | OUT},
    {"pty master, slave closed", pty_master_slave_closed, OUT | HUP},
    {"inotify, quiet", inotify_quiet, 0},
    {"inotify, event", inotify_event, IN},
    {"epoll, nothing ready", epoll_quiet, 0},
    {"epoll, an item ready", epoll_ready, IN},
    {"pidfd, running", pidfd_running, 0},
    {"pidfd, exited", pidfd_exited, IN},
};

bool run_rows() {
    lo_up();
    bool ok = true;
    for (const state_row& r : rows) {
        // Declared inside the loop so that its destructor closes the row's descriptors at the end
        // of each turn, also when continue skips the checks.
        held h;
        if (!r.make(h) || h.fd < 0) {
            printf("# %s: could not be made (errno %d)\n", r.name, errno);
            ok = false;
            continue;
        }
        // None of the three questions reads data or changes the state, so they can be asked one
        // after another of the same descriptor.
        const unsigned p = by_poll(h.fd), s = by_select(h.fd), e = by_epoll(h.fd);
        const unsigned want = r.expect & ~kRefused;
        // For /dev/null the row holds IN | OUT | kRefused: poll must give IN | OUT, select both of
        // its sets, and epoll kRefused alone. For other rows poll and epoll must give the same
        // mask.
        const bool good = p == want && s == select_view(want) && e == (r.expect & kRefused ? kRefused : want);
        if (!good)
            printf("# %s: poll %#x, select %#x, epoll %#x; not %#x (select %#x)\n", r.name, p, s, e, r.expect,
                   select_view(want));
        // A mismatch is remembered but does not end the loop, so one run prints every row that
        // differs.
        ok = ok && good;
    }
    return ok;
}

}  // namespace

UTEST(readiness, every_kind_and_state_as_root) { CHECK(run_rows()); }

UTEST(readiness, every_kind_and_state_as_nobody) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: the groups and the group id need privileges that setuid gives up.
        // This happens in a child because the process could not take its old ids back. Status 100
        // tells a failed change of ids from a failed row, which gives 1.
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        _exit(run_rows() ? 0 : 1);
    }
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

namespace {

// A wait for priority data only, blocked before the urgent byte comes:
// poll, select's exceptional set, and an edge-triggered epoll item, which
// reports the arrival once.
enum waiter { kPoll, kSelect, kEpollEdge };
const char* const waiter_names[] = {"poll", "select", "epoll (edge-triggered)"};

bool urgent_ends_the_wait(int family, bool inline_, waiter w) {
    held h;
    tcp_three t;
    if (!tcp_connect(h, family, &t)) return false;
    const int on = 1;
    if (inline_ && setsockopt(t.r, SOL_SOCKET_, SO_OOBINLINE, &on, 4)) return false;
    int ep = -1;
    if (w == kEpollEdge) {
        ep = (int)__sys_epoll_create1(0);
        h.add(ep);
        epoll_ev ev = {PRI | EPOLLET, 0, 0};
        // The item is added while no urgent byte has been sent, so the event it later reports
        // comes from the arrival and not from the state at the time of adding.
        if (__sys_epoll_ctl(ep, 1, t.r, &ev)) return false;
    }
    fflush(stdout);
    // Taken before the fork, so that the child knows the id of the process whose sleep it has to
    // watch.
    const pid_t waiting = getpid();
    pid_t sender = fork();
    if (sender == 0) {
        // Sends once the wait below sleeps (bounded), so the arrival must wake it.
        char path[32], st[128];
        snprintf(path, sizeof path, "/proc/%d/stat", waiting);
        for (int i = 0; i < 1000; i++) {
            // The search is for the last parenthesis because the process name, which stands
            // between parentheses, may contain one itself. A space and then the state letter
            // follow it; S is an interruptible sleep.
            const char* e = utest_read_file(path, st, sizeof st) > 0 ? strrchr(st, ')') : nullptr;
            if (e && e[1] && e[2] == 'S') break;
            usleep(1000);
        }
        _exit(sendto(t.c, "!", 1, MSG_OOB, nullptr, 0) == 1 ? 0 : 1);
    }
    long long t0 = utest_now_ms();
    bool woke = false;
    if (w == kPoll) {
        struct pollfd p = {t.r, (short)PRI, 0};
        // The comparison is exact, so a wait ended by a hang-up or an error does not pass as
        // urgent data. The inline byte's IN does not appear either, since it was not asked for.
        woke = __sys_poll(&p, 1, 1000) == 1 && p.revents == (short)PRI;
    } else if (w == kSelect) {
        unsigned long e[32] = {};
        e[t.r / 32] = 1ul << (t.r % 32);
        struct {
            int sec, usec;
        } tv = {1, 0};
        // Exactly one ready descriptor is expected, and its bit must still be set in the
        // exceptional set after the call.
        woke = __sys__newselect(t.r + 1, nullptr, nullptr, e, &tv) == 1 && (e[t.r / 32] & (1ul << (t.r % 32)));
    } else {
        epoll_ev out[1] = {};
        woke = __sys_epoll_wait(ep, out, 1, 1000) == 1 && out[0].events == PRI;
        // Reported once: the edge is not seen again without a new one.
        woke = woke && __sys_epoll_wait(ep, out, 1, 0) == 0;
    }
    long long took = utest_now_ms() - t0;
    int st = -1;
    waitpid(sender, &st, 0);
    if (!woke || took >= 1000)
        printf("# family %d, %s, %s: %s after %lld ms\n", family, inline_ ? "inline" : "out of line", waiter_names[w],
               woke ? "woke" : "no urgent data seen", took);
    // The sender's exit status counts too: a wait that ended does not pass if the sender could not
    // report its urgent byte as sent.
    return woke && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// Failed without the priority bit in TCP's readiness: no wait ended.
UTEST(readiness, urgent_data_ends_priority_waits) {
    lo_up();
    // Two families, out of line and inline, and three kinds of wait make twelve cases, each on a
    // connection of its own.
    const int families[] = {2, 10};
    for (int family : families)
        for (int inl = 0; inl < 2; inl++)
            for (int w = kPoll; w <= kEpollEdge; w++) CHECK(urgent_ends_the_wait(family, inl, (waiter)w));
}
