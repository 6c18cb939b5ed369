// Hostile executables as a debugger's user meets them: the host-made table
// (tests/user/hostile_execs.py) of interpreter paths at their limits,
// missing, a directory, a script or dynamic; 2048 and 2049 program headers;
// segment geometry past the point of no return; truncated files. Each is
// run as root and as uid 65534 and must give its error or its result; then
// arguments exactly at and one byte past the limit at three stack limits,
// and an exec from a thread while others run. After 40 rounds of the table
// the open-file count and the slab are back and the kernel logged no oops.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr long kNobody = 65534;
const long kUsers[] = {0, kNobody};  // root and a plain user
const char* const kDir = "/tmp/hx";

struct hostile {
    char name[32];
    int kind;  // 0 execve's error, 1 exit status, 2 killed by a signal
    int value;
};
hostile table[64];
int entries;

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3]; }

// Unpacks the bundle into kDir; false when it is missing.
bool unpack() {
    static unsigned char bundle[262144];
    long n = utest_read_file("/test/hostile_execs.bin", (char*)bundle, sizeof(bundle));
    if (n <= 0) return false;
    mkdir(kDir, 0755);
    entries = 0;
    for (long at = 0; at + 48 <= n && entries < 64;) {
        hostile& h = table[entries++];
        memcpy(h.name, bundle + at, 32);
        unsigned mode = be32(bundle + at + 32), size = be32(bundle + at + 40);
        h.value = (int)be32(bundle + at + 36);
        h.kind = (int)be32(bundle + at + 44);
        char path[96];
        snprintf(path, sizeof(path), "%s/%s", kDir, h.name);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
        if (fd < 0 || write(fd, bundle + at + 48, size) != (long)size) return false;
        close(fd);
        if (__sys_chmod(path, mode)) return false;
        at += 48 + size;
    }
    return entries > 0;
}

// Runs one entry in a child as `who`; true when it gave its outcome.
bool run_entry(const hostile& h, long who) {
    pid_t pid = fork();
    if (pid == 0) {
        if (who && (__sys_setgroups(0, nullptr) || __sys_setgid(who) || __sys_setuid(who))) _exit(100);
        char path[96];
        snprintf(path, sizeof(path), "%s/%s", kDir, h.name);
        char* argv[] = {(char*)h.name, nullptr};
        long r = __sys_execve(path, argv, nullptr);
        _exit(h.kind == 0 && r == -h.value ? 0 : r < 0 && -r < 100 ? 100 + (int)-r : 99);
    }
    int st = -1;
    if (waitpid(pid, &st, 0) != pid) return false;
    bool ok = h.kind == 0   ? WIFEXITED(st) && WEXITSTATUS(st) == 0
              : h.kind == 1 ? WIFEXITED(st) && WEXITSTATUS(st) == h.value
                            : WIFSIGNALED(st) && WTERMSIG(st) == h.value;
    if (!ok) printf("# %s as %ld: status %#x (expected %s %d)\n", h.name, who, st,
                    h.kind == 0 ? "error" : h.kind == 1 ? "exit" : "signal", h.value);
    return ok;
}

int run_table(long who) {
    int bad = 0;
    for (int k = 0; k < entries; k++) bad += !run_entry(table[k], who);
    return bad;
}

long open_files() {
    char buf[64];
    if (utest_read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) <= 0) return -1;
    return strtol(buf, nullptr, 10);
}

}  // namespace

UTEST(exec_hostile, table_as_root_and_as_nobody) {
    if (!unpack()) utest_skip("no hostile executables on the ramdisk");
    CHECK(run_table(0) == 0);
    CHECK(run_table(kNobody) == 0);
    // The rounds leave nothing behind: open files and slab as before (a
    // first round has filled the caches), and no oops.
    long files = open_files();
    long slab = utest_file_figure("/proc/meminfo", "Slab:");
    int bad = 0;
    for (int round = 0; round < 40; round++) bad += run_table(round & 1 ? kNobody : 0);
    CHECK(bad == 0);
    long files_after = open_files(), slab_after = utest_file_figure("/proc/meminfo", "Slab:");
    printf("# open files %ld -> %ld, slab %ld -> %ld KiB\n", files, files_after, slab, slab_after);
    CHECK(files >= 0 && files_after == files);
    CHECK(slab > 0 && slab_after <= slab + 64);
    CHECK(!utest_log_contains("Oops") && !utest_log_contains("BUG:"));
}

