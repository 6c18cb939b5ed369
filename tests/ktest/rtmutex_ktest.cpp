// Priority-inheriting rt-mutexes: the owner runs at its top waiter's
// priority, along chains of blocked owners, and ordinary waiters queue in
// arrival order.
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/rtmutex.h>

#include "sched_test_util.h"

// Runs kernel threads against two shared rt-mutexes and checks who gets a lock next and what
// priority its owner has meanwhile. Each test initialises the locks and completions it uses, takes
// l1 itself, then starts threads that block behind it. It yields until they are queued, since
// priorities and order mean nothing earlier. After releasing l1 it collects one completion per
// thread, so none still uses the shared state when the next test reinitialises it.
int sched_setscheduler_kernel(task_struct* p, int policy, int prio);
void sched_make_normal(task_struct* p, int nice);

namespace {
rt_mutex l1, l2;
completion done, holding;
// Written only while holding l1, so the slots record the order in which the lock was granted.
int order[4], n_order;

int fifo_waiter(void* arg) {
    sched_setscheduler_kernel(current, SCHED_FIFO, (int)(unsigned long)arg);
    rt_mutex_lock(&l1);
    order[n_order++] = 99;
    rt_mutex_unlock(&l1);
    complete(&done);
    return 0;
}
}  // namespace

KTEST(rtmutex, owner_runs_at_the_waiters_priority) {
    rt_mutex_core_init(&l1);
    init_completion(&done);
    n_order = 0;
    int before = current->prio;
    rt_mutex_lock(&l1);
    ktest_thread_start(fifo_waiter, (void*)50, "pi-fifo");
    ktest_yield_until([] { return rt_mutex_has_waiters(&l1); }, 20);
    KT_CHECK(rt_mutex_has_waiters(&l1));
    // SCHED_FIFO priority 50 maps to the internal value 99 - 50 = 49, where lower is more urgent.
    KT_CHECK_EQ(current->prio, 49);
    KT_CHECK(current->pi_top_task != nullptr);
    rt_mutex_unlock(&l1);
    KT_CHECK_EQ(current->prio, before);
    wait_for_completion(&done);
    KT_CHECK_EQ(n_order, 1);
    KT_CHECK_EQ(l1.owner, 0ul);
}

namespace {
int fair_waiter(void* arg) {
    // The nice value travels in the pointer argument; going through long keeps the sign of -5.
    sched_make_normal(current, (int)(long)arg);
    rt_mutex_lock(&l1);
    order[n_order++] = (int)(long)arg;
    rt_mutex_unlock(&l1);
    complete(&done);
    return 0;
}
int rt_count_waiters() {
    int n = 0;
    for (rb_tree_node* x = rb_first_cached(&l1.waiters); x; x = rb_next(x)) n++;
    return n;
}
// At namespace scope because the captureless lambdas below could not read a local.
int expected_waiters;
}  // namespace

// Ordinary waiters of different nice values are served in arrival order;
// a real-time waiter goes ahead of them.
KTEST(rtmutex, ordinary_waiters_in_arrival_order) {
    rt_mutex_core_init(&l1);
    init_completion(&done);
    n_order = 0;
    rt_mutex_lock(&l1);
    // Deliberately unsorted, so service by nice value in either direction would not yield 5, -5,
    // 0.
    long nices[3] = {5, -5, 0};
    for (int i = 0; i < 3; i++) {
        ktest_thread_start(fair_waiter, (void*)nices[i], "pi-fair");
        expected_waiters = i + 1;
        // Each waiter must be queued before the next starts, or arrival order would be undefined.
        ktest_yield_until([] { return rt_count_waiters() == expected_waiters; }, 30);
    }
    ktest_thread_start(fifo_waiter, (void*)10, "pi-fifo");
    expected_waiters = 4;
    ktest_yield_until([] { return rt_count_waiters() == expected_waiters; }, 30);
    KT_CHECK_EQ(rt_count_waiters(), 4);
    rt_mutex_unlock(&l1);
    for (int i = 0; i < 4; i++) wait_for_completion(&done);
    KT_CHECK_EQ(order[0], 99);
    KT_CHECK_EQ(order[1], 5);
    KT_CHECK_EQ(order[2], -5);
    KT_CHECK_EQ(order[3], 0);
}

namespace {
task_struct* b_task;
int chain_b(void*) {
    b_task = current;
    rt_mutex_lock(&l2);
    // Signalled between the two locks: l2 is already owned, so chain_c must block behind this
    // thread.
    complete(&holding);
    rt_mutex_lock(&l1);
    rt_mutex_unlock(&l1);
    rt_mutex_unlock(&l2);
    complete(&done);
    return 0;
}
int chain_c(void*) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 60);
    rt_mutex_lock(&l2);
    rt_mutex_unlock(&l2);
    complete(&done);
    return 0;
}
}  // namespace

// The test holds L1; B holds L2 and waits for L1; C (real-time) waits for
// L2: the boost reaches the test thread through B.
KTEST(rtmutex, boost_follows_the_chain) {
    rt_mutex_core_init(&l1);
    rt_mutex_core_init(&l2);
    init_completion(&done);
    init_completion(&holding);
    int before = current->prio;
    rt_mutex_lock(&l1);
    ktest_thread_start(chain_b, nullptr, "pi-chain-b");
    wait_for_completion(&holding);
    ktest_yield_until([] { return rt_mutex_has_waiters(&l1); }, 20);
    ktest_thread_start(chain_c, nullptr, "pi-chain-c");
    ktest_yield_until([] { return rt_mutex_has_waiters(&l2); }, 20);
    // chain_c's priority 60 becomes 99 - 60 = 39, passed first to l2's owner, then to l1's.
    KT_CHECK_EQ(b_task->prio, 39);
    KT_CHECK_EQ(current->prio, 39);
    rt_mutex_unlock(&l1);
    KT_CHECK_EQ(current->prio, before);
    wait_for_completion(&done);
    wait_for_completion(&done);
}
