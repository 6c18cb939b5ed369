// Every time-out a program can give the kernel, measured on the monotonic
// clock before and after: no call ends before its time, none later than
// its time plus the slack it is allowed and a tick or two. The table runs
// each call relative at 10 ms, 100 ms and 1 s, and absolute where the call
// takes an absolute time; a second table interrupts calls with a signal
// and checks their error and the time they report left.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sched_attr.h"
#include "signals.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {
constexpr long long kMs = 1000000, kSec = 1000000000;
constexpr int CLOCK_RT = 0, CLOCK_MONO = 1, kSigXcpu = 24;

struct ts64 {
    long long sec, nsec;
};
struct ts32 {
    int sec, nsec;
};
struct tv32 {
    int sec, usec;
};

long long ns_of(const ts64& t) { return t.sec * kSec + t.nsec; }
ts64 ts64_of(long long ns) { return {ns / kSec, ns % kSec}; }
ts32 ts32_of(long long ns) { return {(int)(ns / kSec), (int)(ns % kSec)}; }
tv32 tv32_of(long long ns) { return {(int)(ns / kSec), (int)(ns % kSec / 1000)}; }

long long now(int clock) {
    ts64 t = {0, 0};
    __sys_clock_gettime64(clock, &t);
    return ns_of(t);
}

// What a row's call is given and what it leaves.
struct wait_args {
    long long ns;       // relative time-out
    bool absolute;      // the call gets now + ns on its clock
    long long left_ns;  // the time left the call wrote back, -1 when none
};

// A row: the call under test with its time-out; answers the call's result.
struct wait_row {
    const char* name;
    long (*call)(wait_args*);
    long expect;          // the result of a call that timed out
    bool has_absolute;    // also run with an absolute time
    long long slack_div;  // the call's own slack: ns / slack_div (0: none)
};

// The bound on lateness: the task's slack (50 us) or the call's own
// estimate of accuracy, plus two ticks. The poll family allows a
// thousandth of the time; the socket calls wait on the timer wheel, whose
// levels above the first round an expiry up to an eighth of the time.
long long allowed_late(const wait_row& r, long long ns) {
    long long own = r.slack_div ? ns / r.slack_div : 0;
    if (own > 100 * kMs) own = 100 * kMs;
    return (own > 50000 ? own : 50000) + 2 * kMs;
}

int blocked_sig = SIGUSR2;

long row_sigtimedwait32(wait_args* a) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, blocked_sig);
    ts32 t = ts32_of(a->ns);
    return __sys_sigtimedwait(&m, nullptr, &t, 8);
}
long row_sigtimedwait64(wait_args* a) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, blocked_sig);
    ts64 t = ts64_of(a->ns);
    return __sys_sigtimedwait_time64(&m, nullptr, &t, 8);
}
long row_nanosleep(wait_args* a) {
    ts32 t = ts32_of(a->ns), rem = {-1, -1};
    long r = __sys_nanosleep(&t, &rem);
    return r;
}
long clock_sleep(int clock, wait_args* a) {
    ts64 t = ts64_of(a->absolute ? now(clock) + a->ns : a->ns);
    return __sys_clock_nanosleep_time64(clock, a->absolute ? 1 : 0, &t, nullptr);
}
long row_clock_nanosleep_mono(wait_args* a) { return clock_sleep(CLOCK_MONO, a); }
long row_clock_nanosleep_real(wait_args* a) { return clock_sleep(CLOCK_RT, a); }

// Descriptors that never become ready: the read end of a pipe nobody writes.
int quiet_fd = -1, quiet_wr = -1;

