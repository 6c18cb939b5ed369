// Clocks and timers as a program sees them: reading and resolution of
// every clock id, the sleeps (relative, absolute, interrupted and
// restarted, across a change of the wall clock), POSIX timers with their
// overruns, interval timers, the clock discipline of adjtimex, times().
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

#include "signals.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {
constexpr long long kMs = 1000000;
constexpr int kSigProf = 27;
constexpr int CLOCK_BOOTTIME = 7, CLOCK_TAI = 11;

// The 64-bit layout of the time calls (seconds, nanoseconds as 64-bit
// words) and the old one (two 32-bit words).
struct ts64 {
    long long sec, nsec;
};
struct ts32 {
    int sec, nsec;
};
struct its64 {
    ts64 interval, value;
};
struct itv32 {
    int interval_sec, interval_usec, value_sec, value_usec;
};

long long ns_of(const ts64& t) { return t.sec * 1000000000ll + t.nsec; }
ts64 ts_of(long long ns) { return {ns / 1000000000ll, ns % 1000000000ll}; }

long long now_ns(int clock) {
    ts64 t = {-1, -1};
    return __sys_clock_gettime64(clock, &t) ? -1 : ns_of(t);
}

volatile int caught_signal, caught_count;
void on_signal(int sig) {
    caught_signal = sig;
    caught_count = caught_count + 1;
}

void catch_signal(int sig, unsigned long flags) {
    struct sigaction act = {on_signal, flags, nullptr, {{0, 0}}};
    sigaction(sig, &act, nullptr);
}

// Runs body in a child that a watchdog alarm ends after `limit_s`
// seconds; the child's exit status (0 when body returned 0), 200 when the
// watchdog fired.
int in_child(int (*body)(), unsigned limit_s) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGALRM, SIG_DFL);
        alarm(limit_s);
        _exit(body());
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 200;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300 + WTERMSIG(status);
}

// The wall clock never goes back before the boot moment; one that still
// counts from there (no RTC set it) is first put at a date of today's
// kind, so that tests may move it either way.
void wall_clock_off_the_boot_moment() {
    if (now_ns(CLOCK_REALTIME) >= 100000 * 1000000000ll) return;
    ts64 t = {1800000000, 0};
    __sys_clock_settime64(CLOCK_REALTIME, &t);
}

// Moves the wall clock by delta_s seconds; undo with the returned token.
struct clock_shift {
    long long real0, mono0;
};
clock_shift shift_wall_clock(long long delta_s) {
    wall_clock_off_the_boot_moment();
    clock_shift s = {now_ns(CLOCK_REALTIME), now_ns(CLOCK_MONOTONIC)};
    ts64 t = ts_of(s.real0 + delta_s * 1000000000ll);
    __sys_clock_settime64(CLOCK_REALTIME, &t);
    return s;
}
void restore_wall_clock(const clock_shift& s) {
    ts64 t = ts_of(s.real0 + (now_ns(CLOCK_MONOTONIC) - s.mono0));
    __sys_clock_settime64(CLOCK_REALTIME, &t);
}
}  // namespace

// ---- reading the clocks ----

UTEST(clocks, every_clock_id_reads_or_refuses) {
    // Without a bound RTC the alarm clocks (8, 9) refuse service; 10 and
    // ids past 11 name no clock.
    static const struct {
        int id;
        long err;
        long long res_ns;
    } cases[] = {{0, 0, kMs},       {1, 0, kMs},       {2, 0, 1},         {3, 0, 1},  {4, 0, kMs},
                 {5, 0, kMs},       {6, 0, kMs},       {7, 0, kMs},       {8, -EINVAL, 0}, {9, -EINVAL, 0},
                 {10, -EINVAL, 0},  {11, 0, kMs},      {12, -EINVAL, 0},  {~(5 << 3) | 3, -EINVAL, 0}};
    for (const auto& c : cases) {
        ts64 t = {-1, -1};
        long r = __sys_clock_gettime64(c.id, &t);
        CHECK(r == c.err);
        if (r == 0) CHECK(t.sec >= 0 && t.nsec >= 0 && t.nsec < 1000000000);
        ts64 res = {-1, -1};
        r = __sys_clock_getres_time64(c.id, &res);
        CHECK(r == c.err);
        if (r == 0) CHECK(res.sec == 0 && res.nsec == c.res_ns);
        ts32 old = {-1, -1};
        CHECK(__sys_clock_gettime(c.id, &old) == c.err);
        CHECK(__sys_clock_getres(c.id, &old) == c.err);
        if (c.err == 0) CHECK(old.sec == 0 && old.nsec == c.res_ns);
        if (c.err) printf("# clock %d\n", c.id);
    }
    CHECK(__sys_clock_getres_time64(CLOCK_MONOTONIC, nullptr) == 0);  // no place for it: fine
    CHECK(__sys_clock_gettime64(CLOCK_MONOTONIC, (void*)0xafc00000) == -EFAULT);
}

UTEST(clocks, clocks_agree_with_each_other) {
    long long mono = now_ns(1), raw = now_ns(4), coarse = now_ns(6), boot = now_ns(7);
    long long real = now_ns(0), coarse_real = now_ns(5), tai = now_ns(11);
    CHECK(mono > 0 && coarse <= mono && mono - coarse <= 2 * kMs);  // coarse: the last tick
    CHECK(boot >= mono && boot - mono < 10 * kMs);                 // no suspend here
    CHECK(raw > 0 && (raw > mono ? raw - mono : mono - raw) < 100 * kMs);
    CHECK(coarse_real <= real && real - coarse_real <= 2 * kMs);
    CHECK(tai >= real && tai - real < 10 * kMs);  // no TAI offset set
    int tv[2] = {0, 0}, tz[2] = {-1, -1};
    CHECK(__sys_gettimeofday(tv, tz) == 0 && tz[0] == 0 && tz[1] == 0);
    CHECK((long long)tv[0] == now_ns(0) / 1000000000 || (long long)tv[0] + 1 == now_ns(0) / 1000000000);
    CHECK(__sys_time(nullptr) == (long)(now_ns(0) / 1000000000));
    CHECK(__sys_time((void*)0xafc00000) == -EFAULT);
    long long a = now_ns(1), b = now_ns(1);
    CHECK(b >= a);
}

