// The runtime of the user-mode test programs: runs each case in a child
// process with a time limit, reports TAP and answers the failure count.
#include "utest.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern const utest_case __start_utest_cases[];
extern const utest_case __stop_utest_cases[];

namespace {
constexpr int kSkipStatus = 77, kTodoFlag = 64;
// Real time, not processor time: sleeps and waits inside a case use it up too.
constexpr unsigned kCaseSeconds = 5;
bool failed_here;
const char* program;
}  // namespace

void utest_fail(const char* file, int line, const char* what, int err) {
    printf("# %s:%d: %s (errno %d)\n", file, line, what, err);
    // Flushed at once, so the line survives a case that is later killed by a signal.
    fflush(stdout);
    failed_here = true;
}

bool utest_case_failed() { return failed_here; }

const char* todo_reason;

void utest_todo(const char* why) { todo_reason = why; }

void utest_skip(const char* why) {
    printf("# SKIP %s\n", why);
    fflush(stdout);
    _exit(kSkipStatus);
}

long utest_read_file(const char* path, char* buf, long cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    // Files in /proc may answer in short pieces, hence the loop. A longer file is cut at cap - 1
    // bytes, and a read error after the open ends the text like end of file.
    long len = 0, n;
    while (len < cap - 1 && (n = read(fd, buf + len, cap - 1 - len)) > 0) len += n;
    close(fd);
    buf[len] = 0;
    return len;
}

long utest_file_figure(const char* path, const char* key) {
    static char buf[16384];
    if (utest_read_file(path, buf, sizeof(buf)) < 0) return -1;
    const char* p = strstr(buf, key);
    // strtol skips the blanks after the key, so "SwapTotal:   512 kB" gives 512. A key followed by
    // no number gives 0, not -1.
    return p ? strtol(p + strlen(key), nullptr, 10) : -1;
}

long utest_write_once(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long w = write(fd, text, strlen(text));
    // errno is taken before close, which could change it.
    long result = w < 0 ? -errno : w;
    close(fd);
    return result;
}

int utest_write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    long n = (long)strlen(text);
    // A short write counts as a failure; there is no second attempt for the rest.
    int r = write(fd, text, n) == n ? 0 : -1;
    return close(fd) < 0 ? -1 : r;
}

const char* utest_scratch_dir() {
    static char dir[64];
    struct stat st;
    const char* base = stat("/tmp", &st) == 0 && S_ISDIR(st.st_mode) && access("/tmp", W_OK) == 0 ? "/tmp" : "";
    snprintf(dir, sizeof(dir), "%s/utest.%d", base, getpid());
    // The name holds the process id, so a second call in the same case finds the directory already
    // there and returns it, while a forked child gets one of its own.
    if (mkdir(dir, 0755) < 0 && errno != EEXIST) return nullptr;
    return dir;
}

const char* utest_program_name() { return program; }

bool utest_card_boot() {
    char cmdline[512] = {};
    if (utest_read_file("/proc/cmdline", cmdline, sizeof(cmdline) - 1) <= 0) return false;
    return strstr(cmdline, "/test/run-storage") && !strstr(cmdline, "storage_sd=") && !strstr(cmdline, "sdhci.");
}

// The kernel log as SYSLOG_ACTION_READ_ALL gives it, NUL-terminated, or
// nullptr.
static char* read_kernel_log() {
    static char log[1 << 17];
    int size = klogctl(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
    if (size <= 0) return nullptr;
    // When the log is larger than the buffer, this action gives its last bytes, so the newest
    // messages are kept. One byte is left for the NUL.
    int n = klogctl(SYSLOG_ACTION_READ_ALL, log, size < (int)sizeof(log) - 1 ? size : (int)sizeof(log) - 1);
    if (n <= 0) return nullptr;
    log[n] = 0;
    return log;
}

bool utest_log_contains(const char* text) {
    char* log = read_kernel_log();
    return log && strstr(log, text) != nullptr;
}

int utest_log_count(const char* text) {
    char* log = read_kernel_log();
    int n = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa". The text must not be empty, or the
    // position would never advance.
    for (char* at = log; at && (at = strstr(at, text)); at += strlen(text)) n++;
    return n;
}

void utest_print_log_lines(const char* text) {
    char* log = read_kernel_log();
    for (char* line = log; line && *line;) {
        char* end = strchr(line, '\n');
        // Cuts the shared buffer into lines in place; the next query reads the log again, so
        // nothing has to be restored.
        if (end) *end = 0;
        if (strstr(line, text)) printf("# log: %s\n", line);
        if (!end) break;
        line = end + 1;
    }
}

bool utest_log_reports_a_fault() {
    static const char* const faults[] = {"Oops", "BUG:", "kernel BUG", "WARNING:", "Kernel panic",
                                         "Unable to handle", "cut here", "Bad page", "refcount_t:",
                                         "list_add corruption", "list_del corruption"};
    bool hurt = false;
    for (const char* f : faults)
        if (utest_log_contains(f)) {
            // A line is printed once per matching text: "BUG: Bad page" appears under "BUG:" and
            // again under "Bad page".
            utest_print_log_lines(f);
            hurt = true;
        }
    return hurt;
}

long long utest_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool utest_wait_for_path(const char* path) {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat(path, &st) == 0) return true;
        usleep(50000);
    }
    return false;
}

