// Byte, packet and queue counters of queueing disciplines, summed from one
// set or from per-processor sets, and written into a netlink dump as the
// statistics nest's attributes and the flat compatibility record.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/seqlock.h>
#include <orvex/skbuff.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>

struct gnet_basic_sync {
    u64 bytes;
    u64 packets;
    seq_counter syncp;
};

struct gnet_queue {
    u32 qlen, backlog, drops, requeues, overlimits;
};

struct tc_stats_record {
    u64 bytes;
    u32 packets, drops, overlimits, bps, pps, qlen, backlog;
};

struct nlattr;

struct gnet_dump {
    spinlock_t* lock;  // held (bottom halves off) while the dump runs, or none
    skbuff* skb;
    nlattr* tail;      // the open statistics nest, or none
    int compat_tc_stats;
    int compat_xstats;
    int padattr;
    void* xstats;
    int xstats_len;
    tc_stats_record tc_stats;
};

// A rate estimator: its timer samples the counters it watches. Readers
// find it under RCU, so it is freed after a grace period.
struct rate_estimator {
    wheel_timer timer;
    const gnet_basic_sync* bstats;
    rcu_head rcu;
};

enum { TCA_STATS_BASIC = 1, TCA_STATS_QUEUE = 3, TCA_STATS_PAD = 6, TCA_STATS_PKT64 = 8 };

extern "C" {
void gnet_basic_sync_init(gnet_basic_sync* b);
// cpu: one set per processor (or none); b: the single set otherwise.
void gnet_basic_accumulate(gnet_basic_sync* sum, const gnet_basic_sync* cpu, const gnet_basic_sync* b, bool running);
void gnet_queue_stats_accumulate(gnet_queue* sum, const gnet_queue* cpu, const gnet_queue* q);
int gnet_dump_basic(gnet_dump* d, const gnet_basic_sync* cpu, const gnet_basic_sync* b, bool running);
int gnet_dump_queue(gnet_dump* d, const gnet_queue* cpu, const gnet_queue* q, u32 qlen);
// Detaches the estimator at *est, if any, stops its timer for good and
// frees it after a grace period.
void rate_estimator_kill(rate_estimator** est);
}
