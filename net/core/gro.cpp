// The offload registry (protocols' records in ascending priority order,
// records of equal priority in registration order, read under RCU) and
// receive offload: buffers of one flow held per polling context in eight
// buckets by flow hash, merged by their protocols' receive functions and
// passed up completed, in batches.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/offload.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/string.h>

#include "net_core.h"

// Keeps the protocol offload records and merges received buffers before they go up the stack.
// gro_receive_skb and napi_gro_frags prepare a buffer with gro_reset_offsets and give it to
// gro_dispatch, which picks a bucket, marks candidates and calls the protocol's gro_receive. The
// result code tells the entry function what is left to do with the buffer. gro_merge_into_held and
// gro_chain_into_held join buffers, with GRO_CB carrying state between the steps. Finished buffers
// pass through gro_finish_one to the ready list, which gro_pass_ready empties.
list_head offload_registry = LIST_HEAD_INIT(offload_registry);

extern "C" {

void dev_add_offload(packet_offload_record* po) {
    preempt_disable();
    list_head* at = &offload_registry;
    packet_offload_record* it;
    list_for_each_entry(it, &offload_registry, list) {
        // Stopping at the first larger value keeps equals in order: 10 added to 5, 10, 20 lands
        // before 20. If none is larger, the record goes last.
        if (po->priority < it->priority) {
            at = &it->list;
            break;
        }
    }
    list_add_tail_rcu(&po->list, at);
    preempt_enable();
}

void dev_remove_offload(packet_offload_record* po) {
    preempt_disable();
    bool found = false;
    packet_offload_record* it;
    list_for_each_entry(it, &offload_registry, list) {
        if (it == po) {
            list_del_rcu(&po->list);
            found = true;
            break;
        }
    }
    if (!found) printk(KERN_WARNING "dev_remove_offload: %p not found\n", po);
    preempt_enable();
    // Waits for readers that may still hold the record, so it can be freed after the return. The
    // wait can sleep and therefore follows preempt_enable.
    synchronize_net();
}

// Records of this type without the callback are passed over. The caller must stay in its RCU read
// section while it uses the result.
packet_offload_record* gro_find_receive_by_type(u16 type) {
    packet_offload_record* po;
    list_for_each_entry_rcu(po, &offload_registry, list) {
        if (po->type == type && po->gro_receive) return po;
    }
    return nullptr;
}

packet_offload_record* gro_find_complete_by_type(u16 type) {
    packet_offload_record* po;
    list_for_each_entry_rcu(po, &offload_registry, list) {
        if (po->type == type && po->gro_complete) return po;
    }
    return nullptr;
}

}  // extern "C"

// ---- receive offload ----

namespace {

// The casts rely on next and prev opening the buffer record in the layout of a list_head.
skbuff* held_first(list_head* l) { return (skbuff*)l->next; }
bool held_end(list_head* l, skbuff* s) { return (list_head*)s == l; }
void held_unlink(skbuff* s) {
    list_del((list_head*)s);
    s->next = s->prev = nullptr;
}

void* frag_addr(const skbuff_frag* f) { return (u8*)page_address((page*)f->page_ref) + f->offset; }

void frag_release(const skbuff_frag* f) {
    if (!(f->page_ref & 1)) folio_put(page_folio((page*)f->page_ref));
}

// The true size of a buffer reduced to its head record and data area.
unsigned int area_true_size(const skbuff* skb) {
    return (unsigned)(skb->end - skb->head) + SKB_TRAILER_ALIGNED + SKB_HEAD_ALIGNED;
}

// The device's size limit for merged buffers of this protocol.
unsigned int gro_size_limit(const skbuff* p) {
    return p->proto == htons(ETH_P_IPV6) ? p->dev->gro_max_size : p->dev->gro_ipv4_max_size;
}

bool is_tcp_gso(const skbuff* skb) {
    return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
}

// Copies header bytes still only in the first fragment into the head.
void gro_pull_head(skbuff* skb, unsigned int grow) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    // The total length stays the same, since bytes only move from the fragment to the head.
    memcpy(skb_tail_pointer(skb), GRO_CB(skb)->frag0, grow);
    skb->tail += grow;
    skb->data_len -= grow;
    skbuff_frag* f = &sh->frags[0];
    f->offset += grow;
    f->len -= grow;
    if (!f->len) {
        frag_release(f);
        sh->nr_frags--;
        // The remaining fragments move down, so that frags[0] is again the next data after the
        // head.
        memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(skbuff_frag));
    }
}

