// Offload of GRE (IP protocol 47): software segmentation of encapsulated
// packets with the outer headers copied to each segment, and receive
// aggregation of GRE flows that carry at most a checksum and a key.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/inet_offload.h>
#include <orvex/ip.h>
#include <orvex/ip_tunnels.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/string.h>

namespace {

// Bits of the GRE flags word.
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;

// Assembles big-endian fields byte by byte, so the pointer needs no alignment.
u16 rd16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
u32 rd32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Four bytes of flags and protocol, then four for the checksum word and four for the key when
// present: 4, 8 or 12 in total. The checksum word comes first, which puts the key at offset 8 with
// a checksum and at 4 without.
unsigned gre_header_len(u16 flags) { return 4 + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_CSUM) ? 4 : 0); }

}  // namespace

// Moves the packet past its GRE header, lets the inner protocol segment it, then puts the outer
// headers back on the segments and fills in their GRE checksums. An error or null from the inner
// step is passed on unchanged.
extern "C" skbuff* gre_offload_segment(skbuff* skb, u64 features) {
    int tnl_hlen = (int)skb->inner_mac_offset - (int)skb->trans_offset;
    if (!skb->encapsulation || tnl_hlen < 4 || !pskb_may_pull(skb, (unsigned)tnl_hlen))
        return (skbuff*)ERR_PTR(-EINVAL);
    // From here the packet describes the inner frame. The saved outer state has to be put back on
    // either way out: on the packet itself after a failure, on the segments after success.
    gso_outer_state outer = gso_enter_inner(skb, tnl_hlen);
    bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
    skb->encap_csum = need_csum;
    // Inner segments may rely just on what the device can do for encapsulated traffic.
    if (skb->dev) features &= skb->dev->hw_enc_features;
    skbuff* segs = gso_segment_by_link_type(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        gso_leave_inner(skb, tnl_hlen, outer);
        return segs;
    }
    bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    int outer_hlen = gso_tunnel_header_len(skb);
    // Where GRE starts, counted from the front of a finished segment. With 42 bytes of outer
    // headers of which 8 are GRE, this is 34.
    int gre_offset = outer_hlen - tnl_hlen;
    for (skbuff* s = segs; s; s = s->next) {
        // Restoring the outer headers replaces the current offsets. A segment whose inner checksum
        // is still to be finished needs them, so they are saved as inner offsets first.
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            s->inner_mac_offset = s->mac_offset;
            s->inner_net_offset = s->net_offset;
            s->inner_trans_offset = s->trans_offset;
            s->encapsulation = 1;
        }
        gso_restore_outer(s, outer_hlen, gre_offset, outer);
        if (!need_csum) continue;
        u8* greh = skb_transport_header(s);
        u16 preset = 0;
        if (gso_partial && skb_shinfo(s)->gso_size) {
            // The checksum covers one segment's worth; the device adds the rest.
            u32 adj = s->len - (unsigned)gre_offset - skb_shinfo(s)->gso_size;
            // csum_fold returns the complement of the folded sum, and the second complement undoes
            // that, leaving a plain partial sum as the starting value. A folded input of
            // 0x00012345 gives 0x2346.
            preset = (u16)~csum_fold(kHostBigEndian ? adj : __builtin_bswap32(adj));
        }
        greh[4] = (u8)(preset >> 8);
        greh[5] = (u8)preset;
        greh[6] = greh[7] = 0;
        // The GRE checksum is computed here when the segment still carries an inner checksum
        // request, as the single csum_start and csum_offset pair cannot describe two checksums, or
        // when the device cannot do generic checksums.
        if (s->encapsulation || !(features & NETIF_F_HW_CSUM)) {
            // The inner checksum has to be written into the packet first, because the GRE checksum
            // covers those bytes.
            if (s->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(s)) continue;
            u16 sum = csum_fold(skb_checksum(s, gre_offset, (int)s->len - gre_offset, 0));
            greh[4] = (u8)(sum >> 8);
            greh[5] = (u8)sum;
        } else {
            // The device sums from the GRE header to the end and stores the result at byte 4 of
            // that header.
            s->ip_summed = CHECKSUM_PARTIAL;
            s->csum_start = s->trans_offset;
            s->csum_offset = 4;
        }
    }
    return segs;
}

