// Load tracking: geometric series of the time an entity or a queue was
// loaded, runnable and running, in periods of 1024 us that decay by half
// every 32 periods.
#include "sched.h"

#include <asm/barrier.h>
#include <orvex/math64.h>

// Each sched_avg holds decaying sums of past time and the averages derived from them. An update
// turns the nanoseconds since last_update_time into units of 1024 ns and adds them in place while
// the current period lasts. Crossing a period decays the old sums first and returns true, which
// tells the caller to renew the averages. Attaching aligns an entity with its queue's clock and
// position in the period, so its share can be added to and taken from the queue's sums. Load
// removed without a queue update waits in cfs->removed for the next one.
#define LOAD_AVG_PERIOD 32
#define LOAD_AVG_MAX 47742
// Averages divide by this plus period_contrib, the largest sum reachable at that point of the
// period: 46718 at its start, 47741 at contribution 1023. Constant load thus gives a steady
// average instead of one that swings within each period.
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024)

namespace {
// Newton's iteration from a start at or above the root: for 0.5 it goes 1, 0.75, 0.7083. The
// results are compile-time constants, so no floating point runs in the kernel.
constexpr double const_sqrt(double x) {
    double r = x > 1 ? x : 1;
    for (int i = 0; i < 60; i++) r = 0.5 * (r + x / r);
    return r;
}
// y with y^32 = 1/2: the fifth square root of one half.
constexpr double kY = const_sqrt(const_sqrt(const_sqrt(const_sqrt(const_sqrt(0.5)))));
struct decay_table {
    u32 v[LOAD_AVG_PERIOD];
    constexpr decay_table() : v() {
        double f = 4294967296.0;
        for (int i = 0; i < LOAD_AVG_PERIOD; i++) {
            // Entry i is y^i times 2^32, rounded down, but 2^32 itself does not fit, so entry 0 is
            // one less. Decaying 1024 over 32 periods therefore gives 511: the shift makes 512,
            // and the multiplication by entry 0 rounds down.
            double x = f > 4294967295.0 ? 4294967295.0 : f;
            v[i] = (u32)x;
            f *= kY;
        }
    }
};
constexpr decay_table decay_inv;
}  // namespace

u64 load_track_decay(u64 val, u64 n) {
    // Tested before the cut to 32 bits, so that a huge n cannot wrap to a small one. It also
    // bounds the shift below at 2016 / 32 = 63; a shift by 64 would be undefined.
    if (n > LOAD_AVG_PERIOD * 63) return 0;
    unsigned int local_n = (unsigned)n;
    if (local_n >= LOAD_AVG_PERIOD) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    // 64 x 32 >> 32.
    u64 lo = (val & 0xffffffffu) * decay_inv.v[local_n];
    // The full product needs 96 bits, so the halves are multiplied apart. The high half is already
    // worth 2^32 times its value, which cancels the table's scale; only the low product is
    // shifted.
    u64 hi = (val >> 32) * decay_inv.v[local_n];
    return hi + (lo >> 32);
}

// The time has three parts: d1, the end of the old period, decayed by all periods; the full
// periods between, as the whole series less its decayed tail and less the current 1024; and d3,
// undecayed. For one period the middle part is 47742 - 46718 - 1024 = 0. periods must be at least
// 1, or the middle part wraps below zero.
u32 load_track_accumulate(u64 periods, u32 d1, u32 d3) {
    u32 c1 = (u32)load_track_decay(d1, periods);
    u32 c2 = LOAD_AVG_MAX - (u32)load_track_decay(LOAD_AVG_MAX, periods) - 1024;
    return c1 + c2 + d3;
}

