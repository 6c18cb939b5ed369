// Network namespaces: the record every network namespace keeps and the
// per-namespace subsystems that set up and tear down their state in it.
#pragma once

#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/types.h>

struct user_namespace;
struct proc_dir_entry;

struct sock;

// The settings and counters of the network core kept per namespace.
struct netns_core {
    int sysctl_somaxconn;
    u8 sysctl_txrehash;
    int sock_inuse;
    int prot_inuse[64];
};

struct netns_netlink {
    sock* uevent_sk;
    sock* genl_sk;
};

struct net {
    refcount_t count;
    user_namespace* user_ns;
    proc_dir_entry* proc_net;       // the namespace's /proc/net tree
    proc_dir_entry* proc_net_stat;  // and its "stat" directory
    netns_core core;
    netns_netlink nl;
    u64 net_cookie;
};

struct pernet_operations {
    list_head list;
    int (*init)(net* ns);
    void (*exit)(net* ns);
};

extern net init_net;

extern "C" {
int register_pernet_subsys(pernet_operations* ops);
void __put_net(net* ns);
}

static inline net* get_net(net* ns) {
    refcount_inc(&ns->count);
    return ns;
}

// A reference unless the namespace is already dying.
static inline net* maybe_get_net(net* ns) { return refcount_inc_not_zero(&ns->count) ? ns : nullptr; }

static inline void put_net(net* ns) {
    if (refcount_dec_and_test(&ns->count)) __put_net(ns);
}
