// Threads scheduled by the real scheduler: switches through completions,
// wait queues, bit waits and mutexes under contention.
#include <asm/irqflags.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/wait.h>

#include "sched_test_util.h"

namespace {

struct ping_pong {
    completion ping, pong, done;
    int rounds;
    int seen_b;
    task_struct* a;
    task_struct* b;
};

int pp_a(void* arg) {
    auto* pp = (ping_pong*)arg;
    pp->a = current;
    for (int i = 0; i < pp->rounds; i++) {
        complete(&pp->ping);
        wait_for_completion(&pp->pong);
    }
    complete(&pp->done);
    return 0;
}

int pp_b(void* arg) {
    auto* pp = (ping_pong*)arg;
    pp->b = current;
    for (int i = 0; i < pp->rounds; i++) {
        wait_for_completion(&pp->ping);
        pp->seen_b++;
        complete(&pp->pong);
    }
    complete(&pp->done);
    return 0;
}

}  // namespace

KTEST(sched, two_threads_switch_through_completions) {
    static ping_pong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    init_completion(&pp.done);
    pp.rounds = 100;
    pp.seen_b = 0;
    u64 switches = sched_total_switches();
    KT_ASSERT(ktest_thread_start(pp_b, &pp, "pp-b") > 0);
    KT_ASSERT(ktest_thread_start(pp_a, &pp, "pp-a") > 0);
    wait_for_completion(&pp.done);
    wait_for_completion(&pp.done);
    KT_CHECK_EQ(pp.seen_b, 100);
    KT_CHECK(pp.a != pp.b);
    KT_CHECK(sched_total_switches() - switches >= 200);
    KT_CHECK_EQ(preempt_count(), 0);
    KT_CHECK(!irqs_disabled());
}

