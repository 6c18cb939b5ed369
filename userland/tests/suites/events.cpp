// Event files and epoll as a program sees them: eventfd counters,
// timerfd expiries, signalfd reads, and epoll over them and a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

extern "C" {
int eventfd2(unsigned initval, int flags);
int timerfd_create(int clock, int flags);
int timerfd_settime64(int fd, int flags, const void* value, void* old);
int signalfd4(int fd, const sigset_t* mask, size_t size, int flags);
int epoll_create1(int flags);
int epoll_ctl(int ep, int op, int fd, void* event);
int epoll_wait(int ep, void* events, int max, int timeout_ms);
}

namespace {
constexpr int EFD_NONBLOCK = O_NONBLOCK, EFD_SEMAPHORE = 1;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr unsigned EPOLLIN = 1, EPOLLOUT = 4, EPOLLET = 1u << 31;

struct epoll_event {
    unsigned events;
    unsigned pad;
    unsigned long long data;
};
static_assert(sizeof(epoll_event) == 16);

struct itimerspec {
    struct timespec interval, value;
};

}  // namespace

UTEST(events, eventfd_counts) {
    int fd = eventfd2(3, EFD_NONBLOCK);
    REQUIRE(fd >= 0);
    uint64_t v = 4;
    CHECK(write(fd, &v, 8) == 8);
    CHECK(read(fd, &v, 8) == 8 && v == 7);  // the sum, then zero
    CHECK_ERR(read(fd, &v, 8), EAGAIN);
    CHECK_ERR(read(fd, &v, 4), EINVAL);
    v = ~0ull;
    CHECK_ERR(write(fd, &v, 8), EINVAL);
    close(fd);
    fd = eventfd2(2, EFD_SEMAPHORE | EFD_NONBLOCK);
    CHECK(read(fd, &v, 8) == 8 && v == 1);
    CHECK(read(fd, &v, 8) == 8 && v == 1);
    CHECK_ERR(read(fd, &v, 8), EAGAIN);
    close(fd);
}

UTEST(events, timerfd_expiries) {
    int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    REQUIRE(fd >= 0);
    itimerspec its = {{0, 0, 20 * 1000000}, {0, 0, 50 * 1000000}};  // after 50 ms, then every 20 ms
    long long start = utest_now_ms();
    REQUIRE(timerfd_settime64(fd, 0, &its, nullptr) == 0);
    uint64_t n = 0;
    CHECK(read(fd, &n, 8) == 8 && n >= 1);
    long long took = utest_now_ms() - start;
    CHECK(took >= 50 && took < 150);
    usleep(100000);
    CHECK(read(fd, &n, 8) == 8 && n >= 4 && n <= 6);  // the periods missed meanwhile
    itimerspec off = {};
    CHECK(timerfd_settime64(fd, 0, &off, nullptr) == 0);
    struct pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 50) == 0);
    close(fd);
}

// Setting a timer again reports what was left of the running one; an
// absolute expiry already past fires during the setting itself, on each
// high-resolution clock (real time, monotonic, boot time).
UTEST(events, timerfd_old_setting_and_an_expiry_already_past) {
    static const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, 7};
    for (int clock : clocks) {
        int fd = timerfd_create(clock, O_NONBLOCK);
        REQUIRE(fd >= 0);
        itimerspec run = {{0, 0, 7000}, {5, 0, 0}}, old = {{-1, -1, -1}, {-1, -1, -1}};
        CHECK(timerfd_settime64(fd, 0, &run, nullptr) == 0);
        itimerspec past = {{0, 0, 0}, {0, 0, 1}};  // 1 ns after the clock's origin
        CHECK(timerfd_settime64(fd, 1, &past, &old) == 0);
        long long left_ms = old.value.tv_sec * 1000ll + old.value.tv_nsec / 1000000;
        if (left_ms < 4000 || left_ms > 5000) printf("# clock %d: old setting %lld ms left\n", clock, left_ms);
        CHECK(left_ms >= 4000 && left_ms <= 5000);
        CHECK(old.interval.tv_sec == 0 && old.interval.tv_nsec == 7000);
        uint64_t n = 0;
        long got = read(fd, &n, 8);  // no wait: it has fired already
        if (got != 8) printf("# clock %d: read %ld at once\n", clock, got);
        CHECK(got == 8 && n == 1);
        close(fd);
    }
}

UTEST(events, signalfd_reads_blocked_signals) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    REQUIRE(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
    int fd = signalfd4(-1, &set, sizeof(set), O_NONBLOCK);
    REQUIRE(fd >= 0);
    unsigned char info[128];
    CHECK_ERR(read(fd, info, sizeof(info)), EAGAIN);
    kill(getpid(), SIGUSR1);
    CHECK(read(fd, info, sizeof(info)) == 128);
    unsigned signo = (unsigned)info[0] << 24 | info[1] << 16 | info[2] << 8 | info[3];
    CHECK(signo == SIGUSR1);
    sigset_t pending;
    CHECK(sigprocmask(SIG_SETMASK, nullptr, &pending) == 0);
    close(fd);
}

UTEST(events, epoll_over_a_pipe_and_an_eventfd) {
    int ep = epoll_create1(O_CLOEXEC);
    REQUIRE(ep >= 0);
    int p[2];
    REQUIRE(pipe(p) == 0);
    int efd = eventfd2(0, EFD_NONBLOCK);
    epoll_event e = {EPOLLIN, 0, 111};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &e) == 0);
    e = {EPOLLIN | EPOLLET, 0, 222};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, efd, &e) == 0);
    CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, efd, &e), EEXIST);
    epoll_event out[4];
    CHECK(epoll_wait(ep, out, 4, 0) == 0);
    write(p[1], "x", 1);
    uint64_t one = 1;
    write(efd, &one, 8);
    int n = epoll_wait(ep, out, 4, 1000);
    CHECK(n == 2);
    unsigned long long seen = 0;
    for (int i = 0; i < n; i++) seen += out[i].data;
    CHECK(seen == 333);
    // Level-triggered stays ready; edge-triggered reports once per change.
    n = epoll_wait(ep, out, 4, 0);
    CHECK(n == 1 && out[0].data == 111);
    e = {EPOLLOUT, 0, 333};
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &e) == 0);
    CHECK(epoll_wait(ep, out, 4, 0) == 0);  // a read end is never writable
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], nullptr) == 0);
    CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], nullptr), ENOENT);
    // A wait with a time-out wakes when a child writes.
    pid_t pid = fork();
    if (pid == 0) {
        usleep(30000);
        write(efd, &one, 8);
        _exit(0);
    }
    CHECK(epoll_wait(ep, out, 4, 2000) == 1 && out[0].data == 222);
    int st;
    waitpid(pid, &st, 0);
    close(ep);
}
