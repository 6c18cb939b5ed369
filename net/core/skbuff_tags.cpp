// VLAN and MPLS tags on socket buffers: tags moved between the packet
// bytes and the accelerated tag word, the protocol behind stacked tags, and
// the removal of an MPLS label, keeping offsets, the protocol, the link
// header length and a complete checksum right.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/if_vlan.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "dev_internal.h"

// Moves VLAN tags between a buffer's packet bytes and vlan_all, which holds one tag as protocol <<
// 16 | control value and is zero when empty, and takes MPLS labels off. skb_vlan_push spills an
// occupied word into the packet through skb_vlan_push_tag, __skb_vlan_pop takes a tag out of the
// bytes, and skb_vlan_tag_to_field lifts a received one into an empty word. Push and pop work with
// data at the MAC header; skb_vlan_tag_to_field expects it just past the tag's EtherType.
#define ETH_ALEN2 12
#define ETH_HLEN_ 14
#define VLAN_MAX_DEPTH 8

namespace {

bool eth_type_vlan(u16 t) { return t == ETH_P_8021Q || t == ETH_P_8021AD; }

u16 be16_at(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

// The protocol of a payload whose EtherType field holds a length.
u16 protocol_of_encap(u16 type, const u8* payload) {
    // Lower values are lengths, and the first two payload bytes then decide: 0x0050 before ff ff
    // gives ETH_P_802_3, before aa aa ETH_P_802_2. The type comes in host order, the result is in
    // network order.
    if (type >= ETH_P_802_3_MIN) return htons(type);
    return (payload[0] == 0xff && payload[1] == 0xff) ? htons(ETH_P_802_3) : htons(ETH_P_802_2);
}

void reset_mac_len(skbuff* skb) { skb->mac_len = (u16)(skb->net_offset - skb->mac_offset); }

unsigned data_offset_from_mac(const skbuff* skb) { return (unsigned)(skb->data - skb_mac_header(skb)); }

}  // namespace

extern "C" {

u16 __vlan_get_protocol_offset(const skbuff* skb, u16 type, int mac_offset, int* depth) {
    unsigned vlan_depth = skb->mac_len;
    if (eth_type_vlan(ntohs(type))) {
        if (vlan_depth) {
            if (vlan_depth < VLAN_HLEN) {
                printk(KERN_WARNING "vlan: link header length %u below one tag\n", vlan_depth);
                return 0;
            }
            // A nonzero mac_len is taken to include the first tag, so stepping back 4 finds its
            // control value: 18 gives 14, the same start as for mac_len 0.
            vlan_depth -= VLAN_HLEN;
        } else {
            vlan_depth = ETH_HLEN_;
        }
        int parsed = 0;
        do {
            u8 vh[4];
            if (skb_copy_bits(skb, mac_offset + (int)vlan_depth, vh, 4) < 0) return 0;
            type = htons(be16_at(vh + 2));
            vlan_depth += VLAN_HLEN;
            // The eighth tag gives up, so at most seven are followed. From mac_len 0, two tags are
            // read at 14 and 18 and leave a depth of 22.
            if (++parsed >= VLAN_MAX_DEPTH) return 0;
        } while (eth_type_vlan(ntohs(type)));
    }
    if (depth) *depth = (int)vlan_depth;
    return type;
}

// Writes the tag into the packet right after the MAC addresses; data is at
// the MAC header.
int skb_vlan_push_tag(skbuff* skb, u16 proto, u16 tci) {
    unsigned meta = skb_shinfo(skb)->meta_size;
    int err = skb_private_header_room(skb, meta + VLAN_HLEN);
    if (err) return err;
    skb_push(skb, VLAN_HLEN);
    // Slides the metadata before the MAC header and both addresses down by 4, opening a gap at
    // data + 12. With 8 bytes of metadata, 20 bytes move from data - 4 to data - 8.
    memmove(skb->data - meta, skb->data + VLAN_HLEN - meta, meta + ETH_ALEN2);
    if (skb->mac_offset != 0xffff) skb->mac_offset = (u16)(skb->mac_offset - VLAN_HLEN);
    u8* v = skb->data + ETH_ALEN2;
    v[0] = (u8)(proto >> 8);
    v[1] = (u8)proto;
    v[2] = (u8)(tci >> 8);
    v[3] = (u8)tci;
    skb->proto = htons(proto);
    skb->net_offset = (u16)(skb->net_offset - VLAN_HLEN);
    skb_rcsum_pushed(skb, v, VLAN_HLEN);
    return 0;
}

int skb_vlan_push(skbuff* skb, u16 tag_proto, u16 tag_ctrl) {
    if (skb->vlan_all) {
        unsigned offset = data_offset_from_mac(skb);
        if (offset) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_WARNING "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n",
                       (int)offset);
            }
            return -EINVAL;
        }
        // If this fails, the word keeps its old tag. With 0x8100/0x0123 held, pushing
        // 0x88a8/0x0456 writes 81 00 01 23 and leaves 0x88a80456 in the word.
        int err = skb_vlan_push_tag(skb, (u16)(skb->vlan_all >> 16), (u16)skb->vlan_all);
        if (err) return err;
    }
    skb->vlan_all = (u32)tag_proto << 16 | tag_ctrl;
    return 0;
}

