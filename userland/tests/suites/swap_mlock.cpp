// Locked pages as the system counts them: "Mlocked:" in /proc/meminfo and
// nr_mlock in /proc/vmstat follow every way pages become locked (mlock,
// mlock2 on fault once the faults came, mlockall, MAP_LOCKED, a locked area
// that forks or grows) and fall back at munlock, munmap and exit.  And
// pages pushed out with MADV_PAGEOUT: mincore reports the ones still in the
// swap cache, and reading the others back counts one swap-in each.  And
// the pagemap entries a process reads of its own pages of each kind.
#include <fcntl.h>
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

constexpr unsigned long kPage = 4096, kPages = 512;  // 2 MiB
// mlockall's current and future flags; mlock2's on-fault flag.
constexpr int kMapLocked = 0x80, kMcurrent = 0x2000, kMfuture = 0x4000, kOnFault = 1;

long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }
long vmstat(const char* key) { return utest_file_figure("/proc/vmstat", key); }

// Locked pages now, from both files; -1 when they disagree.
long locked_pages() {
    long kb = meminfo("Mlocked:"), n = vmstat("nr_mlock ");
    if (kb != n * 4) {
        printf("# Mlocked: %ld kB but nr_mlock %ld\n", kb, n);
        return -1;
    }
    return n;
}

long map(unsigned long pages, int extra) {
    long p = __sys_mmap(nullptr, pages * kPage, 3, 0x22 | extra, -1, 0);
    return p < 0 && p > -4096 ? 0 : p;
}

void touch(long base, unsigned long pages) {
    for (unsigned long k = 0; k < pages; k++) ((volatile char*)base)[k * kPage] = (char)k;
}

// The one way each case locks its pages; the count must rise by kPages
// when they are locked and resident and fall back when they are given up.
struct way {
    const char* name;
    void (*run)(long base0);
};

#define EXPECT_LOCKED(n)                                                                         \
    do {                                                                                         \
        long now = locked_pages() - base0;                                                       \
        if (now != (long)(n)) printf("# %s line %d: %ld pages locked, want %ld\n", __func__, __LINE__, now, (long)(n)); \
        CHECK(now == (long)(n));                                                                 \
    } while (0)

void by_mlock(long base0) {
    long a = map(kPages, 0);
    REQUIRE(a);
    touch(a, kPages);
    REQUIRE(__sys_mlock(a, kPages * kPage) == 0);
    EXPECT_LOCKED(kPages);
    REQUIRE(__sys_munlock(a, kPages * kPage) == 0);
    EXPECT_LOCKED(0);
    REQUIRE(__sys_mlock(a, kPages * kPage) == 0);  // and again, this time given up by munmap
    EXPECT_LOCKED(kPages);
    __sys_munmap(a, kPages * kPage);
    EXPECT_LOCKED(0);
}

void by_mlock2_on_fault(long base0) {
    long a = map(kPages, 0);
    REQUIRE(a);
    REQUIRE(__sys_mlock2(a, kPages * kPage, kOnFault) == 0);
    EXPECT_LOCKED(0);
    touch(a, kPages / 2);
    EXPECT_LOCKED(kPages / 2);
    touch(a, kPages);
    EXPECT_LOCKED(kPages);
    __sys_munmap(a, kPages * kPage);
    EXPECT_LOCKED(0);
}

void by_map_locked(long base0) {
    long a = map(kPages, kMapLocked);
    REQUIRE(a);
    EXPECT_LOCKED(kPages);
    __sys_munmap(a, kPages * kPage);
    EXPECT_LOCKED(0);
}

// mlockall in a child: an area mapped after it is locked and populated;
// everything the child had locked comes back when it exits.
void by_mlockall(long base0) {
    int up[2], down[2];
    REQUIRE(pipe(up) == 0 && pipe(down) == 0);
    pid_t pid = fork();
    if (!pid) {
        char c = 0;
        if (__sys_mlockall(kMcurrent | kMfuture) != 0) _exit(2);
        long before = locked_pages();
        long a = map(kPages, 0);
        long grew = locked_pages() - before;
        write(up[1], &grew, sizeof(grew));
        read(down[0], &c, 1);
        _exit(a ? 0 : 3);
    }
    REQUIRE(pid > 0);
    long grew = -1;
    REQUIRE(read(up[0], &grew, sizeof(grew)) == sizeof(grew));
    CHECK(grew == (long)kPages);
    CHECK(locked_pages() - base0 >= (long)kPages);
    write(down[1], "x", 1);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LOCKED(0);
    close(up[0]), close(up[1]), close(down[0]), close(down[1]);
}

