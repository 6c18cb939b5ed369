// The IPv6 offload table (per next header: segmentation, receive
// aggregation, completion) and the IPv6, TCPv6 and UDPv6 routines of
// software segmentation and receive aggregation.
#pragma once

#include <orvex/inet_offload.h>
#include <orvex/offload.h>

// A next header's record; the same layout as the IPv4 table's.
using inet6_offload_record = net_offload_record;
// The record stands for an extension header the IPv6 routines walk over.
#define INET6_PROTO_GSO_EXTHDR 0x1u

extern "C" {
extern const inet6_offload_record* inet6_offload_table[256];
// 0, or -1 when the slot is taken (add) or holds another record (del).
int inet6_offload_add(const inet6_offload_record* rec, unsigned char nexthdr);
int inet6_offload_del(const inet6_offload_record* rec, unsigned char nexthdr);

skbuff* ipv6_gso_segment(skbuff* skb, netdev_features_t features);
skbuff* ipv6_gro_receive(list_head* held, skbuff* skb);
int ipv6_gro_complete(skbuff* skb, int nhoff);
// The transport checksum of an aggregation candidate whose header is at
// l4, against its IPv6 pseudo-header: 0 bad, 1 vouched for by the device
// or an earlier layer, 2 verified here.
int gro_ipv6_checksum(skbuff* skb, const u8* l4, u8 proto);
void gro_ipv6_checksum_convert(skbuff* skb, u8 proto);
// The network header a received aggregate's transport header belongs to.
const u8* gro_ipv6_header(skbuff* skb);

skbuff* tcp6_gso_segment(skbuff* skb, netdev_features_t features);
skbuff* tcp6_gro_receive(list_head* held, skbuff* skb);
int tcp6_gro_complete(skbuff* skb, int thoff);
skbuff* udp6_gso_segment(skbuff* skb, netdev_features_t features);
skbuff* udp6_gro_receive(list_head* held, skbuff* skb);
int udp6_gro_complete(skbuff* skb, int nhoff);
extern const inet6_offload_record tcpv6_offload;
int udpv6_offload_init();
void udpv6_offload_exit();
}
