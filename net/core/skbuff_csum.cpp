// Socket buffer checksums over the linear part, page fragments and the
// fragment list, checksum state kept right across pulls and trims, and
// software segmentation of large packets.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/offload.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "net_core.h"


namespace {

// Hands the bytes [offset, offset + len) to fn piece by piece with each
// piece's position in the range; false when a fragment cannot be read.
template <typename Fn> bool skb_each_piece(const skbuff* skb, int offset, int len, int pos, Fn& fn) {
    int start = (int)skb_headlen(skb), copy = start - offset;
    if (copy > 0) {
        if (copy > len) copy = len;
        fn(skb->data + offset, copy, pos);
        if ((len -= copy) == 0) return true;
        offset += copy;
        pos += copy;
    }
    const skbuff_shinfo* sh = skb_shinfo(skb);
    if (sh->nr_frags && skb->frags_unreadable) {
        WARN_ON_ONCE(1);
        return false;
    }
    for (int i = 0; i < sh->nr_frags; ++i) {
        const skbuff_frag* f = &sh->frags[i];
        int end = start + (int)f->len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            const u8* base = (const u8*)page_address((page*)f->page_ref) + f->offset + (offset - start);
            // One page at a time, as a mapping of high memory would need.
            for (int done = 0; done < copy;) {
                int step = copy - done;
                int in_page = (int)(PAGE_SIZE - (((unsigned long)base + done) & (PAGE_SIZE - 1)));
                if (step > in_page) step = in_page;
                fn(base + done, step, pos + done);
                done += step;
            }
            if ((len -= copy) == 0) return true;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff* l = sh->fraglist; l; l = l->next) {
        int end = start + (int)l->len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            if (!skb_each_piece(l, offset - start, copy, pos, fn)) return false;
            if ((len -= copy) == 0) return true;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return true;
}

}  // namespace

u32 skb_checksum(const skbuff* skb, int offset, int len, u32 csum) {
    auto add = [&](const u8* p, int n, int pos) { csum = csum_block_add(csum, __csum_partial(p, n, 0), pos); };
    if (!skb_each_piece(skb, offset, len, 0, add)) return 0;
    return csum;
}

u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len) {
    u32 csum = 0;
    auto add = [&](const u8* p, int n, int pos) {
        memcpy(to + pos, p, (size_t)n);
        csum = csum_block_add(csum, __csum_partial(to + pos, n, 0), pos);
    };
    if (!skb_each_piece(skb, offset, len, 0, add)) return 0;
    return csum;
}

void skb_copy_and_csum_to_flat(const skbuff* skb, u8* to) {
    unsigned int start = skb->ip_summed == CHECKSUM_PARTIAL ? (unsigned)(skb->head + skb->csum_start - skb->data)
                                                            : skb_headlen(skb);
    BUG_ON(start > skb_headlen(skb));
    memcpy(to, skb->data, start);
    u32 csum = 0;
    if (start != skb->len) csum = skb_copy_and_csum_bits(skb, (int)start, to + start, (int)(skb->len - start));
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        u16 folded = csum_fold(csum);
        u8* at = to + start + skb->csum_offset;
        at[0] = (u8)(folded >> 8);
        at[1] = (u8)folded;
    }
}

u16 __skb_checksum_complete(skbuff* skb) {
    u32 sum = skb_checksum(skb, 0, (int)skb->len, 0);
    u16 result = csum_fold(csum_add(skb->csum, sum));
    // A packet found valid here that the device called complete had a
    // wrong sum from the device.
    if (!result && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb)) {
        skb->csum = sum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
        skb->csum_valid = !result;
    }
    return result;
}

bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off) {
    u32 csum_end = (u32)start + off + 2;
    u32 from_head = skb_headroom(skb) + start;
    if (from_head > 0xfffe || csum_end > skb_headlen(skb)) {
        if (net_ratelimit())
            pr_warn("skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off, skb_headroom(skb),
                    skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)from_head;
    skb->csum_offset = off;
    skb->trans_offset = skb->csum_start;
    return true;
}

void skb_rcsum_pushed(skbuff* skb, const void* start, unsigned int len) {
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, __csum_partial(start, (int)len, 0));
}

