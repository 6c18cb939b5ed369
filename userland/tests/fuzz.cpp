// The system-call fuzzer: a seeded random stream of calls over every slot,
// with edge-value arguments (null, unaligned, kernel and unmapped pointers,
// huge sizes, bad descriptors and flags), run from user mode.
//
// It runs as the first program (rdinit=/test/fuzz), so that nothing it
// starts can end it: each round is a child of its own; when the round's
// child is done or its time is up, this process kills every other process
// with kill(-1, SIGKILL), which reaches the kernel threads too, and reaps
// them all.  At the end it powers the machine off.  The kernel's console
// is the judge (tests/user/user_tests.py fuzz): no oops, BUG, warning or
// message storm.
//
//   fuzz [seed [rounds [calls-per-round]]]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <orvex/compiler.h>

#include "syscalls.h"

namespace {

constexpr long kSlots = 472;
constexpr long kRoundMs = 150;   // a round's child is killed after this
constexpr long kReapMs = 3000;   // everything must be gone by then

// Slots the stream leaves out: the ones that end or replace the whole
// system (restart, a loaded kernel) and the child's own exit, which would
// only cut its round short.
constexpr long kSkipped[] = {__NR_exit, __NR_exit_group, __NR_reboot, __NR_kexec_load, __NR_kexec_file_load};

unsigned long long rng;
unsigned next_random() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (unsigned)(rng >> 16);
}

// The calls' memory: a scratch area (pointers into it, aligned or not)
// and a few path names, rewritten before every call.
alignas(16) unsigned char scratch[3 * 4096];
char names[256];
constexpr unsigned kNameOffsets[] = {0, 16, 40, 48, 64, 80};

void write_names() {
    memset(names, 0, sizeof(names));
    strcpy(names + 0, "/tmp/fz/f");
    strcpy(names + 16, "/proc/self/status");
    strcpy(names + 40, "/");
    strcpy(names + 48, "/dev/null");
    strcpy(names + 64, "/tmp/fz/new");
    strcpy(names + 80, ".");
}

int round_fds[6];
// Calls made, counted in a page shared with the children.
volatile unsigned long* calls_made;

unsigned long edge_value() {
    static const unsigned long values[] = {
        0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 19, 31, 32, 64, 65, 0x7f, 0x80, 0xff, 0x100, 0x1000, 0xffff,
        0x10000, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 0xfffff001, 0x40000000, 0x00100000};
    return values[next_random() % (sizeof(values) / sizeof(values[0]))];
}

unsigned long pointer_value() {
    switch (next_random() % 12) {
    case 0: return 0;                                              // null
    case 1: return (unsigned long)scratch;                         // good
    case 2: return (unsigned long)scratch + 1 + next_random() % 7; // unaligned
    case 3: return (unsigned long)scratch + sizeof(scratch) - 4;   // at the end
    case 4: return 0xc0000000ul + (next_random() % 4) * 0x1000;    // the kernel's
    case 5: return 0xdead0000ul;                                   // unmapped
    case 6: return 0x00001000ul;                                   // unmapped, low
    case 7: return 0xfffff000ul;                                   // the top
    default: return (unsigned long)names + kNameOffsets[next_random() % 6];
    }
}

unsigned long fd_value() {
    switch (next_random() % 6) {
    case 0: return (unsigned long)-1;
    case 1: return 1024;
    case 2: return 0x7fffffff;
    default: return (unsigned long)round_fds[next_random() % 6];
    }
}

unsigned long argument() {
    unsigned k = next_random() % 20;
    if (k < 8) return edge_value();
    if (k < 15) return pointer_value();
    if (k < 18) return fd_value();
    return next_random() ^ (next_random() << 16);
}

