// The scheduling classes under a running tick: fair sharing by weight,
// real-time preemption and rotation, deadline reservations and the
// wake-up preemption rules.
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

#include "../../kernel/sched/sched.h"
#include "sched_test_util.h"

int sched_set_attributes(task_struct* p, const sched_attributes* attr, bool user, bool pi);
int sched_setscheduler_kernel(task_struct* p, int policy, int prio);

namespace {

struct hog_group {
    int n;
    unsigned long end;             // jiffies at which the hogs stop
    bool stop;
    task_struct* task[3];
    u64 vruntime[3];
    u64 runtime[3];
    unsigned rotations;
    task_struct* last;
    completion ready, go, done;
    sched_attributes attr[3];
};

hog_group hg;

void hog_snapshot() {
    preempt_disable();
    task_runtime_now(current);
    for (int i = 0; i < hg.n; i++) {
        hg.vruntime[i] = hg.task[i]->se.vruntime;
        hg.runtime[i] = hg.task[i]->se.sum_exec_runtime;
    }
    hg.stop = true;
    preempt_enable();
}

int hog(void* arg) {
    int i = (int)(unsigned long)arg;
    hg.task[i] = current;
    if (hg.attr[i].sched_policy != SCHED_NORMAL || hg.attr[i].sched_nice)
        sched_set_attributes(current, &hg.attr[i], false, true);
    complete(&hg.ready);
    wait_for_completion(&hg.go);
    while (!READ_ONCE(hg.stop)) {
        if (READ_ONCE(hg.last) != current) {
            hg.last = current;
            hg.rotations++;
        }
        if (time_after_eq(jiffies, hg.end)) hog_snapshot();
    }
    complete(&hg.done);
    return 0;
}

// Starts n hogs with the given attributes, lets them run `ms` ticks.
void hogs_run(int n, unsigned ms) {
    hg.n = n;
    hg.stop = false;
    hg.rotations = 0;
    hg.last = nullptr;
    init_completion(&hg.ready);
    init_completion(&hg.go);
    init_completion(&hg.done);
    for (int i = 0; i < n; i++) ktest_thread_start(hog, (void*)(unsigned long)i, "hog");
    for (int i = 0; i < n; i++) wait_for_completion(&hg.ready);
    ktest_tick::start();
    hg.end = jiffies + ms;
    complete_all(&hg.go);
    for (int i = 0; i < n; i++) wait_for_completion(&hg.done);
    ktest_tick::stop();
}

sched_attributes fair_attr(int nice) {
    sched_attributes a{};
    a.sched_policy = SCHED_NORMAL;
    a.sched_nice = nice;
    return a;
}

s64 sdiff(u64 a, u64 b) { return (s64)(a - b); }

}  // namespace

// Two nice-0 hogs over a second of virtual time: their virtual runtimes
// stay within one slice of each other, plus the one tick by which a lazy
// preemption can come late, plus what runs on the outgoing hog's clock:
// the switch itself and the interrupts and soft interrupts that the rest
// of the system (its timers, its devices) takes while the hog runs, which
// are charged to whatever task they interrupt (up to 0.2 ms here).
KTEST(sched_class, fair_equal_weights_equal_vruntime) {
    hg.attr[0] = hg.attr[1] = fair_attr(0);
    hogs_run(2, 1000);
    s64 d = sdiff(hg.vruntime[0], hg.vruntime[1]);
    if (d < 0) d = -d;
    ktest_diag("vruntime difference %lld ns, runtimes %llu %llu", d, hg.runtime[0], hg.runtime[1]);
    KT_CHECK(d <= 700000 + 1000000 + 200000);
    KT_CHECK(hg.runtime[0] + hg.runtime[1] > 900000000ull);
    KT_CHECK(hg.rotations > 100);
}

