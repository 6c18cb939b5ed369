// Time as the scheduler hands it out and as CPU-time timers count it: a
// periodic process CPU timer's overruns after a history of other CPU
// timers and sleeps, the timer slack a real-time task keeps, fair shares
// by nice value, the per-user limit of pending signals across processes,
// stop and continue rounds of a process group with waitpid's reports, and
// the kernel log device with hostile sizes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sched_attr.h"
#include "signals.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {
constexpr long long kMs = 1000000, kSec = 1000000000;
constexpr int CLOCK_MONO = 1, CLOCK_PROC = 2, CLOCK_THREAD = 3;

struct ts64 {
    long long sec, nsec;
};
long long ns_of(const ts64& t) { return t.sec * kSec + t.nsec; }
ts64 ts64_of(long long ns) { return {ns / kSec, ns % kSec}; }
long long now(int clock) {
    ts64 t = {0, 0};
    __sys_clock_gettime64(clock, &t);
    return ns_of(t);
}
void spin_on(int clock, long long ns) {
    long long t0 = now(clock);
    while (now(clock) - t0 < ns) {
    }
}

struct sigevent_u {
    int value, signo, notify, tid;
    int pad[12];
};

// The blocked signal, waited for up to a second.
int take_signal(int sig, int* info) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    ts64 limit = {1, 0};
    return (int)__sys_sigtimedwait_time64(&m, info, &limit, 8);
}

bool signal_is_pending(int sig) {
    sigset_t s;
    sigemptyset(&s);
    __sys_sigpending(&s, 8);
    return s.sig[(sig - 1) / 32] & (1ul << ((sig - 1) % 32));
}

// ---- a periodic process CPU timer after a history ----

volatile int spinners_stop;
int spinner(void*) {
    while (!spinners_stop) {
    }
    return 0;
}
char spinner_stacks[2][16384] __attribute__((aligned(16)));

// The steps a history may have, taken as listed.
enum : unsigned {
    kSpinners = 1,      // two threads spin beside the main one throughout
    kThreadTimer = 2,   // a one-shot 50 ms thread CPU timer, delivered and deleted
    kProcessSleep = 4,  // a 150 ms sleep on the process CPU clock
    kSpinnersExit = 8,  // the spinners exit before the periodic timer
    kManyThreads = 16,  // twelve threads spend a little CPU time each and exit
    kExitArmed = 32,    // the spinners exit while the periodic timer runs
    kLeaderExits = 64,  // the main thread exits first; another one goes on
    kExec = 128,        // the program runs itself again before the timer
};

constexpr const char* kAfterExec = "WAITS_TIMER_AFTER_EXEC";
char many_stacks[12][8192] __attribute__((aligned(16)));
char runner_stack[65536] __attribute__((aligned(16)));
int short_lived(void*) {
    spin_on(CLOCK_THREAD, 3 * kMs);
    return 0;
}

// The process's threads as /proc tells, or -1.
long thread_count() { return utest_file_figure("/proc/self/status", "Threads:"); }

int periodic_timer_overruns(unsigned history, bool clock_went_back);
int history_then_timer(unsigned history);

unsigned leaderless_history;
int run_without_leader(void*) { _exit(history_then_timer(leaderless_history)); }

// In a child: the history, then the periodic timer. With kLeaderExits the
// main thread leaves the rest to a thread of its own and exits.
int timer_after_history(unsigned history) {
    alarm(2);  // a history that hangs ends with SIGALRM, code 314
    if (!(history & kLeaderExits)) return history_then_timer(history);
    leaderless_history = history;
    if (utest_spawn_thread(run_without_leader, runner_stack + sizeof(runner_stack)) <= 0) return 28;
    __sys_exit(0);
    return 29;
}

// The process's threads when only the one running the history is left
// (a main thread that exited first may still be counted).
long alone = 1;

bool wait_threads(long n) {
    long long t0 = now(CLOCK_MONO);
    while (thread_count() != n)
        if (now(CLOCK_MONO) - t0 > 5 * kSec) return false;
    return true;
}

