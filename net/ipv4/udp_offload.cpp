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
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/bug.h>
#include <orvex/rcupdate.h>
#include <orvex/route.h>
#include <orvex/net_namespace.h>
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

u16 get16be(const u8* p) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

// The pseudo-header sum of a UDP length behind an IPv4 or IPv6 header.
u16 udp_pseudo_sum(const u8* nh, unsigned len, bool ipv6) {
    if (!ipv6) return csum_tcpudp_magic(addr_at(nh + 12), addr_at(nh + 16), len, 17, 0);
    u32 s[4], d[4];
    memcpy(s, nh + 8, 16);
    memcpy(d, nh + 24, 16);
    return csum_ipv6_magic(s, d, len, 17, 0);
}

bool device_cuts(const skbuff* skb, netdev_features_t features) {
    netdev_features_t need = (netdev_features_t)(skb_shinfo(skb)->gso_type & 0xfffffu & ~0x2u) << 16;
    if (skb_shinfo(skb)->fraglist) need |= NETIF_F_FRAGLIST;
    return (features & need) == need;
}

// A frag-list aggregate goes out as the datagrams it was made of: the
// head is cut back to one datagram, every later one keeps its own UDP
// header and gets the head's addresses and ports.
skbuff* udp_split_frag_list(skbuff* skb, netdev_features_t features, bool ipv6) {
    unsigned mss = skb_shinfo(skb)->gso_size;
    unsigned link = (unsigned)(skb->net_offset - skb->mac_offset);
    skbuff* segs = skb_split_frag_list_segments(skb, features, link);
    if (IS_ERR(segs)) return segs;
    put16(segs->head + segs->trans_offset + 4, (u16)(8 + mss));
    if (ipv6) return segs;
    const u8* iph = segs->head + segs->net_offset;
    const u8* uh = segs->head + segs->trans_offset;
    for (skbuff* s = segs->next; s; s = s->next) ipv4_seglist_rewrite(s, iph, uh, 6, true);
    return segs;
}

}  // namespace

extern "C" skbuff* udp_l4_segment(skbuff* skb, netdev_features_t features, bool ipv6) {
    unsigned mss = skb_shinfo(skb)->gso_size;
    bool fraglist = skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST;
    if (skb->len <= 8 + mss) return (skbuff*)ERR_PTR(-EINVAL);
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start != skb->data && !fraglist)
        return (skbuff*)ERR_PTR(-EINVAL);
    if (device_cuts(skb, features)) {
        skb_shinfo(skb)->gso_segs = (u16)((skb->len - 8 + mss - 1) / mss);
        return nullptr;
    }
    if (fraglist) {
        if (skb_head_payload(skb) - 8 == mss && !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY))
            return udp_split_frag_list(skb, features, ipv6);
        skb->ip_summed = CHECKSUM_NONE;
    }
    if (skb_shinfo(skb)->fraglist || skb->ip_summed != CHECKSUM_PARTIAL) {
        // Checksums are finished per segment in software.
        if (skb_linearize(skb)) return (skbuff*)ERR_PTR(-ENOMEM);
        features &= ~NETIF_F_CSUM_MASK;
        u8* uh = skb->data;
        u16 pseudo = (u16)~udp_pseudo_sum(skb->head + skb->net_offset, skb->len, ipv6);
        memcpy(uh + 6, &pseudo, 2);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(uh - skb->head);
        skb->csum_offset = 6;
    }
    u8 uh0[8];
    memcpy(uh0, skb->data, 8);
    // Each segment is charged to the sending socket on its own.
    struct sock* owner = skb->release_hook == sk_wbuf_uncharge ? skb->sk : nullptr;
    if (owner) {
        skb->release_hook = nullptr;
        skb->sk = nullptr;
    }
    skb_pull(skb, 8);
    skbuff* segs = skb_segment(skb, features);
    if (IS_ERR(segs)) {
        skb_push(skb, 8);
        if (owner) {
            skb->sk = owner;
            skb->release_hook = sk_wbuf_uncharge;
        }
        return segs;
    }
    skb_shinfo(segs)->stamp_key = skb_shinfo(skb)->stamp_key;
    skb_shinfo(segs)->txflags |= skb_shinfo(skb)->txflags & 0xcb;
    if (owner) {
        int total = 0;
        for (skbuff* s = segs; s; s = s->next) {
            s->sk = owner;
            s->release_hook = sk_wbuf_uncharge;
            total += (int)s->true_size;
        }
        int delta = total - (int)skb->true_size;
        if (delta >= 0)
            refcount_add(delta, &owner->sk_wmem_alloc);
        else
            WARN_ON_ONCE(refcount_sub_and_test(-delta, &owner->sk_wmem_alloc));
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

namespace {

// The old whole-datagram kind: one UDP datagram, its checksum made here,
// leaves as IPv4 fragments (the IPv4 layer writes their offsets).
skbuff* udp_fragment_segment(skbuff* skb, netdev_features_t features) {
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss) return (skbuff*)ERR_PTR(-EINVAL);
    u8* uh = skb->data;
    const u8* iph = skb->head + skb->net_offset;
    uh[6] = uh[7] = 0;
    u32 sum = skb_checksum(skb, 0, (int)skb->len, 0);
    u16 c = csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len, 17, sum);
    if (!c) c = 0xffff;
    memcpy(uh + 6, &c, 2);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (!skb->encap_csum) features |= NETIF_F_HW_CSUM;
    return skb_segment(skb, features);
}

}  // namespace