// Nice 0 against nice 5: the processor is shared 1024 : 335.
KTEST(sched_class, fair_nice_weight_ratio) {
    hg.attr[0] = fair_attr(0);
    hg.attr[1] = fair_attr(5);
    hogs_run(2, 500);
    u64 total = hg.runtime[0] + hg.runtime[1];
    u64 share = hg.runtime[0] * 10000 / total;  // in 0.01 %
    u64 want = 1024ull * 10000 / (1024 + 335);
    ktest_diag("nice 0 share %llu.%02llu%%, expected %llu.%02llu%%", share / 100, share % 100, want / 100, want % 100);
    KT_CHECK(share * 100 >= want * 95 && share * 100 <= want * 105);
}

// Two round-robin tasks of one priority rotate every 100 ticks.
KTEST(sched_class, round_robin_rotates_at_its_slice) {
    for (int i = 0; i < 2; i++) {
        hg.attr[i] = sched_attributes{};
        hg.attr[i].sched_policy = SCHED_RR;
        hg.attr[i].sched_priority = 10;
    }
    hogs_run(2, 400);
    ktest_diag("rotations %u, runtimes %llu %llu", hg.rotations, hg.runtime[0], hg.runtime[1]);
    KT_CHECK(hg.rotations >= 3 && hg.rotations <= 6);
    s64 d = sdiff(hg.runtime[0], hg.runtime[1]);
    if (d < 0) d = -d;
    KT_CHECK(d <= 110000000);
}

namespace {
// A fair hog and a deadline hog of 10 ms every 100 ms (deadline 30 ms).
void fair_and_deadline_hogs(u64 dl_flags, unsigned ms) {
    hg.attr[0] = fair_attr(0);
    hg.attr[1] = sched_attributes{};
    hg.attr[1].sched_policy = SCHED_DEADLINE;
    hg.attr[1].sched_flags = dl_flags;
    hg.attr[1].sched_runtime = 10000000;
    hg.attr[1].sched_deadline = 30000000;
    hg.attr[1].sched_period = 100000000;
    hogs_run(2, ms);
}
}  // namespace

// A reservation of 10 ms every 100 ms beside a fair hog: the deadline task
// gets its runtime in each period and no more.
KTEST(sched_class, deadline_meets_runtime_per_period) {
    fair_and_deadline_hogs(0, 500);
    ktest_diag("deadline task %llu ns, fair task %llu ns", hg.runtime[1], hg.runtime[0]);
    KT_CHECK(hg.runtime[1] >= 45000000 && hg.runtime[1] <= 62000000);
    KT_CHECK(hg.runtime[0] >= 420000000);
}

// The same reservation with the reclaim flag: charged only its share of
// the processor, it uses the bandwidth nobody reserved.
KTEST(sched_class, deadline_reclaims_unused_bandwidth) {
    fair_and_deadline_hogs(0x2, 300);
    ktest_diag("reclaiming deadline task %llu ns, fair task %llu ns", hg.runtime[1], hg.runtime[0]);
    KT_CHECK(hg.runtime[1] >= 150000000);
}

namespace {
completion fifo_go, fifo_done;
bool fifo_ran;
int fifo_task(void*) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 50);
    wait_for_completion(&fifo_go);
    fifo_ran = true;
    complete(&fifo_done);
    return 0;
}
}  // namespace

// A first-in-first-out task preempts the fair waker at the wake-up itself.
KTEST(sched_class, fifo_preempts_fair_at_once) {
    init_completion(&fifo_go);
    init_completion(&fifo_done);
    fifo_ran = false;
    ktest_thread_start(fifo_task, nullptr, "fifo");
    ktest_yield_until([] { return swait_active(&fifo_go.wait); }, 20);
    KT_ASSERT(swait_active(&fifo_go.wait));
    complete(&fifo_go);
    KT_CHECK(fifo_ran);
    wait_for_completion(&fifo_done);
}

