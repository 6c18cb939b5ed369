// TCP's entry in the IPv4 offload array: a large buffer is cut into
// segments of its segment size just before transmission, and consecutive
// received segments of one flow are merged into one buffer before the
// stack sees them.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_offload.h>
#include <orvex/offload.h>
#include <orvex/route.h>
#include <orvex/net_namespace.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp_proto.h>
#include <orvex/string.h>

namespace {

// Transmit goes from tcp4_gso_split, which makes sure the checksum field holds a pseudo-header
// sum, to tcp_gso_split_core, which leaves the cutting to the device or patches the header of each
// segment it gets. Receive goes from tcp4_gro_merge, which checks the checksum and steps over the
// header, to tcp_gro_merge_core, which joins the segment to a held buffer or decides what goes up.
// tcp4_gro_finish then turns an aggregate into a large buffer the transmit side can cut again. The
// halves share the segment size, count and type in the buffer's shared info; between receive
// steps, state travels in GRO_CB.
constexpr u32 TH_FIN = 0x00010000, TH_SYN = 0x00020000, TH_RST = 0x00040000, TH_PSH = 0x00080000,
              TH_URG = 0x00200000, TH_CWR = 0x00800000;

u32 get32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
// Bytes 12 to 15 as one host-order number: header length on top, flags in bits 16 to 23, window in
// the low half. Comparing two such words therefore compares header length and window as well as
// flags.
u32 flag_word(const u8* th) { return get32(th + 12); }
// The upper four bits count 32-bit words, so 0x50 gives 20. The result ranges from 0 to 60, which
// is why callers refuse anything below 20.
unsigned th_len(const u8* th) { return (th[12] >> 4) * 4u; }
u16 get_check(const u8* th) {
    u16 c;
    memcpy(&c, th + 16, 2);
    return c;
}
void set_check(u8* th, u16 c) { memcpy(th + 16, &c, 2); }
u32 addr_at(const u8* p) {
    u32 a;
    memcpy(&a, p, 4);
    return a;
}

// The held buffer's TCP header: behind its network header at the innermost
// level (an IPv6 one may be followed by extension headers, so its receive
// step recorded where the transport header starts).
const u8* held_tcp_header(skbuff* p) {
    const u8* iph = p->data + GRO_CB(p)->network_offsets[GRO_CB(p)->encap_mark ? 1 : 0];
    if ((iph[0] >> 4) == 6) return p->head + p->trans_offset;
    return iph + (iph[0] & 15) * 4;
}

// Each type bit shifted up by 16 is the feature bit it needs; type bit 0x2 is masked out and asks
// for nothing. Every needed bit must be present, so one missing feature means cutting in software.
bool device_cuts(const skbuff* skb, netdev_features_t features) {
    u32 type = skb_shinfo(skb)->gso_type;
    netdev_features_t need = (netdev_features_t)(type & 0xfffffu & ~0x2u) << 16;
    if (type & (SKB_GSO_TCP_FIXEDID | SKB_GSO_TCP_FIXEDID_INNER)) need |= (netdev_features_t)0x8 << 16;
    if (skb_shinfo(skb)->fraglist) need |= NETIF_F_FRAGLIST;
    return (features & need) == need;
}

// The segment holding the byte the large buffer's stamp key numbers asks
// for its transmit stamps.
void stamp_segment(skbuff* segs, const skbuff* skb, u32 seq, unsigned mss) {
    u8 flags = skb_shinfo(skb)->txflags & 0xcb;
    if (!flags) return;
    u32 key = skb_shinfo(skb)->stamp_key;
    for (skbuff* s = segs; s; s = s->next, seq += mss) {
        // Signed differences keep the range test right when sequence numbers wrap. With seq 5000,
        // mss 1000 and key 6200, the first segment fails (6200 is past 6000) and the second, 6000
        // to 6999, matches.
        if ((s32)(key - seq) >= 0 && (s32)(key - (seq + mss)) < 0) {
            skb_shinfo(s)->txflags |= flags;
            skb_shinfo(s)->stamp_key = key;
            return;
        }
    }
}

// The segments of a TCP socket's buffer stay charged to it until they
// leave the host (the small-queue limit): each takes the destructor, the
// last takes the buffer's own, and the charge becomes their true sizes.
void charge_segments(skbuff* segs, skbuff* skb) {
    if (skb->release_hook != tcp_tx_done) return;
    struct sock* sk = skb->sk;
    int sum = 0;
    for (skbuff* s = segs; s; s = s->next) {
        sum += (int)s->true_size;
        s->sk = sk;
        s->release_hook = tcp_tx_done;
    }
    // The charge now belongs to the segments. Without clearing these, freeing the large buffer
    // would give it back a second time.
    skb->sk = nullptr;
    skb->release_hook = nullptr;
    // The buffer's own true size is already in the counter, so just the difference is added; it
    // may be negative. The segments still hold their charge, so a counter at or below zero here
    // means the accounting is broken.
    int delta = sum - (int)skb->true_size;
    int left = __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, delta, __ATOMIC_SEQ_CST);
    WARN_ON_ONCE(delta < 0 && left <= 0);
}

}  // namespace

