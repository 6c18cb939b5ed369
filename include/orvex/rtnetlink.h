// Routing netlink: the configuration lock, the handler table that request
// and dump handlers are registered in, and replies and notifications.
#pragma once

#include <orvex/list.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>

struct net;
struct skbuff;
struct module;

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_GETADDR 22
#define RTM_GETROUTE 26
#define RTM_GETMULTICAST 58
#define RTM_GETANYCAST 62
#define RTM_GETNETCONF 82
#define RTM_NEWMDB 84
#define RTM_DELMDB 85
#define RTM_GETMDB 86
#define RTM_NEWNSID 88
#define RTM_DELNSID 89
#define RTM_GETNSID 90
#define RTM_NEWSTATS 92
#define RTM_GETSTATS 94
#define RTM_SETSTATS 95
#define RTM_MAX 123
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTNL_FAMILY_MAX 129

#define RTNLGRP_LINK 1
#define RTNLGRP_NEIGH 3
#define RTNLGRP_NSID 28
#define RTNLGRP_IPV4_MROUTE_R 30
#define RTNLGRP_IPV6_MROUTE_R 31
#define RTNLGRP_STATS 36
#define RTNLGRP_MAX 39

#define RTNL_FLAG_DOIT_UNLOCKED 0x1
#define RTNL_FLAG_BULK_DEL_SUPPORTED 0x2
#define RTNL_FLAG_DUMP_UNLOCKED 0x4
#define RTNL_FLAG_DUMP_SPLIT_NLM_DONE 0x8
#define NLM_F_BULK 0x200

typedef int (*rtnl_doit_func)(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
typedef int (*rtnl_dumpit_func)(skbuff* skb, netlink_callback* cb);

struct rtnl_handler_spec {
    module* owner;
    int family;
    int msgtype;
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    unsigned flags;
};

struct net_device;

// A family's part of a link message's IFLA_AF_SPEC (IPv4, IPv6).
struct rtnl_family_ops {
    list_head list;
    int family;
    int (*fill_link_af)(skbuff* skb, const net_device* dev, u32 ext_filter_mask);
    size_t (*get_link_af_size)(const net_device* dev, u32 ext_filter_mask);
    int (*validate_link_af)(const net_device* dev, const nlattr* attr, netlink_ext_ack* extack);
    int (*set_link_af)(net_device* dev, const nlattr* attr, netlink_ext_ack* extack);
    // The family's part of a statistics message's IFLA_STATS_AF_SPEC.
    int (*fill_stats_af)(skbuff* skb, const net_device* dev);
    size_t (*get_stats_af_size)(const net_device* dev);
};

// A kind of link that RTM_NEWLINK can create by name (IFLA_INFO_KIND).
struct rtnl_link_type {
    list_head list;
    const char* kind;
    size_t priv_size;        // private area of devices made with setup
    bool netns_refund;       // moved back to the initial namespace when theirs dies
    int maxtype;             // highest IFLA_INFO_DATA attribute, at most 50
    const nla_policy_entry* policy;
    int slave_maxtype;       // at most 45
    const nla_policy_entry* slave_policy;
    int (*validate)(nlattr** tb, nlattr** data, netlink_ext_ack* extack);
    net_device* (*alloc)(nlattr** tb, const char* ifname, unsigned char name_assign_type, unsigned num_tx,
                         unsigned num_rx);
    void (*setup)(net_device* dev);
    unsigned (*get_num_tx_queues)();
    unsigned (*get_num_rx_queues)();
    int (*newlink)(net* src_net, net_device* dev, nlattr** tb, nlattr** data, netlink_ext_ack* extack);
    int (*changelink)(net_device* dev, nlattr** tb, nlattr** data, netlink_ext_ack* extack);
    void (*dellink)(net_device* dev, list_head* head);
    size_t (*get_size)(const net_device* dev);
    int (*fill_info)(skbuff* skb, const net_device* dev);
    // Extended statistics (attr: IFLA_STATS_LINK_XSTATS for the device's
    // own, IFLA_STATS_LINK_XSTATS_SLAVE for a port of a master of the type).
    size_t (*get_linkxstats_size)(const net_device* dev, int attr);
    int (*fill_linkxstats)(skbuff* skb, const net_device* dev, int attr);
};

int rtnl_link_register(rtnl_link_type* t);
void rtnl_link_unregister(rtnl_link_type* t);

extern "C" {
void rtnl_family_ops_register(rtnl_family_ops* ops);
void rtnl_family_ops_unregister(rtnl_family_ops* ops);
void rtnl_lock();
void rtnl_unlock();
void rtnl_unlock_raw();
int rtnl_trylock();
bool rtnl_is_locked();
int rtnl_lock_intr();
int rtnl_lock_kill();
void rtnl_defer_free(skbuff* first, skbuff* last);
int rtnl_register_handlers(const rtnl_handler_spec* specs, int n);
void rtnl_unregister_handlers(const rtnl_handler_spec* specs, int n);
void rtnl_unregister_family(int family);
int rtnl_send_to_portid(skbuff* skb, net* ns, u32 pid);
int rtnl_send_notification(skbuff* skb, net* ns, u32 pid, u32 group, const nlmsghdr* nlh, unsigned flags);
void rtnl_mark_group_error(net* ns, u32 group, int error);
// Route dumps: a route's 17 metrics (nothing for the shared defaults) and
// its cache information.
int rtnl_put_route_metrics(skbuff* skb, const u32* metrics);
int rtnl_put_route_cacheinfo(skbuff* skb, const struct dst_record* dst, u32 id, long expires, u32 error);
// A namespace-id event (new or deleted) to the namespace's group 28.
void rtnl_net_notifyid(net* ns, int cmd, int id, u32 portid, nlmsghdr* nlh, unsigned gfp);
}

// Prints the one-time assertion report when the lock is not held.
#define ASSERT_RTNL()                                                           \
    do {                                                                        \
        static bool __warned;                                                   \
        if (!rtnl_is_locked() && !__warned) {                                   \
            __warned = true;                                                    \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
        }                                                                       \
    } while (0)
