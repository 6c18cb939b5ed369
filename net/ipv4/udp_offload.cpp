// UDP's entry in the IPv4 offload array: a large buffer of datagrams of
// one segment size (the UDP segmentation a socket asks for) is cut into
// complete datagrams just before transmission, and received datagrams of
// one flow are merged when the device forwards aggregates or the socket
// asked for them.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_offload.h>
#include <orvex/offload.h>
#include <orvex/string.h>
#include <orvex/udp.h>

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


// ---- receive aggregation ----

namespace {

u32 addr_pair_ports(const u8* uh) { return addr_at(uh); }

const u8* held_udp_header(skbuff* p) {
    const u8* iph = p->data + GRO_CB(p)->network_offsets[GRO_CB(p)->encap_mark ? 1 : 0];
    return iph + (iph[0] & 15) * 4;
}

constexpr unsigned UDP_GRO_CNT_MAX = 64;

}  // namespace

// Datagrams of one flow and one size merge into one buffer; a shorter one
// closes it.
extern "C" skbuff* udp_gro_segment_merge(list_head* held, const u8* uh, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned ulen = get16(uh + 4);
    if (!get16(uh + 6) || ulen <= 8 || ulen != skb_gro_len(skb)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->data_offset += 8;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        const u8* uh2 = held_udp_header(p);
        if (addr_pair_ports(uh) != addr_pair_ports(uh2)) {
            GRO_CB(p)->same_flow = 0;
            continue;
        }
        int level = GRO_CB(p)->encap_mark ? 1 : 0;
        int flush = gro_ip_flush_test(p, skb->data + cb->network_offsets[level], level);
        if (ulen > get16(uh2 + 4) || flush) return p;
        if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(uh, 8, 0));
        int ret = gro_merge_into_held(p, skb);
        if (ret || ulen != get16(uh2 + 4) || GRO_CB(p)->count >= UDP_GRO_CNT_MAX) return p;
        return nullptr;
    }
    return nullptr;
}

extern "C" skbuff* udp_gro_merge(list_head* held, skbuff* skb, const u8* uh, struct sock* sk) {
    netdev_features_t f = skb->dev ? skb->dev->features : 0;
    bool gro_sock = sk && udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk);
    if ((!sk && (f & NETIF_F_GRO_UDP_FWD)) || gro_sock) return udp_gro_segment_merge(held, uh, skb);
    // No aggregation for this flow: the buffer goes up alone.
    GRO_CB(skb)->flush = 1;
    return nullptr;
}

extern "C" skbuff* udp4_gro_merge(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!pskb_may_pull(skb, off + 8)) {
        cb->flush = 1;
        return nullptr;
    }
    const u8* uh = skb->data + off;
    if (get16(uh + 6) && !cb->flush && !gro_ipv4_checksum(skb, uh, 17)) {
        cb->flush = 1;
        return nullptr;
    }
    return udp_gro_merge(held, skb, uh, nullptr);
}

extern "C" int udp_gro_finish(skbuff* skb, int nhoff) {
    u8* uh = skb->data + nhoff;
    put16(uh + 4, (u16)(skb->len - (unsigned)nhoff));
    skb->trans_offset = (u16)(uh - skb->head);
    skb->csum_start = skb->trans_offset;
    skb->csum_offset = 6;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
    if (skb->encapsulation) skb->inner_trans_offset = skb->trans_offset;
    return 0;
}

extern "C" int udp4_gro_finish(skbuff* skb, int nhoff) {
    u8* uh = skb->data + nhoff;
    const u8* iph = uh - 20;
    if (get16(uh + 6)) {
        u16 c = (u16)~csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len - (unsigned)nhoff, 17, 0);
        memcpy(uh + 6, &c, 2);
    }
    return udp_gro_finish(skb, nhoff);
}

const net_offload_record udp4_offload_rec = {
    .gso_segment = udp4_gso_segment,
    .gro_receive = udp4_gro_merge,
    .gro_complete = udp4_gro_finish,
    .flags = 0,
};
