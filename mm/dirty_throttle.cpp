// Dirty limits and throttling: tasks that dirty page-cache pages of a
// device that writes back pay for them with pauses sized so that the
// dirtying rate follows the device's write bandwidth and the dirty pages
// settle between the background and hard thresholds.
#include <orvex/backing-dev.h>
#include <orvex/bitops.h>
#include <orvex/flex_proportions.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>
#include <orvex/writeback.h>

#include "mm_internal.h"

// Decides when a task that dirties page-cache pages must pause, and for how long. The accounting
// hooks charge pages to the device, the task and the processor; once a budget is used up,
// balance_dirty_pages_ratelimited_flags hands over to dirty_throttle_task. That takes a fresh
// dirty_limit_sample, compares it with the global and device thresholds, and turns the device's
// rate limit and a position ratio into a pause and the next budget. Completed write-out feeds back
// through the bandwidth estimate and through the fractions that split the global threshold among
// devices. global_domain is shared by all of this and must be set up by dirty_throttle_init first.
#define RATIO_FULL 1000000ul  // 100 % in ratio units
#define BANDWIDTH_INTERVAL 200ul
// Ratios of rates are fixed point with 10 fraction bits: 1024 stands for 1.0.
#define RATELIMIT_CALC_SHIFT 10
#define MAX_PAUSE 200l
#define DIRTY_POLL_THRESH 32
#define VM_COMPLETIONS_PERIOD_LEN 3000ul
#define DIRTY_SCOPE 8
// Window, in jiffies, over which the write bandwidth is smoothed.
#define WRITEBACK_PERIOD 4096ul

int vm_dirty_ratio = 20;
int dirty_background_ratio = 10;
// A nonzero byte value takes precedence over the matching ratio; the sysctl handlers clear
// whichever of the pair was not written.
unsigned long vm_dirty_bytes;
unsigned long dirty_background_bytes;
int laptop_mode;

// The smoothed global limit and the clock of the write-out fractions.
struct dirty_domain {
    // Rises to the threshold at once but sinks slowly, see global_limit_follow.
    unsigned long dirty_limit;
    unsigned long dirty_limit_tstamp;
    flex_prop_global completions;
    // When the current period ends, in jiffies. Zero means the clock is stopped, so a computed
    // time of zero is stored as 1.
    unsigned long period_time;
    wheel_timer period_timer;
};
static dirty_domain global_domain;

// Pages a processor may dirty before some task on it is checked, whatever that task's own budget
// says.
static unsigned long ratelimit_pages = 32;
static int bdp_ratelimits;          // this processor's pages since the last check
int dirty_throttle_leaks;           // pages dirtied by tasks that exited before paying
// Sum of the devices' min_ratio, changed under bdi_ratio_lock and kept below RATIO_FULL, so that
// device_dirty_share always has a part left to divide.
static unsigned long bdi_min_ratio_sum;
static DEFINE_SPINLOCK(bdi_ratio_lock);

// One look at the counters and what follows from it. Later fields depend on earlier ones: dirty
// and the two thresholds must be set before the device limits, and those before pos_ratio.
struct dirty_limit_sample {
    bdi_wb* wb;
    flex_prop_local* wb_completions;
    unsigned long avail;
    unsigned long dirty;
    unsigned long thresh;
    unsigned long bg_thresh;
    unsigned long wb_dirty;
    unsigned long wb_thresh;
    unsigned long wb_bg_thresh;
    unsigned long pos_ratio;
    bool freerun;
    bool dirty_exceeded;
};

static int ilog2(unsigned long x) { return x ? (int)__fls(x) : 0; }

static bool rt_or_dl_task(const task_struct* t) { return t && t->prio < 100; }

// ---- thresholds ----

unsigned long dirtyable_memory_pages() {
    unsigned long free = global_zone_page_state(NR_FREE_PAGES);
    // Reserved pages do not count; the min keeps the subtraction from wrapping when free memory is
    // below the reserve.
    free -= min(free, totalreserve_pages);
    // The extra page keeps the result above zero, which node_dirty_within_limit needs for its
    // division.
    return free + global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE) + 1;
}

