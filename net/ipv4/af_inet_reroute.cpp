// A connection socket's cached route, rebuilt when it went stale; while a
// connection is still being opened with "ip_dynaddr" on, a source address
// that no longer routes is replaced by the one the route chooses.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/sock.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp.h>

namespace {

// The first hop: the destination, or the first address of a source route.
u32 first_hop(const struct sock* sk) {
    const ip_opts* opt = inet_sk(sk)->inet_opt;
    return opt && opt->srr ? opt->faddr : sk->sk_daddr;
}

void socket_flow(const struct sock* sk, ip_flow_key* fl, u32 saddr) {
    const inet_sock* inet = inet_sk(sk);
    *fl = {};
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->proto = (u8)sk->sk_protocol;
    fl->uid = (u32)sk->sk_uid;
    fl->tos = inet->tos & 0xfc;
    fl->scope = sock_flag(sk, SOCK_LOCALROUTE) ? 253 : 0;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk)) fl->flags = 0x01;
    fl->daddr = first_hop(sk);
    fl->saddr = saddr;
    fl->dport = sk->sk_dport;
    fl->sport = inet->inet_sport;
}

}  // namespace

extern "C" int inet_sk_reselect_saddr(struct sock* sk) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    const u32 old_saddr = inet->inet_saddr;
    ip_flow_key probe;
    socket_flow(sk, &probe, 0);
    rtable* rt = ip_route_output_flow(ns, &probe, sk);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    const u32 new_saddr = probe.saddr;
    dst_release(&rt->dst);
    ip_flow_key* fl = &inet->cork_fl;
    socket_flow(sk, fl, new_saddr);
    rt = ip_route_output_flow(ns, fl, sk);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    if (new_saddr == old_saddr) {
        sk_adopt_route_caps(sk, &rt->dst);
        return 0;
    }
    int err = inet_bind2_move_saddr(sk, new_saddr);
    if (err) {
        dst_release(&rt->dst);
        return err;
    }
    sk_adopt_route_caps(sk, &rt->dst);
    if (ns->inet.ip_dynaddr > 1)
        pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", __func__, &old_saddr, &new_saddr);
    // The connection's place in the tables follows its new address.
    if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    return 0;
}

extern "C" int inet_sk_reroute(struct sock* sk) {
    if (sk_dst_revalidate(sk, 0)) return 0;
    inet_sock* inet = inet_sk(sk);
    ip_flow_key* fl = &inet->cork_fl;
    socket_flow(sk, fl, inet->inet_saddr);
    rtable* rt = ip_route_output_flow(sock_net(sk), fl, sk);
    if (!IS_ERR(rt)) {
        sk_adopt_route_caps(sk, &rt->dst);
        return 0;
    }
    int err = (int)PTR_ERR(rt);
    sk->sk_route_caps = 0;
    if (sock_net(sk)->inet.ip_dynaddr && sk->sk_state == TCP_SYN_SENT && !(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        err = inet_sk_reselect_saddr(sk);
    if (err) WRITE_ONCE(sk->sk_err_soft, -err);
    return err;
}
