// The settings and counters of the IPv4 socket side kept per namespace.
#pragma once

#include <orvex/atomic.h>
#include <orvex/types.h>

struct udp_sock_table;
struct ipv4_mib_blocks;

// ICMP settings and the global rate limiter of a namespace.
struct netns_icmp {
    u8 echo_ignore_all, echo_enable_probe, echo_ignore_broadcasts, ignore_bogus_error_responses;
    u8 errors_use_inbound_ifaddr, errors_extension_mask;
    int ratelimit, ratemask, msgs_per_sec, msgs_burst;
    atomic_t credit;
    u32 stamp;
};

// Per-namespace settings and counters of the IPv4 socket side.
struct netns_inet_sock {
    int ip_local_port_low, ip_local_port_high;
    u32 ping_group_low, ping_group_high;
    u8 ip_no_pmtu_disc;
    u8 ip_nonlocal_bind;
    u8 ip_dynaddr;
    u8 ip_early_demux, tcp_early_demux, udp_early_demux;
    u8 ip_forward_update_priority;
    int ip_default_ttl;
    u8 sysctl_tcp_timestamps;
    int ip_unprivileged_port_start;
    int igmp_max_memberships, igmp_max_msf, igmp_qrv;
    u8 igmp_link_local_mcast_reports;
    struct sock* mc_autojoin_sk;  // the kernel's own memberships (address auto-join)
    struct udp_sock_table* udp_table;
    int udp_child_hash_entries;
    int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
    unsigned long* local_reserved_ports;
    struct ipv4_mib_blocks* mib;
    struct netns_icmp icmp;
    u16 ping_port_rover;
    u8 port_parity_warned;
    // The "net/ipv4" table of the namespace.
    struct sysctl_table_head* sysctl_hdr;
    void* sysctl_tbl;
    // The key of the hashed identification counters (zero until first use).
    u64 ip_id_key[2];
    u8 ip_fwd_use_pmtu;
    u8 ip_fwd_update_priority_spare;
    u8 fwmark_reflect;
    // Reassembly: the fragment directory and its settings' table.
    struct frag_dir* fqdir;
    struct sysctl_table_head* frags_hdr;
    void* frags_tbl;
    // Raw sockets that asked for router-alert packets.
    struct ip_ra_listener* ra_chain;
};