// Finishes a segment's transport checksum in software: the field at
// check_off holds the pseudo-header sum, the payload's sum was taken when
// the segment was cut.
extern "C" u16 gso_sw_checksum(skbuff* seg, unsigned hdrlen, unsigned check_off) {
    u8* h = seg->head + seg->trans_offset;
    // The summed header includes the check field itself, which is how the pseudo-header sum gets
    // in; the field must be set before this call.
    u16 c = csum_fold(csum_partial(h, (int)hdrlen, SKB_GSO_CB(seg)->csum));
    memcpy(h + check_off, &c, 2);
    return c;
}

// Expects data at the TCP header with at least its first 20 bytes linear, and the pseudo-header
// sum in the check field. Returns a list of segments, null when the device does the cutting, or an
// error pointer.
extern "C" skbuff* tcp_gso_split_core(skbuff* skb, netdev_features_t features) {
    u8* th = skb->data;
    unsigned thlen = th_len(th);
    if (thlen < 20 || (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start != th))
        return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, thlen)) return (skbuff*)ERR_PTR(-EINVAL);
    // Pulling the options into the linear part may move the data, so the header pointer is taken
    // again.
    th = skb->data;
    u32 oldlen = ~skb->len;
    skb_pull(skb, thlen);
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss) return (skbuff*)ERR_PTR(-EINVAL);
    if (device_cuts(skb, features)) {
        // Rounded up: 2500 bytes at a segment size of 1000 make (2500 + 999) / 1000 = 3 segments.
        skb_shinfo(skb)->gso_segs = (u16)((skb->len + mss - 1) / mss);
        return nullptr;
    }
    bool ooo = skb->reorder_ok;
    // Cleared before the cut and given back to the first segment alone, so the later ones do not
    // carry the mark.
    skb->reorder_ok = 0;
    bool keep_cwr = skb_shinfo(skb)->gso_type & SKB_GSO_TCP_ECN_CWR;
    skbuff* segs = skb_segment(skb, features);
    if (IS_ERR(segs)) return segs;
    segs->reorder_ok = ooo;
    // Segments that still have a segment size are themselves large buffers for the device to
    // finish. Sequence numbers then step by a whole one: 4 pieces of 1000 give a step of 4000.
    if (skb_shinfo(segs)->gso_size) mss *= skb_shinfo(segs)->gso_segs;
    u32 seq = get32(th + 4);
    stamp_segment(segs, skb, seq, mss);
    u32 delta = oldlen + (thlen + mss);
    for (skbuff* s = segs; s; s = s->next) {
        u8* sh = s->head + s->trans_offset;
        bool last = !s->next;
        u32 d = last ? oldlen + (u32)(s->len - (unsigned)(sh - s->data)) : delta;
        // The field holds the pseudo-header sum; it moves to this length.
        u16 field = (u16)~csum_fold(csum_add(csum_unfold(get_check(sh)), d));
        if (!last) {
            // FIN and PSH apply to the end of the data, so they stay on the last segment. Merging
            // does the reverse and ORs them into the held header.
            u32 w = flag_word(sh) & ~(TH_FIN | TH_PSH);
            put32(sh + 12, w);
        }
        // CWR normally goes out once, on the first segment. The type bit that keeps it on all of
        // them is set by tcp_gro_finish_core for aggregates whose segments each carried it.
        if (s != segs && !keep_cwr) put32(sh + 12, flag_word(sh) & ~TH_CWR);
        put32(sh + 4, seq);
        seq += mss;
        set_check(sh, field);
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            if (!s->remote_csum) SKB_GSO_CB(s)->csum = (u16)~field;
        } else {
            gso_sw_checksum(s, th_len(sh), 16);
        }
    }
    charge_segments(segs, skb);
    return segs;
}

extern "C" void tcp4_seglist_rewrite_addr(skbuff* seg, const u8* head_iph, const u8* head_th) {
    ipv4_seglist_rewrite(seg, head_iph, head_th, 16, false);
}