// delta is in units of 1024 ns. The runnable and running sums carry an extra factor of 1024, so
// one task that always runs nears a util_avg of 1024. From period_contrib 1000, 50 units cross one
// period with d1 = 24 and d3 = 26, contributing 23 + 0 + 26 = 49.
static bool accumulate_sum(u64 delta, sched_avg* sa, unsigned long load, unsigned long runnable, int running) {
    u32 contrib = (u32)delta;
    delta += sa->period_contrib;
    u64 periods = delta / 1024;
    if (periods) {
        sa->load_sum = load_track_decay(sa->load_sum, periods);
        sa->runnable_sum = load_track_decay(sa->runnable_sum, periods);
        sa->util_sum = (u32)load_track_decay(sa->util_sum, periods);
        delta %= 1024;
        if (load) contrib = load_track_accumulate(periods, 1024 - sa->period_contrib, (u32)delta);
    }
    sa->period_contrib = (u32)delta;
    if (load) sa->load_sum += (u64)load * contrib;
    if (runnable) sa->runnable_sum += (u64)runnable * contrib * 1024;
    if (running) sa->util_sum += contrib * 1024;
    return periods;
}

static __noinline bool update_load_sum_slow(u64 now, sched_avg* sa, unsigned long load,
                                                           unsigned long runnable, int running);

// Updates come several to a clock reading; those less than a unit after
// the last change nothing and end here without a call.  Most of the rest
// come microseconds apart and end inside the current period, where the
// sums only grow (accumulate_sum with no period passed): that too stays
// inline, and the decay is left to the call.
static __always_inline bool update_load_sum(u64 now, sched_avg* sa, unsigned long load, unsigned long runnable,
                                            int running) {
    // The subtraction is unsigned: a clock that went backwards gives a huge delta, misses both
    // ranges and reaches the slow path, which only resets the time.
    u64 delta = now - sa->last_update_time;
    if (delta < 1024) return false;
    if (delta < (1024u << 10)) {
        u32 units = (u32)delta >> 10;
        u32 contrib = sa->period_contrib + units;
        if (contrib < 1024) {
            // Only whole units are used up. Of 2500 ns, 2 units or 2048 ns are taken, and the
            // other 452 ns count in the next update.
            sa->last_update_time += units << 10;
            sa->period_contrib = contrib;
            if (load) {
                sa->load_sum += (u64)load * units;
                if (runnable) sa->runnable_sum += (u64)runnable * units * 1024;
                if (running) sa->util_sum += units * 1024;
            }
            return false;
        }
    }
    return update_load_sum_slow(now, sa, load, runnable, running);
}

static bool update_load_sum_slow(u64 now, sched_avg* sa, unsigned long load, unsigned long runnable, int running) {
    s64 delta = (s64)(now - sa->last_update_time);
    if (delta < 0) {
        sa->last_update_time = now;
        return false;
    }
    delta >>= 10;
    if (!delta) return false;
    sa->last_update_time += (u64)delta << 10;
    // accumulate_sum computes the decayed contribution only when load is set, so without load the
    // other two must not be added either.
    if (!load) runnable = running = 0;
    return accumulate_sum((u64)delta, sa, load, runnable, running);
}

// An entity's load_sum is bare time, so its weight is passed as load; a queue's sum is weighted
// already, and it passes 1. Weight 1024 with load_sum 23359 at period_contrib 0 gives 1024 * 23359
// / 46718 = 512.
static void update_load_avg_values(sched_avg* sa, unsigned long load) {
    u32 divider = PELT_MIN_DIVIDER + sa->period_contrib;
    sa->load_avg = (unsigned long)div64_u64((u64)load * sa->load_sum, divider);
    sa->runnable_avg = (unsigned long)div64_u64(sa->runnable_sum, divider);
    sa->util_avg = sa->util_sum / divider;
}

static u64 fair_clock(run_queue* rq) { return rq->clock_load - rq->lost_idle_time; }

static __noinline void entity_averages_renew(fair_entity* se) {
    update_load_avg_values(&se->avg, se->load.weight);
    // Bit 31 marks an estimate that has already taken in the present util_avg. A renewed average
    // clears it, and fair_load_update may then estimate again.
    se->avg.util_est &= ~0x80000000u;
}

// Inline in fair_load_update, which every enqueue, dequeue and pick runs.
static __always_inline bool entity_update(u64 now, cfs_rq* cfs, fair_entity* se) {
    if (!update_load_sum(now, &se->avg, se->queued ? 1 : 0, se->queued && !se->dequeue_delayed ? 1 : 0,
                         cfs->current_entity == se))
        return false;
    entity_averages_renew(se);
    return true;
}

