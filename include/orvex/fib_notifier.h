// The forwarding-table notifier: events of the IPv4 and IPv6 tables and
// the family records that let a listener read and dump them.
#pragma once

#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/types.h>

struct net;
struct notifier_entry;
struct module;

struct fib_notifier_info {
    net* ns;
    int family;
    void* extack;
};

struct fib_notifier_family {
    int family;
    list_head list;
    unsigned int (*fib_seq_read)(net* ns);
    int (*fib_dump)(net* ns, notifier_entry* nb, void* extack);
    module* owner;
    rcu_head rcu;
};

extern "C" {
int fib_notify_chain_call(net* ns, unsigned long event, fib_notifier_info* info);
int fib_notify_one(notifier_entry* nb, unsigned long event, fib_notifier_info* info);
int fib_notifier_register_listener(net* ns, notifier_entry* nb);
int fib_notifier_unregister_listener(net* ns, notifier_entry* nb);
fib_notifier_family* fib_notifier_family_add(const fib_notifier_family* tmpl, net* ns);
void fib_notifier_family_remove(fib_notifier_family* f);
}
