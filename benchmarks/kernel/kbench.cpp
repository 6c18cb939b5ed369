// The kernel's hot paths, measured from user mode as guest instructions per
// operation.  The model retires one instruction a cycle and its time base
// counts one tick every 12 cycles, so the time base over a loop of many
// operations, with nothing idle in between, gives the instructions exactly
// (to 12 over the whole loop).  Runs as the first program of a boot
// (benchmarks/kernel/kernel_bench.py) and powers the machine off.
//
//   kbench               every figure, one line each
//   kbench NAME [ROUNDS] one figure, measured ROUNDS times (for a profile
//                        of that path: kernel_bench.py --only NAME)
//   kbench exit          exits at once (the program the exec figure runs)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syscalls.h>
#include <unistd.h>

#include <orvex/compiler.h>

namespace {

constexpr unsigned long long kCyclesPerTick = 12;

// Reads the 64-bit time base in two halves. If the low half wraps between the reads, say from
// 1:ffffffff to 2:00000000, hi is 1 and again is 2, so the loop repeats; pairing 1 with 0 would be
// 2^32 ticks short.
unsigned long long timebase() {
    unsigned hi, lo, again;
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(hi));
        __asm__ __volatile__("mftb %0" : "=r"(lo));
        __asm__ __volatile__("mftbu %0" : "=r"(again));
    } while (hi != again);
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

// Timing starts when the object is constructed, so each benchmark declares it after its set-up.
// per() reads the time base again and rounds down: 500000 ticks over 20000 operations give 500000
// * 12 / 20000 = 300. The loop's own instructions are included.
struct Clock {
    unsigned long long start = timebase();
    unsigned long long per(unsigned n) const { return (timebase() - start) * kCyclesPerTick / n; }
};

void report(const char* name, unsigned long long insns) {
    printf("kbench: %-44s %llu\n", name, insns);
}

constexpr unsigned kPage = 4096;
constexpr long kProtRw = 3, kMapPrivateAnon = 0x22;

// main sets this before it runs any benchmark; the stat, open, pread and exec figures use it as
// their file.
const char* self_path;
char file_block[kPage];

unsigned long long bench_getpid() {
    constexpr unsigned n = 20000;
    Clock c;
    for (unsigned i = 0; i < n; i++) __sys_getpid();
    return c.per(n);
}

unsigned long long bench_yield() {
    constexpr unsigned n = 10000;
    Clock c;
    for (unsigned i = 0; i < n; i++) __sys_sched_yield();
    return c.per(n);
}

unsigned long long bench_stat() {
    constexpr unsigned n = 5000;
    char st[128];
    // An untimed first call, so that the timed ones find the path already looked up.
    __sys_stat64(self_path, st);
    Clock c;
    for (unsigned i = 0; i < n; i++) __sys_stat64(self_path, st);
    return c.per(n);
}

unsigned long long bench_open_close() {
    constexpr unsigned n = 5000;
    Clock c;
    for (unsigned i = 0; i < n; i++) __sys_close(__sys_open(self_path, O_RDONLY, 0));
    return c.per(n);
}

unsigned long long bench_pread() {
    constexpr unsigned n = 5000;
    int fd = open(self_path, O_RDONLY);
    // Reads the block once before the clock starts, which brings the file page into the cache and
    // touches file_block, so neither cost falls into the loop.
    pread(fd, file_block, kPage, 0);
    Clock c;
    for (unsigned i = 0; i < n; i++) __sys_pread64(fd, file_block, kPage, 0, 0, 0);
    // Taken before close() so that the close is not counted; the other benchmarks with clean-up do
    // the same.
    unsigned long long r = c.per(n);
    close(fd);
    return r;
}

unsigned long long bench_pipe() {
    constexpr unsigned n = 2000;
    int there[2], back[2];
    pipe(there);
    pipe(back);
    pid_t child = fork();
    char b = 0;
    if (child == 0) {
        // The child must drop its copy of this write end. Otherwise its read would never see end
        // of file once the parent closes its own copy, and the waitpid below would hang.
        close(there[1]);
        close(back[0]);
        while (read(there[0], &b, 1) == 1) write(back[1], &b, 1);
        __sys_exit(0);
    }
    close(there[0]);
    close(back[1]);
    write(there[1], &b, 1);  // the child is running and waiting
    read(back[0], &b, 1);
    Clock c;
    // Each pass blocks until the child has echoed the byte, so the figure covers both directions
    // and the switches between the two processes.
    for (unsigned i = 0; i < n; i++) {
        __sys_write(there[1], &b, 1);
        __sys_read(back[0], &b, 1);
    }
    unsigned long long r = c.per(n);
    // Closing the last write end makes the child's read return 0, which ends its loop and lets
    // waitpid finish.
    close(there[1]);
    int status;
    waitpid(child, &status, 0);
    close(back[0]);
    return r;
}