static __always_inline bool queue_update(u64 now, cfs_rq* cfs) {
    bool changed =
        update_load_sum(now, &cfs->avg, cfs->load.weight, cfs->h_nr_runnable, cfs->current_entity != nullptr);
    if (changed) update_load_avg_values(&cfs->avg, 1);
    // The time must become visible before its copy, since queue_last_update_time reads them in the
    // opposite order. The copy is written even when no average changed, because the time may have
    // advanced within the period.
    smp_wmb();
    WRITE_ONCE(cfs->last_update_time_copy, cfs->avg.last_update_time);
    return changed;
}

bool load_track_update_entity(u64 now, cfs_rq* cfs, fair_entity* se) { return entity_update(now, cfs, se); }
bool load_track_update_queue(u64 now, cfs_rq* cfs) { return queue_update(now, cfs); }

bool load_track_update_run_queue(u64 now, sched_avg* sa, int running) {
    if (!update_load_sum(now, sa, running, running, running)) return false;
    update_load_avg_values(sa, 1);
    return true;
}
bool load_track_update_deadline(u64 now, sched_avg* sa, int running) {
    return load_track_update_run_queue(now, sa, running);
}

// Stops at 0, because queue and entity round separately and the queue may hold slightly less than
// is taken away.
static void sub_clamped(unsigned long* v, unsigned long d) { *v = *v > d ? *v - d : 0; }
static void sub_clamped64(u64* v, u64 d) { *v = *v > d ? *v - d : 0; }

void fair_load_enqueue(cfs_rq* cfs, fair_entity* se) {
    cfs->avg.load_avg += se->avg.load_avg;
    cfs->avg.load_sum += (u64)se->load.weight * se->avg.load_sum;
}
void fair_load_dequeue(cfs_rq* cfs, fair_entity* se) {
    sub_clamped(&cfs->avg.load_avg, se->avg.load_avg);
    sub_clamped64(&cfs->avg.load_sum, (u64)se->load.weight * se->avg.load_sum);
    // Rounding may leave the sum too small for the remaining load_avg, so it is raised to the
    // least matching sum: 93436 for a load_avg of 2.
    if (cfs->avg.load_sum < (u64)cfs->avg.load_avg * PELT_MIN_DIVIDER)
        cfs->avg.load_sum = (u64)cfs->avg.load_avg * PELT_MIN_DIVIDER;
}

// The entity takes over the queue's time and period position, then its sums are rebuilt from its
// averages with the queue's divider. This must precede fair_load_enqueue, which reads the new
// load_sum.
void fair_load_attach(cfs_rq* cfs, fair_entity* se) {
    u32 divider = PELT_MIN_DIVIDER + cfs->avg.period_contrib;
    se->avg.last_update_time = cfs->avg.last_update_time;
    se->avg.period_contrib = cfs->avg.period_contrib;
    se->avg.util_sum = (u32)(se->avg.util_avg * divider);
    se->avg.runnable_sum = (u64)se->avg.runnable_avg * divider;
    u64 ls = (u64)se->avg.load_avg * divider;
    // Undoes the weighting of update_load_avg_values: load_avg 512 with weight 1024 and divider
    // 46718 gives back 23359. A quotient that would not exceed 1 becomes 1, so load_sum is never 0
    // here.
    se->avg.load_sum = se->load.weight < ls ? div64_u64(ls, se->load.weight) : 1;
    fair_load_enqueue(cfs, se);
    cfs->avg.util_avg += se->avg.util_avg;
    cfs->avg.util_sum += se->avg.util_sum;
    cfs->avg.runnable_avg += se->avg.runnable_avg;
    cfs->avg.runnable_sum += se->avg.runnable_sum;
}

void fair_load_detach(cfs_rq* cfs, fair_entity* se) {
    fair_load_dequeue(cfs, se);
    sub_clamped(&cfs->avg.util_avg, se->avg.util_avg);
    cfs->avg.util_sum = cfs->avg.util_sum > se->avg.util_sum ? cfs->avg.util_sum - se->avg.util_sum : 0;
    sub_clamped(&cfs->avg.runnable_avg, se->avg.runnable_avg);
    sub_clamped64(&cfs->avg.runnable_sum, se->avg.runnable_sum);
}

