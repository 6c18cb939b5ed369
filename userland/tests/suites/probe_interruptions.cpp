// Blocking calls interrupted four ways: a handler without SA_RESTART, a
// handler with it, a stop and continue, an ignored signal. Each call has a
// class that fixes what each way gives: the call itself answers -EINTR
// (never restarted), restarts unseen unless a handler without SA_RESTART
// ran, resumes through its restart record with the time it had left,
// restarts only when no handler ran, or answers the bytes it had already
// moved. The table runs as root and as uid 65534.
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

#include "inet6.h"
#include "signals.h"
#include "sockets.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr long kNatural = 200;  // ms after which each call ends on its own
constexpr long kStopped = 80;  // ms a stopped call stays stopped
constexpr unsigned long kSaRestart = 0x10000000ul;

enum call_class { kNever, kRestart, kRecord, kNoHandler, kPartial };
const char* const class_names[] = {"never restarted", "transparent restart", "restart record",
                                   "restarted without a handler", "partial count"};
enum way { kHandler, kHandlerRestart, kStopContinue, kIgnored };
const char* const way_names[] = {"handler", "SA_RESTART handler", "stop and continue", "ignored signal"};

struct ts32 {
    int sec, nsec;
};
struct tv32 {
    int sec, usec;
};
struct epoll_ev {
    unsigned events, pad;
    unsigned long long data;
};

// What the rows share: made in the parent before the child forks.
struct fixture {
    int quiet[2];      // a pipe nobody writes
    int data[2];       // a pipe the parent writes into at kNatural
    int full[2];       // a pipe the parent drains at kNatural
    int listener;      // TCP on lo, the parent connects at kNatural
    int udp;           // the parent sends to it at kNatural
    unsigned short tcp_port, udp_port;
    int epfd;          // holds quiet[0]
    int semid;
    int msqid;
    int stream[2];     // a local stream pair nobody writes
};
fixture fx;

