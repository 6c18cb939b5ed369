// A child waiting in a fresh user namespace whose maps root writes, for the
// suites that make id-mapped mounts from a namespace's maps.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "utest.h"

extern "C" long __sys_unshare(...);

// Writes `map` as the user and the group map of process pid's namespace.
static inline bool write_id_maps(pid_t pid, const char* map) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/uid_map", pid);
    if (utest_write_file(path, map)) return false;
    snprintf(path, sizeof(path), "/proc/%d/gid_map", pid);
    return utest_write_file(path, map) == 0;
}

// The child maps `map` (the same text for users and groups); its namespace
// file, opened in the parent, or -1. The child waits until *release is
// closed; the caller then reaps *child.
static inline int userns_fd_of_child(pid_t* child, int* release, const char* map) {
    int go[2], ready[2];
    if (pipe(go) || pipe(ready)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        close(ready[0]);
        char c = 0;
        if (__sys_unshare(0x10000000) == 0) c = 1;
        write(ready[1], &c, 1);
        read(go[0], &c, 1);  // until the parent lets go
        _exit(0);
    }
    close(go[0]);
    close(ready[1]);
    char c = 0;
    read(ready[0], &c, 1);
    close(ready[0]);
    *child = pid;
    *release = go[1];
    if (c != 1) return -1;
    if (!write_id_maps(pid, map)) return -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/user", pid);
    return open(path, O_RDONLY);
}
