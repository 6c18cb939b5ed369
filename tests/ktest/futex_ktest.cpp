// Futexes through their system-call handlers, with the futex words in a
// user page that the test thread and its workers share.
#include <asm/ptrace.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "sched_test_util.h"
#include "user_program.h"

extern "C" {
long sys_futex_call(register_frame*);
long sys_futex_call_time32(register_frame*);
long sys_futex_wait_many(register_frame*);
long sys_futex2_wake(register_frame*);
long sys_robust_list_set(register_frame*);
long sys_robust_list_get(register_frame*);
}
int sched_setscheduler_kernel(task_struct* p, int policy, int prio);

namespace {
using ktest_user::call;

// Word i of the shared page, as user space and as the kernel see it.
u32* uw(int i) { return (u32*)(ktest_user::kData + 4 * i); }
u32* kw(int i) { return ktest_user::data() + i; }

unsigned long shared_pgdir;
completion done;
long results[8];
int n_results;

struct wait_arg {
    int word;
    u32 val;
};
int futex_waiter(void* arg) {
    current->thread.pgdir_phys = shared_pgdir;
    auto* a = (wait_arg*)arg;
    long r = call(sys_futex_call, (unsigned long)uw(a->word), 0 | 0x80, a->val);
    results[n_results++] = r;
    complete(&done);
    return 0;
}

void start_waiters(wait_arg* a, int n) {
    for (int i = 0; i < n; i++) ktest_thread_start(futex_waiter, &a[i], "futex-wait");
}
bool nobody_runnable() { return false; }

void setup() {
    ktest_user::map_data_for_kernel();
    memset(kw(0), 0, 256);
    shared_pgdir = current->thread.pgdir_phys;
    init_completion(&done);
    n_results = 0;
}
void settle() { ktest_yield_until(nobody_runnable, 30); }
}  // namespace

KTEST(futex, wait_and_wake) {
    setup();
    // A wait on a word that no longer holds the value returns at once.
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 0x80, 5), -11);
    static wait_arg a[2] = {{0, 0}, {0, 0}};
    start_waiters(a, 2);
    settle();
    KT_CHECK_EQ(n_results, 0);
    *kw(0) = 1;
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 1 | 0x80, 1), 1);
    wait_for_completion(&done);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 1 | 0x80, 10), 1);
    wait_for_completion(&done);
    KT_CHECK_EQ(results[0], 0);
    KT_CHECK_EQ(results[1], 0);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 1 | 0x80, 10), 0);
    ktest_user::unmap_data_for_kernel();
}

KTEST(futex, compare_and_requeue) {
    setup();
    static wait_arg a[3] = {{0, 0}, {0, 0}, {0, 0}};
    start_waiters(a, 3);
    settle();
    // A changed word refuses the requeue.
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 4 | 0x80, 1, 2, (unsigned long)uw(1), 7), -11);
    // Wake one, move two to word 1.
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 4 | 0x80, 1, 2, (unsigned long)uw(1), 0), 3);
    wait_for_completion(&done);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 1 | 0x80, 10), 0);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(1), 1 | 0x80, 10), 2);
    wait_for_completion(&done);
    wait_for_completion(&done);
    KT_CHECK_EQ(n_results, 3);
    ktest_user::unmap_data_for_kernel();
}

KTEST(futex, wake_with_operation) {
    setup();
    static wait_arg a[2] = {{0, 0}, {1, 0}};
    start_waiters(a, 2);
    settle();
    // Set word 1 to 1 and wake its waiter when the old value was 0.
    unsigned op = (0u << 28) | (0u << 24) | (1u << 12) | 0u;
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 5 | 0x80, 1, 1, (unsigned long)uw(1), op), 2);
    KT_CHECK_EQ(*kw(1), 1u);
    wait_for_completion(&done);
    wait_for_completion(&done);
    ktest_user::unmap_data_for_kernel();
}

namespace {
int waitv_worker(void*) {
    current->thread.pgdir_phys = shared_pgdir;
    u32* d = kw(16);  // two 24-byte descriptors at word 16
    memset(d, 0, 48);
    d[1] = 0;  // val (u64 big-endian: high word 0, low word 0)
    d[3] = (u32)(unsigned long)uw(2);
    d[4] = 2 | 0x80;
    d[9] = (u32)(unsigned long)uw(3);
    d[10] = 2 | 0x80;
    results[n_results++] = call(sys_futex_wait_many, (unsigned long)uw(16), 2, 0, 0, 1);
    complete(&done);
    return 0;
}
}  // namespace

KTEST(futex, wait_on_many) {
    setup();
    ktest_thread_start(waitv_worker, nullptr, "futex-waitv");
    settle();
    KT_CHECK_EQ(n_results, 0);
    KT_CHECK_EQ(call(sys_futex2_wake, (unsigned long)uw(3), 0xffffffff, 1, 2 | 0x80), 1);
    wait_for_completion(&done);
    KT_CHECK_EQ(results[0], 1);
    ktest_user::unmap_data_for_kernel();
}

namespace {
int robust_worker(void*) {
    current->thread.pgdir_phys = shared_pgdir;
    // Anchor at word 32: first entry, offset to the futex word, pending.
    // One entry at word 36 whose futex word is word 37 (offset 4).
    *kw(32) = (u32)(unsigned long)uw(36);
    *kw(33) = 4;
    *kw(34) = 0;
    *kw(36) = (u32)(unsigned long)uw(32);
    *kw(37) = (u32)current->pid | 0x80000000u;  // owned, with waiters
    call(sys_robust_list_set, (unsigned long)uw(32), 12);
    complete(&done);
    return 0;  // exits holding the robust futex
}
}  // namespace

