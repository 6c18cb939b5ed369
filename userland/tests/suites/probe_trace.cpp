// Reaching into another process as uid 65534: every call that asks the
// tracing-access rules (attach, seize, pidfd_getfd, process_vm_readv and
// writev, get_robust_list, process_madvise, the /proc/PID memory files,
// the files and
// links that show what a process does, and the ns/ links) tried
// against a plain process of the same uid (allowed), a same-uid process
// that holds a capability the caller lacks, and processes in other user
// namespaces, from outside any user namespace and from inside one.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr int kNobody = 65534;
constexpr unsigned long kNewUser = 0x10000000;
constexpr long kAttach = 16, kSeize = 0x4206;
constexpr unsigned kCapNetRaw = 1u << 13;
constexpr unsigned kCapPerfmonHigh = 1u << (38 - 32);  // in the second word of the sets

// A word each process of this program has at the same address; a target
// holds its own value there.
volatile unsigned marker = 0x600d0001;

struct cap_header {
    unsigned version;
    int pid;
};
struct cap_data {
    unsigned effective, permitted, inheritable;
};

// uid and gid 65534, no groups; keeps the capabilities in `caps` (the
// first 32) and `high` (the next 32) when asked; dumpable again, as after
// an exec of a plain program, so that only the rules under test decide.
bool drop_to_nobody(unsigned caps, unsigned high = 0) {
    bool keep = caps || high;
    if (keep && __sys_process_control(8 /* PR_SET_KEEPCAPS */, 1, 0, 0, 0) != 0) return false;
    if (__sys_setgroups(0, nullptr) || __sys_setgid(kNobody) || __sys_setuid(kNobody)) return false;
    if (keep) {
        cap_header h{0x20080522u, 0};
        cap_data d[2] = {{caps, caps, 0}, {high, high, 0}};
        if (__sys_capset(&h, d) != 0) return false;
    }
    return getuid() == kNobody && __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0) == 0;
}

// One write to a map file of the caller.
bool write_self(const char* name, const char* text) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == (long)strlen(text);
    close(fd);
    return ok;
}

// A new user namespace whose 0 is the caller's 65534.
bool enter_own_userns() {
    return __sys_unshare(kNewUser) == 0 && write_self("uid_map", "0 65534 1\n") &&
           write_self("setgroups", "deny") && write_self("gid_map", "0 65534 1\n");
}

enum Kind { plain, capable, in_userns, as_is };
const char* const kind_names[] = {"plain", "capable", "in_userns", "same-namespace"};

struct Target {
    pid_t pid;
    int fd;  // a descriptor the target holds open
};