extern "C" skbuff* udp4_gso_segment(skbuff* skb, netdev_features_t features) {
    u32 type = skb_shinfo(skb)->gso_type;
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return udp_tunnel_segment(skb, features, false);
    if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4))) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, 8)) return (skbuff*)ERR_PTR(-EINVAL);
    if (type & SKB_GSO_UDP_L4) return udp_l4_segment(skb, features, false);
    return udp_fragment_segment(skb, features);
}

// A UDP-encapsulated buffer: the inner packet is cut by its own protocol's
// offload, then every segment gets the outer headers back with its own
// outer UDP length and checksum.
extern "C" skbuff* udp_tunnel_segment(skbuff* skb, netdev_features_t features, bool ipv6) {
    int tnl_hlen = (int)skb->inner_mac_offset - (int)skb->trans_offset;
    if (tnl_hlen < 8 || !pskb_may_pull(skb, (unsigned)tnl_hlen)) return (skbuff*)ERR_PTR(-EINVAL);
    const u8* uh0 = skb->data;
    bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
    // The outer check field holds the pseudo-header sum of the whole length.
    u32 partial = csum_sub(csum_unfold(get16be(uh0 + 6)), htons(get16(uh0 + 4)));
    netdev_features_t csum_ok = ipv6 ? (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM) : (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM);
    bool offload_csum = need_csum && (features & csum_ok);
    gso_outer_state outer = gso_enter_inner(skb, tnl_hlen);
    skb->encap_csum = need_csum;
    netdev_features_t enc = skb->dev ? features & skb->dev->hw_enc_features : features;
    skbuff* segs = gso_segment_by_link_type(skb, enc);
    if (IS_ERR_OR_NULL(segs)) {
        gso_leave_inner(skb, tnl_hlen, outer);
        return segs;
    }
    int outer_hlen = gso_tunnel_header_len(skb);
    int udp_offset = outer_hlen - tnl_hlen;
    for (skbuff* s = segs; s; s = s->next) {
        s->inner_mac_offset = s->mac_offset;
        s->inner_net_offset = s->net_offset;
        s->inner_trans_offset = s->trans_offset;
        s->encapsulation = need_csum && s->ip_summed == CHECKSUM_PARTIAL;
        gso_restore_outer(s, outer_hlen, udp_offset, outer);
        u8* uh = s->head + s->trans_offset;
        u16 len = (u16)(s->len - (unsigned)udp_offset);
        put16(uh + 4, len);
        if (!need_csum) continue;
        u16 field = (u16)~csum_fold(csum_add(partial, htons(len)));
        memcpy(uh + 6, &field, 2);
        if (offload_csum && !s->encapsulation) {
            s->ip_summed = CHECKSUM_PARTIAL;
            s->csum_start = s->trans_offset;
            s->csum_offset = 6;
            continue;
        }
        if (s->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(s)) continue;
        u16 c = csum_fold(skb_checksum(s, udp_offset, len, 0));
        if (!c) c = 0xffff;
        memcpy(uh + 6, &c, 2);
    }
    return segs;
}

