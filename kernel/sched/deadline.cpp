// The deadline class: tasks with a reservation of a runtime every period
// run by earliest absolute deadline (a constant-bandwidth server each).
// The class also runs the fair deadline server, a deferred entity of 50 ms
// every second that picks fair tasks so that they run even under a busy
// real-time load.  Replenishment and zero-lag times are kept on the
// run-queue clock and served by the tick.
#include "sched.h"

#include <orvex/hrtimer.h>
#include <orvex/timekeeping.h>

#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/math64.h>
#include <orvex/printk.h>
#include <orvex/sysctl.h>

// Bandwidths are fractions of the processor in fixed point with 20 fractional bits, so BW_UNIT is
// the whole processor. RATIO_SHIFT gives the coarser 8-bit scale of bw_ratio.
#define BW_SHIFT 20
#define BW_UNIT (1ull << BW_SHIFT)
#define RATIO_SHIFT 8

unsigned int sysctl_sched_dl_period_max = 1u << 22;  // us
unsigned int sysctl_sched_dl_period_min = 100;       // us
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;

// Valid only for an entity embedded in a task. A server is not, so callers test dl_server first.
static task_struct* dl_task_of(dl_entity* dl) { return container_of(dl, task_struct, dl); }
static bool dl_server(const dl_entity* dl) { return dl->state & DL_SERVER; }
static dl_entity* dl_of(rb_tree_node* n) { return rb_entry(n, dl_entity, tree_node); }
static void dl_timer_link(run_queue* rq, dl_entity* dl);
static int dl_replenish_timer_expired(hrtimer* t);
static int dl_inactive_timer_expired(hrtimer* t);
void dl_wakeup_preempt(run_queue* rq, task_struct* p, int flags);

// Gives runtime / period in BW_UNIT steps: 50 ms in 1 s is 52428, about 5 %. An unlimited runtime
// counts as the whole processor, and a zero period gives 0 instead of a division by zero.
u64 bandwidth_to_ratio(u64 period, u64 runtime) {
    if (runtime == (u64)-1) return BW_UNIT;
    if (!period) return 0;
    // runtime << 20 fits in 64 bits for reservations below 2^44 ns.
    return div64_u64(runtime << BW_SHIFT, period);
}

// The settings are in microseconds and the results in nanoseconds. A negative runtime means no
// limit and is passed on as all ones, which callers test for before doing arithmetic.
static u64 global_rt_period() { return (u64)sysctl_sched_rt_period * 1000; }
static u64 global_rt_runtime() {
    return sysctl_sched_rt_runtime < 0 ? (u64)-1 : (u64)sysctl_sched_rt_runtime * 1000;
}

void dl_init_rq_ratio(dl_rq* dl) {
    if (global_rt_runtime() == (u64)-1) {
        dl->bw_ratio = 1 << RATIO_SHIFT;
        dl->max_bw = dl->extra_bw = BW_UNIT;
        return;
    }
    // bw_ratio is the inverse of the limit, with the arguments swapped. For 950 ms in 1 s it is
    // 269, or about 1.05 in 8-bit fixed point, while max_bw is 996147, or 0.95 of BW_UNIT.
    dl->bw_ratio = bandwidth_to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
    dl->max_bw = dl->extra_bw = bandwidth_to_ratio(global_rt_period(), global_rt_runtime());
}

void dl_init_rq(dl_rq* dl) {
    dl->dl_tree = RB_ROOT_CACHED;
    dl->dl_pushable = RB_ROOT_CACHED;
    dl->dl_nr_running = 0;
    dl->earliest_deadline = dl->next_earliest_deadline = 0;
    dl->dl_has_pushable = 0;
    dl->dl_running_entity = nullptr;
    INIT_LIST_HEAD(&dl->timers);
    dl->this_bw = dl->running_bw = 0;
    dl_init_rq_ratio(dl);
}

// Leaves the entity off the tree, with no pending times and with itself as boost source, which is
// how the rest of the code recognises an entity that is not boosted. It must not run on a linked
// entity, since it resets the tree node and the list head.
void dl_init_entity(dl_entity* dl) {
    RB_CLEAR_NODE(&dl->tree_node);
    dl->on_tree = 0;
    dl->runtime = 0;
    dl->deadline = 0;
    dl->state = 0;
    dl->replenish_at = dl->inactive_at = 0;
    INIT_LIST_HEAD(&dl->timer_link);
    hrtimer_setup(&dl->replenish_timer, dl_replenish_timer_expired, CLOCK_MONOTONIC, (HRTIMER_MODE_ABS | HRTIMER_MODE_HARD));
    hrtimer_setup(&dl->inactive_timer, dl_inactive_timer_expired, CLOCK_MONOTONIC, (HRTIMER_MODE_ABS | HRTIMER_MODE_HARD));
    dl->boost_source = dl;
}

// Clears the reservation but leaves the current runtime, deadline, boost source and timer list
// membership alone.
void dl_params_reset(task_struct* p) {
    dl_entity* dl = &p->dl;
    dl->max_runtime = dl->rel_deadline = dl->period = 0;
    dl->bandwidth = dl->density = 0;
    dl->dl_flags = 0;
    dl->state &= ~(DL_THROTTLED | DL_YIELDED | DL_NON_CONTENDING | DL_OVERRUN);
}

// ---- tree ----

static void dl_tree_insert(dl_rq* q, dl_entity* dl) {
    rb_tree_node** link = &q->dl_tree.rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // The signed difference keeps the order right even if the clock values wrap. Equal
        // deadlines go to the right, so entities with the same deadline run in the order they were
        // queued.
        if ((s64)(dl->deadline - dl_of(parent)->deadline) < 0) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&dl->tree_node, parent, link);
    rb_insert_color_cached(&dl->tree_node, &q->dl_tree, leftmost);
    dl->on_tree = 1;
}

// Zero stands for an empty tree, so users of earliest_deadline have to test for it before
// comparing.
static void dl_update_earliest(dl_rq* q) {
    rb_tree_node* l = rb_first_cached(&q->dl_tree);
    q->earliest_deadline = l ? dl_of(l)->deadline : 0;
}