int history_then_timer(unsigned history) {
    bool clock_went_back = false;
    alone = thread_count();
    utest_block_signal(SIGUSR1);
    utest_block_signal(SIGUSR2);
    if (history & kSpinners) {
        for (int i = 0; i < 2; i++)
            if (utest_spawn_thread(spinner, spinner_stacks[i] + sizeof(spinner_stacks[i])) <= 0) return 10;
    }
    if (history & kThreadTimer) {
        sigevent_u ev = {};
        ev.value = 5;
        ev.signo = SIGUSR2;
        int id = -1;
        if (__sys_timer_create(CLOCK_THREAD, &ev, &id)) return 11;
        ts64 setting[2] = {{0, 0}, ts64_of(50 * kMs)};
        if (__sys_timer_settime64(id, 0, setting, nullptr)) return 12;
        long long t0 = now(CLOCK_MONO);
        while (!signal_is_pending(SIGUSR2))
            if (now(CLOCK_MONO) - t0 > 5 * kSec) return 13;
        int info[32];
        if (take_signal(SIGUSR2, info) != SIGUSR2) return 14;
        if (__sys_timer_delete(id)) return 15;
    }
    if (history & kProcessSleep) {
        ts64 t = ts64_of(150 * kMs);
        long long p0 = now(CLOCK_PROC);
        long r = __sys_clock_nanosleep_time64(CLOCK_PROC, 0, &t, nullptr);
        if (r || now(CLOCK_PROC) - p0 < 150 * kMs) return 16;
    }
    if (history & kSpinnersExit) {
        long long before = now(CLOCK_PROC);
        spinners_stop = 1;
        ts64 t = ts64_of(20 * kMs);
        __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &t, nullptr);
        long threads = thread_count();
        long long after = now(CLOCK_PROC);
        printf("# the spinners exited (%ld thread left): process CPU clock %lld ms, then %lld ms\n", threads,
               before / kMs, after / kMs);
        if (threads != alone) return 23;
        // The clock counts the time of threads that have gone.
        clock_went_back = after < before;
    }
    if (history & kManyThreads) {
        long before = thread_count();
        long long p0 = now(CLOCK_PROC);
        for (auto& st : many_stacks)
            if (utest_spawn_thread(short_lived, st + sizeof(st)) <= 0) return 24;
        if (!wait_threads(before)) return 25;
        clock_went_back |= now(CLOCK_PROC) - p0 < 12 * 3 * kMs;
    }
    if (history & kExec) {
        // The other threads go with the old program; the process's CPU
        // time stays.
        if (history & kSpinners) spin_on(CLOCK_MONO, 30 * kMs);
        char env[64];
        snprintf(env, sizeof(env), "%s=%u %lld", kAfterExec, history, now(CLOCK_PROC));
        char* argv[] = {(char*)utest_program_name(), nullptr};
        char* envp[] = {env, nullptr};
        fflush(stdout);
        execve(utest_program_name(), argv, envp);
        return 26;
    }
    return periodic_timer_overruns(history, clock_went_back);
}

// A periodic 10 ms timer on the process CPU clock whose signal stays
// blocked while this thread spends 105 ms of CPU. 0 when the overruns it
// reports match the CPU time that passed.
int periodic_timer_overruns(unsigned history, bool clock_went_back) {
    utest_block_signal(SIGUSR1);
    sigevent_u ev = {};
    ev.value = 6;
    ev.signo = SIGUSR1;
    int id = -1;
    if (__sys_timer_create(CLOCK_PROC, &ev, &id)) return 17;
    ts64 setting[2] = {ts64_of(10 * kMs), ts64_of(10 * kMs)};
    long long p_arm = now(CLOCK_PROC);
    if (__sys_timer_settime64(id, 0, setting, nullptr)) return 18;
    if (history & kExitArmed) {
        spin_on(CLOCK_THREAD, 50 * kMs);
        long long before = now(CLOCK_PROC);
        spinners_stop = 1;
        if (!wait_threads(alone)) return 27;
        clock_went_back |= now(CLOCK_PROC) < before;
        spin_on(CLOCK_THREAD, 55 * kMs);
    } else {
        spin_on(CLOCK_THREAD, 105 * kMs);
    }
    int info[32] = {};
    long long p_take = now(CLOCK_PROC);
    if (take_signal(SIGUSR1, info) != SIGUSR1) {
        ts64 cur[2] = {};
        __sys_timer_gettime64(id, cur);
        printf("# history %u: no signal after %lld ms of process CPU time; the timer's value %lld us\n", history,
               (p_take - p_arm) / kMs, ns_of(cur[1]) / 1000);
        return 19;
    }
    long over = __sys_timer_getoverrun(id);
    // Expiries at 10, 20, ... ms of process time: all but the first that
    // passed by the delivery are overruns.
    long long passed = (p_take - p_arm) / (10 * kMs);
    printf("# history %u: %lld ms of process CPU time, overrun %d (id %d, value %d), getoverrun %ld, expected %lld\n",
           history, (p_take - p_arm) / kMs, info[4], info[3], info[5], over, passed - 1);
    fflush(stdout);
    spinners_stop = 1;
    if (info[5] != 6 || info[4] != over) return 20;
    if (over < passed - 2 || over > passed) return 21;
    return clock_went_back ? 22 : 0;
}

