// Address spaces as a program sees them: mappings and their limits,
// protection faults and their codes, copy-on-write after fork, memory
// given back at exit, the exec stack and the break, the alignment fix-up
// and the VDSO.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nobody_checks.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;
constexpr int kRead = 1, kWrite = 2;
constexpr int kShared = 0x01, kPrivate = 0x02, kFixed = 0x10, kAnon = 0x20, kFixedNoReplace = 0x100000;

// Raw calls answer -errno; addresses above 2 GiB are negative as longs.
bool failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

char* map(unsigned long len, int prot = kRead | kWrite, int flags = kPrivate | kAnon, void* at = nullptr,
          int fd = -1, long offset = 0) {
    long r = __sys_mmap(at, len, prot, flags, fd, offset);
    return failed(r) ? nullptr : (char*)r;
}

char text[8192];

// The number of lines of a /proc file that contain `what` (all lines for
// an empty string); the line found last is left in `line`.
int lines_with(const char* path, const char* what, char* line = nullptr, int cap = 0) {
    if (utest_read_file(path, text, sizeof(text)) < 0) return -1;
    int n = 0;
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        if (strstr(l, what)) {
            n++;
            if (line) snprintf(line, (size_t)cap, "%s", l);
        }
        if (!end) break;
        l = end + 1;
    }
    return n;
}

// Field n (1-based) of /proc/self/stat, read into a buffer touched before.
unsigned long stat_field(int n) {
    if (utest_read_file("/proc/self/stat", text, sizeof(text)) < 0) return ~0ul;
    char* p = strrchr(text, ')');  // the name may hold blanks
    if (!p) return ~0ul;
    int field = 2;
    while (*p && field < n) {
        if (*p++ == ' ') field++;
    }
    return strtoul(p, nullptr, 10);
}

long meminfo_kb(const char* name) {
    char line[128];
    if (lines_with("/proc/meminfo", name, line, sizeof(line)) != 1) return -1;
    return strtol(line + strlen(name), nullptr, 10);
}

// A child runs fn; its exit status (or 128 + the signal that ended it).
int in_child(int (*fn)(void*), void* arg) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    int st;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int touch_byte(void* at) {
    *(volatile char*)at = 1;
    return 0;
}

struct fault_info {
    int signo, err, code;
    void* addr;
};
volatile int seen_code;
void* volatile seen_addr;

// Records the fault and makes the page usable, so the access is repeated
// and completes: an access error gets write rights, a missing page is
// mapped.
void repair_fault(int, fault_info* info, void*) {
    seen_code = info->code;
    seen_addr = info->addr;
    void* page = (void*)((unsigned long)info->addr & ~(kPage - 1));
    if (info->code == 2)
        __sys_mprotect(page, kPage, kRead | kWrite);
    else
        __sys_mmap(page, kPage, kRead | kWrite, kPrivate | kAnon | kFixed, -1, 0);
}

}  // namespace

