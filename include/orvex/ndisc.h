// Neighbour discovery: the ICMPv6 messages that resolve IPv6 neighbours,
// find routers and redirect traffic, their options, and the IPv6
// neighbour table "ndisc_cache".
#pragma once

#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_sock.h>
#include <orvex/neighbour.h>

struct inet6_device;

// Message types.
#define NDISC_ROUTER_SOLICITATION 133
#define NDISC_ROUTER_ADVERTISEMENT 134
#define NDISC_NEIGHBOUR_SOLICITATION 135
#define NDISC_NEIGHBOUR_ADVERTISEMENT 136
#define NDISC_REDIRECT 137

// Option types.
enum {
    ND_OPT_PREFIX_INFO_END = 0,
    ND_OPT_SOURCE_LL_ADDR = 1,
    ND_OPT_TARGET_LL_ADDR = 2,
    ND_OPT_PREFIX_INFO = 3,
    ND_OPT_REDIRECT_HDR = 4,
    ND_OPT_MTU = 5,
    ND_OPT_NONCE = 14,
    ND_OPT_ARRAY_MAX = 15,
    ND_OPT_ROUTE_INFO = 24,
    ND_OPT_RDNSS = 25,
    ND_OPT_DNSSL = 31,
    ND_OPT_6CO = 34,
    ND_OPT_CAPTIVE_PORTAL = 37,
    ND_OPT_PREF64 = 38,
};

struct nd_opt_hdr {
    u8 nd_opt_type;
    u8 nd_opt_len;  // in units of 8 bytes
};

// What the option parser found: the first option of each recognised type
// (slot 0 holds the last prefix-information option), then the first and
// last options meant for user space.
struct ndisc_options {
    nd_opt_hdr* nd_opt_array[ND_OPT_ARRAY_MAX];
    nd_opt_hdr* nd_useropts;
    nd_opt_hdr* nd_useropts_end;
};
#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end nd_opt_array[ND_OPT_PREFIX_INFO_END]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]
#define nd_opts_nonce nd_opt_array[ND_OPT_NONCE]

// The fixed part of solicitations, advertisements and redirects.
struct nd_msg {
    u8 type, code;
    u16 checksum;
    u32 word;  // reserved; the advertisement's flags in its top byte
    in6_addr target;
    u8 opt[0];
};
static_assert(sizeof(nd_msg) == 24);
#define ND_NA_ROUTER 0x80000000u
#define ND_NA_SOLICITED 0x40000000u
#define ND_NA_OVERRIDE 0x20000000u

// A router advertisement's fixed part.
struct ra_msg {
    u8 type, code;
    u16 checksum;
    u8 hop_limit;
    u8 flags;
    u16 router_lifetime;
    u32 reachable_time;
    u32 retrans_timer;
};
static_assert(sizeof(ra_msg) == 16);

// The space a link-layer address option takes on a device.
static inline int ndisc_opt_addr_space(const net_device* dev) {
    int pad = dev->type == 32 ? 2 : 0;
    return (dev->addr_len + pad + 2 + 7) & ~7;
}

extern neighbour_table nd_tbl;

extern "C" {
int ndisc_mc_map(const in6_addr* addr, u8* buf, net_device* dev, int dir);
skbuff* ndisc_ns_create(net_device* dev, const in6_addr* target, const in6_addr* saddr, u64 nonce);
void ndisc_send_skb(skbuff* skb, const in6_addr* daddr, const in6_addr* saddr);
void ndisc_send_na(net_device* dev, const in6_addr* daddr, const in6_addr* target, bool router, bool solicited,
                   bool override, bool inc_opt);
void ndisc_solicit_send(net_device* dev, const in6_addr* target, const in6_addr* daddr, const in6_addr* saddr,
                        u64 nonce);
void ndisc_router_solicit_send(net_device* dev, const in6_addr* saddr, const in6_addr* daddr);
void ndisc_announce_all(net_device* dev);
void ndisc_redirect_send(skbuff* skb, const in6_addr* target);
// The redirect limit of a peer: six at once, then one a second.
bool ipv6_peer_allow(net* ns, const in6_addr* addr);
// The peer record's tokens for one message per interval (ticks), bursts of six.
bool ipv6_peer_allow_every(net* ns, const in6_addr* addr, int interval);
ndisc_options* ndisc_options_parse(net_device* dev, u8* opt, int opt_len, ndisc_options* ndopts);
u8* ndisc_option_lladdr(nd_opt_hdr* p, net_device* dev);
void ndisc_entry_update(net_device* dev, neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u8 icmp6_type,
                        ndisc_options* ndopts);
int ndisc_receive(skbuff* skb);
int ndisc_param_sysctl_hook(const ctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int ndisc_start();
// The namespace's control socket, made and released with it.
int ndisc_net_init(net* ns);
void ndisc_net_exit(net* ns);
int ndisc_start_events();
// The uncached /128 destination of a message this host sends itself.
dst_record* ipv6_icmp_entry_alloc(net_device* dev, ipv6_flow_key* fl6);
// The solicited-node group of an address.
void ipv6_solicited_node_addr(const in6_addr* addr, in6_addr* out);
// Addresses: another node claims one that is still tentative.
void dad_conflict_detected(skbuff* skb, inet6_address* ifp);
}
