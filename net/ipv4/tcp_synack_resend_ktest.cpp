// A request's SYN-ACK sent again counts as a retransmission only when it
// left: RetransSegs, TCPSynRetrans and the request's retransmission count
// grow on success and stay put when the answer has no route; a fast-open
// child in SYN-RECEIVED adds it to its own total.
#include <orvex/ktest.h>
#include <orvex/route.h>
#include <orvex/tcp_conn.h>

#include "tcp_segment_ktest.h"

KTEST(tcp_synack_resend, counts_only_a_segment_that_left) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5852));
    struct sock* lsk = t.listener->sk;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5852;
    req->sk.sk_dport = htons(5999);
    req->rsk_rcv_wnd = 65535;
    req->snt_isn = 1000;
    req->rcv_nxt = 2000;
    const u32* ext = t.ns->inet.mib->ext;
    const u32* tcp = t.ns->inet.mib->tcp;
    const u32 segs = tcp[TCP_MIB_RETRANSSEGS], syns = ext[NET_MIB_TCPSYNRETRANS];
    // No route to the peer: nothing left.
    req->sk.sk_daddr = ip4_hton(0x0a090909);
    KT_CHECK_EQ(tcp_synack_resend(lsk, req), -EHOSTUNREACH);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], segs);
    KT_CHECK_EQ(ext[NET_MIB_TCPSYNRETRANS], syns);
    KT_CHECK_EQ((int)req->num_retrans, 0);
    // Over lo it leaves (the peer's reset finds no request in the table).
    req->sk.sk_daddr = ip4_hton(0x7f000001);
    KT_CHECK_EQ(tcp_synack_resend(lsk, req), 0);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], segs + 1);
    KT_CHECK_EQ(ext[NET_MIB_TCPSYNRETRANS], syns + 1);
    KT_CHECK_EQ((int)req->num_retrans, 1);
    // Sent for a fast-open child still in SYN-RECEIVED.
    struct sock* child = t.server->sk;
    tcp_endpoint* tp = tcp_sk(child);
    const u32 total = tp->retrans_total;
    const int state = child->sk_state;
    lock_sock_nested(child, 0);
    child->sk_state = TCP_SYN_RECV;
    tp->fastopen_child_req = req;
    KT_CHECK_EQ(tcp_synack_resend(child, req), 0);
    tp->fastopen_child_req = nullptr;
    child->sk_state = (u8)state;
    release_sock(child);
    KT_CHECK_EQ(tp->retrans_total, total + 1);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], segs + 2);
    KT_CHECK_EQ((int)req->num_retrans, 2);
    // Established, the same send adds nothing to the connection's total.
    KT_CHECK_EQ(tcp_synack_resend(child, req), 0);
    KT_CHECK_EQ(tp->retrans_total, total + 1);
    msleep(5);
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}

// The peer's SYN again: the SYN-ACK answers it as a retransmission
// (counted as one) and the request's time-out restarts from it.
KTEST(tcp_synack_resend, a_repeated_syn_gets_the_synack_again) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5853));
    struct sock* lsk = t.listener->sk;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = req->sk.sk_daddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5853;
    req->sk.sk_dport = htons(5998);
    req->rsk_rcv_wnd = 65535;
    req->snt_isn = 1000;
    req->rcv_isn = 1999;
    req->rcv_nxt = 2000;
    req->timeout = 1000;
    mod_timer(&req->rsk_timer, jiffies + 5000);
    const u32* ext = t.ns->inet.mib->ext;
    const u32* tcp = t.ns->inet.mib->tcp;
    const u32 segs = tcp[TCP_MIB_RETRANSSEGS], syns = ext[NET_MIB_TCPSYNRETRANS];
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve_head(skb, 64);
    skb_reset_transport_header(skb);
    auto* th = (tcphdr*)skb_put_zero(skb, sizeof(tcphdr));
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_SYN;
    TCP_SKB_CB(skb)->seg_start = 1999;
    TCP_SKB_CB(skb)->seg_end = 2000;
    bool stolen = true;
    drop_reason why;
    const unsigned long now = jiffies;
    KT_CHECK(tcp_request_segment(lsk, skb, req, &stolen, &why) == nullptr);
    KT_CHECK(!stolen);
    kfree_skb(skb);
    KT_CHECK_EQ(tcp[TCP_MIB_RETRANSSEGS], segs + 1);
    KT_CHECK_EQ(ext[NET_MIB_TCPSYNRETRANS], syns + 1);
    KT_CHECK_EQ((int)req->num_retrans, 1);
    const long ahead = (long)(req->rsk_timer.expires - now);
    ktest_diag("request time-out %ld ms ahead", ahead);
    KT_CHECK(ahead >= 1000 && ahead <= 1001);
    timer_delete_sync(&req->rsk_timer);
    msleep(5);
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}