// dl_nr_running counts servers as well, but nr_running does not, because the fair tasks behind a
// server are not tasks of this class. dl_dequeue_entity must mirror both rules or the counts
// drift.
static void dl_enqueue_tree(run_queue* rq, dl_entity* dl) {
    u64 old_earliest = rq->dl.earliest_deadline;
    dl_tree_insert(&rq->dl, dl);
    if (!rq->dl.dl_nr_running++ && rq->root_dom) cpu_prio_map_set(&rq->root_dom->cpupri, rq->cpu, MAX_RT_PRIO + 1);
    if (!dl_server(dl)) rq->nr_running++;
    if (rq->nr_running >= 2 && rq->root_dom) rq->root_dom->overloaded = 1;
    dl_update_earliest(&rq->dl);
    if (rq->root_dom && rq->dl.earliest_deadline != old_earliest)
        deadline_heap_set(&rq->root_dom->cpudl, rq->cpu, rq->dl.earliest_deadline);
}

static void dl_dequeue_entity(run_queue* rq, dl_entity* dl) {
    // A throttled entity is already off the tree, so callers may dequeue without checking first.
    if (!dl->on_tree) return;
    rb_erase_cached(&dl->tree_node, &rq->dl.dl_tree);
    RB_CLEAR_NODE(&dl->tree_node);
    dl->on_tree = 0;
    WARN_ON(!rq->dl.dl_nr_running);
    rq->dl.dl_nr_running--;
    if (!dl_server(dl)) rq->nr_running--;
    dl_update_earliest(&rq->dl);
    if (!rq->root_dom) return;
    // With the last entity gone the CPU's priority falls back to that of the real-time queue;
    // otherwise only the earliest deadline has to be published again.
    if (!rq->dl.dl_nr_running) {
        rq->dl.next_earliest_deadline = 0;
        deadline_heap_clear(&rq->root_dom->cpudl, rq->cpu);
        cpu_prio_map_set(&rq->root_dom->cpupri, rq->cpu, rq->rt.top_prio);
    } else {
        deadline_heap_set(&rq->root_dom->cpudl, rq->cpu, rq->dl.earliest_deadline);
    }
}

// ---- instances ----

static void dl_new_period(run_queue* rq, dl_entity* dl) {
    // Runtime and deadline come from the boost source, so a boosted entity runs on the parameters
    // of the one that lends them.
    dl_entity* src = dl->boost_source;
    dl->deadline = rq->clock + src->rel_deadline;
    dl->runtime = (s64)src->max_runtime;
    // A deferred server does not compete at once but waits until its runtime just fits before the
    // deadline. With 50 ms every second, an instance begun at 10 s has its deadline at 11 s and is
    // armed for 10.95 s.
    if ((dl->state & DL_DEFER) && !(dl->state & DL_DEFER_RUNNING)) {
        dl->state |= DL_THROTTLED | DL_DEFER_ARMED;
        dl->replenish_at = dl->deadline - dl->runtime;
        dl_timer_link(rq, dl);
    }
}

// Remaining runtime would exceed the bandwidth before the deadline.
static bool dl_overflow_check(dl_entity* dl, u64 t) {
    // Compares runtime / time left with max_runtime / rel_deadline by cross-multiplying, both
    // sides cut by 10 bits to keep the products small. For 10 ms in 100 ms, 5 ms left with 20 ms
    // to go is 25 % against 10 %, so the answer is true. The time to the deadline is unsigned, so
    // t must not lie beyond it.
    dl_entity* src = dl->boost_source;
    u64 left = (src->rel_deadline >> 10) * ((u64)(dl->runtime > 0 ? dl->runtime : 0) >> 10);
    u64 right = ((dl->deadline - t) >> 10) * (src->max_runtime >> 10);
    return right < left;
}

static void dl_replenish(run_queue* rq, dl_entity* dl) {
    dl_entity* src = dl->boost_source;
    WARN_ON_ONCE(src->max_runtime == 0);
    // Without this return the loop below would never end, since each round would add nothing.
    if (!src->max_runtime) return;
    // A server that reaches its armed time with its runtime untouched has 50 ms left before the
    // deadline and needs all of them. That is far over its 5 %, so it gets a fresh instance from
    // the current clock.
    if (!dl->deadline || ((dl->state & DL_DEFER_ARMED) && dl_overflow_check(dl, rq->clock))) {
        dl_new_period(rq, dl);
    }
    // Yielding gives up what is left of the instance, which makes the loop below move on by a
    // period.
    if ((dl->state & DL_YIELDED) && dl->runtime > 0) dl->runtime = 0;
    // An overrun is paid back out of later periods. With 10 ms every 100 ms, a runtime of -12 ms
    // takes two rounds, ending at 8 ms with the deadline 200 ms later.
    while (dl->runtime <= 0) {
        dl->deadline += src->period;
        dl->runtime += (s64)src->max_runtime;
    }
    // If the deadline is still in the past after that, catching up period by period is abandoned
    // and a new instance starts now.
    if ((s64)(dl->deadline - rq->clock) < 0) {
        {
            static bool once;
            if (!once) {
                once = true;
                printk_queue_for_later(KERN_WARNING "sched: DL replenish lagged too much");
            }
        }
        dl_new_period(rq, dl);
    }
    dl->state &= ~(DL_YIELDED | DL_THROTTLED);
    dl->replenish_at = 0;
    // The armed wait is over, so the server is left unthrottled for the caller to queue. Going on
    // to the test below could defer it once more.
    if (dl->state & DL_DEFER_ARMED) {
        dl->state &= ~DL_DEFER_ARMED;
        return;
    }
    if ((dl->state & DL_DEFER) && !(dl->state & DL_DEFER_RUNNING) && dl == dl->boost_source &&
        (s64)(dl->deadline - dl->runtime - rq->clock) > 0) {
        dl->state |= DL_THROTTLED | DL_DEFER_ARMED;
        dl->replenish_at = dl->deadline - dl->runtime;
        dl_timer_link(rq, dl);
    }
}

