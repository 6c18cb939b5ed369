// Terminals as a program sees them: the console as the controlling
// terminal, its settings, the foreground group, /dev/tty and the
// pseudo-terminals.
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

#include "syscalls.h"
#include "tty_bg_calls.h"
#include "utest.h"

extern "C" {
long __sys_vhangup(...);
long __sys_sched_setscheduler(...);
long __sys_sched_getscheduler(...);
}

namespace {
void need_terminal() {
    if (!isatty(1)) utest_skip("the output is not a terminal");
}

// A new pseudo-terminal pair: the master and the slave descriptors.
bool open_pty(int* master, int* slave) {
    *master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (*master < 0) return false;
    int unlock = 0, n = -1;
    if (ioctl(*master, TIOCSPTLCK, &unlock) < 0 || ioctl(*master, TIOCGPTN, &n) < 0)
        return false;
    char path[32];
    snprintf(path, sizeof(path), "/dev/pts/%d", n);
    *slave = open(path, O_RDWR | O_NOCTTY);
    return *slave >= 0;
}

void need_pty(int* m, int* s) {
    struct stat st;
    if (stat("/dev/ptmx", &st) < 0) utest_skip("no /dev/ptmx");
    if (!open_pty(m, s)) utest_skip("pseudo-terminals cannot be opened");
}
}  // namespace

UTEST(tty, console_is_a_terminal) {
    need_terminal();
    struct termios t;
    CHECK(tcgetattr(1, &t) == 0);
    CHECK((t.c_lflag & ICANON) && (t.c_lflag & ISIG));
    CHECK(t.c_cc[VINTR] == 3 && t.c_cc[VSUSP] == 26 && t.c_cc[VEOF] == 4);
    int fd = open("/", O_RDONLY);
    CHECK(!isatty(fd) && errno == ENOTTY);
    close(fd);
}

UTEST(tty, settings_round_trip) {
    need_terminal();
    struct termios t, changed, back;
    REQUIRE(tcgetattr(1, &t) == 0);
    changed = t;
    changed.c_lflag &= ~ECHO;
    changed.c_cc[VMIN] = 5;
    CHECK(tcsetattr(1, TCSANOW, &changed) == 0);
    CHECK(tcgetattr(1, &back) == 0 && !(back.c_lflag & ECHO) && back.c_cc[VMIN] == 5);
    CHECK(tcsetattr(1, TCSADRAIN, &t) == 0);
    CHECK(tcgetattr(1, &back) == 0 && back.c_lflag == t.c_lflag);
    CHECK_ERR(tcsetattr(1, 7, &t), EINVAL);
}

UTEST(tty, controlling_terminal_and_foreground) {
    need_terminal();
    int fd = open("/dev/tty", O_RDWR);
    CHECK(fd >= 0);  // the console is the controlling terminal
    if (fd >= 0) close(fd);
    // Each case runs as the terminal's foreground group.
    CHECK(tcgetpgrp(1) == getpgrp());
    CHECK(tcgetsid(1) == getsid(0));
    CHECK_ERR(tcsetpgrp(1, 0x7ffffff), ESRCH);  // no such group
    // A child in a group of its own, given the foreground and giving it back.
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        char c;
        read(p[0], &c, 1);
        _exit(0);
    }
    setpgid(pid, pid);
    CHECK(tcsetpgrp(1, pid) == 0 && tcgetpgrp(1) == pid);
    signal(SIGTTOU, SIG_IGN);  // now a background group
    CHECK(tcsetpgrp(1, getpgrp()) == 0 && tcgetpgrp(1) == getpgrp());
    write(p[1], "x", 1);
    int st;
    waitpid(pid, &st, 0);
}

UTEST(tty, background_read_stops_the_group) {
    need_terminal();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // not the foreground group
        char c;
        read(0, &c, 1);
        _exit(0);
    }
    int st;
    CHECK(waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st) && WSTOPSIG(st) == SIGTTIN);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
}

namespace {
constexpr int kSigWinch = 28;
volatile int winch_count;
void on_winch(int) { winch_count = winch_count + 1; }
bool same_size(const winsize& a, const winsize& b) {
    return a.ws_row == b.ws_row && a.ws_col == b.ws_col && a.ws_xpixel == b.ws_xpixel && a.ws_ypixel == b.ws_ypixel;
}
}  // namespace

// A new window size is stored whole and tells the foreground group
// (SIGWINCH) once; the same size again tells nobody.  On a pseudo-terminal
// the master's size is the slave's.
UTEST(tty, window_size) {
    need_terminal();
    struct winsize saved, ws, got;
    REQUIRE(ioctl(1, TIOCGWINSZ, &saved) == 0);
    signal(kSigWinch, on_winch);
    bool foreground = tcgetpgrp(1) == getpgrp();
    const winsize sizes[] = {{33, 77, 1, 2}, {33, 77, 1, 3}, {1, 65535, 0, 0}};
    for (const winsize& w : sizes) {
        ws = w;
        winch_count = 0;
        CHECK(ioctl(1, TIOCSWINSZ, &ws) == 0);
        CHECK(ioctl(1, TIOCGWINSZ, &got) == 0 && same_size(got, w));
        if (foreground) CHECK(winch_count == 1);
        winch_count = 0;
        CHECK(ioctl(1, TIOCSWINSZ, &ws) == 0);
        if (foreground) CHECK(winch_count == 0);
    }
    CHECK_ERR(ioctl(1, TIOCSWINSZ, (void*)8), EFAULT);
    CHECK(ioctl(1, TIOCGWINSZ, &got) == 0 && same_size(got, sizes[2]));
    CHECK(ioctl(1, TIOCSWINSZ, &saved) == 0);
    signal(kSigWinch, SIG_DFL);
    int m, s;
    need_pty(&m, &s);
    ws = {24, 132, 0, 0};
    CHECK(ioctl(m, TIOCSWINSZ, &ws) == 0);
    CHECK(ioctl(s, TIOCGWINSZ, &got) == 0 && same_size(got, ws));
    ws = {50, 80, 0, 0};
    CHECK(ioctl(s, TIOCSWINSZ, &ws) == 0);
    CHECK(ioctl(m, TIOCGWINSZ, &got) == 0 && same_size(got, ws));
    close(s);
    close(m);
}

