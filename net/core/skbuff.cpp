// Socket buffers: the head and data caches, allocation, clones and the
// fast-clone pair, freeing with a drop reason, copies, the locked queues
// and the diagnostic dump.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/netdevice.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uio.h>

#include "net_core.h"

// Manages packet buffers as two allocations: a head record of pointers and fields, and a data area
// that ends in a trailer. Records are counted by users and areas by data_refs in the trailer, so
// clones have their own records over one area. Allocation joins the two through skb_area_setup; a
// drop passes skb_unref and then gives up owner, data and record in that order. Copies to and from
// iterators go through skb_walk, which covers linear bytes, page fragments and nested buffers.
// skb_init creates the three caches and must run before any allocation.
static_assert(SKB_ALIGN(sizeof(skbuff)) == 192, "head record: 192 bytes with its cache-line padding");
static_assert(SKB_ALIGN(sizeof(skbuff_shinfo)) == 256, "trailer: 256 bytes with its cache-line padding");


// The position in the list is the reason's number, so a new name must go in at the same place as
// its enum value: QUEUE_PURGE stands at index 103 and MAX at 126, which makes 127 entries with the
// null at 0.
const char* const drop_reason_list[127] = {
    nullptr, "CONSUMED", "NOT_SPECIFIED", "NO_SOCKET", "SOCKET_CLOSE", "SOCKET_FILTER", "SOCKET_RCVBUFF",
    "UNIX_DISCONNECT", "UNIX_SKIP_OOB", "PKT_TOO_SMALL", "TCP_CSUM", "UDP_CSUM", "NETFILTER_DROP", "OTHERHOST",
    "IP_CSUM", "IP_INHDR", "IP_RPFILTER", "UNICAST_IN_L2_MULTICAST", "XFRM_POLICY", "IP_NOPROTO", "PROTO_MEM",
    "TCP_AUTH_HDR", "TCP_MD5NOTFOUND", "TCP_MD5UNEXPECTED", "TCP_MD5FAILURE", "TCP_AONOTFOUND",
    "TCP_AOUNEXPECTED", "TCP_AOKEYNOTFOUND", "TCP_AOFAILURE", "SOCKET_BACKLOG", "TCP_FLAGS", "TCP_ABORT_ON_DATA",
    "TCP_ZEROWINDOW", "TCP_OLD_DATA", "TCP_OVERWINDOW", "TCP_OFOMERGE", "TCP_RFC7323_PAWS",
    "TCP_RFC7323_PAWS_ACK", "TCP_RFC7323_TW_PAWS", "TCP_RFC7323_TSECR", "TCP_LISTEN_OVERFLOW",
    "TCP_OLD_SEQUENCE", "TCP_INVALID_SEQUENCE", "TCP_INVALID_END_SEQUENCE", "TCP_INVALID_ACK_SEQUENCE",
    "TCP_RESET", "TCP_INVALID_SYN", "TCP_CLOSE", "TCP_FASTOPEN", "TCP_OLD_ACK", "TCP_TOO_OLD_ACK",
    "TCP_ACK_UNSENT_DATA", "TCP_OFO_QUEUE_PRUNE", "TCP_OFO_DROP", "IP_OUTNOROUTES", "BPF_CGROUP_EGRESS",
    "IPV6DISABLED", "NEIGH_CREATEFAIL", "NEIGH_FAILED", "NEIGH_QUEUEFULL", "NEIGH_DEAD", "NEIGH_HH_FILLFAIL",
    "TC_EGRESS", "SECURITY_HOOK", "QDISC_DROP", "QDISC_BURST_DROP", "CPU_BACKLOG",
    "MACVLAN_BROADCAST_BACKLOG", "IPVLAN_MULTICAST_BACKLOG", "XDP", "TC_INGRESS", "UNHANDLED_PROTO",
    "SKB_CSUM", "SKB_GSO_SEG", "SKB_BAD_GSO", "SKB_UCOPY_FAULT", "DEV_HDR", "DEV_READY", "FULL_RING", "NOMEM",
    "HDR_TRUNC", "TAP_FILTER", "TAP_TXFILTER", "ICMP_CSUM", "INVALID_PROTO", "IP_INADDRERRORS",
    "IP_INNOROUTES", "IP_LOCAL_SOURCE", "IP_INVALID_SOURCE", "IP_LOCALNET", "IP_INVALID_DEST", "PKT_TOO_BIG",
    "DUP_FRAG", "FRAG_REASM_TIMEOUT", "FRAG_TOO_FAR", "TCP_MINTTL", "IPV6_BAD_EXTHDR",
    "IPV6_TOO_MANY_EXTHDRS", "IPV6_NDISC_FRAG", "IPV6_NDISC_HOP_LIMIT", "IPV6_NDISC_BAD_CODE",
    "IPV6_NDISC_BAD_OPTIONS", "IPV6_NDISC_NS_OTHERHOST", "QUEUE_PURGE", "TC_COOKIE_ERROR",
    "PACKET_SOCK_ERROR", "TC_CHAIN_NOTFOUND", "TC_RECLASSIFY_LOOP", "VXLAN_INVALID_HDR",
    "VXLAN_VNI_NOT_FOUND", "MAC_INVALID_SOURCE", "VXLAN_ENTRY_EXISTS", "NO_TX_TARGET", "IP_TUNNEL_ECN",
    "TUNNEL_TXINFO", "LOCAL_MAC", "ARP_PVLAN_DISABLE", "MAC_IEEE_MAC_CONTROL", "BRIDGE_INGRESS_STP_STATE",
    "CAN_RX_INVALID_FRAME", "CANFD_RX_INVALID_FRAME", "CANXL_RX_INVALID_FRAME", "PFMEMALLOC", "PSP_INPUT",
    "PSP_OUTPUT", "RECURSION_LIMIT", "MAX",
};
static_assert(SKB_DROP_REASON_QUEUE_PURGE == 103 && SKB_DROP_REASON_MAX == 126);