UTEST(clocks, setting_the_wall_clock) {
    int tv[2] = {1000, 1000000};
    CHECK(__sys_settimeofday(tv, nullptr) == -EINVAL);  // microseconds out of range
    int tz[2] = {-901, 0};
    CHECK(__sys_settimeofday(nullptr, tz) == -EINVAL);
    ts64 bad = {0, 1000000000};
    CHECK(__sys_clock_settime64(CLOCK_REALTIME, &bad) == -EINVAL);
    ts64 t = {100, 0};
    CHECK(__sys_clock_settime64(CLOCK_MONOTONIC, &t) == -EINVAL);  // only the wall clock is set
    // The CPU clocks: the named process and thread clocks have no set at
    // all; the numbered ones (-6 and -2 for the caller) refuse it.
    const struct {
        int id, err;
    } cpu_clocks[] = {{2, -EINVAL}, {3, -EINVAL}, {-6, -EPERM}, {-2, -EPERM}};
    for (const auto& c : cpu_clocks) CHECK(__sys_clock_settime64(c.id, &t) == c.err);
    wall_clock_off_the_boot_moment();
    long long wall0 = now_ns(0);  // the RTC's time at boot, or the moment set above
    ts64 before_boot = {1, 0};
    CHECK(__sys_clock_settime64(CLOCK_REALTIME, &before_boot) == -EINVAL);
    ts64 too_late = {8277292036ll, 0};
    CHECK(__sys_clock_settime64(CLOCK_REALTIME, &too_late) == -EINVAL);
    long long wall1 = now_ns(0);
    CHECK(wall1 >= wall0 && wall1 < wall0 + 100 * kMs);  // neither changed it
    clock_shift s = shift_wall_clock(1000);
    long long moved = now_ns(0) - s.real0;
    CHECK(moved >= 1000 * 1000000000ll && moved < 1001 * 1000000000ll);
    CHECK(now_ns(1) - s.mono0 < 100 * kMs);  // the monotonic clock goes on as it was
    restore_wall_clock(s);
    moved = now_ns(0) - s.real0;
    CHECK(moved >= 0 && moved < 100 * kMs);
    if (moved < 0 || moved >= 100 * kMs) printf("# moved %lld ns after the restore\n", moved);
}

// ---- sleeping ----

UTEST(clocks, nanosleep_relative_and_its_errors) {
    long long t0 = now_ns(1);
    int req[2] = {0, 10 * (int)kMs};
    CHECK(__sys_nanosleep(req, nullptr) == 0);
    long long slept = now_ns(1) - t0;
    CHECK(slept >= 10 * kMs && slept < 20 * kMs);
    req[1] = 1000000000;
    CHECK(__sys_nanosleep(req, nullptr) == -EINVAL);
    req[0] = -1;
    req[1] = 0;
    CHECK(__sys_nanosleep(req, nullptr) == -EINVAL);
    CHECK(__sys_nanosleep((void*)0xafc00000, nullptr) == -EFAULT);
    ts64 zero = {0, 0};
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &zero, nullptr) == 0);
}

UTEST(clocks, clock_nanosleep_absolute_and_refused) {
    long long t0 = now_ns(1);
    ts64 until = ts_of(t0 + 15 * kMs);
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 1, &until, nullptr) == 0);
    long long t1 = now_ns(1);
    CHECK(t1 >= t0 + 15 * kMs && t1 < t0 + 25 * kMs);
    ts64 past = ts_of(t0);
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 1, &past, nullptr) == 0);
    CHECK(now_ns(1) - t1 < 2 * kMs);  // a time already passed: at once
    ts64 rel = {0, 5 * kMs};
    CHECK(__sys_clock_nanosleep_time64(CLOCK_BOOTTIME, 0, &rel, nullptr) == 0);
    CHECK(__sys_clock_nanosleep_time64(CLOCK_TAI, 0, &rel, nullptr) == 0);
    CHECK(__sys_clock_nanosleep_time64(3, 0, &rel, nullptr) == -EOPNOTSUPP);  // thread CPU time
    CHECK(__sys_clock_nanosleep_time64(8, 0, &rel, nullptr) == -EOPNOTSUPP);  // no RTC bound
    CHECK(__sys_clock_nanosleep_time64(10, 0, &rel, nullptr) == -EINVAL);
    CHECK(__sys_clock_nanosleep_time64(4, 0, &rel, nullptr) == -EOPNOTSUPP);  // raw: no sleeping
    ts64 bad = {0, 1000000000};
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &bad, nullptr) == -EINVAL);
}