UTEST(tty, pty_line_discipline) {
    int m, s;
    need_pty(&m, &s);
    CHECK(isatty(s) && isatty(m));
    // Canonical mode: a line is read whole once its newline arrives, and
    // the slave echoes what is typed.
    CHECK(write(m, "abc\n", 4) == 4);
    char buf[16] = {};
    CHECK(read(s, buf, sizeof(buf)) == 4 && !strcmp(buf, "abc\n"));
    memset(buf, 0, sizeof(buf));
    struct pollfd p = {m, POLLIN, 0};
    CHECK(poll(&p, 1, 1000) == 1);
    CHECK(read(m, buf, sizeof(buf)) == 5 && !strcmp(buf, "abc\r\n"));  // echo with ONLCR
    CHECK(write(s, "out\n", 4) == 4);
    memset(buf, 0, sizeof(buf));
    CHECK(read(m, buf, sizeof(buf)) == 5 && !strcmp(buf, "out\r\n"));
    // Erase and raw mode.
    struct termios t;
    tcgetattr(s, &t);
    t.c_lflag &= ~ECHO;
    tcsetattr(s, TCSANOW, &t);
    write(m, "xy\x7fz\n", 5);
    memset(buf, 0, sizeof(buf));
    CHECK(read(s, buf, sizeof(buf)) == 3 && !strcmp(buf, "xz\n"));
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    write(m, "q", 1);
    CHECK(read(s, buf, 1) == 1 && buf[0] == 'q');
    close(m);
    CHECK(read(s, buf, 1) <= 0);  // hung up once the master is gone
    close(s);
}

UTEST(tty, pty_signals_the_foreground) {
    int m, s;
    need_pty(&m, &s);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        signal(SIGINT, SIG_DFL);
        write(ready[1], "r", 1);
        char c;
        for (;;) read(s, &c, 1);
    }
    // Once the child holds the terminal, ^C typed on it ends the child.
    char c;
    CHECK(read(ready[0], &c, 1) == 1);
    write(m, "\x03", 1);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
    close(s);
    close(m);
}

namespace {
// Reads the master until text has appeared (the whole output so far is
// kept in seen); false after ms milliseconds without it.
bool expect(int master, const char* text, int ms, char* seen, size_t cap) {
    size_t len = strlen(seen);
    while (!strstr(seen, text)) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, ms) != 1 || len + 1 >= cap) return false;
        long n = read(master, seen + len, cap - 1 - len);
        if (n <= 0) return false;
        len += n;
        seen[len] = 0;
    }
    // Later calls look only at what follows.
    size_t rest = strlen(strstr(seen, text) + strlen(text));
    memmove(seen, seen + len - rest, rest + 1);
    return true;
}
}  // namespace

UTEST(tty, pty_stop_key_stops_the_foreground) {
    int m, s;
    need_pty(&m, &s);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    // A session on the terminal whose foreground job is a child of the
    // leader (a group with a parent in the session is not orphaned, so a
    // stop signal stops it).
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);  // a background group taking the terminal
            tcsetpgrp(s, getpid());
            signal(SIGTSTP, SIG_DFL);
            write(ready[1], "r", 1);
            char c;
            for (;;) read(s, &c, 1);
        }
        int st;
        pid_t got = waitpid(job, &st, WUNTRACED);
        kill(job, SIGKILL);
        _exit(got == job && WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP ? 0 : 1);
    }
    char c;
    CHECK(read(ready[0], &c, 1) == 1);
    write(m, "\x1a", 1);  // ^Z
    int st;
    CHECK(waitpid(leader, &st, 0) == leader && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(s);
    close(m);
}

// Types key every 100 ms until text appears.
bool type_until(int master, const char* key, const char* text, char* seen, size_t cap) {
    for (int i = 0; i < 30; i++) {
        write(master, key, strlen(key));
        if (expect(master, text, 100, seen, cap)) return true;
    }
    return false;
}

// The toolbox shell in a session of its own whose controlling terminal is
// the slave s; the caller keeps the master m.
pid_t start_shell(int m, int s) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; fd++) dup2(s, fd);
        close(s);
        close(m);
        for (int sig = 1; sig < 32; sig++) signal(sig, SIG_DFL);
        char* argv[] = {(char*)"sh", nullptr};
        execve("/bin/sh", argv, environ);
        _exit(127);
    }
    close(s);
    return pid;
}