kmem_cache* skbuff_head_cache;

namespace {

struct drop_reason_table {
    const char* const* names;
    unsigned count;
};
// Slot 0 is the built-in list; slots 1 to 3 stay empty until a subsystem registers its own names.
drop_reason_table drop_reason_tables[4] = {{drop_reason_list, 127}, {}, {}, {}};

kmem_cache* skbuff_fclone_cache;
kmem_cache* skbuff_small_head;

// Valid only for a record with pair_state 1 (first of the pair) or 2 (second). A record with state
// 0 does not lie inside a pair, so the computed address would be meaningless.
skbuff_fclone_pair* pair_of(skbuff* skb) {
    return skb->pair_state == 1 ? container_of(skb, skbuff_fclone_pair, first)
                                : container_of(skb, skbuff_fclone_pair, second);
}

}  // namespace

// Returns a record to the cache it came from. The two records of a pair share one allocation,
// which goes back as a whole when pair_refs shows that the other half is no longer in use.
void skb_free_head_record(skbuff* skb) {
    switch (skb->pair_state) {
    case 0:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case 1: {
        skbuff_fclone_pair* pair = pair_of(skb);
        // A count of 1 read by the first record means the second is not in use, and only the first
        // can hand it out, so the atomic subtraction can be skipped.
        if (atomic_read(&pair->pair_refs) == 1 || atomic_fetch_sub(1, &pair->pair_refs) == 1)
            kmem_cache_free(skbuff_fclone_cache, pair);
        return;
    }
    default: {
        skbuff_fclone_pair* pair = pair_of(skb);
        if (atomic_fetch_sub(1, &pair->pair_refs) == 1) kmem_cache_free(skbuff_fclone_cache, pair);
        return;
    }
    }
}

// The last holder of a head record goes on to the release.
bool skb_unref(skbuff* skb) {
    // A sole holder has nobody to race with, so the atomic write is saved and users stays at 1.
    if (atomic_read(&skb->users) == 1) return true;
    return atomic_fetch_sub(1, &skb->users) == 1;
}

// The record goes last because the two steps before it still read its fields. The caller must hold
// the last reference, as skb_unref reports it.
void skb_release_all(skbuff* skb, drop_reason reason) {
    skb_release_owner(skb);
    skb_release_data(skb, reason);
    skb_free_head_record(skb);
}

void skb_release_and_free(skbuff* skb) { skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED); }

// Gives up this holder's share of the data area.
void skb_release_data(skbuff* skb, drop_reason reason) {
    // A record without a data area has nothing to give up.
    if (!skb->head) return;
    skbuff_shinfo* sh = skb_shinfo(skb);
    // While shared_data is clear no clone was ever made from this record, so the count need not be
    // touched.
    if (skb->shared_data) {
        // A payload-only holder counts twice in data_refs, once as 1 and once as 65536, and gives
        // both back in one step. An ordinary holder gives back 1: with a count of 2, 2 - 1 leaves
        // 1 and the area stays for the other holder.
        int drop = skb->payload_only ? 65537 : 1;
        if (atomic_fetch_sub(drop, &sh->data_refs) - drop != 0) {
            skb->pool_pages = 0;
            return;
        }
    }
    // Read before skb_zcopy_release gets the buffer, so the choice below rests on the flags as
    // they stood on entry. With managed references the fragment pages are not put here.
    bool managed = sh->flags & SKB_SH_MANAGED_REFS;
    skb_zcopy_release(skb, true);
    if (!managed) {
        for (int i = 0; i < sh->nr_frags; ++i) {
            unsigned long ref = sh->frags[i].page_ref;
            // The low bit marks a reference that is not a plain page pointer, so it must not be
            // passed to folio_put.
            if (!(ref & 1)) folio_put(page_folio((page*)ref));
        }
    }
    sh->flags &= ~SKB_SH_ZEROCOPY_MASK;
    // Nested buffers lose the reference held by this area and are reported with the same reason.
    if (sh->fraglist) kfree_skb_list_reason(sh->fraglist, reason);
    skb_area_free(skb);
    skb->pool_pages = 0;
}


