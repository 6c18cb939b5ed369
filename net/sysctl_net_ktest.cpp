// A namespace's sysctl table that still points at global data: read-only
// with a warning outside the initial namespace, untouched inside it.
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

int kt_global_value = 7;

// Copies of a table whose first two entries point at a global and whose
// last points at memory of its own.
ctl_table* make_table(int* own) {
    const ctl_table tmpl[] = {
        {"kt_shared", &kt_global_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
        {"kt_fixed", &kt_global_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
        {"kt_own", own, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    };
    return (ctl_table*)kmemdup(tmpl, sizeof(tmpl), GFP_KERNEL);
}

}  // namespace

KTEST(net_sysctl, global_data_is_read_only_outside_the_initial_namespace) {
    int* own = (int*)kzalloc(sizeof(int), GFP_KERNEL);
    KT_ASSERT(own);
    net* ns = net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net);
    KT_ASSERT(!IS_ERR(ns));
    const struct {
        net* where;
        unsigned warnings;
        u16 shared_mode;
    } cases[] = {{&init_net, 0, 0644}, {ns, 1, 0444}};
    for (const auto& c : cases) {
        ctl_table* t = make_table(own);
        KT_ASSERT(t);
        ktest_log_text warn = {"data points to kernel global data", 0};
        ktest_log_watch(&warn, 1);
        sysctl_table_head* h = net_sysctl_register(c.where, "net/kt_sysctl", t, 3);
        ktest_log_unwatch();
        KT_CHECK(h != nullptr);
        KT_CHECK_EQ(warn.seen, c.warnings);
        KT_CHECK_EQ(t[0].mode, c.shared_mode);
        KT_CHECK_EQ(t[1].mode, 0444);  // read-only entries pass as they are
        KT_CHECK_EQ(t[2].mode, 0644);  // the namespace's own memory stays writable
        if (h) net_sysctl_unregister(h);
        kfree(t);
    }
    put_net(ns);
    kfree(own);
}