// A target of the kind, waiting once it is set up.
Target start_target(Kind k) {
    int ready[2];
    if (pipe(ready)) return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        bool ok = k == as_is || drop_to_nobody(k == capable ? kCapNetRaw : 0);
        if (ok && k == in_userns) ok = enter_own_userns();
        marker = 0x7a6e0000u | k;
        // The capable process's own reason to hold its capability: a raw socket.
        int fd = k == capable ? socket(2 /* AF_INET */, 3 /* SOCK_RAW */, 1) : open("/", O_RDONLY);
        char c = ok && fd >= 0 ? (char)fd : -1;
        write(ready[1], &c, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = -1;
    read(ready[0], &c, 1);
    close(ready[0]);
    return {pid, c};
}

struct iovec32 {
    void* base;
    unsigned long len;
};

// Opens /proc/PID/name and reads from it (at the marker's address for
// mem): 0 when read, else -errno of the open or the read.
int proc_read(pid_t pid, const char* name, bool at_marker = false) {
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    long n = at_marker ? pread(fd, buf, 4, (off_t)(unsigned long)&marker) : read(fd, buf, sizeof(buf));
    int err = n < 0 ? -errno : at_marker && n != 4 ? -ENODATA : 0;
    close(fd);
    return err;
}

// readlink of /proc/PID/name: 0 or -errno.
int proc_link(pid_t pid, const char* name) {
    char path[64], buf[128];
    snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
    return readlink(path, buf, sizeof(buf)) > 0 ? 0 : -errno;
}

int call_attach(const Target& t) { return (int)__sys_ptrace(kAttach, t.pid, 0, 0); }
int call_seize(const Target& t) { return (int)__sys_ptrace(kSeize, t.pid, 0, 0); }
int call_getfd(const Target& t) {
    long pfd = __sys_pidfd_open(t.pid, 0);
    if (pfd < 0) return (int)pfd;
    long r = __sys_pidfd_getfd((int)pfd, t.fd, 0);
    return r < 0 ? (int)r : 0;
}
int call_vm_read(const Target& t) {
    unsigned v = 0;
    iovec32 local = {&v, 4}, remote = {(void*)&marker, 4};
    long r = __sys_process_vm_readv(t.pid, &local, 1, &remote, 1, 0);
    return r < 0 ? (int)r : r == 4 && (v >> 16) == 0x7a6e ? 0 : -ENODATA;
}
int call_vm_write(const Target& t) {
    unsigned v = 0x7a6e0009;
    iovec32 local = {&v, 4}, remote = {(void*)&marker, 4};
    long r = __sys_process_vm_writev(t.pid, &local, 1, &remote, 1, 0);
    return r < 0 ? (int)r : r == 4 ? 0 : -ENODATA;
}
int call_robust_list(const Target& t) {
    unsigned long head = 0, len = 0;
    return (int)__sys_robust_list_get(t.pid, &head, &len);
}
// Advice another process may not be given (dropping its pages): -EINVAL
// once the target's address space was granted.
int call_madvise(const Target& t) {
    long pfd = __sys_pidfd_open(t.pid, 0);
    if (pfd < 0) return (int)pfd;
    iovec32 range = {(void*)((unsigned long)&marker & ~4095ul), 4096};
    long r = __sys_process_madvise((int)pfd, &range, 1, 4 /* MADV_DONTNEED */, 0);
    close((int)pfd);
    return r == -EINVAL ? 0 : r < 0 ? (int)r : -ENODATA;
}
int call_mem(const Target& t) { return proc_read(t.pid, "mem", true); }
int call_environ(const Target& t) { return proc_read(t.pid, "environ"); }
int call_auxv(const Target& t) { return proc_read(t.pid, "auxv"); }
int call_maps(const Target& t) { return proc_read(t.pid, "maps"); }
int call_pagemap(const Target& t) { return proc_read(t.pid, "pagemap"); }
int call_personality(const Target& t) { return proc_read(t.pid, "personality"); }
int call_syscall(const Target& t) { return proc_read(t.pid, "syscall"); }
int call_io(const Target& t) { return proc_read(t.pid, "io"); }
int call_ns_link(const Target& t) { return proc_link(t.pid, "ns/net"); }
int call_exe_link(const Target& t) { return proc_link(t.pid, "exe"); }
int call_fd_link(const Target& t) {
    char name[24];
    snprintf(name, sizeof(name), "fd/%d", t.fd);
    return proc_link(t.pid, name);
}

// Each call, what it answers when refused, and whether it only reads the
// target's address space (which a holder of CAP_PERFMON may).
struct Call {
    const char* name;
    int (*fn)(const Target&);
    int refused;
    bool reads_memory = false;
};
const Call calls[] = {
    {"attach", call_attach, -EPERM},
    {"seize", call_seize, -EPERM},
    {"pidfd_getfd", call_getfd, -EPERM},
    {"process_vm_readv", call_vm_read, -EPERM},
    {"process_vm_writev", call_vm_write, -EPERM},
    {"get_robust_list", call_robust_list, -EPERM},
    {"process_madvise", call_madvise, -EACCES, true},
    {"mem", call_mem, -EACCES},
    {"environ", call_environ, -EACCES, true},
    {"auxv", call_auxv, -EACCES, true},
    {"maps", call_maps, -EACCES, true},
    {"pagemap", call_pagemap, -EACCES, true},
    {"personality", call_personality, -EPERM},
    {"syscall", call_syscall, -EPERM},
    {"io", call_io, -EACCES},
    {"ns/net", call_ns_link, -EACCES},
    {"exe", call_exe_link, -EACCES},
    {"fd/N", call_fd_link, -EACCES},
};

// Where a prober stands: a fresh uid-65534 process outside any user
// namespace, the same in a user namespace of its own, as the caller is, or
// outside with CAP_PERFMON kept.
enum Prober { outside, new_userns, as_caller, perfmon };
const char* const prober_names[] = {"outside", "in-userns", "in-namespace", "perfmon"};

// Tries every call from a prober of its own (one a call) against the
// target; the count of calls that did not answer as expected, each printed.
int probe_all(Prober where, const Target& t, Kind k, bool allowed) {
    int bad = 0;
    for (const Call& c : calls) {
        pid_t p = fork();
        if (p == 0) {
            if (where != as_caller && (!drop_to_nobody(0, where == perfmon ? kCapPerfmonHigh : 0) ||
                                       (where == new_userns && !enter_own_userns())))
                _exit(100);
            int r = c.fn(t);
            printf("# %s prober, %s target, %s: %d\n", prober_names[where], kind_names[k], c.name, r);
            fflush(stdout);
            _exit(r == 0 ? 0 : r == c.refused ? 1 : 2);
        }
        int st = -1;
        waitpid(p, &st, 0);
        bool ok = allowed || (where == perfmon && c.reads_memory);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != (ok ? 0 : 1)) {
            printf("# expected %s (status %#x)\n", ok ? "allowed" : "refused", st);
            bad++;
        }
    }
    return bad;
}