// Sets a fresh head record up around an area of `size` bytes.
void skb_area_setup(skbuff* skb, u8* data, unsigned int size) {
    // size covers the trailer as well. For an area of 576 bytes, end lies 320 bytes in and the
    // 256-byte trailer fills the rest; true_size adds the aligned head record on top.
    skb->true_size = size + SKB_HEAD_ALIGNED;
    atomic_set(&skb->users, 1);
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size - SKB_TRAILER_ALIGNED;
    // 0xffff stands for an offset that is not set; skb_dump_state prints it as -1.
    skb->mac_offset = skb->trans_offset = 0xffff;
    skb->alloc_cpu = 0;
    skbuff_shinfo* sh = skb_shinfo(skb);
    // Clears only the fields in front of the fragment array. Its entries keep old bytes, which is
    // harmless to readers that stop at nr_frags, now 0.
    memset(sh, 0, offsetof(skbuff_shinfo, frags));
    atomic_set(&sh->data_refs, 1);
}

// On entry *size is the room wanted for data; on success it becomes the whole area with its
// trailer, the value skb_area_setup expects. On failure it is left unchanged and null is returned.
void* skb_area_alloc(unsigned int* size, gfp_t gfp) {
    unsigned int total = SKB_ALIGN(*size) + SKB_TRAILER_ALIGNED;
    // 320 bytes of data plus the 256-byte trailer make exactly 576 and still fit the small cache;
    // anything larger, or a reclaimable request, goes to kmalloc.
    if (total <= SKB_SMALL_HEAD_SIZE && !(gfp & __GFP_RECLAIMABLE)) {
        void* p = kmem_cache_alloc(skbuff_small_head, (gfp & ~__GFP_ZERO) | __GFP_NOWARN);
        if (p) *size = SKB_SMALL_HEAD_SIZE;
        return p;
    }
    // Rounding up to the size class first lets the buffer use the slack that kmalloc would hand
    // out anyway.
    size_t cls = kmalloc_size_roundup(total);
    void* p = kmalloc(cls, (gfp & ~__GFP_ZERO) | __GFP_NOWARN);
    if (p) *size = (unsigned int)cls;
    return p;
}

// The origin of the area is not stored as such: it is worked out from head_is_frag and from the
// distance between head and end. Code that replaces the area must therefore keep all three
// consistent, or the memory goes back to the wrong allocator.
void skb_area_free(skbuff* skb) {
    if (skb->head_is_frag)
        folio_put(virt_to_folio(skb->head));
    else if (skb->end + SKB_TRAILER_ALIGNED - skb->head == SKB_SMALL_HEAD_SIZE)  // no size class is 576
        kmem_cache_free(skbuff_small_head, skb->head);
    else
        kfree(skb->head);
}


// Slot 0 belongs to the built-in list and the table has four slots, so only 1 to 3 are accepted.
// The names are not copied and must stay valid until they are unregistered.
bool drop_reasons_register_subsys(unsigned subsys, const char* const* names, unsigned count) {
    if (subsys == 0 || subsys >= 4) {
        WARN(1, "invalid subsystem %d\n", (int)subsys);
        return false;
    }
    WRITE_ONCE(drop_reason_tables[subsys].count, count);
    WRITE_ONCE(drop_reason_tables[subsys].names, names);
    return true;
}

void drop_reasons_unregister_subsys(unsigned subsys) {
    if (subsys == 0 || subsys >= 4) {
        WARN(1, "invalid subsystem %d\n", (int)subsys);
        return;
    }
    WRITE_ONCE(drop_reason_tables[subsys].names, nullptr);
    WRITE_ONCE(drop_reason_tables[subsys].count, 0u);
    // Waits for RCU readers that may still have picked up the old names pointer; after the return
    // the caller can let the names go.
    synchronize_rcu();
}

