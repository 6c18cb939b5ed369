// smaps and smaps_rollup figures with pages out on the SD card's swap
// partition (tests/user/swap_image.py): a swap slot shared by two
// processes gives each half of it; a private file mapping's copied page is
// anonymous; a System V segment is shared memory; pages given up with
// MADV_FREE are lazily freeable; guard markers are no swap; swapped-out
// shared memory shows as swap, also where a private mapping has no
// entries; and the areas' sums equal the rollup and /proc/PID/status.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kArea = "/dev/mmcblk0p1";  // 40 MiB
const char* const kFileDev = "/dev/mmcblk0p2";
constexpr unsigned long kPage = 4096;
constexpr int kMadvFree = 8, kMadvPageout = 21, kMadvGuardInstall = 102;

// The files' text: written whole first, so that reading a file into it
// brings no page in while the file is made.
char text[65536];

// Swap on, the compressed cache off: pages go to the card.
void swap_on() {
    alarm(60);
    memset(text, 1, sizeof(text));
    struct stat st;
    for (long long end = utest_now_ms() + 5000; stat(kArea, &st) != 0 && utest_now_ms() < end;) usleep(10000);
    if (stat(kArea, &st) != 0) utest_skip("no SD card partitions");
    utest_write_once("/sys/module/zswap/parameters/enabled", "0");
    long r = swapon(kArea, 0);
    if (r != 0 && errno != EBUSY) utest_fail(__FILE__, __LINE__, "swapon", errno);
}

long map(unsigned long pages, int prot, int flags, int fd) {
    long p = __sys_mmap(nullptr, pages * kPage, prot, flags, fd, 0);
    return p < 0 && p > -4096 ? 0 : p;
}
long map_anon(unsigned long pages) { return map(pages, 3, 0x22, -1); }

void touch(long a, unsigned long pages) {
    for (unsigned long k = 0; k < pages; k++) ((volatile unsigned long*)a)[k * 1024] = a + k * kPage;
}

// Anonymous pages, each written: 0 when the mapping fails.
long written_anon(unsigned long pages) {
    long a = map_anon(pages);
    if (a) touch(a, pages);
    return a;
}

// Pages out and waits for the writes.
bool page_out(long a, unsigned long pages) {
    if (__sys_madvise(a, pages * kPage, kMadvPageout) != 0) return false;
    usleep(200000);
    return true;
}

// The figure of key ("Swap:") in the smaps entry of the area starting at
// addr, in kB; -1 when there is none.
long area_figure(int pid, long addr, const char* key) {
    char path[48], head[16];
    snprintf(path, sizeof(path), "/proc/%d/smaps", pid);
    if (utest_read_file(path, text, sizeof(text)) <= 0) return -1;
    snprintf(head, sizeof(head), "%08lx-", (unsigned long)addr);
    const char* e = strstr(text, head);
    if (!e || (e != text && e[-1] != '\n')) return -1;
    const char* next = strstr(e, "VmFlags:");
    const char* k = strstr(e, key);
    if (!k || !next || k > next) return -1;
    return strtol(k + strlen(key), nullptr, 10);
}

long rollup_figure(int pid, const char* key) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/smaps_rollup", pid);
    return utest_file_figure(path, key);
}

// The figures of one smaps entry, as printed.
struct area_figures {
    long rss, pss, anon, lazy, swap, swap_pss, priv_dirty, priv_clean;
};
area_figures area_of(int pid, long a) {
    return {area_figure(pid, a, "Rss:"),          area_figure(pid, a, "Pss:"),
            area_figure(pid, a, "Anonymous:"),    area_figure(pid, a, "LazyFree:"),
            area_figure(pid, a, "Swap:"),         area_figure(pid, a, "SwapPss:"),
            area_figure(pid, a, "Private_Dirty:"), area_figure(pid, a, "Private_Clean:")};
}
void print_area(const char* what, const area_figures& f) {
    printf("# %s: Rss %ld Pss %ld Anonymous %ld LazyFree %ld Swap %ld SwapPss %ld Private_Dirty %ld "
           "Private_Clean %ld\n",
           what, f.rss, f.pss, f.anon, f.lazy, f.swap, f.swap_pss, f.priv_dirty, f.priv_clean);
}

}  // namespace