// The shell on a pseudo-terminal, as a person types: ^Z stops the
// foreground job, jobs, bg and kill %1 act on it, ^C ends a foreground job
// and, at the prompt, drops the line typed so far.
UTEST(tty, shell_job_control) {
    int m, s;
    need_pty(&m, &s);
    pid_t pid = start_shell(m, s);
    static char seen[8192];
    seen[0] = 0;
    const int ms = 3000;
    REQUIRE(expect(m, "# ", ms, seen, sizeof(seen)));
    // A key typed before the shell has read its line would flush the line:
    // the keys wait for a built-in's output ahead of the job, and are typed
    // again until the job is there to take them.
    write(m, "pwd; sleep 20\n", 14);
    CHECK(expect(m, "/\r\n", ms, seen, sizeof(seen)));
    CHECK(type_until(m, "\x1a", "[1]+  Stopped                 sleep 20", seen, sizeof(seen)));
    CHECK(expect(m, "# ", ms, seen, sizeof(seen)));
    write(m, "jobs\n", 5);
    CHECK(expect(m, "[1]+  Stopped                 sleep 20", ms, seen, sizeof(seen)));
    write(m, "bg\n", 3);
    CHECK(expect(m, "[1]+  Running                 sleep 20 &", ms, seen, sizeof(seen)));
    write(m, "kill %1\n", 8);
    usleep(100000);
    write(m, "jobs\n", 5);
    CHECK(expect(m, "[1]+  Terminated              sleep 20", ms, seen, sizeof(seen)));
    write(m, "pwd; sleep 20\n", 14);
    CHECK(expect(m, "/\r\n", ms, seen, sizeof(seen)));
    CHECK(type_until(m, "\x03", "# ", seen, sizeof(seen)));  // ^C
    write(m, "echo status $?\n", 15);
    CHECK(expect(m, "status 130", ms, seen, sizeof(seen)));
    CHECK(expect(m, "# ", ms, seen, sizeof(seen)));
    write(m, "echo partial\x03", 13);  // ^C at the prompt drops the line
    CHECK(expect(m, "# ", ms, seen, sizeof(seen)));
    write(m, "echo after\n", 11);
    CHECK(expect(m, "\nafter\r\n", ms, seen, sizeof(seen)));
    write(m, "exit 4\n", 7);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 4);
    close(m);
}

// A settings tool the shell starts in the background stops at its first
// change (the shell's jobs show it stopped, the terminal keeps its echo)
// and makes its change once brought to the foreground. (With no check at
// the settings calls the job ran at once: jobs showed it done and the
// terminal's echo was turned off and on again under the shell.)
UTEST(tty, shell_stops_a_background_settings_change) {
    int m, s;
    need_pty(&m, &s);
    struct stat st;
    if (stat("/test/echo-off", &st) != 0) utest_skip("no /test/echo-off");
    pid_t pid = start_shell(m, s);
    static char seen[8192];
    seen[0] = 0;
    const int ms = 3000;
    REQUIRE(expect(m, "# ", ms, seen, sizeof(seen)));
    write(m, "/test/echo-off &\n", 17);
    CHECK(expect(m, "[1] ", ms, seen, sizeof(seen)));
    CHECK(expect(m, "# ", ms, seen, sizeof(seen)));
    // Asked until the job has reached its change and stopped there.
    bool stopped = false;
    for (int i = 0; i < 8 && !stopped; i++) {
        usleep(50000);
        write(m, "jobs\n", 5);
        stopped = expect(m, "[1]+  Stopped                 /test/echo-off", 200, seen, sizeof(seen));
    }
    if (!stopped) {
        printf("# the shell's jobs: \"%.300s\"\n", seen);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(m);
        CHECK(stopped);
        return;
    }
    struct termios t;
    CHECK(tcgetattr(m, &t) == 0 && (t.c_lflag & ECHO));
    write(m, "fg\n", 3);
    CHECK(expect(m, "echo-off: changed", ms, seen, sizeof(seen)));
    CHECK(expect(m, "# ", ms, seen, sizeof(seen)));
    write(m, "echo status $?\n", 15);
    CHECK(expect(m, "status 0", ms, seen, sizeof(seen)));
    CHECK(tcgetattr(m, &t) == 0 && (t.c_lflag & ECHO));
    write(m, "exit 4\n", 7);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 4);
    close(m);
}

// Bytes pushed into a line's input, another discipline on the line, and
// the device number of the line.
UTEST(tty, pty_injected_input_and_discipline) {
    int m, s;
    need_pty(&m, &s);
    for (char c : "hi\n")
        if (c) CHECK(ioctl(s, TIOCSTI, &c) == 0);
    char buf[16] = {};
    CHECK(read(s, buf, sizeof(buf)) == 3 && !strcmp(buf, "hi\n"));
    int ld = -1;
    CHECK(ioctl(s, TIOCGETD, &ld) == 0 && ld == 0);
    int null_ld = 27;
    CHECK(ioctl(s, TIOCSETD, &null_ld) == 0);
    CHECK(ioctl(s, TIOCGETD, &ld) == 0 && ld == 27);
    CHECK_ERR(read(s, buf, 1), EOPNOTSUPP);
    int bad = 31;
    CHECK_ERR(ioctl(s, TIOCSETD, &bad), EINVAL);
    int n_tty = 0;
    CHECK(ioctl(s, TIOCSETD, &n_tty) == 0);
    unsigned dev = 0;
    struct stat st;
    CHECK(ioctl(s, TIOCGDEV, &dev) == 0 && fstat(s, &st) == 0);
    CHECK(dev == ((major(st.st_rdev) << 8) | minor(st.st_rdev)));  // minors below 256
    close(s);
    close(m);
}