// Reports a put or push that does not fit and never returns. head and data are printed as
// addresses, tail and end as distances from head.
void skb_room_panic(skbuff* skb, unsigned int size, void* addr, const char* what) {
    pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", what, addr,
             (int)skb->len, (int)size, skb->head, skb->data, (unsigned long)(skb->tail - skb->head),
             (unsigned long)(skb->end - skb->head), skb->dev ? "<dev>" : "<NULL>");
    BUG();
    __builtin_unreachable();
}

// Returns a buffer with one user and at least size bytes of data room, or null with nothing left
// allocated. The room may be larger than asked, since skb_area_alloc hands back a whole size
// class.
skbuff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int node) {
    kmem_cache* cache = (flags & SKB_ALLOC_FAST_CLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    skbuff* skb = nullptr;
    // The per-CPU stock holds plain head records only, so fast-clone requests and requests for
    // another node bypass it.
    if (!(flags & SKB_ALLOC_FAST_CLONE) && (node == -1 || node == 0)) {
        if (flags & SKB_ALLOC_NAPI_CACHE) {
            // Bottom halves stay off while the stock is used, so a softirq on this CPU cannot
            // change it halfway.
            bh_guard g;
            skb = napi_head_cache_get(true);
        } else if (!in_hardirq() && !irqs_disabled()) {
            bh_guard g;
            skb = napi_head_cache_get(false);
        }
    }
    if (!skb) skb = (skbuff*)kmem_cache_alloc(cache, (gfp & ~(__GFP_ZERO | __GFP_DMA)));
    else cache = skbuff_head_cache;
    if (!skb) return nullptr;
    // Clears the fields in front of tail; those from tail on that matter are filled in by
    // skb_area_setup.
    memset(skb, 0, offsetof(skbuff, tail));
    unsigned int area = size;
    u8* data = (u8*)skb_area_alloc(&area, gfp);
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    skb_area_setup(skb, data, area);
    if (flags & SKB_ALLOC_FAST_CLONE) {
        skb->pair_state = 1;
        // One reference: only the first record is in use, and skb_clone may hand out the second.
        atomic_set(&pair_of(skb)->pair_refs, 1);
    }
    return skb;
}

// Wraps memory the caller already has. area_size is the full length including room for the
// trailer, and a nonzero value marks the memory as a page fragment. Zero means slab memory, whose
// length is asked from ksize. If no head record can be had, null is returned and data still
// belongs to the caller.
skbuff* build_skb(void* data, unsigned int area_size) {
    skbuff* skb = (skbuff*)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC | __GFP_NOWARN);
    if (!skb) return nullptr;
    memset(skb, 0, offsetof(skbuff, tail));
    unsigned int size = area_size;
    if (!size) {
        WARN_ONCE(1, "Use slab_build_skb() instead");
        size = (unsigned int)ksize(data);
    }
    skb_area_setup(skb, (u8*)data, size);
    if (area_size) skb->head_is_frag = 1;
    return skb;
}

void skb_release_owner(skbuff* skb) {
    skb_dst_drop(skb);
    skb_orphan(skb);
}

void skb_orphan(skbuff* skb) {
    if (skb->release_hook) {
        WARN_ON(in_hardirq());
        // Runs before sk is cleared, so the hook still finds the socket in the buffer.
        skb->release_hook(skb);
        skb->release_hook = nullptr;
    }
    skb->sk = nullptr;
}

// Accepts null, and drops one reference; the buffer is released only if that was the last one.
void sk_skb_reason_drop(struct sock*, skbuff* skb, drop_reason reason) {
    if (!skb || !skb_unref(skb)) return;
    skb_release_all(skb, reason);
}

void kfree_skb_list_reason(skbuff* list, drop_reason reason) {
    while (list) {
        // Read first, because the drop may free the record that holds the link.
        skbuff* next = list->next;
        sk_skb_reason_drop(nullptr, list, reason);
        list = next;
    }
}

namespace {

// Makes n (a head record with its pair state set) a clone of skb.
skbuff* skb_clone_into(skbuff* n, skbuff* skb) {
    // The copy below overwrites pair_state with that of skb. Without saving it, the record would
    // later be freed to the wrong cache.
    u8 state = n->pair_state;
    // Everything up to the users count, then the clone's own bits.
    memcpy((void*)n, skb, offsetof(skbuff, users));
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    n->pair_state = state;
    // A payload-only source has no header of its own to describe, so the clone records the present
    // headroom instead.
    n->clone_header_len = skb->payload_only ? (u16)skb_headroom(skb) : skb->clone_header_len;
    n->shared_data = 1;
    n->payload_only = 0;
    n->seen_by_peek = 0;
    n->release_hook = nullptr;
    // A counted destination gets a reference of its own.
    if (n->dst_ref && !(n->dst_ref & SKB_DST_NOREF)) dst_hold_ref(skb_dst(n));
    atomic_set(&n->users, 1);
    // The clone holds the area as an ordinary holder, counted once. shared_data is set on both
    // records, since either may be released first and both must then go through the count.
    atomic_fetch_add(1, &skb_shinfo(skb)->data_refs);
    skb->shared_data = 1;
    return n;
}

}  // namespace