extern "C" skbuff* gre_offload_gro_receive(list_head* held, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    skbuff* pp = nullptr;
    // Starts as "do not aggregate" and is cleared once the inner handler has been called, so each
    // early exit flushes the packet.
    u16 flush = 1;
    unsigned off = skb_gro_offset(skb);
    // One level of encapsulation is aggregated: a packet already marked by an outer tunnel is
    // flushed.
    if (cb->encap_mark) goto out;
    cb->encap_mark = 1;
    if (!pskb_may_pull(skb, off + 4)) goto out;
    {
        const u8* greh = skb->data + off;
        u16 flags = rd16(greh);
        u16 type = rd16(greh + 2);
        if (flags & ~(GRE_CSUM | GRE_KEY)) goto out;  // versions, sequence numbers, routing
        packet_offload_record* ptype = gro_find_receive_by_type(type);
        if (!ptype) goto out;
        unsigned hlen = gre_header_len(flags);
        if (!pskb_may_pull(skb, off + hlen)) goto out;
        // Read again because the pull may have moved the packet data.
        greh = skb->data + off;
        if (flags & GRE_CSUM) {
            // A checksum already covered by the count uses up one unit of it; otherwise the packet
            // is verified here, starting from a zero sum.
            if (cb->csum_cnt) {
                cb->csum_cnt--;
            } else {
                cb->csum = 0;
                if (gro_checksum_verify(skb)) goto out;
            }
        }
        unsigned key_at = (flags & GRE_CSUM) ? 8 : 4;
        for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
            // A held packet that a lower layer already ruled out stays ruled out; this loop can
            // clear the mark but does not set it.
            if (!GRO_CB(p)->same_flow) continue;
            const u8* greh2 = p->data + off;
            if (rd32(greh2) != rd32(greh) || ((flags & GRE_KEY) && rd32(greh2 + key_at) != rd32(greh + key_at)))
                GRO_CB(p)->same_flow = 0;
        }
        // The inner handler reads its header at the new offset, so the offset has to move before
        // the call. The running checksum loses the GRE bytes for the same reason, as it must cover
        // just what is left.
        cb->data_offset += (int)hlen;
        if (cb->csum_valid) cb->csum = csum_sub(cb->csum, csum_partial(greh, (int)hlen, 0));
        pp = gro_call_receive(ptype->gro_receive, held, skb);
        flush = 0;
    }
out:
    cb->flush |= flush;
    return pp;
}

// Finishes an aggregated packet: marks it as GRE so that it can be segmented again, then lets the
// inner protocol complete its part. Without a handler for the inner type the result is -ENOENT.
extern "C" int gre_offload_gro_complete(skbuff* skb, int nhoff) {
    const u8* greh = skb->data + nhoff;
    skb->encapsulation = 1;
    // A plain assignment, so it has to come before the inner handler, whose own type bits would
    // otherwise be lost.
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
    u16 flags = rd16(greh);
    u16 type = rd16(greh + 2);
    int grehlen = (int)gre_header_len(flags);
    int err = -ENOENT;
    packet_offload_record* ptype = gro_find_complete_by_type(type);
    if (ptype) err = ptype->gro_complete(skb, nhoff + grehlen);
    // The offset counts from skb->head, hence the headroom is added to the position of the inner
    // header.
    skb->inner_mac_offset = (u16)(skb->data - skb->head + nhoff + grehlen);
    return err;
}

namespace {

const net_offload_record gre_offload = {gre_offload_segment, gre_offload_gro_receive, gre_offload_gro_complete, 0};

int gre_offload_init() {
    // IPv6 has no offload array in this system: only the IPv4 slot is taken.
    if (inet_offload_add(&gre_offload, 47)) return -EINVAL;
    return 0;
}
device_initcall(gre_offload_init);

}  // namespace