// ---- receive aggregation ----

namespace {

u32 addr_pair_ports(const u8* uh) { return addr_at(uh); }

// The UDP header of a held buffer behind its network header of one level:
// behind an IPv6 header at the innermost level there may be extension
// headers, so its receive step recorded where the transport header starts.
const u8* udp_header_at(skbuff* p, int level) {
    const u8* iph = p->data + GRO_CB(p)->network_offsets[level];
    if ((iph[0] >> 4) != 6) return iph + (iph[0] & 15) * 4;
    if (level == (GRO_CB(p)->encap_mark ? 1 : 0)) return p->head + p->trans_offset;
    return iph + 40;
}
const u8* held_udp_header(skbuff* p) { return udp_header_at(p, GRO_CB(p)->encap_mark ? 1 : 0); }

constexpr unsigned UDP_GRO_CNT_MAX = 64;

// The socket of a received datagram whose IPv4 header is at iph.
struct sock* udp4_gro_socket(skbuff* skb, const u8* iph, const u8* uh) {
    rtable* rt = skb_rtable(skb);
    int dif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;
    u16 sport, dport;
    memcpy(&sport, uh, 2);
    memcpy(&dport, uh + 2, 2);
    return udp4_find_socket(dev_net(skb->dev), addr_at(iph + 12), sport, addr_at(iph + 16), dport, dif, 0, skb);
}

}  // namespace

extern "C" struct sock* udp4_find_socket_for_packet(skbuff* skb, u16 sport, u16 dport) {
    const u8* iph = skb->head + skb->net_offset;
    rtable* rt = skb_rtable(skb);
    int dif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;
    return udp4_find_socket(dev_net(skb->dev), addr_at(iph + 12), sport, addr_at(iph + 16), dport, dif, 0, skb);
}

// Datagrams of one flow and one size merge into one buffer (as page
// fragments, or chained whole in frag-list mode); a shorter one closes it.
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
        if (GRO_CB(p)->is_flist != cb->is_flist) {
            cb->flush = 1;
            return p;
        }
        int level = GRO_CB(p)->encap_mark ? 1 : 0;
        int flush = gro_ip_flush_test(p, skb->data + cb->network_offsets[level], level);
        if (level) flush |= gro_ip_flush_test(p, skb->data + cb->network_offsets[0], 0);
        if (ulen > get16(uh2 + 4) || flush) return p;
        int ret;
        if (cb->is_flist) {
            if (p->ip_summed != skb->ip_summed || p->csum_level != skb->csum_level) return p;
            ret = gro_chain_into_held(p, skb);
        } else {
            if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(uh, 8, 0));
            ret = gro_merge_into_held(p, skb);
        }
        if (ret || ulen != get16(uh2 + 4) || GRO_CB(p)->count >= UDP_GRO_CNT_MAX) return p;
        return nullptr;
    }
    return nullptr;
}

