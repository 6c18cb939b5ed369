// The TCP information record: a connection's state in a fixed 280-byte
// layout, as the level-6 option 11 returns it; and the statistics
// attributes a stamp-only transmit time stamp carries.
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/ip.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

namespace {

// The explicit T fixes how many bytes are written, so put<u64> of a 32-bit count widens it first.
// Copying bytes keeps the store valid at whatever alignment rec has; the caller must keep off +
// sizeof(T) inside the record.
template <class T>
void put(u8* rec, unsigned off, T v) {
    memcpy(rec + off, &v, sizeof(v));
}

// An all-ones 32-bit rate must stay all-ones when widened; plain conversion would turn it into
// 4294967295, an ordinary rate.
u64 pacing(u32 rate) { return rate == ~0u ? ~0ull : rate; }

// Netlink-format attributes (host order, 4-byte aligned) appended to a
// buffer; 64-bit values sit 8-aligned behind a pad attribute when needed.
struct attr_writer {
    skbuff* skb;
    void raw(u16 type, const void* v, u16 len) {
        u16 hdr[2] = {(u16)(4 + len), type};
        // The length in the header leaves out the padding, while the buffer grows by the padded
        // size. For len 1 the header says 5, 8 bytes are taken and the last 3 are zeroed, so no
        // stale buffer bytes leave with the attribute.
        u8* p = (u8*)skb_put(skb, (4u + len + 3u) & ~3u);
        memcpy(p, hdr, 4);
        memcpy(p + 4, v, len);
        for (u16 i = len; (i & 3) != 0; i++) p[4 + i] = 0;
    }
    void u8v(u16 type, u8 v) { raw(type, &v, 1); }
    void u16v(u16 type, u16 v) { raw(type, &v, 2); }
    void u32v(u16 type, u32 v) { raw(type, &v, 4); }
    void u64v(u16 type, u64 v) {
        // The value starts 4 bytes after the tail. With the tail at 16 it would land at 20, so an
        // empty 4-byte attribute of type 0 moves the header to 20 and the value to 24.
        if (((unsigned long)skb_tail_pointer(skb) + 4) & 7) raw(0, nullptr, 0);
        raw(type, &v, 8);
    }
};

// Room for every attribute: ten 64-bit ones with their pads, twelve of
// 32 bits, four of 8 and one of 16.
constexpr unsigned kStampStatsSize = 10 * 16 + 12 * 8 + 4 * 8 + 8;

} // namespace


// The send-limitation clocks in microseconds, the running one up to now.
extern "C" void tcp_info_fill_chrono(const struct sock* sk, u8* rec) {
    const tcp_endpoint* tp = tcp_sk(sk);
    u64 t[3];
    for (int k = 0; k < 3; k++) {
        t[k] = tp->chrono_time[k];
        // chrono_kind is one more than the index of the running clock, so 0 matches none. With
        // kind 2, 40 ticks stored and a start 10 ticks ago, t[1] becomes 50 and then 50000; the
        // factor 1000 holds only for a tick of one millisecond.
        if (tp->chrono_kind == k + 1) t[k] += (u32)jiffies - tp->chrono_started;
        t[k] *= 1000;
    }
    // The first field is the sum of all three clocks, so it includes the two limited times that
    // follow it.
    put<u64>(rec, 168, t[0] + t[1] + t[2]);
    put<u64>(rec, 176, t[1]);
    put<u64>(rec, 184, t[2]);
}

