// The IPv4 layer of segmentation over a transport that hands back partial
// segments: identifications step by each segment's count, and the length
// field of a partial segment is that of its first wire segment only when
// the segments say they are partial; receive aggregation stops at the
// nesting limit.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/inet_offload.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {

constexpr unsigned char kProto = 253;  // reserved for experiments
constexpr unsigned kHdr = 8, kMss = 500;

u16 get16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

bool segments_partial;

// Two partial segments of three wire segments each, then a plain one of
// 300 bytes; the transport header is stepped over like a real one.
skbuff* kt_segment(skbuff* skb, netdev_features_t) {
    const u8* mac = skb->head + skb->mac_offset;
    skb_pull(skb, kHdr);
    skbuff *segs = nullptr, **link = &segs;
    const unsigned payload[3] = {3 * kMss, 3 * kMss, 300};
    for (unsigned i = 0; i < 3; i++) {
        skbuff* s = skb_alloc(64 + 14 + 20 + kHdr + payload[i], GFP_ATOMIC);
        if (!s) return (skbuff*)ERR_PTR(-ENOMEM);
        skb_reserve_head(s, 64);
        u8* p = (u8*)skb_put(s, 14 + 20 + kHdr + payload[i]);
        memcpy(p, mac, 14 + 20 + kHdr);
        s->mac_offset = (u16)(p - s->head);
        s->net_offset = (u16)(s->mac_offset + 14);
        s->trans_offset = (u16)(s->net_offset + 20);
        if (i < 2) {
            skb_shinfo(s)->gso_size = kMss;
            skb_shinfo(s)->gso_segs = 3;
            skb_shinfo(s)->gso_type = segments_partial ? SKB_GSO_PARTIAL : 0;
        }
        *link = s;
        link = &s->next;
    }
    return segs;
}

int kt_receives;
skbuff* kt_receive(list_head*, skbuff*) {
    kt_receives++;
    return nullptr;
}

const net_offload_record kt_offload = {kt_segment, kt_receive, nullptr, 0};

skbuff* large_buffer(u32 gso_type) {
    skbuff* skb = skb_alloc(64 + 14 + 20 + kHdr + 3300, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* p = (u8*)skb_put(skb, 14 + 20 + kHdr + 3300);
    memset(p, 0, 14 + 20 + kHdr);
    const u8 ip[20] = {0x45, 0, 0x0d, 0x00, 0x01, 0x00, 0, 0, 64, kProto, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    memcpy(p + 14, ip, 20);
    skb->mac_offset = (u16)(p - skb->head);
    skb_pull(skb, 14);
    skb_shinfo(skb)->gso_size = kMss;
    skb_shinfo(skb)->gso_type = gso_type;
    return skb;
}

}  // namespace

KTEST(ip_offload, partial_segments_take_the_length_of_their_first) {
    KT_ASSERT(inet_offload_add(&kt_offload, kProto) == 0);
    struct row {
        bool partial;
        u32 type;
        u16 len0, id1, id2;  // first segment's length field, later identifications
    };
    const row rows[] = {
        {true, 0, 20 + kHdr + kMss, 0x103, 0x106},
        {false, 0, 20 + kHdr + 3 * kMss, 0x103, 0x106},
        {true, SKB_GSO_TCP_FIXEDID, 20 + kHdr + kMss, 0x100, 0x100},
    };
    for (const row& r : rows) {
        segments_partial = r.partial;
        skbuff* skb = large_buffer(r.type);
        KT_ASSERT(skb);
        skbuff* segs = inet_gso_split(skb, 0);
        KT_ASSERT(!IS_ERR_OR_NULL(segs));
        const u16 lens[3] = {r.len0, r.len0, 20 + kHdr + 300};
        const u16 ids[3] = {0x100, r.id1, r.id2};
        int i = 0;
        for (skbuff* s = segs; s && i < 3; s = s->next, i++) {
            const u8* h = s->head + s->net_offset;
            KT_CHECK_EQ(get16(h + 2), lens[i]);
            KT_CHECK_EQ(get16(h + 4), ids[i]);
            KT_CHECK_EQ(ip_fast_csum(h, 5), 0);
        }
        KT_CHECK_EQ(i, 3);
        kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
        kfree_skb(skb);
    }
    KT_CHECK(inet_offload_del(&kt_offload, kProto) == 0);
}

// A packet that already went through 13 nested receive calls reaches the
// transport once more; at the 14th it is flushed without reaching it.
KTEST(ip_offload, aggregation_stops_at_the_nesting_limit) {
    KT_ASSERT(inet_offload_add(&kt_offload, kProto) == 0);
    const u8 depths[] = {13, 14};
    for (u8 depth : depths) {
        skbuff* skb = large_buffer(0);
        KT_ASSERT(skb);
        u8* iph = skb->data;
        iph[6] = 0x40;  // DF only
        u16 c = ip_fast_csum(iph, 5);
        memcpy(iph + 10, &c, 2);
        memset(skb->control_block, 0, sizeof(skb->control_block));
        GRO_CB(skb)->recursion = depth;
        list_head held;
        INIT_LIST_HEAD(&held);
        kt_receives = 0;
        KT_CHECK(inet_gro_merge(&held, skb) == nullptr);
        KT_CHECK_EQ(kt_receives, depth == 13 ? 1 : 0);
        KT_CHECK_EQ(GRO_CB(skb)->flush != 0, depth == 14);
        kfree_skb(skb);
    }
    KT_CHECK(inet_offload_del(&kt_offload, kProto) == 0);
}
