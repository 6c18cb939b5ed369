// The forwarding-table notifier: a per-namespace chain on which the IPv4
// and IPv6 tables announce route and rule changes, and the registry of
// their family records.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fib_notifier.h>
#include <orvex/init.h>
#include <orvex/net_namespace.h>
#include <orvex/notifier.h>
#include <orvex/rculist.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

struct fib_notifier_net {
    list_head families;
    atomic_notifier_head chain;
};

// The namespace's slot: raisers read it from any context, so it lives as
// long as the namespace (not on a list that set-up and tear-down change).
unsigned fib_notifier_net_id;

fib_notifier_net* fib_net(net* ns) {
    const net_generic_array* g = READ_ONCE(ns->generic);
    if (!fib_notifier_net_id || !g || fib_notifier_net_id >= g->len) return nullptr;  // before set-up
    return (fib_notifier_net*)net_generic(ns, fib_notifier_net_id);
}

int fib_notifier_net_init(net* ns) {
    fib_notifier_net* fn = fib_net(ns);
    INIT_LIST_HEAD(&fn->families);
    fn->chain.head = nullptr;
    return 0;
}

void fib_notifier_net_exit(net* ns) { WARN_ON_ONCE(!list_empty(&fib_net(ns)->families)); }

pernet_operations fib_notifier_net_ops = [] {
    pernet_operations o{};
    o.init = fib_notifier_net_init;
    o.exit = fib_notifier_net_exit;
    o.data_id = &fib_notifier_net_id;
    o.data_size = sizeof(fib_notifier_net);
    return o;
}();

int fib_notifier_init() { return register_pernet_subsys(&fib_notifier_net_ops); }
subsys_initcall(fib_notifier_init);

void family_free_rcu(rcu_head* h) { kfree(container_of(h, fib_notifier_family, rcu)); }

}  // namespace

extern "C" {

int fib_notify_chain_call(net* ns, unsigned long event, fib_notifier_info* info) {
    fib_notifier_net* fn = fib_net(ns);
    if (!fn) return 0;
    info->ns = ns;
    return notifier_to_errno(atomic_notifier_invoke(&fn->chain, event, info));
}

int fib_notify_one(notifier_entry* nb, unsigned long event, fib_notifier_info* info) {
    return notifier_to_errno(nb->notifier_call(nb, event, info));
}

int fib_notifier_register_listener(net* ns, notifier_entry* nb) {
    fib_notifier_net* fn = fib_net(ns);
    return fn ? atomic_notifier_add(&fn->chain, nb) : -ENODEV;
}

int fib_notifier_unregister_listener(net* ns, notifier_entry* nb) {
    fib_notifier_net* fn = fib_net(ns);
    return fn ? atomic_notifier_remove(&fn->chain, nb) : -ENODEV;
}

fib_notifier_family* fib_notifier_family_add(const fib_notifier_family* tmpl, net* ns) {
    fib_notifier_net* fn = fib_net(ns);
    if (!fn) return (fib_notifier_family*)ERR_PTR(-ENODEV);
    fib_notifier_family* f = (fib_notifier_family*)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
    if (!f) return (fib_notifier_family*)ERR_PTR(-ENOMEM);
    fib_notifier_family* o;
    list_for_each_entry(o, &fn->families, list) {
        if (o->family == f->family) {
            kfree(f);
            return (fib_notifier_family*)ERR_PTR(-EEXIST);
        }
    }
    list_add_tail_rcu(&f->list, &fn->families);
    return f;
}

void fib_notifier_family_remove(fib_notifier_family* f) {
    list_del_rcu(&f->list);
    call_rcu(&f->rcu, family_free_rcu);
}

}  // extern "C"
