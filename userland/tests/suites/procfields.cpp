// Per-process fields of /proc as ps reads them: the start time and the
// controlling terminal in /proc/PID/stat, the "[heap]" name in maps, the
// return address of signal handlers, and where a task waits (wchan).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

char text[16384];

// Field n (1-based) of /proc/PID/stat ("self" for pid 0).
long long stat_field(int pid, int n) {
    char path[64];
    if (pid)
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    else
        snprintf(path, sizeof(path), "/proc/self/stat");
    if (utest_read_file(path, text, sizeof(text)) < 0) return -1;
    char* p = strrchr(text, ')');
    if (!p) return -1;
    int field = 2;
    while (*p && field < n)
        if (*p++ == ' ') field++;
    return strtoll(p, nullptr, 10);
}

// Seconds since boot from /proc/uptime, in ticks of 1/100 s.
long long uptime_ticks() {
    if (utest_read_file("/proc/uptime", text, sizeof(text)) < 0) return -1;
    char* q;
    long long sec = strtoll(text, &q, 10);
    long long hundredths = *q == '.' ? strtoll(q + 1, nullptr, 10) : 0;
    return sec * 100 + hundredths;
}

}  // namespace

// The start time is the moment of the fork, in ticks since boot.
UTEST(procfields, start_time_set_at_fork) {
    usleep(30000);
    long long before = uptime_ticks();
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    long long after = uptime_ticks();
    long long start = stat_field(pid, 22);
    CHECK(start >= before - 1 && start <= after + 1);
    CHECK(start > 0);
    CHECK(stat_field(0, 22) <= start);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// With a controlling terminal, fields 7 and 8 are its device number and
// foreground group; without one 0 and -1.
UTEST(procfields, controlling_terminal_fields) {
    int n = -1;
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (m < 0) utest_skip("no /dev/ptmx");
    REQUIRE(ioctl(m, TIOCGPTN, &n) == 0);
    int unlock = 0;
    REQUIRE(ioctl(m, TIOCSPTLCK, &unlock) == 0);
    int result[2];
    REQUIRE(pipe(result) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        long long r[4];
        r[0] = stat_field(0, 7);
        r[1] = stat_field(0, 8);
        char path[32];
        snprintf(path, sizeof(path), "/dev/pts/%d", n);
        int s = open(path, O_RDWR);  // a session leader's first terminal
        r[2] = s >= 0 ? stat_field(0, 7) : -2;
        r[3] = s >= 0 ? stat_field(0, 8) : -2;
        write(result[1], r, sizeof(r));
        _exit(0);
    }
    long long r[4] = {};
    CHECK(read(result[0], r, sizeof(r)) == (long)sizeof(r));
    waitpid(pid, nullptr, 0);
    CHECK(r[0] == 0 && r[1] == -1);
    CHECK(r[2] == ((136 << 8) | (n & 0xff) | ((long long)(n & ~0xff) << 12)));
    CHECK(r[3] == pid);
    close(m);
}

// "[heap]" names only the area overlapping the heap: the program's zero
// data that ends where the heap starts keeps no name.
UTEST(procfields, heap_names_only_the_heap) {
    unsigned long start_brk = (unsigned long)stat_field(0, 47);
    unsigned long brk = (unsigned long)__sys_brk(0);
    REQUIRE(start_brk != 0);
    REQUIRE(utest_read_file("/proc/self/maps", text, sizeof(text)) > 0);
    int heap_lines = 0;
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        char* q;
        unsigned long lo = strtoul(l, &q, 16), hi = strtoul(q + 1, nullptr, 16);
        if (strstr(l, "[heap]")) {
            heap_lines++;
            CHECK(lo < brk && hi > start_brk);
        }
        if (hi == start_brk) CHECK(!strstr(l, "[heap]"));
        if (!end) break;
        l = end + 1;
    }
    CHECK(heap_lines <= 1);
}

namespace {
unsigned long handler_return;
void plain_handler(int) { handler_return = (unsigned long)__builtin_return_address(0); }
void rt_handler(int, void*, void*) { handler_return = (unsigned long)__builtin_return_address(0); }

unsigned long vdso_base() {
    int fd = open("/proc/self/auxv", O_RDONLY);
    unsigned long v[96] = {};
    long n = read(fd, v, sizeof(v));
    close(fd);
    for (long i = 0; i + 1 < n / 4; i += 2)
        if (v[i] == 33) return v[i + 1];
    return 0;
}
}  // namespace