// vhangup detaches every open file of the caller's terminal.
UTEST(tty, vhangup_hangs_up_the_controlling_terminal) {
    int m, s;
    need_pty(&m, &s);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (ioctl(s, TIOCSCTTY, 0) < 0) _exit(2);
        signal(SIGHUP, SIG_IGN);  // the session leader is told too
        if (__sys_vhangup() != 0) _exit(3);
        char c;
        if (read(s, &c, 1) != 0) _exit(4);           // end of file
        if (write(s, "x", 1) != -1 || errno != EIO) _exit(5);
        _exit(0);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
    if (WEXITSTATUS(st)) printf("# vhangup child status %d\n", WEXITSTATUS(st));
    CHECK(WEXITSTATUS(st) == 0);
    close(s);
    close(m);
}

// SysRq 'n' makes every real-time task a normal one.
UTEST(tty, sysrq_normalises_real_time_tasks) {
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) utest_skip("no /proc/sysrq-trigger");
    pid_t pid = fork();
    if (pid == 0) {
        int prio = 10;
        if (__sys_sched_setscheduler(0, 1, &prio) != 0) _exit(2);
        if (__sys_sched_getscheduler(0) != 1) _exit(3);
        if (write(fd, "n", 1) != 1) _exit(4);
        _exit(__sys_sched_getscheduler(0) == 0 ? 0 : 5);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(fd);
}

// SysRq 't' lists the tasks and then the busy work queues and pools.
UTEST(tty, sysrq_t_shows_work_queues) {
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) utest_skip("no /proc/sysrq-trigger");
    CHECK(write(fd, "t", 1) == 1);
    close(fd);
    CHECK(utest_log_contains("Showing busy workqueues and worker pools:\n"));
}

// SysRq 't' gives one line for each task: a sleeping child shows state S
// with its pid, thread group and parent, the writer itself runs.
UTEST(tty, sysrq_t_task_lines) {
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) utest_skip("no /proc/sysrq-trigger");
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        __sys_process_control(15, (unsigned long)"sysrq-t-sleeper", 0, 0, 0);
        write(ready[1], "x", 1);
        for (;;) pause();
    }
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    usleep(20000);  // asleep in pause
    char old_name[16] = {};
    __sys_process_control(16, (unsigned long)old_name, 0, 0, 0);
    __sys_process_control(15, (unsigned long)"sysrq-t-writer", 0, 0, 0);
    CHECK(write(fd, "t", 1) == 1);
    __sys_process_control(15, (unsigned long)old_name, 0, 0, 0);
    close(fd);
    char want[160];
    snprintf(want, sizeof(want), "task:sysrq-t-sleeper state:S stack:0     pid:%-5d tgid:%-5d ppid:%-6d task_flags:0x",
             pid, pid, getpid());
    CHECK(utest_log_contains(want));
    // Forked without exec: the fork-without-exec process flag, no thread
    // flags.
    snprintf(want, sizeof(want), "task:sysrq-t-sleeper state:S stack:0     pid:%-5d tgid:%-5d ppid:%-6d task_flags:0x0040 flags:0x00000000\n",
             pid, pid, getpid());
    if (!utest_log_contains(want)) utest_print_log_lines("task:sysrq-t-sleeper");
    CHECK(utest_log_contains(want));
    snprintf(want, sizeof(want), "task:sysrq-t-writer  state:R  running task     stack:0     pid:%-5d tgid:%-5d ppid:%-6d",
             getpid(), getpid(), getppid());
    CHECK(utest_log_contains(want));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

namespace {
// Forks a process into a background group of the caller's session that
// makes every call of tty_bg_calls on fd as uid; true when each was
// stopped and, with SIGTTOU ignored, went through (the failures are named).
bool background_calls_behave(int fd, const char* line, uid_t uid) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (uid && (__sys_setgroups(0, 0) != 0 || __sys_setgid(uid) != 0 || __sys_setuid(uid) != 0)) _exit(1);
        unsigned char result[tty_bg_call_count];
        tty_bg_calls_check(fd, result);
        write(p[1], result, sizeof(result));
        _exit(0);
    }
    close(p[1]);
    unsigned char result[tty_bg_call_count];
    long n = read(p[0], result, sizeof(result));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    if (n != (long)sizeof(result)) {
        printf("# %s, uid %u: the background job reported %ld bytes\n", line, (unsigned)uid, n);
        return false;
    }
    bool ok = true;
    for (unsigned i = 0; i < tty_bg_call_count; i++)
        if (result[i]) {
            printf("# %s, uid %u: %s %s\n", line, (unsigned)uid, tty_bg_calls[i].name,
                   result[i] == 1 ? "not stopped by SIGTTOU" : "refused with SIGTTOU ignored");
            ok = false;
        }
    return ok;
}

// A session of its own on the line at path (or on fd when path is null)
// whose leader, with the line as its controlling terminal, exits with
// work(fd); true when that is 0.
template <class F>
bool session_on_line(const char* path, int fd, F work) {
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        if (path) fd = open(path, O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(2);
        signal(SIGHUP, SIG_IGN);
        _exit(work(fd));
    }
    int st;
    if (waitpid(leader, &st, 0) != leader || !WIFEXITED(st)) return false;
    if (WEXITSTATUS(st)) printf("# the session's leader: status %d\n", WEXITSTATUS(st));
    return WEXITSTATUS(st) == 0;
}

// The background calls in a session of their own (see session_on_line).
bool background_calls_in_session(const char* path, int fd, const char* line, uid_t uid) {
    return session_on_line(path, fd, [=](int fd) { return background_calls_behave(fd, line, uid) ? 0 : 1; });
}
}  // namespace