namespace {
// Enters a new time namespace whose monotonic and boot clocks read
// offset_ns off the host's; 0 or the failed step.
int enter_time_namespace(long long offset_ns) {
    if (__sys_unshare(0x80) < 0) return 1;
    long long sec = offset_ns / 1000000000ll, nsec = offset_ns % 1000000000ll;
    if (nsec < 0) {  // the file's nanoseconds are never negative
        sec--;
        nsec += 1000000000ll;
    }
    char text[96];
    int n = snprintf(text, sizeof(text), "monotonic %lld %lld\nboottime %lld %lld\n", sec, nsec, sec, nsec);
    int off = open("/proc/self/timens_offsets", O_WRONLY);
    if (off < 0 || write(off, text, n) != n) return 2;
    close(off);
    int fd = open("/proc/self/ns/time_for_children", O_RDONLY);
    if (fd < 0 || __sys_setns(fd, 0x80) < 0) return 3;
    close(fd);
    return 0;
}

// An absolute timerfd on each clock, set for 200 ms past what the
// namespace reads: timerfd_gettime shows 200 ms left, and it fires 200 ms
// on, not at once nor later (the real-time alarm has no offset and must
// not get one).  The four run together.
int absolute_timerfds_in_the_namespace() {
    static const int clocks[][2] = {{CLOCK_MONOTONIC, CLOCK_MONOTONIC}, {CLOCK_BOOTTIME, CLOCK_BOOTTIME},
                                    {9, CLOCK_BOOTTIME}, {8, CLOCK_REALTIME}};  // timer clock, clock it reads
    constexpr int n = 4;
    pollfd p[n];
    long long t0 = now_ns(CLOCK_MONOTONIC);
    for (int i = 0; i < n; i++) {
        int clock = clocks[i][0];
        p[i] = {(int)__sys_timerfd_create(clock, 0), POLLIN, 0};
        if (p[i].fd < 0) return 10 + i;
        its64 v = {{0, 0}, ts_of(now_ns(clocks[i][1]) + 200 * kMs)}, cur = {{-1, -1}, {-1, -1}};
        if (__sys_timerfd_settime64(p[i].fd, 1, &v, nullptr) || __sys_timerfd_gettime64(p[i].fd, &cur)) return 20 + i;
        long long left = ns_of(cur.value);
        if (left < 150 * kMs || left > 200 * kMs) {
            printf("# clock %d: %lld ms left\n", clock, left / kMs);
            return 30 + i;
        }
    }
    if (poll(p, n, 0) != 0) return 40;  // none fired at once
    for (int i = 0; i < n; i++) {
        int ready = poll(&p[i], 1, 1000);
        long long waited = now_ns(CLOCK_MONOTONIC) - t0;
        if (ready != 1 || waited < 200 * kMs || waited > 300 * kMs) {
            printf("# clock %d: fired after %lld ms (poll %d)\n", clocks[i][0], waited / kMs, ready);
            return 50 + i;
        }
        close(p[i].fd);
    }
    return 0;
}
}  // namespace

// In a time namespace an absolute timerfd's time is the namespace's: the
// host's clock is that less the offset, ahead or behind.
UTEST(clocks, absolute_timerfd_in_a_time_namespace) {
    if (access("/proc/self/ns/time_for_children", F_OK) < 0) utest_skip("no time namespaces");
    static const long long offsets_ns[] = {100000 * kMs, -500 * kMs};  // the boot may be younger than 1 s
    for (long long offset_ns : offsets_ns) {
        pid_t pid = fork();
        REQUIRE(pid >= 0);
        if (pid == 0) {
            alarm(2);
            int r = enter_time_namespace(offset_ns);
            _exit(r ? r : absolute_timerfds_in_the_namespace());
        }
        int status = -1;
        REQUIRE(waitpid(pid, &status, 0) == pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# offset %lld ms: status %#x\n", offset_ns / kMs, status);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

namespace {
// A relative sleep on the wall clock counts its length whatever the
// wall clock reads: with the clock a thousand seconds ahead, 10 ms.
int sleep_on_a_moved_wall_clock() {
    ts64 rel = {0, 10 * kMs};
    long long t0 = now_ns(1);
    if (__sys_clock_nanosleep_time64(CLOCK_REALTIME, 0, &rel, nullptr)) return 1;
    long long slept = now_ns(1) - t0;
    if (slept < 10 * kMs || slept > 30 * kMs) return 2;
    return 0;
}
}  // namespace

UTEST(clocks, relative_wall_clock_sleep_after_the_clock_is_set) {
    clock_shift s = shift_wall_clock(1000);
    int r = in_child(sleep_on_a_moved_wall_clock, 2);
    restore_wall_clock(s);
    CHECK(r == 0);
    if (r) printf("# child result %d\n", r);
    s = shift_wall_clock(-100);  // and with the clock set back
    r = in_child(sleep_on_a_moved_wall_clock, 2);
    restore_wall_clock(s);
    CHECK(r == 0);
}

namespace {
// An absolute wall-clock sleep ends when the clock is set past its time.
int sleep_until_the_wall_clock_jumps() {
    ts64 until = ts_of(now_ns(0) + 50 * 1000000000ll);
    long long t0 = now_ns(1);
    if (__sys_clock_nanosleep_time64(CLOCK_REALTIME, 1, &until, nullptr)) return 1;
    return now_ns(1) - t0 < 1000 * kMs ? 0 : 2;
}
}  // namespace

UTEST(clocks, absolute_wall_clock_sleep_follows_a_clock_set) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(3);
        _exit(sleep_until_the_wall_clock_jumps());
    }
    REQUIRE(pid > 0);
    usleep(20000);
    clock_shift s = shift_wall_clock(60);
    int status = -1;
    waitpid(pid, &status, 0);
    restore_wall_clock(s);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(clocks, huge_relative_sleep_does_not_wrap) {
    // 2^63 - 1 seconds saturate to the end of time rather than wrapping
    // into the past; the sleep lasts until a signal.
    catch_signal(SIGALRM, 0);
    itv32 it = {0, 0, 0, 30000};
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    ts64 forever = {0x7fffffffffffffffll, 0}, rem = {-1, -1};
    long long t0 = now_ns(1);
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &forever, &rem) == -EINTR);
    CHECK(now_ns(1) - t0 >= 30 * kMs);
    CHECK(rem.sec > 0x7fffffff);
    forever = {0x7fffffffffffffffll, 999999999};
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    CHECK(__sys_clock_nanosleep_time64(CLOCK_REALTIME, 0, &forever, nullptr) == -EINTR);
    signal(SIGALRM, SIG_DFL);
}

UTEST(clocks, interrupted_sleep_reports_what_is_left) {
    catch_signal(SIGALRM, SA_RESTART);  // a handler never restarts a sleep
    itv32 it = {0, 0, 0, 20000};
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    ts64 req = {0, 100 * kMs}, rem = {-1, -1};
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &req, &rem) == -EINTR);
    CHECK(caught_signal == SIGALRM);
    long long left = ns_of(rem);
    CHECK(rem.sec == 0 && left > 70 * kMs && left <= 81 * kMs);
    // The old layout of nanosleep writes the old record.
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    int req32[2] = {0, 100 * (int)kMs}, rem32[3] = {-1, -1, 0x5a5a};
    CHECK(__sys_nanosleep(req32, rem32) == -EINTR);
    CHECK(rem32[0] == 0 && rem32[1] > 70 * kMs && rem32[2] == 0x5a5a);
    // An absolute sleep leaves the remaining time alone.
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    ts64 until = ts_of(now_ns(1) + 100 * kMs);
    rem = {-7, -7};
    CHECK(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 1, &until, &rem) == -EINTR);
    CHECK(rem.sec == -7 && rem.nsec == -7);
    signal(SIGALRM, SIG_DFL);
}

