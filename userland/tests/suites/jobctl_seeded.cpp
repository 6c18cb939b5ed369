// Job control and signal masks by seeded random sequences, each judged
// against a model of the state it should leave.
//
// Job control: a session leader on a pseudo-terminal with three workers
// moves them between process groups, changes the foreground group, stops
// them with every stop signal and continues them, and has them read,
// write and change the line from the background (with and without
// TOSTOP, with SIGTTIN and SIGTTOU at their default, ignored or blocked).
// Every stop and continue is collected by one of the waitpid, wait4 and
// waitid forms, chosen at random; the leader's exit then hangs the line up
// and orphans the groups, and the case (their subreaper) checks which
// workers the hang-up killed.
//
// Signal masks: random blocked masks and pending signals against the
// temporary masks of sigsuspend, ppoll, pselect6 and epoll_pwait and the
// reads of a signalfd; SA_RESTART across read, wait4 and nanosleep; the
// alternate stack; the order and the limit of queued real-time signals.
//
// Both run as root and as uid 65534, each at two seeds (printed; a
// failing seed is kept in kSeeds).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "signals.h"
#include "syscalls.h"
#include "tty_bg_calls.h"
#include "utest.h"

namespace {

constexpr unsigned kSeeds[] = {0x5eed0121u, 0x0c0ffee5u};
constexpr unsigned kNobody = 65534;
constexpr int kJobSteps = 425;
constexpr int kMaskSteps = 800;

unsigned g_rng;
unsigned rnd(unsigned n) {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return n ? g_rng % n : 0;
}

int g_fails;
int g_step;
char g_what[96];  // the step's operation, for the failure lines
// What a run met, printed at its end: stops by each stop signal,
// continues, terminal operations that stopped, failed with EIO, or went
// through, and waits by each form.
int g_stops[32], g_continues, g_op_stopped, g_op_eio, g_op_done, g_forms[7];
// A mismatch in a process that is not the case's own: printed with the
// seed and step, counted into the exit status.
#define EXPECT(cond, ...)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            ++g_fails;                                               \
            printf("# step %d (%s): %s:", g_step, g_what, #cond);     \
            printf(" " __VA_ARGS__);                                  \
            printf("\n");                                            \
        }                                                            \
    } while (0)

bool become(unsigned uid) {
    if (!uid) return true;
    return __sys_set_gid_triple(uid, uid, uid) == 0 && __sys_set_uid_triple(uid, uid, uid) == 0;
}

bool open_pty(int* master, int* slave) {
    *master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (*master < 0) return false;
    int unlock = 0, n = -1;
    if (ioctl(*master, TIOCSPTLCK, &unlock) < 0 || ioctl(*master, TIOCGPTN, &n) < 0) return false;
    char path[32];
    snprintf(path, sizeof path, "/dev/pts/%d", n);
    *slave = open(path, O_RDWR);
    return *slave >= 0;
}

// The child-state reports: siginfo words of waitid.
constexpr int kCldStopped = 5, kCldContinued = 6;
constexpr int kPAll = 0, kPPid = 1, kPPgid = 2;
constexpr int kWStopped = 2, kWContinued = 8, kWNoWait = 0x1000000;

// --- job control ---------------------------------------------------------------------------

constexpr int kWorkers = 3;
enum class Op { None, Read, Write, Call };
enum Disp { kDefault, kIgnored, kBlocked };

struct Worker {
    pid_t pid;
    pid_t pgrp;
    int cmd, res;  // leader's ends of the command and result pipes
    bool stopped;
    Op pending;
    unsigned call;
    Disp ttin, ttou;
    unsigned pending_sigs;  // blocked stop signals waiting (bit per signal)
};

struct Event {
    pid_t pid;
    int sig;  // the stop signal, or SIGCONT for a continue
};

struct JobModel {
    Worker w[kWorkers];
    pid_t leader_pgrp;
    pid_t fg;
    bool tostop;
    int slave, master;
    unsigned uid;
    Event events[16];
    int nevents;
};

void worker_loop(int cmd, int res) {
    int tty = open("/dev/tty", O_RDWR | O_NONBLOCK);
    unsigned char ready[2] = {0, (unsigned char)(tty >= 0)};
    write(res, ready, 2);
    for (;;) {
        unsigned char c[3];
        long n = read(cmd, c, 3);
        if (n == -1 && errno == EINTR) continue;
        if (n != 3) {
            // The leader is gone: wait here for whatever the hang-up brings.
            sigset_t none;
            sigemptyset(&none);
            for (;;) sigsuspend(&none);
        }
        long r = 0;
        errno = 0;
        if (c[0] == 'R') {
            char b;
            r = read(tty, &b, 1);
        } else if (c[0] == 'W') {
            r = write(tty, "x", 1);
        } else if (c[0] == 'T') {
            r = tty_bg_call_run(tty, tty_bg_calls[c[1]]);
        } else if (c[0] == 'D') {
            // The new disposition first (ignoring drops a waiting stop
            // signal), the answer, then the unblocking that lets a waiting
            // one act.
            sigset_t m;
            sigemptyset(&m);
            sigaddset(&m, c[1]);
            signal(c[1], c[2] == kIgnored ? SIG_IGN : SIG_DFL);
            unsigned char out[2] = {0, 0};
            write(res, out, 2);
            sigprocmask(c[2] == kBlocked ? SIG_BLOCK : SIG_UNBLOCK, &m, nullptr);
            continue;
        }
        unsigned char out[2] = {(unsigned char)(r < 0 ? 1 : 0), (unsigned char)(r < 0 ? errno : r)};
        write(res, out, 2);
    }
}

