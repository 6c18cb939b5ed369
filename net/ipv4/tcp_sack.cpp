// TCP's selective acknowledgements on the sender's side: the scoreboard
// that the SACK blocks of an ACK mark in the retransmission tree.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>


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
void tag_one(struct sock* sk, skbuff* skb, bool dsack, ack_work_state* st) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_skb_cb* scb = TCP_SKB_CB(skb);
    u8 sacked = scb->sack_state;
    u32 pcount = tcp_skb_pcount(skb);
    if (dsack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_point && tp->undo_pending_retrans > 0 && after(scb->seg_end, tp->undo_point))
            tp->undo_pending_retrans -= (s32)(pcount < (u32)tp->undo_pending_retrans ? pcount : tp->undo_pending_retrans);
        if ((sacked & TCPCB_SACKED) && before(scb->seg_start, st->reorder_low)) st->reorder_low = scb->seg_start;
    }
    if (!after(scb->seg_end, tp->send_unacked)) return;
    if (!(sacked & TCPCB_SACKED)) {
        tcp_rack_advance(tp, sacked, scb->seg_end, scb->tx_us);
        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_LOST) {
                scb->sack_state &= (u8)~(TCPCB_LOST | TCPCB_RETRANS);
                tp->lost_count -= pcount;
                tp->retrans_count -= pcount;
            }
        } else {
            if (!(sacked & TCPCB_EVER_RETRANS)) {
                if (before(scb->seg_start, tcp_sack_high_mark(tp)) && before(scb->seg_start, st->reorder_low))
                    st->reorder_low = scb->seg_start;
                if (!after(scb->seg_end, tp->recovery_point)) st->flag |= ACKF_ORIG_SACKED;
                if (!st->first_sack_us) st->first_sack_us = scb->tx_us;
                st->last_sack_us = scb->tx_us;
            }
            if (scb->sack_state & TCPCB_LOST) {
                scb->sack_state &= (u8)~TCPCB_LOST;
                tp->lost_count -= pcount;
            }
        }
        scb->sack_state |= TCPCB_SACKED;
        st->flag |= ACKF_NEW_SACKED;
        tp->sacked_count += pcount;
        tp->delivered_count += pcount;
        st->delivered += pcount;
        st->sack_bytes += scb->seg_end - scb->seg_start;
        tcp_rate_skb_delivered(sk, skb, st->rate);
        if (!tp->sack_high_buffer || after(scb->seg_start, TCP_SKB_CB(tp->sack_high_buffer)->seg_start))
            tp->sack_high_buffer = skb;
    }
    if (dsack && (scb->sack_state & TCPCB_RETRANS)) {
        scb->sack_state &= (u8)~TCPCB_RETRANS;
        tp->retrans_count -= pcount;
    }
}

// A buffer straddling a block edge is split there, at a whole number of
// its segments; false when the edge cannot be met.
bool split_at_block_edge(struct sock* sk, skbuff* skb, u32 start, u32 end) {
    tcp_skb_cb* scb = TCP_SKB_CB(skb);
    u32 mss = tcp_skb_pcount(skb) > 1 ? skb_shinfo(skb)->gso_size : scb->seg_end - scb->seg_start;
    if (!mss) return false;
    if (before(scb->seg_start, start)) {
        u32 len = start - scb->seg_start;
        if (len % mss) return false;
        if (tcp_split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, mss)) return false;
        return false;  // the tail is a buffer of its own now: the walk reaches it next
    }
    if (after(scb->seg_end, end)) {
        u32 len = end - scb->seg_start;
        if (len % mss) return false;
        if (tcp_split_buffer(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, mss)) return false;
    }
    return true;
}

} // namespace

