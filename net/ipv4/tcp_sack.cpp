// TCP's selective acknowledgements: the receiver's out-of-order queue with
// the SACK and D-SACK blocks it reports, and the sender's scoreboard that
// the SACK blocks of an ACK mark.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

namespace {


// Links skb into q right after prev (prev may be the queue head itself).
void queue_after(skbuff_queue* q, skbuff* prev, skbuff* skb) {
    skbuff* next = prev->next;
    skb->next = next;
    skb->prev = prev;
    next->prev = skb;
    prev->next = skb;
    q->qlen++;
}

skbuff* queue_end(skbuff_queue* q) { return (skbuff*)q; }

void drop_covered(struct sock* sk, skbuff* skb) {
    NET_INC_STATS(sock_net(sk), LINUX_MIB_TCPOFOMERGE);
    kfree_skb_reason(skb, SKB_DROP_REASON_TCP_OFOMERGE);
}

// The block list after [start, end) arrived out of order: the block it
// touches absorbs it and moves to the front, else it becomes the first.
void sack_blocks_add(tcp_endpoint* tp, u32 start, u32 end) {
    tcp_sack_block* b = tp->sack_blocks;
    int n = tp->sack_block_count;
    for (int i = 0; i < n; ++i) {
        if (tcp_sack_block_extend(&b[i], start, end)) {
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
    if (n == 4) n = 3;  // the oldest block is forgotten
    for (int j = n; j > 0; --j) b[j] = b[j - 1];
    b[0] = {start, end};
    tp->sack_block_count = (u8)(n + 1);
}

// Copies the payload of a range of queued buffers over [start, end) into
// compact linear buffers of at most 3840 bytes, in place of the originals;
// buffers wholly before start go, efficient ones at the front stay.
void collapse_range(struct sock* sk, skbuff_queue* q, skbuff* skb, skbuff* stop, u32 start, u32 end) {
    const tcp_endpoint* tp = tcp_sk(sk);
    while (skb != stop) {
        skbuff* next = skb->next;
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        if (!before(start, cb->seg_end)) {
            __skb_unlink(skb, q);
            kfree_skb(skb);
            NET_INC_STATS(sock_net(sk), LINUX_MIB_TCPRCVCOLLAPSED);
            skb = next;
            continue;
        }
        bool efficient = (cb->seg_flags & (TCPHDR_SYN | TCPHDR_FIN)) ||
                         ((u64)skb->true_size * tp->payload_ratio >> 8) <= skb->len;
        if (!efficient || before(cb->seg_start, start)) break;
        if (next != stop && cb->seg_end != TCP_SKB_CB(next)->seg_start) break;
        start = cb->seg_end;
        skb = next;
    }
    if (skb == stop || (TCP_SKB_CB(skb)->seg_flags & (TCPHDR_SYN | TCPHDR_FIN))) return;
    while (before(start, end)) {
        u32 want = end - start < 3840 ? end - start : 3840;
        skbuff* nskb = skb_alloc(want, GFP_ATOMIC | __GFP_NOWARN);
        if (!nskb) return;
        tcp_skb_cb* ncb = TCP_SKB_CB(nskb);
        memcpy(ncb, TCP_SKB_CB(skb), sizeof(*ncb));
        ncb->seg_start = ncb->seg_end = start;
        ncb->seg_flags &= ~(TCPHDR_SYN | TCPHDR_FIN);
        queue_after(q, skb->prev, nskb);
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
                skbuff* next = skb->next;
                __skb_unlink(skb, q);
                kfree_skb(skb);
                NET_INC_STATS(sock_net(sk), LINUX_MIB_TCPRCVCOLLAPSED);
                skb = next;
                if (skb == stop || (TCP_SKB_CB(skb)->seg_flags & (TCPHDR_SYN | TCPHDR_FIN))) return;
            }
        }
    }
}

// The out-of-order queue in runs of contiguous buffers: runs of several
// buffers, or long ones, are collapsed; lone small buffers are left,
// up to an eighth of the receive buffer of them.
void collapse_ooo(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff_queue* q = &tp->ooo_queue;
    u32 small_sum = 0;
    skbuff* head = q->next;
    while (head != queue_end(q)) {
        u32 start = TCP_SKB_CB(head)->seg_start, end = TCP_SKB_CB(head)->seg_end;
        skbuff* skb = head->next;
        int count = 1;
        while (skb != queue_end(q) && !after(TCP_SKB_CB(skb)->seg_start, end)) {
            if (after(TCP_SKB_CB(skb)->seg_end, end)) end = TCP_SKB_CB(skb)->seg_end;
            skb = skb->next;
            count++;
        }
        if (count == 1 && end - start < 3840) {
            small_sum += head->true_size;
            if (small_sum > (u32)sk->sk_rcvbuf / 8) return;
        } else {
            collapse_range(sk, q, head, skb, start, end);
        }
        head = skb;
    }
}

bool rcv_fits(const struct sock* sk, const skbuff* skb) {
    return atomic_read(&sk->sk_backlog.rmem_alloc) + (int)(skb ? skb->true_size : 0) <= sk->sk_rcvbuf;
}

// Charges a received buffer to the socket, reclaiming memory when the
// receive buffer is full; false when it cannot be taken.
bool rcv_mem_reserve(struct sock* sk, skbuff* skb) {
    int size = (int)skb->true_size;
    if (rcv_fits(sk, skb) && tcp_rcv_mem_charge(sk, size, skb->from_reserves)) return true;
    if (tcp_prune_rcv_memory(sk, skb) < 0) return false;
    while (!rcv_fits(sk, skb) || !tcp_rcv_mem_charge(sk, size, skb->from_reserves))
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
    NET_INC_STATS(sock_net(sk), before(start, tp->recv_next) ? LINUX_MIB_TCPDSACKOLDSENT : LINUX_MIB_TCPDSACKOFOSENT);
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

extern "C" bool tcp_ooo_prune(struct sock* sk, const skbuff* in) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool pruned = false;
    skbuff* skb;
    while ((skb = skb_peek_tail(&tp->ooo_queue))) {
        if (in && before(TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(in)->seg_start)) break;
        if (atomic_read(&sk->sk_backlog.rmem_alloc) + (int)(in ? in->true_size : 0) <= sk->sk_rcvbuf && pruned) break;
        __skb_unlink(skb, &tp->ooo_queue);
        kfree_skb_reason(skb, SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE);
        pruned = true;
    }
    if (pruned) {
        NET_INC_STATS(sock_net(sk), LINUX_MIB_OFOPRUNED);
        tp->sack_block_count = 0;
        tp->rx_opt.dsack_pending = 0;
    }
    return pruned;
}

extern "C" void tcp_ooo_purge(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skb_queue_purge(&tp->ooo_queue);
    tp->sack_block_count = 0;
}

extern "C" bool tcp_rcv_mem_reserve(struct sock* sk, skbuff* skb) { return rcv_mem_reserve(sk, skb); }

extern "C" void tcp_collapse_range(struct sock* sk, skbuff_queue* q, skbuff* first, skbuff* stop, u32 start, u32 end) {
    collapse_range(sk, q, first, stop, start, end);
}

// Reclaims receive memory before data is refused: a socket over its
// buffer stops growing its window, tiny queued buffers are copied into
// compact ones, and out-of-order data is dropped from the top as the last
// resort.  0 when the incoming buffer now fits.
extern "C" int tcp_prune_rcv_memory(struct sock* sk, skbuff* in) {
    tcp_endpoint* tp = tcp_sk(sk);
    const netns_tcp* tn = net_tcp(sock_net(sk));
    int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    if (!rmem) return -1;
    NET_INC_STATS(sock_net(sk), LINUX_MIB_PRUNECALLED);
    if (rmem >= sk->sk_rcvbuf) {
        conn_sk(sk)->ack_state.quick_acks_left = 0;
        if (sk->sk_rcvbuf < tn->tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_mem_pressure_applies(sk))
            WRITE_ONCE(sk->sk_rcvbuf, rmem < tn->tcp_rmem[2] ? rmem : tn->tcp_rmem[2]);
        if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf) {
            u32 cap = 2u * tp->advmss;
            tp->recv_wnd_limit = tp->window_limit && tp->window_limit < cap ? tp->window_limit : cap;
        }
    }
    if (rcv_fits(sk, in)) return 0;
    collapse_ooo(sk);
    skbuff_queue* rq = &sk->sk_receive_queue;
    if (rq->next != queue_end(rq)) collapse_range(sk, rq, rq->next, queue_end(rq), tp->read_seq, tp->recv_next);
    if (rcv_fits(sk, in)) return 0;
    tcp_ooo_prune(sk, in);
    if (rcv_fits(sk, in)) return 0;
    NET_INC_STATS(sock_net(sk), LINUX_MIB_RCVPRUNED);
    return -1;
}

