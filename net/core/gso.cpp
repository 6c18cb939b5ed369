// Software segmentation of large buffers: the protocol-independent entry
// that prepares the buffer and hands it to the segment function of its
// network protocol's offload record, and the MTU test of the segments.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_vlan.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rculist.h>
#include <orvex/sock.h>
#include <orvex/socket.h>

#include "dev_internal.h"

// Splits a large buffer by way of the offload registry. __skb_gso_segment makes the headers
// writable, settles the features and records the header offsets; gso_segment_by_link_type then
// finds the protocol behind any VLAN tags, moves data there and calls the matching record.
// Failures come back as ERR_PTR values. The length helpers work separately, from the buffer's
// header offsets and gso_size alone.
extern list_head offload_registry;

extern "C" {

void skb_warn_bad_offload(const skbuff* skb) {
    if (!net_ratelimit()) return;
    const net_device* dev = skb->dev;
    skb_dump_state(KERN_WARNING, skb, false);
    printk(KERN_WARNING "%s: caps=(0x%016llx, 0x%016llx)\n", dev ? netdev_display_name(dev) : "",
           dev ? (unsigned long long)dev->features : 0ull, skb->sk ? (unsigned long long)skb->sk->sk_route_caps : 0ull);
}

u16 skb_network_protocol(skbuff* skb, int* depth) {
    u16 type = skb->proto;
    // Here the data begins with another Ethernet header, whose type field at bytes 12 and 13
    // replaces the outer type.
    if (type == htons(0x6558)) {
        if (!pskb_may_pull(skb, 14)) return 0;
        type = htons((u16)(skb->data[12] << 8 | skb->data[13]));
    }
    int d = 0;
    type = __vlan_get_protocol_offset(skb, type, 0, &d);
    // Makes all d header bytes linear, since the caller pulls that many. On failure depth stays
    // unwritten.
    if (type && !pskb_may_pull(skb, (unsigned)d)) return 0;
    if (depth) *depth = d;
    return type;
}

skbuff* gso_segment_by_link_type(skbuff* skb, netdev_features_t features) {
    int depth = skb->mac_len;
    u16 type = skb_network_protocol(skb, &depth);
    if (!type) return (skbuff*)ERR_PTR(-EINVAL);
    skbuff* segs = (skbuff*)ERR_PTR(-EPROTONOSUPPORT);
    skb_pull(skb, (unsigned)depth);
    rcu_read_lock();
    packet_offload_record* po;
    list_for_each_entry_rcu(po, &offload_registry, list) {
        // Records that only aggregate have no gso_segment and are passed over.
        if (po->type == type && po->gso_segment) {
            segs = po->gso_segment(skb, features);
            break;
        }
    }
    rcu_read_unlock();
    // Puts data back at the link header, also when no record matched or the segment function
    // failed.
    skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    return segs;
}

skbuff* __skb_gso_segment(skbuff* skb, netdev_features_t features, bool tx_path) {
    bool need_fixup =
        tx_path ? (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY)
                : skb->ip_summed == CHECKSUM_NONE;
    // A clone shares these header bytes, so they are copied before being changed.
    if (need_fixup && skb_header_cloned(skb)) {
        int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
        if (err) return (skbuff*)ERR_PTR(err);
    }
    if (features & NETIF_F_GSO_PARTIAL) {
        netdev_features_t partial = NETIF_F_GSO_ROBUST | features | (skb->dev ? skb->dev->gso_partial_features : 0);
        // Shifted by 16, the gso_type bits line up with the feature bits; one type outside the
        // allowed set turns partial segmentation off.
        if (((netdev_features_t)skb_shinfo(skb)->gso_type << 16) & ~partial) features &= ~NETIF_F_GSO_PARTIAL;
    }
    // Data must be at the link header on entry: the headroom is stored as its offset, and mac_len
    // is measured from it.
    SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb->mac_len = (u16)(skb->net_offset - skb->mac_offset);
    skbuff* segs = gso_segment_by_link_type(skb, features);
    if (segs != skb && !IS_ERR_OR_NULL(segs) && need_fixup) skb_warn_bad_offload(skb);
    return segs;
}

// For encapsulated buffers the length runs from the outer transport header through the inner TCP
// header.
unsigned gso_transport_seglen(const skbuff* skb) {
    const skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned thlen = 0;
    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes.
    auto tcp_hdrlen = [](const u8* th) { return (unsigned)(th[12] >> 4) * 4; };
    if (skb->encapsulation) {
        thlen = (unsigned)(skb->inner_trans_offset - skb->trans_offset);
        if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) thlen += tcp_hdrlen(skb->head + skb->inner_trans_offset);
    } else if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        thlen = tcp_hdrlen(skb_transport_header(skb));
    } else if (sh->gso_type & SKB_GSO_SCTP) {
        thlen = 12;
    } else if (sh->gso_type & SKB_GSO_UDP_L4) {
        thlen = 8;
    }
    return thlen + sh->gso_size;
}

// The link header is not counted: 20 + 32 + 1448 = 1500 fits an MTU of 1500.
bool gso_fits_network_mtu(const skbuff* skb, unsigned mtu) {
    const skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned hdr = (unsigned)(skb->trans_offset - skb->net_offset);
    if (sh->gso_size != GSO_BY_FRAGS) return hdr + gso_transport_seglen(skb) <= mtu;
    // Segmented by its fragment list: each listed buffer is one segment.
    unsigned base = hdr + gso_transport_seglen(skb) - GSO_BY_FRAGS;
    // With 20 + 8 header bytes, a listed buffer of 1472 just fits 1500 and one of 1473 does not.
    for (const skbuff* it = sh->fraglist; it; it = it->next)
        if (base + skb_headlen(it) > mtu) return false;
    return true;
}

}  // extern "C"