namespace {

// A frag-list aggregate goes out as the segments it was made of; those
// after the first take its addresses and ports when they differ.
skbuff* tcp4_split_frag_list(skbuff* skb, netdev_features_t features) {
    unsigned link = (unsigned)(skb->net_offset - skb->mac_offset);
    skbuff* segs = skb_split_frag_list_segments(skb, features, link);
    if (IS_ERR(segs) || !segs->next) return segs;
    const u8* iph = segs->head + segs->net_offset;
    const u8* th = segs->head + segs->trans_offset;
    const u8* iph2 = segs->next->head + segs->next->net_offset;
    const u8* th2 = segs->next->head + segs->next->trans_offset;
    // The second segment decides for the whole list: if its addresses and ports equal the first
    // one's, nothing is rewritten.
    if (!memcmp(iph + 12, iph2 + 12, 8) && !memcmp(th, th2, 4)) return segs;
    for (skbuff* s = segs->next; s; s = s->next) tcp4_seglist_rewrite_addr(s, iph, th);
    return segs;
}

}  // namespace

extern "C" skbuff* tcp4_gso_split(skbuff* skb, netdev_features_t features) {
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4)) return (skbuff*)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, 20)) return (skbuff*)ERR_PTR(-EINVAL);
    if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
        u32 type = skb_shinfo(skb)->gso_type;
        // The list can be taken apart as it stands when the head's own payload is exactly one
        // segment. Otherwise the buffer is cut like any other, and CHECKSUM_NONE forces the
        // pseudo-header sum below to be made afresh.
        if (skb_head_payload(skb) - th_len(skb->data) == skb_shinfo(skb)->gso_size && !(type & SKB_GSO_DODGY))
            return tcp4_split_frag_list(skb, features);
        skb->ip_summed = CHECKSUM_NONE;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        const u8* iph = skb->head + skb->net_offset;
        u8* th = skb->data;
        // The magic function returns a complemented sum, so complementing it again leaves the
        // plain pseudo-header sum that the core expects. Data is at the TCP header, so the length
        // covers header and payload.
        set_check(th, (u16)~csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len, 6, 0));
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(th - skb->head);
        skb->csum_offset = 16;
    }
    return tcp_gso_split_core(skb, features);
}

// ---- receive aggregation ----

extern "C" skbuff* tcp_gro_find_flow(list_head* held, const u8* th) {
    // Both ports are compared as one 32-bit value. Held buffers passed over for other ports lose
    // same_flow, so a second call for the same segment finds the same buffer.
    u32 ports = addr_at(th);
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        if (addr_at(held_tcp_header(p)) != ports) {
            GRO_CB(p)->same_flow = 0;
            continue;
        }
        return p;
    }
    return nullptr;
}

// Returns the held buffer that must go up now, or null if none has to. A nonzero cb->flush tells
// the caller not to hold this segment.
extern "C" skbuff* tcp_gro_merge_core(list_head* held, skbuff* skb, const u8* th) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned thlen = th_len(th);
    unsigned len = skb_gro_len(skb);
    u32 flags = flag_word(th);
    const skbuff_shinfo* si = skb_shinfo(skb);
    bool aggregate = si->gso_size != 0;
    // With a segment size of 1, the closing test below treats just an empty payload as short. A
    // segment that finds no flow or fails to join can thus start an aggregate at any size, while a
    // pure acknowledgement is not held.
    unsigned mss = 1;
    int flush = 0;
    skbuff* p = tcp_gro_find_flow(held, th);
    if (p) {
        u8* th2 = (u8*)held_tcp_header(p);
        int level = GRO_CB(p)->encap_mark ? 1 : 0;
        flush = get32(th + 8) != get32(th2 + 8);
        flush |= (flags ^ flag_word(th2)) & ~(TH_FIN | TH_PSH);
        // The flag words compared above include the header length, so once flush is still zero
        // both headers have the same number of option bytes.
        for (unsigned i = 20; i < thlen && !flush; i += 4) flush |= get32(th + i) != get32(th2 + i);
        const u8* iph = skb->data + cb->network_offsets[level];
        flush |= gro_ip_flush_test(p, iph, level);
        if (level) flush |= gro_ip_flush_test(p, skb->data + cb->network_offsets[0], 0);
        mss = skb_shinfo(p)->gso_size;
        if (aggregate)
            flush |= si->gso_size != mss;
        else
            flush |= len < 1 || len > mss;
        // The segment must start where the held data ends: a buffer starting at 1 with 2000 bytes
        // accepts 2001 and nothing else.
        flush |= get32(th2 + 4) + skb_gro_len(p) != get32(th + 4);
        if (GRO_CB(p)->is_flist) {
            // Whole segments are kept as they came: equal flags and
            // checksum states, at most 64 in one aggregate.
            skb->net_offset = (u16)(skb->data - skb->head + cb->network_offsets[cb->encap_mark ? 1 : 0]);
            flush |= flags != flag_word(th2) || p->ip_summed != skb->ip_summed || p->csum_level != skb->csum_level ||
                     GRO_CB(p)->count >= 64;
            if (flush || gro_chain_into_held(p, skb)) mss = 1;
        } else if (!flush && !gro_merge_into_held(p, skb)) {
            put32(th2 + 12, flag_word(th2) | (flags & (TH_FIN | TH_PSH)));
        } else {
            mss = 1;
        }
    }
    // From here flush means something else: not whether the segment may join, but whether the
    // aggregate ends with it. After 1000 and 1000, a segment of 500 has already joined, and being
    // short it closes the aggregate.
    if (aggregate)
        flush = (unsigned)si->gso_segs * si->gso_size != len;
    else
        flush = len < mss;
    flush |= (flags & (TH_URG | TH_PSH | TH_RST | TH_SYN | TH_FIN)) != 0;
    skbuff* pp = nullptr;
    // The held buffer goes up if this segment did not join it, which keeps the flow in order, or
    // if this segment closed it.
    if (p && (!cb->same_flow || flush)) pp = p;
    cb->flush |= flush;
    return pp;
}

