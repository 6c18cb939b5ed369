// Futexes as processes use them: a sleeper on a word of a file mapping is
// found by another process that maps the file at another address, a
// sleeper in shared anonymous memory by its forked parent; private keys
// stay within their process, a read-only anonymous word cannot serve as a
// shared futex, and an interrupted timed wait restarts with its deadline.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sweep_common.h"
#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;
constexpr int kRead = 1, kWrite = 2;
constexpr int kShared = 0x01, kPrivate = 0x02, kAnon = 0x20;
constexpr int kWait = 0, kWake = 1, kPrivateOp = 0x80;

bool failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

unsigned* map(int prot, int flags, int fd = -1) {
    long r = __sys_mmap(nullptr, kPage, prot, flags, fd, 0);
    return failed(r) ? nullptr : (unsigned*)r;
}

long futex(unsigned* word, int op, unsigned val) { return __sys_futex_call(word, op, val, 0, 0, 0); }

// Wakes `word` with a shared key until it reports one sleeper woken; the
// private key and a neighbouring word must never find that sleeper.
// The number of sleepers woken, or -1 when nobody came within ~2 s.
long wake_sleeper(unsigned* word, int* strays) {
    for (int i = 0; i < 2000; i++) {
        if (futex(word, kWake | kPrivateOp, 1) != 0) ++*strays;
        if (futex(word + 1, kWake, 1) != 0) ++*strays;
        long r = futex(word, kWake, 1);
        if (r) return r;
        usleep(1000);
    }
    return -1;
}

// A child that sleeps on `word` until woken; its exit status is 0 when the
// wait ended with a wake-up.
pid_t sleeping_child(unsigned* word) {
    pid_t pid = fork();
    if (pid == 0) _exit(futex(word, kWait, 0) == 0 ? 0 : 1);
    return pid;
}

bool exited_cleanly(pid_t pid) {
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct timespec64 {
    long long sec, nsec;
};

void on_usr1(int) {}

// A child waiting 300 ms on a word nobody wakes; exit status 0 when the
// wait ended with `expect` no sooner than the deadline asks.  It reports
// on `ready` once its handler (if any) is in place.
pid_t timed_waiting_child(int expect, bool handler) {
    int ready[2];
    if (pipe(ready)) return -1;
    pid_t pid = fork();
    if (pid) {
        char c;
        close(ready[1]);
        if (pid < 0 || read(ready[0], &c, 1) != 1) pid = -1;
        close(ready[0]);
        return pid;
    }
    if (handler) {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        if (sigaction(SIGUSR1, &sa, nullptr)) _exit(3);
    }
    unsigned word = 0;
    timespec64 rel = {0, 300000000};
    write(ready[1], "r", 1);
    long long t0 = utest_now_ms();
    long r = __sys_futex_call(&word, kWait | kPrivateOp, 0, &rel, 0, 0);
    long long took = utest_now_ms() - t0;
    _exit(r == expect && (expect != -ETIMEDOUT || took >= 290) ? 0 : 1);
}

void nap_ms(long ms) { usleep((unsigned long)ms * 1000); }
}  // namespace

// A timed wait interrupted by a stop goes on to its original deadline; a
// signal with a handler ends it with EINTR.
UTEST(futex, timed_wait_interrupted) {
    pid_t stopped = timed_waiting_child(-ETIMEDOUT, false);
    nap_ms(50);
    CHECK(kill(stopped, SIGSTOP) == 0);
    nap_ms(20);
    CHECK(kill(stopped, SIGCONT) == 0);
    CHECK(exited_cleanly(stopped));
    pid_t handled = timed_waiting_child(-EINTR, true);
    nap_ms(50);
    CHECK(kill(handled, SIGUSR1) == 0);
    CHECK(exited_cleanly(handled));
}

// The sleeper maps the file a second time, at its own address: both
// processes name the same word of the same page of the file.
UTEST(futex, file_mapping_shared_between_processes) {
    char path[128];
    snprintf(path, sizeof(path), "%s/futex-word", utest_scratch_dir());
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    REQUIRE(fd >= 0);
    REQUIRE(__sys_ftruncate(fd, kPage) == 0);
    unsigned* mine = map(kRead | kWrite, kShared, fd);
    REQUIRE(mine != nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned* other = map(kRead | kWrite, kShared, fd);
        if (!other || other == mine) _exit(2);
        _exit(futex(other + 8, kWait, 0) == 0 ? 0 : 1);
    }
    int strays = 0;
    CHECK(wake_sleeper(mine + 8, &strays) == 1);
    CHECK(strays == 0);
    CHECK(exited_cleanly(pid));
    close(fd);
    unlink(path);
}