UTEST(vm, mapping_arguments_and_kinds) {
    CHECK(__sys_mmap(nullptr, 0, kRead, kPrivate | kAnon, -1, 0) == -EINVAL);
    CHECK(__sys_mmap(nullptr, kPage, 16, kPrivate | kAnon, -1, 0) == -EINVAL);
    CHECK(__sys_mmap((void*)0x30000100, kPage, kRead, kPrivate | kAnon | kFixed, -1, 0) == -EINVAL);
    char* a = map(2 * kPage);
    REQUIRE(a);
    CHECK(a[0] == 0 && a[kPage + 17] == 0);
    a[5] = 'x';
    // Fixed replaces what was there; fixed-no-replace refuses.
    CHECK(map(kPage, kRead | kWrite, kPrivate | kAnon | kFixed, a) == a && a[5] == 0);
    CHECK(__sys_mmap(a, kPage, kRead, kPrivate | kAnon | kFixedNoReplace, -1, 0) == -EEXIST);
    // Shared anonymous memory is one copy across fork; private is not.
    char* shared = map(kPage, kRead | kWrite, kShared | kAnon);
    REQUIRE(shared);
    pid_t pid = fork();
    if (pid == 0) {
        shared[0] = 's';
        a[0] = 'p';
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    CHECK(shared[0] == 's' && a[0] == 0);
    // File mappings: a private write stays in memory, a shared one reaches the file.
    char path[96];
    snprintf(path, sizeof(path), "%s/mapped", utest_scratch_dir());
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    char page[kPage];
    memset(page, 'f', sizeof(page));
    REQUIRE(write(fd, page, sizeof(page)) == (long)sizeof(page));
    CHECK(__sys_mmap(nullptr, kPage, kRead, kPrivate, fd, 100) == -EINVAL);
    char* priv = map(kPage, kRead | kWrite, kPrivate, nullptr, fd);
    char* pub = map(kPage, kRead | kWrite, kShared, nullptr, fd);
    REQUIRE(priv && pub);
    CHECK(priv[10] == 'f' && pub[10] == 'f');
    priv[0] = 'P';
    pub[1] = 'S';
    char back[2];
    CHECK(pread(fd, back, 2, 0) == 2 && back[0] == 'f' && back[1] == 'S');
    CHECK(priv[1] == 'f');  // the private copy was made before the shared write
    close(fd);
    unlink(path);
}

UTEST(vm, unmap_splits_and_map_merges) {
    char* a = map(3 * kPage);
    REQUIRE(a);
    a[0] = a[kPage] = a[2 * kPage] = 1;
    int areas = lines_with("/proc/self/maps", "");
    CHECK(__sys_munmap(a + kPage, kPage) == 0);
    CHECK(lines_with("/proc/self/maps", "") == areas + 1);
    CHECK(in_child(touch_byte, a + kPage) == 128 + SIGSEGV);
    CHECK(a[0] == 1 && a[2 * kPage] == 1);
    // Filling the hole merges the three pages again; the new one is zero.
    CHECK(map(kPage, kRead | kWrite, kPrivate | kAnon | kFixed, a + kPage) == a + kPage);
    CHECK(lines_with("/proc/self/maps", "") == areas);
    CHECK(a[kPage] == 0);
    CHECK(__sys_munmap(a + 1, kPage) == -EINVAL);
}

// With the limit at the present count a mapping is still allowed, since
// only an address space with more areas than the limit is refused.
UTEST(vm, area_limit_is_strictly_greater) {
    char saved[32];
    REQUIRE(utest_read_file("/proc/sys/vm/max_map_count", saved, sizeof(saved)) > 0);
    CHECK(atoi(saved) == 65530);
    // Gaps between the areas keep them from merging.
    char* base = map(8 * kPage, kRead);
    REQUIRE(base);
    REQUIRE(__sys_munmap(base, 8 * kPage) == 0);
    int areas = lines_with("/proc/self/maps", "");
    char limit[16];
    snprintf(limit, sizeof(limit), "%d\n", areas);
    REQUIRE(utest_write_file("/proc/sys/vm/max_map_count", limit) == 0);
    long first = __sys_mmap(base, kPage, kRead, kPrivate | kAnon | kFixed, -1, 0);
    long second = __sys_mmap(base + 2 * kPage, kPage, kRead, kPrivate | kAnon | kFixed, -1, 0);
    utest_write_file("/proc/sys/vm/max_map_count", saved);
    CHECK(first == (long)base);
    CHECK(second == -ENOMEM);
    CHECK(__sys_mmap(nullptr, 0, kRead, kPrivate | kAnon, -1, 0) == -EINVAL);
}

UTEST(vm, protection_faults_report_their_codes) {
    struct sigaction act = {(sighandler_t)(void*)repair_fault, SA_SIGINFO, nullptr, {{0, 0}}};
    REQUIRE(sigaction(SIGSEGV, &act, nullptr) == 0);
    char* ro = map(kPage, kRead);
    REQUIRE(ro);
    ro[8] = 42;  // access error: code 2, then the handler grants writing
    CHECK(seen_code == 2 && seen_addr == ro + 8);
    CHECK(ro[8] == 42);
    char* gone = map(kPage);
    REQUIRE(gone && __sys_munmap(gone, kPage) == 0);
    gone[100] = 7;  // nothing mapped: code 1, then the handler maps a page
    CHECK(seen_code == 1 && seen_addr == gone + 100);
    CHECK(gone[100] == 7);
    // mprotect changes rights in place; a bad range is refused.
    CHECK(__sys_mprotect(ro, kPage, kRead) == 0);
    CHECK(in_child(touch_byte, ro) == 0);  // the child inherits the handler
    CHECK(__sys_mprotect(ro + 1, kPage, kRead) == -EINVAL);
}

namespace {
int cow_child(void* arg) {
    char* page = (char*)arg;
    stat_field(10);  // the reading buffer is this process's own from here on
    unsigned long before = stat_field(10);
    page[0] = 'c';
    unsigned long after = stat_field(10);
    if (page[0] != 'c' || page[1] != 'p') return 1;
    return after - before == 1 ? 0 : 2;
}
}  // namespace

UTEST(vm, fork_copies_on_write) {
    char* page = map(kPage);
    REQUIRE(page);
    memset(page, 'p', kPage);
    // The child's write takes one minor fault and makes its own copy.
    CHECK(in_child(cow_child, page) == 0);
    CHECK(page[0] == 'p');
    page[0] = 'q';
    CHECK(page[0] == 'q' && page[1] == 'p');
}

UTEST(vm, exit_gives_memory_back) {
    constexpr unsigned long kBytes = 2ul << 20;
    long before = meminfo_kb("MemFree:");
    REQUIRE(before > 0);
    int up[2], down[2];
    REQUIRE(pipe(up) == 0 && pipe(down) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        char* m = map(kBytes);
        if (!m) _exit(1);
        for (unsigned long i = 0; i < kBytes; i += kPage) m[i] = 1;
        char c = 'r';
        write(up[1], &c, 1);
        read(down[0], &c, 1);
        _exit(0);
    }
    char c;
    REQUIRE(read(up[0], &c, 1) == 1);
    long during = meminfo_kb("MemFree:");
    write(down[1], &c, 1);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    long after = meminfo_kb("MemFree:");
    CHECK(during <= before - 1900);
    CHECK(after >= before - 128);
    close(up[0]), close(up[1]), close(down[0]), close(down[1]);
}

namespace {
// Runs `program /proc/self/<what>` without address randomisation and
// returns its output in text.
bool run_unrandomized(const char* what) {
    int p[2];
    if (pipe(p)) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        __sys_personality(0x0040000);
        char path[32];
        snprintf(path, sizeof(path), "/proc/self/%s", what);
        char* argv[] = {(char*)"cat", path, nullptr};
        execve("/bin/cat", argv, environ);
        _exit(127);
    }
    close(p[1]);
    long n = 0, r;
    while ((r = read(p[0], text + n, sizeof(text) - 1 - (size_t)n)) > 0) n += r;
    text[n] = 0;
    close(p[0]);
    int st;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
}  // namespace

UTEST(vm, exec_stack_at_the_top_without_randomization) {
    REQUIRE(run_unrandomized("maps"));
    char* stack = strstr(text, "[stack]");
    REQUIRE(stack);
    while (stack > text && stack[-1] != '\n') stack--;
    CHECK(strtoul(strchr(stack, '-') + 1, nullptr, 16) == 0xafc00000ul);
    REQUIRE(run_unrandomized("stat"));
    char* p = strrchr(text, ')');
    REQUIRE(p);
    for (int field = 2; *p && field < 28;) {
        if (*p++ == ' ') field++;
    }
    unsigned long start = strtoul(p, nullptr, 10);
    CHECK(start >= 0xafbff000ul && start <= 0xafbffffcul);
}

namespace {
// 16 KiB of stack per level, its ends written.
int deep(int depth) {
    char frame[16384];
    frame[0] = frame[sizeof(frame) - 1] = (char)depth;
    asm volatile("" : : "r"(frame) : "memory");  // the whole frame stays
    return depth ? deep(depth - 1) + frame[0] - frame[sizeof(frame) - 1] : 0;
}
}  // namespace

UTEST(vm, stack_grows_and_break_moves) {
    // 512 KiB below the first stack pages.
    CHECK(deep(32) == 0);
    char line[128];
    REQUIRE(lines_with("/proc/self/maps", "[stack]", line, sizeof(line)) == 1);
    unsigned long lo = strtoul(line, nullptr, 16), hi = strtoul(strchr(line, '-') + 1, nullptr, 16);
    CHECK(hi - lo >= 512 * 1024);
    char* cur = (char*)__sys_brk(0);
    REQUIRE(cur);
    char* top = (char*)__sys_brk(cur + 3 * kPage);
    CHECK(top == cur + 3 * kPage);
    cur[2 * kPage] = 9;
    CHECK(cur[2 * kPage] == 9);
    CHECK((char*)__sys_brk(cur + kPage) == cur + kPage);
    CHECK(in_child(touch_byte, cur + 2 * kPage) == 128 + SIGSEGV);
    // Below the data the break stays where it is.
    CHECK((char*)__sys_brk((void*)0x1000) == cur + kPage);
    CHECK((char*)__sys_brk(cur) == cur);
}

namespace {
// The lowest address a mapping may use, raised from its default of one page.
constexpr unsigned long kMinAddr = 0x10000, kDefaultMinAddr = 4096;
constexpr int kGrowsDown = 0x100;

bool set_min_addr(unsigned long v) {
    char text[24];
    snprintf(text, sizeof(text), "%lu", v);
    return utest_write_file("/proc/sys/vm/mmap_min_addr", text) == 0;
}

// Who maps below the minimum: root, uid 65534, or uid 65534 as root of a
// user namespace of its own (all capabilities there, none outside).
enum mapper { kRoot, kNobody, kNobodyInUserNs };

bool enter_own_user_ns() {
    return __sys_unshare(0x10000000) == 0 && utest_write_once("/proc/self/uid_map", "0 65534 1\n") == 10 &&
           utest_write_once("/proc/self/setgroups", "deny") == 4 &&
           utest_write_once("/proc/self/gid_map", "0 65534 1\n") == 10;
}

bool become(mapper who) {
    if (who == kRoot) return true;
    return become_nobody() && (who == kNobody || enter_own_user_ns());
}

// In a child, as `who`: hints below the minimum are raised to it; a fixed
// mapping below it needs the raw-I/O capability of the initial namespace;
// a stack grows down to the minimum and not past it.  Returns the number
// of failed checks.
int below_the_minimum(void* arg) {
    mapper who = (mapper)(long)arg;
    if (!become(who)) return 100;
    static const unsigned long hints[] = {0x1000, 0x2345, 0xf000};
    for (unsigned long hint : hints) {
        long r = __sys_mmap((void*)hint, kPage, kRead | kWrite, kPrivate | kAnon, -1, 0);
        C_CHECK(r == (long)kMinAddr);
        if (!failed(r)) C_CHECK(__sys_munmap((void*)r, kPage) == 0);
    }
    long fixed = __sys_mmap((void*)0x8000, kPage, kRead | kWrite, kPrivate | kAnon | kFixed, -1, 0);
    if (who != kRoot) {
        C_CHECK(fixed == -EPERM);
        // Nor is the setting theirs to lower.
        C_CHECK(utest_write_file("/proc/sys/vm/mmap_min_addr", "0") != 0);
    } else {
        C_CHECK(fixed == 0x8000);
        if (!failed(fixed)) C_CHECK(__sys_munmap((void*)fixed, kPage) == 0);
    }
    C_CHECK(__sys_mmap((void*)kMinAddr, kPage, kRead, kPrivate | kAnon | kFixed, -1, 0) == (long)kMinAddr);
    C_CHECK(__sys_munmap((void*)kMinAddr, kPage) == 0);
    // A stack two pages above the minimum grows down to it; below it the
    // access faults.
    char* stack = map(kPage, kRead | kWrite, kPrivate | kAnon | kFixed | kGrowsDown, (void*)(kMinAddr + 2 * kPage));
    C_CHECK(stack == (char*)(kMinAddr + 2 * kPage));
    C_CHECK(in_child(touch_byte, (void*)kMinAddr) == 0);
    C_CHECK(in_child(touch_byte, (void*)(kMinAddr - kPage)) == 128 + SIGSEGV);
    C_CHECK(__sys_munmap(stack, kPage) == 0);
    return bad;
}

// With the minimum lowered to the default, as `who`: the old hints and a
// fixed page below 64 KiB are free, and a stack grows below 64 KiB; page
// zero stays root's.
int above_the_default(void* arg) {
    mapper who = (mapper)(long)arg;
    if (!become(who)) return 100;
    // The stack alone: its guard gap keeps mappings from below it.
    char* stack = map(kPage, kRead | kWrite, kPrivate | kAnon | kFixed | kGrowsDown, (void*)(kMinAddr + 2 * kPage));
    C_CHECK(stack);
    C_CHECK(in_child(touch_byte, (void*)(kMinAddr - kPage)) == 0);
    C_CHECK(__sys_munmap(stack, kPage) == 0);
    C_CHECK(__sys_mmap((void*)0x2000, kPage, kRead, kPrivate | kAnon, -1, 0) == 0x2000);
    C_CHECK(__sys_mmap((void*)0x8000, kPage, kRead | kWrite, kPrivate | kAnon | kFixed, -1, 0) == 0x8000);
    long zero = __sys_mmap(nullptr, kPage, kRead, kPrivate | kAnon | kFixed, -1, 0);
    C_CHECK(zero == (who == kRoot ? 0 : -EPERM));
    return bad;
}

// With no minimum at all, page zero is anyone's to map.
int at_page_zero(void* arg) {
    if (!become((mapper)(long)arg)) return 100;
    C_CHECK(__sys_mmap(nullptr, kPage, kRead | kWrite, kPrivate | kAnon | kFixed, -1, 0) == 0);
    C_CHECK(in_child(touch_byte, nullptr) == 0);
    return bad;
}
}  // namespace

// The minimum mapping address as its setting gives it, raised and lowered
// again, as root, as uid 65534 and as the root of a user namespace: the
// mapping code and the stack growth follow the setting.
UTEST(vm, minimum_address_follows_its_setting) {
    static const mapper everyone[] = {kRoot, kNobody, kNobodyInUserNs};
    REQUIRE(set_min_addr(kMinAddr));
    for (mapper who : everyone) CHECK(in_child(below_the_minimum, (void*)(long)who) == 0);
    REQUIRE(set_min_addr(kDefaultMinAddr));
    for (mapper who : everyone) CHECK(in_child(above_the_default, (void*)(long)who) == 0);
    REQUIRE(set_min_addr(0));
    CHECK(in_child(at_page_zero, (void*)(long)kNobodyInUserNs) == 0);
    REQUIRE(set_min_addr(kDefaultMinAddr));
}

namespace {
// Whether a program started as `who` with the map-page-zero personality
// finds page zero mapped (its own /proc/self/maps, read by cat).
int page_zero_seen(mapper who) {
    int p[2];
    if (pipe(p)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        if (!become(who)) _exit(100);
        __sys_personality(0x100000);
        char* argv[] = {(char*)"cat", (char*)"/proc/self/maps", nullptr};
        execve("/bin/cat", argv, environ);
        _exit(127);
    }
    close(p[1]);
    long n = 0, r;
    while ((r = read(p[0], text + n, sizeof(text) - 1 - (size_t)n)) > 0) n += r;
    text[n] = 0;
    close(p[0]);
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st)) return -1;
    return !strncmp(text, "00000000-00001000 r-xp ", 23);
}
}  // namespace

