// Mappings of files as a program sees them: the checks of a file mapping
// request, reads implying execution, and the remap_file_pages emulation.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;
constexpr int kRead = 1, kWrite = 2, kExec = 4;
constexpr int kShared = 0x01, kPrivate = 0x02, kSharedValidate = 0x03, kGrowsDown = 0x100;

bool failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

// A scratch file of `pages` pages, page n filled with 'A' + n.
int page_file(const char* name, int pages) {
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", utest_scratch_dir(), name);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    static char page[kPage];
    for (int n = 0; n < pages; n++) {
        memset(page, 'A' + n, sizeof(page));
        if (write(fd, page, sizeof(page)) != (long)sizeof(page)) return -1;
    }
    return fd;
}

// The permission text of the /proc/self/maps line that starts at addr.
bool maps_perms(unsigned long addr, char perms[5]) {
    static char text[16384];
    if (utest_read_file("/proc/self/maps", text, sizeof(text)) < 0) return false;
    for (char* l = text; *l;) {
        if (strtoul(l, nullptr, 16) == addr) {
            char* sp = strchr(l, ' ');
            if (!sp) return false;
            memcpy(perms, sp + 1, 4);
            perms[4] = 0;
            return true;
        }
        char* end = strchr(l, '\n');
        if (!end) break;
        l = end + 1;
    }
    return false;
}

}  // namespace

// Shared-validate refuses flags it does not know; plain shared drops them.
// A grows-down file mapping is refused.
UTEST(filemaps, request_flags_checked) {
    int fd = page_file("flags", 1);
    REQUIRE(fd >= 0);
    CHECK(__sys_mmap(nullptr, kPage, kRead, kSharedValidate | 0x200, fd, 0) == -EOPNOTSUPP);
    long a = __sys_mmap(nullptr, kPage, kRead, kShared | 0x200, fd, 0);
    CHECK(!failed(a));
    if (!failed(a)) __sys_munmap(a, kPage);
    CHECK(__sys_mmap(nullptr, kPage, kRead, kPrivate | kGrowsDown, fd, 0) == -EINVAL);
    CHECK(__sys_mmap(nullptr, kPage, kRead, 0x0f, fd, 0) == -EINVAL);
    close(fd);
}

// A file that is not a regular one ends at 4 GiB: a mapping beyond is an
// overflow.
UTEST(filemaps, offset_limit_of_device_files) {
    int fd = open("/dev/zero", O_RDWR);
    REQUIRE(fd >= 0);
    CHECK(__sys_mmap2(nullptr, 2 * kPage, kRead, kPrivate, fd, 0xfffff) == -EOVERFLOW);
    long a = __sys_mmap2(nullptr, kPage, kRead, kPrivate, fd, 0xffffe);
    CHECK(!failed(a));
    if (!failed(a)) __sys_munmap(a, kPage);
    close(fd);
}

// On a mount without execution a file maps for reading, but never for
// executing, not even by a later protection change.
UTEST(filemaps, no_exec_mount_refuses_executable_mappings) {
    char dir[128];
    snprintf(dir, sizeof(dir), "%s/noexec", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0);
    REQUIRE(mount("none", dir, "tmpfs", 0x8 /* noexec */, nullptr) == 0);
    char path[160];
    snprintf(path, sizeof(path), "%s/code", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0755);
    REQUIRE(fd >= 0);
    REQUIRE(write(fd, "code", 4) == 4);
    CHECK(__sys_mmap(nullptr, kPage, kRead | kExec, kPrivate, fd, 0) == -EPERM);
    long a = __sys_mmap(nullptr, kPage, kRead, kPrivate, fd, 0);
    CHECK(!failed(a));
    if (!failed(a)) {
        CHECK(__sys_mprotect(a, kPage, kRead | kExec) == -EACCES);
        __sys_munmap(a, kPage);
    }
    close(fd);
    CHECK(umount2(dir, 0) == 0);
}

// With the reads-imply-execution personality a file mapped for reading is
// executable too, as anonymous memory is.
UTEST(filemaps, reads_imply_execution_for_files) {
    int fd = page_file("rx", 1);
    REQUIRE(fd >= 0);
    REQUIRE(!failed(__sys_personality(0x400000)));
    long a = __sys_mmap(nullptr, kPage, kRead, kPrivate, fd, 0);
    REQUIRE(!failed(a));
    char perms[5];
    REQUIRE(maps_perms((unsigned long)a, perms));
    CHECK(!strcmp(perms, "r-xp"));
    __sys_munmap(a, kPage);
    close(fd);
}

