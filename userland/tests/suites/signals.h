// Signal helpers of the suites: blocking a signal, and taking it with its
// information (siginfo words: signal, errno, code, then the layout's own).
#pragma once

#include <signal.h>

#include "syscalls.h"

static inline void utest_block_signal(int sig) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    sigprocmask(SIG_BLOCK, &m, nullptr);
}

static inline void utest_unblock_signal(int sig) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    sigprocmask(SIG_UNBLOCK, &m, nullptr);
}

// The signal taken within timeout_ms with its information in info (128
// bytes), or -errno.
static inline int utest_wait_signal(int sig, void* info, int timeout_ms) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    int t[2] = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
    return (int)__sys_sigtimedwait(&m, info, t, 8);
}