// Page zero for a program whose personality asks for it: below the minimum
// only for the holder of the raw-I/O right; with no minimum, for anyone.
UTEST(vm, page_zero_as_the_personality_asks) {
    CHECK(page_zero_seen(kRoot) == 1);
    CHECK(page_zero_seen(kNobody) == 0);
    CHECK(page_zero_seen(kNobodyInUserNs) == 0);
    REQUIRE(set_min_addr(0));
    CHECK(page_zero_seen(kNobodyInUserNs) == 1);
    REQUIRE(set_min_addr(kDefaultMinAddr));
}

namespace {
constexpr unsigned long kResident = 4ul << 20;

// Touches kResident bytes, then ends: by exec of a small program, or by exit.
int resident_then(void* by_exec) {
    char* big = map(kResident);
    if (!big) return 100;
    for (unsigned long at = 0; at < kResident; at += kPage) big[at] = 1;
    if (by_exec) {
        char* argv[] = {(char*)"cat", (char*)"/dev/null", nullptr};
        execve("/bin/cat", argv, environ);
        return 101;
    }
    return 0;
}

// In a fresh process (its children's figures its own): the maximum
// resident set of a child that ended `by_exec` or not, in KiB.
int children_maxrss_ok(void* by_exec) {
    if (in_child(resident_then, by_exec) != 0) return 100;
    int usage[18] = {};
    if (__sys_getrusage(-1, usage)) return 101;
    if (usage[4] < (int)(kResident >> 10)) {
        printf("# by %s: maximum resident set %d KiB\n", by_exec ? "exec" : "exit", usage[4]);
        return 1;
    }
    return 0;
}
}  // namespace