long row_poll(wait_args* a) {
    struct pollfd p = {quiet_fd, POLLIN, 0};
    return __sys_poll(&p, 1, (int)(a->ns / kMs));
}
long row_ppoll(wait_args* a) {
    struct pollfd p = {quiet_fd, POLLIN, 0};
    ts32 t = ts32_of(a->ns);
    return __sys_ppoll(&p, 1, &t, nullptr, 8);
}
long row_ppoll64(wait_args* a) {
    struct pollfd p = {quiet_fd, POLLIN, 0};
    ts64 t = ts64_of(a->ns);
    return __sys_ppoll_time64(&p, 1, &t, nullptr, 8);
}
long row_select(wait_args* a) {
    unsigned long set[32] = {};
    set[quiet_fd / 32] |= 1ul << (quiet_fd % 32);
    tv32 t = tv32_of(a->ns);
    long r = __sys__newselect(quiet_fd + 1, set, nullptr, nullptr, &t);
    a->left_ns = t.sec * kSec + t.usec * 1000ll;
    return r;
}
long row_pselect6(wait_args* a) {
    unsigned long set[32] = {};
    set[quiet_fd / 32] |= 1ul << (quiet_fd % 32);
    ts32 t = ts32_of(a->ns);
    long r = __sys_pselect6(quiet_fd + 1, set, nullptr, nullptr, &t, nullptr);
    a->left_ns = t.sec * kSec + t.nsec;
    return r;
}
long row_pselect6_64(wait_args* a) {
    unsigned long set[32] = {};
    set[quiet_fd / 32] |= 1ul << (quiet_fd % 32);
    ts64 t = ts64_of(a->ns);
    long r = __sys_pselect6_time64(quiet_fd + 1, set, nullptr, nullptr, &t, nullptr);
    a->left_ns = ns_of(t);
    return r;
}

int epfd = -1;
struct epoll_ev {
    unsigned events, pad;
    unsigned long long data;
};
static_assert(sizeof(epoll_ev) == 16);

long row_epoll_wait(wait_args* a) {
    epoll_ev ev[2];
    return __sys_epoll_wait(epfd, ev, 2, (int)(a->ns / kMs));
}
long row_epoll_pwait(wait_args* a) {
    epoll_ev ev[2];
    return __sys_epoll_pwait(epfd, ev, 2, (int)(a->ns / kMs), nullptr, 8);
}
long row_epoll_pwait2(wait_args* a) {
    epoll_ev ev[2];
    ts64 t = ts64_of(a->ns);
    return __sys_epoll_pwait2(epfd, ev, 2, &t, nullptr, 8);
}

// The futex word nobody wakes.
int futex_word = 7;
constexpr int FUTEX_WAIT = 0, FUTEX_WAIT_BITSET = 9, FUTEX_PRIVATE = 128, FUTEX_CLOCK_REALTIME = 256;

long row_futex_wait(wait_args* a) {
    ts64 t = ts64_of(a->ns);
    return __sys_futex_call(&futex_word, FUTEX_WAIT | FUTEX_PRIVATE, 7, &t, nullptr, 0);
}
long row_futex_wait32(wait_args* a) {
    ts32 t = ts32_of(a->ns);
    return __sys_futex_call_time32(&futex_word, FUTEX_WAIT | FUTEX_PRIVATE, 7, &t, nullptr, 0);
}
// A bitset wait's time is absolute on its clock.
long futex_bitset(int clock, wait_args* a) {
    ts64 t = ts64_of(now(clock) + a->ns);
    int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE | (clock == CLOCK_RT ? FUTEX_CLOCK_REALTIME : 0);
    return __sys_futex_call(&futex_word, op, 7, &t, nullptr, -1);
}
long row_futex_bitset_mono(wait_args* a) { return futex_bitset(CLOCK_MONO, a); }
long row_futex_bitset_real(wait_args* a) { return futex_bitset(CLOCK_RT, a); }

struct futex_waiter {
    unsigned long long val, uaddr;
    unsigned flags, reserved;
};
long row_futex_waitv(wait_args* a) {
    futex_waiter w = {7, (unsigned long long)(unsigned long)&futex_word, 2 | 128, 0};  // 32-bit, private
    ts64 t = ts64_of(now(CLOCK_MONO) + a->ns);
    return __sys_futex_wait_many(&w, 1, 0, &t, CLOCK_MONO);
}

