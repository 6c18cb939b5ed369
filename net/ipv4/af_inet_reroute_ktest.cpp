// A connection socket's route rebuilt: kept while valid, replaced after a
// flush, refused (and kept as the soft error) without a route, and, while
// the connection is being opened with "ip_dynaddr", rebuilt from a new
// source address when the old one is no longer the host's.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/tcp.h>
#include <orvex/tcp_conn.h>

#include "netns_ktest.h"

namespace {

u32 ip(u32 a, u32 b, u32 c, u32 d) { return ip4_hton(a << 24 | b << 16 | c << 8 | d); }


// A TCP socket that looks connected (or connecting) from saddr to daddr.
socket* stream_to(net* ns, u32 saddr, u32 daddr, int state) {
    socket* s;
    if (sock_create_kern(ns, AF_INET, SOCK_STREAM, 0, &s)) return nullptr;
    struct sock* sk = s->sk;
    sk->sk_daddr = daddr;
    sk->sk_dport = 5400;
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = saddr;
    inet_sk(sk)->inet_sport = 5401;
    sk->sk_state = (u8)state;
    return s;
}

}  // namespace

KTEST(inet_reroute, stale_routes_are_rebuilt) {
    net* ns = ktest_netns_with_lo_up();
    KT_ASSERT(ns);
    socket* s = stream_to(ns, ip(127, 0, 0, 1), ip(127, 0, 0, 1), TCP_ESTABLISHED);
    KT_ASSERT(s);
    struct sock* sk = s->sk;
    KT_CHECK_EQ(inet_sk_reroute(sk), 0);
    dst_record* first = sk->sk_dst_cache;
    KT_CHECK(first != nullptr);
    KT_CHECK_EQ(inet_sk_reroute(sk), 0);
    KT_CHECK(sk->sk_dst_cache == first);  // still valid: kept
    rt_cache_flush(ns);
    KT_CHECK_EQ(inet_sk_reroute(sk), 0);
    KT_CHECK(sk->sk_dst_cache != nullptr);
    sk->sk_state = TCP_CLOSE;
    sock_release(s);

    // No route to the destination: the error, also as the soft error.
    s = stream_to(ns, ip(127, 0, 0, 1), ip(10, 9, 9, 9), TCP_ESTABLISHED);
    KT_ASSERT(s);
    KT_CHECK_EQ(inet_sk_reroute(s->sk), -ENETUNREACH);
    KT_CHECK_EQ(s->sk->sk_err_soft, ENETUNREACH);
    s->sk->sk_state = TCP_CLOSE;
    sock_release(s);

    // A source that is not the host's: refused, unless "ip_dynaddr" lets a
    // connection being opened take the source its route chooses.
    const struct {
        u8 dynaddr;
        int state;
        bool moved;
    } cases[] = {{0, TCP_SYN_SENT, false}, {1, TCP_ESTABLISHED, false}, {1, TCP_SYN_SENT, true}};
    for (const auto& c : cases) {
        ns->inet.ip_dynaddr = c.dynaddr;
        s = stream_to(ns, ip(10, 1, 1, 1), ip(127, 0, 0, 1), c.state);
        KT_ASSERT(s);
        int err = inet_sk_reroute(s->sk);
        KT_CHECK_EQ(err == 0, c.moved);
        KT_CHECK_EQ(inet_sk(s->sk)->inet_saddr == ip(127, 0, 0, 1), c.moved);
        KT_CHECK_EQ(s->sk->sk_err_soft != 0, !c.moved);
        s->sk->sk_state = TCP_CLOSE;
        sock_release(s);
    }
    ns->inet.ip_dynaddr = 0;
    put_net(ns);
}