void dirty_thresholds_compute(dirty_limit_sample* s) {
    unsigned long avail = s->avail, thresh, bg;
    // With 4096-byte pages, 100000 available pages and a ratio of 20, 20 * 4096 / 100 = 819 and
    // 100000 * 819 / 4096 gives 19995 pages.
    thresh = vm_dirty_bytes ? DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE)
                            : avail * ((unsigned long)vm_dirty_ratio * PAGE_SIZE / 100) / PAGE_SIZE;
    bg = dirty_background_bytes ? DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE)
                                : avail * ((unsigned long)dirty_background_ratio * PAGE_SIZE / 100) / PAGE_SIZE;
    // Real-time and deadline tasks get a quarter more plus 1/32 of the smoothed limit, so they are
    // throttled later than others.
    if (rt_or_dl_task(current)) {
        bg += bg / 4 + global_domain.dirty_limit / 32;
        thresh += thresh / 4 + global_domain.dirty_limit / 32;
    }
    // Keeps the background threshold below the hard one, whatever mix of ratios and bytes was set;
    // only a hard threshold of 0 makes them equal.
    if (bg >= thresh) bg = thresh / 2;
    s->thresh = thresh;
    s->bg_thresh = bg;
}

void dirty_global_limits(unsigned long* background, unsigned long* dirty) {
    dirty_limit_sample s{};
    s.avail = dirtyable_memory_pages();
    dirty_thresholds_compute(&s);
    *background = s.bg_thresh;
    *dirty = s.thresh;
}

// A counter that is briefly negative reads as 0 instead of turning into a huge unsigned number.
static unsigned long wb_stat(const bdi_wb* wb, int item) { return (unsigned long)max(wb->wb_stat[item], 0l); }

// The device's part of thresh: its fraction of recent write-out, plus its guaranteed minimum,
// capped by its maximum. s->dirty must be set. With thresh 1000, dirty 200, no minimums and half
// the write-out, the share is 500. An idle device has a fraction of 0 but still gets the floor of
// 800 / 8 = 100, so it can start; under a strict limit the floor is 800 / 100 = 8.
unsigned long device_dirty_share(dirty_limit_sample* s, unsigned long thresh) {
    backing_dev_info* bdi = s->wb->bdi;
    unsigned long numerator = 0, denominator = 1;
    flex_prop_fraction(&global_domain.completions, s->wb_completions, &numerator, &denominator);
    if (!denominator) denominator = 1;
    u64 share = (u64)thresh * (RATIO_FULL - bdi_min_ratio_sum) / RATIO_FULL;
    share = share * numerator / denominator;
    share += (u64)thresh * bdi->min_ratio / RATIO_FULL;
    if (thresh > s->dirty) {
        u64 floor = (bdi->capabilities & BDI_CAP_STRICTLIMIT) ? (thresh - s->dirty) / 100 : (thresh - s->dirty) / 8;
        share = max(share, floor);
    }
    return (unsigned long)min(share, (u64)thresh * bdi->max_ratio / RATIO_FULL);
}

void device_dirty_limits(dirty_limit_sample* s) {
    s->wb_thresh = device_dirty_share(s, s->thresh);
    // Keeps the global proportion: thresh 1000, background 500 and a device share of 200 give a
    // device background of 100.
    s->wb_bg_thresh = s->thresh ? (unsigned long)((u64)s->wb_thresh * s->bg_thresh / s->thresh) : 0;
    s->wb_dirty = wb_stat(s->wb, WB_RECLAIMABLE) + wb_stat(s->wb, WB_WRITEBACK);
}

// ---- the position ratio ----

long dirty_ratio_curve(unsigned long setpoint, unsigned long dirty, unsigned long limit) {
    // x is the distance from the setpoint as a fraction of the way to the limit, and the result is
    // 1 + x cubed: flat near the setpoint, steep towards the limit. The | 1 avoids dividing by
    // zero. For setpoint 500 and limit 1000, dirty 500 gives 1024, dirty 250 gives x = 510 and
    // 1150, and dirty 1000 gives 8.
    s64 x = (((s64)setpoint - (s64)dirty) << RATELIMIT_CALC_SHIFT) / (s64)((limit - setpoint) | 1);
    s64 r = x;
    r = (r * x) >> RATELIMIT_CALC_SHIFT;
    r = (r * x) >> RATELIMIT_CALC_SHIFT;
    r += 1 << RATELIMIT_CALC_SHIFT;
    // Far below the setpoint the cube would grow without bound, so the ratio stops at 2.0 (2048).
    return (long)clamp(r, (s64)0, (s64)2 << RATELIMIT_CALC_SHIFT);
}

// Using the slowly sinking limit means a sudden drop of the threshold does not at once put every
// task over the limit.
static unsigned long hard_dirty_limit(unsigned long thresh) { return max(thresh, global_domain.dirty_limit); }

