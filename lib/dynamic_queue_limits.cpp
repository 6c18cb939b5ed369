// Adapting the queue limit: grow it when the queue ran dry while over the
// limit (the hardware was starved), shrink it by the smallest slack seen
// once slack has persisted for the hold time.
#include <orvex/dynamic_queue_limits.h>
#include <orvex/kernel.h>

namespace {

inline unsigned posdiff(unsigned a, unsigned b) { return (int)(a - b) > 0 ? a - b : 0; }
inline bool after_eq(unsigned a, unsigned b) { return (int)(a - b) >= 0; }

bool history_bit(const dql* dql, unsigned long t) {
    unsigned long bit = t % (DQL_HIST_LEN * 32);
    return (dql->history[bit / 32] >> (bit % 32)) & 1;
}

// Counts a stall when something queued long ago has not completed since.
void check_stall(dql* dql, unsigned short stall_thrs) {
    if (!stall_thrs) return;
    unsigned long now = jiffies;
    if (!time_after_eq(now, dql->last_reap + stall_thrs)) return;
    unsigned long hist_head = READ_ONCE(dql->history_head);
    unsigned long start = hist_head * 32 - (DQL_HIST_LEN - 1) * 32;
    unsigned long end = hist_head * 32 + 31;
    if (time_before(now - stall_thrs / 2, end)) end = now - stall_thrs / 2;
    if (time_after(dql->last_reap + 1, start)) start = dql->last_reap + 1;
    for (unsigned long t = start; time_before_eq(t, end); ++t) {
        if (history_bit(dql, t)) {
            unsigned long stall = now - t;
            dql->stall_cnt++;
            if (stall > dql->stall_max) dql->stall_max = (unsigned short)min(stall, 0xfffful);
            break;
        }
    }
    dql->last_reap = now;
}

}  // namespace

void dql_completed(dql* dql, unsigned int count) {
    unsigned num_queued = READ_ONCE(dql->num_queued);
    unsigned short stall_thrs = READ_ONCE(dql->stall_thrs);
    BUG_ON(count > num_queued - dql->num_completed);

    unsigned completed = dql->num_completed + count;
    unsigned limit = dql->limit;
    unsigned ovlimit = posdiff(num_queued - dql->num_completed, limit);
    unsigned inprogress = num_queued - completed;
    unsigned prev_inprogress = dql->prev_num_queued - dql->num_completed;
    bool all_prev_completed = after_eq(completed, dql->prev_num_queued);

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: the hardware ran out of work while we held some back.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = ~0u;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        unsigned slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
        unsigned slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < dql->lowest_slack) dql->lowest_slack = slack;
        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = jiffies;
            dql->lowest_slack = ~0u;
        }
    }

    limit = clamp(limit, dql->min_limit, dql->max_limit);
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }
    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = READ_ONCE(dql->last_obj_cnt);
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
    check_stall(dql, stall_thrs);
}

void dql_reset(dql* dql) {
    dql->limit = dql->min_limit;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->lowest_slack = ~0u;
    dql->slack_start_time = jiffies;
    dql->last_reap = jiffies;
    dql->history_head = jiffies / 32;
    for (auto& w : dql->history) w = 0;
}

void dql_setup(dql* dql, unsigned int hold_time) {
    dql->slack_hold_time = hold_time;
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->stall_thrs = 0;
    dql_reset(dql);
}

void byte_queue_limits_init(dql* limits, unsigned int hold_time) { dql_setup(limits, hold_time); }
