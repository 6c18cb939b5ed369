// The IPv4 forwarding table: route types, the shared route information
// (fib_info and its path), the trie that holds the main and local tables of
// a namespace, lookups and the route messages that describe a route.
#pragma once

#include <orvex/dst.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/endian.h>
#include <orvex/user_ptr.h>

struct net;
struct net_device;
struct nlattr;
struct nlmsg_header;
struct skbuff;
struct netlink_ext_ack;
struct netlink_dump_state;
struct notifier_entry;
struct nexthop;
struct in_device;

// Route types.
enum : u8 {
    RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST, RTN_BLACKHOLE,
    RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW, RTN_NAT, RTN_XRESOLVE,
};
#define RTN_MAX 11

// Scopes.
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

// Tables.
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_COMPAT 252
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

// Route protocols.
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3

// Path and route flags.
#define RTNH_F_DEAD 0x1
#define RTNH_F_PERVASIVE 0x2
#define RTNH_F_ONLINK 0x4
#define RTNH_F_OFFLOAD 0x8
#define RTNH_F_LINKDOWN 0x10
#define RTNH_F_UNRESOLVED 0x20
#define RTNH_F_TRAP 0x40
#define RTNH_COMPARE_MASK (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP)
#define RTM_F_OFFLOAD 0x4000
#define RTM_F_TRAP 0x8000
#define RTM_F_OFFLOAD_FAILED 0x20000000

// Route message types and attributes.
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTNLGRP_IPV4_ROUTE 7
enum {
    RTA_UNSPEC, RTA_DST, RTA_SRC, RTA_IIF, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_PREFSRC, RTA_METRICS,
    RTA_MULTIPATH, RTA_PROTOINFO, RTA_FLOW, RTA_CACHEINFO, RTA_SESSION, RTA_MP_ALGO, RTA_TABLE, RTA_MARK,
    RTA_MFC_STATS, RTA_VIA, RTA_NEWDST, RTA_PREF, RTA_ENCAP_TYPE, RTA_ENCAP, RTA_EXPIRES, RTA_PAD, RTA_UID,
    RTA_TTL_PROPAGATE, RTA_IP_PROTO, RTA_SPORT, RTA_DPORT, RTA_NH_ID,
};
#define RTA_MAX 30

// Metrics (types 1-17).
enum {
    RTAX_UNSPEC, RTAX_LOCK, RTAX_MTU, RTAX_WINDOW, RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND, RTAX_ADVMSS,
    RTAX_REORDERING, RTAX_HOPLIMIT, RTAX_INITCWND, RTAX_FEATURES, RTAX_RTO_MIN, RTAX_INITRWND, RTAX_QUICKACK,
    RTAX_CC_ALGO, RTAX_FASTOPEN_NO_COOKIE,
};
#define RTAX_MAX 17

// The fixed part of a route message.
struct rtmsg {
    u8 rtm_family, rtm_dst_len, rtm_src_len, rtm_tos;
    u8 rtm_table, rtm_protocol, rtm_scope, rtm_type;
    u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);

// The key of every IPv4 route lookup.
struct ip_flow_key {
    int oif;   // output interface (0: any)
    int iif;   // input interface (1: loopback, the local origin)
    int l3mdev;
    u32 mark;
    u8 tos;
    u8 scope;
    u8 proto;
    u8 flags;
    u32 secid;
    u32 uid;
    u32 daddr, saddr;  // network order
    u16 dport, sport;
};


struct rtable;

// The common part of a path, shared in layout with nexthop objects' paths.
struct fib_nh_common {
    net_device* nhc_dev;
    int nhc_oif;
    u8 nhc_scope;
    u8 nhc_family;
    u8 nhc_gw_family;
    u8 nhc_flags;
    void* nhc_lwtstate;
    union {
        u32 ipv4;
        u8 ipv6[16];
    } nhc_gw;
    rtable** nhc_pcpu_rth_output;  // the output route cache
    rtable* nhc_rth_input;          // the cached input route
    void* nhc_exceptions;           // the exception table
};

struct fib_info;

