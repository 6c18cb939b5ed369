// The initial namespaces are in the namespace tree, found by identifier.
#include <orvex/ktest.h>
#include <orvex/ns_common.h>
#include <orvex/pid_namespace.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>

extern uts_namespace init_uts_ns;

KTEST(nstree, initial_namespaces_are_listed) {
    KT_CHECK(ns_tree_lookup(init_uts_ns.ns.ns_id, 0) == &init_uts_ns.ns);
    KT_CHECK(ns_tree_lookup(init_user_ns.ns.ns_id, 0) == &init_user_ns.ns);
    KT_CHECK(ns_tree_lookup(init_pid_ns.ns.ns_id, 0) == &init_pid_ns.ns);
    KT_CHECK(ns_tree_lookup(init_uts_ns.ns.ns_id, init_uts_ns.ns.ns_type) == &init_uts_ns.ns);
}