skbuff* skb_clone(skbuff* skb, gfp_t gfp) {
    // Done before anything is allocated, so a failure here leaves nothing to undo.
    if (skb_orphan_user_frags(skb, gfp)) return nullptr;
    skbuff* n;
    // The second record is free only while pair_refs is 1. After its release the count falls from
    // 2 to 1 and it can be used again. A buffer that is itself a second record has state 2 and
    // takes its clones from the head cache.
    if (skb->pair_state == 1 && atomic_read(&pair_of(skb)->pair_refs) == 1) {
        skbuff_fclone_pair* pair = pair_of(skb);
        n = &pair->second;
        atomic_set(&pair->pair_refs, 2);
        n->pair_state = 2;
    } else {
        n = (skbuff*)kmem_cache_alloc(skbuff_head_cache, gfp & ~__GFP_ZERO);
        if (!n) return nullptr;
        n->pair_state = 0;
    }
    return skb_clone_into(n, skb);
}

// Turns the existing record dst into a clone of src. What dst held is released first, because the
// copy overwrites its pointers. dst keeps its own pair state, and its users count is set to 1, so
// nobody else may hold it.
void skb_become_clone(skbuff* dst, skbuff* src) {
    skb_release_owner(dst);
    skb_release_data(dst, SKB_CONSUMED);
    skb_clone_into(dst, src);
}

// Makes a private linear copy: headroom, linear bytes, fragments and nested buffers end up in one
// area. With 64 bytes of headroom and a length of 1000, 1064 bytes are copied starting at offset
// -64.
skbuff* skb_copy(const skbuff* skb, gfp_t gfp) {
    unsigned int headroom = skb_headroom(skb);
    skbuff* n = __alloc_skb(headroom + skb->len, gfp, 0, -1);
    if (!n) return nullptr;
    skb_reserve_head(n, headroom);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, -(int)headroom, n->head, (int)(headroom + skb->len))) BUG();
    n->dev = skb->dev;
    n->timestamp = skb->timestamp;
    memcpy(n->control_block, skb->control_block, sizeof(n->control_block));
    n->tx_queue = skb->tx_queue;
    // Copies the block of fields between tx_queue and tail at once, so a field placed there is
    // carried over without further code. The flags that describe the source's memory come along
    // too and are reset below.
    memcpy(&n->tx_queue + 1, &skb->tx_queue + 1, (size_t)((u8*)&n->tail - (u8*)(&n->tx_queue + 1)));
    // The copy owns its data alone.
    n->shared_data = n->payload_only = n->pair_state = 0;
    // The new area came from skb_area_alloc, so the source's mark must not send it down the page
    // path in skb_area_free.
    n->head_is_frag = 0;
    n->data_len = 0;
    n->len = skb->len;
    n->mac_len = skb->mac_len;
    return n;
}

namespace {

// Hands len bytes of the packet from offset to fn piece by piece: the
// linear part, the page fragments, then the fragment list; 0, or -EFAULT
// when the range lies outside the packet, a fragment cannot be read or fn
// refuses a piece.
template <typename Fn> int skb_walk(const skbuff* skb, int offset, int len, Fn& fn) {
    // Subtracting len instead of adding it to offset keeps a large offset from overflowing the
    // comparison.
    if (offset < 0 || offset > (int)skb->len - len) return -EFAULT;
    int start = (int)skb_headlen(skb);
    // start is where the current part begins in the packet. With 100 linear bytes and a 200-byte
    // fragment, offset 50 and length 100 give 50 bytes from the linear part, then 50 from the
    // start of the fragment.
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len) copy = len;
        if (!fn(skb->data + offset, copy)) return -EFAULT;
        if ((len -= copy) == 0) return 0;
        offset += copy;
    }
    const skbuff_shinfo* sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; ++i) {
        const skbuff_frag* f = &sh->frags[i];
        int end = start + (int)f->len;
        if ((copy = end - offset) > 0) {
            if (f->page_ref & 1) return -EFAULT;
            if (copy > len) copy = len;
            if (!fn((const u8*)page_address((page*)f->page_ref) + f->offset + (offset - start), copy)) return -EFAULT;
            if ((len -= copy) == 0) return 0;
            offset += copy;
        }
        start = end;
    }
    for (skbuff* l = sh->fraglist; l; l = l->next) {
        int end = start + (int)l->len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            // The nested buffer is walked with an offset counted from its own start, and it may
            // have fragments and a list of its own.
            if (skb_walk(l, offset - start, copy, fn)) return -EFAULT;
            if ((len -= copy) == 0) return 0;
            offset += copy;
        }
        start = end;
    }
    // Bytes left over mean that the parts together were shorter than the packet's length claimed.
    return len ? -EFAULT : 0;
}

}  // namespace

