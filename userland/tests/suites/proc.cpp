// Processes and signals as a program sees them: fork and the wait
// statuses, exec, handlers, masks, stops and continues, process groups
// and sessions, orphans, alarms and sleeps.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
volatile int caught_signal, caught_count;
void on_signal(int sig) {
    caught_signal = sig;
    caught_count = caught_count + 1;
}

}  // namespace

// A new process numbers its timers from 0; a periodic timer whose signal
// waits, blocked, counts the periods it missed, reported when the signal
// is taken and by timer_getoverrun.
UTEST(proc, posix_timer_ids_and_overruns) {
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        int id0 = -1, id1 = -1;
        if (__sys_timer_create(1, 0, &id0) < 0 || __sys_timer_create(1, 0, &id1) < 0) _exit(10);
        if (id0 != 0 || id1 != 1) _exit(11);
        sigset_t m;
        sigemptyset(&m);
        sigaddset(&m, SIGALRM);
        sigprocmask(SIG_BLOCK, &m, nullptr);
        int its[4] = {0, 1000000, 0, 1000000};  // every 1 ms from 1 ms (32-bit layout)
        if (__sys_timer_settime(id0, 0, its, 0) < 0) _exit(12);
        struct timespec d = {0, 0, 8000000};
        nanosleep(&d, nullptr);
        int info[32] = {};
        int now[2] = {0, 0};
        if (__sys_sigtimedwait(&m, info, now, 8) != SIGALRM) _exit(13);
        if (info[3] != id0 || info[4] < 4) _exit(14);
        if (__sys_timer_getoverrun(id0) != info[4]) _exit(15);
        _exit(0);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# child status %#x\n", status);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(proc, fork_and_exit_status) {
    static const int codes[] = {0, 1, 42, 255};
    for (int code : codes) {
        pid_t pid = fork();
        if (pid == 0) _exit(code);
        REQUIRE(pid > 0);
        int st;
        CHECK(waitpid(pid, &st, 0) == pid);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == code);
    }
    int st;
    CHECK_ERR(waitpid(-1, &st, 0), ECHILD);
}

UTEST(proc, child_sees_its_parent) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) _exit(getppid() == parent && getpid() != parent ? 0 : 1);
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

UTEST(proc, killed_by_signal) {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    CHECK(kill(pid, SIGTERM) == 0);
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    CHECK_ERR(kill(pid, 0), ESRCH);
}

UTEST(proc, wnohang_before_the_child_ends) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        read(p[0], &c, 1);
        _exit(3);
    }
    int st;
    CHECK(waitpid(pid, &st, WNOHANG) == 0);
    write(p[1], "x", 1);
    CHECK(waitpid(pid, &st, 0) == pid && WEXITSTATUS(st) == 3);
}

UTEST(proc, exec_replaces_the_program) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {(char*)"false", nullptr};
        char* envp[] = {nullptr};
        execve("/bin/false", argv, envp);
        _exit(99);
    }
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    char* argv[] = {(char*)"x", nullptr};
    CHECK_ERR(execve("/nonexistent", argv, argv + 1), ENOENT);
    CHECK_ERR(execve("/", argv, argv + 1), EACCES);
}

UTEST(proc, handler_runs_and_returns) {
    caught_signal = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    REQUIRE(sigaction(SIGUSR1, &sa, nullptr) == 0);
    CHECK(raise(SIGUSR1) == 0);
    CHECK(caught_signal == SIGUSR1);
    struct sigaction old;
    CHECK(sigaction(SIGUSR1, nullptr, &old) == 0 && old.sa_handler == on_signal);
    CHECK_ERR(sigaction(SIGKILL, &sa, nullptr), EINVAL);
    CHECK_ERR(sigaction(0, &sa, nullptr), EINVAL);
}

UTEST(proc, blocked_signal_waits_until_unblocked) {
    caught_count = 0;
    signal(SIGUSR2, on_signal);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    REQUIRE(sigprocmask(SIG_BLOCK, &set, &old) == 0);
    raise(SIGUSR2);
    raise(SIGUSR2);  // a standard signal is pending only once
    CHECK(caught_count == 0);
    sigset_t now;
    CHECK(sigprocmask(SIG_SETMASK, nullptr, &now) == 0 && sigismember(&now, SIGUSR2) == 1);
    CHECK(sigprocmask(SIG_SETMASK, &old, nullptr) == 0);
    CHECK(caught_count == 1);
}