long call_sigtimedwait() {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    ts32 t = {0, (int)(kNatural * 1000000)};
    return __sys_sigtimedwait(&m, nullptr, &t, 8);
}
long call_sigwaitinfo() {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);  // the parent sends it at kNatural
    return __sys_sigtimedwait(&m, nullptr, nullptr, 8);
}
long call_nanosleep() {
    ts32 t = {0, (int)(kNatural * 1000000)}, rem;
    return __sys_nanosleep(&t, &rem);
}
long call_clock_nanosleep() {
    long long t[2] = {0, kNatural * 1000000}, rem[2];
    return __sys_clock_nanosleep_time64(1, 0, t, rem);
}
long call_poll() {
    struct pollfd p = {fx.quiet[0], POLLIN, 0};
    return __sys_poll(&p, 1, (int)kNatural);
}
long call_select() {
    unsigned long set[32] = {};
    set[fx.quiet[0] / 32] |= 1ul << (fx.quiet[0] % 32);
    tv32 t = {0, (int)(kNatural * 1000)};
    return __sys__newselect(fx.quiet[0] + 1, set, nullptr, nullptr, &t);
}
long call_epoll_wait() {
    epoll_ev ev[1];
    return __sys_epoll_wait(fx.epfd, ev, 1, (int)kNatural);
}
long call_semtimedop() {
    struct {
        unsigned short num;
        short op, flg;
    } op = {0, -1, 0};
    long long t[2] = {0, kNatural * 1000000};
    return __sys_semtimedop_time64(fx.semid, &op, 1, t);
}
long call_msgrcv() {
    struct {
        long type;
        char text[8];
    } m;
    long r = __sys_msgrcv(fx.msqid, &m, sizeof m.text, 0, 0);
    return r;
}
long call_ppoll() {
    struct pollfd p = {fx.quiet[0], POLLIN, 0};
    ts32 t = {0, (int)(kNatural * 1000000)};
    return __sys_ppoll(&p, 1, &t, nullptr, 8);
}
long call_stream_recv() {
    char b[8];
    long r = recvfrom(fx.stream[0], b, sizeof b, 0, nullptr, nullptr);
    return r < 0 ? -errno : r;
}
long call_pipe_read() {
    char b[8];
    long r = read(fx.data[0], b, sizeof b);
    return r < 0 ? -errno : r;
}
long call_pipe_write_partial() {
    static char b[8192];
    long r = write(fx.full[1], b, sizeof b);
    return r < 0 ? -errno : r;
}
long call_accept() {
    int r = accept4(fx.listener, nullptr, nullptr, 0);
    if (r >= 0) close(r);
    return r < 0 ? -errno : 0;
}
long call_udp_recv() {
    char b[8];
    long r = recvfrom(fx.udp, b, sizeof b, 0, nullptr, nullptr);
    return r < 0 ? -errno : r;
}
long call_wait4() {
    pid_t pid = fork();
    if (pid == 0) {
        // The signals go to the caller alone, not to this child.
        usleep(kNatural * 1000);
        _exit(0);
    }
    long r = __sys_wait4(pid, nullptr, 0, nullptr);
    if (r < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return r == pid ? 0 : r;
}

// The parent's part at kNatural for the rows that wait for an event.
enum natural_event { kNone, kSignal, kWriteData, kDrain, kConnect, kSendUdp, kMessage, kStreamData };

struct row {
    const char* name;
    long (*call)();
    call_class cls;
    long natural;        // the result when the call ends on its own
    natural_event event;
    bool timed;          // the natural end is the call's own time-out
};

// How much of the full pipe's room the partial write fills first.
constexpr long kPipeRoom = 4096;

const row rows[] = {
    {"rt_sigtimedwait", call_sigtimedwait, kNever, -EAGAIN, kNone, true},
    {"rt_sigtimedwait (no time-out)", call_sigwaitinfo, kNever, SIGUSR2, kSignal, false},
    {"epoll_wait", call_epoll_wait, kNever, 0, kNone, true},
    {"semtimedop", call_semtimedop, kNever, -EAGAIN, kNone, true},
    {"msgrcv", call_msgrcv, kNoHandler, 1, kMessage, false},
    {"read (pipe)", call_pipe_read, kRestart, 1, kWriteData, false},
    {"accept (TCP)", call_accept, kRestart, 0, kConnect, false},
    {"recvfrom (UDP)", call_udp_recv, kRestart, 1, kSendUdp, false},
    {"recvfrom (local stream)", call_stream_recv, kRestart, 1, kStreamData, false},
    {"wait4", call_wait4, kRestart, 0, kNone, false},
    {"nanosleep", call_nanosleep, kRecord, 0, kNone, true},
    {"clock_nanosleep", call_clock_nanosleep, kRecord, 0, kNone, true},
    {"poll", call_poll, kRecord, 0, kNone, true},
    {"select", call_select, kNoHandler, 0, kNone, true},
    {"ppoll", call_ppoll, kNoHandler, 0, kNone, true},
    {"write (pipe, part written)", call_pipe_write_partial, kPartial, 8192, kDrain, false},
};

void on_usr1(int) {}

// The answer a way of interrupting gives a row.
long expected(const row& r, way w) {
    if (w == kIgnored) return r.natural;
    switch (r.cls) {
        case kNever: return -EINTR;
        case kRestart: return w == kHandler ? -EINTR : r.natural;
        case kRecord:
        case kNoHandler: return w == kStopContinue ? r.natural : -EINTR;
        case kPartial: return kPipeRoom;
    }
    return 0;
}

// A pipe with room for kPipeRoom bytes only: the write moves those and
// waits for the rest.
bool make_full_pipe() {
    if (pipe(fx.full)) return false;
    fcntl(fx.full[1], F_SETFL, O_NONBLOCK);
    static char junk[4096];
    while (write(fx.full[1], junk, sizeof junk) > 0) {
    }
    fcntl(fx.full[1], F_SETFL, 0);
    fcntl(fx.full[0], F_SETFL, O_NONBLOCK);
    bool ok = read(fx.full[0], junk, kPipeRoom) == kPipeRoom;
    fcntl(fx.full[0], F_SETFL, 0);
    return ok;
}

bool make_fixture() {
    if (pipe(fx.quiet) || pipe(fx.data)) return false;
    fx.listener = socket(2, 1, 0);
    loopback_sockaddr a = loopback_of(2, 0);
    int len = 16;
    if (bind(fx.listener, &a, 16) || listen(fx.listener, 4) || getsockname(fx.listener, &a, &len)) return false;
    fx.tcp_port = a.port;
    fx.udp = socket(2, 2, 0);
    a = loopback_of(2, 0);
    if (bind(fx.udp, &a, 16) || getsockname(fx.udp, &a, &len)) return false;
    fx.udp_port = a.port;
    fx.epfd = __sys_epoll_create1(0);
    epoll_ev ev = {POLLIN, 0, 0};
    if (fx.epfd < 0 || __sys_epoll_ctl(fx.epfd, 1, fx.quiet[0], &ev)) return false;
    fx.semid = __sys_semget(0, 1, 0600);
    fx.msqid = __sys_msgget(0, 0600);
    return fx.semid >= 0 && fx.msqid >= 0 && socketpair(1, 1, 0, fx.stream) == 0;
}

void drop_fixture() {
    int fds[] = {fx.quiet[0], fx.quiet[1], fx.data[0], fx.data[1], fx.listener, fx.udp, fx.epfd, fx.stream[0], fx.stream[1]};
    for (int fd : fds) close(fd);
    __sys_semctl(fx.semid, 0, 0 /* IPC_RMID */, 0);
    __sys_msgctl(fx.msqid, 0 /* IPC_RMID */, nullptr);
}

// The child's state letter from /proc/PID/stat, or 0.
char state_of(pid_t pid) {
    char path[32], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return 0;
    const char* p = strrchr(buf, ')');
    return p && p[1] ? p[2] : 0;
}

// Waits (bounded) until the child sleeps interruptibly, or is stopped.
bool wait_state(pid_t pid, char want) {
    for (int i = 0; i < 2000; i++) {
        if (state_of(pid) == want) return true;
        usleep(1000);
    }
    return false;
}

void natural_end(const row& r, pid_t pid) {
    char b[8192] = {};
    switch (r.event) {
        case kNone: break;
        case kSignal: kill(pid, SIGUSR2); break;
        case kWriteData: (void)!write(fx.data[1], "x", 1); break;
        case kDrain: {
            // Everything: what was there and all the call writes.
            fcntl(fx.full[0], F_SETFL, O_NONBLOCK);
            long long end = utest_now_ms() + 2000;
            while (utest_now_ms() < end && state_of(pid) != 'Z')
                if (read(fx.full[0], b, sizeof b) <= 0) usleep(1000);
            fcntl(fx.full[0], F_SETFL, 0);
            break;
        }
        case kConnect: {
            int c = socket(2, 1, 0);
            loopback_sockaddr a = loopback_of(2, fx.tcp_port);
            connect(c, &a, 16);
            close(c);
            break;
        }
        case kMessage: {
            struct {
                long type;
                char text[1];
            } m = {1, {'m'}};
            __sys_msgsnd(fx.msqid, &m, 1, 0);
            break;
        }
        case kStreamData: (void)!write(fx.stream[1], "s", 1); break;
        case kSendUdp: {
            int s = socket(2, 2, 0);
            loopback_sockaddr a = loopback_of(2, fx.udp_port);
            sendto(s, "u", 1, 0, &a, 16);
            close(s);
            break;
        }
    }
}

struct outcome {
    long result;
    long long ms;
};

// One row interrupted one way: the child calls, the parent interrupts it
// once it sleeps and later ends it the natural way. False on a mismatch.
bool run_one(const row& r, way w) {
    int rep[2];
    if (pipe(rep)) return false;
    // The partial write needs its room back for each run.
    if (r.event == kDrain && !make_full_pipe()) return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(rep[0]);
        utest_block_signal(SIGUSR2);
        struct sigaction sa = {};
        sa.sa_handler = w == kIgnored ? SIG_IGN : on_usr1;
        sa.sa_flags = w == kHandlerRestart ? kSaRestart : 0;
        sigaction(SIGUSR1, &sa, nullptr);
        outcome o;
        long long t0 = utest_now_ms();
        o.result = r.call();
        o.ms = utest_now_ms() - t0;
        (void)!write(rep[1], &o, sizeof o);
        _exit(0);
    }
    close(rep[1]);
    long long t0 = utest_now_ms();
    bool slept = wait_state(pid, 'S');
    if (w == kStopContinue) {
        kill(pid, SIGSTOP);
        slept = wait_state(pid, 'T') && slept;
        usleep(kStopped * 1000);
        kill(pid, SIGCONT);
    } else {
        kill(pid, SIGUSR1);
    }
    long long left = kNatural - (utest_now_ms() - t0);
    if (left > 0) usleep(left * 1000);
    natural_end(r, pid);
    outcome o = {-9999, -1};
    long long end = utest_now_ms() + 3000;
    bool got = false;
    fcntl(rep[0], F_SETFL, O_NONBLOCK);
    while (utest_now_ms() < end && !(got = read(rep[0], &o, sizeof o) == sizeof o)) usleep(2000);
    if (!got) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(rep[0]);
    if (r.event == kDrain) {
        close(fx.full[0]);
        close(fx.full[1]);
    }
    // Drain what a data row left behind.
    char b[8];
    fcntl(fx.data[0], F_SETFL, O_NONBLOCK);
    while (read(fx.data[0], b, sizeof b) > 0) {
    }
    fcntl(fx.data[0], F_SETFL, 0);
    fcntl(fx.stream[0], F_SETFL, O_NONBLOCK);
    while (read(fx.stream[0], b, sizeof b) > 0) {
    }
    fcntl(fx.stream[0], F_SETFL, 0);
    fcntl(fx.udp, F_SETFL, O_NONBLOCK);
    while (recvfrom(fx.udp, b, sizeof b, 0, nullptr, nullptr) > 0) {
    }
    fcntl(fx.udp, F_SETFL, 0);
    int c;
    fcntl(fx.listener, F_SETFL, O_NONBLOCK);
    while ((c = accept4(fx.listener, nullptr, nullptr, 0)) >= 0) close(c);
    fcntl(fx.listener, F_SETFL, 0);

    long want = expected(r, w);
    bool ok = slept && got && o.result == want;
    // A call that ends on its own ends after its time; one that ends
    // early ends before it. After a stop, a call resumed through its
    // restart record keeps its first deadline, while a restarted select
    // goes on with the time it had left when the stop came.
    if (ok && want == r.natural && w != kIgnored) ok = o.ms >= kNatural - 20;
    if (ok && want != r.natural) ok = o.ms < kNatural - 20;
    if (ok && r.timed && want == r.natural) {
        long long end = r.cls == kNoHandler && w == kStopContinue ? kNatural + kStopped : kNatural;
        ok = o.ms >= end - 20 && o.ms < end + kStopped / 2;
    }
    if (!ok)
        printf("# %s (%s), %s: %ld after %lld ms, not %ld%s\n", r.name, class_names[r.cls], way_names[w], o.result,
               o.ms, want, slept ? "" : " (never seen asleep)");
    return ok;
}