// The next period start (or the end of a deferred server's laxity).
static bool dl_start_timer(run_queue* rq, dl_entity* dl) {
    u64 act;
    if (dl->state & DL_DEFER_ARMED)
        act = dl->deadline - dl->runtime;
    else
        act = dl->deadline - dl->boost_source->rel_deadline + dl->boost_source->period;
    if ((s64)(act - rq->clock) <= 0) return false;
    dl->replenish_at = act;
    dl_timer_link(rq, dl);
    return true;
}

// A waking entity counts as active again: a non-contending one keeps its
// bandwidth and its zero-lag time is forgotten; otherwise its bandwidth
// joins the running sum (the queue sum too when it migrated).
static void dl_contending(run_queue* rq, dl_entity* dl, int flags) {
    if (!dl->max_runtime) return;
    if (flags & ENQUEUE_MIGRATED) rq->dl.this_bw += dl->bandwidth;
    if (dl->state & DL_NON_CONTENDING) {
        dl->state &= ~DL_NON_CONTENDING;
        dl->inactive_at = 0;
    } else {
        rq->dl.running_bw += dl->bandwidth;
    }
}

// Stops at zero, since the unsigned sum would otherwise wrap to a huge bandwidth.
static void dl_sub_running_bw(run_queue* rq, dl_entity* dl) {
    rq->dl.running_bw = rq->dl.running_bw > dl->bandwidth ? rq->dl.running_bw - dl->bandwidth : 0;
}
static void dl_sub_queue_bw(run_queue* rq, dl_entity* dl) {
    rq->dl.this_bw = rq->dl.this_bw > dl->bandwidth ? rq->dl.this_bw - dl->bandwidth : 0;
}
static bool dl_task_is_dead(task_struct* p) { return READ_ONCE(p->__state) == TASK_DEAD; }

// A task that died or left the class gives its admitted bandwidth back to
// the root domain, so that later reservations can be admitted.
static void dl_release_admitted(run_queue* rq, task_struct* p) {
    sched_root_domain* rd = rq->root_dom ? rq->root_dom : &def_root_domain;
    // The bandwidth has to be read before dl_params_reset zeroes it.
    u64 bw = p->dl.bandwidth;
    rd->dl_bw.total_bw = rd->dl_bw.total_bw > bw ? rd->dl_bw.total_bw - bw : 0;
    dl_params_reset(p);
}

// A sleeping entity gives its running bandwidth back at its zero-lag time:
// at once when that has passed, else when the clock reaches it.  A dying
// task gives back everything it holds.
static void dl_non_contending(run_queue* rq, dl_entity* dl) {
    if (!dl->max_runtime || WARN_ON_ONCE(dl->state & DL_NON_CONTENDING)) return;
    // The zero-lag time is the point at which the unused runtime would have been spent at the
    // reserved rate. With 10 ms every 100 ms, a deadline at 100 ms and 4 ms left, it is 100 - 4 *
    // 100 / 10 = 60 ms: a task that sleeps at 30 ms keeps its bandwidth until 60 ms, one that
    // sleeps at 70 ms gives it back at once.
    s64 zl = (s64)dl->deadline -
             (s64)div64_u64((u64)(dl->runtime > 0 ? dl->runtime : 0) * dl->period, dl->max_runtime);
    if (zl - (s64)rq->clock <= 0) {
        if (dl_server(dl)) {
            dl_sub_running_bw(rq, dl);
            return;
        }
        task_struct* p = dl_task_of(dl);
        if (dl_task(p)) dl_sub_running_bw(rq, dl);
        if (!dl_task(p) || dl_task_is_dead(p)) {
            // The queue sum goes first, because dl_release_admitted clears the bandwidth that is
            // subtracted here.
            if (dl_task_is_dead(p)) dl_sub_queue_bw(rq, dl);
            dl_release_admitted(rq, p);
        }
        return;
    }
    dl->state |= DL_NON_CONTENDING;
    dl->inactive_at = (u64)zl;
    dl_timer_link(rq, dl);
}

// A new instance for an entity that is neither boosted nor throttled.
void dl_setup_new(run_queue* rq, dl_entity* dl) {
    WARN_ON(dl->boost_source != dl);
    WARN_ON((s64)(dl->deadline - rq->clock) > 0);
    if (dl->state & DL_THROTTLED) return;
    dl_new_period(rq, dl);
}

// Chooses by state and flags whether the entity keeps its instance, gets a new one or is refilled,
// and then puts it on the tree unless it is throttled. A throttled entity is left to its
// replenishment timer.
static void dl_enqueue_entity(run_queue* rq, dl_entity* dl, int flags) {
    WARN_ON_ONCE(dl->on_tree);
    // Queueing an ordinary throttled entity again must not give it runtime early; only a
    // replenishment may. Deferred servers are exempt because being throttled is their normal
    // waiting state.
    if ((dl->state & DL_THROTTLED) && !(dl->state & DL_DEFER)) {
        if (!(flags & ENQUEUE_REPLENISH)) return;
        dl_replenish(rq, dl);
    } else if (flags & ENQUEUE_WAKEUP) {
        dl_contending(rq, dl, flags);
        // A waking entity may go on with its old runtime and deadline only if they stay within its
        // bandwidth. The passed deadline is tested first, as dl_overflow_check needs one that is
        // still ahead.
        if ((s64)(dl->deadline - rq->clock) <= 0 || dl_overflow_check(dl, rq->clock)) {
            dl_entity* src = dl->boost_source;
            if (src->rel_deadline == src->period || (s64)(dl->deadline - rq->clock) <= 0 || src != dl) {
                dl->state &= ~DL_DEFER_RUNNING;
                dl_new_period(rq, dl);
            } else {
                // When the deadline is shorter than the period and still ahead, a new instance
                // would give extra runtime within the same period, so the runtime is cut to fit
                // instead. For 10 ms due within 50 ms the density is 20 %, and 20 ms before the
                // deadline leaves about 4 ms.
                dl->runtime = (s64)((src->density * (dl->deadline - rq->clock)) >> BW_SHIFT);
            }
        } else if ((dl->state & DL_DEFER) && !(dl->state & DL_DEFER_RUNNING)) {
            dl->state |= DL_THROTTLED | DL_DEFER_ARMED;
            dl->replenish_at = dl->deadline - dl->runtime;
            dl_timer_link(rq, dl);
        }
    } else if (flags & ENQUEUE_REPLENISH) {
        dl_replenish(rq, dl);
    } else if ((flags & ENQUEUE_MOVE) && dl == dl->boost_source && (s64)(dl->deadline - rq->clock) <= 0) {
        dl_new_period(rq, dl);
    }
    if (dl->state & DL_THROTTLED) {
        // With a time pending the entity stays off the tree until the timer serves it. If that
        // time has already passed it is replenished here, which can defer a server again, hence
        // the second test.
        if (dl->replenish_at || dl_start_timer(rq, dl)) return;
        dl->state &= ~(DL_THROTTLED | DL_DEFER_ARMED);
        dl_replenish(rq, dl);
        if (dl->state & DL_THROTTLED) return;
    } else {
        // An entity about to be queued has no replenishment to wait for. A timer still armed for
        // it then finds no time to serve.
        dl->replenish_at = 0;
    }
    dl_enqueue_tree(rq, dl);
}

