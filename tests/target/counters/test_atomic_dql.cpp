// 64-bit atomics, decrement-and-lock, population counts, queue limits and
// flexible proportions.
#include <orvex/atomic.h>
#include <orvex/atomic64.h>
#include <orvex/dynamic_queue_limits.h>
#include <orvex/flex_proportions.h>
#include <orvex/hweight.h>
#include <orvex/spinlock.h>

#include "../kernel_shims.h"

TEST(atomic64, operations) {
    // The low word starts with all bits set, so adding 1 has to carry into the high word.
    atomic64_t v = ATOMIC64_INIT(0x00000000ffffffffLL);
    CHECK_EQ(generic_atomic64_add_return(1, &v), 0x0000000100000000LL);
    CHECK_EQ(generic_atomic64_sub_result(2, &v), 0x00000000fffffffeLL);
    // The fetch forms return the value before the change: 0xfffffffe goes in, and subtracting
    // 0xffffffff leaves -1.
    CHECK_EQ(generic_atomic64_fetch_add(-0xffffffffLL, &v), 0xfffffffeLL);
    CHECK_EQ(generic_atomic64_read(&v), -1);
    CHECK_EQ(generic_atomic64_cmpxchg(&v, 5, 7), -1);  // mismatch: unchanged
    CHECK_EQ(generic_atomic64_read(&v), -1);
    CHECK_EQ(generic_atomic64_cmpxchg(&v, -1, 7), -1);
    CHECK_EQ(generic_atomic64_read(&v), 7);
    CHECK_EQ(generic_atomic64_swap(&v, 0x1234567800000000LL), 7);
    generic_atomic64_bit_or(0xff, &v);
    // The mask keeps bits 0 to 7 and 32 to 39, so 0x12345678 in the high word shrinks to 0x78.
    generic_atomic64_bit_and(0xff000000ffLL, &v);
    CHECK_EQ(generic_atomic64_read(&v), 0x78000000ffLL);
    // XOR with its own value leaves 0, which the next fetch returns. The OR then gives 3, and the
    // AND leaves 1.
    CHECK_EQ(generic_atomic64_fetch_bit_xor(0x78000000ffLL, &v), 0x78000000ffLL);
    CHECK_EQ(generic_atomic64_fetch_bit_or(3, &v), 0);
    CHECK_EQ(generic_atomic64_fetch_bit_and(1, &v), 3);
    generic_atomic64_bit_xor(1, &v);
    generic_atomic64_set(&v, 9);
    generic_atomic64_add(1, &v);
    generic_atomic64_sub(3, &v);
    CHECK_EQ(generic_atomic64_read(&v), 7);
    // Each operation must leave interrupts as it found them.
    CHECK_EQ(shim::irq_disabled, 0);
    // Stored as two words, high first.
    u32 words[2];
    memcpy(words, &v, 8);
    CHECK(words[0] == 0 && words[1] == 7);
}

TEST(atomic, dec_and_lock) {
    shim::install_task();
    spinlock_t lock;
    atomic_t c = ATOMIC_INIT(2);
    // From 2 to 1 the lock isn't kept. Only the call that reaches 0 returns 1 with the lock held,
    // which the preempt count shows, and the caller must then unlock.
    CHECK_EQ(atomic_dec_and_lock(&c, &lock), 0);
    CHECK_EQ(atomic_read(&c), 1);
    CHECK_EQ(shim::preempt_count(), 0);
    CHECK_EQ(atomic_dec_and_lock(&c, &lock), 1);
    CHECK_EQ(atomic_read(&c), 0);
    CHECK_EQ(shim::preempt_count(), 1);
    spin_unlock(&lock);
    unsigned long flags;
    atomic_set(&c, 1);
    CHECK_EQ(atomic_dec_and_lock_irqsave(&c, &lock, &flags), 1);
    CHECK(shim::irq_disabled);
    spin_unlock_irqrestore(&lock, flags);
}