// ECN (ECE on a classic-ECN request) on the first SYN-ACK and its first
// retransmission, not on later ones.
KTEST(tcp_synack_resend, ecn_leaves_after_the_first_retransmission) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5854));
    struct sock* lsk = t.listener->sk;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = req->sk.sk_daddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5854;
    req->sk.sk_dport = htons(5997);
    req->rsk_rcv_wnd = 65535;
    req->ecn_ok = 1;
    for (int retrans : {0, 1, 2}) {
        req->num_retrans = (u8)retrans;
        ip_flow_key fl;
        rtable* rt = conn_request_route(lsk, &fl, req);
        KT_ASSERT(rt);
        skbuff* skb = tcp_synack_build(lsk, &rt->dst, req);
        dst_release(&rt->dst);
        KT_ASSERT(skb);
        const u8 flags = tcp_hdr(skb)->flags;
        ktest_diag("after %d retransmissions: flags %#x", retrans, flags);
        KT_CHECK_EQ(flags, (u8)(TCPHDR_SYN | TCPHDR_ACK | (retrans ? 0 : TCPHDR_ECE)));
        kfree_skb(skb);
    }
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}

// Under accurate ECN a repeated SYN's codepoint replaces the first one's,
// a SYN without AE, CWR and ECE is noted, and the second SYN-ACK
// retransmission (not the first) marks ACE sending as failed, which the
// child inherits.
KTEST(tcp_synack_resend, a_repeated_syn_under_accurate_ecn) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5854));
    struct sock* lsk = t.listener->sk;
    conn_request* req = conn_request_alloc(&tcp_request_ops, lsk, true);
    KT_ASSERT(req);
    refcount_set(&req->sk.sk_refcnt, 1);
    req->sk.sk_rcv_saddr = req->sk.sk_daddr = ip4_hton(0x7f000001);
    req->sk.sk_num = 5854;
    req->sk.sk_dport = htons(5997);
    req->rsk_rcv_wnd = 65535;
    req->snt_isn = 1000;
    req->rcv_isn = 1999;
    req->rcv_nxt = 2000;
    req->timeout = 1000;
    req->accecn_ok = 1;
    req->syn_ect_rcv = INET_ECN_NOT_ECT;
    mod_timer(&req->rsk_timer, jiffies + 5000);
    static const struct {
        u16 flags;
        u8 ect;
        u8 retrans, ace_clear, fail;
    } steps[] = {
        {TCPHDR_SYN | TCPHDR_ACE, INET_ECN_ECT_1, 1, 0, 0},
        {TCPHDR_SYN, INET_ECN_ECT_0, 2, 1, TCP_ACCECN_ACE_FAIL_SEND},
    };
    for (const auto& st : steps) {
        skbuff* skb = skb_alloc(128, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve_head(skb, 64);
        skb_reset_transport_header(skb);
        auto* th = (tcphdr*)skb_put_zero(skb, sizeof(tcphdr));
        th->doff_res = (u8)(5 << 4 | ((st.flags & TCPHDR_AE) ? 1 : 0));
        th->flags = (u8)(st.flags & 0xff);
        TCP_SKB_CB(skb)->seg_flags = st.flags;
        TCP_SKB_CB(skb)->ip_dsfield = st.ect;
        TCP_SKB_CB(skb)->seg_start = 1999;
        TCP_SKB_CB(skb)->seg_end = 2000;
        req->last_offwindow_ack = 0;
        bool stolen = true;
        drop_reason why;
        KT_CHECK(tcp_request_segment(lsk, skb, req, &stolen, &why) == nullptr);
        kfree_skb(skb);
        KT_CHECK_EQ((int)req->num_retrans, (int)st.retrans);
        KT_CHECK_EQ((int)req->syn_ect_rcv, (int)st.ect);
        KT_CHECK_EQ((int)req->syn_ace_clear, (int)st.ace_clear);
        KT_CHECK_EQ((int)req->accecn_fail_mode, (int)st.fail);
    }
    // The child starts in accurate-ECN mode with ACE sending failed.
    tcp_endpoint* tp = tcp_sk(t.server->sk);
    const u8 fail = tp->accecn_fail, ect = tp->handshake_ect_received;
    const u8 state = tp->ecn_state, last = tp->last_ecn_codepoint;
    const u32 ce = tp->ce_received;
    tcp_ecn_child_init(t.server->sk, req);
    KT_CHECK_EQ((int)tp->accecn_fail, TCP_ACCECN_ACE_FAIL_SEND);
    KT_CHECK_EQ((int)tp->handshake_ect_received, INET_ECN_ECT_0);
    KT_CHECK_EQ((int)tp->ecn_state, TCP_ECN_MODE_ACCECN);
    tp->accecn_fail = fail;
    tp->handshake_ect_received = ect;
    tp->ecn_state = state;
    tp->last_ecn_codepoint = last;
    tp->ce_received = ce;
    timer_delete_sync(&req->rsk_timer);
    msleep(5);
    conn_request_put(req);
    tcp_ktest_conn_close(&t);
}
