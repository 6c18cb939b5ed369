// The IPv4 header, the IPv4 part of a buffer's control block and the
// table of upper protocols that received packets are delivered to.
#pragma once

#include <orvex/skbuff.h>
#include <orvex/types.h>

struct iphdr {
    u8 ihl_version;  // version in the high nibble, header length in 32-bit words in the low
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20);

static inline unsigned iph_ihl(const iphdr* h) { return h->ihl_version & 0xf; }
static inline unsigned iph_version(const iphdr* h) { return h->ihl_version >> 4; }
static inline iphdr* ip_hdr(const skbuff* skb) { return (iphdr*)skb_network_header(skb); }

// Fragment field bits (host order of the 16-bit field).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// Compiled options of a packet (filled by the options code).
struct ip_opts {
    u32 faddr;
    u32 nexthop;
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
    u8 router_alert;
    u8 cipso;
    u8 pad2;
};

// The IPv4 part of a buffer's control block.
struct ip_skb_cb {
    ip_opts opt;
    u16 flags;
    u16 frag_max_size;
    int iif;
};
static_assert(sizeof(ip_skb_cb) <= sizeof(((skbuff*)nullptr)->cb));
static inline ip_skb_cb* IPCB(const skbuff* skb) { return (ip_skb_cb*)skb->cb; }

// Control-block flags.
#define IPSKB_FORWARDED 0x01
#define IPSKB_XFRM_TUNNEL_SIZE 0x02
#define IPSKB_XFRM_TRANSFORMED 0x04
#define IPSKB_FRAG_COMPLETE 0x08
#define IPSKB_REROUTED 0x10
#define IPSKB_DOREDIRECT 0x20
#define IPSKB_FRAG_PMTU 0x40
#define IPSKB_L3SLAVE 0x80
#define IPSKB_NOPOLICY 0x100

// An upper protocol: its receive and error handlers.
struct inet_upper_proto {
    int (*handler)(skbuff* skb);
    int (*err_handler)(skbuff* skb, u32 info);
    u32 flags;
};
#define INET_PROTO_NOPOLICY 0x80000000u
#define INET_PROTO_ICMP_STRICT_TAG 0x40000000u

extern "C" {
int inet_add_protocol(const inet_upper_proto* prot, unsigned char protocol);
int inet_del_protocol(const inet_upper_proto* prot, unsigned char protocol);
const inet_upper_proto* inet_protocol_lookup(unsigned char protocol);
void ip_send_check(iphdr* iph);
}