u8* skb_pull_rcsum(skbuff* skb, unsigned int len) {
    u8* data = skb->data;
    BUG_ON(len > skb->len);
    skb_pull(skb, len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = ~__csum_partial(data, (int)len, ~skb->csum);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start < skb->data)
        skb->ip_summed = CHECKSUM_NONE;
    return skb->data;
}

int pskb_trim_rcsum_slow(skbuff* skb, unsigned int len) {
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (skb->frags_unreadable) {
            if (len > skb_headlen(skb)) return -EFAULT;
            skb->ip_summed = CHECKSUM_NONE;
        } else {
            int delta = (int)(skb->len - len);
            skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta, 0), (int)len);
        }
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        unsigned int hdlen = len > skb_headlen(skb) ? skb_headlen(skb) : len;
        int offset = (int)(skb->head + skb->csum_start - skb->data) + skb->csum_offset;
        if (offset + 2 > (int)hdlen) return -EINVAL;
    }
    return skb_trim_any(skb, len);
}

// ---- software segmentation ----

namespace {

// The segmentation control area: the last 16 bytes of the control block.
struct gso_control {
    s32 mac_offset;
    s32 encap_level;
    u32 csum;
    u16 csum_start;
};
static_assert(sizeof(gso_control) <= 16);
gso_control* skb_gso_cb(skbuff* skb) { return (gso_control*)(skb->control_block + 32); }

bool csum_capable(u64 features, u16 proto) {
    if (features & NETIF_F_HW_CSUM) return true;
    if (proto == 0x0800) return features & NETIF_F_IP_CSUM;
    if (proto == 0x86DD) return features & NETIF_F_IPV6_CSUM;
    if (proto == 0x8906) return features & NETIF_F_FCOE_CRC;
    return false;
}

void segment_sum(skbuff* seg, unsigned int doffset) {
    gso_control* cb = skb_gso_cb(seg);
    cb->csum = skb_checksum(seg, (int)doffset, (int)(seg->len - doffset), 0);
    cb->csum_start = (u16)(skb_headroom(seg) + doffset);
    if (!seg->remote_csum) seg->ip_summed = CHECKSUM_NONE;
}

}  // namespace