namespace {
// execve of /tmp/hx/plain with argument strings using exactly `extra`
// bytes more than the room left under a stack limit of `stack_limit`:
// 0 runs it, 1 one byte past. The child's exit status (42 when it ran) or
// 100 + E2BIG when refused.
int run_at_limit(unsigned long stack_limit, int extra, long who) {
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long lim[2] = {stack_limit, stack_limit};
        if (__sys_setrlimit(3, lim)) _exit(99);  // RLIMIT_STACK
        if (who && (__sys_setgroups(0, nullptr) || __sys_setgid(who) || __sys_setuid(who))) _exit(96);
        // The strings may take a quarter of the limit (at least 128 KiB, at
        // most 6 MiB) less one pointer per string; the program's name is
        // copied first.
        unsigned long room = stack_limit / 4;
        if (room > 0x600000) room = 0x600000;
        if (room < 0x20000) room = 0x20000;
        const char* path = "/tmp/hx/plain";
        static char full[0x20000], part[0x20000];
        memset(full, 'a', sizeof(full) - 1);
        static char* argv[64];
        // argc strings: "p", full ones of 0x20000 bytes and a last part.
        for (int argc = 2; argc < 60; argc++) {
            long left = (long)room - 4 * argc - (long)strlen(path) - 1 - 2 + extra;
            long fulls = argc - 2;
            long last = left - fulls * 0x20000;
            if (last < 2 || last >= 0x20000) continue;
            memset(part, 'b', last - 1);
            part[last - 1] = 0;
            argv[0] = (char*)"p";
            for (int i = 1; i <= fulls; i++) argv[i] = full;
            argv[argc - 1] = part;
            argv[argc] = nullptr;
            long r = __sys_execve(path, argv, nullptr);
            _exit(100 + (int)-r);
        }
        _exit(98);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (st & 0x7f);
}

char thread_stacks[2][16384] __attribute__((aligned(16)));
volatile int spin = 1;
int spinner(void*) {
    while (spin) {
    }
    return 0;
}
int exec_plain(void*) {
    char* argv[] = {(char*)"plain", nullptr};
    execve("/tmp/hx/plain", argv, nullptr);
    _exit(97);
}
}  // namespace

// The room for strings is a quarter of the stack limit within
// [128 KiB, 6 MiB]: exactly full runs, one byte more is E2BIG, at 8 MiB,
// 1 GiB and unlimited alike, for root and a plain user.
UTEST(exec_hostile, arguments_at_the_limit) {
    if (!unpack()) utest_skip("no hostile executables on the ramdisk");
    static const unsigned long limits[] = {8ul << 20, 1ul << 30, ~0ul};
    for (long who : kUsers)
        for (unsigned long limit : limits) {
            int at = run_at_limit(limit, 0, who), past = run_at_limit(limit, 1, who);
            if (at != 42 || past != 100 + 7)
                printf("# as %ld, stack limit %#lx: %d at the limit, %d past it\n", who, limit, at, past);
            CHECK(at == 42);
            CHECK(past == 100 + 7);
        }
}

// An exec from a thread while two others spin: the process is the program.
UTEST(exec_hostile, exec_from_a_thread_while_others_run) {
    if (!unpack()) utest_skip("no hostile executables on the ramdisk");
    for (long who : kUsers) {
        pid_t pid = fork();
        if (pid == 0) {
            if (who && (__sys_setgroups(0, nullptr) || __sys_setgid(who) || __sys_setuid(who))) _exit(100);
            if (utest_spawn_thread(spinner, thread_stacks[0] + sizeof(thread_stacks[0])) <= 0) _exit(101);
            if (utest_spawn_thread(exec_plain, thread_stacks[1] + sizeof(thread_stacks[1])) <= 0) _exit(102);
            spinner(nullptr);
            _exit(103);
        }
        int st = -1;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 42)) printf("# as %ld: status %#x\n", who, st);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 42);
    }
}
