// The machine's memory and interrupt figures as a program sees them:
// /proc/meminfo from the kernel's counters (agreeing with /proc/vmstat and
// moving as files are made and mapped), `free` from the same figures, the
// interrupt total of /proc/stat, and figures that come back after work that
// undoes itself (commit charge, locked and pinned memory, mappings, slab
// objects).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtnl_msg.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;

char text[16384];

// The number after `name` in a file of "name value" lines, or -1.
long long figure(const char* path, const char* name) {
    if (utest_read_file(path, text, sizeof(text)) < 0) return -1;
    size_t n = strlen(name);
    for (char* l = text; *l;) {
        if (!strncmp(l, name, n) && (l[n] == ' ' || l[n] == ':')) return strtoll(l + n + 1 + (l[n] == ':'), nullptr, 10);
        char* end = strchr(l, '\n');
        if (!end) break;
        l = end + 1;
    }
    return -1;
}

long long meminfo(const char* name) { return figure("/proc/meminfo", name); }
long long vmstat_kb(const char* name) {
    long long v = figure("/proc/vmstat", name);
    return v < 0 ? v : v * 4;
}

struct pair {
    const char* meminfo;
    const char* vmstat;
    bool pages;  // the vmstat figure is in pages (else kB)
};

// The figures of meminfo that are counters of vmstat.
const pair same[] = {
    {"Shmem", "nr_shmem", true},         {"Mapped", "nr_mapped", true},
    {"SwapCached", "nr_swapcached", true}, {"Writeback", "nr_writeback", true},
    {"AnonPages", "nr_anon_pages", true}, {"KernelStack", "nr_kernel_stack", false},
    {"VmallocUsed", "nr_vmalloc", true},  {"PageTables", "nr_page_table_pages", true},
    {"Dirty", "nr_dirty", true},
};

// All figures agree in one of a few tries (they move between the reads).
bool figures_agree(bool report) {
    for (const pair& p : same) {
        long long m = meminfo(p.meminfo), v = figure("/proc/vmstat", p.vmstat);
        if (p.pages && v >= 0) v *= 4;
        if (m != v || m < 0) {
            if (report) printf("# %s %lld kB, %s %lld kB\n", p.meminfo, m, p.vmstat, v);
            return false;
        }
    }
    long long cached = meminfo("Cached");
    long long file = vmstat_kb("nr_file_pages") - vmstat_kb("nr_swapcached");
    if (cached != (file < 0 ? 0 : file)) {
        if (report) printf("# Cached %lld kB, file pages less swap cache %lld kB\n", cached, file);
        return false;
    }
    return true;
}

}  // namespace

UTEST(memstats, meminfo_agrees_with_vmstat) {
    bool ok = false;
    for (int i = 0; i < 5 && !ok; i++) ok = figures_agree(i == 4);
    CHECK(ok);
    CHECK(meminfo("KernelStack") > 0);
    CHECK(meminfo("VmallocUsed") > 0);
    CHECK(figure("/proc/vmstat", "nr_memmap_boot_pages") > 0);
}

// A tmpfs file is cached shared memory; mapping it counts it as mapped.
UTEST(memstats, figures_move_with_files_and_mappings) {
    long long shmem0 = meminfo("Shmem"), cached0 = meminfo("Cached"), mapped0 = meminfo("Mapped");
    char path[128];
    snprintf(path, sizeof(path), "%s/mem-figures", utest_scratch_dir());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(fd >= 0);
    static char block[64 * 1024];
    memset(block, 'm', sizeof(block));
    REQUIRE(write(fd, block, sizeof(block)) == (long)sizeof(block));
    long long shmem1 = meminfo("Shmem"), cached1 = meminfo("Cached");
    CHECK(shmem1 - shmem0 >= 64);
    CHECK(cached1 - cached0 >= 64);
    long a = __sys_mmap(nullptr, sizeof(block), 1, 0x01, fd, 0);
    REQUIRE((unsigned long)a < (unsigned long)-4095);
    for (unsigned long off = 0; off < sizeof(block); off += kPage) (void)*(volatile char*)(a + off);
    long long mapped1 = meminfo("Mapped");
    CHECK(mapped1 - mapped0 >= 64);
    __sys_munmap(a, sizeof(block));
    CHECK(meminfo("Mapped") <= mapped1 - 64);
    close(fd);
    unlink(path);
    CHECK(meminfo("Shmem") <= shmem1 - 64);
}

