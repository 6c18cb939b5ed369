// The receiver's out-of-order queue: segments beyond recv_next wait in a
// tree by sequence, merged with their neighbours, and are reported to the
// peer as SACK blocks (duplicates as D-SACK blocks).  Receive memory is
// charged here, and reclaimed by collapsing queued buffers into compact
// copies before out-of-order data is dropped from the top.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

namespace {

constexpr u32 kCollapseChunk = 3840;  // payload of one compact buffer

skbuff* ooo_first(const tcp_endpoint* tp) { return rb_to_skb(rb_first(&tp->ooo_queue)); }
skbuff* ooo_next(skbuff* skb) { return rb_to_skb(rb_next(skb_rbnode(skb))); }

// Out of the tree; the links it used (next, prev and device) are cleared.
void ooo_erase(tcp_endpoint* tp, skbuff* skb) {
    if (tp->ooo_last == skb) tp->ooo_last = rb_to_skb(rb_prev(skb_rbnode(skb)));
    rb_erase(skb_rbnode(skb), &tp->ooo_queue);
    skb->next = skb->prev = nullptr;
    skb->dev = nullptr;
}

void ooo_insert(tcp_endpoint* tp, skbuff* skb) {
    rb_tree_node** p = &tp->ooo_queue.rb_node;
    rb_tree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        p = before(TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(rb_to_skb(parent))->seg_start) ? &parent->rb_left
                                                                                         : &parent->rb_right;
    }
    rb_link_node(skb_rbnode(skb), parent, p);
    rb_insert_color(skb_rbnode(skb), &tp->ooo_queue);
}

void drop_covered(struct sock* sk, skbuff* skb) {
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPOFOMERGE);
    tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_OFOMERGE);
}

u32 segs_of(const skbuff* skb) {
    u32 n = skb_shinfo(skb)->gso_segs;
    return n ? n : 1;
}

// The block list after [start, end) arrived out of order: the block it
// touches absorbs it and moves to the front, else it becomes the first.
// Compressed ACKs still withheld go out before the blocks they describe
// change order.
void sack_blocks_add(struct sock* sk, u32 start, u32 end) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_sack_block* b = tp->sack_blocks;
    int n = tp->sack_block_count;
    for (int i = 0; i < n; ++i) {
        if (tcp_sack_block_extend(&b[i], start, end)) {
            if (i >= 2) tcp_withheld_acks_flush(sk);
            tcp_sack_block hit = b[i];
            for (int j = i; j > 0; --j) b[j] = b[j - 1];
            b[0] = hit;
            // Later blocks that now touch the first are merged into it.
            for (int j = 1; j < n;) {
                if (tcp_sack_block_extend(&b[0], b[j].start, b[j].end)) {
                    for (int k = j; k + 1 < n; ++k) b[k] = b[k + 1];
                    --n;
                } else {
                    ++j;
                }
            }
            tp->sack_block_count = (u8)n;
            return;
        }
    }
    if (n >= 2) tcp_withheld_acks_flush(sk);
    if (n == 4) n = 3;  // the oldest block is forgotten
    for (int j = n; j > 0; --j) b[j] = b[j - 1];
    b[0] = {start, end};
    tp->sack_block_count = (u8)(n + 1);
}

// The next buffer of a range being collapsed: on the receive queue or in
// the out-of-order tree.
skbuff* range_next(skbuff_queue* q, skbuff* skb) {
    if (q) return skb->next == (skbuff*)q ? nullptr : skb->next;
    return ooo_next(skb);
}

void range_unlink(struct sock* sk, skbuff_queue* q, skbuff* skb) {
    if (q)
        __skb_unlink(skb, q);
    else
        ooo_erase(tcp_sk(sk), skb);
}

