// The transmit loop on a real connection over lo, its state set by hand
// under the socket lock: half the congestion window leaves per buffer, a
// full window sends nothing unless a loss probe forces one segment, the
// peer's window sets the split point (cork holds the partial segment
// behind it), a short head buffer takes the next one in, and no buffer
// outgrows what the route segments.
#include <orvex/ktest.h>
#include <orvex/sock.h>
#include <orvex/tcp_loss.h>

#include "tcp_segment_ktest.h"

namespace {

constexpr u32 MSS = 1000;

struct xmit_case {
    const char* what;
    u32 queued[2];  // bytes of the buffers queued, in order (0: none)
    u32 in_flight;  // segments taken as outstanding
    u32 send_wnd;   // the peer's window, 0: as it is
    int nonagle, push_one;
    u32 sent[3];    // the segment counts of the buffers that left
    u32 left;       // bytes still queued
};

// A buffer of len bytes at the end of the client's write queue.
bool queue_bytes(struct sock* sk, u32 len) {
    static u8 data[8192];
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb = tcp_send_packet_alloc(sk, GFP_KERNEL, true);
    if (!skb) return false;
    tcp_queue_append(sk, skb);
    for (u32 done = 0; done < len;) {
        u32 n = len - done < sizeof(data) ? len - done : (u32)sizeof(data);
        kvec v = {data, n};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, n);
        bool full = false;
        int got = tcp_send_copy_frag(sk, skb, &it, (int)n, &full);
        if (got <= 0) return false;
        done += (u32)got;
    }
    TCP_SKB_CB(skb)->seg_end += len;
    tp->write_end_seq += len;
    return true;
}

// Everything sent and acknowledged, the server's queue read empty.
bool settle(tcp_ktest_conn* t) {
    tcp_endpoint* tp = tcp_sk(t->client->sk);
    static char buf[16384];
    for (int i = 0; i < 200; i++) {
        while (tcp_ktest_server_read(t, buf, sizeof(buf)) > 0) {
        }
        if (!tp->unacked_count && skb_queue_empty(&t->client->sk->sk_write_queue)) return true;
        msleep(5);
    }
    return false;
}

} // namespace

KTEST(tcp_xmit, quota_window_split_point_and_growth) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5770));
    struct sock* sk = t.client->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    const xmit_case cases[] = {
        {"half the window per buffer", {20000, 0}, 0, 0, TCP_NAGLE_OFF, 0, {5, 5, 0}, 10000},
        {"a full window sends nothing", {3000, 0}, 10, 0, TCP_NAGLE_OFF, 0, {0, 0, 0}, 3000},
        {"a loss probe goes past it", {3000, 0}, 10, 0, TCP_NAGLE_OFF, 2, {1, 0, 0}, 2000},
        {"cork holds the partial segment", {8000, 0}, 0, 3500, TCP_NAGLE_CORK, 0, {3, 0, 0}, 5000},
        {"without cork it leaves", {8000, 0}, 0, 3500, TCP_NAGLE_OFF, 0, {4, 0, 0}, 4500},
        {"the head takes the next buffer", {2000, 2000}, 0, 0, TCP_NAGLE_OFF, 0, {4, 0, 0}, 0},
    };
    for (const xmit_case& k : cases) {
        KT_ASSERT(settle(&t));
        lock_sock_nested(sk, 0);
        const u32 mss_cache = tp->mss_cache, cwnd = tp->cong_window, wnd = tp->send_wnd;
        tp->mss_cache = MSS;
        tp->cong_window = 10;
        if (k.send_wnd) tp->send_wnd = k.send_wnd;
        tp->unacked_count += k.in_flight;
        bool queued = true;
        for (u32 q : k.queued)
            if (q) queued = queued && queue_bytes(sk, q);
        KT_CHECK(queued);
        skbuff* last_sent = tcp_rtx_tail(tp);
        tcp_xmit_queue(sk, MSS, k.nonagle, k.push_one, GFP_ATOMIC);
        u32 got[3] = {0, 0, 0};
        int n = 0;
        for (skbuff* s = last_sent ? tcp_rtx_next(last_sent) : tcp_rtx_head(tp); s && n < 3; s = tcp_rtx_next(s))
            got[n++] = tcp_skb_pcount(s);
        u32 left = 0;
        for (skbuff* s = skb_peek(&sk->sk_write_queue); s && s != (skbuff*)&sk->sk_write_queue; s = s->next)
            left += s->len;
        if (got[0] != k.sent[0] || got[1] != k.sent[1] || got[2] != k.sent[2] || left != k.left)
            printk("# %s: sent %u %u %u, %u left\n", k.what, got[0], got[1], got[2], left);
        KT_CHECK(got[0] == k.sent[0] && got[1] == k.sent[1] && got[2] == k.sent[2]);
        KT_CHECK_EQ(left, k.left);
        tp->unacked_count -= k.in_flight;
        tp->send_wnd = wnd;
        tp->cong_window = cwnd;
        tp->mss_cache = mss_cache;
        // What is left leaves at the connection's own settings.
        tcp_push_pending(sk);
        release_sock(sk);
    }
    KT_CHECK(settle(&t));
    // A buffer never outgrows what the route segments, not even for the
    // least segment count: two segments of more than half of it are one.
    KT_CHECK_EQ(tcp_tso_autosize(sk, sk->sk_gso_max_size / 2 + 1), 1u);
    KT_CHECK(tcp_tso_autosize(sk, MSS) >= 2);
    tcp_ktest_conn_close(&t);
}