// Committed memory follows private writable mappings; the limit is the
// overcommit policy's.
UTEST(memstats, commit_figures_follow_the_policy) {
    long long before = meminfo("Committed_AS");
    long a = __sys_mmap(nullptr, 1 << 20, 3, 0x22, -1, 0);
    REQUIRE((unsigned long)a < (unsigned long)-4095);
    CHECK(meminfo("Committed_AS") - before >= 1024);
    __sys_munmap(a, 1 << 20);
    char ratio_text[32];
    REQUIRE(utest_read_file("/proc/sys/vm/overcommit_ratio", ratio_text, sizeof(ratio_text)) > 0);
    long long ratio = strtoll(ratio_text, nullptr, 10);
    long long total_pages = meminfo("MemTotal") / 4, swap = meminfo("SwapTotal");
    CHECK(meminfo("CommitLimit") == total_pages * ratio / 100 * 4 + swap);
}

// `free` shows the shared and cached figures of the counters.
UTEST(memstats, free_agrees_with_vmstat) {
    bool ok = false;
    for (int tries = 0; tries < 5 && !ok; tries++) {
        int p[2];
        REQUIRE(pipe(p) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            char* argv[] = {(char*)"free", (char*)"-k", nullptr};
            execve("/bin/free", argv, nullptr);
            _exit(127);
        }
        close(p[1]);
        char out[512] = {};
        long n = 0, r;
        while ((r = read(p[0], out + n, sizeof(out) - 1 - n)) > 0) n += r;
        close(p[0]);
        waitpid(pid, nullptr, 0);
        char* mem = strstr(out, "Mem:");
        REQUIRE(mem);
        long long v[6];
        char* q = mem + 4;
        for (long long& x : v) x = strtoll(q, &q, 10);
        long long shared = vmstat_kb("nr_shmem");
        long long cache = vmstat_kb("nr_file_pages") - vmstat_kb("nr_swapcached") + vmstat_kb("nr_slab_reclaimable");
        ok = v[3] == shared && v[4] == cache;
        if (!ok && tries == 4) printf("# free: shared %lld cache %lld; vmstat %lld %lld\n", v[3], v[4], shared, cache);
    }
    CHECK(ok);
}

// The interrupt total of /proc/stat counts the timer's interrupts too
// (the LOC line of /proc/interrupts), not only the numbered lines.
UTEST(memstats, interrupt_total_includes_the_timer) {
    long long loc = figure("/proc/interrupts", "LOC");
    if (loc < 0) {
        // The label is right-aligned: find it anywhere in a line.
        utest_read_file("/proc/interrupts", text, sizeof(text));
        char* l = strstr(text, "LOC:");
        loc = l ? strtoll(l + 4, nullptr, 10) : -1;
    }
    REQUIRE(loc > 0);
    REQUIRE(utest_read_file("/proc/stat", text, sizeof(text)) > 0);
    char* intr = strstr(text, "\nintr ");
    REQUIRE(intr);
    char* q = intr + 6;
    long long total = strtoll(q, &q, 10), numbered = 0;
    while (*q == ' ') numbered += strtoll(q, &q, 10);
    CHECK(total >= numbered + loc);
}