void gro_pull_from_frag0(skbuff* skb) {
    // With 40 bytes parsed and none linear, grow is 40; with 60 linear it is -20 and nothing is
    // copied.
    int grow = GRO_CB(skb)->data_offset - (int)skb_headlen(skb);
    if (grow > 0 && GRO_CB(skb)->frag0 && GRO_CB(skb)->frag0 != skb->data) gro_pull_head(skb, (unsigned)grow);
}

// Marks the held buffers of the bucket that belong to skb's flow.
void gro_list_prepare(list_head* head, skbuff* skb) {
    unsigned int maclen = skb->dev->hard_header_len;
    u32 hash = skb->hash;
    for (skbuff* p = held_first(head); !held_end(head, p); p = p->next) {
        // Different hashes can share a bucket, as 3 and 11 do. The mark is rewritten for each
        // arrival, so none lingers from an earlier packet.
        if (hash != p->hash) {
            GRO_CB(p)->same_flow = 0;
            continue;
        }
        bool diff = p->dev != skb->dev || p->vlan_all != skb->vlan_all;
        u8 pm = skb_shinfo(p)->meta_size, sm = skb_shinfo(skb)->meta_size;
        // Metadata lies directly before the MAC header; sizes are compared first so that one
        // length fits both sides.
        diff = diff || pm != sm || (pm && memcmp(skb_mac_header(p) - pm, skb_mac_header(skb) - sm, pm));
        if (!diff) diff = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen) != 0;
        if (!diff && p->gro_slow_path && skb->gro_slow_path) diff = p->sk != skb->sk;
        GRO_CB(p)->same_flow = !diff;
    }
}

void gro_finish_one(gro_table* t, skbuff* skb) {
    // A single segment must not look like a merged packet, so the gso_size stored when it was held
    // is removed.
    if (GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
    } else {
        skb->encapsulation = 0;
        // The read section spans the callback, because a removed record may be freed once readers
        // have left.
        rcu_read_lock();
        packet_offload_record* po = gro_find_complete_by_type(skb->proto);
        int err = po ? po->gro_complete(skb, 0) : -ENOENT;
        rcu_read_unlock();
        if (!po) WARN_ON(1);
        // A missing record or a failed completion drops the whole merged buffer.
        if (err) {
            kfree_skb(skb);
            return;
        }
    }
    gro_deliver_batched(t, skb, GRO_CB(skb)->count);
}

} // namespace

