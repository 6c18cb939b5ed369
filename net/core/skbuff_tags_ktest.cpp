// VLAN and MPLS tag operations over a table of frame shapes: the bytes on
// the wire, the protocol, the header offsets and a complete checksum that
// must keep matching the data after each operation.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/if_vlan.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>

namespace {

const u8 macs[12] = {0x02, 1, 2, 3, 4, 5, 0x02, 6, 7, 8, 9, 10};

// A frame at the MAC header: addresses, then the given bytes; the network
// header after `net_at` bytes; a complete checksum over the data.
skbuff* frame(const u8* rest, unsigned n, unsigned net_at) {
    skbuff* skb = skb_alloc(256, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    skb_reset_mac_header(skb);
    skb_put_data(skb, macs, 12);
    skb_put_data(skb, rest, n);
    skb->net_offset = (u16)(skb->mac_offset + net_at);
    skb->mac_len = (u16)net_at;
    skb->proto = htons((u16)(rest[0] << 8 | rest[1]));
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    return skb;
}

bool csum_matches(const skbuff* skb) {
    return csum_fold(skb->csum) == csum_fold(csum_partial(skb->data, (int)skb->len, 0));
}

bool bytes_are(const skbuff* skb, unsigned off, const u8* want, unsigned n) {
    return off + n <= skb->len && !memcmp(skb->data + off, want, n);
}

}  // namespace

// Pushing onto a buffer with an accelerated tag writes the old tag after
// the MAC addresses and keeps the new one in the tag word, so the new tag is
// the outer one on the wire; popping it again gives back its control value.
KTEST(skb_tags, push_writes_the_old_tag_and_pop_removes_it) {
    const u8 ip4[] = {0x08, 0x00, 0x45, 0, 0, 20, 1, 2, 3, 4, 5, 6};
    skbuff* skb = frame(ip4, sizeof(ip4), 14);
    KT_ASSERT(skb);
    KT_CHECK_EQ(skb_vlan_push(skb, ETH_P_8021Q, 0x0123), 0);  // nothing to write yet
    KT_CHECK_EQ(skb->len, 24u);
    KT_CHECK_EQ(skb_vlan_push(skb, ETH_P_8021AD, 0x0456), 0);
    const u8 tagged[] = {0x81, 0x00, 0x01, 0x23, 0x08, 0x00, 0x45};
    KT_CHECK(bytes_are(skb, 0, macs, 12));
    KT_CHECK(bytes_are(skb, 12, tagged, sizeof(tagged)));
    KT_CHECK_EQ(skb->vlan_all, (u32)ETH_P_8021AD << 16 | 0x0456);
    KT_CHECK_EQ(skb->proto, htons(ETH_P_8021Q));
    KT_CHECK(skb_network_header(skb) == skb->data + 14);
    KT_CHECK(skb_mac_header(skb) == skb->data);
    KT_CHECK(csum_matches(skb));

    u16 tci = 0;
    skb->vlan_all = 0;
    KT_CHECK_EQ(__skb_vlan_pop(skb, &tci), 0);
    KT_CHECK_EQ(tci, 0x0123);
    KT_CHECK_EQ(skb->len, 24u);
    KT_CHECK(bytes_are(skb, 0, macs, 12));
    KT_CHECK(bytes_are(skb, 12, ip4, sizeof(ip4)));
    KT_CHECK_EQ(skb->proto, htons(ETH_P_IP));
    KT_CHECK(skb_network_header(skb) == skb->data + 14);
    KT_CHECK_EQ(skb->mac_len, 14);
    KT_CHECK(csum_matches(skb));

    // Not at the MAC header: refused.
    skb_pull(skb, 2);
    KT_CHECK_EQ(__skb_vlan_pop(skb, &tci), -EINVAL);
    skb->vlan_all = (u32)ETH_P_8021Q << 16 | 1;
    KT_CHECK_EQ(skb_vlan_push(skb, ETH_P_8021Q, 2), -EINVAL);
    kfree_skb(skb);
}

// A received tag moves into the tag word; the protocol behind it follows
// the 802.3 rule for lengths.
KTEST(skb_tags, received_tags_move_into_the_tag_word) {
    struct {
        u8 encap[2];
        u8 payload[2];
        u16 proto;
    } cases[] = {
        {{0x08, 0x00}, {0x45, 0x00}, ETH_P_IP},
        {{0x00, 0x50}, {0xff, 0xff}, ETH_P_802_3},
        {{0x00, 0x50}, {0xaa, 0xaa}, ETH_P_802_2},
        {{0x86, 0xdd}, {0x60, 0x00}, ETH_P_IPV6},
    };
    for (auto& c : cases) {
        u8 rest[] = {0x81, 0x00, 0x20, 0x07, c.encap[0], c.encap[1], c.payload[0], c.payload[1], 9, 9};
        skbuff* skb = frame(rest, sizeof(rest), 14);
        KT_ASSERT(skb);
        skb_pull(skb, 14);  // as received: data after the link header
        skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        skb->trans_offset = 0xffff;
        skb = skb_vlan_tag_to_field(skb);
        KT_ASSERT(skb);
        KT_CHECK_EQ(skb->vlan_all, (u32)ETH_P_8021Q << 16 | 0x2007);
        KT_CHECK_EQ(skb->proto, htons(c.proto));
        KT_CHECK(skb->data[0] == c.payload[0] && skb->len == 4);
        KT_CHECK(skb_network_header(skb) == skb->data);
        KT_CHECK(skb_transport_header(skb) == skb->data);
        KT_CHECK_EQ(skb->mac_len, 14);
        const u8* mac = skb_mac_header(skb);
        KT_CHECK(!memcmp(mac, macs, 12) && mac[12] == c.encap[0] && mac[13] == c.encap[1]);
        KT_CHECK(csum_matches(skb));
        // A second call keeps the buffer as it is.
        KT_CHECK(skb_vlan_tag_to_field(skb) == skb);
        kfree_skb(skb);
    }
}

// The protocol behind stacked tags, up to seven of them.
KTEST(skb_tags, protocol_behind_stacked_tags) {
    for (int tags = 1; tags <= 8; tags++) {
        u8 rest[2 + 4 * 8 + 4] = {};
        for (int i = 0; i < tags; i++) {
            rest[4 * i] = i ? 0x81 : 0x88;
            rest[4 * i + 1] = i ? 0x00 : 0xa8;
            rest[4 * i + 3] = (u8)i;
        }
        rest[4 * tags] = 0x86;
        rest[4 * tags + 1] = 0xdd;
        skbuff* skb = frame(rest, (unsigned)(4 * tags + 6), 14);
        KT_ASSERT(skb);
        skb->mac_len = 0;
        int depth = -1;
        u16 p = __vlan_get_protocol_offset(skb, htons(ETH_P_8021AD), 0, &depth);
        if (tags < 8) {
            KT_CHECK_EQ(p, htons(ETH_P_IPV6));
            KT_CHECK_EQ(depth, 14 + 4 * tags);
        } else {
            KT_CHECK_EQ(p, 0);
        }
        kfree_skb(skb);
    }
    // A stack cut short cannot be read.
    const u8 cut[] = {0x81, 0x00, 0x00};
    skbuff* skb = frame(cut, sizeof(cut), 14);
    KT_ASSERT(skb);
    skb->mac_len = 0;
    KT_CHECK_EQ(__vlan_get_protocol_offset(skb, htons(ETH_P_8021Q), 0, nullptr), 0);
    kfree_skb(skb);
}

// An MPLS label is removed and the Ethernet type rewritten; an IPv4 buffer
// is left alone.
KTEST(skb_tags, mpls_label_removal) {
    const u8 mpls[] = {0x88, 0x47, 0x00, 0x01, 0x41, 0x40, 0x45, 0, 0, 20, 7, 7};
    skbuff* skb = frame(mpls, sizeof(mpls), 14);
    KT_ASSERT(skb);
    KT_CHECK_EQ(skb_mpls_pop_label(skb, ETH_P_IP, 14, true), 0);
    KT_CHECK_EQ(skb->len, 20u);
    const u8 ip4[] = {0x08, 0x00, 0x45, 0, 0, 20};
    KT_CHECK(bytes_are(skb, 0, macs, 12));
    KT_CHECK(bytes_are(skb, 12, ip4, sizeof(ip4)));
    KT_CHECK_EQ(skb->proto, htons(ETH_P_IP));
    KT_CHECK(skb_mac_header(skb) == skb->data);
    KT_CHECK(skb_network_header(skb) == skb->data + 14);
    KT_CHECK(csum_matches(skb));
    // Now IPv4: nothing changes.
    KT_CHECK_EQ(skb_mpls_pop_label(skb, ETH_P_IP, 14, true), 0);
    KT_CHECK_EQ(skb->len, 20u);
    KT_CHECK(bytes_are(skb, 12, ip4, sizeof(ip4)));
    kfree_skb(skb);
}