namespace {

// ---- accounting that comes back ----

constexpr int kRW = 3, kPrivAnon = 0x22, kSharedAnon = 0x21, kFixedMap = 0x10;
constexpr unsigned long kMayMove = 1, kFixedMove = 2, kDontUnmap = 4;

bool bad(long r) { return (unsigned long)r >= (unsigned long)-4095; }
long map_pages(int pages, int flags = kPrivAnon, long at = 0) {
    long a = __sys_mmap(at, pages * kPage, kRW, flags | (at ? kFixedMap : 0), -1, 0);
    return bad(a) ? 0 : a;
}
void touch(long a, int pages) {
    for (int i = 0; i < pages; i++) *(volatile char*)(a + i * kPage) = 1;
}
// A free range of that many pages: mapped, then given back.
long free_range(int pages) {
    long a = map_pages(pages);
    if (a) __sys_munmap(a, pages * kPage);
    return a;
}
// A moving mremap to a fresh range; false when it failed.
bool move_to(long from, int old_pages, int new_pages, unsigned long extra = 0, long* to_out = nullptr) {
    long to = free_range(new_pages);
    long r = __sys_mremap(from, old_pages * kPage, new_pages * kPage, kMayMove | kFixedMove | extra, to);
    if (to_out) *to_out = to;
    return !bad(r) && r == to;
}

// Each sequence undoes itself: 0, or the step that failed.
int seq_map_unmap() {
    long a = map_pages(16);
    if (!a) return 1;
    touch(a, 16);
    return __sys_munmap(a, 16 * kPage) ? 2 : 0;
}
int seq_shrink_in_place() {
    long a = map_pages(16);
    if (!a) return 1;
    touch(a, 16);
    if (__sys_mremap(a, 16 * kPage, 8 * kPage, 0, 0) != a) return 2;
    return __sys_munmap(a, 8 * kPage) ? 3 : 0;
}
int seq_grow_in_place() {
    long a = map_pages(16);
    if (!a) return 1;
    __sys_munmap(a + 8 * kPage, 8 * kPage);
    touch(a, 8);
    if (__sys_mremap(a, 8 * kPage, 16 * kPage, 0, 0) != a) return 2;
    touch(a, 16);
    return __sys_munmap(a, 16 * kPage) ? 3 : 0;
}
int seq_locked_in_place() {
    long a = map_pages(8);
    if (!a) return 1;
    __sys_munmap(a + 2 * kPage, 6 * kPage);
    if (__sys_mlock(a, 2 * kPage)) return 2;
    // Grown behind the locked area, then shrunk back past it.
    if (__sys_mremap(a, 2 * kPage, 4 * kPage, 0, 0) != a) return 3;
    if (__sys_mremap(a, 4 * kPage, kPage, 0, 0) != a) return 4;
    return __sys_munmap(a, 4 * kPage) ? 5 : 0;
}
int moved(int old_pages, int new_pages, int flags, unsigned long extra = 0, bool locked = false) {
    long a = map_pages(old_pages, flags);
    if (!a) return 1;
    touch(a, old_pages);
    if (locked && __sys_mlock(a, old_pages * kPage)) return 2;
    long to = 0;
    if (!move_to(a, old_pages, new_pages, extra, &to)) {
        __sys_munmap(a, old_pages * kPage);
        return 3;
    }
    touch(to, new_pages);
    if (__sys_munmap(to, new_pages * kPage)) return 4;
    // Don't-unmap leaves the old range, empty.
    if ((extra & kDontUnmap) && __sys_munmap(a, old_pages * kPage)) return 5;
    return 0;
}
int seq_move_grown() { return moved(8, 16, kPrivAnon); }
int seq_move_shrunk() { return moved(16, 8, kPrivAnon); }
int seq_move_same() { return moved(8, 8, kPrivAnon); }
int seq_move_dont_unmap() { return moved(8, 8, kPrivAnon, kDontUnmap); }
int seq_move_shared_shrunk() { return moved(16, 8, kSharedAnon); }
int seq_move_locked_grown() { return moved(2, 4, kPrivAnon, 0, true); }
int seq_move_locked_shrunk() { return moved(4, 2, kPrivAnon, 0, true); }
int seq_move_locked_dont_unmap() { return moved(2, 2, kPrivAnon, kDontUnmap, true); }
int seq_move_part_shrunk() {
    // The moved range is the middle of an area: pieces stay on both sides.
    long a = map_pages(16);
    if (!a) return 1;
    touch(a, 16);
    long to = 0;
    if (!move_to(a + 4 * kPage, 8, 4, 0, &to)) return 2;
    if (__sys_munmap(to, 4 * kPage) || __sys_munmap(a, 16 * kPage)) return 3;
    return 0;
}
int seq_mlock_munlock() {
    long a = map_pages(4);
    if (!a) return 1;
    if (__sys_mlock(a, 4 * kPage)) return 2;
    if (__sys_munlock(a + kPage, 2 * kPage)) return 3;
    if (__sys_munlock(a, 4 * kPage)) return 4;
    return __sys_munmap(a, 4 * kPage) ? 5 : 0;
}
int seq_mlock_unmap() {
    long a = map_pages(4);
    if (!a) return 1;
    if (__sys_mlock(a, 4 * kPage)) return 2;
    return __sys_munmap(a + kPage, kPage) || __sys_munmap(a, 4 * kPage) ? 3 : 0;
}
int seq_mlock_on_fault() {
    long a = map_pages(4);
    if (!a) return 1;
    if (__sys_mlock2(a, 4 * kPage, 1)) return 2;
    touch(a, 2);
    return __sys_munmap(a, 4 * kPage) ? 3 : 0;
}
int seq_mprotect_split() {
    long a = map_pages(16);
    if (!a) return 1;
    touch(a, 16);
    if (__sys_mprotect(a + 4 * kPage, 4 * kPage, 1)) return 2;
    if (__sys_mprotect(a + 10 * kPage, 2 * kPage, 0)) return 3;
    if (__sys_mprotect(a, 16 * kPage, kRW)) return 4;
    return __sys_munmap(a, 16 * kPage) ? 5 : 0;
}
int seq_mprotect_pieces_unmapped() {
    long a = map_pages(16);
    if (!a) return 1;
    if (__sys_mprotect(a + 4 * kPage, 4 * kPage, 1)) return 2;
    for (int i = 0; i < 16; i += 4)
        if (__sys_munmap(a + i * kPage, 4 * kPage)) return 3;
    return 0;
}
int seq_fork_exit() {
    long a = map_pages(8);
    if (!a) return 1;
    touch(a, 8);
    pid_t pid = fork();
    if (pid == 0) {
        touch(a, 8);
        _exit(0);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || st) return 2;
    return __sys_munmap(a, 8 * kPage) ? 3 : 0;
}
int seq_shm_attach_detach() {
    long id = __sys_shmget(0, 8 * kPage, 01000 | 0600);
    if (id < 0) return 1;
    long a = __sys_shmat(id, 0, 0);
    if (bad(a)) return 2;
    touch(a, 8);
    if (__sys_shmdt(a)) return 3;
    return __sys_shmctl(id, 0, 0) ? 4 : 0;  // IPC_RMID
}

// The user-reachable pinning: process_vm_readv pins the remote pages for
// the copy (here this process's own).
int seq_pinned_copy() {
    long a = map_pages(8), b = map_pages(8);
    if (!a || !b) return 1;
    touch(a, 8);
    struct {
        long base;
        unsigned long len;
    } local = {b, 8 * kPage}, remote = {a, 8 * kPage};
    long r = __sys_process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    __sys_munmap(a, 8 * kPage);
    __sys_munmap(b, 8 * kPage);
    return r == (long)(8 * kPage) ? 0 : 2;
}

// A routing dump of one family's routes on a socket of its own.
int route_dump(int family) {
    int fd = rtnl::open_socket();
    if (fd < 0) return 1;
    rtnl::req r(26, rtnl::NLM_F_DUMP, 12);  // RTM_GETROUTE
    *(unsigned char*)r.fixed() = (unsigned char)family;
    int n = rtnl::dump(fd, r, [](const rtnl::nlmsghdr*) {});
    close(fd);
    return n < 0 ? 2 : 0;
}
int seq_ipv6_route_dump() { return route_dump(10); }
int seq_all_families_route_dump() { return route_dump(0); }

struct sequence {
    const char* name;
    int (*run)();
};
const sequence kSequences[] = {
    {"mmap and munmap", seq_map_unmap},
    {"mremap shrunk in place", seq_shrink_in_place},
    {"mremap grown in place", seq_grow_in_place},
    {"mremap moved and grown", seq_move_grown},
    {"mremap moved and shrunk", seq_move_shrunk},
    {"mremap moved", seq_move_same},
    {"mremap moved, old range kept", seq_move_dont_unmap},
    {"mremap of shared memory moved and shrunk", seq_move_shared_shrunk},
    {"mremap of the middle moved and shrunk", seq_move_part_shrunk},
    {"mremap locked, grown and shrunk in place", seq_locked_in_place},
    {"mremap locked, moved and grown", seq_move_locked_grown},
    {"mremap locked, moved and shrunk", seq_move_locked_shrunk},
    {"mremap locked, moved, old range kept", seq_move_locked_dont_unmap},
    {"mlock and munlock", seq_mlock_munlock},
    {"mlock and munmap", seq_mlock_unmap},
    {"mlock on fault", seq_mlock_on_fault},
    {"mprotect splits and merges", seq_mprotect_split},
    {"mprotect pieces unmapped", seq_mprotect_pieces_unmapped},
    {"fork and exit", seq_fork_exit},
    {"shm attach and detach", seq_shm_attach_detach},
    {"process_vm_readv pins and unpins", seq_pinned_copy},
    {"IPv6 route dump", seq_ipv6_route_dump},
    {"route dump of every family", seq_all_families_route_dump},
};
constexpr int kRounds = 20;

struct figures {
    long long committed, locked, pinned;
    int maps;
};
figures current_figures() {
    figures f;
    f.committed = meminfo("Committed_AS");
    f.locked = figure("/proc/self/status", "VmLck");
    f.pinned = figure("/proc/self/status", "VmPin");
    f.maps = 0;
    long n = utest_read_file("/proc/self/maps", text, sizeof(text));
    for (long i = 0; i < n; i++) f.maps += text[i] == '\n';
    return f;
}

// Objects in use of every slab cache.
constexpr int kCaches = 256;
struct slab_counts {
    char name[kCaches][48];
    long objects[kCaches];
    int n;
};
void read_slabs(slab_counts* c) {
    c->n = 0;
    DIR* d = opendir("/sys/kernel/slab");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || c->n == kCaches) continue;
        char path[128], buf[32];
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objects", e->d_name);
        if (utest_read_file(path, buf, sizeof(buf)) <= 0) continue;
        snprintf(c->name[c->n], sizeof(c->name[0]), "%s", e->d_name);
        c->objects[c->n++] = strtol(buf, nullptr, 10);
    }
    closedir(d);
}
// The caches that other work moves (the reads of /proc and /sys, the
// timer and the console) may differ by this many objects; a leak of one
// per round of the table is kRounds objects or more.
constexpr long kSlabSlack = 12;
int slab_changes(const slab_counts& a, const slab_counts& b, unsigned uid, bool report) {
    int changed = 0;
    for (int i = 0; i < b.n; i++)
        for (int j = 0; j < a.n; j++) {
            if (strcmp(a.name[j], b.name[i])) continue;
            long d = b.objects[i] - a.objects[j];
            if (d > kSlabSlack || d < -kSlabSlack) {
                changed++;
                if (report) printf("# uid %u: slab cache %s: %ld objects, then %ld\n", uid, a.name[j], a.objects[j],
                                   b.objects[i]);
            }
        }
    return changed;
}

