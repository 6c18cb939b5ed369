// Saturating and RCU-protected reference counts.
#include <orvex/refcount.h>
#include <orvex/spinlock.h>

#include "../kernel_shims.h"

struct mutex {
    int locked;
};

// Warnings fire once per event, so the counts below depend on this test running before any other
// that misuses a counter.
TEST(refcount, misuse_events) {
    refcount_t r = REFCOUNT_INIT(0);
    shim::log_reset();
    refcount_inc(&r);  // addition on 0
    // Misuse parks the counter at 0xc0000000, midway through the negative half of a signed int, so
    // stray increments and decrements can't soon bring it back to 0.
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    CHECK_EQ(shim::log_count("refcount_t: addition on 0; use-after-free.\n"), 1);
    refcount_set(&r, 0x7fffffff);
    refcount_inc(&r);  // overflow, plain form: event 1
    refcount_set(&r, 0x7fffffff);
    // Returns true, since a saturated object counts as held. The text is the same but the event
    // differs, so a second line is logged.
    CHECK(refcount_inc_not_zero(&r));  // overflow, unless-zero form: event 0
    CHECK_EQ(shim::log_count("refcount_t: saturated; leaking memory.\n"), 2);
    refcount_set(&r, 0x7fffffff);
    refcount_inc(&r);  // event 1 again: quiet
    CHECK_EQ(shim::log_count("saturated; leaking"), 2);
    refcount_set(&r, 1);
    // refcount_dec can't tell its caller that the count reached 0, so nobody would free the
    // object; the counter saturates instead.
    refcount_dec(&r);  // the last reference dropped where it must not be
    CHECK_EQ(shim::log_count("refcount_t: decrement hit 0; leaking memory.\n"), 1);
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    refcount_set(&r, 0);
    // False even though nothing is left: true would tell the caller to free the object a second
    // time.
    CHECK(!refcount_dec_and_test(&r));  // underflow
    CHECK_EQ(shim::log_count("refcount_t: underflow; use-after-free.\n"), 1);
    refcount_warn_saturate(&r, (refcount_saturation_type)9);
    CHECK_EQ(shim::log_count("refcount_t: unknown saturation event!?.\n"), 1);
    refcount_set(&r, 0);
    CHECK(!refcount_inc_not_zero(&r));
    CHECK_EQ(refcount_read(&r), 0u);
}

// After the misuse test: every event has warned once, so this is quiet.
TEST(refcount, saturation_sticks) {
    shim::log_reset();
    refcount_t r = REFCOUNT_INIT(REFCOUNT_SATURATED);
    refcount_inc(&r);
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    CHECK(!refcount_dec_and_test(&r));
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    refcount_dec(&r);
    CHECK(refcount_inc_not_zero(&r));
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    CHECK(refcount_dec_not_one(&r));
    CHECK_EQ(refcount_read(&r), 0xc0000000u);
    CHECK_EQ(shim::log_len, 0u);
}

TEST(refcount, ordinary_counting) {
    refcount_t r = REFCOUNT_INIT(1);
    refcount_inc(&r);
    refcount_add(3, &r);
    CHECK_EQ(refcount_read(&r), 5u);
    CHECK(!refcount_dec_and_test(&r));
    CHECK(!refcount_dec_if_one(&r));
    refcount_set(&r, 1);
    CHECK(refcount_dec_if_one(&r));
    CHECK_EQ(refcount_read(&r), 0u);
    refcount_set(&r, 1);
    CHECK(refcount_dec_and_test(&r));
}

TEST(refcount, dec_not_one_and_locks) {
    shim::install_task();
    shim::log_reset();
    refcount_t r = REFCOUNT_INIT(0);
    // A count of 0 also gives true. This text was already logged through refcount_dec_and_test in
    // misuse_events, so this path must keep a once-only flag of its own.
    CHECK(refcount_dec_not_one(&r));
    CHECK(refcount_dec_not_one(&r));
    CHECK_EQ(shim::log_count("refcount_t: underflow; use-after-free.\n"), 1);
    refcount_set(&r, 1);
    // At 1 it refuses and leaves the count alone, so the caller can take a lock before dropping
    // the last reference.
    CHECK(!refcount_dec_not_one(&r));
    CHECK_EQ(refcount_read(&r), 1u);

    spinlock_t lock;
    refcount_set(&r, 3);
    // 3 drops to 2 and the call returns without the lock; when 1 drops to 0 below, it returns true
    // with the lock held and the caller must release it.
    CHECK(!refcount_dec_and_lock(&r, &lock));
    CHECK_EQ(refcount_read(&r), 2u);
    CHECK_EQ(shim::preempt_count(), 0);
    refcount_set(&r, 1);
    CHECK(refcount_dec_and_lock(&r, &lock));
    CHECK_EQ(refcount_read(&r), 0u);
    CHECK_EQ(shim::preempt_count(), 1);  // returned holding the lock
    spin_unlock(&lock);
    CHECK_EQ(shim::preempt_count(), 0);

    unsigned long flags;
    refcount_set(&r, 1);
    CHECK(refcount_dec_and_lock_irqoff(&r, &lock, &flags));
    CHECK(shim::irq_disabled);
    spin_unlock_irqrestore(&lock, flags);
    CHECK(!shim::irq_disabled);

    mutex m = {0};
    refcount_set(&r, 2);
    CHECK(!refcount_dec_and_mutex_lock(&r, &m));
    CHECK_EQ(m.locked, 0);
    CHECK(refcount_dec_and_mutex_lock(&r, &m));
    CHECK_EQ(m.locked, 1);
}

TEST(rcuref, zones) {
    shim::log_reset();
    shim::install_task();
    rcuref_t ref;
    rcuref_init(&ref, 1);
    CHECK(rcuref_get(&ref));
    CHECK_EQ(rcuref_read(&ref), 2u);
    CHECK(!rcuref_put(&ref));
    CHECK(rcuref_put(&ref));  // the last one
    CHECK_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
    CHECK(!rcuref_get(&ref));  // dead stays dead
    CHECK_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
    // Another thread moved the word after our decrement.
    atomic_set(&ref.refcnt, 0);
    // The word no longer holds RCUREF_NOREF, so it can't be marked dead, and false tells the
    // caller the object is still in use.
    CHECK(!rcuref_put_slow(&ref, RCUREF_NOREF));
    // Saturation.
    atomic_set(&ref.refcnt, (int)RCUREF_MAXREF);
    // One get past the maximum pins the word at the saturated value. It still succeeds, and the
    // put below returns false, so the object leaks rather than being freed while in use.
    CHECK(rcuref_get(&ref));
    CHECK_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
    CHECK_EQ(shim::log_count("rcuref saturated - leaking memory"), 1);
    CHECK(!rcuref_put(&ref));
    CHECK_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
    // A put on a released word is imbalanced.
    atomic_set(&ref.refcnt, (int)RCUREF_DEAD);
    CHECK(!rcuref_put(&ref));
    CHECK_EQ(shim::log_count("rcuref - imbalanced put()"), 1);
    CHECK_EQ(shim::preempt_count(), 0);
}
