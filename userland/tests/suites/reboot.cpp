// The reboot call inside a child pid namespace ends that namespace: its
// init dies of SIGINT (power off, halt) or SIGHUP (restart), and the
// machine goes on.  The call's own checks from user mode.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
constexpr unsigned kMagic1 = 0xfee1dead, kMagic2 = 672274793;
constexpr unsigned kRestart = 0x01234567, kHalt = 0xcdef0123, kPowerOff = 0x4321fedc, kCadOn = 0x89abcdef;
constexpr unsigned long kNewPid = 0x20000000;

// Runs `cmd` from a process of a new pid namespace (its init when
// from_init, else a second process); answers the init's wait status.
int reboot_in_namespace(unsigned cmd, bool from_init) {
    pid_t outer = fork();
    if (outer == 0) {
        if (__sys_unshare(kNewPid) < 0) _exit(100);
        pid_t init = fork();
        if (init == 0) {
            if (getpid() != 1) _exit(101);
            if (from_init) {
                long r = __sys_reboot(kMagic1, kMagic2, cmd, 0);
                _exit(r == -EINVAL ? 102 : 103);  // must not come back
            }
            pid_t other = fork();
            if (other == 0) {
                __sys_reboot(kMagic1, kMagic2, cmd, 0);
                _exit(104);
            }
            for (;;) pause();
        }
        int st = 0;
        if (init < 0 || waitpid(init, &st, 0) != init) _exit(105);
        // The status travels out as this process's exit code.
        _exit(WIFSIGNALED(st) ? 200 + WTERMSIG(st) : WIFEXITED(st) ? WEXITSTATUS(st) : 106);
    }
    int st = 0;
    if (outer < 0 || waitpid(outer, &st, 0) != outer || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}
}  // namespace

UTEST(reboot, child_namespace_power_off_and_halt_end_its_init) {
    if (geteuid() != 0) utest_skip("needs root");
    int r = reboot_in_namespace(kPowerOff, true);
    if (r == 100) utest_skip("no new pid namespaces");
    CHECK(r == 200 + SIGINT);
    CHECK(reboot_in_namespace(kHalt, true) == 200 + SIGINT);
    // From another process of the namespace: the init still ends.
    CHECK(reboot_in_namespace(kPowerOff, false) == 200 + SIGINT);
}

UTEST(reboot, child_namespace_restart_ends_its_init_with_sighup) {
    if (geteuid() != 0) utest_skip("needs root");
    int r = reboot_in_namespace(kRestart, true);
    if (r == 100) utest_skip("no new pid namespaces");
    CHECK(r == 200 + SIGHUP);
}

UTEST(reboot, child_namespace_refuses_other_commands) {
    if (geteuid() != 0) utest_skip("needs root");
    int r = reboot_in_namespace(kCadOn, true);
    if (r == 100) utest_skip("no new pid namespaces");
    CHECK(r == 102);
}

UTEST(reboot, bad_magic_and_unprivileged_callers_are_refused) {
    CHECK(__sys_reboot(kMagic1, 1, kCadOn, 0) == (geteuid() == 0 ? -EINVAL : -EPERM));
    CHECK(__sys_reboot(0, kMagic2, kCadOn, 0) == (geteuid() == 0 ? -EINVAL : -EPERM));
}

// /sys/kernel/reboot: the restart mode by name and the hardware-protection
// action.
UTEST(reboot, mode_and_hw_protection_attributes) {
    char text[32];
    if (utest_read_file("/sys/kernel/reboot/mode", text, sizeof(text)) < 0) utest_skip("no /sys/kernel/reboot");
    CHECK(!strcmp(text, "warm\n"));
    REQUIRE(utest_read_file("/sys/kernel/reboot/hw_protection", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "shutdown\n"));
    if (geteuid() != 0) return;
    CHECK(utest_write_file("/sys/kernel/reboot/mode", "cold\n") == 0);
    REQUIRE(utest_read_file("/sys/kernel/reboot/mode", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "cold\n"));
    CHECK(utest_write_file("/sys/kernel/reboot/mode", "fast\n") < 0 && errno == EINVAL);
    CHECK(utest_write_file("/sys/kernel/reboot/mode", "warm") == 0);
    CHECK(utest_write_file("/sys/kernel/reboot/hw_protection", "reboot\n") == 0);
    REQUIRE(utest_read_file("/sys/kernel/reboot/hw_protection", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "reboot\n"));
    CHECK(utest_write_file("/sys/kernel/reboot/hw_protection", "halt\n") < 0 && errno == EINVAL);
    CHECK(utest_write_file("/sys/kernel/reboot/hw_protection", "shutdown\n") == 0);
}