// ---- charging ----

// A task with the reclaim flag is charged only for the share of the
// processor it is entitled to, so that it uses bandwidth that admitted
// entities leave unused (GRUB): the inactive bandwidth of sleeping
// reservations and the unreserved part.
static u64 dl_scaled_delta(run_queue* rq, dl_entity* dl, u64 delta) {
    dl_rq* d = &rq->dl;
    u64 inactive = d->this_bw > d->running_bw ? d->this_bw - d->running_bw : 0;
    // The share is never below the task's own bandwidth. At that floor, a 10 % reservation with
    // the bw_ratio of 269 is charged about 0.105 ms for each 1 ms it runs.
    u64 active = inactive + d->extra_bw > d->max_bw - dl->bandwidth ? dl->bandwidth
                                                                    : d->max_bw - inactive - d->extra_bw;
    return (delta * ((active * d->bw_ratio) >> RATIO_SHIFT)) >> BW_SHIFT;
}

static void dl_update_curr_entity(run_queue* rq, dl_entity* dl, s64 delta) {
    // A yield has to go through even when no time has passed, since it must still end the
    // instance.
    if (delta <= 0 && !(dl->state & DL_YIELDED)) return;
    if (dl_server(dl) && (dl->state & DL_THROTTLED) && !(dl->state & DL_DEFER)) return;
    bool idle = rq->curr == rq->idle_task && !rq->nr_running;
    if (!dl_server(dl) && (dl->dl_flags & 0x2) && delta > 0) delta = (s64)dl_scaled_delta(rq, dl, (u64)delta);
    dl->runtime -= delta;
    if (!idle) dl->state &= ~DL_IDLE;
    // Fair tasks that run without help use up the server's runtime too. When it is spent, a new
    // period moves the armed time further out, so the server steps in only if fair tasks get too
    // little time.
    if ((dl->state & DL_DEFER) && (dl->state & DL_THROTTLED) && !dl->on_tree) {
        // A server charged while fair tasks ran in the background.
        if (dl->runtime > 0) return;
        // A second budget spent in idleness is not renewed. The armed time then arrives with
        // DL_IDLE still set, and dl_replenish_timer_fn stops the server.
        if ((dl->state & DL_IDLE) && idle) {
            dl->runtime = 0;
            return;
        }
        dl->state &= ~DL_DEFER_RUNNING;
        dl_new_period(rq, dl);
        if (idle) dl->state |= DL_IDLE;
        return;
    }
    if (dl->runtime > 0 && !(dl->state & DL_YIELDED)) return;
    // One overrun a throttling: charging the throttled task again before it
    // leaves the processor is not another.
    if (dl->runtime <= 0 && (dl->dl_flags & 0x4) && !(dl->state & DL_THROTTLED)) dl->state |= DL_OVERRUN;
    dl->state |= DL_THROTTLED;
    // This has to be noted before the dequeue, which takes the entity out of the first place.
    bool leftmost = rb_first_cached(&rq->dl.dl_tree) == &dl->tree_node;
    dl_dequeue_entity(rq, dl);
    // A deferred server that has spent its runtime loses DL_DEFER_RUNNING, so after the next
    // period starts it is deferred anew instead of competing straight away.
    if (dl_server(dl) && (dl->state & DL_DEFER)) {
        dl->state &= ~DL_DEFER_RUNNING;
        if (!dl_start_timer(rq, dl)) dl_enqueue_entity(rq, dl, ENQUEUE_REPLENISH);
    } else if (dl != dl->boost_source || !dl_start_timer(rq, dl)) {
        dl_enqueue_entity(rq, dl, ENQUEUE_REPLENISH);
    }
    // The processor may keep its task only if this entity was first before and is first again
    // after the refill.
    if (!leftmost || !dl->on_tree || rb_first_cached(&rq->dl.dl_tree) != &dl->tree_node) sched_resched_now(rq);
}

void dl_update_curr(run_queue* rq) {
    // Charges the donor, whose reservation pays for the time, and does nothing if it has left the
    // class or the queue.
    task_struct* donor = rq->donor;
    if (!donor || donor->sched_class != dl_sched_class || !task_on_rq_queued(donor)) return;
    s64 delta = (s64)(rq->clock_task - donor->se.exec_start);
    sched_charge_donor(rq);
    dl_update_curr_entity(rq, &donor->dl, delta);
}

// A time on the run-queue clock as a monotonic expiry.
static void dl_timer_arm(run_queue* rq, hrtimer* t, u64 at) {
    s64 left = (s64)(at - rq->clock);
    ktime_t now = ktime_get();
    hrtimer_start_range_ns(t, left > 0 ? ktime_add_saturating(now, left) : now, 0, (HRTIMER_MODE_ABS | HRTIMER_MODE_HARD));
}

