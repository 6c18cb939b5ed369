#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include <orvex/errno.h>
#include <orvex/sprintf.h>
#include <orvex/moduleparam.h>
#include "../fs/sysfs/sysfs_ktest.h"
#include "../tests/ktest/log_watch.h"

namespace {

struct probe {
    work_item work;
    int runs;
    bool in_worker;
    bool in_softirq;
    bool saw_current;
    bool in_rescuer;
    char comm[16];
    char shown[64];
    completion* wait_for;
    completion* signal;
    int* order;
    int* order_pos;
    int tag;
};

void probe_fn(work_item* w) {
    probe* p = container_of(w, probe, work);
    p->runs++;
    p->in_worker = current->process_flags & PF_WQ_WORKER;
    p->in_softirq = in_serving_softirq();
    p->saw_current = current_work() == w;
    p->in_rescuer = kworker_is_rescuer();
    strscpy(p->comm, current->comm, sizeof(p->comm));
    kworker_task_comm(p->shown, sizeof(p->shown), current);
    if (p->wait_for) wait_for_completion(p->wait_for);
    if (p->signal) complete(p->signal);
    if (p->order) p->order[(*p->order_pos)++] = p->tag;
}

void probe_init(probe* p) {
    memset(p, 0, sizeof(*p));
    INIT_WORK(&p->work, probe_fn);
}

}  // namespace

KTEST(workqueue, item_runs_in_a_worker_thread) {
    probe p;
    probe_init(&p);
    KT_CHECK(queue_work(system_wq, &p.work));
    flush_work(&p.work);
    KT_CHECK_EQ(p.runs, 1);
    KT_CHECK(p.in_worker);
    KT_CHECK(p.saw_current);
    KT_CHECK(!strncmp(p.comm, "kworker/0:", 10));
    KT_CHECK(!work_pending(&p.work));
    KT_CHECK(!flush_work(&p.work));
    // Pending twice is queued once.
    local_bh_disable();
    preempt_disable();
    KT_CHECK(queue_work(system_wq, &p.work));
    KT_CHECK(!queue_work(system_wq, &p.work));
    preempt_enable();
    local_bh_enable();
    flush_work(&p.work);
    KT_CHECK_EQ(p.runs, 2);
}

KTEST(workqueue, blocked_item_does_not_hold_up_the_pool) {
    DECLARE_COMPLETION(gate);
    probe a, b;
    probe_init(&a);
    probe_init(&b);
    a.wait_for = &gate;
    b.signal = &gate;
    queue_work(system_wq, &a.work);
    queue_work(system_wq, &b.work);
    flush_work(&a.work);
    KT_CHECK_EQ(a.runs, 1);
    KT_CHECK_EQ(b.runs, 1);
    KT_CHECK(strcmp(a.comm, b.comm) != 0);
}

KTEST(workqueue, cancel_and_disable) {
    probe p;
    probe_init(&p);
    preempt_disable();
    KT_CHECK(queue_work(system_wq, &p.work));
    KT_CHECK(cancel_work(&p.work));
    preempt_enable();
    KT_CHECK(!cancel_work_sync(&p.work));
    KT_CHECK_EQ(p.runs, 0);
    KT_CHECK(!disable_work_sync(&p.work));
    KT_CHECK(!disable_work(&p.work));
    KT_CHECK(!queue_work(system_wq, &p.work));
    KT_CHECK(!work_pending(&p.work));
    KT_CHECK(!enable_work(&p.work));
    KT_CHECK(enable_work(&p.work));
    KT_CHECK(queue_work(system_wq, &p.work));
    flush_work(&p.work);
    KT_CHECK_EQ(p.runs, 1);
}

KTEST(workqueue, ordered_queue_runs_in_order_and_flushes) {
    workqueue_struct* wq = alloc_ordered_workqueue("ktest_ordered", 0);
    KT_ASSERT(wq);
    int order[4], pos = 0;
    probe p[4];
    for (int i = 0; i < 4; i++) {
        probe_init(&p[i]);
        p[i].order = order;
        p[i].order_pos = &pos;
        p[i].tag = i;
        KT_CHECK(queue_work(wq, &p[i].work));
    }
    __flush_workqueue(wq);
    KT_ASSERT(pos == 4);
    for (int i = 0; i < 4; i++) KT_CHECK_EQ(order[i], i);
    destroy_workqueue(wq);
}

