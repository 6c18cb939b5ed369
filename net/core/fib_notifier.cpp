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
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

struct fib_notifier_net {
    list_head families;
    atomic_notifier_head chain;
};

// One record per namespace, found by the namespace.
struct fib_net_slot {
    net* ns;
    fib_notifier_net data;
    list_head link;
};
LIST_HEAD(fib_slots);

fib_notifier_net* fib_net(net* ns) {
    fib_net_slot* s;
    list_for_each_entry(s, &fib_slots, link) if (s->ns == ns) return &s->data;
    return nullptr;
}

int fib_notifier_net_init(net* ns) {
    fib_net_slot* s = (fib_net_slot*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->ns = ns;
    INIT_LIST_HEAD(&s->data.families);
    s->data.chain.head = nullptr;
    list_add_tail(&s->link, &fib_slots);
    return 0;
}

void fib_notifier_net_exit(net* ns) {
    fib_net_slot* s;
    list_for_each_entry(s, &fib_slots, link) {
        if (s->ns != ns) continue;
        WARN_ON(!list_empty(&s->data.families));
        list_del(&s->link);
        kfree(s);
        return;
    }
}

pernet_operations fib_notifier_net_ops = {{}, fib_notifier_net_init, fib_notifier_net_exit, nullptr};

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
    list_add_tail(&f->list, &fn->families);
    return f;
}

void fib_notifier_family_remove(fib_notifier_family* f) {
    list_del(&f->list);
    call_rcu(&f->rcu, family_free_rcu);
}

}  // extern "C"
