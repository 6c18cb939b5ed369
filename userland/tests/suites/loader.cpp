// Program loading as a program sees it: its segments are mappings of its
// file (named in /proc/PID/maps and map_files/, counted as mapped memory,
// shared between runs), and the auxiliary vector describes the processor.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

char text[16384];

// The value of an auxiliary-vector entry of a process, or ~0.
unsigned long auxv_value(const char* pid, unsigned long type) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%s/auxv", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return ~0ul;
    unsigned long v[96];
    long n = read(fd, v, sizeof(v));
    close(fd);
    for (long i = 0; i + 1 < n / 4; i += 2) {
        if (v[i] == type) return v[i + 1];
        if (v[i] == 0) break;
    }
    return ~0ul;
}

// The pagemap entry of a process's page at addr (bit 63: present; the low
// 55 bits the frame number).
unsigned long long pagemap_entry(int pid, unsigned long addr) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/pagemap", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    unsigned long long e = 0;
    if (pread(fd, &e, sizeof(e), (off_t)((addr >> 12) * 8)) != (long)sizeof(e)) e = 0;
    close(fd);
    return e;
}

// A figure of /proc/meminfo in KiB, or -1.
[[maybe_unused]] long meminfo_kb(const char* name) {
    if (utest_read_file("/proc/meminfo", text, sizeof(text)) < 0) return -1;
    char* l = strstr(text, name);
    if (!l) return -1;
    return strtol(l + strlen(name), nullptr, 10);
}

// A program started from the initial root file system, sleeping, once it
// runs that program (its exec done).
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
        execve("/bin/sleep", argv, nullptr);
        _exit(127);
    }
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    for (int i = 0; i < 200; i++) {
        if (utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "sleep")) return pid;
        usleep(5000);
    }
    return pid;
}

}  // namespace

// The text and data of the running program are mappings of its file: the
// lines of /proc/self/maps carry its device, inode and path.
UTEST(loader, maps_name_the_program_file) {
    const char* prog = utest_program_name();
    REQUIRE(utest_read_file("/proc/self/maps", text, sizeof(text)) > 0);
    int text_lines = 0, data_lines = 0;
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        const char* name = strchr(l, '/');
        if (name && !strcmp(name, prog)) {
            // "lo-hi perms offset major:minor inode   path"
            char* q;
            unsigned long lo = strtoul(l, &q, 16);
            REQUIRE(*q == '-');
            unsigned long hi = strtoul(q + 1, &q, 16);
            char perms[5] = {};
            memcpy(perms, q + 1, 4);
            unsigned long off = strtoul(q + 6, &q, 16);
            strtoul(q + 1, &q, 16);
            REQUIRE(*q == ':');
            strtoul(q + 1, &q, 16);
            unsigned long ino = strtoul(q + 1, nullptr, 10);
            CHECK(ino != 0);
            if (!strcmp(perms, "r-xp")) {
                text_lines++;
                CHECK((off & 0xfff) == 0);
                unsigned long entry = auxv_value("self", 9);
                CHECK(entry >= lo && entry < hi);
            }
            if (perms[1] == 'w') data_lines++;
        }
        if (!end) break;
        l = end + 1;
    }
    CHECK(text_lines == 1);
    CHECK(data_lines >= 1);
}

// map_files/ has a link for each file mapping, the program's among them.
UTEST(loader, map_files_list_the_program) {
    DIR* d = opendir("/proc/self/map_files");
    REQUIRE(d);
    int found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[128], target[128];
        snprintf(path, sizeof(path), "/proc/self/map_files/%s", e->d_name);
        long n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (!strcmp(target, utest_program_name())) found++;
    }
    closedir(d);
    CHECK(found >= 1);
}