namespace {
completion wp_go, wp_done;
int wp_sleeper(void* arg) {
    sched_attributes* a = (sched_attributes*)arg;
    sched_set_attributes(current, a, false, true);
    wait_for_completion(&wp_go);
    complete(&wp_done);
    return 0;
}
// Wakes a sleeper with the given attributes from the current task and
// reports whether the waker was asked to give up the processor.
bool wakeup_preempts(sched_attributes* sleeper, bool run_ahead) {
    init_completion(&wp_go);
    init_completion(&wp_done);
    ktest_thread_start(wp_sleeper, sleeper, "wp-sleeper");
    ktest_yield_until([] { return swait_active(&wp_go.wait); }, 20);
    // Run 2 ms past the sleeper, so that it comes back owed service (the
    // waker's own slice then ends too: only for the case that expects a
    // preemption).
    u64 until = sched_clock() + (run_ahead ? 2000000 : 0);
    while (sched_clock() < until) barrier();
    preempt_disable();
    clear_tsk_thread_flag(current, TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY);
    complete(&wp_go);
    bool asked = test_thread_flag(TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY);
    preempt_enable();
    wait_for_completion(&wp_done);
    return asked;
}
}  // namespace

// A shorter slice preempts the running task; a batch task never preempts a
// normal one; any task preempts an idle-policy one.
KTEST(sched_class, wakeup_preemption_rules) {
    sched_attributes shortslice = fair_attr(0);
    shortslice.sched_runtime = 100000;
    KT_CHECK(wakeup_preempts(&shortslice, true));
    sched_attributes batch = fair_attr(0);
    batch.sched_policy = SCHED_BATCH;
    KT_CHECK(!wakeup_preempts(&batch, false));
    sched_attributes self_idle = fair_attr(0);
    self_idle.sched_policy = SCHED_IDLE;
    sched_attributes self_normal = fair_attr(0);
    KT_ASSERT(sched_set_attributes(current, &self_idle, false, true) == 0);
    sched_attributes normal = fair_attr(0);
    bool preempted = wakeup_preempts(&normal, false);
    sched_set_attributes(current, &self_normal, false, true);
    KT_CHECK(preempted);
}

namespace {
completion nq_go;
task_struct* nq_task;
int nq_thread(void*) {
    nq_task = current;
    wait_for_completion(&nq_go);
    return 0;
}
}  // namespace

// An enqueue of an entity that is already queued leaves its slice and the
// queue's counts alone.
KTEST(sched_class, enqueue_of_a_queued_entity_keeps_its_slice) {
    static sched_attributes user_slice = fair_attr(0);
    user_slice.sched_runtime = 3000000;
    init_completion(&nq_go);
    nq_task = nullptr;
    ktest_thread_start(nq_thread, nullptr, "nq");
    ktest_yield_until([] { return nq_task != nullptr; }, 20);
    KT_ASSERT(nq_task);
    sched_set_attributes(nq_task, &user_slice, false, true);
    bool queued;
    u64 slice, slice_after;
    u32 nr, nr_after;
    {
        // Runnable again: woken, and kept from running before the checks.
        preempt_guard no_preempt;
        complete(&nq_go);
        rq_lock_state rf;
        run_queue* rq = sched_task_rq_lock(nq_task, &rf);
        queued = nq_task->se.queued;
        slice = nq_task->se.slice;
        nr = rq->cfs.h_nr_queued;
        if (queued) fair_enqueue_task(rq, nq_task, ENQUEUE_NOCLOCK);
        slice_after = nq_task->se.slice;
        nr_after = rq->cfs.h_nr_queued;
        sched_task_rq_unlock(rq, nq_task, &rf);
    }
    KT_CHECK(queued);
    KT_CHECK_EQ(slice, 3000000ull);
    KT_CHECK_EQ(slice_after, slice);
    KT_CHECK_EQ(nr_after, nr);
}

namespace {
completion dq_go;
task_struct* dq_task;
bool dq_done;
int dq_sleeper(void*) {
    dq_task = current;
    wait_for_completion(&dq_go);
    WRITE_ONCE(dq_done, true);
    return 0;
}
}  // namespace