UTEST(proc, ignored_signal_is_dropped) {
    signal(SIGUSR1, SIG_IGN);
    CHECK(raise(SIGUSR1) == 0);
    signal(SIGUSR1, SIG_DFL);
}

namespace {
void group_signal_from_timer(int) { kill(0, SIGUSR1); }
}  // namespace

// A signal sent to the process group while a fork is under way reaches
// the child as well, and the child takes it on its first return to user
// mode: a signal that a system call's return leaves pending, unblocked and
// untaken is the fault.  A sender signals the group from a fast timer
// while the group's leader forks again and again.
UTEST(proc, signal_recalc_after_fork) {
    pid_t leader = fork();
    REQUIRE(leader >= 0);
    if (leader == 0) {
        setpgid(0, 0);
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR1, &sa, nullptr)) _exit(10);
        // Many pages make each fork's copy long, and so its window wide.
        static char wide[4 << 20];
        for (size_t i = 0; i < sizeof(wide); i += 4096) wide[i] = 1;
        // The sender signals the group from a fast interval timer's
        // handler: its wake-ups preempt the leader anywhere, inside forks
        // too.
        pid_t sender = fork();
        if (sender == 0) {
            signal(SIGALRM, group_signal_from_timer);
            long every[4] = {0, 70, 0, 70};  // interval, then first expiry (us)
            __sys_setitimer(0, every, nullptr);
            for (;;) pause();
        }
        int bad = 0;
        for (int i = 0; i < 1000 && !bad; i++) {
            pid_t c = fork();
            if (c == 0) {
                // The status file shows pending signals whether blocked or
                // not; reading it is itself a return to user mode.
                int base = caught_count;
                char st[1024];
                long n = utest_read_file("/proc/self/status", st, sizeof(st) - 1);
                st[n > 0 ? n : 0] = 0;
                // A signal to the group waits in the shared set (ShdPnd),
                // one to this thread alone in its own (SigPnd).
                const char* pnd = strstr(st, "SigPnd:");
                const char* shd = strstr(st, "ShdPnd:");
                unsigned long long bits = (pnd ? strtoull(pnd + 7, nullptr, 16) : 0) |
                                          (shd ? strtoull(shd + 7, nullptr, 16) : 0);
                _exit((bits & (1ull << (SIGUSR1 - 1))) && caught_count == base ? 1 : 0);
            }
            if (c < 0) {
                bad = 2;
                break;
            }
            int st;
            if (waitpid(c, &st, 0) != c || !WIFEXITED(st)) bad = 3;
            else if (WEXITSTATUS(st)) bad = 1;
        }
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
        _exit(bad);
    }
    int st;
    REQUIRE(waitpid(leader, &st, 0) == leader);
    CHECK(WIFEXITED(st));
    if (WEXITSTATUS(st)) printf("# fork under signals: status %d\n", WEXITSTATUS(st));
    CHECK(WEXITSTATUS(st) == 0);
}

namespace {
// Spins in user mode, making no system call, until a signal was taken or
// the budget is spent: a signal left pending there is taken late.
bool caught_while_spinning(int base) {
    for (volatile long i = 0; i < 20000000 && caught_count == base; i = i + 1) {
    }
    return caught_count != base;
}

// Where a signal meets fork's return: sent by a vfork child before its
// parent resumes, by a forked child to its parent (the parent then in
// user mode), by the parent to a child that has not run yet, and by a
// child to its whole group.  In each the signal is taken before the
// receiver's next system call.
enum class fork_point { vfork_parent, parent_from_child, child_before_first_run, group_from_child };

int fork_signal_round(fork_point at) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    if (sigaction(SIGUSR1, &sa, nullptr)) return 10;
    int base = caught_count;
    pid_t c;
    switch (at) {
    case fork_point::vfork_parent:
        c = (pid_t)__sys_vfork();
        if (c == 0) {
            kill(getppid(), SIGUSR1);
            _exit(0);
        }
        if (caught_count == base) return 1;  // checked before any system call
        break;
    case fork_point::parent_from_child:
    case fork_point::group_from_child:
        c = fork();
        if (c == 0) {
            kill(at == fork_point::group_from_child ? 0 : getppid(), SIGUSR1);
            _exit(at == fork_point::group_from_child && caught_count == base ? 3 : 0);
        }
        if (!caught_while_spinning(base)) return 2;
        break;
    case fork_point::child_before_first_run: {
        // Whether the signal was sent before the child's first instruction
        // is only known through memory both share: when the child ran
        // first, the round tells nothing.
        long m = __sys_mmap(nullptr, 4096, 3, 0x21 /* shared, anonymous */, -1, 0);
        if ((unsigned long)m >= (unsigned long)-4095) return 11;
        volatile int* sent = (volatile int*)m;
        c = fork();
        if (c == 0) _exit(*sent && caught_count == base ? 4 : 0);
        kill(c, SIGUSR1);
        *sent = 1;
        break;
    }
    }
    int st = 0;
    if (c < 0 || waitpid(c, &st, 0) != c || !WIFEXITED(st)) return 5;
    return WEXITSTATUS(st);
}
}  // namespace