// Runs the table in this process: the number of figures that did not
// come back.
int table_leaves_figures_as_they_were() {
    int faults = 0;
    for (const sequence& s : kSequences) {
        int warm = s.run();  // the first use of each path sets up what stays
        figures f0 = current_figures();
        int failed_step = warm;
        for (int i = 0; i < kRounds && !failed_step; i++) failed_step = s.run();
        figures f1 = current_figures();
        if (failed_step) {
            printf("# uid %d: %s: step %d failed\n", (int)getuid(), s.name, failed_step);
            faults++;
        }
        if (f1.committed != f0.committed || f1.locked != f0.locked || f1.pinned != f0.pinned || f1.maps != f0.maps) {
            printf("# uid %d: %s x%d: Committed_AS %lld -> %lld kB, VmLck %lld -> %lld kB, VmPin %lld -> %lld kB, "
                   "maps %d -> %d\n",
                   (int)getuid(), s.name, kRounds, f0.committed, f1.committed, f0.locked, f1.locked, f0.pinned,
                   f1.pinned, f0.maps, f1.maps);
            faults++;
        }
    }
    return faults;
}

}  // namespace

// Sequences that undo themselves leave the commit charge, the locked and
// pinned figures, the mapping count and every slab cache's objects as they
// found them, as root and as uid 65534.
UTEST(memstats, undone_sequences_leave_the_figures_as_they_were) {
    static const unsigned kUids[] = {0, 65534};
    static slab_counts before, after;
    // The slab figures are root's to read: the caller reads them around
    // the whole run of each user's table (twice first, so that what the
    // reading itself sets up stays out).
    seq_map_unmap();
    for (unsigned uid : kUids) {
        read_slabs(&before);
        read_slabs(&before);
        REQUIRE(before.n >= 20);
        pid_t pid = fork();
        if (pid == 0) {
            if (uid && __sys_setuid(uid)) _exit(100);
            _exit(table_leaves_figures_as_they_were());
        }
        REQUIRE(pid > 0);
        int st = 0;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# uid %u: status %#x\n", uid, st);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        // Objects freed after a grace period may still be on their way.
        int changed = 0;
        for (int tries = 0; tries < 5; tries++) {
            usleep(20000);
            read_slabs(&after);
            changed = slab_changes(before, after, uid, tries == 4);
            if (!changed) break;
        }
        CHECK(changed == 0);
    }
}

