// The IPv4 state a network namespace keeps: its forwarding tables, the
// shared route information, interface addresses and generation counters.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct fib_route_table;
struct fib_notifier_family;
struct inet4_devconf;
struct sock;
struct sysctl_table_head;
struct inet_peer_root;

struct netns_ipv4 {
    // The forwarding tables: main (254) then local (255).
    fib_route_table* fib_main;
    fib_route_table* fib_local;
    sock* fibnl;  // the FIB-lookup netlink socket
    u8 fib_has_custom_local_routes;
    u8 fib_notify_on_flag_change;
    int fib_seq;
    fib_notifier_family* notifier_ops;
    atomic_t dev_addr_genid;
    atomic_t rt_genid;
    atomic_t fnhe_genid;
    // Route settings ("net/ipv4/route").
    int ip_rt_min_pmtu;
    int ip_rt_mtu_expires;
    int ip_rt_min_advmss;
    sysctl_table_head* route_hdr;
    void* route_tbl;
    // The route proc files were made (a set-up goes on without them).
    bool rt_proc_files;
    // The shared route information: 2 x 2^bits heads, info then source.
    hlist_head* fib_info_hash;
    unsigned fib_info_hash_bits;
    unsigned fib_info_cnt;
    // Interface addresses.
    hlist_head* inet_addr_lst;  // 256 buckets by local address
    inet4_devconf* devconf_all;
    inet4_devconf* devconf_dflt;
    sysctl_table_head* forw_hdr;
    void* forw_tbl;
    delayed_work_item addr_chk_work;
    u8 nexthop_compat_mode;
    inet_peer_root* peers;
    // Nexthop objects: the id tree and the device hash.
    rb_tree_root nh_root;
    hlist_head* nh_devhash;
    u32 nh_last_id;
    u32 nh_seq;
};