// A locked area forks: the child's copy is not locked, its own writes make
// unlocked copies, and the parent's pages stay counted once.
void by_fork(long base0) {
    long a = map(kPages, 0);
    REQUIRE(a);
    touch(a, kPages);
    REQUIRE(__sys_mlock(a, kPages * kPage) == 0);
    EXPECT_LOCKED(kPages);
    pid_t pid = fork();
    if (!pid) {
        touch(a, kPages);
        _exit(0);
    }
    REQUIRE(pid > 0);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    EXPECT_LOCKED(kPages);
    touch(a, kPages);  // the parent's own writes after the fork
    EXPECT_LOCKED(kPages);
    REQUIRE(__sys_munlock(a, kPages * kPage) == 0);
    EXPECT_LOCKED(0);
    __sys_munmap(a, kPages * kPage);
}

// A locked area grows with mremap: the new part is locked and populated.
void by_growth(long base0) {
    long a = map(kPages / 2, 0);
    REQUIRE(a);
    REQUIRE(__sys_mlock(a, kPages / 2 * kPage) == 0);
    EXPECT_LOCKED(kPages / 2);
    long b = __sys_mremap(a, kPages / 2 * kPage, kPages * kPage, 1, 0);  // MREMAP_MAYMOVE
    REQUIRE(!(b < 0 && b > -4096));
    EXPECT_LOCKED(kPages);
    __sys_munmap(b, kPages * kPage);
    EXPECT_LOCKED(0);
}

// A child locks its pages and exits without giving them up.
void by_exit(long base0) {
    pid_t pid = fork();
    if (!pid) {
        long a = map(kPages, kMapLocked);
        _exit(a && locked_pages() - base0 == (long)kPages ? 0 : 1);
    }
    REQUIRE(pid > 0);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LOCKED(0);
}

const way kWays[] = {{"mlock", by_mlock},     {"mlock2 on fault", by_mlock2_on_fault},
                     {"MAP_LOCKED", by_map_locked}, {"mlockall", by_mlockall},
                     {"fork", by_fork},       {"growth", by_growth},
                     {"exit", by_exit}};

const char* const kArea = "/dev/mmcblk0p1";

}  // namespace

UTEST(swap_mlock, every_way_of_locking_is_counted_and_given_back) {
    for (const way& w : kWays) {
        long base0 = locked_pages();
        REQUIRE(base0 >= 0);
        printf("# %s\n", w.name);
        pid_t pid = fork();
        if (!pid) {
            w.run(base0);
            _exit(0);
        }
        int st = 0;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        CHECK(WIFEXITED(st));
        long after = locked_pages();
        if (after != base0) printf("# %s: %ld pages still locked after the process ended\n", w.name, after - base0);
        CHECK(after == base0);
    }
}

namespace {
// The card's swap partition turned on (once the card is found), with
// zswap off so that pages go to the partition itself.
bool swap_area_on() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; stat(kArea, &st) != 0 && utest_now_ms() < end;) usleep(10000);
    return utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0 && swapon(kArea, 0) == 0;
}
}  // namespace

