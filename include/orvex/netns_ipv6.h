// The IPv6 state a network namespace keeps: the "net/ipv6" settings, the
// "all" and "default" device settings, the address hash with its verify
// work, and the counters of the statistics files.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct inet6_conf;
struct netns_ipv6_route;
struct proc_dir_entry;
struct sysctl_table_head;

struct netns_ipv6_sysctl {
    u8 bindv6only, anycast_src_echo_reply, flowlabel_consistency, auto_flowlabels, fwmark_reflect;
    int idgen_retries, idgen_delay;
    u8 flowlabel_state_ranges, ip_nonlocal_bind;
    int flowlabel_reflect;
    int max_dst_opts_cnt, max_hbh_opts_cnt, max_dst_opts_len, max_hbh_opts_len;
    u8 multipath_hash_policy;
    u32 multipath_hash_fields;
    int seg6_flowlabel;
    u8 fib_notify_on_flag_change;
    u32 ioam6_id;
    u64 ioam6_id_wide;
    // ICMPv6 ("net/ipv6/icmp").
    int icmpv6_time;
    u8 icmpv6_echo_ignore_all, icmpv6_echo_ignore_multicast, icmpv6_echo_ignore_anycast,
        icmpv6_error_anycast_as_unicast, icmpv6_errors_extension_mask;
    u32 icmpv6_ratemask[8];  // one bit per type
    unsigned long* icmpv6_ratemask_ptr;  // the "ratemask" setting's view of it
};

struct netns_ipv6 {
    netns_ipv6_sysctl sysctl;
    sysctl_table_head* ipv6_hdr;
    void* ipv6_tbl;
    inet6_conf* devconf_all;
    inet6_conf* devconf_dflt;
    hlist_head* inet6_addr_lst;  // IN6_ADDR_HSIZE buckets
    struct inet_peer_root* peers;  // long-lived records of remote addresses
    spinlock_t addrconf_hash_lock;
    delayed_work_item addr_chk_work;
    atomic_t addr_generation;
    atomic_t dev_addr_genid;
    // Counters: IPv6 (64-bit), ICMPv6, ICMPv6 messages, UDPv6.
    u64* ip_stats;
    u32* icmp_stats;
    u32* icmp_msg_stats;
    u32* udp_stats;
    proc_dir_entry* proc_dev_snmp;
    netns_ipv6_route* rt6;  // the routing tree and its settings
    void* rt6_sysctl;       // net/ipv6/route
    void* addrlabels;       // the address-label policy table
    struct frag_dir* frags;  // fragments being reassembled
    atomic_t fl_size;          // flow labels of the namespace
    u8 flowlabel_has_excl;     // some label is not shared with anyone
    sysctl_table_head* frags_hdr;
    void* frags_tbl;
    // Kernel sockets: neighbour discovery sends from ndisc_sk, MLD from
    // igmp_sk; mc_autojoin_sk holds the memberships of auto-join addresses.
    struct sock* ndisc_sk;
    struct sock* igmp_sk;
    struct sock* mc_autojoin_sk;
};
