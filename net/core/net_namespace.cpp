// The initial network namespace and the per-namespace subsystems: each
// registered subsystem sets up its state in every namespace, the initial
// one at once.
#include <orvex/capability.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/user_namespace.h>

net init_net = {REFCOUNT_INIT(1), &init_user_ns, nullptr, nullptr, {4096, 1, 0, {}}, {}, 1};

namespace {

DEFINE_MUTEX(pernet_mutex);
LIST_HEAD(pernet_list);

// The caller's namespace; a task without a namespace set has the initial.
net* current_net() {
    nsproxy* ns = current->nsproxy;
    return ns && ns->net_ns ? ns->net_ns : &init_net;
}

bool net_current_may_mount() { return ns_capable(current_net()->user_ns, CAP_SYS_ADMIN); }
void* net_grab_current_ns() { return get_net(current_net()); }
const void* net_initial_ns() { return &init_net; }
void net_drop_ns(void* tag) {
    if (tag) put_net((net*)tag);
}

}  // namespace

// Sysfs directories of network devices are tagged by namespace.
const kobject_ns_type_ops net_ns_type_operations = {
    KOBJ_NS_TYPE_NET, net_current_may_mount, net_grab_current_ns, nullptr, net_initial_ns, net_drop_ns,
};

extern "C" {

int register_pernet_subsys(pernet_operations* ops) {
    mutex_guard g(&pernet_mutex);
    if (ops->init) {
        int err = ops->init(&init_net);
        if (err) return err;
    }
    list_add_tail(&ops->list, &pernet_list);
    return 0;
}

// The initial namespace is never freed; there are no others yet.
void __put_net(net* ns) {
    if (ns == &init_net) {
        pr_warn("net: the initial network namespace lost its last reference\n");
        return;
    }
    mutex_guard g(&pernet_mutex);
    pernet_operations* ops;
    list_for_each_entry_reverse(ops, &pernet_list, list)
        if (ops->exit) ops->exit(ns);
}

}

static int net_ns_types_init() { return kobject_ns_register_type(&net_ns_type_operations); }
arch_initcall(net_ns_types_init);
