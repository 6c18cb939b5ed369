// The virtio network header of packet sockets that ask for one: built from
// a received buffer's segmentation and checksum state, and applied to a
// buffer being sent; and the headers a sent frame's offsets are derived from.
#include <orvex/errno.h>
#include <orvex/flow_dissector.h>
#include <orvex/inet_offload.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "internal.h"

namespace {

constexpr u8 VNET_NEEDS_CSUM = 1, VNET_DATA_VALID = 2;
constexpr u8 VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_UDP = 3, VNET_GSO_TCPV6 = 4, VNET_GSO_UDP_L4 = 5,
             VNET_GSO_ECN = 0x80;
constexpr u32 GSO_UDP_FRAG = 0x4;  // UDP fragmentation offload kind

}  // namespace

int pkt_vnet_hdr_build(const skbuff* skb, pkt_vnet_hdr* h) {
    memset(h, 0, sizeof(*h));
    const auto* si = skb_shinfo(skb);
    if (si->gso_size) {
        h->hdr_len = (u16)skb_headlen(skb);
        h->gso_size = si->gso_size;
        if (si->gso_type & SKB_GSO_TCPV4)
            h->gso_type = VNET_GSO_TCPV4;
        else if (si->gso_type & SKB_GSO_TCPV6)
            h->gso_type = VNET_GSO_TCPV6;
        else if (si->gso_type & SKB_GSO_UDP_L4)
            h->gso_type = VNET_GSO_UDP_L4;
        else
            return -EINVAL;
        if (si->gso_type & SKB_GSO_TCP_ECN_CWR) h->gso_type |= VNET_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        h->flags = VNET_NEEDS_CSUM;
        h->csum_start = (u16)(skb->csum_start - skb_headroom(skb));
        h->csum_offset = skb->csum_offset;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        h->flags = VNET_DATA_VALID;
    }
    return 0;
}

u16 pkt_vnet_hdr_default_proto(u8 gso_type) {
    return (gso_type & ~VNET_GSO_ECN) == VNET_GSO_TCPV6 ? htons(ETH_P_IPV6) : htons(ETH_P_IP);
}

// The protocol from the device's header parser for a raw frame that names
// none, the transport header by flow dissection, and the network header
// behind VLAN tags of an Ethernet frame.
void pkt_derive_headers(skbuff* skb, bool raw) {
    net_device* dev = skb->dev;
    if (raw && (!skb->proto || skb->proto == htons(ETH_P_ALL)) && dev->hdr_ops && dev->hdr_ops->parse_protocol)
        skb->proto = dev->hdr_ops->parse_protocol(skb);
    if (dev->type == ARPHRD_ETHER && (skb->proto == htons(ETH_P_8021Q) || skb->proto == htons(ETH_P_8021AD))) {
        int depth = 0;
        if (skb_network_protocol(skb, &depth) && depth > 0 && pskb_may_pull(skb, (unsigned)depth))
            skb->net_offset = (u16)(skb->mac_offset + depth);
    }
    if (skb->trans_offset == 0xffff) {
        flow_keys_basic keys;
        memset(&keys, 0, sizeof(keys));
        int nhoff = (int)(skb_network_header(skb) - skb->data);
        if (__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, skb->data, skb->proto, nhoff,
                               (int)skb_headlen(skb), 0))
            skb->trans_offset = (u16)(skb->data - skb->head + keys.control.thoff);
    }
}

int pkt_vnet_hdr_apply(skbuff* skb, const pkt_vnet_hdr* h) {
    u8 type = h->gso_type & ~VNET_GSO_ECN;
    unsigned ip_proto = 0, thlen = 0, nh_min = 20;
    u32 gso_type = 0;
    switch (type) {
    case VNET_GSO_NONE: break;
    case VNET_GSO_TCPV4: ip_proto = 6, thlen = 20, gso_type = SKB_GSO_TCPV4; break;
    case VNET_GSO_TCPV6: ip_proto = 6, thlen = 20, nh_min = 40, gso_type = SKB_GSO_TCPV6; break;
    case VNET_GSO_UDP: ip_proto = 17, thlen = 8, gso_type = GSO_UDP_FRAG; break;
    case VNET_GSO_UDP_L4: ip_proto = 17, thlen = 8, gso_type = SKB_GSO_UDP_L4; break;
    default: return -EINVAL;
    }
    if (type && !h->gso_size) return -EINVAL;
    if (type && (h->gso_type & VNET_GSO_ECN)) gso_type |= SKB_GSO_TCP_ECN_CWR;
    unsigned net_off = (unsigned)(skb_network_header(skb) - skb->data);
    unsigned payload = 0;
    if (h->flags & VNET_NEEDS_CSUM) {
        unsigned start = h->csum_start, off = h->csum_offset;
        unsigned need = start + (thlen > off + 2 ? thlen : off + 2);
        if (!pskb_may_pull(skb, need) || !skb_partial_csum_set(skb, (u16)start, (u16)off)) return -EINVAL;
        unsigned toff = (unsigned)(skb_transport_header(skb) - skb->data);
        if (toff < net_off + nh_min) return -EINVAL;
        payload = toff + thlen;
        if (payload > skb_headlen(skb)) return -EINVAL;
    } else if (type) {
        if (!skb->proto) skb->proto = skb->dev->hdr_ops && skb->dev->hdr_ops->parse_protocol
                                          ? skb->dev->hdr_ops->parse_protocol(skb)
                                          : 0;
        if (!skb->proto) skb->proto = pkt_vnet_hdr_default_proto(h->gso_type);
        u16 p = skb->proto;
        bool fits = type == VNET_GSO_TCPV4 ? p == htons(ETH_P_IP)
                    : type == VNET_GSO_TCPV6 ? p == htons(ETH_P_IPV6)
                                             : (p == htons(ETH_P_IP) || p == htons(ETH_P_IPV6));
        if (!fits) return -EINVAL;
        flow_keys_basic keys;
        memset(&keys, 0, sizeof(keys));
        bool ok = __skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, skb->data, skb->proto,
                                     (int)net_off, (int)skb_headlen(skb), 0);
        if (!ok && type == VNET_GSO_UDP && p == htons(ETH_P_IP)) {
            skb->proto = htons(ETH_P_IPV6);
            memset(&keys, 0, sizeof(keys));
            ok = __skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, skb->data, skb->proto,
                                    (int)net_off, (int)skb_headlen(skb), 0);
        }
        if (!ok) return -EINVAL;
        payload = keys.control.thoff + thlen;
        if (payload > skb_headlen(skb) || keys.basic.ip_proto != ip_proto) return -EINVAL;
        skb->trans_offset = (u16)(skb->data - skb->head + keys.control.thoff);
    }
    if (!type) return 0;
    unsigned from = type == VNET_GSO_UDP ? payload - 8 : payload;
    if (type == VNET_GSO_UDP_L4) {
        if (!(h->flags & VNET_NEEDS_CSUM) || h->csum_offset != 6 || (h->gso_type & VNET_GSO_ECN)) return -EINVAL;
        if (skb->len > from && (skb->len - from + h->gso_size - 1) / h->gso_size > 128) return -EINVAL;
    } else if (ip_proto == 6 && skb->ip_summed == CHECKSUM_PARTIAL && h->csum_offset != 16) {
        return -EINVAL;
    }
    if (h->gso_size == 0xffff) return -EINVAL;
    if (skb->len > from && skb->len - from > h->gso_size) {
        auto* si = skb_shinfo(skb);
        si->gso_size = h->gso_size;
        si->gso_type = gso_type | SKB_GSO_DODGY;
        si->gso_segs = 0;
    }
    return 0;
}