TEST(hweight, counts) {
    test_srandom(21);
    for (int i = 0; i < 500; ++i) {
        // Two 32-bit draws fill both halves, so the narrower counts below also get random input
        // from the low half.
        u64 w = (u64)test_random() << 32 | test_random();
        CHECK_EQ(__sw_hweight64(w), (unsigned long)__builtin_popcountll(w));
        CHECK_EQ(__sw_hweight32((u32)w), (unsigned)__builtin_popcount((u32)w));
        CHECK_EQ(__sw_hweight16((u32)w & 0xffff), (unsigned)__builtin_popcount((u32)w & 0xffff));
        CHECK_EQ(__sw_hweight8((u32)w & 0xff), (unsigned)__builtin_popcount((u32)w & 0xff));
    }
    CHECK_EQ(__sw_hweight32(0xffffffff), 32u);
    CHECK_EQ(__sw_hweight64(~0ULL), 64ul);
}

TEST(dql, starved_queue_grows) {
    jiffies = 100;
    dql q = {};
    dql_setup(&q, HZ);
    CHECK_EQ(q.limit, 0u);
    CHECK_EQ(q.max_limit, 0x70000000u);
    // All ones means no slack has been measured yet, so the first sample is bound to be lower.
    CHECK_EQ(q.lowest_slack, ~0u);
    dql_queued(&q, 1500);
    // The limit starts at 0, so the first 1500 already overdraw it. Queueing isn't refused; the
    // negative result tells the caller to stop.
    CHECK(dql_avail(&q) < 0);
    // Everything completes while the queue was 1500 over its limit.
    dql_completed(&q, 1500);
    CHECK_EQ(q.limit, 1500u);
    // adj_limit is the limit plus the running total of completions, 1500 + 1500, so it compares
    // directly with the total queued.
    CHECK_EQ(q.adj_limit, 3000u);
    CHECK_EQ(q.num_completed, 1500u);
    dql_queued(&q, 1000);
    dql_queued(&q, 1000);
    dql_queued(&q, 1000);  // 3000 in flight, 1500 over
    // Grows by what completed beyond the previous queue end (3000).
    dql_completed(&q, 3000);
    CHECK_EQ(q.limit, 4500u);
}

TEST(dql, persistent_slack_shrinks) {
    jiffies = 1000;
    dql q = {};
    dql_setup(&q, 10);
    q.limit = 10000;
    // Nothing has completed yet, so the adjusted limit has to equal the limit set by hand.
    q.adj_limit = 10000;
    // Keep a little in flight on every completion: slack = limit - 2 * count.
    dql_queued(&q, 3000);
    dql_completed(&q, 1000);  // nothing was in progress before
    CHECK_EQ(q.limit, 10000u);
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    // 10000 - 2 * 1000 = 8000. The limit holds for now because the hold time of 10 ticks hasn't
    // passed.
    CHECK_EQ(q.lowest_slack, 8000u);
    CHECK_EQ(q.limit, 10000u);
    jiffies = jiffies + 5;
    dql_queued(&q, 1000);
    dql_completed(&q, 1500);
    // Completing 1500 leaves less slack, 10000 - 2 * 1500 = 7000, and the minimum follows it down.
    CHECK_EQ(q.lowest_slack, 7000u);
    jiffies = jiffies + 20;  // beyond the hold time
    dql_queued(&q, 1000);
    // This round's own slack is 8000 again, but the remembered 7000 is what gets subtracted: 10000
    // - 7000 = 3000.
    dql_completed(&q, 1000);
    CHECK_EQ(q.limit, 3000u);  // shrunk by the smallest slack seen
    // The measurement starts afresh after a shrink, so old samples can't shrink the limit twice.
    CHECK_EQ(q.lowest_slack, ~0u);
}

