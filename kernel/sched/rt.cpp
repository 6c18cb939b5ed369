// The real-time class: first-in-first-out and round-robin tasks by fixed
// priority (0 most urgent), one run list per level and a bitmap of the
// non-empty levels.  No throttling here: the fair deadline server keeps
// fair tasks from starving.
#include "sched.h"

#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/signal.h>
#include <orvex/sysctl.h>
#include <orvex/time.h>

// Real-time tasks wait on one list per priority, and the pick takes the head of the first
// non-empty list found through the bitmap. Enqueue and dequeue first take the class's whole count
// out of rq->nr_running, then change lists and counters, then add the new count back; that order
// keeps the total right. The tick charges run time and rotates round-robin tasks whose slice is
// used up. The two bandwidth settings are checked together, and both are restored when a write is
// refused.
unsigned int sysctl_sched_rr_timeslice_jiffies = 100;
int sysctl_sched_rr_timeslice = 100;
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 1000000;

static task_struct* rt_task_of(rt_entity* rse) { return container_of(rse, task_struct, rt_se); }

void rt_init_rq(rt_rq* rt) {
    for (int i = 0; i < MAX_RT_PRIO; i++) INIT_LIST_HEAD(&rt->prio_lists[i]);
    for (auto& w : rt->prio_bitmap) w = 0;
    // A marker bit just past the last priority, which has no list. A search of an otherwise empty
    // bitmap ends here and returns MAX_RT_PRIO. Each word uses 32 bits whatever the size of long,
    // so priority 70 is bit 6 of word 2.
    rt->prio_bitmap[MAX_RT_PRIO / 32] |= 1ul << (MAX_RT_PRIO % 32);
    // An empty queue shows the least urgent priority rather than MAX_RT_PRIO; rt_dequeue_entity
    // returns to the same value when the last task leaves.
    rt->top_prio = rt->top_pushable_prio = MAX_RT_PRIO - 1;
    rt->has_pushable = 0;
    INIT_LIST_HEAD(&rt->pushable);
    rt->counted_in_rq = 0;
    rt->rt_nr_running = rt->nr_round_robin = 0;
}

static int rt_first_prio(const rt_rq* rt) {
    for (int w = 0; w < RT_PRIO_WORDS; w++)
        if (rt->prio_bitmap[w]) return w * 32 + __builtin_ctzl(rt->prio_bitmap[w]);
    return MAX_RT_PRIO;
}

// Does nothing unless the donor has both a real-time priority and this class, so callers need not
// check who is running.
static void rt_update_curr(run_queue* rq) {
    if (rq->donor && rt_task(rq->donor) && rq->donor->sched_class == rt_sched_class) sched_charge_donor(rq);
}
void rt_update_curr_op(run_queue* rq) { rt_update_curr(rq); }

// Takes out all real-time tasks at once, so it must run before rt_nr_running changes. With 5
// running, 2 of them real-time, this leaves 3; after one more enqueue rt_enqueue_top adds 3 and
// the total is 6. counted_in_rq makes a repeated call harmless.
static void rt_dequeue_top(run_queue* rq) {
    rt_rq* rt = &rq->rt;
    if (!rt->counted_in_rq) return;
    BUG_ON(!rq->nr_running);
    rq->nr_running -= rt->rt_nr_running;
    rt->counted_in_rq = 0;
}

static void rt_enqueue_top(run_queue* rq) {
    rt_rq* rt = &rq->rt;
    if (rt->counted_in_rq || !rt->rt_nr_running) return;
    rq->nr_running += rt->rt_nr_running;
    rt->counted_in_rq = 1;
    if (rq->nr_running >= 2 && rq->root_dom) rq->root_dom->overloaded = 1;
}

static void rt_unlist(rt_rq* rt, rt_entity* rse, int prio) {
    WARN_ON_ONCE(!rse->listed);
    list_del_init(&rse->prio_link);
    // The level's bit may go only when its last task has left, or the remaining ones would not be
    // found.
    if (list_empty(&rt->prio_lists[prio])) rt->prio_bitmap[prio / 32] &= ~(1ul << (prio % 32));
    rse->listed = 0;
}