extern "C" void tcp_ooo_queue_add(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 seq = TCP_SKB_CB(skb)->seg_start, end = TCP_SKB_CB(skb)->seg_end;
    if (!rcv_mem_reserve(sk, skb)) {
        NET_INC_STATS(sock_net(sk), LINUX_MIB_TCPOFODROP);
        if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
        kfree_skb_reason(skb, SKB_DROP_REASON_PROTO_MEM);
        return;
    }
    icsk->ack_state.ack_flags |= ICSK_ACK_NOW;
    tp->ooo_packets++;
    NET_INC_STATS(sock_net(sk), LINUX_MIB_TCPOFOQUEUE);
    skbuff_queue* q = &tp->ooo_queue;
    skbuff* tail = skb_peek_tail(q);
    bool sack = tp->rx_opt.sack_mode;
    if (!tail) {
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(q, skb);
        if (sack) {
            tp->sack_block_count = 1;
            tp->sack_blocks[0] = {seq, end};
        }
        return;
    }
    skbuff* prev;
    if (!before(seq, TCP_SKB_CB(tail)->seg_end)) {
        prev = tail;  // in sequence beyond the last hole: no search
    } else {
        // Find the last buffer starting at or before seq.
        prev = queue_end(q);
        for (skbuff* p = q->next; p != queue_end(q); p = p->next) {
            if (after(TCP_SKB_CB(p)->seg_start, seq)) break;
            prev = p;
        }
        if (prev != queue_end(q)) {
            tcp_skb_cb* pc = TCP_SKB_CB(prev);
            if (!after(end, pc->seg_end)) {
                // Everything is queued already.
                tcp_dsack_record(sk, seq, end);
                drop_covered(sk, skb);
                if (sack) sack_blocks_add(tp, seq, end);
                return;
            }
            if (pc->seg_start == seq) {
                // Same start, longer: the new buffer replaces the old one.
                skbuff* before_prev = prev->prev;
                __skb_unlink(prev, q);
                tcp_dsack_widen(sk, pc->seg_start, pc->seg_end);
                drop_covered(sk, prev);
                prev = before_prev;
            } else if (before(seq, pc->seg_end)) {
                tcp_dsack_record(sk, seq, pc->seg_end);
            }
        }
    }
    skb_set_owner_r(skb, sk);
    queue_after(q, prev, skb);
    // Buffers the new one covers go; a partly covered one widens the D-SACK.
    while (skb->next != queue_end(q)) {
        skbuff* n = skb->next;
        tcp_skb_cb* nc = TCP_SKB_CB(n);
        if (!after(end, nc->seg_start)) break;
        if (before(end, nc->seg_end)) {
            tcp_dsack_widen(sk, nc->seg_start, end);
            break;
        }
        __skb_unlink(n, q);
        tcp_dsack_widen(sk, nc->seg_start, nc->seg_end);
        drop_covered(sk, n);
    }
    if (sack) sack_blocks_add(tp, seq, end);
}

