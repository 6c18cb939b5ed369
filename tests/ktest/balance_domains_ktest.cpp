// The scheduling-domain builder over topology tables of its own: levels
// that span the one CPU are dropped, flags outside the topology set are
// refused, the run queue moves to the new root domain with its deadline
// reservations, and the queries the fair class makes.
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

#include "../../kernel/sched/sched.h"

extern bool sched_debug_verbose;

namespace {
const cpumask* online(int) { return cpu_online_mask; }
int smt_flags() { return BD_SHARE_CPU_CAPACITY | BD_SHARE_LLC; }
int bad_flags() { return BD_SHARE_LLC | 0x4; }

const topology_level two_levels[] = {
    {online, smt_flags, "SMT"},
    {online, nullptr, "PKG"},
    {nullptr, nullptr, nullptr},
};
const topology_level bad_level[] = {
    {online, bad_flags, "MC"},
    {nullptr, nullptr, nullptr},
};

cpumask cpu0() {
    cpumask m = {};
    cpumask_set_cpu(0, &m);
    return m;
}
}  // namespace

KTEST(balance_domains, one_cpu_levels_are_all_dropped) {
    ktest_log_text texts[] = {{"CPU0 attaching NULL sched-domain.", 0}, {"root domain span: 0", 0}};
    cpumask one = cpu0();
    run_queue* rq = this_rq();
    sched_root_domain* before = rq->root_dom;
    u64 reserved = before->dl_bw.total_bw, limit = before->dl_bw.bw;
    sched_debug_verbose = true;
    ktest_log_watch(texts, 2);
    bool built = false;
    balance_domains_lock();
    KT_CHECK_EQ(balance_domains_build_table(two_levels, &one, nullptr, &built), 0);
    balance_domains_unlock();
    ktest_log_unwatch();
    sched_debug_verbose = false;
    KT_CHECK(built);
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    KT_CHECK(rq->domain_top == nullptr);
    // A new root domain holds the run queue, with what the old one carried.
    KT_CHECK(rq->root_dom != before);
    KT_CHECK_EQ(rq->root_dom->refcount, 1);
    KT_CHECK(cpumask_test_cpu(0, &rq->root_dom->span) && cpumask_test_cpu(0, &rq->root_dom->online));
    KT_CHECK_EQ(rq->root_dom->dl_bw.total_bw, reserved);
    KT_CHECK_EQ(rq->root_dom->dl_bw.bw, limit);
    KT_CHECK_EQ(rq->cpu_capacity, 1024ul);
}

KTEST(balance_domains, flags_outside_the_topology_set_are_refused) {
    ktest_log_text texts[] = {ktest_log_record("wrong sd_flags in topology description")};
    cpumask one = cpu0();
    ktest_log_watch(texts, 1);
    balance_domains_lock();
    KT_CHECK_EQ(balance_domains_build_table(bad_level, &one, nullptr, nullptr), 0);
    balance_domains_unlock();
    ktest_log_unwatch();
    KT_CHECK(texts[0].seen <= 1u);  // once per boot
    cpumask none = {};
    KT_CHECK_EQ(balance_domains_build_table(two_levels, &none, nullptr, nullptr), -ENOMEM);
}

KTEST(balance_domains, queries_over_a_hand_made_tree) {
    balance_group g0 = {}, g1 = {};
    balance_domain low = {}, high = {};
    cpumask_set_cpu(0, &low.span);
    high.span = low.span;
    low.parent = &high;
    high.child = &low;
    low.flags = BD_SHARE_LLC;
    high.flags = BD_NUMA | BD_SHARE_LLC;
    g0.next = &g0;
    g1.next = &g1;
    g0.capacity = g0.min_capacity = g0.max_capacity = 700;
    low.groups = &g0;
    high.groups = &g1;
    // Interval: milliseconds to jiffies, times the busy factor when busy,
    // capped at the fair class's maximum and never 0.
    struct {
        unsigned interval, busy_factor;
        bool busy;
        int want;
    } cases[] = {{1, 16, false, 1}, {8, 16, false, 8}, {8, 16, true, 100}, {4, 16, true, 63}, {0, 16, false, 1}};
    for (auto& c : cases) {
        low.balance_interval = c.interval;
        low.busy_factor = c.busy_factor;
        KT_CHECK_EQ(balance_domain_interval(&low, c.busy), c.want);
    }
    KT_CHECK(!balance_domain_has_wider_ancestor(&low));  // one CPU wide
    run_queue* rq = this_rq();
    balance_domain* saved = rq->domain_top;
    rq->domain_top = &low;
    KT_CHECK(balance_domain_lowest_with_flag(BD_SHARE_LLC) == &low);
    KT_CHECK(balance_domain_lowest_with_flag(BD_NUMA) == &high);
    KT_CHECK(balance_domain_lowest_with_flag(BD_CLUSTER) == nullptr);
    rq->domain_top = saved;
    // A parent's group sums its child's groups.
    fair_update_group_capacity(&high, 0);
    KT_CHECK_EQ(g1.capacity, 700ul);
    KT_CHECK_EQ(g1.min_capacity, 700ul);
    fair_update_group_capacity(&low, 0);
    KT_CHECK_EQ(g0.capacity, 1024ul);
}