int utest_run_self(const char* option, int number) {
    pid_t pid = fork();
    if (pid == 0) {
        char n[16];
        snprintf(n, sizeof(n), "%d", number);
        char* argv[] = {(char*)program, (char*)option, n, nullptr};
        // The path is used as given, without a PATH search. Descriptors not marked close-on-exec
        // stay open across it, which is what --fd-open lets a case test.
        execve(program, argv, environ);
        _exit(127);
    }
    int st;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// The set-ups; an empty record keeps the section (and so its bounds) in
// every program, with set-ups of its own or not.
__attribute__((used, retain, section("utest_setups"))) static const utest_setup_rec utest_setup_none = {nullptr};
extern const utest_setup_rec __start_utest_setups[];
extern const utest_setup_rec __stop_utest_setups[];

// Arguments, if any, name the suites or suite.case names to run.
int main(int argc, char** argv, char**) {
    program = argv[0];
    // Answered before the set-ups run, since a descriptor opened by one of them could take the
    // number asked about.
    if (argc == 3 && !strcmp(argv[1], "--fd-open")) return fcntl(atoi(argv[2]), F_GETFD) >= 0 ? 0 : 1;
    for (const utest_setup_rec* s = __start_utest_setups; s < __stop_utest_setups; s++)
        if (s->fn) s->fn();
    int count = (int)(__stop_utest_cases - __start_utest_cases);
    int failed = 0, number = 0;
    // Taking the terminal back from a case must not stop the runner.
    signal(SIGTTOU, SIG_IGN);
    // Only a runner that is itself in the foreground hands the terminal to its cases.
    bool terminal = isatty(1) && tcgetpgrp(1) == getpgrp();
    for (const utest_case* c = __start_utest_cases; c < __stop_utest_cases; c++) {
        char full[128];
        snprintf(full, sizeof(full), "%s.%s", c->suite, c->name);
        bool chosen = argc < 2;
        for (int i = 1; i < argc; i++) chosen |= !strcmp(argv[i], c->suite) || !strcmp(argv[i], full);
        if (!chosen) continue;
        number++;
        // Named before it runs: a boot that ends during a case says which.
        printf("# case %d: %s\n", number, full);
        // Text still buffered at the fork would be printed by the child as well.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The case's own process group, so that its children and
            // signals stay with it; on a terminal the group is the
            // foreground, as a shell makes its jobs.
            setpgid(0, 0);
            if (terminal) tcsetpgrp(1, getpid());
            // Restored only after tcsetpgrp: the child's new group is still in the background
            // then, and the default action would stop it.
            signal(SIGTTOU, SIG_DFL);
            alarm(kCaseSeconds);
            c->fn();
            if (todo_reason) printf("# TODO %s\n", todo_reason);
            fflush(stdout);
            _exit((failed_here ? 1 : 0) | (todo_reason ? kTodoFlag : 0));
        }
        int st = 0;
        if (pid < 0) {
            printf("# fork: %s\n", strerror(errno));
            // The wait status of an exit with 1, so the code below reports an ordinary failure.
            st = 1 << 8;
        } else {
            // Done on both sides of the fork, so the group exists whichever process runs first.
            setpgid(pid, pid);
            // WUNTRACED also reports a stopped case, which would otherwise keep the runner
            // waiting, as a stopped process does not act on its alarm.
            while (waitpid(pid, &st, WUNTRACED) < 0 && errno == EINTR)
                ;
            if (WIFSTOPPED(st)) {
                printf("# stopped by signal %d\n", WSTOPSIG(st));
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                st = 1 << 8;
            }
            kill(-pid, SIGKILL);  // whatever the case left behind
            if (terminal) tcsetpgrp(1, getpgrp());
        }
        if (WIFEXITED(st) && WEXITSTATUS(st) == kSkipStatus) {
            printf("ok %d - %s # SKIP\n", number, full);
            continue;
        }
        bool todo = WIFEXITED(st) && (WEXITSTATUS(st) & kTodoFlag);
        bool ok = WIFEXITED(st) && (WEXITSTATUS(st) & ~kTodoFlag) == 0;
        if (!WIFEXITED(st))
            printf("# ended by signal %d%s\n", WTERMSIG(st), WTERMSIG(st) == SIGALRM ? " (time limit)" : "");
        printf("%s %d - %s%s\n", ok ? "ok" : "not ok", number, full, todo ? " # TODO" : "");
        failed += !ok && !todo;
    }
    (void)count;
    fflush(stdout);
    // Not the count itself: an exit status keeps 8 bits, and 256 failures would read as 0.
    return failed ? 1 : 0;
}