namespace {
// A sleep stopped and continued (no handler runs) goes on to its end,
// relative sleeps through the restart of the saved expiry.
int sleep_through_stop(int clock, int flags) {
    long long t0 = now_ns(1);
    ts64 req = flags ? ts_of(now_ns(clock) + 200 * kMs) : ts64{0, 200 * kMs};
    if (__sys_clock_nanosleep_time64(clock, flags, &req, nullptr)) return 1;
    long long slept = now_ns(1) - t0;
    return slept >= 200 * kMs && slept < 260 * kMs ? 0 : 2;
}
int restart_mono() { return sleep_through_stop(CLOCK_MONOTONIC, 0); }
int restart_real() { return sleep_through_stop(CLOCK_REALTIME, 0); }
int restart_boot() { return sleep_through_stop(CLOCK_BOOTTIME, 0); }
int restart_abs() { return sleep_through_stop(CLOCK_MONOTONIC, 1); }
}  // namespace

UTEST(clocks, stopped_sleep_restarts_on_its_own_clock) {
    int (*bodies[])() = {restart_mono, restart_real, restart_boot, restart_abs};
    for (auto body : bodies) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(3);
            _exit(body());
        }
        REQUIRE(pid > 0);
        usleep(50000);
        kill(pid, SIGSTOP);
        usleep(30000);
        kill(pid, SIGCONT);
        int status = -1;
        waitpid(pid, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# status %#x\n", status);
    }
}

// ---- POSIX timers ----

namespace {
struct sigevent_rec {
    int value, signo, notify, tid;
    int pad[12];
};
static_assert(sizeof(sigevent_rec) == 64);

// siginfo words: signal, errno, code, timer id, overrun, value.
}  // namespace

UTEST(clocks, timer_without_sigevent_sends_alarm_with_its_id) {
    utest_block_signal(SIGALRM);
    int id = -1;
    REQUIRE(__sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0 && id >= 0);
    its64 its = {{0, 0}, {0, 5 * kMs}};
    REQUIRE(__sys_timer_settime64(id, 0, &its, nullptr) == 0);
    its64 cur = {{-1, -1}, {-1, -1}};
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && cur.interval.sec == 0 && cur.interval.nsec == 0);
    CHECK(cur.value.sec == 0 && cur.value.nsec > 0 && cur.value.nsec <= 5 * kMs);
    int info[32] = {};
    CHECK(utest_wait_signal(SIGALRM, info, 1000) == SIGALRM);
    CHECK(info[2] == -2 && info[3] == id && info[4] == 0 && info[5] == id);
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.value) == 0);  // one-shot: done
    CHECK(__sys_timer_delete(id) == 0);
    CHECK(__sys_timer_delete(id) == -EINVAL);
    CHECK(__sys_timer_gettime64(id, &cur) == -EINVAL);
    CHECK(__sys_timer_getoverrun(id) == -EINVAL);
    utest_unblock_signal(SIGALRM);
}

UTEST(clocks, timer_creation_refusals) {
    int id;
    CHECK(__sys_timer_create(10, nullptr, &id) == -EINVAL);
    CHECK(__sys_timer_create(12, nullptr, &id) == -EINVAL);
    CHECK(__sys_timer_create(4, nullptr, &id) == -EOPNOTSUPP);  // raw monotonic: no timers
    CHECK(__sys_timer_create(8, nullptr, &id) == -EOPNOTSUPP);  // no RTC bound
    sigevent_rec ev = {};
    ev.notify = 0;
    ev.signo = 65;
    CHECK(__sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == -EINVAL);
    ev.signo = SIGUSR1;
    ev.notify = 3;
    CHECK(__sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == -EINVAL);
    ev.notify = 4;
    ev.tid = 999999;
    CHECK(__sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == -EINVAL);
    CHECK(__sys_timer_create(CLOCK_MONOTONIC, (void*)0xafc00000, &id) == -EFAULT);
    REQUIRE(__sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    its64 bad = {{0, 0}, {0, 1000000000}};
    CHECK(__sys_timer_settime64(id, 0, &bad, nullptr) == -EINVAL);
    bad = {{-1, 0}, {1, 0}};
    CHECK(__sys_timer_settime64(id, 0, &bad, nullptr) == -EINVAL);
    CHECK(__sys_timer_settime64(id + 1000, 0, &bad, nullptr) == -EINVAL);
    __sys_timer_delete(id);
}

UTEST(clocks, periodic_timer_counts_overruns) {
    utest_block_signal(SIGUSR1);
    sigevent_rec ev = {};
    ev.value = 77;
    ev.signo = SIGUSR1;
    ev.notify = 0;
    int id = -1;
    REQUIRE(__sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    its64 its = {{0, 2 * kMs}, {0, 2 * kMs}};  // every 2 ms from 2 ms
    REQUIRE(__sys_timer_settime64(id, 0, &its, nullptr) == 0);
    usleep(21000);  // the first signal waits, blocked, through about nine more periods
    int info[32] = {};
    CHECK(utest_wait_signal(SIGUSR1, info, 1000) == SIGUSR1);
    CHECK(info[3] == id && info[5] == 77);
    CHECK(info[4] >= 8 && info[4] <= 10);
    CHECK(__sys_timer_getoverrun(id) == info[4]);
    its64 cur, old = {{-1, -1}, {-1, -1}};
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.interval) == 2 * kMs);
    CHECK(ns_of(cur.value) > 0 && ns_of(cur.value) <= 2 * kMs);
    // A zero value disarms and drops the interval; the old value is reported.
    its64 zero = {{0, 0}, {0, 0}};
    CHECK(__sys_timer_settime64(id, 0, &zero, &old) == 0 && ns_of(old.interval) == 2 * kMs);
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.interval) == 0 && ns_of(cur.value) == 0);
    CHECK(__sys_timer_delete(id) == 0);
    int drain[32];
    while (utest_wait_signal(SIGUSR1, drain, 0) == SIGUSR1) {
    }
    utest_unblock_signal(SIGUSR1);
}

