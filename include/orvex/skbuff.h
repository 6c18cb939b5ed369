// Socket buffers: one packet each, a head record over a data area whose
// linear bytes lie between data and tail, with the shared-information
// trailer at end; page fragments and a fragment list hold the rest.
#pragma once

#include <orvex/atomic.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct net_device;
struct napi_context;
struct rb_tree_node;
struct rb_tree_root;
struct sock;
struct page;
struct iov_iter;

// Why a buffer was freed; the index into drop_reason_list.
enum drop_reason : int {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
    SKB_DROP_REASON_NOT_SPECIFIED = 2,
    SKB_DROP_REASON_NO_SOCKET = 3,
    SKB_DROP_REASON_SOCKET_CLOSE = 4,
    SKB_DROP_REASON_SOCKET_FILTER = 5,
    SKB_DROP_REASON_SOCKET_RCVBUFF = 6,
    SKB_DROP_REASON_PKT_TOO_SMALL = 9,
    SKB_DROP_REASON_UDP_CSUM = 11,
    SKB_DROP_REASON_OTHERHOST = 13,
    SKB_DROP_REASON_IP_CSUM = 14,
    SKB_DROP_REASON_IP_INHDR = 15,
    SKB_DROP_REASON_IP_RPFILTER = 16,
    SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST = 17,
    SKB_DROP_REASON_IP_NOPROTO = 19,
    SKB_DROP_REASON_PROTO_MEM = 20,
    SKB_DROP_REASON_SOCKET_BACKLOG = 29,
    SKB_DROP_REASON_TCP_FLAGS = 30,
    SKB_DROP_REASON_TCP_ZEROWINDOW = 32,
    SKB_DROP_REASON_TCP_OLD_DATA = 33,
    SKB_DROP_REASON_TCP_OVERWINDOW = 34,
    SKB_DROP_REASON_TCP_OFOMERGE = 35,
    SKB_DROP_REASON_TCP_RFC7323_PAWS = 36,
    SKB_DROP_REASON_TCP_RFC7323_PAWS_ACK = 37,
    SKB_DROP_REASON_TCP_OLD_SEQUENCE = 41,
    SKB_DROP_REASON_TCP_INVALID_SEQUENCE = 42,
    SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE = 43,
    SKB_DROP_REASON_TCP_RESET = 45,
    SKB_DROP_REASON_TCP_INVALID_SYN = 46,
    SKB_DROP_REASON_TCP_CLOSE = 47,
    SKB_DROP_REASON_TCP_OLD_ACK = 49,
    SKB_DROP_REASON_TCP_TOO_OLD_ACK = 50,
    SKB_DROP_REASON_TCP_ACK_UNSENT_DATA = 51,
    SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE = 52,
    SKB_DROP_REASON_TCP_OFO_DROP = 53,
    SKB_DROP_REASON_NEIGH_FAILED = 58,
    SKB_DROP_REASON_NEIGH_QUEUEFULL = 59,
    SKB_DROP_REASON_NEIGH_DEAD = 60,
    SKB_DROP_REASON_NEIGH_HH_FILLFAIL = 61,
    SKB_DROP_REASON_QDISC_DROP = 64,
    SKB_DROP_REASON_QDISC_BURST_DROP = 65,
    SKB_DROP_REASON_CPU_BACKLOG = 66,
    SKB_DROP_REASON_XDP = 69,
    SKB_DROP_REASON_UNHANDLED_PROTO = 71,
    SKB_DROP_REASON_SKB_CSUM = 72,
    SKB_DROP_REASON_SKB_GSO_SEG = 73,
    SKB_DROP_REASON_SKB_BAD_GSO = 74,
    SKB_DROP_REASON_DEV_READY = 77,
    SKB_DROP_REASON_IP_OUTNOROUTES = 54,
    SKB_DROP_REASON_NEIGH_CREATEFAIL = 57,
    SKB_DROP_REASON_NOMEM = 79,
    SKB_DROP_REASON_IPV6DISABLED = 56,
    SKB_DROP_REASON_HDR_TRUNC = 80,
    SKB_DROP_REASON_ICMP_CSUM = 83,
    SKB_DROP_REASON_IP_INADDRERRORS = 85,
    SKB_DROP_REASON_IP_INNOROUTES = 86,
    SKB_DROP_REASON_PKT_TOO_BIG = 91,
    SKB_DROP_REASON_IPV6_BAD_EXTHDR = 96,
    SKB_DROP_REASON_IPV6_TOO_MANY_EXTHDRS = 97,
    SKB_DROP_REASON_IPV6_NDISC_FRAG = 98,
    SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT = 99,
    SKB_DROP_REASON_IPV6_NDISC_BAD_CODE = 100,
    SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS = 101,
    SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST = 102,
    SKB_DROP_REASON_INVALID_PROTO = 84,
    SKB_DROP_REASON_IP_LOCAL_SOURCE = 87,
    SKB_DROP_REASON_IP_INVALID_SOURCE = 88,
    SKB_DROP_REASON_IP_LOCALNET = 89,
    SKB_DROP_REASON_IP_INVALID_DEST = 90,
    SKB_DROP_REASON_QUEUE_PURGE = 103,
    SKB_DROP_REASON_PFMEMALLOC = 121,
    SKB_DROP_REASON_RECURSION_LIMIT = 125,
    SKB_DROP_REASON_MAX = 126,
};
extern const char* const drop_reason_list[127];
bool drop_reasons_register_subsys(unsigned subsys, const char* const* names, unsigned count);
void drop_reasons_unregister_subsys(unsigned subsys);