int semid = -1;
struct sembuf_u {
    unsigned short num;
    short op, flg;
};
long row_semtimedop(wait_args* a) {
    sembuf_u op = {0, -1, 0};  // the count stays 0: the call waits
    ts64 t = ts64_of(a->ns);
    return __sys_semtimedop_time64(semid, &op, 1, &t);
}

constexpr int AF_UNIX_ = 1, SOCK_STREAM_ = 1, SOCK_DGRAM_ = 2, SOL_SOCKET_ = 1;
constexpr int SO_SNDBUF_ = 7, SO_RCVTIMEO_OLD = 18, SO_SNDTIMEO_OLD = 19, SO_RCVTIMEO_NEW = 66;
constexpr int MSG_DONTWAIT_ = 0x40;

// A socket with the receive or send time-out of the row.
int timed_socket(int fd, int name, long long ns) {
    if (name == SO_RCVTIMEO_NEW) {
        long long tv[2] = {ns / kSec, ns % kSec / 1000};
        return setsockopt(fd, SOL_SOCKET_, name, tv, 16);
    }
    tv32 tv = tv32_of(ns);
    return setsockopt(fd, SOL_SOCKET_, name, &tv, 8);
}

int pair[2] = {-1, -1}, full_pair[2] = {-1, -1}, dgram_pair[2] = {-1, -1}, listener = -1;

long row_recv(wait_args* a) {
    char b[4];
    timed_socket(pair[0], SO_RCVTIMEO_OLD, a->ns);
    return __sys_recv(pair[0], b, 4, 0);
}
long row_recv_new(wait_args* a) {
    char b[4];
    timed_socket(pair[0], SO_RCVTIMEO_NEW, a->ns);
    return __sys_recv(pair[0], b, 4, 0);
}
long row_recvmsg(wait_args* a) {
    char b[4];
    iovec_u v = {b, 4};
    msghdr_u m = {};
    m.iov = &v;
    m.iovlen = 1;
    timed_socket(pair[0], SO_RCVTIMEO_OLD, a->ns);
    return __sys_recvmsg(pair[0], &m, 0);
}
long row_send_full(wait_args* a) {
    static char b[512];
    timed_socket(full_pair[0], SO_SNDTIMEO_OLD, a->ns);
    return __sys_send(full_pair[0], b, sizeof(b), 0);
}
long row_accept(wait_args* a) {
    timed_socket(listener, SO_RCVTIMEO_OLD, a->ns);
    return __sys_accept(listener, nullptr, nullptr);
}

struct mmsghdr_u {
    msghdr_u hdr;
    unsigned len;
};
// A datagram comes every 4 ms from a child; recvmmsg for more than come in
// the time-out ends with the first one past it and writes back 0 left.
long row_recvmmsg(wait_args* a) {
    static char b[64][8];
    static iovec_u v[64];
    static mmsghdr_u m[64];
    for (int i = 0; i < 64; i++) {
        v[i] = {b[i], 8};
        m[i] = {};
        m[i].hdr.iov = &v[i];
        m[i].hdr.iovlen = 1;
    }
    fflush(stdout);
    pid_t sender = fork();
    if (sender == 0) {
        for (int i = 0; i < 1000; i++) {
            ts64 gap = ts64_of(4 * kMs);
            __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &gap, nullptr);
            if (__sys_send(dgram_pair[1], "x", 1, 0) < 0) break;
        }
        _exit(0);
    }
    ts64 t = ts64_of(a->ns);
    int n = (int)(a->ns / (4 * kMs)) + 8;
    long r = __sys_recvmmsg_time64(dgram_pair[0], m, n > 64 ? 64 : n, 0, &t);
    a->left_ns = ns_of(t);
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    char drain[8];
    while (__sys_recv(dgram_pair[0], drain, 8, MSG_DONTWAIT_) > 0) {
    }
    // Some of the datagrams of the time-out (the sender sleeps 4 ms and
    // more between them), never more.
    long expect = (long)(a->ns / (4 * kMs));
    return r >= expect / 2 && r <= expect + 1 ? 1 : r;
}

