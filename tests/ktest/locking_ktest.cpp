// Reader-writer, counting and per-CPU reader-writer semaphores under
// contention from several threads, with the tick preempting them.
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/percpu-rwsem.h>
#include <orvex/rwsem.h>
#include <orvex/semaphore.h>

#include "sched_test_util.h"

int sched_setscheduler_kernel(task_struct* p, int policy, int prio);

namespace {
struct rw_stress {
    rw_semaphore sem;
    int readers_inside, writers_inside, violations;
    unsigned ops, per_thread;
    u32 value;
    completion done;
} rs;

u32 next_rand(u32* s) { return *s = *s * 1664525u + 1013904223u; }

int rw_worker(void* arg) {
    bool writer = arg != nullptr;
    u32 seed = (u32)(unsigned long)current;
    for (unsigned i = 0; i < rs.per_thread; i++) {
        u32 r = next_rand(&seed);
        if (writer) {
            if (r & 0x10) down_write(&rs.sem);
            else while (!down_write_trylock(&rs.sem)) sched_yield_cpu();
            if (rs.readers_inside || rs.writers_inside++) rs.violations++;
            rs.value++;
            if (r & 0x300) sched_yield_cpu();
            rs.writers_inside--;
            if (r & 0x1000) {
                downgrade_write(&rs.sem);
                __atomic_fetch_add(&rs.readers_inside, 1, __ATOMIC_RELAXED);
                __atomic_fetch_sub(&rs.readers_inside, 1, __ATOMIC_RELAXED);
                up_read(&rs.sem);
            } else {
                up_write(&rs.sem);
            }
        } else {
            if (r & 0x10) down_read(&rs.sem);
            else while (!down_read_trylock(&rs.sem)) sched_yield_cpu();
            // Readers share the semaphore and the tick preempts them, so
            // what they count together is counted atomically.
            if (rs.writers_inside) __atomic_fetch_add(&rs.violations, 1, __ATOMIC_RELAXED);
            __atomic_fetch_add(&rs.readers_inside, 1, __ATOMIC_RELAXED);
            if (r & 0x300) sched_yield_cpu();
            __atomic_fetch_sub(&rs.readers_inside, 1, __ATOMIC_RELAXED);
            up_read(&rs.sem);
        }
        __atomic_fetch_add(&rs.ops, 1u, __ATOMIC_RELAXED);
        if (r & 0x4000) sched_yield_cpu();
    }
    complete(&rs.done);
    return 0;
}
}  // namespace

// Three readers and two writers, 10000 acquisitions: never a writer beside
// anybody, and the semaphore ends free with nobody queued.
KTEST(locking, rwsem_stress_several_threads) {
    init_rwsem(&rs.sem);
    rs.readers_inside = rs.writers_inside = rs.violations = 0;
    rs.ops = rs.value = 0;
    rs.per_thread = 2000;
    init_completion(&rs.done);
    ktest_tick::start();
    for (int i = 0; i < 3; i++) ktest_thread_start(rw_worker, nullptr, "rw-reader");
    for (int i = 0; i < 2; i++) ktest_thread_start(rw_worker, (void*)1, "rw-writer");
    for (int i = 0; i < 5; i++) wait_for_completion(&rs.done);
    ktest_tick::stop();
    KT_CHECK_EQ(rs.ops, 10000u);
    KT_CHECK_EQ(rs.value, 4000u);
    KT_CHECK_EQ(rs.violations, 0);
    KT_CHECK_EQ(rs.sem.count, 0l);
    KT_CHECK(rs.sem.first_waiter == nullptr);
}

namespace {
rw_semaphore ho;
completion ho_done;
int rt_writer(void*) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 10);
    down_write(&ho);
    up_write(&ho);
    complete(&ho_done);
    return 0;
}
}  // namespace

// A real-time writer asks for the hand-off at once: a new reader can no
// longer steal the lock, and the last reader's release gives it to the
// writer.
KTEST(locking, rwsem_handoff_blocks_stealing_readers) {
    init_rwsem(&ho);
    init_completion(&ho_done);
    down_read(&ho);
    ktest_thread_start(rt_writer, nullptr, "rt-writer");
    ktest_yield_until([] { return ho.first_waiter != nullptr; }, 20);
    KT_CHECK(ho.first_waiter != nullptr);
    KT_CHECK(ho.count & RWSEM_FLAG_HANDOFF);
    int stolen = down_read_trylock(&ho);
    KT_CHECK_EQ(stolen, 0);
    if (stolen) up_read(&ho);
    up_read(&ho);
    wait_for_completion(&ho_done);
    KT_CHECK_EQ(ho.count, 0l);
}

