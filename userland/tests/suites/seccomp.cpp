// Seccomp from user mode: filter verdicts and their order, strict mode,
// the refusals of bad filters and calls, user notification through the
// listener descriptor, and the kernel/seccomp settings. Every case runs in
// a child process of its own, so the filters it installs die with it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

struct insn {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct prog {
    unsigned short len;
    unsigned short pad;
    const insn* filter;
};

constexpr unsigned RET_KILL_PROCESS = 0x80000000u, RET_KILL_THREAD = 0, RET_TRAP = 0x00030000u,
                   RET_ERRNO = 0x00050000u, RET_USER_NOTIF = 0x7fc00000u, RET_TRACE = 0x7ff00000u,
                   RET_ALLOW = 0x7fff0000u;
constexpr unsigned NR_getppid = 64, NR_getpid = 20, NR_getuid = 24;
constexpr long PR_SET_NO_NEW_PRIVS = 38;

// "If the call is number nr return verdict, else allow."
struct on_call {
    insn code[4];
    on_call(unsigned nr, unsigned verdict)
        : code{{0x20, 0, 0, 0}, {0x15, 0, 1, nr}, {0x06, 0, 0, verdict}, {0x06, 0, 0, RET_ALLOW}} {}
};

long seccomp(unsigned op, unsigned flags, const void* arg) { return __sys_seccomp(op, flags, arg); }

long install(const insn* code, unsigned len, unsigned flags = 0) {
    prog p{(unsigned short)len, 0, code};
    return seccomp(1, flags, &p);
}

long install_on(unsigned nr, unsigned verdict, unsigned flags = 0) {
    on_call f(nr, verdict);
    return install(f.code, 4, flags);
}

void no_new_privs() { __sys_process_control(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

// What the kernel's signal record holds for SIGSYS.
struct sys_info {
    int signo, err, code;
    unsigned call_addr;
    int syscall;
    unsigned arch;
};
volatile sys_info last_sigsys;
volatile int sigsys_count;

void on_sigsys(int, void* info, void*) {
    auto* si = static_cast<const sys_info*>(info);
    last_sigsys.signo = si->signo;
    last_sigsys.err = si->err;
    last_sigsys.code = si->code;
    last_sigsys.call_addr = si->call_addr;
    last_sigsys.syscall = si->syscall;
    last_sigsys.arch = si->arch;
    sigsys_count = sigsys_count + 1;
}

// getpid through its own sc instruction; at is the address after it.
long raw_getpid(unsigned long* at) {
    register long r0 asm("r0") = NR_getpid;
    register long r3 asm("r3");
    unsigned long here;
    asm volatile("bl 1f\n1: mflr %1\n sc\n" : "=r"(r3), "=&r"(here), "+r"(r0)::"lr", "cr0", "memory");
    *at = here + 8;
    return r3;
}

// The status of a child that ran fn and exited with its result.
int in_child(int (*fn)()) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = -1;
    waitpid(pid, &st, 0);
    return st;
}

}  // namespace

UTEST(seccomp, newest_most_severe_verdict_wins) {
    no_new_privs();
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 5) == 0);
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 7) == 0);
    errno = 0;
    CHECK(getppid() == -1 && errno == 7);
    struct sigaction sa = {};
    sa.sa_handler = (sighandler_t)(void*)on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &sa, nullptr);
    REQUIRE(install_on(NR_getpid, RET_TRAP | 9) == 0);
    unsigned long after = 0;
    raw_getpid(&after);
    CHECK(sigsys_count == 1);
    CHECK(last_sigsys.signo == SIGSYS && last_sigsys.code == 1 && last_sigsys.err == 9);
    CHECK(last_sigsys.syscall == (int)NR_getpid && last_sigsys.arch == 20);
    CHECK(last_sigsys.call_addr == after);
    // A trap filter on getppid too: trap is more severe than errno.
    REQUIRE(install_on(NR_getppid, RET_TRAP | 3) == 0);
    getppid();
    CHECK(sigsys_count == 2 && last_sigsys.err == 3);
}

UTEST(seccomp, errno_data_bounds) {
    no_new_privs();
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 0) == 0);
    CHECK(getppid() == 0);  // skipped, yet a success
    REQUIRE(install_on(NR_getuid, RET_ERRNO | 5000) == 0);
    errno = 0;
    CHECK(getuid() == (unsigned)-1 && errno == 4095);
}

namespace {
volatile int thread_state;
int thread_body(void*) {
    thread_state = 1;
    getppid();  // killed here
    thread_state = 2;
    return 0;
}

char thread_stack[16384] __attribute__((aligned(16)));
}  // namespace