bool orphaned(const JobModel& m, pid_t g) { return g == m.leader_pgrp; }

int members(const JobModel& m, pid_t g) {
    int n = 0;
    for (auto& w : m.w) n += w.pgrp == g;
    return n + (g == m.leader_pgrp);
}

void expect_event(JobModel& m, pid_t pid, int sig) {
    if (sig == SIGCONT) ++g_continues;
    else ++g_stops[sig & 31];
    if (m.nevents < 16) m.events[m.nevents++] = {pid, sig};
}

// A stop signal reaches worker i (sent, or raised for its group by a
// background terminal call).
void stop_signal(JobModel& m, Worker& w, int sig) {
    Disp d = sig == SIGTTIN ? w.ttin : sig == SIGTTOU ? w.ttou : kDefault;
    if (w.stopped) {
        // Taken while stopped: the stop already holds; a later SIGCONT
        // discards it.
        return;
    }
    if (d == kIgnored) return;
    if (d == kBlocked) {
        w.pending_sigs |= 1u << sig;
        return;
    }
    // Stop signals other than SIGSTOP are discarded for an orphaned group.
    if (sig != SIGSTOP && orphaned(m, w.pgrp)) return;
    w.stopped = true;
    expect_event(m, w.pid, sig);
}

struct Outcome {
    bool stops;   // the group is stopped with sig
    int sig;
    int err;      // otherwise the call's error (0: success)
    int value;
};

// What a terminal operation of worker w does in the model's state.
Outcome predict(const JobModel& m, const Worker& w, Op op, unsigned call) {
    bool bg = w.pgrp != m.fg;
    if (op == Op::Read) {
        if (!bg) return {false, 0, EAGAIN, 0};
        if (w.ttin != kDefault || orphaned(m, w.pgrp)) return {false, 0, EIO, 0};
        return {true, SIGTTIN, 0, 0};
    }
    bool checked = op == Op::Call || m.tostop;
    int value = op == Op::Write ? 1 : 0;
    (void)call;
    if (!bg || !checked || w.ttou != kDefault) return {false, 0, 0, value};
    if (orphaned(m, w.pgrp)) return {false, 0, EIO, 0};
    return {true, SIGTTOU, 0, 0};
}

bool read_result(Worker& w, int* err, int* value) {
    struct pollfd p = {w.res, POLLIN, 0};
    unsigned char b[2];
    if (poll(&p, 1, 3000) != 1 || read(w.res, b, 2) != 2) return false;
    *err = b[0] ? b[1] : 0;
    *value = b[0] ? -1 : b[1];
    return true;
}

// Drains what the workers wrote to the line; the count read.
int drain_master(JobModel& m, int want) {
    int got = 0;
    char buf[64];
    long long end = utest_now_ms() + (want ? 2000 : 0);
    for (;;) {
        struct pollfd p = {m.master, POLLIN, 0};
        int left = (int)(end - utest_now_ms());
        if (poll(&p, 1, got >= want ? 0 : (left > 0 ? left : 0)) != 1) break;
        long n = read(m.master, buf, sizeof buf);
        if (n <= 0) break;
        got += (int)n;
    }
    return got;
}

void finish_op(JobModel& m, Worker& w, const Outcome& o) {
    int err = -1, value = -2;
    EXPECT(read_result(w, &err, &value), "worker %d gave no result", w.pid);
    if (o.err == EIO) ++g_op_eio;
    else ++g_op_done;
    EXPECT(err == o.err && (o.err || value == o.value), "worker %d: error %d value %d, the model %d %d", w.pid, err,
           value, o.err, o.value);
    if (!o.err && w.pending == Op::Write) EXPECT(drain_master(m, 1) == 1, "the written byte did not reach the master");
    w.pending = Op::None;
}

// Collects the model's expected events with a random wait form each, then
// checks nothing else is waiting.
bool g_trace;  // "jobctl_trace" on the command line: every step is printed

