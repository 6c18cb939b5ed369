// Per-namespace records with private data slots: ids from 3, the data
// zeroed and seen by init, a new namespace with slots of its own, and the
// teardown order (before_exit, exit_with_rtnl, exit, exit_all).
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/string.h>

namespace {

unsigned id_a, id_b;
int steps[16], nsteps;
net* stepped[16];

void step(net* ns, int s) {
    if (nsteps < 16) {
        stepped[nsteps] = ns;
        steps[nsteps++] = s;
    }
}
int init_a(net* ns) {
    int* d = (int*)net_generic(ns, id_a);
    if (d[0] || d[3]) return -EINVAL;  // the slot starts zeroed
    d[0] = 42;
    return 0;
}
void before_a(net* ns) { step(ns, 1); }
void rtnl_a(net* ns, list_head*) { step(ns, 2); }
void exit_a(net* ns) { step(ns, 3); }
void exit_all_a(list_head*) { step(nullptr, 4); }

pernet_operations ops_a = {.init = init_a, .exit = exit_a, .exit_all = exit_all_a, .before_exit = before_a,
                           .exit_with_rtnl = rtnl_a, .data_id = &id_a, .data_size = 16};
pernet_operations ops_b = {.data_id = &id_b, .data_size = 8};
unsigned never;
pernet_operations ops_half = {.data_id = &never};

bool steps_are(net* ns) {
    static const int want[] = {1, 2, 3, 4};
    if (nsteps != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (steps[i] != want[i] || (i < 3 && stepped[i] != ns)) return false;
    return true;
}

}  // namespace

KTEST(net_generic, data_slots_and_teardown_order) {
    KT_CHECK_EQ(register_pernet_subsys(&ops_half), -EINVAL);  // an id without a size
    KT_ASSERT(register_pernet_subsys(&ops_a) == 0);
    KT_ASSERT(register_pernet_subsys(&ops_b) == 0);
    KT_CHECK(id_a >= 3 && id_b > id_a);
    KT_CHECK(*(int*)net_generic(&init_net, id_a) == 42 && net_generic(&init_net, id_b));
    net* ns = net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net);
    KT_ASSERT(!IS_ERR(ns));
    KT_CHECK(*(int*)net_generic(ns, id_a) == 42 && net_generic(ns, id_a) != net_generic(&init_net, id_a));
    nsteps = 0;
    put_net(ns);
    for (int i = 0; i < 200 && nsteps < 4; ++i) msleep(10);
    KT_CHECK(steps_are(ns));
    nsteps = 0;
    unregister_pernet_subsys(&ops_b);
    unregister_pernet_subsys(&ops_a);
    KT_CHECK(steps_are(&init_net));
    // The ids are free again: the next record gets the first of them.
    unsigned old_a = id_a;
    KT_ASSERT(register_pernet_subsys(&ops_b) == 0);
    KT_CHECK_EQ(id_b, old_a);
    unregister_pernet_subsys(&ops_b);
}