skbuff* skb_segment(skbuff* head, u64 features) {
    skbuff_shinfo* hs = skb_shinfo(head);
    unsigned int mss = hs->gso_size;
    if ((hs->gso_type & 0x2) && mss != 0xffff && mss != skb_headlen(head)) {
        for (skbuff* l = hs->fraglist; l; l = l->next)
            if (skb_headlen(l) && !l->head_is_frag) {
                features &= ~NETIF_F_SG;
                break;
            }
    }
    unsigned int doffset = (unsigned)(head->data - skb_mac_header(head));
    unsigned int headroom = skb_headroom(head) - doffset;
    // A tunnel's outer headers lie in front of the inner link header.
    unsigned int tnl_hlen = (unsigned)(skb_mac_header(head) - head->head) - (unsigned)SKB_GSO_CB(head)->mac_offset;
    skb_push(head, doffset);
    u16 proto = head->proto;
    if (!proto) {
        skb_pull(head, doffset);
        return (skbuff*)ERR_PTR(-EINVAL);
    }
    bool sg = features & NETIF_F_SG;
    bool csum = csum_capable(features, proto);
    unsigned int total = head->len - doffset;
    // The fragment list's members are the segments of a 0xffff segment size.
    bool by_list = mss == 0xffff;
    skbuff* segs = nullptr;
    skbuff* tail = nullptr;
    unsigned int offset = doffset;  // from the MAC header of head
    skbuff* list_member = hs->fraglist;
    int err = -ENOMEM;
    if (by_list) {
        // The head's own payload is the first segment.
        mss = skb_headlen(head) - doffset + head->data_len;
        for (skbuff* l = hs->fraglist; l; l = l->next) mss -= l->len;
    }
    while (offset < doffset + total) {
        unsigned int len = doffset + total - offset;
        if (by_list && offset > doffset) {
            len = list_member->len;
            list_member = list_member->next;
        } else if (len > mss) {
            len = mss;
        }
        unsigned int hsize = 0;
        if (sg) {
            unsigned int lin = skb_headlen(head);
            hsize = offset < lin ? lin - offset : 0;
            if (hsize > len) hsize = len;
        } else {
            hsize = len;
        }
        skbuff* seg = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC | __GFP_NOWARN,
                                  head->from_reserves ? SKB_ALLOC_RECEIVE : 0, -1);
        if (!seg) goto fail;
        skb_reserve_head(seg, headroom);
        skb_copy_header_state(seg, head);
        long shift = (long)skb_headroom(seg) - (long)skb_headroom(head);
        seg->net_offset = (u16)(head->net_offset + shift);
        if (head->trans_offset != 0xffff) seg->trans_offset = (u16)(head->trans_offset + shift);
        seg->mac_offset = (u16)(head->mac_offset + shift);
        if (head->ip_summed == CHECKSUM_PARTIAL) seg->csum_start = (u16)(head->csum_start + shift);
        skb_put(seg, doffset);
        BUG_ON(skb_copy_bits(head, 0, seg->data, (int)doffset));
        if (tnl_hlen) memcpy(seg->data - tnl_hlen, head->data - tnl_hlen, tnl_hlen);
        if (!sg || !skb_is_nonlinear(head)) {
            // Copied whole: private linear bytes.
            BUG_ON(skb_copy_bits(head, (int)offset, skb_put(seg, len), (int)len));
            if (!csum) segment_sum(seg, doffset);
        } else {
            if (hsize) BUG_ON(skb_copy_bits(head, (int)offset, skb_put(seg, hsize), (int)hsize));
            // The rest comes by reference from the fragments.
            unsigned int want = len - hsize, pos = offset + hsize;
            unsigned int fstart = skb_headlen(head);
            skbuff_shinfo* ss = skb_shinfo(seg);
            for (int i = 0; i < hs->nr_frags && want; ++i) {
                const skbuff_frag* f = &hs->frags[i];
                unsigned int fend = fstart + f->len;
                if (fend > pos) {
                    if (ss->nr_frags >= MAX_SKB_FRAGS) {
                        if (net_ratelimit()) pr_warn("skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
                        kfree_skb(seg);
                        err = -EINVAL;
                        goto fail;
                    }
                    unsigned int skip = pos - fstart;
                    unsigned int take = f->len - skip < want ? f->len - skip : want;
                    skbuff_frag* nf = &ss->frags[ss->nr_frags++];
                    *nf = *f;
                    nf->offset += skip;
                    nf->len = take;
                    if (!(f->page_ref & 1)) folio_get(page_folio((page*)f->page_ref));
                    seg->len += take;
                    seg->data_len += take;
                    seg->true_size += take;
                    want -= take;
                    pos += take;
                }
                fstart = fend;
            }
            if (want) {
                // Bytes in the fragment list: copied.
                kfree_skb(seg);
                err = -EINVAL;
                goto fail;
            }
            ss->flags |= hs->flags & 0x02;
            if (ss->nr_frags && skb_zcopy_share(seg, head, GFP_ATOMIC)) {
                kfree_skb(seg);
                err = -ENOMEM;
                goto fail;
            }
            if (!csum) segment_sum(seg, doffset);
        }
        skb_shinfo(seg)->gso_size = 0;
        skb_shinfo(seg)->gso_segs = 0;
        skb_shinfo(seg)->gso_type = 0;
        if (!segs) segs = seg;
        else tail->next = seg;
        tail = seg;
        offset += len;
    }
    segs->prev = tail;
    // The socket's charge follows the last segment.
    if (head->release_hook == sk_wbuf_uncharge) {
        unsigned int ts = tail->true_size;
        tail->true_size = head->true_size;
        head->true_size = ts;
        tail->release_hook = head->release_hook;
        head->release_hook = nullptr;
        tail->sk = head->sk;
        head->sk = nullptr;
    }
    skb_pull(head, doffset);
    return segs;
fail:
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    skb_pull(head, doffset);
    return (skbuff*)ERR_PTR(err);
}

