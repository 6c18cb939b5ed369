// Sleepable RCU on one processor, and RCU-sync.
#include <orvex/slab.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/srcu.h>

// Holds back callbacks until sleeping readers have left, and keeps a state that stays raised for a
// grace period after the last writer. srcu_queue_callback appends a record and raises
// srcu_idx_max; srcu_grace_period_work takes the list, drains one reader counter, runs the records
// and requeues itself while srcu_idx is behind. The RCU-sync half is separate and moves gp_state
// through ordinary RCU callbacks.
static bool srcu_ready;
static LIST_HEAD(srcu_early_list);

// A grace period may be requested where work cannot be queued directly.
static void srcu_irq_work_fn(irq_work* w) {
    srcu_domain* ssp = container_of(w, srcu_domain, srcu_irq_work);
    queue_work(system_percpu_wq, &ssp->srcu_work);
}

int init_srcu_struct(srcu_domain* ssp) {
    ssp->srcu_lock_nesting[0] = ssp->srcu_lock_nesting[1] = 0;
    ssp->srcu_gp_running = ssp->srcu_gp_waiting = 0;
    ssp->srcu_idx = ssp->srcu_idx_max = 0;
    __init_swait_queue_head(&ssp->srcu_wq, "&ssp->srcu_wq", nullptr);
    ssp->srcu_cb_head = nullptr;
    ssp->srcu_cb_tail = &ssp->srcu_cb_head;
    INIT_WORK(&ssp->srcu_work, srcu_grace_period_work);
    init_irq_work(&ssp->srcu_irq_work, srcu_irq_work_fn);
    return 0;
}

void __srcu_read_unlock(srcu_domain* ssp, int idx) {
    preempt_disable();
    s16 n = (s16)(READ_ONCE(ssp->srcu_lock_nesting[idx]) - 1);
    WRITE_ONCE(ssp->srcu_lock_nesting[idx], n);
    preempt_enable();
    // Only the last reader out wakes the waiter. A wake skipped because of the context costs
    // delay, not progress: the grace period sleeps with a timeout and rereads the counter.
    if (!n && READ_ONCE(ssp->srcu_gp_waiting) && !(preempt_count() & 0xff0100) && !irqs_disabled())
        swait_wake_one(&ssp->srcu_wq);
}

static void srcu_run_callback(rcu_head* rhp) {
    void (*f)(rcu_head*) = rhp->func;
    // Cleared before the call because f may free the record. A record run again without being
    // queued anew is then reported, not called.
    rhp->func = nullptr;
    if (!f) {
        printk(KERN_ERR "srcu: callback record %p without a function", rhp);
        if (!slab_object_report(rhp)) pr_cont("\n");  // the allocator tells whose record it is
        return;
    }
    *preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
    f(rhp);
    *preempt_count_ptr() -= SOFTIRQ_DISABLE_OFFSET;
}

void srcu_grace_period_work(work_item* wp) {
    srcu_domain* ssp = container_of(wp, srcu_domain, srcu_work);
    if (ssp->srcu_gp_running || (s32)(ssp->srcu_idx - ssp->srcu_idx_max) >= 0) return;
    WRITE_ONCE(ssp->srcu_gp_running, 1);
    unsigned long flags = arch_local_irq_save();
    // Taken before the index moves, so these callbacks all precede the wait; later ones collect on
    // the emptied list for the next grace period.
    rcu_head* list = ssp->srcu_cb_head;
    ssp->srcu_cb_head = nullptr;
    ssp->srcu_cb_tail = &ssp->srcu_cb_head;
    arch_local_irq_restore(flags);
    u32 idx = ssp->srcu_idx;
    WRITE_ONCE(ssp->srcu_idx, idx + 1);
    WRITE_ONCE(ssp->srcu_gp_waiting, 1);
    // Bit 1 picks the counter to drain: idx 0 gives 0, idx 2 gives 1, idx 4 gives 0 again.
    int old = (idx & 0x2) >> 1;
    simple_waiter w;
    INIT_LIST_HEAD(&w.task_list);
    while (READ_ONCE(ssp->srcu_lock_nesting[old])) {
        swait_prepare_event(&ssp->srcu_wq, &w, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(ssp->srcu_lock_nesting[old])) schedule_timeout(100);
        swait_finish(&ssp->srcu_wq, &w);
    }
    WRITE_ONCE(ssp->srcu_gp_waiting, 0);
    WRITE_ONCE(ssp->srcu_idx, idx + 2);
    while (list) {
        rcu_head* next = list->next;
        srcu_run_callback(list);
        list = next;
    }
    WRITE_ONCE(ssp->srcu_gp_running, 0);
    // While srcu_gp_running was set, srcu_request_gp only raised the maximum, so requests made
    // during the wait or by the callbacks are queued here.
    if ((s32)(READ_ONCE(ssp->srcu_idx) - READ_ONCE(ssp->srcu_idx_max)) < 0)
        queue_work(system_percpu_wq, &ssp->srcu_work);
}

// The index at which a full grace period starting from now will have ended: 0 gives 2, but 1 gives
// 4, since the one under way may have begun too early to count.
static u32 srcu_gp_cookie(srcu_domain* ssp) { return (READ_ONCE(ssp->srcu_idx) + 3) & ~1u; }

static void srcu_request_gp(srcu_domain* ssp) {
    u32 cookie = srcu_gp_cookie(ssp);
    if ((s32)(READ_ONCE(ssp->srcu_idx_max) - cookie) >= 0) return;
    WRITE_ONCE(ssp->srcu_idx_max, cookie);
    if (READ_ONCE(ssp->srcu_gp_running)) return;
    if (srcu_ready) {
        irq_work_queue(&ssp->srcu_irq_work);
    } else if (list_empty(&ssp->srcu_work.entry)) {
        list_add(&ssp->srcu_work.entry, &srcu_early_list);
    }
}