UTEST(swap_mlock, pages_in_the_swap_cache_are_resident_and_the_rest_are_read_in) {
    alarm(60);
    REQUIRE(swap_area_on());
    constexpr unsigned long n = 1024;
    long a = map(n, 0);
    REQUIRE(a);
    // Right after the page-out the pages are still in the swap cache;
    // then pressure from a child takes them out of it.  Either way a page
    // mincore calls resident costs no read, each other one a read; the
    // pressure may push out up to 16 pages of this process besides.
    for (int squeezed = 0; squeezed < 2; squeezed++) {
        // Written again: dirty pages go out again.
        for (unsigned long k = 0; k < n; k++) ((unsigned long*)a)[k * 1024] = a + k * kPage;
        long out0 = vmstat("pswpout ");
        REQUIRE(__sys_madvise(a, n * kPage, 21) == 0);  // MADV_PAGEOUT
        usleep(200000);                                 // the writes end
        long out = vmstat("pswpout ") - out0;
        if (squeezed) {
            pid_t squeeze = fork();
            if (!squeeze) {
                unsigned long m = (unsigned long)meminfo("MemFree:") / 4 + n / 2;
                long b = map(m, 0);
                if (b) touch(b, m);
                _exit(0);
            }
            int sst = 0;
            REQUIRE(squeeze > 0 && waitpid(squeeze, &sst, 0) == squeeze);
        }
        static unsigned char vec[n];
        long in0 = vmstat("pswpin ") + vmstat("zswpin ");
        REQUIRE(__sys_mincore(a, n * kPage, vec) == 0);
        unsigned long resident = 0;
        for (unsigned long k = 0; k < n; k++) resident += vec[k] & 1;
        unsigned long bad = 0;
        for (unsigned long k = 0; k < n; k++) bad += ((unsigned long*)a)[k * 1024] != a + k * kPage;
        long in = vmstat("pswpin ") + vmstat("zswpin ") - in0;
        REQUIRE(__sys_mincore(a, n * kPage, vec) == 0);
        unsigned long after = 0;
        for (unsigned long k = 0; k < n; k++) after += vec[k] & 1;
        printf("# %s: %ld pages written out, then %lu of %lu resident; %ld read back in; then %lu resident\n",
               squeezed ? "under pressure" : "at once", out, resident, n, in, after);
        CHECK(bad == 0);
        CHECK(squeezed || out == (long)n);  // the second time some may still be clean in the swap cache
        CHECK(in >= (long)(n - resident) && in <= (long)(n - resident) + (squeezed ? 16 : 0));
        CHECK(after == n);
    }
    __sys_munmap(a, n * kPage);
    CHECK(swapoff(kArea) == 0);
}

// A block device's pages that a page-out evicted leave shadows in its page
// cache; mincore reports them not resident and sends none of them to the
// swap lookup (the unmended call did, which logged "get_swap_device: Bad
// swap ..." lines and could take a shadow for a live swap slot).
UTEST(swap_mlock, evicted_block_device_pages_are_not_resident_and_log_nothing) {
    alarm(60);
    REQUIRE(swap_area_on());
    // Something in the swap cache for a shadow to be taken for.
    constexpr unsigned long n = 256;
    long anon = map(n, 0);
    REQUIRE(anon);
    touch(anon, n);
    REQUIRE(__sys_madvise(anon, n * kPage, 21) == 0);  // MADV_PAGEOUT
    int fd = open("/dev/mmcblk0p2", O_RDONLY);
    REQUIRE(fd >= 0);
    long a = __sys_mmap(nullptr, n * kPage, 1, 1, fd, 0);  // shared, read-only
    REQUIRE(a > 0 || a < -4095);
    unsigned long sum = 0;
    for (unsigned long k = 0; k < n; k++) sum += ((volatile unsigned char*)a)[k * kPage];
    REQUIRE(__sys_madvise(a, n * kPage, 21) == 0);
    usleep(100000);
    const int logged0 = utest_log_count("get_swap_device");
    static unsigned char vec[n];
    unsigned long resident = 0, evicted = 0;
    for (int round = 0; round < 3; round++) {
        REQUIRE(__sys_mincore(a, n * kPage, vec) == 0);
        resident = 0;
        for (unsigned long k = 0; k < n; k++) resident += vec[k] & 1;
    }
    unsigned long long range[2] = {0, n * kPage}, stats[5] = {};
    REQUIRE(__sys_cachestat(fd, range, stats, 0) == 0);
    evicted = (unsigned long)stats[3];
    const int logged = utest_log_count("get_swap_device") - logged0;
    printf("# %lu of %lu pages resident, cached %llu, evicted %lu; %d swap lookup lines (sum %lu)\n", resident, n,
           stats[0], evicted, logged, sum);
    if (logged) utest_print_log_lines("get_swap_device");
    CHECK(evicted > 0);  // else the case proves nothing
    CHECK(resident == (unsigned long)stats[0]);
    CHECK(logged == 0);
    __sys_munmap(a, n * kPage);
    close(fd);
    __sys_munmap(anon, n * kPage);
    CHECK(swapoff(kArea) == 0);
}