int skb_copy_bits(const skbuff* skb, int offset, void* to, int len) {
    u8* out = (u8*)to;
    // The head room may be copied too (negative offsets).
    if (offset < 0) {
        // Offset -10 with length 30 takes 10 bytes from the headroom here and leaves 20 for the
        // walk from offset 0. If the length is shorter than the headroom part, the copy ends here.
        int head = -offset < len ? -offset : len;
        if ((unsigned)-offset > skb_headroom(skb)) return -EFAULT;
        memcpy(out, skb->data + offset, (size_t)head);
        out += head;
        len -= head;
        offset = 0;
        if (!len) return 0;
    }
    auto put = [&](const u8* p, int n) {
        memcpy(out, p, (size_t)n);
        out += n;
        return true;
    };
    return skb_walk(skb, offset, len, put);
}

// A copy cut short only because the iterator is full succeeds; any other
// short copy moves the iterator back and fails.
int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len) {
    size_t start = iov_iter_count(to);
    bool full = false;
    auto put = [&](const u8* p, int n) {
        // Once the iterator is full, later pieces are accepted without being copied, so the walk
        // ends with success.
        if (full) return true;
        size_t room = iov_iter_count(to);
        size_t c = copy_to_iter(p, (size_t)n, to);
        if (c == (size_t)n) return true;
        // A short copy that used up all the room means a full iterator; one that stopped earlier
        // means a fault. With room for 30 bytes and a piece of 50, copying 30 counts as full,
        // copying 20 as failure.
        full = c == room;
        return full;
    };
    int err = skb_walk(skb, offset, len, put);
    if (err) iov_iter_revert(to, start - iov_iter_count(to));
    return err;
}

size_t iter_copy_and_sum(const void* addr, size_t bytes, csum_position* sum, iov_iter* i) {
    size_t c = copy_to_iter(addr, bytes, i);
    // Only the bytes that were copied are summed. pos tells csum_block_add where the block begins,
    // because a block at an odd position has its bytes swapped in the 16-bit sum.
    sum->csum = csum_block_add(sum->csum, csum_partial(addr, (int)c, 0), sum->pos);
    sum->pos += (int)c;
    return c;
}

int skb_copy_datagram_verify_csum(skbuff* skb, int hlen, msghdr* msg) {
    int chunk = (int)skb->len - hlen;
    if (!chunk) return 0;
    iov_iter* to = &msg->msg_iter;
    // If the caller's buffer cannot take all the data, a sum made during the copy would miss the
    // rest, so the whole packet is verified first and copied afterwards.
    if ((int)iov_iter_count(to) < chunk) {
        if (__skb_checksum_complete(skb)) return -EINVAL;
        return skb_copy_datagram_iter(skb, hlen, to, chunk) ? -EFAULT : 0;
    }
    size_t start = iov_iter_count(to);
    // The sum starts with the hlen header bytes, which are not copied out, and continues from
    // position hlen.
    csum_position sum = {skb_checksum(skb, 0, hlen, skb->csum), hlen};
    auto put = [&](const u8* p, int n) { return iter_copy_and_sum(p, (size_t)n, &sum, to) == (size_t)n; };
    if (skb_walk(skb, hlen, chunk, put)) {
        iov_iter_revert(to, start - iov_iter_count(to));
        return -EFAULT;
    }
    // A correct packet folds to zero. The data has already reached the caller's buffer, so on a
    // mismatch the iterator is moved back and -EINVAL tells it apart from a copy fault.
    if (csum_fold(sum.csum)) {
        iov_iter_revert(to, start - iov_iter_count(to));
        return -EINVAL;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(skb->dev, skb);
    return 0;
}

// Fills existing room in the buffer and does not extend it. On failure the iterator is moved back,
// but bytes already written into the packet stay there.
int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len) {
    // The same walk as the copy out: the linear part, then the fragments'
    // pages; the bytes are the caller's own buffer's.
    size_t start = iov_iter_count(from);
    auto get = [&](const u8* p, int n) { return copy_from_iter(const_cast<u8*>(p), (size_t)n, from) == (size_t)n; };
    int err = skb_walk(skb, offset, len, get);
    if (err) iov_iter_revert(from, start - iov_iter_count(from));
    return err;
}

