// Dynamic queue limits: how many bytes a driver may have queued to its
// hardware, adapted from how completions arrive.  Counters wrap; all
// differences are taken modulo 2^32.
#pragma once

#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/jiffies.h>
#include <orvex/types.h>

#define DQL_HIST_LEN 4
#define DQL_MAX_OBJECT (0xffffffffu / 16)
#define DQL_MAX_LIMIT ((0xffffffffu / 2) - DQL_MAX_OBJECT)

struct dql {
    // Enqueue side.
    unsigned int num_queued;
    unsigned int adj_limit;  // limit + num_completed
    unsigned int last_obj_cnt;
    unsigned short stall_thrs;  // jiffies; 0 = stall detection off
    unsigned long history_head;  // jiffies / 32 of the newest history word
    unsigned long history[DQL_HIST_LEN];  // a bit per jiffy with a queueing
    // Completion side.
    unsigned int limit;
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;
    unsigned long slack_start_time;
    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;
    unsigned short stall_cnt;
    unsigned short stall_max;
    unsigned long last_reap;
};

void dql_setup(dql* dql, unsigned int hold_time);
// A transmit queue's byte-queue-limit state at allocation.
void byte_queue_limits_init(dql* limits, unsigned int hold_time);
void dql_reset(dql* dql);
// count more objects completed; completing more than is in flight is a bug.
void dql_completed(dql* dql, unsigned int count);

// The enqueue side: record a queued object of `count` bytes.
static inline void dql_queued(dql* dql, unsigned int count) {
    if (WARN_ON_ONCE(count > DQL_MAX_OBJECT)) return;
    WRITE_ONCE(dql->last_obj_cnt, count);
    barrier();
    dql->num_queued += count;
    if (READ_ONCE(dql->stall_thrs)) {
        unsigned long now = jiffies, now_hi = now / 32;
        if (now_hi != dql->history_head) {
            // Clear the words about to be reused.
            for (unsigned long w = dql->history_head + 1, n = 0; n < DQL_HIST_LEN && w != now_hi + 1; ++w, ++n)
                dql->history[w % DQL_HIST_LEN] = 0;
            WRITE_ONCE(dql->history_head, now_hi);
        }
        dql->history[now_hi % DQL_HIST_LEN] |= 1ul << (now % 32);
    }
}

// Bytes that may still be queued (negative: over the limit).
static inline int dql_avail(const dql* dql) {
    return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}