UTEST(clocks, absolute_timer_in_the_past_fires_at_once) {
    utest_block_signal(SIGUSR2);
    sigevent_rec ev = {};
    ev.signo = SIGUSR2;
    int id = -1;
    REQUIRE(__sys_timer_create(CLOCK_REALTIME, &ev, &id) == 0);
    its64 its = {{0, 0}, ts_of(now_ns(CLOCK_REALTIME) - 1000 * kMs)};
    REQUIRE(__sys_timer_settime64(id, 1, &its, nullptr) == 0);
    int info[32] = {};
    CHECK(utest_wait_signal(SIGUSR2, info, 0) == SIGUSR2);  // already queued
    its64 cur;
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.value) == 0);
    // The old layout of the calls.
    int old_its[4] = {0, 0, 0, 3 * (int)kMs}, got[4] = {-1, -1, -1, -1};
    CHECK(__sys_timer_settime(id, 0, old_its, nullptr) == 0);
    CHECK(__sys_timer_gettime(id, got) == 0 && got[0] == 0 && got[1] == 0 && got[2] == 0 && got[3] > 0 &&
          got[3] <= 3 * (int)kMs);
    CHECK(utest_wait_signal(SIGUSR2, info, 1000) == SIGUSR2);
    __sys_timer_delete(id);
    utest_unblock_signal(SIGUSR2);
}

UTEST(clocks, timer_that_never_signals_shows_time_left) {
    sigevent_rec ev = {};
    ev.notify = 1;
    int id = -1;
    REQUIRE(__sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    its64 its = {{0, 0}, {0, 10 * kMs}};
    REQUIRE(__sys_timer_settime64(id, 0, &its, nullptr) == 0);
    its64 cur;
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.value) > 0 && ns_of(cur.value) <= 10 * kMs);
    usleep(15000);
    CHECK(__sys_timer_gettime64(id, &cur) == 0 && ns_of(cur.value) == 0);
    __sys_timer_delete(id);
}

UTEST(clocks, cpu_time_clocks_count_work) {
    long long t0 = now_ns(3), p0 = now_ns(2);
    REQUIRE(t0 >= 0 && p0 >= 0);
    long long w0 = now_ns(1);
    while (now_ns(1) - w0 < 20 * kMs) {
    }
    long long t1 = now_ns(3), p1 = now_ns(2);
    CHECK(t1 - t0 >= 15 * kMs && t1 - t0 <= 25 * kMs);
    CHECK(p1 - p0 + kMs >= t1 - t0);  // read a moment apart
    ts64 res;
    CHECK(__sys_clock_getres_time64(3, &res) == 0 && res.sec == 0 && res.nsec == 1);
    ts64 t = {0, 0};
    CHECK(__sys_clock_settime64(3, &t) == -EINVAL);
}

namespace {
// A process CPU clock (scheduler time) of pid.
int process_cpu_clock(int pid) { return (~pid << 3) | 2; }

// A child that exits after `ms`, or (ms 0) waits to be killed; with a
// pipe, it writes a byte there just before it exits.
pid_t spare_process(int ms, int pipe_end = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ms) usleep(ms * 1000);
        else pause();
        if (pipe_end >= 0 && write(pipe_end, "x", 1) != 1) _exit(1);
        _exit(0);
    }
    return pid;
}

// Whether the byte written just before an exit is in the pipe already.
bool exit_was_reached(int pipe_end) {
    char c;
    return read(pipe_end, &c, 1) == 1;
}

// An absolute sleep until 100 s of another process's CPU time, which
// exits after 100 ms: the sleep ends then (not before: the byte the
// process writes on its way out is there), its clock gone (-EINVAL, as a
// new sleep on that clock then gets).
int sleep_on_an_exiting_process() {
    int p[2];
    if (__sys_pipe2(p, O_NONBLOCK)) return 1;
    pid_t target = spare_process(100, p[1]);
    if (target < 0) return 1;
    ts64 until = {100, 0};
    long r = __sys_clock_nanosleep_time64(process_cpu_clock(target), 1, &until, nullptr);
    if (r != -EINVAL || !exit_was_reached(p[0])) {
        printf("# sleep on the exiting process: %ld\n", r);
        return 2;
    }
    if (waitpid(target, nullptr, 0) != target) return 3;
    if (__sys_clock_nanosleep_time64(process_cpu_clock(target), 1, &until, nullptr) != -EINVAL) return 4;
    return 0;
}

// A sleep begun on the clock of a process already dead and not yet
// reaped: its timers were detached before the sleep, which ends at once,
// absolute or relative.
int sleep_on_a_zombie() {
    pid_t target = spare_process(1);
    if (target < 0) return 1;
    int info[32] = {};
    if (__sys_waitid(1, target, info, 4 | 0x1000000, nullptr)) return 2;  // exited, left waitable
    for (int flags = 0; flags < 2; flags++) {
        ts64 t = {100, 0};
        long r = __sys_clock_nanosleep_time64(process_cpu_clock(target), flags, &t, nullptr);
        if (r != -EINVAL) {
            printf("# %s sleep on a zombie: %ld\n", flags ? "absolute" : "relative", r);
            return 3 + flags;
        }
    }
    return waitpid(target, nullptr, 0) == target ? 0 : 5;
}

// The same on the thread clock of another thread of this process.
int exit_pipe = -1;
int short_thread(void*) {
    usleep(100000);
    return write(exit_pipe, "x", 1) == 1 ? 0 : 1;
}
int sleep_on_an_exiting_thread() {
    static char stack[16384] __attribute__((aligned(16)));
    int p[2];
    if (__sys_pipe2(p, O_NONBLOCK)) return 1;
    exit_pipe = p[1];
    long tid = utest_spawn_thread(short_thread, stack + sizeof(stack));
    if (tid <= 0) return 1;
    ts64 until = {100, 0};
    long r = __sys_clock_nanosleep_time64(((~(int)tid) << 3) | 4 | 2, 1, &until, nullptr);
    if (r != -EINVAL || !exit_was_reached(p[0])) {
        printf("# sleep on the exiting thread: %ld\n", r);
        return 2;
    }
    return 0;
}

