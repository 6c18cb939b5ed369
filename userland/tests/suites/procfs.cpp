// /proc as a program sees it: the self link, a process's stat, cmdline,
// status and descriptors, and the system files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
char text[8192];

void need_proc() {
    struct stat st;
    if (stat("/proc/self", &st) < 0) utest_skip("no per-process directories in /proc");
}
}  // namespace

UTEST(procfs, self_is_this_process) {
    need_proc();
    char link[32] = {}, want[32];
    CHECK(readlink("/proc/self", link, sizeof(link)) > 0);
    snprintf(want, sizeof(want), "%d", getpid());
    CHECK(!strcmp(link, want));
}

UTEST(procfs, stat_fields) {
    need_proc();
    REQUIRE(utest_read_file("/proc/self/stat", text, sizeof(text)) > 0);
    char* p;
    long pid = strtol(text, &p, 10);
    CHECK(pid == getpid());
    char* close_paren = strrchr(text, ')');
    REQUIRE(close_paren && p[0] == ' ' && p[1] == '(');
    char state = close_paren[2];
    long ppid = strtol(close_paren + 4, &p, 10), pgrp = strtol(p, &p, 10), sid = strtol(p, &p, 10);
    CHECK(state == 'R');
    CHECK(ppid == getppid() && pgrp == getpgrp() && sid == getsid(0));
}

UTEST(procfs, stat_of_a_stopped_child) {
    need_proc();
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    kill(pid, SIGSTOP);
    int st;
    waitpid(pid, &st, WUNTRACED);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    REQUIRE(utest_read_file(path, text, sizeof(text)) > 0);
    char* close_paren = strrchr(text, ')');
    CHECK(close_paren && close_paren[2] == 'T');
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    CHECK_ERR(open(path, O_RDONLY), ENOENT);  // gone with the process
}

UTEST(procfs, cmdline_is_the_arguments) {
    need_proc();
    long n = utest_read_file("/proc/self/cmdline", text, sizeof(text));
    REQUIRE(n > 0);
    CHECK(text[n - 1] == 0);
    CHECK(!strcmp(text, utest_program_name()));
}

UTEST(procfs, status_and_descriptors) {
    need_proc();
    REQUIRE(utest_read_file("/proc/self/status", text, sizeof(text)) > 0);
    char want[32];
    snprintf(want, sizeof(want), "\nPid:\t%d\n", getpid());
    CHECK(strstr(text, want) != nullptr);
    CHECK(!strncmp(text, "Name:\t", 6));
    int fd = open("/", O_RDONLY);
    char path[64], target[64] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    CHECK(readlink(path, target, sizeof(target)) == 1 && !strcmp(target, "/"));
    // Each open descriptor is listed once, and the listing ends.
    DIR* d = opendir("/proc/self/fd");
    REQUIRE(d);
    int seen = 0, entries = 0;
    while (struct dirent* e = readdir(d)) {
        seen += atoi(e->d_name) == fd && e->d_name[0] != '.';
        if (++entries > 256) break;
    }
    closedir(d);
    CHECK(seen == 1 && entries < 256);
}

UTEST(procfs, system_files) {
    static const struct {
        const char* path;
        const char* holds;
    } files[] = {{"/proc/meminfo", "MemTotal:"},    {"/proc/cpuinfo", "processor"}, {"/proc/uptime", "."},
                 {"/proc/version", "Orvex version 7.2.3-wii"}, {"/proc/mounts", " / "},
                 {"/proc/filesystems", "proc"},     {"/proc/cmdline", ""},          {"/proc/loadavg", "/"}};
    int absent = 0;
    for (const auto& f : files) {
        long n = utest_read_file(f.path, text, sizeof(text));
        if (n < 0 && errno == ENOENT) {
            printf("# %s is not provided\n", f.path);
            absent++;
            continue;
        }
        if (n < 0 || !strstr(text, f.holds)) printf("# %s: %s\n", f.path, n < 0 ? strerror(errno) : "unexpected text");
        CHECK(n >= 0 && strstr(text, f.holds));
    }
    if (absent) utest_skip("some system files are not provided");
}