#define MAX_SKB_FRAGS 17
#define SKB_ALIGN(x) (((x) + 31u) & ~31u)

struct skbuff_frag {
    unsigned long page_ref;  // bit 0: device memory without a page
    u32 len;
    u32 offset;
};

struct skbuff;

struct skbuff_shinfo {
    u8 flags;
    u8 meta_size;
    u8 nr_frags;
    u8 txflags;
    u16 gso_size;
    u16 gso_segs;
    skbuff* fraglist;
    u64 hw_stamp;
    u32 gso_type;
    u32 stamp_key;
    atomic_t data_refs;  // low half: whole-area holders, high half: payload-only holders
    u32 xdp_frag_bytes;
    void* zc_record;
    skbuff_frag frags[MAX_SKB_FRAGS];
};

// Trailer flags.
#define SKB_SH_ZEROCOPY 0x01u        // a zero-copy record is attached
#define SKB_SH_SHARED_FRAG 0x02u     // fragment pages may be written by others
#define SKB_SH_PURE_ZEROCOPY 0x04u   // every payload byte lies in user pages
#define SKB_SH_KEEP_ON_ORPHAN 0x08u  // user fragments stay when the buffer is orphaned
#define SKB_SH_MANAGED_REFS 0x10u    // the record manages the fragments' page references
#define SKB_SH_ZEROCOPY_MASK 0x1fu

// A zero-copy completion record, shared by every buffer of one send (or a
// run of sends); the user's pages stay untouched until the last goes.
struct zc_record_base;
struct zc_record_ops {
    void (*complete)(skbuff* skb, zc_record_base* rec, bool success);
    int (*link)(skbuff* skb, zc_record_base* rec);  // optional
};
struct zc_record_base {
    const zc_record_ops* ops;
    atomic_t refs;
    u8 flags;
};

// Segmentation kinds (gso_type).
#define SKB_GSO_TCPV4 0x1u
#define SKB_GSO_TCPV6 0x10u
#define SKB_GSO_UDP_L4 0x20000u

// ip_summed
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

struct skbuff {
    skbuff* next;
    skbuff* prev;
    net_device* dev;
    struct sock* sk;
    u64 timestamp;
    char control_block[48] __attribute__((aligned(8)));  // the control block of the layer holding the buffer
    unsigned long dst_ref;
    void (*release_hook)(skbuff* skb);
    unsigned int len;       // bytes of data, paged data included
    unsigned int data_len;  // bytes outside the linear part
    u16 mac_len;
    u16 clone_header_len;
    u16 tx_queue;
    u8 shared_data : 1, payload_only : 1, pair_state : 2, seen_by_peek : 1, head_is_frag : 1, from_reserves : 1,
        pool_pages : 1;
    // The header group: copied as one block by header copies.
    u8 pkttype : 3, ignore_dont_frag : 1, confirm_neigh : 1, ip_summed : 2, reorder_ok : 1;
    u8 stamp_kind : 2, remote_csum : 1, csum_complete_sw : 1, csum_level : 2, inner_is_ipproto : 1, hash_l4 : 1;
    u8 hash_sw : 1, ack_status_valid : 1, ack_status : 1, skip_fcs : 1, encapsulation : 1, encap_csum : 1,
        csum_valid : 1, spare_bit : 1;
    u8 nd_node_type : 2, was_redirected : 1, gro_slow_path : 1, frags_unreadable : 1, spare_bits : 3;
    u16 alloc_cpu;
    u16 spare16;
    union {
        u32 csum;
        struct {
            u16 csum_start;
            u16 csum_offset;
        };
    };
    u32 priority;
    u32 iif;
    u32 hash;
    u32 vlan_all;
    u32 busy_poll_id;
    u32 mark;
    u16 inner_proto;
    u16 inner_trans_offset;
    u16 inner_net_offset;
    u16 inner_mac_offset;
    u16 proto;
    u16 trans_offset;
    u16 net_offset;
    u16 mac_offset;
    // Set by every constructor.
    u8* tail;
    u8* end;
    u8* head;
    u8* data;
    unsigned int true_size;
    atomic_t users;
};