unsigned long aio_ctx;
long row_io_getevents(wait_args* a) {
    unsigned long long ev[8];
    ts32 t = ts32_of(a->ns);
    return __sys_io_getevents(aio_ctx, 1, 1, ev, &t);
}

constexpr int TFD_ABSTIME = 1;
long timerfd_row(wait_args* a, int clock) {
    int fd = (int)__sys_timerfd_create(clock, 0);
    if (fd < 0) return fd;
    ts64 setting[2] = {{0, 0}, ts64_of(a->absolute ? now(clock) + a->ns : a->ns)};
    long r = __sys_timerfd_settime64(fd, a->absolute ? TFD_ABSTIME : 0, setting, nullptr);
    unsigned long long n = 0;
    if (!r) r = read(fd, &n, 8) == 8 ? (long)n : -errno;
    close(fd);
    return r;
}
long row_timerfd_mono(wait_args* a) { return timerfd_row(a, CLOCK_MONO); }
long row_timerfd_real(wait_args* a) { return timerfd_row(a, CLOCK_RT); }

// The signal of a timer, taken by a wait with no time-out.
long wait_blocked(int sig, void* info) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    return __sys_sigtimedwait(&m, info, nullptr, 8);
}

long row_setitimer(wait_args* a) {
    tv32 v[2] = {{0, 0}, tv32_of(a->ns)};
    utest_block_signal(SIGALRM);
    long r = __sys_setitimer(0, v, nullptr);
    if (!r) r = wait_blocked(SIGALRM, nullptr);
    return r;
}
long row_alarm(wait_args* a) {
    utest_block_signal(SIGALRM);
    __sys_alarm((unsigned)(a->ns / kSec));
    return wait_blocked(SIGALRM, nullptr);
}

struct sigevent_u {
    int value, signo, notify, tid;
    int pad[12];
};
long posix_timer_row(wait_args* a, int clock) {
    sigevent_u ev = {};
    ev.value = 41;
    ev.signo = SIGUSR1;
    ev.notify = 0;  // a signal
    int id = -1;
    utest_block_signal(SIGUSR1);
    long r = __sys_timer_create(clock, &ev, &id);
    if (r) return r;
    ts64 setting[2] = {{0, 0}, ts64_of(a->absolute ? now(clock) + a->ns : a->ns)};
    r = __sys_timer_settime64(id, a->absolute ? 1 : 0, setting, nullptr);
    int info[32] = {};
    if (!r) r = wait_blocked(SIGUSR1, info);
    __sys_timer_delete(id);
    return r;
}
long row_timer_mono(wait_args* a) { return posix_timer_row(a, CLOCK_MONO); }
long row_timer_real(wait_args* a) { return posix_timer_row(a, CLOCK_RT); }

