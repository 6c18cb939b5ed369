// Memory held down (the boot gives the console little memory): anonymous
// pages twice the free memory and a tmpfs file as large as the free memory,
// every page carrying its own address, go out to the SD card's swap
// partition and come back intact, with the compressed cache off and on, and
// again after swap-off brought everything back; /proc/swaps and
// /proc/meminfo agree on what is used; a stopped process keeps its pages
// through swap-off.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kArea = "/dev/mmcblk0p1";  // 40 MiB
constexpr unsigned long kPage = 4096;
// Pages going out to the card and back take longer than the runner's
// usual limit for a case.
constexpr unsigned kCaseLimit = 60;

void wait_for_disk() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end;) {
        if (stat(kArea, &st) == 0) return;
        usleep(10000);
    }
    utest_skip("no SD card partitions");
}

long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }
long vmstat(const char* key) { return utest_file_figure("/proc/vmstat", key); }

// The Size and Used columns of the area's /proc/swaps line (kB).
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

// /proc/meminfo's swap lines against the one area in /proc/swaps.  Reclaim
// may still be at work: the figures are taken when /proc/swaps reads the
// same before and after /proc/meminfo.
void check_swap_figures() {
    long size = -1, used = -1, again = -2, total = -1, free = -1;
    for (int tries = 0; tries < 50 && used != again; tries++) {
        if (tries) usleep(20000);
        REQUIRE(swaps_figures(&size, &used));
        total = meminfo("SwapTotal:");
        free = meminfo("SwapFree:");
        REQUIRE(swaps_figures(&size, &again));
    }
    CHECK(used > 0 && used == again);
    CHECK(total == size);
    CHECK(free == size - used);
}

struct area_on {
    bool ok;
    area_on() : ok(swapon(kArea, 0) == 0) {}
    ~area_on() { swapoff(kArea); }
};

// Anonymous pages, unmapped when the case ends (before its area goes off).
struct anon_map {
    unsigned long base = 0, pages = 0;
    explicit anon_map(unsigned long n) : pages(n) {
        long p = __sys_mmap(nullptr, n * kPage, 3, 0x22, -1, 0);
        if (!(p < 0 && p > -4096)) base = (unsigned long)p;
    }
    // Keeps the first `keep` pages.
    void shrink(unsigned long keep) {
        __sys_munmap((void*)(base + keep * kPage), (pages - keep) * kPage);
        pages = keep;
    }
    ~anon_map() {
        if (base) __sys_munmap((void*)base, pages * kPage);
    }
};

unsigned long stamp(unsigned long addr, unsigned i) { return addr ^ (0x9e3779b9ul * (i + 1)); }

// Writes each page's address, and two words made from it further in.
void fill(unsigned long base, unsigned long pages) {
    for (unsigned long k = 0; k < pages; k++) {
        unsigned long* w = (unsigned long*)(base + k * kPage);
        w[0] = base + k * kPage;
        w[511] = stamp(w[0], 1);
        w[1023] = stamp(w[0], 2);
    }
}

unsigned long bad_pages(unsigned long base, unsigned long pages) {
    unsigned long bad = 0;
    for (unsigned long k = 0; k < pages; k++) {
        const unsigned long* w = (const unsigned long*)(base + k * kPage);
        unsigned long a = base + k * kPage;
        bad += w[0] != a || w[511] != stamp(a, 1) || w[1023] != stamp(a, 2);
    }
    return bad;
}

const char* const kShmDir = "/tmp/swapshm";
const char* const kShmFile = "/tmp/swapshm/data";

// A tmpfs file of the given pages, each holding its offset.
int tmpfs_file(unsigned long pages) {
    mkdir(kShmDir, 0755);
    char opts[32];
    snprintf(opts, sizeof(opts), "size=%luk", pages * 8);
    if (mount("tmpfs", kShmDir, "tmpfs", 0, opts) < 0) return -1;
    int fd = open(kShmFile, O_CREAT | O_RDWR, 0600);
    static unsigned long buf[1024];
    for (unsigned long k = 0; fd >= 0 && k < pages; k++) {
        buf[0] = k * kPage;
        buf[511] = stamp(k * kPage, 3);
        buf[1023] = stamp(k * kPage, 4);
        if (pwrite(fd, buf, kPage, (long)(k * kPage)) != (long)kPage) return -1;
    }
    return fd;
}

