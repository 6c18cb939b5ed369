// The offload registry's order and look-ups, and the software segmentation
// entry over a table of buffer shapes with test offload records: the
// network header the segment function sees, the errors, the data pointer
// left at the link header, and the MTU test of the segments.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/offload.h>
#include <orvex/string.h>

namespace {

constexpr u16 kTestType = 0x88b6;  // a local experimental EtherType
int seg_calls;
long seen_offset;  // data - network header when the segment function ran
skbuff* seg_result;

skbuff* test_segment(skbuff* skb, netdev_features_t) {
    seg_calls++;
    seen_offset = skb->data - skb_network_header(skb);
    return seg_result;
}
skbuff* test_receive(list_head*, skbuff*) { return nullptr; }
int test_complete(skbuff*, int) { return 0; }

// A frame at its link header: Ethernet, then `tags` VLAN headers, then the
// test protocol's 20 bytes. The network header follows the tags, or the
// Ethernet header itself with `net_after_eth`; `truncated` ends the frame
// right after the first tag's protocol field.
skbuff* frame(int tags, bool net_after_eth, bool truncated) {
    skbuff* skb = skb_alloc(256, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    skb_reset_mac_header(skb);
    u8* p = (u8*)skb_put_zero(skb, 12);
    p[0] = 0x02;
    u16 type = tags ? ETH_P_8021Q : kTestType;
    skb->proto = htons(type);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->net_offset = (u16)(skb->mac_offset + 14);
    if (truncated) {
        u8* t = (u8*)skb_put_zero(skb, 2);
        t[0] = (u8)(type >> 8);
        t[1] = (u8)type;
        return skb;
    }
    for (int i = 0; i < tags; i++) {
        u8* v = (u8*)skb_put_zero(skb, 4);
        v[0] = (u8)(type >> 8);
        v[1] = (u8)type;
        v[3] = (u8)i;
    }
    u8* t = (u8*)skb_put_zero(skb, 2);
    t[0] = (u8)(kTestType >> 8);
    t[1] = (u8)kTestType;
    if (!net_after_eth) skb->net_offset = (u16)(skb->tail - skb->head);
    skb_put_zero(skb, 20);
    return skb;
}

}  // namespace

KTEST(gso, registry_order_and_lookups) {
    packet_offload_record a{}, b{}, c{};
    a.type = b.type = c.type = htons(kTestType);
    a.priority = 10;
    b.priority = 10;
    c.priority = 5;
    a.gso_segment = b.gso_segment = c.gso_segment = test_segment;
    b.gro_receive = test_receive;
    a.gro_complete = test_complete;
    dev_add_offload(&a);
    dev_add_offload(&b);
    KT_CHECK(gro_find_receive_by_type(htons(kTestType)) == &b);
    KT_CHECK(gro_find_complete_by_type(htons(kTestType)) == &a);  // a came first at equal priority
    c.gro_receive = test_receive;
    c.gro_complete = test_complete;
    dev_add_offload(&c);  // a lower priority number is found first
    KT_CHECK(gro_find_receive_by_type(htons(kTestType)) == &c);
    KT_CHECK(gro_find_complete_by_type(htons(kTestType)) == &c);
    dev_remove_offload(&c);
    KT_CHECK(gro_find_complete_by_type(htons(kTestType)) == &a);
    dev_remove_offload(&a);
    KT_CHECK(gro_find_complete_by_type(htons(kTestType)) == nullptr);
    KT_CHECK(gro_find_receive_by_type(htons(kTestType)) == &b);
    dev_remove_offload(&b);
    dev_remove_offload(&b);  // not registered: only a warning
    KT_CHECK(gro_find_receive_by_type(htons(kTestType)) == nullptr);
}

KTEST(gso, segmentation_entry_by_buffer_shape) {
    packet_offload_record rec{};
    rec.type = htons(kTestType);
    rec.gso_segment = test_segment;
    struct {
        int tags;
        bool net_after_eth, truncated;
        bool registered;
        long err;  // 0: the record's result comes back
    } cases[] = {
        {0, false, false, true, 0},
        {2, false, false, true, 0},                 // behind two VLAN tags
        {6, true, false, true, 0},                  // six tags walked from the Ethernet header
        {0, false, false, false, -EPROTONOSUPPORT},  // no record of the protocol
        {1, true, true, true, -EINVAL},             // a VLAN stack that cannot be read
        {8, true, false, true, -EINVAL},            // too many tags
    };
    for (auto& c : cases) {
        skbuff* skb = frame(c.tags, c.net_after_eth, c.truncated);
        KT_ASSERT(skb);
        if (c.registered) dev_add_offload(&rec);
        seg_calls = 0;
        seen_offset = -1;
        seg_result = (skbuff*)ERR_PTR(-EMSGSIZE);  // what the record answers, passed on
        skbuff* segs = __skb_gso_segment(skb, 0, true);
        long got = IS_ERR(segs) ? PTR_ERR(segs) : 1;
        KT_CHECK_EQ(got, c.err ? c.err : -EMSGSIZE);
        KT_CHECK_EQ(seg_calls, c.err ? 0 : 1);
        // The record saw data behind the tags, at the protocol's header.
        if (!c.err) KT_CHECK_EQ(seen_offset, c.net_after_eth ? 4l * c.tags : 0l);
        KT_CHECK(skb->data == skb_mac_header(skb));
        KT_CHECK_EQ(SKB_GSO_CB(skb)->mac_offset, 64);
        if (c.registered) dev_remove_offload(&rec);
        kfree_skb(skb);
    }
}

// Segments fit an MTU by their network length; a buffer segmented by its
// fragment list fits when every listed buffer does.
KTEST(gso, segments_against_the_mtu) {
    skbuff* skb = skb_alloc(256, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve_head(skb, 32);
    skb_reset_network_header(skb);
    skb_put_zero(skb, 20);
    skb->trans_offset = (u16)(skb->net_offset + 20);
    u8* th = (u8*)skb_put_zero(skb, 32);
    th[12] = 8 << 4;  // 32-byte TCP header
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->gso_type = SKB_GSO_TCPV4;
    struct {
        u16 gso_size;
        unsigned mtu;
        bool fits;
    } cases[] = {{1448, 1500, true}, {1449, 1500, false}, {1448, 1499, false}, {536, 588, true}};
    for (auto& c : cases) {
        sh->gso_size = c.gso_size;
        KT_CHECK_EQ(gso_fits_network_mtu(skb, c.mtu), c.fits);
    }
    sh->gso_type = SKB_GSO_UDP_L4;
    sh->gso_size = 1472;
    KT_CHECK_EQ(gso_transport_seglen(skb), 1480u);
    KT_CHECK(gso_fits_network_mtu(skb, 1500));
    KT_CHECK(!gso_fits_network_mtu(skb, 1499));
    // By fragment list: header + UDP header + each listed head.
    sh->gso_size = GSO_BY_FRAGS;
    skbuff* l1 = skb_alloc(1600, GFP_KERNEL);
    skbuff* l2 = skb_alloc(1600, GFP_KERNEL);
    KT_ASSERT(l1 && l2);
    skb_put_zero(l1, 1000);
    skb_put_zero(l2, 1472);
    l1->next = l2;
    sh->fraglist = l1;
    KT_CHECK(gso_fits_network_mtu(skb, 1500));
    skb_put_zero(l2, 1);
    KT_CHECK(!gso_fits_network_mtu(skb, 1500));
    sh->fraglist = nullptr;
    l1->next = nullptr;
    kfree_skb(l1);
    kfree_skb(l2);
    kfree_skb(skb);
}
