// Send buffers hold their data in page fragments: copies continuing in
// the same page coalesce, the fragment limit asks for a new buffer, a
// half-acknowledged buffer keeps its second half only, a split or a trim
// leaves a clone still out untouched, a buffer whose last clone is
// still queued in the host is not sent again, and lent (zero-copy) pages
// are charged to the queued memory only.
#include <orvex/errqueue.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_zerocopy.h>
#include <orvex/uio.h>

extern int sysctl_max_skb_frags;

namespace {

u8 pattern[6000];

void fill_pattern() {
    for (unsigned i = 0; i < sizeof(pattern); ++i) pattern[i] = (u8)(i * 7 + (i >> 8));
}

// Appends len bytes of the pattern from offset off: bytes taken.
int copy_in(struct sock* sk, skbuff* skb, u32 off, u32 len, bool* full) {
    kvec v = {pattern + off, len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
    return tcp_send_copy_frag(sk, skb, &it, (int)len, full);
}

bool holds_pattern(const skbuff* skb, u32 off) {
    static u8 out[6000];
    if (skb_copy_bits(skb, 0, out, (int)skb->len)) return false;
    return memcmp(out, pattern + off, skb->len) == 0;
}

struct rig {
    socket* s = nullptr;
    struct sock* sk = nullptr;
    bool open() {
        if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return false;
        sk = s->sk;
        lock_sock_nested(sk, 0);
        return true;
    }
    // A queued buffer at seq with len pattern bytes from off.
    skbuff* buffer(u32 seq, u32 off, u32 len) {
        skbuff* skb = tcp_send_packet_alloc(sk, GFP_KERNEL, true);
        if (!skb) return nullptr;
        tcp_sk(sk)->write_end_seq = seq;
        tcp_queue_append(sk, skb);
        bool full;
        for (u32 done = 0; done < len;) {
            int got = copy_in(sk, skb, off + done, len - done, &full);
            if (got <= 0) return nullptr;
            done += (u32)got;
        }
        TCP_SKB_CB(skb)->seg_end = seq + len;
        tcp_sk(sk)->write_end_seq = seq + len;
        return skb;
    }
    ~rig() {
        if (!s) return;
        release_sock(sk);
        sock_release(s);
    }
};

} // namespace

KTEST(tcp_send_pages, copies_coalesce_in_one_page_up_to_the_fragment_limit) {
    fill_pattern();
    rig r;
    KT_ASSERT(r.open());
    skbuff* skb = r.buffer(1000, 0, 100);
    KT_ASSERT(skb);
    KT_CHECK_EQ((int)skb_headlen(skb), 0);
    bool full;
    KT_CHECK_EQ(copy_in(r.sk, skb, 100, 1400, &full), 1400);
    // Both copies continue one another in the same page: one fragment.
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 1);
    KT_CHECK_EQ((int)skb->len, 1500);
    KT_CHECK(holds_pattern(skb, 0));
    int queued = r.sk->sk_wmem_queued;
    KT_CHECK((int)skb->true_size <= queued && (u32)queued >= 1500);
    // The task's page moved on elsewhere: a fragment of its own; with the
    // limit reached the buffer takes no more.
    int limit = sysctl_max_skb_frags;
    sysctl_max_skb_frags = 2;
    page_frag_holder* pf = tcp_page_frag(r.sk);
    pf->offset += 64;
    KT_CHECK_EQ(copy_in(r.sk, skb, 1500, 10, &full), 10);
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 2);
    pf->offset += 64;
    KT_CHECK_EQ(copy_in(r.sk, skb, 1510, 10, &full), 0);
    KT_CHECK(full);
    sysctl_max_skb_frags = limit;
    KT_CHECK_EQ((int)skb->len, 1510);
    KT_CHECK(holds_pattern(skb, 0));
}

KTEST(tcp_send_pages, half_acknowledged_buffer_keeps_its_second_half) {
    fill_pattern();
    rig r;
    KT_ASSERT(r.open());
    skbuff* skb = r.buffer(5000, 0, 3000);
    KT_ASSERT(skb);
    // A clone is out: the trim must not shorten what it carries.
    skbuff* c = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c);
    int queued = r.sk->sk_wmem_queued;
    KT_CHECK_EQ(tcp_head_trim(r.sk, skb, 1500), 0);
    KT_CHECK_EQ(TCP_SKB_CB(skb)->seg_start, 6500u);
    KT_CHECK_EQ((int)skb->len, 1500);
    KT_CHECK(holds_pattern(skb, 1500));
    KT_CHECK_EQ(r.sk->sk_wmem_queued, queued - 1500);
    KT_CHECK_EQ((int)c->len, 3000);
    KT_CHECK(holds_pattern(c, 0));
    skb_drop(c);
}

