// TCP's entry in the IPv6 offload table: the IPv6 pseudo-header around
// TCP's own segmentation and receive aggregation.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/string.h>

namespace {

void set_check(u8* th, u16 c) { memcpy(th + 16, &c, 2); }

u16 pseudo_sum(const ipv6hdr* h, unsigned len) {
    return (u16)~csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, len, IPPROTO_TCP, 0);
}

// The checksum state one level more trusted.
void csum_raise(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY && skb->csum_level < 3) {
        skb->csum_level++;
    }
}

}  // namespace

extern "C" skbuff* tcp6_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6)) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, 20)) return (skbuff*)ERR_PTR(-EINVAL);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        u8* th = skb->data;
        set_check(th, pseudo_sum(ipv6_hdr(skb), skb->len));
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(th - skb->head);
        skb->csum_offset = 16;
    }
    return tcp_gso_split_core(skb, features);
}

extern "C" skbuff* tcp6_gro_receive(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!cb->flush) {
        int ok = gro_ipv6_checksum(skb, skb->data + off, IPPROTO_TCP);
        if (!ok) {
            cb->flush = 1;
            return nullptr;
        }
        if (ok == 2) csum_raise(skb);
    }
    if (!pskb_may_pull(skb, off + 20)) {
        cb->flush = 1;
        return nullptr;
    }
    unsigned thlen = (skb->data[off + 12] >> 4) * 4u;
    if (thlen < 20 || !pskb_may_pull(skb, off + thlen)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->data_offset += (int)thlen;
    return tcp_gro_merge_core(held, skb, skb->data + off);
}

extern "C" int tcp6_gro_complete(skbuff* skb, int thoff) {
    u8* th = skb->data + thoff;
    const ipv6hdr* h = (const ipv6hdr*)gro_ipv6_header(skb);
    skb->trans_offset = (u16)(th - skb->head);
    set_check(th, pseudo_sum(h, skb->len - (unsigned)thoff));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_finish_core(skb);
}

const inet6_offload_record tcpv6_offload = {
    .gso_segment = tcp6_gso_segment,
    .gro_receive = tcp6_gro_receive,
    .gro_complete = tcp6_gro_complete,
    .flags = 0,
};