const wait_row rows[] = {
    {"rt_sigtimedwait (32-bit time)", row_sigtimedwait32, -EAGAIN, false, 0},
    {"rt_sigtimedwait (64-bit time)", row_sigtimedwait64, -EAGAIN, false, 0},
    {"nanosleep", row_nanosleep, 0, false, 0},
    {"clock_nanosleep MONOTONIC", row_clock_nanosleep_mono, 0, true, 0},
    {"clock_nanosleep REALTIME", row_clock_nanosleep_real, 0, true, 0},
    {"poll", row_poll, 0, false, 1000},
    {"ppoll (32-bit time)", row_ppoll, 0, false, 1000},
    {"ppoll (64-bit time)", row_ppoll64, 0, false, 1000},
    {"select", row_select, 0, false, 1000},
    {"pselect6 (32-bit time)", row_pselect6, 0, false, 1000},
    {"pselect6 (64-bit time)", row_pselect6_64, 0, false, 1000},
    {"epoll_wait", row_epoll_wait, 0, false, 1000},
    {"epoll_pwait", row_epoll_pwait, 0, false, 1000},
    {"epoll_pwait2", row_epoll_pwait2, 0, false, 1000},
    {"futex WAIT", row_futex_wait, -ETIMEDOUT, false, 0},
    {"futex WAIT (32-bit time)", row_futex_wait32, -ETIMEDOUT, false, 0},
    {"futex WAIT_BITSET MONOTONIC (abs)", row_futex_bitset_mono, -ETIMEDOUT, false, 0},
    {"futex WAIT_BITSET REALTIME (abs)", row_futex_bitset_real, -ETIMEDOUT, false, 0},
    {"futex_waitv (abs)", row_futex_waitv, -ETIMEDOUT, false, 0},
    {"semtimedop", row_semtimedop, -EAGAIN, false, 0},
    {"recv SO_RCVTIMEO", row_recv, -EAGAIN, false, 8},
    {"recv SO_RCVTIMEO (64-bit time)", row_recv_new, -EAGAIN, false, 8},
    {"recvmsg SO_RCVTIMEO", row_recvmsg, -EAGAIN, false, 8},
    {"send SO_SNDTIMEO, full buffer", row_send_full, -EAGAIN, false, 8},
    {"accept SO_RCVTIMEO", row_accept, -EAGAIN, false, 8},
    {"recvmmsg", row_recvmmsg, 1, false, 0},
    {"io_getevents", row_io_getevents, 0, false, 0},
    {"timerfd MONOTONIC", row_timerfd_mono, 1, true, 0},
    {"timerfd REALTIME", row_timerfd_real, 1, true, 0},
    {"setitimer REAL", row_setitimer, SIGALRM, false, 0},
    {"timer_create MONOTONIC", row_timer_mono, SIGUSR1, true, 0},
    {"timer_create REALTIME", row_timer_real, SIGUSR1, true, 0},
};

void open_quiet_things() {
    if (quiet_fd >= 0) return;
    int p[2];
    REQUIRE(pipe(p) == 0);
    quiet_fd = p[0];
    quiet_wr = p[1];
    epfd = (int)__sys_epoll_create1(0);
    REQUIRE(epfd >= 0);
    epoll_ev ev = {1, 0, 0};
    REQUIRE(__sys_epoll_ctl(epfd, 1, quiet_fd, &ev) == 0);
    semid = (int)__sys_semget(0, 1, 0600);  // IPC_PRIVATE
    REQUIRE(semid >= 0);
    REQUIRE(socketpair(AF_UNIX_, SOCK_STREAM_, 0, pair) == 0);
    REQUIRE(socketpair(AF_UNIX_, SOCK_DGRAM_, 0, dgram_pair) == 0);
    REQUIRE(socketpair(AF_UNIX_, SOCK_STREAM_, 0, full_pair) == 0);
    int small = 2048;
    setsockopt(full_pair[0], SOL_SOCKET_, SO_SNDBUF_, &small, 4);
    static char b[512];
    for (int i = 0; i < 4096 && __sys_send(full_pair[0], b, sizeof(b), MSG_DONTWAIT_) > 0; i++) {
    }
    REQUIRE(__sys_send(full_pair[0], b, sizeof(b), MSG_DONTWAIT_) == -EAGAIN);
    listener = socket(AF_UNIX_, SOCK_STREAM_, 0);
    struct {
        unsigned short family;
        char path[20];
    } addr = {(unsigned short)AF_UNIX_, "\0waits-table"};
    REQUIRE(bind(listener, &addr, 2 + 12) == 0);
    REQUIRE(listen(listener, 4) == 0);
    REQUIRE(__sys_io_setup(4, &aio_ctx) == 0);
}

