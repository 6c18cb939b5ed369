// Socket buffer reshaping: new private data areas, pulling paged bytes
// into the linear part, trimming, head-room changes, padding, copies,
// splitting and merging. Shared areas are never written in place and page
// fragments are shared by reference.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "net_core.h"

namespace {

// Changes the shape of a buffer while clones may share its area and other buffers its pages.
// pskb_expand_head is the centre: pulling, trimming, padding and head-room changes call it to get
// a private or larger area, after which pointers into the old area, the trailer's included, are
// stale and must be read again. Page data moves by passing descriptors along: a descriptor that
// changes hands takes its reference with it, one that is duplicated needs a new reference. Values
// of page_ref with the low bit set are left out of this counting.
void frag_ref(const skbuff_frag* f) {
    if (!(f->page_ref & 1)) folio_get(page_folio((page*)f->page_ref));
}

void frag_unref(const skbuff_frag* f) {
    if (!(f->page_ref & 1)) folio_put(page_folio((page*)f->page_ref));
}

// The trailer's zero-copy record manages the fragments' references.
bool frags_managed(const skbuff* skb) { return skb_shinfo(skb)->flags & 0x10; }

unsigned int area_bytes(const skbuff* skb) { return (unsigned int)(skb->end - skb->head) + SKB_TRAILER_ALIGNED; }

// Socket-owned buffers keep their charge when their area changes.
bool skb_charge_follows_area(const skbuff* skb) { return !skb->sk; }

void skb_drop_fraglist(skbuff* skb) {
    kfree_skb_list_reason(skb_shinfo(skb)->fraglist, SKB_CONSUMED);
    skb_shinfo(skb)->fraglist = nullptr;
}

}  // namespace

// The low half of data_refs counts the area's holders, the high half those that use the payload
// alone. A value of 0x10002 gives 2 - 1 = 1: one holder still uses the headers, so they are not
// shared.
bool skb_header_cloned(const skbuff* skb) {
    if (!skb->shared_data) return false;
    int refs = atomic_read(&skb_shinfo(skb)->data_refs);
    return (refs & 0xffff) - (refs >> 16) != 1;
}

// Replaces the area by a private one with head_grow more bytes in front and at least tail_grow
// more behind. The buffer must have a single user. If the allocation fails, the old area stays in
// use; on success, pointers into it are invalid.
int pskb_expand_head(skbuff* skb, int head_grow, int tail_grow, gfp_t gfp) {
    BUG_ON(head_grow < 0);
    BUG_ON(skb_shared(skb));
    if (skb_zcopy_managed(skb)) skb_frags_take_page_refs(skb);
    if (skb->from_reserves) gfp |= __GFP_MEMALLOC;
    unsigned int old_area = area_bytes(skb);
    // size goes in as usable bytes and comes back as the whole area with its trailer, possibly
    // rounded up.
    unsigned int size = (unsigned int)head_grow + (unsigned int)(skb->end - skb->head) + (unsigned int)tail_grow;
    u8* data = (u8*)skb_area_alloc(&size, gfp);
    if (!data) return -ENOMEM;
    unsigned int usable = size - SKB_TRAILER_ALIGNED;
    skbuff_shinfo* old = skb_shinfo(skb);
    // Copying starts at head, not data, because headers already pulled lie in the head room and
    // are still found by their offsets.
    memcpy(data + head_grow, skb->head, (size_t)(skb->tail - skb->head));
    memcpy(data + usable, old, offsetof(skbuff_shinfo, frags) + old->nr_frags * sizeof(skbuff_frag));
    bool was_shared = skb_cloned(skb);
    if (was_shared) {
        // The new area holds its own references; user fragments that may
        // not stay are copied once it is private (below).
        if (zc_record_base* rec = skb_zcopy(skb)) atomic_fetch_add(1, &rec->refs);
        // These references must be taken before the release below: if the other holders have let
        // go meanwhile, that release is the last one and drops the old trailer's references.
        for (int i = 0; i < old->nr_frags; ++i) frag_ref(&old->frags[i]);
        for (skbuff* l = old->fraglist; l; l = l->next) skb_ref(l);
        skb_release_data(skb, SKB_CONSUMED);
    } else {
        // Just the area is freed. Its references live on in the copied descriptors, so no count
        // changes.
        skb_area_free(skb);
    }
    long off = (data + head_grow) - skb->head;
    skb->head = data;
    skb->head_is_frag = 0;
    skb->data += off;
    skb->tail += off;
    skb->end = data + usable;
    skb->net_offset = (u16)(skb->net_offset + head_grow);
    // The offsets count from head, so they grow by head_grow; 0xffff marks one that is not set and
    // must stay as it is.
    if (skb->trans_offset != 0xffff) skb->trans_offset = (u16)(skb->trans_offset + head_grow);
    if (skb->mac_offset != 0xffff) skb->mac_offset = (u16)(skb->mac_offset + head_grow);
    if (skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_start = (u16)(skb->csum_start + head_grow);
    skb->inner_net_offset = (u16)(skb->inner_net_offset + head_grow);
    skb->inner_trans_offset = (u16)(skb->inner_trans_offset + head_grow);
    skb->inner_mac_offset = (u16)(skb->inner_mac_offset + head_grow);
    skb->shared_data = 0;
    skb->payload_only = 0;
    skb->clone_header_len = 0;
    skbuff_shinfo* sh = skb_shinfo(skb);
    atomic_set(&sh->data_refs, 1);
    sh->meta_size = 0;
    if (skb_charge_follows_area(skb)) skb->true_size += size - old_area;
    if (was_shared && skb_orphan_user_frags(skb, gfp)) return -ENOMEM;
    return 0;
}

int skb_make_private(skbuff* skb, gfp_t gfp) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0; }

