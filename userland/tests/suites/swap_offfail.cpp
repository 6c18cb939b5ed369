// A swap-off that fails for lack of memory gives the area back whole: with
// the card's area some 90 % full, a swap-off run in a child cannot bring the
// pages back (the out-of-memory killer takes the child, which carries the
// out-of-memory origin mark); afterwards the area is listed and counted at
// its full size, SwapFree agrees with /proc/swaps, the owner of the pages
// reads every one of them back without being killed, and once it exits
// every slot is free again.  While the swap-off runs, SwapFree never reads
// below 0 or above SwapTotal.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kArea = "/dev/mmcblk0p1";  // 40 MiB
constexpr unsigned long kPage = 4096;

long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }
long vmstat(const char* key) { return utest_file_figure("/proc/vmstat", key); }

bool swaps_figures(long* size, long* used) {
    static char buf[4096];
    if (utest_read_file("/proc/swaps", buf, sizeof(buf)) < 0) return false;
    const char* p = strstr(buf, kArea);
    p = p ? strstr(p, "partition") : nullptr;
    if (!p) return false;
    char* end;
    *size = strtol(p + 9, &end, 10);
    *used = strtol(end, nullptr, 10);
    return true;
}

// /proc/meminfo's swap lines against /proc/swaps, taken when /proc/swaps
// reads the same before and after.
bool figures_agree(long want_size) {
    long size = -1, used = -1, again = -2, total = -1, free = -1;
    for (int tries = 0; tries < 50 && used != again; tries++) {
        if (tries) usleep(20000);
        if (!swaps_figures(&size, &used)) return false;
        total = meminfo("SwapTotal:");
        free = meminfo("SwapFree:");
        if (!swaps_figures(&size, &again)) return false;
    }
    printf("# /proc/swaps: size %ld used %ld kB; SwapTotal %ld SwapFree %ld kB\n", size, used, total, free);
    return size == want_size && total == size && free == size - used;
}

// The swap use of every process left, from their VmSwap lines (kB).
long others_swapped_kb() {
    DIR* d = opendir("/proc");
    long sum = 0;
    char path[64];
    while (d) {
        dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        snprintf(path, sizeof(path), "/proc/%s/status", e->d_name);
        long kb = utest_file_figure(path, "VmSwap:");
        if (kb > 0) sum += kb;
    }
    if (d) closedir(d);
    return sum;
}

unsigned long word(unsigned long addr) { return addr ^ 0x6f72766578ul; }

}  // namespace

UTEST(swap_offfail, a_failed_swapoff_gives_the_area_back) {
    alarm(280);
    struct stat st;
    for (long long end = utest_now_ms() + 5000; stat(kArea, &st) != 0 && utest_now_ms() < end;) usleep(10000);
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0);
    REQUIRE(swapon(kArea, 0) == 0);
    long size = 0, used = 0;
    REQUIRE(swaps_figures(&size, &used));
    // The owner maps more than memory and swap hold, and touches pages
    // until nine tenths of the area are in use.
    unsigned long most = (unsigned long)meminfo("MemTotal:") / 4 + (unsigned long)size / 4;
    int ready[2], go[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
    pid_t owner = fork();
    if (!owner) {
        close(ready[0]), close(go[1]);
        long p = __sys_mmap(nullptr, most * kPage, 3, 0x22, -1, 0);
        if (p < 0 && p > -4096) _exit(2);
        unsigned long* w = (unsigned long*)p;
        unsigned long pages = 0;
        for (long sz, used; pages < most; pages++) {
            if (pages % 256 == 0 && swaps_figures(&sz, &used) && used * 10 >= sz * 9) break;
            w[pages * 1024] = w[pages * 1024 + 1023] = word(p + pages * kPage);
        }
        char c = 1;
        write(ready[1], &pages, sizeof(pages));
        if (read(go[0], &c, 1) != 1) _exit(3);
        unsigned long bad = 0;
        for (unsigned long k = 0; k < pages; k++)
            bad += w[k * 1024] != word(p + k * kPage) || w[k * 1024 + 1023] != word(p + k * kPage);
        _exit(bad ? 1 : 0);
    }
    REQUIRE(owner > 0);
    close(ready[1]), close(go[0]);
    unsigned long pages = 0;
    REQUIRE(read(ready[0], &pages, sizeof(pages)) == sizeof(pages));
    REQUIRE(swaps_figures(&size, &used));
    printf("# the owner has %lu pages; %ld of %ld kB of swap used\n", pages, used, size);
    CHECK(used * 10 >= size * 8);
    long kills0 = vmstat("oom_kill ");
    // A watcher samples SwapFree while the swap-off runs.
    long shared = __sys_mmap(nullptr, kPage, 3, 0x21, -1, 0);
    REQUIRE(!(shared < 0 && shared > -4096));
    volatile long* watch = (volatile long*)shared;  // stop, lowest, highest over total
    watch[0] = 0;
    watch[1] = size;
    watch[2] = 0;
    pid_t watcher = fork();
    if (!watcher) {
        while (!watch[0]) {
            long total = meminfo("SwapTotal:"), free = meminfo("SwapFree:");
            if (free < watch[1]) watch[1] = free;
            if (free - total > watch[2]) watch[2] = free - total;
            usleep(20000);
        }
        _exit(0);
    }
    pid_t off = fork();
    if (!off) _exit(swapoff(kArea) == 0 ? 0 : errno);
    REQUIRE(off > 0);
    int sts = 0;
    REQUIRE(waitpid(off, &sts, 0) == off);
    watch[0] = 1;
    int wst = 0;
    waitpid(watcher, &wst, 0);
    printf("# swap-off status %#x; SwapFree lowest %ld kB, highest over SwapTotal %ld kB\n", sts, watch[1], watch[2]);
    REQUIRE(!(WIFEXITED(sts) && WEXITSTATUS(sts) == 0));  // it must have failed
    CHECK(watch[1] >= 0);
    CHECK(watch[2] <= 0);
    // The area is back at its full size, and the counts agree.
    CHECK(figures_agree(size));
    write(go[1], "g", 1);
    int ost = 0;
    REQUIRE(waitpid(owner, &ost, 0) == owner);
    printf("# owner status %#x\n", ost);
    CHECK(WIFEXITED(ost) && WEXITSTATUS(ost) == 0);
    long kills = vmstat("oom_kill ") - kills0;
    CHECK(kills == (WIFSIGNALED(sts) ? 1 : 0));
    // Every slot of the owner is free once it is gone: what stays in use
    // is what the other processes (the shell, the runner) have out there.
    long others = 0;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end; usleep(50000)) {
        others = others_swapped_kb();
        if (swaps_figures(&size, &used) && used <= others) break;
    }
    printf("# after the owner: %ld kB of swap used, %ld kB of it by the other processes\n", used, others);
    CHECK(swaps_figures(&size, &used) && used <= others);
    CHECK(figures_agree(size));
    CHECK(swapoff(kArea) == 0);
}