// The list is chosen by p->prio, so a task must be dequeued before its priority changes. An entity
// that is not queued is left alone, which lets rt_enqueue_task call this without a check.
static void rt_dequeue_entity(run_queue* rq, rt_entity* rse, int flags) {
    rt_rq* rt = &rq->rt;
    task_struct* p = rt_task_of(rse);
    if (!rse->queued) return;
    int prio = p->prio;
    // DEQUEUE_SAVE without DEQUEUE_MOVE leaves the entity on its list, so that a later restore
    // finds it in its old place among its equals. Only the counters then change.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE && rse->listed) rt_unlist(rt, rse, prio);
    rse->queued = 0;
    BUG_ON(!rt_prio(prio));
    WARN_ON_ONCE(!rt->rt_nr_running);
    rt->rt_nr_running--;
    if (p->policy == SCHED_RR) rt->nr_round_robin--;
    if (!rt->rt_nr_running) {
        rt->top_prio = MAX_RT_PRIO - 1;
    } else if (prio == rt->top_prio) {
        // An entity kept on its list by DEQUEUE_SAVE still has its bit set, so the level found may
        // be its own.
        rt->top_prio = rt_first_prio(rt);
        if (rt->top_prio >= MAX_RT_PRIO) rt->top_prio = MAX_RT_PRIO - 1;
    }
}

static void rt_dequeue_stack(run_queue* rq, rt_entity* rse, int flags) {
    rt_dequeue_top(rq);
    rt_dequeue_entity(rq, rse, flags);
}

void rt_enqueue_task(run_queue* rq, task_struct* p, int flags) {
    rt_rq* rt = &rq->rt;
    rt_entity* rse = &p->rt_se;
    if (flags & ENQUEUE_WAKEUP) rse->ticks_run = 0;
    // For a task not yet queued this only takes the class's count out of rq->nr_running. The
    // enqueue flags can be passed on because ENQUEUE_RESTORE and ENQUEUE_MOVE have the values of
    // DEQUEUE_SAVE and DEQUEUE_MOVE.
    rt_dequeue_stack(rq, rse, flags);
    int prio = p->prio;
    // The counterpart of the saving dequeue: a plain restore of a listed entity skips the
    // insertion and keeps its turn.
    if ((flags & (ENQUEUE_RESTORE | ENQUEUE_MOVE)) != ENQUEUE_RESTORE || !rse->listed) {
        WARN_ON_ONCE(rse->listed);
        if (rse->listed) list_del(&rse->prio_link);
        if (flags & ENQUEUE_HEAD)
            list_add(&rse->prio_link, &rt->prio_lists[prio]);
        else
            list_add_tail(&rse->prio_link, &rt->prio_lists[prio]);
        rt->prio_bitmap[prio / 32] |= 1ul << (prio % 32);
        rse->listed = 1;
    }
    rse->queued = 1;
    WARN_ON(!rt_prio(prio));
    rt->rt_nr_running++;
    if (p->policy == SCHED_RR) rt->nr_round_robin++;
    if (prio < rt->top_prio) {
        rt->top_prio = prio;
        // Published only while the queue is online; rt_rq_online publishes whatever top priority
        // built up before that.
        if (rq->online && rq->root_dom) cpu_prio_map_set(&rq->root_dom->cpupri, rq->cpu, prio);
    }
    rt_enqueue_top(rq);
}

bool rt_dequeue_task(run_queue* rq, task_struct* p, int flags) {
    // The charge comes first, while the task is still counted as queued.
    rt_update_curr(rq);
    rt_dequeue_stack(rq, &p->rt_se, flags);
    rt_enqueue_top(rq);
    return true;
}

