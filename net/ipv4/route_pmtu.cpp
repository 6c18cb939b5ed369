// Path MTUs learned from ICMP fragmentation-needed messages: a lowered MTU
// becomes a nexthop exception for its destination, which routes to that
// destination take until it expires.
#include <orvex/dst.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

bool route_mtu_locked(const rtable* rt) {
    return rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// The flow of a socket alone: its peer (or its source route's first hop),
// its bound source and interface, mark, TOS, scope and protocol.
void flow_from_socket(ip_flow_key* fl, const sock* sk) {
    const inet_sock* inet = inet_sk(sk);
    const ip_opts* opt = inet->inet_opt;
    memset(fl, 0, sizeof(*fl));
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = READ_ONCE(sk->sk_mark);
    fl->tos = (u8)(READ_ONCE(inet->tos) & 0xfc);
    fl->scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    fl->proto = hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || hdrincl) fl->flags |= FLOWI_FLAG_ANYSRC;
    fl->daddr = opt && opt->srr ? opt->faddr : sk->sk_daddr;
    fl->saddr = inet->inet_saddr;
    fl->uid = (u32)sk->sk_uid;
}

// The flow of the packet whose quoted IPv4 header is at skb->data.
void flow_from_quoted(ip_flow_key* fl, skbuff* skb, const sock* sk) {
    const iphdr* iph = (const iphdr*)skb->data;
    net* ns = sk ? sock_net(sk) : dev_net(skb->dev);
    ip_flow_key_from_packet(ns, fl, sk, iph, skb->dev ? skb->dev->ifindex : 0, iph->tos, iph->protocol, skb->mark, 0);
}

}  // namespace

extern "C" void ip_flow_key_from_packet(net*, ip_flow_key* fl, const sock* sk, const iphdr* iph, int oif, u8 tos,
                                        u8 proto, u32 mark, u32 flow_flags) {
    u8 scope = RT_SCOPE_UNIVERSE;
    if (sk) {
        const inet_sock* inet = inet_sk(sk);
        oif = sk->sk_bound_dev_if;
        mark = READ_ONCE(sk->sk_mark);
        tos = READ_ONCE(inet->tos);
        scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
        proto = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? IPPROTO_RAW : (u8)sk->sk_protocol;
    }
    memset(fl, 0, sizeof(*fl));
    fl->oif = oif;
    fl->iif = 1;
    fl->mark = mark;
    fl->tos = (u8)(tos & 0xfc);
    fl->scope = scope;
    fl->proto = proto;
    fl->flags = (u8)flow_flags;
    fl->daddr = iph->daddr;
    fl->saddr = iph->saddr;
    fl->uid = sk ? (u32)sk->sk_uid : 0;
}

// Only lowers: a larger MTU, or one the route has locked, changes nothing;
// below the namespace's minimum the minimum is used and locked.
extern "C" void rt_pmtu_lower(rtable* rt, ip_flow_key* fl, u32 mtu) {
    dst_record* dst = &rt->dst;
    if (route_mtu_locked(rt)) return;
    u32 old = ip_rt_mtu(rt);
    if (old < mtu) return;
    net* ns = dev_net(dst->dev);
    bool lock = false;
    rcu_read_lock();
    u32 min_pmtu = (u32)READ_ONCE(ns->ipv4.ip_rt_min_pmtu);
    unsigned long expires = (unsigned long)READ_ONCE(ns->ipv4.ip_rt_mtu_expires);
    if (mtu < min_pmtu) {
        lock = true;
        mtu = old < min_pmtu ? old : min_pmtu;
    }
    if (rt->rt_pmtu == mtu && !lock && time_before(jiffies, dst->expires - expires / 2)) {
        rcu_read_unlock();
        return;
    }
    fib_lookup_result res{};
    if (!ip_fib_main_lookup(ns, fl, &res, 0)) {
        if (res.type != RTN_LOCAL) fib_path_choose(ns, &res, fl, nullptr);
        if (res.nhc) nexthop_exception_update(res.nhc, fl->daddr, 0, mtu, lock, jiffies + expires);
    }
    rcu_read_unlock();
}

extern "C" void ipv4_dst_update_pmtu(dst_record* dst, sock* sk, skbuff* skb, u32 mtu, bool) {
    ip_flow_key fl;
    if (skb)
        flow_from_quoted(&fl, skb, sk);
    else if (sk)
        flow_from_socket(&fl, sk);
    else
        return;
    rt_pmtu_lower((rtable*)dst, &fl, mtu);
}

extern "C" void ipv4_update_pmtu(skbuff* skb, net* ns, u32 mtu, int oif, u8 protocol) {
    const iphdr* iph = (const iphdr*)skb->data;
    ip_flow_key fl;
    u32 mark = READ_ONCE(ns->inet.fwmark_reflect) ? skb->mark : 0;
    ip_flow_key_from_packet(ns, &fl, nullptr, iph, oif, iph->tos, protocol, mark, 0);
    rtable* rt = ip_route_output_lookup(ns, &fl, nullptr);
    if (IS_ERR(rt)) return;
    rt_pmtu_lower(rt, &fl, mtu);
    ip_rt_put(rt);
}

// The datagram sockets' form: the socket's cached route is lowered and,
// when it went stale, replaced by one that sees the new MTU.
extern "C" void ip_sock_update_pmtu(skbuff* skb, sock* sk, u32 mtu) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    ip_flow_key fl;
    bool fresh = false;
    bh_lock_sock(sk);
    u8 mode = READ_ONCE(inet->pmtudisc);
    dst_record* odst = nullptr;
    rtable* rt;
    if (mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT) goto out;
    rcu_read_lock();
    odst = READ_ONCE(sk->sk_dst_cache);
    if (odst && !dst_hold_safe(odst)) odst = nullptr;
    rcu_read_unlock();
    flow_from_quoted(&fl, skb, sk);
    if (sock_owned_by_user(sk) || !odst) {
        if (!fl.mark && READ_ONCE(ns->inet.fwmark_reflect)) fl.mark = skb->mark;
        rt = ip_route_output_flow(ns, &fl, sk);
        if (!IS_ERR(rt)) {
            rt_pmtu_lower(rt, &fl, mtu);
            ip_rt_put(rt);
        }
        goto out;
    }
    rt = (rtable*)odst;
    if (odst->obsolete && !odst->ops->check(odst, 0)) {
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt)) goto out;
        fresh = true;
    }
    rt_pmtu_lower(rt, &fl, mtu);
    if (rt->dst.obsolete && !rt->dst.ops->check(&rt->dst, 0)) {
        if (fresh) ip_rt_put(rt);
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt)) goto out;
        fresh = true;
    }
    if (fresh) sk_dst_store(sk, &rt->dst);  // the socket takes the new route's reference
out:
    bh_unlock_sock(sk);
    if (odst) dst_release(odst);
}