struct fib_nh {
    fib_nh_common nh_common;
    hlist_node nh_hash;  // in the device's list of paths
    fib_info* nh_parent;
    u32 nh_saddr;
    int nh_saddr_genid;
};

struct fib_info {
    hlist_node fib_hash;
    hlist_node fib_lhash;
    list_head nh_list;
    net* fib_net;
    int fib_treeref;
    refcount_t fib_clntref;
    u32 fib_flags;
    u8 fib_dead;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    u32 fib_prefsrc;
    u32 fib_tb_id;
    u32 fib_priority;
    dst_metrics_record* fib_metrics;  // shared default or own
    int fib_nhs;
    u8 fib_nh_is_v6;
    u8 nh_updated;
    u8 pfsrc_removed;
    nexthop* nh;
    rcu_head rcu;
    fib_nh fib_nh[];
};

// What a request or an address event asks of the table.
struct fib_route_config {
    u8 fc_dst_len;
    u8 fc_dscp;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u8 fc_gw_family;
    u32 fc_table;
    u32 fc_dst;
    union {
        u32 fc_gw4;
        u8 fc_gw6[16];
    };
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    u32 fc_prefsrc;
    u32 fc_nh_id;
    nlattr* fc_mx;
    nlattr* fc_mp;
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    struct {
        nlmsg_header* nlh;
        net* nl_net;
        u32 portid;
    } fc_nlinfo;
    nlattr* fc_encap;
    u16 fc_encap_type;
};

struct fib_route_table;
struct fib_alias;

// What a successful lookup fills.
struct fib_lookup_result {
    u32 prefix;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    u32 tclassid;
    u8 dscp;
    fib_nh_common* nhc;
    fib_info* fi;
    fib_route_table* table;
    hlist_head* fa_head;
};

// Lookup flags.
#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2

// The route-type table: a lookup's error and the smallest scope per type.
struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

// A dump's filter.
struct fib_dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    u8 protocol;
    u8 rt_type;
    u32 flags;
    net_device* dev;
};

// A route as a message describes it.
struct fib_rt_info {
    fib_info* fi;
    u32 tb_id;
    u32 dst;
    int dst_len;
    u8 dscp;
    u8 type;
    u8 offload : 1, trap : 1, offload_failed : 1;
};

// Addresses travel in network order; the trie keys them in host order.
static inline u32 ip4_ntoh(u32 v) { return kHostBigEndian ? v : __builtin_bswap32(v); }
static inline u32 ip4_hton(u32 v) { return ip4_ntoh(v); }
// The mask of a prefix length, in network order.
// What a driver reports about a route it carries.
struct fib_hw_flags_report {
    fib_info* fi;
    u32 tb_id;
    u32 dst;
    int dst_len;
    u8 dscp;
    u8 type;
    bool offload, trap, offload_failed;
};

static inline u32 fib_prefix_mask(int len) { return len ? ip4_hton(~0u << (32 - len)) : 0; }