void collect(JobModel& m) {
    if (g_trace) printf("# step %d: %s\n", g_step, g_what);
    // A stop signal is judged when it is taken: the orphaned-group test
    // runs then, not when it was sent. Each worker the model has running
    // and idle answers a no-op first, so what it was sent has been taken
    // before the leader changes groups again.
    for (auto& w : m.w) {
        if (w.stopped || w.pending != Op::None) continue;
        unsigned char c[3] = {'N', 0, 0};
        write(w.cmd, c, 3);
        int err, value;
        EXPECT(read_result(w, &err, &value), "worker %d, running in the model, did not answer", w.pid);
    }
    long long end = utest_now_ms() + 3000;
    // The form and the event it names are drawn once and kept while the
    // report is not there yet, so that the draws do not hang on timing.
    int form = -1, pick = 0;
    bool peek = false, use_wait4 = false;
    while (m.nevents) {
        if (form < 0) {
            pick = (int)rnd(m.nevents);
            form = (int)rnd(7);
            peek = rnd(2);
            use_wait4 = rnd(3) == 0;
        }
        if (pick >= m.nevents) pick = 0;
        Event& e = m.events[pick];
        pid_t pgrp = 0;
        for (auto& w : m.w)
            if (w.pid == e.pid) pgrp = w.pgrp;
        if (form == 3 && pgrp != m.leader_pgrp) form = 0;
        int opts = WUNTRACED | WCONTINUED | WNOHANG;
        pid_t got = 0;
        int status = 0;
        int info[32] = {};
        bool from_waitid = form >= 4;
        if (form == 0) got = waitpid(e.pid, &status, opts);
        else if (form == 1) got = waitpid(-1, &status, opts);
        else if (form == 2) got = waitpid(-pgrp, &status, opts);
        else if (form == 3) got = waitpid(0, &status, opts);
        else if (form == 4 || form == 5 || form == 6) {
            int idtype = form == 4 ? kPPid : form == 5 ? kPPgid : kPAll;
            int id = form == 4 ? e.pid : form == 5 ? pgrp : 0;
            int wo = kWStopped | kWContinued | WNOHANG;
            long r = __sys_waitid(idtype, id, info, wo | (peek ? kWNoWait : 0), nullptr);
            EXPECT(r == 0, "waitid form %d: %ld", form, r);
            got = info[3];
            if (got && peek) {
                // WNOWAIT left it waitable: the same report again.
                int again[32] = {};
                EXPECT(__sys_waitid(kPPid, got, again, wo, nullptr) == 0 && again[3] == got && again[2] == info[2] &&
                           again[5] == info[5],
                       "waitid after WNOWAIT");
            }
        }
        if (!from_waitid && use_wait4 && got == 0) {
            long ru[18];
            got = (pid_t)__sys_wait4(e.pid, &status, opts, ru);
        }
        if (got == 0) {
            if (utest_now_ms() > end) break;
            char info2[128];
            utest_wait_signal(SIGCHLD, info2, 100);
            continue;
        }
        ++g_forms[form];
        form = -1;
        int i = 0;
        while (i < m.nevents && m.events[i].pid != got) ++i;
        EXPECT(i < m.nevents, "form %d reported %d, not waited for", form, got);
        if (i == m.nevents) continue;
        Event ev = m.events[i];
        if (from_waitid) {
            int code = ev.sig == SIGCONT ? kCldContinued : kCldStopped;
            EXPECT(info[0] == SIGCHLD && info[2] == code && info[5] == ev.sig && (unsigned)info[4] == m.uid,
                   "waitid of %d: signo %d code %d status %d uid %d, the model %d", got, info[0], info[2], info[5],
                   info[4], ev.sig);
        } else if (ev.sig == SIGCONT) {
            EXPECT(WIFCONTINUED(status), "%d: status %#x, the model continued", got, status);
        } else {
            EXPECT(WIFSTOPPED(status) && WSTOPSIG(status) == ev.sig, "%d: status %#x, the model stopped by %d", got,
                   status, ev.sig);
        }
        m.events[i] = m.events[--m.nevents];
    }
    EXPECT(m.nevents == 0, "%d events never reported (first: %d)", m.nevents, m.nevents ? m.events[0].pid : 0);
    m.nevents = 0;
    int status;
    pid_t extra = waitpid(-1, &status, WUNTRACED | WCONTINUED | WNOHANG);
    EXPECT(extra == 0, "an unexpected report from %d: %#x", extra, status);
}

// SIGCONT to a group (or one worker): the stopped members continue and
// their pending operation runs again.
void continue_workers(JobModel& m, pid_t target, bool group) {
    kill(group ? -target : target, SIGCONT);
    Outcome again[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
        Worker& w = m.w[i];
        if (group ? w.pgrp != target : w.pid != target) continue;
        w.pending_sigs = 0;  // SIGCONT discards waiting stop signals
        if (!w.stopped) continue;
        w.stopped = false;
        expect_event(m, w.pid, SIGCONT);
    }
    collect(m);
    for (int i = 0; i < kWorkers; ++i) {
        Worker& w = m.w[i];
        if ((group ? w.pgrp != target : w.pid != target) || w.pending == Op::None) continue;
        again[i] = predict(m, w, w.pending, w.call);
        finish_op(m, w, again[i]);
    }
}

