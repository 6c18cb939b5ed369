// Swap areas on the SD card the host's mkswap made (tests/user/swap_image.py):
// swap-on and swap-off with their refusals, the swap-on message, /proc/swaps
// and its poll, /proc/meminfo's swap lines, bad pages left out, a slot
// taken again after swap-off, and anonymous and tmpfs pages that outgrow
// memory coming back intact, also through swap-off and across a stopped
// process; and the out-of-memory score, which counts the swap.
#include <fcntl.h>
#include <poll.h>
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

constexpr short kPollRdNorm = 0x40;

const char* const kMain = "/dev/mmcblk0p1";     // 40 MiB
const char* const kBad = "/dev/mmcblk0p2";      // 4 MiB, bad pages 10, 20, 30
const char* const kBlank = "/dev/mmcblk0p3";    // no signature
const char* const kShort = "/dev/mmcblk0p5";    // header names twice its pages
constexpr unsigned long kMainKiB = (40ul * 256 - 1) * 4;
constexpr unsigned long kBadKiB = (4ul * 256 - 1 - 3) * 4;

void wait_for_disk() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end;) {
        if (stat(kShort, &st) == 0) return;
        usleep(10000);
    }
    utest_skip("no SD card partitions");
}

// The value of a /proc/meminfo line, in kB, or -1.
long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }

// The expected /proc/swaps line of a partition.
void swaps_line(char* out, size_t n, const char* path, unsigned long kib, unsigned long used, int prio) {
    snprintf(out, n, "%s%*s%s\t%lu\t\t%lu\t\t%d\n", path, (int)(40 - strlen(path)), " ", "partition", kib, used, prio);
}

long swaps_text(char* buf, long cap) { return utest_read_file("/proc/swaps", buf, cap); }

}  // namespace

UTEST(swap_areas, swapon_lists_the_area_and_counts_it) {
    wait_for_disk();
    static char buf[4096], line[128];
    REQUIRE(swaps_text(buf, sizeof(buf)) >= 0);
    CHECK(!strcmp(buf, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
    CHECK(meminfo("SwapTotal:") == 0);
    REQUIRE(swapon(kMain, 0) == 0);
    char msg[160];
    snprintf(msg, sizeof(msg), "Adding %luk swap on %s.  Priority:-1 extents:1 across:%luk SS", kMainKiB, kMain,
             kMainKiB);
    CHECK(utest_log_contains(msg));
    REQUIRE(swaps_text(buf, sizeof(buf)) > 0);
    swaps_line(line, sizeof(line), kMain, kMainKiB, 0, -1);
    CHECK(strstr(buf, line) != nullptr);
    CHECK(meminfo("SwapTotal:") == (long)kMainKiB);
    CHECK(meminfo("SwapFree:") == (long)kMainKiB);
}

UTEST(swap_areas, bad_input_is_refused) {
    wait_for_disk();
    struct {
        const char* path;
        int flags;
        bool on;
        int err;
        const char* message;
    } cases[] = {
        {kBlank, 0, true, EINVAL, "Unable to find swap-space signature"},
        {kShort, 0, true, EINVAL, "Swap area shorter than signature indicates"},
        {kMain, 0, true, EBUSY, nullptr},  // already in use (the first case)
        {"/dev/no-such-disk", 0, true, ENOENT, nullptr},
        {kBad, 0x80000, true, EINVAL, nullptr},
        {"/proc", 0, true, EISDIR, nullptr},
        {kBlank, 0, false, EINVAL, nullptr},  // not an area
        {"/dev/no-such-disk", 0, false, ENOENT, nullptr},
    };
    for (auto& c : cases) {
        errno = 0;
        int r = c.on ? swapon(c.path, c.flags) : swapoff(c.path);
        CHECK(r == -1 && errno == c.err);
        if (r != -1 || errno != c.err) printf("# %s %s: %d errno %d\n", c.on ? "swapon" : "swapoff", c.path, r, errno);
        if (c.message) CHECK(utest_log_contains(c.message));
    }
    // Only the administrator switches areas.
    pid_t pid = fork();
    if (!pid) {
        if (__sys_setuid(1000)) _exit(10);
        _exit(swapon(kBad, 0) == -1 && errno == EPERM && swapoff(kMain) == -1 && errno == EPERM ? 0 : 11);
    }
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

UTEST(swap_areas, bad_pages_are_left_out_and_the_slot_is_taken_again) {
    wait_for_disk();
    static char before[4096], buf[4096], line[128];
    REQUIRE(swaps_text(before, sizeof(before)) > 0);
    REQUIRE(swapon(kBad, SWAP_FLAG_PREFER | 5) == 0);
    char msg[160];
    snprintf(msg, sizeof(msg), "Adding %luk swap on %s.  Priority:5 extents:1", kBadKiB, kBad);
    CHECK(utest_log_contains(msg));
    REQUIRE(swaps_text(buf, sizeof(buf)) > 0);
    swaps_line(line, sizeof(line), kBad, kBadKiB, 0, 5);
    CHECK(strstr(buf, line) != nullptr);
    CHECK(meminfo("SwapTotal:") == (long)(kMainKiB + kBadKiB));
    // Off and on again: the same place in the table, after the main area.
    REQUIRE(swapoff(kBad) == 0);
    REQUIRE(swaps_text(buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, before));
    CHECK(meminfo("SwapTotal:") == (long)kMainKiB);
    REQUIRE(swapon(kBad, SWAP_FLAG_PREFER | 5) == 0);
    REQUIRE(swaps_text(buf, sizeof(buf)) > 0);
    const char* main_at = strstr(buf, kMain);
    const char* bad_at = strstr(buf, kBad);
    CHECK(main_at && bad_at && main_at < bad_at);
    REQUIRE(swapoff(kBad) == 0);
}

UTEST(swap_areas, proc_swaps_poll_tells_of_changes) {
    wait_for_disk();
    int fd = open("/proc/swaps", O_RDONLY);
    REQUIRE(fd >= 0);
    struct pollfd p = {fd, POLLIN | kPollRdNorm | POLLPRI, 0};
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | kPollRdNorm));
    REQUIRE(swapon(kBad, 0) == 0);
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | kPollRdNorm | POLLERR | POLLPRI));
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | kPollRdNorm));
    REQUIRE(swapoff(kBad) == 0);
    close(fd);
}

