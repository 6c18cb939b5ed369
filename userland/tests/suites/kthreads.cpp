// Kernel threads as a program sees them: signals sent to them from user
// space are dropped, so none stays pending and every thread lives on.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
