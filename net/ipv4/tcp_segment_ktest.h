// For the TCP receive ktests: a connection over the loopback device of a
// fresh namespace, and segments made up as from the server's peer, handed
// up by lo as from the wire (checksum taken as verified).
#pragma once

#include <orvex/delay.h>
#include <orvex/endian.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/netdevice.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp_proto.h>
#include <orvex/utility.h>

#include "netns_ktest.h"

struct tcp_ktest_conn {
    net* ns;
    socket *listener, *client, *server;
};

inline void tcp_ktest_conn_close(tcp_ktest_conn* t) {
    for (socket* s : {t->server, t->client, t->listener})
        if (s) sock_release(s);
    if (t->ns) put_net(t->ns);
    *t = {};
}

// Time stamps off unless asked for: a made-up segment then needs no
// option to pass. A listener that defers accepting (`defer_accept`
// time-outs) holds the client's bare ACK back: the connection stays a
// request, not accepted.
inline bool tcp_ktest_conn_open(tcp_ktest_conn* t, int family, u16 port, u8 defer_accept = 0,
                                bool timestamps = false) {
    *t = {};
    t->ns = ktest_netns_with_lo_up(true);
    if (!t->ns) return false;
    net_tcp(t->ns)->tcp_timestamps = timestamps ? 1 : 0;
    if (family == AF_INET6) msleep(50);  // ::1 on lo
    sockaddr_storage a{};
    int alen;
    if (family == AF_INET6) {
        auto* s6 = (sockaddr_in6*)&a;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        s6->sin6_addr = in6addr_loopback;
        alen = sizeof(sockaddr_in6);
    } else {
        auto* s4 = (sockaddr_in*)&a;
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr = ip4_hton(0x7f000001);
        alen = sizeof(sockaddr_in);
    }
    bool ok = !sock_create_kern(t->ns, family, SOCK_STREAM, IPPROTO_TCP, &t->listener) &&
              !kernel_bind(t->listener, (sockaddr*)&a, alen) && !kernel_listen(t->listener, 4);
    if (ok) conn_sk(t->listener->sk)->listen_q.defer_accept = defer_accept;
    ok = ok && !sock_create_kern(t->ns, family, SOCK_STREAM, IPPROTO_TCP, &t->client) &&
         !kernel_connect(t->client, (sockaddr*)&a, alen, 0) &&
         (defer_accept || !kernel_accept(t->listener, &t->server, 0));
    if (!ok) tcp_ktest_conn_close(t);
    return ok;
}

// The IP and TCP headers and the data of a made-up segment of sk's
// connection, written at ip: towards sk from its peer, or with from_sk
// from sk to its peer. IPv6 segments carry `flowlabel`.
inline void tcp_ktest_fill_segment(u8* ip, const struct sock* sk, bool from_sk, u32 seq, u32 ack, u8 flags,
                                   const char* data, unsigned n, u32 flowlabel = 0) {
    const bool v6 = sk->sk_family == AF_INET6;
    if (v6) {
        auto* h = (ipv6hdr*)ip;
        put_unaligned_be32(0x60000000u | (flowlabel & 0xfffff), ip);
        h->payload_len = (u16)(20 + n);
        h->nexthdr = IPPROTO_TCP;
        h->hop_limit = 64;
        memcpy(&h->saddr, from_sk ? sk->sk_v6_rcv_saddr : sk->sk_v6_daddr, 16);
        memcpy(&h->daddr, from_sk ? sk->sk_v6_daddr : sk->sk_v6_rcv_saddr, 16);
    } else {
        auto* h = (iphdr*)ip;
        h->ihl_version = 0x45;
        h->tot_len = (u16)(20 + 20 + n);
        h->ttl = 64;
        h->protocol = IPPROTO_TCP;
        h->saddr = from_sk ? sk->sk_rcv_saddr : sk->sk_daddr;
        h->daddr = from_sk ? sk->sk_daddr : sk->sk_rcv_saddr;
        ip_send_check(h);
    }
    auto* th = (tcphdr*)(ip + (v6 ? 40 : 20));
    th->source = from_sk ? htons(sk->sk_num) : sk->sk_dport;
    th->dest = from_sk ? sk->sk_dport : htons(sk->sk_num);
    put_unaligned_be32(seq, &th->seq);
    put_unaligned_be32(ack, &th->ack_seq);
    th->doff_res = 5 << 4;
    th->flags = flags;
    put_unaligned_be16(0xffff, &th->window);
    memcpy(th + 1, data, n);
}

// A segment to sk (the server or the client of t) from its peer
// acknowledging `ack`, with `n` bytes of `data`; IPv6 segments carry
// `flowlabel`.
inline skbuff* tcp_ktest_segment_to(const tcp_ktest_conn* t, struct sock* sk, u32 seq, u32 ack, u8 flags,
                                    const char* data, unsigned n, u32 flowlabel = 0) {
    const bool v6 = sk->sk_family == AF_INET6;
    const unsigned nh = v6 ? 40 : 20;
    skbuff* skb = skb_alloc(64 + 14 + nh + 20 + n, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* p = (u8*)skb_put_zero(skb, 14 + nh + 20 + n);
    put_unaligned_be16(v6 ? 0x86dd : 0x0800, p + 12);  // lo's own address is zero
    tcp_ktest_fill_segment(p + 14, sk, false, seq, ack, flags, data, n, flowlabel);
    skb->dev = t->ns->loopback_dev;
    skb->proto = eth_type_trans(skb, t->ns->loopback_dev);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return skb;
}

// A segment to the server from its peer acknowledging `ack`.
inline skbuff* tcp_ktest_segment_acking(const tcp_ktest_conn* t, u32 seq, u32 ack, u8 flags, const char* data,
                                        unsigned n, u32 flowlabel = 0) {
    return tcp_ktest_segment_to(t, t->server->sk, seq, ack, flags, data, n, flowlabel);
}

// The same acknowledging all the server sent.
inline skbuff* tcp_ktest_segment(const tcp_ktest_conn* t, u32 seq, u8 flags, const char* data, unsigned n,
                                 u32 flowlabel = 0) {
    return tcp_ktest_segment_acking(t, seq, tcp_sk(t->server->sk)->send_next, flags, data, n, flowlabel);
}

inline void tcp_ktest_receive(skbuff* skb) {
    rcu_read_lock();
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
}

// Reads what the server has within a short wait: the byte count or an error.
inline int tcp_ktest_server_read(const tcp_ktest_conn* t, char* buf, unsigned len, int flags = MSG_DONTWAIT) {
    int n = -EAGAIN;
    for (int i = 0; i < 20 && n == -EAGAIN; i++) {
        msghdr m{};
        kvec v = {buf, len};
        n = kernel_recvmsg(t->server, &m, &v, 1, len, flags);
        if (n == -EAGAIN) msleep(2);
    }
    return n;
}

// Sends real bytes from the client and reads them on the server: after
// it, a segment of the last n bytes is a duplicate the server holds.
inline bool tcp_ktest_stream(const tcp_ktest_conn* t, const char* data, unsigned n) {
    msghdr m{};
    kvec v = {(void*)data, n};
    if (kernel_sendmsg(t->client, &m, &v, 1, n) != (int)n) return false;
    char buf[64];
    return n <= sizeof(buf) && tcp_ktest_server_read(t, buf, n) == (int)n && !memcmp(buf, data, n);
}
