// The IPv4 layer of software segmentation and receive aggregation, and
// the IP-in-IP layer over it: headers are checked and rewritten here, the
// transport protocol's record in the IPv4 offload array does the rest.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_offload.h>
#include <orvex/init.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/string.h>

namespace {

const net_offload_record* inet_offloads[256];

u16 get16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
void put16(u8* p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

u32 addr_at(const u8* p) {
    u32 a;
    memcpy(&a, p, 4);
    return a;
}

void ip_header_checksum(u8* iph) {
    iph[10] = iph[11] = 0;
    u16 c = ip_fast_csum(iph, iph[0] & 15);
    memcpy(iph + 10, &c, 2);
}

}  // namespace

extern "C" int inet_offload_add(const net_offload_record* rec, unsigned char protocol) {
    const net_offload_record* none = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &none, rec, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

extern "C" int inet_offload_del(const net_offload_record* rec, unsigned char protocol) {
    const net_offload_record* want = rec;
    int r = __atomic_compare_exchange_n(&inet_offloads[protocol], &want, nullptr, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)
                ? 0
                : -1;
    synchronize_rcu();
    return r;
}

extern "C" const net_offload_record* inet_offload_lookup(unsigned char protocol) {
    return __atomic_load_n(&inet_offloads[protocol], __ATOMIC_ACQUIRE);
}

// ---- segmentation ----

extern "C" skbuff* inet_gso_split(skbuff* skb, netdev_features_t features) {
    if (!pskb_may_pull(skb, 20)) return (skbuff*)ERR_PTR(-EINVAL);
    unsigned ihl = (skb->data[0] & 15) * 4u;
    if (ihl < 20 || !pskb_may_pull(skb, ihl)) return (skbuff*)ERR_PTR(-EINVAL);
    const u8* iph = skb->data;
    u16 id = get16(iph + 4);
    u8 proto = iph[9];
    u16 nhoff = (u16)(skb->data - skb->head);
    skb->net_offset = nhoff;
    gso_control_block* gcb = SKB_GSO_CB(skb);
    bool encap = gcb->encap_level > 0;
    if (encap && skb->dev) features &= skb->dev->hw_enc_features;
    gcb->encap_level += (int)ihl;
    skb_pull(skb, ihl);
    skb->trans_offset = (u16)(skb->data - skb->head);
    u32 type = skb_shinfo(skb)->gso_type;
    bool fixedid = type & (encap ? SKB_GSO_TCP_FIXEDID_INNER : SKB_GSO_TCP_FIXEDID);
    bool udpfrag = (type & SKB_GSO_UDP) && (!skb->encapsulation || encap);
    skbuff* segs = (skbuff*)ERR_PTR(-EPROTONOSUPPORT);
    rcu_read_lock();
    const net_offload_record* ops = __atomic_load_n(&inet_offloads[proto], __ATOMIC_ACQUIRE);
    if (ops && ops->gso_segment) segs = ops->gso_segment(skb, features);
    rcu_read_unlock();
    if (!segs) skb->net_offset = nhoff;
    if (IS_ERR_OR_NULL(segs)) return segs;
    // The callbacks leave the data at the payload; every segment carries
    // copies of the headers in front of it.
    const unsigned hdr_to_payload = (unsigned)(skb->data - (skb->head + nhoff));
    const bool partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    unsigned frag_off = 0;
    for (skbuff* s = segs; s; s = s->next) {
        u8* h = s->head + s->net_offset;
        unsigned netoff = (unsigned)(h - s->data);
        if (udpfrag) {
            put16(h + 6, (u16)((frag_off >> 3) | (s->next ? 0x2000 : 0)));
            frag_off += s->len - netoff - ihl;
            put16(h + 2, (u16)(s->len - netoff));
        } else if (skb_shinfo(s)->gso_size) {
            // A partial segment stands for several on the wire; its header
            // is the one of its first wire segment, which the device copies.
            if (!fixedid) {
                put16(h + 4, id);
                id = (u16)(id + skb_shinfo(s)->gso_segs);
            }
            put16(h + 2, (u16)(partial ? skb_shinfo(s)->gso_size + hdr_to_payload : s->len - netoff));
        } else {
            if (!fixedid) put16(h + 4, id++);
            put16(h + 2, (u16)(s->len - netoff));
        }
        ip_header_checksum(h);
        // Every segment keeps the route of the large buffer.
        if (skb_dst(skb) && !skb_dst(s)) {
            dst_hold_ref(skb_dst(skb));
            skb_dst_set(s, skb_dst(skb));
        }
        if (encap) s->inner_net_offset = s->inner_trans_offset = 0;
        s->mac_len = (u16)(s->net_offset - s->mac_offset);
    }
    return segs;
}

extern "C" void ipv4_seglist_rewrite(skbuff* seg, const u8* head_iph, const u8* head_l4, unsigned check_off, bool udp) {
    u8* iph = seg->head + seg->net_offset;
    u8* l4 = seg->head + seg->trans_offset;
    u16 check, iph_check;
    memcpy(&check, l4 + check_off, 2);
    memcpy(&iph_check, iph + 10, 2);
    bool no_sum = udp && !check;  // a UDP datagram sent without a checksum keeps none
    bool full = seg->ip_summed != CHECKSUM_PARTIAL;
    for (unsigned end = 0; end < 2; end++) {  // source, then destination
        u32 a = addr_at(iph + 12 + 4 * end), want = addr_at(head_iph + 12 + 4 * end);
        if (a != want) {
            if (!no_sum) inet_csum_fix_4byte(&check, seg, a, want, true);
            csum_replace4(&iph_check, a, want);
            memcpy(iph + 12 + 4 * end, &want, 4);
        }
        u16 port, want_port;
        memcpy(&port, l4 + 2 * end, 2);
        memcpy(&want_port, head_l4 + 2 * end, 2);
        if (port != want_port) {
            if (!no_sum && full) csum_replace2(&check, port, want_port);
            memcpy(l4 + 2 * end, &want_port, 2);
        }
    }
    if (udp && !no_sum && full && !check) check = 0xffff;
    memcpy(l4 + check_off, &check, 2);
    memcpy(iph + 10, &iph_check, 2);
}

// ---- receive aggregation ----

extern "C" int gro_ip_flush_test(skbuff* p, const u8* iph, int level) {
    const u8* ph = p->data + GRO_CB(p)->network_offsets[level];
    if ((ph[0] >> 4) == 6) {
        // IPv6: traffic class and hop limit.
        u16 a = (u16)((ph[0] << 8 | ph[1]) & 0x0ff0), b = (u16)((iph[0] << 8 | iph[1]) & 0x0ff0);
        return (a != b) || ph[7] != iph[7];
    }
    int flush = ph[8] != iph[8] || ph[1] != iph[1] || ((get16(ph + 6) ^ get16(iph + 6)) & 0x4000);
    u16 d = (u16)(get16(iph + 4) - get16(ph + 4));
    unsigned n = GRO_CB(p)->count;
    u8 bit = (u8)(1u << level);
    if (n == 1 && d == 0) GRO_CB(p)->id_fixed |= bit;
    if (GRO_CB(p)->id_fixed & bit)
        flush |= d != 0;
    else
        flush |= d != n;
    return flush;
}

extern "C" int gro_ipv4_checksum(skbuff* skb, const u8* l4, u8 proto) {
    gro_buffer_state* cb = GRO_CB(skb);
    if (cb->csum_cnt) {
        cb->csum_cnt--;
        return 1;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start >= l4) return 1;
    const u8* iph = skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0];
    u32 psum = csum_tcpudp_nofold(addr_at(iph + 12), addr_at(iph + 16), skb_gro_len(skb), proto, 0);
    if (cb->csum_valid && !csum_fold(csum_add(psum, cb->csum))) return 2;
    cb->csum = psum;
    cb->csum_valid = 0;
    return gro_checksum_verify(skb) ? 0 : 2;
}

extern "C" skbuff* inet_gro_merge(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!cb->encap_mark) cb->id_fixed = 0;
    if (!pskb_may_pull(skb, off + 20)) {
        cb->flush = 1;
        return nullptr;
    }
    const u8* iph = skb->data + off;
    u8 proto = iph[9];
    const net_offload_record* ops = __atomic_load_n(&inet_offloads[proto], __ATOMIC_ACQUIRE);
    if (!ops || !ops->gro_receive || iph[0] != 0x45 || (get16(iph + 6) & ~0x4000) || ip_fast_csum(iph, 5)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->proto = proto;
    int flush = get16(iph + 2) != skb_gro_len(skb) || (get16(iph + 6) & ~0x4000);
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        const u8* ph = p->data + GRO_CB(p)->network_offsets[cb->encap_mark ? 1 : 0];
        if (memcmp(ph + 12, iph + 12, 8) || ph[9] != proto) GRO_CB(p)->same_flow = 0;
    }
    cb->network_offsets[cb->encap_mark ? 1 : 0] = (u16)off;
    cb->data_offset += 20;
    if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(iph, 20, 0));
    // Nested tunnels end here rather than on the stack's end.
    if (++cb->recursion >= GRO_RECURSION_LIMIT) {
        cb->flush = 1;
        return nullptr;
    }
    skbuff* pp = ops->gro_receive(held, skb);
    cb->flush |= flush;
    return pp;
}