// cachestat of a tmpfs file whose pages went to swap counts them evicted,
// judges them through their swap slots without a word in the log, and the
// pages read back are cached again.
UTEST(swap_mlock, cachestat_counts_tmpfs_pages_in_swap_as_evicted) {
    alarm(60);
    REQUIRE(swap_area_on());
    char dir[96], path[128];
    snprintf(dir, sizeof(dir), "%s/shm", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0 && __sys_mount("none", dir, "tmpfs", 0, nullptr) == 0);
    snprintf(path, sizeof(path), "%s/paged", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    constexpr unsigned long n = 128;
    REQUIRE(fd >= 0 && ftruncate(fd, n * kPage) == 0);
    long a = __sys_mmap(nullptr, n * kPage, 3, 1, fd, 0);  // shared
    REQUIRE(a > 0 || a < -4095);
    for (unsigned long k = 0; k < n; k++) ((volatile unsigned long*)a)[k * 1024] = k + 1;
    const int logged0 = utest_log_count("get_swap_device");
    REQUIRE(__sys_madvise(a, n * kPage, 21) == 0);  // MADV_PAGEOUT
    usleep(200000);
    unsigned long long range[2] = {0, 0}, s[5] = {};
    REQUIRE(__sys_cachestat(fd, range, s, 0) == 0);
    printf("# after the page-out: cached %llu, evicted %llu, recently %llu\n", s[0], s[3], s[4]);
    CHECK(s[0] + s[3] == n && s[3] > 0 && s[4] <= s[3]);
    unsigned long bad = 0;
    for (unsigned long k = 0; k < n; k++) bad += ((volatile unsigned long*)a)[k * 1024] != k + 1;
    CHECK(bad == 0);
    REQUIRE(__sys_cachestat(fd, range, s, 0) == 0);
    CHECK(s[0] == n && s[3] == 0);
    CHECK(utest_log_count("get_swap_device") == logged0);
    __sys_munmap(a, n * kPage);
    close(fd);
    unlink(path);
    CHECK(__sys_umount2(dir, 0) == 0);
    CHECK(swapoff(kArea) == 0);
}

namespace {

// A pagemap entry: 63 present, 62 swapped, 61 not anonymous, 58 guard
// region, 56 mapped once; the low 55 bits the frame, or for a swapped page
// the swap area's index in bits 0-4 and the slot from bit 5.
constexpr unsigned long long kPmPresent = 1ull << 63, kPmSwapped = 1ull << 62, kPmFile = 1ull << 61,
                             kPmGuard = 1ull << 58, kPmOnce = 1ull << 56, kPmField = (1ull << 55) - 1;

// The pages of one reading: written, swapped out, guard, read only (the
// zero page), untouched, then one shared anonymous page, one of a file
// and one written before a fork (mapped twice).
enum { kPmWritten, kPmOut, kPmGuardPage, kPmZero, kPmUntouched, kPmShared, kPmFilePage, kPmForked, kPmKinds };

// The entry of each kind of page in this process, read from
// /proc/self/pagemap; the pagemap scan's categories of the guard page
// in *guard_categories.  0 or a code.
int read_pagemap_kinds(const char* file, long forked, unsigned long long* e, unsigned long long* guard_categories) {
    long a = map(kPmShared, 0), sh = __sys_mmap(nullptr, kPage, 3, 0x21, -1, 0);
    int fd = open(file, O_RDONLY);
    long f = fd >= 0 ? __sys_mmap(nullptr, kPage, 1, 2, fd, 0) : -1;
    if (!a || (sh < 0 && sh > -4096) || (f < 0 && f > -4096)) return 2;
    ((volatile char*)a)[kPmWritten * kPage] = 1;
    ((volatile char*)a)[kPmOut * kPage] = 2;
    (void)((volatile char*)a)[kPmZero * kPage];
    ((volatile char*)sh)[0] = 3;
    (void)((volatile char*)f)[0];
    if (__sys_madvise(a + kPmOut * kPage, kPage, 21) != 0) return 3;  // MADV_PAGEOUT
    if (__sys_madvise(a + kPmGuardPage * kPage, kPage, 102) != 0) return 4;  // install a guard
    int pm = open("/proc/self/pagemap", O_RDONLY);
    if (pm < 0) return 5;
    bool ok = pread(pm, e, kPmShared * 8, (off_t)(a / kPage * 8)) == (long)(kPmShared * 8) &&
              pread(pm, &e[kPmShared], 8, (off_t)(sh / kPage * 8)) == 8 &&
              pread(pm, &e[kPmFilePage], 8, (off_t)(f / kPage * 8)) == 8 &&
              pread(pm, &e[kPmForked], 8, (off_t)(forked / kPage * 8)) == 8;
    // The scan: every category returned for the guard page.
    unsigned long long region[3] = {}, arg[12] = {96, 0, (unsigned long long)(a + kPmGuardPage * kPage),
                                                  (unsigned long long)(a + (kPmGuardPage + 1) * kPage), 0,
                                                  (unsigned long long)(unsigned long)region, 1, 0, 0, 0, 0, 0x1ff};
    long n = __sys_ioctl(pm, 0xc0606610, arg);
    *guard_categories = n == 1 ? region[2] : ~0ull;
    close(pm);
    return ok ? 0 : 6;
}

}  // namespace

// /proc/self/pagemap read by the process itself, as root, as uid 65534
// and as root of a user namespace: each kind of page gives the flags it is
// due; only root of the first namespace sees the frame (or the swap area
// and slot), the others a frame field of 0.
UTEST(swap_mlock, pagemap_entries_of_each_kind_of_page_as_root_nobody_and_namespace_root) {
    alarm(60);
    REQUIRE(swap_area_on());  // the only swap area: index 0
    const char* const names[kPmKinds] = {"written", "swapped", "guard", "zero page", "untouched", "shared", "file", "forked"};
    const unsigned long long flags[kPmKinds] = {kPmPresent | kPmOnce, kPmSwapped, kPmSwapped | kPmGuard, kPmPresent, 0,
                                                kPmPresent | kPmFile | kPmOnce, kPmPresent | kPmFile | kPmOnce,
                                                kPmPresent};
    long forked = map(1, 0);
    REQUIRE(forked);
    ((volatile char*)forked)[0] = 1;
    // The scan's categories of a guard page: written 0x2, swapped 0x10, guard 0x100.
    constexpr unsigned long long kGuardCategories = 0x112;
    // A page of a file no one else maps.
    char path[128];
    snprintf(path, sizeof(path), "%s/pagemap-file", utest_scratch_dir());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char page_bytes[kPage];
    REQUIRE(fd >= 0 && write(fd, page_bytes, kPage) == (long)kPage);
    close(fd);
    // uid 1 here: root in a user namespace of its own.
    static const unsigned uids[] = {0, 65534, 1};
    for (unsigned uid : uids) {
        long m = __sys_mmap(nullptr, kPage, 3, 0x21, -1, 0);  // the child's findings
        REQUIRE(m > 0 || m < -4095);
        unsigned long long *e = (unsigned long long*)m, guard = ~0ull;
        pid_t pid = fork();
        if (pid == 0) {
            // The new user owns the process's /proc files again only
            // once it is made dumpable (option 4) after the change.
            if (uid == 1 && __sys_unshare(0x10000000) != 0) _exit(2);
            if (uid > 1 && (__sys_setuid(uid) != 0 || __sys_process_control(4, 1, 0, 0, 0) != 0)) _exit(2);
            _exit(read_pagemap_kinds(path, forked, e, e + kPmKinds));
        }
        REQUIRE(pid > 0);
        int wst = 0;
        REQUIRE(waitpid(pid, &wst, 0) == pid);
        if (!WIFEXITED(wst) || WEXITSTATUS(wst)) printf("# uid %u: status %#x\n", uid, wst);
        CHECK(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
        guard = e[kPmKinds];
        for (int k = 0; k < kPmKinds; k++) {
            unsigned long long field = e[k] & kPmField;
            bool ok = (e[k] & ~kPmField) == flags[k];
            if (uid)
                ok = ok && field == 0;
            else if (k == kPmOut)
                ok = ok && (field & 0x1f) == 0 && (field >> 5) != 0;  // area 0, a slot past the header
            else if (k != kPmGuardPage)
                ok = ok && (field != 0) == (k != kPmUntouched);
            if (!ok) printf("# uid %u, %s page: %#llx, flags due %#llx\n", uid, names[k], e[k], flags[k]);
            CHECK(ok);
        }
        if (guard != kGuardCategories) printf("# uid %u: the guard page's categories %#llx\n", uid, guard);
        CHECK(guard == kGuardCategories);
        __sys_munmap(m, kPage);
    }
    unlink(path);
    __sys_munmap(forked, kPage);
    CHECK(swapoff(kArea) == 0);
}
