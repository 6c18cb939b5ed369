// PAWS on a connection request: a segment whose time stamp is older than
// the one the request recorded from the SYN is stale.  A stale repeated
// SYN gets no SYN-ACK, and a stale SYN or ACK is answered with an ACK and
// dropped as a PAWS failure (PAWSEstab); fresh ones go on as before (the
// SYN-ACK again, or the bare ACK held back by deferred accept).
#include <orvex/ktest.h>
#include <orvex/tcp_conn.h>

#include "tcp_segment_ktest.h"

namespace {
// A segment from 127.0.0.1:`sport` to the listener with a time-stamp option.
skbuff* req_segment(u16 sport, u16 dport, u8 flags, u32 seq, u32 ack, u32 tsval) {
    skbuff* skb = skb_alloc(160, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    skb_reset_network_header(skb);
    auto* ip = (iphdr*)skb_put_zero(skb, sizeof(iphdr));
    ip->ihl_version = 0x45;
    ip->tot_len = (u16)(20 + 32);
    ip->ttl = 64;
    ip->protocol = IPPROTO_TCP;
    ip->saddr = ip->daddr = ip4_hton(0x7f000001);
    ip_send_check(ip);
    skb_pull(skb, sizeof(iphdr));
    skb_reset_transport_header(skb);
    auto* th = (tcphdr*)skb_put_zero(skb, 32);
    th->source = htons(sport);
    th->dest = htons(dport);
    th->doff_res = 8 << 4;
    th->flags = flags;
    put_unaligned_be32(seq, &th->seq);
    put_unaligned_be32(ack, &th->ack_seq);
    put_unaligned_be16(0xffff, &th->window);
    u8* o = (u8*)(th + 1);
    o[0] = o[1] = 1;  // NOP NOP
    o[2] = 8;
    o[3] = 10;
    put_unaligned_be32(tsval, o + 4);
    put_unaligned_be32(0, o + 8);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    cb->seg_flags = flags;
    cb->seg_start = seq;
    cb->seg_end = seq + ((flags & TCPHDR_SYN) ? 1 : 0);
    cb->ack_seq = ack;
    return skb;
}
} // namespace

KTEST(tcp_request_paws, stale_time_stamps_are_dropped) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5856));
    net_tcp(t.ns)->tcp_timestamps = 1;
    struct sock* lsk = t.listener->sk;
    conn_sk(lsk)->listen_q.defer_accept = 3;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = req->sk.sk_daddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5856;
    req->sk.sk_dport = htons(5996);
    req->rsk_rcv_wnd = 65535;
    req->snt_isn = 1000;
    req->rcv_isn = 1999;
    req->rcv_nxt = 2000;
    req->timeout = 1000;
    req->tstamp_ok = 1;
    req->peer_ts_recent = 50000;  // from the SYN
    mod_timer(&req->rsk_timer, jiffies + 5000);
    const u32* ext = t.ns->inet.mib->ext;
    const u32* tcp = t.ns->inet.mib->tcp;
    static const struct {
        const char* what;
        u8 flags;
        u32 seq, tsval;
        bool stale;
    } cases[] = {
        {"repeated SYN, stale", TCPHDR_SYN, 1999, 49999, true},
        {"repeated SYN, fresh", TCPHDR_SYN, 1999, 50001, false},
        {"ACK, stale", TCPHDR_ACK, 2000, 40000, true},
        {"ACK, fresh", TCPHDR_ACK, 2000, 50000, false},
    };
    for (const auto& c : cases) {
        skbuff* skb = req_segment(5996, 5856, c.flags, c.seq, 1001, c.tsval);
        KT_ASSERT(skb);
        req->last_offwindow_ack = 0;
        req->acked = 0;
        const u32 paws = ext[NET_MIB_PAWSESTAB], out = tcp[TCP_MIB_OUTSEGS];
        const u32 resent = tcp[TCP_MIB_RETRANSSEGS], deferred = ext[NET_MIB_TCPDEFERACCEPTDROP];
        const u8 retrans = req->num_retrans;
        bool stolen = true;
        drop_reason why = SKB_DROP_REASON_NOT_SPECIFIED;
        struct sock* nsk = tcp_request_segment(lsk, skb, req, &stolen, &why);
        kfree_skb(skb);
        ktest_diag("%s: reason %d, PAWSEstab +%u, out +%u, resent +%u, deferred +%u", c.what, (int)why,
                   ext[NET_MIB_PAWSESTAB] - paws, tcp[TCP_MIB_OUTSEGS] - out, tcp[TCP_MIB_RETRANSSEGS] - resent,
                   ext[NET_MIB_TCPDEFERACCEPTDROP] - deferred);
        KT_CHECK(nsk == nullptr);
        KT_CHECK(!stolen);
        KT_CHECK_EQ(ext[NET_MIB_PAWSESTAB], paws + (c.stale ? 1 : 0));
        KT_CHECK_EQ((int)why, (int)(c.stale ? SKB_DROP_REASON_TCP_RFC7323_PAWS : SKB_DROP_REASON_NOT_SPECIFIED));
        // An answer leaves (the ACK for a stale segment, the SYN-ACK for a
        // fresh SYN) and draws a reset from the unbound port on lo; a fresh
        // bare ACK is only held back.
        const bool fresh_syn = !c.stale && (c.flags & TCPHDR_SYN);
        const bool fresh_ack = !c.stale && !(c.flags & TCPHDR_SYN);
        KT_CHECK_EQ(tcp[TCP_MIB_OUTSEGS], out + (fresh_ack ? 0 : 2));
        KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], resent + (fresh_syn ? 1 : 0));
        KT_CHECK_EQ((int)req->num_retrans, (int)retrans + (fresh_syn ? 1 : 0));
        KT_CHECK_EQ(ext[NET_MIB_TCPDEFERACCEPTDROP], deferred + (fresh_ack ? 1 : 0));
        KT_CHECK_EQ((int)req->acked, fresh_ack ? 1 : 0);
    }
    conn_sk(lsk)->listen_q.defer_accept = 0;
    timer_delete_sync(&req->rsk_timer);
    msleep(5);
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}