// Whether continuing would stop a member again at once (its operation is
// still one of the background that stops): the model leaves those for a
// continue in the foreground.
bool would_stop_again(const JobModel& m, pid_t target, bool group) {
    for (auto& w : m.w)
        if ((group ? w.pgrp == target : w.pid == target) && w.stopped && w.pending != Op::None &&
            predict(m, w, w.pending, w.call).stops)
            return true;
    return false;
}

int leader(unsigned seed, unsigned uid) {
    g_rng = seed;
    JobModel m = {};
    m.uid = uid;
    if (!become(uid) || setsid() < 0) return 90;
    if (!open_pty(&m.master, &m.slave)) return 91;
    if (ioctl(m.slave, TIOCSCTTY, 0) < 0) return 92;
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    utest_block_signal(SIGCHLD);
    m.leader_pgrp = getpgrp();
    char cmdline[512] = {};
    utest_read_file("/proc/cmdline", cmdline, sizeof cmdline);
    g_trace = strstr(cmdline, "jobctl_trace") != nullptr;
    m.fg = tcgetpgrp(m.slave);
    if (m.fg != m.leader_pgrp) return 93;
    for (int i = 0; i < kWorkers; ++i) {
        int cmd[2], res[2];
        if (pipe(cmd) || pipe(res)) return 94;
        pid_t pid = fork();
        if (pid == 0) {
            close(cmd[1]);
            close(res[0]);
            close(3);
            signal(SIGTTOU, SIG_DFL);
            signal(SIGTTIN, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            worker_loop(cmd[0], res[1]);
        }
        close(cmd[0]);
        close(res[1]);
        m.w[i] = {pid, m.leader_pgrp, cmd[1], res[0], false, Op::None, 0, kDefault, kDefault, 0};
        // Its dispositions are its own once it says it is ready.
        int err, value;
        if (!read_result(m.w[i], &err, &value) || value != 1) return 95;
        // Each worker starts in a group of its own.
        if (setpgid(pid, pid) == 0) m.w[i].pgrp = pid;
    }
    for (g_step = 0; g_step < kJobSteps; ++g_step) {
        Worker& w = m.w[rnd(kWorkers)];
        unsigned what = rnd(100);
        if (what < 12) {
            // Move to a group of the session: its own, another's, the leader's.
            pid_t target = rnd(3) == 0 ? m.leader_pgrp : rnd(2) ? w.pid : m.w[rnd(kWorkers)].pgrp;
            if (members(m, w.pgrp) == 1 && w.pgrp == m.fg && target != w.pgrp) continue;
            if (target != w.pid && target != w.pgrp && !members(m, target)) continue;
            snprintf(g_what, sizeof g_what, "setpgid %d %d", w.pid, target);
            EXPECT(setpgid(w.pid, target) == 0, "setpgid(%d, %d): errno %d", w.pid, target, errno);
            w.pgrp = target;
            EXPECT(getpgid(w.pid) == target, "getpgid(%d) %d, the model %d", w.pid, getpgid(w.pid), target);
            // A stop signal it had blocked stays with it; a move can orphan it.
        } else if (what < 24) {
            // Change the foreground group.
            pid_t g = rnd(3) == 0 ? m.leader_pgrp : w.pgrp;
            snprintf(g_what, sizeof g_what, "tcsetpgrp %d", g);
            EXPECT(tcsetpgrp(m.slave, g) == 0, "tcsetpgrp(%d): errno %d", g, errno);
            m.fg = g;
            EXPECT(tcgetpgrp(m.slave) == g, "tcgetpgrp %d, the model %d", tcgetpgrp(m.slave), g);
        } else if (what < 30) {
            struct termios t;
            tcgetattr(m.slave, &t);
            m.tostop = rnd(2);
            snprintf(g_what, sizeof g_what, "TOSTOP %d", m.tostop);
            t.c_lflag = m.tostop ? (t.c_lflag | TOSTOP) : (t.c_lflag & ~TOSTOP);
            EXPECT(tcsetattr(m.slave, TCSANOW, &t) == 0, "TOSTOP");
        } else if (what < 46) {
            // A stop signal to the worker or its whole group.
            static const int sigs[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
            int sig = sigs[rnd(4)];
            bool group = rnd(3) == 0 && w.pgrp != m.leader_pgrp;
            snprintf(g_what, sizeof g_what, "signal %d to %s %d", sig, group ? "group" : "worker",
                     group ? w.pgrp : w.pid);
            kill(group ? -w.pgrp : w.pid, sig);
            for (auto& x : m.w)
                if (group ? x.pgrp == w.pgrp : x.pid == w.pid) stop_signal(m, x, sig);
            collect(m);
        } else if (what < 60) {
            bool group = rnd(2);
            pid_t target = group ? w.pgrp : w.pid;
            if (rnd(2)) {
                // The shell's fg: the group into the foreground, then SIGCONT.
                EXPECT(tcsetpgrp(m.slave, w.pgrp) == 0, "tcsetpgrp for fg");
                m.fg = w.pgrp;
            }
            if (would_stop_again(m, target, group)) continue;
            snprintf(g_what, sizeof g_what, "SIGCONT to %s %d (foreground %d)", group ? "group" : "worker", target, m.fg);
            continue_workers(m, target, group);
        } else if (what < 68) {
            if (w.stopped || w.pending != Op::None) continue;
            int sig = rnd(2) ? SIGTTIN : SIGTTOU;
            Disp d = (Disp)rnd(3);
            snprintf(g_what, sizeof g_what, "worker %d: signal %d disposition %d", w.pid, sig, d);
            unsigned char c[3] = {'D', (unsigned char)sig, (unsigned char)d};
            write(w.cmd, c, 3);
            int err, value;
            EXPECT(read_result(w, &err, &value) && err == 0, "disposition");
            if (sig == SIGTTIN) w.ttin = d;
            else w.ttou = d;
            // A stop signal left blocked acts once it is unblocked.
            if (d != kBlocked && (w.pending_sigs & (1u << sig))) {
                w.pending_sigs &= ~(1u << sig);
                if (d == kDefault) stop_signal(m, w, sig);
            }
            collect(m);
        } else {
            // A terminal operation: read, write, or a call that changes the line.
            if (w.stopped || w.pending != Op::None) continue;
            Op op = what < 78 ? Op::Read : what < 88 ? Op::Write : Op::Call;
            // All the calls but TIOCSPGRP, whose argument (the group in the
            // foreground when it was first made) would change the line
            // when it runs again after a continue in the foreground.
            static_assert(tty_bg_calls[tty_bg_call_count - 1].cmd == 0x80047476);
            unsigned call = rnd(tty_bg_call_count - 1);
            Outcome o = predict(m, w, op, call);
            snprintf(g_what, sizeof g_what, "worker %d group %d (foreground %d, TOSTOP %d): %s %s", w.pid, w.pgrp, m.fg,
                     m.tostop, op == Op::Read ? "read" : op == Op::Write ? "write" : "call",
                     op == Op::Call ? tty_bg_calls[call].name : "");
            unsigned char c[3] = {(unsigned char)(op == Op::Read ? 'R' : op == Op::Write ? 'W' : 'T'),
                                  (unsigned char)call, 0};
            write(w.cmd, c, 3);
            w.pending = op;
            w.call = call;
            if (o.stops) {
                // The call raised the stop signal for the worker's whole group.
                for (auto& x : m.w)
                    if (x.pgrp == w.pgrp) stop_signal(m, x, o.sig);
                ++g_op_stopped;
                collect(m);
                EXPECT(w.stopped, "the model has the caller stopped");
            } else {
                finish_op(m, w, o);
                collect(m);
            }
        }
    }
    printf("# stops by SIGSTOP %d, SIGTSTP %d, SIGTTIN %d, SIGTTOU %d; continues %d; terminal operations stopped %d, "
           "EIO %d, done %d; waits by waitpid pid %d, -1 %d, -group %d, 0 %d, waitid pid %d, group %d, all %d\n",
           g_stops[SIGSTOP], g_stops[SIGTSTP], g_stops[SIGTTIN], g_stops[SIGTTOU], g_continues, g_op_stopped, g_op_eio,
           g_op_done, g_forms[0], g_forms[1], g_forms[2], g_forms[3], g_forms[4], g_forms[5], g_forms[6]);
    // The report to the case: each worker, and whether the hang-up at the
    // leader's exit should end it. Every group that the exit orphans and
    // that has a stopped member gets SIGHUP and SIGCONT; the foreground
    // group gets SIGHUP, which ends its running members, while a stopped
    // one keeps it pending (the leader's own group, orphaned already, gets
    // no SIGCONT).
    for (auto& w : m.w) {
        bool stopped_group = false;
        for (auto& x : m.w) stopped_group = stopped_group || (x.pgrp == w.pgrp && x.stopped);
        bool hung_up = (w.pgrp != m.leader_pgrp && stopped_group) || (w.pgrp == m.fg && !w.stopped);
        printf("# worker %d group %d%s%s: %s\n", w.pid, w.pgrp, w.pgrp == m.fg ? " (foreground)" : "",
               w.stopped ? " stopped" : "", hung_up ? "hung up" : "kept");
        int rec[2] = {w.pid, hung_up};
        write(3, rec, sizeof rec);
    }
    return g_fails ? 1 : 0;
}

void job_control(unsigned uid) {
    struct stat st;
    if (stat("/dev/ptmx", &st) < 0) utest_skip("no /dev/ptmx");
    REQUIRE(__sys_process_control(36, 1, 0, 0, 0) == 0);  // the workers come back to the case
    utest_block_signal(SIGCHLD);
    for (unsigned seed : kSeeds) {
        printf("# seed %#x, uid %u\n", seed, uid);
        int report[2];
        REQUIRE(pipe(report) == 0);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            dup2(report[1], 3);
            close(report[1]);
            int r = leader(seed, uid);
            fflush(stdout);
            _exit(r);
        }
        close(report[1]);
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# the leader's status %#x\n", status);
        int rec[2];
        while (read(report[0], rec, sizeof rec) == (long)sizeof rec) {
            // The hang-up's SIGHUP ends a worker; the others are ended here.
            long long end = utest_now_ms() + 3000;
            pid_t got = 0;
            while ((got = waitpid(rec[0], &status, WNOHANG)) == 0 && utest_now_ms() < end) {
                char info[128];
                utest_wait_signal(SIGCHLD, info, 100);
                if (!rec[1]) break;
            }
            if (!rec[1]) {
                CHECK(got == 0);
                kill(rec[0], SIGKILL);
                got = waitpid(rec[0], &status, 0);
                CHECK(got == rec[0] && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                CHECK(got == rec[0] && WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
            }
            if (got == 0) {
                kill(rec[0], SIGKILL);
                waitpid(rec[0], &status, 0);
            } else if (!WIFSIGNALED(status)) {
                printf("# worker %d: %d, status %#x\n", rec[0], got, status);
            }
        }
        close(report[0]);
    }
}

}  // namespace

UTEST(jobctl, seeded_sequences_as_root) { job_control(0); }
UTEST(jobctl, seeded_sequences_as_nobody) { job_control(kNobody); }

// --- signal masks --------------------------------------------------------------------------

namespace {

constexpr int kSigs[] = {SIGUSR1, SIGUSR2, SIGALRM, 35, 36};
constexpr int kNSigs = 5;

volatile int g_log[64];
volatile int g_nlog;
volatile unsigned long g_handler_sp;
volatile int g_handler_onstack;

void record(int sig) {
    if (g_nlog < 64) g_log[g_nlog] = sig;
    g_nlog = g_nlog + 1;
}

void on_alt(int sig) {
    volatile char here;
    g_handler_sp = (unsigned long)&here;
    int ss[3] = {};
    __sys_sigaltstack(nullptr, ss);
    g_handler_onstack = ss[1];
    record(sig);
}

void set_handler(int sig, void (*fn)(int), unsigned long flags) {
    struct sigaction sa = {};
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

sigset_t set_of(unsigned bits) {
    sigset_t s;
    sigemptyset(&s);
    for (int i = 0; i < kNSigs; ++i)
        if (bits & (1u << i)) sigaddset(&s, kSigs[i]);
    return s;
}

unsigned delivered_bits() {
    unsigned b = 0;
    for (int i = 0; i < g_nlog && i < 64; ++i)
        for (int k = 0; k < kNSigs; ++k)
            if (g_log[i] == kSigs[k]) b |= 1u << k;
    return b;
}

unsigned pending_bits() {
    sigset_t p;
    __sys_sigpending(&p, sizeof p);
    unsigned b = 0;
    for (int k = 0; k < kNSigs; ++k)
        if (sigismember(&p, kSigs[k])) b |= 1u << k;
    return b;
}

void send_self(int sig, int value) {
    if (sig < 32) {
        kill(getpid(), sig);
        return;
    }
    int info[32] = {};
    info[0] = sig;
    info[2] = -1;  // queued by sigqueue
    info[3] = getpid();
    info[4] = (int)getuid();
    info[5] = value;
    __sys_sigqueue_info(getpid(), sig, info);
}

// One step of the temporary masks: blocked mask M, pending P (each
// signal once), a call with mask C: exactly P \ C is taken during the
// call, P and C keep the rest pending, and M is back afterwards.
void mask_step(int ep) {
    unsigned m = rnd(32), p = rnd(32) & m, c = rnd(32);
    sigset_t ms = set_of(m);
    sigprocmask(SIG_SETMASK, &ms, nullptr);
    g_nlog = 0;
    unsigned sent = rnd(32);
    for (int k = 0; k < kNSigs; ++k)
        if ((p | (sent & ~m)) & (1u << k)) send_self(kSigs[k], k);
    // Signals outside the mask are taken at once.
    EXPECT(delivered_bits() == (sent & ~m), "taken at once %#x, the model %#x", delivered_bits(), sent & ~m);
    EXPECT(pending_bits() == p, "pending %#x, the model %#x", pending_bits(), p);
    g_nlog = 0;
    sigset_t cs = set_of(c);
    int call = (int)rnd(5);
    if (call == 0 && !(p & ~c)) call = 1;  // sigsuspend would wait for ever
    int ts[2] = {0, 3000000};
    long r = 0;
    if (call == 0) {
        r = __sys_sigsuspend(&cs, sizeof cs);
    } else if (call == 1) {
        r = __sys_ppoll(nullptr, 0, ts, &cs, sizeof cs);
    } else if (call == 2) {
        struct { sigset_t* s; unsigned long len; } arg = {&cs, sizeof cs};
        r = __sys_pselect6(0, nullptr, nullptr, nullptr, ts, &arg);
    } else if (call == 3) {
        int ev[3];
        r = __sys_epoll_pwait(ep, ev, 1, 3, &cs, sizeof cs);
    } else {
        // A signalfd of part of the blocked mask takes those pending signals
        // (lowest first) and leaves the rest.
        unsigned f = rnd(32) & m;
        sigset_t fs = set_of(f);
        int fd = (int)__sys_signalfd4(-1, &fs, sizeof fs, O_NONBLOCK);
        EXPECT(fd >= 0, "signalfd4: %d", fd);
        unsigned got = 0;
        int last = 0;
        for (;;) {
            unsigned char rec[128];
            long n = read(fd, rec, sizeof rec);
            if (n != 128) {
                EXPECT(n == -1 && errno == EAGAIN, "signalfd read %ld errno %d", n, errno);
                break;
            }
            int sig = (int)(rec[0] << 24 | rec[1] << 16 | rec[2] << 8 | rec[3]);
            EXPECT(sig > last, "signalfd gave %d after %d", sig, last);
            last = sig;
            for (int k = 0; k < kNSigs; ++k)
                if (kSigs[k] == sig) got |= 1u << k;
        }
        close(fd);
        EXPECT(got == (p & f), "signalfd took %#x, the model %#x", got, p & f);
        p &= ~f;
        c = ~0u;  // nothing taken by a handler
    }
    long want = (p & ~c) ? -4 : 0;
    if (call != 4) EXPECT(r == want, "call %d gave %ld, the model %ld", call, r, want);
    EXPECT(delivered_bits() == (p & ~c), "call %d: taken %#x, the model %#x (M %#x C %#x)", call, delivered_bits(),
           p & ~c, m, c);
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    unsigned now_bits = 0;
    for (int k = 0; k < kNSigs; ++k)
        if (sigismember(&now, kSigs[k])) now_bits |= 1u << k;
    EXPECT(now_bits == m, "mask after call %d: %#x, the model %#x", call, now_bits, m);
    EXPECT(pending_bits() == (p & c), "pending after call %d: %#x, the model %#x", call, pending_bits(), p & c);
    // Take what is left, so that the next step starts empty.
    g_nlog = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    EXPECT(delivered_bits() == (p & c), "left %#x", delivered_bits());
}

// Real-time signals queue: taken lowest number first, each signal's in
// the order sent, with their values; the user's limit of queued signals
// refuses the one past it with EAGAIN.
void rt_queue_step() {
    sigset_t rt;
    sigemptyset(&rt);
    static const int rts[] = {35, 36, 40};
    for (int s : rts) sigaddset(&rt, s);
    sigprocmask(SIG_BLOCK, &rt, nullptr);
    int sent[8][2];
    int n = 1 + (int)rnd(8);
    for (int i = 0; i < n; ++i) {
        sent[i][0] = rts[rnd(3)];
        sent[i][1] = (int)rnd(100000);
        send_self(sent[i][0], sent[i][1]);
    }
    bool via_fd = rnd(2);
    int fd = via_fd ? (int)__sys_signalfd4(-1, &rt, sizeof rt, O_NONBLOCK) : -1;
    for (int s : rts)
        for (int i = 0; i < n; ++i) {
            if (sent[i][0] != s) continue;
            int sig = 0, value = -1;
            if (via_fd) {
                unsigned char rec[128];
                if (read(fd, rec, sizeof rec) == 128) {
                    sig = rec[0] << 24 | rec[1] << 16 | rec[2] << 8 | rec[3];
                    value = rec[44] << 24 | rec[45] << 16 | rec[46] << 8 | rec[47];
                }
            } else {
                int info[32] = {};
                int ts[2] = {0, 0};
                sig = (int)__sys_sigtimedwait(&rt, info, ts, 8);
                value = info[5];
            }
            EXPECT(sig == s && value == sent[i][1], "queued %d value %d, taken %d value %d", s, sent[i][1], sig,
                   value);
        }
    if (fd >= 0) close(fd);
    EXPECT(pending_bits() == 0, "left pending %#x", pending_bits());
    sigprocmask(SIG_UNBLOCK, &rt, nullptr);
}

// The limit counts every signal queued for the user (other processes'
// too), so it is judged by steps: at the limit of 4 a signal is refused;
// with the limit 2 higher exactly two more are queued.
void rt_limit_step() {
    unsigned long old[2], lim[2];
    __sys_getrlimit(11, old);
    lim[0] = 4;
    lim[1] = old[1];  // only the soft limit moves: the hard one cannot rise again
    EXPECT(__sys_setrlimit(11, lim) == 0, "RLIMIT_SIGPENDING");
    sigset_t rt;
    sigemptyset(&rt);
    sigaddset(&rt, 40);
    sigprocmask(SIG_BLOCK, &rt, nullptr);
    int ok = 0, value = 0;
    auto queue = [&] {
        int info[32] = {40, 0, -1, getpid(), (int)getuid(), value};
        long r = __sys_sigqueue_info(getpid(), 40, info);
        if (r == 0) ++value;
        return r;
    };
    long r = 0;
    while (ok < 5 && (r = queue()) == 0) ++ok;
    EXPECT(ok <= 4 && r == -11, "queued %d before %ld at the limit of 4", ok, r);
    lim[0] = 6;
    EXPECT(__sys_setrlimit(11, lim) == 0, "RLIMIT_SIGPENDING 6");
    int more = 0;
    while (more < 3 && (r = queue()) == 0) ++more;
    EXPECT(more == 2 && r == -11, "the limit 2 higher queued %d more, then %ld", more, r);
    ok += more;
    int info[32], ts[2] = {0, 0};
    for (int i = 0; i < ok; ++i) EXPECT(__sys_sigtimedwait(&rt, info, ts, 8) == 40 && info[5] == i, "limit %d", i);
    sigprocmask(SIG_UNBLOCK, &rt, nullptr);
    __sys_setrlimit(11, old);
}

// The alternate stack: a handler with SA_ONSTACK runs on it while it is
// enabled, and sees SS_ONSTACK; otherwise on the ordinary stack.
void altstack_step() {
    static char stack[16384] __attribute__((aligned(16)));
    bool enable = rnd(3) != 0, onstack = rnd(2);
    int ss[3] = {(int)(unsigned long)stack, enable ? 0 : 2, (int)sizeof stack};
    EXPECT(__sys_sigaltstack(ss, nullptr) == 0, "sigaltstack");
    set_handler(SIGUSR2, on_alt, onstack ? 0x08000000u : 0);
    g_nlog = 0;
    g_handler_onstack = -1;
    raise(SIGUSR2);
    bool on = g_handler_sp >= (unsigned long)stack && g_handler_sp < (unsigned long)stack + sizeof stack;
    EXPECT(g_nlog == 1 && on == (enable && onstack) && g_handler_onstack == (on ? 1 : enable ? 0 : 2),
           "alternate stack enabled %d on-stack flag %d: ran on it %d, flags %d", enable, onstack, on,
           g_handler_onstack);
    int now[3] = {};
    __sys_sigaltstack(nullptr, now);
    EXPECT(now[1] == (enable ? 0 : 2), "flags after the handler %d", now[1]);
    set_handler(SIGUSR2, record, 0);
}

// SA_RESTART: a helper sends SIGUSR1 while the call waits, then ends the
// wait. read and wait4 restart with the flag and fail with EINTR
// without; nanosleep fails with EINTR either way.
void restart_step() {
    bool restart = rnd(2);
    int call = (int)rnd(3);
    set_handler(SIGUSR1, record, restart ? SA_RESTART : 0);
    int p[2];
    pipe(p);
    pid_t me = getpid();
    pid_t helper = fork();
    if (helper == 0) {
        usleep(20000);
        kill(me, SIGUSR1);
        usleep(20000);
        write(p[1], "d", 1);
        _exit(call == 1 ? 0 : 5);
    }
    g_nlog = 0;
    long r;
    int status = 0;
    if (call == 0) {
        char c;
        r = read(p[0], &c, 1);
    } else if (call == 1) {
        r = (long)__sys_wait4(helper, &status, 0, nullptr);
    } else {
        int ts[2] = {2, 0};
        r = __sys_nanosleep(ts, ts);
    }
    bool restarted = call != 2 && restart;
    if (restarted) EXPECT(r == (call == 0 ? 1 : helper), "call %d with SA_RESTART gave %ld", call, r);
    else EXPECT(r == -1 ? errno == EINTR : r == -4, "call %d gave %ld errno %d, the model EINTR", call, r, errno);
    EXPECT(g_nlog == 1, "SIGUSR1 taken %d times", g_nlog);
    if (!(call == 1 && restarted)) waitpid(helper, &status, 0);
    close(p[0]);
    close(p[1]);
    set_handler(SIGUSR1, record, 0);
}

int masks(unsigned seed, unsigned uid) {
    g_rng = seed;
    if (!become(uid)) return 90;
    for (int s : kSigs) set_handler(s, record, 0);
    int ep = (int)__sys_epoll_create1(0);
    if (ep < 0) return 91;
    for (g_step = 0; g_step < kMaskSteps; ++g_step) {
        unsigned what = rnd(100);
        if (what < 70) mask_step(ep);
        else if (what < 86) rt_queue_step();
        else if (what < 95) altstack_step();
        else restart_step();
    }
    g_step = kMaskSteps;
    rt_limit_step();
    return g_fails ? 1 : 0;
}

void signal_masks(unsigned uid) {
    for (unsigned seed : kSeeds) {
        printf("# seed %#x, uid %u\n", seed, uid);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int r = masks(seed, uid);
            fflush(stdout);
            _exit(r);
        }
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# status %#x\n", status);
    }
}

}  // namespace

UTEST(sigmask, seeded_sequences_as_root) { signal_masks(0); }
UTEST(sigmask, seeded_sequences_as_nobody) { signal_masks(kNobody); }