// A task entity on the timer list holds a reference on its task, so that
// a task dying meanwhile stays until its pending times have been served;
// each armed time has its high-resolution timer.
static void dl_timer_link(run_queue* rq, dl_entity* dl) {
    if (list_empty(&dl->timer_link)) {
        list_add_tail(&dl->timer_link, &rq->dl.timers);
        if (!dl_server(dl)) get_task_struct(dl_task_of(dl));
    }
    if (dl->replenish_at) dl_timer_arm(rq, &dl->replenish_timer, dl->replenish_at);
    if (dl->inactive_at) dl_timer_arm(rq, &dl->inactive_timer, dl->inactive_at);
}
// The entity leaves the list before the reference is dropped, because the put may free the task
// that contains it.
static void dl_timer_unlink(dl_entity* dl) {
    list_del_init(&dl->timer_link);
    if (!dl_server(dl)) put_task_struct(dl_task_of(dl));
}

static void dl_replenish_timer_fn(run_queue* rq, dl_entity* dl) {
    if (dl_server(dl)) {
        if (!(dl->state & DL_SERVER_ACTIVE) || !(dl->state & DL_THROTTLED) || !dl->max_runtime) return;
        // Charging the running task first brings the server's runtime and DL_IDLE up to date
        // before they decide whether it goes on.
        if (rq->donor && rq->donor->sched_class->account_running) rq->donor->sched_class->account_running(rq);
        if (dl->state & DL_IDLE) {
            deadline_server_stop(dl);
            return;
        }
        // An armed server whose time has come has waited long enough. DL_DEFER_RUNNING makes the
        // replenishment put it on the tree instead of deferring it again.
        if (dl->state & DL_DEFER_ARMED) dl->state |= DL_DEFER_RUNNING;
        dl_enqueue_entity(rq, dl, ENQUEUE_REPLENISH);
        if (rq->donor->sched_class != dl_sched_class || (s64)(dl->deadline - rq->donor->dl.deadline) < 0)
            sched_resched_now(rq);
        return;
    }
    task_struct* p = dl_task_of(dl);
    // The expiry is stale if the task has since left the class, been boosted or been unthrottled.
    if (!dl_task(p) || dl->boost_source != dl || !(dl->state & DL_THROTTLED)) return;
    // A queued task returns to the tree and may preempt. A sleeping one only gets its runtime and
    // deadline renewed, and its next wakeup queues it.
    if (task_on_rq_queued(p)) {
        dl_enqueue_entity(rq, dl, ENQUEUE_REPLENISH);
        if (rq->donor->sched_class == dl_sched_class)
            dl_wakeup_preempt(rq, p, 0);
        else
            sched_resched_now(rq);
    } else {
        dl_replenish(rq, dl);
    }
}

static void dl_inactive_timer_fn(run_queue* rq, dl_entity* dl) {
    if (!dl_server(dl)) {
        task_struct* p = dl_task_of(dl);
        if (!dl_task(p) || dl_task_is_dead(p)) {
            // Both sums are reduced before dl_release_admitted, which zeroes the bandwidth they
            // need.
            if (dl_task_is_dead(p) && (dl->state & DL_NON_CONTENDING)) {
                dl_sub_running_bw(rq, dl);
                dl_sub_queue_bw(rq, dl);
                dl->state &= ~DL_NON_CONTENDING;
            }
            dl_release_admitted(rq, p);
            return;
        }
    }
    if (dl->state & DL_NON_CONTENDING) {
        dl_sub_running_bw(rq, dl);
        dl->state &= ~DL_NON_CONTENDING;
    }
}

// The entity's times that the run-queue clock has reached are served; a
// time not reached yet (the two clocks drift apart) is armed again; with
// nothing left, the entity leaves the timer list.
static void dl_serve_times(run_queue* rq, dl_entity* dl) {
    // Each time is cleared before its handler runs, because the handler may set a new one that
    // must not be wiped afterwards.
    if (dl->replenish_at && (s64)(rq->clock - dl->replenish_at) >= 0) {
        dl->replenish_at = 0;
        dl_replenish_timer_fn(rq, dl);
    }
    if (dl->inactive_at && (s64)(rq->clock - dl->inactive_at) >= 0) {
        dl->inactive_at = 0;
        dl_inactive_timer_fn(rq, dl);
    }
    if (dl->replenish_at && !hrtimer_active(&dl->replenish_timer))
        dl_timer_arm(rq, &dl->replenish_timer, dl->replenish_at);
    if (dl->inactive_at && !hrtimer_active(&dl->inactive_timer))
        dl_timer_arm(rq, &dl->inactive_timer, dl->inactive_at);
    // Unlinking has to remain the last step, since it can drop the last reference to the task that
    // holds the entity. dl_timer_expired therefore touches only the run queue afterwards.
    if (!dl->replenish_at && !dl->inactive_at && !list_empty(&dl->timer_link) &&
        !hrtimer_is_queued(&dl->replenish_timer) && !hrtimer_is_queued(&dl->inactive_timer))
        dl_timer_unlink(dl);
}

static int dl_timer_expired(dl_entity* dl) {
    run_queue* rq = dl_server(dl) ? dl->server_rq : this_rq();
    rq_lock_state rf;
    sched_rq_lock(rq, &rf);
    // The due times are compared with rq->clock, so a stale clock would make them look not yet
    // reached.
    sched_update_clock(rq);
    dl_serve_times(rq, dl);
    sched_rq_unlock(rq, &rf);
    return 0;
}
static int dl_replenish_timer_expired(hrtimer* t) {
    return dl_timer_expired(container_of(t, dl_entity, replenish_timer));
}
static int dl_inactive_timer_expired(hrtimer* t) {
    return dl_timer_expired(container_of(t, dl_entity, inactive_timer));
}

// ---- class operations ----

void dl_enqueue_task(run_queue* rq, task_struct* p, int flags) {
    dl_entity* dl = &p->dl;
    // A task whose boost has ended and whose normal priority is not a deadline one has no
    // reservation to queue with. Only its throttling is lifted here.
    if (dl->boost_source == dl && !dl_prio(p->normal_prio)) {
        dl->state &= ~DL_THROTTLED;
        if (!(flags & ENQUEUE_REPLENISH))
        {
            static bool once;
            if (!once) {
                once = true;
                printk_queue_for_later(KERN_WARNING "sched: DL de-boosted task PID %d: REPLENISH flag missing",
                                       p->pid);
            }
        }
        return;
    }
    // A boosted task must not stay throttled by its own spent runtime, or whoever waits for it
    // would wait for its next period as well.
    if (dl->boost_source != dl && (dl->state & DL_THROTTLED)) {
        dl->replenish_at = 0;
        dl->state &= ~DL_THROTTLED;
    }
    // Puts back what dl_dequeue_task took off both sums for DEQUEUE_SAVE or DEQUEUE_MIGRATING; the
    // flags must come in matching pairs.
    if (flags & (ENQUEUE_RESTORE | ENQUEUE_MIGRATING)) {
        rq->dl.this_bw += dl->bandwidth;
        rq->dl.running_bw += dl->bandwidth;
    }
    dl_enqueue_entity(rq, dl, flags);
}