void dirty_position_ratio(dirty_limit_sample* s) {
    bdi_wb* wb = s->wb;
    unsigned long limit = hard_dirty_limit(s->thresh);
    s->pos_ratio = 0;
    // At or over the limit the ratio stays 0, which dirty_throttle_task answers with the longest
    // pause and another round.
    if (s->dirty >= limit) return;
    unsigned long freerun = (s->thresh + s->bg_thresh) / 2;
    unsigned long setpoint = (freerun + limit) / 2;
    long r = dirty_ratio_curve(setpoint, s->dirty, limit);
    // Under a strict limit the device's own curve counts too and the lower ratio wins. A device at
    // or over its share, or one whose share is too small for a curve, keeps 0.
    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        unsigned long wb_setpoint = (s->wb_thresh + s->wb_bg_thresh) / 2;
        if (s->wb_dirty < s->wb_thresh && wb_setpoint && wb_setpoint != s->wb_thresh) {
            long wr = dirty_ratio_curve(wb_setpoint, s->wb_dirty, s->wb_thresh);
            s->pos_ratio = (unsigned long)min(r, wr);
        }
        return;
    }
    u64 pos = (u64)r;
    unsigned long t = min(s->wb_thresh, s->thresh);
    // x is the device's part of the threshold in 1/65536 units; it scales both the global setpoint
    // and the width of the device's line.
    u64 x = (u64)t * 65536 / (s->thresh | 1);
    u64 wb_setpoint = setpoint * x / 65536;
    // The ratio falls in a straight line, from about 1 at wb_setpoint to 0 at the intercept. With
    // thresh and wb_thresh 1023, setpoint 895 and bandwidth 100, span is 800 and the intercept
    // 1695; a device holding 895 pages scales the ratio by 800 / 801.
    u64 span = ((u64)(s->thresh - t) + 8 * wb->avg_write_bandwidth) * x / 65536;
    u64 intercept = wb_setpoint + span;
    // The line is cut off at a quarter, the value it has span / 4 before the intercept. This also
    // keeps the unsigned subtraction from wrapping.
    if (s->wb_dirty < intercept - span / 4)
        pos = pos * (intercept - s->wb_dirty) / (span | 1);
    else
        pos /= 4;
    // A device with little queued gets a boost so that it does not run dry: at a quarter of t the
    // ratio doubles, at a sixteenth or less it grows eightfold. The inner test also rules out
    // dividing by zero.
    if (s->wb_dirty < t / 2) {
        if (s->wb_dirty > t / 16)
            pos = pos * (t / 2) / s->wb_dirty;
        else
            pos *= 8;
    }
    s->pos_ratio = (unsigned long)pos;
}

// ---- bandwidth and rate-limit estimation ----

void dirty_ratelimit_update(dirty_limit_sample* s, unsigned long dirtied, unsigned long elapsed) {
    bdi_wb* wb = s->wb;
    unsigned long setpoint, dirty;
    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        setpoint = (s->wb_thresh + s->wb_bg_thresh) / 2;
        dirty = s->wb_dirty;
    } else {
        setpoint = ((s->thresh + s->bg_thresh) / 2 + hard_dirty_limit(s->thresh)) / 2;
        dirty = s->dirty;
    }
    // Pages per 1000 jiffies since the last update; the caller passes an elapsed time of at least
    // 1.
    unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * 1000 / elapsed;
    unsigned long rate = wb->dirty_ratelimit;
    unsigned long task_rate = (unsigned long)((u64)rate * s->pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
    unsigned long balanced = (unsigned long)min((u64)task_rate * wb->avg_write_bandwidth / (dirty_rate | 1),
                                                (u64)wb->avg_write_bandwidth);
    unsigned long step = 0, x;
    // Below the setpoint only a rise is considered, above it only a fall, and the step is the
    // distance to the nearest of three estimates. If one of them disagrees with the direction,
    // step stays 0 and the rate holds.
    if (dirty < setpoint) {
        x = min(min(wb->balanced_dirty_ratelimit, balanced), task_rate);
        if (rate < x) step = x - rate;
    } else {
        x = max(max(wb->balanced_dirty_ratelimit, balanced), task_rate);
        if (rate > x) step = rate - x;
    }
    // Small steps relative to the rate are damped away. For rate 100 and step 40, shift is 100 /
    // 81 = 1, so the step becomes 20 and then 27 / 8 = 3. A step of 1 gives shift 33 and is
    // dropped.
    unsigned long shift = rate / (2 * step + 1);
    step = shift < 32 ? step >> shift : 0;
    step = (step + 7) / 8;
    if (rate < balanced)
        rate += step;
    else
        rate -= step;
    wb->dirty_ratelimit = max(rate, 1ul);
    wb->balanced_dirty_ratelimit = balanced;
}