struct skbuff_fclone_pair {
    skbuff first;
    skbuff second;
    atomic_t pair_refs;
};

// A queue of buffers: its head shares the links' layout with a buffer.
struct skbuff_queue {
    skbuff* next;
    skbuff* prev;
    u32 qlen;
    spinlock_t lock;
};

#define SKB_ALLOC_FAST_CLONE 1
#define SKB_ALLOC_RECEIVE 2
#define SKB_ALLOC_NAPI_CACHE 4

static inline skbuff_shinfo* skb_shinfo(const skbuff* skb) { return (skbuff_shinfo*)skb->end; }
static inline unsigned int skb_headroom(const skbuff* skb) { return (unsigned int)(skb->data - skb->head); }
static inline unsigned int skb_headlen(const skbuff* skb) { return skb->len - skb->data_len; }
// Room after the tail; none when the buffer has paged data.
static inline unsigned int skb_tailroom(const skbuff* skb) {
    return skb->data_len ? 0 : (unsigned int)(skb->end - skb->tail);
}
static inline bool skb_is_nonlinear(const skbuff* skb) { return skb->data_len != 0; }
static inline bool skb_cloned(const skbuff* skb) {
    return skb->shared_data && (atomic_read(&skb_shinfo(skb)->data_refs) & 0xffff) != 1;
}
static inline bool skb_shared(const skbuff* skb) { return atomic_read(&skb->users) != 1; }
static inline u8* skb_tail_pointer(const skbuff* skb) { return skb->tail; }
static inline u8* skb_network_header(const skbuff* skb) { return skb->head + skb->net_offset; }
static inline u8* skb_transport_header(const skbuff* skb) { return skb->head + skb->trans_offset; }
static inline u8* skb_mac_header(const skbuff* skb) { return skb->head + skb->mac_offset; }
static inline void skb_reset_network_header(skbuff* skb) { skb->net_offset = (u16)(skb->data - skb->head); }
static inline void skb_reset_transport_header(skbuff* skb) { skb->trans_offset = (u16)(skb->data - skb->head); }
static inline void skb_reset_mac_header(skbuff* skb) { skb->mac_offset = (u16)(skb->data - skb->head); }

// The data window (linear part only). Running out of room is a caller's
// fault: the buffer layer stops with a report and never writes outside.
void skb_reserve_head(skbuff* skb, unsigned int n);
void* skb_put(skbuff* skb, unsigned int len);
void* skb_put_data(skbuff* skb, const void* data, unsigned int len);
void* skb_put_zero(skbuff* skb, unsigned int len);
void* skb_push(skbuff* skb, unsigned int len);
void* skb_pull(skbuff* skb, unsigned int len);
void* skb_pull_data(skbuff* skb, unsigned int len);
void skb_trim(skbuff* skb, unsigned int len);
[[noreturn]] void skb_room_panic(skbuff* skb, unsigned int size, void* addr, const char* what);

