// Nexthop objects: named, shareable next hops that routes refer to by id,
// single (device and gateway, or a blackhole) or groups of others spread
// by hash threshold or over a table of resilient buckets.
#pragma once

#include <orvex/ip_fib.h>
#include <orvex/ipv6_route.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct net;
struct nexthop;

#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106
#define RTM_NEWNEXTHOPBUCKET 116
#define RTM_DELNEXTHOPBUCKET 117
#define RTM_GETNEXTHOPBUCKET 118
#define RTNLGRP_NEXTHOP 32

enum {
    NHA_UNSPEC, NHA_ID, NHA_GROUP, NHA_GROUP_TYPE, NHA_BLACKHOLE, NHA_OIF, NHA_GATEWAY, NHA_ENCAP_TYPE, NHA_ENCAP,
    NHA_GROUPS, NHA_MASTER, NHA_FDB, NHA_RES_GROUP, NHA_RES_BUCKET, NHA_OP_FLAGS, NHA_GROUP_STATS,
    NHA_HW_STATS_ENABLE, NHA_HW_STATS_USED,
};
#define NHA_MAX 17

// The fixed part of nexthop messages.
struct nhmsg {
    u8 nh_family, nh_scope, nh_protocol, resvd;
    u32 nh_flags;
};
// A group entry on the wire.
struct nexthop_grp {
    u32 id;
    u8 weight;
    u8 weight_high;
    u16 resvd2;
};

struct nexthop_info {
    hlist_node dev_hash;
    nexthop* nh_parent;
    u8 family;
    bool reject_nh;
    bool fdb_nh;
    // The path of the family; an IPv6 path begins with the common part of
    // fib_nh, so fib_nh.nh_common reads device, gateway and flags of either.
    union {
        fib_nh fib_nh;
        fib6_nexthop fib6_nh;
    };
};

struct nexthop_group_member;

struct nexthop_bucket {
    nexthop_group_member* nh_entry;
    unsigned long used_time;
    unsigned long migrated_time;
    bool occupied;
    u8 nh_flags;
};

struct nexthop_bucket_table {
    net* ns;
    u32 nhg_id;
    delayed_work_item upkeep_dw;
    list_head uw_nh_entries;
    unsigned long unbalanced_since;
    u32 idle_timer;
    u32 unbalanced_timer;
    u16 num_nh_buckets;
    nexthop_bucket nh_buckets[];
};

struct nexthop_group_member {
    nexthop* nh;
    u64 packets;
    u16 weight;
    union {
        int upper_bound;  // hash-threshold
        struct {
            list_head uw_nh_entry;
            u16 count_buckets;
            u16 wants_buckets;
        } res;
    };
    list_head nh_list;  // in the member's list of groups
    nexthop* nh_parent;
};

struct nh_group {
    nh_group* spare;
    u16 num_nh;
    bool is_multipath;
    bool hash_threshold;
    bool resilient;
    bool fdb_nh;
    bool has_v4;
    bool hw_stats;
    nexthop_bucket_table* res_table;
    nexthop_group_member nh_entries[];
};

struct nexthop {
    rb_tree_node rb_node;
    list_head fi_list;
    list_head f6i_list;
    list_head fdb_list;
    list_head grp_list;
    net* ns;
    u32 id;
    u8 protocol;
    u8 nh_flags;
    bool is_group;
    bool dead;  // removed: no route may take it up any more
    refcount_t refcnt;
    rcu_head rcu;
    union {
        nexthop_info* nh_info_;
        nh_group* nh_grp;
    };
};

// The per-namespace state of nexthop objects.
struct netns_nexthop {
    rb_tree_root rb_root;
    hlist_head* devhash;  // 256 chains
    u32 last_id_allocated;
    u32 seq;
};

extern "C" {
nexthop* nexthop_find(net* ns, u32 id);
nexthop* nexthop_group_pick(nexthop* nh, int hash);
int nexthop_route6_check(const nexthop* nh, bool has_src_prefix, netlink_ext_ack* extack);
int nexthop_visit_ipv6_paths(nexthop* nh, int (*fn)(fib6_nexthop* nh6, void* arg), void* arg);
}

static inline bool nexthop_is_multipath(const nexthop* nh) { return nh->is_group && nh->nh_grp->is_multipath; }
static inline fib6_nexthop* nexthop_ipv6_path(nexthop* nh) {
    return !nh->is_group && nh->nh_info_->family == 10 ? &nh->nh_info_->fib6_nh : nullptr;
}
