// The IPv6 layer of software segmentation and receive aggregation: the
// offload table by next header, the walk over extension headers, and the
// IP-in-IP records (IPv6 in IPv6 or IPv4, IPv4 in IPv6) over it.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/string.h>

const inet6_offload_record* inet6_offload_table[256];

extern "C" int inet6_offload_add(const inet6_offload_record* rec, unsigned char nexthdr) {
    const inet6_offload_record* none = nullptr;
    return __atomic_compare_exchange_n(&inet6_offload_table[nexthdr], &none, rec, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

extern "C" int inet6_offload_del(const inet6_offload_record* rec, unsigned char nexthdr) {
    const inet6_offload_record* want = rec;
    bool ok = __atomic_compare_exchange_n(&inet6_offload_table[nexthdr], &want, nullptr, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST);
    synchronize_net();
    return ok ? 0 : -1;
}

namespace {

const inet6_offload_record* offload_of(u8 nexthdr) {
    return __atomic_load_n(&inet6_offload_table[nexthdr], __ATOMIC_ACQUIRE);
}

bool walked_over(const inet6_offload_record* ops) { return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR); }

u32 get32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Pulls the extension headers the table walks over; the next header behind them.
u8 gso_pull_exthdrs(skbuff* skb, u8 proto) {
    while (walked_over(offload_of(proto))) {
        if (!pskb_may_pull(skb, 8)) break;
        unsigned len = ((unsigned)skb->data[1] + 1) * 8;
        if (!pskb_may_pull(skb, len)) break;
        proto = skb->data[0];
        skb_pull(skb, len);
    }
    return proto;
}

}  // namespace

// ---- segmentation ----

extern "C" skbuff* ipv6_gso_segment(skbuff* skb, netdev_features_t features) {
    skb_reset_network_header(skb);
    u16 nhoff = skb->net_offset;
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) return (skbuff*)ERR_PTR(-EINVAL);
    gso_control_block* gcb = SKB_GSO_CB(skb);
    bool encap = gcb->encap_level > 0;
    if (encap && skb->dev) features &= skb->dev->hw_enc_features;
    gcb->encap_level += (int)sizeof(ipv6hdr);
    u8 first = skb->data[6];
    skb_pull(skb, sizeof(ipv6hdr));
    u8 proto = gso_pull_exthdrs(skb, first);
    u32 type = skb_shinfo(skb)->gso_type;
    // Fragmentation offload cuts the datagram into fragments of the outer
    // header, or of an inner one of an IP-in-IP packet.
    bool udpfrag = proto == IPPROTO_UDP && (type & SKB_GSO_UDP) &&
                   (!skb->encapsulation || ((type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)) && encap));
    skbuff* segs = (skbuff*)ERR_PTR(-EPROTONOSUPPORT);
    rcu_read_lock();
    const inet6_offload_record* ops = offload_of(proto);
    if (ops && ops->gso_segment && skb->data - skb->head < 65535) {
        skb_reset_transport_header(skb);
        segs = ops->gso_segment(skb, features);
        if (!segs) skb->net_offset = nhoff;
    }
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs)) return segs;
    unsigned frag_offset = 0;
    for (skbuff* s = segs; s; s = s->next) {
        ipv6hdr* h = (ipv6hdr*)(s->head + s->net_offset);
        unsigned behind = (unsigned)((u8*)(h + 1) - s->data);
        h->payload_len = (u16)(s->len - behind);
        if (udpfrag) {
            u8* prev;
            int fhoff = ipv6_find_first_frag_opt(s, &prev);
            if (fhoff < 0) {
                kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
                return (skbuff*)ERR_PTR(fhoff);
            }
            u8* fh = (u8*)h + fhoff;
            put_unaligned_be16((u16)(frag_offset | (s->next ? 1 : 0)), fh + 2);
            frag_offset += h->payload_len - 8u;
        }
        if (encap) {
            s->inner_net_offset = s->net_offset;
            s->inner_trans_offset = s->trans_offset;
        }
        s->mac_len = (u16)(s->net_offset - s->mac_offset);
    }
    return segs;
}

// ---- receive aggregation ----

