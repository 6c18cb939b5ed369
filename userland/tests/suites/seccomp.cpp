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