// The same sleep on a process that stays, ended by a handled signal:
// -EINTR, relative or absolute.
int interrupted_sleep_on_a_process_clock() {
    pid_t target = spare_process(0);
    if (target < 0) return 1;
    catch_signal(SIGALRM, 0);
    int result = 0;
    static const int absolute_then_relative[] = {1, 0};
    for (int flags : absolute_then_relative) {
        itv32 it = {0, 0, 0, 50000};
        ts64 t = {100, 0}, rem = {-1, -1};
        if (__sys_setitimer(0, &it, nullptr)) result = 2;
        long r = __sys_clock_nanosleep_time64(process_cpu_clock(target), flags, &t, &rem);
        if (r != -EINTR) {
            printf("# interrupted %s sleep: %ld\n", flags ? "absolute" : "relative", r);
            result = 3 + flags;
        }
        if (!flags && rem.sec < 99) result = 5;  // the child used next to no time
    }
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    return result;
}
}  // namespace

UTEST(clocks, sleep_on_a_process_cpu_clock_ends_with_it) {
    int r = in_child(sleep_on_an_exiting_process, 2);
    if (r) printf("# exiting process: %d\n", r);
    CHECK(r == 0);
    r = in_child(sleep_on_a_zombie, 2);
    if (r) printf("# zombie: %d\n", r);
    CHECK(r == 0);
    r = in_child(sleep_on_an_exiting_thread, 2);
    if (r) printf("# exiting thread: %d\n", r);
    CHECK(r == 0);
    r = in_child(interrupted_sleep_on_a_process_clock, 2);
    if (r) printf("# interrupted: %d\n", r);
    CHECK(r == 0);
}

// ---- interval timers ----

UTEST(clocks, setitimer_checks_and_reports) {
    itv32 it = {0, 1000000, 0, 0};
    CHECK(__sys_setitimer(0, &it, nullptr) == -EINVAL);
    it = {0, 0, -1, 0};
    CHECK(__sys_setitimer(0, &it, nullptr) == -EINVAL);
    it = {0, 0, 1, 0};
    CHECK(__sys_setitimer(3, &it, nullptr) == -EINVAL);
    itv32 got;
    CHECK(__sys_getitimer(3, &got) == -EINVAL);
    CHECK(__sys_getitimer(0, (void*)0xafc00000) == -EFAULT);
    catch_signal(SIGALRM, 0);
    it = {0, 250000, 0, 100000};  // 100 ms, then every 250 ms
    CHECK(__sys_setitimer(0, &it, nullptr) == 0);
    CHECK(__sys_getitimer(0, &got) == 0 && got.interval_sec == 0 && got.interval_usec == 250000);
    CHECK(got.value_sec == 0 && got.value_usec > 90000 && got.value_usec <= 100000);
    itv32 old;
    it = {0, 0, 0, 0};
    CHECK(__sys_setitimer(0, &it, &old) == 0 && old.interval_usec == 250000 && old.value_usec > 0);
    CHECK(__sys_getitimer(0, &got) == 0 && got.value_sec == 0 && got.value_usec == 0 && got.interval_usec == 0);
    // A null new value disarms.
    it = {0, 0, 5, 0};
    CHECK(__sys_setitimer(0, &it, nullptr) == 0);
    CHECK(__sys_setitimer(0, nullptr, &old) == 0 && old.value_sec == 4);
    CHECK(__sys_getitimer(0, &got) == 0 && got.value_sec == 0 && got.value_usec == 0);
    signal(SIGALRM, SIG_DFL);
}

UTEST(clocks, real_interval_timer_repeats) {
    catch_signal(SIGALRM, SA_RESTART);
    caught_count = 0;
    itv32 it = {0, 5000, 0, 5000};
    REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
    long long t0 = now_ns(1);
    while (caught_count < 4 && now_ns(1) - t0 < 1000 * kMs) usleep(1000);
    CHECK(caught_count >= 4);
    CHECK(now_ns(1) - t0 >= 19 * kMs);
    it = {0, 0, 0, 0};
    __sys_setitimer(0, &it, nullptr);
    signal(SIGALRM, SIG_DFL);
}