// A background job may not change a line's settings, flow or input under
// the foreground: every such call raises SIGTTOU on the console line, a
// pseudo-terminal slave and a virtual terminal, for root and for 65534.
// Without the check in the settings, flush and flow calls the TCSETS,
// TCSETA, TCFLSH and TCXONC rows report "not stopped by SIGTTOU", and
// without it in the tchars and ltchars sets the TIOCSETC and TIOCSLTC rows.
UTEST(tty, background_changes_raise_sigttou) {
    need_terminal();
    struct stat st;
    bool tty3 = stat("/dev/tty3", &st) == 0;
    const uid_t uids[] = {0, 65534};
    for (uid_t uid : uids) {
        CHECK(background_calls_behave(1, "console", uid));
        int m, s;
        need_pty(&m, &s);
        CHECK(background_calls_in_session(nullptr, s, "pty slave", uid));
        close(s);
        close(m);
        if (tty3) CHECK(background_calls_in_session("/dev/tty3", -1, "tty3", uid));
    }
}

namespace {
// A pipe on which a job's orphaned child gives its verdict ('y' or 'n');
// the session's leader waits for it, as the leader's exit would take the
// terminal away from the session.
int orphan_verdict[2] = {-1, -1};

// Runs job in a background group of a new session on the pty slave s
// (not orphaned: the leader waits for it, and for the verdict of the job's
// orphan when the job got that far); true when both were good.
bool in_background_of_session(int s, int (*job)(int s, int m), int m) {
    return session_on_line(nullptr, s, [=](int fd) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            _exit(job(fd, m));
        }
        int st;
        int status = waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : 3;
        if (orphan_verdict[0] >= 0 && status == 0) {
            struct pollfd p = {orphan_verdict[0], POLLIN, 0};
            char c = 0;
            if (poll(&p, 1, 2000) != 1 || read(orphan_verdict[0], &c, 1) != 1 || c != 'y') status = 4;
        }
        return status;
    });
}

// The call gives err with exactly `signals` SIGTTOU delivered to a handler.
bool stopped_as(long r, int err, int signals) {
    return (err ? r == -1 && errno == err : r == 0) && tty_bg_sigttou_count == signals;
}


constexpr unsigned long TCXONC = 0x2000741e, TCSETA = 0x80147418;

int edges_job(int s, int m) {
    struct termios t;
    if (tcgetattr(s, &t) != 0) return 10;
    // The check comes before the argument is looked at.
    tty_bg_catch_sigttou();
    if (!stopped_as(ioctl(s, TCXONC, 9), EINTR, 1)) return 11;
    tty_bg_catch_sigttou();
    if (!stopped_as(ioctl(s, TCFLSH, 7), EINTR, 1)) return 12;
    signal(SIGTTOU, SIG_IGN);
    if (ioctl(s, TCXONC, 9) != -1 || errno != EINVAL) return 13;
    if (ioctl(s, TCFLSH, 7) != -1 || errno != EINVAL) return 14;
    // Through the master the settings of its slave are changed: the
    // slave's check holds.
    tty_bg_catch_sigttou();
    if (!stopped_as(ioctl(m, TCSETS, &t), EINTR, 1)) return 15;
    // A blocked SIGTTOU lets the change through and stays unsent.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    tty_bg_catch_sigttou();
    if (!stopped_as(ioctl(s, TCSETSW, &t), 0, 0) || !stopped_as(ioctl(s, TCFLSH, 0), 0, 0) ||
        !stopped_as(ioctl(s, TCXONC, 1), 0, 0))
        return 16;
    unsigned pending[2] = {};  // signals 1-32 in the first word
    if (__sys_sigpending(pending, 8) != 0 || (pending[0] & (1u << (SIGTTOU - 1)))) return 17;
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    // An orphaned group is refused with EIO and no signal: this job's
    // child in a group whose only parent outside it has gone.
    int p[2];
    if (pipe(p) != 0) return 18;
    pid_t mid = fork();
    if (mid == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            close(p[1]);
            char c;
            read(p[0], &c, 1);  // the middle process has exited
            tty_bg_catch_sigttou();
            bool ok = stopped_as(ioctl(s, TCSETS, &t), EIO, 0) && stopped_as(ioctl(s, TCSETA, &t), EIO, 0) &&
                      stopped_as(ioctl(s, TCFLSH, 0), EIO, 0) && stopped_as(ioctl(s, TCXONC, 1), EIO, 0);
            write(orphan_verdict[1], ok ? "y" : "n", 1);
            _exit(0);
        }
        _exit(0);
    }
    close(p[0]);
    int st;
    waitpid(mid, &st, 0);
    write(p[1], "x", 1);
    close(p[1]);
    return 0;
}
}  // namespace

// Edges of the background check on the settings, flush and flow calls:
// the check precedes the argument's own check, holds through the master,
// lets a caller that blocks SIGTTOU through, and refuses an orphaned group
// with EIO.
UTEST(tty, background_check_edges) {
    int m, s;
    need_pty(&m, &s);
    REQUIRE(pipe(orphan_verdict) == 0);
    CHECK(in_background_of_session(s, edges_job, m));
    close(orphan_verdict[0]);
    close(orphan_verdict[1]);
    orphan_verdict[0] = orphan_verdict[1] = -1;
    close(s);
    close(m);
}

namespace {
int flush_job(int s, int) {
    tty_bg_catch_sigttou();
    return stopped_as(ioctl(s, TCFLSH, TCIFLUSH), EINTR, 1) ? 0 : 1;
}
}  // namespace

