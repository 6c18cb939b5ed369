// The IPv4 offload array: per transport protocol, the segmentation,
// receive-aggregation and completion functions the IPv4 layer of the
// device offloads calls.
#pragma once

#include <orvex/netdevice.h>
#include <orvex/skbuff.h>

struct net_offload_record {
    skbuff* (*gso_segment)(skbuff* skb, netdev_features_t features);
    skbuff* (*gro_receive)(list_head* held, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int thoff);
    unsigned flags;
};

// Aggregate kinds (shared-info gso_type) of the IPv4 and TCP offloads.
#define SKB_GSO_IPXIP4 0x100
#define SKB_GSO_TCP_ECN_CWR 0x80000u
#define SKB_GSO_TCP_FIXEDID 0x40000000u
#define SKB_GSO_TCP_FIXEDID_INNER 0x80000000u

// The checksum state one level more trusted: none becomes verified at
// level 0, a verified level grows up to 3.
static inline void gro_csum_raise(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY && skb->csum_level < 3) {
        skb->csum_level++;
    }
}

struct sock;
// The socket a received UDP datagram belongs to, for the aggregation
// completion of tunnels (ports in network order).
using udp_gro_lookup_fn = struct sock* (*)(skbuff* skb, u16 sport, u16 dport);

extern "C" {
// 0, or -1 when the slot is taken.
int inet_offload_add(const net_offload_record* rec, unsigned char protocol);
int inet_offload_del(const net_offload_record* rec, unsigned char protocol);
const net_offload_record* inet_offload_lookup(unsigned char protocol);
void ipv4_offload_init();
skbuff* inet_gso_split(skbuff* skb, netdev_features_t features);
skbuff* inet_gro_merge(list_head* held, skbuff* skb);
int inet_gro_finish(skbuff* skb, int nhoff);
// Whether a held buffer's network header (outer level 0, inner 1) keeps
// the new one from joining it: 1 asks for a flush.
int gro_ip_flush_test(skbuff* p, const u8* iph, int level);
// The transport checksum of an aggregation candidate whose header is at
// l4, against its IPv4 pseudo-header: 0 bad, 1 vouched for by the device
// or an earlier layer, 2 verified here.
int gro_ipv4_checksum(skbuff* skb, const u8* l4, u8 proto);
skbuff* tcp4_gso_split(skbuff* skb, netdev_features_t features);
skbuff* tcp_gso_split_core(skbuff* skb, netdev_features_t features);
skbuff* tcp4_gro_merge(list_head* held, skbuff* skb);
skbuff* tcp_gro_merge_core(list_head* held, skbuff* skb, const u8* th);
skbuff* tcp_gro_find_flow(list_head* held, const u8* th);
int tcp4_gro_finish(skbuff* skb, int thoff);
int tcp_gro_finish_core(skbuff* skb);
u16 gso_sw_checksum(skbuff* seg, unsigned hdrlen, unsigned check_off);
// A frag-list segment after the first takes the head's addresses and
// ports (head_iph and head_l4 are the head's headers), with the transport
// checksum at check_off and the IPv4 header checksum repaired; a UDP
// checksum that comes out 0 is written as 0xffff.
void ipv4_seglist_rewrite(skbuff* seg, const u8* head_iph, const u8* head_l4, unsigned check_off, bool udp);
void tcp4_seglist_rewrite_addr(skbuff* seg, const u8* head_iph, const u8* head_th);
// Incremental repair of a checksum field for a changed 4- or 16-byte
// field (a pseudo-header field when pseudohdr is set).
void inet_csum_fix_4byte(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr);
void inet_csum_fix_16byte(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudohdr);
skbuff* udp4_gso_segment(skbuff* skb, netdev_features_t features);
skbuff* udp_tunnel_segment(skbuff* skb, netdev_features_t features, bool ipv6);
struct sock* udp4_find_socket_for_packet(skbuff* skb, u16 sport, u16 dport);
skbuff* udp_l4_segment(skbuff* skb, netdev_features_t features, bool ipv6);
skbuff* udp4_gro_merge(list_head* held, skbuff* skb);
skbuff* udp_gro_merge(list_head* held, skbuff* skb, const u8* uh, struct sock* sk);
skbuff* udp_gro_segment_merge(list_head* held, const u8* uh, skbuff* skb);
int udp4_gro_finish(skbuff* skb, int nhoff);
int udp_gro_finish(skbuff* skb, int nhoff, udp_gro_lookup_fn lookup = nullptr);
extern const net_offload_record tcp4_offload_rec;
extern const net_offload_record udp4_offload_rec;
}