// Only averages were parked, so the matching sums are computed as average times divider. This runs
// before the queue is aged, while the divider still fits the queue's present sums.
static __noinline void queue_take_removed(cfs_rq* cfs) {
    u32 divider = PELT_MIN_DIVIDER + cfs->avg.period_contrib;
    unsigned long r = cfs->removed.load_avg, u = cfs->removed.util_avg, ru = cfs->removed.runnable_avg;
    cfs->removed = cfs_removed{};
    sub_clamped(&cfs->avg.load_avg, r);
    sub_clamped64(&cfs->avg.load_sum, (u64)r * divider);
    sub_clamped(&cfs->avg.util_avg, u);
    cfs->avg.util_sum = cfs->avg.util_sum > u * divider ? cfs->avg.util_sum - (u32)(u * divider) : 0;
    sub_clamped(&cfs->avg.runnable_avg, ru);
    sub_clamped64(&cfs->avg.runnable_sum, (u64)ru * divider);
}

static __always_inline void queue_load_update(u64 now, cfs_rq* cfs) {
    if (cfs->removed.nr) queue_take_removed(cfs);
    queue_update(now, cfs);
}

// The queue's last update time read without the run-queue lock: an update
// that comes in between leaves the two values apart, and the read repeats.
static u64 queue_last_update_time(const cfs_rq* cfs) {
    u64 copy, t;
    do {
        copy = READ_ONCE(cfs->last_update_time_copy);
        smp_rmb();
        t = READ_ONCE(cfs->avg.last_update_time);
    } while (t != copy);
    return t;
}

void fair_queue_load_update(u64 now, cfs_rq* cfs) { queue_load_update(now, cfs); }

#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4
#define DO_DETACH 0x8
#define UPDATE_EST 0x10

// Entity and queue are brought to the same clock reading before load moves between them. A
// last_update_time of 0 marks an entity not yet attached: it is not aged, and DO_ATTACH gives it
// the queue's time.
void fair_load_update(run_queue* rq, fair_entity* se, int flags) {
    cfs_rq* cfs = &rq->cfs;
    u64 now = fair_clock(rq);
    if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD)) entity_update(now, cfs, se);
    queue_load_update(now, cfs);
    if (!se->avg.last_update_time && (flags & DO_ATTACH))
        fair_load_attach(cfs, se);
    else if (flags & DO_DETACH)
        fair_load_detach(cfs, se);
    if ((flags & UPDATE_EST) && !(se->avg.util_est & 0x80000000u)) {
        unsigned long u = se->avg.util_avg, est = se->avg.util_est;
        // The estimate rises at once but falls by a quarter of the gap: from 400 with a util_avg
        // of 200 it goes to 350. It stays put when the gap is under 10, or when runnable_avg
        // exceeds util_avg by more than 10, since the task then waited for the CPU.
        if (u >= est)
            est = u;
        else if (est - u < 10 || u + 10 < se->avg.runnable_avg)
            ;
        else
            est = (u + 3 * est) / 4;
        se->avg.util_est = (unsigned)est | 0x80000000u;
    }
}

void fair_load_remove(run_queue* rq, fair_entity* se) {
    update_load_sum(queue_last_update_time(&rq->cfs), &se->avg, 0, 0, 0);
    // The four counters change with interrupts off, so that an interrupt cannot find them half
    // updated. The queue's own averages stay as they are until queue_take_removed subtracts these
    // amounts.
    unsigned long f = arch_local_irq_save();
    rq->cfs.removed.nr++;
    rq->cfs.removed.load_avg += se->avg.load_avg;
    rq->cfs.removed.util_avg += se->avg.util_avg;
    rq->cfs.removed.runnable_avg += se->avg.runnable_avg;
    arch_local_irq_restore(f);
}

unsigned long fair_cpu_util(int, task_struct*, int, int) {
    unsigned long u = runqueue.cfs.avg.util_avg;
    unsigned long est = runqueue.cfs.avg.util_est;
    if (est > u) u = est;
    return u < 1024 ? u : 1024;
}