namespace {

// getrusage's record: the maximum resident set is the first counter after
// the two times, in kilobytes.
struct usage_record {
    int utime_sec, utime_usec, stime_sec, stime_usec;
    int maxrss, counters[13];
};
static_assert(sizeof(usage_record) == 72);

long maxrss_of(int who) {
    usage_record u = {};
    return __sys_getrusage(who, &u) == 0 ? u.maxrss : -1;
}

// `pages` anonymous pages, each written once, kept mapped.
bool touch_pages(unsigned long pages) {
    long p = __sys_mmap(nullptr, pages * kPage, 3, 0x22, -1, 0);
    if (p < 0 && p > -4096) return false;
    for (unsigned long k = 0; k < pages; k++) ((volatile char*)p)[k * kPage] = 1;
    return true;
}

char rusage_stack[16384];
volatile long thread_maxrss = -2;
int report_thread_maxrss(void*) {
    thread_maxrss = maxrss_of(1);
    return 0;
}

}  // namespace

// The maximum resident set a live process reads of itself (who 0) and of
// a thread (who 1) is at least what it holds resident now: 1024 pages
// written are 4096 kB.  Its dead children's (who -1) is at least what the
// largest of them held: one that wrote 2048 pages, 8192 kB.
UTEST(memstats, maximum_resident_set_of_self_thread_and_children) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!touch_pages(1024)) _exit(2);
        // The peak only grows: read before the figure that must reach it.
        long hwm = utest_file_figure("/proc/self/status", "VmHWM:"), self = maxrss_of(0);
        if (utest_spawn_thread(report_thread_maxrss, rusage_stack + sizeof(rusage_stack)) <= 0) _exit(3);
        for (int k = 0; k < 2000 && thread_maxrss == -2; k++) usleep(1000);
        printf("# self %ld kB, thread %ld kB, VmHWM %ld kB\n", self, (long)thread_maxrss, hwm);
        _exit(self >= 4096 && self >= hwm ? (thread_maxrss >= 4096 && thread_maxrss >= hwm ? 0 : 5) : 4);
    }
    REQUIRE(pid > 0);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    pid = fork();
    if (pid == 0) _exit(touch_pages(2048) ? 0 : 2);
    REQUIRE(pid > 0);
    REQUIRE(waitpid(pid, &st, 0) == pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    long children = maxrss_of(-1);
    printf("# children %ld kB\n", children);
    CHECK(children >= 8192);
}