// The program run again by a history with kExec: the rest of that
// history, whose process CPU clock must not have gone back.
UTEST_SETUP(timer_after_exec) {
    const char* e = getenv(kAfterExec);
    if (!e) return;
    char* end;
    unsigned history = (unsigned)strtoul(e, &end, 10);
    long long before = strtoll(end, nullptr, 10);
    long long after = now(CLOCK_PROC);
    printf("# history %u ran again: process CPU clock %lld ms, then %lld ms\n", history, before / kMs, after / kMs);
    alone = 1;
    _exit(periodic_timer_overruns(history, after < before));
}

int in_child(int (*fn)(unsigned), unsigned arg) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 300 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}
}  // namespace

// Every combination of the first four steps. Failed while an exited
// thread's run time was lost to the process's totals (history 11: code
// 22, the process clock went back by the spinners' time; 13 and 15: with the
// group accumulator of the sleep ahead of the totals the re-armed timer's
// clock stood still and reported overrun 0, code 21).
UTEST(cpu_timers, periodic_process_timer_overruns_after_any_history) {
    // A sleep on the process clock needs the spinners to end.
    static const unsigned histories[] = {0, 1, 2, 3, 5, 7, 9, 11, 13, 15};
    for (unsigned h : histories) {
        int r = in_child(timer_after_history, h);
        if (r) printf("# history %u: failed with %d\n", h, r);
        CHECK(r == 0);
    }
}

// Threads that come and go in other ways: many short-lived ones, spinners
// that exit while the timer runs, a main thread that exits first, and the
// program run again (from the main thread, or from another one once the
// main thread has gone). Failed while an exited thread's run time was lost
// to the process's totals (135: code 21; the others: code 22).
UTEST(cpu_timers, periodic_process_timer_overruns_after_threads_went) {
    static const unsigned histories[] = {17, 33, 35, 75, 79, 97, 129, 135, 193};
    for (unsigned h : histories) {
        int r = in_child(timer_after_history, h);
        if (r) printf("# history %u: failed with %d\n", h, r);
        CHECK(r == 0);
    }
}

// A timer on another process's CPU clock counts that process's time: the
// other process's two threads spin and exit while this one's periodic
// 10 ms timer on it runs; the timer reports the intervals of 105 ms of the
// other's time as overruns, and the other's clock never goes back. The
// clock went back while the exited threads' run time was lost to the
// other's totals.
UTEST(cpu_timers, periodic_timer_on_another_process_clock) {
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 2; i++) utest_spawn_thread(spinner, spinner_stacks[i] + sizeof(spinner_stacks[i]));
        write(ready[1], "x", 1);
        spin_on(CLOCK_MONO, 60 * kMs);
        spinners_stop = 1;
        wait_threads(1);
        spin_on(CLOCK_MONO, 20 * kSec);  // until killed
        _exit(0);
    }
    REQUIRE(pid > 0);
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    const int other = (int)((~(unsigned)pid << 3) | CLOCK_PROC);  // its process run-time clock
    utest_block_signal(SIGUSR1);
    sigevent_u ev = {};
    ev.value = 7;
    ev.signo = SIGUSR1;
    int id = -1;
    REQUIRE(__sys_timer_create(other, &ev, &id) == 0);
    ts64 setting[2] = {ts64_of(10 * kMs), ts64_of(10 * kMs)};
    long long p_arm = now(other);
    REQUIRE(__sys_timer_settime64(id, 0, setting, nullptr) == 0);
    long long seen = p_arm, least_step = 0;
    for (long long t0 = now(CLOCK_MONO); seen - p_arm < 105 * kMs && now(CLOCK_MONO) - t0 < 5 * kSec;) {
        ts64 t = ts64_of(kMs);
        __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &t, nullptr);
        long long cur = now(other);
        if (cur - seen < least_step) least_step = cur - seen;
        seen = cur;
    }
    int info[32] = {};
    long long p_take = now(other);
    CHECK(take_signal(SIGUSR1, info) == SIGUSR1);
    long over = __sys_timer_getoverrun(id);
    long long passed = (p_take - p_arm) / (10 * kMs);
    printf("# %lld ms of the other's CPU time: overrun %d (value %d), getoverrun %ld, expected %lld; least step %lld us\n",
           (p_take - p_arm) / kMs, info[4], info[5], over, passed - 1, least_step / 1000);
    CHECK(least_step == 0);
    CHECK(info[5] == 7 && info[4] == over);
    CHECK(over >= passed - 2 && over <= passed);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---- timer slack ----

