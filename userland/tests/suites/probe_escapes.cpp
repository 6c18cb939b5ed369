// Ways out of a plain user's reach, each row beside its control: the same
// step where it must work. Every row runs as uid 65534, from inside a
// user namespace or outside one as the row says; root only prepares the
// ground (a jail, limits, mount points) before dropping.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nobody_checks.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kNewUser = 0x10000000, kNewPid = 0x20000000, kNewNs = 0x20000, kNewCgroup = 0x02000000;
constexpr unsigned long kRemount = 0x20;
constexpr int kRlimitMemlock = 8, kRlimitNproc = 6, kRlimitSigpending = 11, kRlimitNice = 13;

long write_self(const char* name, const char* text) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/%s", name);
    return utest_write_once(path, text);
}

// A user namespace whose 0 is 65534 outside, entered by the caller.
bool enter_user_ns() {
    return __sys_unshare(kNewUser) == 0 && write_self("uid_map", "0 65534 1\n") == 10 &&
           write_self("setgroups", "deny") == 4 && write_self("gid_map", "0 65534 1\n") == 10;
}

enum class where { outside, inside };

// Runs fn as uid 65534 in a child, inside a fresh user namespace or not.
int as_nobody(where w, int (*fn)()) {
    pid_t p = fork();
    if (p == 0) {
        if (!become_nobody()) _exit(100);
        if (w == where::inside && !enter_user_ns()) _exit(101);
        _exit(fn());
    }
    return status_of(p);
}

bool set_limit(int resource, unsigned soft, unsigned hard) {
    unsigned lim[2] = {soft, hard};
    return __sys_setrlimit(resource, lim) == 0;
}

// ---- a jail left through a user namespace ----

const char kJail[] = "/tmp/escapes-jail";

// Root jails a child, which becomes uid 65534 unless it stays root, and
// tries to make a user namespace; the control's "jail" is the real root.
int jailed(const char* jail, bool stay_root, bool refused) {
    pid_t p = fork();
    if (p == 0) {
        if (__sys_chroot(jail) || chdir("/")) _exit(102);
        if (!stay_root && !become_nobody()) _exit(100);
        long c = __sys_clone(kNewUser | SIGCHLD, 0, 0, 0, 0);
        if (c == 0) _exit(0);
        C_CHECK(refused ? c == -EPERM : c > 0);
        if (c > 0) C_CHECK(status_of((pid_t)c) == 0);
        C_CHECK(__sys_unshare(kNewUser) == (refused ? -EPERM : 0));
        _exit(bad);
    }
    return status_of(p);
}

// ---- the creator's soft limits over its namespace ----

// Forks up to 20 children that wait for the end of a pipe: how many forks
// worked; the first failure must be -EAGAIN.
int forks_made() {
    int fds[2];
    if (pipe(fds)) return -1;
    int made = 0;
    long err = 0;
    for (int i = 0; i < 20; i++) {
        long c = __sys_clone(SIGCHLD, 0, 0, 0, 0);
        if (c == 0) {
            char b;
            close(fds[1]);
            read(fds[0], &b, 1);
            _exit(0);
        }
        if (c < 0) {
            err = c;
            break;
        }
        made++;
    }
    close(fds[1]);
    while (wait(nullptr) > 0) {
    }
    if (made < 20 && err != -EAGAIN) return -1;
    return made;
}

// Queues signal 40 to itself (blocked) up to 10 times: how many queued;
// the first failure must be -EAGAIN.
int signals_queued() {
    sigset_t rt;
    sigemptyset(&rt);
    sigaddset(&rt, 40);
    sigprocmask(SIG_BLOCK, &rt, nullptr);
    int queued = 0;
    for (; queued < 10; queued++) {
        int info[32] = {40, 0, -1, getpid(), 0, queued};
        long r = __sys_sigqueue_info(getpid(), 40, info);
        if (r == -EAGAIN) break;
        if (r) return -1;
    }
    return queued;
}