// For callers whose accounting must not notice the new area. If the allocation was rounded up, say
// to 512 usable bytes for an old 448, the trailer moves down to byte 448 and end follows it;
// memmove is needed because the two places can overlap.
int skb_make_private_keep_size(skbuff* skb, gfp_t gfp) {
    if (!skb_cloned(skb)) return 0;
    unsigned int old_true = skb->true_size;
    unsigned int old_end = (unsigned int)(skb->end - skb->head);
    int err = pskb_expand_head(skb, 0, 0, gfp);
    if (err) return err;
    if ((unsigned int)(skb->end - skb->head) > old_end) {
        skbuff_shinfo* sh = skb_shinfo(skb);
        memmove(skb->head + old_end, sh, offsetof(skbuff_shinfo, frags) + sh->nr_frags * sizeof(skbuff_frag));
        skb->end = skb->head + old_end;
    }
    skb->true_size = old_true;
    return 0;
}

// Moves the first count bytes from skb to the end of tgt and returns count, or returns 0 with no
// data moved. skb must have no linear bytes. Taking 300 bytes from two fragments of 200 moves the
// first descriptor whole and splits the second: 100 bytes go, 100 stay.
int skb_move_page_data(skbuff* tgt, skbuff* skb, int count) {
    if (count <= 0 || skb->len != skb->data_len || (u32)count > skb->len || skb_zcopy(tgt) || skb_zcopy(skb))
        return 0;
    skbuff_shinfo* st = skb_shinfo(tgt);
    skbuff_shinfo* ss = skb_shinfo(skb);
    int to = st->nr_frags;
    // If tgt ends at byte 300 of a page and skb continues there, tgt's last descriptor grows
    // instead of a new one being used.
    bool merge = to && ss->nr_frags && st->frags[to - 1].page_ref == ss->frags[0].page_ref &&
                 st->frags[to - 1].offset + st->frags[to - 1].len == ss->frags[0].offset;
    // Work out the descriptors first: nothing changes when tgt cannot take them.
    u32 todo = (u32)count;
    int need = 0, from = 0;
    if (merge) {
        u32 m = todo < ss->frags[0].len ? todo : ss->frags[0].len;
        todo -= m;
        if (m == ss->frags[0].len) from = 1;
    }
    for (int i = from; todo; ++i) {
        todo -= todo < ss->frags[i].len ? todo : ss->frags[i].len;
        ++need;
    }
    if (to + need > MAX_SKB_FRAGS) return 0;
    if (skb_make_private_keep_size(tgt, GFP_ATOMIC) || skb_make_private_keep_size(skb, GFP_ATOMIC)) return 0;
    // Both trailers may have moved. The merge decision still holds, since the descriptors were
    // copied unchanged.
    st = skb_shinfo(tgt);
    ss = skb_shinfo(skb);
    todo = (u32)count;
    int i = 0;
    if (merge) {
        u32 m = todo < ss->frags[0].len ? todo : ss->frags[0].len;
        st->frags[to - 1].len += m;
        ss->frags[0].offset += m;
        ss->frags[0].len -= m;
        todo -= m;
        if (!ss->frags[0].len) {
            frag_unref(&ss->frags[0]);  // tgt's descriptor holds the page
            i = 1;
        }
    }
    while (todo) {
        skbuff_frag* f = &ss->frags[i];
        if (f->len <= todo) {
            st->frags[to++] = *f;
            todo -= f->len;
            ++i;
        } else {
            st->frags[to] = *f;
            st->frags[to++].len = todo;
            // Two descriptors now point to this page; a descriptor moved whole, as above, brings
            // its reference along.
            frag_ref(f);
            f->offset += todo;
            f->len -= todo;
            todo = 0;
        }
    }
    st->nr_frags = (u8)to;
    int k = 0;
    for (int j = i; j < ss->nr_frags; ++j) ss->frags[k++] = ss->frags[j];
    ss->nr_frags = (u8)k;
    // Any sum stored for either buffer no longer matches its bytes, so both are marked to have it
    // worked out later.
    tgt->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    st->flags |= ss->flags & SKB_SH_SHARED_FRAG;
    tgt->len += (u32)count;
    tgt->data_len += (u32)count;
    tgt->true_size += (u32)count;
    skb->len -= (u32)count;
    skb->data_len -= (u32)count;
    skb->true_size -= (u32)count;
    return count;
}