// Allocation, references and freeing.
skbuff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
static inline skbuff* skb_alloc(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
skbuff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp);
// A receive buffer for a NAPI poll routine: 34 bytes of head room, dev set.
skbuff* napi_alloc_skb(napi_context* napi, unsigned int length);
// A page fragment from the device or NAPI fragment cache (atomic).
void* __netdev_alloc_frag_align(unsigned int frag_bytes, unsigned int align);
skbuff* build_skb(void* data, unsigned int area_size);
static inline skbuff* skb_ref(skbuff* skb) {
    atomic_fetch_add(1, &skb->users);
    return skb;
}
skbuff* skb_clone(skbuff* skb, gfp_t gfp);
// Releases everything dst holds and makes it a clone of src.
void skb_become_clone(skbuff* dst, skbuff* src);
skbuff* skb_copy(const skbuff* skb, gfp_t gfp);
void sk_skb_reason_drop(struct sock* sk, skbuff* skb, drop_reason reason);
static inline void kfree_skb_reason(skbuff* skb, drop_reason reason) { sk_skb_reason_drop(nullptr, skb, reason); }
static inline void skb_drop(skbuff* skb) { sk_skb_reason_drop(nullptr, skb, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void skb_consume(skbuff* skb) { sk_skb_reason_drop(nullptr, skb, SKB_CONSUMED); }
// The older spellings of skb_drop and skb_consume.
static inline void kfree_skb(skbuff* skb) { skb_drop(skb); }
static inline void consume_skb(skbuff* skb) { skb_consume(skb); }
// Frees a buffer whose last reference the caller owns, without looking at users.
void skb_release_and_free(skbuff* skb);
void kfree_skb_list_reason(skbuff* list, drop_reason reason);
// Releases the buffer's state and data; its head record goes to the NAPI head cache.
void skb_free_to_napi_cache(skbuff* skb, drop_reason reason);
// Frees a consumed buffer whose last reference the caller owns.
void skb_free_consumed_local(skbuff* skb);
// Drops one reference inside a poll routine (budget 0: outside one).
void skb_consume_in_napi(skbuff* skb, int budget);
// A buffer whose data was merged into another: owner state and head record only.
void skb_napi_free_stolen_head(skbuff* skb);
void skb_warn_lro_forward(const skbuff* skb);
// Buffers in a red-black tree use their links as the tree node.
static inline rb_tree_node* skb_rbnode(skbuff* skb) { return (rb_tree_node*)&skb->next; }
static inline skbuff* rb_to_skb(rb_tree_node* n) { return (skbuff*)n; }
// Erases and drops every buffer of the tree; the sum of their true sizes.
unsigned int skb_rbtree_free_all(rb_tree_root* root);
// Gives the owner state back: the route and the release hook.
void skb_release_owner(skbuff* skb);
// Runs the release hook and detaches the buffer from its socket.
void skb_orphan(skbuff* skb);
void skb_scrub_packet(skbuff* skb, bool cross_ns);
void skb_dump_state(const char* level, const skbuff* skb, bool full);
// Shrinks the data area to what the data uses (head room kept); 0 or -ENOMEM.
int skb_shrink_area(skbuff* skb, gfp_t gfp);
// Copies len bytes from offset of the packet, fragments included.
int skb_copy_bits(const skbuff* skb, int offset, void* to, int len);
int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len);
int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len);
// A running sum and the byte position it has reached (odd positions rotate).
struct csum_position {
    u32 csum;
    int pos;
};
size_t iter_copy_and_sum(const void* addr, size_t bytes, csum_position* sum, iov_iter* i);
struct msghdr;
// Copies everything after hlen bytes to the message, verifying the packet's
// sum: 0, -EINVAL (bad sum, iterator unmoved) or -EFAULT.
int skb_copy_datagram_verify_csum(skbuff* skb, int hlen, msghdr* msg);

// Queues.
static inline void skb_queue_head_init(skbuff_queue* q) {
    q->next = q->prev = (skbuff*)q;
    q->qlen = 0;
    spin_lock_init(&q->lock);
}
static inline bool skb_queue_empty(const skbuff_queue* q) { return q->next == (const skbuff*)q; }
static inline bool skb_queue_empty_lockless(const skbuff_queue* q) { return READ_ONCE(q->next) == (const skbuff*)q; }
static inline u32 skb_queue_len(const skbuff_queue* q) { return q->qlen; }
static inline skbuff* skb_peek(const skbuff_queue* q) {
    skbuff* s = q->next;
    return s == (const skbuff*)q ? nullptr : s;
}
static inline skbuff* skb_peek_tail(const skbuff_queue* q) {
    skbuff* s = q->prev;
    return s == (const skbuff*)q ? nullptr : s;
}
// The unlocked forms: the caller holds the queue lock.
void __skb_queue_tail(skbuff_queue* q, skbuff* skb);
void __skb_unlink(skbuff* skb, skbuff_queue* q);
skbuff* __skb_dequeue(skbuff_queue* q);
void skb_queue_tail(skbuff_queue* q, skbuff* skb);
void skb_queue_head(skbuff_queue* q, skbuff* skb);
skbuff* skb_dequeue(skbuff_queue* q);
void skb_unlink(skbuff* skb, skbuff_queue* q);
void skb_queue_purge_reason(skbuff_queue* q, drop_reason reason);
static inline void skb_queue_purge(skbuff_queue* q) { skb_queue_purge_reason(q, SKB_DROP_REASON_QUEUE_PURGE); }
// Drops every error-queue entry but zero-copy and time-stamping notices.
void skb_error_queue_prune(skbuff_queue* q);