// One call by number, every argument register set; the result or -errno.
long raw_call(long nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
              unsigned long a5) {
    register long r0 __asm__("r0") = nr;
    register unsigned long r3 __asm__("r3") = a0;
    register unsigned long r4 __asm__("r4") = a1;
    register unsigned long r5 __asm__("r5") = a2;
    register unsigned long r6 __asm__("r6") = a3;
    register unsigned long r7 __asm__("r7") = a4;
    register unsigned long r8 __asm__("r8") = a5;
    __asm__ __volatile__("sc\n\tbns+ 1f\n\tneg 3, 3\n1:"
                         : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                         :
                         : "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return (long)r3;
}

bool skipped(long nr) {
    for (long s : kSkipped)
        if (s == nr) return true;
    return false;
}

// The child of one round: its own process group, quiet descriptors, a few
// descriptors of each kind to aim at, then the stream.
[[noreturn]] void run_round(unsigned long long seed, int round, int calls) {
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
    mkdir("/tmp/fz", 0755);
    chdir("/tmp/fz");
    int p[2] = {-1, -1};
    pipe(p);
    round_fds[0] = 0;
    round_fds[1] = open("/tmp/fz/f", O_RDWR | O_CREAT, 0644);
    round_fds[2] = p[0];
    round_fds[3] = p[1];
    round_fds[4] = open("/tmp/fz", O_RDONLY | O_DIRECTORY);
    round_fds[5] = open("/proc/self/status", O_RDONLY);
    rng = seed * 0x9e3779b97f4a7c15ull + (unsigned long long)round * 0x632be59bd9b4e019ull + 1;
    long me = raw_call(__NR_get_thread_id, 0, 0, 0, 0, 0, 0);
    for (int i = 0; i < calls; i++) {
        long nr;
        do nr = next_random() % kSlots;
        while (skipped(nr));
        unsigned long a[6];
        for (auto& v : a) v = argument();
        write_names();
        *calls_made = *calls_made + 1;
        raw_call(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        // A new process or thread made by the call (fork, vfork, clone)
        // leaves at once: only the round's own child walks the stream.
        if (raw_call(__NR_get_thread_id, 0, 0, 0, 0, 0, 0) != me) raw_call(__NR_exit, 0, 0, 0, 0, 0, 0);
    }
    raw_call(__NR_exit_group, 0, 0, 0, 0, 0, 0);
    spin_forever();
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
    struct timespec ts = {};
    ts.tv_nsec = ms * 1000000;
    nanosleep(&ts, nullptr);
}

// What a round may have changed of this process from outside (limits,
// priority, policy) and of the console's level is put back.
void restore_self() {
    struct {
        unsigned long cur, max;
    } unlimited = {~0ul, ~0ul};
    for (int r = 0; r < 16; r++) __sys_setrlimit(r, &unlimited);
    struct {
        int priority;
    } param = {0};
    __sys_sched_setscheduler(0, 0, &param);
    __sys_setpriority(0, 0, 0);
    __sys_syslog(8, 0, 7);  // console level: everything but debug
}

// Kills everything but this process and reaps it; false when something
// would not go.
bool kill_and_reap() {
    __sys_kill(-1, SIGKILL);
    long long end = now_ms() + kReapMs;
    for (;;) {
        int st;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p < 0 && errno == ECHILD) return true;
        if (p > 0) continue;
        if (now_ms() > end) return false;
        __sys_kill(-1, SIGKILL);
        sleep_ms(5);
    }
}

void mount_one(const char* source, const char* target, const char* type) {
    mkdir(target, 0755);
    mount(source, target, type, MS_NOSUID, nullptr);
}

}  // namespace

int main(int argc, char** argv, char**) {
    unsigned long long seed = argc > 1 ? strtoul(argv[1], nullptr, 0) : 1;
    int rounds = argc > 2 ? atoi(argv[2]) : 400;
    int calls = argc > 3 ? atoi(argv[3]) : 200;
    mount_one("proc", "/proc", "proc");
    mount_one("sysfs", "/sys", "sysfs");
    mount_one("devtmpfs", "/dev", "devtmpfs");
    mount_one("tmpfs", "/tmp", "tmpfs");
    printf("# fuzz: seed %llu, %d rounds of %d calls\n", seed, rounds, calls);
    fflush(stdout);
    static unsigned long no_counter;
    long shared = __sys_mmap(0, 4096, 3 /* read, write */, 0x21 /* shared, anonymous */, -1, 0);
    calls_made = shared < 0 && shared > -4096 ? &no_counter : (volatile unsigned long*)shared;
    int stuck = 0;
    long long started = now_ms();
    for (int round = 0; round < rounds; round++) {
        restore_self();
        pid_t child = fork();
        if (child == 0) run_round(seed, round, calls);
        if (child < 0) {
            printf("# fuzz: round %d: fork: %s\n", round, strerror(errno));
            stuck++;
        }
        long long end = now_ms() + kRoundMs;
        int st;
        while (child > 0 && waitpid(child, &st, WNOHANG) == 0 && now_ms() < end) sleep_ms(5);
        if (!kill_and_reap()) {
            printf("# fuzz: round %d: processes left after SIGKILL\n", round);
            stuck++;
        }
        if (round % 20 == 19) {
            printf("# fuzz: %d rounds done\n", round + 1);
            fflush(stdout);
        }
    }
    restore_self();
    printf("# fuzz: end: %d rounds, %d with faults, %lu calls, %lld ms\n", rounds, stuck, *calls_made,
           now_ms() - started);
    fflush(stdout);
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off
    return 0;
}
