// Checks made in a child process that drops to uid 65534: printed as the
// case's own lines, their count is the child's exit status.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"

inline int bad;
#define C_CHECK(cond)                                                                      \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            printf("# %s:%d: %s (errno %d)\n", __FILE__, __LINE__, #cond, errno);          \
            fflush(stdout);                                                                \
            bad++;                                                                         \
        }                                                                                  \
    } while (0)

inline int status_of(pid_t pid) {
    int st = -1;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (st & 0x7f);
}

// Becomes uid and gid 65534 with no supplementary groups, as root may;
// dumpable again (the change of ids cleared it), as after an exec, so
// that its /proc files are its own.
inline bool become_nobody() {
    constexpr int nobody = 65534;
    return __sys_setgroups(0, nullptr) == 0 && __sys_setgid(nobody) == 0 && __sys_setuid(nobody) == 0 &&
           getuid() == nobody && geteuid() == nobody && __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0) == 0;
}