// A process's peak resident set outlives the address space an exec
// replaces and the one it leaves at exit: its parent sees it.
UTEST(vm, maximum_resident_set_across_exec_and_exit) {
    CHECK(in_child(children_maxrss_ok, (void*)1) == 0);
    CHECK(in_child(children_maxrss_ok, nullptr) == 0);
}

UTEST(vm, misaligned_multiple_word_access_is_fixed_up) {
    static unsigned char buf[32] __attribute__((aligned(16)));
    for (unsigned i = 0; i < sizeof(buf); i++) buf[i] = (unsigned char)i;
    unsigned char* p = buf + 1;
    unsigned a, b, c;
    asm volatile("lmw 29,0(%3)\n\tmr %0,29\n\tmr %1,30\n\tmr %2,31"
                 : "=r"(a), "=r"(b), "=r"(c)
                 : "b"(p)
                 : "r29", "r30", "r31", "memory");
    CHECK(a == 0x01020304u && b == 0x05060708u && c == 0x090a0b0cu);
    unsigned char* q = buf + 17;
    asm volatile("li 30,0x1234\n\tli 31,0x5678\n\tstmw 30,0(%0)" : : "b"(q) : "r30", "r31", "memory");
    CHECK(q[2] == 0x12 && q[3] == 0x34 && q[6] == 0x56 && q[7] == 0x78 && buf[16] == 16 && buf[25] == 25);
}