// Moves the task within its own level, so the bitmap and counters stay valid.
static void rt_requeue(run_queue* rq, task_struct* p, bool head) {
    rt_entity* rse = &p->rt_se;
    if (!rse->queued) return;
    list_head* q = &rq->rt.prio_lists[p->prio];
    if (head)
        list_move(&rse->prio_link, q);
    else
        list_move_tail(&rse->prio_link, q);
}

// Going to the tail lets only tasks of equal priority run first; less urgent ones still wait.
void rt_yield(run_queue* rq) { rt_requeue(rq, rq->curr, false); }

void rt_wakeup_preempt(run_queue* rq, task_struct* p, int) {
    task_struct* curr = rq->donor;
    if (!rt_task(p)) return;
    // A lower number is more urgent. An equal one does not preempt, which keeps first-in-first-out
    // order within a level.
    if (p->prio < curr->prio) sched_resched_now(rq);
}

int rt_balance(run_queue* rq, task_struct*, rq_lock_state*) {
    // Nonzero when this class or one above it has something to run.
    return rq->dl.dl_nr_running || rq->rt.rt_nr_running || (rq->stop_task && task_on_rq_queued(rq->stop_task));
}

// Only looks: the task stays on its list while it runs. The counted_in_rq test guarantees a queued
// task, so reaching the marker bit is a bug.
task_struct* rt_pick_task(run_queue* rq, rq_lock_state*) {
    rt_rq* rt = &rq->rt;
    if (rt->counted_in_rq <= 0) return nullptr;
    int idx = rt_first_prio(rt);
    BUG_ON(idx >= MAX_RT_PRIO);
    list_head* q = &rt->prio_lists[idx];
    if (WARN_ON_ONCE(list_empty(q))) return nullptr;
    return rt_task_of(list_first_entry(q, rt_entity, prio_link));
}

// Starts the stretch of run time that the next charge measures.
void rt_set_next_task(run_queue* rq, task_struct* p, bool) { p->se.exec_start = rq->clock_task; }
void rt_put_prev_task(run_queue* rq, task_struct*, task_struct*) { rt_update_curr(rq); }
int rt_select_cpu(task_struct*, int, int) { return 0; }
void rt_task_woken(run_queue*, task_struct*) {}
run_queue* rt_find_lock_lowest_rq(task_struct*, run_queue*) { return nullptr; }
void rt_rq_online(run_queue* rq) {
    if (rq->root_dom) cpu_prio_map_set(&rq->root_dom->cpupri, rq->cpu, rq->rt.top_prio);
}
void rt_rq_offline(run_queue* rq) {
    if (rq->root_dom) cpu_prio_map_set(&rq->root_dom->cpupri, rq->cpu, -1);
}

bool load_track_update_run_queue(u64 now, sched_avg* sa, int running);

void rt_task_tick(run_queue* rq, task_struct* p, int) {
    rt_update_curr(rq);
    load_track_update_run_queue(rq->clock_load - rq->lost_idle_time, &rq->rt.avg, 1);
    // The RT-time limit counts the ticks run since the task last woke, one
    // a jiffy; the CPU-time tick code enforces it.
    if (p->signal && READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_cur) != RLIM_INFINITY &&
        p->rt_se.watchdog_jiffies != (u32)jiffies) {
        // Remembering the jiffy keeps two ticks within the same jiffy from counting twice.
        p->rt_se.watchdog_jiffies = (u32)jiffies;
        p->rt_se.ticks_run++;
    }
    if (p->policy != SCHED_RR) return;
    // First-in-first-out tasks have returned above, so only round-robin slices count down. With 1
    // tick left this one brings it to 0 and the slice is reloaded below.
    if (--p->rt_se.rr_ticks_left) return;
    p->rt_se.rr_ticks_left = rr_timeslice_jiffies;
    rt_entity* rse = &p->rt_se;
    // On a list with a single entry both links point to the head. A task alone at its level thus
    // starts a new slice without a switch.
    if (rse->prio_link.prev != rse->prio_link.next) {
        rt_requeue(rq, p, false);
        sched_resched_now(rq);
    }
}