int __skb_vlan_pop(skbuff* skb, u16* vlan_tci) {
    unsigned offset = data_offset_from_mac(skb);
    if (offset) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", (int)offset);
        }
        return -EINVAL;
    }
    int err = skb_ensure_writable(skb, VLAN_HLEN + ETH_HLEN_);
    if (err) return err;
    u8* v = skb->data + ETH_ALEN2;
    // Subtracts the tag in ones' complement; this must come before the move below overwrites it.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = ~__csum_partial(v, VLAN_HLEN, ~skb->csum);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start < skb->data + VLAN_HLEN)
        skb->ip_summed = CHECKSUM_NONE;
    *vlan_tci = be16_at(v + 2);
    memmove(skb->data + VLAN_HLEN, skb->data, ETH_ALEN2);
    skb_pull(skb, VLAN_HLEN);
    u16 encap = be16_at(skb->data + ETH_ALEN2);
    skb->proto = protocol_of_encap(encap, skb->data + ETH_HLEN_);
    skb->mac_offset = (u16)(skb->mac_offset + VLAN_HLEN);
    // A network header at data + 14 before the pull is now at data + 10, inside the link header,
    // and is reset to 14; one that was at 18 is already right.
    if (skb_network_header(skb) < skb->data + ETH_HLEN_) skb->net_offset = (u16)(skb->data - skb->head + ETH_HLEN_);
    reset_mac_len(skb);
    return 0;
}

// Consumes the caller's reference: a shared buffer is swapped for a clone, and a failure frees the
// buffer and returns null, so only the returned pointer may be used afterwards.
skbuff* skb_vlan_tag_to_field(skbuff* skb) {
    if (skb->vlan_all) return skb;
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n) return nullptr;
        skb = n;
    }
    if (!pskb_may_pull(skb, VLAN_HLEN + 2)) {
        kfree_skb(skb);
        return nullptr;
    }
    u16 tci = be16_at(skb->data);
    skb->vlan_all = (u32)ntohs(skb->proto) << 16 | tci;
    skb_pull_rcsum(skb, VLAN_HLEN);
    skb->proto = protocol_of_encap(be16_at(skb->data - 2), skb->data);
    unsigned meta = skb_shinfo(skb)->meta_size;
    unsigned mac_len = (unsigned)(skb->data - skb_mac_header(skb)) - VLAN_HLEN;
    if (skb_private_header_room(skb, 0)) {
        kfree_skb(skb);
        return nullptr;
    }
    u8* mac = skb->data - VLAN_HLEN - mac_len;
    // For an 18-byte tagged header mac_len is 14, and the metadata plus 12 address bytes move up
    // by 4. Moving 2 more would overwrite the inner EtherType, which already sits in its final
    // place before data.
    memmove(mac - meta + VLAN_HLEN, mac - meta, meta + mac_len - 2);
    skb->mac_offset = (u16)(skb->mac_offset + VLAN_HLEN);
    skb_reset_network_header(skb);
    if (skb->trans_offset == 0xffff) skb_reset_transport_header(skb);
    reset_mac_len(skb);
    return skb;
}

void skb_set_eth_type(skbuff* skb, u8* hdr, u16 ethertype) {
    u8* t = hdr + ETH_ALEN2;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        u16 diff[2] = {(u16)~be16_at(t), ethertype};
        skb->csum = csum_partial(diff, 4, skb->csum);
    }
    t[0] = (u8)(ethertype >> 8);
    t[1] = (u8)ethertype;
}

int skb_mpls_pop_label(skbuff* skb, u16 inner_type, int mac_len, bool ethernet) {
    u16 p = ntohs(skb->proto);
    // A return of 0 therefore does not prove that a label was removed.
    if (p != ETH_P_MPLS_UC && p != ETH_P_MPLS_MC) return 0;
    int err = skb_ensure_writable(skb, (unsigned)mac_len + 4);
    if (err) return err;
    u8* label = skb_mac_header(skb) + mac_len;
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = ~__csum_partial(label, 4, ~skb->csum);
    // With mac_len 14, bytes 0-13 move to 4-17, over the label at 14-17, so its sum has to be
    // taken out first.
    memmove(skb_mac_header(skb) + 4, skb_mac_header(skb), (size_t)mac_len);
    skb_pull(skb, 4);
    skb_reset_mac_header(skb);
    skb->net_offset = (u16)(skb->mac_offset + mac_len);
    if (ethernet && mac_len >= ETH_HLEN_) skb_set_eth_type(skb, skb_mac_header(skb), inner_type);
    skb->proto = htons(inner_type);
    return 0;
}

}  // extern "C"