// Moves a linear, unshared buffer into a smaller area and keeps headroom and data. Any nonzero
// return leaves the buffer as it was.
int skb_shrink_area(skbuff* skb, gfp_t gfp) {
    if (skb->data_len || skb_cloned(skb)) return -ENOMEM;
    unsigned int headroom = skb_headroom(skb), len = skb->len;
    unsigned int area = headroom + len;
    u8* data = (u8*)skb_area_alloc(&area, gfp);
    if (!data) return -ENOMEM;
    // Compares whole areas, trailers included. With 64 bytes of headroom and 200 of data the new
    // area is 576 bytes, worth the move from 2048 but not from 576.
    if (area >= (unsigned int)(skb->end - skb->head) + SKB_TRAILER_ALIGNED) {
        // No smaller size class: keep the buffer as it is.
        if (area == SKB_SMALL_HEAD_SIZE) kmem_cache_free(skbuff_small_head, data);
        else kfree(data);
        return -ENOMEM;
    }
    // The trailer is saved before the old area is freed, and put back after skb_area_setup has
    // cleared the new one.
    skbuff_shinfo old = *skb_shinfo(skb);
    memcpy(data, skb->head, headroom + len);
    // skb_area_setup resets the transport and mac offsets. As the headroom does not change, the
    // saved values fit the new area.
    u16 net = skb->net_offset, trans = skb->trans_offset, mac = skb->mac_offset;
    skb_area_free(skb);
    unsigned int old_true = skb->true_size;
    skb_area_setup(skb, data, area);
    atomic_set(&skb->users, 1);
    *skb_shinfo(skb) = old;
    // The restored trailer brought the old count with it; the new area has exactly one holder.
    atomic_set(&skb_shinfo(skb)->data_refs, 1);
    skb->head_is_frag = 0;
    skb->shared_data = 0;
    skb->data = data + headroom;
    skb->tail = skb->data + len;
    skb->net_offset = net;
    skb->trans_offset = trans;
    skb->mac_offset = mac;
    (void)old_true;
    return 0;
}

// Clears the state tied to the previous path of the packet. The mark goes only when the packet
// changes namespace, and so does the time stamp, unless stamp_kind is set.
void skb_scrub_packet(skbuff* skb, bool cross_ns) {
    skb->iif = 0;
    skb->pkttype = 0;
    skb->ignore_dont_frag = 0;
    skb_dst_drop(skb);
    if (!cross_ns) return;
    skb->mark = 0;
    if (!skb->stamp_kind) skb->timestamp = 0;
}

void skb_dump_state(const char* level, const skbuff* skb, bool full) {
    // A short dump is limited to 272 bytes of packet data. show is the remaining budget: with 100
    // linear bytes out of 1000, 172 are left for the fragments.
    unsigned int show = full ? skb->len : (skb->len < 272 ? skb->len : 272);
    const skbuff_shinfo* sh = skb_shinfo(skb);
    int mac = skb->mac_offset == 0xffff ? -1 : skb->mac_offset;
    int net = skb->net_offset, trans = skb->trans_offset == 0xffff ? -1 : skb->trans_offset;
    printk("%sskb len=%u data_len=%u headroom=%u headlen=%u tailroom=%u\nend-tail=%u mac=(%d,%d) mac_len=%u "
           "net=(%d,%d) trans=%d\nshinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x start=%u offset=%u ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\npriority=0x%x mark=0x%x alloc_cpu=%u "
           "vlan_all=0x%x\nencapsulation=%d inner(proto=0x%04x, mac=%u, net=%u, trans=%u)\n",
           level, skb->len, skb->data_len, skb_headroom(skb), skb_headlen(skb), skb_tailroom(skb),
           (unsigned)(skb->end - skb->tail), mac, mac < 0 ? -1 : net - mac, skb->mac_len, net,
           trans < 0 ? -1 : trans - net, trans, sh->txflags, sh->nr_frags, sh->gso_size, sh->gso_type,
           sh->gso_segs, skb->csum, skb->csum_start, skb->csum_offset, skb->ip_summed, skb->csum_complete_sw,
           skb->csum_valid, skb->csum_level, skb->hash, skb->hash_sw, skb->hash_l4, skb->proto, skb->pkttype,
           (int)skb->iif, skb->priority, skb->mark, skb->alloc_cpu, skb->vlan_all, skb->encapsulation,
           skb->inner_proto, skb->inner_mac_offset, skb->inner_net_offset, skb->inner_trans_offset);
    if (skb->dev) printk("%sdev name=%s feat=%pNF\n", level, skb->dev->name, &skb->dev->features);
    if (skb->sk) printk("%ssk family=%hu type=%u proto=%u\n", level, skb->sk->sk_family, skb->sk->sk_type,
                        skb->sk->sk_protocol);
    if (full && skb_headroom(skb))
        print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, skb_headroom(skb), false);
    unsigned int lin = skb_headlen(skb) < show ? skb_headlen(skb) : show;
    if (lin) print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, lin, false);
    show -= lin;
    if (full && skb_tailroom(skb))
        print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->tail, skb_tailroom(skb), false);
    for (int i = 0; i < sh->nr_frags && show; ++i) {
        const skbuff_frag* f = &sh->frags[i];
        if (f->page_ref & 1) {
            printk("%sskb frag %d: not readable\n", level, i);
            // An unreadable fragment prints no bytes and uses none of the budget.
            continue;
        }
        unsigned int n = f->len < show ? f->len : show;
        print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1,
                       (u8*)page_address((page*)f->page_ref) + f->offset, n, false);
        show -= n;
    }
    if (full && sh->fraglist) {
        printk("%sskb fraglist:\n", level);
        for (skbuff* l = sh->fraglist; l; l = l->next) skb_dump_state(level, l, true);
    }
}