KTEST(workqueue, bottom_half_items_run_in_softirq) {
    probe p;
    probe_init(&p);
    KT_CHECK(queue_work(system_bh_wq, &p.work));
    flush_work(&p.work);
    KT_CHECK_EQ(p.runs, 1);
    KT_CHECK(p.in_softirq);
    KT_CHECK(!p.in_worker);
}

namespace {
struct timed {
    delayed_work_item dw;
    unsigned long ran_at;
    int runs;
    completion done;
};
void timed_fn(work_item* w) {
    timed* t = container_of(container_of(w, delayed_work_item, work), timed, dw);
    t->ran_at = jiffies;
    t->runs++;
    complete(&t->done);
}
}  // namespace

KTEST(workqueue, delayed_item_fires_at_its_time) {
    timed t;
    INIT_DELAYED_WORK(&t.dw, timed_fn);
    init_completion(&t.done);
    t.runs = 0;
    unsigned long start = jiffies;
    KT_CHECK(queue_delayed_work(system_wq, &t.dw, 20));
    KT_CHECK(!queue_delayed_work(system_wq, &t.dw, 20));
    wait_for_completion(&t.done);
    KT_CHECK(t.ran_at - start >= 20);
    KT_CHECK(t.ran_at - start <= 22);
    KT_CHECK_EQ(t.runs, 1);
    // Cancelled before its time: never runs.
    KT_CHECK(queue_delayed_work(system_wq, &t.dw, 50));
    KT_CHECK(cancel_delayed_work_sync(&t.dw));
    KT_CHECK(!timer_pending(&t.dw.timer));
    // Re-armed sooner: runs at the new time.
    reinit_completion(&t.done);
    start = jiffies;
    KT_CHECK(queue_delayed_work(system_wq, &t.dw, 1000));
    KT_CHECK(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &t.dw, 5));
    wait_for_completion(&t.done);
    KT_CHECK(t.ran_at - start >= 5 && t.ran_at - start < 100);
    KT_CHECK_EQ(t.runs, 2);
    // Flushing runs a pending timer's item at once.
    reinit_completion(&t.done);
    start = jiffies;
    KT_CHECK(queue_delayed_work(system_wq, &t.dw, 1000));
    KT_CHECK(flush_delayed_work(&t.dw));
    KT_CHECK_EQ(t.runs, 3);
    KT_CHECK(t.ran_at - start < 100);
}

namespace {
struct rcu_probe {
    rcu_work_item rw;
    completion done;
};
void rcu_probe_fn(work_item* w) {
    rcu_probe* p = container_of(container_of(w, rcu_work_item, work), rcu_probe, rw);
    complete(&p->done);
}
}  // namespace

KTEST(workqueue, item_after_a_grace_period_and_max_active) {
    rcu_probe p;
    INIT_WORK(&p.rw.work, rcu_probe_fn);
    init_completion(&p.done);
    KT_CHECK(workqueue_queue_after_rcu(system_wq, &p.rw));
    KT_CHECK(!workqueue_queue_after_rcu(system_wq, &p.rw));
    wait_for_completion(&p.done);
    // A queue limited to one active item holds the second back until the
    // limit is raised.
    workqueue_struct* wq = alloc_workqueue("ktest_limit", 0, 1);
    KT_ASSERT(wq);
    DECLARE_COMPLETION(gate);
    probe a, b;
    probe_init(&a);
    probe_init(&b);
    a.wait_for = &gate;
    queue_work(wq, &a.work);
    queue_work(wq, &b.work);
    workqueue_set_max_active(wq, 2);
    flush_work(&b.work);
    KT_CHECK_EQ(b.runs, 1);
    complete(&gate);
    flush_work(&a.work);
    KT_CHECK_EQ(a.runs, 1);
    destroy_workqueue(wq);
}

