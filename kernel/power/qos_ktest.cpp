/*
 * Runs requests through one frequency pair on the stack and checks the aggregated limits, the
 * return codes (1 changed, 0 unchanged) and the value handed to a notifier on the minimum side.
 */
#include <orvex/ktest.h>
#include <orvex/pm_qos.h>

namespace {
long notified = -5;
int qos_cb(notifier_entry*, unsigned long v, void*) {
    notified = (long)v;
    return 0;
}
}  // namespace

KTEST(pm_qos, frequency_requests_aggregate) {
    freq_constraint_pair qos;
    freq_constraints_init(&qos);
    KT_CHECK_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), 0x7fffffff);
    KT_CHECK_EQ(freq_qos_value_read(nullptr, FREQ_QOS_MAX), 0x7fffffff);
    notifier_entry nb = {qos_cb, nullptr, 0};
    KT_CHECK_EQ(freq_qos_notifier_add(&qos, FREQ_QOS_MIN, &nb), 0);
    freq_request a = {}, b = {}, c = {};
    KT_CHECK_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 800), 1);
    KT_CHECK_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MIN, 1000), 1);
    KT_CHECK_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 1000);
    KT_CHECK_EQ(freq_qos_update_request(&b, 1000), 0);
    KT_CHECK_EQ(freq_qos_remove_request(&b), 1);
    KT_CHECK_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 800);
    KT_CHECK_EQ(notified, 800);
    // -1 asks for the default, which already is the effective maximum, so the add reports no
    // change.
    KT_CHECK_EQ(freq_qos_add_request(&qos, &c, FREQ_QOS_MAX, -1), 0);
    KT_CHECK_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), 0x7fffffff);
    // a is still linked, so adding it again is refused with -EINVAL.
    KT_CHECK_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 5), -22);
    freq_qos_remove_request(&a);
    freq_qos_remove_request(&c);
    // With its last request gone, the minimum falls back to no_constraint_value.
    KT_CHECK_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 0);
    KT_CHECK_EQ(freq_qos_notifier_remove(&qos, FREQ_QOS_MIN, &nb), 0);
}