extern "C" int inet_gro_finish(skbuff* skb, int nhoff) {
    u8* iph = skb->data + nhoff;
    if (skb->encapsulation) {
        skb->inner_proto = htons(0x0800);
        skb->inner_net_offset = (u16)(iph - skb->head);
    }
    unsigned newlen = skb->len - (unsigned)nhoff;
    if (newlen > 65535) newlen = 0;
    u16 old = get16(iph + 2);
    u16 check;
    memcpy(&check, iph + 10, 2);
    csum_replace2(&check, htons(old), htons((u16)newlen));
    memcpy(iph + 10, &check, 2);
    put16(iph + 2, (u16)newlen);
    const net_offload_record* ops = __atomic_load_n(&inet_offloads[iph[9]], __ATOMIC_ACQUIRE);
    if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
    return ops->gro_complete(skb, nhoff + 20);
}

// ---- IP in IP ----

namespace {

skbuff* ipip_gso_split(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4)) return (skbuff*)ERR_PTR(-EINVAL);
    return inet_gso_split(skb, features);
}

skbuff* ipip_gro_merge(list_head* held, skbuff* skb) {
    if (GRO_CB(skb)->encap_mark) {
        GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    GRO_CB(skb)->encap_mark = 1;
    return inet_gro_merge(held, skb);
}

int ipip_gro_finish(skbuff* skb, int nhoff) {
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return inet_gro_finish(skb, nhoff);
}

const net_offload_record ipip_offload_rec = {
    .gso_segment = ipip_gso_split,
    .gro_receive = ipip_gro_merge,
    .gro_complete = ipip_gro_finish,
    .flags = 0,
};

constinit packet_offload_record ipv4_packet_offload = {
    .type = htons(0x0800),
    .priority = 0,
    .gso_segment = inet_gso_split,
    .gro_receive = inet_gro_merge,
    .gro_complete = inet_gro_finish,
    .list = {},
};

int ipv4_offload_start() {
    ipv4_offload_init();
    return 0;
}

}  // namespace

extern "C" void ipv4_offload_init() {
    if (inet_offload_add(&udp4_offload_rec, 17) < 0) pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
    if (inet_offload_add(&tcp4_offload_rec, 6) < 0) pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (inet_offload_add(&ipip_offload_rec, 4) < 0) pr_crit("%s: Cannot add IPIP protocol offload\n", __func__);
    dev_add_offload(&ipv4_packet_offload);
}

fs_initcall(ipv4_offload_start);
