// A duplicate of data the receiver holds says its ACKs may be lost on the
// way back. When the duplicate carries another flow label than the last
// data segment, the peer has moved to another path, and the receiver moves
// too with a new transmit hash (TcpDuplicateDataRehash); not while it is
// recovering a loss of its own. The label is remembered either way.
#include <orvex/ktest.h>
#include <orvex/snmp.h>
#include <orvex/tcp.h>

#include "../ipv4/tcp_segment_ktest.h"

KTEST(tcp6_flowlabel, duplicate_with_another_label_draws_a_new_transmit_hash) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET6, 5740));
    struct sock* sk = t.server->sk;
    conn_sock* icsk = conn_sk(sk);
    KT_ASSERT(tcp_ktest_stream(&t, "flow", 4));
    const u32 first = icsk->ack_state.last_flowlabel;  // the client's own
    const struct {
        u32 label;
        bool in_loss, rehash;
    } rows[] = {
        {first, false, false},
        {first ^ 0x5a5a5, false, true},
        {first ^ 0x5a5a5, false, false},  // remembered
        {first ^ 0x12345, true, false},
        {first ^ 0x12345, false, false},  // remembered in the loss state too
    };
    const u32* rehashes = &t.ns->inet.mib->ext[NET_MIB_TCPDUPLICATEDATAREHASH];
    for (const auto& r : rows) {
        const u8 state = icsk->ca_state;
        if (r.in_loss) icsk->ca_state = TCP_CA_LOSS;
        const u32 hash = sk->sk_txhash, before = READ_ONCE(*rehashes);
        skbuff* skb = tcp_ktest_segment(&t, tcp_sk(sk)->recv_next - 4, TCPHDR_ACK | TCPHDR_PSH, "flow", 4, r.label);
        KT_ASSERT(skb);
        tcp_ktest_receive(skb);
        icsk->ca_state = state;
        KT_CHECK_EQ(READ_ONCE(*rehashes) - before, r.rehash ? 1u : 0u);
        KT_CHECK_EQ(sk->sk_txhash != hash, r.rehash);
        KT_CHECK_EQ(icsk->ack_state.last_flowlabel, r.label);
    }
    tcp_ktest_conn_close(&t);
}