// Moves delta bytes from the fragments, then the fragment list, to the linear tail and returns the
// new tail, or nullptr. len stays the same and data_len shrinks. delta must not exceed data_len,
// or the copy below fails and stops the kernel.
u8* __pskb_pull_tail(skbuff* skb, int delta) {
    if (skb->frags_unreadable) return nullptr;
    // With 40 bytes of tail room and delta 100, eat is 60 and the area grows by 188; the extra 128
    // spare later pulls another allocation.
    int eat = (int)((skb->tail + delta) - skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC | __GFP_NOWARN)) return nullptr;
    }
    // The copy must come before the fragments are released. tail does not move yet, so the packet
    // still reads the same if a step below fails.
    BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta));
    skbuff_shinfo* sh = skb_shinfo(skb);
    // What the fragments cannot give comes from the fragment list.
    eat = delta;
    for (int i = 0; i < sh->nr_frags; ++i) eat -= (int)sh->frags[i].len;
    if (eat > 0 && sh->fraglist) {
        skbuff* list = sh->fraglist;
        skbuff* clone = nullptr;
        skbuff* insp = nullptr;
        // Finds insp, the first list member to keep. Members that were copied whole are passed
        // over; one copied in part loses its front. If that one has other users, a clone is cut in
        // its place, because they must go on seeing the full member.
        while (list) {
            if ((int)list->len <= eat) {
                eat -= (int)list->len;
                list = list->next;
                insp = list;
                continue;
            }
            if (skb_shared(list)) {
                clone = skb_clone(list, GFP_ATOMIC);
                if (!clone) return nullptr;
                insp = list->next;
                list = clone;
            } else {
                insp = list;
            }
            if (!pskb_pull(list, (unsigned)eat)) {
                if (clone) kfree_skb(clone);
                return nullptr;
            }
            if (sh->gso_size && !list->head_is_frag) sh->gso_type |= 0x2;
            break;
        }
        while (sh->fraglist != insp) {
            skbuff* l = sh->fraglist;
            sh->fraglist = l->next;
            l->next = nullptr;
            consume_skb(l);
        }
        // The clone takes the place of the shared member, which the loop above has just dropped.
        if (clone) {
            clone->next = insp;
            sh->fraglist = clone;
        }
    }
    eat = delta;
    int k = 0;
    for (int i = 0; i < sh->nr_frags; ++i) {
        int size = (int)sh->frags[i].len;
        // With delta 250 and fragments of 100 and 200 bytes, the first is released and the second
        // starts 150 bytes later with 50 left.
        if (size <= eat) {
            if (!frags_managed(skb)) frag_unref(&sh->frags[i]);
            eat -= size;
            continue;
        }
        sh->frags[k] = sh->frags[i];
        if (eat) {
            sh->frags[k].offset += (u32)eat;
            sh->frags[k].len -= (u32)eat;
            eat = 0;
        }
        ++k;
    }
    sh->nr_frags = (u8)k;
    skb->tail += delta;
    skb->data_len -= (unsigned)delta;
    if (!skb->data_len) skb_zcopy_release(skb, false);
    return skb->tail;
}