// Shared anonymous memory stays one object after fork.
UTEST(futex, shared_anonymous_memory_after_fork) {
    unsigned* word = map(kRead | kWrite, kShared | kAnon);
    REQUIRE(word != nullptr);
    pid_t pid = sleeping_child(word + 4);
    int strays = 0;
    CHECK(wake_sleeper(word + 4, &strays) == 1);
    CHECK(strays == 0);
    CHECK(exited_cleanly(pid));
}

// A word that can only be read: the private key needs no page and compares
// the value; the shared key cannot be formed.
UTEST(futex, read_only_anonymous_word) {
    unsigned* word = map(kRead, kPrivate | kAnon);
    REQUIRE(word != nullptr);
    CHECK(futex(word, kWait | kPrivateOp, 1) == -EAGAIN);
    CHECK(futex(word, kWait, 1) == -EFAULT);
    CHECK(futex(word, kWake, 1) == -EFAULT);
}

namespace {
constexpr int kLockPi = 6, kUnlockPi = 7, kTrylockPi = 8;
constexpr unsigned kWaiters = 0x80000000u, kOwnerDied = 0x40000000u;
// One thread a process here: its thread id is its process id.
unsigned tid() { return (unsigned)getpid(); }
}  // namespace

// The word tells the kernel who owns a priority-inheriting futex: the
// caller itself, a thread that does not exist, or a process of another
// address space (private key) are refused; an uncontended lock and unlock
// change only the word.
UTEST(futex, pi_lock_owner_checks) {
    unsigned* word = map(kRead | kWrite, kPrivate | kAnon);
    REQUIRE(word != nullptr);
    CHECK(futex(word, kLockPi | kPrivateOp, 0) == 0);
    CHECK(*word == tid());
    CHECK(futex(word, kLockPi | kPrivateOp, 0) == -EDEADLK);
    CHECK(futex(word, kUnlockPi | kPrivateOp, 0) == 0);
    CHECK(*word == 0);
    *word = tid() | kOwnerDied;
    CHECK(futex(word, kUnlockPi | kPrivateOp, 0) == 0);
    CHECK(*word == 0);
    *word = 0x3ffffff0u;  // no such thread
    CHECK(futex(word, kLockPi | kPrivateOp, 0) == -ESRCH);
    CHECK(*word == (0x3ffffff0u | kWaiters));
    unsigned runner = (unsigned)getppid();  // another address space
    *word = runner;
    CHECK(futex(word, kLockPi | kPrivateOp, 0) == -EPERM);
    *word = runner;
    CHECK(futex(word, kUnlockPi | kPrivateOp, 0) == -EPERM);  // not ours to unlock
}

// A child blocks on a PI futex in shared memory that its parent holds; the
// parent's unlock hands the futex straight to it.
UTEST(futex, pi_lock_handed_to_the_waiter) {
    unsigned* word = map(kRead | kWrite, kShared | kAnon);
    REQUIRE(word != nullptr);
    REQUIRE(futex(word, kLockPi, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        long t = futex(word, kTrylockPi, 0);
        if (t != -EWOULDBLOCK) _exit(2);
        if (futex(word, kLockPi, 0) != 0) _exit(3);
        // Handed over by the unlock: the word names it, with the waiters bit.
        if (*word != (tid() | kWaiters)) _exit(4);
        _exit(futex(word, kUnlockPi, 0) == 0 ? 0 : 5);
    }
    nap_ms(100);  // the child blocks meanwhile
    CHECK(*word & kWaiters);
    CHECK(futex(word, kUnlockPi, 0) == 0);
    CHECK(exited_cleanly(pid));
    CHECK(*word == 0);
}

// The robust-list address of a thread is told only to those who may
// inspect it: the thread itself, not a process of another user.
UTEST(futex, robust_list_of_another_user) {
    unsigned anchor[3] = {0, 0, 0};
    anchor[0] = (unsigned)(unsigned long)anchor;  // an empty list
    REQUIRE(__sys_robust_list_set(anchor, 12) == 0);
    unsigned long head = 0, len = 0;
    CHECK(__sys_robust_list_get(0, &head, &len) == 0);
    CHECK(head == (unsigned long)anchor && len == 12);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setuid(1000) != 0) _exit(2);
        unsigned long h = 0, l = 0;
        _exit(__sys_robust_list_get(parent, &h, &l) == -EPERM && h == 0 ? 0 : 1);
    }
    CHECK(exited_cleanly(pid));
}

