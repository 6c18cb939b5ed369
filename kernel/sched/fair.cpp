// The fair class: earliest eligible virtual deadline first.  Each task
// runs in virtual time at a rate inverse to its weight; among the tasks
// whose virtual runtime is not ahead of the queue's weighted average, the
// earliest virtual deadline runs.  A task that sleeps while ineligible
// stays queued (delayed dequeue) until it is eligible or picked.
#include "sched.h"

#include <orvex/cputime.h>
#include <orvex/math64.h>
#include <orvex/printk.h>
#include <orvex/signal.h>

// Orders the fair tasks of a run queue by virtual deadline and charges them for the time they run.
// Waiting entities sit in a red-black tree whose nodes carry subtree minima and maxima; the
// running entity is held outside it, so the sums add it separately. Enqueue charges the runner,
// places the new entity from its stored lag and inserts it. Pick searches the tree and completes
// delayed dequeues it meets; set-next takes the choice out and put-previous inserts it again. An
// entity's vruntime and weight must not change while it is in the tree, because removal subtracts
// what insertion added.
const u32 nice_weight_table[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
// Entry i is 2^32 divided by entry i of the weight table, which lets fair_scale_delta multiply
// instead of divide. Entry 20 pairs weight 1024 with 4194304. Neighbouring weights differ by a
// factor of about 1.25, and the two tables must be changed together.
const u32 nice_inverse_weight_table[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// The slice in nanoseconds for entities without one of their own, 0.7 ms. It is read again at
// placement and at deadline renewal, so a new value takes effect gradually.
u64 sysctl_sched_base_slice = 700000;
u64 normalized_sysctl_sched_base_slice = 700000;
unsigned int sysctl_sched_tunable_scaling = 1;

// Bounds for a slice asked for by the user, 0.1 ms to 100 ms, and the 1 ms tick that widens the
// lag limit.
static constexpr u64 kSliceMin = 100000, kSliceMax = 100000000, kTickNs = 1000000;

void fair_load_update(run_queue* rq, fair_entity* se, int flags);
void fair_load_attach(cfs_rq* cfs, fair_entity* se);
void fair_load_detach(cfs_rq* cfs, fair_entity* se);
void fair_load_enqueue(cfs_rq* cfs, fair_entity* se);
void fair_load_dequeue(cfs_rq* cfs, fair_entity* se);
void fair_load_remove(run_queue* rq, fair_entity* se);
// Bits for fair_load_update, joined with or. Enqueue attaches, a dequeue for migration detaches,
// and the estimate is updated once per sleep.
#define LT_UPDATE_TG 0x1
#define LT_DO_ATTACH 0x4
#define LT_DO_DETACH 0x8
#define LT_UPDATE_EST 0x10

// The update-group step of the load tracking.  Less than a unit after
// both the entity's and the queue's last update it changes nothing (a
// put-back right after the dequeue that aged them, a pick right after
// the wake-up): tested before the call.
static inline void fair_load_refresh(run_queue* rq, fair_entity* se) {
    // Unsigned differences make a last_update_time of 0, as fair_migrate_task leaves it, look very
    // old, so the full update runs. Pending entries in removed force it as well.
    u64 now = rq->clock_load - rq->lost_idle_time;
    if (!rq->cfs.removed.nr && now - se->avg.last_update_time < 1024 && now - rq->cfs.avg.last_update_time < 1024)
        return;
    fair_load_update(rq, se, LT_UPDATE_TG);
}

static task_struct* task_of(fair_entity* se) { return container_of(se, task_struct, se); }
static cfs_rq* cfs_of(run_queue* rq) { return &rq->cfs; }
static fair_entity* se_of(rb_tree_node* n) { return rb_entry(n, fair_entity, tree_node); }

// ---- weights ----

u64 fair_scale_delta(u64 delta, load_weight* lw) {
    // Returns delta * 1024 / weight, so heavier entities age more slowly. For weight 335 and its
    // table inverse, 1000000 ns become 3056716. Weight 1024 runs at rate one and needs no
    // arithmetic.
    if (lw->weight == 1024) return delta;
    // The inverse is computed on first use and kept; the code that changes a weight clears it. A
    // weight of 0 takes the largest inverse instead of dividing by zero.
    if (!lw->inverse) lw->inverse = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
    u64 fact = 1024ull * lw->inverse;
    int shift = 32;
    // Brings the factor below 2^32 so that each half of the product fits 64 bits; shift records
    // the bits given up. Weight 335 starts at 13128497152, needs two rounds and ends with shift
    // 30.
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // 64 x 32-bit product, shifted right (shift <= 32).
    u64 lo = (delta & 0xffffffffu) * fact;
    // The high half stands for hi * 2^32, so shifting the whole product right by shift equals
    // shifting hi left by 32 - shift.
    u64 hi = (delta >> 32) * fact;
    return (hi << (32 - shift)) + (lo >> shift);
}

static void update_load_add(load_weight* lw, u32 w) {
    lw->weight += w;
    // The cached inverse belongs to the old weight; zero makes the next scaling compute it again.
    lw->inverse = 0;
}
static void update_load_sub(load_weight* lw, u32 w) {
    lw->weight -= w;
    lw->inverse = 0;
}

// ---- sums and the average ----

static s64 entity_key(cfs_rq* cfs, fair_entity* se) { return (s64)(se->vruntime - cfs->zero_vruntime); }

// Adds the entity's share to the weighted sum. With the reference at 1000, a vruntime of 1010 and
// weight 1024 add 10240.
static void fair_sum_add(cfs_rq* cfs, fair_entity* se) {
    u32 w = se->load.weight;
    s64 key = entity_key(cfs, se);
    s64 prod = key * (s64)w;
    // The top two bits differ once the product leaves the range from -2^62 to 2^62, a warning
    // before the sum itself could overflow.
    WARN_ON_ONCE(((u64)prod >> 62) == 1 || ((u64)prod >> 62) == 2);
    cfs->sum_w_vruntime += prod;
    cfs->sum_weight += w;
}
// Has to see the same vruntime and weight that fair_sum_add saw. A move of zero_vruntime in
// between does no harm, since the sum is corrected along with it.
static void fair_sum_sub(cfs_rq* cfs, fair_entity* se) {
    cfs->sum_w_vruntime -= entity_key(cfs, se) * (s64)se->load.weight;
    cfs->sum_weight -= se->load.weight;
}

// floor(sum / w) for w > 0.  The weighted sums stay near the reference
// point, so both operands nearly always fit one word and a single 32-bit
// division gives the exact result.
static s64 floor_div(s64 sum, s64 w) {
    // Negating as unsigned is defined even for the smallest s64.
    u64 mag = sum < 0 ? 0 - (u64)sum : (u64)sum;
    if (!((mag | (u64)w) >> 32)) {
        u32 q = (u32)mag / (u32)w;
        if (sum >= 0) return q;
        // Truncation rounds towards zero, so a remainder takes one more off: for -7 / 2, q is 3, 3
        // * 2 is not 7, and the result is -4.
        return -(s64)q - ((u32)mag != q * (u32)w);
    }
    // The same rounding for wide operands: -7 / 2 becomes -8 / 2 = -4, while -8 / 2 becomes -9 /
    // 2, which truncates to -4.
    if (sum < 0) sum -= w - 1;
    return sum / w;
}

// Computes the weighted average vruntime and makes it the new reference point, which keeps the
// keys small. Take zero 1000, a waiting entity at 1010 and the running one at 1030, both of weight
// 1024: the sum is 40960 over 2048, the offset 20 and the average 1020. It modifies the queue, so
// the run queue lock must be held.
u64 fair_avg_vruntime(cfs_rq* cfs) {
    fair_entity* curr = cfs->current_entity;
    s64 avg = cfs->sum_w_vruntime;
    s64 load = (s64)cfs->sum_weight;
    // The running entity is not in the stored sums. Once it has been dequeued it no longer counts,
    // even if it is still on the processor.
    if (curr && curr->queued) {
        avg += entity_key(cfs, curr) * (s64)curr->load.weight;
        load += curr->load.weight;
    }
    s64 offset;
    if (load)
        offset = floor_div(avg, load);
    else
        offset = (curr && curr->queued) ? entity_key(cfs, curr) : 0;
    // Raising the reference by offset lowers each key in the tree by the same amount, so the sum
    // drops by offset times the tree's weight. In the example 10240 becomes -10240, which matches
    // the waiting entity's new key of -10.
    cfs->sum_w_vruntime -= offset * (s64)cfs->sum_weight;
    cfs->zero_vruntime += offset;
    return cfs->zero_vruntime;
}

// The queue's weighted sum and weight with the running entity, against
// which eligibility is tested; a pick tests several entities against the
// same sums.
struct fair_eligibility {
    // avg is the weighted sum of keys, not yet divided by load; zero is the reference the keys
    // were taken from. They hold until a charge, a placement or a tree change.
    s64 avg, load;
    u64 zero;
};
static fair_eligibility fair_eligibility_sums(cfs_rq* cfs) {
    fair_entity* curr = cfs->current_entity;
    fair_eligibility e{cfs->sum_w_vruntime, (s64)cfs->sum_weight, cfs->zero_vruntime};
    if (curr && curr->queued) {
        e.avg += entity_key(cfs, curr) * (s64)curr->load.weight;
        e.load += curr->load.weight;
    }
    return e;
}
// Tests whether v is at or behind the average, with the division multiplied out so that nothing is
// lost to rounding. With avg 40960, load 2048 and zero 1000, a vruntime of 1020 passes and 1021
// fails.
static bool fair_eligible_at(const fair_eligibility& e, u64 v) { return e.avg >= (s64)(v - e.zero) * e.load; }

static bool fair_vruntime_eligible(cfs_rq* cfs, u64 v) { return fair_eligible_at(fair_eligibility_sums(cfs), v); }
static bool fair_entity_eligible(cfs_rq* cfs, fair_entity* se) { return fair_vruntime_eligible(cfs, se->vruntime); }

// ---- the timeline ----

static bool fair_tree_update(fair_entity* se) {
    // Recomputes the node's aggregates from its own values and its two children. The result says
    // whether nothing changed, which tells the propagation that it can stop.
    u64 minv = se->vruntime, mins = se->slice, maxs = se->slice;
    rb_tree_node* kids[2] = {se->tree_node.rb_left, se->tree_node.rb_right};
    for (rb_tree_node* c : kids) {
        if (!c) continue;
        fair_entity* ce = se_of(c);
        // Virtual times wrap, so they are ordered by signed difference; slices are plain lengths
        // and compare directly.
        if ((s64)(ce->subtree_min_vruntime - minv) < 0) minv = ce->subtree_min_vruntime;
        if (ce->subtree_min_slice < mins) mins = ce->subtree_min_slice;
        if (ce->subtree_max_slice > maxs) maxs = ce->subtree_max_slice;
    }
    bool same = se->subtree_min_vruntime == minv && se->subtree_min_slice == mins && se->subtree_max_slice == maxs;
    se->subtree_min_vruntime = minv;
    se->subtree_min_slice = mins;
    se->subtree_max_slice = maxs;
    return same;
}

static void fair_tree_propagate_cb(rb_tree_node* n, rb_tree_node* stop) {
    while (n != stop) {
        // Ancestors see this node through its aggregates alone, so an unchanged node ends the
        // walk.
        if (fair_tree_update(se_of(n))) break;
        n = rb_parent(n);
    }
}
// The new node takes over the old one's place and subtree, so the old aggregates hold for it
// unchanged.
static void fair_tree_copy_cb(rb_tree_node* o, rb_tree_node* n) {
    fair_entity *a = se_of(o), *b = se_of(n);
    b->subtree_min_vruntime = a->subtree_min_vruntime;
    b->subtree_min_slice = a->subtree_min_slice;
    b->subtree_max_slice = a->subtree_max_slice;
}
static void fair_tree_rotate_cb(rb_tree_node* o, rb_tree_node* n) {
    // After a rotation n heads the subtree that o headed and takes its aggregates. That copy comes
    // first, because the update then overwrites those of o for its smaller subtree.
    fair_tree_copy_cb(o, n);
    fair_tree_update(se_of(o));
}
static const rb_augment_callbacks fair_tree_callbacks = {fair_tree_propagate_cb, fair_tree_copy_cb,
                                                         fair_tree_rotate_cb};

static void fair_tree_propagate(fair_entity* se) { fair_tree_propagate_cb(&se->tree_node, nullptr); }

// The entity's vruntime, deadline, slice and weight must be final before the call: they feed the
// sums, the order and the aggregates along the path.
static void fair_tree_insert(cfs_rq* cfs, fair_entity* se) {
    fair_sum_add(cfs, se);
    se->subtree_min_vruntime = se->vruntime;
    se->subtree_min_slice = se->slice;
    se->subtree_max_slice = se->slice;
    rb_tree_node** link = &cfs->timeline.rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        fair_entity* e = se_of(parent);
        // Propagate the new values down the path as we go.
        if ((s64)(se->vruntime - e->subtree_min_vruntime) < 0) e->subtree_min_vruntime = se->vruntime;
        if (se->slice < e->subtree_min_slice) e->subtree_min_slice = se->slice;
        if (se->slice > e->subtree_max_slice) e->subtree_max_slice = se->slice;
        // Equal deadlines go to the right, so entities with the same deadline stand in order of
        // arrival.
        if ((s64)(se->deadline - e->deadline) < 0) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&se->tree_node, parent, link);
    // The cached leftmost node changes only if the descent never turned right, which means the new
    // deadline is the earliest.
    if (leftmost) cfs->timeline.rb_leftmost = &se->tree_node;
    // The path is already up to date, so what remains is the rebalancing, with the callback
    // repairing aggregates at each rotation.
    __rb_insert_augmented(&se->tree_node, &cfs->timeline.rb_root, fair_tree_callbacks.rotate);
}

static void fair_tree_remove(cfs_rq* cfs, fair_entity* se) {
    // The successor has to be found while the node is still linked.
    if (cfs->timeline.rb_leftmost == &se->tree_node) cfs->timeline.rb_leftmost = rb_next(&se->tree_node);
    rb_erase_augmented(&se->tree_node, &cfs->timeline.rb_root, &fair_tree_callbacks);
    RB_CLEAR_NODE(&se->tree_node);
    fair_sum_sub(cfs, se);
}

static fair_entity* fair_leftmost(cfs_rq* cfs) {
    rb_tree_node* n = rb_first_cached(&cfs->timeline);
    return n ? se_of(n) : nullptr;
}

// The smallest slice among queued entities, read from the root's aggregate and the running entity
// without a walk. With nothing queued it is the largest u64, so comparisons against a real slice
// fail.
static u64 fair_min_slice(cfs_rq* cfs) {
    fair_entity* curr = cfs->current_entity;
    u64 m = ~0ull;
    if (curr && curr->queued) m = curr->slice;
    rb_tree_node* root = cfs->timeline.rb_root.rb_node;
    if (root && se_of(root)->subtree_min_slice < m) m = se_of(root)->subtree_min_slice;
    return m;
}

// Counterpart of fair_min_slice, giving 0 when nothing is queued.
static u64 fair_max_slice(cfs_rq* cfs) {
    fair_entity* curr = cfs->current_entity;
    u64 m = 0;
    if (curr && curr->queued) m = curr->slice;
    rb_tree_node* root = cfs->timeline.rb_root.rb_node;
    if (root && se_of(root)->subtree_max_slice > m) m = se_of(root)->subtree_max_slice;
    return m;
}

// ---- charging ----

// The thread group's CPU-time accumulator counts only while its timers
// are armed, and control groups only once groups below a root exist,
// which they seldom are and do: tested here, before a call.
static inline void charge_group_runtime(task_struct* p, u64 delta) {
    process_signal_state* sig = p->signal;
    if (sig && READ_ONCE(sig->cpu_timers.timers_active)) cputime_group_timer_add(p, GROUP_RUNTIME, delta);
    if (READ_ONCE(cgroup_child_groups_made)) cgroup_charge_runtime(p, delta);
}

// Charges real time without touching vruntime. It returns the elapsed time; a result of 0 or less
// means nothing was charged.
s64 sched_charge_runtime(run_queue* rq, fair_entity* se) {
    s64 delta = (s64)(rq->clock_task - se->exec_start);
    if (delta <= 0) return delta;
    se->exec_start = rq->clock_task;
    task_struct* donor = rq->donor;
    // The time is booked to the donor even when another entity ran, so the donor's start moves too
    // and the same stretch is not charged to it twice.
    if (&donor->se != se) {
        donor->se.exec_start = rq->clock_task;
    }
    donor->se.sum_exec_runtime += delta;
    charge_group_runtime(donor, (u64)delta);
    return delta;
}

void sched_charge_donor(run_queue* rq) {
    task_struct* donor = rq->donor;
    if (!donor) return;
    sched_charge_runtime(rq, &donor->se);
}

// Starts a new request once the old one is used up. A 700000 ns slice moves the deadline 700000
// past vruntime at weight 1024, and 2139701 past it at weight 335.
static __noinline void fair_renew_deadline(cfs_rq* cfs, fair_entity* se) {
    if (!se->slice_from_user) se->slice = sysctl_sched_base_slice;
    se->deadline = se->vruntime + fair_scale_delta(se->slice, &se->load);
    // Called for its effect on the reference point; the returned average is not needed.
    fair_avg_vruntime(cfs);
}

// Charged on every accounting step, renewed once a slice: the test stays
// in the caller.
static inline bool fair_update_deadline(cfs_rq* cfs, fair_entity* se) {
    if ((s64)(se->vruntime - se->deadline) < 0) return false;
    fair_renew_deadline(cfs, se);
    return true;
}

static __noinline void fair_charge_curr(run_queue* rq, fair_entity* curr, s64 delta);

// Charging runs at every queue operation, and most find the clock where
// the last charge left it: that test stays in the caller.
static inline void fair_update_curr(run_queue* rq) {
    fair_entity* curr = cfs_of(rq)->current_entity;
    if (!curr) return;
    // The clock may stand still or lag behind exec_start; neither case may be charged.
    s64 delta = (s64)(rq->clock_task - curr->exec_start);
    if (delta <= 0) return;
    fair_charge_curr(rq, curr, delta);
}

static void fair_charge_curr(run_queue* rq, fair_entity* curr, s64 delta) {
    cfs_rq* cfs = cfs_of(rq);
    // Moved forward at once, so the next charge starts where this one ends.
    curr->exec_start = rq->clock_task;
    curr->sum_exec_runtime += delta;
    charge_group_runtime(task_of(curr), (u64)delta);
    curr->vruntime += fair_scale_delta(delta, &curr->load);
    bool resched = fair_update_deadline(cfs, curr);
    deadline_server_charge(&rq->fair_deadline_server, delta);
    // With no competitor there is nobody to switch to, so a used-up slice asks for no reschedule.
    if (cfs->nr_entities == 1) return;
    // Until protect_until the entity keeps the processor, unless its request has just been
    // completed.
    if (!resched && (s64)(curr->vruntime - curr->protect_until) < 0) return;
    sched_resched_lazy(rq);
    // A buddy hint naming this entity would lead the next pick straight back to it.
    if (cfs->next_buddy == curr) cfs->next_buddy = nullptr;
}

void fair_update_curr_op(run_queue* rq) { fair_update_curr(rq); }

// ---- placement ----

static void fair_place_entity(cfs_rq* cfs, fair_entity* se, int flags) {
    // This also sets zero_vruntime equal to v, which the correction for heavy entities below
    // relies on.
    u64 v = fair_avg_vruntime(cfs);
    if (!se->slice_from_user) se->slice = sysctl_sched_base_slice;
    u64 vslice = fair_scale_delta(se->slice, &se->load);
    s64 lag = 0;
    fair_entity* curr = cfs->current_entity;
    s64 load = (s64)cfs->sum_weight;
    if (curr && curr->queued) load += curr->load.weight;
    if (cfs->nr_entities && se->virt_lag) {
        if (WARN_ON_ONCE(!load)) load = 1;
        // Adding the entity pulls the average towards it and would shrink its lag, so the lag is
        // enlarged first. With load 1024, weight 1024 and lag 100, it is placed 200 behind; the
        // average then falls by 100, and the lag is 100 again.
        lag = se->virt_lag * (load + (s64)se->load.weight) / load;
    }
    // For an entity heavier than the queue, the reference moves to the very point where it is
    // placed, so its key is 0 and its large weight multiplies nothing. The sum gains lag times the
    // tree weight because the other keys grow by lag.
    if ((s64)se->load.weight > load) {
        cfs->sum_w_vruntime += lag * (s64)cfs->sum_weight;
        cfs->zero_vruntime -= lag;
    }
    se->vruntime = v - lag;
    // A dequeue that was not a sleep stored the deadline as a distance from vruntime. Adding the
    // new vruntime restores it, so the entity goes on with its old request instead of starting
    // another.
    if (se->deadline_relative) {
        se->deadline += se->vruntime;
        se->deadline_relative = 0;
        return;
    }
    // A new task's first request is halved: at weight 1024, 700000 becomes 350000 and the deadline
    // comes sooner.
    if (flags & ENQUEUE_INITIAL) vslice /= 2;
    se->deadline = se->vruntime + vslice;
}

// Sets how far the entity may run before others are considered: to its deadline, or for the
// shortest waiting slice if that ends earlier. A slice of 3000000 with a waiting one of 700000 is
// protected for 700000 of virtual time at weight 1024.
static void fair_protect_slice(cfs_rq* cfs, fair_entity* se) {
    u64 min = fair_min_slice(cfs);
    u64 until = se->deadline;
    if (min < se->slice) {
        u64 p = se->vruntime + fair_scale_delta(min, &se->load);
        if ((s64)(p - until) < 0) until = p;
    }
    se->protect_until = until;
}

static s64 fair_lag_limit_clamp(cfs_rq* cfs, fair_entity* se, s64 lag) {
    u64 maxs = fair_max_slice(cfs);
    // The entity may be outside both the tree and the running slot, so its own slice is compared
    // separately. With slices of 700000 and weight 1024 the limit is 1700000 either way.
    if (se->slice > maxs) maxs = se->slice;
    s64 limit = (s64)fair_scale_delta(maxs + kTickNs, &se->load);
    if (lag > limit) lag = limit;
    if (lag < -limit) lag = -limit;
    return lag;
}

// Returns the queue's average virtual time the lag was measured from.
static u64 fair_update_lag(cfs_rq* cfs, fair_entity* se) {
    // Positive lag means the entity is behind the average and is owed time; negative lag means it
    // has run ahead.
    u64 avg = fair_avg_vruntime(cfs);
    s64 lag = fair_lag_limit_clamp(cfs, se, (s64)(avg - se->vruntime));
    // A delayed entity works off its debt while it sleeps but may not earn credit. An old lag of
    // -300 and a new one of -50 give -50; a new one of 40 gives 0.
    if (se->dequeue_delayed) {
        s64 old = se->virt_lag;
        lag = lag > old ? lag : old;
        if (lag > 0) lag = 0;
    }
    se->virt_lag = lag;
    return avg;
}

// ---- pick ----

static __noinline fair_entity* fair_pick_among(cfs_rq* cfs, bool protect) {
    fair_entity* curr = cfs->current_entity;
    const fair_eligibility sums = fair_eligibility_sums(cfs);
    // The hint is honoured only while its entity is eligible, so a yield cannot buy time ahead of
    // the average.
    if (protect && cfs->next_buddy && fair_eligible_at(sums, cfs->next_buddy->vruntime)) {
        WARN_ON_ONCE(cfs->next_buddy->dequeue_delayed);
        return cfs->next_buddy;
    }
    // A running entity that was dequeued or has run ahead drops out; one still inside its
    // protected stretch is kept without a search.
    if (curr && (!curr->queued || !fair_eligible_at(sums, curr->vruntime))) curr = nullptr;
    else if (curr && protect && (s64)(curr->vruntime - curr->protect_until) < 0)
        return curr;
    fair_entity* best = nullptr;
    fair_entity* left = fair_leftmost(cfs);
    // The leftmost node has the earliest deadline in the tree, so if it is eligible no search is
    // needed.
    if (left && fair_eligible_at(sums, left->vruntime)) {
        best = left;
    } else {
        rb_tree_node* node = cfs->timeline.rb_root.rb_node;
        while (node) {
            rb_tree_node* l = node->rb_left;
            // Deadlines on the left are earlier, and an eligible subtree minimum proves that some
            // entity there qualifies, so the search goes left. Otherwise the node itself is tried,
            // and then the right side. One descent finds the earliest eligible deadline.
            if (l && fair_eligible_at(sums, se_of(l)->subtree_min_vruntime)) {
                node = l;
                continue;
            }
            fair_entity* se = se_of(node);
            if (fair_eligible_at(sums, se->vruntime)) {
                best = se;
                break;
            }
            node = node->rb_right;
        }
    }
    // The running entity is outside the tree and is compared last; it wins with a strictly earlier
    // deadline or when the tree offers nothing.
    if (!best || (curr && (s64)(curr->deadline - best->deadline) < 0)) return curr;
    return best;
}

// A single entity is picked whatever its lag: decided before the call.
static inline fair_entity* fair_pick_entity(cfs_rq* cfs, bool protect) {
    if (cfs->nr_entities == 1) {
        fair_entity* curr = cfs->current_entity;
        return (curr && curr->queued) ? curr : fair_leftmost(cfs);
    }
    return fair_pick_among(cfs, protect);
}

// ---- enqueue and dequeue ----

static void fair_requeue_delayed(run_queue* rq, fair_entity* se) {
    // Brings back a sleeper that never left the queue.
    cfs_rq* cfs = cfs_of(rq);
    WARN_ON_ONCE(!se->dequeue_delayed);
    WARN_ON_ONCE(!se->queued);
    fair_update_curr(rq);
    // The average the lag was taken against: recentring again would move
    // the reference by nothing.
    u64 avg = fair_update_lag(cfs, se);
    // Differs when the lag was clamped. At average 5000 and vruntime 4900 the lag of 100 is cut to
    // 0, so the entity must move to 5000. At vruntime 5030 the lag of -30 still fits and the tree
    // is left alone.
    if (se->vruntime != avg - se->virt_lag) {
        bool running = cfs->current_entity == se;
        // Placement has to see the queue without this entity: the count decides whether lag is
        // applied, and the sums must not contain it.
        cfs->nr_entities--;
        if (!running) fair_tree_remove(cfs, se);
        fair_place_entity(cfs, se, 0);
        if (!running) fair_tree_insert(cfs, se);
        cfs->nr_entities++;
    }
    // Aged while still delayed: the time asleep counts as loaded but not
    // as runnable.
    fair_load_refresh(rq, se);
    se->dequeue_delayed = 0;
    // Takes back the decrement made when the dequeue was delayed.
    cfs->h_nr_runnable++;
}

void fair_enqueue_task(run_queue* rq, task_struct* p, int flags) {
    cfs_rq* cfs = cfs_of(rq);
    fair_entity* se = &p->se;
    // Mirrors the subtraction in fair_dequeue_task. A delayed sleeper was already subtracted when
    // it went to sleep, so the wake-up adds it back.
    if (!se->dequeue_delayed || (flags & ENQUEUE_DELAYED)) cfs->avg.util_est += se->avg.util_est & 0x7fffffffu;
    if (flags & ENQUEUE_DELAYED) {
        fair_requeue_delayed(rq, se);
        return;
    }
    // A delayed entity that arrives without a wake-up is still asleep and must not raise the
    // runnable count.
    int runnable = (flags & ENQUEUE_WAKEUP) || !se->dequeue_delayed;
    if (se->queued) {
        // Already queued: only a delayed entity comes back; its slice stays.
        if (se->dequeue_delayed) fair_requeue_delayed(rq, se);
        fair_load_refresh(rq, se);
        if (cfs->current_entity != se) fair_tree_propagate(se);
        return;
    }
    bool curr = cfs->current_entity == se;
    // If the entity is the running one, it needs a valid vruntime before time is charged to it.
    // For another entity the runner is charged first, so that placement uses an up-to-date
    // average.
    if (curr) {
        fair_place_entity(cfs, se, flags);
        fair_update_curr(rq);
    } else {
        fair_update_curr(rq);
        fair_place_entity(cfs, se, flags);
    }
    fair_load_update(rq, se, LT_UPDATE_TG | LT_DO_ATTACH);
    update_load_add(&cfs->load, se->load.weight);
    list_add(&se->task_list_link, &rq->fair_tasks);
    // Raised after placement, which treats a count of 0 as an empty queue and then ignores the
    // lag.
    cfs->nr_entities++;
    if (flags & ENQUEUE_MIGRATED) se->exec_start = 0;
    if (!curr) fair_tree_insert(cfs, se);
    se->queued = 1;
    cfs->h_nr_runnable += runnable;
    bool was_empty = cfs->h_nr_queued++ == 0;
    if (p->policy == SCHED_IDLE) cfs->h_nr_idle++;
    // The deadline server starts with the first queued fair task.
    if (was_empty) deadline_server_start(&rq->fair_deadline_server);
    // Tested on the step from one to two; reading the flag first avoids writing to the shared
    // domain again.
    if (++rq->nr_running == 2 && rq->root_dom && !rq->root_dom->overloaded) rq->root_dom->overloaded = 1;
}

// Returns -1 if the entity stays queued as a delayed sleeper and 0 if it has left the queue.
static int fair_dequeue_entities(run_queue* rq, fair_entity* se, int flags) {
    cfs_rq* cfs = cfs_of(rq);
    task_struct* p = task_of(se);
    fair_update_curr(rq);
    if (cfs->next_buddy == se) cfs->next_buddy = nullptr;
    if (!(flags & DEQUEUE_DELAYED)) {
        // A sleeper ahead of the average stays queued, so that it cannot shed its debt by a short
        // sleep. It keeps its place in h_nr_queued and nr_running.
        if ((flags & DEQUEUE_SLEEP) && !(flags & (DEQUEUE_SPECIAL | DEQUEUE_THROTTLE)) &&
            !fair_entity_eligible(cfs, se)) {
            WARN_ON_ONCE(se->dequeue_delayed);
            fair_load_update(rq, se, LT_UPDATE_EST);
            // The lag is taken before the flag is set, since fair_update_lag limits a delayed
            // entity differently.
            fair_update_lag(cfs, se);
            se->dequeue_delayed = 1;
            cfs->h_nr_runnable--;
            return -1;
        }
    } else {
        WARN_ON_ONCE(!se->dequeue_delayed);
    }
    {
        int lt = LT_UPDATE_TG;
        if (task_on_rq_migrating(p)) lt |= LT_DO_DETACH;
        // A delayed sleeper had its estimate updated when it went to sleep, so completing the
        // dequeue must not do it again.
        if ((flags & DEQUEUE_SLEEP) && !(flags & DEQUEUE_DELAYED)) lt |= LT_UPDATE_EST;
        fair_load_update(rq, se, lt);
    }
    fair_update_lag(cfs, se);
    if (!(flags & DEQUEUE_SLEEP)) {
        // Keeps the unused part of the request for the next placement. The entity may still be in
        // the tree, but removal follows links and not keys, so the changed deadline does not
        // disturb it.
        se->deadline -= se->vruntime;
        se->deadline_relative = 1;
    }
    bool was_delayed = se->dequeue_delayed;
    if (cfs->current_entity != se) fair_tree_remove(cfs, se);
    se->queued = 0;
    update_load_sub(&cfs->load, se->load.weight);
    list_del_init(&se->task_list_link);
    cfs->nr_entities--;
    if (flags & DEQUEUE_DELAYED) {
        // The count fell when the sleep was delayed. It is raised here and lowered again just
        // below, so completing the dequeue leaves it unchanged.
        se->dequeue_delayed = 0;
        cfs->h_nr_runnable++;
    }
    int runnable = ((flags & (DEQUEUE_SLEEP | DEQUEUE_DELAYED)) || !was_delayed) ? 1 : 0;
    cfs->h_nr_runnable -= runnable;
    cfs->h_nr_queued--;
    if (p->policy == SCHED_IDLE) cfs->h_nr_idle--;
    rq->nr_running--;
    // With nothing but idle-policy work left, balancing is due at once.
    if (sched_rq_only_idle_tasks(rq)) rq->next_balance = jiffies;
    // Does the bookkeeping of a blocked task that was put off while it stayed queued. on_rq is
    // cleared last, after the counters have been read from the task.
    if (flags & DEQUEUE_DELAYED) {
        WARN_ON_ONCE(!(flags & DEQUEUE_SLEEP) || !task_on_rq_queued(p));
        if (p->sched_contributes_to_load) rq->nr_uninterruptible++;
        if (p->in_iowait & 0x1000) __atomic_fetch_add(&rq->iowait_count, 1, __ATOMIC_RELAXED);
        WRITE_ONCE(p->on_rq, 0);
    }
    return 0;
}

bool fair_dequeue_task(run_queue* rq, task_struct* p, int flags) {
    cfs_rq* cfs = &rq->cfs;
    // Tested before the call below, which may set the flag. The subtraction stops at 0 instead of
    // wrapping.
    if (!p->se.dequeue_delayed) {
        unsigned e = p->se.avg.util_est & 0x7fffffffu;
        cfs->avg.util_est = cfs->avg.util_est > e ? cfs->avg.util_est - e : 0;
    }
    // False tells the caller that the task is still queued as a delayed sleeper.
    return fair_dequeue_entities(rq, &p->se, flags) != -1;
}

// ---- pick, set next, put previous ----

task_struct* fair_pick_task(run_queue* rq, rq_lock_state*) {
    cfs_rq* cfs = cfs_of(rq);
    // Each delayed sleeper that wins the pick is now eligible, or alone, and has its dequeue
    // completed. That lowers nr_entities, so the loop ends with a runnable task or an empty queue.
    while (cfs->nr_entities) {
        fair_entity* curr = cfs->current_entity;
        if (curr && curr->queued) fair_update_curr(rq);
        fair_entity* se = fair_pick_entity(cfs, true);
        if (!se) return nullptr;
        if (se->dequeue_delayed) {
            fair_dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
            continue;
        }
        return task_of(se);
    }
    return nullptr;
}

void fair_set_next_task(run_queue* rq, task_struct* p, bool first) {
    cfs_rq* cfs = cfs_of(rq);
    fair_entity* se = &p->se;
    if (cfs->next_buddy == se) cfs->next_buddy = nullptr;
    if (se->queued) {
        // The running entity stays out of the tree, so charging can change its vruntime without
        // reordering nodes.
        fair_tree_remove(cfs, se);
        fair_load_refresh(rq, se);
        // Comes after the removal and before current_entity is set, so the shortest slice is taken
        // from the waiting entities alone.
        if (first) fair_protect_slice(cfs, se);
    }
    // Time spent waiting must not be charged as running.
    se->exec_start = rq->clock_task;
    WARN_ON_ONCE(cfs->current_entity);
    cfs->current_entity = se;
    se->sum_exec_at_pick = se->sum_exec_runtime;
    if (task_on_rq_queued(p)) list_move(&se->task_list_link, &rq->fair_tasks);
    if (first) WARN_ON_ONCE(se->dequeue_delayed);
}

void fair_put_prev_task(run_queue* rq, task_struct* p, task_struct*) {
    cfs_rq* cfs = cfs_of(rq);
    fair_entity* se = &p->se;
    if (se->queued) {
        // The last charge comes before the insertion, because vruntime and deadline feed the sum
        // and the tree order. It needs current_entity, which is therefore cleared at the end.
        fair_update_curr(rq);
        if (se->queued) {
            fair_tree_insert(cfs, se);
            fair_load_refresh(rq, se);
        }
    }
    WARN_ON_ONCE(cfs->current_entity != se);
    cfs->current_entity = nullptr;
}

// ---- wake-up preemption ----

void fair_wakeup_preempt(run_queue* rq, task_struct* p, int wake_flags) {
    cfs_rq* cfs = cfs_of(rq);
    task_struct* curr = rq->curr;
    // Nothing to decide for another class, for the running task itself, or when a reschedule is
    // already pending.
    if (p->sched_class != fair_sched_class || p == curr || test_tsk_thread_flag(curr, TIF_NEED_RESCHED)) return;
    fair_entity* cse = &curr->se;
    bool is_short = false;
    // An idle-policy task gives way to any other policy without comparing deadlines.
    if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE) goto preempt;
    if (p->policy != SCHED_NORMAL) return;
    if (curr->sched_class != fair_sched_class) return;
    fair_update_curr(rq);
    // A shorter slice lets the woken task compete even against a protected runner: the pick below
    // then runs without protection or buddy.
    if (p->se.slice < cse->slice) {
        is_short = true;
    } else if ((wake_flags & WF_FORK) || p->se.dequeue_delayed) {
        return;
    }
    {
        fair_entity* pick;
        for (;;) {
            pick = fair_pick_entity(cfs, !is_short);
            if (pick && pick->dequeue_delayed && cfs->nr_entities) {
                fair_dequeue_entities(rq, pick, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
                continue;
            }
            break;
        }
        if (pick != &p->se) {
            u64 until = cse->vruntime + fair_scale_delta(fair_min_slice(cfs), &cse->load);
            // The woken task lost, but its slice may be the shortest now, so the runner's
            // protection is shortened to match. It is never extended here.
            if ((s64)(until - cse->protect_until) < 0) cse->protect_until = until;
            return;
        }
    }
preempt:
    if (is_short || curr->policy == SCHED_IDLE) {
        // Without this the next pick would still find the runner protected and keep it.
        if ((s64)(cse->protect_until - cse->vruntime) > 0) cse->protect_until = cse->vruntime;
        if (cfs->next_buddy == cse) cfs->next_buddy = nullptr;
    }
    if (is_idle_task(curr))
        sched_resched_now(rq);
    else
        sched_resched_lazy(rq);
}

// ---- yield ----

static void fair_set_next_buddy(cfs_rq* cfs, fair_entity* se) {
    if (WARN_ON_ONCE(!se->queued)) return;
    // Idle-policy tasks get no hint, so they cannot be favoured over ordinary ones.
    if (task_of(se)->policy == SCHED_IDLE) return;
    cfs->next_buddy = se;
}

static __noinline void fair_yield_among_others(run_queue* rq) {
    cfs_rq* cfs = cfs_of(rq);
    fair_entity* se = &rq->curr->se;
    if (cfs->next_buddy == se) cfs->next_buddy = nullptr;
    sched_update_clock(rq);
    // Charged first, so that the eligibility test sees the time used up to now.
    fair_update_curr(rq);
    rq->clock_flags |= RQCF_REQ_SKIP;
    if (fair_entity_eligible(cfs, se)) {
        // Gives up the rest of the request: at weight 1024, vruntime 1000 with deadline 701000
        // becomes 701000 with deadline 1401000. A task already ahead of the average is left as it
        // is, so repeated yields do not push it away without limit.
        se->vruntime = se->deadline;
        fair_update_deadline(cfs, se);
    }
}

// A task alone on the queue yields to no one.
void fair_yield(run_queue* rq) {
    if (rq->nr_running != 1) fair_yield_among_others(rq);
}

bool fair_yield_to(run_queue* rq, task_struct* p) {
    if (!p->se.queued) return false;
    // Set before the yield, so that the next pick can choose p if it is eligible.
    fair_set_next_buddy(cfs_of(rq), &p->se);
    fair_yield(rq);
    return true;
}

// ---- reweight ----

void fair_reweight_task(run_queue* rq, task_struct* p, const load_weight* lw) {
    // Changes the weight while keeping lag times weight constant, which leaves the queue's average
    // where it was. Lag 1000 at weight 1024 becomes 500 at 2048.
    cfs_rq* cfs = cfs_of(rq);
    fair_entity* se = &p->se;
    bool running = cfs->current_entity == se;
    u64 avruntime = 0;
    bool rel_protect = false;
    if (se->queued) {
        fair_update_curr(rq);
        avruntime = fair_avg_vruntime(cfs);
        se->virt_lag = fair_lag_limit_clamp(cfs, se, (s64)(avruntime - se->vruntime));
        // Measured from the average here, not from vruntime, so that the distance can be scaled
        // and added back to the same point below.
        se->deadline -= avruntime;
        se->deadline_relative = 1;
        if (running && (s64)(se->vruntime - se->protect_until) < 0) {
            se->protect_until -= avruntime;
            rel_protect = true;
        }
        cfs->nr_entities--;
        // Removed under the old weight; the sums would otherwise lose a different amount than they
        // gained.
        if (!running) fair_tree_remove(cfs, se);
        update_load_sub(&cfs->load, se->load.weight);
    }
    fair_load_dequeue(cfs, se);
    u32 old = se->load.weight;
    // Equal weights need no scaling, and a weight of 0 must not reach the divisions.
    if (old != lw->weight && lw->weight) {
        se->virt_lag = se->virt_lag * (s64)old / (s64)lw->weight;
        // Also applies to an entity off the queue whose dequeue left a relative deadline. The
        // signed arithmetic keeps a deadline behind the average negative.
        if (se->deadline_relative) se->deadline = (u64)((s64)se->deadline * (s64)old / (s64)lw->weight);
        if (rel_protect) se->protect_until = (u64)((s64)se->protect_until * (s64)old / (s64)lw->weight);
    }
    se->load = *lw;
    se->avg.load_avg = (unsigned long)div64_u64((u64)se->load.weight * se->avg.load_sum, 46718 + se->avg.period_contrib);
    fair_load_enqueue(cfs, se);
    if (se->queued) {
        if (rel_protect) se->protect_until += avruntime;
        se->deadline += avruntime;
        se->deadline_relative = 0;
        // The average did not move, so the scaled lag is used directly, without the enlargement
        // fair_place_entity needs.
        se->vruntime = avruntime - se->virt_lag;
        update_load_add(&cfs->load, se->load.weight);
        if (!running) fair_tree_insert(cfs, se);
        cfs->nr_entities++;
    }
}

// ---- tick and hooks ----

void fair_task_tick(run_queue* rq, task_struct* curr, int) {
    fair_update_curr(rq);
    fair_load_refresh(rq, &curr->se);
}

void fair_prio_changed(run_queue* rq, task_struct* p, s64 oldprio) {
    // A task that is not queued, has the same priority or is alone on the queue changes no
    // decision.
    if (!task_on_rq_queued(p) || p->prio == oldprio || rq->cfs.nr_entities <= 1) return;
    if (task_current(rq, p)) {
        // A larger number means lower priority, so the running task may now have to give way.
        if (p->prio > oldprio) sched_resched_now(rq);
    } else {
        sched_check_wakeup_preempt(rq, p, 0);
    }
}

void fair_switched_to(run_queue* rq, task_struct* p) {
    WARN_ON_ONCE(p->se.dequeue_delayed);
    fair_load_update(rq, &p->se, LT_UPDATE_TG | LT_DO_ATTACH);
    if (!task_on_rq_queued(p)) return;
    if (task_current(rq, p))
        sched_resched_now(rq);
    else
        sched_check_wakeup_preempt(rq, p, 0);
}

void fair_switching_from(run_queue* rq, task_struct* p) {
    // A delayed sleeper is known to this class alone, so its dequeue is completed before the task
    // leaves.
    if (p->se.dequeue_delayed) sched_dequeue(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);
}
void fair_switched_from(run_queue* rq, task_struct* p) {
    // A zero time means that the load is not attached, so there is nothing to detach.
    if (p->se.avg.last_update_time) fair_load_update(rq, &p->se, LT_UPDATE_TG | LT_DO_DETACH);
}

void fair_task_dead(task_struct* p) {
    if (!p->se.dequeue_delayed) {
        fair_load_remove(task_rq(p), &p->se);
        return;
    }
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    // Tested again under the lock, because a pick may have completed the dequeue since the first
    // look.
    if (p->se.dequeue_delayed) {
        sched_update_clock(rq);
        sched_dequeue(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
    }
    sched_task_rq_unlock(rq, p, &rf);
    fair_load_remove(rq, &p->se);
}

void fair_migrate_task(task_struct* p, int) {
    // A queued task in migration had its load detached by its dequeue, so this covers the others.
    // The zero time then marks the load as not attached.
    if (!task_on_rq_migrating(p)) fair_load_remove(task_rq(p), &p->se);
    p->se.avg.last_update_time = 0;
}
// The largest capacity among the processors a task may use.  Capacities
// differ only on asymmetric machines; with one processor there is no such
// list and the task keeps the full capacity it was given at creation.
static void fair_set_max_capacity(task_struct*) {}

void fair_task_fork(task_struct* p) { fair_set_max_capacity(p); }
// There is one processor, so the choice is always 0.
int fair_select_cpu(task_struct*, int, int) { return 0; }
void fair_set_cpus_allowed(task_struct* p, affinity_request* req) {
    sched_set_allowed_cpus_common(p, req);
    fair_set_max_capacity(p);
}
void fair_rq_online(run_queue*) { sysctl_sched_base_slice = normalized_sysctl_sched_base_slice; }
void fair_rq_offline(run_queue*) { sysctl_sched_base_slice = normalized_sysctl_sched_base_slice; }

unsigned int fair_rr_interval(run_queue* rq, task_struct* p) {
    if (!rq->cfs.load.weight) return 0;
    // Whole milliseconds, rounded down: 3000000 gives 3 and the default 700000 gives 0.
    return (u32)p->se.slice / 1000000;
}

void fair_init_entity_load(fair_entity* se) {
    se->avg = sched_avg{};
    // A new entity counts with its full weight at once instead of building up from 0.
    se->avg.load_avg = se->load.weight;
}
void fair_post_init_util(task_struct* p) {
    run_queue* rq = task_rq(p);
    cfs_rq* cfs = &rq->cfs;
    sched_avg* sa = &p->se.avg;
    if (p->sched_class != fair_sched_class) {
        sa->last_update_time = rq->clock_load - rq->lost_idle_time;
        return;
    }
    // At most half of the spare capacity: a queue at 424 leaves 600, so the cap is 300. With a
    // queue load of 2047 and task weight 1024, the share is 424 * 1024 / 2048 = 212, below the
    // cap. A queue above 1024 gives a negative cap and the task stays at 0.
    long cap = (long)(1024 - cfs->avg.util_avg) / 2;
    if (cap > 0) {
        if (cfs->avg.util_avg) {
            // The added 1 keeps the divisor from being 0.
            u64 u = (u64)cfs->avg.util_avg * p->se.load.weight / (cfs->avg.load_avg + 1);
            sa->util_avg = u > (u64)cap ? (unsigned long)cap : (unsigned long)u;
        } else {
            sa->util_avg = (unsigned long)cap;
        }
    }
    sa->runnable_avg = sa->util_avg;
}

void fair_init_cfs_rq(cfs_rq* cfs) {
    cfs->timeline = RB_ROOT_CACHED;
    // Starts 2^20 below the wrap of u64, so virtual time passes through 0 early. Code that orders
    // virtual times has to use the signed difference.
    cfs->zero_vruntime = 0xFFFFFFFFFFF00000ull;
}

// The null lock state is fine here, as fair_pick_task does not use that argument.
static task_struct* fair_deadline_server_pick(dl_entity* dl) { return fair_pick_task(dl->server_rq, nullptr); }
void fair_deadline_server_init(run_queue* rq) {
    deadline_server_setup(&rq->fair_deadline_server, rq, fair_deadline_server_pick);
}

void fair_print_stats(run_queue* rq) {
    cfs_rq* cfs = &rq->cfs;
    printk(KERN_CONT "\ncfs_rq[%d]:\n", rq->cpu);
    printk(KERN_CONT "  .%-30s: %u\n", "nr_queued", cfs->nr_entities);
    // nr_queued 5 with 3 runnable means that two delayed sleepers are still in the queue.
    printk(KERN_CONT "  .%-30s: %u\n", "h_nr_runnable", cfs->h_nr_runnable);
    printk(KERN_CONT "  .%-30s: %u\n", "h_nr_queued", cfs->h_nr_queued);
    printk(KERN_CONT "  .%-30s: %u\n", "h_nr_idle", cfs->h_nr_idle);
    printk(KERN_CONT "  .%-30s: %lu\n", "load", (unsigned long)cfs->load.weight);
}

void fair_setparam(task_struct* p, const sched_attributes* attr) {
    p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    if (attr->sched_runtime) {
        // Marks the slice as the user's, which stops placement and renewal from replacing it with
        // the base slice. A request of 50000 is raised to 100000, and 1000000000 is cut to
        // 100000000.
        p->se.slice_from_user = 1;
        u64 s = attr->sched_runtime;
        p->se.slice = s < kSliceMin ? kSliceMin : s > kSliceMax ? kSliceMax : s;
    } else {
        p->se.slice_from_user = 0;
        p->se.slice = sysctl_sched_base_slice;
    }
}

// ---- balancing configuration and group capacities ----

unsigned long max_load_balance_interval = 100;

// A CPU's capacity for fair work is what the real-time and deadline classes
// leave of it; they keep no utilisation signal here, so all of it.
static unsigned long fair_cpu_capacity(int cpu) {
    unsigned long used = 0;
    (void)cpu;
    // The result is at least 1, so code may divide by a capacity.
    return used >= 1024 ? 1 : 1024 - used;
}

void fair_update_group_capacity(balance_domain* sd, int cpu) {
    balance_group* g = sd->groups;
    unsigned long interval = sd->balance_interval;
    // Keeps the next update 1 to 100 jiffies away.
    if (interval < 1) interval = 1;
    if (interval > max_load_balance_interval) interval = max_load_balance_interval;
    g->next_update = jiffies + interval;
    // The lowest domain has no child groups to add up, so its capacity comes from the processor
    // itself.
    if (!sd->child) {
        unsigned long c = fair_cpu_capacity(cpu);
        cpu_rq(cpu)->cpu_capacity = c;
        g->capacity = g->min_capacity = g->max_capacity = c;
        return;
    }
    // Neutral starting values: the first child group replaces both lo and hi.
    unsigned long sum = 0, lo = ~0ul, hi = 0;
    const balance_group* cg = sd->child->groups;
    // The child's groups form a ring, so the walk ends on returning to the first. Their capacities
    // must already be current; two groups of 1024 give a sum of 2048 with minimum and maximum
    // 1024.
    do {
        sum += cg->capacity;
        if (cg->min_capacity < lo) lo = cg->min_capacity;
        if (cg->max_capacity > hi) hi = cg->max_capacity;
        cg = cg->next;
    } while (cg != sd->child->groups);
    g->capacity = sum;
    g->min_capacity = lo;
    g->max_capacity = hi;
}