// Locks a segment of 16 KiB: 1 when it locked, 0 when refused with -ENOMEM.
int segment_locked() {
    constexpr int kCreat = 0x200, kShmLock = 11, kRmid = 0;
    int m = (int)__sys_shmget(0, 16384, kCreat | 0600);
    if (m < 0) return -1;
    long r = __sys_shmctl(m, kShmLock, nullptr);
    __sys_shmctl(m, kRmid, nullptr);
    return r == 0 ? 1 : r == -ENOMEM ? 0 : -1;
}

struct limit_row {
    const char* what;
    int resource;
    unsigned bound, hard;  // the creator's soft limit in the row, and the hard one
    int (*count)();
    int within;  // the most the row may count under the bound
    int full;    // what its control counts
};

const limit_row kLimitRows[] = {
    {"processes", kRlimitNproc, 4, 64, forks_made, 3, 20},
    {"pending signals", kRlimitSigpending, 2, 64, signals_queued, 2, 10},
    {"locked memory", kRlimitMemlock, 4096, 65536, segment_locked, 0, 1},
};

// The creator's soft limit, below its hard one, bounds the namespace it
// makes: raising the soft limit inside to the hard one lifts nothing.
int limit_bounds(const limit_row& row, unsigned creator_soft) {
    pid_t p = fork();
    if (p == 0) {
        if (!set_limit(row.resource, creator_soft, row.hard) || !become_nobody() || !enter_user_ns()) _exit(100);
        C_CHECK(set_limit(row.resource, row.hard, row.hard));
        int n = row.count();
        bool bounded = creator_soft < row.hard;
        if (bounded ? !(n >= 0 && n <= row.within) : n != row.full)
            printf("# %s: %d with the creator's soft limit %u\n", row.what, n, creator_soft);
        C_CHECK(bounded ? n >= 0 && n <= row.within : n == row.full);
        _exit(bad);
    }
    return status_of(p);
}

// ---- lowering nice with a namespace's capability ----

// The nice limit allows nothing (20 - nice <= 0) until the row raises it.
int nice_rules() {
    C_CHECK(__sys_setpriority(0, 0, -20) == -EACCES);
    C_CHECK(__sys_nice(-5) == -EPERM);
    C_CHECK(__sys_getpriority(0, 0) == 20);
    // Control: raising works, and lowering within a raised limit.
    C_CHECK(__sys_setpriority(0, 0, 5) == 0 && __sys_getpriority(0, 0) == 15);
    C_CHECK(set_limit(kRlimitNice, 30, 30));
    C_CHECK(__sys_setpriority(0, 0, -10) == 0 && __sys_getpriority(0, 0) == 30);
    C_CHECK(__sys_setpriority(0, 0, -11) == -EACCES);
    C_CHECK(__sys_setpriority(0, 0, 0) == 0 && __sys_nice(-10) == 0 && __sys_getpriority(0, 0) == 30);
    C_CHECK(__sys_nice(-1) == -EPERM);
    return bad;
}

int nice_from(where w) {
    pid_t p = fork();
    if (p == 0) {
        if (!set_limit(kRlimitNice, 0, 30)) _exit(100);
        _exit(as_nobody(w, nice_rules));
    }
    return status_of(p);
}

// ---- proc mounts from user namespaces ----

// The pid directories of a proc mount: their count, the first in *first.
int pid_dirs(const char* dir, long* first) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        char* end;
        long v = strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name) continue;
        if (!n++) *first = v;
    }
    closedir(d);
    return n;
}

// The init of a pid namespace that its user namespace owns mounts that
// namespace's proc: itself as 1, and no one else.
int pid_ns_init_mounts_proc() {
    C_CHECK(__sys_unshare(kNewPid | kNewNs) == 0);
    pid_t p = fork();
    if (p == 0) {
        C_CHECK(getpid() == 1);
        C_CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
        char link[16] = {};
        C_CHECK(readlink("/proc/self", link, sizeof(link) - 1) == 1 && !strcmp(link, "1"));
        long first = 0;
        C_CHECK(pid_dirs("/proc", &first) == 1 && first == 1);
        _exit(bad);
    }
    C_CHECK(status_of(p) == 0);
    return bad;
}