// remap_file_pages remaps a shared file mapping in place at another file
// offset; a private one, or a protection argument, is refused.  Its first
// use is reported once in the kernel log.
UTEST(filemaps, remap_file_pages_on_shared_mappings) {
    int fd = page_file("remap", 3);
    REQUIRE(fd >= 0);
    long a = __sys_mmap(nullptr, 2 * kPage, kRead | kWrite, kShared, fd, 0);
    REQUIRE(!failed(a));
    char* m = (char*)a;
    CHECK(m[0] == 'A' && m[kPage] == 'B');
    CHECK(__sys_remap_file_pages(a, kPage, 0, 2, 0) == 0);
    CHECK(m[0] == 'C' && m[kPage] == 'B');
    CHECK(__sys_remap_file_pages(a, kPage, kRead, 1, 0) == -EINVAL);
    // Beyond the mapping's end the range must continue in the same file.
    CHECK(__sys_remap_file_pages(a, 4 * kPage, 0, 0, 0) == -EINVAL);
    __sys_munmap(a, 2 * kPage);
    long p = __sys_mmap(nullptr, kPage, kRead, kPrivate, fd, 0);
    REQUIRE(!failed(p));
    CHECK(__sys_remap_file_pages(p, kPage, 0, 1, 0) == -EINVAL);
    __sys_munmap(p, kPage);
    close(fd);
    static char log[65536];
    int n = klogctl(3, log, sizeof(log) - 1);
    REQUIRE(n > 0);
    log[n] = 0;
    const char* text = "uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst.";
    char* first = strstr(log, text);
    CHECK(first != nullptr);
    if (first) CHECK(strstr(first + 1, text) == nullptr);
}

// readahead needs a descriptor open for reading of a file with a page
// cache: a write-only one is a bad descriptor, a pipe an invalid one.
UTEST(filemaps, readahead_descriptor_checks) {
    int fd = page_file("ahead", 2);
    REQUIRE(fd >= 0);
    // (descriptor, padding, offset high and low words, count)
    CHECK(__sys_readahead(fd, 0, 0, 0, 2 * kPage) == 0);
    char path[128];
    snprintf(path, sizeof(path), "%s/ahead", utest_scratch_dir());
    int w = open(path, O_WRONLY);
    REQUIRE(w >= 0);
    CHECK(__sys_readahead(w, 0, 0, 0, kPage) == -EBADF);
    int p[2];
    REQUIRE(pipe(p) == 0);
    CHECK(__sys_readahead(p[0], 0, 0, 0, kPage) == -EINVAL);
    CHECK(__sys_readahead(1000, 0, 0, 0, kPage) == -EBADF);
    close(p[0]);
    close(p[1]);
    close(w);
    close(fd);
}