// 256 kB paged out and then shared by a fork: each process's SwapPss is
// half of the slots, 128 kB, while Swap stays 256 kB; alone again after
// the child exits, the parent's SwapPss is the whole 256 kB.
UTEST(swap_smaps, shared_swap_slots_give_each_their_share) {
    swap_on();
    constexpr unsigned long n = 64;
    long a = written_anon(n);
    REQUIRE(a);
    REQUIRE(page_out(a, n));
    area_figures alone = area_of(getpid(), a);
    print_area("paged out", alone);
    CHECK(alone.rss == 0 && alone.swap == 256 && alone.swap_pss == 256);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t child = fork();
    if (child == 0) {
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    area_figures mine = area_of(getpid(), a), theirs = area_of(child, a);
    print_area("parent", mine);
    print_area("child", theirs);
    CHECK(mine.swap == 256 && mine.swap_pss == 128);
    CHECK(theirs.swap == 256 && theirs.swap_pss == 128);
    CHECK(rollup_figure(child, "SwapPss:") >= 128);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    area_figures after = area_of(getpid(), a);
    CHECK(after.swap == 256 && after.swap_pss == 256);
    __sys_munmap(a, n * kPage);
}

// A private file mapping of four pages, all read and one written: the
// copy is an anonymous page of the file's area (4 kB), the other three
// stay file pages; the rollup splits Pss the same way.
UTEST(swap_smaps, copied_page_of_a_file_mapping_is_anonymous) {
    swap_on();
    int fd = open(kFileDev, O_RDONLY);
    REQUIRE(fd >= 0);
    // A first round makes this process's own pages private (a case runs in
    // a child of the runner, sharing its pages until written), so that the
    // second sees only the mapping's change.
    for (int round = 0; round < 2; round++) {
        long a = map(4, 3, 0x2 /* private */, fd);
        REQUIRE(a);
        unsigned long sum = 0;
        for (int k = 0; k < 4; k++) sum += ((volatile unsigned char*)a)[k * kPage];
        long anon0 = rollup_figure(getpid(), "Pss_Anon:"), file0 = rollup_figure(getpid(), "Pss_File:");
        ((volatile unsigned char*)a)[0] = (unsigned char)(sum + 1);
        area_figures f = area_of(getpid(), a);
        long anon1 = rollup_figure(getpid(), "Pss_Anon:"), file1 = rollup_figure(getpid(), "Pss_File:");
        __sys_munmap(a, 4 * kPage);
        if (!round) continue;
        print_area("file mapping", f);
        printf("# rollup Pss_Anon %ld -> %ld, Pss_File %ld -> %ld\n", anon0, anon1, file0, file1);
        CHECK(f.rss == 16 && f.pss == 16);
        CHECK(f.anon == 4);
        CHECK(f.priv_dirty == 4 && f.priv_clean == 12);
        CHECK(anon1 - anon0 == 4 && file0 - file1 == 4);
    }
    close(fd);
}

// A System V segment of two written pages is shared memory: the rollup's
// Pss_Shmem grows by 8 kB and Pss_File not at all.
UTEST(swap_smaps, system_v_segment_counts_as_shared_memory) {
    swap_on();
    // A first round brings the calls' own code in.
    for (int round = 0; round < 2; round++) {
        int id = (int)__sys_shmget(0, 2 * kPage, 01000 | 0600);
        REQUIRE(id >= 0);
        long shm0 = rollup_figure(getpid(), "Pss_Shmem:"), file0 = rollup_figure(getpid(), "Pss_File:");
        long at = __sys_shmat(id, 0, 0);
        REQUIRE(at > 0 || at < -4095);
        touch(at, 2);
        long shm1 = rollup_figure(getpid(), "Pss_Shmem:"), file1 = rollup_figure(getpid(), "Pss_File:");
        long rss = area_figure(getpid(), at, "Rss:");
        __sys_shmdt(at);
        __sys_shmctl(id, 0 /* remove */, 0);
        if (!round) continue;
        printf("# segment Rss %ld; rollup Pss_Shmem %ld -> %ld, Pss_File %ld -> %ld\n", rss, shm0, shm1, file0,
               file1);
        CHECK(rss == 8);
        CHECK(shm1 - shm0 == 8);
        CHECK(file1 == file0);
    }
}

// 64 kB given up with MADV_FREE are lazily freeable while clean; a page
// written again is not.
UTEST(swap_smaps, freed_pages_are_lazily_freeable) {
    swap_on();
    constexpr unsigned long n = 16;
    long a = written_anon(n);
    REQUIRE(a);
    CHECK(area_figure(getpid(), a, "LazyFree:") == 0);
    // The moves to the lazily freed list are batched; a second call settles
    // the first one's.
    REQUIRE(__sys_madvise(a, n * kPage, kMadvFree) == 0);
    REQUIRE(__sys_madvise(a, n * kPage, kMadvFree) == 0);
    area_figures freed = area_of(getpid(), a);
    print_area("freed", freed);
    CHECK(freed.rss == 64 && freed.anon == 64 && freed.lazy == 64);
    ((volatile unsigned long*)a)[0] = 1;
    area_figures again = area_of(getpid(), a);
    print_area("one written again", again);
    CHECK(again.rss == 64 && again.lazy == 60);
    __sys_munmap(a, n * kPage);
}

// Guard markers are entries that are not present, but no swap.
UTEST(swap_smaps, guard_markers_are_no_swap) {
    swap_on();
    constexpr unsigned long n = 4;
    long a = written_anon(n);
    REQUIRE(a);
    REQUIRE(__sys_madvise(a, n * kPage, kMadvGuardInstall) == 0);
    area_figures f = area_of(getpid(), a);
    print_area("guarded", f);
    CHECK(f.rss == 0 && f.swap == 0 && f.swap_pss == 0);
    __sys_munmap(a, n * kPage);
}

// A shared-memory file of 64 kB paged out through a shared mapping: that
// mapping shows 64 kB of swap. A private writable mapping of the same file
// that copied one page (reading it back in) shows the other 60 kB as swap
// at its empty entries, and so does the shared mapping now.
UTEST(swap_smaps, swapped_out_shared_memory_is_swap) {
    swap_on();
    constexpr unsigned long n = 16;
    int fd = (int)__sys_memfd_create("utest-smaps", 0);
    REQUIRE(fd >= 0);
    REQUIRE(__sys_ftruncate(fd, n * kPage) == 0);
    long shared = map(n, 3, 0x1 /* shared */, fd);
    REQUIRE(shared);
    touch(shared, n);
    REQUIRE(page_out(shared, n));
    area_figures out = area_of(getpid(), shared);
    print_area("shared, paged out", out);
    CHECK(out.rss == 0 && out.swap == 64);
    long priv = map(n, 3, 0x2 /* private */, fd);
    REQUIRE(priv);
    ((volatile unsigned long*)priv)[0] = 7;
    area_figures copy = area_of(getpid(), priv), back = area_of(getpid(), shared);
    print_area("private, one copied", copy);
    print_area("shared, one read back", back);
    CHECK(copy.rss == 4 && copy.anon == 4 && copy.swap == 60);
    CHECK(back.swap == 60);
    __sys_munmap(priv, n * kPage);
    __sys_munmap(shared, n * kPage);
    close(fd);
}

namespace {

// The sum of key over every smaps entry of the process, in kB.
long smaps_sum(int pid, const char* key) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/smaps", pid);
    if (utest_read_file(path, text, sizeof(text)) <= 0) return -1;
    long sum = 0;
    size_t klen = strlen(key);
    for (const char* l = text; *l;) {
        if (!strncmp(l, key, klen)) sum += strtol(l + klen, nullptr, 10);
        const char* nl = strchr(l, '\n');
        if (!nl) break;
        l = nl + 1;
    }
    return sum;
}

long status_figure(int pid, const char* key) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    return utest_file_figure(path, key);
}

}  // namespace