// Copies the payload of a range of queued buffers over [start, end) into
// compact linear buffers of at most 3840 bytes, in place of the originals;
// buffers wholly before start go, efficient ones at the front stay.
void collapse_range(struct sock* sk, skbuff_queue* q, skbuff* skb, skbuff* stop, u32 start, u32 end) {
    while (skb && skb != stop) {
        skbuff* next = range_next(q, skb);
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        if (!before(start, cb->seg_end)) {
            range_unlink(sk, q, skb);
            kfree_skb(skb);
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPRCVCOLLAPSED);
            skb = next;
            continue;
        }
        if (skb->frags_unreadable) return;
        bool efficient = (cb->seg_flags & (TCPHDR_SYN | TCPHDR_FIN)) ||
                         (u32)tcp_win_from_space(sk, (int)skb->true_size) <= skb->len;
        if (!efficient || before(cb->seg_start, start)) break;
        if (next && next != stop && cb->seg_end != TCP_SKB_CB(next)->seg_start) break;
        start = cb->seg_end;
        skb = next;
    }
    if (!skb || skb == stop || (TCP_SKB_CB(skb)->seg_flags & (TCPHDR_SYN | TCPHDR_FIN))) return;
    while (before(start, end)) {
        u32 want = end - start < kCollapseChunk ? end - start : kCollapseChunk;
        skbuff* nskb = skb_alloc(want, GFP_ATOMIC | __GFP_NOWARN);
        if (!nskb) return;
        tcp_skb_cb* ncb = TCP_SKB_CB(nskb);
        memcpy(ncb, TCP_SKB_CB(skb), sizeof(*ncb));
        ncb->seg_start = ncb->seg_end = start;
        ncb->seg_flags &= ~(TCPHDR_SYN | TCPHDR_FIN);
        if (q) {
            skbuff* prev = skb->prev;
            nskb->next = skb;
            nskb->prev = prev;
            prev->next = nskb;
            skb->prev = nskb;
            q->qlen++;
        } else {
            ooo_insert(tcp_sk(sk), nskb);
        }
        skb_set_owner_r(nskb, sk);
        while (want > 0) {
            tcp_skb_cb* cb = TCP_SKB_CB(skb);
            if (after(cb->seg_start, start)) return;  // a hole: nothing to join across
            u32 offset = start - cb->seg_start;
            u32 size = skb->len > offset ? skb->len - offset : 0;
            if (size > want) size = want;
            if (size) {
                skb_copy_bits(skb, (int)offset, skb_put(nskb, size), (int)size);
                ncb->seg_end += size;
                want -= size;
                start += size;
            }
            if (!before(start, cb->seg_end)) {
                skbuff* next = range_next(q, skb);
                range_unlink(sk, q, skb);
                kfree_skb(skb);
                NET_INC_STATS(sock_net(sk), NET_MIB_TCPRCVCOLLAPSED);
                skb = next;
                if (!skb || skb == stop || (TCP_SKB_CB(skb)->seg_flags & (TCPHDR_SYN | TCPHDR_FIN))) return;
            }
        }
    }
}

// The out-of-order tree in runs of contiguous buffers: runs of several
// buffers, or long ones, are collapsed; lone small buffers are left,
// up to an eighth of the receive buffer of them.
void collapse_ooo(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 small_sum = 0;
    skbuff* head = ooo_first(tp);
    while (head) {
        u32 start = TCP_SKB_CB(head)->seg_start, end = TCP_SKB_CB(head)->seg_end;
        skbuff* skb = ooo_next(head);
        int count = 1;
        while (skb && !after(TCP_SKB_CB(skb)->seg_start, end)) {
            if (after(TCP_SKB_CB(skb)->seg_end, end)) end = TCP_SKB_CB(skb)->seg_end;
            skb = ooo_next(skb);
            count++;
        }
        if (count == 1 && end - start < kCollapseChunk) {
            small_sum += head->true_size;
            if (small_sum > (u32)sk->sk_rcvbuf / 8) return;
        } else {
            collapse_range(sk, nullptr, head, skb, start, end);
        }
        head = skb;
    }
}

// The memory already in use against the buffer: the incoming buffer may
// overshoot it, so the last segment of a window offered before the buffer
// filled is taken, not dropped for the peer to send again.
bool rcv_fits(const struct sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf; }