UTEST(procfs, pid_directories_list_processes) {
    need_proc();
    DIR* d = opendir("/proc");
    REQUIRE(d);
    bool init = false, self = false;
    while (struct dirent* e = readdir(d)) {
        init |= !strcmp(e->d_name, "1");
        self |= atoi(e->d_name) == getpid();
    }
    closedir(d);
    CHECK(init && self);
}

UTEST(procfs, maps_and_environment) {
    need_proc();
    REQUIRE(utest_read_file("/proc/self/maps", text, sizeof(text)) > 0);
    // The program's areas from 0x10000000 on, its text read and execute,
    // and the stack at the top of the user space.
    CHECK(!strncmp(text, "10000000-", 9) && strstr(text, " r-xp ") && strstr(text, " rw-p "));
    CHECK(strstr(text, "-afc00000 rw-p ") && strstr(text, "[stack]"));
    long n = utest_read_file("/proc/self/environ", text, sizeof(text));
    REQUIRE(n > 0);
    bool home = false;
    for (long k = 0; k < n; k += strlen(text + k) + 1) home |= !strcmp(text + k, "HOME=/");
    CHECK(home);
}

// The console's own "l2cr=" is an option the kernel takes at start-up: it
// sets the cache, is not reported unknown and is not in /init's environment.
UTEST(procfs, the_cache_option_is_not_left_to_init) {
    need_proc();
    REQUIRE(utest_read_file("/proc/cmdline", text, sizeof(text)) > 0);
    if (!strstr(text, "l2cr=0x80000000")) utest_skip("the boot has no l2cr=");
    CHECK(utest_log_contains("l2cr set to 80000000"));
    CHECK(!utest_log_contains("Unknown kernel command line parameters \"l2cr="));
    CHECK(!utest_log_contains(" l2cr=0x80000000\", will be passed to user space."));
    long n = utest_read_file("/proc/1/environ", text, sizeof(text));
    REQUIRE(n > 0);
    bool home = false;
    for (long k = 0; k < n; k += strlen(text + k) + 1) {
        home |= !strcmp(text + k, "HOME=/");
        if (!strncmp(text + k, "l2cr", 4)) printf("# /init's environment holds %s\n", text + k);
        CHECK(strncmp(text + k, "l2cr", 4) != 0);
    }
    CHECK(home);
}

UTEST(procfs, links_of_a_process) {
    need_proc();
    char target[256] = {};
    CHECK(readlink("/proc/self/exe", target, sizeof(target) - 1) > 0 && !strcmp(target, utest_program_name()));
    char cwd[256];
    getcwd(cwd, sizeof(cwd));
    memset(target, 0, sizeof(target));
    CHECK(readlink("/proc/self/cwd", target, sizeof(target) - 1) > 0 && !strcmp(target, cwd));
    memset(target, 0, sizeof(target));
    CHECK(readlink("/proc/self/root", target, sizeof(target) - 1) == 1 && !strcmp(target, "/"));
    CHECK_ERR(readlink("/proc/self/stat", target, sizeof(target)), EINVAL);
}