namespace {
// The value of a field of /proc/self/status ("Threads:", "ShdPnd:", ...),
// or -1.
long long status_field(const char* name, int base) {
    static char buf[2048];
    if (utest_read_file("/proc/self/status", buf, sizeof(buf)) <= 0) return -1;
    const char* p = strstr(buf, name);
    return p ? strtoll(p + strlen(name), nullptr, base) : -1;
}
}  // namespace

UTEST(seccomp, kill_thread_ends_one_thread) {
    no_new_privs();
    REQUIRE(install_on(NR_getppid, RET_KILL_THREAD) == 0);
    long tid = utest_spawn_thread(thread_body, thread_stack + sizeof(thread_stack));
    REQUIRE(tid > 0);
    // The thread ends in the call: its task leaves the process.
    char task[48];
    snprintf(task, sizeof(task), "/proc/self/task/%ld", tid);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; i++) {
        gone = access(task, F_OK) != 0;
        if (!gone) usleep(1000);
    }
    CHECK(gone);
    CHECK(thread_state == 1);  // died in the call
    // The process goes on with one thread and nothing pending for it: the
    // kill was the thread's alone.
    CHECK(status_field("Threads:", 10) == 1);
    CHECK(status_field("ShdPnd:", 16) == 0);
    CHECK(status_field("SigPnd:", 16) == 0);
    pid_t child = fork();
    if (child == 0) _exit(7);
    int st = 0;
    CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 7);
}

UTEST(seccomp, kill_process_and_strict_mode) {
    int st = in_child([] {
        no_new_privs();
        install_on(NR_getppid, RET_KILL_PROCESS);
        getppid();
        return 0;
    });
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS);
    st = in_child([] {
        if (seccomp(0, 0, nullptr)) return 1;
        const char msg[] = "";
        write(1, msg, 0);  // write is allowed
        getpid();
        return 2;
    });
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

UTEST(seccomp, trace_verdict) {
    no_new_privs();
    REQUIRE(install_on(NR_getppid, RET_TRACE | 0x42) == 0);
    errno = 0;
    CHECK(getppid() == -1 && errno == ENOSYS);  // no tracer
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(0, 0, 0, 0);  // trace me
        raise(SIGSTOP);
        long r = getppid();
        _exit(r == -1 ? 3 : 4);
    }
    int st;
    waitpid(pid, &st, 0);
    REQUIRE(WIFSTOPPED(st));
    CHECK(__sys_ptrace(0x4200, pid, 0, (void*)0x80) == 0);  // the seccomp option
    __sys_ptrace(7, pid, 0, 0);
    waitpid(pid, &st, 0);
    CHECK(WIFSTOPPED(st) && (st >> 8) == (SIGTRAP | (7 << 8)));
    unsigned long msg = 0;
    __sys_ptrace(0x4201, pid, 0, &msg);
    CHECK(msg == 0x42);
    __sys_ptrace(7, pid, 0, 0);
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st));
}

UTEST(seccomp, bad_filters_and_calls) {
    insn load64[] = {{0x20, 0, 0, 64}, {0x06, 0, 0, RET_ALLOW}};
    insn load2[] = {{0x20, 0, 0, 2}, {0x06, 0, 0, RET_ALLOW}};
    static insn big[4097];
    for (auto& i : big) i = {0x06, 0, 0, RET_ALLOW};
    int st = in_child([] {
        if (seccomp(1, 0, nullptr) != -EFAULT) return 1;
        return 0;
    });
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Without no-new-privileges and without the administration right.
    st = in_child([] {
        if (__sys_setuid(1000)) return 9;
        insn allow[] = {{0x06, 0, 0, RET_ALLOW}};
        return install(allow, 1) == -EACCES ? 0 : 1;
    });
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    no_new_privs();
    CHECK(install(load64, 2) == -EINVAL);
    CHECK(install(load2, 2) == -EINVAL);
    CHECK(install(big, 0) == -EINVAL);
    CHECK(install(big, 4097) == -EINVAL);
    CHECK(install(big, 4096) == 0);
    CHECK(install(big, 1, 0x40) == -EINVAL);
    CHECK(install(big, 1, 0x1 | 0x8) == -EINVAL);  // tsync with a listener, no ESRCH flag
    CHECK(install(big, 1, 0x20) == -EINVAL);       // killable wait without a listener
    unsigned action = RET_USER_NOTIF;
    CHECK(seccomp(2, 0, &action) == 0);
    action = RET_USER_NOTIF | 1;
    CHECK(seccomp(2, 0, &action) == -EOPNOTSUPP);
    CHECK(seccomp(2, 1, &action) == -EINVAL);
    unsigned short sizes[3] = {};
    CHECK(seccomp(3, 0, sizes) == 0);
    CHECK(sizes[0] == 80 && sizes[1] == 24 && sizes[2] == 64);
    CHECK(seccomp(9, 0, nullptr) == -EINVAL);
    long fd = install(big, 1, 0x8);
    CHECK(fd >= 0);
    CHECK(install(big, 1, 0x8) == -EBUSY);
    CHECK(seccomp(0, 0, nullptr) == -EINVAL);  // strict over filters
    CHECK(__sys_process_control(21, 0, 0, 0, 0) == 2);
}