// With the VDSO mapped, handlers return through its trampolines (0x430 for
// real-time frames, 0x424 for plain ones), not through code on the stack.
UTEST(procfields, signal_handlers_return_through_the_vdso) {
    unsigned long vdso = vdso_base();
    REQUIRE(vdso);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = plain_handler;
    REQUIRE(sigaction(SIGUSR1, &sa, nullptr) == 0);
    handler_return = 0;
    kill(getpid(), SIGUSR1);
    if (handler_return != vdso + 0x424) printf("# plain handler returns to %#lx, vdso %#lx\n", handler_return, vdso);
    CHECK(handler_return == vdso + 0x424);
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = (sighandler_t)(void*)rt_handler;
    sa.sa_flags = SA_SIGINFO;
    REQUIRE(sigaction(SIGUSR2, &sa, nullptr) == 0);
    handler_return = 0;
    kill(getpid(), SIGUSR2);
    CHECK(handler_return == vdso + 0x430);
}

namespace {

// The state letter of /proc/PID/stat, or 0.
char stat_state(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, text, sizeof(text)) < 0) return 0;
    char* p = strrchr(text, ')');
    return p && p[1] == ' ' ? p[2] : 0;
}

// /proc/PID/wchan read by this process, into out; false when unreadable.
bool wchan_of(int pid, char* out, size_t n) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
    long len = utest_read_file(path, out, (long)n);
    return len >= 0;
}

// /proc/PID/wchan as read by a child running as uid 65534, into out.
bool wchan_as_nobody(int pid, char* out, size_t n) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t r = fork();
    if (r == 0) {
        close(fds[0]);
        if (__sys_setgid(65534) || __sys_setuid(65534)) _exit(1);
        char got[128] = {};
        if (!wchan_of(pid, got, sizeof(got))) _exit(2);
        write(fds[1], got, strlen(got));
        _exit(0);
    }
    close(fds[1]);
    long len = read(fds[0], out, n - 1);
    close(fds[0]);
    int status = 0;
    waitpid(r, &status, 0);
    out[len > 0 ? len : 0] = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int futex_word;
int wchan_pipe[2];

void sleep_in_pause() { pause(); }
void sleep_in_pipe_read() {
    char c;
    read(wchan_pipe[0], &c, 1);
}
void sleep_in_futex() { __sys_futex_call(&futex_word, 0 /* wait */, 0, 0, 0, 0); }
void sleep_in_nanosleep() {
    struct timespec ts;
    ts.tv_sec = 60;
    ts.tv_nsec = 0;
    nanosleep(&ts, nullptr);
}
void keep_running() {
    for (;;) __asm__ volatile("" ::: "memory");
}

}  // namespace

// Where a task waits: the first function of its kernel call chain outside
// the scheduler (the timed sleep's own loop counts as the scheduler's);
// "0" for a running task, for the reader itself, and for a reader that
// may not trace the task.
UTEST(procfields, wchan_names_where_a_task_waits) {
    struct {
        const char* what;
        void (*body)();
        char state;
        const char* name;
    } rows[] = {
        {"pause", sleep_in_pause, 'S', "sys_pause"},
        {"pipe read", sleep_in_pipe_read, 'S', "pipe_ring_read"},
        {"futex wait", sleep_in_futex, 'S', "futex_wait_op"},
        {"nanosleep", sleep_in_nanosleep, 'S', "hrtimer_sleep_request"},
        {"running", keep_running, 'R', "0"},
    };
    char got[128];
    REQUIRE(wchan_of(getpid(), got, sizeof(got)));
    CHECK(!strcmp(got, "0"));
    for (auto& row : rows) {
        for (int nobody = 0; nobody < 2; nobody++) {
            REQUIRE(pipe(wchan_pipe) == 0);
            pid_t pid = fork();
            if (pid == 0) {
                // The same user as the nobody reader, and traceable by it.
                if (nobody && (__sys_setgid(65534) || __sys_setuid(65534) ||
                               __sys_process_control(4 /* set dumpable */, 1, 0, 0, 0)))
                    _exit(1);
                row.body();
                _exit(0);
            }
            REQUIRE(pid > 0);
            char state = 0;
            for (long long end = utest_now_ms() + 3000; utest_now_ms() < end && state != row.state;) {
                usleep(10000);
                state = stat_state(pid);
            }
            CHECK(state == row.state);
            // Root reads the name; a reader of another user gets 0, one of
            // the same user the name again.
            REQUIRE(wchan_of(pid, got, sizeof(got)));
            if (strcmp(got, row.name)) printf("# %s: wchan \"%s\", want \"%s\"\n", row.what, got, row.name);
            CHECK(!strcmp(got, row.name));
            REQUIRE(wchan_as_nobody(pid, got, sizeof(got)));
            const char* want = nobody ? row.name : "0";
            if (strcmp(got, want)) printf("# %s as nobody: wchan \"%s\", want \"%s\"\n", row.what, got, want);
            CHECK(!strcmp(got, want));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(wchan_pipe[0]);
            close(wchan_pipe[1]);
        }
    }
}