// The root of a user namespace in the initial pid namespace holds no
// right over that namespace's processes: its proc mount is refused.
int initial_pid_ns_proc_refused() {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount("proc", "/proc", "proc", 0, nullptr) == -1 && errno == EPERM);
    return bad;
}

// ---- proc options applied by a remount ----

constexpr unsigned long kProcFlags = 0x2 | 0x4 | 0x8;  // MS_NOSUID | MS_NODEV | MS_NOEXEC, as mounted

// A user namespace's root remounts no proc of the initial pid namespace.
int initial_proc_remount_refused() {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount(nullptr, "/proc", nullptr, kRemount | kProcFlags, "hidepid=invisible") == -1 && errno == EPERM);
    return bad;
}

// The init of a pid namespace its user namespace owns remounts that
// namespace's proc with new options.
int own_proc_remounted() {
    C_CHECK(__sys_unshare(kNewPid | kNewNs) == 0);
    pid_t p = fork();
    if (p == 0) {
        static char table[8192];
        C_CHECK(mount("proc", "/proc", "proc", kProcFlags, nullptr) == 0);
        C_CHECK(mount(nullptr, "/proc", nullptr, kRemount | kProcFlags, "hidepid=invisible") == 0);
        C_CHECK(utest_read_file("/proc/self/mounts", table, sizeof(table)) > 0 && strstr(table, ",hidepid=invisible"));
        _exit(bad);
    }
    C_CHECK(status_of(p) == 0);
    return bad;
}

const char kProcMount[] = "/tmp/escapes-proc";

// Whether uid 65534 finds /proc/1 of the mount.
int nobody_sees_init() {
    char path[64];
    snprintf(path, sizeof(path), "%s/1/status", kProcMount);
    struct stat st;
    return stat(path, &st) == 0 ? 1 : errno == ENOENT ? 0 : -1;
}

// The options field of the mount's line in the mount table, or "".
const char* mount_options() {
    static char table[8192], options[160];
    options[0] = 0;
    if (utest_read_file("/proc/self/mounts", table, sizeof(table)) < 0) return options;
    char head[64];
    snprintf(head, sizeof(head), "proc %s proc ", kProcMount);
    const char* at = strstr(table, head);
    if (!at) return options;
    at += strlen(head);
    size_t n = strcspn(at, " \n");
    if (n >= sizeof(options)) n = sizeof(options) - 1;
    memcpy(options, at, n);
    options[n] = 0;
    return options;
}

bool options_end_with(const char* want) {
    const char* o = mount_options();
    size_t lo = strlen(o), lw = strlen(want);
    if (lo >= lw && !strcmp(o + lo - lw, want)) return true;
    printf("# options \"%s\", not ending with \"%s\"\n", o, want);
    return false;
}

int remount_applies_options() {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount("none", "/", nullptr, 0x40000 | 0x4000 /* MS_PRIVATE | MS_REC */, nullptr) == 0);
    mkdir(kProcMount, 0755);
    C_CHECK(mount("proc", kProcMount, "proc", 0, nullptr) == 0);
    // Control: with no options uid 65534 sees root's init.
    C_CHECK(options_end_with("relatime"));
    C_CHECK(as_nobody(where::outside, nobody_sees_init) == 1);
    C_CHECK(mount(nullptr, kProcMount, nullptr, kRemount, "hidepid=invisible") == 0);
    C_CHECK(options_end_with("relatime,hidepid=invisible"));
    C_CHECK(as_nobody(where::outside, nobody_sees_init) == 0);
    // The group of the option sees them again; the other options stay.
    C_CHECK(mount(nullptr, kProcMount, nullptr, kRemount, "gid=65534") == 0);
    C_CHECK(options_end_with("relatime,gid=65534,hidepid=invisible"));
    C_CHECK(as_nobody(where::outside, nobody_sees_init) == 1);
    // A bad value leaves the mount as it was.
    C_CHECK(mount(nullptr, kProcMount, nullptr, kRemount, "hidepid=3") == -1 && errno == EINVAL);
    C_CHECK(options_end_with("relatime,gid=65534,hidepid=invisible"));
    umount2(kProcMount, 0);
    return bad;
}

// ---- proc mounts of a named pid namespace ----