// wait4 of a stopped child (WUNTRACED 2) reports the maximum resident set
// of the live child, whose address space is still there: 1024 pages
// written are at least 4096 kB.
UTEST(memstats, maximum_resident_set_of_a_stopped_child) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!touch_pages(1024)) _exit(2);
        raise(SIGSTOP);
        _exit(0);
    }
    REQUIRE(pid > 0);
    int st = 0;
    usage_record u = {};
    REQUIRE(__sys_wait4(pid, &st, 2, &u) == pid);
    printf("# stopped child: %d kB\n", u.maxrss);
    CHECK(WIFSTOPPED(st));
    CHECK(u.maxrss >= 4096);
    kill(pid, SIGKILL);
    REQUIRE(waitpid(pid, &st, 0) == pid);
}

namespace {

// mlockall's flags: current 0x2000, future 0x4000, on fault 0x8000.
constexpr long kMclCurrent = 0x2000, kMclFuture = 0x4000, kMclOnFault = 0x8000;
constexpr unsigned long kLockPages = 64;  // 256 kB

long vm_locked_kb() { return utest_file_figure("/proc/self/status", "VmLck:"); }

// Resident pages of [p, p + pages) by mincore, or -1.
long resident(long p, unsigned long pages) {
    static unsigned char vec[kLockPages];
    if (__sys_mincore(p, pages * kPage, vec) != 0) return -1;
    long n = 0;
    for (unsigned long k = 0; k < pages; k++) n += vec[k] & 1;
    return n;
}

// Runs one row in a child of its own (its settings stay there); the row
// holds when the child exits with 0.
template <class Row>
void run_row_in_child(const Row& r, int (*run)(const Row&)) {
    pid_t pid = fork();
    if (pid == 0) _exit(run(r));
    REQUIRE(pid > 0);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# %s: status %#x\n", r.name, st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// One mlockall in a child of its own: an area mapped before and one after
// the call; VmLck and the residency of both areas (never written) read
// back, then munlockall gives VmLck 0 again.
struct mlockall_row {
    const char* name;
    long flags, result;
    bool before_locked, after_locked;  // each area counted in VmLck
    long before_resident, after_resident;
};

int run_mlockall_row(const mlockall_row& r) {
    long before = __sys_mmap(nullptr, kLockPages * kPage, 3, 0x22, -1, 0);
    if (before < 0 && before > -4096) return 2;
    long lck0 = vm_locked_kb();
    long ret = __sys_mlockall(r.flags);
    long after = __sys_mmap(nullptr, kLockPages * kPage, 3, 0x22, -1, 0);
    if (after < 0 && after > -4096) return 3;
    // VmLck counts every locked area of the process: the rows read the
    // growth the second area brought and the first area's own residency.
    long lck_with_after = vm_locked_kb();
    __sys_munmap(after, kLockPages * kPage);
    long lck_without_after = vm_locked_kb();
    long res_before = resident(before, kLockPages), res_after = -1;
    after = __sys_mmap(nullptr, kLockPages * kPage, 3, 0x22, -1, 0);
    res_after = resident(after, kLockPages);
    long grown_by_after = lck_with_after - lck_without_after;
    bool ok = ret == r.result && lck0 == 0 && grown_by_after == (r.after_locked ? 256 : 0) &&
              res_before == r.before_resident && res_after == r.after_resident &&
              (r.before_locked ? lck_without_after >= 256 : lck_without_after == 0);
    __sys_munlockall();
    long lck_end = vm_locked_kb();
    printf("# %s: %ld, VmLck %ld kB, %ld kB with the later area (%ld kB after munlockall), resident %ld and %ld\n",
           r.name, ret, lck_without_after, lck_with_after, lck_end, res_before, res_after);
    return ok && lck_end == 0 ? 0 : 4;
}

}  // namespace

// mlockall with each flag set as programs pass it, and the flag words it
// refuses (-22: none, on fault alone, any bit outside 0xe000) with nothing
// locked.  Current locks and populates what is mapped; future locks (and
// populates) what is mapped later; on fault locks without populating.
UTEST(memstats, mlockall_flags_lock_what_they_name) {
    const mlockall_row rows[] = {
        {"current", kMclCurrent, 0, true, false, 64, 0},
        {"future", kMclFuture, 0, false, true, 0, 64},
        {"current and future", kMclCurrent | kMclFuture, 0, true, true, 64, 64},
        {"current on fault", kMclCurrent | kMclOnFault, 0, true, false, 0, 0},
        {"future on fault", kMclFuture | kMclOnFault, 0, false, true, 0, 0},
        {"all three", kMclCurrent | kMclFuture | kMclOnFault, 0, true, true, 0, 0},
        {"none", 0, -22, false, false, 0, 0},
        {"on fault alone", kMclOnFault, -22, false, false, 0, 0},
        {"bit 0", 1, -22, false, false, 0, 0},
        {"bit 1", 2, -22, false, false, 0, 0},
        {"bit 2", 4, -22, false, false, 0, 0},
        {"current with bit 0", kMclCurrent | 1, -22, false, false, 0, 0},
        {"bit 16", 0x10000, -22, false, false, 0, 0},
        {"all bits", -1, -22, false, false, 0, 0},
    };
    for (const mlockall_row& r : rows) run_row_in_child(r, run_mlockall_row);
}

namespace {

// One mlockall under a locked-memory limit (set while still root), made
// as uid 65534 (or as root), then `map_pages` mapped anonymously (or
// added to the heap with brk): the call's result, the mapping's, and the
// growth of VmLck and residency it brought.
struct limited_row {
    const char* name;
    unsigned uid;
    unsigned long limit;  // bytes
    long flags, result;
    unsigned long map_pages;
    bool by_brk;
    long map_result;     // 0 mapped, else the error
    long grown_kb, grown_resident;
};

int run_limited_row(const limited_row& r) {
    unsigned long lim[2] = {r.limit, r.limit};
    if (__sys_setrlimit(8, lim) != 0) return 2;  // RLIMIT_MEMLOCK
    if (r.uid && __sys_setuid(r.uid) != 0) return 3;
    long ret = __sys_mlockall(r.flags);
    long lck0 = vm_locked_kb(), mapped = 0, grown = 0, res = 0, at = 0;
    if (r.map_pages) {
        if (r.by_brk) {
            at = (__sys_brk(0) + kPage - 1) & ~(kPage - 1);
            long end = __sys_brk(at + r.map_pages * kPage);
            mapped = end == at + (long)(r.map_pages * kPage) ? 0 : -11;
        } else {
            at = __sys_mmap(nullptr, r.map_pages * kPage, 3, 0x22, -1, 0);
            mapped = at < 0 && at > -4096 ? at : 0;
        }
        grown = vm_locked_kb() - lck0;
        res = mapped ? 0 : resident(at, r.map_pages);
    }
    printf("# %s: %ld, then %ld; VmLck grew by %ld kB, %ld pages resident\n", r.name, ret, mapped, grown, res);
    return ret == r.result && mapped == r.map_result && grown == r.grown_kb && res == r.grown_resident ? 0 : 4;
}

}  // namespace

// mlockall against the locked-memory limit: a limit of 0 refuses valid
// flags with -1 but bad ones first with -22; current over the limit -12;
// future lets later mappings be locked (and populated) while they fit,
// and refuses one that does not with -11; future makes a heap grown by
// brk locked and populated too.
UTEST(memstats, mlockall_within_the_locked_memory_limit) {
    const limited_row rows[] = {
        {"uid 65534, limit 0, current", 65534, 0, kMclCurrent, -1, 0, false, 0, 0, 0},
        {"uid 65534, limit 0, on fault alone", 65534, 0, kMclOnFault, -22, 0, false, 0, 0, 0},
        {"uid 65534, limit 64 kB, current", 65534, 65536, kMclCurrent, -12, 0, false, 0, 0, 0},
        {"uid 65534, limit 64 kB, future, 8 pages", 65534, 65536, kMclFuture, 0, 8, false, 0, 32, 8},
        {"uid 65534, limit 64 kB, future, 32 pages", 65534, 65536, kMclFuture, 0, 32, false, -11, 0, 0},
        {"uid 65534, limit 64 kB, future on fault, 8 pages", 65534, 65536, kMclFuture | kMclOnFault, 0, 8, false, 0,
         32, 0},
        {"uid 65534, limit 64 MB, current and future, 8 pages", 65534, 64ul << 20, kMclCurrent | kMclFuture, 0, 8, false,
         0, 32, 8},
        {"root, future, heap grown by 8 pages", 0, 64ul << 20, kMclFuture, 0, 8, true, 0, 32, 8},
        {"uid 65534, limit 64 kB, future, heap grown by 32 pages", 65534, 65536, kMclFuture, 0, 32, true, -11, 0, 0},
    };
    for (const limited_row& r : rows) run_row_in_child(r, run_limited_row);
}