int skb_linearize_all(skbuff* skb) { return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM; }

// Pulls paged bytes in when they fit the present tail room, then sets true_size to the real cost
// of area and head record. As this rewrites true_size, ___pskb_trim calls it just for buffers
// without a socket.
void skb_compact_small(skbuff* skb) {
    if (skb->data_len) {
        if (skb->data_len > (unsigned)(skb->end - skb->tail) || skb_cloned(skb) || skb->frags_unreadable) return;
        if (!__pskb_pull_tail(skb, (int)skb->data_len)) return;
    }
    skb->true_size = (unsigned)(skb->end - skb->head) + SKB_HEAD_ALIGNED + SKB_TRAILER_ALIGNED;
}

namespace {

// Keeps the first keep fragments, releases the rest and the fragment list.
void skb_drop_frags_from(skbuff* skb, int keep) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    int nfrags = sh->nr_frags;
    sh->nr_frags = (u8)keep;
    for (int i = keep; i < nfrags; ++i)
        if (!frags_managed(skb)) frag_unref(&sh->frags[i]);
    if (sh->fraglist) skb_drop_fraglist(skb);
}

// Cuts the fragment list so that the packet ends at len; offset is where
// the list starts.
int skb_trim_fraglist(skbuff* skb, unsigned int offset, unsigned int len) {
    skbuff** fragp = &skb_shinfo(skb)->fraglist;
    for (skbuff* frag; (frag = *fragp); fragp = &frag->next) {
        unsigned int end = offset + frag->len;
        // Cutting or unlinking would show through to the member's other users, so a clone replaces
        // it in this list.
        if (skb_shared(frag)) {
            skbuff* n = skb_clone(frag, GFP_ATOMIC);
            if (!n) return -ENOMEM;
            n->next = frag->next;
            consume_skb(frag);
            frag = n;
            *fragp = frag;
        }
        if (end < len) {
            offset = end;
            continue;
        }
        // With the list starting at 100, members of 50 bytes and len 130, the first member is
        // trimmed to 30 and the rest are freed.
        if (end > len) {
            int err = pskb_trim(frag, len - offset);
            if (err) return err;
        }
        if (frag->next) {
            kfree_skb_list_reason(frag->next, SKB_CONSUMED);
            frag->next = nullptr;
        }
        break;
    }
    return 0;
}

}  // namespace

// Shortens the packet to len bytes, which must not exceed its present length. With 100 linear
// bytes, fragments of 300 and 200 and len 250, the first fragment shrinks to 150, the second is
// released and data_len drops from 500 to 150.
int ___pskb_trim(skbuff* skb, unsigned int len) {
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
    skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned int offset = skb_headlen(skb);
    if (len <= offset) {
        skb_drop_frags_from(skb, 0);
    } else {
        int i = 0;
        for (; i < sh->nr_frags; ++i) {
            unsigned int end = offset + sh->frags[i].len;
            if (end >= len) break;
            offset = end;
        }
        if (i < sh->nr_frags) {
            sh->frags[i].len = len - offset;
            skb_drop_frags_from(skb, i + 1);
        } else {
            int err = skb_trim_fraglist(skb, offset, len);
            if (err) return err;
        }
    }
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb->tail = skb->data + len;
    }
    // The mark concerns paged bytes, and none are left.
    if (!sh->nr_frags && !sh->fraglist) skb->frags_unreadable = 0;
    if (!skb->sk) skb_compact_small(skb);
    return 0;
}

int skb_private_headroom(skbuff* skb, unsigned int headroom, bool cloned) {
    int delta = 0;
    if (headroom > skb_headroom(skb)) delta = (int)(headroom - skb_headroom(skb));
    if (delta || cloned) return pskb_expand_head(skb, (int)SKB_ALIGN((unsigned)delta), 0, GFP_ATOMIC);
    return 0;
}