extern "C" const u8* gro_ipv6_header(skbuff* skb) {
    return skb->data + GRO_CB(skb)->network_offsets[skb->encapsulation ? 1 : 0];
}

extern "C" int gro_ipv6_checksum(skbuff* skb, const u8* l4, u8 proto) {
    gro_buffer_state* cb = GRO_CB(skb);
    if (cb->csum_cnt) {
        cb->csum_cnt--;
        return 1;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start >= l4) return 1;
    if (skb->remote_csum) return 1;
    const ipv6hdr* h = (const ipv6hdr*)(skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
    u16 pseudo = (u16)~csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, skb_gro_len(skb), proto, 0);
    u32 psum = csum_unfold(pseudo);
    if (cb->csum_valid && !csum_fold(csum_add(psum, cb->csum))) return 2;
    cb->csum = psum;
    cb->csum_valid = 0;
    return gro_checksum_verify(skb) ? 0 : 2;
}

// A checksum trusted without being summed becomes a complete sum of the
// transport data (what a good packet sums to against its pseudo-header),
// so that a checksum inside it can be checked without summing again.
extern "C" void gro_ipv6_checksum_convert(skbuff* skb, u8 proto) {
    gro_buffer_state* cb = GRO_CB(skb);
    if (cb->csum_cnt || cb->csum_valid) return;
    const ipv6hdr* h = (const ipv6hdr*)(skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
    u16 pseudo = (u16)~csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, skb_gro_len(skb), proto, 0);
    cb->csum = ~csum_unfold(pseudo);
    cb->csum_valid = 1;
}

extern "C" skbuff* ipv6_gro_receive(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    int level = cb->encap_mark ? 1 : 0;
    if (!pskb_may_pull(skb, off + sizeof(ipv6hdr))) {
        cb->flush = 1;
        return nullptr;
    }
    cb->network_offsets[level] = (u16)off;
    const ipv6hdr* iph = (const ipv6hdr*)(skb->data + off);
    int flush = iph->payload_len != skb_gro_len(skb) - sizeof(ipv6hdr);
    u8 proto = iph->nexthdr;
    unsigned nlen = sizeof(ipv6hdr);
    const inet6_offload_record* ops = offload_of(proto);
    if (!ops || !ops->gro_receive) {
        while (walked_over(ops)) {
            if (!pskb_may_pull(skb, off + nlen + 2)) break;
            unsigned len = ((unsigned)skb->data[off + nlen + 1] + 1) * 8;
            if (!pskb_may_pull(skb, off + nlen + len)) break;
            proto = skb->data[off + nlen];
            nlen += len;
            ops = offload_of(proto);
        }
        if (!ops || !ops->gro_receive) {
            cb->flush = 1;
            return nullptr;
        }
        iph = (const ipv6hdr*)(skb->data + off);
    }
    cb->data_offset += (int)nlen;
    cb->proto = proto;
    skb->trans_offset = (u16)(skb->data + off + nlen - skb->head);
    const u8* nh = (const u8*)iph;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        const u8* ph = p->data + off;
        // Version and flow label must agree; traffic class and hop limit
        // are the transport's to judge.
        bool other = ((get32(ph) ^ get32(nh)) & 0xF00FFFFFu) || memcmp(ph + 8, nh + 8, 32) || ph[6] != nh[6] ||
                     (nlen > sizeof(ipv6hdr) && memcmp(ph + 40, nh + 40, nlen - sizeof(ipv6hdr)));
        if (other) GRO_CB(p)->same_flow = 0;
    }
    cb->flush |= (u16)flush;
    if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(nh, (int)nlen, 0));
    if (++cb->recursion >= GRO_RECURSION_LIMIT) {
        cb->flush = 1;
        return nullptr;
    }
    if (proto == IPPROTO_UDP) return udp6_gro_receive(held, skb);
    if (proto == IPPROTO_TCP) return tcp6_gro_receive(held, skb);
    return ops->gro_receive(held, skb);
}