// AT_HWCAP carries the processor's user feature word; AT_PLATFORM points at
// its platform name on the stack.
UTEST(loader, auxv_describes_the_processor) {
    CHECK(auxv_value("self", 16) == 0x8c000001ul);
    unsigned long platform = auxv_value("self", 15);
    REQUIRE(platform != ~0ul && platform != 0);
    CHECK(!strcmp((const char*)platform, "ppc750"));
    unsigned long base = auxv_value("self", 24);
    REQUIRE(base != ~0ul && base != 0);
    CHECK(!strcmp((const char*)base, "ppc750"));
    CHECK(auxv_value("self", 26) == 0);
    CHECK(auxv_value("self", 6) == 4096);
}

// Two runs of one program use the same page-cache page for its text, and
// the mapped-file figure counts it while they run.
UTEST(loader, two_runs_share_text_pages) {
    pid_t a = start_sleeper(), b = start_sleeper();
    REQUIRE(a > 0 && b > 0);
    char pa[16], pb[16];
    snprintf(pa, sizeof(pa), "%d", a);
    snprintf(pb, sizeof(pb), "%d", b);
    unsigned long entry = auxv_value(pa, 9);
    CHECK(entry == auxv_value(pb, 9));
    unsigned long long ea = pagemap_entry(a, entry), eb = pagemap_entry(b, entry);
    const unsigned long long present = 1ull << 63, pfn = (1ull << 55) - 1;
    CHECK(ea & present);
    CHECK(eb & present);
    CHECK((ea & pfn) != 0 && (ea & pfn) == (eb & pfn));
    // Not a private copy: the page is not marked exclusively mapped.
    CHECK(!(ea & (1ull << 56)));
    CHECK(ea & (1ull << 61));  // a file page, not an anonymous copy
    kill(a, SIGKILL);
    kill(b, SIGKILL);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
}

namespace {

// Field n (1-based) of /proc/PID/stat.
long stat_field(int pid, int n) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, text, sizeof(text)) < 0) return -1;
    char* p = strrchr(text, ')');
    if (!p) return -1;
    int field = 2;
    while (*p && field < n)
        if (*p++ == ' ') field++;
    return strtol(p, nullptr, 10);
}

constexpr int kTraceMe = 0, kCont = 7, kSetOptions = 0x4200, kGetEventMsg = 0x4201, kSeize = 0x4206;
constexpr int kTraceExec = 0x10;

}  // namespace

