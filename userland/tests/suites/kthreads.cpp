// Kernel threads as a program sees them: signals sent to them from user
// space are dropped, so none stays pending and every thread lives on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
char text[4096];

// The 16 hex digits of a signal-set line.
void set_word(const char* at, char* out) {
    memcpy(out, at, 16);
    out[16] = 0;
}

// The pending sets of /proc/PID/status, or false when it cannot be read.
bool pending_of(int pid, char* own, char* shared) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    if (utest_read_file(path, text, sizeof(text)) <= 0) return false;
    const char* p = strstr(text, "SigPnd:\t");
    const char* q = strstr(text, "ShdPnd:\t");
    if (!p || !q) return false;
    set_word(p + 8, own);
    set_word(q + 8, shared);
    return true;
}

// Kernel threads: pid 2 (kthreadd) and its children.
int kernel_threads(int* pids, int cap) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 1 || n == cap) continue;
        char path[48];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        if (utest_read_file(path, text, sizeof(text)) <= 0) continue;
        const char* close_paren = strrchr(text, ')');
        if (!close_paren) continue;
        int ppid = atoi(close_paren + 4);
        if (pid == 2 || ppid == 2) pids[n++] = pid;
    }
    closedir(d);
    return n;
}
}  // namespace

UTEST(kthreads, signals_from_user_space_are_dropped) {
    struct stat st;
    if (stat("/proc/2/status", &st) < 0) utest_skip("no per-process directories in /proc");
    if (geteuid() != 0) utest_skip("needs root to signal kernel threads");
    int pids[64];
    int n = kernel_threads(pids, 64);
    REQUIRE(n >= 2);  // kthreadd and at least one worker
    static const int sigs[] = {SIGKILL, SIGTERM, SIGUSR1, SIGSTOP, SIGINT};
    for (int i = 0; i < n; i++)
        for (int s : sigs) CHECK(kill(pids[i], s) == 0);
    usleep(20000);
    for (int i = 0; i < n; i++) {
        char own[20] = {}, shared[20] = {};
        if (!pending_of(pids[i], own, shared)) {
            printf("# kernel thread %d is gone\n", pids[i]);
            CHECK(false);
            continue;
        }
        if (strcmp(own, "0000000000000000") || strcmp(shared, "0000000000000000")) {
            printf("# kernel thread %d keeps signals pending: %s %s\n", pids[i], own, shared);
            CHECK(false);
        }
    }
}

UTEST(kthreads, kthreadd_ignores_every_signal) {
    struct stat st;
    if (stat("/proc/2/status", &st) < 0) utest_skip("no per-process directories in /proc");
    REQUIRE(utest_read_file("/proc/2/status", text, sizeof(text)) > 0);
    const char* p = strstr(text, "SigIgn:\t");
    REQUIRE(p);
    char ign[20] = {};
    set_word(p + 8, ign);
    CHECK(!strcmp(ign, "ffffffffffffffff"));
}

namespace {

// The name of /proc/PID/stat (between the first "(" and the last ")") and
// of /proc/PID/comm (without its newline); false when either is gone.
bool stat_and_comm_names(int pid, char* stat_name, char* comm, size_t n) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, text, sizeof(text)) <= 0) return false;
    const char* open = strchr(text, '(');
    const char* close = strrchr(text, ')');
    if (!open || !close || (size_t)(close - open - 1) >= n) return false;
    memcpy(stat_name, open + 1, (size_t)(close - open - 1));
    stat_name[close - open - 1] = 0;
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    long len = utest_read_file(path, comm, (long)n);
    if (len <= 0 || comm[len - 1] != '\n') return false;
    comm[len - 1] = 0;
    return true;
}

}  // namespace

// comm shows a kernel thread's whole name and a worker's name with what it
// runs, as stat does, not the 15 characters of the command name.
UTEST(kthreads, comm_shows_the_full_name) {
    struct stat st;
    if (stat("/proc/2/status", &st) < 0) utest_skip("no per-process directories in /proc");
    int pids[64];
    int n = kernel_threads(pids, 64);
    REQUIRE(n >= 2);
    int long_workers = 0, long_threads = 0;
    for (int i = 0; i < n; i++) {
        char stat_name[80], comm[80];
        if (!stat_and_comm_names(pids[i], stat_name, comm, sizeof(comm))) continue;
        if (strcmp(stat_name, comm)) {
            printf("# kernel thread %d: comm \"%s\", stat \"%s\"\n", pids[i], comm, stat_name);
            CHECK(false);
        }
        if (strlen(stat_name) <= 15) continue;
        if (!strncmp(stat_name, "kworker/", 8)) {
            long_workers++;
        } else {
            printf("# kernel thread %d: \"%s\"\n", pids[i], stat_name);
            long_threads++;
        }
    }
    // Both kinds are among the boot's threads.
    CHECK(long_workers > 0);
    CHECK(long_threads > 0);
}

// Writing comm still renames only the writer's own thread group, to its
// first 15 bytes, and reports the whole count; PR_GET_NAME hands back
// the 16-byte name; a kernel thread's comm cannot be written.
UTEST(kthreads, comm_write_keeps_fifteen_bytes) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/proc/self/comm", O_WRONLY);
        if (fd < 0 || write(fd, "abcdefghijklmnopqrstuvwxyz", 26) != 26) _exit(1);
        close(fd);
        char comm[32];
        long len = utest_read_file("/proc/self/comm", comm, sizeof(comm));
        if (len != 16 || memcmp(comm, "abcdefghijklmno\n", 16)) _exit(2);
        char name[32];
        memset(name, 'x', sizeof(name));
        if (__sys_process_control(16 /* get name */, (unsigned long)name, 0, 0, 0) != 0) _exit(3);
        if (memcmp(name, "abcdefghijklmno", 16) || name[16] != 'x') _exit(4);
        _exit(0);
    }
    REQUIRE(pid > 0);
    int status = -1;
    waitpid(pid, &status, 0);
    if (status) printf("# child status %#x\n", status);
    CHECK(status == 0);
    // Another process, and kthreadd, refuse the new name.
    static const char* const others[] = {"/proc/1/comm", "/proc/2/comm"};
    for (const char* path : others) {
        int fd = open(path, O_WRONLY);
        REQUIRE(fd >= 0);
        CHECK_ERR(write(fd, "renamed", 7), EINVAL);
        close(fd);
    }
    char comm[32];
    CHECK(utest_read_file("/proc/2/comm", comm, sizeof(comm)) > 0 && !strcmp(comm, "kthreadd\n"));
}