extern "C" int ipv6_gro_complete(skbuff* skb, int nhoff) {
    ipv6hdr* iph = (ipv6hdr*)(skb->data + nhoff);
    if (skb->encapsulation) {
        skb->inner_proto = htons(0x86DD);
        skb->inner_net_offset = (u16)((u8*)iph - skb->head);
    }
    unsigned payload = skb->len - (unsigned)nhoff - sizeof(ipv6hdr);
    iph->payload_len = (u16)(payload > 65535 ? 0 : payload);
    u8 proto = iph->nexthdr;
    nhoff += (int)sizeof(ipv6hdr);
    const inet6_offload_record* ops = offload_of(proto);
    while (walked_over(ops)) {
        const u8* opt = skb->data + nhoff;
        proto = opt[0];
        nhoff += ((int)opt[1] + 1) * 8;
        ops = offload_of(proto);
    }
    if (proto == IPPROTO_TCP) return tcp6_gro_complete(skb, nhoff);
    if (proto == IPPROTO_UDP) return udp6_gro_complete(skb, nhoff);
    if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
    return ops->gro_complete(skb, nhoff);
}

// ---- IP in IP ----

namespace {

// At most one level of IP-in-IP encapsulation is aggregated.
skbuff* one_encap_gro_receive(skbuff* (*inner)(list_head*, skbuff*), list_head* held, skbuff* skb) {
    if (GRO_CB(skb)->encap_mark) {
        GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    GRO_CB(skb)->encap_mark = 1;
    return inner(held, skb);
}

skbuff* ip6ip6_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6)) return (skbuff*)ERR_PTR(-EINVAL);
    return ipv6_gso_segment(skb, features);
}
skbuff* ip6ip6_gro_receive(list_head* held, skbuff* skb) { return one_encap_gro_receive(ipv6_gro_receive, held, skb); }
int ip6ip6_gro_complete(skbuff* skb, int nhoff) {
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return ipv6_gro_complete(skb, nhoff);
}

skbuff* ip4ip6_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6)) return (skbuff*)ERR_PTR(-EINVAL);
    return inet_gso_split(skb, features);
}
skbuff* ip4ip6_gro_receive(list_head* held, skbuff* skb) { return one_encap_gro_receive(inet_gro_merge, held, skb); }
int ip4ip6_gro_complete(skbuff* skb, int nhoff) {
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return inet_gro_finish(skb, nhoff);
}

skbuff* sit_gso_segment(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4)) return (skbuff*)ERR_PTR(-EINVAL);
    return ipv6_gso_segment(skb, features);
}
int sit_gro_complete(skbuff* skb, int nhoff) {
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return ipv6_gro_complete(skb, nhoff);
}

const inet6_offload_record exthdr_offload = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
const inet6_offload_record ip6ip6_offload = {ip6ip6_gso_segment, ip6ip6_gro_receive, ip6ip6_gro_complete, 0};
const inet6_offload_record ip4ip6_offload = {ip4ip6_gso_segment, ip4ip6_gro_receive, ip4ip6_gro_complete, 0};
const net_offload_record sit_offload = {sit_gso_segment, ip6ip6_gro_receive, sit_gro_complete, 0};

constinit packet_offload_record ipv6_packet_offload = {
    .type = htons(0x86DD),
    .priority = 0,
    .gso_segment = ipv6_gso_segment,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
    .list = {},
};

constexpr u8 exthdr_slots[] = {IPPROTO_ROUTING, IPPROTO_DSTOPTS, IPPROTO_HOPOPTS};

int ipv6_exthdrs_offload_init() {
    for (unsigned i = 0; i < sizeof(exthdr_slots); i++) {
        if (inet6_offload_add(&exthdr_offload, exthdr_slots[i]) < 0) {
            while (i--) inet6_offload_del(&exthdr_offload, exthdr_slots[i]);
            return -1;
        }
    }
    return 0;
}

int ipv6_offload_init() {
    if (inet6_offload_add(&tcpv6_offload, IPPROTO_TCP) < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
    if (ipv6_exthdrs_offload_init() < 0) pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
    dev_add_offload(&ipv6_packet_offload);
    inet_offload_add(&sit_offload, IPPROTO_IPV6);
    inet6_offload_add(&ip6ip6_offload, IPPROTO_IPV6);
    inet6_offload_add(&ip4ip6_offload, 4);
    return 0;
}

}  // namespace

fs_initcall(ipv6_offload_init);