// A signal sent at each point of fork's return is taken at once.
UTEST(proc, signal_at_each_point_of_fork_return) {
    static const struct {
        const char* name;
        fork_point at;
    } points[] = {{"vfork parent", fork_point::vfork_parent},
                  {"parent from child", fork_point::parent_from_child},
                  {"child before its first run", fork_point::child_before_first_run},
                  {"group from child", fork_point::group_from_child}};
    for (const auto& p : points) {
        int late = 0;
        for (int round = 0; round < 50 && !late; round++) {
            pid_t leader = fork();
            if (leader == 0) {
                setpgid(0, 0);
                _exit(fork_signal_round(p.at));
            }
            int st = 0;
            late = waitpid(leader, &st, 0) == leader && WIFEXITED(st) ? WEXITSTATUS(st) : 99;
        }
        if (late) printf("# %s: step %d\n", p.name, late);
        CHECK(late == 0);
    }
}

namespace {
// The user's queued-signal count from the status file's "SigQ:" line, or -1.
long status_queued_signals() {
    char st[2048];
    long n = utest_read_file("/proc/self/status", st, sizeof(st) - 1);
    st[n > 0 ? n : 0] = 0;
    const char* q = strstr(st, "SigQ:");
    return q ? strtol(q + 5, nullptr, 10) : -1;
}
}  // namespace

