// The out-of-memory killer under a hog that comes back: ten rounds of a
// process that maps and touches 1 MiB pieces until it is killed, while ten
// small workers keep allocating, writing and checking their own data.  The
// killer takes the hog of each round and nothing else: once a hog is gone,
// a worker that failed while the hog still held its memory finds that
// memory again instead of choosing a new victim.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;
constexpr int kWorkers = 10, kRounds = 10;
constexpr unsigned kOwnPages = 8, kFreshPages = 16;

unsigned long pattern(unsigned seed, unsigned pass, unsigned long word) {
    unsigned long x = (seed + 1) * 0x9e3779b9ul ^ (pass * 0x85ebca6bul) ^ (word * 0xc2b2ae35ul);
    return x ^ (x >> 13);
}

long mmap_anon(unsigned long bytes) {
    long p = __sys_mmap(nullptr, bytes, 3, 0x22, -1, 0);
    return p < 0 && p > -4096 ? 0 : p;
}

void set_name(const char* name) { __sys_process_control(15, name, 0, 0, 0); }  // PR_SET_NAME

// A worker: its own pages and a file of its own hold the pattern of the
// pass, checked before the next pass rewrites them; each pass also maps,
// touches and checks fresh pages, so workers allocate while the hog does.
// Exit 0 when every check held, 1 on a mismatch, 2 when set-up failed.
int worker(unsigned id, volatile int* stop) {
    set_name("oomworker");
    unsigned long* own = (unsigned long*)mmap_anon(kOwnPages * kPage);
    if (!own) return 2;
    char path[64];
    snprintf(path, sizeof(path), "%s/w%u", utest_scratch_dir(), id);
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) return 2;
    constexpr unsigned long words = kOwnPages * kPage / sizeof(unsigned long);
    static unsigned long back[words];
    for (unsigned pass = 0;; pass++) {
        if (pass) {
            if (pread(fd, back, sizeof(back), 0) != (long)sizeof(back)) return 1;
            for (unsigned long w = 0; w < words; w++)
                if (own[w] != pattern(id, pass - 1, w) || back[w] != pattern(id, pass - 1, w)) return 1;
        }
        if (*stop) break;
        for (unsigned long w = 0; w < words; w++) own[w] = pattern(id, pass, w);
        if (pwrite(fd, own, sizeof(back), 0) != (long)sizeof(back)) return 1;
        unsigned long* fresh = (unsigned long*)mmap_anon(kFreshPages * kPage);
        if (fresh) {
            for (unsigned long k = 0; k < kFreshPages; k++) fresh[k * 512] = pattern(id + 100, pass, k);
            for (unsigned long k = 0; k < kFreshPages; k++)
                if (fresh[k * 512] != pattern(id + 100, pass, k)) return 1;
            __sys_munmap(fresh, kFreshPages * kPage);
        }
        usleep(2000);
    }
    close(fd);
    unlink(path);
    return 0;
}

[[noreturn]] void hog() {
    set_name("oomhog");
    for (unsigned long n = 0;; n++) {
        char* p = (char*)mmap_anon(1ul << 20);
        if (!p) {
            usleep(1000);
            continue;
        }
        for (unsigned long off = 0; off < (1ul << 20); off += kPage) p[off] = (char)(n + off / kPage);
    }
}

long vmstat(const char* key) { return utest_file_figure("/proc/vmstat", key); }

// Every "Killed process N (" line of the kernel log must name one of the
// hogs; the log is read after each round, so lines that a full ring drops
// later were already judged.
int strange_kills(const pid_t* hogs, int nhogs) {
    static char log[1 << 17];
    int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
    int n = klogctl(3, log, size < (int)sizeof(log) - 1 ? size : (int)sizeof(log) - 1);  // READ_ALL
    if (n <= 0) return -1;
    log[n] = 0;
    int strange = 0;
    for (const char* p = log; (p = strstr(p, "Killed process ")); p++) {
        char* end;
        long pid = strtol(p + 15, &end, 10);
        bool known = false;
        for (int k = 0; k < nhogs; k++) known |= hogs[k] == pid;
        if (!known || strncmp(end, " (oomhog)", 9)) {
            const char* eol = strchr(p, '\n');
            printf("# a kill that is not a hog's: %.*s\n", eol ? (int)(eol - p) : 80, p);
            strange++;
        }
    }
    return strange;
}

}  // namespace

UTEST(swap_oom, only_the_hog_of_each_round_is_killed) {
    alarm(240);
    long shared = __sys_mmap(nullptr, kPage, 3, 0x21, -1, 0);  // the workers' stop word
    REQUIRE(!(shared < 0 && shared > -4096));
    volatile int* stop = (volatile int*)shared;
    long kills0 = vmstat("oom_kill ");
    pid_t workers[kWorkers];
    for (int k = 0; k < kWorkers; k++) {
        workers[k] = fork();
        if (!workers[k]) _exit(worker((unsigned)k, stop));
        REQUIRE(workers[k] > 0);
    }
    usleep(200000);
    pid_t hogs[kRounds];
    int hog_kills = 0, early = 0;
    for (int r = 0; r < kRounds; r++) {
        hogs[r] = fork();
        if (!hogs[r]) hog();
        REQUIRE(hogs[r] > 0);
        int st = 0;
        REQUIRE(waitpid(hogs[r], &st, 0) == hogs[r]);
        hog_kills += WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        // A second kill came 0.3-0.6 s after the hog's: give it a second.
        usleep(1000000);
        CHECK(strange_kills(hogs, r + 1) == 0);
        for (int k = 0; k < kWorkers; k++) {
            pid_t w = waitpid(workers[k], &st, WNOHANG);
            if (w == workers[k]) {
                printf("# round %d: worker %d ended early with status %#x\n", r, k, st);
                workers[k] = 0;
                early++;
            }
        }
    }
    *stop = 1;
    int good = 0;
    for (int k = 0; k < kWorkers; k++) {
        int st = 0;
        if (workers[k] && waitpid(workers[k], &st, 0) == workers[k] && WIFEXITED(st) && WEXITSTATUS(st) == 0) good++;
        else if (workers[k]) printf("# worker %d: status %#x\n", k, st);
    }
    long kills = vmstat("oom_kill ") - kills0;
    printf("# %d of %d hogs killed, %ld kills counted, %d workers intact\n", hog_kills, kRounds, kills, good);
    CHECK(hog_kills == kRounds);
    CHECK(early == 0);
    CHECK(good == kWorkers);
    CHECK(kills == kRounds);
}