namespace {
volatile int handled;
void note_signal(int) { handled = 1; }

int signal_without_vdso(void* vdso) {
    if (__sys_munmap(vdso, 0x4000)) return 1;
    signal(SIGUSR1, note_signal);
    raise(SIGUSR1);
    return handled ? 0 : 2;
}
}  // namespace

UTEST(vm, vdso_is_mapped_and_its_data_read) {
    unsigned long vdso = getauxval(33);  // AT_SYSINFO_EHDR
    REQUIRE(vdso);
    // The signal-return trampoline: li r0, 119; sc.
    CHECK(((const unsigned*)vdso)[0x424 / 4] == 0x38000077u && ((const unsigned*)vdso)[0x428 / 4] == 0x44000002u);
    char line[128];
    REQUIRE(lines_with("/proc/self/maps", "[vdso]", line, sizeof(line)) == 1);
    CHECK(strtoul(line, nullptr, 16) == vdso);
    REQUIRE(lines_with("/proc/self/maps", "[vvar]", line, sizeof(line)) == 1);
    volatile unsigned* data = (volatile unsigned*)strtoul(line, nullptr, 16);
    unsigned first = data[0];
    (void)first;
    CHECK(in_child(touch_byte, (void*)data) == 128 + SIGSEGV);  // read-only
    // The text cannot grow, nor move with another size; without it,
    // handlers return through their frames.
    CHECK(__sys_mremap((void*)vdso, 0x4000, 0x8000, 1, nullptr) == -EFAULT);
    CHECK(__sys_mremap((void*)vdso, 0x4000, 0x2000, 3, (void*)0x50000000) == -EINVAL);
    CHECK(in_child(signal_without_vdso, (void*)vdso) == 0);
}

namespace {
int read_byte(void* at) { return *(volatile char*)at; }
}  // namespace

// Each fault works on the area that is there now: after an unmap and a
// file mapped at the same place, a split by mprotect, a move and a growth
// by mremap, and in a child that changes its own copy.
UTEST(vm, faults_follow_area_changes) {
    char path[128];
    snprintf(path, sizeof path, "%s/vmfile", utest_scratch_dir());
    char* content = (char*)malloc(2 * kPage);
    REQUIRE(content);
    memset(content, 'f', 2 * kPage);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(fd >= 0 && write(fd, content, 2 * kPage) == (long)(2 * kPage));
    free(content);
    char* a = map(2 * kPage);
    REQUIRE(a);
    a[0] = a[kPage] = 'a';
    // Unmapped, then the file read-only at the same address.
    CHECK(__sys_munmap(a, 2 * kPage) == 0);
    CHECK(in_child(touch_byte, a) == 128 + SIGSEGV);
    CHECK(map(2 * kPage, kRead, kPrivate | kFixed, a, fd) == a);
    CHECK(a[0] == 'f' && a[kPage + 7] == 'f');
    CHECK(in_child(touch_byte, a + kPage) == 128 + SIGSEGV);
    // Anonymous again, split by mprotect.
    CHECK(map(2 * kPage, kRead | kWrite, kPrivate | kAnon | kFixed, a) == a);
    CHECK(a[0] == 0);
    a[0] = a[kPage] = 'b';
    CHECK(__sys_mprotect(a + kPage, kPage, kRead) == 0);
    a[1] = 'b';
    CHECK(in_child(touch_byte, a + kPage) == 128 + SIGSEGV);
    CHECK(in_child(touch_byte, a + 2) == 0);
    CHECK(__sys_mprotect(a + kPage, kPage, kRead | kWrite) == 0);
    a[kPage + 1] = 'b';
    // Moved: the old place faults, the new one has the pages.
    char* to = map(4 * kPage);
    REQUIRE(to && __sys_munmap(to, 4 * kPage) == 0);
    long moved = __sys_mremap(a, 2 * kPage, 2 * kPage, 3, to);  // may move, fixed
    CHECK(moved == (long)to);
    CHECK(in_child(read_byte, a) == 128 + SIGSEGV);
    CHECK(to[0] == 'b' && to[1] == 'b' && to[kPage] == 'b' && to[kPage + 1] == 'b');
    // Grown in place: the new page is there and zero.
    CHECK(__sys_mremap(to, 2 * kPage, 3 * kPage, 0, nullptr) == (long)to);
    CHECK(to[2 * kPage] == 0);
    to[2 * kPage] = 'g';
    CHECK(in_child(read_byte, to + 3 * kPage) == 128 + SIGSEGV);
    // A child remaps its copy; the parent's pages stay.
    pid_t pid = fork();
    if (pid == 0) {
        if (to[0] != 'b' || to[2 * kPage] != 'g') _exit(1);
        to[0] = 'c';
        if (__sys_munmap(to, kPage) != 0) _exit(2);
        if (map(kPage, kRead, kPrivate | kFixed, to, fd) != to || to[0] != 'f') _exit(3);
        _exit(to[kPage] == 'b' ? 0 : 4);
    }
    int st = -1;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(to[0] == 'b' && to[kPage] == 'b' && to[2 * kPage] == 'g');
    CHECK(__sys_munmap(to, 3 * kPage) == 0);
    close(fd);
    unlink(path);
}