void srcu_queue_callback(srcu_domain* ssp, rcu_head* rhp, void (*func)(rcu_head*)) {
    rhp->func = func;
    rhp->next = nullptr;
    unsigned long flags = arch_local_irq_save();
    *ssp->srcu_cb_tail = rhp;
    ssp->srcu_cb_tail = &rhp->next;
    arch_local_irq_restore(flags);
    // Requested after the append; the other way round, a grace period could finish without the
    // record and leave it stranded.
    srcu_request_gp(ssp);
}

struct srcu_sync {
    rcu_head head;
    completion done;
};
static void srcu_wake(rcu_head* h) { complete(&container_of(h, srcu_sync, head)->done); }

// Must not be called inside a read section of the same domain or from one of its callbacks: caller
// and grace period would wait for each other.
void synchronize_srcu(srcu_domain* ssp) {
    if (!rcu_scheduler_started()) return;
    srcu_sync rs;
    init_completion(&rs.done);
    srcu_queue_callback(ssp, &rs.head, srcu_wake);
    wait_for_completion(&rs.done);
}

void cleanup_srcu_struct(srcu_domain* ssp) {
    WARN_ON(ssp->srcu_lock_nesting[0] || ssp->srcu_lock_nesting[1]);
    // The irq work goes first because it can still queue srcu_work, which the flush would then
    // miss.
    irq_work_wait_idle(&ssp->srcu_irq_work);
    flush_work(&ssp->srcu_work);  // a pending or a running grace period
    WARN_ON(ssp->srcu_gp_running);
    WARN_ON(ssp->srcu_gp_waiting);
    WARN_ON(ssp->srcu_cb_head);
    WARN_ON(&ssp->srcu_cb_head != ssp->srcu_cb_tail);
    WARN_ON(ssp->srcu_idx != ssp->srcu_idx_max);
    WARN_ON(ssp->srcu_idx & 1);
}

extern "C" void srcu_init() {
    srcu_ready = true;
    while (!list_empty(&srcu_early_list)) {
        work_item* w = list_first_entry(&srcu_early_list, work_item, entry);
        list_del_init(&w->entry);
        queue_work(system_percpu_wq, w);
    }
}

// ---- RCU-sync ----

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

void rcu_sync_setup(rcu_sync_state* rsp) {
    rsp->gp_state = GP_IDLE;
    rsp->gp_count = 0;
    __init_waitqueue_head(&rsp->gp_wait, "&rsp->gp_wait", nullptr);
    rsp->cb_head = rcu_head{};
}

// Runs as an RCU callback and, for the first writer, directly from rcu_sync_begin_update. If
// writers are present the state becomes GP_PASSED, whichever state came before.
static void rcu_sync_gp_done(rcu_head* rhp) {
    rcu_sync_state* rsp = container_of(rhp, rcu_sync_state, cb_head);
    WARN_ON_ONCE(rsp->gp_state == GP_IDLE || rsp->gp_state == GP_PASSED);
    unsigned long flags = arch_local_irq_save();
    if (rsp->gp_count) {
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
        wake_up_locked(&rsp->gp_wait);
    } else if (rsp->gp_state == GP_REPLAY) {
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
        call_rcu(&rsp->cb_head, rcu_sync_gp_done);
    } else {
        WRITE_ONCE(rsp->gp_state, GP_IDLE);
    }
    arch_local_irq_restore(flags);
}

void rcu_sync_begin_update(rcu_sync_state* rsp) {
    unsigned long flags = arch_local_irq_save();
    int gp_state = rsp->gp_state;
    if (gp_state == GP_IDLE) {
        WARN_ON_ONCE(rsp->gp_count);
        WRITE_ONCE(rsp->gp_state, GP_ENTER);
    }
    rsp->gp_count++;
    arch_local_irq_restore(flags);
    // The local copy predates the switch to GP_ENTER, so one caller runs the grace period and
    // others finding GP_ENTER wait. From GP_PASSED on no wait is needed: the raised count steers a
    // pending callback back to GP_PASSED.
    if (gp_state == GP_IDLE) {
        synchronize_rcu();
        rcu_sync_gp_done(&rsp->cb_head);
    } else if (gp_state == GP_ENTER) {
        wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
    }
}

void rcu_sync_end_update(rcu_sync_state* rsp) {
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
    WARN_ON_ONCE(!READ_ONCE(rsp->gp_count));
    unsigned long flags = arch_local_irq_save();
    if (!--rsp->gp_count) {
        if (rsp->gp_state == GP_PASSED) {
            WRITE_ONCE(rsp->gp_state, GP_EXIT);
            call_rcu(&rsp->cb_head, rcu_sync_gp_done);
        } else if (rsp->gp_state == GP_EXIT) {
            // The pending grace period may have begun before this writer finished, so the callback
            // must go round once more. cb_head is already queued and must not be added twice.
            WRITE_ONCE(rsp->gp_state, GP_REPLAY);
        }
    }
    arch_local_irq_restore(flags);
}

void rcu_sync_teardown(rcu_sync_state* rsp) {
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
    unsigned long flags = arch_local_irq_save();
    WARN_ON_ONCE(rsp->gp_count);
    // Dropping the replay lets the pending callback go straight to GP_IDLE; requeued, it could
    // land behind the record rcu_barrier waits for.
    if (rsp->gp_state == GP_REPLAY) WRITE_ONCE(rsp->gp_state, GP_EXIT);
    int state = rsp->gp_state;
    arch_local_irq_restore(flags);
    if (state != GP_IDLE) rcu_barrier();
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
}