// The window of a request is the one its SYN-ACK advertised, at most
// 65535 unscaled: a segment must start at the next sequence or overlap
// it, and only an empty one may sit at the right edge.  A reset inside
// draws a challenge ACK; one outside is dropped as over the window.
KTEST(tcp_request_paws, the_window_is_the_advertised_one) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5857));
    net_tcp(t.ns)->tcp_timestamps = 1;
    struct sock* lsk = t.listener->sk;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = req->sk.sk_daddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5857;
    req->sk.sk_dport = htons(5997);
    req->rsk_rcv_wnd = 100000;
    req->snt_isn = 1000;
    req->rcv_isn = 1999;
    req->rcv_nxt = 2000;
    req->timeout = 1000;
    req->tstamp_ok = 1;
    req->peer_ts_recent = 50000;
    static const struct {
        const char* what;
        u32 seq, end;
        bool inside;
    } cases[] = {
        {"empty at the right edge", 2000 + 65535, 2000 + 65535, true},
        {"overlapping the next sequence", 1990, 2005, true},
        {"empty beyond the advertised edge", 2000 + 65536, 2000 + 65536, false},
        {"data from the right edge", 2000 + 65535, 2000 + 65545, false},
        {"data ending at the next sequence", 1990, 2000, false},
    };
    for (const auto& c : cases) {
        skbuff* skb = req_segment(5997, 5857, TCPHDR_RST, c.seq, 0, 50001);
        KT_ASSERT(skb);
        TCP_SKB_CB(skb)->seg_end = c.end;
        req->last_offwindow_ack = 0;
        bool stolen = true;
        drop_reason why = SKB_DROP_REASON_NOT_SPECIFIED;
        struct sock* nsk = tcp_request_segment(lsk, skb, req, &stolen, &why);
        kfree_skb(skb);
        ktest_diag("%s: reason %d", c.what, (int)why);
        KT_CHECK(nsk == nullptr);
        KT_CHECK_EQ((int)why, (int)(c.inside ? SKB_DROP_REASON_NOT_SPECIFIED : SKB_DROP_REASON_TCP_OVERWINDOW));
    }
    msleep(5);
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}
