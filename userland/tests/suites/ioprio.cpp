// I/O priorities as a program sets and reads them: a process, its process
// group, the checks of classes and levels and the capabilities a
// real-time class needs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr int kWhoProcess = 1, kWhoPgrp = 2;
constexpr int kCapSysAdmin = 21, kCapSysNice = 23;

int prio(int cls, int level) { return (cls << 13) | level; }

struct cap_header {
    unsigned version;
    int pid;
};
struct cap_data {
    unsigned effective, permitted, inheritable;
};

// Keeps only the given capabilities (of the first 32).
int keep_caps(unsigned mask) {
    cap_header h{0x20080522u, 0};
    cap_data d[2] = {{mask, mask, 0}, {0, 0, 0}};
    return (int)__sys_capset(&h, d);
}

}  // namespace

UTEST(ioprio, a_fresh_group_reads_its_default) {
    REQUIRE(__sys_setpgid(0, 0) == 0);
    CHECK(__sys_ioprio_get(kWhoProcess, 0) == 0);
    CHECK(__sys_ioprio_get(kWhoPgrp, 0) == 0x4004);
}

UTEST(ioprio, a_group_gives_its_smallest_value) {
    REQUIRE(__sys_setpgid(0, 0) == 0);
    int ready[2], go[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
    pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        char c = (char)(__sys_ioprio_set(kWhoProcess, 0, prio(1, 2)) == 0);
        write(ready[1], &c, 1);
        read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    REQUIRE(read(ready[0], &c, 1) == 1 && c == 1);
    CHECK(__sys_ioprio_get(kWhoProcess, child) == 0x2002);
    CHECK(__sys_ioprio_get(kWhoPgrp, 0) == 0x2002);
    write(go[1], &c, 1);
    int status;
    waitpid(child, &status, 0);
}

UTEST(ioprio, real_time_needs_a_capability) {
    pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        if (keep_caps(0) != 0) _exit(10);
        if (__sys_ioprio_set(kWhoProcess, 0, prio(1, 4)) != -1) _exit(11);  // -EPERM
        if (__sys_ioprio_set(kWhoProcess, 0, prio(2, 4)) != 0) _exit(12);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        if (keep_caps(1u << kCapSysNice) != 0) _exit(10);
        if (__sys_ioprio_set(kWhoProcess, 0, prio(1, 4)) != 0) _exit(11);
        if (__sys_ioprio_get(kWhoProcess, 0) != prio(1, 4)) _exit(12);
        _exit(0);
    }
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    (void)kCapSysAdmin;
}

UTEST(ioprio, bad_classes_levels_and_selectors) {
    CHECK(__sys_ioprio_set(kWhoProcess, 0, prio(0, 3)) == -EINVAL);
    CHECK(__sys_ioprio_set(kWhoProcess, 0, prio(5, 0)) == -EINVAL);
    CHECK(__sys_ioprio_set(kWhoProcess, 0, prio(0, 0)) == 0);
    CHECK(__sys_ioprio_set(4, 0, prio(2, 0)) == -EINVAL);
    CHECK(__sys_ioprio_get(4, 0) == -EINVAL);
    CHECK(__sys_ioprio_get(kWhoProcess, 0x7ffffff) == -ESRCH);
    // Class 2 and 3 values pass with the bits above the level as given.
    CHECK(__sys_ioprio_set(kWhoProcess, 0, prio(3, 0x100)) == 0);
    CHECK(__sys_ioprio_get(kWhoProcess, 0) == prio(3, 0x100));
}