namespace {
constexpr int PR_SET_TIMERSLACK = 29, PR_GET_TIMERSLACK = 30;
struct sched_param_u {
    int prio;
};

int slack_as(unsigned) {
    long before = __sys_process_control(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    long set = __sys_process_control(PR_SET_TIMERSLACK, 777, 0, 0, 0);
    long after = __sys_process_control(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    printf("# slack %ld, set 777 gives %ld, then %ld\n", before, set, after);
    fflush(stdout);
    return set == 0 && after == before ? 0 : 1;
}

int fifo_slack(unsigned policy) {
    sched_param_u p = {10};
    if (__sys_sched_setscheduler(0, (int)policy, &p)) return 2;
    return slack_as(policy);
}

int deadline_slack(unsigned) {
    sched_attr_record a = {};
    a.size = sizeof(a);
    a.policy = 6;
    a.runtime = 10 * kMs;
    a.deadline = a.period = 100 * kMs;
    if (__sys_sched_setattr(0, &a, 0)) return 2;
    return slack_as(6);
}

int normal_slack(unsigned) {
    long set = __sys_process_control(PR_SET_TIMERSLACK, 777, 0, 0, 0);
    long after = __sys_process_control(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    long reset = __sys_process_control(PR_SET_TIMERSLACK, 0, 0, 0, 0);
    long back = __sys_process_control(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    printf("# normal task: 777 gives %ld/%ld, 0 gives %ld/%ld\n", set, after, reset, back);
    fflush(stdout);
    return set == 0 && after == 777 && reset == 0 && back == 50000 ? 0 : 1;
}
}  // namespace

// FIFO, round-robin and deadline tasks keep their slack (0); setting it
// answered 0 and the slack read 777 afterwards.
UTEST(timer_slack, real_time_and_deadline_tasks_keep_theirs) {
    CHECK(in_child(normal_slack, 0) == 0);
    CHECK(in_child(fifo_slack, 1) == 0);
    CHECK(in_child(fifo_slack, 2) == 0);
    CHECK(in_child(deadline_slack, 0) == 0);
}

// ---- fair shares by nice value ----

namespace {
// The weight of a nice value (-20 .. 19): 1024 at 0, each step about 25 %.
const long kWeight[40] = {88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
                          9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
                          1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
                          110,   87,    70,    56,    45,    36,    29,    23,    18,    15};

// Processes at the given nice values spin side by side for `ns` of
// wall time from one start; each one's CPU time goes in cpu[].
bool share_round(const int* nices, int n, long long ns, long long* cpu) {
    int go[8][2], res[8][2];
    pid_t pids[8];
    fflush(stdout);
    for (int i = 0; i < n; i++) {
        if (pipe(go[i]) || pipe(res[i])) return false;
        pids[i] = fork();
        if (pids[i] == 0) {
            __sys_setpriority(0, 0, nices[i]);
            long long until = 0;
            if (read(go[i][0], &until, 8) != 8) _exit(1);
            while (now(CLOCK_MONO) < until) {
            }
            long long used = now(CLOCK_THREAD);
            write(res[i][1], &used, 8);
            _exit(0);
        }
    }
    ts64 settle = ts64_of(5 * kMs);
    __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &settle, nullptr);
    long long until = now(CLOCK_MONO) + ns;
    for (int i = 0; i < n; i++) write(go[i][1], &until, 8);
    bool ok = true;
    for (int i = 0; i < n; i++) {
        ok = ok && read(res[i][0], &cpu[i], 8) == 8;
        waitpid(pids[i], nullptr, 0);
        close(go[i][0]);
        close(go[i][1]);
        close(res[i][0]);
        close(res[i][1]);
    }
    return ok;
}
}  // namespace

// Spinning processes share the processor in proportion to the weights of
// their nice values, within two points of the whole.
UTEST(sched_shares, nice_values_share_by_weight) {
    static const int cases[][4] = {{2, 0, 0}, {2, 0, 1}, {2, 0, 5}, {2, 0, 10}, {2, -5, 0},
                                   {2, 0, 19}, {3, 0, 5, 10}, {3, 0, 0, 2}};
    for (auto& c : cases) {
        int n = c[0];
        const int* nices = &c[1];
        long long cpu[3] = {};
        REQUIRE(share_round(nices, n, 400 * kMs, cpu));
        long long total = 0;
        long wsum = 0;
        for (int i = 0; i < n; i++) {
            total += cpu[i];
            wsum += kWeight[nices[i] + 20];
        }
        for (int i = 0; i < n; i++) {
            // Thousandths of the whole.
            long long got = cpu[i] * 1000 / total, want = (long long)kWeight[nices[i] + 20] * 1000 / wsum;
            long long off = got - want;
            bool ok = off >= -20 && off <= 20;
            printf("# nice %3d among %d: %lld ms of %lld, share %lld/1000, weight share %lld/1000%s\n", nices[i], n,
                   cpu[i] / kMs, total / kMs, got, want, ok ? "" : " WRONG");
            CHECK(ok);
        }
        CHECK(total > 380 * kMs);  // the spinners had the processor
    }
}

// ---- the per-user limit of pending signals ----

namespace {
constexpr int kRlimitSigpending = 11, kSigRt = 34;

struct rlimit_u {
    unsigned long cur, max;
};

// A process of user `uid` with a pending-signal limit of 8 and every
// real-time signal blocked; on a word from cmd it takes every pending
// signal and answers how many through ans, then waits for the next word.
pid_t limited_process(unsigned uid, int cmd[2], int ans[2]) {
    if (pipe(cmd) || pipe(ans)) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid) return pid;
    rlimit_u r = {8, 8};
    __sys_setrlimit(kRlimitSigpending, &r);
    sigset_t all;
    sigemptyset(&all);
    for (int s = kSigRt; s <= 64; s++) sigaddset(&all, s);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    if (__sys_setuid(uid)) _exit(1);
    int ready = 1;
    write(ans[1], &ready, 4);
    for (;;) {
        int word;
        if (read(cmd[0], &word, 4) != 4) _exit(0);
        int taken = 0;
        ts64 zero = {0, 0};
        while (__sys_sigtimedwait_time64(&all, nullptr, &zero, 8) > 0) taken++;
        write(ans[1], &taken, 4);
    }
}

int queue_to(pid_t pid) {
    int info[32] = {};
    info[0] = kSigRt;
    info[2] = -1;  // queued by a program
    return (int)__sys_sigqueue_info(pid, kSigRt, info);
}

// How many of `n` signals a process accepted before the first refusal
// (which must be -EAGAIN).
int queue_many(pid_t pid, int n) {
    for (int i = 0; i < n; i++) {
        int r = queue_to(pid);
        if (r == -EAGAIN) return i;
        if (r) return -100 + r;
    }
    return n;
}

int ask(int cmd[2], int ans[2]) {
    int word = 1, taken = -1;
    write(cmd[1], &word, 4);
    return read(ans[0], &taken, 4) == 4 ? taken : -1;
}
}  // namespace

// Two processes of one user with a limit of 8 share it: 5 queued to the
// first leave 3 for the second; a process of another user has its own 8;
// what the first takes off its queue the second may have again.
UTEST(sigpending_limit, counted_per_user_across_processes) {
    int cmd[3][2], ans[3][2];
    pid_t a = limited_process(4242, cmd[0], ans[0]);
    pid_t b = limited_process(4242, cmd[1], ans[1]);
    pid_t c = limited_process(4243, cmd[2], ans[2]);
    REQUIRE(a > 0 && b > 0 && c > 0);
    int ready;
    for (int i = 0; i < 3; i++) REQUIRE(read(ans[i][0], &ready, 4) == 4);
    int qa = queue_many(a, 5), qb = queue_many(b, 5), qc = queue_many(c, 10);
    char path[40], status[2048];
    snprintf(path, sizeof(path), "/proc/%d/status", b);
    long got = utest_read_file(path, status, sizeof(status));
    const char* sigq = got > 0 ? strstr(status, "SigQ:\t") : nullptr;
    printf("# queued: %d to the first, %d to the second, %d to the other user's; %.12s\n", qa, qb, qc,
           sigq ? sigq : "(no SigQ)");
    CHECK(qa == 5 && qb == 3 && qc == 8);
    CHECK(sigq && !strncmp(sigq, "SigQ:\t8/8\n", 10));
    int ta = ask(cmd[0], ans[0]);
    int qb2 = queue_many(b, 10);
    int tb = ask(cmd[1], ans[1]), tc = ask(cmd[2], ans[2]);
    printf("# the first took %d; then the second accepted %d more; taken %d and %d\n", ta, qb2, tb, tc);
    CHECK(ta == 5 && qb2 == 5 && tb == 8 && tc == 8);
    pid_t all[3] = {a, b, c};
    for (pid_t p : all) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    for (int i = 0; i < 3; i++) {
        close(cmd[i][1]);
        close(ans[i][0]);
    }
}

// ---- stop and continue rounds of a process group ----

namespace {
char proc_state(pid_t pid) {
    char path[40], text[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, text, sizeof(text)) <= 0) return '?';
    const char* close_paren = strrchr(text, ')');
    return close_paren ? close_paren[2] : '?';
}
}  // namespace

// Three processes in a group of their own: each SIGSTOP to the group gives
// one stopped report per member (and none more), each SIGCONT one
// continued report; a second stop of a stopped group and a continue of a
// running one report nothing; SIGKILL ends them with their signal.
UTEST(job_control, group_stop_and_continue_rounds) {
    pid_t pids[3];
    fflush(stdout);
    for (int i = 0; i < 3; i++) {
        pids[i] = fork();
        if (pids[i] == 0) {
            setpgid(0, i ? pids[0] : 0);
            for (;;) {
                ts64 t = ts64_of(kMs);
                __sys_clock_nanosleep_time64(CLOCK_MONO, 0, &t, nullptr);
            }
        }
        REQUIRE(pids[i] > 0);
        setpgid(pids[i], pids[0]);
    }
    pid_t group = pids[0];
    int bad = 0;
    for (int round = 0; round < 4; round++) {
        REQUIRE(kill(-group, SIGSTOP) == 0);
        if (round == 2) kill(-group, SIGSTOP);  // again, while stopped
        for (pid_t p : pids) {
            int st = 0;
            pid_t w = waitpid(p, &st, WUNTRACED);
            if (w != p || !WIFSTOPPED(st) || WSTOPSIG(st) != SIGSTOP || proc_state(p) != 'T') bad++;
        }
        int st = 0;
        if (waitpid(-group, &st, WUNTRACED | WCONTINUED | WNOHANG) != 0) bad++;
        REQUIRE(kill(-group, SIGCONT) == 0);
        for (pid_t p : pids) {
            int st2 = 0;
            pid_t w = waitpid(p, &st2, WCONTINUED);
            if (w != p || !WIFCONTINUED(st2)) bad++;
        }
        if (round == 1) kill(-group, SIGCONT);  // again, while running
        if (waitpid(-group, &st, WUNTRACED | WCONTINUED | WNOHANG) != 0) bad++;
        for (pid_t p : pids)
            if (proc_state(p) == 'T') bad++;
        printf("# round %d: %d wrong reports so far\n", round, bad);
    }
    REQUIRE(kill(-group, SIGKILL) == 0);
    for (pid_t p : pids) {
        int st = 0;
        if (waitpid(p, &st, 0) != p || !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) bad++;
    }
    CHECK(bad == 0);
}

// ---- the kernel log device with hostile sizes ----

namespace {
int kmsg_open() {
    int fd = open("/dev/kmsg", O_RDWR | O_NONBLOCK);
    if (fd >= 0) lseek(fd, 0, SEEK_END);
    return fd;
}
}  // namespace

// Writes: 0 and 1024 bytes are taken whole, 1025, 4096 and 2^31 - 1 are
// refused with -EINVAL, a buffer that runs into unmapped memory with
// -EFAULT. Reads: a buffer shorter than the record (0, 1, one byte short)
// gives -EINVAL and loses that record; an exact one reads the record
// whole; a read into an unmapped address faults; an empty log reads
// -EAGAIN.
UTEST(kmsg, hostile_sizes) {
    // The last page of a mapping, and nothing after it.
    unsigned long page = (unsigned long)__sys_mmap(0, 8192, 3, 0x22, -1, 0);
    REQUIRE(page < 0xfffff000ul);
    REQUIRE(__sys_munmap(page + 4096, 4096) == 0);
    // Two openers at the same place: the first reads every record whole
    // and so tells each one's length; the second reads them with hostile
    // buffers.
    int whole = kmsg_open(), hostile = kmsg_open();
    REQUIRE(whole >= 0 && hostile >= 0);
    char line[2048];
    CHECK(__sys_read(hostile, line, sizeof(line)) == -EAGAIN);
    const char* texts[] = {"first", "second", "third", "fourth", "fifth"};
    long len[5] = {};
    for (int i = 0; i < 5; i++) {
        char msg[64];
        snprintf(msg, sizeof(msg), "<12>kmsg-size: %s\n", texts[i]);
        CHECK(__sys_write(whole, msg, strlen(msg)) == (long)strlen(msg));
    }
    for (int i = 0; i < 5; i++) {
        len[i] = __sys_read(whole, line, sizeof(line));
        REQUIRE(len[i] > 0);
        line[len[i]] = 0;
        // Record lines are "12,<seq>,<usec>,-;<text>\n".
        char want[64];
        snprintf(want, sizeof(want), ",-;kmsg-size: %s\n", texts[i]);
        const char* tail = strstr(line, ",-;");
        CHECK(!strncmp(line, "12,", 3) && tail && !strcmp(tail, want));
    }
    CHECK(__sys_read(hostile, line, 0) == -EINVAL);           // loses "first"
    CHECK(__sys_read(hostile, line, 1) == -EINVAL);           // loses "second"
    CHECK(__sys_read(hostile, line, len[2] - 1) == -EINVAL);  // one byte short: loses "third"
    long n = __sys_read(hostile, line, len[3]);               // exactly "fourth"
    CHECK(n == len[3]);
    if (n > 0) {
        line[n] = 0;
        CHECK(strstr(line, ";kmsg-size: fourth\n") != nullptr);
    }
    CHECK(__sys_read(hostile, (char*)page + 4096, sizeof(line)) == -EFAULT);  // loses "fifth"
    CHECK(__sys_read(hostile, line, sizeof(line)) == -EAGAIN);
    close(whole);
    close(hostile);
    int fd = kmsg_open();
    REQUIRE(fd >= 0);
    CHECK(__sys_write(fd, "", 0) == 0);
    static char big[4096];
    memset(big, 'a', sizeof(big));
    memcpy(big, "<12>", 4);
    big[1023] = '\n';
    CHECK(__sys_write(fd, big, 1024) == 1024);
    CHECK(__sys_write(fd, big, 1025) == -EINVAL);
    CHECK(__sys_write(fd, big, 4096) == -EINVAL);
    CHECK(__sys_write(fd, big, 0x7fffffff) == -EINVAL);
    char* edge = (char*)page + 4096 - 10;
    memcpy(edge, "<12>edge..", 10);
    CHECK(__sys_write(fd, edge, 20) == -EFAULT);
    close(fd);

    __sys_munmap(page, 4096);
}

// Past an opener's rate (ten writes in five seconds) a write is discarded
// whole and reads nothing from its buffer: an unmapped one answers its full
// length, as a readable one does; closing the opener reports the two lines
// suppressed. The faulting write answered -EFAULT while the buffer was
// copied before the rate was looked at.
UTEST(kmsg, write_over_the_rate_reads_no_buffer) {
    unsigned long page = (unsigned long)__sys_mmap(0, 4096, 3, 0x22, -1, 0);
    REQUIRE(page < 0xfffff000ul);
    REQUIRE(__sys_munmap(page, 4096) == 0);
    int fd = kmsg_open();
    REQUIRE(fd >= 0);
    for (int i = 0; i < 10; i++) CHECK(__sys_write(fd, "<12>kmsg-rate: within\n", 22) == 22);
    CHECK(__sys_write(fd, (const char*)page, 30) == 30);
    CHECK(__sys_write(fd, "<12>kmsg-rate: over\n", 20) == 20);
    close(fd);
    CHECK(utest_log_count("kmsg-rate: within") == 10);
    CHECK(!utest_log_contains("kmsg-rate: over"));
    CHECK(utest_log_contains("] printk: waits_sched: 2 output lines suppressed due to ratelimiting\n"));
}
