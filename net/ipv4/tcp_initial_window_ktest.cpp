// The window and scale a connection starts with: the window is the
// receive space (a multiple of the MSS, within the clamp), at most 32767
// for peers that read it as signed and at most n segments when an
// initial window is set; the scale covers the largest of the space,
// tcp_rmem's maximum and the core receive maximum, and bounds the clamp.
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/socket.h>
#include <orvex/sock.h>
#include <orvex/tcp_proto.h>

#include "../core/net_core.h"
#include "netns_ktest.h"
#include "tcp_segment_ktest.h"

KTEST(tcp_initial_window, window_clamp_and_shift) {
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(ns, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    netns_tcp* tn = net_tcp(ns);
    const int rmem2 = tn->tcp_rmem[2], core_max = sysctl_rmem_max;
    const struct {
        int space;
        u32 mss, clamp_in;
        int scaling, signed_windows, rmem_max2, core_rmem_max;
        u32 segments;
        u32 window, clamp, shift;
    } cases[] = {
        {100000, 1000, 0, 0, 0, 131072, 212992, 0, 100000, 65535, 0},      // unscaled: the space
        {100500, 1000, 0, 0, 0, 131072, 212992, 0, 100000, 65535, 0},      // whole segments
        {100000, 1000, 0, 0, 1, 131072, 212992, 0, 32767, 65535, 0},       // read as signed
        {100000, 1000, 0, 0, 0, 131072, 212992, 10, 10000, 65535, 0},      // ten segments
        {100000, 1000, 50000, 0, 0, 131072, 212992, 0, 50000, 50000, 0},   // the clamp
        {-5, 1000, 0, 0, 0, 131072, 212992, 0, 0, 65535, 0},               // no space
        {100000, 1000, 0, 1, 0, 6291456, 4194304, 0, 100000, 65535u << 7, 7},
        {100000, 1000, 0, 1, 0, 131072, 212992, 0, 100000, 65535u << 2, 2},
        {100000, 1000, 0, 1, 0, 131072, 8388608, 0, 100000, 65535u << 8, 8},
        {100000, 1000, 100000, 1, 0, 6291456, 4194304, 0, 100000, 100000, 1},
    };
    for (const auto& c : cases) {
        tn->tcp_rmem[2] = c.rmem_max2;
        sysctl_rmem_max = c.core_rmem_max;
        tn->tcp_workaround_signed_windows = c.signed_windows;
        u32 window = 0, clamp = c.clamp_in;
        u8 shift = 0xff;
        tcp_initial_window(s->sk, c.space, c.mss, &window, &clamp, c.scaling, &shift, c.segments);
        KT_CHECK_EQ(window, c.window);
        KT_CHECK_EQ(clamp, c.clamp);
        KT_CHECK_EQ((u32)shift, c.shift);
    }
    tn->tcp_rmem[2] = rmem2;
    sysctl_rmem_max = core_max;
    tn->tcp_workaround_signed_windows = 0;
    sock_release(s);
    put_net(ns);
}

// A chosen window of 0 (the receive buffer full, nothing offered before)
// turns header prediction off; a window offered raises the highest right
// edge ever advertised.
KTEST(tcp_initial_window, a_zero_window_ends_header_prediction) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5850));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    lock_sock_nested(sk, 0);
    const u32 before_edge = tp->recv_window_max_edge;
    tp->recv_window_max_edge = tp->recv_next;
    u32 field = tcp_window_choose(sk);
    KT_CHECK(field > 0);
    KT_CHECK_EQ(tp->recv_window_max_edge, tp->recv_next + tp->recv_wnd);
    tp->recv_window_max_edge = before_edge;
    // Nothing offered, and the receive memory at the buffer's size.
    tp->recv_wnd = 0;
    tp->recv_window_base = tp->recv_next;
    tp->fastpath_word = 0x50100000u;
    const int full = sk->sk_rcvbuf;
    atomic_add(full, &sk->sk_backlog.rmem_alloc);
    field = tcp_window_choose(sk);
    atomic_sub(full, &sk->sk_backlog.rmem_alloc);
    KT_CHECK_EQ(field, 0u);
    KT_CHECK_EQ(tp->fastpath_word, 0u);
    release_sock(sk);
    tcp_ktest_conn_close(&t);
}

// A segment the receive memory cannot take (memory in use already past
// a buffer the user fixed): the first one is taken anyway (nothing else
// is there to read) and the ACK closes the window, header prediction off;
// with data already queued the next is dropped (TCPRcvQDrop).
KTEST(tcp_initial_window, no_memory_ack_advertises_a_closed_window) {
    local_irq_enable();
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5851));
    struct sock* sk = t.server->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    const u32* ext = t.ns->inet.mib->ext;
    const u32 qdrops = ext[NET_MIB_TCPRCVQDROP];
    const int rcvbuf = sk->sk_rcvbuf;
    const u8 locks = sk->sk_userlocks;
    sk->sk_rcvbuf = 1;
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    const u32 next = tp->recv_next;
    KT_CHECK(tp->recv_wnd > 0);
    skbuff* skb = tcp_ktest_segment(&t, next, TCPHDR_ACK | TCPHDR_PSH, "abcd", 4);
    KT_ASSERT(skb);
    // Memory held outside the receive queue, which pruning cannot free.
    atomic_add(2, &sk->sk_backlog.rmem_alloc);
    tcp_ktest_receive(skb);
    atomic_sub(2, &sk->sk_backlog.rmem_alloc);
    KT_CHECK_EQ(tp->recv_next, next + 4);
    KT_CHECK_EQ(tp->recv_wnd, 0u);
    KT_CHECK_EQ(tp->recv_window_base, next + 4);
    KT_CHECK_EQ(tp->fastpath_word, 0u);
    KT_CHECK_EQ(ext[NET_MIB_TCPRCVQDROP], qdrops);
    // An open window again, but the memory still short.
    tp->recv_wnd = 65535;
    skb = tcp_ktest_segment(&t, next + 4, TCPHDR_ACK | TCPHDR_PSH, "efgh", 4);
    KT_ASSERT(skb);
    tcp_ktest_receive(skb);
    KT_CHECK_EQ(tp->recv_next, next + 4);
    KT_CHECK_EQ(ext[NET_MIB_TCPRCVQDROP], qdrops + 1);
    KT_CHECK_EQ(tp->recv_wnd, 0u);
    sk->sk_rcvbuf = rcvbuf;
    sk->sk_userlocks = locks;
    char buf[8] = {};
    KT_CHECK_EQ(tcp_ktest_server_read(&t, buf, sizeof(buf)), 4);
    KT_CHECK(!memcmp(buf, "abcd", 4));
    tcp_ktest_conn_close(&t);
}