// Returns a new buffer and leaves skb to the caller. With enough head room already, the linear
// bytes are copied behind exactly headroom bytes; otherwise a clone is expanded, which gives it an
// area of its own.
skbuff* skb_realloc_headroom(skbuff* skb, unsigned int headroom) {
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0) return __pskb_copy_fclone(skb, (int)headroom, GFP_ATOMIC, false);
    skbuff* n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, (int)SKB_ALIGN((unsigned)delta), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}

// Takes over skb: the caller must go on with the returned buffer, which may be a different one,
// and on nullptr skb is already freed.
skbuff* skb_expand_head(skbuff* skb, unsigned int headroom) {
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN(1, "%s is expecting an increase in the headroom\n", "skb_expand_head");
        }
        return skb;
    }
    delta = (int)SKB_ALIGN((unsigned)delta);
    unsigned int osize = area_bytes(skb);
    struct sock* sk = skb->sk;
    bool send_hook = skb->release_hook == sk_wbuf_uncharge || skb->release_hook == sk_wbuf_uncharge_plain;
    // The buffer itself is changed only if it has one user and a hook known to give back
    // true_size; otherwise a clone takes its place.
    if (skb_shared(skb) || !send_hook) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        if (!n) {
            kfree_skb(skb);
            return nullptr;
        }
        // The clone is charged before the old buffer gives its charge back, so the socket is not
        // left without one in between.
        if (sk) skb_set_owner_w(n, sk);
        consume_skb(skb);
        skb = n;
    }
    if (pskb_expand_head(skb, delta, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    unsigned int grow = area_bytes(skb) - osize;
    if (skb->sk && (skb->release_hook == sk_wbuf_uncharge || skb->release_hook == sk_wbuf_uncharge_plain)) {
        // pskb_expand_head leaves true_size alone for a buffer with a socket. Counter and
        // true_size must grow by the same amount, or the release hook would give back a different
        // sum than was charged.
        __atomic_add_fetch(&skb->sk->sk_wmem_alloc.refs.counter, (int)grow, __ATOMIC_SEQ_CST);
        skb->true_size += grow;
    }
    return skb;
}

// Zeroes pad bytes behind the packet without counting them in len; the caller does that.
int __skb_pad(skbuff* skb, int pad, bool free_if_failed) {
    if (!skb_cloned(skb) && (int)skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, (size_t)pad);
        return 0;
    }
    // Room is needed for the paged bytes as well, since they are pulled in below: 100 paged bytes
    // and a pad of 20 with 50 bytes free make 70.
    int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
    int err = 0;
    if (ntail > 0 || skb_cloned(skb)) err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
    if (!err) err = skb_linearize(skb);
    if (err) {
        if (free_if_failed) kfree_skb(skb);
        return err;
    }
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
}

void skb_copy_header_state(skbuff* n, const skbuff* old) {
    n->dev = old->dev;
    n->timestamp = old->timestamp;
    memcpy(n->control_block, old->control_block, sizeof(n->control_block));
    n->tx_queue = old->tx_queue;
    // Copies the fields between tx_queue and tail in one go, so a field added to that stretch of
    // skbuff is copied too. Those that describe the old area or record are reset below, and
    // callers with a different head room must correct the offsets.
    memcpy(&n->tx_queue + 1, &old->tx_queue + 1, (size_t)((const u8*)&n->tail - (const u8*)(&n->tx_queue + 1)));
    n->shared_data = n->payload_only = n->pair_state = 0;
    n->head_is_frag = 0;
    n->mac_len = old->mac_len;
    skbuff_shinfo* ns = skb_shinfo(n);
    const skbuff_shinfo* os = skb_shinfo(old);
    ns->gso_size = os->gso_size;
    ns->gso_segs = os->gso_segs;
    ns->gso_type = os->gso_type;
}

