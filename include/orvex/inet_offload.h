// The IPv4 offload array: per transport protocol, the segmentation,
// receive-aggregation and completion functions the IPv4 layer of the
// device offloads calls.
#pragma once

#include <orvex/netdevice.h>
#include <orvex/offload.h>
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

// Bytes of a buffer's head itself: its linear part and page fragments.
static inline unsigned skb_head_payload(const skbuff* skb) {
    const skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned n = skb_headlen(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) n += sh->frags[i].len;
    return n;
}

// A tunnel buffer's segmentation steps over tnl_hlen bytes of outer headers
// to its inner packet, and back when the inner protocol refuses it.
struct gso_outer_state {
    u16 proto, mac_offset, mac_len;
};
static inline gso_outer_state gso_enter_inner(skbuff* skb, int tnl_hlen) {
    gso_outer_state o{skb->proto, skb->mac_offset, skb->mac_len};
    skb->encapsulation = 0;
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_pull(skb, (unsigned)tnl_hlen);
    skb_reset_mac_header(skb);
    skb->net_offset = skb->inner_net_offset;
    skb->mac_len = (u16)(skb->inner_net_offset - skb->inner_mac_offset);
    skb->proto = skb->inner_proto;
    return o;
}
static inline void gso_leave_inner(skbuff* skb, int tnl_hlen, const gso_outer_state& o) {
    skb->proto = o.proto;
    skb->encapsulation = 1;
    skb_push(skb, (unsigned)tnl_hlen);
    skb_reset_transport_header(skb);
    skb->mac_offset = o.mac_offset;
    skb->net_offset = (u16)(o.mac_offset + o.mac_len);
    skb->mac_len = o.mac_len;
}

// The outer headers in front of the inner link header during segmentation.
static inline int gso_tunnel_header_len(skbuff* skb) {
    return (int)(skb_mac_header(skb) - skb->head) - SKB_GSO_CB(skb)->mac_offset;
}
// A segment of the inner packet gets the outer headers back in front
// (its outer transport header l4_offset bytes into them).
static inline void gso_restore_outer(skbuff* seg, int outer_hlen, int l4_offset, const gso_outer_state& o) {
    seg->mac_len = o.mac_len;
    seg->proto = o.proto;
    skb_push(seg, (unsigned)outer_hlen);
    skb_reset_mac_header(seg);
    seg->net_offset = (u16)(seg->mac_offset + o.mac_len);
    seg->trans_offset = (u16)(seg->mac_offset + l4_offset);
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
// The TCP header at the aggregation offset, pulled whole and passed over;
// null (the buffer marked to flush) when it is short or malformed.
const u8* tcp_gro_pull_header(skbuff* skb);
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