bool dl_dequeue_task(run_queue* rq, task_struct* p, int flags) {
    // The time used so far is charged before the task leaves. That may throttle it and take it off
    // the tree already, which dl_dequeue_entity tolerates.
    dl_update_curr(rq);
    dl_entity* dl = &p->dl;
    dl_dequeue_entity(rq, dl);
    if (flags & (DEQUEUE_SAVE | DEQUEUE_MIGRATING)) {
        rq->dl.running_bw -= dl->bandwidth;
        rq->dl.this_bw -= dl->bandwidth;
    }
    if (flags & DEQUEUE_SLEEP) dl_non_contending(rq, dl);
    return true;
}

void dl_yield(run_queue* rq) {
    // The flag must be set before the charge, since it makes dl_update_curr_entity throttle the
    // task even with runtime left.
    rq->curr->dl.state |= DL_YIELDED;
    sched_update_clock(rq);
    dl_update_curr(rq);
    rq->clock_flags |= RQCF_REQ_SKIP;
}

void dl_wakeup_preempt(run_queue* rq, task_struct* p, int) {
    task_struct* curr = rq->donor;
    if (p->sched_class != dl_sched_class) return;
    if (curr->sched_class != dl_sched_class || (s64)(p->dl.deadline - curr->dl.deadline) < 0)
        sched_resched_now(rq);
}

int dl_balance(run_queue* rq, task_struct*, rq_lock_state*) {
    return rq->dl.dl_nr_running || (rq->stop_task && task_on_rq_queued(rq->stop_task));
}

task_struct* dl_pick_task(run_queue* rq, rq_lock_state*) {
    // A server that finds no task is stopped, which takes it off the tree, so the loop shrinks the
    // queue until it finds a task or runs empty.
    while (rq->dl.dl_nr_running) {
        rb_tree_node* l = rb_first_cached(&rq->dl.dl_tree);
        BUG_ON(!l);
        dl_entity* dl = dl_of(l);
        if (!dl_server(dl)) return dl_task_of(dl);
        task_struct* p = dl->server_pick(dl);
        if (p) {
            rq->picking_server = dl;
            return p;
        }
        deadline_server_stop(dl);
    }
    return nullptr;
}

void dl_set_next_task(run_queue* rq, task_struct* p, bool) {
    // Charging starts here: dl_update_curr measures from exec_start on the task clock.
    p->se.exec_start = rq->clock_task;
    WARN_ON_ONCE(rq->dl.dl_running_entity);
    rq->dl.dl_running_entity = &p->dl;
}

void dl_put_prev_task(run_queue* rq, task_struct* p, task_struct*) {
    dl_update_curr(rq);
    WARN_ON_ONCE(rq->dl.dl_running_entity != &p->dl);
    rq->dl.dl_running_entity = nullptr;
}

int dl_select_cpu(task_struct*, int, int) { return 0; }
void dl_migrate_task(task_struct*, int) {}
// Pushing a queued deadline task to a CPU whose earliest deadline is later,
// and pulling an earlier one from an overloaded CPU, need a second run
// queue in the root domain; on this processor every task is allowed on one
// CPU only, so nothing is ever pushable and nothing moves.
// Both return how many tasks moved.
int dl_push_tasks(run_queue*) { return 0; }
int dl_pull_task(run_queue*) { return 0; }
void dl_task_woken(run_queue* rq, task_struct* p) {
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1) dl_push_tasks(rq);
}
void dl_set_cpus_allowed(task_struct* p, affinity_request* req) {
    WARN_ON_ONCE(!dl_task(p));
    sched_set_allowed_cpus_common(p, req);
}
void dl_rq_online(run_queue*) {}
void dl_rq_offline(run_queue*) {}
run_queue* dl_find_lock_later_rq(task_struct*, run_queue*) { return nullptr; }
bool load_track_update_deadline(u64 now, sched_avg* sa, int running);
void dl_task_tick(run_queue* rq, task_struct*, int) {
    dl_update_curr(rq);
    load_track_update_deadline(rq->clock_load - rq->lost_idle_time, &rq->dl.avg, 1);
}
void dl_task_fork(task_struct*) {}

void dl_switched_from(run_queue* rq, task_struct* p) {
    if (!task_on_rq_queued(p)) rq->dl.this_bw -= p->dl.bandwidth;
    p->dl.state &= ~DL_NON_CONTENDING;
}

// A sleeping task joins only the queue sum; dl_contending adds its running bandwidth when it
// wakes.
void dl_switched_to(run_queue* rq, task_struct* p) {
    if (!task_on_rq_queued(p)) {
        rq->dl.this_bw += p->dl.bandwidth;
        return;
    }
    if (task_current(rq, p)) return;
    if (rq->donor->sched_class == dl_sched_class)
        dl_wakeup_preempt(rq, p, 0);
    else
        sched_resched_now(rq);
}

s64 dl_class_prio(run_queue* rq, task_struct* p) {
    // The charge can end the instance and move the deadline, so it comes before the deadline is
    // read.
    if (task_current(rq, p)) dl_update_curr(rq);
    return (s64)p->dl.deadline;
}

// A running task gives way if its new deadline is later than the earliest one queued. Another
// queued task asks for the processor if its deadline is now earlier than the donor's or the donor
// belongs to another class.
void dl_prio_changed(run_queue* rq, task_struct* p, s64 old_deadline) {
    if (!task_on_rq_queued(p) || (s64)p->dl.deadline == old_deadline) return;
    if (task_current(rq, p)) {
        if (rq->dl.earliest_deadline && (s64)(rq->dl.earliest_deadline - p->dl.deadline) < 0)
            sched_resched_now(rq);
    } else if (rq->donor->sched_class != dl_sched_class || (s64)(rq->donor->dl.deadline - p->dl.deadline) > 0) {
        sched_resched_now(rq);
    }
}