bool run_table(way w) {
    bool ok = true;
    for (const row& r : rows) ok = run_one(r, w) && ok;
    return ok;
}

// The table one way, by the caller or by a child that became 65534.
void table_as(way w, bool nobody) {
    lo_up();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (nobody && (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534))) _exit(100);
        if (!make_fixture()) _exit(101);
        bool ok = run_table(w);
        drop_fixture();
        _exit(ok ? 0 : 1);
    }
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A signal wait unblocks only the signals it waits for: a handled signal
// the caller blocks stays blocked (the wait runs out, the handler runs
// once it is unblocked). A signal to the process that only the waiting
// thread takes ends that thread's wait.
volatile int wait_handler_ran;
void on_wait_signal(int) { wait_handler_ran = wait_handler_ran + 1; }

struct wait_report {
    long result;
    long long ms;
    int ran_at_return, ran_later;
    int tid;
};
int wait_pipe[2];
char waiter_stack[16384] __attribute__((aligned(16)));

void report_wait(long timeout_ms, bool unblock_after) {
    wait_report w = {};
    w.tid = (int)__sys_get_thread_id();
    (void)!write(wait_pipe[1], &w.tid, sizeof w.tid);
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    ts32 t = {(int)(timeout_ms / 1000), (int)(timeout_ms % 1000 * 1000000)};
    long long t0 = utest_now_ms();
    w.result = __sys_sigtimedwait(&m, nullptr, &t, 8);
    w.ms = utest_now_ms() - t0;
    w.ran_at_return = wait_handler_ran;
    if (unblock_after) utest_unblock_signal(SIGUSR1);
    w.ran_later = wait_handler_ran;
    (void)!write(wait_pipe[1], &w, sizeof w);
}