TEST(dql, stall_detection) {
    jiffies = 64;
    dql q = {};
    dql_setup(&q, HZ);
    // A wait counts as a stall from a threshold of 8 ticks; the data queued at 70 and completed at
    // 84 waited 14.
    q.stall_thrs = 8;
    q.limit = 100000;
    jiffies = 70;
    dql_queued(&q, 100);
    jiffies = 84;
    dql_completed(&q, 50);
    CHECK_EQ(q.stall_cnt, 1);
    CHECK_EQ(q.stall_max, 14);
    CHECK_EQ(q.last_reap, 84ul);
    jiffies = 86;  // too soon after the last reap
    dql_completed(&q, 10);
    CHECK_EQ(q.stall_cnt, 1);
    // A threshold of 0 turns detection off, so the 116 ticks since the last reap add nothing.
    q.stall_thrs = 0;
    jiffies = 200;
    dql_completed(&q, 10);
    CHECK_EQ(q.stall_cnt, 1);
}

TEST(flex_prop, periods_and_fractions) {
    flex_prop_global p;
    flex_prop_local a, b;
    flex_prop_global_init(&p);
    flex_prop_local_init(&a);
    flex_prop_local_init(&b);
    // The global count starts at 1, which keeps the denominator from being 0 and explains the 401
    // below.
    CHECK(!flex_prop_new_period(&p, 1));  // nothing counted yet
    flex_prop_add(&p, &a, 300);
    flex_prop_add(&p, &b, 100);
    CHECK_EQ(p.events, 401);
    unsigned long num, den;
    flex_prop_fraction(&p, &a, &num, &den);
    CHECK(num == 300 && den == 401);
    CHECK(flex_prop_new_period(&p, 1));
    // Each period halves the count in integers, so 401 becomes 200.
    CHECK_EQ(p.events, 200);
    CHECK(flex_prop_new_period(&p, 1));
    CHECK_EQ(p.events, 100);
    flex_prop_fraction(&p, &a, &num, &den);  // two periods behind: quartered
    CHECK(num == 75 && den == 100);
    // Reading the fraction also brings the local count up to the global period, so the same ageing
    // isn't applied twice.
    CHECK_EQ(a.period, 2u);
    // A local count above the global one is a fraction of exactly 1.
    a.events = 500;
    flex_prop_fraction(&p, &a, &num, &den);
    // The denominator is raised to the numerator, since the global count of 100 would give a share
    // of 5.
    CHECK(num == 500 && den == 500);
    flex_prop_local_init(&a);
    flex_prop_fraction(&p, &a, &num, &den);
    CHECK(num == 0 && den == 100);
    CHECK(flex_prop_new_period(&p, 64));
    // Ageing by 64 periods at once clears the count rather than shifting by the full width.
    CHECK_EQ(p.events, 0);
    CHECK_EQ(p.period, 66u);
    flex_prop_fraction(&p, &b, &num, &den);  // 66 periods behind: cleared
    // The denominator is 1 even with a global count of 0, so callers can divide by it.
    CHECK(num == 0 && den == 1);
    CHECK_EQ(shim::irq_disabled, 0);
}

TEST(flex_prop, add_max_caps_the_share) {
    flex_prop_global p;
    flex_prop_local a, b;
    flex_prop_global_init(&p);
    flex_prop_local_init(&a);
    flex_prop_local_init(&b);
    flex_prop_add(&p, &b, 999);  // global 1000
    // At most half: a may add until a / (1000 + a) reaches 512 / 1024.
    flex_prop_add_max(&p, &a, 512, 5000);
    unsigned long num, den;
    flex_prop_fraction(&p, &a, &num, &den);
    // Only 1000 of the 5000 are added, as 1000 / (1000 + 1000) is exactly one half.
    CHECK_EQ(num, 1000ul);
    CHECK_EQ(den, 2000ul);
    flex_prop_add_max(&p, &a, 512, 10);  // already at the maximum
    CHECK_EQ(a.events, 1000);
    // 1024 stands for the whole, so the cap no longer applies and all 10 are added.
    flex_prop_add_max(&p, &a, 1024, 10);  // no maximum
    CHECK_EQ(a.events, 1010);
}
