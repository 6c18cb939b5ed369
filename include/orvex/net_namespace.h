// Network namespaces: the record every network namespace keeps, the
// per-namespace subsystems that set up and tear down their state in it,
// and the ids by which one namespace names its peers.
#pragma once

#include <orvex/idr.h>
#include <orvex/list.h>
#include <orvex/llist.h>
#include <orvex/ns_common.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>
#include <orvex/xarray.h>
#include <orvex/notifier.h>
#include <orvex/netns_ipv4.h>
#include <orvex/netns_inet.h>
#include <orvex/netns_ipv6.h>

struct user_namespace;
struct user_counts;
struct key_domain_tag;
struct proc_dir_entry;
struct sock;
struct net_device;
struct hlist_head;

// The settings and counters of the network core kept per namespace.
struct netns_core {
    int sysctl_somaxconn;
    int sysctl_optmem_max;
    int txq_reselection;
    u8 sysctl_txrehash;
    u8 sysctl_tstamp_allow_data;
    u8 sysctl_bypass_prot_mem;
    int sock_inuse;
    int prot_inuse[64];
    sysctl_table_head* core_sysctl_table;
    ctl_table* core_sysctl_entries;  // the namespace's copy of the table
};

struct uevent_ns_socket;
struct netns_netlink {
    uevent_ns_socket* uevent_sock;
    sock* genl_sk;
    sock* rtnl;
    sock* diag_sk;
};

// Local sockets: the name table and "net/unix".
struct unix_name_table;
struct netns_unix {
    unix_name_table* table;
    int max_dgram_qlen;
    sysctl_table_head* sysctl_head;
    ctl_table* sysctl_entries;
};

struct net_generic_array;
struct net {
    // The active references are the common part's count.
    union {
        refcount_t count;
        ns_common ns;
    };
    user_namespace* owner_ns;
    proc_dir_entry* proc_net;       // the namespace's /proc/net tree
    proc_dir_entry* proc_net_stat;  // and its "stat" directory
    netns_core core;
    netns_netlink nl;
    u64 net_cookie;
    refcount_t passive_refs;
    list_head list_link;     // on net_ns_list
    list_head exit_link;  // on the list of namespaces being torn down
    llist_node cleanup_link;  // queued for destruction
    llist_node free_link;     // queued for freeing after the RCU callbacks
    struct user_counts* user_counts;  // the owner's namespace count, charged at creation
    key_domain_tag* keys_domain;
    idr peer_ids;  // namespace id -> peer
    spinlock_t nsid_lock;
    u32 hash_seed;
    u32 dev_list_seq;
    bool dying;
    netns_unix unx;
    netns_ipv4 ipv4;
    netns_inet_sock inet;
    netns_ipv6 ipv6;
    struct netns_tcp* tcp;  // TCP's settings and state
    // The device layer's tables.
    list_head dev_base_head;      // devices in registration order
    hlist_head* dev_name_head;    // 256 buckets: primary and alternate names
    hlist_head* dev_index_head;   // 256 buckets by ifindex & 255
    xarray dev_by_index;          // ifindex -> device
    u32 ifindex_next;
    raw_notifier_head netdev_chain;
    net_device* loopback_dev;
    list_head ptype_all;
    list_head ptype_specific;
    net_generic_array* generic;  // private data slots (RCU)
    sysctl_set sysctls;          // the namespace's /proc/sys/net
};
static_assert(__builtin_offsetof(ns_common, count) == 0);

struct pernet_operations {
    list_head list;
    int (*init)(net* ns);
    void (*exit)(net* ns);
    // Once for a batch of dying namespaces (linked by exit_link), after
    // every exit of this record.
    void (*exit_all)(list_head* net_exit_list) = nullptr;
    // The first teardown step, before the grace period.
    void (*before_exit)(net* ns) = nullptr;
    // Under the routing-netlink lock; devices put on the list are unregistered together.
    void (*exit_with_rtnl)(net* ns, list_head* dev_kill_list) = nullptr;
    // A private data slot of data_size zeroed bytes per namespace: its id is stored here.
    unsigned* data_id = nullptr;
    size_t data_size = 0;
};

// A namespace's private data slots; the first three pointers hold this
// header, so slot ids start at 3.
struct net_generic_array {
    u32 len;  // pointers, header included
    rcu_head rcu;
};
static_assert(sizeof(net_generic_array) <= 3 * sizeof(void*));
static inline void* net_generic(const net* ns, unsigned id) {
    return ((void* const*)READ_ONCE(ns->generic))[id];
}

extern net init_net;
extern list_head net_ns_list;
extern const ns_operations net_ns_file_ops;
// The namespace tags of sysfs directories of network devices.
struct kobject_ns_type_ops;
extern const kobject_ns_type_ops net_ns_type_operations;

extern "C" {
int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
// Device records run after every subsystem record at set-up and before
// them at tear-down.
int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);
void __put_net(net* ns);
// The namespace for a new task set: the old one shared, or a new one with
// the new-network-namespace flag.
net* net_ns_for_new_task(unsigned long flags, user_namespace* owner, net* old);
net* get_net_ns_by_fd(int fd);
net* get_net_ns_by_pid(int pid);
net* net_ns_lookup_by_nsid(net* ns, int id);
int net_ns_peer_id(net* ns, net* peer);
int net_ns_assign_nsid(net* ns, net* peer, unsigned gfp);
void net_ns_root_ids(const net* ns, kuid_t* uid, kgid_t* gid);
// A counted reference through the common part, or -EINVAL once dying.
ns_common* get_net_ns(ns_common* ns);
// Walks the live namespaces under the list lock.
void net_ns_list_lock();
void net_ns_list_unlock();
}

// The initial namespace lives for ever: its references are not counted.
static inline net* get_net(net* ns) {
    if (!ns_is_initial(&ns->ns)) refcount_inc(&ns->count);
    return ns;
}

// A reference unless the namespace is already dying.
static inline net* maybe_get_net(net* ns) {
    return ns_is_initial(&ns->ns) || refcount_inc_not_zero(&ns->count) ? ns : nullptr;
}

static inline void put_net(net* ns) {
    if (!ns_is_initial(&ns->ns) && refcount_dec_and_test(&ns->count)) __put_net(ns);
}

// The names the namespace code gives the same operations.
static inline net* net_ns_get(net* ns) { return get_net(ns); }
static inline void net_ns_put(net* ns) { put_net(ns); }
static inline net* net_ns_try_get(net* ns) { return maybe_get_net(ns); }
static inline bool net_ns_has_peer_id(net* ns, net* peer) { return net_ns_peer_id(ns, peer) >= 0; }
typedef pernet_operations pernet_ops;

#define for_each_net(var) list_for_each_entry(var, &net_ns_list, list_link)
