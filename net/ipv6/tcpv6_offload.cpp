// TCP's entry in the IPv6 offload table: the IPv6 pseudo-header around
// TCP's own segmentation and receive aggregation.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet6_hashtables.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/string.h>
#include <orvex/tcp.h>
#include <orvex/tcp_conn.h>

namespace {

void set_check(u8* th, u16 c) { memcpy(th + 16, &c, 2); }

u16 pseudo_sum(const ipv6hdr* h, unsigned len) {
    return (u16)~csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, len, IPPROTO_TCP, 0);
}

unsigned head_payload(const skbuff* skb) {
    const skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned n = skb_headlen(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) n += sh->frags[i].len;
    return n;
}

// A later segment of a frag-list aggregate takes the first one's addresses
// and ports, its TCP checksum repaired for each change.
void tcp6_seglist_rewrite(skbuff* s, const ipv6hdr* h, const u8* th) {
    ipv6hdr* h2 = (ipv6hdr*)(s->head + s->net_offset);
    u8* th2 = s->head + s->trans_offset;
    u16 check;
    memcpy(&check, th2 + 16, 2);
    if (!ipv6_addr_equal(&h2->saddr, &h->saddr)) {
        inet_csum_fix_16byte(&check, s, h2->saddr.s6_addr32, h->saddr.s6_addr32, true);
        h2->saddr = h->saddr;
    }
    if (!ipv6_addr_equal(&h2->daddr, &h->daddr)) {
        inet_csum_fix_16byte(&check, s, h2->daddr.s6_addr32, h->daddr.s6_addr32, true);
        h2->daddr = h->daddr;
    }
    u32 ports, ports2;
    memcpy(&ports, th, 4);
    memcpy(&ports2, th2, 4);
    if (ports != ports2) {
        inet_csum_fix_4byte(&check, s, ports2, ports, false);
        memcpy(th2, th, 4);
    }
    memcpy(th2 + 16, &check, 2);
}

// A frag-list aggregate goes out as the segments it was made of, every
// later one with the first one's addresses and ports.
skbuff* tcp6_split_frag_list(skbuff* skb, netdev_features_t features) {
    unsigned link = (unsigned)(skb->net_offset - skb->mac_offset);
    skbuff* segs = skb_split_frag_list_segments(skb, features, link);
    if (IS_ERR(segs) || !segs->next) return segs;
    const ipv6hdr* h = (const ipv6hdr*)(segs->head + segs->net_offset);
    const u8* th = segs->head + segs->trans_offset;
    const ipv6hdr* h2 = (const ipv6hdr*)(segs->next->head + segs->next->net_offset);
    const u8* th2 = segs->next->head + segs->next->trans_offset;
    if (!memcmp(&h->saddr, &h2->saddr, 32) && !memcmp(th, th2, 4)) return segs;
    for (skbuff* s = segs->next; s; s = s->next) tcp6_seglist_rewrite(s, h, th);
    return segs;
}

}  // namespace

extern "C" skbuff* tcp6_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6)) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, 20)) return (skbuff*)ERR_PTR(-EINVAL);
    u32 type = skb_shinfo(skb)->gso_type;
    if (type & SKB_GSO_FRAGLIST) {
        unsigned thlen = (skb->data[12] >> 4) * 4u;
        if (head_payload(skb) - thlen == skb_shinfo(skb)->gso_size && !(type & SKB_GSO_DODGY))
            return tcp6_split_frag_list(skb, features);
        skb->ip_summed = CHECKSUM_NONE;
    }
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
        if (ok == 2) gro_csum_raise(skb);
    }
    const u8* th = tcp_gro_pull_header(skb);
    if (!th) return nullptr;
    if (skb->dev && (skb->dev->features & NETIF_F_GRO_FRAGLIST)) {
        // Chain whole segments only for traffic no local socket takes.
        if (skbuff* p = tcp_gro_find_flow(held, th)) {
            cb->is_flist = GRO_CB(p)->is_flist;
        } else {
            const ipv6hdr* h = (const ipv6hdr*)(skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
            net* ns = dev_net(skb->dev);
            conn_hash_tables* hinfo = net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
            u16 sport, dport;
            memcpy(&sport, th, 2);
            memcpy(&dport, th + 2, 2);
            struct sock* sk =
                ipv6_lookup_established(ns, hinfo, &h->saddr, sport, &h->daddr, ntohs(dport), skb->dev->ifindex, 0);
            cb->is_flist = !sk;
            if (sk) sock_ref_drop_any(sk);
        }
    }
    return tcp_gro_merge_core(held, skb, th);
}

extern "C" int tcp6_gro_complete(skbuff* skb, int thoff) {
    u8* th = skb->data + thoff;
    const ipv6hdr* h = (const ipv6hdr*)gro_ipv6_header(skb);
    skb->trans_offset = (u16)(th - skb->head);
    if (GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV6;
        skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
        gro_csum_raise(skb);
        return 0;
    }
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