unsigned long tmpfs_bad(int fd, unsigned long pages) {
    static unsigned long buf[1024];
    unsigned long bad = 0;
    for (unsigned long k = 0; k < pages; k++) {
        if (pread(fd, buf, kPage, (long)(k * kPage)) != (long)kPage) return pages;
        bad += buf[0] != k * kPage || buf[511] != stamp(k * kPage, 3) || buf[1023] != stamp(k * kPage, 4);
    }
    return bad;
}

void tmpfs_drop(int fd) {
    close(fd);
    unlink(kShmFile);
    umount2(kShmDir, 0);
}

// One round: anonymous pages of twice the free memory and a tmpfs file of
// the free memory; half of the anonymous pages stay mapped over swap-off.
void round_trip(const char* zswap) {
    alarm(kCaseLimit);
    wait_for_disk();
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", zswap) > 0);
    area_on area;
    REQUIRE(area.ok);
    unsigned long free_pages = (unsigned long)meminfo("MemFree:") / 4;
    REQUIRE(free_pages > 256);
    unsigned long pages = 2 * free_pages;
    long out0 = vmstat("pswpout "), zout0 = vmstat("zswpout ");
    anon_map m(pages);
    REQUIRE(m.base);
    fill(m.base, pages);
    int fd = tmpfs_file(free_pages);
    REQUIRE(fd >= 0);
    check_swap_figures();
    if (zswap[0] == '1') CHECK(meminfo("Zswapped:") > 0);
    CHECK(bad_pages(m.base, pages) == 0);
    CHECK(tmpfs_bad(fd, free_pages) == 0);
    long out = vmstat("pswpout ") - out0, zout = vmstat("zswpout ") - zout0;
    printf("# zswap %s: %lu anonymous and %lu tmpfs pages, %ld written, %ld compressed\n", zswap, pages, free_pages,
           out, zout);
    if (zswap[0] == '1')
        CHECK(zout > 0);
    else
        CHECK(zout == 0 && out > 0);
    // The tmpfs file and three quarters of the anonymous pages go; swap-off
    // brings the rest back.
    tmpfs_drop(fd);
    m.shrink(pages / 4);
    CHECK(swapoff(kArea) == 0);
    CHECK(meminfo("SwapTotal:") == 0);
    CHECK(meminfo("Zswapped:") == 0);
    CHECK(bad_pages(m.base, m.pages) == 0);
}

}  // namespace

UTEST(swap_pressure, pages_come_back_from_the_card) { round_trip("0"); }

UTEST(swap_pressure, pages_come_back_with_the_compressed_cache) { round_trip("1"); }

UTEST(swap_pressure, stopped_process_keeps_its_pages_through_swapoff) {
    alarm(kCaseLimit);
    wait_for_disk();
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0);
    area_on area;
    REQUIRE(area.ok);
    unsigned long free_pages = (unsigned long)meminfo("MemFree:") / 4;
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    unsigned long mine = free_pages / 2;
    pid_t pid = fork();
    if (!pid) {
        anon_map own(mine);
        if (!own.base) _exit(2);
        fill(own.base, mine);
        char c = 1;
        write(ready[1], &c, 1);
        kill(getpid(), SIGSTOP);
        _exit(bad_pages(own.base, mine) ? 1 : 0);
    }
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    int st = 0;
    REQUIRE(waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st));
    // Push the stopped child's pages out.
    {
        anon_map push(2 * free_pages);
        REQUIRE(push.base);
        fill(push.base, push.pages);
        CHECK(bad_pages(push.base, push.pages) == 0);
    }
    check_swap_figures();
    CHECK(swapoff(kArea) == 0);
    kill(pid, SIGCONT);
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