extern "C" {
// The trie.
fib_route_table* fib_trie_table_new(u32 id, fib_route_table* alias);
void fib_trie_table_free(fib_route_table* tb);
u32 fib_table_id(const fib_route_table* tb);
int fib_trie_lookup(fib_route_table* tb, const ip_flow_key* flp, fib_lookup_result* res, int flags);
int fib_trie_insert(net* ns, fib_route_table* tb, fib_route_config* cfg, netlink_ext_ack* extack);
int fib_trie_delete(net* ns, fib_route_table* tb, fib_route_config* cfg, netlink_ext_ack* extack);
int fib_trie_flush(net* ns, fib_route_table* tb, bool flush_all);
int fib_trie_dump(fib_route_table* tb, skbuff* skb, netlink_dump_state* cb, fib_dump_filter* filter);
int fib_trie_notifier_replay(net* ns, notifier_entry* nb, netlink_ext_ack* extack);
void fib_info_notify_replaced(net* ns, void* nlinfo);
void fib_alias_hw_flags_update(net* ns, const fib_hw_flags_report* report);
int fib_trie_proc_init(net* ns);
void fib_trie_proc_exit(net* ns);
int fib_trie_default_count(const fib_route_table* tb);

// Route information.
fib_info* fib_info_build(fib_route_config* cfg, netlink_ext_ack* extack);
void fib_info_drop(fib_info* fi);
void fib_info_unref(fib_info* fi);
int fib_info_hash_init(net* ns);
void fib_info_hash_free(net* ns);
bool fib_path_matches_config(const fib_route_config* cfg, const fib_info* fi, netlink_ext_ack* extack);
bool fib_config_metrics_equal(const fib_route_config* cfg, const fib_info* fi);
int fib_paths_device_down(net_device* dev, unsigned long event, bool force);
int fib_paths_device_up(net_device* dev, u32 flags);
int fib_prefsrc_address_gone(net_device* dev, u32 addr);
int fib_gateway_live_on_device(u32 gw, net_device* dev);
void fib_paths_mtu_changed(net_device* dev, unsigned old_mtu);
int fib_path_put_attrs(skbuff* skb, const fib_nh_common* nhc, u8 rt_family, unsigned char* flags, bool skip_oif);
int fib_path_put_nested(skbuff* skb, const fib_nh_common* nhc, int nh_weight, u8 rt_family, u32 nh_tclassid);
int fib_path_check(net* ns, fib_nh* nh, u32 table, u8 scope, netlink_ext_ack* extack);
int fib_route_fill(skbuff* skb, u32 portid, u32 seq, int event, const fib_rt_info* ri, unsigned flags);
void fib_route_notify(int event, u32 key, fib_alias* fa, int dst_len, u32 tb_id, const fib_route_config* cfg,
                      unsigned nlm_flags);
void fib_path_choose(net* ns, fib_lookup_result* res, ip_flow_key* fl, const skbuff* skb);
u32 fib_lookup_source_addr(net* ns, const fib_lookup_result* res);
bool fib_nhc_lookup_usable(const fib_nh_common* nhc, int oif, int flags);

// A route's metrics attribute as a record (the shared default without one).
dst_metrics_record* route_metrics_from_attr(nlattr* fc_mx, int fc_mx_len, netlink_ext_ack* extack);
void route_metrics_put(dst_metrics_record* m);

// Congestion-control names as route metrics carry them (0: unknown).
u32 tcp_ca_key_by_name(const char* name, bool* ecn);
const char* tcp_ca_name_by_key(u32 key, char* buf);

// Nexthop objects as routes use them.
fib_nh_common* nexthop_lookup_usable(nexthop* nh, int fib_flags, const ip_flow_key* flp, int* nhsel, bool* blackhole);
bool nexthop_uses_dev(const nexthop* nh, const net_device* dev);
fib_nh_common* nexthop_first_path(nexthop* nh);
nexthop* nexthop_find_by_id(net* ns, u32 id);
u32 nexthop_id_of(const nexthop* nh);
bool nexthop_is_blackhole(const nexthop* nh);
int nexthop_route_check(const nexthop* nh, fib_route_config* cfg, netlink_ext_ack* extack);
void nexthop_link_info(nexthop* nh, fib_info* fi);
bool nexthop_grab(nexthop* nh);
void nexthop_release(nexthop* nh);

// The frontend.
fib_route_table* fib_table_get(net* ns, u32 id);
int fib_lookup_main(net* ns, const ip_flow_key* flp, fib_lookup_result* res, int flags);
unsigned inet_table_addr_type(net* ns, u32 addr, u32 tb_id);
unsigned inet_local_addr_type(net* ns, u32 addr);
unsigned inet_dev_addr_route_type(net* ns, const net_device* dev, u32 addr);
void fib_flush_namespace(net* ns);
int ip_route_ioctl(net* ns, unsigned cmd, user_ptr<void> arg);
u32 fib_reply_source(const skbuff* skb);
unsigned inet_dev_local_addr_type(net* ns, const net_device* dev, u32 addr);
int fib4_notify(net* ns, unsigned long event, void* info);
}

// The first path's common part of a lookup result.
static inline fib_nh_common* fib_res_path(const fib_lookup_result* res) { return res->nhc; }