unsigned long long bench_fork() {
    constexpr unsigned n = 200;
    int status;
    Clock c;
    for (unsigned i = 0; i < n; i++) {
        long pid = __sys_fork();
        // The direct exit skips the C library's clean-up, which would write out the child's copy
        // of any output still buffered in the parent.
        if (pid == 0) __sys_exit(0);
        // Reaping each child before the next fork keeps one child at a time and puts the wait into
        // the figure.
        __sys_wait4(pid, &status, 0, 0);
    }
    return c.per(n);
}

unsigned long long bench_fork_exec() {
    constexpr unsigned n = 100;
    // The new program gets "exit" as its first argument, so main returns at once without measuring
    // or printing anything.
    char* argv[] = {const_cast<char*>(self_path), const_cast<char*>("exit"), nullptr};
    char* envp[] = {nullptr};
    int status;
    Clock c;
    for (unsigned i = 0; i < n; i++) {
        long pid = __sys_fork();
        if (pid == 0) {
            __sys_execve(self_path, argv, envp);
            // Reached only if the exec fails; it keeps the child from carrying on with the
            // parent's loop.
            __sys_exit(127);
        }
        __sys_wait4(pid, &status, 0, 0);
    }
    return c.per(n);
}

unsigned long long bench_anon_fault() {
    constexpr unsigned n = 512;
    // Maps 512 * 4096 bytes = 2 MiB before the clock starts, so the loop pays for the faults but
    // not for the mapping.
    long at = __sys_mmap2(0, n * kPage, kProtRw, kMapPrivateAnon, -1, 0);
    volatile char* p = reinterpret_cast<volatile char*>(at);
    Clock c;
    // One store per page, each to a page not touched before. The volatile pointer keeps the
    // compiler from dropping the stores.
    for (unsigned i = 0; i < n; i++) p[i * kPage] = 1;
    unsigned long long r = c.per(n);
    __sys_munmap(at, n * kPage);
    return r;
}

unsigned long long bench_mmap_touch() {
    constexpr unsigned n = 2000;
    Clock c;
    // Unlike the fault figure, each pass here pays for the mapping, the first touch and the
    // unmapping of a fresh page.
    for (unsigned i = 0; i < n; i++) {
        long at = __sys_mmap2(0, kPage, kProtRw, kMapPrivateAnon, -1, 0);
        *reinterpret_cast<volatile char*>(at) = 1;
        __sys_munmap(at, kPage);
    }
    return c.per(n);
}

// key is what the command line selects by, and name is the label in the printed line.
struct Bench {
    const char* key;
    const char* name;
    unsigned long long (*run)();
};

const Bench benches[] = {
    {"getpid", "getpid", bench_getpid},
    {"yield", "sched_yield, alone", bench_yield},
    {"stat", "stat64 of a cached path", bench_stat},
    {"open", "open + close", bench_open_close},
    {"pread", "pread 4 KiB, cached", bench_pread},
    {"pipe", "pipe round trip (1 byte each way)", bench_pipe},
    {"fork", "fork + exit + wait", bench_fork},
    {"exec", "fork + exec + exit + wait", bench_fork_exec},
    {"fault", "anonymous fault of a 4 KiB page", bench_anon_fault},
    {"mmap", "mmap + touch + munmap of one page", bench_mmap_touch},
};

[[noreturn]] void power_off() {
    printf("kbench: end\n");
    // Buffered lines have to go out first, because nothing is written after a successful reboot
    // call. The exit and the spin are reached only if that call returns.
    fflush(stdout);
    __sys_sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);
    __sys_exit(0);
    spin_forever();
}

}  // namespace

int main(int argc, char** argv, char**) {
    // Must stay ahead of everything else: the exec figure's children come through here, and going
    // further would make them print and power the machine off.
    if (argc > 1 && strcmp(argv[1], "exit") == 0) return 0;
    // A name that is not an absolute path is replaced by a fixed one, since the benchmarks open
    // and execute this path.
    self_path = argv[0][0] == '/' ? argv[0] : "/kbench";
    printf("kbench: guest instructions per operation\n");
    for (const Bench& b : benches) {
        if (argc > 1 && strcmp(argv[1], b.key) != 0) continue;
        // atoi gives 0 for text that is not a number, so such a ROUNDS measures nothing. An
        // unknown NAME likewise prints no figure, and the machine still powers off.
        unsigned rounds = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 1;
        for (unsigned r = 0; r < rounds; r++) report(b.name, b.run());
    }
    power_off();
}