// An area that swap-on is still setting up is not counted: refused
// swap-ons, whose slot still holds the size of the area it held last,
// leave SwapTotal and SwapFree as they were the whole time.
UTEST(swap_areas, an_area_being_set_up_is_not_counted) {
    wait_for_disk();
    REQUIRE(swapon(kBad, 0) == 0);  // the slot's record keeps this size
    REQUIRE(swapoff(kBad) == 0);
    long total = meminfo("SwapTotal:"), free = meminfo("SwapFree:");
    long shared = __sys_mmap(nullptr, 4096, 3, 0x21, -1, 0);
    REQUIRE(!(shared < 0 && shared > -4096));
    volatile long* seen = (volatile long*)shared;  // stop, samples, samples that differed, a differing total
    pid_t watcher = fork();
    if (!watcher) {
        while (!seen[0]) {
            long t = meminfo("SwapTotal:"), f = meminfo("SwapFree:");
            if (seen[0]) break;
            seen[1] = seen[1] + 1;
            if (t != total || f != free) {
                seen[2] = seen[2] + 1;
                seen[3] = t;
            }
        }
        _exit(0);
    }
    REQUIRE(watcher > 0);
    for (int i = 0; i < 40; i++) {
        CHECK(swapon(kBlank, 0) == -1 && errno == EINVAL);
        CHECK(swapon(kShort, 0) == -1 && errno == EINVAL);
    }
    seen[0] = 1;
    REQUIRE(waitpid(watcher, nullptr, 0) == watcher);
    printf("# %ld samples, %ld of them off (SwapTotal %ld kB against %ld kB)\n", seen[1], seen[2], seen[3], total);
    CHECK(seen[1] > 0);
    CHECK(seen[2] == 0);
}

namespace {

// What the out-of-memory killer's preference for a process should read:
// its resident pages, swap entries and page tables, plus its adjustment
// in thousandths of RAM and swap together, on a 0-2000 scale taken to
// two thirds; -1 when its figures cannot be read.
long expected_oom_score(pid_t pid, int adj, long total) {
    char path[64], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/statm", (int)pid);
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return -1;
    char* after_size = nullptr;
    strtol(buf, &after_size, 10);
    long resident = strtol(after_size, nullptr, 10);  // the second figure
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    long swap_kb = utest_file_figure(path, "VmSwap:"), pte_kb = utest_file_figure(path, "VmPTE:");
    if (swap_kb < 0 || pte_kb < 0) return -1;
    if (adj == -1000) return 0;
    long long points = resident + swap_kb / 4 + pte_kb / 4 + (long long)adj * (total / 1000);
    return (long)((1000 + points * 1000 / total) * 2 / 3);
}

}  // namespace

