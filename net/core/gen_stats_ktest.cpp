// Statistics attributes of a dump: a packet count beyond 32 bits, per-processor
// sums, the compatibility record without a nest, and a full message.
#include <orvex/cpumask.h>
#include <orvex/gen_stats.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/nlattr.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// The attributes of the nest as (type, payload offset, length) in order.
struct seen {
    int type[8];
    // These point into the message rather than at copies, so they hold only until the buffer is
    // freed.
    const u8* data[8];
    int len[8];
    int n;
};

// Records attributes in message order and ignores those after the eighth. Padding attributes are
// recorded too, so callers search by type instead of relying on an index.
seen walk(nlattr* nest) {
    seen s{};
    nlattr* a;
    int rem;
    nla_for_each_attr(a, (nlattr*)nla_data(nest), nla_len(nest), rem) {
        if (s.n < 8) {
            s.type[s.n] = nla_type(a);
            s.data[s.n] = (const u8*)nla_data(a);
            s.len[s.n] = nla_len(a);
            s.n++;
        }
    }
    return s;
}

} // namespace

KTEST(gen_stats, packets_beyond_32_bits_and_the_queue_attribute) {
    skbuff* skb = skb_alloc(512, GFP_KERNEL);
    KT_ASSERT(skb);
    gnet_dump d{};
    d.skb = skb;
    d.compat_tc_stats = 1;
    d.tail = nla_nest_start_noflag(skb, 7);
    KT_ASSERT(d.tail);
    gnet_basic_sync b;
    gnet_basic_sync_init(&b);
    b.bytes = 123456789012ull;
    // The low 32 bits of this count are 5, which is what the narrow packet fields must show.
    b.packets = (1ull << 32) + 5;
    // The first value, 9, is a decoy queue length: the dump call below passes 4, and that must
    // win.
    gnet_queue q = {9, 1500, 3, 2, 1};
    KT_CHECK_EQ(gnet_dump_basic(&d, nullptr, &b, true), 0);
    KT_CHECK_EQ(gnet_dump_queue(&d, nullptr, &q, 4), 0);
    nla_nest_end(skb, d.tail);
    seen s = walk(d.tail);
    // -1 stands for an attribute that was not found, so the order check below also proves that all
    // three are present.
    int basic = -1, pkt64 = -1, queue = -1;
    for (int i = 0; i < s.n; i++) {
        if (s.type[i] == TCA_STATS_BASIC) basic = i;
        if (s.type[i] == TCA_STATS_PKT64) pkt64 = i;
        if (s.type[i] == TCA_STATS_QUEUE) queue = i;
    }
    KT_ASSERT(basic >= 0 && pkt64 > basic && queue > pkt64);
    // 8 bytes of byte count, 4 of packets and 4 of explicit padding.
    KT_CHECK_EQ(s.len[basic], 16);
    u64 bytes;
    u32 packets;
    // The payload is copied out, which avoids relying on its alignment in the message.
    memcpy(&bytes, s.data[basic], 8);
    memcpy(&packets, s.data[basic] + 8, 4);
    KT_CHECK_EQ(bytes, 123456789012ull);
    KT_CHECK_EQ(packets, 5u);
    u64 full;
    memcpy(&full, s.data[pkt64], 8);
    KT_CHECK_EQ(full, (1ull << 32) + 5);
    // Five 32-bit counters without padding.
    KT_CHECK_EQ(s.len[queue], 20);
    u32 qv[5];
    memcpy(qv, s.data[queue], 20);
    KT_CHECK_EQ(qv[0], 4u);  // the queue length given, not the counter's
    KT_CHECK_EQ(qv[1], 1500u);
    KT_CHECK_EQ(qv[2], 3u);
    KT_CHECK_EQ(qv[3], 2u);
    KT_CHECK_EQ(qv[4], 1u);
    KT_CHECK_EQ(d.tc_stats.bytes, 123456789012ull);
    KT_CHECK_EQ(d.tc_stats.drops, 3u);
    KT_CHECK_EQ(d.tc_stats.qlen, 4u);
    kfree_skb(skb);
}

KTEST(gen_stats, without_a_nest_only_the_compatibility_record) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    KT_ASSERT(skb);
    gnet_dump d{};
    d.skb = skb;
    d.compat_tc_stats = 1;
    // One set per processor, since the accumulate loop reads NR_CPUS entries. Equal values make
    // each expected total a plain multiple of NR_CPUS.
    gnet_basic_sync cpu[NR_CPUS];
    for (auto& c : cpu) {
        gnet_basic_sync_init(&c);
        c.bytes = 1000;
        c.packets = 10;
    }
    KT_CHECK_EQ(gnet_dump_basic(&d, cpu, nullptr, false), 0);
    // d.tail is null, so the dump must succeed without writing a byte to the message.
    KT_CHECK_EQ(skb->len, 0u);
    KT_CHECK_EQ(d.tc_stats.bytes, 1000ull * NR_CPUS);
    KT_CHECK_EQ(d.tc_stats.packets, 10u * NR_CPUS);
    kfree_skb(skb);
}

KTEST(gen_stats, a_full_message_fails_and_gives_the_lock_back) {
    skbuff* skb = skb_alloc(32, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_put_zero(skb, skb_tailroom(skb) - 8);  // room for the nest header only
    DEFINE_SPINLOCK(lock);
    gnet_dump d{};
    d.skb = skb;
    d.tail = nla_nest_start_noflag(skb, 7);
    KT_ASSERT(d.tail);
    // The copy has to come from kmalloc, because the failure path passes it to kfree.
    d.xstats = kmalloc(16, GFP_KERNEL);
    d.xstats_len = 16;
    d.lock = &lock;
    // Taken as a dumping caller would hold it; the failing call does the unlocking, so the test
    // must not unlock again.
    spin_lock_bh(&lock);
    gnet_basic_sync b;
    gnet_basic_sync_init(&b);
    b.packets = 1;
    // The nest header uses 4 of the 8 bytes left, too few for a 16-byte payload with its own
    // header.
    KT_CHECK_EQ(gnet_dump_basic(&d, nullptr, &b, false), -1);
    KT_CHECK((preempt_count() & SOFTIRQ_MASK) == 0);  // the lock went with its bottom-half hold
    KT_CHECK(d.xstats == nullptr);
    KT_CHECK_EQ(d.xstats_len, 0);
    kfree_skb(skb);
}

namespace {
// Only the timer callback raises this, so zero at the end shows that the timer did not fire.
int estimator_samples;
void estimator_sample(wheel_timer*) { estimator_samples++; }
}  // namespace

KTEST(gen_stats, killed_estimator_stops_sampling) {
    rate_estimator* est = (rate_estimator*)kzalloc(sizeof(rate_estimator), GFP_KERNEL);
    KT_ASSERT(est);
    timer_setup(&est->timer, estimator_sample, 0);
    // Armed well ahead, so that the kill meets a timer that is still pending.
    mod_timer(&est->timer, jiffies + 1000);
    rate_estimator* attached = est;
    rate_estimator_kill(&attached);
    KT_CHECK(attached == nullptr);
    KT_CHECK(!timer_pending(&est->timer));
    // Shut down for good: it cannot be armed again while the grace period runs.
    mod_timer(&est->timer, jiffies + 1);
    KT_CHECK(!timer_pending(&est->timer));
    rcu_barrier();
    KT_CHECK_EQ(estimator_samples, 0);
    rate_estimator_kill(&attached);  // nothing attached: nothing happens
}