UTEST(clocks, alarm_rounds_what_is_left) {
    static const struct {
        int sec, usec;
        unsigned want;
    } cases[] = {{0, 300000, 1}, {2, 600000, 3}, {2, 400000, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
        itv32 it = {0, 0, c.sec, c.usec};
        REQUIRE(__sys_setitimer(0, &it, nullptr) == 0);
        CHECK(alarm(0) == c.want);
        itv32 got;
        CHECK(__sys_getitimer(0, &got) == 0 && got.value_sec == 0 && got.value_usec == 0);
    }
    CHECK(alarm(10) == 0 && alarm(0) == 10);
}

UTEST(clocks, profiling_timer_starts_a_tick_late) {
    // It runs on the process's processor time: a spin makes it fire, never
    // sooner than 10 ms of the wall clock after it was set.
    catch_signal(kSigProf, 0);
    caught_signal = 0;
    const long long w0 = now_ns(1);
    itv32 it = {0, 0, 0, 10000};
    REQUIRE(__sys_setitimer(2, &it, nullptr) == 0);
    // Processor time is charged a whole tick at a time: one may fall
    // between the two calls.
    itv32 got;
    CHECK(__sys_getitimer(2, &got) == 0 && got.value_sec == 0 && got.value_usec >= 10000 &&
          got.value_usec <= 11000);
    while (caught_signal != kSigProf && now_ns(1) - w0 < 500 * kMs) {
    }
    CHECK(caught_signal == kSigProf);
    CHECK(now_ns(1) - w0 >= 10 * kMs);
    it = {0, 0, 0, 20000};
    REQUIRE(__sys_setitimer(1, &it, nullptr) == 0);  // virtual: user time only
    CHECK(__sys_getitimer(1, &got) == 0 && got.value_usec >= 20000 && got.value_usec <= 21000);
    it = {0, 0, 0, 0};
    CHECK(__sys_setitimer(1, &it, nullptr) == 0 && __sys_getitimer(1, &got) == 0 && got.value_usec == 0);
    signal(kSigProf, SIG_DFL);
}

// ---- the clock discipline ----

namespace {
// The old 128-byte record of adjtimex: 32-bit words.
struct timex32 {
    unsigned modes;
    int offset, freq, maxerror, esterror, status, constant, precision, tolerance;
    int time_sec, time_usec, tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
    int pad[11];
};
static_assert(sizeof(timex32) == 128);

long adjtimex_with(unsigned modes, timex32* t) {
    t->modes = modes;
    return __sys_adjtimex(t);
}
}  // namespace

UTEST(clocks, adjtimex_reads_the_discipline) {
    timex32 t;
    memset(&t, 0x5a, sizeof(t));
    long state = adjtimex_with(0, &t);
    CHECK(state == 5);  // unsynchronised
    CHECK((t.status & 0x40) && t.tick == 10000 && t.precision == 1 && t.tolerance == 32768000);
    CHECK(t.constant >= 0 && t.constant <= 10 && t.maxerror > 0 && t.maxerror <= 16000000);
    CHECK(t.ppsfreq == 0 && t.jitter == 0 && t.shift == 0 && t.stabil == 0 && t.calcnt == 0 && t.stbcnt == 0);
    CHECK(t.pad[0] == 0 && t.pad[10] == 0);  // written back whole
    long long real_s = now_ns(0) / 1000000000;
    CHECK(t.time_sec == real_s || t.time_sec + 1 == real_s);
    CHECK(t.time_usec >= 0 && t.time_usec < 1000000);
    CHECK(__sys_adjtimex((void*)0xafc00000) == -EFAULT);
}

UTEST(clocks, adjtimex_request_rules) {
    timex32 t = {};
    CHECK(adjtimex_with(0x8000, &t) == -EINVAL);  // old adjtime needs the offset bit
    t.tick = 8999;
    CHECK(adjtimex_with(0x4000, &t) == -EINVAL);
    t.tick = 11001;
    CHECK(adjtimex_with(0x4000, &t) == -EINVAL);
    t.tick = 9000;
    CHECK(adjtimex_with(0x4000, &t) == 5 && t.tick == 9000);
    t.tick = 11000;
    CHECK(adjtimex_with(0x4000, &t) == 5 && t.tick == 11000);
    t.tick = 10000;
    CHECK(adjtimex_with(0x4000, &t) == 5 && t.tick == 10000);
    t = {};
    t.time_usec = 1000000;
    CHECK(adjtimex_with(0x100, &t) == -EINVAL);
    t.time_usec = 1000000000;
    CHECK(adjtimex_with(0x2100, &t) == -EINVAL);
    t.time_usec = -1;
    CHECK(adjtimex_with(0x100, &t) == -EINVAL);
    // Without the time capability only reading is allowed.
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setuid(1000)) _exit(10);
        timex32 u = {};
        if (adjtimex_with(0, &u) != 5) _exit(11);
        if (adjtimex_with(0x2, &u) != -EPERM) _exit(12);
        if (adjtimex_with(0xa001, &u) != 5) _exit(13);  // reading the slew
        if (adjtimex_with(0x8001, &u) != -EPERM) _exit(14);
        ts64 now = {1, 0};
        if (__sys_clock_settime64(CLOCK_REALTIME, &now) != -EPERM) _exit(15);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (WIFEXITED(status) && WEXITSTATUS(status)) printf("# child step %d\n", WEXITSTATUS(status));
}

UTEST(clocks, adjtimex_sets_frequency_slew_and_status) {
    timex32 t = {};
    t.freq = 65536 * 10;  // 10 ppm
    CHECK(adjtimex_with(0x2, &t) == 5);
    CHECK(t.freq >= 65536 * 10 - 2 && t.freq <= 65536 * 10);
    t = {};
    t.freq = 65536 * 1000;  // clamped to 500 ppm
    adjtimex_with(0x2, &t);
    CHECK(t.freq >= 65536 * 500 - 2 && t.freq <= 65536 * 500);
    t = {};
    adjtimex_with(0x2, &t);
    CHECK(t.freq == 0);
    // The old adjtime: the reply is the slew left before this request.
    t = {};
    t.offset = 1000;
    CHECK(adjtimex_with(0x8001, &t) == 5);
    t = {};
    CHECK(adjtimex_with(0xa001, &t) == 5 && t.offset > 0 && t.offset <= 1000);
    t = {};
    t.offset = 0;
    CHECK(adjtimex_with(0x8001, &t) == 5 && t.offset > 0 && t.offset <= 1000);
    t = {};
    CHECK(adjtimex_with(0xa001, &t) == 5 && t.offset == 0);
    // Errors and the time constant.
    t = {};
    t.maxerror = 20000000;
    t.esterror = -5;
    t.constant = 3;
    adjtimex_with(0x4 | 0x8 | 0x20, &t);
    CHECK(t.maxerror == 16000000 && t.esterror == 0 && t.constant == 7);  // + 4 in microsecond units
    t = {};
    t.constant = 2;
    adjtimex_with(0x20, &t);
    CHECK(t.constant == 6);
    // Clearing "unsynchronised" makes the clock state OK; setting it back.
    t = {};
    t.status = 0;
    CHECK(adjtimex_with(0x10 | 0x4, &t) == 0 && !(t.status & 0x40));
    t = {};
    t.status = 0x40;
    t.maxerror = 16000000;
    CHECK(adjtimex_with(0x10 | 0x4, &t) == 5 && (t.status & 0x40));
    t = {};
    t.constant = 2;
    adjtimex_with(0x20 | 0x2000, &t);  // nanosecond units: as given
    CHECK(t.constant == 2 && (t.status & 0x2000));
    adjtimex_with(0x1000, &t);
    CHECK(!(t.status & 0x2000));
}