// Reshaping: a new private data area, linearising, trimming, splitting
// and merging. The growth given to pskb_expand_head is in bytes.
int pskb_expand_head(skbuff* skb, int head_grow, int tail_grow, gfp_t gfp);
u8* __pskb_pull_tail(skbuff* skb, int delta);
int skb_linearize_all(skbuff* skb);
static inline int skb_linearize(skbuff* skb) { return skb_is_nonlinear(skb) ? skb_linearize_all(skb) : 0; }
int ___pskb_trim(skbuff* skb, unsigned int len);
void skb_compact_small(skbuff* skb);
static inline int skb_trim_any(skbuff* skb, unsigned int len) {
    if (skb->data_len) return ___pskb_trim(skb, len);
    skb_trim(skb, len);
    return 0;
}
static inline int pskb_trim(skbuff* skb, unsigned int len) { return len < skb->len ? skb_trim_any(skb, len) : 0; }
// True when the first len bytes are (or could be made) linear.
static inline bool pskb_may_pull(skbuff* skb, unsigned int len) {
    if (len <= skb_headlen(skb)) return true;
    if (len > skb->len) return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline void* pskb_pull(skbuff* skb, unsigned int len) {
    if (len > skb->len) return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb)))) return nullptr;
    skb->len -= len;
    skb->data += len;
    return skb->data;
}
// A private data area when it is shared (the second keeps the true size and end offset).
int skb_make_private(skbuff* skb, gfp_t gfp);
int skb_make_private_keep_size(skbuff* skb, gfp_t gfp);
// Moves count bytes of page data from skb's first fragments to the end of
// tgt's: the bytes moved, 0 when nothing could be.
int skb_move_page_data(skbuff* tgt, skbuff* skb, int count);
int skb_private_headroom(skbuff* skb, unsigned int headroom, bool cloned);
bool skb_header_cloned(const skbuff* skb);
static inline int skb_private_header_room(skbuff* skb, unsigned int headroom) {
    return skb_private_headroom(skb, headroom, skb_header_cloned(skb));
}
skbuff* skb_realloc_headroom(skbuff* skb, unsigned int headroom);
skbuff* skb_expand_head(skbuff* skb, unsigned int headroom);
int __skb_pad(skbuff* skb, int pad, bool free_if_failed);
skbuff* skb_copy_expand(const skbuff* skb, int head_room, int tail_room, gfp_t gfp);
skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone);
int skb_write_bytes(skbuff* skb, int offset, const void* from, int len);
int skb_ensure_writable(skbuff* skb, unsigned int bytes);
void skb_split_at(skbuff* skb, skbuff* skb1, u32 len);
bool skb_coalesce_into(skbuff* to, skbuff* from, bool* head_taken, int* delta);
void skb_free_maybe_stolen(skbuff* skb, bool head_taken);
void skb_copy_header_state(skbuff* n, const skbuff* old);
// A buffer with linear_len linear bytes and data_len bytes in page fragments.
skbuff* skb_alloc_paged(unsigned long linear_len, unsigned long data_len, int order, int* err, gfp_t gfp);
struct scatterlist;
struct page;
// The bytes offset..offset+len as scatter-gather entries (the last marked); -EMSGSIZE past the end.
int skb_to_scatterlist(const skbuff* skb, scatterlist* sg, int offset, int len);
// Appends a page piece as a fragment (merged with an adjacent last one); -EMSGSIZE at frag_limit.
int skb_append_page_piece(skbuff* skb, page* pg, int offset, size_t size, int frag_limit);
void skb_frags_take_page_refs(skbuff* skb);
struct iov_iter;
// Appends up to maxsize bytes of the iterator's pages as fragments by
// reference (the "max_skb_frags" limit); bytes added, or the error when
// nothing was.
ssize_t skb_attach_pages_from_iter(skbuff* skb, iov_iter* iter, ssize_t maxsize);
// Up to len bytes from offset into the pipe (its lock held), at most 17
// page pieces a call; the pipe holds page references, the linear bytes
// copied into sk's page fragment. Bytes queued or an error.
long skb_splice_to_pipe(skbuff* skb, struct sock* sk, u32 offset, void* pipe, size_t len, unsigned flags);
void skb_add_frag(skbuff* skb, int i, struct page* pg, unsigned int off, unsigned int size, unsigned int truesize);