extern "C" void tcp_sack_after_advance(tcp_endpoint* tp) {
    if (skb_queue_empty(&tp->ooo_queue)) {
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
    while ((skb = skb_peek(&tp->ooo_queue))) {
        tcp_skb_cb* cb = TCP_SKB_CB(skb);
        if (after(cb->seg_start, tp->recv_next)) break;
        __skb_unlink(skb, &tp->ooo_queue);
        if (!after(cb->seg_end, tp->recv_next)) {
            tcp_dsack_widen(sk, cb->seg_start, cb->seg_end);
            kfree_skb_reason(skb, SKB_DROP_REASON_TCP_OFOMERGE);
            continue;
        }
        if (before(cb->seg_start, tp->recv_next)) {
            u32 dup = tp->recv_next - cb->seg_start;
            tcp_dsack_widen(sk, cb->seg_start, tp->recv_next);
            skb_pull(skb, dup);
            cb->seg_start = tp->recv_next;
        }
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        u32 len = cb->seg_end - cb->seg_start;
        tp->received_bytes += len - ((cb->seg_flags & TCPHDR_FIN) ? 1 : 0);
        WRITE_ONCE(tp->recv_next, cb->seg_end);
        if (cb->seg_flags & TCPHDR_FIN) {
            fin = true;
            break;
        }
    }
    tcp_sack_after_advance(tp);
    if (fin) tcp_ooo_purge(sk);
    return fin;
}

// ---- the sender's scoreboard ----

namespace {

struct sack_in {
    u32 start, end;
};

u32 get32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return ip4_ntoh(v);
}

// Marks one buffer covered by a block.
void tag_one(struct sock* sk, skbuff* skb, bool dsack, tcp_sack_state* st) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* scb = TCP_SKB_CB(skb);
    u8 sacked = scb->sack_state;
    if (dsack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_point && tp->undo_pending_retrans > 0 && after(scb->seg_end, tp->undo_point))
            tp->undo_pending_retrans--;
        if ((sacked & TCPCB_SACKED) && before(scb->seg_start, st->reorder_low)) st->reorder_low = scb->seg_start;
    }
    if (!after(scb->seg_end, tp->send_unacked)) return;
    if (!(sacked & TCPCB_SACKED)) {
        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_LOST) {
                scb->sack_state &= (u8)~(TCPCB_LOST | TCPCB_RETRANS);
                tp->lost_count--;
                tp->retrans_count--;
            }
        } else {
            if (!(sacked & TCPCB_EVER_RETRANS) && before(scb->seg_start, tp->sack_high_seq) &&
                before(scb->seg_start, st->reorder_low))
                st->reorder_low = scb->seg_start;
            if (!after(scb->seg_end, tp->recovery_point)) st->flag |= ACKF_ORIG_SACKED;
            if (scb->sack_state & TCPCB_LOST) {
                scb->sack_state &= (u8)~TCPCB_LOST;
                tp->lost_count--;
            }
        }
        scb->sack_state |= TCPCB_SACKED;
        st->flag |= ACKF_NEW_SACKED;
        tp->sacked_count++;
        tp->delivered_count++;
        st->newly_sacked++;
        tcp_rack_advance(tp, scb->sack_state, scb->seg_end, scb->tx_us);
        tcp_rate_skb_delivered(sk, skb, st->rate);
        if (after(scb->seg_start, tp->sack_high_seq)) tp->sack_high_seq = scb->seg_start;
    }
    if (dsack && (scb->sack_state & TCPCB_RETRANS)) {
        scb->sack_state &= (u8)~TCPCB_RETRANS;
        tp->retrans_count--;
    }
}

} // namespace