// ---- a seeded model of an address space ----
//
// A random sequence of mmap, munmap, writes, mprotect, madvise, mlock,
// munlock, mremap (each kind of move) and fork over a window of anonymous,
// shared-file and private-file areas, against a model of each page: mapped
// or not, its kind, protection, lock and first byte.  After every step the
// bytes, mincore's view of what is mapped, each area's VmFlags and VmLck
// are compared with it.  The seed and the step are printed on a failure.
namespace {

constexpr int kWin = 32, kFilePages = 128;
constexpr int kMayMove = 1, kRemapFixed = 2, kDontUnmap = 4;
constexpr int kDontNeed = 4, kDontNeedLocked = 24;

enum { kAnonPage, kSharedFile, kPrivateFile };
enum { kUnlocked, kLocked, kOnFault };

struct page_model {
    bool on;
    unsigned char kind, prot, lock;
    bool cow;  // a private page with bytes of its own
    unsigned char val;
    unsigned pgoff;
};

struct area_model {
    unsigned long seed, rng;
    int step = 0, failures = 0;
    char* base;
    int fd;
    unsigned long lock_limit;  // pages; ~0 without a limit
    unsigned char file[kFilePages];
    page_model win[kWin];
    page_model out[kWin];  // a move the kernel placed outside the window
    char* out_at = nullptr;
    int out_n = 0;

    unsigned rnd(unsigned n) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return (unsigned)(rng % n);
    }
    char* at(int p) const { return base + (unsigned long)p * kPage; }
    unsigned char value(const page_model& m) const {
        if (m.kind == kAnonPage || (m.kind == kPrivateFile && m.cow)) return m.val;
        return file[m.pgoff];
    }
    void fail(const char* what, long got, long want) {
        if (failures++ < 8)
            printf("# seed %lu step %d: %s: %ld, expected %ld\n", seed, step, what, got, want);
    }
    void want(const char* what, long got, long expected) {
        if (got != expected) fail(what, got, expected);
    }
    long locked_pages() const {
        long n = 0;
        for (const auto& m : win) n += m.on && m.lock;
        for (int k = 0; k < out_n; k++) n += out[k].lock != kUnlocked;
        return n;
    }
    bool all_on(int p, int n) const {
        for (int k = p; k < p + n; k++)
            if (!win[k].on) return false;
        return true;
    }
    // The area boundaries /proc/self/maps gives for the page at p.
    bool area_of(int p, int* first, int* end);
    void check_pages(const page_model* pages, char* start, int n, bool in_child);
    void check(bool in_child = false);
    void step_once();
};

char smaps_text[65536];

bool area_model::area_of(int p, int* first, int* end) {
    if (utest_read_file("/proc/self/maps", smaps_text, sizeof smaps_text) < 0) return false;
    unsigned long addr = (unsigned long)at(p);
    for (char* l = smaps_text; *l;) {
        unsigned long s = strtoul(l, &l, 16), e = strtoul(l + 1, &l, 16);
        if (s <= addr && addr < e) {
            unsigned long lo = s < (unsigned long)base ? (unsigned long)base : s;
            *first = (int)((lo - (unsigned long)base) / kPage);
            *end = (int)((e - (unsigned long)base) / kPage);
            return true;
        }
        char* nl = strchr(l, '\n');
        if (!nl) break;
        l = nl + 1;
    }
    return false;
}

void area_model::check_pages(const page_model* pages, char* start, int n, bool in_child) {
    unsigned char vec;
    for (int k = 0; k < n; k++) {
        const page_model& m = pages[k];
        char* a = start + (unsigned long)k * kPage;
        long got = __sys_mincore(a, kPage, &vec);
        want("mincore (0 mapped, -12 not)", got, m.on ? 0 : -ENOMEM);
        if (m.on && !got) want("first byte", *(volatile unsigned char*)a, value(m));
    }
    // Each area's flags against the pages it holds.
    if (utest_read_file("/proc/self/smaps", smaps_text, sizeof smaps_text) < 0) return fail("smaps", -1, 0);
    unsigned long lo = (unsigned long)start, hi = lo + (unsigned long)n * kPage, s = 0, e = 0;
    for (char* l = smaps_text; *l;) {
        char* nl = strchr(l, '\n');
        if (nl) *nl = 0;
        if (strchr("0123456789abcdef", *l) && strchr(l, '-')) {
            char* p = l;
            s = strtoul(p, &p, 16);
            e = strtoul(p + 1, &p, 16);
        } else if (!strncmp(l, "VmFlags:", 8) && e > lo && s < hi) {
            bool rd = strstr(l, " rd"), wr = strstr(l, " wr"), sh = strstr(l, " sh"), lk = strstr(l, " lo"),
                 lf = strstr(l, " lf");
            for (unsigned long a = s < lo ? lo : s; a < e && a < hi; a += kPage) {
                const page_model& m = pages[(a - lo) / kPage];
                if (!m.on) {
                    fail("an area where the model has none", (long)(a - lo) / (long)kPage, -1);
                    continue;
                }
                unsigned char lock = in_child ? kUnlocked : m.lock;
                want("VmFlags rd", rd, 1);
                want("VmFlags wr", wr, m.prot == (kRead | kWrite));
                want("VmFlags sh", sh, m.kind == kSharedFile);
                want("VmFlags lo", lk, lock != kUnlocked);
                want("VmFlags lf", lf, lock == kOnFault);
            }
        }
        if (!nl) break;
        l = nl + 1;
    }
}