// A background flush of the input is stopped before anything typed is
// dropped: the bytes the discipline had no room for yet, still in the
// line's receive buffer, reach the foreground too. (Run with the check
// only in the discipline's flush, "read back" counted fewer bytes than
// were typed.)
UTEST(tty, background_flush_keeps_what_was_typed) {
    int m, s;
    need_pty(&m, &s);
    struct termios t;
    REQUIRE(tcgetattr(s, &t) == 0);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    REQUIRE(tcsetattr(s, TCSANOW, &t) == 0);
    REQUIRE(fcntl(m, F_SETFL, O_NONBLOCK) == 0);
    static char typed[12288];
    for (unsigned i = 0; i < sizeof(typed); i++) typed[i] = (char)('a' + i % 26);
    long sent = 0;
    while (sent < (long)sizeof(typed)) {
        long n = write(m, typed + sent, sizeof(typed) - sent);
        if (n <= 0) break;
        sent += n;
    }
    // The discipline takes what fits; the rest waits in the line's buffer.
    int held = 0, before = -1;
    for (int i = 0; i < 200 && held != before; i++) {
        before = held;
        usleep(5000);
        ioctl(s, FIONREAD, &held);
    }
    if (held >= sent) printf("# the discipline holds all %ld bytes: nothing waits behind it\n", sent);
    CHECK(held < sent);
    CHECK(in_background_of_session(s, flush_job, m));
    REQUIRE(fcntl(s, F_SETFL, O_NONBLOCK) == 0);
    static char got[sizeof(typed)];
    long have = 0;
    for (int idle = 0; idle < 20 && have < (long)sizeof(got);) {
        long n = read(s, got + have, sizeof(got) - have);
        if (n > 0) {
            have += n;
            idle = 0;
        } else {
            idle++;
            usleep(5000);
        }
    }
    if (have != sent) printf("# %ld bytes typed, %ld read back\n", sent, have);
    CHECK(have == sent && !memcmp(got, typed, have));
    close(s);
    close(m);
}

namespace {
struct sgttyb_rec {
    unsigned char ispeed, ospeed, erase, kill;
    unsigned short flags;
};
static_assert(sizeof(sgttyb_rec) == 6, "sgttyb is 6 bytes");
constexpr unsigned long kGetP = 0x40067408, kSetP = 0x80067409, kSetN = 0x8006740a;
constexpr unsigned long kGetC = 0x40067412, kSetC = 0x80067411, kGetLtc = 0x40067474, kSetLtc = 0x80067475;
constexpr unsigned kEchoCtl = 0x40, kEchoKe = 0x1;
constexpr int kEol2 = 8, kWordErase = 10, kReprint = 11, kLiteralNext = 15;
}  // namespace

