// The peer's recent time stamp (what our segments echo) in ESTABLISHED
// and in the states after it, over IPv4 and IPv6: an ACK the receiver
// takes moves it forward; one it cannot take (for data not yet sent)
// leaves it, draws one challenge ACK and is dropped.
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

namespace {

enum class closing_setup { established, fin_wait1, close_wait, last_ack, closing };

struct ts_row {
    const char* what;
    closing_setup setup;
    int state;          // before and after the segment
    bool ack_unsent;    // the ACK is for 100 bytes beyond all sent
    u32 drops;          // after the peer's FIN a segment is not queued: dropped
};

const ts_row ts_rows[] = {
    {"ESTABLISHED, an ACK taken", closing_setup::established, TCP_ESTABLISHED, false, 0},
    {"ESTABLISHED, an ACK of data not yet sent", closing_setup::established, TCP_ESTABLISHED, true, 1},
    {"FIN-WAIT-1, an ACK taken", closing_setup::fin_wait1, TCP_FIN_WAIT1, false, 0},
    {"FIN-WAIT-1, an ACK of data not yet sent", closing_setup::fin_wait1, TCP_FIN_WAIT1, true, 1},
    {"CLOSING, an ACK taken", closing_setup::closing, TCP_CLOSING, false, 1},
    {"CLOSING, an ACK of data not yet sent", closing_setup::closing, TCP_CLOSING, true, 1},
    {"CLOSE-WAIT, an ACK taken", closing_setup::close_wait, TCP_CLOSE_WAIT, false, 1},
    {"CLOSE-WAIT, an ACK of data not yet sent", closing_setup::close_wait, TCP_CLOSE_WAIT, true, 1},
    {"LAST-ACK, an ACK taken", closing_setup::last_ack, TCP_LAST_ACK, false, 1},
    {"LAST-ACK, an ACK of data not yet sent", closing_setup::last_ack, TCP_LAST_ACK, true, 1},
};

// shutdown()'s "no more to send".
constexpr int shut_wr = 1;

// How far ahead of the recent one a row's time stamp is.
constexpr u32 ts_step = 1000;

// A segment to the server from its peer, carrying the aligned time-stamp
// option (two NOPs, kind 8, length 10) with `tsval` and no echo.
void receive_with_ts(const tcp_ktest_conn* t, u32 seq, u32 ack, u8 flags, u32 tsval) {
    struct sock* sk = t->server->sk;
    u8 opt[12] = {1, 1, 8, 10};
    put_unaligned_be32(tsval, opt + 4);
    skbuff* skb = tcp_ktest_segment_acking(t, seq, ack, flags, (const char*)opt, sizeof(opt));
    if (!skb) return;
    auto* th = (tcphdr*)(skb->data + (sk->sk_family == AF_INET6 ? 40 : 20));
    th->doff_res = 8 << 4;
    tcp_ktest_receive(skb);
}

// The peer's FIN, acknowledging only what the server had acknowledged.
void peer_fin(const tcp_ktest_conn* t) {
    tcp_endpoint* tp = tcp_sk(t->server->sk);
    receive_with_ts(t, tp->recv_next, tp->send_unacked, TCPHDR_ACK | TCPHDR_FIN, tp->rx_opt.peer_ts_recent + 1);
}

bool ts_setup(const tcp_ktest_conn* t, const ts_row& r) {
    struct sock* sk = t->server->sk;
    switch (r.setup) {
    case closing_setup::established:
        break;
    case closing_setup::fin_wait1:
        kernel_sock_shutdown(t->server, shut_wr);
        break;
    case closing_setup::closing:
        kernel_sock_shutdown(t->server, shut_wr);
        peer_fin(t);
        break;
    case closing_setup::close_wait:
        peer_fin(t);
        break;
    case closing_setup::last_ack:
        peer_fin(t);
        kernel_sock_shutdown(t->server, shut_wr);
        break;
    }
    return sk->sk_state == r.state;
}

void timestamps_for(struct ktest* kt, int family, u16 first_port) {
    u16 port = first_port;
    for (const ts_row& r : ts_rows) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, family, port++, 0, true));
        struct sock* sk = t.server->sk;
        struct sock* peer = t.client->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        // Only made-up segments reach the server; its own wait on the
        // busy client's backlog.
        lock_sock_nested(peer, 0);
        if (!tp->rx_opt.ts_enabled || !ts_setup(&t, r)) {
            ktest_diag("%s: set-up failed (time stamps %u, state %d)", r.what, (unsigned)tp->rx_opt.ts_enabled,
                       (int)sk->sk_state);
            KT_CHECK(false);
        } else {
            const u32* ext = t.ns->inet.mib->ext;
            const u32 chal = ext[NET_MIB_TCPCHALLENGEACK];
            const int drops = atomic_read(&sk->sk_drops);
            const u32 recent = tp->rx_opt.peer_ts_recent, tsval = recent + ts_step;
            tp->last_offwindow_ack = 0;
            receive_with_ts(&t, tp->recv_next, r.ack_unsent ? tp->send_next + 100 : tp->send_unacked, TCPHDR_ACK,
                            tsval);
            const u32 got_chal = ext[NET_MIB_TCPCHALLENGEACK] - chal;
            const u32 got_drops = (u32)(atomic_read(&sk->sk_drops) - drops);
            ktest_diag("%s (%s): recent time stamp %u -> %u (sent %u), TCPChallengeACK +%u, drops +%u, state %d",
                       r.what, family == AF_INET6 ? "IPv6" : "IPv4", recent, tp->rx_opt.peer_ts_recent, tsval,
                       got_chal, got_drops, (int)sk->sk_state);
            KT_CHECK_EQ(tp->rx_opt.peer_ts_recent, r.ack_unsent ? recent : tsval);
            KT_CHECK_EQ(got_chal, r.ack_unsent ? 1u : 0u);
            KT_CHECK_EQ(got_drops, r.drops);
            KT_CHECK_EQ((int)sk->sk_state, r.state);
        }
        release_sock(peer);
        tcp_ktest_conn_close(&t);
    }
}

}  // namespace

KTEST(tcp_closing_timestamps, recent_moves_only_with_taken_acks_over_ipv4) {
    local_irq_enable();
    timestamps_for(kt, AF_INET, 6100);
}

KTEST(tcp_closing_timestamps, recent_moves_only_with_taken_acks_over_ipv6) {
    local_irq_enable();
    timestamps_for(kt, AF_INET6, 6130);
}