static void global_limit_follow(dirty_limit_sample* s, unsigned long now) {
    if (time_before(now, global_domain.dirty_limit_tstamp + BANDWIDTH_INTERVAL)) return;
    unsigned long limit = global_domain.dirty_limit;
    // A higher threshold is taken over at once. A lower one is approached by 1/32 of the gap per
    // interval, and never below the pages now dirty: from 3200 towards 1600 the first cut is 50. A
    // gap under 32 pages stays.
    if (limit < s->thresh) {
        limit = s->thresh;
    } else {
        unsigned long target = max(s->thresh, s->dirty);
        if (limit > target) limit -= (limit - target) / 32;
    }
    global_domain.dirty_limit = limit;
    global_domain.dirty_limit_tstamp = now;
}

void writeback_bandwidth_update(dirty_limit_sample* s, bool update_ratelimit) {
    bdi_wb* wb = s->wb;
    unsigned long now = jiffies;
    unsigned long elapsed = max(now - wb->bw_time_stamp, 1ul);
    unsigned long dirtied = wb_stat(wb, WB_DIRTIED), written = wb_stat(wb, WB_WRITTEN);
    if (update_ratelimit) {
        global_limit_follow(s, now);
        // Must run before the stamps below are moved, since it measures the dirtying since the
        // last update.
        dirty_ratelimit_update(s, dirtied, elapsed);
    }
    unsigned long old = wb->write_bandwidth, avg = wb->avg_write_bandwidth, bw;
    // Blends the new rate with the old by elapsed time. 100 pages in 200 jiffies with an old
    // estimate of 300 give (100 * 1000 + 300 * 3896) / 4096 = 309.
    if (elapsed <= WRITEBACK_PERIOD) {
        bw = (unsigned long)(((u64)(written - min(written, wb->written_stamp)) * 1000 +
                              (u64)wb->write_bandwidth * (WRITEBACK_PERIOD - elapsed)) /
                             WRITEBACK_PERIOD);
        // The average follows only while the estimate keeps moving in the same direction, so a
        // single spike does not drag it along.
        if (avg > old && old >= bw)
            avg -= (avg - old) / 8;
        else if (avg < old && old <= bw)
            avg += (old - avg) / 8;
    } else {
        bw = (unsigned long)((u64)(written - wb->written_stamp) * 1000 / elapsed);
        avg = bw;
    }
    avg = max(avg, 1ul);
    if (wb->state & WB_HAS_DIRTY_IO) {
        // Replaces this device's old average in the total by its new one, which is why it comes
        // before avg_write_bandwidth is stored.
        long total = (long)wb->bdi->tot_write_bandwidth + (long)avg - (long)wb->avg_write_bandwidth;
        WARN_ON_ONCE(total <= 0);
        wb->bdi->tot_write_bandwidth = (unsigned long)max(total, 0l);
    }
    wb->write_bandwidth = bw;
    wb->avg_write_bandwidth = avg;
    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    wb->bw_time_stamp = now;
}

// Leaves dirty and all thresholds at zero; callers that need them fill them in afterwards.
static void sample_init(dirty_limit_sample* s, bdi_wb* wb) {
    memset(s, 0, sizeof(*s));
    s->wb = wb;
    s->wb_completions = &wb->completions;
    s->avail = dirtyable_memory_pages();
}

void writeback_bandwidth_refresh(bdi_wb* wb) {
    dirty_limit_sample s;
    sample_init(&s, wb);
    // The sample has no thresholds here, so the limit and rate updates, which need them, are left
    // out.
    writeback_bandwidth_update(&s, false);
}

// ---- the write-out clock ----

void writeout_period_tick(wheel_timer*) {
    unsigned long now = jiffies;
    // The timer is deferrable and may run late. With period_time 10000 and now 16500, two whole
    // periods were missed, so three are closed and the next ends at 19000.
    unsigned long missed = (now - global_domain.period_time) / VM_COMPLETIONS_PERIOD_LEN;
    if (flex_prop_new_period(&global_domain.completions, (int)missed + 1)) {
        global_domain.period_time += (missed + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!global_domain.period_time) global_domain.period_time = 1;
        mod_timer(&global_domain.period_timer, global_domain.period_time);
    } else {
        // The clock stops here, and the timer stays unarmed until writeout_completion_add sees the
        // next completed pages.
        global_domain.period_time = 0;
    }
}

void writeout_completion_add(bdi_wb* wb, long pages) {
    wb->wb_stat[WB_WRITTEN] += pages;
    // max_prop_frac, set along with max_ratio, limits the fraction this device can build up.
    flex_prop_add_max(&global_domain.completions, &wb->completions, (int)wb->bdi->max_prop_frac, pages);
    if (!global_domain.period_time) {
        global_domain.period_time = jiffies + VM_COMPLETIONS_PERIOD_LEN;
        if (!global_domain.period_time) global_domain.period_time = 1;
        mod_timer(&global_domain.period_timer, global_domain.period_time);
    }
}