extern "C" {

void gro_table_init(gro_table* t) {
    for (auto& b : t->hash) {
        INIT_LIST_HEAD(&b.held);
        b.count = 0;
    }
    t->bitmask = 0;
    INIT_LIST_HEAD(&t->ready);
    t->ready_count = 0;
    t->cached_napi_id = 0;
}

void gro_table_purge(gro_table* t) {
    for (auto& b : t->hash) {
        while (!list_empty(&b.held)) {
            skbuff* s = held_first(&b.held);
            held_unlink(s);
            kfree_skb(s);
        }
        b.count = 0;
    }
    while (!list_empty(&t->ready)) {
        skbuff* s = held_first(&t->ready);
        held_unlink(s);
        kfree_skb(s);
    }
    t->ready_count = 0;
    t->bitmask = 0;
    t->cached_napi_id = 0;
}

void gro_pass_ready(gro_table* t) {
    if (list_empty(&t->ready)) return;
    LIST_HEAD(list);
    // Emptying the table's list and count before delivery lets buffers queued meanwhile start a
    // new batch.
    list_splice_init(&t->ready, &list);
    t->ready_count = 0;
    netif_receive_skb_list(&list);
}

void gro_deliver_batched(gro_table* t, skbuff* skb, int segs) {
    list_add_tail((list_head*)skb, &t->ready);
    // Segments are counted, not buffers: one merged buffer of 12 segments weighs as much as 12
    // single ones.
    t->ready_count += segs;
    if (t->ready_count >= gro_normal_batch) gro_pass_ready(t);
}

void gro_flush_held(gro_table* t, bool only_old) {
    for (unsigned b = 0; b < 8; b++) {
        if (!(t->bitmask & (1u << b))) continue;
        gro_bucket* bk = &t->hash[b];
        while (!list_empty(&bk->held)) {
            // New buffers enter at the front, so the last is the oldest; if it was held in this
            // very jiffy, so were the others.
            skbuff* oldest = (skbuff*)bk->held.prev;
            if (only_old && GRO_CB(oldest)->age == jiffies) break;
            held_unlink(oldest);
            gro_finish_one(t, oldest);
            bk->count--;
        }
        if (!bk->count) t->bitmask &= ~(1u << b);
    }
}

void gro_reset_offsets(skbuff* skb, unsigned int nhoff) {
    gro_buffer_state* cb = GRO_CB(skb);
    cb->data_offset = 0;
    cb->frag0 = skb->data;
    cb->frag0_len = skb_headlen(skb);
    skbuff_shinfo* sh = skb_shinfo(skb);
    // Headers are read straight from the fragment only if nothing is linear and the start is
    // 4-byte aligned: with nhoff 0, offset 16 qualifies but 14 does not.
    if (!skb_headlen(skb) && sh->nr_frags && !(sh->frags[0].page_ref & 1) &&
        !((sh->frags[0].offset + nhoff) & 3)) {
        cb->frag0 = frag_addr(&sh->frags[0]);
        unsigned int room = (unsigned)(skb->end - skb->tail);
        // Limited to the tail room, because gro_pull_head may later copy these bytes behind the
        // tail.
        cb->frag0_len = sh->frags[0].len < room ? sh->frags[0].len : room;
    }
}

int gro_dispatch(gro_table* t, skbuff* skb) {
    unsigned b = skb->hash & 7;
    gro_bucket* bk = &t->hash[b];
    int ret = GRO_NORMAL;
    if (!(skb->dev->features & NETIF_F_GRO)) goto normal;
    gro_list_prepare(&bk->held, skb);
    {
        rcu_read_lock();
        packet_offload_record* po = gro_find_receive_by_type(skb->proto);
        if (!po) {
            rcu_read_unlock();
            goto normal;
        }
        // Both offsets count from head: a network offset of 78 and a MAC offset of 64 give a
        // mac_len of 14.
        skb->net_offset = (u16)(skb->data - skb->head + GRO_CB(skb)->data_offset);
        skb->mac_len = (u16)(skb->net_offset - skb->mac_offset);
        gro_buffer_state* cb = GRO_CB(skb);
        cb->zeroed = 0;
        cb->flush = skb_shinfo(skb)->fraglist != nullptr;
        cb->count = 1;
        // An already merged buffer counts with all its segments. Unless it is TCP without the
        // DODGY mark, flush keeps it from being held.
        if (skb_shinfo(skb)->gso_size) {
            cb->count = skb_shinfo(skb)->gso_segs;
            cb->flush |= !is_tcp_gso(skb) || (skb_shinfo(skb)->gso_type & SKB_GSO_DODGY);
        }
        cb->csum_cnt = 0;
        cb->recursion = 0;
        cb->is_flist = 0;
        if (skb->ip_summed == CHECKSUM_COMPLETE) {
            cb->csum = skb->csum;
            cb->csum_valid = 1;
        } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            // csum_level starts at zero, so level 0 means one verified checksum.
            cb->csum_cnt = (u8)(skb->csum_level + 1);
        }
        skbuff* pp = po->gro_receive(&bk->held, skb);
        rcu_read_unlock();
        // The callback has taken the buffer over, so it must not be touched from here on.
        if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS) {
            ret = GRO_CONSUMED;
            goto done;
        }
        // The held buffer returned by the protocol goes up before skb is queued, which keeps the
        // packets in order.
        if (pp && !IS_ERR(pp)) {
            held_unlink(pp);
            gro_finish_one(t, pp);
            bk->count--;
        }
        if (cb->same_flow) {
            ret = cb->free ? GRO_MERGED_FREE : GRO_MERGED;
            goto done;
        }
        if (cb->flush) goto normal;
        // In a full bucket the new buffer replaces the oldest, so the count stays unchanged.
        if (bk->count >= GRO_MAX_HELD) {
            skbuff* oldest = (skbuff*)bk->held.prev;
            held_unlink(oldest);
            gro_finish_one(t, oldest);
        } else {
            bk->count++;
        }
        gro_pull_from_frag0(skb);
        cb->age = jiffies;
        cb->last = skb;
        if (!skb_shinfo(skb)->gso_size) skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
        list_add((list_head*)skb, &bk->held);
        ret = GRO_HELD;
        goto done;
    }
normal:
    gro_pull_from_frag0(skb);
    ret = GRO_NORMAL;
done:
    // gro_flush_held skips buckets whose bit is clear, so a bit out of step with the count would
    // strand held buffers.
    if (bk->count) t->bitmask |= 1u << b;
    else t->bitmask &= ~(1u << b);
    return ret;
}