// Every segment (the head and the former list members, which keep their
// own network and transport headers) starts `offset` bytes before its
// network header, where the head's link header is copied; the segments
// are left there, ready for the device like skb_segment's.
skbuff* skb_split_frag_list_segments(skbuff* skb, u64 features, unsigned int offset) {
    unsigned int hpush = (unsigned)(skb->data - skb->head) + offset - skb->net_offset;
    skb_push(skb, hpush);
    if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        skb_pull(skb, hpush);
        return (skbuff*)ERR_PTR(-ENOMEM);
    }
    skbuff_shinfo* sh = skb_shinfo(skb);
    skbuff* list = sh->fraglist;
    sh->fraglist = nullptr;
    unsigned int delta_len = 0;
    skbuff* prev = skb;
    skbuff* nskb;
    for (skbuff* l = list; l; l = nskb) {
        nskb = l->next;
        l->next = nullptr;
        if (skb_shared(l)) {
            skbuff* c = skb_clone(l, GFP_ATOMIC);
            if (!c) {
                kfree_skb(l);
                kfree_skb_list_reason(nskb, SKB_DROP_REASON_NOT_SPECIFIED);
                goto fail;
            }
            consume_skb(l);
            l = c;
        }
        delta_len += l->len;
        prev->next = l;
        prev = l;
        if (l->net_offset < offset && pskb_expand_head(l, (int)SKB_ALIGN(offset), 0, GFP_ATOMIC)) {
            kfree_skb_list_reason(nskb, SKB_DROP_REASON_NOT_SPECIFIED);
            goto fail;
        }
        skb_push(l, (unsigned)(l->data - l->head) + offset - l->net_offset);
        skb_release_owner(l);
        unsigned int lhead = skb_headroom(l);
        u16 pair = l->pair_state;
        bool shared = l->shared_data, po = l->payload_only;
        unsigned int lt = l->true_size;
        skb_copy_header_state(l, skb);
        l->pair_state = pair;
        l->shared_data = shared;
        l->payload_only = po;
        l->true_size = lt;
        long diff = (long)lhead - (long)skb_headroom(skb);
        l->net_offset = (u16)(skb->net_offset + diff);
        l->trans_offset = (u16)(skb->trans_offset + diff);
        l->mac_offset = (u16)(skb->mac_offset + diff);
        memcpy(l->data, skb->data, offset);
        skb_shinfo(l)->gso_size = skb_shinfo(l)->gso_segs = 0;
        skb_shinfo(l)->gso_type = 0;
        if ((skb_shinfo(l)->fraglist && !(features & NETIF_F_FRAGLIST)) ||
            (skb_shinfo(l)->nr_frags && !(features & NETIF_F_SG)))
            if (skb_linearize(l)) goto fail;
    }
    skb->len -= delta_len;
    skb->data_len -= delta_len;
    sh->gso_size = 0;
    sh->gso_segs = 0;
    sh->gso_type = 0;
    skb->prev = prev;
    if (sh->nr_frags && !(features & NETIF_F_SG) && skb_linearize(skb)) goto fail;
    skb_ref(skb);
    return skb;
fail:
    kfree_skb_list_reason(skb->next, SKB_DROP_REASON_NOT_SPECIFIED);
    skb->next = nullptr;
    skb_pull(skb, hpush);
    return (skbuff*)ERR_PTR(-ENOMEM);
}