// Leaves the period clock stopped and the timer unarmed; the first completed write-out starts
// both. The gfp argument is not used.
void dirty_domain_init(dirty_domain* d, gfp_t) {
    memset(d, 0, sizeof(*d));
    timer_init_key(&d->period_timer, writeout_period_tick, TIMER_DEFERRABLE, "writeout_period_tick", nullptr);
    d->dirty_limit_tstamp = jiffies;
    flex_prop_global_init(&d->completions);
}

void dirty_ratelimit_pages_update() {
    unsigned long bg, thresh;
    dirty_global_limits(&bg, &thresh);
    // Sets the limit directly, without the slow descent of global_limit_follow, because the
    // setting itself has changed.
    global_domain.dirty_limit = thresh;
    // A threshold of 19995 pages gives 624 per processor; the minimum is 16.
    ratelimit_pages = max(thresh / 32, 16ul);
}

// ---- accounting hooks of the dirty and write-back paths ----

static bdi_wb* mapping_wb(page_cache_mapping* m) {
    // Null for a missing mapping or one without a host; the hooks then skip the device counters.
    backing_dev_info* bdi = m && m->host ? inode_to_bdi(m->host) : nullptr;
    return bdi ? &bdi->wb : nullptr;
}

void dirty_account_dirtied(page_cache_mapping* m, long pages) {
    if (bdi_wb* wb = mapping_wb(m)) {
        wb->wb_stat[WB_RECLAIMABLE] += pages;
        wb->wb_stat[WB_DIRTIED] += pages;
    }
    // The task and the processor are charged even when the mapping has no device.
    if (current) current->nr_dirtied += (int)pages;
    // The processor's count is a plain read, add and write, so the task must not be switched out
    // in between.
    preempt_guard pg;
    bdp_ratelimits += (int)pages;
}

// Only the reclaimable count drops. WB_DIRTIED keeps growing because the rate estimate works on
// its differences.
void dirty_account_cleaned(page_cache_mapping* m, long pages) {
    if (bdi_wb* wb = mapping_wb(m)) wb->wb_stat[WB_RECLAIMABLE] -= pages;
}

void dirty_account_writeback(page_cache_mapping* m, long pages, bool done) {
    bdi_wb* wb = mapping_wb(m);
    if (!wb) return;
    if (!done) {
        wb->wb_stat[WB_WRITEBACK] += pages;
        return;
    }
    wb->wb_stat[WB_WRITEBACK] -= pages;
    // Finished pages also count towards the device's bandwidth and its share of the threshold.
    writeout_completion_add(wb, pages);
}

// ---- throttling ----

static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh) {
    // About the square root of the room left: a gap of 1024 pages means a check every 32, a gap of
    // 1000 every 16. Checks thus get denser as the threshold nears.
    if (thresh > dirty) return 1ul << (ilog2(thresh - dirty) >> 1);
    return 1;
}

static void start_background_writeback(bdi_wb* wb, page_cache_mapping*) {
    if (!(__atomic_load_n(&wb->state, __ATOMIC_ACQUIRE) & WB_WRITEBACK_RUNNING)) dev_writeback_kick(wb);
}