int gro_receive_skb(gro_table* t, skbuff* skb) {
    if (skb->busy_poll_id <= 1) skb->busy_poll_id = t->cached_napi_id;
    gro_reset_offsets(skb, 0);
    int ret = gro_dispatch(t, skb);
    if (ret == GRO_NORMAL) {
        gro_deliver_batched(t, skb, 1);
    } else if (ret == GRO_MERGED_FREE) {
        // With free at 2 the head now backs a fragment of the held buffer and must outlive this
        // record.
        if (GRO_CB(skb)->free == 2) skb_free_maybe_stolen(skb, true);
        else consume_skb(skb);
    }
    return ret;
}

int gro_merge_into_held(skbuff* p, skbuff* skb) {
    skbuff_shinfo* pinfo = skb_shinfo(p);
    skbuff_shinfo* skbinfo = skb_shinfo(skb);
    unsigned int headlen = skb_headlen(skb);
    unsigned int offset = skb_gro_offset(skb);
    unsigned int len = skb_gro_len(skb);
    // One pool_pages flag covers all fragments of a buffer, so the two kinds cannot mix. This and
    // the size checks come before any change, so a refusal leaves both buffers as they were.
    if (p->pool_pages != skb->pool_pages || pinfo->zc_record || skbinfo->zc_record) return -ETOOMANYREFS;
    if (p->len + len >= gro_size_limit(p) || GRO_CB(skb)->flush) return -E2BIG;
    // Beyond the legacy size only TCP that is not encapsulated may grow.
    if (p->len + len > 65535 && (GRO_CB(skb)->proto != 6 || p->encapsulation)) return -E2BIG;
    // Data joins the end of the chain, which is p itself until a buffer has been chained.
    skbuff* lp = GRO_CB(p)->last;
    skbuff_shinfo* linfo = skb_shinfo(lp);
    unsigned int delta_truesize;
    if (headlen <= offset) {
        int nr = linfo->nr_frags + skbinfo->nr_frags;
        if (nr > MAX_SKB_FRAGS) goto chain;
        int i = skbinfo->nr_frags;
        skbuff_frag* to = linfo->frags + linfo->nr_frags;
        skbuff_frag* from = skbinfo->frags;
        for (int k = 0; k < i; k++) to[k] = from[k];
        linfo->nr_frags = (u8)nr;
        // With no linear bytes and 52 bytes of headers, eat is 52, and a first fragment of 1500
        // bytes keeps 1448.
        unsigned int eat = offset - headlen;
        to[0].offset += eat;
        to[0].len -= eat;
        // The references now belong to the held buffer; a count left here would release them
        // twice.
        skbinfo->nr_frags = 0;
        delta_truesize = skb->true_size - area_true_size(skb);
        skb->true_size = area_true_size(skb);
        skb->len -= skb->data_len;
        skb->data_len = 0;
        GRO_CB(skb)->free = 1;
        // Payload in a page-backed head can become a fragment itself, unless a clone still shares
        // that head.
        goto done;
    } else if (skb->head_is_frag && !skb_cloned(skb)) {
        int nr = linfo->nr_frags + 1 + skbinfo->nr_frags;
        if (nr > MAX_SKB_FRAGS) goto chain;
        skbuff_frag* f = linfo->frags + linfo->nr_frags;
        f->page_ref = (unsigned long)virt_to_page(skb->data);
        f->offset = (u32)((unsigned long)(skb->data + offset) & (PAGE_SIZE - 1));
        f->len = headlen - offset;
        for (int k = 0; k < skbinfo->nr_frags; k++) f[1 + k] = skbinfo->frags[k];
        linfo->nr_frags = (u8)nr;
        skbinfo->nr_frags = 0;
        delta_truesize = skb->true_size - SKB_HEAD_ALIGNED;
        skb->true_size = SKB_HEAD_ALIGNED;
        GRO_CB(skb)->free = 2;
        goto done;
    }
chain:
    // Fallback when fragments do not fit or the head cannot be lent: the whole buffer is linked
    // and its full size charged to p.
    delta_truesize = skb->true_size;
    skb->sk = nullptr;
    skb->release_hook = nullptr;
    // skb_pull removes linear bytes only, so header bytes inside the first fragment are cut off
    // beforehand.
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        skbinfo->frags[0].offset += eat;
        skbinfo->frags[0].len -= eat;
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    skb_pull(skb, offset);
    if (GRO_CB(p)->last == p) pinfo->fraglist = skb;
    else GRO_CB(p)->last->next = skb;
    skb->next = nullptr;
    GRO_CB(p)->last = skb;
    // A chained buffer carries its own lengths, so only p's totals may grow below.
    lp = p;
done:
    GRO_CB(p)->count += GRO_CB(skb)->count;
    p->data_len += len;
    p->true_size += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->true_size += delta_truesize;
        lp->len += len;
    }
    pinfo->flags |= skbinfo->flags & 0x02;
    GRO_CB(skb)->same_flow = 1;
    return 0;
}

