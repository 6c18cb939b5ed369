// The reboot call inside a child pid namespace ends that namespace: its
// init dies of SIGINT (power off, halt) or SIGHUP (restart), and the
// machine goes on.  The call's own checks from user mode, as root and as
// 65534, and the checks of kexec_load (the loads that end the machine are
// the boots of tests/harness/reboot_boots.py).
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
constexpr unsigned kKexec = 0x45584543, kRestart2 = 0xa1b2c3d4, kCadOff = 0;
constexpr unsigned kArchPpc = 20u << 16;

// Runs fn as 65534 in a child; answers its exit code.
int as_nobody(int (*fn)()) {
    pid_t p = fork();
    if (p == 0) _exit(__sys_setgid(65534) || __sys_setuid(65534) ? 100 : fn());
    int st = 0;
    return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A page that is mapped with no access: every copy from it faults.
void* no_access_page() { return (void*)__sys_mmap(0, 4096, 0 /* PROT_NONE */, 0x22 /* private, anonymous */, -1, 0); }

struct kexec_segment {
    const void* buf;
    size_t bufsz;
    unsigned long mem;
    size_t memsz;
};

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

// Every command with every magic number: 65534 is refused (-1) before the
// numbers are looked at; root gets -22 for a wrong magic or command, and
// the commands that do not stop the machine act.
namespace {
const unsigned kCommands[] = {kRestart, kRestart2, kHalt, kPowerOff, kCadOn, kCadOff, kKexec, 0x12345678};
const unsigned kMagics2[] = {0x28121969, 0x05121996, 0x16041998, 0x20112000};

int nobody_reboots() {
    for (unsigned cmd : kCommands) {
        for (unsigned m2 : kMagics2)
            if (__sys_reboot(kMagic1, m2, cmd, 0) != -EPERM) return 1;
        if (__sys_reboot(kMagic1, 1, cmd, 0) != -EPERM || __sys_reboot(0, kMagic2, cmd, 0) != -EPERM) return 2;
    }
    return 0;
}
}  // namespace

UTEST(reboot, every_command_and_magic_number) {
    CHECK(as_nobody(nobody_reboots) == 0);
    if (geteuid() != 0) return;
    for (unsigned cmd : kCommands) {
        CHECK(__sys_reboot(kMagic1, 1, cmd, 0) == -EINVAL);
        CHECK(__sys_reboot(kMagic1 + 1, kMagic2, cmd, 0) == -EINVAL);
    }
    for (unsigned m2 : kMagics2) {
        CHECK(__sys_reboot(kMagic1, m2, kCadOff, 0) == 0);
        CHECK(__sys_reboot(kMagic1, m2, kCadOn, 0) == 0);
        CHECK(__sys_reboot(kMagic1, m2, 0x12345678, 0) == -EINVAL);
        // No image loaded.
        CHECK(__sys_reboot(kMagic1, m2, kKexec, 0) == -EINVAL);
    }
    // The restart's command text from memory that is not there.
    CHECK(__sys_reboot(kMagic1, kMagic2, kRestart2, (void*)16) == -EFAULT);
    void* gone = no_access_page();
    REQUIRE((unsigned long)gone < 0xfffff000ul);
    CHECK(__sys_reboot(kMagic1, kMagic2, kRestart2, gone) == -EFAULT);
    __sys_munmap(gone, 4096);
}

namespace {
char g_payload[4096];

long load(const kexec_segment* segs, unsigned long nr, unsigned long flags = kArchPpc) {
    return __sys_kexec_load(0x00c00000, nr, segs, flags);
}

int nobody_loads() {
    const kexec_segment seg = {g_payload, 16, 0x00c00000, 4096};
    if (load(&seg, 1) != -EPERM || load(nullptr, 0) != -EPERM) return 1;
    // The settings are root's.
    static const char* const settings[] = {"/proc/sys/kernel/kexec_load_disabled",
                                           "/proc/sys/kernel/kexec_load_limit_reboot",
                                           "/proc/sys/kernel/kexec_load_limit_panic"};
    for (const char* f : settings)
        if (utest_write_file(f, "0\n") == 0 || errno != EACCES) return 2;
    return 0;
}
}  // namespace

UTEST(reboot, kexec_load_checks) {
    CHECK(as_nobody(nobody_loads) == 0);
    if (geteuid() != 0) return;
    char text[32];
    REQUIRE(utest_read_file("/proc/sys/kernel/kexec_load_limit_reboot", text, sizeof text) > 0);
    if (strcmp(text, "-1\n")) utest_skip("the reboot load limit was changed");
    // Writes that would raise a limit, or enable loads again, are refused.
    CHECK(utest_write_file("/proc/sys/kernel/kexec_load_limit_reboot", "-1\n") < 0 && errno == EINVAL);
    CHECK(utest_write_file("/proc/sys/kernel/kexec_load_limit_reboot", "x\n") < 0 && errno == EINVAL);
    CHECK(utest_write_file("/proc/sys/kernel/kexec_load_disabled", "0\n") < 0 && errno == EINVAL);
    CHECK(utest_write_file("/proc/sys/kernel/kexec_load_disabled", "2\n") < 0 && errno == EINVAL);
    void* gone = no_access_page();
    REQUIRE((unsigned long)gone < 0xfffff000ul);
    const struct {
        unsigned long nr;
        const void* segs;  // null: the table's own
        kexec_segment seg[2];
        unsigned long flags;
        long result;
    } cases[] = {
        {1, (const void*)16, {}, kArchPpc, -EFAULT},                                   // the list not mapped
        {1, gone, {}, kArchPpc, -EFAULT},
        {0xffffffff, nullptr, {}, kArchPpc, -EINVAL},                                   // count past 16
        {17, nullptr, {}, kArchPpc, -EINVAL},
        {1, nullptr, {{gone, 16, 0x00c00000, 4096}}, kArchPpc, -EFAULT},               // a buffer not mapped
        {1, nullptr, {{g_payload, 0xffffffff, 0x00c00000, 4096}}, kArchPpc, -EINVAL},  // larger than its place
        {1, nullptr, {{g_payload, 16, 0xfffff000, 0x2000}}, kArchPpc, -EADDRNOTAVAIL},  // wraps
        {1, nullptr, {{g_payload, 16, 0x00c00000, 0xffffffff}}, kArchPpc, -EADDRNOTAVAIL},
        {2, nullptr, {{g_payload, 16, 0x00c00000, 0x2000}, {g_payload, 16, 0x00c01000, 0x1000}}, kArchPpc, -EINVAL},
        // Destinations that are no memory: past MEM2, the gap after MEM1,
        // across MEM1's end, the top of MEM2 the firmware keeps.
        {1, nullptr, {{g_payload, 16, 0x30000000, 0x1000}}, kArchPpc, -EADDRNOTAVAIL},
        {1, nullptr, {{g_payload, 16, 0x01800000, 0x1000}}, kArchPpc, -EADDRNOTAVAIL},
        {1, nullptr, {{g_payload, 16, 0x017ff000, 0x2000}}, kArchPpc, -EADDRNOTAVAIL},
        {2, nullptr, {{g_payload, 16, 0x00c00000, 0x1000}, {nullptr, 0, 0x13ff0000, 0x1000}}, kArchPpc, -EADDRNOTAVAIL},
        {1, nullptr, {{g_payload, 16, 0x0d800000, 0x1000}}, kArchPpc, -EADDRNOTAVAIL},  // registers
        {1, nullptr, {{g_payload, 16, 0x00c00000, 4096}}, 0x10, -EINVAL},                // a refused flag
        {1, nullptr, {{g_payload, 16, 0x00c00000, 4096}}, 21u << 16, -EINVAL},           // another processor
        {1, nullptr, {{g_payload, 16, 0x13e7f000, 4096}}, kArchPpc, 0},
        {0, nullptr, {}, kArchPpc, 0},                                                   // unloads
    };
    for (const auto& c : cases) {
        long r = load(c.segs ? (const kexec_segment*)c.segs : c.seg, c.nr, c.flags);
        if (r != c.result) printf("# kexec_load of %lu at %#lx: %ld, not %ld\n", c.nr, c.seg[0].mem, r, c.result);
        CHECK(r == c.result);
    }
    __sys_munmap(gone, 4096);
    REQUIRE(utest_read_file("/sys/kernel/kexec_loaded", text, sizeof text) > 0);
    CHECK(!strcmp(text, "0\n"));
    CHECK(__sys_reboot(kMagic1, kMagic2, kKexec, 0) == -EINVAL);
}