namespace {
struct notif {
    unsigned long long id;
    unsigned pid, flags;
    int nr;
    unsigned arch;
    unsigned long long ip;
    unsigned long long args[6];
};
struct resp {
    unsigned long long id;
    long long val;
    int error;
    unsigned flags;
};
struct addfd_req {
    unsigned long long id;
    unsigned flags, srcfd, newfd, newfd_flags;
};
constexpr unsigned long NOTIF_RECV = 0xC0502100u, NOTIF_SEND = 0xC0182101u, NOTIF_ID_VALID = 0x40082102u,
                       NOTIF_ADDFD = 0x40182103u;

long ioctl(int fd, unsigned long req, void* arg) { return __sys_ioctl(fd, req, arg); }
}  // namespace

UTEST(seccomp, user_notification) {
    no_new_privs();
    CHECK(install_on(NR_getuid, RET_USER_NOTIF) == 0);
    errno = 0;
    CHECK(getuid() == (unsigned)-1 && errno == ENOSYS);  // no listener
    long listener = install_on(NR_getppid, RET_USER_NOTIF, 0x8);
    REQUIRE(listener >= 0);
    pid_t parent = getpid();
    pid_t target = fork();
    if (target == 0) {
        close((int)listener);
        long a = getppid();        // answered 42
        long b = getppid();        // continued: the real parent
        long c = getppid();        // a descriptor as the reply
        bool ok = a == 42 && b == parent && c > 2 && fcntl((int)c, F_GETFD) >= 0;
        _exit(ok ? 0 : 1);
    }
    notif n = {};
    REQUIRE(ioctl((int)listener, NOTIF_RECV, &n) == 0);
    CHECK(n.pid == (unsigned)target && n.nr == (int)NR_getppid && n.arch == 20);
    CHECK(ioctl((int)listener, NOTIF_ID_VALID, &n.id) == 0);
    notif dirty = {};
    dirty.flags = 1;
    resp r = {n.id, 42, 0, 0};
    REQUIRE(ioctl((int)listener, NOTIF_SEND, &r) == 0);
    CHECK(ioctl((int)listener, NOTIF_ID_VALID, &n.id) == -ENOENT);
    CHECK(ioctl((int)listener, NOTIF_RECV, &dirty) == -EINVAL);
    n = {};  // the record to fill must be all zero
    REQUIRE(ioctl((int)listener, NOTIF_RECV, &n) == 0);
    r = {n.id, 0, 0, 1};  // continue
    CHECK(ioctl((int)listener, NOTIF_SEND, &r) == 0);
    n = {};
    REQUIRE(ioctl((int)listener, NOTIF_RECV, &n) == 0);
    int src = open("/proc/self/stat", O_RDONLY);
    addfd_req add = {n.id, 2, (unsigned)src, 0, 0};  // send: the descriptor answers
    long newfd = ioctl((int)listener, NOTIF_ADDFD, &add);
    CHECK(newfd > 2);
    int st;
    waitpid(target, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // A listener closed under a waiting call: the call fails with ENOSYS.
    target = fork();
    if (target == 0) {
        close((int)listener);
        errno = 0;
        long x = getppid();
        _exit(x == -1 && errno == ENOSYS ? 0 : 1);
    }
    n = {};
    REQUIRE(ioctl((int)listener, NOTIF_RECV, &n) == 0);
    close((int)listener);
    waitpid(target, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

UTEST(seccomp, action_settings) {
    char text[128];
    REQUIRE(utest_read_file("/proc/sys/kernel/seccomp/actions_avail", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "kill_process kill_thread trap errno user_notif trace log allow\n"));
    REQUIRE(utest_read_file("/proc/sys/kernel/seccomp/actions_logged", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "kill_process kill_thread trap errno user_notif trace log\n"));
    int fd = open("/proc/sys/kernel/seccomp/actions_logged", O_WRONLY);
    REQUIRE(fd >= 0);
    errno = 0;
    CHECK(write(fd, "allow", 5) == -1 && errno == EINVAL);
    close(fd);
    fd = open("/proc/sys/kernel/seccomp/actions_logged", O_WRONLY);
    CHECK(write(fd, "kill_process  trap", 18) == 18);
    close(fd);
    REQUIRE(utest_read_file("/proc/sys/kernel/seccomp/actions_logged", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "kill_process\n"));
    fd = open("/proc/sys/kernel/seccomp/actions_logged", O_WRONLY);
    const char all[] = "kill_process kill_thread trap errno user_notif trace log";
    CHECK(write(fd, all, sizeof(all) - 1) == (long)sizeof(all) - 1);
    close(fd);
}

namespace {

// The mode and filter count /proc/PID[/task/TID]/status gives, as
// mode * 100 + count, or -1.
long seccomp_status_of(const char* path) {
    char buf[2048];
    if (utest_read_file(path, buf, sizeof buf) <= 0) return -1;
    const char* m = strstr(buf, "\nSeccomp:\t");
    const char* n = strstr(buf, "\nSeccomp_filters:\t");
    if (!m || !n) return -1;
    return strtol(m + 10, nullptr, 10) * 100 + strtol(n + 18, nullptr, 10);
}
long seccomp_status(pid_t pid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    return seccomp_status_of(path);
}

// Waits (bounded) until pid's command name is comm.
bool wait_comm(pid_t pid, const char* comm) {
    char path[48], buf[32];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    for (int i = 0; i < 2000; i++) {
        if (utest_read_file(path, buf, sizeof buf) > 0 && !strncmp(buf, comm, strlen(comm)) && buf[strlen(comm)] == '\n')
            return true;
        usleep(1000);
    }
    return false;
}

volatile int tsync_thread_go;
int idle_thread(void*) {
    while (!tsync_thread_go) usleep(1000);
    return 0;
}
char idle_stack[16384] __attribute__((aligned(16)));

}  // namespace

// The status file gives each thread's mode and number of filters: strict
// mode (read while the process waits in it), one filter and three, a
// thread given the caller's filters by TSYNC, a forked child that adds its
// own, and an image exec'd with the filters it inherited. Failed when the
// file printed 0 and 0 for every process.
UTEST(seccomp, status_gives_mode_and_filters) {
    int go[2];
    REQUIRE(pipe(go) == 0);
    pid_t strict = fork();
    if (strict == 0) {
        char b;
        if (seccomp(0, 0, nullptr)) _exit(1);
        read(go[0], &b, 1);  // read and exit are allowed, exit_group is not
        __sys_exit(0);
    }
    REQUIRE(wait_comm(strict, "seccomp"));
    long strict_seen = -1;
    for (int i = 0; i < 2000 && (strict_seen = seccomp_status(strict)) != 100; i++) usleep(1000);
    CHECK(strict_seen == 100);
    (void)!write(go[1], "x", 1);
    int st = -1;
    CHECK(waitpid(strict, &st, 0) == strict && WIFEXITED(st) && WEXITSTATUS(st) == 0);

    CHECK(seccomp_status(getpid()) == 0);
    no_new_privs();
    long tid = utest_spawn_thread(idle_thread, idle_stack + sizeof idle_stack);
    REQUIRE(tid > 0);
    char task[64];
    snprintf(task, sizeof task, "/proc/self/task/%ld/status", tid);
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 1) == 0);
    CHECK(seccomp_status(getpid()) == 201);
    CHECK(seccomp_status_of(task) == 0);  // the thread's own: none yet
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 2) == 0);
    REQUIRE(install_on(NR_getppid, RET_ERRNO | 3, 0x1 /* TSYNC */) == 0);
    CHECK(seccomp_status(getpid()) == 203);
    CHECK(seccomp_status_of(task) == 203);
    tsync_thread_go = 1;

    int hold[2];
    REQUIRE(pipe(hold) == 0);
    pid_t child = fork();
    if (child == 0) {
        install_on(NR_getuid, RET_ERRNO | 4);
        char b;
        read(hold[0], &b, 1);
        _exit(0);
    }
    long child_seen = -1;
    for (int i = 0; i < 2000 && (child_seen = seccomp_status(child)) != 204; i++) usleep(1000);
    CHECK(child_seen == 204);
    CHECK(seccomp_status(getpid()) == 203);
    (void)!write(hold[1], "x", 1);
    CHECK(waitpid(child, &st, 0) == child);

    int in[2];
    REQUIRE(pipe(in) == 0);
    pid_t img = fork();
    if (img == 0) {
        dup2(in[0], 0);
        close(in[1]);
        char* argv[] = {(char*)"cat", nullptr};
        execve("/bin/cat", argv, environ);
        _exit(127);
    }
    close(in[0]);
    CHECK(wait_comm(img, "cat"));
    CHECK(seccomp_status(img) == 203);
    close(in[1]);
    CHECK(waitpid(img, &st, 0) == img && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

namespace {

// The actions in their order of severity, with what a call that gets each
// comes to (seen from the process that made it).
enum seen { kProcessKilled, kThreadKilled, kTrapped, kFailedWithData, kNoSys, kAllowed };
struct action_row {
    const char* name;
    unsigned value;
    seen outcome;
};
const action_row actions[] = {
    {"KILL_PROCESS", RET_KILL_PROCESS, kProcessKilled},
    {"KILL_THREAD", RET_KILL_THREAD, kThreadKilled},
    {"an undefined action", 0x00010000u, kProcessKilled},
    {"TRAP", RET_TRAP, kTrapped},
    {"ERRNO", RET_ERRNO, kFailedWithData},
    {"USER_NOTIF (no listener)", RET_USER_NOTIF, kNoSys},
    {"TRACE (no tracer)", RET_TRACE, kNoSys},
    {"LOG", 0x7ffc0000u, kAllowed},
    {"ALLOW", RET_ALLOW, kAllowed},
};
constexpr int kActions = sizeof actions / sizeof actions[0];
constexpr unsigned kOlderData = 0x11, kNewerData = 0x22;

volatile long caller_result;
volatile int caller_errno, caller_done;
int caller_thread(void*) {
    errno = 0;
    long r = getppid();
    caller_result = r;
    caller_errno = errno;
    caller_done = 1;
    return 0;
}
char caller_stack[16384] __attribute__((aligned(16)));

// In a child: filters older then newer on getppid, the call made by a
// second thread; the exit status says what came of it: 10 + data for a
// trap or an error, 2 no such call, 3 allowed, 4 the thread killed alone.
int run_pair(unsigned older, unsigned newer) {
    long core0[2] = {0, 0};
    __sys_setrlimit(4 /* RLIMIT_CORE */, core0);
    no_new_privs();
    struct sigaction sa = {};
    sa.sa_handler = (sighandler_t)(void*)on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &sa, nullptr);
    pid_t parent = getppid();
    if (install_on(NR_getppid, older | kOlderData) || install_on(NR_getppid, newer | kNewerData)) return 1;
    long tid = utest_spawn_thread(caller_thread, caller_stack + sizeof caller_stack);
    if (tid <= 0) return 1;
    char task[48];
    snprintf(task, sizeof task, "/proc/self/task/%ld", tid);
    // Gone without having finished its call: killed in it.
    for (int i = 0; i < 3000 && !caller_done; i++) {
        if (access(task, F_OK) != 0 && !caller_done) return 4;
        usleep(1000);
    }
    if (!caller_done) return 1;
    if (sigsys_count == 1) return 10 + last_sigsys.err;
    if (caller_result == -1 && caller_errno == ENOSYS) return 2;
    if (caller_result == -1) return 10 + caller_errno;
    return caller_result == parent ? 3 : 1;
}

bool action_pairs() {
    bool ok = true;
    for (int older = 0; older < kActions; older++)
        for (int newer = 0; newer < kActions; newer++) {
            // The most severe wins; of two equal ones the newer's data.
            const int win = older < newer ? older : newer;
            const unsigned data = newer <= older ? kNewerData : kOlderData;
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) _exit(run_pair(actions[older].value, actions[newer].value));
            int st = -1;
            waitpid(pid, &st, 0);
            bool good = false;
            switch (actions[win].outcome) {
                case kProcessKilled: good = WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS; break;
                case kThreadKilled: good = WIFEXITED(st) && WEXITSTATUS(st) == 4; break;
                case kTrapped:
                case kFailedWithData: good = WIFEXITED(st) && WEXITSTATUS(st) == 10 + (int)data; break;
                case kNoSys: good = WIFEXITED(st) && WEXITSTATUS(st) == 2; break;
                case kAllowed: good = WIFEXITED(st) && WEXITSTATUS(st) == 3; break;
            }
            if (!good)
                printf("# %s then %s: status %#x, %s should decide\n", actions[older].name, actions[newer].name, st,
                       actions[win].name);
            ok = ok && good;
        }
    return ok;
}

}  // namespace

// Every pair of actions, older and newer filter, on one call: the most
// severe decides, between equals the newer's data. As root and as 65534.
UTEST(seccomp, action_precedence_table) { CHECK(action_pairs()); }
UTEST(seccomp, action_precedence_table_as_nobody) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        _exit(action_pairs() ? 0 : 1);
    }
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