// Charges a received buffer to the socket, reclaiming memory when the
// receive buffer is full; false when it cannot be taken.
bool rcv_mem_reserve(struct sock* sk, skbuff* skb) {
    int size = (int)skb->true_size;
    if (rcv_fits(sk) && tcp_rcv_mem_charge(sk, size, skb->from_reserves)) return true;
    if (tcp_prune_rcv_memory(sk, skb) < 0) return false;
    while (!tcp_rcv_mem_charge(sk, size, skb->from_reserves))
        if (!tcp_ooo_prune(sk, skb)) return false;
    return true;
}

} // namespace

extern "C" bool tcp_sack_block_extend(tcp_sack_block* sp, u32 start, u32 end) {
    if (!after(start, sp->end) && !after(sp->start, end)) {
        if (before(start, sp->start)) sp->start = start;
        if (after(end, sp->end)) sp->end = end;
        return true;
    }
    return false;
}

extern "C" void tcp_dsack_record(struct sock* sk, u32 start, u32 end) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->rx_opt.sack_mode || !net_tcp(sock_net(sk))->tcp_dsack) return;
    NET_INC_STATS(sock_net(sk), before(start, tp->recv_next) ? NET_MIB_TCPDSACKOLDSENT : NET_MIB_TCPDSACKOFOSENT);
    tp->rx_opt.dsack_pending = 1;
    tp->dsack_block = {start, end};
}

extern "C" void tcp_dsack_widen(struct sock* sk, u32 start, u32 end) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack_pending)
        tcp_dsack_record(sk, start, end);
    else
        tcp_sack_block_extend(&tp->dsack_block, start, end);
}

// Drops from the highest sequence down, never below the incoming segment;
// an eighth of the buffer at a time until memory fits without pressure.
extern "C" bool tcp_ooo_prune(struct sock* sk, const skbuff* in) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool pruned = false;
    int budget = sk->sk_rcvbuf >> 3;
    int goal = budget;
    skbuff* skb;
    while ((skb = rb_to_skb(rb_last(&tp->ooo_queue)))) {
        if (in && before(TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(in)->seg_start)) break;
        goal -= (int)skb->true_size;
        ooo_erase(tp, skb);
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE);
        pruned = true;
        if (goal <= 0) {
            if (rcv_fits(sk) && !tcp_mem_pressure_applies(sk)) break;
            goal = budget;
        }
    }
    tp->ooo_last = rb_to_skb(rb_last(&tp->ooo_queue));
    if (pruned) {
        NET_INC_STATS(sock_net(sk), NET_MIB_OFOPRUNED);
        tp->sack_block_count = 0;
        tp->rx_opt.dsack_pending = 0;
    }
    return pruned;
}

extern "C" void tcp_ooo_purge(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skb_rbtree_free_all(&tp->ooo_queue);
    tp->ooo_queue = RB_ROOT;
    tp->ooo_last = nullptr;
    tp->sack_block_count = 0;
}

extern "C" bool tcp_rcv_mem_reserve(struct sock* sk, skbuff* skb) { return rcv_mem_reserve(sk, skb); }

extern "C" void tcp_collapse_range(struct sock* sk, skbuff_queue* q, skbuff* first, skbuff* stop, u32 start, u32 end) {
    collapse_range(sk, q, first, stop, start, end);
}

// Reclaims receive memory before data is refused: a socket over its
// buffer stops growing its window, tiny queued buffers are copied into
// compact ones, and out-of-order data is dropped from the top as the last
// resort.  0 when the memory in use now fits the buffer.
extern "C" int tcp_prune_rcv_memory(struct sock* sk, skbuff* in) {
    tcp_endpoint* tp = tcp_sk(sk);
    const netns_tcp* tn = net_tcp(sock_net(sk));
    int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    if (!rmem) return -1;
    NET_INC_STATS(sock_net(sk), NET_MIB_PRUNECALLED);
    if (rmem >= sk->sk_rcvbuf) {
        conn_sk(sk)->ack_state.quick_acks_left = 0;
        if (sk->sk_rcvbuf < tn->tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_mem_pressure_applies(sk) &&
            tcp_memory_allocated < sysctl_tcp_mem[0])
            WRITE_ONCE(sk->sk_rcvbuf, rmem < tn->tcp_rmem[2] ? rmem : tn->tcp_rmem[2]);
        if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf) {
            u32 cap = 2u * tp->advmss;
            tp->recv_wnd_limit = tp->window_limit && tp->window_limit < cap ? tp->window_limit : cap;
        }
    } else if (tcp_mem_pressure_applies(sk)) {
        tcp_rcv_target_trim(sk);
    }
    if (rcv_fits(sk)) return 0;
    collapse_ooo(sk);
    skbuff_queue* rq = &sk->sk_receive_queue;
    if (!skb_queue_empty(rq)) collapse_range(sk, rq, rq->next, nullptr, tp->read_seq, tp->recv_next);
    if (rcv_fits(sk)) return 0;
    tcp_ooo_prune(sk, in);
    if (rcv_fits(sk)) return 0;
    NET_INC_STATS(sock_net(sk), NET_MIB_RCVPRUNED);
    tp->fastpath_word = 0;
    return -1;
}

