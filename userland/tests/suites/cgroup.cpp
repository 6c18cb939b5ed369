// Control groups from user mode: the cgroup2 file system, its interface
// files and their checks, moves, kill, the freezer, CPU statistics and
// cgroup namespaces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup_tree.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

using namespace cgroup_tree;

char text[4096];

long read_at(const char* rel) { return utest_read_file(at(rel), text, sizeof(text)); }

// The result of writing s to the file: the count, or -errno.
long write_at(const char* rel, const char* s) { return utest_write_once(at(rel), s); }

long write_pid(const char* rel, int pid) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", pid);
    return write_at(rel, buf);
}

// A child that spins in user mode until killed (the volatile counter
// keeps the loop: an empty endless loop may be dropped by the compiler).
pid_t spinner() {
    pid_t pid = fork();
    if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
    }
    return pid;
}

void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// utime of a process in clock ticks (field 14 of its stat).
long utime_of(pid_t pid) {
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return -1;
    char* p = strrchr(buf, ')');
    if (!p) return -1;
    p += 2;
    for (int field = 3; field < 14; field++) p = strchr(p, ' ') + 1;
    return strtol(p, nullptr, 10);
}

long long field_of(const char* body, const char* name) {
    const char* p = strstr(body, name);
    return p ? strtoll(p + strlen(name) + 1, nullptr, 10) : -1;
}

}  // namespace