namespace {

// The pool an item last ran on, from its off-queue data word.
unsigned long pool_ran_on(workqueue_struct* wq) {
    probe p;
    probe_init(&p);
    queue_work(wq, &p.work);
    flush_work(&p.work);
    return p.work.data >> WORK_OFFQ_POOL_SHIFT;
}

long wq_file_read(const char* wq, const char* attr, char* buf, size_t size) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/bus/workqueue/devices/%s/%s", wq, attr);
    return ktest_sysfs_read(path, buf, size);
}

long wq_file_write(const char* wq, const char* attr, const char* text) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/bus/workqueue/devices/%s/%s", wq, attr);
    return ktest_sysfs_write(path, text, strlen(text));
}

}  // namespace

KTEST(workqueue, unbound_pools_shared_by_attributes_and_set_in_sysfs) {
    KT_ASSERT(ktest_mount_sysfs());
    workqueue_struct* a = alloc_workqueue("ktwq_a", WQ_UNBOUND | WQ_IN_SYSFS, 0);
    workqueue_struct* b = alloc_workqueue("ktwq_b", WQ_UNBOUND | WQ_IN_SYSFS, 3);
    KT_ASSERT(a && b);
    unsigned long shared = pool_ran_on(a);
    KT_CHECK_EQ(pool_ran_on(b), shared);
    char buf[256];
    const struct {
        const char* wq;
        const char* attr;
        const char* text;
    } shows[] = {
        {"ktwq_a", "max_active", "1024\n"},     {"ktwq_b", "max_active", "3\n"},
        {"ktwq_a", "per_cpu", "0\n"},           {"ktwq_a", "nice", "0\n"},
        {"ktwq_a", "cpumask", "1\n"},           {"ktwq_a", "affinity_scope", "default (cache_shard)\n"},
        {"ktwq_a", "affinity_strict", "0\n"},
    };
    for (const auto& c : shows) {
        KT_CHECK(wq_file_read(c.wq, c.attr, buf, sizeof(buf)) > 0);
        KT_CHECK_STREQ(buf, c.text);
    }
    const struct {
        const char* attr;
        const char* text;
        long result;
    } stores[] = {
        {"nice", "-21", -EINVAL}, {"nice", "20", -EINVAL},       {"nice", "19", 2},
        {"nice", "-20", 3},       {"max_active", "0", -EINVAL}, {"max_active", "7", 1},
        {"affinity_scope", "default", 7}, {"affinity_scope", "numa", 4}, {"affinity_scope", "nodes", -EINVAL},
    };
    for (const auto& c : stores) KT_CHECK_EQ(wq_file_write("ktwq_a", c.attr, c.text), c.result);
    KT_CHECK(wq_file_read("ktwq_a", "affinity_scope", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "numa\n");
    KT_CHECK(wq_file_read("ktwq_a", "max_active", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "7\n");
    // A change of nice moves one workqueue to a pool of its own.
    KT_CHECK(pool_ran_on(a) != shared);
    KT_CHECK_EQ(pool_ran_on(b), shared);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/workqueue/cpumask", "2", 1), (long)-EINVAL);
    KT_CHECK(ktest_sysfs_read("/sys/bus/workqueue/cpumask_requested", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "1\n");
    destroy_workqueue(a);
    destroy_workqueue(b);
    KT_CHECK(wq_file_read("ktwq_a", "nice", buf, sizeof(buf)) < 0);
}

KTEST(workqueue, creation_clamps_limits_names_and_flags) {
    KT_ASSERT(ktest_mount_sysfs());
    // Per-CPU and unbound asked together end unbound; the limit is clamped.
    workqueue_struct* w = alloc_workqueue("ktwq_%s_0123456789012345678901", WQ_UNBOUND | WQ_PERCPU | WQ_IN_SYSFS,
                                          5000, "long");
    KT_ASSERT(w);
    char buf[256];
    const char* cut = "ktwq_long_0123456789012345678901";
    char name[WQ_NAME_LEN];
    strscpy(name, cut, sizeof(name));
    KT_CHECK_EQ(strlen(name), (size_t)WQ_NAME_LEN - 1);
    KT_CHECK(wq_file_read(name, "max_active", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "2048\n");
    KT_CHECK(wq_file_read(name, "per_cpu", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "0\n");
    destroy_workqueue(w);
    // A bottom-half workqueue with a limit is refused; an ordered one
    // shows a fixed limit.
    KT_CHECK(alloc_workqueue("ktwq_bh", WQ_SOFTIRQ | WQ_PERCPU, 4) == nullptr);
    workqueue_struct* o = alloc_ordered_workqueue("ktwq_ord", WQ_IN_SYSFS);
    KT_ASSERT(o);
    KT_CHECK_EQ(wq_file_write("ktwq_ord", "max_active", "4"), (long)-EACCES);
    destroy_workqueue(o);
}

KTEST(workqueue, default_affinity_scope_parameter) {
    const param_entry* kp = nullptr;
    for (const param_entry* p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, "workqueue.default_affinity_scope")) kp = p;
    KT_ASSERT(kp);
    KT_CHECK_EQ(kp->ops->set("default", kp), -EINVAL);
    KT_CHECK_EQ(kp->ops->set("numa", kp), 0);
    char buf[256];
    kp->ops->get(buf, kp);
    KT_CHECK_STREQ(buf, "numa\n");
    KT_CHECK_EQ(kp->ops->set("cache_shard", kp), 0);
}

KTEST(workqueue, state_dump_shows_running_and_waiting_items) {
    workqueue_struct* wq = alloc_workqueue("ktwq_dump", WQ_UNBOUND, 1);
    KT_ASSERT(wq);
    DECLARE_COMPLETION(gate);
    probe run, wait1, wait2;
    probe_init(&run);
    probe_init(&wait1);
    probe_init(&wait2);
    run.wait_for = &gate;
    queue_work(wq, &run.work);
    queue_work(wq, &wait1.work);
    queue_work(wq, &wait2.work);
    while (!run.runs) schedule_timeout_uninterruptible(1);
    // The pool's CPUs are a list: CPU 0 alone reads "0".
    const char* texts[] = {"Showing busy workqueues and worker pools:", "workqueue ktwq_dump: flags=0x2",
                           "active=1 refcnt=", "    in-flight: ", "    inactive: 2*", " hung=0s workers=",
                           ": cpus=0 flags=0x"};
    ktest_log::log_watch watches[7];
    workqueue_show_state();
    for (int i = 0; i < 7; i++) KT_CHECK(watches[i].count(texts[i]) >= 1);
    complete(&gate);
    flush_work(&wait2.work);
    destroy_workqueue(wq);
}

namespace {

struct flusher {
    workqueue_struct* wq;
    int* done;
    completion* finished;
};

int flusher_fn(void* arg) {
    flusher* f = (flusher*)arg;
    __flush_workqueue(f->wq);
    (*f->done)++;
    complete(f->finished);
    return 0;
}

}  // namespace

// Sixteen flushes of one workqueue at once: fifteen take the colours while
// the first waits on a blocked item, the last overflows until a colour is
// free; all return once the item is done, and not before.
KTEST(workqueue, sixteen_concurrent_flushes_cascade) {
    workqueue_struct* wq = alloc_workqueue("ktest_flush", WQ_PERCPU, 0);
    KT_ASSERT(wq);
    DECLARE_COMPLETION(gate);
    probe blocked;
    probe_init(&blocked);
    blocked.wait_for = &gate;
    queue_work(wq, &blocked.work);
    static flusher fl[16];
    static completion finished[16];
    int done = 0;
    for (int i = 0; i < 16; i++) {
        init_completion(&finished[i]);
        fl[i] = {wq, &done, &finished[i]};
        task_struct* t = kthread_create(flusher_fn, &fl[i], "ktest_flush%d", i);
        KT_ASSERT(!IS_ERR(t));
        wake_up_process(t);
        schedule_timeout_uninterruptible(2);
    }
    KT_CHECK_EQ(done, 0);
    // A later item is flushed by a later flush, not held by the overflow.
    probe later;
    probe_init(&later);
    queue_work(wq, &later.work);
    complete(&gate);
    for (int i = 0; i < 16; i++) wait_for_completion(&finished[i]);
    KT_CHECK_EQ(done, 16);
    __flush_workqueue(wq);
    KT_CHECK_EQ(later.runs, 1);
    KT_CHECK_EQ(blocked.runs, 1);
    destroy_workqueue(wq);
}

namespace {

const param_entry* wq_param(const char* name) {
    for (const param_entry* p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

bool wait_runs(probe* p, int n, unsigned long timeout) {
    unsigned long end = jiffies + timeout;
    while (p->runs < n && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    return p->runs >= n;
}

}  // namespace

// A reclaim workqueue whose pool cannot get a worker is served by its
// rescuer, which shows what it runs; once workers can be made again the
// pool takes over.
KTEST(workqueue, starving_pool_calls_its_rescuer) {
    workqueue_struct* wq = alloc_workqueue("ktwq_reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
    KT_ASSERT(wq);
    // A pool of its own, so that only its one worker exists.
    pool_attrs* a = workqueue_attrs_copy(wq);
    KT_ASSERT(a);
    a->nice = 7;
    KT_ASSERT(unbound_attrs_apply(wq, a) == 0);
    pool_attrs_free(a);
    workqueue_test_fail_creation(true);
    probe p[3];
    for (auto& x : p) {
        probe_init(&x);
        KT_CHECK(queue_work(wq, &x.work));
    }
    bool ran = true;
    for (auto& x : p) ran &= wait_runs(&x, 1, HZ / 2);
    workqueue_test_fail_creation(false);
    KT_CHECK(ran);
    for (auto& x : p) {
        KT_CHECK(x.in_rescuer);
        KT_CHECK(x.in_worker);
        KT_CHECK(x.saw_current);
        KT_CHECK_STREQ(x.comm, "kworker/R-ktwq_");
        KT_CHECK_STREQ(x.shown, "kworker/R-ktwq_reclaim+ktwq_reclaim");
    }
    // Workers again: the next item runs in the pool.
    probe q;
    probe_init(&q);
    queue_work(wq, &q.work);
    flush_work(&q.work);
    KT_CHECK_EQ(q.runs, 1);
    KT_CHECK(!q.in_rescuer);
    KT_CHECK(!strncmp(q.shown, "kworker/u", 9));
    KT_CHECK(strstr(q.shown, "+ktwq_reclaim") != nullptr);
    destroy_workqueue(wq);
}

namespace {

struct spinner {
    work_item work;
    volatile bool other_ran;
    bool saw_other;
};

void spinner_fn(work_item* w) {
    spinner* s = container_of(w, spinner, work);
    unsigned long end = jiffies + HZ / 4;
    while (!s->other_ran && time_before(jiffies, end)) barrier();
    s->saw_other = s->other_ran;
}

struct marker {
    work_item work;
    spinner* s;
};

void marker_fn(work_item* w) { container_of(w, marker, work)->s->other_ran = true; }

}  // namespace

// An item that keeps the processor past the threshold leaves the running
// count, so the item behind it starts in another worker meanwhile.
KTEST(workqueue, cpu_heavy_item_lets_the_next_one_start) {
    const param_entry* kp = wq_param("workqueue.cpu_intensive_thresh_us");
    KT_ASSERT(kp);
    char old[32];
    kp->ops->get(old, kp);
    KT_ASSERT(kp->ops->set("2000", kp) == 0);
    workqueue_struct* wq = alloc_workqueue("ktwq_heavy", WQ_PERCPU, 0);
    KT_ASSERT(wq);
    spinner s = {};
    marker m = {};
    m.s = &s;
    INIT_WORK(&s.work, spinner_fn);
    INIT_WORK(&m.work, marker_fn);
    queue_work(wq, &s.work);
    queue_work(wq, &m.work);
    flush_work(&s.work);
    flush_work(&m.work);
    KT_CHECK(s.saw_other);
    destroy_workqueue(wq);
    kp->ops->set(old, kp);
}

// The active limit of an unbound workqueue holds across its links: an item
// queued on the new link after an attribute change waits while the old
// link's items hold every slot, and starts when one of them ends.
KTEST(workqueue, unbound_limit_is_shared_by_old_and_new_links) {
    workqueue_struct* wq = alloc_workqueue("ktwq_nodelim", WQ_UNBOUND, 2);
    KT_ASSERT(wq);
    // Pools of their own, both made on node 0.
    pool_attrs* at = workqueue_attrs_copy(wq);
    KT_ASSERT(at);
    at->nice = 2;
    KT_CHECK_EQ(unbound_attrs_apply(wq, at), 0);
    DECLARE_COMPLETION(gate);
    probe a, b, c;
    probe_init(&a);
    probe_init(&b);
    probe_init(&c);
    a.wait_for = b.wait_for = &gate;
    queue_work(wq, &a.work);
    queue_work(wq, &b.work);
    KT_CHECK(wait_runs(&a, 1, HZ / 2) && wait_runs(&b, 1, HZ / 2));
    at->nice = 3;
    KT_CHECK_EQ(unbound_attrs_apply(wq, at), 0);
    pool_attrs_free(at);
    queue_work(wq, &c.work);
    schedule_timeout_uninterruptible(HZ / 50);
    KT_CHECK_EQ(c.runs, 0);
    KT_CHECK_EQ(work_busy(&c.work) & 1, 1u);
    complete_all(&gate);
    flush_work(&c.work);
    KT_CHECK_EQ(c.runs, 1);
    flush_work(&a.work);
    flush_work(&b.work);
    destroy_workqueue(wq);
}

namespace {

struct order_item {
    work_item work;
    int tag;
    bool nap;
};
int rescue_order[32];
int rescue_pos;

void order_fn(work_item* w) {
    order_item* it = container_of(w, order_item, work);
    if (it->nap) schedule_timeout_uninterruptible(1);
    rescue_order[rescue_pos++] = it->tag;
}

}  // namespace

// Two starving pools of one reclaim workqueue: its rescuer serves the
// first link for seventeen items, then lets the waiting link in before it
// comes back for the rest.
KTEST(workqueue, rescuer_yields_to_a_waiting_link) {
    workqueue_struct* wq = alloc_workqueue("ktwq_yield", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
    workqueue_struct* keep[2] = {alloc_workqueue("ktwq_keep4", WQ_UNBOUND, 0),
                                 alloc_workqueue("ktwq_keep5", WQ_UNBOUND, 0)};
    KT_ASSERT(wq && keep[0] && keep[1]);
    // Both pools exist before workers can no longer be made, and stay
    // until workers can be made again: other workqueues hold them.
    pool_attrs* a = workqueue_attrs_copy(wq);
    KT_ASSERT(a);
    a->nice = 4;
    KT_ASSERT(unbound_attrs_apply(keep[0], a) == 0);
    KT_ASSERT(unbound_attrs_apply(wq, a) == 0);
    a->nice = 5;
    KT_ASSERT(unbound_attrs_apply(keep[1], a) == 0);
    static order_item items[25];
    rescue_pos = 0;
    workqueue_test_fail_creation(true);
    // Twenty on the first link, each taking a tick, so that the second
    // link calls for help while the rescuer is still at the first.
    for (int i = 0; i < 20; i++) {
        INIT_WORK(&items[i].work, order_fn);
        items[i].tag = i;
        items[i].nap = true;
        queue_work(wq, &items[i].work);
    }
    // The rescuer is at the first link before the second starves.
    unsigned long wait_end = jiffies + HZ / 2;
    while (!rescue_pos && time_before(jiffies, wait_end)) schedule_timeout_uninterruptible(1);
    a->nice = 5;
    int applied = unbound_attrs_apply(wq, a);
    pool_attrs_free(a);
    KT_ASSERT(applied == 0);
    for (int i = 20; i < 25; i++) {
        INIT_WORK(&items[i].work, order_fn);
        items[i].tag = i;
        items[i].nap = false;
        queue_work(wq, &items[i].work);
    }
    unsigned long end = jiffies + HZ;
    while (rescue_pos < 25 && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    workqueue_test_fail_creation(false);
    KT_ASSERT(rescue_pos == 25);
    // The second link's first item runs after exactly seventeen of the
    // first's, and some of the first's run after it.
    int first_second = -1;
    for (int i = 0; i < 25 && first_second < 0; i++)
        if (rescue_order[i] >= 20) first_second = i;
    KT_CHECK_EQ(first_second, 17);
    KT_CHECK(rescue_order[24] < 20);
    destroy_workqueue(wq);
    for (auto* k : keep) destroy_workqueue(k);
}