// Reading the status file shows the queued signals without queueing any:
// the count stays, and real-time signals can still be queued after many
// reads.
UTEST(proc, status_shows_queued_signals_without_charging) {
    long first = status_queued_signals();
    REQUIRE(first >= 0);
    for (int i = 0; i < 700; i++) status_queued_signals();
    CHECK(status_queued_signals() == first);
    sigset_t m, old;
    sigemptyset(&m);
    sigaddset(&m, 40);
    sigprocmask(SIG_BLOCK, &m, &old);
    CHECK(kill(getpid(), 40) == 0);
    CHECK(status_queued_signals() == first + 1);
    signal(40, SIG_IGN);  // drops the queued one
    CHECK(status_queued_signals() == first);
    signal(40, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

UTEST(proc, sigchld_when_a_child_ends) {
    caught_signal = 0;
    signal(SIGCHLD, on_signal);
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(caught_signal == SIGCHLD);
}

UTEST(proc, stop_and_continue_are_reported) {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    int st;
    CHECK(kill(pid, SIGSTOP) == 0);
    CHECK(waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
    CHECK(kill(pid, SIGCONT) == 0);
    CHECK(waitpid(pid, &st, WCONTINUED) == pid && WIFCONTINUED(st));
    kill(pid, SIGKILL);
    CHECK(waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

UTEST(proc, process_groups) {
    pid_t me = getpid();
    CHECK(getpgrp() == me);  // the runner made each case a group
    pid_t pid = fork();
    if (pid == 0) {
        if (setpgid(0, 0) < 0) _exit(1);
        for (;;) pause();
    }
    setpgid(pid, pid);  // as a shell does, whichever side runs first
    CHECK(getpgid(pid) == pid);
    CHECK(kill(-pid, SIGTERM) == 0);  // the whole group
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFSIGNALED(st));
    CHECK_ERR(setpgid(-1, 0), EINVAL);
    CHECK_ERR(getpgid(0x7ffffff), ESRCH);
}

UTEST(proc, new_session) {
    CHECK_ERR(setsid(), EPERM);  // a group leader cannot start a session
    pid_t pid = fork();
    if (pid == 0) {
        pid_t sid = setsid();
        _exit(sid == getpid() && getsid(0) == sid && getpgrp() == sid ? 0 : 1);
    }
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

namespace {
// The pid records in use (their cache, or the cache it shares).
long pid_records() {
    char buf[32];
    if (utest_read_file("/sys/kernel/slab/pid/objects", buf, sizeof buf) <= 0) return -1;
    return strtol(buf, nullptr, 10);
}

// Waits for a child: its exit status, or -1.
int reaped(pid_t pid) {
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One round of group and session changes: a child that leads a group of
// its own, one that starts a session, and a group that outlives its
// leader until its last member moves out (the leader's pid record goes
// then).  Each child's status: 0 when its calls did what they should.
void group_round(int* statuses) {
    pid_t a = fork();
    if (a == 0) _exit(setpgid(0, 0) == 0 && getpgrp() == getpid() ? 0 : 1);
    statuses[0] = reaped(a);
    pid_t b = fork();
    if (b == 0) _exit(setsid() == getpid() ? 0 : 1);
    statuses[1] = reaped(b);
    int go[2];
    if (pipe(go) < 0) return;
    pid_t leader = fork();
    if (leader == 0) {
        if (setpgid(0, 0) < 0) _exit(1);
        pid_t group = getpid();
        if (fork() == 0) {
            char c;
            bool joined = getpgrp() == group;
            // The leader is gone and reaped: the group's id stays in use.
            if (read(go[0], &c, 1) != 1 || getpgrp() == getpid()) _exit(2);
            _exit(joined && setpgid(0, 0) == 0 && getpgrp() == getpid() ? 0 : 3);
        }
        _exit(0);
    }
    statuses[2] = reaped(leader);
    write(go[1], "g", 1);
    close(go[0]);
    close(go[1]);
    int st;
    pid_t member = wait(&st);  // back to this process, the subreaper
    statuses[3] = member > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

// Group and session changes leave no pid record behind: the process
// group links hold no reference of their own, and a group id that no task
// uses any more is freed with its number.
UTEST(proc, group_changes_free_their_pid_records) {
    REQUIRE(__sys_process_control(36, 1, 0, 0, 0) == 0);  // the orphaned member comes back here
    long first = -1, now = -1;
    for (int round = 0; round < 8; round++) {
        int statuses[4] = {-1, -1, -1, -1};
        group_round(statuses);
        for (int s : statuses) CHECK(s == 0);
        // The records go after a grace period: the first round's are
        // let go, then each round waits for the count to come back, which
        // a leaked record never lets it do.
        if (round == 0) {
            usleep(100000);
            first = pid_records();
            continue;
        }
        for (int tries = 0; tries < 20 && (now = pid_records()) != first; tries++) usleep(10000);
    }
    REQUIRE(first > 0);
    if (now != first) printf("# %ld pid records in use after 8 rounds, %ld after the first\n", now, first);
    CHECK(now == first);
}

UTEST(proc, orphans_go_to_init) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            // Wait until the middle process is gone, then report the parent.
            while (getppid() != 1) usleep(1000);
            char c = 'o';
            write(p[1], &c, 1);
            _exit(0);
        }
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    close(p[1]);
    char c = 0;
    CHECK(read(p[0], &c, 1) == 1 && c == 'o');
}

UTEST(proc, alarm_interrupts_pause) {
    caught_signal = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGALRM, &sa, nullptr);
    long long start = utest_now_ms();
    unsigned limit = alarm(1);  // the runner's limit for the case
    CHECK(limit > 0 && limit <= 5);
    CHECK_ERR(pause(), EINTR);
    long long took = utest_now_ms() - start;
    CHECK(alarm(limit) == 0);
    CHECK(caught_signal == SIGALRM);
    CHECK(took >= 990 && took < 1500);
}

UTEST(proc, nanosleep_takes_its_time) {
    long long start = utest_now_ms();
    struct timespec ts = {0, 0, 50 * 1000 * 1000};
    CHECK(nanosleep(&ts, nullptr) == 0);
    long long took = utest_now_ms() - start;
    CHECK(took >= 50 && took < 200);
    struct timespec bad = {0, 0, 1000 * 1000 * 1000};
    CHECK_ERR(nanosleep(&bad, nullptr), EINVAL);
}

UTEST(proc, system_figures) {
    struct sysinfo si;
    REQUIRE(sysinfo(&si) == 0);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds since boot, rounded up.
    CHECK(si.uptime >= now.tv_sec && si.uptime <= now.tv_sec + 1);
    CHECK(si.mem_unit > 0 && si.totalram > 0 && si.freeram > 0 && si.freeram <= si.totalram);
    CHECK((unsigned long long)si.totalram * si.mem_unit >= 16ull << 20);
    CHECK(si.procs > 0);
}

namespace {
volatile int order[8], order_count;
void record_signal(int sig) {
    if (order_count < 8) order[order_count] = sig;
    order_count = order_count + 1;
}
}  // namespace

UTEST(proc, sigsuspend_waits_for_a_signal) {
    caught_signal = 0;
    signal(SIGUSR1, on_signal);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) {
        usleep(20000);
        kill(getppid(), SIGUSR1);
        _exit(0);
    }
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGUSR1);
    CHECK_ERR(sigsuspend(&wait_mask), EINTR);
    CHECK(caught_signal == SIGUSR1);
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    CHECK(sigismember(&now, SIGUSR1) == 1);  // the old mask is back
    int st;
    waitpid(pid, &st, 0);
}

// A signal wait judges its set (size, then address) before its time-out
// (address, then value), in both time-out layouts.
UTEST(proc, signal_wait_argument_errors_in_order) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    void* const bad = (void*)0x10;
    const int t32_bad[2] = {0, 1000000000}, t32_neg[2] = {-1, 0}, t32_zero[2] = {0, 0};
    const long long t64_bad[2] = {0, 1000000000}, t64_neg[2] = {-1, 0}, t64_zero[2] = {0, 0};
    struct row {
        const void* set;
        int size;
        const void *t32, *t64;
        long want;
    } rows[] = {
        {&m, 4, bad, bad, -EINVAL},          // the size before an unreadable time-out
        {&m, 4, t32_bad, t64_bad, -EINVAL},
        {bad, 8, t32_bad, t64_bad, -EFAULT},  // the set before a time-out out of range
        {bad, 8, bad, bad, -EFAULT},
        {&m, 8, bad, bad, -EFAULT},
        {&m, 8, t32_bad, t64_bad, -EINVAL},
        {&m, 8, t32_neg, t64_neg, -EINVAL},
        {&m, 8, t32_zero, t64_zero, -EAGAIN},
    };
    for (const row& r : rows) {
        const long a = __sys_sigtimedwait(r.set, nullptr, r.t32, r.size);
        const long b = __sys_sigtimedwait_time64(r.set, nullptr, r.t64, r.size);
        if (a != r.want || b != r.want) printf("# set %p, size %d: %ld and %ld, not %ld\n", r.set, r.size, a, b, r.want);
        CHECK(a == r.want && b == r.want);
    }
}

UTEST(proc, real_time_signals_queue_in_order) {
    constexpr int rt = 34;  // the first real-time signal
    order_count = 0;
    sigset_t set, old;
    sigemptyset(&set);
    for (int s = rt; s < rt + 3; s++) sigaddset(&set, s);
    // Each handler blocks the others, so one runs at a time (unblocked
    // together, the handlers' frames would nest and run the last first).
    struct sigaction sa = {};
    sa.sa_handler = record_signal;
    sa.sa_mask = set;
    for (int s = rt; s < rt + 3; s++) sigaction(s, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &set, &old);
    kill(getpid(), rt + 2);
    kill(getpid(), rt);
    kill(getpid(), rt);  // real-time signals queue each time
    kill(getpid(), rt + 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CHECK(order_count == 4);
    // The lowest number first, each one's instances in the order sent.
    CHECK(order[0] == rt && order[1] == rt && order[2] == rt + 1 && order[3] == rt + 2);
}

UTEST(proc, reset_handler_runs_once) {
    caught_count = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND;
    REQUIRE(sigaction(SIGUSR2, &sa, nullptr) == 0);
    raise(SIGUSR2);
    struct sigaction now;
    CHECK(sigaction(SIGUSR2, nullptr, &now) == 0 && now.sa_handler == SIG_DFL);
    CHECK(caught_count == 1);
}

// ---- pidfds: file handles, attributes and the exit record ----
UTEST(proc, pidfd_handles_attributes_and_exit_record) {
    int go[2];
    REQUIRE(pipe(go) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        _exit(read(go[0], &c, 1) == 1 ? 7 : 1);
    }
    int pfd = (int)__sys_pidfd_open(pid, 0);
    REQUIRE(pfd >= 0);
    struct {
        unsigned bytes;
        int type;
        unsigned words[4];
    } fh = {16, 0, {}};
    int mnt = -1;
    CHECK(__sys_name_to_handle_at(pfd, "", &fh, &mnt, 0x1000) == 0 && fh.bytes == 8 && fh.type == 0xfe);
    // From the pidfd file system's root, or any pidfd, back to the same inode.
    int again = (int)__sys_open_by_handle_at(-10002, &fh, O_RDONLY);
    struct stat a = {}, b = {};
    CHECK(again >= 0 && fstat(again, &a) == 0 && fstat(pfd, &b) == 0 && a.st_ino == b.st_ino);
    if (again >= 0) close(again);
    CHECK(__sys_open_by_handle_at(pfd, &fh, O_RDONLY | O_TRUNC) == -EINVAL);
    // "trusted." attributes only, kept with the pid.
    CHECK(__sys_fsetxattr(pfd, "trusted.tag", "v1", 2, 0) == 0);
    CHECK(__sys_fsetxattr(pfd, "user.tag", "v1", 2, 0) == -EOPNOTSUPP);
    char val[8] = {};
    CHECK(__sys_fgetxattr(pfd, "trusted.tag", val, 1) == -ERANGE);
    CHECK(__sys_fgetxattr(pfd, "trusted.none", val, sizeof(val)) == -ENODATA);
    char names[32] = {};
    CHECK(__sys_flistxattr(pfd, names, sizeof(names)) == 12 && !strcmp(names, "trusted.tag"));
    // The exit record outlives the process.
    struct {
        unsigned long long mask, cgroupid;
        unsigned pid, tgid, ppid, ids[8];
        int exit_code;
        unsigned core_mask, core_signal, core_code, spare;
        unsigned long long supported;
    } info;
    static_assert(sizeof(info) == 88);
    CHECK(write(go[1], "x", 1) == 1);
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid && WEXITSTATUS(st) == 7);
    struct pollfd pf = {pfd, POLLIN, 0};
    CHECK(poll(&pf, 1, 0) == 1 && pf.revents == (POLLIN | POLLHUP));
    memset(&info, 0, sizeof(info));
    info.mask = 0x1;
    CHECK(__sys_ioctl(pfd, 0xc058ff0bu, &info) == -ESRCH);
    info.mask = 0x8;
    CHECK(__sys_ioctl(pfd, 0xc058ff0bu, &info) == 0 && info.mask == 0xc && info.exit_code == (7 << 8));
    CHECK(__sys_fgetxattr(pfd, "trusted.tag", val, sizeof(val)) == 2 && !memcmp(val, "v1", 2));
    // A handle of an exited process names nothing any more.
    CHECK(__sys_open_by_handle_at(-10002, &fh, O_RDONLY) == -ESTALE);
    close(pfd);
    close(go[0]);
    close(go[1]);
}

// The new thread id goes to the child-tid address on the child's first
// return; an address the child has no memory at is its own loss, not the
// kernel's.
UTEST(proc, child_tid_store_at_a_bad_address) {
    static unsigned tid_word;
    long pid = __sys_clone(0x01000000ul | SIGCHLD, 0ul, nullptr, 0ul, &tid_word);
    if (pid == 0) _exit(tid_word == (unsigned)getpid() ? 7 : 8);
    REQUIRE(pid > 0);
    int status = 0;
    CHECK(waitpid((pid_t)pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7);
    pid = __sys_clone(0x01000000ul | SIGCHLD, 0ul, nullptr, 0ul, (void*)0x1000);
    if (pid == 0) _exit(9);
    REQUIRE(pid > 0);
    CHECK(waitpid((pid_t)pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 9);
}
