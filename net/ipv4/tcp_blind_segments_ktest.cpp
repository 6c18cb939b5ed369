// SYNs and resets a connection did not ask for (RFC 5961), and data it
// cannot take (old, beyond its window, into a closed one), over IPv4 and
// IPv6: what each one counts, whether the socket counts it dropped, the
// state it leaves, and the fast-open black-hole mark of a blind reset.
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

namespace {

enum class setup_kind { plain, sacked, close_wait, fastopen, fastopen_had_data, streamed, shrunk_window, zero_window };

struct blind_row {
    const char* what;
    setup_kind setup;
    u32 seq_off;  // from the receiver's next expected sequence
    u8 flags;
    u32 syn_challenges, in_errs, challenge_acks, drops, blackholes;
    int state;
    unsigned data_len = 0;  // bytes of the segment, from the start of `stream_data`
    u32 ack_off = 0;        // the acknowledgement, from the receiver's next sequence
};

// What a streamed set-up sends and the server reads before the row.
constexpr char stream_data[] = "hello";
constexpr unsigned stream_len = 5;

// Out-of-order bytes at recv_next + 10 give the server one SACK block,
// [recv_next + 10, recv_next + 14).
constexpr u32 sack_off = 10, sack_len = 4;
constexpr u32 far = 0x40000000u;
// "TCPFastOpenBlackhole" of the extended statistics.
constexpr unsigned fastopen_blackhole_mib = 94;

const blind_row blind_rows[] = {
    {"SYN beyond the window", setup_kind::plain, far, TCPHDR_SYN, 1, 1, 1, 1, 0, TCP_ESTABLISHED},
    {"SYN before the window", setup_kind::plain, 0u - 100000u, TCPHDR_SYN, 1, 1, 1, 1, 0, TCP_ESTABLISHED},
    {"SYN at the next sequence", setup_kind::plain, 0, TCPHDR_SYN, 1, 1, 1, 1, 0, TCP_ESTABLISHED},
    {"SYN with ACK in the window", setup_kind::plain, 50, TCPHDR_SYN | TCPHDR_ACK, 1, 1, 1, 1, 0, TCP_ESTABLISHED},
    // Outside ESTABLISHED a SYN is no input error.
    {"SYN in CLOSE-WAIT", setup_kind::close_wait, 0, TCPHDR_SYN, 1, 0, 1, 1, 0, TCP_CLOSE_WAIT},
    {"RST in the window", setup_kind::plain, 100, TCPHDR_RST, 0, 0, 1, 1, 0, TCP_ESTABLISHED},
    {"RST beyond the window", setup_kind::plain, far, TCPHDR_RST, 0, 0, 0, 1, 0, TCP_ESTABLISHED},
    {"RST at the next sequence", setup_kind::plain, 0, TCPHDR_RST, 0, 0, 0, 0, 0, TCP_CLOSE},
    {"RST at the highest SACK end", setup_kind::sacked, sack_off + sack_len, TCPHDR_RST, 0, 0, 0, 0, 0, TCP_CLOSE},
    {"RST at a SACK block's start", setup_kind::sacked, sack_off, TCPHDR_RST, 0, 0, 1, 1, 0, TCP_ESTABLISHED},
    {"RST to a fast-open client with no data back", setup_kind::fastopen, 100, TCPHDR_RST, 0, 0, 1, 1, 1,
     TCP_ESTABLISHED},
    {"RST to a fast-open client that had data", setup_kind::fastopen_had_data, 100, TCPHDR_RST, 0, 0, 1, 1, 0,
     TCP_ESTABLISHED},
    // Data the receiver cannot take is dropped and counted so.
    {"data ending at the next sequence", setup_kind::streamed, 0u - stream_len, TCPHDR_ACK, 0, 0, 0, 1, 0,
     TCP_ESTABLISHED, stream_len},
    {"data beyond a shrunk window", setup_kind::shrunk_window, 100, TCPHDR_ACK, 0, 0, 0, 1, 0, TCP_ESTABLISHED,
     stream_len},
    {"data into a zero window", setup_kind::zero_window, 0, TCPHDR_ACK, 0, 0, 0, 1, 0, TCP_ESTABLISHED, stream_len},
    {"an old FIN in CLOSE-WAIT", setup_kind::close_wait, 0u - 1, TCPHDR_ACK | TCPHDR_FIN, 0, 0, 0, 1, 0,
     TCP_CLOSE_WAIT},
    // An ACK the receiver cannot take draws a challenge ACK; the segment
    // is dropped and counted so.
    {"an ACK of data not yet sent", setup_kind::plain, 0, TCPHDR_ACK, 0, 0, 1, 1, 0, TCP_ESTABLISHED, 0, 100},
    {"data with an ACK of data not yet sent", setup_kind::plain, 0, TCPHDR_ACK, 0, 0, 1, 1, 0, TCP_ESTABLISHED,
     stream_len, 100},
    {"an ACK older than anything sent", setup_kind::plain, 0, TCPHDR_ACK, 0, 0, 1, 1, 0, TCP_ESTABLISHED,
     stream_len, 0u - 1},
};

// The window the receiver offers: `wnd` bytes from the next sequence,
// and no larger one ever offered.
void window_set(struct sock* sk, u32 wnd, bool edge_too) {
    tcp_endpoint* tp = tcp_sk(sk);
    lock_sock_nested(sk, 0);
    tp->recv_window_base = tp->recv_next;
    tp->recv_wnd = wnd;
    if (edge_too) tp->recv_window_max_edge = tp->recv_next + wnd;
    release_sock(sk);
}

// Brings the row's receiver to its starting point; false when it could
// not.
bool blind_setup(tcp_ktest_conn* t, const blind_row& r, struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    switch (r.setup) {
    case setup_kind::plain:
        return true;
    case setup_kind::sacked: {
        if (!tp->rx_opt.sack_mode) return false;
        skbuff* skb = tcp_ktest_segment(t, tp->recv_next + sack_off, TCPHDR_ACK, "wxyz", sack_len);
        if (!skb) return false;
        tcp_ktest_receive(skb);
        return tp->sack_block_count == 1 && tp->sack_blocks[0].end == tp->recv_next + sack_off + sack_len;
    }
    case setup_kind::close_wait: {
        skbuff* skb = tcp_ktest_segment(t, tp->recv_next, TCPHDR_ACK | TCPHDR_FIN, "", 0);
        if (!skb) return false;
        tcp_ktest_receive(skb);
        return sk->sk_state == TCP_CLOSE_WAIT;
    }
    case setup_kind::streamed:
        return tp->recv_next == tp->read_seq && skb_queue_empty(&sk->sk_receive_queue);
    case setup_kind::shrunk_window:
        // Offered 50 bytes after a larger window: data at 100 lies within
        // the largest edge, beyond the window.
        window_set(sk, 50, false);
        return after(tp->recv_window_max_edge, tp->recv_next + 100 + stream_len);
    case setup_kind::zero_window:
        window_set(sk, 0, true);
        return tcp_receive_window(tp) == 0 && skb_queue_empty(&sk->sk_receive_queue);
    case setup_kind::fastopen:
    case setup_kind::fastopen_had_data:
        net_tcp(t->ns)->tcp_fastopen_blackhole_timeout = 3600;
        lock_sock_nested(sk, 0);
        tp->syn_had_fastopen = 1;
        if (r.setup == setup_kind::fastopen_had_data) tp->in_data_segments = 1;
        release_sock(sk);
        return tp->in_data_segments == (r.setup == setup_kind::fastopen_had_data ? 1u : 0u);
    }
    return false;
}

void blind_segments_for(struct ktest* kt, int family, u16 first_port) {
    u16 port = first_port;
    for (const blind_row& r : blind_rows) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, family, port++));
        const bool to_client = r.setup == setup_kind::fastopen || r.setup == setup_kind::fastopen_had_data;
        struct sock* sk = to_client ? t.client->sk : t.server->sk;
        struct sock* peer = to_client ? t.server->sk : t.client->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        // Real bytes first, read by the receiver: a duplicate of them is
        // old data.
        if (r.setup == setup_kind::streamed) KT_CHECK(tcp_ktest_stream(&t, stream_data, stream_len));
        // Only made-up segments reach the receiver; its answers wait on
        // the busy peer's backlog.
        lock_sock_nested(peer, 0);
        if (!blind_setup(&t, r, sk)) {
            ktest_diag("%s: set-up failed", r.what);
            KT_CHECK(false);
        } else {
            const u32* ext = t.ns->inet.mib->ext;
            const u32* tcp = t.ns->inet.mib->tcp;
            const u32 syn_chal = ext[NET_MIB_TCPSYNCHALLENGE], chal = ext[NET_MIB_TCPCHALLENGEACK];
            const u32 errs = tcp[TCP_MIB_INERRS], holes = ext[fastopen_blackhole_mib];
            const int times = atomic_read(&net_tcp(t.ns)->tfo_active_disable_times);
            const int drops = atomic_read(&sk->sk_drops);
            tp->last_offwindow_ack = 0;
            skbuff* skb = tcp_ktest_segment_to(&t, sk, tp->recv_next + r.seq_off, tcp_sk(peer)->recv_next + r.ack_off, r.flags,
                                               stream_data, r.data_len);
            KT_ASSERT(skb);
            tcp_ktest_receive(skb);
            const u32 got_drops = (u32)(atomic_read(&sk->sk_drops) - drops);
            ktest_diag("%s (%s): TCPSYNChallenge +%u, InErrs +%u, TCPChallengeACK +%u, drops +%u, "
                       "TCPFastOpenBlackhole +%u, state %d",
                       r.what, family == AF_INET6 ? "IPv6" : "IPv4", ext[NET_MIB_TCPSYNCHALLENGE] - syn_chal,
                       tcp[TCP_MIB_INERRS] - errs, ext[NET_MIB_TCPCHALLENGEACK] - chal, got_drops,
                       ext[fastopen_blackhole_mib] - holes, (int)sk->sk_state);
            KT_CHECK_EQ(ext[NET_MIB_TCPSYNCHALLENGE] - syn_chal, r.syn_challenges);
            KT_CHECK_EQ(tcp[TCP_MIB_INERRS] - errs, r.in_errs);
            KT_CHECK_EQ(ext[NET_MIB_TCPCHALLENGEACK] - chal, r.challenge_acks);
            KT_CHECK_EQ(got_drops, r.drops);
            KT_CHECK_EQ(ext[fastopen_blackhole_mib] - holes, r.blackholes);
            KT_CHECK_EQ((u32)(atomic_read(&net_tcp(t.ns)->tfo_active_disable_times) - times), r.blackholes);
            KT_CHECK_EQ((int)sk->sk_state, r.state);
        }
        tp->syn_had_fastopen = 0;
        release_sock(peer);
        tcp_ktest_conn_close(&t);
    }
}

}  // namespace

KTEST(tcp_blind_segments, counted_and_dropped_over_ipv4) {
    local_irq_enable();
    blind_segments_for(kt, AF_INET, 5900);
}

KTEST(tcp_blind_segments, counted_and_dropped_over_ipv6) {
    local_irq_enable();
    blind_segments_for(kt, AF_INET6, 5930);
}