UTEST(cgroup, hierarchy_files_and_first_mount) {
    REQUIRE(utest_read_file("/sys/kernel/cgroup/delegate", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\n"));
    REQUIRE(utest_read_file("/sys/kernel/cgroup/features", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
                        "memory_hugetlb_accounting\npids_localevents\n"));
    struct stat st;
    char probe[64];
    snprintf(probe, sizeof(probe), "%s/cgroup.procs", kRoot);
    if (stat(probe, &st) != 0) {
        // Before the first mount the default hierarchy is not listed.
        REQUIRE(utest_read_file("/proc/self/cgroup", text, sizeof(text)) >= 0);
        CHECK(!strstr(text, "0::"));
    }
    need_cgroup2();
    REQUIRE(utest_read_file("/proc/self/cgroup", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0::/\n"));
    CHECK(read_at("cgroup.controllers") == 0);
    CHECK(read_at("cgroup.type") < 0);  // not on the root
}

UTEST(cgroup, limits_and_checks) {
    need_cgroup2();
    REQUIRE(mkdir(at("l"), 0755) == 0);
    CHECK(write_at("l/cgroup.max.depth", "0") == 1);
    errno = 0;
    CHECK(mkdir(at("l/x"), 0755) == -1 && errno == EAGAIN);
    CHECK(write_at("l/cgroup.max.depth", "1") == 1);
    CHECK(mkdir(at("l/x"), 0755) == 0);
    CHECK(mkdir(at("l/x/y"), 0755) == -1 && errno == EAGAIN);
    CHECK(write_at("l/cgroup.max.descendants", "max\n") == 4);
    REQUIRE(read_at("l/cgroup.max.descendants") > 0);
    CHECK(!strcmp(text, "max\n"));
    CHECK(write_at("l/cgroup.max.descendants", "-1") == -ERANGE);
    CHECK(write_at("l/cgroup.subtree_control", "+cpu") == -EINVAL);
    CHECK(write_at("l/cgroup.subtree_control", "\n") == 1);
    REQUIRE(read_at("l/cgroup.stat") > 0);
    CHECK(!strcmp(text, "nr_descendants 1\nnr_dying_descendants 0\n"));
    CHECK(write_at("l/cgroup.kill", "2") == -ERANGE);
    CHECK(write_at("l/cgroup.freeze", "2") == -ERANGE);
    REQUIRE(read_at("l/cgroup.type") > 0);
    CHECK(!strcmp(text, "domain\n"));
    CHECK(rmdir(at("l/x")) == 0);
    CHECK(rmdir(at("l")) == 0);
}

UTEST(cgroup, moves_and_busy_removal) {
    need_cgroup2();
    REQUIRE(mkdir(at("a"), 0755) == 0);
    REQUIRE(mkdir(at("a/b"), 0755) == 0);
    pid_t pid = spinner();
    CHECK(write_pid("a/b/cgroup.procs", pid) > 0);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cgroup", pid);
    REQUIRE(utest_read_file(path, text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0::/a/b\n"));
    REQUIRE(read_at("a/b/cgroup.procs") > 0);
    CHECK(atoi(text) == pid);
    REQUIRE(read_at("a/b/cgroup.events") > 0);
    CHECK(!strcmp(text, "populated 1\nfrozen 0\n"));
    errno = 0;
    CHECK(rmdir(at("a/b")) == -1 && errno == EBUSY);
    CHECK(write_pid("cgroup.procs", pid) > 0);  // back to the root
    reap(pid);
    REQUIRE(read_at("a/b/cgroup.events") > 0);
    CHECK(!strcmp(text, "populated 0\nfrozen 0\n"));
    CHECK(write_at("a/b/cgroup.procs", "99999") == -ESRCH);
    CHECK(write_at("a/b/cgroup.procs", "x") == -EINVAL);
    CHECK(rmdir(at("a/b")) == 0);
    CHECK(rmdir(at("a")) == 0);
}

UTEST(cgroup, threaded_cgroups) {
    need_cgroup2();
    REQUIRE(mkdir(at("t"), 0755) == 0);
    REQUIRE(mkdir(at("t/th"), 0755) == 0);
    CHECK(write_at("t/th/cgroup.type", "domain") == -EINVAL);
    CHECK(write_at("t/th/cgroup.type", "threaded") == 8);
    REQUIRE(read_at("t/th/cgroup.type") > 0);
    CHECK(!strcmp(text, "threaded\n"));
    REQUIRE(read_at("t/cgroup.type") > 0);
    CHECK(!strcmp(text, "domain threaded\n"));
    errno = 0;
    CHECK(read_at("t/th/cgroup.procs") <= 0 && errno == EOPNOTSUPP);
    // A thread of a process outside this threaded domain may not move in.
    CHECK(write_at("t/th/cgroup.threads", "0") == -EOPNOTSUPP);
    CHECK(rmdir(at("t/th")) == 0);
    CHECK(rmdir(at("t")) == 0);
}

UTEST(cgroup, kill_takes_every_process) {
    need_cgroup2();
    REQUIRE(mkdir(at("k"), 0755) == 0);
    pid_t a = spinner(), b = spinner();
    CHECK(write_pid("k/cgroup.procs", a) > 0);
    CHECK(write_pid("k/cgroup.procs", b) > 0);
    CHECK(write_at("k/cgroup.kill", "1") == 1);
    int st = 0;
    CHECK(waitpid(a, &st, 0) == a && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    CHECK(waitpid(b, &st, 0) == b && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    CHECK(rmdir(at("k")) == 0);
}

UTEST(cgroup, freezer_stops_and_resumes) {
    need_cgroup2();
    REQUIRE(mkdir(at("f"), 0755) == 0);
    pid_t kids[3];
    for (pid_t& k : kids) {
        k = spinner();
        write_pid("f/cgroup.procs", k);
    }
    int fd = open(at("f/cgroup.events"), O_RDONLY);
    CHECK(write_at("f/cgroup.freeze", "1") == 1);
    bool frozen = false;
    for (int i = 0; i < 100 && !frozen; i++) {
        read_at("f/cgroup.events");
        frozen = strstr(text, "frozen 1") != nullptr;
        if (!frozen) usleep(10000);
    }
    CHECK(frozen);
    long u0 = utime_of(kids[0]);
    usleep(500000);
    CHECK(utime_of(kids[0]) == u0);  // stopped
    REQUIRE(read_at("f/cgroup.stat.local") > 0);
    long long f1 = field_of(text, "frozen_usec");
    CHECK(f1 >= 500000);
    CHECK(write_at("f/cgroup.freeze", "0") == 1);
    usleep(100000);
    CHECK(utime_of(kids[0]) > u0);  // running again
    read_at("f/cgroup.stat.local");
    long long f2 = field_of(text, "frozen_usec");
    usleep(50000);
    read_at("f/cgroup.stat.local");
    CHECK(field_of(text, "frozen_usec") == f2);  // kept after the thaw
    if (fd >= 0) close(fd);
    for (pid_t k : kids) reap(k);
    CHECK(rmdir(at("f")) == 0);
}

UTEST(cgroup, cpu_time_reaches_the_ancestors) {
    need_cgroup2();
    REQUIRE(mkdir(at("c"), 0755) == 0);
    REQUIRE(mkdir(at("c/d"), 0755) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        char buf[16];
        snprintf(buf, sizeof(buf), "%d", getpid());
        int fd = open(at("c/d/cgroup.procs"), O_WRONLY);
        write(fd, buf, strlen(buf));
        close(fd);
        long long t0 = utest_now_ms();
        volatile unsigned long spins = 0;
        while (utest_now_ms() - t0 < 200) spins = spins + 1;
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    REQUIRE(read_at("c/cpu.stat") > 0);
    long long usage = field_of(text, "usage_usec");
    CHECK(usage >= 150000 && usage <= 260000);
    char first[512];
    strcpy(first, text);
    REQUIRE(read_at("c/cpu.stat") > 0);
    CHECK(!strcmp(first, text));  // nothing counted twice
    REQUIRE(read_at("cpu.stat") > 0);
    CHECK(field_of(text, "usage_usec") >= usage);
    CHECK(rmdir(at("c/d")) == 0);
    CHECK(rmdir(at("c")) == 0);
}

UTEST(cgroup, namespace_root_is_the_cgroup) {
    need_cgroup2();
    REQUIRE(mkdir(at("n"), 0755) == 0);
    REQUIRE(mkdir(at("n/inner"), 0755) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (write_pid("n/cgroup.procs", getpid()) <= 0) _exit(1);
        if (__sys_unshare(0x02000000)) _exit(2);
        if (utest_read_file("/proc/self/cgroup", text, sizeof(text)) <= 0 || strcmp(text, "0::/\n")) _exit(3);
        mkdir("/tmp/cgn", 0755);
        if (mount("none", "/tmp/cgn", "cgroup2", 0, nullptr)) _exit(4);
        struct stat st;
        if (stat("/tmp/cgn/inner", &st) || stat("/tmp/cgn/n", &st) == 0) _exit(5);
        umount2("/tmp/cgn", 0);
        _exit(0);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# child status %d\n", st);
    CHECK(rmdir(at("n/inner")) == 0);
    CHECK(rmdir(at("n")) == 0);
}

// ---- v1 hierarchies ----

namespace {
constexpr const char* kV1 = "/tmp/cg1";

// The error of mounting "cgroup" with the given options, and the first
// message of the mount context's log.
long v1_mount_error(const char* opts[], int n, char* msg, long cap) {
    long fd = __sys_fsopen("cgroup", 0);
    if (fd < 0) return fd;
    long err = 0;
    for (int i = 0; i < n && !err; i++) {
        const char* eq = strchr(opts[i], '=');
        char key[80];
        if (eq) {
            snprintf(key, sizeof(key), "%.*s", (int)(eq - opts[i]), opts[i]);
            err = __sys_fsconfig(fd, 1, key, eq + 1, 0);  // a string
        } else {
            err = __sys_fsconfig(fd, 0, opts[i], nullptr, 0);  // a flag
        }
    }
    if (!err) err = __sys_fsconfig(fd, 6, nullptr, nullptr, 0);  // create
    long len = read((int)fd, msg, cap - 1);
    msg[len > 0 ? len : 0] = 0;
    close((int)fd);
    return err;
}

const char* v1(const char* rel) {
    static char buf[4][256];
    static int n;
    char* b = buf[n++ % 4];
    snprintf(b, 256, "%s/%s", kV1, rel);
    return b;
}

volatile int v1_thread_go;
int v1_thread_body(void*) {
    while (!v1_thread_go) usleep(1000);
    return 0;
}
char v1_stack[16384] __attribute__((aligned(16)));

}  // namespace

UTEST(cgroup, v1_mount_refusals) {
    char msg[256];
    const char* none[] = {"none"};
    CHECK(v1_mount_error(none, 1, msg, sizeof(msg)) == -EINVAL);
    CHECK(strstr(msg, "Need name or subsystem set") != nullptr);
    const char* longname[] = {"name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    CHECK(v1_mount_error(longname, 1, msg, sizeof(msg)) == -EINVAL);
    CHECK(strstr(msg, "Name too long") != nullptr);
    const char* slash[] = {"name=a/b"};
    CHECK(v1_mount_error(slash, 1, msg, sizeof(msg)) == -EINVAL);
    CHECK(strstr(msg, "Invalid name") != nullptr);
    const char* subsys[] = {"cpu"};
    CHECK(v1_mount_error(subsys, 1, msg, sizeof(msg)) == -EINVAL);
    REQUIRE(utest_read_file("/proc/cgroups", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"));
}

UTEST(cgroup, v1_pid_lists_and_release_agent) {
    mkdir("/tmp", 0755);
    mkdir(kV1, 0755);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=ktv1") == 0);
    REQUIRE(mkdir(v1("grp"), 0755) == 0);
    const long tid = utest_spawn_thread(v1_thread_body, v1_stack + sizeof(v1_stack));
    REQUIRE(tid > 0);
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", getpid());
    int fd = open(v1("grp/cgroup.procs"), O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(write(fd, buf, strlen(buf)) > 0);
    close(fd);
    REQUIRE(utest_read_file(v1("grp/tasks"), text, sizeof(text)) > 0);
    char* end;
    long a = strtol(text, &end, 10), b = strtol(end, &end, 10);
    // Sorted: the thread's id is below the process's when ids wrapped
    // around between the two.
    const long pid = getpid(), lo = tid < pid ? tid : pid, hi = tid < pid ? pid : tid;
    if (a != lo || b != hi) printf("# tasks: %ld and %ld, process %ld, thread %ld\n", a, b, pid, tid);
    CHECK(a == lo && b == hi && !strcmp(end, "\n"));
    REQUIRE(utest_read_file(v1("grp/cgroup.procs"), text, sizeof(text)) > 0);
    snprintf(buf, sizeof(buf), "%d\n", getpid());
    CHECK(!strcmp(text, buf));
    REQUIRE(utest_read_file("/proc/self/cgroup", text, sizeof(text)) > 0);
    CHECK(strstr(text, ":name=ktv1:/grp\n") != nullptr);
    v1_thread_go = 1;
    usleep(20000);
    // The agent runs when grp empties.
    fd = open(v1("release_agent"), O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "/test/cgroup_agent", 18) == 18);
    close(fd);
    fd = open(v1("grp/notify_on_release"), O_WRONLY);
    CHECK(write(fd, "1", 1) == 1);
    close(fd);
    unlink("/tmp/agent.out");
    fd = open(v1("cgroup.procs"), O_WRONLY);
    snprintf(buf, sizeof(buf), "%d", getpid());
    CHECK(write(fd, buf, strlen(buf)) > 0);
    close(fd);
    long got = -1;
    for (int i = 0; i < 100 && got <= 0; i++) {
        usleep(10000);
        got = utest_read_file("/tmp/agent.out", text, sizeof(text));
    }
    CHECK(got > 0 && !strcmp(text, "/grp\n"));
    CHECK(rmdir(v1("grp")) == 0);
    umount2(kV1, 0);
}

// The hierarchy id listed for name in /proc/self/cgroup, or -1.
static int v1_listed_id(const char* name) {
    static char buf[1024];
    if (utest_read_file("/proc/self/cgroup", buf, sizeof(buf)) <= 0) return -1;
    char want[80];
    snprintf(want, sizeof(want), ":name=%s:", name);
    for (char* line = buf; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        char* hit = strstr(line, want);
        if (hit) return (int)strtol(line, nullptr, 10);
        if (!end) break;
        line = end + 1;
    }
    return -1;
}

// The last unmount of a hierarchy without child cgroups destroys it: it
// leaves /proc/self/cgroup and a new mount by its name starts afresh with
// the new options. One with a child cgroup outlives its unmount.
UTEST(cgroup, v1_last_unmount_destroys_a_childless_hierarchy) {
    mkdir("/tmp", 0755);
    mkdir(kV1, 0755);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=audit1") == 0);
    int first = v1_listed_id("audit1");
    CHECK(first > 0);
    REQUIRE(utest_read_file(v1("cgroup.clone_children"), text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0\n"));
    REQUIRE(umount2(kV1, 0) == 0);
    CHECK(v1_listed_id("audit1") == -1);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=audit1,clone_children") == 0);
    int second = v1_listed_id("audit1");
    CHECK(second > 0 && second != first);  // ids are handed out cyclically
    REQUIRE(utest_read_file(v1("cgroup.clone_children"), text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "1\n"));
    // A child keeps it across the unmount, with its options.
    REQUIRE(mkdir(v1("kept"), 0755) == 0);
    REQUIRE(umount2(kV1, 0) == 0);
    CHECK(v1_listed_id("audit1") == second);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=audit1") == 0);
    REQUIRE(utest_read_file(v1("kept/cgroup.clone_children"), text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "1\n"));
    // Removed, the child no longer keeps it; the release of the removed
    // cgroup may come after the unmount.
    REQUIRE(rmdir(v1("kept")) == 0);
    REQUIRE(umount2(kV1, 0) == 0);
    CHECK(v1_listed_id("audit1") == -1);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=audit1") == 0);
    REQUIRE(utest_read_file(v1("cgroup.clone_children"), text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0\n"));
    CHECK(access(v1("kept"), F_OK) != 0);
    CHECK(umount2(kV1, 0) == 0);
    CHECK(v1_listed_id("audit1") == -1);
}

// Changes of cgroup.events less than 10 ms after the last notification are
// gathered into one wake-up at the end of those 10 ms.
UTEST(cgroup, events_changes_within_10ms_wake_once) {
    need_cgroup2();
    REQUIRE(mkdir(at("n"), 0755) == 0);
    int armed[2], report[2];
    REQUIRE(pipe(armed) == 0 && pipe(report) == 0);
    pid_t child = fork();
    if (child == 0) {
        char b[64];
        int fd = open(at("n/cgroup.events"), O_RDONLY);
        read(fd, b, sizeof(b));
        pollfd p = {fd, POLLPRI, 0};
        write(armed[1], "r", 1);
        long r[3] = {poll(&p, 1, 2000), 0, 0};
        long long first = utest_now_ms();
        lseek(fd, 0, SEEK_SET);
        read(fd, b, sizeof(b));
        for (;;) {
            p.revents = 0;
            if (poll(&p, 1, 100) <= 0) break;
            if (!r[1]++) r[2] = (long)(utest_now_ms() - first);
            lseek(fd, 0, SEEK_SET);
            read(fd, b, sizeof(b));
        }
        write(report[1], r, sizeof(r));
        _exit(0);
    }
    char c;
    REQUIRE(read(armed[0], &c, 1) == 1);
    usleep(30000);
    CHECK(write_at("n/cgroup.freeze", "1") == 1);  // at once: the first in a while
    usleep(2000);
    CHECK(write_at("n/cgroup.freeze", "0") == 1);  // both deferred ...
    usleep(1000);
    CHECK(write_at("n/cgroup.freeze", "1") == 1);  // ... to one wake-up
    long r[3] = {};
    CHECK(read(report[0], r, sizeof(r)) == (long)sizeof(r));
    waitpid(child, nullptr, 0);
    CHECK(r[0] == 1);              // the first change woke the poller
    CHECK(r[1] == 1);              // the next two once
    CHECK(r[2] >= 6 && r[2] < 60);  // at the end of the 10 ms
    CHECK(write_at("n/cgroup.freeze", "0") == 1);
    CHECK(rmdir(at("n")) == 0);
    close(armed[0]), close(armed[1]), close(report[0]), close(report[1]);
}