skbuff* skb_copy_expand(const skbuff* skb, int head_room, int tail_room, gfp_t gfp) {
    if (skb->frags_unreadable) return nullptr;
    if (skb_shinfo(skb)->gso_type & 0x40000) {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    skbuff* n = __alloc_skb((unsigned)(head_room + (int)skb->len + tail_room), gfp,
                            skb->from_reserves ? SKB_ALLOC_RECEIVE : 0, -1);
    if (!n) return nullptr;
    int old_head = (int)skb_headroom(skb);
    skb_reserve_head(n, (unsigned)head_room);
    u16 net = skb->net_offset, trans = skb->trans_offset, mac = skb->mac_offset;
    u16 cstart = skb->csum_start;
    skb_copy_header_state(n, skb);
    skb_put(n, skb->len);
    n->data_len = 0;
    // Copies as much of the old head room as fits, because headers may lie there. Going from 64
    // bytes of head room to 32 copies 32 and makes diff -32, so an offset of 50 becomes 18.
    int head_copy = old_head < head_room ? old_head : head_room;
    BUG_ON(skb_copy_bits(skb, -head_copy, n->data - head_copy, head_copy + (int)skb->len));
    int diff = head_room - old_head;
    n->net_offset = (u16)(net + diff);
    if (trans != 0xffff) n->trans_offset = (u16)(trans + diff);
    if (mac != 0xffff) n->mac_offset = (u16)(mac + diff);
    if (skb->ip_summed == CHECKSUM_PARTIAL) n->csum_start = (u16)(cstart + diff);
    return n;
}

skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone) {
    unsigned int size = skb_headlen(skb) + (unsigned)headroom;
    int flags = (fclone ? SKB_ALLOC_FAST_CLONE : 0) | (skb->from_reserves ? SKB_ALLOC_RECEIVE : 0);
    skbuff* n = __alloc_skb(size, gfp, flags, -1);
    if (!n) return nullptr;
    skb_reserve_head(n, (unsigned)headroom);
    // skb_copy_header_state clears pair_state, but the free functions need it to tell how the new
    // record was allocated.
    u8 pair = n->pair_state;
    skb_copy_header_state(n, skb);
    n->pair_state = pair;
    skb_put_data(n, skb->data, skb_headlen(skb));
    n->true_size += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;
    const skbuff_shinfo* os = skb_shinfo(skb);
    skbuff_shinfo* ns = skb_shinfo(n);
    if (os->nr_frags && (skb_orphan_user_frags(skb, gfp) || skb_zcopy_share(n, skb, gfp))) {
        // n's trailer lists no fragments yet, so dropping it does not give back references that
        // were never taken.
        skb_drop(n);
        return nullptr;
    }
    for (int i = 0; i < os->nr_frags; ++i) {
        ns->frags[i] = os->frags[i];
        frag_ref(&ns->frags[i]);
    }
    ns->nr_frags = os->nr_frags;
    ns->flags |= os->flags & 0x02;
    ns->fraglist = os->fraglist;
    for (skbuff* l = ns->fraglist; l; l = l->next) skb_ref(l);
    long diff = (long)skb_headroom(n) - (long)skb_headroom(skb);
    n->net_offset = (u16)(skb->net_offset + diff);
    if (skb->trans_offset != 0xffff) n->trans_offset = (u16)(skb->trans_offset + diff);
    if (skb->mac_offset != 0xffff) n->mac_offset = (u16)(skb->mac_offset + diff);
    if (skb->ip_summed == CHECKSUM_PARTIAL) n->csum_start = (u16)(skb->csum_start + diff);
    return n;
}