// Returns 0 once the task may go on, or -EAGAIN when bit 0 of flags forbids sleeping and a pause
// is due. Each round takes a new sample, so a task held at the limit notices when write-out has
// made room.
int dirty_throttle_task(bdi_wb* wb, page_cache_mapping* m, unsigned long pages_dirtied, unsigned flags) {
    // Scaled by 1000 so that dividing by a rate in pages per 1000 jiffies gives jiffies.
    long period_budget = (long)pages_dirtied * 1000;
    backing_dev_info* bdi = wb->bdi;
    bool strict = bdi->capabilities & BDI_CAP_STRICTLIMIT;
    task_struct* t = current;
    for (;;) {
        unsigned long now = jiffies;
        dirty_limit_sample s;
        sample_init(&s, wb);
        s.dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
        dirty_thresholds_compute(&s);
        if (strict) device_dirty_limits(&s);
        // Below the midpoint of the two thresholds nobody pauses: with 1000 and 500, up to 750
        // pages. A strict device is judged by its own numbers, so its limits had to be computed
        // first.
        s.freerun = strict ? s.wb_dirty <= (s.wb_thresh + s.wb_bg_thresh) / 2
                           : s.dirty <= (s.thresh + s.bg_thresh) / 2;
        if (global_node_page_state(NR_FILE_DIRTY) > s.bg_thresh || (strict && s.wb_dirty > s.wb_bg_thresh))
            start_background_writeback(wb, m);
        if (!s.freerun && !strict) {
            device_dirty_limits(&s);
            // A task with this flag is held back only by the device it writes to, not by dirty
            // pages elsewhere.
            if ((t->process_flags & PF_LOCAL_THROTTLE) && s.wb_dirty < (s.wb_thresh + s.wb_bg_thresh) / 2)
                s.freerun = true;
        }
        if (s.freerun) {
            unsigned long interval = strict ? dirty_poll_interval(s.wb_dirty, s.wb_thresh)
                                            : dirty_poll_interval(s.dirty, s.thresh);
            t->dirty_paused_when = now;
            t->nr_dirtied = 0;
            t->nr_dirtied_pause = (int)interval;
            return 0;
        }
        start_background_writeback(wb, m);
        // balance_dirty_pages_ratelimited_flags reads the stored flag and cuts budgets to 8 pages
        // while it is set.
        s.dirty_exceeded = s.wb_dirty > s.wb_thresh && (s.dirty > s.thresh || strict);
        wb->dirty_exceeded = s.dirty_exceeded;
        if (time_is_before_jiffies(wb->bw_time_stamp + BANDWIDTH_INTERVAL)) writeback_bandwidth_update(&s, true);
        dirty_position_ratio(&s);
        unsigned long rate = wb->dirty_ratelimit;
        unsigned long task_rate = (unsigned long)((u64)rate * s.pos_ratio >> RATELIMIT_CALC_SHIFT);
        // Keeps the pause short enough that the device does not run out of dirty pages meanwhile.
        // 1000 pages at bandwidth 12800 give 1000 / 101 + 1 = 10 jiffies.
        long max_pause = min((long)(s.wb_dirty / (wb->avg_write_bandwidth / 128 + 1)) + 1, MAX_PAUSE);
        // The next budget and the shortest pause worth sleeping.
        long tp = 10;
        int hi = ilog2(wb->avg_write_bandwidth), lo = ilog2(rate ? rate : 1);
        // A bandwidth far above the rate of one task suggests many dirtiers, so each pauses
        // longer: a factor of 1024 adds 97 jiffies.
        if (hi > lo) tp += (long)(hi - lo) * 10000 / 1024;
        tp = min(tp, max_pause / 2 + 1);
        long pages = (long)(rate * (unsigned long)tp / 1024);
        // Too few pages per pause would mean frequent checks, so the pause is stretched to reach
        // 32 pages if it can. At rate 1000 a pause of 10 allows 9 pages and one of 200 allows 195,
        // so pages becomes 32 and tp 32.
        if (pages < DIRTY_POLL_THRESH) {
            tp = max_pause;
            pages = (long)(rate * (unsigned long)tp / 1024);
            if (pages > DIRTY_POLL_THRESH) {
                pages = DIRTY_POLL_THRESH;
                tp = 32000 / (long)max(rate, 1ul);
            }
        }
        // The position ratio may have slowed the task so much that these pages would need more
        // than the longest pause; the budget then shrinks to what fits.
        if (1000 * pages / (long)(task_rate + 1) > max_pause) {
            tp = max_pause;
            pages = (long)(task_rate * (unsigned long)tp / 1024);
        }
        long min_pause = pages >= DIRTY_POLL_THRESH ? tp / 2 + 1 : tp;
        long pause, period;
        if (!task_rate) {
            pause = period = max_pause;
        } else {
            // 32 pages at task rate 1000 cost 32 jiffies. Time since the last pause counts as
            // paid, so after 10 jiffies of other work 22 remain.
            period = period_budget / (long)task_rate;
            pause = period;
            if (t->dirty_paused_when) pause -= (long)(now - t->dirty_paused_when);
            // A pause too short to be worth sleeping is skipped but not forgiven: moving
            // dirty_paused_when on by the period carries the remainder into the next check. After
            // more than 1000 jiffies of surplus the credit is dropped, so an idle task cannot save
            // up for a burst. A period of 0 leaves the pages counted and raises the budget
            // instead.
            if (pause < min_pause) {
                if (pause < -1000) {
                    t->dirty_paused_when = now;
                    t->nr_dirtied = 0;
                } else if (period) {
                    t->dirty_paused_when += (unsigned long)period;
                    t->nr_dirtied = 0;
                } else if (t->nr_dirtied_pause <= (int)pages_dirtied) {
                    t->nr_dirtied_pause += (int)pages_dirtied;
                }
                return 0;
            }
            if (pause > max_pause) {
                // The part over the maximum, up to one more max_pause, moves into the recorded
                // pause time and so is paid on later checks.
                now += (unsigned long)min(pause - max_pause, max_pause);
                pause = max_pause;
            }
        }
        // Comes before any change to the task's state or page count, so the debt still stands at
        // the next call.
        if (flags & 1) return -EAGAIN;
        // The state must be set before the timed sleep, or it would return at once. A fatal signal
        // ends the sleep early.
        __set_current_state(TASK_KILLABLE);
        bdi->last_bdp_sleep = jiffies;
        io_schedule_timeout(pause);
        t->dirty_paused_when = now + (unsigned long)pause;
        t->nr_dirtied = 0;
        t->nr_dirtied_pause = (int)pages;
        // A zero rate means the limit was reached, so the task goes round again, unless the device
        // has next to nothing left to write or the task is being killed.
        if (task_rate || s.wb_dirty <= 1 || fatal_signal_pending(t)) return 0;
    }
}