// The frequency reads back as set, either sign, up to the 500 ppm limit
// (scaled ppm: 65536 a ppm) and at it for anything beyond.
UTEST(clocks, adjtimex_frequency_reads_back_as_set_either_sign) {
    static const int cases[][2] = {{1, 1},
                                   {2, 2},
                                   {65536, 65536},
                                   {32767999, 32767999},
                                   {32768000, 32768000},
                                   {32768001, 32768000},
                                   {0x7fffffff, 32768000}};  // asked, read back
    for (auto& c : cases) {
        static const int signs[] = {1, -1};
        for (int sign : signs) {
            timex32 t = {};
            t.freq = c[0] * sign;
            CHECK(adjtimex_with(0x2, &t) == 5);
            if (t.freq != c[1] * sign) printf("# frequency %d read back %d\n", c[0] * sign, t.freq);
            CHECK(t.freq == c[1] * sign);
            t = {};
            CHECK(adjtimex_with(0, &t) == 5 && t.freq == c[1] * sign);
        }
    }
    timex32 t = {};
    t.freq = (int)0x80000000;
    adjtimex_with(0x2, &t);
    CHECK(t.freq == -32768000);
    t = {};
    adjtimex_with(0x2, &t);
    CHECK(t.freq == 0);
}

UTEST(clocks, adjtimex_steps_the_clock) {
    wall_clock_off_the_boot_moment();
    long long real0 = now_ns(0), mono0 = now_ns(1);
    timex32 t = {};
    t.time_sec = 5;
    t.time_usec = 250000;
    CHECK(adjtimex_with(0x100, &t) == 5);
    long long moved = (now_ns(0) - real0) - (now_ns(1) - mono0);
    CHECK(moved >= 5250 * kMs - 5 * kMs && moved <= 5250 * kMs + 5 * kMs);
    t = {};
    t.time_sec = -6;
    t.time_usec = 750000;  // -5.25 s
    CHECK(adjtimex_with(0x100, &t) == 5);
    moved = (now_ns(0) - real0) - (now_ns(1) - mono0);
    CHECK(moved >= -5 * kMs && moved <= 5 * kMs);
}

// ---- process times ----

UTEST(clocks, times_counts_ticks_and_children) {
    unsigned before[4];
    long ticks = __sys_times(before);
    long long mono_ticks = now_ns(1) / 10000000;
    CHECK(ticks >= 0 && (ticks - mono_ticks <= 2 && mono_ticks - ticks <= 2));
    CHECK(__sys_times(nullptr) >= ticks);
    CHECK(__sys_times((void*)0xafc00000) == -EFAULT);
    // 50 ms of the process's own processor time: the reported times are
    // the sampled split scaled to exactly that.
    long long w0 = now_ns(2);
    while (now_ns(2) - w0 < 50 * kMs) {
    }
    unsigned after[4];
    __sys_times(after);
    unsigned spent = (after[0] + after[1]) - (before[0] + before[1]);
    CHECK(spent >= 4 && spent <= 6);
    pid_t pid = fork();
    if (pid == 0) {
        // 30 ms of the child's own processor time: wall time would count
        // whatever else ran meanwhile.
        long long c0 = now_ns(2);
        while (now_ns(2) - c0 < 30 * kMs) {
        }
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    unsigned later[4];
    __sys_times(later);
    unsigned children = (later[2] + later[3]) - (after[2] + after[3]);
    CHECK(children >= 2 && children <= 4);
}

// Resource usage of the process, of the calling thread and of the dead
// children, and the usage a wait fills: user plus system time is what
// each really ran (the tick samples scaled to the run time).
UTEST(clocks, resource_usage_reports_run_time) {
    struct usage {
        int utime_sec, utime_usec, stime_sec, stime_usec;
        int counters[14];
    };
    static_assert(sizeof(usage) == 72);
    auto cpu_us = [](const usage& u) {
        return (u.utime_sec + u.stime_sec) * 1000000ll + u.utime_usec + u.stime_usec;
    };
    usage self0, thread0, children0, self1, thread1, children1, reaped;
    REQUIRE(__sys_getrusage(0, &self0) == 0 && __sys_getrusage(1, &thread0) == 0 &&
            __sys_getrusage(-1, &children0) == 0);
    long long c0 = now_ns(2);
    while (now_ns(2) - c0 < 40 * kMs) {
    }
    REQUIRE(__sys_getrusage(0, &self1) == 0 && __sys_getrusage(1, &thread1) == 0);
    long long spent = cpu_us(self1) - cpu_us(self0);
    CHECK(spent >= 40000 && spent <= 42000);
    spent = cpu_us(thread1) - cpu_us(thread0);
    CHECK(spent >= 40000 && spent <= 42000);
    pid_t pid = fork();
    if (pid == 0) {
        long long k0 = now_ns(2);
        while (now_ns(2) - k0 < 30 * kMs) {
        }
        _exit(0);
    }
    int status;
    REQUIRE(__sys_wait4(pid, &status, 0, &reaped) == pid);
    CHECK(cpu_us(reaped) >= 30000 && cpu_us(reaped) <= 35000);
    REQUIRE(__sys_getrusage(-1, &children1) == 0);
    CHECK(cpu_us(children1) - cpu_us(children0) == cpu_us(reaped));
    CHECK(__sys_getrusage(2, &self1) == -EINVAL);
    CHECK(__sys_getrusage(0, (void*)0xafc00000) == -EFAULT);
}

// date -s run by an unprivileged user is refused and the wall clock stays
// where it was.
UTEST(clocks, date_set_by_an_unprivileged_user_is_refused) {
    if (access("/bin/date", X_OK) != 0) utest_skip("no /bin/date");
    long long before = now_ns(0);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(65534) != 0 || __sys_setuid(65534) != 0) _exit(100);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        char* argv[] = {(char*)"date", (char*)"-s", (char*)"2030-01-01 00:00:00", nullptr};
        execve("/bin/date", argv, environ);
        _exit(101);
    }
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    long long after = now_ns(0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) != 0 && WEXITSTATUS(st) < 100);
    CHECK(after >= before && after < before + 2000 * kMs);  // not moved to 2030
}
