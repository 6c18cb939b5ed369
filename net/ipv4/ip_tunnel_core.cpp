// Shared services of IPv4 tunnels and route requests: transmit with an
// outer IPv4 header and its nesting limit, header removal on receive,
// offload marking, tunnel parameters from link attributes, the tunnel
// header operations, and the IP-protocol attribute of route-get requests.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ip_tunnels.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

// Tunnel transmissions in progress on this processor (one processor here).
int xmit_depth;

void tunnel_xmit_stats(net_device* dev, int len) {
    switch (dev->pcpu_stats_kind) {
    case NETDEV_PCPU_STAT_DSTATS: {
        pcpu_dstats* s = dev->dstats;
        if (!s) return;
        WRITE_ONCE(s->seq, s->seq + 1);
        barrier();
        if (len > 0) {
            s->tx_packets++;
            s->tx_bytes += (unsigned)len;
        } else {
            s->tx_drops++;
        }
        barrier();
        WRITE_ONCE(s->seq, s->seq + 1);
        return;
    }
    case NETDEV_PCPU_STAT_TSTATS: {
        pcpu_sw_netstats* s = dev->tstats;
        if (!s) return;
        if (len > 0) {
            WRITE_ONCE(s->seq, s->seq + 1);
            barrier();
            s->tx_packets++;
            s->tx_bytes += (unsigned)len;
            barrier();
            WRITE_ONCE(s->seq, s->seq + 1);
        } else {
            __atomic_add_fetch(&dev->stats.tx_errors, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&dev->stats.tx_aborted_errors, 1, __ATOMIC_RELAXED);
        }
        return;
    }
    default: {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("ip_tunnel_core: iptunnel_xmit_stats pcpu_stat_type=%d\n", dev->pcpu_stats_kind);
        }
        return;
    }
    }
}

u16 tunnel_inner_proto(const skbuff* skb) {
    unsigned avail = (unsigned)(skb_tail_pointer(skb) - skb_network_header(skb));
    const u8* nh = skb_network_header(skb);
    if (avail >= 20 && (nh[0] >> 4) == 4) return htons(ETH_P_IP);
    if (avail >= 40 && (nh[0] >> 4) == 6) return htons(ETH_P_IPV6);
    return 0;
}

}  // namespace

extern "C" int iptunnel_xmit_depth() { return xmit_depth; }

extern "C" void iptunnel_xmit(struct sock* sk, rtable* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl,
                              u16 df, bool xnet) {
    net_device* dev = skb->dev;
    net* ns = dev_net(rt->dst.dev);
    local_bh_disable();
    if (xmit_depth > IP_TUNNEL_RECURSION_LIMIT) {
        if (net_ratelimit())
            pr_crit("ip_tunnel_core: Dead loop on virtual device %s (net %llu), fix it urgently!\n",
                    dev ? dev->name : "", (unsigned long long)ns->net_cookie);
        if (dev) __atomic_add_fetch(&dev->stats.tx_errors, 1, __ATOMIC_RELAXED);
        dst_release(&rt->dst);
        kfree_skb_reason(skb, SKB_DROP_REASON_RECURSION_LIMIT);
        local_bh_enable();
        return;
    }
    xmit_depth++;
    int pkt_len = (int)skb->len - (int)(skb->head + skb->inner_net_offset - skb->data);
    skb_scrub_packet(skb, xnet);
    if (!skb->hash_l4) {
        skb->hash = 0;
        skb->hash_sw = 0;
    }
    skb_dst_set(skb, &rt->dst);
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->ihl_version = 0x45;
    iph->frag_off = rt->rt_mtu_locked ? 0 : df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    int segs = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
    ip_header_id_set(ns, skb, sk, segs > 0 ? segs : 1);
    int err = ip_local_send(ns, sk, skb);
    if (dev) {
        if (err && err != NET_XMIT_CN) pkt_len = 0;
        tunnel_xmit_stats(dev, pkt_len);
    }
    xmit_depth--;
    local_bh_enable();
}

extern "C" int __iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet) {
    if (!pskb_may_pull(skb, (unsigned)hdr_len)) return -ENOMEM;
    skb_pull_rcsum(skb, (unsigned)hdr_len);
    if (!raw_proto && inner_proto == htons(0x6558)) {
        if (!pskb_may_pull(skb, 14)) return -ENOMEM;
        u16 type = (u16)(skb->data[12] << 8 | skb->data[13]);
        skb->proto = type >= ETH_P_802_3_MIN ? htons(type) : htons(0x0004);
    } else {
        skb->proto = inner_proto;
    }
    if (!skb->hash_l4) {
        skb->hash = 0;
        skb->hash_sw = 0;
    }
    skb->vlan_all = 0;
    skb->tx_queue = 0;
    skb_scrub_packet(skb, xnet);
    if (skb_shinfo(skb)->gso_size) {
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err) return err;
        }
        skb_shinfo(skb)->gso_type &= ~(u32)SKB_GSO_ENCAP_ALL;
    }
    skb->encapsulation = 0;
    return 0;
}