void stop_target(const Target& t) {
    kill(t.pid, SIGKILL);
    waitpid(t.pid, nullptr, 0);
}

struct Row {
    Prober prober;
    Kind target;
    bool allowed;
};

void run_rows(const Row* rows, int n) {
    for (int i = 0; i < n; i++) {
        Target t = start_target(rows[i].target);
        REQUIRE(t.pid > 0 && t.fd >= 0);
        CHECK(probe_all(rows[i].prober, t, rows[i].target, rows[i].allowed) == 0);
        stop_target(t);
    }
}

}  // namespace

// The control: a plain process of the same uid is open to every call.
UTEST(probe_trace, same_uid_plain_process_reachable) {
    const Row rows[] = {{outside, plain, true}};
    run_rows(rows, 1);
}

// A same-uid process holding CAP_NET_RAW (kept across its change to
// 65534): no call reaches it, neither its raw socket nor its memory.
UTEST(probe_trace, more_capable_same_uid_process_refused) {
    const Row rows[] = {{outside, capable, false}, {new_userns, capable, false}};
    run_rows(rows, 2);
}

// CAP_PERFMON opens another's address space for reading (its maps, its
// environment, advice), never for writing, attaching or taking its
// descriptors; the same capability held only inside a user namespace
// opens nothing (the rows above: the namespace's root holds every
// capability there).
UTEST(probe_trace, perfmon_reads_address_spaces_only) {
    const Row rows[] = {{perfmon, capable, false}, {perfmon, plain, true}};
    run_rows(rows, 2);
}

// From inside a user namespace, a same-uid process outside it is out of
// reach; so is a process in a sibling namespace. The other way round, the
// namespace's owner outside holds CAP_SYS_PTRACE over it and may.
UTEST(probe_trace, other_user_namespace) {
    const Row rows[] = {{new_userns, plain, false}, {new_userns, in_userns, false}, {outside, in_userns, true}};
    run_rows(rows, 3);
}

// Inside a user namespace, the processes of that namespace are reachable.
UTEST(probe_trace, own_user_namespace_reachable) {
    pid_t p = fork();
    if (p == 0) {
        if (!drop_to_nobody(0) || !enter_own_userns()) _exit(100);
        Target t = start_target(as_is);
        if (t.pid <= 0 || t.fd < 0) _exit(101);
        int bad = probe_all(as_caller, t, as_is, true);
        stop_target(t);
        _exit(bad);
    }
    int st = -1;
    waitpid(p, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A kernel thread has no address space to give: neither the cross-process
// copy nor the memory files reach one (ESRCH), as root too.
UTEST(probe_trace, kernel_thread_has_no_memory) {
    char comm[32] = {};
    REQUIRE(utest_read_file("/proc/2/comm", comm, sizeof(comm)) > 0 && !strncmp(comm, "kthreadd", 8));
    const Target kthreadd = {2, -1};
    const Call rows[] = {{"process_vm_readv", call_vm_read, -ESRCH},
                         {"process_vm_writev", call_vm_write, -ESRCH},
                         {"mem", call_mem, -ESRCH},
                         {"environ", call_environ, -ESRCH}};
    for (const Call& c : rows) {
        int r = c.fn(kthreadd);
        printf("# kthreadd, %s: %d\n", c.name, r);
        CHECK(r == c.refused);
    }
}