namespace {

struct wq_case {
    waitqueue_head wq;
    int go;
    int woken;
    completion started, finished;
};

int wq_waiter(void* arg, bool exclusive) {
    auto* c = (wq_case*)arg;
    waitqueue_entry e;
    init_wait_entry(&e, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
    bool announced = false;
    for (;;) {
        prepare_to_wait_event(&c->wq, &e, TASK_UNINTERRUPTIBLE);
        if (!announced) {
            announced = true;
            complete(&c->started);
        }
        if (c->go) break;
        schedule();
        if (!c->go) continue;
        break;
    }
    finish_wait(&c->wq, &e);
    c->woken++;
    complete(&c->finished);
    return 0;
}
int wq_shared(void* arg) { return wq_waiter(arg, false); }
int wq_exclusive(void* arg) { return wq_waiter(arg, true); }

}  // namespace

// One wake with count 1: every non-exclusive waiter and exactly one
// exclusive waiter run.
KTEST(sched, wait_queue_exclusive_and_shared) {
    static wq_case c;
    init_waitqueue_head(&c.wq);
    c.go = 0;
    c.woken = 0;
    init_completion(&c.started);
    init_completion(&c.finished);
    for (int i = 0; i < 3; i++) ktest_thread_start(wq_shared, &c, "wq-shared");
    for (int i = 0; i < 2; i++) ktest_thread_start(wq_exclusive, &c, "wq-excl");
    for (int i = 0; i < 5; i++) wait_for_completion(&c.started);
    c.go = 1;
    KT_CHECK_EQ(__wake_up(&c.wq, TASK_NORMAL, 1, nullptr), 1);
    for (int i = 0; i < 4; i++) wait_for_completion(&c.finished);
    KT_CHECK_EQ(c.woken, 4);
    KT_CHECK(!completion_try_take(&c.finished));
    wake_up_all(&c.wq);
    wait_for_completion(&c.finished);
    KT_CHECK_EQ(c.woken, 5);
}

namespace {
struct bit_case {
    unsigned long word;
    int order[2];
    int n;
    completion done;
};
int bit_holder(void* arg) {
    auto* c = (bit_case*)arg;
    wait_on_bit_lock(&c->word, 3, TASK_UNINTERRUPTIBLE);
    c->order[c->n++] = 1;
    __atomic_fetch_and(&c->word, ~(1ul << 3), __ATOMIC_RELEASE);
    wake_up_bit(&c->word, 3);
    complete(&c->done);
    return 0;
}
}  // namespace

namespace {
DECLARE_WAIT_QUEUE_HEAD(timeout_wq);
int timeout_flag;
int timeout_setter(void*) {
    WRITE_ONCE(timeout_flag, 1);
    wake_up(&timeout_wq);
    return 0;
}
}  // namespace

// Timed waits answer 0 when the time ran out and the ticks left (at least
// one) when the condition came true.
KTEST(sched, timed_waits_tell_time_out_from_success) {
    ktest_tick::start();
    timeout_flag = 0;
    KT_CHECK_EQ(wait_event_timeout(timeout_wq, READ_ONCE(timeout_flag), 3), 0);
    KT_CHECK_EQ(wait_event_interruptible_timeout(timeout_wq, READ_ONCE(timeout_flag), 3), 0);
    timeout_flag = 1;
    KT_CHECK_EQ(wait_event_timeout(timeout_wq, READ_ONCE(timeout_flag), 7), 7);
    timeout_flag = 0;
    ktest_thread_start(timeout_setter, nullptr, "timeout-set");
    long left = wait_event_interruptible_timeout(timeout_wq, READ_ONCE(timeout_flag), 1000);
    KT_CHECK(left >= 1 && left <= 1000);
    ktest_tick::stop();
}

// The bit lock passes from the test to the waiter; a wake-up for another
// bit wakes nobody.
KTEST(sched, bit_lock_waits_for_the_bit) {
    static bit_case c;
    c.word = 1ul << 3;
    c.n = 0;
    init_completion(&c.done);
    ktest_thread_start(bit_holder, &c, "bit-wait");
    ktest_yield_until([] { return false; }, 3);
    wake_up_bit(&c.word, 4);
    ktest_yield_until([] { return false; }, 3);
    KT_CHECK_EQ(c.n, 0);
    c.order[c.n++] = 0;
    __atomic_fetch_and(&c.word, ~(1ul << 3), __ATOMIC_RELEASE);
    wake_up_bit(&c.word, 3);
    wait_for_completion(&c.done);
    KT_CHECK_EQ(c.n, 2);
    KT_CHECK_EQ(c.order[0], 0);
    KT_CHECK_EQ(c.order[1], 1);
    KT_CHECK_EQ(c.word, 0ul);
}

// Completions count: two completes let two of three waiters through.
KTEST(sched, completion_counts_each_complete) {
    static completion x, through;
    init_completion(&x);
    init_completion(&through);
    auto waiter = [](void*) -> int {
        wait_for_completion(&x);
        complete(&through);
        return 0;
    };
    for (int i = 0; i < 3; i++) ktest_thread_start(waiter, nullptr, "cmp-wait");
    ktest_yield_until([] { return false; }, 5);
    complete(&x);
    complete(&x);
    wait_for_completion(&through);
    wait_for_completion(&through);
    ktest_yield_until([] { return false; }, 5);
    KT_CHECK(!completion_try_take(&through));
    complete_all(&x);
    wait_for_completion(&through);
    KT_CHECK_EQ(x.done_count, COMPLETION_ALL);
    wait_for_completion(&x);  // returns at once after complete_all
}

namespace {
struct mutex_stress {
    mutex m;
    int inside;
    int violations;
    unsigned counter;
    unsigned per_thread;
    completion done;
};
int mutex_worker(void* arg) {
    auto* s = (mutex_stress*)arg;
    u32 seed = (u32)(unsigned long)current * 2654435761u;
    for (unsigned i = 0; i < s->per_thread; i++) {
        seed = seed * 1664525u + 1013904223u;
        if (seed & 0x100) {
            mutex_lock(&s->m);
        } else {
            while (!mutex_trylock(&s->m)) sched_yield_cpu();
        }
        if (s->inside++) s->violations++;
        // Give the lock holder's turn away now and then, so that others
        // queue on the mutex and the hand-off path runs.
        if (seed & 0x3000) sched_yield_cpu();
        s->counter++;
        s->inside--;
        mutex_unlock(&s->m);
        if (seed & 0x40000) sched_yield_cpu();
    }
    complete(&s->done);
    return 0;
}
}  // namespace

// Four threads, 10000 lock/unlock pairs with yields inside and outside the
// critical section: mutual exclusion holds and nobody is left sleeping.
KTEST(sched, mutex_stress_no_lost_wakeup) {
    static mutex_stress s;
    mutex_init(&s.m);
    s.inside = s.violations = 0;
    s.counter = 0;
    s.per_thread = 2500;
    init_completion(&s.done);
    for (int i = 0; i < 4; i++) ktest_thread_start(mutex_worker, &s, "mutex-stress");
    for (int i = 0; i < 4; i++) wait_for_completion(&s.done);
    KT_CHECK_EQ(s.counter, 10000u);
    KT_CHECK_EQ(s.violations, 0);
    KT_CHECK(!mutex_is_locked(&s.m));
    KT_CHECK_EQ(s.m.owner, 0ul);
    KT_CHECK(s.m.first_waiter == nullptr);
}

// After a hand-off the owner word names the waiter with the pick-up bit;
// nobody else can take the lock until the waiter claims it.
KTEST(sched, mutex_handoff_to_first_waiter) {
    static mutex m;
    static completion got;
    static int holder_runs;
    mutex_init(&m);
    init_completion(&got);
    holder_runs = 0;
    mutex_lock(&m);
    auto waiter = [](void*) -> int {
        mutex_lock(&m);
        holder_runs++;
        mutex_unlock(&m);
        complete(&got);
        return 0;
    };
    ktest_thread_start(waiter, nullptr, "mutex-wait");
    ktest_yield_until([] { return m.first_waiter != nullptr; }, 10);
    KT_ASSERT(m.first_waiter != nullptr);
    KT_CHECK(m.owner & MUTEX_FLAG_WAITERS);
    task_struct* w = m.first_waiter->task;
    // A hand-off request as the first waiter places it after losing a race.
    __atomic_fetch_or(&m.owner, (unsigned long)MUTEX_FLAG_HANDOFF, __ATOMIC_RELAXED);
    {
        // The woken waiter must not claim the lock before it is looked at.
        preempt_guard g;
        mutex_unlock(&m);
        KT_CHECK_EQ(m.owner & ~(unsigned long)MUTEX_FLAG_WAITERS, (unsigned long)w | MUTEX_FLAG_PICKUP);
        KT_CHECK(mutex_is_locked(&m));
        KT_CHECK_EQ(mutex_trylock(&m), 0);
    }
    wait_for_completion(&got);
    KT_CHECK_EQ(holder_runs, 1);
    KT_CHECK_EQ(m.owner, 0ul);
}
