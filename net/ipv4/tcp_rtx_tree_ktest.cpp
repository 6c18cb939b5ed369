// The retransmission tree and the time-ordered sent list: buffers come
// out in sequence order whatever order they went in, the sent list follows
// the order they (last) left, a split tail sits right behind its head in
// both, and an unlinked buffer holds no link a free could mistake for a
// route or a release hook.
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/tcp_loss.h>

namespace {

skbuff* sent_buffer(struct sock* sk, u32 seq, u32 len) {
    skbuff* skb = skb_alloc(MAX_TCP_HEADER + len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, MAX_TCP_HEADER);
    skb_put(skb, len);
    tcp_init_nondata_skb(skb, seq, TCPHDR_ACK);
    TCP_SKB_CB(skb)->seg_end = seq + len;
    TCP_SKB_CB(skb)->pcount = 1;
    skb->sk = sk;
    tcp_mem_force_charge(sk, (int)skb->true_size);
    tcp_wqueue_charge(sk, skb);
    tcp_rtx_queue_add(sk, skb);
    tcp_sk(sk)->unacked_count++;
    return skb;
}

// The sequence starts of the sent list, oldest first.
int sent_order(tcp_endpoint* tp, u32* out, int cap) {
    int n = 0;
    for (list_head* l = tp->tsorted_sent.next; l != &tp->tsorted_sent && n < cap; l = l->next)
        out[n++] = TCP_SKB_CB(container_of((unsigned long*)l, skbuff, dst_ref))->seg_start;
    return n;
}

} // namespace

KTEST(tcp_rtx_tree, sequence_order_and_send_order) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    lock_sock_nested(sk, 0);
    skbuff* c = sent_buffer(sk, 3000, 1000);
    skbuff* a = sent_buffer(sk, 1000, 1000);
    skbuff* b = sent_buffer(sk, 2000, 1000);
    KT_ASSERT(a && b && c);
    KT_CHECK(tcp_rtx_head(tp) == a && tcp_rtx_next(a) == b && tcp_rtx_next(b) == c && !tcp_rtx_next(c));
    KT_CHECK(tcp_rtx_tail(tp) == c);
    KT_CHECK(tcp_rtx_find(tp, 2500) == b && tcp_rtx_find(tp, 999) == a && !tcp_rtx_find(tp, 4000));
    u32 order[8];
    KT_CHECK_EQ(sent_order(tp, order, 8), 3);
    KT_CHECK(order[0] == 3000 && order[1] == 1000 && order[2] == 2000);
    // Sent again: the newest.
    tcp_tsorted_move_tail(tp, a);
    KT_CHECK_EQ(sent_order(tp, order, 8), 3);
    KT_CHECK(order[0] == 3000 && order[1] == 2000 && order[2] == 1000);
    // A split leaves the tail in sequence after its head and in the sent
    // list beside it, and counts the extra segment.
    KT_CHECK_EQ(tcp_split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, b, 400, 400), 0);
    skbuff* b2 = tcp_rtx_next(b);
    KT_ASSERT(b2 && b2 != c);
    KT_CHECK(TCP_SKB_CB(b2)->seg_start == 2400 && TCP_SKB_CB(b)->seg_end == 2400 && TCP_SKB_CB(b2)->seg_end == 3000);
    KT_CHECK_EQ(tcp_skb_pcount(b), 1u);
    KT_CHECK_EQ(tcp_skb_pcount(b2), 2u);
    KT_CHECK_EQ(tp->unacked_count, 5u);
    KT_CHECK_EQ(sent_order(tp, order, 8), 4);
    KT_CHECK(order[0] == 3000 && order[1] == 2000 && order[2] == 2400 && order[3] == 1000);
    // Unlinked, it points at nothing the free would follow; the hints
    // that named it are gone.
    tp->rexmit_scan_start = b;
    tp->sack_high_buffer = b;
    tcp_rtx_unlink(sk, b);
    KT_CHECK(b->dst_ref == 0 && !b->release_hook);
    KT_CHECK(!tp->rexmit_scan_start && !tp->sack_high_buffer);
    KT_CHECK(tcp_rtx_head(tp) == a && tcp_rtx_next(a) == b2);
    tcp_wqueue_uncharge(sk, b);
    kfree_skb(b);
    tcp_rtx_purge(sk);
    KT_CHECK(tcp_rtx_empty(tp) && list_empty(&tp->tsorted_sent));
    tp->unacked_count = 0;
    release_sock(sk);
    sock_release(s);
}
