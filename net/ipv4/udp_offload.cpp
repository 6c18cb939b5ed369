// UDP's entry in the IPv4 offload array: a large buffer of datagrams of
// one segment size (the UDP segmentation a socket asks for) is cut into
// complete datagrams just before transmission.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_offload.h>
#include <orvex/offload.h>
#include <orvex/string.h>

namespace {

u16 get16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
void put16(u8* p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
u16 csum16_add(u16 a, u16 b) {
    u32 s = (u32)a + b;
    return (u16)((s & 0xffff) + (s >> 16));
}
u16 csum16_sub(u16 a, u16 b) { return csum16_add(a, (u16)~b); }
u32 addr_at(const u8* p) {
    u32 a;
    memcpy(&a, p, 4);
    return a;
}

bool device_cuts(const skbuff* skb, netdev_features_t features) {
    netdev_features_t need = (netdev_features_t)(skb_shinfo(skb)->gso_type & 0xfffffu & ~0x2u) << 16;
    if (skb_shinfo(skb)->fraglist) need |= NETIF_F_FRAGLIST;
    return (features & need) == need;
}

}  // namespace

extern "C" skbuff* udp_l4_segment(skbuff* skb, netdev_features_t features, bool ipv6) {
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= 8 + mss) return (skbuff*)ERR_PTR(-EINVAL);
    if (device_cuts(skb, features)) {
        skb_shinfo(skb)->gso_segs = (u16)((skb->len - 8 + mss - 1) / mss);
        return nullptr;
    }
    if (skb_shinfo(skb)->fraglist || skb->ip_summed != CHECKSUM_PARTIAL) {
        // Checksums are finished per segment in software.
        if (ipv6) return (skbuff*)ERR_PTR(-EPROTONOSUPPORT);  // the IPv6 layer prepares its own
        if (skb_linearize(skb)) return (skbuff*)ERR_PTR(-ENOMEM);
        features &= ~NETIF_F_CSUM_MASK;
        u8* uh = skb->data;
        const u8* iph = skb->head + skb->net_offset;
        u16 pseudo = (u16)~csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len, 17, 0);
        memcpy(uh + 6, &pseudo, 2);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(uh - skb->head);
        skb->csum_offset = 6;
    } else if (skb->head + skb->csum_start != skb->data) {
        return (skbuff*)ERR_PTR(-EINVAL);
    }
    u8 uh0[8];
    memcpy(uh0, skb->data, 8);
    skb_pull(skb, 8);
    skbuff* segs = skb_segment(skb, features);
    if (IS_ERR(segs)) {
        skb_push(skb, 8);
        return segs;
    }
    u16 check0;
    memcpy(&check0, uh0 + 6, 2);
    u16 oldlen = get16(uh0 + 4);
    for (skbuff* s = segs; s; s = s->next) {
        u8* uh = s->head + s->trans_offset;
        u16 len = s->next ? (u16)(8 + mss) : (u16)(s->len - (unsigned)(uh - s->data));
        put16(uh + 4, len);
        // The pseudo-header sum moves from the large length to this one.
        u16 field = csum16_add(csum16_sub(check0, htons(oldlen)), htons(len));
        memcpy(uh + 6, &field, 2);
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            SKB_GSO_CB(s)->csum = (u16)~field;
        } else if (!gso_sw_checksum(s, 8, 6)) {
            put16(uh + 6, 0xffff);
        }
    }
    return segs;
}

extern "C" skbuff* udp4_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, 8)) return (skbuff*)ERR_PTR(-EINVAL);
    return udp_l4_segment(skb, features, false);
}

const net_offload_record udp4_offload_rec = {
    .gso_segment = udp4_gso_segment,
    .gro_receive = nullptr,
    .gro_complete = nullptr,
    .flags = 0,
};