KTEST(tcp_send_pages, split_of_a_paged_buffer_leaves_its_clone_whole) {
    fill_pattern();
    rig r;
    KT_ASSERT(r.open());
    skbuff* skb = r.buffer(100, 0, 4000);
    KT_ASSERT(skb);
    skbuff* c = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c);
    int queued = r.sk->sk_wmem_queued;
    KT_CHECK_EQ(tcp_split_buffer(r.sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 1448, 1448), 0);
    skbuff* tail = skb->next;
    KT_ASSERT(tail != (skbuff*)&r.sk->sk_write_queue);
    KT_CHECK_EQ((int)skb->len, 1448);
    KT_CHECK_EQ((int)tail->len, 4000 - 1448);
    KT_CHECK_EQ(TCP_SKB_CB(tail)->seg_start, 1548u);
    KT_CHECK(holds_pattern(skb, 0) && holds_pattern(tail, 1448));
    // The page data moved with its true size: only the new head record is extra.
    KT_CHECK(r.sk->sk_wmem_queued - queued < 1448);
    KT_CHECK_EQ((int)c->len, 4000);
    KT_CHECK(holds_pattern(c, 0));
    skb_drop(c);
}

KTEST(tcp_send_pages, clone_still_in_the_host_holds_the_retransmission) {
    fill_pattern();
    rig r;
    KT_ASSERT(r.open());
    skbuff* skb = r.buffer(100, 0, 500);
    KT_ASSERT(skb);
    KT_CHECK(!tcp_host_queue_busy(r.sk, skb));
    skbuff* c = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c);
    net* ns = sock_net(r.sk);
    u32 before = ns->inet.mib->ext[NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES];
    conn_sk(r.sk)->deferred_flags &= ~TCP_TSQ_THROTTLED;
    // The clone partner, still owned by the socket, sits in a device queue.
    c->sk = r.sk;
    KT_CHECK(tcp_host_queue_busy(r.sk, skb));
    KT_CHECK(conn_sk(r.sk)->deferred_flags & TCP_TSQ_THROTTLED);
    KT_CHECK_EQ(ns->inet.mib->ext[NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES], before + 1);
    // Moved to the sent tree, the retransmission is refused as busy.
    __skb_unlink(skb, &r.sk->sk_write_queue);
    tcp_rtx_queue_add(r.sk, skb);
    tcp_sk(r.sk)->send_unacked = 100;
    tcp_sk(r.sk)->send_next = 600;
    tcp_sk(r.sk)->unacked_count = 1;
    KT_CHECK_EQ(tcp_retransmit_one(r.sk, skb, 1), -EBUSY);
    KT_CHECK_EQ(ns->inet.mib->ext[NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES], before + 2);
    // Handed over (orphaned by the device), then freed: not busy.
    c->sk = nullptr;
    KT_CHECK(!tcp_host_queue_busy(r.sk, skb));
    c->sk = r.sk;
    skb_drop(c);
    KT_CHECK(!tcp_host_queue_busy(r.sk, skb));
    KT_CHECK_EQ(ns->inet.mib->ext[NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES], before + 2);
}


KTEST(tcp_send_pages, size_goal_takes_whole_segments_within_half_the_window) {
    rig r;
    KT_ASSERT(r.open());
    tcp_endpoint* tp = tcp_sk(r.sk);
    tp->mss_cache = 1460;
    tp->rx_opt.ts_enabled = 0;
    const struct {
        u32 gso_type, max_size, max_segs, max_window, goal;
    } cases[] = {
        {SKB_GSO_TCPV4, 65247, 65535, 0, 44 * 1460},  // no window seen: the route's limits only
        {SKB_GSO_TCPV4, 65247, 65535, 20000, 6 * 1460},  // half the largest window
        {SKB_GSO_TCPV4, 65247, 65535, 500, 1460},  // a tiny window: never below one segment
        {SKB_GSO_TCPV4, 65247, 4, 0, 4 * 1460},  // the device's segment count
        {0, 65247, 65535, 0, 1460},  // no segmentation kind: one segment a buffer
    };
    for (const auto& k : cases) {
        r.sk->sk_gso_type = k.gso_type;
        r.sk->sk_gso_max_size = k.max_size;
        r.sk->sk_gso_max_segs = (u16)k.max_segs;
        tp->max_window_seen = k.max_window;
        unsigned goal = 0;
        KT_CHECK_EQ(tcp_send_size_goal(r.sk, &goal, 0), 1460u);
        KT_CHECK_EQ(goal, k.goal);
        KT_CHECK_EQ(tcp_send_size_goal(r.sk, &goal, MSG_OOB), 1460u);
        KT_CHECK_EQ(goal, 1460u);
    }
}