int balance_dirty_pages_ratelimited_flags(page_cache_mapping* m, unsigned flags) {
    if (!mapping_can_writeback(m)) return 0;
    bdi_wb* wb = mapping_wb(m);
    if (!wb || !(wb->bdi->capabilities & BDI_CAP_WRITEBACK)) return 0;
    task_struct* t = current;
    // A task that has no budget yet starts with 32 pages.
    int budget = t->nr_dirtied_pause ? t->nr_dirtied_pause : 32;
    if (wb->dirty_exceeded) budget = min(budget, 8);
    {
        preempt_guard pg;
        if (t->nr_dirtied >= budget) {
            // The processor's count catches many tasks that each stay under their own budget; a
            // budget of 0 then forces the check for whichever task comes next.
            bdp_ratelimits = 0;
        } else if (bdp_ratelimits >= (int)ratelimit_pages) {
            bdp_ratelimits = 0;
            budget = 0;
        }
        // Takes over pages that exited tasks never paid for, but only up to this task's own
        // budget.
        if (dirty_throttle_leaks > 0 && t->nr_dirtied < budget) {
            int n = min(dirty_throttle_leaks, budget - t->nr_dirtied);
            dirty_throttle_leaks -= n;
            t->nr_dirtied += n;
        }
    }
    if (t->nr_dirtied >= budget) return dirty_throttle_task(wb, m, (unsigned long)t->nr_dirtied, flags);
    return 0;
}

void balance_dirty_pages_ratelimited(page_cache_mapping* m) { balance_dirty_pages_ratelimited_flags(m, 0); }

bool device_over_background(bdi_wb* wb) {
    dirty_limit_sample s;
    sample_init(&s, wb);
    // Pages already under writeback are left out here, unlike in dirty_throttle_task.
    s.dirty = global_node_page_state(NR_FILE_DIRTY);
    dirty_thresholds_compute(&s);
    if (s.dirty > s.bg_thresh) return true;
    // Even below the global background threshold, a device with more than its share of it has work
    // to do.
    return wb_stat(wb, WB_RECLAIMABLE) > device_dirty_share(&s, s.bg_thresh);
}

// The node argument is ignored; node 0 is the one examined.
bool node_dirty_within_limit(int) {
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long free = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (pgdat->node_zones[z].managed_pages) free += zone_page_state(&pgdat->node_zones[z], NR_FREE_PAGES);
    unsigned long node_avail = free - min(free, pgdat->totalreserve_pages) +
                               (unsigned long)max(pgdat->vm_stat[NR_INACTIVE_FILE], 0l) +
                               (unsigned long)max(pgdat->vm_stat[NR_ACTIVE_FILE], 0l);
    // A byte limit covers the whole system, so the node gets the part matching its portion of the
    // dirtyable memory.
    unsigned long limit = vm_dirty_bytes
                              ? (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_avail /
                                                dirtyable_memory_pages())
                              : (unsigned long)vm_dirty_ratio * node_avail / 100;
    if (rt_or_dl_task(current)) limit += limit / 4;
    return (unsigned long)max(pgdat->vm_stat[NR_FILE_DIRTY], 0l) + (unsigned long)max(pgdat->vm_stat[NR_WRITEBACK], 0l) <=
           limit;
}

// ---- device limits ----