// A shared writable mapping of a file whose mapping notes writes (ramfs)
// maps pages read-only first: the first write through it is noticed and
// moves the file's modification time even after a read mapped the page.
UTEST(filemaps, first_write_through_a_shared_mapping_is_noticed) {
    char dir[128];
    snprintf(dir, sizeof(dir), "%s/ramfs", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0);
    REQUIRE(mount("none", dir, "ramfs", 0, nullptr) == 0);
    char path[160];
    snprintf(path, sizeof(path), "%s/shared", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    REQUIRE(fd >= 0);
    static char page[kPage];
    memset(page, 'r', sizeof(page));
    REQUIRE(write(fd, page, sizeof(page)) == (long)sizeof(page));
    long a = __sys_mmap(nullptr, kPage, kRead | kWrite, kShared, fd, 0);
    REQUIRE(!failed(a));
    volatile char* m = (volatile char*)a;
    CHECK(m[0] == 'r');  // maps the page
    struct timespec epoch[2];
    epoch[0].tv_sec = epoch[1].tv_sec = 0;
    epoch[0].tv_nsec = epoch[1].tv_nsec = 0;
    REQUIRE(__sys_utimensat_time64(-100, path, epoch, 0) == 0);
    m[1] = 'w';
    struct stat st;
    REQUIRE(fstat(fd, &st) == 0);
    CHECK(st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0);  // no longer the epoch
    __sys_munmap(a, kPage);
    close(fd);
    CHECK(umount2(dir, 0) == 0);
}

// A file that only takes appends cannot be mapped shared through a
// descriptor open for writing (the mapping would rewrite it); read-only it
// can.
UTEST(filemaps, append_only_file_refuses_a_writable_descriptor_mapping) {
    int fd = page_file("append-only", 1);
    REQUIRE(fd >= 0);
    int flags = 0x20;  // FS_APPEND_FL
    if (ioctl(fd, 0x80046602, &flags) < 0) utest_skip("no attribute flags on this file system");
    close(fd);
    char path[128];
    snprintf(path, sizeof(path), "%s/append-only", utest_scratch_dir());
    int w = open(path, O_RDWR | O_APPEND);
    REQUIRE(w >= 0);
    CHECK(__sys_mmap(nullptr, kPage, kRead, kShared, w, 0) == -EACCES);
    close(w);
    int r = open(path, O_RDONLY);
    REQUIRE(r >= 0);
    long a = __sys_mmap(nullptr, kPage, kRead, kShared, r, 0);
    CHECK(!failed(a));
    if (!failed(a)) __sys_munmap(a, kPage);
    flags = 0;
    ioctl(r, 0x80046602, &flags);
    close(r);
}

// A shared mapping of a tmpfs file made read-only by an unprivileged user
// or by root changes its entries without a kernel warning (the unmended protection
// change asked to upgrade an area that may not write, and warned), and
// read-write again it writes through to the file.
UTEST(filemaps, shared_tmpfs_mapping_made_read_only_warns_nothing) {
    char dir[128];
    snprintf(dir, sizeof(dir), "%s/shm-ro", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0);
    REQUIRE(mount("none", dir, "tmpfs", 0, nullptr) == 0);
    char path[160];
    snprintf(path, sizeof(path), "%s/shared", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0666);
    REQUIRE(fd >= 0 && __sys_fchmod(fd, 0666) == 0);
    for (int as_root = 0; as_root < 2; as_root++) {
        int pid = fork();
        if (pid == 0) {
            if (!as_root && (__sys_setgroups(0, nullptr) || __sys_setuid(65534))) _exit(100);
            int f = open(path, O_RDWR);
            if (f < 0 || ftruncate(f, 2 * kPage)) _exit(101);
            long a = __sys_mmap(nullptr, 2 * kPage, kRead | kWrite, kShared, f, 0);
            if (failed(a)) _exit(102);
            volatile char* m = (volatile char*)a;
            m[0] = 'a';
            m[kPage] = 'b';
            if (__sys_mprotect(a, 2 * kPage, kRead)) _exit(103);
            if (m[0] != 'a' || m[kPage] != 'b') _exit(104);
            if (__sys_mprotect(a, 2 * kPage, kRead | kWrite)) _exit(105);
            m[1] = 'c';
            char back[2];
            if (pread(f, back, 2, 0) != 2 || back[0] != 'a' || back[1] != 'c') _exit(106);
            _exit(0);
        }
        int st = 1;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        if (st) printf("# %s: status %#x\n", as_root ? "root" : "uid 65534", st);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    CHECK(!utest_log_contains("mm/mprotect.cpp"));
    if (utest_log_contains("mm/mprotect.cpp")) utest_print_log_lines("mprotect");
    close(fd);
    unlink(path);
    CHECK(umount2(dir, 0) == 0);
}

// Truncation, hole punching and MADV_DONTNEED race with the faults and
// reads of three other processes on one tmpfs file; once it is unlinked
// the mount's blocks are all free again and its eviction warns nothing
// (the unmended block count, changed without its lock, was left non-zero
// now and then: "WARNING: mm/shmem.cpp:713 at shmem_evict_inode", at the
// plain timing and at timing seeds 1 and 6 of seeds 0-6).
namespace {
void on_bus_error(int) {}
}  // namespace

UTEST(filemaps, tmpfs_blocks_come_back_after_truncates_race_faults) {
    constexpr unsigned long kPages = 32;
    char dir[128], path[160];
    snprintf(dir, sizeof(dir), "%s/shm-race", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0);
    REQUIRE(mount("none", dir, "tmpfs", 0, "size=1m") == 0);
    struct statfs before;
    REQUIRE(statfs(dir, &before) == 0);
    snprintf(path, sizeof(path), "%s/raced", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    REQUIRE(fd >= 0 && ftruncate(fd, kPages * kPage) == 0);
    const int warned0 = utest_log_count("WARNING: mm/shmem.cpp");
    int readers[3];
    for (int r = 0; r < 3; r++) {
        readers[r] = fork();
        if (readers[r] == 0) {
            long a = __sys_mmap(nullptr, kPages * kPage, kRead | kWrite, r < 2 ? kShared : kPrivate, fd, 0);
            if (failed(a)) _exit(1);
            // A fault past the end is a bus error: it comes again until
            // the file has grown back.
            signal(SIGBUS, on_bus_error);
            for (unsigned long k = 0;; k = (k + 7) % kPages) {
                if (r == 1) {
                    ((volatile char*)a)[k * kPage] = 'w';
                    continue;
                }
                (void)((volatile char*)a)[k * kPage];
                char c;
                if (r == 2) pread(fd, &c, 1, (long)(k * kPage));
            }
        }
        REQUIRE(readers[r] > 0);
    }
    long a = __sys_mmap(nullptr, kPages * kPage, kRead | kWrite, kShared, fd, 0);
    REQUIRE(!failed(a));
    for (long long end = utest_now_ms() + 3000; utest_now_ms() < end;) {
        for (unsigned long k = 0; k < kPages; k += 3) ((volatile char*)a)[k * kPage] = 't';
        CHECK(__sys_madvise(a, kPages * kPage, 4) == 0);  // MADV_DONTNEED
        CHECK(__sys_fallocate(fd, 0x3, 0, 4 * kPage, 0, 8 * kPage) == 0);  // punch a hole
        CHECK(ftruncate(fd, 5 * kPage) == 0);
        CHECK(ftruncate(fd, kPages * kPage) == 0);
    }
    for (int r = 0; r < 3; r++) {
        kill(readers[r], SIGKILL);
        waitpid(readers[r], nullptr, 0);
    }
    __sys_munmap(a, kPages * kPage);
    close(fd);
    CHECK(unlink(path) == 0);
    struct statfs after;
    CHECK(statfs(dir, &after) == 0 && after.f_bfree == before.f_bfree);
    const int warned = utest_log_count("WARNING: mm/shmem.cpp") - warned0;
    if (warned) utest_print_log_lines("shmem.cpp");
    CHECK(warned == 0);
    CHECK(umount2(dir, 0) == 0);
}