extern "C" int iptunnel_handle_offloads(skbuff* skb, u32 gso_type_mask) {
    if (!skb->encapsulation) {
        skb->inner_mac_offset = skb->mac_offset;
        skb->inner_net_offset = skb->net_offset;
        skb->inner_trans_offset = skb->trans_offset;
        skb->encapsulation = 1;
    }
    if (skb_shinfo(skb)->gso_size) {
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err) return err;
        }
        skb_shinfo(skb)->gso_type |= gso_type_mask;
        return 0;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
        skb->encapsulation = 0;
    }
    return 0;
}

extern "C" void ip_tunnel_netlink_parms(nlattr* data[], ip_tunnel_parm_kern* parms) {
    if (data[IFLA_IPTUN_LINK]) parms->link = (int)nla_get_u32(data[IFLA_IPTUN_LINK]);
    if (data[IFLA_IPTUN_LOCAL]) parms->iph.saddr = nla_get_u32(data[IFLA_IPTUN_LOCAL]);
    if (data[IFLA_IPTUN_REMOTE]) parms->iph.daddr = nla_get_u32(data[IFLA_IPTUN_REMOTE]);
    if (data[IFLA_IPTUN_TTL]) {
        parms->iph.ttl = nla_get_u8(data[IFLA_IPTUN_TTL]);
        if (parms->iph.ttl) parms->iph.frag_off = htons(IP_DF);
    }
    if (data[IFLA_IPTUN_TOS]) parms->iph.tos = nla_get_u8(data[IFLA_IPTUN_TOS]);
    if (!data[IFLA_IPTUN_PMTUDISC] || nla_get_u8(data[IFLA_IPTUN_PMTUDISC])) parms->iph.frag_off = htons(IP_DF);
    if (data[IFLA_IPTUN_FLAGS]) {
        u16 f = nla_get_u16(data[IFLA_IPTUN_FLAGS]);
        parms->flags = f;
        if (f & TUNNEL_CSUM) parms->flags |= TUNNEL_CSUM_INTERNAL;
    }
    if (data[IFLA_IPTUN_PROTO]) parms->iph.protocol = nla_get_u8(data[IFLA_IPTUN_PROTO]);
}

extern "C" bool ip_tunnel_netlink_encap_parms(nlattr* data[], ip_tunnel_encap* encap) {
    bool any = false;
    memset(encap, 0, sizeof(*encap));
    if (data[IFLA_IPTUN_ENCAP_TYPE]) {
        any = true;
        encap->type = nla_get_u16(data[IFLA_IPTUN_ENCAP_TYPE]);
    }
    if (data[IFLA_IPTUN_ENCAP_FLAGS]) {
        any = true;
        encap->flags = nla_get_u16(data[IFLA_IPTUN_ENCAP_FLAGS]);
    }
    if (data[IFLA_IPTUN_ENCAP_SPORT]) {
        any = true;
        encap->sport = nla_get_u16(data[IFLA_IPTUN_ENCAP_SPORT]);
    }
    if (data[IFLA_IPTUN_ENCAP_DPORT]) {
        any = true;
        encap->dport = nla_get_u16(data[IFLA_IPTUN_ENCAP_DPORT]);
    }
    return any;
}

extern "C" u16 ip_tunnel_inner_protocol(const skbuff* skb) { return tunnel_inner_proto(skb); }

// The metadata of a reply: to the received metadata's source, with its id,
// TOS, TTL, flags and options, marked for transmit.
extern "C" metadata_dst_record* tunnel_metadata_reverse(metadata_dst_record* md, gfp_t flags) {
    if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX)) return nullptr;
    const ip_tunnel_info* src = &md->u.tun_info;
    metadata_dst_record* res = metadata_dst_entry_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
    if (!res) return nullptr;
    ip_tunnel_info* dst = &res->u.tun_info;
    dst->key.tun_id = src->key.tun_id;
    if (src->mode & IP_TUNNEL_INFO_IPV6) memcpy(dst->key.u.ipv6.dst, src->key.u.ipv6.src, 16);
    else dst->key.u.ipv4.dst = src->key.u.ipv4.src;
    dst->key.tun_flags = src->key.tun_flags;
    dst->key.tos = src->key.tos;
    dst->key.ttl = src->key.ttl;
    dst->mode = src->mode | IP_TUNNEL_INFO_TX;
    dst->options_len = src->options_len;
    memcpy(metadata_dst_options(res), metadata_dst_options(md), src->options_len);
    return res;
}

extern "C" const link_header_ops ip_tunnel_header_ops = [] {
    link_header_ops o{};
    o.parse_protocol = ip_tunnel_inner_protocol;
    return o;
}();

extern "C" int rtm_getroute_ip_proto(const nlattr* attr, u8* ip_proto, u8 family, netlink_ext_ack* extack) {
    *ip_proto = nla_get_u8(attr);
    switch (*ip_proto) {
    case 6:
    case 17: return 0;
    case 1:
        if (family == 2) return 0;
        break;
    case 58:
        if (family == 10) return 0;
        break;
    default: break;
    }
    NL_SET_ERR_MSG(extack, "Unsupported ip proto");
    return -EOPNOTSUPP;
}