// A thread that exits holding a robust futex leaves it marked owner-died.
KTEST(futex, robust_list_at_exit) {
    setup();
    KT_CHECK_EQ(call(sys_robust_list_set, (unsigned long)uw(32), 24), -22);
    ktest_thread_start(robust_worker, nullptr, "futex-robust");
    wait_for_completion(&done);
    settle();
    KT_CHECK_EQ(*kw(37), 0xc0000000u);
    ktest_user::unmap_data_for_kernel();
}

namespace {
int pi_worker(void*) {
    current->thread.pgdir_phys = shared_pgdir;
    sched_setscheduler_kernel(current, SCHED_FIFO, 30);
    results[n_results++] = call(sys_futex_call, (unsigned long)uw(4), 6 | 0x80, 0, 0);
    results[n_results++] = *kw(4) & 0x3fffffffu;
    results[n_results++] = call(sys_futex_call, (unsigned long)uw(4), 7 | 0x80);
    complete(&done);
    return 0;
}
}  // namespace

// The owner of a PI futex runs at its waiter's priority until it unlocks,
// and the unlock hands the futex to the waiter.
KTEST(futex, priority_inheriting_lock) {
    setup();
    int before = current->prio;
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(4), 8 | 0x80), 0);  // try-lock: taken
    KT_CHECK_EQ(*kw(4), (u32)current->pid);
    ktest_thread_start(pi_worker, nullptr, "futex-pi");
    settle();
    KT_CHECK_EQ(current->prio, 69);
    KT_CHECK(*kw(4) & 0x80000000u);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(4), 7 | 0x80), 0);
    KT_CHECK_EQ(current->prio, before);
    wait_for_completion(&done);
    KT_CHECK_EQ(results[0], 0);
    KT_CHECK(results[1] != 0 && results[1] != current->pid);
    KT_CHECK_EQ(results[2], 0);
    KT_CHECK_EQ(*kw(4), 0u);
    ktest_user::unmap_data_for_kernel();
}

// Argument checks of the calls.
KTEST(futex, argument_checks) {
    setup();
    // Wait with the realtime-clock flag: only the absolute-time commands take it.
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 0 | 0x100, 0), -38);
    // A relative time-out of 1e9 ns in the nanosecond field.
    u32* ts = kw(8);
    ts[0] = 0;
    ts[1] = 0;
    ts[2] = 0;
    ts[3] = 1000000000;
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 0x80, 0, (unsigned long)uw(8)), -22);
    s32* ts32 = (s32*)kw(12);
    ts32[0] = 0;
    ts32[1] = 1000000000;
    KT_CHECK_EQ(call(sys_futex_call_time32, (unsigned long)uw(0), 0x80, 0, (unsigned long)uw(12)), -22);
    KT_CHECK_EQ(call(sys_robust_list_set, (unsigned long)uw(32), 24), -22);
    KT_CHECK_EQ(call(sys_futex_wait_many, (unsigned long)uw(16), 129, 0, 0, 1), -22);
    KT_CHECK_EQ(call(sys_futex_wait_many, (unsigned long)uw(16), 0, 0, 0, 1), -22);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0) + 1, 0x80, 0), -22);  // misaligned
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(0), 2), -38);             // the removed command
    KT_CHECK_EQ(call(sys_robust_list_set, (unsigned long)uw(32), 12), 0);
    *kw(40) = 0;
    *kw(41) = 0;
    KT_CHECK_EQ(call(sys_robust_list_get, 0, (unsigned long)uw(40), (unsigned long)uw(41)), 0);
    KT_CHECK_EQ(*kw(40), (u32)(unsigned long)uw(32));
    KT_CHECK_EQ(*kw(41), 12u);
    call(sys_robust_list_set, 0, 12);
    ktest_user::unmap_data_for_kernel();
}

namespace {
int requeue_pi_waiter(void*) {
    current->thread.pgdir_phys = shared_pgdir;
    // Wait on word 50 to be moved to the PI futex at word 51.
    results[n_results++] = call(sys_futex_call, (unsigned long)uw(50), 11 | 0x80, 0, 0, (unsigned long)uw(51));
    results[n_results++] = *kw(51) & 0x3fffffffu;
    results[n_results++] = current->pid;
    call(sys_futex_call, (unsigned long)uw(51), 7 | 0x80);
    complete(&done);
    return 0;
}
}  // namespace

// A condition-variable wait moved to a held PI futex gets it when its
// owner unlocks; moved to a free one, it gets it at once.
KTEST(futex, requeue_to_a_pi_futex) {
    setup();
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(51), 8 | 0x80), 0);  // the test holds word 51
    ktest_thread_start(requeue_pi_waiter, nullptr, "futex-rq-pi");
    settle();
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(50), 12 | 0x80, 1, 1, (unsigned long)uw(51), 0), 1);
    KT_CHECK(*kw(51) & 0x80000000u);
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(51), 7 | 0x80), 0);
    wait_for_completion(&done);
    KT_CHECK_EQ(results[0], 0);
    KT_CHECK_EQ(results[1], results[2]);
    KT_CHECK_EQ(*kw(51), 0u);
    // Word 51 free: the requeue takes it for the waiter.
    n_results = 0;
    ktest_thread_start(requeue_pi_waiter, nullptr, "futex-rq-pi");
    settle();
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(50), 12 | 0x80, 1, 0, (unsigned long)uw(51), 0), 1);
    wait_for_completion(&done);
    KT_CHECK_EQ(results[0], 0);
    KT_CHECK_EQ(results[1], results[2]);
    KT_CHECK_EQ(*kw(51), 0u);
    // The same word on both sides is refused.
    KT_CHECK_EQ(call(sys_futex_call, (unsigned long)uw(50), 12 | 0x80, 1, 0, (unsigned long)uw(50), 0), -22);
    ktest_user::unmap_data_for_kernel();
}