// A wake-op shift by more than 31 is taken modulo 32, and the kernel log
// names the program.
UTEST(futex, wake_op_shift_out_of_range_is_reported) {
    static unsigned words[2] = {0, 7};
    // set (op 0) with the shift flag, argument 40; compare "equal to 0"
    unsigned encoded = 0x80000000u | (40u << 12);
    CHECK(__sys_futex_call(&words[0], 5 | kPrivateOp, 1, 1, &words[1], encoded) == 0);
    CHECK(words[1] == 1u << (40 & 31));
    CHECK(utest_log_contains("futex_wake_op: futex tries to shift op by 40; fix this program"));
}

namespace {
struct waitv_desc {
    unsigned long long val;
    unsigned long long uaddr;
    unsigned flags;
    unsigned reserved;
};
static_assert(sizeof(waitv_desc) == 24);
}  // namespace

// A descriptor of the multiple wait names its word by a 64-bit address:
// one with high bits set is no address of this process (-14), even when
// its low half names a word that holds the expected value.
UTEST(futex, wait_many_address_beyond_32_bits) {
    static unsigned word = 7;
    const unsigned long long low = (unsigned long)&word;
    const struct {
        unsigned long long uaddr;
        long expect;
    } cases[] = {{low, -ETIMEDOUT}, {(1ull << 32) | low, -EFAULT}, {(0xffffffffull << 32) | low, -EFAULT}};
    for (const auto& c : cases) {
        waitv_desc d = {7, c.uaddr, 2 | kPrivateOp, 0};  // a 32-bit word
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long deadline[2] = {now.tv_sec, now.tv_nsec + 20000000};
        if (deadline[1] >= 1000000000) {
            deadline[0]++;
            deadline[1] -= 1000000000;
        }
        long r = __sys_futex_wait_many(&d, 1, 0, deadline, CLOCK_MONOTONIC);
        if (r != c.expect) printf("# address %#llx: %ld\n", c.uaddr, r);
        CHECK(r == c.expect);
    }
}

