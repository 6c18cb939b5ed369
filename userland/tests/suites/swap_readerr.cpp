// A page whose copy on the swap area cannot be read back: the card's model
// fails every read of the area's first slots (tests/user/CMakeLists.txt
// gives the boot its read fault), the kernel reports the read error, and
// only the process that touches the page gets a bus error.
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

const char* const kArea = "/dev/mmcblk0p1";
constexpr unsigned long kPage = 4096;
constexpr unsigned long kPages = 16;  // the first slots of the area, where reads fail
constexpr int kMadvPageout = 21;

long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }

// A child that writes more anonymous memory than is free and exits, so
// that reclaim drops the clean swap-cache copies of the pages written out.
void press_memory() {
    pid_t pid = fork();
    if (!pid) {
        unsigned long n = (unsigned long)meminfo("MemFree:") / 4 + 1024;
        long p = __sys_mmap(nullptr, n * kPage, 3, 0x22, -1, 0);
        if (p < 0 && p > -4096) _exit(1);
        for (unsigned long k = 0; k < n; k++) ((volatile char*)p)[k * kPage] = 1;
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
}

// Reads every page in a child; its end status.
int read_in_child(unsigned long base) {
    pid_t pid = fork();
    if (!pid) {
        unsigned long sum = 0;
        for (unsigned long k = 0; k < kPages; k++) sum += *(volatile unsigned long*)(base + k * kPage);
        _exit(sum == 0 ? 2 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

}  // namespace

UTEST(swap_readerr, lost_page_gives_its_reader_a_bus_error) {
    alarm(60);
    struct stat sb;
    for (long long end = utest_now_ms() + 5000; stat(kArea, &sb) != 0 && utest_now_ms() < end;) usleep(10000);
    if (stat(kArea, &sb) != 0) utest_skip("no SD card partitions");
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0);
    REQUIRE(swapon(kArea, 0) == 0);
    long a = __sys_mmap(nullptr, kPages * kPage, 3, 0x22, -1, 0);
    REQUIRE(a > 0 || a < -4096);
    for (unsigned long k = 0; k < kPages; k++) *(unsigned long*)(a + k * kPage) = (unsigned long)a + k * kPage;
    REQUIRE(__sys_madvise((void*)a, kPages * kPage, kMadvPageout) == 0);
    // Until reclaim has let go of the written copies, reads find them in
    // memory; then the first read from the card fails.
    int st = 0;
    for (int round = 0; round < 4; round++) {
        press_memory();
        st = read_in_child((unsigned long)a);
        if (WIFSIGNALED(st)) break;
    }
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGBUS);
    CHECK(utest_log_contains("Read-error on swap-device ("));
    // The parent that touched nothing still runs; its mapping goes before
    // the area does.
    __sys_munmap((void*)a, kPages * kPage);
    CHECK(swapoff(kArea) == 0);
}