void area_model::check(bool in_child) {
    check_pages(win, base, kWin, in_child);
    if (out_n) check_pages(out, out_at, out_n, in_child);
    char line[128];
    long kb = -1;
    if (lines_with("/proc/self/status", "VmLck:", line, sizeof line) == 1) kb = strtol(line + 6, nullptr, 10);
    want("VmLck kB", kb, in_child ? 0 : locked_pages() * 4);
}

void area_model::step_once() {
    int p = (int)rnd(kWin), n = 1 + (int)rnd(6);
    if (p + n > kWin) n = kWin - p;
    char what[96];
    switch (rnd(13)) {
    case 0: {  // a new area over whatever was there
        unsigned char kind = (unsigned char)rnd(3), prot = rnd(4) ? kRead | kWrite : kRead;
        unsigned q = rnd(kWin);
        int flags = kFixed | (kind == kAnonPage ? kPrivate | kAnon : kind == kSharedFile ? kShared : kPrivate);
        long r = __sys_mmap(at(p), (unsigned long)n * kPage, prot, flags, kind == kAnonPage ? -1 : fd,
                            kind == kAnonPage ? 0 : (long)(q * kPage));
        want("mmap", r, (long)at(p));
        for (int k = 0; k < n; k++) win[p + k] = {true, kind, prot, kUnlocked, false, 0, q + (unsigned)k};
        break;
    }
    case 1:
        want("munmap", __sys_munmap(at(p), (unsigned long)n * kPage), 0);
        for (int k = 0; k < n; k++) win[p + k].on = false;
        break;
    case 2:
    case 3: {  // a write
        page_model& m = win[p];
        if (!m.on || m.prot != (kRead | kWrite)) break;
        unsigned char v = (unsigned char)(1 + rnd(255));
        *(volatile unsigned char*)at(p) = v;
        if (m.kind == kSharedFile) file[m.pgoff] = v;
        else m.val = v, m.cow = true;
        break;
    }
    case 4: {
        if (!all_on(p, n)) break;
        int prot = rnd(2) ? kRead | kWrite : kRead;
        want("mprotect", __sys_mprotect(at(p), (unsigned long)n * kPage, prot), 0);
        for (int k = 0; k < n; k++) win[p + k].prot = (unsigned char)prot;
        break;
    }
    case 5: {  // pages dropped; a locked page stops the plain advice
        if (!all_on(p, n)) break;
        bool locked_too = rnd(2);
        int k = p;
        for (; k < p + n && (locked_too || !win[k].lock); k++) win[k].val = 0, win[k].cow = false;
        snprintf(what, sizeof what, "madvise %s", locked_too ? "DONTNEED_LOCKED" : "DONTNEED");
        want(what, __sys_madvise(at(p), (unsigned long)n * kPage, locked_too ? kDontNeedLocked : kDontNeed),
             k == p + n ? 0 : -EINVAL);
        break;
    }
    case 6:
    case 12: {  // mlock, mlock2 on fault, munlock
        if (!all_on(p, n)) break;
        unsigned how = rnd(3);
        long r, expected = 0;
        unsigned long len = (unsigned long)n * kPage;
        if (how == 2) {
            r = __sys_munlock(at(p), len);
        } else {
            long in_range = 0;
            for (int k = p; k < p + n; k++) in_range += win[k].lock != kUnlocked;
            if ((unsigned long)(locked_pages() + n) > lock_limit &&
                (unsigned long)(locked_pages() + n - in_range) > lock_limit)
                expected = -ENOMEM;
            r = how ? __sys_mlock2(at(p), len, 1) : __sys_mlock(at(p), len);
        }
        want(how == 2 ? "munlock" : how ? "mlock2 on fault" : "mlock", r, expected);
        if (!expected)
            for (int k = p; k < p + n; k++) win[k].lock = (unsigned char)(how == 2 ? kUnlocked : how ? kOnFault : kLocked);
        break;
    }
    case 7:
    case 8:
    case 9:
    case 11: {  // mremap, of a locked page half the time
        int locked[kWin], nl = 0;
        for (int k = 0; k < kWin; k++)
            if (win[k].on && win[k].lock) locked[nl++] = k;
        if (nl && rnd(2)) {
            p = locked[rnd(nl)];
            if (p + n > kWin) n = kWin - p;
        }
        if (!win[p].on) {
            want("mremap of a hole", __sys_mremap(at(p), (unsigned long)n * kPage, (unsigned long)n * kPage,
                                                 kMayMove | kRemapFixed, at((p + kWin / 2) % kWin)),
                 -EFAULT);
            break;
        }
        int first, end;
        if (!area_of(p, &first, &end)) return fail("maps", -1, 0);
        unsigned kind = rnd(6);
        page_model moved[kWin];
        int newn = n, flags = kMayMove | kRemapFixed;
        if (kind == 2 || kind == 3) newn = 1 + (int)rnd(6);  // a resize, fixed or not
        if (kind == 3) flags = rnd(2) ? kMayMove : 0;
        if (kind == 1) flags |= kDontUnmap;
        if (kind == 4) flags = kMayMove | kDontUnmap;
        // Often right before or after the old range, where a merge may join them.
        unsigned where = rnd(3);
        int q = where == 0 ? p + n : where == 1 ? p - newn : (int)rnd(kWin - newn + 1);
        if (q < 0 || q + newn > kWin) q = (int)rnd(kWin - newn + 1);
        bool given = flags & (kRemapFixed | kDontUnmap);  // the new address is checked
        if (given && q < p + n && p < q + newn) break;
        // A move of equal lengths to a fixed place carries every area of
        // the range; any other move or growth needs one area to cover it
        // (a fixed shrink only its new length).
        bool multi = (flags & kRemapFixed) && newn == n;
        bool covers = p + (given && newn < n ? newn : n) <= end;
        bool needs_cover = !multi && (given || newn > n);
        long delta_locked = win[p].lock && newn > n ? newn - n : 0;
        long expected;
        if (needs_cover && !covers) expected = -EFAULT;
        else if (!multi && newn > n && (unsigned long)(locked_pages() + delta_locked) > lock_limit) expected = -EAGAIN;
        else expected = 1;  // the address, below
        // The pages as they arrive at the new place.
        for (int k = 0; k < newn; k++) {
            if (k < n) {
                moved[k] = win[p + k];
            } else {
                moved[k] = win[p + n - 1];
                moved[k].cow = false, moved[k].val = 0, moved[k].pgoff = win[p + n - 1].pgoff + (unsigned)(k - n + 1);
            }
        }
        long r = __sys_mremap(at(p), (unsigned long)n * kPage, (unsigned long)newn * kPage, flags, at(q));
        snprintf(what, sizeof what, "mremap %d pages to %d, flags %d", n, newn, flags);
        if (expected < 0) {
            want(what, r, expected);
            break;
        }
        if (failed(r)) {
            // An expansion with nowhere to grow and no leave to move.
            bool room = end == p + n && p + newn <= kWin;
            for (int k = p + n; room && k < p + newn; k++) room = !win[k].on;
            want(what, r, flags == 0 && newn > n && !room ? -ENOMEM : 0);
            break;
        }
        if (newn < n && !(flags & kRemapFixed)) {  // shrunk in place
            want(what, r, (long)at(p));
            for (int k = p + newn; k < p + n; k++) win[k].on = false;
            break;
        }
        if (flags == 0 || (flags == kMayMove && (long)at(p) == r)) {  // grown in place or unchanged
            want(what, r, (long)at(p));
            for (int k = n; k < newn; k++) win[p + k] = moved[k];
            break;
        }
        if (flags & kRemapFixed) want(what, r, (long)at(q));
        // The old range: empty and unlocked with don't-unmap, else gone.
        for (int k = 0; k < n; k++) {
            page_model& m = win[p + k];
            if (!m.on) continue;
            if (flags & kDontUnmap) m.lock = kUnlocked, m.cow = false, m.val = 0;
            else m.on = false;
        }
        long off = (r - (long)base) / (long)kPage;
        bool inside = r >= (long)base && off + newn <= kWin;
        for (int k = 0; k < newn; k++) {
            if (multi && !moved[k].on) continue;  // a hole of the source keeps the target as it was
            if (inside) win[off + k] = moved[k];
            else out[k] = moved[k];
        }
        if (!inside) out_at = (char*)r, out_n = newn;
        break;
    }
    case 10: {  // fork: the child sees the same bytes and holds no locks
        pid_t pid = fork();
        if (pid == 0) {
            check(true);
            for (int k = 0; k < kWin; k++) {
                page_model& m = win[k];
                if (!m.on || m.prot != (kRead | kWrite) || m.kind == kSharedFile) continue;
                *(volatile unsigned char*)at(k) = 0x5a;
                m.val = 0x5a, m.cow = true;
                break;
            }
            check(true);
            _exit(failures ? 1 : 0);
        }
        int st = -1;
        want("fork", pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
        break;
    }
    default: break;  // a step that only checks
    }
}

constexpr unsigned long kModelSeeds[] = {1, 2, 3};

// The model run for one seed in a child of its own; the failures found.
int area_model_run(unsigned long seed, bool nobody) {
    pid_t pid = fork();
    if (pid == 0) {
        static area_model m;
        m.seed = seed;
        m.rng = (seed * 2 + nobody) * 2654435761ul + 1;
        m.lock_limit = ~0ul;
        char path[128];
        snprintf(path, sizeof path, "%s/vm-model", utest_scratch_dir());
        m.fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (m.fd < 0) _exit(100);
        unlink(path);
        static char page[kPage];
        for (int k = 0; k < kFilePages; k++) {
            m.file[k] = (unsigned char)(k * 7 + 3);
            memset(page, m.file[k], sizeof page);
            if (write(m.fd, page, kPage) != (long)kPage) _exit(101);
        }
        if (nobody) {
            if (__sys_setgroups(0, 0) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(102);
            unsigned long lim[2] = {12 * kPage, 12 * kPage};  // soft and hard, RLIMIT_MEMLOCK
            if (__sys_setrlimit(8, lim)) _exit(103);
            m.lock_limit = 12;
        }
        // The window between two guard areas of no access.
        char* r = map((kWin + 8) * kPage, 0);
        if (!r || __sys_munmap(r + 4 * kPage, kWin * kPage)) _exit(104);
        m.base = r + 4 * kPage;
        for (m.step = 0; m.step < 300 && m.failures == 0; m.step++) {
            m.step_once();
            m.check();
            if (m.out_n) {
                __sys_munmap(m.out_at, (unsigned long)m.out_n * kPage);
                m.out_n = 0;
            }
        }
        _exit(m.failures > 100 ? 100 : m.failures);
    }
    int st = -1;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# seed %lu (%s): status %#x\n", seed, nobody ? "65534" : "root", st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

UTEST(vm, area_model_root) {
    for (unsigned long seed : kModelSeeds) CHECK(area_model_run(seed, false) == 0);
}

UTEST(vm, area_model_nobody) {
    for (unsigned long seed : kModelSeeds) CHECK(area_model_run(seed, true) == 0);
}
