// Forwarding of IPv6 packets addressed to other hosts: the forwarding
// switch, hop-limit expiry, proxied neighbour discovery, redirects for
// packets that leave through the interface they came in on, the source
// checks, the forwarding MTU with its packet-too-big answer, and the
// hop-limit decrement before the route's output.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/if_packet.h>
#include <orvex/inetpeer.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>

extern "C" void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr);

namespace {

// Whether a packet for a proxied destination is neighbour discovery that
// this host answers itself.
bool is_proxied_ndisc(skbuff* skb) {
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    int off = ipv6_ext_skip(skb, (int)(skb_network_header(skb) - skb->data) + (int)sizeof(ipv6hdr), &nexthdr);
    if (off < 0 || nexthdr != IPPROTO_ICMPV6) return false;
    u8 type;
    if (skb_copy_bits(skb, off, &type, 1)) return false;
    return type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT;
}

unsigned forward_mtu(const dst_record* dst) {
    unsigned mtu = 0;
    if (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU)) mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        inet6_device* idev = dst->dev ? inet6_dev_peek(dst->dev) : nullptr;
        mtu = idev ? (unsigned)idev->conf.mtu : 1280;
    }
    return mtu < 1280 ? 1280 : mtu;
}

bool too_big(const skbuff* skb, unsigned mtu) {
    if (skb->len <= mtu) return false;
    if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu) return true;
    if (skb->ignore_dont_frag) return false;
    return true;
}

}  // namespace

// One redirect per second for a peer, with a burst of six.
extern "C" bool ipv6_peer_allow(net* ns, const in6_addr* addr) { return ipv6_peer_allow_every(ns, addr, 1000); }

extern "C" bool ipv6_peer_allow_every(net* ns, const in6_addr* addr, int interval) {
    if (!ns->ipv6.peers) return true;
    inetpeer_addr key{};
    memcpy(key.key, addr->s6_addr, 16);
    key.family = 10;
    // The tree keeps the record; it is only read here, under RCU.
    rcu_read_lock();
    inet_peer* peer = inet_peer_find_create(ns->ipv6.peers, &key);
    bool ok = inet_peer_token_allow(peer, interval);
    rcu_read_unlock();
    return ok;
}

extern "C" int ipv6_forward(skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    net* ns = dev_net(skb->dev);
    net_device* in_dev = skb->dev;
    inet6_device* idev = inet6_dev_peek(in_dev);
    if (!ns->ipv6.devconf_all->forwarding && !(idev && idev->conf.force_forwarding)) {
        ip6_stats_add(ns, idev, IP6_MIB_INADDRERRORS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INADDRERRORS);
        return -EINVAL;
    }
    if (skb->pkttype != PACKET_HOST || skb->sk) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    if ((IP6CB(skb)->flags & IP6SKB_ROUTERALERT) && ipv6_router_alert_deliver(skb)) return 0;
    ipv6hdr* hdr = ipv6_hdr(skb);
    if (hdr->hop_limit <= 1) {
        icmp6_send(skb, 3, 0, 0, nullptr);
        ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
        return -ETIMEDOUT;
    }
    if (ns->ipv6.devconf_all->proxy_ndp && pneigh_find(&nd_tbl, ns, &hdr->daddr, in_dev)) {
        if (is_proxied_ndisc(skb)) return ipv6_local_deliver(skb);
        if (ipv6_addr_type(&hdr->daddr) & IPV6_ADDR_LINKLOCAL) {
            if (dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
            ip6_stats_add(ns, idev, IP6_MIB_INDISCARDS, 1);
            kfree_skb(skb);
            return -EINVAL;
        }
    }
    ipv6_route_entry* rt = (ipv6_route_entry*)dst;
    if (in_dev->ifindex == dst->dev->ifindex && !IP6CB(skb)->srcrt) {
        const in6_addr* target = (rt->flags & RTF_GATEWAY) ? &rt->gateway : &hdr->daddr;
        if (ipv6_peer_allow(ns, &hdr->daddr)) ndisc_redirect_send(skb, target);
    } else {
        u32 t = ipv6_addr_type(&hdr->saddr);
        if (t == IPV6_ADDR_ANY || (t & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)) || (t & IPV6_ADDR_LINKLOCAL)) {
            if (t & IPV6_ADDR_LINKLOCAL) icmp6_send(skb, 1, 2, 0, nullptr);
            ip6_stats_add(ns, idev, IP6_MIB_INADDRERRORS, 1);
            kfree_skb_reason(skb, SKB_DROP_REASON_IP_INADDRERRORS);
            return -EINVAL;
        }
    }
    inet6_device* out_idev = inet6_dev_peek(dst->dev);
    ip6_stats_add(ns, out_idev, IP6_MIB_OUTFORWDATAGRAMS, 1);
    unsigned mtu = forward_mtu(dst);
    if (too_big(skb, mtu)) {
        skb->dev = dst->dev;
        icmp6_send(skb, 2, 0, mtu, nullptr);
        ip6_stats_add(ns, idev, IP6_MIB_INTOOBIGERRORS, 1);
        ip6_stats_add(ns, out_idev, IP6_MIB_FRAGFAILS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
        return -EMSGSIZE;
    }
    unsigned need = dst->dev->hard_header_len;
    if (skb_headroom(skb) < need || skb_cloned(skb)) {
        int grow = skb_headroom(skb) < need ? (int)((need - skb_headroom(skb) + 31) & ~31u) : 0;
        if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
            ip6_stats_add(ns, out_idev, IP6_MIB_OUTDISCARDS, 1);
            kfree_skb(skb);
            return -ENOMEM;
        }
    }
    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;
    return dst->output(ns, nullptr, skb);
}
