// Counters for netlink dumps: sums of one set or of per-processor sets read
// under their sequence counters, written as attributes 1, 3 and 8 of the
// caller's statistics nest (64-bit aligned, padded with type 6) and into
// the flat compatibility record.
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/gen_stats.h>
#include <orvex/nlattr.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Adds up byte, packet and queue counters and reports the totals to a netlink dump.
// gnet_dump_basic and gnet_dump_queue build a local sum through the accumulate functions, copy it
// to the compatibility record if one is wanted, and write an attribute if a nest is open. The dump
// record is their shared state: a lock set in it must be held on entry, and after -1 it has
// already been released. rate_estimator_kill stands apart and retires a sampling timer's record.
void read_set(const gnet_basic_sync* s, bool consistent, u64* bytes, u64* packets) {
    if (!consistent) {
        *bytes = s->bytes;
        *packets = s->packets;
        return;
    }
    u32 seq;
    do {
        seq = read_seqcount_begin(&s->syncp);
        *bytes = s->bytes;
        *packets = s->packets;
    } while (read_seqcount_retry(&s->syncp, seq));
}

// A failed write gives the lock back and forgets the extended copy.
int dump_failed(gnet_dump* d) {
    if (d->lock) spin_unlock_bh(d->lock);
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    return -1;
}

}  // namespace

extern "C" {

void gnet_basic_sync_init(gnet_basic_sync* b) {
    b->bytes = b->packets = 0;
    seq_counter_init(&b->syncp);
}

void gnet_basic_accumulate(gnet_basic_sync* sum, const gnet_basic_sync* cpu, const gnet_basic_sync* b, bool running) {
    u64 bytes = 0, packets = 0;
    // The per-processor sets win over the single set; with neither, the sum grows by zero.
    if (cpu) {
        WARN_ON_ONCE(in_hardirq());
        for (int i = 0; i < NR_CPUS; i++) {
            u64 cb, cp;
            read_set(&cpu[i], true, &cb, &cp);
            bytes += cb;
            packets += cp;
        }
    } else if (b) {
        // A hard interrupt that had broken into the writer would retry in read_set for ever.
        if (running) WARN_ON_ONCE(in_hardirq());
        read_set(b, running, &bytes, &packets);
    }
    write_seqcount_begin(&sum->syncp);
    sum->bytes += bytes;
    sum->packets += packets;
    write_seqcount_end(&sum->syncp);
}

void gnet_queue_stats_accumulate(gnet_queue* sum, const gnet_queue* cpu, const gnet_queue* q) {
    const gnet_queue* sets = cpu ? cpu : q;
    int n = cpu ? NR_CPUS : (q ? 1 : 0);
    for (int i = 0; i < n; i++) {
        sum->qlen += sets[i].qlen;
        sum->backlog += sets[i].backlog;
        sum->drops += sets[i].drops;
        sum->requeues += sets[i].requeues;
        sum->overlimits += sets[i].overlimits;
    }
}

int gnet_dump_basic(gnet_dump* d, const gnet_basic_sync* cpu, const gnet_basic_sync* b, bool running) {
    gnet_basic_sync sum;
    gnet_basic_sync_init(&sum);
    gnet_basic_accumulate(&sum, cpu, b, running);
    if (d->compat_tc_stats) {
        d->tc_stats.bytes = sum.bytes;
        d->tc_stats.packets = (u32)sum.packets;
    }
    // Without a nest the dump ends here, with the compatibility record already filled.
    if (!d->tail) return 0;
    struct {
        u64 bytes;
        u32 packets;
        u32 pad;
    } basic = {sum.bytes, (u32)sum.packets, 0};
    if (nla_put_64bit(d->skb, TCA_STATS_BASIC, sizeof(basic), &basic, TCA_STATS_PAD)) return dump_failed(d);
    // The 32-bit field above wraps: 2^32 + 5 packets show as 5, so the full count follows
    // separately.
    if (sum.packets > 0xffffffffull &&
        nla_put_u64_64bit(d->skb, TCA_STATS_PKT64, sum.packets, TCA_STATS_PAD))
        return dump_failed(d);
    return 0;
}

int gnet_dump_queue(gnet_dump* d, const gnet_queue* cpu, const gnet_queue* q, u32 qlen) {
    gnet_queue sum = {};
    gnet_queue_stats_accumulate(&sum, cpu, q);
    // The caller's length replaces the summed one before either output is filled.
    sum.qlen = qlen;
    if (d->compat_tc_stats) {
        d->tc_stats.drops = sum.drops;
        d->tc_stats.qlen = sum.qlen;
        d->tc_stats.backlog = sum.backlog;
        d->tc_stats.overlimits = sum.overlimits;
    }
    if (d->tail && nla_put_64bit(d->skb, TCA_STATS_QUEUE, sizeof(sum), &sum, TCA_STATS_PAD)) return dump_failed(d);
    return 0;
}

}  // extern "C"

extern "C" void rate_estimator_kill(rate_estimator** est) {
    // The exchange hands the record to one caller only, so competing kills cannot free it twice.
    rate_estimator* e = __atomic_exchange_n(est, nullptr, __ATOMIC_ACQ_REL);
    if (!e) return;
    // The timer must be finished before the record is queued for freeing, as its callback could
    // otherwise run on freed memory.
    timer_shutdown_sync(&e->timer);
    kfree_rcu(e, rcu);
}