// Joins from to the out-of-order buffer to that ends where it starts.
extern "C" bool tcp_ooo_merge_into(struct sock* sk, skbuff* to, skbuff* from) {
    tcp_skb_cb* tcb = TCP_SKB_CB(to);
    tcp_skb_cb* fcb = TCP_SKB_CB(from);
    if (fcb->seg_start != tcb->seg_end || (tcb->seg_flags & TCPHDR_FIN)) return false;
    u32 segs = segs_of(to) + segs_of(from);
    bool head_taken;
    int delta;
    if (!skb_coalesce_into(to, from, &head_taken, &delta)) return false;
    atomic_fetch_add(delta, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, delta);
    tcb->seg_end = fcb->seg_end;
    tcb->ack_seq = fcb->ack_seq;
    tcb->seg_flags |= fcb->seg_flags;
    skb_shinfo(to)->gso_segs = (u16)(segs < 0xFFFF ? segs : 0xFFFF);
    // A merged segment grows the window as one queued on its own would.
    if (tcp_sk(sk)->rx_opt.sack_mode) tcp_rcv_window_grow(sk, from, true);
    skb_free_maybe_stolen(from, head_taken);
    return true;
}

extern "C" void tcp_ooo_queue_add(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 seq = TCP_SKB_CB(skb)->seg_start, end = TCP_SKB_CB(skb)->seg_end;
    tcp_flowlabel_save(sk, skb);
    tcp_ecn_ce_check(sk, skb);
    if (!rcv_mem_reserve(sk, skb)) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPOFODROP);
        if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
        tcp_drop_segment(sk, skb, SKB_DROP_REASON_PROTO_MEM);
        return;
    }
    tp->fastpath_word = 0;
    icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
    tp->ooo_packets += segs_of(skb);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPOFOQUEUE);
    bool sack = tp->rx_opt.sack_mode;
    if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
        ooo_insert(tp, skb);
        tp->ooo_last = skb;
        if (sack) {
            tp->sack_block_count = 1;
            tp->sack_blocks[0] = {seq, end};
        }
        goto queued;
    }
    {
        // Beyond the last hole, in sequence: no search.
        skbuff* last = tp->ooo_last;
        if (tcp_ooo_merge_into(sk, last, skb)) {
            skb = nullptr;
            goto add_sack;
        }
        if (!before(seq, TCP_SKB_CB(last)->seg_end)) {
            rb_link_node(skb_rbnode(skb), skb_rbnode(last), &skb_rbnode(last)->rb_right);
            rb_insert_color(skb_rbnode(skb), &tp->ooo_queue);
            tp->ooo_last = skb;
            goto add_sack;
        }
        rb_tree_node** p = &tp->ooo_queue.rb_node;
        rb_tree_node* parent = nullptr;
        while (*p) {
            parent = *p;
            skbuff* s1 = rb_to_skb(parent);
            tcp_skb_cb* c1 = TCP_SKB_CB(s1);
            if (before(seq, c1->seg_start)) {
                p = &parent->rb_left;
                continue;
            }
            if (before(seq, c1->seg_end)) {
                if (!after(end, c1->seg_end)) {
                    // Everything is queued already.
                    tcp_dsack_record(sk, seq, end);
                    drop_covered(sk, skb);
                    skb = nullptr;
                    goto add_sack;
                }
                if (after(seq, c1->seg_start)) {
                    tcp_dsack_record(sk, seq, c1->seg_end);
                } else {
                    // Same start, longer: the new buffer takes its place.
                    rb_replace_node(skb_rbnode(s1), skb_rbnode(skb), &tp->ooo_queue);
                    if (tp->ooo_last == s1) tp->ooo_last = skb;
                    s1->next = s1->prev = nullptr;
                    s1->dev = nullptr;
                    tcp_dsack_widen(sk, c1->seg_start, c1->seg_end);
                    drop_covered(sk, s1);
                    goto merge_right;
                }
            } else if (tcp_ooo_merge_into(sk, s1, skb)) {
                skb = nullptr;
                goto add_sack;
            }
            p = &parent->rb_right;
        }
        rb_link_node(skb_rbnode(skb), parent, p);
        rb_insert_color(skb_rbnode(skb), &tp->ooo_queue);
    merge_right:
        // Buffers the new one covers go; a partly covered one widens the D-SACK.
        skbuff* n;
        while ((n = ooo_next(skb))) {
            tcp_skb_cb* nc = TCP_SKB_CB(n);
            if (!after(end, nc->seg_start)) break;
            if (before(end, nc->seg_end)) {
                tcp_dsack_widen(sk, nc->seg_start, end);
                break;
            }
            ooo_erase(tp, n);
            tcp_dsack_widen(sk, nc->seg_start, nc->seg_end);
            drop_covered(sk, n);
        }
        if (!n) tp->ooo_last = skb;
    }