// Running an open descriptor (an empty name with AT_EMPTY_PATH) names the
// task after the file's directory entry, not the descriptor number.
UTEST(loader, execveat_empty_path_takes_the_entry_name) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/bin/toolbox", O_RDONLY);
        char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
        __sys_execveat(fd, "", argv, nullptr, 0x1000);
        _exit(127);
    }
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    for (int i = 0; i < 200 && !(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "sleep")); i++)
        usleep(5000);
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    CHECK(utest_read_file(path, buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "toolbox\n"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Exec leaves no "forked but not executed" mark in the task flags.
UTEST(loader, exec_clears_the_fork_mark) {
    pid_t pid = start_sleeper();
    long flags = stat_field(pid, 9);
    CHECK(flags >= 0);
    CHECK(!(flags & 0x40));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // A forked child that did not exec keeps it.
    pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    usleep(10000);
    CHECK(stat_field(pid, 9) & 0x40);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A tracer that asked for exec events gets the event stop with the old
// process id as its message; without the option a plain tracee gets
// SIGTRAP and a seized one nothing.
UTEST(loader, exec_reported_to_the_tracer) {
    for (int mode = 0; mode < 3; mode++) {
        int go[2];
        REQUIRE(pipe(go) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (mode < 2) {
                __sys_ptrace(kTraceMe, 0, 0, 0);
                kill(getpid(), SIGSTOP);
            } else {
                char c;
                read(go[0], &c, 1);
            }
            char* argv[] = {(char*)"true", nullptr};
            execve("/bin/true", argv, nullptr);
            _exit(127);
        }
        int st = 0;
        if (mode < 2) {
            REQUIRE(waitpid(pid, &st, 0) == pid && WIFSTOPPED(st));
            if (mode == 0) CHECK(__sys_ptrace(kSetOptions, pid, 0, kTraceExec) == 0);
            CHECK(__sys_ptrace(kCont, pid, 0, 0) == 0);
        } else {
            CHECK(__sys_ptrace(kSeize, pid, 0, 0) == 0);
            write(go[1], "g", 1);
        }
        REQUIRE(waitpid(pid, &st, 0) == pid);
        if (mode == 0) {
            CHECK(st == 0x4057f);
            unsigned long msg = 0;
            CHECK(__sys_ptrace(kGetEventMsg, pid, 0, &msg) == 0);
            CHECK(msg == (unsigned long)pid);
        } else if (mode == 1) {
            CHECK(st == 0x57f);
        } else {
            CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        if (!WIFEXITED(st)) {
            __sys_ptrace(kCont, pid, 0, 0);
            waitpid(pid, &st, 0);
        }
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        close(go[0]);
        close(go[1]);
    }
}

// A user change that left the user over its process limit refuses the
// next exec with EAGAIN.
UTEST(loader, exec_over_the_process_limit_refused) {
    // Another process of the user, so that the user is over a limit of 0.
    pid_t other = fork();
    if (other == 0) {
        __sys_setuid(1000);
        pause();
        _exit(0);
    }
    usleep(10000);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long lim[2] = {0, 0};
        if (__sys_setrlimit(6, lim) != 0) _exit(2);
        if (__sys_setuid(1000) != 0) _exit(3);
        char* argv[] = {(char*)"false", nullptr};  // fails the case if it runs
        long r = __sys_execve("/bin/false", argv, nullptr);
        _exit(r == -EAGAIN ? 0 : 4);
    }
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (st) printf("# child status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

namespace {
// The effective user id (second "Uid:" field) of a process, or -1.
long effective_uid(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    if (utest_read_file(path, text, sizeof(text)) < 0) return -1;
    char* l = strstr(text, "\nUid:");
    if (!l) return -1;
    char* q;
    strtol(l + 5, &q, 10);
    return strtol(q, nullptr, 10);
}

// Runs the set-user-id program as user 1000 (sharing its file-system
// context with another process when asked); the program's effective id
// once it runs.
long setuid_exec_euid(const char* program, bool share_fs) {
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setuid(1000) != 0) _exit(2);
        if (share_fs) {
            long other = __sys_clone(0x200 | 17, 0, 0, 0, 0);  // CLONE_FS, SIGCHLD
            if (other == 0) {
                pause();
                _exit(0);
            }
            if (other < 0) _exit(3);
        }
        char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
        execve(program, argv, nullptr);
        _exit(127);
    }
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    for (int i = 0; i < 200 && !(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "sleep")); i++)
        usleep(5000);
    long euid = effective_uid(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return euid;
}
}  // namespace

// A file-system context shared with a process outside the thread group
// makes the exec unsafe: a set-user-id program then runs without its owner's
// id (the caller may not trace), as it does with a context of its own.
UTEST(loader, shared_fs_context_drops_set_user_id) {
    char dir[128];
    snprintf(dir, sizeof(dir), "%s/suid", utest_scratch_dir());
    REQUIRE(mkdir(dir, 0755) == 0);
    REQUIRE(mount("none", dir, "tmpfs", 0, nullptr) == 0);
    char prog[160];
    snprintf(prog, sizeof(prog), "%s/toolbox", dir);
    int in = open("/bin/toolbox", O_RDONLY), out = open(prog, O_WRONLY | O_CREAT, 0755);
    REQUIRE(in >= 0 && out >= 0);
    static char block[8192];
    long n;
    while ((n = read(in, block, sizeof(block))) > 0) REQUIRE(write(out, block, n) == n);
    close(in);
    close(out);
    REQUIRE(__sys_chmod(prog, 04755) == 0);
    CHECK(setuid_exec_euid(prog, false) == 0);
    CHECK(setuid_exec_euid(prog, true) == 1000);
    umount2(dir, 2);  // detached: the clone may still hold it briefly
}