// With swapped, copied, lazily freeable and shared pages in one process,
// the areas' figures sum to the rollup's, and the rollup agrees with the
// memory lines of status.
UTEST(swap_smaps, area_sums_equal_the_rollup_and_status) {
    swap_on();
    long out = written_anon(32);
    REQUIRE(out);
    REQUIRE(page_out(out, 32));
    long lazy = written_anon(8);
    REQUIRE(lazy);
    REQUIRE(__sys_madvise(lazy, 8 * kPage, kMadvFree) == 0);
    REQUIRE(__sys_madvise(lazy, 8 * kPage, kMadvFree) == 0);
    int fd = open(kFileDev, O_RDONLY);
    REQUIRE(fd >= 0);
    long file = map(4, 3, 0x2, fd);
    REQUIRE(file);
    for (int k = 0; k < 4; k++) ((volatile unsigned char*)file)[k * kPage] = 1;
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    REQUIRE(child > 0);
    usleep(50000);
    int pid = getpid();
    static const char* const exact[] = {"Rss:",         "Shared_Clean:", "Shared_Dirty:", "Private_Clean:",
                                        "Private_Dirty:", "Referenced:", "Anonymous:",    "LazyFree:",
                                        "Swap:"};
    for (const char* key : exact) {
        long sum = smaps_sum(pid, key), total = rollup_figure(pid, key);
        if (sum != total) printf("# %s areas %ld, rollup %ld\n", key, sum, total);
        CHECK(sum == total);
    }
    // Each area's proportional figures are cut to whole kB on their own.
    static char line[64];
    long areas = 0;
    snprintf(line, sizeof(line), "/proc/%d/maps", pid);
    if (utest_read_file(line, text, sizeof(text)) > 0)
        for (const char* p = text; (p = strchr(p, '\n')); p++) areas++;
    static const char* const proportional[] = {"Pss:", "SwapPss:"};
    for (const char* key : proportional) {
        long sum = smaps_sum(pid, key), total = rollup_figure(pid, key);
        if (sum > total || total - sum > areas) printf("# %s areas %ld, rollup %ld\n", key, sum, total);
        CHECK(sum <= total && total - sum <= areas);
    }
    long pss = rollup_figure(pid, "Pss:");
    long parts = rollup_figure(pid, "Pss_Anon:") + rollup_figure(pid, "Pss_File:") + rollup_figure(pid, "Pss_Shmem:");
    CHECK(parts <= pss && pss - parts <= 2);
    long rss = rollup_figure(pid, "Rss:"), anon = rollup_figure(pid, "Anonymous:");
    long vm_rss = status_figure(pid, "VmRSS:"), rss_anon = status_figure(pid, "RssAnon:");
    long rss_file = status_figure(pid, "RssFile:"), rss_shmem = status_figure(pid, "RssShmem:");
    long swap = rollup_figure(pid, "Swap:"), vm_swap = status_figure(pid, "VmSwap:");
    printf("# rollup Rss %ld Anonymous %ld Swap %ld; status VmRSS %ld RssAnon %ld RssFile %ld RssShmem %ld "
           "VmSwap %ld\n",
           rss, anon, swap, vm_rss, rss_anon, rss_file, rss_shmem, vm_swap);
    CHECK(rss == vm_rss);
    CHECK(anon == rss_anon);
    CHECK(rss - anon == rss_file + rss_shmem);
    CHECK(swap == vm_swap);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fd);
}