extern "C" skbuff* udp_gro_merge(list_head* held, skbuff* skb, const u8* uh, struct sock* sk) {
    gro_buffer_state* cb = GRO_CB(skb);
    netdev_features_t f = skb->dev ? skb->dev->features : 0;
    bool gro_sock = sk && udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk);
    // Without a socket that takes aggregates, a device that chains
    // datagrams keeps each one whole.
    if (f & NETIF_F_GRO_FRAGLIST) cb->is_flist = !gro_sock;
    if ((!sk && (f & NETIF_F_GRO_UDP_FWD)) || gro_sock || cb->is_flist) {
        if (cb->recursion++ == GRO_RECURSION_LIMIT) {
            cb->flush = 1;
            return nullptr;
        }
        return udp_gro_segment_merge(held, uh, skb);
    }
    udp_endpoint* up = sk ? udp_sk(sk) : nullptr;
    if (!up || !up->encap_gro_receive || cb->encap_mark ||
        (get16(uh + 6) && skb->ip_summed != CHECKSUM_PARTIAL && !cb->csum_cnt && !cb->csum_valid)) {
        cb->flush = 1;
        return nullptr;
    }
    // The tunnel's inner packet: same-flow only with the same ports and
    // both with or both without an outer checksum.
    int level = 0;
    cb->encap_mark = 1;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        const u8* uh2 = udp_header_at(p, level);
        if (addr_pair_ports(uh) != addr_pair_ports(uh2) || !get16(uh + 6) != !get16(uh2 + 6))
            GRO_CB(p)->same_flow = 0;
    }
    cb->data_offset += 8;
    if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(uh, 8, 0));
    if (cb->recursion++ == GRO_RECURSION_LIMIT) {
        cb->flush = 1;
        return nullptr;
    }
    return up->encap_gro_receive(sk, held, skb);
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
    struct sock* sk = nullptr;
    if (atomic_read(&udp_encap_sockets))
        sk = udp4_gro_socket(skb, skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0], uh);
    return udp_gro_merge(held, skb, uh, sk);
}

extern "C" int udp_gro_finish(skbuff* skb, int nhoff, udp_gro_lookup_fn lookup) {
    u8* uh = skb->data + nhoff;
    put16(uh + 4, (u16)(skb->len - (unsigned)nhoff));
    skb->trans_offset = (u16)(uh - skb->head);
    struct sock* sk = nullptr;
    rcu_read_lock();
    if (lookup && atomic_read(&udp_encap_sockets)) {
        u16 sport, dport;
        memcpy(&sport, uh, 2);
        memcpy(&dport, uh + 2, 2);
        sk = lookup(skb, sport, dport);
    }
    int err = 0;
    if (sk && udp_sk(sk)->encap_gro_complete) {
        skb_shinfo(skb)->gso_type = get16(uh + 6) ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
        skb->encapsulation = 1;
        err = udp_sk(sk)->encap_gro_complete(sk, skb, nhoff + 8);
    } else {
        skb->csum_start = skb->trans_offset;
        skb->csum_offset = 6;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
        if (skb->encapsulation) skb->inner_trans_offset = skb->trans_offset;
    }
    rcu_read_unlock();
    return err;
}

extern "C" int udp4_gro_finish(skbuff* skb, int nhoff) {
    u8* uh = skb->data + nhoff;
    const u8* iph = uh - 20;
    if (GRO_CB(skb)->is_flist) {
        put16(uh + 4, (u16)(skb->len - (unsigned)nhoff));
        skb->trans_offset = (u16)(uh - skb->head);
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
        gro_csum_raise(skb);
        return 0;
    }
    if (get16(uh + 6)) {
        u16 c = (u16)~csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len - (unsigned)nhoff, 17, 0);
        memcpy(uh + 6, &c, 2);
    }
    return udp_gro_finish(skb, nhoff, udp4_find_socket_for_packet);
}

const net_offload_record udp4_offload_rec = {
    .gso_segment = udp4_gso_segment,
    .gro_receive = udp4_gro_merge,
    .gro_complete = udp4_gro_finish,
    .flags = 0,
};