const char kPidnsMount[] = "/tmp/escapes-pidns";

// A mount with options `opts` at the pidns mount point: 0 or -errno, and
// whether the kernel log gained `message` (null: no message wanted).
int mount_logged(const char* opts, const char* message, unsigned long flags = 0) {
    int before = message ? utest_log_count(message) : 0;
    int r = mount(flags & kRemount ? nullptr : "proc", kPidnsMount, flags & kRemount ? nullptr : "proc", flags, opts);
    int err = r ? -errno : 0;
    if (message && utest_log_count(message) != before + 1) {
        printf("# \"%s\": no \"%s\" in the log\n", opts, message);
        return 1;
    }
    return err;
}

// The process of a fresh pid namespace (its 1), with a child of its own
// (its 2): both wait until `go` is closed.  The 1's pid as the caller sees it.
pid_t pid_ns_with_two(const int go[2]) {
    if (__sys_unshare(kNewPid)) return -1;
    int ready[2];
    if (pipe(ready)) return -1;
    pid_t p = fork();
    if (p == 0) {
        close(ready[0]);
        close(go[1]);
        pid_t second = fork();
        char c = 0;
        if (second == 0) {
            read(go[0], &c, 1);
            _exit(0);
        }
        write(ready[1], "x", 1);
        read(go[0], &c, 1);
        status_of(second);
        _exit(0);
    }
    close(ready[1]);
    char c;
    read(ready[0], &c, 1);
    close(ready[0]);
    return p;
}

// The same through a file-system context: the namespace given as an open
// descriptor, a refusal's reason in the context's own log.
int named_by_descriptor(pid_t init) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/pid", init);
    int ns = open(path, O_RDONLY);
    long fs = __sys_fsopen("proc", 1 /* FSOPEN_CLOEXEC */);
    int plain[2];
    C_CHECK(ns >= 0 && fs >= 0 && pipe(plain) == 0);
    C_CHECK(__sys_fsconfig(fs, 5 /* FSCONFIG_SET_FD */, "pidns", nullptr, plain[0]) == -EINVAL);
    char msg[96] = {};
    C_CHECK(read((int)fs, msg, sizeof(msg) - 1) > 0 && !strcmp(msg, "e proc: pidns argument is not an nsfs file\n"));
    C_CHECK(__sys_fsconfig(fs, 5, "pidns", nullptr, ns) == 0);
    C_CHECK(__sys_fsconfig(fs, 6 /* FSCONFIG_CMD_CREATE */, nullptr, nullptr, 0) == 0);
    long mnt = __sys_fsmount(fs, 0, 0);
    C_CHECK(mnt >= 0);
    snprintf(path, sizeof(path), "/proc/self/fd/%ld", mnt);
    long first = 0;
    C_CHECK(pid_dirs(path, &first) == 2 && first == 1);
    close((int)mnt);
    close((int)fs);
    close(ns);
    close(plain[0]);
    close(plain[1]);
    return bad;
}

// Root mounts proc showing another process's pid namespace: its 1 and 2
// alone.  A remount cannot change the namespace, and a path that is no
// pid namespace's file is refused with the reason.
int named_pid_ns_mounted() {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount("none", "/", nullptr, 0x40000 | 0x4000 /* MS_PRIVATE | MS_REC */, nullptr) == 0);
    mkdir(kPidnsMount, 0755);
    int go[2];
    if (pipe(go)) return 100;
    pid_t init = pid_ns_with_two(go);
    C_CHECK(init > 0);
    char opts[64];
    snprintf(opts, sizeof(opts), "pidns=/proc/%d/ns/pid", init);
    C_CHECK(mount_logged(opts, nullptr) == 0);
    long first = 0;
    C_CHECK(pid_dirs(kPidnsMount, &first) == 2 && first == 1);
    C_CHECK(mount_logged(opts, "proc: cannot reconfigure pidns for existing procfs", kRemount) == -EBUSY);
    C_CHECK(mount_logged("pidns=/proc/self/ns/pid", "proc: cannot reconfigure pidns for existing procfs",
                         kRemount) == -EBUSY);
    C_CHECK(pid_dirs(kPidnsMount, &first) == 2 && first == 1);  // the mount as it was
    C_CHECK(umount2(kPidnsMount, 0) == 0);
    static const struct {
        const char* opts;
        const char* message;
        int err;
    } refused[] = {
        {"pidns=/nonexistent", "proc: could not get file from pidns argument", -ENOENT},
        {"pidns=/proc/self/status", "proc: pidns argument is not an nsfs file", -EINVAL},
        {"pidns=/proc/self/ns/net", "proc: pidns argument is not a pidns file", -EINVAL},
        {"pidns", nullptr, -EBADF},  // no file named at all
    };
    for (const auto& row : refused) C_CHECK(mount_logged(row.opts, row.message) == row.err);
    named_by_descriptor(init);
    close(go[1]);
    C_CHECK(status_of(init) == 0);
    return bad;
}