// ---- queues ----

void __skb_queue_tail(skbuff_queue* q, skbuff* skb) {
    skbuff* last = q->prev;
    // The queue head takes part in the ring as if it were a buffer, which relies on next and prev
    // lying at the same offsets in both types. The functions with two underscores take no lock;
    // the caller must keep others out.
    skb->next = (skbuff*)q;
    skb->prev = last;
    last->next = skb;
    q->prev = skb;
    q->qlen++;
}

void __skb_unlink(skbuff* skb, skbuff_queue* q) {
    q->qlen--;
    skbuff* next = skb->next;
    skbuff* prev = skb->prev;
    // Both links are cleared so that the buffer no longer points into the queue; the neighbours
    // were read before.
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}

skbuff* __skb_dequeue(skbuff_queue* q) {
    skbuff* skb = skb_peek(q);
    if (skb) __skb_unlink(skb, q);
    return skb;
}

void skb_queue_tail(skbuff_queue* q, skbuff* skb) {
    spinlock_irqsave_guard g(&q->lock);
    __skb_queue_tail(q, skb);
}

void skb_queue_head(skbuff_queue* q, skbuff* skb) {
    spinlock_irqsave_guard g(&q->lock);
    skbuff* first = q->next;
    skb->prev = (skbuff*)q;
    skb->next = first;
    first->prev = skb;
    q->next = skb;
    q->qlen++;
}

skbuff* skb_dequeue(skbuff_queue* q) {
    spinlock_irqsave_guard g(&q->lock);
    return __skb_dequeue(q);
}

void skb_unlink(skbuff* skb, skbuff_queue* q) {
    spinlock_irqsave_guard g(&q->lock);
    __skb_unlink(skb, q);
}

// Takes the whole list off under the lock and frees it after the lock is dropped, so release hooks
// do not run with the lock held and interrupts off.
void skb_queue_purge_reason(skbuff_queue* q, drop_reason reason) {
    skbuff* list = nullptr;
    {
        spinlock_irqsave_guard g(&q->lock);
        if (skb_queue_empty(q)) return;
        // Cuts the ring open at its last buffer, since kfree_skb_list_reason walks until null and
        // would otherwise run into the queue head.
        q->prev->next = nullptr;
        list = q->next;
        q->next = q->prev = (skbuff*)q;
        q->qlen = 0;
    }
    kfree_skb_list_reason(list, reason);
}

void skb_init() {
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 32, SLAB_HWCACHE_ALIGN, nullptr);
    skbuff_fclone_cache =
        kmem_cache_create("skbuff_fclone_cache", sizeof(skbuff_fclone_pair), 32, SLAB_HWCACHE_ALIGN, nullptr);
    skbuff_small_head = kmem_cache_create("skbuff_small_head", SKB_SMALL_HEAD_SIZE, 32, SLAB_HWCACHE_ALIGN, nullptr);
    // Without these caches no buffer could ever be allocated, so start-up stops here.
    if (!skbuff_head_cache || !skbuff_fclone_cache || !skbuff_small_head) panic("skbuff: cannot create caches\n");
}