namespace {
struct sem_stress {
    counting_semaphore sem;
    int inside, max_inside;
    unsigned ops;
    completion done;
} ss;
int sem_worker(void*) {
    u32 seed = (u32)(unsigned long)current * 7;
    for (int i = 0; i < 2500; i++) {
        u32 r = next_rand(&seed);
        if (r & 0x10) down(&ss.sem);
        else while (down_trylock(&ss.sem)) sched_yield_cpu();
        // Two holders may be inside at once: their counters are shared.
        int in = __atomic_add_fetch(&ss.inside, 1, __ATOMIC_RELAXED);
        for (int m = __atomic_load_n(&ss.max_inside, __ATOMIC_RELAXED); in > m;)
            if (__atomic_compare_exchange_n(&ss.max_inside, &m, in, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
        if (r & 0x300) sched_yield_cpu();
        __atomic_sub_fetch(&ss.inside, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&ss.ops, 1, __ATOMIC_RELAXED);
        up(&ss.sem);
    }
    complete(&ss.done);
    return 0;
}
}  // namespace

// A semaphore of two units shared by four threads: at most two inside.
KTEST(locking, counting_semaphore_stress) {
    sema_init(&ss.sem, 2);
    ss.inside = ss.max_inside = 0;
    ss.ops = 0;
    init_completion(&ss.done);
    ktest_tick::start();
    for (int i = 0; i < 4; i++) ktest_thread_start(sem_worker, nullptr, "sem-worker");
    for (int i = 0; i < 4; i++) wait_for_completion(&ss.done);
    ktest_tick::stop();
    KT_CHECK_EQ(ss.ops, 10000u);
    KT_CHECK_EQ(ss.max_inside, 2);
    KT_CHECK_EQ(ss.sem.count, 2);
    KT_CHECK(ss.sem.first_waiter == nullptr);
}

KTEST(locking, counting_semaphore_trylock_and_timeout) {
    counting_semaphore s;
    sema_init(&s, 1);
    KT_CHECK_EQ(down_trylock(&s), 0);
    KT_CHECK_EQ(down_trylock(&s), 1);  // 1 means not taken
    ktest_tick::start();
    unsigned long start = jiffies;
    KT_CHECK_EQ(semaphore_down_timeout(&s, 3), -62);
    ktest_tick::stop();
    KT_CHECK(jiffies - start >= 3);
    KT_CHECK(s.first_waiter == nullptr);
    up(&s);
    KT_CHECK_EQ(s.count, 1);
}

namespace {
percpu_rwsem pr;
completion pr_in, pr_done;
bool pr_read_done;
int pr_reader(void*) {
    complete(&pr_in);
    percpu_down_read(&pr);
    pr_read_done = true;
    percpu_up_read(&pr);
    complete(&pr_done);
    return 0;
}
}  // namespace

// A writer sends readers to the slow path and holds them off until it
// releases; a try-read fails meanwhile.
KTEST(locking, percpu_rwsem_writer_holds_off_readers) {
    KT_ASSERT(percpu_rwsem_setup(&pr) == 0);
    init_completion(&pr_in);
    init_completion(&pr_done);
    pr_read_done = false;
    ktest_tick::start();
    percpu_down_read(&pr);
    KT_CHECK_EQ(*pr.read_count, 1u);
    percpu_up_read(&pr);
    percpu_down_write(&pr);
    KT_CHECK(!percpu_down_read_trylock(&pr));
    ktest_thread_start(pr_reader, nullptr, "pr-reader");
    wait_for_completion(&pr_in);
    ktest_yield_until([] { return waitqueue_active(&pr.waiters); }, 20);
    KT_CHECK(waitqueue_active(&pr.waiters));
    KT_CHECK(!pr_read_done);
    percpu_up_write(&pr);
    wait_for_completion(&pr_done);
    KT_CHECK(pr_read_done);
    KT_CHECK_EQ(*pr.read_count, 0u);
    percpu_rwsem_teardown(&pr);
    ktest_tick::stop();
}

namespace {
struct ctx_case {
    ctx_mutex m1, m2;
    bool wait_die;
    bool young_has_m1;
    int young_result;
    completion done;
} cs;

// The younger context: holds m1, then wants m2, which the older holds.
int ctx_young(void*) {
    lock_acquire_ctx ctx;
    lock_acquire_ctx_init(&ctx, cs.wait_die);
    ctx_mutex_lock(&cs.m1, &ctx);
    cs.young_has_m1 = true;
    int r = ctx_mutex_lock(&cs.m2, &ctx);
    cs.young_result = r;
    if (!r) ctx_mutex_unlock(&cs.m2);
    // Backing off: release m1 once the older context waits for it.
    while (!cs.m1.base.first_waiter) sched_yield_cpu();
    ctx_mutex_unlock(&cs.m1);
    complete(&cs.done);
    return 0;
}
}  // namespace

// Two contexts take two mutexes in opposite orders.  The older one gets
// both: under wait-die the younger dies when it would wait on the older,
// under wound-wait the older wounds the younger holder, which backs off.
KTEST(locking, ctx_mutex_older_context_wins) {
    static const bool kinds[] = {true, false};
    for (bool wait_die : kinds) {
        ctx_mutex_init(&cs.m1);
        ctx_mutex_init(&cs.m2);
        cs.wait_die = wait_die;
        cs.young_has_m1 = false;
        cs.young_result = 1;
        init_completion(&cs.done);
        lock_acquire_ctx old;
        lock_acquire_ctx_init(&old, wait_die);
        KT_CHECK_EQ(ctx_mutex_lock(&cs.m2, &old), 0);
        ktest_thread_start(ctx_young, nullptr, "ctx-young");
        ktest_yield_until([] { return cs.young_has_m1 && (cs.young_result != 1 || cs.m2.base.first_waiter); }, 50);
        KT_CHECK(cs.young_has_m1);
        // Wait-die: the younger died at once; wound-wait: it waits.
        KT_CHECK_EQ(cs.young_result, wait_die ? -EDEADLK : 1);
        KT_CHECK_EQ(ctx_mutex_lock(&cs.m1, &old), 0);
        KT_CHECK_EQ(cs.young_result, -EDEADLK);
        KT_CHECK_EQ(ctx_mutex_lock(&cs.m2, &old), -EALREADY);
        KT_CHECK_EQ(old.acquired, 2u);
        KT_CHECK(cs.m1.ctx == &old && cs.m2.ctx == &old);
        ctx_mutex_unlock(&cs.m1);
        ctx_mutex_unlock(&cs.m2);
        wait_for_completion(&cs.done);
        KT_CHECK_EQ(old.acquired, 0u);
        KT_CHECK(!mutex_is_locked(&cs.m1.base) && !mutex_is_locked(&cs.m2.base));
        KT_CHECK(!cs.m1.base.first_waiter && !cs.m2.base.first_waiter);
    }
}

namespace {
struct ctx_stress {
    ctx_mutex m[3];
    bool wait_die;
    int inside[3];
    unsigned rounds, backoffs, violations;
    completion done;
} cx;

// Takes the three mutexes in a random order under one context, backing off
// (releasing all and starting again with the same stamp) when told to.
int ctx_stress_worker(void*) {
    u32 seed = (u32)(unsigned long)current * 13;
    for (int i = 0; i < 300; i++) {
        lock_acquire_ctx ctx;
        lock_acquire_ctx_init(&ctx, cx.wait_die);
        int order[3] = {0, 1, 2};
        for (int k = 2; k > 0; k--) {
            int j = (int)(next_rand(&seed) % (u32)(k + 1));
            int t = order[k];
            order[k] = order[j];
            order[j] = t;
        }
        int held = 0;
        while (held < 3) {
            int r = ctx_mutex_lock(&cx.m[order[held]], &ctx);
            if (r == -EDEADLK) {
                while (held) ctx_mutex_unlock(&cx.m[order[--held]]);
                cx.backoffs++;
                sched_yield_cpu();
                continue;
            }
            if (r) cx.violations++;
            held++;
            if (next_rand(&seed) & 0x100) sched_yield_cpu();
        }
        for (int k = 0; k < 3; k++)
            if (cx.inside[k]++) cx.violations++;
        if (next_rand(&seed) & 0x200) sched_yield_cpu();
        for (int k = 0; k < 3; k++) cx.inside[k]--;
        while (held) ctx_mutex_unlock(&cx.m[order[--held]]);
        cx.rounds++;
    }
    complete(&cx.done);
    return 0;
}
}  // namespace

// Three threads take three mutexes in random orders, 900 times under each
// scheme: nobody deadlocks, nobody shares a mutex, all ends free.
KTEST(locking, ctx_mutex_random_orders_never_deadlock) {
    static const bool kinds[] = {true, false};
    for (bool wait_die : kinds) {
        for (auto& m : cx.m) ctx_mutex_init(&m);
        cx.wait_die = wait_die;
        cx.rounds = cx.backoffs = cx.violations = 0;
        init_completion(&cx.done);
        ktest_tick::start();
        for (int i = 0; i < 3; i++) ktest_thread_start(ctx_stress_worker, nullptr, "ctx-stress");
        for (int i = 0; i < 3; i++) wait_for_completion(&cx.done);
        ktest_tick::stop();
        ktest_diag("%s: %u rounds, %u back-offs", wait_die ? "wait-die" : "wound-wait", cx.rounds, cx.backoffs);
        KT_CHECK_EQ(cx.rounds, 900u);
        KT_CHECK_EQ(cx.violations, 0u);
        for (auto& m : cx.m) KT_CHECK(!mutex_is_locked(&m.base) && !m.base.first_waiter && !m.ctx);
    }
}
