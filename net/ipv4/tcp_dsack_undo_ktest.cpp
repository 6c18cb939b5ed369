// Which D-SACKs below the cumulative ACK the sender takes while an undo
// is possible: those above the undo point, and those crossing it by less
// than a window; one wholly below it is old, and without an undo point
// none is taken.
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

namespace {

// An ACK of `ack` to the client carrying one SACK block [start, end).
skbuff* ack_with_sack(const tcp_ktest_conn* t, u32 ack, u32 start, u32 end) {
    struct sock* sk = t->client->sk;
    u8 opt[12] = {1, 1, 5, 10};
    put_unaligned_be32(start, opt + 4);
    put_unaligned_be32(end, opt + 8);
    skbuff* skb = tcp_ktest_segment_to(t, sk, tcp_sk(sk)->recv_next, ack, TCPHDR_ACK, (const char*)opt, sizeof(opt));
    // The twelve bytes are the header's options, not data.
    if (skb) ((tcphdr*)(skb->data + 20))->doff_res = 8 << 4;
    return skb;
}

}  // namespace

KTEST(tcp_dsack_undo, old_dsacks_taken_by_the_undo_point) {
    local_irq_enable();
    // Offsets from the cumulative ACK U; the undo point lies at U - 8.
    static const struct {
        const char* what;
        bool undo_point;
        u32 start_back, end_back;
        u32 ignored_old, ignored_no_undo;
    } rows[] = {
        {"above the undo point", true, 6, 2, 0, 0},
        {"crossing the undo point", true, 12, 4, 0, 0},
        {"wholly below the undo point", true, 20, 12, 1, 0},
        {"with no undo point", false, 12, 4, 0, 1},
    };
    u16 port = 5960;
    for (const auto& r : rows) {
        tcp_ktest_conn t;
        KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, port++));
        struct sock* sk = t.client->sk;
        tcp_endpoint* tp = tcp_sk(sk);
        KT_ASSERT(tp->rx_opt.sack_mode);
        KT_ASSERT(tcp_ktest_stream(&t, "abcdefghijklmnopqrstuvwxyz012345", 32));
        for (int i = 0; i < 100 && tp->send_unacked != tp->send_next; i++) msleep(5);
        KT_ASSERT(tp->send_unacked == tp->send_next);
        const u32 una = tp->send_unacked;
        // More data in flight, held by the busy server.
        lock_sock_nested(t.server->sk, 0);
        msghdr m{};
        kvec v = {(void*)"67890abc", 8};
        KT_CHECK_EQ(kernel_sendmsg(t.client, &m, &v, 1, 8), 8);
        lock_sock_nested(sk, 0);
        tp->undo_point = r.undo_point ? una - 8 : 0;
        tp->undo_pending_retrans = r.undo_point ? 4 : -1;
        tp->retrans_total = 100;
        tp->dsack_dup_count = 0;
        release_sock(sk);
        const u32* ext = t.ns->inet.mib->ext;
        const u32 recv = ext[NET_MIB_TCPDSACKRECV], old = ext[NET_MIB_TCPDSACKIGNOREDOLD];
        const u32 no_undo = ext[NET_MIB_TCPDSACKIGNOREDNOUNDO], discard = ext[NET_MIB_TCPSACKDISCARD];
        skbuff* skb = ack_with_sack(&t, una, una - r.start_back, una - r.end_back);
        KT_ASSERT(skb);
        tcp_ktest_receive(skb);
        ktest_diag("%s: TCPDSACKRecv +%u, TCPDSACKIgnoredOld +%u, TCPDSACKIgnoredNoUndo +%u, TCPSACKDiscard +%u",
                   r.what, ext[NET_MIB_TCPDSACKRECV] - recv, ext[NET_MIB_TCPDSACKIGNOREDOLD] - old,
                   ext[NET_MIB_TCPDSACKIGNOREDNOUNDO] - no_undo, ext[NET_MIB_TCPSACKDISCARD] - discard);
        KT_CHECK_EQ(ext[NET_MIB_TCPDSACKRECV] - recv, 1u);
        KT_CHECK_EQ(ext[NET_MIB_TCPDSACKIGNOREDOLD] - old, r.ignored_old);
        KT_CHECK_EQ(ext[NET_MIB_TCPDSACKIGNOREDNOUNDO] - no_undo, r.ignored_no_undo);
        KT_CHECK_EQ(ext[NET_MIB_TCPSACKDISCARD] - discard, 0u);
        release_sock(t.server->sk);
        tcp_ktest_conn_close(&t);
    }
}