void rt_switched_from(run_queue*, task_struct*) {}
void rt_switched_to(run_queue* rq, task_struct* p) {
    if (task_current(rq, p)) return;
    if (task_on_rq_queued(p) && p->prio < rq->donor->prio) sched_resched_now(rq);
}
void rt_prio_changed(run_queue* rq, task_struct* p, s64 oldprio) {
    if (!task_on_rq_queued(p) || p->prio == oldprio) return;
    if (task_current(rq, p)) {
        // A running task is compared with the best queued priority, since it may have become less
        // urgent than a waiting one. A waiting task is compared with the donor instead.
        if (rq->rt.top_prio < p->prio) sched_resched_now(rq);
    } else if (p->prio < rq->donor->prio) {
        sched_resched_now(rq);
    }
}
unsigned int rt_rr_interval(run_queue*, task_struct* p) {
    return p->policy == SCHED_RR ? rr_timeslice_jiffies : 0;
}

void rt_print_stats(run_queue* rq) {
    printk(KERN_CONT "\nrt_rq[%d]:\n", rq->cpu);
    printk(KERN_CONT "  .%-30s: %u\n", "rt_nr_running", rq->rt.rt_nr_running);
}

// "sched_rr_timeslice_ms": a value of 0 or less means 100 ms.
static DEFINE_MUTEX(rr_timeslice_mutex);
int rt_rr_timeslice_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    mutex_guard g(&rr_timeslice_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        if (sysctl_sched_rr_timeslice <= 0) sysctl_sched_rr_timeslice = 100;
        // The slice in jiffies is derived from the corrected milliseconds under the same mutex, so
        // the two settings agree. A slice already begun keeps its remaining ticks until it is
        // reloaded.
        sysctl_sched_rr_timeslice_jiffies = (unsigned)msecs_to_jiffies((unsigned)sysctl_sched_rr_timeslice);
    }
    return ret;
}

// "sched_rt_period_us" and "sched_rt_runtime_us": the runtime must fit the
// period (or be -1, unlimited), and the deadline tasks already admitted
// must fit the new limit; a rejected write leaves both values as they were.
static DEFINE_MUTEX(rt_bandwidth_mutex);
int rt_bandwidth_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int ret;
    {
        mutex_guard g(&rt_bandwidth_mutex);
        balance_domains_lock();
        // Saved before the write, because the handler stores straight into the settings and the
        // checks can only run afterwards.
        int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
        ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
        if (!ret && write) {
            int rt = sysctl_sched_rt_runtime;
            // Each write is checked against the other setting as it stands. To go from 1000000 /
            // 1000000 to period 2000000 and runtime 1500000, the period must be written first; the
            // runtime alone is refused.
            if (rt != -1 && (rt < 0 || rt > sysctl_sched_rt_period)) ret = -EINVAL;
            if (!ret) ret = dl_global_validate();
            if (ret) {
                sysctl_sched_rt_period = old_period;
                sysctl_sched_rt_runtime = old_runtime;
            } else {
                dl_global_apply();
            }
        }
        balance_domains_unlock();
    }
    // Called after both locks are released.
    balance_domains_partition(1, nullptr, nullptr);
    return ret;
}

// The lower bounds refuse a period of 0 but let a runtime of -1 through.
static int rt_period_min = 1, rt_period_max = 0x7fffffff, rt_runtime_min = -1, rt_runtime_max = 0x7fffffff;
static const ctl_table sched_rt_sysctls[] = {
    {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, rt_bandwidth_handler, &rt_period_min,
     &rt_period_max, nullptr},
    {"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, rt_bandwidth_handler, &rt_runtime_min,
     &rt_runtime_max, nullptr},
    {"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, rt_rr_timeslice_handler, nullptr,
     nullptr, nullptr},
};
static int sched_rt_sysctl_init() {
    // The count must equal the number of table rows, as the table has no end entry.
    sysctl_register_or_warn("kernel", sched_rt_sysctls, "sched_rt_sysctls", 3);
    return 0;
}
__define_initcall(sched_rt_sysctl_init, 4);