extern "C" int tcp_sack_tag(struct sock* sk, const skbuff* ack_skb, u32 prior_snd_una, tcp_sack_state* st) {
    tcp_endpoint* tp = tcp_sk(sk);
    net* ns = sock_net(sk);
    const u8* opt = (const u8*)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sack_off;
    int n = (opt[1] - 2) / 8;
    if (n > 4) n = 4;
    if (n <= 0) return 0;
    sack_in blocks[4];
    for (int i = 0; i < n; ++i) blocks[i] = {get32(opt + 2 + 8 * i), get32(opt + 6 + 8 * i)};
    if (!tp->sacked_count) tp->sack_high_seq = tp->send_unacked;
    st->reorder_low = tp->send_next;
    u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;

    // A first block below the ACK, or inside the second, reports a duplicate.
    bool dsack = false;
    if (before(blocks[0].start, ack)) {
        dsack = true;
        NET_INC_STATS(ns, LINUX_MIB_TCPDSACKRECV);
    } else if (n > 1 && !after(blocks[0].end, blocks[1].end) && !before(blocks[0].start, blocks[1].start)) {
        dsack = true;
        NET_INC_STATS(ns, LINUX_MIB_TCPDSACKOFORECV);
    }
    if (dsack) {
        u32 len = blocks[0].end - blocks[0].start;
        u32 segs = 0;
        if (before(blocks[0].start, blocks[0].end) && len <= tp->max_window_seen) {
            if (len > tp->mss_cache && tp->mss_cache)
                segs = (len + tp->mss_cache - 1) / tp->mss_cache;
            else
                segs = 1;
            if (len <= tp->mss_cache && blocks[0].end == tp->tlp_high_seq) st->flag |= ACKF_DSACK_TLP;
        }
        tp->dsack_dup_count += segs;
        if (!segs || tp->dsack_dup_count > tp->retrans_total) {
            NET_INC_STATS(ns, LINUX_MIB_TCPDSACKIGNOREDDUBIOUS);
            dsack = false;
        } else {
            tcp_ext_stats_add(ns, LINUX_MIB_TCPDSACKRECVSEGS, segs);
            st->flag |= ACKF_DSACK;
            tp->delivered_count += segs;
            if (tp->undo_point && tp->undo_pending_retrans > 0 && after(blocks[0].end, tp->undo_point) &&
                !after(blocks[0].end, prior_snd_una)) {
                tp->undo_pending_retrans -= (s32)segs;
                if (tp->undo_pending_retrans < 0) tp->undo_pending_retrans = 0;
            }
        }
    }
    if (before(ack, prior_snd_una - tp->max_window_seen)) return st->flag;
    if (!tp->unacked_count) return st->flag;

    // Valid blocks lie within what was sent.
    sack_in used[4];
    bool used_dsack[4];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        sack_in b = blocks[i];
        bool is_dsack = dsack && i == 0;
        bool valid = !after(b.end, tp->send_next) && before(b.start, b.end) && before(b.start, tp->send_next);
        if (valid && !after(b.start, tp->send_unacked)) {
            valid = is_dsack && tp->undo_point && !after(b.end, tp->send_unacked) && !before(b.start, tp->undo_point);
            if (!valid && !is_dsack && ack != tp->send_unacked) continue;  // reordered ACK: skipped silently
        }
        if (!valid) {
            if (is_dsack)
                NET_INC_STATS(ns, tp->undo_point ? LINUX_MIB_TCPDSACKIGNOREDOLD : LINUX_MIB_TCPDSACKIGNOREDNOUNDO);
            else
                NET_INC_STATS(ns, LINUX_MIB_TCPSACKDISCARD);
            continue;
        }
        if (!after(b.end, prior_snd_una)) continue;
        used[m] = b;
        used_dsack[m] = is_dsack;
        m++;
    }
    // One pass over the queue in sequence order for each block.
    for (int i = 0; i < m; ++i) {
        for (skbuff* skb = tp->rtx_queue.next; skb != (skbuff*)&tp->rtx_queue; skb = skb->next) {
            tcp_skb_cb* scb = TCP_SKB_CB(skb);
            if (!after(scb->seg_end, used[i].start)) continue;
            if (!before(scb->seg_start, used[i].end)) break;
            // A buffer straddling a block edge is not tagged.
            if (before(scb->seg_start, used[i].start) || after(scb->seg_end, used[i].end)) continue;
            tag_one(sk, skb, used_dsack[i], st);
        }
    }
    for (int i = 0; i < 4; ++i) tp->sack_cache[i] = i < m ? tcp_sack_block{used[i].start, used[i].end} : tcp_sack_block{0, 0};
    if (!(conn_sk(sk)->ca_state == TCP_CA_LOSS && !tp->undo_point)) tcp_reordering_check(sk, st->reorder_low, false);
    return st->flag;
}

extern "C" void tcp_reordering_check(struct sock* sk, u32 low_seq, bool ts) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 high = tp->sack_high_seq;
    if (!before(low_seq, high) || !tp->mss_cache) return;
    u32 metric = high - low_seq;
    if (metric > tp->reorder_degree * tp->mss_cache) {
        u32 degree = (metric + tp->mss_cache - 1) / tp->mss_cache;
        u32 cap = (u32)net_tcp(sock_net(sk))->tcp_max_reordering;
        tp->reorder_degree = degree < cap ? degree : cap;
    }
    tp->reorder_events++;
    NET_INC_STATS(sock_net(sk), ts ? LINUX_MIB_TCPTSREORDER : LINUX_MIB_TCPSACKREORDER);
}