// A pure zero-copy buffer leaves the forward allocation as it was through
// a head trim and a split; the part that takes kernel pages is charged for
// what its lent pages add to its true size (whole pages); freeing both
// gives back exactly what was charged, and the record's notice comes once
// both are gone, as not copied.
KTEST(tcp_send_pages, lent_pages_are_charged_to_the_queue_only) {
    rig r;
    KT_ASSERT(r.open());
    struct sock* sk = r.sk;
    page* pages[4] = {};
    bio_vec bv[4];
    for (int i = 0; i < 4; ++i) {
        pages[i] = alloc_page(GFP_KERNEL);
        KT_ASSERT(pages[i]);
        memset(page_address(pages[i]), 0x40 + i, 4096);
        bv[i] = {pages[i], 4096, 0};
    }
    bv[0] = {pages[0], 3996, 100};  // the first page in part
    // Bytes charged to TCP's pool and not held in this socket's forward
    // allocation.
    auto in_use = [&] {
        return 4096l * (*sk->sk_prot->memory_allocated + *sk->sk_prot->per_cpu_fw_alloc) - sk->sk_forward_alloc;
    };
    long used0 = in_use();
    int queued0 = sk->sk_wmem_queued;
    skbuff* skb = tcp_send_packet_alloc(sk, GFP_KERNEL, true);
    KT_ASSERT(skb);
    tcp_sk(sk)->write_end_seq = 1000;
    tcp_queue_append(sk, skb);
    long used = in_use();
    int queued = sk->sk_wmem_queued;
    msghdr msg{};
    constexpr u32 kLen = 16384 - 100;
    iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, bv, 4, kLen);
    zc_record_base* rec = msg_zcopy_extend_or_alloc(sk, kLen, nullptr, false);
    KT_ASSERT(rec);
    bool full;
    KT_CHECK_EQ(tcp_send_zerocopy_frag(sk, skb, &msg, (int)kLen, rec, &full), (int)kLen);
    TCP_SKB_CB(skb)->seg_end = 1000 + kLen;
    KT_CHECK(skb_zcopy_pure(skb) && skb_zcopy(skb) == rec && skb_shinfo(skb)->nr_frags == 4);
    KT_CHECK_EQ(in_use(), used);
    KT_CHECK_EQ(sk->sk_wmem_queued, queued + 16384);
    // What leaves shares the lent pages and the record: a clone, and a
    // private head for a buffer whose clone is still out.
    skbuff* c = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(c);
    skbuff* p = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_KERNEL, false);
    KT_ASSERT(p);
    KT_CHECK(skb_zcopy(p) == rec && skb_shinfo(p)->frags[1].page_ref == (unsigned long)pages[1]);
    KT_CHECK_EQ(tcp_head_trim(sk, skb, 3996), 0);
    KT_CHECK_EQ(in_use(), used);
    KT_CHECK_EQ(tcp_split_buffer(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 4096, 4096), 0);
    skbuff* tail = skb->next;
    KT_ASSERT(tail != (skbuff*)&sk->sk_write_queue);
    KT_CHECK(skb_zcopy_pure(tail) && skb_zcopy(tail) == rec && tail->len == 8192);
    KT_CHECK(skb_zcopy_pure(skb) && skb->len == 4096);
    used = in_use();
    long lent = (long)(skb->true_size - tcp_skb_base_true_size(skb));
    KT_CHECK_EQ(lent, 4096l + 100);
    KT_CHECK_EQ(tcp_zcopy_pure_downgrade(sk, skb), 0);
    KT_CHECK(!skb_zcopy_pure(skb));
    KT_CHECK_EQ(in_use(), used + lent);
    // The send's own reference goes; the buffers hold the record.
    msg_zcopy_put(rec);
    KT_CHECK(skb_queue_empty(&sk->sk_error_queue));
    skbuff* b;
    while ((b = __skb_dequeue(&sk->sk_write_queue))) {
        tcp_wqueue_uncharge(sk, b);
        kfree_skb(b);
    }
    KT_CHECK_EQ(in_use(), used0);
    KT_CHECK_EQ(sk->sk_wmem_queued, queued0);
    // The clone still holds the pages unshortened; the notice waits for it.
    KT_CHECK(c->len == kLen && skb_shinfo(c)->nr_frags == 4);
    skb_drop(c);
    KT_CHECK(skb_queue_empty(&sk->sk_error_queue));
    skb_drop(p);
    skbuff* notice = skb_peek(&sk->sk_error_queue);
    KT_ASSERT(notice);
    const sock_extended_err* ee = &skb_error(notice)->ee;
    KT_CHECK(ee->ee_origin == SO_EE_ORIGIN_ZEROCOPY && ee->ee_info == 0 && ee->ee_data == 0 && ee->ee_code == 0);
    for (page* p : pages) __free_page(p);
}

// However the pacing rate and the least count ask, a buffer carries no
// more segments than one packet of the route's segmentation size holds.
KTEST(tcp_send_pages, a_buffer_never_holds_more_segments_than_one_packet) {
    rig r;
    KT_ASSERT(r.open());
    r.sk->sk_gso_type = SKB_GSO_TCPV4;
    r.sk->sk_gso_max_size = 65247;
    r.sk->sk_gso_max_segs = 65535;
    const struct {
        u32 pacing_rate, mss, segs;
    } cases[] = {
        {0, 1448, 2},              // the least count
        {0, 30000, 2},             // two still fit
        {0, 65483, 1},             // lo's MSS: two would not
        {~0u, 1448, 65247 / 1448},  // unpaced: the route's size
    };
    for (const auto& k : cases) {
        r.sk->sk_pacing_rate = k.pacing_rate;
        KT_CHECK_EQ(tcp_tso_autosize(r.sk, k.mss), k.segs);
    }
}
