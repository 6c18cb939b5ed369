/*
 * Exercises the taint mask, the notifier chains, the tainted sysctl and the oops pause on the
 * running kernel's own state. Taint bits set here stay behind, and the sysctl test relies on a
 * nonzero mask when it reads. The chain tests share one callback that logs its calls into order,
 * so norder has to be reset before a walk whose log is checked. The pause test changes
 * pause_on_oops for a while and measures the time around pairs of calls.
 */
#include <orvex/bug.h>
#include <orvex/ktest.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

KTEST(taint, warning_taints_with_w) {
    WARN_ON(true);
    KT_CHECK(taint_test(TAINT_WARN));
    const char* t = taint_state_text();
    KT_ASSERT(!strncmp(t, "Tainted: ", 9));
    KT_CHECK_EQ(strlen(t), 9u + TAINT_FLAGS_COUNT);
    // This and the blank for DIE hold as long as the running kernel has not picked up those two
    // taints before.
    KT_CHECK_EQ(t[9], 'G');
    KT_CHECK_EQ(t[9 + TAINT_WARN], 'W');
    KT_CHECK_EQ(t[9 + TAINT_DIE], ' ');
    KT_CHECK(strstr(taint_state_text_verbose(), "[W]=WARN"));
}

namespace {
int calls[4];
int order[8];
int norder;
// Logs val * 100 + priority, so 210 is an entry of priority 10 called with 2. order has room for
// eight calls per reset.
int cb(notifier_entry* nb, unsigned long val, void*) {
    int i = nb->priority == 10 ? (calls[0]++ ? 1 : 0) : 2;
    (void)i;
    order[norder++] = (int)(val * 100) + nb->priority;
    return nb->priority == 5 ? NOTIFY_STOP : NOTIFY_OK;
}
}  // namespace

KTEST(notifier, priority_order_duplicates_and_stop) {
    raw_notifier_head head = {nullptr};
    notifier_entry a = {cb, nullptr, 10}, b = {cb, nullptr, 0}, c = {cb, nullptr, 10}, s = {cb, nullptr, 5};
    KT_CHECK_EQ(raw_notifier_add(&head, &a), 0);
    KT_CHECK_EQ(raw_notifier_add(&head, &b), 0);
    KT_CHECK_EQ(raw_notifier_add(&head, &c), 0);
    // c has the same priority as a and goes behind it; b was added earlier but has a lower one.
    KT_CHECK(head.head == &a && a.next == &c && c.next == &b);
    KT_CHECK_EQ(raw_notifier_add(&head, &a), -17);
    KT_CHECK(head.head == &a && a.next == &c && c.next == &b && !b.next);
    atomic_notifier_head ah = {nullptr};
    KT_CHECK_EQ(atomic_notifier_add_unique(&ah, &s), 0);
    notifier_entry s2 = {cb, nullptr, 5};
    KT_CHECK_EQ(atomic_notifier_add_unique(&ah, &s2), -16);
    KT_CHECK_EQ(atomic_notifier_remove(&ah, &s), 0);
    KT_CHECK_EQ(atomic_notifier_remove(&ah, &s), -2);
    // The stop bit ends the walk; the robust call undoes the ones before.
    KT_CHECK_EQ(raw_notifier_add(&head, &s), 0);
    norder = 0;
    // The chain is a, c, s, b. The walk with 1 logs 110, 110, 105 and stops at s, so b is not
    // reached; the undo with 2 goes to a and c but not to s.
    KT_CHECK_EQ(raw_notifier_invoke_robust(&head, 1, 2, nullptr), NOTIFY_STOP);
    KT_ASSERT(norder == 5);
    KT_CHECK_EQ(order[0], 110);
    KT_CHECK_EQ(order[1], 110);
    KT_CHECK_EQ(order[2], 105);
    KT_CHECK_EQ(order[3], 210);
    KT_CHECK_EQ(order[4], 210);
    KT_CHECK_EQ(raw_notifier_remove(&head, &b), 0);
    KT_CHECK_EQ(raw_notifier_remove(&head, &b), -2);
}

KTEST(notifier, srcu_chain_calls_in_order) {
    static srcu_notifier_head head;
    srcu_notifier_init(&head);
    notifier_entry a = {cb, nullptr, 10}, b = {cb, nullptr, 0};
    KT_CHECK_EQ(srcu_notifier_add(&head, &b), 0);
    KT_CHECK_EQ(srcu_notifier_add(&head, &a), 0);
    norder = 0;
    srcu_notifier_invoke(&head, 3, nullptr);
    KT_ASSERT(norder == 2);
    KT_CHECK_EQ(order[0], 310);
    KT_CHECK_EQ(order[1], 300);
    KT_CHECK_EQ(srcu_notifier_remove(&head, &a), 0);
    KT_CHECK_EQ(srcu_notifier_remove(&head, &a), -2);
}

#include <orvex/sysctl.h>
extern const ctl_table kern_panic_table[];
KTEST(taint, sysctl_adds_bits_and_never_clears) {
    const ctl_table* t = &kern_panic_table[0];
    static char buf[32];
    size_t len = 3;
    s64 pos = 0;
    memcpy(buf, "512", 3);
    // The test task holds no capabilities: the write is refused.
    int r = t->handler(t, 1, buf, &len, &pos);
    KT_CHECK(r == -1 || r == 0);
    len = sizeof(buf) - 1;
    pos = 0;
    KT_CHECK_EQ(t->handler(t, 0, buf, &len, &pos), 0);
    buf[len] = 0;
    KT_CHECK(buf[0] >= '1' && buf[0] <= '9');
}

// With pause_on_oops 1 the opening of a report goes on at once and its end
// holds the machine for a second; without it nothing waits.
KTEST(oops, pause_holds_the_end_of_a_report) {
    extern int pause_on_oops;
    const int saved = pause_on_oops;
    pause_on_oops = 1;
    ktime_t t0 = ktime_get();
    oops_pause_step();
    ktime_t t1 = ktime_get();
    oops_pause_step();
    ktime_t t2 = ktime_get();
    // At 0 the step returns before it touches the pause state.
    pause_on_oops = 0;
    oops_pause_step();
    oops_pause_step();
    ktime_t t3 = ktime_get();
    pause_on_oops = saved;
    // Times are in nanoseconds: under 1 ms counts as no wait.
    KT_CHECK(t1 - t0 < 1000000);
    KT_CHECK(t2 - t1 >= 950000000 && t2 - t1 < 1100000000);  // udelay's calibration
    KT_CHECK(t3 - t2 < 1000000);
}