// Writes in place, into the area and the fragments' pages, so the caller must first make sure that
// others may see the change. The range test subtracts rather than adds, which keeps a large offset
// from overflowing.
int skb_write_bytes(skbuff* skb, int offset, const void* from, int len) {
    if (offset < 0 || offset > (int)skb->len - len) return -EFAULT;
    const u8* in = (const u8*)from;
    int start = (int)skb_headlen(skb), copy = start - offset;
    if (copy > 0) {
        if (copy > len) copy = len;
        memcpy(skb->data + offset, in, (size_t)copy);
        if ((len -= copy) == 0) return 0;
        offset += copy;
        in += copy;
    }
    skbuff_shinfo* sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; ++i) {
        skbuff_frag* f = &sh->frags[i];
        int end = start + (int)f->len;
        if ((copy = end - offset) > 0) {
            if (f->page_ref & 1) return -EFAULT;
            if (copy > len) copy = len;
            memcpy((u8*)page_address((page*)f->page_ref) + f->offset + (offset - start), in, (size_t)copy);
            if ((len -= copy) == 0) return 0;
            offset += copy;
            in += copy;
        }
        start = end;
    }
    for (skbuff* l = sh->fraglist; l; l = l->next) {
        int end = start + (int)l->len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            // offset - start turns the packet position into one within the member.
            if (skb_write_bytes(l, offset - start, in, copy)) return -EFAULT;
            if ((len -= copy) == 0) return 0;
            offset += copy;
            in += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

int skb_ensure_writable(skbuff* skb, unsigned int bytes) {
    if (bytes > skb->len || !pskb_may_pull(skb, bytes)) return -ENOMEM;
    if (!skb_cloned(skb)) return 0;
    // A clone may still write below clone_header_len if nobody else uses the headers: with 64
    // bytes of head room and a limit of 100, 20 bytes end at 84 and need no copy.
    if (!skb_header_cloned(skb) && skb_headroom(skb) + bytes <= skb->clone_header_len) return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

// skb keeps the first len bytes and skb1, which must be empty with tail room for the linear rest,
// gets the others. With 100 linear bytes, fragments of 300 and 200 and len 250, skb1 ends up with
// fragments of 150 and 200. true_size is left to the caller in both.
void skb_split_at(skbuff* skb, skbuff* skb1, u32 len) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    skbuff_shinfo* sh1 = skb_shinfo(skb1);
    if (skb_zcopy_managed(skb)) skb_frags_take_page_refs(skb);
    sh1->flags |= sh->flags & (0x02 | 0x04);
    skb_zcopy_share(skb1, skb, 0);
    u32 pos = skb_headlen(skb);
    if (len < pos) {
        skb_put_data(skb1, skb->data + len, pos - len);
        for (int i = 0; i < sh->nr_frags; ++i) sh1->frags[i] = sh->frags[i];
        sh1->nr_frags = sh->nr_frags;
        // The descriptors now belong to skb1 along with their references, so skb must forget them.
        sh->nr_frags = 0;
        skb1->frags_unreadable = skb->frags_unreadable;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        skb->len = len;
        skb->tail = skb->data + len;
        return;
    }
    int nfrags = sh->nr_frags, k = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;
    sh->nr_frags = 0;
    for (int i = 0; i < nfrags; ++i) {
        u32 size = sh->frags[i].len;
        if (pos + size > len) {
            sh1->frags[k] = sh->frags[i];
            if (pos < len) {
                // The fragment straddles the cut: both halves share its page.
                frag_ref(&sh->frags[i]);
                // Index 0 is right: just the first fragment handed over can straddle the cut.
                sh1->frags[0].offset += len - pos;
                sh1->frags[0].len -= len - pos;
                sh->frags[i].len = len - pos;
                sh->nr_frags++;
            }
            ++k;
        } else {
            sh->nr_frags++;
        }
        pos += size;
    }
    sh1->nr_frags = (u8)k;
    skb1->frags_unreadable = skb->frags_unreadable;
}

void skb_free_maybe_stolen(skbuff* skb, bool head_taken) {
    if (head_taken) {
        // The area now belongs to another buffer: free only the head record.
        skb->head = nullptr;
    }
    consume_skb(skb);
}

// Appends from's bytes to to. After true the caller must free from through skb_free_maybe_stolen
// with the head_taken given here; delta is the growth of to's true_size. On false neither buffer
// has changed.
bool skb_coalesce_into(skbuff* to, skbuff* from, bool* head_taken, int* delta) {
    *head_taken = false;
    if (skb_cloned(to) || to->pool_pages != from->pool_pages || to->frags_unreadable != from->frags_unreadable)
        return false;
    if (from->len <= skb_tailroom(to) && !from->frags_unreadable) {
        if (from->len) BUG_ON(skb_copy_bits(from, 0, skb_put(to, from->len), (int)from->len));
        *delta = 0;
        return true;
    }
    skbuff_shinfo* ts = skb_shinfo(to);
    skbuff_shinfo* fs = skb_shinfo(from);
    if (ts->fraglist || fs->fraglist || ts->zc_record || fs->zc_record) return false;
    int d;
    if (skb_headlen(from) == 0) {
        if (ts->nr_frags + fs->nr_frags > MAX_SKB_FRAGS) return false;
        // from keeps its area and record, so their cost is not passed on; when the area is taken
        // as well, just the record's is left out.
        d = (int)from->true_size - (int)((from->end - from->head) + SKB_HEAD_ALIGNED + SKB_TRAILER_ALIGNED);
    } else {
        // The linear part needs a slot too: 16 fragments plus 1 fit the limit of 17 above but not
        // here.
        if (ts->nr_frags + fs->nr_frags >= MAX_SKB_FRAGS) return false;
        if (!from->head_is_frag || skb_cloned(from)) return false;
        d = (int)from->true_size - (int)SKB_HEAD_ALIGNED;
        skbuff_frag* f = &ts->frags[ts->nr_frags++];
        f->page_ref = (unsigned long)virt_to_page(from->data);
        f->offset = (u32)((unsigned long)from->data & (PAGE_SIZE - 1));
        f->len = skb_headlen(from);
        *head_taken = true;
    }
    for (int i = 0; i < fs->nr_frags; ++i) ts->frags[ts->nr_frags + i] = fs->frags[i];
    ts->nr_frags = (u8)(ts->nr_frags + fs->nr_frags);
    ts->flags |= fs->flags & 0x02;
    // If from is the sole holder, its references move over and clearing the count keeps its
    // release from dropping them. Otherwise the other holders still rely on them, so to takes its
    // own.
    if (!skb_cloned(from))
        fs->nr_frags = 0;
    else
        for (int i = 0; i < fs->nr_frags; ++i) frag_ref(&fs->frags[i]);
    to->true_size += (unsigned)d;
    to->len += from->len;
    to->data_len += from->len;
    *delta = d;
    return true;
}

// Takes over a page reference the caller already holds; none is added here. truesize is what the
// piece costs in memory and may exceed size.
void skb_add_frag(skbuff* skb, int i, page* pg, unsigned int off, unsigned int size, unsigned int truesize) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->frags[i].page_ref = (unsigned long)pg;
    sh->frags[i].offset = off;
    sh->frags[i].len = size;
    if (i >= sh->nr_frags) sh->nr_frags = (u8)(i + 1);
    skb->len += size;
    skb->data_len += size;
    skb->true_size += truesize;
}

