// Lookups of one name by many tasks at once: the first looks it up, the
// others sleep until it is done, uninterruptibly, so that a lookup that
// forgets to wake them leaves tasks in D for good.  For a table of names
// (missing and present, on tmpfs or ext4 under /tmp, devtmpfs and /proc)
// three processes, one of them with two more threads, open the same name
// in a loop while a fourth keeps waking from short sleeps (its wake-ups
// preempt the lookups at any instruction); one process is killed half
// way, the others stop by themselves.  Every task must end within a
// second of its time, and every open must answer as the name does.
// run-fatseq runs the rows again with /tmp on an ext4 volume, whose
// entries a drop of the caches frees so that present names are looked up
// again too.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "nobody_checks.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

struct lookup_row {
    char path[96];
    int err;  // what open answers: 0 or the error
};

lookup_row rows[16];
int nrows;
char dir[64];

void add_row(const char* path, int err) {
    lookup_row& r = rows[nrows++];
    snprintf(r.path, sizeof(r.path), "%s", path);
    r.err = err;
}

// The fd rows name the caller's own descriptors (one on a file of its
// own, so that uid 65534 may open it too): its children may look.
constexpr int kOwnFd = 9;

void build_rows() {
    snprintf(dir, sizeof(dir), "/tmp/lookups-%d", getpid());
    mkdir(dir, 0777);
    chmod(dir, 0777);
    char p[96];
    snprintf(p, sizeof(p), "%s/present", dir);
    utest_write_file(p, "x\n");
    chmod(p, 0644);
    int fd = open(p, O_RDONLY);
    if (fd >= 0 && fd != kOwnFd) {
        dup2(fd, kOwnFd);
        close(fd);
    }
    nrows = 0;
    add_row("/dev/ptp0", ENOENT);
    add_row("/dev/null", 0);
    add_row("/proc/no-such-entry", ENOENT);
    add_row("/proc/meminfo", 0);
    snprintf(p, sizeof(p), "/proc/%d/fd/%d", getpid(), kOwnFd);
    add_row(p, 0);
    snprintf(p, sizeof(p), "/proc/%d/fd/987", getpid());
    add_row(p, ENOENT);
    snprintf(p, sizeof(p), "%s/missing", dir);
    add_row(p, ENOENT);
    snprintf(p, sizeof(p), "%s/present", dir);
    add_row(p, 0);
}

// Opens the row's name until the time is up: 0, or 1 at a wrong answer,
// which is also counted in a page every process shares (a killed
// process's threads have no exit status to give).
volatile long long until_ms;
const lookup_row* current;
volatile int thread_bad, threads_done;
int* wrong_answers;

void share_counter() {
    if (wrong_answers) return;
    long a = __sys_mmap2(0, 4096, 3 /* read, write */, 0x21 /* MAP_SHARED|MAP_ANONYMOUS */, -1, 0);
    wrong_answers = a < 0 && a > -4096 ? nullptr : (int*)a;
}

int open_loop(const lookup_row& r) {
    int bad = 0;
    while (utest_now_ms() < until_ms) {
        int fd = open(r.path, O_RDONLY);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        if (err != r.err && !bad) {
            printf("# open %s: %d (want %d)\n", r.path, err, r.err);
            fflush(stdout);
            if (wrong_answers) __atomic_fetch_add(wrong_answers, 1, __ATOMIC_SEQ_CST);
            bad = 1;
        }
    }
    return bad;
}

int thread_body(void*) {
    if (open_loop(*current)) thread_bad = 1;
    __atomic_fetch_add(&threads_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

char stacks[2][16384];

// A task that sleeps 30 us at a time: each wake-up may preempt a lookup.
pid_t start_waker() {
    pid_t p = fork();
    if (p == 0) {
        timespec ts{};
        ts.tv_nsec = 30000;
        for (;;) nanosleep(&ts, nullptr);
    }
    return p;
}

char state_of(pid_t pid, char* wchan, int cap) {
    char path[48], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return '?';
    const char* close_paren = strrchr(buf, ')');
    snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
    if (utest_read_file(path, wchan, cap) < 0) wchan[0] = 0;
    return close_paren && close_paren[1] ? close_paren[2] : '?';
}

// One row: the number of faults found (printed).  The first process,
// the one with threads, is killed half way.
int storm(const lookup_row& r, int ms) {
    constexpr int kProcs = 3;
    current = &r;
    until_ms = utest_now_ms() + ms;
    fflush(stdout);
    pid_t waker = start_waker();
    pid_t p[kProcs];
    for (int i = 0; i < kProcs; i++) {
        p[i] = fork();
        if (p[i] == 0) {
            int bad = 0;
            if (i == 0) {
                for (auto& s : stacks)
                    if (utest_spawn_thread(thread_body, s + sizeof(s)) < 0) bad = 1;
            }
            bad |= open_loop(r);
            while (i == 0 && __atomic_load_n(&threads_done, __ATOMIC_SEQ_CST) < 2 && utest_now_ms() < until_ms + 1000)
                usleep(1000);
            _exit(bad || thread_bad);
        }
    }
    usleep(ms * 500);
    kill(p[0], SIGKILL);
    int faults = 0;
    long long deadline = until_ms + 1000;
    for (int i = 0; i < kProcs; i++) {
        int st = 0;
        pid_t got = 0;
        while ((got = waitpid(p[i], &st, WNOHANG)) == 0 && utest_now_ms() < deadline) usleep(2000);
        if (got != p[i]) {
            char wchan[64];
            char s = state_of(p[i], wchan, sizeof(wchan));
            printf("# %s: process %d still there, state %c in %s\n", r.path, p[i], s, wchan);
            faults++;
            continue;
        }
        bool killed = i == 0;
        bool fine = killed ? (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) || (WIFEXITED(st) && !WEXITSTATUS(st))
                           : WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (!fine) {
            printf("# %s: process %d ended with status %#x\n", r.path, p[i], st);
            faults++;
        }
    }
    kill(waker, SIGKILL);
    waitpid(waker, nullptr, 0);
    return faults;
}

int all_rows(int ms) {
    share_counter();
    if (!wrong_answers) {
        printf("# no shared page\n");
        return 1;
    }
    *wrong_answers = 0;
    int faults = 0;
    for (int i = 0; i < nrows; i++) faults += storm(rows[i], ms);
    if (*wrong_answers) printf("# %d tasks met a wrong answer\n", *wrong_answers);
    return faults + *wrong_answers;
}

// Kernel fault reports so far: a case must add none.
int kernel_faults() {
    return utest_log_count("WARNING:") + utest_log_count("BUG:") + utest_log_count("Oops");
}

}  // namespace

// The rows take some seconds; a stuck row takes one more.
UTEST(lookups, same_names_at_once) {
    alarm(20);
    int faults_before = kernel_faults();
    build_rows();
    // Present names on ext4 are looked up again only after a drop.
    pid_t dropper = fork();
    if (dropper == 0) {
        for (;;) {
            utest_write_once("/proc/sys/vm/drop_caches", "2");
            usleep(20000);
        }
    }
    int faults = all_rows(400);
    kill(dropper, SIGKILL);
    waitpid(dropper, nullptr, 0);
    CHECK(faults == 0);
    CHECK(kernel_faults() <= faults_before);
}

UTEST(lookups, same_names_at_once_as_nobody) {
    alarm(20);
    int faults_before = kernel_faults();
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        if (!become_nobody()) _exit(100);
        build_rows();
        _exit(all_rows(250) ? 1 : 0);
    }
    CHECK(status_of(c) == 0);
    CHECK(kernel_faults() <= faults_before);
}