// With swap on, the killer's total is RAM and swap: a process holding
// 8 MiB of its own, at a table of adjustments, reads exactly the score
// worked out from its figures against that total.
UTEST(swap_areas, oom_score_counts_ram_and_swap) {
    wait_for_disk();
    long swap_pages = meminfo("SwapTotal:") / 4, ram_pages = meminfo("MemTotal:") / 4;
    REQUIRE(swap_pages > 0 && ram_pages > 0);
    long total = ram_pages + swap_pages;
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t child = fork();
    if (!child) {
        constexpr unsigned long bytes = 8ul << 20;
        long p = __sys_mmap(nullptr, bytes, 3, 0x22, -1, 0);
        if (p < 0 && p > -4096) _exit(2);
        for (unsigned long off = 0; off < bytes; off += 4096) ((volatile char*)p)[off] = 1;
        if (write(ready[1], "x", 1) != 1) _exit(3);
        for (;;) pause();
    }
    REQUIRE(child > 0);
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    const int adjs[] = {0, 250, -250, 1000, -999, -1000};
    char path[64], text[32];
    for (int adj : adjs) {
        snprintf(path, sizeof(path), "/proc/%d/oom_score_adj", (int)child);
        int n = snprintf(text, sizeof(text), "%d\n", adj);
        REQUIRE(utest_write_once(path, text) == n);
        snprintf(path, sizeof(path), "/proc/%d/oom_score", (int)child);
        // Reclaim may move the child's pages between readings: the figures
        // must be the same on both sides of the score.
        long want = -1, got = -1;
        for (int tries = 0; tries < 5; tries++) {
            long before = expected_oom_score(child, adj, total);
            got = utest_file_figure(path, "");
            want = expected_oom_score(child, adj, total);
            if (before == want) break;
        }
        printf("# oom_score_adj %d: oom_score %ld, expected %ld (RAM %ld + swap %ld pages)\n", adj, got, want,
               ram_pages, swap_pages);
        CHECK(want >= 0 && got == want);
    }
    kill(child, SIGKILL);
    REQUIRE(waitpid(child, nullptr, 0) == child);
    close(ready[0]);
    close(ready[1]);
}

namespace {

// The pages kMain holds, from /proc/swaps (kB), or -1 when it is not listed.
long main_used_kb() {
    static char buf[4096];
    if (swaps_text(buf, sizeof(buf)) < 0) return -1;
    const char* p = strstr(buf, kMain);
    p = p ? strstr(p, "partition") : nullptr;
    if (!p) return -1;
    char* end;
    strtol(p + 9, &end, 10);
    return strtol(end, nullptr, 10);
}

void on_sigint(int) {}

}  // namespace

// A signal that reaches swap-off after its pass emptied the area does not
// undo it: the area goes.  Swap-off answers -EINTR only while pages are
// still on the area, which then stays listed with them.
UTEST(swap_areas, swapoff_interrupted_at_any_point_answers_for_what_it_did) {
    wait_for_disk();
    if (main_used_kb() < 0) REQUIRE(swapon(kMain, 0) == 0);
    constexpr unsigned long kPages = 2048;
    const int delays_ms[] = {0, 2, 5, 10, 20, 40, 80};
    for (int delay : delays_ms) {
        int ready[2], go[2], started[2];
        REQUIRE(pipe(ready) == 0 && pipe(go) == 0 && pipe(started) == 0);
        pid_t owner = fork();
        if (!owner) {
            long p = __sys_mmap(nullptr, kPages * 4096, 3, 0x22, -1, 0);
            if (p < 0 && p > -4096) _exit(2);
            unsigned long* w = (unsigned long*)p;
            for (unsigned long k = 0; k < kPages; k++) w[k * 1024] = w[k * 1024 + 1023] = k ^ 0x5a5a5a5aul;
            if (__sys_madvise(p, kPages * 4096, 21 /* MADV_PAGEOUT */) != 0) _exit(4);
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            unsigned long bad = 0;
            for (unsigned long k = 0; k < kPages; k++)
                bad += w[k * 1024] != (k ^ 0x5a5a5a5aul) || w[k * 1024 + 1023] != (k ^ 0x5a5a5a5aul);
            _exit(bad ? 1 : 0);
        }
        REQUIRE(owner > 0);
        char c;
        REQUIRE(read(ready[0], &c, 1) == 1);
        long before = main_used_kb();
        CHECK(before > 0);
        pid_t off = fork();
        if (!off) {
            struct sigaction sa = {};
            sa.sa_handler = on_sigint;  // no restart: swap-off answers
            sigaction(SIGINT, &sa, nullptr);
            if (write(started[1], &c, 1) != 1) _exit(100);
            _exit(swapoff(kMain) == 0 ? 0 : errno);
        }
        REQUIRE(off > 0);
        REQUIRE(read(started[0], &c, 1) == 1);
        if (delay) usleep(delay * 1000);
        kill(off, SIGINT);
        int st = -1;
        REQUIRE(waitpid(off, &st, 0) == off);
        int answer = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        long after = main_used_kb();
        printf("# SIGINT %d ms in: swap-off answered %d; %ld kB used before, %ld kB after\n", delay, answer, before,
               after);
        if (answer == 0) CHECK(after == -1);              // the area is gone
        else CHECK(answer == EINTR && after > 0);         // pages left, the area back with them
        REQUIRE(write(go[1], &c, 1) == 1);
        REQUIRE(waitpid(owner, &st, 0) == owner);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);     // every page came back intact
        if (main_used_kb() < 0) REQUIRE(swapon(kMain, 0) == 0);
        close(ready[0]), close(ready[1]), close(go[0]), close(go[1]), close(started[0]), close(started[1]);
    }
}
