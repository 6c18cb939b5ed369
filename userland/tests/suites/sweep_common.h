// What the boundary sweeps share: the hostile addresses they hand the
// kernel, a raw system call that answers -errno, a child with a watchdog
// for each risky batch, and the kernel values that must come through a
// sweep unchanged.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace sweep {

inline long raw_call(long n, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
    register long r0 asm("r0") = n;
    register long r3 asm("r3") = a0;
    register long r4 asm("r4") = a1;
    register long r5 asm("r5") = a2;
    register long r6 asm("r6") = a3;
    register long r7 asm("r7") = a4;
    register long r8 asm("r8") = a5;
    asm volatile("sc\n\tbns+ 1f\n\tneg 3, 3\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

// The hostile addresses.  The kernel's text is its banner (which a read
// through it would leak), its data the swappiness (which a write through
// it would show in /proc/sys/vm/swappiness).
enum hostile { h_null, h_ktext, h_kdata, h_unmapped, h_rdonly, h_count };
inline const char* hostile_name(int h) {
    static const char* const names[] = {"NULL", "kernel text", "kernel data", "range into an unmapped page",
                                        "read-only page"};
    return names[h];
}

struct addresses {
    unsigned long ktext, kdata;
    unsigned char* edge;     // a page whose successor is unmapped
    unsigned char* rdonly;   // a read-only page of canary bytes
};
// Zeros: what the kernel reads there is an empty, well-formed request.
constexpr unsigned char kCanary = 0;
constexpr long kPage = 4096;

// The address a hostile kind names: the unmapped range starts at the last
// byte of a mapped page (a non-NUL byte, so that a string runs on into
// the hole).
inline unsigned long hostile_address(const addresses& a, int h) {
    a.edge[kPage - 1] = 'a';  // an earlier call may have written there
    switch (h) {
    case h_ktext: return a.ktext;
    case h_kdata: return a.kdata;
    case h_unmapped: return (unsigned long)(a.edge + kPage - 1);
    case h_rdonly: return (unsigned long)a.rdonly;
    default: return 0;
    }
}

// A symbol's address from the image's own symbol list on the ramdisk
// ("address type name" lines), or 0.
inline unsigned long listed_kernel_symbol(const char* name) {
    static char buf[4096];
    if (utest_read_file("/test/kernel_symbols.txt", buf, sizeof(buf)) <= 0) return 0;
    size_t n = strlen(name);
    for (char* line = buf; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        char* sp = strrchr(line, ' ');
        if (sp && !strncmp(sp + 1, name, n) && sp[1 + n] == 0) return strtoul(line, nullptr, 16);
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

// A symbol's address: from the image's own list, else from /proc/kallsyms
// (read as root), else fallback.
inline unsigned long kernel_symbol(const char* name, unsigned long fallback) {
    if (unsigned long v = listed_kernel_symbol(name)) return v;
    static char buf[1 << 20];
    if (utest_read_file("/proc/kallsyms", buf, sizeof(buf)) <= 0) return fallback;
    size_t n = strlen(name);
    for (char* line = buf; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        char* sp = strrchr(line, ' ');
        if (sp && !strncmp(sp + 1, name, n) && sp[1 + n] == 0) {
            unsigned long v = strtoul(line, nullptr, 16);
            if (v) return v;
        }
        if (!end) break;
        line = end + 1;
    }
    return fallback;
}

// Whether the page after the edge page is still a hole.
inline bool hole_unmapped(const addresses& a);

inline void* map_pages(long pages, int prot) {
    long p = __sys_mmap2(0, pages * kPage, prot, 0x22 /* MAP_PRIVATE|MAP_ANONYMOUS */, -1, 0);
    return p < 0 && p > -4096 ? nullptr : (void*)p;
}

// Maps the edge and read-only pages; the kernel addresses come from the
// set-up's reading of the symbol table.  The edge page sits below a hole
// that nothing else maps into (mappings are made top-down, far above).
constexpr unsigned long kEdge = 0x5ffff000;
inline bool map_addresses(addresses& a, unsigned long ktext, unsigned long kdata) {
    a.ktext = ktext;
    a.kdata = kdata;
    if (a.edge) return hole_unmapped(a);  // mapped by an earlier sweep of this process
    long e = __sys_mmap2(kEdge, kPage, 3, 0x100022 /* MAP_FIXED_NOREPLACE|MAP_PRIVATE|MAP_ANONYMOUS */, -1, 0);
    a.edge = e == (long)kEdge ? (unsigned char*)e : nullptr;
    a.rdonly = (unsigned char*)map_pages(1, 3);
    if (!a.edge || !a.rdonly) return false;
    memset(a.edge, 'a', kPage);
    memset(a.rdonly, kCanary, kPage);
    return __sys_mprotect((long)a.rdonly, kPage, 1) == 0 && hole_unmapped(a);
}

inline bool hole_unmapped(const addresses& a) {
    unsigned char v;
    return __sys_mincore((long)(a.edge + kPage), kPage, (long)&v) == -12;
}

inline bool rdonly_intact(const addresses& a) {
    for (long i = 0; i < kPage; i++)
        if (a.rdonly[i] != kCanary) return false;
    return true;
}

// Kernel values seen from /proc and /sys that a sweep must leave as they
// were: the swappiness (the data address), the banner (near the text
// address) and a sample of sysctls.
constexpr const char* kWatched[] = {
    "/proc/sys/vm/swappiness",      "/proc/version",
    "/proc/sys/kernel/hostname",    "/proc/sys/kernel/domainname",
    "/proc/sys/vm/overcommit_memory", "/proc/sys/kernel/printk",
    "/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/core/somaxconn",
    "/proc/sys/kernel/pid_max",     "/proc/sys/fs/file-max",
};
constexpr int kWatchedCount = (int)(sizeof(kWatched) / sizeof(kWatched[0]));
struct kernel_values {
    char text[kWatchedCount][160];
};
inline void read_values(kernel_values& v) {
    for (int i = 0; i < kWatchedCount; i++)
        if (utest_read_file(kWatched[i], v.text[i], sizeof(v.text[i])) < 0) strcpy(v.text[i], "(unreadable)");
}
inline bool values_unchanged(const kernel_values& before) {
    kernel_values now;
    read_values(now);
    bool same = true;
    for (int i = 0; i < kWatchedCount; i++)
        if (strcmp(before.text[i], now.text[i])) {
            printf("# %s changed from \"%.60s\" to \"%.60s\"\n", kWatched[i], before.text[i], now.text[i]);
            same = false;
        }
    return same;
}

// Buffers that are valid but not present: the kernel's copy meets a page
// that is not mapped yet and must take the fault and serve it, so that the
// call answers and writes as it does into a present buffer.  Each holds
// zeros, as a zeroed present buffer does.
enum absent_kind { a_untouched, a_file, a_dropped, a_straddle, a_count };
inline const char* absent_name(int k) {
    static const char* const names[] = {"a never-touched anonymous page", "a never-touched private file mapping",
                                        "a page dropped with MADV_DONTNEED",
                                        "a buffer straddling a present and a not-present page"};
    return names[k];
}
struct absent_buffer {
    long map = 0;      // the mapping (two pages)
    long length = 0;
    ~absent_buffer() { release(); }
    void release() {
        if (map) __sys_munmap(map, 2 * kPage);
        map = 0;
    }
    // A fresh buffer of kind k for n bytes (at most a page), or nullptr.
    unsigned char* make(int k, long n) {
        release();
        if (k == a_file) {
            static int fd = -1;
            if (fd < 0) {
                char name[40];
                snprintf(name, sizeof(name), "/tmp/sweep-absent-%d", (int)getuid());  // each caller its own
                fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ftruncate(fd, 2 * kPage) != 0) return nullptr;
            }
            map = __sys_mmap2(0, 2 * kPage, 3, 0x02 /* MAP_PRIVATE */, fd, 0);
        } else {
            map = __sys_mmap2(0, 2 * kPage, 3, 0x22 /* MAP_PRIVATE|MAP_ANONYMOUS */, -1, 0);
        }
        if (map < 0 && map > -4096) {
            map = 0;
            return nullptr;
        }
        unsigned char* p = (unsigned char*)map;
        if (k == a_dropped) {
            p[0] = 1;
            if (__sys_madvise(map, kPage, 4 /* MADV_DONTNEED */)) return nullptr;
        }
        if (k == a_straddle) {
            p[0] = 0;  // the first page present, the second not
            long first = n / 2 > 0 ? n / 2 : 1;
            return p + kPage - first;
        }
        return p;
    }
};

// The kernel reported no fault of its own.
inline bool log_quiet() { return !utest_log_reports_a_fault(); }

constexpr uid_t kNobody = 65534;
inline bool become_nobody() {
    if (getuid() == kNobody) return true;
    return __sys_setgroups(0, 0) == 0 && __sys_setgid(kNobody) == 0 && __sys_setuid(kNobody) == 0 &&
           getuid() == kNobody;
}

// Interrupts a call that waits: a handler without SA_RESTART and a timer
// that fires after ms, so that a blocked call answers -EINTR.
inline void on_alarm(int) {}
inline void arm_interrupt() {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
}
inline void interrupt_after(long ms) {
    long it[4] = {0, 0, ms / 1000, (ms % 1000) * 1000};  // no interval, value
    __sys_setitimer(0, (long)it, 0);
}

// Runs fn in a child, killed after ms (the child's own timer serves its
// calls); answers whether it ended on its own with status 0, printing how
// it ended otherwise.
template <class F>
bool in_child(const char* what, long ms, F fn) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    if (pid < 0) return false;
    int st = 0;
    long long deadline = utest_now_ms() + ms;
    pid_t w;
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && utest_now_ms() < deadline) usleep(2000);
    if (w == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        printf("# %s: still running after %ld ms\n", what, ms);
        return false;
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    if (WIFSIGNALED(st)) printf("# %s: ended by signal %d\n", what, WTERMSIG(st));
    return false;
}

}  // namespace sweep