// Checksums over the linear part, the fragments and the fragment list.
u32 skb_checksum(const skbuff* skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len);
void skb_copy_and_csum_to_flat(const skbuff* skb, u8* to);
u16 __skb_checksum_complete(skbuff* skb);
bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off);
u8* skb_pull_rcsum(skbuff* skb, unsigned int len);
void skb_rcsum_pushed(skbuff* skb, const void* start, unsigned int len);
int pskb_trim_rcsum_slow(skbuff* skb, unsigned int len);
static inline int pskb_trim_rcsum(skbuff* skb, unsigned int len) {
    if (len >= skb->len) return 0;
    return pskb_trim_rcsum_slow(skb, len);
}
skbuff* skb_segment(skbuff* head, u64 features);
skbuff* skb_split_frag_list_segments(skbuff* skb, u64 features, unsigned int offset);

struct msghdr;
struct user_record;
// The record of zero-copy sends from a socket, in the control block of the
// notification buffer that reports their completion on the error queue.
struct msg_zc_record {
    zc_record_base base;
    u32 id;          // the first send covered
    u16 len;         // consecutive sends covered
    u8 all_zero_copy : 1;
    u32 byte_count;  // bytes covered
    user_record* charged_user;
    unsigned long charged_pages;
};
zc_record_base* msg_zcopy_extend_or_alloc(struct sock* sk, size_t size, zc_record_base* rec, bool devmem);
void msg_zcopy_abort_put(zc_record_base* rec, bool holds_ref);
void msg_zcopy_complete(skbuff* skb, zc_record_base* rec, bool success);
// Drops the sender's own reference.
void msg_zcopy_put(zc_record_base* rec);
// The data of these sends is copied after all.
void msg_zcopy_mark_copied(zc_record_base* rec);
int skb_pin_user_pages_from_iter(msghdr* msg, struct sock* sk, skbuff* skb, iov_iter* from, size_t length);
// Adds up to len bytes of the message's pages to a stream buffer: bytes or an error.
int skb_zcopy_fill_stream(struct sock* sk, skbuff* skb, msghdr* msg, int len, zc_record_base* rec);

// Zero-copy records on buffers.
static inline zc_record_base* skb_zcopy(const skbuff* skb) {
    const skbuff_shinfo* sh = skb_shinfo(skb);
    return (sh->flags & SKB_SH_ZEROCOPY) && !((unsigned long)sh->zc_record & 1) ? (zc_record_base*)sh->zc_record
                                                                                : nullptr;
}
static inline bool skb_zcopy_pure(const skbuff* skb) { return skb_shinfo(skb)->flags & SKB_SH_PURE_ZEROCOPY; }
static inline bool skb_zcopy_managed(const skbuff* skb) { return skb_shinfo(skb)->flags & SKB_SH_MANAGED_REFS; }
void skb_zcopy_attach(skbuff* skb, zc_record_base* rec, bool add_ref);
// Completes the buffer's record and clears the zero-copy trailer flags.
void skb_zcopy_release(skbuff* skb, bool success);
void skb_tx_error(skbuff* skb);
// Replaces user-memory fragments by kernel copies: 0, -EINVAL, -EFAULT or -ENOMEM.
int skb_copy_ubufs(skbuff* skb, gfp_t gfp);
int skb_orphan_user_frags(skbuff* skb, gfp_t gfp);
int skb_zcopy_share(skbuff* dst, skbuff* src, gfp_t gfp);
int skb_pin_pages_into_frags(struct sock* sk, skbuff* skb, iov_iter* from, size_t length);
int zerocopy_sg_from_iter(skbuff* skb, iov_iter* from);
bool csum_copy_from_iter_all(void* dst, size_t bytes, u32* sum, iov_iter* from);

void skb_init();