int bdi_set_min_ratio(backing_dev_info* bdi, unsigned ratio) {
    // Ratios are in parts per million: 50000 is 5 %.
    if (ratio > RATIO_FULL) return -EINVAL;
    spinlock_bh_guard g(&bdi_ratio_lock);
    if (ratio > bdi->max_ratio) return -EINVAL;
    if (ratio < bdi->min_ratio) {
        bdi_min_ratio_sum -= bdi->min_ratio - ratio;
    } else {
        unsigned long delta = ratio - bdi->min_ratio;
        // The sum must stay strictly below the whole. Lowering a minimum needs no such test.
        if (bdi_min_ratio_sum + delta >= RATIO_FULL) return -EINVAL;
        bdi_min_ratio_sum += delta;
    }
    bdi->min_ratio = ratio;
    return 0;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio) {
    if (ratio > RATIO_FULL) return -EINVAL;
    spinlock_bh_guard g(&bdi_ratio_lock);
    if (ratio < bdi->min_ratio) return -EINVAL;
    bdi->max_ratio = ratio;
    // The same cap expressed in the units flex_prop_add_max expects.
    bdi->max_prop_frac = (unsigned)((u64)FPROP_FRAC_BASE * ratio / RATIO_FULL);
    return 0;
}

int bdi_set_strict_limit(backing_dev_info* bdi, unsigned on) {
    if (on > 1) return -EINVAL;
    spinlock_bh_guard g(&bdi_ratio_lock);
    if (on)
        bdi->capabilities |= BDI_CAP_STRICTLIMIT;
    else
        bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
    return 0;
}

// ---- the "vm" settings ----

static int dirty_background_ratio_handler(const ctl_table* t, int write, void* buf, size_t* len, s64* pos) {
    int ret = proc_dointvec_minmax(t, write, buf, len, pos);
    // Any successful write switches to the ratio, even one that stores the same value; otherwise a
    // nonzero byte setting would still win.
    if (!ret && write) dirty_background_bytes = 0;
    return ret;
}

static int dirty_background_bytes_handler(const ctl_table* t, int write, void* buf, size_t* len, s64* pos) {
    int ret = proc_doulongvec_minmax(t, write, buf, len, pos);
    if (!ret && write) dirty_background_ratio = 0;
    return ret;
}

static int dirty_ratio_handler(const ctl_table* t, int write, void* buf, size_t* len, s64* pos) {
    int old = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(t, write, buf, len, pos);
    if (!ret && write && vm_dirty_ratio != old) {
        // Must be cleared before the recompute, which would otherwise still use the byte value.
        vm_dirty_bytes = 0;
        dirty_ratelimit_pages_update();
    }
    return ret;
}

static int dirty_bytes_handler(const ctl_table* t, int write, void* buf, size_t* len, s64* pos) {
    unsigned long old = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(t, write, buf, len, pos);
    if (!ret && write && vm_dirty_bytes != old) {
        // The new byte value is nonzero and takes precedence, so clearing the ratio afterwards
        // does not change this result.
        dirty_ratelimit_pages_update();
        vm_dirty_ratio = 0;
    }
    return ret;
}

static int jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*) {
    if (write) {
        // Seconds are stored as ticks; a value whose product with HZ would overflow an int is
        // refused.
        if (*lvalp > 0x7fffffff / HZ) return -EINVAL;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
    } else {
        int v = *valp;
        *negp = v < 0;
        *lvalp = (unsigned long)(v < 0 ? -v : v) / HZ;
    }
    return 0;
}

static int laptop_mode_handler(const ctl_table* t, int write, void* buf, size_t* len, s64* pos) {
    int ret = sysctl_dointvec_with_conv(t, write, buf, len, pos, jiffies_conv, nullptr);
    if (!ret && write) printk(KERN_WARNING "%s: vm.laptop_mode is deprecated. Ignoring setting.\n", current->comm);
    return ret;
}

// The byte minimum for the hard threshold is two pages, which leaves room for a background
// threshold of one page below it.
static const unsigned long one_ul = 1, two_pages = 2 * PAGE_SIZE;
static const ctl_table vm_page_writeback_table[] = {
    {"dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, dirty_background_ratio_handler,
     SYSCTL_ZERO, SYSCTL_ONE_HUNDRED, nullptr},
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, dirty_background_bytes_handler,
     (void*)&one_ul, nullptr, nullptr},
    {"dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, dirty_ratio_handler, SYSCTL_ZERO, SYSCTL_ONE_HUNDRED, nullptr},
    {"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, dirty_bytes_handler, (void*)&two_pages, nullptr,
     nullptr},
    {"laptop_mode", &laptop_mode, sizeof(int), 0644, laptop_mode_handler, nullptr, nullptr, nullptr},
};

void dirty_throttle_init() {
    // Comes first because it zeroes the domain, including the dirty_limit that the next call sets.
    dirty_domain_init(&global_domain, GFP_KERNEL);
    dirty_ratelimit_pages_update();
    sysctl_register_or_warn("vm", vm_page_writeback_table, "vm_page_writeback_table", 5);
}