skbuff* skb_alloc_paged(unsigned long linear_len, unsigned long data_len, int order, int* err, gfp_t gfp) {
    *err = -EMSGSIZE;
    if (data_len > (unsigned long)MAX_SKB_FRAGS * (PAGE_SIZE << order)) return nullptr;
    *err = -ENOBUFS;
    skbuff* skb = __alloc_skb((unsigned)linear_len, gfp, SKB_ALLOC_RECEIVE, -1);
    if (!skb) return nullptr;
    int i = 0;
    // order drops until the block is no larger than the page-rounded rest. With 4096-byte pages,
    // 10000 bytes at order 3 get an order 1 block of 8192, then a single page for 1808.
    while (data_len) {
        // Falling back to smaller blocks can use up the descriptors even though the size test
        // above passed.
        if (i >= MAX_SKB_FRAGS) goto fail;
        while (order && ((data_len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1)) < (PAGE_SIZE << order)) --order;
        page* pg = nullptr;
        for (;;) {
            if (order) {
                pg = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, (unsigned)order);
                if (pg) break;
                --order;
                continue;
            }
            pg = alloc_page(gfp);
            break;
        }
        if (!pg) goto fail;
        unsigned long psize = PAGE_SIZE << order;
        unsigned long chunk = data_len < psize ? data_len : psize;
        skbuff_shinfo* sh = skb_shinfo(skb);
        sh->frags[i].page_ref = (unsigned long)pg;
        sh->frags[i].offset = 0;
        sh->frags[i].len = (u32)chunk;
        // Counted page by page, so that on failure kfree_skb also releases the pages allocated so
        // far.
        sh->nr_frags = (u8)++i;
        skb->true_size += (unsigned)psize;
        data_len -= chunk;
    }
    *err = 0;
    // The caller counts the fragments in len and data_len once it has put
    // the linear bytes.
    return skb;
fail:
    kfree_skb(skb);
    return nullptr;
}
