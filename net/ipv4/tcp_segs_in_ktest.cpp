// What a connection counts of the segments reaching it (the information
// record's segs_in and data_segs_in): the accepting side starts with its
// handshake's SYN and ACK; a packet counts every segment it aggregates,
// those with payload once more as data, whatever becomes of them.
#include <orvex/ktest.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_segs_in, each_segment_of_a_packet_counts) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5750));
    tcp_endpoint* tp = tcp_sk(t.server->sk);
    KT_CHECK_EQ(tp->in_segments, 2u);
    KT_CHECK_EQ(tp->in_data_segments, 0u);
    KT_ASSERT(tcp_ktest_stream(&t, "twelve bytes", 12));
    const struct {
        u16 gso_segs;
        unsigned len;
        u32 segs, data;
    } rows[] = {
        {0, 0, 1, 0},    // a pure ACK
        {0, 4, 1, 1},    // a duplicate of the last 4 bytes
        {3, 12, 3, 3},   // a duplicate aggregated from three segments
    };
    static const char payload[] = "twelve bytes";
    for (const auto& r : rows) {
        const u32 segs = tp->in_segments, data = tp->in_data_segments;
        // The segment carries the last r.len bytes of the payload.
        skbuff* skb = tcp_ktest_segment(&t, tp->recv_next - r.len, TCPHDR_ACK, payload + (sizeof payload - 1) - r.len,
                                        r.len);
        KT_ASSERT(skb);
        skb_shinfo(skb)->gso_segs = r.gso_segs;
        tcp_ktest_receive(skb);
        KT_CHECK_EQ(tp->in_segments - segs, r.segs);
        KT_CHECK_EQ(tp->in_data_segments - data, r.data);
    }
    tcp_ktest_conn_close(&t);
}