int waiting_thread(void*) {
    utest_unblock_signal(SIGUSR1);
    report_wait(2000, false);
    return 0;
}

char task_state(pid_t pid, int tid) {
    char path[48], buf[256];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return 0;
    const char* p = strrchr(buf, ')');
    return p && p[1] ? p[2] : 0;
}

bool wait_masks(bool in_thread, wait_report* w) {
    if (pipe(wait_pipe)) return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_handler = on_wait_signal;
        sigaction(SIGUSR1, &sa, nullptr);
        utest_block_signal(SIGUSR2);
        utest_block_signal(SIGUSR1);
        if (!in_thread) {
            report_wait(kNatural, true);
            _exit(0);
        }
        if (utest_spawn_thread(waiting_thread, waiter_stack + sizeof waiter_stack) < 0) _exit(1);
        for (;;) pause();
    }
    int tid = -1;
    bool ok = read(wait_pipe[0], &tid, sizeof tid) == sizeof tid;
    for (int i = 0; ok && i < 2000 && task_state(pid, tid) != 'S'; i++) usleep(1000);
    ok = ok && task_state(pid, tid) == 'S';
    kill(pid, SIGUSR1);
    ok = ok && read(wait_pipe[0], w, sizeof *w) == sizeof *w;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(wait_pipe[0]);
    close(wait_pipe[1]);
    return ok;
}

}  // namespace