extern "C" void tcp_info_fill(struct sock* sk, u8* rec) {
    // Clearing first matters: the early returns leave most fields unset, and the words at 40 and
    // 48 are not written even on the full path.
    memset(rec, 0, TCP_INFO_LEN);
    if (sk->sk_type != SOCK_STREAM) return;
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    u32 now = (u32)jiffies;
    rec[0] = sk->sk_state;
    put<u64>(rec, 104, pacing(sk->sk_pacing_rate));
    put<u64>(rec, 112, pacing(sk->sk_max_pacing_rate));
    put<u32>(rec, 88, tp->reorder_degree);
    put<u32>(rec, 80, tp->cong_window);
    // A listener reuses offsets 24 and 28 for its accept queue length and limit, which otherwise
    // hold unacked and sacked counts. It returns before the lock is taken, so it needs no
    // release_sock.
    if (sk->sk_state == TCP_LISTEN) {
        put<u32>(rec, 24, sk->sk_ack_backlog);
        put<u32>(rec, 28, sk->sk_max_ack_backlog);
        return;
    }
    lock_sock_nested(sk, 0);
    rec[1] = icsk->ca_state;
    rec[2] = icsk->retransmit_count;
    rec[3] = icsk->probe_count;
    rec[4] = icsk->backoff_exp;
    u8 opts = 0;
    if (tp->rx_opt.ts_enabled) opts |= 0x01;
    if (tp->rx_opt.sack_mode) opts |= 0x02;
    if (tp->rx_opt.wscale_enabled) {
        opts |= 0x04;
        // Peer shift in the high nibble, local in the low: 7 and 10 give 0x7a. Without window
        // scaling the byte stays 0.
        rec[6] = (u8)(tp->rx_opt.peer_wscale << 4 | (tp->rx_opt.local_wscale & 0xf));
    }
    if (tp->ecn_state & 0x11) opts |= 0x08;
    if (tp->ecn_state & 0x08) opts |= 0x10;
    if (tp->conn_flags & 0x40) opts |= 0x40;
    rec[5] = opts;
    if (tp->sample_app_limited) rec[7] |= 0x80;
    put<u32>(rec, 8, icsk->rto_cur * 1000);
    // The reported delayed-ACK timeout is capped below the retransmission floor. Raising the floor
    // to at least 2 keeps floor - 1 from reaching 0 or wrapping. With a floor of 200, a ceiling of
    // 40 and a timeout of 50, 40 ticks are reported as 40000.
    u32 floor = icsk->rto_floor > 2 ? icsk->rto_floor : 2;
    u32 ceiling = floor - 1 < icsk->delack_ceiling ? floor - 1 : icsk->delack_ceiling;
    u32 ato = icsk->ack_state.ack_timeout < ceiling ? icsk->ack_state.ack_timeout : ceiling;
    put<u32>(rec, 12, ato * 1000);
    put<u32>(rec, 16, tp->mss_cache);
    put<u32>(rec, 20, icsk->ack_state.recv_mss_estimate);
    put<u32>(rec, 24, tp->unacked_count);
    put<u32>(rec, 28, tp->sacked_count);
    put<u32>(rec, 32, tp->lost_count);
    put<u32>(rec, 36, tp->retrans_count);
    put<u32>(rec, 44, now - tp->last_send_stamp);
    put<u32>(rec, 52, now - icsk->ack_state.last_rcv_time);
    put<u32>(rec, 56, now - tp->last_ack_recv_stamp);
    put<u32>(rec, 60, icsk->path_mtu_cookie);
    put<u32>(rec, 64, tp->recv_wnd_limit);
    // The smoothed RTT is stored times 8 and the deviation is shifted down by 2, so a stored 80000
    // reads as 10000 microseconds.
    put<u32>(rec, 68, tp->srtt_x8_us >> 3);
    put<u32>(rec, 72, tp->rtt_dev_us >> 2);
    put<u32>(rec, 76, tp->slow_start_thresh);
    put<u32>(rec, 84, tp->advmss);
    put<u32>(rec, 92, tp->recv_rtt_x8_us >> 3);
    tcp_info_fill_chrono(sk, rec);
    put<u32>(rec, 96, tp->recv_space);
    put<u32>(rec, 100, tp->retrans_total);
    put<u64>(rec, 120, tp->acked_bytes);
    put<u64>(rec, 128, tp->received_bytes);
    put<u32>(rec, 136, tp->out_segments);
    put<u32>(rec, 140, tp->in_segments);
    // The signed difference survives sequence wrap: an end of 0x10 and a next of 0xfffffff0 give
    // 32. A negative result is reported as 0.
    s32 notsent = (s32)(tp->write_end_seq - tp->send_next);
    put<u32>(rec, 144, notsent > 0 ? (u32)notsent : 0);
    put<u32>(rec, 148, tcp_min_rtt(tp));
    put<u32>(rec, 152, tp->in_data_segments);
    put<u32>(rec, 156, tp->out_data_segments);
    put<u64>(rec, 160, tcp_delivery_rate(tp));
    put<u32>(rec, 192, tp->delivered_count);
    put<u32>(rec, 196, tp->delivered_ce_count);
    put<u64>(rec, 200, tp->sent_bytes);
    put<u64>(rec, 208, tp->retrans_bytes);
    put<u32>(rec, 216, tp->dsack_dup_count);
    put<u32>(rec, 220, tp->reorder_events);
    put<u32>(rec, 224, tp->ooo_packets);
    put<u32>(rec, 228, tp->send_wnd);
    put<u32>(rec, 232, tp->recv_wnd);
    put<u32>(rec, 236, tp->plb_rehash_count + tp->timeout_rehash_count);
    put<u16>(rec, 240, tp->rto_count);
    put<u16>(rec, 242, tp->rto_recoveries);
    u32 rto_time = tp->rto_time_total;
    // A nonzero stamp marks a timeout period still running, whose elapsed time is added to the
    // local copy only; the socket's total is unchanged.
    if (tp->rto_stamp) rto_time += tcp_clock_ms() - tp->rto_stamp;
    put<u32>(rec, 244, rto_time);
    put<u32>(rec, 248, tp->ce_received);
    for (int k = 0; k < 3; k++) {
        put<u32>(rec, 252 + 4 * k, tp->ecn_bytes_delivered[k]);
        put<u32>(rec, 264 + 4 * k, tp->ecn_bytes_received[k]);
    }
    u32 ecn_mode = (tp->ecn_state & 0x01 ? 1u : 0u) | (tp->ecn_state & 0x10 ? 2u : 0u);
    // Mode takes bits 30-31, option state 28-29 and the fail code 24-27, so mode 2, state 1 and
    // fail 3 give 0x93000000. Nothing is masked, so a wider value would spill into its neighbour.
    put<u32>(rec, 276, ecn_mode << 30 | (u32)tp->accecn_opt_state << 28 | (u32)tp->accecn_fail << 24);
    release_sock(sk);
}

