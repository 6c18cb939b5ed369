/*
 * Drives the CPU hotplug state table with callbacks that just count their calls or fail. It
 * installs a state in the dynamic range and one at fixed slot 170, checks that a taken slot is
 * refused without a callback, then checks removal and the reuse of a freed slot.
 */
#include <orvex/cpuhotplug.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>

namespace {
int ups, downs;
int up_cb(unsigned) {
    ups++;
    return 0;
}
int down_cb(unsigned) {
    downs++;
    return 0;
}
int failing_up(unsigned) { return -EIO; }
}  // namespace

KTEST(cpuhp, states_run_for_the_online_processor) {
    ups = downs = 0;
    int st = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:online", true, up_cb, down_cb, false);
    KT_ASSERT(st >= CPUHP_AP_ONLINE_DYN && st <= CPUHP_AP_ONLINE_DYN_END);
    KT_CHECK_EQ(ups, 1);
    KT_CHECK_EQ(__cpuhp_setup_state(170, "ktest:fixed", true, up_cb, down_cb, false), 0);
    KT_CHECK_EQ(__cpuhp_setup_state(170, "again", true, up_cb, down_cb, false), -EBUSY);
    KT_CHECK_EQ(ups, 2);
    // Passing false skips down_cb, so the one counted teardown comes from the removal below.
    __cpuhp_remove_state(170, false);
    KT_CHECK_EQ(__cpuhp_remove_state(st, true), 0);
    KT_CHECK_EQ(downs, 1);
    // A failing start-up leaves the entry free.
    int st2 = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fail", true, failing_up, down_cb, false);
    KT_CHECK_EQ(st2, -EIO);
    int st3 = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:ok", true, up_cb, nullptr, false);
    // The number of the first state comes back because its removal freed the slot and the failed
    // set-up did not keep it.
    KT_CHECK_EQ(st3, st);
    __cpuhp_remove_state(st3, false);
    KT_CHECK(attack_vector_is_mitigated(0));
    KT_CHECK(!attack_vector_is_mitigated(2));
}
