// UDP's entry in the IPv6 offload table: datagrams of one segment size cut
// just before transmission (or, as fragmentation offload, one datagram cut
// into IPv6 fragments), and received datagrams of one flow merged.
#include <orvex/checksum.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>
#include <orvex/udp.h>

namespace {

constexpr unsigned FRAG_HDR_LEN = 8;

// The datagram becomes one buffer of IPv6 fragments: its checksum is
// finished here and a fragment header goes in front of it; the offsets are
// written per segment by the IPv6 layer.
skbuff* udp6_fragment_offload(skbuff* skb, netdev_features_t features) {
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss) return (skbuff*)ERR_PTR(-EINVAL);
    const ipv6hdr* h = ipv6_hdr(skb);
    memset(skb->data + 6, 0, 2);
    u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
    u16 check = csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, skb->len, IPPROTO_UDP, csum);
    if (!check) check = 0xffff;
    memcpy(skb->data + 6, &check, 2);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (skb->mac_offset < FRAG_HDR_LEN) {
        if (pskb_expand_head(skb, (int)FRAG_HDR_LEN, 0, GFP_ATOMIC)) return (skbuff*)ERR_PTR(-EINVAL);
        SKB_GSO_CB(skb)->mac_offset += (int)FRAG_HDR_LEN;
    }
    u8* prev;
    int unfrag = ipv6_find_first_frag_opt(skb, &prev);
    if (unfrag < 0) return (skbuff*)ERR_PTR(unfrag);
    u8 nexthdr = *prev;
    *prev = IPPROTO_FRAGMENT;
    // Everything in front of the fragment header's place moves down by its size.
    u8* start = skb->head + skb->mac_offset;
    unsigned unfrag_len = (unsigned)(skb->net_offset - skb->mac_offset) + (unsigned)unfrag;
    memmove(start - FRAG_HDR_LEN, start, unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= (int)FRAG_HDR_LEN;
    skb->mac_offset = (u16)(skb->mac_offset - FRAG_HDR_LEN);
    skb->net_offset = (u16)(skb->net_offset - FRAG_HDR_LEN);
    u8* fh = skb->head + skb->net_offset + unfrag;
    fh[0] = nexthdr;
    fh[1] = 0;
    put_unaligned_be32(ipv6_proxy_frag_ident(skb->dev ? dev_net(skb->dev) : &init_net, skb), fh + 4);
    if (!skb->encap_csum) features |= NETIF_F_HW_CSUM;
    return skb_segment(skb, features);
}

u16 pseudo_sum(const ipv6hdr* h, unsigned len) {
    return (u16)~csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, len, IPPROTO_UDP, 0);
}

}  // namespace

extern "C" skbuff* udp6_gso_segment(skbuff* skb, netdev_features_t features) {
    u32 type = skb_shinfo(skb)->gso_type;
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return udp_tunnel_segment(skb, features, true);
    if (!(type & (SKB_GSO_UDP_L4 | SKB_GSO_UDP))) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(udphdr))) return (skbuff*)ERR_PTR(-EINVAL);
    if (type & SKB_GSO_UDP_L4) return udp_l4_segment(skb, features, true);
    return udp6_fragment_offload(skb, features);
}

extern "C" struct sock* udp6_lookup_for_skb(skbuff* skb, u16 sport, u16 dport) {
    const ipv6hdr* h = (const ipv6hdr*)(skb->head + (skb->encapsulation ? skb->inner_net_offset : skb->net_offset));
    net_device* dev = skb_dst(skb) ? skb_dst(skb)->dev : skb->dev;
    return udp6_sock_lookup(dev_net(dev), &h->saddr, sport, &h->daddr, dport, dev->ifindex, 0, nullptr);
}

extern "C" skbuff* udp6_gro_receive(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!pskb_may_pull(skb, off + sizeof(udphdr))) {
        cb->flush = 1;
        return nullptr;
    }
    const u8* uh = skb->data + off;
    if (get_unaligned_be16(uh + 6) && !cb->flush) {
        if (!gro_ipv6_checksum(skb, uh, IPPROTO_UDP)) {
            cb->flush = 1;
            return nullptr;
        }
        gro_ipv6_checksum_convert(skb, IPPROTO_UDP);
    }
    struct sock* sk = nullptr;
    if (udp6_encap_needed() && skb->dev) {
        const ipv6hdr* h = (const ipv6hdr*)(skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
        u16 sport, dport;
        memcpy(&sport, uh, 2);
        memcpy(&dport, uh + 2, 2);
        sk = udp6_sock_lookup(dev_net(skb->dev), &h->saddr, sport, &h->daddr, dport, skb->dev->ifindex, 0, skb);
    }
    return udp_gro_merge(held, skb, uh, sk);
}

extern "C" int udp6_gro_complete(skbuff* skb, int nhoff) {
    u8* uh = skb->data + nhoff;
    if (GRO_CB(skb)->is_flist && !skb->encapsulation) {
        put_unaligned_be16((u16)(skb->len - (unsigned)nhoff), uh + 4);
        skb->trans_offset = (u16)(uh - skb->head);
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
        gro_csum_raise(skb);
        return 0;
    }
    if (get_unaligned_be16(uh + 6)) {
        u16 c = pseudo_sum((const ipv6hdr*)gro_ipv6_header(skb), skb->len - (unsigned)nhoff);
        memcpy(uh + 6, &c, 2);
    }
    // A tunnel socket completes its own aggregates; others go up as
    // datagrams of one size with a partial checksum.
    return udp_gro_finish(skb, nhoff, udp6_lookup_for_skb);
}

namespace {

const inet6_offload_record udpv6_offload = {
    .gso_segment = udp6_gso_segment,
    .gro_receive = udp6_gro_receive,
    .gro_complete = udp6_gro_complete,
    .flags = 0,
};

}  // namespace

extern "C" int udpv6_offload_init() { return inet6_offload_add(&udpv6_offload, IPPROTO_UDP); }

extern "C" void udpv6_offload_exit() { inet6_offload_del(&udpv6_offload, IPPROTO_UDP); }
