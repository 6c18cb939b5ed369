// Forwarding of IPv4 packets for other hosts: the input routine of
// forwarding routes checks TTL, MTU and source routes, sends redirects and
// hands the packet to the route's output.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/snmp.h>

namespace {

constexpr drop_reason DROP_PKT_TOO_BIG = (drop_reason)92;

const u8 ip_tos_prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

bool ip_exceeds_mtu(const skbuff* skb, unsigned mtu) {
    if (skb->len <= mtu) return false;
    if (!(ip_hdr(skb)->frag_off & IP_DF)) return false;
    if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu) return true;
    if (skb->ignore_dont_frag) return false;
    if (skb_shinfo(skb)->gso_size) {
        unsigned seg = skb_shinfo(skb)->gso_size + (unsigned)(skb_transport_header(skb) - skb_network_header(skb));
        if (seg <= mtu) return false;
    }
    return true;
}

}  // namespace

extern "C" int ip_forward_packet(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    ip_opts* opt = &IPCB(skb)->opt;
    rtable* rt;
    unsigned mtu;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (skb->pkttype != PACKET_HOST || skb->sk) goto drop;
    if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) goto drop;
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    if (ip_hdr(skb)->ttl <= 1) {
        IP_INC_STATS(ns, IPSTATS_MIB_INHDRERRORS);
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        reason = SKB_DROP_REASON_IP_INHDR;
        goto drop;
    }
    rt = skb_rtable(skb);
    if (opt->is_strictroute && rt->rt_uses_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        goto drop;
    }
    IP_INC_STATS(ns, IPSTATS_MIB_OUTFORWDATAGRAMS);
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    mtu = ip_packet_mtu(nullptr, skb);
    if (ip_exceeds_mtu(skb, mtu)) {
        IP_INC_STATS(ns, IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
        reason = DROP_PKT_TOO_BIG;
        goto drop;
    }
    {
        net_device* odev = rt->dst.dev;
        unsigned need = ((odev->hard_header_len + odev->needed_headroom) & ~15u) + 16 + rt->dst.header_len;
        if (skb_cloned(skb) || skb_headroom(skb) < need) {
            int grow = skb_headroom(skb) < need ? (int)((need - skb_headroom(skb) + 31) & ~31u) : 0;
            if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) goto drop;
        }
    }
    {
        iphdr* iph = ip_hdr(skb);
        // TTL down by one: the checksum goes up by 0x0100 with end-around carry.
        u32 check = (u32)iph->check + 0x0100;
        iph->check = (u16)(check + (check >= 0xFFFF));
        iph->ttl--;
    }
    if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr) ip_route_redirect_send(skb);
    if (READ_ONCE(ns->inet.ip_forward_update_priority)) skb->priority = ip_tos_prio[(ip_hdr(skb)->tos >> 1) & 15];
    if (opt->optlen) ip_forward_options(skb);
    if (!skb->stamp_kind) skb->timestamp = 0;  // a receive stamp; a delivery time stays
    return skb_dst(skb)->output(ns, nullptr, skb);
drop:
    kfree_skb_reason(skb, reason);
    return 1;
}