UTEST(interruptions, signal_wait_unblocks_only_what_it_waits_for) {
    wait_report w;
    REQUIRE(wait_masks(false, &w));
    if (w.result != -EAGAIN || w.ms < kNatural - 20 || w.ran_at_return || w.ran_later != 1)
        printf("# blocked handled signal: %ld after %lld ms, handler %d then %d\n", w.result, w.ms, w.ran_at_return,
               w.ran_later);
    CHECK(w.result == -EAGAIN && w.ms >= kNatural - 20 && !w.ran_at_return && w.ran_later == 1);
    REQUIRE(wait_masks(true, &w));
    if (w.result != -EINTR || w.ms >= kNatural || w.ran_at_return != 1)
        printf("# waiting thread: %ld after %lld ms, handler %d\n", w.result, w.ms, w.ran_at_return);
    CHECK(w.result == -EINTR && w.ms < kNatural && w.ran_at_return == 1);
}

UTEST(interruptions, handler_as_root) { table_as(kHandler, false); }
UTEST(interruptions, handler_as_nobody) { table_as(kHandler, true); }
UTEST(interruptions, restarting_handler_as_root) { table_as(kHandlerRestart, false); }
UTEST(interruptions, restarting_handler_as_nobody) { table_as(kHandlerRestart, true); }
UTEST(interruptions, stop_and_continue_as_root) { table_as(kStopContinue, false); }
UTEST(interruptions, stop_and_continue_as_nobody) { table_as(kStopContinue, true); }
UTEST(interruptions, ignored_signal_as_root) { table_as(kIgnored, false); }
UTEST(interruptions, ignored_signal_as_nobody) { table_as(kIgnored, true); }