int gro_chain_into_held(skbuff* p, skbuff* skb) {
    if (p->len + skb->len > 65535 || GRO_CB(skb)->flush) return -E2BIG;
    // The headers must be linear for the skb_pull below. On failure, flush also stops gro_dispatch
    // from holding the buffer.
    if (!pskb_may_pull(skb, skb_gro_offset(skb))) {
        GRO_CB(skb)->flush = 1;
        return -ENOMEM;
    }
    if (GRO_CB(p)->last == p) skb_shinfo(p)->fraglist = skb;
    else GRO_CB(p)->last->next = skb;
    skb->next = nullptr;
    skb_pull(skb, skb_gro_offset(skb));
    GRO_CB(p)->last = skb;
    GRO_CB(p)->count++;
    // Read after the pull, so only payload is added to the totals.
    p->data_len += skb->len;
    p->true_size += skb->true_size;
    p->len += skb->len;
    skb->sk = nullptr;
    skb->release_hook = nullptr;
    skb_shinfo(p)->flags |= skb_shinfo(skb)->flags & 0x02;
    GRO_CB(skb)->same_flow = 1;
    return 0;
}

u16 gro_checksum_verify(skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    u32 wsum = skb_checksum(skb, cb->data_offset, (int)skb_gro_len(skb), 0);
    // Zero means that the checksum holds. The stored start value enters here, while cb->csum
    // afterwards keeps the sum of the data alone.
    u16 sum = csum_fold(csum_add(cb->csum, wsum));
    if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(skb->dev, skb);
    cb->csum = wsum;
    cb->csum_valid = 1;
    return sum;
}

skbuff* napi_get_frags(napi_context* napi) {
    skbuff* skb = napi->skb;
    // The buffer stays in napi->skb until napi_gro_frags takes it, so repeated calls return the
    // same one, or null if allocation fails.
    if (!skb) {
        skb = __netdev_alloc_skb(napi->dev, 272 - 34, GFP_ATOMIC);
        if (skb) {
            skb->busy_poll_id = napi->napi_id;
            napi->skb = skb;
        }
    }
    return skb;
}

void napi_frag_buffer_recycle(napi_context* napi, skbuff* skb) {
    if (skb->from_reserves) {
        kfree_skb(skb);
        return;
    }
    // Rewinds to an empty head and restores the headroom, so the next packet starts with the full
    // space.
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->len = 0;
    skb_reserve_head(skb, 34);
    skb->vlan_all = 0;
    skb->dev = napi->dev;
    skb->iif = 0;
    skb->pkttype = 0;
    skb->encapsulation = 0;
    skb->ip_summed = CHECKSUM_NONE;
    skb_shinfo(skb)->gso_type = 0;
    skb_shinfo(skb)->gso_size = 0;
    if (skb->gro_slow_path) {
        skb_orphan(skb);
        skb->gro_slow_path = 0;
    }
    napi->skb = skb;
}

int napi_gro_frags(napi_context* napi) {
    skbuff* skb = napi->skb;
    // Cleared first, because this buffer may be held or passed up while the next packet needs its
    // own.
    napi->skb = nullptr;
    if (!skb) return GRO_CONSUMED;
    skb_reset_mac_header(skb);
    // The Ethernet header is made linear (copied from the first fragment).
    if (!pskb_may_pull(skb, 14)) {
        if (net_ratelimit())
            printk(KERN_WARNING "%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
        napi_frag_buffer_recycle(napi, skb);
        return GRO_CONSUMED;
    }
    u16 type;
    memcpy(&type, skb->data + 12, 2);
    skb_pull(skb, 14);
    skb->proto = type;
    // Follows the pull, so that offsets count from the network header.
    gro_reset_offsets(skb, 0);
    int ret = gro_dispatch(&napi->gro, skb);
    switch (ret) {
    case GRO_MERGED_FREE:
        if (GRO_CB(skb)->free == 2) skb_free_maybe_stolen(skb, true);
        else napi_frag_buffer_recycle(napi, skb);
        break;
    case GRO_HELD:
    case GRO_NORMAL:
        // eth_type_trans expects the Ethernet header at data and pulls it again, so data ends
        // where gro_dispatch left it.
        skb_push(skb, 14);
        skb->proto = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL) gro_deliver_batched(&napi->gro, skb, 1);
        break;
    default:
        break;
    }
    return ret;
}

}  // extern "C"