const u8* tcp_gro_pull_header(skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!pskb_may_pull(skb, off + 20)) {
        cb->flush = 1;
        return nullptr;
    }
    // The length byte lies within the first 20 bytes, so those are pulled first and the options
    // after. Advancing data_offset then makes skb_gro_len count payload alone, as the sequence
    // test needs.
    unsigned thlen = th_len(skb->data + off);
    if (thlen < 20 || !pskb_may_pull(skb, off + thlen)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->data_offset += (int)thlen;
    return skb->data + off;
}

extern "C" skbuff* tcp4_gro_merge(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    if (!cb->flush) {
        int ok = gro_ipv4_checksum(skb, skb->data + off, 6);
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
            // A flow already held keeps its mode, so chained and merged segments do not mix and no
            // socket lookup is needed.
            cb->is_flist = GRO_CB(p)->is_flist;
        } else {
            const u8* iph = skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0];
            rtable* rt = skb_rtable(skb);
            int iif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;
            u16 sport, dport;
            memcpy(&sport, th, 2);
            memcpy(&dport, th + 2, 2);
            struct sock* sk = ehash_lookup_connected(dev_net(skb->dev), addr_at(iph + 12), sport, addr_at(iph + 16),
                                                     ntohs(dport), iif, 0);
            cb->is_flist = !sk;
            // The lookup took a reference; whether a socket exists is all that matters here.
            if (sk) sock_ref_drop_any(sk);
        }
    }
    return tcp_gro_merge_core(held, skb, th);
}

// trans_offset must be set before this call, since both the header and the checksum start come
// from it.
extern "C" int tcp_gro_finish_core(skbuff* skb) {
    u8* th = skb->head + skb->trans_offset;
    if (skb->encapsulation) skb->inner_trans_offset = skb->trans_offset;
    skb->csum_start = skb->trans_offset;
    skb->csum_offset = 16;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
    if (flag_word(th) & TH_CWR) skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN_CWR;
    return 0;
}

extern "C" int tcp4_gro_finish(skbuff* skb, int thoff) {
    u8* th = skb->data + thoff;
    // Stepping back 20 bytes to the addresses relies on an IPv4 header without options.
    const u8* iph = th - 20;
    skb->trans_offset = (u16)(th - skb->head);
    if (GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV4;
        skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
        // Chained segments keep their own headers and finished checksums, so this path leaves the
        // check field alone and does not ask for a partial checksum.
        gro_csum_raise(skb);
        return 0;
    }
    set_check(th, (u16)~csum_tcpudp_magic(addr_at(iph + 12), addr_at(iph + 16), skb->len - (unsigned)thoff, 6, 0));
    u32 kind = SKB_GSO_TCPV4;
    // Records that identifications stayed the same across the aggregate, as with 7, 7, 7, instead
    // of counting up, so that cutting can reproduce them.
    if (GRO_CB(skb)->id_fixed & 1) kind |= SKB_GSO_TCP_FIXEDID;
    if (GRO_CB(skb)->id_fixed & 2) kind |= SKB_GSO_TCP_FIXEDID_INNER;
    skb_shinfo(skb)->gso_type |= kind;
    return tcp_gro_finish_core(skb);
}

const net_offload_record tcp4_offload_rec = {
    .gso_segment = tcp4_gso_split,
    .gro_receive = tcp4_gro_merge,
    .gro_complete = tcp4_gro_finish,
    .flags = 0,
};