// ---- servers ----

void deadline_server_setup(dl_entity* dl, run_queue* rq, task_struct* (*pick)(dl_entity*)) {
    // The server keeps its run queue and its pick function from here on. It gets no runtime until
    // deadline_server_set_params gives it a reservation.
    dl_init_entity(dl);
    dl->server_rq = rq;
    dl->server_pick = pick;
}

int deadline_server_set_params(dl_entity* dl, u64 runtime, u64 period, bool first) {
    run_queue* rq = dl->server_rq;
    sched_root_domain* rd = rq->root_dom ? rq->root_dom : &def_root_domain;
    // The limit is tested with the old share taken out, and then only the difference is added. A
    // lower bandwidth makes nbw - old wrap, but the unsigned sum still comes out right. A limit of
    // all ones admits everything.
    u64 nbw = bandwidth_to_ratio(period, runtime);
    u64 old = first ? 0 : dl->bandwidth;
    if (rd->dl_bw.bw != (u64)-1 && rd->dl_bw.bw < rd->dl_bw.total_bw - old + nbw) return -16;
    rd->dl_bw.total_bw += nbw - old;
    rq->dl.this_bw += nbw - old;
    if (first) dl->state |= DL_BW_ATTACHED;
    dl->max_runtime = runtime;
    dl->rel_deadline = dl->period = period;
    // Zero runtime and deadline drop the old instance, so the next start opens one with the new
    // parameters.
    dl->runtime = 0;
    dl->deadline = 0;
    dl->bandwidth = nbw;
    dl->density = bandwidth_to_ratio(period, runtime);
    return 0;
}

void dl_fair_server_setup(run_queue* rq) {
    dl_entity* dl = &rq->fair_deadline_server;
    WARN_ON_ONCE(dl->state & DL_SERVER);
    deadline_server_set_params(dl, 50000000, 1000000000, true);
    // DL_SERVER has to be set before dl_new_period arms the timer, or dl_timer_link would take the
    // entity for part of a task and reference that task.
    dl->state |= DL_SERVER | DL_DEFER;
    dl_new_period(rq, dl);
    if (rq->cfs.h_nr_queued) deadline_server_start(dl);
}

void deadline_server_start(dl_entity* dl) {
    run_queue* rq = dl->server_rq;
    // Cleared even if the server is already active, because a new start shows that there is work
    // and an idle server would be stopped at its next expiry.
    dl->state &= ~DL_IDLE;
    if ((dl->state & DL_SERVER_ACTIVE) || !dl->max_runtime || !(dl->state & DL_BW_ATTACHED)) return;
    dl->state |= DL_SERVER_ACTIVE;
    dl_enqueue_entity(rq, dl, ENQUEUE_WAKEUP);
    if (rq->curr->sched_class != dl_sched_class) return;
    if ((s64)(dl->deadline - rq->curr->dl.deadline) < 0) sched_resched_now(rq);
}

void deadline_server_stop(dl_entity* dl) {
    if (!(dl->state & DL_SERVER_ACTIVE)) return;
    dl_dequeue_entity(dl->server_rq, dl);
    // The bandwidth stays in the running sum until the zero-lag time, as for a sleeping task.
    // DL_DEFER_RUNNING is kept, so a server restarted within a usable instance goes on without
    // being deferred again.
    dl_non_contending(dl->server_rq, dl);
    dl->replenish_at = 0;
    dl->state &= ~(DL_THROTTLED | DL_SERVER_ACTIVE | DL_DEFER_ARMED | DL_IDLE);
}

void deadline_server_charge_full(dl_entity* dl, s64 delta) {
    if (!(dl->state & DL_SERVER_ACTIVE) || !dl->max_runtime) return;
    dl_update_curr_entity(dl->server_rq, dl, delta);
}

void deadline_server_charge_idle(dl_entity* dl, s64 delta) {
    if (!(dl->state & DL_DEFER)) return;
    deadline_server_charge(dl, delta);
}

// ---- parameters ----


bool dl_checkparam(const sched_attributes* attr) {
    // Requests with this flag skip the checks below, and dl_admission also accepts them without
    // counting any bandwidth.
    if (attr->sched_flags & 0x10000000) return true;
    if (!attr->sched_deadline) return false;
    // dl_overflow_check drops the low 10 bits of the runtime, so anything below 1024 ns would
    // count as zero there.
    if (attr->sched_runtime < 1024) return false;
    // Deadlines are compared as signed differences, so the top bit has to stay clear.
    if ((attr->sched_deadline >> 63) || (attr->sched_period >> 63)) return false;
    // A zero period means that the period equals the deadline. The accepted order is runtime <=
    // deadline <= period, with the period by default between 100 us and about 4.19 s.
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (period < attr->sched_deadline || attr->sched_deadline < attr->sched_runtime) return false;
    u64 max = (u64)sysctl_sched_dl_period_max * 1000, min = (u64)sysctl_sched_dl_period_min * 1000;
    return period >= min && period <= max;
}

// Changes only the reservation; the runtime and deadline of the current instance stay until they
// are next renewed. Bandwidth is taken over the period, density over the relative deadline.
void dl_setparam(task_struct* p, const sched_attributes* attr) {
    dl_entity* dl = &p->dl;
    dl->max_runtime = attr->sched_runtime;
    dl->rel_deadline = attr->sched_deadline;
    dl->period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    dl->dl_flags = (u32)attr->sched_flags & (0x2 | 0x4 | 0x10000000);
    dl->bandwidth = bandwidth_to_ratio(dl->period, dl->max_runtime);
    dl->density = bandwidth_to_ratio(dl->rel_deadline, dl->max_runtime);
}