// A System V segment of four written pages paged out through its attach:
// its area shows the 16 kB as swap, and the rollup's Swap grows by as much.
UTEST(swap_smaps, paged_out_system_v_segment_is_swap) {
    swap_on();
    constexpr unsigned long n = 4;
    int id = (int)__sys_shmget(0, n * kPage, 01000 | 0600);
    REQUIRE(id >= 0);
    long at = __sys_shmat(id, 0, 0);
    REQUIRE(at > 0 || at < -4095);
    touch(at, n);
    long swap0 = rollup_figure(getpid(), "Swap:");
    REQUIRE(page_out(at, n));
    area_figures f = area_of(getpid(), at);
    long swap1 = rollup_figure(getpid(), "Swap:");
    print_area("segment, paged out", f);
    printf("# rollup Swap %ld -> %ld\n", swap0, swap1);
    CHECK(f.rss == 0 && f.swap == 16);
    CHECK(swap1 - swap0 == 16);
    __sys_shmdt(at);
    __sys_shmctl(id, 0 /* remove */, 0);
}

namespace {

long long now_us() {
    timespec t;
    clock_gettime(1 /* monotonic */, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

// A long rollup gives way to a writer of the same address space: while
// the parent sums the child's 8000 areas of 16 pages again and again, the
// child maps and unmaps a page every millisecond; none of those waits for
// a whole walk, only for the area being summed.
UTEST(swap_smaps, long_rollup_lets_a_writer_in) {
    swap_on();
    constexpr int kAreas = 8000, kPages = 16;
    // [0] the child is ready, [1] stop, [2] its longest map and unmap in
    // microseconds, [3] how many it made.
    volatile long* shared = (volatile long*)map(1, 3, 0x21 /* shared anonymous */, -1);
    REQUIRE(shared);
    for (int k = 0; k < 4; k++) shared[k] = 0;
    pid_t child = fork();
    if (child == 0) {
        // Areas of alternating protection do not merge.
        long base = map(kAreas * kPages, 0 /* none: not charged */, 0x22, -1);
        if (!base) _exit(1);
        for (int k = 0; k < kAreas; k += 2) __sys_mprotect(base + k * kPages * kPage, kPages * kPage, 1);
        shared[0] = 1;
        while (!shared[1]) {
            usleep(1000);
            long long t0 = now_us();
            long p = map(1, 3, 0x22, -1);
            if (p) __sys_munmap(p, kPage);
            long took = (long)(now_us() - t0);
            if (took > shared[2]) shared[2] = took;
            shared[3] = shared[3] + 1;
        }
        _exit(0);
    }
    REQUIRE(child > 0);
    for (long long end = utest_now_ms() + 10000; !shared[0] && utest_now_ms() < end;) usleep(10000);
    REQUIRE(shared[0]);
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/smaps_rollup", child);
    long shortest = -1;
    for (int round = 0; round < 20; round++) {
        long long t0 = now_us();
        long n = utest_read_file(path, text, sizeof(text));
        long took = (long)(now_us() - t0);
        CHECK(n > 0 && strstr(text, "[rollup]") && strstr(text, "Rss:"));
        if (shortest < 0 || took < shortest) shortest = took;
    }
    shared[1] = 1;
    int status = -1;
    waitpid(child, &status, 0);
    printf("# shortest rollup %ld us; longest map and unmap of %ld: %ld us\n", shortest, (long)shared[3],
           (long)shared[2]);
    CHECK(status == 0);
    CHECK(shared[3] > 0);
    CHECK(shared[2] * 4 < shortest);
    __sys_munmap((long)shared, kPage);
}
