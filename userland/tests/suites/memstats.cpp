// The machine's memory and interrupt figures as a program sees them:
// /proc/meminfo from the kernel's counters (agreeing with /proc/vmstat and
// moving as files are made and mapped), `free` from the same figures, and
// the interrupt total of /proc/stat.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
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