// The 1 of a pid namespace may show its own namespace, never the one
// above it (/proc here is still the initial namespace's view).
int ancestor_pid_ns_refused() {
    C_CHECK(__sys_unshare(kNewNs | kNewPid) == 0);
    C_CHECK(mount("none", "/", nullptr, 0x40000 | 0x4000, nullptr) == 0);
    pid_t p = fork();
    if (p == 0) {
        C_CHECK(getpid() == 1);
        C_CHECK(mount_logged("pidns=/proc/1/ns/pid", "proc: cannot set pidns to non-descendant pidns") == -EINVAL);
        C_CHECK(mount_logged("pidns=/proc/self/ns/pid", nullptr) == 0);  // control
        long first = 0;
        C_CHECK(pid_dirs(kPidnsMount, &first) == 1 && first == 1);
        _exit(bad);
    }
    C_CHECK(status_of(p) == 0);
    return bad;
}

// The root of a user namespace holds no administrator right over the
// initial pid namespace (named by its own parent's file, which stays
// there): it cannot name it; it names its own.
int foreign_pid_ns_refused() {
    pid_t parent = getpid();
    C_CHECK(__sys_unshare(kNewNs | kNewPid) == 0);
    mount("none", "/", nullptr, 0x40000 | 0x4000, nullptr);
    pid_t p = fork();
    if (p == 0) {
        char opts[64];
        snprintf(opts, sizeof(opts), "pidns=/proc/%d/ns/pid", parent);
        C_CHECK(mount_logged(opts, "proc: insufficient permissions to set pidns") == -EPERM);
        C_CHECK(mount_logged("pidns=/proc/self/ns/pid", nullptr) == 0);  // control
        long first = 0;
        C_CHECK(pid_dirs(kPidnsMount, &first) == 1 && first == 1);
        _exit(bad);
    }
    C_CHECK(status_of(p) == 0);
    return bad;
}

// ---- cgroup2 from a user namespace ----

const char kCgroupRoot[] = "/tmp/escapes-cg";
const char kCgroupInner[] = "/tmp/escapes-cg-inner";

// A user namespace that owns its cgroup namespace mounts cgroup2, whose
// root is the namespace's cgroup, holding the caller alone.
int cgroup2_in_own_cgroup_ns() {
    C_CHECK(__sys_unshare(kNewCgroup | kNewNs) == 0);
    C_CHECK(mount("none", kCgroupInner, "cgroup2", 0, nullptr) == 0);
    char path[96], buf[64], want[16];
    snprintf(path, sizeof(path), "%s/cgroup.procs", kCgroupInner);
    snprintf(want, sizeof(want), "%d\n", getpid());
    C_CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want));
    // The hierarchy stays root's: its cgroups, its files and its flags.
    C_CHECK(utest_write_once(path, want) == -EACCES);
    snprintf(path, sizeof(path), "%s/escapes-child", kCgroupInner);
    C_CHECK(mkdir(path, 0755) == -1 && errno == EACCES);
    C_CHECK(mount(nullptr, kCgroupInner, nullptr, kRemount, "nsdelegate") == -1 && errno == EPERM);
    return bad;
}

