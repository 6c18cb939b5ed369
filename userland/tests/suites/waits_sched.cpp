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

int take_signal(int sig, int* info) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    return (int)__sys_sigtimedwait(&m, info, nullptr, 8);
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

// The steps a history may have, in this order.
enum : unsigned {
    kSpinners = 1,      // two threads spin beside the main one throughout
    kThreadTimer = 2,   // a one-shot 50 ms thread CPU timer, delivered and deleted
    kProcessSleep = 4,  // a 150 ms sleep on the process CPU clock
    kSpinnersExit = 8,  // the spinners exit before the periodic timer
};

// The process's threads as /proc tells, or -1.
long thread_count() { return utest_file_figure("/proc/self/status", "Threads:"); }

// In a child: the history, then a periodic 10 ms timer on the process CPU
// clock whose signal stays blocked while the main thread spends 105 ms of
// CPU. 0 when the overruns it reports match the CPU time that passed.
int timer_after_history(unsigned history) {
    bool clock_went_back = false;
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
        ts64 spec[2] = {{0, 0}, ts64_of(50 * kMs)};
        if (__sys_timer_settime64(id, 0, spec, nullptr)) return 12;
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
        if (threads != 1) return 23;
        // The clock counts the time of threads that have gone.
        clock_went_back = after < before;
    }
    sigevent_u ev = {};
    ev.value = 6;
    ev.signo = SIGUSR1;
    int id = -1;
    if (__sys_timer_create(CLOCK_PROC, &ev, &id)) return 17;
    ts64 spec[2] = {ts64_of(10 * kMs), ts64_of(10 * kMs)};
    long long p_arm = now(CLOCK_PROC);
    if (__sys_timer_settime64(id, 0, spec, nullptr)) return 18;
    spin_on(CLOCK_THREAD, 105 * kMs);
    int info[32] = {};
    long long p_take = now(CLOCK_PROC);
    if (take_signal(SIGUSR1, info) != SIGUSR1) return 19;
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

int in_child(int (*fn)(unsigned), unsigned arg) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 300 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}
}  // namespace

// Every combination of the history's steps. Failed while an exited
// thread's run time was lost to the process's totals (histories 9, 13 and
// 15: code 22, the process clock went back by the spinners' time; with the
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
    struct {
        unsigned size, policy;
        unsigned long long flags;
        int nice;
        unsigned prio;
        unsigned long long runtime, deadline, period;
        unsigned util_min, util_max;
    } a = {};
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