// The old mode records read what termios holds and write into it: speeds,
// erase, kill and the mode flags; the signal and flow characters; the
// editing characters. Each set is read back through termios and each get
// compared with what termios was given; the discipline acts on the new
// characters (without being told of them it kept the old ones: "a new end
// of file" and "a new word erase" show it).
UTEST(tty, old_mode_records_through_termios) {
    int m, s;
    need_pty(&m, &s);
    struct termios t, back;
    REQUIRE(tcgetattr(s, &t) == 0);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 3;
    REQUIRE(tcsetattr(s, TCSANOW, &t) == 0);
    REQUIRE(tcgetattr(s, &t) == 0);

    // termios to sgttyb: canonical with echo and CR mapping.
    sgttyb_rec sg;
    memset(&sg, 0xee, sizeof(sg));
    CHECK(ioctl(s, kGetP, &sg) == 0);
    CHECK(sg.ispeed == (t.c_ispeed & 0xff) && sg.ospeed == (t.c_ospeed & 0xff));
    CHECK(sg.erase == 0x7f && sg.kill == 0x15 && sg.flags == 0x18);
    // The master reads its slave's settings.
    sgttyb_rec via_master;
    CHECK(ioctl(m, kGetP, &via_master) == 0 && !memcmp(&via_master, &sg, sizeof(sg)));

    // sgttyb to termios: the flags rebuild the modes, the speeds stay.
    struct {
        unsigned short flags;
        unsigned iflag, oflag, lflag;
        bool raw_timing;  // VMIN 1 and VTIME 0 without canonical mode
    } const rows[] = {
        {0x02, 0, 0, ISIG, true},
        {0x02 | 0x08, 0, 0, ISIG | ECHO | ECHOE | ECHOK | kEchoCtl | kEchoKe | IEXTEN, true},
        {0x20 | 0x10, 0, OPOST | ONLCR, 0, true},
        {0x20 | 0x02, 0, 0, 0, true},
        {0x08 | 0x10, ICRNL | IXON, OPOST | ONLCR, ISIG | ICANON | ECHO | ECHOE | ECHOK | kEchoCtl | kEchoKe | IEXTEN,
         false},
        {0, ICRNL | IXON, 0, ISIG | ICANON, false},
    };
    for (const auto& row : rows) {
        // VMIN and VTIME set to other values first: only a raw row resets them.
        struct termios before = t;
        before.c_cc[VMIN] = 4;
        before.c_cc[VTIME] = 3;
        tcsetattr(s, TCSANOW, &before);
        sgttyb_rec in = {0, 0, 'x', 'y', row.flags};
        CHECK(ioctl(s, row.flags & 0x10 ? kSetN : kSetP, &in) == 0);
        REQUIRE(tcgetattr(s, &back) == 0);
        if (back.c_iflag != row.iflag || back.c_oflag != row.oflag || back.c_lflag != row.lflag)
            printf("# sgttyb flags %#x: iflag %#x oflag %#x lflag %#x\n", row.flags, back.c_iflag, back.c_oflag,
                   back.c_lflag);
        CHECK(back.c_iflag == row.iflag && back.c_oflag == row.oflag && back.c_lflag == row.lflag);
        CHECK(back.c_cc[VERASE] == 'x' && back.c_cc[VKILL] == 'y');
        CHECK(row.raw_timing ? back.c_cc[VMIN] == 1 && back.c_cc[VTIME] == 0
                             : back.c_cc[VMIN] == 4 && back.c_cc[VTIME] == 3);
        CHECK(back.c_cflag == t.c_cflag && back.c_ispeed == t.c_ispeed && back.c_ospeed == t.c_ospeed);
        sgttyb_rec out;
        CHECK(ioctl(s, kGetP, &out) == 0 && out.erase == 'x' && out.kill == 'y');
        // Cbreak and raw together read back as raw.
        CHECK(out.flags == ((row.flags & 0x20) ? (row.flags & ~0x02) : row.flags));
    }
    CHECK(tcsetattr(s, TCSANOW, &t) == 0);

    // tchars: interrupt, quit, start, stop, end of file, break (the second
    // line end).
    unsigned char tc[6];
    CHECK(ioctl(s, kGetC, tc) == 0);
    CHECK(tc[0] == t.c_cc[VINTR] && tc[1] == t.c_cc[VQUIT] && tc[2] == t.c_cc[VSTART] && tc[3] == t.c_cc[VSTOP] &&
          tc[4] == t.c_cc[VEOF] && tc[5] == t.c_cc[kEol2]);
    const unsigned char new_tc[6] = {1, 2, 3, 4, 5, 6};
    CHECK(ioctl(s, kSetC, new_tc) == 0);
    REQUIRE(tcgetattr(s, &back) == 0);
    CHECK(back.c_cc[VINTR] == 1 && back.c_cc[VQUIT] == 2 && back.c_cc[VSTART] == 3 && back.c_cc[VSTOP] == 4 &&
          back.c_cc[VEOF] == 5 && back.c_cc[kEol2] == 6);
    CHECK(back.c_cc[VERASE] == t.c_cc[VERASE] && back.c_cc[VSUSP] == t.c_cc[VSUSP] && back.c_lflag == t.c_lflag);

    // ltchars: suspend (twice), reprint, flush (the second line end), word
    // erase, literal next; the delayed suspend is not kept.
    const unsigned char new_ltc[6] = {0x11, 0x12, 0x13, 0x14, 0x16, 0x17};
    CHECK(ioctl(s, kSetLtc, new_ltc) == 0);
    REQUIRE(tcgetattr(s, &back) == 0);
    CHECK(back.c_cc[VSUSP] == 0x11 && back.c_cc[kReprint] == 0x13 && back.c_cc[kEol2] == 0x14 &&
          back.c_cc[kWordErase] == 0x16 && back.c_cc[kLiteralNext] == 0x17);
    CHECK(back.c_cc[VINTR] == 1 && back.c_cc[VSTOP] == 4);
    back.c_cc[VSUSP] = 0x1a;
    back.c_cc[kReprint] = 0x12;
    back.c_cc[kEol2] = 0;
    CHECK(tcsetattr(s, TCSANOW, &back) == 0);
    unsigned char ltc[6];
    CHECK(ioctl(s, kGetLtc, ltc) == 0);
    CHECK(ltc[0] == 0x1a && ltc[1] == 0x1a && ltc[2] == 0x12 && ltc[3] == 0 && ltc[4] == 0x16 && ltc[5] == 0x17);
    CHECK(ioctl(s, kGetC, tc) == 0 && tc[5] == 0);

    // The line's discipline acts on the characters these sets give: a new
    // end of file ends a line, a new word erase erases a word.
    struct termios canon = t;
    canon.c_iflag = 0;
    canon.c_lflag = ICANON | ISIG | IEXTEN;
    REQUIRE(tcsetattr(s, TCSAFLUSH, &canon) == 0);
    REQUIRE(fcntl(s, F_SETFL, O_NONBLOCK) == 0);
    unsigned char eof_q[6];
    REQUIRE(ioctl(s, kGetC, eof_q) == 0);
    eof_q[4] = 'q';
    CHECK(ioctl(s, kSetC, eof_q) == 0);
    char got[32] = {};
    write(m, "abq", 3);
    usleep(20000);
    long n = read(s, got, sizeof(got) - 1);
    if (n != 2) printf("# a new end of file: read gave %ld \"%s\"\n", n, n > 0 ? got : "");
    CHECK(n == 2 && !memcmp(got, "ab", 2));
    unsigned char erase_w[6];
    REQUIRE(ioctl(s, kGetLtc, erase_w) == 0);
    erase_w[4] = 'w';
    CHECK(ioctl(s, kSetLtc, erase_w) == 0);
    memset(got, 0, sizeof(got));
    write(m, "ab cdw\n", 7);
    usleep(20000);
    n = read(s, got, sizeof(got) - 1);
    if (n != 4) printf("# a new word erase: read gave %ld \"%s\"\n", n, n > 0 ? got : "");
    CHECK(n == 4 && !memcmp(got, "ab \n", 4));
    REQUIRE(fcntl(s, F_SETFL, 0) == 0);

    // An address outside the process is refused by every one of them, and
    // so is a record that runs from the top of the stack past the end of
    // user space (the stack's last bytes stay as they were).
    const unsigned long all_cmds[] = {kGetP, kSetP, kSetN, kGetC, kSetC, kGetLtc, kSetLtc};
    static char maps[8192];
    REQUIRE(utest_read_file("/proc/self/maps", maps, sizeof(maps) - 1) > 0);
    REQUIRE(strstr(maps, "-afc00000 rw-p"));  // the stack ends where user space does
    unsigned char* top = (unsigned char*)0xafbffffd;
    unsigned char top_was[3];
    memcpy(top_was, top, 3);
    for (unsigned long cmd : all_cmds) {
        CHECK_ERR(ioctl(s, cmd, (void*)0), EFAULT);
        CHECK_ERR(ioctl(s, cmd, (void*)0xc0000000), EFAULT);
        CHECK_ERR(ioctl(s, cmd, top), EFAULT);
        CHECK(!memcmp(top, top_was, 3));
    }
    CHECK(tcsetattr(s, TCSANOW, &t) == 0);
    close(s);
    close(m);
}