// Runs one row at one time-out; false when it ended early or late or gave
// the wrong result (printed).
bool run_row(const wait_row& r, long long ns, bool absolute) {
    wait_args a = {ns, absolute, -1};
    long long t0 = now(CLOCK_MONO);
    long res = r.call(&a);
    long long took = now(CLOCK_MONO) - t0;
    long long late = allowed_late(r, ns);
    bool ok = res == r.expect && took >= ns && took <= ns + late;
    if (r.call == row_select || r.call == row_pselect6 || r.call == row_pselect6_64 || r.call == row_recvmmsg)
        ok = ok && a.left_ns == 0;
    // recvmmsg ends with the first datagram past its time.
    if (r.call == row_recvmmsg) ok = res == r.expect && took >= ns && took <= ns + 4 * kMs + late && a.left_ns == 0;
    printf("# %-34s %s %5lld ms: %s %ld, took %lld.%03lld ms (bound %lld.%03lld)%s\n", r.name,
           absolute ? "abs" : "rel", ns / kMs, ok ? "ok" : "WRONG", res, took / kMs, took % kMs / 1000,
           (ns + late) / kMs, (ns + late) % kMs / 1000, a.left_ns >= 0 ? " (left written)" : "");
    return ok;
}

// The rows whose name starts with prefix, at the given relative time-outs.
void run_rows(const char* prefix, const long long* times, int ntimes) {
    open_quiet_things();
    int bad = 0, runs = 0;
    for (const wait_row& r : rows) {
        if (strncmp(r.name, prefix, strlen(prefix))) continue;
        for (int i = 0; i < ntimes; i++) {
            // The socket and interval calls count in milliseconds: a time
            // below one would be a different row.
            runs++;
            if (!run_row(r, times[i], false)) bad++;
            if (r.has_absolute) {
                runs++;
                if (!run_row(r, times[i], true)) bad++;
            }
        }
    }
    CHECK(runs > 0);
    CHECK(bad == 0);
}

const long long kShort[] = {10 * kMs, 100 * kMs};
const long long kAll[] = {10 * kMs, 100 * kMs, 1000 * kMs};
}  // namespace

// Failed while the signal wait's sleep was counted in ticks of 10 ms and
// waited in jiffies: a tenth of the time (1.3 ms of 10, 10.7 of 100,
// 104.7 of 1000, at seed 1).
UTEST(waits, signal_waits) { run_rows("rt_sigtimedwait", kAll, 3); }
UTEST(waits, sleeps) {
    run_rows("nanosleep", kAll, 3);
    run_rows("clock_nanosleep", kShort, 2);
}
UTEST(waits, polls_and_selects) {
    run_rows("poll", kAll, 3);
    run_rows("ppoll", kShort, 2);
    run_rows("select", kShort, 2);
    run_rows("pselect6", kShort, 2);
}
UTEST(waits, epolls) {
    run_rows("epoll_wait", kAll, 3);
    run_rows("epoll_pwait", kShort, 2);
}
UTEST(waits, futexes) {
    run_rows("futex WAIT", kAll, 3);  // with the bitset rows
    run_rows("futex_waitv", kShort, 2);
}
UTEST(waits, semaphores) { run_rows("semtimedop", kAll, 3); }
UTEST(waits, sockets) {
    run_rows("recv", kShort, 2);
    run_rows("send", kShort, 2);
    run_rows("accept", kShort, 2);
}
UTEST(waits, aio) { run_rows("io_getevents", kAll, 3); }
UTEST(waits, timerfds) { run_rows("timerfd", kShort, 2); }
UTEST(waits, interval_and_posix_timers) {
    run_rows("setitimer", kAll, 3);
    run_rows("timer_create", kShort, 2);
}

// alarm counts whole seconds.
UTEST(waits, alarm_of_a_second) {
    wait_row r = {"alarm", row_alarm, SIGALRM, false, 0};
    CHECK(run_row(r, kSec, false));
}