// A task woken while its dequeue is delayed has its load average brought
// up to the wake-up before it counts as runnable again: the time it slept
// adds to its load sum and not to its runnable sum.
KTEST(sched_class, delayed_sleep_ages_load_but_not_runnable) {
    init_completion(&dq_go);
    dq_task = nullptr;
    dq_done = false;
    ktest_thread_start(dq_sleeper, nullptr, "dq");
    ktest_yield_until([] { return dq_task && !task_on_rq_queued(dq_task); }, 50);
    KT_ASSERT(dq_task && !task_on_rq_queued(dq_task));
    task_struct* p = dq_task;
    bool delayed;
    u64 load_before, runnable_before, load_after, runnable_after, behind;
    {
        preempt_guard no_preempt;
        rq_lock_state rf;
        run_queue* rq = sched_task_rq_lock(p, &rf);
        sched_update_clock(rq);
        // Back on the queue ahead of the average (it owes service), so
        // that its sleep is delayed.
        p->se.virt_lag = -2000000;
        if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
        sched_activate(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
        delayed = !sched_dequeue(rq, p, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK) && p->se.dequeue_delayed;
        load_before = p->se.avg.load_sum;
        runnable_before = p->se.avg.runnable_sum;
        for (u64 t0 = sched_clock(); sched_clock() - t0 < 4000000;) barrier();
        sched_task_rq_unlock(rq, p, &rf);
        complete(&dq_go);
        rq = sched_task_rq_lock(p, &rf);
        load_after = p->se.avg.load_sum;
        runnable_after = p->se.avg.runnable_sum;
        behind = rq->clock_load - rq->lost_idle_time - p->se.avg.last_update_time;
        sched_task_rq_unlock(rq, p, &rf);
    }
    ktest_yield_until([] { return READ_ONCE(dq_done); }, 50);
    ktest_diag("load sum %llu -> %llu, runnable sum %llu -> %llu", load_before, load_after, runnable_before,
               runnable_after);
    KT_CHECK(delayed);
    KT_CHECK(behind < 1024);
    // The 4 ms asleep (about four periods, a decay by y^4 = 0.917) were
    // loaded and not runnable: the runnable sum only decays, by more than
    // 5 %, while the load sum, kept up by the time loaded, loses less.
    KT_CHECK(runnable_after < runnable_before && (runnable_before - runnable_after) * 20 > runnable_before);
    KT_CHECK(load_after * 20 > load_before * 19);
    KT_CHECK(READ_ONCE(dq_done));
}

// A busy real-time task beside a fair one: the fair deadline server gives
// the fair task 50 ms near the end of each 1 s period. The server may
// start the run with its budget spent by the fair work before it (then its
// next budget comes at the end of the following period), so the run spans
// two periods: one or two budgets, never none and never more than three.
KTEST(sched_class, fair_server_runs_fair_tasks_under_rt_load) {
    hg.attr[0] = sched_attributes{};
    hg.attr[0].sched_policy = SCHED_FIFO;
    hg.attr[0].sched_priority = 10;
    hg.attr[1] = fair_attr(0);
    hogs_run(2, 2100);
    ktest_diag("real-time %llu ns, fair %llu ns", hg.runtime[0], hg.runtime[1]);
    KT_CHECK(hg.runtime[1] >= 40000000 && hg.runtime[1] <= 160000000);
}

extern "C" void idle_inject_run(u64 duration_ns, u64 latency_ns);
namespace {
u64 inject_took;
completion inject_done;
int injector(void*) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 50);
    current->process_flags |= PF_NO_SETAFFINITY;
    u64 t0 = sched_clock();
    idle_inject_run(5000000, 0);
    inject_took = sched_clock() - t0;
    complete(&inject_done);
    return 0;
}
}  // namespace