namespace {
// Two pages with the second unmapped: the hole starts at the returned end.
unsigned char* buffer_before_hole() {
    long a = __sys_mmap(nullptr, 8192, 3, 0x22, -1, 0);
    if (a < 0 && a > -4096) return nullptr;
    __sys_munmap(a + 4096, 4096);
    return (unsigned char*)a + 4096;
}

// Waits until the slave's discipline holds n readable bytes.
bool slave_holds(int s, int n) {
    for (int i = 0; i < 2000; i++) {
        int have = 0;
        if (ioctl(s, FIONREAD, &have) == 0 && have >= n) return true;
        usleep(1000);
    }
    return false;
}

struct partial_read_case {
    const char* name;
    bool canonical;
    const char* input;
    int mapped;     // bytes of the buffer before the hole
    bool vectored;  // readv: the mapped bytes, then a vector in the hole
    long result;    // -1: EFAULT
    const char* next;  // what the following read gives ("" nothing)
};
}  // namespace

// A read into a buffer that ends at an unmapped page: the discipline's
// pass into the 64-byte bounce buffer is taken from the line, the bytes
// that fit are the result and the rest of that pass is dropped; with none
// copied the result is EFAULT. A line longer than one pass keeps what the
// pass did not take. A write whose buffer runs into the hole writes
// nothing and gives EFAULT.
UTEST(tty, partial_copies_at_an_unmapped_page) {
    int m, s;
    need_pty(&m, &s);
    unsigned char* end = buffer_before_hole();
    REQUIRE(end);
    static char line100[160], text100[101];
    memset(line100, 'x', 100);
    strcpy(line100 + 100, "\nafter\n");
    for (int i = 0; i < 100; i++) text100[i] = (char)('0' + i % 64);
    static char rest_of_line[40];
    memset(rest_of_line, 'x', 36);
    strcpy(rest_of_line + 36, "\n");
    const partial_read_case cases[] = {
        {"raw, 30 bytes, 10 mapped", false, "abcdefghijklmnopqrstuvwxyz0123", 10, false, 10, ""},
        {"raw, 100 bytes, 10 mapped", false, text100, 10, false, 10, text100 + 64},
        {"raw, nothing mapped", false, "abcdefghijklmnopqrstuvwxyz0123", 0, false, -1, ""},
        {"raw readv, 5 mapped", false, "abcdefghijklmnopqrstuvwxyz0123", 5, true, 5, ""},
        {"canonical, 10 mapped", true, "first line of text\nsecond\n", 10, false, 10, "second\n"},
        {"canonical long line, 10 mapped", true, line100, 10, false, 10, rest_of_line},
        {"canonical, nothing mapped", true, "first line of text\nsecond\n", 0, false, -1, "second\n"},
        {"canonical readv, 5 mapped", true, "first line of text\nsecond\n", 5, true, 5, "second\n"},
    };
    REQUIRE(fcntl(s, F_SETFL, O_NONBLOCK) == 0);
    for (const partial_read_case& c : cases) {
        struct termios t;
        REQUIRE(tcgetattr(s, &t) == 0);
        cfmakeraw(&t);
        if (c.canonical) t.c_lflag = ICANON | ISIG;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        REQUIRE(tcsetattr(s, TCSAFLUSH, &t) == 0);
        long len = (long)strlen(c.input);
        REQUIRE(write(m, c.input, len) == len);
        REQUIRE(slave_holds(s, (int)len));
        unsigned char* at = end - c.mapped;
        memset(at, 0xee, c.mapped);
        long r;
        if (c.vectored) {
            struct iovec_rec {
                void* base;
                unsigned long len;
            } iov[2] = {{at, (unsigned long)c.mapped}, {end, 50}};
            r = __sys_readv(s, iov, 2);
        } else {
            r = __sys_read(s, at, 100);
        }
        long want = c.result < 0 ? -EFAULT : c.result;
        bool ok = r == want && (c.mapped == 0 || r <= 0 || !memcmp(at, c.input, r));
        char next[200] = {};
        usleep(2000);
        long n = read(s, next, sizeof(next) - 1);
        if (n < 0) n = 0;
        ok = ok && n == (long)strlen(c.next) && !memcmp(next, c.next, n);
        if (!ok) printf("# %s: read gave %ld (want %ld), then %ld bytes \"%.40s\"\n", c.name, r, want, n, next);
        CHECK(ok);
    }
    // Writes: five good bytes and the hole, in one buffer and as a second vector.
    memcpy(end - 5, "abcde", 5);
    struct iovec_rec {
        const void* base;
        unsigned long len;
    } wiov[2] = {{end - 5, 5}, {end, 10}};
    CHECK(__sys_writev(s, wiov, 2) == -EFAULT);
    CHECK(__sys_write(s, end - 5, 15) == -EFAULT);
    struct pollfd p = {m, POLLIN, 0};
    CHECK(poll(&p, 1, 50) == 0);  // nothing reached the master
    close(s);
    close(m);
}