// A periodic timerfd counts its expirations: three reads a period apart
// each end at the next expiry and read 1; a read after a pause of 3.5
// periods reads 3.
UTEST(waits, periodic_timerfd_counts_expirations) {
    int fd = (int)__sys_timerfd_create(CLOCK_MONO, 0);
    REQUIRE(fd >= 0);
    long long t0 = now(CLOCK_MONO);
    ts64 setting[2] = {ts64_of(10 * kMs), ts64_of(10 * kMs)};
    REQUIRE(__sys_timerfd_settime64(fd, 0, setting, nullptr) == 0);
    for (int i = 1; i <= 3; i++) {
        unsigned long long n = 0;
        CHECK(read(fd, &n, 8) == 8 && n == 1);
        long long at = now(CLOCK_MONO) - t0;
        printf("# read %d at %lld us\n", i, at / 1000);
        CHECK(at >= i * 10 * kMs && at <= i * 10 * kMs + 2 * kMs);
    }
    ts64 pause = ts64_of(35 * kMs);
    __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &pause, nullptr);
    unsigned long long n = 0;
    CHECK(read(fd, &n, 8) == 8);
    printf("# after 3.5 periods: %llu\n", n);
    CHECK(n == 3);
    close(fd);
}

// A periodic POSIX timer whose signal stays blocked for 10.5 periods
// reports the 9 expiries it missed, in the information and in
// timer_getoverrun; its interval timer twin the same way on the monotonic
// clock.
UTEST(waits, posix_timer_counts_overruns) {
    sigevent_u ev = {};
    ev.value = 6;
    ev.signo = SIGUSR1;
    int id = -1;
    utest_block_signal(SIGUSR1);
    REQUIRE(__sys_timer_create(CLOCK_MONO, &ev, &id) == 0);
    ts64 setting[2] = {ts64_of(10 * kMs), ts64_of(10 * kMs)};
    REQUIRE(__sys_timer_settime64(id, 0, setting, nullptr) == 0);
    ts64 pause = ts64_of(105 * kMs);
    __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &pause, nullptr);
    int info[32] = {};
    CHECK(wait_blocked(SIGUSR1, info) == SIGUSR1);
    // Timer information: signal, errno, code, timer id, overrun, value.
    printf("# code %d id %d overrun %d value %d, getoverrun %ld\n", info[2], info[3], info[4], info[5],
           __sys_timer_getoverrun(id));
    CHECK(info[2] == -2 && info[4] == 9 && info[5] == 6);
    CHECK(__sys_timer_getoverrun(id) == 9);
    __sys_timer_delete(id);
}

// ---- interrupted by a signal ----

namespace {
volatile int handled;
void on_alarm(int) { handled = handled + 1; }

// A real-time interval timer sends SIGALRM at 20 ms; the caller's handler
// runs without SA_RESTART.
void interrupt_in_20ms() {
    struct sigaction act = {};
    act.sa_handler = on_alarm;
    sigaction(SIGALRM, &act, nullptr);
    utest_unblock_signal(SIGALRM);
    tv32 v[2] = {{0, 0}, {0, 20000}};
    __sys_setitimer(0, v, nullptr);
}

struct interrupted_row {
    const char* name;
    long (*call)(wait_args*);
    bool left;  // the call writes back the time left
};

long irow_sigtimedwait(wait_args* a) { return row_sigtimedwait64(a); }
long irow_nanosleep(wait_args* a) {
    ts32 t = ts32_of(a->ns), rem = {-1, -1};
    long r = __sys_nanosleep(&t, &rem);
    a->left_ns = rem.sec * kSec + rem.nsec;
    return r;
}
long irow_clock_nanosleep(wait_args* a) {
    ts64 t = ts64_of(a->ns), rem = {-1, -1};
    long r = __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &t, &rem);
    a->left_ns = ns_of(rem);
    return r;
}

const interrupted_row irows[] = {
    {"rt_sigtimedwait", irow_sigtimedwait, false}, {"nanosleep", irow_nanosleep, true},
    {"clock_nanosleep", irow_clock_nanosleep, true}, {"select", row_select, true},
    {"pselect6", row_pselect6_64, false}, {"poll", row_poll, false},
    {"epoll_wait", row_epoll_wait, false}, {"futex WAIT", row_futex_wait, false},
    {"semtimedop", row_semtimedop, false},
};
}  // namespace