// Takes no socket lock and allocates without sleeping. The caller gets the new buffer, or null if
// allocation fails. A new attribute here also needs its room added to kStampStatsSize.
extern "C" skbuff* tcp_timestamp_stats_build(const struct sock* sk, const skbuff* orig, const skbuff* ack_skb) {
    skbuff* skb = skb_alloc(kStampStatsSize + 8, GFP_ATOMIC);
    if (!skb) return nullptr;
    const tcp_endpoint* tp = tcp_sk(sk);
    const conn_sock* icsk = conn_sk(sk);
    // Only the 24 bytes at 168 to 191 are filled in this scratch record; the rest is uninitialized
    // and must not be read.
    u8 clocks[TCP_INFO_LEN];
    tcp_info_fill_chrono(sk, clocks);
    u64 busy, rwnd_limited, sndbuf_limited;
    memcpy(&busy, clocks + 168, 8);
    memcpy(&rwnd_limited, clocks + 176, 8);
    memcpy(&sndbuf_limited, clocks + 184, 8);
    attr_writer w{skb};
    w.u64v(1, busy);
    w.u64v(2, rwnd_limited);
    w.u64v(3, sndbuf_limited);
    w.u64v(4, tp->out_data_segments);
    w.u64v(5, tp->retrans_total);
    w.u64v(6, pacing(READ_ONCE(sk->sk_pacing_rate)));
    w.u64v(7, tcp_delivery_rate(tp));
    w.u32v(8, tp->cong_window);
    w.u32v(9, tp->reorder_degree);
    w.u32v(10, tcp_min_rtt(tp));
    w.u8v(11, icsk->retransmit_count);
    w.u8v(12, tp->sample_app_limited ? 1 : 0);
    w.u32v(15, tp->slow_start_thresh);
    w.u32v(16, tp->delivered_count);
    w.u32v(17, tp->delivered_ce_count);
    s32 unacked = (s32)(READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->send_unacked));
    w.u32v(13, unacked > 0 ? (u32)unacked : 0);
    w.u8v(14, icsk->ca_state);
    w.u64v(18, tp->sent_bytes);
    w.u64v(19, tp->retrans_bytes);
    w.u32v(20, tp->dsack_dup_count);
    w.u32v(21, tp->reorder_events);
    w.u32v(22, tp->srtt_x8_us >> 3);
    w.u16v(23, tp->timeout_rehash_count);
    s32 notsent = (s32)(READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->send_next));
    w.u32v(24, notsent > 0 ? (u32)notsent : 0);
    w.u64v(25, orig->timestamp);
    // Without an ACK packet the attribute is left out altogether; with one of neither protocol it
    // is present and 0.
    if (ack_skb) {
        u8 ttl = 0;
        if (ack_skb->proto == 0x0800)
            ttl = ip_hdr(ack_skb)->ttl;
        else if (ack_skb->proto == 0x86DD)
            ttl = ipv6_hdr(ack_skb)->hop_limit;
        w.u8v(26, ttl);
    }
    w.u32v(27, tp->plb_rehash_count + tp->timeout_rehash_count);
    return skb;
}
