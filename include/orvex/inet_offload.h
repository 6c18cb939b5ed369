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
#define SKB_GSO_IPXIP4 0x100u
#define SKB_GSO_TCP_ECN_CWR 0x80000u
#define SKB_GSO_TCP_FIXEDID 0x40000000u
#define SKB_GSO_TCP_FIXEDID_INNER 0x80000000u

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
skbuff* udp4_gso_segment(skbuff* skb, netdev_features_t features);
skbuff* udp_l4_segment(skbuff* skb, netdev_features_t features, bool ipv6);
skbuff* udp4_gro_merge(list_head* held, skbuff* skb);
skbuff* udp_gro_merge(list_head* held, skbuff* skb, const u8* uh, struct sock* sk);
skbuff* udp_gro_segment_merge(list_head* held, const u8* uh, skbuff* skb);
int udp4_gro_finish(skbuff* skb, int nhoff);
int udp_gro_finish(skbuff* skb, int nhoff);
extern const net_offload_record tcp4_offload_rec;
extern const net_offload_record udp4_offload_rec;
}