namespace {
long vmstat_value(const char* name) {
    if (utest_read_file("/proc/vmstat", text, sizeof(text)) < 0) return -1;
    size_t n = strlen(name);
    for (char* line = text; *line;) {
        if (!strncmp(line, name, n) && line[n] == ' ') return strtol(line + n + 1, nullptr, 10);
        char* nl = strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return -1;
}


// Compaction moves pages under a running process: its memory must read
// back the same, and the moves show in the counters.
UTEST(procfs, compact_memory_keeps_process_memory) {
    need_proc();
    const unsigned long len = 1ul << 20;
    unsigned char* p = (unsigned char*)malloc(len);
    REQUIRE(p != nullptr);
    for (unsigned long i = 0; i < len; i++) p[i] = (unsigned char)(i * 7 + (i >> 12));
    long before = vmstat_value("pgmigrate_success");
    REQUIRE(before >= 0);
    CHECK(utest_write_file("/proc/sys/vm/compact_memory", "2\n") == -1 && errno == EINVAL);
    CHECK(utest_write_file("/proc/sys/vm/compact_memory", "1\n") == 0);
    unsigned long wrong = 0;
    for (unsigned long i = 0; i < len; i++)
        if (p[i] != (unsigned char)(i * 7 + (i >> 12))) wrong++;
    CHECK(wrong == 0);
    CHECK(vmstat_value("pgmigrate_success") > before);
    // The moved pages are still writable.
    for (unsigned long i = 0; i < len; i += 4096) p[i] = 0x5a;
    CHECK(p[len - 4096] == 0x5a);
    free(p);
}

// Every line that /proc/interrupts lists has its /proc/irq directory, with
// the spurious-interrupt counts and a directory per handler name.
UTEST(procfs, irq_directories_of_listed_lines) {
    static char report[8192];
    if (utest_read_file("/proc/interrupts", report, sizeof(report)) < 0) utest_skip("no /proc/interrupts");
    struct stat st;
    REQUIRE(stat("/proc/irq", &st) == 0 && S_ISDIR(st.st_mode));
    int lines = 0;
    for (char* line = strchr(report, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char* end;
        long irq = strtol(line + 1, &end, 10);
        if (end == line + 1 || *end != ':') continue;  // the architecture's own counters
        lines++;
        char path[64];
        snprintf(path, sizeof(path), "/proc/irq/%ld/spurious", irq);
        long n = utest_read_file(path, text, sizeof(text));
        REQUIRE(n > 0);
        char* u = strstr(text, "\nunhandled ");
        char* l = strstr(text, "\nlast_unhandled ");
        CHECK(!strncmp(text, "count ", 6) && u && l && u < l && !strcmp(text + n - 4, " ms\n"));
        snprintf(path, sizeof(path), "/proc/irq/%ld", irq);
        DIR* d = opendir(path);
        REQUIRE(d);
        int handlers = 0;
        while (struct dirent* e = readdir(d))
            if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) handlers++;
        closedir(d);
        CHECK(handlers >= 1);
    }
    if (!lines) utest_skip("no interrupt line has a handler");
}

// The timer list read a few bytes at a time: one header with one "now"
// for the whole read, the clock bases, then the tick device.
UTEST(procfs, timer_list_in_small_reads) {
    int fd = open("/proc/timer_list", O_RDONLY);
    if (fd < 0 && errno == ENOENT) utest_skip("no /proc/timer_list");
    REQUIRE(fd >= 0);
    size_t len = 0;
    long n;
    while (len + 7 < sizeof(text) && (n = read(fd, text + len, 7)) > 0) len += (size_t)n;
    close(fd);
    text[len] = 0;
    const char* head = "Timer List Version: v0.11\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ";
    CHECK(!strncmp(text, head, strlen(head)));
    const char* bases = strstr(text, "cpu: 0\n clock 0:\n");
    const char* tick = strstr(text, "Tick Device: mode:     ");
    CHECK(bases && tick && bases < tick);
    CHECK(strstr(text, "Clock Event Device: decrementer\n") != nullptr);
    CHECK(strstr(text + 1, "Timer List Version") == nullptr);  // the header once
}

// The clock mode word of the first time record in "[vvar]", or -1.
long vvar_clock_mode() {
    long n = utest_read_file("/proc/self/maps", text, sizeof(text));
    if (n <= 0) return -1;
    char* line = strstr(text, "[vvar]");
    if (!line) return -1;
    while (line > text && line[-1] != '\n') line--;
    unsigned long start = strtoul(line, nullptr, 16);
    return ((volatile int*)start)[1];
}

// Joining a time namespace drops the "[vvar]" pages already mapped: the
// next read finds the namespace's page, which sends the reader to the
// offsets; the clock calls add the same offsets.
UTEST(procfs, joining_a_time_namespace_remaps_vvar) {
    if (access("/proc/self/ns/time_for_children", F_OK) < 0) utest_skip("no time namespaces");
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        long before = vvar_clock_mode();
        if (before < 0 || before == 0x7fffffff) _exit(10);
        if (__sys_unshare(0x80) < 0) _exit(11);
        int off = open("/proc/self/timens_offsets", O_WRONLY);
        if (off < 0 || write(off, "monotonic 1000 0\n", 17) != 17) _exit(14);
        close(off);
        struct timespec host, inside;
        clock_gettime(1, &host);
        int fd = open("/proc/self/ns/time_for_children", O_RDONLY);
        if (fd < 0 || __sys_setns(fd, 0x80) < 0) _exit(12);
        if (vvar_clock_mode() != 0x7fffffff) _exit(13);
        // The clock calls see the namespace's offset too.
        clock_gettime(1, &inside);
        _exit(inside.tv_sec - host.tv_sec >= 1000 && inside.tv_sec - host.tv_sec < 1002 ? 0 : 15);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# child status %#x\n", status);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
}  // namespace

namespace {
// The name /proc/self/maps gives the mapping that starts at addr, or "".
const char* mapping_name(unsigned long addr) {
    static char maps[16384], name[128];
    name[0] = 0;
    if (utest_read_file("/proc/self/maps", maps, sizeof(maps)) <= 0) return name;
    for (char* line = maps; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        if (strtoul(line, nullptr, 16) == addr) {
            // address perms offset dev inode, then the name after blanks
            char* p = line;
            for (int field = 0; field < 5 && p; field++) {
                p = strchr(p, ' ');
                if (p) p++;
            }
            while (p && *p == ' ') p++;
            snprintf(name, sizeof(name), "%s", p ? p : "");
            break;
        }
        if (!end) break;
        line = end + 1;
    }
    return name;
}

const char* fd_name(int fd) {
    static char link[128];
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    long n = readlink(path, link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    return link;
}
}  // namespace

// Files with no place in any tree read as their name marked deleted, in
// /proc/PID/fd and in maps: memory files, shared anonymous and /dev/zero
// areas, System V segments and the asynchronous-I/O ring.
UTEST(procfs, pseudo_file_names) {
    long fd = __sys_memfd_create("probe", 0);
    REQUIRE(fd >= 0);
    CHECK(!strcmp(fd_name((int)fd), "/memfd:probe (deleted)"));
    REQUIRE(ftruncate((int)fd, 4096) == 0);
    long m = __sys_mmap(nullptr, 4096, 3, 1 /* shared */, fd, 0);
    REQUIRE(m > 0 || m < -4096);
    CHECK(!strcmp(mapping_name((unsigned long)m), "/memfd:probe (deleted)"));
    printf("# memfd: %s, %s\n", fd_name((int)fd), mapping_name((unsigned long)m));

    long anon = __sys_mmap(nullptr, 4096, 3, 0x21 /* shared, anonymous */, -1, 0);
    REQUIRE(anon > 0 || anon < -4096);
    CHECK(!strcmp(mapping_name((unsigned long)anon), "/dev/zero (deleted)"));
    int zero = open("/dev/zero", O_RDWR);
    REQUIRE(zero >= 0);
    long z = __sys_mmap(nullptr, 4096, 3, 1 /* shared */, zero, 0);
    REQUIRE(z > 0 || z < -4096);
    CHECK(!strcmp(mapping_name((unsigned long)z), "/dev/zero (deleted)"));
    printf("# shared anonymous: %s; /dev/zero: %s\n", mapping_name((unsigned long)anon), mapping_name((unsigned long)z));

    long id = __sys_shmget(0x5eed0123, 4096, 01000 | 02000 | 0600);  // IPC_CREAT | IPC_EXCL
    if (id >= 0) {
        long at = __sys_shmat(id, nullptr, 0);
        CHECK(at > 0 || at < -4096);
        CHECK(!strcmp(mapping_name((unsigned long)at), "/SYSV5eed0123 (deleted)"));
        printf("# System V segment: %s\n", mapping_name((unsigned long)at));
        __sys_shmctl(id, 0 /* IPC_RMID */, nullptr);
    } else {
        CHECK(id == -ENOSYS);
    }

    unsigned long ctx = 0;
    long r = __sys_io_setup(1, &ctx);
    if (r == 0) {
        CHECK(!strcmp(mapping_name(ctx), "/[aio] (deleted)"));
        printf("# asynchronous-I/O ring: %s\n", mapping_name(ctx));
        __sys_io_destroy(ctx);
    } else {
        CHECK(r == -ENOSYS);
    }
}
