// VLAN and MPLS tags of socket buffers: in the packet bytes or as the
// accelerated tag word (protocol << 16 | tag control), moved between the
// two, and the protocol behind stacked tags.
#pragma once

#include <orvex/skbuff.h>
#include <orvex/types.h>

#define VLAN_HLEN 4
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848

extern "C" {
// The first EtherType behind the VLAN headers starting after the link
// header at mac_offset (network order), with its offset; 0 for a stack that
// is too deep or cannot be read.
u16 __vlan_get_protocol_offset(const skbuff* skb, u16 type, int mac_offset, int* depth);
int skb_vlan_push(skbuff* skb, u16 tag_proto, u16 tag_ctrl);
int __skb_vlan_pop(skbuff* skb, u16* vlan_tci);
skbuff* skb_vlan_tag_to_field(skbuff* skb);
int skb_mpls_pop_label(skbuff* skb, u16 inner_type, int mac_len, bool ethernet);
void skb_set_eth_type(skbuff* skb, u8* hdr, u16 ethertype);
}