// A real-time kernel thread makes the processor idle for 5 ms.
KTEST(sched_class, idle_injection_lasts_its_duration) {
    init_completion(&inject_done);
    ktest_thread_start(injector, nullptr, "idle-inject");
    wait_for_completion(&inject_done);
    ktest_diag("injected idle for %llu ns", inject_took);
    KT_CHECK(inject_took >= 5000000 && inject_took < 7000000);
}

// Load tracking: two hogs sharing the processor for 300 ms each show about
// half the processor's utilisation, and the queue close to all of it.
KTEST(sched_class, load_tracking_follows_the_share) {
    hg.attr[0] = hg.attr[1] = fair_attr(0);
    hogs_run(2, 300);
    unsigned long u0 = hg.task[0]->se.avg.util_avg, u1 = hg.task[1]->se.avg.util_avg;
    ktest_diag("utilisation %lu and %lu of 1024", u0, u1);
    KT_CHECK(u0 > 350 && u0 < 650);
    KT_CHECK(u1 > 350 && u1 < 650);
}

bool load_track_update_entity(u64 now, cfs_rq* cfs, fair_entity* se);
u64 load_track_decay(u64 val, u64 n);
u32 load_track_accumulate(u64 periods, u32 d1, u32 d3);

namespace {

// An entity queued and running since the update at `base`, with the sums
// as given.
struct pelt_case {
    const char* what;
    u32 contrib_before;  // units already in the period
    u64 later_ns;        // the next update's time after `base`
};

}  // namespace

// Updates a few microseconds apart end inside the period: the sums grow by
// the whole units passed (load 1, runnable and running times 1024), the
// rest of a unit waits; one that ends a period decays the sums and renews
// the averages.
KTEST(sched_class, load_tracking_sums_within_and_across_a_period) {
    static const pelt_case cases[] = {
        {"less than a unit", 100, 1000},
        {"three units", 100, 3 * 1024 + 500},
        {"to the last unit of the period", 100, 923 * 1024},
        {"into the next period", 1020, 10 * 1024},
    };
    const u64 base = 0x40000000ull;
    for (const pelt_case& c : cases) {
        static cfs_rq cfs;
        static fair_entity se;
        se = fair_entity{};
        cfs = cfs_rq{};
        se.load.weight = 1024;
        se.queued = 1;
        cfs.current_entity = &se;
        se.avg.last_update_time = base;
        se.avg.period_contrib = c.contrib_before;
        se.avg.load_sum = 5000;
        se.avg.runnable_sum = se.avg.util_sum = 5000 * 1024;
        se.avg.load_avg = 77;
        u64 units = c.later_ns / 1024;
        u64 in_period = c.contrib_before + units;
        bool renewed = load_track_update_entity(base + c.later_ns, &cfs, &se);
        ktest_diag("%s: load sum %llu, contribution %u", c.what, se.avg.load_sum, se.avg.period_contrib);
        KT_CHECK_EQ(se.avg.last_update_time, base + units * 1024);
        if (in_period < 1024) {
            KT_CHECK(!renewed);
            KT_CHECK_EQ(se.avg.period_contrib, (u32)in_period);
            KT_CHECK_EQ(se.avg.load_sum, 5000 + units);
            KT_CHECK_EQ(se.avg.runnable_sum, (5000 + units) * 1024);
            KT_CHECK_EQ(se.avg.util_sum, (u32)((5000 + units) * 1024));
            KT_CHECK_EQ(se.avg.load_avg, 77ul);
        } else {
            u32 rest = (u32)(in_period % 1024);
            u32 contrib = load_track_accumulate(1, 1024 - c.contrib_before, rest);
            KT_CHECK(renewed);
            KT_CHECK_EQ(se.avg.period_contrib, rest);
            KT_CHECK_EQ(se.avg.load_sum, load_track_decay(5000, 1) + contrib);
            KT_CHECK_EQ(se.avg.load_avg, (unsigned long)(1024 * se.avg.load_sum / (46718 + rest)));
        }
    }
}
