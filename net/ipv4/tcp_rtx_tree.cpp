// The retransmission tree: sent, unacknowledged buffers keyed by their
// first sequence, and beside it the list of the same buffers in the order
// they last left, which recent-ACK loss detection walks from the oldest.
#include <orvex/list.h>
#include <orvex/tcp_loss.h>

extern "C" void tcp_rtx_insert(tcp_endpoint* tp, skbuff* skb) {
    rb_tree_node** p = &tp->rtx_tree.rb_node;
    rb_tree_node* parent = nullptr;
    u32 seq = TCP_SKB_CB(skb)->seg_start;
    while (*p) {
        parent = *p;
        if (before(seq, TCP_SKB_CB(rb_to_skb(parent))->seg_start))
            p = &parent->rb_left;
        else
            p = &parent->rb_right;
    }
    rb_link_node(skb_rbnode(skb), parent, p);
    rb_insert_color(skb_rbnode(skb), &tp->rtx_tree);
}

extern "C" void tcp_tsorted_move_tail(tcp_endpoint* tp, skbuff* skb) {
    list_head* link = tcp_tsorted_link(skb);
    if (skb->dst_ref) __list_del_entry(link);
    list_add_tail(link, &tp->tsorted_sent);
}

// Off the sent list; the two words go back to "no route, no hook".
extern "C" void tcp_tsorted_remove(skbuff* skb) {
    if (!skb->dst_ref) return;
    list_del(tcp_tsorted_link(skb));
    skb->dst_ref = 0;
    skb->release_hook = nullptr;
}

extern "C" void tcp_rtx_queue_add(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_rtx_insert(tp, skb);
    tcp_tsorted_move_tail(tp, skb);
}

extern "C" void tcp_rtx_unlink(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (tp->rexmit_scan_start == skb) tp->rexmit_scan_start = nullptr;
    if (tp->sack_high_buffer == skb) tp->sack_high_buffer = nullptr;
    tcp_tsorted_remove(skb);
    rb_erase(skb_rbnode(skb), &tp->rtx_tree);
    skb->next = skb->prev = nullptr;
    skb->dev = nullptr;
}

extern "C" void tcp_rtx_purge(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb;
    while ((skb = tcp_rtx_head(tp))) {
        tcp_rtx_unlink(sk, skb);
        tcp_wqueue_uncharge(sk, skb);
        kfree_skb(skb);
    }
    INIT_LIST_HEAD(&tp->tsorted_sent);
}

// The buffer holding seq, else the first one after it.
extern "C" skbuff* tcp_rtx_find(const tcp_endpoint* tp, u32 seq) {
    rb_tree_node* n = tp->rtx_tree.rb_node;
    skbuff* best = nullptr;
    while (n) {
        skbuff* skb = rb_to_skb(n);
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        if (after(cb->seg_end, seq)) {
            best = skb;
            if (!after(cb->seg_start, seq)) return skb;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}