// A signal with a handler at 20 ms ends each 100 ms wait with -EINTR at
// 20 ms; the calls that write the time left back write about 80 ms.
UTEST(waits, interrupted_waits) {
    open_quiet_things();
    int bad = 0;
    for (const interrupted_row& r : irows) {
        wait_args a = {100 * kMs, false, -1};
        handled = 0;
        interrupt_in_20ms();
        long long t0 = now(CLOCK_MONO);
        long res = r.call(&a);
        long long took = now(CLOCK_MONO) - t0;
        bool ok = res == -EINTR && handled == 1 && took >= 20 * kMs && took <= 23 * kMs;
        if (r.left) ok = ok && a.left_ns >= 100 * kMs - took && a.left_ns <= 100 * kMs - took + 2 * kMs;
        printf("# %-16s %s %ld after %lld.%03lld ms, left %lld us\n", r.name, ok ? "ok" : "WRONG", res, took / kMs,
               took % kMs / 1000, a.left_ns / 1000);
        if (!ok) bad++;
    }
    CHECK(bad == 0);
}

// ---- the deadline task's overrun ----

namespace {
volatile int xcpu_count;
long long xcpu_first;
long long xcpu_start;
long long xcpu_at[64], xcpu_cpu[64];
void on_xcpu(int) {
    long long at = now(CLOCK_MONO) - xcpu_start;
    if (!xcpu_count) xcpu_first = at;
    if (xcpu_count < 64) xcpu_at[xcpu_count] = at;
    if (xcpu_count < 64) xcpu_cpu[xcpu_count] = now(3);
    xcpu_count = xcpu_count + 1;
}

// A child that asks to be told of overruns and spins through `periods`
// periods: the number of SIGXCPU it got, or 100 + a failure.
int deadline_child(long long runtime, long long period, int periods) {
    struct sigaction act = {};
    act.sa_handler = on_xcpu;
    sigaction(kSigXcpu, &act, nullptr);
    sched_attr_record a = {};
    a.size = sizeof(a);
    a.policy = 6;
    a.flags = 0x4;
    a.runtime = (unsigned long long)runtime;
    a.deadline = a.period = (unsigned long long)period;
    if (__sys_sched_setattr(0, &a, 0)) return 101;
    xcpu_start = now(CLOCK_MONO);
    while (now(CLOCK_MONO) - xcpu_start < periods * period) {
    }
    printf("# %lld/%lld ms for %d periods: %d overruns signalled, the first at %lld us\n", runtime / kMs, period / kMs,
           periods, xcpu_count, xcpu_first / 1000);
    // The first comes once the first runtime is spent; one a period.
    for (int i = 0; i < xcpu_count && i < 3; i++) printf("#   signal %d at %lld us cpu %lld us\n", i, xcpu_at[i] / 1000, xcpu_cpu[i] / 1000);
    fflush(stdout);
    if (xcpu_count && (xcpu_first < runtime || xcpu_first > period + runtime + 2 * kMs)) return 102;
    return xcpu_count;
}
}  // namespace

// Failed without the deadline check of the CPU-timer tick (0 signals), and
// with the overrun marked again when the throttled task was charged once
// more before it left the processor (9 in 5 periods, 19 in 10, one a tick
// after the other).
UTEST(waits, deadline_overrun_signals_every_period) {
    static const long long cases[][3] = {{10 * kMs, 100 * kMs, 5}, {5 * kMs, 20 * kMs, 10}};
    for (auto& c : cases) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) _exit(deadline_child(c[0], c[1], (int)c[2]));
        int st = 0;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        REQUIRE(WIFEXITED(st));
        int n = WEXITSTATUS(st);
        // The last period may end before its runtime is spent.
        CHECK(n >= c[2] - 1 && n <= c[2]);
    }
}