extern "C" int tcp_sack_tag(struct sock* sk, const skbuff* ack_skb, u32 prior_snd_una, ack_work_state* st) {
    tcp_endpoint* tp = tcp_sk(sk);
    net* ns = sock_net(sk);
    const u8* opt = (const u8*)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sack_off;
    int n = (opt[1] - 2) / 8;
    if (n > 4) n = 4;
    if (n <= 0) return 0;
    sack_in blocks[4];
    for (int i = 0; i < n; ++i) blocks[i] = {get32(opt + 2 + 8 * i), get32(opt + 6 + 8 * i)};
    if (!tp->sacked_count) tp->sack_high_buffer = tcp_rtx_head(tp);
    st->reorder_low = tp->send_next;
    u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;

    // A first block below the ACK, or inside the second, reports a duplicate.
    bool dsack = false;
    if (before(blocks[0].start, ack)) {
        dsack = true;
        NET_INC_STATS(ns, NET_MIB_TCPDSACKRECV);
    } else if (n > 1 && !after(blocks[0].end, blocks[1].end) && !before(blocks[0].start, blocks[1].start)) {
        dsack = true;
        NET_INC_STATS(ns, NET_MIB_TCPDSACKOFORECV);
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
            NET_INC_STATS(ns, NET_MIB_TCPDSACKIGNOREDDUBIOUS);
            dsack = false;
        } else {
            tcp_ext_stats_add(ns, NET_MIB_TCPDSACKRECVSEGS, segs);
            st->flag |= ACKF_DSACK;
            tp->delivered_count += segs;
            st->delivered += segs;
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
            // An old D-SACK counts when it reports what the undo is waiting
            // for: above the undo point, or crossing it by no more than a
            // window (its part below the point overstates, but is bounded).
            valid = is_dsack && tp->undo_point && !after(b.end, tp->send_unacked) &&
                    (!before(b.start, tp->undo_point) ||
                     (after(b.end, tp->undo_point) && !before(b.start, b.end - tp->max_window_seen)));
            if (!valid && !is_dsack && ack != tp->send_unacked) continue;  // reordered ACK: skipped silently
        }
        if (!valid) {
            if (is_dsack)
                NET_INC_STATS(ns, tp->undo_point ? NET_MIB_TCPDSACKIGNOREDOLD : NET_MIB_TCPDSACKIGNOREDNOUNDO);
            else
                NET_INC_STATS(ns, NET_MIB_TCPSACKDISCARD);
            continue;
        }
        if (!after(b.end, prior_snd_una)) continue;
        used[m] = b;
        used_dsack[m] = is_dsack;
        m++;
    }
    // Blocks in sequence order, the D-SACK keeping its mark.
    for (int i = 0; i < m; ++i)
        for (int j = i + 1; j < m; ++j)
            if (after(used[i].start, used[j].start)) {
                sack_in b = used[i];
                used[i] = used[j];
                used[j] = b;
                bool d = used_dsack[i];
                used_dsack[i] = used_dsack[j];
                used_dsack[j] = d;
            }
    // Each block is walked from the buffer holding its start, found in the
    // tree; what the previous ACK reported already is skipped.
    for (int i = 0; i < m; ++i) {
        u32 start = used[i].start, end = used[i].end;
        if (!used_dsack[i]) {
            for (const tcp_sack_block& c : tp->sack_cache) {
                if (!c.start && !c.end) continue;
                if (!before(start, c.start) && !after(end, c.end)) {
                    start = end;  // wholly reported before
                    break;
                }
                if (!before(start, c.start) && before(start, c.end)) start = c.end;  // only the new tail
                else if (!after(end, c.end) && after(end, c.start)) end = c.start;    // only the new head
            }
        }
        if (!before(start, end)) continue;
        for (skbuff* skb = tcp_rtx_find(tp, start); skb;) {
            tcp_skb_cb* scb = TCP_SKB_CB(skb);
            if (!before(scb->seg_start, end)) break;
            if ((before(scb->seg_start, start) || after(scb->seg_end, end)) &&
                !split_at_block_edge(sk, skb, start, end)) {
                skb = tcp_rtx_next(skb);
                continue;
            }
            tag_one(sk, skb, used_dsack[i], st);
            skb = tcp_rtx_next(skb);
        }
    }
    for (int i = 0; i < 4; ++i) tp->sack_cache[i] = i < m ? tcp_sack_block{used[i].start, used[i].end} : tcp_sack_block{0, 0};
    if (!(conn_sk(sk)->ca_state == TCP_CA_LOSS && !tp->undo_point)) tcp_reordering_check(sk, st->reorder_low, false);
    return st->flag;
}

extern "C" void tcp_reordering_check(struct sock* sk, u32 low_seq, bool ts) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 high = tcp_sack_high_mark(tp);
    if (!before(low_seq, high) || !tp->mss_cache) return;
    u32 metric = high - low_seq;
    if (metric > tp->reorder_degree * tp->mss_cache) {
        u32 degree = (metric + tp->mss_cache - 1) / tp->mss_cache;
        u32 cap = (u32)net_tcp(sock_net(sk))->tcp_max_reordering;
        tp->reorder_degree = degree < cap ? degree : cap;
    }
    tp->reorder_events++;
    NET_INC_STATS(sock_net(sk), ts ? NET_MIB_TCPTSREORDER : NET_MIB_TCPSACKREORDER);
}