namespace {

// A robust lock whose owner thread dies with it as the list's pending
// entry, the list's first link pointing at memory that is not there.
// Everything lives in one shared page: the waiters may be threads of the
// owner's process or other processes.
struct robust_case {
    unsigned anchor[3];  // first link, offset to the word, pending entry
    unsigned pad[13];
    unsigned entry;  // the lock's list entry; its word follows at +8
    unsigned pad2;
    unsigned word;
    volatile int ready, waiting, go, late, woken, timed_out, done, finish;
    volatile unsigned waiter_tid, seen;
    bool pi;
    unsigned bad_link;
};
static_assert(__builtin_offsetof(robust_case, word) - __builtin_offsetof(robust_case, entry) == 8);

unsigned thread_id() { return (unsigned)__sys_get_thread_id(); }

// The case the threads work on (a thread starts without an argument).
robust_case* g_robust;

int robust_owner(void*) {
    robust_case* c = g_robust;
    c->anchor[0] = c->bad_link;
    c->anchor[1] = 8;
    c->anchor[2] = (unsigned)(unsigned long)&c->entry | (c->pi ? 1 : 0);
    c->entry = (unsigned)(unsigned long)c->anchor;
    c->word = thread_id();
    if (__sys_robust_list_set(c->anchor, 12) != 0) return 1;
    c->ready = 1;
    while (!c->go) usleep(1000);
    return 0;  // the thread ends holding the lock
}

int robust_waiter(void*) {
    robust_case* c = g_robust;
    long r;
    if (c->pi) {
        // A priority-inheriting lock is taken after its owner died: the
        // word must say so, as nobody was queued to be handed it.
        c->waiter_tid = thread_id();
        __atomic_fetch_add(&c->waiting, 1, __ATOMIC_SEQ_CST);
        while (!c->late) usleep(1000);
        r = futex(&c->word, kLockPi, 0);
        if (r == 0) {
            c->seen = c->word;
            futex(&c->word, kUnlockPi, 0);
        }
    } else {
        unsigned owner = __atomic_fetch_or(&c->word, kWaiters, __ATOMIC_SEQ_CST) | kWaiters;
        __atomic_fetch_add(&c->waiting, 1, __ATOMIC_SEQ_CST);
        timespec64 rel = {2, 0};
        r = __sys_futex_call(&c->word, kWait, owner, &rel, 0, 0);
    }
    __atomic_fetch_add(r == 0 ? &c->woken : &c->timed_out, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&c->done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

bool wait_for(volatile int* v, int n, int ms) {
    for (int k = 0; k < ms && *v < n; k++) usleep(1000);
    return *v >= n;
}

char robust_stacks[3][16384];

}  // namespace

// The owner of a robust lock exits while the lock is its list's pending
// entry and the list's first link cannot be read: the walk stops there,
// and the pending lock still gets the owner-died bit and its waiter. A
// plain lock wakes one of its two waiters; a priority-inheriting one is
// left free with the bit set, and its waiter takes it so. Waiters in the
// owner's process and in others alike.
UTEST(futex, a_damaged_robust_list_still_releases_the_pending_lock) {
    const struct {
        bool pi, same_process;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (const auto& k : cases) {
        auto* c = (robust_case*)map(kRead | kWrite, kShared | kAnon);
        REQUIRE(c != nullptr);
        g_robust = c;
        c->pi = k.pi;
        // The link: a page given back, which nothing maps again before
        // the owner's exit reads it.
        unsigned* gone = map(kRead, kPrivate | kAnon);
        REQUIRE(gone != nullptr);
        REQUIRE(__sys_munmap(gone, kPage) == 0);
        int probe[2];
        REQUIRE(pipe(probe) == 0);
        CHECK(__sys_write(probe[1], gone, 4) == -EFAULT);
        close(probe[0]);
        close(probe[1]);
        c->bad_link = (unsigned)(unsigned long)gone;
        const int waiters = k.pi ? 1 : 2;
        pid_t owner = fork();
        if (owner == 0) {
            if (utest_spawn_thread(robust_owner, robust_stacks[0] + sizeof(robust_stacks[0])) <= 0) _exit(2);
            if (!wait_for(&c->ready, 1, 2000)) _exit(3);
            if (k.same_process)
                for (int w = 0; w < waiters; w++)
                    if (utest_spawn_thread(robust_waiter, robust_stacks[1 + w] + sizeof(robust_stacks[1 + w])) <= 0)
                        _exit(4);
            wait_for(&c->finish, 1, 10000);
            _exit(0);
        }
        REQUIRE(owner > 0);
        pid_t others[2] = {0, 0};
        CHECK(wait_for(&c->ready, 1, 2000));
        if (!k.same_process)
            for (int w = 0; w < waiters; w++) {
                others[w] = fork();
                if (others[w] == 0) _exit(robust_waiter(nullptr));
            }
        CHECK(wait_for(&c->waiting, waiters, 2000));
        nap_ms(100);  // the waiters sleep meanwhile
        c->go = 1;
        nap_ms(300);
        unsigned word = c->word;
        c->late = 1;
        nap_ms(200);
        int woken = c->woken;
        printf("# pi %d, same process %d: %d woken, word %#x, then %#x\n", k.pi, k.same_process, woken, word, c->seen);
        CHECK(woken == 1);
        if (k.pi) {
            CHECK(word == kOwnerDied);
            CHECK(c->seen == (c->waiter_tid | kOwnerDied));
        } else {
            CHECK(word == (kWaiters | kOwnerDied));
            CHECK(futex(&c->word, kWake, 10) == 1);  // the other one still sleeps
        }
        CHECK(wait_for(&c->done, waiters, 3000));
        CHECK(c->timed_out == 0);
        c->finish = 1;
        CHECK(exited_cleanly(owner));
        for (pid_t o : others)
            if (o) CHECK(exited_cleanly(o));
        __sys_munmap(c, kPage);
    }
}

namespace {

// The robust-list calls by their slots on this processor, written out:
// 299 reads a thread's anchor, 300 registers the caller's.
constexpr long kRobustListGet = 299, kRobustListSet = 300;

// A robust lock in a shared page; its owner registers its list through
// slot 300 and dies holding the lock (killed, or replaced by exec).
struct slot_case {
    unsigned anchor[3];  // first link, offset of the word from an entry, pending entry
    unsigned entry;      // the lock's list entry; its word follows at +8
    unsigned pad;
    unsigned word;
    volatile int ready, waiting, go;
    volatile long set_result, get_result;
    volatile unsigned long head, len;
};
static_assert(__builtin_offsetof(slot_case, word) - __builtin_offsetof(slot_case, entry) == 8);

[[noreturn]] void slot_owner(slot_case* c, bool by_exec) {
    c->anchor[0] = (unsigned)(unsigned long)&c->entry;
    c->anchor[1] = 8;
    c->anchor[2] = 0;
    c->entry = (unsigned)(unsigned long)c->anchor;  // anchor -> entry -> anchor
    c->set_result = sweep::raw_call(kRobustListSet, (long)c->anchor, 12);
    unsigned long head = 0, len = 0;
    c->get_result = sweep::raw_call(kRobustListGet, 0, (long)&head, (long)&len);
    c->head = head;
    c->len = len;
    c->word = (unsigned)__sys_get_thread_id();
    c->ready = 1;
    while (!c->go) usleep(1000);
    if (by_exec) {
        char* argv[] = {(char*)"sleep", (char*)"3", nullptr};
        execve("/bin/toolbox", argv, nullptr);
        _exit(9);
    }
    for (;;) usleep(100000);  // until killed
}

// One owner death met by one waiter in another process; 0 when the
// waiter was woken with the owner-died bit in the word, else a code.
int run_slot_case(bool by_exec) {
    auto* c = (slot_case*)map(kRead | kWrite, kShared | kAnon);
    if (!c) return 10;
    pid_t owner = fork();
    if (owner == 0) slot_owner(c, by_exec);
    if (owner < 0 || !wait_for(&c->ready, 1, 2000)) return 11;
    int code = 0, st = 0;
    if (c->set_result != 0 || c->get_result != 0 || c->head != (unsigned long)c->anchor || c->len != 12) {
        printf("# set %ld, get %ld, head %#lx (anchor %p), length %lu\n", c->set_result, c->get_result, c->head,
               (void*)c->anchor, c->len);
        kill(owner, SIGKILL);  // no list registered: nothing would wake a waiter
        waitpid(owner, &st, 0);
        return 12;
    }
    pid_t waiter = fork();
    if (waiter == 0) {
        unsigned seen = __atomic_fetch_or(&c->word, kWaiters, __ATOMIC_SEQ_CST) | kWaiters;
        c->waiting = 1;
        timespec64 rel = {2, 0};
        long r = __sys_futex_call(&c->word, kWait, seen, &rel, 0, 0);
        _exit(r == 0 && (c->word & kOwnerDied) ? 0 : 1);
    }
    if (waiter < 0 || !wait_for(&c->waiting, 1, 2000)) return 13;
    nap_ms(100);  // the waiter sleeps meanwhile
    if (by_exec)
        c->go = 1;
    else
        kill(owner, SIGKILL);
    if (waitpid(waiter, &st, 0) != waiter || !WIFEXITED(st) || WEXITSTATUS(st) != 0) code = code ? code : 14;
    // After an exec the owner lives on running the new program.
    if (by_exec && waitpid(owner, &st, WNOHANG) != 0) code = code ? code : 15;
    printf("# %s: word %#x\n", by_exec ? "exec" : "SIGKILL", c->word);
    if (c->word != (kWaiters | kOwnerDied)) code = code ? code : 16;
    kill(owner, SIGKILL);
    waitpid(owner, &st, 0);
    __sys_munmap(c, kPage);
    return code;
}

}  // namespace

// A robust lock whose owner registered its list through slot 300 (and read
// it back through slot 299) wakes its waiter with the owner-died bit when
// the owner is killed or execs, as root and as uid 65534.
UTEST(futex, robust_list_slots_299_and_300_release_at_kill_and_exec) {
    const struct {
        const char* name;
        bool by_exec;
        unsigned uid;
    } cases[] = {{"SIGKILL as root", false, 0}, {"exec as root", true, 0},
                 {"SIGKILL as uid 65534", false, 65534}, {"exec as uid 65534", true, 65534}};
    for (const auto& k : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            if (k.uid && __sys_setuid(k.uid) != 0) _exit(2);
            _exit(run_slot_case(k.by_exec));
        }
        REQUIRE(pid > 0);
        int st = 0;
        REQUIRE(waitpid(pid, &st, 0) == pid);
        if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# %s: status %#x\n", k.name, st);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}