void dl_getparam(task_struct* p, sched_attributes* attr, unsigned int flags) {
    dl_entity* dl = &p->dl;
    attr->sched_priority = p->rt_priority;
    // With this flag the caller gets the state of the current instance, the runtime left and the
    // absolute deadline on the run-queue clock, in place of the reserved values.
    if (flags & 0x1) {
        attr->sched_runtime = dl->runtime > 0 ? (u64)dl->runtime : 0;
        attr->sched_deadline = dl->deadline;
    } else {
        attr->sched_runtime = dl->max_runtime;
        attr->sched_deadline = dl->rel_deadline;
    }
    attr->sched_period = dl->period;
    attr->sched_flags = (attr->sched_flags & ~(u64)(0x2 | 0x4 | 0x10000000)) | dl->dl_flags;
}

bool dl_params_differ(task_struct* p, const sched_attributes* attr) {
    dl_entity* dl = &p->dl;
    // A zero period is read as the deadline, just as dl_setparam stores it; otherwise repeating
    // the same request would look like a change.
    return dl->max_runtime != attr->sched_runtime || dl->rel_deadline != attr->sched_deadline ||
           dl->period != (attr->sched_period ? attr->sched_period : attr->sched_deadline) ||
           dl->dl_flags != ((u32)attr->sched_flags & (0x2 | 0x4 | 0x10000000));
}

int dl_admission(task_struct* p, int policy, const sched_attributes* attr) {
    sched_root_domain* rd = runqueue.root_dom;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 nbw = policy == SCHED_DEADLINE ? bandwidth_to_ratio(period, attr->sched_runtime) : 0;
    if (attr->sched_flags & 0x10000000) return 0;
    if (nbw == p->dl.bandwidth && dl_task(p)) return 0;
    u64 old = dl_task(p) ? p->dl.bandwidth : 0;
    // The old share is taken out before the new one is tested. With a limit of 996147, 943718 for
    // 90 % plus 52428 for the fair server still fits, but a further 1 % (10485) is refused.
    bool overflow = rd->dl_bw.bw != (u64)-1 && ((rd->dl_bw.bw * 1024) >> 10) < rd->dl_bw.total_bw - old + nbw;
    if (policy == SCHED_DEADLINE && !dl_task(p)) {
        if (overflow) return -1;
        rd->dl_bw.total_bw += nbw;
        return 0;
    }
    if (policy == SCHED_DEADLINE && dl_task(p)) {
        if (overflow) return -1;
        rd->dl_bw.total_bw += nbw - old;
        // The queue sums of a queued task follow the change at once, the running sum only if the
        // task still counts as active.
        if (task_on_rq_queued(p)) {
            runqueue.dl.this_bw += nbw - old;
            if (!(p->dl.state & DL_NON_CONTENDING)) runqueue.dl.running_bw += nbw - old;
        }
        return 0;
    }
    if (policy != SCHED_DEADLINE && dl_task(p)) {
        rd->dl_bw.total_bw -= old;
        return 0;
    }
    return -1;
}

// ---- the global limit ----

static u64 dl_global_ratio() {
    u64 runtime = global_rt_runtime();
    return runtime == (u64)-1 ? (u64)-1 : bandwidth_to_ratio(global_rt_period(), runtime);
}

// The new real-time settings must leave room for the admitted bandwidth.
int dl_global_validate() {
    sched_root_domain* rd = runqueue.root_dom ? runqueue.root_dom : &def_root_domain;
    u64 bw = dl_global_ratio();
    return bw != (u64)-1 && bw < rd->dl_bw.total_bw ? -EBUSY : 0;
}

// Checks, takes or returns bandwidth with interrupts off, so that the test and the update stay
// together. A request that is neither free nor alloc only reports whether bw would fit.
int dl_bandwidth_request(int cpu, dl_bw_request req, u64 bw) {
    if (cpu != 0) return -EINVAL;
    sched_root_domain* rd = runqueue.root_dom ? runqueue.root_dom : &def_root_domain;
    unsigned long flags = arch_local_irq_save();
    int ret = 0;
    if (req == DL_BW_FREE) {
        rd->dl_bw.total_bw = rd->dl_bw.total_bw > bw ? rd->dl_bw.total_bw - bw : 0;
    } else if (rd->dl_bw.bw != (u64)-1 && rd->dl_bw.bw < rd->dl_bw.total_bw + bw) {
        ret = -EBUSY;
    } else if (req == DL_BW_ALLOC) {
        rd->dl_bw.total_bw += bw;
    }
    arch_local_irq_restore(flags);
    return ret;
}

// Reads the same settings as dl_global_validate, which has to pass first so that the limit does
// not fall below what is already admitted.
void dl_global_apply() {
    sched_root_domain* rd = runqueue.root_dom ? runqueue.root_dom : &def_root_domain;
    rd->dl_bw.bw = dl_global_ratio();
    dl_init_rq_ratio(&runqueue.dl);
}

// "sched_deadline_period_max_us" and "..._min_us" bound each other.
static const ctl_table sched_dl_sysctls[] = {
    {"sched_deadline_period_max_us", &sysctl_sched_dl_period_max, sizeof(unsigned), 0644, proc_douintvec_minmax,
     &sysctl_sched_dl_period_min, nullptr, nullptr},
    {"sched_deadline_period_min_us", &sysctl_sched_dl_period_min, sizeof(unsigned), 0644, proc_douintvec_minmax,
     nullptr, &sysctl_sched_dl_period_max, nullptr},
};
static int sched_dl_sysctl_init() {
    sysctl_register_or_warn("kernel", sched_dl_sysctls, "sched_dl_sysctls", 2);
    return 0;
}
__define_initcall(sched_dl_sysctl_init, 4);

void dl_print_stats(run_queue* rq) {
    printk(KERN_CONT "\ndl_rq[%d]:\n", rq->cpu);
    printk(KERN_CONT "  .%-30s: %u\n", "dl_nr_running", rq->dl.dl_nr_running);
    sched_root_domain* rd = rq->root_dom;
    if (rd) {
        // Printed as signed, so an unlimited bandwidth shows as -1.
        printk(KERN_CONT "  .%-30s: %lld\n", "dl_bw->bw", (long long)rd->dl_bw.bw);
        printk(KERN_CONT "  .%-30s: %lld\n", "dl_bw->total_bw", (long long)rd->dl_bw.total_bw);
    }
}