add_sack:
    if (sack) sack_blocks_add(sk, seq, end);
queued:
    if (skb) {
        if (sack) tcp_rcv_window_grow(sk, skb, false);
        skb_compact_small(skb);
        tcp_rcv_charge(sk, skb);
    }
    // A reader keeps up with what is queued ahead of it.
    if (sk->sk_socket) tcp_rcvbuf_raise(sk, tp->recv_space);
}

extern "C" void tcp_sack_after_advance(tcp_endpoint* tp) {
    if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
        tp->sack_block_count = 0;
        return;
    }
    int n = 0;
    for (int i = 0; i < tp->sack_block_count; ++i) {
        if (!after(tp->recv_next, tp->sack_blocks[i].start)) tp->sack_blocks[n++] = tp->sack_blocks[i];
    }
    tp->sack_block_count = (u8)n;
}

extern "C" bool tcp_ooo_drain(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool fin = false;
    skbuff* skb;
    while ((skb = ooo_first(tp))) {
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        if (after(cb->seg_start, tp->recv_next)) break;
        ooo_erase(tp, skb);
        if (!after(cb->seg_end, tp->recv_next)) {
            tcp_dsack_widen(sk, cb->seg_start, cb->seg_end);
            tcp_drop_segment(sk, skb, SKB_DROP_REASON_TCP_OFOMERGE);
            continue;
        }
        if (before(cb->seg_start, tp->recv_next)) {
            u32 dup = tp->recv_next - cb->seg_start;
            tcp_dsack_widen(sk, cb->seg_start, tp->recv_next);
            if (!pskb_pull(skb, dup)) {
                tcp_drop_segment(sk, skb, SKB_DROP_REASON_NOMEM);
                continue;
            }
            cb->seg_start = tp->recv_next;
        }
        u32 end = cb->seg_end, len = cb->seg_end - cb->seg_start;
        bool has_fin = cb->seg_flags & TCPHDR_FIN, head_taken = false;
        if (tcp_rcv_queue_coalesce(sk, skb, &head_taken))
            skb_free_maybe_stolen(skb, head_taken);
        else
            __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->received_bytes += len - (has_fin ? 1 : 0);
        WRITE_ONCE(tp->recv_next, end);
        if (has_fin) {
            fin = true;
            break;
        }
    }
    tcp_sack_after_advance(tp);
    if (fin) tcp_ooo_purge(sk);
    return fin;
}
