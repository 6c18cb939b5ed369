// The scheduler's settings under /proc/sys/kernel as a program changes
// them (the round-robin slice, the real-time bandwidth, the deadline
// period bounds and the lock-chain depth), and the per-task scheduling
// file.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sched_attr.h"
#include "syscalls.h"
#include "utest.h"

namespace {

const char kSlice[] = "/proc/sys/kernel/sched_rr_timeslice_ms";
const char kPeriod[] = "/proc/sys/kernel/sched_rt_period_us";
const char kRuntime[] = "/proc/sys/kernel/sched_rt_runtime_us";
const char kDlMax[] = "/proc/sys/kernel/sched_deadline_period_max_us";
const char kDlMin[] = "/proc/sys/kernel/sched_deadline_period_min_us";

long read_value(const char* path) {
    char buf[32];
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return -99999;
    return strtol(buf, nullptr, 10);
}

// 0, or -errno of the write.
int write_value(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

struct timespec32 {
    long sec, nsec;
};

}  // namespace

// A slice of 0 or less means the default 100 ms; a round-robin task's
// interval follows the setting.
UTEST(sched, rr_timeslice_setting) {
    REQUIRE(read_value(kSlice) == 100);
    struct { const char* text; long expect; } cases[] = {{"0", 100}, {"-5", 100}, {"30", 30}};
    for (auto& c : cases) {
        CHECK(write_value(kSlice, c.text) == 0);
        CHECK(read_value(kSlice) == c.expect);
    }
    int prio = 1;
    REQUIRE(__sys_sched_setscheduler(0, 2, &prio) == 0);  // round-robin
    timespec32 ts{};
    CHECK(__sys_sched_rr_get_interval(0, &ts) == 0);
    CHECK(ts.sec == 0 && ts.nsec == 30000000);
    CHECK(write_value(kSlice, "100") == 0);
    CHECK(__sys_sched_rr_get_interval(0, &ts) == 0);
    CHECK(ts.sec == 0 && ts.nsec == 100000000);
}

// Rejected real-time bandwidth writes leave both values as they were: a
// runtime beyond the period, a period out of range, and a limit below the
// bandwidth already admitted (the fair server holds 5 %).
UTEST(sched, rt_bandwidth_setting) {
    REQUIRE(read_value(kPeriod) == 1000000 && read_value(kRuntime) == 1000000);
    struct { const char* path; const char* text; int err; } bad[] = {
        {kRuntime, "1000001", -EINVAL}, {kRuntime, "-2", -EINVAL}, {kPeriod, "0", -EINVAL},
        {kPeriod, "999999", -EINVAL},   {kRuntime, "10000", -EBUSY},
    };
    for (auto& b : bad) {
        CHECK(write_value(b.path, b.text) == b.err);
        CHECK(read_value(kPeriod) == 1000000 && read_value(kRuntime) == 1000000);
    }
    CHECK(write_value(kRuntime, "-1") == 0);
    CHECK(read_value(kRuntime) == -1);
    CHECK(write_value(kRuntime, "900000") == 0);
    CHECK(read_value(kRuntime) == 900000);
    CHECK(write_value(kRuntime, "1000000") == 0);
}

// The deadline period bounds bound each other.
UTEST(sched, deadline_period_bounds) {
    REQUIRE(read_value(kDlMax) == 4194304 && read_value(kDlMin) == 100);
    CHECK(write_value(kDlMin, "4194305") == -EINVAL);
    CHECK(write_value(kDlMax, "99") == -EINVAL);
    CHECK(write_value(kDlMin, "200") == 0);
    CHECK(read_value(kDlMin) == 200);
    CHECK(write_value(kDlMin, "100") == 0);
}

// The per-task file names the task and its policy; writes are accepted.
UTEST(sched, per_task_file) {
    char text[2048];
    REQUIRE(utest_read_file("/proc/self/sched", text, sizeof(text)) > 0);
    char head[64];
    snprintf(head, sizeof(head), " (%d, #threads: 1)\n", getpid());
    CHECK(strstr(text, head) != nullptr);
    CHECK(strstr(text, "\nse.vruntime ") != nullptr);
    CHECK(strstr(text, "\nse.slice ") != nullptr);
    CHECK(strstr(text, "\nclock-delta ") != nullptr);
    CHECK(write_value("/proc/self/sched", "0") == 0);
}

// A figure of a task's scheduling report, or -1.
long report_figure(pid_t pid, const char* name) {
    char path[48], key[64];
    snprintf(path, sizeof(path), "/proc/%d/sched", pid);
    snprintf(key, sizeof(key), "\n%-45s:", name);
    return utest_file_figure(path, key);
}

// Waits until a task sleeps (state S in its stat line).
bool sleeping(pid_t pid) {
    char path[48], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    for (int i = 0; i < 1000; i++) {
        if (utest_read_file(path, buf, sizeof(buf)) <= 0) return false;
        const char* r = strrchr(buf, ')');
        if (r && r[1] == ' ' && r[2] == 'S') return true;
        usleep(1000);
    }
    return false;
}

// A write starts the report's counts again from zero while the process
// accounting keeps its own; a task that has gone answers -ESRCH.
UTEST(sched, per_task_file_write_resets_counts) {
    int go[2], back[2];
    REQUIRE(pipe(go) == 0 && pipe(back) == 0);
    pid_t p = fork();
    if (p == 0) {
        char c;
        close(go[1]);
        while (read(go[0], &c, 1) == 1) write(back[1], &c, 1);
        _exit(0);
    }
    char c = 1;
    for (int i = 0; i < 5; i++) CHECK(write(go[1], &c, 1) == 1 && read(back[0], &c, 1) == 1);
    REQUIRE(sleeping(p));
    char status[48];
    snprintf(status, sizeof(status), "/proc/%d/status", p);
    long accounted = utest_file_figure(status, "voluntary_ctxt_switches:");
    CHECK(accounted >= 5);
    CHECK(report_figure(p, "nr_voluntary_switches") >= 5);
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/sched", p);
    CHECK(utest_write_once(path, "0") == 1);
    static const char* const counts[] = {"se.nr_migrations", "nr_switches", "nr_voluntary_switches",
                                         "nr_involuntary_switches"};
    for (const char* name : counts) {
        long v = report_figure(p, name);
        if (v != 0) printf("# %s: %ld after the reset\n", name, v);
        CHECK(v == 0);
    }
    CHECK(utest_file_figure(status, "voluntary_ctxt_switches:") == accounted);
    // The counts go on from zero.
    CHECK(write(go[1], &c, 1) == 1 && read(back[0], &c, 1) == 1);
    REQUIRE(sleeping(p));
    CHECK(report_figure(p, "nr_voluntary_switches") >= 1);
    int fd = open(path, O_WRONLY);
    CHECK(fd >= 0);
    close(go[1]);
    int st;
    CHECK(waitpid(p, &st, 0) == p);
    CHECK(write(fd, "0", 1) == -1 && errno == ESRCH);
    close(fd);
    // Another user's report is not uid 65534's to reset; its own is.
    p = fork();
    if (p == 0) {
        // Dumpable again after the change of ids, so /proc/self is its own.
        if (__sys_setgid(65534) || __sys_setuid(65534) || __sys_process_control(4, 1, 0, 0, 0)) _exit(2);
        if (open("/proc/1/sched", O_WRONLY) != -1 || errno != EACCES) _exit(3);
        _exit(utest_write_once("/proc/self/sched", "0") == 1 ? 0 : 4);
    }
    CHECK(waitpid(p, &st, 0) == p && WIFEXITED(st));
    if (WEXITSTATUS(st)) printf("# uid 65534's writes: step %d\n", WEXITSTATUS(st));
    CHECK(WEXITSTATUS(st) == 0);
}

// The longest blocking chain a priority-inheritance walk follows.
UTEST(sched, max_lock_depth_setting) {
    const char path[] = "/proc/sys/kernel/max_lock_depth";
    REQUIRE(read_value(path) == 1024);
    CHECK(write_value(path, "2048") == 0);
    CHECK(read_value(path) == 2048);
    CHECK(write_value(path, "1024") == 0);
}

namespace {
// A child that takes a deadline reservation of 40 % and exits; its exit
// status is 0 when the reservation was admitted.
int reserve_and_exit() {
    pid_t pid = fork();
    if (pid == 0) {
        sched_attr_record a = {};
        a.size = sizeof(a);
        a.policy = 6;
        a.runtime = 40000000;
        a.deadline = a.period = 100000000;
        _exit(__sys_sched_setattr(0, &a, 0) == 0 ? 0 : 1);
    }
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

// A deadline task that exits gives its admitted bandwidth back (at its
// zero-lag time at the latest): reservations of 40 % one after another
// keep being admitted.
UTEST(sched, deadline_bandwidth_returned_at_exit) {
    for (int i = 0; i < 4; i++) {
        CHECK(reserve_and_exit() == 0);
        usleep(110000);  // past the reservation's zero-lag time
    }
}

// The scheduler's state dump (SysRq 't') heads its figures with the
// release and the build's version text up to its first blank.
UTEST(sched, state_dump_header_names_the_build) {
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) utest_skip("no /proc/sysrq-trigger");
    char version[128];
    REQUIRE(utest_read_file("/proc/sys/kernel/version", version, sizeof(version)) > 0);
    version[strcspn(version, " \n")] = 0;
    CHECK(write(fd, "t", 1) == 1);
    close(fd);
    char want[160];
    snprintf(want, sizeof(want), "Sched Debug Version: v0.11, 7.2.3-wii+ %s\n", version);
    CHECK(utest_log_contains(want));
}
