// Services shared by IPv4 tunnel devices: transmit with an outer IPv4
// header, header removal on receive, offload marking, tunnel parameters
// from link attributes and the tunnel header operations.
#pragma once

#include <orvex/dst.h>
#include <orvex/ip.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/types.h>

// Tunnel flags word (network order on the wire, as in a GRE header).
#define TUNNEL_CSUM 0x0001
#define TUNNEL_ROUTING 0x0002
#define TUNNEL_KEY 0x0004
#define TUNNEL_SEQ 0x0008
// Internal flag set beside TUNNEL_CSUM.
#define TUNNEL_CSUM_INTERNAL (1u << 16)

// The parameters of a tunnel that link attributes set.
struct ip_tunnel_parm_kern {
    int link;
    u32 flags;  // the 16-bit flags word plus the internal bits
    iphdr iph;  // outer header template: tos, frag_off, ttl, protocol, saddr, daddr
};

struct ip_tunnel_encap {
    u16 type;
    u16 flags;
    u16 sport;  // network order
    u16 dport;  // network order
};
static_assert(sizeof(ip_tunnel_encap) == 8);

// Link attributes of IPv4 tunnels.
enum {
    IFLA_IPTUN_UNSPEC, IFLA_IPTUN_LINK, IFLA_IPTUN_LOCAL, IFLA_IPTUN_REMOTE, IFLA_IPTUN_TTL, IFLA_IPTUN_TOS,
    IFLA_IPTUN_ENCAP_LIMIT, IFLA_IPTUN_FLOWINFO, IFLA_IPTUN_FLAGS, IFLA_IPTUN_PROTO, IFLA_IPTUN_PMTUDISC,
    IFLA_IPTUN_6RD_PREFIX, IFLA_IPTUN_6RD_RELAY_PREFIX, IFLA_IPTUN_6RD_PREFIXLEN, IFLA_IPTUN_6RD_RELAY_PREFIXLEN,
    IFLA_IPTUN_ENCAP_TYPE, IFLA_IPTUN_ENCAP_FLAGS, IFLA_IPTUN_ENCAP_SPORT, IFLA_IPTUN_ENCAP_DPORT,
    IFLA_IPTUN_MAX = IFLA_IPTUN_ENCAP_DPORT,
};

#define IP_TUNNEL_RECURSION_LIMIT 5

extern "C" {
void iptunnel_xmit(struct sock* sk, rtable* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl,
                   u16 df, bool xnet);
int __iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet);
int iptunnel_handle_offloads(skbuff* skb, u32 gso_type_mask);
void ip_tunnel_netlink_parms(nlattr* data[], ip_tunnel_parm_kern* parms);
bool ip_tunnel_netlink_encap_parms(nlattr* data[], ip_tunnel_encap* encap);
u16 ip_tunnel_inner_protocol(const skbuff* skb);
extern const link_header_ops ip_tunnel_header_ops;
// The metadata of a reply to a packet that arrived with `md` (none unless
// it is receive-side IP-tunnel metadata).
metadata_dst_record* tunnel_metadata_reverse(metadata_dst_record* md, gfp_t flags);
// GRE offload (IP protocol 47).
skbuff* gre_offload_segment(skbuff* skb, u64 features);
skbuff* gre_offload_gro_receive(list_head* held, skbuff* skb);
int gre_offload_gro_complete(skbuff* skb, int nhoff);
// The current nesting of tunnel transmissions on this processor.
int iptunnel_xmit_depth();
}

static inline int iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto, bool xnet) {
    return __iptunnel_pull_header(skb, hdr_len, inner_proto, false, xnet);
}