// The root of a user namespace whose cgroup namespace is the initial one
// has no right to the hierarchy.
int cgroup2_in_initial_cgroup_ns_refused() {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount("none", kCgroupInner, "cgroup2", 0, nullptr) == -1 && errno == EPERM);
    return bad;
}

// Root moves the case's child into a cgroup of its own, which the child's
// namespace then takes as its root.
int cgroup2_row(int (*fn)()) {
    C_CHECK(__sys_unshare(kNewNs) == 0);
    C_CHECK(mount("none", "/", nullptr, 0x40000 | 0x4000 /* MS_PRIVATE | MS_REC */, nullptr) == 0);
    mkdir(kCgroupRoot, 0755);
    mkdir(kCgroupInner, 0755);
    if (mount("none", kCgroupRoot, "cgroup2", 0, nullptr)) utest_skip("cannot mount cgroup2");
    char dir[64], procs[96], pid[16];
    snprintf(dir, sizeof(dir), "%s/escapes.%d", kCgroupRoot, getpid());
    C_CHECK(mkdir(dir, 0755) == 0);
    snprintf(procs, sizeof(procs), "%s/cgroup.procs", dir);
    int go[2];
    if (pipe(go)) return 90;
    pid_t p = fork();
    if (p == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(103);
        if (!become_nobody() || !enter_user_ns()) _exit(100);
        _exit(fn());
    }
    close(go[0]);
    snprintf(pid, sizeof(pid), "%d", p);
    C_CHECK(utest_write_once(procs, pid) == (long)strlen(pid));
    write(go[1], "x", 1);
    int st = status_of(p);
    rmdir(dir);
    umount2(kCgroupRoot, 0);
    return st ? st : bad;
}

}  // namespace

UTEST(escapes, jail_left_through_user_ns_as_nobody) {
    mkdir(kJail, 0755);
    CHECK(jailed(kJail, false, true) == 0);
    CHECK(jailed("/", false, false) == 0);  // control
}

UTEST(escapes, jail_left_through_user_ns_as_root) {
    mkdir(kJail, 0755);
    CHECK(jailed(kJail, true, true) == 0);
    CHECK(jailed("/", true, false) == 0);  // control
}

UTEST(escapes, creator_soft_limits_bound_its_user_ns) {
    for (const limit_row& row : kLimitRows) {
        CHECK(limit_bounds(row, row.bound) == 0);
        CHECK(limit_bounds(row, row.hard) == 0);  // control
    }
}

UTEST(escapes, nice_lowered_outside_user_ns) { CHECK(nice_from(where::outside) == 0); }

UTEST(escapes, nice_lowered_inside_user_ns) { CHECK(nice_from(where::inside) == 0); }

UTEST(escapes, proc_of_initial_pid_ns_from_user_ns) {
    CHECK(as_nobody(where::inside, initial_pid_ns_proc_refused) == 0);
    CHECK(as_nobody(where::inside, pid_ns_init_mounts_proc) == 0);  // control
}

UTEST(escapes, proc_remount_hides_processes) { CHECK(remount_applies_options() == 0); }

UTEST(escapes, proc_of_initial_pid_ns_remounted_from_user_ns) {
    static char table[8192];
    CHECK(as_nobody(where::inside, initial_proc_remount_refused) == 0);
    CHECK(utest_read_file("/proc/self/mounts", table, sizeof(table)) > 0 && !strstr(table, "hidepid"));
    CHECK(as_nobody(where::inside, own_proc_remounted) == 0);  // control
}

UTEST(escapes, proc_of_a_named_pid_ns) {
    mkdir(kPidnsMount, 0755);
    static int (*const rows[])() = {named_pid_ns_mounted, ancestor_pid_ns_refused};
    for (int (*row)() : rows) {
        pid_t p = fork();
        if (p == 0) _exit(row());
        CHECK(status_of(p) == 0);
    }
    CHECK(as_nobody(where::inside, foreign_pid_ns_refused) == 0);
}

UTEST(escapes, cgroup2_from_user_ns) {
    CHECK(cgroup2_row(cgroup2_in_initial_cgroup_ns_refused) == 0);
    CHECK(cgroup2_row(cgroup2_in_own_cgroup_ns) == 0);  // control
}
